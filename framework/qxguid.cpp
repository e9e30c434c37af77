/*
 * Prints a GUID as braced upper-case hex: 38 characters plus the NUL exactly fill 39 bytes.
 */
#include <cstdio>

#include "framework/qxhost.h"

void QxGuidToText(const GUID& id, char* out39) noexcept {
    std::snprintf(out39, 39, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2, id.Data3,
                  id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                  id.Data4[7]);
}
