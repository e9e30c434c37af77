// Host runtime interfaces: everything the libraries call on the host and
// everything the host calls on the libraries' objects.
//
// Rules for this header: interfaces hold pure virtual functions only, no data
// and no virtual destructor (g++ would spend two slots on it). Unnamed slots
// keep their numbers through placeholders. Only fixed-width integers cross.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

using HRESULT = int32_t;

// Keeps the bit pattern and changes only the type, so a code with the top bit set turns negative:
// 0x80004005 becomes -2147467259.
constexpr HRESULT QX_HR(uint32_t v) { return static_cast<HRESULT>(v); }
// The sign alone decides, so S_FALSE (1) counts as success too. Code that has to tell the two
// successes apart must compare with S_OK.
constexpr bool QX_SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool QX_FAILED(HRESULT hr) { return hr < 0; }

// COM-style result codes.
constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = QX_HR(0x80004001);
// Not the same value as QX_E_NOINTERFACE (0x9811071A). A caller that tests for one of the two
// misses the other.
constexpr HRESULT E_NOINTERFACE = QX_HR(0x80004002);
constexpr HRESULT E_POINTER = QX_HR(0x80004003);
constexpr HRESULT E_FAIL = QX_HR(0x80004005);
constexpr HRESULT E_OUTOFMEMORY = QX_HR(0x8007000E);
constexpr HRESULT E_INVALIDARG = QX_HR(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = QX_HR(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = QX_HR(0x80040111);

// Framework result codes: 0x98110000 | protocol code.
constexpr HRESULT QX_E_INVALIDGRP = QX_HR(0x98110702);      // parameter context not 0
// The low word is the protocol code: 0x98110703 & 0xFFFF gives 0x703. The upper word sets the sign
// bit, so every code of this group satisfies QX_FAILED.
constexpr HRESULT QX_E_INVALIDPARAID = QX_HR(0x98110703);    // unknown parameter id
constexpr HRESULT QX_E_STILLINUSE = QX_HR(0x98110704);      // users of an earlier OP period inside
constexpr HRESULT QX_E_INVALIDSIZE = QX_HR(0x98110705);
constexpr HRESULT QX_E_INVALIDOFFSET = QX_HR(0x98110706);
constexpr HRESULT QX_E_NOTSUPPORTED = QX_HR(0x98110709);
// Carries 0x70A, the answer the server gives when the library runs out of memory.
constexpr HRESULT QX_E_NOMEMORY = QX_HR(0x9811070A);
constexpr HRESULT QX_E_INVALIDPARAM = QX_HR(0x9811070B);
constexpr HRESULT QX_E_NOTFOUND = QX_HR(0x9811070C);
constexpr HRESULT QX_E_INVALIDSTATE = QX_HR(0x98110712);
constexpr HRESULT QX_E_NOINTERFACE = QX_HR(0x9811071A);
constexpr HRESULT QX_E_INVALIDCLSID = QX_HR(0x9811071C);

// ---------------------------------------------------------------------------
// Identifiers
// ---------------------------------------------------------------------------
struct GUID {
    // The first three fields are integers in the machine's byte order, while Data4 is a plain byte
    // sequence. Copying 16 bytes from a big-endian source would therefore need the first three
    // swapped.
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];
};
// 4 + 2 + 2 + 8 bytes leave no padding. Identifiers cross the host boundary by pointer, so both
// sides must agree on this size.
static_assert(sizeof(GUID) == 16);

// Compares field by field, which keeps it usable in constant expressions, where memcmp is not.
// Identifiers arrive as pointers, so they must be dereferenced first; comparing the pointers would
// only compare addresses.
constexpr bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

// {NNNNNNNN-0000-0000-E000-000000000064}: the host's interface identifiers.
constexpr GUID QxItfId(uint32_t n, uint16_t d2 = 0) {
    // The number goes into Data1 and the optional second one into Data2. QxItfId(0x60, 1) prints
    // as {00000060-0001-0000-E000-000000000064}.
    return GUID{n, d2, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}};
}
// {NNNNNNNN-0000-0000-F000-000000000064}: class identifiers and module event classes.
constexpr GUID QxClsId(uint32_t n) { return GUID{n, 0, 0, {0xF0, 0, 0, 0, 0, 0, 0, 0x64}}; }

// Text form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" into a buffer of at least 39 bytes.
void QxGuidToText(const GUID& id, char* out39) noexcept;

// Well-known object ids.
constexpr uint32_t QX_OID_SYSTEMSERVICES = 0x01000000;
constexpr uint32_t QX_OID_EVENTLOGGER = 0x01000070;
constexpr uint32_t QX_OID_REALTIMESERVICES = 0x02000000;
// The port whose record leads to the object server: its object member is asked for
// IID_IQxComObjectServer.
constexpr uint16_t QX_PORT_OBJECTSERVER = 48907;

// Object states.
enum : uint32_t { QX_STATE_INIT = 1, QX_STATE_PREOP = 2, QX_STATE_SAFEOP = 4, QX_STATE_OP = 8 };

