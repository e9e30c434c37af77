// Trend line module: sampling once a minute with gaps filled, a clock stepped
// back, NaN channels, channel counts and names, restoring a saved trend, the
// codes, the size list, failed allocations, and the cyclic road (time on a
// producer, channel values in area 2) against the method road.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvtrendline.h"
#include "tests/base/probemodule.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using qxprobe::CreateModule;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;
using Trend = CQxOrvTrendLine;
using Ring = std::vector<double>;

// Make() adds the number of modules made so far to kFirstModuleId after storing the new one, so
// the first module of a test gets 0x01010501.
constexpr uint32_t kProducerId = 0x01020073, kTaskId = 0x02010073, kFirstModuleId = 0x01010500;
constexpr uint32_t kParaCyclic = 0x02040001, kParaTask = 0x03002060;
// Byte offsets in the producer's area 0. The time is written there as a uint64_t and fills bytes 0
// to 7, so the enable and reset bytes must start at 8.
constexpr uint32_t kAtTime = 0, kAtEnable = 8, kAtReset = 9;
// Entries per channel: one a minute for a week, 7 x 24 x 60 = 10080, so one channel's ring takes
// 80640 bytes.
constexpr uint32_t L = Trend::kRingLength;
constexpr uint64_t kMin = Trend::kMinute, kSec = 1'000'000'000ull;
// Must not be 0: a last sample time of 0 makes the module take the next sample however short the
// gap is. It also leaves room to step the clock back by minutes.
constexpr uint64_t kT0 = 1'000 * kMin;  // a first sample time
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

IQxComObject* Com(Trend* m) { return static_cast<IQxComObject*>(m); }

// One step's answer in a form that both roads share: Sample() fills it from the out parameters of
// Call, Cycle() from area 1.
struct Result {
    HRESULT hr;
    uint8_t flag;
    uint64_t last;
    uint32_t fill;
};

class TrendTest : public qxprobe::HostRoadTest {
protected:
    TrendTest() : HostRoadTest(kProducerId, kTaskId, {16}, kAtEnable, true) {}

