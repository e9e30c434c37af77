// Algorithm-library core: vector, small string, result codes, algorithm base.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qxorvantakernel/base/orvlibrary.h"
#include "testhost/testhost.h"

using namespace QxOrvantaLibrary;

namespace {

// Every library block goes to a counting host allocator, so tests can refuse
// allocations and see what is still live.
class LibraryTest : public ::testing::Test {
protected:
    // The allocator hook is process-wide, so it is set before each test body and holds while the
    // body runs. Locals of a test die before TearDown, so everything a test creates through the
    // library must be gone by the end of its body to pass the leak check.
    void SetUp() override { QxMemSetHostAllocator(&heap, &heap); }
    void TearDown() override {
        // The hook goes back to null before the counts are read. Left in place, it would point
        // into a fixture that is destroyed right after the test.
        QxMemSetHostAllocator(nullptr, nullptr);
        EXPECT_EQ(heap.LiveBlocks(), 0u) << "library blocks leaked";
        EXPECT_EQ(heap.BadFrees(), 0u);
    }

    qxtest::CountingAllocator heap;
};

// The code of the library exception f raises; 0 when it raises none.
template <class F>
uint32_t RaisedCode(F&& f) {
    // Only LibraryException is translated. Any other exception passes through and fails the test,
    // and 0 stands for "nothing raised", so the code a test expects has to be nonzero.
    try {
        f();
    } catch (const LibraryException& e) {
        return e.Code();
    }
    return 0;
}

// Copies the first size() elements and none of the spare capacity. The copy is independent of the
// vector, so it can be compared after the vector's buffer has been changed or replaced.
template <class T>
std::vector<T> Contents(const Vector<T>& v) {
    return std::vector<T>(v.begin(), v.end());
}

}  // namespace

// --- Vector ------------------------------------------------------------------

TEST_F(LibraryTest, ResizeGrowsToTheLargerOfRequestAndTwiceTheCapacity) {
    // When the request exceeds the capacity, the new capacity is max(requested, 2 * capacity).
    // From 10, a request for 11 gives max(11, 20) = 20, and one for 25 gives max(25, 20) = 25.
    struct Case {
        size_t startSize, requested, capacity;
    } cases[] = {
        {0, 5, 5},     // empty: twice 0 is less than the request
        {10, 11, 20},  // doubling wins
        {10, 25, 25},  // the request wins
        {10, 20, 20},
    };
    for (const Case& c : cases) {
        Vector<double> v;
        // Starting from an empty vector gives a capacity of exactly startSize. The growth expected
        // below is computed from that number, so it is asserted first.
        v.resize(c.startSize, 1.0);
        ASSERT_EQ(v.capacity(), c.startSize);
        EXPECT_EQ(v.resize(c.requested, 2.0).code, 0u);
        EXPECT_EQ(v.size(), c.requested);
        EXPECT_EQ(v.capacity(), c.capacity) << c.startSize << " -> " << c.requested;
        // The fill value reaches only the added elements: going from 10 to 11 leaves ten times 1.0
        // followed by a single 2.0.
        std::vector<double> expected(c.startSize, 1.0);
        expected.resize(c.requested, 2.0);
        EXPECT_EQ(Contents(v), expected);
    }
}

TEST_F(LibraryTest, ShrinkKeepsTheBufferAndRegrowthRefillsKeptElements) {
    Vector<int32_t> v;
    v.resize(6, 7);
    // The raw pointer stays usable through the shrink because no reallocation happens. Reading
    // index 5 afterwards is still inside the capacity of 6, although it is past the size of 2.
    int32_t* buffer = v.data();
    v.resize(2, 0);
    EXPECT_EQ(v.size(), 2u);
    EXPECT_EQ(v.capacity(), 6u);
    EXPECT_EQ(buffer[5], 7) << "elements beyond the new size stay in the buffer";
    // Growing from 2 to 5 fits the capacity of 6, so nothing is allocated. Slots 2 to 4 still hold
    // the old 7s and have to be overwritten with 9; skipping the fill would let stale values
    // reappear.
    v.resize(5, 9);
    EXPECT_EQ(v.data(), buffer);
    EXPECT_EQ(Contents(v), (std::vector<int32_t>{7, 7, 9, 9, 9}));
}

