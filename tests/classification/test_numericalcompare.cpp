// Numerical compare, one and two channels: results counted in both count
// modes on both roads, operators on absolute values and NaN, held results,
// reset and enable levels, configuration codes, and the counter and result
// block that may be missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "qxorvantakernel/classification/orvnumericalcompare.h"
#include "tests/classification/comparefixture.h"

namespace {

using namespace qxcompare;
using Num1 = CQxOrvNumericalCompare_1Ch;
using Num2 = CQxOrvNumericalCompare_2Ch;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// setChannelValue takes a pointer, a byte size and a type code, and Set fills in those for a
// double. The one-channel class compares its input with a configured reference, the two-channel
// class compares channel 1 with channel 2.
class NumericalCompareTest : public CompareTest {
protected:
    static HRESULT Set(Num1* m, double v) { return m->setChannelValue(&v, 8, kTypeFloat64); }
    static HRESULT Set(Num2* m, uint32_t c, double v) { return m->setChannelValue(c, &v, 8, kTypeFloat64); }
};

// The same samples go through an object driven by method calls and one driven by cycles, and both
// must match the same rows, so a change made to only one road fails here.
TEST_F(NumericalCompareTest, CountModesOnBothRoads) {
    struct Case {
        uint16_t countMode;
        // In both modes the time is that of the last rising edge: in mode 1 sample 3 raises the
        // count to 2, yet the time stays 2.
        std::vector<Sample> expected;
    } cases[] = {
        {1,
         {{S_OK, true, false, 0, 0},
          {S_OK, true, true, 1, 2},
          {S_OK, true, true, 2, 2},
          {S_OK, true, false, 2, 2},
          {S_OK, true, true, 3, 5}}},
        {2,
         {{S_OK, false, false, 0, 0},
          {S_OK, true, true, 1, 2},
          {S_OK, false, true, 1, 2},
          {S_OK, true, false, 1, 2},
          {S_OK, true, true, 2, 5}}},
    };
    // Against 5 with operator 2 (>=) these give false, true, true, false, true. Mode 1 counts the
    // true samples (0, 1, 2, 2, 3) and flags each sample as new; mode 2 counts the rises (0, 1, 1,
    // 1, 2) and flags only changes.
    const double values[] = {4, 5, 6, 4, 7};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "count mode " << c.countMode);
        Num1* method = MakeMethod<Num1>();
        ASSERT_EQ(method->Configure(5, 2, c.countMode, false), S_OK);
        // The operator is not set here: its default of 2 matches the one passed to Configure
        // above.
        Num1* cyclic = MakeCyclic<Num1>([&](IQxComObject* com) {
            EXPECT_EQ(SetPara(com, kParaReference, 5.0), S_OK);
            EXPECT_EQ(SetPara(com, kParaCountMode, c.countMode), S_OK);
        });
        const CompareOutputs& out = Area1<CompareOutputs>(cyclic);
        for (size_t i = 0; i < 5; ++i) {
            SCOPED_TRACE(testing::Message() << "sample " << i + 1);
            ASSERT_EQ(Set(method, values[i]), S_OK);
            EXPECT_EQ(CallAt(method, i + 1), c.expected[i]);
            SetValue(0, values[i]);
            ASSERT_EQ(Cycle(i + 1), S_OK);
            EXPECT_EQ(Outputs(out), c.expected[i]);
        }
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }

    // A new count mode keeps the count and the counter's last state (true).
    Num1* m = MakeMethod<Num1>();
    ASSERT_EQ(m->Configure(5, 2, 2, false), S_OK);
    const double rising[] = {4, 6, 6};
    for (uint64_t t = 1; t <= 3; ++t) {
        ASSERT_EQ(Set(m, rising[t - 1]), S_OK);
        ASSERT_EQ(CallAt(m, t).count, 1u * (t >= 2));
    }
    EXPECT_EQ(SetPara<uint16_t>(Com(m), kParaCountMode, 1), S_OK);
    // No value is set before this call, so the 6 from the loop is judged again: mode 1 takes the
    // count from 1 to 2, while the time stays at the rise of time 2.
    EXPECT_EQ(CallAt(m, 4), (Sample{S_OK, true, true, 2, 2})) << "kept, then counted cyclically; no new edge";
}

