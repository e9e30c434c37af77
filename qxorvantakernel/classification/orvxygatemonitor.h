// XY gate monitor: follows a point of the XY plane between a start and a stop
// signal and counts its crossings of a gate (the segment P1 to P2) and of the
// gate's projection (the rest of its line), with a verdict by gate mode.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/classification/orvxyplane.h"

namespace QxOrvantaLibrary {

// The verdict of a crossing at h on the gate's axis, the gate from low to high.
class GateModeBase : public LibraryObject {
public:
    // inGate: low <= h <= high (a NaN h is never in the gate), inProjection the
    // opposite; then the mode's state rule. Answers true.
    virtual bool Execute(double low, double high, double h, uint8_t* inGate, uint8_t* inProjection,
                         uint16_t* state) noexcept = 0;
};

template <uint16_t Mode>
class GateModeExec final : public GateModeBase {
public:
    bool Execute(double low, double high, double h, uint8_t* inGate, uint8_t* inProjection,
                 uint16_t* state) noexcept override;
};

using GateModeExecIntersectGate = GateModeExec<1>;
using GateModeExecNotIntersectGate = GateModeExec<2>;
using GateModeExecIntersectProjection = GateModeExec<3>;
using GateModeExecNotIntersectProjection = GateModeExec<4>;
using GateModeExecIntersectGateOrProjection = GateModeExec<5>;

// The crossing test of a gate, points relative to P1; owns its mode.
class GateWatchBase : public LibraryObject {
public:
    GateWatchBase(double dx, double dy) noexcept : dx_(dx), dy_(dy) {}

    // A movement from previous to current that crosses the gate's line hands
    // the crossing to the mode and answers true; else false, nothing written.
    virtual bool Execute(const XyPoint* current, const XyPoint* previous, uint8_t* inGate, uint8_t* inProjection,
                         uint16_t* state) noexcept {
        (void)current, (void)previous, (void)inGate, (void)inProjection, (void)state;
        return false;
    }
    // Replaces the mode: outside 1..5 0xA204201C, no memory 0xA2042001; both
    // leave the watch without one.
    virtual HRESULT SetMode(uint16_t mode) noexcept;

protected:
    bool Verdict(double low, double high, double h, uint8_t* inGate, uint8_t* inProjection,
                 uint16_t* state) noexcept {
        return mode_->Execute(low, high, h, inGate, inProjection, state);
    }

    double dx_;
    double dy_;
    std::unique_ptr<GateModeBase> mode_;
};

// Vertical gate: crossed from the right of P1 to P2 onto its line or beyond.
class GateWatchConstX : public GateWatchBase {
public:
    using GateWatchBase::GateWatchBase;
    bool Execute(const XyPoint* current, const XyPoint* previous, uint8_t* inGate, uint8_t* inProjection,
                 uint16_t* state) noexcept override;
};

// Horizontal gate, the same sense.
class GateWatchConstY : public GateWatchBase {
public:
    using GateWatchBase::GateWatchBase;
    bool Execute(const XyPoint* current, const XyPoint* previous, uint8_t* inGate, uint8_t* inProjection,
                 uint16_t* state) noexcept override;
};

// Sloped gate y = m x: crossed moving towards smaller x (dy > 0) or larger x
// (dy < 0); a vertical movement must go up (dx > 0) or down (dx < 0).
class GateWatchGradient : public GateWatchBase {
public:
    GateWatchGradient(double dx, double dy) noexcept : GateWatchBase(dx, dy), m_(dy / dx) {}
    bool Execute(const XyPoint* current, const XyPoint* previous, uint8_t* inGate, uint8_t* inProjection,
                 uint16_t* state) noexcept override;

private:
    double m_;
};

// The ten results of a step, in the order of Call and of area 1.
struct GateResults {
    uint8_t* finished;
    uint8_t* active;
    uint8_t* inGate;
    uint8_t* inProjection;
    double* lastX;
    double* lastY;
    uint64_t* gateCount;
    uint64_t* projectionCount;
    uint64_t* lastTime;
    uint16_t* state;
};

class XyGateMonitor_2Ch : public virtual OrvBase {
public:
    // Mode outside 1..5 0xA204201C; P1 == P2, or a coordinate that is NaN
    // or infinite (no crossing could be told), 0xA204200C, which wins.
    static HRESULT Check(uint16_t mode, double x1, double y1, double x2, double y2) noexcept;
    // Stores the values, then Check; a refusal keeps the earlier watch; else
    // a new watch with its mode (no memory 0xA2042001). Both flags follow
    // the answer.
    HRESULT Configure(uint16_t mode, double x1, double y1, double x2, double y2) noexcept;
    // One sample; a NaN in X or Y changes nothing but the three step flags.
    HRESULT Execute(uint8_t start, uint8_t stop, double x, double y, uint64_t timestamp,
                    const GateResults& r) noexcept;
    // The six held results (not configured 0xA2043007).
    HRESULT GetResults(double* lastX, double* lastY, uint64_t* gateCount, uint64_t* projectionCount,
                       uint64_t* lastTime, uint16_t* state) const noexcept;
    // Results, the run and the previous point; the previous start stays.
    void Reset() noexcept;

private:
    void Publish(const GateResults& r) const noexcept {
        GetResults(r.lastX, r.lastY, r.gateCount, r.projectionCount, r.lastTime, r.state);
    }

