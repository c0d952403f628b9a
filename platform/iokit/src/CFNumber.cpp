/*
 * Booleans and numbers. The two booleans are static immortal objects behind kCFBooleanTrue and
 * kCFBooleanFalse. A number is created by mapping the requested type to one of six canonical
 * types, reading that many bytes from the caller, and storing them widened to int64 or double.
 * CFNumberGetValue converts back to any supported type and returns whether the conversion was
 * exact. equals and hash work across integers and floats, so 3 and 3.0 compare equal and hash
 * alike.
 */
#include "CFObject.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <limits>

struct __CFBoolean : __CFType {
    explicit __CFBoolean(bool v) : __CFType(cf::kBooleanTypeID), value(v) { immortal = true; }
    // As Foundation prints a boolean number.
    std::string describe() const override { return value ? "1" : "0"; }
    bool value;
};

// Integers are kept as 64-bit values, floating-point numbers as doubles,
// under the canonical type (SInt8/16/32/64, Float32/64) they were made with.
struct __CFNumber : __CFType {
    __CFNumber() : __CFType(cf::kNumberTypeID) {}

    bool equals(const __CFType& o) const override
    {
        const auto& b = static_cast<const __CFNumber&>(o);
        // Two integers are compared exactly, because converting both to double could merge
        // distinct values: 2^53 and 2^53+1 both become 9007199254740992.0.
        if (!isFloat && !b.isFloat)
            return integer == b.integer;
        return asDouble() == b.asDouble();
    }
    // Equal numbers hash alike: a whole floating-point value hashes as the integer.
    CFHashCode hash() const override
    {
        if (!isFloat)
            return static_cast<CFHashCode>(integer);
        // A whole value in range, such as 5.0, hashes as 5, just like the integer 5. NaN and
        // out-of-range values fall through to the double hash.
        if (inIntegerRange(real) && std::trunc(real) == real)
            return static_cast<CFHashCode>(static_cast<int64_t>(real));
        return std::hash<double>()(real);
    }
    std::string describe() const override
    {
        char text[64];
        if (isFloat) {
            // The shortest text that reads back as the same value.
            for (int digits = 1; digits <= 17; ++digits) {
                std::snprintf(text, sizeof text, "%.*g", digits, real);
                if (std::strtod(text, nullptr) == real)
                    break;
            }
        } else
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(integer));
        return text;
    }
    double asDouble() const { return isFloat ? real : static_cast<double>(integer); }
    // True when asDouble() holds the value without rounding.
    bool exactAsDouble() const
    {
        // For integers, checks the double round trip: 2^53+1 becomes 2^53 as a double, so it is
        // not exact.
        double d = asDouble();
        return isFloat || (inIntegerRange(d) && static_cast<int64_t>(d) == integer);
    }
    // The bounds are -2^63 and 2^63. The upper bound is excluded because 2^63 does not fit in
    // int64_t, so converting a double that passes this check stays defined.
    static bool inIntegerRange(double d) { return d >= -9.2233720368547758e18 && d < 9.2233720368547758e18; }

    // Always a canonical type; CFNumberGetType reports it and CFNumberGetByteSize derives from it.
    CFNumberType type = kCFNumberSInt64Type;
    bool isFloat = false;
    int64_t integer = 0;
    double real = 0;
};

static __CFBoolean gTrue(true);
static __CFBoolean gFalse(false);

namespace {

CFNumberType canonical(CFNumberType t)
{
    // Maps each alias to its canonical fixed-size type. An unknown type maps to 0, which the
    // callers treat as a rejection.
    switch (t) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
        return kCFNumberSInt8Type;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
        return kCFNumberSInt16Type;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
        return kCFNumberSInt32Type;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
        return kCFNumberSInt64Type;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
        return kCFNumberFloat32Type;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
        return kCFNumberFloat64Type;
    default:
        return 0;
    }
}

size_t byteSize(CFNumberType canonicalType)
{
    // The default of 8 covers SInt64 and Float64.
    switch (canonicalType) {
    case kCFNumberSInt8Type: return 1;
    case kCFNumberSInt16Type: return 2;
    case kCFNumberSInt32Type: return 4;
    case kCFNumberFloat32Type: return 4;
    default: return 8;
    }
}

