// Helpers for tests that drive the driver through its user clients, as a
// client program would: open, call selectors, map memory, close.
#pragma once

#include <DriverKit/IOBufferMemoryDescriptor.h>
#include <DriverKit/OSDictionary.h>
#include <DriverKit/OSNumber.h>

#include <cstring>
#include <vector>

#include "DriverFixture.h"
#include "VQX_UserClient.h"
#include "VQX_Update_UserClient.h"

class ClientFixture : public DriverFixture {
protected:
    void TearDown() override
    {
        for (IOMemoryDescriptor* memory : mHeld) {
            memory->release();
        }
        mHeld.clear();
        DriverFixture::TearDown();
    }

    IOUserClient* openAudio()
    {
        IOUserClient* client = openClient(kUserClientType_Audio);
        EXPECT_NE(client, nullptr);
        return client;
    }
    IOUserClient* openUpdate()
    {
        IOUserClient* client = openClient(kUserClientType_Update);
        EXPECT_NE(client, nullptr);
        return client;
    }

    // A scalar call; `outputs` scalar results are offered and returned in `out`.
    kern_return_t call(IOUserClient* client, uint64_t selector, std::vector<uint64_t> scalars = {},
                       uint32_t outputs = 0, std::vector<uint64_t>* out = nullptr)
    {
        driverkit::MethodCall c;
        c.scalarInput = std::move(scalars);
        c.scalarOutputCount = outputs;
        const kern_return_t ret = callMethod(client, selector, c);
        if (out) {
            *out = c.scalarOutput;
        }
        return ret;
    }

    // Calls with argument records built by the test (for cases the MethodCall
    // shape cannot express, such as a preset scalar output).
    kern_return_t callRaw(IOUserClient* client, uint64_t selector, IOUserClientMethodArguments& arguments)
    {
        return runtime().callExternalMethod(client, selector, &arguments);
    }

    kern_return_t requestChannels(IOUserClient* client, uint64_t count, uint64_t first)
    {
        return call(client, method_RequestNumChannels, {count, first});
    }

    // The client's ClientRecord through its memory-type-500 mapping, as the
    // client program sees it (and can rewrite it).
    ClientRecord* recordOf(IOUserClient* client)
    {
        IOMemoryDescriptor* memory = copyMemory(client, kMemoryType_ClientRecord);
        EXPECT_NE(memory, nullptr);
        if (!memory) {
            return nullptr;
        }
        mHeld.push_back(memory);
        return reinterpret_cast<ClientRecord*>(addressOf(memory));
    }

    std::vector<uint32_t> channelMapOf(IOUserClient* client, unsigned count)
    {
        return channelMap(recordOf(client), count);
    }
    static std::vector<uint32_t> channelMap(const ClientRecord* record, unsigned count)
    {
        std::vector<uint32_t> map(count);
        std::memcpy(map.data(), reinterpret_cast<const uint8_t*>(record) + offsetof(ClientRecord, channelMap),
                    count * sizeof(uint32_t));
        return map;
    }

    // "channels available" as published: value and width in bits.
    std::pair<uint64_t, size_t> channelsAvailableProperty()
    {
        OSDictionary* properties = nullptr;
        EXPECT_EQ(driver()->CopyProperties(&properties), kIOReturnSuccess);
        std::pair<uint64_t, size_t> result{~0ull, 0};
        if (properties) {
            if (auto* number = OSDynamicCast(OSNumber, properties->getObject(kVQXPropertyChannelsAvailable))) {
                result = {number->unsigned64BitValue(), number->numberOfBits()};
            }
            properties->release();
        }
        return result;
    }

    size_t countAccesses(bool write, uint8_t bar, uint64_t offset)
    {
        return barAccesses([&](const vcard::RegisterAccess& a) {
                   return a.write == write && a.bar == bar && a.offset == offset;
               }).size();
    }
    size_t countReads(uint8_t bar, uint64_t offset) { return countAccesses(false, bar, offset); }
    size_t countWrites(uint8_t bar, uint64_t offset) { return countAccesses(true, bar, offset); }
    std::vector<uint32_t> writesTo(uint8_t bar, uint64_t offset) { return card().valuesWritten(bar, offset); }

    // A client-side buffer handed to the driver as a structure descriptor,
    // `length` bytes long (capacity a page), every byte `fill`.
    IOBufferMemoryDescriptor* makeBuffer(uint64_t length, uint8_t fill)
    {
        IOBufferMemoryDescriptor* buffer = nullptr;
        EXPECT_EQ(IOBufferMemoryDescriptor::Create(kIOMemoryDirectionInOut, 4096, 0, &buffer), kIOReturnSuccess);
        buffer->SetLength(length);
        std::memset(addressOf(buffer), fill, 4096);
        mHeld.push_back(buffer);
        return buffer;
    }

    bool inAnySlot(IOUserClient* client)
    {
        for (auto* slot : ivars()->mAudioClients) {
            if (slot == client) {
                return true;
            }
        }
        return false;
    }

private:
    std::vector<IOMemoryDescriptor*> mHeld;
};
