// A peer's description block (24-byte head, symbol entries, data-type
// entries) as the table build meets it: the entry checks, then, for blocks
// that pass, the indexes, a look-up of every name, the persistent and
// interface walks and a typed write through every type (the symbols' types
// are among them). Then the server's half: the bytes as a download through
// slot 71 and as a descriptor through slot 70, the swap, uploads, the look-up
// and release of every name and path, and the entries as an added area.
// Whatever the bytes, nothing is read or written outside the block or the
// buffers sized for it, and the server frees all it took.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolindex.h"
#include "framework/protocol/kepsymbolrules.h"
#include "framework/protocol/kepsymboltable.h"
#include "framework/protocol/keptypeindex.h"
#include "framework/protocol/kepwatchserver.h"
#include "fuzz/fuzzbounds.h"
#include "testhost/keptestserver.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

using qxfuzz::ImageBytes;
using qxfuzz::kMaxDynamic;
using qxfuzz::kMaxImage;  // larger walks are counted, not written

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

void Install(CKepWatchServerR0& server, KepSymbolTable* table) {
    if (!table) return;
    server.Lock();
    Check(server.KepSymbolDownload2(&table) == 0);
    server.Unlock();
    server.FreeSymbolTable(&table);
}

// Every name, and paths into it, looked up and released again.
void Names(CKepWatchServerR0& server) {
    KepSymbolTable* t = server.table;
    if (!t) return;
    const uint32_t n = t->symbols.Count();
    for (uint32_t i = 0; i < n && i < 64; ++i) {
        const uint8_t* e = server.table->symbols.Slots()[i].entry;
        std::string name(reinterpret_cast<const char*>(e + KEP_SYMBOL_HEAD_BYTES), KepEntryU16(e + 24));
        (void)server.FindSymbolEntry(name.c_str(), server.table, false);
        for (const char* tail : {"", "[1]", ".a", "^", "[0,1]"}) {
            const std::string path = name + tail;
            uint32_t error = 0;
            const uint32_t h = server.KepGetHandleByName(path.c_str(), static_cast<uint32_t>(path.size()), &error,
                                                         server.table, nullptr, false, 0);
            if (h) (void)server.ReleaseHandle(h, server.table);
        }
    }
}

void Uploads(CKepWatchServerR0& server) {
    static const LumAddress client{{5, 6, 7, 8, 1, 1}, 32905};
    for (uint32_t offset : {0u, 1u, 2u, 0x80000000u, 0x80000001u, 0xFFFFFFFFu})
        for (uint32_t length : {0u, 64u, 0x10000u}) {
            (void)server.UploadSymbols(&client, 1, offset, length);
            (void)server.UploadDatatypes(&client, 1, offset, length);
        }
}

void Server(const uint8_t* data, size_t size) {
    static uint8_t memory[0x10000];
    qxtest::KepTestServer server;
    server.logEnabled = false;
    for (uint32_t group : {0x4020u, 0x4030u, 0x4040u, 0xF020u, 0xF030u}) server.AddMemoryArea(group, 0, memory, sizeof memory);

    // As a description block (write 0xF00D): the bytes behind the entries are extra information.
    if (size >= KEP_SYMBOL_BLOCK_HEAD_BYTES) {
        std::vector<uint8_t> block(data, data + size);
        if (KepEntryU32(block.data() + 16) > kMaxDynamic) std::memcpy(block.data() + 16, &kMaxDynamic, 4);
        const uint64_t entries = uint64_t{KepEntryU32(block.data() + 4)} + KepEntryU32(block.data() + 12);
        const uint8_t* symbols = block.data() + KEP_SYMBOL_BLOCK_HEAD_BYTES;
        const uint8_t* types = symbols + (entries <= size - KEP_SYMBOL_BLOCK_HEAD_BYTES ? KepEntryU32(block.data() + 4) : 0);
        if (entries <= size - KEP_SYMBOL_BLOCK_HEAD_BYTES &&
            ImageBytes(symbols, KepEntryU32(block.data()), KepEntryU32(block.data() + 4), types,
                       KepEntryU32(block.data() + 8), KepEntryU32(block.data() + 12)) <= kMaxImage) {
            // Expanded lengths stay as they come: a packed download is refused
            // before a block of its claimed length is asked for.
            const auto extra = static_cast<uint32_t>(size - KEP_SYMBOL_BLOCK_HEAD_BYTES - entries);
            uint8_t* extraAt = block.data() + KEP_SYMBOL_BLOCK_HEAD_BYTES + entries;
            Install(server, server.BuildFromBlock(block.data(), symbols, types, extra, extra ? extraAt : nullptr));
            Names(server);
            Uploads(server);
            // The same entries once more as an area its owner adds and removes.
            if (server.table) {
                KepSymbolArea area{KepEntryU32(block.data()), KepEntryU32(block.data() + 4),
                                   KepEntryU32(block.data() + 8), KepEntryU32(block.data() + 12), symbols, types};
                if (server.EnsureTable(&area) == 0) {
                    Names(server);
                    Uploads(server);
                    Check(server.RemoveSymbolArea(&area) == 0);
                }
            }
        }
    }
    // As a descriptor (write 0xF01C), with the lengths the dispatch checks.
    if (size >= KEP_DESCRIPTOR_BYTES) {
        std::vector<uint8_t> descriptor(data, data + size);
        if (KepEntryU32(descriptor.data() + 20) > kMaxDynamic) std::memcpy(descriptor.data() + 20, &kMaxDynamic, 4);
        const uint16_t head = KepEntryU16(descriptor.data() + 2);
        const uint64_t symbolBytes = KepEntryU32(descriptor.data() + 8), typeBytes = KepEntryU32(descriptor.data() + 16);
        const uint8_t* symbols = descriptor.data() + (head <= size ? head : 0);
        if ((descriptor[0] == 3 || descriptor[0] == 4) && head >= KEP_DESCRIPTOR_BYTES &&
            head + symbolBytes + typeBytes == size &&
            ImageBytes(symbols, KepEntryU32(descriptor.data() + 4), static_cast<uint32_t>(symbolBytes),
                       symbols + symbolBytes, KepEntryU32(descriptor.data() + 12),
                       static_cast<uint32_t>(typeBytes)) <= kMaxImage) {
            Install(server, server.AllocSymbolData(descriptor.data(), symbols, symbols + symbolBytes));
            Names(server);
            Uploads(server);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Server(data, size);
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
