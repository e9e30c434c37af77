// Two-operand comparators and result counters: the comparison table with
// tolerances, NaNs and infinities, both count modes with their edge and
// new-result flags, replacement of a counter keeping its state, and the
// factories' codes, including running out of memory.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/orvstrategies.h"
#include "testhost/testhost.h"

using namespace QxOrvantaLibrary;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Routes the library's allocations through a counting heap. Strategies must be released before
// TearDown, which expects no live block; the tests hold them in local unique_ptrs that end with
// the test body.
class StrategyTest : public ::testing::Test {
protected:
    void SetUp() override { QxMemSetHostAllocator(&heap, &heap); }
    void TearDown() override {
        QxMemSetHostAllocator(nullptr, nullptr);
        EXPECT_EQ(heap.LiveBlocks(), 0u) << "strategies leaked";
    }
    // Builds through ReplaceCompare on an empty slot. Callers use the result at once, so the
    // operator code must be a valid one.
    static std::unique_ptr<CompareBase<double>> Make(int16_t op, double tolerance) {
        std::unique_ptr<CompareBase<double>> c;
        EXPECT_EQ(ReplaceCompare(c, op, tolerance), S_OK);
        return c;
    }

    qxtest::CountingAllocator heap;
};

// Equality is |a - b| <= tolerance and inequality |a - b| > tolerance, except that a zero
// tolerance compares exactly. The two are separate tests, not opposites: once the distance or the
// tolerance is NaN, both answer false.
TEST_F(StrategyTest, EqualityWithinATolerance) {
    struct Case {
        double a, b, tolerance;
        bool equals, notEqual;
    } cases[] = {
        {1.0, 1.5, 0.5, true, false},
        {1.0, 1.5000001, 0.5, false, true},
        {0.1 + 0.2, 0.3, 0.0, false, true},
        {kInf, kInf, 0.0, true, false},
        {kInf, kInf, 0.1, false, false},  // the distance of two infinities is NaN
        {2.0, 2.0, -1.0, false, true},
        {kNaN, 1.0, 0.0, false, true},
        {kNaN, 1.0, -0.0, false, true},
        {kNaN, 1.0, 0.1, false, false},
        {1.0, 2.0, kNaN, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b << ", tolerance " << c.tolerance);
        // The distance 0.5 still equals at tolerance 0.5. With tolerance -1.0 even 2.0 and 2.0
        // differ, because 0 > -1. Tolerance -0.0 counts as zero, so NaN against 1.0 is compared
        // exactly and != is true.
        EXPECT_EQ(Make(kCompareEquals, c.tolerance)->Compare(c.a, c.b), c.equals);
        EXPECT_EQ(Make(kCompareNotEqualTo, c.tolerance)->Compare(c.a, c.b), c.notEqual);
    }
}

TEST_F(StrategyTest, OrderingOperatorsAreFalseWithANaN) {
    struct Case {
        double a, b;
        bool expected[4];  // codes 1..4
    } cases[] = {
        {1, 1, {false, true, false, true}},
        {2, 1, {true, true, false, false}},
        {1, 2, {false, false, true, true}},
        {kNaN, 1, {false, false, false, false}},
        {1, kNaN, {false, false, false, false}},
        {-kInf, kInf, {false, false, true, true}},
    };
    // The tolerance of 0.5 does not loosen the ordering operators: 1 > 1 and 1 < 1 stay false.
    for (const Case& c : cases)
        for (int16_t op = 1; op <= 4; ++op)
            EXPECT_EQ(Make(op, 0.5)->Compare(c.a, c.b), c.expected[op - 1]) << c.a << " op " << op << " " << c.b;
}

