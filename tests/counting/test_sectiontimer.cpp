// Section timer: bands and band times on both roads, area 3 sized by the
// host's list, the two-stage configuration and the state-dependent writes of
// section count, lower limit and section limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "qxorvantakernel/counting/orvsectiontimer.h"
#include "tests/counting/countingfixture.h"

namespace {

using namespace qxcounting;
using Timer = CQxOrvSectionTimer_1Ch;
using Out = SectionTimerOutputs;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Hands the HRESULT back unchecked, so the tests can assert refusals as well as successes.
HRESULT SetBytes(IQxComObject* com, uint32_t id, const void* data, size_t bytes) {
    return com->QxSetObjPara(id, static_cast<uint32_t>(bytes), data, 0);
}

class SectionTimerTest : public CountingTest {
protected:
    // Ends in SAFEOP, where the method road can be called. It uses EXPECT because gtest's ASSERT
    // macros only work in functions returning void, so after a failed transition the caller still
    // gets the pointer.
    Timer* MakeMethod() {
        Timer* m = Make<Timer>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        return m;
    }
    // Cyclic, area 3 announced with `area3` bytes.
    Timer* MakeCyclicTimer(uint32_t area3) {
        return MakeCyclic<Timer>([&](IQxComObject* com) {
            // Pairs of area number and byte size. Three sections need (3 + 2) x 8 = 40 bytes in
            // area 3, and the tests pass other sizes on purpose.
            const auto list = AreaSizeList({{0, 24}, {1, 8}, {3, area3}});
            EXPECT_EQ(SetBytes(com, kParaAreaSizeList, list.data(), list.size()), S_OK);
        });
    }
    struct Step {
        HRESULT hr;
        uint8_t flag;
        uint32_t band;
        std::vector<uint64_t> times;
    };
    // Stores the channel value first, because the timer's Call takes only a time. The outputs
    // start with values a working call must replace: flag true and every time 238 (0xEE).
    // `sections` must match the configured count, since it sizes the buffer to sections + 2
    // entries.
    static Step Call(Timer* m, double v, uint64_t t, uint32_t sections = 3) {
        EXPECT_EQ(m->setChannelValue(&v, 8, kTypeFloat64), S_OK);
        Step s{};
        s.times.assign(sections + 2, 0xEE);
        bool flag = true;
        s.hr = m->Call(t, &flag, &s.band, s.times.data(), static_cast<uint32_t>(s.times.size() * 8));
        s.flag = flag;
        return s;
    }
    // Copies the area out, so a later cycle cannot change what a test compares. If no pointer
    // comes back, the copy is skipped and the vector stays zero; the EXPECT has then already
    // failed the test.
    static std::vector<uint64_t> Area3(Timer* m, uint32_t entries) {
        uint32_t length = entries * 8;
        void* p = nullptr;
        EXPECT_EQ(m->GetDataArea(3, 0, &length, &p, 0), S_OK);
        std::vector<uint64_t> v(entries);
        if (p) std::memcpy(v.data(), p, entries * 8);
        return v;
    }
    // The length goes in as the buffer size and comes back as the bytes delivered, so n must be
    // the section count in force. The read also refreshes the stored lower limit, as
    // WritesFollowTheObjectState shows.
    static std::vector<double> Limits(IQxComObject* com, uint32_t n) {
        std::vector<double> v(n);
        uint32_t length = n * 8;
        void* data = v.data();
        EXPECT_EQ(com->QxGetObjPara(kParaSectionLimits, &length, &data, 0), S_OK);
        EXPECT_EQ(length, n * 8);
        return v;
    }
};

// The borders are 0, 1, 2 and 3, so band 0 lies below the lower limit and band 4 starts at the
// last limit. A sample's band is reported at once, but the time that follows it is credited when
// the next sample arrives.
TEST_F(SectionTimerTest, BothRoadsCreditTheTimeToTheBandOfTheEarlierSample) {
    struct Sample {
        uint64_t s;
        double v;
        uint32_t band;
    } samples[] = {{10, 0.5, 1}, {12, 2.5, 3}, {15, 7.0, 4}, {16, -1.0, 0},
                   {20, 3.0, 4}, {21, kNaN, 0}, {22, 1.0, 2}};
    Timer* method = MakeMethod();
    Timer* cyclic = MakeCyclicTimer(40);
    // Refers to the live output area, so each later Cycle shows through it without fetching it
    // again.
    const Out& out = Area1<Out>(cyclic);
    Step s{};
    for (const Sample& x : samples) {
        SCOPED_TRACE(testing::Message() << x.s << " s, " << x.v);
        s = Call(method, x.v, x.s * kSecond);
        ASSERT_EQ(s.hr, S_OK);
        EXPECT_EQ(s.band, x.band);
        EXPECT_EQ(s.flag, 0);
        ASSERT_EQ(Cycle(x.v, x.s * kSecond), S_OK);
        EXPECT_EQ(out.band, x.band);
        EXPECT_EQ(out.newValue, 0);
        EXPECT_EQ(Area3(cyclic, 5), s.times);
    }
    // Band 0 gets 16 to 20 s = 4, band 1 gets 10 to 12 s = 2, band 3 gets 12 to 15 s = 3. Band 4
    // gets 15 to 16 s and 20 to 22 s = 3: the NaN at 21 s reports band 0, yet the second after it
    // still goes to band 4, the band of the last number.
    const std::vector<uint64_t> expected = {4 * kSecond, 2 * kSecond, 0, 3 * kSecond, 3 * kSecond};
    EXPECT_EQ(s.times, expected);

    // The disabled cycle at 30 s neither credits time nor moves the last timestamp. The cycle at
    // 40 s therefore credits band 2 with 40 - 22 = 18 s, not 10 s.
    SetEnable(0);
    ASSERT_EQ(Cycle(0.5, 30 * kSecond), S_OK);
    EXPECT_EQ(out.band, 2u) << "a disabled cycle leaves the band as it was";
    EXPECT_EQ(Area3(cyclic, 5), expected);
    SetEnable(1);
    ASSERT_EQ(Cycle(0.5, 40 * kSecond), S_OK);
    EXPECT_EQ(Area3(cyclic, 5)[2], 18 * kSecond) << "the disabled time counts for the band held";
    // Without the reset, the 10 s since the sample at 40 s would go to band 1. The same cycle
    // resets and then steps, so the times are zero while the band already belongs to the new
    // sample.
    SetReset(1);
    ASSERT_EQ(Cycle(0.5, 50 * kSecond), S_OK);
    EXPECT_EQ(Area3(cyclic, 5), std::vector<uint64_t>(5, 0)) << "the first sample after a reset credits nothing";
    EXPECT_EQ(out.band, 1u);
}

// Counting the lower limit as border 0, the band is the index of the first border strictly above
// the value. For {0, 1, 1, 2} and 1.0 the borders 0, 1 and 1 are not above it and 2 is, which
// gives band 3. No value compares below NaN, so a NaN border is stepped over: with {0, 1, NaN, 3}
// the value 2 lands in band 3.
TEST_F(SectionTimerTest, BandsOfBorders) {
    struct Case {
        double lower;
        std::vector<double> limits;
        double v;
        uint32_t band;
    } cases[] = {
        {0, {1, 2, 3}, -1.0, 0},  {0, {1, 2, 3}, 0.0, 1},   {0, {1, 2, 3}, 1.0, 2},   {0, {1, 2, 3}, 2.999, 3},
        {0, {1, 2, 3}, 3.0, 4},   {0, {1, 2, 3}, kInf, 4},  {0, {1, 2, 3}, -kInf, 0}, {0, {1, 1, 2}, 1.0, 3},
        {0, {1, 1, 2}, 0.99, 1},  {0, {1, kNaN, 3}, 2, 3},  {0, {1, kNaN, 3}, 0.5, 1}, {0, {1, kNaN, 3}, 3, 4},
        {0, {1, 2, kNaN}, 9, 4},  {-5, {-5, -5, 0}, -5, 3},
    };
    Timer* m = MakeMethod();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.lower << " " << c.limits[0] << " " << c.limits[1] << " " << c.limits[2]
                                        << ": " << c.v);
        // Equal and NaN limits are accepted here, so the order check refuses real descents, not
        // every list that fails to ascend.
        ASSERT_EQ(m->setSections(c.lower, c.limits.data(), 24), S_OK);
        // The band alone is checked, so one time serves all cases. It must not be 0, which Call
        // refuses.
        const Step s = Call(m, c.v, 1);
        EXPECT_EQ(s.hr, S_OK);
        EXPECT_EQ(s.band, c.band);
    }
}

