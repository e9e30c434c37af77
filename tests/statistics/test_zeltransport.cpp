// Motion modules of a closed linear transport track: velocity, acceleration
// and distance on both roads (method calls, and cycles of the test host's
// task with position, time, enable and reset linked to a producer), the
// crossing of the track's end, timestamps that go back, the caller's record
// of the distance and the codes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvzelaccelerationanalysis.h"
#include "qxorvantakernel/statistics/orvzeldistanceintegrator.h"
#include "qxorvantakernel/statistics/orvzelvelocityanalysis.h"
#include "tests/statistics/onechannel.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using QxOrvantaLibrary::ZelDistanceRecord;
using qxprobe::Com;
using qxprobe::SetPara;
using Vel = CQxOrvZelVelocityAnalysis_1Ch;
using Acc = CQxOrvZelAccelerationAnalysis_1Ch;
using Dist = CQxOrvZelDistanceIntegrator_1Ch;

using qxonech::kAtEnable;
using qxonech::kAtReset;
using qxonech::kAtTime;
using qxonech::kAtValue;
using qxonech::kNaN;

constexpr uint32_t kProducerId = 0x01020061, kTaskId = 0x02010061, kFirstModuleId = 0x01010600;
// Positions are fed in mm and times in ns, while results come out in m, m/s and m/s^2. One mm per
// ms is therefore 1 m/s: 100 mm in 100 * kMs gives a velocity of 1.0 and a distance of 0.1.
constexpr uint64_t kMs = 1000000;  // ns
// An absolute bound, not a relative one. Near 2000, the largest magnitude compared with it, a
// double's spacing is about 2.3e-13, which leaves roughly four roundings of room.
constexpr double kTol = 1e-12;

// One step of the velocity or the acceleration.
struct Motion {
    HRESULT hr;
    uint8_t flag;
    double value;
    int32_t exponent;
    uint32_t unit;
};
// One step of the distance.
struct Distance {
    HRESULT hr;
    uint8_t flag;
    ZelDistanceRecord r;
};

template <class M>
uint32_t ReadLength(M* m) {
    uint32_t value = 0, length = 4;
    void* data = &value;
    EXPECT_EQ(Com(m)->QxGetObjPara(kParaModuloLength, &length, &data, 0), S_OK);
    return value;
}

// Holds the two ways to drive a module. A module from MakeMethod gets its position through
// setChannelValue and computes in Call; one from MakeCyclic reads what the producer wrote when the
// task runs a cycle. Modules are remembered in the base's list `made`, so a test that releases one
// itself has to take it out of that list first.
class ZelTest : public qxprobe::HostRoadTest {
protected:
    ZelTest() : HostRoadTest(qxonech::OneChannelRoad(kProducerId, kTaskId, kFirstModuleId, "transport")) {}

    // Method road, configured with L.
    template <class M>
    M* MakeMethod(uint32_t length = 4000) {
        // Configure has to come before the first value: setChannelValue and Call answer
        // ORV_E_NOTCONFIGURED until it has run.
        M* m = Make<M>();
        EXPECT_EQ(m->Configure(length), S_OK);
        return m;
    }
    // Cyclic mode on the task, f64 position; L is configured when the module registers.
    template <class M>
    M* MakeCyclic(uint32_t length = 4000) {
        // Configure is not called here. Type code, length and links are set first and the move to
        // OP comes last, because the module registers with the task there and then refuses
        // setChannelValue, Call and getResults.
        M* m = Make<M>();
        IQxComObject* com = Com(m);
        ToTask(com);
        EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1, kTypeFloat64), S_OK);
        EXPECT_EQ(SetPara(com, kParaModuloLength, length), S_OK);
        Link(com, kParaValueLink1, kAtValue);
        LinkFrame(com);
        EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        // Demands that this is the sole module on the task. A test that makes several cyclic
        // modules in turn must take the previous one back to SAFEOP before it calls this again.
        EXPECT_EQ(task.CyclicModules(), 1u);
        return m;
    }
    // Position and time are written before the cycle starts, so the module sees both from the same
    // moment. The returned code is that of the task's cycle, through which a module's own error
    // reaches the test.
    HRESULT RunCycle(double x, uint64_t t) {
        producer.Write(0, kAtValue, x);
        producer.Write(0, kAtTime, t);
        // Counted after the producer's writes and just around the cycle, so that allocations made
        // by the set-up do not count.
        const uint64_t before = host.allocator.Allocations();
        const HRESULT hr = task.RunCycle();
        EXPECT_EQ(host.allocator.Allocations(), before) << "the cyclic road allocates nothing";
        return hr;
    }
    // Reads the output area after the cycle whether or not a step ran. When the time has not
    // grown, the module leaves the area alone and this returns the previous result, its flag
    // included.
    template <class M>
    Motion CycleMotion(M* m, double x, uint64_t t) {
        const HRESULT hr = RunCycle(x, t);
        const ZelMotionOutputs& o = qxprobe::Area1<ZelMotionOutputs>(m);
        return Motion{hr, o.newValue, o.value, o.exponent, o.unitWord};
    }
    // Copies the record out of the output area, so a result kept by a test does not change with
    // later cycles.
    Distance CycleDistance(Dist* m, double x, uint64_t t) {
        const HRESULT hr = RunCycle(x, t);
        const ZelDistanceOutputs& o = qxprobe::Area1<ZelDistanceOutputs>(m);
        return Distance{hr, o.newValue, o.record};
    }
    // One position and one Call. The flag starts as true, so that a 0 in the result proves that
    // Call cleared it, also when it returns an error.
    template <class M>
    static Motion StepMotion(M* m, double x, uint64_t t) {
        EXPECT_EQ(m->setChannelValue(&x, 8, kTypeFloat64), S_OK);
        Motion o{};
        bool flag = true;
        o.hr = m->Call(t, &flag, &o.value, &o.exponent, &o.unit);
        o.flag = flag ? 1 : 0;
        return o;
    }
    // The distance's Call takes no timestamp: it adds up differences of position, and time plays
    // no part on the method road.
    static Distance StepDistance(Dist* m, double x) {
        EXPECT_EQ(m->setChannelValue(&x, 8, kTypeFloat64), S_OK);
        Distance o{};
        bool flag = true;
        o.hr = m->Call(&flag, &o.r.total, &o.r.forward, &o.r.backward, &o.r.exponent, &o.r.unitWord);
        o.flag = flag ? 1 : 0;
        return o;
    }
    // Starts from -1, which no correct result here contains, so that a total or exponent of 0 was
    // really written by getResults and is not left over from the initial value.
    static ZelDistanceRecord Totals(Dist* m) {
        ZelDistanceRecord r{-1, -1, -1, -1, 0};
        EXPECT_EQ(m->getResults(&r.total, &r.forward, &r.backward, &r.exponent, &r.unitWord), S_OK);
        return r;
    }
    // The value the module holds, read without a step. For the method road: a module registered on
    // the task answers getResults with ORV_E_INCYCLICMODE.
    template <class M>
    static double Held(M* m) {
        double v = -1;
        int32_t e = -1;
        uint32_t u = 0;
        EXPECT_EQ(m->getResults(&v, &e, &u), S_OK);
        return v;
    }
};

