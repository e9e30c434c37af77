/*
 * Groups samples into consecutive blocks and gives each block's mean, standard deviation and their
 * ratio. A sample goes from CycleStep or Call through Execute to Accumulate, which adds it to the
 * moments and evaluates them once the count reaches the window; results_ keeps the figures for
 * later reads. SetUp and then SetWindow must succeed before Accumulate takes samples, an order the
 * algorithm's Configure keeps. The module methods at the end connect parameters, outputs and calls
 * to the algorithm.
 */
#include "qxorvantakernel/statistics/orvwtturbulence.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxML {

using QxOrvantaLibrary::LIB_E_NOTINITIALIZED;
using QxOrvantaLibrary::LIB_E_OUTPUTLENGTH;
using QxOrvantaLibrary::LIB_I_TOOFEWSAMPLES;
using QxOrvantaLibrary::LibraryResult;

// Sizes the moments once; setUp_ is set last, so a failed sizing is tried again by the next
// Configure. Samples are still refused until SetWindow sets ready_.
template <class T>
LibraryResult Turbulence<T>::SetUp(int32_t window) noexcept {
    window_ = window;
    // Population statistics: the block's standard deviation divides by n.
    const LibraryResult r = moments_.Configure(kOrder, false, 3.0);
    if (!r.Ok()) return r;
    // Configuring the moments keeps sums already held, so the first block needs an explicit empty
    // start.
    moments_.Clear();
    setUp_ = 1;
    return LibraryResult();
}

template <class T>
LibraryResult Turbulence<T>::SetWindow(int32_t window) noexcept {
    window_ = window;
    // A shorter open block carries on under the new length: with 5 samples held, a window of 8
    // closes after 3 more. A window of 4 or 5 drops them, since the next sample would close a
    // block of 6.
    if (moments_.Count() >= static_cast<double>(window)) {
        if (!moments_.IsReady()) return LibraryResult(LIB_E_NOTINITIALIZED);
        moments_.Clear();
    }
    ready_ = 1;
    return LibraryResult();
}

template <class T>
LibraryResult Turbulence<T>::Accumulate(const T* first, const T* last, T* out, T* outLast) noexcept {
    if (!ready_) return LibraryResult(LIB_E_NOTINITIALIZED);
    if (outLast - out != 3) return LibraryResult(LIB_E_OUTPUTLENGTH);
    if (!moments_.IsReady()) return LibraryResult(LIB_E_NOTINITIALIZED);
    for (const T* x = first; x != last; ++x) moments_.template Add<kOrder>(*x);  // a NaN is skipped
    if (moments_.Count() < static_cast<double>(window_)) {
        out[0] = heldMean_;
        out[1] = heldSd_;
        out[2] = heldIntensity_;
        return LibraryResult(LIB_I_TOOFEWSAMPLES);
    }
    // The places are count, mean and standard deviation. With a window of 3, the samples 2, 4, 6
    // give 3, 4 and about 1.633, so the intensity is about 0.408.
    T stats[3];
    const LibraryResult r = moments_.Evaluate(stats, stats + 3);
    if (!r.Ok()) return r;
    // The values are already in stats; clearing here lets the next block start about its own
    // shift.
    moments_.Clear();
    heldMean_ = stats[1];
    heldSd_ = stats[2];
    heldIntensity_ = heldSd_ / heldMean_;  // a zero mean gives an infinite or NaN intensity
    out[0] = heldMean_;
    out[1] = heldSd_;
    out[2] = heldIntensity_;
    return LibraryResult();
}

// The member definitions are in this source file, so an element type other than double would need
// its own instantiation here.
template class Turbulence<double>;

}  // namespace QxML

