// XY gate monitor: crossings of the gate and of its projection, the run
// between start and stop with its verdict, area 0 with a start that runs
// unlinked, configuration codes and writes under a running task.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "qxorvantakernel/classification/orvxygatemonitor.h"
#include "qxorvantakernel/classification/orvxyshapemonitor.h"
#include "tests/classification/xyfixture.h"

namespace {

using namespace qxxy;
using namespace QxOrvantaLibrary;
using Gate = CQxOrvXyGateMonitor_2Ch;

// The result a movement should have: no counted crossing, one between the gate's end points, or
// one on the line beyond them.
enum Kind { kNone, kGate, kProjection };

// Records the crossing coordinate a watch hands to its mode.
struct RecordingMode final : GateModeBase {
    // Points to the caller's variable, which must outlive the watch that owns this mode.
    double* h;
    explicit RecordingMode(double* out) : h(out) {}
    bool Execute(double low, double high, double c, uint8_t* inGate, uint8_t* inProjection,
                 uint16_t* state) noexcept override {
        *h = c;
        // Passes the call on to the real mode, so the watch gets the same answer and outputs as
        // without the recording.
        return GateModeExecIntersectGateOrProjection{}.Execute(low, high, c, inGate, inProjection, state);
    }
};
template <class W>
struct Tapped final : W {
    // The base constructor runs first, and its mode is then replaced by the recording one, which
    // mode_ owns from here on. As the base class depends on W, the member is found only through
    // this->.
    Tapped(double dx, double dy, double* h) : W(dx, dy) { this->mode_.reset(new RecordingMode(h)); }
};

// What the algorithm's choice of watch hands to the mode for one movement.
double CrossingAt(double dx, double dy, XyPoint p, XyPoint c) {
    // Stays in place if the watch never calls its mode. A crossing that is missed thus shows as a
    // wrong coordinate.
    double h = -12345.0;
    uint8_t in = 0, out = 0;
    uint16_t state = 0;
    std::unique_ptr<GateWatchBase> w;
    // The watch depends on the direction of the gate: vertical, horizontal or sloped. The vertical
    // case is tested first, so the sloped watch never gets a dx of 0.
    if (dx == 0)
        w = std::make_unique<Tapped<GateWatchConstX>>(dx, dy, &h);
    else if (dy == 0)
        w = std::make_unique<Tapped<GateWatchConstY>>(dx, dy, &h);
    else
        w = std::make_unique<Tapped<GateWatchGradient>>(dx, dy, &h);
    // The current point goes first and the previous one second, the reverse of the order in this
    // function's parameters.
    w->Execute(&c, &p, &in, &out, &state);
    return h;
}

// The starting values are ones the tests do not expect from a call, so an output left unwritten
// can be recognised. The NaN case relies on this when active stays 9.
struct Outs {
    uint8_t finished = 9, active = 9, inGate = 9, inProjection = 9;
    double lastX = -1, lastY = -1;
    uint64_t gateCount = 99, projectionCount = 99, lastTime = 99;
    uint16_t state = 99;
    HRESULT hr = E_FAIL;
};

// Drives the gate on the method road. MakeMethod configures a module with a mode and the gate's
// two end points, and Step feeds one sample point with the start and stop levels and returns all
// outputs.
class GateTest : public XyTest {
protected:
    Gate* MakeMethod(uint16_t mode, double x1, double y1, double x2, double y2) {
        Gate* m = Make<Gate>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(m->Configure(mode, x1, y1, x2, y2), S_OK);
        return m;
    }
    // Both channels have to be set before Call, which takes the pair as one point. A crossing
    // needs two steps, because it is judged on the movement from the point before.
    static Outs Step(Gate* m, uint8_t start, uint8_t stop, double x, double y, uint64_t t) {
        EXPECT_EQ(m->setChannelValue(1, &x, 8, kTypeFloat64), S_OK);
        EXPECT_EQ(m->setChannelValue(2, &y, 8, kTypeFloat64), S_OK);
        Outs o;
        o.hr = m->Call(start, stop, t, &o.finished, &o.active, &o.inGate, &o.inProjection, &o.lastX, &o.lastY,
                       &o.gateCount, &o.projectionCount, &o.lastTime, &o.state);
        return o;
    }
};

TEST_F(GateTest, CrossingsOfGateAndProjection) {
    // The gate runs from (x1, y1) to (x2, y2), and the path from p to c. The coordinate h is
    // measured from the gate's first end point, along y for vertical and sloped gates and along x
    // for horizontal ones. It is not compared for kNone.
    struct Row {
        double x1, y1, x2, y2;
        XyPoint p, c;
        Kind kind;
        double h;
    };
    // The order of the end points sets the direction that counts: (0,0)->(0,10) counts movements
    // towards smaller x, and (0,10)->(0,0) the opposite ones, with h = 5 - 10 = -5. For the sloped
    // gate y = x the path (1,2)->(0,-2) lies on y = 4x - 2, so they meet at x = y = 2/3.
    const Row rows[] = {
        {0, 0, 0, 10, {1, 5}, {-1, 5}, kGate, 5},
        {0, 0, 0, 10, {1, 5}, {0, 5}, kGate, 5},  // onto the line
        {0, 0, 0, 10, {1, 10}, {-1, 10}, kGate, 10},
        {0, 0, 0, 10, {1, 0}, {-1, 0}, kGate, 0},  // both ends belong to the gate
        {0, 0, 0, 10, {-1, 5}, {1, 5}, kNone, 0},
        {0, 0, 0, 10, {0, 5}, {-1, 5}, kNone, 0},  // from the line is no crossing
        {0, 0, 0, 10, {1, 12}, {-1, 12}, kProjection, 12},
        {0, 0, 0, 10, {2, 0}, {-2, 4}, kGate, 2},
        {0, 10, 0, 0, {-1, 5}, {1, 5}, kGate, -5},
        {0, 10, 0, 0, {1, 5}, {-1, 5}, kNone, 0},
        {0, 0, 10, 0, {5, -1}, {5, 1}, kGate, 5},
        {0, 0, 10, 0, {5, 1}, {5, -1}, kNone, 0},
        {0, 0, 10, 0, {12, -1}, {12, 1}, kProjection, 12},
        {0, 0, 2, 2, {2, 1}, {0, 1}, kGate, 1},
        {0, 0, 2, 2, {1, 0}, {1, 2}, kGate, 1},
        {0, 0, 2, 2, {1, 2}, {0, -2}, kGate, 2.0 / 3.0},
        {0, 0, 2, 2, {0, -1}, {0.5, 2}, kNone, 0},  // towards larger x
        {0, 0, 2, 2, {4, 3}, {2, 3}, kProjection, 3},
        {0, 0, 2, 2, {3, 2}, {1, 0}, kNone, 0},  // parallel
        {0, 0, 2, -2, {1, -2}, {1, 0}, kGate, -1},
        {0, 0, 2, -2, {1, 0}, {1, -2}, kNone, 0},
        {0, 0, 0, 10, {1, 5}, {-kInf, 6}, kProjection, kNaN},  // an infinite input: h is NaN
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << "gate (" << r.x1 << "," << r.y1 << ")->(" << r.x2 << "," << r.y2
                                          << ") path (" << r.p.x << "," << r.p.y << ")->(" << r.c.x << ","
                                          << r.c.y << ")");
        // Mode 5 lets gate and projection crossings both through, and a new module for each row
        // starts the counts at 0.
        Gate* m = MakeMethod(5, r.x1, r.y1, r.x2, r.y2);
        // The first step only gives the previous point. The movement under test is made by the
        // second.
        ASSERT_EQ(Step(m, 1, 0, r.p.x, r.p.y, 1).hr, S_OK);
        const Outs o = Step(m, 1, 0, r.c.x, r.c.y, 2);
        ASSERT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.inGate, r.kind == kGate ? 1 : 0);
        EXPECT_EQ(o.inProjection, r.kind == kProjection ? 1 : 0);
        EXPECT_EQ(o.gateCount + o.projectionCount, r.kind == kNone ? 0u : 1u);
        if (r.kind != kNone) {
            // The watches work relative to the gate's first end point, so that point is subtracted
            // from both ends of the path, as from the gate's other end.
            const double h = CrossingAt(r.x2 - r.x1, r.y2 - r.y1, {r.p.x - r.x1, r.p.y - r.y1},
                                        {r.c.x - r.x1, r.c.y - r.y1});
            // NaN is not equal to itself, so the row with the infinite input needs a test of its
            // own.
            if (std::isnan(r.h))
                EXPECT_TRUE(std::isnan(h));
            else
                EXPECT_DOUBLE_EQ(h, r.h);
            EXPECT_EQ(o.lastX, r.c.x) << "the sample, not the crossing point";
            EXPECT_EQ(o.lastTime, 2u);
        }
    }
}

