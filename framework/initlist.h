// Initial parameter lists handed over with QxSetObjState.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/qxhost.h"

// ---------------------------------------------------------------------------
// Initial parameter list: a u16 record count at byte 4, records from byte 12,
// each {u32 context, u32 id, u32 length, data padded to 4}. Serves every
// component that takes such a list, with or without the module base.
// ---------------------------------------------------------------------------
using QxSetObjParaFn = HRESULT (*)(void* target, uint32_t id, uint32_t length, const void* data,
                                   uint32_t context) noexcept;

inline constexpr char kInitParaFailedFormat[] =
    "QxSetObjPara failed ('%s' OID 0x%08X) hr = 0x%08X, PID = 0x%08X, LEN = %d";
inline constexpr uint32_t kInitParaFailedLogLevel = 20;
// The host gives no total size; callers that know one pass it.
inline constexpr size_t kInitParaListUnbounded = SIZE_MAX;

// Applies the records in order. The first failing record (a record that runs
// past the list, or past the address space, fails with 0x98110705) is logged
// through the server with its raw code and ends the walk; a framework code
// ((code & 0x7FFFF000) == 0x18110000) of record i < 15 is answered with
// (i + 1) << 12 ORed in. Null or empty lists answer 0.
HRESULT QxApplyInitParaList(const QxInitParaListHeader* list, QxSetObjParaFn setObjPara, void* target,
                            IQxComObjectServer* server, const char* objectName, uint32_t objectId,
                            size_t listBytes = kInitParaListUnbounded) noexcept;
// The same for any IQxComObject: records go to its QxSetObjPara; name and id
// for the log line come from the object.
HRESULT QxApplyInitParaList(const QxInitParaListHeader* list, IQxComObject* target, IQxComObjectServer* server,
                            size_t listBytes = kInitParaListUnbounded) noexcept;
