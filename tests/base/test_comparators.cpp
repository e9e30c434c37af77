// Edge and threshold comparators and their factories.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "qxorvantakernel/base/orvcomparators.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "testhost/testhost.h"

using namespace QxOrvantaLibrary;

namespace {

// Drives the edge and threshold comparators through two tables of operator code, threshold, band
// and input, then checks the factories for refused codes, failed allocation and ownership. The
// comparators come from CreateEdge and CreateThreshold, or are swapped inside a unique_ptr by
// ReplaceEdge and ReplaceThreshold. The fixture routes the framework's memory through a counting
// heap, so a comparator left behind shows up at teardown. In the tables the codes 1 to 6 behave as
// >, >=, <, <=, equal and unequal.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class ComparatorTest : public ::testing::Test {
protected:
    void SetUp() override { QxMemSetHostAllocator(&heap, &heap); }
    // The heap is a member of the fixture, so the global allocator pointers are taken back before
    // it is destroyed.
    void TearDown() override {
        QxMemSetHostAllocator(nullptr, nullptr);
        EXPECT_EQ(heap.LiveBlocks(), 0u) << "comparators leaked";
    }

    qxtest::CountingAllocator heap;
};

// One transition from previous to current. The tolerance is the half width of a band around the
// threshold; only rows of operators 5 and 6 give it a value other than 0.
struct EdgeCase {
    int16_t op;
    double threshold, tolerance, previous, current;
    bool expected;
};

// A level has no history, so a row holds one value and no previous one.
struct ThresholdCase {
    int16_t op;
    double threshold, tolerance, value;
    bool expected;
};

// An edge fires when the condition holds for the current value and did not hold for the previous
// one. With operator 5 at 5 and a band of 0.5, the previous 6 is 1.0 away and 5.4 is 0.4 away, so
// the step enters the band and fires; coming from 5.2 it was already inside.
const EdgeCase kEdgeCases[] = {
    // > fires when the previous value was at or below the threshold.
    {1, 10, 0, 10, 10.5, true},
    {1, 10, 0, 9, 10, false},
    {1, 10, 0, 10.5, 11, false},
    // >= fires only when the previous value was strictly below.
    {2, 10, 0, 9, 10, true},
    {2, 10, 0, 10, 11, false},
    // < and <= mirror them below the threshold.
    {3, 10, 0, 10, 9.5, true},
    {3, 10, 0, 11, 10, false},
    {4, 10, 0, 11, 10, true},
    {4, 10, 0, 10, 9, false},
    // Equality within a band and exact.
    {5, 5, 0.5, 6, 5.4, true},
    {5, 5, 0.5, 5.2, 5.4, false},
    {5, 5, 0, 4, 5, true},
    {5, 5, 0, 5, 5, false},
    {5, 5, 0, kNaN, 5, true},  // a NaN previous value counts as unequal
    {5, 5, 0, 4, kNaN, false},
    {5, 5, -1, 6, 5, false},   // a negative band never holds
    {5, 5, kNaN, 6, 5, false},
    // Inequality beyond a band and exact.
    {6, 5, 0, 5, 6, true},
    {6, 5, 0, 5, kNaN, true},  // a NaN current value counts as unequal
    {6, 5, 0, kNaN, 6, false},
    {6, 5, 0.5, 5.3, 5.6, true},
    {6, 5, 0.5, 5.6, 5.7, false},
    {6, 5, -1, 5, 9, false},
    // A NaN threshold makes every edge false.
    {1, kNaN, 0, 0, 1, false},
    {2, kNaN, 0, 0, 1, false},
    {3, kNaN, 0, 1, 0, false},
    {4, kNaN, 0, 1, 0, false},
    {5, kNaN, 0, 0, 1, false},
    {5, kNaN, 1, 0, 1, false},
    {6, kNaN, 0, 0, 1, false},
    {6, kNaN, 1, 0, 1, false},
};

