/*
 * Counts pieces inside a daily time window and rates them against a target number. Each sample
 * brings the window bounds, the time and a value; Execute places the time of day in the window,
 * counts edges of the value and projects the final productivity in two ways. When a window that
 * was seen from its opening closes, its percentage goes to the storage behind Results(), while the
 * other figures live in members. The module class feeds the same algorithm object from its cycle
 * inputs or from Call, and Ready() has to succeed before samples or results are handled.
 */
#include "qxorvantakernel/counting/orvproductivityinterval.h"

#include <cstring>

#include "framework/classfactory.h"
#include "framework/timeconv.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

namespace {

constexpr int64_t kDay = static_cast<int64_t>(QX_NS_PER_DAY);

// Window bounds come from other objects and may lie anywhere below one day,
// far negative ones included: their differences and sums are taken modulo
// 2^64, which is exact wherever nothing overflows.
constexpr int64_t Minus(int64_t a, int64_t b) noexcept {
    // Signed overflow would be undefined, whereas unsigned arithmetic wraps.
    return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
constexpr int64_t Plus(int64_t a, int64_t b) noexcept {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// Needs a target above 0, which Configure enforces: 3 of 4 gives 75 %.
double Percent(uint64_t count, uint64_t target) noexcept {
    return static_cast<double>(count) / static_cast<double>(target) * 100.0;
}

}  // namespace

// The parameters are stored even when they are refused. The edge comparator is replaced only after
// both checks pass.
HRESULT ProductivityInterval_1Ch::Configure(int16_t op, double threshold, uint64_t target, double tolerance) noexcept {
    op_ = op;
    threshold_ = threshold;
    target_ = target;
    tolerance_ = tolerance;
    HRESULT hr;
    if (!IsCompareOperator(op))
        hr = ORV_E_COMPAREOPERATOR;
    else if (target == 0)
        hr = ORV_E_WINDOWZERO;
    else
        hr = ReplaceEdge(edge_, op, threshold, tolerance);
    // Follows the count so far without going below zero: with 30 counted, a target of 100 leaves
    // 70 and a target of 20 leaves 0.
    remainingPieces_ = target > count_ ? target - count_ : 0;
    return Settle(hr);
}

// A new count: the window opened, restarted or its bounds moved.
void ProductivityInterval_1Ch::OpenCount() noexcept {
    // The last window's percentage and windowValid_ are left alone, so callers decide on both. A
    // lastPieceTime_ of 0 means no piece yet, which is unambiguous because Execute refuses time 0.
    remainingPieces_ = target_;
    count_ = 0;
    projected_ = projectedByLast_ = 0.0;
    lastPieceDuration_ = 0;
    lastPieceTime_ = 0;
}

HRESULT ProductivityInterval_1Ch::Execute(int64_t start, int64_t end, double value, uint64_t t, uint8_t* newResult,
                                          const ProductivityIntervalResults& r) noexcept {
    *newResult = 0;
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    if (t == 0) return ORV_E_TIMEDIFFZERO;
    // Exactly one day is allowed, so a window may end at midnight as 24 h.
    if (start > kDay || end > kDay) return ORV_E_TIMENOTINCREASING;
    // Leaves before any state changes: the held results are shown, newResult stays 0 and the next
    // edge is judged against the last numeric value.
    if (IsNaN(value)) return GetResults(r);

    const int64_t tod = static_cast<int64_t>(Ns2000TimeOfDay(t));
    bool changed = false;
    elapsed_ = remaining_ = 0;
    // Moved bounds abandon the window in progress without a final percentage. Clearing
    // wasInWindow_ makes the code below treat this sample as an opening if it lies inside the new
    // bounds.
    if (started_ && (start != previousStart_ || end != previousEnd_)) {
        changed = true;
        wasInWindow_ = windowValid_ = false;
        OpenCount();
    }
    // The start belongs to the window, the end does not. From 6 h to 14 h, a sample at 8 h gives a
    // length of 8 h, 2 h elapsed and 6 h remaining.
    if (end > start) {
        length_ = Minus(end, start);
        inWindow_ = start <= tod && tod < end;
        if (inWindow_) {
            elapsed_ = Minus(tod, start);
            remaining_ = Minus(length_, elapsed_);
        }
    } else if (end < start) {  // across midnight
        // From 22 h to 6 h the difference is -16 h, and a day added makes 8 h. At 1 h the elapsed
        // time is 1 - 22 + 24 = 3 h, at 23 h it is 1 h.
        length_ = Plus(Minus(end, start), kDay);
        inWindow_ = tod >= start || tod < end;
        if (inWindow_) {
            elapsed_ = tod < start ? Plus(Minus(tod, start), kDay) : Minus(tod, start);
            remaining_ = Minus(length_, elapsed_);
        }
    } else {  // the whole day from the start on
        // Equal bounds never leave the window, so its end shows only as elapsed time falling back.
        // With a start of 6 h, elapsed reaches 23 h at 5 h and drops to 0 at 6 h. After moved
        // bounds the comparison is skipped, as previousElapsed_ belongs to the old ones.
        length_ = kDay;
        inWindow_ = true;
        elapsed_ = tod < start ? Plus(Minus(tod, start), kDay) : Minus(tod, start);
        remaining_ = Minus(kDay, elapsed_);
        if (!changed && elapsed_ < previousElapsed_) {  // passed the start again
            // Has to come before OpenCount, which clears the count.
            if (windowValid_) *Results() = Percent(count_, target_);
            windowValid_ = true;
            OpenCount();
        }
    }

    if (!started_) {
        // If this sample already lies in the window, wasInWindow_ becomes true below with
        // windowValid_ still false, so a window joined halfway never yields a final percentage.
        started_ = true;  // the first sample only sets the previous values
    } else if (inWindow_) {
        if (!wasInWindow_) {
            // A window entered because its bounds moved may have begun earlier, so it is counted
            // but not rated at its end.
            windowValid_ = !changed;
            OpenCount();
        }
        // Runs after OpenCount, so an edge on the opening sample belongs to the new window. The
        // value before it may stem from outside the window.
        if (edge_->Compare(value, previous_)) {
            // The time between two edges, so the first piece of a window has none and gets 0. The
            // order test keeps the unsigned difference from wrapping.
            lastPieceDuration_ =
                lastPieceTime_ != 0 && lastPieceTime_ < t ? static_cast<int64_t>(t - lastPieceTime_) : 0;
            ++count_;
            lastPieceTime_ = t;
        }
        remainingPieces_ = target_ > count_ ? target_ - count_ : 0;
        // Assumes the average pace so far: 30 of 100 pieces after 2 h of 8 h give 4 * 0.3, so 120
        // %.
        projected_ = elapsed_ > 0 ? static_cast<double>(length_) / static_cast<double>(elapsed_) *
                                        (static_cast<double>(count_) / static_cast<double>(target_)) * 100.0
                                  : 0.0;
        if (count_ != 0 && lastPieceDuration_ > 0) {
            // Assumes the pace of the last piece and whole pieces only: 6 h left at 5 min each add
            // 72 to the 30 counted, so 102 % of 100. Without a measured duration the average
            // projection stands in.
            const int64_t more = remaining_ / lastPieceDuration_;
            projectedByLast_ =
                (static_cast<double>(more) + static_cast<double>(count_)) / static_cast<double>(target_) * 100.0;
        } else {
            projectedByLast_ = projected_;
        }
        *newResult = 1;
    } else {
        // Acts only on the first sample after the window. The count and projections are kept until
        // the next one opens.
        if (wasInWindow_ && windowValid_) *Results() = Percent(count_, target_);
        windowValid_ = false;
        // A window that left a projection is shown as fully elapsed, otherwise 0 is shown.
        elapsed_ = projected_ != 0.0 || projectedByLast_ != 0.0 ? length_ : 0;
        remaining_ = 0;
        *newResult = 1;
    }
    previousElapsed_ = elapsed_;
    wasInWindow_ = inWindow_;
    previous_ = value;
    previousStart_ = start;
    previousEnd_ = end;
    return GetResults(r);
}

HRESULT ProductivityInterval_1Ch::GetResults(const ProductivityIntervalResults& r) const noexcept {
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    *r.inWindow = inWindow_ ? 1 : 0;
    *r.length = length_;
    *r.elapsed = elapsed_;
    *r.remaining = remaining_;
    *r.count = count_;
    *r.remainingPieces = remainingPieces_;
    *r.projected = projected_;
    *r.projectedByLast = projectedByLast_;
    *r.windowProductivity = *Results();
    return S_OK;
}

void ProductivityInterval_1Ch::Reset() noexcept {
    // Runs without Ready(), so the storage may be absent and its pointer is tested here, unlike in
    // Execute and GetResults.
    if (double* window = Results()) *window = 0.0;
    remainingPieces_ = target_;
    // With started_ cleared, the next sample only sets the previous values again. Parameters and
    // comparator are kept.
    started_ = inWindow_ = wasInWindow_ = windowValid_ = false;
    length_ = elapsed_ = remaining_ = 0;
    projected_ = projectedByLast_ = 0.0;
    count_ = 0;
    lastPieceTime_ = 0;
    lastPieceDuration_ = 0;
    previous_ = 0.0;
    previousElapsed_ = previousStart_ = previousEnd_ = 0;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvProductivityInterval_1Ch::Params() noexcept {
    using M = CQxOrvProductivityInterval_1Ch;
    using P = QxParams<M>;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        BlockParam(),
        ToleranceParam(),
        P::Field<&M::m_op, &M::CheckOperatorWith>(kParaCountOperator, kParamReconfigures).Named("operator"),
        P::Field<&M::m_threshold, &M::CheckStored>(kParaCountThreshold, kParamExactF64 | kParamReconfigures)
            .Named("threshold"),
        P::Field<&M::m_target, &M::CheckTargetWith>(kParaTargetPieces, kParamReconfigures).Named("target piece count"),
    };
    return k;
}

HRESULT CQxOrvProductivityInterval_1Ch::Check(int16_t op, uint64_t target) noexcept {
    if (const HRESULT hr = CheckOperator(op); QX_FAILED(hr)) return hr;
    return target == 0 ? ORV_E_WINDOWZERO : S_OK;
}

HRESULT CQxOrvProductivityInterval_1Ch::Reconfigure() noexcept {
    return m_algorithm.Configure(m_op, m_threshold, m_target, m_tolerance);
}

int64_t CQxOrvProductivityInterval_1Ch::Bound(uint32_t input) noexcept {
    int64_t v;
    // Copies the raw bytes of the slot, which needs no alignment and avoids reading it through a
    // pointer of another type.
    std::memcpy(&v, In().Slot(input), sizeof v);
    return v;
}

QxOrvantaLibrary::ProductivityIntervalResults CQxOrvProductivityInterval_1Ch::OutputResults() noexcept {
    ProductivityIntervalOutputs& o = Out();
    // Filled by position: length, elapsed and remaining share one type, so a swap would compile
    // and mix up the outputs.
    return {&o.inWindow,        &o.length,    &o.elapsed,         &o.remaining,         &o.count,
            &o.remainingPieces, &o.projected, &o.projectedByLast, &o.windowProductivity};
}

HRESULT CQxOrvProductivityInterval_1Ch::CycleStep() noexcept {
    // Input 0 carries the value, inputs 1 and 2 the window's start and end.
    return m_algorithm.Execute(Bound(1), Bound(2), Value(0), InputTime(), &Out().newValue, OutputResults());
}

HRESULT CQxOrvProductivityInterval_1Ch::OnDisabled() noexcept { return m_algorithm.GetResults(OutputResults()); }

HRESULT CQxOrvProductivityInterval_1Ch::setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept {
    return SetChannelValue(1, value, size, type);
}

HRESULT CQxOrvProductivityInterval_1Ch::Call(int64_t start, int64_t end, uint64_t time, bool* newResult,
                                             bool* inWindow, uint64_t* timestamp, int64_t* length, int64_t* elapsed,
                                             int64_t* remaining, uint64_t* count, uint64_t* remainingPieces,
                                             double* projected, double* projectedByLast,
                                             double* windowProductivity) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        if (!newResult || !inWindow || !timestamp || !length || !elapsed || !remaining || !count ||
            !remainingPieces || !projected || !projectedByLast || !windowProductivity)
            return ORV_E_NULLARG;
        const QxOrvantaLibrary::ProductivityIntervalResults r{reinterpret_cast<uint8_t*>(inWindow),
                                                  length,
                                                  elapsed,
                                                  remaining,
                                                  count,
                                                  remainingPieces,
                                                  projected,
                                                  projectedByLast,
                                                  windowProductivity};
        // The timestamp is set even if Execute fails; only a null argument leaves it unwritten.
        const HRESULT hr = m_algorithm.Execute(start, end, Value(0), time, flag, r);
        *timestamp = time;
        return hr;
    });
}

HRESULT CQxOrvProductivityInterval_1Ch::getResults(bool* inWindow, int64_t* length, int64_t* elapsed,
                                                   int64_t* remaining, uint64_t* count, uint64_t* remainingPieces,
                                                   double* projected, double* projectedByLast,
                                                   double* windowProductivity) noexcept {
    return RunResults("getResults", [&] {
        if (!inWindow || !length || !elapsed || !remaining || !count || !remainingPieces || !projected ||
            !projectedByLast || !windowProductivity)
            return ORV_E_NULLARG;
        return m_algorithm.GetResults({reinterpret_cast<uint8_t*>(inWindow), length, elapsed, remaining, count,
                                       remainingPieces, projected, projectedByLast, windowProductivity});
    });
}

HRESULT CQxOrvProductivityInterval_1Ch::ConfigureChannel(int16_t op, double threshold) noexcept {
    return ConfigureCondition(op, threshold);
}

HRESULT CQxOrvProductivityInterval_1Ch::Configure(uint64_t target) noexcept {
    return RunConfigureStored(true, [&] { m_target = target; });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvProductivityInterval_1Ch)
