// Counts the allocations a test program makes through operator new, so that
// a test can show a path allocates nothing. Linking AllocationCount.cpp into
// a program replaces its global operator new and delete (plain, array,
// nothrow and over-aligned forms) with ones that count and then use malloc,
// aligned_alloc and free.
#pragma once

#include <cstdint>

namespace testsupport {

// Allocations through operator new so far, on every thread.
uint64_t allocationCount();

} // namespace testsupport
