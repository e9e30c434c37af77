// Section timer: how long one input stays in each of N + 2 value bands cut by
// a lower limit and N ascending section limits. Every new sample credits the
// time since the previous one to the band the previous one lay in. The band
// times live in area 3, whose size the host announces.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/counting/orvcounting.h"

namespace QxOrvantaLibrary {

// Bands of ascending borders: 0 below borders[0], k for borders[k-1] <= v <
// borders[k], N + 1 at or above borders[N].
class BandClassification {
public:
    virtual ~BandClassification() = default;

    // n section limits: n + 1 borders of 0.0, neither ready nor ascending until done.
    void Prepare(uint32_t n);
    bool Ready() const noexcept { return ready_ != 0; }
    bool Ascending() const noexcept { return ascending_ != 0; }
    void ClearAscending() noexcept { ascending_ = 0; }
    size_t Borders() const noexcept { return borders_.size(); }
    const double* BorderData() const noexcept { return borders_.data(); }
    // The borders become `from` (Borders() values) and are ascending.
    void Accept(const double* from) noexcept;
    uint32_t Band(double v) const noexcept;

private:
    uint8_t ready_ = 0;
    uint8_t ascending_ = 0;
    uint8_t hasNaN_ = 0;  // no order to search in: scan as written
    uint32_t count_ = 0;
    Vector<double> borders_;
};

class SectionTimer_1Ch final : public virtual OrvBase {
public:
    // (n + 2) x 8 bytes must fit the u32 sizes of the interface.
    static constexpr uint32_t kMaxSections = UINT32_MAX / sizeof(uint64_t) - 2;

    // Initialise with n sections: last time, current band and times 0; the
    // borders stay when the count stays. 0 sections 0xA2042020; a count
    // beyond kMaxSections 0xA2042001 with nothing changed; no memory 0xA2042001.
    HRESULT Init(uint32_t n) noexcept;
    // The test of a section change: not initialised 0xA2043007, null limits
    // 0xA2042002, size not N x 8 0xA204200D, not ascending 0xA2042021.
    HRESULT TestSections(double lower, const double* limits, uint32_t bytes) const noexcept;
    HRESULT SetSections(double lower, const double* limits, uint32_t bytes) noexcept;
    // The accepted sections into *lower and limits (N x 8 bytes).
    HRESULT GetSections(double* lower, double* limits, uint32_t bytes) noexcept;
    HRESULT Step(double v, uint64_t t, uint8_t* flag, uint32_t* band, uint64_t* times, uint32_t bytes) noexcept;
    HRESULT GetResults(uint64_t* times, uint32_t bytes) const noexcept;
    HRESULT CheckOutputSize(uint32_t bytes) const noexcept;
    HRESULT SetInitial(const uint64_t* times, uint32_t bytes) noexcept;
    // Last time, current band and every band time 0.
    void ClearTimes() noexcept;

    uint32_t Sections() const noexcept { return n_; }
    uint64_t ResultBytes() const noexcept { return (static_cast<uint64_t>(n_) + 2) * sizeof(uint64_t); }

private:
    static HRESULT CheckAscending(double lower, const double* limits, uint32_t n) noexcept;

    uint64_t lastTime_ = 0;
    BandClassification classification_;
    Vector<uint64_t> times_;
    Vector<double> sections_;  // lower limit, then the limits, as last accepted
    uint32_t band_ = 0;
    uint32_t n_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaSectionCount = 0x02040206;
inline constexpr uint32_t kParaSectionLimits = 0x02040301;
inline constexpr uint32_t kParaSectionLower = 0x02040302;

struct IQxOrvSectionTimer_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040211, 0);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept = 0;      // 4
    virtual HRESULT Call(uint64_t time, bool* flag, uint32_t* band, uint64_t* times,
                         uint32_t bytes) noexcept = 0;                                                 // 5
    virtual HRESULT getResults(uint64_t* times, uint32_t bytes) noexcept = 0;                          // 6
    virtual HRESULT checkOutputSize(uint32_t bytes) noexcept = 0;                                      // 7
    virtual HRESULT Configure(uint32_t sections) noexcept = 0;                                         // 8
    virtual HRESULT setSections(double lower, const double* limits, uint32_t bytes) noexcept = 0;      // 9
    virtual HRESULT setInitial(const uint64_t* times, uint32_t bytes) noexcept = 0;                    // 10
};

// Area 1.
struct SectionTimerOutputs {
    uint8_t newValue;  // cleared by every step, set by none
    uint8_t reserved[3];
    uint32_t band;
};
static_assert(sizeof(SectionTimerOutputs) == 8);

// Converted in every enabled cycle, so the method-mode value follows the input.
inline constexpr QxInputs kSectionTimerInputs{.values = 1, .convertEveryCycle = true};

class CQxOrvSectionTimer_1Ch final : public CQxOrvInputModule<CQxOrvSectionTimer_1Ch, IQxOrvSectionTimer_1Ch,
                                                              kSectionTimerInputs, SectionTimerOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040211);
    static constexpr char kClassName[] = "CQxOrvSectionTimer_1Ch";

    // Initialised with 3 sections 1.0, 2.0, 3.0 above a lower limit 0.0: configured.
    CQxOrvSectionTimer_1Ch() noexcept;

    HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint64_t time, bool* flag, uint32_t* band, uint64_t* times, uint32_t bytes) noexcept override;
    HRESULT getResults(uint64_t* times, uint32_t bytes) noexcept override;
    HRESULT checkOutputSize(uint32_t bytes) noexcept override;
    HRESULT Configure(uint32_t sections) noexcept override;
    HRESULT setSections(double lower, const double* limits, uint32_t bytes) noexcept override;
    HRESULT setInitial(const uint64_t* times, uint32_t bytes) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    QxAreaView Area(uint32_t area) noexcept {
        if (area == 3) return QxArrayArea(m_times.data(), m_times.size());
        return Frame::Area(area);
    }
    uint32_t AreaBytes() const noexcept { return static_cast<uint32_t>(m_times.size() * sizeof(uint64_t)); }
    void CopyFlags() noexcept {
        m_initialized = m_algorithm.IsInitialized() ? 1 : 0;
        m_configured = m_algorithm.IsConfigured() ? 1 : 0;
    }
    // The algorithm takes the sections; the module's configured flag follows.
    HRESULT TakeSections(double lower, const double* limits, uint32_t bytes) noexcept {
        const HRESULT hr = m_algorithm.SetSections(lower, limits, bytes);
        m_configured = m_algorithm.IsConfigured() ? 1 : 0;
        return hr;
    }

    HRESULT HeldLimits(QxOrvantaLibrary::Vector<double>& limits, double* lower);
    HRESULT ReadCount(uint32_t* length, void* buffer) const noexcept;
    HRESULT WriteCount(uint32_t length, const void* data) noexcept;
    HRESULT ReadLower(uint32_t* length, void* buffer) const noexcept;
    HRESULT WriteLower(uint32_t length, const void* data) noexcept;
    HRESULT ReadLimits(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteLimits(uint32_t length, const void* data) noexcept;

    HRESULT OnPreopToSafeop() noexcept;
    void OnEnterCyclicOp() noexcept;
    HRESULT OnReset() noexcept;
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept { return m_algorithm.GetResults(m_times.data(), AreaBytes()); }

    uint32_t m_sections = 3;
    double m_lower = 0.0;
    QxOrvantaLibrary::Vector<uint64_t> m_times;  // area 3
    QxAreaSizeList m_sizes;
    QxOrvantaLibrary::SectionTimer_1Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
