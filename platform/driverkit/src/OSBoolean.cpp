#include <DriverKit/OSBoolean.h>

OSDefineMetaClass(OSBoolean, OSObject);

OSBoolean* OSBoolean::withBoolean(bool value)
{
    // Two shared instances that are never freed: their one reference is never released.
    static OSBoolean* const trueValue = new OSBoolean(true);
    static OSBoolean* const falseValue = new OSBoolean(false);
    return value ? trueValue : falseValue;
}
