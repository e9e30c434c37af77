/*
 * Holds timestamped samples in a ring made of two parallel arrays, one for times and one for data,
 * indexed by the same slots. Operations enter through CUse, which turns them away while the queue
 * is closed, then take m_lock and work on the ring through the Locked helpers. Init and Deinit
 * instead close the queue and wait until everyone has left, so they may replace the arrays without
 * the lock. Whoever changes the fill level or capacity calls Publish afterwards to refresh the
 * snapshot.
 */
#include "qxtesselmodules/timedqueue.h"

#include <algorithm>
#include <cstring>
#include <thread>

#include "framework/qxmem.h"

namespace {
constexpr uint64_t kArrayLimit = 0xFFFFFFFFu;  // no array beyond 32 bits, on either width
constexpr uint16_t kModeClearFirst = 1;
}  // namespace

CTimedQueue::CUse::CUse(CTimedQueue& q) noexcept : m_queue(&q) {
    const uint32_t generation = OsProcessGeneration();
    // Counts itself in before looking at m_open, while Close clears m_open before reading the
    // count. In the opposite order Close could see no users just as one slips in and uses arrays
    // being freed.
    q.m_users.Add(generation);
    if (!q.m_open.load(std::memory_order_seq_cst)) {
        q.m_users.Drop(generation);
        m_queue = nullptr;
    }
}

uint32_t CTimedQueue::Stored() const noexcept {
    // Equal indices mean either empty or full, and m_full tells which. With capacity 8, read 6 and
    // write 2 the sum below gives 4.
    if (m_full) return m_capacity;
    return m_read <= m_write ? m_write - m_read : m_capacity + m_write - m_read;
}

void CTimedQueue::Publish() noexcept {
    // Capacity goes in the upper 32 bits and the fill level in the lower, so one load gets a
    // matching pair without the lock: capacity 8 with 3 stored is 0x0000000800000003.
    m_snapshot.store((uint64_t{m_capacity} << 32) | Stored(), std::memory_order_release);
}

void CTimedQueue::FreeArrays() noexcept {
    MemFree(m_times);
    MemFree(m_data);
    m_times = nullptr;
    m_data = nullptr;
}

// Must not be called from inside a CUse, as it would wait for its own caller to leave.
void CTimedQueue::Close() noexcept {
    m_open.store(false, std::memory_order_seq_cst);
    while (m_users.Count() != 0) std::this_thread::yield();
}

HRESULT CTimedQueue::Init(IQxComObjectServer* server, uint32_t elementSize, uint32_t capacity,
                          uint32_t maximum) noexcept {
    Close();
    FreeArrays();
    m_capacity = 0;
    m_read = m_write = 0;
    m_full = false;
    m_elementSize.store(elementSize, std::memory_order_relaxed);
    // A maximum of 0xFFFFFFFF means no growth beyond the initial capacity.
    m_maximum = maximum == 0xFFFFFFFFu ? capacity : maximum;
    Publish();
    // The lock survives a repeated Init; only Deinit destroys it.
    if (!m_lock.IsCreated()) {
        const HRESULT hr = m_lock.Create(QX_OID_REALTIMESERVICES, server);
        if (QX_FAILED(hr)) return hr;
    }
    // Closed: nobody else is inside, so no lock is needed for the first arrays.
    const HRESULT hr = ResizeLocked(capacity);
    Publish();
    // After a failure the queue stays closed, and CUse refuses entry.
    if (QX_SUCCEEDED(hr)) m_open.store(true, std::memory_order_seq_cst);
    return hr;
}

void CTimedQueue::Deinit() noexcept {
    // Everyone must be out before the lock and the arrays go.
    Close();
    m_lock.Destroy();
    FreeArrays();
    m_capacity = 0;
    m_read = m_write = 0;
    m_full = false;
    Publish();
}

void CTimedQueue::ClearLocked() noexcept {
    m_read = m_write = 0;
    m_full = false;
}

HRESULT CTimedQueue::Clear() noexcept {
    CUse use(*this);
    if (!use) return S_OK;
    const HRESULT hr = m_lock.Lock();
    if (QX_FAILED(hr)) return hr;
    ClearLocked();
    Publish();
    return m_lock.Unlock();
}

