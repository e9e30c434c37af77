/*
 * Turns a symbol path such as "a.b[2]^.c" into a handle, and writes a path back from an address or
 * an entry. KepResolveName copies the path, finds the published symbol at its front and gives the
 * remainder to Parser::Rest, which picks a step by the next character and recurses with a new Step
 * until the text ends. Entries are built from the innermost outwards, then pass through Adopt and
 * Publish into the slot's tree. Steps share *error and the redirect buffer, through which a step
 * can ask for a new look-up. The way back runs through Descend, which walks types by offset.
 */
#include "framework/protocol/kepnameparser.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepdynpools.h"
#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/kepmethodcall.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolindex.h"
#include "framework/protocol/kepsymbolrules.h"
#include "framework/protocol/keptypeindex.h"
#include "framework/qxmem.h"

namespace {

uint16_t U16(const uint8_t* p) noexcept { return KepEntryU16(p); }
uint32_t U32(const uint8_t* p) noexcept { return KepEntryU32(p); }

// ---- data-type entries (checked against their lengths before they were indexed) ----
const char* TName(const uint8_t* e) noexcept { return reinterpret_cast<const char*>(e + KEP_TYPE_HEAD_BYTES); }
size_t TNameLength(const uint8_t* e) noexcept { return U16(e + 32); }
const char* TTypeName(const uint8_t* e) noexcept { return TName(e) + TNameLength(e) + 1; }
size_t TTypeNameLength(const uint8_t* e) noexcept { return U16(e + 34); }
uint32_t TSize(const uint8_t* e) noexcept { return U32(e + 16); }
uint32_t TFlags(const uint8_t* e) noexcept { return U32(e + 28); }
uint16_t TDimCount(const uint8_t* e) noexcept { return U16(e + 38); }
uint16_t TItemCount(const uint8_t* e) noexcept { return U16(e + 40); }
// Three texts lie between the head and the dimensions, each followed by one more byte. With
// lengths 3, 4 and 0 the dimensions start 3+1+4+1+0+1 = 10 bytes behind the head.
const uint8_t* TDims(const uint8_t* e) noexcept {
    return e + KEP_TYPE_HEAD_BYTES + TNameLength(e) + 1 + TTypeNameLength(e) + 1 + U16(e + 36) + 1;
}
// A dimension takes 8 bytes: its lower bound, then its number of elements. The sub-items follow
// directly, and each begins with its own byte length, so a walk over them adds U32(item).
const uint8_t* TFirstItem(const uint8_t* e) noexcept { return TDims(e) + size_t{TDimCount(e)} * 8; }
// Area 5 (method records): its count and first record, or null.
const uint8_t* TMethods(const uint8_t* e, uint16_t* count) noexcept {
    // The areas have a fixed order: sub-items, GUID, copy mask, methods. An area takes room only
    // when its flag is set, so a wrong flag test here would shift everything read behind it.
    const uint32_t flags = TFlags(e);
    const uint8_t* at = TFirstItem(e);
    for (uint16_t i = 0; i < TItemCount(e); ++i) at += U32(at);
    if (flags & KEP_TYPEFLAG_GUID) at += 16;
    // The copy mask is as long as the type itself, one byte for a byte of the value.
    if (flags & KEP_TYPEFLAG_COPYMASK) at += TSize(e);
    // *count is left as it was on this way out, so callers set it to 0 beforehand.
    if (!(flags & KEP_TYPEFLAG_METHODS)) return nullptr;
    *count = U16(at);
    return at + 2;
}
// The value of an attribute of a data-type entry (its length in *length), or null.
const char* TAttribute(const uint8_t* e, const char* name, size_t* length) noexcept {
    const uint32_t flags = TFlags(e);
    if (!e || !(flags & KEP_TYPEFLAG_ATTRIBUTES)) return nullptr;
    // The attributes lie behind the method records. TMethods gives the start of those records and
    // their count, and stepping over them by their own lengths leads to the attribute count.
    uint16_t methods = 0;
    const uint8_t* at = TMethods(e, &methods);
    if (at) {
        for (uint16_t i = 0; i < methods; ++i) at += U32(at);
    } else {
        // Without a method area TMethods gives no position, so the sub-items, the GUID and the
        // copy mask are stepped over again here.
        at = TFirstItem(e);
        for (uint16_t i = 0; i < TItemCount(e); ++i) at += U32(at);
        if (flags & KEP_TYPEFLAG_GUID) at += 16;
        if (flags & KEP_TYPEFLAG_COPYMASK) at += TSize(e);
    }
    const uint16_t count = U16(at);
    at += 2;
    const size_t want = std::strlen(name);
    for (uint16_t i = 0; i < count; ++i) {
        // An attribute record is two length bytes, the name, a byte, the value and a byte. Both
        // lengths are single bytes, so neither text exceeds 255 characters.
        const uint8_t nl = at[0], vl = at[1];
        const char* n = reinterpret_cast<const char*>(at + 2);
        if (nl == want && KepCompareNames(n, nl, name, want) == 0) {
            *length = vl;
            return n + nl + 1;
        }
        // For the 15 characters of "QxArrayLengthIs" and a value of 5 characters the step is
        // 2+15+1+5+1 = 24 bytes.
        at += 2 + nl + 1 + vl + 1;
    }
    return nullptr;
}

// ---- symbol entries ----
const char* SName(const uint8_t* e) noexcept { return reinterpret_cast<const char*>(e + KEP_SYMBOL_HEAD_BYTES); }
size_t SNameLength(const uint8_t* e) noexcept { return U16(e + 24); }
const char* STypeName(const uint8_t* e) noexcept { return SName(e) + SNameLength(e) + 1; }
size_t STypeNameLength(const uint8_t* e) noexcept { return U16(e + 26); }
uint32_t SGroup(const uint8_t* e) noexcept { return U32(e + 4); }
uint32_t SOffset(const uint8_t* e) noexcept { return U32(e + 8); }
uint32_t SSize(const uint8_t* e) noexcept { return U32(e + 12); }
uint16_t SFlags(const uint8_t* e) noexcept { return U16(e + 20); }
// A symbol of one bit: KepParsePath gives it a size of 1 bit instead of its byte size, and
// KepPathOfAddress passes over it.
constexpr uint16_t kSymbolBit = 0x2;
// Even when the name ends at such a symbol, the slot's own handle is not returned: ReferenceSymbol
// builds an entry that leads on to the target.
constexpr uint16_t kSymbolReference = 0x4;
// Tested on a member's flags, not on a symbol's. Member then insists that the member's type name
// begins with "REFERENCE TO ".
constexpr uint32_t kItemReference = 0x4;

// ---- method records ----
// The record's name (inside the record), or null for a record too short to hold it.
const char* MName(const uint8_t* m, size_t* length) noexcept {
    const uint32_t size = U32(m);
    if (size < kKepMethodHead) return nullptr;
    const size_t nl = U16(m + 48);
    // The terminator must lie inside the record as well. A name of 6 characters puts it at 56+6 =
    // 62, so the record needs at least 63 bytes.
    if (kKepMethodHead + nl >= size || m[kKepMethodHead + nl] != 0) return nullptr;
    *length = nl;
    return reinterpret_cast<const char*>(m + kKepMethodHead);
}
const char* MReturnType(const uint8_t* m, size_t* length) noexcept {
    size_t nl;
    if (!MName(m, &nl)) return nullptr;
    // The return type starts one byte behind the name's terminator. Length 0 is valid and gives an
    // empty text, which Method accepts as a method without a return type.
    const size_t rl = U16(m + 50);
    const size_t at = kKepMethodHead + nl + 1;
    if (at + rl >= U32(m) || m[at + rl] != 0) return nullptr;
    *length = rl;
    return reinterpret_cast<const char*>(m + at);
}

// Compares exactly, upper and lower case included, and stays within n, so s needs no terminator.
bool StartsWith(const char* s, size_t n, const char* prefix) noexcept {
    const size_t p = std::strlen(prefix);
    return n >= p && std::memcmp(s, prefix, p) == 0;
}
// The blank at the end belongs to the prefix. sizeof less the terminator is 11 here and 13 for a
// reference, so "POINTER TO INT" leaves "INT" behind the prefix.
constexpr char kPointer[] = "POINTER TO ";
constexpr char kReference[] = "REFERENCE TO ";
bool IsIndirect(const char* s, size_t n) noexcept { return StartsWith(s, n, kPointer) || StartsWith(s, n, kReference); }

const uint8_t* FindMethod(const uint8_t* type, const char* name, size_t length) noexcept {
    uint16_t count = 0;
    const uint8_t* at = type ? TMethods(type, &count) : nullptr;
    // A record whose name does not fit into it is passed over, but its length still leads to the
    // next one. The first match wins.
    for (uint16_t i = 0; at && i < count; ++i, at += U32(at)) {
        size_t n;
        const char* text = MName(at, &n);
        if (text && KepCompareNames(text, n, name, length) == 0) return at;
    }
    return nullptr;
}

// Type names may carry a tag ("<...>" or "<<...>>"): the name without it is looked up too.
const KepDatatypeSlot* FindType(const KepDatatypeIndex* types, const char* name, size_t length) noexcept {
    if (!types || length == 0) return nullptr;
    // The full name goes first, so a type indexed with its tag is preferred to one of the same
    // name without it.
    if (const KepDatatypeSlot* slot = types->FindSlot(name, length)) return slot;
    const void* tag = std::memchr(name, '<', length);
    if (!tag) return nullptr;
    // Blanks before the tag go too: "T_A <x>" is looked up as "T_A". A name that is nothing but a
    // tag leaves no characters and gives null.
    size_t cut = static_cast<size_t>(static_cast<const char*>(tag) - name);
    while (cut && name[cut - 1] == ' ') --cut;
    return cut ? types->FindSlot(name, cut) : nullptr;
}

// Aliases followed while the type has neither dimensions nor sub-items and
// its size stays; pointers and references are types of their own. False for
// an alias chain longer than any nesting allowed (a cycle); a type that is
// not in the table stays null, which its callers size by its name.
bool FollowAlias(const KepDatatypeIndex* types, const KepDatatypeSlot** slot) noexcept {
    if (!*slot) return true;
    for (int i = 0; i <= KEP_MAX_TYPE_NESTING; ++i) {
        const uint8_t* e = (*slot)->entry;
        // A type with structure of its own ends the walk, as does a pointer or reference, whose
        // text the callers need in order to find the target.
        if (TDimCount(e) || TItemCount(e) || TSize(e) == 0 || IsIndirect(TName(e), TNameLength(e))) return true;
        // The next type must have the same size. An alias of 4 bytes leading to a type of 8 bytes
        // stays where it is, as does one whose next type is missing from the table or is itself.
        const KepDatatypeSlot* next = FindType(types, TTypeName(e), TTypeNameLength(e));
        if (!next || next == *slot || TSize(next->entry) != TSize(e)) return true;
        *slot = next;
    }
    // By now *slot has moved to some type of the cycle, so the callers must give it up.
    return false;
}

// A bounded text writer; overflow is remembered.
class Writer {
public:
    // With a size of 0 the buffer is not touched, and the first Put records an overflow.
    Writer(char* buffer, size_t size) noexcept : b_(buffer), size_(size) {
        if (size_) b_[0] = 0;
    }
    void Put(const char* s, size_t n) noexcept {
        // A piece is written whole or not at all, with one byte kept for the terminator. In a
        // buffer of 8 with 5 used, 2 characters fit (5+2+1 = 8) and 3 do not. A shorter piece
        // after an overflow may still be written, so the text counts only if Overflow() is false
        // at the end.
        if (used_ + n + 1 > size_) {
            overflow_ = true;
            return;
        }
        std::memcpy(b_ + used_, s, n);
        used_ += n;
        b_[used_] = 0;
    }
    void Put(const char* s) noexcept { Put(s, std::strlen(s)); }
    void Format(const char* format, long long v) noexcept {
        // The longest number has 20 characters with its sign. The bracket or comma in front and
        // the terminator make 22.
        char t[24];
        const int n = std::snprintf(t, sizeof t, format, v);
        Put(t, n > 0 ? static_cast<size_t>(n) : 0);
    }
    bool Overflow() const noexcept { return overflow_; }
    size_t Used() const noexcept { return used_; }

private:
    char* b_;
    size_t size_;
    size_t used_ = 0;
    bool overflow_ = false;
};

// Where a step is and what it reached.
struct Step {
    const KepDatatypeSlot* slot = nullptr;  // the type after aliases; null when not in the table
    const char* name = "";                  // the type name as reached
    size_t length = 0;
    const uint8_t* origin = nullptr;  // the entry it came from (member or array)
    // 64 bits wide because sizes are turned from bytes into bits: 0x20000000 bytes are already
    // 2^32 bits.
    uint64_t bits = 0;                // the element's size in bits
    bool bit = false;                 // a single bit
    const uint8_t* item = nullptr;    // the member that reached it
    // The structure that item belongs to; parentAt is where that structure begins. LengthMember
    // looks for the length member there and adds its offset.
    const KepDatatypeSlot* parent = nullptr;
    KepSymbolAddress parentAt{};
    // Reached through anysize dimensions: their indices, the element size and the length member.
    uint32_t anyCount = 0;
    // Counted from 0, with the lower bound already taken off. TakeReached copies these 12 bytes to
    // the front of the entry's area and puts the element size behind them.
    uint32_t anyIndex[3] = {};
    uint32_t anyElement = 0;
    // While this is false lengthAt means nothing, and TakeReached refuses to make an entry for an
    // anysize element.
    bool lengthKnown = false;
    KepSymbolAddress lengthAt{};
    uint32_t lengthBytes = 0;

