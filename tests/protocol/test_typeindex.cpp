// Data types by name, and the persistent walk below a type: records and
// address records as the image of a symbol table holds them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolrules.h"
#include "framework/protocol/keptypeindex.h"
#include "protocoltest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Tests lookup of data types by name and the walks that start from a type. Types collects written
// entries in one byte buffer, where a test patches flags before Index checks the area and builds
// the index over it. The tests then run persistent listing, typed writes and interface listing on
// the types found, and compare records, bytes or offsets worked out by hand. Several types contain
// or alias themselves, or have huge dimensions, to show that each walk ends.
uint32_t U32(const uint8_t* p) { return KepEntryU32(p); }
uint16_t U16(const uint8_t* p) { return KepEntryU16(p); }

// Entries back to back; flags of sub-items can be patched by (entry, item).
class Types {
public:
    // Returns the entry's number for SetFlags and SetItemFlags. Offsets are stored instead of
    // pointers because the next resize may move the buffer. For the same reason nothing may be
    // added once Index has run: the index hands out pointers into these bytes.
    size_t Add(CKepAddDatatype& t) {
        const size_t at = bytes.size();
        bytes.resize(at + t.GetEntrySize());
        t.WriteEntry(bytes.data() + at);
        starts.push_back(at);
        return starts.size() - 1;
    }
    // Replaces the whole flag word at 28, so callers must repeat the low bits they want to keep,
    // such as 0x1.
    void SetFlags(size_t entry, uint32_t flags) { std::memcpy(&bytes[starts[entry] + 28], &flags, 4); }
    // Finds the sub-items behind the 42-byte head, three texts with their terminators and 8 bytes
    // for each array dimension. A name of three letters, two empty texts and one dimension put the
    // first item at 42 + 4 + 1 + 1 + 8 = 56. The item must exist, as the count is not consulted
    // here.
    void SetItemFlags(size_t entry, int item, uint32_t flags) {
        uint8_t* e = &bytes[starts[entry]];
        uint8_t* at = e + 42 + U16(e + 32) + 1 + U16(e + 34) + 1 + U16(e + 36) + 1 + U16(e + 38) * 8;
        // Sub-items vary in size and begin with their own length, so reaching one means stepping
        // over those before it.
        for (int i = 0; i < item; ++i) at += U32(at);
        std::memcpy(at + 28, &flags, 4);
    }
    // The area check comes first because Build is given no byte length, only the number of
    // entries. A failed check is reported, yet the result is that of Build alone.
    bool Index(KepDatatypeIndex& index) {
        EXPECT_TRUE(KepCheckDatatypeArea(bytes.data(), bytes.size(), static_cast<uint32_t>(starts.size())));
        return index.Build(bytes.data(), static_cast<uint32_t>(starts.size()));
    }
    Bytes bytes;
    std::vector<size_t> starts;
};

// One listed item in readable form: length is that of the whole record, size that of the item's
// data. Group and offset come from the address record with the same position.
struct Record {
    uint32_t length, size;
    uint16_t flags;
    std::string name;
    uint32_t group, offset;
};

// Both passes over one type; the records written must fill what was counted.
std::vector<Record> Walk(const KepDatatypeIndex& index, const uint8_t* type, uint32_t group, uint32_t offset) {
    uint32_t count = 0;
    uint64_t size = 0;
    // The counting pass fixes both buffer sizes exactly, so the writing pass has no room to spare
    // and must agree with it on every item.
    CountPersistent(index, type, &count, &size);
    Bytes records(size), addresses(size_t{count} * KEP_ADDRESS_RECORD_BYTES);
    KepPersistentCursor cursor{records.data(), addresses.data()};
    WritePersistent(index, 0, type, group, offset, &cursor);
    // Each cursor has to stop at the very end of its buffer; stopping short would mean that the
    // passes saw different items.
    EXPECT_EQ(cursor.record, records.data() + size);
    EXPECT_EQ(cursor.address, addresses.data() + addresses.size());
    std::vector<Record> out;
    const uint8_t* r = records.data();
    // Records have varying lengths and are chained by the length in front, while address records
    // have a fixed size and are found by position.
    for (uint32_t i = 0; i < count; ++i, r += U32(r)) {
        const uint8_t* a = addresses.data() + i * KEP_ADDRESS_RECORD_BYTES;
        out.push_back({U32(r), U32(r + 4), U16(r + 8), std::string(reinterpret_cast<const char*>(r + 12), U16(r + 10)),
                       U32(a), U32(a + 4)});
        EXPECT_EQ(U32(a + 8) | U32(a + 12), 0u);
    }
    return out;
}