TEST_F(LibraryTest, ResizeFilledWithOneOfItsOwnElements) {
    Vector<double> v;
    v.resize(3, 4.5);
    // Seven elements exceed the capacity of 3, which forces a new buffer. The value must be read
    // or saved before the old buffer is released, otherwise the fill reads freed memory.
    v.resize(7, v[1]);  // the value lives in the buffer that is replaced
    EXPECT_EQ(Contents(v), std::vector<double>(7, 4.5));
}

TEST_F(LibraryTest, AssignAllocatesExactlyAndReusesEnoughCapacity) {
    Vector<double> v;
    v.resize(10, 1.0);
    // One element too many for the capacity of 10. The result is 11 and not 20, because assign
    // does not double as resize does; no old 1.0 survives either.
    v.assign(11, 3.0);
    EXPECT_EQ(v.capacity(), 11u);
    EXPECT_EQ(Contents(v), std::vector<double>(11, 3.0));

    double* buffer = v.data();
    // Four elements fit the capacity of 11, so the block and its capacity stay and only the size
    // drops.
    v.assign(4, 5.0);
    EXPECT_EQ(v.data(), buffer);
    EXPECT_EQ(v.capacity(), 11u);
    EXPECT_EQ(Contents(v), std::vector<double>(4, 5.0));

    v.assign(0, 0.0);
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.data(), buffer) << "assigning nothing keeps the storage";
}

TEST_F(LibraryTest, RangeAssign) {
    const double source[] = {1, 2, 3, 4, 5};
    Vector<double> v;
    v.resize(2, 0.0);
    v.assign(source, source + 5);
    EXPECT_EQ(v.capacity(), 5u) << "a range that does not fit is allocated exactly";
    EXPECT_EQ(Contents(v), std::vector<double>(source, source + 5));

    double* buffer = v.data();
    // Two elements fit the capacity of 5, so they are copied into the existing buffer and the size
    // falls from 5 to 2.
    v.assign(source + 3, source + 5);
    EXPECT_EQ(v.data(), buffer);
    EXPECT_EQ(Contents(v), (std::vector<double>{4, 5}));

    // A range inside the vector itself moves safely.
    Vector<uint8_t> bytes;
    const uint8_t text[] = {'a', 'b', 'c', 'd', 'e'};
    bytes.assign(text, text + 5);
    // Source and target overlap: indexes 1 to 3 move to 0 to 2 within the same block. The order
    // matters, since copying from the back would put 'd' over 'c' at index 2 before 'c' had been
    // read.
    bytes.assign(bytes.data() + 1, bytes.data() + 4);
    EXPECT_EQ(Contents(bytes), (std::vector<uint8_t>{'b', 'c', 'd'}));
}

TEST_F(LibraryTest, BadIndexRaises) {
    Vector<double> v;
    v.resize(3, 1.0);
    // Index 2 is the last valid one for three elements, and the reference that at returns is
    // writable. Index 3 equals the size and is already out of range for both at and erase.
    EXPECT_EQ(RaisedCode([&] { v.at(2) = 8.0; }), 0u);
    EXPECT_EQ(v[2], 8.0);
    EXPECT_EQ(RaisedCode([&] { v.at(3); }), kLibBadIndex);
    EXPECT_EQ(RaisedCode([&] { v.erase(3); }), kLibBadIndex);
    EXPECT_EQ(v.size(), 3u);
}

TEST_F(LibraryTest, EraseMovesLaterElementsDownAndKeepsStorage) {
    const double source[] = {1, 2, 3, 4};
    Vector<double> v;
    v.assign(source, source + 4);
    double* buffer = v.data();
    // The three erases cover the middle, the end and the front: {1,2,3,4} becomes {1,3,4}, then
    // {1,3}, then {3}. Indexes refer to the contents after the previous erase.
    v.erase(1);
    EXPECT_EQ(Contents(v), (std::vector<double>{1, 3, 4}));
    v.erase(2);
    v.erase(0);
    EXPECT_EQ(Contents(v), (std::vector<double>{3}));
    EXPECT_EQ(v.data(), buffer);
    EXPECT_EQ(v.capacity(), 4u);
}

