// Compares version texts such as "2.0.64" or "2.0.64d3" component by
// component. Only the part before the first "d" counts; each "."-separated
// component is read as a signed integer (leading white space and a sign
// allowed, digits up to the first other character, 0 when none), and a
// missing component counts as 0, so "1.2" equals "1.2.0" and "1.10" is
// above "1.9".
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstdint>

// 1 when `receiver` is the higher version, -1 when `argument` is, 0 when
// they are equal. A null argument has no components; a null receiver
// compares as equal to anything.
int64_t compareVersion(CFStringRef receiver, CFStringRef argument);
