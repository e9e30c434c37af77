/*
 * Finds data types and their sub-items by name, and walks type trees to list persistent items,
 * copy values member by member and list interface pointers. The index keeps sorted pointers into
 * entries owned by the caller, which must stay in place while the index is used. The walks resolve
 * type names through that index and recurse into members and array elements. Listing runs one walk
 * class twice, first without a cursor to count, then with one to write. Nesting depth and a budget
 * of visits bound the recursion, since entries may name types that contain themselves.
 */
#include "framework/protocol/keptypeindex.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolrules.h"
#include "framework/qxmem.h"

namespace {

const char* NameOf(const uint8_t* e) noexcept { return reinterpret_cast<const char*>(e + KEP_TYPE_HEAD_BYTES); }
uint16_t NameLength(const uint8_t* e) noexcept { return KepEntryU16(e + 32); }
const char* TypeNameOf(const uint8_t* e) noexcept { return NameOf(e) + NameLength(e) + 1; }
uint16_t TypeNameLength(const uint8_t* e) noexcept { return KepEntryU16(e + 34); }
// Skips name, type name and a third text, each with its NUL. What follows are pairs of 4-byte
// lower bound and element count, 8 bytes per dimension.
const uint8_t* Dimensions(const uint8_t* e) noexcept {
    return e + KEP_TYPE_HEAD_BYTES + NameLength(e) + 1 + TypeNameLength(e) + 1 + KepEntryU16(e + 36) + 1;
}
const uint8_t* FirstItem(const uint8_t* e) noexcept { return Dimensions(e) + size_t{KepEntryU16(e + 38)} * 8; }
// The GUID has no stored offset: it lies behind the last sub-item and is reached by adding up the
// sub-items' lengths.
const uint8_t* GuidOf(const uint8_t* e) noexcept {
    if (!(KepEntryU32(e + 28) & KEP_TYPEFLAG_GUID)) return nullptr;
    const uint8_t* at = FirstItem(e);
    for (uint16_t i = 0; i < KepEntryU16(e + 40); ++i) at += KepEntryU32(at);
    return at;
}


// Compares exact bytes, unlike the lookups by name, which ignore case.
bool StartsWith(const uint8_t* e, const char* prefix) noexcept {
    const size_t n = std::strlen(prefix);
    return NameLength(e) >= n && std::memcmp(NameOf(e), prefix, n) == 0;
}

constexpr uint32_t kMaxRecords = 0x100000;  // a walk never lists more (a hostile element count)
constexpr size_t kMaxElementName = 256;

// One walk for both passes, so the write pass writes what the count pass counted.
class Walk {
public:
    // A null cursor makes this a counting walk: count and size grow, but nothing is written.
    Walk(const KepDatatypeIndex& types, KepPersistentCursor* cursor) noexcept : types_(types), cursor_(cursor) {}