TEST_F(NumericalCompareTest, OperatorsAbsoluteValuesAndNaNReference) {
    struct Case {
        const char* what;
        double reference;
        // Codes 1 to 6 mean >, >=, <, <=, == and !=, with the value on the left and the reference
        // on the right.
        uint16_t op;
        double tolerance;
        // The flag strips the sign from both sides, so value 5 and reference -5 compare as 5 == 5.
        bool absolute;
        double value;
        bool expected;
    } cases[] = {
        {"|5| == |-5|", -5, 5, 0.0, true, 5, true},
        {"|-5| == |-5|", -5, 5, 0.0, true, -5, true},
        {"5 == -5 without the flag", -5, 5, 0.0, false, 5, false},
        {"NaN reference, >", kNaN, 1, 0.0, false, 1, false},
        {"NaN reference, >=", kNaN, 2, 0.0, false, 1, false},
        {"NaN reference, <", kNaN, 3, 0.0, false, 1, false},
        {"NaN reference, <=", kNaN, 4, 0.0, false, 1, false},
        {"NaN reference, ==", kNaN, 5, 0.0, false, 1, false},
        {"NaN reference, != exact", kNaN, 6, 0.0, false, 1, true},
        {"NaN reference, != with a tolerance", kNaN, 6, 0.1, false, 1, false},
        {"== within the tolerance", 1.0, 5, 0.5, false, 1.5, true},
        {"infinity >= itself", INFINITY, 2, 0.0, false, INFINITY, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Num1* m = MakeMethod<Num1>();
        // Configure has no argument for the tolerance, so it must go in as a parameter.
        ASSERT_EQ(SetPara(Com(m), kParaCountTolerance, c.tolerance), S_OK);
        ASSERT_EQ(m->Configure(c.reference, c.op, 1, c.absolute), S_OK);
        ASSERT_EQ(Set(m, c.value), S_OK);
        const Sample s = CallAt(m, 1);
        // 1.5 == 1.0 holds with tolerance 0.5 because the distance may equal the tolerance. With a
        // NaN reference and tolerance 0.1 the distance is NaN, which exceeds nothing, so even !=
        // is false.
        EXPECT_EQ(s.result, c.expected);
        // Count mode 1 counts a first sample that is true, so the count has to agree with the
        // result.
        EXPECT_EQ(s.count, c.expected ? 1u : 0u);
    }
}

TEST_F(NumericalCompareTest, NaNInputHoldsEverything) {
    Num1* one = MakeMethod<Num1>();
    ASSERT_EQ(one->Configure(5, 2, 1, false), S_OK);
    ASSERT_EQ(Set(one, 6), S_OK);
    const Sample before = CallAt(one, 10);
    ASSERT_EQ(before, (Sample{S_OK, true, true, 1, 10})) << "judged against the state after configuring (false)";
    ASSERT_EQ(Set(one, kNaN), S_OK) << "a NaN double is taken";
    // Judged normally, NaN >= 5 would turn the result false. It stays true with its count and
    // time, and only the new-result flag drops.
    EXPECT_EQ(CallAt(one, 11), (Sample{S_OK, false, true, 1, 10}));

    for (uint32_t nanChannel : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << "NaN on channel " << nanChannel);
        Num2* two = MakeCyclic<Num2>([](IQxComObject* com) { EXPECT_EQ(SetPara<uint16_t>(com, kParaCountMode, 1), S_OK); });
        const CompareOutputs& out = Area1<CompareOutputs>(two);
        // Both channels are written before the round's first cycle, so no NaN from an earlier
        // round takes part.
        SetValue(0, 1);
        SetValue(1, 2);
        ASSERT_EQ(Cycle(1), S_OK);
        SetValue(0, 3);
        ASSERT_EQ(Cycle(2), S_OK);
        ASSERT_EQ(Outputs(out), (Sample{S_OK, true, true, 1, 2})) << "3 >= 2 rose after 1 >= 2";
        // Channels are numbered from 1, the fixture's values from 0.
        SetValue(nanChannel - 1, kNaN);
        ASSERT_EQ(Cycle(3), S_OK);
        // Mode 1 flags each judged sample as new, so the false flag shows that this one was
        // skipped, whichever side held the NaN.
        EXPECT_EQ(Outputs(out), (Sample{S_OK, false, true, 1, 2}));
        EXPECT_EQ(GoTo(two, QX_STATE_SAFEOP), S_OK);
    }
}

