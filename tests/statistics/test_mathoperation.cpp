// Operator family and the two math modules: exponent helpers at the i32 ends,
// the unit rules of each operator, the one-input module's operators, settings
// and codes on both roads with a writer racing the cycle, and the N-input
// module's fold, channel count and size-list checks.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/mathoperator.h"
#include "qxorvantakernel/statistics/orvmathoperation.h"
#include "qxorvantakernel/statistics/orvmathoperation1ch.h"
#include "tests/statistics/onechannel.h"

namespace {

using namespace qxonech;
using namespace QxOrvantaLibrary;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;
using Op1 = CQxOrvMathOperation_1Ch;
using OpN = CQxOrvMathOperation;

// ---------------------------------------------------------------------------
// Operators
// ---------------------------------------------------------------------------
TEST(MathOperatorTest, TableHasTwoDestructorSlotsThenExecuteAndExecuteUnit) {
    // The Itanium C++ ABI gives a virtual destructor two table entries, so the first method behind
    // it has slot 2. A new virtual method ahead of Execute would move both.
    EXPECT_EQ(Slot(&MathOperatorBase<double>::Execute), 2u);
    EXPECT_EQ(Slot(&MathOperatorBase<double>::ExecuteUnit), 3u);
}

// The exponent goes down to the next multiple of 3, and the value grows tenfold for each step: 2
// e5 becomes 200 e3, and 1.5 e-4 becomes 150 e-6. The rows with exponents -2, 2, 6 and a zero
// value stay as they are. Near the low end the step is cut short, because the multiple of 3 under
// INT32_MIN + 1 cannot be stored.
TEST(MathOperatorTest, NormalizeExponent) {
    struct Case {
        double v;
        int32_t e;
        double wantV;
        int32_t wantE;
    } cases[] = {
        {1.5, -4, 150, -6}, {2, 5, 200, 3},   {7, -2, 7, -2},   {7, 6, 7, 6},     {0, 4, 0, 4},
        {-5, 4, -50, 3},    {1, -5, 10, -6},  {3, 2, 3, 2},
        {1, INT32_MIN, 1, INT32_MIN},          // the next multiple of 3 lies below the i32 end
        {1, INT32_MIN + 1, 10, INT32_MIN},     // lowered only as far as the end
        {1, INT32_MAX, 10, INT32_MAX - 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.v << " e" << c.e);
        double v = c.v;
        int32_t e = c.e;
        NormalizeExponent(v, e);
        EXPECT_EQ(v, c.wantV);
        EXPECT_EQ(e, c.wantE);
    }
}

// The larger exponent wins and the other value is scaled down to it: 2 e-1 next to 7 e1 becomes
// 0.02 e1. A zero takes the other side's exponent instead, so 3 e-3 beside a zero keeps its
// digits, and two zeros end at exponent 0.
TEST(MathOperatorTest, AlignExponents) {
    struct Case {
        double a, b;
        int32_t ea, eb;
        double wantA, wantB;
        int32_t wantE;
    } cases[] = {
        {5, 3, 0, -3, 5, 0.003, 0},
        {0, 3, 2, -3, 0, 3, -3},  // a zero carries no exponent: nothing scaled
        {0, 0, 2, -3, 0, 0, 0},
        {3, 0, 2, -3, 3, 0, 2},
        {2, 7, -1, 1, 0.02, 7, 1},
        {1, 1, INT32_MAX, INT32_MIN, 1, 0, INT32_MAX},  // far apart: b is 0 at once, no endless loop
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " e" << c.ea << ", " << c.b << " e" << c.eb);
        double a = c.a, b = c.b;
        // A marker that none of the rows expects, so an exponent that was never written shows up.
        int32_t e = 77;
        AlignExponents(a, b, c.ea, c.eb, &e);
        EXPECT_DOUBLE_EQ(a, c.wantA);
        EXPECT_DOUBLE_EQ(b, c.wantB);
        EXPECT_EQ(e, c.wantE);
    }
}

// One ExecuteUnit call in the order of its arguments: values, exponents and unit words of a and b,
// then the code and the three outputs. The rows that fail expect all outputs to be 0, not left
// untouched.
struct UnitCase {
    const char* what;
    uint16_t op;
    double a, b;
    int32_t ea, eb;
    uint32_t wa, wb;
    HRESULT hr;
    double result;
    int32_t e;
    uint32_t w;
};

