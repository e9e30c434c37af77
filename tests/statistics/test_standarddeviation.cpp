// Standard deviation module: the three modes on both roads (method calls, and
// cycles of the test host's task with the time on a producer and the channel
// values in area 2), units, NaN and infinite inputs, the codes, the data-area
// size list, refusals while registered and out-of-memory paths.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/orvstandarddeviation.h"
#include "tests/base/probemodule.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using qxprobe::AreaOf;
using qxprobe::CreateModule;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;
using Sd = CQxOrvStandardDeviation;
using Samples = std::vector<std::vector<double>>;  // per step, one value per channel

constexpr uint32_t kProducerId = 0x01020031, kTaskId = 0x02010031, kFirstModuleId = 0x01010100;
constexpr uint32_t kParaCyclic = 0x02040001, kParaTask = 0x03002060;
// The time is written as a uint64_t and fills bytes 0 to 7, so the one-byte enable at 8 follows it
// directly and the one-byte reset comes next at 9.
constexpr uint32_t kAtTime = 0, kAtEnable = 8, kAtReset = 9;  // in the producer's area 0
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// The mean is 5 and the squared deviations add up to 32, so all eight samples give sqrt(32 / 8) =
// 2.0 as a population and sqrt(32 / 7) = 2.138 with the sample correction. These are the last
// values the cumulative cases expect.
const std::vector<double> kData = {2, 4, 4, 4, 5, 5, 7, 9};

IQxComObject* Com(Sd* m) { return static_cast<IQxComObject*>(m); }

// Turns a flat list into steps of one channel each. The offset moves every sample by the same
// amount, which leaves the true standard deviation alone, so one set of expected numbers serves
// near zero and far from it.
Samples OneChannel(const std::vector<double>& xs, double offset = 0.0) {
    Samples s;
    for (double x : xs) s.push_back({offset + x});
    return s;
}

// Filled by position in the tests, so the order of the fields matters: {1, 0, 1, 3} is one
// channel, no correction, moving mode, window 3. Mode 1 is moving, 2 is batch and 3 is cumulative.
// The field types also matter, since MakeCyclic lets SetPara deduce the width of the written
// parameter from them.
struct Settings {
    uint32_t channels = 1;
    uint8_t correction = 0;
    uint16_t mode = 3;
    uint32_t window = 0;
};

// What each step handed out: the new-value flag and every channel's result.
struct Trace {
    // From Call on the method road and from the task's RunCycle on the cyclic road.
    std::vector<HRESULT> codes;
    std::vector<uint8_t> flags;
    // Recorded after every step, also when the flag is 0, so a trace shows held results as well as
    // new ones.
    Samples sd;
};

