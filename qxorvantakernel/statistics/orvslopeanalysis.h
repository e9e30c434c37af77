// Slope per second of one input over a window of the last samples: newest
// minus oldest of a ring, over their time difference; with the smallest and
// largest slope seen and when they occurred. The unit is the input's per
// second. The result record lives where the caller may provide it.
#pragma once

#include <cstdint>
#include <span>
#include <tuple>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvparams.h"
#include "qxorvantakernel/statistics/movingwindow.h"
#include "qxorvantakernel/statistics/onevaluemodule.h"

namespace QxOrvantaLibrary {

// Results in the order of area 1 from offset 8 and of the method's pointers.
struct SlopeResults {
    double slope;
    double minimum;
    double maximum;
    double valueDifference;
    int64_t timeDifference;  // ns
    uint64_t slopeTime;
    uint64_t minimumTime;
    uint64_t maximumTime;
    int32_t exponent;
    uint32_t unit;

    auto Tie() const noexcept {
        return std::tie(slope, minimum, maximum, valueDifference, timeDifference, slopeTime, minimumTime, maximumTime,
                        exponent, unit);
    }
};
static_assert(sizeof(SlopeResults) == 72);

// Result record (parameter 0x02040004).
struct SlopeRecord {
    SlopeResults results;
    uint8_t extremesValid;
    uint8_t reserved[7];
};
static_assert(sizeof(SlopeRecord) == 80);

class SlopeAnalysis_1Ch final : public virtual OrvBase {
public:
    // The ring holds window + 1 samples, as many as a moving window may.
    static constexpr uint32_t kMaxWindow = MovingWindow::kMaxCapacity - 1;

    explicit SlopeAnalysis_1Ch(QxOrvantaKernelQxCom::QxCallerBlock& record) noexcept;

    // Window 0 or above kMaxWindow 0xA204200D, no memory 0xA2042001; both flags
    // tell success. The ring starts empty; the next step clears the record.
    HRESULT Configure(uint32_t window) noexcept;
    // Ring and record cleared; no record 0xA2043008.
    HRESULT Reset() noexcept;
    // A new record is in place: the input unit it belongs to follows from its word.
    void RecordReplaced() noexcept;

    HRESULT Held(SlopeResults* out) const noexcept {
        const SlopeRecord* r = Record();
        if (!r) return ORV_E_NORESULTBLOCK;
        if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
        *out = r->results;
        return S_OK;
    }

    // One sample. A time before the newest sample's is refused (0xA204300D)
    // with nothing changed; time 0 is refused (0xA2043006); a new unit word
    // restarts, a new exponent rescales the ring and the extremes.
    HRESULT Execute(double value, uint64_t time, int32_t exponent, uint32_t unit, uint8_t* newValue,
                    SlopeResults* out) noexcept {
        *newValue = 0;
        SlopeRecord* r = Record();
        if (!r) return ORV_E_NORESULTBLOCK;
        if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (QxOrvantaKernelQxCom::IsNaN(value)) return Held(out);
        const bool continues = unitSet_ && unit == inputUnit_;
        if (continues && time != 0 && window_.Filled() != 0 && time < TimeBack(1)) return ORV_E_TIMENOTINCREASING;
        if (!continues) {
            Reset();
            inputUnit_ = unit;
            r->results.unit = QxOrvantaKernelQxCom::UnitWordDifference(unit, QxOrvantaKernelQxCom::kUnitSecond);
        }
        if (time == 0) return ORV_E_TIMEDIFFZERO;
        SlopeResults& s = r->results;
        uint8_t& valid = r->extremesValid;
        if (s.exponent != exponent) {
            window_.Rescale(s.exponent, exponent);
            if (valid) {
                QxOrvantaKernelQxCom::ScaleByPowerOfTen(&s.minimum, s.exponent, exponent);
                QxOrvantaKernelQxCom::ScaleByPowerOfTen(&s.maximum, s.exponent, exponent);
            }
            s.exponent = exponent;
        }
        const uint32_t slot = window_.Position() == length_ ? 0 : window_.Position();
        times_[slot] = time;
        window_.Push(value);
        uint8_t slope = 0;
        if (window_.Full()) {
            s.valueDifference = value - window_.Back(length_);
            s.timeDifference = static_cast<int64_t>(time - TimeBack(length_));
            if (s.timeDifference > 0) {
                s.slope = s.valueDifference * 1e9 / static_cast<double>(s.timeDifference);
                // The middle of the window, counted from the oldest.
                s.slopeTime = TimeBack(length_ - length_ / 2);
                if (!valid) {
                    s.minimum = s.maximum = s.slope;
                    s.minimumTime = s.maximumTime = s.slopeTime;
                    valid = 1;
                } else {
                    if (s.minimum > s.slope) s.minimum = s.slope;
                    if (s.minimum == s.slope) s.minimumTime = s.slopeTime;
                    if (s.slope > s.maximum) s.maximum = s.slope;
                    if (s.maximum == s.slope) s.maximumTime = s.slopeTime;
                }
                slope = 1;
            }
        }
        unitSet_ = 1;
        CopyResults(s, out);
        *newValue = slope;
        return S_OK;
    }

private:
    SlopeRecord* Record() const noexcept { return record_.As<SlopeRecord>(); }
    // Field by field: the fields were just stored one by one, and wider loads
    // spanning two of them would wait for both stores.
    static void CopyResults(const SlopeResults& from, SlopeResults* to) noexcept {
        to->slope = from.slope;
        to->minimum = from.minimum;
        to->maximum = from.maximum;
        to->valueDifference = from.valueDifference;
        to->timeDifference = from.timeDifference;
        to->slopeTime = from.slopeTime;
        to->minimumTime = from.minimumTime;
        to->maximumTime = from.maximumTime;
        to->exponent = from.exponent;
        to->unit = from.unit;
    }
    // The time of the entry d back from the newest, 1 <= d <= ring length.
    uint64_t TimeBack(uint32_t d) const noexcept {
        const uint32_t p = window_.Position();
        return times_[p >= d ? p - d : p + length_ - d];
    }

