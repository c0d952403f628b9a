// Unit discovery: the panel follows the driver services named VQX_Driver as
// the system matches and terminates them, and lists the units by device UID.
#include "TopComponent.h"

#include "ByteText.h"

#include <VQXUserClientInterface.h>

#include <cstdio>

namespace {

// Registers one notification on a new port whose source the current run loop
// carries; the port, or none when it cannot be made.
IONotificationPortRef addNotification(const char* type, IOServiceMatchingCallback callback, void* refcon,
                                      io_iterator_t* iterator, kern_return_t* result)
{
    IONotificationPortRef port = IONotificationPortCreate(kIOMainPortDefault);
    if (port == nullptr)
        return nullptr;
    CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
    *result = IOServiceAddMatchingNotification(port, type, IOServiceNameMatching(kVQXDriverServiceName), callback,
                                               refcon, iterator);
    return port;
}

// Diagnostics of a failed setup step: formatted, shown nowhere but the
// standard error of a run from a terminal.
void reportSetupFailure(const char* format, kern_return_t result)
{
    char text[64];
    std::snprintf(text, sizeof text, format, static_cast<unsigned>(result));
    std::fprintf(stderr, "%s\n", text);
}

} // namespace

void TopComponent::setUpDiscovery()
{
    kern_return_t result = kIOReturnSuccess;
    removalPort = addNotification(kIOTerminatedNotification, deviceRemoved, this, &removalIterator, &result);
    if (removalPort != nullptr) {
        if (result != kIOReturnSuccess)
            reportSetupFailure("add removal fail: error %08x ", result);
        deviceRemoved(this, removalIterator); // drains the iterator, which arms it
        removalArmed = true;
    }

    result = kIOReturnSuccess;
    firstMatchPort = addNotification(kIOFirstMatchNotification, deviceAdded, this, &firstMatchIterator, &result);
    if (firstMatchPort == nullptr) {
        reportSetupFailure("notify port fail: error %08x ", kIOReturnError);
        return;
    }
    if (result != kIOReturnSuccess)
        reportSetupFailure("add notify fail: error %08x ", result);
    deviceAdded(this, firstMatchIterator); // the units already present
}

void TopComponent::deviceAdded(void* refcon, io_iterator_t iterator)
{
    auto* panel = static_cast<TopComponent*>(refcon);
    while (io_service_t service = IOIteratorNext(iterator)) {
        UnitConnection& unit = panel->units.emplace_back();
        unit.open(service);
        IOObjectRelease(service);
    }
    panel->refreshDeviceList();
}

void TopComponent::deviceRemoved(void* refcon, io_iterator_t iterator)
{
    auto* panel = static_cast<TopComponent*>(refcon);
    while (io_service_t service = IOIteratorNext(iterator)) {
        for (auto unit = panel->units.begin(); unit != panel->units.end(); ++unit) {
            if (unit->service == service) {
                unit->close();
                panel->units.erase(unit);
                break;
            }
        }
        IOObjectRelease(service);
    }
    if (panel->removalArmed)
        panel->refreshDeviceList();
}

void TopComponent::refreshDeviceList()
{
    deviceList->clear();
    for (const UnitConnection& unit : units)
        if (unit.service != 0 && unit.deviceUID[0] != '\0')
            deviceList->addItem(stringFromBytes(unit.deviceUID, sizeof unit.deviceUID), static_cast<int>(unit.service));
    if (deviceList->getNumItems() > 0) {
        deviceList->setSelectedId(deviceList->getItemId(deviceList->getNumItems() - 1));
    } else {
        deviceList->setTextWhenNothingSelected("No VQX found.");
        acknowledgedErrors = 0;
        errorSum = 0;
    }
}