class TypeIndexTest : public ::testing::Test {
protected:
    qxtest::CountingAllocator heap;
    // Refers to heap, so it has to be declared after it and destroyed before it.
    qxprotocoltest::FrameworkHeap use{heap};
};

TEST_F(TypeIndexTest, PersistentItemsOfStructuresArraysAndNestedStructures) {
    CKepAddBaseDatatype intType("INT", 2, 2, 2, nullptr, 0, nullptr);
    CKepAddDataitem stItems[] = {CKepAddDataitem("a", &intType, 0), CKepAddDataitem("x", &intType, 4)};
    CKepAddStructDatatype st("ST", nullptr, 2, stItems, 8, 0, nullptr);
    CKepAddArrayDatatype arr("ARR", &st, 2, 1, nullptr, 0, nullptr);
    CKepAddDataitem outerItems[] = {CKepAddDataitem("s", &st, 8)};
    CKepAddStructDatatype outer("Outer", nullptr, 1, outerItems, 16, 0, nullptr);

    Types types;
    types.Add(intType);
    const size_t eSt = types.Add(st);
    const size_t eArr = types.Add(arr);
    const size_t eOuter = types.Add(outer);
    // Only "x" is marked as persistent, so "a" must not show up in any list below. The flag on ST
    // itself lets types that contain it lead down to "x".
    types.SetItemFlags(eSt, 1, 0x3 | KEP_TYPEFLAG_PERSISTENT | KEP_TYPEFLAG_PERSISTENT_MARK);
    types.SetFlags(eSt, 0x1 | KEP_TYPEFLAG_PERSISTENT);
    types.SetFlags(eArr, 0x1 | KEP_TYPEFLAG_PERSISTENT);
    KepDatatypeIndex index;
    ASSERT_TRUE(types.Index(index));
    EXPECT_EQ(index.Find("st"), types.bytes.data() + types.starts[eSt]);
    EXPECT_EQ(index.Find("OUTER"), types.bytes.data() + types.starts[eOuter]);
    // Neither a longer nor a shorter name may match "ST"; the comparison covers the full length.
    EXPECT_EQ(index.Find("STX"), nullptr);
    EXPECT_EQ(index.Find("S"), nullptr);
    // Members by name, case ignored: the parser resolves "MAIN.st.A" through them.
    const KepDatatypeSlot* slot = index.FindSlot("st", 2);
    ASSERT_NE(slot, nullptr);
    const uint8_t* member = KepDatatypeIndex::FindItem(*slot, "X", 1);
    ASSERT_NE(member, nullptr);
    // The sub-item holds its offset at 20, and "x" was placed at byte 4 of ST.
    EXPECT_EQ(U32(member + 20), 4u);
    EXPECT_EQ(KepDatatypeIndex::FindItem(*slot, "c", 1), nullptr);
    EXPECT_EQ(KepDatatypeIndex::FindItem(*index.FindSlot("INT", 3), "a", 1), nullptr) << "no members";
    const KepDatatypeSlot* outerSlot = index.FindSlot("outer", 5);
    ASSERT_NE(outerSlot, nullptr);
    EXPECT_EQ(U32(KepDatatypeIndex::FindItem(*outerSlot, "S", 1) + 20), 8u);

    const auto one = Walk(index, index.Find("ST"), 0x4020, 100);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].length, 20u);
    EXPECT_EQ(one[0].size, 2u);
    EXPECT_EQ(one[0].name, ".x");
    // The low ten bits hold the depth in members: ".x" directly below the start has 1. The mark
    // flag of the item turns up in the record as KEP_RECORD_MARK.
    EXPECT_EQ(one[0].flags, 1 | KEP_RECORD_MARK);
    EXPECT_EQ(one[0].group, 0x4020u);
    EXPECT_EQ(one[0].offset, 104u);

    // A persistent bit member: its offset counts bits, so its record names the bit.
    CKepAddBaseDatatype boolType("BOOL", 1, 33, 0, nullptr, 0, nullptr);
    // The 19 is a bit offset, byte 2 and bit 3, and counts as such because the item gets
    // KEP_TYPEFLAG_BITITEM below.
    CKepAddDataitem bitItems[] = {CKepAddDataitem("a", &intType, 0), CKepAddDataitem("f", &boolType, 19)};
    CKepAddStructDatatype bits("BITS", nullptr, 2, bitItems, 4, 0, nullptr);
    Types bitTypes;
    bitTypes.Add(intType);
    bitTypes.Add(boolType);
    const size_t eBits = bitTypes.Add(bits);
    bitTypes.SetItemFlags(eBits, 1, 0x3 | KEP_TYPEFLAG_BITITEM | KEP_TYPEFLAG_PERSISTENT);
    KepDatatypeIndex bitIndex;
    ASSERT_TRUE(bitTypes.Index(bitIndex));
    // The start offset is turned into bits before the 19 is added: 100 * 8 + 19 = 819, 2 * 8 + 19
    // = 35 and 10 * 8 + 19 = 99. The area address keeps its upper bits and gains 0x40000000.
    const struct {
        uint32_t group, offset, recordGroup, recordOffset;
    } bitRows[] = {
        {0x4020, 100, 0x4021, 819},  // byte 102, bit 3
        {0xF016, 2, 0xF01B, 35},     // the dereferencing group's bit form
        {0x100000, 0x80000000u | (3u << 24) | 10, 0x100000, 0xC0000000u | (3u << 24) | 99},  // an area address
        {0x1234, 100, KEP_GROUP_UNUSABLE, 0},  // no bit form: unusable, never byte 119
    };
    for (const auto& row : bitRows) {
        const auto r = Walk(bitIndex, bitIndex.Find("BITS"), row.group, row.offset);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].name, ".f");
        EXPECT_EQ(r[0].group, row.recordGroup) << std::hex << row.group;
        EXPECT_EQ(r[0].offset, row.recordOffset) << std::hex << row.group;
    }

    // Elements are named from the lower bound 1 and lie 8 bytes apart, so "x" is at 4 and at 8 + 4
    // = 12. An element is a container record without an address, and it does not add to the depth.
    const auto elements = Walk(index, index.Find("ARR"), 0x4020, 0);
    ASSERT_EQ(elements.size(), 4u);
    EXPECT_EQ(elements[0].name, "[1]");
    EXPECT_EQ(elements[0].flags, KEP_RECORD_CONTAINER);
    EXPECT_EQ(elements[0].length, 16u);
    EXPECT_EQ(elements[0].group, 0u);
    EXPECT_EQ(elements[1].name, ".x");
    EXPECT_EQ(elements[1].offset, 4u);
    EXPECT_EQ(elements[2].name, "[2]");
    EXPECT_EQ(elements[3].offset, 12u);

    // Outer has no persistent flag of its own; the flag on ST is enough to list ".s". The offsets
    // add up to 8 + 4 = 12, and the inner ".x" has depth 2.
    const auto nested = Walk(index, index.Find("Outer"), 0x4020, 0);
    ASSERT_EQ(nested.size(), 2u);
    EXPECT_EQ(nested[0].name, ".s");
    EXPECT_EQ(nested[0].flags, 1 | KEP_RECORD_CONTAINER);
    EXPECT_EQ(nested[1].flags & 0x3FF, 2);
    EXPECT_EQ(nested[1].offset, 12u);
}

