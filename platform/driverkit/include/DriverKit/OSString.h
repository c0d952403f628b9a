// An immutable string.
#pragma once

#include <cstddef>
#include <string>

#include <DriverKit/OSObject.h>

class OSString : public OSObject {
public:
    static OSString* withCString(const char* cString);

    const char* getCStringNoCopy() const;
    size_t getLength() const;
    bool isEqualTo(const char* cString) const;
    // This override takes any framework object, while the overload above compares against a plain
    // C string.
    bool isEqualTo(const OSMetaClassBase* other) const override;

private:
    std::string mValue;
};
