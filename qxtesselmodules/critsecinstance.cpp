/*
 * Zeroes the host records of both locks and, for the concurrent one, allocates the array before
 * Create and frees it after Destroy.
 */
#include "qxtesselmodules/critsecinstance.h"

#include <cstring>

namespace tessel_detail {

HRESULT SSingleSection::Init(IQxRealtimeServices* rt) noexcept {
    // Cleared does nothing for a single section, so a repeated Create relies on this for a zeroed
    // record.
    std::memset(&record, 0, sizeof(record));
    return rt->InitCriticalSection(&record);
}

void SConcurrentSections::Cleared() noexcept {
    if (records) std::memset(records, 0, (size_t(count) + 1) * kRecordBytes);
}

}  // namespace tessel_detail

CCriticalSectionInstance::CCriticalSectionInstance(uint32_t objectId, IQxComObjectServer* server) noexcept
    : CCriticalSectionInstanceT(objectId) {
    // The result is dropped; IsCreated tells whether it worked.
    if (server) Create(objectId, server);
}

CCriticalSectionInstanceConcurrent::CCriticalSectionInstanceConcurrent(uint16_t count, uint32_t objectId,
                                                                       IQxComObjectServer* server) noexcept
    : CCriticalSectionInstanceT(objectId) {
    m_storage.count = count;
    // A count of 3 gives 4 * 24 = 96 bytes.
    const size_t bytes = (size_t(count) + 1) * tessel_detail::SConcurrentSections::kRecordBytes;
    m_storage.records = static_cast<uint8_t*>(MemAlloc(bytes));
    if (m_storage.records) std::memset(m_storage.records, 0, bytes);
    if (server) Create(objectId, server);
}

CCriticalSectionInstanceConcurrent::~CCriticalSectionInstanceConcurrent() {
    // Must precede MemFree: deleting the section and Cleared still use the array, and the base
    // destructor runs too late.
    Destroy();
    MemFree(m_storage.records);
}

HRESULT CCriticalSectionInstanceConcurrent::DeleteConcurrent() noexcept {
    if (!m_services) return S_OK;
    return m_services->DeleteConcurrentSection(m_storage.records);
}
