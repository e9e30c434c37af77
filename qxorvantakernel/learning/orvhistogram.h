// Histogram of one signal: B equal bins between min and max, one bin below
// and one above, handed out as B + 2 u64 counts; for a display the parameter
// callback gives an axis text that labels the bins.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvinterfaces.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/learning/histogramareas.h"

namespace QxML {

// Counts of B regular bins between min and max, index 0 below min, B + 1
// above max, with their total.
template <class T, class C>
class HistArray {
public:
    virtual ~HistArray() = default;

    // B + 2 zero counts (LibraryException when memory is out; the array is
    // then left not initialised).
    void Configure(uint32_t bins, T min, T max) {
        initialized_ = false;
        counts_.assign(static_cast<size_t>(bins) + 2, C{});
        bins_ = bins;
        min_ = min;
        max_ = max;
        scale_ = static_cast<T>(bins) / (max - min);
        total_ = 0;
        initialized_ = true;
    }
    void Clear() noexcept {
        for (C& c : counts_) c = 0;
        total_ = 0;
    }
    // x not NaN. min lands in bin 1, max in bin B; a quotient that is no
    // number (a span beyond the type's range) lands in bin B.
    void Add(T x) noexcept {
        size_t index;
        if (x < min_) {
            index = 0;
        } else if (x > max_) {
            index = static_cast<size_t>(bins_) + 1;
        } else {
            const T k = scale_ * (x - min_) + T(1);
            index = k < static_cast<T>(bins_) ? static_cast<size_t>(k) : bins_;
        }
        ++counts_[index];
        ++total_;
    }

    bool Initialized() const noexcept { return initialized_; }
    uint32_t Bins() const noexcept { return bins_; }
    const C* Counts() const noexcept { return counts_.data(); }
    size_t Size() const noexcept { return counts_.size(); }
    C Total() const noexcept { return total_; }

private:
    uint32_t bins_ = 0;
    T min_{}, max_{};
    T scale_{};  // B / (max - min), the first factor of the bin index
    bool initialized_ = false;
    QxOrvantaLibrary::Vector<C> counts_;
    C total_ = 0;
};

}  // namespace QxML

namespace QxOrvantaLibrary {

class Histogram_1Ch : public virtual OrvBase {
public:
    // B + 2 counts of 8 bytes must fit 32 bits.
    static constexpr uint32_t kMaxBins = 536870909;

    // B 0 or above kMaxBins 0xA2042012; min not below max 0xA204200C; min or
    // max NaN 0x98511800; no memory 0xA2042001. Clears the sample count and
    // the counts; both flags tell success.
    HRESULT Configure(uint32_t bins, double min, double max) noexcept;
    // Sample count, counts and total 0.
    void Clear() noexcept;
    // One value into the counts buffer (size in bytes): a NaN only hands out
    // the held counts (*updated stays 0).
    HRESULT Execute(double x, uint8_t* updated, uint64_t* count, void* buffer, uint32_t size) noexcept;
    // The held counts and sample count.
    HRESULT GetResults(uint64_t* count, void* buffer, uint32_t size) const noexcept;
    // 0, 0xA2043007 or 0xA2043004.
    HRESULT CheckSize(uint32_t size) const noexcept;

    uint32_t Bins() const noexcept { return bins_; }
    double Min() const noexcept { return min_; }
    double Max() const noexcept { return max_; }

private:
    HRESULT CopyCounts(void* buffer, uint32_t size) const noexcept;

    uint32_t bins_ = 0;
    double min_ = 0.0, max_ = 0.0;
    uint64_t samples_ = 0;
    QxML::HistArray<double, unsigned long long> array_;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaHistBins = 0x02040201;
inline constexpr uint32_t kParaHistMin = 0x02040176;
inline constexpr uint32_t kParaHistMax = 0x02040177;
inline constexpr uint32_t kHistAxisCallbackId = 0x02042000;

// The axis text of B bins between min and max ("<min;>=edge...;>max", each
// label "%.2f"); empty when a label takes more than 29 characters. Out of
// memory: false.
bool HistogramAxisText(uint32_t bins, double min, double max, char** text) noexcept;

struct IQxOrvHistogram_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040208);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;        // 4
    virtual HRESULT Call(bool* updated, uint64_t* count, void* counts, uint32_t size) noexcept = 0;       // 5
    virtual HRESULT getResults(uint64_t* count, void* counts, uint32_t size) noexcept = 0;                // 6
    virtual HRESULT checkOutputSize(uint32_t size) noexcept = 0;                                         // 7
    virtual HRESULT Configure(uint32_t bins, double min, double max) noexcept = 0;                       // 8
};

// Area 1.
struct HistogramOutputs {
    uint8_t newValue;  // a value was counted in this cycle
    uint8_t reserved[7];
    uint64_t count;
};
static_assert(sizeof(HistogramOutputs) == 16);

inline constexpr QxInputs kHistogramInputs{.values = 1, .convertEveryCycle = true};

class CQxOrvHistogram_1Ch final
    : public CQxOrvInputModule<CQxOrvHistogram_1Ch, IQxOrvHistogram_1Ch, kHistogramInputs, HistogramOutputs,
                               IQxOrvCallback>,
      public HistogramAreas<CQxOrvHistogram_1Ch> {
    QX_ORV_FRAME_FRIENDS(Frame)
    friend HistogramAreas<CQxOrvHistogram_1Ch>;

public:
    static constexpr GUID kClassId = QxClsId(0x02040208);
    static constexpr char kClassName[] = "CQxOrvHistogram_1Ch";

    CQxOrvHistogram_1Ch() noexcept;

    HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(bool* updated, uint64_t* count, void* counts, uint32_t size) noexcept override;
    HRESULT getResults(uint64_t* count, void* counts, uint32_t size) noexcept override {
        return ReadResults(count, counts, size);
    }
    HRESULT checkOutputSize(uint32_t size) noexcept override { return m_algorithm.CheckSize(size); }
    HRESULT Configure(uint32_t bins, double min, double max) noexcept override;

    HRESULT Reserved() noexcept override;
    HRESULT getCallbackName(uint32_t parameterId, char* buffer, uint32_t* size) noexcept override;
    HRESULT getCallbackNameBySymbol(const char* symbolName, char* buffer, uint32_t* size) noexcept override;
    HRESULT getDynamicProperties(uint32_t parameterId, const char* callbackName, char* buffer,
                                 uint32_t* size) noexcept override;

private:
    using HistogramAreas::OnPreopToSafeop;
    using HistogramAreas::OnReset;

    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckBins(uint32_t bins) noexcept;
    HRESULT CheckMin(double min) noexcept;
    HRESULT CheckMax(double max) noexcept;
    // A bins, min or max write configures the histogram alone: the module's
    // configured flag stays, the histogram's own flag answers the steps.
    HRESULT Reconfigure() noexcept { return m_algorithm.Configure(m_bins, m_min, m_max); }
    HRESULT OnRegistered() noexcept;
    QxAreaView Area(uint32_t area) noexcept { return area > 1 ? HistogramArea(area) : Frame::Area(area); }
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;

    uint32_t m_bins = 9;
    double m_min = 1.0;
    double m_max = 10.0;
    QxOrvantaLibrary::Histogram_1Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