// Also false when either side is NaN, since a comparison with NaN fails; a NaN result cannot pass
// as close.
bool Near(double got, double want) { return std::fabs(got - want) <= kTol; }

TEST_F(ZelTest, InterfaceSlotsIdsAreasAndUnits) {
    const auto slot = [](auto method) { return qxprobe::SlotOf(method); };
    using IA = IQxOrvZelAccelerationAnalysis_1Ch;
    using IV = IQxOrvZelVelocityAnalysis_1Ch;
    using ID = IQxOrvZelDistanceIntegrator_1Ch;
    // Slots 0 to 2 belong to QueryInterface, AddRef and Release, so the first own method sits in
    // slot 3. Callers built against the interface call by slot number; a method moved or inserted
    // in the declaration would make them call the wrong one.
    EXPECT_EQ((std::vector<size_t>{slot(&IA::Reset), slot(&IA::setChannelValue), slot(&IA::Call), slot(&IA::getResults),
                                   slot(&IA::Configure)}),
              (std::vector<size_t>{3, 4, 5, 6, 7}));
    EXPECT_EQ((std::vector<size_t>{slot(&IV::Reset), slot(&IV::setChannelValue), slot(&IV::Call), slot(&IV::getResults),
                                   slot(&IV::Configure)}),
              (std::vector<size_t>{3, 4, 5, 6, 7}));
    EXPECT_EQ((std::vector<size_t>{slot(&ID::Reset), slot(&ID::setChannelValue), slot(&ID::Call), slot(&ID::getResults),
                                   slot(&ID::Configure)}),
              (std::vector<size_t>{3, 4, 5, 6, 7}));
    // The three interface ids differ in nothing but the last digit of their first field, which
    // makes them easy to swap by mistake.
    EXPECT_TRUE(IA::kIid == (GUID{0x02040603, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(IV::kIid == (GUID{0x02040602, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(ID::kIid == (GUID{0x02040601, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(Acc::kClassId == CLSID_CQxOrvZelAccelerationAnalysis_1Ch);
    EXPECT_TRUE(Vel::kClassId == CLSID_CQxOrvZelVelocityAnalysis_1Ch);
    EXPECT_TRUE(Dist::kClassId == CLSID_CQxOrvZelDistanceIntegrator_1Ch);

    // Takes each module as auto because the three classes differ. For the unknown area 2 the call
    // must fail and leave size at its initial 0. Area 1 is 16 bytes larger for the distance, which
    // reports three doubles where the motion modules report one.
    auto areas = [&](auto* m, uint32_t area1) {
        for (uint32_t area : {0u, 1u, 2u}) {
            uint32_t size = 0;
            EXPECT_EQ(m->GetDataArea(area, 0, &size, nullptr, 0), area < 2 ? S_OK : QX_E_INVALIDPARAM);
            EXPECT_EQ(size, area == 0 ? 24u : area == 1 ? area1 : 0u) << "area " << area;
        }
    };
    Acc* a = MakeMethod<Acc>();
    Vel* v = MakeMethod<Vel>();
    Dist* d = MakeMethod<Dist>();
    areas(a, 24);
    areas(v, 24);
    areas(d, 40);
    void* itf = nullptr;
    // QueryInterface hands out a reference of its own, which the Release below gives back; without
    // it the module would outlive the test.
    ASSERT_EQ(Com(d)->QueryInterface(&ID::kIid, &itf), S_OK);
    EXPECT_EQ(itf, static_cast<ID*>(d));
    static_cast<ID*>(itf)->Release();

    // Fixed units: exponent 0, m/s^2, m/s, m; and the default L.
    double x = 0;
    // Set to values that differ from the expected ones, so an exponent of 0 shows that getResults
    // wrote it. No sample has been fed yet: the units are there from Configure on.
    int32_t e = -1;
    uint32_t u = 0;
    ASSERT_EQ(a->getResults(&x, &e, &u), S_OK);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(u, 0xE01u);
    ASSERT_EQ(v->getResults(&x, &e, &u), S_OK);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(u, 0xF01u);
    const ZelDistanceRecord r = Totals(d);
    EXPECT_EQ(r.exponent, 0);
    EXPECT_EQ(r.unitWord, 0x1u);
    // Made without Configure, so what is read is the module's built-in length and not the 4000
    // that MakeMethod passes.
    EXPECT_EQ(ReadLength(Make<Vel>()), 4000u);
}

// ---------------------------------------------------------------------------
// The crossing of the track's end (L = 4000 mm)
// ---------------------------------------------------------------------------
TEST_F(ZelTest, WrapRuleOnBothRoads) {
    // A crossing needs one sample above 3L/4 = 3000 and the other below L/4 = 1000; L is then
    // added to or taken from the difference. 3999 to 1 is -3998 + 4000 = 2 mm, in 1 ms 2 m/s. 3900
    // to 1000 fails the second condition, so it counts as -2900 mm, in 1 s -2.9 m/s.
    struct Case {
        const char* what;
        double from, to;
        uint64_t apart;  // ns
        double velocity;
        double forward, backward;  // the distance added
    } cases[] = {
        {"forward over the end", 3999, 1, kMs, 2.0, 0.002, 0.0},
        {"backward over the end", 1, 3999, kMs, -2.0, 0.0, 0.002},
        {"from the middle: no crossing", 3900, 1000, 1000 * kMs, -2.9, 0.0, 2.9},
        {"plain forward", 100, 200, 100 * kMs, 1.0, 0.1, 0.0},
        // Strict comparisons: 1000 is not below L/4, 3000 not above 3L/4.
        {"on the marks: taken literally", 3000, 1000, 1000 * kMs, -2.0, 0.0, 2.0},
    };
    // Must not be 0: a timestamp of 0 is refused by Call with ORV_E_TIMEDIFFZERO and never counts
    // as grown on the cyclic road.
    const uint64_t t0 = 5 * kMs;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            SCOPED_TRACE("velocity");
            Vel* method = MakeMethod<Vel>();
            // The first sample has nothing to be compared with. It becomes the reference, and the
            // module reports success with the flag at 0 and a value of 0.
            const Motion first = StepMotion(method, c.from, t0);
            EXPECT_EQ(first.hr, S_OK);
            EXPECT_EQ(first.flag, 0) << "the first sample alone";
            EXPECT_EQ(first.value, 0.0);
            const Motion m = StepMotion(method, c.to, t0 + c.apart);
            EXPECT_EQ(m.hr, S_OK);
            EXPECT_EQ(m.flag, 1);
            EXPECT_TRUE(Near(m.value, c.velocity)) << m.value;

            Vel* cyclic = MakeCyclic<Vel>();
            const Motion y0 = CycleMotion(cyclic, c.from, t0);
            const Motion y = CycleMotion(cyclic, c.to, t0 + c.apart);
            EXPECT_EQ(y0.flag, 0);
            EXPECT_EQ(y.hr, S_OK);
            EXPECT_EQ(y.flag, 1);
            // Exact equality on purpose, unlike the tolerance against the expected value: both
            // roads have to do the same arithmetic down to the last bit.
            EXPECT_EQ(y.value, m.value) << "roads differ";
            EXPECT_EQ(y.unit, 0xF01u);
            // Takes the module off the task. Left in OP it would still run in later cycles, and
            // the next MakeCyclic would count two modules.
            ASSERT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
        }
        {
            SCOPED_TRACE("distance");
            Dist* method = MakeMethod<Dist>();
            EXPECT_EQ(StepDistance(method, c.from).flag, 0) << "the first sample adds nothing";
            const Distance m = StepDistance(method, c.to);
            EXPECT_EQ(m.hr, S_OK);
            EXPECT_EQ(m.flag, 1);
            // The total is the path travelled, forward plus backward, not the net displacement. It
            // grows on a backward move as well, where the velocity turns negative.
            EXPECT_TRUE(Near(m.r.total, c.forward + c.backward)) << m.r.total;
            EXPECT_TRUE(Near(m.r.forward, c.forward)) << m.r.forward;
            EXPECT_TRUE(Near(m.r.backward, c.backward)) << m.r.backward;

            Dist* cyclic = MakeCyclic<Dist>();
            EXPECT_EQ(CycleDistance(cyclic, c.from, t0).flag, 0);
            const Distance y = CycleDistance(cyclic, c.to, t0 + c.apart);
            EXPECT_EQ(y.hr, S_OK);
            EXPECT_EQ(y.flag, 1);
            EXPECT_EQ(std::memcmp(&y.r, &m.r, sizeof m.r), 0) << "roads differ";
            ASSERT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
        }
    }
}

// ---------------------------------------------------------------------------
// Acceleration and velocity over time
// ---------------------------------------------------------------------------
TEST_F(ZelTest, AccelerationFromThreeSamplesOnBothRoads) {
    // The flag and value expected after each sample. The first velocity needs two samples and the
    // first acceleration needs two velocities, so the flag stays 0 until the third.
    struct Sample {
        double x;
        uint64_t t;
        uint8_t flag;
        double acceleration;
    };
    // Velocities between the samples are 1, 2 and 0 m/s. The accelerations follow as (2 - 1) /
    // 0.001 = 1000 and (0 - 2) / 0.001 = -2000 m/s^2.
    const std::vector<Sample> samples = {
        {0, 1 * kMs, 0, 0.0}, {1, 2 * kMs, 0, 0.0}, {3, 3 * kMs, 1, 1000.0}, {3, 4 * kMs, 1, -2000.0}};
    Acc* method = MakeMethod<Acc>();
    Acc* cyclic = MakeCyclic<Acc>();
    for (const Sample& s : samples) {
        SCOPED_TRACE(testing::Message() << "x " << s.x << " at " << s.t);
        const Motion m = StepMotion(method, s.x, s.t);
        const Motion y = CycleMotion(cyclic, s.x, s.t);
        EXPECT_EQ(m.hr, S_OK);
        EXPECT_EQ(y.hr, S_OK);
        EXPECT_EQ(m.flag, s.flag);
        EXPECT_EQ(y.flag, s.flag);
        EXPECT_TRUE(Near(m.value, s.acceleration)) << m.value;
        EXPECT_EQ(y.value, m.value) << "roads differ";
        EXPECT_EQ(y.unit, 0xE01u);
    }
    {
        SCOPED_TRACE("a time that has not grown changes nothing, the flag included");
        // The last cycle already had 4 ms, so no step runs and the jump to 1000 mm leaves no
        // trace. Through Call the same timestamp does run a step, as the next test shows.
        const Motion y = CycleMotion(cyclic, 1000, 4 * kMs);
        EXPECT_EQ(y.hr, S_OK);
        EXPECT_EQ(y.flag, 1);
        EXPECT_TRUE(Near(y.value, -2000.0));
    }
}

TEST_F(ZelTest, EqualTimestampsThroughCallGiveZero) {
    {
        SCOPED_TRACE("velocity");
        Vel* m = MakeMethod<Vel>();
        StepMotion(m, 100, 10 * kMs);
        // 200 mm in no time would be a division by zero. The step answers 0 instead, and with the
        // flag set, so a caller cannot tell it from a real standstill by the flag.
        const Motion o = StepMotion(m, 300, 10 * kMs);
        EXPECT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.flag, 1);
        EXPECT_EQ(o.value, 0.0);
    }
    {
        SCOPED_TRACE("acceleration");
        Acc* m = MakeMethod<Acc>();
        StepMotion(m, 0, 1 * kMs);
        StepMotion(m, 5, 2 * kMs);  // 5 m/s
        const Motion o = StepMotion(m, 9, 2 * kMs);
        EXPECT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.flag, 1);
        EXPECT_EQ(o.value, 0.0);
        // The velocity of that step was 0: the next one accelerates from there.
        const Motion n = StepMotion(m, 10, 3 * kMs);
        // From 9 to 10 mm in 1 ms is 1 m/s, reached from 0 in 1 ms: 1000. Had the 5 m/s from
        // before the equal timestamps been kept, the result would be -4000.
        EXPECT_TRUE(Near(n.value, 1000.0)) << n.value;
    }
}

// A timestamp below the previous one (a clock stepped back) gives an
// unsigned time step of centuries: a velocity and an acceleration near 0 with
// the flag set, and that sample becomes the reference, so the next one is
// worked out as usual instead of waiting until the clock catches up.
TEST_F(ZelTest, TimestampGoingBackGivesNearZeroAndMovesTheReference) {
    // The wrapped step is nearly 2^64 ns, about 1.8e10 s. A velocity of -0.05 m over it is about
    // -2.7e-12 m/s, and a drop from 2 m/s gives about -1.1e-10 m/s^2, so the bound leaves room for
    // both.
    constexpr double kNearZero = 1e-9;
    {
        SCOPED_TRACE("velocity through Call");
        Vel* m = MakeMethod<Vel>();
        StepMotion(m, 100, 10 * kMs);
        ASSERT_TRUE(Near(StepMotion(m, 200, 11 * kMs).value, 100.0));
        const Motion o = StepMotion(m, 150, 10 * kMs);
        EXPECT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.flag, 1);
        EXPECT_LT(std::fabs(o.value), kNearZero) << o.value;
        EXPECT_NE(o.value, 0.0) << "-50 mm over the unsigned step, not a made-up 0";
        const Motion n = StepMotion(m, 300, 12 * kMs);
        // 150 mm in 2 ms. Had the reference stayed at 200 mm and 11 ms, this would read 100
        // instead.
        EXPECT_TRUE(Near(n.value, 75.0)) << "from 150 mm at 10 ms: " << n.value;
    }
    {
        SCOPED_TRACE("acceleration through Call");
        Acc* m = MakeMethod<Acc>();
        StepMotion(m, 0, 1 * kMs);
        StepMotion(m, 1, 2 * kMs);
        ASSERT_TRUE(Near(StepMotion(m, 3, 3 * kMs).value, 1000.0));
        const Motion o = StepMotion(m, 4, 2 * kMs);
        EXPECT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.flag, 1);
        EXPECT_LT(std::fabs(o.value), kNearZero) << o.value;
        const Motion n = StepMotion(m, 6, 4 * kMs);
        // 2 mm in 2 ms is 1 m/s, reached in 2 ms: 500. The velocity before it was not exactly 0
        // but about 5e-14 m/s, which moves the result by some 3e-11; that is more than kTol, hence
        // the wider tolerance.
        EXPECT_NEAR(n.value, 500.0, 1e-6) << "from about 0 m/s at 4 mm, 2 ms to 1 m/s";
    }
    {
        SCOPED_TRACE("a time link stepped back: 8, 10, 12, 11, 11.5, 14 ms");
        Acc* m = MakeCyclic<Acc>();
        CycleMotion(m, 0, 8 * kMs);
        CycleMotion(m, 2, 10 * kMs);
        const Motion at12 = CycleMotion(m, 6, 12 * kMs);
        ASSERT_EQ(at12.flag, 1);
        ASSERT_TRUE(Near(at12.value, 500.0)) << at12.value;
        // Two times are in play. Whether a step runs depends on the time of the previous cycle,
        // while the step itself measures from the last sample taken. 11 ms is below the 12 ms of
        // the cycle before, so nothing runs; 11.5 ms has grown since 11 and runs, with a step
        // measured back from 12 ms that wraps.
        const Motion at11 = CycleMotion(m, 7, 11 * kMs);
        EXPECT_EQ(at11.hr, S_OK) << "not grown: no step";
        EXPECT_EQ(at11.flag, 1);
        EXPECT_EQ(at11.value, at12.value);
        const Motion at115 = CycleMotion(m, 8, 11 * kMs + kMs / 2);
        EXPECT_EQ(at115.hr, S_OK) << "grown, though below the last sample";
        EXPECT_EQ(at115.flag, 1);
        EXPECT_LT(std::fabs(at115.value), kNearZero) << at115.value;
        const Motion next = CycleMotion(m, 10, 14 * kMs);
        EXPECT_EQ(next.hr, S_OK);
        // 2 mm in 2.5 ms is 0.8 m/s, and 0.8 / 0.0025 is 320.
        EXPECT_NEAR(next.value, 320.0, 1e-6) << "0.8 m/s from 8 mm at 11.5 ms, after about 0";
    }
}

// On the task: after the clock goes an hour back, output comes again with
// the next sample, not an hour later.
TEST_F(ZelTest, ClockAnHourBackCostsOneSampleNotAnHour) {
    constexpr uint64_t kHour = 3600ull * 1000 * kMs;
    Vel* m = MakeCyclic<Vel>();
    CycleMotion(m, 100, 2 * kHour);
    ASSERT_TRUE(Near(CycleMotion(m, 200, 2 * kHour + 100 * kMs).value, 1.0));
    CycleMotion(m, 300, kHour);  // not grown: no step
    // Grown by 100 ms against the previous cycle, so a step runs; against the last sample taken it
    // lies an hour back and the step wraps. This sample, 400 mm, becomes the new reference, so the
    // next one gives 200 mm in 100 ms, 2 m/s.
    const Motion back = CycleMotion(m, 400, kHour + 100 * kMs);
    EXPECT_EQ(back.hr, S_OK);
    EXPECT_EQ(back.flag, 1);
    EXPECT_LT(std::fabs(back.value), 1e-9) << back.value;
    const Motion next = CycleMotion(m, 600, kHour + 200 * kMs);
    EXPECT_EQ(next.flag, 1);
    EXPECT_TRUE(Near(next.value, 2.0)) << next.value;
}

TEST_F(ZelTest, TimeZeroAndNaNKeepTheReference) {
    for (bool cyclicRoad : {false, true}) {
        SCOPED_TRACE(cyclicRoad ? "cyclic" : "method");
        Vel* m = cyclicRoad ? MakeCyclic<Vel>() : MakeMethod<Vel>();
        // Lets the same checks run on either road. It captures m and the choice of road by
        // reference, so it has to stay inside the loop body.
        auto step = [&](double x, uint64_t t) { return cyclicRoad ? CycleMotion(m, x, t) : StepMotion(m, x, t); };
        step(100, 10 * kMs);
        ASSERT_TRUE(Near(step(200, 20 * kMs).value, 10.0));
        const Motion nan = step(kNaN, 30 * kMs);
        EXPECT_EQ(nan.hr, S_OK);
        EXPECT_EQ(nan.flag, 0);
        EXPECT_TRUE(Near(nan.value, 10.0)) << "held";
        const Motion after = step(400, 40 * kMs);
        // Neither position nor time of the NaN sample was taken: 200 mm in 20 ms is 10 m/s. Had
        // its time moved the reference to 30 ms, this would be 20.
        EXPECT_TRUE(Near(after.value, 10.0)) << "from 200 mm at 20 ms";
        if (!cyclicRoad) {  // on the cyclic road a time 0 never grows
            const Motion zero = step(900, 0);
            EXPECT_EQ(zero.hr, ORV_E_TIMEDIFFZERO);
            EXPECT_EQ(zero.flag, 0);
            // The refused sample left the reference alone: 100 mm in 10 ms.
            EXPECT_TRUE(Near(step(500, 50 * kMs).value, 10.0)) << "from 400 mm at 40 ms";
        } else {
            ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        }
    }
    {
        SCOPED_TRACE("time 0 as the first sample sets no reference");
        Acc* m = MakeMethod<Acc>();
        // Had the refused sample counted, the one at 2 ms would be the third and would already set
        // the flag.
        EXPECT_EQ(StepMotion(m, 5, 0).hr, ORV_E_TIMEDIFFZERO);
        EXPECT_EQ(StepMotion(m, 0, 1 * kMs).flag, 0);
        EXPECT_EQ(StepMotion(m, 1, 2 * kMs).flag, 0) << "the second sample of the reference is the first velocity";
    }
    {
        SCOPED_TRACE("distance: a NaN keeps the reference");
        Dist* d = MakeMethod<Dist>();
        StepDistance(d, 1000);
        const Distance nan = StepDistance(d, kNaN);
        EXPECT_EQ(nan.hr, S_OK);
        EXPECT_EQ(nan.flag, 0);
        EXPECT_TRUE(Near(StepDistance(d, 1100).r.forward, 0.1));
    }
}

// ---------------------------------------------------------------------------
// Distance
// ---------------------------------------------------------------------------
TEST_F(ZelTest, DistanceTotalsAlongATrip) {
    Dist* m = MakeMethod<Dist>();
    Dist* y = MakeCyclic<Dist>();
    // Raised before each use, so the first cycle runs at 1 ms and not at the time 0 that never
    // counts as grown.
    uint64_t t = 0;
    for (double x : {3000.0, 3500.0, 3999.0, 200.0, 1500.0, 1400.0}) {
        const Distance a = StepDistance(m, x);
        const Distance b = CycleDistance(y, x, t += kMs);
        EXPECT_EQ(a.flag, b.flag);
        EXPECT_EQ(std::memcmp(&a.r, &b.r, sizeof a.r), 0) << "roads differ at " << x;
    }
    // Forward: 500 + 499 + 201 over the end (200 - 3999 + 4000) + 1300 = 2500 mm. Backward: 1500
    // to 1400, 100 mm. The total is the sum of both, 2.6 m.
    const ZelDistanceRecord r = Totals(m);
    EXPECT_TRUE(Near(r.total, 2.6)) << r.total;
    EXPECT_TRUE(Near(r.forward, 2.5)) << r.forward;
    EXPECT_TRUE(Near(r.backward, 0.1)) << r.backward;
    {
        SCOPED_TRACE("standing still: flag set, totals unchanged (also Call twice)");
        const Distance a = StepDistance(m, 1400);
        EXPECT_EQ(a.flag, 1);
        EXPECT_EQ(a.r.total, r.total);
        bool flag = false;
        ZelDistanceRecord o{};
        // Call without a new setChannelValue works on the position set last. The difference is 0,
        // so repeating it adds nothing, yet it counts as a step and sets the flag.
        ASSERT_EQ(m->Call(&flag, &o.total, &o.forward, &o.backward, &o.exponent, &o.unitWord), S_OK);
        EXPECT_TRUE(flag);
        EXPECT_EQ(o.total, r.total);
    }
    {
        SCOPED_TRACE("Reset zeroes the totals and forgets the reference");
        EXPECT_EQ(m->Reset(), S_OK);
        EXPECT_EQ(Totals(m).total, 0.0);
        const Distance a = StepDistance(m, 100);
        EXPECT_EQ(a.flag, 0);
        EXPECT_EQ(a.r.total, 0.0) << "the next sample adds nothing";
    }
    {
        SCOPED_TRACE("entering OP does the same");
        ASSERT_EQ(GoTo(y, QX_STATE_SAFEOP), S_OK);
        ASSERT_EQ(GoTo(y, QX_STATE_OP), S_OK);
        // The clock restarts at 1 ns although the previous run ended at 6 ms. The sample still
        // counts, as the 50 mm added by the next cycle show, so entering OP also forgets the time
        // of the last cycle.
        const Distance b = CycleDistance(y, 100, 1);
        EXPECT_EQ(b.flag, 0);
        EXPECT_EQ(b.r.total, 0.0);
        EXPECT_EQ(b.r.unitWord, 0x1u);
        EXPECT_TRUE(Near(CycleDistance(y, 150, 2).r.forward, 0.05));
    }
    {
        SCOPED_TRACE("the reset input resets in every cycle");
        producer.Write<uint8_t>(0, kAtReset, 1);
        // The input acts by level, not by edge: with an edge the second of these cycles would add
        // 100 mm. Each cycle resets first and then takes its position as the new reference, which
        // is why the cycle after the last one measures from 500 mm.
        for (uint64_t i = 3; i < 6; ++i) EXPECT_EQ(CycleDistance(y, 100.0 * i, i).r.total, 0.0);
        producer.Write<uint8_t>(0, kAtReset, 0);
        EXPECT_TRUE(Near(CycleDistance(y, 600, 6).r.total, 0.1)) << "from the last reset cycle's 500 mm";
    }
}

TEST_F(ZelTest, CallerRecordIsUsedInPlace) {
    // The spare bytes keep the pointer shifted by 4 further down inside this object for the whole
    // length of a record.
    struct alignas(8) Held {
        ZelDistanceRecord r;
        uint8_t spare[8];
    };
    Held caller{};
    caller.r = ZelDistanceRecord{7, 7, 7, 5, 0x77};
    Dist* m = MakeMethod<Dist>();
    ASSERT_TRUE(m->RecordBlock().Owned());
    StepDistance(m, 100);
    // The parameter's value is the address itself, hence the size of 8. From here on the module
    // writes into the test's variable, which therefore has to live as long as the module uses it.
    ASSERT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 8, &caller.r, 0), S_OK);
    EXPECT_FALSE(m->RecordBlock().Owned());
    EXPECT_EQ(Totals(m).total, 7.0) << "the caller's content is used as it stands";
    // Reset rewrites the whole record, exponent and unit word included, and forgets the reference.
    // The first step after it therefore adds nothing, and the 0.2 m below comes from 100 to 300 mm
    // alone.
    EXPECT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(caller.r.total, 0.0);
    EXPECT_EQ(caller.r.exponent, 0);
    EXPECT_EQ(caller.r.unitWord, 0x1u);
    StepDistance(m, 100);
    StepDistance(m, 300);
    EXPECT_TRUE(Near(caller.r.forward, 0.2)) << "the step writes the caller's record";

    // A record not 8-aligned would be written with aligned moves: refused.
    uint8_t* misaligned = reinterpret_cast<uint8_t*>(&caller) + 4;
    EXPECT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 8, misaligned, 0), E_INVALIDARG);
    EXPECT_EQ(m->RecordBlock().Get(), &caller.r) << "the previous record is still used";
    EXPECT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 4, &caller.r, 0), QX_E_INVALIDSIZE);

    const ZelDistanceRecord before = caller.r;
    // The module made last is the last entry. It leaves the list before being released by hand, so
    // that the fixture does not release it a second time.
    made.pop_back();
    EXPECT_EQ(Com(m)->Release(), 0u);
    EXPECT_EQ(std::memcmp(&before, &caller.r, sizeof before), 0) << "destroying the module leaves it alone";
}

