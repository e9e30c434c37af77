// Restore of persistent symbol data.
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepwatchserver.h"

uint32_t CKepWatchServerR0::RefreshPersistentImage(KepSymbolTable*, void (*)(void*), void*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::RestorePersistentImage(KepSymbolTable*) noexcept { return KEPERR_NOTSUPPORTED; }

KepSymbolTable* CKepWatchServerR0::LoadDatatypes(CR0Archive*) noexcept { return nullptr; }
