/* File URLs: an absolute POSIX path, marked as a directory or not. The
 * string form is "file://" with the path percent-escaped, and a trailing
 * slash for a directory. Only file URLs exist in this implementation. */
#ifndef COREFOUNDATION_CFURL_H
#define COREFOUNDATION_CFURL_H

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFURL* CFURLRef;

typedef CFIndex CFURLPathStyle;
enum {
    kCFURLPOSIXPathStyle = 0
};

CFTypeID CFURLGetTypeID(void);

/* A relative path is taken relative to the current directory. NULL for an
 * empty path or a style other than POSIX. */
CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean isDirectory);
/* `pathComponent` may hold several components separated by slashes. */
CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef allocator, CFURLRef url, CFStringRef pathComponent,
                                               Boolean isDirectory);

/* The string form (Get rule). */
CFStringRef CFURLGetString(CFURLRef anURL);
Boolean CFURLHasDirectoryPath(CFURLRef anURL);
/* The path without a trailing slash (Create rule). */
CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle);
/* The path as NUL-terminated UTF-8 bytes; false when it does not fit in
 * `maxBufLen` bytes. */
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer, CFIndex maxBufLen);

CF_EXTERN_C_END

#endif
