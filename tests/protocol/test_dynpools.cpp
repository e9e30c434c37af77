// Pools of dynamic symbol entries: handles, the free list, and a further
// pool added by the server itself when few entries remain.
#include <gtest/gtest.h>

#include <vector>

#include "framework/protocol/kepdynpools.h"
#include "protocoltest.h"

namespace {

class DynPoolsTest : public ::testing::Test {
protected:
    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
};

TEST_F(DynPoolsTest, HandlesNameEntriesAcrossPools) {
    KepDynPools pools;
    ASSERT_TRUE(pools.Init(2048));
    pools.AssignHandles(1);
    EXPECT_EQ(pools.Get(0x01800005), nullptr) << "no entry is made before it is taken";
    EXPECT_EQ(pools.Reach(0x01800005)->handle, 0x01800005u);
    EXPECT_EQ(pools.Reach(0x018007FF)->handle, 0x018007FFu);
    EXPECT_EQ(pools.Get(0x01800005)->handle, 0x01800005u);
    EXPECT_EQ(pools.Reach(0x01800800), nullptr);

    // Entries are taken lowest number first and come back to the list.
    std::vector<KepDynSymbol*> taken;
    for (uint32_t i = 0; i < 1947; ++i) {
        taken.push_back(pools.Take());
        ASSERT_NE(taken.back(), nullptr);
        ASSERT_TRUE(pools.CountNew());
    }
    EXPECT_EQ(taken[0]->handle, 0x01800000u);
    EXPECT_EQ(taken[1946]->handle, 0x01800000u + 1946);
    EXPECT_EQ(pools.Maximum(), 2048u);
    // The entry that brings the count in use to 1948 adds 4 x 2048 at once.
    ASSERT_NE(pools.Take(), nullptr);
    ASSERT_TRUE(pools.CountNew());
    EXPECT_EQ(pools.Maximum(), 10240u);
    EXPECT_EQ(pools.PoolSize(1), 8192u);
    EXPECT_EQ(heap.LiveBlocks(), 3u) << "two blocks of entries and their table: a pool asks for nothing yet";
    KepDynSymbol* fromPool1 = pools.Reach(0x01800000u + 5000);
    ASSERT_NE(fromPool1, nullptr);
    EXPECT_EQ(fromPool1->handle, 0x01800000u + 5000);

    taken[7]->references = 3;
    taken[7]->size = 4;
    pools.Release(taken[7]);
    EXPECT_EQ(taken[7]->references, 0u);
    EXPECT_EQ(taken[7]->size, 0u);
    EXPECT_EQ(taken[7]->handle, 0x01800007u);
    EXPECT_EQ(pools.Take(), taken[7]) << "a released entry is taken first";
    EXPECT_EQ(pools.InUse(), 1947u);
}

TEST_F(DynPoolsTest, LimitsOfTheHandleIndex) {
    KepDynPools pools;
    EXPECT_FALSE(pools.Init(KEP_DYN_MAX + 1));
    EXPECT_EQ(heap.LiveBlocks(), 0u) << "nothing allocated";
    EXPECT_EQ(pools.Maximum(), 0u);
    EXPECT_EQ(pools.Take(), nullptr);
    EXPECT_EQ(pools.Get(0x00800000), nullptr);

    // Each further pool is four times all before it; after pool 7 none is added.
    ASSERT_TRUE(pools.Init(2));
    bool added = true;
    while (added && pools.Take()) added = pools.CountNew();
    EXPECT_FALSE(added);
    uint32_t sum = 0;
    for (uint32_t p = 0; p < KEP_DYN_POOLS; ++p) {
        if (p > 0) {
            EXPECT_EQ(pools.PoolSize(p), 4 * sum) << p;
        }
        sum += pools.PoolSize(p);
    }
    EXPECT_EQ(pools.Maximum(), sum);
    EXPECT_EQ(pools.Maximum(), 156250u);
    EXPECT_EQ(pools.InUse(), pools.Maximum() - KEP_DYN_RESERVE);

    heap.FailAll(true);
    KepDynPools none;
    EXPECT_FALSE(none.Init(16));
    heap.FailAll(false);
}

// A numbering that starts behind an earlier one: its first entry has the
// number given, a handle below it names nothing, and what would pass the
// handles' range is not numbered (the maximum shrinks, no pool grows past it).
TEST_F(DynPoolsTest, ANumberingStartsWhereTheEarlierEnded) {
    KepDynPools pools;
    ASSERT_TRUE(pools.Init(2048));
    pools.AssignHandles(3, 5000);
    KepDynSymbol* first = pools.Take();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->handle, 0x03800000u + 5000);
    EXPECT_EQ(pools.Get(0x03800000u + 4999), nullptr);
    EXPECT_EQ(pools.Reach(0x03800000u + 4999), nullptr);
    EXPECT_EQ(pools.End(), 5001u);
    EXPECT_EQ(pools.Reach(0x03800000u + 6000)->handle, 0x03800000u + 6000);
    EXPECT_EQ(pools.End(), 6001u) << "reached for a handle kept: handed out";

    KepDynPools top;
    ASSERT_TRUE(top.Init(2048));
    top.AssignHandles(3, KEP_DYN_MAX - 150);
    EXPECT_EQ(top.Maximum(), 150u);
    bool added = true;
    uint32_t taken = 0;
    while (KepDynSymbol* e = top.Take()) {
        EXPECT_LT(e->handle & (KEP_DYN_HANDLE - 1), KEP_DYN_MAX);
        added = top.CountNew() && added;
        ++taken;
    }
    EXPECT_FALSE(added) << "no pool past the range";
    EXPECT_EQ(taken, 150u);
    EXPECT_EQ(top.End(), KEP_DYN_MAX);
}

}  // namespace
