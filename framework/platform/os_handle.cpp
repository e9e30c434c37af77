#include "framework/platform/os_handle.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <ctime>
#include <mutex>
#include <new>

#include "framework/platform/module.h"
#include "framework/platform/os_wstring.h"

// Nothing here runs at a fork. The child of a fork has copies of the objects
// and lists, taken while other threads of its parent may have been inside
// them; a copy is told apart by the process id stamped on it, at the next call
// that looks. So the objects keep their state in atomic words and sleep on
// them without a lock: the child finds no lock taken, and no condition
// variable counting waiters, by a thread it does not have.
struct OsObject {
    enum class Kind { Event, Mutex, Thread };
    explicit OsObject(Kind k) : kind(k) {}

    Kind kind;
    std::atomic<uint32_t> refs{1};
    // Event: 1 while signalled. Thread: a ThreadState.
    std::atomic<uint32_t> state{0};
    // Mutex: the owner's stamp (OwnerStamp), 0 when free; the depth changes
    // only on the owner's thread.
    std::atomic<uint64_t> owner{0};
    uint32_t recursion = 0;
    // Raised at every change a waiter may wait for; waiters sleep on it.
    std::atomic<uint32_t> wakes{0};
    std::atomic<uint32_t> waiters{0};
    bool manualReset = false;
    pthread_t thread{};
    pid_t process = 0;  // thread: the process that started it, the only one it runs in
    OsThreadRoutine routine = nullptr;
    void* context = nullptr;
    // Named events: a list of the live ones, guarded by g_namedLock.
    bool named = false;
    char16_t name[OS_MAX_NAME] = {};
    OsObject* nextNamed = nullptr;
    OsObject* nextEnded = nullptr;
};