// The `count` oldest samples into the front of the two arrays, in at most
// two runs each.
void CTimedQueue::CopyOut(uint32_t count, uint64_t* times, uint8_t* data) const noexcept {
    const size_t element = ElementSize();
    // With capacity 8, read 6 and count 4, the first run takes slots 6 and 7 and the second slots
    // 0 and 1.
    const uint32_t first = std::min(count, m_capacity - m_read);
    std::memcpy(times, m_times + m_read, size_t{first} * 8);
    std::memcpy(data, m_data + m_read * element, first * element);
    if (count > first) {
        std::memcpy(times + first, m_times, size_t{count - first} * 8);
        std::memcpy(data + first * element, m_data, (count - first) * element);
    }
}

HRESULT CTimedQueue::ResizeLocked(uint32_t requested) noexcept {
    const uint32_t capacity = std::min(requested, m_maximum);
    if (capacity == m_capacity) return S_OK;
    uint64_t* times = nullptr;
    uint8_t* data = nullptr;
    if (capacity != 0) {
        const uint64_t dataBytes = uint64_t{capacity} * ElementSize();
        const uint64_t timeBytes = uint64_t{capacity} * 8;
        // The limit on the times array also keeps the capacity below 2^29, so index sums such as
        // m_write + n cannot overflow 32 bits.
        if (dataBytes > kArrayLimit || timeBytes > kArrayLimit) return QX_E_NOMEMORY;
        // At least one byte, so that an element size of 0 does not depend on what a zero-sized
        // allocation returns.
        data = static_cast<uint8_t*>(MemAlloc(std::max<size_t>(size_t(dataBytes), 1)));
        times = static_cast<uint64_t*>(MemAlloc(size_t(timeBytes)));
        if (!data || !times) {
            MemFree(data);
            MemFree(times);
            return QX_E_NOMEMORY;
        }
    }
    // The old arrays are given up only now, after both allocations succeeded. Shrinking keeps the
    // oldest samples: 6 stored and a new capacity of 4 lose the newest 2.
    const uint32_t kept = std::min(Stored(), capacity);
    if (kept) CopyOut(kept, times, data);
    FreeArrays();
    m_times = times;
    m_data = data;
    m_capacity = capacity;
    m_read = 0;
    m_write = kept == capacity ? 0 : kept;
    // The test for kept > 0 keeps a queue of capacity 0 from counting as full.
    m_full = kept > 0 && kept == capacity;
    return kept < capacity ? S_FALSE : S_OK;
}

HRESULT CTimedQueue::Resize(uint32_t capacity) noexcept {
    CUse use(*this);
    if (!use) return QX_E_NOMEMORY;
    HRESULT hr = m_lock.Lock();
    if (QX_FAILED(hr)) return hr;
    hr = ResizeLocked(capacity);
    Publish();
    m_lock.Unlock();
    return hr;
}

HRESULT CTimedQueue::PushLocked(const uint64_t* times, const uint8_t* data, uint32_t* count) noexcept {
    const uint32_t n = *count;
    const uint32_t stored = Stored();
    if (m_capacity - stored < n) {
        const uint32_t limit = std::max(m_maximum, m_capacity);
        // Nothing is stored in part: with 6 stored, a limit of 8 and 4 offered, *count becomes 2,
        // the number that would still fit.
        if (uint64_t{stored} + n > limit) {
            *count = limit - stored;
            return QX_E_INVALIDSIZE;
        }
        // Grows by twice the offered count to spare later reallocations, up to the limit: capacity
        // 4 and 2 offered give 8.
        const HRESULT hr = ResizeLocked(uint32_t(std::min<uint64_t>(uint64_t{m_capacity} + 2 * uint64_t{n}, limit)));
        // Growing answers S_FALSE because the kept samples do not fill the larger arrays, so only
        // failure codes stop the push.
        if (QX_FAILED(hr)) return hr;
    }
    // Must return before m_full is set below, or an empty push into an empty queue would mark it
    // full.
    if (n == 0) return S_OK;
    const size_t element = ElementSize();
    // Computed after the growth, which moves the samples to the front and changes m_write.
    const uint32_t first = std::min(n, m_capacity - m_write);
    std::memcpy(m_times + m_write, times, size_t{first} * 8);
    std::memcpy(m_data + m_write * element, data, first * element);
    if (n > first) {
        std::memcpy(m_times, times + first, size_t{n - first} * 8);
        std::memcpy(m_data, data + first * element, (n - first) * element);
    }
    m_write = Slot(m_write + n);
    m_full = m_write == m_read;
    return S_OK;
}

