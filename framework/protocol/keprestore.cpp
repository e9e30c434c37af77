/*
 * Writes saved persistent values back into the running symbols and refreshes a stored image from
 * live memory. KepRestoreArchive and KepRestoreImage pass records in stored order to
 * RestoreRecord, which keeps a shared KepRestorePath, because an element record only holds its
 * name relative to the records before it. A whole symbol is written through its mapped address, an
 * element through a host handle. When both sides have a type GUID and these differ, the value is
 * walked by its old type description and written piece by piece under the same names. Results are
 * 0 or a KEP_RESTORE code.
 */
#include "framework/protocol/keprestore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "framework/protocol/keparchive.h"
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolindex.h"
#include "framework/protocol/kepsymbolrules.h"
#include "framework/qxmem.h"

namespace {

constexpr uint32_t kDynamicHandle = 0x800000;
constexpr uint16_t kSymbolPersistent = 0x1;
constexpr uint16_t kSymbolBit = 0x2;
constexpr uint16_t kSymbolHidden = 0x10;
constexpr uint32_t kTypeNoRestore = 0x80000;  // neither written nor counted
// Shared limit on recursive steps. The nesting limit alone does not bound the work: ten members
// per type over eight levels would already be 100 million calls.
constexpr uint32_t kMaxVisits = 0x100000;
constexpr uint64_t kMaxLeaves = uint64_t{1} << 40;

uint16_t U16(const uint8_t* p) noexcept { return KepEntryU16(p); }
uint32_t U32(const uint8_t* p) noexcept { return KepEntryU32(p); }

// ---- entries (already checked against their lengths) ----

const char* NameOf(const uint8_t* e) noexcept { return reinterpret_cast<const char*>(e + KEP_TYPE_HEAD_BYTES); }
uint16_t NameLength(const uint8_t* e) noexcept { return U16(e + 32); }
// The texts of an entry follow each other, each with a terminating zero that its stored length
// leaves out, hence the + 1 per text. These accessors follow stored lengths without any bounds
// check, so an entry must have passed the entry check first.
const char* TypeNameOf(const uint8_t* e) noexcept { return NameOf(e) + NameLength(e) + 1; }
uint16_t TypeNameLength(const uint8_t* e) noexcept { return U16(e + 34); }
uint32_t Flags(const uint8_t* e) noexcept { return U32(e + 28); }
uint32_t SizeOf(const uint8_t* e) noexcept { return U32(e + 16); }
// Each dimension takes 8 bytes, the lower bound followed by the element count. Readers of the
// count therefore add 4.
const uint8_t* Dimensions(const uint8_t* e) noexcept {
    return e + KEP_TYPE_HEAD_BYTES + NameLength(e) + 1 + TypeNameLength(e) + 1 + U16(e + 36) + 1;
}
const uint8_t* FirstItem(const uint8_t* e) noexcept { return Dimensions(e) + size_t{U16(e + 38)} * 8; }
// Members are entries of the same layout and start with their own byte length, so the end is found
// only by stepping over each of them.
const uint8_t* AfterItems(const uint8_t* e) noexcept {
    const uint8_t* at = FirstItem(e);
    for (uint16_t i = 0; i < U16(e + 40); ++i) at += U32(at);
    return at;
}
// The GUID is the first optional block behind the members. Accepts null, so a handle or slot
// without a type simply has no GUID.
const uint8_t* TypeGuid(const uint8_t* e) noexcept {
    return e && (Flags(e) & KEP_TYPEFLAG_GUID) ? AfterItems(e) : nullptr;
}
// A missing GUID on either side is no difference. Callers then fall back to comparing sizes.
bool Differ(const uint8_t* a, const uint8_t* b) noexcept { return a && b && std::memcmp(a, b, 16) != 0; }

// Enumeration values in entry order until visit answers true.
template <class Visit>
void Enums(const uint8_t* e, Visit visit) noexcept {
    const uint32_t flags = Flags(e);
    if (!(flags & KEP_TYPEFLAG_ENUMS)) return;
    // The enumeration values come last, so each optional block present has to be stepped over in
    // exactly this order. One wrong step would make the rest read as lengths.
    const uint8_t* at = AfterItems(e);
    if (flags & KEP_TYPEFLAG_GUID) at += 16;
    if (flags & KEP_TYPEFLAG_COPYMASK) at += SizeOf(e);
    if (flags & KEP_TYPEFLAG_METHODS) {
        const uint16_t n = U16(at);
        at += 2;
        for (uint16_t i = 0; i < n; ++i) at += U32(at);
    }
    if (flags & KEP_TYPEFLAG_ATTRIBUTES) {
        const uint16_t n = U16(at);
        at += 2;
        // Both length bytes come first, then the two texts with their zeros: lengths 3 and 5 give
        // 2 + 3 + 1 + 5 + 1 = 12 bytes.
        for (uint16_t i = 0; i < n; ++i) at += 2 + size_t{at[0]} + 1 + at[1] + 1;
    }
    const uint16_t n = U16(at);
    at += 2;
    for (uint16_t i = 0; i < n; ++i) {
        const uint8_t length = at[0];
        const uint8_t* value = at + 1 + length + 1;
        if (visit(reinterpret_cast<const char*>(at + 1), length, value)) return;
        // A value is as wide as the enumeration itself. A 3-letter name in a 2-byte enumeration
        // takes 1 + 3 + 1 + 2 = 7 bytes.
        at = value + SizeOf(e);
    }
}

// A type that only names another (an alias), or null.
const uint8_t* AliasTarget(const KepDatatypeIndex& types, const uint8_t* t) noexcept {
    // Dimensions or members mean the type describes its own layout, so its type name is not just
    // another name for it. A type that finds itself under that name yields null, which keeps
    // callers from looping on it.
    if (U16(t + 38) != 0 || U16(t + 40) != 0 || TypeNameLength(t) == 0) return nullptr;
    const uint8_t* target = types.Find(TypeNameOf(t), TypeNameLength(t));
    return target == t ? nullptr : target;
}

// Symbol entry: group 4, offset 8, size 12, flags 20, then the texts and the GUID.
uint16_t SymbolFlags(const uint8_t* s) noexcept { return U16(s + 20); }
const uint8_t* SymbolGuid(const uint8_t* s) noexcept {
    if (!(SymbolFlags(s) & KEP_SYMFLAG_GUID)) return nullptr;
    return s + KEP_SYMBOL_HEAD_BYTES + U16(s + 24) + 1 + U16(s + 26) + 1 + U16(s + 28) + 1;
}

// ---- path ----

void Cut(KepRestorePath& p, uint32_t length) noexcept {
    p.length = length;
    p.text[length] = 0;
}
bool Append(KepRestorePath& p, const char* text, size_t n) noexcept {
    if (p.length + n >= KEP_RESTORE_PATH_BYTES) return false;
    std::memcpy(p.text + p.length, text, n);
    Cut(p, p.length + static_cast<uint32_t>(n));
    return true;
}

// ---- leaf items ----

uint64_t Leaves(const KepDatatypeIndex& types, const uint8_t* t, int depth, uint32_t* visits) noexcept {
    // Past either limit the type counts as a single leaf, so types that contain each other still
    // come to an end.
    if (depth > KEP_MAX_TYPE_NESTING || ++*visits > kMaxVisits) return 1;
    if (Flags(t) & kTypeNoRestore) return 0;
    // Dimensions are handled before members: an array counts its element type once and multiplies,
    // so 2 x 3 elements of a type with 4 leaves give 24. An element type missing from the index
    // counts as one leaf per element.
    if (const uint16_t dims = U16(t + 38)) {
        uint64_t count = 1;
        for (uint16_t d = 0; d < dims && count <= kMaxLeaves; ++d) count *= U32(Dimensions(t) + size_t{d} * 8 + 4);
        const uint8_t* element = types.Find(TypeNameOf(t), TypeNameLength(t));
        const uint64_t each = element ? Leaves(types, element, depth + 1, visits) : 1;
        return count > kMaxLeaves || each > kMaxLeaves ? kMaxLeaves : count * each;
    }
    // A type without dimensions and members is one leaf itself. With members the sum starts at 0,
    // since only they hold values.
    uint64_t sum = U16(t + 40) ? 0 : 1;
    const uint8_t* item = FirstItem(t);
    for (uint16_t i = 0; i < U16(t + 40) && sum < kMaxLeaves; ++i, item += U32(item)) {
        // Members skips the same flags. If the two disagreed, a fully converted value would be
        // judged partly restored, or the reverse.
        if (Flags(item) & (KEP_TYPEFLAG_NOSTORAGE | kTypeNoRestore)) continue;
        const uint8_t* own = types.Find(TypeNameOf(item), TypeNameLength(item));
        sum += own ? Leaves(types, own, depth + 1, visits) : 1;
    }
    return sum < kMaxLeaves ? sum : kMaxLeaves;
}

uint64_t LeavesOf(const KepDatatypeIndex& types, const uint8_t* t) noexcept {
    uint32_t visits = 0;
    return t ? Leaves(types, t, 0, &visits) : 1;
}

uint32_t Verdict(uint64_t restored, uint64_t leaves) noexcept {
    // Of a new type with 5 leaves, 5 restored gives 0, 3 gives partly and none gives not found.
    // Leaves added since the save thus show up as partly restored.
    if (restored == 0) return KEP_RESTORE_NOT_FOUND;
    return restored >= leaves ? 0 : KEP_RESTORE_PARTLY;
}

// ---- conversion ----

const uint8_t* FindByGuid(const KepDatatypeIndex& types, const uint8_t* guid) noexcept {
    // Old types are looked up by GUID, because the name may by now belong to a different layout.
    // The scan is linear and takes the first match.
    for (uint32_t i = 0; i < types.Count(); ++i) {
        const uint8_t* e = types.Slots()[i].entry;
        const uint8_t* own = TypeGuid(e);
        if (own && std::memcmp(own, guid, 16) == 0) return e;
    }
    return nullptr;
}

// The visit counter lives in the conversion and is shared by all branches, so it limits the total
// work and not just one path. A call that is too deep fails before it is counted.
bool Spend(KepConversion& c, int depth) noexcept { return depth <= KEP_MAX_TYPE_NESTING && ++c.visits <= kMaxVisits; }

uint32_t Value(KepConversion& c, const uint8_t* old, const uint8_t* value, uint32_t length, int depth) noexcept;
uint32_t Array(KepConversion& c, const uint8_t* old, uint16_t d, const uint8_t* value, uint32_t length,
               int depth) noexcept;

// The handle of the path with what it names; 0 when either is missing.
uint32_t Resolve(KepConversion& c, KepRestoreElement* el) noexcept {
    // A non-zero result hands the handle to the caller, who must release it on each way out. If
    // the description fails it is released here, so 0 leaves nothing to clean up.
    const uint32_t h = c.host.GetHandle(c.path.text, c.path.length);
    if (!h) return 0;
    *el = KepRestoreElement{};
    if (c.host.Describe(h, el)) return h;
    c.host.Release(h);
    return 0;
}

// Leaf items written through a handle: all of the new type's.
uint32_t Written(KepConversion& c, uint32_t code, const KepRestoreElement& el) noexcept {
    // One successful write covers everything below the path, so it is credited with the full leaf
    // count of the new type. Without a known type that is 1.
    if (code != 0) return 0;
    const uint64_t n = LeavesOf(c.host.Types(), el.type);
    return n > 0xFFFFFFFF ? 0xFFFFFFFF : static_cast<uint32_t>(n);
}

// Old and new enumerations: the value of the same name.
uint32_t Enumeration(KepConversion& c, uint32_t h, const KepRestoreElement& el, const uint8_t* old,
                     const uint8_t* value, uint32_t length) noexcept {
    // Translates by name and not by number. With Green = 2 in the old type and Green = 5 in the
    // new one, a stored 2 finds the name Green and writes 5. The two widths may differ. A stored
    // number without an old name, or a name that is gone, writes nothing and returns 0.
    const uint32_t oldSize = SizeOf(old), newSize = SizeOf(el.type);
    if (oldSize > length || newSize != el.size) return 0;
    const uint64_t stored = ReadSizedInteger(value, oldSize, false);
    const char* name = nullptr;
    size_t nameLength = 0;
    Enums(old, [&](const char* n, uint8_t nl, const uint8_t* v) {
        if (ReadSizedInteger(v, oldSize, false) != stored) return false;
        name = n;
        nameLength = nl;
        return true;
    });
    const uint8_t* match = nullptr;
    if (name) {
        Enums(el.type, [&](const char* n, uint8_t nl, const uint8_t* v) {
            if (KepCompareNames(n, nl, name, nameLength) != 0) return false;
            match = v;
            return true;
        });
    }
    // match points at the value inside the new type's entry, which already has the new width and
    // can be written as it stands.
    return match ? Written(c, c.host.WriteValue(h, match, newSize), el) : 0;
}

// An old type without dimensions and members: what the path names now.
uint32_t Leaf(KepConversion& c, const uint8_t* old, const uint8_t* value, uint32_t length, int depth) noexcept {
    KepRestoreElement el;
    const uint32_t h = Resolve(c, &el);
    if (!h) return 0;
    uint32_t n = 0;
    const uint8_t* oldGuid = TypeGuid(old);
    // With differing GUIDs only two cases can be carried over, enumeration to enumeration and an
    // old alias. In all others nothing is written and 0 is returned.
    if (Differ(oldGuid, TypeGuid(el.type))) {
        if ((Flags(old) & KEP_TYPEFLAG_ENUMS) && (Flags(el.type) & KEP_TYPEFLAG_ENUMS)) {
            n = Enumeration(c, h, el, old, value, length);
        } else if (const uint8_t* target = AliasTarget(c.oldTypes, old)) {
            // An old alias: the type it named.
            c.host.Release(h);
            return Value(c, target, value, length, depth + 1);
        }
    } else if (el.bit) {
        // A single bit is taken from bit 0 of the stored byte, whatever the size of the old type.
        const uint8_t bit = length ? (value[0] & 1) : 0;
        n = length ? Written(c, c.host.WriteValue(h, &bit, 1), el) : 0;
    } else if (SizeOf(old) == el.size && el.size <= length) {
        // Types without GUIDs must at least agree on the size.
        n = Written(c, c.host.WriteValue(h, value, el.size), el);
    }
    c.host.Release(h);
    return n;
}

uint32_t Item(KepConversion& c, const uint8_t* item, const uint8_t* value, uint32_t length, int depth) noexcept {
    KepRestoreElement el;
    const uint32_t h = Resolve(c, &el);
    if (!h) return 0;
    // 64-bit on purpose: offset + size is compared with the length below and must not wrap around
    // in 32 bits.
    const uint64_t offset = U32(item + 20), size = U32(item + 16);
    uint32_t n = 0;
    const uint8_t* oldGuid = TypeGuid(item);
    if (Flags(item) & KEP_TYPEFLAG_BITITEM) {
        // Offset and size in bits: one bit goes to one bit.
        if (size == 1 && el.bit && offset / 8 < length) {
            // For a bit member at offset 11 this reads byte 1, bit 3.
            const uint8_t bit = (value[offset / 8] >> (offset % 8)) & 1;
            n = Written(c, c.host.WriteValue(h, &bit, 1), el);
        }
    } else if (offset + size <= length) {
        if (Differ(oldGuid, TypeGuid(el.type))) {
            // Value resolves the same path again and takes its own handle, so this one is given
            // back first. The old type then reads only the member's own bytes, starting at its
            // offset.
            c.host.Release(h);
            const uint8_t* old = FindByGuid(c.oldTypes, oldGuid);
            return old ? Value(c, old, value + offset, static_cast<uint32_t>(size), depth + 1) : 0;
        }
        if (el.bit) {
            const uint8_t bit = size ? (value[offset] & 1) : 0;
            n = size ? Written(c, c.host.WriteValue(h, &bit, 1), el) : 0;
        } else if (size == el.size) {
            n = Written(c, c.host.WriteValue(h, value + offset, el.size), el);
        }
    }
    c.host.Release(h);
    return n;
}

uint32_t Members(KepConversion& c, const uint8_t* old, const uint8_t* value, uint32_t length, int depth) noexcept {
    const uint32_t base = c.path.length;
    // The dot stays in the path for the whole loop, and each round cuts back to just behind it.
    // From "MAIN.fb" the paths become "MAIN.fb.a", then "MAIN.fb.b".
    if (!Append(c.path, ".", 1)) return 0;
    uint32_t n = 0;
    const uint8_t* item = FirstItem(old);
    for (uint16_t i = 0; i < U16(old + 40); ++i, item += U32(item)) {
        if (Flags(item) & (KEP_TYPEFLAG_NOSTORAGE | kTypeNoRestore)) continue;
        // An exhausted budget ends the loop, while a name that does not fit into the path only
        // skips its member.
        if (!Spend(c, depth)) break;
        Cut(c.path, base + 1);
        if (!Append(c.path, NameOf(item), NameLength(item))) continue;
        n += Item(c, item, value, length, depth);
    }
    // Callers build on the path they passed in, so it must leave here as it came.
    Cut(c.path, base);
    return n;
}

uint32_t Value(KepConversion& c, const uint8_t* old, const uint8_t* value, uint32_t length, int depth) noexcept {
    if (!old || !Spend(c, depth)) return 0;
    // Never read beyond the old type, even if more bytes were stored. A shorter value is kept
    // short, and what lies beyond its end is not restored.
    if (SizeOf(old) < length) length = SizeOf(old);
    // An array is taken apart before members are looked at, and its element type then comes back
    // through Value. What has neither dimensions nor members is written or translated as one leaf.
    if (U16(old + 38) != 0) return Array(c, old, 0, value, length, depth);
    if (U16(old + 40) != 0) return Members(c, old, value, length, depth);
    return Leaf(c, old, value, length, depth);
}

uint32_t Array(KepConversion& c, const uint8_t* old, uint16_t d, const uint8_t* value, uint32_t length,
               int depth) noexcept {
    const uint16_t dims = U16(old + 38);
    if (d >= dims || !Spend(c, depth)) return 0;
    uint64_t product = 1;
    // Elements up to and including this dimension, so that dividing the total size gives the bytes
    // of one step. For 2 x 3 elements of 2 bytes, 12 bytes in all, dimension 0 steps by 6 and
    // dimension 1 by 2.
    for (uint16_t k = 0; k <= d; ++k) product *= U32(Dimensions(old) + size_t{k} * 8 + 4);
    const uint8_t* dim = Dimensions(old) + size_t{d} * 8;
    const uint32_t lower = U32(dim), count = U32(dim + 4);
    // Each element must have bytes of its own inside the stored value.
    const uint64_t row = product ? SizeOf(old) / product : 0;
    if (count == 0 || row == 0) return 0;
    const bool last = d + 1 == dims;
    // Only the last dimension reaches real elements. The outer ones recurse into the same entry
    // with the next dimension and need no element type.
    const uint8_t* element = last ? c.oldTypes.Find(TypeNameOf(old), TypeNameLength(old)) : nullptr;
    if (last && !element) return 0;
    const uint32_t base = c.path.length;
    uint32_t n = 0;
    // A row is converted only if it lies completely inside the stored bytes, so a truncated value
    // restores its leading elements.
    for (uint32_t i = 0; i < count && (uint64_t{i} + 1) * row <= length && c.visits < kMaxVisits; ++i) {
        char index[16];
        // The index text grows with the dimensions: "[1," from the first and "2]" from the last
        // make "[1,2]". Lower bounds may be negative, so the sum is printed signed: lower -2 with
        // i = 3 gives 1.
        const int w = std::snprintf(index, sizeof(index), "%s%d%c", d == 0 ? "[" : "",
                                    static_cast<int32_t>(lower + i), last ? ']' : ',');
        Cut(c.path, base);
        if (w <= 0 || !Append(c.path, index, static_cast<size_t>(w))) break;
        const uint8_t* at = value + uint64_t{i} * row;
        n += last ? Value(c, element, at, static_cast<uint32_t>(row), depth + 1)
                  : Array(c, old, static_cast<uint16_t>(d + 1), at, static_cast<uint32_t>(row), depth + 1);
    }
    Cut(c.path, base);
    return n;
}

// ---- records ----

uint32_t Convert(KepRestoreHost& host, const KepDatatypeIndex* oldTypes, KepRestorePath& path,
                 const KepRestoreRecord& r, const uint8_t* newType) noexcept {
    KepConversion c{host, *oldTypes, path};
    const uint32_t length = path.length;
    const uint32_t n = ConvertValue(c, r.guid, r.data, r.dataSize);
    // RestoreRecord places later records by lengths into this text, so the path must name the
    // record again.
    Cut(path, length);
    return Verdict(n, LeavesOf(host.Types(), newType));
}

// A value saved with another type: converted through the old types, or
// refused without them (its bytes would land in the wrong members).
uint32_t Changed(KepRestoreHost& host, const KepDatatypeIndex* oldTypes, KepRestorePath& path,
                 const KepRestoreRecord& r, const uint8_t* newType) noexcept {
    // KepRestoreImage passes no old types, so there a changed type always ends here.
    if (!oldTypes || oldTypes->Count() == 0) return KEP_RESTORE_INCOMPATIBLE;
    return Convert(host, oldTypes, path, r, newType);
}

uint32_t WholeSymbol(KepRestoreHost& host, const KepRestoreRecord& r, KepRestorePath& path,
                     const KepDatatypeIndex* oldTypes) noexcept {
    // Cleared first, so that a symbol not found leaves no slot behind and RestoreRecord drops the
    // elements that follow it.
    path.slot = nullptr;
    path.depth = 0;
    Cut(path, 0);
    if (!Append(path, r.name, r.nameLength)) return KEP_RESTORE_NOT_FOUND;
    KepSymbolSlot* slot = host.FindSymbol(path.text, path.length);
    if (!slot || (SymbolFlags(slot->entry) & kSymbolHidden)) return KEP_RESTORE_NOT_FOUND;
    path.slot = slot;
    // Both start at the symbol's name: an index and a first-level member are each appended
    // directly to it.
    path.owner[0] = path.element[0] = static_cast<uint16_t>(path.length);
    // A container has no value of its own to write. It returns before the persistence check, since
    // its elements are checked one by one.
    if (r.flags & KEP_RECORD_CONTAINER) return 0;
    const uint8_t* s = slot->entry;
    if (!(SymbolFlags(s) & kSymbolPersistent)) return KEP_RESTORE_NOT_PERSISTENT;
    if (Differ(r.guid, SymbolGuid(s))) return Changed(host, oldTypes, path, r, slot->type);

    const uint32_t size = U32(s + 12);
    const bool bit = (SymbolFlags(s) & kSymbolBit) || r.dataSize == 0;
    // Passes the wanted length in and gets the mapped length back. A bit needs only the one byte
    // that holds it.
    uint32_t mapped = bit ? 1 : size;
    auto* at = static_cast<uint8_t*>(host.MapAddress(U32(s + 4), U32(s + 8), &mapped));
    if (!at) return 0;
    if (bit) {
        if (r.dataRoom == 0) return KEP_RESTORE_DIFFERENT_SIZE;
        // Offset 13 gives bit 5, mask 0x20. The byte is read, changed and written under the lock
        // because its other bits belong to other data.
        const uint8_t mask = static_cast<uint8_t>(1u << (U32(s + 8) % 8));
        host.Lock();
        *at = static_cast<uint8_t>((r.data[0] & 1) ? (*at | mask) : (*at & ~mask));
        host.Unlock();
        return 0;
    }
    // More bytes than the symbol holds would land behind it.
    if (r.dataSize != size) return KEP_RESTORE_DIFFERENT_SIZE;
    if (mapped < size || !slot->type || (Flags(slot->type) & kTypeNoRestore)) return 0;
    host.Lock();
    const uint32_t code = WriteTyped(host.Types(), slot->type, at, r.data, size);
    host.Unlock();
    return KepCodeToResult(code);
}

// The record's own item in the type of what its parent path names: members
// carry the persistent flag, their types need not.
bool PersistentItem(KepRestoreHost& host, const KepRestoreRecord& r, const KepRestorePath& path) noexcept {
    // Only a member record, ".name", has an item in its parent. An index record does not and fails
    // here.
    if (r.level == 0 || r.nameLength < 2 || r.name[0] != '.') return false;
    // The path already includes this record, so the parent is its leading part, up to the end
    // recorded one level higher.
    const uint32_t h = host.GetHandle(path.text, path.element[r.level - 1]);
    if (!h) return false;
    KepRestoreElement parent{};
    const bool described = host.Describe(h, &parent);
    host.Release(h);
    const uint8_t* t = described ? parent.type : nullptr;
    // An alias has no members of its own, so aliases are followed to the type that lists them. The
    // count keeps aliases that name each other from looping forever.
    for (int i = 0; t && i < KEP_MAX_TYPE_NESTING && U16(t + 40) == 0; ++i) t = AliasTarget(host.Types(), t);
    const KepDatatypeSlot* slot = t ? host.Types().FindSlot(NameOf(t), NameLength(t)) : nullptr;
    const uint8_t* item = slot ? KepDatatypeIndex::FindItem(*slot, r.name + 1, r.nameLength - 1u) : nullptr;
    return item && (Flags(item) & KEP_TYPEFLAG_PERSISTENT);
}

uint32_t Element(KepRestoreHost& host, const KepRestoreRecord& r, KepRestorePath& path,
                 const KepDatatypeIndex* oldTypes) noexcept {
    const uint32_t h = host.GetHandle(path.text, path.length);
    if (!h) return 0;
    // Only handles with this bit are written through. Others are given back and the record is
    // passed over with 0, which the tally does not report.
    if (!(h & kDynamicHandle)) {
        host.Release(h);
        return 0;
    }
    KepRestoreElement el{};
    uint32_t result;
    if (!host.Describe(h, &el) || !el.type) {
        result = KEP_RESTORE_NOT_FOUND;
    } else if (!(Flags(el.type) & KEP_TYPEFLAG_PERSISTENT) && !PersistentItem(host, r, path)) {
        result = KEP_RESTORE_NOT_PERSISTENT;
    } else if (Differ(r.guid, TypeGuid(el.type))) {
        result = Changed(host, oldTypes, path, r, el.type);
    } else {
        result = KepCodeToResult(host.WriteValue(h, r.data, r.dataSize));
    }
    host.Release(h);
    return result;
}

// ---- archives ----

// Bytes appended to a block that grows as they arrive, so a hostile length
// costs no more memory than the archive delivers.
class Block {
public:
    ~Block() { MemFree(bytes_); }
    bool Read(CKepArchive& archive, size_t at, uint32_t n) noexcept {
        size_t done = 0;
        while (done < n) {
            // Each step at most doubles what has already arrived. A length of 20000 from position
            // 0 is read as 4096, 4096, 8192 and 3616 bytes.
            const size_t chunk = std::min<size_t>(n - done, std::max<size_t>(4096, at + done));
            if (!Reserve(at + done + chunk)) return false;
            if (archive.Read(bytes_ + at + done, static_cast<uint32_t>(chunk)) != chunk) return false;
            done += chunk;
        }
        return true;
    }
    bool Reserve(size_t n) noexcept {
        if (n <= capacity_) return true;
        void* grown = MemRealloc(bytes_, n);
        // On failure the old block stays valid and is still freed by the destructor.
        if (!grown) return false;
        bytes_ = static_cast<uint8_t*>(grown);
        capacity_ = n;
        return true;
    }
    uint8_t* Bytes() noexcept { return bytes_; }
    // Hands the block to the caller, who must free it with MemFree. The object is empty afterwards
    // and can be used again.
    uint8_t* Take() noexcept {
        uint8_t* b = bytes_;
        bytes_ = nullptr;
        capacity_ = 0;
        return b;
    }

private:
    uint8_t* bytes_ = nullptr;
    size_t capacity_ = 0;
};

const char* Reason(uint32_t result) noexcept {
    switch (result) {
        case KEP_RESTORE_DIFFERENT_SIZE: return " Symbol has different size.";
        case KEP_RESTORE_INCOMPATIBLE: return " Symbol type incompatible.";
        case KEP_RESTORE_NOT_FOUND: return " Symbol not found.";
        case KEP_RESTORE_NOT_PERSISTENT: return " Symbol not persistent anymore.";
        default: return "";
    }
}

// Keeps the first record not restored and the first partly restored.
class Tally {
public:
    // Call it directly after RestoreRecord: the name is copied from the path as that left it, and
    // the next record changes it. The copy includes the terminating zero.
    void Add(uint32_t result, const KepRestorePath& path) noexcept {
        ++summary.records;
        if (result == 0) return;
        const bool partly = result == KEP_RESTORE_PARTLY;
        uint32_t& count = partly ? summary.partly : summary.notRestored;
        if (count++ == 0) {
            std::memcpy(partly ? partlyName_ : notName_, path.text, path.length + 1);
            if (!partly) firstCode_ = result;
        }
    }
    void Report(KepRestoreHost& host) const noexcept {
        if (summary.notRestored) Message(host, notName_, "not restored", Reason(firstCode_), summary.notRestored);
        if (summary.partly) Message(host, partlyName_, "partly restored", "", summary.partly);
    }
    KepRestoreSummary summary;

private:
    static void Message(KepRestoreHost& host, const char* name, const char* what, const char* reason,
                        uint32_t count) noexcept {
        char text[KEP_RESTORE_PATH_BYTES + 160];
        int n = std::snprintf(text, sizeof(text), "Persistent data of symbol '%s' %s.%s", name, what, reason);
        if (n > 0 && static_cast<size_t>(n) < sizeof(text)) {
            if (count == 2)
                std::snprintf(text + n, sizeof(text) - n, " Another symbol also %s.", what);
            else if (count > 2)
                std::snprintf(text + n, sizeof(text) - n, " %d further symbols also %s.", static_cast<int>(count - 1),
                              what);
        }
        host.Report(text);
    }

