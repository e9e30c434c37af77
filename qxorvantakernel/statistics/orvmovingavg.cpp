/*
 * Feeds samples one at a time into a sliding window and reports the average and extremes it
 * yields. CycleStep and Call both pass the current input to the same Step, so they share one
 * window and one history. Step settles unit and exponent before it takes the sample in. Step and
 * Results answer ORV_E_NOTCONFIGURED until Configure has succeeded, which Reconfigure calls with
 * the stored length and mode.
 */
#include "qxorvantakernel/statistics/orvmovingavg.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/handout.h"

namespace QxOrvantaLibrary {

// The flags drop first and return only at the end, so a refused length or mode also stops an
// algorithm that was running before. n_ and mode_ change only after the window has accepted the
// length.
HRESULT MovingAvg_1Ch::Configure(uint32_t n, uint16_t mode) noexcept {
    configured_ = initialized_ = 0;
    HRESULT hr = S_OK;
    if (n == 0 || n > kMaxWindow)
        hr = ORV_E_WINDOWZERO;
    else if (mode < kZeros || mode > kSoFar)
        hr = ORV_E_STARTMODE;
    else
        hr = window_.Configure(n, MovingWindow::Terms::kValues, true);
    if (QX_FAILED(hr)) return hr;
    n_ = n;
    mode_ = mode;
    Restart();
    configured_ = initialized_ = 1;
    return S_OK;
}

void MovingAvg_1Ch::Restart() noexcept {
    window_.Clear();
    average_ = 0.0;
    exponent_ = 0;
    unit_ = 0;
}

HRESULT MovingAvg_1Ch::Results(MovingAvgResults* out) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (mode_ == kWaitFull && !window_.Full()) {
        *out = MovingAvgResults{};
        return S_OK;
    }
    const MovingWindow::Range r = window_.Extremes();
    *out = MovingAvgResults{average_, r.lo, r.hi, exponent_, unit_};
    return S_OK;
}