    // One channel is the module's default count, so it is left unwritten and those tests run on a
    // module as constructed. The checks are EXPECT because gtest's ASSERT macros need a function
    // that returns void.
    Trend* Make(uint32_t channels = 1) {
        Trend* m = CreateModule<Trend>();
        EXPECT_NE(m, nullptr);
        made.push_back(Com(m));
        Com(m)->SetObjectId(kFirstModuleId + static_cast<uint32_t>(made.size()));
        if (channels != 1) {
            EXPECT_EQ(SetPara(Com(m), kParaTrendChannels, channels), S_OK);
        }
        return m;
    }
    HRESULT GoTo(Trend* m, uint32_t state) { return Com(m)->QxSetObjState(state, &host.server, nullptr); }
    // The list is a flat run of pairs, area number then size in bytes. It is stored here without a
    // check of its contents; the module judges it on the way to SAFEOP.
    static HRESULT SizeList(Trend* m, std::vector<uint32_t> pairs) {
        return Com(m)->QxSetObjPara(kParaAreaSizeList, static_cast<uint32_t>(pairs.size() * 4), pairs.data(), 0);
    }
    // Prepares a module for the host's task. The parameters and links come before GoTo, because
    // the size list is checked and the count is fixed once the module leaves PREOP.
    Trend* MakeCyclic(uint32_t channels) {
        Trend* m = Make(channels);
        IQxComObject* com = Com(m);
        EXPECT_EQ(SetPara<uint8_t>(com, kParaCyclic, 1), S_OK);
        EXPECT_EQ(SetPara(com, kParaTask, kTaskId), S_OK);
        // Areas 2 and 3 grow with the channels: for two channels area 2 has 2 x 8 = 16 bytes and
        // area 3 has 2 x 80640 = 161280. A size that differs stops the state change with
        // ORV_E_AREASIZEMISMATCH.
        EXPECT_EQ(SizeList(m, {0, 16, 1, 16, 2, 8 * channels, 3, 8 * channels * L}), S_OK);
        // One 2-byte code per channel, since the module refuses any other length. Float64 matches
        // the doubles that Cycle() copies into area 2.
        const std::vector<uint16_t> types(channels, kTypeFloat64);
        EXPECT_EQ(com->QxSetObjPara(kParaTypeCode1, 2 * channels, types.data(), 0), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaEnableLink, kProducerId, 0, kAtEnable), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaResetLink, kProducerId, 0, kAtReset), S_OK);
        EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        return m;
    }
    // The method road: a value for every channel first, then one Call that steps all channels
    // together. Channels count from 1 here, while the vector counts from 0.
    static Result Sample(Trend* m, uint64_t t, const std::vector<double>& values) {
        for (uint32_t c = 0; c < values.size(); ++c)
            EXPECT_EQ(m->setChannelValue(c + 1, &values[c], 8, kTypeFloat64), S_OK);
        Result r{};
        // Starts as true, so a Call that forgets to clear the flag shows up as a sample wrongly
        // taken.
        bool flag = true;
        r.hr = m->Call(t, &flag, &r.last, &r.fill);
        r.flag = flag ? 1 : 0;
        return r;
    }
    // The cyclic road: the values go straight into area 2, the time goes to the producer, and the
    // linked module picks both up when the task runs. The result is read from area 1, which keeps
    // its former contents when the cycle takes no step.
    Result Cycle(Trend* m, uint64_t t, const std::vector<double>& values) {
        void* p = nullptr;
        uint32_t length = 8 * static_cast<uint32_t>(values.size());
        EXPECT_EQ(m->GetDataArea(2, 0, &length, &p, 0), S_OK);
        std::memcpy(p, values.data(), length);
        producer.Write(0, kAtTime, t);
        // Read just before the cycle, so that allocations made while the inputs are prepared do
        // not count.
        const uint64_t before = host.allocator.Allocations();
        Result r{};
        r.hr = task.RunCycle();
        EXPECT_EQ(host.allocator.Allocations(), before) << "the cyclic road allocates nothing";
        // The length is passed by pointer and was used for area 2 above, so it has to be set again
        // for area 1.
        length = sizeof(TrendLineOutputs);
        EXPECT_EQ(m->GetDataArea(1, 0, &length, &p, 0), S_OK);
        TrendLineOutputs o;
        std::memcpy(&o, p, sizeof o);
        r.flag = o.newValue;
        r.last = o.lastSampleTime;
        r.fill = o.fillCount;
        return r;
    }
    // Oldest entry first, newest last. The -1 fill exposes entries the module did not write. For
    // modules off the task only: a registered one answers ORV_E_INCYCLICMODE, and Area3() is used
    // instead.
    static Ring History(Trend* m, uint32_t channel) {
        Ring r(L, -1.0);
        EXPECT_EQ(m->getChannelOutputArray(channel, r.data(), L * 8), S_OK);
        return r;
    }
    // Reads the same ring from the data area, which works on both roads. The channels lie one
    // after another, L doubles each, so channel 2 starts at byte 80640.
    static Ring Area3(Trend* m, uint32_t channel) {
        void* p = nullptr;
        uint32_t length = L * 8;
        EXPECT_EQ(m->GetDataArea(3, (channel - 1) * L * 8, &length, &p, 0), S_OK);
        const auto* d = static_cast<const double*>(p);
        return Ring(d, d + L);
    }
    static std::vector<std::string> Names(Trend* m) {
        // One zeroed record more than needed. It shows that the module shrinks the length to 256
        // bytes per channel, and it ends the last string if that name fills its record without a
        // NUL.
        std::vector<char> buffer(256 * m->Channels() + 256);
        uint32_t length = static_cast<uint32_t>(buffer.size());
        void* data = buffer.data();
        EXPECT_EQ(Com(m)->QxGetObjPara(kParaTrendNames, &length, &data, 0), S_OK);
        EXPECT_EQ(length, 256 * m->Channels());
        std::vector<std::string> names;
        for (uint32_t c = 0; c < length / 256; ++c) names.emplace_back(buffer.data() + 256 * c);
        return names;
    }
};

// A ring of zeros with the given newest entries (the last one newest).
Ring Newest(std::vector<double> tail, double before = 0.0) {
    Ring r(L, before);
    // Newest({5, 7}) sets entry L - 2 to 5 and entry L - 1 to 7. The size is cast to a signed type
    // before it is subtracted from the iterator; the tail must not be longer than L.
    std::copy(tail.begin(), tail.end(), r.end() - static_cast<ptrdiff_t>(tail.size()));
    return r;
}

