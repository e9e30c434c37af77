/*
 * Sorts samples against a band, class 1 inside with both limits included, 2 below and 3 above, and
 * remembers when the class last changed. BandState::Step holds that logic; the one-channel
 * algorithm feeds it limits stored by Configure, the three-channel one takes them with each
 * sample. In the module classes CycleStep passes input values and fills the outputs, while Call
 * uses the caller's time and pointers; both advance the same m_algorithm. A NaN value repeats the
 * held class without a new-result flag.
 */
#include "qxorvantakernel/classification/orvbandwidthclassifier.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

void BandState::Step(double value, double lower, double upper, uint64_t timestamp, uint8_t* newResult,
                     uint16_t* cls, uint64_t* changed) noexcept {
    // The order of the tests decides for crossed limits: lower 10 and upper 5 put 7 in class 2 and
    // 12 in class 3. Class 0 is left for a NaN that makes every test fail. With a NaN lower limit
    // and upper 5, a value of 3 gets class 0 but 7 still gets class 3.
    if (lower <= value && value <= upper)
        class_ = 1;
    else if (value < lower)
        class_ = 2;
    else if (value > upper)
        class_ = 3;
    else
        class_ = 0;
    // The first sample after a reset sets a class but stamps no time.
    if (hasPrevious_ && class_ != previous_) changed_ = timestamp;
    *newResult = 1;
    // Updated only after the comparison above, which needs the class of the sample before. Classes
    // 1, 1, 3 at times 10, 20, 30 leave changed_ at 30.
    previous_ = class_;
    hasPrevious_ = 1;
    Results(cls, changed);
}

HRESULT BandwidthClassifier_1Ch::Configure(double lower, double upper) noexcept {
    // The limits are stored even when the pair is refused, but both flags are then cleared, so a
    // refused pair also ends an earlier valid configuration. Equal limits such as 5 and 5 are
    // refused too. The class history in state_ is not touched here.
    lower_ = lower;
    upper_ = upper;
    // An ordered test: a NaN limit passes.
    const HRESULT hr = lower >= upper ? ORV_E_NOTASCENDING : S_OK;
    configured_ = initialized_ = QX_FAILED(hr) ? 0 : 1;
    return hr;
}

HRESULT BandwidthClassifier_1Ch::Execute(double value, uint64_t timestamp, uint8_t* newResult, uint16_t* cls,
                                         uint64_t* changed) noexcept {
    *newResult = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    // Only the value holds on NaN; a NaN limit gives class 0.
    if (IsNaN(value)) {
        state_.Results(cls, changed);
        return S_OK;
    }
    state_.Step(value, lower_, upper_, timestamp, newResult, cls, changed);
    return S_OK;
}

HRESULT BandwidthClassifier_1Ch::GetResults(uint16_t* cls, uint64_t* changed) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    state_.Results(cls, changed);
    return S_OK;
}

HRESULT BandwidthClassifier_3Ch::Execute(double value, double lower, double upper, uint64_t timestamp,
                                         uint8_t* newResult, uint16_t* cls, uint64_t* changed) noexcept {
    *newResult = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    // The limits are samples here too, so a NaN in any of the three holds the last class. Their
    // order is not checked.
    if (IsNaN(value) || IsNaN(lower) || IsNaN(upper)) {
        state_.Results(cls, changed);
        return S_OK;
    }
    state_.Step(value, lower, upper, timestamp, newResult, cls, changed);
    return S_OK;
}

HRESULT BandwidthClassifier_3Ch::GetResults(uint16_t* cls, uint64_t* changed) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    state_.Results(cls, changed);
    return S_OK;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

// ---- One channel ----

std::span<const QxParamDef> CQxOrvBandwidthClassifier_1Ch::Params() noexcept {
    using M = CQxOrvBandwidthClassifier_1Ch;
    using P = QxParams<M>;
    constexpr uint32_t kLimit = kParamExactF64 | kParamReconfigures | kParamInitStoresOnly;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_lower, &M::CheckLower>(kParaLowerLimit, kLimit).Named("lower limit"),
        P::Field<&M::m_upper, &M::CheckUpper>(kParaUpperLimit, kLimit).Named("upper limit"),
    };
    return k;
}

