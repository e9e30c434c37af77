#include "qxorvantakernel/statistics/orvcorrelation.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaKernelQxCom {

using QxOrvantaLibrary::CheckCorrelationSettings;
using QxOrvantaLibrary::Correlation;
using QxOrvantaLibrary::CorrelationSettings;

CQxOrvCorrelationFunction::CQxOrvCorrelationFunction() noexcept {
    // The algorithm and the areas take the defaults; the module counts as
    // not configured until Init succeeds.
    const CorrelationSettings s = Settings(m_window);
    if (QX_SUCCEEDED(m_algorithm.Configure(s, true))) {
        m_inputs.Resize(m_channels);
        m_areas.Resize(m_channels, static_cast<uint32_t>(s.Lags()));
    }
}

std::span<const QxParamDef> CQxOrvCorrelationFunction::Params() noexcept {
    using M = CQxOrvCorrelationFunction;
    using P = QxParams<M>;
    static constexpr auto kInputs =
        QxChannelInputParams<M, &M::m_inputs>(kParaCorrChannelTypes, kParaCorrChannelInverts, 0);
    static constexpr QxParamDef k[] = {
        P::Field<&M::m_channels>(kParaCorrChannels, kParamChannelCount),
        P::Access<&M::ReadLagOf<kParaCorrMinLag>, &M::WriteLagOf<kParaCorrMinLag>>(kParaCorrMinLag, 4,
                                                                                   kParamPreopOnly),
        P::Access<&M::ReadLagOf<kParaCorrMaxLag>, &M::WriteLagOf<kParaCorrMaxLag>>(kParaCorrMaxLag, 4,
                                                                                   kParamPreopOnly),
        P::Access<&M::ReadLagOf<kParaCorrLagStep>, &M::WriteLagOf<kParaCorrLagStep>>(kParaCorrLagStep, 4,
                                                                                     kParamPreopOnly),
        P::Field<&M::m_window, &M::CheckWindow>(kParaCorrWindow, kParamPreopOnly | kParamReconfigures),
        P::Field<&M::m_type, &M::CheckType>(kParaCorrType, kParamReconfigures),
        P::Field<&M::m_mode, &M::CheckMode>(kParaCorrMode, kParamReconfigures),
        kInputs[0],
        kInputs[1],
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

QxAreaView CQxOrvCorrelationFunction::Area(uint32_t area) noexcept {
    if (area == 2) return m_inputs.RawArea();
    if (area >= CorrelationAreas::kFirstArea && area <= CorrelationAreas::kLastArea) return m_areas.Area(area);
    return Frame::Area(area);
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------
HRESULT CQxOrvCorrelationFunction::CheckWith(const CorrelationParams& p) noexcept {
    return CheckCorrelationSettings(p.Settings(p.m_window));
}

HRESULT CQxOrvCorrelationFunction::CheckWindow(uint32_t w) noexcept {
    CorrelationParams p = *this;
    p.m_window = w;
    return CheckWith(p);
}

HRESULT CQxOrvCorrelationFunction::CheckType(uint16_t t) noexcept {
    CorrelationParams p = *this;
    p.m_type = t;
    return CheckWith(p);
}

HRESULT CQxOrvCorrelationFunction::CheckMode(uint16_t m) noexcept {
    CorrelationParams p = *this;
    p.m_mode = m;
    return CheckWith(p);
}

template <uint32_t Id>
HRESULT CQxOrvCorrelationFunction::WriteLagOf(uint32_t, const void* data) noexcept {
    const HRESULT hr = WriteLag(Id, data, m_window);
    if (hr != S_OK) return QX_FAILED(hr) ? hr : S_OK;
    return InitStored();
}

// Window, type and mode: the algorithm alone, with the stored settings.
HRESULT CQxOrvCorrelationFunction::Reconfigure() noexcept {
    const HRESULT hr = m_algorithm.Configure(Settings(m_window), true);
    m_areas.Zero();
    return hr;
}

HRESULT CQxOrvCorrelationFunction::SetupMemory() noexcept {
    const HRESULT hr = CheckWith(*this);
    if (QX_FAILED(hr)) {
        m_channels = m_setupChannels;
        return hr;
    }
    return InitStored();
}

HRESULT CQxOrvCorrelationFunction::InitStored() noexcept {
    return Init(m_minLag, m_maxLag, m_step, m_channels, m_type, m_mode, m_window);
}

// ---------------------------------------------------------------------------
// States
// ---------------------------------------------------------------------------
HRESULT CQxOrvCorrelationFunction::OnPreopToSafeop() noexcept {
    if (!m_cyclicMode) return S_OK;
    QxReconfigGuard guard(Busy());
    return m_areas.SizeFromList(m_sizes, m_inputs, m_channels, Settings(m_window).Lags(), *this);
}

HRESULT CQxOrvCorrelationFunction::OnReset() noexcept {
    ClearOutputs();
    const HRESULT hr = m_algorithm.Reset();
    m_inputs.ClearValues();
    m_areas.Zero();
    return hr;
}

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------
HRESULT CQxOrvCorrelationFunction::Step(uint8_t* newValue) noexcept {
    return m_algorithm.Step(Value(0), m_inputs.Values().data(), m_inputs.Count(), newValue, m_areas.Outputs(), false,
                            false);
}

HRESULT CQxOrvCorrelationFunction::CycleStep() noexcept {
    m_inputs.ConvertRaw();
    return Step(&Out().newValue);
}

// ---------------------------------------------------------------------------
// Module interface
// ---------------------------------------------------------------------------
HRESULT CQxOrvCorrelationFunction::InitBody(int32_t minLag, int32_t maxLag, uint32_t step, uint32_t channels,
                                            uint16_t type, uint16_t mode, uint32_t window) noexcept {
    CorrelationSettings s{0, 0, 1, channels, type, mode, window};
    const HRESULT grid = QxOrvantaLibrary::SetLagGrid(s, minLag, maxLag, step);
    const HRESULT checked = QX_SUCCEEDED(grid) ? CheckCorrelationSettings(s) : grid;
    const uint32_t lags = QX_SUCCEEDED(checked) ? static_cast<uint32_t>(s.Lags()) : 0;
    // Areas a consumer holds a pointer into must not move.
    if (QX_SUCCEEDED(checked) && !m_areas.Holds(channels, lags) && CorrelationAreas::AnyLent(*this))
        return QX_E_INVALIDSTATE;
    m_channels = channels;
    m_window = window;
    m_type = type;
    m_mode = mode;
    m_initialized = 0;
    m_configured = 0;
    if (QX_FAILED(grid)) return grid;
    m_minLag = s.minLag;
    m_maxLag = s.maxLag;
    m_step = s.step;
    ClearOutputs();
    HRESULT hr = m_algorithm.Configure(s, true);
    if (QX_FAILED(checked)) return checked;
    const HRESULT sized = m_inputs.Resize(channels);
    if (QX_SUCCEEDED(sized)) m_setupChannels = channels;
    const HRESULT areas = m_areas.Resize(channels, lags);
    m_inputs.ClearValues();
    if (QX_FAILED(sized) || QX_FAILED(areas)) return ORV_E_NOMEMORY;
    if (QX_FAILED(hr)) return hr;
    m_initialized = m_algorithm.IsInitialized() ? 1 : 0;
    m_configured = m_algorithm.IsConfigured() ? 1 : 0;
    return S_OK;
}

HRESULT CQxOrvCorrelationFunction::Init(int32_t minLag, int32_t maxLag, uint32_t step, uint32_t channels,
                                        uint16_t type, uint16_t mode, uint32_t window) noexcept {
    return RunInit("Init", [&] { return InitBody(minLag, maxLag, step, channels, type, mode, window); });
}

HRESULT CQxOrvCorrelationFunction::Configure(uint16_t type) noexcept {
    return RunConfigure("Configure", [&] {
        ClearOutputs();
        m_configured = 0;
        if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
        m_type = type;
        if (!m_algorithm.IsInitialized()) return ORV_E_NOTINITIALIZED;
        m_algorithm.ClearConfigured();
        m_algorithm.SetKeepHistory(true);
        const HRESULT hr = m_algorithm.SetType(type);
        if (QX_FAILED(hr)) return hr;
        m_inputs.ClearValues();
        m_areas.Zero();
        m_configured = m_algorithm.IsConfigured() ? 1 : 0;
        return S_OK;
    });
}

HRESULT CQxOrvCorrelationFunction::setChannelValue(uint32_t channel, const void* data, uint32_t size,
                                                   uint16_t type) noexcept {
    if (channel == 0) return SetChannelValue(1, data, size, type);
    return RunMethod("setChannelValue", kInputOrResultMethod, [&] {
        if (!data) return ORV_E_NULLARG;
        return m_inputs.SetValue(channel, data, size, type, kValueSizeCode);
    });
}

HRESULT CQxOrvCorrelationFunction::getChannelOutputArray(uint32_t channel, uint8_t* buffer, uint32_t size) noexcept {
    return RunMethod("getChannelOutputArray", kRefuseWhileRegistered,
                     [&] { return m_areas.CopyRow(channel, buffer, size, ORV_E_OUTPUTCHANNEL); });
}

HRESULT CQxOrvCorrelationFunction::getChannelOutputs(uint32_t channel, double* minimum, int32_t* minimumLag,
                                                     double* maximum, int32_t* maximumLag) noexcept {
    return RunMethod("getChannelOutputs", kInputOrResultMethod,
                     [&] { return m_areas.Extremes(channel, minimum, minimumLag, maximum, maximumLag); });
}

HRESULT CQxOrvCorrelationFunction::Call(uint8_t* newValue) noexcept {
    return RunCall("Call", newValue, [&] { return newValue ? Step(newValue) : ORV_E_NULLARG; });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvCorrelationFunction)
