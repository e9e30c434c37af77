/*
 * Watches a moving point for crossings of the line through a gate's two end points and sorts each
 * into the gate itself or its projection, the rest of that line. Configure picks a watch by the
 * gate's slope and gives it a mode; Execute shifts each sample so that the gate starts at the
 * origin and passes the last two to the watch. A watch answers true only for a crossing, and the
 * mode then updates the run's state. A start edge clears the run and a stop ends it, turning a
 * state still at 0 into 2.
 */
#include "qxorvantakernel/classification/orvxygatemonitor.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

// Runs once per crossing; h is the crossing's position along the gate's axis. Modes 1 and 3 set
// state 1 on a hit inside or outside the gate and otherwise leave it. Modes 2 and 4 start at 1
// with the first crossing and go to 2 on a hit inside or outside; from there they do not return
// within the run. In mode 2, crossings outside, inside, outside give 1, 2, 2. The remaining mode
// sets 1 on whichever crossing comes.
template <uint16_t Mode>
bool GateModeExec<Mode>::Execute(double low, double high, double h, uint8_t* inGate, uint8_t* inProjection,
                                 uint16_t* state) noexcept {
    // Both ends belong to the gate, so a crossing exactly at an end point is inside.
    const bool in = low <= h && h <= high;
    *inGate = in ? 1 : 0;
    *inProjection = in ? 0 : 1;
    if constexpr (Mode == 1) {
        if (in) *state = 1;
    } else if constexpr (Mode == 2) {
        if (*state == 0) *state = 1;
        if (in) *state = 2;
    } else if constexpr (Mode == 3) {
        if (!in) *state = 1;
    } else if constexpr (Mode == 4) {
        if (*state == 0) *state = 1;
        if (!in) *state = 2;
    } else {
        *state = 1;
    }
    // True means that a crossing took place, not that it hit the gate; the monitor counts and
    // stamps on it.
    return true;
}

HRESULT GateWatchBase::SetMode(uint16_t mode) noexcept {
    // Dropped first, so an unknown mode leaves the watch without one and its Execute answers
    // false.
    mode_.reset();
    switch (mode) {
        case 1: mode_.reset(new GateModeExecIntersectGate); break;
        case 2: mode_.reset(new GateModeExecNotIntersectGate); break;
        case 3: mode_.reset(new GateModeExecIntersectProjection); break;
        case 4: mode_.reset(new GateModeExecNotIntersectProjection); break;
        case 5: mode_.reset(new GateModeExecIntersectGateOrProjection); break;
        default: return ORV_E_GATEMODE;
    }
    return mode_ ? S_OK : ORV_E_NOMEMORY;
}

// Vertical gate: the line is x = 0 and only one direction counts, right to left when dy_ is
// positive, the reverse when negative. A sample landing on the line counts on arrival, and the
// next movement, starting at 0, does not count again. From (2, 0) to (-2, 4) the ratio is -4 / 4 =
// -1 and h = 4 - (-2 / -1) = 2, inside a gate with dy_ = 3.
bool GateWatchConstX::Execute(const XyPoint* c, const XyPoint* p, uint8_t* inGate, uint8_t* inProjection,
                              uint16_t* state) noexcept {
    if (!mode_) return false;
    const bool crossing = dy_ > 0 ? (p->x > 0 && c->x <= 0) : (p->x < 0 && c->x >= 0);
    if (!crossing) return false;
    // Equal y values would make the inner divisor zero; the crossing height is then simply that y.
    const double h = c->y == p->y ? c->y : c->y - c->x / ((c->x - p->x) / (c->y - p->y));
    return dy_ > 0 ? Verdict(0.0, dy_, h, inGate, inProjection, state)
                   : Verdict(dy_, 0.0, h, inGate, inProjection, state);
}

