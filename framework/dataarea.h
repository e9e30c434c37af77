// Range check behind every module's data-area access (pointers, parameter
// reads and writes of encoded addresses).
#pragma once

#include "framework/qxhost.h"

enum DataAreaMode : uint32_t {
    kDataAreaPointer = 0,  // GetImagePtr, address pointers: exact range
    kDataAreaRead = 1,     // parameter read of an address: an over-long length is cut
    kDataAreaWrite = 2,    // parameter write of an address: exact range
};

// For an area of `size` bytes at `start`:
// - *length 0 asks for the size: with a pointer argument, or offset > size,
//   0x9811070B; else *length = size - offset and 0;
// - null start or null pointer argument: E_POINTER;
// - offset >= size: 0x98110706;
// - offset + *length past the end (in 64 bits, so nothing wraps): cut to
//   size - offset when bit 0 of mode is set (read), else 0x98110705;
// - otherwise *pointer = start + offset and 0.
// A null length pointer answers E_POINTER.
HRESULT CheckDataAreaRange(void* start, uint32_t size, uint32_t offset, uint32_t* length, void** pointer,
                           uint32_t mode) noexcept;
