// Multiplexer module: selection and the default on both roads (method calls,
// and cycles of the test host's task with the time and default value on a
// producer and the channels in area 2), switch counting, NaN channels,
// units, the result block (own, caller's, none), the codes and the size list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvmultiplexer.h"
#include "tests/base/probemodule.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using qxprobe::CreateModule;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;
using Mux = CQxOrvMultiplexer;

// Parameters and links refer to modules by these ids. Make numbers its modules upwards from
// kFirstModuleId, the first one being 0x01010601.
constexpr uint32_t kProducerId = 0x01020074, kTaskId = 0x02010074, kFirstModuleId = 0x01010600;
constexpr uint32_t kParaCyclic = 0x02040001, kParaTask = 0x03002060;
// Byte offsets in the producer's single 24-byte area: the default as a double in bytes 0 to 7, the
// time as 64 bits in 8 to 15, then one byte each for enable and reset.
constexpr uint32_t kAtDefault = 0, kAtTime = 8, kAtEnable = 16, kAtReset = 17;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

IQxComObject* Com(Mux* m) { return static_cast<IQxComObject*>(m); }

// One step's inputs: per channel a selector and a value; the default.
struct In {
    // Runs parallel to values: Method and Cycle take the channel count from values and index both
    // lists with it, so the two must have the same length.
    std::vector<uint8_t> selectors;
    std::vector<double> values;
    // A step that names no default expects -1 whenever no channel is selected, a value no channel
    // in these tests carries.
    double defaultValue = -1.0;
};
// Both roads reduce to this one shape, so a single set of expectations can judge a method call and
// a task cycle alike.
struct Out {
    HRESULT hr;
    uint8_t flag;
    MultiplexerResults r;
};

class MuxTest : public qxprobe::HostRoadTest {
protected:
    MuxTest() : HostRoadTest(kProducerId, kTaskId, {24}, kAtEnable, true) {}

