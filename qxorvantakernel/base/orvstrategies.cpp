/*
 * Creates and swaps the comparison and counting strategies, and implements the two ways of
 * counting. The running count belongs to the caller; a counter holds only the last state and the
 * edge.
 */
#include "qxorvantakernel/base/orvstrategies.h"

#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaLibrary {

namespace {

CompareBase<double>* MakeCompare(int16_t op, double tolerance) noexcept {
    switch (op) {
    case kCompareGreaterThan: return new CompareGreaterThan<double>(tolerance);
    case kCompareGreaterThanOrEqualTo: return new CompareGreaterThanOrEqualTo<double>(tolerance);
    case kCompareLessThan: return new CompareLessThan<double>(tolerance);
    case kCompareLessThanOrEqualTo: return new CompareLessThanOrEqualTo<double>(tolerance);
    case kCompareEquals: return new CompareEquals<double>(tolerance);
    // Any operator without a case of its own ends up as not-equal.
    default: return new CompareNotEqualTo<double>(tolerance);
    }
}

}  // namespace

HRESULT ReplaceCompare(std::unique_ptr<CompareBase<double>>& slot, int16_t op, double tolerance) noexcept {
    // The lambda refers to op and tolerance on this stack frame, so it must not outlive the call.
    return ReplaceByOperator(slot, op, [&] { return MakeCompare(op, tolerance); });
}

void CountCyclic::Count(bool state, uint64_t& count, bool& newResult) noexcept {
    newResult = true;
    if (state) {
        ++count;
        // Samples true, true, false, true on a fresh counter count 1, 2, 2, 3, with an edge only
        // at the last: the first has no predecessor.
        edge_ = (!lastState_ && hasPrevious_) ? 1 : 0;
    } else {
        edge_ = 0;
    }
    lastState_ = state ? 1 : 0;
    hasPrevious_ = 1;
}

void CountOnChange::Count(bool state, uint64_t& count, bool& newResult) noexcept {
    edge_ = 0;
    newResult = false;
    // The same samples count 0, 0, 0, 1 here, and newResult is set for the last two.
    if (state && !lastState_ && hasPrevious_) {
        edge_ = 1;
        newResult = true;
        ++count;
    } else if (!state && lastState_) {
        newResult = hasPrevious_ != 0;  // a falling edge is news, not counted
    }
    lastState_ = state ? 1 : 0;
    hasPrevious_ = 1;
}

HRESULT CreateCount(int16_t mode, CountBase** out) noexcept {
    // The mode is checked first, so a bad mode is reported even when out is null.
    if (mode != kCountCyclic && mode != kCountOnChange) return ORV_E_COUNTMODE;
    if (!out) return E_POINTER;
    if (mode == kCountCyclic)
        *out = new CountCyclic();
    else
        *out = new CountOnChange();
    return *out ? S_OK : ORV_E_NOMEMORY;
}

HRESULT ReplaceCounter(std::unique_ptr<CountBase>& slot, int16_t mode) noexcept {
    // The state is read before the old counter goes. A failure below leaves the slot empty.
    const bool state = slot ? slot->GetState() : false;
    slot.reset();
    CountBase* fresh = nullptr;
    const HRESULT hr = CreateCount(mode, &fresh);
    if (QX_FAILED(hr)) return hr;
    slot.reset(fresh);
    slot->SetState(state);
    return S_OK;
}

}  // namespace QxOrvantaLibrary
