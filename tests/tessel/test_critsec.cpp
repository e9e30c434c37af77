// Critical sections of the host's real-time services.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "framework/qxmem.h"
#include "qxtesselmodules/critsecinstance.h"
#include "testhost/testhost.h"

namespace {

// Runs CCriticalSectionInstance and its concurrent variant against the test host's real-time
// services, whose counters tell how many sections are live, how many calls arrived and how many
// references are held. SetUp records the reference count; TearDown demands the same count and no
// live section. The locks are locals of the test bodies and so are destroyed before TearDown runs.
// A test may therefore end with its lock still created, and the destructor has to delete the
// section and give back the reference.
class CritSecTest : public ::testing::Test {
protected:
    void SetUp() override { rtRefs = host.realtime.Refs(); }
    void TearDown() override {
        EXPECT_EQ(host.realtime.LiveCriticalSections(), 0u);
        EXPECT_EQ(host.realtime.Refs(), rtRefs);
    }
    qxtest::TestHost host;
    uint32_t rtRefs = 0;
};

TEST_F(CritSecTest, ALockNeverCreatedSucceedsWithoutTheHost) {
    CCriticalSectionInstance lock;
    EXPECT_FALSE(lock.IsCreated());
    EXPECT_FALSE(lock.HasObjectId());
    EXPECT_EQ(lock.Lock(), S_OK);
    EXPECT_EQ(lock.Unlock(), S_OK);
    EXPECT_EQ(lock.Destroy(), S_OK);
    // Lock, Unlock and Destroy succeeded above without one call into the host, so code can take
    // the lock before its section exists.
    EXPECT_EQ(host.realtime.CriticalSectionCalls(), 0u);
    lock.SetObjectId(QX_OID_REALTIMESERVICES);
    EXPECT_TRUE(lock.HasObjectId());
}

TEST_F(CritSecTest, CreateFailuresLeaveTheLockNotCreated) {
    CCriticalSectionInstance lock;
    EXPECT_EQ(lock.Create(0x4711, &host.server), QX_E_NOTFOUND);  // the server's answer
    EXPECT_FALSE(lock.IsCreated());
    EXPECT_EQ(lock.Lock(), S_OK);
    EXPECT_EQ(lock.Unlock(), S_OK);

    host.realtime.FailInitCriticalSection(true);
    EXPECT_EQ(lock.Create(QX_OID_REALTIMESERVICES, &host.server), E_OUTOFMEMORY);
    EXPECT_FALSE(lock.IsCreated());
    // A failed initialisation must not keep the service referenced; the count is back at the value
    // SetUp recorded.
    EXPECT_EQ(host.realtime.Refs(), rtRefs);
    host.realtime.FailInitCriticalSection(false);

    EXPECT_EQ(lock.Create(QX_OID_REALTIMESERVICES, nullptr), E_POINTER);
    EXPECT_FALSE(lock.IsCreated());
}

TEST_F(CritSecTest, CreatedLockUsesTheHostSectionAndCreateAgainReplacesIt) {
    CCriticalSectionInstance lock(QX_OID_REALTIMESERVICES, &host.server);
    ASSERT_TRUE(lock.IsCreated());
    EXPECT_EQ(host.realtime.LiveCriticalSections(), 1u);
    EXPECT_EQ(host.realtime.Refs(), rtRefs + 1);
    // Read after creation, so the calls made by the constructor are not part of the sums below.
    const uint64_t calls = host.realtime.CriticalSectionCalls();
    EXPECT_EQ(lock.Lock(), S_OK);
    EXPECT_EQ(lock.Lock(), S_OK);  // the host's sections are re-entrant
    EXPECT_EQ(lock.Unlock(), S_OK);
    EXPECT_EQ(lock.Unlock(), S_OK);
    EXPECT_EQ(host.realtime.CriticalSectionCalls(), calls + 4);

    // Both forms of Create delete the old section before the new one.
    EXPECT_EQ(lock.Create(&host.server), S_OK);
    EXPECT_EQ(lock.Create(QX_OID_REALTIMESERVICES, &host.server), S_OK);
    // Four calls from the locking above, then one delete and one initialise for each of the two
    // Creates: 4 + 2 * 2 = 8.
    EXPECT_EQ(host.realtime.CriticalSectionCalls(), calls + 8);
    EXPECT_EQ(host.realtime.LiveCriticalSections(), 1u);
    EXPECT_EQ(host.realtime.Refs(), rtRefs + 1);

    EXPECT_EQ(lock.Destroy(), S_OK);
    EXPECT_FALSE(lock.IsCreated());
    EXPECT_EQ(host.realtime.LiveCriticalSections(), 0u);
    EXPECT_EQ(lock.Lock(), S_OK);
    // Destroy adds the ninth call; the Lock after it stays inside the instance and adds none.
    EXPECT_EQ(host.realtime.CriticalSectionCalls(), calls + 9);
}

TEST_F(CritSecTest, ACreatedLockExcludesOtherThreads) {
    CCriticalSectionInstance lock(QX_OID_REALTIMESERVICES, &host.server);
    ASSERT_TRUE(lock.IsCreated());
    long counter = 0;  // guarded by the lock only
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                ASSERT_EQ(lock.Lock(), S_OK);
                // The read, add and write are not atomic, so without exclusion lost updates could
                // leave the sum below 4 * 20000 = 80000.
                counter = counter + 1;
                ASSERT_EQ(lock.Unlock(), S_OK);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

TEST_F(CritSecTest, DestructionDeletesTheSectionAndStorageComesFromTheFrameworkAllocator) {
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    const size_t live = host.allocator.LiveBlocks();
    auto* one = new CCriticalSectionInstance(QX_OID_REALTIMESERVICES, &host.server);
    auto* many = new CCriticalSectionInstance[2];
    ASSERT_NE(one, nullptr);
    ASSERT_NE(many, nullptr);
    // One block for the single object and one for the array of two.
    EXPECT_EQ(host.allocator.LiveBlocks(), live + 2);
    // The array's elements are default constructed, without a server, so they own no section.
    EXPECT_EQ(host.realtime.LiveCriticalSections(), 1u);
    delete one;
    delete[] many;
    EXPECT_EQ(host.allocator.LiveBlocks(), live);
    // Reset after both deletes, since the blocks came from the host's allocator, and before the
    // fixture destroys that allocator.
    QxMemSetHostAllocator(nullptr, nullptr);
}

TEST_F(CritSecTest, ConcurrentVariantInitialisesItsArrayAndZeroesItOnDestroy) {
    CCriticalSectionInstanceConcurrent lock(3);
    ASSERT_NE(lock.Records(), nullptr);
    const uint8_t* records = lock.Records();
    for (size_t i = 0; i < 4 * 24; ++i) ASSERT_EQ(records[i], 0) << i;
    EXPECT_EQ(lock.Lock(), S_OK);  // not created
    EXPECT_EQ(lock.DeleteConcurrent(), S_OK);
    ASSERT_EQ(lock.Create(QX_OID_REALTIMESERVICES, &host.server), S_OK);
    EXPECT_TRUE(lock.IsCreated());
    EXPECT_EQ(lock.Count(), 3u);
    EXPECT_EQ(lock.Destroy(), S_OK);
    EXPECT_FALSE(lock.IsCreated());
    // Reads through the pointer fetched before Create: the array has to stay where it is through
    // Create and Destroy, with Destroy clearing it instead of freeing it.
    for (size_t i = 0; i < 4 * 24; ++i) ASSERT_EQ(records[i], 0) << i;
}

}  // namespace
