// Sequential k-means: sequential and batch learning (bit-exact), the
// initialisation modes, the codes, areas kept since SAFEOP, the cyclic inputs
// on both roads, the parameter writes and the parameter callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/learning/orvsequentialkmeans.h"
#include "tests/base/probemodule.h"
#include "tests/learning/callbackcases.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;
using qxprobe::SlotOf;
using Km = CQxOrvSequentialKMeans;
using QxOrvantaLibrary::RandomOffset;

// The three ids tell the producer, the task and the modules under test apart. The fixture's
// constructor hands them to the host road.
constexpr uint32_t kProducerId = 0x01020073, kTaskId = 0x02010073, kFirstModuleId = 0x01010340;
// The time is written as a 64-bit value and fills bytes 0 to 7, so the one-byte flags start at 8.
// Moving the time or widening a flag would make them overlap.
constexpr uint32_t kAtTime = 0, kAtTrain = 8, kAtEnable = 9, kAtReset = 10;  // producer area 0
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using qxprobe::Com;

// Compares bit patterns because == would be too loose in one place and too strict in another: it
// takes 0.0 and -0.0 as equal and a NaN as different from itself. Vectors of different lengths are
// unequal.
bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(b[i])) return false;
    return true;
}

using qxcallback::GetPara;

// The parameter length is in bytes, eight per double, so a vector with the wrong number of
// elements reaches the module as a wrong size. The tests use that to provoke QX_E_INVALIDSIZE.
HRESULT SetArray(IQxComObject* com, uint32_t id, const std::vector<double>& v) {
    return com->QxSetObjPara(id, static_cast<uint32_t>(8 * v.size()), v.data(), 0);
}

// The read takes the address of a pointer to the buffer, and length goes in as capacity and comes
// back as the size of the value. The caller must pass the exact element count, or the length check
// fails.
std::vector<double> GetArray(IQxComObject* com, uint32_t id, size_t n) {
    std::vector<double> v(n);
    void* p = v.data();
    uint32_t length = static_cast<uint32_t>(8 * n);
    EXPECT_EQ(com->QxGetObjPara(id, &length, &p, 0), S_OK);
    EXPECT_EQ(length, 8 * n);
    return v;
}

// What one step handed out.
struct Out {
    HRESULT hr = S_OK;
    bool newResult = false;
    uint32_t index = 0;
    double distance = 0.0;
    std::vector<double> centres;
};

// Drives the same algorithm on two roads. The method road calls setChannelValue and Call directly;
// the cyclic road sets parameters, links the producer and lets the task run. Step and Cycle both
// return an Out, so a test can hold the two roads against one set of expected values.
class KMeansTest : public qxprobe::HostRoadTest {
protected:
    KMeansTest()
        : HostRoadTest({.producerId = kProducerId, .taskId = kTaskId, .areas = {16}, .timeAt = kAtTime,
                        .enableAt = kAtEnable, .resetAt = kAtReset, .firstModuleId = kFirstModuleId,
                        .name = "kmeans"}) {}

