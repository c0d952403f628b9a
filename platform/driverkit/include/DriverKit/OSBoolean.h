// The two boolean objects.
#pragma once

#include <DriverKit/OSObject.h>

class OSBoolean : public OSObject {
public:
    bool isTrue() const { return mValue; }
    bool isFalse() const { return !mValue; }
    bool getValue() const { return mValue; }

    // The shared instance for `value`.
    static OSBoolean* withBoolean(bool value);

private:
    // The constructor is private, so the shared instances from withBoolean are the only booleans.
    // Two booleans with the same value are therefore the same object.
    explicit OSBoolean(bool value) : mValue(value) { }
    bool mValue;
};

// Each use calls withBoolean; it is not a compile-time constant.
#define kOSBooleanTrue (OSBoolean::withBoolean(true))
#define kOSBooleanFalse (OSBoolean::withBoolean(false))