    double lastX_ = 0.0;
    double lastY_ = 0.0;
    uint64_t lastTime_ = 0;
    uint64_t gateCount_ = 0;
    uint64_t projectionCount_ = 0;
    uint8_t hasPrevious_ = 0;
    uint8_t active_ = 0;
    uint8_t previousStart_ = 0;
    XyPoint current_{};
    XyPoint previous_{};
    uint16_t state_ = 0;
    std::unique_ptr<GateWatchBase> watch_;
    uint16_t mode_ = 0;
    double x1_ = 0.0, y1_ = 0.0, x2_ = 0.0, y2_ = 0.0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaGateMode = 0x02040169;

struct IQxOrvXyGateMonitor_2Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040702);
    virtual HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size,
                                    uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint8_t start, uint8_t stop, uint64_t timestamp, uint8_t* finished, uint8_t* active,
                         uint8_t* inGate, uint8_t* inProjection, double* lastX, double* lastY, uint64_t* gateCount,
                         uint64_t* projectionCount, uint64_t* lastTime, uint16_t* state) noexcept = 0;  // 5
    virtual HRESULT getResults(double* lastX, double* lastY, uint64_t* gateCount, uint64_t* projectionCount,
                               uint64_t* lastTime, uint16_t* state) noexcept = 0;  // 6
    virtual HRESULT Configure(uint16_t gateMode, double x1, double y1, double x2, double y2) noexcept = 0;  // 7
};

// Area 1.
struct GateOutputs {
    uint8_t newValue;  // finished: the stop ended an active run in this step
    uint8_t active;
    uint8_t inGate;
    uint8_t inProjection;
    uint8_t reserved[4];
    double lastX;
    double lastY;
    uint64_t gateCount;
    uint64_t projectionCount;
    uint64_t lastTime;
    uint16_t state;
    uint8_t reserved2[6];
};
static_assert(sizeof(GateOutputs) == 56);

// X, Y, time, start (1 after construction, kept on entering OP), stop, enable, reset.
inline constexpr QxInputs kGateInputs{.values = 2, .flags = 2, .convertEveryCycle = true, .flagsSetAtStart = 1};

class CQxOrvXyGateMonitor_2Ch final
    : public CQxOrvInputModule<CQxOrvXyGateMonitor_2Ch, IQxOrvXyGateMonitor_2Ch, kGateInputs, GateOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)
    friend QxFigureRows<CQxOrvXyGateMonitor_2Ch>;

public:
    static constexpr GUID kClassId = QxClsId(0x02040702);
    static constexpr char kClassName[] = "CQxOrvXyGateMonitor_2Ch";
    static constexpr QxParamName kFrameParamNames[] = {{0x02041013, "start link"}, {0x02041014, "stop link"}};

    CQxOrvXyGateMonitor_2Ch() noexcept { m_initialized = 1; }

    HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint8_t start, uint8_t stop, uint64_t timestamp, uint8_t* finished, uint8_t* active, uint8_t* inGate,
                 uint8_t* inProjection, double* lastX, double* lastY, uint64_t* gateCount, uint64_t* projectionCount,
                 uint64_t* lastTime, uint16_t* state) noexcept override;
    HRESULT getResults(double* lastX, double* lastY, uint64_t* gateCount, uint64_t* projectionCount,
                       uint64_t* lastTime, uint16_t* state) noexcept override;
    HRESULT Configure(uint16_t gateMode, double x1, double y1, double x2, double y2) noexcept override;

private:
    using Figure = std::array<double, 4>;  // x1, y1, x2, y2

    static std::span<const QxParamDef> Params() noexcept;
    HRESULT CheckFigure(const Figure& f) const noexcept { return Check(m_mode, f); }
    HRESULT CheckMode(uint16_t mode) const noexcept { return Check(mode, m_figure); }
    static HRESULT Check(uint16_t mode, const Figure& f) noexcept;
    HRESULT Reconfigure() noexcept;
    HRESULT ConfigureStored() noexcept { return Configure(m_mode, m_figure[0], m_figure[1], m_figure[2], m_figure[3]); }
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT OnReset() noexcept;
    QxOrvantaLibrary::GateResults OutputResults() noexcept;

    QxOrvantaLibrary::XyGateMonitor_2Ch m_algorithm;
    uint16_t m_mode = 1;
    Figure m_figure{1.0, 1.0, 2.0, 2.0};
    uint8_t m_invert3 = 0;  // stored and read back; no channel uses them
    uint8_t m_invert4 = 0;
};

}  // namespace QxOrvantaKernelQxCom
