#include "framework/platform/os_handle.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <ctime>
#include <mutex>
#include <new>
#include <optional>

#include "framework/platform/module.h"
#include "framework/platform/os_wstring.h"

// Nothing here runs at a fork. The child of a fork has copies of the objects
// and lists, taken while other threads of its parent may have been inside
// them; a copy is told apart by the process generation stamped on it, at the
// next call that looks. So the objects keep their state in atomic words and
// sleep on them without a lock: the child finds no lock taken, and no
// condition variable counting waiters, by a thread it does not have.
struct OsObject {
    enum class Kind { Event, Mutex, Thread };
    explicit OsObject(Kind k) : kind(k) { alive.fetch_add(1, std::memory_order_relaxed); }
    ~OsObject() { alive.fetch_sub(1, std::memory_order_relaxed); }
    OsObject(const OsObject&) = delete;
    OsObject& operator=(const OsObject&) = delete;
    static inline std::atomic<uint32_t> alive{0};

    Kind kind;
    // The generation whose threads' holds and waiters are counted (see
    // Adopted). Read by every call, written once per generation: it is kept
    // off the line every waiter writes, or each call would miss on it.
    std::atomic<uint32_t> era{0};
    // The holds of calls in progress above all references: the handles, a
    // running thread's own and those holds (see Hold).
    alignas(64) std::atomic<uint64_t> refs{1};
    // Thread: a ThreadState.
    std::atomic<uint32_t> state{0};
    // Event: the waiters still waiting above the sets owed to them. An
    // auto-reset event owes each waiter one set at most and one more beyond
    // them, which stays for the next wait; a manual-reset one owes 1 while
    // signalled and counts no waiters.
    std::atomic<uint64_t> sets{0};
    alignas(64) OsOwnedLock mutex;  // nor is the lock on the holds' line
    // Raised at every change a waiter may wait for; waiters sleep on it.
    std::atomic<uint32_t> wakes{0};
    std::atomic<uint32_t> waiters{0};
    bool manualReset = false;
    pthread_t thread{};
    uint32_t process = 0;  // thread: the generation that started it
    std::atomic<uint64_t> self{0};  // thread: its stamp (see ThreadSelf), which it keeps if it forks
    OsThreadRoutine routine = nullptr;
    void* context = nullptr;
    // Named events: a list of the live ones, guarded by g_objectsLock.
    bool named = false;
    char16_t name[OS_MAX_NAME] = {};
    OsObject* nextNamed = nullptr;
    OsObject* nextEnded = nullptr;
    OsObject* nextLetGo = nullptr;  // see LetGoOfGoneThreads
};