    // Lists the persistent items below a type placed at group and offset. Records of its direct
    // members carry level + 1; resolving an alias changes neither level nor address, only the
    // depth that ends circular names.
    void Type(uint32_t level, const uint8_t* t, uint32_t group, uint32_t offset, int depth) noexcept {
        // Types that contain themselves several times over would take for ever: a budget of visits.
        if (!t || ++visits_ > kMaxRecords || depth > KEP_MAX_TYPE_NESTING) return;
        const uint16_t dims = KepEntryU16(t + 38), items = KepEntryU16(t + 40);
        if (dims == 0 && items == 0) {
            // Pointers and references end the walk, as their target is not stored inside the
            // symbol. The test looks at the entry's own name, while the lookup below uses its type
            // name.
            if (TypeNameLength(t) == 0 || StartsWith(t, "POINTER TO ") || StartsWith(t, "REFERENCE TO ")) return;
            Type(level, types_.Find(TypeNameOf(t), TypeNameLength(t)), group, offset, depth + 1);
            return;
        }
        const uint8_t* item = FirstItem(t);
        for (uint16_t i = 0; i < items; ++i, item += KepEntryU32(item)) {
            const uint32_t flags = KepEntryU32(item + 28);
            if (flags & KEP_TYPEFLAG_NOSTORAGE) continue;
            const uint32_t at = offset + KepEntryU32(item + 20);
            if (flags & KEP_TYPEFLAG_PERSISTENT) {
                // The level is kept to the low ten bits of the flag word, so that a deep level
                // cannot spill into the flag bits above: level 0x3FF wraps to 0 for its members.
                uint16_t recordFlags = static_cast<uint16_t>((level + 1) & 0x3FF);
                if (flags & KEP_TYPEFLAG_PERSISTENT_MARK) recordFlags |= KEP_RECORD_MARK;
                KepSymbolAddress address{group, at, false};
                if (flags & KEP_TYPEFLAG_BITITEM) {
                    // Its offset counts bits: the record names that bit, not a byte as far on
                    // (an address that cannot name it is left unusable).
                    address = KepSymbolAddress{group, offset, false};
                    AddBitIndex(address, KepEntryU32(item + 20));
                }
                Record(recordFlags, true, NameOf(item), NameLength(item), KepEntryU32(item + 16), GuidOf(item),
                       address.group, address.offset);
                // A persistent item is recorded whole, with its full size; its own type is not
                // searched for further items.
                continue;
            }
            // An item that is not persistent itself matters only when its type is flagged as
            // holding persistent items. An unknown type is passed over.
            const uint8_t* own = types_.Find(TypeNameOf(item), TypeNameLength(item));
            if (!own || !(KepEntryU32(own + 28) & KEP_TYPEFLAG_PERSISTENT)) continue;
            // The container's record goes out before those of its content, so a parent precedes
            // its children in the image.
            Record(static_cast<uint16_t>(((level + 1) & 0x3FF) | KEP_RECORD_CONTAINER), true, NameOf(item),
                   NameLength(item), 0, nullptr, 0, 0);
            Type(level + 1, own, group, at, depth + 1);
        }
        if (dims != 0) {
            char name[kMaxElementName] = "[";
            // The name starts as "[" with length 1. A null element, from an unknown type or a
            // dimension of none, makes Array return at once.
            Array(level, name, 1, t, Element(t, 0), 0, 1, group, offset, depth);
        }
    }

    // The elements of one array dimension and the ones after it, their
    // names behind the given text (as "[" or "[1," and so on).
    void Rows(uint32_t level, const char* prefix, const uint8_t* t, uint16_t d, uint32_t group,
              uint32_t offset) noexcept {
        const size_t length = prefix ? std::strlen(prefix) : 0;
        // Refuses a missing type, a dimension the type does not have, and a prefix that leaves no
        // room in the name buffer.
        if (!t || d >= KepEntryU16(t + 38) || length >= kMaxElementName) return;
        char name[kMaxElementName];
        std::memcpy(name, prefix, length);
        // Counts the elements of the dimensions before d, because Array divides the size of the
        // whole type. An earlier dimension of 0 counts as 1 so that it does not wipe out the
        // product.
        uint64_t product = 1;
        for (uint16_t k = 0; k < d; ++k) {
            const uint32_t elements = KepEntryU32(Dimensions(t) + size_t{k} * 8 + 4);
            product *= elements ? elements : 1;
        }
        Array(level, name, length, t, Element(t, d), d, product, group, offset, 0);
    }

    // Both passes keep these totals. The count also limits the list, so the write pass stops at
    // the same record as the count pass.
    uint32_t count = 0;
    uint64_t size = 0;

private:
    // The element type of an array whose dimensions from d on hold elements;
    // null when they list nothing (no such type, a dimension of none), so
    // such rows are never walked one by one.
    const uint8_t* Element(const uint8_t* t, uint16_t d) const noexcept {
        for (uint16_t k = d; k < KepEntryU16(t + 38); ++k)
            if (KepEntryU32(Dimensions(t) + size_t{k} * 8 + 4) == 0) return nullptr;
        return types_.Find(TypeNameOf(t), TypeNameLength(t));
    }