HRESULT CTimedQueue::Push(const uint64_t* times, const void* data, uint32_t* count, uint32_t elementSize,
                          uint16_t mode) noexcept {
    if (!times || !data || !count) return E_INVALIDARG;
    if (elementSize != ElementSize()) return E_INVALIDARG;
    CUse use(*this);
    if (!use) {
        *count = 0;
        return QX_E_INVALIDSIZE;
    }
    HRESULT hr = m_lock.Lock();
    if (QX_FAILED(hr)) return hr;
    // The clearing stands even if the push then fails.
    if (mode == kModeClearFirst) ClearLocked();
    hr = PushLocked(times, static_cast<const uint8_t*>(data), count);
    Publish();
    m_lock.Unlock();
    return hr;
}

HRESULT CTimedQueue::Pop(uint64_t* times, void* data, uint32_t* count, uint32_t elementSize,
                         uint16_t peek) noexcept {
    if (!times || !data || !count) return E_INVALIDARG;
    if (elementSize != ElementSize()) return E_INVALIDARG;
    uint32_t taken = 0;
    CUse use(*this);
    if (use) {
        const HRESULT hr = m_lock.Lock();
        if (QX_FAILED(hr)) return hr;
        // Asking for 10 with 4 stored yields 4 samples, *count 4 and S_FALSE; a closed queue
        // counts as holding none.
        taken = std::min(*count, Stored());
        if (taken) CopyOut(taken, times, static_cast<uint8_t*>(data));
        if (taken && !peek) {
            m_read = Slot(m_read + taken);
            m_full = false;
            Publish();
        }
        m_lock.Unlock();
    }
    if (taken == *count) return S_OK;
    *count = taken;
    return S_FALSE;
}

HRESULT CTimedQueue::GetByTime(int64_t time, void* destination, int16_t mode, int16_t policy,
                               uint8_t option) noexcept {
    if (option != 0) return E_NOTIMPL;
    if (!destination) return E_INVALIDARG;
    CUse use(*this);
    if (!use) return TESSEL_E_NOSAMPLE;
    HRESULT hr = m_lock.Lock();
    if (QX_FAILED(hr)) return hr;

    // Positions counted from the oldest; the walk passes only samples before
    // the time, and all of them but the last are dropped below.
    constexpr uint32_t kNone = 0xFFFFFFFFu;
    const uint32_t stored = Stored();
    uint32_t lower = kNone, upper = kNone;
    // For times 10, 20, 30 and a request for 24, lower ends at 1 and upper at 2. An exact hit on
    // 20 sets both to 1.
    for (uint32_t i = 0; i < stored; ++i) {
        const int64_t t = static_cast<int64_t>(m_times[Slot(m_read + i)]);
        if (t <= time) lower = i;
        if (t >= time) {
            upper = i;
            break;
        }
    }

    uint32_t chosen = kNone;
    if (lower != kNone && upper != kNone) {
        switch (mode) {
            case 0: chosen = lower; break;
            case 1: chosen = upper; break;
            case 2: {
                // Unsigned distances: the extremes of the time range do not overflow.
                const uint64_t below = uint64_t(time) - m_times[Slot(m_read + lower)];
                const uint64_t above = m_times[Slot(m_read + upper)] - uint64_t(time);
                // A tie goes to the earlier sample; for 24 the distances are 4 and 6, so 20 is
                // chosen.
                chosen = above < below ? upper : lower;
                break;
            }
            case 4: hr = E_NOTIMPL; break;
            default: hr = E_FAIL; break;
        }
    } else if (stored == 0) {
        hr = TESSEL_E_NOSAMPLE;
    } else {
        // After the newest (a lower only) or before the oldest (none).
        const uint32_t end = lower != kNone ? stored - 1 : 0;
        if (policy == 0)
            chosen = end;
        else
            hr = policy == 2 ? E_NOTIMPL : E_FAIL;
    }

    const size_t element = ElementSize();
    // Has to precede the drop, since chosen counts from the old m_read.
    if (chosen != kNone) std::memcpy(destination, m_data + Slot(m_read + chosen) * element, element);
    // The lower sample itself stays, so a later request between it and its successor still finds
    // both neighbours. The drop also happens when the mode or policy was refused.
    if (lower != kNone && lower > 0) {
        m_read = Slot(m_read + lower);
        m_full = false;
        Publish();
    }
    m_lock.Unlock();
    return hr;
}
