// Kernel-object handles of this platform: events, mutexes and threads that can
// be waited on with a time-out, and critical sections. Windows semantics where
// the framework relies on them: auto-reset events wake one waiter, named events
// are shared within the process, mutexes and critical sections are re-entrant.
// The child of a fork keeps copies of the handles: a wait never waits there for
// a thread of its parent (see OS_WAIT_ABANDONED).
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

struct OsObject;
using OsHandle = OsObject*;

constexpr uint32_t OS_INFINITE = 0xFFFFFFFF;
constexpr int32_t OS_WAIT_OBJECT_0 = 0;
// Only a thread of the parent of this fork child could end the wait: a thread
// of the parent's that had not returned from its routine at the fork, or a
// mutex one of them owned (the wait takes it over).
constexpr int32_t OS_WAIT_ABANDONED = 0x80;
constexpr int32_t OS_WAIT_TIMEOUT = 0x102;
constexpr int32_t OS_WAIT_FAILED = -1;
constexpr size_t OS_MAX_NAME = 260;  // object names, in UTF-16 units with the NUL

// Events. A name makes every creation with the same name in this process
// answer the same event (the flags of the first creation hold). Null on failure.
OsHandle OsCreateEvent(bool manualReset, bool initialState, const char16_t* name = nullptr) noexcept;
bool OsSetEvent(OsHandle event) noexcept;
bool OsResetEvent(OsHandle event) noexcept;

// A re-entrant mutex, owned by the thread whose wait took it.
OsHandle OsCreateMutex(bool initialOwner) noexcept;
bool OsReleaseMutex(OsHandle mutex) noexcept;

// A thread running routine(context) at once; its handle becomes signalled when
// the routine has returned, and a wait answers 0 once the thread has ended
// (within its time, else 0x102). Closing the handle of a running thread lets
// it run on. A thread holds the library until it has ended or is on the list
// that OsJoinEndedThreads (each start and the library's unload) joins.
using OsThreadRoutine = uint32_t (*)(void* context);
OsHandle OsCreateThread(OsThreadRoutine routine, void* context) noexcept;
// Joins the threads that ended after their last handle was closed; their count.
uint32_t OsJoinEndedThreads() noexcept;
// The threads this process started that still hold the library: none of a
// fork child's parent, nor the child's copy of a thread that forked.
uint32_t OsLiveThreads() noexcept;
// The kernel's id of the calling thread.
uint32_t OsCurrentThreadId() noexcept;
// Priority hint for the calling thread, on the Windows scale (-15 idle .. 0
// normal .. 15 time-critical), as far as this process is allowed; refusals are
// ignored. The Windows value is recorded for the thread either way.
void OsSetCurrentThreadPriority(int priority) noexcept;
// The value the calling thread last set with OsSetCurrentThreadPriority; 0
// (normal) before that.
int OsGetCurrentThreadPriority() noexcept;
constexpr int OS_PRIORITY_TIME_CRITICAL = 15;

// 0 signalled (for a mutex: taken), 0x80 abandoned, 0x102 time-out, -1 for a
// null handle. A wait returns within its time; one of 0 ms never blocks.
int32_t OsWaitForHandle(OsHandle handle, uint32_t milliseconds) noexcept;
// Releases the handle; the object lives on while others use it.
bool OsCloseHandle(OsHandle handle) noexcept;

// A re-entrant critical section.
struct OsCriticalSection {
    pthread_mutex_t mutex;
};
void OsInitializeCriticalSection(OsCriticalSection* cs) noexcept;
void OsDeleteCriticalSection(OsCriticalSection* cs) noexcept;
void OsEnterCriticalSection(OsCriticalSection* cs) noexcept;
void OsLeaveCriticalSection(OsCriticalSection* cs) noexcept;
