// String comparators and the 256-byte text helpers: the six classes' answers,
// texts without a NUL in their field (read in place, never past it), work
// copies that never allocate once created, and the factory's codes and
// out-of-memory paths.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/orvstringcompare.h"
#include "qxorvantakernel/base/orvtext.h"
#include "testhost/testhost.h"

using namespace QxOrvantaLibrary;
using QxOrvantaKernelQxCom::QxCopyText;
using QxOrvantaKernelQxCom::QxTextEquals;
using QxOrvantaKernelQxCom::QxTextLength;

namespace {

// Ties a readable name to the two factory arguments, so the tables below can pick a class by name
// and failures can print it.
struct Kind {
    const char* name;
    int16_t mode;
    bool caseSensitive;
};
constexpr Kind kKinds[] = {
    {"Equals", kStringEquals, false},         {"EqualsCS", kStringEquals, true},
    {"BeginsWith", kStringBeginsWith, false}, {"BeginsWithCS", kStringBeginsWith, true},
    {"Contains", kStringContains, false},     {"ContainsCS", kStringContains, true},
};

// Comparators draw their memory from the counting heap and must be gone before TearDown checks it.
class StringCompareTest : public ::testing::Test {
protected:
    void SetUp() override { QxMemSetHostAllocator(&heap, &heap); }
    void TearDown() override {
        QxMemSetHostAllocator(nullptr, nullptr);
        EXPECT_EQ(heap.LiveBlocks(), 0u) << "comparators leaked";
    }
    // Takes ownership of the factory's raw pointer; a failed creation is reported here.
    static std::unique_ptr<StringCompareBase> Make(int16_t mode, bool caseSensitive) {
        StringCompareBase* out = nullptr;
        EXPECT_EQ(CreateStringCompare(mode, caseSensitive, &out), S_OK);
        return std::unique_ptr<StringCompareBase>(out);
    }
    static std::unique_ptr<StringCompareBase> Make(const char* name) {
        for (const Kind& k : kKinds)
            if (std::strcmp(k.name, name) == 0) return Make(k.mode, k.caseSensitive);
        // An unknown name in a table fails the test rather than picking some other class.
        ADD_FAILURE() << name;
        return nullptr;
    }

