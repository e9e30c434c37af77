// Kernel-object handles of this platform: events, mutexes and threads that can
// be waited on with a time-out, and critical sections. Windows semantics where
// the framework relies on them: each set of an auto-reset event lets one
// waiter go while one waits (else it stays set for the next wait), named events
// are shared within the process, mutexes and critical sections are re-entrant.
// The child of a fork keeps copies of the handles: a wait never waits there for
// a thread of its parent (see OS_WAIT_ABANDONED), and an event counts none of
// its parent's waiters.
#pragma once

#include <atomic>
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
// A waiter a set let go goes all the same.
bool OsResetEvent(OsHandle event) noexcept;

// A re-entrant mutex, owned by the thread whose wait took it.
OsHandle OsCreateMutex(bool initialOwner) noexcept;
bool OsReleaseMutex(OsHandle mutex) noexcept;

// A thread running routine(context) at once; its handle becomes signalled when
// the routine has returned, and a wait answers 0 once the thread has ended
// (within its time, else 0x102). Closing the handle of a running thread lets
// it run on. A thread holds the library until it has ended or is on the list
// that OsJoinEndedThreads (each start and the library's unload) joins.
// Null when it cannot start, with the system's reason in errno.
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

namespace os_detail {
// The generation's word in a page the kernel wipes in a child, never unmapped;
// null where the kernel wipes none (the process id tells a child there) and
// before the first call.
extern std::atomic<std::atomic<uint64_t>*> g_wipedGeneration;
uint32_t ProcessGenerationSlow() noexcept;
// The objects alive (events, mutexes, threads), a fork child's copies among
// them; for tests.
uint32_t ObjectsAlive() noexcept;
}  // namespace os_detail
// This copy of the process: a number none of the processes it was copied from
// had. A fork child, made with the C library's fork or without, with a process
// id of its own or its parent's, reads a new one at its first call. Never 0.
inline uint32_t OsProcessGeneration() noexcept {
    if (std::atomic<uint64_t>* word = os_detail::g_wipedGeneration.load(std::memory_order_acquire)) [[likely]]
        if (const uint64_t w = word->load(std::memory_order_acquire)) [[likely]]
            return static_cast<uint32_t>(w);
    return os_detail::ProcessGenerationSlow();
}

// The words below are stamped with the generation, so that in a fork child
// a lock or count that threads of its parent held reads as theirs: nothing
// waits there for a thread it does not have, and nothing runs at the fork.

// Uses in progress on this process's threads. A fork child's copy counts none
// of its parent's: their ends never come, and a drop it did not count is
// ignored.
class OsUseCount {
public:
    // Each with the generation too, for a caller that reads it once for several.
    void Add() noexcept { Add(OsProcessGeneration()); }
    void Add(uint32_t generation) noexcept {
        // One change of the word, without a look first: only threads of this
        // generation change a word stamped with it. One of another (a
        // parent's, or none yet) is stamped anew, counting this use.
        if (Generation(word_.fetch_add(1)) != generation) [[unlikely]]
            AddFirst(generation);
    }
    // True when this was the last use.
    bool Drop() noexcept { return Drop(OsProcessGeneration()); }
    bool Drop(uint32_t generation) noexcept {
        uint64_t w = word_.load();
        do {
            if (Generation(w) != generation || static_cast<uint32_t>(w) == 0) return false;
        } while (!word_.compare_exchange_weak(w, w - 1));
        return static_cast<uint32_t>(w) == 1;
    }
    // A use this thread added in this process: nothing stamped the word anew
    // since (only a fork child does, which has none of its parent's threads
    // but the forking one, and that one is in no call).
    void DropOwn() noexcept { word_.fetch_sub(1); }
    uint32_t Count() const noexcept { return Count(OsProcessGeneration()); }
    uint32_t Count(uint32_t generation) const noexcept {
        const uint64_t w = word_.load();
        return Generation(w) == generation ? static_cast<uint32_t>(w) : 0;
    }
    // Until the count is 0; a Drop that reached 0 wakes it through WakeAll.
    void WaitForNone() noexcept;
    void WakeAll() noexcept;

private:
    static uint32_t Generation(uint64_t w) noexcept { return static_cast<uint32_t>(w >> 32); }
    void AddFirst(uint32_t generation) noexcept;

    std::atomic<uint64_t> word_{0};  // the generation above the count
};

// A re-entrant lock owned by the thread that took it. The thread that forks
// keeps in its child what it held, at the depth it held it, also against the
// threads it starts there with OsCreateThread; one a thread of the parent held
// is taken over there (answered with OS_WAIT_ABANDONED). Taken free or again
// by its owner, and released, it reads the thread's own record and the
// generation, one load where the kernel wipes a page in a child: no system
// call there.
class OsOwnedLock {
public:
    OsOwnedLock() noexcept = default;
    OsOwnedLock(const OsOwnedLock&) = delete;
    OsOwnedLock& operator=(const OsOwnedLock&) = delete;
    // 0 taken, 0x80 taken over, 0x102 time-out.
    int32_t Lock(uint32_t milliseconds = OS_INFINITE) noexcept;
    // Takes it only when nobody, this thread neither, holds it.
    bool TryLockFree() noexcept;
    // False when this thread does not hold it.
    bool Unlock() noexcept;
    bool HeldHere() const noexcept;
    // For std::lock_guard.
    void lock() noexcept { Lock(); }
    void unlock() noexcept { Unlock(); }
    // How often this thread holds it (0: not at all).
    uint32_t DepthHere() const noexcept { return HeldHere() ? depth_ : 0; }
    // The threads asleep for it (in a fork child none of its parent's).
    uint32_t Waiters() const noexcept { return waiters_.Count(); }

    // Lock's road without a wait: taken when free or already the caller's
    // (defined inline in os_handle.cpp, for its own use).
    bool LockFreeOrOwn() noexcept;
    // Lock's road once another holds it: it may sleep.
    int32_t LockHeld(uint32_t milliseconds) noexcept;

private:

    std::atomic<uint64_t> owner_{0};  // the owner's stamp, 0 when free
    uint32_t depth_ = 0;              // changed by the owner only
    OsUseCount waiters_;
};

// A re-entrant critical section.
struct OsCriticalSection {
    OsOwnedLock lock;
};
void OsInitializeCriticalSection(OsCriticalSection* cs) noexcept;
void OsDeleteCriticalSection(OsCriticalSection* cs) noexcept;
void OsEnterCriticalSection(OsCriticalSection* cs) noexcept;
void OsLeaveCriticalSection(OsCriticalSection* cs) noexcept;
