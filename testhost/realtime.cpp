// Real-time services: critical sections, context answers, time, host link.
#include <new>
#include <thread>

#include "testhost/testhost.h"

namespace qxtest {
namespace {

// What the 48-byte record holds: a marker and the section on the heap.
constexpr uint64_t kSectionMarker = 0x5158435253454354ull;  // "QXCRSECT"
// The mutex does the locking; owner and depth shadow it so a wrong delete or leave can be answered
// with an error, because unlocking a std::recursive_mutex the thread does not hold is undefined.
struct Section {
    std::recursive_mutex mutex;
    std::atomic<std::thread::id> owner{};
    uint32_t depth = 0;  // written only by the owner
};
struct RecordLayout {
    uint64_t marker;
    Section* section;
};
static_assert(sizeof(RecordLayout) <= sizeof(QxCriticalSectionRecord));

// Copies the bytes out rather than casting them, so the record needs no particular alignment. A
// zeroed record has no marker and reads as null.
Section* SectionOf(const QxCriticalSectionRecord* cs) {
    RecordLayout r;
    std::memcpy(&r, cs->bytes, sizeof r);
    return r.marker == kSectionMarker ? r.section : nullptr;
}
// A null section leaves the record all zero, so later calls on it get QX_E_INVALIDSTATE.
void StoreSection(QxCriticalSectionRecord* cs, Section* s) {
    RecordLayout r{s ? kSectionMarker : 0, s};
    std::memset(cs->bytes, 0, sizeof cs->bytes);
    std::memcpy(cs->bytes, &r, sizeof r);
}

// The section behind a record, counting the call; null with *hr set when the
// record is null or holds no section.
Section* FindSection(std::atomic<uint64_t>& calls, QxCriticalSectionRecord* cs, HRESULT* hr) {
    ++calls;
    Section* s = cs ? SectionOf(cs) : nullptr;
    *hr = !cs ? E_POINTER : !s ? QX_E_INVALIDSTATE : S_OK;
    return s;
}

// Both values are per thread: the held count sums over all sections, nested enters included.
thread_local uint32_t t_windowsContext = 1;
thread_local int t_held = 0;

}  // namespace

RealtimeServices::RealtimeServices() { link_.owner = this; }
RealtimeServices::~RealtimeServices() = default;

HRESULT RealtimeServices::QueryInterface(const GUID* iid, void** out) noexcept {
    return AnswerPart(iid, out,
                      {{&IID_IQxUnknown, this},
                       {&IID_IQxRealtimeServices, this},
                       {&IID_IQxCtrlSystemLink, linkOn_ ? &link_ : nullptr}});
}

// Both counters rise before the checks, so refused calls count too. The record's old bytes are not
// read, so it may come in uninitialised.
HRESULT RealtimeServices::InitCriticalSection(QxCriticalSectionRecord* cs) noexcept {
    ++csCalls_;
    ++initCalls_;
    if (!cs) return E_POINTER;
    if (failInit_) return E_OUTOFMEMORY;
    auto* s = new (std::nothrow) Section;
    if (!s) return E_OUTOFMEMORY;
    StoreSection(cs, s);
    ++liveCs_;
    return S_OK;
}

HRESULT RealtimeServices::DeleteCriticalSection(QxCriticalSectionRecord* cs) noexcept {
    ++deleteCalls_;
    HRESULT hr;
    Section* s = FindSection(csCalls_, cs, &hr);
    if (!s) return hr;
    if (s->owner.load() != std::thread::id()) return QX_E_INVALIDSTATE;  // still held
    // The record is emptied before the section is freed, so it does not keep a dangling pointer.
    StoreSection(cs, nullptr);
    delete s;
    --liveCs_;
    return S_OK;
}

HRESULT RealtimeServices::EnterCriticalSection(QxCriticalSectionRecord* cs) noexcept {
    ++enterCalls_;
    HRESULT hr;
    Section* s = FindSection(csCalls_, cs, &hr);
    if (!s) return hr;
    // A set failure returns before the lock is taken: the caller holds nothing and must not leave.
    if (HRESULT fail = failEnter_.load()) return fail;
    s->mutex.lock();
    s->owner = std::this_thread::get_id();
    ++s->depth;
    ++t_held;
    return S_OK;
}

HRESULT RealtimeServices::LeaveCriticalSection(QxCriticalSectionRecord* cs) noexcept {
    ++leaveCalls_;
    HRESULT hr;
    Section* s = FindSection(csCalls_, cs, &hr);
    if (!s) return hr;
    // The owner is compared first, so only the owning thread goes on to read the plain depth
    // field.
    if (s->owner.load() != std::this_thread::get_id() || s->depth == 0) return QX_E_INVALIDSTATE;
    --t_held;
    // Cleared while the mutex is still held; after the unlock it could wipe out the next owner's
    // id. Two nested enters need two leaves: depth goes 2, 1, 0, and only the last clears the
    // owner.
    if (--s->depth == 0) s->owner = std::thread::id();
    s->mutex.unlock();
    return S_OK;
}

// The inverse of IsWindowsContext: a thread value of 1 answers 0 here, and 0 answers 1.
HRESULT RealtimeServices::QueryContext(uint32_t* out) noexcept { return Answer(out, t_windowsContext ? 0u : 1u); }
HRESULT RealtimeServices::IsWindowsContext(uint32_t* out) noexcept { return Answer(out, t_windowsContext); }
HRESULT RealtimeServices::GetTime(uint64_t* out) noexcept { return Answer(out, time_.load()); }

void RealtimeServices::SetThreadWindowsContext(uint32_t value) { t_windowsContext = value; }
int RealtimeServices::HeldByThisThread() { return t_held; }
size_t RealtimeServices::LiveCriticalSections() const { return liveCs_.load(); }

HRESULT RealtimeServices::SystemLink::ReadCounter(uint32_t which, uint32_t* value) noexcept {
    if (!value) return E_POINTER;
    if (which != 0) return QX_E_INVALIDPARAM;
    *value = owner->counter_.load();
    return S_OK;
}

HRESULT RealtimeServices::SystemLink::GetCurrentTime(uint64_t* out) noexcept { return Answer(out, owner->time_.load()); }

}  // namespace qxtest
