/*
 * Replaces every global operator new and delete form in the program with versions that add one to
 * a shared atomic counter and then take memory from malloc or aligned_alloc, returning it with
 * free. The throwing forms call the nothrow helpers and raise bad_alloc when they get null.
 * allocationCount reads the counter.
 */
#include "AllocationCount.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
// Relaxed order is enough because only the running total is read, never used to order other
// memory.
std::atomic<uint64_t> gAllocations { 0 };

void* countedAllocation(std::size_t size) noexcept
{
    // The count goes up before malloc, so a failed allocation is still counted.
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    // A zero-byte request asks malloc for one byte, so it still gets its own allocation.
    return std::malloc(size ? size : 1);
}

void* countedOrThrow(std::size_t size)
{
    if (void* p = countedAllocation(size))
        return p;
    throw std::bad_alloc();
}

void* countedAlignedAllocation(std::size_t size, std::align_val_t alignment) noexcept
{
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t align = static_cast<std::size_t>(alignment);
    // aligned_alloc wants a size that is a multiple of the alignment.
    const std::size_t rounded = size == 0 ? align : (size + align - 1) / align * align;
    return std::aligned_alloc(align, rounded);
}

void* countedAlignedOrThrow(std::size_t size, std::align_val_t alignment)
{
    if (void* p = countedAlignedAllocation(size, alignment))
        return p;
    throw std::bad_alloc();
}
} // namespace

uint64_t testsupport::allocationCount()
{
    return gAllocations.load(std::memory_order_relaxed);
}

void* operator new(std::size_t size) { return countedOrThrow(size); }
void* operator new[](std::size_t size) { return countedOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAllocation(size); }
// free releases memory from both malloc and aligned_alloc, so every delete form ignores its size,
// alignment or nothrow argument.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void* operator new(std::size_t size, std::align_val_t a) { return countedAlignedOrThrow(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return countedAlignedOrThrow(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return countedAlignedAllocation(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept
{
    return countedAlignedAllocation(size, a);
}
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
