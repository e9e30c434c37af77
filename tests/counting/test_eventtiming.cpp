// Event timing analysis, 1Ch and 2Ch: phases between edges on both roads,
// the ON-edges-only mode, the initial state, the 2Ch restart, running time
// flushed without counting it twice, time going backwards, the parameter
// callback and the interfaces' shape.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>
#include <string>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/counting/orveventtiming.h"
#include "tests/counting/countingfixture.h"

namespace {

using namespace qxcounting;
using qxprobe::SlotOf;
using Eta1 = CQxOrvEventTimingAnalysis_1Ch;
using Eta2 = CQxOrvEventTimingAnalysis_2Ch;
using Out = EventTimingOutputs;
using QxOrvantaLibrary::EventTimingBlock;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Everything a step shows, in area-1 order.
struct Shown {
    // Declaration order matters here: Of fills this aggregate by position, and many neighbours
    // share a type, so a moved field would still compile and land in the wrong place. The zero
    // defaults let a test write down just the figures it expects to differ from 0.
    uint8_t newResult = 0, state = 0;
    int64_t current = 0, minOn = 0, maxOn = 0;
    uint64_t meanOn = 0, totalOn = 0;
    int64_t minOff = 0, maxOff = 0;
    uint64_t meanOff = 0, totalOff = 0, onCount = 0, minOnAt = 0, maxOnAt = 0, minOffAt = 0, maxOffAt = 0;
    // Compares member by member, so one EXPECT_EQ on a Shown covers the flags, figures and
    // timestamps together.
    bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Shown& s) {
    // The two flags are cast to int because a stream prints a uint8_t as a character, and 0 or 1
    // would come out as unreadable control characters in a failure message.
    return os << "(new " << int(s.newResult) << ", state " << int(s.state) << ", current " << s.current
              << ", ON count " << s.onCount << ", ON min " << s.minOn << "@" << s.minOnAt << " max " << s.maxOn
              << "@" << s.maxOnAt << " mean " << s.meanOn << " total " << s.totalOn << ", OFF min " << s.minOff
              << "@" << s.minOffAt << " max " << s.maxOff << "@" << s.maxOffAt << " mean " << s.meanOff
              << " total " << s.totalOff << ")";
}
// Turns the cyclic road's output area into the form Step gives for the method road, so the two can
// be compared directly. The initialiser list must follow the order of the members in Shown, with
// onCount after the OFF figures.
Shown Of(const Out& o) {
    return {o.newValue, o.state,    o.current,  o.minOn,   o.maxOn,   o.meanOn,   o.totalOn,  o.minOff,
            o.maxOff,   o.meanOff,  o.totalOff, o.onCount, o.minOnAt, o.maxOnAt, o.minOffAt, o.maxOffAt};
}

class EventTimingTest : public CountingTest {
protected:
    // Hands out a module in SAFEOP that still needs its Configure call from the test. A caller
    // block is passed in before the state change, and it must outlive the module, which is why the
    // tests use static arrays.
    template <class M>
    M* MakeMethod(void* block = nullptr) {
        M* m = Make<M>();
        if (block) {
            EXPECT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 8, block, 0), S_OK);
        }
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        return m;
    }
    // Runs one method-road step and returns the result code, so refusals can be tested. Any type
    // other than Eta1 takes the two-channel branch; for Eta1 the value v2 is ignored.
    template <class M>
    static HRESULT Step(M* m, uint64_t t, Shown* s, double v1, double v2 = 0.0) {
        if constexpr (std::is_same_v<M, Eta1>) {
            EXPECT_EQ(m->setChannelValue(&v1, 8, kTypeFloat64), S_OK);
        } else {
            EXPECT_EQ(m->setChannelValue(1, &v1, 8, kTypeFloat64), S_OK);
            EXPECT_EQ(m->setChannelValue(2, &v2, 8, kTypeFloat64), S_OK);
        }
        // Starts as true so that a refused call has to clear it itself: the time test expects
        // newResult 0 after an error, which an untouched variable would not give.
        bool nr = true, state = false;
        // The argument order is not that of Shown: the ON count comes right after the state and
        // the four timestamps come last. The two bools go through locals because Shown keeps them
        // as uint8_t.
        const HRESULT hr = m->Call(t, &nr, &state, &s->onCount, &s->current, &s->minOn, &s->maxOn, &s->meanOn,
                                   &s->totalOn, &s->minOff, &s->maxOff, &s->meanOff, &s->totalOff, &s->minOnAt,
                                   &s->maxOnAt, &s->minOffAt, &s->maxOffAt);
        s->newResult = nr;
        s->state = state;
        return hr;
    }
    // Shorthand for steps that must succeed; a failure is reported with the time of the sample.
    template <class M>
    static Shown Step(M* m, uint64_t t, double v1, double v2 = 0.0) {
        Shown s;
        EXPECT_EQ(Step(m, t, &s, v1, v2), S_OK) << t;
        return s;
    }
    // Reads the stored results without a step. getResults has no new-result flag, so newResult
    // stays 0 here, and comparing a Held with a Step that gave a new result would fail on that
    // field.
    template <class M>
    static Shown Held(M* m) {
        Shown s;
        bool state = false;
        EXPECT_EQ(m->getResults(&state, &s.onCount, &s.current, &s.minOn, &s.maxOn, &s.meanOn, &s.totalOn,
                                &s.minOff, &s.maxOff, &s.meanOff, &s.totalOff, &s.minOnAt, &s.maxOnAt, &s.minOffAt,
                                &s.maxOffAt),
                  S_OK);
        s.state = state;
        return s;
    }
    // Copies the bytes out rather than casting, so a raw uint8_t array can be read as the
    // structure. The array must hold at least sizeof(EventTimingBlock) bytes.
    static EventTimingBlock Block(const void* block) {
        EventTimingBlock b;
        std::memcpy(&b, block, sizeof b);
        return b;
    }
    // Steps both modules through (t, v1[, v2]) samples; both roads show the same.
    template <class M>
    Shown Both(M* method, const Out& out, uint64_t t, double v1, double v2 = 0.0) {
        // The method road goes first and its result becomes the expectation for the cyclic road,
        // so a test checks the returned Shown once and covers both. The two modules must have been
        // configured alike and fed the same samples before.
        const Shown s = Step(method, t, v1, v2);
        // Cycle takes the value before the time, the reverse of Step. Numbers convert silently
        // between the two types, so swapped arguments would compile and just give wrong results.
        EXPECT_EQ(Cycle(v1, t, v2), S_OK);
        EXPECT_EQ(Of(out), s) << "cyclic at " << t;
        return s;
    }
};