// Gives the place of a virtual method in its table. Under the Itanium C++ ABI, as used on x86-64,
// the first word of such a member pointer is the byte offset plus 1: slot 3 is stored as 3 x 8 + 1
// = 25, and (25 - 1) / 8 is 3 again. It does not work for methods that are not virtual.
template <class F>
size_t Slot(F method) {
    uintptr_t word;
    // The member pointer is two words wide; only the first one holds the offset.
    std::memcpy(&word, &method, sizeof word);
    return (word - 1) / sizeof(void*);
}

TEST_F(TrendTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvTrendLine;
    // Listed in table order. Callers built against the interface find its methods by slot, so
    // inserting or reordering a method breaks them even if everything here still compiles. Reset
    // comes fourth, hence i + 3.
    const size_t slots[] = {Slot(&I::Reset), Slot(&I::setChannelValue), Slot(&I::getChannelOutputArray),
                            Slot(&I::Call), Slot(&I::setChannelInitial), Slot(&I::setInitialState)};
    for (size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3);
    EXPECT_TRUE(I::kIid == (GUID{0x02040119, 2, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(Trend::kClassId == CLSID_CQxOrvTrendLine);
    Trend* m = Make();
    // Area 2 has no size yet: it gets 8 bytes per channel only when the module reaches SAFEOP.
    // Area 3 already holds the ring of the one default channel.
    const uint32_t sizes[] = {16, 16, 0, L * 8};
    for (uint32_t area = 0; area < 4; ++area) {
        uint32_t size = 0;
        // A null data pointer asks for the size alone.
        EXPECT_EQ(m->GetDataArea(area, 0, &size, nullptr, 0), S_OK);
        EXPECT_EQ(size, sizes[area]) << "area " << area;
    }
    uint32_t size = 0;
    EXPECT_EQ(m->GetDataArea(4, 0, &size, nullptr, 0), QX_E_INVALIDPARAM);
    EXPECT_EQ(Names(m), std::vector<std::string>{"Channel 1"});
}

// ---------------------------------------------------------------------------
// Sampling
// ---------------------------------------------------------------------------
TEST_F(TrendTest, OneSampleAMinuteAndGapsRepeatTheLastValue) {
    // A sample with the flag and the fill count expected right after it.
    struct In {
        uint64_t t;
        double x;
        uint8_t flag;
        uint32_t fill;
    };
    // The history is compared after the last sample. A gap moves the ring by its whole minutes: 5
    // min 30 s gives five places, four with the old value and one with the new, so the fill goes
    // from 1 to 6.
    struct Case {
        const char* what;
        std::vector<In> samples;
        Ring history;
    } cases[] = {
        {"first, then 30 s: not taken, then 60 s: taken",
         {{kT0, 5, 1, 1}, {kT0 + 30 * kSec, 6, 0, 1}, {kT0 + 60 * kSec, 7, 1, 2}}, Newest({5, 7})},
        {"90 s after the last: one place", {{kT0, 5, 1, 1}, {kT0 + 90 * kSec, 6, 1, 2}}, Newest({5, 6})},
        {"5 min 30 s: four minutes repeat the first value", {{kT0, 5, 1, 1}, {kT0 + 5 * kMin + 30 * kSec, 9, 1, 6}},
         Newest({5, 5, 5, 5, 5, 9})},
        {"while the last sample time is 0 every sample moves one place",
         {{0, 1, 1, 1}, {0, 2, 1, 2}, {kSec, 3, 1, 3}, {2 * kSec, 4, 0, 3}}, Newest({1, 2, 3})},
        {"a week's gap: the whole ring repeats the last value", {{kT0, 4, 1, 1}, {kT0 + L * kMin, 8, 1, L}},
         Newest({8}, 4.0)},
        {"longer than a week", {{kT0, 4, 1, 1}, {kT0 + 3 * L * kMin + 7, 8, 1, L}}, Newest({8}, 4.0)},
        {"a week less two minutes keeps the oldest entry",
         {{kT0, 4, 1, 1}, {kT0 + (L - 2) * kMin, 8, 1, L - 1}}, Newest({8}, 4.0)},
    };
    // The move by L - 2 places carries the 4 from the last entry to entry 1, and one of the
    // initial zeros lands in entry 0. The index is the row's place in the table, so a row added
    // before it shifts this line.
    cases[6].history[0] = 0.0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new module for each case, because the ring, the fill and the last sample time carry
        // over from sample to sample.
        Trend* m = Make();
        for (const In& in : c.samples) {
            const Result r = Sample(m, in.t, {in.x});
            EXPECT_EQ(r.hr, S_OK);
            EXPECT_EQ(r.flag, in.flag) << in.t;
            EXPECT_EQ(r.fill, in.fill) << in.t;
        }
        EXPECT_EQ(History(m, 1), c.history);
        EXPECT_EQ(Area3(m, 1), c.history);
    }
}

// A clock stepped back: the unsigned gap is centuries long, so the whole ring
// takes the newest value, the new value comes last, and the trend goes on
// from the earlier time. Both roads, and the cycle answers 0.
TEST_F(TrendTest, ATimeBelowTheLastSampleIsAGapOfAWeekOrMore) {
    for (bool cyclicRoad : {false, true}) {
        SCOPED_TRACE(cyclicRoad ? "cyclic" : "method");
        Trend* m = cyclicRoad ? MakeCyclic(1) : Make();
        // Hides the road, so that the same steps and expectations hold for both.
        auto step = [&](uint64_t t, double x) { return cyclicRoad ? Cycle(m, t, {x}) : Sample(m, t, {x}); };
        step(kT0, 1);
        // Ten whole minutes move ten places, and the first sample had filled one: 1 + 10 = 11.
        ASSERT_EQ(step(kT0 + 10 * kMin, 2).fill, 11u);
        if (cyclicRoad) {
            // Needed on the cyclic road before the real step back. The module compares the time
            // with that of the last cycle, and this cycle lowers that mark to 9 min although no
            // sample is taken.
            const Result still = step(kT0 + 9 * kMin, 3);
            EXPECT_EQ(still.last, kT0 + 10 * kMin) << "not grown since the last cycle: nothing taken";
        }
        // One second above the mark just set, so the cycle steps, yet still 59 s below the last
        // sample at 10 min. The method road has no such mark and can go back directly.
        const uint64_t back = kT0 + 9 * kMin + (cyclicRoad ? kSec : 0);
        const Result r = step(back, 3);
        EXPECT_EQ(r.hr, S_OK);
        EXPECT_EQ(r.flag, 1);
        EXPECT_EQ(r.last, back);
        EXPECT_EQ(r.fill, L);
        EXPECT_EQ(Area3(m, 1), Newest({3}, 2.0));
        // The last sample time has really moved back: measured from the old 10 min this sample
        // would lie just seconds ahead, or exactly at it, and would not be taken as an ordinary
        // one.
        const Result next = step(back + kMin, 4);
        EXPECT_EQ(next.flag, 1) << "a minute after the earlier time: taken";
        EXPECT_EQ(next.last, back + kMin);
        EXPECT_EQ(Area3(m, 1), Newest({3, 4}, 2.0));
    }
}

TEST_F(TrendTest, ANaNInAnyChannelSkipsTheSampleForAll) {
    Trend* m = Make(3);
    ASSERT_EQ(Sample(m, kT0, {1, 2, 3}).fill, 1u);
    // The NaN sits in the middle channel, so both a channel before it and one after it must stay
    // unchanged.
    const Result r = Sample(m, kT0 + kMin, {4, kNaN, 6});
    EXPECT_EQ(r.hr, S_OK);
    EXPECT_EQ(r.flag, 0);
    EXPECT_EQ(r.fill, 1u);
    for (uint32_t c = 1; c <= 3; ++c) EXPECT_EQ(History(m, c), Newest({static_cast<double>(c)})) << c;
    // The same time again, now with numbers. It is taken because the skipped sample left the last
    // sample time at kT0; had it moved on, the gap would be 0.
    EXPECT_EQ(Sample(m, kT0 + kMin, {4, 5, 6}).flag, 1);
    EXPECT_EQ(History(m, 2), Newest({2, 5}));
}

// Restoring takes two calls: the rings through setChannelInitial, then the last sample time and
// the fill through setInitialState. Without the time the next sample would move one place instead
// of covering the gap.
TEST_F(TrendTest, ASavedTrendIsRestoredAndResetStartsAfresh) {
    Trend* m = Make(2);
    Ring saved(L);
    // Every entry equals its index, so a ring moved by the wrong number of places cannot compare
    // equal.
    for (uint32_t i = 0; i < L; ++i) saved[i] = i;
    ASSERT_EQ(m->setChannelInitial(2, saved.data(), L * 8), S_OK);
    // 20000 is beyond the 10080 places of the ring and is still accepted.
    EXPECT_EQ(m->setInitialState(kT0, 20000), S_OK);
    Result r = Sample(m, kT0 + 2 * kMin, {0, -1});
    EXPECT_EQ(r.fill, L) << "the fill is clamped to L";
    // Two minutes move two places: entries 0 and 1 drop out, the last saved value fills the
    // missing minute, and the new -1 comes last. The length is L - 2 + 2 = L.
    Ring want(saved.begin() + 2, saved.end());
    want.push_back(L - 1);
    want.push_back(-1);
    EXPECT_EQ(History(m, 2), want);
    const uint8_t inverts[2] = {1, 1};
    ASSERT_EQ(Com(m)->QxSetObjPara(kParaInvert1, 2, inverts, 0), S_OK);
    EXPECT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(History(m, 2), Ring(L, 0.0));
    // Neither 0 nor 1, so a read that writes nothing cannot pass for cleared flags.
    uint8_t read[2] = {9, 9};
    uint32_t length = 2;
    void* data = read;
    ASSERT_EQ(Com(m)->QxGetObjPara(kParaInvert1, &length, &data, 0), S_OK);
    EXPECT_EQ(read[0] + read[1], 0) << "Reset clears the inversion flags";
    // A time far below the earlier samples and well under a minute. It counts as a first sample
    // because Reset also puts the last sample time back to 0.
    r = Sample(m, 5, {1, 1});
    EXPECT_EQ(r.fill, 1u) << "the first sample after a reset is taken";
}

// ---------------------------------------------------------------------------
// Channels and names
// ---------------------------------------------------------------------------
TEST_F(TrendTest, ChannelCountsAndNames) {
    Trend* m = Make();
    // The initializer fills the rest of the 256 bytes with zeros, so a whole record can be passed.
    char name[256] = "Oven";
    ASSERT_EQ(Com(m)->QxSetObjPara(kParaTrendNames, 256, name, 0), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
    // Raising the count keeps the names and adds default ones for the new channels.
    ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaTrendChannels, 3), S_OK);
    EXPECT_EQ(Names(m), (std::vector<std::string>{"Oven", "Channel 2", "Channel 3"}));
    EXPECT_EQ(History(m, 3), Ring(L, 0.0));
    {
        SCOPED_TRACE("type codes: exactly C x 2 bytes, read back as C x 2");
        // Four codes for three channels: the fourth leaves room to ask for a longer read, which
        // must come back shortened from 8 to 6 bytes.
        const uint16_t types[4] = {14, 13, 9, 5};
        EXPECT_EQ(Com(m)->QxSetObjPara(kParaTypeCode1, 4, types, 0), QX_E_INVALIDSIZE);
        EXPECT_EQ(Com(m)->QxSetObjPara(kParaTypeCode1, 6, types, 0), S_OK);
        uint16_t read[4] = {};
        uint32_t length = sizeof read;
        void* data = read;
        ASSERT_EQ(Com(m)->QxGetObjPara(kParaTypeCode1, &length, &data, 0), S_OK);
        EXPECT_EQ(length, 6u);
        EXPECT_EQ(read[2], 9);
        EXPECT_EQ(Com(m)->QxSetObjPara(kParaTrendNames, 256, name, 0), QX_E_INVALIDSIZE);
    }
    {
        SCOPED_TRACE("a name of 256 characters and a short one padded");
        // The first name uses all 256 bytes and has no NUL at its end; the third is made empty
        // below.
        std::vector<char> names(3 * 256, 'x');
        // strcpy writes five bytes and leaves the x characters behind them. The check of byte 100
        // of this record therefore proves that the module clears what follows the NUL.
        std::strcpy(names.data() + 256, "Belt");
        names[512] = '\0';
        ASSERT_EQ(Com(m)->QxSetObjPara(kParaTrendNames, 3 * 256, names.data(), 0), S_OK);
        std::vector<char> read(3 * 256, 'z');
        uint32_t length = 3 * 256;
        void* data = read.data();
        ASSERT_EQ(Com(m)->QxGetObjPara(kParaTrendNames, &length, &data, 0), S_OK);
        // Built with an explicit length, as this name has no NUL to stop at.
        EXPECT_EQ(std::string(read.data(), 256), std::string(256, 'x'));
        EXPECT_EQ(std::string(read.data() + 256), "Belt");
        EXPECT_EQ(read[256 + 100], '\0') << "padded with NUL bytes";
    }
    {
        SCOPED_TRACE("a count whose area 3 passes 32 bits is refused, the old one kept");
        // 53262 x 80640 = 4295047680 is just above 2^32 = 4294967296, while 53261 channels would
        // still fit. The check has to be made before the size is cut to 32 bits, or a far too
        // small area would be allocated.
        EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaTrendChannels, 53262), ORV_E_CHANNELCOUNT);
        EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaTrendChannels, 0), ORV_E_CHANNELCOUNT);
        uint32_t n = 0, length = 4;
        void* data = &n;
        ASSERT_EQ(Com(m)->QxGetObjPara(kParaTrendChannels, &length, &data, 0), S_OK);
        EXPECT_EQ(n, 3u);
        EXPECT_EQ(m->Channels(), 3u);
    }
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(Names(m), (std::vector<std::string>{"Channel 1", "Channel 2", "Channel 3"})) << "SAFEOP renames all";
    // The write answers S_OK but changes nothing, so the caller must read the count to learn
    // whether it was taken.
    EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaTrendChannels, 5), S_OK) << "ignored in SAFEOP";
    EXPECT_EQ(m->Channels(), 3u);
}

