// Curve sketcher: extrema and inflection points on both roads, NaN samples,
// the configuration rules and the cyclic road's time, enable and reset.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/learning/orvcurvesketcher.h"
#include "tests/statistics/onechannel.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using namespace qxonech;
using qxprobe::SetPara;
using Sketcher = CQxOrvCurveSketcher_1Ch;
using Out = CurveSketcherOutputs;

struct Found {
    double value;
    uint64_t time, count;
};
struct Inflection {
    double value, slope;
    uint64_t time, count;
};

// Same bits throughout, new result included.
bool SameOutputs(const Out& a, const Out& b) {
    Out x = a, y = b;
    std::memset(x.reserved, 0, sizeof x.reserved);
    std::memset(y.reserved, 0, sizeof y.reserved);
    return std::memcmp(&x, &y, sizeof x) == 0;
}

void ExpectMin(const Out& o, const Found& f) {
    EXPECT_EQ(o.minValue, f.value);
    EXPECT_EQ(o.minTime, f.time);
    EXPECT_EQ(o.minCount, f.count);
}
void ExpectMax(const Out& o, const Found& f) {
    EXPECT_EQ(o.maxValue, f.value);
    EXPECT_EQ(o.maxTime, f.time);
    EXPECT_EQ(o.maxCount, f.count);
}
void ExpectInflection(const Out& o, const Inflection& f) {
    EXPECT_EQ(o.inflectionValue, f.value);
    EXPECT_EQ(o.inflectionSlope, f.slope);
    EXPECT_EQ(o.inflectionTime, f.time);
    EXPECT_EQ(o.inflectionCount, f.count);
}

class CurveSketcherTest : public OneChannelTest<Sketcher> {
protected:
    CurveSketcherTest() : OneChannelTest(0x01020072, 0x02010072, 0x01010320) {}

    Sketcher* MakeMethod(double h1, bool inflection, double h2) {
        Sketcher* m = Make();
        EXPECT_EQ(m->Configure(h1, inflection, h2), S_OK);
        return m;
    }
    // Registering configures it with the written values.
    Sketcher* MakeCyclicSketcher(double h1, bool inflection, double h2) {
        return MakeCyclic([&](IQxComObject* com) {
            EXPECT_EQ(SetPara<double>(com, kParaExtremumHysteresis, h1), S_OK);
            EXPECT_EQ(SetPara<uint8_t>(com, kParaInflectionDetection, inflection ? 1 : 0), S_OK);
            EXPECT_EQ(SetPara<double>(com, kParaInflectionHysteresis, h2), S_OK);
        });
    }
    // The outputs of Call, new result included, laid out as area 1.
    static HRESULT CallOut(Sketcher* m, uint64_t t, Out* o) {
        *o = Out{};
        bool nr = false;
        const HRESULT hr = m->Call(t, &nr, &o->maxValue, &o->maxTime, &o->maxCount, &o->minValue, &o->minTime,
                                   &o->minCount, &o->inflectionValue, &o->inflectionSlope, &o->inflectionTime,
                                   &o->inflectionCount);
        o->newValue = nr ? 1 : 0;
        return hr;
    }
    static HRESULT Sample(Sketcher* m, double x, uint64_t t, Out* o) {
        EXPECT_EQ(m->setChannelValue(&x, 8, kTypeFloat64), S_OK);
        return CallOut(m, t, o);
    }
    static HRESULT Held(Sketcher* m, Out* o) {
        *o = Out{};
        return m->getResults(&o->maxValue, &o->maxTime, &o->maxCount, &o->minValue, &o->minTime, &o->minCount,
                             &o->inflectionValue, &o->inflectionSlope, &o->inflectionTime, &o->inflectionCount);
    }
};

