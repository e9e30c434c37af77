// A peer's description block (24-byte head, symbol entries, data-type
// entries) as the table build meets it: the entry checks, then, for blocks
// that pass, the indexes, a look-up of every name, the persistent and
// interface walks and a typed write through every type (the symbols' types
// are among them). Whatever the bytes, nothing is read or written outside
// the block or the buffers sized for it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolindex.h"
#include "framework/protocol/kepsymbolrules.h"
#include "framework/protocol/keptypeindex.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

constexpr uint64_t kMaxImage = 1 << 20;  // larger walks are counted, not written

void Walks(const KepDatatypeIndex& types, const uint8_t* type) {
    uint32_t count = 0;
    uint64_t size = 0;
    CountPersistent(types, type, &count, &size);
    if (size <= kMaxImage && uint64_t{count} * KEP_ADDRESS_RECORD_BYTES <= kMaxImage) {
        std::vector<uint8_t> records(size), addresses(size_t{count} * KEP_ADDRESS_RECORD_BYTES);
        KepPersistentCursor cursor{records.data(), addresses.data()};
        WritePersistent(types, 0, type, 0x4020, 0, &cursor);
        Check(cursor.record == records.data() + size);
        Check(cursor.address == addresses.data() + addresses.size());
    }
    const uint32_t interfaces = CountInterfaces(types, type);
    if (uint64_t{interfaces} * 8 <= kMaxImage) {
        std::vector<uint8_t> out(size_t{interfaces} * 8);
        uint8_t* cursor = out.data();
        WriteInterfaces(types, type, 0x4020, 0, &cursor);
        Check(cursor == out.data() + out.size());
    }
    const uint32_t bytes = KepEntryU32(type + 16);
    if (bytes <= kMaxImage) {
        std::vector<uint8_t> source(bytes, 0x5A), target(bytes);
        (void)WriteTyped(types, type, target.data(), source.data(), bytes);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < KEP_SYMBOL_BLOCK_HEAD_BYTES) return 0;
    // The block in memory of exactly its size, so ASan sees one byte too far.
    std::vector<uint8_t> block(data, data + size);
    const uint32_t nSym = KepEntryU32(block.data()), symBytes = KepEntryU32(block.data() + 4);
    const uint32_t nTypes = KepEntryU32(block.data() + 8), typeBytes = KepEntryU32(block.data() + 12);
    const size_t body = size - KEP_SYMBOL_BLOCK_HEAD_BYTES;
    if (symBytes > body || typeBytes > body - symBytes) return 0;
    const uint8_t* symbols = block.data() + KEP_SYMBOL_BLOCK_HEAD_BYTES;
    const uint8_t* types = symbols + symBytes;
    if (!KepCheckSymbolArea(symbols, symBytes, nSym) || !KepCheckDatatypeArea(types, typeBytes, nTypes)) return 0;

    KepDatatypeIndex typeIndex;
    KepSymbolIndex symbolIndex;
    if (!typeIndex.Build(types, nTypes) || !symbolIndex.Build(symbols, nSym, &typeIndex)) return 0;
    for (uint32_t i = 0; i < symbolIndex.Count(); ++i) {
        const KepSymbolSlot& slot = symbolIndex.Slots()[i];
        const char* name = reinterpret_cast<const char*>(slot.entry + KEP_SYMBOL_HEAD_BYTES);
        const uint16_t length = KepEntryU16(slot.entry + 24);
        Check(symbolIndex.Find(name, length) != nullptr);
    }
    for (uint32_t i = 0; i < typeIndex.Count(); ++i) {
        const KepDatatypeSlot& slot = typeIndex.Slots()[i];
        Check(typeIndex.Find(reinterpret_cast<const char*>(slot.entry + KEP_TYPE_HEAD_BYTES),
                             KepEntryU16(slot.entry + 32)) != nullptr);
        if (i > 0) (void)CompareDatatypeEntries(typeIndex.Slots()[i - 1].entry, slot.entry);
        Walks(typeIndex, slot.entry);
    }
    return 0;
}