    char notName_[KEP_RESTORE_PATH_BYTES] = {};
    char partlyName_[KEP_RESTORE_PATH_BYTES] = {};
    uint32_t firstCode_ = 0;
};

}  // namespace

// Layout: length, data size, flags and name length, then the name padded to 4 bytes, the data, and
// the GUID if flagged. The pointers in out refer into bytes and last only as long as that buffer.
// On false, out is left untouched.
bool KepReadRestoreRecord(const uint8_t* bytes, size_t available, KepRestoreRecord* out) noexcept {
    if (!bytes || available < KEP_RECORD_HEAD_BYTES) return false;
    const uint32_t length = U32(bytes);
    if (length < KEP_RECORD_HEAD_BYTES || length > available) return false;
    KepRestoreRecord r{};
    r.length = length;
    r.dataSize = U32(bytes + 4);
    r.flags = U16(bytes + 8);
    r.level = r.flags & KEP_RESTORE_MAX_LEVEL;
    r.nameLength = U16(bytes + 10);
    uint64_t room = length - KEP_RECORD_HEAD_BYTES;
    // The terminating zero counts before rounding up: a 5-letter name takes 8 bytes, and so does
    // one of 7.
    const uint64_t nameArea = (uint64_t{r.nameLength} + 1 + 3) & ~uint64_t{3};
    if (nameArea > room) return false;
    room -= nameArea;
    if (r.flags & KEP_RECORD_GUID) {
        if (room < 16) return false;
        room -= 16;
        // The GUID is taken from the end of the record and not from behind the data, so padding
        // after the data does no harm.
        r.guid = bytes + length - 16;
    }
    if (r.dataSize > room) return false;
    r.name = reinterpret_cast<const char*>(bytes + KEP_RECORD_HEAD_BYTES);
    r.data = bytes + KEP_RECORD_HEAD_BYTES + nameArea;
    // Room can exceed dataSize. A bit symbol may be stored with size 0 and still have its byte
    // here, which is why WholeSymbol tests the room.
    r.dataRoom = static_cast<uint32_t>(room);
    *out = r;
    return true;
}

