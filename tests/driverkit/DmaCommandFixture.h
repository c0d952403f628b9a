// A DMA command on a fresh PCI nub, for tests of DMA preparation. `Base` is
// the gtest fixture class to build on (plain or parameterised).
#pragma once

#include <gtest/gtest.h>

#include <DriverKit/DriverKit.h>
#include <DriverKitStandIn/Runtime.h>
#include <PCIDriverKit/IOPCIDevice.h>

#include "FakePciFunction.h"

template <typename Base = ::testing::Test>
class DmaCommandFixture : public Base {
protected:
    void SetUp() override
    {
        device = runtime.addPciFunction(function);
        IODMACommandSpecification spec {};
        spec.maxAddressBits = 64;
        ASSERT_EQ(IODMACommand::Create(device, 0, &spec, &command), kIOReturnSuccess);
    }

    void TearDown() override { OSSafeReleaseNULL(command); }

    FakePciFunction function { 0x1E5A, 0xA016 };
    driverkit::Runtime runtime;
    IOPCIDevice* device = nullptr;
    IODMACommand* command = nullptr;
};
