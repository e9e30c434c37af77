#include "framework/ctrlbase.h"

#include <atomic>

namespace {
std::atomic<CCtrlBase*> g_current{nullptr};
}

CCtrlBase* QxCurrentCtrlBase() noexcept { return g_current.load(std::memory_order_acquire); }
void QxSetCurrentCtrlBase(CCtrlBase* base) noexcept { g_current.store(base, std::memory_order_release); }