TEST_F(GateTest, RunBetweenStartAndStop) {
    Gate* m = MakeMethod(1, 0, 0, 0, 10);
    // Traces one run. At time 2 the gate is crossed, which sets the verdict to 1 and stores the
    // sample (-1,5). The way back at time 3 does not count. At time 4 the projection is crossed,
    // which moves the last point and time but not the verdict. The stop at time 5 finishes the run
    // and keeps all of it.
    struct Row {
        uint8_t start, stop;
        double x, y;
        uint64_t t;
        uint8_t finished, active;
        uint64_t gates, projections;
        double lastX, lastY;
        uint64_t lastTime;
        uint16_t state;
    };
    const Row rows[] = {
        {1, 0, 1, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0},    {1, 0, -1, 5, 2, 0, 1, 1, 0, -1, 5, 2, 1},
        {1, 0, 1, 12, 3, 0, 1, 1, 0, -1, 5, 2, 1},  {1, 0, -1, 12, 4, 0, 1, 1, 1, -1, 12, 4, 1},
        {0, 1, -1, 12, 5, 1, 0, 1, 1, -1, 12, 4, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.t);
        const Outs o = Step(m, r.start, r.stop, r.x, r.y, r.t);
        ASSERT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.finished, r.finished);
        EXPECT_EQ(o.active, r.active);
        EXPECT_EQ(o.gateCount, r.gates);
        EXPECT_EQ(o.projectionCount, r.projections);
        EXPECT_EQ(o.lastX, r.lastX);
        EXPECT_EQ(o.lastY, r.lastY);
        EXPECT_EQ(o.lastTime, r.lastTime);
        EXPECT_EQ(o.state, r.state);
    }
    double lx, ly;
    uint64_t g, p, lt;
    uint16_t s;
    // The results can still be read after the run has ended.
    ASSERT_EQ(m->getResults(&lx, &ly, &g, &p, &lt, &s), S_OK);
    EXPECT_EQ(g, 1u);
    EXPECT_EQ(p, 1u);
    EXPECT_EQ(s, 1);
}