// Compares bit patterns because a NaN result has to equal the same NaN on the other road, which ==
// would deny. It is also stricter than ==, as 0.0 and -0.0 count as different.
bool SameDouble(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// Both traces must agree bit for bit, with no tolerance. A failed ASSERT here leaves only this
// helper, and the calling test runs on, so a caller that indexes the traces afterwards needs its
// own size check.
void ExpectSameTrace(const Trace& a, const Trace& b) {
    ASSERT_EQ(a.flags.size(), b.flags.size());
    for (size_t i = 0; i < a.flags.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        EXPECT_EQ(a.codes[i], b.codes[i]);
        EXPECT_EQ(a.flags[i], b.flags[i]);
        ASSERT_EQ(a.sd[i].size(), b.sd[i].size());
        for (size_t c = 0; c < a.sd[i].size(); ++c)
            EXPECT_TRUE(SameDouble(a.sd[i][c], b.sd[i][c])) << "channel " << c << ": " << a.sd[i][c] << " vs "
                                                             << b.sd[i][c];
    }
}

class StdDevTest : public qxprobe::HostRoadTest {
protected:
    StdDevTest() : HostRoadTest(kProducerId, kTaskId, {16}, kAtEnable, true) {}


    // With the default of one channel the count parameter is not written, so the module's own
    // start value is what gets tested.
    Sd* Make(uint32_t channels = 1) {
        Sd* m = CreateModule<Sd>();
        EXPECT_NE(m, nullptr);
        made.push_back(Com(m));
        // The list has already grown at this point, so the first module gets 0x01010101 and every
        // further one in the same test an id of its own.
        Com(m)->SetObjectId(kFirstModuleId + static_cast<uint32_t>(made.size()));
        Com(m)->SetObjectName("sd");
        if (channels != 1) {
            EXPECT_EQ(SetPara(Com(m), kParaSdChannels, channels), S_OK);
        }
        return m;
    }
    HRESULT GoTo(Sd* m, uint32_t state) { return Com(m)->QxSetObjState(state, &host.server, nullptr); }
    // The list is made of pairs of 32-bit words, area number then size in bytes, and the length
    // passed on is in bytes: four pairs are 32.
    static HRESULT SizeList(Sd* m, std::vector<uint32_t> pairs) {
        return Com(m)->QxSetObjPara(kParaAreaSizeList, static_cast<uint32_t>(pairs.size() * 4), pairs.data(), 0);
    }
    // The sizes the module accepts for this channel count. Areas 0 and 1 are fixed, while areas 2
    // and 3 hold one f64 per channel: three channels give 24 bytes each.
    static std::vector<uint32_t> GoodSizes(uint32_t channels) { return {0, 16, 1, 12, 2, 8 * channels, 3, 8 * channels}; }
    // Cyclic mode on the task with the size list, f64 channels and the three links on the producer; settings by parameter.
    Sd* MakeCyclic(const Settings& s) {
        Sd* m = Make(s.channels);
        IQxComObject* com = Com(m);
        EXPECT_EQ(SetPara<uint8_t>(com, kParaCyclic, 1), S_OK);
        EXPECT_EQ(SetPara(com, kParaTask, kTaskId), S_OK);
        EXPECT_EQ(SizeList(m, GoodSizes(s.channels)), S_OK);
        // One 16-bit type code per channel, hence the length of 2 * channels bytes in the call
        // below.
        const std::vector<uint16_t> types(s.channels, kTypeFloat64);
        EXPECT_EQ(com->QxSetObjPara(kParaTypeCode1, 2 * s.channels, types.data(), 0), S_OK);
        // Cumulative mode goes in first because it accepts any window, including 0; the moving and
        // batch modes refuse a window of 0. The wanted mode follows once the window is stored, so
        // swapping these writes would break settings such as {1, 0, 3, 0} on a module left in
        // another mode.
        EXPECT_EQ(SetPara<uint16_t>(com, kParaSdMode, 3), S_OK);
        EXPECT_EQ(SetPara(com, kParaSdWindow, s.window), S_OK);
        EXPECT_EQ(SetPara(com, kParaSdMode, s.mode), S_OK);
        EXPECT_EQ(SetPara(com, kParaSdCorrection, s.correction), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaEnableLink, kProducerId, 0, kAtEnable), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaResetLink, kProducerId, 0, kAtReset), S_OK);
        // Everything above has to be in place by now: a channel count written from SAFEOP on is
        // ignored, and the size list is checked on the way to SAFEOP.
        EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        // Exactly one, also when a test builds several cyclic modules in turn. That holds because
        // CyclicRoad takes its module back to SAFEOP before the next one is made.
        EXPECT_EQ(task.CyclicModules(), 1u);
        return m;
    }

    // The host's part of a cycle: the channel values into area 2, a grown time, then the task.
    HRESULT Cycle(Sd* m, const std::vector<double>& values) {
        // Channel c, counted from 0, lies at byte 8 * c. The values need one entry per channel,
        // since the copied size comes from the vector and not from the module.
        std::memcpy(AreaOf(m, 2, 8 * static_cast<uint32_t>(values.size())), values.data(), 8 * values.size());
        // Incremented before the write, so the first cycle of a test sees time 1 and no two cycles
        // share a time, even across modules.
        producer.Write(0, kAtTime, ++time);
        return task.RunCycle();
    }
    // Reads through the method interface, whose channels count from 1 while the vector counts from
    // 0. It works only while the module is off the task; a registered module answers
    // ORV_E_INCYCLICMODE, and AreaResults is the way to read it then.
    static std::vector<double> Results(Sd* m) {
        std::vector<double> r(m->Channels());
        for (uint32_t c = 0; c < r.size(); ++c)
            EXPECT_EQ(m->getChannelOutputValue(c + 1, &r[c], 8, kTypeFloat64), S_OK);
        return r;
    }
    // Reads the results straight from area 3, which works while the module is registered and its
    // reader methods refuse.
    static std::vector<double> AreaResults(Sd* m) {
        std::vector<double> r(m->Channels());
        std::memcpy(r.data(), AreaOf(m, 3, 8 * m->Channels()), 8 * r.size());
        return r;
    }
    // Stops at the first refused channel and returns its code; the channels before it have already
    // been handed their values.
    static HRESULT Set(Sd* m, const std::vector<double>& values) {
        for (uint32_t c = 0; c < values.size(); ++c) {
            const HRESULT hr = m->setChannelValue(c + 1, &values[c], 8, kTypeFloat64);
            if (hr != S_OK) return hr;
        }
        return S_OK;
    }

    // Runs the samples through a fresh module by method calls: Configure once, then per step all
    // channel values, one Call and the results.
    Trace MethodRoad(const Settings& s, const Samples& samples) {
        Sd* m = Make(s.channels);
        Trace t;
        EXPECT_EQ(m->Configure(s.correction, s.mode, s.window), S_OK);
        for (const auto& step : samples) {
            EXPECT_EQ(Set(m, step), S_OK);
            // Preset to a value that is neither 0 nor 1, so a Call that leaves the flag unwritten
            // shows up in the trace.
            uint8_t flag = 0xFF;
            t.codes.push_back(m->Call(&flag));
            t.flags.push_back(flag);
            t.sd.push_back(Results(m));
        }
        return t;
    }
    // Runs the same samples through the task and records the same trace, so that the two roads can
    // be compared step by step.
    Trace CyclicRoad(const Settings& s, const Samples& samples) {
        Sd* m = MakeCyclic(s);
        Trace t;
        uint64_t allocations = 0;
        for (const auto& step : samples) {
            // The counter is read right around the cycle, so the allocations of the set-up in
            // MakeCyclic stay out of the sum.
            const uint64_t before = host.allocator.Allocations();
            t.codes.push_back(Cycle(m, step));
            allocations += host.allocator.Allocations() - before;
            t.flags.push_back(AreaOf(m, 1, 1)[0]);
            t.sd.push_back(AreaResults(m));
        }
        EXPECT_EQ(allocations, 0u) << "the cyclic road allocates nothing";
        // Takes the module off the task. Without this the next MakeCyclic in the same test would
        // find two cyclic modules.
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        return t;
    }

    uint64_t time = 0;
};

// g++ encodes a pointer to a virtual member function as 1 + its slot's byte offset.
template <class F>
size_t Slot(F method) {
    // Only the first word of the member pointer is copied; that is where the encoded offset sits.
    // With 8-byte pointers, slot 3 lies at byte 24 and is encoded as 25, and (25 - 1) / 8 gives 3
    // again.
    uintptr_t word;
    std::memcpy(&word, &method, sizeof word);
    return (word - 1) / sizeof(void*);
}

