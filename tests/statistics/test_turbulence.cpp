// Turbulence intensity module: blocks of N samples on both roads (method
// calls, and cycles of the test host's task with value, time, enable and
// reset linked to a producer), window changes, reset, the codes, refusals
// while registered and the out-of-memory path.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvwtturbulence.h"
#include "tests/statistics/onechannel.h"

namespace {

using namespace qxonech;
using qxprobe::SetPara;
using Turb = CQxOrvWtTurbulence_1Ch;

constexpr uint32_t kProducerId = 0x01020041, kTaskId = 0x02010041, kFirstModuleId = 0x01010200;
// The standard deviation and intensity of 1, 2, 3. The squared deviations add up to 2 and are
// divided by N, not N - 1: sqrt(2 / 3) = 0.8165, and over the mean 2 that is 0.4082.
const double kSd123 = 0.816496580927726, kTi123 = 0.408248290463863;

// One step's outputs.
struct Out {
    // Not compared in the tables of expected outputs, where it is just a filler in front of the
    // other fields.
    HRESULT hr;
    uint8_t flag;
    double mean, sd, ti;
};

// NaN and infinity are settled before the subtraction, because infinity minus infinity is NaN and
// would fail every comparison. A NaN matches any NaN, an infinity must have the same sign, and
// tolerance 0 asks for equality.
bool Near(double got, double want, double tolerance) {
    if (std::isnan(want)) return std::isnan(got);
    if (std::isinf(want)) return got == want;
    return std::fabs(got - want) <= tolerance;
}

// Runs one module on either road: Step() calls its methods, Cycle() runs the task with linked
// inputs. Both return an Out, so a test can compare them field by field.
class TurbulenceTest : public OneChannelTest<Turb> {
protected:
    TurbulenceTest() : OneChannelTest(kProducerId, kTaskId, kFirstModuleId, "turbulence") {}