TEST_F(LibraryTest, AdoptedBufferWithoutCapacityIsNeverFreed) {
    // Ownership follows from the capacity passed to Adopt, the third argument. Zero marks the
    // buffer as borrowed, so the test has to free this block itself.
    auto* borrowed = static_cast<uint8_t*>(MemAlloc(4));
    {
        Vector<uint8_t> v;
        // Two blocks are live here, the borrowed one and the vector's own. Adopt must release the
        // latter, or the count below would be 2 instead of 1.
        v.resize(3, 0);  // an owned buffer: the next Adopt frees it
        v.Adopt(borrowed, 0, 0);
        EXPECT_EQ(heap.LiveBlocks(), 1u);
        // Replacing a borrowed buffer by null must drop the pointer without freeing it. The block
        // is then adopted a second time, so the destructor is tested on a borrowed buffer too.
        v.Adopt(nullptr, 0, 0);
        v.Adopt(borrowed, 0, 0);
    }
    EXPECT_EQ(heap.LiveBlocks(), 1u) << "the borrowed buffer was freed";
    MemFree(borrowed);

    // An owned buffer handed in with its capacity goes with the vector.
    auto* owned = static_cast<uint32_t*>(MemAlloc(8 * sizeof(uint32_t)));
    {
        Vector<uint32_t> w;
        w.Adopt(owned, 2, 8);
        EXPECT_EQ(w.size(), 2u);
        EXPECT_EQ(w.capacity(), 8u);
    }
    EXPECT_EQ(heap.LiveBlocks(), 0u);
}

TEST_F(LibraryTest, CopyKeepsCapacityAndSize) {
    Vector<double> source;
    source.resize(3, 2.0);
    // Lowering the size to 2 while the capacity stays 3 separates the two numbers: the copy must
    // allocate for 3 but hold 2 elements.
    source.resize(2, 0.0);
    Vector<double> copy(source);
    EXPECT_NE(copy.data(), source.data());
    EXPECT_EQ(copy.capacity(), 3u);
    EXPECT_EQ(Contents(copy), Contents(source));

    double external[2] = {1, 2};
    Vector<double> view;
    // The view points at a stack array and reports neither size nor capacity. A copy of it has
    // nothing to allocate, so it ends with a null pointer instead of sharing the array.
    view.Adopt(external, 0, 0);
    Vector<double> empty(view);
    EXPECT_EQ(empty.data(), nullptr);
    EXPECT_EQ(empty.capacity(), 0u);
}

TEST_F(LibraryTest, RefusedAllocationRaisesAndLeavesTheVectorUnchanged) {
    Vector<double> v;
    v.resize(10, 1.0);
    double* buffer = v.data();
    const auto before = Contents(v);

    // Each of the three calls needs a new block: 11 and 12 elements exceed the capacity of 10, and
    // the copy needs storage of its own. A call that fits its capacity would not allocate and so
    // would not raise.
    heap.FailAll(true);
    EXPECT_EQ(RaisedCode([&] { v.resize(11, 2.0); }), kLibNoMemory);
    EXPECT_EQ(RaisedCode([&] { v.assign(12, 2.0); }), kLibNoMemory);
    EXPECT_EQ(RaisedCode([&] { Vector<double> copy(v); }), kLibNoMemory);
    heap.FailAll(false);
    // Byte counts that overflow never reach the allocator as a short block.
    EXPECT_EQ(RaisedCode([&] { v.resize(SIZE_MAX / 4, 0.0); }), kLibNoMemory);
    // With a 64-bit size_t the count is 2^63 + 1. Times 8 bytes this wraps to 8, a block for one
    // double that the allocator, no longer refusing, could well supply. The count must therefore
    // be checked before it is multiplied.
    EXPECT_EQ(RaisedCode([&] { v.assign(SIZE_MAX / 2 + 2, 0.0); }), kLibNoMemory);

    EXPECT_EQ(v.data(), buffer);
    EXPECT_EQ(v.capacity(), 10u);
    EXPECT_EQ(Contents(v), before);
}

