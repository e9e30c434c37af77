// Entries from a peer: well-formed ones pass, each way of leaving the entry
// or the area is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/kepsymboldesc.h"
#include "protocoltest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Copies through memcpy because the offsets used may be unaligned for the value's type. The value
// lands in host byte order, and the caller must keep at + 2 within b, as nothing here checks it.
void Put16(Bytes& b, size_t at, uint16_t v) { std::memcpy(&b[at], &v, 2); }
void Put32(Bytes& b, size_t at, uint32_t v) { std::memcpy(&b[at], &v, 4); }

// GetEntrySize must come first: it sizes the buffer that WriteEntry then fills through a bare
// pointer.
Bytes EntryOf(CKepAddDatatype& t) {
    Bytes b(t.GetEntrySize());
    t.WriteEntry(b.data());
    return b;
}

// A type entry nested depth levels deep through single sub-items, no texts.
Bytes Nested(int depth) {
    // 45 bytes are the 42 of the head plus one NUL for each of three empty texts.
    Bytes b(45, 0);
    Put32(b, 4, 1);
    if (depth > 0) {
        Bytes inner = Nested(depth - 1);
        // The count at 40 announces the one sub-item, whose bytes follow the parent's 45 directly.
        Put16(b, 40, 1);
        b.insert(b.end(), inner.begin(), inner.end());
    }
    // Written last because the length covers the nested entries too: Nested(0) is 45 bytes,
    // Nested(1) is 90.
    Put32(b, 0, static_cast<uint32_t>(b.size()));
    return b;
}

class EntryCheckTest : public ::testing::Test {
protected:
    // Declared before use, which refers to it, so it is built first and destroyed last.
    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
};

TEST_F(EntryCheckTest, DatatypeEntriesStayInsideThemselves) {
    CKepAddBaseDatatype intType("INT", 2, 2, 2, nullptr, 0, nullptr);
    CKepAddDataitem items[] = {CKepAddDataitem("a", &intType, 0), CKepAddDataitem("b", &intType, 2)};
    const KepAttributePair attrs[] = {{"unit", "mm"}};
    const KepEnumPair values[] = {{"ONE", {1}}};
    const GUID g{1, 2, 3, {4}};
    CKepAddStructDatatype st("ST", &g, 2, items, 0, 0, "c", 1, attrs);
    st.SetEnumInfos(1, values);
    const Bytes good = EntryOf(st);
    // The unchanged entry has to pass, or the refusals below would not show that a row's change
    // caused them.
    ASSERT_TRUE(KepCheckDatatypeEntry(good.data(), good.size()));
    // Names start at 42; the first sub-item at 42 + "ST\0" + "\0" + "c\0".
    const size_t item = 42 + 3 + 1 + 2;

    struct Row {
        // A std::function, since the sub-item rows capture item and so cannot be plain function
        // pointers.
        const char* what;
        std::function<void(Bytes&)> change;
    };
    // Each row breaks one rule. With name length 1, for example, the NUL is expected at 43, where
    // the T of "ST" stands; a sub-item count of 3 asks for one more than the two written.
    const Row rows[] = {
        {"length 0", [](Bytes& b) { Put32(b, 0, 0); }},
        {"length under the head", [](Bytes& b) { Put32(b, 0, 41); }},
        {"length past the bytes held", [](Bytes& b) { Put32(b, 0, static_cast<uint32_t>(b.size() + 1)); }},
        {"name past the entry", [](Bytes& b) { Put16(b, 32, 0xFFFF); }},
        {"name without its NUL", [](Bytes& b) { Put16(b, 32, 1); }},
        {"dimensions past the entry", [](Bytes& b) { Put16(b, 38, 0x2000); }},
        {"more sub-items than held", [](Bytes& b) { Put16(b, 40, 3); }},
        {"sub-item longer than its parent", [&](Bytes& b) { Put32(b, item, 0x10000); }},
        {"sub-item of length 0", [&](Bytes& b) { Put32(b, item, 0); }},
        {"copy mask past the entry", [](Bytes& b) { b[29] |= 0x02; }},
        {"extension chain past the entry", [](Bytes& b) { b[31] |= 0x01; }},
        {"method records past the entry", [](Bytes& b) {
             b[29] |= 0x08;
             b[28] &= static_cast<uint8_t>(~0x80);  // the count then reads the GUID's first bytes
         }},
    };
    for (const Row& r : rows) {
        // A fresh copy for each row keeps one change from hiding the next.
        Bytes b = good;
        r.change(b);
        EXPECT_FALSE(KepCheckDatatypeEntry(b.data(), b.size())) << r.what;
    }
    // The length field still gives the full size, one byte more than the caller says it holds.
    EXPECT_FALSE(KepCheckDatatypeEntry(good.data(), good.size() - 1)) << "entry cut short";
    EXPECT_FALSE(KepCheckDatatypeEntry(nullptr, 100));

    // The outermost entry is not counted: the limit is on the sub-item levels below it, so exactly
    // KEP_MAX_TYPE_NESTING passes and one more fails.
    const Bytes deep = Nested(KEP_MAX_TYPE_NESTING);
    EXPECT_TRUE(KepCheckDatatypeEntry(deep.data(), deep.size()));
    const Bytes deeper = Nested(KEP_MAX_TYPE_NESTING + 1);
    EXPECT_FALSE(KepCheckDatatypeEntry(deeper.data(), deeper.size()));
}