// Exponents combine first and are normalised afterwards. 20 e2 * 30 e2 is 600 e4 and comes out as
// 6000 e3; INT32_MAX + 5 stops at INT32_MAX and is then lowered by one, which turns 1 into 10.
// Unit words work by signed four-bit fields, so 0x1 minus 0x100 gives 0xF01 with -1 in the third
// field. Power ignores the exponent and the word of b.
TEST(MathOperatorTest, ExecuteUnitCombinesExponentsAndWords) {
    const UnitCase cases[] = {
        {"add, exponents aligned", kMathAdd, 5, 3, 0, -3, 1, 1, S_OK, 5.003, 0, 1},
        {"add, larger exponent kept", kMathAdd, 2, 500, 3, 0, 0, 0, S_OK, 2.5, 3, 0},
        {"add of other words", kMathAdd, 1, 1, 0, 0, 0x1, 0x2, ORV_E_UNITMISMATCH, 0, 0, 0},
        {"sub of other words", kMathSub, 1, 1, 5, 5, 0x1, 0x100, ORV_E_UNITMISMATCH, 0, 0, 0},
        {"sub normalised", kMathSub, 9, 4, 4, 4, 0, 0, S_OK, 50, 3, 0},
        {"mul, exponent normalised", kMathMul, 20, 30, 2, 2, 0, 0, S_OK, 6000, 3, 0},
        {"mul, words added", kMathMul, 2, 3, 3, 3, 0x1, 0x1, S_OK, 6, 6, 0x2},
        {"mul, a field leaving -8..7 becomes 0", kMathMul, 1, 1, 0, 0, 0x7, 0x1, S_OK, 1, 0, 0},
        {"mul, i32 exponents saturate", kMathMul, 1, 1, INT32_MAX, 5, 0, 0, S_OK, 10, INT32_MAX - 1, 0},
        {"div, equal words", kMathDiv, 6, 3, 0, 0, 0xF01, 0xF01, S_OK, 2, 0, 0},
        {"div, words subtracted", kMathDiv, 6, 3, 0, 0, 0x1, 0x100, S_OK, 2, 0, 0xF01},
        {"div at the low i32 end", kMathDiv, 1, 1, INT32_MIN, 1, 0, 0, S_OK, 1, INT32_MIN, 0},
        {"div by 0", kMathDiv, 1, 0, 0, 0, 0, 0, ORV_E_DIVBYZERO, 0, 0, 0},
        {"power keeps a's unit", kMathPowerOf, 2, 3, -3, 7, 0x1, 0x5, S_OK, 8, -3, 0x1},
    };
    for (const UnitCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The factory hands over ownership, so each operator is deleted at the end of its row,
        // through the base class and its virtual destructor.
        MathOperatorBase<double>* op = CreateMathOperator<double>(c.op);
        ASSERT_NE(op, nullptr);
        // Start values that no row expects, so an output that ExecuteUnit leaves alone fails the
        // check, also on the error rows.
        double r = -1;
        int32_t e = -1;
        uint32_t w = 0xFFFFFFFF;
        EXPECT_EQ(op->ExecuteUnit(c.a, c.b, c.ea, c.eb, c.wa, c.wb, &r, &e, &w), c.hr);
        EXPECT_DOUBLE_EQ(r, c.result);
        EXPECT_EQ(e, c.e);
        EXPECT_EQ(w, c.w);
        delete op;
    }
    // Operator codes run from 1 to 5; the values on either side must give null and not some
    // default operator.
    EXPECT_EQ(CreateMathOperator<double>(0), nullptr);
    EXPECT_EQ(CreateMathOperator<double>(6), nullptr);
}

