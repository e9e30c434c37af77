/*
 * Combines the channel's value with a constant operand and hands out the result with the input's
 * exponent and unit. A written parameter is checked against the other stored fields, since the
 * algorithm is configured from all three together. Call runs Execute on the channel's current
 * value; getResults reads the result Execute left held, without computing again.
 */
#include "qxorvantakernel/statistics/orvmathoperation1ch.h"

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/handout.h"

namespace QxOrvantaLibrary {

// The values are stored before they are checked, so a refused set stays in the fields; the cleared
// flags keep Execute from using it until a later Configure succeeds.
HRESULT MathOperation_1Ch::Configure(double operand, uint16_t code, bool absolute) noexcept {
    operand_ = operand;
    code_ = code;
    absolute_ = absolute ? 1 : 0;
    HRESULT hr = S_OK;
    if (!IsMathOperatorCode(code))
        hr = ORV_E_MATHOPERATOR;
    else if (code == kMathDiv && operand == 0.0)
        hr = ORV_E_INVALIDVALUE;
    else
        hr = op_.Replace(code);
    configured_ = initialized_ = QX_SUCCEEDED(hr) ? 1 : 0;
    return hr;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

using QxOrvantaLibrary::IsMathOperatorCode;
using QxOrvantaLibrary::kMathDiv;

std::span<const QxParamDef> CQxOrvMathOperation_1Ch::Params() noexcept {
    using M = CQxOrvMathOperation_1Ch;
    using P = QxParams<M>;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_operator, &M::CheckOperator>(kParaMathOperator, kParamReconfigures).Named("operator"),
        P::Field<&M::m_operand, &M::CheckOperand>(kParaMathOperand, kParamReconfigures | kParamExactF64)
            .Named("operand"),
        P::Field<&M::m_absolute, &M::CheckAbsolute>(kParaMathAbsolute, kParamReconfigures).Named("absolute mode"),
    };
    return k;
}

// Choosing division while the operand is 0 sets the stored operand to 1 instead of refusing the
// code: from the initial Add with 0, a write of Div gives value / 1.
HRESULT CQxOrvMathOperation_1Ch::CheckOperator(uint16_t code) noexcept {
    if (!IsMathOperatorCode(code)) return ORV_E_MATHOPERATOR;
    // Div is never configured with a zero divisor.
    if (code == kMathDiv && m_operand == 0.0) m_operand = 1.0;
    return S_OK;
}

HRESULT CQxOrvMathOperation_1Ch::CheckOperand(double operand) noexcept {
    if (!IsMathOperatorCode(m_operator)) return ORV_E_MATHOPERATOR;
    if (m_operator == kMathDiv && operand == 0.0) return ORV_E_INVALIDVALUE;
    return S_OK;
}

// Either mode is valid, but the write reconfigures with the stored operator and operand, so that
// pair must hold up.
HRESULT CQxOrvMathOperation_1Ch::CheckAbsolute(uint8_t) noexcept {
    if (!IsMathOperatorCode(m_operator)) return ORV_E_MATHOPERATOR;
    if (m_operator == kMathDiv && m_operand == 0.0) return ORV_E_INVALIDVALUE;
    return S_OK;
}

HRESULT CQxOrvMathOperation_1Ch::Call(bool* newValue, double* result, int32_t* exponent, uint32_t* unit) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newValue);
    return RunCall("Call", flag, [&] {
        if (!QxOrvantaLibrary::AllGiven(newValue, result, exponent, unit)) return ORV_E_NULLARG;
        QxOrvantaLibrary::MathResult r{};
        const HRESULT hr = m_algorithm.Execute(Value(0), Exponent(0), UnitWord(0), flag, &r);
        // Unconfigured, Execute leaves r unwritten and the caller's result variables keep their
        // contents; a failed operation does hand out its zeros.
        if (hr != ORV_E_NOTCONFIGURED) HandOutMath(r, result, exponent, unit);
        return hr;
    });
}

HRESULT CQxOrvMathOperation_1Ch::getResults(double* result, int32_t* exponent, uint32_t* unit) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!QxOrvantaLibrary::AllGiven(result, exponent, unit)) return ORV_E_NULLARG;
        if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
        HandOutMath(m_algorithm.Held(), result, exponent, unit);
        return S_OK;
    });
}

// The values are stored as given; a zero divisor is not turned into 1 here.
HRESULT CQxOrvMathOperation_1Ch::Configure(double operand, uint16_t code, bool absolute) noexcept {
    return RunConfigureStored(true, [&] {
        m_operand = operand;
        m_operator = code;
        m_absolute = absolute ? 1 : 0;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvMathOperation_1Ch)
