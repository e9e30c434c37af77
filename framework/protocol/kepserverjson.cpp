// JSON requests and JSON forms of values and attributes.
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepwatchserver.h"

uint32_t CKepWatchServerR0::JsonRequest(const LumAddress*, uint32_t, uint32_t, uint32_t, const void*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::JsonRequestToBuffer(char*, uint32_t*, char*) noexcept { return KEPERR_NOTSUPPORTED; }

uint32_t CKepWatchServerR0::GetValueJson(const char*, uint32_t, const void*, uint32_t*, char*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::WriteValueJson(IQxJsonSaxWriter*, const char*, uint32_t, const void*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::GetAttributesJson(const char*, const uint8_t*, uint32_t*, char*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::WriteAttributesJson(IQxJsonSaxWriter*, const char*, const uint8_t*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::JsonToValue(const char*, const char*, uint32_t, void*) noexcept {
    return KEPERR_NOTSUPPORTED;
}