HRESULT MovingAvg_1Ch::Step(double x, int32_t e, uint32_t u, uint8_t* newValue, MovingAvgResults* out) noexcept {
    *newValue = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    // The unit is tested before the exponent because Restart empties the window and sets exponent_
    // to 0: the new exponent is then adopted with nothing to rescale.
    if (u != unit_) {
        Restart();
        unit_ = u;
    }
    if (e != exponent_) {
        if (window_.Full() || window_.Position() > 0) {
            // Needs the old exponent_, which is overwritten only afterwards. A sample held as 1500
            // at exponent 0 becomes 1.5 at exponent 3.
            window_.Rescale(exponent_, e);
            // The held average too, so that it never shows under the wrong exponent.
            QxOrvantaKernelQxCom::ScaleByPowerOfTen(&average_, exponent_, e);
        }
        exponent_ = e;
    }
    // A NaN never enters the window, where it would spoil the sum. This step gives zeros with the
    // flag clear, but the average held so far stays. A unit or exponent change that came with the
    // NaN has already taken effect.
    if (QxOrvantaKernelQxCom::IsNaN(x)) {
        *out = MovingAvgResults{};
        return S_OK;
    }
    uint8_t flag = 1;
    if (window_.Full()) {
        window_.Push(x);
        average_ = window_.Sum() / n_;
    } else {
        // With N = 4 and a first sample of 8, mode 1 gives 8 / 4 = 2, mode 2 gives 32 / 4 = 8,
        // mode 3 gives no result yet and mode 4 gives 8 / 1 = 8.
        switch (mode_) {
        case kZeros:
            window_.StartZerosThen(x);
            average_ = window_.Sum() / n_;
            break;
        case kPrefilled:
            window_.StartFilled(x);
            average_ = window_.Sum() / n_;
            break;
        case kWaitFull:
            window_.Push(x);
            if (window_.Full())
                average_ = window_.Sum() / n_;
            else
                flag = 0;
            break;
        default:
            window_.Push(x);
            average_ = window_.Sum() / window_.Filled();
            break;
        }
    }
    *newValue = flag;
    if (flag) {
        const MovingWindow::Range r = window_.Extremes();
        *out = MovingAvgResults{average_, r.lo, r.hi, exponent_, unit_};
    } else {
        *out = MovingAvgResults{};
    }
    return S_OK;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

using QxOrvantaLibrary::MovingAvg_1Ch;

std::span<const QxParamDef> CQxOrvMovingAvg_1Ch::Params() noexcept {
    using M = CQxOrvMovingAvg_1Ch;
    using P = QxParams<M>;
    static constexpr QxParamDef k[] = {
        P::Field<&M::m_window, &M::CheckWindow>(kParaMovingAvgWindow, kParamReconfigures).Named("window length"),
        P::Field<&M::m_mode, &M::CheckMode>(kParaStartMode, kParamReconfigures).Named("start mode"),
    };
    return k;
}

// The new length is tested along with the stored mode, as Reconfigure passes both on; CheckMode
// does the same the other way round.
HRESULT CQxOrvMovingAvg_1Ch::CheckWindow(uint32_t window) noexcept {
    if (window == 0 || window > MovingAvg_1Ch::kMaxWindow) return ORV_E_WINDOWZERO;
    if (m_mode < MovingAvg_1Ch::kZeros || m_mode > MovingAvg_1Ch::kSoFar) return ORV_E_STARTMODE;
    return S_OK;
}

HRESULT CQxOrvMovingAvg_1Ch::CheckMode(uint16_t mode) noexcept {
    if (m_window == 0) return ORV_E_WINDOWZERO;
    if (mode < MovingAvg_1Ch::kZeros || mode > MovingAvg_1Ch::kSoFar) return ORV_E_STARTMODE;
    return S_OK;
}

HRESULT CQxOrvMovingAvg_1Ch::OnReset() noexcept {
    ClearOutputs();
    m_algorithm.Restart();
    return S_OK;
}

HRESULT CQxOrvMovingAvg_1Ch::OnDisabled() noexcept { return m_algorithm.Results(&Out().results); }

HRESULT CQxOrvMovingAvg_1Ch::CycleStep() noexcept {
    MovingAvgOutputs& out = Out();
    return m_algorithm.Step(Value(0), Exponent(0), UnitWord(0), &out.newValue, &out.results);
}

HRESULT CQxOrvMovingAvg_1Ch::Call(uint8_t* newValue, double* average, double* minimum, double* maximum,
                                  int32_t* exponent, uint32_t* unit) noexcept {
    return RunCall("Call", newValue, [&] {
        if (!QxOrvantaLibrary::AllGiven(newValue, average, minimum, maximum, exponent, unit)) return ORV_E_NULLARG;
        QxOrvantaLibrary::MovingAvgResults r{};
        // r takes the results first, so on failure the result pointers are left unwritten while
        // *newValue is already 0. A NaN, or a window still filling in mode 3, succeeds and hands
        // out zeros.
        const HRESULT hr = m_algorithm.Step(Value(0), Exponent(0), UnitWord(0), newValue, &r);
        if (QX_SUCCEEDED(hr)) QxOrvantaLibrary::HandOutTo(r, average, minimum, maximum, exponent, unit);
        return hr;
    });
}

HRESULT CQxOrvMovingAvg_1Ch::getResults(double* average, double* minimum, double* maximum, int32_t* exponent,
                                        uint32_t* unit) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!QxOrvantaLibrary::AllGiven(average, minimum, maximum, exponent, unit)) return ORV_E_NULLARG;
        QxOrvantaLibrary::MovingAvgResults r{};
        const HRESULT hr = m_algorithm.Results(&r);
        if (QX_SUCCEEDED(hr)) QxOrvantaLibrary::HandOutTo(r, average, minimum, maximum, exponent, unit);
        return hr;
    });
}

HRESULT CQxOrvMovingAvg_1Ch::Configure(uint32_t window, uint16_t startMode) noexcept {
    return RunConfigureStored(true, [&] {
        m_window = window;
        m_mode = startMode;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvMovingAvg_1Ch)
