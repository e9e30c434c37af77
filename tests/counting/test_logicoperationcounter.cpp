// Logic operation counter: the operators, counting on both roads with inputs
// bound through the links document, the parameter rules, the document itself
// and the sizing of area 2 on the way to SAFEOP.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "qxorvantakernel/counting/orvlogicoperationcounter.h"
#include "tests/counting/countingfixture.h"

namespace {

using namespace qxcounting;
using QxOrvantaLibrary::LogicOperatorBase;
using qxtest::TestHost;
using Logic = CQxOrvLogicOperationCounter;
using Out = LogicCounterOutputs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr uint32_t kValueProducer1 = kProducerId + 0x100;  // one f64 at offset 0 each

// Packs values into the raw bytes a parameter write takes. The element type has to be named, since
// it sets the byte count the module checks: three int16_t make 6 bytes, three double make 24.
template <class T>
std::vector<uint8_t> Bytes(std::initializer_list<T> values) {
    std::vector<uint8_t> b(values.size() * sizeof(T));
    std::memcpy(b.data(), std::data(values), b.size());
    return b;
}

HRESULT SetBytes(IQxComObject* com, uint32_t id, const std::vector<uint8_t>& b) {
    return com->QxSetObjPara(id, static_cast<uint32_t>(b.size()), b.data(), 0);
}

// The length excludes the terminator; the module gets the text by size.
HRESULT SetDocument(IQxComObject* com, const std::string& text) {
    return com->QxSetObjPara(kParaDynamicDataPointers, static_cast<uint32_t>(text.size()), text.data(), 0);
}

// A document of one "Input" per (object id, encoded address).
std::string Document(const std::vector<std::pair<uint32_t, uint32_t>>& inputs) {
    std::string s = "<?xml version=\"1.0\"?><DynamicDataPointers><Inputs>";
    for (const auto& [id, address] : inputs) {
        char hex[16];
        // Written as hexadecimal with its 0x prefix; the document test also covers plain decimal
        // offsets.
        std::snprintf(hex, sizeof hex, "0x%X", address);
        s += "<Input><IdxGrp>" + std::to_string(id) + "</IdxGrp><IdxOffs>" + hex + "</IdxOffs><Size>8</Size></Input>";
    }
    return s + "</Inputs></DynamicDataPointers>";
}

// Area 0 of producer area 0, offset 0, as the encoded address the document carries.
constexpr uint32_t kAddressArea0 = 0x80000000;

TEST(LogicOperators, CombineAsTheirNamesSay) {
    using namespace QxOrvantaLibrary;
    struct Case {
        // The empty row fixes the answer for no inputs: And and Nor are true, Or, Nand and Xor
        // false. The row of three ones tells "exactly one" from "an odd number", which would make
        // Xor true.
        std::vector<uint8_t> states;
        bool andR, orR, nandR, norR, xorR;
    } cases[] = {
        {{}, true, false, false, true, false},
        {{0, 0}, false, false, true, true, false},
        {{1, 0}, false, true, true, false, true},
        {{0, 0, 1}, false, true, true, false, true},
        {{1, 1}, true, true, false, false, false},
        {{1, 1, 1}, true, true, false, false, false},  // Xor: exactly one, not an odd number
    };
    std::unique_ptr<LogicOperatorBase> op[5];
    // Codes 1 to 5 are And, Or, Nand, Nor and Xor, in the order of the columns above.
    for (uint16_t code = 1; code <= 5; ++code) ASSERT_EQ(ReplaceLogicOperator(op[code - 1], code), S_OK);
    for (const Case& c : cases) {
        // For the empty row both pointers are equal and may be null, so Execute must not read
        // through them before comparing.
        const uint8_t* b = c.states.data();
        const uint8_t* e = b + c.states.size();
        EXPECT_EQ(op[0]->Execute(b, e), c.andR);
        EXPECT_EQ(op[1]->Execute(b, e), c.orR);
        EXPECT_EQ(op[2]->Execute(b, e), c.nandR);
        EXPECT_EQ(op[3]->Execute(b, e), c.norR);
        EXPECT_EQ(op[4]->Execute(b, e), c.xorR) << c.states.size() << " states";
    }
    std::unique_ptr<LogicOperatorBase> bad;
    // Filled with a valid operator first; otherwise the null check below would pass even if a
    // failed replacement left the old operator in place.
    ASSERT_EQ(ReplaceLogicOperator(bad, 1), S_OK);
    EXPECT_EQ(ReplaceLogicOperator(bad, 6), ORV_E_LOGICOPERATOR);
    EXPECT_EQ(bad, nullptr) << "a bad code leaves no operator";
}

class LogicCounterTest : public CountingTest {
protected:
    void SetUp() override {
        CountingTest::SetUp();
        for (uint32_t i = 0; i < 3; ++i) {
            // The fixture owns the producers, and the server is given plain pointers, so they must
            // be removed there before the fixture is destroyed.
            values[i] = std::make_unique<qxtest::Producer>(std::vector<uint32_t>{8});
            host.server.AddObject(kValueProducer1 + i, static_cast<IQxComObject*>(values[i].get()));
        }
    }
    void TearDown() override {
        // The base class goes first, so that its modules have let go of their inputs before the
        // outstanding pointers are counted. Counting earlier would report bindings that are still
        // legitimate.
        CountingTest::TearDown();
        for (uint32_t i = 0; i < 3; ++i) {
            EXPECT_EQ(values[i]->OutstandingPointers(), 0);
            host.server.RemoveObject(kValueProducer1 + i);
        }
    }