TEST_F(EntryCheckTest, SymbolEntriesAndAreas) {
    CKepAddBaseDatatype intType("INT", 2, 2, 2, nullptr, 0, nullptr);
    const KepAttributePair attrs[] = {{"a", "b"}};
    CKepAddSymbol a("MAIN.", "a", &intType, 0x4020, 0, 0, "note", 1, attrs);
    CKepAddSymbol b("MAIN.", "b", &intType, 0x4020, 2, 0, nullptr);
    CKepAddSymbol* symbols[] = {&a, &b};
    void* block = nullptr;
    ASSERT_EQ(KepCreateSymbolBlock(2, symbols, &block), S_OK);
    const auto* p = static_cast<const uint8_t*>(block);
    // As used below, the words are symbol count, symbol bytes, type count and type bytes. The
    // symbols start at 24, not right after these 16 bytes, and the types follow the symbols.
    uint32_t head[4];
    std::memcpy(head, p, sizeof(head));
    const uint8_t* syms = p + 24;
    const uint8_t* types = syms + head[1];
    EXPECT_TRUE(KepCheckSymbolArea(syms, head[1], head[0]));
    EXPECT_TRUE(KepCheckDatatypeArea(types, head[3], head[2]));
    // Count and byte length must agree exactly: the entries counted have to fill the area, neither
    // running past it nor leaving bytes over.
    EXPECT_FALSE(KepCheckSymbolArea(syms, head[1], head[0] + 1)) << "count above the entries";
    EXPECT_FALSE(KepCheckSymbolArea(syms, head[1], head[0] - 1)) << "entries left over";
    EXPECT_FALSE(KepCheckSymbolArea(syms, head[1] - 1, head[0]));
    EXPECT_FALSE(KepCheckDatatypeArea(types, head[3] + 4, head[2]));

    // The first entry's own length word bounds the copy, so the second symbol stays out and the
    // end of s is the end of the first entry's attributes.
    Bytes s(syms, syms + KepEntryU32(syms));
    ASSERT_TRUE(KepCheckSymbolEntry(s.data(), s.size()));
    struct Row {
        const char* what;
        std::function<void(Bytes&)> change;
    };
    // Comment length 3 puts the expected NUL on the last letter of "note". The attributes take the
    // final 8 bytes, a 16-bit count and 6 bytes for the pair a/b, so a count of 9 needs more than
    // is left.
    const Row rows[] = {
        {"under the head", [](Bytes& e) { Put32(e, 0, 29); }},
        {"name past the entry", [](Bytes& e) { Put16(e, 24, 200); }},
        {"comment without its NUL", [](Bytes& e) { Put16(e, 28, 3); }},
        {"attributes past the entry", [](Bytes& e) { Put16(e, e.size() - 8, 9); }},
    };
    for (const Row& r : rows) {
        Bytes e = s;
        r.change(e);
        EXPECT_FALSE(KepCheckSymbolEntry(e.data(), e.size())) << r.what;
    }
    // Freed only here because syms and types point into the block; the rows above work on copies.
    MemFree(block);
}

}  // namespace