TEST_F(EventTimingTest, PhasesBetweenEdgesOnBothRoads) {
    Eta1* method = MakeMethod<Eta1>();
    ASSERT_EQ(method->Configure(0), S_OK);
    const Out& out = Area1<Out>(MakeCyclic<Eta1>());
    const double values[] = {0, 1, 1, 0, 0, 1, 0};
    Shown s;
    for (int i = 0; i < 7; ++i) {
        // Samples lie 10 apart, from 10 to 70. The ON edges fall at 20 and 60, the OFF edges at 40
        // and 70.
        s = Both(method, out, 10 * (i + 1), values[i]);
        EXPECT_EQ(s.newResult, i == 0 ? 0 : 1) << "the first sample only primes";
        // At 30 the phase that began at 20 is still open, and its 10 already show in the total
        // although no OFF edge has come.
        if (i == 2) {
            EXPECT_EQ(s.totalOn, 10u) << "the running ON phase in the output";
        }
    }
    Shown want;
    // The ON phases are 20 to 40 and 60 to 70, so 20 and 10: total 30, mean 15, and each extreme
    // carries the start of its phase, 60 for the minimum and 20 for the maximum. The one closed
    // OFF phase, 40 to 60, is minimum, maximum, mean and total at once. state and current keep
    // their 0, since an OFF phase starts at 70.
    want.newResult = 1;
    want.onCount = 2;
    want.minOn = 10, want.minOnAt = 60, want.maxOn = 20, want.maxOnAt = 20, want.meanOn = 15, want.totalOn = 30;
    want.minOff = want.maxOff = 20, want.minOffAt = want.maxOffAt = 40, want.meanOff = 20, want.totalOff = 20;
    EXPECT_EQ(s, want);
    // NaN: the held results with the flag 0; the next sample compares with the last valid one.
    want.newResult = 0;
    EXPECT_EQ(Both(method, out, 80, kNaN), want);
    EXPECT_EQ(Both(method, out, 90, 1).onCount, 3u) << "an ON edge against the valid 0 at 70";
    Shown s2{};
    // A time of 0 has its own error code, distinct from the one for time that does not increase.
    EXPECT_EQ(Step(method, 0, &s2, 1), ORV_E_TIMEDIFFZERO);
}

