/*
 * Produces one sample of a constant, sine, triangle, rectangle or sawtooth signal per call. The
 * settings are checked, a factory builds the matching generator, and the algorithm class owns it
 * and remembers the last sample, so that a result can be read again without advancing the
 * waveform. The module class around it holds the settings as parameters and rebuilds the generator
 * when one of them changes.
 */
#include "qxorvantakernel/statistics/orvsignalgenerator.h"

#include <cstring>

#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

HRESULT CreateSignalGenerator(uint16_t kind, double period, double cycleTime, double amplitude, double offset,
                              SignalGeneratorBase<double>** out) noexcept {
    // Samples per period: a period of 1.0 with a cycle time of 0.001 gives 1000. The fallback of
    // 1.0 avoids a division by zero for callers that did not run Check.
    const double n = cycleTime > 0.0 ? period / cycleTime : 1.0;
    SignalGeneratorBase<double>* g = nullptr;
    switch (kind) {
    case kSignalConstant:
        // A constant has no period, so amplitude and offset are merged into one level and the
        // given times play no part.
        g = new SignalGeneratorConstant<double>(1.0, amplitude + offset, 0.0);
        break;
    case kSignalSine:
        g = new SignalGeneratorSine<double>(n, amplitude, offset);
        break;
    case kSignalTriangle:
        g = new SignalGeneratorTriangle<double>(n, amplitude, offset);
        break;
    case kSignalRectangle:
        g = new SignalGeneratorRectangle<double>(n, amplitude, offset);
        break;
    case kSignalSawtooth:
        g = new SignalGeneratorSawtooth<double>(n, amplitude, offset);
        break;
    default:
        return ORV_E_SIGNALKIND;
    }
    // *out is written on success alone, and the caller then owns the generator.
    if (!g) return ORV_E_NOMEMORY;
    *out = g;
    return S_OK;
}

SignalGenerator_1Ch::~SignalGenerator_1Ch() { delete generator_; }

HRESULT SignalGenerator_1Ch::Check(uint16_t kind, double period, double cycleTime) noexcept {
    // The negated comparison also refuses NaN, which would slip through a test for period <= 0.0.
    if (!(period > 0.0)) return ORV_E_PERIOD;
    // A cycle time no longer than the period guarantees at least one sample per period.
    if (!(cycleTime > 0.0) || cycleTime > period) return ORV_E_INVALIDVALUE;
    if (kind < kSignalConstant || kind > kSignalSawtooth) return ORV_E_SIGNALKIND;
    return S_OK;
}

HRESULT SignalGenerator_1Ch::Configure(uint16_t kind, double period, double cycleTime, double amplitude,
                                       double offset) noexcept {
    // The new generator is built before the old one is touched. Invalid settings are still stored,
    // with both flags at 0; the old generator then stays allocated but Execute refuses to use it,
    // until a later success or the destructor deletes it.
    HRESULT hr = Check(kind, period, cycleTime);
    SignalGeneratorBase<double>* made = nullptr;
    if (QX_SUCCEEDED(hr)) hr = CreateSignalGenerator(kind, period, cycleTime, amplitude, offset, &made);
    // Without memory for a new generator the old one goes on as it was.
    if (hr == ORV_E_NOMEMORY) return hr;
    kind_ = kind;
    period_ = period;
    cycleTime_ = cycleTime;
    amplitude_ = amplitude;
    offset_ = offset;
    if (QX_SUCCEEDED(hr)) {
        delete generator_;
        generator_ = made;
    }
    configured_ = initialized_ = QX_SUCCEEDED(hr) ? 1 : 0;
    return hr;
}

HRESULT SignalGenerator_1Ch::Execute(uint8_t* newValue, double* value) noexcept {
    *newValue = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    // No null test is needed, because configured_ is set together with a generator that was
    // successfully made.
    generator_->NextSample(&lastSample_);
    *value = lastSample_;
    *newValue = 1;
    return S_OK;
}

HRESULT SignalGenerator_1Ch::CopyResult(double* value) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    *value = lastSample_;
    return S_OK;
}

