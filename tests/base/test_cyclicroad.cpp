// The input frame and the cyclic road: binding to a producer, the time test,
// reset and enable levels, the inputs-bound flag, task registration, flag and
// text links, the method-mode setters and the data-area size list.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <functional>
#include <vector>

#include "tests/base/probemodule.h"

namespace {

using namespace qxprobe;
using qxtest::TestHost;

// Runs probe modules in cyclic mode against a test producer and task, and checks what a cycle
// reads, when it steps and what it publishes. Make creates and links a module, and GoTo moves it
// through its states; entering OP borrows pointers from the producer and registers the module on
// the task. Sample then writes a value with its time and RunCycle drives the step. The producer's
// count of outstanding pointers shows whether a binding, failed or ended, gave back what it
// borrowed. Other tests cover parameters, method setters, the size list and channel arrays without
// a cycle.
constexpr uint32_t kProducerId = kRoadProducerId;
constexpr uint32_t kTaskId = kRoadTaskId;
constexpr uint32_t kProbeId = kRoadModuleId;
constexpr uint32_t kParaTask = 0x03002060;
constexpr uint32_t kParaCyclic = 0x02040001;
// Byte offsets in area 0 of the producer. Value input c reads at kAtValue + 8 * c, so a probe with
// three values uses the offsets 0, 8 and 16.
constexpr uint32_t kAtValue = 0, kAtTime = kRoadAtTime, kAtFlag = kRoadAtFlag, kAtEnable = kRoadAtEnable,
                   kAtReset = kRoadAtReset;

using FlagProbe = CQxOrvRoadProbe<QxInputs{.values = 1, .flags = 1, .mandatoryFlags = 1}>;
using OptionalFlagProbe = CQxOrvRoadProbe<QxInputs{.values = 1, .flags = 1}>;
using TextProbe = CQxOrvRoadProbe<QxInputs{.values = 1, .slotBytes = kLinkTextBytes}>;
using TimeOnlyProbe = CQxOrvRoadProbe<QxInputs{.values = 0}>;

// Packs a data-area address into a parameter id: bit 31 marks it as an address, the area number
// starts at bit 24 and the offset fills the bits below. AreaAddress(0, 8) gives 0x80000008. An
// offset of 1 << 24 or more would spill into the area number.
uint32_t AreaAddress(uint32_t area, uint32_t offset) { return 0x80000000u | (area << 24) | offset; }

class RoadTest : public HostRoadTest {
public:
    // The producer gets 64 bytes in area 0 and 512 in area 1. The tests for links that reach past
    // an area count on these two sizes.
    RoadTest() : HostRoadTest(kProducerId, kTaskId, {64, 512}, kAtEnable, false) {}


    // A module in cyclic mode on the task, configured, with its value and time
    // links (as many value links as it has inputs) on the producer.
    template <class M>
    M* Make(uint32_t id = kProbeId, bool linkValues = true) {
        M* m = CreateModule<M>();
        EXPECT_NE(m, nullptr);
        IQxComObject* com = Com(m);
        made.push_back(com);
        com->SetObjectId(id);
        com->SetObjectName("road");
        EXPECT_EQ(SetPara<uint8_t>(com, kParaCyclic, 1), S_OK);
        EXPECT_EQ(SetPara(com, kParaTask, kTaskId), S_OK);
        // Gain 2 and window 4. The sums expected in the value tests are therefore the input times
        // 2, unless a test configures the module again.
        EXPECT_EQ(m->Configure(2, 4), S_OK);
        // A probe without value inputs passes over this loop, and its time link is still set
        // below.
        for (uint32_t c = 0; c < M::kValues && linkValues; ++c) {
            EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1 + c, kTypeFloat64), S_OK);
            EXPECT_EQ(SetLinkPara(com, kParaValueLink1 + c, kProducerId, 0, kAtValue + 8 * c), S_OK);
        }
        // Object id 0 names no object, so with linkValues false the module starts with neither
        // values nor time linked. The enable and reset links are set in both cases.
        EXPECT_EQ(SetLinkPara(com, kParaTimeLink, linkValues ? kProducerId : 0, 0, kAtTime), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaEnableLink, kProducerId, 0, kAtEnable), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaResetLink, kProducerId, 0, kAtReset), S_OK);
        return m;
    }
    template <class M>
    static IQxComObject* Com(M* m) { return static_cast<IQxComObject*>(m); }
    template <class M>
    HRESULT GoTo(M* m, uint32_t state) { return Com(m)->QxSetObjState(state, &host.server, nullptr); }

    // Writes one sample for the next cycle. The cycle steps only if this time is larger than the
    // one the cycle before it saw, so callers normally pass growing times.
    void Sample(double value, uint64_t time) {
        producer.Write(0, kAtValue, value);
        producer.Write(0, kAtTime, time);
    }

};

