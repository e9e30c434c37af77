// The control base: the memory and thread-context services that framework code
// reaches through one process-wide pointer (per library), the current control
// base. The framework class factory and the protocol control object fill it.
#pragma once

#include "framework/qxhost.h"

class CCtrlBase {
public:
    virtual void* AllocMem(size_t size) noexcept = 0;                              // 0
    virtual uintptr_t PassThrough1(uintptr_t a, uintptr_t b) noexcept = 0;         // 1
    virtual void FreeMem(void* block) noexcept = 0;                                // 2
    virtual uintptr_t PassThrough3(uintptr_t a, uintptr_t b) noexcept = 0;         // 3
    virtual uintptr_t PassThrough4(uintptr_t a, uintptr_t b) noexcept = 0;         // 4
    virtual uint32_t IsWindowsContext() noexcept = 0;                              // 5
    virtual uint64_t GetCurrentTime() noexcept = 0;                                // 6

protected:
    // Every control base is listed while it lives, so a block from IrqMemAlloc
    // finds its way back to the base that made it (ctrlservices.h).
    CCtrlBase() noexcept;
    CCtrlBase(const CCtrlBase&) = delete;
    CCtrlBase& operator=(const CCtrlBase&) = delete;
    // Never destroyed through this base: its owners know their own type.
    ~CCtrlBase();
};

// The most recently constructed control base of this library, or null. Holds
// no reference; the last constructor wins and every destructor clears it.
CCtrlBase* QxCurrentCtrlBase() noexcept;
void QxSetCurrentCtrlBase(CCtrlBase* base) noexcept;
