// How often each integer state occurs: one bin per state of min..max, one
// below and one above, handed out as counts or as percentages of the total.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/learning/histogramareas.h"

namespace QxOrvantaLibrary {

class StateHistogram_1Ch : public virtual OrvBase {
public:
    // The bins of 8 bytes must fit 2^32 - 1 bytes.
    static constexpr uint64_t kMaxSpan = 536870908;

    // Mode not 1 or 2 0xA2042006; min not below max 0xA204200C; max - min above
    // kMaxSpan 0xA2042012 (the difference taken unsigned, so no range wraps).
    static HRESULT CheckRange(int32_t mode, int64_t min, int64_t max) noexcept;

    // Stores the three, clears the histogram and sizes the bins (0xA2042001
    // when memory runs out). Both flags tell success.
    HRESULT Configure(int16_t mode, int64_t min, int64_t max) noexcept;
    // Total 0 and every bin 0.
    void Clear() noexcept;
    // Counts state s and writes the bins into the buffer (size in bytes, at
    // least 8 B); nothing is counted when the buffer is refused.
    HRESULT Execute(int64_t s, uint8_t* newResult, uint64_t* total, void* buffer, uint32_t size) noexcept;
    // The bins and total without counting; mode 2 leaves the buffer as it is while the total is 0.
    HRESULT GetResults(uint64_t* total, void* buffer, uint32_t size) const noexcept;
    // 0, 0xA2043007 or 0xA2043004.
    HRESULT CheckSize(uint32_t size) const noexcept;
    // Presets the bins: mode 1 from u64 counts, mode 2 from total x fraction.
    HRESULT SetInitial(uint16_t mode, uint64_t total, const void* values, uint32_t size) noexcept;

    uint32_t Bins() const noexcept { return static_cast<uint32_t>(bins_.size()); }
    uint64_t Total() const noexcept { return total_; }

private:
    HRESULT Write(void* buffer) const noexcept;

    uint64_t total_ = 0;
    Vector<uint64_t> bins_;
    int16_t mode_ = 1;
    int64_t min_ = 1;
    int64_t max_ = 10;
};

// Count of a mode-2 preset: the product truncated toward zero, saturated at
// the ends of the 64-bit patterns; NaN gives 0.
uint64_t PresetCount(double product) noexcept;

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaHistogramMin = 0x02040176;
inline constexpr uint32_t kParaHistogramMax = 0x02040177;
inline constexpr uint32_t kParaHistogramMode = 0x02040178;

// A raw input as a state. NaN (either float type) and an unknown code give
// state 0 and say so; floats are truncated toward zero and saturate.
enum class StateRead { kOk, kNaN, kUnknownType };
StateRead ReadState(const void* raw, uint16_t code, uint8_t invert, int64_t* state) noexcept;

struct IQxOrvStateHistogram_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040203);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;            // 4
    virtual HRESULT Call(bool* newResult, uint64_t* total, void* bins, uint32_t size) noexcept = 0;          // 5
    virtual HRESULT getResults(uint64_t* total, void* bins, uint32_t size) noexcept = 0;                     // 6
    virtual HRESULT checkOutputSize(uint32_t size) noexcept = 0;                                             // 7
    virtual HRESULT Configure(uint16_t mode, int64_t min, int64_t max) noexcept = 0;                         // 8
    virtual HRESULT setInitial(uint16_t mode, uint64_t total, const void* values, uint32_t size) noexcept = 0;  // 9
};

// Area 1.
struct StateHistogramOutputs {
    uint8_t newValue;
    uint8_t reserved[7];
    uint64_t total;
};
static_assert(sizeof(StateHistogramOutputs) == 16);

inline constexpr QxInputs kStateHistogramInputs{.values = 1};

class CQxOrvStateHistogram_1Ch final
    : public CQxOrvInputModule<CQxOrvStateHistogram_1Ch, IQxOrvStateHistogram_1Ch, kStateHistogramInputs,
                               StateHistogramOutputs>,
      public HistogramAreas<CQxOrvStateHistogram_1Ch> {
    QX_ORV_FRAME_FRIENDS(Frame)
    friend HistogramAreas<CQxOrvStateHistogram_1Ch>;

public:
    static constexpr GUID kClassId = QxClsId(0x02040203);
    static constexpr char kClassName[] = "CQxOrvStateHistogram_1Ch";

    CQxOrvStateHistogram_1Ch() noexcept { m_initialized = 1; }

    HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(bool* newResult, uint64_t* total, void* bins, uint32_t size) noexcept override;
    HRESULT getResults(uint64_t* total, void* bins, uint32_t size) noexcept override {
        return ReadResults(total, bins, size);
    }
    HRESULT checkOutputSize(uint32_t size) noexcept override { return m_algorithm.CheckSize(size); }
    HRESULT Configure(uint16_t mode, int64_t min, int64_t max) noexcept override;
    HRESULT setInitial(uint16_t mode, uint64_t total, const void* values, uint32_t size) noexcept override;

private:
    using HistogramAreas::OnPreopToSafeop;
    using HistogramAreas::OnReset;

    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckMode(uint16_t mode) noexcept;
    HRESULT CheckMin(int64_t min) noexcept;
    HRESULT CheckMax(int64_t max) noexcept;
    HRESULT Reconfigure() noexcept;  // a mode, min or max write configures the algorithm alone
    HRESULT ConfigureStored() noexcept { return Configure(m_mode, m_min, m_max); }
    QxAreaView Area(uint32_t area) noexcept { return area > 1 ? HistogramArea(area) : Frame::Area(area); }
    HRESULT ClearOutputs() noexcept override;
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;

    uint16_t m_mode = 1;
    int64_t m_min = 1;
    int64_t m_max = 10;
    int64_t m_state = 0;
    bool m_skip = false;  // the last setChannelValue brought a NaN
    QxOrvantaLibrary::StateHistogram_1Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