TEST_F(TrendTest, FailedAllocationsLeaveTheModuleAsItWas) {
    {
        SCOPED_TRACE("a larger count without memory");
        Trend* m = Make();
        Sample(m, kT0, {7});
        HRESULT hr = E_FAIL;
        // Fails the first allocation, then the second and so on, until n passes the number the
        // change needs and it succeeds. Each failed round must leave the state the next one starts
        // from, so one module serves for all.
        for (uint64_t n = 1; n < 20 && hr != S_OK; ++n) {
            SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
            host.allocator.FailNth(n);
            hr = SetPara<uint32_t>(Com(m), kParaTrendChannels, 3);
            // Ends the failure before the checks, so they and the next round start with a working
            // allocator.
            host.allocator.FailNth(0);
            if (hr == S_OK) break;
            EXPECT_EQ(hr, ORV_E_NOMEMORY);
            EXPECT_EQ(m->Channels(), 1u);
            EXPECT_EQ(Names(m), std::vector<std::string>{"Channel 1"});
            EXPECT_EQ(History(m, 1), Newest({7})) << "the trend stays";
            uint32_t c = 0, length = 4;
            void* data = &c;
            ASSERT_EQ(Com(m)->QxGetObjPara(kParaTrendChannels, &length, &data, 0), S_OK);
            EXPECT_EQ(c, 1u);
        }
        // Also catches a loop that ran out at n = 20 without a success.
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(m->Channels(), 3u);
    }
    {
        SCOPED_TRACE("no history at construction");
        bool seen = false;
        // Searches for the allocation whose failure leaves a module that exists but has no
        // history. Rounds that give no module, or a fully initialized one, are passed over.
        for (uint64_t n = 2; n < 20 && !seen; ++n) {
            host.allocator.FailNth(n);
            Trend* m = CreateModule<Trend>();
            host.allocator.FailNth(0);
            if (!m) continue;
            made.push_back(Com(m));
            if (m->IsInitialized()) continue;
            seen = true;
            Ring out(L);
            EXPECT_EQ(m->getChannelOutputArray(1, out.data(), L * 8), ORV_E_NOTCONFIGURED);
            EXPECT_EQ(m->setChannelInitial(1, out.data(), L * 8), ORV_E_NOTCONFIGURED);
            // Set to true so that the check after Call proves the flag is cleared even when the
            // call is refused.
            bool flag = true;
            uint64_t last = 1;
            uint32_t fill = 1;
            EXPECT_EQ(m->Call(kT0, &flag, &last, &fill), ORV_E_NOTCONFIGURED);
            EXPECT_FALSE(flag);
            // Setting the count allocates the rings anew, which is the way out of the state
            // without a history.
            EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaTrendChannels, 2), S_OK) << "memory is back";
            EXPECT_EQ(m->Channels(), 2u);
        }
        EXPECT_TRUE(seen);
    }
}