TEST_F(ZelTest, WithoutARecordEveryUseAnswersNoResultBlock) {
    // Depends on the order in which a module allocates while it is made. If that order changes,
    // another allocation fails and the ASSERT on Held below stops the test. Reaching OP does not
    // need the record; its absence shows when it is used.
    host.allocator.FailNth(3);  // the module's block, its name, then its own record
    Dist* m = MakeCyclic<Dist>();
    host.allocator.FailNth(0);
    ASSERT_FALSE(m->RecordBlock().Held());
    EXPECT_EQ(CycleDistance(m, 100, 1).hr, ORV_E_NORESULTBLOCK) << "step";
    producer.Write<uint8_t>(0, kAtEnable, 0);
    EXPECT_EQ(CycleDistance(m, 100, 2).hr, ORV_E_NORESULTBLOCK) << "disabled cycle";
    producer.Write<uint8_t>(0, kAtEnable, 1);
    EXPECT_EQ(m->Reset(), ORV_E_NORESULTBLOCK);
    // Needed before the next two calls: in OP they would answer ORV_E_INCYCLICMODE and hide the
    // code looked for here.
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    double t = 0, f = 0, b = 0;
    int32_t e = 0;
    uint32_t u = 0;
    bool flag = true;
    EXPECT_EQ(m->getResults(&t, &f, &b, &e, &u), ORV_E_NORESULTBLOCK);
    EXPECT_EQ(m->Call(&flag, &t, &f, &b, &e, &u), ORV_E_NORESULTBLOCK);
    EXPECT_FALSE(flag);
    {
        SCOPED_TRACE("a null record drops the one held");
        Dist* n = MakeMethod<Dist>();
        StepDistance(n, 100);
        ASSERT_EQ(Com(n)->QxSetObjPara(kParaCallerBlock, 8, nullptr, 0), S_OK);
        EXPECT_FALSE(n->RecordBlock().Held());
        EXPECT_EQ(StepDistance(n, 200).hr, ORV_E_NORESULTBLOCK);
        EXPECT_EQ(n->getResults(&t, &f, &b, &e, &u), ORV_E_NORESULTBLOCK);
        EXPECT_EQ(n->Reset(), ORV_E_NORESULTBLOCK);
    }
    {
        SCOPED_TRACE("a caller's record brings it back");
        // Lives in this block only, while the module keeps its address. That is why the module is
        // taken down at the end of the block and not left to the fixture.
        alignas(8) ZelDistanceRecord caller{};
        ASSERT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 8, &caller, 0), S_OK);
        EXPECT_EQ(m->Reset(), S_OK);
        StepDistance(m, 100);
        EXPECT_TRUE(Near(StepDistance(m, 200).r.forward, 0.1));
        EXPECT_TRUE(Near(caller.forward, 0.1));
        // Values that differ from the expected ones, to show that entering OP rewrites the
        // exponent and unit word and not the totals alone.
        caller.exponent = 9;
        caller.unitWord = 0x55;
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        EXPECT_EQ(caller.total, 0.0) << "entering OP zeroes the caller's record";
        EXPECT_EQ(caller.exponent, 0);
        EXPECT_EQ(caller.unitWord, 0x1u);
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        // Searched for, because another module was made after this one and the last entry is not
        // it.
        made.erase(std::find(made.begin(), made.end(), Com(m)));
        Com(m)->QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
        EXPECT_EQ(Com(m)->Release(), 0u);
    }
}

