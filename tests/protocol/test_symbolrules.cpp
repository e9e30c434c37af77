// The symbol server's standalone pieces: the balanced tree, entry
// comparison, bit-address rules and the small text parsers of paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolrules.h"
#include "protocoltest.h"

namespace {

// Exercises the rule functions directly, without a symbol server around them. The tree test
// inserts and deletes integer keys in shuffled order and checks the shape of the whole tree after
// each phase. The entry test writes datatype descriptions to bytes and compares those bytes. The
// remaining tests feed tables of addresses and texts to the converters and parsers, and check the
// result, how far the cursor moved, and what is left behind on failure.
struct Item {
    KepTreeNode node;
    int key;
};
// The tree hands over node pointers while AvlFind gets a pointer to an Item; both casts work
// because node is the first member and shares the Item's address. Moving it would break this
// function and Check.
int CompareItems(const void* a, const void* b) {
    const int x = static_cast<const Item*>(a)->key, y = static_cast<const Item*>(b)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// In-order keys, and a check of heights and balance at every node.
int Check(const KepTreeNode* n, std::vector<int>& keys) {
    // An empty subtree counts as 0, so a leaf must carry height 1 and height 0 is left to mean
    // "not in a tree".
    if (!n) return 0;
    const int l = Check(n->left, keys);
    keys.push_back(reinterpret_cast<const Item*>(n)->key);
    const int r = Check(n->right, keys);
    EXPECT_EQ(n->height, 1 + std::max(l, r));
    EXPECT_LE(std::abs(l - r), 1);
    return n->height;
}

TEST(SymbolRulesTest, TreeStaysBalancedThroughInsertsAndDeletes) {
    std::vector<Item> items(500);
    for (int i = 0; i < 500; ++i) items[i] = Item{{}, i};
    // The fixed seed gives the same order on every run with one library, so a failure can be
    // repeated.
    std::mt19937 rng(7);
    std::vector<int> order(500);
    for (int i = 0; i < 500; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);

    KepTreeNode* root = nullptr;
    for (int i : order) ASSERT_TRUE(AvlInsert(&root, &items[i].node, CompareItems));
    // Key 42 is already in the tree, so the insert is refused and the new node must stay
    // untouched, with height 0.
    Item duplicate{{}, 42};
    EXPECT_FALSE(AvlInsert(&root, &duplicate.node, CompareItems));
    EXPECT_EQ(duplicate.node.height, 0);
    std::vector<int> keys;
    Check(root, keys);
    ASSERT_EQ(keys.size(), 500u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // A balanced tree of height 13 needs at least 609 nodes and one of height 12 needs 376, so 500
    // nodes can reach 12 at most.
    EXPECT_LE(root->height, 12);

    // This item is never inserted; it just carries the key to compare with.
    Item key{{}, 321};
    EXPECT_EQ(AvlFind(root, &key, CompareItems), &items[321].node);

    // A second shuffle makes the delete order independent of the insert order. The first 400
    // entries go and 100 stay, so order[0] is surely a deleted key further down.
    std::shuffle(order.begin(), order.end(), rng);
    for (size_t n = 0; n < 400; ++n) {
        ASSERT_TRUE(AvlDelete(&root, &items[order[n]].node, CompareItems));
        // A removed node must come back with height 0 and no left child, without links into the
        // tree it left.
        EXPECT_EQ(items[order[n]].node.height, 0);
        EXPECT_EQ(items[order[n]].node.left, nullptr);
    }
    EXPECT_FALSE(AvlDelete(&root, &items[order[0]].node, CompareItems)) << "already out of the tree";
    keys.clear();
    Check(root, keys);
    EXPECT_EQ(keys.size(), 100u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    key.key = order[0];
    EXPECT_EQ(AvlFind(root, &key, CompareItems), nullptr);

    int visited = 0;
    AvlWalk(root, &visited, [](KepTreeNode*, void* count) { ++*static_cast<int*>(count); });
    EXPECT_EQ(visited, 100);
}

// Sizes the buffer from the description before writing, so the type and whatever it refers to must
// be alive during the call; the bytes returned stand alone.
std::vector<uint8_t> Entry(CKepAddDatatype& type) {
    std::vector<uint8_t> b(type.GetEntrySize());
    type.WriteEntry(b.data());
    return b;
}

TEST(SymbolRulesTest, DatatypeEntriesCompareFieldsTextsAndItems) {
    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use(heap);
    CKepAddBaseDatatype intType("INT", 2, 2, 2, nullptr, 0, nullptr);
    CKepAddBaseDatatype intName("int", 2, 2, 2, nullptr, 0, nullptr);
    CKepAddBaseDatatype word("WORD", 2, 2, 2, nullptr, 0, nullptr);
    // All three aliases are called "A", so a difference can come from nothing but the type name:
    // "INT" against "WORD" or "int".
    CKepAddAliasDatatype a1("A", &intType), a2("A", &word), a3("A", &intName);
    const auto ea1 = Entry(a1), ea2 = Entry(a2), ea3 = Entry(a3);
    EXPECT_EQ(CompareDatatypeEntries(ea1.data(), ea1.data()), 0);
    EXPECT_NE(CompareDatatypeEntries(ea1.data(), ea2.data()), 0) << "type-name lengths differ";
    EXPECT_EQ(CompareDatatypeEntries(ea1.data(), ea3.data()), 0) << "names compare without case";

    CKepAddBaseDatatype wint("WINT", 2, 2, 2, nullptr, 0, nullptr);
    CKepAddAliasDatatype a4("A", &wint);
    const auto ea4 = Entry(a4);
    // Swapping the arguments must flip the sign, otherwise the comparison could not serve as an
    // ordering.
    EXPECT_EQ(CompareDatatypeEntries(ea2.data(), ea4.data()), -CompareDatatypeEntries(ea4.data(), ea2.data()));
    EXPECT_NE(CompareDatatypeEntries(ea2.data(), ea4.data()), 0) << "same lengths, other text";

    // The two structures are equal except for the item's offset, 0 against 2, so the smaller
    // offset has to decide and give -1.
    CKepAddDataitem i1[] = {CKepAddDataitem("x", &intType, 0)};
    CKepAddDataitem i2[] = {CKepAddDataitem("x", &intType, 2)};
    CKepAddStructDatatype s1("S", nullptr, 1, i1, 4, 0, nullptr), s2("S", nullptr, 1, i2, 4, 0, nullptr);
    const auto es1 = Entry(s1), es2 = Entry(s2);
    EXPECT_EQ(CompareDatatypeEntries(es1.data(), es2.data()), -1) << "sub-items differ by offset";
}

TEST(SymbolRulesTest, BitAddresses) {
    struct Row {
        uint32_t group, offset, bit;
        bool ok;
        uint32_t group2, offset2;
    };
    // A byte offset turns into bits, 10 * 8 + 3 = 83, while a bit address just adds: 83 + 2 = 85.
    // Where the product does not fit 32 bits, the byte offset stays and the group takes the bit
    // number, 0x4028 + 3 = 0x402B. In group 0x200000 the upper bits of the offset are kept and
    // 0x40000000 marks the bit form: 0x10 * 8 + 5 = 0x85. A refused address becomes group 0xF019,
    // offset 0.
    const Row rows[] = {
        {0xF020, 10, 3, true, 0xF021, 83},
        {0x4040, 1, 7, true, 0x4041, 15},
        {0xF014, 2, 1, true, 0xF01A, 17},
        {0xF016, 0, 0, true, 0xF01B, 0},
        {0xF021, 83, 2, true, 0xF021, 85},
        {0x4020, 0x40000000, 3, true, 0x402B, 0x40000000},
        {0x200000, 0x81000010, 5, true, 0x200000, 0xC1000085},
        {0x200000, 0xC1000010, 1, false, 0xF019, 0},
        {0x200000, 0x00000010, 1, false, 0xF019, 0},
        {0xF005, 1, 1, false, 0xF019, 0},
        {0xF021, 0xFFFFFFFF, 1, false, 0xF019, 0},
    };
    for (const Row& r : rows) {
        KepSymbolAddress a{r.group, r.offset, false};
        EXPECT_EQ(AddBitIndex(a, r.bit), r.ok) << std::hex << r.group << " " << r.offset;
        EXPECT_EQ(a.group, r.group2) << std::hex << r.group;
        EXPECT_EQ(a.offset, r.offset2) << std::hex << r.group;
        EXPECT_EQ(a.bit, r.ok);
        if (r.ok) {
            EXPECT_TRUE(IsBitAddress(a.group, a.offset)) << std::hex << a.group;
        }
    }
    EXPECT_FALSE(IsBitAddress(0xF020, 0));
    EXPECT_TRUE(IsBitAddress(0x402F, 0));
    EXPECT_FALSE(IsBitAddress(0x200000, 0x80000000));

    // Byte 4 becomes bit 32 in the next group. Unlike AddBitIndex, this conversion refuses an
    // address that is in bits already.
    uint32_t g = 0xF030, o = 4;
    EXPECT_TRUE(ToBitAddress(g, o));
    EXPECT_EQ(g, 0xF031u);
    EXPECT_EQ(o, 32u);
    g = 0xF031;
    EXPECT_FALSE(ToBitAddress(g, o));
    g = 0x4020;
    o = 0x40000000;
    EXPECT_FALSE(ToBitAddress(g, o)) << "no bit offset fits";

    // Little-endian input. The signed flag widens the single byte 0xFE to 64 bits, but the
    // four-byte value keeps zeros above it; a size of 3 yields 0.
    const uint8_t bytes[8] = {0xFE, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0};
    EXPECT_EQ(ReadSizedInteger(bytes, 1, true), 0xFFFFFFFFFFFFFFFEull);
    EXPECT_EQ(ReadSizedInteger(bytes, 2, false), 0xFFFEull);
    EXPECT_EQ(ReadSizedInteger(bytes, 4, true), 0xFFFFFFFEull);
    EXPECT_EQ(ReadSizedInteger(bytes, 8, false), 0x1FFFFFFFEull);
    EXPECT_EQ(ReadSizedInteger(bytes, 3, false), 0u);
    EXPECT_EQ(AlignToElement(5, 4), 8u);
    // An element size of 12 is not itself the alignment, or 5 would move to 12; sizes 0 and 1
    // leave the offset alone.
    EXPECT_EQ(AlignToElement(5, 12), 8u);
    EXPECT_EQ(AlignToElement(5, 0), 5u);
    EXPECT_EQ(AlignToElement(5, 1), 5u);
}

TEST(SymbolRulesTest, TagsAndMethodArguments) {
    char text[] = "<<outer>>rest<inner>tail";
    char* cursor = text;
    // The refused parse must not move the cursor, since ParseDoubleTag starts from the same place
    // next.
    EXPECT_EQ(ParseTag(&cursor), nullptr) << "a double tag is not a single one";
    char* tag = ParseDoubleTag(&cursor);
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(tag, "outer");
    EXPECT_STREQ(cursor, "rest<inner>tail");
    cursor += 4;
    tag = ParseTag(&cursor);
    ASSERT_NE(tag, nullptr);
    EXPECT_STREQ(tag, "inner");
    EXPECT_STREQ(cursor, "tail");
    EXPECT_EQ(ParseDoubleTag(&cursor), nullptr);

    // A lone method stands after the '#' and so fills the second set of fields; four hex digits
    // make two bytes. The text is cut up in place until Restore puts the characters back.
    char call[] = "n#m(0A1b)";
    KepMethodArguments args;
    ASSERT_TRUE(ParseMethodArguments(call, &args));
    EXPECT_STREQ(args.name, "n");
    EXPECT_STREQ(args.method2, "m");
    ASSERT_EQ(args.bytes2, 2u);
    uint8_t decoded[2];
    DecodeHexArguments(args.digits2, 2, decoded);
    EXPECT_EQ(decoded[0], 0x0A);
    EXPECT_EQ(decoded[1], 0x1B);
    EXPECT_EQ(args.bytes1, 0u);
    args.Restore();
    EXPECT_STREQ(call, "n#m(0A1b)");

    char both[] = "get(01)#set(0203)";
    ASSERT_TRUE(ParseMethodArguments(both, &args));
    EXPECT_STREQ(args.name, "get");
    EXPECT_EQ(args.bytes1, 1u);
    EXPECT_STREQ(args.method2, "set");
    EXPECT_EQ(args.bytes2, 2u);
    args.Restore();
    EXPECT_STREQ(both, "get(01)#set(0203)");

    // 'G' is no hex digit. On failure the text is already whole again, without a call to Restore.
    char bad[] = "n#m(0A1G)";
    EXPECT_FALSE(ParseMethodArguments(bad, &args));
    EXPECT_STREQ(bad, "n#m(0A1G)");
    char odd[] = "f(123)";
    ASSERT_TRUE(ParseMethodArguments(odd, &args));
    EXPECT_EQ(args.digits1, nullptr) << "a list of odd length is ignored";
    EXPECT_STREQ(odd, "f(123)");
    char empty[] = "";
    EXPECT_FALSE(ParseMethodArguments(empty, &args));
}

TEST(SymbolRulesTest, NumberTextsMoveByWhatTheyRead) {
    struct Row {
        const char* text;
        bool ok;
        uint32_t value, digits;
        size_t moved;
        const char* formatted;
    };
    // The digits field is 0 for decimal text and a minimum width for hexadecimal: "16#0A" gives 2
    // so that its leading zero survives formatting, while "16#ff" gives 1 because it needs no
    // padding. Nine hex digits or a decimal above 2147483647 fail and leave the cursor where it
    // was.
    const Row rows[] = {
        {"007]", true, 7, 0, 3, "{7}"},
        {"-12,", true, static_cast<uint32_t>(-12), 0, 3, "{-12}"},
        {"16#0A}", true, 10, 2, 5, "{16#0a}"},
        {"16#00", true, 0, 2, 5, "{16#00}"},
        {"16#0", true, 0, 1, 4, "{16#0}"},
        {"16#ff", true, 255, 1, 5, "{16#ff}"},
        {"16#123456789", false, 0, 0, 0, ""},
        {"a[", false, 0, 0, 0, ""},
        {"", false, 0, 0, 0, ""},
        {"2147483648", false, 0, 0, 0, ""},
        {"16#", false, 0, 0, 0, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.text);
        const char* cursor = r.text;
        uint32_t value = 99, digits = 99;
        EXPECT_EQ(ParseNumberText(&cursor, &value, &digits), r.ok);
        EXPECT_EQ(static_cast<size_t>(cursor - r.text), r.moved);
        if (!r.ok) continue;
        EXPECT_EQ(value, r.value);
        EXPECT_EQ(digits, r.digits);
        char buffer[32];
        EXPECT_EQ(FormatEnumValueText(buffer, sizeof(buffer), value, digits), std::strlen(r.formatted));
        EXPECT_STREQ(buffer, r.formatted);
    }
    // "{16#abc}" needs 9 bytes with its terminator, so nothing but an empty string is written,
    // never a cut text; "{7}" fits.
    char small[6];
    EXPECT_EQ(FormatEnumValueText(small, sizeof(small), 0xABC, 3), 0u);
    EXPECT_STREQ(small, "");
    EXPECT_EQ(FormatEnumValueText(small, sizeof(small), 7, 0), 3u);
    char tiny[3];
    EXPECT_EQ(FormatEnumValueText(tiny, sizeof(tiny), 1234, 0), 0u);
    EXPECT_STREQ(tiny, "");
    char none[8];
    EXPECT_EQ(FormatEnumValueText(none, sizeof(none), 1, 0xFFFFFFFF), 0u) << "zeros beyond the buffer";
}

}  // namespace
