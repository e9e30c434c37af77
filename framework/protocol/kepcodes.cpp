/*
 * Converts between protocol codes and result codes, and finds the constant texts and names that
 * belong to them. The conversions are plain bit arithmetic on a fixed prefix. The text search runs
 * over one table keyed by result code, so a protocol code is converted before it is looked up.
 * Names are read from fixed arrays that one macro fills in both character widths, so no call
 * allocates or locks.
 */
#include "framework/protocol/kepcodes.h"

namespace {

struct ResultText {
    uint32_t result;
    const char* text;
};

constexpr uint32_t kKep = 0x98110000u;

constexpr ResultText kTexts[] = {
    {0x8000FFFF, "E_UNEXPECTED: Catastrophic failure"},
    {0x80004001, "E_NOTIMPL: Not implemented"},
    {0x8007000E, "E_OUTOFMEMORY: Ran out of memory"},
    {0x80070057, "E_INVALIDARG: One or more arguments are invalid"},
    {0x80004002, "E_NOINTERFACE: No such interface supported"},
    {0x80004003, "E_POINTER: Invalid pointer"},
    {0x80070006, "E_HANDLE: Invalid handle"},
    {0x80004004, "E_ABORT: Operation aborted"},
    {0x80004005, "E_FAIL: Unspecified error"},
    {0x80070005, "E_ACCESSDENIED: General access denied error"},
    {kKep | 0x700, "generic error"},
    {kKep | 0x701, "service is not supported by server"},
    {kKep | 0x702, "invalid indexGroup"},
    {kKep | 0x703, "invalid indexOffset"},
    {kKep | 0x704, "reading/writing not permitted"},
    {kKep | 0x705, "parameter size not correct"},
    {kKep | 0x706, "invalid parameter value(s)"},
    {kKep | 0x707, "device is not in a ready state"},
    {kKep | 0x708, "device is busy"},
    {kKep | 0x709, "invalid context (must be InWindows)"},
    {kKep | 0x70A, "out of memory"},
    {kKep | 0x70B, "invalid parameter value(s)"},
    {kKep | 0x70C, "not found (files, ...)"},
    {kKep | 0x70D, "syntax error in comand or file"},
    {kKep | 0x70E, "objects do not match"},
    {kKep | 0x70F, "object already exists"},
    {kKep | 0x710, "symbol not found"},
    {kKep | 0x711, "symbol version invalid"},
    {kKep | 0x712, "server is in invalid state"},
    {kKep | 0x713, "KepTransMode not supported"},
    {kKep | 0x714, "Notification handle is invalid"},
    {kKep | 0x715, "Notification client not registered"},
    {kKep | 0x716, "no more notification handles"},
    {kKep | 0x717, "size for watch to big"},
    {kKep | 0x718, "device not initialized"},
    {kKep | 0x719, "device has a timeout"},
    {kKep | 0x71A, "query interface failed"},
    {kKep | 0x71B, "wrong interface required"},
    {kKep | 0x71C, "class ID is invalid"},
    {kKep | 0x71D, "object ID is invalid"},
    {kKep | 0x71E, "request is pending"},
    {kKep | 0x71F, "request is aborted"},
    {kKep | 0x720, "signal warning"},
    {kKep | 0x721, "invalid array index"},
    {kKep | 0x722, "symbol not active -> release handle and try again"},
    {kKep | 0x723, "access denied"},
    {kKep | 0x72C, "exception in device specific code"},
    {kKep | 0x733, "function ID is invalid"},
    {kKep | 0x734, "out of range"},
    {kKep | 0x735, "invalid alignment"},
    {kKep | 0x736, "wrong platform level"},
};

// Both tables are written once and read in either width.
template <class C>
struct Names {
    // Entries 17 to 19 are null, so a state of 17 gives null while 20 falls back to entry 0.
    const C* deviceStates[20];
    // Eleven entries are given: 5 to 9 are empty strings, and 11 to 31 stay null through aggregate
    // initialisation, so a caller has to be ready for both.
    const C* transModes[32];
};

// P is pasted before each literal: empty gives char strings, u gives char16_t ones. The position
// in a list is the state or mode number, so an inserted name shifts those after it.
#define QX_NAMES(P)                                                                                          \
    {{P##"INVALID", P##"IDLE", P##"RESET", P##"INIT", P##"START", P##"RUN", P##"STOP", P##"SAVECFG",           \
      P##"LOADCFG", P##"POWERFAILURE", P##"POWERGOOD", P##"ERROR", P##"SHUTDOWN", P##"SUSPEND", P##"RESUME",    \
      P##"CONFIG", P##"RECONFIG", nullptr, nullptr, nullptr},                                                   \
     {P##"NOTRANS", P##"CLIENTCYCLE", P##"CLIENTONCHANGE", P##"SERVERCYCLE", P##"SERVERONCHANGE", P##"", P##"", \
      P##"", P##"", P##"", P##"CLIENT1REQ"}}

constexpr Names<char> kNames = QX_NAMES();
constexpr Names<char16_t> kNamesW = QX_NAMES(u);
#undef QX_NAMES

template <size_t N, class C>
const C* Lookup(const C* const (&table)[N], int32_t index) noexcept {
    // N comes from the array itself, so the bound follows the table's size: for the states, -1 and
    // 20 both give entry 0, INVALID.
    return table[index >= 0 && static_cast<size_t>(index) < N ? index : 0];
}

}  // namespace

HRESULT KepCodeToResult(uint32_t code) noexcept {
    if (code == 0) return S_OK;
    // A code with bit 31 set is already a result code: the formula would clear
    // that bit and turn a failure into a success.
    if (code & 0x80000000u) return static_cast<HRESULT>(code);
    // With bit 31 clear the exclusive or sets it, and the or puts back prefix bits the code
    // already had: 0x70C gives 0x9811070C, and 0x00010700 gives 0x98110700.
    return static_cast<HRESULT>((code ^ 0x98110000u) | 0x18110000u);
}

uint32_t KepResultToCode(HRESULT result) noexcept {
    if (result >= 0) return 0;
    const uint32_t r = static_cast<uint32_t>(result);
    // Bit 31 is known to be set here, so the mask leaves it out. 0x98110716 gives 0x716, while
    // 0x80070005 does not match and ends as 0x700.
    if ((r & 0x7FFF0000u) == 0x18110000u) return r & 0xFFFFu;
    return KEPERR_GENERIC;
}

const char* KepResultText(HRESULT result) noexcept {
    for (const ResultText& row : kTexts)
        if (row.result == static_cast<uint32_t>(result)) return row.text;
    return "";
}

// Code 0 becomes S_OK, which has no row and gives the empty string. A value with bit 31 set is
// looked up unchanged.
const char* KepCodeText(uint32_t code) noexcept { return KepResultText(KepCodeToResult(code)); }

const char* KepDeviceStateName(int32_t state) noexcept { return Lookup(kNames.deviceStates, state); }
const char16_t* KepDeviceStateNameW(int32_t state) noexcept { return Lookup(kNamesW.deviceStates, state); }
const char* KepTransModeName(int32_t mode) noexcept { return Lookup(kNames.transModes, mode); }
const char16_t* KepTransModeNameW(int32_t mode) noexcept { return Lookup(kNamesW.transModes, mode); }