// ---------------------------------------------------------------------------
// Interface identifiers
// ---------------------------------------------------------------------------
constexpr GUID IID_IQxUnknown = QxItfId(0x00000001);
constexpr GUID IID_IQxPersist = QxItfId(0x00000002);
constexpr GUID IID_IQxComObject = QxItfId(0x00000012);
constexpr GUID IID_IQxComObjectParent = QxItfId(0x00000022);
constexpr GUID IID_IQxComObjectServer = QxItfId(0x00000030);
constexpr GUID IID_IQxBaseClassFactory = QxItfId(0x00000046);
constexpr GUID IID_IQxRtClassFactory = QxItfId(0x0000004F);
constexpr GUID IID_IQxComFuncProvider = QxItfId(0x00000055);
constexpr GUID IID_IQxComFuncRegistry = QxItfId(0x00000056);
constexpr GUID IID_IQxDbgUnit = QxItfId(0x00000060);
// Shares Data1 with IID_IQxDbgUnit and differs only in Data2, so a check of the first number alone
// would confuse the two interfaces.
constexpr GUID IID_IQxDbgUnitVersion = QxItfId(0x00000060, 0x0001);
constexpr GUID IID_IQxDbgUnitRegistry = QxItfId(0x00000061);
// The same number as QX_OID_SYSTEMSERVICES, but in another role: the object id selects the object,
// this GUID selects the interface on it. QueryObjectInterface takes both.
constexpr GUID IID_IQxSystemServices = QxItfId(0x01000000);
constexpr GUID IID_IQxMemoryProvider = QxItfId(0x01000002);
constexpr GUID IID_IQxMemoryProvider2 = QxItfId(0x01000004);
constexpr GUID IID_IQxTask = QxItfId(0x02000003);
constexpr GUID IID_IQxRealtimeServices = QxItfId(0x02000010);
// Belongs to object 0x02000000, like IID_IQxRealtimeServices. The object id does not tell them
// apart, only the interface id does.
constexpr GUID IID_IQxCtrlSystemLink = QxItfId(0x02000102);
constexpr GUID IID_IQxCyclic = QxItfId(0x03000010);
constexpr GUID IID_IQxIoCyclic = QxItfId(0x03000011);
constexpr GUID IID_IQxADI = QxItfId(0x03000012);
constexpr GUID IID_IQxWatchSource = QxItfId(0x03000018);
constexpr GUID IID_IQxCyclicCaller = QxItfId(0x0300001E);
constexpr GUID IID_IQxIoCyclicCaller = QxItfId(0x0300001F);
constexpr GUID IID_IQxPostCyclicCaller = QxItfId(0x03000026);
constexpr GUID IID_IQxPreInputCyclicCaller = QxItfId(0x03000032);
// The following ids do not fit the numbered pattern, so QxItfId cannot build them and they are
// spelled out in full.
constexpr GUID IID_IQxDbgUnitFlags = {0x4CDC89D5, 0x3DB4, 0x4035, {0x80, 0x98, 0xA3, 0x1D, 0xD6, 0x12, 0x00, 0x75}};
constexpr GUID IID_IQxEventLogger = {0xB2D5D4E2, 0x07F6, 0x44F4, {0xA2, 0x92, 0x92, 0xCA, 0x80, 0x35, 0xAA, 0x86}};
constexpr GUID IID_IQxSourceInfo = {0xF7BF6767, 0x548B, 0x493C, {0x89, 0x9B, 0x06, 0xA4, 0x77, 0x97, 0x6F, 0x11}};
// An argument list answering this id takes the caller's data as it is; others own a copy.
constexpr GUID IID_IQxMessageArgumentsByRef = {0xD3E324B1, 0x1B20, 0x4439, {0xB9, 0xFD, 0xDE, 0xEF, 0xD5, 0xF9, 0x40, 0xF1}};
constexpr GUID IID_IQxComParentNotification = {0xFC7FAA09, 0xB9D5, 0x408B, {0xBC, 0x6F, 0x3A, 0xCC, 0xF4, 0x67, 0xDF, 0x14}};
// Control-object interfaces (COM slot order).
constexpr GUID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// Data1, Data2 and Data3 equal those of IID_IQxUnknown; only the Data4 bytes (C0..46 against
// E0..64) separate them. The two interfaces also differ in slot order, so a partial comparison
// would end in calls to the wrong functions.
constexpr GUID IID_IClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr GUID IID_IQxCtrl = {0xDD2974A6, 0xA124, 0x4507, {0x85, 0x90, 0x8B, 0x2B, 0x50, 0x24, 0x8E, 0x63}};
// One hex digit of Data1 separates this from IID_IQxCtrl (DD2973A6 against DD2974A6). Take care
// when copying either.
constexpr GUID IID_IQxCtrl2 = {0xDD2973A6, 0xA124, 0x4507, {0x85, 0x90, 0x8B, 0x2B, 0x50, 0x24, 0x8E, 0x63}};