// ---------------------------------------------------------------------------
// The time test, the levels and the outputs
// ---------------------------------------------------------------------------
TEST_F(RoadTest, StepsOnlyWhenTheInputTimeGrew) {
    RoadProbe1* m = Make<RoadProbe1>();
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    EXPECT_TRUE(m->InputsBound());
    EXPECT_EQ(producer.OutstandingPointers(), 4) << "value, time, enable and reset";
    struct Case {
        uint64_t time;
        double value;
        int steps;  // after the cycle
        uint8_t newValue;
        double sum;
    } cases[] = {
        {10, 1.5, 1, 1, 3.0},
        {10, 7.0, 1, 1, 3.0},    // the same time again: no step, outputs stand
        {5, 7.0, 1, 1, 3.0},     // a smaller time: no step, but it becomes the last time
        {6, 0.5, 2, 1, 1.0},     // 6 > 5 steps
        {~0ull, 2.0, 3, 1, 4.0}, // the compare is unsigned
    };
    // The rows run in order on one module, and each starts from the last time left by the row
    // before, so they cannot be reordered. Sums are the value times the gain 2: 1.5 gives 3.0,
    // which stands while 7.0 is not taken. Read as signed, ~0 would be -1 and would not step after
    // 6.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.time);
        Sample(c.value, c.time);
        EXPECT_EQ(task.RunCycle(), S_OK);
        EXPECT_EQ(m->steps, c.steps);
        EXPECT_EQ(m->Out().newValue, c.newValue);
        EXPECT_EQ(m->Out().sum, c.sum);
        EXPECT_EQ(m->LastInputTime(), c.time);
    }
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(producer.OutstandingPointers(), 0) << "every lent pointer given back";
}

