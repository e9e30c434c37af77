// Root mean square of one signal over one or more windows of time. The first
// window of L0 ns is taken block by block: every N = L0 / sample period
// samples give one RMS, from the cascaded mean of the squares. Each further
// window L1, L2, ... (a whole multiple of the one before) is a cascade: a
// moving RMS over the values of the stage below, so one module can report,
// say, one second, one minute and one hour. One output and one new-value flag
// per window, in areas 3 and 5.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/statistics/mean.h"
#include "qxorvantakernel/statistics/movingwindow.h"
#include "qxorvantakernel/statistics/onevaluemodule.h"

namespace QxOrvantaLibrary {

// A moving RMS over the last N values fed; no result until the window is full.
class MovingRms : public virtual OrvBase {
public:
    // A window of n zeros: n 0 or above the ring bound 0xA204200D, no memory
    // 0xA2042001; both flags tell success.
    HRESULT SetWindow(uint32_t n) noexcept;
    void Restart() noexcept;
    // *value the RMS when the window is full (new flag set), else 0.
    HRESULT Step(double x, double* value, uint8_t* newValue) noexcept;
    void Rescale(int32_t from, int32_t to) noexcept { window_.Rescale(from, to); }
    bool Full() const noexcept { return window_.Full(); }
    bool HoldsValues() const noexcept { return window_.Full() || window_.Position() > 0; }
    uint32_t Window() const noexcept { return window_.Capacity(); }

private:
    MovingWindow window_;
    double value_ = 0.0;
};

// The further windows: cascade i is fed by the stage below it.
class CascadingRms {
public:
    CascadingRms() noexcept = default;
    ~CascadingRms() { Shrink(0); }
    CascadingRms(const CascadingRms&) = delete;
    CascadingRms& operator=(const CascadingRms&) = delete;

    // `count` cascades (existing ones kept, new ones without a window), feed
    // counters and ratios 0; no memory 0xA2042001. Clears both flags first.
    HRESULT Build(uint32_t count, uint16_t startMode) noexcept;
    // Multiples q(1) .. q(count) of the first length, as lengths[i] / lengths[0].
    HRESULT CheckRatios(const uint64_t* lengths, size_t n) const noexcept;
    HRESULT SetRatios(const uint64_t* lengths, size_t n) noexcept;
    void Reset() noexcept;
    // b: the block RMS just completed; outputs and flags of the cascades.
    HRESULT Step(double b, double* outputs, uint8_t* flags, size_t n) noexcept;
    void Rescale(int32_t from, int32_t to) noexcept;
    bool IsSetUp() const noexcept { return setUp_ != 0; }
    bool IsValid() const noexcept { return valid_ != 0; }
    uint32_t Count() const noexcept { return count_; }
    const MovingRms* Cascade(uint32_t i) const noexcept { return cascades_[i]; }

private:
    void Shrink(size_t n) noexcept;

    uint8_t setUp_ = 0;
    uint8_t valid_ = 0;
    uint16_t startMode_ = 0;
    uint32_t count_ = 0;
    Vector<MovingRms*> cascades_;
    Vector<uint32_t> feeds_;
    Vector<uint32_t> ratios_;
};

class RMS_1Ch : public virtual OrvBase {
public:
    static constexpr uint16_t kStartZero = 1, kStartFollow = 2;
    // Sample rates beyond this make the sample period 0 ns.
    static constexpr double kMaxRate = 1e9;

    static bool RateValid(double r) noexcept { return r > 0.0 && r <= kMaxRate; }  // false for NaN

    HRESULT Configure(uint32_t windowCount, double rate, uint16_t startMode) noexcept;
    HRESULT CheckWindowLengths(const uint64_t* lengths, size_t n) const noexcept;
    HRESULT SetWindowLengths(const uint64_t* lengths, size_t n) noexcept;
    void Reset() noexcept;
    // One sample x with decimal exponent e and unit word u into the windows'
    // outputs and new-value flags (exactly window count entries each).
    HRESULT Step(double x, int32_t e, uint32_t u, double* outputs, size_t outputCount, uint8_t* flags,
                 size_t flagCount) noexcept;

    uint32_t WindowCount() const noexcept { return windowCount_; }
    uint64_t BlockSamples() const noexcept { return n_; }
    const CascadingRms& Cascades() const noexcept { return cascades_; }

private:
    void RestartBlock() noexcept {
        count_ = 0;
        value_ = 0.0;
        meanOfSquares_.Reset();
    }
    void SetFlags(bool ok) noexcept {
        initialized_ = (windowCount_ == 1 || cascades_.IsSetUp()) ? 1 : 0;
        configured_ = (ok && blockValid_ && (windowCount_ == 1 || cascades_.IsValid())) ? 1 : 0;
    }