    // Creates a module with its own object id and lists it in made. A count of 1 skips the
    // parameter call, which leaves the module on its built-in count; the interface test relies on
    // this to see that it is 1.
    Mux* Make(uint32_t channels = 3) {
        Mux* m = CreateModule<Mux>();
        EXPECT_NE(m, nullptr);
        made.push_back(Com(m));
        Com(m)->SetObjectId(kFirstModuleId + static_cast<uint32_t>(made.size()));
        if (channels != 1) {
            EXPECT_EQ(SetPara(Com(m), kParaMuxChannels, channels), S_OK);
        }
        return m;
    }
    HRESULT GoTo(Mux* m, uint32_t state) { return Com(m)->QxSetObjState(state, &host.server, nullptr); }
    // The pairs lie flat as area, bytes, area, bytes, and the length passed on is in bytes.
    // Storing a list succeeds even when it is wrong; the verdict comes with the change to SAFEOP.
    static HRESULT SizeList(Mux* m, std::vector<uint32_t> pairs) {
        return Com(m)->QxSetObjPara(kParaAreaSizeList, static_cast<uint32_t>(pairs.size() * 4), pairs.data(), 0);
    }
    // Cyclic on the task, f64 channels and default, time and default on the producer.
    Mux* MakeCyclic(uint32_t channels = 3, uint32_t defaultObject = kProducerId) {
        // The channel count goes first because the size of area 2 and the length of the type code
        // array, two bytes per channel, both depend on it. The change to OP comes last, once
        // sizes, types and links are in place.
        Mux* m = Make(channels);
        IQxComObject* com = Com(m);
        EXPECT_EQ(SetPara<uint8_t>(com, kParaCyclic, 1), S_OK);
        EXPECT_EQ(SetPara(com, kParaTask, kTaskId), S_OK);
        EXPECT_EQ(SizeList(m, {0, 24, 1, 48, 2, static_cast<uint32_t>(Mux::Area2Bytes(channels))}), S_OK);
        const std::vector<uint16_t> types(channels, kTypeFloat64);
        EXPECT_EQ(com->QxSetObjPara(kParaMuxTypeCodes, 2 * channels, types.data(), 0), S_OK);
        EXPECT_EQ(SetPara<uint16_t>(com, kParaMuxDefaultType, kTypeFloat64), S_OK);
        // Only the default's link takes a variable target, so a test can point it at an id that
        // cannot be bound while time, enable and reset stay on the producer.
        EXPECT_EQ(SetLinkPara(com, kParaValueLink1, defaultObject, 0, kAtDefault), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaEnableLink, kProducerId, 0, kAtEnable), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaResetLink, kProducerId, 0, kAtReset), S_OK);
        EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        return m;
    }
    static Out Method(Mux* m, const In& in, uint64_t t) {
        // Channels count from 1 in the method calls but from 0 in the lists and in area 2.
        for (uint32_t c = 0; c < in.values.size(); ++c)
            EXPECT_EQ(m->setChannelValues(c + 1, in.selectors[c], &in.values[c], 8, kTypeFloat64), S_OK);
        EXPECT_EQ(m->setDefaultChannelValue(&in.defaultValue, 8, kTypeFloat64), S_OK);
        Out o{};
        // Preset to a value that is neither 0 nor 1, so a Call that leaves the flag unwritten
        // fails the comparison.
        o.flag = 9;
        o.hr = m->Call(t, &o.flag, &o.r.value, &o.r.channel, &o.r.switches, &o.r.timeOfSwitch, &o.r.exponent,
                       &o.r.unit);
        return o;
    }
    // Asks twice: with a null pointer argument the call gives only the size, and the second call
    // fetches the address.
    static uint8_t* Area(Mux* m, uint32_t area) {
        uint32_t size = 0;
        EXPECT_EQ(m->GetDataArea(area, 0, &size, nullptr, 0), S_OK);
        void* p = nullptr;
        EXPECT_EQ(m->GetDataArea(area, 0, &size, &p, 0), S_OK);
        return static_cast<uint8_t*>(p);
    }
    Out Cycle(Mux* m, const In& in, uint64_t t) {
        // Area 2 holds one selector byte per channel, padded to a multiple of 8, then the doubles.
        // Three channels put the values at 8, 16 and 24 and end at 32; nine need 16 selector bytes
        // and end at 16 + 72 = 88.
        uint8_t* area2 = Area(m, 2);
        const size_t n = in.values.size();
        for (size_t c = 0; c < n; ++c) {
            area2[c] = in.selectors[c];
            std::memcpy(area2 + 8 * ((n + 7) / 8) + 8 * c, &in.values[c], 8);
        }
        producer.Write(0, kAtDefault, in.defaultValue);
        producer.Write(0, kAtTime, t);
        // Read after the inputs are written and directly before the cycle, so that only
        // allocations made by the cycle itself can change the count.
        const uint64_t before = host.allocator.Allocations();
        Out o{};
        o.hr = task.RunCycle();
        EXPECT_EQ(host.allocator.Allocations(), before) << "the cyclic road allocates nothing";
        MultiplexerOutputs area1;
        std::memcpy(&area1, Area(m, 1), sizeof area1);
        o.flag = area1.newValue;
        o.r = area1.results;
        return o;
    }
};

template <class F>
size_t Slot(F method) {
    // Relies on the Itanium C++ ABI as used on x86-64, where the first word of a pointer to a
    // virtual method is its byte offset in the vtable plus 1. A word of 25 gives (25 - 1) / 8 =
    // slot 3. Other ABIs encode this differently.
    uintptr_t word;
    std::memcpy(&word, &method, sizeof word);
    return (word - 1) / sizeof(void*);
}

