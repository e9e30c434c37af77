// Control-base services: the free functions without a base, and blocks that
// find their way back to the heap that made them.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "framework/ctrlbase.h"
#include "framework/ctrlservices.h"
#include "tests/protocol/protocoltest.h"

namespace {

using qxprotocoltest::HeapBase;

TEST(CtrlBaseServices, WithoutABaseNothingIsAllocatedAndEveryThreadIsOrdinary) {
    ASSERT_EQ(QxCurrentCtrlBase(), nullptr);
    EXPECT_EQ(IsInWindowsContext(), 1u);
    EXPECT_EQ(IrqMemAlloc(16), nullptr);
    EXPECT_EQ(CtrlBaseGetCurrentTime(), 0u);
    IrqMemFree(nullptr);

    qxtest::CountingAllocator heap;
    {
        HeapBase base(heap, 1234);
        EXPECT_EQ(IsInWindowsContext(), 0u);
        EXPECT_EQ(CtrlBaseGetCurrentTime(), 1234u);
    }
    EXPECT_EQ(QxCurrentCtrlBase(), nullptr);
    EXPECT_EQ(CtrlBaseGetCurrentTime(), 0u);
}

TEST(CtrlBaseServices, EachBlockGoesBackToItsMakerWhicheverBaseIsCurrent) {
    qxtest::CountingAllocator heapA, heapB;
    const uint64_t orphansBefore = IrqMemOrphanBlocks();
    auto* a = new HeapBase(heapA);
    void* fromA = IrqMemAlloc(24);
    ASSERT_NE(fromA, nullptr);
    EXPECT_TRUE(heapA.Contains(fromA));
    std::memset(fromA, 0xA5, 24);  // the caller owns all 24 bytes

    {
        HeapBase b(heapB);  // the last constructor wins
        void* fromB = IrqMemAlloc(8);
        ASSERT_TRUE(heapB.Contains(fromB));
        IrqMemFree(fromA);  // B is current, yet A's block goes back to A
        EXPECT_EQ(heapA.LiveBlocks(), 0u);
        EXPECT_EQ(heapB.LiveBlocks(), 1u);
        EXPECT_EQ(heapB.BadFrees(), 0u);

        QxSetCurrentCtrlBase(a);
        IrqMemFree(fromB);  // and back to B while A is current
        EXPECT_EQ(heapB.LiveBlocks(), 0u);
        EXPECT_EQ(heapA.BadFrees() + heapB.BadFrees(), 0u);

        // Frees from several threads at once need no lock.
        std::vector<void*> blocks;
        for (int i = 0; i < 64; ++i) blocks.push_back(IrqMemAlloc(32));
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&, t] {
                for (int i = t; i < 64; i += 4) IrqMemFree(blocks[static_cast<size_t>(i)]);
            });
        for (auto& th : threads) th.join();
        EXPECT_EQ(heapA.LiveBlocks(), 0u);
    }

    // A block that outlives its base is counted and left alone.
    QxSetCurrentCtrlBase(a);  // B's destructor cleared the pointer
    void* late = IrqMemAlloc(8);
    ASSERT_NE(late, nullptr);
    delete a;
    IrqMemFree(late);
    EXPECT_EQ(IrqMemOrphanBlocks(), orphansBefore + 1);
    EXPECT_EQ(heapA.LiveBlocks(), 1u);
    EXPECT_EQ(heapA.BadFrees(), 0u);
    EXPECT_EQ(heapB.BadFrees(), 0u);

    // A new base in the freed slot does not adopt the old block either.
    HeapBase c(heapB);
    IrqMemFree(late);
    EXPECT_EQ(IrqMemOrphanBlocks(), orphansBefore + 2);
    EXPECT_EQ(heapB.BadFrees(), 0u);
    EXPECT_TRUE(heapA.FreeContaining(late));
}

TEST(CtrlBaseServices, FailedAllocationAndOverflowAnswerNull) {
    qxtest::CountingAllocator heap;
    HeapBase base(heap);
    heap.FailNth(1);
    EXPECT_EQ(IrqMemAlloc(8), nullptr);
    EXPECT_EQ(IrqMemAlloc(static_cast<size_t>(-1) - 4), nullptr);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
}

}  // namespace
