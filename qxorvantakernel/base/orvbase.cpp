/*
 * Drives a module object through the states INIT, PREOP, SAFEOP and OP and answers the interface
 * calls that depend on them. State, use count and pending leave sit together in m_opWord; calls
 * and lent pointers each hold a use there, and a leave of OP that finds users inside is completed
 * by the last one out. Separately, m_busy keeps parameter writes and teardown apart from a running
 * cycle, and the reader count with its resize flag keeps area bounds steady while pointers are
 * lent or given back. The interface parts forward to the base, which reaches module code through
 * virtual step and data-area functions.
 */
#include "qxorvantakernel/base/orvbase.h"

#include <cstring>

#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "framework/qxmem.h"
#include "qxorvantakernel/base/datapointer.h"
#include "qxorvantakernel/base/orvparams.h"

namespace QxOrvantaKernelQxCom {

namespace {

constexpr uint32_t kParaCyclicMode = 0x02040001;
constexpr uint32_t kParaMessageLevel = 0x02040010;
constexpr uint32_t kParaConfigured = 0x02040011;
constexpr uint32_t kParaTaskObjectId = 0x03002060;


}  // namespace

// ---------------------------------------------------------------------------
// Busy word
// ---------------------------------------------------------------------------
namespace {

// Answers true only when the kernel offers the private expedited barrier, the process could
// register for it, and one trial barrier succeeded. The kernel refuses that command to an
// unregistered process, so the order query, register, use matters. With false, both sides of the
// busy word keep their seq_cst fences.
bool RegisterMembarrier() noexcept {
#if defined(__linux__) && defined(SYS_membarrier)
    const long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0);
    if (cmds < 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
    if (syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0) != 0) return false;
    return syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0) == 0;
#else
    return false;
#endif
}

}  // namespace

// Starts with the fenced scheme, which is sound whatever the other side does.
bool g_qxBusyAsymmetric = RegisterMembarrier();