// The same test with the axes exchanged: the line is y = 0, upward movement counts when dx_ is
// positive and downward when it is negative, and h is the x of the crossing.
bool GateWatchConstY::Execute(const XyPoint* c, const XyPoint* p, uint8_t* inGate, uint8_t* inProjection,
                              uint16_t* state) noexcept {
    if (!mode_) return false;
    const bool crossing = dx_ > 0 ? (p->y < 0 && c->y >= 0) : (p->y > 0 && c->y <= 0);
    if (!crossing) return false;
    const double h = c->x == p->x ? c->x : c->x - c->y / ((c->y - p->y) / (c->x - p->x));
    return dx_ > 0 ? Verdict(0.0, dx_, h, inGate, inProjection, state)
                   : Verdict(dx_, 0.0, h, inGate, inProjection, state);
}

bool GateWatchGradient::Execute(const XyPoint* c, const XyPoint* p, uint8_t* inGate, uint8_t* inProjection,
                                uint16_t* state) noexcept {
    if (!mode_) return false;
    const double moveX = c->x - p->x;
    const double moveY = c->y - p->y;
    // A vertical movement has no slope to divide by, so it is handled in y. A point that has not
    // moved crosses nothing.
    if (moveX == 0) {
        if (moveY == 0) return false;
        // h is the y of the gate's line at the movement's x.
        const double h = m_ * c->x;
        const bool crossing = dx_ > 0 ? (p->y < h && h <= c->y) : (c->y <= h && h < p->y);
        if (!crossing) return false;
        return dy_ > 0 ? Verdict(0.0, dy_, h, inGate, inProjection, state)
                       : Verdict(dy_, 0.0, h, inGate, inProjection, state);
    }
    // h is the x of the crossing point.
    double h;
    if (moveY == 0) {
        h = c->y / m_;
    } else {
        const double k = moveY / moveX;
        if (k == m_) return false;  // parallel to the gate
        // Solves m_ * x = p->y + k * (x - p->x) for x. With m_ = 1 and a movement from (4, 0) to
        // (0, 4), k is -1 and h = (0 + 4) / (1 + 1) = 2. Equal slopes were turned away above
        // because the divisor would be zero.
        h = (p->y - p->x * k) / (m_ - k);
    }
    const bool crossing = dy_ > 0 ? (c->x <= h && h < p->x) : (p->x < h && h <= c->x);
    if (!crossing) return false;
    return dx_ > 0 ? Verdict(0.0, dx_, h, inGate, inProjection, state)
                   : Verdict(dx_, 0.0, h, inGate, inProjection, state);
}

HRESULT XyGateMonitor_2Ch::Check(uint16_t mode, double x1, double y1, double x2, double y2) noexcept {
    const double points[] = {x1, y1, x2, y2};
    // Two equal points give no line. This is tested before the mode, so a call wrong in both
    // reports ORV_E_DEGENERATE.
    if ((x1 == x2 && y1 == y2) || !QxOrvantaKernelQxCom::AllFinite(points)) return ORV_E_DEGENERATE;
    return mode < 1 || mode > 5 ? ORV_E_GATEMODE : S_OK;
}

HRESULT XyGateMonitor_2Ch::Configure(uint16_t mode, double x1, double y1, double x2, double y2) noexcept {
    mode_ = mode;
    x1_ = x1;
    y1_ = y1;
    x2_ = x2;
    y2_ = y2;
    HRESULT hr = Check(mode, x1, y1, x2, y2);
    if (QX_SUCCEEDED(hr)) {
        watch_.reset();
        const double dx = x2 - x1, dy = y2 - y1;
        // Check has ruled out both differences being zero. Level and upright gates need their own
        // watches because the gradient one works with the slope m_ and divides by it.
        if (dx == 0)
            watch_.reset(new GateWatchConstX(dx, dy));
        else if (dy == 0)
            watch_.reset(new GateWatchConstY(dx, dy));
        else
            watch_.reset(new GateWatchGradient(dx, dy));
        hr = watch_ ? watch_->SetMode(mode) : ORV_E_NOMEMORY;
    }
    // Refused values are stored and an earlier watch may still exist, so it is this flag that
    // stops Execute from using it.
    configured_ = initialized_ = QX_SUCCEEDED(hr) ? 1 : 0;
    return hr;
}