    // What was reached through anysize dimensions stays with every later step of the link.
    void CarryAnysize(const Step& from) noexcept {
        anyCount = from.anyCount;
        std::memcpy(anyIndex, from.anyIndex, sizeof anyIndex);
        anyElement = from.anyElement;
        lengthKnown = from.lengthKnown;
        lengthAt = from.lengthAt;
        lengthBytes = from.lengthBytes;
    }

    const char* TypeName(size_t* n) const noexcept {
        // After aliases the type's own name counts. An alias of a pointer is therefore seen as
        // "POINTER TO ...", and the prefix tests on the result work for it.
        if (slot) {
            *n = TNameLength(slot->entry);
            return TName(slot->entry);
        }
        *n = length;
        return name;
    }
};

// One parser serves one path. Its steps return the finished entry with its chain, or null, which
// ends the path. Entries taken on the way are dropped by the step that fails, so a null result
// leaves nothing for the caller to release.
class Parser {
public:
    // Keeps references and pointers to what it is given, so the tables, the host, the path text
    // and *error must outlive the parser. A null fullName becomes an empty text for the log.
    Parser(const KepParseTables& tables, KepParseHost& host, KepSymbolSlot* slot, const char* fullName,
           uint32_t* error) noexcept
        : t_(tables), host_(host), slot_(slot), full_(fullName ? fullName : ""), error_(error) {}

    // A step for a type named name; false for an alias cycle.
    bool TypeStep(const char* name, size_t length, Step* s) const noexcept {
        s->name = name;
        s->length = length;
        s->slot = FindType(t_.types, name, length);
        if (!FollowAlias(t_.types, &s->slot)) return false;
        // A type that is missing from the table is sized by its name: "LREAL" gives 64 bits, an
        // unknown name 32. Member, Index and KepParsePath put the size they know in its place.
        s->bits = uint64_t{s->slot ? TSize(s->slot->entry) : KepBaseTypeSize(name, length)} * 8;
        return true;
    }

    KepDynSymbol* Rest(const Step& s, uint32_t flags, char* rest, KepSymbolAddress at, int depth) noexcept {
        // A path through a type that contains itself ends here.
        if (depth > KEP_MAX_TYPE_NESTING) return Fail(KEPERR_SYMBOLNOTFOUND, nullptr, nullptr);
        // The flag speaks of the symbol's own type and is cleared for what follows. If it stayed
        // set, the target would have to be a reference too.
        if (flags & KEP_PARSE_REFERENCE) return Reference(s, flags & ~KEP_PARSE_REFERENCE, rest, at, depth);
        // A reference is followed to what it refers to before any further step.
        size_t n;
        const char* name = s.TypeName(&n);
        // This comes before the look at rest[0], so a path that ends at a reference also gets a
        // chain: an entry for the reference and one for its target. The text is passed on
        // unchanged, since a reference has no character of its own.
        if (StartsWith(name, n, kReference)) return Reference(s, flags, rest, at, depth);
        switch (rest[0]) {
            case '\0':
                return Element(s, at);
            case '[':
                // Index uses its first level without a check, so it is entered only for a type
                // that has dimensions and is not a pointer.
                if (!s.slot || TDimCount(s.slot->entry) == 0 || StartsWith(TName(s.slot->entry), TNameLength(s.slot->entry), kPointer))
                    return Element(s, at);
                return Index(s, flags, rest, at, depth);
            case '.':
                return Member(s, flags, rest, at, depth);
            case '^':
                return Dereference(s, flags, rest, at, depth);
            case '#':
                return Method(s, flags, rest, at);
            case '<':
                return Tag(s, flags, rest, at, depth);
            default:
                return Fail(KEPERR_SYMBOLNOTFOUND, nullptr, nullptr);
        }
    }

    // Sets the code, logs if there is a format, and returns null so that a step can end with one
    // return statement. The single text fills the format's %s; without one it is the full path.
    KepDynSymbol* Fail(uint32_t code, const char* format, const char* text) noexcept {
        *error_ = code;
        if (format) host_.LogParse(format, text ? text : full_);
        return nullptr;
    }

    // The messages that name a type rather than the path.
    KepDynSymbol* FailType(uint32_t code, const char* format, const char* name, size_t n) noexcept {
        // Names inside entries come with a length, while the log needs a terminator. The copy is
        // cut after 256 characters.
        char type[257];
        const size_t k = std::min(n, sizeof type - 1);
        std::memcpy(type, name, k);
        type[k] = 0;
        return Fail(code, format, type);
    }

    // The entry starts with one reference, and its slot decides whose tree Publish puts it into.
    // Null sets no error here: the caller reports KEPERR_NOMOREHDLS with its own message.
    KepDynSymbol* Take() noexcept {
        KepDynSymbol* e = host_.TakeEntry(nullptr);
        if (!e) return nullptr;
        e->references = 1;
        e->slot = slot_;
        return e;
    }
    // Drops the chain and the secondary entry as well. Null is accepted, as the loop in
    // KepDropDynEntry then does not start.
    void Drop(KepDynSymbol* e) noexcept {
        if (t_.pools) KepDropDynEntry(*t_.pools, e);
    }

private:
    // An entry of what s reached, with the entry of the member that holds
    // the lengths of the anysize dimensions s came through (when it did).
    // Null, error set, when that member is unknown or no entry is left.
    KepDynSymbol* TakeReached(const Step& s, const char* noEntry) noexcept {
        KepDynSymbol* secondary = nullptr;
        if (s.anyCount) {
            if (!s.lengthKnown)
                return Fail(KEPERR_INVALIDARRAYIDX, "CKepWatchServerR0::KepParseSymbol('%s') invalid array index!", nullptr);
            // Taken before the main entry, so that a failure further down has just this one to
            // give back.
            secondary = Take();
            if (!secondary) return Fail(KEPERR_NOMOREHDLS, noEntry, nullptr);
            secondary->group = s.lengthAt.group;
            secondary->offset = s.lengthAt.offset;
            secondary->size = s.lengthBytes;
        }
        KepDynSymbol* e = Take();
        if (!e) {
            Drop(secondary);
            return Fail(KEPERR_NOMOREHDLS, noEntry, nullptr);
        }
        if (s.anyCount) {
            // The count goes into the flags, the three indices into bytes 0 to 11 of the area and
            // the element size into bytes 12 to 15. Index 5 of an array of 8-byte elements gives
            // 5, 0, 0, 8. KepPathOfEntry reads the indices back from there.
            e->flags |= s.anyCount << KEP_DYN_ANYSIZE_SHIFT;
            std::memcpy(e->area, s.anyIndex, sizeof s.anyIndex);
            std::memcpy(e->area + 12, &s.anyElement, 4);
            // From here on the entry owns the secondary one, and dropping the entry drops both.
            e->secondary = secondary;
        }
        return e;
    }

    KepDynSymbol* Element(const Step& s, KepSymbolAddress at) noexcept {
        KepDynSymbol* e = TakeReached(s, "CKepWatchServerR0::KepParseSymbol no more handles!");
        if (!e) return nullptr;
        e->group = at.group;
        e->offset = at.offset;
        // Bits are rounded up to whole bytes: 1 bit takes 1 byte, 9 bits take 2.
        e->size = static_cast<uint32_t>(std::min<uint64_t>((s.bits + 7) / 8, 0xFFFFFFFF));
        if (s.bit) e->flags |= KEP_DYN_BIT;
        // A base type has no table entry, so the member or array that led here stands in for it.
        // For a plain symbol of a base type both are null.
        e->type = s.slot ? s.slot->entry : s.origin;
        return e;
    }

    // A method or property on an element of anysize dimensions is called where
    // that element lies at each call: the element goes with the entry. False,
    // e dropped, when no entry is left for it.
    bool OnElement(const Step& s, KepSymbolAddress at, KepDynSymbol* e) noexcept {
        // Without anysize dimensions the object's offset is fixed and already in e.
        if (!s.anyCount) return true;
        // Element gives this entry a secondary one of its own for the length member. The chain is
        // then method, element, length.
        KepDynSymbol* place = Element(s, at);
        if (!place) {
            Drop(e);
            return false;
        }
        e->secondary = place;
        return true;
    }

    // An entry of size 8 at the pointer or reference whose chain is inner;
    // a pointer that is an anysize element keeps its indices like any element.
    KepDynSymbol* Link(const Step& s, KepSymbolAddress at, KepDynSymbol* inner, const char* noEntry) noexcept {
        KepDynSymbol* e = TakeReached(s, noEntry);
        if (!e) {
            // Link takes over inner, so it has to drop it when no entry is left for the pointer.
            Drop(inner);
            return nullptr;
        }
        e->group = at.group;
        e->offset = at.offset;
        e->size = 8;
        e->type = s.slot ? s.slot->entry : s.origin;
        e->next = inner;
        return e;
    }

