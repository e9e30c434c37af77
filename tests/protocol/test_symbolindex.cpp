// Published symbols by name: exact names without regard to case, and the
// leading symbol of a path.
#include <gtest/gtest.h>
#include <strings.h>

#include <cstring>
#include <string>

#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolindex.h"
#include "framework/protocol/keptypeindex.h"
#include "protocoltest.h"

namespace {

// Checks name lookup over a symbol block built in memory. The test lays five symbols out with
// KepCreateSymbolBlock, reads the counts from the block's head, and indexes the types before the
// symbols, because the symbol index links its slots to the type index it is given. Lookups then go
// through Find, for whole names and for the symbol that starts a longer path. The fixture routes
// framework memory through a heap that can be told to fail.
class SymbolIndexTest : public ::testing::Test {
protected:
    qxtest::CountingAllocator heap;
    // Declared after heap, so it is destroyed first and does not outlive the heap it refers to.
    qxprotocoltest::FrameworkHeap use{heap};
};

// The entry holds the name's length at 24 and its text from 30; the length bounds the copy, so no
// terminator is relied on.
std::string NameOf(const KepSymbolSlot* slot) {
    return std::string(reinterpret_cast<const char*>(slot->entry + 30), KepEntryU16(slot->entry + 24));
}

TEST_F(SymbolIndexTest, NamesAndLeadingSymbolsOfPaths) {
    CKepAddBaseDatatype intType("INT", 2, 2, 2, nullptr, 0, nullptr);
    CKepAddBaseDatatype dint("DINT", 4, 3, 3, nullptr, 0, nullptr);
    CKepAddArrayDatatype arr(&intType, 5, 1, nullptr, 0, nullptr);
    CKepAddBaseDatatype x3("X3", 3, 99, 0, nullptr, 0, nullptr);
    CKepAddSymbol s1("MAIN.", "i16", &intType, 0x4020, 0, 0, nullptr);
    CKepAddSymbol s2("MAIN.", "arr", &arr, 0x4020, 2, 0, nullptr);
    CKepAddSymbol s3("MAIN.", "d", &dint, 0x4020, 12, 0, nullptr);
    CKepAddSymbol s4("MAIN.", "st", &x3, 0x4020, 16, 0, nullptr);
    CKepAddSymbol s5("MAIN.", "stx", nullptr, 0x4020, 20, 0, nullptr);
    CKepAddSymbol* symbols[] = {&s1, &s2, &s3, &s4, &s5};
    void* block = nullptr;
    ASSERT_EQ(KepCreateSymbolBlock(5, symbols, &block), S_OK);
    const auto* p = static_cast<const uint8_t*>(block);
    const uint32_t nSym = KepEntryU32(p), symBytes = KepEntryU32(p + 4), nTypes = KepEntryU32(p + 8);
    ASSERT_TRUE(KepCheckSymbolArea(p + 24, symBytes, nSym));
    KepDatatypeIndex types;
    // The types start right behind the symbol area, at 24 + symBytes, so the head must be read
    // first.
    ASSERT_TRUE(types.Build(p + 24 + symBytes, nTypes));
    KepSymbolIndex index;
    ASSERT_TRUE(index.Build(p + 24, nSym, &types));
    ASSERT_EQ(index.Count(), 5u);
    for (uint32_t i = 1; i < index.Count(); ++i)
        EXPECT_LT(strcasecmp(NameOf(&index.Slots()[i - 1]).c_str(), NameOf(&index.Slots()[i]).c_str()), 0);

    auto find = [&](const char* name, bool prefix, size_t* used = nullptr) {
        return index.Find(name, std::strlen(name), prefix, used);
    };
    KepSymbolSlot* i16 = find("main.I16", false);
    ASSERT_NE(i16, nullptr);
    EXPECT_EQ(NameOf(i16), "MAIN.i16");
    EXPECT_EQ(i16->type, types.Find("INT"));
    EXPECT_EQ(find("MAIN.stx", false)->type, nullptr) << "a symbol without a type";
    EXPECT_EQ(find("MAIN.st.A", false), nullptr);

    struct Row {
        const char* path;
        const char* symbol;  // null: none
        size_t used;
    };
    // The rest of a path begins with a separator, and used is the length of the symbol before it:
    // "MAIN.st.A" gives 7 and leaves ".A". "MAIN.sty" finds nothing, because "MAIN.st" would end
    // inside a word.
    const Row rows[] = {
        {"MAIN.st.A", "MAIN.st", 7},      {"MAIN.arr[5]", "MAIN.arr", 8}, {"MAIN.d^", "MAIN.d", 6},
        {"MAIN.d#m", "MAIN.d", 6},        {"MAIN.d<tag>", "MAIN.d", 6},   {"MAIN.stx.y", "MAIN.stx", 8},
        {"MAIN.sty", nullptr, 0},         {"MAIN.zz.a", nullptr, 0},      {"", nullptr, 0},
    };
    for (const Row& r : rows) {
        size_t used = 99;
        KepSymbolSlot* slot = find(r.path, true, &used);
        if (!r.symbol) {
            EXPECT_EQ(slot, nullptr) << r.path;
            continue;
        }
        ASSERT_NE(slot, nullptr) << r.path;
        EXPECT_EQ(NameOf(slot), r.symbol);
        EXPECT_EQ(used, r.used) << r.path;
    }

    KepSymbolIndex empty;
    EXPECT_EQ(empty.Find("MAIN.d", 6, true), nullptr);
    heap.FailAll(true);
    // A Build that gets no memory must leave the index empty, not half filled.
    EXPECT_FALSE(empty.Build(p + 24, nSym, nullptr));
    heap.FailAll(false);
    EXPECT_EQ(empty.Count(), 0u);
    MemFree(block);
}

}  // namespace