HRESULT XyGateMonitor_2Ch::Execute(uint8_t start, uint8_t stop, double x, double y, uint64_t timestamp,
                                   const GateResults& r) noexcept {
    *r.finished = *r.inGate = *r.inProjection = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    // A NaN in either coordinate skips the whole step, start and stop included. previousStart_
    // stays too, so a start that rises during a NaN is still seen as an edge at the next valid
    // sample if it is held.
    if (!IsNaN(x) && !IsNaN(y)) {
        if (active_ && stop) {
            *r.finished = 1;
            // No verdict by the end of the run becomes 2, for instance mode 1 without a hit inside
            // the gate.
            if (state_ == 0) state_ = 2;
        }
        // Stop wins over start when both are set.
        active_ = (start || active_) && !stop ? 1 : 0;
        // After the stop rule: a restart in the step that stops clears its verdict.
        if (start && !previousStart_) {
            lastX_ = lastY_ = 0.0;
            lastTime_ = gateCount_ = projectionCount_ = 0;
            // A crossing needs two samples, so the first one of a run only becomes previous_.
            hasPrevious_ = 0;
            state_ = 0;
        }
        if (active_) {
            // Relative to the first gate point, as the watches expect. For a gate from (2, 1) to
            // (2, 4), samples (4, 2) and (0, 4) become (2, 1) and (-2, 3); they cross at h = 2,
            // within 0 to 3.
            current_ = {x - x1_, y - y1_};
            if (hasPrevious_ && watch_ && watch_->Execute(&current_, &previous_, r.inGate, r.inProjection, &state_)) {
                // The position and time are those of the sample that completed the crossing, in
                // input coordinates, not an interpolated crossing point.
                lastX_ = x;
                lastY_ = y;
                lastTime_ = timestamp;
                if (*r.inGate) ++gateCount_;
                if (*r.inProjection) ++projectionCount_;
            }
            previous_ = current_;
            hasPrevious_ = 1;
        }
        *r.active = active_;
        previousStart_ = start;
    }
    Publish(r);
    return S_OK;
}

HRESULT XyGateMonitor_2Ch::GetResults(double* lastX, double* lastY, uint64_t* gateCount, uint64_t* projectionCount,
                                      uint64_t* lastTime, uint16_t* state) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    *lastX = lastX_;
    *lastY = lastY_;
    *gateCount = gateCount_;
    *projectionCount = projectionCount_;
    *lastTime = lastTime_;
    *state = state_;
    return S_OK;
}

// previousStart_ is kept, so a start held through the reset makes no new edge; the next valid
// sample still becomes active from its level, with counts already at zero.
void XyGateMonitor_2Ch::Reset() noexcept {
    lastX_ = lastY_ = 0.0;
    lastTime_ = gateCount_ = projectionCount_ = 0;
    hasPrevious_ = active_ = 0;
    current_ = previous_ = {};
    state_ = 0;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvXyGateMonitor_2Ch::Params() noexcept {
    using M = CQxOrvXyGateMonitor_2Ch;
    using P = QxParams<M>;
    using R = QxFigureRows<M>;
    constexpr uint32_t kEnd = kParamInitStoresOnly | kParamReconfigures;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_mode, &M::CheckMode>(kParaGateMode, kParamReconfigures).Named("gate mode"),
        R::Row<0>(kParaFigure1, kEnd).Named("x1"),
        R::Row<1>(kParaFigure1 + 1, kEnd).Named("y1"),
        R::Row<2>(kParaFigure1 + 2, kEnd).Named("x2"),
        R::Row<3>(kParaFigure1 + 3, kEnd).Named("y2"),
        P::Field<&M::m_invert3>(kParaInvert1 + 2),
        P::Field<&M::m_invert4>(kParaInvert1 + 3),
    };
    return k;
}

HRESULT CQxOrvXyGateMonitor_2Ch::Check(uint16_t mode, const Figure& f) noexcept {
    return QxOrvantaLibrary::XyGateMonitor_2Ch::Check(mode, f[0], f[1], f[2], f[3]);
}