TEST_F(TypeIndexTest, SelfContainingTypesAndAliasCyclesEnd) {
    // SELF holds an item of its own type; A and B alias each other.
    CKepAddBaseDatatype self("SELF", 4, 65, 0, nullptr, 0, nullptr);
    // The item stores its type by name. The base type is never added, so looking up "SELF" leads
    // back to the structure itself.
    CKepAddDataitem items[] = {CKepAddDataitem("me", &self, 0)};
    CKepAddStructDatatype selfStruct("SELF", nullptr, 1, items, 4, 0, nullptr);
    CKepAddBaseDatatype b("B", 2, 2, 0, nullptr, 0, nullptr);
    CKepAddAliasDatatype a("A", &b);
    CKepAddBaseDatatype a2("A", 2, 2, 0, nullptr, 0, nullptr);
    CKepAddAliasDatatype b2("B", &a2);
    Types types;
    const size_t eSelf = types.Add(selfStruct);
    const size_t eA = types.Add(a);
    types.Add(b2);
    types.SetFlags(eSelf, 0x1 | KEP_TYPEFLAG_PERSISTENT);
    types.SetFlags(eA, 0x1);
    KepDatatypeIndex index;
    ASSERT_TRUE(types.Index(index));

    const auto records = Walk(index, index.Find("SELF"), 0x4020, 0);
    // Each level adds one ".me" record, from level 0 up to the nesting limit, hence the one extra.
    // The alias cycle leads to no item at all and gives an empty list.
    EXPECT_EQ(records.size(), static_cast<size_t>(KEP_MAX_TYPE_NESTING) + 1);
    EXPECT_TRUE(Walk(index, index.Find("A"), 0x4020, 0).empty());
}

