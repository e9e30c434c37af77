// ON/OFF edge counters: alternation of ON and OFF edges on one input and on
// two, the first edge after a reset, repeated ON edges, NaN samples, both
// roads, the paired operator checks of the parameters and the differences
// between the two modules' methods.
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "qxorvantakernel/counting/orvedgecounteronoff.h"
#include "tests/counting/countingfixture.h"

namespace {

using namespace qxcounting;
using OnOff1 = CQxOrvEdgeCounterOnOff_1Ch;
using OnOff2 = CQxOrvEdgeCounterOnOff_2Ch;
using Out = OnOffOutputs;

// Used as a sample that must leave state, counts and the previous value untouched.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// What a step shows: new result, state, ON edge, OFF edge, ON and OFF counts.
struct Shown {
    uint8_t newResult, state, onEdge, offEdge;
    uint64_t on, off;
    // Compares all members, so one EXPECT_EQ covers a whole step and prints both sides through the
    // operator below.
    bool operator==(const Shown&) const = default;
};
// The bytes are converted to int because a stream would print a uint8_t as a character.
std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << "(new " << int(s.newResult) << ", state " << int(s.state) << ", on " << int(s.onEdge) << ", off "
              << int(s.offEdge) << ", counts " << s.on << "/" << s.off << ")";
}
// The time of the last edge is left out, so tests that care about it read it separately.
Shown Of(const Out& o) { return {o.newValue, o.state, o.onEdge, o.offEdge, o.onCount, o.offCount}; }

// Shared by the one-input and the two-input module: Call is a template because both take the same
// outputs, while Step is overloaded because their setChannelValue differs.
class OnOffTest : public CountingTest {
protected:
    template <class M>
    M* MakeMethod(const std::function<void(IQxComObject*)>& setup = {}) {
        // Setup runs before the state change, as the parameters are accepted that early. Configure
        // is left to the test, since it takes a repeat flag on the two-input module and nothing on
        // the other.
        M* m = Make<M>();
        if (setup) setup(Com(m));
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        return m;
    }
    template <class M>
    static Shown Call(M* m, uint64_t t, HRESULT expected = S_OK) {
        // The three flags start as true, so a result of 0 shows that Call wrote them.
        bool nr = true, state, on = true, off = true;
        uint64_t onCount = 0, offCount = 0, last = 0;
        // Call needs a place for the last edge time, although Shown does not carry it.
        EXPECT_EQ(m->Call(t, &nr, &state, &on, &off, &onCount, &offCount, &last), expected);
        return {nr, state, on, off, onCount, offCount};
    }
    static Shown Step(OnOff1* m, double v, uint64_t t) {
        EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), S_OK);
        return Call(m, t);
    }
    // Channels are numbered from 1. Both values are stored before the one Call that evaluates them
    // together.
    static Shown Step(OnOff2* m, double v1, double v2, uint64_t t) {
        EXPECT_EQ(m->setChannelValue(1, &v1, 8, kTypeFloat64), S_OK);
        EXPECT_EQ(m->setChannelValue(2, &v2, 8, kTypeFloat64), S_OK);
        return Call(m, t);
    }
};