// ---------------------------------------------------------------------------
// Parameters and codes
// ---------------------------------------------------------------------------
TEST_F(ZelTest, ModuloLengthParameter) {
    {
        SCOPED_TRACE("0 is refused, the old length kept");
        Vel* m = Make<Vel>();
        // Set to something other than the default first, so that keeping the old length can be
        // told from falling back to 4000.
        ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaModuloLength, 1000), S_OK);
        EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaModuloLength, 0), ORV_E_MODULOLENGTH);
        EXPECT_EQ(ReadLength(m), 1000u);
        EXPECT_EQ(SetPara<uint16_t>(Com(m), kParaModuloLength, 1000), QX_E_INVALIDSIZE);
    }
    {
        SCOPED_TRACE("a write before Configure: getResults works, Call does not");
        Acc* m = Make<Acc>();
        ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaModuloLength, 4000), S_OK) << "the default: unchanged";
        double x = 0;
        int32_t e = 0;
        uint32_t u = 0;
        bool flag = true;
        EXPECT_EQ(m->getResults(&x, &e, &u), ORV_E_NOTCONFIGURED) << "an unchanged value configures nothing";
        // A changed length is enough for getResults, but Call waits for Configure. A write of the
        // length therefore does not replace Configure on the method road.
        ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaModuloLength, 2000), S_OK);
        EXPECT_EQ(m->getResults(&x, &e, &u), S_OK);
        EXPECT_EQ(m->Call(1, &flag, &x, &e, &u), ORV_E_NOTCONFIGURED);
        EXPECT_FALSE(flag);
    }
    {
        SCOPED_TRACE("a new length keeps the motion state and moves the marks");
        Vel* m = MakeMethod<Vel>(4000);
        StepMotion(m, 3500, 1 * kMs);
        ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaModuloLength, 3600), S_OK);
        // With 3600 mm the marks are 900 and 2700, so 3500 to 100 crosses the end: -3400 + 3600 =
        // 200 mm in 1 ms. With the old length it would be 600 mm. The sample taken before the
        // change still serves as reference.
        const Motion o = StepMotion(m, 100, 2 * kMs);
        EXPECT_TRUE(Near(o.value, 200.0)) << "crossed the end of a 3600 mm track: " << o.value;
    }
    {
        SCOPED_TRACE("Configure(0) unconfigures, the distance's totals stay");
        Dist* m = MakeMethod<Dist>();
        StepDistance(m, 100);
        StepDistance(m, 600);
        // Unlike a parameter write of 0, which keeps the old length, this stores the 0 and leaves
        // the module unconfigured until a valid Configure. The totals are not touched by either
        // call.
        EXPECT_EQ(m->Configure(0), ORV_E_MODULOLENGTH);
        EXPECT_EQ(ReadLength(m), 0u) << "Configure keeps what it was given";
        bool flag = true;
        ZelDistanceRecord r{};
        EXPECT_EQ(m->Call(&flag, &r.total, &r.forward, &r.backward, &r.exponent, &r.unitWord), ORV_E_NOTCONFIGURED);
        ASSERT_EQ(m->Configure(4000), S_OK);
        EXPECT_TRUE(Near(Totals(m).total, 0.5));
    }
}

