// Symbol server core: construction, handle checks, values by handle and by
// index group, dynamic entries, replies, and the entries and names a caller
// asks for directly.
#include "framework/protocol/kepwatchserver.h"

#include <cstring>
#include <new>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/keplog.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/keputil.h"
#include "framework/qxmem.h"

CKepWatchServerR0::CKepWatchServerR0() noexcept {
    uint32_t size = KEP_MIN_WATCH_SIZE;
    RegReadDwordOrDefault(KEP_SYSTEM_KEY, "MinKepWatchSize", &size, KEP_MIN_WATCH_SIZE);
    minWatchSize = size <= KEP_MIN_WATCH_SIZE ? KEP_MIN_WATCH_SIZE : size;
}

CKepWatchServerR0::~CKepWatchServerR0() {
    if (listener) listener->Release();
    listener = nullptr;
    MemFree(memoryAreas_);
}

// ---- answers that may be meant for a batch of the server itself ----

namespace {

bool IsLocal(const LumAddress* addr) noexcept {
    return addr && std::memcmp(addr->netId, KEP_SERVER_NETID, sizeof addr->netId) == 0;
}

}  // namespace

uint32_t CKepWatchServerR0::KepWriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept {
    if (IsLocal(addr)) return DeliverLocal(invoke, result, 0, nullptr);
    return CKep::KepWriteRes(addr, invoke, result);
}

uint32_t CKepWatchServerR0::KepReadRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                                       const void* data) noexcept {
    if (IsLocal(addr)) return DeliverLocal(invoke, result, length, data);
    return CKep::KepReadRes(addr, invoke, result, length, data);
}

uint32_t CKepWatchServerR0::KepReadWriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result,
                                            uint32_t length, const void* data) noexcept {
    if (IsLocal(addr)) return DeliverLocal(invoke, result, length, data);
    return CKep::KepReadWriteRes(addr, invoke, result, length, data);
}

// Invoke 0xFE0000 was the pool request to a peer; the server allocates its
// pools itself, so an answer under that id is never taken.
constexpr uint32_t kPoolRequestInvoke = 0xFE0000;

