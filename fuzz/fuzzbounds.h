// What a download may ask of a host by counts and sizes the protocol lets a
// peer choose: dynamic symbols (up to 0x800000) and the persistent image
// (the values of persistent symbols, whatever size they claim). Only the
// host's memory bounds them; a fuzz run keeps them within its own.
#pragma once

#include <cstdint>

#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/kepsymbolindex.h"
#include "framework/protocol/kepsymbolrules.h"
#include "framework/protocol/kepsymboltable.h"
#include "framework/protocol/keptypeindex.h"

namespace qxfuzz {

constexpr uint32_t kMaxDynamic = 4096;
constexpr uint64_t kMaxImage = 1 << 20;

// What a table over these entries would allocate for its persistent image
// and interface list: a symbol may claim any size, and the image holds its
// value. Entries that fail the checks build nothing (0).
inline uint64_t ImageBytes(const uint8_t* symbols, uint32_t nSym, uint32_t symBytes, const uint8_t* types,
                           uint32_t nTypes, uint32_t typeBytes) {
    if (!KepCheckSymbolArea(symbols, symBytes, nSym) || !KepCheckDatatypeArea(types, typeBytes, nTypes)) return 0;
    KepDatatypeIndex typeIndex;
    KepSymbolIndex symbolIndex;
    if (!typeIndex.Build(types, nTypes) || !symbolIndex.Build(symbols, nSym, &typeIndex)) return 0;
    uint64_t bytes = 0;
    for (uint32_t i = 0; i < symbolIndex.Count(); ++i) {
        const KepSymbolSlot& slot = symbolIndex.Slots()[i];
        bytes += 64 + KepEntryU32(slot.entry + 12);
        uint32_t count = 0;
        uint64_t size = 0;
        if (!slot.type) continue;
        CountPersistent(typeIndex, slot.type, &count, &size);
        bytes += size + uint64_t{count} * KEP_ADDRESS_RECORD_BYTES + uint64_t{CountInterfaces(typeIndex, slot.type)} * 8;
    }
    return bytes;
}

}  // namespace qxfuzz
