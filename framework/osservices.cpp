/*
 * Puts events, locks, waits, clocks, debug output, allocation and text conversion on top of the
 * platform layer's Os functions and Linux calls such as getrandom and clock_gettime. The event
 * functions come in pairs, for an OsEvent and for a bare handle, and both forms reach the same
 * handle code. RwLock combines a gate, a reader count and a per-thread table of read holds, so a
 * read has to end on the thread that began it. DebugTrace builds one line on the stack and passes
 * it to a replaceable sink. State shared between threads outside the locks is held in atomics.
 */
#include "framework/osservices.h"

#include <sched.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "framework/ctrlservices.h"
#include "framework/platform/moduleinfo.h"
#include "framework/platform/os_wstring.h"
#include "framework/qxmem.h"
#include "framework/registry.h"
#include "framework/textenc.h"
#include "framework/timeconv.h"

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
namespace {

void CreateNamedW(OsHandle* h, const char16_t* name) { *h = OsCreateEvent(false, false, name); }

// Overwrites the handle without closing an earlier one, so call it on an empty handle. A null name
// makes an unnamed event, while a name that fails to convert makes no event at all, and callers
// have to check for the null handle.
void CreateNamed(OsHandle* h, const char* name) {
    if (!name) {
        *h = OsCreateEvent(false, false, nullptr);
        return;
    }
    char16_t wide[OS_MAX_NAME];
    if (OsUtf8ToWide(name, OS_TEXT_TO_NUL, wide, OS_MAX_NAME) < 0) {
        *h = nullptr;
        return;
    }
    *h = OsCreateEvent(false, false, wide);
}

uint32_t Ensure(OsHandle* h, uint32_t manualReset) {
    // An existing handle is kept as it is, even if it was made with the other reset mode. Only bit
    // 0 of manualReset counts for a new one: 3 gives a manual-reset event, 2 an auto-reset one.
    if (*h) return 1;
    *h = OsCreateEvent((manualReset & 1) != 0, false, nullptr);
    return *h ? 1 : 0;
}

// Clearing the handle makes a second close do nothing, and makes later sets, resets and waits take
// their null path instead of using a closed handle.
void Close(OsHandle* h) {
    if (*h) {
        OsCloseHandle(*h);
        *h = nullptr;
    }
}

int32_t Wait(OsHandle* h, uint32_t ms) { return *h ? OsWaitForHandle(*h, ms) : OS_WAIT_FAILED; }

}  // namespace

void EventCreate(OsEvent* event, const char* name) noexcept { CreateNamed(&event->handle, name); }
void EventCreate(OsHandle* event, const char* name) noexcept { CreateNamed(event, name); }
void EventCreateW(OsEvent* event, const char16_t* name) noexcept { CreateNamedW(&event->handle, name); }
void EventCreateW(OsHandle* event, const char16_t* name) noexcept { CreateNamedW(event, name); }

void EventInit(OsEvent* event, uint32_t create, uint32_t manualReset) noexcept {
    EventInit(&event->handle, create, manualReset);
}
// The handle is nulled without being closed, so this is for fresh storage; on a live event it
// would lose the handle. Because of the null, Ensure creates a new event whenever create is
// non-zero.
void EventInit(OsHandle* event, uint32_t create, uint32_t manualReset) noexcept {
    *event = nullptr;
    if (create) Ensure(event, manualReset);
}

uint32_t EventEnsure(OsEvent* event, uint32_t manualReset) noexcept { return Ensure(&event->handle, manualReset); }
uint32_t EventEnsure(OsHandle* event, uint32_t manualReset) noexcept { return Ensure(event, manualReset); }

uint32_t EventSet(OsEvent* event) noexcept { return EventSet(&event->handle); }
uint32_t EventSet(OsHandle* event) noexcept { return *event && OsSetEvent(*event) ? 1 : 0; }

void EventReset(OsEvent* event) noexcept { EventReset(&event->handle); }
void EventReset(OsHandle* event) noexcept {
    if (*event) OsResetEvent(*event);
}

void EventClose(OsEvent* event) noexcept { Close(&event->handle); }
void EventClose(OsHandle* event) noexcept { Close(event); }

bool EventIsValid(const OsEvent* event) noexcept { return event->handle != nullptr; }
bool EventIsValid(const OsHandle* event) noexcept { return *event != nullptr; }

