/*
 * Registers the IODispatchSource metaclass as an OSObject subclass.
 */
#include <DriverKit/IODispatchSource.h>

OSDefineMetaClass(IODispatchSource, OSObject);