TEST_F(TypeIndexTest, TypedWritesFollowMembersElementsAndAliases) {
    CKepAddBaseDatatype dint("DINT", 4, 3, 3, nullptr, 0, nullptr);
    CKepAddBaseDatatype lreal("LREAL", 8, 5, 5, nullptr, 0, nullptr);
    CKepAddAliasDatatype count("COUNT", &dint);
    // "far" starts at 100, beyond the 16 bytes of ST. The write must leave it out and still
    // succeed.
    CKepAddDataitem members[] = {CKepAddDataitem("a", &count, 0), CKepAddDataitem("k", &dint, 4),
                                 CKepAddDataitem("b", &lreal, 8), CKepAddDataitem("far", &dint, 100)};
    CKepAddStructDatatype st("ST", nullptr, 4, members, 16, 0, nullptr);
    CKepAddArrayDatatype arr("ARR", &st, 2, 0, nullptr, 0, nullptr);
    // For a bit item the size counts bits too: two bits from bit 3 give the mask 0x18.
    CKepAddBaseDatatype bit("BIT", 2, 33, 0, nullptr, 0, nullptr);
    CKepAddDataitem bitMembers[] = {CKepAddDataitem("f", &bit, 3)};
    CKepAddStructDatatype bits("BITS", nullptr, 1, bitMembers, 1, 0, nullptr);
    // SELF contains itself; X and Y alias each other.
    CKepAddBaseDatatype selfName("SELF", 4, 65, 0, nullptr, 0, nullptr);
    CKepAddDataitem selfMembers[] = {CKepAddDataitem("me", &selfName, 0)};
    CKepAddStructDatatype self("SELF", nullptr, 1, selfMembers, 4, 0, nullptr);
    CKepAddBaseDatatype yName("Y", 4, 3, 0, nullptr, 0, nullptr), xName("X", 4, 3, 0, nullptr, 0, nullptr);
    CKepAddAliasDatatype x("X", &yName), y("Y", &xName);

    Types types;
    // ARR is added before ST and COUNT after DINT; types are resolved by name once the index is
    // built, so the order of entries does not matter.
    for (CKepAddDatatype* t : std::initializer_list<CKepAddDatatype*>{&dint, &lreal, &count, &arr, &self, &x, &y})
        types.Add(*t);
    const size_t eSt = types.Add(st);
    const size_t eBits = types.Add(bits);
    // Item 1 is "k", whose target bytes 4 to 7 must survive each write.
    types.SetItemFlags(eSt, 1, 0x3 | KEP_TYPEFLAG_KEEP);
    types.SetItemFlags(eBits, 0, 0x3 | KEP_TYPEFLAG_BITITEM);
    KepDatatypeIndex index;
    ASSERT_TRUE(types.Index(index));

    Bytes src(32, 0x11), dst(32, 0);
    ASSERT_EQ(WriteTyped(index, index.Find("ST"), dst.data(), src.data(), 16), 0u);
    Bytes expect(32, 0);
    std::fill(expect.begin(), expect.begin() + 4, 0x11);
    std::fill(expect.begin() + 8, expect.begin() + 16, 0x11);
    EXPECT_EQ(dst, expect) << "k keeps its value, far lies outside";

    std::fill(dst.begin(), dst.end(), 0);
    ASSERT_EQ(WriteTyped(index, index.Find("ARR"), dst.data(), src.data(), 32), 0u);
    // The second element starts at 16: "a" fills 16 to 19, "k" keeps 20 to 23, and "b" fills 24 to
    // 31. The first element's bytes are still in expect from above.
    std::fill(expect.begin() + 16, expect.begin() + 20, 0x11);
    std::fill(expect.begin() + 24, expect.end(), 0x11);
    EXPECT_EQ(dst, expect);

    uint8_t bitSource = 0xFF, bitTarget = 0x00;
    ASSERT_EQ(WriteTyped(index, index.Find("BITS"), &bitTarget, &bitSource, 1), 0u);
    EXPECT_EQ(bitTarget, 0x18) << "bits 3 and 4 only";

    EXPECT_EQ(WriteTyped(index, nullptr, dst.data(), src.data(), 4), KEP_RESULT_TYPENOTFOUND);
    // A type that never reaches plain data ends with an error code instead of endless recursion,
    // through members as well as through aliases.
    EXPECT_EQ(WriteTyped(index, index.Find("SELF"), dst.data(), src.data(), 4), 0x706u);
    EXPECT_EQ(WriteTyped(index, index.Find("X"), dst.data(), src.data(), 4), 0x706u);
}