int32_t EventWait(OsEvent* event, uint32_t milliseconds) noexcept { return Wait(&event->handle, milliseconds); }
int32_t EventWait(OsHandle* event, uint32_t milliseconds) noexcept { return Wait(event, milliseconds); }
int32_t EventWaitInfinite(OsEvent* event) noexcept { return Wait(&event->handle, OS_INFINITE); }
int32_t EventWaitInfinite(OsHandle* event) noexcept { return Wait(event, OS_INFINITE); }

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------
CCritSec::CCritSec() noexcept { OsInitializeCriticalSection(&cs_); }
CCritSec::~CCritSec() { OsDeleteCriticalSection(&cs_); }
void CCritSec::Enter() noexcept { OsEnterCriticalSection(&cs_); }
void CCritSec::Leave() noexcept { OsLeaveCriticalSection(&cs_); }

void InitCriticalSection(OsCriticalSection* cs) noexcept { OsInitializeCriticalSection(cs); }

bool MutexCreate(OsHandle* out) noexcept {
    if (!out) return false;
    *out = OsCreateMutex(false);
    return *out != nullptr;
}

namespace {
// The read holds of this thread, by lock and by the generation they were
// taken in. The thread that forked releases in its child what it read in its
// parent: the child never counted that read, and once a thread of the child
// counted its own, dropping one there would let a writer in beside it. A
// thread holding reads of more locks than the table has room for drops
// those releases as counted here.
struct ReadHold {
    const RwLock* lock;
    uint32_t generation;
    uint32_t count;
};
constexpr size_t kReadHoldRoom = 16;
// A row with count 0 is free, so the zeroed table starts empty and needs no set-up in a new
// thread.
constinit thread_local ReadHold t_readHolds[kReadHoldRoom] = {};

void NoteRead(const RwLock* lock, uint32_t generation) noexcept {
    ReadHold* free = nullptr;
    // The scan goes on past the first free row, because a row for the same lock and generation may
    // lie further on; stopping early would split one hold over two rows. If no row matches and
    // none is free, the read goes unrecorded.
    for (ReadHold& h : t_readHolds) {
        if (h.count != 0 && h.lock == lock && h.generation == generation) {
            ++h.count;
            return;
        }
        if (h.count == 0 && !free) free = &h;
    }
    if (free) *free = {lock, generation, 1};
}

// Whether the release is of a read this generation counted: a read of an
// earlier one goes first, so that the child's count stays while the thread
// holds any read it took there.
bool CountedRelease(const RwLock* lock, uint32_t generation) noexcept {
    ReadHold* here = nullptr;
    for (ReadHold& h : t_readHolds) {
        if (h.count == 0 || h.lock != lock) continue;
        if (h.generation != generation) {
            --h.count;
            return false;
        }
        here = &h;
    }
    if (here) --here->count;
    return true;
}
}  // namespace

bool RwLock::Init() noexcept {
    // A lock made where another was: none of that one's reads is this one's.
    for (ReadHold& h : t_readHolds)
        if (h.lock == this) h.count = 0;
    OsInitializeCriticalSection(&counterLock);
    OsInitializeCriticalSection(&gateLock);
    event = OsCreateEvent(false, false, nullptr);
    // Constructs the count in place, so Init also works on raw memory and starts again from a
    // fresh count. The lock still works when Init answers false, since WriteLock polls if there is
    // no event.
    new (&readers) OsUseCount();
    writerWaiting = 0;
    return event != nullptr;
}


// Passing through the gate holds new readers back while a writer waits or writes, since the writer
// keeps the gate for that whole time. The order is gate first, then counter, as in WriteLock;
// reversing it in one of them could deadlock. The generation is read once, so the count and the
// thread's note agree.
void RwLock::ReadLock() noexcept {
    const uint32_t generation = OsProcessGeneration();
    OsEnterCriticalSection(&gateLock);
    OsEnterCriticalSection(&counterLock);
    readers.Add(generation);
    OsLeaveCriticalSection(&counterLock);
    OsLeaveCriticalSection(&gateLock);
    NoteRead(this, generation);
}