TEST_F(GateTest, ModesAndRuns) {
    // Gate (0,0)->(0,10): (1,5)->(-1,5) crosses the gate, (1,12)->(-1,12) the projection.
    {
        SCOPED_TRACE("mode 1: a stop without a crossing fails");
        Gate* m = MakeMethod(1, 0, 0, 0, 10);
        Step(m, 1, 0, 1, 12, 1);
        EXPECT_EQ(Step(m, 1, 0, -1, 12, 2).state, 0) << "a projection crossing gives no verdict";
        // The failing verdict 2 comes with the stop. Until then the state stays 0, since a gate
        // crossing could still follow.
        const Outs o = Step(m, 0, 1, -1, 12, 3);
        EXPECT_EQ(o.finished, 1);
        EXPECT_EQ(o.state, 2);
    }
    {
        SCOPED_TRACE("mode 2: projection 1, gate 2 for good");
        Gate* m = MakeMethod(2, 0, 0, 0, 10);
        Step(m, 1, 0, 1, 12, 1);
        EXPECT_EQ(Step(m, 1, 0, -1, 12, 2).state, 1);
        // Brings the point back to the right of the gate. This direction does not count, so the
        // next step is again a single crossing.
        Step(m, 1, 0, 1, 5, 3);
        EXPECT_EQ(Step(m, 1, 0, -1, 5, 4).state, 2);
        Step(m, 1, 0, 1, 12, 5);
        // The second projection crossing would give 1 in a fresh run, but a gate crossing has
        // already set 2, which later crossings do not lift.
        EXPECT_EQ(Step(m, 1, 0, -1, 12, 6).state, 2);
    }
    {
        SCOPED_TRACE("mode 5: any crossing passes");
        Gate* m = MakeMethod(5, 0, 0, 0, 10);
        Step(m, 1, 0, 1, 12, 1);
        EXPECT_EQ(Step(m, 1, 0, -1, 12, 2).state, 1);
    }
    {
        SCOPED_TRACE("start rising with stop while active");
        Gate* m = MakeMethod(1, 0, 0, 0, 10);
        Step(m, 1, 0, 1, 5, 1);
        Step(m, 1, 0, -1, 5, 2);
        // Start has to drop to 0 first, or the next 1 would not be a rising edge. The run stays
        // active meanwhile, as start going low does not end it.
        Step(m, 0, 0, 1, 5, 3);
        // The stop ends the old run and sets finished. The rising start then clears counts and
        // state, so the one gate crossing and its verdict are gone, yet no new run is active after
        // this step.
        const Outs o = Step(m, 1, 1, 1, 5, 4);
        EXPECT_EQ(o.finished, 1);
        EXPECT_EQ(o.active, 0);
        EXPECT_EQ(o.gateCount, 0u);
        EXPECT_EQ(o.state, 0) << "the restart clears the verdict the stop gave";
    }
    {
        SCOPED_TRACE("a NaN sample is skipped");
        Gate* m = MakeMethod(1, 0, 0, 0, 10);
        Step(m, 1, 0, 1, 5, 1);
        const Outs nan = Step(m, 1, 0, kNaN, 5, 2);
        EXPECT_EQ(nan.active, 9) << "the active output is not written";
        EXPECT_EQ(nan.finished, 0);
        // The NaN sample did not replace the previous point, so the movement is still
        // (1,5)->(-1,5) and counts as a gate crossing.
        const Outs o = Step(m, 1, 0, -1, 5, 3);
        EXPECT_EQ(o.gateCount, 1u);
        EXPECT_EQ(o.lastTime, 3u);
    }
    {
        SCOPED_TRACE("start held through a stop keeps counts and state");
        Gate* m = MakeMethod(1, 0, 0, 0, 10);
        Step(m, 1, 0, 1, 5, 1);
        Step(m, 1, 0, -1, 5, 2);
        Step(m, 1, 0, 1, 5, 3);
        EXPECT_EQ(Step(m, 1, 1, 7, 7, 4).active, 0);
        // The held start makes the run active again without a rising edge. Since only such an edge
        // clears the counts, the gate count goes on from 1 to 2.
        const Outs o = Step(m, 1, 0, -1, 5, 5);
        EXPECT_EQ(o.active, 1);
        EXPECT_EQ(o.gateCount, 2u) << "tested from the last point of the earlier run";
        EXPECT_EQ(o.state, 1);
    }
}