TEST_F(TrendTest, Codes) {
    // One entry more than a ring, so that the case with L x 8 + 8 bytes names memory that really
    // exists.
    Ring buffer(L + 1);
    const double x = 1.0;
    bool flag = true;
    uint64_t last = 99;
    // Each case runs on a new module with one channel, so channel 2 is the first one out of range.
    // The null value for channel 2 also fixes the order of the checks: null is told before the
    // channel.
    struct Case {
        const char* what;
        std::function<HRESULT(Trend*)> run;
        HRESULT want;
    } cases[] = {
        {"getChannelOutputArray of channel C + 1", [&](Trend* m) { return m->getChannelOutputArray(2, buffer.data(), L * 8); },
         ORV_E_INPUTCHANNEL},
        {"getChannelOutputArray of channel 0", [&](Trend* m) { return m->getChannelOutputArray(0, buffer.data(), L * 8); },
         ORV_E_INPUTCHANNEL},
        {"getChannelOutputArray into L x 8 - 1 bytes",
         [&](Trend* m) { return m->getChannelOutputArray(1, buffer.data(), L * 8 - 1); }, ORV_E_OUTPUTSIZE},
        {"getChannelOutputArray into null", [&](Trend* m) { return m->getChannelOutputArray(1, nullptr, L * 8); },
         ORV_E_NULLARG},
        {"setChannelInitial with L x 8 - 8 bytes",
         [&](Trend* m) { return m->setChannelInitial(1, buffer.data(), L * 8 - 8); }, ORV_E_INPUTRANGE},
        {"setChannelInitial with L x 8 + 8 bytes",
         [&](Trend* m) { return m->setChannelInitial(1, buffer.data(), L * 8 + 8); }, ORV_E_INPUTRANGE},
        {"setChannelInitial of null", [&](Trend* m) { return m->setChannelInitial(1, nullptr, L * 8); }, ORV_E_NULLARG},
        {"setChannelInitial of channel 2", [&](Trend* m) { return m->setChannelInitial(2, buffer.data(), L * 8); },
         ORV_E_INPUTCHANNEL},
        {"setChannelValue of channel 2", [&](Trend* m) { return m->setChannelValue(2, &x, 8, kTypeFloat64); },
         ORV_E_INPUTCHANNEL},
        {"setChannelValue of null", [&](Trend* m) { return m->setChannelValue(2, nullptr, 8, kTypeFloat64); },
         ORV_E_NULLARG},
        {"setChannelValue of an unknown type", [&](Trend* m) { return m->setChannelValue(1, &x, 8, 0); },
         ORV_E_TYPENOTSUPPORTED},
        {"Call with a null out pointer writes nothing",
         [&](Trend* m) {
             // The pointers are checked before anything is written: the flag and the time keep
             // their values although only the last pointer is null. This differs from
             // ORV_E_NOTCONFIGURED, where the flag is cleared.
             const HRESULT hr = m->Call(kT0, &flag, &last, nullptr);
             EXPECT_TRUE(flag);
             EXPECT_EQ(last, 99u);
             return hr;
         },
         ORV_E_NULLARG},
        {"type codes of another length",
         [](Trend* m) {
             const uint16_t t[2] = {14, 14};
             return Com(m)->QxSetObjPara(kParaTypeCode1, 4, t, 0);
         },
         QX_E_INVALIDSIZE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.run(Make()), c.want);
    }
}

