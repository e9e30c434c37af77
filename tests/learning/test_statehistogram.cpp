// State histogram: counting and percentages on both roads, the state read of
// every type code, presets, the range checks and the parameter states.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <vector>

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/learning/orvstatehistogram.h"
#include "tests/learning/binsfixture.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using namespace qxonech;
using qxprobe::SetPara;
using Hist = CQxOrvStateHistogram_1Ch;

// One reading of the output, used by both the method calls and the cyclic runs so the two can be
// compared field by field. The entries stay as raw 64-bit patterns because mode 1 fills them with
// integer counts and mode 2 with doubles.
struct Result {
    HRESULT hr;
    bool newResult;
    uint64_t total;
    std::vector<uint64_t> bins;  // raw 8-byte entries
};

// Reinterprets the bits of mode 2 entries as doubles. A numeric cast would turn the bit pattern of
// 50.0 into a huge number, and reading through a cast pointer would break the aliasing rules,
// hence the memcpy.
std::vector<double> AsPercent(const std::vector<uint64_t>& raw) {
    std::vector<double> d(raw.size());
    std::memcpy(d.data(), raw.data(), 8 * raw.size());
    return d;
}

class StateHistogramTest : public qxbins::BinsTest<Hist, StateHistogramOutputs, &StateHistogramOutputs::total> {
protected:
    StateHistogramTest() : BinsTest(0x01020070, 0x02010070, 0x01010300) {}

    // Uses EXPECT rather than ASSERT because a fatal gtest assertion returns void and so cannot
    // stand in a function that returns a pointer.
    Hist* MakeMethod(uint16_t mode, int64_t min, int64_t max) {
        Hist* m = Make();
        EXPECT_EQ(m->Configure(mode, min, max), S_OK);
        return m;
    }
    // The type code defaults to float64 because CycleOut feeds its states as doubles.
    Hist* MakeCyclicHist(uint16_t mode, int64_t min, int64_t max, uint16_t type = kTypeFloat64) {
        // One entry per state from min to max, plus one for everything below and one for
        // everything above. For 1..3 this gives 3 - 1 + 3 = 5: entry 0 is below 1, entries 1 to 3
        // are the states, entry 4 is above 3.
        const uint32_t bins = static_cast<uint32_t>(max - min + 3);
        return MakeCyclic([&](IQxComObject* com) {
            EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1, type), S_OK);
            EXPECT_EQ(SetPara<uint16_t>(com, kParaHistogramMode, mode), S_OK);
            EXPECT_EQ(SetPara<int64_t>(com, kParaHistogramMin, min), S_OK);
            EXPECT_EQ(SetPara<int64_t>(com, kParaHistogramMax, max), S_OK);
            SetSizes(com, bins);
        });
    }
    static Result Step(Hist* m, double x, size_t bins) { return CallInto(m, x, bins, Result{S_OK, false, 0, {}}); }
    Result CycleOut(Hist* m, double x, size_t bins) { return CycleInto<Result>(m, x, bins); }
};

