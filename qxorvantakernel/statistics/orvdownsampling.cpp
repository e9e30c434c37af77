/*
 * Publishes every n-th sample of one input and holds it until the next one is taken. Samples reach
 * Downsampling_1Ch::Execute either from CycleStep, which writes into the output area, or from
 * Call, which writes to the caller's pointers; both advance the same counter in m_algorithm.
 * OnDisabled and getResults hand out the held sample without counting.
 */
#include "qxorvantakernel/statistics/orvdownsampling.h"

#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

HRESULT Downsampling_1Ch::Configure(uint32_t n) noexcept {
    // Stored even when 0; the flags below then keep Execute from comparing the counter with it.
    factor_ = n;
    Restart();
    configured_ = initialized_ = n != 0 ? 1 : 0;
    return n != 0 ? S_OK : ORV_E_WINDOWRANGE;
}

// With factor 4 the counter starts at 3, so sample 1 is published, then samples 5 and 9. With
// factor 1 each sample that is not NaN is published.
void Downsampling_1Ch::Restart() noexcept {
    // Of the kept sample only the time is cleared; value, exponent and unit stay until the next
    // publication.
    time_ = 0;
    // One short of the factor, so the next sample is published.
    count_ = factor_ < 2 ? 1 : factor_ - 1;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvDownsampling_1Ch::Params() noexcept {
    using M = CQxOrvDownsampling_1Ch;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        QxParams<M>::Field<&M::m_factor, &M::CheckFactor>(kParaDownsamplingFactor, kParamReconfigures).Named("factor"),
    };
    return k;
}

HRESULT CQxOrvDownsampling_1Ch::OnReset() noexcept {
    ClearOutputs();
    m_algorithm.Restart();
    return S_OK;
}

HRESULT CQxOrvDownsampling_1Ch::OnDisabled() noexcept {
    DownsamplingOutputs& out = Out();
    return m_algorithm.CopyResults(&out.value, &out.time, &out.exponent, &out.unitWord);
}

HRESULT CQxOrvDownsampling_1Ch::CycleStep() noexcept {
    DownsamplingOutputs& out = Out();
    return m_algorithm.Execute(Value(0), InputTime(), Exponent(0), UnitWord(0), &out.newValue, &out.value, &out.time,
                               &out.exponent, &out.unitWord);
}

HRESULT CQxOrvDownsampling_1Ch::Call(uint64_t time, bool* newResult, double* value, uint64_t* valueTime,
                                     int32_t* exponent, uint32_t* unitWord) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        // Execute writes through these pointers without a check of its own.
        if (!newResult || !value || !valueTime || !exponent || !unitWord) return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), time, Exponent(0), UnitWord(0), flag, value, valueTime, exponent,
                                   unitWord);
    });
}

HRESULT CQxOrvDownsampling_1Ch::getResults(double* value, uint64_t* valueTime, int32_t* exponent,
                                           uint32_t* unitWord) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (!value || !valueTime || !exponent || !unitWord) return ORV_E_NULLARG;
        return m_algorithm.CopyResults(value, valueTime, exponent, unitWord);
    });
}

HRESULT CQxOrvDownsampling_1Ch::Configure(uint32_t factor) noexcept {
    // The lambda only stores the factor; Reconfigure is what passes m_factor to the algorithm.
    return RunConfigureStored(true, [&] { m_factor = factor; });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvDownsampling_1Ch)
