/*
 * Holds the rules that symbol and type look-ups share: a height-balanced tree whose links sit in
 * the nodes themselves, orderings for names and type entries, conversion between byte and bit
 * addresses, and parsers for the texts found in symbol paths. The tree allocates and frees
 * nothing; its order comes from the compare function passed with a call, so one tree needs the
 * same ordering throughout. The tag and method parsers cut the caller's text in place by writing
 * NULs, while the number parsers move a cursor and leave the text as it is.
 */
#include "framework/protocol/kepsymbolrules.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "framework/protocol/kepsymboldesc.h"

namespace {

// ---- tree ----

int32_t Height(const KepTreeNode* n) noexcept { return n ? n->height : 0; }

// An empty subtree has height 0 and a leaf 1. The children's heights must be right before this
// runs, so callers work from the bottom up.
void Update(KepTreeNode* n) noexcept {
    const int32_t l = Height(n->left), r = Height(n->right);
    n->height = 1 + (l > r ? l : r);
}

// Expects subtrees that are balanced themselves and differ in height by at most 2. When the taller
// child leans inward, it is rotated outward first; a single rotation would only move the excess to
// the other side. The result is the new root of the subtree, which the caller has to link in.
KepTreeNode* Rebalance(KepTreeNode* n) noexcept {
    Update(n);
    const int32_t balance = Height(n->left) - Height(n->right);
    if (balance > 1) {
        if (Height(n->left->left) < Height(n->left->right)) n->left = AvlRotateLeft(n->left);
        return AvlRotateRight(n);
    }
    if (balance < -1) {
        if (Height(n->right->right) < Height(n->right->left)) n->right = AvlRotateRight(n->right);
        return AvlRotateLeft(n);
    }
    return n;
}

// Descends by compare and relinks on the way back. An equal node already in the tree stays,
// *inserted remains false and the new node's links are not touched.
KepTreeNode* Insert(KepTreeNode* root, KepTreeNode* node, KepTreeCompare compare, bool* inserted) noexcept {
    if (!root) {
        node->left = node->right = nullptr;
        node->height = 1;
        *inserted = true;
        return node;
    }
    const int c = compare(node, root);
    if (c == 0) return root;
    if (c < 0)
        root->left = Insert(root->left, node, compare, inserted);
    else
        root->right = Insert(root->right, node, compare, inserted);
    // Without an insertion no height below has changed, so the path needs no rebalancing.
    return *inserted ? Rebalance(root) : root;
}

// The subtree without its leftmost node, which goes to *leftmost.
KepTreeNode* RemoveLeftmost(KepTreeNode* root, KepTreeNode** leftmost) noexcept {
    if (!root->left) {
        *leftmost = root;
        return root->right;
    }
    root->left = RemoveLeftmost(root->left, leftmost);
    // Taking a node out can shorten the left side at each level passed, so each level is
    // rebalanced on the way up.
    return Rebalance(root);
}

// Finds the node by compare, not by its address. With two children, the leftmost node of the right
// subtree takes its place, since it is the next in order; with one child or none, that child or
// null moves up.
KepTreeNode* Delete(KepTreeNode* root, KepTreeNode* node, KepTreeCompare compare, bool* removed) noexcept {
    if (!root) return nullptr;
    const int c = compare(node, root);
    if (c < 0) {
        root->left = Delete(root->left, node, compare, removed);
    } else if (c > 0) {
        root->right = Delete(root->right, node, compare, removed);
    } else {
        *removed = true;
        KepTreeNode* replacement;
        if (root->left && root->right) {
            KepTreeNode* successor = nullptr;
            KepTreeNode* right = RemoveLeftmost(root->right, &successor);
            successor->left = root->left;
            successor->right = right;
            replacement = successor;
        } else {
            replacement = root->left ? root->left : root->right;
        }
        // Height 0 marks the node as being in no tree, which AvlDelete checks before it searches.
        root->left = root->right = nullptr;
        root->height = 0;
        return replacement ? Rebalance(replacement) : nullptr;
    }
    return *removed ? Rebalance(root) : root;
}

// ---- entries ----

constexpr int kMaxTypeDepth = 32;

uint16_t U16(const uint8_t* p) noexcept { return KepEntryU16(p); }
uint32_t U32(const uint8_t* p) noexcept { return KepEntryU32(p); }
int Order(uint32_t a, uint32_t b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }

// Offset from the entry's start to its first sub-item: the 42-byte head, three texts with their
// NULs, then 8 bytes per dimension. Text lengths 3, 4 and 0 with one dimension give 42 + 4 + 5 + 1
// + 8 = 60.
size_t FirstSubItem(const uint8_t* e) noexcept {
    return 42 + size_t{U16(e + 32)} + 1 + U16(e + 34) + 1 + U16(e + 36) + 1 + size_t{U16(e + 38)} * 8;
}

// The first difference decides: head fields in the order of kFields, then the type name without
// regard to case, then the sub-items pair by pair. Nesting deeper than kMaxTypeDepth counts as
// different, which bounds the recursion.
int CompareEntries(const uint8_t* a, const uint8_t* b, int depth) noexcept {
    if (depth > kMaxTypeDepth) return 1;
    static constexpr size_t kFields[][2] = {{16, 4}, {38, 2}, {40, 2}, {24, 4}, {20, 4}, {32, 2}, {34, 2}};
    for (const auto& f : kFields) {
        const uint32_t x = f[1] == 4 ? U32(a + f[0]) : U16(a + f[0]);
        const uint32_t y = f[1] == 4 ? U32(b + f[0]) : U16(b + f[0]);
        if (int c = Order(x, y)) return c;
    }
    const size_t typeName = 42 + size_t{U16(a + 32)} + 1;
    const int text = strncasecmp(reinterpret_cast<const char*>(a + typeName), reinterpret_cast<const char*>(b + typeName),
                                 U16(a + 34));
    // The head fields matched to get here, so both type names have the same length and both
    // entries the same number of sub-items; a's values serve for both.
    if (text != 0) return text < 0 ? -1 : 1;
    const uint8_t* ia = a + FirstSubItem(a);
    const uint8_t* ib = b + FirstSubItem(b);
    for (uint16_t i = 0; i < U16(a + 40); ++i) {
        if (int c = CompareEntries(ia, ib, depth + 1)) return c;
        ia += U32(ia);
        ib += U32(ib);
    }
    return 0;
}

// ---- addresses ----

bool InList(uint32_t group, const uint32_t* list, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i)
        if (list[i] == group) return true;
    return false;
}
// Eight consecutive groups follow each base, one per bit of a byte; the low three bits of the
// group are the bit number.
bool InRanges(uint32_t group) noexcept {
    const uint32_t base[] = {0xF028, 0xF038, 0x4028, 0x4038, 0x4048};
    for (uint32_t b : base)
        if (group >= b && group <= b + 7) return true;
    return false;
}
constexpr uint32_t kByteGroups[] = {0xF020, 0xF030, 0x4020, 0x4030, 0x4040};
constexpr uint32_t kBitGroups[] = {0xF021, 0xF031, 0x4021, 0x4031, 0x4041};
constexpr uint32_t kAreaFlag = 0x80000000u;
constexpr uint32_t kAreaBitFlag = 0x40000000u;
constexpr uint32_t kAreaBits = 0x3F000000u;
constexpr uint32_t kAreaOffset = 0x00FFFFFFu;

