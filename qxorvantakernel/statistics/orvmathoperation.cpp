/*
 * Applies one selectable operator to several input channels and reports the result with its
 * exponent and unit. The two setters fill m_inputs, Call passes them to the algorithm, and
 * getResults hands out the result it holds. SetupMemory sizes the inputs and gives the algorithm
 * its channel count; the algorithm refuses an operator while it is not initialised. m_channels is
 * the requested count, m_setupChannels the one last set up successfully.
 */
#include "qxorvantakernel/statistics/orvmathoperation.h"

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/handout.h"

namespace QxOrvantaLibrary {

HRESULT MathOperation::Configure(uint16_t code, bool absolute) noexcept {
    // Cleared first, so that an early return or a failed operator change does not leave the
    // algorithm configured.
    configured_ = 0;
    if (!IsInitialized()) return ORV_E_NOTCONFIGURED;
    code_ = code;
    absolute_ = absolute ? 1 : 0;
    // An unknown code does not reach Replace, so op_ keeps its earlier operator, although code_
    // already holds the new code.
    const HRESULT hr = IsMathOperatorCode(code) ? op_.Replace(code) : ORV_E_MATHOPERATOR;
    configured_ = QX_SUCCEEDED(hr) ? 1 : 0;
    return hr;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvMathOperation::Params() noexcept {
    using M = CQxOrvMathOperation;
    using P = QxParams<M>;
    static constexpr auto kInputs = QxChannelInputParams<M, &M::m_inputs>();
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_channels>(kParaMathChannels, kParamChannelCount),
        kInputs[0],
        kInputs[1],
        P::Field<&M::m_operator, &M::CheckOperator>(kParaMathOperator, kParamReconfigures).Named("operator"),
        P::Field<&M::m_absolute, &M::CheckAbsolute>(kParaMathAbsolute, kParamReconfigures).Named("absolute mode"),
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

HRESULT CQxOrvMathOperation::SetupMemory() noexcept {
    // A count that is too small, whose area 2 could not be addressed or whose
    // memory cannot be had is not taken: the module stays as it was.
    if (m_channels < 2 || m_channels > kMaxChannels) {
        // Puts back the count that m_inputs still has: with 4 channels set up, a request for 1
        // returns to 4.
        m_channels = m_setupChannels;
        return ORV_E_CHANNELCOUNT;
    }
    // Kept so that a failed Resize can restore the module's state.
    const uint8_t initialized = m_initialized, configured = m_configured;
    m_initialized = 0;
    m_configured = 0;
    m_algorithm.ClearInitialized();
    const HRESULT hr = m_inputs.Resize(m_channels);
    if (QX_FAILED(hr)) {
        m_channels = m_setupChannels;
        m_initialized = initialized;
        m_configured = configured;
        if (initialized) m_algorithm.SetChannels(m_setupChannels);
        return hr;
    }
    // Recorded only after Resize succeeded, since it is the count a later failure falls back to.
    // m_configured is left 0 here, so the operator has to be configured again.
    m_setupChannels = m_channels;
    m_algorithm.SetChannels(m_channels);
    m_initialized = 1;
    return S_OK;
}

HRESULT CQxOrvMathOperation::OnPreopToSafeop() noexcept {
    if (m_cyclicMode) {
        // The count is range-checked only later, in SetupMemory, so the product is formed in 64
        // bits: 0x20000000 channels of 8 bytes would come out as 0 in 32 bits.
        const uint64_t bytes = static_cast<uint64_t>(m_channels) * sizeof(uint64_t);
        const QxAreaSizeRule rules[] = {{2, 2, bytes}};
        HRESULT hr = m_sizes.Check(3, rules);
        if (QX_SUCCEEDED(hr)) hr = m_inputs.SizeRawArea(m_channels);
        if (QX_FAILED(hr)) return hr;
    }
    return SetupMemory();
}

HRESULT CQxOrvMathOperation::setChannelValue(uint32_t channel, const void* data, uint32_t size,
                                             uint16_t type) noexcept {
    return RunMethod("setChannelValue", kInputOrResultMethod, [&] {
        if (!data) return ORV_E_NULLARG;
        return m_inputs.SetValue(channel, data, size, type, kValueSizeCode);
    });
}

HRESULT CQxOrvMathOperation::setChannelValueUnit(uint32_t channel, const void* data, uint32_t size, uint16_t type,
                                                 int32_t exponent, uint32_t unit) noexcept {
    return RunMethod("setChannelValueUnit", kInputOrResultMethod, [&] {
        // Channels are numbered from 1, and a wrong channel is answered before a null pointer.
        if (channel < 1 || channel > m_inputs.Count()) return ORV_E_INPUTCHANNEL;
        if (!data) return ORV_E_NULLARG;
        return m_inputs.SetValueUnit(channel, data, size, type, exponent, unit, kValueSizeCode);
    });
}

HRESULT CQxOrvMathOperation::Call(bool* newValue, double* result, int32_t* exponent, uint32_t* unit) noexcept {
    auto* flag = reinterpret_cast<uint8_t*>(newValue);
    return RunCall("Call", flag, [&] {
        if (!QxOrvantaLibrary::AllGiven(newValue, result, exponent, unit)) return ORV_E_NULLARG;
        QxOrvantaLibrary::MathResult r{};
        const HRESULT hr = m_algorithm.Execute(m_inputs, m_inputs.Count(), flag, &r);
        // With these two codes the caller's result, exponent and unit are not written. Any other
        // failure still hands out r, which starts as zeros.
        if (hr != ORV_E_NOTCONFIGURED && hr != ORV_E_INPUTRANGE) HandOutMath(r, result, exponent, unit);
        return hr;
    });
}

HRESULT CQxOrvMathOperation::getResults(double* result, int32_t* exponent, uint32_t* unit) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!QxOrvantaLibrary::AllGiven(result, exponent, unit)) return ORV_E_NULLARG;
        // Null pointers are answered before this state check; nothing is calculated here.
        if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
        HandOutMath(m_algorithm.Held(), result, exponent, unit);
        return S_OK;
    });
}

HRESULT CQxOrvMathOperation::Configure(uint16_t code, bool absolute) noexcept {
    return RunConfigureStored(true, [&] {
        // Stored without a check; MathOperation::Configure is what answers an unknown code with
        // ORV_E_MATHOPERATOR.
        m_operator = code;
        m_absolute = absolute ? 1 : 0;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvMathOperation)