TEST_F(TypeIndexTest, InterfacePointersOfMembersArraysAndNestedTypes) {
    CKepAddBaseDatatype itf("ITF", 8, 31, 0, nullptr, 0, nullptr);
    CKepAddArrayDatatype itfs("ITFS", &itf, 3, 0, nullptr, 0, nullptr);
    CKepAddBaseDatatype dint("DINT", 4, 3, 3, nullptr, 0, nullptr);
    CKepAddDataitem innerMembers[] = {CKepAddDataitem("n", &dint, 0), CKepAddDataitem("p", &itf, 8)};
    CKepAddStructDatatype inner("INNER", nullptr, 2, innerMembers, 16, 0, nullptr);
    CKepAddArrayDatatype inners("INNERS", &inner, 2, 1, nullptr, 0, nullptr);
    CKepAddDataitem members[] = {CKepAddDataitem("p", &itf, 0), CKepAddDataitem("q", &itfs, 8),
                                 CKepAddDataitem("i", &inners, 32), CKepAddDataitem("d", &dint, 64)};
    CKepAddStructDatatype outer("OUTER", nullptr, 4, members, 68, 0, nullptr);

    Types types;
    types.Add(itf);
    types.Add(itfs);
    types.Add(dint);
    const size_t eInner = types.Add(inner);
    const size_t eInners = types.Add(inners);
    const size_t eOuter = types.Add(outer);
    // A pointer is found through the flag on its item, and a type's own flag opens the way down to
    // it. Member "i" of OUTER has no flag of its own, so its pointers are reached because INNERS
    // and INNER carry one.
    types.SetItemFlags(eInner, 1, 0x3 | KEP_TYPEFLAG_INTERFACE);
    types.SetFlags(eInner, 0x1 | KEP_TYPEFLAG_INTERFACE);
    types.SetFlags(eInners, 0x1 | KEP_TYPEFLAG_INTERFACE);
    types.SetItemFlags(eOuter, 0, 0x3 | KEP_TYPEFLAG_INTERFACE);
    types.SetItemFlags(eOuter, 1, 0x3 | KEP_TYPEFLAG_INTERFACE);
    KepDatatypeIndex index;
    ASSERT_TRUE(types.Index(index));

    const uint8_t* type = index.Find("OUTER");
    const uint32_t count = CountInterfaces(index, type);
    // One pointer in "p", three in the array "q", and one in each of the two INNER elements.
    ASSERT_EQ(count, 1u + 3 + 2);
    Bytes out(count * 8 + 8, 0xEE);
    uint8_t* cursor = out.data();
    // Writes a group and an offset for each pointer, 8 bytes together, and moves the cursor past
    // them. It must list exactly as many as CountInterfaces announced, since the buffer is sized
    // from that.
    WriteInterfaces(index, type, 0x4020, 1000, &cursor);
    ASSERT_EQ(cursor, out.data() + count * 8);
    std::vector<uint32_t> offsets;
    for (uint32_t i = 0; i < count; ++i) {
        EXPECT_EQ(U32(&out[i * 8]), 0x4020u);
        offsets.push_back(U32(&out[i * 8 + 4]));
    }
    // "q" starts at 1008 with steps of 8. The INNER elements start at 1032 and 1048, and each has
    // its pointer 8 bytes in: 1040 and 1056.
    EXPECT_EQ(offsets, (std::vector<uint32_t>{1000, 1008, 1016, 1024, 1040, 1056}));
}

