// The list of living control bases behind IrqMemAlloc's block tags: a fixed
// table of slots, each holding a base and the serial of its registration.
// Lock-free, so real-time threads may free blocks.
#pragma once

#include <cstdint>

class CCtrlBase;

constexpr uint16_t QX_CTRLBASE_SLOTS = 64;

// The slot and serial of a living base; false when it holds no slot.
bool QxCtrlBaseTag(const CCtrlBase* base, uint16_t* slot, uint32_t* serial) noexcept;
// The base still registered under that tag, or null when it has gone.
CCtrlBase* QxCtrlBaseOfTag(uint16_t slot, uint32_t serial) noexcept;