TEST_F(LibraryTest, VectorsOfVectorsCopyDeeplyAndCleanUpAFailedCopy) {
    Vector<double> row;
    row.resize(4, 1.5);
    Vector<Vector<double>> table;
    // Each of the three rows is copy-constructed from the argument, so the table holds one outer
    // block plus one block per row.
    table.resize(3, row);
    table[1][2] = 7.0;
    EXPECT_EQ(table[0][2], 1.5) << "each row owns its own buffer";

    // Growing moves the rows and fills new ones from the value.
    table.resize(8, row);
    EXPECT_EQ(table[1][2], 7.0);
    EXPECT_EQ(table[7].size(), 4u);

    Vector<Vector<double>> copy(table);
    EXPECT_EQ(copy[1][2], 7.0);
    EXPECT_NE(copy[1].data(), table[1].data());

    // The third row copy fails: the rows made so far are destroyed and the
    // table stays as it was.
    const size_t live = heap.LiveBlocks();
    // Allocations count from here: the outer buffer is the first, and rows one to three are the
    // second to fourth. An exception in a copy constructor runs no destructor for the object, so
    // the constructor must release the outer block and the two finished rows itself.
    heap.FailNth(4);
    EXPECT_EQ(RaisedCode([&] { Vector<Vector<double>> failed(table); }), kLibNoMemory);
    // Twenty rows exceed the capacity of 8, so the table has to reallocate. The failure comes
    // after the first allocation, when a new buffer must be given up again and the old rows must
    // still be intact.
    heap.FailNth(3);
    EXPECT_EQ(RaisedCode([&] { table.resize(20, row); }), kLibNoMemory);
    heap.FailNth(0);
    EXPECT_EQ(heap.LiveBlocks(), live);
    EXPECT_EQ(table.size(), 8u);
    EXPECT_EQ(table[1][2], 7.0);

    // Shrinking a table of rows gives the rows back.
    table.resize(1, row);
    // Seven of the eight rows are destroyed and each owned one block. The outer buffer stays, as
    // shrinking does not give up capacity.
    EXPECT_EQ(heap.LiveBlocks(), live - 7);
}

TEST_F(LibraryTest, FillHelpers) {
    double raw[5] = {};
    EXPECT_EQ(Vector<double>::UninitializedFill(raw, 3, 2.5), raw + 3);
    // The fill starts at index 2, which already holds 2.5, and ends before index 5. Index 2 thus
    // shows that Fill overwrites existing elements, while UninitializedFill returns the position
    // just after its last one.
    Vector<double>::Fill(raw + 2, raw + 5, 9.0);
    EXPECT_EQ(std::vector<double>(raw, raw + 5), (std::vector<double>{2.5, 2.5, 9, 9, 9}));
}

// --- SmallString ----------------------------------------------------------------

TEST_F(LibraryTest, SmallStringInitUsesTheInlineBufferBelowEightCharacters) {
    // The capacity includes the terminator, so 7 characters need 8 bytes and stay inline, while 8
    // need 9 and go to the heap. For SIZE_MAX, adding the terminator wraps to 0, and the expected
    // outcome is the inline buffer.
    struct Case {
        size_t n, capacity;
        bool isInline;
    } cases[] = {{0, 8, true}, {7, 8, true}, {8, 9, false}, {100, 101, false}, {SIZE_MAX, 8, true}};
    for (const Case& c : cases) {
        SmallString s;
        s.Init(c.n);
        EXPECT_EQ(s.capacity(), c.capacity) << c.n;
        EXPECT_EQ(s.IsInline(), c.isInline) << c.n;
        // length counts the terminator as well, so an empty string has length 1.
        EXPECT_EQ(s.length(), 1u);
        EXPECT_STREQ(s.c_str(), "");
    }
}

TEST_F(LibraryTest, SmallStringConstructAndAssign) {
    SmallString none(nullptr);
    EXPECT_STREQ(none.c_str(), "");
    SmallString longer("hello world");
    EXPECT_STREQ(longer.c_str(), "hello world");
    EXPECT_EQ(longer.capacity(), 12u);

    SmallString s("abc");
    // A null text is ignored and the old text stays, unlike in the constructor, where null gives
    // an empty string.
    s.assign(nullptr);
    EXPECT_STREQ(s.c_str(), "abc");
    s.assign("a text of 19 chars.");
    EXPECT_STREQ(s.c_str(), "a text of 19 chars.");
    EXPECT_EQ(s.capacity(), 20u) << "growth allocates exactly the text";
    EXPECT_EQ(s.length(), 20u);

    // The source lies in the buffer being written. Its 12 characters and terminator fit the
    // capacity of 20, so the text moves down in place, and the copy has to cope with overlap.
    s.assign(s.c_str() + 7);  // a part of itself
    EXPECT_STREQ(s.c_str(), "of 19 chars.");
    s.assign(s.c_str());
    EXPECT_STREQ(s.c_str(), "of 19 chars.");
    // Only one character is taken, and the source has 'y' where the terminator belongs. The string
    // must write its own terminator.
    s.assign("xy", 1);
    EXPECT_STREQ(s.c_str(), "x");
    EXPECT_EQ(s.capacity(), 20u) << "a shorter text keeps the storage";
}