TEST_F(TypeIndexTest, TypesHoldingThemselvesTwiceEndQuickly) {
    // TWICE has two members of its own type; PAIR is an array of two of itself.
    CKepAddBaseDatatype twiceName("TWICE", 8, 65, 0, nullptr, 0, nullptr);
    // Two members of the same type double the visits at every level, which makes 0x100000 after 20
    // levels. A limit on depth alone would not keep this short, so the total needs a bound too.
    CKepAddDataitem members[] = {CKepAddDataitem("l", &twiceName, 0), CKepAddDataitem("r", &twiceName, 0)};
    CKepAddStructDatatype twice("TWICE", nullptr, 2, members, 8, 0, nullptr);
    CKepAddBaseDatatype pairName("PAIR", 8, 65, 0, nullptr, 0, nullptr);
    CKepAddArrayDatatype pair("PAIR", &pairName, 2, 0, nullptr, 0, nullptr);
    Types types;
    const size_t eTwice = types.Add(twice);
    const size_t ePair = types.Add(pair);
    types.SetFlags(eTwice, 0x1 | KEP_TYPEFLAG_INTERFACE | KEP_TYPEFLAG_PERSISTENT);
    types.SetFlags(ePair, 0x1 | KEP_TYPEFLAG_INTERFACE | KEP_TYPEFLAG_PERSISTENT);
    types.SetItemFlags(eTwice, 1, 0x3 | KEP_TYPEFLAG_INTERFACE);
    KepDatatypeIndex index;
    ASSERT_TRUE(types.Index(index));
    for (const char* name : {"TWICE", "PAIR"}) {
        SCOPED_TRACE(name);
        const uint8_t* t = index.Find(name);
        uint8_t src[8] = {1, 2, 3, 4, 5, 6, 7, 8}, dst[8] = {};
        const uint32_t code = WriteTyped(index, t, dst, src, 8);
        // Either outcome will do, a finished write or the error code; what counts is that the call
        // returns.
        EXPECT_TRUE(code == 0 || code == 0x706u) << std::hex << code;
        EXPECT_LE(CountInterfaces(index, t), 0x100000u);
        uint32_t count = 0;
        uint64_t size = 0;
        // Only the counting pass runs here, as the bound on the count is the point and no records
        // are needed.
        CountPersistent(index, t, &count, &size);
        EXPECT_LE(count, 0x100000u);
    }
}

TEST_F(TypeIndexTest, EmptyInnerRowsOfAHugeOuterDimensionEnd) {
    // ARRAY [0..0xFFFFFFFE, 0..-1]: every row lists nothing, yet each row is a visit.
    CKepAddBaseDatatype dint("DINT", 4, 3, 3, nullptr, 0, nullptr);
    CKepAddDataitem members[] = {CKepAddDataitem("v", &dint, 0)};
    CKepAddStructDatatype st("ST", nullptr, 1, members, 4, 0, nullptr);
    // The second dimension has zero elements, so the array holds nothing however large the first
    // one is.
    CKepAddArray2Datatype rows("ROWS", &st, 0xFFFFFFFF, 0, 0, 0, nullptr, 0, nullptr);
    Types types;
    types.Add(dint);
    const size_t eSt = types.Add(st);
    const size_t eRows = types.Add(rows);
    types.SetItemFlags(eSt, 0, 0x3 | KEP_TYPEFLAG_PERSISTENT);
    types.SetFlags(eSt, 0x1 | KEP_TYPEFLAG_PERSISTENT);
    types.SetFlags(eRows, 0x1 | KEP_TYPEFLAG_PERSISTENT);
    KepDatatypeIndex index;
    ASSERT_TRUE(types.Index(index));
    const uint8_t* t = index.Find("ROWS");
    ASSERT_NE(t, nullptr);
    // Makes sure that the entry really kept both dimensions; with one of them lost, the calls
    // below would test something else.
    EXPECT_EQ(U16(t + 38), 2u);

    EXPECT_TRUE(Walk(index, t, 0x4020, 0).empty());
    uint8_t src[4] = {1, 2, 3, 4}, dst[4] = {};
    EXPECT_EQ(WriteTyped(index, t, dst, src, 4), 0u);
    EXPECT_EQ(dst[0], 0) << "no element to write";
    EXPECT_EQ(CountInterfaces(index, t), 0u);
}