TEST_F(RoadTest, ResetAndEnableLevels) {
    // One enabled cycle makes a result (sum 2); then levels and inputs change
    // and three more cycles with growing times run.
    struct Case {
        const char* what;
        // In these rows a module is enabled, or reset, when the input differs from its level. An
        // unbound enable reads as 1 and an unbound reset as 0, so level 1 alone disables the first
        // and triggers the second.
        uint8_t enableLevel, resetLevel;
        bool linkEnable, linkReset;
        uint8_t enableInput, resetInput;
        // A reset does not take the place of the step: with the reset active in all three cycles
        // both counts are 3, and the result is still published as new.
        int resets, steps, disabled;  // in the three cycles
        uint8_t newValue;
    } cases[] = {
        {"enabled, not reset", 0, 0, true, true, 1, 0, 0, 3, 0, 1},
        {"reset input 1 against level 0 resets every cycle", 0, 0, true, true, 1, 1, 3, 3, 0, 1},
        {"level 1 with the reset link unbound resets every cycle", 0, 1, true, false, 1, 0, 3, 3, 0, 1},
        {"enable 0 at level 0 holds the outputs", 0, 0, true, true, 0, 0, 0, 0, 3, 0},
        {"an unbound enable reads as enabled", 0, 0, false, true, 0, 0, 0, 3, 0, 1},
        {"level 1 with the enable link unbound disables", 1, 0, false, true, 0, 0, 0, 0, 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RoadProbe1* m = Make<RoadProbe1>();
        IQxComObject* com = Com(m);
        // Links are cleared before OP because the pointers are bound on the way into that state.
        if (!c.linkEnable) {
            ASSERT_EQ(SetLinkPara(com, kParaEnableLink, 0, 0, 0), S_OK);
        }
        if (!c.linkReset) {
            ASSERT_EQ(SetLinkPara(com, kParaResetLink, 0, 0, 0), S_OK);
        }
        producer.Write<uint8_t>(0, kAtEnable, 1);
        producer.Write<uint8_t>(0, kAtReset, 0);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        // This first cycle leaves the known result 1.0 * 2 = 2.0, which a disabled cycle must hold
        // later.
        Sample(1.0, 1);
        ASSERT_EQ(task.RunCycle(), S_OK);
        ASSERT_EQ(m->Out().sum, 2.0);
        // Entering OP has already counted a reset, so only the difference belongs to the three
        // cycles.
        const int resetsBefore = m->resets;
        // The levels change while the module is in OP, and the next cycle already goes by them
        // without a new binding.
        ASSERT_EQ(SetPara(com, kParaEnableLevel, c.enableLevel), S_OK);
        ASSERT_EQ(SetPara(com, kParaResetLevel, c.resetLevel), S_OK);
        producer.Write<uint8_t>(0, kAtEnable, c.enableInput);
        producer.Write<uint8_t>(0, kAtReset, c.resetInput);
        for (uint64_t t = 2; t <= 4; ++t) {
            Sample(3.0, t);
            EXPECT_EQ(task.RunCycle(), S_OK);
        }
        EXPECT_EQ(m->resets - resetsBefore, c.resets);
        EXPECT_EQ(m->steps, 1 + c.steps);
        EXPECT_EQ(m->disabledCycles, c.disabled);
        EXPECT_EQ(m->Out().newValue, c.newValue);
        // An enabled module ends at 3.0 * 2 = 6.0, a disabled one keeps the 2.0 of the first
        // cycle.
        EXPECT_EQ(m->Out().sum, c.disabled ? 2.0 : 6.0) << "a disabled cycle holds the last result";
        // The time is followed while disabled too, so enabling the module again does not trigger a
        // step for a sample that passed in the meantime.
        EXPECT_EQ(m->LastInputTime(), 4u) << "the last time follows in every cycle";
        // The next case makes another module with the same id on the same task, so this one has to
        // leave the task and give its pointers back first.
        EXPECT_EQ(GoTo(m, QX_STATE_INIT), S_OK);
    }
}

TEST_F(RoadTest, NotConfiguredCycleAnswersAndTouchesNothing) {
    RoadProbe1* m = Make<RoadProbe1>();
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    // The refused Configure does not fall back to the values Make had set: the module stays in OP
    // but counts as not configured, and its cycles answer with an error until a Configure
    // succeeds.
    ASSERT_EQ(m->Configure(0, 4), ORV_E_MODE13);
    Sample(1.0, 5);
    EXPECT_EQ(task.RunCycle(), ORV_E_NOTCONFIGURED);
    // The producer holds time 5 by now, so a 0 here means the cycle stopped before it copied the
    // inputs.
    EXPECT_EQ(m->In().Time(), 0u) << "area 0 is not even refreshed";
    EXPECT_EQ(m->LastInputTime(), 0u);
}

// ---------------------------------------------------------------------------
// Binding
// ---------------------------------------------------------------------------
TEST_F(RoadTest, WithoutValueLinksNothingIsBoundAndAreaZeroIsUsedAsWritten) {
    RoadProbe1* m = Make<RoadProbe1>(kProbeId, false);
    IQxComObject* com = Com(m);
    ASSERT_EQ(SetLinkPara(com, kParaEnableLink, kProducerId, 0, kAtEnable), S_OK);
    // With this code the cycle reads the value slot as one signed byte, which is why the host
    // writes an int8_t there.
    ASSERT_EQ(SetPara<uint16_t>(com, kParaTypeCode1, kTypeInt8), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    EXPECT_FALSE(m->InputsBound());
    EXPECT_EQ(producer.OutstandingPointers(), 0) << "not even the enable link";
    // The host writes area 0 through encoded addresses.
    ASSERT_EQ(SetPara<int8_t>(com, AreaAddress(0, 0), -3), S_OK);
    // The time follows the 8-byte value slot. 7 is larger than the initial last time 0, so the
    // cycle steps, and -3 * 2 gives -6.
    ASSERT_EQ(SetPara<uint64_t>(com, AreaAddress(0, 8), 7), S_OK);
    ASSERT_EQ(task.RunCycle(), S_OK);
    EXPECT_EQ(m->Out().sum, -6.0);
    EXPECT_EQ(m->steps, 1);
}

TEST_F(RoadTest, InputsBoundFlagIsRecomputedAtEveryEntryToOp) {
    RoadProbe1* m = Make<RoadProbe1>();
    IQxComObject* com = Com(m);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    EXPECT_TRUE(m->InputsBound());
    // The links are changed outside OP, so the next entry to OP has to decide afresh whether the
    // inputs are bound.
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    // The links are cleared; the next OP period must read area 0 as the host writes it.
    ASSERT_EQ(SetLinkPara(com, kParaValueLink1, 0, 0, 0), S_OK);
    ASSERT_EQ(SetLinkPara(com, kParaTimeLink, 0, 0, 0), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    EXPECT_FALSE(m->InputsBound());
    // With no link bound, the cycle leaves area 0 as the host wrote it and computes 4.0 * 2 = 8.0.
    ASSERT_EQ(SetPara<double>(com, AreaAddress(0, 0), 4.0), S_OK);
    ASSERT_EQ(SetPara<uint64_t>(com, AreaAddress(0, 8), 9), S_OK);
    ASSERT_EQ(task.RunCycle(), S_OK);
    EXPECT_EQ(m->Out().sum, 8.0) << "a stale bound flag would have read zeros through unbound links";
}

TEST_F(RoadTest, ThreeInputsConvertWithTheirOwnCodesAndInversion) {
    RoadProbe3* m = Make<RoadProbe3>();
    IQxComObject* com = Com(m);
    ASSERT_EQ(SetPara<uint16_t>(com, kParaTypeCode1, kTypeBits8), S_OK);
    ASSERT_EQ(SetPara<uint8_t>(com, kParaInvert1, 1), S_OK);
    ASSERT_EQ(SetPara<uint16_t>(com, kParaTypeCode1 + 1, kTypeInt8), S_OK);
    ASSERT_EQ(SetPara<uint8_t>(com, kParaInvert1 + 1, 1), S_OK);  // ignored for an integer
    ASSERT_EQ(SetPara<uint16_t>(com, kParaTypeCode1 + 2, kTypeUInt8), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    // Three values, time, enable and reset.
    EXPECT_EQ(producer.OutstandingPointers(), 6);
    producer.Write<uint8_t>(0, 0, 0x0F);
    producer.Write<uint8_t>(0, 8, 0xFF);
    producer.Write<uint8_t>(0, 16, 0xFF);
    producer.Write<uint64_t>(0, kAtTime, 1);
    ASSERT_EQ(task.RunCycle(), S_OK);
    // 0x0F inverted within its 8 bits is 0xF0, or 240. The same byte 0xFF gives -1 as a signed and
    // 255 as an unsigned integer. The sum is 240 - 1 + 255 = 494, doubled by the gain.
    EXPECT_EQ(m->MethodValue(0), 240.0);
    EXPECT_EQ(m->MethodValue(1), -1.0);
    EXPECT_EQ(m->MethodValue(2), 255.0);
    EXPECT_EQ(m->Out().sum, 2 * 494.0);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(producer.OutstandingPointers(), 0);
}

TEST_F(RoadTest, FailedBindingsLeaveSafeopWithEverythingGivenBack) {
    // Each case spoils one thing after Make has linked everything. A link at offset 60 leaves 4
    // bytes of the 64-byte area for an 8-byte value.
    struct Case {
        const char* what;
        // The fixture is passed along with the module because one of the failures is set on the
        // task and not through a parameter.
        std::function<void(RoadTest&, IQxComObject*)> arrange;
        HRESULT expected;
    } cases[] = {
        {"the time link names no object", [](RoadTest&, IQxComObject* c) { SetLinkPara(c, kParaTimeLink, 0, 0, 0); },
         QX_E_NOTFOUND},
        {"the third value link reaches past the area",
         [](RoadTest&, IQxComObject* c) { SetLinkPara(c, kParaValueLink1 + 2, kProducerId, 0, 60); }, QX_E_INVALIDSIZE},
        {"the task refuses the module", [](RoadTest& t, IQxComObject*) { t.task.RefuseAddModule(QX_HR(0x98110707)); },
         QX_HR(0x98110707)},
        {"the task is not there",
         [](RoadTest&, IQxComObject* c) { SetPara<uint32_t>(c, kParaTask, 0x02010099); }, QX_E_NOTFOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RoadProbe3* m = Make<RoadProbe3>();
        c.arrange(*this, Com(m));
        EXPECT_EQ(GoTo(m, QX_STATE_OP), c.expected);
        // The step to SAFEOP succeeded on its own and is kept; only the step to OP is undone, so
        // no pointer, task entry or caller may remain from it.
        EXPECT_EQ(m->GetState(), QX_STATE_SAFEOP);
        EXPECT_EQ(producer.OutstandingPointers(), 0);
        EXPECT_EQ(task.CyclicModules(), 0u);
        EXPECT_EQ(m->TaskCaller(), nullptr);
        // The task is shared by all cases, so a refusal left set would carry over to the next
        // module.
        task.RefuseAddModule(S_OK);
        EXPECT_EQ(GoTo(m, QX_STATE_INIT), S_OK);
    }
}

TEST_F(RoadTest, TaskIdZeroReachesOpAndReportsIt) {
    RoadProbe1* m = Make<RoadProbe1>();
    ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaTask, 0), S_OK);
    // Emptied here so that the messages counted below come from the transition alone.
    host.logger.Clear();
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    // The module is in OP but no task drives it, so the transition succeeds and the logged event
    // is the sign that no cycle will come.
    EXPECT_EQ(task.CyclicModules(), 0u);
    const auto sent = host.logger.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].eventId, 0x1004u);
    EXPECT_EQ(sent[0].severity, 3u);
    EXPECT_EQ(producer.OutstandingPointers(), 4) << "the inputs are bound all the same";
}

TEST_F(RoadTest, RegisteredModuleRefusesInputsCallsAndReadersButResetsAndConfigures) {
    RoadProbe1* m = Make<RoadProbe1>();
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    Sample(3.0, 1);
    ASSERT_EQ(task.RunCycle(), S_OK);
    const double value = 9.0;
    double sum = -1, gain = -1;
    uint8_t nv = 7;
    // While the task runs the module, its inputs come from the links, so setters, Call and
    // getResults are refused. Reset and Configure are allowed. The order matters: the last row
    // leaves gain 5 and window 2 for the cycle that follows.
    struct Case {
        const char* what;
        std::function<HRESULT()> call;
        HRESULT expected;
    } cases[] = {
        {"setChannelValue", [&] { return m->setChannelValue(1, &value, 8, kTypeFloat64); }, ORV_E_INCYCLICMODE},
        {"setChannelValueUnit", [&] { return m->setChannelValueUnit(1, &value, 8, kTypeFloat64, -3, 1); },
         ORV_E_INCYCLICMODE},
        {"Call", [&] { return m->Call(&nv, &sum); }, ORV_E_INCYCLICMODE},
        {"getResults", [&] { return m->getResults(&sum, &gain); }, ORV_E_INCYCLICMODE},
        {"Reset", [&] { return m->Reset(); }, S_OK},
        {"Configure", [&] { return m->Configure(5, 2); }, S_OK},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.expected) << c.what;
    // The start value is still there, so the refused calls did not write their results.
    EXPECT_EQ(sum, -1.0);
    EXPECT_EQ(nv, 7) << "a refused Call leaves its flag";
    // The refused unit setter did not store its exponent -3 either.
    EXPECT_EQ(m->MethodExponent(0), 0);
    EXPECT_EQ(m->resets, 2) << "entering OP and the Reset";
    Sample(1.0, 2);
    ASSERT_EQ(task.RunCycle(), S_OK);
    // 1.0 times the new gain 5. The old gain would have given 2.0.
    EXPECT_EQ(m->Out().sum, 5.0) << "the cycle runs on the new configuration";
}

TEST_F(RoadTest, BindingBringsAProducerModuleUpToOp) {
    RoadProbe1* source = Make<RoadProbe1>(0x01010030, false);
    // The source leaves cyclic mode and waits in SAFEOP, one step short of OP, so that only the
    // binding of the consumer can raise it.
    ASSERT_EQ(SetPara<uint8_t>(Com(source), kParaCyclic, 0), S_OK);
    ASSERT_EQ(GoTo(source, QX_STATE_SAFEOP), S_OK);
    RoadProbe1* m = Make<RoadProbe1>();
    // The value comes from the sum field in the source's output area 1, while time, enable and
    // reset stay linked to the producer.
    ASSERT_EQ(SetLinkPara(Com(m), kParaValueLink1, 0x01010030, 1, offsetof(RoadProbeOutputs, sum)), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    EXPECT_EQ(source->GetState(), QX_STATE_OP) << "GetImagePtr brought the source up";
    EXPECT_EQ(source->OpUsageCount(), 2u) << "its own OP period and the lent pointer";
    // The source is asked down while the consumer still reads it: the leave waits.
    ASSERT_EQ(GoTo(source, QX_STATE_SAFEOP), S_OK);
    // The request answered S_OK although the state has not changed yet. A caller that needs the
    // source to be down has to look at GetState.
    EXPECT_EQ(source->GetState(), QX_STATE_OP);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(source->GetState(), QX_STATE_SAFEOP) << "the consumer's release completed the leave";
    EXPECT_EQ(source->OpUsageCount(), 0u);
}

// ---------------------------------------------------------------------------
// Flag and text links
// ---------------------------------------------------------------------------
TEST_F(RoadTest, FlagLinksMandatoryOrNot) {
    {
        SCOPED_TRACE("a mandatory flag is bound and read");
        FlagProbe* m = Make<FlagProbe>();
        ASSERT_EQ(SetLinkPara(Com(m), kParaFlagLink1, kProducerId, 0, kAtFlag), S_OK);
        producer.Write<uint8_t>(0, kAtFlag, 1);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        // Value, time, flag, enable and reset.
        EXPECT_EQ(producer.OutstandingPointers(), 5);
        Sample(1.0, 1);
        task.RunCycle();
        EXPECT_EQ(m->Out().flag, 1);
        ASSERT_EQ(GoTo(m, QX_STATE_INIT), S_OK);
    }
    {
        SCOPED_TRACE("an unset mandatory flag fails the binding");
        FlagProbe* m = Make<FlagProbe>();
        // Make sets no flag link, and this probe declares its one flag as mandatory, so the entry
        // to OP fails as a whole.
        EXPECT_EQ(GoTo(m, QX_STATE_OP), QX_E_NOTFOUND);
        EXPECT_EQ(m->GetState(), QX_STATE_SAFEOP);
        EXPECT_EQ(producer.OutstandingPointers(), 0);
        ASSERT_EQ(GoTo(m, QX_STATE_INIT), S_OK);
    }
    {
        SCOPED_TRACE("an optional flag that cannot bind keeps its area-0 value");
        OptionalFlagProbe* m = Make<OptionalFlagProbe>();
        ASSERT_EQ(SetLinkPara(Com(m), kParaFlagLink1, kProducerId, 0, 64), S_OK);  // past the area
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        // The flag that could not bind borrowed nothing and did not stop the other four links.
        EXPECT_EQ(producer.OutstandingPointers(), 4);
        Sample(1.0, 1);
        task.RunCycle();
        EXPECT_EQ(m->Out().flag, 0) << "an unbound flag reads 0";
        ASSERT_EQ(GoTo(m, QX_STATE_INIT), S_OK);
    }
}

TEST_F(RoadTest, TextLinksBindTwoHundredFiftySixBytes) {
    // Made without value links because Make would point the slot at area 0 of the producer, where
    // 256 bytes do not fit into 64.
    TextProbe* m = Make<TextProbe>(kProbeId, false);
    IQxComObject* com = Com(m);
    ASSERT_EQ(SetLinkPara(com, kParaValueLink1, kProducerId, 1, 100), S_OK);
    ASSERT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
    uint32_t size = 0;
    ASSERT_EQ(static_cast<IQxADI*>(m)->GetImageSize(0, &size), S_OK);
    // 256 + 8 + 1 + 1 = 266 bytes, rounded up to a multiple of 8.
    EXPECT_EQ(size, 272u) << "text, time, enable, reset, padding";
    // Twelve bytes take the terminating zero along. The expected sum of 11 equals the number of
    // characters before it, with no gain applied.
    std::memcpy(producer.Area(1) + 100, "eleven char", 12);
    producer.Write<uint64_t>(0, kAtTime, 1);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    ASSERT_EQ(task.RunCycle(), S_OK);
    EXPECT_EQ(m->Out().sum, 11.0);
    EXPECT_EQ(std::memcmp(m->In().Slot(0), "eleven char", 12), 0);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    // 256 bytes from offset 300 run past the 512-byte area.
    ASSERT_EQ(SetLinkPara(com, kParaValueLink1, kProducerId, 1, 300), S_OK);
    // 300 + 256 = 556. The earlier link at offset 100 ended at 356 and fitted.
    EXPECT_EQ(GoTo(m, QX_STATE_OP), QX_E_INVALIDSIZE);
}

TEST_F(RoadTest, TheTimeLinkDecidesWithoutValueInputs) {
    TimeOnlyProbe* m = Make<TimeOnlyProbe>();
    uint32_t size = 0;
    ASSERT_EQ(static_cast<IQxADI*>(m)->GetImageSize(0, &size), S_OK);
    // 8 bytes of time, one each for enable and reset, padded from 10 to 16.
    EXPECT_EQ(size, 16u);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    EXPECT_TRUE(m->InputsBound());
    // Time, enable and reset; there is no value to borrow.
    EXPECT_EQ(producer.OutstandingPointers(), 3);
    producer.Write<uint64_t>(0, kAtTime, 4);
    ASSERT_EQ(task.RunCycle(), S_OK);
    EXPECT_EQ(m->LastInputTime(), 4u);
    EXPECT_EQ(m->steps, 1);
}

// ---------------------------------------------------------------------------
// Frame parameters and the method road
// ---------------------------------------------------------------------------
TEST_F(RoadTest, FrameParameters) {
    RoadProbe3* m = Make<RoadProbe3>();
    IQxComObject* com = Com(m);
    uint8_t buffer[16] = {};
    void* p = buffer;
    uint32_t length = sizeof buffer;
    EXPECT_EQ(com->QxGetObjPara(kParaTimeLink, &length, &p, 0), QX_E_INVALIDPARAID) << "links are write only";
    const uint8_t shortLink[12] = {};
    EXPECT_EQ(com->QxSetObjPara(kParaValueLink1, sizeof shortLink, shortLink, 0), QX_E_INVALIDSIZE);
    EXPECT_EQ(com->QxSetObjPara(kParaFlagLink1, 16, buffer, 0), QX_E_INVALIDPARAID) << "no further flags";
    EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1 + 2, 16), ORV_E_TYPECODE);
    // The refused code is read back next, so ORV_E_TYPECODE does not mean that the earlier code
    // was kept.
    length = 2;
    ASSERT_EQ(com->QxGetObjPara(kParaTypeCode1 + 2, &length, &p, 0), S_OK);
    EXPECT_EQ(*reinterpret_cast<uint16_t*>(buffer), 16) << "stored, then checked";
    // The module has three inputs, so offsets 0 to 2 from the first type code exist and a fourth
    // has no parameter.
    EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1 + 3, 1), QX_E_INVALIDPARAID);
    EXPECT_EQ(SetPara<uint8_t>(com, kParaEnableLevel, 1), S_OK);
    // The length goes in as the room in the buffer and comes back as the size needed, so a read
    // with length 0 is refused but tells that the parameter takes 1 byte.
    length = 0;
    EXPECT_EQ(com->QxGetObjPara(kParaEnableLevel, &length, &p, 0), QX_E_INVALIDSIZE);
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaEnableLevel, 1), QX_E_INVALIDSIZE);
    EXPECT_EQ(SetPara<uint8_t>(com, kParaInvert1 + 1, 1), S_OK);
    EXPECT_EQ(SetPara<uint16_t>(com, kRoadParaGain, 3), S_OK) << "the module's own reconfiguring setting";
    double sum = 0, gain = 0;
    // The task id is cleared before the results are read directly, as a module registered on a
    // task refuses getResults.
    ASSERT_EQ(SetPara<uint32_t>(com, kParaTask, 0), S_OK);
    EXPECT_EQ(m->getResults(&sum, &gain), S_OK);
    EXPECT_EQ(gain, 3.0);
}

