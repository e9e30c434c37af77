#include "framework/qxmem.h"

#include <atomic>
#include <cstdlib>

namespace {

std::atomic<IQxMemoryAllocator*> g_hostAllocator{nullptr};
std::atomic<IQxMemoryReallocator*> g_hostReallocator{nullptr};

// Every block starts with this header: which heap made it (null = C heap) and
// the size the caller asked for. 16 bytes keep the caller's block aligned.
struct alignas(16) BlockHeader {
    IQxMemoryAllocator* heap;
    size_t size;
};
static_assert(sizeof(BlockHeader) == 16);
constexpr size_t kHeader = sizeof(BlockHeader);

// The host's allocator may take its size in 32 bits: a larger request would
// wrap there to a short block, so it is refused before the host sees it.
inline bool FitsHostHeap(size_t size) { return static_cast<uint64_t>(size) + kHeader <= 0xFFFFFFFFull; }

inline BlockHeader* HeaderOf(void* block) { return reinterpret_cast<BlockHeader*>(static_cast<char*>(block) - kHeader); }
inline void* BlockOf(void* raw) { return static_cast<char*>(raw) + kHeader; }

void* Stamp(void* raw, IQxMemoryAllocator* heap, size_t size) {
    if (!raw) return nullptr;
    auto* h = static_cast<BlockHeader*>(raw);
    h->heap = heap;
    h->size = size;
    return BlockOf(raw);
}

}  // namespace

void QxMemSetHostAllocator(IQxMemoryAllocator* allocator, IQxMemoryReallocator* reallocator) noexcept {
    g_hostReallocator.store(allocator ? reallocator : nullptr, std::memory_order_release);
    g_hostAllocator.store(allocator, std::memory_order_release);
}

IQxMemoryAllocator* QxMemHostAllocator() noexcept { return g_hostAllocator.load(std::memory_order_acquire); }
IQxMemoryReallocator* QxMemHostReallocator() noexcept { return g_hostReallocator.load(std::memory_order_acquire); }

void* MemAlloc(size_t size, uint64_t a, uint32_t b) noexcept {
    if (size > static_cast<size_t>(-1) - kHeader) return nullptr;
    IQxMemoryAllocator* host = QxMemHostAllocator();
    if (host) return FitsHostHeap(size) ? Stamp(host->Allocate(size + kHeader, a, b), host, size) : nullptr;
    return Stamp(std::malloc(size + kHeader), nullptr, size);
}

void MemFree(void* block) noexcept {
    if (!block) {
        if (IQxMemoryAllocator* host = QxMemHostAllocator()) host->Free(nullptr);
        return;
    }
    BlockHeader* h = HeaderOf(block);
    if (h->heap)
        h->heap->Free(h);
    else
        std::free(h);
}

void* MemRealloc(void* block, size_t size, uint64_t a, uint32_t b) noexcept {
    if (size > static_cast<size_t>(-1) - kHeader) return nullptr;
    IQxMemoryAllocator* host = QxMemHostAllocator();
    IQxMemoryReallocator* re = QxMemHostReallocator();
    if (host && !re) return nullptr;  // first-generation provider: no reallocation

    IQxMemoryAllocator* origin = block ? HeaderOf(block)->heap : host;
    if (origin == host) {
        if (host && !FitsHostHeap(size)) return nullptr;
        void* raw = block ? static_cast<void*>(HeaderOf(block)) : nullptr;
        void* moved = host ? re->Reallocate(raw, size + kHeader, a, b) : std::realloc(raw, size + kHeader);
        return Stamp(moved, host, size);
    }
    // The block belongs to another heap: move it into the current one.
    void* fresh = MemAlloc(size, a, b);
    if (!fresh) return nullptr;
    size_t old = HeaderOf(block)->size;
    std::memcpy(fresh, block, old < size ? old : size);
    MemFree(block);
    return fresh;
}

uint32_t MemService4(uint8_t value) noexcept {
    IQxMemoryAllocator* host = QxMemHostAllocator();
    return host ? host->Service4(value) : 0xFFFFFFFFu;
}

void* QxObjAlloc(size_t size) noexcept { return MemAlloc(size, 0, 0); }
void QxObjFree(void* block) noexcept {
    if (block) MemFree(block);
}