// ---------------------------------------------------------------------------
// Plain structures
// ---------------------------------------------------------------------------
struct QxEventDescriptor {
    GUID eventClass;
    uint32_t eventId;
    uint16_t severity;
    // Fills the last two bytes, so that 16 + 4 + 2 + 2 gives 24 without hidden padding.
    uint16_t reserved;
};
static_assert(sizeof(QxEventDescriptor) == 24);

// Registration record that a module owns and the task's caller fills: a ring
// entry (next, previous, owning list, interface, context, sort key). 44 bytes on
// 64-bit targets, 24 on 32-bit ones.
using QxCallerContext = uintptr_t;
#pragma pack(push, 4)
// The 4-byte packing matters on 64-bit targets: five pointers and a uint32_t make 44 bytes, which
// normal alignment would round up to 48. The links are untyped, so the same record serves every
// kind of caller.
struct CallerEntry {
    void* next;
    void* prev;
    void* owner;
    void* itf;
    QxCallerContext context;
    uint32_t sortKey;
};
#pragma pack(pop)
// Fails to compile on a 64-bit target if the packing is lost, since 48 is not 5 * 8 + 4.
static_assert(sizeof(CallerEntry) == 5 * sizeof(void*) + 4);

// Initial parameter list: 12-byte header then records {u32 context, u32 id, u32 length, data, pad to 4}.
struct QxInitParaListHeader {
    uint32_t hostData;
    // The number of records that follow. Records vary in length, so a reader reaches the n-th one
    // only by stepping over those before it.
    uint16_t count;
    // Brings the header to 4 + 2 + 6 = 12 bytes, a multiple of 4, so the first record starts
    // aligned for its uint32_t fields.
    uint8_t hostData2[6];
};
static_assert(sizeof(QxInitParaListHeader) == 12);
struct QxInitParaRecord {
    uint32_t context;
    uint32_t id;
    // Data bytes without the padding. With length 5 the data takes 5 bytes and 3 of padding, so
    // the next record starts 12 + 8 = 20 bytes after this one.
    uint32_t length;
    // data follows
};
static_assert(sizeof(QxInitParaRecord) == 12);

// Critical-section record of the real-time services.
struct QxCriticalSectionRecord {
    // Opaque storage that the module provides and the real-time services work on. Calls pass its
    // address, so keep it in one place between InitCriticalSection and DeleteCriticalSection.
    uint8_t bytes[48];
};

// ---------------------------------------------------------------------------
// Object model
// ---------------------------------------------------------------------------
// Slot order 0 AddRef, 1 QueryInterface, 2 Release (not COM's order).
struct IQxUnknown {
    // Slot 0 here is AddRef, while in IComUnknown it is QueryInterface. A pointer cast from one
    // family to the other still compiles but calls the wrong function with the wrong arguments.
    virtual uint32_t AddRef() noexcept = 0;
    virtual HRESULT QueryInterface(const GUID* iid, void** out) noexcept = 0;
    virtual uint32_t Release() noexcept = 0;
};

struct IQxMessageArguments : IQxUnknown {
    virtual HRESULT Reserved3() noexcept = 0;
    // A list that answers IID_IQxMessageArgumentsByRef works on the caller's data directly, so
    // that data must stay valid for as long as the list uses it; with other lists it may go after
    // the call.
    virtual HRESULT AddArgument(uint16_t type, const void* data, uint32_t size) noexcept = 0;  // 4
    virtual HRESULT Reserved5() noexcept = 0;
    virtual HRESULT Clear() noexcept = 0;  // 6
};
// Argument types used by the modules.
constexpr uint16_t QX_ARG_TEXT = 14;  // text with NUL
constexpr uint16_t QX_ARG_U32 = 4;

// Comes from IQxEventLogger::CreateMessage. The arguments belong in the list from GetArguments
// before Send is called, as Send itself takes only flags.
struct IQxMessage : IQxUnknown {
    virtual HRESULT Reserved3() noexcept = 0;
    virtual HRESULT Reserved4() noexcept = 0;
    virtual HRESULT Reserved5() noexcept = 0;
    virtual HRESULT Reserved6() noexcept = 0;
    virtual HRESULT Reserved7() noexcept = 0;
    virtual HRESULT Reserved8() noexcept = 0;
    virtual HRESULT Reserved9() noexcept = 0;
    virtual HRESULT Reserved10() noexcept = 0;
    virtual HRESULT GetArguments(IQxMessageArguments** out) noexcept = 0;  // 11
    virtual HRESULT Send(uint64_t flags) noexcept = 0;                    // 12
};

// Source information of a message; implemented by the libraries.
struct QxSourceInfoEntry {
    uint32_t type;
    uint32_t offset;
    uint32_t length;
};
// The getters hand out const pointers instead of filling a caller's buffer, so the implementer
// must keep both arrays alive while they are read. The entries pointer carries no size; a reader
// needs GetEntryCount first.
struct IQxSourceInfo : IQxUnknown {
    virtual HRESULT GetEntryCount(uint32_t* count) noexcept = 0;                 // 3
    virtual HRESULT GetEntries(const QxSourceInfoEntry** entries) noexcept = 0;  // 4
    virtual HRESULT GetTotalLength(uint32_t* length) noexcept = 0;              // 5
    virtual HRESULT GetBuffer(const uint8_t** buffer) noexcept = 0;             // 6
};

