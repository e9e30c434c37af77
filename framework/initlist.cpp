#include "framework/initlist.h"

#include <cstring>

namespace {

HRESULT SetObjParaThunk(void* target, uint32_t id, uint32_t length, const void* data, uint32_t context) noexcept {
    return static_cast<IQxComObject*>(target)->QxSetObjPara(id, length, data, context);
}

}  // namespace

// ---------------------------------------------------------------------------
// Initial parameter list
// ---------------------------------------------------------------------------
HRESULT QxApplyInitParaList(const QxInitParaListHeader* list, QxSetObjParaFn setObjPara, void* target,
                            IQxComObjectServer* server, const char* objectName, uint32_t objectId,
                            size_t listBytes) noexcept {
    if (!list || !setObjPara) return S_OK;
    uint16_t count = 0;
    std::memcpy(&count, reinterpret_cast<const uint8_t*>(list) + offsetof(QxInitParaListHeader, count), sizeof count);
    const auto* bytes = reinterpret_cast<const uint8_t*>(list);
    // Offsets are 64-bit and checked against the list's end (or the end of the
    // address space), so no record length can wrap the walk.
    // Without a known size a list ends at 4 GiB (its offsets are 32-bit words in
    // the host's world) or at the end of the address space, whichever is first.
    const uint64_t room = static_cast<uint64_t>(UINTPTR_MAX - reinterpret_cast<uintptr_t>(bytes)) + 1;
    const uint64_t limit = listBytes != kInitParaListUnbounded ? static_cast<uint64_t>(listBytes)
                                                               : (room < 0xFFFFFFFFull ? room : 0xFFFFFFFFull);
    uint64_t at = sizeof(QxInitParaListHeader);
    for (uint32_t i = 0; i < count; ++i) {
        QxInitParaRecord record{};
        HRESULT hr = QX_E_INVALIDSIZE;
        if (at + sizeof record <= limit) {
            std::memcpy(&record, bytes + at, sizeof record);
            const uint64_t dataAt = at + sizeof record;
            if (dataAt + record.length <= limit)
                hr = setObjPara(target, record.id, record.length, bytes + dataAt, record.context);
        }
        if (QX_FAILED(hr)) {
            if (server)
                server->LogMessage(kInitParaFailedLogLevel, kInitParaFailedFormat, objectName ? objectName : "",
                                   objectId, static_cast<uint32_t>(hr), record.id, static_cast<int>(record.length));
            if ((static_cast<uint32_t>(hr) & 0x7FFFF000u) == 0x18110000u && i < 15)
                hr = static_cast<HRESULT>(static_cast<uint32_t>(hr) | ((i + 1) << 12));
            return hr;
        }
        at += sizeof record + ((static_cast<uint64_t>(record.length) + 3) & ~uint64_t{3});
    }
    return S_OK;
}

HRESULT QxApplyInitParaList(const QxInitParaListHeader* list, IQxComObject* target, IQxComObjectServer* server,
                            size_t listBytes) noexcept {
    if (!target) return E_POINTER;
    char name[512] = {};
    uint32_t objectId = 0;
    target->GetObjectName(name, sizeof name);
    target->GetObjectId(&objectId);
    return QxApplyInitParaList(list, &SetObjParaThunk, target, server, name, objectId, listBytes);
}