TEST_F(LibraryTest, SmallStringReserveKeepsTheText) {
    SmallString s("abc");
    // reserve takes characters without the terminator: 5 needs 6 bytes and stays inline, 30 needs
    // 31.
    s.reserve(5);
    EXPECT_TRUE(s.IsInline());
    s.reserve(30);
    EXPECT_EQ(s.capacity(), 31u);
    EXPECT_STREQ(s.c_str(), "abc");
    // Adding the terminator to SIZE_MAX wraps to 0. The request changes nothing and raises
    // nothing.
    s.reserve(SIZE_MAX);
    EXPECT_EQ(s.capacity(), 31u);
}

TEST_F(LibraryTest, SmallStringReplace) {
    // The result is the text before position, the new text, then what follows the replaced part.
    // For "abcdef" with position 1 and count 3, "bcd" goes and "a" + "Z" + "ef" remains. A count
    // of 99 in "abc" at position 1 is cut to the 2 characters left.
    struct Case {
        const char* start;
        size_t position, count;
        const char* text;
        const char* expected;
    } cases[] = {
        {"abc", 3, 0, "de", "abcde"},          // at length - 1: appends
        {"abc", 0, 0, "xy", "xyabc"},          // count 0 inserts
        {"abcdef", 1, 3, "Z", "aZef"},         // shorter replacement
        {"abc", 1, 1, "123456789", "a123456789c"},  // grows to the heap
        {"abc", 1, 99, "Q", "aQ"},             // count cut to the end
        {"", 0, 0, "", ""},
    };
    for (const Case& c : cases) {
        SmallString s(c.start);
        s.replace(c.position, c.count, c.text, std::strlen(c.text));
        EXPECT_STREQ(s.c_str(), c.expected) << c.start << " @" << c.position;
        EXPECT_EQ(s.length(), std::strlen(c.expected) + 1);
    }

    SmallString s("abc");
    s.replace(1, 1, "123456789", 9);
    // Three characters minus one plus nine make 11, and the terminator makes 12.
    EXPECT_EQ(s.capacity(), 12u) << "heap growth allocates exactly the new length";
    // Null text leaves the string alone even with a nonzero length; nothing is read through the
    // pointer.
    s.replace(0, 0, nullptr, 5);
    EXPECT_STREQ(s.c_str(), "a123456789c");
    // length() is 12 here, while the last valid position is 11, the terminator, where text would
    // be appended. One step further raises and leaves the text as it was.
    EXPECT_EQ(RaisedCode([&] { s.replace(s.length(), 0, "x", 1); }), kLibBadIndex);
    EXPECT_STREQ(s.c_str(), "a123456789c");
}

TEST_F(LibraryTest, SmallStringClearAndFreeAndToLower) {
    // '@' and '[' are the characters right before 'A' and right after 'Z', so they catch a range
    // check that is off by one. The byte 0xC4 catches a conversion that goes beyond ASCII.
    SmallString s("Mixed CASE Text [@] \xC4Z");
    ASSERT_FALSE(s.IsInline());
    s.ToLower();
    EXPECT_STREQ(s.c_str(), "mixed case text [@] \xC4z") << "only A-Z change";

    EXPECT_EQ(heap.LiveBlocks(), 1u);
    s.ClearAndFree();
    EXPECT_EQ(heap.LiveBlocks(), 0u);
    EXPECT_TRUE(s.IsInline());
    EXPECT_EQ(s.capacity(), 8u);
    EXPECT_STREQ(s.c_str(), "");
    // After its block is returned the object is a usable empty string again, and five characters
    // fit the inline buffer without an allocation.
    s.assign("again");
    EXPECT_STREQ(s.c_str(), "again");
}