bool Fail(KepSymbolAddress& a) noexcept {
    a.group = KEP_GROUP_UNUSABLE;
    a.offset = 0;
    return false;
}

// Gives -1 for anything but a hex digit, the NUL included, so loops over digits also stop at the
// end of the text.
int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Accepted means the list was cut out of the text; Ignored leaves its characters in place and lets
// parsing go on; Bad makes the whole parse fail.
enum class ListResult { None, Accepted, Ignored, Bad };

// A "(digits)" list at open; *after is where the search goes on.
ListResult ParseList(char* open, KepMethodArguments* out, char** digits, uint32_t* bytes, char** after) noexcept {
    char* close = std::strchr(open, ')');
    if (!close) {
        *after = open + std::strlen(open);
        return ListResult::Ignored;
    }
    for (char* c = open + 1; c < close; ++c)
        if (HexValue(*c) < 0) return ListResult::Bad;
    *after = close + 1;
    const size_t n = static_cast<size_t>(close - open - 1);
    // Two digits make a byte, so an empty list or an odd number of digits yields no arguments and
    // stays part of the text.
    if (n == 0 || n % 2) return ListResult::Ignored;
    // Both brackets become NUL, which ends the name before the list and the digits inside it. The
    // old characters are kept for Restore.
    for (char* c : {open, close}) {
        out->replaced[out->count] = c;
        out->saved[out->count++] = *c;
        *c = '\0';
    }
    *digits = open + 1;
    *bytes = static_cast<uint32_t>(n / 2);
    return ListResult::Accepted;
}

}  // namespace