// Records must come in stored order with the same path. After "MAIN.fb", ".arr" at level 1 gives
// "MAIN.fb.arr", "[1]" at level 1 gives "MAIN.fb.arr[1]" and ".x" at level 2 gives
// "MAIN.fb.arr[1].x". A following "[2]" at level 1 cuts back to the owner and gives
// "MAIN.fb.arr[2]".
uint32_t RestoreRecord(KepRestoreHost& host, const uint8_t* record, size_t available, KepRestorePath& path,
                       const KepDatatypeIndex* oldTypes) noexcept {
    KepRestoreRecord r;
    if (!KepReadRestoreRecord(record, available, &r)) {
        // Whatever follows must not land in the symbol before it.
        if (!record || available < KEP_RECORD_HEAD_BYTES || (U16(record + 8) & KEP_RESTORE_MAX_LEVEL) == 0) {
            path.slot = nullptr;
            Cut(path, 0);
        }
        return KEP_RESTORE_NOT_FOUND;
    }
    const bool element = r.nameLength != 0 && r.name[0] == '[';
    if (r.level == 0 && !element) return WholeSymbol(host, r, path, oldTypes);
    // The missing symbol was already counted by its own record, so its elements return 0 and are
    // not counted again.
    if (!path.slot) return 0;
    // Elements follow their owner at its own level; members go one level down.
    const bool placed = element ? r.level <= path.depth : r.level <= path.depth + 1;
    if (placed) Cut(path, element ? path.owner[r.level] : path.element[r.level - 1]);
    if (!placed || !Append(path, r.name, r.nameLength)) {
        // Nothing below this record can be placed either.
        if (r.level == 0)
            path.slot = nullptr;
        else if (path.depth >= r.level)
            path.depth = r.level - 1u;
        return KEP_RESTORE_NOT_FOUND;
    }
    // An index leaves the owner alone, so the next index replaces it instead of being appended to
    // it.
    if (!element) path.owner[r.level] = static_cast<uint16_t>(path.length);
    path.element[r.level] = static_cast<uint16_t>(path.length);
    // Moving back up also lowers the depth, which makes the lengths stored for deeper levels
    // unreachable until they are set again.
    path.depth = r.level;
    if (r.flags & KEP_RECORD_CONTAINER) return 0;
    return Element(host, r, path, oldTypes);
}