TEST_F(MuxTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvMultiplexer;
    const size_t slots[] = {Slot(&I::Reset),          Slot(&I::setChannelValues),
                            Slot(&I::setChannelValuesUnit), Slot(&I::setDefaultChannelValue),
                            Slot(&I::setDefaultChannelValueUnit), Slot(&I::Call), Slot(&I::getResults)};
    // The seven methods must fill slots 3 to 9 in exactly this order, since callers built against
    // the interface reach them by position. Reordering or inserting a declaration breaks them even
    // though it compiles.
    for (size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3);
    EXPECT_TRUE(I::kIid == (GUID{0x02040307, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(Mux::kClassId == CLSID_CQxOrvMultiplexer);
    Mux* m = Make(1);
    // Area 2 is still 0 bytes although the module has one channel: it gets its size from an
    // accepted size list, and none has been given.
    const uint32_t sizes[] = {24, 48, 0};
    for (uint32_t area = 0; area < 3; ++area) {
        uint32_t size = 0;
        EXPECT_EQ(m->GetDataArea(area, 0, &size, nullptr, 0), S_OK);
        EXPECT_EQ(size, sizes[area]) << "area " << area;
    }
    uint32_t size = 0;
    EXPECT_EQ(m->GetDataArea(3, 0, &size, nullptr, 0), QX_E_INVALIDPARAM);
    EXPECT_EQ(m->Channels(), 1u);
}

TEST_F(MuxTest, SelectionSwitchesAndNaNOnBothRoads) {
    struct Step {
        In in;
        uint64_t t;
        uint8_t flag;
        double value;
        uint32_t channel, switches;
        uint64_t timeOfSwitch;
    };
    // In the first case channel 2 wins over channel 3 and gives 20 with no switch counted, as a
    // first selection is not a change. At time 2 nothing is selected, so the default 7 comes out
    // as channel 0 and counts as switch 1. In the NaN case the step at time 2 succeeds with flag 0
    // and the old results; the move to channel 2 is counted only at time 3.
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"the first selected channel; none gives the default",
         {{{{0, 1, 1}, {10, 20, 30}}, 1, 1, 20, 2, 0, 0}, {{{0, 0, 0}, {10, 20, 30}, 7}, 2, 1, 7, 0, 1, 2}}},
        {"2, 0, 2 counts two switches, the time of the last",
         {{{{0, 1, 0}, {1, 2, 3}}, 5, 1, 2, 2, 0, 0},
          {{{0, 0, 0}, {1, 2, 3}}, 6, 1, -1, 0, 1, 6},
          {{{0, 1, 0}, {1, 2, 3}}, 7, 1, 2, 2, 2, 7},
          {{{0, 1, 1}, {1, 4, 3}}, 8, 1, 4, 2, 2, 7}}},
        {"a NaN in an unselected channel blocks the step",
         {{{{1, 0, 0}, {1, 2, 3}}, 1, 1, 1, 1, 0, 0},
          {{{0, 1, 0}, {1, 2, kNaN}}, 2, 0, 1, 1, 0, 0},
          {{{0, 1, 0}, {1, 2, 3}}, 3, 1, 2, 2, 1, 3}}},
        {"a NaN default is passed on when no channel is selected",
         {{{{0, 0, 0}, {1, 2, 3}, kNaN}, 1, 1, kNaN, 0, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each road has its own module, as both keep a selection and a switch count between steps
        // and would disturb each other's on a shared one.
        Mux* method = Make();
        Mux* cyclic = MakeCyclic();
        for (size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "step " << i + 1);
            const Step& s = c.steps[i];
            for (const Out& o : {Method(method, s.in, s.t), Cycle(cyclic, s.in, s.t)}) {
                EXPECT_EQ(o.hr, S_OK);
                EXPECT_EQ(o.flag, s.flag);
                // NaN is unequal to itself, so an equality check could never pass here.
                if (std::isnan(s.value))
                    EXPECT_TRUE(std::isnan(o.r.value));
                else
                    EXPECT_EQ(o.r.value, s.value);
                EXPECT_EQ(o.r.channel, s.channel);
                EXPECT_EQ(o.r.switches, s.switches);
                EXPECT_EQ(o.r.timeOfSwitch, s.timeOfSwitch);
            }
        }
        // Takes this module out of OP before the next case brings its own to the same task.
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

TEST_F(MuxTest, UnitsResetAndTheResultBlock) {
    Mux* m = Make(2);
    const double a = 1.5, d = 9.0;
    ASSERT_EQ(m->setChannelValuesUnit(2, 1, &a, 8, kTypeFloat64, -3, 0x1), S_OK);
    ASSERT_EQ(m->setDefaultChannelValueUnit(&d, 8, kTypeFloat64, 2, 0x100), S_OK);
    MultiplexerResults r{};
    uint8_t flag = 0;
    ASSERT_EQ(m->Call(4, &flag, &r.value, &r.channel, &r.switches, &r.timeOfSwitch, &r.exponent, &r.unit), S_OK);
    EXPECT_EQ(r.exponent, -3);
    EXPECT_EQ(r.unit, 0x1u);
    const double zero = 0.0;
    // Only the selector changes. With channel 2 deselected the output takes value, exponent and
    // unit together from the default, and the change from channel 2 to 0 is the one switch
    // counted.
    ASSERT_EQ(m->setChannelValuesUnit(2, 0, &zero, 8, kTypeFloat64, -3, 0x1), S_OK);
    ASSERT_EQ(m->Call(5, &flag, &r.value, &r.channel, &r.switches, &r.timeOfSwitch, &r.exponent, &r.unit), S_OK);
    EXPECT_EQ(r.value, 9.0);
    EXPECT_EQ(r.exponent, 2) << "the default's unit";
    EXPECT_EQ(r.unit, 0x100u);
    EXPECT_EQ(r.switches, 1u);
    {
        SCOPED_TRACE("Reset keeps the unit outputs");
        ASSERT_EQ(m->Reset(), S_OK);
        ASSERT_EQ(m->getResults(&r.value, &r.channel, &r.switches, &r.timeOfSwitch, &r.exponent, &r.unit), S_OK);
        EXPECT_EQ(r.switches, 0u);
        EXPECT_EQ(r.timeOfSwitch, 0u);
        EXPECT_EQ(r.value, 0.0);
        EXPECT_EQ(r.exponent, 2);
        EXPECT_EQ(r.unit, 0x100u);
    }
    {
        SCOPED_TRACE("a caller's block holds the count");
        // Counting goes on from what the block already holds. The first Call after the Reset picks
        // the default and counts nothing, leaving 40; selecting channel 1 then makes 41. The block
        // is a local, so the next scope must replace it before any other call on the module.
        alignas(8) uint64_t block = 40;
        ASSERT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 8, &block, 0), S_OK);
        ASSERT_EQ(m->Call(6, &flag, &r.value, &r.channel, &r.switches, &r.timeOfSwitch, &r.exponent, &r.unit), S_OK);
        ASSERT_EQ(m->setChannelValues(1, 1, &a, 8, kTypeFloat64), S_OK);
        ASSERT_EQ(m->Call(7, &flag, &r.value, &r.channel, &r.switches, &r.timeOfSwitch, &r.exponent, &r.unit), S_OK);
        EXPECT_EQ(block, 41u);
        EXPECT_EQ(r.switches, 41u);
        EXPECT_EQ(m->Reset(), S_OK);
        EXPECT_EQ(block, 0u);
    }
    {
        SCOPED_TRACE("no block: Call, getResults and Reset answer 0xA2043008");
        ASSERT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 8, nullptr, 0), S_OK);
        // Preset so that the 0 expected below proves Call clears the flag even when it fails.
        flag = 7;
        EXPECT_EQ(m->Call(8, &flag, &r.value, &r.channel, &r.switches, &r.timeOfSwitch, &r.exponent, &r.unit),
                  ORV_E_NORESULTBLOCK);
        EXPECT_EQ(flag, 0);
        EXPECT_EQ(m->getResults(&r.value, &r.channel, &r.switches, &r.timeOfSwitch, &r.exponent, &r.unit),
                  ORV_E_NORESULTBLOCK);
        EXPECT_EQ(m->Reset(), ORV_E_NORESULTBLOCK);
    }
}

TEST_F(MuxTest, Codes) {
    const double x = 1.0;
    MultiplexerResults r{};
    // Shared by the cases through capture. The null output case expects to find 5 still here, so
    // no case placed before it may let a Call write the flag.
    uint8_t flag = 5;
    struct Case {
        const char* what;
        std::function<HRESULT(Mux*)> run;
        HRESULT want;
    } cases[] = {
        {"setChannelValues of channel 0", [&](Mux* m) { return m->setChannelValues(0, 1, &x, 8, kTypeFloat64); },
         ORV_E_INPUTCHANNEL},
        {"setChannelValues of channel N + 1", [&](Mux* m) { return m->setChannelValues(4, 1, &x, 8, kTypeFloat64); },
         ORV_E_INPUTCHANNEL},
        {"setChannelValues: null data before the channel",
         [&](Mux* m) { return m->setChannelValues(0, 1, nullptr, 8, kTypeFloat64); }, ORV_E_NULLARG},
        {"setChannelValuesUnit: the channel before null data",
         [&](Mux* m) { return m->setChannelValuesUnit(0, 1, nullptr, 8, kTypeFloat64, 0, 0); }, ORV_E_INPUTCHANNEL},
        {"setChannelValues of an unknown type", [&](Mux* m) { return m->setChannelValues(1, 1, &x, 8, 16); },
         ORV_E_TYPENOTSUPPORTED},
        {"setDefaultChannelValue of null", [&](Mux* m) { return m->setDefaultChannelValue(nullptr, 8, kTypeFloat64); },
         ORV_E_NULLARG},
        {"Call with a null output writes nothing",
         [&](Mux* m) {
             const HRESULT hr = m->Call(1, &flag, &r.value, &r.channel, nullptr, &r.timeOfSwitch, &r.exponent, &r.unit);
             EXPECT_EQ(flag, 5);
             return hr;
         },
         ORV_E_NULLARG},
        {"getResults with a null output",
         [&](Mux* m) { return m->getResults(&r.value, nullptr, &r.switches, &r.timeOfSwitch, &r.exponent, &r.unit); },
         ORV_E_NULLARG},
        {"channel count 0", [](Mux* m) { return SetPara<uint32_t>(Com(m), kParaMuxChannels, 0); }, ORV_E_CHANNELCOUNT},
        {"a channel count whose area 2 passes 32 bits",
         [](Mux* m) { return SetPara<uint32_t>(Com(m), kParaMuxChannels, 0x20000000); }, ORV_E_CHANNELCOUNT},
        {"default type code 16 stays stored",
         [](Mux* m) { return SetPara<uint16_t>(Com(m), kParaMuxDefaultType, 16); }, ORV_E_TYPECODE},
        {"type codes of another length",
         [](Mux* m) {
             const uint16_t t[2] = {14, 14};
             return Com(m)->QxSetObjPara(kParaMuxTypeCodes, 4, t, 0);
         },
         QX_E_INVALIDSIZE},
        {"value inversions of another length",
         [](Mux* m) {
             const uint8_t v[2] = {1, 1};
             return Com(m)->QxSetObjPara(kParaMuxValueInverts, 2, v, 0);
         },
         QX_E_INVALIDSIZE},
        {"selector inversions of another length",
         [](Mux* m) {
             const uint8_t v[4] = {1, 1, 1, 1};
             return Com(m)->QxSetObjPara(kParaMuxSelectorInverts, 4, v, 0);
         },
         QX_E_INVALIDSIZE},
    };
    // Each case gets a fresh module with three channels, which makes channel 4 the first one out
    // of range. Where two arguments are wrong at once, the expected code fixes which check comes
    // first, and the two setters differ in this.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(Make()), c.want);
    }
    {
        SCOPED_TRACE("a refused count keeps the old one; SAFEOP ignores a count");
        Mux* m = Make();
        // 0x20000000 channels of 8 bytes are 0x100000000 bytes, already past 32 bits before any
        // selector is added.
        ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaMuxChannels, 0x20000000), ORV_E_CHANNELCOUNT);
        uint32_t n = 0, length = 4;
        void* data = &n;
        ASSERT_EQ(Com(m)->QxGetObjPara(kParaMuxChannels, &length, &data, 0), S_OK);
        EXPECT_EQ(n, 3u);
        // 500 channels are a valid count, so the refusal comes from the failed allocation alone.
        // Both the live count and the stored parameter must stay at 3.
        host.allocator.FailNth(1);
        EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaMuxChannels, 500), ORV_E_NOMEMORY);
        host.allocator.FailNth(0);
        EXPECT_EQ(m->Channels(), 3u);
        ASSERT_EQ(Com(m)->QxGetObjPara(kParaMuxChannels, &length, &data, 0), S_OK);
        EXPECT_EQ(n, 3u);
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaMuxChannels, 5), S_OK);
        EXPECT_EQ(m->Channels(), 3u);
    }
    {
        SCOPED_TRACE("no block of its own: every step answers 0xA2043008");
        // Makes the third allocation during creation fail, which leaves a usable module without
        // its result block. The number follows the order of allocations in the module's
        // construction and must change with it.
        host.allocator.FailNth(3);
        Mux* m = CreateModule<Mux>();
        host.allocator.FailNth(0);
        ASSERT_NE(m, nullptr);
        made.push_back(Com(m));
        EXPECT_EQ(m->Call(1, &flag, &r.value, &r.channel, &r.switches, &r.timeOfSwitch, &r.exponent, &r.unit),
                  ORV_E_NORESULTBLOCK);
    }
}

