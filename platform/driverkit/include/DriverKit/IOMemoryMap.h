// A mapping of a memory descriptor into this process; keeps the memory alive.
#pragma once

#include <cstdint>

#include <DriverKit/OSObject.h>

class IOMemoryDescriptor;

class IOMemoryMap : public OSObject {
public:
    uint64_t GetAddress();
    uint64_t GetLength();
    uint64_t GetOffset();

    // Stand-in: made by IOMemoryDescriptor::CreateMapping.
    static IOMemoryMap* withMemory(IOMemoryDescriptor* memory, uint64_t address, uint64_t offset, uint64_t length);

protected:
    void free() override;

private:
    IOMemoryDescriptor* mMemory = nullptr;
    uint64_t mAddress = 0;
    uint64_t mOffset = 0;
    uint64_t mLength = 0;
};