TEST_F(StdDevTest, InterfaceSlotsAndIds) {
    using I = IQxOrvStandardDeviation;
    // Listed in the order the interface has to keep. Binary callers reach a method by its slot, so
    // moving one in the declaration would make them call another.
    const size_t slots[] = {Slot(&I::Reset), Slot(&I::setChannelValue), Slot(&I::setChannelValueUnit),
                            Slot(&I::getChannelOutputValue), Slot(&I::getChannelOutputValueUnit), Slot(&I::Call),
                            Slot(&I::Configure)};
    // The count starts at 3 because QueryInterface, AddRef and Release take the slots 0 to 2 of
    // every COM interface.
    for (size_t i = 0; i < std::size(slots); ++i) EXPECT_EQ(slots[i], i + 3);
    EXPECT_TRUE(I::kIid == (GUID{0x02041205, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(Sd::kClassId == CLSID_CQxOrvStandardDeviation);
    Sd* m = Make();
    void* itf = nullptr;
    ASSERT_EQ(Com(m)->QueryInterface(&I::kIid, &itf), S_OK);
    EXPECT_EQ(itf, static_cast<I*>(m));
    // Gives back the reference that the successful QueryInterface took.
    static_cast<I*>(itf)->Release();
    // Areas: 16-byte inputs, 12-byte outputs, no raw inputs outside cyclic mode, one result.
    const uint32_t sizes[] = {16, 12, 0, 8};
    for (uint32_t area = 0; area < 4; ++area) {
        uint32_t size = 0;  // a size query
        EXPECT_EQ(m->GetDataArea(area, 0, &size, nullptr, 0), S_OK);
        EXPECT_EQ(size, sizes[area]) << "area " << area;
    }
}

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------
TEST_F(StdDevTest, ModesGiveTheirResultsOnBothRoads) {
    // Each comes from a window of three with divisor 3: {2, 4, 4} gives a = sqrt(8 / 9), {4, 4, 5}
    // gives b = sqrt(2 / 9) and {5, 7, 9} gives c = sqrt(8 / 3). {4, 5, 5} and {5, 5, 7} give b
    // and a again.
    constexpr double a = 0.9428090415820634, b = 0.4714045207910317, c = 1.632993161855452;
    struct Case {
        const char* what;
        Settings settings;
        Samples samples;
        // One entry per sample. A moving window reports its first new value when it is full, a
        // batch only on its last sample, and the cumulative mode on every sample.
        std::vector<uint8_t> flags;
        std::vector<double> sd;
        // Wider for the samples around 1e8: their squares are near 1e16, beyond the 2^53 (about
        // 9.0e15) up to which a double holds every integer, so plain sums of squares would lose
        // the small differences asked for here. A tolerance of 0.0 demands the exact result.
        double tolerance;
    } cases[] = {
        {"moving, window 3", {1, 0, 1, 3}, OneChannel(kData), {0, 0, 1, 1, 1, 1, 1, 1}, {0, 0, a, 0, b, b, a, c}, 1e-9},
        {"moving, window 3, far from zero", {1, 0, 1, 3}, OneChannel(kData, 1e8), {0, 0, 1, 1, 1, 1, 1, 1},
         {0, 0, a, 0, b, b, a, c}, 1e-6},
        {"moving, window 1", {1, 0, 1, 1}, OneChannel({3, -7, 1e9}), {1, 1, 1}, {0, 0, 0}, 0.0},
        {"batch of 3: new values on samples 3 and 6 only", {1, 0, 2, 3}, OneChannel(kData), {0, 0, 1, 0, 0, 1, 0, 0},
         {0, 0, a, a, a, b, b, b}, 1e-9},
        {"cumulative, population", {1, 0, 3, 0}, OneChannel(kData), {1, 1, 1, 1, 1, 1, 1, 1},
         {0, 1, a, 0.8660254037844386, 0.9797958971132712, 1, 1.3997084244475302, 2.0}, 1e-12},
        {"cumulative, sample correction", {1, 1, 3, 0}, OneChannel(kData), {1, 1, 1, 1, 1, 1, 1, 1},
         {0, 1.4142135623730951, 1.1547005383792515, 1, 1.0954451150103321, 1.0954451150103321, 1.5118578920369088,
          2.138089935299395},
         1e-12},
        {"cumulative, population, far from zero", {1, 0, 3, 0}, OneChannel({1, 2, 3}, 1e8), {1, 1, 1},
         {0, 0.5, 0.816496580927726}, 1e-6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const Trace method = MethodRoad(k.settings, k.samples);
        const Trace cyclic = CyclicRoad(k.settings, k.samples);
        // The roads are compared with each other first, so the numbers below need checking on the
        // method trace only.
        ExpectSameTrace(method, cyclic);
        ASSERT_EQ(method.flags.size(), k.flags.size());
        for (size_t i = 0; i < k.flags.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "sample " << i + 1);
            EXPECT_EQ(method.codes[i], S_OK);
            EXPECT_EQ(method.flags[i], k.flags[i]);
            EXPECT_NEAR(method.sd[i][0], k.sd[i], k.tolerance);
        }
    }
}

TEST_F(StdDevTest, RandomChannelsAgreeOnBothRoadsAndWithATwoPassReference) {
    // The fixed seed makes every run use the same samples, so a failing step can be reproduced.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> noise(0.0, 3.0);
    constexpr uint32_t kChannels = 3, kSteps = 400, kWindow = 17;
    Samples samples(kSteps, std::vector<double>(kChannels));
    for (uint32_t i = 0; i < kSteps; ++i)
        for (uint32_t c = 0; c < kChannels; ++c) samples[i][c] = 1e6 * c + noise(rng);
    // Step and channel count from 0 here: this is the second channel at step 50.
    samples[50][1] = kNaN;   // every channel holds
    samples[90][2] = kInf;   // channel 3 is not finite while the sample is in its window
    for (uint16_t mode = 1; mode <= 3; ++mode) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        // Correction 1 gives the divisor n - 1, which the reference below matches with kWindow - 1
        // = 16.
        const Settings s{kChannels, 1, mode, kWindow};
        const Trace method = MethodRoad(s, samples);
        ExpectSameTrace(method, CyclicRoad(s, samples));
        // The batch and cumulative modes are only checked for agreement between the roads; the
        // reference below is built for moving windows.
        if (mode != 1) continue;
        // Moving windows against a two-pass sample standard deviation of the
        // steps taken (the NaN step is not taken).
        std::vector<std::vector<double>> taken(kChannels);
        for (uint32_t i = 0; i < kSteps; ++i) {
            if (i == 50) {
                EXPECT_EQ(method.flags[i], 0);
                // The held step repeats the results of step 49 exactly. Comparing with == works
                // here because the infinity, and with it the first NaN result, comes only at step
                // 90.
                EXPECT_EQ(method.sd[i], method.sd[i - 1]);
                continue;
            }
            for (uint32_t c = 0; c < kChannels; ++c) taken[c].push_back(samples[i][c]);
            // Every taken step adds one value to each channel, so the length of the first stands
            // for all. The first full window is reached at step 16.
            if (taken[0].size() < kWindow) continue;
            for (uint32_t c = 0; c < kChannels; ++c) {
                // Points at the last 17 taken samples, which close up over the skipped NaN step:
                // at step 51 the window holds steps 34 to 49 and step 51.
                const double* w = taken[c].data() + taken[c].size() - kWindow;
                double mean = 0, ss = 0;
                for (uint32_t k = 0; k < kWindow; ++k) mean += w[k] / kWindow;
                for (uint32_t k = 0; k < kWindow; ++k) ss += (w[k] - mean) * (w[k] - mean);
                // The infinity enters at step 90 and is still the oldest of 17 samples at step
                // 106, so the range ends before 107. The skipped step 50 lies too far back to
                // shift this count. These steps need isnan, as EXPECT_NEAR fails on a NaN.
                const bool infInWindow = c == 2 && i >= 90 && i < 90 + kWindow;
                if (infInWindow)
                    EXPECT_TRUE(std::isnan(method.sd[i][c])) << "step " << i;
                else
                    EXPECT_NEAR(method.sd[i][c], std::sqrt(ss / (kWindow - 1)), 1e-9) << "step " << i << " channel " << c;
            }
        }
    }
}

// Running sums that took in an infinity cannot drop it by subtraction, since infinity minus
// infinity is NaN. This test therefore checks that results turn finite again as soon as the
// infinite sample has left.
TEST_F(StdDevTest, AnInfiniteSampleCountsOnlyWhileInTheMovingWindow) {
    const Trace t = MethodRoad({1, 0, 1, 3}, OneChannel({1, 2, kInf, 3, 4, 5, 6}));
    const std::vector<uint8_t> flags = {0, 0, 1, 1, 1, 1, 1};
    EXPECT_EQ(t.flags, flags);
    // The windows {1, 2, inf}, {2, inf, 3} and {inf, 3, 4}. Their flags are still 1: a NaN result
    // counts as a new value, unlike a NaN input.
    for (size_t i = 2; i < 5; ++i) EXPECT_TRUE(std::isnan(t.sd[i][0])) << "sample " << i + 1;
    EXPECT_NEAR(t.sd[5][0], 0.816496580927726, 1e-12) << "the infinity has left: {3, 4, 5}";
    EXPECT_NEAR(t.sd[6][0], 0.816496580927726, 1e-12);
}

TEST_F(StdDevTest, ANaNOnAnyChannelHoldsEveryOutput) {
    Sd* m = Make(2);
    ASSERT_EQ(m->Configure(0, 3, 0), S_OK);
    uint8_t flag = 0;
    for (const auto& step : Samples{{1, 10}, {3, 20}}) {
        ASSERT_EQ(Set(m, step), S_OK);
        ASSERT_EQ(m->Call(&flag), S_OK);
    }
    ASSERT_EQ(Results(m), (std::vector<double>{1, 5}));
    ASSERT_EQ(Set(m, {5, kNaN}), S_OK) << "a NaN is taken";
    EXPECT_EQ(m->Call(&flag), S_OK);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(Results(m), (std::vector<double>{1, 5})) << "channel 1 did not step either";
    // Channel 1 gets its 5 again. Had the refused step counted it already, {1, 3, 5, 5} would give
    // about 1.658 instead of the 1.633 expected below.
    ASSERT_EQ(Set(m, {5, 30}), S_OK);
    EXPECT_EQ(m->Call(&flag), S_OK);
    EXPECT_EQ(flag, 1);
    EXPECT_NEAR(Results(m)[0], 1.632993161855452, 1e-12) << "{1, 3, 5}";
    EXPECT_NEAR(Results(m)[1], 8.16496580927726, 1e-12) << "{10, 20, 30}";
}

// ---------------------------------------------------------------------------
// Units
// ---------------------------------------------------------------------------
TEST_F(StdDevTest, ValuesAreRescaledToTheFirstExponentAndANewUnitRestarts) {
    // Two different unit words; a change between them is what starts a new run.
    constexpr uint32_t kMetre = 0x1, kSecond = 0x100;
    struct In {
        double x;
        // A power of ten: 2000 with exponent -3 stands for 2, so after a first sample of 1 with
        // exponent 0 the run is {1, 2} and the result 0.5. For INT32_MIN, repeated division by ten
        // brings a 1 down to zero after some 324 steps, which leaves {1, 0} and again 0.5.
        int32_t exponent;
        uint32_t unit;
    };
    struct Case {
        const char* what;
        std::vector<In> inputs;
        double sd;
        int32_t exponent;
        uint32_t unit;
    } cases[] = {
        {"a smaller exponent is divided down", {{1, 0, kMetre}, {2000, -3, kMetre}}, 0.5, 0, kMetre},
        {"a larger exponent is multiplied up", {{1, -3, kMetre}, {0.002, 0, kMetre}}, 0.5, -3, kMetre},
        {"a new unit word restarts with its own exponent",
         {{1, 0, kMetre}, {3, 0, kMetre}, {10, -3, kSecond}, {14, -3, kSecond}}, 2.0, -3, kSecond},
        {"a zero is not rescaled", {{1, 0, kMetre}, {0, -3, kMetre}}, 0.5, 0, kMetre},
        {"an exponent far away ends in a few hundred steps", {{1, 0, kMetre}, {1, INT32_MIN, kMetre}}, 0.5, 0,
         kMetre},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A fresh module per case, because the exponent of a run's first sample decides how later
        // ones are scaled and would carry over.
        Sd* m = Make();
        ASSERT_EQ(m->Configure(0, 3, 0), S_OK);
        for (const In& in : k.inputs) {
            ASSERT_EQ(m->setChannelValueUnit(1, &in.x, 8, kTypeFloat64, in.exponent, in.unit), S_OK);
            uint8_t flag = 0;
            ASSERT_EQ(m->Call(&flag), S_OK);
        }
        // The three presets match no expected answer, so an output that the getter leaves
        // unwritten fails the checks.
        double sd = -1;
        int32_t exponent = 99;
        uint32_t unit = 99;
        ASSERT_EQ(m->getChannelOutputValueUnit(1, &sd, 8, kTypeFloat64, &exponent, &unit), S_OK);
        EXPECT_NEAR(sd, k.sd, 1e-12);
        EXPECT_EQ(exponent, k.exponent);
        EXPECT_EQ(unit, k.unit);
    }
}

// ---------------------------------------------------------------------------
// Codes
// ---------------------------------------------------------------------------
TEST_F(StdDevTest, MethodAndParameterCodes) {
    const double v = 1.0;
    double out = 0;
    int32_t e = 0;
    uint32_t u = 0;
    uint8_t flag = 0;
    struct Case {
        const char* what;
        // Gets a fresh module with two channels, so channel 3 is the first one out of range. The
        // lambdas that need a configured module call Configure themselves.
        std::function<HRESULT(Sd*)> run;
        HRESULT want;
    } cases[] = {
        {"Configure with mode 4", [](Sd* m) { return m->Configure(0, 4, 3); }, ORV_E_MODE13},
        {"mode 4 by parameter", [](Sd* m) { return SetPara<uint16_t>(Com(m), kParaSdMode, 4); }, ORV_E_MODE13},
        {"Configure moving with window 0", [](Sd* m) { return m->Configure(0, 1, 0); }, ORV_E_WINDOWZERO},
        {"Configure batch with window 0", [](Sd* m) { return m->Configure(0, 2, 0); }, ORV_E_WINDOWZERO},
        {"cumulative takes window 0", [](Sd* m) { return m->Configure(0, 3, 0); }, S_OK},
        {"window 0 by parameter in moving mode",
         [](Sd* m) {
             // The mode has to be moving before the window is written, because cumulative mode
             // would accept and store the 0.
             EXPECT_EQ(SetPara<uint16_t>(Com(m), kParaSdMode, 1), S_OK);
             return SetPara<uint32_t>(Com(m), kParaSdWindow, 0);
         },
         ORV_E_WINDOWZERO},
        {"a moving ring beyond 32 bits by Configure", [](Sd* m) { return m->Configure(0, 1, 0x20000000); },
         ORV_E_WINDOWZERO},
        {"a moving ring beyond 32 bits by parameter",
         [](Sd* m) {
             EXPECT_EQ(SetPara<uint16_t>(Com(m), kParaSdMode, 1), S_OK);
             // A ring of 0x20000000 values of 8 bytes takes 2^32 bytes, one more than 32 bits can
             // count, while 0x1FFFFFFF values take 0xFFFFFFF8 and fit. The refusal uses the same
             // code as a window of 0.
             return SetPara<uint32_t>(Com(m), kParaSdWindow, 0x20000000);
         },
         ORV_E_WINDOWZERO},
        {"the largest moving ring is no size fault",
         [](Sd* m) {
             EXPECT_EQ(SetPara<uint16_t>(Com(m), kParaSdMode, 3), S_OK);
             return SetPara<uint32_t>(Com(m), kParaSdWindow, 0x1FFFFFFF);  // cumulative: stored, no ring
         },
         S_OK},
        {"channel count 0", [](Sd* m) { return SetPara<uint32_t>(Com(m), kParaSdChannels, 0); }, ORV_E_CHANNELCOUNT},
        {"a channel count whose areas pass 32 bits",
         [](Sd* m) { return SetPara<uint32_t>(Com(m), kParaSdChannels, 0x20000000); }, ORV_E_CHANNELCOUNT},
        {"Call before Configure", [&](Sd* m) { return m->Call(&flag); }, ORV_E_NOTCONFIGURED},
        {"setChannelValue before Configure", [&](Sd* m) { return m->setChannelValue(1, &v, 8, 14); },
         ORV_E_NOTCONFIGURED},
        {"setChannelValue on channel N+1",
         [&](Sd* m) {
             m->Configure(0, 3, 0);
             return m->setChannelValue(3, &v, 8, 14);
         },
         ORV_E_INPUTCHANNEL},
        {"setChannelValue with null data and a bad channel",
         [&](Sd* m) {
             // Two faults at once pin down the order of the checks: here the null pointer is
             // reported before the channel.
             m->Configure(0, 3, 0);
             return m->setChannelValue(3, nullptr, 8, 14);
         },
         ORV_E_NULLARG},
        {"setChannelValueUnit with null data and a bad channel",
         [&](Sd* m) {
             // The variant with a unit checks in the other order and reports the channel first, so
             // the two methods cannot simply share one argument check.
             m->Configure(0, 3, 0);
             return m->setChannelValueUnit(3, nullptr, 8, 14, 0, 0);
         },
         ORV_E_INPUTCHANNEL},
        {"setChannelValue of an unknown type",
         [&](Sd* m) {
             m->Configure(0, 3, 0);
             return m->setChannelValue(1, &v, 8, 16);
         },
         ORV_E_TYPENOTSUPPORTED},
        {"setChannelValue with a size below the type's",
         [&](Sd* m) {
             m->Configure(0, 3, 0);
             return m->setChannelValue(1, &v, 4, 14);
         },
         ORV_E_INPUTRANGE},
        {"getChannelOutputValue of channel N+1",
         [&](Sd* m) {
             m->Configure(0, 3, 0);
             return m->getChannelOutputValue(3, &out, 8, 14);
         },
         ORV_E_OUTPUTCHANNEL},
        {"getChannelOutputValue into 4 bytes",
         [&](Sd* m) {
             m->Configure(0, 3, 0);
             return m->getChannelOutputValue(1, &out, 4, 14);
         },
         ORV_E_OUTPUTSIZE},
        {"getChannelOutputValue as f32",
         [&](Sd* m) {
             m->Configure(0, 3, 0);
             // The size of 8 is large enough, so the answer can only come from the type code:
             // results are not handed out as f32.
             return m->getChannelOutputValue(1, &out, 8, 13);
         },
         ORV_E_TYPENOTSUPPORTED},
        {"getChannelOutputValueUnit without a unit pointer",
         [&](Sd* m) {
             m->Configure(0, 3, 0);
             return m->getChannelOutputValueUnit(1, &out, 8, 14, &e, nullptr);
         },
         ORV_E_NULLARG},
        {"getChannelOutputValueUnit of channel 2",
         [&](Sd* m) {
             // Channel 2 is the last valid one, and no sample has been given yet: reading right
             // after Configure is allowed.
             m->Configure(0, 3, 0);
             return m->getChannelOutputValueUnit(2, &out, 8, 14, &e, &u);
         },
         S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sd* m = Make(2);
        EXPECT_EQ(c.run(m), c.want);
    }
}

TEST_F(StdDevTest, ModeWithWindowZeroGetsWindowOneAndConfigures) {
    Sd* m = Make();
    IQxComObject* com = Com(m);
    ASSERT_EQ(SetPara<uint32_t>(com, kParaSdWindow, 0), S_OK) << "cumulative: window 0 is taken";
    ASSERT_EQ(SetPara<uint16_t>(com, kParaSdMode, 1), S_OK);
    // The length goes in as the size of the buffer that data points to, here the four bytes of
    // window.
    uint32_t window = 99, length = 4;
    void* data = &window;
    ASSERT_EQ(com->QxGetObjPara(kParaSdWindow, &length, &data, 0), S_OK);
    EXPECT_EQ(window, 1u);
    // Window 1: every sample is a new value of 0.
    for (double x : {3.0, 5.0}) {
        ASSERT_EQ(Set(m, {x}), S_OK);
        uint8_t flag = 0;
        // Configure is never called in this test: writing the mode parameter is enough to make the
        // module ready for Call.
        ASSERT_EQ(m->Call(&flag), S_OK);
        EXPECT_EQ(flag, 1);
        EXPECT_EQ(Results(m)[0], 0.0);
    }
}

TEST_F(StdDevTest, ChannelCountOnlyBeforeSafeopAndSizeListAtSafeop) {
    {
        SCOPED_TRACE("channel count written in SAFEOP is ignored");
        Sd* m = Make(2);
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        // The write answers S_OK although it has no effect, so only reading the count back shows
        // that it was ignored.
        EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaSdChannels, 5), S_OK);
        uint32_t n = 0, length = 4;
        void* data = &n;
        ASSERT_EQ(Com(m)->QxGetObjPara(kParaSdChannels, &length, &data, 0), S_OK);
        EXPECT_EQ(n, 2u);
        EXPECT_EQ(m->Channels(), 2u);
    }
    struct Case {
        const char* what;
        std::vector<uint32_t> pairs;  // empty: none given
        HRESULT want;
        uint32_t area2;  // bytes: sized whenever the third pair matches
    } cases[] = {
        {"no size list", {}, ORV_E_AREASIZELIST, 0},
        {"three pairs", {0, 16, 1, 12, 2, 16}, ORV_E_AREASIZELIST, 0},
        {"area 2 with the wrong size", {0, 16, 1, 12, 2, 8, 3, 16}, ORV_E_AREASIZEMISMATCH, 0},
        {"area 3 with the wrong size", {0, 16, 1, 12, 2, 16, 3, 24}, ORV_E_AREASIZEMISMATCH, 16},
        {"another area in the fourth pair", {0, 16, 1, 12, 2, 16, 4, 16}, ORV_E_AREASIZELIST, 16},
        {"both wrong: the fourth pair's code", {0, 16, 1, 12, 5, 16, 3, 8}, ORV_E_AREASIZEMISMATCH, 0},
        {"the first two pairs are not looked at", {9, 1, 9, 1, 2, 16, 3, 16}, S_OK, 16},
    };
    // With two channels, areas 2 and 3 need 16 bytes each. The third pair is handled before the
    // fourth, so area 2 can be sized although the list is refused in the end; when both pairs are
    // wrong, the code of the fourth one is returned.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Sd* m = Make(2);
        ASSERT_EQ(SetPara<uint8_t>(Com(m), kParaCyclic, 1), S_OK);
        if (!c.pairs.empty()) {
            ASSERT_EQ(SizeList(m, c.pairs), S_OK);
        }
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), c.want);
        uint32_t state = 0;
        Com(m)->GetObjState(&state);
        // A refused transition leaves the module in PREOP.
        EXPECT_EQ(state, c.want == S_OK ? QX_STATE_SAFEOP : QX_STATE_PREOP);
        uint32_t size = 0;
        EXPECT_EQ(m->GetDataArea(2, 0, &size, nullptr, 0), S_OK);
        EXPECT_EQ(size, c.area2);
    }
    Sd* m = Make();
    uint32_t size = 0;
    // The areas run from 0 to 3, so 4 is the first invalid number.
    EXPECT_EQ(m->GetDataArea(4, 0, &size, nullptr, 0), QX_E_INVALIDPARAM);
}

