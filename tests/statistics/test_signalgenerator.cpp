// Signal generator: the five waveforms on both roads (method calls, and
// cycles of the test host's task with time, enable and reset linked to a
// producer), settings written as parameters, restarts, refusals, the
// out-of-memory path and settings written while a task cycles the module.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvsignalgenerator.h"
#include "tests/base/probemodule.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using qxprobe::Com;
using qxprobe::SetPara;
using Gen = CQxOrvSignalGenerator_1Ch;

// The producer's one area carries an 8-byte time at offset 0, so the enable and reset bytes follow
// at 8 and 9. The fixture passes these offsets on for the links, and Cycle writes the time through
// the same constant, so both must move together.
constexpr uint32_t kProducerId = 0x01020071, kTaskId = 0x02010071, kFirstModuleId = 0x01010700;
constexpr uint32_t kAtTime = 0, kAtEnable = 8, kAtReset = 9;  // in the producer's area 0
// Serves both as a refused period and as the expected sample of the one-step sawtooth; compare it
// through Same, because NaN is unequal to itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The member order matters: the tests fill this by position as kind, period, cycle time,
// amplitude, offset. The four double defaults must equal the module's own, which
// InterfaceSlotsIdsAndAreas checks. Period over cycle time is the number of steps N, here 1000 /
// 50 = 20.
struct SignalSet {
    uint16_t kind = 2;
    double period = 1000.0, cycleTime = 50.0, amplitude = 1.0, offset = 0.0;
};

// An expected NaN accepts just NaN. A NaN result against an expected number fails too, because
// fabs(NaN) <= tolerance is false. Tolerance 0 asks for equal values.
bool Same(double got, double want, double tolerance) {
    if (std::isnan(want)) return std::isnan(got);
    return std::fabs(got - want) <= tolerance;
}

// The parameter read takes a pointer to the buffer pointer and the buffer length, so v is filled
// through data. A failed read is recorded as a test failure but does not stop the caller, which
// then goes on with whatever v holds, -1 if nothing was written.
double ReadDouble(Gen* m, uint32_t id) {
    double v = -1;
    uint32_t length = 8;
    void* data = &v;
    EXPECT_EQ(Com(m)->QxGetObjPara(id, &length, &data, 0), S_OK);
    return v;
}

// Drives a generator by either road. MakeMethod configures a module that Sample then steps by
// Call; MakeCyclic puts one on the shared task, where Cycle writes a time to the producer, runs
// the task, and the result is read from Area1. The task is expected to hold one module, so a test
// that needs another cyclic module must first take the previous one to SAFEOP.
class SignalGeneratorTest : public qxprobe::HostRoadTest {
protected:
    SignalGeneratorTest()
        : HostRoadTest({.producerId = kProducerId,
                        .taskId = kTaskId,
                        .areas = {16},
                        .timeAt = kAtTime,
                        .enableAt = kAtEnable,
                        .resetAt = kAtReset,
                        .firstModuleId = kFirstModuleId,
                        .name = "generator"}) {}