    KepDynSymbol* Reference(const Step& s, uint32_t flags, char* rest, KepSymbolAddress at, int depth) noexcept {
        size_t n;
        const char* name = s.TypeName(&n);
        if (!StartsWith(name, n, kReference)) return RefTypeFail(name, n);
        Step target;
        const size_t p = sizeof kReference - 1;
        if (!TypeStep(name + p, n - p, &target)) return Fail(KEPERR_SYMBOLNOTFOUND, nullptr, nullptr);
        // The target is addressed from offset 0 in a group of its own, since its address is not
        // known while parsing. For a reference at offset 100 and ".x" with x at 4, the inner entry
        // has offset 4 and the outer one 100.
        KepDynSymbol* inner = Rest(target, flags, rest, KepSymbolAddress{KEP_GROUP_REFERENCE, 0, false}, depth + 1);
        if (!inner) {
            // Behind a reference a failure is reported as KEPERR_SYMBOLNOTFOUND, whatever the
            // inner step set. With a redirect waiting the code is left alone.
            if (!t_.redirect || t_.redirect[0] == 0) *error_ = KEPERR_SYMBOLNOTFOUND;
            return nullptr;
        }
        return Link(s, at, inner, "CKepWatchServerR0::KepParseSymbol no more unused handles!");
    }

    KepDynSymbol* RefTypeFail(const char* name, size_t n) noexcept {
        return FailType(KEPERR_NOTFOUND,
                        "CKepWatchServerR0::KepParseSymbol invalid type name ('%s' missing REFERENCE TO)!", name, n);
    }

    KepDynSymbol* Dereference(const Step& s, uint32_t flags, char* rest, KepSymbolAddress at, int depth) noexcept {
        size_t n;
        const char* name = s.TypeName(&n);
        // An explicit '^' needs a pointer; references have been followed by Rest before this
        // point.
        if (!StartsWith(name, n, kPointer)) return Fail(KEPERR_SYMBOLNOTFOUND, nullptr, nullptr);
        Step target;
        const size_t p = sizeof kPointer - 1;
        if (!TypeStep(name + p, n - p, &target)) return Fail(KEPERR_SYMBOLNOTFOUND, nullptr, nullptr);
        // One character further on, as '^' has been used up. Unlike in Reference, the inner step's
        // error code is kept.
        KepDynSymbol* inner = Rest(target, flags, rest + 1, KepSymbolAddress{KEP_GROUP_DEREFERENCE, 0, false}, depth + 1);
        if (!inner) return nullptr;
        return Link(s, at, inner, "CKepWatchServerR0::KepParseSymbol no more handles!");
    }

    // A tag changes neither the type nor the place: the rest of the path continues from the same
    // step behind it.
    KepDynSymbol* Tag(const Step& s, uint32_t flags, char* rest, KepSymbolAddress at, int depth) noexcept {
        char* cursor = rest;
        const bool twice = rest[1] == '<';
        char* tag = twice ? ParseDoubleTag(&cursor) : ParseTag(&cursor);
        if (!tag) return Fail(KEPERR_SYMBOLNOTFOUND, nullptr, nullptr);
        // The tag ends with a zero byte inside the path text itself. The place is remembered here,
        // before the rest is parsed, so that '>' can be put back afterwards on success and on
        // failure alike.
        char* closed = tag + std::strlen(tag);
        KepDynSymbol* e = Rest(s, flags, cursor, at, depth + 1);
        *closed = '>';
        return e;
    }

    KepDynSymbol* Member(const Step& s, uint32_t flags, char* rest, KepSymbolAddress at, int depth) noexcept {
        char* name = rest + 1;
        // The name ends at the next step's character and is not terminated, so it is passed on
        // with its length. For ".pos[2]" n is 3 and after points to "[2]".
        const size_t n = std::strcspn(name, ".[^#<");
        char* after = name + n;
        if (!s.slot) {
            return FailType(KEPERR_SYMBOLNOTFOUND,
                            "CKepWatchServerR0::KepParseSymbol type ('%s') of property symbol not found!", s.name,
                            s.length);
        }
        const uint8_t* item = n ? KepDatatypeIndex::FindItem(*s.slot, name, n) : nullptr;
        if (!item) {
            // A property may stand alone, as a get or set method of the type.
            bool none = true;
            if (n) {
                // none tells two kinds of null apart. If it stays true there is no such accessor,
                // and the missing member is reported below; otherwise Property has already set its
                // own error.
                KepDynSymbol* e = Property(s, nullptr, name, n, after, at, &none);
                if (!none) return e;
            }
            return Fail(KEPERR_SYMBOLNOTFOUND, "CKepWatchServerR0::KepParseSymbol('%s') property symbol not found!",
                        nullptr);
        }
        const uint32_t iflags = TFlags(item);
        if (iflags & KEP_TYPEFLAG_NOSTORAGE) return Redirect(s, name, n, after);
        // A member with this flag is not read at an offset: it is reached through its get and set
        // methods alone.
        if (iflags & KEP_TYPEFLAG_KEEP) {
            bool none = true;
            return Property(s, item, name, n, after, at, &none);
        }
        // The member must lie inside the element it is a member of.
        const bool bitItem = (iflags & KEP_TYPEFLAG_BITITEM) != 0;
        // Bit members give offset and size in bits, others in bytes; both are compared in bits. A
        // 2-byte member at offset 4 ends at 32+16 = 48 bits and just fits a structure of 6 bytes.
        const uint64_t offBits = uint64_t{U32(item + 20)} * (bitItem ? 1 : 8);
        const uint64_t sizeBits = uint64_t{TSize(item)} * (bitItem ? 1 : 8);
        if (offBits + sizeBits > s.bits) return Fail(KEPERR_INVALIDACCESS, nullptr, nullptr);
        KepSymbolAddress next = at;
        // Once an address counts in bits it stays so, and a byte member below it is added as its
        // offset times 8. AddBitIndex changes next and refuses an index that the address cannot
        // take.
        if (bitItem || at.bit) {
            if (!AddBitIndex(next, static_cast<uint32_t>(offBits)))
                return Fail(KEPERR_INVALIDGRP, "CKepWatchServerR0::KepParseSymbol('%s') invalid index!", nullptr);
        } else {
            // Added in 64 bits, since a 32-bit sum could wrap round to a small offset that looks
            // valid.
            const uint64_t o = uint64_t{at.offset} + U32(item + 20);
            if (o > 0xFFFFFFFFu) return Fail(KEPERR_INVALIDACCESS, nullptr, nullptr);
            next.offset = static_cast<uint32_t>(o);
        }
        Step m;
        if (!TypeStep(TTypeName(item), TTypeNameLength(item), &m)) return Fail(KEPERR_SYMBOLNOTFOUND, nullptr, nullptr);
        // The member's own size replaces the one TypeStep found by type: a bit member of type BOOL
        // has 1 bit, the type alone would give 8.
        m.bits = sizeBits;
        m.bit = bitItem && sizeBits == 1;
        m.origin = item;
        m.item = item;
        // Kept for an array that this member may hold: the length member of an anysize array lies
        // in the same structure, counted from at and not from next.
        m.parent = s.slot;
        m.parentAt = at;
        m.CarryAnysize(s);
        // The check uses the member's own type text, before aliases. Reference is called directly,
        // so a member without the prefix gets the message that names its type.
        if (iflags & kItemReference) {
            if (!StartsWith(TTypeName(item), TTypeNameLength(item), kReference))
                return RefTypeFail(TTypeName(item), TTypeNameLength(item));
            return Reference(m, flags, after, next, depth + 1);
        }
        return Rest(m, flags, after, next, depth + 1);
    }

    // A member that takes no storage names a value published elsewhere: its
    // owner's path, handed back for a new look-up.
    KepDynSymbol* Redirect(const Step& s, const char* name, size_t n, const char* after) noexcept {
        *error_ = KEPERR_SYMBOLNOTFOUND;
        // The new path needs a buffer from the caller; without one the member simply counts as not
        // found.
        if (!t_.redirect || t_.redirectSize == 0) return nullptr;
        size_t ol = 0;
        // The owner is named by the attribute, else by the type itself. For "fb.x.y" with fb of
        // type T_A and no attribute, the text becomes "T_A.x.y". The null result makes
        // KepResolveName start again with it.
        const char* owner = TAttribute(s.slot->entry, "QxDataItemOwner", &ol);
        if (!owner) {
            owner = TName(s.slot->entry);
            ol = TNameLength(s.slot->entry);
        }
        constexpr size_t kPart = 256;
        Writer w(t_.redirect, t_.redirectSize);
        w.Put(owner, std::min(ol, kPart));
        w.Put(".", 1);
        w.Put(name, std::min(n, kPart));
        w.Put(after, strnlen(after, kPart));
        // A cut name would name something else.
        if (w.Overflow()) t_.redirect[0] = 0;
        return nullptr;
    }

    // "__get" / "__set" and the property name among the methods of the type.
    // *none: neither method exists (nothing logged when there is no member either).
    KepDynSymbol* Property(const Step& s, const uint8_t* item, const char* name, size_t n, const char* after,
                           KepSymbolAddress at, bool* none) noexcept {
        *none = true;
        // Room for the prefix and the longest name accepted; the test below keeps the copy inside
        // it.
        char method[5 + 256];
        if (n > 256) return item ? Fail(KEPERR_NOTSUPPORTED, "CKepWatchServerR0::KepParseSymbol('%s') no getter or setter found!", nullptr) : nullptr;
        std::memcpy(method, "__get", 5);
        std::memcpy(method + 5, name, n);
        const uint8_t* get = FindMethod(s.slot->entry, method, n + 5);
        // Turns "__get" into "__set" in place, the name behind it staying. For "Speed" the two
        // look-ups are "__getSpeed" and "__setSpeed", 10 characters each.
        method[2] = 's';
        const uint8_t* set = FindMethod(s.slot->entry, method, n + 5);
        if (!get && !set) {
            if (!item) return nullptr;
            *none = false;
            return Fail(KEPERR_NOTSUPPORTED, "CKepWatchServerR0::KepParseSymbol('%s') no getter or setter found!",
                        nullptr);
        }
        *none = false;
        // A property's value comes from a call and has no address, so no member or index can
        // follow it.
        if (*after)
            return Fail(KEPERR_SYMBOLNOTFOUND,
                        "CKepWatchServerR0::KepParseSymbol('%s') property has to be last subitem!", nullptr);
        // A type that is neither in the table nor a base type is an error: the size of the value
        // could not be relied on. For a property without a member there is no type to check.
        const KepDatatypeSlot* type = item ? FindType(t_.types, TTypeName(item), TTypeNameLength(item)) : nullptr;
        if (item && !type && KepBaseTypeId(TTypeName(item), TTypeNameLength(item)) == KEP_TYPEID_STRUCT)
            return Fail(KEPERR_SYMBOLNOTFOUND, "CKepWatchServerR0::KepParseSymbol('%s') type of property symbol not found!",
                        nullptr);
        KepDynSymbol* e = Take();
        if (!e) return Fail(KEPERR_NOMOREHDLS, "CKepWatchServerR0::KepParseSymbol no more handles!", nullptr);
        // The object's own address: the get and set methods are called on it.
        e->group = at.group;
        e->offset = at.offset;
        // method holds the getter and may be null for a property that can just be written. The
        // setter's record pointer lies in the first bytes of the area, null when there is none,
        // and the flag tells which case it is.
        e->flags = KEP_DYN_METHOD | (set ? KEP_DYN_SETTER : 0);
        e->method = get;
        std::memcpy(e->area, &set, sizeof set);
        // A property that stands alone has no member entry, so its size and type are not set here.
        if (item) {
            e->size = TSize(item);
            e->type = type ? type->entry : item;
        }
        return OnElement(s, at, e) ? e : nullptr;
    }

