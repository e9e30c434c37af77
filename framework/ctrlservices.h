// Small accessors to the library's current control base and module record,
// used by the operating-system layer.
#pragma once

#include "framework/qxhost.h"

// Slot 0 of the current control base; null without one.
void* IrqMemAlloc(size_t size) noexcept;
// Slot 2 of the current control base; nothing without one.
void IrqMemFree(void* block) noexcept;
// 1 without a current control base, else its IsWindowsContext (slot 5).
uint32_t IsInWindowsContext(uintptr_t a = 0, uintptr_t b = 0, uintptr_t c = 0) noexcept;
// The library's module instance handle (its image base), as kept by the module record.
void* GetModuleInstanceHandle() noexcept;