// Rows that list nothing cost no work: a member of such an array type spends
// none of the walk's budget, so a persistent member after it is still listed
// (walked row by row, the empty rows used the whole budget up and the walk
// listed nothing past them; a peer's download took seconds).
TEST_F(TypeIndexTest, EmptyRowsSpendNoneOfTheWalk) {
    CKepAddBaseDatatype dint("DINT", 4, 3, 3, nullptr, 0, nullptr);
    CKepAddDataitem values[] = {CKepAddDataitem("v", &dint, 0)};
    CKepAddStructDatatype st("ST", nullptr, 1, values, 4, 0, nullptr);
    CKepAddArray2Datatype rows("ROWS", &st, 0xFFFFFFFF, 0, 0, 0, nullptr, 0, nullptr);
    // GONE is never added to the index, so ORPHANS has real elements, three to a row, whose type
    // cannot be found.
    CKepAddBaseDatatype missing("GONE", 4, 65, 0, nullptr, 0, nullptr);
    CKepAddArray2Datatype orphans("ORPHANS", &missing, 0xFFFFFFFF, 0, 3, 0, nullptr, 0, nullptr);
    CKepAddDataitem members[] = {CKepAddDataitem("rows", &rows, 0), CKepAddDataitem("orphans", &orphans, 0),
                                 CKepAddDataitem("tail", &st, 4)};
    CKepAddStructDatatype holder("HOLDER", nullptr, 3, members, 8, 0, nullptr);
    Types types;
    types.Add(dint);
    const size_t eSt = types.Add(st);
    const size_t eRows = types.Add(rows);
    const size_t eOrphans = types.Add(orphans);
    types.Add(holder);
    types.SetItemFlags(eSt, 0, 0x3 | KEP_TYPEFLAG_PERSISTENT);
    for (size_t e : {eSt, eRows, eOrphans}) types.SetFlags(e, 0x1 | KEP_TYPEFLAG_PERSISTENT);
    KepDatatypeIndex index;
    ASSERT_TRUE(types.Index(index));
    std::vector<std::string> names;
    for (const Record& r : Walk(index, index.Find("HOLDER"), 0x4020, 0)) names.push_back(r.name);
    // ".rows" and ".orphans" appear as members with nothing beneath them. ".tail" and its ".v"
    // come last and show that the walk still had budget left after both huge arrays.
    EXPECT_EQ(names, (std::vector<std::string>{".rows", ".orphans", ".tail", ".v"}));
}

TEST_F(TypeIndexTest, BuildFailsCleanlyWithoutMemory) {
    CKepAddBaseDatatype intType("INT", 2, 2, 2, nullptr, 0, nullptr);
    Types types;
    types.Add(intType);
    KepDatatypeIndex index;
    heap.FailAll(true);
    // The area check inside Index still has to pass while the heap fails, so the false result
    // comes from Build.
    EXPECT_FALSE(types.Index(index));
    heap.FailAll(false);
    EXPECT_EQ(index.Count(), 0u);
    EXPECT_EQ(index.Find("INT"), nullptr);
    // The same index object is built again, so a failed Build must leave it ready for another try.
    ASSERT_TRUE(types.Index(index));
    EXPECT_NE(index.Find("int"), nullptr);
}

TEST_F(TypeIndexTest, TypedWritesCopyEnumerationValues) {
    // An enumeration names its base type and ends the alias chain: its bytes are the value.
    CKepAddBaseDatatype intType("INT", 2, 2, 2, nullptr, 0, nullptr);
    const KepEnumPair values[] = {{"RED", {0}}, {"GREEN", {1}}};
    // COLOR names INT as its base like an alias does, but it also carries two values, which makes
    // it an enumeration.
    CKepAddDatatype color("COLOR", "INT", 2, nullptr, 2, 0, nullptr, 0, nullptr, 2, values);
    CKepAddDataitem members[] = {CKepAddDataitem("c", &color, 0)};
    CKepAddStructDatatype st("ST", nullptr, 1, members, 2, 0, nullptr);
    Types types;
    types.Add(intType);
    types.Add(color);
    types.Add(st);
    KepDatatypeIndex index;
    ASSERT_TRUE(types.Index(index));
    for (const char* name : {"COLOR", "ST"}) {
        SCOPED_TRACE(name);
        // The target starts with 9 in both bytes, so a write that skipped the value or copied just
        // one byte would be seen. The source is 1 in little-endian order, the value of GREEN.
        uint8_t src[2] = {1, 0}, dst[2] = {9, 9};
        ASSERT_EQ(WriteTyped(index, index.Find(name), dst, src, 2), 0u);
        EXPECT_EQ(dst[0], 1);
        EXPECT_EQ(dst[1], 0);
    }
}

}  // namespace