    // Logic counter in SAFEOP on the method road with `setup` written in INIT.
    Logic* MakeMethod(const std::function<void(IQxComObject*)>& setup = {}) {
        Logic* m = Make<Logic>();
        // Runs in INIT, where the number of inputs can still be changed; in SAFEOP such a write is
        // ignored.
        if (setup) setup(Com(m));
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        return m;
    }
    // Cyclic on the task: `links` value producers bound through the document,
    // the area list naming N x 8 bytes of area 2, time, enable and reset on the
    // main producer.
    Logic* MakeCyclicLogic(uint32_t n, uint32_t links, const std::function<void(IQxComObject*)>& setup = {}) {
        Logic* m = Make<Logic>();
        IQxComObject* com = Com(m);
        EXPECT_EQ(SetPara<uint8_t>(com, 0x02040001, 1), S_OK);
        EXPECT_EQ(SetPara(com, 0x03002060, kTaskId), S_OK);
        // Comes before the type codes, because their length is checked against the number of
        // inputs: 2 bytes for each.
        EXPECT_EQ(SetPara(com, kParaLogicInputs, n), S_OK);
        std::vector<std::pair<uint32_t, uint32_t>> inputs;
        // links may differ from n, which lets a test name more producers than the module has
        // inputs.
        for (uint32_t i = 0; i < links; ++i) inputs.push_back({kValueProducer1 + i, kAddressArea0});
        EXPECT_EQ(SetDocument(com, Document(inputs)), S_OK);
        EXPECT_EQ(SetBytes(com, kParaTypeCode1, TypeCodes(std::vector<uint16_t>(n, kTypeFloat64))), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaEnableLink, kProducerId, 0, kAtEnable), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaResetLink, kProducerId, 0, kAtReset), S_OK);
        // The third entry must be 8 bytes per input, or the step to SAFEOP is refused with a size
        // mismatch.
        EXPECT_EQ(SetBytes(com, kParaAreaSizeList, AreaSizeList({{0, 16}, {1, 24}, {2, 8 * n}})), S_OK);
        // Called after the defaults and before the state change, so a test can override what was
        // written above.
        if (setup) setup(com);
        EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        return m;
    }
    static std::vector<uint8_t> TypeCodes(const std::vector<uint16_t>& v) {
        std::vector<uint8_t> b(v.size() * 2);
        std::memcpy(b.data(), v.data(), b.size());
        return b;
    }
    HRESULT CycleValues(const std::vector<double>& v, uint64_t time) {
        // The values travel through the linked producers, so the value argument of Cycle is just
        // 0.0. Entries beyond the third are dropped, as there are three producers.
        for (size_t i = 0; i < v.size() && i < 3; ++i) values[i]->Write(0, 0, v[i]);
        return Cycle(0.0, time);
    }

    std::unique_ptr<qxtest::Producer> values[3];
};

