// Distance travelled by one mover on a closed linear transport track: the
// total and, apart, forwards (increasing position) and backwards, in metres,
// from consecutive positions (mm) on the modulo axis. Timestamps only decide
// on the cyclic road whether a sample is new.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvparams.h"
#include "qxorvantakernel/statistics/zeltransport.h"

namespace QxOrvantaLibrary {

// The totals; a caller may keep them in its own memory (parameter 0x02040004).
struct ZelDistanceRecord {
    double total;
    double forward;
    double backward;
    int32_t exponent;
    uint32_t unitWord;
};
static_assert(sizeof(ZelDistanceRecord) == 32);

class ZelDistanceIntegrator_1Ch : public ZelTransport {
public:
    // The totals live in `record`: an own one is made here (none when memory
    // is out; every operation then answers 0xA2043008).
    explicit ZelDistanceIntegrator_1Ch(QxOrvantaKernelQxCom::QxCallerBlock& record) noexcept;

    // One position. *newValue for every sample after the first; the record is
    // handed out. No record 0xA2043008; not configured 0xA2043007; a NaN
    // position changes nothing.
    HRESULT Execute(double x, uint8_t* newValue, double* total, double* forward, double* backward, int32_t* exponent,
                    uint32_t* unitWord) noexcept;
    // The same two checks, then the record's five fields.
    HRESULT CopyOutputs(double* total, double* forward, double* backward, int32_t* exponent,
                        uint32_t* unitWord) const noexcept;
    // Totals 0, metres, no reference; no record 0xA2043008.
    HRESULT Reset() noexcept;

private:
    ZelDistanceRecord* Record() const noexcept { return record_.As<ZelDistanceRecord>(); }
    static void AddDistance(ZelDistanceRecord& r, double a, double b) noexcept;
    static void HandOut(const ZelDistanceRecord& r, double* total, double* forward, double* backward,
                        int32_t* exponent, uint32_t* unitWord) noexcept;

    QxOrvantaKernelQxCom::QxCallerBlock& record_;
    double previous_ = 0.0;
    uint8_t hasPrevious_ = 0;
};

// Inline: the cyclic road calls them every cycle.
inline HRESULT ZelDistanceIntegrator_1Ch::CopyOutputs(double* total, double* forward, double* backward,
                                                      int32_t* exponent, uint32_t* unitWord) const noexcept {
    const ZelDistanceRecord* r = Record();
    if (!r) return ORV_E_NORESULTBLOCK;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    HandOut(*r, total, forward, backward, exponent, unitWord);
    return S_OK;
}

inline void ZelDistanceIntegrator_1Ch::HandOut(const ZelDistanceRecord& r, double* total, double* forward,
                                               double* backward, int32_t* exponent, uint32_t* unitWord) noexcept {
    *total = r.total;
    *forward = r.forward;
    *backward = r.backward;
    *exponent = r.exponent;
    *unitWord = r.unitWord;
}

inline void ZelDistanceIntegrator_1Ch::AddDistance(ZelDistanceRecord& r, double a, double b) noexcept {
    if (a > b) {
        const double d = (a - b) * 0.001;
        r.total += d;
        r.forward += d;
    } else if (b > a) {
        const double d = (b - a) * 0.001;
        r.total += d;
        r.backward += d;
    }
}

inline HRESULT ZelDistanceIntegrator_1Ch::Execute(double x, uint8_t* newValue, double* total, double* forward,
                                                  double* backward, int32_t* exponent, uint32_t* unitWord) noexcept {
    *newValue = 0;
    ZelDistanceRecord* r = Record();
    if (!r) return ORV_E_NORESULTBLOCK;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    uint8_t moved = 0;
    if (!QxOrvantaKernelQxCom::IsNaN(x)) {
        if (hasPrevious_) {
            double a, b;
            axis_.Unwrap(previous_, x, &a, &b);
            AddDistance(*r, a, b);
            moved = 1;
        }
        previous_ = x;
        hasPrevious_ = 1;
    }
    HandOut(*r, total, forward, backward, exponent, unitWord);
    *newValue = moved;
    return S_OK;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

struct IQxOrvZelDistanceIntegrator_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040601);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(bool* newValue, double* total, double* forward, double* backward, int32_t* exponent,
                         uint32_t* unitWord) noexcept = 0;  // 5
    virtual HRESULT getResults(double* total, double* forward, double* backward, int32_t* exponent,
                               uint32_t* unitWord) noexcept = 0;    // 6
    virtual HRESULT Configure(uint32_t moduloLength) noexcept = 0;  // 7
};

// Area 1.
struct ZelDistanceOutputs {
    uint8_t newValue;
    uint8_t reserved[7];
    QxOrvantaLibrary::ZelDistanceRecord record;
};
static_assert(sizeof(ZelDistanceOutputs) == 40);

// Parameter 0x02040004: the caller's record, 8 bytes of parameter data whose
// own address is where the totals are kept from then on.
inline constexpr uint32_t kZelRecordParamBytes = 8;

class CQxOrvZelDistanceIntegrator_1Ch final
    : public CQxOrvZelModule<CQxOrvZelDistanceIntegrator_1Ch, IQxOrvZelDistanceIntegrator_1Ch, ZelDistanceOutputs> {
    using Shell = CQxOrvZelModule<CQxOrvZelDistanceIntegrator_1Ch, IQxOrvZelDistanceIntegrator_1Ch, ZelDistanceOutputs>;
    friend Shell;
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040601);
    static constexpr char kClassName[] = "CQxOrvZelDistanceIntegrator_1Ch";

    HRESULT Call(bool* newValue, double* total, double* forward, double* backward, int32_t* exponent,
                 uint32_t* unitWord) noexcept override;
    HRESULT getResults(double* total, double* forward, double* backward, int32_t* exponent,
                       uint32_t* unitWord) noexcept override;
    const QxCallerBlock& RecordBlock() const noexcept { return m_record; }

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;

    QxCallerBlock m_record;  // before the algorithm, which makes its own record in it
    QxOrvantaLibrary::ZelDistanceIntegrator_1Ch m_algorithm{m_record};
};

}  // namespace QxOrvantaKernelQxCom
