/*
 * Keeps the library's current control base and a fixed table in which living bases register.
 * Construction claims a free slot under a fresh serial and destruction empties it, so a slot and
 * serial pair leads back to its base only while that registration lasts. Becoming current is a
 * separate step through QxSetCurrentCtrlBase.
 */
#include "framework/ctrlbase.h"

#include <atomic>

#include "framework/ctrlbaseregistry.h"

namespace {
std::atomic<CCtrlBase*> g_current{nullptr};

struct Slot {
    std::atomic<CCtrlBase*> base{nullptr};
    std::atomic<uint32_t> serial{0};
};
Slot g_slots[QX_CTRLBASE_SLOTS];
std::atomic<uint32_t> g_nextSerial{0};
}  // namespace

CCtrlBase* QxCurrentCtrlBase() noexcept { return g_current.load(std::memory_order_acquire); }
void QxSetCurrentCtrlBase(CCtrlBase* base) noexcept { g_current.store(base, std::memory_order_release); }

CCtrlBase::CCtrlBase() noexcept {
    uint32_t serial = g_nextSerial.fetch_add(1, std::memory_order_relaxed) + 1;
    if (serial == 0) serial = g_nextSerial.fetch_add(1, std::memory_order_relaxed) + 1;  // 0 marks a free slot
    for (Slot& s : g_slots) {
        CCtrlBase* expected = nullptr;
        if (s.base.compare_exchange_strong(expected, this, std::memory_order_acq_rel)) {
            // Stored after the claim; until then the slot reads serial 0 and QxCtrlBaseTag refuses
            // it.
            s.serial.store(serial, std::memory_order_release);
            return;
        }
    }
    // No slot: this base hands out no IrqMemAlloc blocks (QxCtrlBaseTag fails).
}

CCtrlBase::~CCtrlBase() {
    for (Slot& s : g_slots) {
        if (s.base.load(std::memory_order_acquire) == this) {
            // Must come before base is cleared: a constructor may claim the slot right after that,
            // and a late 0 would wipe its new serial.
            s.serial.store(0, std::memory_order_release);
            s.base.store(nullptr, std::memory_order_release);
            return;
        }
    }
}

bool QxCtrlBaseTag(const CCtrlBase* base, uint16_t* slot, uint32_t* serial) noexcept {
    for (uint16_t i = 0; i < QX_CTRLBASE_SLOTS; ++i) {
        if (g_slots[i].base.load(std::memory_order_acquire) == base) {
            *slot = i;
            *serial = g_slots[i].serial.load(std::memory_order_acquire);
            return *serial != 0;
        }
    }
    return false;
}

CCtrlBase* QxCtrlBaseOfTag(uint16_t slot, uint32_t serial) noexcept {
    if (slot >= QX_CTRLBASE_SLOTS || serial == 0) return nullptr;
    const Slot& s = g_slots[slot];
    CCtrlBase* base = s.base.load(std::memory_order_acquire);
    // A reused slot has another serial: tag slot 3, serial 7 gives null once registration 8 holds
    // slot 3.
    return s.serial.load(std::memory_order_acquire) == serial ? base : nullptr;
}