    KepDynSymbol* Method(const Step& s, uint32_t flags, char* rest, KepSymbolAddress at) noexcept {
        char* text = rest + 1;
        // "#Interface.method": the methods of a named interface type.
        const uint8_t* holder = nullptr;
        const uint8_t* interfaceType = nullptr;
        bool dereference = (flags & KEP_PARSE_DEREFERENCE) != 0;
        // Finds the character behind the first name. A '.' there means that this name is an
        // interface, as in "#I_A.Run"; any other one leaves it a method of the object's own type.
        const size_t head = std::strcspn(text, "(#.[^<");
        if (text[head] == '.') {
            const KepDatatypeSlot* itf = FindType(t_.types, text, head);
            // Three things are needed: a known type, a GUID by which the object can be asked for
            // the interface, and a symbol that allows it. KepResolveName sets that flag from the
            // symbol's flags.
            if (!itf || !(TFlags(itf->entry) & KEP_TYPEFLAG_GUID) || !(flags & KEP_PARSE_INTERFACE))
                return Fail(KEPERR_NOTFOUND, "CKepWatchServerR0::KepParseSymbol('%s') method symbol not found!", nullptr);
            holder = interfaceType = itf->entry;
            text += head + 1;
        } else {
            const KepDatatypeSlot* type = s.slot;
            size_t n;
            const char* name = s.TypeName(&n);
            // Methods may be called through a pointer without '^'. They are looked up in the
            // target type, while the address stays that of the pointer, which is what dereference
            // tells the caller of the method.
            if (StartsWith(name, n, kPointer) || StartsWith(name, n, kReference)) {
                const size_t p = StartsWith(name, n, kPointer) ? sizeof kPointer - 1 : sizeof kReference - 1;
                type = FindType(t_.types, name + p, n - p);
                // An alias cycle counts as an unknown type and ends in the message below.
                if (type && !FollowAlias(t_.types, &type)) type = nullptr;
                dereference = true;
            }
            if (!type) {
                return FailType(KEPERR_SYMBOLNOTFOUND,
                                "CKepWatchServerR0::KepParseSymbol type ('%s') of method symbol not found!", name, n);
            }
            holder = type->entry;
        }
        KepMethodArguments args;
        if (!ParseMethodArguments(text, &args))
            return Fail(KEPERR_SYMBOLNOTFOUND, "CKepWatchServerR0::KepParseSymbol method symbol not found!", nullptr);
        const uint8_t* first = FindMethod(holder, args.name, std::strlen(args.name));
        // Arguments or a second method select the other form. "#Add" gives a plain call entry;
        // "#Add(0a)" and "#Add#Remove" need an argument buffer.
        const bool pair = args.digits1 || args.method2 || args.digits2;
        if (!pair) {
            // The names in args are read by the look-up above, so Restore has to come after it.
            // The pair form below waits until BuildMethodArguments has read the digits too.
            args.Restore();
            if (!first) return Fail(KEPERR_SYMBOLNOTFOUND, "CKepWatchServerR0::KepParseSymbol method symbol not found!", nullptr);
            size_t rl = 0;
            const char* returnType = MReturnType(first, &rl);
            const KepDatatypeSlot* rt = returnType ? FindType(t_.types, returnType, rl) : nullptr;
            // An empty return type is accepted and leaves the entry's type null. A named one must
            // be in the table or be a base type.
            if (rl != 0 && !rt && KepBaseTypeId(returnType, rl) == KEP_TYPEID_STRUCT)
                return Fail(KEPERR_SYMBOLNOTFOUND,
                            "CKepWatchServerR0::KepParseSymbol('%s') type of method symbol not found!", nullptr);
            KepDynSymbol* e = Take();
            if (!e) return Fail(KEPERR_NOMOREHDLS, "CKepWatchServerR0::KepParseSymbol no more handles!", nullptr);
            e->group = at.group;
            e->offset = at.offset;
            e->flags = KEP_DYN_METHOD | (dereference ? KEP_DYN_DEREFERENCE : 0);
            e->method = first;
            e->type = rt ? rt->entry : nullptr;
            e->interfaceType = interfaceType;
            return OnElement(s, at, e) ? e : nullptr;
        }
        // The second method is optional, but once named it must exist in the same holder as the
        // first.
        const uint8_t* second = args.method2 ? FindMethod(holder, args.method2, std::strlen(args.method2)) : nullptr;
        if (!first || (args.method2 && !second)) {
            args.Restore();
            return Fail(KEPERR_NOMEMORY, "CKepWatchServerR0::KepParseSymbol('%s') notification methods not found!",
                        nullptr);
        }
        // Checks the digits against the methods' parameters as well: a null result also stands for
        // a number of bytes that does not match.
        void* buffer = BuildMethodArguments(args, first, second);
        args.Restore();
        if (!buffer)
            return Fail(KEPERR_NOMEMORY, "CKepWatchServerR0::KepParseSymbol no memory for notification methods!", nullptr);
        KepDynSymbol* e = Take();
        if (!e) {
            // No entry owns the buffer yet, so it is freed by hand.
            MemFree(buffer);
            return Fail(KEPERR_NOMOREHDLS, "CKepWatchServerR0::KepParseSymbol no more handles!", nullptr);
        }
        e->group = at.group;
        e->offset = at.offset;
        e->size = 8;
        e->flags = KEP_DYN_METHOD | KEP_DYN_OWNS_ARGUMENTS | (dereference ? KEP_DYN_DEREFERENCE : 0);
        // The host is asked only about a method marked as unlocked. An answer other than 0 leaves
        // the flag off, and the entry is made all the same.
        if ((U32(first + 44) & kKepMethodUnlocked) && host_.PairHook(first) == 0) e->flags |= KEP_DYN_PAIR_NOTIFY;
        e->method = first;
        e->interfaceType = interfaceType;
        // Has to come before OnElement. If that fails it drops e, and KepDropDynEntry then finds
        // the buffer through the owning flag and this pointer and frees it.
        std::memcpy(e->area, &buffer, sizeof buffer);
        return OnElement(s, at, e) ? e : nullptr;
    }

    KepDynSymbol* Index(const Step& s, uint32_t flags, char* rest, KepSymbolAddress at, int depth) noexcept {
        // Dimensions of this array and of arrays of arrays below it, up to four.
        struct Level {
            const KepDatatypeSlot* slot;
            uint32_t first, count;
        };
        // A level is one array type, with the place of its first dimension among all those
        // collected. An array of 3 whose elements are arrays of 4 by 5 gives two levels, starting
        // at 0 and 1, and three dimensions.
        Level levels[4];
        uint32_t lower[4], elements[4], nd = 0, nl = 0, anysize = 0;
        for (const KepDatatypeSlot* a = s.slot; a && TDimCount(a->entry) != 0;) {
            const uint8_t* e = a->entry;
            if (StartsWith(TName(e), TNameLength(e), kPointer)) break;
            if (nd + TDimCount(e) > 4)
                return Fail(KEPERR_INVALIDARRAYIDX, "CKepWatchServerR0::KepParseSymbol('%s') array dimensions to high!",
                            nullptr);
            levels[nl++] = Level{a, nd, TDimCount(e)};
            for (uint16_t d = 0; d < TDimCount(e); ++d, ++nd) {
                lower[nd] = U32(TDims(e) + d * 8);
                elements[nd] = U32(TDims(e) + d * 8 + 4);
                // No elements marks an anysize dimension, whose length is known only when the
                // value is accessed.
                if (elements[nd] == 0) ++anysize;
            }
            // Goes on to the element type. A cycle of aliases ends the collection, as does an
            // element type that is missing or is no array.
            a = FindType(t_.types, TTypeName(e), TTypeNameLength(e));
            if (!FollowAlias(t_.types, &a)) a = nullptr;
        }
        if (anysize > 3)
            return Fail(KEPERR_INVALIDARRAYIDX, "CKepWatchServerR0::KepParseSymbol('%s') anysize array to much dimensions!",
                        nullptr);
        const uint8_t* outer = levels[0].slot->entry;
        // Only for an outermost array of one dimension. With more, the 'T' fails as an index
        // further down.
        if (levels[0].count == 1 && (rest[1] == 'T' || rest[1] == 't')) return Run(outer, elements[0], rest, at);

        // The indices, "," or ", " between them, "]" behind the last.
        int64_t index[4];
        uint32_t n = 0;
        const char* p = rest + 1;
        for (;;) {
            int32_t v;
            // Tested before the number is read, so a path with more indices than dimensions fails
            // without writing past index[].
            if (n == nd || !ParseDecimalText(&p, &v)) return BadIndex();
            // The lower bound is signed and the difference is taken in 64 bits. Index -2 with a
            // lower bound of -5 becomes 3.
            index[n] = int64_t{v} - static_cast<int32_t>(lower[n]);
            // An anysize dimension has no upper bound to test here, just the lower one.
            if (index[n] < 0 || (elements[n] != 0 && index[n] >= elements[n])) return BadIndex();
            ++n;
            if (*p == ',') {
                ++p;
                if (*p == ' ') ++p;
                continue;
            }
            if (*p != ']') return BadIndex();
            ++p;
            break;
        }
        // The indices must end where a level ends. With levels of 1 and 2 dimensions, 1 or 3
        // indices are accepted, and 2 would stop in the middle of the inner array.
        uint32_t level = 0;
        while (level < nl && levels[level].first + levels[level].count != n) ++level;
        if (level == nl) return BadIndex();

        uint32_t anyHere = 0;
        uint64_t product = 1, linear = 0;
        // The last index runs fastest. For 3 by 4 elements and the indices 1 and 2, counted from
        // 0, linear is 1*4+2 = 6 and product is 12. Anysize dimensions are left out, so product
        // cannot become 0.
        for (uint32_t k = 0; k < n; ++k) {
            if (elements[k] == 0) {
                ++anyHere;
                continue;
            }
            product *= elements[k];
            linear = linear * elements[k] + static_cast<uint64_t>(index[k]);
        }
        Step next;
        const uint8_t* inner = levels[level].slot->entry;
        if (!TypeStep(TTypeName(inner), TTypeNameLength(inner), &next)) return Fail(KEPERR_SYMBOLNOTFOUND, nullptr, nullptr);
        const bool bitArray = (TFlags(inner) & KEP_TYPEFLAG_BITITEM) != 0;
        const uint64_t total = uint64_t{TSize(outer)} * 8;
        // Just the dimensions given are in product, so indexing the outer array alone yields a
        // whole inner one. With 24 bytes, 3 by 4 elements have 2 bytes each, and one of the 3 rows
        // has 8. In a bit array, 2 bytes with 16 elements give 1 bit each.
        uint64_t elementBits = bitArray ? total / product : (TSize(outer) / product) * 8;
        // An anysize array has no size of its own: its element type has.
        if (anyHere && !bitArray) elementBits = next.bits;
        next.bits = elementBits;
        next.bit = bitArray && elementBits == 1;
        next.origin = inner;
        next.CarryAnysize(s);
        if (anyHere) {
            // Lengths are read at access time from the member that the attribute names.
            if (s.anyCount)
                return Fail(KEPERR_OUTOFRANGE, "CKepWatchServerR0::KepParseSymbol('%s') double anysize array detected!",
                            nullptr);
            // Anysize and fixed dimensions cannot be mixed in one pair of brackets.
            if (anyHere != n) return BadIndex();
            // The address is not moved: the entry keeps the start of the array, and the indices
            // and element size travel with the step, through CarryAnysize, to the entry made at
            // the end.
            next.anyCount = anyHere;
            for (uint32_t k = 0; k < n; ++k) next.anyIndex[k] = static_cast<uint32_t>(index[k]);
            next.anyElement = static_cast<uint32_t>(elementBits / 8);
            LengthMember(s, outer, &next);
            return Rest(next, flags, const_cast<char*>(p), at, depth + 1);
        }
        KepSymbolAddress where = at;
        // In bits when the elements are bits or the array itself already has a bit address;
        // otherwise in bytes.
        if (bitArray || at.bit) {
            const uint64_t bit = linear * elementBits;
            if (bit > 0xFFFFFFFFu || !AddBitIndex(where, static_cast<uint32_t>(bit)))
                return Fail(KEPERR_INVALIDGRP, "CKepWatchServerR0::KepParseSymbol('%s') invalid index!", nullptr);
        } else {
            // With elements of 2 bytes, linear 6 adds 12 to the offset. The sum is made in 64 bits
            // so that it can be tested for leaving the 32-bit range.
            const uint64_t o = uint64_t{at.offset} + linear * (elementBits / 8);
            if (o > 0xFFFFFFFFu) return BadIndex();
            where.offset = static_cast<uint32_t>(o);
        }
        return Rest(next, flags, const_cast<char*>(p), where, depth + 1);
    }

