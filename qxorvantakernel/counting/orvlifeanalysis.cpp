/*
 * Keeps a used amount and a remaining amount for a monitored input. One algorithm adds one for
 * each sample pair its edge comparator accepts, the other adds the time between samples while its
 * level comparator holds. Both keep their totals in the shared result block and carry a little
 * history from one sample to the next. The modules at the end feed them either from a direct call
 * or from the cycle, so both routes advance the same state.
 */
#include "qxorvantakernel/counting/orvlifeanalysis.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

HRESULT LifeAnalysis::GetResults(uint64_t* used, int64_t* remaining) const noexcept {
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    *used = Results()->used;
    *remaining = Results()->remaining;
    return S_OK;
}

HRESULT LifeAnalysis::SetInitial(uint64_t used) noexcept {
    // On failure neither output is written.
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    // Only the total is replaced. The sample history stays, so a lifetime stretch already running
    // adds its next interval on top of this value.
    Results()->used = used;
    Recompute();
    return S_OK;
}

HRESULT LifecycleAnalysis_1Ch::Configure(int16_t op, double threshold, uint64_t maximum, double tolerance) noexcept {
    return ConfigureWith(op, threshold, maximum, tolerance, [&] { return ReplaceEdge(edge_, op, threshold, tolerance); });
}

HRESULT LifecycleAnalysis_1Ch::Execute(double value, uint8_t* newResult, uint64_t* used, int64_t* remaining) noexcept {
    *newResult = 0;
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    // A NaN leaves previous_ alone, so the next number is compared across the gap: after 3, NaN, 7
    // the comparator gets 7 and 3.
    if (IsNaN(value)) return GetResults(used, remaining);
    if (!hasPrevious_) {
        hasPrevious_ = 1;  // primes; remaining is left as it is
    } else {
        if (edge_->Compare(value, previous_)) ++Results()->used;
        Recompute();
    }
    previous_ = value;
    return Publish(newResult, used, remaining);
}

void LifecycleAnalysis_1Ch::Reset() noexcept {
    ClearUse();
    // previous_ may keep its old value, because the next sample only primes and overwrites it.
    hasPrevious_ = 0;
}

HRESULT LifetimeAnalysis_1Ch::Configure(int16_t op, double threshold, uint64_t maximum, double tolerance) noexcept {
    return ConfigureWith(op, threshold, maximum, tolerance,
                         [&] { return ReplaceThreshold(level_, op, threshold, tolerance); });
}

HRESULT LifetimeAnalysis_1Ch::Execute(double value, uint64_t timestamp, uint8_t* newResult, uint64_t* used,
                                      int64_t* remaining) noexcept {
    *newResult = 0;
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    if (IsNaN(value)) return GetResults(used, remaining);
    // Zero is refused because activeSince_ uses it to mean that no stretch is running.
    if (timestamp == 0) return ORV_E_TIMEDIFFZERO;
    if (activeSince_ != 0) {
        // Equal times are refused too, which keeps the unsigned difference below from wrapping.
        // The order is checked only while a stretch runs.
        if (activeSince_ >= timestamp) return ORV_E_TIMENOTINCREASING;
        Results()->used += timestamp - activeSince_;
    }
    // The level at the start of an interval decides whether it counts. If it holds at 100 and 250
    // but not at 400, used grows by 150 and 150; the interval after 400 adds nothing.
    activeSince_ = level_->Compare(value) ? timestamp : 0;
    Recompute();
    return Publish(newResult, used, remaining);
}

void LifetimeAnalysis_1Ch::Reset() noexcept {
    ClearUse();
    activeSince_ = 0;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

HRESULT CQxOrvLifecycleAnalysis_1Ch::Call(bool* newResult, uint64_t* used, int64_t* remaining) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        // Checked before Execute, which writes through newResult at once.
        if (!newResult || !used || !remaining) return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), flag, used, remaining);
    });
}

HRESULT CQxOrvLifecycleAnalysis_1Ch::CycleStep() noexcept {
    LifeOutputs& o = Out();
    return m_algorithm.Execute(Value(0), &o.newValue, &o.used, &o.remaining);
}

HRESULT CQxOrvLifetimeAnalysis_1Ch::Call(uint64_t timestamp, bool* newResult, uint64_t* used,
                                         int64_t* remaining) noexcept {
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        if (!newResult || !used || !remaining) return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), timestamp, flag, used, remaining);
    });
}

HRESULT CQxOrvLifetimeAnalysis_1Ch::CycleStep() noexcept {
    LifeOutputs& o = Out();
    // The cycle supplies its own input time where Call takes the caller's timestamp.
    return m_algorithm.Execute(Value(0), InputTime(), &o.newValue, &o.used, &o.remaining);
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvLifecycleAnalysis_1Ch)
QX_DEFINE_CREATOR(CQxOrvLifetimeAnalysis_1Ch)