HRESULT CQxOrvXyGateMonitor_2Ch::Reconfigure() noexcept {
    return m_algorithm.Configure(m_mode, m_figure[0], m_figure[1], m_figure[2], m_figure[3]);
}

// The braces fill GateResults by position, and many neighbours share a pointer type, so a swapped
// pair would compile unnoticed. The finished flag lands in newValue, which is thus 1 only in a
// step that ends a run.
QxOrvantaLibrary::GateResults CQxOrvXyGateMonitor_2Ch::OutputResults() noexcept {
    GateOutputs& o = Out();
    return {&o.newValue, &o.active,          &o.inGate,   &o.inProjection, &o.lastX,
            &o.lastY,    &o.gateCount,       &o.projectionCount, &o.lastTime, &o.state};
}

HRESULT CQxOrvXyGateMonitor_2Ch::CycleStep() noexcept {
    return m_algorithm.Execute(In().Flag(0), In().Flag(1), Value(0), Value(1), InputTime(), OutputResults());
}

// Byte 0 is cleared by the frame.
HRESULT CQxOrvXyGateMonitor_2Ch::OnDisabled() noexcept {
    GateOutputs& o = Out();
    // Cleared before GetResults, so the flags drop even when the monitor is not configured.
    o.active = o.inGate = o.inProjection = 0;
    return m_algorithm.GetResults(&o.lastX, &o.lastY, &o.gateCount, &o.projectionCount, &o.lastTime, &o.state);
}

HRESULT CQxOrvXyGateMonitor_2Ch::OnReset() noexcept {
    ClearOutputs();
    m_algorithm.Reset();
    return S_OK;
}

HRESULT CQxOrvXyGateMonitor_2Ch::setChannelValue(uint32_t channel, const void* value, uint32_t size,
                                                 uint16_t type) noexcept {
    return SetChannelValue(channel, value, size, type);
}

HRESULT CQxOrvXyGateMonitor_2Ch::Call(uint8_t start, uint8_t stop, uint64_t timestamp, uint8_t* finished,
                                      uint8_t* active, uint8_t* inGate, uint8_t* inProjection, double* lastX,
                                      double* lastY, uint64_t* gateCount, uint64_t* projectionCount,
                                      uint64_t* lastTime, uint16_t* state) noexcept {
    return RunCall("Call", finished, [&] {
        const QxOrvantaLibrary::GateResults r{finished, active,          inGate,   inProjection, lastX,
                                              lastY,    gateCount,       projectionCount, lastTime, state};
        // The results struct above only copies pointers; this test has to precede Execute, which
        // writes through them at once.
        if (!finished || !active || !inGate || !inProjection || !lastX || !lastY || !gateCount || !projectionCount ||
            !lastTime || !state)
            return ORV_E_NULLARG;
        return m_algorithm.Execute(start, stop, Value(0), Value(1), timestamp, r);
    });
}

HRESULT CQxOrvXyGateMonitor_2Ch::getResults(double* lastX, double* lastY, uint64_t* gateCount,
                                            uint64_t* projectionCount, uint64_t* lastTime, uint16_t* state) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        // Tested ahead of the pointers so that an unconfigured monitor reports that first.
        // GetResults does not check pointers itself.
        if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (!lastX || !lastY || !gateCount || !projectionCount || !lastTime || !state) return ORV_E_NULLARG;
        return m_algorithm.GetResults(lastX, lastY, gateCount, projectionCount, lastTime, state);
    });
}

HRESULT CQxOrvXyGateMonitor_2Ch::Configure(uint16_t gateMode, double x1, double y1, double x2, double y2) noexcept {
    return RunConfigureStored(true, [&] {
        m_mode = gateMode;
        // x1, y1, x2, y2 is the order that Check, Reconfigure and the parameter rows 0 to 3 index
        // by.
        m_figure = {x1, y1, x2, y2};
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvXyGateMonitor_2Ch)
