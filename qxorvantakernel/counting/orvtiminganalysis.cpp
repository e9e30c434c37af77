/*
 * Splits the time covered by samples into ON and OFF phases and totals each kind in a result
 * block. A step either closes the running phase into its total and opens the other, or just
 * updates the running time. The block therefore lags behind, and results add the part of the
 * running phase not yet in it. Flushing moves that part into the block early, with phase_ keeping
 * account so that it is not counted twice.
 */
#include "qxorvantakernel/counting/orvtiminganalysis.h"

#include <algorithm>

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

HRESULT TimingAnalysis_1Ch::Configure(int16_t op, double threshold, double tolerance) noexcept {
    op_ = op;
    threshold_ = threshold;
    tolerance_ = tolerance;
    const HRESULT hr = ReplaceThreshold(level_, op, threshold, tolerance);
    // Must precede Restart, which clears the state and current_ that Flush reads. If ON began at
    // 1000 and the last sample came at 1400, 400 goes to totalOn.
    Flush();
    Restart();
    return Settle(hr);
}

void TimingAnalysis_1Ch::Restart() noexcept {
    state_ = 0;
    waiting_ = 1;
    // Zero starts let the next sample carry any nonzero time.
    onStart_ = offStart_ = 0;
    current_ = 0;
    phase_.BeginBoth();
}

void TimingAnalysis_1Ch::Flush() noexcept {
    TimingBlock* b = Results();
    if (!b) return;
    phase_.Add(Kind(), current_, state_ ? b->totalOn : b->totalOff);
}

HRESULT TimingAnalysis_1Ch::Execute(double value, uint64_t timestamp, uint8_t* newResult,
                                    const TimingResults& r) noexcept {
    *newResult = 0;
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    if (IsNaN(value)) return GetResults(r);
    if (timestamp == 0) return ORV_E_TIMEDIFFZERO;
    // Durations are differences of sample times: a time before the running
    // phase began would wrap them.
    if (timestamp < std::max(onStart_, offStart_)) return ORV_E_TIMENOTINCREASING;
    TimingBlock& b = *Results();
    // Both starts move to the first sample, so closing the phase that never ran adds 0. A first
    // sample that is ON still counts as one change.
    if (waiting_) onStart_ = offStart_ = timestamp;
    const bool on = level_->Compare(value);
    if (on && (!state_ || waiting_)) {
        phase_.Add(PhaseTime::kOff, static_cast<int64_t>(timestamp - offStart_), b.totalOff);
        ++b.onCount;
        state_ = 1;
        onStart_ = timestamp;
        phase_.Begin(PhaseTime::kOn);
        current_ = 0;
    } else if (!on && (state_ || waiting_)) {
        // The gap since the last sample belongs to the phase that ends: ON at 1000 and 1400, then
        // OFF at 1500, adds 500 to totalOn, or just 100 if 400 was flushed at 1400.
        phase_.Add(PhaseTime::kOn, static_cast<int64_t>(timestamp - onStart_), b.totalOn);
        state_ = 0;
        offStart_ = timestamp;
        phase_.Begin(PhaseTime::kOff);
        current_ = 0;
    } else {
        current_ = static_cast<int64_t>(timestamp - (state_ ? onStart_ : offStart_));
    }
    waiting_ = 0;
    *newResult = 1;
    Publish(b, r);
    return S_OK;
}

HRESULT TimingAnalysis_1Ch::GetResults(const TimingResults& r) const noexcept {
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    Publish(*Results(), r);
    return S_OK;
}

void TimingAnalysis_1Ch::Publish(const TimingBlock& b, const TimingResults& r) const noexcept {
    // The block is only read, so repeated calls give equal totals. With totalOn 300, of which 250
    // was flushed from the running ON phase, and current_ 400, the result is 450.
    const uint64_t running = phase_.Pending(Kind(), current_);
    *r.state = state_;
    *r.onCount = b.onCount;
    *r.current = current_;
    *r.totalOn = b.totalOn + (state_ ? running : 0);
    *r.totalOff = b.totalOff + (state_ ? 0 : running);
}

void TimingAnalysis_1Ch::Reset() noexcept {
    // Flush is not called: the running time is dropped along with the totals.
    if (TimingBlock* b = Results()) *b = TimingBlock{};
    Restart();
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

HRESULT CQxOrvTimingAnalysis_1Ch::BlockHandedIn() noexcept {
    // The state, the starts and current_ stay, so the whole running phase counts towards the new
    // block.
    m_algorithm.BlockHandedIn();
    return S_OK;
}

// The running phase is not ended: the flushed part is not added again.
HRESULT CQxOrvTimingAnalysis_1Ch::OnLeaveOp() noexcept {
    // Held over the flush, which writes the totals and phase_ that a step writes too.
    QxReconfigGuard guard(Busy());
    m_algorithm.Flush();
    return S_OK;
}

QxOrvantaLibrary::TimingResults CQxOrvTimingAnalysis_1Ch::OutputResults() noexcept {
    TimingOutputs& o = Out();
    // Filled by position in the order of TimingResults, which differs from the layout of
    // TimingOutputs, where onCount comes last.
    return {&o.state, &o.onCount, &o.current, &o.totalOn, &o.totalOff};
}

HRESULT CQxOrvTimingAnalysis_1Ch::CycleStep() noexcept {
    return m_algorithm.Execute(Value(0), InputTime(), &Out().newValue, OutputResults());
}

HRESULT CQxOrvTimingAnalysis_1Ch::OnDisabled() noexcept { return m_algorithm.GetResults(OutputResults()); }

HRESULT CQxOrvTimingAnalysis_1Ch::Call(uint64_t timestamp, bool* newResult, bool* state, uint64_t* onCount,
                                       int64_t* current, uint64_t* totalOn, uint64_t* totalOff) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        if (!newResult || !state || !onCount || !current || !totalOn || !totalOff) return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), timestamp, flag,
                                   {reinterpret_cast<uint8_t*>(state), onCount, current, totalOn, totalOff});
    });
}

HRESULT CQxOrvTimingAnalysis_1Ch::getResults(bool* state, uint64_t* onCount, int64_t* current, uint64_t* totalOn,
                                             uint64_t* totalOff) noexcept {
    return RunResults("getResults", [&] {
        if (!state || !onCount || !current || !totalOn || !totalOff) return ORV_E_NULLARG;
        return m_algorithm.GetResults({reinterpret_cast<uint8_t*>(state), onCount, current, totalOn, totalOff});
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvTimingAnalysis_1Ch)