    // The window is configured when the module registers.
    Turb* MakeCyclic(uint32_t window) {
        return OneChannelTest::MakeCyclic(
            [window](IQxComObject* com) { EXPECT_EQ(SetPara(com, kParaTurbulenceWindow, window), S_OK); });
    }
    // A cycle at t (0: the next time) without moving the suite's clock.
    Out Cycle(Turb* m, double x, uint64_t t = 0) {
        const uint64_t now = time;
        const HRESULT hr = OneChannelTest::Cycle(x, t);
        // Put back only for an explicit time; with t = 0 the clock has to move on, or the next
        // cycle would find a time that has not grown.
        if (t) time = now;
        // Area 1 keeps the last outputs when a cycle takes no step, so a flag of 1 may stem from
        // an earlier cycle.
        const TurbulenceOutputs& o = qxprobe::Area1<TurbulenceOutputs>(m);
        return Out{hr, o.newValue, o.mean, o.sd, o.intensity};
    }
    // Stores the value, then lets Call count it. The two are separate in the module: a second Call
    // without a new value counts the old one again.
    static Out Step(Turb* m, double x, uint64_t timestamp = 0) {
        Out o{};
        EXPECT_EQ(m->setChannelValue(&x, 8, kTypeFloat64), S_OK);
        // Starts as true, so a step that leaves the flag unwritten looks like a finished block and
        // fails the test.
        bool flag = true;
        o.hr = m->Call(timestamp, &flag, &o.mean, &o.sd, &o.ti);
        o.flag = flag ? 1 : 0;
        return o;
    }
    static std::vector<double> Results(Turb* m) {
        // -1 is no result these tests expect, so outputs left unwritten are noticed.
        std::vector<double> r(3, -1.0);
        EXPECT_EQ(m->getResults(&r[0], &r[1], &r[2]), S_OK);
        return r;
    }
};

TEST_F(TurbulenceTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvWtTurbulence_1Ch;
    // Wraps the template so that the calls below stay short. The slots are fixed by the order of
    // declaration, and callers of the interface depend on them.
    const auto slot = [](auto method) { return Slot(method); };
    EXPECT_EQ(slot(&I::Reset), 3u);
    EXPECT_EQ(slot(&I::setChannelValue), 4u);
    EXPECT_EQ(slot(&I::Call), 5u);
    EXPECT_EQ(slot(&I::getResults), 6u);
    EXPECT_EQ(slot(&I::Configure), 7u);
    EXPECT_TRUE(I::kIid == (GUID{0x02040801, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(Turb::kClassId == CLSID_CQxOrvWtTurbulence_1Ch);
    Turb* m = Make();
    void* itf = nullptr;
    ASSERT_EQ(Com(m)->QueryInterface(&I::kIid, &itf), S_OK);
    EXPECT_EQ(itf, static_cast<I*>(m));
    // Gives back the reference that QueryInterface added; without it the module's count would stay
    // one too high.
    static_cast<I*>(itf)->Release();
    for (uint32_t area : {0u, 1u, 2u}) {
        uint32_t size = 0;
        // Areas 0 and 1 exist and report their sizes. Area 2 is refused and leaves the size at 0.
        EXPECT_EQ(m->GetDataArea(area, 0, &size, nullptr, 0), area < 2 ? S_OK : QX_E_INVALIDPARAM);
        EXPECT_EQ(size, area == 0 ? 24u : area == 1 ? 32u : 0u);
    }
}

// ---------------------------------------------------------------------------
// Blocks
// ---------------------------------------------------------------------------
TEST_F(TurbulenceTest, BlocksGiveTheirResultsOnBothRoads) {
    // One expected row per sample. Between blocks the outputs repeat the last finished block with
    // flag 0. With N = 2, the samples 1, NaN, 3 close at the third: mean 2, deviation 1, intensity
    // 0.5. The row near 1e8 guards the way the deviation is summed: the plain squares add up to
    // about 3e16, where doubles lie 4 apart, too coarse for a sum of squared deviations of 2.
    struct Case {
        const char* what;
        uint32_t window;
        std::vector<double> samples;
        std::vector<Out> want;  // hr unused
        double tolerance;
    } cases[] = {
        {"N = 3, samples 1, 2, 3, 4",
         3,
         {1, 2, 3, 4},
         {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 1, 2, kSd123, kTi123}, {0, 0, 2, kSd123, kTi123}},
         1e-15},
        {"N = 1: every sample a block, zero mean NaN", 1, {5, 0}, {{0, 1, 5, 0, 0}, {0, 1, 0, 0, kNaN}}, 0.0},
        {"a block with mean 0", 2, {-1, 1}, {{0, 0, 0, 0, 0}, {0, 1, 0, 1, kInf}}, 0.0},
        {"a NaN is not counted",
         2,
         {1, kNaN, 3, 4},
         {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 1, 2, 1, 0.5}, {0, 0, 2, 1, 0.5}},
         1e-15},
        {"an infinity is counted and spoils only its block",
         2,
         {1, kInf, 1, 3},
         {{0, 0, 0, 0, 0}, {0, 1, kInf, kNaN, kNaN}, {0, 0, kInf, kNaN, kNaN}, {0, 1, 2, 1, 0.5}},
         1e-15},
        {"far from zero",
         3,
         {1e8 + 1, 1e8 + 2, 1e8 + 3},
         {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 1, 1e8 + 2, kSd123, kSd123 / (1e8 + 2)}},
         1e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The method module gets its window through Configure, the cyclic one through the
        // parameter, so both ways of setting it are covered.
        Turb* method = Make();
        ASSERT_EQ(method->Configure(c.window), S_OK);
        Turb* cyclic = MakeCyclic(c.window);
        for (size_t i = 0; i < c.samples.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "sample " << i + 1);
            const Out m = Step(method, c.samples[i]);
            const Out y = Cycle(cyclic, c.samples[i]);
            EXPECT_EQ(m.hr, S_OK);
            EXPECT_EQ(y.hr, S_OK);
            EXPECT_EQ(m.flag, y.flag);
            // The roads are compared with each other without a tolerance; the tolerance below is
            // for the worked values alone.
            EXPECT_TRUE(Same(m.mean, y.mean) && Same(m.sd, y.sd) && Same(m.ti, y.ti)) << "roads differ";
            const Out& w = c.want[i];
            EXPECT_EQ(m.flag, w.flag);
            // The allowance is relative plus absolute: for a mean of 2 and 1e-15 it is 3e-15. The
            // absolute part keeps it above zero when the mean is 0.
            EXPECT_TRUE(Near(m.mean, w.mean, c.tolerance * std::fabs(w.mean) + c.tolerance)) << m.mean;
            EXPECT_TRUE(Near(m.sd, w.sd, c.tolerance)) << m.sd;
            EXPECT_TRUE(Near(m.ti, w.ti, c.tolerance)) << m.ti;
        }
        // Takes this module out of OP before the next case creates another one for the same task.
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

TEST_F(TurbulenceTest, NewWindowDropsABlockThatReachesItOrLetsItGrow) {
    // An open block survives a new window only if its count is still below it. With 1, 2, 3 open
    // and a window of 3, the block is dropped without a result and 10, 20, 30 give 20. With 1 open
    // and a window raised to 3, the samples 2, 3 complete it: (1 + 2 + 3) / 3 = 2.
    struct Case {
        const char* what;
        uint32_t first, second;
        std::vector<double> before, after;
        double mean;  // of the block the last sample closes
    } cases[] = {
        {"lowered to the count: the open block is dropped", 4, 3, {1, 2, 3}, {10, 20, 30}, 20},
        {"lowered below the count", 4, 2, {1, 2, 3}, {10, 20}, 15},
        {"raised: the open block goes on", 2, 3, {1}, {2, 3}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Turb* m = Make();
        ASSERT_EQ(m->Configure(c.first), S_OK);
        // These samples must leave the block open; a flag here would mean that the case does not
        // test an open block.
        for (double x : c.before) ASSERT_EQ(Step(m, x).flag, 0);
        // Written as a parameter to a module that is already configured, so the block in progress
        // is kept where it fits.
        ASSERT_EQ(SetPara(Com(m), kParaTurbulenceWindow, c.second), S_OK);
        Out o{};
        for (size_t i = 0; i < c.after.size(); ++i) {
            o = Step(m, c.after[i]);
            // The flag must come with the last sample and not sooner, which shows how many samples
            // the block still held.
            EXPECT_EQ(o.flag, i + 1 == c.after.size() ? 1 : 0) << "sample " << i;
        }
        EXPECT_EQ(o.mean, c.mean);
    }
}

TEST_F(TurbulenceTest, ResetZeroesTheResultsButKeepsTheLastBlock) {
    Turb* m = Make();
    ASSERT_EQ(m->Configure(2), S_OK);
    Step(m, 1);
    ASSERT_EQ(Step(m, 3).flag, 1);
    // Would give a mean of 52.5 with the 5 below if Reset did not empty the block.
    Step(m, 100);  // an open block
    EXPECT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(Results(m), (std::vector<double>{0, 0, 0}));
    // Reset zeroes what getResults reads, but the finished block's own values stay: the next Call
    // hands out mean 2 and deviation 1 of the block 1, 3 again.
    const Out o = Step(m, 5);
    EXPECT_EQ(o.flag, 0) << "the open block was emptied: 5 starts a new one";
    EXPECT_EQ(o.mean, 2);
    EXPECT_EQ(o.sd, 1);
    EXPECT_EQ(o.ti, 0.5);
    EXPECT_EQ(Step(m, 7).mean, 6);
}

TEST_F(TurbulenceTest, CallTwiceAddsTwiceAndTheTimestampIsNotUsed) {
    Turb* m = Make();
    ASSERT_EQ(m->Configure(2), S_OK);
    const double x = 4.0;
    // Set once for both calls. The block of two is then 4, 4, with mean 4 and deviation 0, and the
    // second timestamp is lower than the first without any effect.
    ASSERT_EQ(m->setChannelValue(&x, 8, kTypeFloat64), S_OK);
    bool flag = false;
    double mean = 0, sd = 0, ti = 0;
    ASSERT_EQ(m->Call(99, &flag, &mean, &sd, &ti), S_OK);
    EXPECT_FALSE(flag);
    ASSERT_EQ(m->Call(1, &flag, &mean, &sd, &ti), S_OK);
    EXPECT_TRUE(flag);
    EXPECT_EQ(mean, 4.0);
    EXPECT_EQ(sd, 0.0);
}

// ---------------------------------------------------------------------------
// Codes
// ---------------------------------------------------------------------------
TEST_F(TurbulenceTest, Codes) {
    const double v = 1.0;
    double a = 0, b = 0, c = 0;
    bool flag = true;
    // Every case starts from a new module that has no window. The larger refused window,
    // 0x80000000, is 2147483648, one more than a signed 32-bit count can hold.
    struct Case {
        const char* what;
        std::function<HRESULT(Turb*)> run;
        HRESULT want;
    } cases[] = {
        {"window 0 by parameter", [](Turb* m) { return SetPara<uint32_t>(Com(m), kParaTurbulenceWindow, 0); },
         ORV_E_WINDOWRANGE},
        {"a window beyond the signed block count",
         [](Turb* m) { return SetPara<uint32_t>(Com(m), kParaTurbulenceWindow, 0x80000000u); }, ORV_E_WINDOWRANGE},
        {"Configure with window 0", [](Turb* m) { return m->Configure(0); }, ORV_E_WINDOWRANGE},
        {"a window of the wrong length",
         [](Turb* m) { return SetPara<uint16_t>(Com(m), kParaTurbulenceWindow, 3); }, QX_E_INVALIDSIZE},
        {"type code 16", [](Turb* m) { return SetPara<uint16_t>(Com(m), kParaTypeCode1, 16); }, ORV_E_TYPECODE},
        {"setChannelValue before Configure", [&](Turb* m) { return m->setChannelValue(&v, 8, 14); },
         ORV_E_NOTCONFIGURED},
        {"Call before Configure", [&](Turb* m) { return m->Call(0, &flag, &a, &b, &c); }, ORV_E_NOTCONFIGURED},
        {"getResults before Configure", [&](Turb* m) { return m->getResults(&a, &b, &c); }, ORV_E_NOTCONFIGURED},
        {"a window write configures the algorithm, not the module",
         [&](Turb* m) {
             // The parameter alone gives getResults something to read, but Call still needs
             // Configure on the method road.
             EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaTurbulenceWindow, 3), S_OK);
             EXPECT_EQ(m->getResults(&a, &b, &c), S_OK);
             return m->Call(0, &flag, &a, &b, &c);
         },
         ORV_E_NOTCONFIGURED},
        {"Configure with 0 unconfigures",
         [&](Turb* m) {
             // A refused Configure leaves the module unconfigured even after a good one. A refused
             // parameter write behaves differently and keeps the old window, as checked further
             // down.
             EXPECT_EQ(m->Configure(3), S_OK);
             EXPECT_EQ(m->Configure(0), ORV_E_WINDOWRANGE);
             return m->Call(0, &flag, &a, &b, &c);
         },
         ORV_E_NOTCONFIGURED},
        {"setChannelValue with null data",
         [&](Turb* m) {
             m->Configure(1);
             return m->setChannelValue(nullptr, 8, 14);
         },
         ORV_E_NULLARG},
        {"Call with a null output",
         [&](Turb* m) {
             m->Configure(1);
             return m->Call(0, &flag, &a, nullptr, &c);
         },
         ORV_E_NULLARG},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.run(Make()), k.want);
    }
    {
        SCOPED_TRACE("a refused window keeps the old one; a refused type code stays stored");
        Turb* m = Make();
        ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaTurbulenceWindow, 5), S_OK);
        // The two parameters treat a refusal differently: the window stays 5, while the type code
        // 20 is stored and can be read back although the write answered ORV_E_TYPECODE.
        ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaTurbulenceWindow, 0), ORV_E_WINDOWRANGE);
        ASSERT_EQ(SetPara<uint16_t>(Com(m), kParaTypeCode1, 0), S_OK) << "the default 0 again";
        ASSERT_EQ(SetPara<uint16_t>(Com(m), kParaTypeCode1, 20), ORV_E_TYPECODE);
        uint32_t window = 0, length = 4;
        void* data = &window;
        ASSERT_EQ(Com(m)->QxGetObjPara(kParaTurbulenceWindow, &length, &data, 0), S_OK);
        EXPECT_EQ(window, 5u);
        uint16_t type = 0;
        length = 2;
        data = &type;
        ASSERT_EQ(Com(m)->QxGetObjPara(kParaTypeCode1, &length, &data, 0), S_OK);
        EXPECT_EQ(type, 20);
    }
    {
        SCOPED_TRACE("an unknown type stores 0.0");
        Turb* m = Make();
        ASSERT_EQ(m->Configure(1), S_OK);
        // Leaves 9 as the stored value, so the mean of 0 below can come neither from it nor from
        // the refused 1.0.
        ASSERT_EQ(Step(m, 9).mean, 9);
        EXPECT_EQ(m->setChannelValue(&v, 8, 16), ORV_E_TYPENOTSUPPORTED);
        double mean = -1, sd = 0, ti = 0;
        ASSERT_EQ(m->Call(0, &flag, &mean, &sd, &ti), S_OK);
        EXPECT_EQ(mean, 0.0);
    }
    {
        SCOPED_TRACE("parameter 0x02040002 is kept");
        Turb* m = Make();
        ASSERT_EQ(SetPara<uint8_t>(Com(m), 0x02040002, 7), S_OK);
        uint8_t byte = 0;
        uint32_t length = 1;
        void* data = &byte;
        ASSERT_EQ(Com(m)->QxGetObjPara(0x02040002, &length, &data, 0), S_OK);
        EXPECT_EQ(byte, 7);
    }
}