TEST_F(SectionTimerTest, AreaThreeSmallerThanTheBandsIsNeverWrittenPast) {
    // 32 bytes hold four entries, but three sections need five. The object still reaches cyclic
    // operation, and the shortage shows as an error from the cycles.
    Timer* m = MakeCyclicTimer(32);
    EXPECT_EQ(Cycle(0.5, 10), ORV_E_OUTPUTSIZE);
    EXPECT_EQ(Cycle(0.5, 20), ORV_E_OUTPUTSIZE);
    // The size is checked whether or not the module is enabled, so a disabled cycle reports the
    // error too.
    SetEnable(0);
    EXPECT_EQ(Cycle(0.5, 30), ORV_E_OUTPUTSIZE);
    uint32_t length = 32;
    void* p = nullptr;
    ASSERT_EQ(m->GetDataArea(3, 0, &length, &p, 0), S_OK);
    // The ones make sure that the zeros read below were written by Reset, which clears the four
    // entries that exist even though the area is too small to step with.
    const uint64_t ones[4] = {1, 1, 1, 1};
    std::memcpy(p, ones, sizeof ones);
    EXPECT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(Area3(m, 4), std::vector<uint64_t>(4, 0));
    length = 40;
    EXPECT_EQ(m->GetDataArea(3, 0, &length, &p, 0), QX_E_INVALIDSIZE);
}

