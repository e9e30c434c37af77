// Symbol names and paths: handles by name, the path parser, paths by address.
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepwatchserver.h"

uint32_t CKepWatchServerR0::GetDynSymbolPath(const KepDynSymbol*, char*, uint32_t, KepSymbolTable*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::GetSymbolPath(uint32_t, uint32_t, uint32_t, char*, uint32_t, KepSymbolTable*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::GetElementPath(const uint8_t*, uint32_t, uint32_t, char*, uint32_t,
                                           KepSymbolTable*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::KepGetHandleByName(const char*, uint32_t, uint32_t* error, KepSymbolTable*,
                                               KepDynSymbol*, bool, uint32_t) noexcept {
    if (error) *error = KEPERR_NOTSUPPORTED;
    return 0;
}

KepDynSymbol* CKepWatchServerR0::KepParseSymbol(KepSymbolSlot*, const char*, const char*, uint32_t, const char*,
                                                uint32_t, uint32_t, uint32_t* error, KepSymbolTable*,
                                                KepDynSymbol*, uint32_t) noexcept {
    if (error) *error = KEPERR_NOTSUPPORTED;
    return nullptr;
}

uint32_t CKepWatchServerR0::LinearIndex(const uint32_t*, uint32_t, const int32_t*, uint32_t*) noexcept { return 0; }

uint32_t CKepWatchServerR0::ArrayIndices(const uint32_t*, uint32_t, uint32_t, int32_t*) noexcept { return 0; }

uint32_t CKepWatchServerR0::AllowPairMethod(const uint8_t*) noexcept { return 1; }
