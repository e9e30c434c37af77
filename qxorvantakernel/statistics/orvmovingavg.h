// Moving average of one signal over its last N samples, with the window's
// minimum and maximum. A start mode says what is reported while the window
// fills after a (re)start: the first value against zeros (1), a window
// prefilled with it (2), nothing until full (3), or the mean so far (4). A new
// unit word restarts the window, a new decimal exponent rescales it.
#pragma once

#include <cstdint>
#include <span>
#include <tuple>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/statistics/movingwindow.h"
#include "qxorvantakernel/statistics/onevaluemodule.h"

namespace QxOrvantaLibrary {

// Results in the order of area 1 from offset 8.
struct MovingAvgResults {
    double average;
    double minimum;
    double maximum;
    int32_t exponent;
    uint32_t unit;

    auto Tie() const noexcept { return std::tie(average, minimum, maximum, exponent, unit); }
};
static_assert(sizeof(MovingAvgResults) == 32);

class MovingAvg_1Ch : public virtual OrvBase {
public:
    static constexpr uint16_t kZeros = 1, kPrefilled = 2, kWaitFull = 3, kSoFar = 4;
    static constexpr uint32_t kMaxWindow = MovingWindow::kMaxCapacity;

    // N 0 or above kMaxWindow 0xA204200D, mode outside 1..4 0xA204200B, no
    // memory 0xA2042001; a failure keeps the ring and leaves the algorithm
    // unconfigured. Both flags tell success.
    HRESULT Configure(uint32_t n, uint16_t mode) noexcept;
    // Window restart: nothing written, unit and exponent 0.
    void Restart() noexcept;
    // One sample; *newValue when it made a result. With the flag clear the
    // outputs are all 0.
    HRESULT Step(double x, int32_t e, uint32_t u, uint8_t* newValue, MovingAvgResults* out) noexcept;
    // The held results; all 0 in mode 3 before the window is full.
    HRESULT Results(MovingAvgResults* out) const noexcept;
    const MovingWindow& Window() const noexcept { return window_; }

private:
    MovingWindow window_;
    uint32_t n_ = 0;
    uint16_t mode_ = 0;
    double average_ = 0.0;
    int32_t exponent_ = 0;
    uint32_t unit_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaMovingAvgWindow = 0x02040172;
inline constexpr uint32_t kParaStartMode = 0x02040165;

struct IQxOrvMovingAvg_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040111);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT setChannelValueUnit(const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                        uint32_t unit) noexcept = 0;                                  // 5
    virtual HRESULT Call(uint8_t* newValue, double* average, double* minimum, double* maximum, int32_t* exponent,
                         uint32_t* unit) noexcept = 0;                                                // 6
    virtual HRESULT getResults(double* average, double* minimum, double* maximum, int32_t* exponent,
                               uint32_t* unit) noexcept = 0;                                          // 7
    virtual HRESULT Configure(uint32_t window, uint16_t startMode) noexcept = 0;                     // 8
};

// Area 1.
struct MovingAvgOutputs {
    uint8_t newValue;
    uint8_t reserved[7];
    QxOrvantaLibrary::MovingAvgResults results;
};
static_assert(sizeof(MovingAvgOutputs) == 40);

class CQxOrvMovingAvg_1Ch final
    : public CQxOrvOneValueModule<CQxOrvMovingAvg_1Ch, IQxOrvMovingAvg_1Ch, MovingAvgOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040111);
    static constexpr char kClassName[] = "CQxOrvMovingAvg_1Ch";

    CQxOrvMovingAvg_1Ch() noexcept { m_initialized = 1; }

    HRESULT Call(uint8_t* newValue, double* average, double* minimum, double* maximum, int32_t* exponent,
                 uint32_t* unit) noexcept override;
    HRESULT getResults(double* average, double* minimum, double* maximum, int32_t* exponent,
                       uint32_t* unit) noexcept override;
    HRESULT Configure(uint32_t window, uint16_t startMode) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckWindow(uint32_t window) noexcept;
    HRESULT CheckMode(uint16_t mode) noexcept;
    // A window or mode write configures the algorithm alone.
    HRESULT Reconfigure() noexcept { return m_algorithm.Configure(m_window, m_mode); }
    HRESULT ConfigureStored() noexcept { return Configure(m_window, m_mode); }
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;

    uint32_t m_window = 1;
    uint16_t m_mode = QxOrvantaLibrary::MovingAvg_1Ch::kSoFar;
    QxOrvantaLibrary::MovingAvg_1Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