struct IQxEventLogger : IQxUnknown {
    // Event id and severity are passed beside the descriptor, which has fields for both. The
    // severity is 16 bits wide in the descriptor and 32 here.
    virtual HRESULT CreateMessage(const QxEventDescriptor* descriptor, uint32_t eventId, uint32_t severity,
                                  IQxSourceInfo* source, IQxMessage** out) noexcept = 0;  // 3
};

// Declared early because the interfaces below only take pointers to these types, for which an
// incomplete type is enough.
struct IQxBaseClassFactory;
struct IQxComFuncProvider;
struct IQxDbgUnit;

struct IQxComObjectServer : IQxUnknown {
    virtual HRESULT Reserved3() noexcept = 0;
    virtual HRESULT Reserved4() noexcept = 0;
    // Undone by UnregisterClassFactory in slot 13, which takes the class id alone. The same holds
    // for RegisterObject and UnregisterObject with the object id.
    virtual HRESULT RegisterClassFactory(const GUID* clsid, IQxBaseClassFactory* factory) noexcept = 0;  // 5
    virtual HRESULT RegisterObject(uint32_t objectId, IQxUnknown* object) noexcept = 0;                // 6
    virtual HRESULT Reserved7() noexcept = 0;
    virtual HRESULT Reserved8() noexcept = 0;
    virtual HRESULT Reserved9() noexcept = 0;
    // Finds an object by number and asks it for an interface in one call, for example
    // QX_OID_REALTIMESERVICES with IID_IQxRealtimeServices.
    virtual HRESULT QueryObjectInterface(uint32_t objectId, const GUID* iid, void** out) noexcept = 0;  // 10
    virtual HRESULT Reserved11() noexcept = 0;
    virtual HRESULT Reserved12() noexcept = 0;
    virtual HRESULT UnregisterClassFactory(const GUID* clsid) noexcept = 0;  // 13
    virtual HRESULT UnregisterObject(uint32_t objectId) noexcept = 0;        // 14
    virtual HRESULT Reserved15() noexcept = 0;
    // The extra arguments are unchecked and undergo the default promotions, so a uint16_t arrives
    // as an int. A function that already holds a va_list cannot forward it here and needs
    // TraceMessage.
    virtual HRESULT LogMessage(uint32_t level, const char* format, ...) noexcept = 0;  // 16
    virtual HRESULT Reserved17() noexcept = 0;
    // After the call the caller's args are no longer usable except for va_end; to format the same
    // list twice, make a va_copy first.
    virtual HRESULT TraceMessage(uint32_t flags, const char* format, va_list args) noexcept = 0;  // 18
};

// Host memory interfaces; not reference counted.
struct IQxMemoryAllocator {
    // With no IQxUnknown base the numbering starts at 0, and there is no Release to call on this
    // pointer.
    virtual void* Allocate(size_t size, uint64_t a, uint32_t b) noexcept = 0;  // 0
    virtual void* AllocFrame(size_t size) noexcept = 0;                        // 1
    virtual void Free(void* block) noexcept = 0;                               // 2
    virtual uint32_t Reserved3() noexcept = 0;
    virtual uint32_t Service4(uint8_t value) noexcept = 0;  // 4
};
struct IQxMemoryReallocator {
    virtual uint32_t Reserved0() noexcept = 0;
    virtual uint32_t Reserved1() noexcept = 0;
    virtual uint32_t Reserved2() noexcept = 0;
    virtual uint32_t Reserved3() noexcept = 0;
    virtual uint32_t Reserved4() noexcept = 0;
    // Five placeholders stand before it because no base supplies the first slots; removing one
    // would move this call onto another function.
    virtual void* Reallocate(void* block, size_t size, uint64_t a, uint32_t b) noexcept = 0;  // 5
};
struct IQxMemoryProvider : IQxUnknown {
    virtual HRESULT GetAllocator(IQxMemoryAllocator** out) noexcept = 0;  // 3
};
struct IQxMemoryProvider2 : IQxUnknown {
    // Slot 3 matches IQxMemoryProvider, but neither interface derives from the other. Ask for
    // IID_IQxMemoryProvider2 before calling slot 4, which the older interface does not have.
    virtual HRESULT GetAllocator(IQxMemoryAllocator** out) noexcept = 0;      // 3
    virtual HRESULT GetReallocator(IQxMemoryReallocator** out) noexcept = 0;  // 4
};