uint32_t CKepWatchServerR0::KepWriteCon(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept {
    if (invoke == kPoolRequestInvoke) return 0;
    return CKep::KepWriteCon(addr, invoke, result);
}

uint32_t CKepWatchServerR0::KepReadCon(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                                       const void* data) noexcept {
    if (invoke == kPoolRequestInvoke) return 0;
    return CKep::KepReadCon(addr, invoke, result, length, data);
}

// ---- slots ----

uint32_t CKepWatchServerR0::ReadByGroup(uint32_t, uint32_t, uint32_t*, void*) noexcept { return KEPERR_NOTSUPPORTED; }

uint32_t CKepWatchServerR0::WriteByGroup(uint32_t, uint32_t, uint32_t, const void*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::DeliverLocal(uint32_t, uint32_t, uint32_t, const void*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

void* CKepWatchServerR0::MapAddress(uint32_t, uint32_t, uint32_t*) noexcept { return nullptr; }

KepReplyFrame* CKepWatchServerR0::AllocReply(uint32_t length, uint32_t result) noexcept {
    const uint64_t bytes = uint64_t{length} + sizeof(KepReplyFrame);
    if (bytes > SIZE_MAX) return nullptr;
    auto* frame = static_cast<KepReplyFrame*>(KepAllocData(static_cast<size_t>(bytes)));
    if (!frame) return nullptr;
    std::memset(frame->head, 0, sizeof frame->head);
    frame->result = result;
    frame->length = length;
    return frame;
}

uint32_t CKepWatchServerR0::SendReply(bool readWrite, const LumAddress* addr, uint32_t invoke,
                                      KepReplyFrame* frame) noexcept {
    if (!frame) return KEPERR_NOMEMORY;
    const uint32_t length = frame->result ? 0 : frame->length;
    const uint32_t sent = readWrite ? KepReadWriteRes(addr, invoke, frame->result, length, frame->Data())
                                    : KepReadRes(addr, invoke, frame->result, length, frame->Data());
    KepFreeData(frame);
    return sent;
}

void CKepWatchServerR0::ClearTable() noexcept { FreeSymbolTable(&table); }

uint32_t CKepWatchServerR0::ResolveDynamic(KepDynSymbol*, void** pointer, uint32_t*, uint32_t*) noexcept {
    if (pointer) *pointer = nullptr;
    return KEPERR_NOTSUPPORTED;
}

const KepDatatypeSlot* CKepWatchServerR0::FindDatatype(const char*, KepSymbolTable*) noexcept { return nullptr; }

KepDynSymbol* CKepWatchServerR0::KepGetDynSymbolArrayEntry(uint32_t, KepSymbolTable*) noexcept { return nullptr; }

KepDynSymbol* CKepWatchServerR0::AllocDynSymbol(KepSymbolTable*, KepDynSymbol*) noexcept { return nullptr; }

uint32_t CKepWatchServerR0::ReleaseHandle(uint32_t, KepSymbolTable*) noexcept { return KEPERR_NOTSUPPORTED; }

KepSymbolSlot* CKepWatchServerR0::FindSymbolEntry(const char*, KepSymbolTable*, bool) noexcept { return nullptr; }

CKepLog* CKepWatchServerR0::GetLog() noexcept { return nullptr; }

HRESULT CKepWatchServerR0::QueryListener(IQxUnknown** listenerOut) noexcept {
    if (listenerOut) *listenerOut = nullptr;
    return E_NOTIMPL;
}

void CKepWatchServerR0::AfterFullDownload() noexcept {}

uint32_t CKepWatchServerR0::GetSymbolTypeInfo(uint32_t, GUID*, uint32_t*, uint32_t*, uint32_t*,
                                              KepSymbolTable*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::GetTimeOffset(uint32_t, uint64_t* value) noexcept {
    if (value) *value = 0;
    return 0;
}

const uint8_t* CKepWatchServerR0::TypeAtOffset(const uint8_t*, uint32_t, KepSymbolTable*) noexcept { return nullptr; }

const uint8_t* CKepWatchServerR0::TypeAtAddress(uint32_t, uint32_t, KepSymbolTable*) noexcept { return nullptr; }

bool CKepWatchServerR0::IsLoaded() noexcept { return table && table->active; }

uint32_t CKepWatchServerR0::GetSymbolCount(KepSymbolTable*) noexcept { return 0; }

uint32_t CKepWatchServerR0::GetDatatypeCount(KepSymbolTable*) noexcept { return 0; }

uint32_t CKepWatchServerR0::GetSymbolBytes(KepSymbolTable*) noexcept { return 0; }

uint32_t CKepWatchServerR0::GetDatatypeBytes(KepSymbolTable*) noexcept { return 0; }

const uint8_t* CKepWatchServerR0::GetSymbolArea(KepSymbolTable*) noexcept { return nullptr; }

const uint8_t* CKepWatchServerR0::GetDatatypeArea(KepSymbolTable*) noexcept { return nullptr; }

void CKepWatchServerR0::Lock() noexcept {}

void CKepWatchServerR0::Unlock() noexcept {}

void* CKepWatchServerR0::AllocTableMemory(size_t size) noexcept { return KepAllocData(size); }

void CKepWatchServerR0::FreeTableMemory(void* block) noexcept {
    if (block) KepFreeData(block);
}

HRESULT CKepWatchServerR0::ExtensionHook() noexcept { return E_NOTIMPL; }

uint32_t CKepWatchServerR0::ReservedHook() noexcept { return 0; }

uint32_t CKepWatchServerR0::GetTypeNameAt(uint32_t, uint32_t, uint32_t*, char*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::GetSymbolEntries(const char*, uint32_t*, void*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::GetDatatypeEntries(const char*, uint32_t*, void*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::GetDependentTypeNames(const char*, uint32_t*, uint32_t*, char*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::GetTypeName(const char*, uint32_t*, char*) noexcept { return KEPERR_NOTSUPPORTED; }

uint32_t CKepWatchServerR0::GetGroupOffsetSize(uint32_t, uint32_t*) noexcept { return KEPERR_NOTSUPPORTED; }

// ---- handle checks and values ----

uint32_t CKepWatchServerR0::CheckHandle(uint32_t handle, KepSymbolSlot** slot, KepDynSymbol** entry,
                                        uint32_t freeCode) noexcept {
    if (slot) *slot = nullptr;
    if (entry) *entry = nullptr;
    if (!IsLoaded()) return KEPERR_SYMBOLNOTFOUND;
    if (KepHandleVersion(handle) != symbolVersion) return KEPERR_SYMBOLVERSIONINVALID;
    if (!KepIsDynamicHandle(handle)) {
        const uint32_t index = handle & KEP_HANDLE_STATIC_INDEX;
        if (index >= staticHandleCount) return KEPERR_INVALIDOFFSET;
        KepSymbolSlot* s = index < table->handleCapacity ? table->handles[index] : nullptr;
        if (!s || !s->entry) return KEPERR_SYMBOLNOTFOUND;
        if (slot) *slot = s;
        return 0;
    }
    KepDynSymbol* e = KepGetDynSymbolArrayEntry(handle, table);
    if (!e || e->references == 0) return freeCode;
    if (!e->slot) return KEPERR_SYMBOLNOTACTIVE;
    if (entry) *entry = e;
    return 0;
}

uint32_t CKepWatchServerR0::ReadValue(uint32_t, uint32_t*, void*) noexcept { return KEPERR_NOTSUPPORTED; }

uint32_t CKepWatchServerR0::WriteValue(uint32_t, uint32_t, uint32_t, const void*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

// ---- tables ----

KepSymbolTable* CKepWatchServerR0::NewTable() noexcept {
    void* block = AllocTableMemory(sizeof(KepSymbolTable));
    if (!block) return nullptr;
    std::memset(block, 0, sizeof(KepSymbolTable));
    return new (block) KepSymbolTable();
}

void CKepWatchServerR0::DeleteTable(KepSymbolTable* t) noexcept {
    if (!t) return;
    FreeTableMemory(t->handles);
    FreeTableMemory(t->interfaces);
    FreeTableMemory(t->areas);
    t->~KepSymbolTable();
    FreeTableMemory(t);
}

// ---- memory areas ----

bool CKepWatchServerR0::AddMemoryArea(uint32_t indexGroup, uint32_t indexOffset, void* memory,
                                      uint32_t length) noexcept {
    auto* grown = static_cast<MemoryArea*>(MemAlloc(QxArrayBytes(size_t{memoryAreaCount_} + 1, sizeof(MemoryArea))));
    if (!grown) return false;
    if (memoryAreaCount_) std::memcpy(grown, memoryAreas_, memoryAreaCount_ * sizeof(MemoryArea));
    grown[memoryAreaCount_] = MemoryArea{indexGroup, indexOffset, static_cast<uint8_t*>(memory), length};
    MemFree(memoryAreas_);
    memoryAreas_ = grown;
    ++memoryAreaCount_;
    return true;
}

void* CKepWatchServerR0::FindMemoryArea(uint32_t indexGroup, uint32_t indexOffset, uint32_t length) const noexcept {
    for (uint32_t i = 0; i < memoryAreaCount_; ++i) {
        const MemoryArea& a = memoryAreas_[i];
        if (a.indexGroup != indexGroup || indexOffset < a.indexOffset) continue;
        const uint64_t start = indexOffset - a.indexOffset;
        if (start + length <= a.length) return a.memory + start;
    }
    return nullptr;
}

bool CKepWatchServerR0::InMemoryArea(const void* pointer, uint32_t length) const noexcept {
    const auto p = reinterpret_cast<uintptr_t>(pointer);
    for (uint32_t i = 0; i < memoryAreaCount_; ++i) {
        const auto base = reinterpret_cast<uintptr_t>(memoryAreas_[i].memory);
        if (p >= base && uint64_t{p - base} + length <= memoryAreas_[i].length) return true;
    }
    return false;
}