// 36 bytes is not a whole number of 8-byte entries and is refused, while 56 bytes gives seven
// entries, more than the five needed, and is accepted. The third list entry has to name area 3
// itself.
TEST_F(SectionTimerTest, TheListSizesAreaThreeOnTheWayToSafeop) {
    struct Case {
        const char* what;
        std::vector<uint8_t> list;
        HRESULT expected;
    } cases[] = {
        {"no list", {}, ORV_E_AREASIZELIST},
        {"two entries", AreaSizeList({{0, 24}, {1, 8}}), ORV_E_AREASIZELIST},
        {"third entry names area 2", AreaSizeList({{0, 24}, {1, 8}, {2, 40}}), ORV_E_AREASIZELIST},
        {"36 bytes", AreaSizeList({{0, 24}, {1, 8}, {3, 36}}), ORV_E_AREASIZEMISMATCH},
        {"56 bytes", AreaSizeList({{0, 24}, {1, 8}, {3, 56}}), S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Timer* m = Make<Timer>();
        IQxComObject* com = Com(m);
        ASSERT_EQ(SetPara<uint8_t>(com, 0x02040001, 1), S_OK);
        // Leaving out the write for the empty case tests an object that never received a list, not
        // one given a list of zero bytes.
        if (!c.list.empty()) {
            ASSERT_EQ(SetBytes(com, kParaAreaSizeList, c.list.data(), c.list.size()), S_OK);
        }
        // The writes above succeed even for unusable lists; the refusal appears at this
        // transition.
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), c.expected);
        if (c.expected == S_OK) {
            EXPECT_EQ(Area3(m, 7), std::vector<uint64_t>(7, 0));
        }
    }
}