// Returns the number of new leaves written, 0 if the old types do not have this GUID. The visits
// add up in c, so several calls with one conversion share the budget.
uint32_t ConvertValue(KepConversion& c, const uint8_t* guid, const uint8_t* value, uint32_t length) noexcept {
    if (!guid || !value) return 0;
    return Value(c, FindByGuid(c.oldTypes, guid), value, length, 0);
}

uint32_t ConvertArray(KepConversion& c, const uint8_t* arrayType, uint16_t dimension, const uint8_t* value,
                      uint32_t length) noexcept {
    if (!arrayType || !value) return 0;
    return Array(c, arrayType, dimension, value, length, 0);
}

uint64_t KepLeafCount(const KepDatatypeIndex& types, const uint8_t* type) noexcept { return LeavesOf(types, type); }

// ---- old data types ----

void KepOldDatatypes::Clear() noexcept {
    // The index was built over entries_, so it is emptied before that memory is freed.
    index_.Clear();
    MemFree(entries_);
    entries_ = nullptr;
    bytes_ = 0;
}

bool KepOldDatatypes::Load(CKepArchive& archive) noexcept {
    Clear();
    uint32_t count = 0, bytes = 0;
    if (archive.Read(&count, 4) != 4 || archive.Read(&bytes, 4) != 4) return false;
    // An archive without old types is valid and leaves the index empty. Changed then treats it
    // like no index at all.
    if (count == 0) return true;
    Block block;
    // The check must come before the index is built, because the entry accessors trust the lengths
    // they find. Until it has passed, the block owns the memory and frees it on failure.
    if (!block.Read(archive, 0, bytes) || !KepCheckDatatypeArea(block.Bytes(), bytes, count)) return false;
    entries_ = block.Take();
    bytes_ = bytes;
    if (index_.Build(entries_, count)) return true;
    Clear();
    return false;
}