TEST_F(StdDevTest, WhileRegisteredInputsCallAndReadersAreRefusedResetAndConfigureRun) {
    Sd* m = MakeCyclic({1, 0, 3, 0});
    ASSERT_EQ(Cycle(m, {4.0}), S_OK);
    ASSERT_EQ(Cycle(m, {6.0}), S_OK);
    // {4, 6} has mean 5 and standard deviation 1. The 100 offered below must not enter this run.
    ASSERT_EQ(AreaResults(m)[0], 1.0);
    const double v = 100.0;
    double out = -1;
    uint8_t flag = 7;
    EXPECT_EQ(m->setChannelValue(1, &v, 8, kTypeFloat64), ORV_E_INCYCLICMODE);
    EXPECT_EQ(m->setChannelValueUnit(1, &v, 8, kTypeFloat64, 0, 0), ORV_E_INCYCLICMODE);
    EXPECT_EQ(m->Call(&flag), ORV_E_INCYCLICMODE);
    EXPECT_EQ(m->getChannelOutputValue(1, &out, 8, kTypeFloat64), ORV_E_INCYCLICMODE);
    EXPECT_EQ(out, -1);
    EXPECT_EQ(AreaResults(m)[0], 1.0) << "outputs stand";
    EXPECT_EQ(m->Reset(), S_OK);
    // Reset clears the result area at once, without waiting for a cycle.
    EXPECT_EQ(AreaResults(m)[0], 0.0);
    EXPECT_EQ(m->Configure(0, 2, 2), S_OK) << "batches of 2 from now on";
    // Configure took effect without leaving the task: the first sample of the batch raises no
    // flag, the second completes {1, 3} and gives 1.
    ASSERT_EQ(Cycle(m, {1.0}), S_OK);
    EXPECT_EQ(AreaOf(m, 1, 1)[0], 0);
    ASSERT_EQ(Cycle(m, {3.0}), S_OK);
    EXPECT_EQ(AreaOf(m, 1, 1)[0], 1);
    EXPECT_EQ(AreaResults(m)[0], 1.0);
}