TEST_F(RoadTest, SetChannelValueRefusesShortBuffersAndKeepsNaN) {
    RoadProbe3* m = Make<RoadProbe3>();
    ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaTask, 0), S_OK);
    // The top mantissa bit is clear, so this is a signalling NaN with its sign set. The channel is
    // expected to hold kQuietNaNBits afterwards: a NaN input stays a NaN but is stored as one
    // fixed pattern.
    const double nan = std::bit_cast<double>(0xFFF0000000000001ull);
    const uint64_t f64 = std::bit_cast<uint64_t>(2.5);
    const uint8_t byte = 0xFF;
    struct Case {
        const char* what;
        uint32_t channel;
        const void* data;
        uint32_t size;
        uint16_t type;
        HRESULT expected;
        double value;  // of the channel afterwards; the start value 42 when nothing was read
    } cases[] = {
        {"f64 in 8 bytes", 1, &f64, 8, kTypeFloat64, S_OK, 2.5},
        {"f64 in 4 bytes is refused", 1, &f64, 4, kTypeFloat64, ORV_E_INPUTRANGE, 42},
        {"f32 in 2 bytes is refused", 2, &f64, 2, kTypeFloat32, ORV_E_INPUTRANGE, 42},
        {"size 0 is not given", 2, &f64, 0, kTypeFloat64, S_OK, 2.5},
        {"int8 in one byte", 3, &byte, 1, kTypeInt8, S_OK, -1},
        {"a larger buffer is fine", 3, &f64, 16, kTypeFloat64, S_OK, 2.5},
        {"unknown type stores 0", 1, &byte, 1, 16, ORV_E_TYPENOTSUPPORTED, 0.0},
        {"NaN is kept and taken", 1, &nan, 8, kTypeFloat64, S_OK, std::bit_cast<double>(kQuietNaNBits)},
        {"channel 0", 0, &f64, 8, kTypeFloat64, ORV_E_INPUTCHANNEL, 42},
        {"channel 4 of 3", 4, &f64, 8, kTypeFloat64, ORV_E_INPUTCHANNEL, 42},
        {"null data", 1, nullptr, 8, kTypeFloat64, ORV_E_NULLARG, 42},
    };
    // A size is refused only if it is given and too small. For a float64, 4 bytes leave the old
    // value, 16 are accepted, and 0 skips the test and reads 2.5.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t i = 0; i < 3; ++i) m->setChannelValue(i + 1, &byte, 1, kTypeUInt8);  // 255
        const double start = 42.0;
        // The start value 42 tells a refused call, which leaves the channel alone, from the
        // unknown type, which stores 0. Channels 0 and 4 have nothing to preset.
        if (c.channel >= 1 && c.channel <= 3) m->setChannelValue(c.channel, &start, 8, kTypeFloat64);
        EXPECT_EQ(m->setChannelValue(c.channel, c.data, c.size, c.type), c.expected);
        if (c.channel >= 1 && c.channel <= 3) {
            // Compared as bits because a NaN is not equal to itself, and because the exact pattern
            // stored matters here.
            EXPECT_EQ(std::bit_cast<uint64_t>(m->MethodValue(c.channel - 1)), std::bit_cast<uint64_t>(c.value));
        }
    }
    // The unit setter checks the channel before the data and stores the unit
    // whatever the conversion answered, but nothing when the size is refused.
    EXPECT_EQ(m->setChannelValueUnit(0, nullptr, 8, kTypeFloat64, 1, 1), ORV_E_INPUTCHANNEL);
    // Both calls carry a bad channel and null data; the different answers show which test each
    // setter makes first.
    EXPECT_EQ(m->setChannelValue(0, nullptr, 8, kTypeFloat64), ORV_E_NULLARG);
    EXPECT_EQ(m->setChannelValueUnit(2, &byte, 1, 0, -3, 0xF01), ORV_E_TYPENOTSUPPORTED);
    EXPECT_EQ(m->MethodExponent(1), -3);
    EXPECT_EQ(m->MethodUnit(1), 0xF01u);
    // The exponent 6 and unit 1 of this refused call must not replace the -3 and 0xF01 stored by
    // the call before.
    EXPECT_EQ(m->setChannelValueUnit(2, &f64, 4, kTypeFloat64, 6, 1), ORV_E_INPUTRANGE);
    EXPECT_EQ(m->MethodExponent(1), -3);
    EXPECT_EQ(m->MethodUnit(1), 0xF01u);
    // ClearOutputs clears the values, not the units.
    m->ClearOutputs();
    EXPECT_EQ(m->MethodValue(1), 0.0);
    EXPECT_EQ(m->MethodExponent(1), -3);
}