TEST_F(EventTimingTest, OnEdgesOnlyMeasuresIntervalsBetweenOnEdges) {
    Eta1* method = MakeMethod<Eta1>();
    IQxComObject* com = Com(method);
    // Written before Configure on the method road, and in the set-up function on the cyclic one,
    // so both work in the same mode from the first sample.
    EXPECT_EQ(SetPara<uint8_t>(com, kParaEventOnEdgesOnly, 1), S_OK);
    // While the flag is set the OFF operator reads as 0; the code it had is kept aside and comes
    // back at the end of this test.
    EXPECT_EQ(GetPara<int16_t>(com, kParaEventOffOperator), 0);
    ASSERT_EQ(method->Configure(0), S_OK);
    const Out& out = Area1<Out>(MakeCyclic<Eta1>(
        [](IQxComObject* c) { EXPECT_EQ(SetPara<uint8_t>(c, kParaEventOnEdgesOnly, 1), S_OK); }));
    Shown s;
    // The ON edges at 10, 30 and 60 delimit the intervals 20 and 30; the zeros in between end
    // nothing. That makes the mean 25, with the minimum starting at 10 and the maximum at 30. The
    // count is 3, one more than the closed intervals, because the edge at 60 opens a further one.
    for (auto [t, v] : {std::pair{5, 0.0}, {10, 1.0}, {20, 0.0}, {30, 1.0}, {40, 0.0}, {60, 1.0}})
        s = Both(method, out, t, v);
    EXPECT_EQ(s.onCount, 3u);
    EXPECT_EQ(s.state, 1);
    EXPECT_EQ((std::tuple{s.minOn, s.minOnAt, s.maxOn, s.maxOnAt, s.meanOn}), (std::tuple{20, 10u, 30, 30u, 25u}));
    EXPECT_EQ((std::tuple{s.minOff, s.maxOff, s.totalOff}), (std::tuple{0, 0, 0u})) << "the OFF figures stay 0";
    EXPECT_EQ(Both(method, out, 70, 1.0).current, 10) << "the interval since the last ON edge";
    // Clearing the flag brings the parked OFF code back.
    EXPECT_EQ(SetPara<uint8_t>(com, kParaEventOnEdgesOnly, 1), S_OK) << "unchanged";
    EXPECT_EQ(SetPara<uint8_t>(com, kParaEventOnEdgesOnly, 0), S_OK);
    EXPECT_EQ(GetPara<int16_t>(com, kParaEventOffOperator), 3);
    EXPECT_EQ(GetPara<uint8_t>(com, kParaEventOnEdgesOnly), 0);
}