void SignalGenerator_1Ch::Reset() noexcept {
    lastSample_ = 0.0;
    // There is no generator before the first successful Configure, yet a reset may come earlier.
    if (generator_) generator_->Restart();
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

using QxOrvantaLibrary::SignalGenerator_1Ch;

// A setting's table entry: its width, its reader and its writer.
template <auto Setting>
constexpr QxParamDef CQxOrvSignalGenerator_1Ch::SettingParam(uint32_t id) noexcept {
    using M = CQxOrvSignalGenerator_1Ch;
    using T = typename QxMemberTraits<decltype(Setting)>::Type;
    // The width comes from the member's own type, so entry and field cannot drift apart; the name
    // is filled in by the table.
    return QxParams<M>::Access<&M::ReadSetting<Setting>, &M::WriteSetting<Setting>>(id, sizeof(T))
        .Named(nullptr, QxParamTypeOf<T>());
}

std::span<const QxParamDef> CQxOrvSignalGenerator_1Ch::Params() noexcept {
    static constexpr QxParamDef k[] = {
        SettingParam<&Settings::kind>(kParaSignalKind).Named("signal kind"),
        SettingParam<&Settings::period>(kParaSignalPeriod).Named("period"),
        SettingParam<&Settings::cycleTime>(kParaSignalCycleTime).Named("cycle time"),
        SettingParam<&Settings::amplitude>(kParaSignalAmplitude).Named("amplitude"),
        SettingParam<&Settings::offset>(kParaSignalOffset).Named("offset"),
        // Read here; a write goes to the base, which does not know it.
        [] {
            // The lambda is evaluated at compile time, which lets one entry be altered while the
            // table stays constexpr.
            QxParamDef d = Flag0002Param();
            d.flags |= kParamReadOnly;
            return d;
        }(),
    };
    return k;
}

template <auto Setting>
HRESULT CQxOrvSignalGenerator_1Ch::ReadSetting(uint32_t* length, void* buffer) noexcept {
    const auto& value = m_settings.*Setting;
    return QxReadFixed(&value, sizeof value, length, buffer);
}

// Settings compare as numbers (-0.0 is 0.0, so nothing restarts); the whole
// set is checked before anything is stored; an accepted value configures the
// algorithm at once, which restarts the waveform.
template <auto Setting>
HRESULT CQxOrvSignalGenerator_1Ch::WriteSetting(uint32_t, const void* data) noexcept {
    auto value = m_settings.*Setting;
    // Copied byte by byte, since the caller's data need not be aligned for the setting's type.
    std::memcpy(&value, data, sizeof value);
    if (value == m_settings.*Setting) return S_OK;
    Settings next = m_settings;
    next.*Setting = value;
    // The new value is judged together with the current others, so the order of writes matters:
    // with period 1 and cycle time 0.1, a period of 0.01 is refused until the cycle time has been
    // lowered.
    HRESULT hr = SignalGenerator_1Ch::Check(next.kind, next.period, next.cycleTime);
    if (QX_FAILED(hr)) return hr;
    hr = ConfigureAlgorithm(next);
    // Without memory for the generator the write is not taken, so it can be repeated.
    if (QX_SUCCEEDED(hr)) m_settings = next;
    return hr;
}

HRESULT CQxOrvSignalGenerator_1Ch::ConfigureStored() noexcept {
    const Settings& s = m_settings;
    // The arguments are passed by value, so Configure can assign m_settings while s still refers
    // to it.
    return Configure(s.kind, s.period, s.cycleTime, s.amplitude, s.offset);
}

HRESULT CQxOrvSignalGenerator_1Ch::OnReset() noexcept {
    ClearOutputs();
    // The settings stay; the waveform starts again from its beginning.
    m_algorithm.Reset();
    return S_OK;
}

HRESULT CQxOrvSignalGenerator_1Ch::Call(bool* newValue, double* value) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newValue);
    return RunCall("Call", flag, [&] {
        // Must come before Execute, which writes the flag before it checks anything.
        if (!newValue || !value) return ORV_E_NULLARG;
        return m_algorithm.Execute(flag, value);
    });
}

HRESULT CQxOrvSignalGenerator_1Ch::getResults(double* value) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        // An unconfigured module reports that state even when the pointer is null as well.
        if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (!value) return ORV_E_NULLARG;
        return m_algorithm.CopyResult(value);
    });
}

HRESULT CQxOrvSignalGenerator_1Ch::Configure(uint16_t kind, double period, double cycleTime, double amplitude,
                                             double offset) noexcept {
    // The five settings are replaced together, so no intermediate mix is judged, as happens with
    // single parameter writes.
    return RunConfigureStored(true, [&] { m_settings = Settings{kind, period, cycleTime, amplitude, offset}; });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvSignalGenerator_1Ch)