    // Walks dimension d and recurses for the ones behind it. All levels share one name buffer and
    // overwrite the text from length on: bounds starting at 1 and 0 with two elements each give
    // "[1,0]", "[1,1]", "[2,0]", "[2,1]".
    void Array(uint32_t level, char* name, size_t length, const uint8_t* t, const uint8_t* element, uint16_t d,
               uint64_t product, uint32_t group, uint32_t offset, int depth) noexcept {
        if (!element) return;
        const uint16_t dims = KepEntryU16(t + 38);
        const uint8_t* dim = Dimensions(t) + size_t{d} * 8;
        const uint32_t lower = KepEntryU32(dim), elements = KepEntryU32(dim + 4);
        // With this dimension included, the division gives the bytes one index step covers here. A
        // 2 x 3 array of 24 bytes steps 24 / 2 = 12 per row and 24 / 6 = 4 per element, so the
        // last element lies at 12 + 8 = 20.
        product *= elements;
        // (Counts of many dimensions may wrap to 0.)
        const uint32_t elementSize = product ? static_cast<uint32_t>(KepEntryU32(t + 16) / product) : 0;
        for (uint32_t i = 0; i < elements && count < kMaxRecords && visits_ < kMaxRecords; ++i) {
            // Lower bounds are signed: a stored 0xFFFFFFFF prints as -1, and the next element as
            // 0.
            const int n = std::snprintf(name + length, kMaxElementName - length, "%d%c",
                                        static_cast<int32_t>(lower + i), d + 1 == dims ? ']' : ',');
            // A name that no longer fits ends this row. The text does not depend on the pass, so
            // counting and writing stop at the same element.
            if (n < 0 || static_cast<size_t>(n) >= kMaxElementName - length) return;
            const uint32_t at = offset + i * elementSize;
            if (d + 1 < dims) {
                // A row lists nothing itself: it still spends the budget, or empty inner rows never end.
                ++visits_;
                Array(level, name, length + static_cast<size_t>(n), t, element, static_cast<uint16_t>(d + 1), product,
                      group, at, depth);
                continue;
            }
            // An element carries the level of the array itself and no leading dot; its members
            // follow one level deeper.
            Record(static_cast<uint16_t>((level & 0x3FF) | KEP_RECORD_CONTAINER), false, name,
                   length + static_cast<size_t>(n), 0, nullptr, 0, 0);
            Type(level, element, group, at, depth + 1);
        }
    }

    // A record and its address record ({0, 0} for a container).
    void Record(uint16_t flags, bool dotted, const char* name, size_t nameLength, uint32_t dataSize,
                const uint8_t* guid, uint32_t group, uint32_t offset) noexcept {
        // Beyond the limit records are dropped without an error, in both passes alike.
        if (count >= kMaxRecords) return;
        const size_t fullName = nameLength + (dotted ? 1 : 0);
        // The dot counts as part of the name: "ab" with its dot and NUL takes exactly 4 bytes,
        // "abc" takes 8.
        const uint32_t nameArea = static_cast<uint32_t>((fullName + 1 + 3) & ~size_t{3});
        const uint64_t dataArea = (uint64_t{dataSize} + 3) & ~uint64_t{3};
        const uint64_t length = KEP_RECORD_HEAD_BYTES + nameArea + dataArea + (guid ? 16 : 0);
        // Counted before the cursor test, so the sizes announced by the first pass come from the
        // very sums that move the cursor in the second.
        ++count;
        size += length;
        if (!cursor_) return;
        uint8_t* r = cursor_->record;
        // Zeros the name's NUL, the padding and the value area; the walk knows types and
        // addresses, not values.
        std::memset(r, 0, static_cast<size_t>(length));
        const uint32_t length32 = static_cast<uint32_t>(length);
        std::memcpy(r, &length32, 4);
        std::memcpy(r + 4, &dataSize, 4);
        if (guid) flags |= KEP_RECORD_GUID;
        std::memcpy(r + 8, &flags, 2);
        const uint16_t nl = static_cast<uint16_t>(fullName);
        std::memcpy(r + 10, &nl, 2);
        if (dotted) r[12] = '.';
        std::memcpy(r + 12 + (dotted ? 1 : 0), name, nameLength);
        if (guid) std::memcpy(r + KEP_RECORD_HEAD_BYTES + nameArea + dataArea, guid, 16);
        cursor_->record += length;
        uint8_t* a = cursor_->address;
        std::memset(a, 0, KEP_ADDRESS_RECORD_BYTES);
        // Decided by the flag and not by the arguments, so a container's address record is zero
        // whatever is passed in.
        if (!(flags & KEP_RECORD_CONTAINER)) {
            std::memcpy(a, &group, 4);
            std::memcpy(a + 4, &offset, 4);
        }
        cursor_->address += KEP_ADDRESS_RECORD_BYTES;
    }

    const KepDatatypeIndex& types_;
    KepPersistentCursor* cursor_;
    // Belongs to one Walk object, so the count and write passes both start at 0 and run out at the
    // same place.
    uint32_t visits_ = 0;
};

}  // namespace