    // The block RMS.
    uint8_t blockValid_ = 0;
    uint64_t n_ = 0;
    uint64_t count_ = 0;
    Mean<double> meanOfSquares_;
    double value_ = 0.0;

    CascadingRms cascades_;
    uint32_t windowCount_ = 0;
    double rate_ = 0.0;
    uint16_t startMode_ = 0;
    int32_t exponent_ = 0;
    uint32_t unit_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaRmsRate = 0x02040003;
inline constexpr uint32_t kParaRmsStartMode = 0x02040165;
inline constexpr uint32_t kParaRmsWindowCount = 0x02040205;
inline constexpr uint32_t kParaRmsLengths = 0x02040301;

struct IQxOrvRMS_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040405);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT setChannelValueUnit(const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                        uint32_t unit) noexcept = 0;                                  // 5
    virtual HRESULT Call(uint64_t unused, double* outputs, uint32_t outputsSize, uint8_t* flags, uint32_t flagsSize,
                         uint32_t* unused2, uint32_t* unused3) noexcept = 0;                          // 6
    virtual HRESULT Configure(uint32_t windowCount, double rate, uint16_t startMode) noexcept = 0;   // 7
    virtual HRESULT checkOutputSize(uint32_t size) noexcept = 0;                                     // 8
    virtual HRESULT setCascades(const uint64_t* lengths, uint32_t size) noexcept = 0;               // 9
};

// Area 1: the unit of the results, never written.
struct RmsOutputs {
    uint64_t resultUnit;
};

class CQxOrvRMS_1Ch final : public CQxOrvOneValueModule<CQxOrvRMS_1Ch, IQxOrvRMS_1Ch, RmsOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040405);
    static constexpr char kClassName[] = "CQxOrvRMS_1Ch";

    CQxOrvRMS_1Ch() noexcept;

    HRESULT Call(uint64_t unused, double* outputs, uint32_t outputsSize, uint8_t* flags, uint32_t flagsSize,
                 uint32_t* unused2, uint32_t* unused3) noexcept override;
    HRESULT Configure(uint32_t windowCount, double rate, uint16_t startMode) noexcept override;
    HRESULT checkOutputSize(uint32_t size) noexcept override;
    HRESULT setCascades(const uint64_t* lengths, uint32_t size) noexcept override;

private:
    enum class Setting { kRate, kStartMode, kWindowCount };

    static std::span<const QxParamDef> Params() noexcept;
    QxAreaView Area(uint32_t area) noexcept;
    HRESULT ReadRate(uint32_t* length, void* buffer) noexcept { return QxReadFixed(&m_rate, 8, length, buffer); }
    HRESULT ReadStartMode(uint32_t* length, void* buffer) noexcept {
        return QxReadFixed(&m_startMode, 2, length, buffer);
    }
    HRESULT ReadWindowCount(uint32_t* length, void* buffer) noexcept {
        return QxReadFixed(&m_windowCount, 4, length, buffer);
    }
    HRESULT WriteRate(uint32_t, const void* data) noexcept { return WriteSetting(Setting::kRate, data); }
    HRESULT WriteStartMode(uint32_t, const void* data) noexcept { return WriteSetting(Setting::kStartMode, data); }
    HRESULT WriteWindowCount(uint32_t, const void* data) noexcept {
        return WriteSetting(Setting::kWindowCount, data);
    }
    HRESULT WriteSetting(Setting which, const void* data) noexcept;
    HRESULT ReadLengths(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteLengths(uint32_t length, const void* data) noexcept;
    // The lengths array to `count` entries, new ones 0.
    HRESULT ResizeLengths(uint32_t count) noexcept;
    void CopyFlags() noexcept {
        m_initialized = m_algorithm.IsInitialized() ? 1 : 0;
        m_configured = m_algorithm.IsConfigured() ? 1 : 0;
    }
    HRESULT OnPreopToSafeop() noexcept;
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;

    double m_rate = 1000.0;
    uint16_t m_startMode = QxOrvantaLibrary::RMS_1Ch::kStartFollow;
    uint32_t m_windowCount = 1;
    QxOrvantaLibrary::RMS_1Ch m_algorithm;
    QxOrvantaLibrary::Vector<uint64_t> m_lengths;  // ns
    QxOrvantaLibrary::Vector<double> m_outputs;    // area 3
    QxOrvantaLibrary::Vector<uint8_t> m_flags;     // area 5
    QxAreaSizeList m_sizes;
};

}  // namespace QxOrvantaKernelQxCom
