/*
 * Turns checked symbol and data-type entries into the blocks a symbol table is made of. The
 * persistent image and the interface list are built in two passes over the indexed symbols: the
 * first counts, the second writes through cursors without checking room, so both must visit the
 * same symbols in the same order. Merging gathers type pointers, drops later types of a taken name
 * and copies the symbol bytes behind the pointers that stay. The code steps from entry to entry by
 * the length in the first word, so entries must have passed the entry checks before they are
 * merged.
 */
#include "framework/protocol/kepsymboltable.h"

#include <algorithm>
#include <cstring>

#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolindex.h"
#include "framework/protocol/kepsymbolrules.h"
#include "framework/protocol/keptypeindex.h"
#include "framework/qxmem.h"

namespace {

constexpr uint16_t KEP_SYMFLAG_PERSISTENT = 0x1;
constexpr uint16_t KEP_SYMFLAG_MARK = 0x4000;

const char* SymbolName(const uint8_t* e) noexcept { return reinterpret_cast<const char*>(e + KEP_SYMBOL_HEAD_BYTES); }
uint16_t SymbolNameLength(const uint8_t* e) noexcept { return KepEntryU16(e + 24); }
const char* TypeName(const uint8_t* e) noexcept { return reinterpret_cast<const char*>(e + KEP_TYPE_HEAD_BYTES); }
uint16_t TypeNameLength(const uint8_t* e) noexcept { return KepEntryU16(e + 32); }

// The symbol's GUID follows its three texts.
const uint8_t* SymbolGuid(const uint8_t* e) noexcept {
    if (!(KepEntryU16(e + 20) & KEP_SYMFLAG_GUID)) return nullptr;
    // Each text ends in a NUL that its length leaves out, hence the three additions of 1: lengths
    // 4, 3 and 0 put the GUID 10 bytes behind the head.
    return e + KEP_SYMBOL_HEAD_BYTES + KepEntryU16(e + 24) + 1 + KepEntryU16(e + 26) + 1 + KepEntryU16(e + 28) + 1;
}

bool PersistentSymbol(const uint8_t* e) noexcept { return KepEntryU16(e + 20) & KEP_SYMFLAG_PERSISTENT; }
bool HoldsPersistent(const uint8_t* type) noexcept {
    return type && (KepEntryU32(type + 28) & KEP_TYPEFLAG_PERSISTENT);
}

// The level-0 record of a whole symbol (data) or of a symbol holding
// persistent items (container), with its address record.
uint64_t SymbolRecordBytes(const uint8_t* e, bool container) noexcept {
    // Room for the name and its NUL, rounded up to 4: a name of 5 takes 8 bytes, one of 3 takes 4.
    // The sums are 64 bits wide so that a data size near 4 GiB does not wrap.
    const uint64_t nameArea = (uint64_t{SymbolNameLength(e)} + 1 + 3) & ~uint64_t{3};
    const uint64_t data = container ? 0 : (uint64_t{KepEntryU32(e + 12)} + 3) & ~uint64_t{3};
    return KEP_RECORD_HEAD_BYTES + nameArea + data + (!container && SymbolGuid(e) ? 16 : 0);
}

void WriteSymbolRecord(const uint8_t* e, bool container, KepPersistentCursor* cursor) noexcept {
    // The narrowing loses nothing, because the image builder refuses a total above 32 bits before
    // it writes the first record.
    const uint32_t length = static_cast<uint32_t>(SymbolRecordBytes(e, container));
    const uint32_t size = container ? 0 : KepEntryU32(e + 12);
    const uint8_t* guid = container ? nullptr : SymbolGuid(e);
    uint16_t flags = container ? KEP_RECORD_CONTAINER : 0;
    if (KepEntryU16(e + 20) & KEP_SYMFLAG_MARK) flags |= KEP_RECORD_MARK;
    if (guid) flags |= KEP_RECORD_GUID;
    const uint16_t nameLength = SymbolNameLength(e);
    uint8_t* r = cursor->record;
    // Clearing first supplies the name's NUL, the padding and a value area of zeros; no value is
    // copied here.
    std::memset(r, 0, length);
    std::memcpy(r, &length, 4);
    std::memcpy(r + 4, &size, 4);
    std::memcpy(r + 8, &flags, 2);
    std::memcpy(r + 10, &nameLength, 2);
    std::memcpy(r + 12, SymbolName(e), nameLength);
    // The GUID takes the last 16 bytes, which SymbolRecordBytes added for this case only.
    if (guid) std::memcpy(r + length - 16, guid, 16);
    cursor->record += length;
    // A container keeps group and offset 0. The pointer part of the address record stays null for
    // both kinds.
    std::memset(cursor->address, 0, KEP_ADDRESS_RECORD_BYTES);
    if (!container) {
        std::memcpy(cursor->address, e + 4, 8);  // index group and offset as in the entry
    }
    cursor->address += KEP_ADDRESS_RECORD_BYTES;
}

}  // namespace