// Power departs from std::pow on purpose: 0^0 is 0 where std::pow gives 1, and 0^-1 is 0 where it
// gives infinity. A divisor of -0.0 compares equal to 0 and is refused as well, and a refused
// division writes 0 over the -1 that r starts with.
TEST(MathOperatorTest, ExecuteEdgeValues) {
    struct Case {
        uint16_t op;
        double a, b, result;
        HRESULT hr;
    } cases[] = {
        {kMathPowerOf, 0, 0, 0, S_OK},  {kMathPowerOf, 5, 0, 1, S_OK},      {kMathPowerOf, 0, -1, 0, S_OK},
        {kMathPowerOf, 2, -1, 0.5, S_OK}, {kMathDiv, 3, 0, 0, ORV_E_DIVBYZERO}, {kMathDiv, 3, -0.0, 0, ORV_E_DIVBYZERO},
        {kMathDiv, 3, 2, 1.5, S_OK},    {kMathSub, 3, 5, -2, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "op " << c.op << " " << c.a << ", " << c.b);
        MathOperatorBase<double>* op = CreateMathOperator<double>(c.op);
        ASSERT_NE(op, nullptr);
        double r = -1;
        EXPECT_EQ(op->Execute(c.a, c.b, &r), c.hr);
        EXPECT_EQ(r, c.result);
        delete op;
    }
}

// ---------------------------------------------------------------------------
// One input
// ---------------------------------------------------------------------------
struct Result1 {
    HRESULT hr;
    bool flag;
    MathResult r;
};

class MathOp1Test : public OneChannelTest<Op1> {
protected:
    MathOp1Test() : OneChannelTest(0x01020071, 0x02010071, 0x01010270) {}

    // Value stores the input with its exponent and unit, then Call computes from it. This Call
    // takes no time, so calling again with the same value is a full step. The flag starts false,
    // so a true comes from Call.
    static Result1 Step(Op1* m, double x, int32_t e = 0, uint32_t u = 0) {
        Value(m, x, e, u);
        Result1 o{};
        o.hr = m->Call(&o.flag, &o.r.value, &o.r.exponent, &o.r.unit);
        return o;
    }
    // Reads the operand back through the parameter interface, so a test can see what a refused or
    // adjusted write left behind. A failed read shows as -1.
    static double Operand(Op1* m) {
        double v = -1;
        uint32_t length = 8;
        void* p = &v;
        EXPECT_EQ(Com(m)->QxGetObjPara(kParaMathOperand, &length, &p, 0), S_OK);
        return v;
    }
};

TEST_F(MathOp1Test, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvMathOperation_1Ch;
    EXPECT_EQ(Slot(&I::Call), 6u);
    EXPECT_EQ(Slot(&I::getResults), 7u);
    EXPECT_EQ(Slot(&I::Configure), 8u);
    ExpectShape<I>(0x02040404, CLSID_CQxOrvMathOperation_1Ch, 24);
}

