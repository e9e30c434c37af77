// The six-symbol table the server tests share: its description block and
// the memory its values live in (one area of index group 0x4020).
//
//   MAIN.arr  ARRAY [1..5] OF INT   @0
//   MAIN.b    BOOL, one bit (0x2)   @16 (bit 0)
//   MAIN.d    DINT                  @20
//   MAIN.i16  INT, value 7          @24
//   MAIN.st   ST {a DINT @0, b LREAL @8}, 16 bytes  @32
//   MAIN.x3   X3, 3 bytes, id 99    @48
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/qxmem.h"
#include "testhost/keptestserver.h"

namespace kepfixture {

constexpr uint32_t kGroup = 0x4020;
constexpr uint32_t kAreaBytes = 56;
constexpr uint32_t kArr = 0, kB = 16, kD = 20, kI16 = 24, kSt = 32, kX3 = 48;
constexpr uint16_t kBitSymbol = 0x2;
constexpr uint32_t kMaxDyn = 2048;

// Types are collected by GUID: every type of a block needs its own.
inline GUID TestGuid(uint32_t n) { return GUID{0x7E570000u + n, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}}; }

// The fixture's description objects; extra symbols may be added before Block().
struct SymbolSet {
    GUID stGuid = TestGuid(1);
    CKepAddBaseDatatype intType{"INT", 2, 2, 2, nullptr, 0, nullptr};
    CKepAddBaseDatatype boolType{"BOOL", 1, 33, 33, nullptr, 0, nullptr};
    CKepAddBaseDatatype dintType{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    CKepAddBaseDatatype lrealType{"LREAL", 8, 5, 5, nullptr, 0, nullptr};
    CKepAddBaseDatatype x3Type{"X3", 3, 99, 99, nullptr, 0, nullptr};
    CKepAddArrayDatatype arrType{&intType, 5, 1, nullptr, 0, nullptr};
    CKepAddDataitem stItems[2] = {CKepAddDataitem("a", &dintType, 0), CKepAddDataitem("b", &lrealType, 8)};
    CKepAddStructDatatype stType{"ST", &stGuid, 2, stItems, 16, 0, nullptr};

    CKepAddSymbol arr{"MAIN.", "arr", &arrType, kGroup, kArr, 0, nullptr};
    CKepAddSymbol b{"MAIN.", "b", &boolType, kGroup, kB, kBitSymbol, nullptr};
    CKepAddSymbol d{"MAIN.", "d", &dintType, kGroup, kD, 0, nullptr};
    CKepAddSymbol i16{"MAIN.", "i16", &intType, kGroup, kI16, 0, nullptr};
    CKepAddSymbol st{"MAIN.", "st", &stType, kGroup, kSt, 0, nullptr};
    CKepAddSymbol x3{"MAIN.", "x3", &x3Type, kGroup, kX3, 0, nullptr};

    std::vector<CKepAddSymbol*> symbols{&arr, &b, &d, &i16, &st, &x3};

    // The block as a download sends it: 2048 dynamic symbols, no online change.
    std::vector<uint8_t> Block(uint32_t maxDyn = kMaxDyn, uint32_t onlineChange = 0) {
        void* raw = nullptr;
        if (KepCreateSymbolBlock(static_cast<uint32_t>(symbols.size()), symbols.data(), &raw) != S_OK) return {};
        const auto* p = static_cast<const uint8_t*>(raw);
        const uint32_t length = 24 + KepEntryU32(p + 4) + KepEntryU32(p + 12);
        std::vector<uint8_t> block(p, p + length);
        MemFree(raw);
        std::memcpy(block.data() + 16, &maxDyn, 4);
        std::memcpy(block.data() + 20, &onlineChange, 4);
        return block;
    }
};

// The values as the fixture starts: MAIN.i16 = 7, everything else 0.
inline void ResetValues(uint8_t* area) {
    std::memset(area, 0, kAreaBytes);
    const int16_t seven = 7;
    std::memcpy(area + kI16, &seven, 2);
}

// A download as write 0xF00D makes it: the table built by slot 71 from the
// block (bytes behind both entry areas are its extra information), swapped
// in, the old one freed. 0, or 0x70A when no table was built.
inline uint32_t Download(CKepWatchServerR0& server, const std::vector<uint8_t>& block) {
    if (block.size() < KEP_SYMBOL_BLOCK_HEAD_BYTES) return 0x706;
    const uint64_t entries = uint64_t{KepEntryU32(block.data() + 4)} + KepEntryU32(block.data() + 12);
    if (entries > block.size() - KEP_SYMBOL_BLOCK_HEAD_BYTES) return 0x70A;
    const uint8_t* symbols = block.data() + KEP_SYMBOL_BLOCK_HEAD_BYTES;
    const uint8_t* types = symbols + KepEntryU32(block.data() + 4);
    const auto extra = static_cast<uint32_t>(block.size() - KEP_SYMBOL_BLOCK_HEAD_BYTES - entries);
    KepSymbolTable* table = server.BuildFromBlock(block.data(), symbols, types, extra, extra ? types + KepEntryU32(block.data() + 12) : nullptr);
    if (!table) return 0x70A;
    server.Lock();
    server.KepSymbolDownload2(&table);
    server.Unlock();
    server.FreeSymbolTable(&table);
    return 0;
}

// A block's entries as an area the server's owner adds (the block must outlive it).
inline KepSymbolArea AreaOf(const std::vector<uint8_t>& block) {
    const uint8_t* p = block.data();
    const uint8_t* symbols = p + KEP_SYMBOL_BLOCK_HEAD_BYTES;
    return KepSymbolArea{KepEntryU32(p), KepEntryU32(p + 4), KepEntryU32(p + 8), KepEntryU32(p + 12), symbols,
                         symbols + KepEntryU32(p + 4)};
}

// The test server with the fixture's values behind group 0x4020; Load
// downloads the six symbols.
struct FixtureServer {
    FixtureServer() {
        ResetValues(values);
        server.AddMemoryArea(kGroup, 0, values, kAreaBytes);
    }
    uint32_t Load() { return Download(server, set.Block()); }
    uint32_t HandleOf(const char* name) {
        KepSymbolSlot* slot = server.table ? server.table->symbols.Find(name, std::strlen(name)) : nullptr;
        return slot ? slot->handle : 0;
    }

    qxtest::KepTestServer server;
    SymbolSet set;
    uint8_t values[kAreaBytes];
};

}  // namespace kepfixture
