// Checks of symbol and data-type entries that arrive from a peer (download):
// every text, dimension, sub-item and flag area must lie inside its entry,
// and the entries of an area must add up to the area's count and length.
// A table is built only from entries that passed.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int KEP_MAX_TYPE_NESTING = 32;

// The entry at e with at most avail bytes behind its start.
bool KepCheckDatatypeEntry(const uint8_t* e, size_t avail) noexcept;
bool KepCheckSymbolEntry(const uint8_t* e, size_t avail) noexcept;
// count entries back to back that fill exactly bytes.
bool KepCheckDatatypeArea(const uint8_t* area, size_t bytes, uint32_t count) noexcept;
bool KepCheckSymbolArea(const uint8_t* area, size_t bytes, uint32_t count) noexcept;