TEST_F(StdDevTest, DisabledAndResetCyclesHoldOrRestart) {
    Sd* m = MakeCyclic({2, 0, 3, 0});
    ASSERT_EQ(Cycle(m, {1, 10}), S_OK);
    ASSERT_EQ(Cycle(m, {3, 30}), S_OK);
    ASSERT_EQ(AreaResults(m), (std::vector<double>{1, 10}));
    producer.Write<uint8_t>(0, kAtEnable, 0);
    EXPECT_EQ(Cycle(m, {100, 100}), S_OK);
    EXPECT_EQ(AreaOf(m, 1, 1)[0], 0);
    EXPECT_EQ(AreaResults(m), (std::vector<double>{1, 10})) << "a disabled cycle takes no sample";
    producer.Write<uint8_t>(0, kAtEnable, 1);
    producer.Write<uint8_t>(0, kAtReset, 1);
    // Enable and reset are both set in this cycle. The reset acts first and the sample is then
    // taken, so the flag is 1 and a single sample gives 0.
    EXPECT_EQ(Cycle(m, {5, 50}), S_OK);
    EXPECT_EQ(AreaOf(m, 1, 1)[0], 1);
    EXPECT_EQ(AreaResults(m), (std::vector<double>{0, 0})) << "reset, then the first sample of a new run";
    producer.Write<uint8_t>(0, kAtReset, 0);
    EXPECT_EQ(Cycle(m, {7, 70}), S_OK);
    // {5, 7} and {50, 70}: neither the samples before the reset nor the 100s of the disabled cycle
    // are left in the run.
    EXPECT_EQ(AreaResults(m), (std::vector<double>{1, 10}));
}

