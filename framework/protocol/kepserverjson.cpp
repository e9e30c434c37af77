// JSON requests and JSON forms of values and attributes.
#include <cstring>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepjson.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/qxmem.h"

uint32_t CKepWatchServerR0::JsonRequest(const LumAddress*, uint32_t, uint32_t, uint32_t, const void*) noexcept {
    return KEPERR_NOTSUPPORTED;
}

uint32_t CKepWatchServerR0::JsonRequestToBuffer(char*, uint32_t*, char*) noexcept { return KEPERR_NOTSUPPORTED; }

namespace {

const KepDatatypeIndex* TypesOf(const KepSymbolTable* table) noexcept { return table ? &table->types : nullptr; }

}  // namespace

uint32_t CKepWatchServerR0::GetValueJson(const char* typeName, uint32_t size, const void* data, uint32_t* bufferSize,
                                         char* buffer) noexcept {
    if (!bufferSize) return KEPERR_INVALIDPARM;
    CJsonWriterHelper writer;
    const uint32_t code = WriteValueJson(&writer, typeName, size, data);
    return code ? code : KepJsonResultToCode(writer.GetJson(buffer, bufferSize));
}

uint32_t CKepWatchServerR0::WriteValueJson(IQxJsonSaxWriter* writer, const char* typeName, uint32_t size,
                                           const void* data) noexcept {
    return KepValueToJsonWriter(TypesOf(table), writer, typeName, size, data);
}

uint32_t CKepWatchServerR0::GetAttributesJson(const char* typeName, const uint8_t* attributes, uint32_t* bufferSize,
                                              char* buffer) noexcept {
    if (!bufferSize) return KEPERR_INVALIDPARM;
    CJsonWriterHelper writer;
    const uint32_t code = WriteAttributesJson(&writer, typeName, attributes);
    return code ? code : KepJsonResultToCode(writer.GetJson(buffer, bufferSize));
}

uint32_t CKepWatchServerR0::WriteAttributesJson(IQxJsonSaxWriter* writer, const char* typeName,
                                                const uint8_t* attributes) noexcept {
    return KepAttributesToJsonWriter(TypesOf(table), writer, typeName, reinterpret_cast<const char*>(attributes));
}

uint32_t CKepWatchServerR0::JsonToValue(const char* text, const char* typeName, uint32_t size, void* buffer) noexcept {
    if (!text) return KEPERR_INVALIDPARM;
    // The caller's text stays as it is: the in-place parse gets a copy.
    size_t length = 0;
    while (length <= KEP_JSON_MAX_TEXT && text[length]) ++length;
    if (length > KEP_JSON_MAX_TEXT) return KEPERR_INVALIDSIZE;
    auto* copy = static_cast<char*>(MemAlloc(length + 1));
    if (!copy) return KEPERR_NOMEMORY;
    std::memcpy(copy, text, length + 1);
    const uint32_t code = KepJsonToValue(TypesOf(table), copy, typeName, size, buffer);
    MemFree(copy);
    return code;
}
