/*
 * VQX driver user-client interface.
 *
 * Everything a client of the VQX driver needs: the service name, the two
 * user-client types, their selectors, the memory types a client can map,
 * the byte layout of the shared records and the unit's registry property
 * keys. Plain C so that outside programs (streaming software, firmware
 * updaters) can include it as it is.
 *
 * Both records are little-endian and packed; every field is written by the
 * driver with one store of the field's width.
 */
#ifndef VQX_USER_CLIENT_INTERFACE_H
#define VQX_USER_CLIENT_INTERFACE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Registry name of each unit's driver service. */
#define kVQXDriverServiceName "VQX_Driver"

/* Interface version, published as "UCI Version" and in every ClientRecord. */
#define kUCIVersion 0x02000000u

/* User-client types (the type argument of IOServiceOpen). */
enum {
    kUserClientType_Audio  = 23,
    kUserClientType_Update = 24
};

/* Audio-client selectors (type 23). Every other selector succeeds and does nothing. */
enum {
    method_GetCalibration     = 1,
    method_StoreCalibration   = 2,
    method_StartHardware      = 6,
    method_StopHardware       = 7,
    method_SetSampleRate      = 8,
    method_RequestNumChannels = 11,
    method_TestWrite          = 13,
    method_TestRead           = 14,
    method_SetCktSelection    = 22,
    method_GetChannelMap      = 23
};

/* Update-client selectors (type 24), besides method_TestWrite and
 * method_TestRead. Every other selector fails with kIOReturnInvalid. */
enum {
    method_EraseNVM              = 25,
    method_StartUpdate           = 26,
    method_StopUpdate            = 27,
    method_TransferUpdateSection = 28,
    method_QueryUpdateReady      = 29
};

/* Memory types (IOConnectMapMemory64), served by the audio client only. */
enum {
    kMemoryType_H2CSamples   = 200,
    kMemoryType_C2HSamples   = 300,
    kMemoryType_ControlBlock = 400,
    kMemoryType_ClientRecord = 500
};

/* Ring geometry: both rings hold this many frames whatever the frames per transfer. */
#define kVQXRingFrames         12288u
#define kVQXH2CFrameBytes      128u
#define kVQXC2HFrameBytes      64u
#define kVQXH2CRingBytes       (kVQXRingFrames * kVQXH2CFrameBytes) /* 1,572,864 */
#define kVQXC2HRingBytes       (kVQXRingFrames * kVQXC2HFrameBytes) /*   786,432 */
#define kVQXMaxChannels        16u

/* Test pseudo-offsets on BAR 0: not registers. */
#define kTestWriteForcedResetOffset     0xFFFEu /* test write: forced streaming reset request */
#define kTestReadCheckDescriptorsOffset 0xFFF0u /* test read: descriptor-table check */

/* Largest firmware-update section accepted by method_TransferUpdateSection. */
#define kUpdateSectionSize 4096u

/* Registry property keys of a unit. */
#define kVQXPropertySampleRate        "sample rate"
#define kVQXPropertyUCIVersion        "UCI Version"
#define kVQXPropertyChannelsAvailable "channels available"
#define kVQXPropertyMaxChannels       "max channels"
#define kVQXPropertyBoardIds          "board ids"
#define kVQXPropertyDeviceUID         "device UID"

#if defined(__GNUC__) || defined(__clang__)
#define VQX_PACKED __attribute__((packed))
#else
#define VQX_PACKED
#endif

/* The unit's status record (memory type 400), 336 bytes, written only by the driver. */
typedef struct VQX_PACKED ControlBlock {
    uint32_t framesPerTransfer;   /*   0: 32, 64 or 128 */
    uint32_t transfersPerRing;    /*   4: 12288 / framesPerTransfer */
    uint32_t h2cCurrentIndex;     /*   8 */
    uint32_t h2cDescriptorCount;  /*  12 */
    uint32_t c2hCurrentIndex;     /*  16 */
    uint32_t c2hDescriptorCount;  /*  20 */
    uint32_t h2cCompletedIndex;   /*  24 */
    uint32_t c2hCompletedIndex;   /*  28 */
    uint32_t maxChannels;         /*  32 */
    uint8_t  reserved36[12];      /*  36 */
    uint32_t temperature0;        /*  48 */
    uint32_t temperature1;        /*  52 */
    uint64_t h2cCompletionTime;   /*  56: mach absolute time */
    uint64_t c2hCompletionTime;   /*  64: mach absolute time */
    uint8_t  reserved72[12];      /*  72 */
    uint32_t freeChannels;        /*  84 */
    uint32_t audioControl;        /*  88: bit 20 external clock, bits 24-26 rate code */
    uint32_t wordClockEstimate;   /*  92: hertz = value / 2.147483648; all ones: none */
    uint8_t  reserved96[4];       /*  96 */
    uint32_t boardRevision;       /* 100 */
    uint32_t boardIdLow;          /* 104 */
    uint8_t  reserved108[228];    /* 108 */
} ControlBlock;

