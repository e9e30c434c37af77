// Small helpers of the protocol tests.
#pragma once

#include "framework/ctrlbase.h"
#include "framework/qxmem.h"
#include "testhost/testhost.h"

namespace qxprotocoltest {

// A control base over its own counting heap; current from construction on.
class HeapBase final : public CCtrlBase {
public:
    explicit HeapBase(qxtest::CountingAllocator& heap, uint64_t time = 0) : heap_(heap), time_(time) {
        QxSetCurrentCtrlBase(this);
    }
    ~HeapBase() { QxSetCurrentCtrlBase(nullptr); }
    void* AllocMem(size_t size) noexcept override { return heap_.Allocate(size, 0, 0); }
    uintptr_t PassThrough1(uintptr_t, uintptr_t) noexcept override { return 0; }
    void FreeMem(void* block) noexcept override { heap_.Free(block); }
    uintptr_t PassThrough3(uintptr_t, uintptr_t) noexcept override { return 0; }
    uintptr_t PassThrough4(uintptr_t, uintptr_t) noexcept override { return 0; }
    uint32_t IsWindowsContext() noexcept override { return 0; }
    uint64_t GetCurrentTime() noexcept override { return time_; }

private:
    qxtest::CountingAllocator& heap_;
    uint64_t time_;
};

// The framework allocator on a counting heap for a scope; the previous
// allocator comes back afterwards.
class FrameworkHeap {
public:
    explicit FrameworkHeap(qxtest::CountingAllocator& heap)
        : oldAlloc_(QxMemHostAllocator()), oldRealloc_(QxMemHostReallocator()) {
        QxMemSetHostAllocator(&heap, &heap);
    }
    ~FrameworkHeap() { QxMemSetHostAllocator(oldAlloc_, oldRealloc_); }
    FrameworkHeap(const FrameworkHeap&) = delete;
    FrameworkHeap& operator=(const FrameworkHeap&) = delete;

private:
    IQxMemoryAllocator* oldAlloc_;
    IQxMemoryReallocator* oldRealloc_;
};

}  // namespace qxprotocoltest
