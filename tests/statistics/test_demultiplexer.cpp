// Demultiplexer module: the selector conversion of every type code, one-hot
// outputs and switch counting on both roads (method calls, and cycles of the
// test host's task with selector, time, enable and reset on a producer), NaN
// selectors, the codes and the size list.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvdemultiplexer.h"
#include "tests/base/probemodule.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using qxprobe::CreateModule;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;
using Demux = CQxOrvDemultiplexer;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kProducerId = 0x01020075, kTaskId = 0x02010075, kFirstModuleId = 0x01010700;
constexpr uint32_t kParaCyclic = 0x02040001, kParaTask = 0x03002060;
// Byte offsets in the producer's area 0. The selector takes bytes 0 to 7 whatever its type, the
// 64-bit time follows at 8 to 15, and enable and reset are single bytes at 16 and 17.
constexpr uint32_t kAtSelector = 0, kAtTime = 8, kAtEnable = 16, kAtReset = 17;
constexpr double kInf = std::numeric_limits<double>::infinity();

IQxComObject* Com(Demux* m) { return static_cast<IQxComObject*>(m); }

// What one step returned, in the same shape for a method call and a task cycle, so a test can hold
// both against one expectation. The array has one byte per output, 0 to N.
struct Out {
    HRESULT hr;
    uint8_t flag, switched;
    uint32_t selected;
    uint64_t switches, timeOfSwitch;
    Bytes array;
};

class DemuxTest : public qxprobe::HostRoadTest {
protected:
    DemuxTest() : HostRoadTest(kProducerId, kTaskId, {24}, kAtEnable, true) {}

    // The id is taken after push_back, so the first module gets kFirstModuleId + 1 and no two
    // modules of a test share one.
    Demux* Make(uint32_t n = 3) {
        Demux* m = CreateModule<Demux>();
        EXPECT_NE(m, nullptr);
        made.push_back(Com(m));
        Com(m)->SetObjectId(kFirstModuleId + static_cast<uint32_t>(made.size()));
        // For n = 1 the parameter is not written at all, and the module keeps the output count it
        // was created with.
        if (n != 1) {
            EXPECT_EQ(SetPara(Com(m), kParaDemuxOutputs, n), S_OK);
        }
        return m;
    }
    HRESULT GoTo(Demux* m, uint32_t state) { return Com(m)->QxSetObjState(state, &host.server, nullptr); }
    // The list is pairs of area number and byte size. The length passed is in bytes: three pairs
    // are six words, so 24.
    static HRESULT SizeList(Demux* m, std::vector<uint32_t> pairs) {
        return Com(m)->QxSetObjPara(kParaAreaSizeList, static_cast<uint32_t>(pairs.size() * 4), pairs.data(), 0);
    }
    // Brings up a module with all inputs linked to the producer and leaves it in OP. Area 3 is
    // declared with n + 1 bytes because output 0 exists beside outputs 1 to n: 4 bytes for n = 3.
    Demux* MakeCyclic(uint16_t type, uint8_t invert = 0, uint32_t n = 3) {
        Demux* m = Make(n);
        IQxComObject* com = Com(m);
        EXPECT_EQ(SetPara<uint8_t>(com, kParaCyclic, 1), S_OK);
        EXPECT_EQ(SetPara(com, kParaTask, kTaskId), S_OK);
        EXPECT_EQ(SizeList(m, {0, 24, 1, 24, 3, n + 1}), S_OK);
        EXPECT_EQ(SetPara(com, kParaTypeCode1, type), S_OK);
        EXPECT_EQ(SetPara(com, kParaInvert1, invert), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaValueLink1, kProducerId, 0, kAtSelector), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaEnableLink, kProducerId, 0, kAtEnable), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaResetLink, kProducerId, 0, kAtReset), S_OK);
        // Goes last: the size list is judged against N on the way up, not when it is set (see
        // SizeListAtSafeop).
        EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        return m;
    }
    // One step by method calls. T has to match the type code, since its size is what
    // setChannelValue is told. The array starts at 9 and switched at 7, values no step produces,
    // so an output the module left alone can be told from one it wrote.
    template <class T>
    static Out Method(Demux* m, T selector, uint16_t type, uint64_t t, uint32_t n = 3) {
        EXPECT_EQ(m->setChannelValue(&selector, sizeof selector, type), S_OK);
        Out o{};
        o.array.assign(n + 1, 9);
        o.switched = 7;
        o.hr = m->Call(t, &o.flag, &o.switched, &o.selected, &o.switches, &o.timeOfSwitch, o.array.data(), n + 1);
        return o;
    }
    // One step by the task: the inputs go into the producer's area, the task runs once, and the
    // results are read back from the module's areas 1 and 3.
    template <class T>
    Out Cycle(Demux* m, T selector, uint64_t t) {
        // Zero padding to the full 8 bytes clears what a wider selector left from an earlier
        // cycle.
        uint8_t raw[8] = {};
        std::memcpy(raw, &selector, sizeof selector);
        std::memcpy(producer.Area(0) + kAtSelector, raw, 8);
        producer.Write(0, kAtTime, t);
        // Sampled right before RunCycle and compared right after it, so allocations made while the
        // module was set up do not count.
        const uint64_t before = host.allocator.Allocations();
        Out o{};
        o.hr = task.RunCycle();
        EXPECT_EQ(host.allocator.Allocations(), before) << "the cyclic road allocates nothing";
        void* p = nullptr;
        uint32_t length = sizeof(DemultiplexerOutputs);
        EXPECT_EQ(m->GetDataArea(1, 0, &length, &p, 0), S_OK);
        DemultiplexerOutputs a;
        std::memcpy(&a, p, sizeof a);
        o.flag = a.newValue;
        o.switched = a.switched;
        o.selected = a.selected;
        o.switches = a.switches;
        o.timeOfSwitch = a.timeOfSwitch;
        // The first call, with a null pointer, only asks for the size of area 3. The array
        // therefore gets the module's own length rather than an assumed one, and comparing it with
        // an expected array also checks that length.
        length = 0;
        EXPECT_EQ(m->GetDataArea(3, 0, &length, nullptr, 0), S_OK);
        EXPECT_EQ(m->GetDataArea(3, 0, &length, &p, 0), S_OK);
        o.array.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + length);
        return o;
    }
};

