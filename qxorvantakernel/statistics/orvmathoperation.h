// N input values (N >= 2), each with its own unit, folded into one result by
// one operator: ((x1 op x2) op x3) ... op xN, with the operators' unit rules.
// On the cyclic road the values are written into area 2 from outside.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/statistics/orvmathoperation1ch.h"

namespace QxOrvantaLibrary {

class MathOperation final : public virtual OrvBase {
public:
    // The working memory is set up for n channels: initialised, not configured.
    void SetChannels(uint32_t n) noexcept {
        channels_ = n;
        initialized_ = 1;
        configured_ = 0;
    }
    void ClearInitialized() noexcept { initialized_ = 0; }
    // Not initialised 0xA2043007, operator outside 1..5 0xA204200A, no memory
    // 0xA2042001; the configured flag tells success.
    HRESULT Configure(uint16_t code, bool absolute) noexcept;
    // Folds the n values of `in` (Value, Exponent, UnitWord by channel from 0).
    // A NaN among them hands out the held result with *newValue 0; a failing
    // operation ends the fold with result, exponent and unit 0.
    template <class Inputs>
    HRESULT Execute(const Inputs& in, uint32_t n, uint8_t* newValue, MathResult* out) noexcept {
        *newValue = 0;
        if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (n != channels_ || n == 0) return ORV_E_INPUTRANGE;
        if (in.AnyNaN()) {
            *out = held_;
            return S_OK;
        }
        MathResult acc{Operand(in.Value(0)), in.Exponent(0), in.UnitWord(0)};
        // The configured operator's rules, inline: the code names its class.
        const HRESULT hr = WithMathRules<double>(code_, [&](auto rules) {
            for (uint32_t i = 1; i < n; ++i) {
                const HRESULT step = decltype(rules)::ApplyUnit(acc.value, Operand(in.Value(i)), acc.exponent,
                                                                in.Exponent(i), acc.unit, in.UnitWord(i), &acc.value,
                                                                &acc.exponent, &acc.unit);
                if (QX_FAILED(step)) {
                    acc = MathResult{};
                    return step;
                }
            }
            return S_OK;
        });
        held_ = acc;
        *newValue = QX_SUCCEEDED(hr) ? 1 : 0;
        *out = held_;
        return hr;
    }
    const MathResult& Held() const noexcept { return held_; }
    void ClearHeld() noexcept { held_ = MathResult{}; }

private:
    // Only the inputs are made absolute; intermediate results keep their sign.
    double Operand(double x) const noexcept { return absolute_ ? std::fabs(x) : x; }

    MathOperatorHolder op_;
    uint32_t channels_ = 0;
    uint16_t code_ = 0;
    uint8_t absolute_ = 0;
    MathResult held_{};
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaMathChannels = 0x02040006;

struct IQxOrvMathOperation : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040402);
    virtual HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size,
                                    uint16_t type) noexcept = 0;  // 4
    virtual HRESULT setChannelValueUnit(uint32_t channel, const void* data, uint32_t size, uint16_t type,
                                        int32_t exponent, uint32_t unit) noexcept = 0;                      // 5
    virtual HRESULT Call(bool* newValue, double* result, int32_t* exponent, uint32_t* unit) noexcept = 0;  // 6
    virtual HRESULT getResults(double* result, int32_t* exponent, uint32_t* unit) noexcept = 0;            // 7
    virtual HRESULT Configure(uint16_t code, bool absolute) noexcept = 0;                                   // 8
};

class CQxOrvMathOperation final
    : public CQxOrvInputModule<CQxOrvMathOperation, IQxOrvMathOperation, QxInputs{.values = 0}, MathOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040402);
    static constexpr char kClassName[] = "CQxOrvMathOperation";
    // Area 2 holds 8 bytes a channel and must be addressable with 32 bits.
    static constexpr uint32_t kMaxChannels = UINT32_MAX / sizeof(uint64_t);

    CQxOrvMathOperation() noexcept { SetupMemory(); }

    HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size, uint16_t type) noexcept override;
    HRESULT setChannelValueUnit(uint32_t channel, const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                uint32_t unit) noexcept override;
    HRESULT Call(bool* newValue, double* result, int32_t* exponent, uint32_t* unit) noexcept override;
    HRESULT getResults(double* result, int32_t* exponent, uint32_t* unit) noexcept override;
    HRESULT Configure(uint16_t code, bool absolute) noexcept override;

    uint32_t Channels() const noexcept { return m_inputs.Count(); }

private:
    static std::span<const QxParamDef> Params() noexcept;
    QxAreaView Area(uint32_t area) noexcept {
        if (area == 2) return m_inputs.RawArea();
        return Frame::Area(area);
    }
    HRESULT CheckOperator(uint16_t code) noexcept {
        return QxOrvantaLibrary::IsMathOperatorCode(code) ? S_OK : ORV_E_MATHOPERATOR;
    }
    HRESULT CheckAbsolute(uint8_t) noexcept { return CheckOperator(m_operator); }
    HRESULT Reconfigure() noexcept { return m_algorithm.Configure(m_operator, m_absolute != 0); }
    HRESULT ConfigureStored() noexcept { return Configure(m_operator, m_absolute != 0); }
    HRESULT SetupMemory() noexcept;
    HRESULT OnPreopToSafeop() noexcept;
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
        m_inputs.ConvertRaw();
        MathOutputs& out = Out();
        return m_algorithm.Execute(m_inputs, m_inputs.Count(), &out.newValue, &out.result);
    }

    uint32_t m_channels = 2;
    uint32_t m_setupChannels = 2;  // the count the working memory was last set up for
    uint16_t m_operator = QxOrvantaLibrary::kMathAdd;
    uint8_t m_absolute = 0;
    QxChannelInputs m_inputs;  // type codes, inversion flags, area 2, values, exponents and unit words
    QxAreaSizeList m_sizes;
    QxOrvantaLibrary::MathOperation m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