// System services (object 0x01000000). Slots the libraries only pass through
// take and return plain words.
struct IQxSystemServices : IQxUnknown {
    virtual HRESULT Reserved3() noexcept = 0;
    virtual HRESULT Reserved4() noexcept = 0;
    // Returns a plain word, not an HRESULT, so QX_FAILED does not apply to it. The same goes for
    // AllocatePortNumber, which returns the port number itself.
    virtual uintptr_t AddPort(void* registration) noexcept = 0;          // 5
    virtual HRESULT RemovePort(uint16_t port) noexcept = 0;              // 6
    virtual HRESULT SendFrame(void* frame) noexcept = 0;                 // 7
    virtual void* AllocMem(size_t size) noexcept = 0;                    // 8
    // Counterpart of AllocMem in slot 8. The framework has several allocators, so a block must go
    // back to the one it came from.
    virtual void FreeMem(void* block) noexcept = 0;                      // 9
    virtual uintptr_t Service10(uintptr_t a, uintptr_t b) noexcept = 0;  // 10
    virtual HRESULT Reserved11() noexcept = 0;
    virtual HRESULT AddRoute(void* route) noexcept = 0;                  // 12
    virtual HRESULT RemoveRoute(const void* netId) noexcept = 0;         // 13
    virtual uint16_t AllocatePortNumber() noexcept = 0;                  // 14
    virtual uintptr_t Service15(uintptr_t a, uintptr_t b) noexcept = 0;  // 15
    virtual HRESULT GetLocalAddress(void* out) noexcept = 0;             // 16
    virtual HRESULT Reserved17() noexcept = 0;
    virtual uintptr_t Service18(uintptr_t a, uintptr_t b) noexcept = 0;  // 18
};

// Real-time services (object 0x02000000).
struct IQxRealtimeServices : IQxUnknown {
    virtual HRESULT Reserved3() noexcept = 0;
    virtual HRESULT Reserved4() noexcept = 0;
    virtual HRESULT Reserved5() noexcept = 0;
    virtual HRESULT Reserved6() noexcept = 0;
    virtual HRESULT Reserved7() noexcept = 0;
    virtual HRESULT Reserved8() noexcept = 0;
    virtual HRESULT Reserved9() noexcept = 0;
    virtual HRESULT Reserved10() noexcept = 0;
    virtual HRESULT Reserved11() noexcept = 0;
    virtual HRESULT Reserved12() noexcept = 0;
    virtual HRESULT Reserved13() noexcept = 0;
    // Must come before the first Enter on the record, with DeleteCriticalSection after the last
    // Leave. Each Enter needs its own Leave on every path, including error returns.
    virtual HRESULT InitCriticalSection(QxCriticalSectionRecord* cs) noexcept = 0;    // 14
    virtual HRESULT DeleteCriticalSection(QxCriticalSectionRecord* cs) noexcept = 0;  // 15
    virtual HRESULT EnterCriticalSection(QxCriticalSectionRecord* cs) noexcept = 0;   // 16
    virtual HRESULT LeaveCriticalSection(QxCriticalSectionRecord* cs) noexcept = 0;   // 17
    // Takes an array and its element count, whereas DeleteConcurrentSection gets only the pointer.
    // Pass the start of the same array there.
    virtual HRESULT InitConcurrentSection(void* records, uint16_t count) noexcept = 0;  // 18
    virtual HRESULT DeleteConcurrentSection(void* records) noexcept = 0;               // 19
    virtual HRESULT QueryContext(uint32_t* out) noexcept = 0;                          // 20
    virtual HRESULT IsWindowsContext(uint32_t* out) noexcept = 0;                      // 21
    virtual HRESULT GetTime(uint64_t* out) noexcept = 0;                               // 22
};

// Host link of object 0x02000000.
struct IQxCtrlSystemLink : IQxUnknown {
    virtual HRESULT Reserved3() noexcept = 0;
    virtual HRESULT Reserved4() noexcept = 0;
    virtual HRESULT Reserved5() noexcept = 0;
    virtual HRESULT Reserved6() noexcept = 0;
    virtual HRESULT Reserved7() noexcept = 0;
    virtual HRESULT Reserved8() noexcept = 0;
    virtual HRESULT Reserved9() noexcept = 0;
    virtual HRESULT Reserved10() noexcept = 0;
    virtual HRESULT Reserved11() noexcept = 0;
    virtual HRESULT ReadCounter(uint32_t which, uint32_t* value) noexcept = 0;  // 12
    virtual HRESULT Reserved13() noexcept = 0;
    virtual HRESULT Reserved14() noexcept = 0;
    virtual HRESULT Reserved15() noexcept = 0;
    virtual HRESULT Reserved16() noexcept = 0;
    virtual HRESULT Reserved17() noexcept = 0;
    virtual HRESULT Reserved18() noexcept = 0;
    virtual HRESULT Reserved19() noexcept = 0;
    virtual HRESULT Reserved20() noexcept = 0;
    virtual HRESULT Reserved21() noexcept = 0;
    // Has the same slot number and signature as IQxRealtimeServices::GetTime. A mixed-up pointer
    // would therefore not show by a wrong argument list here.
    virtual HRESULT GetCurrentTime(uint64_t* out) noexcept = 0;  // 22
};