TEST_F(GateTest, StartByteRunsUnlinked) {
    Gate* m = Make<Gate>();
    // Area 0 holds x at byte 0, y at 8 and the time at 16, then single bytes from 24 on: start,
    // stop, enable and a fourth one. Start and enable are 1 from the beginning.
    uint8_t* in = AreaOf<uint8_t>(m, 0);
    EXPECT_EQ(in[24], 1);
    EXPECT_EQ(in[26], 1);
    ASSERT_EQ(SetPara<uint8_t>(Com(m), 0x02040001, 1), S_OK);
    ASSERT_EQ(SetPara(Com(m), 0x03002060, kTaskId), S_OK);
    ASSERT_EQ(SetPara<uint16_t>(Com(m), kParaTypeCode1, kTypeFloat64), S_OK);
    ASSERT_EQ(SetPara<uint16_t>(Com(m), kParaTypeCode1 + 1, kTypeFloat64), S_OK);
    // Together with the defaults this makes the gate x = 1 from y = 0 to y = 2, so a movement to
    // smaller x counts.
    ASSERT_EQ(SetPara(Com(m), kParaFigure1 + 1, 0.0), S_OK);  // P1 (1,0)
    ASSERT_EQ(SetPara(Com(m), kParaFigure1 + 2, 1.0), S_OK);  // P2 (1,2)
    // Both bytes are set so that the clearing on entry to OP can be seen. Start and enable are
    // kept through the same entry.
    in[25] = 1;
    in[27] = 1;
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    EXPECT_EQ(in[24], 1) << "start kept on entering OP";
    EXPECT_EQ(in[25], 0);
    EXPECT_EQ(in[26], 1);
    EXPECT_EQ(in[27], 0);

    // Unlinked: others write area 0; the run is active from the first stepped cycle.
    const double xs[] = {2.0, 0.0};
    for (uint64_t t = 1; t <= 2; ++t) {
        // The area is a plain byte array, so the values are copied in instead of being written
        // through a double pointer.
        std::memcpy(in, &xs[t - 1], 8);
        const double y = 1.0;
        std::memcpy(in + 8, &y, 8);
        std::memcpy(in + 16, &t, 8);
        ASSERT_EQ(task.RunCycle(), S_OK);
    }
    const GateOutputs* out = AreaOf<GateOutputs>(m, 1);
    EXPECT_EQ(out->active, 1);
    // The path (2,1)->(0,1) crosses x = 1 at y = 1, between the end points. The start byte was 1
    // from the outset, so the first cycle already took its point into the run.
    EXPECT_EQ(out->gateCount, 1u);
    EXPECT_EQ(out->state, 1);

    // Disabled: bytes 0-3 read 0, the results stay.
    in[26] = 0;
    uint64_t t = 3;
    std::memcpy(in + 16, &t, 8);
    ASSERT_EQ(task.RunCycle(), S_OK);
    EXPECT_EQ(out->active, 0);
    EXPECT_EQ(out->inGate, 0);
    EXPECT_EQ(out->gateCount, 1u);
}

