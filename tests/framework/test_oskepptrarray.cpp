/*
 * Checks a growable pointer array whose buffers come from the host's allocator: its growth steps,
 * bounds, editing, behaviour when memory runs out, and reads during resizing. The fixture connects
 * a class factory to the test host, which gives the array a control base to allocate through, and
 * compares the live blocks before and after each test to catch leaks. Helpers store small integers
 * as pointers and read them back, so whole contents can be compared at once. One test runs without
 * the fixture, where growth has to fail cleanly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "framework/classfactory.h"
#include "framework/ctrlbase.h"
#include "framework/kepptrarray.h"
#include "testhost/testhost.h"

namespace {

// The resulting pointers are only stored and compared, never dereferenced.
void* P(intptr_t v) { return reinterpret_cast<void*>(v); }

std::vector<intptr_t> Contents(const CKepPtrArray& a) {
    std::vector<intptr_t> v;
    for (int32_t i = 0; i < a.GetSize(); ++i) v.push_back(reinterpret_cast<intptr_t>(a.GetAt(i)));
    return v;
}

// Returns void because ASSERT macros need that. A failed one leaves only this helper, and the
// calling test carries on.
void Fill(CKepPtrArray& a, std::initializer_list<intptr_t> values) {
    ASSERT_TRUE(a.SetSize(0));
    int32_t i = 0;
    for (intptr_t v : values) ASSERT_EQ(a.SetAtGrow(i++, P(v)), 1);
}

// The array's memory comes from the host through the current control base.
class OsKepPtrArray : public ::testing::Test {
protected:
    void SetUp() override {
        factory_ = std::make_unique<CObjClassFactory>();
        factory_->Connect(host_.Router());
        // Taken after Connect, so that blocks allocated while connecting do not count as leaks.
        baseline_ = host_.allocator.LiveBlocks();
    }
    void TearDown() override {
        // The arrays local to the test body are already destroyed here, and the factory is still
        // connected, so any difference comes from the test itself.
        EXPECT_EQ(host_.allocator.LiveBlocks(), baseline_) << "every buffer went back to the host";
        factory_->Disconnect();
        factory_.reset();
    }
    qxtest::TestHost host_;
    std::unique_ptr<CObjClassFactory> factory_;
    size_t baseline_ = 0;
};

}  // namespace

TEST(OsKepPtrArrayNoControlBase, EveryGrowthFails) {
    ASSERT_EQ(QxCurrentCtrlBase(), nullptr);
    CKepPtrArray a;
    EXPECT_FALSE(a.SetSize(10));
    EXPECT_EQ(a.GetSize(), 0);
    EXPECT_EQ(a.SetAtGrow(0, P(1)), 0);
    EXPECT_FALSE(a.InsertAt(0, P(1)));
    EXPECT_EQ(a.GetAt(0), nullptr);
    // Emptying and trimming need no memory, so they succeed even without a control base.
    EXPECT_TRUE(a.SetSize(0));
    EXPECT_TRUE(a.FreeExtra());
}

TEST_F(OsKepPtrArray, GrowthSteps) {
    CKepPtrArray a;
    ASSERT_TRUE(a.SetSize(10));
    EXPECT_EQ(a.GetCapacity(), 10);
    ASSERT_TRUE(a.SetSize(11));
    EXPECT_EQ(a.GetCapacity(), 14) << "size / 8 is 1: at least 4";
    for (int32_t i = 0; i < 11; ++i) EXPECT_EQ(a.GetAt(i), nullptr) << "new places are zeroed";

    struct {
        int32_t size;
        int32_t growBy;
        // With growBy 0 the step is size / 8, held between 4 and 1024: 80 gives 80 + 10 = 90, and
        // 9000 would give 1125 but is capped, so 10024. A growBy above 0 is taken as it is: 10 + 3
        // = 13.
        int32_t expectedCapacity;
    } cases[] = {{80, 0, 90}, {9000, 0, 10024}, {40, 0, 45}, {10, 3, 13}, {10, 100, 110}};
    for (const auto& c : cases) {
        CKepPtrArray b;
        ASSERT_TRUE(b.SetSize(c.size, c.growBy));
        // No step is passed here, yet the one from the first call still applies.
        ASSERT_TRUE(b.SetSize(c.size + 1));
        EXPECT_EQ(b.GetCapacity(), c.expectedCapacity) << c.size << " step " << c.growBy;
        ASSERT_TRUE(b.SetSize(c.size + 5000, CKepPtrArray::kKeepGrowBy));
        EXPECT_EQ(b.GetCapacity(), c.size + 5000) << "a request beyond the step is taken whole";
    }

    ASSERT_TRUE(a.SetSize(3));
    EXPECT_EQ(a.GetCapacity(), 14) << "shrinking keeps the buffer";
    ASSERT_TRUE(a.FreeExtra());
    EXPECT_EQ(a.GetCapacity(), 3);
    // Unlike other shrinking, size 0 gives up the buffer at once, without FreeExtra.
    ASSERT_TRUE(a.SetSize(0));
    EXPECT_EQ(a.GetCapacity(), 0);
    EXPECT_TRUE(a.FreeExtra()) << "size 0: no buffer, capacity 0";
    EXPECT_EQ(a.GetCapacity(), 0);
    EXPECT_FALSE(a.SetSize(-1));
}

TEST_F(OsKepPtrArray, ElementAccessIsBounded) {
    CKepPtrArray a;
    // Writing index 4 of an empty array makes the size 5, with the skipped places null.
    EXPECT_EQ(a.SetAtGrow(4, P(5)), 1);
    EXPECT_EQ(Contents(a), (std::vector<intptr_t>{0, 0, 0, 0, 5}));
    EXPECT_EQ(a.SetAt(5, P(9)), 0) << "index equal to the size";
    EXPECT_EQ(a.GetSize(), 5);
    EXPECT_EQ(a.SetAt(-1, P(9)), 0);
    EXPECT_EQ(a.SetAt(0, P(9)), 1);
    EXPECT_EQ(a.GetAt(-1), nullptr);
    EXPECT_EQ(a.GetAt(5), nullptr);
    EXPECT_EQ(a.SetAtGrow(-1, P(1)), 0);
    // The size needed would be index + 1, which does not fit in an int32_t.
    EXPECT_EQ(a.SetAtGrow(0x7FFFFFFF, P(1)), 0);

    // Shrinking then growing within the capacity clears what reappears.
    ASSERT_TRUE(a.SetSize(1));
    ASSERT_TRUE(a.SetSize(5));
    EXPECT_EQ(Contents(a), (std::vector<intptr_t>{9, 0, 0, 0, 0}));
}

TEST_F(OsKepPtrArray, InsertRemoveAppendCopy) {
    CKepPtrArray a, b;
    Fill(a, {1, 2, 3});
    ASSERT_TRUE(a.InsertAt(1, P(7), 2));
    EXPECT_EQ(Contents(a), (std::vector<intptr_t>{1, 7, 7, 2, 3}));
    // The size is 5, so index 7 makes it 8 and leaves places 5 and 6 null.
    ASSERT_TRUE(a.InsertAt(7, P(8)));
    EXPECT_EQ(Contents(a), (std::vector<intptr_t>{1, 7, 7, 2, 3, 0, 0, 8})) << "past the end: grown to index + count";
    EXPECT_FALSE(a.InsertAt(0, P(1), 0));

    ASSERT_TRUE(a.RemoveAt(1, 2));
    EXPECT_EQ(Contents(a), (std::vector<intptr_t>{1, 2, 3, 0, 0, 8}));
    // Removing two from index 5 would need seven elements and there are six; the call is refused
    // whole and the last element stays.
    EXPECT_FALSE(a.RemoveAt(5, 2)) << "beyond the end";
    EXPECT_FALSE(a.RemoveAt(-1, 1));
    EXPECT_TRUE(a.RemoveAt(3, 2));
    EXPECT_EQ(Contents(a), (std::vector<intptr_t>{1, 2, 3, 8}));

    Fill(b, {10, 20});
    // Inserting an array answers the number of elements inserted, while Append answers the index
    // of the first new one, which is the old size.
    EXPECT_EQ(a.InsertAt(1, b), 2);
    EXPECT_EQ(Contents(a), (std::vector<intptr_t>{1, 10, 20, 2, 3, 8}));
    EXPECT_EQ(a.Append(b), 6);
    EXPECT_EQ(Contents(a), (std::vector<intptr_t>{1, 10, 20, 2, 3, 8, 10, 20}));

    Fill(b, {4, 5});
    EXPECT_EQ(b.Append(b), 2) << "appending itself";
    EXPECT_EQ(Contents(b), (std::vector<intptr_t>{4, 5, 4, 5}));
    // Source and target share one buffer, so the elements must be inserted as they were before the
    // tail moved: 4, then 4 5 4 5, then the old tail 5 4 5.
    EXPECT_EQ(b.InsertAt(1, b), 4) << "inserting itself";
    EXPECT_EQ(Contents(b), (std::vector<intptr_t>{4, 4, 5, 4, 5, 5, 4, 5}));

    CKepPtrArray empty;
    EXPECT_EQ(a.InsertAt(0, empty), 0);
    ASSERT_TRUE(a.Copy(b));
    EXPECT_EQ(Contents(a), Contents(b));
    ASSERT_TRUE(a.Copy(empty));
    EXPECT_EQ(a.GetSize(), 0);
    EXPECT_TRUE(a.Copy(a));

    CKepTypedPtrArray<CKepPtrArray, int*> typed;
    int x = 3;
    ASSERT_EQ(typed.SetAtGrow(2, &x), 1);
    EXPECT_EQ(typed.GetAt(2), &x);
}

TEST_F(OsKepPtrArray, OutOfMemoryLeavesTheArrayAsItWas) {
    CKepPtrArray a;
    Fill(a, {1, 2, 3});
    // Trims the capacity to 3, so the next growth has to allocate. With spare room it could
    // succeed without reaching the allocator, and the failure set up next would not be met.
    ASSERT_TRUE(a.FreeExtra());
    host_.allocator.FailNth(1);
    EXPECT_FALSE(a.SetSize(4));
    EXPECT_EQ(Contents(a), (std::vector<intptr_t>{1, 2, 3}));
    // Set again before each attempt, so that every way of growing meets its own failed allocation.
    host_.allocator.FailNth(1);
    EXPECT_EQ(a.SetAtGrow(3, P(4)), 0);
    host_.allocator.FailNth(1);
    EXPECT_FALSE(a.InsertAt(0, P(9)));
    EXPECT_EQ(Contents(a), (std::vector<intptr_t>{1, 2, 3}));
    host_.allocator.FailNth(0);
}

TEST_F(OsKepPtrArray, ReaderNeverSeesAFreedBuffer) {
    // Under the sanitizer build a read of a released buffer stops the test.
    CKepPtrArray a;
    static int marker;
    std::atomic<bool> done{false};
    std::atomic<long> bad{0};
    std::thread reader([&] {
        for (int i = 0; i < 100000 || !done; ++i) {
            int32_t n = a.GetSize();
            // The size may change between GetSize and GetAt, so the index can already be out of
            // range; null is then a correct answer, and only a value that is neither null nor the
            // marker counts as bad.
            void* e = a.GetAt(n > 0 ? n - 1 : 0);
            if (e != nullptr && e != &marker) ++bad;
            // Bounds the loop in case the resizer is very slow to finish.
            if (i > 10000000) break;
        }
    });
    std::thread resizer([&] {
        for (int i = 0; i < 100000; ++i) {
            // Sizes run from 1 to 64 and start over. Together with the trimming on each seventh
            // pass and the emptying after size 64, this makes the buffer change often while the
            // reader runs.
            int32_t n = 1 + i % 64;
            a.SetSize(n);
            a.SetAt(n - 1, &marker);
            if (i % 7 == 0) a.FreeExtra();
            if (i % 64 == 63) a.SetSize(0);
        }
        done = true;
    });
    resizer.join();
    reader.join();
    EXPECT_EQ(bad.load(), 0);
}
