/*
 * Keeps the times of recent edges in a ring and reports how many lie inside a window ending at the
 * current sample. Each valid sample after the first drops aged events, then tests for an edge and
 * stores its time, giving up the oldest entry if the ring is full. Configure() sets up both
 * comparator and ring, and Execute() refuses to run until it has succeeded. The module's cyclic
 * step and Call() work on one algorithm object and so on one event list.
 */
#include "qxorvantakernel/classification/orvmovingintervalcounter.h"

#include "framework/classfactory.h"
#include "framework/qxmem.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

bool EventRing::Allocate(uint32_t capacity) noexcept {
    // The old ring goes first, so two never exist at once, and all members are zeroed before the
    // request so that a failure leaves a consistent empty ring.
    MemFree(slots_);
    slots_ = nullptr;
    capacity_ = head_ = count_ = 0;
    // On a 32-bit build a large ring does not fit size_t: asked as SIZE_MAX, refused.
    const uint64_t bytes = Bytes(capacity);
    // A plain cast would cut the size: 536870912 slots need 4294967296 bytes, which becomes 0 in a
    // 32-bit size_t and would yield a ring far too small.
    const size_t asked = bytes > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(bytes);
    slots_ = static_cast<uint64_t*>(MemAlloc(asked));
    if (!slots_) return false;
    capacity_ = capacity;
    return true;
}

HRESULT MovingIntervalCounter_1Ch::Configure(int16_t op, double threshold, uint64_t window, uint32_t capacity,
                                             double tolerance) noexcept {
    op_ = op;
    threshold_ = threshold;
    window_ = window;
    capacity_ = capacity;
    tolerance_ = tolerance;
    Reset();
    HRESULT hr;
    if (!IsCompareOperator(op))
        hr = ORV_E_COMPAREOPERATOR;
    else if (window == 0)
        hr = ORV_E_INTERVAL;
    else if (capacity == 0)
        hr = ORV_E_ARRAYLENGTHS;  // 0xA204201F: no room for an event
    else
        hr = ReplaceEdge(edge_, op, threshold, tolerance);
    // Reached with a new comparator already in place. Settings refused above skip the allocation,
    // so the old ring storage remains, emptied by Reset().
    if (QX_SUCCEEDED(hr) && !events_.Allocate(capacity)) hr = ORV_E_NOMEMORY;
    // A ring without storage has capacity 0 and reports Full() while empty, so DropOldest() would
    // wrap its count; the cleared flags keep Execute() away from it.
    configured_ = initialized_ = QX_FAILED(hr) ? 0 : 1;
    return hr;
}

HRESULT MovingIntervalCounter_1Ch::Execute(double value, uint64_t timestamp, uint8_t* newResult, uint8_t* event,
                                           uint8_t* overflow, uint64_t* count, uint64_t* oldest,
                                           uint64_t* newest) noexcept {
    *newResult = *event = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (IsNaN(value)) return GetResults(count, oldest, newest);
    if (!hasPrevious_) {
        // Comparing the first sample with the reset value 0.0 could report an edge that never
        // happened, for instance a first value of 5 at threshold 1.
        hasPrevious_ = 1;  // primes the previous value only
    } else {
        // Not oldest + window < t: that sum wraps for a huge window. An event
        // exactly one window old stays.
        while (events_.Count() && ElapsedMoreThan(events_.Oldest(), window_, timestamp)) events_.DropOldest();
        if (edge_->Compare(value, previous_)) {
            *newResult = *event = 1;
            // Changed only when an event arrives, so the overflow state lasts until a later event
            // finds room. With capacity 2 and events at 10 and 20, an edge at 30 leaves 20 and 30
            // with overflow 1.
            overflow_ = 0;
            if (events_.Full()) {
                events_.DropOldest();
                overflow_ = 1;
            }
            events_.Push(timestamp);
        }
    }
    previous_ = value;
    *overflow = overflow_;
    return GetResults(count, oldest, newest);
}

HRESULT MovingIntervalCounter_1Ch::GetResults(uint64_t* count, uint64_t* oldest, uint64_t* newest) const noexcept {
    // Nothing ages here: the count is the one left by the last Execute(), however long ago that
    // was.
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    *count = events_.Count();
    *oldest = events_.Oldest();
    *newest = events_.Newest();
    return S_OK;
}

void MovingIntervalCounter_1Ch::Reset() noexcept {
    hasPrevious_ = 0;
    overflow_ = 0;
    previous_ = 0.0;
    events_.Clear();
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

// Each parameter check passes its new value with the stored others, so a bad stored setting also
// refuses a good new one. The order matches the algorithm's Configure(), giving the same code for
// the same fault.
HRESULT CQxOrvMovingIntervalCounter_1Ch::CheckSettings(int16_t op, uint64_t window, uint32_t capacity) noexcept {
    if (!QxOrvantaLibrary::IsCompareOperator(op)) return ORV_E_COMPAREOPERATOR;
    if (window == 0) return ORV_E_INTERVAL;
    return capacity == 0 ? ORV_E_ARRAYLENGTHS : S_OK;
}

HRESULT CQxOrvMovingIntervalCounter_1Ch::Reconfigure() noexcept {
    return m_algorithm.Configure(m_op, m_threshold, m_window, m_capacity, m_tolerance);
}

HRESULT CQxOrvMovingIntervalCounter_1Ch::CycleStep() noexcept {
    MovingIntervalOutputs& o = Out();
    return m_algorithm.Execute(Value(0), InputTime(), &o.newValue, &o.event, &o.overflow, &o.count, &o.oldest,
                               &o.newest);
}

// The overflow byte keeps its value; no event ages while disabled.
HRESULT CQxOrvMovingIntervalCounter_1Ch::OnDisabled() noexcept {
    MovingIntervalOutputs& o = Out();
    // GetResults() does not write the event byte, so it is cleared here.
    o.event = 0;
    return m_algorithm.GetResults(&o.count, &o.oldest, &o.newest);
}

HRESULT CQxOrvMovingIntervalCounter_1Ch::Call(uint64_t timestamp, bool* newResult, bool* event, bool* overflow,
                                              uint64_t* count, uint64_t* oldest, uint64_t* newest) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        if (!newResult || !event || !overflow || !count || !oldest || !newest) return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), timestamp, flag, reinterpret_cast<uint8_t*>(event),
                                   reinterpret_cast<uint8_t*>(overflow), count, oldest, newest);
    });
}

HRESULT CQxOrvMovingIntervalCounter_1Ch::getResults(uint64_t* count, uint64_t* oldest, uint64_t* newest) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!count || !oldest || !newest) return ORV_E_NULLARG;
        return m_algorithm.GetResults(count, oldest, newest);
    });
}

HRESULT CQxOrvMovingIntervalCounter_1Ch::Configure(uint64_t window, uint32_t capacity) noexcept {
    return RunConfigureStored(true, [&] {
        m_window = window;
        m_capacity = capacity;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvMovingIntervalCounter_1Ch)