// ---------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------
TEST_F(StdDevTest, FailedAllocationsAnswerNoMemoryAndLeaveTheModuleWorking) {
    Sd* m = Make();
    ASSERT_EQ(m->Configure(0, 3, 0), S_OK);
    uint8_t flag = 0;
    // The n-th allocation of a larger channel count fails, for every n, until one set-up needs no more.
    HRESULT hr = E_FAIL;
    for (uint64_t n = 1; n < 50 && hr != S_OK; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
        host.allocator.FailNth(n);
        hr = SetPara<uint32_t>(Com(m), kParaSdChannels, 4);
        // Disarmed before anything else runs, so the failure can only hit the parameter write
        // under test.
        host.allocator.FailNth(0);
        if (hr == S_OK) break;
        // A refused count must leave the old set-up usable, including its configuration: the
        // module still takes a sample and steps without a new Configure.
        EXPECT_EQ(hr, ORV_E_NOMEMORY);
        EXPECT_EQ(m->Channels(), 1u);
        ASSERT_EQ(Set(m, {2.0}), S_OK) << "the count was not taken: still one configured channel";
        EXPECT_EQ(m->Call(&flag), S_OK);
    }
    ASSERT_EQ(hr, S_OK);
    EXPECT_EQ(m->Channels(), 4u);
    // The accepted count, unlike a refused one, drops the earlier configuration.
    EXPECT_EQ(m->Call(&flag), ORV_E_NOTCONFIGURED) << "a new set-up waits for Configure";

    host.allocator.FailNth(1);
    EXPECT_EQ(m->Configure(0, 1, 1000), ORV_E_NOMEMORY) << "the first channel's ring";
    host.allocator.FailNth(0);
    EXPECT_EQ(m->Call(&flag), ORV_E_NOTCONFIGURED) << "not configured before either";
    EXPECT_EQ(m->Configure(0, 1, 1000), S_OK);
    EXPECT_EQ(Set(m, {1, 2, 3, 4}), S_OK);
    EXPECT_EQ(m->Call(&flag), S_OK);
}