// ---- loops ----

KepRestoreSummary KepRestoreArchive(CKepArchive& archive, KepRestoreHost& host,
                                    const KepDatatypeIndex* oldTypes) noexcept {
    Tally tally;
    uint32_t count = 0, bytes = 0;
    if (archive.Read(&count, 4) != 4 || archive.Read(&bytes, 4) != 4 || bytes == 0) return tally.summary;
    // One path serves all records, since each element is placed relative to those before it.
    auto* path = QxNew<KepRestorePath>();
    if (!path) return tally.summary;
    Block record;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t length = 0;
        if (archive.Read(&length, 4) != 4) break;
        if (length < KEP_RECORD_HEAD_BYTES) {
            // Too short to be a record: stepped over.
            if (length > 4 && archive.Read(nullptr, length - 4) != length - 4) break;
            continue;
        }
        // The length is already read, so the rest goes in behind it and the length is put back in
        // front, as KepReadRestoreRecord expects it. A short read ends the loop, because the start
        // of the next record is then unknown.
        if (!record.Reserve(4) || !record.Read(archive, 4, length - 4)) break;
        std::memcpy(record.Bytes(), &length, 4);
        tally.Add(RestoreRecord(host, record.Bytes(), length, *path, oldTypes), *path);
    }
    QxDelete(path);
    tally.Report(host);
    return tally.summary;
}