struct Sample {
    // One input per channel; the other members are what both roads must show after this sample.
    // lastEdge is the time of the last rise of the combined result, and stays 0 before the first
    // one.
    std::vector<double> v;
    uint8_t combined;
    uint64_t count;
    uint8_t newResult;
    uint64_t lastEdge;
};
struct Scenario {
    const char* what;
    // Has to equal the input count that setup leaves in the module, since it sizes the links, the
    // type codes and the area list.
    uint32_t n;
    std::function<void(IQxComObject*)> setup;  // parameters written in INIT
    std::vector<Sample> samples;               // sample i at time i + 1
};

std::vector<Scenario> Scenarios() {
    // In the first scenario the result rises at samples 2 and 5, which gives the count 2 and the
    // last edge 5. The fall at sample 4 is a new result but not a count, and {1, 1} changes
    // nothing, so its flag is 0.
    return {
        {"defaults: Or of >= 1.0, counted on change",
         2,
         {},
         {{{0, 0}, 0, 0, 0, 0},
          {{1, 0}, 1, 1, 1, 2},
          {{1, 1}, 1, 1, 0, 2},
          {{0, 0}, 0, 1, 1, 2},
          {{0, 2}, 1, 2, 1, 5}}},
        {"And of three, counted cyclically, a NaN holds everything",
         3,
         [](IQxComObject* com) {
             // First, because the operator and threshold lists below are checked against this
             // number.
             EXPECT_EQ(SetPara(com, kParaLogicInputs, 3u), S_OK);
             // The third channel is true at or below 0.5, so {1, 1, 0} combines to 1 and {1, 1, 1}
             // to 0. In this count mode a valid sample reports a new result even when nothing
             // changed, as {1, 0, 0} shows. {2, 3, 0.5} meets the third limit exactly and counts
             // the second rise, at 4. The NaN sample clears the flag and holds the rest.
             EXPECT_EQ(SetBytes(com, kParaLogicOperators, Bytes<int16_t>({2, 2, 4})), S_OK);
             EXPECT_EQ(SetBytes(com, kParaLogicThresholds, Bytes<double>({1, 1, 0.5})), S_OK);
             EXPECT_EQ(SetPara<uint16_t>(com, kParaLogicOperator, 1), S_OK);
             EXPECT_EQ(SetPara<uint16_t>(com, kParaLogicCountMode, 1), S_OK);
         },
         {{{1, 1, 0}, 1, 1, 1, 1},
          {{1, 1, 1}, 0, 1, 1, 1},
          {{1, 0, 0}, 0, 1, 1, 1},
          {{2, 3, 0.5}, 1, 2, 1, 4},
          {{1, kNaN, 0}, 1, 2, 0, 4},
          {{0, 0, 0}, 0, 2, 1, 4}}},
    };
}