bool KepCheckEntries(const KepEntryRun& symbols, const KepEntryRun& types) noexcept {
    return KepCheckSymbolArea(symbols.entries, symbols.bytes, symbols.count) &&
           KepCheckDatatypeArea(types.entries, types.bytes, types.count);
}

// Outputs are cleared first, so a failure leaves a null image and zero counts.
bool KepBuildPersistentImage(const KepSymbolIndex& symbols, const KepDatatypeIndex& types, uint8_t** image,
                             uint32_t* count, uint32_t* bytes) noexcept {
    *image = nullptr;
    *count = *bytes = 0;
    uint32_t records = 0;
    uint64_t size = 0;
    for (uint32_t i = 0; i < symbols.Count(); ++i) {
        const KepSymbolSlot& slot = symbols.Slots()[i];
        // A persistent symbol is taken whole as one record, even when its type holds persistent
        // items too; those are then not listed on their own.
        if (PersistentSymbol(slot.entry)) {
            ++records;
            size += SymbolRecordBytes(slot.entry, false);
        } else if (HoldsPersistent(slot.type)) {
            ++records;
            size += SymbolRecordBytes(slot.entry, true);
            CountPersistent(types, slot.type, &records, &size);
        }
    }
    if (records == 0) return true;
    const uint64_t addresses = uint64_t{records} * KEP_ADDRESS_RECORD_BYTES;
    // The record bytes are reported in 32 bits, and the whole block must also fit the platform's
    // size_t.
    if (size > UINT32_MAX || size + addresses > SIZE_MAX) return false;
    auto* block = static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(size + addresses)));
    if (!block) return false;
    // Two cursors fill the one block: records from its start, address records from directly behind
    // the last record.
    KepPersistentCursor cursor{block, block + size};
    // The tests and their order repeat the counting pass. A symbol handled differently here would
    // push the cursors past the counted areas.
    for (uint32_t i = 0; i < symbols.Count(); ++i) {
        const KepSymbolSlot& slot = symbols.Slots()[i];
        if (PersistentSymbol(slot.entry)) {
            WriteSymbolRecord(slot.entry, false, &cursor);
        } else if (HoldsPersistent(slot.type)) {
            WriteSymbolRecord(slot.entry, true, &cursor);
            // The symbol's own group and offset are the base to which the walk adds the item
            // offsets.
            WritePersistent(types, 0, slot.type, KepEntryU32(slot.entry + 4), KepEntryU32(slot.entry + 8), &cursor);
        }
    }
    *image = block;
    *count = records;
    *bytes = static_cast<uint32_t>(size);
    return true;
}

uint64_t KepCountSymbolInterfaces(const KepSymbolIndex& symbols, const KepDatatypeIndex& types) noexcept {
    uint64_t total = 0;
    for (uint32_t i = 0; i < symbols.Count(); ++i)
        if (const uint8_t* type = symbols.Slots()[i].type) total += CountInterfaces(types, type);
    return total;
}

// The room in out must come from KepCountSymbolInterfaces on the same indexes, as nothing here
// checks for its end.
void KepWriteSymbolInterfaces(const KepSymbolIndex& symbols, const KepDatatypeIndex& types, uint32_t* out) noexcept {
    auto* cursor = reinterpret_cast<uint8_t*>(out);
    for (uint32_t i = 0; i < symbols.Count(); ++i) {
        const KepSymbolSlot& slot = symbols.Slots()[i];
        if (slot.type)
            WriteInterfaces(types, slot.type, KepEntryU32(slot.entry + 4), KepEntryU32(slot.entry + 8), &cursor);
    }
}