TEST_F(NumericalCompareTest, ResetHeldAndDisabledCycles) {
    for (uint16_t mode : {1, 2}) {
        SCOPED_TRACE(testing::Message() << "count mode " << mode);
        Num1* m = MakeCyclic<Num1>([&](IQxComObject* com) { EXPECT_EQ(SetPara(com, kParaCountMode, mode), S_OK); });
        const CompareOutputs& out = Area1<CompareOutputs>(m);
        SetValue(0, 1.0);  // >= 0.0: true
        // Reset works as a level, not an edge: while it is 1, each cycle clears the count and the
        // counter's previous state before judging its sample.
        SetReset(1);
        for (uint64_t t = 1; t <= 3; ++t) {
            ASSERT_EQ(Cycle(t), S_OK);
            EXPECT_EQ(out.count, mode == 1 ? 1u : 0u) << "every cycle resets, then counts its sample as the first";
            EXPECT_EQ(out.result, 1);
        }
        SetReset(0);
        // A false and then a true sample make a rise at time 5: mode 1 goes from 1 to 2, mode 2
        // from 0 to 1.
        SetValue(0, -1.0);
        ASSERT_EQ(Cycle(4), S_OK);
        SetValue(0, 1.0);
        ASSERT_EQ(Cycle(5), S_OK);
        const Sample held = Outputs(out);
        EXPECT_EQ(held.time, 5u);
        SetEnable(0);
        SetValue(0, -1.0);
        ASSERT_EQ(Cycle(6), S_OK);
        EXPECT_EQ(Outputs(out), (Sample{S_OK, false, held.result, held.count, held.time})) << "disabled";
        SetEnable(1);
        // Time 6 comes a second time, and a cycle whose time has not moved on is not judged, so
        // the result stays 1 despite the -1.0. Cycle 7 then judges it.
        ASSERT_EQ(Cycle(6), S_OK);
        EXPECT_EQ(out.result, 1) << "the disabled cycle's time was taken as the last one";
        ASSERT_EQ(Cycle(7), S_OK);
        EXPECT_EQ(out.result, 0);
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    }
}