HRESULT CQxOrvBandwidthClassifier_1Ch::OnReset() noexcept {
    ClearOutputs();
    m_algorithm.Reset();
    return S_OK;
}

HRESULT CQxOrvBandwidthClassifier_1Ch::CycleStep() noexcept {
    // The algorithm writes straight into the output structure, so a NaN input clears newValue
    // while cls and changed repeat the held result.
    BandwidthOutputs& o = Out();
    return m_algorithm.Execute(Value(0), InputTime(), &o.newValue, &o.cls, &o.changed);
}

HRESULT CQxOrvBandwidthClassifier_1Ch::OnDisabled() noexcept {
    // Refreshes class and change time from the held state without taking a sample; newValue is not
    // written here.
    BandwidthOutputs& o = Out();
    return m_algorithm.GetResults(&o.cls, &o.changed);
}

HRESULT CQxOrvBandwidthClassifier_1Ch::setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept {
    // The single input is channel 1 here but index 0 in Value.
    return SetChannelValue(1, value, size, type);
}

HRESULT CQxOrvBandwidthClassifier_1Ch::Call(uint64_t timestamp, bool* newResult, uint16_t* cls,
                                            uint64_t* changed) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        // Checked before Execute, which writes through the flag at once.
        if (!newResult || !cls || !changed) return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), timestamp, flag, cls, changed);
    });
}

HRESULT CQxOrvBandwidthClassifier_1Ch::getResults(uint16_t* cls, uint64_t* changed) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!cls || !changed) return ORV_E_NULLARG;
        return m_algorithm.GetResults(cls, changed);
    });
}

HRESULT CQxOrvBandwidthClassifier_1Ch::Configure(double lower, double upper) noexcept {
    // The lambda only sets the members that Params also exposes, so both routes end in the same
    // two limits.
    return RunConfigureStored(true, [&] {
        m_lower = lower;
        m_upper = upper;
    });
}

// ---- Three channels ----

std::span<const QxParamDef> CQxOrvBandwidthClassifier_3Ch::Params() noexcept {
    static constexpr QxParamDef k[] = {Flag0002Param()};
    return k;
}

HRESULT CQxOrvBandwidthClassifier_3Ch::OnReset() noexcept {
    ClearOutputs();
    m_algorithm.Reset();
    return S_OK;
}

HRESULT CQxOrvBandwidthClassifier_3Ch::CycleStep() noexcept {
    BandwidthOutputs& o = Out();
    // Index 0 is the value under test, 1 the lower and 2 the upper limit.
    return m_algorithm.Execute(Value(0), Value(1), Value(2), InputTime(), &o.newValue, &o.cls, &o.changed);
}

HRESULT CQxOrvBandwidthClassifier_3Ch::OnDisabled() noexcept {
    BandwidthOutputs& o = Out();
    return m_algorithm.GetResults(&o.cls, &o.changed);
}

HRESULT CQxOrvBandwidthClassifier_3Ch::setChannelValue(uint32_t channel, const void* value, uint32_t size,
                                                       uint16_t type) noexcept {
    return SetChannelValue(channel, value, size, type);
}

HRESULT CQxOrvBandwidthClassifier_3Ch::Call(uint64_t timestamp, bool* newResult, uint16_t* cls,
                                            uint64_t* changed) noexcept {
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        if (!newResult || !cls || !changed) return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), Value(1), Value(2), timestamp, flag, cls, changed);
    });
}

HRESULT CQxOrvBandwidthClassifier_3Ch::getResults(uint16_t* cls, uint64_t* changed) noexcept {
    // Reads the held result without advancing the history, so asking again before the next sample
    // gives the same answer.
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!cls || !changed) return ORV_E_NULLARG;
        return m_algorithm.GetResults(cls, changed);
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvBandwidthClassifier_1Ch)
QX_DEFINE_CREATOR(CQxOrvBandwidthClassifier_3Ch)