    KepDynSymbol* BadIndex() noexcept {
        return Fail(KEPERR_INVALIDARRAYIDX, "CKepWatchServerR0::KepParseSymbol('%s') invalid array index!", nullptr);
    }

    // The member named by "QxArrayLengthIs" (on the member that holds the
    // array, else on the array type), beside it in the same structure.
    void LengthMember(const Step& s, const uint8_t* array, Step* next) const noexcept {
        size_t vl = 0;
        // The member's attribute goes first, as it can name a different length for the same array
        // type. A symbol that is itself the array has no parent, so the length stays unknown and
        // TakeReached reports an invalid index.
        const char* name = s.item ? TAttribute(s.item, "QxArrayLengthIs", &vl) : nullptr;
        if (!name) name = TAttribute(array, "QxArrayLengthIs", &vl);
        if (!name || !s.parent) return;
        const uint8_t* member = KepDatatypeIndex::FindItem(*s.parent, name, vl);
        // lengthAt is a byte address, so a member counted in bits cannot serve as the length.
        if (!member || (TFlags(member) & KEP_TYPEFLAG_BITITEM)) return;
        // Counted from the structure that holds the array: with the structure at 100 and the
        // length member at 4, the length is read at 104.
        const uint64_t o = uint64_t{s.parentAt.offset} + U32(member + 20);
        if (o > 0xFFFFFFFFu) return;
        next->lengthKnown = true;
        next->lengthAt = KepSymbolAddress{s.parentAt.group, static_cast<uint32_t>(o), false};
        next->lengthBytes = TSize(member);
    }

    // "[T...]" on a one-dimensional array: the array as a run of elements.
    KepDynSymbol* Run(const uint8_t* array, uint32_t count, char* rest, KepSymbolAddress at) noexcept {
        // The text between 'T' and the bracket is not looked at, but nothing may follow the
        // bracket.
        const char* close = std::strchr(rest, ']');
        if (!close) return BadIndex();
        if (close[1] != 0) return Fail(KEPERR_SYMBOLNOTFOUND, nullptr, nullptr);
        // An anysize array has no count to divide by, so its size is used as it stands.
        const uint32_t elementSize = count ? TSize(array) / count : TSize(array);
        KepDynSymbol* e = Take();
        if (!e) return Fail(KEPERR_NOMOREHDLS, "CKepWatchServerR0::KepParseSymbol no more handles!", nullptr);
        e->group = at.group;
        e->offset = at.offset;
        e->size = elementSize;
        const KepDatatypeSlot* element = FindType(t_.types, TTypeName(array), TTypeNameLength(array));
        e->type = element ? element->entry : array;
        // The area holds the count and then the element size, while the entry's own size is that
        // of one element. For 10 elements in 40 bytes that is 10 and 4, with size 4.
        // KepPathOfEntry recognises a run by these values.
        std::memcpy(e->area, &count, 4);
        std::memcpy(e->area + 4, &elementSize, 4);
        return e;
    }

    const KepParseTables& t_;
    KepParseHost& host_;
    KepSymbolSlot* slot_;
    const char* full_;
    uint32_t* error_;
};

struct BaseType {
    const char* name;
    uint32_t size;
    uint32_t id;
};
// Names are matched whole and in upper case. Several share an id, as BYTE and USINT do. STRING and
// WSTRING are not listed because their size depends on the length in the name.
constexpr BaseType kBaseTypes[] = {
    {"BOOL", 1, 33},  {"BYTE", 1, 17},  {"SINT", 1, 16},  {"USINT", 1, 17}, {"WORD", 2, 18},  {"INT", 2, 2},
    {"UINT", 2, 18},  {"DWORD", 4, 19}, {"DINT", 4, 3},   {"UDINT", 4, 19}, {"REAL", 4, 4},   {"LWORD", 8, 21},
    {"LINT", 8, 20},  {"ULINT", 8, 21}, {"LREAL", 8, 5},  {"LTIME", 8, 65},
};

bool Equal(const char* a, size_t n, const char* b) noexcept { return std::strlen(b) == n && std::memcmp(a, b, n) == 0; }

// "STRING(n)" / "WSTRING(n)": n, or false when it does not parse.
bool StringLength(const char* name, size_t length, size_t prefix, uint32_t* n) noexcept {
    // The shortest form has one digit in brackets: "STRING(5)" is 6+3 = 9 characters.
    if (length < prefix + 3 || name[prefix] != '(' || name[length - 1] != ')') return false;
    uint64_t v = 0;
    for (size_t i = prefix + 1; i + 1 < length; ++i) {
        if (name[i] < '0' || name[i] > '9') return false;
        v = v * 10 + static_cast<uint64_t>(name[i] - '0');
        // Tested at each digit, so a long row of digits cannot overflow v before it is refused.
        if (v > 0x7FFFFFFF) return false;
    }
    *n = static_cast<uint32_t>(v);
    return true;
}

int Order(uint64_t a, uint64_t b) noexcept { return a < b ? -1 : (a > b ? 1 : 0); }
// Compared as integers, because '<' on pointers into different objects has no defined order in
// C++.
int OrderPointer(const void* a, const void* b) noexcept {
    return Order(reinterpret_cast<uintptr_t>(a), reinterpret_cast<uintptr_t>(b));
}

// ---- path of an address ----

// Down from a type to the element that holds [offset, offset + size) of it.
// With holds set, down to the type whose entry holds that method record
// instead; with want set, on while a member of the same range has that type.
// An anysize array (anyCount indices) takes no bytes of its own: the
// member holding it is named with those indices.
struct AnysizeIndices {
    uint32_t count;
    uint32_t index[3];
};

// The anysize array member at or before offset, or null.
const uint8_t* AnysizeMember(const KepDatatypeIndex* types, const uint8_t* e, uint32_t offset,
                             const KepDatatypeSlot** arrayType) noexcept {
    const uint8_t* best = nullptr;
    const uint8_t* item = TFirstItem(e);
    for (uint16_t i = 0; i < TItemCount(e); ++i, item += U32(item)) {
        // Keeps the member that starts nearest before offset. Of two at the same offset the later
        // one wins.
        if (U32(item + 20) > offset || (best && U32(item + 20) < U32(best + 20))) continue;
        const KepDatatypeSlot* t = FindType(types, TTypeName(item), TTypeNameLength(item));
        if (!FollowAlias(types, &t) || !t) continue;
        // One dimension without elements is enough to make the array an anysize one.
        for (uint16_t d = 0; d < TDimCount(t->entry); ++d) {
            if (U32(TDims(t->entry) + d * 8 + 4) != 0) continue;
            best = item;
            *arrayType = t;
            break;
        }
    }
    return best;
}

void Descend(const KepDatatypeIndex* types, const char* name, size_t length, uint64_t typeSize, uint32_t offset,
             uint32_t size, Writer& w, const uint8_t* holds = nullptr, const uint8_t* want = nullptr,
             AnysizeIndices any = {}) noexcept {
    // name, length, typeSize and offset describe the current place, and each round moves them one
    // member or array element down. The bound ends the walk for a type that contains itself.
    for (int depth = 0; depth <= KEP_MAX_TYPE_NESTING; ++depth) {
        const KepDatatypeSlot* slot = FindType(types, name, length);
        if (!FollowAlias(types, &slot)) break;
        // The range is exactly this type, so the path is complete. With want it goes on: a
        // structure whose one member fills it has the same range as that member, and just the
        // entry tells which was meant.
        if (!holds && offset == 0 && size == typeSize && (!want || (slot && slot->entry == want))) break;
        if (!slot) break;
        const uint8_t* e = slot->entry;
        if (IsIndirect(TName(e), TNameLength(e))) break;
        // A method record lies inside the entry of its type, so a comparison of addresses tells
        // whether this is the type that has the method.
        if (holds && holds >= e && holds < e + U32(e)) break;
        if (TDimCount(e)) {
            uint32_t dims[8];
            const uint32_t count = std::min<uint32_t>(TDimCount(e), 4);
            uint64_t product = 1;
            for (uint32_t d = 0; d < count; ++d) {
                dims[2 * d] = U32(TDims(e) + d * 8);
                dims[2 * d + 1] = U32(TDims(e) + d * 8 + 4);
                // An anysize dimension counts as one element here, which keeps the division below
                // from being one by 0.
                product *= dims[2 * d + 1] ? dims[2 * d + 1] : 1;
            }
            const uint64_t element = TSize(e) / product;
            // No element of whole bytes can be named here, so the path ends at the array itself.
            if (element == 0 || count != TDimCount(e) || (TFlags(e) & KEP_TYPEFLAG_BITITEM)) break;
            const uint64_t linear = offset / element;
            int32_t indices[4];
            // For 3 by 4 elements of 2 bytes with lower bounds 1 and 0, offset 12 is element 6,
            // which is written as "[2,2]".
            if (linear > 0xFFFFFFFFu || !KepArrayIndices(dims, count, static_cast<uint32_t>(linear), indices)) break;
            for (uint32_t d = 0; d < count; ++d) w.Format(d ? ",%lld" : "[%lld", indices[d]);
            w.Put("]", 1);
            // What is left is the offset inside the element, where the walk goes on.
            offset -= static_cast<uint32_t>(linear * element);
            typeSize = element;
            name = TTypeName(e);
            length = TTypeNameLength(e);
            continue;
        }
        const uint8_t* found = nullptr;
        const uint8_t* item = TFirstItem(e);
        for (uint16_t i = 0; i < TItemCount(e); ++i, item += U32(item)) {
            const uint32_t f = TFlags(item);
            // Members without storage, accessor members and bits do not cover a byte range that
            // could be compared with offset.
            if (f & (KEP_TYPEFLAG_NOSTORAGE | KEP_TYPEFLAG_KEEP | KEP_TYPEFLAG_BITITEM)) continue;
            const uint64_t at = U32(item + 20), end = at + TSize(item);
            // An element of no bytes (an anysize array named whole) is the
            // member that starts there, not the one that ends there.
            if (at <= offset && uint64_t{offset} + size <= end && (size != 0 || offset < end || at == offset)) {
                found = item;
                break;
            }
        }
        // Tried only when no ordinary member holds the range. Such elements lie behind the bytes
        // that the structure declares.
        const KepDatatypeSlot* array = nullptr;
        const uint8_t* anysize = (!found && any.count) ? AnysizeMember(types, e, offset, &array) : nullptr;
        if (anysize) {
            w.Put(".", 1);
            w.Put(TName(anysize), TNameLength(anysize));
            const uint8_t* a = array->entry;
            // The indices were stored from 0, so the lower bound is added back: 3 with a lower
            // bound of 1 is written as 4.
            for (uint32_t d = 0; d < any.count && d < TDimCount(a); ++d)
                w.Format(d ? ",%lld" : "[%lld", int64_t{static_cast<int32_t>(any.index[d] + U32(TDims(a) + d * 8))});
            w.Put("]", 1);
            offset -= U32(anysize + 20);
            name = TTypeName(a);
            length = TTypeNameLength(a);
            const KepDatatypeSlot* element = FindType(types, name, length);
            typeSize = element ? TSize(element->entry) : KepBaseTypeSize(name, length);
            // The indices belong to one array. Used a second time, they would name a wrong element
            // further down.
            any.count = 0;
            continue;
        }
        // The range lies between members or across several, so the path stays at the structure
        // reached so far.
        if (!found) break;
        w.Put(".", 1);
        w.Put(TName(found), TNameLength(found));
        offset -= U32(found + 20);
        typeSize = TSize(found);
        name = TTypeName(found);
        length = TTypeNameLength(found);
    }
}

void PutHex(Writer& w, const uint8_t* bytes, uint32_t n) noexcept {
    for (uint32_t i = 0; i < n; ++i) {
        char t[3];
        std::snprintf(t, sizeof t, "%02x", bytes[i]);
        w.Put(t, 2);
    }
}

// The entry made for a path moves into previous (when that one is free), so
// it answers with previous's handle; its chain goes with it.
KepDynSymbol* Adopt(const KepParseTables& tables, KepParseHost& host, KepDynSymbol* e, KepDynSymbol* previous) noexcept {
    if (!e || !previous || previous == e || !tables.pools) return e;
    // The host gives back previous itself when that is free, and otherwise some other entry. That
    // one is not needed: it is released, and e keeps its own handle.
    KepDynSymbol* kept = host.TakeEntry(previous);
    if (kept != previous) {
        if (kept) tables.pools->Release(kept);
        return e;
    }
    // The copy overwrites the handle along with everything else, so it is saved and put back. This
    // is what lets a caller keep using its old handle.
    const uint32_t handle = previous->handle;
    std::memcpy(static_cast<void*>(previous), e, sizeof *e);
    previous->handle = handle;
    // The tree links belong to a place in a tree, and the entry is not in one until Publish.
    previous->node = KepTreeNode{};
    // The chain, the secondary entry and a possible argument buffer now belong to previous.
    // Clearing them here leaves one owner for each.
    e->next = e->secondary = nullptr;
    e->flags = 0;
    tables.pools->Release(e);
    return previous;
}

}  // namespace