// ---- tree ----

KepTreeNode* AvlRotateRight(KepTreeNode* root) noexcept {
    KepTreeNode* l = root->left;
    root->left = l->right;
    l->right = root;
    // root now hangs below l, so its height has to be computed first.
    Update(root);
    Update(l);
    return l;
}

KepTreeNode* AvlRotateLeft(KepTreeNode* root) noexcept {
    KepTreeNode* r = root->right;
    root->right = r->left;
    r->left = root;
    Update(root);
    Update(r);
    return r;
}

bool AvlInsert(KepTreeNode** root, KepTreeNode* node, KepTreeCompare compare) noexcept {
    if (!root || !node) return false;
    bool inserted = false;
    *root = Insert(*root, node, compare, &inserted);
    return inserted;
}

// A height of 0 means the node is in no tree, so nothing is searched. The node has to start out
// with that height if it may be deleted before its first insertion.
bool AvlDelete(KepTreeNode** root, KepTreeNode* node, KepTreeCompare compare) noexcept {
    if (!root || !node || node->height == 0) return false;
    bool removed = false;
    *root = Delete(*root, node, compare, &removed);
    return removed;
}

// The key is passed as compare's first argument, where AvlInsert and AvlDelete pass a node, so the
// compare function used here must accept a key there.
KepTreeNode* AvlFind(KepTreeNode* root, const void* key, KepTreeCompare compare) noexcept {
    while (root) {
        const int c = compare(key, root);
        if (c == 0) return root;
        root = c < 0 ? root->left : root->right;
    }
    return nullptr;
}

void AvlWalk(KepTreeNode* node, void* argument, KepTreeVisit visit) noexcept {
    while (node) {
        // Both links are read before the visit, so visit may free the node or overwrite its links.
        // A node comes before its children, so the visits are not in sorted order.
        KepTreeNode* left = node->left;
        KepTreeNode* right = node->right;
        visit(node, argument);
        AvlWalk(left, argument, visit);
        node = right;
    }
}

int CompareDatatypeEntries(const uint8_t* a, const uint8_t* b) noexcept { return CompareEntries(a, b, 0); }

// Compares the common length first; if that is equal, the shorter name comes first, so "Main"
// sorts before "Main1".
int KepCompareNames(const char* a, size_t an, const char* b, size_t bn) noexcept {
    const int c = strncasecmp(a, b, an < bn ? an : bn);
    if (c != 0) return c;
    return an < bn ? -1 : (an > bn ? 1 : 0);
}

// ---- addresses ----