bool QxBusyWord::EnterReconfigure() noexcept {
    const uintptr_t self = QxThreadToken();
    // Relaxed loads are enough for these two checks: only the calling thread stores its own token,
    // so it can find its own value only if it put it there itself.
    if (m_owner.load(std::memory_order_relaxed) == self) return false;
    // Without this check a parameter write made from inside the cycle would wait below for its own
    // thread to leave, and never return.
    if (m_cycleThread.load(std::memory_order_relaxed) == self) return false;
    bool expected = false;
    while (!m_reconfigure.compare_exchange_weak(expected, true, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
        // A failed exchange writes the value it saw, true, into expected. Unless it is set back,
        // the next try would swap true for true and two threads would hold the word.
        expected = false;
        std::this_thread::yield();
    }
    // Stored only once the word is held, so a nested guard on this thread gets false above and
    // leaves the release to the outer guard.
    m_owner.store(self, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
#if defined(__linux__) && defined(SYS_membarrier)
    // Registered at load time, so it does not fail; the cycle side relies on it.
    if (g_qxBusyAsymmetric) syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0);
#endif
    while (m_cycleThread.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    // No cycle is inside now, and TryEnterCycle backs out until LeaveReconfigure clears the flag.
    return true;
}

// ---------------------------------------------------------------------------
// Interface parts
// ---------------------------------------------------------------------------
CQxOrvBase& CQxOrvComObjectPart::Base() noexcept { return static_cast<CQxOrvBase&>(*this); }
// These downcasts are valid only while the part is a base subobject of a CQxOrvBase; a part
// created alone must not call them.
CQxOrvBase& CQxOrvADIPart::Base() noexcept { return static_cast<CQxOrvBase&>(*this); }
CQxOrvBase& CQxOrvWatchSourcePart::Base() noexcept { return static_cast<CQxOrvBase&>(*this); }

HRESULT CQxOrvComObjectPart::GetObjectId(uint32_t* out) noexcept {
    if (!out) return E_POINTER;
    *out = Base().m_objectId;
    return S_OK;
}

HRESULT CQxOrvComObjectPart::GetObjectName(char* buffer, uint32_t size) noexcept {
    // A null buffer or size 0 is not an error: nothing is written and the answer is S_OK.
    if (!buffer || size == 0) return S_OK;
    const char* name = Base().ObjectName();
    size_t n = std::strlen(name);
    // Cuts the name so that the terminator always fits: with size 4, "Motor" has n = 5, becomes 3,
    // and the buffer holds "Mot" and the zero byte.
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, name, n);
    buffer[n] = '\0';
    return S_OK;
}

HRESULT CQxOrvComObjectPart::SetObjectId(uint32_t id) noexcept {
    Base().m_objectId = id;
    return S_OK;
}

HRESULT CQxOrvComObjectPart::SetObjectName(const char* name) noexcept {
    if (!name) return E_POINTER;
    CQxOrvBase& b = Base();
    MemFree(b.m_objectName);
    b.m_objectName = nullptr;
    const size_t n = std::strlen(name) + 1;
    auto* copy = static_cast<char*>(MemAlloc(n));
    if (!copy) return E_OUTOFMEMORY;  // the name reads empty
    std::memcpy(copy, name, n);
    b.m_objectName = copy;
    return S_OK;
}

HRESULT CQxOrvComObjectPart::QxSetObjState(uint32_t target, IQxComObjectServer* server,
                                           const QxInitParaListHeader* list) noexcept {
    return Base().RunStateMachine(target, server, list);
}

HRESULT CQxOrvComObjectPart::GetObjState(uint32_t* out) noexcept {
    if (!out) return E_POINTER;
    *out = Base().GetState();
    return S_OK;
}

HRESULT CQxOrvComObjectPart::GetParentObjectId(uint32_t* out) noexcept {
    if (!out) return E_POINTER;
    *out = Base().m_parentObjectId;
    return S_OK;
}

HRESULT CQxOrvComObjectPart::SetParentObjectId(uint32_t id) noexcept {
    Base().m_parentObjectId = id;
    return S_OK;
}

HRESULT CQxOrvADIPart::GetImagePtr(uint32_t size, uint32_t offset, uint32_t area, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    CQxOrvBase& b = Base();
    // The use taken here keeps the object in OP for as long as the pointer is lent. It is given
    // back by ReleaseImagePtr, or below when the area gives no pointer.
    HRESULT hr = b.EnterCallOrGoOp();
    if (QX_FAILED(hr)) return hr;
    // Apart from a resize of the area: the pointer and the count agree.
    b.EnterAreaRead();
    uint32_t length = size;
    hr = b.GetDataArea(area, offset, &length, out, kDataAreaPointer);
    // Counted before LeaveAreaRead, so a resize that was waiting for this reader sees the area as
    // lent. Areas from kLentAreas up are lent without a count.
    if (QX_SUCCEEDED(hr) && area < CQxOrvBase::kLentAreas) b.m_lent[area].fetch_add(1, std::memory_order_acq_rel);
    b.LeaveAreaRead();
    if (QX_FAILED(hr)) {
        *out = nullptr;
        b.LeaveCall();
    }
    return hr;
}

HRESULT CQxOrvADIPart::ReleaseImagePtr(void* pointer) noexcept {
    // A null pointer was never lent: it must not give back someone else's use.
    if (!pointer) return E_POINTER;
    CQxOrvBase& b = Base();
    {
        // A lent area has not moved since it was lent: the area holding the
        // pointer is the one it came from.
        b.EnterAreaRead();
        const uintptr_t p = reinterpret_cast<uintptr_t>(pointer);
        // The caller passes no area number, so the area is found by address: each lent area is
        // asked for its size and its start, and the one whose range holds the pointer loses one
        // lend.
        for (uint32_t area = 0; area < CQxOrvBase::kLentAreas; ++area) {
            if (b.m_lent[area].load(std::memory_order_acquire) == 0) continue;
            uint32_t size = 0;
            if (QX_FAILED(b.GetDataArea(area, 0, &size, nullptr, kDataAreaPointer)) || size == 0) continue;
            void* start = nullptr;
            uint32_t one = 1;
            if (QX_FAILED(b.GetDataArea(area, 0, &one, &start, kDataAreaPointer))) continue;
            const uintptr_t first = reinterpret_cast<uintptr_t>(start);
            // Testing p >= first beforehand keeps the unsigned difference from wrapping. With
            // first 0x1000 and size 0x100, 0x10FF gives 0xFF and matches, while 0x1100 gives 0x100
            // and does not.
            if (p >= first && p - first < size) {
                b.m_lent[area].fetch_sub(1, std::memory_order_acq_rel);
                break;
            }
        }
        b.LeaveAreaRead();
    }
    // The OP use goes back even when no area matched, since pointers into uncounted areas hold one
    // too. If a leave of OP is pending and this was the last use, the leave is completed inside
    // this call.
    return b.LeaveCall();
}

// Readers and a resize exclude each other (a Dekker pair, both sides seq_cst):
// a reader counts itself, then looks for a resize; a resize marks itself, then
// waits for the readers to leave.
void CQxOrvBase::EnterAreaRead() noexcept {
    for (;;) {
        // The count goes up before the flag is read. In the other order a resize could start
        // between the two steps, see no reader, and move the area under this one.
        m_areaReaders.fetch_add(1, std::memory_order_seq_cst);
        if (!m_areaResizing.load(std::memory_order_seq_cst)) return;
        // The reader withdraws before it waits. If it stayed counted, the resize would wait for
        // the reader and the reader for the resize.
        m_areaReaders.fetch_sub(1, std::memory_order_seq_cst);
        while (m_areaResizing.load(std::memory_order_acquire)) std::this_thread::yield();
    }
}

// The flag admits one resize at a time; after that the constructor waits for the readers already
// counted. It is not re-entrant: a second AreaResize on the same thread, or one opened between
// EnterAreaRead and LeaveAreaRead, would wait for itself.
CQxOrvBase::AreaResize::AreaResize(CQxOrvBase& module) noexcept : m_module(module) {
    bool expected = false;
    while (!m_module.m_areaResizing.compare_exchange_weak(expected, true, std::memory_order_seq_cst)) {
        expected = false;
        std::this_thread::yield();
    }
    while (m_module.m_areaReaders.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

// The release store pairs with the readers' load of the flag, so a reader that gets in afterwards
// sees the new pointer and size.
CQxOrvBase::AreaResize::~AreaResize() { m_module.m_areaResizing.store(false, std::memory_order_release); }

HRESULT CQxOrvADIPart::GetImageSize(uint32_t area, uint32_t* size) noexcept {
    if (!size) return E_POINTER;
    uint32_t length = 0;
    // A null pointer argument with length 0 asks for the size alone; ReleaseImagePtr asks the same
    // way. No OP use is taken and the state stays as it is.
    HRESULT hr = Base().GetDataArea(area, 0, &length, nullptr, kDataAreaPointer);
    *size = QX_SUCCEEDED(hr) ? length : 0;
    return hr;
}

HRESULT CQxOrvWatchSourcePart::CheckAddress(uint32_t address, uint32_t length) noexcept {
    // DataAreaByAddress needs somewhere to put its answers; the pointer and the adjusted length
    // are dropped and only the result counts.
    void* unused = nullptr;
    return Base().DataAreaByAddress(address, &length, &unused);
}

HRESULT CQxOrvWatchSourcePart::ReadParameter(uint32_t id, uint32_t* length, void** data) noexcept {
    // Going through IQxComObject reaches the module's own QxGetObjPara, so module parameters are
    // found as well as the base's. The context is fixed at 0.
    return static_cast<IQxComObject&>(Base()).QxGetObjPara(id, length, data, 0);
}

HRESULT CQxOrvWatchSourcePart::WriteParameter(uint32_t id, uint32_t length, const void* data) noexcept {
    return static_cast<IQxComObject&>(Base()).QxSetObjPara(id, length, data, 0);
}

HRESULT CQxOrvWatchSourcePart::GetAddressPointer(uint32_t address, uint32_t* length, void** pointer) noexcept {
    return Base().DataAreaByAddress(address, length, pointer);
}

// ---------------------------------------------------------------------------
// CQxOrvBase: construction, identity, lookup
// ---------------------------------------------------------------------------
CQxOrvBase::CQxOrvBase() noexcept : CQxOrvResultMessage(nullptr) {
    // The provider is this object itself. It cannot be handed to the CQxOrvResultMessage
    // constructor, because that base is built before the IQxComObject part exists.
    SetNameProvider(static_cast<IQxComObject*>(this));
    m_objectName = static_cast<char*>(MemAlloc(1));
    if (m_objectName) m_objectName[0] = '\0';
}

CQxOrvBase::~CQxOrvBase() {
    // Runs while the object server is still held, because unregistering needs it; the server is
    // released only afterwards. If a derived class has already called Teardown, this call finds
    // nothing left to unregister.
    Teardown();
    if (m_objectServer) {
        IQxComObjectServer* server = m_objectServer;
        m_objectServer = nullptr;
        server->Release();
    }
    MemFree(m_objectName);
    m_objectName = nullptr;
}

void CQxOrvBase::Teardown() noexcept {
    // The task must not call into an object that is going away, and the
    // object server must not hand it out any more.
    if (m_taskCaller) {
        IQxCyclicCaller* caller = m_taskCaller;
        // Cleared before the calls out, so a second Teardown, or a call that comes back in from
        // the task, finds no caller to give up twice.
        m_taskCaller = nullptr;
        caller->RemoveModule(&m_callerEntry);
        caller->Release();
    }
    // Uses the id that was registered, not m_objectId, which SetObjectId may have changed since.
    if (m_registeredObjectId && m_objectServer) m_objectServer->UnregisterObject(m_registeredObjectId);
    m_registeredObjectId = 0;
    // The wait happens in the guard's constructor: a cycle that was already running when the
    // module was removed has left by the time this line is done. On the cycle's own thread it does
    // not wait.
    QxReconfigGuard waitForCycle(m_busy);
}

uint32_t CQxOrvBase::AddRef() noexcept { return m_baseRefs.fetch_add(1, std::memory_order_relaxed) + 1; }

// Only counts and never destroys the object, even at zero; that is left to the module class that
// replaces it.
uint32_t CQxOrvBase::Release() noexcept { return m_baseRefs.fetch_sub(1, std::memory_order_acq_rel) - 1; }

HRESULT CQxOrvBase::QueryInterface(const GUID* iid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!iid) return E_POINTER;
    IQxUnknown* part = nullptr;
    void* answer = nullptr;
    // Each interface part has its own address inside the object, so the pointer answered must be
    // that of the exact part asked for. The generic parameter keeps the part's type until both
    // copies are made: one for AddRef, one for the caller.
    auto pick = [&](auto* p) {
        part = p;
        answer = p;
    };
    // All three ids get the same part, so asking for IQxUnknown always yields one address and
    // callers can compare objects by it.
    if (*iid == IID_IQxUnknown || *iid == IID_IQxPersist || *iid == IID_IQxComObject)
        pick(static_cast<IQxComObject*>(this));
    else if (*iid == IID_IQxADI)
        pick(static_cast<IQxADI*>(this));
    else if (*iid == IID_IQxWatchSource)
        pick(static_cast<IQxWatchSource*>(this));
    else if (*iid == IID_IQxCyclic)
        pick(static_cast<IQxCyclic*>(this));
    else if (*iid == IID_IQxOrvBase)
        pick(static_cast<IQxOrvBase*>(this));
    else if (*iid == IID_IQxOrvMessageProvider)
        pick(static_cast<IQxOrvMessageProvider*>(this));
    if (!part) return QX_E_NOINTERFACE;
    part->AddRef();
    *out = answer;
    return S_OK;
}

uint32_t CQxOrvBase::ObjectId() noexcept { return m_objectId; }

// The name is null after a failed allocation. Callers such as GetObjectName pass the answer
// straight to strlen, so it must never be null.
const char* CQxOrvBase::ObjectName() noexcept { return m_objectName ? m_objectName : ""; }

HRESULT CQxOrvBase::GetDataArea(uint32_t, uint32_t, uint32_t*, void**, uint32_t) noexcept { return QX_E_INVALIDPARAM; }

HRESULT CQxOrvBase::DataAreaByAddress(uint32_t address, uint32_t* length, void** pointer) noexcept {
    if (!QxIsEncodedAddress(address)) return QX_E_INVALIDPARAID;
    // For a bit address the bit number is dropped and the pointer names the byte holding it:
    // 0xC300000A is area 3, bit offset 10, so byte 1, and bit 2 is lost to the caller.
    const QxEncodedAddress a = QxDecodeAddress(address);
    return GetDataArea(a.area, a.byteOffset, length, pointer, kDataAreaPointer);
}

// ---------------------------------------------------------------------------
// Base parameters
// ---------------------------------------------------------------------------
HRESULT CQxOrvBase::BaseGetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t context) noexcept {
    if (context != 0) return QX_E_INVALIDGRP;
    if (!length || !data) return E_POINTER;
    // On entry *data is the caller's own buffer. Values are copied into it; the area pointer stays
    // in the local p and is not handed out.
    void* buffer = *data;
    if (QxIsEncodedAddress(id)) {
        const QxEncodedAddress a = QxDecodeAddress(id);
        void* p = nullptr;
        HRESULT hr = GetDataArea(a.area, a.byteOffset, length, &p, kDataAreaRead);
        if (QX_FAILED(hr)) return hr;
        // Checked after GetDataArea, so an invalid address is reported as such even when the
        // buffer is null too.
        if (!buffer) return E_POINTER;
        // A bit read yields one whole byte of 0 or 1: for the byte 0x24 and bit 2, 0x24 >> 2 is 9,
        // and 9 & 1 is 1.
        if (a.bitAccess)
            *static_cast<uint8_t*>(buffer) = static_cast<uint8_t>((*static_cast<const uint8_t*>(p) >> a.bit) & 1u);
        else
            std::memcpy(buffer, p, *length);
        return hr;
    }
    switch (id) {
    case kParaConfigured:
        return QxReadFixed(&m_configured, 1, length, buffer);
    case kParaCyclicMode:
        return QxReadFixed(&m_cyclicMode, 1, length, buffer);
    case kParaMessageLevel: {
        const int16_t level = MessageLevel();
        return QxReadFixed(&level, 2, length, buffer);
    }
    case kParaTaskObjectId:
        return QxReadFixed(&m_taskObjectId, 4, length, buffer);
    default:
        return QX_E_INVALIDPARAID;
    }
}

HRESULT CQxOrvBase::BaseSetObjPara(uint32_t id, uint32_t length, const void* data, uint32_t context) noexcept {
    if (context != 0) return QX_E_INVALIDGRP;
    if (QxIsEncodedAddress(id)) {
        const QxEncodedAddress a = QxDecodeAddress(id);
        QxReconfigGuard guard(m_busy);  // the cycle reads these areas
        void* p = nullptr;
        // GetDataArea gets a copy of the length that it may adjust; the copy below uses the
        // adjusted value.
        uint32_t n = length;
        HRESULT hr = GetDataArea(a.area, a.byteOffset, &n, &p, kDataAreaWrite);
        if (QX_FAILED(hr)) return hr;
        if (!data) return E_POINTER;
        auto* byte = static_cast<uint8_t*>(p);
        if (a.bitAccess) {
            // Only the addressed bit changes. For bit 2 the mask is 0x04: any nonzero input byte
            // turns 0x20 into 0x24, and a zero byte turns 0x24 back into 0x20.
            const uint8_t mask = static_cast<uint8_t>(1u << a.bit);
            if (*static_cast<const uint8_t*>(data) != 0)
                *byte = static_cast<uint8_t>(*byte | mask);
            else
                *byte = static_cast<uint8_t>(*byte & ~mask);
        } else {
            std::memcpy(p, data, n);
        }
        return hr;
    }
    // The width must match exactly, neither shorter nor longer, and the field stays untouched on
    // every error.
    auto store = [&](void* field, uint32_t width) -> HRESULT {
        if (length != width) return QX_E_INVALIDSIZE;
        if (!data) return E_POINTER;
        std::memcpy(field, data, width);
        return S_OK;
    };
    switch (id) {
    case kParaCyclicMode:
        return store(&m_cyclicMode, 1);
    case kParaMessageLevel: {
        // The level goes through a local, so SetMessageLevel is called only after size and pointer
        // have passed.
        int16_t level = MessageLevel();
        HRESULT hr = store(&level, 2);
        if (QX_SUCCEEDED(hr)) SetMessageLevel(level);
        return hr;
    }
    // A new task id does not move a module that is already registered; it is read at the next
    // AddModuleToCaller.
    case kParaTaskObjectId:
        return store(&m_taskObjectId, 4);
    // kParaConfigured ends here on a write: 0x02040011 has bit 15 clear, so it answers
    // QX_E_INVALIDPARAID.
    default:
        // Ids with bit 15 set are accepted and ignored.
        return (id & 0x8000u) ? S_FALSE : QX_E_INVALIDPARAID;
    }
}

HRESULT CQxOrvBase::ApplyInitParaList(const QxInitParaListHeader* list) noexcept {
    // The object crosses the callback as a void pointer, so the type passed in and the type cast
    // back to must both be IQxComObject. Passing plain this would give the address of another
    // part. Entries go through the virtual QxSetObjPara and so reach the module's parameters too.
    return QxApplyInitParaList(
        list,
        [](void* self, uint32_t id, uint32_t length, const void* data, uint32_t context) noexcept {
            return static_cast<IQxComObject*>(self)->QxSetObjPara(id, length, data, context);
        },
        static_cast<IQxComObject*>(this), m_objectServer, ObjectName(), m_objectId);
}

// ---------------------------------------------------------------------------
// Task registration
// ---------------------------------------------------------------------------
HRESULT CQxOrvBase::AddModuleToCaller(const QxMethodText& method, HRESULT (*configure)(CQxOrvBase&) noexcept,
                                      HRESULT (*registered)(CQxOrvBase&) noexcept) noexcept {
    TraceEnter(method);
    // A caller still held here is given up properly, not just released.
    auto dropCaller = [this] {
        if (!m_taskCaller) return;
        IQxCyclicCaller* caller = m_taskCaller;
        m_taskCaller = nullptr;
        caller->RemoveModule(&m_callerEntry);
        caller->Release();
    };
    // Without a task neither configure nor registered runs, and the answer is still S_OK.
    if (m_taskObjectId == 0) {
        dropCaller();
        UpdateResultMessage(kNoTaskEvent, method);
        return S_OK;
    }
    // Given up before the new registration because both use the same m_callerEntry.
    dropCaller();
    // Stays in place when no object server is held, so a missing server fails like a missing
    // caller.
    HRESULT hr = E_POINTER;
    void* caller = nullptr;
    if (m_objectServer) hr = m_objectServer->QueryObjectInterface(m_taskObjectId, &IID_IQxCyclicCaller, &caller);
    if (QX_SUCCEEDED(hr) && !caller) hr = E_POINTER;
    if (QX_SUCCEEDED(hr)) {
        // The reference gained from the query moves into m_taskCaller. When AddModule fails it is
        // released and the field cleared, so a held caller means a registered module.
        m_taskCaller = static_cast<IQxCyclicCaller*>(caller);
        hr = m_taskCaller->AddModule(&m_callerEntry, static_cast<IQxCyclic*>(this), 0, 0);
        if (QX_FAILED(hr)) {
            m_taskCaller->Release();
            m_taskCaller = nullptr;
        }
    } else if (caller) {
        static_cast<IQxUnknown*>(caller)->Release();
    }
    // A failing configure is reported and answered, but the registration stays until
    // RemoveModuleFromCaller, Teardown or the next call here gives it up.
    if (QX_SUCCEEDED(hr) && !m_configured && configure) {
        hr = configure(*this);
        if (QX_FAILED(hr)) ReportResult(hr, method);
    }
    if (QX_SUCCEEDED(hr) && m_taskCaller && registered) hr = registered(*this);
    TraceLeave(method, hr);
    return hr;
}

void CQxOrvBase::RemoveModuleFromCaller(const QxMethodText& method,
                                        void (*unregistered)(CQxOrvBase&) noexcept) noexcept {
    TraceEnter(method);
    if (m_taskCaller) {
        IQxCyclicCaller* caller = m_taskCaller;
        m_taskCaller = nullptr;
        caller->RemoveModule(&m_callerEntry);
        if (unregistered) unregistered(*this);
        caller->Release();
    }
    TraceLeave(method, S_OK);
}

// ---------------------------------------------------------------------------
// OP usage
// ---------------------------------------------------------------------------
HRESULT CQxOrvBase::EnterCall() noexcept {
    uint64_t w = m_opWord.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t count = CountOf(w);
        // A count at kCountMask is refused because one more would carry into the state bits above
        // it. A pending leave is not refused: calls may still enter, and the leave waits for them
        // as well.
        if (StateOf(w) != QX_STATE_OP || (w & kStepBit) || count == 0 || count == kCountMask) return E_FAIL;
        if (m_opWord.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return S_OK;
    }
}

HRESULT CQxOrvBase::LeaveCall() noexcept {
    uint64_t w = m_opWord.load(std::memory_order_acquire);
    for (;;) {
        if (StateOf(w) != QX_STATE_OP || (w & kStepBit)) return QX_E_INVALIDSTATE;
        const uint32_t count = CountOf(w);
        // Whether count 1 is a call depends on this bit. In plain OP with two calls inside, the
        // count is 3, one of them the period's own; once a leave is pending that one is gone and
        // the count is 2, so 1 means the last call.
        const bool pending = PendingOf(w);
        // Without a pending leave the last use is the OP period's own: no call holds it.
        if (count == 0 || (!pending && count == 1)) return QX_E_INVALIDSTATE;
        // One exchange sets SAFEOP, count 0 and the step bit together, so no call can enter and no
        // second thread can complete the same leave.
        if (pending && count == 1) {
            if (!m_opWord.compare_exchange_weak(w, MakeWord(QX_STATE_SAFEOP, 0, true), std::memory_order_acq_rel,
                                                std::memory_order_acquire))
                continue;
            // The last user completes the deferred leave on its own thread,
            // keeping the object alive through it: the task's release in the
            // step may be the last reference once the host has let go.
            const uint32_t target = DeferredOf(w);
            AddRef();
            // The lower steps run only if OP was really left. Their result is not passed on: the
            // answer is for this call's leave, which has succeeded.
            if (QX_SUCCEEDED(CompleteLeaveOp())) StepDownBelowSafeop(target);
            Release();
            return S_OK;
        }
        if (m_opWord.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel, std::memory_order_acquire))
            return S_OK;
    }
}

