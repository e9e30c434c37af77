// Small pieces of the symbol server that stand on their own: the height-
// balanced tree that indexes dynamic symbol entries, the comparison of
// data-type entries, the address rules for bit addresses, and the parsers of
// tag, argument and number texts inside symbol paths.
#pragma once

#include <cstddef>
#include <cstdint>

// Embedded at the start of every object kept in a tree.
struct KepTreeNode {
    KepTreeNode* left;
    KepTreeNode* right;
    int32_t height;  // 0: in no tree
};
using KepTreeCompare = int (*)(const void* a, const void* b);
using KepTreeVisit = void (*)(KepTreeNode* node, void* argument);

KepTreeNode* AvlRotateRight(KepTreeNode* root) noexcept;
KepTreeNode* AvlRotateLeft(KepTreeNode* root) noexcept;
// False when an equal node is already in the tree.
bool AvlInsert(KepTreeNode** root, KepTreeNode* node, KepTreeCompare compare) noexcept;
// False when the node is in no tree (height 0) or not found.
bool AvlDelete(KepTreeNode** root, KepTreeNode* node, KepTreeCompare compare) noexcept;
KepTreeNode* AvlFind(KepTreeNode* root, const void* key, KepTreeCompare compare) noexcept;
// The node, its left subtree, then its right subtree.
void AvlWalk(KepTreeNode* node, void* argument, KepTreeVisit visit) noexcept;

// Names of symbols, types and methods compare without regard to case; an
// equal shorter text ranks first.
int KepCompareNames(const char* a, size_t an, const char* b, size_t bn) noexcept;
// Bisection over count elements sorted in that order; nameOf(i, &length)
// gives the name of element i. The index found, or count when none.
template <class NameOf>
uint32_t KepFindByName(uint32_t count, const char* name, size_t length, NameOf nameOf) noexcept {
    uint32_t lo = 0, hi = count;
    while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        size_t n = 0;
        const char* text = nameOf(mid, &n);
        const int c = KepCompareNames(name, length, text, n);
        if (c == 0) return mid;
        if (c < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return count;
}

// Two data-type entries (already checked against their lengths) in the
// order of size, dimensions, sub-items, id, offset, name and type-name
// lengths, type-name text (case ignored), then the sub-items. -1, 0 or 1;
// nesting deeper than 32 levels compares as different.
int CompareDatatypeEntries(const uint8_t* a, const uint8_t* b) noexcept;

// ---- addresses ----
constexpr uint32_t KEP_GROUP_UNUSABLE = 0xF019;
constexpr uint32_t KEP_GROUP_HOSTAREAS = 0x100000;

struct KepSymbolAddress {
    uint32_t group;
    uint32_t offset;
    bool bit;  // set by every successful AddBitIndex
};
// The byte address turned into the address of one of its bits (or a bit
// address moved on); false leaves group 0xF019 and offset 0.
bool AddBitIndex(KepSymbolAddress& address, uint32_t bit) noexcept;
bool IsBitAddress(uint32_t group, uint32_t offset) noexcept;
// The bit address of the byte address's first bit; false when refused.
bool ToBitAddress(uint32_t& group, uint32_t& offset) noexcept;
// The byte that holds a bit address's bit and the bit's number in it (the
// way back of AddBitIndex); false for an address that names no bit.
bool KepByteOfBit(uint32_t group, uint32_t offset, KepSymbolAddress* byte, uint32_t* bit) noexcept;
// Sizes 1 and 2 (sign-extended when asked), 4 and 8; any other size 0.
uint64_t ReadSizedInteger(const void* address, uint32_t size, bool isSigned) noexcept;
// Up to a multiple of ((size - 1) mod 8) + 1; size 0 leaves the offset.
uint32_t AlignToElement(uint32_t offset, uint32_t size) noexcept;

// ---- texts inside paths ----
// At "<<tag>>": the tag (its first ">" made NUL) and the cursor behind ">>".
// Anything else: null, cursor unchanged.
char* ParseDoubleTag(char** cursor) noexcept;
// At a single "<tag>": the tag (">" made NUL), cursor behind it.
char* ParseTag(char** cursor) noexcept;

// "name(hex)#method(hex)", each part optional after the name. The "#" and
// the parentheses of accepted lists are NUL while the result is in use;
// Restore puts them back.
struct KepMethodArguments {
    char* name = nullptr;
    char* digits1 = nullptr;  // hexadecimal digits of the first list
    uint32_t bytes1 = 0;
    char* method2 = nullptr;
    char* digits2 = nullptr;
    uint32_t bytes2 = 0;

    void Restore() noexcept;
    char* replaced[5] = {};
    char saved[5] = {};
    int count = 0;
};
// False (text unchanged) for an empty text or a list holding a character
// that is not a hexadecimal digit. A list of odd or zero length is ignored.
bool ParseMethodArguments(char* text, KepMethodArguments* out) noexcept;
// n bytes from 2n hexadecimal digits, high digit first.
void DecodeHexArguments(const char* digits, uint32_t bytes, uint8_t* out) noexcept;

// A decimal number with an optional "-"; the cursor moves by the characters
// read. False (cursor unchanged) without digits or beyond 32 bits.
bool ParseDecimalText(const char** cursor, int32_t* value) noexcept;
// "16#" and a hexadecimal number (digits = 1 + its leading zeros, one less
// for the value 0), or a decimal number (digits 0).
bool ParseNumberText(const char** cursor, uint32_t* value, uint32_t* digits) noexcept;
// "{%d}", "{16#%x}", or "{16#" with digits - 1 zeros and "%x}": the form
// ParseNumberText read. The length written; 0 when it does not fit (then
// the buffer holds an empty text).
size_t FormatEnumValueText(char* buffer, size_t size, uint32_t value, uint32_t digits) noexcept;