bool AddBitIndex(KepSymbolAddress& a, uint32_t bit) noexcept {
    // The sum is formed in 64 bits so that an offset too large for a 32-bit bit offset is noticed
    // instead of wrapping. On failure the address is overwritten with the unusable group and
    // offset 0.
    const uint64_t bits = uint64_t{a.offset} * 8 + bit;
    if (a.group == 0xF014 || a.group == 0xF016) {
        if (bits > UINT32_MAX) return Fail(a);
        a.group = a.group == 0xF014 ? 0xF01A : 0xF01B;
        a.offset = static_cast<uint32_t>(bits);
    } else if (InList(a.group, kByteGroups, 5)) {
        if (bits <= UINT32_MAX) {
            a.group += 1;
            a.offset = static_cast<uint32_t>(bits);
        } else {
            // Too far for a bit offset: the group names the bit, the offset stays in bytes.
            if (uint64_t{a.offset} + bit / 8 > UINT32_MAX) return Fail(a);
            // Group 0xF020, offset 0x20000000 and bit 11 give group 0xF02B and offset 0x20000001.
            a.group += 8 + bit % 8;
            a.offset += bit / 8;
        }
    } else if (InList(a.group, kBitGroups, 5)) {
        if (uint64_t{a.offset} + bit > UINT32_MAX) return Fail(a);
        a.offset += bit;
    } else if (a.group >= KEP_GROUP_HOSTAREAS && (a.offset & kAreaFlag) && !(a.offset & kAreaBitFlag)) {
        // An area offset holds its flags and area bits in the top byte, leaving 24 bits for the
        // position. 0x81000010 with bit 3 becomes 0xC1000083, as 0x10 * 8 + 3 is 0x83.
        const uint64_t areaBits = uint64_t{a.offset & kAreaOffset} * 8 + bit;
        if (areaBits > kAreaOffset) return Fail(a);
        a.offset = (a.offset & kAreaBits) + kAreaFlag + kAreaBitFlag + static_cast<uint32_t>(areaBits);
    } else {
        return Fail(a);
    }
    a.bit = true;
    return true;
}

bool IsBitAddress(uint32_t group, uint32_t offset) noexcept {
    if (group == 0xF01A || group == 0xF01B || InList(group, kBitGroups, 5) || InRanges(group)) return true;
    return group >= KEP_GROUP_HOSTAREAS && (offset & kAreaFlag) && (offset & kAreaBitFlag);
}

// Converts to the address of bit 0 of the same byte. The work is done on a copy, so group and
// offset keep their values when the answer is false.
bool ToBitAddress(uint32_t& group, uint32_t& offset) noexcept {
    const bool byteGroup = InList(group, kByteGroups, 5) || group == 0xF014 || group == 0xF016;
    const bool area = group >= KEP_GROUP_HOSTAREAS && (offset & kAreaFlag) && !(offset & kAreaBitFlag);
    if (!byteGroup && !area) return false;
    // AddBitIndex would switch some groups to the form that names the bit in the group and keeps a
    // byte offset; this check refuses such offsets, so a byte group's result is a true bit offset.
    if (byteGroup && uint64_t{offset} * 8 > UINT32_MAX) return false;
    KepSymbolAddress a{group, offset, false};
    if (!AddBitIndex(a, 0)) return false;
    group = a.group;
    offset = a.offset;
    return true;
}

// The reverse of AddBitIndex: 0xF021 with offset 19 is byte 2, bit 3 of group 0xF020. For an
// address that is not a bit address the outputs stay untouched.
bool KepByteOfBit(uint32_t group, uint32_t offset, KepSymbolAddress* byte, uint32_t* bit) noexcept {
    if (group == 0xF01A || group == 0xF01B || InList(group, kBitGroups, 5)) {
        const uint32_t byteGroup = group == 0xF01A ? 0xF014 : group == 0xF01B ? 0xF016 : group - 1;
        *byte = KepSymbolAddress{byteGroup, offset / 8, false};
        *bit = offset % 8;
        return true;
    }
    if (InRanges(group)) {
        // Offsets too far for a bit offset: the group names the bit.
        *byte = KepSymbolAddress{group & ~0xFu, offset, false};
        *bit = group & 7;
        return true;
    }
    if (group >= KEP_GROUP_HOSTAREAS && (offset & kAreaFlag) && (offset & kAreaBitFlag)) {
        const uint32_t bits = offset & kAreaOffset;
        *byte = KepSymbolAddress{group, (offset & kAreaBits) | kAreaFlag | (bits / 8), false};
        *bit = bits % 8;
        return true;
    }
    return false;
}

