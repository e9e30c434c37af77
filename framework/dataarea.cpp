/*
 * Turns an offset and length into a pointer inside a data area, or reports the bytes left.
 */
#include "framework/dataarea.h"

HRESULT CheckDataAreaRange(void* start, uint32_t size, uint32_t offset, uint32_t* length, void** pointer,
                           uint32_t mode) noexcept {
    if (!length) return E_POINTER;
    if (*length == 0) {
        if (pointer || offset > size) return QX_E_INVALIDPARAM;
        *length = size - offset;
        return S_OK;
    }
    if (!start || !pointer) return E_POINTER;
    if (offset >= size) return QX_E_INVALIDOFFSET;
    // With size 100, offset 90 and length 20, a read is cut to 10.
    if (static_cast<uint64_t>(offset) + *length > size) {
        if ((mode & kDataAreaRead) == 0) return QX_E_INVALIDSIZE;
        *length = size - offset;
    }
    *pointer = static_cast<uint8_t*>(start) + offset;
    return S_OK;
}