TEST_F(ZelTest, Codes) {
    const double v = 1.0;
    double x = 0, a = 0, b = 0;
    int32_t e = 0;
    uint32_t u = 0;
    bool flag = true;
    uint8_t byte = 1;
    // Generic over the module class, because the same id is accepted by the distance and refused
    // by the velocity and the acceleration.
    auto write02 = [&](auto* m) { return SetPara<uint8_t>(Com(m), 0x02040002, 1); };
    auto read02 = [&](auto* m) {
        uint32_t length = 1;
        void* data = &byte;
        return Com(m)->QxGetObjPara(0x02040002, &length, &data, 0);
    };
    // Each case makes a module of its own, so none depends on what another left behind. The calls
    // run in the loop below, under the trace that names them. An unknown type has two codes: one
    // from setChannelValue, another from the type-code parameter.
    struct Case {
        const char* what;
        std::function<HRESULT()> run;
        HRESULT want;
    } cases[] = {
        {"setChannelValue before Configure", [&] { return Make<Vel>()->setChannelValue(&v, 8, 14); },
         ORV_E_NOTCONFIGURED},
        {"getResults before Configure", [&] { return Make<Acc>()->getResults(&x, &e, &u); }, ORV_E_NOTCONFIGURED},
        {"null position", [&] { return MakeMethod<Acc>()->setChannelValue(nullptr, 8, 14); }, ORV_E_NULLARG},
        {"unknown type", [&] { return MakeMethod<Dist>()->setChannelValue(&v, 8, 16); }, ORV_E_TYPENOTSUPPORTED},
        {"type-code parameter 16", [&] { return SetPara<uint16_t>(Com(Make<Dist>()), kParaTypeCode1, 16); },
         ORV_E_TYPECODE},
        {"velocity Call, null unit word", [&] { return MakeMethod<Vel>()->Call(1, &flag, &x, &e, nullptr); },
         ORV_E_NULLARG},
        {"acceleration getResults, null value", [&] { return MakeMethod<Acc>()->getResults(nullptr, &e, &u); },
         ORV_E_NULLARG},
        {"distance Call, null backward", [&] { return MakeMethod<Dist>()->Call(&flag, &x, &a, nullptr, &e, &u); },
         ORV_E_NULLARG},
        {"distance getResults, null total", [&] { return MakeMethod<Dist>()->getResults(nullptr, &a, &b, &e, &u); },
         ORV_E_NULLARG},
        {"0x02040002 on the velocity, written", [&] { return write02(Make<Vel>()); }, QX_E_INVALIDPARAID},
        {"0x02040002 on the velocity, read", [&] { return read02(Make<Vel>()); }, QX_E_INVALIDPARAID},
        {"0x02040002 on the acceleration, written", [&] { return write02(Make<Acc>()); }, QX_E_INVALIDPARAID},
        {"0x02040002 on the acceleration, read", [&] { return read02(Make<Acc>()); }, QX_E_INVALIDPARAID},
        {"0x02040002 on the distance, written", [&] { return write02(Make<Dist>()); }, S_OK},
        {"area 2", [&] { return Make<Dist>()->GetDataArea(2, 0, &u, nullptr, 0); }, QX_E_INVALIDPARAM},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.run(), k.want);
    }
    {
        SCOPED_TRACE("a null output writes nothing");
        Vel* m = MakeMethod<Vel>();
        StepMotion(m, 100, kMs);
        const double in = 200;
        ASSERT_EQ(m->setChannelValue(&in, 8, kTypeFloat64), S_OK);
        double out = -1;
        // Pointers are checked before anything is computed or written, so even the valid value
        // pointer stays untouched. Had the step run, the module would hold 100 m/s, from 100 mm in
        // 1 ms.
        EXPECT_EQ(m->Call(2 * kMs, &flag, &out, nullptr, &u), ORV_E_NULLARG);
        EXPECT_EQ(out, -1);
        EXPECT_EQ(Held(m), 0.0) << "no step ran";
    }
}