// ---- KepDatatypeIndex ----

KepDatatypeIndex::~KepDatatypeIndex() { Clear(); }

// Frees the two pointer arrays but not the entries, which the index does not own. Slots and items
// handed out earlier are invalid afterwards.
void KepDatatypeIndex::Clear() noexcept {
    MemFree(slots_);
    MemFree(items_);
    slots_ = nullptr;
    items_ = nullptr;
    count_ = 0;
}

// For entries back to back: the next one starts where the previous one's length ends, so the
// lengths must have been checked.
bool KepDatatypeIndex::Build(const uint8_t* area, uint32_t count) noexcept {
    return Build(count, [&](uint32_t i, const uint8_t* previous) { return i ? previous + KepEntryU32(previous) : area; });
}

// For entries anywhere in memory. The pointer array itself is needed only during the call, since
// its pointers are copied into the slots.
bool KepDatatypeIndex::Build(const uint8_t* const* entries, uint32_t count) noexcept {
    return Build(count, [&](uint32_t i, const uint8_t*) { return entries[i]; });
}

template <class Next>
bool KepDatatypeIndex::Build(uint32_t count, Next next) noexcept {
    // The old index goes first, so a failed build leaves an empty index and not the former one.
    Clear();
    if (count == 0) return true;
    auto* slots = static_cast<KepDatatypeSlot*>(MemAlloc(QxArrayBytes(count, sizeof(KepDatatypeSlot))));
    if (!slots) return false;
    // Adding up the sub-items of all types lets one allocation hold every sorted item list.
    uint64_t items = 0;
    const uint8_t* at = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        at = next(i, at);
        slots[i] = KepDatatypeSlot{at, nullptr, nullptr};
        items += KepEntryU16(at + 40);
    }
    const uint8_t** sorted = nullptr;
    if (items != 0) {
        sorted = static_cast<const uint8_t**>(MemAlloc(QxArrayBytes(static_cast<size_t>(items), sizeof(void*))));
        if (!sorted) {
            MemFree(slots);
            return false;
        }
    }
    const auto byName = [](const uint8_t* a, const uint8_t* b) {
        return KepCompareNames(NameOf(a), NameLength(a), NameOf(b), NameLength(b)) < 0;
    };
    const uint8_t** cursor = sorted;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t n = KepEntryU16(slots[i].entry + 40);
        // Leaves items null for a type without sub-items, which FindItem takes as nothing to find.
        if (n == 0) continue;
        slots[i].items = cursor;
        const uint8_t* item = FirstItem(slots[i].entry);
        for (uint16_t k = 0; k < n; ++k, item += KepEntryU32(item)) cursor[k] = item;
        // Sorts the pointers only; inside the entry the sub-items keep their declared order, which
        // the walks follow.
        std::sort(cursor, cursor + n, byName);
        cursor += n;
    }
    // Must use the same name order as the bisection in KepFindByName. The items pointers move
    // along with their slots. Among types of equal name, which one a lookup finds is not
    // determined.
    std::sort(slots, slots + count,
              [&](const KepDatatypeSlot& a, const KepDatatypeSlot& b) { return byName(a.entry, b.entry); });
    slots_ = slots;
    items_ = sorted;
    count_ = count;
    return true;
}

// The slot returned lies inside the index and is valid until the next Build or Clear.
const KepDatatypeSlot* KepDatatypeIndex::FindSlot(const char* name, size_t length) const noexcept {
    if (!name) return nullptr;
    const uint32_t i = KepFindByName(count_, name, length, [&](uint32_t k, size_t* n) {
        *n = NameLength(slots_[k].entry);
        return NameOf(slots_[k].entry);
    });
    return i < count_ ? &slots_[i] : nullptr;
}

// Searches the slot's sorted item list, whose length is read from the entry since the slot does
// not store it.
const uint8_t* KepDatatypeIndex::FindItem(const KepDatatypeSlot& slot, const char* name, size_t length) noexcept {
    if (!name || !slot.items) return nullptr;
    const uint32_t count = KepEntryU16(slot.entry + 40);
    const uint32_t i = KepFindByName(count, name, length, [&](uint32_t k, size_t* n) {
        *n = NameLength(slot.items[k]);
        return NameOf(slot.items[k]);
    });
    return i < count ? slot.items[i] : nullptr;
}