    qxtest::CountingAllocator heap;
};

TEST_F(StringCompareTest, Answers) {
    struct Case {
        const char* kind;
        const char* a;
        // b is the prefix or the part looked for in a. An empty b equals an empty a, but nothing
        // begins with it or contains it, not even an empty text.
        const char* b;
        bool expected;
    } cases[] = {
        {"Equals", "Ab1", "aB1", true},
        {"EqualsCS", "Ab1", "aB1", false},
        {"Equals", "", "", true},
        {"EqualsCS", "", "", true},
        {"Equals", "abc", "abcd", false},
        {"BeginsWithCS", "abc", "abc", true},
        {"BeginsWithCS", "ab", "abc", false},
        {"BeginsWithCS", "abc", "", false},
        {"BeginsWith", "abc", "", false},
        {"BeginsWith", "", "", false},
        {"BeginsWith", "ABCdef", "abc", true},
        {"BeginsWithCS", "ABCdef", "abc", false},
        {"Contains", "xxHELLOyy", "hello", true},
        {"ContainsCS", "xxHELLOyy", "hello", false},
        {"ContainsCS", "abab", "bab", true},
        {"ContainsCS", "abc", "", false},
        {"Contains", "abc", "", false},
        {"Contains", "", "a", false},
        {"ContainsCS", "ab", "abc", false},
        {"Equals", "\xC4", "\xE4", false},  // only A-Z fold
        {"Contains", "x\xC4y", "\xE4", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Make(c.kind)->Compare(c.a, c.b), c.expected) << c.kind << "(\"" << c.a << "\", \"" << c.b << "\")";
}

TEST_F(StringCompareTest, AFieldWithoutANulIsReadInPlaceAsItsFirst255Characters) {
    // The field ends the allocation: a read past it is a sanitizer report.
    std::unique_ptr<char[]> field(new char[256]);
    std::memset(field.get(), 'a', 256);
    const std::string text(255, 'a');
    // The length stops at 255 even without a NUL; the last byte of a field is not counted as text.
    EXPECT_EQ(QxTextLength(field.get()), 255u);
    EXPECT_TRUE(QxTextEquals(field.get(), text.c_str()));
    for (const Kind& k : kKinds) {
        std::unique_ptr<StringCompareBase> c = Make(k.mode, k.caseSensitive);
        EXPECT_TRUE(c->Compare(field.get(), text.c_str())) << k.name;
        // Swapping shows that the limit of 255 holds for both operands, not just the first.
        EXPECT_TRUE(c->Compare(text.c_str(), field.get())) << k.name << ", operands swapped";
    }
}

TEST_F(StringCompareTest, CopyTextFillsTheWholeField) {
    const std::string longer(300, 'q');
    // Filled with X so that a byte the copy leaves unwritten would show.
    std::vector<char> field(256, 'X');
    QxCopyText(field.data(), longer.c_str());
    EXPECT_EQ(std::string(field.data(), 255), std::string(255, 'q'));
    // Of the 300 characters 255 are kept, and the last byte is kept for the NUL.
    EXPECT_EQ(field[255], '\0');

    std::fill(field.begin(), field.end(), 'X');
    QxCopyText(field.data(), "abc");
    EXPECT_EQ(std::string(field.data(), 3), "abc");
    // A short text clears the rest of the field too, so nothing of an earlier, longer text remains
    // behind it.
    for (size_t i = 3; i < 256; ++i) ASSERT_EQ(field[i], '\0') << i;

    // The comparison ends at the NUL, so what follows it in the field does not matter.
    EXPECT_TRUE(QxTextEquals("abc\0junk", "abc"));
    EXPECT_FALSE(QxTextEquals("abc", "abd"));
    EXPECT_FALSE(QxTextEquals("abc", "ab"));
}

TEST_F(StringCompareTest, ComparingNeverAllocates) {
    // Both texts have 255 characters, the longest a field holds, and differ only in case, so the
    // classes that ignore case must work through the full length.
    const std::string a = std::string(254, 'A') + "b", b = std::string(254, 'a') + "B";
    for (const Kind& k : kKinds) {
        std::unique_ptr<StringCompareBase> c = Make(k.mode, k.caseSensitive);
        // One comparison runs before the count is taken, so the loop measures only repeated use.
        c->Compare(a.c_str(), b.c_str());
        const uint64_t before = heap.Allocations();
        size_t trues = 0;
        // Even rounds compare b with itself, which is true for each kind; odd rounds compare a
        // with b, true only when case is ignored. That gives 5,000 or 10,000 trues, so the loop
        // cannot pass by answering false throughout.
        for (int i = 0; i < 10'000; ++i) trues += c->Compare(i % 2 ? a.c_str() : b.c_str(), b.c_str()) ? 1 : 0;
        EXPECT_EQ(heap.Allocations(), before) << k.name;
        EXPECT_GT(trues, 0u) << k.name;
    }
}

TEST_F(StringCompareTest, FactoryCodesAndOutOfMemory) {
    StringCompareBase* const sentinel = reinterpret_cast<StringCompareBase*>(0x5151);
    for (int16_t mode : {int16_t(0), int16_t(4), int16_t(-2)}) {
        StringCompareBase* out = sentinel;
        EXPECT_EQ(CreateStringCompare(mode, false, &out), ORV_E_STRINGMODE) << mode;
        // A bad mode leaves out as it was, while running out of memory below sets it to null.
        EXPECT_EQ(out, sentinel);
    }
    for (const Kind& k : kKinds) {
        // The first allocation is the object itself, so this path exists for all six classes.
        heap.FailNth(1);
        StringCompareBase* out = sentinel;
        EXPECT_EQ(CreateStringCompare(k.mode, k.caseSensitive, &out), ORV_E_NOMEMORY) << k.name;
        EXPECT_EQ(out, nullptr) << k.name;
        heap.FailNth(0);
    }
    // The object, then the work copy of a, then the one of b.
    for (uint64_t nth : {2u, 3u}) {
        heap.FailNth(nth);
        StringCompareBase* out = sentinel;
        // This class ignores case and owns two work copies. When the third allocation fails, the
        // object and the first copy already exist and both must be given back, hence the zero live
        // blocks.
        EXPECT_EQ(CreateStringCompare(kStringContains, false, &out), ORV_E_NOMEMORY) << nth;
        EXPECT_EQ(out, nullptr);
        heap.FailNth(0);
        EXPECT_EQ(heap.LiveBlocks(), 0u) << "nothing left allocated after failing allocation " << nth;
    }
    EXPECT_EQ(StringCompareBase().Compare("a", "a"), false) << "the base answers false";
}

}  // namespace
