// What a symbol table is built from: checked entries, the persistent image
// and interface addresses of its symbols, and the merge of a download's
// entries with the symbol areas added by the server's owner.
#pragma once

#include <cstddef>
#include <cstdint>

class KepDatatypeIndex;
class KepSymbolIndex;

// Entries back to back: a download's, or an added area's.
struct KepEntryRun {
    const uint8_t* entries;
    uint32_t count;
    uint32_t bytes;
};

// The entries of both runs pass the entry checks (counts and lengths agree).
bool KepCheckEntries(const KepEntryRun& symbols, const KepEntryRun& types) noexcept;

// The persistent image of the indexed symbols, records then one 16-byte
// address record {group, offset, pointer} per record, in one allocation
// (MemFree; null when there are none). A persistent symbol (flag 0x1) is one
// record with its value; a symbol whose type holds persistent items is a
// container record followed by the items' records. False when memory is out.
bool KepBuildPersistentImage(const KepSymbolIndex& symbols, const KepDatatypeIndex& types, uint8_t** image,
                             uint32_t* count, uint32_t* bytes) noexcept;

// Interface pointers below the indexed symbols: their number, and their
// {index group, index offset} pairs written to out (2 x count words).
uint64_t KepCountSymbolInterfaces(const KepSymbolIndex& symbols, const KepDatatypeIndex& types) noexcept;
void KepWriteSymbolInterfaces(const KepSymbolIndex& symbols, const KepDatatypeIndex& types, uint32_t* out) noexcept;

// Several runs of entries in one block: the symbols copied back to back in
// run order; the data types where they are (an owner's method records stay
// in the owner's area), in run order with a later type of a name already
// taken dropped (duplicate is told of each, and whether its entry differs).
struct KepMergedEntries {
    uint8_t* block;  // MemFree
    uint32_t symbols;
    uint32_t symbolBytes;
    uint32_t types;
    uint32_t dropped;
    const uint8_t* const* TypeEntries() const noexcept { return reinterpret_cast<const uint8_t* const*>(block); }
    const uint8_t* SymbolArea() const noexcept { return block + size_t{types} * sizeof(void*); }
};
using KepDuplicateTypeFn = void (*)(void* context, const uint8_t* dropped, bool differs);
bool KepMergeEntries(const KepEntryRun* symbolRuns, const KepEntryRun* typeRuns, uint32_t runs,
                     KepMergedEntries* out, KepDuplicateTypeFn duplicate = nullptr,
                     void* context = nullptr) noexcept;

// Slot 71's descriptor (64 bytes) from a description block's head and the
// extra information behind its entries.
constexpr uint32_t KEP_DESCRIPTOR_BYTES = 64;
void KepDescriptorFromBlock(const uint8_t* head, uint32_t extraLength, const uint8_t* extra,
                            uint8_t descriptor[KEP_DESCRIPTOR_BYTES]) noexcept;
