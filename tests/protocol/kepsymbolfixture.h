// The server tests' fixture over the six symbols of qxtest::KepSixSymbols:
// the memory their values live in (one area of index group 0x4020, MAIN.i16
// 7, everything else 0), downloads as write 0xF00D makes them, and the test
// server with both.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/qxmem.h"
#include "testhost/keptestserver.h"

namespace kepfixture {

constexpr uint32_t kGroup = qxtest::KepSixSymbols::kGroup;
constexpr uint32_t kAreaBytes = 56;
constexpr uint32_t kI16 = qxtest::KepSixSymbols::kI16, kSt = qxtest::KepSixSymbols::kSt;
constexpr uint32_t kMaxDyn = qxtest::KepSixSymbols::kMaxDynamic;

// Types are collected by GUID: every type a test adds needs its own.
inline GUID TestGuid(uint32_t n) { return GUID{0x7E570000u + n, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}}; }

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
    qxtest::KepSixSymbols set;
    uint8_t values[kAreaBytes];
};

}  // namespace kepfixture
