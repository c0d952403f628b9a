/* Foundation's log function for C and C++ code: the format is a CFString
 * (an NSString elsewhere) with CFStringCreateWithFormat's conversions. One
 * line goes to standard error in NSLog's form,
 *   2024-05-01 12:00:00.123 Program[pid:tid] message
 * with local time and a line feed added when the message has none. */
#ifndef FOUNDATION_NSOBJCRUNTIME_H
#define FOUNDATION_NSOBJCRUNTIME_H

#include <CoreFoundation/CFString.h>

#include <stdarg.h>

CF_EXTERN_C_BEGIN

void NSLog(CFStringRef format, ...);
void NSLogv(CFStringRef format, va_list args);

CF_EXTERN_C_END

#endif