TEST_F(MathOp1Test, OperatorsOnBothRoadsKeepTheInputUnit) {
    // The absolute setting acts on the input and not on the result: for x = -3 and operand 5 it
    // computes |-3| - 5 = -2, where the plain subtraction gives -8.
    struct Case {
        const char* what;
        uint16_t op;
        double operand;
        bool absolute;
        double x, want;
    } cases[] = {
        {"add", 1, 2.5, false, 4, 6.5},
        {"sub: value minus operand", 2, 5, false, -3, -8},
        {"absolute sub", 2, 5, true, -3, -2},
        {"mul", 3, -2, false, 4, -8},
        {"div: value over operand", 4, 4, false, 2, 0.5},
        {"power 0^0", 5, 0, false, 0, 0},
        {"power x^0", 5, 0, false, 5, 1},
        {"power 0^-1", 5, -1, false, 0, 0},
        {"power", 5, 2, false, -3, 9},
        {"infinite input is computed", 3, 2, false, kInf, kInf},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Op1* method = Make();
        ASSERT_EQ(method->Configure(c.operand, c.op, c.absolute), S_OK);
        // The operand has no exponent or unit of its own. The operator works on the bare number,
        // and the input's exponent and word pass straight through, even for a power: -3 squared
        // gives 9 with exponent -3 and word 0x1.
        const Result1 m = Step(method, c.x, -3, 0x1);
        EXPECT_EQ(m.hr, S_OK);
        EXPECT_TRUE(m.flag);
        EXPECT_EQ(m.r.value, c.want);
        EXPECT_EQ(m.r.exponent, -3);
        EXPECT_EQ(m.r.unit, 0x1u);

        // The cyclic module gets the same three settings as single parameters instead of one
        // Configure call, so the comparison covers both ways of setting up.
        Op1* cyclic = MakeCyclic([&](IQxComObject* com) {
            EXPECT_EQ(SetPara(com, kParaMathOperand, c.operand), S_OK);
            EXPECT_EQ(SetPara(com, kParaMathOperator, c.op), S_OK);
            EXPECT_EQ(SetPara<uint8_t>(com, kParaMathAbsolute, c.absolute), S_OK);
        });
        EXPECT_EQ(Cycle(c.x), S_OK);
        MathOutputs a = Area1<MathOutputs>(cyclic);
        EXPECT_EQ(a.newValue, 1);
        EXPECT_TRUE(Same(a.result.value, m.r.value)) << "roads differ";
        {
            SCOPED_TRACE("a time that has not grown changes nothing, flag included");
            // The last time is handed in again with another input. A step taken by mistake would
            // change the result, while a correctly skipped cycle also leaves the flag at 1.
            EXPECT_EQ(Cycle(c.x + 1, time), S_OK);
            const MathOutputs b = Area1<MathOutputs>(cyclic);
            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
        }
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

TEST_F(MathOp1Test, NaNHeldResultResetAndNullPointers) {
    Op1* m = Make();
    ASSERT_EQ(m->Configure(1, 1, false), S_OK);
    Step(m, 4, 2, 0x100);
    // The NaN arrives with exponent 0 and no unit, yet the outputs must stay those of the step
    // before: 4 + 1 = 5 with exponent 2 and word 0x100. A held result keeps its own unit, not that
    // of the rejected sample.
    Result1 o = Step(m, kNaN);
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_FALSE(o.flag);
    EXPECT_EQ(o.r.value, 5);
    EXPECT_EQ(o.r.exponent, 2);
    EXPECT_EQ(o.r.unit, 0x100u);

    // Marker values: both refused calls must leave every one of them as it is, which means that
    // the pointers are checked before the first write.
    bool flag = true;
    double r = -1;
    int32_t e = -1;
    uint32_t w = 7;
    EXPECT_EQ(m->Call(&flag, nullptr, &e, &w), ORV_E_NULLARG);
    EXPECT_EQ(m->getResults(&r, &e, nullptr), ORV_E_NULLARG);
    EXPECT_TRUE(flag);
    EXPECT_EQ(e, -1);
    EXPECT_EQ(w, 7u);

    EXPECT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(m->getResults(&r, &e, &w), S_OK);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(e, 0);
    EXPECT_EQ(w, 0u);
}

TEST_F(MathOp1Test, SettingsAndTheirCodes) {
    Op1* m = Make();
    bool flag = true;
    double r;
    int32_t e;
    uint32_t w;
    // The arguments are operand, operator, absolute. A refused Configure leaves the fresh module
    // unconfigured, which the Call below reports while it also clears the flag.
    EXPECT_EQ(m->Configure(0, 4, false), ORV_E_INVALIDVALUE) << "div by a zero operand";
    EXPECT_EQ(m->Call(&flag, &r, &e, &w), ORV_E_NOTCONFIGURED);
    EXPECT_FALSE(flag);
    EXPECT_EQ(m->Configure(1, 6, false), ORV_E_MATHOPERATOR);
    EXPECT_EQ(m->Configure(0, 0, false), ORV_E_MATHOPERATOR);

    ASSERT_EQ(m->Configure(0, 1, false), S_OK);
    IQxComObject* com = Com(m);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaMathOperator, 6), ORV_E_MATHOPERATOR);
    // Division must never be active with a zero operand, so changing the operator replaces a
    // stored 0 by 1.0 instead of refusing the change. A direct write of 0 while dividing is
    // refused, and the old operand stays.
    EXPECT_EQ(SetPara<uint16_t>(com, kParaMathOperator, 4), S_OK) << "div with operand 0: operand 1.0 first";
    EXPECT_EQ(Operand(m), 1.0);
    EXPECT_EQ(Step(m, 6).r.value, 6) << "div configured";
    EXPECT_EQ(SetPara(com, kParaMathOperand, 0.0), ORV_E_INVALIDVALUE);
    EXPECT_EQ(SetPara(com, kParaMathOperand, -0.0), ORV_E_INVALIDVALUE);
    EXPECT_EQ(Operand(m), 1.0) << "operand kept";
    EXPECT_EQ(SetPara(com, kParaMathOperand, 3.0), S_OK);
    EXPECT_EQ(Step(m, 6).r.value, 2);
    EXPECT_EQ(SetPara(com, kParaMathOperand, 3.0), S_OK) << "an equal value";
    EXPECT_EQ(SetPara<uint8_t>(com, kParaMathAbsolute, 1), S_OK);
    // The absolute setting is now on: |-6| / 3 = 2.
    EXPECT_EQ(Step(m, -6).r.value, 2);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaMathOperator, 1), S_OK);
    // The operand 3 and the absolute setting survive the change of operator: |-6| + 3 = 9.
    EXPECT_EQ(Step(m, -6).r.value, 9);
    // The operator is a two-byte parameter. Four bytes are refused by their size, although the low
    // half holds a valid code.
    EXPECT_EQ(com->QxSetObjPara(kParaMathOperator, 4, "\x01\0\0\0", 0), QX_E_INVALIDSIZE);
}