// ---- the parser's entry points ----

KepDynSymbol* KepParsePath(const KepParseTables& tables, KepParseHost& host, KepSymbolSlot* slot,
                           const char* fullName, const char* typeName, size_t typeNameLength, uint32_t flags,
                           char* rest, uint32_t group, uint32_t offset, uint32_t* error,
                           KepDynSymbol* previous) noexcept {
    uint32_t ignored = 0;
    if (!error) error = &ignored;
    if (!slot || !rest || !tables.pools) {
        *error = KEPERR_SYMBOLNOTFOUND;
        return nullptr;
    }
    Parser parser(tables, host, slot, fullName, error);
    Step s;
    if (!parser.TypeStep(typeName ? typeName : "", typeName ? typeNameLength : 0, &s)) {
        *error = KEPERR_SYMBOLNOTFOUND;
        return nullptr;
    }
    const uint8_t* entry = slot->entry;
    // The symbol's own size is used to bound its members, not the size found through its type.
    s.bits = uint64_t{SSize(entry)} * 8;
    KepSymbolAddress at{group, offset, false};
    // A bit symbol's byte size says nothing about its extent. Whether its address counts in bits
    // depends on the group and offset.
    if (SFlags(entry) & kSymbolBit) {
        s.bits = 1;
        s.bit = true;
        at.bit = IsBitAddress(group, offset);
    }
    // Adopt accepts a null entry, so a failed parse passes through with the error already set.
    return Adopt(tables, host, parser.Rest(s, flags, rest, at, 0), previous);
}

KepDynSymbol* KepParseHost::ParseRest(const KepParseTables& tables, KepSymbolSlot* slot, const char* fullName,
                                      const char* typeName, size_t typeNameLength, uint32_t flags, char* rest,
                                      uint32_t group, uint32_t offset, uint32_t* error) noexcept {
    // previous is not passed on: KepResolveName calls Adopt on the result itself.
    return KepParsePath(tables, *this, slot, fullName, typeName, typeNameLength, flags, rest, group, offset, error);
}

namespace {

// A published symbol named whole whose value is a reference: the reference
// and, in its chain, what it refers to.
KepDynSymbol* ReferenceSymbol(const KepParseTables& tables, KepParseHost& host, KepSymbolSlot* slot,
                              uint32_t* error) noexcept {
    const uint8_t* entry = slot->entry;
    const KepDatatypeSlot* type = FindType(tables.types, STypeName(entry), STypeNameLength(entry));
    // A cycle of aliases falls back to the symbol's own type text, which may still begin with the
    // prefix.
    if (!FollowAlias(tables.types, &type)) type = nullptr;
    const char* name = type ? TName(type->entry) : STypeName(entry);
    const size_t n = type ? TNameLength(type->entry) : STypeNameLength(entry);
    if (!StartsWith(name, n, kReference)) {
        *error = KEPERR_NOTFOUND;
        return nullptr;
    }
    const size_t p = sizeof kReference - 1;
    const KepDatatypeSlot* target = FindType(tables.types, name + p, n - p);
    KepDynSymbol* e = host.TakeEntry(nullptr);
    // The second entry is taken only if the first was, so a null link covers both failures, and e
    // is dropped if it was the second that failed.
    KepDynSymbol* link = e ? host.TakeEntry(nullptr) : nullptr;
    if (!link) {
        if (e) KepDropDynEntry(*tables.pools, e);
        *error = KEPERR_NOMOREHDLS;
        return nullptr;
    }
    e->references = link->references = 1;
    e->slot = link->slot = slot;
    e->group = SGroup(entry);
    e->offset = SOffset(entry);
    e->size = SSize(entry);
    // Both entries carry the target's type, null for a base type. The first has the symbol's
    // address and size, the link the target's size.
    e->type = target ? target->entry : nullptr;
    link->group = KEP_GROUP_REFERENCE;
    link->size = target ? TSize(target->entry) : KepBaseTypeSize(name + p, n - p);
    link->type = e->type;
    e->next = link;
    return e;
}

// The entry into its slot's tree, or the equal one already there.
uint32_t Publish(const KepParseTables& tables, KepDynSymbol* e, size_t pathLength, bool forceNew) noexcept {
    // Set before the search because CompareDynSymbols compares it too.
    e->pathLength = static_cast<uint32_t>(pathLength);
    KepSymbolSlot* slot = e->slot;
    if (!forceNew) {
        // An equal path shares one entry: it gains a reference, the new one is dropped with its
        // chain, and the caller gets the handle that exists already.
        if (KepTreeNode* found = AvlFind(slot->dynamics, e, CompareDynSymbols)) {
            auto* same = reinterpret_cast<KepDynSymbol*>(found);
            ++same->references;
            KepDropDynEntry(*tables.pools, e);
            return same->handle;
        }
    }
    // The insertion fails only if an equal entry is there, which after the search above can happen
    // just with forceNew.
    if (!AvlInsert(&slot->dynamics, &e->node, CompareDynSymbols)) {
        // A forced new entry equal to one in the tree: it lives outside the tree.
        e->node.height = 0;
    }
    return e->handle;
}

}  // namespace