// Does not touch the gate: a waiting writer holds it, and a reader that needed it to leave would
// never let that writer in. A read inherited over a fork returns early, because the count of this
// generation does not include it.
void RwLock::ReadUnlock() noexcept {
    const uint32_t generation = OsProcessGeneration();
    if (!CountedRelease(this, generation)) return;
    OsEnterCriticalSection(&counterLock);
    // The flag is tested and cleared under counterLock, so a writer that found readers has already
    // set it by the time the last one leaves. The event is signalled only when a writer asked for
    // it.
    if (readers.Drop(generation) && writerWaiting) {
        writerWaiting = 0;
        OsSetEvent(event);
    }
    OsLeaveCriticalSection(&counterLock);
}

// Returns with gateLock still held, and that is the write lock itself. Once the count is seen as
// zero it stays zero, because a new reader has to pass the gate first, so counterLock can be let
// go.
void RwLock::WriteLock() noexcept {
    OsEnterCriticalSection(&gateLock);
    for (;;) {
        OsEnterCriticalSection(&counterLock);
        if (readers.Count() == 0) {
            OsLeaveCriticalSection(&counterLock);
            return;
        }
        // Set before counterLock is released, so the last reader cannot leave unnoticed between
        // the check and the wait. If it signals before the wait begins, the auto-reset event stays
        // signalled and the wait returns at once.
        writerWaiting = 1;
        OsLeaveCriticalSection(&counterLock);
        // Looks again after the wake: a signal left from a writer that never
        // came for it (a fork child's copy of its parent's) lets nobody in.
        if (event) {
            OsWaitForHandle(event, OS_INFINITE);
            continue;
        }
        // Without its event (creation failed) the writer polls the count.
        std::this_thread::yield();
    }
}

void RwLock::WriteUnlock() noexcept { OsLeaveCriticalSection(&gateLock); }

// No thread may hold the lock or wait for it here. Init is needed before it is used again.
void RwLock::Destroy() noexcept {
    OsDeleteCriticalSection(&counterLock);
    OsDeleteCriticalSection(&gateLock);
    if (event) OsCloseHandle(event);
    event = nullptr;
}

// ---------------------------------------------------------------------------
// Threads and waits
// ---------------------------------------------------------------------------
OsHandle ThreadCreate(OsThreadRoutine routine, void* context) noexcept { return OsCreateThread(routine, context); }
bool HandleClose(OsHandle handle) noexcept { return OsCloseHandle(handle); }
int32_t WaitForHandle(OsHandle handle, uint32_t milliseconds) noexcept { return OsWaitForHandle(handle, milliseconds); }
int32_t ThreadWait(OsHandle thread, uint32_t milliseconds) noexcept { return OsWaitForHandle(thread, milliseconds); }

// A failed query also answers 0, so 0 does not prove the thread is on the first processor. The
// thread may move to another one right after the call.
uint32_t GetProcessorNumber() noexcept {
    int cpu = sched_getcpu();
    return cpu < 0 ? 0u : static_cast<uint32_t>(cpu);
}

bool IsRealtimeContext() noexcept { return IsInWindowsContext() == 0; }

// ---------------------------------------------------------------------------
// GUIDs and debug output
// ---------------------------------------------------------------------------
bool GuidCreate(GUID* out) noexcept {
    if (!out || !IsInWindowsContext()) return false;
    uint8_t bytes[16];
    size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop collects until all 16 are
    // there. The GUID is built in a local, and on failure the caller's value stays untouched.
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    GUID g;
    std::memcpy(&g, bytes, sizeof g);
    // The top four bits become the version: 0xABCD turns into 0x4BCD. In the next statement the
    // top two bits become binary 10, so 0xFF turns into 0xBF.
    g.Data3 = static_cast<uint16_t>((g.Data3 & 0x0FFF) | 0x4000);       // version 4
    g.Data4[0] = static_cast<uint8_t>((g.Data4[0] & 0x3F) | 0x80);      // RFC 4122 variant
    *out = g;
    return true;
}

namespace {

// One line each, as a debugger shows them.
void StderrSink(const char16_t* line) {
    // One UTF-16 unit needs at most three UTF-8 bytes, so a full trace line fits. The conversion
    // is told of one byte less than the array has, which leaves room for the newline added by
    // strcat.
    char text[QX_DEBUG_TRACE_MAX * 3 + 2];
    if (OsWideToUtf8(line, OS_TEXT_TO_NUL, text, sizeof text - 1, true) < 0) return;
    const size_t n = std::strlen(text);
    if (n == 0 || text[n - 1] != '\n') std::strcat(text, "\n");
    std::fputs(text, stderr);
}

std::atomic<DebugTraceSink> g_traceSink{StderrSink};

}  // namespace

