// Symbol and data-type descriptions: the entries they write, read back with a
// reader of the test's own, and the description block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "framework/protocol/kepsymboldesc.h"
#include "protocoltest.h"

namespace {

// Checks the bytes that type and symbol descriptions produce when they serialise themselves, and
// the block that packs several of them together. Type objects go through Write, which fills a
// guarded buffer and hands it to TypeEntry::Read, an independent decoder that returns plain fields
// to compare. Symbol entries and the block header are checked at literal byte offsets instead, so
// a moved field shows up directly. The fixture supplies a counting heap that must hold no live
// blocks when a test ends, and that some tests make fail on purpose.
uint16_t U16(const uint8_t* p) { return KepEntryU16(p); }
uint32_t U32(const uint8_t* p) { return KepEntryU32(p); }

// A data-type entry read back field by field; the areas are walked in order
// and must end exactly at the entry length.
struct TypeEntry {
    uint32_t length, size, offset, id, flags;
    std::string name, typeName, comment;
    // Pairs hold the lower bound first, then the element count, so [1..10] reads as {1, 10}. The
    // array constructors in these tests take the two in the opposite order.
    std::vector<std::pair<uint32_t, uint32_t>> dims;
    std::vector<TypeEntry> items;
    std::vector<uint8_t> guid;
    std::vector<std::pair<std::string, std::string>> attributes;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> enums;
    size_t walked;