TEST_F(LibraryTest, SmallStringRefusedAllocationRaisesAndKeepsTheText) {
    SmallString s("short");
    heap.FailAll(true);
    EXPECT_EQ(RaisedCode([&] { s.assign("a text longer than the inline buffer"); }), kLibNoMemory);
    // The five characters and the 14 added need 20 bytes, beyond the inline 8. The new block must
    // be obtained before the old text is touched; the same holds for Init, which would otherwise
    // have emptied the string.
    EXPECT_EQ(RaisedCode([&] { s.replace(5, 0, "-appended-text", 14); }), kLibNoMemory);
    EXPECT_EQ(RaisedCode([&] { s.reserve(64); }), kLibNoMemory);
    EXPECT_EQ(RaisedCode([&] { s.Init(64); }), kLibNoMemory);
    EXPECT_EQ(RaisedCode([&] { SmallString t("constructed beyond the inline buffer"); }), kLibNoMemory);
    heap.FailAll(false);
    EXPECT_STREQ(s.c_str(), "short");
    EXPECT_TRUE(s.IsInline());
}

// --- Result codes -------------------------------------------------------------

TEST(LibraryCodes, NormalizeKeepsExactlyTheKnownCodes) {
    // The known codes as the library's code table groups them.
    const std::pair<uint32_t, uint32_t> known[] = {
        {0x0, 0x1}, {0x100, 0x100}, {0x102, 0x102}, {0x110, 0x110}, {0x125, 0x126}, {0x1FF, 0x1FF},
        {0x1000, 0x1000}, {0x1100, 0x1100}, {0x1800, 0x1800}, {0x18FF, 0x18FF},
        {0x1900, 0x1905}, {0x1909, 0x1909}, {0x190D, 0x1917}, {0x191A, 0x191A}, {0x192C, 0x1934}, {0x19FF, 0x19FF},
        {0x1A10, 0x1A10}, {0x1AFF, 0x1AFF}, {0x1B00, 0x1B01}, {0x1B06, 0x1B06}, {0x1BFF, 0x1BFF}, {0x1FFF, 0x1FFF},
        {0x2000, 0x2000}, {0x2011, 0x2016}, {0x2021, 0x2023}, {0x2025, 0x2026}, {0x2028, 0x202A}, {0x2030, 0x2030},
        {0x2032, 0x2035}, {0x2060, 0x2066}, {0x206F, 0x206F},
        {0x2360, 0x2360}, {0x236F, 0x236F}, {0x2370, 0x2370}, {0x237F, 0x237F}, {0x2FFF, 0x2FFF},
        {0xB000, 0xB000}, {0xB100, 0xB107}, {0xB1FF, 0xB1FF}, {0xB200, 0xB200}, {0xB202, 0xB206}, {0xB2FF, 0xB2FF},
        {0xBFFF, 0xBFFF}, {0xFFFF, 0xFFFF},
    };
    auto isKnown = [&](uint32_t c) {
        for (auto [first, last] : known)
            if (c >= first && c <= last) return true;
        return false;
    };
    uint32_t kept = 0;
    // The loop runs past 0xFFFF on purpose: a lookup that used only the low 16 bits would take
    // 0x10000 for the known code 0.
    for (uint32_t c = 0; c <= 0x1FFFF; ++c) {
        const uint32_t n = NormalizeResultCode(c);
        if (n == c) ++kept;
        ASSERT_EQ(n, isKnown(c) ? c : 0x100u) << std::hex << c;
    }
    // A second check that does not use the ranges above: a range mistyped to match an error in the
    // library would still change this total. The fallback 0x100 is itself a known code and counts.
    EXPECT_EQ(kept, 100u);
    EXPECT_EQ(NormalizeResultCode(0x2031), 0x100u);
    EXPECT_EQ(NormalizeResultCode(0x2032), 0x2032u);
    EXPECT_EQ(NormalizeResultCode(0xB101), 0xB101u);
    EXPECT_EQ(NormalizeResultCode(0xFFFFFFFF), 0x100u);
}

TEST(LibraryCodes, LibraryCodeToResult) {
    // The code fills the low half and the upper half is 0x1851 or 0x9851, which differ in bit 31,
    // the failure bit. Codes 0xA000 and 0xC000 lie on either side of the 0xB000 information range
    // and count as failures. Neither is a known code, yet both keep their value, so this
    // conversion does not normalize.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {0x0, 0x0},
        {0xB103, 0x1851B103},  // information: not a failure
        {0xBFFF, 0x1851BFFF},
        {0x110, 0x98510110},
        {0x1800, 0x98511800},
        {0xA000, 0x9851A000},
        {0xC000, 0x9851C000},
    };
    for (auto [code, result] : cases)
        EXPECT_EQ(static_cast<uint32_t>(LibraryCodeToResult(code)), result) << std::hex << code;
    EXPECT_TRUE(QX_SUCCEEDED(LibraryCodeToResult(LIB_I_TOOFEWSAMPLES)));
    EXPECT_TRUE(QX_FAILED(LibraryCodeToResult(LIB_E_NOTINITIALIZED)));
}