// Null is replaced before the exchange, so DebugTrace can call what it loads without a check.
// Another thread may have loaded the old sink just before the swap, so that function must stay
// callable for a while.
DebugTraceSink SetDebugTraceSink(DebugTraceSink sink) noexcept { return g_traceSink.exchange(sink ? sink : StderrSink); }

void DebugTrace(const char16_t* format, ...) noexcept {
    char16_t line[QX_DEBUG_TRACE_MAX];
    // The prefix length is where the message starts, and it reduces the room left: "0x1a2b:" takes
    // 7 of the 1024 units and leaves 1017, NUL included.
    int prefix = IsRealtimeContext() ? FormatWide(line, QX_DEBUG_TRACE_MAX, u"RT:")
                                     : FormatWide(line, QX_DEBUG_TRACE_MAX, u"0x%x:", OsCurrentThreadId());
    if (prefix < 0) return;
    if (format) {
        va_list args;
        va_start(args, format);
        // A message cut to fit is still sent.
        FormatWideV(line + prefix, QX_DEBUG_TRACE_MAX - static_cast<size_t>(prefix), format, args);
        va_end(args);
    }
    g_traceSink.load()(line);
}

// ---------------------------------------------------------------------------
// Module information
// ---------------------------------------------------------------------------
uint32_t GetOwnModuleInfo(char* fileName, uint32_t fileNameSize, uint64_t* base, uint32_t* size, char* path,
                          uint32_t pathSize) noexcept {
    void* module = GetModuleInstanceHandle();
    if (!module) return 0;
    uint64_t address;
    if (fileName) {
        // Paths here may be longer than the 260 characters of the Windows original.
        char full[4096] = {};
        address = GetModuleInfo(module, size, full, sizeof full);
        // Moves past each separator, so the last one decides: "/opt/a/libx.so" gives "libx.so". A
        // path without separators is taken whole.
        const char* name = full;
        for (const char* p = full; *p; ++p)
            if (*p == '/' || *p == '\\') name = p + 1;
        if (fileNameSize > 0) FormatText(fileName, fileNameSize, "%s", name);
        if (path && pathSize > 0) FormatText(path, pathSize, "%s", full);
    } else {
        // Without a file name to extract, the path goes straight into the caller's buffer, and a
        // null path is passed with size 0.
        address = GetModuleInfo(module, size, path, path ? pathSize : 0);
    }
    if (base) *base = address;
    return 1;
}

// ---------------------------------------------------------------------------
// Time stamps
// ---------------------------------------------------------------------------
uint64_t PerfCounter(uint64_t* frequency) noexcept {
    if (frequency) *frequency = 1000000000ull;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

// Seconds count as 10,000,000 ticks and nanoseconds are divided by 100, rounding down: 1 s and 250
// ns after 1970 give 10,000,002 plus the 1970 offset. Times before 1970 are refused, since a
// negative second count would wrap in the unsigned cast.
uint32_t SystemTimeAsFileTime(uint64_t* out) noexcept {
    if (!out) return 0;
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) {
        *out = 0;
        return 0;
    }
    *out = static_cast<uint64_t>(ts.tv_sec) * 10000000ull + static_cast<uint64_t>(ts.tv_nsec) / 100 + QX_FILETIME_1970;
    return 1;
}

// Dividing first drops the part below a millisecond: 1,234,567,890 ns become 1234 ms and then
// 12,340,000 units. The value therefore moves in steps of 10,000.
uint64_t TickCount100ns() noexcept { return PerfCounter(nullptr) / 1000000ull * 10000ull; }

void BusyWaitMicroseconds(uint32_t n) noexcept {
    static std::atomic<uint64_t> ticksPerMicrosecond{0};
    uint64_t perUs = ticksPerMicrosecond.load(std::memory_order_relaxed);
    if (perUs == 0) {
        uint64_t frequency = 0;
        PerfCounter(&frequency);
        if (frequency == 0) return;
        // Rounds to the nearest whole tick and keeps at least 1, so the wait cannot shrink to
        // nothing. At 10^9 ticks a second this gives 1000, and n = 50 spins for 50,000 ns. Threads
        // racing on the first call store the same value, so relaxed order is enough.
        perUs = frequency <= 1000000 ? 1 : (frequency + 500000) / 1000000;
        ticksPerMicrosecond.store(perUs, std::memory_order_relaxed);
    }
    uint64_t start = PerfCounter(nullptr);
    while (PerfCounter(nullptr) - start < perUs * n) {
    }
}