// A moving window grows past the short windows (its exact sums and their
// watch sized then, the first time), grows or shrinks while exact sums catch
// up after a burst: every allocation of that set-up refused in turn, the
// module answers no memory and goes on with the window it had, sample for
// sample as a twin that was never asked; then the new window is taken and
// serves.
TEST_F(StdDevTest, RefusedWindowKeepsTheWindowItHad) {
    const struct {
        uint32_t from, to;
        uint32_t warm;  // steps before the refusals, the last few a burst of 1e300
        uint32_t burst;
        uint64_t refusals;  // at least
    } cases[] = {{16, 1000, 20, 0, 3}, {1000, 2000, 1010, 4, 2}, {1000, 40, 1010, 4, 1}, {40, 33, 60, 2, 2}};
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << "window " << k.from << " to " << k.to);
        Sd* m = Make();
        // Gets the same samples but no refused Configure, so any trace a refusal leaves in m shows
        // up as a difference in bits.
        Sd* twin = Make();
        ASSERT_EQ(m->Configure(0, 1, k.from), S_OK);
        ASSERT_EQ(twin->Configure(0, 1, k.from), S_OK);
        double x = 1.0;
        uint32_t steps = 0;
        auto step = [&] {
            // Keeps the fractional part of x * 1.37 and adds 0.5, which gives repeatable values
            // from 0.5 up to below 1.5: 1.0 leads to 0.87, then to about 0.692.
            x = x * 1.37 - std::floor(x * 1.37) + 0.5;
            // Picks the last k.burst steps of the warm-up: for 1010 and 4 these are the steps 1006
            // to 1009, and a burst of 0 picks none. The square of 1e300 is far beyond the range of
            // a double.
            const double v = steps + k.burst >= k.warm && steps < k.warm ? 1e300 * x : x;
            ++steps;
            uint8_t flag = 0, twinFlag = 0;
            EXPECT_EQ(Set(m, {v}), S_OK);
            EXPECT_EQ(Set(twin, {v}), S_OK);
            EXPECT_EQ(m->Call(&flag), S_OK);
            EXPECT_EQ(twin->Call(&twinFlag), S_OK);
            EXPECT_EQ(flag, twinFlag);
            const double a = Results(m)[0], b = Results(twin)[0];
            EXPECT_TRUE(SameDouble(a, b)) << a << " vs " << b << ", step " << steps;
        };
        for (uint32_t i = 0; i < k.warm; ++i) step();
        HRESULT hr = E_FAIL;
        uint64_t refusals = 0;
        for (uint64_t n = 1; n < 50 && hr != S_OK; ++n) {
            SCOPED_TRACE(testing::Message() << "allocation " << n << " fails");
            host.allocator.FailNth(n);
            hr = m->Configure(0, 1, k.to);
            host.allocator.FailNth(0);
            // Leaves before the steps below, because m already has the new window here while the
            // twin still has the old one.
            if (hr == S_OK) break;
            ++refusals;
            EXPECT_EQ(hr, ORV_E_NOMEMORY);
            // Both modules move on after each refusal, so damage that only appears when samples
            // enter or leave the window is caught as well.
            for (int i = 0; i < 3; ++i) step();
        }
        ASSERT_EQ(hr, S_OK);
        EXPECT_GE(refusals, k.refusals) << "ring, watch and exact sums each refused once";
        // The twin has to switch before the next step. Both have then seen the same samples and
        // change windows at the same point, so they must stay equal.
        ASSERT_EQ(twin->Configure(0, 1, k.to), S_OK);
        // Enough steps to fill the new window and then push 100 samples out of it, which also
        // drives any burst out.
        for (uint32_t i = 0; i < k.to + 100; ++i) step();
    }
}

}  // namespace
