// Operating-system services of the framework: events, locks, threads, waits,
// time stamps, GUIDs, debug output, module information and retrying
// allocation. The device-protocol server and the timers build on them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "framework/platform/os_handle.h"
#include "framework/qxhost.h"

class CountedWString;

// ---------------------------------------------------------------------------
// Events: the same operations for an event object and for a bare handle.
// ---------------------------------------------------------------------------
struct OsEvent {
    OsHandle handle = nullptr;
};

// Auto-reset, not signalled. The narrow name is taken as UTF-8 (at most 259
// characters); a name that does not convert leaves the handle null.
void EventCreate(OsEvent* event, const char* name) noexcept;
void EventCreate(OsHandle* event, const char* name) noexcept;
void EventCreateW(OsEvent* event, const char16_t* name) noexcept;
void EventCreateW(OsHandle* event, const char16_t* name) noexcept;
// Handle null; with create, EventEnsure.
void EventInit(OsEvent* event, uint32_t create, uint32_t manualReset) noexcept;
void EventInit(OsHandle* event, uint32_t create, uint32_t manualReset) noexcept;
// 1 for an existing handle; else creates an unnamed event (manual-reset when
// bit 0 is set) and answers non-zero when it was created.
uint32_t EventEnsure(OsEvent* event, uint32_t manualReset) noexcept;
uint32_t EventEnsure(OsHandle* event, uint32_t manualReset) noexcept;
// Act only when a handle is held; EventSet answers 0 without one.
uint32_t EventSet(OsEvent* event) noexcept;
uint32_t EventSet(OsHandle* event) noexcept;
void EventReset(OsEvent* event) noexcept;
void EventReset(OsHandle* event) noexcept;
void EventClose(OsEvent* event) noexcept;
void EventClose(OsHandle* event) noexcept;
bool EventIsValid(const OsEvent* event) noexcept;
bool EventIsValid(const OsHandle* event) noexcept;
// 0 signalled, 0x102 time-out, -1 without a handle.
int32_t EventWait(OsEvent* event, uint32_t milliseconds) noexcept;
int32_t EventWait(OsHandle* event, uint32_t milliseconds) noexcept;
int32_t EventWaitInfinite(OsEvent* event) noexcept;
int32_t EventWaitInfinite(OsHandle* event) noexcept;

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------
// A critical section; a thread may enter one it already holds.
class CCritSec {
public:
    CCritSec() noexcept;
    ~CCritSec();
    CCritSec(const CCritSec&) = delete;
    CCritSec& operator=(const CCritSec&) = delete;
    void Enter() noexcept;
    void Leave() noexcept;

private:
    OsCriticalSection cs_;
};

void InitCriticalSection(OsCriticalSection* cs) noexcept;

// Holds a lock (anything with Enter and Leave) for a scope.
template <class L>
class CLockScope {
public:
    explicit CLockScope(L& lock) noexcept : lock_(lock) { lock_.Enter(); }
    ~CLockScope() { lock_.Leave(); }
    CLockScope(const CLockScope&) = delete;
    CLockScope& operator=(const CLockScope&) = delete;

private:
    L& lock_;
};

// An unnamed mutex, not owned; false when it could not be made.
bool MutexCreate(OsHandle* out) noexcept;

// Readers together, one writer alone; a writer goes before readers that
// arrive after it. Init before use, Destroy after. A read is released by the
// thread that took it: each thread notes its reads, so that the thread that
// forked releases in its child the reads of its parent without dropping one
// the child counted.
struct RwLock {
    OsHandle event;  // auto-reset: the last reader wakes the waiting writer
    OsCriticalSection counterLock;
    OsCriticalSection gateLock;
    // A fork child counts none of its parent's readers: their ends never come.
    OsUseCount readers;
    uint32_t writerWaiting;

    bool Init() noexcept;
    void ReadLock() noexcept;
    void ReadUnlock() noexcept;
    void WriteLock() noexcept;
    void WriteUnlock() noexcept;
    void Destroy() noexcept;
};

// ---------------------------------------------------------------------------
// Threads and waits
// ---------------------------------------------------------------------------
// Started at once with the default stack; null on failure (errno says why).
OsHandle ThreadCreate(OsThreadRoutine routine, void* context) noexcept;
bool HandleClose(OsHandle handle) noexcept;
int32_t WaitForHandle(OsHandle handle, uint32_t milliseconds) noexcept;
int32_t ThreadWait(OsHandle thread, uint32_t milliseconds) noexcept;
uint32_t GetProcessorNumber() noexcept;
// The host says the calling thread is one of its real-time tasks.
bool IsRealtimeContext() noexcept;

// ---------------------------------------------------------------------------
// Other services
// ---------------------------------------------------------------------------
// A new random (version 4) GUID; false in a real-time context (nothing written).
bool GuidCreate(GUID* out) noexcept;

// Debug output: "RT:" in a real-time context, else "0x<thread id>:", then the
// formatted message; at most 1024 characters with the NUL. Lines go to the
// sink, standard error by default.
using DebugTraceSink = void (*)(const char16_t* line);
// Null restores the default; answers the sink that was set.
DebugTraceSink SetDebugTraceSink(DebugTraceSink sink) noexcept;
void DebugTrace(const char16_t* format, ...) noexcept;
constexpr size_t QX_DEBUG_TRACE_MAX = 1024;

// 0 when the library's instance handle is not known. With fileName, the file
// name part of the library's path, always terminated; with path, the full
// path; base and size of the loaded image when asked. Answers 1.
uint32_t GetOwnModuleInfo(char* fileName, uint32_t fileNameSize, uint64_t* base, uint32_t* size, char* path,
                          uint32_t pathSize) noexcept;

// Monotonic counter in nanoseconds; frequency 10^9 written when asked.
uint64_t PerfCounter(uint64_t* frequency) noexcept;
// Current UTC time in 100-ns ticks since 1601-01-01 (0 on failure); non-zero on success.
uint32_t SystemTimeAsFileTime(uint64_t* out) noexcept;
// Milliseconds of the monotonic clock, in 100-ns units.
uint64_t TickCount100ns() noexcept;
void BusyWaitMicroseconds(uint32_t n) noexcept;
// The signed difference t1 - t0 is greater than limit.
bool TimeIsAfter(uint64_t t0, uint64_t t1, int64_t limit) noexcept;

// C heap allocation, retried up to `tries` more times after waiting
// `waitMilliseconds` each; null for size 0 or when every try failed.
// Release with free().
void* OsMemAllocateMultiTry(size_t size, uint32_t waitMilliseconds, uint32_t tries) noexcept;

// Counted narrow text: length and capacity in bytes.
struct CountedString {
    uint16_t length;
    uint16_t capacity;
    char* buffer;
};
constexpr uint32_t QX_STATUS_UNSUCCESSFUL = 0xC0000001;
// UTF-16 -> narrow (UTF-8) text. With allocate the destination gets a buffer
// from MemAlloc large enough for the text and its NUL; without, the text must
// fit the destination's capacity. 0, or 0xC0000001 when it does not fit, the
// source is malformed or memory is out.
uint32_t WideToAnsiCountedString(CountedString* destination, const CountedWString* source, bool allocate) noexcept;
// Releases the buffer through MemFree and clears the record.
void FreeCountedString(CountedString* text) noexcept;

uint32_t IsRegistryWriteAllowed() noexcept;