TEST_F(StrategyTest, CountModesAfterSetState) {
    // Starting from a false state, the rises are samples 2 and 5 and the fall is sample 4. The
    // fall is news in the on-change mode although it adds nothing to the count.
    const bool states[] = {false, true, true, false, true};
    struct Case {
        int16_t mode;
        uint64_t counts[5];
        bool edges[5], news[5];
    } cases[] = {
        {kCountCyclic, {0, 1, 2, 2, 3}, {false, true, false, false, true}, {true, true, true, true, true}},
        {kCountOnChange, {0, 1, 1, 1, 2}, {false, true, false, false, true}, {false, true, false, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode == kCountCyclic ? "cyclic" : "on change");
        CountBase* counter = nullptr;
        ASSERT_EQ(CreateCount(c.mode, &counter), S_OK);
        // CreateCount hands over a raw pointer that the caller owns.
        std::unique_ptr<CountBase> held(counter);
        // Gives the counter a previous sample; without one, a first true sample would not be an
        // edge.
        held->SetState(false);
        uint64_t count = 0;
        for (size_t i = 0; i < 5; ++i) {
            // Preset to the opposite of the expected flag, so a Count that leaves it unwritten
            // fails.
            bool news = !c.news[i];
            held->Count(states[i], count, news);
            EXPECT_EQ(count, c.counts[i]) << "sample " << i + 1;
            EXPECT_EQ(held->GetEdge(), c.edges[i]) << "sample " << i + 1;
            EXPECT_EQ(news, c.news[i]) << "sample " << i + 1;
            EXPECT_EQ(held->GetState(), states[i]);
        }
    }
}

TEST_F(StrategyTest, FirstSamplesResetAndReplacement) {
    CountBase* raw = nullptr;
    ASSERT_EQ(CreateCount(kCountCyclic, &raw), S_OK);
    std::unique_ptr<CountBase> cyclic(raw);
    uint64_t count = 0;
    bool news = false;
    cyclic->Count(true, count, news);
    EXPECT_EQ(count, 1u) << "a fresh cyclic counter counts its first true sample";
    EXPECT_FALSE(cyclic->GetEdge()) << "but no edge without a previous sample";

    ASSERT_EQ(CreateCount(kCountOnChange, &raw), S_OK);
    std::unique_ptr<CountBase> onChange(raw);
    onChange->SetState(true);
    // Reset forgets the previous sample, including the true state set just before, so the next
    // sample has nothing to rise or fall from.
    onChange->Reset();
    count = 7;
    onChange->Count(true, count, news);
    EXPECT_EQ(count, 7u);
    EXPECT_FALSE(news) << "after Reset the true sample is no edge";
    onChange->Count(false, count, news);
    EXPECT_EQ(count, 7u) << "Reset never touches the caller's count";
    EXPECT_TRUE(news) << "the fall after a previous sample is news";

    // A cyclic counter whose last state is true, replaced by mode 2: the next
    // true sample is no rising edge.
    ASSERT_TRUE(cyclic->GetState());
    // The replacement takes over the true state. Had it started from false, the next true sample
    // would have been a rise, with a count of 1 and news.
    ASSERT_EQ(ReplaceCounter(cyclic, kCountOnChange), S_OK);
    count = 0;
    news = true;
    cyclic->Count(true, count, news);
    EXPECT_EQ(count, 0u);
    EXPECT_FALSE(news);
    EXPECT_FALSE(cyclic->GetEdge());
    std::unique_ptr<CountBase> none;
    // Replacing into an empty slot sets a false state, unlike a bare CreateCount, whose first true
    // sample above gave no edge.
    ASSERT_EQ(ReplaceCounter(none, kCountCyclic), S_OK);
    none->Count(true, count, news);
    EXPECT_TRUE(none->GetEdge()) << "a first counter starts from a false state";
}

TEST_F(StrategyTest, FactoriesAnswerTheirCodesAndRunOutOfMemoryCleanly) {
    // A non-null marker that is not dereferenced; it tells an untouched out pointer from one set
    // to null.
    CountBase* const sentinel = reinterpret_cast<CountBase*>(0x4321);
    for (int16_t mode : {int16_t(0), int16_t(3), int16_t(-1)}) {
        CountBase* out = sentinel;
        EXPECT_EQ(CreateCount(mode, &out), ORV_E_COUNTMODE) << mode;
        EXPECT_EQ(out, sentinel) << "out keeps its sentinel";
    }
    std::unique_ptr<CompareBase<double>> compare = Make(kCompareGreaterThan, 0.0);
    // An invalid code is refused before the old comparator is released, so the slot keeps working.
    EXPECT_EQ(ReplaceCompare(compare, 7, 0.0), ORV_E_COMPAREOPERATOR);
    ASSERT_NE(compare, nullptr);
    EXPECT_TRUE(compare->Compare(2, 1)) << "the old comparator still compares";
    std::unique_ptr<CountBase> counter;
    EXPECT_EQ(ReplaceCounter(counter, 4), ORV_E_COUNTMODE);
    EXPECT_EQ(counter, nullptr);

    const size_t live = heap.LiveBlocks();
    heap.FailAll(true);
    CountBase* out = sentinel;
    EXPECT_EQ(CreateCount(kCountOnChange, &out), ORV_E_NOMEMORY);
    // Out of memory differs from a bad mode: here out is set to null instead of being left alone.
    EXPECT_EQ(out, nullptr);
    // The old comparator is given up before the new one exists, so callers must expect an empty
    // slot after this code, unlike after a bad operator.
    EXPECT_EQ(ReplaceCompare(compare, kCompareEquals, 0.0), ORV_E_NOMEMORY);
    EXPECT_EQ(compare, nullptr) << "the slot is left empty";
    EXPECT_EQ(ReplaceCounter(counter, kCountCyclic), ORV_E_NOMEMORY);
    EXPECT_EQ(counter, nullptr);
    heap.FailAll(false);
    // The comparator held when live was taken is gone and the failed creations added nothing,
    // which makes one block fewer.
    EXPECT_EQ(heap.LiveBlocks(), live - 1) << "only the replaced comparator was given back";
}

}  // namespace