bool TimeIsAfter(uint64_t t0, uint64_t t1, int64_t limit) noexcept {
    // The unsigned subtraction survives a counter wrap: t0 five below the wrap and t1 = 10 give
    // 15. A t1 earlier than t0 comes out negative, and a difference equal to the limit is not
    // after it.
    return static_cast<int64_t>(t1 - t0) > limit;
}

// ---------------------------------------------------------------------------
// Allocation and counted text
// ---------------------------------------------------------------------------
void* OsMemAllocateMultiTry(size_t size, uint32_t waitMilliseconds, uint32_t tries) noexcept {
    if (size == 0) return nullptr;
    void* block = std::malloc(size);
    if (block) return block;
    // Nobody signals the event: every round lasts the full wait.
    static std::atomic<int> counter{0};
    char name[64];
    // The counter gives each call in this process its own event name.
    std::snprintf(name, sizeof name, "%s%s_EVENT_%d", "W32Evt_", "OsMemAllocateMultiTry", ++counter);
    OsHandle event = nullptr;
    CreateNamed(&event, name);
    // Each round waits before it tries again, so 3 tries of 10 ms can block the caller for about
    // 30 ms. With tries 0 only the first malloc counts. If the event could not be made, a plain
    // sleep keeps the same pace.
    for (uint32_t i = 0; i < tries && !block; ++i) {
        if (event)
            OsWaitForHandle(event, waitMilliseconds);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(waitMilliseconds));
        block = std::malloc(size);
    }
    if (event) OsCloseHandle(event);
    return block;
}

uint32_t WideToAnsiCountedString(CountedString* destination, const CountedWString* source, bool allocate) noexcept {
    if (!destination || !source) return QX_STATUS_UNSUCCESSFUL;
    const char16_t* text = source->Buffer();
    size_t units = source->Length() / 2;
    // A first pass without a buffer only measures, so malformed text is refused before the
    // destination changes. Length() is in bytes, hence the halving to UTF-16 units.
    ptrdiff_t needed = units == 0 ? 0 : OsWideToUtf8(text, units, nullptr, 0);
    if (needed < 0) return QX_STATUS_UNSUCCESSFUL;
    if (allocate) {
        // Capacity is a 16-bit field and includes the NUL, so the longest text accepted here is
        // 65,534 bytes.
        if (static_cast<size_t>(needed) + 1 > 0xFFFF) return QX_STATUS_UNSUCCESSFUL;
        auto* buffer = static_cast<char*>(MemAlloc(static_cast<size_t>(needed) + 1));
        if (!buffer) return QX_STATUS_UNSUCCESSFUL;
        // Replaces the old buffer pointer without freeing it, so a destination that owns a buffer
        // has to go through FreeCountedString first.
        destination->buffer = buffer;
        destination->capacity = static_cast<uint16_t>(needed + 1);
    } else if (!destination->buffer || static_cast<size_t>(needed) > destination->capacity) {
        return QX_STATUS_UNSUCCESSFUL;
    }
    if (needed > 0) OsWideToUtf8(text, units, destination->buffer, static_cast<size_t>(needed), false, false);
    // Text that fills a caller's buffer exactly gets no NUL: 5 bytes in a capacity of 5 are
    // accepted unterminated, while a capacity of 6 puts the NUL at index 5. Readers should go by
    // length.
    if (static_cast<size_t>(needed) < destination->capacity) destination->buffer[needed] = 0;
    destination->length = static_cast<uint16_t>(needed);
    return 0;
}

// Meant for buffers that came from MemAlloc, as the allocate path makes them; a destination with a
// caller's own storage must not be passed. The cleared record can be filled again.
void FreeCountedString(CountedString* text) noexcept {
    if (!text) return;
    MemFree(text->buffer);
    text->buffer = nullptr;
    text->length = 0;
    text->capacity = 0;
}

uint32_t IsRegistryWriteAllowed() noexcept { return 1; }
