// An action: a message (`msgid`) that a dispatch source sends to its target
// object on the source's queue, with a zero-filled reference area.
//
// As on the platform, an action keeps its target alive (a strong reference,
// released when the action is freed). A service that holds its own actions,
// or sources that hold them, is therefore never freed until it lets them go:
// drivers cancel their sources and release their actions in Stop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <DriverKit/OSObject.h>

class OSAction : public OSObject {
public:
    static kern_return_t Create(OSObject* target, uint64_t targetmsgid, uint64_t msgid, size_t referenceSize,
                                OSAction** action);
    static kern_return_t CreateWithTypeName(OSObject* target, uint64_t targetmsgid, uint64_t msgid,
                                            size_t referenceSize, const char* typeName, OSAction** action);

    // referenceSize zero-filled bytes (null when the size was 0).
    void* GetReference();

    // Stand-in only.
    uint64_t GetMsgID() const { return mMsgID; }
    uint64_t GetTargetMsgID() const { return mTargetMsgID; }
    const char* GetTypeName() const;
    // The target with a reference for the caller.
    OSObject* CopyTarget() const;

protected:
    void free() override;

private:
    OSObject* mTarget = nullptr; // retained
    uint64_t mTargetMsgID = 0;
    uint64_t mMsgID = 0;
    std::vector<uint8_t> mReference;
    std::string mTypeName;
};
