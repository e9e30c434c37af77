#include "framework/ctrlservices.h"

#include "framework/ctrlbase.h"
#include "framework/platform/module.h"

void* IrqMemAlloc(size_t size) noexcept {
    CCtrlBase* base = QxCurrentCtrlBase();
    return base ? base->AllocMem(size) : nullptr;
}

void IrqMemFree(void* block) noexcept {
    if (CCtrlBase* base = QxCurrentCtrlBase()) base->FreeMem(block);
}

uint32_t IsInWindowsContext(uintptr_t, uintptr_t, uintptr_t) noexcept {
    CCtrlBase* base = QxCurrentCtrlBase();
    return base ? base->IsWindowsContext() : 1u;
}

void* GetModuleInstanceHandle() noexcept { return QxModule::Instance(); }