TEST_F(LogicCounterTest, BothRoadsCombineAndCountTheSame) {
    for (const Scenario& s : Scenarios()) {
        SCOPED_TRACE(s.what);
        Logic* method = MakeMethod(s.setup);
        // Configure takes the operator and the mode as arguments, so the values setup stored are
        // read back and passed on; fixed numbers would override the scenario.
        ASSERT_EQ(method->Configure(GetPara<uint16_t>(Com(method), kParaLogicOperator),
                                    GetPara<uint16_t>(Com(method), kParaLogicCountMode)),
                  S_OK);
        Logic* cyclic = MakeCyclicLogic(s.n, s.n, s.setup);
        const Out& out = Area1<Out>(cyclic);
        for (size_t i = 0; i < s.samples.size(); ++i) {
            const Sample& x = s.samples[i];
            SCOPED_TRACE(testing::Message() << "sample " << i + 1);
            // Channels are numbered from 1, the samples from 0.
            for (uint32_t c = 0; c < s.n; ++c)
                ASSERT_EQ(method->setChannelValue(c + 1, &x.v[c], 8, kTypeFloat64), S_OK);
            bool nr = true, combined = false;
            uint64_t count = 0, last = 0;
            // Both roads get the same time, i + 1, so that the last edge can be compared as well.
            // The flags start with values that a call without effect would leave visibly wrong.
            ASSERT_EQ(method->Call(i + 1, &nr, &combined, &count, &last), S_OK);
            EXPECT_EQ(combined, x.combined != 0);
            EXPECT_EQ(count, x.count);
            EXPECT_EQ(nr, x.newResult != 0);
            EXPECT_EQ(last, x.lastEdge);

            ASSERT_EQ(CycleValues(x.v, i + 1), S_OK);
            EXPECT_EQ(out.combined, x.combined);
            EXPECT_EQ(out.count, x.count);
            EXPECT_EQ(out.newValue, x.newResult);
            EXPECT_EQ(out.lastEdge, x.lastEdge);
        }
        ASSERT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

TEST_F(LogicCounterTest, CyclicRoadHoldsWhileDisabledAndClearsWhileReset) {
    Logic* m = MakeCyclicLogic(2, 2);
    const Out& out = Area1<Out>(m);
    // A first sample that is already true counts as a rise, so the count is 1 and the edge is
    // dated 10.
    ASSERT_EQ(CycleValues({1, 0}, 10), S_OK);
    ASSERT_EQ(out.count, 1u);
    SetEnable(0);
    // Both inputs are 0 now, which enabled would turn the result to 0; the held 1 shows that the
    // inputs were not evaluated.
    ASSERT_EQ(CycleValues({0, 0}, 20), S_OK);
    EXPECT_EQ(out.newValue, 0);
    EXPECT_EQ(out.combined, 1) << "the last evaluated result, held";
    EXPECT_EQ(out.count, 1u);
    EXPECT_EQ(out.lastEdge, 10u);
    SetEnable(1);
    SetReset(1);
    ASSERT_EQ(CycleValues({0, 0}, 30), S_OK);
    // The result rises in this cycle, but with the reset still on the count is cleared again. The
    // state itself is kept, which is why the true sample at 50 is no rise and the count has to
    // wait for 0 at 60 and 1 at 70.
    ASSERT_EQ(CycleValues({1, 0}, 40), S_OK);
    EXPECT_EQ(out.count, 0u) << "reset is a level: every cycle starts again";
    SetReset(0);
    ASSERT_EQ(CycleValues({0, 1}, 50), S_OK);
    EXPECT_EQ(out.count, 0u) << "the state after the reset was true: no rising edge";
    ASSERT_EQ(CycleValues({0, 0}, 60), S_OK);
    ASSERT_EQ(CycleValues({0, 1}, 70), S_OK);
    EXPECT_EQ(out.count, 1u);
    EXPECT_EQ(out.lastEdge, 70u);
}

TEST_F(LogicCounterTest, OnlyTheFirstNLinksBindAndAreaTwoFollowsThem) {
    Logic* m = MakeCyclicLogic(2, 3);
    // The links of the document are all stored, while binding stops at the number of inputs.
    EXPECT_EQ(m->InputLinks(), 3u);
    EXPECT_EQ(values[0]->OutstandingPointers(), 1);
    EXPECT_EQ(values[1]->OutstandingPointers(), 1);
    EXPECT_EQ(values[2]->OutstandingPointers(), 0) << "area 2 has two slots";
    // A value that would stand out if the third producer were copied past the two slots.
    values[2]->Write(0, 0, 5.0);
    ASSERT_EQ(CycleValues({3, 4}, 10), S_OK);
    // Two slots of 8 bytes; the values are then read in channel order, as the links are listed.
    uint32_t length = 16;
    void* p = nullptr;
    ASSERT_EQ(m->GetDataArea(2, 0, &length, &p, 0), S_OK) << "N x 8 bytes";
    double slots[2];
    std::memcpy(slots, p, sizeof slots);
    EXPECT_EQ(slots[0], 3.0);
    EXPECT_EQ(slots[1], 4.0);
    EXPECT_EQ(m->GetDataArea(3, 0, &length, &p, 0), QX_E_INVALIDPARAM);
}

TEST_F(LogicCounterTest, CyclicModeSetAfterSafeopLeavesAreaTwoEmptyAndTheStepRefuses) {
    Logic* m = Make<Logic>();
    IQxComObject* com = Com(m);
    EXPECT_EQ(SetPara(com, 0x03002060, kTaskId), S_OK);
    EXPECT_EQ(SetDocument(com, Document({{kValueProducer1, kAddressArea0}, {kValueProducer1 + 1, kAddressArea0}})),
              S_OK);
    EXPECT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
    // The module reaches SAFEOP without its cyclic flag, so area 2 gets no slots. Setting the flag
    // afterwards still allows OP, but a cycle with linked inputs then has nowhere to put them and
    // is refused, leaving the count at 0.
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(SetPara<uint8_t>(com, 0x02040001, 1), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    EXPECT_EQ(CycleValues({1, 1}, 10), ORV_E_INPUTRANGE);
    EXPECT_EQ(Area1<Out>(m).count, 0u);
}

TEST_F(LogicCounterTest, ParameterAnswers) {
    Logic* m = Make<Logic>();
    IQxComObject* com = Com(m);
    // Two inputs are the minimum.
    EXPECT_EQ(SetPara(com, kParaLogicInputs, 1u), ORV_E_TOOFEWINPUTS);
    EXPECT_EQ(m->Configure(2, 2), S_OK) << "configured in INIT: the set-up ran at construction";
    // 0x20000000 inputs times 8 bytes is exactly 2^32, one more than a 32-bit size can hold. The
    // refusal must leave both the count and the configured flag as they were.
    EXPECT_EQ(SetPara(com, kParaLogicInputs, 0x20000000u), ORV_E_NOMEMORY) << "area 2 would not fit 32 bits";
    EXPECT_EQ(m->Inputs(), 2u);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 1) << "flags unchanged";

    struct Case {
        const char* what;
        uint32_t id;
        // The lengths follow from two inputs: 4 bytes of operator codes, 16 of thresholds, 4 of
        // type codes, 2 of invert flags. A wrong length and a wrong value give different errors.
        std::vector<uint8_t> bytes;
        HRESULT expected;
    } cases[] = {
        {"operator codes of 6 bytes", kParaLogicOperators, Bytes<int16_t>({2, 2, 2}), QX_E_INVALIDSIZE},
        {"operator code 7", kParaLogicOperators, Bytes<int16_t>({2, 7}), ORV_E_COMPAREOPERATOR},
        {"thresholds of 8 bytes", kParaLogicThresholds, Bytes<double>({1}), QX_E_INVALIDSIZE},
        {"logic operator 6", kParaLogicOperator, Bytes<uint16_t>({6}), ORV_E_LOGICOPERATOR},
        {"logic operator 0", kParaLogicOperator, Bytes<uint16_t>({0}), ORV_E_LOGICOPERATOR},
        {"count mode 3", kParaLogicCountMode, Bytes<uint16_t>({3}), ORV_E_COUNTMODE},
        {"logic operator of 4 bytes", kParaLogicOperator, Bytes<uint32_t>({1}), QX_E_INVALIDSIZE},
        {"type codes of 2 bytes", kParaTypeCode1, Bytes<uint16_t>({14}), QX_E_INVALIDSIZE},
        {"invert flags of 2 bytes", kParaInvert1, Bytes<uint8_t>({1, 0}), S_OK},
        {"an empty document", kParaDynamicDataPointers, {}, ORV_E_INVALIDVALUE},
    };
    // The cases run one after another on the same module, so the checks below prove that none of
    // the refused writes left a trace.
    for (const Case& c : cases) EXPECT_EQ(SetBytes(com, c.id, c.bytes), c.expected) << c.what;
    EXPECT_EQ((GetPara<std::array<int16_t, 2>>(com, kParaLogicOperators)), (std::array<int16_t, 2>{2, 2}))
        << "old codes kept";
    EXPECT_EQ(GetPara<uint16_t>(com, kParaLogicOperator), 2);
    EXPECT_EQ(GetPara<uint16_t>(com, kParaLogicCountMode), 2);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 1) << "refused values reconfigure nothing";

    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    // The write reports success although it has no effect, so a caller must read the count back to
    // notice.
    EXPECT_EQ(SetPara(com, kParaLogicInputs, 3u), S_OK) << "ignored in SAFEOP";
    EXPECT_EQ(m->Inputs(), 2u);
    ASSERT_EQ(m->Configure(2, 2), S_OK);
    const double v = 1.0;
    // Valid channels are 1 to the number of inputs, so with two inputs both 3 and 0 are out of
    // range.
    EXPECT_EQ(m->setChannelValue(3, &v, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(m->setChannelValue(0, &v, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(m->setChannelValue(1, nullptr, 8, kTypeFloat64), ORV_E_NULLARG);
    EXPECT_EQ(m->ConfigureChannel(3, 2, 1.0), ORV_E_INPUTCHANNEL);

    uint32_t length = 64;
    uint8_t buffer[64];
    void* data = buffer;
    EXPECT_EQ(com->QxGetObjPara(kParaAreaSizeList, &length, &data, 0), QX_E_INVALIDOFFSET) << "none written yet";
    EXPECT_EQ(SetBytes(com, kParaAreaSizeList, AreaSizeList({{0, 16}, {1, 24}, {2, 16}})), S_OK);
    // A list of two entries is refused once one of three is stored, and the stored one stays: 3
    // entries of 8 bytes, the 24 read back.
    EXPECT_EQ(SetBytes(com, kParaAreaSizeList, AreaSizeList({{0, 16}, {1, 24}})), QX_E_INVALIDSIZE);
    length = 64;
    EXPECT_EQ(com->QxGetObjPara(kParaAreaSizeList, &length, &data, 0), S_OK);
    EXPECT_EQ(length, 24u);
}

TEST_F(LogicCounterTest, ParameterWritesCarryTheConfiguredStateOfTheAlgorithm) {
    Logic* m = MakeMethod();
    IQxComObject* com = Com(m);
    bool nr = true, combined = false;
    uint64_t count = 0, last = 0;
    // The inputs are set up anew on the way to SAFEOP, which drops the configured state the module
    // had from construction. A test has to configure again before its first Call.
    EXPECT_EQ(m->Call(1, &nr, &combined, &count, &last), ORV_E_NOTCONFIGURED) << "SAFEOP set the inputs up again";
    EXPECT_FALSE(nr);
    // A valid parameter write is enough to configure the module, without a call to Configure.
    EXPECT_EQ(SetBytes(com, kParaLogicThresholds, Bytes<double>({2, 2})), S_OK);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 1) << "a valid change configures the algorithm and the module";
    EXPECT_EQ(m->ConfigureChannel(1, 7, 1.0), ORV_E_COMPAREOPERATOR);
    // Here a bad code is kept, unlike a refused write of the operator list, which leaves the old
    // codes. It blocks later configuration until it is replaced.
    EXPECT_EQ((GetPara<std::array<int16_t, 2>>(com, kParaLogicOperators)[0]), 7) << "stored, valid or not";
    EXPECT_EQ(m->Configure(2, 2), ORV_E_COMPAREOPERATOR);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 0);
    EXPECT_EQ(m->getResults(&combined, &count, &last), ORV_E_NOTCONFIGURED);
    // The new value 1 is valid; the write fails because of the 7 still stored for channel 1. After
    // ConfigureChannel repairs that code the same write succeeds.
    EXPECT_EQ(SetPara<uint16_t>(com, kParaLogicOperator, 1), ORV_E_COMPAREOPERATOR) << "the stored codes are checked";
    EXPECT_EQ(m->ConfigureChannel(1, 2, 1.0), S_OK);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaLogicOperator, 1), S_OK);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 1);
}