TEST_F(TurbulenceTest, WhileRegisteredOnlyResetAndConfigureRun) {
    Turb* m = MakeCyclic(2);
    Cycle(m, 1);
    ASSERT_EQ(Cycle(m, 3).flag, 1);
    const double v = 1.0;
    // Set to -1 so that the check on a shows that a refused call writes no result.
    double a = -1, b = -1, c = -1;
    bool flag = true;
    EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), ORV_E_INCYCLICMODE);
    EXPECT_EQ(m->Call(0, &flag, &a, &b, &c), ORV_E_INCYCLICMODE);
    EXPECT_EQ(m->getResults(&a, &b, &c), ORV_E_INCYCLICMODE);
    EXPECT_EQ(a, -1);
    // Configure clears the last input time: the same timestamp steps again.
    EXPECT_EQ(m->Configure(1), S_OK);
    // The time is that of the last cycle, so this steps only because the mark was cleared. With
    // the new window of 1 the single 8 is a whole block.
    const Out o = Cycle(m, 8, time);
    EXPECT_EQ(o.flag, 1);
    EXPECT_EQ(o.mean, 8);
    EXPECT_EQ(m->Reset(), S_OK);
    const Out d = Cycle(m, 6, time);
    EXPECT_EQ(d.mean, 6) << "Reset clears the last input time too";
}

