// Moving average module: the start modes, extremes, huge and infinite
// samples on both roads (method calls, and cycles of the test host's task);
// NaN, units and exponents; the codes, refusals while registered, disabled and
// reset cycles and the out-of-memory path.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvmovingavg.h"
#include "tests/statistics/onechannel.h"

namespace {

using namespace qxonech;
using qxprobe::SetPara;
using MA = CQxOrvMovingAvg_1Ch;
using QxOrvantaLibrary::MovingAvgResults;

// Common outcome of a method call and a cycle, so that the two can be compared field by field.
struct Out {
    HRESULT hr;
    uint8_t flag;
    MovingAvgResults r;
};

class MovingAvgTest : public OneChannelTest<MA> {
protected:
    MovingAvgTest() : OneChannelTest(0x01020061, 0x02010061, 0x01010260) {}

    // The start mode is written first because the window write is the one that configures the
    // algorithm. Both are set before the module runs in the task.
    MA* MakeCyclicWith(uint32_t n, uint16_t mode) {
        return MakeCyclic([&](IQxComObject* com) {
            EXPECT_EQ(SetPara(com, kParaStartMode, mode), S_OK);
            EXPECT_EQ(SetPara(com, kParaMovingAvgWindow, n), S_OK);
        });
    }
    // Sets the sample and then calls the module. The flag starts at 7, so a 0 or 1 read afterwards
    // was written by Call.
    static Out Step(MA* m, double x, int32_t e = 0, uint32_t u = 0) {
        Value(m, x, e, u);
        Out o{};
        o.flag = 7;
        o.hr = m->Call(&o.flag, &o.r.average, &o.r.minimum, &o.r.maximum, &o.r.exponent, &o.r.unit);
        return o;
    }
    // Passes no time, unlike the tests of the modules that report times; what matters here is that
    // every such cycle counts as a new sample.
    Out CycleOut(MA* m, double x) {
        Out o{};
        o.hr = Cycle(x);
        const MovingAvgOutputs a = Area1<MovingAvgOutputs>(m);
        o.flag = a.newValue;
        o.r = a.results;
        return o;
    }
    // Expects S_OK itself, so it suits configured modules that are stepped by method calls. The
    // start values of -1 and unit word 1 make a missing write visible.
    static MovingAvgResults Held(MA* m) {
        MovingAvgResults r{-1, -1, -1, -1, 1};
        EXPECT_EQ(m->getResults(&r.average, &r.minimum, &r.maximum, &r.exponent, &r.unit), S_OK);
        return r;
    }
};

// Configure comes after the two methods that the cyclic road refuses as well; its slot is pinned
// along with theirs.
TEST_F(MovingAvgTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvMovingAvg_1Ch;
    EXPECT_EQ(Slot(&I::Call), 6u);
    EXPECT_EQ(Slot(&I::getResults), 7u);
    EXPECT_EQ(Slot(&I::Configure), 8u);
    ExpectShape<I>(0x02040111, CLSID_CQxOrvMovingAvg_1Ch, 40);
}

// ---------------------------------------------------------------------------
// Start modes and windows, both roads
// ---------------------------------------------------------------------------
TEST_F(MovingAvgTest, StartModesAndWindowsOnBothRoads) {
    struct Want {
        uint8_t flag;
        double average, minimum, maximum;
    };
    // An empty optional, used in the table for samples whose output is not judged against numbers.
    const std::optional<Want> skip;
    // The modes differ in what fills the window before N samples have come. With N = 4 and a first
    // sample of 8, mode 1 averages it with three zeros to 2, mode 2 fills all places with it and
    // gives 8, mode 3 reports flag 0 until the fourth sample, and mode 4 averages the samples so
    // far, so 8 and then 2 give 5.
    struct Case {
        const char* what;
        uint32_t n;
        uint16_t mode;
        // The huge sample tests how the mean is kept. Doubles near 1e17 are 16 apart, so a plain
        // running sum would lose the 1 and 2 added to it, and subtracting 1e17 later would leave a
        // wrong rest; the table wants exactly (1 + 2 + 3) / 3 = 2. An infinity is harder still:
        // infinity minus infinity is NaN, yet the mean must be 3 once the window holds 2, 3, 4.
        std::vector<double> samples;
        std::vector<std::optional<Want>> want;  // per sample; nullopt: not looked at
    } cases[] = {
        {"N 4, zeros: one sample against three zeros", 4, 1, {8}, {Want{1, 2, 0, 8}}},
        {"N 4, prefilled", 4, 2, {8}, {Want{1, 8, 8, 8}}},
        {"N 4, wait for N", 4, 3, {8, 2, 5, 1}, {Want{0, 0, 0, 0}, Want{0, 0, 0, 0}, Want{0, 0, 0, 0}, Want{1, 4, 1, 8}}},
        {"N 4, mean so far", 4, 4, {8, 2}, {Want{1, 8, 8, 8}, Want{1, 5, 2, 8}}},
        {"N 3: the dropped minimum is found again", 3, 3, {5, 6, 7, 8}, {skip, skip, Want{1, 6, 5, 7}, Want{1, 7, 6, 8}}},
        {"N 3: a huge sample leaves no bias",
         3,
         3,
         {1e17, 1, 2, 3, 4, 5, 6},
         {skip, skip, Want{1, 3.3333333333333332e16, 1, 1e17}, Want{1, 2, 1, 3}, Want{1, 3, 2, 4}, Want{1, 4, 3, 5},
          Want{1, 5, 4, 6}}},
        {"N 3: an infinity in and out",
         3,
         3,
         {1, kInf, 2, 3, 4, 5},
         {skip, skip, Want{1, kInf, 1, kInf}, Want{1, kInf, 2, kInf}, Want{1, 3, 2, 4}, Want{1, 4, 3, 5}}},
        {"N 1, zeros: the window holds only the sample", 1, 1, {5, 3}, {Want{1, 5, 5, 5}, Want{1, 3, 3, 3}}},
        {"N 2, zeros, a negative sample", 2, 1, {-4, 6}, {Want{1, -2, -4, 0}, Want{1, 1, -4, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MA* method = Make();
        // Configure takes window and mode together, whereas the cyclic module gets them as two
        // parameters; both must lead to the same outputs.
        ASSERT_EQ(method->Configure(c.n, c.mode), S_OK);
        MA* cyclic = MakeCyclicWith(c.n, c.mode);
        for (size_t i = 0; i < c.samples.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "sample " << i + 1);
            const Out m = Step(method, c.samples[i]);
            const Out y = CycleOut(cyclic, c.samples[i]);
            EXPECT_EQ(m.hr, S_OK);
            EXPECT_EQ(y.hr, S_OK);
            // The roads are compared before the skip below, so samples without wanted numbers are
            // still checked against each other.
            EXPECT_EQ(m.flag, y.flag);
            EXPECT_TRUE(Same(m.r.average, y.r.average) && Same(m.r.minimum, y.r.minimum) &&
                        Same(m.r.maximum, y.r.maximum))
                << "roads differ";
            if (!c.want[i]) continue;
            const Want& w = *c.want[i];
            EXPECT_EQ(m.flag, w.flag);
            EXPECT_EQ(m.r.average, w.average);
            EXPECT_EQ(m.r.minimum, w.minimum);
            EXPECT_EQ(m.r.maximum, w.maximum);
        }
        // Ends this module's operation before the next case brings another one into the task.
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

TEST_F(MovingAvgTest, NaNUnitsAndExponents) {
    MA* m = Make();
    ASSERT_EQ(m->Configure(3, 3), S_OK);
    // Fills the window of 3 in mode 3, so that it is full, with a held average of 2, before the
    // NaN arrives.
    for (double x : {1.0, 2.0, 3.0}) Step(m, x, 0, 0x1);
    {
        SCOPED_TRACE("NaN: flag 0, outputs 0, the window kept");
        const Out o = Step(m, kNaN, 0, 0x1);
        EXPECT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.flag, 0);
        EXPECT_EQ(o.r.average, 0);
        EXPECT_EQ(o.r.minimum, 0);
        EXPECT_EQ(o.r.maximum, 0);
        EXPECT_EQ(o.r.unit, 0u);
        EXPECT_EQ(Held(m).average, 2) << "the held results stay";
        // The window is now {2, 3, 4}. Had the NaN taken a place, the 2 would have been pushed out
        // and the mean could not be 3.
        EXPECT_EQ(Step(m, 4, 0, 0x1).r.average, 3);
    }
    {
        SCOPED_TRACE("exponent 0 to -3: the window in the new exponent");
        // The new sample pushes out 2000, which leaves 3000, 4000 and 5000 and so the mean 4000.
        const Out o = Step(m, 5000, -3, 0x1);  // window {2, 3, 4} x 1000 then 5000
        EXPECT_EQ(o.flag, 1);
        EXPECT_EQ(o.r.average, 4000);
        EXPECT_EQ(o.r.minimum, 3000);
        EXPECT_EQ(o.r.maximum, 5000);
        EXPECT_EQ(o.r.exponent, -3);
        EXPECT_EQ(o.r.unit, 0x1u);
    }
    {
        SCOPED_TRACE("a NaN with exponent 0 rescales the held results too");
        // The sample itself is dropped but its exponent still counts: the held 4000 and 3000 read
        // as 4 and 3 afterwards.
        EXPECT_EQ(Step(m, kNaN, 0, 0x1).flag, 0);
        const MovingAvgResults r = Held(m);
        EXPECT_EQ(r.average, 4);
        EXPECT_EQ(r.minimum, 3);
        EXPECT_EQ(r.exponent, 0);
        // The window was rescaled along with the held results: 4, 5 and 6 give 5.
        EXPECT_EQ(Step(m, 6, 0, 0x1).r.average, 5);
        Step(m, 6000, -3, 0x1);  // back to -3 for what follows: {5000, 6000, 6000}
    }
    {
        SCOPED_TRACE("a new unit word restarts the window");
        // None of the old values may mix with the new unit word, so 7 is the first of three
        // samples again and the next full mean is (7 + 8 + 9) / 3 = 8.
        const Out o = Step(m, 7, -3, 0x2);
        EXPECT_EQ(o.flag, 0) << "mode 3 waits for N again";
        EXPECT_EQ(Step(m, 8, -3, 0x2).flag, 0);
        const Out full = Step(m, 9, -3, 0x2);
        EXPECT_EQ(full.r.average, 8);
        EXPECT_EQ(full.r.unit, 0x2u);
    }
}

// ---------------------------------------------------------------------------
// Codes
// ---------------------------------------------------------------------------
TEST_F(MovingAvgTest, Codes) {
    MovingAvgResults r{};
    uint8_t flag = 7;
    // Each case gets a fresh module and returns the code under test; checks made on the way sit
    // inside the function. A window is refused at both ends of its range, 0 and 2^29, with the
    // same code.
    struct Case {
        const char* what;
        std::function<HRESULT(MA*)> run;
        HRESULT want;
    } cases[] = {
        {"window 0", [](MA* m) { return SetPara<uint32_t>(Com(m), kParaMovingAvgWindow, 0); }, ORV_E_WINDOWZERO},
        {"window 2^29", [](MA* m) { return SetPara<uint32_t>(Com(m), kParaMovingAvgWindow, 1u << 29); },
         ORV_E_WINDOWZERO},
        {"start mode 5", [](MA* m) { return SetPara<uint16_t>(Com(m), kParaStartMode, 5); }, ORV_E_STARTMODE},
        {"Configure with window 0", [](MA* m) { return m->Configure(0, 1); }, ORV_E_WINDOWZERO},
        {"Configure with mode 0", [](MA* m) { return m->Configure(3, 0); }, ORV_E_STARTMODE},
        {"Call before Configure",
         [&](MA* m) {
             // The shared flag was set to 7 above, so the 0 expected next shows that Call clears
             // it even when it refuses.
             const HRESULT hr = m->Call(&flag, &r.average, &r.minimum, &r.maximum, &r.exponent, &r.unit);
             EXPECT_EQ(flag, 0);
             return hr;
         },
         ORV_E_NOTCONFIGURED},
        {"getResults before Configure",
         [&](MA* m) { return m->getResults(&r.average, &r.minimum, &r.maximum, &r.exponent, &r.unit); },
         ORV_E_NOTCONFIGURED},
        {"the window parameter configures the algorithm, not the module",
         [&](MA* m) {
             EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaMovingAvgWindow, 3), S_OK);
             // getResults is satisfied by the configured algorithm, while Call still asks for a
             // Configure of the module.
             EXPECT_EQ(m->getResults(&r.average, &r.minimum, &r.maximum, &r.exponent, &r.unit), S_OK);
             return m->Call(&flag, &r.average, &r.minimum, &r.maximum, &r.exponent, &r.unit);
         },
         ORV_E_NOTCONFIGURED},
        {"a failed Configure unconfigures",
         [&](MA* m) {
             EXPECT_EQ(m->Configure(3, 1), S_OK);
             // The earlier success does not survive: after this refusal, Call behaves as if the
             // module had never been configured.
             EXPECT_EQ(m->Configure(3, 9), ORV_E_STARTMODE);
             return m->Call(&flag, &r.average, &r.minimum, &r.maximum, &r.exponent, &r.unit);
         },
         ORV_E_NOTCONFIGURED},
        {"Call with a null output",
         [&](MA* m) {
             m->Configure(1, 1);
             // A marker to show that the addresses are checked before anything is written: one
             // null output must leave the valid ones alone.
             r.average = -5;
             const HRESULT hr = m->Call(&flag, &r.average, &r.minimum, nullptr, &r.exponent, &r.unit);
             EXPECT_EQ(r.average, -5) << "nothing written";
             return hr;
         },
         ORV_E_NULLARG},
        {"getResults with a null output",
         [&](MA* m) {
             // Configured first, so that the null address and not the missing configuration
             // decides the code.
             m->Configure(1, 1);
             return m->getResults(nullptr, &r.minimum, &r.maximum, &r.exponent, &r.unit);
         },
         ORV_E_NULLARG},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(k.run(Make()), k.want);
    }
    {
        SCOPED_TRACE("a refused window keeps the stored one");
        MA* m = Make();
        ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaMovingAvgWindow, 5), S_OK);
        ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaMovingAvgWindow, 0), ORV_E_WINDOWZERO);
        // Starting at 0, the value of the refused write, n can only become 5 if the earlier window
        // is still stored.
        uint32_t n = 0, length = 4;
        void* data = &n;
        ASSERT_EQ(Com(m)->QxGetObjPara(kParaMovingAvgWindow, &length, &data, 0), S_OK);
        EXPECT_EQ(n, 5u);
    }
}