    Gen* Make() { return HostRoadTest::Make<Gen>(); }
    Gen* MakeMethod(const SignalSet& s) {
        Gen* m = Make();
        EXPECT_EQ(m->Configure(s.kind, s.period, s.cycleTime, s.amplitude, s.offset), S_OK);
        return m;
    }
    // Cyclic mode on the task; the settings by parameter, configured when the module registers.
    Gen* MakeCyclic(const SignalSet& s, bool linked = true) {
        Gen* m = Make();
        IQxComObject* com = Com(m);
        // The module has to know its task before GoTo takes it to OP, since that transition is
        // where it joins the cycle.
        ToTask(com);
        EXPECT_EQ(Write(m, s), S_OK);
        // Without the link, area 0 keeps what construction left there, and the producer's time
        // never reaches the module.
        if (linked) LinkFrame(com);
        EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        // Fails if registration did not happen, and also if an earlier cyclic module is still on
        // the task.
        EXPECT_EQ(task.CyclicModules(), 1u);
        return m;
    }
    // The five settings by parameter, in an order every intermediate set passes.
    static HRESULT Write(Gen* m, const SignalSet& s) {
        IQxComObject* com = Com(m);
        HRESULT hr = S_OK;
        // Writes stop at the first failure, and hr keeps that code for the caller. The generic v
        // preserves each setting's type, which matters because the module checks sizes: the kind
        // has to go out as 2 bytes and the others as 8.
        auto put = [&](uint32_t id, auto v) {
            if (QX_SUCCEEDED(hr)) hr = SetPara(com, id, v);
        };
        // A cycle time above the period is refused at each single write, so the order depends on
        // the direction. From 1000/50 to 4/1 the period shrinks: writing 4 first would fail
        // against the stored 50, so the 1 goes first. From 1000/50 to 2000/1500 the period must go
        // first, or 1500 would exceed the stored 1000.
        if (s.period >= ReadDouble(m, kParaSignalPeriod)) {
            put(kParaSignalPeriod, s.period);
            put(kParaSignalCycleTime, s.cycleTime);
        } else {
            put(kParaSignalCycleTime, s.cycleTime);
            put(kParaSignalPeriod, s.period);
        }
        put(kParaSignalKind, s.kind);
        put(kParaSignalAmplitude, s.amplitude);
        put(kParaSignalOffset, s.offset);
        return hr;
    }
    static SignalGeneratorOutputs& Area1(Gen* m) { return qxprobe::Area1<SignalGeneratorOutputs>(m); }
    // Runs one task cycle with a fresh time. Zero stands for "advance the fixture's time by one",
    // so a time of 0 cannot be sent this way. An explicit t leaves the counter alone, which lets
    // Cycle(time) repeat the previous time.
    HRESULT Cycle(uint64_t t = 0) {
        producer.Write(0, kAtTime, t ? t : ++time);
        // The counter is read around RunCycle alone, so what the test allocates while setting up
        // does not count.
        const uint64_t before = host.allocator.Allocations();
        const HRESULT hr = task.RunCycle();
        EXPECT_EQ(host.allocator.Allocations(), before) << "the cyclic road allocates nothing";
        return hr;
    }
    // Takes one step on the method road and requires a new value, so it suits a configured module
    // that is not registered with the task. The starting values false and -99 show up if Call
    // returns S_OK without writing its outputs.
    static double Sample(Gen* m) {
        bool flag = false;
        double v = -99;
        EXPECT_EQ(m->Call(&flag, &v), S_OK);
        EXPECT_TRUE(flag);
        return v;
    }
    static std::vector<double> Samples(Gen* m, size_t n) {
        std::vector<double> v;
        for (size_t i = 0; i < n; ++i) v.push_back(Sample(m));
        return v;
    }

    // Last time sent by a Cycle call without argument. It starts at 0 and is raised before use, so
    // the first cycle sends 1; it keeps growing when a test changes modules.
    uint64_t time = 0;
};