namespace {

using WaitClock = std::chrono::steady_clock;
enum ThreadState : uint32_t { kRunning, kReturned, kJoining, kJoined };
constexpr int32_t kNotYet = -2;  // no wait result yet

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex is the atomic's word");
static_assert(sizeof(timespec::tv_sec) == sizeof(long), "the futex call takes the C library's timespec");
static_assert(std::atomic<uint64_t>::is_always_lock_free, "stamps change in one step");

uint32_t* FutexWord(std::atomic<uint32_t>* word) { return reinterpret_cast<uint32_t*>(word); }
void FutexWake(std::atomic<uint32_t>* word, int count) {
    syscall(SYS_futex, FutexWord(word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// The end of a wait: none, or a point on the steady clock.
struct Deadline {
    explicit Deadline(uint32_t milliseconds)
        : infinite(milliseconds == OS_INFINITE),
          at(WaitClock::now() + std::chrono::milliseconds(infinite ? 0 : milliseconds)) {}
    // What is left, at least 0; only for a finite deadline.
    std::chrono::nanoseconds Left() const {
        const auto left = at - WaitClock::now();
        return left > WaitClock::duration::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                                  : std::chrono::nanoseconds::zero();
    }
    bool infinite;
    WaitClock::time_point at;
};

timespec ToTimespec(std::chrono::nanoseconds n) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(n.count() / 1000000000);
    ts.tv_nsec = static_cast<long>(n.count() % 1000000000);
    return ts;
}

// Sleeps while *word reads `seen`, until woken or the deadline; false when the
// deadline had passed. A wake-up says nothing: the caller looks again.
bool Sleep(std::atomic<uint32_t>* word, uint32_t seen, const Deadline& deadline) {
    timespec left{};
    if (!deadline.infinite) {
        const std::chrono::nanoseconds n = deadline.Left();
        if (n.count() == 0) return false;
        left = ToTimespec(n);
    }
    syscall(SYS_futex, FutexWord(word), FUTEX_WAIT_PRIVATE, seen, deadline.infinite ? nullptr : &left, nullptr, 0);
    return true;
}

// After a change a waiter may wait for.
void WakeWaiters(OsObject* o) {
    o->wakes.fetch_add(1);
    if (o->waiters.load() != 0) FutexWake(&o->wakes, INT_MAX);
}

// A lock whose word is its holder's process id: the child of a fork takes
// over a copy that a thread of its parent held.
class ProcessLock {
public:
    void lock() noexcept {
        const uint32_t self = static_cast<uint32_t>(getpid());
        uint32_t take = self;
        for (;;) {
            uint32_t w = word_.load();
            if (w == 0 || (w & ~kSleepers) != self) {
                if (word_.compare_exchange_weak(w, take)) return;
                continue;
            }
            if ((w & kSleepers) == 0 && !word_.compare_exchange_weak(w, w | kSleepers)) continue;
            syscall(SYS_futex, FutexWord(&word_), FUTEX_WAIT_PRIVATE, w | kSleepers, nullptr, nullptr, 0);
            take = self | kSleepers;  // others may still sleep
        }
    }
    void unlock() noexcept {
        if (word_.exchange(0) & kSleepers) FutexWake(&word_, 1);
    }

private:
    static constexpr uint32_t kSleepers = 1u << 31;  // above every process id
    std::atomic<uint32_t> word_{0};
};

ProcessLock g_namedLock;
OsObject* g_named = nullptr;

// The library threads this process started and that have not ended, in one
// word with the process id above the count: a fork child reads none of its
// parent's, and its first start begins its own count.
constinit std::atomic<uint64_t> g_threadHolds{0};
uint64_t HoldsWord(pid_t process, uint32_t count) { return uint64_t(uint32_t(process)) << 32 | count; }
pid_t HoldsProcess(uint64_t w) { return static_cast<pid_t>(w >> 32); }

void TakeThreadHold(pid_t self) {
    uint64_t w = g_threadHolds.load();
    while (!g_threadHolds.compare_exchange_weak(w, HoldsProcess(w) == self ? w + 1 : HoldsWord(self, 1))) {
    }
}

void GiveThreadHold(pid_t self) {
    uint64_t w = g_threadHolds.load();
    while (HoldsProcess(w) == self && !g_threadHolds.compare_exchange_weak(w, w - 1)) {
    }
}

// Threads whose own reference was their last: each runs the end of ThreadMain
// after the library's count may have reached 0, so it is joined (by the next
// thread start or the library's unload) instead of detached. Pushed one by
// one, taken all at once.
constinit std::atomic<OsObject*> g_ended{nullptr};

void PushEnded(OsObject* o) {
    OsObject* head = g_ended.load();
    do {
        o->nextEnded = head;
    } while (!g_ended.compare_exchange_weak(head, o));
}

// The mutex owner's stamp: process id above thread id.
uint64_t OwnerStamp() { return uint64_t(uint32_t(getpid())) << 32 | OsCurrentThreadId(); }
uint32_t StampProcess(uint64_t stamp) { return static_cast<uint32_t>(stamp >> 32); }

bool SameName(const char16_t* a, const char16_t* b) {
    size_t i = 0;
    for (; i < OS_MAX_NAME && a[i] && a[i] == b[i]; ++i) {
    }
    return i == OS_MAX_NAME || a[i] == b[i];
}

void Release(OsObject* o) noexcept {
    if (o->named) {
        const std::lock_guard<ProcessLock> hold(g_namedLock);
        if (--o->refs != 0) return;
        for (OsObject** p = &g_named; *p; p = &(*p)->nextNamed) {
            if (*p == o) {
                *p = o->nextNamed;
                break;
            }
        }
    } else if (o->refs.fetch_sub(1) != 1) {
        return;
    }
    // A thread's own reference goes in ThreadMain, never here: a last handle
    // is released once the routine has returned, and the thread is ending. A
    // fork child's copy of a thread has no thread to join.
    if (o->kind == OsObject::Kind::Thread && o->state.load() != kJoined && o->process == getpid() &&
        !pthread_equal(o->thread, pthread_self()))
        pthread_join(o->thread, nullptr);
    delete o;
}

// Joins within the deadline: false when the thread has not ended by then.
bool JoinBy(pthread_t thread, const Deadline& deadline) {
    if (deadline.infinite) return pthread_join(thread, nullptr) == 0;
    const std::chrono::nanoseconds left = deadline.Left();
    if (left.count() == 0) return pthread_tryjoin_np(thread, nullptr) == 0;
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    const timespec add = ToTimespec(left);
    until.tv_sec += add.tv_sec;
    until.tv_nsec += add.tv_nsec;
    if (until.tv_nsec >= 1000000000) {
        until.tv_nsec -= 1000000000;
        ++until.tv_sec;
    }
    return pthread_timedjoin_np(thread, nullptr, &until) == 0;
}

// The wait's result once the object lets the waiter go, else kNotYet. `me`
// is the waiter's stamp (mutexes only).
int32_t TryAcquire(OsObject* o, uint64_t me, const Deadline& deadline) {
    switch (o->kind) {
        case OsObject::Kind::Event: {
            if (o->manualReset) return o->state.load() != 0 ? OS_WAIT_OBJECT_0 : kNotYet;
            uint32_t set = 1;
            return o->state.compare_exchange_strong(set, 0) ? OS_WAIT_OBJECT_0 : kNotYet;
        }
        case OsObject::Kind::Mutex: {
            uint64_t w = o->owner.load();
            for (;;) {
                if (w == me) {
                    ++o->recursion;
                    return OS_WAIT_OBJECT_0;
                }
                // An owner of another process is a thread of this fork
                // child's parent: it never releases the copy here.
                const bool abandoned = w != 0 && StampProcess(w) != StampProcess(me);
                if (w != 0 && !abandoned) return kNotYet;
                if (o->owner.compare_exchange_weak(w, me)) {
                    o->recursion = 1;
                    return abandoned ? OS_WAIT_ABANDONED : OS_WAIT_OBJECT_0;
                }
            }
        }
        case OsObject::Kind::Thread: {
            // Returned from its routine, the thread still runs the library's
            // code until it has ended: one waiter joins it, the others wait
            // for that join.
            uint32_t s = o->state.load();
            if (s == kJoined) return OS_WAIT_OBJECT_0;
            if (s != kReturned || !o->state.compare_exchange_strong(s, kJoining)) return kNotYet;
            const bool joined = JoinBy(o->thread, deadline);
            o->state.store(joined ? kJoined : kReturned);
            WakeWaiters(o);
            return joined ? OS_WAIT_OBJECT_0 : OS_WAIT_TIMEOUT;
        }
    }
    return OS_WAIT_FAILED;
}

int32_t Await(OsObject* o, const Deadline& deadline) {
    // The copy of a thread of this fork child's parent: a thread that had not
    // returned from its routine at the fork never does here.
    if (o->kind == OsObject::Kind::Thread && o->process != getpid())
        return o->state.load() == kRunning ? OS_WAIT_ABANDONED : OS_WAIT_OBJECT_0;
    const uint64_t me = o->kind == OsObject::Kind::Mutex ? OwnerStamp() : 0;
    o->waiters.fetch_add(1);
    int32_t result;
    for (;;) {
        const uint32_t seen = o->wakes.load();
        result = TryAcquire(o, me, deadline);
        if (result != kNotYet) break;
        if (!Sleep(&o->wakes, seen, deadline)) {
            result = OS_WAIT_TIMEOUT;
            break;
        }
    }
    o->waiters.fetch_sub(1);
    return result;
}

void* ThreadMain(void* arg) {
    auto* o = static_cast<OsObject*>(arg);
    o->routine(o->context);
    const pid_t holder = o->process;
    o->state.store(kReturned);
    WakeWaiters(o);
    // The thread held the library from its start: everything it runs is the
    // library's code. It is listed for a join before its hold goes, so that
    // whoever sees the count reach 0 finds it. While a handle is left, the
    // handle's last release joins it. A fork child's copy of a library thread
    // that forked gives back nothing: the child never counted it.
    if (o->refs.fetch_sub(1) == 1) PushEnded(o);
    if (holder == getpid()) GiveThreadHold(holder);
    return nullptr;
}

}  // namespace

OsHandle OsCreateEvent(bool manualReset, bool initialState, const char16_t* name) noexcept {
    size_t nameLength = name ? OsWideLengthBounded(name, OS_MAX_NAME) : 0;
    if (nameLength >= OS_MAX_NAME) return nullptr;
    auto make = [&]() -> OsObject* {
        auto* o = new (std::nothrow) OsObject(OsObject::Kind::Event);
        if (!o) return nullptr;
        o->manualReset = manualReset;
        o->state = initialState ? 1 : 0;
        return o;
    };
    if (nameLength == 0) return make();

    const std::lock_guard<ProcessLock> hold(g_namedLock);
    for (OsObject* o = g_named; o; o = o->nextNamed) {
        if (SameName(o->name, name)) {
            ++o->refs;
            return o;
        }
    }
    OsObject* o = make();
    if (!o) return nullptr;
    o->named = true;
    for (size_t i = 0; i < nameLength; ++i) o->name[i] = name[i];
    o->nextNamed = g_named;
    g_named = o;
    return o;
}

bool OsSetEvent(OsHandle event) noexcept {
    if (!event || event->kind != OsObject::Kind::Event) return false;
    event->state.store(1);
    WakeWaiters(event);
    return true;
}

bool OsResetEvent(OsHandle event) noexcept {
    if (!event || event->kind != OsObject::Kind::Event) return false;
    event->state.store(0);
    return true;
}

OsHandle OsCreateMutex(bool initialOwner) noexcept {
    auto* o = new (std::nothrow) OsObject(OsObject::Kind::Mutex);
    if (o && initialOwner) {
        o->owner = OwnerStamp();
        o->recursion = 1;
    }
    return o;
}

bool OsReleaseMutex(OsHandle mutex) noexcept {
    if (!mutex || mutex->kind != OsObject::Kind::Mutex) return false;
    if (mutex->owner.load() != OwnerStamp()) return false;
    if (--mutex->recursion == 0) {
        mutex->owner.store(0);
        WakeWaiters(mutex);
    }
    return true;
}

OsHandle OsCreateThread(OsThreadRoutine routine, void* context) noexcept {
    if (!routine) return nullptr;
    auto* o = new (std::nothrow) OsObject(OsObject::Kind::Thread);
    if (!o) return nullptr;
    o->routine = routine;
    o->context = context;
    o->refs = 2;  // the handle and the running thread
    o->process = getpid();
    OsJoinEndedThreads();
    TakeThreadHold(o->process);
    if (pthread_create(&o->thread, nullptr, ThreadMain, o) != 0) {
        GiveThreadHold(o->process);
        delete o;
        return nullptr;
    }
    return o;
}

// A fork child's copy of the list holds threads of its parent too: they are
// not here to be joined.
uint32_t OsJoinEndedThreads() noexcept {
    OsObject* ended = g_ended.exchange(nullptr);
    if (!ended) return 0;
    const pid_t self = getpid();
    uint32_t n = 0;
    while (ended) {
        OsObject* next = ended->nextEnded;
        if (ended->process == self) {
            pthread_join(ended->thread, nullptr);
            ++n;
        }
        delete ended;
        ended = next;
    }
    return n;
}

uint32_t OsLiveThreads() noexcept {
    const uint64_t w = g_threadHolds.load();
    return HoldsProcess(w) == getpid() ? static_cast<uint32_t>(w) : 0;
}

// The C library keeps each thread's kernel id (a fork child's thread gets
// its new one) and hands it out, without a system call, inside the id of the
// thread's CPU clock: the kernel's encoding, the id's complement above three
// bits.
uint32_t OsCurrentThreadId() noexcept {
    clockid_t clock{};
    if (pthread_getcpuclockid(pthread_self(), &clock) != 0) return static_cast<uint32_t>(gettid());
    return static_cast<uint32_t>(~(clock >> 3));
}

namespace {
thread_local int t_priority = 0;
}

int OsGetCurrentThreadPriority() noexcept { return t_priority; }

void OsSetCurrentThreadPriority(int priority) noexcept {
    t_priority = priority;
    if (priority >= OS_PRIORITY_TIME_CRITICAL) {
        sched_param sp{};
        sp.sched_priority = 1;
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) return;
    }
    int nice = priority >= OS_PRIORITY_TIME_CRITICAL ? -20 : priority <= -15 ? 19 : -5 * priority;
    if (nice < -20) nice = -20;
    if (nice > 19) nice = 19;
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice);
}

int32_t OsWaitForHandle(OsHandle handle, uint32_t milliseconds) noexcept {
    if (!handle) return OS_WAIT_FAILED;
    ++handle->refs;
    const int32_t result = Await(handle, Deadline(milliseconds));
    Release(handle);
    return result;
}

bool OsCloseHandle(OsHandle handle) noexcept {
    if (!handle) return false;
    Release(handle);
    return true;
}

void OsInitializeCriticalSection(OsCriticalSection* cs) noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&cs->mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

void OsDeleteCriticalSection(OsCriticalSection* cs) noexcept { pthread_mutex_destroy(&cs->mutex); }
void OsEnterCriticalSection(OsCriticalSection* cs) noexcept { pthread_mutex_lock(&cs->mutex); }
void OsLeaveCriticalSection(OsCriticalSection* cs) noexcept { pthread_mutex_unlock(&cs->mutex); }
