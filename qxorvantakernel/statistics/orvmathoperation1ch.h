// One input value combined with a constant operand by one operator (add,
// subtract, multiply, divide, power); the result keeps the input's unit.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/statistics/mathoperator.h"
#include "qxorvantakernel/statistics/onevaluemodule.h"

namespace QxOrvantaLibrary {

// A result with its decimal exponent and unit word, as area 1 holds it from offset 8.
struct MathResult {
    double value;
    int32_t exponent;
    uint32_t unit;
};
static_assert(sizeof(MathResult) == 16);

// Owns one operator object of the family.
class MathOperatorHolder {
public:
    MathOperatorHolder() noexcept = default;
    ~MathOperatorHolder() { delete op_; }
    MathOperatorHolder(const MathOperatorHolder&) = delete;
    MathOperatorHolder& operator=(const MathOperatorHolder&) = delete;

    // The operator of `code` in place of the held one; no memory 0xA2042001
    // with none held.
    HRESULT Replace(uint16_t code) noexcept {
        delete op_;
        op_ = CreateMathOperator<double>(code);
        return op_ ? S_OK : ORV_E_NOMEMORY;
    }
    MathOperatorBase<double>* operator->() const noexcept { return op_; }

private:
    MathOperatorBase<double>* op_ = nullptr;
};

class MathOperation_1Ch final : public virtual OrvBase {
public:
    // Operator outside 1..5 0xA204200A (the held operator stays), Div by an
    // operand of 0 0xA2042024, no memory 0xA2042001; both flags tell success.
    HRESULT Configure(double operand, uint16_t code, bool absolute) noexcept;
    // value op operand with the input's unit; a NaN value hands out the held
    // result with *newValue 0; a failing operation clears the held result.
    [[gnu::always_inline]] HRESULT Execute(double value, int32_t exponent, uint32_t unit, uint8_t* newValue,
                                           MathResult* out) noexcept {
        *newValue = 0;
        if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (QxOrvantaKernelQxCom::IsNaN(value)) {
            *out = held_;
            return S_OK;
        }
        double a = value, b = operand_;
        if (absolute_) {
            a = std::fabs(a);
            b = std::fabs(b);
        }
        // The configured operator's arithmetic, inline: the code names its class.
        // The result is formed in locals and stored whole (no reload of parts).
        double r;
        const HRESULT hr = WithMathRules<double>(code_, [&](auto rules) { return decltype(rules)::Apply(a, b, &r); });
        const MathResult next = QX_SUCCEEDED(hr) ? MathResult{r, exponent, unit} : MathResult{};
        held_ = next;
        *out = next;
        *newValue = QX_SUCCEEDED(hr) ? 1 : 0;
        return hr;
    }
    const MathResult& Held() const noexcept { return held_; }
    void ClearHeld() noexcept { held_ = MathResult{}; }

private:
    MathOperatorHolder op_;
    uint16_t code_ = 0;
    double operand_ = 0.0;
    uint8_t absolute_ = 0;
    MathResult held_{};
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaMathOperator = 0x02040163;
inline constexpr uint32_t kParaMathOperand = 0x02040173;
inline constexpr uint32_t kParaMathAbsolute = 0x02040133;

struct IQxOrvMathOperation_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040404);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT setChannelValueUnit(const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                        uint32_t unit) noexcept = 0;                                  // 5
    virtual HRESULT Call(bool* newValue, double* result, int32_t* exponent, uint32_t* unit) noexcept = 0;  // 6
    virtual HRESULT getResults(double* result, int32_t* exponent, uint32_t* unit) noexcept = 0;            // 7
    virtual HRESULT Configure(double operand, uint16_t code, bool absolute) noexcept = 0;                   // 8
};

// Area 1 of both math modules.
struct MathOutputs {
    uint8_t newValue;
    uint8_t reserved[7];
    QxOrvantaLibrary::MathResult result;
};
static_assert(sizeof(MathOutputs) == 24);

// Hands a held result out through a method's pointers.
inline void HandOutMath(const QxOrvantaLibrary::MathResult& r, double* value, int32_t* exponent,
                        uint32_t* unit) noexcept {
    *value = r.value;
    *exponent = r.exponent;
    *unit = r.unit;
}

class CQxOrvMathOperation_1Ch final
    : public CQxOrvOneValueModule<CQxOrvMathOperation_1Ch, IQxOrvMathOperation_1Ch, MathOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040404);
    static constexpr char kClassName[] = "CQxOrvMathOperation_1Ch";

    CQxOrvMathOperation_1Ch() noexcept { m_initialized = 1; }

    HRESULT Call(bool* newValue, double* result, int32_t* exponent, uint32_t* unit) noexcept override;
    HRESULT getResults(double* result, int32_t* exponent, uint32_t* unit) noexcept override;
    HRESULT Configure(double operand, uint16_t code, bool absolute) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckOperator(uint16_t code) noexcept;
    HRESULT CheckOperand(double operand) noexcept;
    HRESULT CheckAbsolute(uint8_t absolute) noexcept;
    // A write of operator, operand or mode configures the algorithm alone.
    HRESULT Reconfigure() noexcept { return m_algorithm.Configure(m_operand, m_operator, m_absolute != 0); }
    HRESULT ConfigureStored() noexcept { return Configure(m_operand, m_operator, m_absolute != 0); }
    HRESULT OnReset() noexcept {
        ClearOutputs();
        m_algorithm.ClearHeld();
        return S_OK;
    }
    HRESULT OnDisabled() noexcept {
        if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
        Out().result = m_algorithm.Held();
        return S_OK;
    }
    HRESULT CycleStep() noexcept {
        MathOutputs& out = Out();
        return m_algorithm.Execute(Value(0), Exponent(0), UnitWord(0), &out.newValue, &out.result);
    }

    uint16_t m_operator = QxOrvantaLibrary::kMathAdd;
    double m_operand = 0.0;
    uint8_t m_absolute = 0;
    QxOrvantaLibrary::MathOperation_1Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