bool KepMergeEntries(const KepEntryRun* symbolRuns, const KepEntryRun* typeRuns, uint32_t runs,
                     KepMergedEntries* out, KepDuplicateTypeFn duplicate, void* context) noexcept {
    *out = KepMergedEntries{};
    uint64_t symbolBytes = 0, symbolCount = 0, typeCount = 0;
    for (uint32_t r = 0; r < runs; ++r) {
        symbolBytes += symbolRuns[r].bytes;
        symbolCount += symbolRuns[r].count;
        typeCount += typeRuns[r].count;
    }
    if (symbolCount > UINT32_MAX || typeCount > UINT32_MAX) return false;
    // Data types in run order, then by name (stable): the first of a name stays.
    const uint8_t** order = nullptr;
    // Without types the pointer array stays null and n stays 0, so the sort and the loops below
    // have nothing to do.
    if (typeCount) {
        order = static_cast<const uint8_t**>(MemAlloc(QxArrayBytes(static_cast<size_t>(typeCount), sizeof(void*))));
        if (!order) return false;
    }
    size_t n = 0;
    // Only pointers are gathered, so the type runs must outlive the merged result.
    for (uint32_t r = 0; r < runs; ++r) {
        const uint8_t* at = typeRuns[r].entries;
        for (uint32_t i = 0; i < typeRuns[r].count; ++i, at += KepEntryU32(at)) order[n++] = at;
    }
    const auto byName = [](const uint8_t* a, const uint8_t* b) {
        return KepCompareNames(TypeName(a), TypeNameLength(a), TypeName(b), TypeNameLength(b)) < 0;
    };
    std::stable_sort(order, order + n, byName);
    uint32_t kept = 0, dropped = 0;
    // Compacts in place: kept never passes i, so no unread pointer is overwritten. In sorted
    // order, a name not less than the last kept one equals it: A from run 0, a from run 1 and B
    // leave A and B, with one dropped.
    for (size_t i = 0; i < n; ++i) {
        const uint8_t* first = kept ? order[kept - 1] : nullptr;
        if (first && !byName(first, order[i])) {
            ++dropped;
            if (duplicate) duplicate(context, order[i], CompareDatatypeEntries(first, order[i]) != 0);
            continue;
        }
        order[kept++] = order[i];
    }
    // The pointers come first in the block, which keeps them aligned whatever the length of the
    // symbol bytes.
    const uint64_t total = uint64_t{kept} * sizeof(void*) + symbolBytes;
    if (symbolBytes > UINT32_MAX || total > SIZE_MAX) {
        MemFree(order);
        return false;
    }
    // Asking for at least one byte gives an empty merge a block of its own, so a null block means
    // failure.
    auto* block = static_cast<uint8_t*>(MemAlloc(total ? static_cast<size_t>(total) : 1));
    if (!block) {
        MemFree(order);
        return false;
    }
    if (kept) std::memcpy(block, order, size_t{kept} * sizeof(void*));
    MemFree(order);
    uint8_t* at = block + size_t{kept} * sizeof(void*);
    for (uint32_t r = 0; r < runs; ++r) {
        // An empty run may have a null entries pointer, which memcpy must not be given even for 0
        // bytes.
        if (symbolRuns[r].bytes) std::memcpy(at, symbolRuns[r].entries, symbolRuns[r].bytes);
        at += symbolRuns[r].bytes;
    }
    *out = KepMergedEntries{block, static_cast<uint32_t>(symbolCount), static_cast<uint32_t>(symbolBytes), kept,
                            dropped};
    return true;
}

void KepDescriptorFromBlock(const uint8_t* head, uint32_t extraLength, const uint8_t* extra,
                            uint8_t descriptor[KEP_DESCRIPTOR_BYTES]) noexcept {
    std::memset(descriptor, 0, KEP_DESCRIPTOR_BYTES);
    descriptor[0] = 3;
    const uint16_t headLength = KEP_DESCRIPTOR_BYTES;
    std::memcpy(descriptor + 2, &headLength, 2);
    std::memcpy(descriptor + 4, head, 16);       // counts and lengths of both entry runs
    std::memcpy(descriptor + 20, head + 16, 4);  // maximum of dynamic symbols
    uint32_t flags = KepEntryU32(head + 20) & 1;
    // Extra information shorter than 64 bytes is ignored as a whole; its fields then stay 0 from
    // the memset.
    if (extra && extraLength >= KEP_DESCRIPTOR_BYTES) {
        std::memcpy(descriptor + 24, extra, 4);  // code page
        const uint32_t bits = KepEntryU32(extra + 4);
        // Bits 0 and 1 move up to bits 1 and 2, and bit 3 moves to bit 4, since bit 0 already
        // holds the head's flag. Extra bits 0xB with the head's bit set give 0x17.
        flags |= (bits & 0x3) << 1;
        if (bits & 0x8) flags |= 0x10;
        std::memcpy(descriptor + 32, extra + 32, 12);  // expanded lengths, area number
        std::memcpy(descriptor + 48, extra + 16, 16);
    }
    std::memcpy(descriptor + 28, &flags, 4);
}
