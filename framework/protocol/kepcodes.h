// Protocol error codes (16 bits on the wire) and their result-code form
// 0x98110000 | code, the constant texts of both, and the name tables of the
// device states and notification transmission modes.
#pragma once

#include <cstdint>

#include "framework/qxhost.h"

// Protocol codes of the server.
constexpr uint32_t KEPERR_NOERROR = 0x000;
constexpr uint32_t KEPERR_GENERIC = 0x700;
constexpr uint32_t KEPERR_NOTSUPPORTED = 0x701;
constexpr uint32_t KEPERR_INVALIDGRP = 0x702;
constexpr uint32_t KEPERR_INVALIDOFFSET = 0x703;
constexpr uint32_t KEPERR_INVALIDACCESS = 0x704;
constexpr uint32_t KEPERR_INVALIDSIZE = 0x705;
constexpr uint32_t KEPERR_INVALIDDATA = 0x706;
constexpr uint32_t KEPERR_NOTREADY = 0x707;
constexpr uint32_t KEPERR_BUSY = 0x708;
constexpr uint32_t KEPERR_INVALIDCONTEXT = 0x709;
constexpr uint32_t KEPERR_NOMEMORY = 0x70A;
constexpr uint32_t KEPERR_INVALIDPARM = 0x70B;
constexpr uint32_t KEPERR_NOTFOUND = 0x70C;
constexpr uint32_t KEPERR_SYNTAX = 0x70D;
constexpr uint32_t KEPERR_INCOMPATIBLE = 0x70E;
constexpr uint32_t KEPERR_EXISTS = 0x70F;
constexpr uint32_t KEPERR_SYMBOLNOTFOUND = 0x710;
constexpr uint32_t KEPERR_SYMBOLVERSIONINVALID = 0x711;
constexpr uint32_t KEPERR_INVALIDSTATE = 0x712;
constexpr uint32_t KEPERR_TRANSMODENOTSUPP = 0x713;
constexpr uint32_t KEPERR_NOTIFYHNDINVALID = 0x714;
constexpr uint32_t KEPERR_CLIENTUNKNOWN = 0x715;
constexpr uint32_t KEPERR_NOMOREHDLS = 0x716;
constexpr uint32_t KEPERR_INVALIDWATCHSIZE = 0x717;
constexpr uint32_t KEPERR_NOTINIT = 0x718;
constexpr uint32_t KEPERR_TIMEOUT = 0x719;
constexpr uint32_t KEPERR_NOINTERFACE = 0x71A;
constexpr uint32_t KEPERR_INVALIDINTERFACE = 0x71B;
constexpr uint32_t KEPERR_INVALIDCLSID = 0x71C;
constexpr uint32_t KEPERR_INVALIDOBJID = 0x71D;
constexpr uint32_t KEPERR_PENDING = 0x71E;
constexpr uint32_t KEPERR_ABORTED = 0x71F;
constexpr uint32_t KEPERR_WARNING = 0x720;
constexpr uint32_t KEPERR_INVALIDARRAYIDX = 0x721;
constexpr uint32_t KEPERR_SYMBOLNOTACTIVE = 0x722;
constexpr uint32_t KEPERR_ACCESSDENIED = 0x723;
constexpr uint32_t KEPERR_EXCEPTION = 0x72C;
constexpr uint32_t KEPERR_INVALIDFUNCID = 0x733;
constexpr uint32_t KEPERR_OUTOFRANGE = 0x734;
constexpr uint32_t KEPERR_INVALIDALIGNMENT = 0x735;
constexpr uint32_t KEPERR_WRONGPLATFORM = 0x736;
constexpr uint32_t KEPERR_LENGTHWITHOUTDATA = 0x741;

// 0 stays 0; a 16-bit code c becomes 0x98110000 | c. A code that already has
// bit 31 set is a result code, not a protocol code, and stays as it is.
HRESULT KepCodeToResult(uint32_t code) noexcept;
// Not negative: 0; 0x9811xxxx: its low 16 bits; any other failure: 0x700.
uint32_t KepResultToCode(HRESULT result) noexcept;
// The constant text of a result code; "" when it has none (never null).
const char* KepResultText(HRESULT result) noexcept;
const char* KepCodeText(uint32_t code) noexcept;
// Name of a device state 0-16 or of a transmission mode 0-31; indexes out of
// the table give entry 0; entries without a name give null.
const char* KepDeviceStateName(int32_t state) noexcept;
const char16_t* KepDeviceStateNameW(int32_t state) noexcept;
const char* KepTransModeName(int32_t mode) noexcept;
const char16_t* KepTransModeNameW(int32_t mode) noexcept;
