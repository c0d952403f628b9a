// Test fixture for the VQX driver: a virtual card on the simulated clock,
// published as a PCI nub in a driverkit::Runtime with the extension's
// Info.plist, and the driver service started on it.
//
//   class MyTest : public DriverFixture {};
//   TEST_F(MyTest, Something) {
//       start();                                   // 16-channel card, 1/1 timebase
//       IOUserClient* client = openClient(kUserClientType_Audio);
//       ...
//   }
//
// Call start() (or start(config, numer, denom)) once per test, before anything
// else. Everything is torn down at the end of the test: the runtime first
// (services stop, queues end), then the card.
#pragma once

#include <gtest/gtest.h>

#include <DriverKit/DriverKit.h>
#include <DriverKitStandIn/LogCapture.h>
#include <DriverKitStandIn/Runtime.h>
#include <PCIDriverKit/PCIDriverKit.h>

#include <functional>
#include <memory>
#include <vector>

#include "SimTime.h"
#include "VQXRegisters.h"
#include "VQXUserClientInterface.h"
#include "VQX_Driver.h"
#include "VQX_DriverIVars.h"
#include "VQX_MondoEngine.h"
#include "VirtualCard.h"

class DriverFixture : public ::testing::Test {
protected:
    // Switches the clock to simulated time with the timebase numer/denom, makes
    // the card and starts the driver on it (with the card's tunnel properties,
    // if it has any). Fails the test when no service starts.
    void start(const vcard::CardConfig& config = vcard::CardConfig{}, uint32_t numer = 1, uint32_t denom = 1)
    {
        prepare(config, numer, denom);
        startDriver();
    }

    // The first half of start(): clock, card, runtime and Info.plist, but no
    // nub yet. A test can then change the card (card().remove(), ...) before
    // startDriver().
    void prepare(const vcard::CardConfig& config = vcard::CardConfig{}, uint32_t numer = 1, uint32_t denom = 1)
    {
        sim::Time::instance().useSimulated(numer, denom);
        driverkit::LogCapture::clear();
        mCard = std::make_unique<vcard::VirtualCard>(config);
        mRuntime = std::make_unique<driverkit::Runtime>();
        ASSERT_EQ(mRuntime->loadInfoPlist(VQX_DRIVER_INFO_PLIST), kIOReturnSuccess);
    }

    void startDriver()
    {
        OSDictionary* parent = tunnelProperties(mCard->config());
        mNub = mRuntime->addPciFunction(*mCard, parent);
        OSSafeReleaseNULL(parent);
        ASSERT_NE(mNub, nullptr);
        mService = mRuntime->serviceOn(mNub);
        ASSERT_NE(mService, nullptr) << "no VQX_Driver started on the card";
        mDriver = OSDynamicCast(VQX_Driver, mService);
        ASSERT_NE(mDriver, nullptr);
    }

    void TearDown() override
    {
        mRuntime.reset();
        mCard.reset();
    }

    // ---- What the test looks at
    driverkit::Runtime& runtime() { return *mRuntime; }
    vcard::VirtualCard& card() { return *mCard; }
    IOPCIDevice* nub() { return mNub; }
    VQX_Driver* driver() { return mDriver; }
    VQX_Driver_IVars* ivars() { return mDriver->GetIVars(); }
    VQX_MondoEngine* engine() { return mDriver->getBigEngine(); }
    ControlBlock* controlBlock() { return engine() ? engine()->mControlBlock : nullptr; }

    // The card's record of memory (BAR) accesses, optionally narrowed.
    std::vector<vcard::RegisterAccess> barAccesses(const vcard::AccessFilter& filter = {}) const
    {
        return mCard->accesses([&](const vcard::RegisterAccess& a) {
            return a.space == vcard::AccessSpace::Memory && (!filter || filter(a));
        });
    }
    // Writes that reached BAR `bar`, in order.
    std::vector<vcard::RegisterAccess> barWrites(uint8_t bar) const
    {
        return barAccesses([bar](const vcard::RegisterAccess& a) { return a.write && a.bar == bar; });
    }

    // Runs `work` on the driver's "Default" queue and waits: what the framework
    // and the driver's own handlers do, so workers can be called directly.
    void onDriverQueue(const std::function<void()>& work)
    {
        IODispatchQueue* queue = ivars()->mDefaultQueue;
        ASSERT_NE(queue, nullptr);
        queue->DispatchSync(^{
            work();
        });
    }

    // ---- User clients through the runtime
    IOUserClient* openClient(uint32_t type, kern_return_t* result = nullptr)
    {
        IOUserClient* client = nullptr;
        kern_return_t ret = mRuntime->openUserClient(mService, type, &client);
        if (result) {
            *result = ret;
        }
        return ret == kIOReturnSuccess ? client : nullptr;
    }
    kern_return_t closeClient(IOUserClient* client) { return mRuntime->closeUserClient(client); }
    kern_return_t callMethod(IOUserClient* client, uint64_t selector, driverkit::MethodCall& call)
    {
        return mRuntime->callMethod(client, selector, call);
    }
    // Maps memory of `type`; null when the client refuses. The caller releases it.
    IOMemoryDescriptor* copyMemory(IOUserClient* client, uint64_t type, kern_return_t* result = nullptr)
    {
        uint64_t options = 0;
        IOMemoryDescriptor* memory = nullptr;
        kern_return_t ret = mRuntime->copyClientMemory(client, type, &options, &memory);
        if (result) {
            *result = ret;
        }
        return memory;
    }
    kern_return_t setPowerState(uint32_t flags) { return mRuntime->setPowerState(mService, flags); }

    // The CPU address of a buffer memory descriptor (rings, records).
    static uint8_t* addressOf(IOMemoryDescriptor* memory)
    {
        auto* buffer = OSDynamicCast(IOBufferMemoryDescriptor, memory);
        IOAddressSegment range{};
        if (!buffer || buffer->GetAddressRange(&range) != kIOReturnSuccess) {
            return nullptr;
        }
        return reinterpret_cast<uint8_t*>(range.address);
    }

    // ---- The clock
    static sim::Time& clock() { return sim::Time::instance(); }
    static void advanceTicks(uint64_t ticks) { sim::Time::instance().advanceTicks(ticks); }
    static void advanceNanoseconds(uint64_t ns) { sim::Time::instance().advanceNanoseconds(ns); }

private:
    static OSDictionary* tunnelProperties(const vcard::CardConfig& config)
    {
        if (config.tunnelGuid.empty() && config.tunnelModel.empty()) {
            return nullptr;
        }
        OSDictionary* properties = OSDictionary::withCapacity(2);
        auto add = [&](const char* key, const std::vector<uint8_t>& bytes) {
            if (bytes.empty()) {
                return;
            }
            OSData* data = OSData::withBytes(bytes.data(), bytes.size());
            properties->setObject(key, data);
            data->release();
        };
        add("Tunnel Endpoint GUID", config.tunnelGuid);
        add("Tunnel Endpoint Device Model ID", config.tunnelModel);
        return properties;
    }

    std::unique_ptr<vcard::VirtualCard> mCard;
    std::unique_ptr<driverkit::Runtime> mRuntime;
    IOPCIDevice* mNub = nullptr;
    IOService* mService = nullptr;
    VQX_Driver* mDriver = nullptr;
};
