/* Lists the entries of one directory (not its subdirectories), sorted by
 * name, without "." and "..". Each entry's URL is marked as a directory
 * when the entry itself is one (a symbolic link is not followed). */
#ifndef COREFOUNDATION_CFURLENUMERATOR_H
#define COREFOUNDATION_CFURLENUMERATOR_H

#include <CoreFoundation/CFArray.h>
#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFError.h>
#include <CoreFoundation/CFURL.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFURLEnumerator* CFURLEnumeratorRef;

typedef CFOptionFlags CFURLEnumeratorOptions;
enum {
    kCFURLEnumeratorDefaultBehavior = 0,
    /* Leaves out entries whose names begin with a dot. */
    kCFURLEnumeratorSkipInvisibles = 1UL << 1
};

typedef CFIndex CFURLEnumeratorResult;
enum {
    kCFURLEnumeratorSuccess = 1,
    kCFURLEnumeratorEnd = 2,
    kCFURLEnumeratorError = 3
};

CFTypeID CFURLEnumeratorGetTypeID(void);

/* NULL when `directoryURL` is not a URL or an option other than the two
 * above is given. `propertyKeys` is accepted and ignored. */
CFURLEnumeratorRef CFURLEnumeratorCreateForDirectoryURL(CFAllocatorRef alloc, CFURLRef directoryURL,
                                                        CFURLEnumeratorOptions option, CFArrayRef propertyKeys);

/* The next entry's URL (Get rule: valid until the next call or the
 * enumerator's release). A directory that cannot be read gives
 * kCFURLEnumeratorError once, then kCFURLEnumeratorEnd. `error` (may be
 * NULL) is set to NULL. */
CFURLEnumeratorResult CFURLEnumeratorGetNextURL(CFURLEnumeratorRef enumerator, CFURLRef* url, CFErrorRef* error);

CF_EXTERN_C_END

#endif
