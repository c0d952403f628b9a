/* Bundles: a folder with an information property list, Contents/Info.plist
 * (an application) or Info.plist at the top (a driver extension). The main
 * bundle is the application whose Contents/MacOS folder holds the running
 * executable, or the executable's own folder when it lies in none. */
#ifndef COREFOUNDATION_CFBUNDLE_H
#define COREFOUNDATION_CFBUNDLE_H

#include <CoreFoundation/CFBase.h>
#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFURL.h>

CF_EXTERN_C_BEGIN

typedef struct __CFBundle* CFBundleRef;

CFTypeID CFBundleGetTypeID(void);

/* Get rule; the same object on every call. */
CFBundleRef CFBundleGetMainBundle(void);

/* NULL when the URL is not an existing folder. A folder without a readable
 * property list is a bundle with an empty information dictionary. */
CFBundleRef CFBundleCreate(CFAllocatorRef allocator, CFURLRef bundleURL);

/* Create rule. */
CFURLRef CFBundleCopyBundleURL(CFBundleRef bundle);
/* "CFBundleIdentifier" of the information dictionary when it is a string,
 * else NULL (Get rule). */
CFStringRef CFBundleGetIdentifier(CFBundleRef bundle);
/* Get rule. */
CFDictionaryRef CFBundleGetInfoDictionary(CFBundleRef bundle);
/* The value for `key`, or NULL (Get rule). */
CFTypeRef CFBundleGetValueForInfoDictionaryKey(CFBundleRef bundle, CFStringRef key);

CF_EXTERN_C_END

#endif