/* One audio client's record (memory type 500), 352 bytes. */
typedef struct VQX_PACKED ClientRecord {
    uint32_t channelWordsA[16];   /*   0: client's own */
    uint32_t channelWordsB[16];   /*  64: client's own */
    uint32_t channelMap[16];      /* 128: hardware channel of each granted channel */
    uint32_t grantedChannels;     /* 192 */
    uint8_t  channelsGranted;     /* 196 */
    uint8_t  streamingOn;         /* 197 */
    uint8_t  clientFlag;          /* 198: client's own */
    uint8_t  hardwareRestarted;   /* 199: set by the driver, cleared by the client */
    uint32_t clientWord;          /* 200: client's own */
    uint8_t  reserved204[4];      /* 204 */
    uint64_t latencyFrames;       /* 208 */
    uint32_t resetCount;          /* 216 */
    uint32_t bufferFrames;        /* 220 */
    uint32_t altBufferFrames;     /* 224 */
    uint32_t interfaceVersion;    /* 228 */
    uint8_t  reserved232[120];    /* 232 */
} ClientRecord;

#ifdef __cplusplus
#define VQX_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VQX_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif

VQX_STATIC_ASSERT(sizeof(ControlBlock) == 336, "ControlBlock size");
VQX_STATIC_ASSERT(offsetof(ControlBlock, framesPerTransfer) == 0, "framesPerTransfer");
VQX_STATIC_ASSERT(offsetof(ControlBlock, transfersPerRing) == 4, "transfersPerRing");
VQX_STATIC_ASSERT(offsetof(ControlBlock, h2cCurrentIndex) == 8, "h2cCurrentIndex");
VQX_STATIC_ASSERT(offsetof(ControlBlock, h2cDescriptorCount) == 12, "h2cDescriptorCount");
VQX_STATIC_ASSERT(offsetof(ControlBlock, c2hCurrentIndex) == 16, "c2hCurrentIndex");
VQX_STATIC_ASSERT(offsetof(ControlBlock, c2hDescriptorCount) == 20, "c2hDescriptorCount");
VQX_STATIC_ASSERT(offsetof(ControlBlock, h2cCompletedIndex) == 24, "h2cCompletedIndex");
VQX_STATIC_ASSERT(offsetof(ControlBlock, c2hCompletedIndex) == 28, "c2hCompletedIndex");
VQX_STATIC_ASSERT(offsetof(ControlBlock, maxChannels) == 32, "maxChannels");
VQX_STATIC_ASSERT(offsetof(ControlBlock, reserved36) == 36, "reserved36");
VQX_STATIC_ASSERT(offsetof(ControlBlock, temperature0) == 48, "temperature0");
VQX_STATIC_ASSERT(offsetof(ControlBlock, temperature1) == 52, "temperature1");
VQX_STATIC_ASSERT(offsetof(ControlBlock, h2cCompletionTime) == 56, "h2cCompletionTime");
VQX_STATIC_ASSERT(offsetof(ControlBlock, c2hCompletionTime) == 64, "c2hCompletionTime");
VQX_STATIC_ASSERT(offsetof(ControlBlock, reserved72) == 72, "reserved72");
VQX_STATIC_ASSERT(offsetof(ControlBlock, freeChannels) == 84, "freeChannels");
VQX_STATIC_ASSERT(offsetof(ControlBlock, audioControl) == 88, "audioControl");
VQX_STATIC_ASSERT(offsetof(ControlBlock, wordClockEstimate) == 92, "wordClockEstimate");
VQX_STATIC_ASSERT(offsetof(ControlBlock, reserved96) == 96, "reserved96");
VQX_STATIC_ASSERT(offsetof(ControlBlock, boardRevision) == 100, "boardRevision");
VQX_STATIC_ASSERT(offsetof(ControlBlock, boardIdLow) == 104, "boardIdLow");
VQX_STATIC_ASSERT(offsetof(ControlBlock, reserved108) == 108, "reserved108");

VQX_STATIC_ASSERT(sizeof(ClientRecord) == 352, "ClientRecord size");
VQX_STATIC_ASSERT(offsetof(ClientRecord, channelWordsA) == 0, "channelWordsA");
VQX_STATIC_ASSERT(offsetof(ClientRecord, channelWordsB) == 64, "channelWordsB");
VQX_STATIC_ASSERT(offsetof(ClientRecord, channelMap) == 128, "channelMap");
VQX_STATIC_ASSERT(offsetof(ClientRecord, grantedChannels) == 192, "grantedChannels");
VQX_STATIC_ASSERT(offsetof(ClientRecord, channelsGranted) == 196, "channelsGranted");
VQX_STATIC_ASSERT(offsetof(ClientRecord, streamingOn) == 197, "streamingOn");
VQX_STATIC_ASSERT(offsetof(ClientRecord, clientFlag) == 198, "clientFlag");
VQX_STATIC_ASSERT(offsetof(ClientRecord, hardwareRestarted) == 199, "hardwareRestarted");
VQX_STATIC_ASSERT(offsetof(ClientRecord, clientWord) == 200, "clientWord");
VQX_STATIC_ASSERT(offsetof(ClientRecord, reserved204) == 204, "reserved204");
VQX_STATIC_ASSERT(offsetof(ClientRecord, latencyFrames) == 208, "latencyFrames");
VQX_STATIC_ASSERT(offsetof(ClientRecord, resetCount) == 216, "resetCount");
VQX_STATIC_ASSERT(offsetof(ClientRecord, bufferFrames) == 220, "bufferFrames");
VQX_STATIC_ASSERT(offsetof(ClientRecord, altBufferFrames) == 224, "altBufferFrames");
VQX_STATIC_ASSERT(offsetof(ClientRecord, interfaceVersion) == 228, "interfaceVersion");
VQX_STATIC_ASSERT(offsetof(ClientRecord, reserved232) == 232, "reserved232");

#ifdef __cplusplus
}
#endif

#endif /* VQX_USER_CLIENT_INTERFACE_H */