    QxOrvantaKernelQxCom::QxCallerBlock& record_;
    MovingWindow window_;     // the values
    Vector<uint64_t> times_;  // their times, slot for slot
    uint32_t length_ = 0;     // window + 1
    uint32_t inputUnit_ = 0;
    uint8_t unitSet_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaSlopeWindow = 0x02040172;

struct IQxOrvSlopeAnalysis_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040403);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT setChannelValueUnit(const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                        uint32_t unit) noexcept = 0;  // 5
    virtual HRESULT Call(uint64_t time, bool* newValue, double* slope, double* minimum, double* maximum,
                         double* valueDifference, int64_t* timeDifference, uint64_t* slopeTime,
                         uint64_t* minimumTime, uint64_t* maximumTime, int32_t* exponent,
                         uint32_t* unit) noexcept = 0;  // 6
    virtual HRESULT getResults(double* slope, double* minimum, double* maximum, double* valueDifference,
                               int64_t* timeDifference, uint64_t* slopeTime, uint64_t* minimumTime,
                               uint64_t* maximumTime, int32_t* exponent, uint32_t* unit) noexcept = 0;  // 7
    virtual HRESULT Configure(uint32_t window) noexcept = 0;                                              // 8
};

// Area 1.
struct SlopeOutputs {
    uint8_t newValue;
    uint8_t reserved[7];
    QxOrvantaLibrary::SlopeResults results;
};
static_assert(sizeof(SlopeOutputs) == 80);

class CQxOrvSlopeAnalysis_1Ch final
    : public CQxOrvOneValueModule<CQxOrvSlopeAnalysis_1Ch, IQxOrvSlopeAnalysis_1Ch, SlopeOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040403);
    static constexpr char kClassName[] = "CQxOrvSlopeAnalysis_1Ch";
    // Parameter 0x02040004: 8 bytes of parameter data whose own address is the record.
    static constexpr uint32_t kRecordParamBytes = 8;

    CQxOrvSlopeAnalysis_1Ch() noexcept {
        m_initialized = 1;
        m_algorithm.Reset();
    }

    HRESULT Call(uint64_t time, bool* newValue, double* slope, double* minimum, double* maximum,
                 double* valueDifference, int64_t* timeDifference, uint64_t* slopeTime, uint64_t* minimumTime,
                 uint64_t* maximumTime, int32_t* exponent, uint32_t* unit) noexcept override;
    HRESULT getResults(double* slope, double* minimum, double* maximum, double* valueDifference,
                       int64_t* timeDifference, uint64_t* slopeTime, uint64_t* minimumTime, uint64_t* maximumTime,
                       int32_t* exponent, uint32_t* unit) noexcept override;
    HRESULT Configure(uint32_t window) noexcept override;
    const QxCallerBlock& RecordBlock() const noexcept { return m_record; }

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckWindow(uint32_t window) noexcept {
        return window == 0 || window > QxOrvantaLibrary::SlopeAnalysis_1Ch::kMaxWindow ? ORV_E_WINDOWZERO : S_OK;
    }
    HRESULT RecordReplaced() noexcept {
        m_algorithm.RecordReplaced();
        return S_OK;
    }
    // A window write configures the algorithm alone.
    HRESULT Reconfigure() noexcept { return m_algorithm.Configure(m_window); }
    HRESULT ConfigureStored() noexcept { return Configure(m_window); }
    HRESULT OnReset() noexcept {
        ClearOutputs();
        return m_algorithm.Reset();
    }
    HRESULT OnDisabled() noexcept { return m_algorithm.Held(&Out().results); }
    HRESULT CycleStep() noexcept {
        SlopeOutputs& out = Out();
        return m_algorithm.Execute(Value(0), InputTime(), Exponent(0), UnitWord(0), &out.newValue, &out.results);
    }

    uint32_t m_window = 2;
    QxCallerBlock m_record;  // before the algorithm, which makes its own record in it
    QxOrvantaLibrary::SlopeAnalysis_1Ch m_algorithm{m_record};
};

}  // namespace QxOrvantaKernelQxCom