    Km* Make() { return HostRoadTest::Make<Km>(); }
    // The list is a flat run of pairs, area number then size in bytes, four bytes each. Four areas
    // therefore give eight numbers and 32 bytes.
    static HRESULT SizeList(Km* m, std::vector<uint32_t> pairs) {
        return Com(m)->QxSetObjPara(kParaAreaSizeList, static_cast<uint32_t>(pairs.size() * 4), pairs.data(), 0);
    }
    // Method road: Init, Configure, bounds (mode 1 or 2) on every channel.
    Km* MakeMethod(uint32_t n, uint32_t k, uint32_t b, uint32_t limit, uint16_t mode, double lower, double upper) {
        // The order matters: Init fixes N and K, Configure selects the mode, and only then can
        // bounds be checked against both. With mode 3 setInitialBounds would answer
        // ORV_E_CLUSTERMODE.
        Km* m = Make();
        EXPECT_EQ(m->Init(n, k, b), S_OK);
        EXPECT_EQ(m->Configure(limit, mode), S_OK);
        const std::vector<double> lo(n, lower), hi(n, upper);
        EXPECT_EQ(m->setInitialBounds(lo.data(), 8 * n, hi.data(), 8 * n), S_OK);
        return m;
    }
    // Cyclic road with the same settings through parameters; time, train,
    // enable and reset linked to the producer (train only when linkTrain).
    Km* MakeCyclic(uint32_t n, uint32_t k, uint32_t b, uint32_t limit, uint16_t mode, double lower, double upper,
                   bool linkTrain = true) {
        Km* m = Make();
        IQxComObject* com = Com(m);
        ToTask(com);
        // The channel count goes first because the bound arrays written further down must have
        // exactly n elements.
        EXPECT_EQ(SetPara(com, kParaKmChannels, n), S_OK);
        EXPECT_EQ(SetPara(com, kParaKmClusters, k), S_OK);
        EXPECT_EQ(SetPara(com, kParaKmBatch, b), S_OK);
        EXPECT_EQ(SetPara(com, kParaKmLimit, limit), S_OK);
        EXPECT_EQ(SetPara<uint16_t>(com, kParaKmMode, mode), S_OK);
        // The upper bound is first raised to 1e6 because each single write must leave lower below
        // upper. With the default upper bound of 1000, a wanted lower bound of 1000 or more would
        // be refused before the wanted upper one arrived.
        EXPECT_EQ(SetArray(com, kParaKmUpper, std::vector<double>(n, 1e6)), S_OK);
        EXPECT_EQ(SetArray(com, kParaKmLower, std::vector<double>(n, lower)), S_OK);
        EXPECT_EQ(SetArray(com, kParaKmUpper, std::vector<double>(n, upper)), S_OK);
        const std::vector<uint16_t> types(n, kTypeFloat64);
        EXPECT_EQ(com->QxSetObjPara(kParaTypeCode1, 2 * n, types.data(), 0), S_OK);
        // Areas 2 and 3 must match the settings exactly: one double per channel, and one per
        // channel and cluster. For n = 1 and k = 2 that is 8 and 16 bytes; other sizes stop the
        // change to SAFEOP.
        EXPECT_EQ(SizeList(m, {0, 16, 1, 16, 2, 8 * n, 3, 8 * n * k}), S_OK);
        if (linkTrain)
            LinkFrame(com, {kAtTrain});
        else
            LinkFrame(com);
        EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        // Expects this module to be the only cyclic one. A test that builds several must therefore
        // take the earlier one back to SAFEOP before calling MakeCyclic again.
        EXPECT_EQ(task.CyclicModules(), 1u);
        // The flag is set even when train is not linked; such a module does not see it.
        producer.Write<uint8_t>(0, kAtTrain, 1);
        return m;
    }
    // Asks twice, first for the size without a pointer and then for the address with that size. An
    // empty area gives a null pointer, which callers must check before copying.
    static uint8_t* AreaOf(Km* m, uint32_t area, uint32_t* bytes) {
        void* p = nullptr;
        uint32_t size = 0;
        EXPECT_EQ(m->GetDataArea(area, 0, &size, nullptr, 0), S_OK);
        if (size) {
            EXPECT_EQ(m->GetDataArea(area, 0, &size, &p, 0), S_OK);
        }
        if (bytes) *bytes = size;
        return static_cast<uint8_t*>(p);
    }
    static Out Step(Km* m, const std::vector<double>& x, bool train = true, size_t centres = 0) {
        // Channels are numbered from 1, hence c + 1. A NaN is accepted here as well; it takes
        // effect in Call, which then reports no new result.
        for (uint32_t c = 0; c < x.size(); ++c) EXPECT_EQ(m->setChannelValue(c + 1, &x[c], 8, kTypeFloat64), S_OK);
        Out o;
        // The buffer is K N doubles unless the caller asks for another count to provoke a size
        // error. The filling of -7 shows up in a comparison if Call leaves the buffer untouched.
        o.centres.assign(centres ? centres : m->Algorithm().Clusters() * m->Algorithm().Channels(), -7.0);
        o.hr = m->Call(train, &o.newResult, &o.index, &o.distance, o.centres.data(),
                       static_cast<uint32_t>(8 * o.centres.size()));
        return o;
    }
    // The host's part of a cycle: values into area 2, a time (grown unless given), then the task.
    Out Cycle(Km* m, const std::vector<double>& x, uint64_t t = 0) {
        uint32_t bytes = 0;
        uint8_t* raw = AreaOf(m, 2, &bytes);
        // The copy is limited to the smaller of the area and the vector, so a test may change the
        // channel count while the area keeps its old size.
        if (raw) std::memcpy(raw, x.data(), std::min<size_t>(bytes, 8 * x.size()));
        // An explicit t leaves the member time alone, so passing the current time repeats the last
        // stamp. A t of 0 means none was given and cannot be used as a stamp.
        producer.Write(0, kAtTime, t ? t : ++time);
        // The count is taken right before the task runs, so allocations made by the test's own
        // preparations do not enter the comparison.
        const uint64_t before = host.allocator.Allocations();
        Out o;
        o.hr = task.RunCycle();
        EXPECT_EQ(host.allocator.Allocations(), before) << "the cyclic road allocates nothing";
        KMeansOutputs out;
        // The results are read from the areas, not from a method, since getResults is refused
        // while the module is registered. The copy into a local struct avoids reading the raw
        // bytes through a cast pointer.
        std::memcpy(&out, AreaOf(m, 1, nullptr), sizeof out);
        o.newResult = out.newValue != 0;
        o.index = out.clusterIndex;
        o.distance = out.distance;
        uint8_t* centres = AreaOf(m, 3, &bytes);
        // The number of centres follows the size of area 3, not the algorithm's K and N. The two
        // differ when Init runs after the areas were laid out.
        o.centres.resize(bytes / 8);
        if (bytes) std::memcpy(o.centres.data(), centres, bytes);
        return o;
    }

    // Shared by the cyclic modules of one test and not set back between them, so a newly built
    // module also starts with a stamp that grows.
    uint64_t time = 0;
};