// ---------------------------------------------------------------------------
// The cyclic road
// ---------------------------------------------------------------------------
TEST_F(TrendTest, CyclesAgreeWithCalls) {
    Trend* method = Make(2);
    Trend* cyclic = MakeCyclic(2);
    // Gaps between taken samples: 30 s is too short, 61 s moves one place, 359 s moves five, and
    // 60 s plus 1 ns moves one. The fill runs 1, 1, 2, 7, 8.
    const std::vector<uint64_t> times = {kT0, kT0 + 30 * kSec, kT0 + 61 * kSec, kT0 + 7 * kMin, kT0 + 8 * kMin + 1};
    for (size_t i = 0; i < times.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "sample " << i);
        // The channels differ by 10, so mixing them up shows in the histories.
        const std::vector<double> v = {static_cast<double>(i), 10.0 + i};
        const Result a = Sample(method, times[i], v);
        const Result b = Cycle(cyclic, times[i], v);
        EXPECT_EQ(a.hr, b.hr);
        EXPECT_EQ(a.flag, b.flag);
        EXPECT_EQ(a.last, b.last);
        EXPECT_EQ(a.fill, b.fill);
    }
    for (uint32_t c = 1; c <= 2; ++c) EXPECT_EQ(History(method, c), Area3(cyclic, c));
    {
        SCOPED_TRACE("a time that has not grown changes nothing; one that went back is refused");
        const Result same = Cycle(cyclic, times.back(), {50, 50});
        EXPECT_EQ(same.hr, S_OK);
        EXPECT_EQ(same.flag, 1) << "area 1 stands";
        // One nanosecond short of a minute after the last sample: the time grows but no sample is
        // taken. It sets the mark that the next cycle stays 1 ns below.
        producer.Write(0, kAtTime, kT0 + 9 * kMin);
        ASSERT_EQ(task.RunCycle(), S_OK);
        const Result back = Cycle(cyclic, kT0 + 9 * kMin - 1, {50, 50});
        EXPECT_EQ(back.hr, S_OK) << "not grown since the last cycle";
    }
    {
        SCOPED_TRACE("disabled: only the flag is cleared");
        producer.Write<uint8_t>(0, kAtEnable, 0);
        const Result d = Cycle(cyclic, kT0 + 20 * kMin, {1, 1});
        EXPECT_EQ(d.flag, 0);
        // The 20 minutes leave no trace while disabled: the fill is still the 8 reached by the
        // five samples above.
        EXPECT_EQ(d.fill, 8u);
        producer.Write<uint8_t>(0, kAtEnable, 1);
    }
    {
        SCOPED_TRACE("reset in every cycle: each sample is a first one");
        producer.Write<uint8_t>(0, kAtReset, 1);
        // The second time is only 1 s later and would be refused as too early without the reset.
        for (uint64_t t : {kT0 + 30 * kMin, kT0 + 30 * kMin + kSec}) {
            const Result r = Cycle(cyclic, t, {3, 4});
            EXPECT_EQ(r.fill, 1u);
            EXPECT_EQ(r.last, t);
        }
        producer.Write<uint8_t>(0, kAtReset, 0);
    }
    Ring out(L);
    EXPECT_EQ(cyclic->getChannelOutputArray(1, out.data(), L * 8), ORV_E_INCYCLICMODE);
    EXPECT_EQ(cyclic->setInitialState(kT0, 3), S_OK) << "not refused while registered";
}