// The wanted rows read: new result, state, ON edge, OFF edge, ON count, OFF count. In the second
// case OFF needs a value below 0, so 0.5 leaves the state ON, and the second rise to 1.5 is no new
// ON edge. In the third, going from 0 to 2 passes both 1.0 and 0.5, and the OFF edge wins.
TEST_F(OnOffTest, OneInputAlternatesOnBothRoads) {
    struct Case {
        const char* what;
        int16_t onOp;
        double onThreshold;
        int16_t offOp;
        double offThreshold;
        std::vector<double> values;
        std::vector<Shown> want;
    } cases[] = {
        {"defaults: ON >= 1, OFF < 1",
         2, 1.0, 3, 1.0,
         {0, 2, 3, 0, 2},
         {{0, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 1, 0}, {0, 1, 0, 0, 1, 0}, {1, 0, 0, 1, 1, 1}, {1, 1, 1, 0, 2, 1}}},
        {"a rise while ON and a fall that is no OFF edge",
         2, 1.0, 3, 0.0,
         {0, 1.5, 0.5, 1.5},
         {{0, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 1, 0}, {0, 1, 0, 0, 1, 0}, {0, 1, 0, 0, 1, 0}}},
        {"both fire on the first edge: OFF only",
         2, 1.0, 1, 0.5,
         {0, 2},
         {{0, 0, 0, 0, 0, 0}, {1, 0, 0, 1, 0, 1}}},
        {"the first edge may be OFF; an OFF while OFF is ignored",
         2, 1.0, 3, 1.0,
         {2, 0, 2, 0, 0, 2, 0},
         {{0, 0, 0, 0, 0, 0}, {1, 0, 0, 1, 0, 1}, {1, 1, 1, 0, 1, 1}, {1, 0, 0, 1, 1, 2}, {0, 0, 0, 0, 1, 2},
          {1, 1, 1, 0, 2, 2}, {1, 0, 0, 1, 2, 3}}},
        {"NaN: nothing but the outputs; the next sample compares with the last valid one",
         2, 1.0, 3, 1.0,
         {0, kNaN, 2, kNaN, 0},
         {{0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, {1, 1, 1, 0, 1, 0}, {0, 1, 0, 0, 1, 0}, {1, 0, 0, 1, 1, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each of these writes checks both operator codes. The defaults are valid, so the order is
        // free here; with an invalid stored code the others would be refused.
        auto setup = [&](IQxComObject* com) {
            EXPECT_EQ(SetPara(com, kParaCountThreshold, c.onThreshold), S_OK);
            EXPECT_EQ(SetPara(com, kParaOffThreshold, c.offThreshold), S_OK);
            EXPECT_EQ(SetPara(com, kParaCountOperator, c.onOp), S_OK);
            EXPECT_EQ(SetPara(com, kParaOffOperator, c.offOp), S_OK);
        };
        OnOff1* method = MakeMethod<OnOff1>(setup);
        ASSERT_EQ(method->Configure(), S_OK);
        OnOff1* cyclic = MakeCyclic<OnOff1>(setup);
        const Out& out = Area1<Out>(cyclic);
        for (size_t i = 0; i < c.values.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "sample " << i + 1);
            // Grows from 100, so the cyclic module steps on each sample just as the method module
            // does.
            const uint64_t t = 100 * (i + 1);
            EXPECT_EQ(Step(method, c.values[i], t), c.want[i]);
            ASSERT_EQ(Cycle(c.values[i], t), S_OK);
            EXPECT_EQ(Of(out), c.want[i]);
        }
        // Stops this case's module before the next case adds another to the cycle.
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

// Uses a pair of conditions that both fire on a rise from 0 to 2. The first edge then counts as
// OFF only, which makes it visible whether Reset has brought the module back to that first-edge
// state.
TEST_F(OnOffTest, ResetOpensTheFirstEdgeAgain) {
    OnOff1* m = MakeMethod<OnOff1>();
    ASSERT_EQ(m->ConfigureChannel(2, 1.0, 1, 0.5), S_OK);
    ASSERT_EQ(m->Configure(), S_OK);
    Step(m, 0, 1);
    EXPECT_EQ(Step(m, 2, 2).onEdge, 0) << "both fire: OFF only";
    // Replaces both counts but neither state nor time: the time stays 2, that of the OFF edge
    // above.
    EXPECT_EQ(m->setInitial(5, 7), S_OK);
    bool state = true;
    uint64_t on = 0, off = 0, last = 0;
    ASSERT_EQ(m->getResults(&state, &on, &off, &last), S_OK);
    EXPECT_EQ(on, 5u);
    EXPECT_EQ(off, 7u);
    EXPECT_EQ(last, 2u) << "setInitial keeps the time";
    EXPECT_FALSE(state);

    ASSERT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(Step(m, 0, 3), (Shown{0, 0, 0, 0, 0, 0})) << "the first sample after Reset primes";
    // Same answer as the first edge before Reset. The OFF count of 1 also shows that the 7 set
    // before is gone.
    EXPECT_EQ(Step(m, 2, 4), (Shown{1, 0, 0, 1, 0, 1}));
}

// Input 1 gives the ON edges and input 2 the OFF edges. Input 1 rises at samples 2 and 4 with no
// OFF between them, so the second rise counts only with the repeat flag: 2 against 1. Input 2
// rises at sample 5 and switches the state OFF in both modes.
TEST_F(OnOffTest, TwoInputsCountRepeatedOnEdgesOnlyWhenTold) {
    const std::vector<double> ch1 = {0, 1, 0, 1, 0}, ch2 = {0, 0, 0, 0, 1};
    for (bool repeat : {true, false}) {
        SCOPED_TRACE(repeat ? "repeat-ON" : "alternating");
        OnOff2* method = MakeMethod<OnOff2>();
        ASSERT_EQ(method->Configure(repeat), S_OK);
        OnOff2* cyclic = MakeCyclic<OnOff2>([&](IQxComObject* com) {
            // The cyclic module gets the flag as a parameter, the method module as the argument of
            // Configure; both ways must lead to the same counts.
            EXPECT_EQ(SetPara<uint8_t>(com, kParaRepeatOn, repeat ? 1 : 0), S_OK);
        });
        const Out& out = Area1<Out>(cyclic);
        Shown last{};
        for (size_t i = 0; i < ch1.size(); ++i) {
            // The method's answer becomes the expected value for the cyclic module, and the known
            // totals are checked on it below.
            last = Step(method, ch1[i], ch2[i], 10 * (i + 1));
            ASSERT_EQ(Cycle(ch1[i], 10 * (i + 1), ch2[i]), S_OK);
            EXPECT_EQ(Of(out), last) << "sample " << i + 1;
            // Index 3 is the fourth sample, the second rise of input 1.
            if (i == 3) {
                EXPECT_EQ(last.on, repeat ? 2u : 1u);
            }
        }
        EXPECT_EQ(last, (Shown{1, 0, 0, 1, repeat ? 2u : 1u, 1}));
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }

    // A NaN on either input changes nothing; the previous values stay.
    OnOff2* m = MakeMethod<OnOff2>();
    ASSERT_EQ(m->Configure(false), S_OK);
    // Primes both inputs with 0.
    Step(m, 0, 0, 1);
    EXPECT_EQ(Step(m, kNaN, 5, 2), (Shown{0, 0, 0, 0, 0, 0}));
    // Input 1 carries a valid 5 here, but the NaN on input 2 discards the whole step. Had the 5
    // been kept as the previous value, the next step would see no rise.
    EXPECT_EQ(Step(m, 5, kNaN, 3), (Shown{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(Step(m, 5, 0, 4), (Shown{1, 1, 1, 0, 1, 0})) << "compared with the last valid 0";
}

// One invalid code blocks the other parameters too, because each write checks the ON and the OFF
// code together.
TEST_F(OnOffTest, ParametersCheckBothCodes) {
    OnOff2* m = MakeMethod<OnOff2>();
    IQxComObject* com = Com(m);
    EXPECT_EQ(GetPara<int16_t>(com, kParaOffOperator), 2) << "the 2Ch's OFF default";
    // The channel number is checked before anything is stored, unlike the operator code two checks
    // below, which is stored and then refused.
    EXPECT_EQ(m->ConfigureChannel(3, 2, 1.0), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(GetPara<int16_t>(com, kParaOffOperator), 2) << "nothing stored";
    EXPECT_EQ(m->ConfigureChannel(2, 9, 4.0), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(GetPara<int16_t>(com, kParaOffOperator), 9) << "stored though invalid";
    EXPECT_EQ(GetPara<double>(com, kParaOffThreshold), 4.0);

    struct Case {
        const char* what;
        uint32_t id;
        double f64;  // the value for f64 ids; codes and flags below
        int16_t code;
        HRESULT expected;
    } cases[] = {
        {"ON code while the OFF code is 9", kParaCountOperator, 0, 3, ORV_E_COMPAREOPERATOR},
        {"ON threshold while the OFF code is 9", kParaCountThreshold, 5.0, 0, ORV_E_COMPAREOPERATOR},
        {"OFF threshold while the OFF code is 9", kParaOffThreshold, 5.0, 0, ORV_E_COMPAREOPERATOR},
        {"repeat flag while the OFF code is 9", kParaRepeatOn, 0, 1, ORV_E_COMPAREOPERATOR},
        {"OFF code 0", kParaOffOperator, 0, 0, ORV_E_COMPAREOPERATOR},
        {"OFF code 4", kParaOffOperator, 0, 4, S_OK},
        {"then the ON threshold", kParaCountThreshold, 5.0, 0, S_OK},
        {"and the repeat flag", kParaRepeatOn, 0, 1, S_OK},
    };
    // The rows run in order on one module: all writes are refused while the stored OFF code is 9,
    // and OFF code 4 releases them.
    for (const Case& c : cases) {
        // The value has to be written in the width of its parameter, 8 bytes for thresholds, 1 for
        // the flag and 2 for codes, so the id picks the type.
        HRESULT hr;
        if (c.id == kParaCountThreshold || c.id == kParaOffThreshold)
            hr = SetPara(com, c.id, c.f64);
        else if (c.id == kParaRepeatOn)
            hr = SetPara<uint8_t>(com, c.id, static_cast<uint8_t>(c.code));
        else
            hr = SetPara(com, c.id, c.code);
        EXPECT_EQ(hr, c.expected) << c.what;
    }
    // Still the default: the ON code 3 from the first row was refused and not stored.
    EXPECT_EQ(GetPara<int16_t>(com, kParaCountOperator), 2);
    EXPECT_EQ(GetPara<double>(com, kParaCountThreshold), 5.0);
    EXPECT_EQ(GetPara<uint8_t>(com, kParaRepeatOn), 1);

    OnOff1* one = MakeMethod<OnOff1>();
    // The one-input module takes both conditions in one call. An invalid OFF code is stored here
    // as well, so the following Configure fails too.
    EXPECT_EQ(one->ConfigureChannel(2, 1.0, 7, 1.0), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(one->Configure(), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(GetPara<uint8_t>(Com(one), 0x02040011), 0);
}

// Both modules run in the same cycle and get the same times, so their different answers can only
// come from what Configure clears.
TEST_F(OnOffTest, ConfigureKeepsTheLastTimeWithTwoInputsAndClearsItWithOne) {
    OnOff1* one = MakeCyclic<OnOff1>();
    OnOff2* two = MakeCyclic<OnOff2>();
    const Out& out1 = Area1<Out>(one);
    const Out& out2 = Area1<Out>(two);
    ASSERT_EQ(Cycle(0, 100, 0), S_OK);
    ASSERT_EQ(one->Configure(), S_OK);
    ASSERT_EQ(two->Configure(false), S_OK);
    // The same time again: only the module that forgot the last time steps.
    ASSERT_EQ(Cycle(2, 100, 0), S_OK);
    // State 1 needs an ON edge from 0 to 2, so the sample taken before Configure must still serve
    // as the previous value.
    EXPECT_EQ(out1.state, 1) << "1Ch: stepped (the first edge after Configure is open)";
    EXPECT_EQ(out2.newValue, 0) << "2Ch: not stepped";
    // Time has grown now, so the two-input module steps as well and sees input 1 rise from 0 to 2.
    ASSERT_EQ(Cycle(2, 101, 0), S_OK);
    EXPECT_EQ(out2.onCount, 1u);

    // Disabled: the stored results with the step's bytes clear.
    SetEnable(0);
    // Input 2 rises to 2, which would be an OFF edge if the module stepped. State and counts stay
    // as they were, and so does the time 101.
    ASSERT_EQ(Cycle(0, 102, 2), S_OK);
    EXPECT_EQ(Of(out2), (Shown{0, 1, 0, 0, 1, 0}));
    EXPECT_EQ(out2.lastEdge, 101u);
}

}  // namespace