// Gives the virtual table index of a method. In the Itanium C++ ABI, as used on x86-64, the first
// word of a pointer to a virtual method is its table offset in bytes plus 1: index 3 is stored as
// 3 * 8 + 1 = 25, and (25 - 1) / 8 = 3. It means nothing for a method that is not virtual.
template <class F>
size_t Slot(F method) {
    uintptr_t word;
    std::memcpy(&word, &method, sizeof word);
    return (word - 1) / sizeof(void*);
}

TEST_F(DemuxTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvDemultiplexer;
    const size_t slots[] = {Slot(&I::Reset), Slot(&I::setChannelValue), Slot(&I::Call), Slot(&I::getResults)};
    // The four methods must fill slots 3 to 6 in this order. Callers built against the interface
    // call by slot, so moving or inserting a method would send them to the wrong one.
    for (size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3);
    EXPECT_TRUE(I::kIid == (GUID{0x02040308, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(Demux::kClassId == CLSID_CQxOrvDemultiplexer);
    // No size list and no state change here: areas 0 and 1 have their fixed 24 bytes from the
    // start, while area 3 is still empty.
    Demux* m = Make(1);
    for (uint32_t area : {0u, 1u, 3u}) {
        uint32_t size = 0;
        EXPECT_EQ(m->GetDataArea(area, 0, &size, nullptr, 0), S_OK);
        EXPECT_EQ(size, area == 3 ? 0u : 24u) << "area " << area;
    }
    uint32_t size = 0;
    EXPECT_EQ(m->GetDataArea(2, 0, &size, nullptr, 0), QX_E_INVALIDPARAM);
    EXPECT_EQ(SetPara<uint8_t>(Com(m), 0x02040002, 1), QX_E_INVALIDPARAID);
}

TEST_F(DemuxTest, SelectorOfEveryTypeCode) {
    struct Case {
        const char* what;
        uint16_t code;
        uint8_t invert;
        uint64_t raw;
        QxSelector kind;
        uint32_t s;
    };
    // Both put the bit pattern in the low bytes of the 64-bit raw value, which is where a
    // little-endian host finds it when reading from the address of raw.
    auto f64 = [](double d) { return std::bit_cast<uint64_t>(d); };
    auto f32 = [](float f) { return static_cast<uint64_t>(std::bit_cast<uint32_t>(f)); };
    // Inversion changes the bit-pattern codes 1, 2, 4 and 15, but not the integer codes 5 and 8.
    // The floating-point results match truncation to a signed 64-bit integer with saturation, of
    // which the low 32 bits are kept: -1.0 gives 0xFFFFFFFF, 1e30 ends at the largest value and
    // gives 0xFFFFFFFF, and minus infinity ends at the smallest, whose low half is 0.
    const Case cases[] = {
        {"bit: bit 0", 1, 0, 0x03, QxSelector::kValue, 1},
        {"bit inverted: raw 0 gives 1", 1, 1, 0x00, QxSelector::kValue, 1},
        {"8 bits inverted", 2, 1, 0x0F, QxSelector::kValue, 0xF0},
        {"16 bits", 3, 0, 0xABCD1234, QxSelector::kValue, 0x1234},
        {"32 bits inverted", 4, 1, 0, QxSelector::kValue, 0xFFFFFFFF},
        {"i8 sign-extended", 5, 1, 0xFF, QxSelector::kValue, 0xFFFFFFFF},
        {"u8", 6, 0, 0x1FF, QxSelector::kValue, 0xFF},
        {"i16 sign-extended", 7, 0, 0xFFFE, QxSelector::kValue, 0xFFFFFFFE},
        {"u16", 8, 1, 0xFFFE, QxSelector::kValue, 0xFFFE},
        {"u64: the low 32 bits", 12, 0, 0x100000005ull, QxSelector::kValue, 5},
        {"64 bits inverted: the low 32 bits", 15, 1, 0xFFFFFFFF00000000ull, QxSelector::kValue, 0xFFFFFFFF},
        {"f32 3.7", 13, 0, f32(3.7f), QxSelector::kValue, 3},
        {"f32 NaN", 13, 0, f32(std::numeric_limits<float>::quiet_NaN()), QxSelector::kNaN, 0},
        {"f32 1e30 saturates", 13, 0, f32(1e30f), QxSelector::kValue, 0xFFFFFFFF},
        {"f64 2.9", 14, 0, f64(2.9), QxSelector::kValue, 2},
        {"f64 -0.5", 14, 0, f64(-0.5), QxSelector::kValue, 0},
        {"f64 -1.0", 14, 0, f64(-1.0), QxSelector::kValue, 0xFFFFFFFF},
        {"f64 1e30 saturates", 14, 0, f64(1e30), QxSelector::kValue, 0xFFFFFFFF},
        {"f64 inf", 14, 0, f64(kInf), QxSelector::kValue, 0xFFFFFFFF},
        {"f64 -inf", 14, 0, f64(-kInf), QxSelector::kValue, 0},
        {"f64 NaN", 14, 0, f64(std::numeric_limits<double>::quiet_NaN()), QxSelector::kNaN, 0},
        {"code 0", 0, 0, 7, QxSelector::kUnknownType, 0},
        {"code 16", 16, 0, 7, QxSelector::kUnknownType, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A start value no case expects, so the 0 for a NaN or an unknown code has to be written
        // by ReadSelector.
        uint32_t s = 12345;
        EXPECT_EQ(ReadSelector(&c.raw, c.code, c.invert, &s), c.kind);
        EXPECT_EQ(s, c.s);
    }
}

// A selector above N = 3 falls back to output 0. A switch is counted when the output changes, not
// the selector: 5 then 7 both mean output 0 and the count stays at 1. The first step counts as a
// switch and sets timeOfSwitch, yet reports switched 0.
TEST_F(DemuxTest, OutputsAndSwitchesOnBothRoads) {
    struct Step {
        double selector;
        uint64_t t;
        Bytes array;
        uint8_t switched;
        uint64_t switches, timeOfSwitch;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"2, then 4 and 0 select output 0",
         {{2, 1, {0, 0, 1, 0}, 0, 1, 1}, {4, 2, {1, 0, 0, 0}, 1, 2, 2}, {0, 3, {1, 0, 0, 0}, 0, 2, 2}}},
        {"5 then 7: both output 0, no switch",
         {{5, 1, {1, 0, 0, 0}, 0, 1, 1}, {7, 2, {1, 0, 0, 0}, 0, 1, 1}, {3, 4, {0, 0, 0, 1}, 1, 2, 4}}},
        {"doubles truncate; far values select output 0",
         {{2.9, 1, {0, 0, 1, 0}, 0, 1, 1}, {-0.5, 2, {1, 0, 0, 0}, 1, 2, 2}, {-1.0, 3, {1, 0, 0, 0}, 0, 2, 2},
          {1e30, 4, {1, 0, 0, 0}, 0, 2, 2}, {kInf, 5, {1, 0, 0, 0}, 0, 2, 2}, {1, 6, {0, 1, 0, 0}, 1, 3, 6},
          {-kInf, 7, {1, 0, 0, 0}, 1, 4, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case needs fresh modules on both roads, because its first step is expected to bring
        // the count to 1.
        Demux* method = Make();
        Demux* cyclic = MakeCyclic(kTypeFloat64);
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "step " << i + 1);
            const Step& s = c.steps[i];
            // Each road steps its own module exactly once per entry, with the same selector and
            // time, so the two histories stay equal.
            for (const Out& o : {Method(method, s.selector, kTypeFloat64, s.t), Cycle(cyclic, s.selector, s.t)}) {
                EXPECT_EQ(o.hr, S_OK);
                EXPECT_EQ(o.flag, 1);
                EXPECT_EQ(o.array, s.array);
                EXPECT_EQ(o.switched, s.switched);
                EXPECT_EQ(o.switches, s.switches);
                EXPECT_EQ(o.timeOfSwitch, s.timeOfSwitch);
            }
        }
        // Takes this module out of OP before the next case puts another one on the same task.
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

// Two steps set up the state to be held: output 2, then output 1, which makes two switches and
// leaves output 1 selected.
TEST_F(DemuxTest, NaNSelectorsResetAndHeldResults) {
    Demux* m = Make();
    ASSERT_EQ(Method(m, 2.0, kTypeFloat64, 1).selected, 2u);
    ASSERT_EQ(Method(m, 1.0, kTypeFloat64, 2).switched, 1);
    {
        SCOPED_TRACE("a NaN (f64 or f32) takes no step: the held results, flag 0, switched not written");
        for (uint16_t type : {kTypeFloat64, kTypeFloat32}) {
            // The NaN has to be built in the type that belongs to the code, as Method passes on
            // the size of its argument.
            const Out o = type == kTypeFloat64 ? Method(m, std::numeric_limits<double>::quiet_NaN(), type, 3)
                                               : Method(m, std::numeric_limits<float>::quiet_NaN(), type, 3);
            EXPECT_EQ(o.hr, S_OK);
            EXPECT_EQ(o.flag, 0);
            // 7 is what Method put there before the call. The array, in contrast, is written with
            // the held outputs even though no step was taken.
            EXPECT_EQ(o.switched, 7);
            EXPECT_EQ(o.selected, 1u);
            EXPECT_EQ(o.switches, 2u);
            EXPECT_EQ(o.array, (Bytes{0, 1, 0, 0}));
        }
    }
    {
        SCOPED_TRACE("after a reset the first step counts one switch, switched clear");
        EXPECT_EQ(m->Reset(), S_OK);
        // Output 1 was already selected before the reset, and still this step counts: the reset
        // also drops the memory of the last output.
        const Out o = Method(m, 1.0, kTypeFloat64, 9);
        EXPECT_EQ(o.switches, 1u);
        EXPECT_EQ(o.switched, 0);
        EXPECT_EQ(o.timeOfSwitch, 9u);
    }
    const uint8_t bad = 1;
    EXPECT_EQ(m->setChannelValue(&bad, 1, 0), ORV_E_TYPENOTSUPPORTED);
    EXPECT_EQ(Method(m, uint8_t{1}, kTypeBit, 10).array, (Bytes{0, 1, 0, 0})) << "the method road ignores inversion";
}

// Every case runs on a new module with N = 3, so the only array size accepted is 4. The output
// variables are shared between the cases.
TEST_F(DemuxTest, Codes) {
    Bytes array(4);
    uint32_t selected = 0;
    uint64_t switches = 0, tos = 0;
    uint8_t flag = 5, switched = 5;
    struct Case {
        const char* what;
        std::function<HRESULT(Demux*)> run;
        HRESULT want;
    } cases[] = {
        {"getResults with N bytes", [&](Demux* m) { return m->getResults(&selected, &switches, &tos, array.data(), 3); },
         ORV_E_OUTPUTSIZE},
        {"Call with N + 2 bytes",
         [&](Demux* m) { return m->Call(1, &flag, &switched, &selected, &switches, &tos, array.data(), 5); },
         ORV_E_OUTPUTSIZE},
        {"Call with a null output writes nothing",
         [&](Demux* m) {
             // Set again here because earlier cases were given the same variables. The null check
             // must come before the first write, or one of these would change.
             flag = switched = 5;
             const HRESULT hr = m->Call(1, &flag, &switched, &selected, nullptr, &tos, array.data(), 4);
             EXPECT_EQ(flag, 5);
             EXPECT_EQ(switched, 5);
             return hr;
         },
         ORV_E_NULLARG},
        {"getResults into a null array", [&](Demux* m) { return m->getResults(&selected, &switches, &tos, nullptr, 4); },
         ORV_E_NULLARG},
        {"setChannelValue of null", [](Demux* m) { return m->setChannelValue(nullptr, 8, kTypeFloat64); },
         ORV_E_NULLARG},
        {"N = 0", [](Demux* m) { return SetPara<uint32_t>(Com(m), kParaDemuxOutputs, 0); }, ORV_E_CHANNELCOUNT},
        {"N = 0xFFFFFFFF", [](Demux* m) { return SetPara<uint32_t>(Com(m), kParaDemuxOutputs, 0xFFFFFFFF); },
         ORV_E_CHANNELCOUNT},
        {"the N kept after a refused one",
         [&](Demux* m) {
             // The refused count must leave N at 3, which shows in 4 bytes still being the right
             // size. N + 1 for 0xFFFFFFFF would wrap to 0 in 32 bits.
             SetPara<uint32_t>(Com(m), kParaDemuxOutputs, 0xFFFFFFFF);
             return m->getResults(&selected, &switches, &tos, array.data(), 4);
         },
         S_OK},
        {"selector type code 16 stays stored", [](Demux* m) { return SetPara<uint16_t>(Com(m), kParaTypeCode1, 16); },
         ORV_E_TYPECODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(Make()), c.want);
    }
}

TEST_F(DemuxTest, SizeListAtSafeop) {
    struct Case {
        const char* what;
        std::vector<uint32_t> pairs;
        HRESULT want;
    } cases[] = {
        {"{3, 4} for N = 3", {0, 24, 1, 24, 3, 4}, S_OK},
        {"{3, 3}", {0, 24, 1, 24, 3, 3}, ORV_E_AREASIZEMISMATCH},
        {"the third names area 2", {0, 24, 1, 24, 2, 4}, ORV_E_AREASIZELIST},
        {"two pairs", {0, 24, 1, 24}, ORV_E_AREASIZELIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Demux* m = Make();
        ASSERT_EQ(SetPara<uint8_t>(Com(m), kParaCyclic, 1), S_OK);
        // Setting a list succeeds even when it does not fit. The verdict comes with the change to
        // SAFEOP below.
        ASSERT_EQ(SizeList(m, c.pairs), S_OK);
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), c.want);
        uint32_t size = 0;
        EXPECT_EQ(m->GetDataArea(3, 0, &size, nullptr, 0), S_OK);
        // Area 3 gets its N + 1 bytes only when the change succeeds; after a refusal it stays
        // empty.
        EXPECT_EQ(size, c.want == S_OK ? 4u : 0u);
    }
}

TEST_F(DemuxTest, CyclicInversionUnknownCodesAndDisabledCycles) {
    {
        SCOPED_TRACE("inversion with type 1: raw 0 selects output 1");
        // Inversion acts on the one bit: raw 0 becomes selector 1, and raw 1 becomes selector 0.
        Demux* m = MakeCyclic(kTypeBit, 1);
        EXPECT_EQ(Cycle(m, uint8_t{0}, 1).array, (Bytes{0, 1, 0, 0}));
        EXPECT_EQ(Cycle(m, uint8_t{1}, 2).array, (Bytes{1, 0, 0, 0}));
        // The first module leaves OP before a second one is set up on the same task and producer.
        EXPECT_EQ(GoTo(m, QX_STATE_INIT), S_OK);
    }
    Demux* m = MakeCyclic(kTypeFloat64);
    ASSERT_EQ(Cycle(m, 2.0, 1).selected, 2u);
    // Moving from output 2 to 3 leaves switched at 1, so the next block can tell a held flag from
    // a cleared one.
    ASSERT_EQ(Cycle(m, 3.0, 2).switched, 1);
    {
        SCOPED_TRACE("a NaN: held results, flag 0, switched as it was");
        const Out o = Cycle(m, std::numeric_limits<double>::quiet_NaN(), 3);
        EXPECT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.flag, 0);
        // On this road switched lives in area 1 and keeps the 1 of the last step. A method
        // caller's own variable is left unwritten instead.
        EXPECT_EQ(o.switched, 1);
        EXPECT_EQ(o.array, (Bytes{0, 0, 0, 1}));
    }
    {
        SCOPED_TRACE("disabled: areas 1 and 3 from the held results");
        producer.Write<uint8_t>(0, kAtEnable, 0);
        // The producer now offers selector 1, but without enable it is not taken and output 3
        // stays selected.
        const Out o = Cycle(m, 1.0, 4);
        EXPECT_EQ(o.flag, 0);
        EXPECT_EQ(o.selected, 3u);
        EXPECT_EQ(o.array, (Bytes{0, 0, 0, 1}));
        producer.Write<uint8_t>(0, kAtEnable, 1);
    }
    {
        SCOPED_TRACE("reset in every cycle: each step is a first one");
        producer.Write<uint8_t>(0, kAtReset, 1);
        // The selector is the same in both cycles. Without the reset the second would still show
        // one switch, but timeOfSwitch and the step history would carry on from the first.
        for (uint64_t t : {5u, 6u}) {
            const Out o = Cycle(m, 1.0, t);
            EXPECT_EQ(o.switches, 1u);
            EXPECT_EQ(o.switched, 0);
            EXPECT_EQ(o.array, (Bytes{0, 1, 0, 0}));
        }
        // Cleared so that output 1 is still held when the next block checks it.
        producer.Write<uint8_t>(0, kAtReset, 0);
    }
    {
        SCOPED_TRACE("an unknown type code takes no step");
        // The call reports the code as unsupported but keeps it, so the following cycle really
        // runs with type 0. Selector 2 is then ignored and output 1 stays.
        ASSERT_EQ(SetPara<uint16_t>(Com(m), kParaTypeCode1, 0), ORV_E_TYPECODE) << "stored all the same";
        const Out o = Cycle(m, 2.0, 7);
        EXPECT_EQ(o.flag, 0);
        EXPECT_EQ(o.selected, 1u);
    }
    uint8_t flag = 0, switched = 0;
    uint32_t selected = 0;
    uint64_t switches = 0, tos = 0;
    Bytes array(4);
    // Pointers and array size are valid for N = 3, so the refusal can only come from the cyclic
    // mode.
    EXPECT_EQ(m->Call(1, &flag, &switched, &selected, &switches, &tos, array.data(), 4), ORV_E_INCYCLICMODE);
    EXPECT_EQ(m->getResults(&selected, &switches, &tos, array.data(), 4), ORV_E_INCYCLICMODE);
}

}  // namespace
