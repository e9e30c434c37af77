#include "framework/platform/os_handle.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "framework/platform/module.h"
#include "framework/platform/os_wstring.h"

struct OsObject {
    enum class Kind { Event, Mutex, Thread };
    explicit OsObject(Kind k) : kind(k) {}

    Kind kind;
    std::atomic<uint32_t> refs{1};
    std::mutex mu;
    std::condition_variable cv;
    bool signalled = false;  // event state; for a thread: the routine has returned
    bool manualReset = false;
    uint32_t owner = 0;  // mutex: owning thread id, 0 when free
    uint32_t recursion = 0;
    pthread_t thread{};
    pid_t process = 0;  // that made the thread: a fork child joins none of its parent's
    bool threadStarted = false;
    std::mutex joinMu;
    bool joined = false;  // under joinMu, or once the last reference is gone
    OsThreadRoutine routine = nullptr;
    void* context = nullptr;
    // Named events: a list of the live ones, guarded by NamedLock().
    bool named = false;
    char16_t name[OS_MAX_NAME] = {};
    OsObject* nextNamed = nullptr;
    OsObject* nextEnding = nullptr;
};

namespace {

std::mutex& NamedLock() {
    static std::mutex m;
    return m;
}
OsObject* g_named = nullptr;

// Threads whose own reference was their last: each runs the end of ThreadMain
// after the library lock count may have reached 0, so it is joined (by the
// next thread start, a fork or the library's unload) instead of detached.
// A plain mutex: no destructor, so the unload may still take it.
pthread_mutex_t g_endingLock = PTHREAD_MUTEX_INITIALIZER;
OsObject* g_ending = nullptr;
struct EndingHold {
    EndingHold() noexcept { pthread_mutex_lock(&g_endingLock); }
    ~EndingHold() { pthread_mutex_unlock(&g_endingLock); }
    EndingHold(const EndingHold&) = delete;
    EndingHold& operator=(const EndingHold&) = delete;
};
// The library holds of the threads started and not yet ended, changed with
// the lock count under g_endingLock.
int32_t g_threadHolds = 0;
thread_local bool t_holdsLibrary = false;

// The child of a fork has none of those threads to join (a join would wait
// for ever), so the fork joins those on the list first; it holds the lock, so
// the child's copy of the list and the holds are whole. Of the threads only
// the forking one goes on in the child: the others' holds are given back.
void HoldEndedForFork() noexcept {
    OsJoinEndedThreads();
    pthread_mutex_lock(&g_endingLock);
}
void LetEndedGoInParent() noexcept { pthread_mutex_unlock(&g_endingLock); }
void ForgetEndedInChild() noexcept {
    g_ending = nullptr;
    for (const int32_t self = t_holdsLibrary ? 1 : 0; g_threadHolds > self; --g_threadHolds) QxModule::Unlock();
    pthread_mutex_unlock(&g_endingLock);
}

// Neither the thread itself nor a fork child may join it.
bool Joinable(const OsObject* o) noexcept {
    return !o->joined && !pthread_equal(pthread_self(), o->thread) && o->process == getpid();
}

void JoinOnce(OsObject* o) noexcept {
    std::lock_guard<std::mutex> lk(o->joinMu);
    if (!Joinable(o)) return;
    pthread_join(o->thread, nullptr);
    o->joined = true;
}

bool SameName(const char16_t* a, const char16_t* b) {
    size_t i = 0;
    for (; i < OS_MAX_NAME && a[i] && a[i] == b[i]; ++i) {
    }
    return i == OS_MAX_NAME || a[i] == b[i];
}

void Release(OsObject* o) noexcept {
    if (o->named) {
        std::lock_guard<std::mutex> lk(NamedLock());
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
    // is released after the routine returned, and the thread is ending.
    if (o->kind == OsObject::Kind::Thread && o->threadStarted && Joinable(o)) pthread_join(o->thread, nullptr);
    delete o;
}

// Takes the object for the calling thread when it is available; under o->mu.
bool TryAcquire(OsObject* o, uint32_t self) {
    switch (o->kind) {
        case OsObject::Kind::Event:
            if (!o->signalled) return false;
            if (!o->manualReset) o->signalled = false;
            return true;
        case OsObject::Kind::Mutex:
            if (o->owner != 0 && o->owner != self) return false;
            o->owner = self;
            ++o->recursion;
            return true;
        case OsObject::Kind::Thread:
            return o->signalled;
    }
    return false;
}

void* ThreadMain(void* arg) {
    auto* o = static_cast<OsObject*>(arg);
    t_holdsLibrary = true;
    o->routine(o->context);
    {
        std::lock_guard<std::mutex> lk(o->mu);
        o->signalled = true;
    }
    o->cv.notify_all();
    // The thread held the library from its start: everything it runs is the
    // library's code. Whoever gives that hold back first makes sure the thread
    // will be joined before the code can go. While a handle is left, its last
    // release joins us.
    const EndingHold hold;
    if (o->refs.fetch_sub(1) == 1) {
        o->nextEnding = g_ending;
        g_ending = o;
    }
    t_holdsLibrary = false;
    --g_threadHolds;
    QxModule::Unlock();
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
        o->signalled = initialState;
        return o;
    };
    if (nameLength == 0) return make();

    std::lock_guard<std::mutex> lk(NamedLock());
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
    {
        std::lock_guard<std::mutex> lk(event->mu);
        event->signalled = true;
    }
    event->cv.notify_all();
    return true;
}

bool OsResetEvent(OsHandle event) noexcept {
    if (!event || event->kind != OsObject::Kind::Event) return false;
    std::lock_guard<std::mutex> lk(event->mu);
    event->signalled = false;
    return true;
}

OsHandle OsCreateMutex(bool initialOwner) noexcept {
    auto* o = new (std::nothrow) OsObject(OsObject::Kind::Mutex);
    if (o && initialOwner) {
        o->owner = OsCurrentThreadId();
        o->recursion = 1;
    }
    return o;
}

bool OsReleaseMutex(OsHandle mutex) noexcept {
    if (!mutex || mutex->kind != OsObject::Kind::Mutex) return false;
    bool freed = false;
    {
        std::lock_guard<std::mutex> lk(mutex->mu);
        if (mutex->owner != OsCurrentThreadId()) return false;
        if (--mutex->recursion == 0) {
            mutex->owner = 0;
            freed = true;
        }
    }
    if (freed) mutex->cv.notify_all();
    return true;
}

OsHandle OsCreateThread(OsThreadRoutine routine, void* context) noexcept {
    if (!routine) {
        errno = EINVAL;
        return nullptr;
    }
    auto* o = new (std::nothrow) OsObject(OsObject::Kind::Thread);
    if (!o) {
        errno = ENOMEM;
        return nullptr;
    }
    o->routine = routine;
    o->context = context;
    o->refs = 2;  // the handle and the running thread
    o->threadStarted = true;
    o->process = getpid();
    OsJoinEndedThreads();
    {
        const EndingHold hold;
        ++g_threadHolds;
        QxModule::Lock();
    }
    if (const int error = pthread_create(&o->thread, nullptr, ThreadMain, o); error != 0) {
        const EndingHold hold;
        --g_threadHolds;
        QxModule::Unlock();
        delete o;
        errno = error;
        return nullptr;
    }
    return o;
}

uint32_t OsJoinEndedThreads() noexcept {
    OsObject* ended;
    {
        const EndingHold hold;
        ended = g_ending;
        g_ending = nullptr;
    }
    uint32_t n = 0;
    while (ended) {
        OsObject* next = ended->nextEnding;
        pthread_join(ended->thread, nullptr);
        delete ended;
        ended = next;
        ++n;
    }
    return n;
}

namespace {
// gettid is a system call, slow under a hypervisor, and the server lock asks
// for the id on every request: each thread keeps its own. Only the child of a
// fork has a new id for the same thread.
thread_local uint32_t t_threadId = 0;
void ForgetThreadIdInChild() noexcept { t_threadId = 0; }

// Registered at load, not by a first call: a fork while another thread sat in
// that call would leave the child's copy of its guard taken for good.
__attribute__((constructor)) void RegisterForkHandlers() {
    pthread_atfork(HoldEndedForFork, LetEndedGoInParent, ForgetEndedInChild);
    pthread_atfork(nullptr, nullptr, ForgetThreadIdInChild);
}
}  // namespace

uint32_t OsCurrentThreadId() noexcept {
    if (t_threadId == 0) {
        t_threadId = static_cast<uint32_t>(gettid());
    }
    return t_threadId;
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
    uint32_t self = OsCurrentThreadId();
    bool ok;
    {
        std::unique_lock<std::mutex> lk(handle->mu);
        auto ready = [&] { return TryAcquire(handle, self); };
        if (milliseconds == OS_INFINITE) {
            handle->cv.wait(lk, ready);
            ok = true;
        } else {
            ok = handle->cv.wait_until(lk, std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds),
                                       ready);
        }
    }
    // A signalled thread has returned from its routine; joined, it has also
    // left the library's code, which may go once the waiter lets it.
    if (ok && handle->kind == OsObject::Kind::Thread && handle->threadStarted) JoinOnce(handle);
    Release(handle);
    return ok ? OS_WAIT_OBJECT_0 : OS_WAIT_TIMEOUT;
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