TEST_F(GateTest, BoundValuesWithoutStartNeverRun) {
    Gate* m = MakeCyclic<Gate>(false, [](IQxComObject* com) {
        EXPECT_EQ(SetPara(com, kParaFigure1 + 1, 0.0), S_OK);
        EXPECT_EQ(SetPara(com, kParaFigure1 + 2, 1.0), S_OK);
    });
    // The byte is set in the producer, but this module has no link to it. Its own start byte reads
    // 0, so the same movement that counts for the linked module below counts nothing here.
    SetByte(kAtStart, 1);  // not linked: not read
    EXPECT_EQ(Cycle(2, 1, 1), S_OK);
    EXPECT_EQ(Cycle(0, 1, 2), S_OK);
    EXPECT_EQ(AreaOf<uint8_t>(m, 0)[24], 0) << "an unbound start reads 0";
    const GateOutputs* out = AreaOf<GateOutputs>(m, 1);
    EXPECT_EQ(out->active, 0);
    EXPECT_EQ(out->gateCount, 0u);

    // Linked start and stop on the cyclic road.
    Gate* linked = MakeCyclic<Gate>(true, [](IQxComObject* com) {
        EXPECT_EQ(SetPara(com, kParaFigure1 + 1, 0.0), S_OK);
        EXPECT_EQ(SetPara(com, kParaFigure1 + 2, 1.0), S_OK);
    });
    EXPECT_EQ(Cycle(2, 1, 3), S_OK);
    EXPECT_EQ(Cycle(0, 1, 4), S_OK);
    const GateOutputs* lo = AreaOf<GateOutputs>(linked, 1);
    EXPECT_EQ(lo->gateCount, 1u);
    // A real step at the same point would be no crossing and would set inGate to 0. It stays 1
    // because time 4 has already been processed.
    EXPECT_EQ(Cycle(0, 1, 4), S_OK);
    EXPECT_EQ(lo->inGate, 1) << "a repeated time steps nothing";
    // The levels change between cycles, and the new time 5 makes the module step and see them. The
    // stop finishes the run and the verdict of the gate crossing stays.
    SetByte(kAtStart, 0);
    SetByte(kAtStop, 1);
    EXPECT_EQ(Cycle(0, 1, 5), S_OK);
    EXPECT_EQ(lo->newValue, 1) << "finished";
    EXPECT_EQ(lo->state, 1);
}

