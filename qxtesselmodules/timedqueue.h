// A ring of timestamped samples shared by a module's cycle and an outside
// application's thread: a 64-bit time plus a fixed number of data bytes per
// sample, oldest first, under one host lock.
//
// Every operation that needs the lock takes it once; growth, the clear before
// a push and the copy of a resize run inside that one hold, so the host
// section need not admit its holder again. The counts are read from a
// snapshot without the lock. Operations count themselves in while they run,
// so Deinit (which frees arrays and lock) waits for them and refuses later
// ones instead of pulling the ground from under them.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/platform/os_handle.h"
#include "framework/qxhost.h"
#include "qxtesselmodules/critsecinstance.h"

// A look-up in an empty queue.
constexpr HRESULT TESSEL_E_NOSAMPLE = QX_HR(0x80070490);

class CTimedQueue {
public:
    CTimedQueue() noexcept = default;
    ~CTimedQueue() { Deinit(); }
    CTimedQueue(const CTimedQueue&) = delete;
    CTimedQueue& operator=(const CTimedQueue&) = delete;

    // Maximum 0xFFFFFFFF: the initial capacity. Answers Resize's result or the
    // lock's failure; the queue takes samples only after a successful Init.
    HRESULT Init(IQxComObjectServer* server, uint32_t elementSize, uint32_t capacity, uint32_t maximum) noexcept;
    // Waits for running operations, then frees arrays and lock. Element size
    // and maximum stay; later operations find no room.
    void Deinit() noexcept;

    HRESULT Clear() noexcept;
    uint32_t GetCount() const noexcept { return uint32_t(m_snapshot.load(std::memory_order_acquire)); }
    uint32_t GetFreeCount() const noexcept {
        const uint64_t s = m_snapshot.load(std::memory_order_acquire);
        return uint32_t(s >> 32) - uint32_t(s);
    }
    uint32_t GetCapacity() const noexcept { return uint32_t(m_snapshot.load(std::memory_order_acquire) >> 32); }
    uint32_t ElementSize() const noexcept { return m_elementSize.load(std::memory_order_relaxed); }
    uint32_t Maximum() const noexcept { return m_maximum; }

    // S_OK, S_FALSE (room left after the carried samples), 0x9811070A.
    HRESULT Resize(uint32_t capacity) noexcept;
    // All or nothing: when the samples do not fit even at the maximum, none
    // is stored, *count becomes the number that would fit and the answer is
    // 0x98110705. Mode 1 empties the queue first.
    HRESULT Push(const uint64_t* times, const void* data, uint32_t* count, uint32_t elementSize,
                 uint16_t mode) noexcept;
    // The oldest min(*count, stored) samples; S_FALSE with *count lowered
    // when fewer were there. Peek non-zero leaves them stored.
    HRESULT Pop(uint64_t* times, void* data, uint32_t* count, uint32_t elementSize, uint16_t peek) noexcept;
    // Copies the data of the sample that fits the time; drops the samples
    // older than the latest one at or before it.
    HRESULT GetByTime(int64_t time, void* destination, int16_t mode, int16_t policy, uint8_t option) noexcept;

private:
    // One operation counted in, or refused when the queue is closed.
    class CUse {
    public:
        explicit CUse(CTimedQueue& q) noexcept;
        ~CUse() {
            if (m_queue) m_queue->m_users.Drop();
        }
        explicit operator bool() const noexcept { return m_queue != nullptr; }

    private:
        CTimedQueue* m_queue;
    };

    uint32_t Stored() const noexcept;
    uint32_t Slot(uint32_t index) const noexcept {  // index < 2 x capacity
        return index >= m_capacity ? index - m_capacity : index;
    }
    void ClearLocked() noexcept;
    HRESULT ResizeLocked(uint32_t requested) noexcept;
    HRESULT PushLocked(const uint64_t* times, const uint8_t* data, uint32_t* count) noexcept;
    void CopyOut(uint32_t count, uint64_t* times, uint8_t* data) const noexcept;
    void FreeArrays() noexcept;
    void Publish() noexcept;
    void Close() noexcept;

    uint64_t* m_times = nullptr;  // compared as signed
    uint8_t* m_data = nullptr;
    uint32_t m_capacity = 0;
    uint32_t m_maximum = 0;
    std::atomic<uint32_t> m_elementSize{0};
    uint32_t m_read = 0;
    uint32_t m_write = 0;
    bool m_full = false;
    CCriticalSectionInstance m_lock;

    std::atomic<uint64_t> m_snapshot{0};  // capacity << 32 | stored
    static_assert(std::atomic<uint64_t>::is_always_lock_free);
    std::atomic<bool> m_open{false};
    OsUseCount m_users;  // a fork child's copy counts none of its parent's
};