namespace QxOrvantaLibrary {

HRESULT WtTurbulence_1Ch::Configure(uint32_t n) noexcept {
    window_ = n;
    HRESULT hr = S_OK;
    if (n == 0 || n > kMaxWindow) {
        hr = ORV_E_WINDOWRANGE;
    } else {
        const int32_t window = static_cast<int32_t>(n);
        LibraryResult r;
        // Sizing runs only until it has succeeded once; later calls change the window alone and
        // can keep the open block.
        if (!turbulence_.IsSetUp()) r = turbulence_.SetUp(window);
        if (r.Ok()) r = turbulence_.SetWindow(window);
        if (!r.Ok()) hr = r.code == LIB_E_NOMEMORY ? ORV_E_NOMEMORY : LibraryCodeToResult(r.code);
    }
    // After a failure both flags are 0, so Execute and CopyResults refuse until a Configure
    // succeeds.
    configured_ = initialized_ = QX_FAILED(hr) ? 0 : 1;
    return hr;
}

void WtTurbulence_1Ch::Reset() noexcept {
    if (turbulence_.IsSetUp() && IsInitialized()) turbulence_.ClearBlock();
    results_ = {0.0, 0.0, 0.0};
}

HRESULT WtTurbulence_1Ch::CopyResults(double* mean, double* sd, double* intensity) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    *mean = results_[0];
    *sd = results_[1];
    *intensity = results_[2];
    return S_OK;
}

// Flattened: the block logic and the moments inline into the step.
[[gnu::flatten]] HRESULT WtTurbulence_1Ch::Execute(double value, uint64_t, uint8_t* newValue, double* mean,
                                                   double* sd, double* intensity) noexcept {
    *newValue = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (!QxOrvantaKernelQxCom::IsNaN(value)) {
        const LibraryResult r = turbulence_.Accumulate(&value, &value + 1, results_.data(), results_.data() + 3);
        // The flag needs exactly S_OK: the information code of an open block is no failure but
        // must not raise it.
        const HRESULT hr = LibraryCodeToResult(r.code);
        *newValue = hr == S_OK ? 1 : 0;
        CopyResults(mean, sd, intensity);
        // 0xB103, a block still open, is information: the step succeeded.
        return QX_FAILED(hr) ? hr : S_OK;
    }
    return CopyResults(mean, sd, intensity);  // a NaN is not counted
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvWtTurbulence_1Ch::Params() noexcept {
    using M = CQxOrvWtTurbulence_1Ch;
    using P = QxParams<M>;
    // Static storage keeps the returned span valid after the call.
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_window, &M::CheckWindow>(kParaTurbulenceWindow, kParamReconfigures).Named("window length"),
    };
    return k;
}

HRESULT CQxOrvWtTurbulence_1Ch::CheckWindow(uint32_t window) noexcept {
    return (window == 0 || window > QxOrvantaLibrary::WtTurbulence_1Ch::kMaxWindow) ? ORV_E_WINDOWRANGE : S_OK;
}

HRESULT CQxOrvWtTurbulence_1Ch::Reconfigure() noexcept { return m_algorithm.Configure(m_window); }

HRESULT CQxOrvWtTurbulence_1Ch::OnReset() noexcept {
    ClearOutputs();
    m_algorithm.Reset();
    return S_OK;
}

HRESULT CQxOrvWtTurbulence_1Ch::OnDisabled() noexcept {
    TurbulenceOutputs& out = Out();
    return m_algorithm.CopyResults(&out.mean, &out.sd, &out.intensity);
}

HRESULT CQxOrvWtTurbulence_1Ch::CycleStep() noexcept {
    TurbulenceOutputs& out = Out();
    return m_algorithm.Execute(Value(0), InputTime(), &out.newValue, &out.mean, &out.sd, &out.intensity);
}

HRESULT CQxOrvWtTurbulence_1Ch::setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept {
    return SetChannelValue(1, data, size, type);
}

HRESULT CQxOrvWtTurbulence_1Ch::Call(uint64_t timestamp, bool* newValue, double* mean, double* sd,
                                     double* intensity) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newValue);
    return RunCall("Call", flag, [&] {
        // Execute writes through these pointers without testing them.
        if (!newValue || !mean || !sd || !intensity) return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), timestamp, flag, mean, sd, intensity);
    });
}

HRESULT CQxOrvWtTurbulence_1Ch::getResults(double* mean, double* sd, double* intensity) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        // Tested first, so an unconfigured object gives this code even for null pointers.
        if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (!mean || !sd || !intensity) return ORV_E_NULLARG;
        return m_algorithm.CopyResults(mean, sd, intensity);
    });
}

HRESULT CQxOrvWtTurbulence_1Ch::Configure(uint32_t window) noexcept {
    // The lambda stores the window where Reconfigure reads it for the algorithm.
    return RunConfigureStored(true, [&] { m_window = window; });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvWtTurbulence_1Ch)