TEST_F(LogicCounterTest, NewInputCountInPreopKeepsChannelsAndFillsDefaults) {
    Logic* m = Make<Logic>();
    IQxComObject* com = Com(m);
    ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
    // Values that differ from the defaults, so the lists read back show which entries were kept
    // and which were filled in.
    EXPECT_EQ(SetBytes(com, kParaTypeCode1, Bytes<uint16_t>({14, 3})), S_OK);
    EXPECT_EQ(SetBytes(com, kParaLogicOperators, Bytes<int16_t>({1, 4})), S_OK);
    EXPECT_EQ(SetPara(com, kParaLogicInputs, 3u), S_OK);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 0) << "a new count leaves the module unconfigured";
    // Reads a whole list and checks the returned length too, so a list that failed to grow to
    // three inputs is noticed.
    auto read = [&](uint32_t id, uint32_t bytes) {
        std::vector<uint8_t> b(bytes);
        uint32_t length = bytes;
        void* data = b.data();
        EXPECT_EQ(com->QxGetObjPara(id, &length, &data, 0), S_OK);
        EXPECT_EQ(length, bytes);
        return b;
    };
    // The first two entries survive the change from two to three inputs and the third gets its
    // default: type code 0, operator 2, threshold 1 and no inversion.
    EXPECT_EQ(read(kParaTypeCode1, 6), Bytes<uint16_t>({14, 3, 0}));
    EXPECT_EQ(read(kParaLogicOperators, 6), Bytes<int16_t>({1, 4, 2}));
    EXPECT_EQ(read(kParaLogicThresholds, 24), Bytes<double>({1, 1, 1}));
    EXPECT_EQ(read(kParaInvert1, 3), Bytes<uint8_t>({0, 0, 0}));
    uint32_t shortLength = 4;
    uint8_t b[4];
    void* data = b;
    // Three codes need 6 bytes. The refused read reports that size, so a caller can ask again with
    // a large enough buffer.
    EXPECT_EQ(com->QxGetObjPara(kParaLogicOperators, &shortLength, &data, 0), QX_E_INVALIDSIZE);
    EXPECT_EQ(shortLength, 6u) << "the needed size";
}