// Registries the class factory registers with at Connect.
struct IQxComFuncRegistry : IQxUnknown {
    // The function id is the key for both calls: unregistering does not name the provider. The
    // debug unit registry works the other way, by the unit's own pointer.
    virtual HRESULT RegisterFunction(const GUID* functionId, IQxComFuncProvider* provider) noexcept = 0;  // 3
    virtual HRESULT UnregisterFunction(const GUID* functionId) noexcept = 0;                              // 4
};
struct IQxDbgUnitRegistry : IQxUnknown {
    virtual HRESULT RegisterDbgUnit(IQxDbgUnit* unit) noexcept = 0;    // 3
    virtual HRESULT UnregisterDbgUnit(IQxDbgUnit* unit) noexcept = 0;  // 4
};
struct IQxComParentNotification : IQxUnknown {
    // Receives the child, unlike IQxComObjectParent::ChildAdded, which has no parameter. The names
    // match but the interfaces are unrelated.
    virtual HRESULT ChildAdded(IQxUnknown* object) noexcept = 0;    // 3
    virtual HRESULT ChildRemoved(IQxUnknown* object) noexcept = 0;  // 4
};

// ---------------------------------------------------------------------------
// Router function table and port record (handed to Connect)
// ---------------------------------------------------------------------------
struct LumPortRecord {
    uint32_t version;
    uint32_t reserved;
    // Typed as the base interface, so a module has to call QueryInterface for the one it wants
    // rather than cast.
    IQxUnknown* object;  // for port 48907 it answers the object server
    // Called with the router context and two words passed through unchanged.
    uintptr_t (*callback)(void* context, uintptr_t a, uintptr_t b);
};

// Entries count from 0 with routerAddress as entry 0 and context as entry 1, which makes
// PassThrough1 entry 9. On 64-bit targets each entry takes 8 bytes, so that one lies at offset 72.
// Inserting or dropping a member shifts all later ones.
struct QxLumRouterFunctions {
    uint8_t routerAddress[8];
    // Goes unchanged as the first argument to each function in this table, since plain function
    // pointers carry no object of their own.
    void* context;
    HRESULT (*AnnouncePort)(void* context, uint16_t port, uint32_t value);
    HRESULT (*WithdrawPort)(void* context, uint16_t port);
    uintptr_t (*OpenPort)(void* context, void* registration);
    HRESULT (*ClosePort)(void* context, uint16_t port);
    HRESULT (*SendFrame)(void* context, void* frame);
    void* (*AllocMem)(void* context, size_t size);
    void (*FreeMem)(void* context, void* block);
    uintptr_t (*PassThrough1)(void* context, uintptr_t a, uintptr_t b);  // entry 9
    // With QX_PORT_OBJECTSERVER this is a module's way from the table it gets in Connect to the
    // object server, and from there to the registered objects.
    LumPortRecord* (*GetPortRecord)(void* context, uint16_t port);       // entry 10
    uintptr_t (*PassThrough2)(void* context, uintptr_t a, uintptr_t b);  // entry 11
    uintptr_t (*Reserved12)(void* context);
    uintptr_t (*Reserved13)(void* context);
    uintptr_t (*PassThrough14)(void* context, uintptr_t a, uintptr_t b);  // entry 14
};

// ---------------------------------------------------------------------------
// Module object interfaces (implemented by the libraries, called by the host)
// ---------------------------------------------------------------------------
struct IQxPersist : IQxUnknown {
    virtual HRESULT GetClassId(GUID* out) noexcept = 0;  // 3
};

// Continues the slots of IQxPersist, so its own first method is slot 4 and GetClassId stays at 3.
struct IQxComObject : IQxPersist {
    virtual HRESULT GetObjectId(uint32_t* out) noexcept = 0;                                   // 4
    virtual HRESULT GetObjectName(char* buffer, uint32_t size) noexcept = 0;                   // 5
    virtual HRESULT SetObjectId(uint32_t id) noexcept = 0;                                     // 6
    virtual HRESULT SetObjectName(const char* name) noexcept = 0;                              // 7
    // The target is one of the QX_STATE_ values, which are single bits (1, 2, 4, 8) and not
    // consecutive numbers. The list pointer addresses the 12-byte header, with the records
    // directly behind it.
    virtual HRESULT QxSetObjState(uint32_t target, IQxComObjectServer* server,
                                  const QxInitParaListHeader* list) noexcept = 0;              // 8
    virtual HRESULT GetObjState(uint32_t* out) noexcept = 0;                                   // 9
    virtual HRESULT QxGetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t context) noexcept = 0;       // 10
    // The argument order differs from QxInitParaRecord, where context comes first. A record r is
    // applied as id, length, the bytes after r, then context; since id, length and context are all
    // uint32_t, the compiler will not catch a swap.
    virtual HRESULT QxSetObjPara(uint32_t id, uint32_t length, const void* data, uint32_t context) noexcept = 0;  // 11
    virtual HRESULT GetParentObjectId(uint32_t* out) noexcept = 0;                             // 12
    virtual HRESULT SetParentObjectId(uint32_t id) noexcept = 0;                               // 13
};

