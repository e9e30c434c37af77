// What the modules with a parameter callback (IQxOrvCallback) share: the
// unused slot, handing a callback name to the caller, finding a parameter by
// the end of its symbol name, and saving a properties document into the
// caller's buffer.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include <pugixml.hpp>

#include "framework/qxhost.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/xmlwriterbuffer.h"

namespace QxOrvantaKernelQxCom {

// Slot 3 of IQxOrvCallback serves nothing.
inline constexpr HRESULT kCallbackReserved = E_NOTIMPL;

// Hands out `name`: *size holds the capacity on the way in. Below length + 1:
// *size := length + 1, 0xA2043004, the buffer untouched. Else the characters
// without the terminating zero, *size := length + 1, 0. No size, or no buffer
// to copy into: 0xA2043014 (the needed size still reported when it can be).
inline HRESULT QxCopyCallbackName(const char* name, char* buffer, uint32_t* size) noexcept {
    if (!size) return ORV_E_INVALIDSTATE;
    const uint32_t length = static_cast<uint32_t>(std::strlen(name));
    if (*size < length + 1) {
        *size = length + 1;
        return ORV_E_OUTPUTSIZE;
    }
    *size = length + 1;
    if (!buffer) return ORV_E_INVALIDSTATE;
    std::memcpy(buffer, name, length);
    return S_OK;
}

// A parameter without a callback: *size := 0, answer 0.
inline HRESULT QxNoCallbackName(uint32_t* size) noexcept {
    if (!size) return ORV_E_INVALIDSTATE;
    *size = 0;
    return S_OK;
}

// A parameter that has a callback, by the end of its symbol name (from its last ".").
struct QxCallbackSymbol {
    const char* suffix;
    uint32_t id;
};

// The parameter whose suffix equals the symbol's text from its last "." on,
// compared whole and case-sensitively. A null or empty name, a name of one
// character or one without "." names none (false).
inline bool QxFindCallbackSymbol(const char* symbol, std::span<const QxCallbackSymbol> table, uint32_t* id) noexcept {
    if (!symbol) return false;
    const size_t length = std::strlen(symbol);
    if (length < 2) return false;
    const char* dot = std::strrchr(symbol, '.');
    if (!dot) return false;
    for (const QxCallbackSymbol& s : table) {
        if (std::strcmp(dot, s.suffix) == 0) {
            *id = s.id;
            return true;
        }
    }
    return false;
}

// Saves a properties document into the caller's buffer (*size: capacity in).
// 0: the document is there, *size keeps the capacity; 0xA2043004 (too small)
// or 0xA2043014 (no buffer, capacity 0, or no size): nothing written, *size
// the bytes the document needs.
inline HRESULT QxSaveCallbackDocument(const pugi::xml_document& document, char* buffer, uint32_t* size) noexcept {
    if (!size) return ORV_E_INVALIDSTATE;
    return XmlWriterBuffer::SaveDocument(document, buffer, *size);
}

}  // namespace QxOrvantaKernelQxCom