TEST_F(ZelTest, WhileRegisteredOnlyResetAndConfigureRun) {
    Vel* m = MakeCyclic<Vel>();
    CycleMotion(m, 100, kMs);
    ASSERT_TRUE(Near(CycleMotion(m, 200, 2 * kMs).value, 100.0));
    const double v = 1.0;
    double x = -1;
    int32_t e = -1;
    uint32_t u = 0;
    bool flag = true;
    // On the task the cycle owns the module's state, so calls that feed or read it are refused and
    // leave their outputs as they were.
    EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), ORV_E_INCYCLICMODE);
    EXPECT_EQ(m->Call(3 * kMs, &flag, &x, &e, &u), ORV_E_INCYCLICMODE);
    EXPECT_EQ(m->getResults(&x, &e, &u), ORV_E_INCYCLICMODE);
    EXPECT_EQ(x, -1);
    {
        SCOPED_TRACE("disabled: the held velocity, flag 0");
        producer.Write<uint8_t>(0, kAtEnable, 0);
        // A disabled cycle reports the held velocity with the flag at 0 and takes no step, so the
        // jump to 900 mm does not show.
        const Motion o = CycleMotion(m, 900, 3 * kMs);
        EXPECT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.flag, 0);
        EXPECT_TRUE(Near(o.value, 100.0));
        producer.Write<uint8_t>(0, kAtEnable, 1);
    }
    EXPECT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(CycleMotion(m, 300, 4 * kMs).flag, 0) << "Reset forgot the reference";
    EXPECT_EQ(m->Configure(2000), S_OK);
    // 300 to 400 mm in 1 ms, measured from the sample taken before Configure. With 2000 mm the
    // marks are 500 and 1500, so this is no crossing.
    EXPECT_TRUE(Near(CycleMotion(m, 400, 5 * kMs).value, 100.0)) << "Configure keeps the motion state";
}

}  // namespace