// A second thread switches the operator between add and multiply while cycles run. Operand and
// input are fixed, so a whole step can give just 2 + 3 = 5 or 2 * 3 = 6, and any other value means
// that a cycle saw a half-made change.
TEST_F(MathOp1Test, OperatorWritesRacingTheCycleGiveOneOperatorOrTheOther) {
    Op1* m = MakeCyclic([](IQxComObject* com) { EXPECT_EQ(SetPara(com, kParaMathOperand, 3.0), S_OK); });
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 10000; ++i)
            SetPara<uint16_t>(Com(m), kParaMathOperator, (i & 1) ? kMathAdd : kMathMul);
        stop = true;
    });
    int cycles = 0;
    // Runs until the writer is done, and for at least 100 cycles in case it finishes early. Use
    // only EXPECT in this loop: an ASSERT would return while the thread is still joinable, and the
    // destructor of std::thread would then end the whole program.
    while (!stop || cycles < 100) {
        // One value throughout: a cycle skipped while a write holds the module
        // leaves the last result in place.
        const double x = 2;
        producer.Write(0, kAtValue, x);
        // The time must grow with every cycle, because a cycle with an unchanged time does no step
        // and would leave nothing to race against.
        producer.Write(0, kAtTime, ++time);
        EXPECT_EQ(task.RunCycle(), S_OK);
        const MathOutputs o = Area1<MathOutputs>(m);
        if (o.newValue) {
            EXPECT_TRUE(o.result.value == x + 3 || o.result.value == x * 3) << o.result.value;
        }
        ++cycles;
    }
    // The writer uses the module and the local stop flag, so it has to end before the state change
    // and before this scope is left.
    writer.join();
    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
}

// ---------------------------------------------------------------------------
// N inputs
// ---------------------------------------------------------------------------
constexpr uint32_t kNProducer = 0x01020072, kNTask = 0x02010072, kNAtTime = 0, kNAtEnable = 8, kNAtReset = 9;

class MathOpNTest : public qxprobe::HostRoadTest {
protected:
    MathOpNTest() : HostRoadTest(kNProducer, kNTask, {16}, kNAtEnable, true) {}