uint32_t KepResolveName(const KepParseTables& tables, KepParseHost& host, const char* name, size_t length,
                        uint32_t* error, KepDynSymbol* previous, bool forceNew) noexcept {
    uint32_t ignored = 0;
    if (!error) error = &ignored;
    *error = KEPERR_SYMBOLNOTFOUND;
    if (!tables.symbols || !tables.pools || !name || length == 0 || tables.symbols->Count() == 0) return 0;
    // A text left over from an earlier call would otherwise be taken for a redirect.
    if (tables.redirect && tables.redirectSize) tables.redirect[0] = 0;
    // The parser works on a copy: it marks separators while it works.
    size_t n;
    // length may or may not count a terminator. "abcd" with its zero has length 5 and gives n = 4;
    // without a zero at the end the length is taken as it is, below KEP_NAME_LIMIT.
    if (name[length - 1] == 0) {
        n = strnlen(name, length);
    } else {
        if (length >= KEP_NAME_LIMIT) return 0;
        n = length;
    }
    char local[1024];
    // Names of up to 1023 characters stay on the stack, longer ones are copied to allocated
    // memory.
    char* text = n < sizeof local ? local : static_cast<char*>(MemAlloc(n + 1));
    if (!text) {
        *error = KEPERR_NOMEMORY;
        return 0;
    }
    std::memcpy(text, name, n);
    text[n] = 0;
    uint32_t handle = 0;
    for (uint32_t redirects = 0;; ++redirects) {
        *error = KEPERR_SYMBOLNOTFOUND;
        size_t used = 0;
        KepSymbolSlot* slot = tables.symbols->Find(text, n, true, &used);
        if (!slot) break;
        const uint8_t* entry = slot->entry;
        const uint16_t sflags = SFlags(entry);
        // A published symbol named whole needs no entry of its own: the slot's handle is the
        // answer.
        if (used == n && !(sflags & kSymbolReference)) {
            *error = 0;
            handle = slot->handle;
            break;
        }
        KepDynSymbol* e = nullptr;
        if (used == n) {
            e = ReferenceSymbol(tables, host, slot, error);
        } else {
            // The symbol's flags are translated for the parser: references, calls through an
            // interface, and an object reached through a pointer.
            uint32_t flags = 0;
            if (sflags & 0x4) flags |= KEP_PARSE_REFERENCE;
            if (sflags & 0x10) flags |= KEP_PARSE_INTERFACE;
            if (sflags & 0x80) flags |= KEP_PARSE_DEREFERENCE;
            e = host.ParseRest(tables, slot, text, STypeName(entry), STypeNameLength(entry), flags, text + used,
                               SGroup(entry), SOffset(entry), error);
        }
        // Before Publish, since moving an entry that is already in a tree would leave the tree
        // pointing at the old one.
        e = Adopt(tables, host, e, previous);
        if (e) {
            *error = 0;
            handle = Publish(tables, e, n, forceNew);
            break;
        }
        // A member kept elsewhere: the look-up starts again with its owner's path.
        if (!tables.redirect || tables.redirect[0] == 0 || redirects + 1 >= KEP_MAX_REDIRECTS) break;
        const size_t r = strnlen(tables.redirect, tables.redirectSize);
        // The new path has to fit the local buffer with its terminator, so 1023 characters are the
        // limit here.
        if (r >= sizeof local) break;
        // An allocated copy is no longer needed. Going back to local also keeps the release at the
        // end from freeing it twice.
        if (text != local) {
            MemFree(text);
            text = local;
        }
        std::memcpy(text, tables.redirect, r);
        text[r] = 0;
        n = r;
        // Cleared at once, so that a failure in the next round is not taken for another redirect.
        tables.redirect[0] = 0;
    }
    if (tables.redirect && tables.redirectSize) tables.redirect[0] = 0;
    if (text != local) MemFree(text);
    return handle;
}

void KepDropDynEntry(KepDynPools& pools, KepDynSymbol* entry) noexcept {
    // Chains are as long as the path that made them; a loop stands in for recursion.
    while (entry) {
        // Read before Release, after which the entry is no longer ours.
        KepDynSymbol* next = entry->next;
        // The recursion is shallow: a secondary entry is an element's place or a length member,
        // and a place can have one more for its length.
        if (entry->secondary) KepDropDynEntry(pools, entry->secondary);
        if (entry->flags & KEP_DYN_OWNS_ARGUMENTS) {
            // The buffer from BuildMethodArguments belongs to the entry; its address lies in the
            // first bytes of the area.
            void* buffer;
            std::memcpy(&buffer, entry->area, sizeof buffer);
            MemFree(buffer);
        }
        pools.Release(entry);
        entry = next;
    }
}

int CompareDynSymbols(const void* pa, const void* pb) noexcept {
    const auto* a = static_cast<const KepDynSymbol*>(pa);
    const auto* b = static_cast<const KepDynSymbol*>(pb);
    // Goes down both chains in step. The order has to be total and must not change while an entry
    // is in a tree, so a field compared here may not be altered after Publish.
    for (; a && b; a = a->next, b = b->next) {
        if (int c = Order(a->offset, b->offset)) return c;
        if (int c = Order(a->size, b->size)) return c;
        if (int c = Order(a->group, b->group)) return c;
        if (int c = Order(a->addedOffset, b->addedOffset)) return c;
        if (int c = Order(a->pathLength, b->pathLength)) return c;
        for (uint32_t flag : {KEP_DYN_METHOD, KEP_DYN_DEREFERENCE, KEP_DYN_SETTER, KEP_DYN_OWNS_ARGUMENTS})
            if (int c = Order(a->flags & flag, b->flags & flag)) return c;
        if (int c = OrderPointer(a->type, b->type)) return c;
        if (int c = Order(a->secondary != nullptr, b->secondary != nullptr)) return c;
        if (int c = OrderPointer(a->method, b->method)) return c;
        if (int c = OrderPointer(a->interfaceType, b->interfaceType)) return c;
        // The area holds the address of a buffer, which differs for two equal paths, so the
        // contents are compared. The flag is equal on both sides by now, so both pointers are
        // valid.
        if (a->flags & KEP_DYN_OWNS_ARGUMENTS) {
            const uint8_t *x, *y;
            std::memcpy(&x, a->area, sizeof x);
            std::memcpy(&y, b->area, sizeof y);
            // The first 24 bytes are the two method records and the two byte counts. Once they are
            // equal, both buffers have the same length and the next comparison stays inside both.
            if (int c = std::memcmp(x, y, 24)) return c < 0 ? -1 : 1;
            // With 4 argument bytes for each method this is (4+4)*2 = 16 bytes, starting behind
            // the 32-byte head.
            const uint32_t bytes = (U32(x + 16) + U32(x + 20)) * 2;
            if (int c = std::memcmp(x + 32, y + 32, bytes)) return c < 0 ? -1 : 1;
        } else if (int c = std::memcmp(a->area, b->area, sizeof a->area)) {
            return c < 0 ? -1 : 1;
        }
        if (a->secondary && b->secondary) {
            if (int c = CompareDynSymbols(a->secondary, b->secondary)) return c;
        }
        // Paths through different pointers differ only further down the chain.
        if (!a->next || !b->next) return Order(a->next != nullptr, b->next != nullptr);
    }
    return 0;
}

uint32_t KepBaseTypeSize(const char* name, size_t length) noexcept {
    // 4 is the answer for whatever has no known size, be it null or an unknown name.
    if (!name) return 4;
    for (const BaseType& b : kBaseTypes)
        if (Equal(name, length, b.name)) return b.size;
    uint32_t n;
    // Without a length a string has 80 characters and a terminator: 81 bytes, or 162 at two bytes
    // each. STRING(20) gives 21 and WSTRING(20) gives 42.
    if (Equal(name, length, "STRING")) return 81;
    if (Equal(name, length, "WSTRING")) return 162;
    if (StartsWith(name, length, "STRING") && StringLength(name, length, 6, &n)) return n + 1;
    if (StartsWith(name, length, "WSTRING") && StringLength(name, length, 7, &n)) return 2 * n + 2;
    return 4;
}

uint32_t KepBaseTypeId(const char* name, size_t length) noexcept {
    if (!name) return KEP_TYPEID_STRUCT;
    for (const BaseType& b : kBaseTypes)
        if (Equal(name, length, b.name)) return b.id;
    // The prefix decides, and a length behind it is not checked. The callers in this parser take
    // KEP_TYPEID_STRUCT to mean that the name is no base type.
    if (StartsWith(name, length, "STRING")) return 30;
    if (StartsWith(name, length, "WSTRING")) return 31;
    return KEP_TYPEID_STRUCT;
}

bool KepLinearIndex(const uint32_t* dims, uint32_t count, const int32_t* indices, uint32_t* linear) noexcept {
    uint64_t v = 0;
    bool inside = true;
    for (uint32_t d = 0; d < count; ++d) {
        const uint32_t elements = dims[2 * d + 1];
        // The indices count from 0 here: lower bounds are not taken off. Even when one is outside,
        // the sum is finished and *linear written, so the result counts only if true is returned.
        if (indices[d] < 0 || static_cast<uint32_t>(indices[d]) >= elements) inside = false;
        v = v * elements + static_cast<uint32_t>(indices[d]);
    }
    *linear = static_cast<uint32_t>(v);
    return inside && v <= 0xFFFFFFFFu;
}

bool KepArrayIndices(const uint32_t* dims, uint32_t count, uint32_t linear, int32_t* indices) noexcept {
    uint64_t rest = linear;
    // Works from the last dimension back, the one that runs fastest, and adds the lower bounds.
    // For 3 by 4 elements, 6 gives 6%4 = 2 and then 1.
    for (uint32_t d = count; d-- > 0;) {
        const uint32_t elements = dims[2 * d + 1];
        // A dimension without elements takes all that is left, so nothing remains for the
        // dimensions before it.
        const uint64_t i = elements ? rest % elements : rest;
        rest = elements ? rest / elements : 0;
        indices[d] = static_cast<int32_t>(static_cast<uint32_t>(i) + dims[2 * d]);
        if (elements && i >= elements) return false;
    }
    // A remainder means that linear lies behind the array: 12 in 3 by 4 elements leaves 1.
    return rest == 0;
}

uint32_t KepPathOfAddress(const KepParseTables& tables, uint32_t group, uint32_t offset, uint32_t size,
                          char* buffer, size_t bufferSize, size_t* length) noexcept {
    if (length) *length = 0;
    if (!tables.symbols) return KEPERR_SYMBOLNOTFOUND;
    const KepSymbolSlot* best = nullptr;
    for (uint32_t i = 0; i < tables.symbols->Count(); ++i) {
        const uint8_t* e = tables.symbols->Slots()[i].entry;
        // Bit symbols do not cover a range of bytes that offset and size could be compared with.
        if (SGroup(e) != group || (SFlags(e) & kSymbolBit)) continue;
        if (SOffset(e) <= offset && uint64_t{offset} + size <= uint64_t{SOffset(e)} + SSize(e)) {
            // The smallest symbol that holds the range names it most closely.
            if (!best || SSize(e) < SSize(best->entry)) best = &tables.symbols->Slots()[i];
        }
    }
    if (!best) return KEPERR_SYMBOLNOTFOUND;
    Writer w(buffer, bufferSize);
    w.Put(SName(best->entry), SNameLength(best->entry));
    Descend(tables.types, STypeName(best->entry), STypeNameLength(best->entry), SSize(best->entry),
            offset - SOffset(best->entry), size, w);
    if (w.Overflow()) return KEPERR_INVALIDSIZE;
    if (length) *length = w.Used();
    return 0;
}

uint32_t KepPathInType(const KepDatatypeIndex* types, const uint8_t* type, uint32_t offset, uint32_t size,
                       char* buffer, size_t bufferSize, size_t* length) noexcept {
    if (length) *length = 0;
    if (!type) return KEPERR_SYMBOLNOTFOUND;
    // The path is relative to the type: it begins with "." or "[", and is empty when the range is
    // the whole type.
    if (uint64_t{offset} + size > TSize(type)) return KEPERR_SYMBOLNOTFOUND;
    Writer w(buffer, bufferSize);
    Descend(types, TName(type), TNameLength(type), TSize(type), offset, size, w);
    if (w.Overflow()) return KEPERR_INVALIDSIZE;
    if (length) *length = w.Used();
    return 0;
}