KepRestoreSummary KepRestoreImage(KepRestoreHost& host, const uint8_t* records, uint32_t count,
                                  uint32_t bytes) noexcept {
    KepRestoreSummary summary;
    auto* path = QxNew<KepRestorePath>();
    if (!path) return summary;
    size_t at = 0;
    KepRestoreRecord r;
    // The first unreadable record ends the loop, since only its length would lead to the next one.
    for (uint32_t i = 0; i < count && KepReadRestoreRecord(records + at, bytes - at, &r); ++i, at += r.length) {
        // Marked records are neither restored nor counted, and they do not touch the path.
        if (r.flags & KEP_RECORD_MARK) continue;
        const uint32_t result = RestoreRecord(host, records + at, r.length, *path, nullptr);
        ++summary.records;
        if (result == KEP_RESTORE_PARTLY)
            ++summary.partly;
        else if (result != 0)
            ++summary.notRestored;
    }
    QxDelete(path);
    return summary;
}

void KepRefreshImage(KepRestoreHost& host, uint8_t* records, uint8_t* addresses, uint32_t count, uint32_t bytes,
                     void (*beforeCopy)(void* context), void* context) noexcept {
    // Both passes visit the same value records.
    const auto each = [&](auto visit) {
        size_t at = 0;
        KepRestoreRecord r;
        // i counts containers and empty records too, because the address records run parallel to
        // all records and not just to those with a value.
        for (uint32_t i = 0; i < count && KepReadRestoreRecord(records + at, bytes - at, &r); ++i, at += r.length) {
            if (!(r.flags & KEP_RECORD_CONTAINER) && r.dataSize != 0)
                visit(r, const_cast<uint8_t*>(r.data), r.dataSize, addresses + size_t{i} * KEP_ADDRESS_RECORD_BYTES);
        }
    };
    // A bit symbol (or a bit address) keeps its bit in bit 0, where the restore takes it from.
    const auto isBit = [&](const KepRestoreRecord& r, uint32_t group, uint32_t offset) {
        if (IsBitAddress(group, offset)) return true;
        // Only whole symbols can be looked up by their bare name. For elements the address alone
        // decides.
        if (r.level != 0 || r.nameLength >= KEP_RESTORE_PATH_BYTES || r.name[r.nameLength] != 0) return false;
        const KepSymbolSlot* slot = host.FindSymbol(r.name, r.nameLength);
        return slot && (SymbolFlags(slot->entry) & kSymbolBit);
    };
    // An address record holds group, offset and, at byte 8, the mapped pointer. Pointers are
    // looked up before the lock is taken and kept for later calls, so the lock covers little more
    // than the copying. What is mapped too short stays 0 and is tried again next time.
    each([&](const KepRestoreRecord&, uint8_t*, uint32_t size, uint8_t* address) {
        uint64_t kept;
        std::memcpy(&kept, address + 8, 8);
        if (kept) return;
        uint32_t length = size;
        void* p = host.MapAddress(U32(address), U32(address + 4), &length);
        kept = p && length >= size ? static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)) : 0;
        std::memcpy(address + 8, &kept, 8);
    });
    if (beforeCopy) beforeCopy(context);
    host.Lock();
    each([&](const KepRestoreRecord& r, uint8_t* data, uint32_t size, uint8_t* address) {
        uint64_t kept;
        std::memcpy(&kept, address + 8, 8);
        const auto* from = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(kept));
        const uint32_t group = U32(address), offset = U32(address + 4);
        if (!from) {
            // An address that could not be mapped stores zeros, so no value from an earlier
            // refresh survives.
            std::memset(data, 0, size);
        } else if (isBit(r, group, offset)) {
            std::memset(data, 0, size);
            // Offset 13 with a live byte of 0x20 stores 1, and the remaining bytes stay 0.
            data[0] = (*from >> (offset % 8)) & 1;
        } else {
            std::memcpy(data, from, size);
        }
    });
    host.Unlock();
}
