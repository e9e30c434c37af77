// Fixed ring of frame pointers shared between the router's threads and the
// thread that serves them.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/osservices.h"

class LumFrameQueue {
public:
    static constexpr uint32_t kCapacity = 512;

    // One allocation from the framework allocator; null when it fails.
    static LumFrameQueue* Create() noexcept;
    // Frees the queue itself, not the frames it still holds (pop them first).
    static void Destroy(LumFrameQueue* queue) noexcept;

    bool Push(void* frame) noexcept;  // false when full
    bool Pop(void** frame) noexcept;  // false when empty
    // Readable without the lock: a waiting thread polls it.
    uint32_t Count() const noexcept { return count_.load(std::memory_order_acquire); }
    uint32_t Capacity() const noexcept { return capacity_; }

private:
    LumFrameQueue() noexcept = default;
    ~LumFrameQueue() = default;

    CCritSec lock_;
    void* frames_[kCapacity] = {};
    uint32_t capacity_ = kCapacity;
    uint32_t read_ = 0;
    uint32_t write_ = 0;
    std::atomic<uint32_t> count_{0};
};
