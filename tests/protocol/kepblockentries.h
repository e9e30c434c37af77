// A description block's entries for tests that edit them: KepCreateSymbolBlock
// writes the block, the test adds what the description classes cannot say.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/keptypeindex.h"
#include "tests/protocol/kepsymbolfixture.h"

namespace kepfixture {

// A description block's entries, to be edited where the description classes
// cannot say it (bit items, a bit array's byte size, method records), and
// joined again as a download sends them.
struct BlockEntries {
    std::vector<std::vector<uint8_t>> symbols, types;

    explicit BlockEntries(const uint8_t* block) {
        const uint8_t* at = block + KEP_SYMBOL_BLOCK_HEAD_BYTES;
        for (uint32_t i = 0; i < KepEntryU32(block); ++i, at += KepEntryU32(at))
            symbols.emplace_back(at, at + KepEntryU32(at));
        for (uint32_t i = 0; i < KepEntryU32(block + 8); ++i, at += KepEntryU32(at))
            types.emplace_back(at, at + KepEntryU32(at));
    }
    std::vector<uint8_t>& Type(const char* name) {
        for (auto& t : types)
            if (std::string(KepTypeName(t.data()), KepTypeNameLength(t.data())) == name) return t;
        ADD_FAILURE() << "no type " << name;
        return types.front();
    }
    static void SetItemFlags(std::vector<uint8_t>& type, const char* item, uint32_t flags) {
        const uint8_t* at = KepTypeFirstItem(type.data());
        for (uint16_t i = 0; i < KepEntryU16(type.data() + 40); ++i, at += KepEntryU32(at)) {
            if (std::string(KepTypeName(at), KepTypeNameLength(at)) != item) continue;
            const uint32_t v = flags;
            std::memcpy(type.data() + (at - type.data()) + 28, &v, 4);
            return;
        }
        ADD_FAILURE() << "no item " << item;
    }
    // Method records behind the sub-items and GUID of a type without attributes.
    static void AddMethods(std::vector<uint8_t>& type, const std::vector<std::vector<uint8_t>>& methods) {
        const uint32_t flags = KepEntryU32(type.data() + 28) | KEP_TYPEFLAG_METHODS;
        std::memcpy(type.data() + 28, &flags, 4);
        const uint16_t count = static_cast<uint16_t>(methods.size());
        type.insert(type.end(), reinterpret_cast<const uint8_t*>(&count), reinterpret_cast<const uint8_t*>(&count) + 2);
        for (const auto& m : methods) type.insert(type.end(), m.begin(), m.end());
        const uint32_t length = static_cast<uint32_t>(type.size());
        std::memcpy(type.data(), &length, 4);
    }
    std::vector<uint8_t> Join() const {
        std::vector<uint8_t> block(KEP_SYMBOL_BLOCK_HEAD_BYTES, 0);
        uint32_t head[6] = {static_cast<uint32_t>(symbols.size()), 0, static_cast<uint32_t>(types.size()), 0,
                            kepfixture::kMaxDyn, 0};
        for (const auto& s : symbols) block.insert(block.end(), s.begin(), s.end()), head[1] += uint32_t(s.size());
        for (const auto& t : types) block.insert(block.end(), t.begin(), t.end()), head[3] += uint32_t(t.size());
        std::memcpy(block.data(), head, sizeof head);
        return block;
    }
};

}  // namespace kepfixture