TEST_F(CurveSketcherTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvCurveSketcher_1Ch;
    EXPECT_EQ(Slot(&I::Reset), 3u);
    EXPECT_EQ(Slot(&I::setChannelValue), 4u);
    EXPECT_EQ(Slot(&I::Call), 5u);
    EXPECT_EQ(Slot(&I::getResults), 6u);
    EXPECT_EQ(Slot(&I::Configure), 7u);
    EXPECT_TRUE(I::kIid == (GUID{0x02040210, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(Sketcher::kClassId == CLSID_CQxOrvCurveSketcher_1Ch);
    ExpectAreas(88);
    EXPECT_EQ(offsetof(Out, maxValue), 8u);
    EXPECT_EQ(offsetof(Out, minValue), 32u);
    EXPECT_EQ(offsetof(Out, inflectionValue), 56u);
    EXPECT_EQ(offsetof(Out, inflectionCount), 80u);
}

// Every case runs on both roads (sample i at time i + 1); the outputs agree
// after every sample, and the checks hold after the samples they name.
TEST_F(CurveSketcherTest, ExtremaAndInflectionPointsOnBothRoads) {
    struct Check {
        size_t after;  // sample index
        Found min, max;
        Inflection inflection;
    };
    struct Case {
        const char* what;
        double h1;
        bool inflection;
        double h2;
        std::vector<double> samples;
        std::vector<Check> checks;
    } cases[] = {
        {"extrema, h1 = 1", 1, false, 0, {0, 5, 10, 8, 3, 7},
         {{1, {0, 1, 1}, {0, 0, 0}, {}}, {3, {0, 1, 1}, {10, 3, 1}, {}}, {5, {3, 5, 2}, {10, 3, 1}, {}}}},
        // 4 moves exactly h1: nothing, and the reference stays 5 at t2, as 3 then shows.
        {"a move of exactly h1", 1, false, 0, {0, 5, 4, 3},
         {{2, {0, 1, 1}, {0, 0, 0}, {}}, {3, {0, 1, 1}, {5, 2, 1}, {}}}},
        {"h1 = 0: every turn", 0, false, 0, {0, 1, 0, 1},
         {{1, {0, 1, 1}, {0, 0, 0}, {}}, {2, {0, 1, 1}, {1, 2, 1}, {}}, {3, {0, 3, 2}, {1, 2, 1}, {}}}},
        // The reference starts at 0: 0.5 seeds nothing and 0 is confirmed at time 0.
        {"first sample within h1 of 0", 1, false, 0, {0.5, 0.7, 1.2},
         {{1, {0, 0, 0}, {0, 0, 0}, {}}, {2, {0, 0, 1}, {0, 0, 0}, {}}}},
        {"an infinite sample", 1, false, 0, {0, kInf, 0}, {{2, {0, 1, 1}, {kInf, 2, 1}, {}}}},
        // inf - inf is no number, so no move lies within h1: the reference
        // moves to the later infinity, and its time is the one confirmed.
        {"two equal infinities", 0, false, 0, {0, kInf, kInf, 0},
         {{2, {0, 1, 1}, {0, 0, 0}, {}}, {3, {0, 1, 1}, {kInf, 3, 1}, {}}}},
        {"two equal negative infinities", 0, false, 0, {0, -kInf, -kInf, 0},
         {{2, {0, 0, 0}, {0, 1, 1}, {}}, {3, {-kInf, 3, 1}, {0, 1, 1}, {}}}},
        {"steepest rise, h2 = 0", 1e9, true, 0, {0, 1, 3, 6, 8, 9},
         {{3, {}, {}, {0, 0, 0, 0}}, {4, {}, {}, {6, 3, 4, 1}}, {5, {}, {}, {6, 3, 4, 1}}}},
        {"steepest fall, h2 = 0", 1e9, true, 0, {10, 9, 7, 4, 2, 1},
         {{4, {}, {}, {4, -3, 4, 1}}}},
        // Slopes 3, 2, 1, 2, 3: the turn at slope 1 goes from falling to rising
        // while the reference slope is positive.
        {"slowest rise is none", 1e9, true, 0, {0, 3, 5, 6, 8, 11}, {{5, {}, {}, {0, 0, 0, 0}}}},
        // The slope change of exactly h2 at 8 neither confirms nor moves the
        // reference: 9 confirms 6 against the kept slope 3.
        {"h2 = 1", 1e9, true, 1, {0, 1, 3, 6, 8, 9},
         {{4, {}, {}, {0, 0, 0, 0}}, {5, {}, {}, {6, 3, 4, 1}}}},
        {"extrema beside inflection points", 0, true, 0, {0, 2, 3, 1, 0, 2},
         {{5, {0, 5, 2}, {3, 3, 1}, {1, -2, 4, 1}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sketcher* method = MakeMethod(c.h1, c.inflection, c.h2);
        Sketcher* cyclic = MakeCyclicSketcher(c.h1, c.inflection, c.h2);
        size_t next = 0;
        for (size_t i = 0; i < c.samples.size(); ++i) {
            SCOPED_TRACE(i);
            Out a;
            ASSERT_EQ(Sample(method, c.samples[i], i + 1, &a), S_OK);
            EXPECT_EQ(a.newValue, 1);
            ASSERT_EQ(Cycle(c.samples[i], i + 1), S_OK);
            EXPECT_TRUE(SameOutputs(a, Area1<Out>(cyclic)));
            if (next < c.checks.size() && c.checks[next].after == i) {
                const Check& k = c.checks[next++];
                ExpectMin(a, k.min);
                ExpectMax(a, k.max);
                ExpectInflection(a, k.inflection);
            }
        }
        EXPECT_EQ(next, c.checks.size());
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

TEST_F(CurveSketcherTest, NaNSampleHoldsAndIsNotSeen) {
    Sketcher* m = MakeMethod(1, true, 0);
    Out before, o;
    ASSERT_EQ(Sample(m, 0, 1, &before), S_OK);
    ASSERT_EQ(Sample(m, 5, 2, &before), S_OK);
    for (uint16_t type : {uint16_t{13}, uint16_t{14}}) {
        SCOPED_TRACE(type);
        const float nanf = std::numeric_limits<float>::quiet_NaN();
        ASSERT_EQ(type == 13 ? m->setChannelValue(&nanf, 4, 13) : m->setChannelValue(&kNaN, 8, 14), S_OK);
        ASSERT_EQ(CallOut(m, 3, &o), S_OK);
        EXPECT_EQ(o.newValue, 0);
        before.newValue = 0;
        EXPECT_TRUE(SameOutputs(o, before));
    }
    // The reference is still 5 at t2: a NaN seen as a sample would have moved it.
    ASSERT_EQ(Sample(m, 3, 4, &o), S_OK);
    ExpectMax(o, {5, 2, 1});

    Sketcher* c = MakeCyclicSketcher(1, false, 10);
    ASSERT_EQ(Cycle(0), S_OK);
    ASSERT_EQ(Cycle(5), S_OK);
    const Out stepped = Area1<Out>(c);
    ASSERT_EQ(Cycle(kNaN), S_OK);
    Out held = Area1<Out>(c);
    EXPECT_EQ(held.newValue, 0);
    held.newValue = 1;
    EXPECT_TRUE(SameOutputs(held, stepped));
    EXPECT_EQ(GoTo(c, QX_STATE_SAFEOP), S_OK);
}

TEST_F(CurveSketcherTest, ConfigurationRules) {
    Sketcher* m = Make();
    Out o;
    for (auto [h1, h2] : {std::pair{-1.0, 10.0}, std::pair{0.0, -1.0}}) {
        EXPECT_EQ(m->Configure(h1, true, h2), QX_HR(0x98511800));
        o.newValue = 1;
        EXPECT_EQ(CallOut(m, 1, &o), ORV_E_NOTCONFIGURED);
        EXPECT_EQ(o.newValue, 0);
        EXPECT_EQ(Held(m, &o), ORV_E_NOTCONFIGURED);
    }
    const double x = 1;
    EXPECT_EQ(m->setChannelValue(&x, 8, kTypeFloat64), ORV_E_NOTCONFIGURED);

    ASSERT_EQ(m->Configure(0, false, 10), S_OK);
    EXPECT_EQ(m->setChannelValue(&x, 8, 16), ORV_E_TYPENOTSUPPORTED);
    EXPECT_EQ(m->setChannelValue(nullptr, 8, kTypeFloat64), ORV_E_NULLARG);
    bool nr = true;
    double d = 0;
    uint64_t u = 0;
    EXPECT_EQ(m->Call(1, &nr, &d, &u, &u, &d, &u, &u, &d, nullptr, &u, &u), ORV_E_NULLARG);
    EXPECT_EQ(m->getResults(&d, &u, nullptr, &d, &u, &u, &d, &d, &u, &u), ORV_E_NULLARG);

    // Counts up to 1 minimum and 1 maximum.
    for (double s : {0.0, 2.0, 1.0}) ASSERT_EQ(Sample(m, s, 1, &o), S_OK);
    ASSERT_EQ(o.minCount + o.maxCount, 2u);
    // Later configurations take any sign and keep the state.
    EXPECT_EQ(m->Configure(-1, false, -5), S_OK);
    ASSERT_EQ(Held(m, &o), S_OK);
    EXPECT_EQ(o.minCount + o.maxCount, 2u);
    m->Reset();
    ASSERT_EQ(Held(m, &o), S_OK);
    EXPECT_TRUE(SameOutputs(o, Out{})) << "Reset clears every result";
    // After Reset the next sample is a first sample again: it only seeds.
    ASSERT_EQ(Sample(m, 7, 2, &o), S_OK);
    EXPECT_EQ(o.minCount + o.maxCount, 0u);
}

// A NaN or infinite hysteresis would leave every confirmation undone: it is
// refused with 0x98511800 through the parameter and through Configure, before
// and after the first configuration, and nothing of it is stored. Before,
// nothing gets configured; after, the detector goes on with its last valid
// settings, exactly as a module that never saw the value.
TEST_F(CurveSketcherTest, NonFiniteHysteresisIsRefusedAndChangesNothing) {
    const HRESULT refused = QX_HR(0x98511800);
    // With h1 = 1 and h2 = 0: a minimum, an inflection point and a maximum.
    const std::vector<double> samples = {0, 1, 3, 6, 8, 9, 5};
    auto read = [](Sketcher* m, uint32_t id) {
        double v = -1;
        uint32_t length = 8;
        void* p = &v;
        EXPECT_EQ(Com(m)->QxGetObjPara(id, &length, &p, 0), S_OK);
        return v;
    };
    struct Case {
        const char* what;
        uint32_t id;
        double value;
    } cases[] = {
        {"NaN h1", kParaExtremumHysteresis, kNaN},
        {"+inf h1", kParaExtremumHysteresis, kInf},
        {"-inf h1", kParaExtremumHysteresis, -kInf},
        {"NaN h2", kParaInflectionHysteresis, kNaN},
        {"+inf h2", kParaInflectionHysteresis, kInf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const bool isH1 = c.id == kParaExtremumHysteresis;
        for (const bool byParameter : {true, false}) {
            SCOPED_TRACE(byParameter ? "parameter" : "Configure");
            auto write = [&](Sketcher* m) {
                return byParameter ? SetPara<double>(Com(m), c.id, c.value)
                                   : m->Configure(isH1 ? c.value : 1, true, isH1 ? 0 : c.value);
            };
            // Before the first configuration.
            Sketcher* method = Make();
            const double before = read(method, c.id);
            EXPECT_EQ(write(method), refused);
            EXPECT_EQ(read(method, c.id), before);
            Out o;
            EXPECT_EQ(Held(method, &o), ORV_E_NOTCONFIGURED) << "the algorithm is not configured";
            EXPECT_EQ(CallOut(method, 1, &o), ORV_E_NOTCONFIGURED);
            ASSERT_EQ(method->Configure(1, true, 0), S_OK) << "a valid configuration follows";

            // After: a running module keeps h1 = 1 and h2 = 0, step for step.
            Sketcher* cyclic = MakeCyclicSketcher(1, true, 0);
            ASSERT_EQ(Cycle(samples[0], 1), S_OK);
            EXPECT_EQ(write(cyclic), refused);
            EXPECT_EQ(read(cyclic, c.id), isH1 ? 1.0 : 0.0);
            ASSERT_EQ(Sample(method, samples[0], 1, &o), S_OK);
            for (size_t i = 1; i < samples.size(); ++i) {
                ASSERT_EQ(Sample(method, samples[i], i + 1, &o), S_OK);
                ASSERT_EQ(Cycle(samples[i], i + 1), S_OK);
                EXPECT_TRUE(SameOutputs(o, Area1<Out>(cyclic))) << "sample " << i;
            }
            ExpectMin(o, {0, 1, 1});
            ExpectMax(o, {9, 6, 1});
            ExpectInflection(o, {6, 3, 4, 1});
            // A valid value is taken again.
            EXPECT_EQ(SetPara<double>(Com(cyclic), c.id, 2.0), S_OK);
            EXPECT_EQ(read(cyclic, c.id), 2.0);
            EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
        }
    }
}

TEST_F(CurveSketcherTest, ParameterWritesConfigureTheAlgorithmAlone) {
    Sketcher* m = Make();
    IQxComObject* com = Com(m);
    // The first algorithm configuration checks the sign, also through a write.
    EXPECT_EQ(SetPara<double>(com, kParaExtremumHysteresis, -1), QX_HR(0x98511800));
    EXPECT_EQ(SetPara<double>(com, kParaExtremumHysteresis, 1), S_OK);
    double h1 = 0;
    uint32_t length = 8;
    void* data = &h1;
    ASSERT_EQ(com->QxGetObjPara(kParaExtremumHysteresis, &length, &data, 0), S_OK);
    EXPECT_EQ(h1, 1.0);
    // The algorithm runs (getResults), the module is not configured (Call).
    Out o;
    EXPECT_EQ(Held(m, &o), S_OK);
    EXPECT_EQ(CallOut(m, 1, &o), ORV_E_NOTCONFIGURED);
    // Once initialised, a negative value is taken.
    EXPECT_EQ(SetPara<double>(com, kParaInflectionHysteresis, -2), S_OK);
    EXPECT_EQ(SetPara<double>(com, kParaInflectionHysteresis, -2), S_OK);

    // In OP a write keeps the counts and takes effect at the next sample.
    Sketcher* c = MakeCyclicSketcher(1, false, 10);
    for (double s : {0.0, 5.0, 4.0}) ASSERT_EQ(Cycle(s), S_OK);
    EXPECT_EQ(Area1<Out>(c).maxCount, 0u) << "4 moves exactly h1";
    ASSERT_EQ(SetPara<double>(Com(c), kParaExtremumHysteresis, 0.5), S_OK);
    ASSERT_EQ(Cycle(4.0), S_OK);
    ExpectMax(Area1<Out>(c), {5, 2, 1});
    ExpectMin(Area1<Out>(c), {0, 1, 1});
    EXPECT_EQ(m->Configure(1, false, 10), S_OK);
    EXPECT_EQ(c->Configure(1, false, 10), S_OK) << "Configure runs while registered";
    EXPECT_EQ(Held(c, &o), ORV_E_INCYCLICMODE);
    EXPECT_EQ(c->setChannelValue(&h1, 8, kTypeFloat64), ORV_E_INCYCLICMODE);
    EXPECT_EQ(GoTo(c, QX_STATE_SAFEOP), S_OK);
}

TEST_F(CurveSketcherTest, CyclicTimeEnableAndReset) {
    Sketcher* m = MakeCyclicSketcher(1, false, 10);
    ASSERT_EQ(Cycle(0, 10), S_OK);
    const Out seeded = Area1<Out>(m);
    // A time that does not grow: converted, no step, 0.
    ASSERT_EQ(Cycle(5, 10), S_OK);
    EXPECT_TRUE(SameOutputs(Area1<Out>(m), seeded));
    ASSERT_EQ(Cycle(6, 9), S_OK);
    EXPECT_TRUE(SameOutputs(Area1<Out>(m), seeded));

    // Disabled: held results, new result 0, nothing stepped.
    producer.Write<uint8_t>(0, kAtEnable, 0);
    ASSERT_EQ(Cycle(20, 11), S_OK);
    Out held = Area1<Out>(m);
    EXPECT_EQ(held.newValue, 0);
    held.newValue = seeded.newValue;
    EXPECT_TRUE(SameOutputs(held, seeded));
    producer.Write<uint8_t>(0, kAtEnable, 1);
    ASSERT_EQ(Cycle(5, 12), S_OK);
    ExpectMin(Area1<Out>(m), {0, 10, 1});

    // Reset: counts from 0, the next sample only seeds.
    producer.Write<uint8_t>(0, kAtReset, 1);
    ASSERT_EQ(Cycle(0, 13), S_OK);
    producer.Write<uint8_t>(0, kAtReset, 0);
    EXPECT_EQ(Area1<Out>(m).minCount, 0u);
    ASSERT_EQ(Cycle(9, 14), S_OK);
    ExpectMin(Area1<Out>(m), {0, 13, 1});

    // The last converted value stays for Call once the task is left: 7.5 came
    // with a time that did not grow, and Call steps it.
    ASSERT_EQ(Cycle(7.5, 14), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    Out o;
    ASSERT_EQ(CallOut(m, 15, &o), S_OK);
    ExpectMax(o, {9, 14, 1});
}

}  // namespace