TEST_F(GateTest, ConfigurationCodes) {
    Gate* m = Make<Gate>();
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    struct Row {
        uint16_t mode;
        double x2, y2;
        HRESULT hr;
    };
    // The end points are checked before the mode: mode 6 with coinciding points gives the code for
    // the points. Modes 0 and 6 lie just outside the accepted range, whose ends 1 and 5 are both
    // used by the tests.
    const Row rows[] = {{1, 0, 0, ORV_E_DEGENERATE}, {0, 1, 1, ORV_E_GATEMODE}, {6, 1, 1, ORV_E_GATEMODE},
                        {6, 0, 0, ORV_E_DEGENERATE}, {5, 1, 1, S_OK}};
    for (const Row& r : rows) {
        EXPECT_EQ(m->Configure(r.mode, 0, 0, r.x2, r.y2), r.hr) << r.mode;
        EXPECT_EQ(GetPara<uint8_t>(Com(m), 0x02040011), r.hr == S_OK ? 1 : 0);
        EXPECT_EQ(GetPara<uint16_t>(Com(m), kParaGateMode), r.mode) << "stored even when refused";
    }

    // Writes in SAFEOP are checked against the stored values.
    Gate* w = Make<Gate>();
    ASSERT_EQ(GoTo(w, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(SetPara(Com(w), kParaFigure1 + 3, 1.0), S_OK);
    // The write above made the gate (1,1)->(2,1). Setting x2 to 1 as well would let both end
    // points coincide, so it is refused and the stored 2 stays.
    EXPECT_EQ(SetPara(Com(w), kParaFigure1 + 2, 1.0), ORV_E_DEGENERATE);
    EXPECT_EQ(GetPara<double>(Com(w), kParaFigure1 + 2), 2.0);
    EXPECT_EQ(SetPara<uint16_t>(Com(w), kParaGateMode, 6), ORV_E_GATEMODE);
    EXPECT_EQ(GetPara<uint16_t>(Com(w), kParaGateMode), 1);
    // The expression gives 1.0, which is already stored, and writing an unchanged value succeeds.
    EXPECT_EQ(SetPara(Com(w), kParaFigure1 + 3, -0.0 + 1.0), S_OK) << "unchanged";
    EXPECT_EQ(SetPara<uint8_t>(Com(w), kParaInvert1 + 3, 1), S_OK);
    EXPECT_EQ(GetPara<uint8_t>(Com(w), kParaInvert1 + 3), 1);

    // In INIT the end points are stored unchecked; the entry to OP then fails.
    Gate* c = Make<Gate>();
    EXPECT_EQ(SetPara<uint16_t>(Com(c), kParaGateMode, 0), ORV_E_GATEMODE) << "the mode is checked in INIT too";
    EXPECT_EQ(SetPara(Com(c), kParaFigure1 + 3, 1.0), S_OK);
    EXPECT_EQ(SetPara(Com(c), kParaFigure1 + 2, 1.0), S_OK);
    ASSERT_EQ(SetPara<uint8_t>(Com(c), 0x02040001, 1), S_OK);
    ASSERT_EQ(SetPara(Com(c), 0x03002060, kTaskId), S_OK);
    // In INIT the two writes left both end points at (1,1). The fault comes out when the entry to
    // OP configures the gate, and the module then does not join the task.
    EXPECT_EQ(GoTo(c, QX_STATE_OP), ORV_E_DEGENERATE);
    EXPECT_EQ(task.CyclicModules(), 0u);

    // The method road: null out pointers, channels, types, unconfigured.
    Gate* u = Make<Gate>();
    uint8_t b[4];
    double d[2];
    uint64_t q[3];
    uint16_t s;
    // The outputs are all valid here, so the code comes from the missing configuration alone.
    EXPECT_EQ(u->Call(1, 0, 1, b, b + 1, b + 2, b + 3, d, d + 1, q, q + 1, q + 2, &s), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(u->getResults(d, d + 1, q, q + 1, q + 2, &s), ORV_E_NOTCONFIGURED);
    ASSERT_EQ(u->Configure(1, 0, 0, 0, 10), S_OK);
    // A single null output is enough for a refusal, in Call as in getResults, even when the module
    // is configured.
    EXPECT_EQ(u->Call(1, 0, 1, b, nullptr, b + 2, b + 3, d, d + 1, q, q + 1, q + 2, &s), ORV_E_NULLARG);
    EXPECT_EQ(u->getResults(d, d + 1, q, nullptr, q + 2, &s), ORV_E_NULLARG);
    const double v = 1.0;
    EXPECT_EQ(u->setChannelValue(3, &v, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(u->setChannelValue(1, nullptr, 8, kTypeFloat64), ORV_E_NULLARG);
    EXPECT_EQ(u->setChannelValue(1, &v, 8, 16), ORV_E_TYPENOTSUPPORTED);
}

// An end point that is NaN or infinite leaves no crossing to tell: refused
// with 0xA204200C as coinciding end points are, through Configure (which
// stores it and leaves the module unconfigured) and through a parameter
// (nothing stored, and the gate in force goes on counting).
TEST_F(GateTest, NonFiniteEndPointsAreRefused) {
    for (const double bad : {kNaN, kInf, -kInf}) {
        for (uint32_t k = 0; k < 4; ++k) {
            SCOPED_TRACE(::testing::Message() << "coordinate " << k << " = " << bad);
            double p[4] = {0, 0, 0, 10};
            // Starts from a valid gate and spoils one coordinate, so the refusal can only come
            // from that value.
            p[k] = bad;
            Gate* m = MakeMethod(1, 0, 0, 0, 10);
            // Mode 0 is invalid as well, and the code still names the end points, because they are
            // checked first.
            EXPECT_EQ(m->Configure(0, p[0], p[1], p[2], p[3]), ORV_E_DEGENERATE) << "wins over the mode";
            EXPECT_EQ(m->Configure(1, p[0], p[1], p[2], p[3]), ORV_E_DEGENERATE);
            EXPECT_EQ(GetPara<uint8_t>(Com(m), 0x02040011), 0);
            const double stored = GetPara<double>(Com(m), kParaFigure1 + k);
            // A stored NaN does not compare equal to the one written, so both are tested with
            // isnan.
            EXPECT_TRUE(stored == bad || (std::isnan(stored) && std::isnan(bad))) << "Configure stores it";

            Gate* w = MakeMethod(5, 0, 0, 0, 10);
            EXPECT_EQ(SetPara(Com(w), kParaFigure1 + k, bad), ORV_E_DEGENERATE);
            // The old gate (0,0)->(0,10) is still stored: 10 for the fourth coordinate and 0 for
            // the other three.
            EXPECT_EQ(GetPara<double>(Com(w), kParaFigure1 + k), k == 3 ? 10.0 : 0.0);
            // The path (1,5)->(-1,5) crosses that old gate, so one count proves that the refused
            // write did not disturb the running configuration.
            ASSERT_EQ(Step(w, 1, 0, 1, 5, 1).hr, S_OK);
            const Outs o = Step(w, 1, 0, -1, 5, 2);
            EXPECT_EQ(o.inGate, 1);
            EXPECT_EQ(o.gateCount, 1u);
        }
    }
}

TEST_F(GateTest, EndPointWritesUnderARunningTask) {
    Gate* m = MakeCyclic<Gate>(true);
    std::atomic<bool> stop{false};
    // Swings x between 0 and 3 and raises the time by one before each cycle, so the module takes a
    // step each time while the main thread rewrites the gate.
    std::thread cycler([&] {
        uint64_t t = 0;
        while (!stop) {
            producer.Write(0, kAtX, (t & 1) ? 3.0 : 0.0);
            producer.Write(0, kAtTime, ++t);
            task.RunCycle();
        }
    });
    // Both values keep the end points apart, so each of the 10000 writes has to succeed. The last
    // index, 9999, is odd and therefore leaves 2.0.
    for (int i = 0; i < 10000; ++i)
        EXPECT_EQ(SetPara(Com(m), kParaFigure1 + 2, (i & 1) ? 2.0 : 3.0), S_OK);
    stop = true;
    // The thread has to end before the test does, since it uses the flag and the fixture by
    // reference.
    cycler.join();
    EXPECT_EQ(GetPara<double>(Com(m), kParaFigure1 + 2), 2.0);
}

TEST(XyMonitorShape, SlotsIdsAndAreas) {
    using namespace QxOrvantaKernelQxCom;
    using qxprobe::SlotOf;
    // Each row pairs the values taken from an interface and its class with the expected ones. The
    // slots are the methods' positions in the interface's table, which callers built against it
    // depend on.
    struct Row {
        const char* name;
        size_t reset, set, call, results, configure;
        GUID iid, cls, expectedIid, expectedCls;
        uint32_t area0, area1;
    };
    using C = CQxOrvXyShapeMonitor_Circle_2Ch;
    using R = CQxOrvXyShapeMonitor_Rectangle_2Ch;
    using T = CQxOrvXyShapeMonitor_Triangle_2Ch;
    const Row rows[] = {
        {"gate", SlotOf(&IQxOrvXyGateMonitor_2Ch::Reset), SlotOf(&IQxOrvXyGateMonitor_2Ch::setChannelValue),
         SlotOf(&IQxOrvXyGateMonitor_2Ch::Call), SlotOf(&IQxOrvXyGateMonitor_2Ch::getResults),
         SlotOf(&IQxOrvXyGateMonitor_2Ch::Configure), IQxOrvXyGateMonitor_2Ch::kIid, Gate::kClassId,
         QxOrvModuleItfId(0x02040702), QxClsId(0x02040702), 32, 56},
        {"circle", SlotOf(&IQxOrvXyShapeMonitor_Circle_2Ch::Reset),
         SlotOf(&IQxOrvXyShapeMonitor_Circle_2Ch::setChannelValue), SlotOf(&IQxOrvXyShapeMonitor_Circle_2Ch::Call),
         SlotOf(&IQxOrvXyShapeMonitor_Circle_2Ch::getResults), SlotOf(&IQxOrvXyShapeMonitor_Circle_2Ch::Configure),
         IQxOrvXyShapeMonitor_Circle_2Ch::kIid, C::kClassId, QxOrvModuleItfId(0x02040703), QxClsId(0x02040703), 32,
         24},
        {"rectangle", SlotOf(&IQxOrvXyShapeMonitor_Rectangle_2Ch::Reset),
         SlotOf(&IQxOrvXyShapeMonitor_Rectangle_2Ch::setChannelValue),
         SlotOf(&IQxOrvXyShapeMonitor_Rectangle_2Ch::Call), SlotOf(&IQxOrvXyShapeMonitor_Rectangle_2Ch::getResults),
         SlotOf(&IQxOrvXyShapeMonitor_Rectangle_2Ch::Configure), IQxOrvXyShapeMonitor_Rectangle_2Ch::kIid,
         R::kClassId, QxOrvModuleItfId(0x02040704), QxClsId(0x02040704), 32, 24},
        {"triangle", SlotOf(&IQxOrvXyShapeMonitor_Triangle_2Ch::Reset),
         SlotOf(&IQxOrvXyShapeMonitor_Triangle_2Ch::setChannelValue),
         SlotOf(&IQxOrvXyShapeMonitor_Triangle_2Ch::Call), SlotOf(&IQxOrvXyShapeMonitor_Triangle_2Ch::getResults),
         SlotOf(&IQxOrvXyShapeMonitor_Triangle_2Ch::Configure), IQxOrvXyShapeMonitor_Triangle_2Ch::kIid, T::kClassId,
         QxOrvModuleItfId(0x02040705), QxClsId(0x02040705), 32, 24},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Slots 0 to 2 come before the module's own methods, which follow in the same order for
        // all four interfaces. Moving or inserting a method would make existing callers reach the
        // wrong one.
        EXPECT_EQ(r.reset, 3u);
        EXPECT_EQ(r.set, 4u);
        EXPECT_EQ(r.call, 5u);
        EXPECT_EQ(r.results, 6u);
        EXPECT_EQ(r.configure, 7u);
        EXPECT_TRUE(r.iid == r.expectedIid);
        EXPECT_TRUE(r.cls == r.expectedCls);
    }
    EXPECT_EQ(Gate::InputArea::kBytes, rows[0].area0);
    EXPECT_EQ(sizeof(GateOutputs), rows[0].area1);
    EXPECT_EQ(C::InputArea::kBytes, rows[1].area0);
    EXPECT_EQ(sizeof(ShapeOutputs), rows[1].area1);
    // The gate has start and stop at bytes 24 and 25, which puts its enable byte at 26. The circle
    // monitor has its enable byte at 24, directly after the three 8-byte inputs.
    EXPECT_EQ(Gate::InputArea::kEnableAt, 26u);
    EXPECT_EQ(C::InputArea::kEnableAt, 24u);
}

}  // namespace