TEST_F(LogicCounterTest, TheDocumentNamesTheLinks) {
    struct Case {
        const char* what;
        std::string text;
        HRESULT expected;
        // Expected parts of the encoded address. 0x82000010 is area 2, offset 16. In 0xC2000010
        // bit 30 marks a bit address, so 16 bits become byte offset 2. The decimal 16777240 is
        // 0x01000018: area 1, offset 24, although bit 31 is clear. An Input without ids gives a
        // link of zeros, unknown elements are skipped, and a second Inputs element adds nothing.
        std::vector<std::array<uint32_t, 3>> links;  // object, area, offset
    } cases[] = {
        {"two inputs", Document({{7, 0x82000010}, {8, 0xC2000010}}), S_OK, {{7, 2, 16}, {8, 2, 2}}},
        {"bit 31 is not looked at, decimal texts",
         "<DynamicDataPointers><Inputs><Input><IdxGrp>9</IdxGrp><IdxOffs>16777240</IdxOffs></Input>"
         "<Other/><Input><Size>8</Size></Input></Inputs><Inputs><Input/></Inputs></DynamicDataPointers>",
         S_OK,
         {{9, 1, 24}, {0, 0, 0}}},
        {"malformed", "<DynamicDataPointers><Inputs>", ORV_E_INVALIDVALUE, {}},
        {"no element", "just text", ORV_E_INVALIDVALUE, {}},
        {"another root", "<Pointers><Inputs><Input><IdxGrp>7</IdxGrp></Input></Inputs></Pointers>", S_OK, {}},
        {"names compared exactly", "<dynamicdatapointers><Inputs><Input/></Inputs></dynamicdatapointers>", S_OK, {}},
    };
    Logic* m = Make<Logic>();
    IQxComObject* com = Com(m);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Three links are put in before each case, so it shows that a new document replaces them,
        // also when it is refused or names none.
        ASSERT_EQ(SetDocument(com, Document({{1, 0x80000000}, {2, 0x80000000}, {3, 0x80000000}})), S_OK);
        ASSERT_EQ(m->InputLinks(), 3u);
        EXPECT_EQ(SetDocument(com, c.text), c.expected);
        ASSERT_EQ(m->InputLinks(), c.links.size()) << "the old links are gone";
        for (size_t i = 0; i < c.links.size(); ++i) {
            EXPECT_EQ(m->InputLink(i).ObjectId(), c.links[i][0]);
            EXPECT_EQ(m->InputLink(i).Area(), c.links[i][1]);
            EXPECT_EQ(m->InputLink(i).Offset(), c.links[i][2]);
            // Reading the document stores the links without binding them.
            EXPECT_FALSE(m->InputLink(i).IsBound());
        }
    }
}

