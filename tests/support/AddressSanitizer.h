// VQX_ADDRESS_SANITIZER is 1 in a build with AddressSanitizer, whichever
// compiler made it (GCC and clang tell it differently).
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VQX_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VQX_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef VQX_ADDRESS_SANITIZER
#define VQX_ADDRESS_SANITIZER 0
#endif