TEST_F(MuxTest, SizeListAtSafeop) {
    struct Case {
        const char* what;
        uint32_t channels;
        // Flat pairs again, so index 5 is the byte count given for area 2, which the last check
        // compares with the size really set up. After a refusal that size is 0.
        std::vector<uint32_t> pairs;
        HRESULT want;
    } cases[] = {
        {"N = 3: 32 bytes", 3, {0, 24, 1, 48, 2, 32}, S_OK},
        {"N = 9: 88 bytes", 9, {0, 24, 1, 48, 2, 88}, S_OK},
        {"N = 3 with 24 bytes", 3, {0, 24, 1, 48, 2, 24}, ORV_E_AREASIZEMISMATCH},
        {"the third names area 3", 3, {0, 24, 1, 48, 3, 32}, ORV_E_AREASIZELIST},
        {"four pairs", 3, {0, 24, 1, 48, 2, 32, 3, 0}, ORV_E_AREASIZELIST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mux* m = Make(c.channels);
        ASSERT_EQ(SetPara<uint8_t>(Com(m), kParaCyclic, 1), S_OK);
        ASSERT_EQ(SizeList(m, c.pairs), S_OK);
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), c.want);
        uint32_t size = 0;
        EXPECT_EQ(m->GetDataArea(2, 0, &size, nullptr, 0), S_OK);
        EXPECT_EQ(size, c.want == S_OK ? c.pairs[5] : 0u);
    }
}

