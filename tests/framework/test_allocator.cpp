#include <gtest/gtest.h>

#include <cstring>

#include "framework/classfactory.h"
#include "framework/qxmem.h"
#include "testhost/testhost.h"

TEST(Allocator, CHeapBeforeAnyConnection) {
    QxMemSetHostAllocator(nullptr, nullptr);
    void* p = MemAlloc(32);
    ASSERT_NE(p, nullptr);
    MemFree(p);
    MemFree(nullptr);
}

namespace {

// Connects a bare framework factory to the test host, so the allocator is
// switched the way the library switches it.
class AllocatorTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(QxMemHostAllocator(), nullptr); }
    void TearDown() override {
        factory.Disconnect();
        EXPECT_EQ(QxMemHostAllocator(), nullptr);
        EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
        EXPECT_EQ(host.allocator.BadFrees(), 0u);
    }
    qxtest::TestHost host;
    CObjClassFactory factory;
};

TEST_F(AllocatorTest, BeforeConnectionTheHostSeesNothing) {
    void* p = MemAlloc(64, 0, 0);
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x5A, 64);
    void* q = MemRealloc(p, 128);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(static_cast<uint8_t*>(q)[63], 0x5A);
    MemFree(q);
    MemFree(nullptr);
    EXPECT_EQ(host.allocator.Allocations(), 0u);
    EXPECT_EQ(host.allocator.NullFrees(), 0u);
}

TEST_F(AllocatorTest, FirstGenerationProviderAllocatesButCannotReallocate) {
    host.system.EnableProvider2(false);
    factory.Connect(host.Router());
    void* p = MemAlloc(16);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(host.allocator.LiveBlocks(), 1u);
    EXPECT_EQ(MemRealloc(p, 32), nullptr);  // the block stays as it was
    MemFree(p);
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
}

TEST_F(AllocatorTest, EveryBlockGoesBackToTheHeapThatMadeIt) {
    void* early = MemAlloc(24);  // C heap
    void* early2 = MemAlloc(8);
    factory.Connect(host.Router());
    void* hosted = MemAlloc(24);
    EXPECT_EQ(host.allocator.LiveBlocks(), 1u);
    MemFree(early);  // to the C heap while the host allocator is set
    EXPECT_EQ(host.allocator.LiveBlocks(), 1u);
    EXPECT_EQ(host.allocator.Frees(), 0u);

    // Moving a C-heap block under a host allocator lands it on the host.
    void* moved = MemRealloc(early2, 40);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(host.allocator.LiveBlocks(), 2u);

    factory.Disconnect();
    ASSERT_EQ(QxMemHostAllocator(), nullptr);
    MemFree(hosted);  // after the last disconnection, still to the host
    MemFree(moved);
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
    void* late = MemAlloc(8);
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
    MemFree(late);
}

// The host may read its size argument in 32 bits: a block that does not fit
// there with its header never reaches it; the C heap keeps its full range.
TEST_F(AllocatorTest, HostBlocksStayWithinThirtyTwoBits) {
    constexpr size_t kTooLarge = 0xFFFFFFF0u;  // with the header: 2^32
#if SIZE_MAX > 0xFFFFFFFFu
    void* c = MemAlloc(kTooLarge);
    EXPECT_NE(c, nullptr) << "the C heap tries it";
    MemFree(c);
#endif
    factory.Connect(host.Router());
    host.allocator.FailNth(1);  // the first request that reaches the host fails
    EXPECT_EQ(MemAlloc(kTooLarge), nullptr);
    EXPECT_EQ(MemAlloc(kTooLarge - 16), nullptr) << "reaches the host and takes its failure";
    void* p = MemAlloc(16);
    ASSERT_NE(p, nullptr) << "the host saw exactly one request before this";
    EXPECT_EQ(MemRealloc(p, kTooLarge), nullptr);
    EXPECT_EQ(host.allocator.LiveBlocks(), 1u) << "the block stays as it was";
    MemFree(p);
}

}  // namespace