TEST_F(EventTimingTest, InitialStateTakesThePhaseFromTheFirstSample) {
    alignas(8) static uint8_t block[88];
    // The array is static and keeps its content if the test runs again in one process, so it is
    // cleared first.
    std::memset(block, 0, sizeof block);
    Eta1* m = MakeMethod<Eta1>(block);
    ASSERT_EQ(m->Configure(1), S_OK);
    Shown s = Step(m, 10, 1.0);
    // With the initial state enabled, a first sample that meets the ON condition opens a phase and
    // counts it, yet still reports no new result.
    EXPECT_EQ((std::tuple{s.newResult, s.state, s.onCount}), (std::tuple{0, 1, 1u}));
    Step(m, 20, 1.0);
    // The phase runs from the first sample at 10 to 30, so 20. It may have begun before 10, so its
    // length is a lower bound: usable as a maximum, misleading as a minimum.
    s = Step(m, 30, 0.0);
    // The partial phase sets only the maximum.
    EXPECT_EQ((std::tuple{s.onCount, s.maxOn, s.maxOnAt, s.meanOn, s.minOn}), (std::tuple{1u, 20, 10u, 20u, 0}));
    // The flag in the block tells a minimum that was not set yet from a measured one, which the 0
    // in minOn alone cannot.
    EXPECT_EQ(Block(block).onMinSet, 0);

    // Both level conditions on the first sample: the thresholds and the OFF code decide.
    struct Case {
        int16_t onOp;
        double onThreshold;
        int16_t offOp;
        double offThreshold, value;
        // Expected state after the first sample. When a value meets both conditions the thresholds
        // decide: 3.0 with ON at 1.0 and OFF code 3 at 5.0 gives ON, while 6.0 with OFF code 1 at
        // 5.0 gives OFF. The state alone cannot tell an OFF phase from no phase: the last two rows
        // both expect 0.
        uint8_t state;
    } cases[] = {
        {2, 1.0, 3, 5.0, 3.0, 1},  // ON below OFF, OFF code 3
        {2, 1.0, 1, 5.0, 6.0, 0},  // ON below OFF, OFF code 1
        {2, 5.0, 1, 1.0, 6.0, 1},  // ON above OFF, OFF code 1
        {2, 1.0, 4, 1.0, 1.0, 1},  // equal thresholds
        {2, 1.0, 3, 5.0, 0.5, 0},  // only the OFF condition
        {2, 1.0, 1, 5.0, 0.5, 0},  // neither: no phase yet
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "ON " << c.onOp << "/" << c.onThreshold << ", OFF " << c.offOp << "/"
                                        << c.offThreshold << ", value " << c.value);
        // A fresh module per case, because the decision under test is made on the first sample
        // alone.
        Eta1* k = MakeMethod<Eta1>();
        ASSERT_EQ(k->ConfigureChannel(c.onOp, c.onThreshold, c.offOp, c.offThreshold), S_OK);
        ASSERT_EQ(k->Configure(1), S_OK);
        EXPECT_EQ(Step(k, 10, c.value).state, c.state);
    }
}