TEST_F(MuxTest, CyclicInversionsDisabledCyclesAndAnUnboundDefault) {
    {
        SCOPED_TRACE("a default link that cannot bind still enters OP; the default reads 0");
        Mux* m = MakeCyclic(2, 0x0BADBAD0);
        EXPECT_EQ(m->GetState(), QX_STATE_OP);
        // The 5.0 goes to the producer, but the link names another object, so the selected default
        // is 0 and the step still counts as valid.
        const Out o = Cycle(m, {{0, 0}, {1, 2}, 5.0}, 1);
        EXPECT_EQ(o.flag, 1);
        EXPECT_EQ(o.r.value, 0.0);
        EXPECT_EQ(GoTo(m, QX_STATE_INIT), S_OK);
    }
    Mux* m = MakeCyclic(2);
    const uint8_t selectorInverts[2] = {1, 0};
    // Set while the module is already in OP, and in force from the next cycle. Selectors 0, 1 then
    // act as 1, 1 and channel 1 wins; selectors 1, 1 act as 0, 1 and channel 2 wins.
    ASSERT_EQ(Com(m)->QxSetObjPara(kParaMuxSelectorInverts, 2, selectorInverts, 0), S_OK);
    Out o = Cycle(m, {{0, 1}, {1, 2}}, 1);
    EXPECT_EQ(o.r.channel, 1u) << "selector 1 inverted: 0 selects";
    EXPECT_EQ(o.r.value, 1.0);
    o = Cycle(m, {{1, 1}, {1, 2}}, 2);
    EXPECT_EQ(o.r.channel, 2u);
    EXPECT_EQ(o.r.switches, 1u);
    {
        SCOPED_TRACE("disabled: area 1 from the held results, flag 0");
        producer.Write<uint8_t>(0, kAtEnable, 0);
        // If this cycle were evaluated, the inverted first selector would pick channel 1 with 7.
        // Channel 2 and 2.0 show that the inputs were not used.
        o = Cycle(m, {{0, 0}, {7, 7}}, 3);
        EXPECT_EQ(o.hr, S_OK);
        EXPECT_EQ(o.flag, 0);
        EXPECT_EQ(o.r.channel, 2u);
        EXPECT_EQ(o.r.value, 2.0);
        ASSERT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 8, nullptr, 0), S_OK);
        EXPECT_EQ(Cycle(m, {{0, 0}, {7, 7}}, 4).hr, ORV_E_NORESULTBLOCK);
        producer.Write<uint8_t>(0, kAtEnable, 1);
    }
    {
        SCOPED_TRACE("while registered: method calls refused");
        MultiplexerResults r{};
        uint8_t flag = 0;
        const double x = 1;
        // The module has no result block at this point, so the code expected from Call and
        // getResults also shows that the cyclic check comes before the block check.
        EXPECT_EQ(m->setChannelValues(1, 1, &x, 8, kTypeFloat64), ORV_E_INCYCLICMODE);
        EXPECT_EQ(m->Call(1, &flag, &r.value, &r.channel, &r.switches, &r.timeOfSwitch, &r.exponent, &r.unit),
                  ORV_E_INCYCLICMODE);
        EXPECT_EQ(m->getResults(&r.value, &r.channel, &r.switches, &r.timeOfSwitch, &r.exponent, &r.unit),
                  ORV_E_INCYCLICMODE);
    }
}

}  // namespace