// ---------------------------------------------------------------------------
// Data-area size list
// ---------------------------------------------------------------------------
TEST(AreaSizeList, WritesReadsAndChecks) {
    qxtest::TestHost host;
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    {
        // The list lives in an inner block so that it is destroyed before the live blocks are
        // counted and before the allocator is taken away.
        QxAreaSizeList list;
        uint32_t buffer[8] = {};
        uint32_t length = sizeof buffer;
        EXPECT_EQ(list.Read(&length, buffer), QX_E_INVALIDOFFSET) << "none held";
        // A pair is an area number and a size, 8 bytes together, so 12 bytes end in the middle of
        // the second pair.
        EXPECT_EQ(list.Write(12, buffer), QX_E_INVALIDSIZE);
        EXPECT_EQ(list.Write(0, nullptr), S_OK);
        EXPECT_FALSE(list.Held()) << "an empty write stores nothing";
        const uint32_t two[4] = {1, 32, 2, 24};
        ASSERT_EQ(list.Write(sizeof two, two), S_OK);
        EXPECT_EQ(list.Pairs(), 2u);
        const uint32_t three[6] = {};
        EXPECT_EQ(list.Write(sizeof three, three), QX_E_INVALIDSIZE) << "the pair count is fixed by the first write";
        // An empty write was accepted while nothing was held. Now it counts as zero pairs against
        // the two already fixed.
        EXPECT_EQ(list.Write(0, nullptr), QX_E_INVALIDSIZE);
        const uint32_t other[4] = {1, 32, 2, 8 * 5};
        // The same number of pairs may be written again and replaces the contents; the second size
        // is now 40.
        ASSERT_EQ(list.Write(sizeof other, other), S_OK);
        length = 8;
        EXPECT_EQ(list.Read(&length, buffer), QX_E_INVALIDSIZE);
        EXPECT_EQ(length, 16u);
        length = sizeof buffer;
        ASSERT_EQ(list.Read(&length, buffer), S_OK);
        EXPECT_EQ(length, 16u);
        EXPECT_EQ(buffer[3], 40u);

        // A module gives its count, its rules and its codes.
        constexpr HRESULT kCount = QX_HR(0xA2040001), kArea = QX_HR(0xA2040002), kSize = QX_HR(0xA2040003);
        // The list holds {1, 32} and {2, 40}. A rule names an entry index, an area and a size, so
        // {1, 2, 40} matches the second pair. A pair count of 0 turns the count test off. Rules
        // are taken in order: {0, 1, 8} fails on its size before the wrong area of the next is
        // seen. Cut to 32 bits, 40 + 2^32 would wrongly equal 40.
        struct Case {
            const char* what;
            uint32_t pairs;
            std::vector<QxAreaSizeRule> rules;
            HRESULT expected;
        } cases[] = {
            {"matches", 2, {{1, 2, 40}}, S_OK},
            {"wrong count", 4, {{1, 2, 40}}, kCount},
            {"count not checked", 0, {{0, 1, 32}, {1, 2, 40}}, S_OK},
            {"wrong area", 2, {{1, 3, 40}}, kArea},
            {"wrong size", 2, {{1, 2, 48}}, kSize},
            {"entry beyond the list", 0, {{2, 2, 40}}, kArea},
            {"a size past 32 bits never matches", 2, {{1, 2, 40 + (1ull << 32)}}, kSize},
            {"first failure wins", 2, {{0, 1, 8}, {1, 9, 40}}, kSize},
            {"a multiple of 8", 2, {QxAreaSizeRule::MultipleOf(1, 2, 8)}, S_OK},
            {"not a multiple of 16", 2, {QxAreaSizeRule::MultipleOf(1, 2, 16)}, kSize},
            {"a multiple, wrong area", 2, {QxAreaSizeRule::MultipleOf(1, 3, 8)}, kArea},
            {"a multiple, entry beyond the list", 0, {QxAreaSizeRule::MultipleOf(2, 2, 8)}, kArea},
        };
        for (const Case& c : cases) EXPECT_EQ(list.Check(c.pairs, c.rules, kCount, kArea, kSize), c.expected) << c.what;
        EXPECT_EQ(list.Check(3, {}), ORV_E_AREASIZELIST) << "the usual codes by default";
    }
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
    // The host is local to this test, so the global allocator pointers must not outlive it.
    QxMemSetHostAllocator(nullptr, nullptr);
}