namespace {

// The generation lies in a page the kernel wipes (to zero) in the child of
// any fork or clone that does not share memory, so a child is told apart
// even where its process id is its parent's (pid 1 of another namespace).
// Whether the kernel wipes it is asked once, of a child (an emulator takes
// the advice and wipes nothing): where it does not, the process id beside
// the generation tells a child. A new generation comes from a count that a
// child copies: it is above every one its ancestors took.
struct ForkPage {
    std::atomic<uint64_t> self{0};      // process id above generation
    std::atomic<uint64_t> survivor{0};     // the stamp of the thread that forked into this generation
    std::atomic<uint32_t> survivorOf{0};   // that generation, once survivor holds it
    std::atomic<uint64_t> probe{0};     // set before the child is asked
    std::atomic<int> setter{0};         // the thread setting the page up (see SetUpPage)
};
constexpr size_t kPage = 4096;
constinit ForkPage g_plainPage;  // where no page is wiped
constinit std::atomic<ForkPage*> g_page{nullptr};
constinit std::atomic<uint32_t> g_generations{0};

// A child that only reads the word and ends; it ends without a signal, so a
// host's handler for its own children never meets it. Nothing in the child
// is instrumented: it runs no code of a sanitizer's.
__attribute__((noinline, no_sanitize("address", "thread", "undefined"))) bool WipedInAChild(
    const volatile uint64_t* word) {
    const int saved = errno;
    const long pid = syscall(SYS_clone, 0L, nullptr, nullptr, nullptr, nullptr);
    if (pid == 0) syscall(SYS_exit_group, *word == 0 ? 0 : 1);
    bool wiped = false;
    if (pid > 0) {
        int status = 0;
        long got;
        while ((got = waitpid(static_cast<pid_t>(pid), &status, __WALL)) < 0 && errno == EINTR) {
        }
        wiped = got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    errno = saved;
    return wiped;
}

// Once per load of the library. The page is a page of the library's own
// zero-filled data (anonymous memory past its file), so it goes with the
// library's code at an unload and stays to the very end of a process whose
// exit may find threads still reading it: loads and unloads map and leave
// nothing of their own. One thread sets it up (a child's probe, once a load);
// others wait for it, unless the thread setting it up is not in this process
// (a fork meanwhile), where the first of them takes the set-up over. The
// setter is named in the page itself, once the page is to be wiped: a child
// forked at any point of a set-up finds no setter where the kernel wipes it,
// also one whose process and thread ids are its parent's setter's.
struct alignas(kPage) WipePage {
    ForkPage page;
};
static_assert(sizeof(WipePage) == kPage, "the page holds nothing else");
constinit WipePage g_wipe;

ForkPage* SetUpPage() {
    const int saved = errno;
    ForkPage& wiped = g_wipe.page;
    const bool advised = madvise(&g_wipe, kPage, MADV_WIPEONFORK) == 0;
    const int self = static_cast<int>(gettid());
    for (;;) {
        if (ForkPage* p = g_page.load(std::memory_order_acquire)) {
            errno = saved;
            return p;
        }
        // Where nothing is wiped the process id tells a parent's setter; a
        // thread never waits for its own id.
        int setter = wiped.setter.load();
        if (setter != 0 && setter != self && syscall(SYS_tgkill, getpid(), setter, 0) == 0) {
            sched_yield();
            continue;
        }
        if (wiped.setter.compare_exchange_strong(setter, self)) break;
    }
    ForkPage* mine = &g_plainPage;
    wiped.probe.store(1);
    if (advised && WipedInAChild(reinterpret_cast<const volatile uint64_t*>(&wiped.probe))) mine = &wiped;
    if (mine != &g_plainPage) os_detail::g_wipedGeneration.store(&mine->self);
    g_page.store(mine, std::memory_order_release);
    errno = saved;
    return mine;
}

ForkPage* Page() {
    ForkPage* p = g_page.load(std::memory_order_acquire);
    return p ? p : SetUpPage();
}

// A thread's stamp is the generation of its first call above its kernel
// thread id then, kept for good, through a fork too. No count runs out: the
// kernel gives an id to one live thread of a process at a time, and the
// thread that forked, the one thread of a child born in an earlier
// generation, keeps a stamp no thread born in the child has.
struct ThreadSelf {
    uint32_t generation;  // kNoGeneration before the thread's first call
    uint32_t id;          // the kernel's thread id in that generation
    uint64_t stamp;       // 0 before the thread's first call
};
constexpr uint32_t kNoGeneration = ~0u;  // a number the generation's word never holds
// The general model: a library loaded and unloaded again and again cannot
// take a slot of the static block each time.
constinit thread_local ThreadSelf t_self{kNoGeneration, 0, 0};

uint64_t Stamp(uint32_t generation, uint32_t low) { return uint64_t(generation) << 32 | low; }
// A stamped word's lower half (its thread id or count): sleepers sleep on it, and
// a thread's road reads the generation of the page's word in one 32-bit load.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "a stamped word's lower half comes first");
std::atomic<uint32_t>* LowHalf(std::atomic<uint64_t>& word) { return reinterpret_cast<std::atomic<uint32_t>*>(&word); }
uint32_t StampGeneration(uint64_t stamp) { return static_cast<uint32_t>(stamp >> 32); }
uint32_t StampLow(uint64_t stamp) { return static_cast<uint32_t>(stamp); }

void LetGoOfGoneThreads(uint32_t generation);

// The thread that forked goes on in the child with its stamp: told by a stamp
// taken in an earlier generation. It alone writes the record, once. One that
// made no call before the fork is told as a child's first thread, the one
// whose id is the process's.
[[gnu::noinline]] const ThreadSelf& Renew(ThreadSelf& t) {
    const uint32_t generation = OsProcessGeneration();
    if (t.generation == generation) return t;
    t.id = static_cast<uint32_t>(gettid());
    const bool forked = t.stamp != 0 || t.id == static_cast<uint32_t>(getpid());
    if (t.stamp == 0) t.stamp = Stamp(generation, t.id);
    if (forked) {
        ForkPage* p = Page();
        p->survivor.store(t.stamp);
        p->survivorOf.store(generation);
        LetGoOfGoneThreads(generation);
    }
    t.generation = generation;
    return t;
}

// Whether this stamp is the thread that forked into this generation (known
// once it made a call here, or a thread start).
bool Survived(uint64_t stamp, uint32_t generation) {
    const ForkPage* p = Page();
    return stamp != 0 && p->survivorOf.load() == generation && p->survivor.load() == stamp;
}

// The calling thread, as of this generation: every road that names the
// caller, or asks which generation it is, comes here, so the thread that
// forked is known as such from its first call in the child on. Where the
// kernel wipes the page one load tells: the generation's half of its word,
// 0 in a child until its first look (and where nothing is wiped).
const ThreadSelf& Self() {
    ThreadSelf& t = t_self;
    if (LowHalf(g_wipe.page.self)->load(std::memory_order_relaxed) == t.generation) [[likely]]
        return t;
    return Renew(t);
}

// An owner's word carries a mark for sleepers in its thread id's half (see
// Lock).
constexpr uint32_t kSleepers = 1u << 31;  // above every thread id (at most 2^22)
uint64_t Owner(uint64_t w) { return w & ~uint64_t(kSleepers); }

// An owner born in an earlier generation is a thread of a parent, which is
// not here, unless it is the thread that forked into this one.

bool Gone(uint64_t owner, uint32_t generation) {
    return StampGeneration(owner) != generation && !Survived(Owner(owner), generation);
}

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

// A lock whose word is its holder's generation: the child of a fork takes
// over a copy that a thread of its parent held. Held only for short steps
// that never fork.
class ProcessLock {
public:
    void lock() noexcept {
        const uint32_t self = OsProcessGeneration();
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
    static constexpr uint32_t kSleepers = 1u << 31;  // above every generation
    std::atomic<uint32_t> word_{0};
};

// Guards the list of named events and an object's first look in a fork child.
ProcessLock g_objectsLock;
OsObject* g_named = nullptr;

// The library threads this process started and that have not ended: a fork
// child counts none of its parent's, and its first start begins its own count.
OsUseCount g_threadHolds;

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

bool SameName(const char16_t* a, const char16_t* b) {
    size_t i = 0;
    for (; i < OS_MAX_NAME && a[i] && a[i] == b[i]; ++i) {
    }
    return i == OS_MAX_NAME || a[i] == b[i];
}

// An event's sets: the waiters still waiting above the sets owed.
constexpr uint64_t kWaiting = uint64_t(1) << 32;
uint32_t Owed(uint64_t sets) { return static_cast<uint32_t>(sets); }
uint32_t Waiting(uint64_t sets) { return static_cast<uint32_t>(sets >> 32); }

// A reference, and the hold of a call in progress, which counts as one too.
constexpr uint64_t kReference = 1;
constexpr uint64_t kHold = uint64_t(1) << 32 | kReference;
// A running thread's own reference is marked, so that a fork child tells
// whether its parent's thread still had it.
constexpr uint64_t kOwnMark = uint64_t(1) << 31;
constexpr uint64_t kOwn = kOwnMark | kReference;
uint32_t References(uint64_t refs) { return static_cast<uint32_t>(refs & ~kOwnMark); }

// The object as the threads of this generation count it, told once per
// object and generation, before any of its counts is read or changed. At the
// first look in a fork child the calls of its parent's threads are not there:
// their holds go, and so do the parent's waiters, none to wake, and on an
// event their count, which keeps only a set beyond them (it was signalled).
// With g_objectsLock held.
void AdoptLocked(OsObject* o, uint32_t generation) {
    if (o->era.load() == generation) return;
    const uint64_t r = o->refs.load();
    o->refs.store((r & kOwnMark) | (References(r) - static_cast<uint32_t>(r >> 32)));
    const uint64_t s = o->sets.load();
    o->sets.store(Owed(s) > Waiting(s) ? 1 : 0);
    o->waiters.store(0);
    o->era.store(generation, std::memory_order_release);
}
OsObject* Adopted(OsObject* o, uint32_t generation) {
    if (o->era.load(std::memory_order_acquire) != generation) [[unlikely]] {
        const std::lock_guard<ProcessLock> hold(g_objectsLock);
        AdoptLocked(o, generation);
    }
    return o;
}

// A call in progress holds the object: another thread may close the last
// handle meanwhile. Its Release gives back kHold.
OsObject* Hold(OsObject* o) {
    o->refs.fetch_add(kHold);
    return o;
}

void Unlink(OsObject* o) {
    for (OsObject** p = &g_named; *p; p = &(*p)->nextNamed) {
        if (*p == o) {
            *p = o->nextNamed;
            break;
        }
    }
}

// Fork children's copies of their parents' threads that had not ended, each
// with its last handle's reference, until the thread that forked is known.
constinit std::atomic<OsObject*> g_letGo{nullptr};

// Once the thread that forked into this generation is known: the copies of
// other threads go, the threads are not here to give back their own
// references; the forking thread's goes with its own.
void LetGoOfGoneThreads(uint32_t generation) {
    if (Page()->survivorOf.load() != generation) return;
    for (OsObject* o = g_letGo.exchange(nullptr); o;) {
        OsObject* next = o->nextLetGo;
        if (!Survived(o->self.load(), generation) || References(o->refs.fetch_sub(kReference)) == 1) delete o;
        o = next;
    }
}

// A fork child's copy of a thread of its parent's: its thread's own
// reference goes only with the thread that forked, which is known from its
// first call here on; no other thread of the parent's is here to give it.
// A last handle's release before that call leaves its reference on a list
// for that call.
void ReleaseParentsThread(OsObject* o, uint64_t what, uint32_t generation) {
    uint64_t r = o->refs.load();
    for (;;) {
        if (r - what == kOwn) {
            if (Page()->survivorOf.load() != generation) {
                if (!o->refs.compare_exchange_weak(r, r - what + kReference)) continue;
                o->nextLetGo = g_letGo.load();
                while (!g_letGo.compare_exchange_weak(o->nextLetGo, o)) {
                }
                LetGoOfGoneThreads(generation);  // that thread may have come meanwhile
                return;
            }
            if (!Survived(o->self.load(), generation)) {
                delete o;
                return;
            }
        }
        if (o->refs.compare_exchange_weak(r, r - what)) break;
    }
    if (References(r) == 1) delete o;  // its thread's own reference went before
}

void Release(OsObject* o, uint64_t what = kReference) noexcept {
    if (o->kind == OsObject::Kind::Thread) {
        const uint32_t generation = Self().generation;
        if (o->process != generation) return ReleaseParentsThread(o, what, generation);
    }
    if (o->named) {
        const std::lock_guard<ProcessLock> hold(g_objectsLock);
        if (References(o->refs.fetch_sub(what)) != 1) return;
        Unlink(o);
    } else if (References(o->refs.fetch_sub(what)) != 1) {
        return;
    }
    // A thread's own reference goes in ThreadMain, never here: a last handle
    // is released once the routine has returned, and the thread is ending. It
    // is joined with the others that ended (a close never waits).
    if (o->kind == OsObject::Kind::Thread && o->state.load() != kJoined) {
        PushEnded(o);
        return;
    }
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

// The wait's result once the object lets the waiter go, else kNotYet. A
// manual-reset event lets go a waiter that was waiting at a set (`begun`: its
// sets' count then) also once it has been reset.
int32_t TryAcquire(OsObject* o, uint32_t generation, uint32_t begun, const Deadline& deadline) {
    switch (o->kind) {
        case OsObject::Kind::Event: {
            std::atomic<uint64_t>& sets = o->sets;
            uint64_t s = sets.load();
            if (o->manualReset) return Owed(s) != 0 || o->wakes.load() != begun ? OS_WAIT_OBJECT_0 : kNotYet;
            // The set is taken as the waiter stops waiting, in one step.
            while (Owed(s) != 0 && !sets.compare_exchange_weak(s, s - kWaiting - 1)) {
            }
            return Owed(s) != 0 ? OS_WAIT_OBJECT_0 : kNotYet;
        }
        case OsObject::Kind::Mutex:
            break;  // waits on its own
        case OsObject::Kind::Thread: {
            // The thread that forked into this child ends here without a
            // join: the child's C library may not know it as its own.
            if (o->process != generation) return o->state.load() != kRunning ? OS_WAIT_OBJECT_0 : kNotYet;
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

// On an object adopted and held by the calling thread, of this generation.
int32_t Await(OsObject* o, uint32_t generation, uint32_t milliseconds) {
    if (o->kind == OsObject::Kind::Mutex) return o->mutex.Lock(milliseconds);
    const Deadline deadline(milliseconds);
    // The copy of a thread of this fork child's parent: a thread that had not
    // returned from its routine at the fork never does here, unless it is
    // the one that forked.
    if (o->kind == OsObject::Kind::Thread && o->process != generation && !Survived(o->self.load(), generation))
        return o->state.load() == kRunning ? OS_WAIT_ABANDONED : OS_WAIT_OBJECT_0;
    std::atomic<uint64_t>* sets = o->kind == OsObject::Kind::Event ? &o->sets : nullptr;
    const bool counted = sets && !o->manualReset;
    const uint32_t begun = o->wakes.load();
    if (counted) sets->fetch_add(kWaiting);
    o->waiters.fetch_add(1);
    int32_t result;
    for (;;) {
        const uint32_t seen = o->wakes.load();
        result = TryAcquire(o, generation, begun, deadline);
        if (result != kNotYet) break;
        if (!Sleep(&o->wakes, seen, deadline)) {
            result = OS_WAIT_TIMEOUT;
            break;
        }
    }
    o->waiters.fetch_sub(1);
    // A waiter that took no set stops waiting: what it was owed stays, as
    // far as the others and one more wait are owed anything.
    if (counted && result == OS_WAIT_TIMEOUT) {
        uint64_t s = sets->load();
        while (!sets->compare_exchange_weak(s, s - kWaiting - (Owed(s) > Waiting(s) ? 1 : 0))) {
        }
    }
    return result;
}

void* ThreadMain(void* arg) {
    auto* o = static_cast<OsObject*>(arg);
    o->self.store(Self().stamp);
    o->routine(o->context);
    const uint32_t holder = o->process;
    o->state.store(kReturned);
    WakeWaiters(o);
    // The thread held the library from its start: everything it runs is the
    // library's code. It is listed for a join before its hold goes, so that
    // whoever sees the count reach 0 finds it. While a handle is left, the
    // handle's last release joins it. A fork child's copy of a library thread
    // that forked gives back nothing: the child never counted it.
    const uint32_t generation = Self().generation;
    if (References(Adopted(o, generation)->refs.fetch_sub(kOwn)) == 1) PushEnded(o);
    if (holder == generation) g_threadHolds.Drop(holder);
    return nullptr;
}

}  // namespace

OsHandle OsCreateEvent(bool manualReset, bool initialState, const char16_t* name) noexcept {
    size_t nameLength = name ? OsWideLengthBounded(name, OS_MAX_NAME) : 0;
    if (nameLength >= OS_MAX_NAME) return nullptr;
    const uint32_t generation = Self().generation;
    auto make = [&]() -> OsObject* {
        auto* o = new (std::nothrow) OsObject(OsObject::Kind::Event);
        if (!o) return nullptr;
        o->manualReset = manualReset;
        o->sets = initialState ? 1 : 0;
        o->era = generation;
        return o;
    };
    if (nameLength == 0) return make();

    const std::lock_guard<ProcessLock> hold(g_objectsLock);
    for (OsObject* o = g_named; o; o = o->nextNamed) {
        if (!SameName(o->name, name)) continue;
        // In a fork child one that only calls of the parent's held is gone.
        AdoptLocked(o, generation);
        if (References(o->refs.load()) == 0) {
            Unlink(o);
            delete o;
            break;
        }
        o->refs.fetch_add(kReference);
        return o;
    }
    OsObject* o = make();
    if (!o) return nullptr;
    o->named = true;
    for (size_t i = 0; i < nameLength; ++i) o->name[i] = name[i];
    o->nextNamed = g_named;
    g_named = o;
    return o;
}

// The call holds the event: a waiter it lets go may close the last handle.
// A set is owed to a waiter still waiting, else it leaves the event signalled.
bool OsSetEvent(OsHandle event) noexcept {
    if (!event || event->kind != OsObject::Kind::Event) return false;
    std::atomic<uint64_t>& sets = Hold(Adopted(event, Self().generation))->sets;
    uint64_t s = sets.load();
    while (Owed(s) <= Waiting(s) && !sets.compare_exchange_weak(s, s + 1)) {
    }
    WakeWaiters(event);
    Release(event, kHold);
    return true;
}

// Takes back only the set beyond the waiters: one owed to a waiter is its.
bool OsResetEvent(OsHandle event) noexcept {
    if (!event || event->kind != OsObject::Kind::Event) return false;
    std::atomic<uint64_t>& sets = Adopted(event, Self().generation)->sets;
    uint64_t s = sets.load();
    while (Owed(s) > Waiting(s) && !sets.compare_exchange_weak(s, s - 1)) {
    }
    return true;
}

OsHandle OsCreateMutex(bool initialOwner) noexcept {
    auto* o = new (std::nothrow) OsObject(OsObject::Kind::Mutex);
    if (!o) return nullptr;
    o->era = Self().generation;
    if (initialOwner) o->mutex.Lock();
    return o;
}

bool OsReleaseMutex(OsHandle mutex) noexcept {
    return mutex && mutex->kind == OsObject::Kind::Mutex && mutex->mutex.Unlock();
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
    o->refs = kReference + kOwn;  // the handle and the running thread
    // In a fork child the thread that forked is known as such before it has
    // threads of its own that could take what it holds.
    o->process = Self().generation;
    o->era = o->process;
    OsJoinEndedThreads();
    g_threadHolds.Add(o->process);
    if (const int error = pthread_create(&o->thread, nullptr, ThreadMain, o); error != 0) {
        g_threadHolds.Drop(o->process);
        delete o;
        errno = error;
        return nullptr;
    }
    return o;
}

// A fork child's copy of the list holds threads of its parent too: they are
// not here to be joined.
uint32_t OsJoinEndedThreads() noexcept {
    OsObject* ended = g_ended.exchange(nullptr);
    if (!ended) return 0;
    const uint32_t self = Self().generation;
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

uint32_t OsLiveThreads() noexcept { return g_threadHolds.Count(Self().generation); }

// Asked of the kernel once per thread and generation: the C library's own
// record keeps its parent's in a child cloned without the library's fork.
uint32_t OsCurrentThreadId() noexcept { return Self().id; }

constinit std::atomic<std::atomic<uint64_t>*> os_detail::g_wipedGeneration{nullptr};

uint32_t os_detail::ObjectsAlive() noexcept { return OsObject::alive.load(std::memory_order_relaxed); }

uint32_t os_detail::ProcessGenerationSlow() noexcept {
    ForkPage* p = Page();
    const bool wiped = p != &g_plainPage;
    uint64_t w = p->self.load(std::memory_order_acquire);
    for (;;) {
        if (wiped ? w != 0 : StampGeneration(w) == static_cast<uint32_t>(getpid())) [[likely]]
            return StampLow(w);
        const uint64_t mine = Stamp(static_cast<uint32_t>(getpid()), g_generations.fetch_add(1) + 1);
        if (p->self.compare_exchange_strong(w, mine, std::memory_order_acq_rel)) return StampLow(mine);
    }
}

// ---------------------------------------------------------------------------
// Stamped words
// ---------------------------------------------------------------------------
// After an Add that found the word stamped with another generation and
// counted itself there: a word stamped with this one meanwhile by another
// thread of it wiped that count, so it is counted again.
void OsUseCount::AddFirst(uint32_t generation) noexcept {
    uint64_t w = word_.load();
    while (!word_.compare_exchange_weak(w, StampGeneration(w) == generation ? w + 1 : Stamp(generation, 1))) {
    }
}

void OsUseCount::WaitForNone() noexcept {
    const uint32_t generation = OsProcessGeneration();
    for (uint64_t w; (w = word_.load(), StampGeneration(w) == generation && StampLow(w) != 0);)
        syscall(SYS_futex, FutexWord(LowHalf(word_)), FUTEX_WAIT_PRIVATE, StampLow(w), nullptr, nullptr, 0);
}

void OsUseCount::WakeAll() noexcept { FutexWake(LowHalf(word_), INT_MAX); }

// The owner's word carries a mark for sleepers in its thread id's half, the
// half they sleep on, so that a release touches nothing of the lock after the
// exchange that frees it: the next holder may end the lock's life at once.

// While the process has never had a second thread (the C library's record;
// a thread start publishes what came before it) nobody else can see the
// word change: it changes without a bus lock, as the C library's own
// mutexes do then.
namespace {
bool Alone() { return __libc_single_threaded != 0; }
}  // namespace

// Inlined into Lock: its road costs no call. Used in this file only.
[[gnu::always_inline]] inline bool OsOwnedLock::LockFreeOrOwn() noexcept {
    const ThreadSelf& me = Self();
    uint64_t w = 0;
    if (Alone()) {
        w = owner_.load(std::memory_order_relaxed);
        if (w == 0) {
            owner_.store(me.stamp, std::memory_order_relaxed);
            depth_ = 1;
            return true;
        }
    } else if (owner_.compare_exchange_strong(w, me.stamp)) [[likely]] {
        depth_ = 1;
        return true;
    }
    if (Owner(w) == me.stamp) {
        ++depth_;
        return true;
    }
    return false;
}

int32_t OsOwnedLock::Lock(uint32_t milliseconds) noexcept {
    return LockFreeOrOwn() ? OS_WAIT_OBJECT_0 : LockHeld(milliseconds);
}

// Held by another: whether that one is here is told in this generation.
int32_t OsOwnedLock::LockHeld(uint32_t milliseconds) noexcept {
    const ThreadSelf& me = Self();
    const uint64_t stamp = me.stamp;
    std::optional<Deadline> deadline;
    uint64_t slept = 0;  // after a sleep others may sleep too: the mark stays
    uint64_t w = owner_.load();
    for (;;) {
        if (w == 0) {
            if (!owner_.compare_exchange_weak(w, stamp | slept)) continue;
            depth_ = 1;
            return OS_WAIT_OBJECT_0;
        }
        const uint64_t marks = w & kSleepers;
        if (Owner(w) == stamp) {
            ++depth_;
            return OS_WAIT_OBJECT_0;
        }
        if (Gone(w, me.generation)) {
            if (!owner_.compare_exchange_weak(w, stamp | marks)) continue;
            depth_ = 1;
            return OS_WAIT_ABANDONED;
        }
        if (!marks && !owner_.compare_exchange_weak(w, w | kSleepers)) continue;
        if (!deadline) deadline.emplace(milliseconds);
        waiters_.Add(me.generation);
        const bool inTime = Sleep(LowHalf(owner_), StampLow(w | kSleepers), *deadline);
        waiters_.DropOwn();
        if (!inTime) return OS_WAIT_TIMEOUT;
        slept = kSleepers;
        w = owner_.load();
    }
}

bool OsOwnedLock::TryLockFree() noexcept {
    const ThreadSelf& me = Self();
    uint64_t w = 0;
    if (owner_.compare_exchange_strong(w, me.stamp)) [[likely]] {
        depth_ = 1;
        return true;
    }
    if (Owner(w) == me.stamp || !Gone(w, me.generation)) return false;
    if (!owner_.compare_exchange_strong(w, me.stamp | (w & kSleepers))) return false;
    depth_ = 1;
    return true;
}

bool OsOwnedLock::Unlock() noexcept {
    if (!HeldHere()) return false;
    if (--depth_ != 0) return true;
    if (Alone())
        owner_.store(0, std::memory_order_relaxed);  // nobody sleeps for it
    else if (owner_.exchange(0) & kSleepers)
        FutexWake(LowHalf(owner_), 1);
    return true;
}

bool OsOwnedLock::HeldHere() const noexcept {
    const uint64_t w = owner_.load();
    return Owner(w) == Self().stamp;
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

// A wait holds the object while it may sleep: another thread may close the
// last handle meanwhile. A mutex taken free or again costs no count.
int32_t OsWaitForHandle(OsHandle handle, uint32_t milliseconds) noexcept {
    if (!handle) return OS_WAIT_FAILED;
    if (handle->kind == OsObject::Kind::Mutex && handle->mutex.LockFreeOrOwn()) return OS_WAIT_OBJECT_0;
    const uint32_t generation = Self().generation;
    const int32_t result = Await(Hold(Adopted(handle, generation)), generation, milliseconds);
    Release(handle, kHold);
    return result;
}

bool OsCloseHandle(OsHandle handle) noexcept {
    if (!handle) return false;
    Release(Adopted(handle, Self().generation));
    return true;
}

void OsInitializeCriticalSection(OsCriticalSection* cs) noexcept { new (&cs->lock) OsOwnedLock(); }
void OsDeleteCriticalSection(OsCriticalSection* cs) noexcept { cs->lock.~OsOwnedLock(); }
void OsEnterCriticalSection(OsCriticalSection* cs) noexcept { cs->lock.Lock(); }
void OsLeaveCriticalSection(OsCriticalSection* cs) noexcept { cs->lock.Unlock(); }