template <typename T>
bool storeInteger(int64_t v, void* out)
{
    // The truncated value is always written, and the result tells whether it fit: 300 into int8_t
    // writes 44 and returns false.
    T t = static_cast<T>(v);
    std::memcpy(out, &t, sizeof t);
    return v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max();
}

const __CFNumber* num(CFNumberRef n) { return cf::as<__CFNumber>(n, cf::kNumberTypeID); }

} // namespace

extern "C" {

const CFBooleanRef kCFBooleanTrue = &gTrue;
const CFBooleanRef kCFBooleanFalse = &gFalse;

CFTypeID CFBooleanGetTypeID(void) { return cf::kBooleanTypeID; }

Boolean CFBooleanGetValue(CFBooleanRef boolean)
{
    const auto* b = cf::as<__CFBoolean>(boolean, cf::kBooleanTypeID);
    return b && b->value;
}

CFTypeID CFNumberGetTypeID(void) { return cf::kNumberTypeID; }

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr)
{
    CFNumberType type = canonical(theType);
    // The value is read with memcpy, so valuePtr need not be aligned. A Float32 widens to double
    // exactly.
    if (!type || !valuePtr)
        return nullptr;
    auto* n = new __CFNumber();
    n->type = type;
    switch (type) {
    case kCFNumberSInt8Type: { int8_t v; std::memcpy(&v, valuePtr, 1); n->integer = v; break; }
    case kCFNumberSInt16Type: { int16_t v; std::memcpy(&v, valuePtr, 2); n->integer = v; break; }
    case kCFNumberSInt32Type: { int32_t v; std::memcpy(&v, valuePtr, 4); n->integer = v; break; }
    case kCFNumberSInt64Type: { int64_t v; std::memcpy(&v, valuePtr, 8); n->integer = v; break; }
    case kCFNumberFloat32Type: { float v; std::memcpy(&v, valuePtr, 4); n->isFloat = true; n->real = v; break; }
    default: { double v; std::memcpy(&v, valuePtr, 8); n->isFloat = true; n->real = v; break; }
    }
    return n;
}

CFNumberType CFNumberGetType(CFNumberRef number)
{
    const auto* n = num(number);
    return n ? n->type : 0;
}

CFIndex CFNumberGetByteSize(CFNumberRef number)
{
    const auto* n = num(number);
    return n ? static_cast<CFIndex>(byteSize(n->type)) : 0;
}

Boolean CFNumberIsFloatType(CFNumberRef number)
{
    const auto* n = num(number);
    return n && n->isFloat;
}

Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr)
{
    const auto* n = num(number);
    CFNumberType type = canonical(theType);
    if (!n || !type || !valuePtr)
        return false;
    // A float target is exact only if the stored value is exact as a double and, for Float32,
    // narrowing round-trips; NaN counts as exact because NaN never equals itself. For example, 0.1
    // as Float32 returns false.
    if (type == kCFNumberFloat32Type || type == kCFNumberFloat64Type) {
        double d = n->asDouble();
        if (type == kCFNumberFloat32Type) {
            float f = static_cast<float>(d);
            std::memcpy(valuePtr, &f, 4);
            return n->exactAsDouble() && (static_cast<double>(f) == d || std::isnan(d));
        }
        std::memcpy(valuePtr, &d, 8);
        return n->exactAsDouble();
    }
    int64_t v = n->integer;
    bool exact = true;
    // A float source outside the int64 range stores 0 and reports inexact. Otherwise it truncates
    // toward zero: 2.5 gives 2 and false. The range check of the target size is then applied to
    // that value as well.
    if (n->isFloat) {
        double d = n->real;
        if (!__CFNumber::inIntegerRange(d)) {
            v = 0;
            exact = false;
        } else {
            v = static_cast<int64_t>(d);
            exact = static_cast<double>(v) == d;
        }
    }
    switch (type) {
    case kCFNumberSInt8Type: return storeInteger<int8_t>(v, valuePtr) && exact;
    case kCFNumberSInt16Type: return storeInteger<int16_t>(v, valuePtr) && exact;
    case kCFNumberSInt32Type: return storeInteger<int32_t>(v, valuePtr) && exact;
    default: return storeInteger<int64_t>(v, valuePtr) && exact;
    }
}

} // extern "C"