TEST_F(RoadTest, SizeListCheckedAtPreopToSafeopInCyclicMode) {
    RoadProbe1* m = Make<RoadProbe1>();
    // Makes the probe ask for a size list on its way from PREOP to SAFEOP.
    m->requireSizeList = true;
    IQxComObject* com = Com(m);
    ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), ORV_E_AREASIZELIST) << "no list";
    // Area 0 of a one-value module takes 8 bytes of value, 8 of time and one each for enable and
    // reset, 18 padded to 24. The 8 for area 1 is deliberately not the size of the outputs.
    uint32_t pairs[4] = {0, 24, 1, 8};
    ASSERT_EQ(com->QxSetObjPara(kParaAreaSizeList, sizeof pairs, pairs, 0), S_OK);
    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), ORV_E_AREASIZEMISMATCH);
    pairs[3] = sizeof(RoadProbeOutputs);
    ASSERT_EQ(com->QxSetObjPara(kParaAreaSizeList, sizeof pairs, pairs, 0), S_OK);
    // The refusals left the module in PREOP, so a corrected list is enough for the same transition
    // to succeed.
    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    uint32_t read[4] = {};
    uint32_t length = sizeof read;
    void* p = read;
    ASSERT_EQ(com->QxGetObjPara(kParaAreaSizeList, &length, &p, 0), S_OK);
    EXPECT_EQ(read[3], sizeof(RoadProbeOutputs));
}