HRESULT CQxOrvBase::EnterCallOrGoOp() noexcept {
    if (QX_SUCCEEDED(EnterCall())) return S_OK;
    // No server and no list are passed, so this lifts an object from PREOP or SAFEOP; from INIT
    // the base's SetObjStateIP answers E_POINTER without a server.
    HRESULT hr = RunStateMachine(QX_STATE_OP, nullptr, nullptr);
    if (QX_FAILED(hr)) return hr;
    // Another thread may have left OP again since the step, so this second try can fail too.
    return EnterCall();
}

// ---------------------------------------------------------------------------
// Steps of the base
// ---------------------------------------------------------------------------
HRESULT CQxOrvBase::SetObjStateIP(IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept {
    if (server != m_objectServer) {
        // The new server is referenced before the old one is released. A null server releases the
        // held one and leads to E_POINTER.
        if (server) server->AddRef();
        if (m_objectServer) m_objectServer->Release();
        m_objectServer = server;
    }
    if (!m_objectServer) return E_POINTER;
    HRESULT hr = S_OK;
    if (m_objectId != 0) {
        void* self = nullptr;
        hr = QueryInterface(&IID_IQxUnknown, &self);
        if (QX_SUCCEEDED(hr)) {
            hr = m_objectServer->RegisterObject(m_objectId, static_cast<IQxUnknown*>(self));
            static_cast<IQxUnknown*>(self)->Release();
        }
        if (QX_FAILED(hr)) return hr;
        // Remembered separately so that Teardown can unregister this id even if the object's id
        // changes later.
        m_registeredObjectId = m_objectId;
    }
    hr = ApplyInitParaList(list);
    // A failed list takes the registration back, since GoUp leaves the object in INIT. The server
    // stays held until another call replaces it or the object is destroyed.
    if (m_objectId != 0 && QX_FAILED(hr)) {
        m_objectServer->UnregisterObject(m_objectId);
        m_registeredObjectId = 0;
    }
    return hr;
}

HRESULT CQxOrvBase::SetObjStatePI() noexcept {
    HRESULT hr = S_OK;
    // Unregistering comes first because it needs the server that is released below. Without an id
    // or a server there is nothing to do and the answer is S_OK.
    if (m_objectId != 0 && m_objectServer) hr = m_objectServer->UnregisterObject(m_objectId);
    m_registeredObjectId = 0;
    if (m_objectServer) {
        IQxComObjectServer* server = m_objectServer;
        m_objectServer = nullptr;
        server->Release();
    }
    return hr;
}

// ---------------------------------------------------------------------------
// State machine
// ---------------------------------------------------------------------------
bool CQxOrvBase::BeginStep(uint32_t from, uint32_t during) noexcept {
    uint64_t w = m_opWord.load(std::memory_order_acquire);
    for (;;) {
        if (StateOf(w) != from || (w & kStepBit)) return false;
        // Use count and pending leave are carried over unchanged. The state shown while the step
        // runs is the caller's choice: GoUp keeps the old one until the step succeeds, while
        // StepDownBelowSafeop shows the lower one at once.
        const uint64_t next = MakeWord(during, CountOf(w), true, PendingOf(w), DeferredOf(w));
        if (m_opWord.compare_exchange_weak(w, next, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
    }
}

void CQxOrvBase::EndStep(uint32_t state) noexcept {
    uint64_t w = m_opWord.load(std::memory_order_acquire);
    // The new word is rebuilt from the fresh w on each try, so a change made in between is not
    // overwritten.
    while (!m_opWord.compare_exchange_weak(w, MakeWord(state, CountOf(w), false, PendingOf(w), DeferredOf(w)),
                                           std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
}

HRESULT CQxOrvBase::RunStateMachine(uint32_t target, IQxComObjectServer* server,
                                    const QxInitParaListHeader* list) noexcept {
    const uint32_t state = GetState();
    // Being there already is a success, and server and list are then ignored.
    if (target == state) return S_OK;
    return target > state ? GoUp(target, server, list) : GoDown(target);
}

HRESULT CQxOrvBase::GoUp(uint32_t target, IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept {
    HRESULT r = S_OK;
    // Each block reads the state again, so one call climbs step by step: INIT to OP runs
    // SetObjStateIP, SetObjStatePS_RT and SetObjStateSO. A failed step ends the climb at the last
    // state reached.
    if (GetState() == QX_STATE_INIT) {
        if (!BeginStep(QX_STATE_INIT, QX_STATE_INIT)) return QX_E_STILLINUSE;
        r = SetObjStateIP(server, list);
        EndStep(QX_SUCCEEDED(r) ? QX_STATE_PREOP : QX_STATE_INIT);
        if (QX_FAILED(r)) return r;
        list = nullptr;  // the list belongs to the first step that ran
    }
    if (GetState() == QX_STATE_PREOP && target > QX_STATE_PREOP) {
        if (!BeginStep(QX_STATE_PREOP, QX_STATE_PREOP)) return QX_E_STILLINUSE;
        r = SetObjStatePS_RT(list);
        EndStep(QX_SUCCEEDED(r) ? QX_STATE_SAFEOP : QX_STATE_PREOP);
        if (QX_FAILED(r)) return r;
    }
    if (GetState() == QX_STATE_SAFEOP && target > QX_STATE_SAFEOP) {
        // The OP period takes its own use (0 -> 1) before its step runs.
        uint64_t w = m_opWord.load(std::memory_order_acquire);
        for (;;) {
            if (StateOf(w) != QX_STATE_SAFEOP) return r;
            // Uses or a running step mean another thread is changing the state.
            if ((w & kStepBit) || CountOf(w) != 0) return QX_E_STILLINUSE;
            if (m_opWord.compare_exchange_weak(w, MakeWord(QX_STATE_SAFEOP, 1, true), std::memory_order_acq_rel,
                                               std::memory_order_acquire))
                break;
        }
        r = SetObjStateSO();
        // Plain stores are enough to end the step: while the step bit is set, the other paths
        // refuse to change the word.
        if (QX_SUCCEEDED(r))
            m_opWord.store(MakeWord(QX_STATE_OP, 1), std::memory_order_release);
        else
            m_opWord.store(MakeWord(QX_STATE_SAFEOP, 0), std::memory_order_release);
    }
    return r;
}

HRESULT CQxOrvBase::GoDown(uint32_t target) noexcept {
    if (GetState() == QX_STATE_OP) {
        uint32_t next = target;
        // With -1 the object had left OP in the meantime; the code goes on to StepDownBelowSafeop,
        // which works from whatever state it finds.
        const int how = BeginLeaveOp(target, &next);
        if (how == 0) return S_OK;  // deferred to the last user
        if (how == 1) {
            HRESULT r = CompleteLeaveOp();
            if (QX_FAILED(r)) return r;
            // This may be another caller's target, if a later leave stored its own while
            // PrepareStop ran.
            target = next;
        }
    }
    return StepDownBelowSafeop(target);
}

int CQxOrvBase::BeginLeaveOp(uint32_t target, uint32_t* completeTarget) noexcept {
    uint64_t w = m_opWord.load(std::memory_order_acquire);
    for (;;) {
        if (StateOf(w) != QX_STATE_OP || (w & kStepBit)) return -1;
        const uint32_t count = CountOf(w);
        const bool pending = PendingOf(w);
        if (!pending && count <= 1) {
            // Nobody else inside: leave at once.
            if (m_opWord.compare_exchange_weak(w, MakeWord(QX_STATE_SAFEOP, 0, true), std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
                *completeTarget = target;
                return 1;
            }
            continue;
        }
        // Users are inside. The OP period's own use (or, when a leave is already
        // pending, a new one) becomes this caller's use while PrepareStop runs;
        // the target is stored at once, so a concurrent leave does not count down again.
        const uint32_t held = pending ? count + 1 : count;
        if (m_opWord.compare_exchange_weak(w, MakeWord(QX_STATE_OP, held, false, true, target),
                                           std::memory_order_acq_rel, std::memory_order_acquire))
            break;
    }
    // Runs with the object still in OP and without the step bit, so calls go on entering and
    // leaving. The use held by this caller keeps any of them from completing the leave before
    // PrepareStop has returned.
    PrepareStop();
    w = m_opWord.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t count = CountOf(w);
        if (count <= 1) {
            // Everyone else left meanwhile: this caller completes.
            if (m_opWord.compare_exchange_weak(w, MakeWord(QX_STATE_SAFEOP, 0, true), std::memory_order_acq_rel,
                                               std::memory_order_acquire)) {
                *completeTarget = DeferredOf(w);
                return 1;
            }
            continue;
        }
        // Gives up this caller's use while others remain; the last LeaveCall then completes the
        // leave.
        if (m_opWord.compare_exchange_weak(w, w - 1, std::memory_order_acq_rel, std::memory_order_acquire)) return 0;
    }
}

HRESULT CQxOrvBase::CompleteLeaveOp() noexcept {
    // Entered with the state at SAFEOP, no uses and the step bit set.
    const HRESULT r = SetObjStateOS();
    // A refused stop also drops the pending leave and its target, as the stored word carries
    // neither.
    if (QX_FAILED(r)) {
        // Back in OP with the period's own use, so a later leave counts right.
        m_opWord.store(MakeWord(QX_STATE_OP, 1), std::memory_order_release);
        return r;
    }
    // The state is SAFEOP already, so this only clears the step bit and lets other state changes
    // in.
    EndStep(QX_STATE_SAFEOP);
    return r;
}

HRESULT CQxOrvBase::StepDownBelowSafeop(uint32_t target) noexcept {
    HRESULT r = S_OK;
    // With SAFEOP as the target neither block runs and the answer is S_OK. For INIT both run in
    // order, SetObjStateSP_RT and then SetObjStatePI, and a failure in the first keeps the object
    // in SAFEOP.
    if (GetState() == QX_STATE_SAFEOP && target < QX_STATE_SAFEOP) {
        if (!BeginStep(QX_STATE_SAFEOP, QX_STATE_PREOP)) return QX_E_STILLINUSE;
        r = SetObjStateSP_RT();
        EndStep(QX_SUCCEEDED(r) ? QX_STATE_PREOP : QX_STATE_SAFEOP);
        if (QX_FAILED(r)) return r;
    }
    if (GetState() == QX_STATE_PREOP && target < QX_STATE_PREOP) {
        if (!BeginStep(QX_STATE_PREOP, QX_STATE_INIT)) return QX_E_STILLINUSE;
        r = SetObjStatePI();
        EndStep(QX_SUCCEEDED(r) ? QX_STATE_INIT : QX_STATE_PREOP);
    }
    return r;
}

}  // namespace QxOrvantaKernelQxCom
