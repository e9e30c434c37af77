// Symbol tables: build, download, online change, uploads, dynamic pools, the
// persistent and interface walks and the release of a table.
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepwatchserver.h"

uint32_t CKepWatchServerR0::EnsureTable(KepSymbolArea*) noexcept { return KEPERR_NOTSUPPORTED; }

uint32_t CKepWatchServerR0::RemoveSymbolArea(KepSymbolArea*) noexcept { return KEPERR_NOTSUPPORTED; }

uint32_t CKepWatchServerR0::ReplaceSymbolArea(KepSymbolArea*, KepSymbolArea*) noexcept { return KEPERR_NOTSUPPORTED; }

KepSymbolTable* CKepWatchServerR0::AllocSymbolData(const uint8_t*, const uint8_t*, const uint8_t*) noexcept {
    return nullptr;
}

KepSymbolTable* CKepWatchServerR0::BuildFromBlock(const uint8_t*, const uint8_t*, const uint8_t*, uint32_t,
                                                  const uint8_t*) noexcept {
    return nullptr;
}

bool CKepWatchServerR0::ExpandPacked(const void*, uint32_t, void*, uint32_t) noexcept { return false; }

void CKepWatchServerR0::CountArrayPersistent(const char*, const uint8_t*, const uint8_t*, uint32_t, KepSymbolTable*,
                                             uint32_t*, uint64_t*) noexcept {}

void CKepWatchServerR0::CountPersistent(const uint8_t*, KepSymbolTable*, uint32_t*, uint64_t*) noexcept {}

void CKepWatchServerR0::WriteArrayPersistent(uint32_t, const char*, const uint8_t*, const uint8_t*, uint32_t,
                                             KepSymbolTable*, uint32_t, uint32_t, uint8_t**, uint8_t**) noexcept {}

void CKepWatchServerR0::WritePersistent(uint32_t, const uint8_t*, KepSymbolTable*, uint32_t, uint32_t, uint8_t**,
                                        uint8_t**) noexcept {}

void CKepWatchServerR0::CountArrayInterfaces(const uint8_t*, const uint8_t*, uint32_t, KepSymbolTable*,
                                             uint32_t*) noexcept {}

void CKepWatchServerR0::CountInterfaceArray(const uint8_t*, const uint8_t*, uint32_t, uint32_t*) noexcept {}

void CKepWatchServerR0::CountInterfaces(const uint8_t*, KepSymbolTable*, uint32_t*) noexcept {}

void CKepWatchServerR0::WriteArrayInterfaces(const uint8_t*, const uint8_t*, uint32_t, KepSymbolTable*, uint32_t,
                                             uint32_t, uint8_t**) noexcept {}

void CKepWatchServerR0::WriteInterfaceArray(const uint8_t*, const uint8_t*, uint32_t, uint32_t, uint32_t,
                                            uint8_t**) noexcept {}

void CKepWatchServerR0::WriteInterfaces(const uint8_t*, KepSymbolTable*, uint32_t, uint32_t, uint8_t**) noexcept {}

void CKepWatchServerR0::FreeSymbolTable(KepSymbolTable** table) noexcept {
    if (!table || !*table) return;
    KepSymbolTable* t = *table;
    *table = nullptr;
    if (t->header && --t->header->references == 0) FreeTableMemory(t->header);
    DeleteTable(t);
}

uint32_t CKepWatchServerR0::PrepareTable(KepSymbolTable*) noexcept { return KEPERR_NOTSUPPORTED; }

uint32_t CKepWatchServerR0::KepSymbolDownload2(KepSymbolTable**) noexcept { return KEPERR_NOTSUPPORTED; }

uint32_t CKepWatchServerR0::UploadSymbols(const LumAddress*, uint32_t, uint32_t, uint32_t) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::UploadDatatypes(const LumAddress*, uint32_t, uint32_t, uint32_t) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::CountNewDynSymbol(KepSymbolTable*) noexcept { return KEPERR_NOTSUPPORTED; }

uint32_t CKepWatchServerR0::KepIncreaseDynSymPool(KepSymbolTable*) noexcept { return KEPERR_NOTSUPPORTED; }

uint32_t CKepWatchServerR0::PerformSymbolOnlineChange(KepSymbolArea*, KepSymbolArea*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::SavePersistent(CR0Archive*, KepSymbolTable*) noexcept { return KEPERR_NOTSUPPORTED; }

uint32_t CKepWatchServerR0::SaveDatatypes(CR0Archive*, KepSymbolTable*) noexcept { return KEPERR_NOTSUPPORTED; }

uint32_t CKepWatchServerR0::RestorePersistent(CR0Archive*, uint32_t*, KepSymbolTable*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

void CKepWatchServerR0::ReleaseInterfaces(bool) noexcept {}