    static IQxComObject* Com(OpN* m) { return static_cast<IQxComObject*>(m); }
    // The module joins the list before it gets its id, so the ids start at 0x01010281 and differ
    // within a test. A count of 2 is not written, which makes those tests rely on the module's
    // default.
    OpN* Make(uint32_t n) {
        OpN* m = qxprobe::CreateModule<OpN>();
        EXPECT_NE(m, nullptr);
        made.push_back(Com(m));
        Com(m)->SetObjectId(0x01010280 + static_cast<uint32_t>(made.size()));
        Com(m)->SetObjectName("math");
        if (n != 2) {
            EXPECT_EQ(SetPara(Com(m), kParaMathChannels, n), S_OK);
        }
        return m;
    }
    HRESULT GoTo(OpN* m, uint32_t state) { return Com(m)->QxSetObjState(state, &host.server, nullptr); }
    // The list is flat: area number, then size in bytes, for one area after the other. The length
    // is counted in bytes, four for each entry.
    static HRESULT SizeList(OpN* m, std::vector<uint32_t> pairs) {
        return Com(m)->QxSetObjPara(kParaAreaSizeList, static_cast<uint32_t>(pairs.size() * 4), pairs.data(), 0);
    }
    // Sets up the cyclic road but does not change the state, so a test can check the code that the
    // transition returns. An empty list is not written at all, which gives the "no list" case.
    void Cyclic(OpN* m, const std::vector<uint32_t>& sizes) {
        EXPECT_EQ(SetPara<uint8_t>(Com(m), 0x02040001, 1), S_OK);
        EXPECT_EQ(SetPara(Com(m), 0x03002060, kNTask), S_OK);
        if (!sizes.empty()) {
            EXPECT_EQ(SizeList(m, sizes), S_OK);
        }
        EXPECT_EQ(SetLinkPara(Com(m), kParaTimeLink, kNProducer, 0, kNAtTime), S_OK);
        EXPECT_EQ(SetLinkPara(Com(m), kParaEnableLink, kNProducer, 0, kNAtEnable), S_OK);
    }
    // Channels count from 1, so callers that loop over an array from 0 have to add one.
    static HRESULT Set(OpN* m, uint32_t c, double x, int32_t e, uint32_t w) {
        return m->setChannelValueUnit(c, &x, 8, kTypeFloat64, e, w);
    }
    // Runs one step over the channel values already set. The flag starts true, so the false
    // expected for an error or a NaN has to come from Call.
    static Result1 Fold(OpN* m) {
        Result1 o{};
        o.flag = true;
        o.hr = m->Call(&o.flag, &o.r.value, &o.r.exponent, &o.r.unit);
        return o;
    }
    uint64_t time = 0;
};