const uint8_t* KepDatatypeIndex::Find(const char* name, size_t length) const noexcept {
    const KepDatatypeSlot* slot = FindSlot(name, length);
    return slot ? slot->entry : nullptr;
}

const uint8_t* KepDatatypeIndex::Find(const char* name) const noexcept {
    return name ? Find(name, std::strlen(name)) : nullptr;
}

// ---- walks ----

void CountPersistent(const KepDatatypeIndex& types, const uint8_t* type, uint32_t* count, uint64_t* size) noexcept {
    Walk walk(types, nullptr);
    // Level and address go only into the written bytes, so zeros serve for counting. The totals
    // are added to the caller's, which lets a caller sum over many symbols.
    walk.Type(0, type, 0, 0, 0);
    *count += walk.count;
    *size += walk.size;
}

void WritePersistent(const KepDatatypeIndex& types, uint32_t level, const uint8_t* type, uint32_t group,
                     uint32_t offset, KepPersistentCursor* cursor) noexcept {
    // The cursor must have room for what CountPersistent found for the same type; the walk has no
    // end to check against.
    Walk walk(types, cursor);
    walk.Type(level, type, group, offset, 0);
}

void CountArrayPersistent(const KepDatatypeIndex& types, const char* name, const uint8_t* type, uint16_t dimension,
                          uint32_t* count, uint64_t* size) noexcept {
    Walk walk(types, nullptr);
    // Prefix, type and dimension decide the result and must be the same in the write call, as the
    // prefix's length enters the record sizes.
    walk.Rows(0, name, type, dimension, 0, 0);
    *count += walk.count;
    *size += walk.size;
}

void WriteArrayPersistent(const KepDatatypeIndex& types, uint32_t level, const char* name, const uint8_t* type,
                          uint16_t dimension, uint32_t group, uint32_t offset, KepPersistentCursor* cursor) noexcept {
    Walk walk(types, cursor);
    walk.Rows(level, name, type, dimension, group, offset);
}

// ---- typed write ----