TEST_F(EventTimingTest, TwoChannelRestart) {
    struct Sample {
        uint64_t t;
        double on, off;
    };
    // The phase opens when the first channel rises at 10 and closes when the second rises at 50.
    // The first channel's return to 0 at 20 does not end it, so its second rise at 30 falls inside
    // an open phase, and there the two modes part.
    const Sample samples[] = {{5, 0, 0}, {10, 1, 0}, {20, 0, 0}, {30, 1, 0}, {50, 1, 1}};
    Eta2* restart = MakeMethod<Eta2>();
    ASSERT_EQ(restart->Configure(1, 0), S_OK);
    Eta2* plain = MakeMethod<Eta2>();
    ASSERT_EQ(plain->Configure(0, 0), S_OK);
    // The cyclic module gets the restart flag through the parameter, while the method module got
    // it as the first argument of Configure; Both then checks that the two ways agree.
    const Out& out = Area1<Out>(
        MakeCyclic<Eta2>([](IQxComObject* c) { EXPECT_EQ(SetPara<uint8_t>(c, kParaEventRestart, 1), S_OK); }));
    Shown r, p;
    for (const Sample& s : samples) {
        r = Both(restart, out, s.t, s.on, s.off);
        p = Step(plain, s.t, s.on, s.off);
        if (s.t == 30) {
            // The figure is 30 - 10: the start moves to 30 after the running time has been worked
            // out.
            EXPECT_EQ(r.current, 20) << "the restarting step still shows the old start's time";
        }
    }
    // With restart the phase is 50 - 30 = 20, dated 30; without it 50 - 10 = 40, dated 10. The
    // count is 1 in both, so a restart does not count as another event.
    EXPECT_EQ((std::tuple{r.onCount, r.maxOn, r.maxOnAt, r.totalOn}), (std::tuple{1u, 20, 30u, 20u}));
    EXPECT_EQ((std::tuple{p.onCount, p.maxOn, p.maxOnAt, p.totalOn}), (std::tuple{1u, 40, 10u, 40u}));

    EXPECT_EQ(plain->ConfigureChannel(3, 2, 1.0), ORV_E_INPUTCHANNEL);
    double v = 1.0;
    EXPECT_EQ(plain->setChannelValue(3, &v, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);
    // An OFF code of 0 is refused on the two-channel module, although the one-channel module
    // reports that very code in its ON-edges-only mode.
    EXPECT_EQ(SetPara<int16_t>(Com(plain), kParaEventOffOperator, 0), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(SetPara<int16_t>(Com(plain), kParaCountOperator, 7), ORV_E_COMPAREOPERATOR);
    // Still the earlier code, so the refused 7 was not stored.
    EXPECT_EQ(GetPara<int16_t>(Com(plain), kParaCountOperator), 2);
}

// Configuration, leaving OP and destruction add the running time; the phase's
// end and later flushes add only the rest.
TEST_F(EventTimingTest, RunningTimeFlushedOnce) {
    Eta1* m = MakeMethod<Eta1>();
    ASSERT_EQ(m->Configure(0), S_OK);
    Step(m, 10, 0.0);
    Step(m, 20, 1.0);
    Step(m, 30, 1.0);
    // Configuring inside an open phase adds the 10 from 20 to 30 to the total. The phase stays
    // open, and its end at 40 adds the remaining 10: total 20, where counting the flushed part
    // twice would give 30. Maximum and mean still use the full length from 20 to 40.
    ASSERT_EQ(m->Configure(0), S_OK);
    Shown s = Step(m, 40, 0.0);
    EXPECT_EQ((std::tuple{s.totalOn, s.maxOn, s.maxOnAt, s.meanOn}), (std::tuple{20u, 20, 20u, 20u}));

    alignas(8) static uint8_t block[88];
    std::memset(block, 0, sizeof block);
    Eta1* d = MakeMethod<Eta1>(block);
    ASSERT_EQ(d->Configure(0), S_OK);
    ASSERT_EQ(GoTo(d, QX_STATE_OP), S_OK);  // method road in OP: no task
    Step(d, 10, 0.0);
    Step(d, 20, 1.0);
    EXPECT_EQ(Step(d, 30, 1.0).totalOn, 10u);
    // The second round takes no step in between, so leaving OP again finds nothing left to add and
    // the total stays 10.
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(GoTo(d, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(Block(block).totalOn, 10u) << "leave " << i;
        EXPECT_EQ(Held(d).totalOn, 10u);
        ASSERT_EQ(GoTo(d, QX_STATE_OP), S_OK);
    }
    ASSERT_EQ(GoTo(d, QX_STATE_SAFEOP), S_OK);
    // This test releases the module itself, so the pointer must first leave the fixture's list.
    // The expected 0 from Release shows that it was the last reference and that d must not be used
    // afterwards.
    std::erase(made, Com(d));
    EXPECT_EQ(Com(d)->Release(), 0u);
    // The block belongs to the test and is still readable after the module is gone, which is how
    // the effect of destruction can be seen.
    EXPECT_EQ(Block(block).totalOn, 10u) << "destruction right after a flush adds nothing";
    EXPECT_EQ(Block(block).onCount, 1u);
}

TEST_F(EventTimingTest, TimeGoingBackwardsIsRefusedOnBothRoads) {
    alignas(8) static uint8_t block[88];
    std::memset(block, 0, sizeof block);
    Eta1* m = MakeMethod<Eta1>(block);
    ASSERT_EQ(m->Configure(0), S_OK);
    Eta1* c = MakeCyclic<Eta1>();
    const Out& out = Area1<Out>(c);
    for (auto [t, v] : {std::pair{10, 0.0}, {20, 1.0}, {40, 0.0}}) Both(m, out, t, v);
    // The cyclic road meets it after Configure clears the last processed time.
    ASSERT_EQ(c->Configure(0), S_OK);
    Shown s;
    // 30 lies before the last sample at 40. The 1 in this sample would be an ON edge, so the count
    // that stays at 1 below proves that the refused sample was dropped whole.
    EXPECT_EQ(Step(m, 30, &s, 1.0), ORV_E_TIMENOTINCREASING);
    EXPECT_EQ(s.newResult, 0);
    EXPECT_EQ(Cycle(1.0, 30), ORV_E_TIMENOTINCREASING);
    EXPECT_EQ(out.newValue, 0);
    EXPECT_EQ(Held(m).onCount, 1u);
    // The OFF phase that opened at 40 is still running, and the time before the first ON edge did
    // not count as a phase, so no OFF minimum exists yet.
    EXPECT_EQ(Block(block).offMinSet, 0);
    // The previous value is still the 0 at 40: 1 at 60 is an ON edge ending a 20 OFF phase.
    s = Step(m, 60, 1.0);
    ASSERT_EQ(Cycle(1.0, 60), S_OK);
    for (const Shown& x : {s, Of(out)})
        EXPECT_EQ((std::tuple{x.onCount, x.minOff, x.maxOff, x.minOffAt, x.maxOffAt}), (std::tuple{2u, 20, 20, 40u, 40u}));
}

TEST_F(EventTimingTest, ParameterCallback) {
    Eta1* m = MakeMethod<Eta1>();
    IQxOrvCallback* cb = nullptr;
    ASSERT_EQ(Com(m)->QueryInterface(&IQxOrvCallback::kIid, reinterpret_cast<void**>(&cb)), S_OK);
    EXPECT_EQ(cb, static_cast<IQxOrvCallback*>(m));
    // Gives back the reference QueryInterface added; the module itself stays alive through the one
    // the fixture holds.
    cb->Release();
    // Taken before the first callback call and compared at the end, so a message from any call in
    // between would show.
    const size_t messages = host.logger.Created().size();
    // This text has 68 characters and the tail 32. With "Hide" or "Show", both four long, the
    // answer is 104 characters for either flag, the size used throughout the test.
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DynamicProperties><WBC_Usage>";
    const std::string tail = "</WBC_Usage></DynamicProperties>";
    for (uint8_t flag : {1, 0}) {
        ASSERT_EQ(SetPara<uint8_t>(Com(m), kParaEventOnEdgesOnly, flag), S_OK);
        char buffer[200];
        // The filler makes it visible where writing stopped: position 104 must still be '#'.
        std::memset(buffer, '#', sizeof buffer);
        uint32_t size = sizeof buffer;
        EXPECT_EQ(m->getDynamicProperties(kParaEventOffThreshold, "ParameterCallback", buffer, &size), S_OK);
        EXPECT_EQ(size, sizeof buffer) << "kept on success";
        EXPECT_EQ(std::string(buffer, 104), head + (flag ? "Hide" : "Show") + tail);
        EXPECT_EQ(buffer[104], '#') << "no NUL written";
    }
    // Exactly the needed size, with no room for a terminator, so the first case shows that 104 is
    // enough.
    char buffer[104];
    struct Case {
        uint32_t id;
        const char* name;
        char* buffer;
        uint32_t size;
        HRESULT want;
        // The size expected back. The rows with 103 and 0 show that a refusal can still report the
        // needed 104; rows that pass in 104 cannot tell a reported size from an untouched one.
        uint32_t wantSize;
    } cases[] = {
        {kParaEventOffOperator, "ParameterCallback", buffer, 104, S_OK, 104},
        {kParaEventOffOperator, "ParameterCallback", buffer, 103, ORV_E_OUTPUTSIZE, 104},
        {kParaEventOffOperator, "ParameterCallback", buffer, 0, ORV_E_INVALIDSTATE, 104},
        {kParaEventOffOperator, "ParameterCallback", nullptr, 104, ORV_E_INVALIDSTATE, 104},
        {kParaCountThreshold, "ParameterCallback", buffer, 104, ORV_E_INVALIDVALUE, 104},
        {kParaEventOffThreshold, nullptr, buffer, 104, ORV_E_MISSINGARG, 104},
        {kParaEventOffThreshold, "OtherCallback", buffer, 104, ORV_E_INVALIDVALUE, 104},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id << " " << (c.name ? c.name : "null") << std::dec << " "
                                        << c.size);
        uint32_t size = c.size;
        EXPECT_EQ(m->getDynamicProperties(c.id, c.name, c.buffer, &size), c.want);
        EXPECT_EQ(size, c.wantSize);
    }

    // Callback names: 17 characters, size 18 with room for a NUL that is not written.
    char name[32];
    std::memset(name, '#', sizeof name);
    // One less than the required 18. The refused call corrects size, and the second call uses it
    // as it stands.
    uint32_t size = 17;
    EXPECT_EQ(m->getCallbackName(kParaEventOffThreshold, name, &size), ORV_E_OUTPUTSIZE);
    EXPECT_EQ(size, 18u);
    EXPECT_EQ(m->getCallbackName(kParaEventOffThreshold, name, &size), S_OK);
    EXPECT_EQ(size, 18u);
    EXPECT_EQ(std::string(name, 18), "ParameterCallback#");
    // A match needs a prefix with a dot and the parameter's name as the last part. A bare name,
    // another parameter, an empty text or a further part behind the name gives size 0, which is an
    // answer and not an error.
    struct Symbol {
        const char* name;
        uint32_t wantSize;
    } symbols[] = {{"a.ThresholdEdgeOff", 18},      {"x.y.ComparisonOperatorEdgeOff", 18},
                   {"ThresholdEdgeOff", 0},         {"a.ThresholdEdgeOn", 0},
                   {"", 0},                         {"a.ThresholdEdgeOff.b", 0}};
    for (const Symbol& s : symbols) {
        uint32_t n = sizeof name;
        EXPECT_EQ(m->getCallbackNameBySymbol(s.name, name, &n), S_OK) << s.name;
        EXPECT_EQ(n, s.wantSize) << s.name;
    }
    size = sizeof name;
    EXPECT_EQ(m->getCallbackName(kParaCountThreshold, name, &size), S_OK);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(m->Reserved(), E_NOTIMPL);
    EXPECT_EQ(host.logger.Created().size(), messages) << "the callback sends no message";
}

TEST_F(EventTimingTest, ShapeIdsAndAreas) {
    // Slots are positions in the table of virtual functions. Clients call by position, so adding
    // or moving a method would break them without a compile error here; these numbers pin the
    // order.
    EXPECT_EQ(SlotOf(&IQxOrvEventTimingAnalysis_1Ch::Reset), 3u);
    EXPECT_EQ(SlotOf(&IQxOrvEventTimingAnalysis_1Ch::setChannelValue), 4u);
    EXPECT_EQ(SlotOf(&IQxOrvEventTimingAnalysis_1Ch::Call), 5u);
    EXPECT_EQ(SlotOf(&IQxOrvEventTimingAnalysis_1Ch::getResults), 6u);
    EXPECT_EQ(SlotOf(&IQxOrvEventTimingAnalysis_1Ch::ConfigureChannel), 7u);
    EXPECT_EQ(SlotOf(&IQxOrvEventTimingAnalysis_1Ch::Configure), 8u);
    EXPECT_EQ(SlotOf(&IQxOrvEventTimingAnalysis_2Ch::setChannelValue), 4u);
    EXPECT_EQ(SlotOf(&IQxOrvEventTimingAnalysis_2Ch::ConfigureChannel), 7u);
    EXPECT_EQ(SlotOf(&IQxOrvEventTimingAnalysis_2Ch::Configure), 8u);
    EXPECT_EQ(SlotOf(&IQxOrvCallback::getCallbackName), 4u);
    EXPECT_EQ(SlotOf(&IQxOrvCallback::getCallbackNameBySymbol), 5u);
    EXPECT_TRUE(Eta1::kClassId == CLSID_CQxOrvEventTimingAnalysis_1Ch);
    EXPECT_TRUE(Eta2::kClassId == CLSID_CQxOrvEventTimingAnalysis_2Ch);
    EXPECT_TRUE(IQxOrvEventTimingAnalysis_1Ch::kIid == (GUID{0x02040104, 3, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(IQxOrvEventTimingAnalysis_2Ch::kIid == (GUID{0x02040105, 3, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    Eta2* two = Make<Eta2>();
    uint32_t size = 0;
    // With size 0 and no pointer the call only asks for the size of the area.
    EXPECT_EQ(two->GetDataArea(0, 0, &size, nullptr, 0), S_OK);
    EXPECT_EQ(size, 32u);
    size = 0;
    EXPECT_EQ(two->GetDataArea(1, 0, &size, nullptr, 0), S_OK);
    // Fourteen 8-byte figures make 112 bytes, and the two leading flags take another 8 with
    // padding.
    EXPECT_EQ(size, 120u);
    EXPECT_EQ(Eta1::InputArea::kBytes, 24u);
    // The 2Ch has no callback part.
    void* itf = nullptr;
    EXPECT_NE(Com(two)->QueryInterface(&IQxOrvCallback::kIid, &itf), S_OK);
}

}  // namespace