// The band includes its ends: at threshold 1 with 0.5, both 0.5 and 1.5 count as inside, so
// operator 6 is false there. Tolerance 0 means an exact comparison, in which NaN is unequal to
// everything; with a band other than 0 a NaN value fails both operators.
const ThresholdCase kThresholdCases[] = {
    {1, 3, 0, 3.5, true},
    {1, 3, 0, 3, false},
    {2, 3, 0, 3, true},
    {2, 3, 0, 2.9, false},
    {3, 3, 0, 2.9, true},
    {3, 3, 0, 3, false},
    {4, 3, 0, 3, true},
    {4, 3, 0, 3.0001, false},
    {4, 3, 0, -kInf, true},  // infinities are numbers
    {5, 3, 0, 3, true},
    {5, 3, 0, kNaN, false},
    {5, 3, 0.5, 3.5, true},
    {5, 3, 0.5, 2.4, false},
    {5, 3, -0.5, 3, false},   // a negative band never holds
    {5, 3, kNaN, 3, false},
    {6, 3, 0, kNaN, true},    // exact inequality: NaN is unequal
    {6, 3, 0, 3, false},
    {6, 1, 0.5, 0.4, true},
    {6, 1, 0.5, 1.6, true},
    {6, 1, 0.5, 0.5, false},
    {6, 1, 0.5, 1.5, false},
    {6, 1, 0.5, kNaN, false},
    {6, 3, -0.5, 3, true},    // a negative band: every number is outside
    {6, 3, kNaN, 9, false},
    // A NaN threshold: all false except exact inequality, which is always true.
    {1, kNaN, 0, 1, false},
    {2, kNaN, 0, 1, false},
    {3, kNaN, 0, 1, false},
    {4, kNaN, 0, 1, false},
    {5, kNaN, 0, 1, false},
    {5, kNaN, 1, 1, false},
    {6, kNaN, 0, 1, true},
    {6, kNaN, 0, kNaN, true},
    {6, kNaN, 1, 1, false},
};

}  // namespace

TEST_F(ComparatorTest, EdgeTable) {
    for (const EdgeCase& c : kEdgeCases) {
        EdgeBase<double>* edge = nullptr;
        ASSERT_EQ(CreateEdge(c.op, c.threshold, c.tolerance, &edge), S_OK);
        ASSERT_NE(edge, nullptr);
        // Compare takes the current value first, the reverse of the column order in EdgeCase.
        EXPECT_EQ(edge->Compare(c.current, c.previous), c.expected)
            << "op " << c.op << " at " << c.threshold << " +- " << c.tolerance << ": " << c.previous << " -> "
            << c.current;
        delete edge;
    }
}

TEST_F(ComparatorTest, ThresholdTable) {
    for (const ThresholdCase& c : kThresholdCases) {
        ThresholdBase<double>* level = nullptr;
        ASSERT_EQ(CreateThreshold(c.op, c.threshold, c.tolerance, &level), S_OK);
        ASSERT_NE(level, nullptr);
        EXPECT_EQ(level->Compare(c.value), c.expected)
            << "op " << c.op << " at " << c.threshold << " +- " << c.tolerance << ": " << c.value;
        delete level;
    }
}

TEST_F(ComparatorTest, FactoriesRefuseUnknownOperatorsAndReportNoMemory) {
    // Made-up addresses that are never dereferenced. They show whether a factory wrote to its out
    // pointer: an unknown operator leaves them, a failed allocation overwrites them with null.
    EdgeBase<double>* edge = reinterpret_cast<EdgeBase<double>*>(0x1234);
    ThresholdBase<double>* level = reinterpret_cast<ThresholdBase<double>*>(0x5678);
    // 0 and 7 are the nearest codes outside 1 to 6; the others cover negative codes and the upper
    // end of int16_t.
    for (int16_t op : {int16_t(0), int16_t(7), int16_t(-1), int16_t(0x7FFF)}) {
        EXPECT_EQ(CreateEdge(op, 1, 0, &edge), ORV_E_COMPAREOPERATOR) << op;
        EXPECT_EQ(CreateThreshold(op, 1, 0, &level), ORV_E_COMPAREOPERATOR) << op;
    }
    EXPECT_EQ(edge, reinterpret_cast<EdgeBase<double>*>(0x1234)) << "the out pointer stays untouched";
    EXPECT_EQ(level, reinterpret_cast<ThresholdBase<double>*>(0x5678));
    // The operator is valid here, so the null out pointer alone causes the refusal.
    EXPECT_EQ(CreateEdge(1, 1, 0, nullptr), E_POINTER);

    heap.FailAll(true);
    EXPECT_EQ(CreateEdge(3, 1, 0, &edge), ORV_E_NOMEMORY);
    // Null rather than the earlier address, so a caller that cleans up after the failure does not
    // delete a stale pointer.
    EXPECT_EQ(edge, nullptr);
    EXPECT_EQ(CreateThreshold(6, 1, 0, &level), ORV_E_NOMEMORY);
    EXPECT_EQ(level, nullptr);
    heap.FailAll(false);
}