namespace {

// The result when a typed write exceeds the nesting depth or its budget of visits.
constexpr uint32_t kInvalidData = 0x706;

// Copies length bytes from src to dst as the type allows, recursing into elements and members. An
// error ends the copy at once, and what was copied before it stays in dst.
uint32_t Typed(const KepDatatypeIndex& types, const uint8_t* t, uint8_t* dst, const uint8_t* src, uint32_t length,
               int depth, uint32_t* visits) noexcept {
    // A type holding itself several times over would take for ever: a budget of visits.
    if (depth > KEP_MAX_TYPE_NESTING || ++*visits > kMaxRecords) return kInvalidData;
    // Aliases down to a type with dimensions, members or enumeration values.
    while (KepEntryU16(t + 38) == 0 && KepEntryU16(t + 40) == 0 && !(KepEntryU32(t + 28) & KEP_TYPEFLAG_ENUMS)) {
        const uint8_t* named = TypeNameLength(t) ? types.Find(TypeNameOf(t), TypeNameLength(t)) : nullptr;
        // The end of the names: a base type, an unknown one or one naming itself is copied as
        // plain bytes.
        if (!named || named == t) {
            std::memcpy(dst, src, length);
            return 0;
        }
        // Alias steps count as depth too, so two aliases naming each other end here instead of
        // looping.
        if (++depth > KEP_MAX_TYPE_NESTING) return kInvalidData;
        t = named;
    }
    // An enumeration holds its value like the base type it names.
    if (KepEntryU16(t + 38) == 0 && KepEntryU16(t + 40) == 0) {
        std::memcpy(dst, src, length);
        return 0;
    }
    if (const uint16_t dims = KepEntryU16(t + 38)) {
        uint64_t count = 1;
        for (uint16_t d = 0; d < dims; ++d) count *= KepEntryU32(Dimensions(t) + size_t{d} * 8 + 4);
        // An empty array, or one with less than a byte per element, is left unwritten and still
        // reported as success.
        if (count == 0 || count > length) return 0;
        const uint8_t* element = types.Find(TypeNameOf(t), TypeNameLength(t));
        if (!element || (KepEntryU32(element + 28) & KEP_TYPEFLAG_NOWRITE)) return 0;
        // The element size comes from the length given, not from the type entry: 40 bytes over 10
        // elements are 4 each. Bytes left over by the division stay untouched.
        const uint32_t size = static_cast<uint32_t>(length / count);
        for (uint64_t i = 0; i < count; ++i) {
            const uint32_t code = Typed(types, element, dst + i * size, src + i * size, size, depth + 1, visits);
            if (code) return code;
        }
        return 0;
    }
    const uint8_t* item = FirstItem(t);
    for (uint16_t i = 0; i < KepEntryU16(t + 40); ++i, item += KepEntryU32(item)) {
        const uint32_t flags = KepEntryU32(item + 28);
        // Skipped members keep their old destination bytes, as does padding between members,
        // because nothing copies the structure as a whole.
        if (flags & (KEP_TYPEFLAG_KEEP | KEP_TYPEFLAG_NOSTORAGE | KEP_TYPEFLAG_NOWRITE)) continue;
        // Widened to 64 bits so that offset + size cannot wrap and slip past the length checks
        // below.
        const uint64_t offset = KepEntryU32(item + 20), size = KepEntryU32(item + 16);
        if (flags & KEP_TYPEFLAG_BITITEM) {
            if (offset + size > uint64_t{length} * 8) continue;
            // Offset and size count bits here. Bit 10 is byte 1 with mask 0x04; the other bits of
            // that byte keep their destination value.
            for (uint64_t b = offset; b < offset + size; ++b) {
                const uint8_t mask = static_cast<uint8_t>(1u << (b % 8));
                dst[b / 8] = static_cast<uint8_t>((dst[b / 8] & ~mask) | (src[b / 8] & mask));
            }
            continue;
        }
        // A member that does not fit whole into the given length is skipped, so a short write sets
        // only the members it covers completely.
        if (offset + size > length) continue;
        const uint8_t* own = types.Find(TypeNameOf(item), TypeNameLength(item));
        // Without a type entry nothing is known about protected parts, so the member is copied as
        // plain bytes.
        if (!own) {
            std::memcpy(dst + offset, src + offset, size);
            continue;
        }
        if (KepEntryU32(own + 28) & KEP_TYPEFLAG_NOWRITE) continue;
        const uint32_t code =
            Typed(types, own, dst + offset, src + offset, static_cast<uint32_t>(size), depth + 1, visits);
        if (code) return code;
    }
    return 0;
}

}  // namespace

// Source and destination must not overlap, as the parts are copied with memcpy. One visit budget
// serves the whole call, however often types repeat in it.
uint32_t WriteTyped(const KepDatatypeIndex& types, const uint8_t* type, uint8_t* destination, const uint8_t* source,
                    uint32_t length) noexcept {
    if (!type) return KEP_RESULT_TYPENOTFOUND;
    if (length == 0) return 0;
    uint32_t visits = 0;
    return Typed(types, type, destination, source, length, 0, &visits);
}

// ---- interface walk ----

namespace {

// Lists the address of interface pointers below a type; like Walk, it only counts when the cursor
// is null.
class InterfaceWalk {
public:
    InterfaceWalk(const KepDatatypeIndex& types, uint8_t** cursor) noexcept : types_(types), cursor_(cursor) {}

    void Type(const uint8_t* t, uint32_t group, uint32_t offset, int depth) noexcept {
        // Types that contain themselves several times over would take for ever: a budget of visits.
        if (!t || ++visits_ > kMaxRecords || depth > KEP_MAX_TYPE_NESTING) return;
        if (KepEntryU16(t + 38) != 0) {
            const uint8_t* element = types_.Find(TypeNameOf(t), TypeNameLength(t));
            // Elements that hold no interface need no walk each.
            if (!element || !MayHoldInterfaces(element)) return;
            // Each element is walked as a type of its own, at its own offset.
            Elements(t, group, offset, [&](uint32_t at) { Type(element, group, at, depth + 1); });
            return;
        }
        const uint8_t* item = FirstItem(t);
        for (uint16_t i = 0; i < KepEntryU16(t + 40); ++i, item += KepEntryU32(item)) {
            const uint32_t flags = KepEntryU32(item + 28);
            if (flags & KEP_TYPEFLAG_NOSTORAGE) continue;
            const uint32_t at = offset + KepEntryU32(item + 20);
            const uint8_t* own = types_.Find(TypeNameOf(item), TypeNameLength(item));
            if (flags & KEP_TYPEFLAG_INTERFACE) {
                // A member whose type is an array gives one address per element: three pointers in
                // 24 bytes at offset 16 give 16, 24 and 32.
                if (own && KepEntryU16(own + 38) != 0)
                    Elements(own, group, at, [&](uint32_t e) { Add(group, e); });
                else
                    Add(group, at);
            } else if (own && (KepEntryU32(own + 28) & KEP_TYPEFLAG_INTERFACE)) {
                Type(own, group, at, depth + 1);
            }
        }
    }