// Copies with memcpy because the address may be unaligned. A one-byte 0xFF gives 255 unsigned and
// 0xFFFFFFFFFFFFFFFF signed.
uint64_t ReadSizedInteger(const void* address, uint32_t size, bool isSigned) noexcept {
    switch (size) {
        case 1: {
            uint8_t v;
            std::memcpy(&v, address, 1);
            return isSigned ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(v))) : v;
        }
        case 2: {
            uint16_t v;
            std::memcpy(&v, address, 2);
            return isSigned ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(v))) : v;
        }
        case 4: {
            uint32_t v;
            std::memcpy(&v, address, 4);
            return v;
        }
        case 8: {
            uint64_t v;
            std::memcpy(&v, address, 8);
            return v;
        }
        // Other sizes read nothing and give 0, which the caller cannot tell from a stored zero.
        default: return 0;
    }
}

uint32_t AlignToElement(uint32_t offset, uint32_t size) noexcept {
    if (size == 0) return offset;
    // The alignment m lies between 1 and 8: sizes 8 and 16 give 8, size 12 gives 4. Offset 10 with
    // size 12 is rounded up to 12.
    const uint32_t m = (size - 1) % 8 + 1;
    return static_cast<uint32_t>((uint64_t{offset} + m - 1) / m * m);
}

// ---- texts ----

char* ParseDoubleTag(char** cursor) noexcept {
    char* c = *cursor;
    // "<<ab>>c" answers "ab" and leaves the cursor at "c". Without the closing ">>" neither text
    // nor cursor changes.
    if (!c || c[0] != '<' || c[1] != '<') return nullptr;
    char* end = std::strstr(c + 2, ">>");
    if (!end) return nullptr;
    *end = '\0';
    *cursor = end + 2;
    return c + 2;
}

char* ParseTag(char** cursor) noexcept {
    char* c = *cursor;
    // A second '<' is refused here, which leaves double tags to ParseDoubleTag.
    if (!c || c[0] != '<' || c[1] == '<') return nullptr;
    char* end = std::strchr(c + 1, '>');
    if (!end) return nullptr;
    *end = '\0';
    *cursor = end + 1;
    return c + 1;
}

// Puts back the characters that parsing replaced. The count ends at 0, so a second call does
// nothing. Names and digits taken from the text lose their terminating NULs here, so they must be
// used before.
void KepMethodArguments::Restore() noexcept {
    while (count > 0) {
        --count;
        *replaced[count] = saved[count];
    }
}

// Splits "name(digits)#method2(digits)" in place. "Do(0A1B)#Get(FF)" gives name "Do" with 2
// argument bytes and method2 "Get" with 1. At most five characters are replaced: four brackets and
// the '#'. A bad list restores the text before false is returned.
bool ParseMethodArguments(char* text, KepMethodArguments* out) noexcept {
    if (!out) return false;
    *out = KepMethodArguments{};
    if (!text || !*text) return false;
    out->name = text;
    // The search starts at the second character, so the name has at least one character even if
    // the text begins with '(' or '#'.
    char* p = text + 1;
    p += std::strcspn(p, "(#");
    if (*p == '(') {
        char* after = nullptr;
        if (ParseList(p, out, &out->digits1, &out->bytes1, &after) == ListResult::Bad) {
            out->Restore();
            return false;
        }
        p = after;
        p += std::strcspn(p, "#");
    }
    if (*p == '#') {
        out->replaced[out->count] = p;
        out->saved[out->count++] = '#';
        *p = '\0';
        out->method2 = p + 1;
        char* open = out->method2 + std::strcspn(out->method2, "(");
        char* after = nullptr;
        if (*open == '(' && ParseList(open, out, &out->digits2, &out->bytes2, &after) == ListResult::Bad) {
            out->Restore();
            return false;
        }
    }
    return true;
}

