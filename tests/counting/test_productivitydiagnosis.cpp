// Productivity diagnosis: phases, pieces and their rates on both roads, the
// whole and fractional target piece times, pieces ending at a time not after
// their start, NaN samples, configuration codes, the disabled cycle and the
// binding decided by channel 2.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "qxorvantakernel/counting/orvproductivitydiagnosis.h"
#include "tests/counting/wideproducer.h"

namespace {

using namespace qxcounting;
using Diagnosis = CQxOrvProductivityDiagnosis_3Ch;
using Out = DiagnosisOutputs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Step multiplies these whole seconds by kSecond. The three values stay adjacent and in channel
// order, because the NaN test reaches a channel by indexing from v1.
struct Sample {
    uint64_t s;  // seconds
    double v1, v2, v3;
};
// What a step shows (duration in seconds).
struct Shown {
    int phaseEnd, running, pieceDone;
    double phase, lastPiece, current;
    uint64_t durationS, count;
    // Rates match within 0.01, so a row can say 83.33 for 10 s / 12 s x 100. Flags, seconds and
    // count must match exactly, and a NaN rate fails because a comparison with NaN is false.
    bool operator==(const Shown& o) const {
        auto near = [](double a, double b) { return std::abs(a - b) < 0.01; };
        return phaseEnd == o.phaseEnd && running == o.running && pieceDone == o.pieceDone && near(phase, o.phase) &&
               near(lastPiece, o.lastPiece) && near(current, o.current) && durationS == o.durationS &&
               count == o.count;
    }
};
std::ostream& operator<<(std::ostream& os, const Shown& s) {
    return os << "(" << s.phaseEnd << "," << s.running << "," << s.pieceDone << "; " << s.phase << ", "
              << s.lastPiece << ", " << s.current << "; " << s.durationS << " s, " << s.count << ")";
}
// newValue carries the phase-end flag in this record. The division drops any part of a second,
// which loses nothing here since the samples fall on whole seconds.
Shown Of(const Out& o) {
    return {o.newValue, o.running, o.pieceDone, o.phase, o.lastPiece, o.current, o.duration / kSecond, o.count};
}

class ProductivityDiagnosisTest : public WideTest {
protected:
    // Configure comes after the change to SAFEOP. The interval divided by the count is the target
    // piece time, so with the defaults the expected rates are relative to 10 s per piece.
    Diagnosis* MakeMethod(uint64_t count = 1, uint64_t interval = 10 * kSecond) {
        Diagnosis* m = Make<Diagnosis>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(m->Configure(count, interval), S_OK);
        return m;
    }
    static HRESULT Step(Diagnosis* m, const Sample& x, Out* o) {
        const double v[3] = {x.v1, x.v2, x.v3};
        // A nonzero value here predicts that channel writes are accepted. This lets Step also run
        // on an object that is not configured, where all three writes must answer
        // ORV_E_NOTCONFIGURED.
        const HRESULT taken = GetPara<uint8_t>(Com(m), 0x02040011) ? S_OK : ORV_E_NOTCONFIGURED;
        for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(m->setChannelValue(c + 1, &v[c], 8, kTypeFloat64), taken);
        // end and done start as true, so a Call that reports neither has to clear them itself.
        // running starts from the caller's record instead, which lets a test see what the Call
        // leaves there.
        bool end = true, running = o->running != 0, done = true;
        const HRESULT hr = m->Call(x.s * kSecond, &end, &running, &done, &o->phase, &o->lastPiece, &o->current,
                                   &o->duration, &o->count);
        o->newValue = end;
        o->running = running;
        o->pieceDone = done;
        return hr;
    }
    // Each call starts from a zeroed record, so a value seen in the result was written by this
    // Call and not left over from an earlier step.
    static Shown StepOk(Diagnosis* m, const Sample& x) {
        Out o{};
        EXPECT_EQ(Step(m, x, &o), S_OK) << x.s << " s";
        return Of(o);
    }
};

TEST_F(ProductivityDiagnosisTest, PhasesAndPiecesOnBothRoads) {
    Diagnosis* method = MakeMethod();
    // Only the interval is set here. The rows are shared with the method object, so they also need
    // the default reference count to be 1.
    Diagnosis* cyclic = MakeWide<Diagnosis>(0b111, 3, [](IQxComObject* com) {
        EXPECT_EQ(SetPara<uint64_t>(com, kParaReferenceInterval, 10 * kSecond), S_OK);
    });
    // This refers to the output area itself, so it shows the new results after each WideCycle
    // without being fetched again.
    const Out& out = Area1<Out>(cyclic);
    // The last-piece rate is the target piece time over the piece's own time: 102 to 114 s gives
    // 10 / 12 = 83.33. The current rate is the count times the target over the phase time, 1 x 10
    // / 14 = 71.43 at 114 s. It moves on a start edge that finishes a piece or at the phase end;
    // an end edge leaves it alone, so it is still 0 at 303 s. The phase end counts whole target
    // piece times: 35 s holds 3, and 2 / 3 gives 66.67.
    const struct {
        Sample x;
        Shown want;
    } phases[] = {
        {{100, 1, 0, 1}, {0, 1, 0, 0, 0, 0, 0, 0}},
        {{102, 1, 1, 1}, {0, 1, 0, 0, 0, 0, 2, 0}},  // the first piece starts
        {{105, 1, 0, 1}, {0, 1, 0, 0, 0, 0, 5, 0}},
        {{114, 1, 1, 1}, {0, 1, 1, 0, 83.33, 71.43, 14, 1}},  // a start edge ends it and starts the next
        {{118, 1, 0, 1}, {0, 1, 0, 0, 83.33, 71.43, 18, 1}},
        {{127, 1, 1, 1}, {0, 1, 1, 0, 76.92, 74.07, 27, 2}},
        {{130, 1, 0, 1}, {0, 1, 0, 0, 76.92, 74.07, 30, 2}},
        {{135, 0, 0, 1}, {1, 0, 0, 66.67, 76.92, 66.67, 35, 2}},  // the active piece is not counted
        {{140, 0, 0, 1}, {0, 0, 0, 66.67, 76.92, 66.67, 35, 2}},
        // A new configuration starts over; an end edge ends the piece.
        {{300, 1, 0, 1}, {0, 1, 0, 0, 0, 0, 0, 0}},
        {{301, 1, 1, 1}, {0, 1, 0, 0, 0, 0, 1, 0}},
        {{303, 1, 1, 0}, {0, 1, 1, 0, 500, 0, 3, 1}},
        {{305, 0, 0, 0}, {1, 0, 0, 200, 500, 200, 5, 1}},  // shorter than one target piece time
    };
    for (const auto& c : phases) {
        SCOPED_TRACE(testing::Message() << c.x.s << " s");
        // Both objects are configured again just before the sample at 300 s. That row then expects
        // zero for everything but the running flag, so nothing of the phase that ended at 135 s
        // may survive.
        if (c.x.s == 300) {
            ASSERT_EQ(method->Configure(1, 10 * kSecond), S_OK);
            ASSERT_EQ(cyclic->Configure(1, 10 * kSecond), S_OK);
        }
        EXPECT_EQ(StepOk(method, c.x), c.want);
        ASSERT_EQ(WideCycle(c.x.v1, c.x.v2, c.x.v3, c.x.s * kSecond), S_OK);
        EXPECT_EQ(Of(out), c.want);
    }
    double phase = 0, last = 0, current = 0;
    uint64_t duration = 0, count = 0;
    // getResults gives the values of the last row again, here 1 piece over 5 / 10 of a target time
    // = 200. The object driven by cycles refuses the same call.
    EXPECT_EQ(method->getResults(&phase, &last, &current, &duration, &count), S_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(phase, 200.0);
    EXPECT_EQ(cyclic->getResults(&phase, &last, &current, &duration, &count), ORV_E_INCYCLICMODE);

    // One piece in a phase of whole target piece times (19 s: one, 20 s: two).
    for (const auto& [seconds, want] : {std::pair<uint64_t, double>{19, 100}, {20, 50}, {9, 1 / 0.9 * 100}}) {
        Diagnosis* m = MakeMethod();
        StepOk(m, {1000, 1, 0, 1});
        StepOk(m, {1001, 1, 1, 1});
        StepOk(m, {1002, 1, 0, 0});
        EXPECT_NEAR(StepOk(m, {1000 + seconds, 0, 0, 0}).phase, want, 1e-9) << seconds << " s";
    }
}

TEST_F(ProductivityDiagnosisTest, PieceEndsNotAfterTheirStartAndNaNSamples) {
    Diagnosis* m = MakeMethod();
    ASSERT_EQ(m->Reset(), S_OK);
    StepOk(m, {200, 1, 0, 1});
    StepOk(m, {210, 1, 1, 1});
    Out o{};
    // The piece started at 210 s and ends at 210 s, so its time is 0 and no rate can be formed
    // from it.
    EXPECT_EQ(Step(m, {210, 1, 1, 0}, &o), ORV_E_TIMENOTINCREASING);
    double phase, last, current;
    uint64_t duration, count = 0;
    ASSERT_EQ(m->getResults(&phase, &last, &current, &duration, &count), S_OK);
    EXPECT_EQ(count, 1u) << "the piece stays counted";
    // The refused step also dropped the phase. Channel 1 has been 1 throughout, yet duration and
    // count begin at 0 again at 220 s.
    EXPECT_EQ(StepOk(m, {220, 1, 0, 1}), (Shown{0, 1, 0, 0, 0, 0, 0, 0})) << "the next sample starts a phase";
    EXPECT_EQ(Step(m, {220, 0, 0, 1}, &o), ORV_E_TIMENOTINCREASING) << "a phase ending where it began";
    EXPECT_EQ(StepOk(m, {221, 0, 0, 1}).phaseEnd, 0) << "no phase to end any more";

    // A NaN on any channel shows the held results and changes no state: the
    // piece that started at 301 ends at 306 as if the NaN samples were not there.
    for (uint32_t c = 0; c < 3; ++c) {
        SCOPED_TRACE(testing::Message() << "channel " << c + 1);
        Diagnosis* n = MakeMethod();
        StepOk(n, {300, 1, 0, 1});
        StepOk(n, {301, 1, 1, 1});
        // Whichever channel gets the NaN, the zeros left on the others would still change
        // something if they were used. With the NaN on channel 1, for instance, channel 3 falling
        // to 0 would end the piece.
        Sample nan{303, 0, 0, 0};  // would end the phase
        (&nan.v1)[c] = kNaN;
        Out held{};
        // Step turns this 7 into a true bool and back, so an untouched flag returns as 1.
        held.running = 7;
        EXPECT_EQ(Step(n, nan, &held), S_OK);
        EXPECT_EQ(held.running, 1) << "the running flag is not written";
        // The duration is still the 1 s reached at 301 s, not the 3 s of the NaN sample.
        EXPECT_EQ(Of(held), (Shown{0, 1, 0, 0, 0, 0, 1, 0}));
        // The piece took 301 to 306 s, so its rate is 10 / 5 = 200.
        EXPECT_EQ(StepOk(n, {306, 1, 1, 0}), (Shown{0, 1, 1, 0, 200, 0, 6, 1}));
    }
}

TEST_F(ProductivityDiagnosisTest, ConfigurationCodes) {
    Diagnosis* m = Make<Diagnosis>();
    IQxComObject* com = Com(m);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    // The target piece time is an integer division: 2 ns / 3 pieces gives 0.
    EXPECT_EQ(m->Configure(3, 2), ORV_E_INTERVAL) << "a target piece time of 0";
    EXPECT_EQ(m->Configure(0, 10 * kSecond), ORV_E_WINDOWZERO);
    EXPECT_EQ(m->Configure(1, 0), ORV_E_CONFIGZERO);
    Out o{};
    EXPECT_EQ(Step(m, {1, 1, 1, 1}, &o), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(m->ConfigureChannel(4, 2, 1.0), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(m->ConfigureChannel(0, 2, 1.0), ORV_E_INPUTCHANNEL);
    double v = 1.0;
    // With no configuration this code comes before the channel check. Once configured, a null
    // pointer is reported first and only then the channel number, as the two calls after Configure
    // show.
    EXPECT_EQ(m->setChannelValue(4, &v, 8, kTypeFloat64), ORV_E_NOTCONFIGURED);
    ASSERT_EQ(m->Configure(3, 1000), S_OK) << "333 ns per piece";
    EXPECT_EQ(m->setChannelValue(4, nullptr, 8, kTypeFloat64), ORV_E_NULLARG);
    EXPECT_EQ(m->setChannelValue(4, &v, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);

    // Configuring writes check the new value with the others in place.
    EXPECT_EQ(SetPara<uint64_t>(com, kParaReferenceCount, 0), ORV_E_WINDOWZERO);
    EXPECT_EQ(SetPara<uint64_t>(com, kParaReferenceInterval, 0), ORV_E_CONFIGZERO);
    EXPECT_EQ(GetPara<uint64_t>(com, kParaReferenceCount), 3u);
    EXPECT_EQ(GetPara<uint64_t>(com, kParaReferenceInterval), 1000u);
    EXPECT_EQ(SetPara<uint64_t>(com, kParaReferenceInterval, 2), ORV_E_INTERVAL) << "stored, configuration fails";
    EXPECT_EQ(SetPara<uint64_t>(com, kParaReferenceInterval, 10 * kSecond), S_OK);
    EXPECT_EQ(m->ConfigureChannel(3, 7, 0.5), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(GetPara<int16_t>(com, kParaRunningOperator + 2), 7) << "stored all the same";
    // The refused code 7 for channel 3 is still stored, and each configuring write checks the
    // whole set. Valid writes to channels 1 and 2, and Configure itself, therefore fail until
    // channel 3 gets a valid operator.
    EXPECT_EQ(SetPara(com, kParaRunningThreshold, 2.0), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(SetPara<int16_t>(com, kParaRunningOperator + 1, 1), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(m->Configure(1, 10 * kSecond), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(SetPara<int16_t>(com, kParaRunningOperator + 2, 8), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(SetPara<int16_t>(com, kParaRunningOperator + 2, 3), S_OK);
    // This threshold arrived with the refused ConfigureChannel call and outlived the operator
    // writes after it.
    EXPECT_EQ(GetPara<double>(com, kParaRunningThreshold + 2), 0.5);
    EXPECT_EQ(m->Configure(1, 10 * kSecond), S_OK);
    // The piece end now needs channel 3 below 0.5.
    StepOk(m, {1, 1, 0, 1});
    StepOk(m, {2, 1, 1, 1});
    EXPECT_EQ(StepOk(m, {3, 1, 1, 0.7}).pieceDone, 0);
    EXPECT_EQ(StepOk(m, {4, 1, 1, 0.2}).pieceDone, 1);
}

TEST_F(ProductivityDiagnosisTest, ChannelTwoDecidesTheBindingAndDisabledCyclesKeepTheFlags) {
    // Channel 3's link names no object: it stays unbound and reads 0.
    Diagnosis* m = MakeWide<Diagnosis>(0b011, 3, [](IQxComObject* com) {
        EXPECT_EQ(SetLinkPara(com, kParaValueLink1 + 2, 0x01029999, 0, 16), S_OK);
        EXPECT_EQ(SetPara<uint64_t>(com, kParaReferenceInterval, 10 * kSecond), S_OK);
    });
    const Out& out = Area1<Out>(m);
    uint8_t* in = nullptr;
    uint32_t length = 40;
    ASSERT_EQ(m->GetDataArea(0, 0, &length, reinterpret_cast<void**>(&in), 0), S_OK);
    ASSERT_EQ(WideCycle(1.0, 0.0, 5.0, 10 * kSecond), S_OK);
    double v3 = -1;
    // Area 0 holds the three channel values at offsets 0, 8 and 16. The producer offers 5.0 for
    // channel 3, but the unbound input stays 0.
    std::memcpy(&v3, in + 16, 8);
    EXPECT_EQ(v3, 0.0);
    ASSERT_EQ(WideCycle(1.0, 1.0, 5.0, 11 * kSecond), S_OK);
    ASSERT_EQ(WideCycle(1.0, 0.0, 5.0, 12 * kSecond), S_OK);
    // Channel 3 stays at 0 and gives no end edge, so only the second start edge can finish the
    // piece. It ran from 11 to 15 s, 10 / 4 = 250, and 1 piece in 5 s gives a current rate of 200.
    ASSERT_EQ(WideCycle(1.0, 1.0, 5.0, 15 * kSecond), S_OK);
    EXPECT_EQ(Of(out), (Shown{0, 1, 1, 0, 250, 200, 5, 1})) << "the start edge ended the piece";
    // Disabled: the held results; only the phase-end byte is cleared.
    wide.Write<uint8_t>(0, kWideAtEnable, 0);
    ASSERT_EQ(WideCycle(0.0, 0.0, 0.0, 20 * kSecond), S_OK);
    EXPECT_EQ(Of(out), (Shown{0, 1, 1, 0, 250, 200, 5, 1}));
    wide.Write<uint8_t>(0, kWideAtEnable, 1);
    // The zeros at 20 s were ignored while disabled, so the phase ends only now: 10 to 30 s holds
    // 2 target piece times, and 1 / 2 gives 50.
    ASSERT_EQ(WideCycle(0.0, 0.0, 0.0, 30 * kSecond), S_OK);
    EXPECT_EQ(Of(out), (Shown{1, 0, 0, 50, 250, 50, 20, 1}));
    // The phase-end byte is 1 from the cycle before, so this time the clearing can be seen.
    wide.Write<uint8_t>(0, kWideAtEnable, 0);
    ASSERT_EQ(WideCycle(0.0, 0.0, 0.0, 31 * kSecond), S_OK);
    EXPECT_EQ(out.newValue, 0) << "the phase-end byte";

    // Links on channels 1 and 3 only: nothing is bound, area 0 is the host's.
    const long before = wide.OutstandingPointers();
    Diagnosis* unbound = MakeWide<Diagnosis>(0b101, 3);
    EXPECT_EQ(wide.OutstandingPointers(), before);
    uint8_t* area = nullptr;
    ASSERT_EQ(unbound->GetDataArea(0, 0, &length, reinterpret_cast<void**>(&area), 0), S_OK);
    const double running = 1.0;
    const uint64_t t = 5 * kSecond;
    // The host writes channel 1 at offset 0 and the time at offset 24. The running flag then
    // follows this 1.0, although WideCycle offers 0.0.
    std::memcpy(area, &running, 8);
    std::memcpy(area + 24, &t, 8);
    ASSERT_EQ(WideCycle(0.0, 0.0, 0.0, 40 * kSecond), S_OK);
    EXPECT_EQ(Area1<Out>(unbound).running, 1);
}

}  // namespace