TEST_F(MathOpNTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvMathOperation;
    EXPECT_EQ(Slot(&I::Reset), 3u);
    EXPECT_EQ(Slot(&I::setChannelValue), 4u);
    EXPECT_EQ(Slot(&I::setChannelValueUnit), 5u);
    EXPECT_EQ(Slot(&I::Call), 6u);
    EXPECT_EQ(Slot(&I::getResults), 7u);
    EXPECT_EQ(Slot(&I::Configure), 8u);
    // The extra parentheses are needed: the preprocessor would otherwise take the commas inside
    // the braces as separators of macro arguments.
    EXPECT_TRUE(I::kIid == (GUID{0x02040402, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(OpN::kClassId == CLSID_CQxOrvMathOperation);
    OpN* m = Make(2);
    // With a null data pointer the call just reports the size. Area 2 exists with size 0 on a
    // module that has no size list, while area 3 is refused as unknown.
    for (auto [area, size] : {std::pair{0u, 16u}, {1u, 24u}, {2u, 0u}}) {
        uint32_t got = 0;
        EXPECT_EQ(m->GetDataArea(area, 0, &got, nullptr, 0), S_OK);
        EXPECT_EQ(got, size) << "area " << area;
    }
    uint32_t got = 0;
    EXPECT_EQ(m->GetDataArea(3, 0, &got, nullptr, 0), QX_E_INVALIDPARAM);
}

TEST_F(MathOpNTest, FoldsWithTheUnitRules) {
    struct In {
        double x;
        int32_t e;
        uint32_t w;
    };
    // Inputs are folded from left to right, each result being the left side of the next step. The
    // absolute setting applies to each input but not to the running result: |1| - |-5| = -4, then
    // -4 - |2| = -6. A unit that differs at the third input discards the whole result, although
    // the first two had combined.
    struct Case {
        const char* what;
        uint16_t op;
        bool absolute;
        std::vector<In> in;
        HRESULT hr;
        MathResult want;
    } cases[] = {
        {"add across exponents", 1, false, {{5, 0, 1}, {3, -3, 1}}, S_OK, {5.003, 0, 1}},
        {"add, larger exponent", 1, false, {{2, 3, 0}, {500, 0, 0}}, S_OK, {2.5, 3, 0}},
        {"mul normalised", 3, false, {{20, 2, 0}, {30, 2, 0}}, S_OK, {6000, 3, 0}},
        {"mul adds words", 3, false, {{2, 3, 1}, {3, 3, 1}}, S_OK, {6, 6, 2}},
        {"div of equal inputs", 4, false, {{7, 0, 0x101}, {7, 0, 0x101}}, S_OK, {1, 0, 0}},
        {"div by a zero input", 4, false, {{7, 0, 0}, {0, 0, 0}}, ORV_E_DIVBYZERO, {0, 0, 0}},
        {"div at the low i32 end", 4, false, {{1, INT32_MIN, 0}, {1, 1, 0}}, S_OK, {1, INT32_MIN, 0}},
        {"absolute sub keeps the intermediate sign", 2, true, {{1, 0, 0}, {-5, 0, 0}, {2, 0, 0}}, S_OK, {-6, 0, 0}},
        {"sub of another word at the third", 2, false, {{1, 0, 1}, {1, 0, 1}, {2, 0, 2}}, ORV_E_UNITMISMATCH, {0, 0, 0}},
        {"power", 5, false, {{2, -3, 1}, {3, 0, 0}}, S_OK, {8, -3, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t n = static_cast<uint32_t>(c.in.size());
        OpN* m = Make(n);
        ASSERT_EQ(m->Configure(c.op, c.absolute), S_OK);
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(Set(m, i + 1, c.in[i].x, c.in[i].e, c.in[i].w), S_OK);
        const Result1 o = Fold(m);
        EXPECT_EQ(o.hr, c.hr);
        EXPECT_EQ(o.flag, c.hr == S_OK);
        EXPECT_DOUBLE_EQ(o.r.value, c.want.value);
        EXPECT_EQ(o.r.exponent, c.want.exponent);
        EXPECT_EQ(o.r.unit, c.want.unit);
        // getResults must return exactly what Call gave out, also after a failed fold: it then
        // succeeds and reports the zeros. The marker values make sure that all three fields are
        // really written.
        MathResult held{-1, -1, 9};
        EXPECT_EQ(m->getResults(&held.value, &held.exponent, &held.unit), S_OK);
        EXPECT_EQ(std::memcmp(&held, &o.r, sizeof held), 0);
    }
}

TEST_F(MathOpNTest, NaNChannelsAndCount) {
    OpN* m = Make(3);
    ASSERT_EQ(m->Configure(1, false), S_OK);
    for (uint32_t c = 1; c <= 3; ++c) Set(m, c, c, 0, 0);
    EXPECT_EQ(Fold(m).r.value, 6);
    // One NaN among the inputs blocks the whole step: the earlier 1 + 2 + 3 = 6 stays and the flag
    // goes false, but the code is still S_OK.
    Set(m, 2, kNaN, 0, 0);
    const Result1 nan = Fold(m);
    EXPECT_EQ(nan.hr, S_OK);
    EXPECT_FALSE(nan.flag);
    EXPECT_EQ(nan.r.value, 6) << "held";

    const double x = 1;
    // Valid channels are 1 to 3 here, so both 0 and 4 are refused. The channel is checked before
    // the pointer, as the call with both wrong shows.
    EXPECT_EQ(m->setChannelValue(4, &x, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(m->setChannelValue(0, &x, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(m->setChannelValueUnit(4, nullptr, 8, kTypeFloat64, 0, 0), ORV_E_INPUTCHANNEL) << "channel first";
    EXPECT_EQ(m->setChannelValue(1, nullptr, 8, kTypeFloat64), ORV_E_NULLARG);

    EXPECT_EQ(SetPara(Com(m), kParaMathChannels, 1u), ORV_E_CHANNELCOUNT);
    EXPECT_EQ(SetPara(Com(m), kParaMathChannels, 0u), ORV_E_CHANNELCOUNT);
    EXPECT_EQ(m->Channels(), 3u);
    uint32_t count = 0, length = 4;
    void* p = &count;
    EXPECT_EQ(Com(m)->QxGetObjPara(kParaMathChannels, &length, &p, 0), S_OK);
    EXPECT_EQ(count, 3u);
    // Area 2 takes 8 bytes for each channel, and 0x20000000 * 8 is 2^32, one more than a 32-bit
    // size can hold. Unchecked, the product would wrap to 0.
    EXPECT_EQ(SetPara(Com(m), kParaMathChannels, 0x20000000u), ORV_E_CHANNELCOUNT) << "area 2 beyond 32 bits";
    EXPECT_EQ(m->Channels(), 3u);
    // Channel 2 still holds the NaN, so just the code is checked. A module that had lost its
    // configuration would answer ORV_E_NOTCONFIGURED.
    EXPECT_EQ(Fold(m).hr, S_OK) << "a refused count leaves the module configured";

    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    // This write reports success without taking effect, so the count has to be read back to know
    // whether it changed.
    EXPECT_EQ(SetPara(Com(m), kParaMathChannels, 5u), S_OK) << "ignored in SAFEOP";
    EXPECT_EQ(m->Channels(), 3u);
}

TEST_F(MathOpNTest, CyclicSizeListChecks) {
    // Three channels of 8 bytes need 24 bytes in area 2. A list that is absent, too short or names
    // a wrong area gives ORV_E_AREASIZELIST; a complete list whose size does not fit the channel
    // count, such as 16 bytes for two channels, gives ORV_E_AREASIZEMISMATCH.
    struct Case {
        const char* what;
        std::vector<uint32_t> sizes;
        HRESULT hr;
    } cases[] = {
        {"no list", {}, ORV_E_AREASIZELIST},
        {"two pairs", {0, 16, 1, 24}, ORV_E_AREASIZELIST},
        {"third pair names area 3", {0, 16, 1, 24, 3, 24}, ORV_E_AREASIZELIST},
        {"third pair {2, 16}", {0, 16, 1, 24, 2, 16}, ORV_E_AREASIZEMISMATCH},
        {"good", {0, 16, 1, 24, 2, 24}, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OpN* m = Make(3);
        Cyclic(m, c.sizes);
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), c.hr);
    }
}

TEST_F(MathOpNTest, CyclicRoadMatchesTheMethodRoad) {
    OpN* cyclic = Make(3);
    Cyclic(cyclic, {0, 16, 1, 24, 2, 24});
    ASSERT_EQ(SetPara<uint16_t>(Com(cyclic), kParaMathOperator, 3), S_OK);
    const std::vector<uint16_t> types(3, kTypeFloat64);
    // One two-byte type code for each channel, hence 6 bytes for three channels. It is written
    // before the module goes to OP.
    ASSERT_EQ(Com(cyclic)->QxSetObjPara(kParaTypeCode1, 6, types.data(), 0), S_OK);
    ASSERT_EQ(GoTo(cyclic, QX_STATE_OP), S_OK);
    OpN* method = Make(3);
    ASSERT_EQ(method->Configure(3, false), S_OK);
    void* area2 = nullptr;
    uint32_t length = 24;
    // The address is fetched once in OP and written to before each cycle, so the test relies on
    // the area staying in place as long as the module runs.
    ASSERT_EQ(cyclic->GetDataArea(2, 0, &length, &area2, 0), S_OK);
    // Multiplying 0.1, 0.2 and 0.3 rounds at each step, so both roads have to fold in the same
    // order to agree. The other rows bring an infinite input, a NaN that must hold the previous
    // result, and 1e300 * 1e10, which overflows to infinity.
    const double inputs[][3] = {{1.5, -2, 3}, {0.1, 0.2, 0.3}, {kInf, 1, 2}, {4, kNaN, 1}, {1e300, 1e10, 0.5}};
    for (const auto& in : inputs) {
        std::memcpy(area2, in, sizeof in);
        producer.Write(0, kNAtTime, ++time);
        const HRESULT hr = task.RunCycle();
        // The same three numbers go in through the setter, with exponent and unit 0, so that any
        // difference comes from the road and not from the input.
        for (uint32_t c = 0; c < 3; ++c) Set(method, c + 1, in[c], 0, 0);
        const Result1 m = Fold(method);
        void* out = nullptr;
        uint32_t outLength = sizeof(MathOutputs);
        ASSERT_EQ(cyclic->GetDataArea(1, 0, &outLength, &out, 0), S_OK);
        MathOutputs y;
        std::memcpy(&y, out, sizeof y);
        // The code of the module's step comes back through the task's cycle, so it can be compared
        // directly with that of Call.
        EXPECT_EQ(hr, m.hr);
        EXPECT_EQ(y.newValue, m.flag ? 1 : 0);
        EXPECT_TRUE(Same(y.result.value, m.r.value)) << y.result.value << " vs " << m.r.value;
    }
    EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
}

}  // namespace