// Expects 2 * bytes hex digits, as ParseList has checked them, and room for that many bytes in
// out. "0A1B" becomes 0x0A, 0x1B.
void DecodeHexArguments(const char* digits, uint32_t bytes, uint8_t* out) noexcept {
    for (uint32_t i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(HexValue(digits[2 * i]) << 4 | HexValue(digits[2 * i + 1]));
}

// Reads an optional '-' and digits, and stops at the first other character. Cursor and value
// change only on success.
bool ParseDecimalText(const char** cursor, int32_t* value) noexcept {
    const char* p = *cursor;
    if (!p) return false;
    const bool negative = *p == '-';
    if (negative) ++p;
    int64_t v = 0;
    const char* start = p;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        // 2147483648 has to pass here because it is valid after a '-'; the check behind the loop
        // refuses it without one. Leaving at once also keeps v from overflowing on long digit
        // runs.
        if (v > 2147483648LL) return false;
    }
    if (p == start || (!negative && v > INT32_MAX)) return false;
    *value = static_cast<int32_t>(negative ? -v : v);
    *cursor = p;
    return true;
}

// Reads a decimal number or a hex one after "16#". digits records the notation for
// FormatEnumValueText: 0 for decimal, otherwise one more than the zeros to write before the value.
// "16#00FF" gives 255 and 3, "16#0" gives 0 and 1.
bool ParseNumberText(const char** cursor, uint32_t* value, uint32_t* digits) noexcept {
    const char* p = *cursor;
    if (!p) return false;
    if (std::strncmp(p, "16#", 3) != 0) {
        int32_t v = 0;
        if (!ParseDecimalText(cursor, &v)) return false;
        *value = static_cast<uint32_t>(v);
        *digits = 0;
        return true;
    }
    p += 3;
    uint32_t zeros = 0;
    for (; *p == '0'; ++p) ++zeros;
    uint64_t v = 0;
    uint32_t read = 0;
    for (int h; (h = HexValue(*p)) >= 0; ++p, ++read) {
        // Leading zeros were counted apart, so this refuses a ninth significant digit, which would
        // not fit in 32 bits.
        if (read == 8) return false;
        v = v * 16 + static_cast<uint32_t>(h);
    }
    if (zeros == 0 && read == 0) return false;
    *value = static_cast<uint32_t>(v);
    *digits = 1 + zeros - (v == 0 ? 1 : 0);
    *cursor = p;
    return true;
}

// Writes the value in the notation that digits describes: 255 gives "{255}" with digits 0 and
// "{16#00ff}" with digits 3. Answers the length without the NUL, or 0 and an empty text when the
// buffer is too small.
size_t FormatEnumValueText(char* buffer, size_t size, uint32_t value, uint32_t digits) noexcept {
    if (!buffer || size == 0) return 0;
    char hex[16];
    int n;
    if (digits == 0) {
        n = std::snprintf(buffer, size, "{%d}", static_cast<int32_t>(value));
    } else {
        const int h = std::snprintf(hex, sizeof(hex), "%x", value);
        // The NUL is not counted in need, hence the >= below: "{16#00ff}" needs 9 characters and a
        // buffer of 10. The 64-bit sum cannot wrap for a large digits.
        const uint64_t need = 4 + uint64_t{digits} - 1 + static_cast<uint64_t>(h) + 1;  // "{16#", zeros, hex, "}"
        if (need >= size) {
            buffer[0] = '\0';
            return 0;
        }
        char* at = buffer;
        std::memcpy(at, "{16#", 4);
        at += 4;
        std::memset(at, '0', digits - 1);
        at += digits - 1;
        std::memcpy(at, hex, static_cast<size_t>(h));
        at += h;
        *at++ = '}';
        *at = '\0';
        n = static_cast<int>(at - buffer);
    }
    // snprintf answers the length it wanted to write, so a cut-off decimal text is noticed here
    // and replaced by an empty one.
    if (n < 0 || static_cast<size_t>(n) >= size) {
        buffer[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n);
}