TEST(ChannelInputs, ArraysParametersAndConversion) {
    qxtest::TestHost host;
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    {
        QxChannelInputs in;
        ASSERT_EQ(in.Resize(3), S_OK);
        const uint16_t codes[3] = {kTypeBits8, kTypeInt8, kTypeFloat64};
        // Three channels with 2-byte codes take exactly 6 bytes; the inversion flags below take
        // one byte per channel.
        EXPECT_EQ(in.WriteTypeCodes(4, codes), QX_E_INVALIDSIZE);
        ASSERT_EQ(in.WriteTypeCodes(6, codes), S_OK);
        const uint8_t inverts[3] = {1, 1, 0};
        EXPECT_EQ(in.WriteInverts(2, inverts), QX_E_INVALIDSIZE);
        ASSERT_EQ(in.WriteInverts(3, inverts), S_OK);
        uint16_t back[3] = {};
        uint32_t length = 4;
        EXPECT_EQ(in.ReadTypeCodes(&length, back), QX_E_INVALIDSIZE);
        EXPECT_EQ(length, 6u);
        // The length still holds the 6 that the refused read reported, so this call passes without
        // setting it again.
        ASSERT_EQ(in.ReadTypeCodes(&length, back), S_OK);
        EXPECT_EQ(back[2], kTypeFloat64);

        EXPECT_EQ(in.RawArea().size, 0u) << "area 2 comes with PREOP to SAFEOP";
        // Without area 2 each raw slot counts as 0. Channel 0 is inverted within 8 bits, which
        // turns 0 into 255.
        in.ConvertRaw();
        EXPECT_EQ(in.Value(0), 255.0) << "a missing slot reads 0, inverted";
        ASSERT_EQ(in.SizeRawArea(3), S_OK);
        const QxAreaView area = in.RawArea();
        ASSERT_EQ(area.size, 24u);
        // A channel has an 8-byte slot whatever its type. The float64 fills it with its bits, and
        // the byte types use the low 8 bits.
        auto* slots = static_cast<uint64_t*>(area.start);
        slots[0] = 0x0F;
        slots[1] = 0xFF;
        slots[2] = std::bit_cast<uint64_t>(-0.5);
        in.ConvertRaw();
        EXPECT_EQ(in.Value(0), 240.0);
        EXPECT_EQ(in.Value(1), -1.0) << "inversion ignored for integers";
        EXPECT_EQ(in.Value(2), -0.5);
        EXPECT_FALSE(in.AnyNaN());

        const double nan = std::bit_cast<double>(kQuietNaNBits);
        // The setters count channels from 1, while Value, Exponent and TypeCode count from 0.
        // Channel 4 is therefore the first one past the end, and setting channel 3 changes
        // Value(2).
        EXPECT_EQ(in.SetValue(4, &nan, 8, kTypeFloat64, ORV_E_INPUTRANGE), ORV_E_INPUTCHANNEL);
        EXPECT_EQ(in.SetValue(3, &nan, 8, kTypeFloat64, ORV_E_INPUTRANGE), S_OK);
        EXPECT_TRUE(in.AnyNaN());
        EXPECT_EQ(in.SetValueUnit(1, &nan, 2, kTypeFloat64, -3, 1, ORV_E_INPUTRANGE), ORV_E_INPUTRANGE);
        EXPECT_EQ(in.Exponent(0), 0) << "a refused size stores nothing";
        // The size is accepted and only the type is unknown, so the unit is stored and the value
        // becomes 0.
        EXPECT_EQ(in.SetValueUnit(1, &nan, 8, 0, -3, 1, ORV_E_INPUTRANGE), ORV_E_TYPENOTSUPPORTED);
        EXPECT_EQ(in.Exponent(0), -3);
        EXPECT_EQ(in.Value(0), 0.0);
        in.ClearValues();
        EXPECT_FALSE(in.AnyNaN());

        // A failed growth leaves every array at the old count.
        host.allocator.FailNth(3);
        // The growth takes several allocations and fails after some of them were served. The count
        // and the contents must change only once all the memory is there, as the reads and writes
        // below show.
        EXPECT_EQ(in.Resize(40), ORV_E_NOMEMORY);
        EXPECT_EQ(in.Count(), 3u);
        length = sizeof back;
        EXPECT_EQ(in.ReadTypeCodes(&length, back), S_OK);
        EXPECT_EQ(length, 6u);
        EXPECT_EQ(in.WriteInverts(3, inverts), S_OK);
        // 0x20000000 slots of 8 bytes are 2^32 bytes, one more than a 32-bit size can express. The
        // second argument is the code returned for this refusal.
        EXPECT_EQ(in.Resize(0x20000000, ORV_E_CHANNELCOUNT), ORV_E_CHANNELCOUNT) << "area 2 would pass 32 bits";
        ASSERT_EQ(in.Resize(4), S_OK);
        // A channel added by growth starts with code 0, which the setters above refuse as an
        // unknown type, so it needs a code of its own before it carries a value.
        EXPECT_EQ(in.TypeCode(3), 0);
        EXPECT_EQ(in.TypeCode(1), kTypeInt8) << "existing channels keep theirs";
    }
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
    QxMemSetHostAllocator(nullptr, nullptr);
}

}  // namespace