struct IQxADI : IQxUnknown {
    // Size comes before offset, and area last. All three are uint32_t, so swapped arguments
    // compile and address the wrong part of the image.
    virtual HRESULT GetImagePtr(uint32_t size, uint32_t offset, uint32_t area, void** out) noexcept = 0;  // 3
    // Takes the pointer that GetImagePtr gave out, so the caller must keep that original value
    // even if it walks through the image with it.
    virtual HRESULT ReleaseImagePtr(void* pointer) noexcept = 0;                                         // 4
    virtual HRESULT GetImageSize(uint32_t area, uint32_t* size) noexcept = 0;                            // 5
};

struct IQxWatchSource : IQxUnknown {
    virtual HRESULT CheckAddress(uint32_t address, uint32_t length) noexcept = 0;                     // 3
    virtual HRESULT ReadParameter(uint32_t id, uint32_t* length, void** data) noexcept = 0;           // 4
    virtual HRESULT WriteParameter(uint32_t id, uint32_t length, const void* data) noexcept = 0;      // 5
    // Length is a pointer here but a plain value in CheckAddress, so this method can also report a
    // length back to the caller.
    virtual HRESULT GetAddressPointer(uint32_t address, uint32_t* length, void** pointer) noexcept = 0;  // 6
};

struct IQxTask : IQxUnknown {
    virtual HRESULT GetCycleCounter(uint64_t* out) noexcept = 0;  // 3
    // A 32-bit value, while the counter and time getters around it write 64 bits. Passing a
    // variable of the wrong width through a cast would overwrite its neighbours or leave half of
    // it unset.
    virtual HRESULT GetCycleTime(uint32_t* out) noexcept = 0;     // 4
    virtual HRESULT GetPriority(uint32_t* out) noexcept = 0;      // 5
    virtual HRESULT GetTaskTime6(uint64_t* out) noexcept = 0;     // 6
    virtual HRESULT GetCurrentTime(uint64_t* out) noexcept = 0;   // 7
    virtual HRESULT GetTaskTime8(uint64_t* out) noexcept = 0;     // 8
    virtual HRESULT Reserved9() noexcept = 0;                     // 9
};

struct IQxCyclic : IQxUnknown {
    // The context has the type given to AddModule, which lets one module registered under several
    // contexts tell the calls apart.
    virtual HRESULT CycleUpdate(IQxTask* task, IQxUnknown* caller, QxCallerContext context) noexcept = 0;  // 3
};
struct IQxIoCyclic : IQxUnknown {
    virtual HRESULT InputUpdate(IQxTask* task, IQxUnknown* caller, uint32_t state, QxCallerContext context) noexcept = 0;    // 3
    // State is a pointer here and a plain value in InputUpdate, so only the output half of the
    // cycle can hand a changed state back.
    virtual HRESULT OutputUpdate(IQxTask* task, IQxUnknown* caller, uint32_t* state, QxCallerContext context) noexcept = 0;  // 4
};
struct IQxPostCyclic : IQxUnknown {
    // Same signature as CycleUpdate but another name, so a class that implements several of these
    // interfaces can override each one separately.
    virtual HRESULT PostCyclicUpdate(IQxTask* task, IQxUnknown* caller, QxCallerContext context) noexcept = 0;  // 3
};
struct IQxPreInputCyclic : IQxUnknown {
    virtual HRESULT PreInputUpdate(IQxTask* task, IQxUnknown* caller, QxCallerContext context) noexcept = 0;  // 3
};

template <class I>
struct IQxCallerT : IQxUnknown {
    // The module owns the entry and the caller links it into its ring. Neighbouring entries then
    // point at it, so it must neither move nor be freed until RemoveModule has taken it out.
    virtual HRESULT AddModule(CallerEntry* entry, I* module, QxCallerContext context, uint32_t sortOrder) noexcept = 0;  // 3
    virtual HRESULT RemoveModule(CallerEntry* entry) noexcept = 0;  // 4
};
// These types add no slots. They fix the module type, so a cyclic module cannot be passed by
// mistake to an I/O caller without a compile error.
struct IQxCyclicCaller : IQxCallerT<IQxCyclic> {};
struct IQxIoCyclicCaller : IQxCallerT<IQxIoCyclic> {};
struct IQxPostCyclicCaller : IQxCallerT<IQxPostCyclic> {};
struct IQxPreInputCyclicCaller : IQxCallerT<IQxPreInputCyclic> {};