TEST_F(NumericalCompareTest, ConfigurationAndMethodCodes) {
    Num1* m = MakeMethod<Num1>();
    IQxComObject* com = Com(m);
    EXPECT_EQ(m->Configure(5, 7, 1, false), ORV_E_COMPAREOPERATOR);
    Sample s = CallAt(m, 1);
    EXPECT_EQ(s.hr, ORV_E_NOTCONFIGURED);
    // A refused Configure still stores its arguments: the 5, the 2 and the count mode 3 shape the
    // answers of the parameter calls that follow.
    EXPECT_EQ(m->Configure(5, 2, 3, false), ORV_E_COUNTMODE);
    EXPECT_EQ(CallAt(m, 1).hr, ORV_E_NOTCONFIGURED);
    // The operator is checked before the stored count mode, so 7 gets the operator's code although
    // the stored mode 3 is invalid too.
    EXPECT_EQ(SetPara<uint16_t>(com, kParaCompareOperator, 7), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaCompareOperator, 3), ORV_E_COUNTMODE) << "the stored count mode is 3";
    EXPECT_EQ(SetPara<uint8_t>(com, kParaAbsolute, 1), ORV_E_COUNTMODE);
    EXPECT_EQ(SetPara(com, kParaReference, 9.0), ORV_E_COUNTMODE);
    EXPECT_EQ(GetPara<uint16_t>(com, kParaCompareOperator), 2) << "nothing stored";
    EXPECT_EQ(GetPara<uint8_t>(com, kParaAbsolute), 0);
    EXPECT_EQ(GetPara<double>(com, kParaReference), 5.0);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaCountMode, 9), ORV_E_COUNTMODE);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaCountMode, 1), S_OK);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 0) << "parameters never set the module's flag";
    EXPECT_EQ(SetPara<uint16_t>(com, kParaCountMode, 1), S_OK) << "equal: nothing to do";
    // The size is checked even though the number equals the stored one: this parameter takes two
    // bytes, not four.
    EXPECT_EQ(SetPara<uint32_t>(com, kParaCountMode, 1), QX_E_INVALIDSIZE);
    ASSERT_EQ(m->Configure(5, 2, 1, false), S_OK);

    Num2* two = MakeMethod<Num2>();
    const double v = 1.0;
    EXPECT_EQ(two->setChannelValue(1, &v, 8, kTypeFloat64), ORV_E_NOTCONFIGURED);
    ASSERT_EQ(two->Configure(3, 1, false), S_OK);
    EXPECT_EQ(two->setChannelValue(3, &v, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(two->setChannelValue(0, &v, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(two->setChannelValue(1, nullptr, 8, kTypeFloat64), ORV_E_NULLARG);
    ASSERT_EQ(Set(two, 1, -1.0), S_OK);
    ASSERT_EQ(Set(two, 2, -2.0), S_OK);
    EXPECT_EQ(CallAt(two, 1).result, false) << "-1 < -2 is false";
    // A refused type code is not without effect: the channel loses its -2.0, which is why the next
    // call turns from false to true.
    EXPECT_EQ(two->setChannelValue(2, &v, 8, 16), ORV_E_TYPENOTSUPPORTED);
    EXPECT_EQ(CallAt(two, 2).result, true) << "channel 2 reads 0.0: -1 < 0";
    bool nr, r;
    uint64_t count, time;
    EXPECT_EQ(two->Call(3, &nr, &r, nullptr, &time), ORV_E_NULLARG);
    EXPECT_EQ(two->getResults(&r, nullptr, &time), ORV_E_NULLARG);
    ASSERT_EQ(two->getResults(&r, &count, &time), S_OK);
    // The call at time 2 counted 1. The call at time 3 was refused for its null pointer before it
    // counted, or mode 1 would have reached 2.
    EXPECT_EQ(count, 1u);

    // A type code outside 1..15 stays stored; the cycle then reads 0.0.
    Num1* cyclic = MakeCyclic<Num1>([](IQxComObject* c) {
        EXPECT_EQ(SetPara<uint16_t>(c, kParaTypeCode1, 16), ORV_E_TYPECODE);
        EXPECT_EQ(SetPara<uint16_t>(c, kParaCountMode, 1), S_OK);
    });
    EXPECT_EQ(GetPara<uint16_t>(Com(cyclic), kParaTypeCode1), 16);
    // -3.0 >= 0.0 would be false, so the true result below can only come from the 0.0 read in its
    // place.
    SetValue(0, -3.0);
    ASSERT_EQ(Cycle(1), S_OK);
    EXPECT_EQ(Area1<CompareOutputs>(cyclic).result, 1) << "0.0 >= 0.0";
    EXPECT_EQ(cyclic->Call(2, &nr, &r, &count, &time), ORV_E_INCYCLICMODE);
    EXPECT_EQ(cyclic->getResults(&r, &count, &time), ORV_E_INCYCLICMODE);
    EXPECT_EQ(cyclic->setChannelValue(&v, 8, kTypeFloat64), ORV_E_INCYCLICMODE);
    EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
}

TEST_F(NumericalCompareTest, CounterMissingUntilConfigured) {
    // Entering OP resets the counter before AddModuleToCaller configures it.
    Num1* cyclic = MakeCyclic<Num1>();
    EXPECT_EQ(GetPara<uint8_t>(Com(cyclic), 0x02040011), 1);
    EXPECT_EQ(GetPara<uint16_t>(Com(cyclic), kParaCompareOperator), 2);
    EXPECT_EQ(GetPara<uint16_t>(Com(cyclic), kParaCountMode), 2);
    SetValue(0, -1.0);
    ASSERT_EQ(Cycle(1), S_OK);
    SetValue(0, 1.0);
    ASSERT_EQ(Cycle(2), S_OK);
    EXPECT_EQ(Outputs(Area1<CompareOutputs>(cyclic)), (Sample{S_OK, true, true, 1, 2}));

    // Without a task: OP without registering or configuring.
    Num1* idle = Make<Num1>();
    ASSERT_EQ(SetPara<uint8_t>(Com(idle), 0x02040001, 1), S_OK);
    ASSERT_EQ(GoTo(idle, QX_STATE_OP), S_OK);
    const std::vector<uint32_t> ids = CreatedIds();
    EXPECT_NE(std::find(ids.begin(), ids.end(), 0x1004u), ids.end());
    // Reaching OP is not enough to configure the object: the flag that read 1 for the cyclic
    // object above is still 0.
    EXPECT_EQ(GetPara<uint8_t>(Com(idle), 0x02040011), 0);
    EXPECT_EQ(idle->Reset(), S_OK) << "never configured: no counter to reset";

    // A reconfiguration whose counter could not be made leaves none.
    Num1* lost = MakeCyclic<Num1>([](IQxComObject* com) { EXPECT_EQ(SetPara<uint16_t>(com, kParaCountMode, 1), S_OK); });
    host.allocator.FailNth(2);  // the comparator, then the counter
    EXPECT_EQ(SetPara<uint16_t>(Com(lost), kParaCountMode, 2), ORV_E_NOMEMORY);
    host.allocator.FailNth(0);
    // With reset held at 1 the cycles also ask for a reset while there is no counter, and must
    // answer a code instead of using it.
    SetReset(1);
    EXPECT_EQ(Cycle(3), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(Cycle(4), ORV_E_NOTCONFIGURED);
    SetReset(0);
    EXPECT_EQ(lost->Reset(), S_OK);
    EXPECT_EQ(SetPara<uint16_t>(Com(lost), kParaCountMode, 1), S_OK) << "the next reconfiguration recovers";
    // Setting a parameter to an equal value also returns S_OK, so this cycle is the real proof
    // that a counter exists again.
    EXPECT_EQ(Cycle(5), S_OK);
}

TEST_F(NumericalCompareTest, ResultBlockMissingOrTheCallers) {
    // Creation allocates the object, its name, then the result block.
    host.allocator.FailNth(3);
    // The object survives the failed third allocation, and Configure succeeds too; the gap shows
    // only once Reset or Call needs the block.
    Num1* m = MakeMethod<Num1>();
    host.allocator.FailNth(0);
    ASSERT_EQ(m->Configure(0, 2, 1, false), S_OK);
    ASSERT_EQ(SetPara<uint16_t>(Com(m), 0x02040010, 0), S_OK) << "message level 0: sources name the method";
    // Taken after the setup, so the difference of one belongs to Reset alone.
    const size_t before = host.logger.Created().size();
    EXPECT_EQ(m->Reset(), ORV_E_NORESULTBLOCK);
    ASSERT_EQ(host.logger.Created().size(), before + 1) << "one message";
    EXPECT_EQ(host.logger.Created().back().eventId, 0x3008u);
    EXPECT_EQ(host.logger.Sent().back().source, "compare.QxOrvantaKernelQxCom::CQxOrvNumericalCompare_1Ch::Reset() ");
    EXPECT_EQ(CallAt(m, 1).hr, ORV_E_NORESULTBLOCK);

    // Word 0 is the count and word 1 the time. The object works directly in this array, so it must
    // outlive the calls that use it.
    alignas(8) uint64_t block[2] = {40, 7};
    ASSERT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 8, block, 0), S_OK);
    // The false sample comes first so that 1.0 is a rise: the count continues from the caller's 40
    // to 41, and time 7 becomes 2.
    ASSERT_EQ(Set(m, -1.0), S_OK);
    CallAt(m, 1);
    ASSERT_EQ(Set(m, 1.0), S_OK);
    EXPECT_EQ(CallAt(m, 2), (Sample{S_OK, true, true, 41, 2}));
    EXPECT_EQ(block[0], 41u);
    EXPECT_EQ(block[1], 2u);
    EXPECT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(block[0], 0u);
    EXPECT_EQ(block[1], 0u);
}

}  // namespace