TEST_F(TrendTest, SizeListAtSafeop) {
    // The list needs four entries for areas 0 to 3. All entries are checked for their area before
    // sizes are compared, so a list with both errors answers ORV_E_AREASIZELIST.
    struct Case {
        const char* what;
        std::vector<uint32_t> pairs;
        HRESULT want;
    } cases[] = {
        {"three entries", {0, 16, 1, 16, 2, 16}, ORV_E_AREASIZELIST},
        {"the fourth names area 4", {0, 16, 1, 16, 2, 16, 4, 2 * L * 8}, ORV_E_AREASIZELIST},
        {"a wrong size and a wrong area: the area is told", {0, 16, 1, 16, 2, 8, 5, 2 * L * 8}, ORV_E_AREASIZELIST},
        {"area 2 of one channel", {0, 16, 1, 16, 2, 8, 3, 2 * L * 8}, ORV_E_AREASIZEMISMATCH},
        {"area 3 of one channel", {0, 16, 1, 16, 2, 16, 3, L * 8}, ORV_E_AREASIZEMISMATCH},
        {"both right", {0, 16, 1, 16, 2, 16, 3, 2 * L * 8}, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Trend* m = Make(2);
        ASSERT_EQ(SetPara<uint8_t>(Com(m), kParaCyclic, 1), S_OK);
        // Even a wrong list is accepted here; the error comes with the state change below.
        ASSERT_EQ(SizeList(m, c.pairs), S_OK);
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), c.want);
        uint32_t size = 0;
        EXPECT_EQ(m->GetDataArea(2, 0, &size, nullptr, 0), S_OK);
        // Area 2 gets its 2 x 8 = 16 bytes only if the state change succeeds; after a refusal it
        // still has no size.
        EXPECT_EQ(size, c.want == S_OK ? 16u : 0u);
    }
}

}  // namespace