TEST_F(TurbulenceTest, CyclesWithoutGrownTimeDisabledOrInReset) {
    Turb* m = MakeCyclic(2);
    Cycle(m, 1);
    ASSERT_EQ(Cycle(m, 3).flag, 1);
    {
        SCOPED_TRACE("the same time: the value is converted, nothing steps");
        // A time that has not grown takes no step, so 50 stays out of the block and mean 2 of the
        // samples 1, 3 remains.
        const Out o = Cycle(m, 50, time);
        EXPECT_EQ(o.flag, 1) << "area 1 stands, its flag too";
        EXPECT_EQ(o.mean, 2);
    }
    {
        SCOPED_TRACE("disabled: the results, flag 0");
        producer.Write<uint8_t>(0, kAtEnable, 0);
        const Out o = Cycle(m, 50);
        EXPECT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.flag, 0);
        EXPECT_EQ(o.mean, 2);
        producer.Write<uint8_t>(0, kAtEnable, 1);
    }
    {
        SCOPED_TRACE("reset in every cycle: with N = 2 never a result");
        producer.Write<uint8_t>(0, kAtReset, 1);
        // The reset comes before the sample within the cycle, so each block holds just one of its
        // two samples. The 30 is still there when the reset ends, and with 40 it gives (30 + 40) /
        // 2 = 35.
        for (double x : {10.0, 20.0, 30.0}) {
            const Out o = Cycle(m, x);
            EXPECT_EQ(o.flag, 0);
            EXPECT_EQ(o.mean, 2) << "the last block's values";
        }
        producer.Write<uint8_t>(0, kAtReset, 0);
        const Out o = Cycle(m, 40);
        EXPECT_EQ(o.flag, 1);
        EXPECT_EQ(o.mean, 35) << "the sample of the last reset cycle opened the block";
    }
}

TEST_F(TurbulenceTest, FailedAllocationAnswersNoMemory) {
    Turb* m = Make();
    // Makes the first allocation that Configure asks for fail; FailNth(0) below switches the
    // failure off again.
    host.allocator.FailNth(1);
    EXPECT_EQ(m->Configure(3), ORV_E_NOMEMORY);
    host.allocator.FailNth(0);
    double a = 0, b = 0, c = 0;
    bool flag = true;
    // The failed Configure leaves no half-built state: Call is refused and clears the flag, and a
    // later Configure works as on a new module.
    EXPECT_EQ(m->Call(0, &flag, &a, &b, &c), ORV_E_NOTCONFIGURED);
    EXPECT_FALSE(flag);
    ASSERT_EQ(m->Configure(1), S_OK);
    EXPECT_EQ(Step(m, 4).mean, 4);
}

}  // namespace
