/* Immutable byte buffers. */
#ifndef COREFOUNDATION_CFDATA_H
#define COREFOUNDATION_CFDATA_H

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef const struct __CFData* CFDataRef;

CFTypeID CFDataGetTypeID(void);
/* Makes a data object holding a copy of `length` bytes from `bytes`; under the Create rule the
   caller releases it. */
CFDataRef CFDataCreate(CFAllocatorRef allocator, const UInt8* bytes, CFIndex length);
CFIndex CFDataGetLength(CFDataRef theData);
const UInt8* CFDataGetBytePtr(CFDataRef theData);
/* Copies the bytes in `range` into `buffer`, which must hold at least `range.length` bytes. */
void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8* buffer);

CF_EXTERN_C_END

#endif
