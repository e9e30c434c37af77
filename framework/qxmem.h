// Framework allocator: the host's memory once the first connection fetched it,
// the C heap before that and after the last disconnection.
#pragma once

#include <new>

#include "framework/qxhost.h"

// Every block records the heap that made it, so a block always goes back to
// that heap whatever connections came and went in between.
void* MemAlloc(size_t size, uint64_t a = 0, uint32_t b = 0) noexcept;
void MemFree(void* block) noexcept;
void* MemRealloc(void* block, size_t size, uint64_t a = 0, uint32_t b = 0) noexcept;
// Passes a byte to slot 4 of the host allocator; all ones without one.
uint32_t MemService4(uint8_t value) noexcept;

// Process-wide (per library) host allocator state, set by Connect and cleared
// by the last Disconnect.
void QxMemSetHostAllocator(IQxMemoryAllocator* allocator, IQxMemoryReallocator* reallocator) noexcept;
IQxMemoryAllocator* QxMemHostAllocator() noexcept;
IQxMemoryReallocator* QxMemHostReallocator() noexcept;

// Object allocation of the library, built on MemAlloc/MemFree.
void* QxObjAlloc(size_t size) noexcept;
void QxObjFree(void* block) noexcept;

// Size of n elements of size s, or SIZE_MAX when it overflows (MemAlloc then fails).
constexpr size_t QxArrayBytes(size_t n, size_t s) noexcept {
    return (s != 0 && n > static_cast<size_t>(-1) / s) ? static_cast<size_t>(-1) : n * s;
}

// Placement construction on the framework allocator; null when memory is out.
template <class T, class... A>
T* QxNew(A&&... args) {
    void* p = MemAlloc(sizeof(T));
    if (!p) return nullptr;
    return new (p) T(static_cast<A&&>(args)...);
}
template <class T>
void QxDelete(T* p) noexcept {
    if (!p) return;
    p->~T();
    MemFree(p);
}