TEST_F(LogicCounterTest, AreaTwoIsCheckedAgainstTheFinalInputCount) {
    const auto setN3 = TestHost::InitList({{kParaLogicInputs, TestHost::Bytes<uint32_t>(3)}});
    struct Case {
        const char* what;
        std::vector<uint8_t> list;
        const std::vector<uint8_t>* initList;
        HRESULT expected;
    } cases[] = {
        {"two entries", AreaSizeList({{0, 16}, {1, 24}}), nullptr, ORV_E_AREASIZELIST},
        {"third entry not area 2", AreaSizeList({{0, 16}, {1, 24}, {3, 16}}), nullptr, ORV_E_AREASIZELIST},
        {"third entry 24 bytes with N 2", AreaSizeList({{0, 16}, {1, 24}, {2, 24}}), nullptr, ORV_E_AREASIZEMISMATCH},
        {"16 bytes", AreaSizeList({{0, 16}, {1, 24}, {2, 16}}), nullptr, S_OK},
        {"16 bytes, the passed list sets N 3", AreaSizeList({{0, 16}, {1, 24}, {2, 16}}), &setN3,
         ORV_E_AREASIZEMISMATCH},
        {"24 bytes, the passed list sets N 3", AreaSizeList({{0, 16}, {1, 24}, {2, 24}}), &setN3,
         ORV_E_AREASIZEMISMATCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Logic* m = Make<Logic>();
        IQxComObject* com = Com(m);
        // Without the cyclic flag the area would stay empty, as an earlier test shows, and its
        // size would not be the thing under test.
        ASSERT_EQ(SetPara<uint8_t>(com, 0x02040001, 1), S_OK);
        ASSERT_EQ(SetBytes(com, kParaAreaSizeList, c.list), S_OK);
        ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
        // The header points into the bytes of the case, which must live until the call returns.
        // Null means that no parameters are passed along with the state change.
        const auto* header = c.initList ? reinterpret_cast<const QxInitParaListHeader*>(c.initList->data()) : nullptr;
        EXPECT_EQ(com->QxSetObjState(QX_STATE_SAFEOP, &host.server, header), c.expected);
        uint32_t state = 0;
        com->GetObjState(&state);
        // A refused transition leaves the module in PREOP, so a caller can correct the list and
        // try again.
        EXPECT_EQ(state, c.expected == S_OK ? QX_STATE_SAFEOP : QX_STATE_PREOP);
        if (c.expected == S_OK) {
            uint32_t length = 16;
            void* p = nullptr;
            EXPECT_EQ(m->GetDataArea(2, 0, &length, &p, 0), S_OK) << "two zeroed slots";
            EXPECT_EQ(std::memcmp(p, "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), 0);
        }
    }
}

}  // namespace