TEST_F(KMeansTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvSequentialKMeans;
    // Pins the order of the virtual methods, which callers of the binary interface depend on. In
    // COM slots 0 to 2 belong to IUnknown, so the first own method sits at 3; inserting or
    // reordering a method breaks this test.
    EXPECT_EQ(SlotOf(&I::Reset), 3u);
    EXPECT_EQ(SlotOf(&I::Init), 4u);
    EXPECT_EQ(SlotOf(&I::setChannelValue), 5u);
    EXPECT_EQ(SlotOf(&I::Call), 6u);
    EXPECT_EQ(SlotOf(&I::getResults), 7u);
    EXPECT_EQ(SlotOf(&I::checkOutputSize), 8u);
    EXPECT_EQ(SlotOf(&I::Configure), 9u);
    EXPECT_EQ(SlotOf(&I::setInitialBounds), 10u);
    EXPECT_EQ(SlotOf(&I::setInitialClusterCenters), 11u);
    EXPECT_TRUE(I::kIid == (GUID{0x02041102, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(Km::kClassId == CLSID_CQxOrvSequentialKMeans);

    Km* m = Make();
    for (uint32_t area : {0u, 1u, 2u, 3u, 4u}) {
        uint32_t size = 0;
        EXPECT_EQ(m->GetDataArea(area, 0, &size, nullptr, 0), area < 4 ? S_OK : QX_E_INVALIDPARAM);
        // Area 3 already has its K N 8 = 2 · 1 · 8 = 16 bytes, while area 2 stays empty until
        // SAFEOP. Area 4 is refused and leaves size at 0.
        EXPECT_EQ(size, (std::vector<uint32_t>{16, 16, 0, 16, 0}[area])) << area;
    }
    EXPECT_EQ(AreaOf(m, 0, nullptr)[kAtEnable], 1) << "enable 1 after construction";
    void* callback = nullptr;
    ASSERT_EQ(Com(m)->QueryInterface(&IID_IQxOrvCallback, &callback), S_OK);
    EXPECT_EQ(callback, static_cast<IQxOrvCallback*>(m));
    EXPECT_EQ(static_cast<IQxOrvCallback*>(callback)->Reserved(), E_NOTIMPL);
    // Gives back the reference that the successful QueryInterface handed out.
    static_cast<IQxOrvCallback*>(callback)->Release();
    // Defaults: N 1, K 2, B 10, limit 1, mode 2; initialised, not configured.
    EXPECT_EQ(GetPara<uint32_t>(Com(m), kParaKmBatch), 10u);
    EXPECT_EQ(GetPara<uint16_t>(Com(m), kParaKmMode), 2u);
    EXPECT_EQ(GetArray(Com(m), kParaKmLower, 1), std::vector<double>{-1000.0});
    EXPECT_EQ(GetArray(Com(m), kParaKmCentres, 2), (std::vector<double>{0.0, 0.0}));
    // The size of 16 would be right for the defaults, so the code can come only from the missing
    // Configure.
    EXPECT_EQ(m->checkOutputSize(16), ORV_E_NOTCONFIGURED);
}

// Each centre is the running mean of its samples. From 0 and 10, sample 2 moves the first centre
// to 2, sample 4 to 2 + (4 - 2) / 2 = 3, and sample 6 to 3 + (6 - 3) / 3 = 4. The distance is
// measured to the moved centre, so sample 6 reports 2 and not 3.
TEST_F(KMeansTest, SequentialLearningOnBothRoads) {
    struct Row {
        double sample;
        std::vector<double> centres;
        uint32_t index;
        double distance;
    } rows[] = {
        {2, {2, 10}, 0, 0},
        {4, {3, 10}, 0, 1},
        {9, {3, 9}, 1, 0},
        {6, {4, 9}, 0, 2},  // the tie at 6 goes to index 0; the nearest is taken after learning
    };
    Km* method = MakeMethod(1, 2, 0, 1, 2, 0, 10);
    Km* cyclic = MakeCyclic(1, 2, 0, 1, 2, 0, 10);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.sample);
        const Out a = Step(method, {r.sample});
        const Out b = Cycle(cyclic, {r.sample});
        for (const Out& o : {a, b}) {
            EXPECT_EQ(o.hr, S_OK);
            EXPECT_TRUE(o.newResult);
            EXPECT_EQ(o.index, r.index);
            EXPECT_EQ(o.distance, r.distance);
            EXPECT_TRUE(SameBits(o.centres, r.centres)) << o.centres[0] << " " << o.centres[1];
        }
    }
    EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
}

// The first three samples only fill the batch, so the centres stay at 0 and 10. The fourth
// completes it and starts the passes, at most as many as the limit allows.
TEST_F(KMeansTest, BatchLearningByIterationLimit) {
    const std::vector<double> samples = {3, 5, 5.5, 10};
    struct Case {
        uint32_t limit;
        // Pass 1 puts 3 and 5 (a tie) in the first cluster, 5.5 and 10 in the second: means 4 and
        // 7.75. Pass 2 moves 5.5 over, with batch means 4.5 and 10, weighted by the total counts:
        // 4 + 0.5 · 3/5 = 4.3 and 7.75 + 2.25 · 1/3 = 8.5. Pass 3 gives 4.3 + 0.2 · 3/8 = 4.375
        // and 8.5 + 1.5 · 1/4 = 8.875.
        std::vector<double> centres;
    } cases[] = {{0, {0, 10}}, {1, {4, 7.75}}, {2, {4.3, 8.5}}, {3, {4.375, 8.875}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        Km* method = MakeMethod(1, 2, 4, c.limit, 2, 0, 10);
        Km* cyclic = MakeCyclic(1, 2, 4, c.limit, 2, 0, 10);
        for (size_t i = 0; i < samples.size(); ++i) {
            const Out a = Step(method, {samples[i]});
            const Out b = Cycle(cyclic, {samples[i]});
            const std::vector<double> want = i + 1 < samples.size() ? std::vector<double>{0, 10} : c.centres;
            for (const Out& o : {a, b}) {
                EXPECT_EQ(o.hr, S_OK);
                EXPECT_TRUE(SameBits(o.centres, want)) << i << ": " << o.centres[0] << " " << o.centres[1];
            }
            // Index and distance have no expected value here; the roads are only compared with
            // each other, again bit by bit.
            EXPECT_EQ(a.index, b.index);
            EXPECT_TRUE(SameBits({a.distance}, {b.distance}));
        }
        // Takes the module out of the task, as the next round of the loop expects to find a single
        // cyclic module.
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

TEST_F(KMeansTest, BatchPassesUntilEveryMeanHasSettled) {
    // Every pass adds its assignments to the total counts, so they tell how
    // many passes ran (limit 3, B = 2).
    struct Case {
        const char* what;
        double lower;
        std::vector<double> samples;
        // With 9 and 9.5 both samples go to the upper centre. Pass 1 moves it from 10 to 9.25,
        // pass 2 finds the mean there already. The empty cluster counts as having mean 0: at
        // centre 0 it is settled, so 2 · 2 = 4 assignments; at centre 1 it is not, so the limit
        // ends it after 3 · 2 = 6.
        std::vector<uint32_t> counts;
    } cases[] = {
        {"the means lie on the centres: one pass", 0, {0, 10}, {1, 1}},
        {"the empty cluster sits at the origin: settled in the second pass", 0, {9, 9.5}, {0, 4}},
        {"the empty cluster away from the origin never settles", 1, {9, 9.5}, {0, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Km* m = MakeMethod(1, 2, 2, 3, 2, c.lower, 10);
        Step(m, {c.samples[0]});
        const Out o = Step(m, {c.samples[1]});
        EXPECT_EQ(o.hr, S_OK);
        const auto& counts = m->Algorithm().Counts();
        EXPECT_EQ(std::vector<uint32_t>(counts.begin(), counts.end()), c.counts);
        // An empty cluster keeps its centre, even in the case where its mean of 0 differs from it.
        EXPECT_EQ(o.centres[0], c.lower);
    }
}

// Each step runs with train off, so the centres handed out are the placed ones and the sample does
// not move them.
TEST_F(KMeansTest, Initialisation) {
    // Mode 2: K = 1 in the middle, K = 3 evenly spaced.
    EXPECT_EQ(Step(MakeMethod(2, 1, 0, 1, 2, -4, 10), {0, 0}, false).centres, (std::vector<double>{3, 3}));
    // The spacing is (10 - -4) / (3 - 1) = 7, which gives -4, 3 and 10 with both bounds included.
    EXPECT_EQ(Step(MakeMethod(1, 3, 0, 1, 2, -4, 10), {0}, false).centres, (std::vector<double>{-4, 3, 10}));
    // Defaults after Configure: -1000 and 1000.
    Km* d = Make();
    ASSERT_EQ(d->Configure(1, 2), S_OK);
    EXPECT_EQ(Step(d, {0}, false).centres, (std::vector<double>{-1000, 1000}));
    // Mode 1: Configure resets twice, so a new object shows the second draw.
    Km* r = Make();
    ASSERT_EQ(r->Configure(1, 1), S_OK);
    // Each centre is the lower bound plus a whole offset below the width of 2000: -1000 + 1238 =
    // 238 and -1000 + 437 = -563. The values are fixed, so an extra or missing reset in Configure
    // changes them.
    EXPECT_EQ(Step(r, {0}, false).centres, (std::vector<double>{238, -563}));
    // Bounds less than 1 apart: offset 0, the lower bound.
    Km* narrow = MakeMethod(1, 2, 0, 1, 1, 0, 0.5);
    EXPECT_EQ(Step(narrow, {0}, false).centres, (std::vector<double>{0, 0}));
    // Mode 3: the given centres.
    Km* given = Make();
    ASSERT_EQ(given->Configure(1, 3), S_OK);
    const double centres[2] = {-2.5, 7};
    ASSERT_EQ(given->setInitialClusterCenters(centres, 16), S_OK);
    EXPECT_EQ(Step(given, {0}, false).centres, (std::vector<double>{-2.5, 7}));
    // Two clusters on one channel need 16 bytes; 8 bytes hold a single centre.
    EXPECT_EQ(given->setInitialClusterCenters(centres, 8), ORV_E_INPUTRANGE);
    // Bounds belong to modes 1 and 2 and given centres to mode 3. The method refuses the wrong
    // kind with a code, whereas the parameter write ignores it and answers S_OK.
    EXPECT_EQ(given->setInitialBounds(centres, 8, centres + 1, 8), ORV_E_CLUSTERMODE);
    EXPECT_EQ(narrow->setInitialClusterCenters(centres, 16), ORV_E_CLUSTERMODE);
}

// The offset is r modulo the width cut to a whole number: 32767 mod 100 = 67, and 1000.9 counts as
// 1000, so 1234 gives 234. A width of 0 must be caught before the division and gives 0.
TEST_F(KMeansTest, RandomOffsets) {
    struct Case {
        uint32_t r;
        double lower, upper;
        int32_t want;
    } cases[] = {
        {38, -1000, 1000, 38},
        {32767, 0, 100, 67},
        {32767, 0, 0.5, 0},             // width 0
        {32767, 0, 1.9, 0},             // width 1
        {1234, -1e10, 1e10, 1234},      // width beyond 32 bits: r unchanged
        {1234, 0, 2147483648.0, 1234},  // 2^31
        {1234, 0, 2147483647.0, 1234},
        {1234, 0, 1000.9, 234},
    };
    for (const Case& c : cases) EXPECT_EQ(RandomOffset(c.r, c.lower, c.upper), c.want) << c.r << " " << c.upper;
}

TEST_F(KMeansTest, MethodCodes) {
    Km* m = Make();
    // K must lie between 1 and 1000; both ends are tried.
    EXPECT_EQ(m->Init(1, 1001, 0), ORV_E_WINDOWRANGE);
    EXPECT_EQ(m->Init(1, 1000, 0), S_OK);
    EXPECT_EQ(m->Init(1, 0, 0), ORV_E_WINDOWRANGE);
    EXPECT_EQ(m->Init(0, 2, 0), ORV_E_CHANNELCOUNT);
    // A batch must hold at least K samples, here 2. B = 0 is exempt, as it selects sequential
    // learning.
    EXPECT_EQ(m->Init(1, 2, 1), ORV_E_ARRAYLENGTHS);
    // 1000 · 600000 · 8 is 4.8e9 bytes, more than a 32-bit size can express, so the product must
    // be checked before it is narrowed.
    EXPECT_EQ(m->Init(600000, 1000, 0), ORV_E_NOMEMORY) << "K N 8 beyond 32 bits";
    // 2 · 2^28 · 8 is exactly 2^32, the first value that no longer fits. With K = 1 the centres
    // need only 2^31 bytes, so the batch alone causes the refusal.
    EXPECT_EQ(m->Init(1u << 28, 1, 2), ORV_E_NOMEMORY) << "B N 8 beyond 32 bits";
    // After the failed Init the object counts as not initialised, although an earlier Init had
    // succeeded.
    EXPECT_EQ(m->Configure(1, 2), ORV_E_NOTINITIALIZED);
    ASSERT_EQ(m->Init(1, 2, 0), S_OK);
    bool nr = true;
    uint32_t index = 0;
    double distance = 0, centres[2];
    EXPECT_EQ(m->Call(true, &nr, &index, &distance, centres, 16), ORV_E_NOTCONFIGURED) << "Call after Init";
    // The flag was set to true beforehand: a refused Call must clear it, so that a caller cannot
    // take old results for new ones.
    EXPECT_FALSE(nr);
    EXPECT_EQ(m->Configure(1, 4), ORV_E_CLUSTERMODE);
    EXPECT_EQ(m->Configure(1, 0), ORV_E_CLUSTERMODE);
    ASSERT_EQ(m->Configure(1, 2), S_OK);

    // Bounds: lower not below upper, NaN too; wrong counts.
    const double lo[2] = {0, 5}, hi[2] = {10, 5}, nan[1] = {kNaN};
    // lo + 1 and hi + 1 both point at 5, so this is the case of equal bounds.
    EXPECT_EQ(m->setInitialBounds(lo + 1, 8, hi + 1, 8), ORV_E_DEGENERATE);
    EXPECT_EQ(m->setInitialBounds(nan, 8, hi, 8), ORV_E_DEGENERATE);
    EXPECT_EQ(m->setInitialBounds(lo, 8, nan, 8), ORV_E_DEGENERATE);
    EXPECT_EQ(m->setInitialBounds(lo, 16, hi, 8), ORV_E_INPUTRANGE);
    EXPECT_EQ(m->setInitialBounds(lo, 8, nullptr, 8), ORV_E_NULLARG);
    // 15 bytes count as one double, which matches N = 1. This successful call also puts the
    // centres at 0 and 10 for the steps below.
    EXPECT_EQ(m->setInitialBounds(lo, 8, hi, 15), S_OK) << "bytes rounded down to whole doubles";

    // The centres buffer: exactly K N doubles for Call, at least for checkOutputSize.
    Out o = Step(m, {1}, true, 3);
    EXPECT_EQ(o.hr, ORV_E_OUTPUTSIZE);
    EXPECT_FALSE(o.newResult);
    EXPECT_EQ(m->checkOutputSize(24), S_OK);
    EXPECT_EQ(m->checkOutputSize(15), ORV_E_OUTPUTSIZE);
    // Reading results needs exactly 16 bytes, though checkOutputSize accepts the same 24.
    EXPECT_EQ(m->getResults(&index, &distance, centres, 24), ORV_E_OUTPUTSIZE);
    EXPECT_EQ(m->getResults(&index, &distance, nullptr, 16), ORV_E_NULLARG);
    EXPECT_EQ(m->Call(true, &nr, &index, &distance, nullptr, 16), ORV_E_NULLARG);
    EXPECT_EQ(m->Call(true, nullptr, &index, &distance, centres, 16), ORV_E_NULLARG);

    // Channel values.
    const double x = 1;
    EXPECT_EQ(m->setChannelValue(0, &x, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(m->setChannelValue(2, &x, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(m->setChannelValue(1, nullptr, 8, kTypeFloat64), ORV_E_NULLARG);
    EXPECT_EQ(m->setChannelValue(1, &x, 8, -1), ORV_E_TYPENOTSUPPORTED);
    // A NaN value is no failure: the last results again, no new result.
    Step(m, {2});
    o = Step(m, {kNaN});
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_FALSE(o.newResult);
    // The first centre is 2, so none of the refused calls above learnt the sample 1. Had one done
    // so, the centre would be (1 + 2) / 2 = 1.5.
    EXPECT_EQ(o.centres, (std::vector<double>{2, 10}));
    // Classify only.
    o = Step(m, {9}, false);
    EXPECT_EQ(o.index, 1u);
    // The nearest centre to 9 is 10, at distance 1. With training it would have moved to 9 and the
    // distance would be 0.
    EXPECT_EQ(o.distance, 1.0);
    EXPECT_EQ(o.centres, (std::vector<double>{2, 10}));
    // Reset places the centres again.
    EXPECT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(Step(m, {0}, false).centres, (std::vector<double>{0, 10}));
}

TEST_F(KMeansTest, ClusterParameters) {
    Km* m = Make();
    IQxComObject* com = Com(m);
    // The ranges of K and N are checked in INIT too, before anything is stored.
    EXPECT_EQ(SetPara(com, kParaKmClusters, 1001u), ORV_E_WINDOWRANGE);
    EXPECT_EQ(SetPara(com, kParaKmClusters, 0u), ORV_E_WINDOWRANGE);
    EXPECT_EQ(SetPara(com, kParaKmChannels, 0u), ORV_E_CHANNELCOUNT);
    EXPECT_EQ(SetPara(com, kParaKmBatch, 3u), S_OK) << "INIT: stored only";
    ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
    // Outside INIT a batch size is checked against K at once; 1 is below the default of 2
    // clusters.
    EXPECT_EQ(SetPara(com, kParaKmBatch, 1u), ORV_E_ARRAYLENGTHS);
    // K above B raises B; the write configures with the stored limit and mode.
    EXPECT_EQ(SetPara(com, kParaKmClusters, 5u), S_OK);
    // B was 3 and must not fall below K, so it follows to 5. A sequential module with B = 0 does
    // not come up here.
    EXPECT_EQ(GetPara<uint32_t>(com, kParaKmBatch), 5u);
    EXPECT_EQ(m->checkOutputSize(40), S_OK);
    EXPECT_EQ(SetPara(com, kParaKmChannels, 2u), S_OK);
    EXPECT_EQ(m->checkOutputSize(80), S_OK);
    EXPECT_EQ(m->checkOutputSize(79), ORV_E_OUTPUTSIZE);
    // A new channel count lays out the bounds again, with the default for each channel.
    EXPECT_EQ(GetArray(com, kParaKmLower, 2), (std::vector<double>{-1000, -1000}));
    uint32_t size = 0;
    EXPECT_EQ(m->GetDataArea(3, 0, &size, nullptr, 0), S_OK);
    // Before SAFEOP area 3 follows the parameters: 5 clusters · 2 channels · 8 bytes.
    EXPECT_EQ(size, 80u);
    // A B write leaves the module not configured.
    EXPECT_EQ(SetPara(com, kParaKmBatch, 0u), S_OK);
    EXPECT_EQ(m->checkOutputSize(80), ORV_E_NOTCONFIGURED);
    // Writing the limit configures the module again, so the batch size must be written before it
    // and not after.
    EXPECT_EQ(SetPara(com, kParaKmLimit, 3u), S_OK);
    EXPECT_EQ(m->checkOutputSize(80), S_OK);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaKmMode, 4), ORV_E_CLUSTERMODE);
    // SAFEOP: N and K ignored.
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    // The write answers S_OK although nothing is stored, so only reading back shows that the
    // areas' dimensions stay fixed from SAFEOP on.
    EXPECT_EQ(SetPara(com, kParaKmChannels, 3u), S_OK);
    EXPECT_EQ(SetPara(com, kParaKmClusters, 3u), S_OK);
    EXPECT_EQ(GetPara<uint32_t>(com, kParaKmChannels), 2u);
    EXPECT_EQ(GetPara<uint32_t>(com, kParaKmClusters), 5u);
}

TEST_F(KMeansTest, BoundAndCentreParameters) {
    Km* m = Make();
    ASSERT_EQ(m->Init(1, 2, 0), S_OK);
    IQxComObject* com = Com(m);
    // Mode 2: bounds place the centres (configuring first); centres written are ignored.
    EXPECT_EQ(SetArray(com, kParaKmLower, {-2}), S_OK);
    EXPECT_EQ(SetArray(com, kParaKmUpper, {2}), S_OK);
    EXPECT_EQ(Step(m, {0}, false).centres, (std::vector<double>{-2, 2}));
    EXPECT_EQ(SetArray(com, kParaKmCentres, {5, 6}), S_OK);
    // S_OK does not mean the centres were taken: in mode 2 the stored copy still reads zero.
    EXPECT_EQ(GetArray(com, kParaKmCentres, 2), (std::vector<double>{0, 0}));
    // A refused bound keeps the module's copies as the algorithm holds them.
    EXPECT_EQ(SetArray(com, kParaKmLower, {2}), ORV_E_DEGENERATE);
    EXPECT_EQ(SetArray(com, kParaKmLower, {kNaN}), ORV_E_DEGENERATE);
    EXPECT_EQ(GetArray(com, kParaKmLower, 1), std::vector<double>{-2});
    // One channel takes exactly one double; a longer array is refused, not cut.
    EXPECT_EQ(SetArray(com, kParaKmLower, {-2, -2}), QX_E_INVALIDSIZE);
    EXPECT_EQ(com->QxSetObjPara(kParaKmLower, 0, nullptr, 0), QX_E_INVALIDSIZE);
    // Mode 3 takes the centres last handed out (area 3) as the given ones.
    const Out before = Step(m, {1});
    // The sample 1 is nearer to 2 than to -2, and as the first sample of that cluster it replaces
    // the centre.
    ASSERT_EQ(before.centres, (std::vector<double>{-2, 1}));
    // Step received the centres in the caller's own buffer, so the test places them in area 3 by
    // hand, where the change to mode 3 picks them up.
    std::memcpy(AreaOf(m, 3, nullptr), before.centres.data(), 16);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaKmMode, 3), S_OK);
    EXPECT_EQ(Step(m, {0}, false).centres, (std::vector<double>{-2, 1}));
    EXPECT_EQ(SetArray(com, kParaKmLower, {-9}), S_OK) << "ignored in mode 3";
    EXPECT_EQ(GetArray(com, kParaKmLower, 1), std::vector<double>{-2});
    EXPECT_EQ(SetArray(com, kParaKmCentres, {5, 6}), S_OK);
    EXPECT_EQ(GetArray(com, kParaKmCentres, 2), (std::vector<double>{5, 6}));
    EXPECT_EQ(Step(m, {0}, false).centres, (std::vector<double>{5, 6}));
    EXPECT_EQ(SetArray(com, kParaKmCentres, {5}), QX_E_INVALIDSIZE);
    // Short read buffers learn the length.
    double one = 0;
    void* p = &one;
    uint32_t length = 8;
    EXPECT_EQ(com->QxGetObjPara(kParaKmCentres, &length, &p, 0), QX_E_INVALIDSIZE);
    // The refused read reports the needed 2 · 8 = 16 bytes, so a caller can ask again with a
    // buffer of that size.
    EXPECT_EQ(length, 16u);
}

TEST_F(KMeansTest, SizeListAtSafeop) {
    struct Case {
        const char* what;
        std::vector<uint32_t> pairs;
        // Number, order and size of the records are checked when the module goes to SAFEOP.
        // Setting the list itself succeeds in each case, so an error surfaces only at that change
        // of state.
        HRESULT want;
    } cases[] = {
        {"three records", {0, 16, 1, 16, 2, 8}, ORV_E_AREASIZELIST},
        {"record 2 not area 2", {0, 16, 1, 16, 3, 8, 3, 16}, ORV_E_AREASIZELIST},
        {"area 2 size", {0, 16, 1, 16, 2, 16, 3, 16}, ORV_E_AREASIZEMISMATCH},
        {"area 3 size", {0, 16, 1, 16, 2, 8, 3, 24}, ORV_E_AREASIZEMISMATCH},
        {"fine", {0, 16, 1, 16, 2, 8, 3, 16}, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Km* m = Make();
        ASSERT_EQ(SetPara<uint8_t>(Com(m), 0x02040001, 1), S_OK);
        ASSERT_EQ(SizeList(m, c.pairs), S_OK);
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), c.want);
        uint32_t size = 0;
        EXPECT_EQ(m->GetDataArea(2, 0, &size, nullptr, 0), S_OK);
        // After a refused change area 2 must still be empty, so no half-built areas are left
        // behind.
        EXPECT_EQ(size, c.want == S_OK ? 8u : 0u);
    }
}

TEST_F(KMeansTest, AreasKeptSinceSafeop) {
    Km* m = MakeCyclic(1, 2, 0, 1, 2, 0, 10);
    ASSERT_EQ(Cycle(m, {3}).hr, S_OK);
    // Kept to show later that the area was not allocated anew; a pointer held outside must stay
    // valid across SAFEOP and OP.
    uint8_t* area3 = AreaOf(m, 3, nullptr);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    // More channels than area 2 holds: no step.
    ASSERT_EQ(m->Init(3, 2, 0), S_OK);
    ASSERT_EQ(m->Configure(1, 2), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    Out o = Cycle(m, {3});
    // Three channels need 24 bytes but area 2 still holds 8. The cycle must stop before it reads
    // past the end.
    EXPECT_EQ(o.hr, ORV_E_INPUTRANGE);
    EXPECT_FALSE(o.newResult);
    // More centres than area 3 holds: no step, area 3 where it was.
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(m->Init(1, 3, 0), S_OK);
    ASSERT_EQ(m->Configure(1, 2), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    o = Cycle(m, {3});
    // Three centres need 24 bytes and area 3 holds 16, so the step is refused before anything is
    // written there.
    EXPECT_EQ(o.hr, ORV_E_OUTPUTSIZE);
    EXPECT_EQ(o.centres.size(), 2u);
    EXPECT_EQ(AreaOf(m, 3, nullptr), area3);
    // Back through PREOP the areas follow N and K again.
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
    // The size list must be renewed as well: with K = 3 area 3 takes 24 bytes, and the old entry
    // of 16 would fail the comparison.
    ASSERT_EQ(SizeList(m, {0, 16, 1, 16, 2, 8, 3, 24}), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    o = Cycle(m, {3});
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_EQ(o.centres.size(), 3u);
    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
}

TEST_F(KMeansTest, CyclicInputs) {
    Km* m = MakeCyclic(1, 2, 0, 1, 2, 0, 10);
    Out o = Cycle(m, {2});
    ASSERT_EQ(o.centres, (std::vector<double>{2, 10}));
    // Train off: classify only.
    producer.Write<uint8_t>(0, kAtTrain, 0);
    o = Cycle(m, {9});
    // Classifying without training still counts as a new result.
    EXPECT_TRUE(o.newResult);
    EXPECT_EQ(o.index, 1u);
    EXPECT_EQ(o.centres, (std::vector<double>{2, 10}));
    producer.Write<uint8_t>(0, kAtTrain, 1);
    // A time that does not grow changes nothing, the flag included.
    o = Cycle(m, {4}, time);
    EXPECT_TRUE(o.newResult);
    // Index 1 belongs to the sample 9 of the cycle before; the 4 was not looked at, as it would
    // have given index 0.
    EXPECT_EQ(o.index, 1u);
    // Disabled: the last results again with flag 0.
    producer.Write<uint8_t>(0, kAtEnable, 0);
    o = Cycle(m, {4});
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_FALSE(o.newResult);
    EXPECT_EQ(o.centres, (std::vector<double>{2, 10}));
    producer.Write<uint8_t>(0, kAtEnable, 1);
    // NaN: held, flag 0.
    o = Cycle(m, {kNaN});
    EXPECT_EQ(o.hr, S_OK);
    EXPECT_FALSE(o.newResult);
    EXPECT_EQ(o.centres, (std::vector<double>{2, 10}));
    // Reset held active: every cycle starts from the placed centres.
    producer.Write<uint8_t>(0, kAtReset, 1);
    o = Cycle(m, {4});
    // With the reset active the first centre goes back to 0 and then takes the sample itself.
    // Without it, the 3 of the next cycle would give a mean of 3.5 instead of 3.
    EXPECT_EQ(o.centres, (std::vector<double>{4, 10}));
    o = Cycle(m, {3});
    EXPECT_EQ(o.centres, (std::vector<double>{3, 10}));
    producer.Write<uint8_t>(0, kAtReset, 0);
    // Methods that step or read are refused while registered.
    bool nr = true;
    uint32_t index = 0;
    double distance = 0, centres[2];
    // In OP the task owns the stepping, so a direct call cannot change the state between two
    // cycles. The module must leave OP before these methods work again.
    EXPECT_EQ(m->Call(true, &nr, &index, &distance, centres, 16), ORV_E_INCYCLICMODE);
    EXPECT_EQ(m->getResults(&index, &distance, centres, 16), ORV_E_INCYCLICMODE);
    const double x = 1;
    EXPECT_EQ(m->setChannelValue(1, &x, 8, kTypeFloat64), ORV_E_INCYCLICMODE);
    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);

    // An unbound train input learns.
    Km* u = MakeCyclic(1, 2, 0, 1, 2, 0, 10, false);
    // The producer's flag is 0, but this module has no link to it and falls back to learning.
    producer.Write<uint8_t>(0, kAtTrain, 0);
    EXPECT_EQ(Cycle(u, {2}).centres, (std::vector<double>{2, 10}));
    EXPECT_EQ(GoTo(u, QX_STATE_SAFEOP), S_OK);
}

TEST_F(KMeansTest, CallbackDocuments) {
    Km* m = Make();
    const std::string counts =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DynamicProperties><Value><Min>1</Min><Max>unbounded</Max></Value>"
        "</DynamicProperties>";
    // The sizes below rest on this length, so it is checked before they are used.
    ASSERT_EQ(counts.size(), 124u);
    auto props = [&](uint32_t id, uint32_t capacity, std::string* text, uint32_t* size, bool withBuffer = true,
                     const char* name = "ParameterCallback") {
        // The buffer is filled with # and returned whole, so a comparison also shows bytes written
        // past the document or on failure.
        std::vector<char> buffer(256, '#');
        *size = capacity;
        const HRESULT hr = m->getDynamicProperties(id, name, withBuffer ? buffer.data() : nullptr, size);
        *text = std::string(buffer.data(), buffer.size());
        return hr;
    };
    std::string text;
    uint32_t size = 0;
    for (uint32_t id : {kParaKmChannels, kParaKmClusters}) {
        ASSERT_EQ(props(id, 200, &text, &size), S_OK);
        // The # directly after the document shows that no terminating zero is written; a caller
        // has to know the length by other means.
        EXPECT_EQ(text, counts + std::string(256 - 124, '#'));
        // On success size keeps the capacity passed in and is not set to the 124 bytes written.
        EXPECT_EQ(size, 200u);
    }
    ASSERT_EQ(props(kParaKmChannels, 124, &text, &size), S_OK);
    EXPECT_EQ(props(kParaKmChannels, 123, &text, &size), ORV_E_OUTPUTSIZE);
    // When the document does not fit, size returns the needed length and the buffer stays
    // untouched. Zero capacity or a missing buffer gives another code but the same length, so it
    // can serve as a query.
    EXPECT_EQ(size, 124u);
    EXPECT_EQ(text, std::string(256, '#'));
    EXPECT_EQ(props(kParaKmChannels, 0, &text, &size), ORV_E_INVALIDSTATE);
    EXPECT_EQ(size, 124u);
    EXPECT_EQ(props(kParaKmChannels, 200, &text, &size, false), ORV_E_INVALIDSTATE);
    EXPECT_EQ(size, 124u);

    // Usage by mode.
    const std::string head =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DynamicProperties><Value><Min>unbounded</Min><Max>unbounded</Max>"
        "</Value><WBC_Usage>";
    struct Case {
        uint16_t mode;
        uint32_t id;
        const char* usage;
    } cases[] = {
        {2, kParaKmLower, "Show"}, {2, kParaKmUpper, "Show"}, {2, kParaKmCentres, "Hide"},
        {3, kParaKmLower, "Hide"}, {3, kParaKmUpper, "Hide"}, {3, kParaKmCentres, "Show"},
        {1, kParaKmLower, "Show"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << std::hex << c.id);
        // The usage depends on the mode at the time of the call, so one module serves all the
        // rows.
        ASSERT_EQ(SetPara<uint16_t>(Com(m), kParaKmMode, c.mode), S_OK);
        ASSERT_EQ(props(c.id, 256, &text, &size), S_OK);
        EXPECT_EQ(text.substr(0, 159), head + c.usage + "</WBC_Usage></DynamicProperties>");
    }
    // Show and Hide both have four characters and the closing tags 32, which makes the compared
    // length the same for each row.
    EXPECT_EQ(head.size() + 4 + 32, 159u);

    EXPECT_EQ(props(kParaKmMode, 256, &text, &size), ORV_E_INVALIDVALUE);
    // The callback name is compared with case; a null name has a code of its own.
    EXPECT_EQ(props(kParaKmLower, 256, &text, &size, true, "parametercallback"), ORV_E_INVALIDVALUE);
    EXPECT_EQ(props(kParaKmLower, 256, &text, &size, true, nullptr), ORV_E_MISSINGARG);
    EXPECT_EQ(m->getDynamicProperties(kParaKmLower, "ParameterCallback", nullptr, nullptr), ORV_E_INVALIDSTATE);
}

// A name, unlike the documents, is handed out with its terminating zero: 17 characters need 18
// bytes. By name, the part after the last dot decides, so x.nNumClusters matches, while a name
// without a dot or with a further part does not. No match is S_OK with size 0, not an error.
TEST_F(KMeansTest, CallbackNames) {
    Km* m = Make();
    const qxcallback::NameCase cases[] = {
        {"17 bytes", false, kParaKmClusters, nullptr, 17, true, ORV_E_OUTPUTSIZE, 18, ""},
        {"18 bytes", false, kParaKmClusters, nullptr, 18, true, S_OK, 18, "ParameterCallback"},
        {"bounds", false, kParaKmUpper, nullptr, 64, true, S_OK, 18, "ParameterCallback"},
        {"no callback", false, kParaKmMode, nullptr, 64, true, S_OK, 0, ""},
        {"no buffer", false, kParaKmClusters, nullptr, 18, false, ORV_E_INVALIDSTATE, 18, ""},
        {"x.nNumClusters", true, 0, "x.nNumClusters", 64, true, S_OK, 18, "ParameterCallback"},
        {".nNumClusters", true, 0, ".nNumClusters", 64, true, S_OK, 18, "ParameterCallback"},
        {"a.b.InitialCenters", true, 0, "a.b.InitialCenters", 64, true, S_OK, 18, "ParameterCallback"},
        {"no dot", true, 0, "nNumClusters", 64, true, S_OK, 0, ""},
        {"other case", true, 0, "x.nnumclusters", 64, true, S_OK, 0, ""},
        {"further part", true, 0, "x.nNumClusters.y", 64, true, S_OK, 0, ""},
        {"one character", true, 0, ".", 64, true, S_OK, 0, ""},
        {"empty", true, 0, "", 64, true, S_OK, 0, ""},
        {"null", true, 0, nullptr, 64, true, S_OK, 0, ""},
    };
    qxcallback::ExpectNames(m, cases);
    // Without a size pointer the needed length cannot be reported, so the call is refused.
    EXPECT_EQ(m->getCallbackName(kParaKmClusters, nullptr, nullptr), ORV_E_INVALIDSTATE);
}

}  // namespace