TEST_F(SectionTimerTest, TwoStageConfiguration) {
    Timer* m = MakeMethod();
    IQxComObject* com = Com(m);
    EXPECT_EQ(Limits(com, 3), (std::vector<double>{1, 2, 3})) << "constructed configured";

    const uint64_t start[5] = {1, 2, 3, 4, 5};
    // 39 is one byte short of the five 8-byte times, so this and the checks below test the exact
    // boundary.
    EXPECT_EQ(m->setInitial(start, 39), ORV_E_INPUTRANGE);
    EXPECT_EQ(m->setInitial(start, 40), S_OK);
    // Six entries, because the same buffer serves the calls with four sections further down: (4 +
    // 2) x 8 = 48 bytes.
    uint64_t times[6] = {};
    EXPECT_EQ(m->getResults(times, 39), ORV_E_OUTPUTSIZE);
    EXPECT_EQ(m->checkOutputSize(39), ORV_E_OUTPUTSIZE);
    EXPECT_EQ(m->checkOutputSize(40), S_OK);
    ASSERT_EQ(m->getResults(times, 40), S_OK);
    EXPECT_EQ(times[4], 5u) << "restored times";

    EXPECT_EQ(m->Configure(3), S_OK);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 1) << "the same count keeps the borders";
    ASSERT_EQ(m->getResults(times, 40), S_OK);
    EXPECT_EQ(times[4], 0u) << "times zeroed";
    EXPECT_EQ(Call(m, 2.5, 10).band, 3u);

    // 0x1FFFFFFE + 2 = 0x20000000, and times 8 that is 2^32, which would wrap to a size of 0. The
    // refusal must come before anything changes: the call at 20 still credits 20 - 10 = 10 to band
    // 3.
    EXPECT_EQ(m->Configure(0x1FFFFFFE), ORV_E_NOMEMORY) << "(N + 2) x 8 does not fit 32 bits";
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 1);
    EXPECT_EQ(GetPara<uint32_t>(com, kParaSectionCount), 3u);
    EXPECT_EQ(Call(m, 2.5, 20).times[3], 10u) << "still stepping";

    EXPECT_EQ(m->Configure(4), S_OK);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 0) << "another count: initialised, no sections";
    bool flag = true;
    uint32_t band = 9;
    EXPECT_EQ(m->Call(30, &flag, &band, times, 48), ORV_E_NOTCONFIGURED);
    EXPECT_FALSE(flag);
    const double four[4] = {1, 2, 3, 4};
    // The fall is in the last pair alone, so a check that stops one pair early would let this list
    // through.
    const double descending[4] = {4, 6, 7, 6.5};
    EXPECT_EQ(m->setSections(0.0, four, 24), ORV_E_WINDOWZERO);
    EXPECT_EQ(m->setSections(0.0, nullptr, 32), ORV_E_MISSINGARG);
    EXPECT_EQ(m->setSections(0.0, descending, 32), ORV_E_NOTASCENDING);
    EXPECT_EQ(m->setSections(0.0, four, 32), S_OK);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 1);
    EXPECT_EQ(Call(m, 3.5, 40, 4).band, 4u);
    // A refused setSections drops a working configuration, whereas a refused parameter write in
    // PREOP keeps it. Callers must supply valid sections again before the next Call.
    EXPECT_EQ(m->setSections(5.0, four, 32), ORV_E_NOTASCENDING) << "the lower limit above the first limit";
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 0);
    EXPECT_EQ(m->Call(50, &flag, &band, times, 48), ORV_E_NOTCONFIGURED);
}