uint32_t KepPathOfEntry(const KepParseTables& tables, const KepDynSymbol* entry, char* buffer, size_t bufferSize,
                        size_t* length) noexcept {
    if (length) *length = 0;
    if (!entry || !entry->slot) return KEPERR_SYMBOLNOTFOUND;
    const uint8_t* symbol = entry->slot->entry;
    Writer w(buffer, bufferSize);
    w.Put(SName(symbol), SNameLength(symbol));
    const char* type = STypeName(symbol);
    size_t typeLength = STypeNameLength(symbol);
    uint64_t typeSize = SSize(symbol);
    // Entry offsets are absolute within their group, while Descend wants one relative to the type,
    // so base is taken off. Behind a pointer or reference it becomes 0.
    uint32_t base = SOffset(symbol);
    // A symbol that is a reference: its chain starts implicitly.
    if ((SFlags(symbol) & kSymbolReference) && entry->next && entry->offset == base && entry->group == SGroup(symbol)) {
        const KepDatatypeSlot* t = FindType(tables.types, type, typeLength);
        if (t && FollowAlias(tables.types, &t) && t && StartsWith(TName(t->entry), TNameLength(t->entry), kReference)) {
            type = TName(t->entry) + sizeof kReference - 1;
            typeLength = TNameLength(t->entry) - (sizeof kReference - 1);
            const KepDatatypeSlot* target = FindType(tables.types, type, typeLength);
            typeSize = target ? TSize(target->entry) : KepBaseTypeSize(type, typeLength);
            base = 0;
            entry = entry->next;
        }
    }
    // An entry's own type, when it is one of the table's, tells a member from a structure of the same range.
    const auto ownType = [&](const uint8_t* t) -> const uint8_t* {
        // The entry's type may also be a member or array record standing in for a base type. Such
        // a record is not found as itself in the table and gives null, so that Descend does not
        // search for it.
        const KepDatatypeSlot* own = t ? FindType(tables.types, TName(t), TNameLength(t)) : nullptr;
        return own && own->entry == t ? t : nullptr;
    };
    const auto anysize = [](const KepDynSymbol* e) {
        // The bytes are copied for other entries too, but a count of 0 keeps Descend from using
        // them as indices.
        AnysizeIndices any{KepAnysizeCount(e), {}};
        std::memcpy(any.index, e->area, sizeof any.index);
        return any;
    };
    for (int depth = 0; entry && depth <= KEP_MAX_TYPE_NESTING; ++depth) {
        if (entry->flags & KEP_DYN_METHOD) {
            // The object's path, then the method or property.
            const uint8_t* set;
            // These bytes are the setter for a property. For other calls they mean something else,
            // but then method is not null and set is not used.
            std::memcpy(&set, entry->area, sizeof set);
            const uint8_t* holds = entry->method ? entry->method : set;
            // The record lies in the interface type, so a search of the object's types would not
            // find it. The path ends at the object as a whole instead.
            if (entry->interfaceType) holds = nullptr;
            if (const KepDynSymbol* place = entry->secondary) {
                // Called on an element of anysize dimensions: that element's path.
                Descend(tables.types, type, typeLength, typeSize, place->offset - base, place->size, w, nullptr,
                        ownType(place->type), anysize(place));
            } else {
                // With a method to look for the size is 0, so that each member around the offset
                // qualifies until the type with the record is reached.
                Descend(tables.types, type, typeLength, typeSize, entry->offset - base,
                        holds ? 0 : static_cast<uint32_t>(typeSize), w, holds);
            }
            size_t n = 0;
            const char* name = entry->method ? MName(entry->method, &n) : nullptr;
            if (entry->interfaceType) {
                w.Put("#", 1);
                w.Put(TName(entry->interfaceType), TNameLength(entry->interfaceType));
                w.Put(".", 1);
                if (name) w.Put(name, n);
                break;
            }
            if (entry->flags & KEP_DYN_OWNS_ARGUMENTS) {
                const uint8_t* args;
                std::memcpy(&args, entry->area, sizeof args);
                w.Put("#", 1);
                if (name) w.Put(name, n);
                // Read back from the layout that BuildMethodArguments writes, so the path comes
                // out in the form that Method parses: "#name(hex)#name(hex)".
                const uint32_t b1 = U32(args + 16), b2 = U32(args + 20);
                if (b1) {
                    w.Put("(", 1);
                    PutHex(w, args + 32, b1);
                    w.Put(")", 1);
                }
                const uint8_t* second;
                std::memcpy(&second, args + 8, sizeof second);
                size_t n2 = 0;
                const char* name2 = second ? MName(second, &n2) : nullptr;
                if (name2) {
                    w.Put("#", 1);
                    w.Put(name2, n2);
                    if (b2) {
                        w.Put("(", 1);
                        // The first method's area is twice its number of argument bytes, so the
                        // second one's bytes start at 32 + 2*b1.
                        PutHex(w, args + 32 + 2 * b1, b2);
                        w.Put(")", 1);
                    }
                }
            } else if (name && n > 5 && StartsWith(name, n, "__get")) {
                w.Put(".", 1);
                w.Put(name + 5, n - 5);
            } else {
                size_t sn = 0;
                // Without a getter the name comes from the setter, whose prefix is as long.
                const char* setName = (!name && set) ? MName(set, &sn) : nullptr;
                if (setName && sn > 5) {
                    w.Put(".", 1);
                    w.Put(setName + 5, sn - 5);
                } else {
                    w.Put("#", 1);
                    if (name) w.Put(name, n);
                }
            }
            break;
        }
        const uint8_t* want = ownType(entry->type);
        // An array run: the array itself, its elements counted in the area.
        uint32_t runCount = 0, runSize = 0;
        // The entry covers one element, but the path must name the array. The range is therefore
        // widened to all elements, and "[T]" marks the run.
        if (KepArrayRun(entry, &runCount, &runSize) && runSize == entry->size) {
            const uint64_t bytes = uint64_t{runCount} * runSize;
            Descend(tables.types, type, typeLength, typeSize, entry->offset - base,
                    static_cast<uint32_t>(std::min<uint64_t>(bytes, 0xFFFFFFFF)), w);
            w.Put("[T]", 3);
            break;
        }
        Descend(tables.types, type, typeLength, typeSize, entry->offset - base, entry->size, w, nullptr, want,
                anysize(entry));
        if (!entry->next) break;
        // Behind a pointer: its target type, addressed from 0.
        const KepDatatypeSlot* t = FindType(tables.types, type, typeLength);
        // The entry's own type is the pointer, since Link stored it there. The type of the path is
        // used only if the entry has none.
        const uint8_t* pointer = entry->type ? entry->type : (t ? t->entry : nullptr);
        if (!pointer) return KEPERR_SYMBOLNOTFOUND;
        // A reference is followed without a character of its own.
        size_t skip = sizeof kReference - 1;
        if (StartsWith(TName(pointer), TNameLength(pointer), kPointer)) {
            w.Put("^", 1);
            skip = sizeof kPointer - 1;
        } else if (!StartsWith(TName(pointer), TNameLength(pointer), kReference)) {
            return KEPERR_SYMBOLNOTFOUND;
        }
        // The next entry in the chain lies in the target, so the walk starts afresh with the
        // target's name and size and with offsets from 0.
        type = TName(pointer) + skip;
        typeLength = TNameLength(pointer) - skip;
        const KepDatatypeSlot* target = FindType(tables.types, type, typeLength);
        typeSize = target ? TSize(target->entry) : KepBaseTypeSize(type, typeLength);
        base = 0;
        entry = entry->next;
    }
    if (w.Overflow()) return KEPERR_INVALIDSIZE;
    if (length) *length = w.Used();
    return 0;
}

void* BuildMethodArguments(const KepMethodArguments& parsed, const uint8_t* first, const uint8_t* second) noexcept {
    // The summed sizes of a method's inputs, and of its return value and outputs.
    auto sizes = [](const uint8_t* m, uint64_t* inputs, uint64_t* result) {
        *inputs = 0;
        *result = U32(m + 12);
        // A record that cannot hold its own texts has no reliable start of parameters, so it is
        // refused.
        size_t nl, rl;
        if (!MName(m, &nl) || !MReturnType(m, &rl)) return false;
        const uint32_t length = U32(m);
        // The parameters follow three texts, each with one byte behind it. Texts of 3, 4 and 0
        // characters put the first one at 56+4+5+1 = 66.
        uint64_t at = uint64_t{kKepMethodHead} + nl + 1 + rl + 1 + U16(m + 52) + 1;
        for (uint16_t i = 0; i < U16(m + 54); ++i) {
            // The head must fit before its length is read; the length is then tested against the
            // record as well. The lower limit on it also makes sure that the walk moves on.
            if (at + kKepParamHead > length) return false;
            const uint8_t* p = m + at;
            const uint32_t pl = U32(p);
            if (pl < kKepParamHead || at + pl > length) return false;
            // A parameter that is both input and output counts in both sums.
            if (U32(p + 16) & kKepParamIn) *inputs += U32(p + 4);
            if (U32(p + 16) & kKepParamOut) *result += U32(p + 4);
            at += pl;
        }
        return true;
    };
    uint64_t in1, out1, in2 = 0, out2 = 0;
    // The digits must supply exactly the bytes that the method's inputs take.
    if (!first || !sizes(first, &in1, &out1) || in1 != parsed.bytes1) return nullptr;
    // Without a second method there may be no bytes for it either.
    if (second ? (!sizes(second, &in2, &out2) || in2 != parsed.bytes2) : parsed.bytes2 != 0) return nullptr;
    // A head of 32 bytes, then for each method twice its number of argument bytes: 4 and 4 give
    // 48. Summed in 64 bits so that a large count is refused instead of wrapping.
    const uint64_t total = (uint64_t{parsed.bytes1} + parsed.bytes2) * 2 + 32;
    if (total > 0xFFFFFFFFu || out2 > 0xFFFFFFFFu) return nullptr;
    auto* b = static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(total)));
    if (!b) return nullptr;
    std::memset(b, 0, static_cast<size_t>(total));
    // The head is the first record at 0, the second at 8, the byte counts at 16 and 20 and the
    // second method's result size at 24. Each pointer has 8 bytes whatever the processor, and the
    // cleared memory fills what it does not use. CompareDynSymbols and KepPathOfEntry depend on
    // these places.
    std::memcpy(b, &first, sizeof first);
    std::memcpy(b + 8, &second, sizeof second);
    std::memcpy(b + 16, &parsed.bytes1, 4);
    std::memcpy(b + 20, &parsed.bytes2, 4);
    const uint32_t result = second ? static_cast<uint32_t>(out2) : 0;
    std::memcpy(b + 24, &result, 4);
    if (parsed.bytes1) DecodeHexArguments(parsed.digits1, parsed.bytes1, b + 32);
    // Starts behind the whole area of the first method, not directly behind its bytes.
    // KepPathOfEntry reads it from the same place.
    if (parsed.bytes2) DecodeHexArguments(parsed.digits2, parsed.bytes2, b + 32 + 2 * size_t{parsed.bytes1});
    return b;
}
