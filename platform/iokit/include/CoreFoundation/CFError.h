/* Error objects. This implementation reports failures through results only
 * and never creates one: every CFErrorRef it hands back is NULL. */
#ifndef COREFOUNDATION_CFERROR_H
#define COREFOUNDATION_CFERROR_H

#include <CoreFoundation/CFBase.h>

typedef struct __CFError* CFErrorRef;

#endif
