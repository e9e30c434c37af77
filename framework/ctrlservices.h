// Small accessors to the library's current control base and module record,
// used by the operating-system layer.
#pragma once

#include "framework/qxhost.h"

// Slot 0 of the current control base; null without one. Each block is tagged
// with the base that made it.
void* IrqMemAlloc(size_t size) noexcept;
// Gives the block back through the base that made it (slot 2), whichever base
// is current now; lock-free. A block whose base has gone is counted and left
// alone; null is ignored.
void IrqMemFree(void* block) noexcept;
// Blocks given to IrqMemFree after their base had gone (or never tagged by IrqMemAlloc).
uint64_t IrqMemOrphanBlocks() noexcept;
// 1 without a current control base, else its IsWindowsContext (slot 5).
uint32_t IsInWindowsContext(uintptr_t a = 0, uintptr_t b = 0, uintptr_t c = 0) noexcept;
// Slot 6 of the current control base; 0 without one.
uint64_t CtrlBaseGetCurrentTime() noexcept;
// The library's module instance handle (its image base), as kept by the module record.
void* GetModuleInstanceHandle() noexcept;
