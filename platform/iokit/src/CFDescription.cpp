#include "CFObject.h"
#include "CFStringObject.h"

#include <cstdio>

// Objects without a text of their own name their type and address.
std::string __CFType::describe() const
{
    char text[64];
    std::snprintf(text, sizeof text, "<CFType %p [%lu]>", static_cast<const void*>(this), typeId);
    return text;
}

extern "C" CFStringRef CFCopyDescription(CFTypeRef cf)
{
    const auto* o = cf::object(cf);
    return o ? cf::makeString(o->describe()) : nullptr;
}