TEST_F(MovingAvgTest, FailedAllocationKeepsTheOldWindow) {
    MA* m = Make();
    ASSERT_EQ(m->Configure(2, 4), S_OK);
    Step(m, 4);
    // Makes the next allocation fail, which is one that Configure needs for the larger window.
    host.allocator.FailNth(1);
    EXPECT_EQ(m->Configure(1000, 4), ORV_E_NOMEMORY);
    host.allocator.FailNth(0);
    MovingAvgResults r{};
    uint8_t flag = 1;
    // The failed Configure leaves the module unconfigured, so it refuses to step even though an
    // earlier Configure had succeeded.
    EXPECT_EQ(m->Call(&flag, &r.average, &r.minimum, &r.maximum, &r.exponent, &r.unit), ORV_E_NOTCONFIGURED);
    ASSERT_EQ(m->Configure(2, 4), S_OK);
    // Mode 4 averages the samples so far, so 6 shows an empty start. If the earlier 4 were still
    // in the window, the mean would be 5.
    EXPECT_EQ(Step(m, 6).r.average, 6);
}

// ---------------------------------------------------------------------------
// The cyclic road
// ---------------------------------------------------------------------------
TEST_F(MovingAvgTest, RegisteredDisabledAndResetCycles) {
    MA* m = MakeCyclicWith(2, 3);
    // The first of two samples in mode 3 brings no result yet, so its output is not read.
    Cycle(1);
    ASSERT_EQ(CycleOut(m, 3).r.average, 2);
    MovingAvgResults r{};
    uint8_t flag = 1;
    const double v = 1;
    // While the task drives the module, the inputs and results belong to the cycle, and all three
    // methods are refused with the same code.
    EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), ORV_E_INCYCLICMODE);
    EXPECT_EQ(m->Call(&flag, &r.average, &r.minimum, &r.maximum, &r.exponent, &r.unit), ORV_E_INCYCLICMODE);
    EXPECT_EQ(m->getResults(&r.average, &r.minimum, &r.maximum, &r.exponent, &r.unit), ORV_E_INCYCLICMODE);
    {
        SCOPED_TRACE("disabled: the held results, flag 0");
        producer.Write<uint8_t>(0, kAtEnable, 0);
        // The 50 must not enter the window; the average is still that of 1 and 3.
        const Out o = CycleOut(m, 50);
        EXPECT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.flag, 0);
        EXPECT_EQ(o.r.average, 2);
        producer.Write<uint8_t>(0, kAtEnable, 1);
    }
    {
        SCOPED_TRACE("reset in every cycle: mode 3 never fills N = 2");
        producer.Write<uint8_t>(0, kAtReset, 1);
        // Every cycle empties the window and then takes its own sample, so the count stays at 1.
        // Without the reset, the second of these samples would fill the window and set the flag.
        for (double x : {10.0, 20.0}) EXPECT_EQ(CycleOut(m, x).flag, 0);
        producer.Write<uint8_t>(0, kAtReset, 0);
        // With the reset gone, 20 is kept from the cycle before, and 20 and 40 give 30.
        const Out o = CycleOut(m, 40);
        EXPECT_EQ(o.flag, 1);
        EXPECT_EQ(o.r.average, 30) << "the sample of the last reset cycle is in the window";
    }
    {
        SCOPED_TRACE("a time that has not grown steps nothing");
        const Out o = CycleOut(m, 1000);
        ASSERT_EQ(o.r.average, 520);
        // Written straight into the input image, because Cycle would also move the time on. If
        // this cycle stepped, the window {1000, 7} would give 503.5 instead of 520.
        producer.Write(0, kAtValue, 7.0);
        ASSERT_EQ(task.RunCycle(), S_OK);
        EXPECT_EQ(Area1<MovingAvgOutputs>(m).results.average, 520);
    }
}

TEST_F(MovingAvgTest, WindowWritesUnderARunningTask) {
    // Each write builds a new ring and frees the old one: a cycle inside would read freed memory.
    MA* m = MakeCyclicWith(4, 4);
    // The windows alternate between 3 and 50. The number of samples a cycle finds in the window is
    // not fixed, so the check covers just the range and the order of minimum, average and maximum.
    ReconfigureUnderCycles<MovingAvgOutputs>(
        m, 2000,
        [&](int i) { EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaMovingAvgWindow, i % 2 ? 3 : 50), S_OK); },
        [](const MovingAvgOutputs& o) {
            const auto& r = o.results;
            return r.minimum >= 0 && r.maximum <= 100 && r.minimum <= r.average && r.average <= r.maximum;
        });
}

}  // namespace