TEST_F(ComparatorTest, ComparatorsComeFromTheFrameworkAllocatorOrLiveInPlace) {
    EdgeBase<double>* edge = nullptr;
    ASSERT_EQ(CreateEdge(5, 2.0, 0.25, &edge), S_OK);
    EXPECT_EQ(heap.LiveBlocks(), 1u);
    EXPECT_EQ(edge->Threshold(), 2.0);
    EXPECT_EQ(edge->Tolerance(), 0.25);
    delete edge;  // the virtual destructor gives the block back
    EXPECT_EQ(heap.LiveBlocks(), 0u);

    // Modules may build one in their own storage.
    alignas(ThresholdGreaterThan<double>) unsigned char storage[sizeof(ThresholdGreaterThan<double>)];
    ThresholdBase<double>* level = new (storage) ThresholdGreaterThan<double>(1.0, 0.0);
    EXPECT_TRUE(level->Compare(1.5));
    // Placement new took no block from the heap, so the object is ended by an explicit destructor
    // call; delete would hand stack storage to the allocator.
    level->~ThresholdBase();
    EXPECT_EQ(heap.LiveBlocks(), 0u);
}

// The two failures leave the slot in different states. An unknown code keeps the old comparator at
// work, while a failed allocation gives it back and leaves null, so the owner of a slot has to
// expect null after ORV_E_NOMEMORY.
TEST_F(ComparatorTest, ReplaceKeepsTheOldOneForAnUnknownCodeAndEmptiesTheSlotWithoutMemory) {
    std::unique_ptr<EdgeBase<double>> edge;
    std::unique_ptr<ThresholdBase<double>> level;
    ASSERT_EQ(ReplaceEdge(edge, 2, 1.0, 0.0), S_OK);
    ASSERT_EQ(ReplaceThreshold(level, 3, 1.0, 0.0), S_OK);
    EXPECT_EQ(heap.LiveBlocks(), 2u);
    for (int16_t op : {int16_t(0), int16_t(7), int16_t(-3)}) {
        EXPECT_FALSE(IsCompareOperator(op)) << op;
        EXPECT_EQ(ReplaceEdge(edge, op, 5.0, 0.0), ORV_E_COMPAREOPERATOR) << op;
        EXPECT_EQ(ReplaceThreshold(level, op, 5.0, 0.0), ORV_E_COMPAREOPERATOR) << op;
    }
    ASSERT_TRUE(edge && level);
    // The refused calls asked for a threshold of 5.0, which the step from 0.0 to 1.0 would not
    // reach.
    EXPECT_TRUE(edge->Compare(1.0, 0.0)) << "the old >= 1.0 edge still decides";
    EXPECT_TRUE(level->Compare(0.5)) << "the old < 1.0 level still decides";

    ASSERT_EQ(ReplaceEdge(edge, 6, 4.0, 0.5), S_OK);
    EXPECT_EQ(edge->Threshold(), 4.0);
    EXPECT_EQ(edge->Tolerance(), 0.5);
    EXPECT_EQ(heap.LiveBlocks(), 2u) << "the old comparator was given back";

    heap.FailAll(true);
    EXPECT_EQ(ReplaceEdge(edge, 1, 1.0, 0.0), ORV_E_NOMEMORY);
    EXPECT_EQ(edge, nullptr);
    EXPECT_EQ(ReplaceThreshold(level, 1, 1.0, 0.0), ORV_E_NOMEMORY);
    EXPECT_EQ(level, nullptr);
    heap.FailAll(false);
    // Both old comparators were freed although nothing took their place.
    EXPECT_EQ(heap.LiveBlocks(), 0u);
    for (int16_t op = 1; op <= 6; ++op) EXPECT_TRUE(IsCompareOperator(op)) << op;
}