// --- OrvBase --------------------------------------------------------------------

namespace {
class Algorithm final : public OrvBase {
public:
    explicit Algorithm(int* destroyed) : destroyed_(destroyed) { initialized_ = 1; }
    // The counter lives outside the object, so it can still be read once the object and its memory
    // are gone.
    ~Algorithm() override { ++*destroyed_; }
    void Configure() { configured_ = 1; }

private:
    int* destroyed_;
};
}  // namespace

TEST_F(LibraryTest, AlgorithmObjectsLiveOnTheFrameworkAllocator) {
    int destroyed = 0;
    OrvBase* algorithm = new Algorithm(&destroyed);
    ASSERT_NE(algorithm, nullptr);
    EXPECT_EQ(heap.LiveBlocks(), 1u);
    EXPECT_TRUE(algorithm->IsInitialized());
    EXPECT_FALSE(algorithm->IsConfigured());
    static_cast<Algorithm*>(algorithm)->Configure();
    EXPECT_TRUE(algorithm->IsConfigured());
    // Deleting through the base pointer needs the virtual destructor to reach ~Algorithm, and the
    // base's operator delete to return the block to the counting allocator.
    delete algorithm;
    EXPECT_EQ(destroyed, 1);
    EXPECT_EQ(heap.LiveBlocks(), 0u);

    heap.FailAll(true);
    // A new expression skips the constructor and yields null only if the operator new it uses is
    // declared non-throwing. If the declaration lost that, the constructor would run on a null
    // pointer.
    EXPECT_EQ(new Algorithm(&destroyed), nullptr) << "no memory answers null, nothing is constructed";
    heap.FailAll(false);

    // An operator new declared in a class hides the global placement form, so the base has to
    // offer one too. The storage is on the stack: it must be aligned for the type, and the
    // destructor is called by hand because delete would try to free it.
    alignas(Algorithm) unsigned char storage[sizeof(Algorithm)];
    auto* inPlace = new (storage) Algorithm(&destroyed);
    inPlace->~Algorithm();
    EXPECT_EQ(destroyed, 2);
}

// --- Strategy objects and elapsed time ------------------------------------------
namespace {
class Strategy final : public LibraryObject {
public:
    explicit Strategy(int* destroyed) : destroyed_(destroyed) {}
    ~Strategy() override { ++*destroyed_; }

private:
    int* destroyed_;
};
}  // namespace

TEST_F(LibraryTest, StrategyObjectsLiveOnTheFrameworkAllocator) {
    int destroyed = 0;
    {
        // The smart pointer knows only the base type, so leaving the scope tests both the virtual
        // destructor and the release of the block.
        std::unique_ptr<LibraryObject> held(new Strategy(&destroyed));
        ASSERT_NE(held, nullptr);
        EXPECT_EQ(heap.LiveBlocks(), 1u);
    }
    EXPECT_EQ(destroyed, 1) << "destroyed through the base";
    EXPECT_EQ(heap.LiveBlocks(), 0u);
    heap.FailAll(true);
    EXPECT_EQ(new Strategy(&destroyed), nullptr) << "no memory answers null, nothing is constructed";
    heap.FailAll(false);
    EXPECT_EQ(destroyed, 1);
}

TEST(ElapsedAtLeast, NeverWrapsAndNeverCountsATimeBeforeTheStart) {
    constexpr uint64_t kMax = UINT64_MAX;
    // The expected answer is t >= start and t - start >= length. Subtracting after the order check
    // cannot wrap: 1999 - 1000 = 999 is too short for 1000, and from start 1 to the maximum only
    // kMax - 1 has elapsed, one less than asked.
    struct Case {
        uint64_t start, length, t;
        bool expected;
    } cases[] = {
        {1000, 1000, 1999, false}, {1000, 1000, 2000, true}, {1000, 0, 1000, true},
        {1000, kMax, 3000, false},  // start + length would wrap to 999
        {5000, 10, 4000, false},    // a time before the start
        {0, kMax, kMax, true},      {1, kMax, kMax, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ElapsedAtLeast(c.start, c.length, c.t), c.expected) << c.start << " + " << c.length << " vs " << c.t;
}
