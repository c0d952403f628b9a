// The counters behind <DriverKitStandIn/LiveObjects.h>.
#pragma once

class OSMetaClass;

namespace driverkit::detail {

void bufferCreated();
void bufferFreed();
void instanceMade(const OSMetaClass* metaClass);
void instanceFreed(const OSMetaClass* metaClass);

} // namespace driverkit::detail
