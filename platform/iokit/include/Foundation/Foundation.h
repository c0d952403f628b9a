/* Foundation umbrella header: the subset this platform provides. */
#ifndef FOUNDATION_FOUNDATION_H
#define FOUNDATION_FOUNDATION_H

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/NSObjCRuntime.h>

#endif