// Slot numbers follow the declaration order of the virtual methods and are part of the binary
// interface. Reordering or inserting a method would make callers built against the old layout call
// the wrong one.
TEST_F(StateHistogramTest, InterfaceSlotsIdsAndAreas) {
    using I = IQxOrvStateHistogram_1Ch;
    EXPECT_EQ(Slot(&I::Reset), 3u);
    EXPECT_EQ(Slot(&I::setChannelValue), 4u);
    EXPECT_EQ(Slot(&I::Call), 5u);
    EXPECT_EQ(Slot(&I::getResults), 6u);
    EXPECT_EQ(Slot(&I::checkOutputSize), 7u);
    EXPECT_EQ(Slot(&I::Configure), 8u);
    EXPECT_EQ(Slot(&I::setInitial), 9u);
    EXPECT_TRUE(I::kIid == (GUID{0x02040203, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
    EXPECT_TRUE(Hist::kClassId == CLSID_CQxOrvStateHistogram_1Ch);
    ExpectAreas(16);
}

// Feeds the same states to a directly called object and to a cyclic one and demands identical
// output after each state, not only at the end. In the mode 2 case two of the four states are 1,
// so entry 1 shows 50, while 9 lies above 3 and puts 25 in the last entry.
TEST_F(StateHistogramTest, CountsAndPercentagesOnBothRoads) {
    struct Case {
        uint16_t mode;
        std::vector<double> states;
        std::vector<double> want;  // counts or percentages after the last state
    } cases[] = {
        {1, {0, 2, 5}, {1, 0, 1, 0, 1}},
        {2, {1, 1, 2, 9}, {0, 50, 25, 0, 25}},
        {1, {2.9, -0.5, -1.5, 3.0, 3.5}, {2, 0, 1, 2, 0}},  // truncated toward zero: 2, 0, -1, 3, 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Hist* method = MakeMethod(c.mode, 1, 3);
        Hist* cyclic = MakeCyclicHist(c.mode, 1, 3);
        Result a{}, b{};
        for (double x : c.states) {
            a = Step(method, x, 5);
            b = CycleOut(cyclic, x, 5);
            ASSERT_EQ(a.hr, S_OK);
            ASSERT_EQ(b.hr, S_OK);
            EXPECT_TRUE(a.newResult);
            EXPECT_TRUE(b.newResult);
            // Compares bit patterns, so in mode 2 the percentages must agree exactly and not just
            // within a tolerance.
            EXPECT_EQ(a.bins, b.bins);
        }
        EXPECT_EQ(a.total, c.states.size());
        EXPECT_EQ(b.total, c.states.size());
        std::vector<double> got(5);
        // Counts are converted by value, percentages by bit pattern; both end up as doubles so one
        // table column can hold either.
        if (c.mode == 1)
            for (size_t i = 0; i < 5; ++i) got[i] = static_cast<double>(a.bins[i]);
        else
            got = AsPercent(a.bins);
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(GoTo(cyclic, QX_STATE_SAFEOP), S_OK);
    }
}

// Infinities are counted in the outer entries, but a NaN is no state at all: it changes neither
// the entries nor the total.
TEST_F(StateHistogramTest, NaNAndInfinities) {
    Hist* m = MakeMethod(1, 1, 3);
    const double inf = std::numeric_limits<double>::infinity();
    Step(m, inf, 5);
    // Far outside the int64 range, so it has to saturate before binning. Together with +inf it
    // makes the 2 in the last entry.
    Step(m, 1e300, 5);
    Result r = Step(m, -inf, 5);
    EXPECT_EQ(r.bins, (std::vector<uint64_t>{1, 0, 0, 0, 2}));
    const float nanf = std::numeric_limits<float>::quiet_NaN();
    for (int type : {13, 14}) {
        SCOPED_TRACE(type);
        if (type == 13)
            ASSERT_EQ(m->setChannelValue(&nanf, 4, 13), S_OK);
        else
            ASSERT_EQ(m->setChannelValue(&kNaN, 8, 14), S_OK);
        // Starts with values the call has to replace: a true flag and sevens in the buffer.
        // Without them an untouched output could pass for a correct one.
        Result n{S_OK, true, 0, std::vector<uint64_t>(5, 7)};
        n.hr = m->Call(&n.newResult, &n.total, n.bins.data(), 40);
        EXPECT_EQ(n.hr, S_OK);
        EXPECT_FALSE(n.newResult);
        // Still 3 on the second pass too, since the same object receives both the float and the
        // double NaN.
        EXPECT_EQ(n.total, 3u);
        EXPECT_EQ(n.bins, r.bins);
    }
    // The cycle: a NaN hands out the held histogram with new result false.
    Hist* c = MakeCyclicHist(1, 1, 3);
    CycleOut(c, 2, 5);
    const Result held = CycleOut(c, kNaN, 5);
    EXPECT_EQ(held.hr, S_OK);
    EXPECT_FALSE(held.newResult);
    EXPECT_EQ(held.total, 1u);
    EXPECT_EQ(held.bins, (std::vector<uint64_t>{0, 0, 1, 0, 0}));
    EXPECT_EQ(GoTo(c, QX_STATE_SAFEOP), S_OK);
}

TEST_F(StateHistogramTest, StateOfEveryTypeCode) {
    struct Case {
        uint16_t code;
        // Holds the input bytes in the low end, so narrow types read only their part on a
        // little-endian machine. With code 1 only the lowest bit counts: 0xFE reads as 0, and as 1
        // when inverted.
        uint64_t raw;
        uint8_t invert;
        // For codes 4 and 10 the upper half must stay zero, giving 4294967295 and 2147483648
        // instead of negative numbers. Code 12 keeps the 64 bits as they are, so all ones become
        // -1. The double 9.2233720368547758e18 is exactly 2^63, one past INT64_MAX, and must
        // saturate.
        int64_t want;
        StateRead read;
    } cases[] = {
        {1, 0xFE, 0, 0, StateRead::kOk},
        {1, 0xFE, 1, 1, StateRead::kOk},
        {2, 0xFF, 0, 255, StateRead::kOk},
        {2, 0x0F, 1, 0xF0, StateRead::kOk},
        {3, 0xFFFF, 0, 65535, StateRead::kOk},
        {4, 0xFFFFFFFF, 0, 4294967295, StateRead::kOk},
        {4, 0, 1, 4294967295, StateRead::kOk},
        {5, 0xFF, 1, -1, StateRead::kOk},  // not invertible
        {6, 0x80, 0, 128, StateRead::kOk},
        {7, 0x8000, 0, -32768, StateRead::kOk},
        {8, 0x8000, 0, 32768, StateRead::kOk},
        {9, 0x80000000, 0, INT32_MIN, StateRead::kOk},
        {10, 0x80000000, 0, 2147483648, StateRead::kOk},
        {11, 0x8000000000000000, 0, INT64_MIN, StateRead::kOk},
        {12, 0xFFFFFFFFFFFFFFFF, 0, -1, StateRead::kOk},
        {15, 0, 1, -1, StateRead::kOk},
        {13, std::bit_cast<uint32_t>(-7.9f), 0, -7, StateRead::kOk},
        {13, std::bit_cast<uint32_t>(std::numeric_limits<float>::infinity()), 0, INT64_MAX, StateRead::kOk},
        {14, std::bit_cast<uint64_t>(-1e300), 0, INT64_MIN, StateRead::kOk},
        {14, std::bit_cast<uint64_t>(9.2233720368547758e18), 0, INT64_MAX, StateRead::kOk},
        {14, std::bit_cast<uint64_t>(kNaN), 0, 0, StateRead::kNaN},
        {0, 5, 0, 0, StateRead::kUnknownType},
        {16, 5, 0, 0, StateRead::kUnknownType},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " invert " << int(c.invert));
        // A value no row expects, so the NaN and unknown-type rows prove that ReadState writes 0
        // even when it yields no state.
        int64_t s = 99;
        EXPECT_EQ(ReadState(&c.raw, c.code, c.invert, &s), c.read);
        EXPECT_EQ(s, c.want);
    }
    Hist* m = MakeMethod(1, 1, 3);
    const uint64_t v = 1;
    // An unknown type code is already refused when the value is set, before any Call.
    EXPECT_EQ(m->setChannelValue(&v, 8, 16), ORV_E_TYPENOTSUPPORTED);
    EXPECT_EQ(m->setChannelValue(nullptr, 8, 12), ORV_E_NULLARG);
}

TEST_F(StateHistogramTest, GetResultsAndPresets) {
    Hist* m = MakeMethod(2, 1, 2);  // B = 4
    // No percentage can be negative, so -3.0 shows whether getResults wrote to the buffer.
    std::vector<double> buf(4, -3.0);
    uint64_t total = 9;
    EXPECT_EQ(m->getResults(&total, buf.data(), 32), S_OK);
    EXPECT_EQ(total, 0u);
    EXPECT_EQ(buf, std::vector<double>(4, -3.0)) << "mode 2 with total 0 leaves the buffer";

    const double fractions[4] = {0, 0.25, 0.75, 0};
    ASSERT_EQ(m->setInitial(2, 200, fractions, 32), S_OK);
    Hist* counts = MakeMethod(1, 1, 2);
    // The mode passed to setInitial describes the preset data, not the object: this object counts
    // in mode 1 yet accepts fractions. Each is multiplied by the total of 200, so 0.25 becomes 50
    // and 0.75 becomes 150.
    ASSERT_EQ(counts->setInitial(2, 200, fractions, 32), S_OK);
    std::vector<uint64_t> raw(4, 7);
    ASSERT_EQ(counts->getResults(&total, raw.data(), 32), S_OK);
    EXPECT_EQ(raw, (std::vector<uint64_t>{0, 50, 150, 0}));
    EXPECT_EQ(total, 200u);

    const uint64_t preset[4] = {1, 2, 3, 4};
    // With counts as preset the total argument is not used: 0 is passed, and the total read back
    // is the sum 1 + 2 + 3 + 4 = 10.
    ASSERT_EQ(counts->setInitial(1, 0, preset, 32), S_OK);
    ASSERT_EQ(counts->getResults(&total, raw.data(), 32), S_OK);
    EXPECT_EQ(raw, (std::vector<uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(total, 10u);

    // 24 bytes are three entries, while the range 1..2 needs four.
    EXPECT_EQ(counts->setInitial(1, 0, preset, 24), ORV_E_INPUTRANGE);
    EXPECT_EQ(counts->setInitial(3, 0, preset, 32), ORV_E_HISTOGRAMMODE);
    EXPECT_EQ(counts->setInitial(1, 0, nullptr, 32), ORV_E_NULLARG);
    // Scaled by 2^63 these leave the uint64 range on both sides. 4.0 gives 2^65 and saturates to
    // UINT64_MAX, -4.0 ends at the bit pattern of INT64_MIN, which reads as 2^63 unsigned, NaN
    // gives 0, and 0.5 gives 2^62 exactly.
    const double big[4] = {4.0, -4.0, kNaN, 0.5};
    ASSERT_EQ(counts->setInitial(2, uint64_t{1} << 63, big, 32), S_OK);
    ASSERT_EQ(counts->getResults(&total, raw.data(), 32), S_OK);
    EXPECT_EQ(raw, (std::vector<uint64_t>{UINT64_MAX, uint64_t{1} << 63, 0, uint64_t{1} << 62}));

    EXPECT_EQ(counts->checkOutputSize(31), ORV_E_OUTPUTSIZE);
    EXPECT_EQ(counts->checkOutputSize(32), S_OK);
    EXPECT_EQ(Make()->checkOutputSize(32), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(counts->getResults(&total, raw.data(), 24), ORV_E_OUTPUTSIZE);
    // A refused buffer counts nothing.
    Result r = Step(counts, 1, 3);
    EXPECT_EQ(r.hr, ORV_E_OUTPUTSIZE);
    EXPECT_FALSE(r.newResult);
}

// The size limit is on the byte count: 0..536870909 needs 536870912 entries, which is 2^32 bytes.
// The wider rows target overflow in the check itself: INT64_MIN..INT64_MAX plus 3 wraps to 2 in 64
// bits, and 0..2^61 takes 2^64 + 24 bytes, which wraps to 24.
TEST_F(StateHistogramTest, ConfigureRanges) {
    struct Case {
        uint16_t mode;
        int64_t min, max;
        HRESULT want;
    } cases[] = {
        {1, -5, 5, S_OK},
        {1, 0, 536870909, ORV_E_HISTOGRAMSIZE},
        {1, INT64_MIN, INT64_MAX, ORV_E_HISTOGRAMSIZE},
        {1, -(int64_t{1} << 62), int64_t{1} << 62, ORV_E_HISTOGRAMSIZE},
        {2, 0, int64_t{1} << 61, ORV_E_HISTOGRAMSIZE},
        {1, 5, 5, ORV_E_DEGENERATE},
        {1, 6, 5, ORV_E_DEGENERATE},
        {3, 1, 3, ORV_E_HISTOGRAMMODE},
        {0, 1, 3, ORV_E_HISTOGRAMMODE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.min << ".." << c.max);
        Hist* m = Make();
        // Taken after Make, so that the object's own allocations do not count against Configure.
        const uint64_t before = host.allocator.Allocations();
        EXPECT_EQ(m->Configure(c.mode, c.min, c.max), c.want);
        if (c.want != S_OK) {
            EXPECT_EQ(host.allocator.Allocations(), before) << "a refused range allocates nothing";
            bool nr = true;
            uint64_t total = 0;
            uint64_t bins[3];
            // A refused Configure leaves a new object unconfigured, so the call fails whatever the
            // buffer size.
            EXPECT_EQ(m->Call(&nr, &total, bins, 24), ORV_E_NOTCONFIGURED);
        }
    }
    // The largest range passes the size check: only memory can refuse it.
    Hist* m = Make();
    // 0..536870908 needs 536870911 entries, or 4294967288 bytes, just under 2^32. Failing the
    // allocator avoids really requesting that much, and the error code shows the size check was
    // passed.
    host.allocator.FailAll(true);
    EXPECT_EQ(m->Configure(1, 0, 536870908), ORV_E_NOMEMORY);
    host.allocator.FailAll(false);
}

TEST_F(StateHistogramTest, RangeParametersByState) {
    Hist* m = Make();
    IQxComObject* com = Com(m);
    // INIT: stored only.
    EXPECT_EQ(SetPara<int64_t>(com, kParaHistogramMax, 3), S_OK);
    // Leaves the range at 5..3 for a moment. INIT accepts this, so min and max can be written in
    // either order as long as they fit before PREOP.
    EXPECT_EQ(SetPara<int64_t>(com, kParaHistogramMin, 5), S_OK);
    EXPECT_EQ(SetPara<int64_t>(com, kParaHistogramMin, 1), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
    // PREOP: checked and reconfigured.
    EXPECT_EQ(SetPara<int64_t>(com, kParaHistogramMin, 3), ORV_E_DEGENERATE);
    // Also shows that the refused minimum of 3 was not kept: from 1 the range needs 536870912
    // entries and is too large, whereas from 3 it would need two fewer and pass the size check.
    EXPECT_EQ(SetPara<int64_t>(com, kParaHistogramMax, 536870910), ORV_E_HISTOGRAMSIZE);
    EXPECT_EQ(SetPara<int64_t>(com, kParaHistogramMax, 4), S_OK);
    EXPECT_EQ(m->checkOutputSize(6 * 8), S_OK) << "the algorithm took 1..4";
    EXPECT_EQ(m->checkOutputSize(5 * 8), ORV_E_OUTPUTSIZE);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaHistogramMode, 3), ORV_E_HISTOGRAMMODE);
    // SAFEOP: ignored.
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    // A maximum of 9 would need 11 entries, so the unchanged 48-byte limit below proves the write
    // had no effect although it returned S_OK.
    EXPECT_EQ(SetPara<int64_t>(com, kParaHistogramMax, 9), S_OK);
    EXPECT_EQ(m->checkOutputSize(6 * 8), S_OK);
    EXPECT_EQ(m->checkOutputSize(5 * 8), ORV_E_OUTPUTSIZE);
}

TEST_F(StateHistogramTest, ModeWriteInOpClearsAndDisabledHolds) {
    Hist* m = MakeCyclicHist(1, 1, 3);
    CycleOut(m, 2, 5);
    CycleOut(m, 2, 5);
    producer.Write<uint8_t>(0, kAtEnable, 0);
    // While disabled, the state 3 is not counted, yet the cycle still hands out the held histogram
    // with both earlier 2s.
    Result held = CycleOut(m, 3, 5);
    EXPECT_EQ(held.hr, S_OK);
    EXPECT_FALSE(held.newResult);
    EXPECT_EQ(held.total, 2u);
    EXPECT_EQ(held.bins, (std::vector<uint64_t>{0, 0, 2, 0, 0}));
    producer.Write<uint8_t>(0, kAtEnable, 1);
    EXPECT_EQ(SetPara<uint16_t>(Com(m), kParaHistogramMode, 2), S_OK);
    const Result r = CycleOut(m, 3, 5);
    // The mode write discarded the two earlier counts. Had they survived, the total would be 3 and
    // state 3 would show about 33 percent instead of 100.
    EXPECT_EQ(r.total, 1u);
    EXPECT_EQ(AsPercent(r.bins), (std::vector<double>{0, 0, 0, 100, 0}));
    // Method calls are refused while registered.
    uint64_t total = 0;
    EXPECT_EQ(m->getResults(&total, held.bins.data(), 40), ORV_E_INCYCLICMODE);
    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
}

TEST_F(StateHistogramTest, SizeListChecks) {
    struct Case {
        const char* what;
        // Flat list of area number and byte size, two values per record. 20 bytes for area 3 is
        // not a whole number of 8-byte entries.
        std::vector<uint32_t> pairs;
        HRESULT want;
    } cases[] = {
        {"two records", {0, 24, 1, 16}, ORV_E_AREASIZELIST},
        {"the third not area 3", {0, 24, 1, 16, 4, 40}, ORV_E_AREASIZELIST},
        {"area 3 of 20 bytes", {0, 24, 1, 16, 3, 20}, ORV_E_AREASIZEMISMATCH},
        {"fine", {0, 24, 1, 16, 3, 40}, S_OK},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Hist* m = Make();
        ASSERT_EQ(SetPara<uint8_t>(Com(m), 0x02040001, 1), S_OK);
        // The list is accepted here even when it is wrong; the length is given in bytes, four per
        // value. Its contents are judged only on the way to SAFEOP, so the expected error comes
        // from the state change.
        ASSERT_EQ(Com(m)->QxSetObjPara(kParaAreaSizeList, static_cast<uint32_t>(4 * c.pairs.size()), c.pairs.data(), 0),
                  S_OK);
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), c.want);
    }
}

}  // namespace
