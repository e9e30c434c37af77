// Indications, notifications and watch tables of the symbol server.
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepwatchserver.h"

uint32_t CKepWatchServerR0::KepWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                        uint32_t indexOffset, uint32_t length, const void* data) noexcept {
    return CKep::KepWriteInd(addr, invoke, indexGroup, indexOffset, length, data);
}

uint32_t CKepWatchServerR0::KepReadInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                       uint32_t indexOffset, uint32_t length) noexcept {
    return CKep::KepReadInd(addr, invoke, indexGroup, indexOffset, length);
}

uint32_t CKepWatchServerR0::KepReadWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                            uint32_t indexOffset, uint32_t readLength, uint32_t writeLength,
                                            const void* data) noexcept {
    return CKep::KepReadWriteInd(addr, invoke, indexGroup, indexOffset, readLength, writeLength, data);
}

uint32_t CKepWatchServerR0::KepAddDeviceNotificationInd(const LumAddress* addr, uint32_t invoke,
                                                        uint32_t indexGroup, uint32_t indexOffset,
                                                        const KepNotificationAttrib* attrib) noexcept {
    return CKep::KepAddDeviceNotificationInd(addr, invoke, indexGroup, indexOffset, attrib);
}

uint32_t CKepWatchServerR0::KepDelDeviceNotificationInd(const LumAddress* addr, uint32_t invoke,
                                                        uint32_t handle) noexcept {
    return CKep::KepDelDeviceNotificationInd(addr, invoke, handle);
}

uint32_t CKepWatchServerR0::KepDeviceNotificationCon(const LumAddress* addr, uint32_t invoke,
                                                     uint32_t firstWord) noexcept {
    return CKep::KepDeviceNotificationCon(addr, invoke, firstWord);
}

uint32_t CKepWatchServerR0::AddWatch(const LumAddress*, uint32_t, uint32_t, uint32_t, const KepNotificationAttrib*,
                                     uint32_t*, uint32_t) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::DeleteWatch(const LumAddress*, uint32_t) noexcept { return KEPERR_NOTSUPPORTED; }

uint32_t CKepWatchServerR0::GetTick() noexcept { return 0; }

void CKepWatchServerR0::SetTick(uint32_t) noexcept {}

uint32_t CKepWatchServerR0::WatchHook() noexcept { return 0; }

uint32_t CKepWatchServerR0::CreateWatchTables(uint32_t, uint32_t) noexcept { return KEPERR_NOTSUPPORTED; }

uint32_t CKepWatchServerR0::GrowWatchTables(uint32_t) noexcept { return KEPERR_NOTSUPPORTED; }

uint32_t CKepWatchServerR0::DeleteWatchTables() noexcept { return KEPERR_NOTSUPPORTED; }
