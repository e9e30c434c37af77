// Integrator: the trapezoid rule in both modes against known integrals, the
// factor, units and exponents, the caller's record, times that go back, and
// the codes; the cyclic road against the method road.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvintegrator.h"
#include "tests/statistics/onechannel.h"

namespace {

using namespace qxonech;
using qxprobe::SetPara;
using In = CQxOrvIntegrator_1Ch;
using QxOrvantaLibrary::IntegratorRecord;
using QxOrvantaLibrary::MathResult;

constexpr uint64_t kMs = 1'000'000;

// Holds what one Call hands back, so that a test can check the return code, the new-value flag and
// the result of the same step together.
struct Out {
    HRESULT hr;
    bool flag;
    MathResult r;
};

class IntegratorTest : public OneChannelTest<In> {
protected:
    IntegratorTest() : OneChannelTest(0x01020073, 0x02010073, 0x01010290) {}

    // The mode is 1 for the signed integral and 2 for the integral of the absolute value; 3 is
    // refused with ORV_E_INTEGRATIONMODE. A refused Configure only records a failure here, and the
    // test goes on.
    In* Configured(uint16_t mode, double factor = 1.0) {
        In* m = Make();
        EXPECT_EQ(m->Configure(mode, factor), S_OK);
        return m;
    }
    // The sample is stored through Value first, because Call takes just the time and the output
    // pointers. The flag starts true, so a false in the result proves that Call wrote it.
    static Out Step(In* m, uint64_t t, double x, int32_t e = 0, uint32_t u = 0) {
        Value(m, x, e, u);
        Out o{};
        o.flag = true;
        o.hr = m->Call(t, &o.flag, &o.r.value, &o.r.exponent, &o.r.unit);
        return o;
    }
    // x(t) sampled every `step` from t0 to t1 (inclusive); the last output.
    template <class F>
    static double Integrate(In* m, uint64_t t0, uint64_t t1, uint64_t step, F x) {
        Out o{};
        // Times are whole nanoseconds and x expects seconds, hence the division by 1e9. Counting
        // in integers reaches t1 exactly when step divides the span: 1 s to 3 s in 10 ms steps
        // gives 201 samples and 200 trapezoids.
        for (uint64_t t = t0; t <= t1; t += step) o = Step(m, t, x(static_cast<double>(t) / 1e9));
        EXPECT_EQ(o.hr, S_OK);
        return o.r.value;
    }
    static HRESULT Record(In* m, const void* block) {
        // The parameter's data address is the record itself.
        return Com(m)->QxSetObjPara(0x02040004, 8, block, 0);
    }
};

TEST_F(IntegratorTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvIntegrator_1Ch;
    // Callers reach these methods by their position in the virtual table, so inserting or
    // reordering a virtual method breaks code already built against the interface.
    EXPECT_EQ(Slot(&I::Call), 6u);
    EXPECT_EQ(Slot(&I::getResults), 7u);
    EXPECT_EQ(Slot(&I::Configure), 8u);
    ExpectShape<I>(0x02040401, CLSID_CQxOrvIntegrator_1Ch, 24);
}

TEST_F(IntegratorTest, KnownIntegrals) {
    {
        SCOPED_TRACE("two samples: the first only starts");
        In* m = Configured(1);
        const Out a = Step(m, kSecond, 1);
        EXPECT_EQ(a.hr, S_OK);
        EXPECT_FALSE(a.flag);
        EXPECT_EQ(a.r.value, 0);
        // The trapezoid is (1 + 3) / 2 over 1 s, which gives 2.
        const Out b = Step(m, 2 * kSecond, 3);
        EXPECT_TRUE(b.flag);
        EXPECT_EQ(b.r.value, 2);
    }
    struct Case {
        const char* what;
        uint16_t mode;
        uint64_t t0, t1, step;
        double (*x)(double);
        // For |sin| this is the trapezoid sum at 1 ms steps, 2/1000 * cot(pi/1000), not the exact
        // 2/pi = 0.63661977. A changed step needs a new number. The "t - 2" rows have a sample
        // right at the zero crossing, so their trapezoids are exact.
        double want;
    } cases[] = {
        {"t from 1 s to 3 s", 1, kSecond, 3 * kSecond, 10 * kMs, [](double t) { return t; }, 4.0},
        {"t - 2, signed", 1, kSecond, 3 * kSecond, 10 * kMs, [](double t) { return t - 2; }, 0.0},
        {"t - 2, absolute", 2, kSecond, 3 * kSecond, 10 * kMs, [](double t) { return t - 2; }, 1.0},
        {"|sin| over one period", 2, 0, kSecond, kMs,
         [](double t) { return std::sin(2 * std::numbers::pi * t); }, 0.6366176779711},
        {"sin over one period, signed", 1, 0, kSecond, kMs,
         [](double t) { return std::sin(2 * std::numbers::pi * t); }, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        In* m = Configured(c.mode);
        // The tolerance leaves room for summed rounding only. A lost first interval in the |sin|
        // row, for instance when time 0 is taken as "not started", would already cost about 3e-6.
        EXPECT_NEAR(Integrate(m, c.t0, c.t1, c.step, c.x), c.want, 1e-12);
    }
}

TEST_F(IntegratorTest, FactorUnitsAndExponents) {
    In* m = Configured(1);
    Step(m, kSecond, 2, 0, 0x1);
    Out o = Step(m, 2 * kSecond, 2, 0, 0x1);
    EXPECT_EQ(o.r.value, 2);
    EXPECT_EQ(o.r.unit, 0x101u) << "metres times seconds";
    // Changing the factor must not restart the integral: it stands at 4 after this third sample,
    // and just the output is multiplied.
    ASSERT_EQ(SetPara(Com(m), kParaIntegratorFactor, 3600.0), S_OK);
    o = Step(m, 3 * kSecond, 2, 0, 0x1);
    EXPECT_EQ(o.r.value, 4 * 3600.0);
    // Had the factor been stored into the integral, the next step would give 14400 + 2 instead of
    // 6.
    ASSERT_EQ(SetPara(Com(m), kParaIntegratorFactor, 1.0), S_OK);
    o = Step(m, 4 * kSecond, 2, 0, 0x1);
    EXPECT_EQ(o.r.value, 6) << "the factor scaled the output, not the integral";
    {
        SCOPED_TRACE("getResults hands the unit out through area 1");
        double r = -1;
        ASSERT_EQ(m->getResults(&r), S_OK);
        EXPECT_EQ(r, 6);
        const MathOutputs a = Area1<MathOutputs>(m);
        EXPECT_EQ(a.result.exponent, 0);
        EXPECT_EQ(a.result.unit, 0x101u);
    }

    {
        SCOPED_TRACE("exponent -3 to 0 rescales the integral and goes on");
        In* e = Configured(1);
        Step(e, kSecond, 5000, -3);
        EXPECT_EQ(Step(e, 2 * kSecond, 5000, -3).r.value, 5000);
        // The stored integral moves to the new exponent, 5000 e-3 becoming 5 e0, while the
        // previous sample enters the trapezoid with its number 5000 unchanged.
        o = Step(e, 3 * kSecond, 0, 0);
        EXPECT_TRUE(o.flag);
        EXPECT_EQ(o.r.exponent, 0);
        EXPECT_DOUBLE_EQ(o.r.value, 5 + 2500.0) << "5 carried, then half of (5000 + 0) over 1 s";
        SCOPED_TRACE("a new unit word restarts at 0");
        // A sample with another unit word acts like a first sample: no new value, integral 0, and
        // the output unit already follows the new input.
        o = Step(e, 4 * kSecond, 7, 0, 0x1);
        EXPECT_FALSE(o.flag);
        EXPECT_EQ(o.r.value, 0);
        EXPECT_EQ(o.r.unit, 0x101u);
    }
    {
        SCOPED_TRACE("per second times the second is a pure number");
        In* s = Configured(1);
        // The seconds field of 0xF00 is a signed four-bit -1. Integration adds 1 to it, which
        // leaves 0, and the unit is already set on the first sample.
        EXPECT_EQ(Step(s, kSecond, 1, 0, 0xF00).r.unit, 0u);
    }
}

TEST_F(IntegratorTest, TimesThatGoBackAndNaN) {
    In* m = Configured(1);
    Step(m, 5 * kSecond, 1);
    Step(m, 6 * kSecond, 1);
    // The late sample also carries another exponent on purpose: rescaling before the time check
    // would turn the integral of 1 into 1000.
    const Out back = Step(m, 5 * kSecond, 100, -3);
    EXPECT_EQ(back.hr, ORV_E_TIMENOTINCREASING);
    double r = -1;
    ASSERT_EQ(m->getResults(&r), S_OK);
    EXPECT_EQ(r, 1) << "integral unchanged, not rescaled";
    const Out same = Step(m, 6 * kSecond, 1);
    EXPECT_EQ(same.hr, S_OK) << "an equal time adds nothing";
    EXPECT_TRUE(same.flag);
    EXPECT_EQ(same.r.value, 1);
    const Out nan = Step(m, 7 * kSecond, kNaN);
    EXPECT_EQ(nan.hr, S_OK);
    EXPECT_FALSE(nan.flag);
    EXPECT_EQ(nan.r.value, 1);
    // This sample adds the full (1 + 1) / 2 over 6 s to 7 s. If the NaN step had stored its time,
    // the interval would have no width and the result would stay 1.
    EXPECT_EQ(Step(m, 7 * kSecond, 1).r.value, 2) << "the NaN sample left no trace";
}

TEST_F(IntegratorTest, SettingsAndCodes) {
    In* m = Make();
    bool flag = true;
    double r;
    int32_t e;
    uint32_t w;
    EXPECT_EQ(m->Call(kSecond, &flag, &r, &e, &w), ORV_E_NOTCONFIGURED);
    EXPECT_FALSE(flag);
    EXPECT_EQ(m->Configure(3, 1.0), ORV_E_INTEGRATIONMODE);
    EXPECT_EQ(m->Configure(2, 1.0), S_OK);
    EXPECT_EQ(SetPara<uint16_t>(Com(m), kParaIntegratorMode, 3), ORV_E_INTEGRATIONMODE);
    uint16_t mode = 0;
    uint32_t length = 2;
    void* p = &mode;
    EXPECT_EQ(Com(m)->QxGetObjPara(kParaIntegratorMode, &length, &p, 0), S_OK);
    EXPECT_EQ(mode, 2) << "mode kept";
    // Both variables get marker values, so the checks below show that a null pointer is refused
    // before any output is written. The unconfigured call above does clear the flag.
    flag = true;
    e = -1;
    EXPECT_EQ(m->Call(kSecond, &flag, nullptr, &e, &w), ORV_E_NULLARG);
    EXPECT_TRUE(flag);
    EXPECT_EQ(e, -1);
    EXPECT_EQ(m->getResults(nullptr), ORV_E_NULLARG);

    EXPECT_EQ(Com(m)->QxSetObjPara(0x02040004, 8, nullptr, 0), S_OK) << "a null record address is a value";
    EXPECT_EQ(m->Call(kSecond, &flag, &r, &e, &w), ORV_E_NORESULTBLOCK);
    EXPECT_EQ(m->Reset(), ORV_E_NORESULTBLOCK);
    EXPECT_EQ(m->getResults(&r), ORV_E_NORESULTBLOCK);
}

TEST_F(IntegratorTest, CallersRecordIsUsedInPlace) {
    In* m = Configured(1);
    Step(m, kSecond, 1, 0, 0x1);
    Step(m, 2 * kSecond, 1, 0, 0x1);
    // The unit must equal the input's word with the second added, 0x1 + 0x100; a different one
    // would restart the integral at 0. The sample at 2 s stays in force across the switch, so the
    // next step adds 1 to the 10.
    alignas(8) IntegratorRecord record{0, 10, 0, 0x101};
    ASSERT_EQ(Record(m, &record), S_OK);
    EXPECT_FALSE(m->RecordBlock().Owned());
    const Out o = Step(m, 3 * kSecond, 1, 0, 0x1);
    EXPECT_EQ(o.r.value, 11) << "integrated on from the caller's 10";
    EXPECT_EQ(record.integral, 11);
    alignas(8) uint8_t bytes[32] = {};
    // The refused address must not replace the record in use, which the Reset below proves by
    // clearing the caller's record.
    EXPECT_EQ(Record(m, bytes + 4), E_INVALIDARG) << "a misaligned record is refused";
    EXPECT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(record.integral, 0);
    EXPECT_EQ(record.unit, 0u);
}

TEST_F(IntegratorTest, CyclicRoadMatchesTheMethodRoad) {
    In* method = Configured(2);
    In* cyclic = MakeCyclic([](IQxComObject* com) { EXPECT_EQ(SetPara<uint16_t>(com, kParaIntegratorMode, 2), S_OK); });
    // The NaN comes 1 ns after a good sample, so on both roads the next interval must run from 2 s
    // to 5 s.
    const std::vector<std::pair<uint64_t, double>> samples = {
        {kSecond, 1}, {kSecond + 3 * kMs, -2.5}, {2 * kSecond, 1e-3}, {2 * kSecond + 1, kNaN}, {5 * kSecond, 7}};
    for (const auto& [t, x] : samples) {
        const Out m = Step(method, t, x);
        EXPECT_EQ(Cycle(x, t), m.hr);
        const MathOutputs a = Area1<MathOutputs>(cyclic);
        EXPECT_EQ(a.newValue, m.flag ? 1 : 0);
        EXPECT_TRUE(Same(a.result.value, m.r.value)) << a.result.value << " vs " << m.r.value;
    }
    {
        SCOPED_TRACE("a time link that went back: the next grown time is still behind the last sample");
        const MathOutputs before = Area1<MathOutputs>(cyclic);
        // Two different times are compared here. The cycle measures against the previous cycle's
        // time, so 3 s after 5 s takes no step, but 4 s after 3 s does. The integrator then
        // measures 4 s against its last sample at 5 s and refuses it.
        EXPECT_EQ(Cycle(3, 3 * kSecond), S_OK) << "not grown: no step";
        EXPECT_EQ(Cycle(3, 4 * kSecond), ORV_E_TIMENOTINCREASING);
        const MathOutputs after = Area1<MathOutputs>(cyclic);
        EXPECT_EQ(after.result.value, before.result.value);
        EXPECT_EQ(Cycle(3, 6 * kSecond), S_OK);
        EXPECT_DOUBLE_EQ(Area1<MathOutputs>(cyclic).result.value, before.result.value + 5) << "(7 + 3) / 2 over 1 s";
    }
    EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
}

}  // namespace