// Callers reach these methods by their position in the vtable, so moving one would make existing
// callers run a different method. The slot numbers, ids and area sizes are therefore fixed values
// here.
TEST_F(SignalGeneratorTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvSignalGenerator_1Ch;
    const auto slot = [](auto method) { return qxprobe::SlotOf(method); };
    EXPECT_EQ(slot(&I::Reset), 3u);
    EXPECT_EQ(slot(&I::Call), 4u);
    EXPECT_EQ(slot(&I::getResults), 5u);
    EXPECT_EQ(slot(&I::Configure), 6u);
    EXPECT_TRUE(I::kIid == (GUID{0x02040121, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(Gen::kClassId == CLSID_CQxOrvSignalGenerator_1Ch);
    Gen* m = Make();
    for (uint32_t area : {0u, 1u, 2u}) {
        uint32_t size = 0;
        EXPECT_EQ(m->GetDataArea(area, 0, &size, nullptr, 0), area < 2 ? S_OK : QX_E_INVALIDPARAM);
        EXPECT_EQ(size, area < 2 ? 16u : 0u);
    }
    void* p = nullptr;
    uint32_t size = 16;
    ASSERT_EQ(m->GetDataArea(0, 0, &size, &p, 0), S_OK);
    // Enable has to start at 1, or a module with nothing linked to that byte would stay disabled.
    // The unlinked part of CyclesNeedAGrowingTime relies on it.
    EXPECT_EQ(static_cast<uint8_t*>(p)[8], 1) << "enable after construction";
    const SignalSet defaults;
    EXPECT_EQ(ReadDouble(m, kParaSignalPeriod), defaults.period);
    EXPECT_EQ(ReadDouble(m, kParaSignalCycleTime), defaults.cycleTime);
    EXPECT_EQ(ReadDouble(m, kParaSignalAmplitude), defaults.amplitude);
    EXPECT_EQ(ReadDouble(m, kParaSignalOffset), defaults.offset);
}

// ---------------------------------------------------------------------------
// Waveforms
// ---------------------------------------------------------------------------
TEST_F(SignalGeneratorTest, WaveformsOnBothRoads) {
    // The wanted samples start at index 0 and run past one period to cover the wrap. The sawtooth
    // is k / (N - 1): with N = 4 it climbs 0, 1/3, 2/3, 1, and with N = 1 it becomes 0 / 0. For N
    // = 2.5 the indices are 0, 1, 2, then 3 - 2.5 = 0.5, 1.5 and 2.5; the half period is 1.25,
    // which gives 1, 1, -1, 1, -1, and index 2.5, a whole period, gives 1 again.
    struct Case {
        const char* what;
        SignalSet set;
        std::vector<double> want;
        double tolerance;
    } cases[] = {
        {"rectangle, N = 4", {4, 200, 50, 1, 0}, {1, 1, -1, -1, 1, 1, -1, -1, 1}, 0.0},
        {"triangle, N = 4", {3, 200, 50, 1, 0}, {1, 0, -1, 0, 1, 0, -1, 0, 1}, 0.0},
        {"sawtooth, N = 4", {5, 200, 50, 1, 0}, {0, 1.0 / 3, 2.0 / 3, 1, 0, 1.0 / 3, 2.0 / 3, 1, 0}, 1e-15},
        {"sawtooth, N = 1: 0 / 0", {5, 50, 50, 1, 0}, {kNaN, kNaN, kNaN}, 0.0},
        {"constant, amplitude 2, offset 3", {1, 1000, 50, 2, 3}, {5, 5, 5}, 0.0},
        {"sine, N = 4, amplitude 2, offset 1", {2, 4, 1, 2, 1}, {1, 3, 1, -1, 1}, 1e-15},
        {"rectangle, N = 2.5: the index folds to 0.5, 1.5, 2.5", {4, 5, 2, 1, 0}, {1, 1, -1, 1, -1, 1}, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gen* method = MakeMethod(c.set);
        Gen* cyclic = MakeCyclic(c.set);
        for (size_t i = 0; i < c.want.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "sample " << i + 1);
            // Each pass takes one Call and one cycle, so both modules stand at the same index when
            // they are compared.
            const double m = Sample(method);
            EXPECT_EQ(Cycle(), S_OK);
            const SignalGeneratorOutputs& y = Area1(cyclic);
            EXPECT_EQ(y.newValue, 1);
            EXPECT_TRUE(Same(m, c.want[i], c.tolerance)) << m;
            // Tolerance 0 on purpose: the roads must agree exactly, even where the expected value
            // itself allows rounding.
            EXPECT_TRUE(Same(y.value, m, 0.0)) << "roads differ";
        }
        // Takes the module off the task, so that the next case finds it empty and MakeCyclic
        // counts one module again.
        ASSERT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

// N is 1000 / 50 = 20. The index runs up to 20 itself before it folds, so sample 20 is the sine of
// a full turn in floating point, close to 0 but not necessarily equal. The next index is 21 - 20 =
// 1, which repeats s[1] exactly.
TEST_F(SignalGeneratorTest, DefaultSineRepeatsEveryTwentySteps) {
    Gen* m = MakeMethod(SignalSet{});
    const std::vector<double> s = Samples(m, 41);
    EXPECT_EQ(s[0], 0.0);
    EXPECT_EQ(s[5], 1.0) << "k = 5: a quarter period";
    EXPECT_NEAR(s[20], s[0], 1e-15) << "k = 20";
    EXPECT_NEAR(s[40], s[0], 1e-15);
    EXPECT_EQ(s[21], s[1]) << "after N the index runs 1, 2, ...";
    // getResults hands back the last sample without stepping the waveform.
    double held = -1;
    ASSERT_EQ(m->getResults(&held), S_OK);
    EXPECT_EQ(held, s[40]);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------
TEST_F(SignalGeneratorTest, RefusedSettingsAreNotStored) {
    struct Case {
        const char* what;
        uint32_t id;
        // A function rather than a value, because the rows write different types, some of a
        // deliberately wrong size.
        std::function<HRESULT(Gen*)> write;
        HRESULT want;
    } cases[] = {
        {"cycle time above the period", kParaSignalCycleTime,
         [](Gen* m) { return SetPara(Com(m), kParaSignalCycleTime, 1000.5); }, ORV_E_INVALIDVALUE},
        {"cycle time 0", kParaSignalCycleTime, [](Gen* m) { return SetPara(Com(m), kParaSignalCycleTime, 0.0); },
         ORV_E_INVALIDVALUE},
        {"period 0", kParaSignalPeriod, [](Gen* m) { return SetPara(Com(m), kParaSignalPeriod, 0.0); }, ORV_E_PERIOD},
        {"period NaN", kParaSignalPeriod, [](Gen* m) { return SetPara(Com(m), kParaSignalPeriod, kNaN); },
         ORV_E_PERIOD},
        {"period below the cycle time", kParaSignalPeriod,
         [](Gen* m) { return SetPara(Com(m), kParaSignalPeriod, 49.0); }, ORV_E_INVALIDVALUE},
        {"kind 6", kParaSignalKind, [](Gen* m) { return SetPara<uint16_t>(Com(m), kParaSignalKind, 6); },
         ORV_E_SIGNALKIND},
        {"kind 0", kParaSignalKind, [](Gen* m) { return SetPara<uint16_t>(Com(m), kParaSignalKind, 0); },
         ORV_E_SIGNALKIND},
        {"a period of 4 bytes", kParaSignalPeriod, [](Gen* m) { return SetPara<float>(Com(m), kParaSignalPeriod, 5); },
         QX_E_INVALIDSIZE},
        {"a kind of 4 bytes", kParaSignalKind, [](Gen* m) { return SetPara<uint32_t>(Com(m), kParaSignalKind, 3); },
         QX_E_INVALIDSIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gen* m = MakeMethod(SignalSet{});
        // Moves the index to 3, so that a restart caused by the refused write would be visible in
        // the next sample.
        Samples(m, 3);
        EXPECT_EQ(c.write(m), c.want);
        // ReadDouble expects 8 bytes, so the 2-byte kind is left to the read below, which runs for
        // each row.
        if (c.id != kParaSignalKind) {
            EXPECT_EQ(ReadDouble(m, c.id), c.id == kParaSignalPeriod ? 1000.0 : 50.0);
        }
        uint16_t kind = 0;
        uint32_t length = 2;
        void* data = &kind;
        ASSERT_EQ(Com(m)->QxGetObjPara(kParaSignalKind, &length, &data, 0), S_OK);
        EXPECT_EQ(kind, 2);
        // Index 3 of 20 gives sin(0.942), about 0.809; a restarted waveform would give 0.
        EXPECT_NEAR(Sample(m), std::sin(3 * 6.283185307179586 / 20), 1e-15) << "the waveform went on";
    }
}

// Settings are compared by value, so -0.0 counts as equal to 0.0 and changes nothing. A real
// change starts again at index 0.
TEST_F(SignalGeneratorTest, OnlyAnAcceptedChangeRestartsTheWaveform) {
    struct Case {
        const char* what;
        uint32_t id;
        double value;
        bool restarts;
    } cases[] = {
        {"the same period", kParaSignalPeriod, 1000.0, false},
        {"-0.0 over the offset 0.0", kParaSignalOffset, -0.0, false},
        {"the same amplitude", kParaSignalAmplitude, 1.0, false},
        {"a new amplitude", kParaSignalAmplitude, 2.0, true},
        {"a new cycle time", kParaSignalCycleTime, 100.0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Gen* m = MakeMethod(SignalSet{});
        Samples(m, 5);
        EXPECT_EQ(SetPara(Com(m), c.id, c.value), S_OK);
        const double next = Sample(m);
        // After five samples the next index is 5, a quarter of 20 steps, so an undisturbed sine
        // gives 1. A restart gives 0 whatever the new amplitude or step count, so one expectation
        // fits both changed rows.
        const double want = c.restarts ? 0.0 : std::sin(5 * 6.283185307179586 / 20);  // index 0, or k = 5 as before
        EXPECT_NEAR(next, want, 1e-15);
    }
    {
        SCOPED_TRACE("the same kind");
        Gen* m = MakeMethod(SignalSet{});
        Samples(m, 5);
        EXPECT_EQ(SetPara<uint16_t>(Com(m), kParaSignalKind, 2), S_OK);
        EXPECT_EQ(Sample(m), 1.0);
        EXPECT_EQ(SetPara<uint16_t>(Com(m), kParaSignalKind, 4), S_OK);
        EXPECT_EQ(Sample(m), 1.0) << "a rectangle from index 0";
    }
}

// Two states are kept apart. An accepted parameter write is enough for getResults to answer, with
// 0.0 before the first sample, while Call stays refused until Configure has succeeded.
TEST_F(SignalGeneratorTest, ParameterWritesConfigureTheAlgorithmNotTheModule) {
    Gen* m = Make();
    bool flag = true;
    double v = -1;
    EXPECT_EQ(m->getResults(&v), ORV_E_NOTCONFIGURED);
    ASSERT_EQ(SetPara(Com(m), kParaSignalAmplitude, 3.0), S_OK);
    EXPECT_EQ(m->getResults(&v), S_OK);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(m->Call(&flag, &v), ORV_E_NOTCONFIGURED);
    EXPECT_FALSE(flag);
    {
        SCOPED_TRACE("Configure with a refused value leaves the module unconfigured, the values stored");
        // Unlike a refused parameter write, a refused Configure keeps the values it was given: 200
        // is read back although it exceeds the period of 100. It also ends the state in which
        // getResults answered.
        EXPECT_EQ(m->Configure(2, 100, 200, 1, 0), ORV_E_INVALIDVALUE);
        EXPECT_EQ(ReadDouble(m, kParaSignalCycleTime), 200.0);
        EXPECT_EQ(m->Call(&flag, &v), ORV_E_NOTCONFIGURED);
        EXPECT_EQ(m->getResults(&v), ORV_E_NOTCONFIGURED);
        EXPECT_EQ(m->Configure(7, 100, 50, 1, 0), ORV_E_SIGNALKIND);
        EXPECT_EQ(m->Configure(2, -1, 50, 1, 0), ORV_E_PERIOD);
        // A successful Configure recovers from the refusals before it; the constant is amplitude 1
        // plus offset 2.
        ASSERT_EQ(m->Configure(1, 100, 50, 1, 2), S_OK);
        EXPECT_EQ(Sample(m), 3.0);
    }
    {
        SCOPED_TRACE("0x02040002: read here, not written");
        EXPECT_EQ(SetPara<uint8_t>(Com(m), 0x02040002, 1), QX_E_INVALIDPARAID);
        uint8_t byte = 9;
        uint32_t length = 1;
        void* data = &byte;
        EXPECT_EQ(Com(m)->QxGetObjPara(0x02040002, &length, &data, 0), S_OK);
        EXPECT_EQ(byte, 0);
        EXPECT_EQ(length, 1u);
    }
    {
        SCOPED_TRACE("a short read buffer");
        double period = 0;
        uint32_t length = 4;
        void* data = &period;
        EXPECT_EQ(Com(m)->QxGetObjPara(kParaSignalPeriod, &length, &data, 0), QX_E_INVALIDSIZE);
        // The refused read reports the size it needs, so a caller can retry with a buffer of 8
        // bytes.
        EXPECT_EQ(length, 8u);
    }
    {
        SCOPED_TRACE("null outputs");
        EXPECT_EQ(m->Call(&flag, nullptr), ORV_E_NULLARG);
        EXPECT_EQ(m->Call(nullptr, &v), ORV_E_NULLARG);
        EXPECT_EQ(m->getResults(nullptr), ORV_E_NULLARG);
    }
}

// The triangle would go on with -1 after 1, 0. Reset instead clears the held sample to 0.0, which
// is not a waveform value, and the next Call starts at the peak again.
TEST_F(SignalGeneratorTest, ResetRestartsAndZeroesTheLastSample) {
    Gen* m = MakeMethod(SignalSet{3, 200, 50, 1, 0});
    EXPECT_EQ(Samples(m, 2), (std::vector<double>{1, 0}));
    EXPECT_EQ(m->Reset(), S_OK);
    double v = -1;
    ASSERT_EQ(m->getResults(&v), S_OK);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(Sample(m), 1.0);
}

TEST_F(SignalGeneratorTest, NoMemoryForAGeneratorKeepsTheOldOne) {
    Gen* m = MakeMethod(SignalSet{3, 200, 50, 1, 0});
    EXPECT_EQ(Sample(m), 1.0);
    // Makes the next allocation fail, which is the one an accepted change needs for its new
    // generator.
    host.allocator.FailNth(1);
    EXPECT_EQ(SetPara(Com(m), kParaSignalAmplitude, 6.0), ORV_E_NOMEMORY);
    // Storing 6 here would do harm: a retry with 6 would count as the same value and build
    // nothing, leaving the old waveform running.
    EXPECT_EQ(ReadDouble(m, kParaSignalAmplitude), 1.0) << "not taken, so it can be written again";
    EXPECT_EQ(Sample(m), 0.0) << "the old triangle goes on";
    host.allocator.FailNth(1);
    // Configure differs from the parameter write: it keeps the new settings even when the
    // allocation fails, while the old triangle still runs and the module stays callable.
    EXPECT_EQ(m->Configure(1, 100, 50, 8, 0), ORV_E_NOMEMORY);
    EXPECT_EQ(Sample(m), -1.0) << "still the old triangle";
    // This write builds from all stored settings, so the kind 1 and offset 0 left by the failed
    // Configure take effect along with the new amplitude: 6 + 0.
    EXPECT_EQ(SetPara(Com(m), kParaSignalAmplitude, 6.0), S_OK);
    EXPECT_EQ(Sample(m), 6.0) << "Configure stored what it was given: a constant, now of amplitude 6";
}

// ---------------------------------------------------------------------------
// Cyclic road
// ---------------------------------------------------------------------------
TEST_F(SignalGeneratorTest, CyclesNeedAGrowingTime) {
    {
        SCOPED_TRACE("no time link and nothing writing area 0: no sample ever");
        Gen* m = MakeCyclic(SignalSet{1, 100, 50, 1, 0}, false);
        // The producer's time grows in these cycles but is not linked, so the module sees time 0
        // throughout and takes no sample.
        for (int i = 0; i < 5; ++i) EXPECT_EQ(Cycle(), S_OK);
        EXPECT_EQ(Area1(m).newValue, 0);
        EXPECT_EQ(Area1(m).value, 0.0);
        SCOPED_TRACE("another object writing the time into area 0 drives it");
        void* p = nullptr;
        uint32_t size = 8;
        ASSERT_EQ(m->GetDataArea(0, 0, &size, &p, 0), S_OK);
        const uint64_t t = 7;
        // Writes straight into the module's input area; the first time above 0 is enough for one
        // sample.
        std::memcpy(p, &t, sizeof t);
        EXPECT_EQ(Cycle(), S_OK);
        EXPECT_EQ(Area1(m).newValue, 1);
        EXPECT_EQ(Area1(m).value, 1.0);
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    }
    Gen* m = MakeCyclic(SignalSet{3, 200, 50, 1, 0});
    // Two cycles bring the triangle to index 1, value 0. The next steps would be -1, then 0, which
    // the checks below count on.
    ASSERT_EQ(Cycle(), S_OK);
    ASSERT_EQ(Cycle(), S_OK);
    ASSERT_EQ(Area1(m).value, 0.0);
    {
        SCOPED_TRACE("the same time: nothing, the flag included");
        // Sends the previous time again. The outputs are left as they were, so newValue still
        // reads 1 from the cycle before and does not announce a second sample.
        EXPECT_EQ(Cycle(time), S_OK);
        EXPECT_EQ(Area1(m).newValue, 1);
        EXPECT_EQ(Area1(m).value, 0.0);
    }
    {
        SCOPED_TRACE("disabled: the last sample, flag 0");
        producer.Write<uint8_t>(0, kAtEnable, 0);
        EXPECT_EQ(Cycle(), S_OK);
        EXPECT_EQ(Area1(m).newValue, 0);
        EXPECT_EQ(Area1(m).value, 0.0);
        producer.Write<uint8_t>(0, kAtEnable, 1);
        EXPECT_EQ(Cycle(), S_OK);
        EXPECT_EQ(Area1(m).value, -1.0) << "the waveform did not move while disabled";
    }
    {
        SCOPED_TRACE("the reset input restarts it in every cycle");
        // While the input is held at 1, each cycle restarts and then samples, so the output stays
        // at the first value, 1. Once it is cleared the waveform moves on to index 1, value 0.
        producer.Write<uint8_t>(0, kAtReset, 1);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(Cycle(), S_OK);
            EXPECT_EQ(Area1(m).value, 1.0);
        }
        producer.Write<uint8_t>(0, kAtReset, 0);
        EXPECT_EQ(Cycle(), S_OK);
        EXPECT_EQ(Area1(m).value, 0.0);
    }
    {
        SCOPED_TRACE("while registered: Call and getResults refused, Configure runs");
        bool flag = true;
        double v = -1;
        EXPECT_EQ(m->Call(&flag, &v), ORV_E_INCYCLICMODE);
        EXPECT_EQ(m->getResults(&v), ORV_E_INCYCLICMODE);
        // Configure replaces the generator while the module stays registered, so the next cycle
        // already gives the constant 2 + 0.
        EXPECT_EQ(m->Configure(1, 10, 5, 2, 0), S_OK);
        EXPECT_EQ(Cycle(), S_OK);
        EXPECT_EQ(Area1(m).value, 2.0);
    }
}

TEST_F(SignalGeneratorTest, KindWrittenWhileATaskCycles) {
    Gen* m = MakeCyclic(SignalSet{2, 200, 50, 1, 0});
    std::atomic<bool> done{false};
    // Both threads count failures, so the counters are atomic.
    std::atomic<int> badCycles{0}, cycles{0};
    // The kinds alternate 4, 2, 4, 2, starting from 2, so each write is a real change and replaces
    // the generator while cycles may be running.
    std::thread writer([&] {
        for (int i = 0; i < 10000; ++i)
            if (SetPara<uint16_t>(Com(m), kParaSignalKind, i % 2 ? 2 : 4) != S_OK) ++badCycles;
        done = true;
    });
    uint64_t t = 0;
    // The body runs before done is tested, so at least one cycle takes place even if the writer
    // finishes first.
    do {
        // Does not use Cycle: the writer allocates from the same host allocator, so an unchanged
        // allocation count could not be expected here.
        producer.Write(0, kAtTime, ++t);
        if (task.RunCycle() != S_OK) ++badCycles;
        const double v = Area1(m).value;
        // Sine and rectangle of amplitude 1 never leave [-1, 1].
        if (!(v >= -1.0 && v <= 1.0)) ++badCycles;
        ++cycles;
    } while (!done);
    writer.join();
    EXPECT_EQ(badCycles, 0);
    EXPECT_GT(cycles, 0);
}

}  // namespace