    // Decodes one entry starting at e. The fixed header is 42 bytes; name, type name and comment
    // follow, each with a terminator that its stored length leaves out. After them come
    // dimensions, nested items, GUID, attributes and enums. The cursor only moves forward, so one
    // misread length shifts the areas after it and normally shows in the final length check. There
    // is no bounds checking, so e must point at a complete entry.
    static TypeEntry Read(const uint8_t* e) {
        TypeEntry t;
        t.length = U32(e);
        EXPECT_EQ(U32(e + 4), 1u);
        t.size = U32(e + 16);
        t.offset = U32(e + 20);
        t.id = U32(e + 24);
        t.flags = U32(e + 28);
        const uint16_t nl = U16(e + 32), tl = U16(e + 34), cl = U16(e + 36);
        const uint8_t* at = e + 42;
        t.name.assign(reinterpret_cast<const char*>(at), nl);
        EXPECT_EQ(at[nl], 0);
        at += nl + 1;
        t.typeName.assign(reinterpret_cast<const char*>(at), tl);
        at += tl + 1;
        t.comment.assign(reinterpret_cast<const char*>(at), cl);
        at += cl + 1;
        for (uint16_t i = 0; i < U16(e + 38); ++i, at += 8) t.dims.push_back({U32(at), U32(at + 4)});
        for (uint16_t i = 0; i < U16(e + 40); ++i) {
            // Items are full entries of the same format, so Read recurses. The cursor then
            // advances by the item's stored length, which the recursive call has already compared
            // with what it walked.
            t.items.push_back(Read(at));
            at += t.items.back().length;
        }
        // The last three areas have no presence marker of their own. Only the flag bits tell
        // whether they follow, and the order of these tests must match the order in which they are
        // written.
        if (t.flags & KEP_TYPEFLAG_GUID) {
            t.guid.assign(at, at + 16);
            at += 16;
        }
        if (t.flags & KEP_TYPEFLAG_ATTRIBUTES) {
            const uint16_t n = U16(at);
            at += 2;
            for (uint16_t i = 0; i < n; ++i) {
                const uint8_t a = at[0], b = at[1];
                at += 2;
                std::string name(reinterpret_cast<const char*>(at), a);
                // Both length bytes come before the two texts, and the extra one skips the
                // terminator. The sum is computed as int, so a length of 255 advances 256 bytes
                // without wrapping.
                at += a + 1;
                std::string value(reinterpret_cast<const char*>(at), b);
                at += b + 1;
                t.attributes.push_back({name, value});
            }
        }
        if (t.flags & KEP_TYPEFLAG_ENUMS) {
            const uint16_t n = U16(at);
            at += 2;
            for (uint16_t i = 0; i < n; ++i) {
                const uint8_t a = *at++;
                std::string name(reinterpret_cast<const char*>(at), a);
                at += a + 1;
                // An enum value has no length of its own: it occupies as many bytes as the type's
                // size, so t.size must have been read from the header before this point.
                t.enums.push_back({name, std::vector<uint8_t>(at, at + t.size)});
                at += t.size;
            }
        }
        t.walked = static_cast<size_t>(at - e);
        EXPECT_EQ(t.walked, t.length) << "areas must fill the entry exactly";
        return t;
    }
};

// Serialises the type into a buffer 16 bytes larger than it asks for, filled with 0xCD. The byte
// just past the reported size must keep that pattern, which exposes an overrun while the spare
// bytes keep a small one inside the vector. The result owns copies, so it stays valid after the
// buffer is gone.
TypeEntry Write(CKepAddDatatype& type) {
    std::vector<uint8_t> buffer(type.GetEntrySize() + 16, 0xCD);
    EXPECT_EQ(type.WriteEntry(buffer.data()), type.GetEntrySize());
    EXPECT_EQ(buffer[type.GetEntrySize()], 0xCD) << "wrote past its size";
    return TypeEntry::Read(buffer.data());
}

// Returns the GUID as it lies in memory, the form in which entries carry it. Data1 is therefore in
// native byte order, so on a little-endian machine its lowest byte comes first.
std::vector<uint8_t> GuidBytes(const GUID& g) {
    const auto* p = reinterpret_cast<const uint8_t*>(&g);
    return std::vector<uint8_t>(p, p + 16);
}

class SymbolDescTest : public ::testing::Test {
protected:
    // The heap is declared before the object that uses it, so it is constructed first and
    // destroyed last. TearDown runs after the test body's locals are destroyed, so a block still
    // live there was not released by them.
    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
    void TearDown() override { EXPECT_EQ(heap.LiveBlocks(), 0u); }
};

TEST_F(SymbolDescTest, BaseAliasAndItemEntries) {
    CKepAddBaseDatatype intType("INT", 2, 2, 2, nullptr, 0, "sixteen bits");
    const TypeEntry base = Write(intType);
    // 0x81 is the base flag 0x1 plus the GUID flag 0x80. The plain type below passes 0 as its
    // fourth argument, gets no GUID, and keeps only 0x1.
    EXPECT_EQ(base.flags, 0x81u);
    EXPECT_EQ(base.guid, GuidBytes(KepBaseTypeGuid(2)));
    EXPECT_EQ(base.guid[0], 0x95);  // 0x18071995, little-endian
    EXPECT_EQ(base.typeName, "");
    EXPECT_EQ(base.comment, "sixteen bits");

    CKepAddBaseDatatype plain("X3", 3, 99, 0, nullptr, 0, nullptr);
    const TypeEntry p = Write(plain);
    EXPECT_EQ(p.flags, 0x1u);
    EXPECT_TRUE(p.guid.empty());
    // The 42-byte header, two characters of name, and three terminators make 47: an empty type
    // name and a missing comment still take one byte each.
    EXPECT_EQ(p.length, 42u + 2 + 1 + 1 + 1);

    CKepAddAliasDatatype alias("COUNT", &intType, 0x100);
    const TypeEntry a = Write(alias);
    EXPECT_EQ(a.flags, 0x3u);
    EXPECT_TRUE(a.guid.empty());
    // An alias puts its target's name in the type name field and takes over the target's size and
    // id, but not its GUID.
    EXPECT_EQ(a.typeName, "INT");
    EXPECT_EQ(a.size, 2u);
    EXPECT_EQ(a.id, 2u);

    CKepAddDataitem item("b", &intType, 8);
    const TypeEntry i = Write(item);
    EXPECT_EQ(i.flags, 0x3u);
    EXPECT_EQ(i.offset, 8u);
    EXPECT_EQ(i.typeName, "INT");
}

TEST_F(SymbolDescTest, ArraysNameThemselvesAndDeriveTheirGuid) {
    CKepAddBaseDatatype intType("INT", 2, 2, 2, nullptr, 0, nullptr);
    CKepAddArrayDatatype array(&intType, 10, 1, nullptr, 0, nullptr);
    EXPECT_STREQ(array.Name(), "ARRAY [1..10] OF INT");
    const GUID& g = array.Guid();
    EXPECT_EQ(g.Data1, 0x18071995u);
    const uint8_t tail[8] = {0, 0, 0, 9, 0, 0, 0, 9};
    EXPECT_EQ(std::memcmp(g.Data4, tail, 8), 0);
    const TypeEntry e = Write(array);
    // Ten elements of two bytes each give 20.
    EXPECT_EQ(e.size, 20u);
    EXPECT_EQ(e.typeName, "INT");
    ASSERT_EQ(e.dims.size(), 1u);
    EXPECT_EQ(e.dims[0], (std::pair<uint32_t, uint32_t>{1, 10}));
    EXPECT_TRUE(e.guid.empty()) << "a derived GUID is not written into the array's own entry";

    CKepAddBaseDatatype odd("ODD", 4, 15, 15, nullptr, 0, nullptr);
    CKepAddArrayDatatype oddArray(&odd, 3, 0, nullptr, 0, nullptr);
    EXPECT_EQ(GuidBytes(oddArray.Guid()), std::vector<uint8_t>(16, 0));

    // The widest bounds still fit the generated two-dimensional name.
    CKepAddBaseDatatype x("X", 1, 17, 0, nullptr, 0, nullptr);
    // Each dimension has one element, so its upper bound equals its lower bound. 0x80000000 is
    // printed as a signed number, which gives the longest text a 32-bit bound can have, four times
    // over.
    CKepAddArray2Datatype wide(&x, 1, 0x80000000u, 1, 0x80000000u, nullptr, 0, nullptr);
    EXPECT_STREQ(wide.Name(), "ARRAY [-2147483648..-2147483648, -2147483648..-2147483648] OF X");
    CKepAddArray2Datatype grid("GRID", &intType, 3, 0, 4, 1, nullptr, 0, nullptr);
    const TypeEntry ge = Write(grid);
    // Three by four elements of two bytes each give 24.
    EXPECT_EQ(ge.size, 24u);
    ASSERT_EQ(ge.dims.size(), 2u);
    EXPECT_EQ(ge.dims[1], (std::pair<uint32_t, uint32_t>{1, 4}));

    CKepAddPointerDatatype pointer(&intType, nullptr, 0, nullptr);
    CKepAddReferenceDatatype reference(&intType, nullptr, 0, nullptr);
    EXPECT_STREQ(pointer.Name(), "POINTER TO INT");
    EXPECT_STREQ(reference.Name(), "REFERENCE TO INT");
    // The size is that of the reference itself, not of the two-byte INT it refers to.
    EXPECT_EQ(Write(reference).size, 8u);

    // A generated name that cannot be allocated stays empty.
    heap.FailNth(1);
    CKepAddArrayDatatype unnamed(&intType, 2, 0, nullptr, 0, nullptr);
    EXPECT_STREQ(unnamed.Name(), "");
    EXPECT_EQ(Write(unnamed).name, "");
}

TEST_F(SymbolDescTest, StructuresHoldTheirItemsAndAreasFollowInOrder) {
    CKepAddBaseDatatype intType("INT", 2, 2, 2, nullptr, 0, nullptr);
    CKepAddBaseDatatype dint("DINT", 4, 3, 3, nullptr, 0, nullptr);
    CKepAddDataitem items[] = {CKepAddDataitem("a", &intType, 0), CKepAddDataitem("b", &dint, 2)};
    const GUID sg{0x1234, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const KepEnumPair values[] = {{"ONE", {1, 0, 0, 0, 0, 0, 0, 0}}, {"TWO", {2, 0, 0, 0, 0, 0, 0, 0}}};
    CKepAddStructDatatype st("ST", &sg, 2, items, 0, 0, nullptr);
    st.SetEnumInfos(2, values);
    const TypeEntry e = Write(st);
    // Item a covers bytes 0 and 1, and item b covers bytes 2 to 5, so the structure is 6 bytes
    // long.
    EXPECT_EQ(e.size, 6u);
    EXPECT_EQ(e.id, KEP_TYPEID_STRUCT);
    EXPECT_EQ(e.flags, 0x1u | 0x80 | 0x2000);
    ASSERT_EQ(e.items.size(), 2u);
    // After the header come "ST" with its terminator (3), two empty texts (2), the GUID (16) and
    // the nested items. The enum area adds a two-byte count and, for each value, a length byte,
    // three letters with a terminator (4) and six value bytes.
    EXPECT_EQ(e.length, 42u + 3 + 2 + 16 + items[0].GetEntrySize() + items[1].GetEntrySize() + 2 + 2 * (1 + 4 + 6));
    EXPECT_EQ(e.items[1].name, "b");
    EXPECT_EQ(e.items[1].offset, 2u);
    EXPECT_EQ(e.guid, GuidBytes(sg));
    ASSERT_EQ(e.enums.size(), 2u);
    EXPECT_EQ(e.enums[1].first, "TWO");
    // Enum values are supplied as eight bytes but written at the type's size, so here the last two
    // are dropped.
    EXPECT_EQ(e.enums[1].second, (std::vector<uint8_t>{2, 0, 0, 0, 0, 0}));

    const KepAttributePair attrs[] = {{"unit", "mm"}, {"min", "0"}};
    CKepAddBaseDatatype withAttrs("LEN", 4, 3, 0, nullptr, 0, nullptr);
    withAttrs.SetAttributes(2, attrs);
    const TypeEntry w = Write(withAttrs);
    EXPECT_EQ(w.flags, 0x1u | 0x1000);
    ASSERT_EQ(w.attributes.size(), 2u);
    EXPECT_EQ(w.attributes[0], (std::pair<std::string, std::string>{"unit", "mm"}));
}

TEST_F(SymbolDescTest, LongTextsAndWideEnumsKeepTheEntryConsistent) {
    const std::string longText(300, 'n');
    const KepAttributePair attrs[] = {{longText.c_str(), longText.c_str()}};
    KepEnumPair wideValue{longText.c_str(), {1, 2, 3, 4, 5, 6, 7, 8}};
    CKepAddBaseDatatype wide("W", 12, 30, 0, nullptr, 0, nullptr);
    wide.SetAttributes(1, attrs);
    wide.SetEnumInfos(1, &wideValue);
    const TypeEntry e = Write(wide);
    ASSERT_EQ(e.attributes.size(), 1u);
    // Attribute and enum names have a one-byte length, so the 300 characters are cut to 255. The
    // stored length and the copied text must be cut alike, or Read would lose its place.
    EXPECT_EQ(e.attributes[0].first, std::string(255, 'n'));
    ASSERT_EQ(e.enums.size(), 1u);
    EXPECT_EQ(e.enums[0].first.size(), 255u);
    // The type is wider than the eight bytes supplied, so the remaining four are filled with zeros
    // and not read from beyond the source.
    EXPECT_EQ(e.enums[0].second, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
}

TEST_F(SymbolDescTest, SymbolEntriesJoinPrefixAndName) {
    CKepAddBaseDatatype intType("INT", 2, 2, 2, nullptr, 0, nullptr);
    const KepAttributePair attr[] = {{"a", "b"}};
    CKepAddSymbol sym("MAIN.", "x", &intType, 0x4020, 100, 0x1, "note", 1, attr);
    std::vector<uint8_t> b(sym.GetEntrySize(), 0xCD);
    ASSERT_EQ(sym.WriteEntry(b.data()), b.size());
    EXPECT_EQ(U32(b.data() + 4), 0x4020u);
    EXPECT_EQ(U32(b.data() + 8), 100u);
    EXPECT_EQ(U32(b.data() + 12), 2u);
    // The caller's flag 0x1 is kept, and the entry adds the bits for the GUID and attributes it
    // actually carries.
    EXPECT_EQ(U16(b.data() + 20), 0x1 | KEP_SYMFLAG_GUID | KEP_SYMFLAG_ATTRIBUTES);
    EXPECT_EQ(U16(b.data() + 22), 0u);
    EXPECT_EQ(U16(b.data() + 24), 6u);
    // Texts start after a 30-byte header. "MAIN.x" takes 7 bytes with its terminator, "INT" 4 and
    // "note" 5, which puts the following texts at 37 and 41 and the GUID at 46.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 30)), "MAIN.x");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 37)), "INT");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 41)), "note");
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 46, b.begin() + 62), GuidBytes(intType.Guid()));
    EXPECT_EQ(U16(b.data() + 62), 1u);
    EXPECT_EQ(b.size(), 62u + 2 + 1 + 1 + 2 + 2);

    // Prefix, type and comment may all be null. The name is then just "y", the size and type name
    // length are 0, and the two absent texts shrink to their terminators.
    CKepAddSymbol bare(nullptr, "y", nullptr, 1, 2, 0, nullptr);
    std::vector<uint8_t> c(bare.GetEntrySize(), 0xCD);
    ASSERT_EQ(bare.WriteEntry(c.data()), 30u + 2 + 1 + 1);
    EXPECT_EQ(U32(c.data() + 12), 0u);
    EXPECT_EQ(U16(c.data() + 26), 0u);
}

TEST_F(SymbolDescTest, BlockCarriesEachTypeOnce) {
    CKepAddBaseDatatype intType("INT", 2, 2, 2, nullptr, 0, nullptr);
    CKepAddArrayDatatype arr(&intType, 5, 1, nullptr, 0, nullptr);
    CKepAddSymbol a("MAIN.", "a", &arr, 0x4020, 0, 0, nullptr);
    CKepAddSymbol b("MAIN.", "b", &arr, 0x4020, 10, 0, nullptr);
    CKepAddSymbol c("MAIN.", "c", &intType, 0x4020, 20, 0, nullptr);
    CKepAddSymbol* symbols[] = {&a, &b, &c};
    void* block = nullptr;
    // Two symbols share the array type, and the third uses its element type directly, so both
    // kinds of repetition are covered. The returned block belongs to the caller and is released
    // with MemFree.
    ASSERT_EQ(KepCreateSymbolBlock(3, symbols, &block), S_OK);
    const auto* p = static_cast<const uint8_t*>(block);
    EXPECT_EQ(U32(p + 0), 3u);
    EXPECT_EQ(U32(p + 4), a.GetEntrySize() + b.GetEntrySize() + c.GetEntrySize());
    EXPECT_EQ(U32(p + 8), 2u) << "the array and its element, once each";
    EXPECT_EQ(U32(p + 12), arr.GetEntrySize() + intType.GetEntrySize());
    EXPECT_EQ(U32(p + 16), 0u);
    EXPECT_EQ(U32(p + 20), 1u);
    // Type entries begin after the 24-byte header and the symbol entries, whose total size is the
    // second header field.
    const uint8_t* types = p + 24 + U32(p + 4);
    std::vector<std::string> names;
    for (const uint8_t* t = types; t < types + U32(p + 12); t += U32(t)) names.push_back(TypeEntry::Read(t).name);
    // Sorting keeps the check independent of the order in which types are placed in the block.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ARRAY [1..5] OF INT", "INT"}));
    MemFree(block);

    EXPECT_EQ(KepCreateSymbolBlock(3, symbols, nullptr), E_POINTER);
    heap.FailAll(true);
    // The output starts as a non-null pointer, so the null check below proves that a failed call
    // clears it instead of leaving the old value.
    block = &heap;
    EXPECT_EQ(KepCreateSymbolBlock(3, symbols, &block), QX_HR(0x9811070A));
    EXPECT_EQ(block, nullptr);
    heap.FailAll(false);
}

}  // namespace
