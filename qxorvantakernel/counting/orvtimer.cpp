/*
 * Turns one input value into a delayed or pulsed output Q, with time advancing only when a sample
 * arrives. Each step compares the value with the threshold and hands the true or false to a mode
 * object, which keeps the start time and Q between steps; Timer_1Ch owns the elapsed time it
 * updates. The module class feeds the steps from its cycle or from a direct call. A configuration
 * must succeed before a step can run.
 */
#include "qxorvantakernel/counting/orvtimer.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

// With preset 100, true samples at 1000, 1060 and 1130 give 0, 60 and then 130 with Q on. At 1500
// elapsed is still 130, which keeps Q on through the same compare.
bool TimerModeTon::Execute(bool input, uint64_t timestamp, int64_t& elapsed) noexcept {
    if (!input) {
        q_ = 0;
        elapsed = 0;
    } else {
        if (!lastInput_) start_ = timestamp;
        if (!q_) elapsed = Since(timestamp);
        q_ = elapsed >= preset_ ? 1 : 0;
    }
    return Finish(input);
}

bool TimerModeTof::Execute(bool input, uint64_t timestamp, int64_t& elapsed) noexcept {
    if (input) {
        q_ = 1;
        elapsed = 0;
    } else {
        // Only the falling sample sets the start. Before a first true input q_ is 0, so elapsed is
        // left as it was.
        if (lastInput_) start_ = timestamp;
        if (q_) {
            elapsed = Since(timestamp);
            if (elapsed >= preset_) q_ = 0;
        }
    }
    return Finish(input);
}

bool TimerModeTp::Execute(bool input, uint64_t timestamp, int64_t& elapsed) noexcept {
    // An edge counts only while no pulse runs. With preset 100 and a pulse from 1000, false at
    // 1050 and true at 1120 just ends the pulse; Finish records that true, so the next pulse needs
    // another false first.
    if (input && !lastInput_ && !q_) {
        start_ = timestamp;
        q_ = 1;
    }
    if (q_) {
        elapsed = Since(timestamp);
        if (elapsed >= preset_) q_ = 0;
    }
    return Finish(input);
}

HRESULT Timer_1Ch::CheckConfiguration(int16_t op, double, int16_t mode, uint64_t preset) noexcept {
    // The first failing test decides the answer: mode 4 with preset 0 reports the mode.
    if (mode < kTimerOnDelay || mode > kTimerPulse) return ORV_E_TIMERMODE;
    if (!IsCompareOperator(op)) return ORV_E_COMPAREOPERATOR;
    if (preset == 0 || preset > static_cast<uint64_t>(INT64_MAX)) return ORV_E_CONFIGZERO;
    return S_OK;
}

namespace {

TimerBase* MakeTimerMode(int16_t mode, int64_t preset) noexcept {
    switch (mode) {
        case kTimerOnDelay: return new TimerModeTon(preset);
        case kTimerOffDelay: return new TimerModeTof(preset);
        default: return new TimerModeTp(preset);
    }
}

}  // namespace

HRESULT Timer_1Ch::Configure(int16_t op, double threshold, int16_t mode, uint64_t preset, double tolerance) noexcept {
    op_ = op;
    threshold_ = threshold;
    timerMode_ = mode;
    preset_ = preset;
    tolerance_ = tolerance;
    Reset();
    HRESULT hr = CheckConfiguration(op, threshold, mode, preset);
    if (QX_SUCCEEDED(hr)) {
        mode_.reset();
        level_.reset();
        mode_.reset(MakeTimerMode(mode, static_cast<int64_t>(preset)));
        hr = mode_ ? ReplaceThreshold(level_, op, threshold, tolerance) : ORV_E_NOMEMORY;
    }
    // Execute dereferences mode_ and level_ unchecked, so the flags may be 1 only when both
    // objects were made.
    configured_ = initialized_ = QX_FAILED(hr) ? 0 : 1;
    return hr;
}

HRESULT Timer_1Ch::Execute(double value, uint64_t timestamp, uint8_t* newResult, uint8_t* q,
                           uint64_t* elapsed) noexcept {
    *newResult = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    // Tested before the time, so a NaN at time 0 still succeeds. The mode never sees it: with an
    // on-delay of 100, true at 1000, NaN at 1050 and true at 1100 gives 100 and Q on.
    if (!IsNaN(value)) {
        if (timestamp == 0) return ORV_E_TIMEDIFFZERO;
        q_ = mode_->Execute(level_->Compare(value), timestamp, elapsed_) ? 1 : 0;
        *newResult = 1;
    }
    *q = q_;
    *elapsed = static_cast<uint64_t>(elapsed_);
    return S_OK;
}

HRESULT Timer_1Ch::GetResults(uint8_t* q, uint64_t* elapsed) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    *q = q_;
    *elapsed = static_cast<uint64_t>(elapsed_);
    return S_OK;
}

void Timer_1Ch::Reset() noexcept {
    q_ = 0;
    elapsed_ = 0;
    if (mode_) mode_->Reset();
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

using QxOrvantaLibrary::Timer_1Ch;

// This and the next three checks combine one new value with the stored others, so a bad stored
// setting also refuses a good new value.
HRESULT CQxOrvTimer_1Ch::CheckOperator(int16_t op) noexcept {
    return Timer_1Ch::CheckConfiguration(op, m_threshold, m_mode, m_preset);
}
HRESULT CQxOrvTimer_1Ch::CheckThreshold(double threshold) noexcept {
    return Timer_1Ch::CheckConfiguration(m_op, threshold, m_mode, m_preset);
}
HRESULT CQxOrvTimer_1Ch::CheckMode(int16_t mode) noexcept {
    return Timer_1Ch::CheckConfiguration(m_op, m_threshold, mode, m_preset);
}
HRESULT CQxOrvTimer_1Ch::CheckPreset(uint64_t preset) noexcept {
    return Timer_1Ch::CheckConfiguration(m_op, m_threshold, m_mode, preset);
}

HRESULT CQxOrvTimer_1Ch::Reconfigure() noexcept {
    return m_algorithm.Configure(m_op, m_threshold, m_mode, m_preset, m_tolerance);
}

HRESULT CQxOrvTimer_1Ch::CycleStep() noexcept {
    TimerOutputs& o = Out();
    return m_algorithm.Execute(Value(0), InputTime(), &o.newValue, &o.q, &o.elapsed);
}

// Takes no step, so Q and elapsed repeat the last sample's. Nothing here moves the start time.
HRESULT CQxOrvTimer_1Ch::OnDisabled() noexcept {
    TimerOutputs& o = Out();
    return m_algorithm.GetResults(&o.q, &o.elapsed);
}

HRESULT CQxOrvTimer_1Ch::Call(uint64_t timestamp, bool* newResult, bool* q, uint64_t* elapsed) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        if (!newResult || !q || !elapsed) return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), timestamp, flag, reinterpret_cast<uint8_t*>(q), elapsed);
    });
}

HRESULT CQxOrvTimer_1Ch::getResults(bool* q, uint64_t* elapsed) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!q || !elapsed) return ORV_E_NULLARG;
        return m_algorithm.GetResults(reinterpret_cast<uint8_t*>(q), elapsed);
    });
}

// Sets mode and preset together; operator, threshold and tolerance stay as stored.
HRESULT CQxOrvTimer_1Ch::Configure(int16_t mode, uint64_t preset) noexcept {
    return RunConfigureStored(true, [&] {
        m_mode = mode;
        m_preset = preset;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvTimer_1Ch)
