/*
 * Allocates and frees memory through control bases and answers context, time and module queries.
 * IrqMemAlloc puts a tag naming the current base in front of each block. IrqMemFree steps back to
 * that tag and returns the memory to the same base, or only counts the block when the tag leads to
 * none.
 */
#include "framework/ctrlservices.h"

#include <atomic>

#include "framework/ctrlbase.h"
#include "framework/ctrlbaseregistry.h"
#include "framework/platform/module.h"

namespace {

// Tag in front of every IrqMemAlloc block; 16 bytes keep the block's alignment.
struct BlockTag {
    uint32_t magic;
    uint16_t slot;
    uint16_t reserved;
    uint32_t serial;
    uint32_t reserved2;
};
static_assert(sizeof(BlockTag) == 16);
constexpr uint32_t kTagMagic = 0x4B49524Du;  // "MRIK"

std::atomic<uint64_t> g_orphans{0};

}  // namespace

void* IrqMemAlloc(size_t size) noexcept {
    CCtrlBase* base = QxCurrentCtrlBase();
    // The size limit keeps the sum with the tag from wrapping into a tiny allocation.
    if (!base || size > static_cast<size_t>(-1) - sizeof(BlockTag)) return nullptr;
    BlockTag tag{kTagMagic, 0, 0, 0, 0};
    // Done before allocating, so a base without a slot leaves nothing to give back.
    if (!QxCtrlBaseTag(base, &tag.slot, &tag.serial)) return nullptr;
    auto* raw = static_cast<BlockTag*>(base->AllocMem(size + sizeof(BlockTag)));
    if (!raw) return nullptr;
    *raw = tag;
    return raw + 1;
}

void IrqMemFree(void* block) noexcept {
    if (!block) return;
    BlockTag* raw = static_cast<BlockTag*>(block) - 1;
    CCtrlBase* maker = raw->magic == kTagMagic ? QxCtrlBaseOfTag(raw->slot, raw->serial) : nullptr;
    if (!maker) {
        // Its heap is unknown now: freeing it anywhere else would corrupt that heap.
        g_orphans.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    raw->magic = 0;
    // The base gets the address its AllocMem returned, 16 bytes below the caller's pointer.
    maker->FreeMem(raw);
}

uint64_t IrqMemOrphanBlocks() noexcept { return g_orphans.load(std::memory_order_relaxed); }

uint32_t IsInWindowsContext(uintptr_t, uintptr_t, uintptr_t) noexcept {
    CCtrlBase* base = QxCurrentCtrlBase();
    return base ? base->IsWindowsContext() : 1u;
}

uint64_t CtrlBaseGetCurrentTime() noexcept {
    CCtrlBase* base = QxCurrentCtrlBase();
    return base ? base->GetCurrentTime() : 0u;
}

void* GetModuleInstanceHandle() noexcept { return QxModule::Instance(); }
