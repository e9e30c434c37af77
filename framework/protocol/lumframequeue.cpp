/*
 * Keeps frame pointers in a first-in, first-out ring whose two ends move under one lock.
 */
#include "framework/protocol/lumframequeue.h"

#include <new>

#include "framework/qxmem.h"

LumFrameQueue* LumFrameQueue::Create() noexcept {
    void* block = MemAlloc(sizeof(LumFrameQueue));
    return block ? new (block) LumFrameQueue() : nullptr;
}

void LumFrameQueue::Destroy(LumFrameQueue* queue) noexcept {
    if (!queue) return;
    // Built by placement new, so the destructor is called by hand before the memory goes back.
    queue->~LumFrameQueue();
    MemFree(queue);
}

bool LumFrameQueue::Push(void* frame) noexcept {
    CLockScope<CCritSec> hold(lock_);
    // The count tells full from empty, as read_ equals write_ in both cases.
    if (count_.load(std::memory_order_relaxed) == capacity_) return false;
    frames_[write_] = frame;
    // Wraps to the start: after index 511 comes 0.
    write_ = (write_ + 1) % capacity_;
    count_.fetch_add(1, std::memory_order_release);
    return true;
}

bool LumFrameQueue::Pop(void** frame) noexcept {
    CLockScope<CCritSec> hold(lock_);
    if (count_.load(std::memory_order_relaxed) == 0) return false;
    *frame = frames_[read_];
    frames_[read_] = nullptr;
    read_ = (read_ + 1) % capacity_;
    count_.fetch_sub(1, std::memory_order_release);
    return true;
}