    uint32_t count = 0;

private:
    // One level deep, without recursion: an array, or a member that is or
    // whose type says it holds an interface.
    bool MayHoldInterfaces(const uint8_t* t) const noexcept {
        // An array is taken as a possible holder without a look at its elements; the walk into it
        // makes this test again for its element type.
        if (KepEntryU16(t + 38) != 0) return true;
        const uint8_t* item = FirstItem(t);
        for (uint16_t i = 0; i < KepEntryU16(t + 40); ++i, item += KepEntryU32(item)) {
            if (KepEntryU32(item + 28) & KEP_TYPEFLAG_INTERFACE) return true;
            const uint8_t* own = types_.Find(TypeNameOf(item), TypeNameLength(item));
            if (own && (KepEntryU32(own + 28) & KEP_TYPEFLAG_INTERFACE)) return true;
        }
        return false;
    }

    // Every element of an array type, at offset + index x element size.
    template <class Visit>
    void Elements(const uint8_t* t, uint32_t group, uint32_t offset, Visit visit) noexcept {
        uint64_t elements = 1;
        for (uint16_t d = 0; d < KepEntryU16(t + 38); ++d) {
            elements *= KepEntryU32(Dimensions(t) + size_t{d} * 8 + 4);
            // Capping after each step keeps the product within 64 bits: at most 0x100000 times a
            // 32-bit count. A dimension of 0 makes it 0, and then nothing is visited.
            if (elements > kMaxRecords) elements = kMaxRecords;
        }
        const uint32_t size = elements ? static_cast<uint32_t>(KepEntryU32(t + 16) / elements) : 0;
        // A spent budget ends the rows too, or arrays of themselves loop on for ever.
        for (uint64_t i = 0; i < elements && count < kMaxRecords && visits_ <= kMaxRecords; ++i)
            visit(offset + static_cast<uint32_t>(i) * size);
    }

    // Writes a pair of group and offset, 8 bytes in all, and counts it in both passes.
    void Add(uint32_t group, uint32_t offset) noexcept {
        if (count >= kMaxRecords) return;
        ++count;
        if (!cursor_) return;
        std::memcpy(*cursor_, &group, 4);
        std::memcpy(*cursor_ + 4, &offset, 4);
        *cursor_ += 8;
    }

    const KepDatatypeIndex& types_;
    // Points to the caller's own position, so successive walks append their pairs one behind the
    // other.
    uint8_t** cursor_;
    uint32_t visits_ = 0;
};

}  // namespace

uint32_t CountInterfaces(const KepDatatypeIndex& types, const uint8_t* type) noexcept {
    InterfaceWalk walk(types, nullptr);
    walk.Type(type, 0, 0, 0);
    return walk.count;
}

void WriteInterfaces(const KepDatatypeIndex& types, const uint8_t* type, uint32_t group, uint32_t offset,
                     uint8_t** cursor) noexcept {
    // The buffer needs 8 bytes for each interface that CountInterfaces reported for this type.
    InterfaceWalk walk(types, cursor);
    walk.Type(type, group, offset, 0);
}

// These accessors open the entry layout to other code. They read the entry without a null test,
// and the pointers they return lie inside it, so they last as long as the entry does.
const char* KepTypeName(const uint8_t* type) noexcept { return NameOf(type); }
uint16_t KepTypeNameLength(const uint8_t* type) noexcept { return NameLength(type); }
const char* KepTypeTypeName(const uint8_t* type) noexcept { return TypeNameOf(type); }
uint16_t KepTypeTypeNameLength(const uint8_t* type) noexcept { return TypeNameLength(type); }
const uint8_t* KepTypeFirstItem(const uint8_t* type) noexcept { return FirstItem(type); }
const uint8_t* KepTypeGuid(const uint8_t* type) noexcept { return GuidOf(type); }
