// The published symbols of a table, one slot per symbol entry, sorted by
// name without regard to case, and the look-up of a symbol by its name or by
// the leading part of a path into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/protocol/kepsymbolrules.h"

struct KepSymbolSlot {
    const uint8_t* entry;
    const uint8_t* type;  // the symbol's data-type entry, null when not in the table
    uint32_t handle;
    uint32_t linkedHandle;
    void* data;              // resolved on first use
    KepTreeNode* dynamics;   // entries made for paths into this symbol
};

class KepDatatypeIndex;

class KepSymbolIndex {
public:
    KepSymbolIndex() noexcept = default;
    ~KepSymbolIndex();
    KepSymbolIndex(const KepSymbolIndex&) = delete;
    KepSymbolIndex& operator=(const KepSymbolIndex&) = delete;

    // Slots for count symbol entries back to back (already checked), each
    // with its data type from types when given. False when memory is out.
    bool Build(const uint8_t* area, uint32_t count, const KepDatatypeIndex* types) noexcept;
    void Clear() noexcept;

    // The slot whose symbol name equals the text (case ignored); with
    // prefixes allowed and no such symbol, the shortest leading part of the
    // text that ends before one of ".[^#<" and names a symbol (its length in
    // *used). Null when none.
    KepSymbolSlot* Find(const char* name, size_t length, bool prefixAllowed = false,
                        size_t* used = nullptr) const noexcept;
    uint32_t Count() const noexcept { return count_; }
    KepSymbolSlot* Slots() const noexcept { return slots_; }

private:
    KepSymbolSlot* Exact(const char* name, size_t length) const noexcept;

    KepSymbolSlot* slots_ = nullptr;
    uint32_t count_ = 0;
};