TEST_F(SectionTimerTest, WritesFollowTheObjectState) {
    Timer* m = Make<Timer>();
    IQxComObject* com = Com(m);
    const double descending[3] = {3, 2, 1};
    // In INIT the return code says nothing about the order of the limits; the configured parameter
    // read next shows that they were not taken. A wrong size, as in the 16-byte write, is still
    // refused.
    EXPECT_EQ(SetBytes(com, kParaSectionLimits, descending, 24), S_OK) << "INIT answers 0 whatever was taken";
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 0);
    const double limits[3] = {1, 2, 3};
    EXPECT_EQ(SetBytes(com, kParaSectionLimits, limits, 16), QX_E_INVALIDSIZE);
    EXPECT_EQ(SetBytes(com, kParaSectionLimits, limits, 24), S_OK);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 1);
    EXPECT_EQ(SetPara(com, kParaSectionCount, 0u), ORV_E_TOOFEWINPUTS);
    EXPECT_EQ(SetPara(com, kParaSectionCount, 0x1FFFFFFEu), ORV_E_NOMEMORY);
    EXPECT_EQ(GetPara<uint32_t>(com, kParaSectionCount), 3u);
    EXPECT_EQ(SetPara(com, kParaSectionLower, 5.0), S_OK) << "INIT: stored only";
    // This read must come before the one below. Reading the limits replaces the stored lower limit
    // of 5.0 with the 0.0 in force.
    EXPECT_EQ(Limits(com, 3), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(GetPara<double>(com, kParaSectionLower), 0.0) << "reading the limits takes the lower limit in force";

    ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
    // 5.0 would lie above the first limit of 1. Outside INIT the write is checked against the
    // borders in force and refused without touching them.
    EXPECT_EQ(SetPara(com, kParaSectionLower, 5.0), ORV_E_NOTASCENDING);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 1) << "configuration kept";
    EXPECT_EQ(SetBytes(com, kParaSectionLimits, descending, 24), ORV_E_NOTASCENDING);
    EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 1);
    EXPECT_EQ(SetPara(com, kParaSectionLower, -1.0), S_OK);
    EXPECT_EQ(SetPara(com, kParaSectionCount, 5u), S_OK);
    EXPECT_EQ(Limits(com, 5), (std::vector<double>{1, 2, 3, 4, 5})) << "extended above the last limit";
    EXPECT_EQ(GetPara<double>(com, kParaSectionLower), -1.0);
    // Shrinking keeps the first limits and drops the rest.
    EXPECT_EQ(SetPara(com, kParaSectionCount, 2u), S_OK);
    EXPECT_EQ(Limits(com, 2), (std::vector<double>{1, 2}));

    std::vector<double> buffer(4);
    // With two sections the value is 16 bytes. A buffer of 32 is refused as too large, and one of
    // 8 as too small, with the needed size returned in the length.
    uint32_t length = 32;
    void* data = buffer.data();
    EXPECT_EQ(com->QxGetObjPara(kParaSectionLimits, &length, &data, 0), ORV_E_INPUTRANGE) << "larger than N x 8";
    length = 8;
    EXPECT_EQ(com->QxGetObjPara(kParaSectionLimits, &length, &data, 0), QX_E_INVALIDSIZE);
    EXPECT_EQ(length, 16u);

    // Going from 2 to 4 sections through Configure discards the borders, so a later count write
    // has nothing to extend or cut.
    ASSERT_EQ(m->Configure(4), S_OK);
    EXPECT_EQ(SetPara(com, kParaSectionCount, 3u), ORV_E_NOTCONFIGURED) << "no borders to carry over";

    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    // S_OK does not mean the count was taken in SAFEOP; a caller has to read it back.
    EXPECT_EQ(SetPara(com, kParaSectionCount, 6u), S_OK) << "ignored in SAFEOP";
    EXPECT_EQ(GetPara<uint32_t>(com, kParaSectionCount), 4u);
}

TEST_F(SectionTimerTest, MethodRoadRefusals) {
    Timer* cyclic = MakeCyclicTimer(40);
    uint64_t times[5] = {};
    bool flag = true;
    uint32_t band = 0;
    const double limits[3] = {1, 2, 3};
    // Once the timer runs cyclically, these four methods refuse, even with arguments that are
    // valid on the method road.
    EXPECT_EQ(cyclic->Call(1, &flag, &band, times, 40), ORV_E_INCYCLICMODE);
    EXPECT_EQ(cyclic->getResults(times, 40), ORV_E_INCYCLICMODE);
    EXPECT_EQ(cyclic->setInitial(times, 40), ORV_E_INCYCLICMODE);
    EXPECT_EQ(cyclic->setSections(0, limits, 24), ORV_E_INCYCLICMODE);

    Timer* m = MakeMethod();
    EXPECT_EQ(m->Call(1, &flag, &band, nullptr, 40), ORV_E_NULLARG);
    EXPECT_EQ(m->Call(0, &flag, &band, times, 40), ORV_E_TIMEDIFFZERO);
    EXPECT_EQ(m->getResults(nullptr, 40), ORV_E_NULLARG);
    EXPECT_EQ(m->setInitial(nullptr, 40), ORV_E_NULLARG);
    const uint16_t raw = 7;
    EXPECT_EQ(m->setChannelValue(&raw, 2, 3), S_OK);
    EXPECT_EQ(m->Call(5, &flag, &band, times, 40), S_OK);
    EXPECT_EQ(band, 4u) << "u16 7 is above the last limit";
    // The refused type still overwrites the held value with 0.0, so the next Call sees band 1 and
    // not the earlier 7. The time from 5 to 6 belongs to band 4, where the 7 was.
    EXPECT_EQ(m->setChannelValue(&raw, 2, 16), ORV_E_TYPENOTSUPPORTED);
    EXPECT_EQ(m->Call(6, &flag, &band, times, 40), S_OK);
    EXPECT_EQ(band, 1u) << "an unknown type stores 0.0";
    EXPECT_EQ(times[4], 1u);
}

}  // namespace
