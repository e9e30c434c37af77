/*
 * Turns an operator code, threshold and tolerance into a heap-allocated double comparator, by one
 * switch for edges and one for levels. The Create functions hand out a raw pointer, while the
 * Replace functions refill an owner's slot; both check the code before a switch runs.
 */
#include "qxorvantakernel/base/orvcomparators.h"

#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaLibrary {

namespace {

// The comparator of a valid operator code; null when memory is out.
EdgeBase<double>* MakeEdge(int16_t op, double t, double e) noexcept {
    switch (op) {
    case kCompareGreaterThan: return new EdgeGreaterThan<double>(t, e);
    case kCompareGreaterThanOrEqualTo: return new EdgeGreaterThanOrEqualTo<double>(t, e);
    case kCompareLessThan: return new EdgeLessThan<double>(t, e);
    case kCompareLessThanOrEqualTo: return new EdgeLessThanOrEqualTo<double>(t, e);
    // With threshold 10 and tolerance 0.5, current 10.2 after previous 11 fires: distance 0.2 is
    // inside the band, 1 outside.
    case kCompareEquals: return new EdgeEquals<double>(t, e);
    // Only code 6 gets here, because the callers refuse codes outside 1 to 6 first.
    default: return new EdgeNotEqualTo<double>(t, e);
    }
}

ThresholdBase<double>* MakeThreshold(int16_t op, double t, double e) noexcept {
    switch (op) {
    case kCompareGreaterThan: return new ThresholdGreaterThan<double>(t, e);
    case kCompareGreaterThanOrEqualTo: return new ThresholdGreaterThanOrEqualTo<double>(t, e);
    case kCompareLessThan: return new ThresholdLessThan<double>(t, e);
    case kCompareLessThanOrEqualTo: return new ThresholdLessThanOrEqualTo<double>(t, e);
    case kCompareEquals: return new ThresholdEquals<double>(t, e);
    default: return new ThresholdNotEqualTo<double>(t, e);
    }
}

template <class Base>
HRESULT Create(Base* (*make)(int16_t, double, double) noexcept, int16_t op, double threshold, double tolerance,
               Base** out) noexcept {
    // Tested before the pointer, so a bad code with a null out answers ORV_E_COMPAREOPERATOR.
    if (!IsCompareOperator(op)) return ORV_E_COMPAREOPERATOR;
    if (!out) return E_POINTER;
    *out = make(op, threshold, tolerance);
    // The comparators' own operator new is noexcept, so a failed allocation arrives here as null
    // instead of an exception.
    return *out ? S_OK : ORV_E_NOMEMORY;
}

}  // namespace

HRESULT ReplaceEdge(std::unique_ptr<EdgeBase<double>>& slot, int16_t op, double threshold, double tolerance) noexcept {
    // The values were passed by copy, so they may come from the comparator that the slot destroys
    // before this lambda runs.
    return ReplaceByOperator(slot, op, [&] { return MakeEdge(op, threshold, tolerance); });
}

HRESULT ReplaceThreshold(std::unique_ptr<ThresholdBase<double>>& slot, int16_t op, double threshold,
                         double tolerance) noexcept {
    return ReplaceByOperator(slot, op, [&] { return MakeThreshold(op, threshold, tolerance); });
}

HRESULT CreateEdge(int16_t op, double threshold, double tolerance, EdgeBase<double>** out) noexcept {
    return Create(MakeEdge, op, threshold, tolerance, out);
}

HRESULT CreateThreshold(int16_t op, double threshold, double tolerance, ThresholdBase<double>** out) noexcept {
    return Create(MakeThreshold, op, threshold, tolerance, out);
}

}  // namespace QxOrvantaLibrary