// ---------------------------------------------------------------------------
// Class factory, function provider, debug unit
// ---------------------------------------------------------------------------
struct IQxBaseClassFactory : IQxUnknown {
    virtual HRESULT CreateInstance(const GUID* clsid, const GUID* iid, void** out) noexcept = 0;  // 3
    // The index is passed by pointer, so the call can move it on to the next class while it writes
    // the current id.
    virtual HRESULT GetNextClassId(uint32_t* index, GUID* clsid) noexcept = 0;                    // 4
    virtual HRESULT GetClassName(const GUID* clsid, const char** name) noexcept = 0;              // 5
};
struct IQxRtClassFactory : IQxUnknown {
    // Same slot and signature as in IQxBaseClassFactory, but slots 4 and 5 do not exist here. Do
    // not cast one factory to the other to list classes.
    virtual HRESULT CreateInstance(const GUID* clsid, const GUID* iid, void** out) noexcept = 0;  // 3
};
struct IQxComFuncProvider : IQxUnknown {
    virtual HRESULT CreateFunction(const GUID* functionId, void* a, void* b, void* c) noexcept = 0;  // 3
    virtual HRESULT Reserved4() noexcept = 0;                                                       // 4
    virtual HRESULT ReleaseFunction(const GUID* functionId, void* d) noexcept = 0;                  // 5
};
struct IQxComObjectParent : IQxUnknown {
    virtual HRESULT ChildAdded() noexcept = 0;    // 3
    virtual HRESULT ChildRemoved() noexcept = 0;  // 4
};
struct IQxDbgUnit : IQxUnknown {
    // Has no out parameter, so the HRESULT itself must carry the answer; an S_FALSE would still
    // pass QX_SUCCEEDED.
    virtual HRESULT HasModuleName() noexcept = 0;                                                 // 3
    virtual HRESULT GetModuleName(const char** name) noexcept = 0;                                // 4
    // The base is 64 bits wide on 32-bit targets as well, so the signature does not change with
    // the pointer size.
    virtual HRESULT GetImageRange(const char** name, uint64_t* base, uint32_t* size) noexcept = 0;  // 5
    virtual HRESULT GetModulePath(char* buffer, size_t length) noexcept = 0;                      // 6
};
struct IQxDbgUnitVersion : IQxUnknown {
    // Receives a bare byte pointer without a length; the caller must provide 16 bytes.
    virtual HRESULT GetVersion(uint8_t* out16) noexcept = 0;  // 3
};
struct IQxDbgUnitFlags : IQxUnknown {
    // The result of the test is in *out, while the HRESULT only tells whether the call worked.
    // Check it before reading *out.
    virtual HRESULT TestFlags(uint32_t mask, bool* out) noexcept = 0;  // 3
};

// ---------------------------------------------------------------------------
// Control-object interfaces: COM slot order (0 QueryInterface, 1 AddRef, 2 Release)
// ---------------------------------------------------------------------------
struct IComUnknown {
    virtual HRESULT QueryInterface(const GUID* iid, void** out) noexcept = 0;
    virtual uint32_t AddRef() noexcept = 0;
    virtual uint32_t Release() noexcept = 0;
};
struct IComClassFactory : IComUnknown {
    // A non-null outer object asks for aggregation, which COM factories refuse with
    // CLASS_E_NOAGGREGATION when they do not support it.
    virtual HRESULT CreateInstance(IComUnknown* outer, const GUID* iid, void** out) noexcept = 0;  // 3
    virtual HRESULT LockServer(int32_t lock) noexcept = 0;                                       // 4
};
struct IQxCtrl : IComUnknown {
    // Hands the module its only link to the router in this interface, so anything that needs the
    // table has to wait until this call. Disconnect takes no argument, so the module must remember
    // what it has to undo.
    virtual HRESULT Connect(QxLumRouterFunctions* table) noexcept = 0;  // 3
    virtual HRESULT Disconnect() noexcept = 0;                          // 4
    virtual HRESULT AttachRealtime(void* unused) noexcept = 0;          // 5
    virtual HRESULT DetachRealtime() noexcept = 0;                      // 6
    virtual HRESULT Reserved7(void* a) noexcept = 0;                    // 7
    virtual HRESULT Reserved8(void* a, void* b) noexcept = 0;           // 8
    virtual HRESULT Reserved9(void* a, void* b, void* c) noexcept = 0;  // 9
};
// Derives from IComUnknown, not from IQxCtrl. Slot 3 is GetVersion here and Connect there, so the
// pointer must come from QueryInterface with IID_IQxCtrl2, never from a cast.
struct IQxCtrl2 : IComUnknown {
    virtual HRESULT GetVersion(void* unused, uint32_t* version) noexcept = 0;  // 3
};

// The five exports of every deliverable.
extern "C" {
// By COM convention S_OK means the library may be unloaded and S_FALSE that it is still in use.
// Both pass QX_SUCCEEDED, so a host must compare with S_OK.
typedef HRESULT (*PFN_DllCanUnloadNow)();
typedef HRESULT (*PFN_DllGetClassObject)(const GUID* clsid, const GUID* iid, void** out);
// Unlike DllGetClassObject it takes no interface id, so the caller must already know which
// interface the returned pointer has.
typedef HRESULT (*PFN_DllGetQxCtrl)(void** out);
typedef HRESULT (*PFN_DllRegisterServer)();
typedef HRESULT (*PFN_DllUnregisterServer)();
}
