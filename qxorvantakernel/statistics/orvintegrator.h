// Trapezoid integral of one input over time, signed (mode 1) or over absolute
// values (mode 2), reported times a factor with the input's unit times the
// second. The integral lives in a record the caller may provide.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvparams.h"
#include "qxorvantakernel/statistics/onevaluemodule.h"
#include "qxorvantakernel/statistics/orvmathoperation1ch.h"

namespace QxOrvantaLibrary {

// State record (parameter 0x02040004); the first 8 bytes are not used.
struct IntegratorRecord {
    uint64_t unused;
    double integral;
    int32_t exponent;
    uint32_t unit;
};
static_assert(sizeof(IntegratorRecord) == 24);

class Integrator_1Ch final : public virtual OrvBase {
public:
    static constexpr uint16_t kSigned = 1, kAbsolute = 2;

    // An own record is made in `record` (none when memory is out: every
    // operation then answers 0xA2043008).
    explicit Integrator_1Ch(QxOrvantaKernelQxCom::QxCallerBlock& record) noexcept;

    // Mode outside 1..2 0xA2042005; both flags tell success. The integral stays.
    HRESULT Configure(uint16_t mode, double factor) noexcept {
        mode_ = mode;
        factor_ = factor;
        const bool ok = mode == kSigned || mode == kAbsolute;
        configured_ = initialized_ = ok ? 1 : 0;
        return ok ? S_OK : ORV_E_INTEGRATIONMODE;
    }
    // Record cleared, no previous sample; no record 0xA2043008.
    HRESULT Reset() noexcept;
    // A new record is in place: the input unit it belongs to follows from its word.
    void RecordReplaced() noexcept;

    // The integral times the factor with the record's exponent and unit.
    HRESULT Held(MathResult* out) noexcept {
        IntegratorRecord* r = Record();
        if (!r) return ORV_E_NORESULTBLOCK;
        if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (mode_ != kSigned && mode_ != kAbsolute) return ORV_E_INTEGRATIONMODE;
        output_ = r->integral * factor_;
        *out = MathResult{output_, r->exponent, r->unit};
        return S_OK;
    }

    // One sample. A time before the previous sample's is refused (0xA204300D)
    // with nothing changed; a new unit word starts a new integral, a new
    // exponent rescales it.
    HRESULT Execute(double value, uint64_t time, int32_t exponent, uint32_t unit, uint8_t* newValue,
                    MathResult* out) noexcept {
        *newValue = 0;
        IntegratorRecord* r = Record();
        if (!r) return ORV_E_NORESULTBLOCK;
        if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (QxOrvantaKernelQxCom::IsNaN(value)) return Held(out);
        const bool continues = hasPrevious_ && unit == inputUnit_;
        if (continues && time < previousTime_) return ORV_E_TIMENOTINCREASING;
        if (!continues) {
            *r = IntegratorRecord{};
            hasPrevious_ = 0;
            output_ = previousValue_ = 0.0;
            previousTime_ = 0;
            inputUnit_ = unit;
            r->unit = QxOrvantaKernelQxCom::UnitWordSum(unit, QxOrvantaKernelQxCom::kUnitSecond);
        }
        if (r->exponent != exponent) {
            QxOrvantaKernelQxCom::ScaleByPowerOfTen(&r->integral, r->exponent, exponent);
            r->exponent = exponent;
        }
        if (!hasPrevious_) {
            hasPrevious_ = 1;
        } else {
            const double dt = static_cast<double>(time - previousTime_) / 1e9;
            if (mode_ == kSigned)
                r->integral = dt * (value + previousValue_) * 0.5 + r->integral;
            else if (mode_ == kAbsolute)
                r->integral = (std::fabs(previousValue_) + std::fabs(value)) * dt * 0.5 + r->integral;
            else
                return ORV_E_INTEGRATIONMODE;
            output_ = r->integral * factor_;
            *newValue = 1;
        }
        previousTime_ = time;
        previousValue_ = value;
        *out = MathResult{output_, r->exponent, r->unit};
        return S_OK;
    }

private:
    IntegratorRecord* Record() const noexcept { return record_.As<IntegratorRecord>(); }

    QxOrvantaKernelQxCom::QxCallerBlock& record_;
    double previousValue_ = 0.0;
    uint64_t previousTime_ = 0;
    uint8_t hasPrevious_ = 0;
    uint32_t inputUnit_ = 0;
    uint16_t mode_ = 0;
    double factor_ = 0.0;
    double output_ = 0.0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaIntegratorMode = 0x02040161;
inline constexpr uint32_t kParaIntegratorFactor = 0x02040162;

struct IQxOrvIntegrator_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040401);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT setChannelValueUnit(const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                        uint32_t unit) noexcept = 0;  // 5
    virtual HRESULT Call(uint64_t time, bool* newValue, double* result, int32_t* exponent,
                         uint32_t* unit) noexcept = 0;                         // 6
    virtual HRESULT getResults(double* result) noexcept = 0;                  // 7
    virtual HRESULT Configure(uint16_t mode, double factor) noexcept = 0;     // 8
};

class CQxOrvIntegrator_1Ch final
    : public CQxOrvOneValueModule<CQxOrvIntegrator_1Ch, IQxOrvIntegrator_1Ch, MathOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040401);
    static constexpr char kClassName[] = "CQxOrvIntegrator_1Ch";
    // Parameter 0x02040004: 8 bytes of parameter data whose own address is the record.
    static constexpr uint32_t kRecordParamBytes = 8;

    CQxOrvIntegrator_1Ch() noexcept { m_initialized = 1; }

    HRESULT Call(uint64_t time, bool* newValue, double* result, int32_t* exponent, uint32_t* unit) noexcept override;
    HRESULT getResults(double* result) noexcept override;
    HRESULT Configure(uint16_t mode, double factor) noexcept override;
    const QxCallerBlock& RecordBlock() const noexcept { return m_record; }

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckMode(uint16_t mode) noexcept;
    HRESULT CheckFactor(double factor) noexcept;
    HRESULT RecordReplaced() noexcept {
        m_algorithm.RecordReplaced();
        return S_OK;
    }
    // A mode or factor write configures the algorithm alone.
    HRESULT Reconfigure() noexcept { return m_algorithm.Configure(m_mode, m_factor); }
    HRESULT ConfigureStored() noexcept { return Configure(m_mode, m_factor); }
    HRESULT OnReset() noexcept {
        ClearOutputs();
        return m_algorithm.Reset();
    }
    HRESULT OnDisabled() noexcept { return m_algorithm.Held(&Out().result); }
    HRESULT CycleStep() noexcept {
        MathOutputs& out = Out();
        return m_algorithm.Execute(Value(0), InputTime(), Exponent(0), UnitWord(0), &out.newValue, &out.result);
    }

    uint16_t m_mode = QxOrvantaLibrary::Integrator_1Ch::kSigned;
    double m_factor = 1.0;
    QxCallerBlock m_record;  // before the algorithm, which makes its own record in it
    QxOrvantaLibrary::Integrator_1Ch m_algorithm{m_record};
};

}  // namespace QxOrvantaKernelQxCom
