#include <gtest/gtest.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/single_threaded.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/classfactory.h"
#include "framework/ctrlbase.h"
#include "framework/osservices.h"
#include "framework/platform/module.h"
#include "framework/platform/os_wstring.h"
#include "framework/registry.h"
#include "framework/timeconv.h"
#include "testhost/testhost.h"

namespace {

using Clock = std::chrono::steady_clock;

// Ends a fork child. The thread sanitizer's exit would report its parent's
// threads that ended unjoined as the child's leaks; the child has none of them.
[[noreturn]] void EndChild(int code) {
    syscall(SYS_exit_group, code);
    _exit(code);
}

// Where the system clears no page in a child (an emulator takes the request
// and clears nothing) the platform tells a child by its process id alone.
bool SystemClearsAPageInAChild() {
    (void)OsProcessGeneration();
    return os_detail::g_wipedGeneration.load() != nullptr;
}

// A framework class factory connected to a test host: the current control
// base, with the host's system and real-time services.
struct HostedFramework {
    qxtest::TestHost host;
    CObjClassFactory factory;
    HostedFramework() {
        factory.Connect(host.Router());
        uint32_t status = 1;
        factory.AttachRealtime(nullptr, &status);
    }
    ~HostedFramework() {
        qxtest::RealtimeServices::SetThreadWindowsContext(1);
        factory.DetachRealtime();
        factory.Disconnect();
    }
};

std::mutex g_traceLock;
std::vector<std::u16string> g_traces;
void CaptureTrace(const char16_t* line) {
    std::lock_guard<std::mutex> lk(g_traceLock);
    g_traces.emplace_back(line);
}

std::u16string Hex16(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return std::u16string(text, text + std::strlen(text));
}

}  // namespace

// ---------------------------------------------------------------------------
// Events
// ---------------------------------------------------------------------------
TEST(OsEvents, WithoutAHandle) {
    OsEvent e;
    OsHandle h = nullptr;
    EXPECT_EQ(EventWait(&e, 1000), -1) << "at once, not after the time-out";
    EXPECT_EQ(EventWaitInfinite(&h), -1);
    EXPECT_EQ(EventSet(&e), 0u);
    EventReset(&e);
    EventClose(&h);
    EXPECT_FALSE(EventIsValid(&e));
}

TEST(OsEvents, AutoAndManualReset) {
    OsEvent autoReset;
    EventInit(&autoReset, 1, 0);
    ASSERT_TRUE(EventIsValid(&autoReset));
    EXPECT_EQ(EventWait(&autoReset, 0), OS_WAIT_TIMEOUT) << "not signalled";
    EXPECT_EQ(EventSet(&autoReset), 1u);
    EXPECT_EQ(EventWait(&autoReset, 0), OS_WAIT_OBJECT_0);
    EXPECT_EQ(EventWait(&autoReset, 0), OS_WAIT_TIMEOUT) << "one wait takes the signal";
    OsHandle before = autoReset.handle;
    EXPECT_EQ(EventEnsure(&autoReset, 1), 1u);
    EXPECT_EQ(autoReset.handle, before) << "an existing event is kept";
    EventClose(&autoReset);
    EXPECT_FALSE(EventIsValid(&autoReset));

    OsHandle manual = nullptr;
    EventInit(&manual, 1, 1);
    EventSet(&manual);
    EXPECT_EQ(EventWait(&manual, 0), OS_WAIT_OBJECT_0);
    EXPECT_EQ(EventWaitInfinite(&manual), OS_WAIT_OBJECT_0) << "stays signalled";
    EventReset(&manual);
    EXPECT_EQ(EventWait(&manual, 10), OS_WAIT_TIMEOUT);
    EventClose(&manual);

    OsHandle none = reinterpret_cast<OsHandle>(1);
    EventInit(&none, 0, 0);
    EXPECT_EQ(none, nullptr) << "without the create flag: no event";
}

TEST(OsEvents, NamesShareOneEvent) {
    OsEvent a, b;
    EventCreate(&a, "W32Evt_Test");
    EventCreateW(&b, u"W32Evt_Test");
    ASSERT_TRUE(EventIsValid(&a));
    EXPECT_EQ(a.handle, b.handle);
    EventSet(&a);
    EXPECT_EQ(EventWait(&b, 0), OS_WAIT_OBJECT_0);
    EventClose(&a);
    EventSet(&b);
    EXPECT_EQ(EventWait(&b, 0), OS_WAIT_OBJECT_0) << "alive while one handle is open";
    EventClose(&b);

    OsEvent tooLong, notUtf8, unnamed;
    EventCreate(&tooLong, std::string(300, 'n').c_str());
    EXPECT_FALSE(EventIsValid(&tooLong));
    EventCreate(&notUtf8, "bad\xff");
    EXPECT_FALSE(EventIsValid(&notUtf8));
    EventCreate(&unnamed, nullptr);
    EXPECT_TRUE(EventIsValid(&unnamed));
    EventClose(&unnamed);
}

TEST(OsEvents, WakeAWaitingThread) {
    OsEvent e;
    EventCreate(&e, nullptr);
    std::atomic<int32_t> result{99};
    std::thread waiter([&] { result = EventWaitInfinite(&e); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EventSet(&e);
    waiter.join();
    EXPECT_EQ(result.load(), OS_WAIT_OBJECT_0);
    EventClose(&e);
}

// ---------------------------------------------------------------------------
// Locks
// ---------------------------------------------------------------------------
TEST(OsLocks, CriticalSectionIsReentrant) {
    CCritSec cs;
    cs.Enter();
    cs.Enter();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        cs.Enter();
        entered = true;
        cs.Leave();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load());
    cs.Leave();
    cs.Leave();
    other.join();
    EXPECT_TRUE(entered.load());
}

TEST(OsLocks, MutexBelongsToTheThreadThatTookIt) {
    OsHandle m = nullptr;
    ASSERT_TRUE(MutexCreate(&m));
    EXPECT_EQ(WaitForHandle(m, 0), OS_WAIT_OBJECT_0);
    EXPECT_EQ(WaitForHandle(m, 0), OS_WAIT_OBJECT_0) << "again by its owner";
    int32_t other = 99;
    std::thread([&] { other = WaitForHandle(m, 20); }).join();
    EXPECT_EQ(other, OS_WAIT_TIMEOUT);
    EXPECT_TRUE(OsReleaseMutex(m));
    EXPECT_TRUE(OsReleaseMutex(m));
    EXPECT_FALSE(OsReleaseMutex(m)) << "not held";
    std::thread([&] {
        other = WaitForHandle(m, 20);
        OsReleaseMutex(m);
    }).join();
    EXPECT_EQ(other, OS_WAIT_OBJECT_0);
    HandleClose(m);
}

// The thread that forks goes on in the child: what it owned there is its own,
// at the depth it took it, nothing a thread of the parent's abandoned. Its
// releases free the child's copy; a re-entry counts one more.
TEST(OsLocks, TheForkingThreadKeepsItsMutexInTheChild) {
    for (bool reenter : {false, true}) {
        SCOPED_TRACE(reenter ? "taken once more in the child" : "released in the child");
        OsHandle m = nullptr;
        ASSERT_TRUE(MutexCreate(&m));
        ASSERT_EQ(WaitForHandle(m, 0), OS_WAIT_OBJECT_0);
        ASSERT_EQ(WaitForHandle(m, 0), OS_WAIT_OBJECT_0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int depth = reenter ? 3 : 2;
            if (reenter && WaitForHandle(m, 0) != OS_WAIT_OBJECT_0) EndChild(1);
            for (int i = 0; i < depth; ++i)
                if (!OsReleaseMutex(m)) EndChild(2);
            EndChild(OsReleaseMutex(m) ? 3 : WaitForHandle(m, 0) != OS_WAIT_OBJECT_0 ? 4 : 0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_NE(WEXITSTATUS(status), 1) << "the owner's re-entry answered abandoned";
        EXPECT_NE(WEXITSTATUS(status), 2) << "the owner could not release what it took";
        EXPECT_NE(WEXITSTATUS(status), 3) << "released once more than taken";
        EXPECT_NE(WEXITSTATUS(status), 4) << "free, the mutex was not taken plainly";
        EXPECT_TRUE(OsReleaseMutex(m));
        EXPECT_TRUE(OsReleaseMutex(m));
        HandleClose(m);
    }
}

TEST(OsLocks, RwLockWriterAloneReadersTogether) {
    RwLock lock;
    ASSERT_TRUE(lock.Init());
    lock.WriteLock();  // no reader: returns at once
    lock.WriteUnlock();

    std::atomic<int> readersInside{0}, maxReaders{0};
    std::atomic<bool> writerInside{false};
    std::atomic<int> violations{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 4; ++r) {
        threads.emplace_back([&] {
            for (int i = 0; i < 3000; ++i) {
                lock.ReadLock();
                int n = ++readersInside;
                if (n > maxReaders) maxReaders = n;
                if (writerInside) ++violations;
                --readersInside;
                lock.ReadUnlock();
            }
        });
    }
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                lock.WriteLock();
                if (writerInside.exchange(true) || readersInside != 0) ++violations;
                writerInside = false;
                lock.WriteUnlock();
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(violations.load(), 0);
    lock.Destroy();
}

TEST(OsLocks, RwLockWriterGoesBeforeLaterReaders) {
    RwLock lock;
    ASSERT_TRUE(lock.Init());
    lock.ReadLock();  // an early reader
    std::mutex orderLock;
    std::vector<char> order;
    auto note = [&](char c) {
        std::lock_guard<std::mutex> lk(orderLock);
        order.push_back(c);
    };
    std::thread writer([&] {
        lock.WriteLock();
        note('W');
        lock.WriteUnlock();
    });
    // The later reader comes once the writer waits.
    for (bool waiting = false; !waiting; std::this_thread::yield()) {
        OsEnterCriticalSection(&lock.counterLock);
        waiting = lock.writerWaiting != 0;
        OsLeaveCriticalSection(&lock.counterLock);
    }
    std::thread lateReader([&] {
        lock.ReadLock();
        note('R');
        lock.ReadUnlock();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    {
        std::lock_guard<std::mutex> lk(orderLock);
        EXPECT_TRUE(order.empty()) << "both wait while the early reader holds the lock";
    }
    lock.ReadUnlock();
    writer.join();
    lateReader.join();
    EXPECT_EQ(order, (std::vector<char>{'W', 'R'}));
    lock.Destroy();
}

// ---------------------------------------------------------------------------
// Threads
// ---------------------------------------------------------------------------
namespace {
struct ThreadJob {
    OsEvent go;
    std::atomic<int> ran{0};
    static uint32_t Run(void* p) {
        auto* job = static_cast<ThreadJob*>(p);
        EventWaitInfinite(&job->go);
        job->ran = 1;
        return 0;
    }
};
}  // namespace

TEST(OsThreads, CreateWaitAndClose) {
    ThreadJob job;
    EventCreate(&job.go, nullptr);
    OsHandle t = ThreadCreate(&ThreadJob::Run, &job);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ThreadWait(t, 10), OS_WAIT_TIMEOUT);
    EventSet(&job.go);
    EXPECT_EQ(ThreadWait(t, OS_INFINITE), OS_WAIT_OBJECT_0);
    EXPECT_EQ(job.ran.load(), 1);
    EXPECT_EQ(WaitForHandle(t, 0), OS_WAIT_OBJECT_0) << "stays signalled";
    EXPECT_TRUE(HandleClose(t));
    EXPECT_EQ(ThreadCreate(nullptr, nullptr), nullptr);
    EventClose(&job.go);

    // Closing the handle of a running thread lets it run to its end.
    ThreadJob detached;
    EventCreate(&detached.go, nullptr);
    OsHandle d = ThreadCreate(&ThreadJob::Run, &detached);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(HandleClose(d));
    EventSet(&detached.go);
    for (int i = 0; i < 60000 && !detached.ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(detached.ran.load(), 1);
    EventClose(&detached.go);

    EXPECT_LT(GetProcessorNumber(), static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_CONF)));
}

// A thread keeps its id; the child of a fork has its own, not its parent's,
// whichever thread forked.
TEST(OsThreads, EachThreadHasItsOwnIdAlsoAfterAFork) {
    const uint32_t self = OsCurrentThreadId();
    EXPECT_EQ(self, static_cast<uint32_t>(gettid()));
    uint32_t other = 0;
    std::thread([&] { other = OsCurrentThreadId(); }).join();
    EXPECT_NE(other, self);
    EXPECT_EQ(OsCurrentThreadId(), self);
    enum class Made { ForkByMain, ForkByOther, CloneByMain };
    const struct {
        const char* what;
        Made made;
    } children[] = {
        {"forked by the main thread", Made::ForkByMain},
        {"forked by another thread", Made::ForkByOther},
        // As a fork that bypasses the C library's (a clone of the process).
        {"cloned by the main thread", Made::CloneByMain},
    };
    for (const auto& c : children) {
        SCOPED_TRACE(c.what);
#if defined(__SANITIZE_THREAD__)
        if (c.made == Made::CloneByMain) continue;  // this sanitizer does not see a raw clone
#endif
        int status = -1;
        auto forkAndLook = [&] {
            const uint32_t forker = OsCurrentThreadId();
            const pid_t pid = c.made == Made::CloneByMain
                                  ? static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, nullptr))
                                  : fork();
            if (pid == 0)
                EndChild(OsCurrentThreadId() == static_cast<uint32_t>(gettid()) && OsCurrentThreadId() != forker ? 0 : 1);
            waitpid(pid, &status, 0);
        };
        if (c.made == Made::ForkByOther)
            std::thread(forkAndLook).join();
        else
            forkAndLook();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child saw its parent's id";
    }
    EXPECT_EQ(OsCurrentThreadId(), self);
}

namespace {

// A thread gives its hold back as it leaves, after its handle is signalled.
bool LockCountReaches(int32_t count) {
    for (int i = 0; i < 60000 && QxModule::LockCount() != count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return QxModule::LockCount() == count;
}
}  // namespace

// A thread runs the library's code to its last instruction: it keeps the
// library locked until a wait has seen it end, or until it is on the list the
// next start and the library's unload join. A child of a fork has nothing of
// its parent's to join, and a fork joins nothing.
TEST(OsThreads, AThreadHoldsTheLibraryUntilItHasLeftItsCode) {
    OsJoinEndedThreads();  // what earlier tests left
    const int32_t base = QxModule::LockCount();
    ThreadJob waited;
    EventCreate(&waited.go, nullptr);
    OsHandle t = ThreadCreate(&ThreadJob::Run, &waited);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(QxModule::LockCount(), base + 1);
    EventSet(&waited.go);
    for (int round = 0; round < 2; ++round) {  // a second wait finds it joined
        EXPECT_EQ(ThreadWait(t, OS_INFINITE), OS_WAIT_OBJECT_0);
        EXPECT_EQ(QxModule::LockCount(), base) << "the wait returned before the thread ended";
    }
    EXPECT_TRUE(HandleClose(t));
    EXPECT_EQ(OsJoinEndedThreads(), 0u);
    EventClose(&waited.go);

    ThreadJob closed;
    EventCreate(&closed.go, nullptr);
    OsHandle c = ThreadCreate(&ThreadJob::Run, &closed);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(HandleClose(c));
    EXPECT_EQ(QxModule::LockCount(), base + 1) << "a thread without a handle lets the library go";
    EventSet(&closed.go);
    ASSERT_TRUE(LockCountReaches(base));

    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        // The child's copy of the list is dropped: no thread of it joined.
        EndChild(OsJoinEndedThreads() == 0 && QxModule::LockCount() == base ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(OsJoinEndedThreads(), 1u) << "the thread that ended without a handle waits for a join";
    EventClose(&closed.go);
}

// The child of a fork has a copy of each handle but none of the threads. A
// thread still running when the fork ran must not hold the child's library,
// and a wait for it in the child answers at once that it never ends there;
// one that had returned from its routine and was still leaving is signalled
// in the child, where a wait or the last close must not join it (that join
// would wait for ever, or for the child's own thread that took the stack).
namespace {
std::atomic<bool> g_leaveFree{false};
void HoldInExit(void*) {
    while (!g_leaveFree.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
struct SlowEnd {
    OsEvent go;
    pthread_key_t key;
    std::atomic<bool> started{false};
    static uint32_t Run(void* p) {
        auto* job = static_cast<SlowEnd*>(p);
        job->started = true;
        EventWaitInfinite(&job->go);
        pthread_setspecific(job->key, &g_leaveFree);  // runs HoldInExit as it leaves
        return 0;
    }
};
}  // namespace

TEST(OsThreads, AForkChildIsNeitherHeldByNorJoinsItsParentsThreads) {
    constexpr int32_t kNoWait = 1;
    struct Case {
        const char* name;
        bool returnedBeforeFork;
        int32_t waitInChild;  // what a wait answers there, or kNoWait
    };
    const Case cases[] = {
        {"running", false, kNoWait},
        {"running, waited for and closed", false, OS_WAIT_ABANDONED},
        {"leaving, waited for and closed", true, OS_WAIT_OBJECT_0},
        {"leaving, closed", true, kNoWait},
    };
    SlowEnd job;
    ASSERT_EQ(pthread_key_create(&job.key, &HoldInExit), 0);
    EventCreate(&job.go, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OsJoinEndedThreads();
        const int32_t base = QxModule::LockCount();
        g_leaveFree = false;
        job.started = false;
        OsHandle t = ThreadCreate(&SlowEnd::Run, &job);
        ASSERT_NE(t, nullptr);
        // Forked while the thread still starts, a sanitizer's child can find
        // its allocator taken by a thread it does not have.
        for (int i = 0; i < 60000 && !job.started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(job.started);
        if (c.returnedBeforeFork) {
            EventSet(&job.go);
            // The library hold goes after the handle is signalled, before the exit.
            ASSERT_TRUE(LockCountReaches(base));
        }

        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);
            // The child's own threads take the stacks its parent's threads left.
            ThreadJob own;
            EventInit(&own.go, 1, 1);
            OsHandle mine[16];
            for (OsHandle& h : mine) h = ThreadCreate(&ThreadJob::Run, &own);
            const bool waited = c.waitInChild == kNoWait || ThreadWait(t, OS_INFINITE) == c.waitInChild;
            const bool closed = HandleClose(t);
            EventSet(&own.go);
            for (OsHandle h : mine)
                if (h && (ThreadWait(h, OS_INFINITE) != OS_WAIT_OBJECT_0 || !HandleClose(h))) _exit(1);
            _exit(!waited || !closed ? 1 : QxModule::LockCount() != base ? 2 : 0);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << "the child hung: " << status;
        if (WIFEXITED(status)) {
            EXPECT_NE(WEXITSTATUS(status), 1) << "a wait or close failed";
            EXPECT_NE(WEXITSTATUS(status), 2) << "the parent's thread holds the child's library";
        }
        EventSet(&job.go);
        g_leaveFree = true;
        EXPECT_EQ(ThreadWait(t, OS_INFINITE), OS_WAIT_OBJECT_0);
        EXPECT_TRUE(HandleClose(t));
        EXPECT_EQ(QxModule::LockCount(), base);
    }
    EventClose(&job.go);
    pthread_key_delete(job.key);
}

namespace {
// Whether thread `tid` of this process sleeps (in a wait or a join).
bool Sleeping(uint32_t tid) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (!f) return false;
    char line[512] = {};
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    const char* end = read ? std::strrchr(line, ')') : nullptr;  // the state follows the name
    return end && end[1] == ' ' && end[2] == 'S';
}
// A thread that has returned from its routine and leaves only once
// g_leaveFree is set (in its thread-specific destructor).
struct LeavingThread {
    SlowEnd job;
    OsHandle thread = nullptr;
    LeavingThread() {
        EXPECT_EQ(pthread_key_create(&job.key, &HoldInExit), 0);
        EventInit(&job.go, 1, 1);
        EventSet(&job.go);
        g_leaveFree = false;
        OsJoinEndedThreads();
    }
    ~LeavingThread() {
        g_leaveFree = true;
        if (thread) {
            EXPECT_TRUE(HandleClose(thread));
        }
        EventClose(&job.go);
        pthread_key_delete(job.key);
    }
    // False unless the routine returned.
    bool Start() {
        const int32_t base = QxModule::LockCount();
        thread = ThreadCreate(&SlowEnd::Run, &job);
        return thread && LockCountReaches(base);
    }
};
bool SleepsSoon(const std::atomic<uint32_t>& tid) {
    for (int i = 0; i < 60000; ++i) {
        if (tid.load() != 0 && Sleeping(tid.load())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A reader of the lock on a thread of its own, in until told to leave.
struct RwReader {
    std::atomic<bool> reading{false}, leave{false};
    std::thread thread;
    explicit RwReader(RwLock& lock)
        : thread([this, &lock] {
              lock.ReadLock();
              reading = true;
              while (!leave) std::this_thread::sleep_for(std::chrono::milliseconds(1));
              lock.ReadUnlock();
          }) {}
};

// A writer of the lock on a thread of its own: its id once it runs, and
// whether it went in.
struct RwWriter {
    std::atomic<uint32_t> id{0};
    std::atomic<bool> entered{false};
    std::thread thread;
    explicit RwWriter(RwLock& lock)
        : thread([this, &lock] {
              id = OsCurrentThreadId();
              lock.WriteLock();
              entered = true;
              lock.WriteUnlock();
          }) {}
    // Asleep for the lock, not in.
    bool KeptOut() { return SleepsSoon(id) && !entered; }
};
}  // namespace

// Returned from its routine, a thread runs on until it has ended (here held
// in a thread-specific destructor). A wait with a time limit returns within
// it: one of 0 ms at once, also while another thread's wait joins the thread.
TEST(OsThreads, ATimedWaitReturnsWithinItsTime) {
    alarm(60);  // a wait that blocks fails the test
    LeavingThread leaving;
    ASSERT_TRUE(leaving.Start());
    OsHandle t = leaving.thread;
    for (uint32_t ms : {0u, 0u, 20u}) EXPECT_EQ(ThreadWait(t, ms), OS_WAIT_TIMEOUT) << ms;

    std::atomic<uint32_t> joiner{0};
    std::atomic<int32_t> joined{-1};
    std::thread waiter([&] {
        joiner = OsCurrentThreadId();
        joined = ThreadWait(t, OS_INFINITE);
    });
    ASSERT_TRUE(SleepsSoon(joiner));
    for (uint32_t ms : {0u, 20u}) EXPECT_EQ(ThreadWait(t, ms), OS_WAIT_TIMEOUT) << ms << " ms beside a join";
    g_leaveFree = true;
    waiter.join();
    EXPECT_EQ(joined.load(), OS_WAIT_OBJECT_0);
    EXPECT_EQ(ThreadWait(t, 0), OS_WAIT_OBJECT_0);
    alarm(0);
}

// Closing the last handle of a thread that returned but has not ended never
// waits for its end: the thread is joined with the others that ended.
TEST(OsThreads, ClosingAThreadThatHasNotEndedNeverWaits) {
    alarm(60);  // a close that blocks fails the test
    LeavingThread leaving;
    ASSERT_TRUE(leaving.Start());
    EXPECT_TRUE(HandleClose(leaving.thread));
    leaving.thread = nullptr;
    g_leaveFree = true;
    EXPECT_EQ(OsJoinEndedThreads(), 1u);
    alarm(0);
}

// What only a thread of the parent could end, copied into a fork child while
// that thread was at it: the child's wait returns at once. A thread another
// thread was joining (it had returned from its routine: signalled); a mutex a
// thread owned (the child's wait takes it over and says it was abandoned); a
// critical section a thread was in (the child enters it).
TEST(OsThreads, AForkChildsWaitEndsAtOnceWhereOnlyItsParentsThreadCould) {
    enum class Held { Join, Mutex, Section };
    const struct {
        const char* what;
        Held held;
        int32_t answer;
    } cases[] = {{"a thread being joined", Held::Join, OS_WAIT_OBJECT_0},
                 {"an owned mutex", Held::Mutex, OS_WAIT_ABANDONED},
                 {"a critical section", Held::Section, OS_WAIT_OBJECT_0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LeavingThread leaving;
        OsHandle h = nullptr;
        CCritSec section;
        if (c.held == Held::Join) {
            ASSERT_TRUE(leaving.Start());
            h = leaving.thread;
        } else if (c.held == Held::Mutex) {
            ASSERT_TRUE(MutexCreate(&h));
        }
        std::atomic<uint32_t> holder{0};
        std::atomic<bool> own{false};
        std::thread parentThread([&] {
            if (c.held == Held::Join) {
                holder = OsCurrentThreadId();
                ThreadWait(h, OS_INFINITE);
                return;
            }
            const CLockScope<CCritSec> inside(section);
            if (h) WaitForHandle(h, OS_INFINITE);
            own = true;
            while (!g_leaveFree.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (h) OsReleaseMutex(h);
        });
        if (c.held == Held::Join) {
            ASSERT_TRUE(SleepsSoon(holder)) << "the join is under way";
        } else {
            for (int i = 0; i < 60000 && !own; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(own.load());
        }

        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);
            if (c.held == Held::Section) {
                for (int i = 0; i < 2; ++i) {
                    section.Enter();
                    section.Leave();
                }
                _exit(0);
            }
            const bool answered = WaitForHandle(h, OS_INFINITE) == c.answer;
            const bool again = c.held == Held::Join ? WaitForHandle(h, 0) == OS_WAIT_OBJECT_0
                                                   : OsReleaseMutex(h) && WaitForHandle(h, 0) == OS_WAIT_OBJECT_0;
            _exit(answered && again && HandleClose(h) ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child hung or answered wrong: " << status;
        g_leaveFree = true;
        parentThread.join();
        if (c.held == Held::Mutex) {
            EXPECT_TRUE(HandleClose(h));
        }
    }
}

// A fork child counts none of its parent's readers: its writer waits neither
// for a reader nor behind a writer that only a thread of the parent could
// end, and the child's own readers keep its writers out as before.
TEST(OsLocks, RwLockAForkChildsWriterWaitsForNoneOfItsParentsThreads) {
    for (bool writerWaits : {false, true}) {
        SCOPED_TRACE(writerWaits ? "a reader and a writer waiting for it" : "a reader");
        RwLock lock;
        ASSERT_TRUE(lock.Init());
        RwReader reader(lock);
        for (int i = 0; i < 5000 && !reader.reading; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::atomic<uint32_t> writerId{0};
        std::thread writer;
        if (writerWaits) {
            writer = std::thread([&] {
                writerId = OsCurrentThreadId();
                lock.WriteLock();
                lock.WriteUnlock();
            });
        }
        const bool ready = reader.reading && (!writerWaits || SleepsSoon(writerId));
        const pid_t pid = ready ? fork() : -1;
        if (pid == 0) {
            alarm(30);  // a hang ends the child, not the run
            lock.WriteLock();
            lock.WriteUnlock();
            lock.ReadLock();
            lock.ReadUnlock();
// Neither the thread sanitizer nor the emulator the 32-bit build runs under
// starts a thread in a fork child of threads.
#if !defined(__SANITIZE_THREAD__) && !defined(__i386__)
            // A reader of the child's own keeps its writer out, whatever the
            // parent's waiting writer left behind.
            lock.ReadLock();
            RwWriter w(lock);
            const bool keptOut = w.KeptOut();
            lock.ReadUnlock();
            w.thread.join();
            EndChild(keptOut && w.entered ? 0 : 1);
#endif
            EndChild(0);
        }
        int status = -1;
        const bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
        reader.leave = true;
        reader.thread.join();
        if (writer.joinable()) writer.join();
        lock.Destroy();
        ASSERT_TRUE(ready) << "the parent's reader and writer are in place";
        ASSERT_TRUE(waited);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's writer hung or went in beside a reader: " << status;
    }
}

// The thread that forked releases in its child the reads it took in its
// parent without dropping one the child counted: a reader of the child's
// keeps the child's writer out until it leaves, also where the forking thread
// took a read in the child too (its last read there keeps the writer out).
TEST(OsLocks, RwLockTheForkingThreadsReadsOfItsParentAreNoneOfTheChilds) {
#if defined(__SANITIZE_THREAD__) || defined(__i386__)
    GTEST_SKIP() << "no thread is started in a fork child of threads here";
#endif
    for (const bool readsInTheChildToo : {false, true}) {
        SCOPED_TRACE(readsInTheChildToo ? "the forking thread reads in the child too" : "a read of the parent's only");
        RwLock lock;
        ASSERT_TRUE(lock.Init());
        lock.ReadLock();
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(30);  // a hang ends the child, not the run
            RwReader reader(lock);
            while (!reader.reading) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (readsInTheChildToo) lock.ReadLock();
            lock.ReadUnlock();  // one of the parent's
            RwWriter writer(lock);
            const bool keptOutByTheReader = writer.KeptOut();
            reader.leave = true;
            reader.thread.join();
            const bool keptOutByTheForker = !readsInTheChildToo || writer.KeptOut();
            if (readsInTheChildToo) lock.ReadUnlock();
            writer.thread.join();
            EndChild(keptOutByTheReader && keptOutByTheForker && writer.entered ? 0 : 1);
        }
        int status = -1;
        const bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
        lock.ReadUnlock();
        lock.Destroy();
        ASSERT_TRUE(waited);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's writer went in beside a reader: " << status;
    }
}

namespace {
// Ends this process with 142 after `seconds`: pid 1 of a namespace is not
// ended by a signal it does not handle.
void EndAfter(unsigned seconds) {
    signal(SIGALRM, [](int) { _exit(128 + SIGALRM); });
    alarm(seconds);
}

// Runs `host` in a process that is pid 1 of a pid namespace of its own, for
// `seconds` at the most (then 142). Answers its exit code (255 and 254: the
// namespaces failed), or -1 where this machine makes no namespaces.
int AsProcessIdOne(const std::function<int()>& host, unsigned seconds = 20) {
    const pid_t helper = fork();
    if (helper < 0) return -1;
    if (helper == 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) EndChild(255);
        const pid_t first = fork();
        if (first == 0) {
            EndAfter(seconds);  // ends the namespaces and all in them
            EndChild(getpid() == 1 ? host() : 255);
        }
        int status = -1;
        if (first < 0 || waitpid(first, &status, 0) != first || !WIFEXITED(status)) EndChild(254);
        EndChild(WEXITSTATUS(status));
    }
    int status = -1;
    if (waitpid(helper, &status, 0) != helper || !WIFEXITED(status)) return 254;
    return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// Forks on a thread of its own into a pid namespace of that thread's, where
// the child is pid 1 too, and runs `look` there once `go` is set (where set,
// after a spin of `spin` rounds). The child's exit code, 128 + the signal that
// ended it, or 255 when no namespace was made. Only the forking thread's
// children go to the new namespace; the thread starts no more threads.
std::thread ForkIntoAPidNamespace(const std::function<int()>& look, int& status,
                                  const std::atomic<bool>* go = nullptr, int spin = 0) {
    return std::thread([&status, look, go, spin] {
        status = 255;
        if (unshare(CLONE_NEWPID) != 0) return;
        while (go && !go->load()) {
        }
        std::atomic<int> spun{0};
        while (spun.load(std::memory_order_relaxed) < spin) spun.fetch_add(1, std::memory_order_relaxed);
        int s = -1;
        const pid_t child = fork();
        if (child == 0) EndChild(getpid() == 1 ? look() : 255);
        if (child > 0 && waitpid(child, &s, 0) == child)
            status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
    });
}

// Runs `prepare` in a process that is pid 1 of a pid namespace, then `look` in
// a fork child of it (forked by a thread other than the main one) that is pid
// 1 of a namespace of its own: parent and child have one process id. Answers
// the child's exit code, 128 + the signal that ended it, or -1 where this
// machine makes no namespaces.
int InChildOfTheSameProcessId(const std::function<void()>& prepare, const std::function<int()>& look) {
    return AsProcessIdOne([&] {
        prepare();
        int status = 255;
        ForkIntoAPidNamespace(look, status).join();
        return status;
    });
}
}  // namespace

// A container's host runs as pid 1 and may fork a helper into a pid namespace
// of its own, pid 1 there too; a process id freed by an ended process is given
// again. A child whose process id is its parent's still has none of its
// parent's threads: it neither waits for them nor counts or joins them, and
// owns no mutex one of them owned.
TEST(OsThreads, AForkChildWithItsParentsProcessIdHasNoneOfItsThreads) {
    if (!SystemClearsAPageInAChild())
        GTEST_SKIP() << "this system clears no page in a child (an emulator): only the process id tells one here";
    ThreadJob running;
    EventInit(&running.go, 1, 1);
    OsHandle thread = nullptr;
    OsHandle mutex = nullptr;
    int32_t base = 0;
    const struct {
        const char* what;
        std::function<void()> prepare;  // in the parent, pid 1 with its main thread id 1
        std::function<bool()> child;    // the child's answer is right
    } cases[] = {
        {"a wait for a thread of the parent's that runs",
         [&] { thread = ThreadCreate(&ThreadJob::Run, &running); },
         [&] { return ThreadWait(thread, OS_INFINITE) == OS_WAIT_ABANDONED; }},
        {"the library threads of the parent's",
         [&] {
             OsJoinEndedThreads();
             base = QxModule::LockCount();
             thread = ThreadCreate(&ThreadJob::Run, &running);
         },
         [&] { return QxModule::LockCount() == base; }},
        {"a thread of the parent's that ended unjoined",
         [&] {
             OsJoinEndedThreads();
             base = QxModule::LockCount();
             ThreadJob ended;
             EventInit(&ended.go, 1, 1);
             EventSet(&ended.go);
             HandleClose(ThreadCreate(&ThreadJob::Run, &ended));
             LockCountReaches(base);
         },
         [&] { return OsJoinEndedThreads() == 0; }},
        {"a mutex the parent's main thread owns",
         [&] {
             MutexCreate(&mutex);
             WaitForHandle(mutex, 0);
         },
         [&] { return WaitForHandle(mutex, 0) == OS_WAIT_ABANDONED; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int code = InChildOfTheSameProcessId(c.prepare, [&] {
            EndAfter(5);  // a wait for the parent's thread would never end
            return c.child() ? 0 : 1;
        });
        if (code == -1) GTEST_SKIP() << "no user and pid namespaces here";
        EXPECT_EQ(code, 0) << (code == 128 + SIGALRM ? "the child hung" : "the child answered wrong");
    }
    EventClose(&running.go);
}

// The host, pid 1, makes its first call of a library it has just loaded on
// one thread while another forks a helper into a pid namespace of its own,
// pid 1 there too: the helper's first call returns, however far the host's
// call had come at the fork (its set-up of the library among others).
TEST(OsThreads, AChildWithItsParentsProcessIdForkedDuringTheFirstCallGoesOn) {
#if defined(__SANITIZE_ADDRESS__)
    // Its allocator's locks are not taken over a fork: a child forked while
    // the host's thread allocates waits for good at its first allocation.
    GTEST_SKIP() << "this sanitizer's allocator is not safe in a child of threads";
#endif
    const std::string path = qxtest::DeliverablePath("QxTesselModules");
    if (access(path.c_str(), R_OK) != 0) GTEST_SKIP() << path << " is not built";
    // The set-up (a child's probe) outlasts the spin before the fork: the fork
    // falls inside it in nearly every round.
    const int code = AsProcessIdOne(
        [&] {
            qxtest::Library library;
            for (int round = 0; round < 10; ++round) {
                if (!library.Load(path)) return 2;
                std::atomic<bool> go{false};
                int status = 255;
                std::thread forker = ForkIntoAPidNamespace(
                    [&] {
                        EndAfter(5);  // a first call that never returns
                        return library.DllCanUnloadNow() == S_OK ? 0 : 1;
                    },
                    status, &go, round * 1000);
                go = true;
                (void)library.DllCanUnloadNow();
                forker.join();
                library.Unload();
                if (status != 0) return status == 128 + SIGALRM ? 3 : status;
            }
            return 0;
        },
        120);
    if (code == -1) GTEST_SKIP() << "no user and pid namespaces here";
    EXPECT_EQ(code, 0) << (code == 3 ? "the helper hung" : code == 1 ? "the helper answered wrong" : "the rounds did not end");
}

// A thread is known by its kernel id and the generation it first called in:
// in a child forked into a pid namespace of its own the ids start again, and
// a thread born there with the id the forking thread had in its parent is
// another thread. Neither takes the other's locks for its own.
TEST(OsLocks, AForkChildsThreadWithTheIdTheForkingThreadHadIsAnother) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "this sanitizer starts no thread in a fork child of threads";
#endif
    if (!SystemClearsAPageInAChild())
        GTEST_SKIP() << "this system clears no page in a child (an emulator): only the process id tells one here";
    static OsOwnedLock lock, other;
    // In the child, pid 1 of its namespace, on the thread that forked: 0 when
    // all is right.
    static const auto look = [](uint32_t forkerId) {
        EndAfter(20);
        if (lock.DepthHere() != 2) return 1;
        // Ids in a new namespace are given in turn: one of the first threads
        // gets the forking thread's.
        for (int i = 0; i < 100; ++i) {
            int answer = -1;
            std::thread([&] {
                if (OsCurrentThreadId() != forkerId) return;
                answer = !lock.HeldHere() && !lock.TryLockFree() && lock.Lock(0) == OS_WAIT_TIMEOUT && !lock.Unlock() &&
                                 other.Lock(0) == OS_WAIT_OBJECT_0
                             ? 0
                             : 2;
            }).join();
            if (answer == 0)  // that thread ended holding `other`
                return !other.HeldHere() && other.Lock(0) == OS_WAIT_TIMEOUT && lock.Unlock() && lock.Unlock() ? 0 : 3;
            if (answer != -1) return answer;
        }
        return 4;
    };
    const int code = AsProcessIdOne([] {
        int status = 255;
        std::thread([&] {
            lock.Lock(), lock.Lock();
            const uint32_t id = OsCurrentThreadId();
            if (unshare(CLONE_NEWPID) == 0) {
                const pid_t child = fork();
                if (child == 0) EndChild(look(id));
                int s = -1;
                if (child > 0 && waitpid(child, &s, 0) == child) status = WIFEXITED(s) ? WEXITSTATUS(s) : 128 + WTERMSIG(s);
            }
            lock.Unlock(), lock.Unlock();
        }).join();
        return status;
    });
    if (code == -1) GTEST_SKIP() << "no user and pid namespaces here";
    static const char* const kWrong[] = {"",
                                         "the forking thread lost its locks",
                                         "the thread with its id took the forking thread's lock for its own",
                                         "the forking thread took the other thread's lock for its own",
                                         "no thread of the child got the forking thread's id"};
    EXPECT_EQ(code, 0) << (code >= 1 && code <= 4 ? kWrong[code] : "the child did not end");
}

// ---------------------------------------------------------------------------
// Context, GUIDs, debug output
// ---------------------------------------------------------------------------
TEST(OsContext, GuidsInTheWindowsContext) {
    ASSERT_EQ(QxCurrentCtrlBase(), nullptr);
    EXPECT_FALSE(IsRealtimeContext()) << "without a control base every thread is ordinary";
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        GUID g{};
        ASSERT_TRUE(GuidCreate(&g));
        EXPECT_EQ(g.Data3 >> 12, 4) << "version 4";
        EXPECT_EQ(g.Data4[0] & 0xC0, 0x80) << "RFC 4122 variant";
        seen.insert(qxtest::GuidText(g));
    }
    EXPECT_EQ(seen.size(), 100u);
    EXPECT_FALSE(GuidCreate(nullptr));
}

TEST(OsContext, RealtimeThreadsGetNoGuid) {
    HostedFramework fw;
    EXPECT_FALSE(IsRealtimeContext());
    qxtest::RealtimeServices::SetThreadWindowsContext(0);
    EXPECT_TRUE(IsRealtimeContext());
    GUID g{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
    const GUID before = g;
    EXPECT_FALSE(GuidCreate(&g));
    EXPECT_TRUE(g == before) << "nothing written";
    qxtest::RealtimeServices::SetThreadWindowsContext(1);
    EXPECT_TRUE(GuidCreate(&g));
}

TEST(OsContext, DebugTraceLines) {
    DebugTraceSink previous = SetDebugTraceSink(CaptureTrace);
    {
        std::lock_guard<std::mutex> lk(g_traceLock);
        g_traces.clear();
    }
    DebugTrace(u"value %d of %s\n", 7, u"x");
    std::u16string threadPrefix;
    std::thread([&] {
        threadPrefix = u"0x" + Hex16(OsCurrentThreadId()) + u":";
        DebugTrace(u"other");
    }).join();
    std::u16string longText(3000, u'L');
    DebugTrace(u"%s", longText.c_str());
    {
        HostedFramework fw;
        qxtest::RealtimeServices::SetThreadWindowsContext(0);
        DebugTrace(u"cycle %u", 3u);
        qxtest::RealtimeServices::SetThreadWindowsContext(1);
    }
    SetDebugTraceSink(previous);

    std::lock_guard<std::mutex> lk(g_traceLock);
    ASSERT_EQ(g_traces.size(), 4u);
    EXPECT_EQ(g_traces[0], u"0x" + Hex16(OsCurrentThreadId()) + u":value 7 of x\n");
    EXPECT_EQ(g_traces[1], threadPrefix + u"other");
    EXPECT_EQ(g_traces[2].size(), QX_DEBUG_TRACE_MAX - 1) << "cut to the line size";
    EXPECT_EQ(g_traces[2].substr(0, 2), u"0x");
    EXPECT_EQ(g_traces[3], u"RT:cycle 3");
}

TEST(OsContext, DebugTraceCutKeepsWholeCharacters) {
    std::u16string pairs;
    for (int i = 0; i < 600; ++i) pairs += u"\U0001F600";
    const std::u16string prefix = u"0x" + Hex16(OsCurrentThreadId()) + u":";
    // Each lead moves the cut by one unit, onto either half of a pair.
    for (size_t lead = 0; lead < 4; ++lead) {
        const std::u16string message = std::u16string(lead, u'A') + pairs;
        const std::u16string full = prefix + message;
        SCOPED_TRACE(testing::Message() << "lead " << lead);
        DebugTraceSink previous = SetDebugTraceSink(CaptureTrace);
        {
            std::lock_guard<std::mutex> lk(g_traceLock);
            g_traces.clear();
        }
        DebugTrace(u"%s", message.c_str());
        SetDebugTraceSink(previous);
        std::u16string line;
        {
            std::lock_guard<std::mutex> lk(g_traceLock);
            ASSERT_EQ(g_traces.size(), 1u);
            line = g_traces[0];
        }
        const bool cutInPair = (prefix.size() + lead) % 2 == 0;
        EXPECT_EQ(line.size(), QX_DEBUG_TRACE_MAX - (cutInPair ? 2 : 1));
        EXPECT_EQ(full.compare(0, line.size(), line), 0);
        char text[QX_DEBUG_TRACE_MAX * 3];
        ptrdiff_t n = OsWideToUtf8(line.c_str(), line.size(), text, sizeof text);
        ASSERT_GE(n, 0) << "whole characters only";

        // The default sink writes it, a line of its own.
        SetDebugTraceSink(nullptr);
        testing::internal::CaptureStderr();
        DebugTrace(u"%s", message.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(text, static_cast<size_t>(n)) + "\n");
        SetDebugTraceSink(previous);
    }
}

// ---------------------------------------------------------------------------
// Module information, time stamps, allocation, counted text
// ---------------------------------------------------------------------------
TEST(OsServices, OwnModuleInfo) {
    char name[64], path[512];
    uint64_t base = 0;
    uint32_t size = 0;
    ASSERT_EQ(GetOwnModuleInfo(name, sizeof name, &base, &size, path, sizeof path), 1u);
    EXPECT_STREQ(name, "qxtest_framework");
    EXPECT_NE(base, 0u);
    EXPECT_GT(size, 0u);
    std::string full = path;
    ASSERT_GT(full.size(), 17u);
    EXPECT_EQ(full.substr(full.size() - 17), "/qxtest_framework");

    char shortName[5];
    ASSERT_EQ(GetOwnModuleInfo(shortName, sizeof shortName, nullptr, nullptr, nullptr, 0), 1u);
    EXPECT_STREQ(shortName, "qxte");

    char direct[512];
    ASSERT_EQ(GetOwnModuleInfo(nullptr, 0, nullptr, nullptr, direct, sizeof direct), 1u);
    EXPECT_EQ(std::string(direct), full);
}

TEST(OsServices, TimeStamps) {
    uint64_t frequency = 0;
    uint64_t a = PerfCounter(&frequency);
    EXPECT_EQ(frequency, 1000000000u);
    EXPECT_GE(PerfCounter(nullptr), a);

    uint64_t ft = 0;
    const int64_t before = static_cast<int64_t>(std::time(nullptr));
    ASSERT_EQ(SystemTimeAsFileTime(&ft), 1u);
    const int64_t after = static_cast<int64_t>(std::time(nullptr));
    int64_t seconds = static_cast<int64_t>((ft - QX_FILETIME_1970) / 10000000);
    // Between the two reads, however long the machine took in between (the
    // system's second may trail the precise clock by a tick).
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after + 1);
    EXPECT_EQ(SystemTimeAsFileTime(nullptr), 0u);

    uint64_t t0 = TickCount100ns();
    EXPECT_EQ(t0 % 10000, 0u) << "whole milliseconds";
    auto start = Clock::now();
    BusyWaitMicroseconds(3000);
    EXPECT_GE(Clock::now() - start, std::chrono::microseconds(3000));
    EXPECT_GE(TickCount100ns() - t0, 20000u);

    struct {
        uint64_t t0, t1;
        int64_t limit;
        bool after;
    } cases[] = {{0, 10, 5, true}, {0, 5, 5, false}, {10, 0, -20, true}, {~0ull, 5, 5, true}, {5, ~0ull, 0, false}};
    for (const auto& c : cases) EXPECT_EQ(TimeIsAfter(c.t0, c.t1, c.limit), c.after) << c.t0 << " " << c.t1;
}

TEST(OsServices, AllocateWithRetries) {
    EXPECT_EQ(OsMemAllocateMultiTry(0, 10, 3), nullptr);
    void* p = OsMemAllocateMultiTry(64, 10, 0);
    ASSERT_NE(p, nullptr);
    std::free(p);
#if !defined(__SANITIZE_ADDRESS__)
    // A size the heap refuses: every round waits its full time.
    auto start = Clock::now();
    EXPECT_EQ(OsMemAllocateMultiTry(static_cast<size_t>(-1) - 4096, 10, 2), nullptr);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
#endif
}

TEST(OsServices, WideToCountedNarrowText) {
    CountedWString source(u"h\u00e9");
    CountedString allocated{};
    ASSERT_EQ(WideToAnsiCountedString(&allocated, &source, true), 0u);
    EXPECT_EQ(allocated.length, 3);
    EXPECT_EQ(allocated.capacity, 4);
    EXPECT_STREQ(allocated.buffer, "h\xc3\xa9");
    FreeCountedString(&allocated);
    EXPECT_EQ(allocated.buffer, nullptr);
    EXPECT_EQ(allocated.capacity, 0);

    char storage[6];
    std::memset(storage, '#', sizeof storage);
    CountedString fixed{0, 4, storage};
    CountedWString four(u"abcd");
    ASSERT_EQ(WideToAnsiCountedString(&fixed, &four, false), 0u);
    EXPECT_EQ(fixed.length, 4);
    EXPECT_EQ(std::string(storage, 4), "abcd");
    EXPECT_EQ(storage[4], '#') << "no room for the NUL: none written";

    CountedWString five(u"abcde");
    std::memset(storage, '#', sizeof storage);
    EXPECT_EQ(WideToAnsiCountedString(&fixed, &five, false), QX_STATUS_UNSUCCESSFUL);
    EXPECT_EQ(storage[0], '#');

    CountedWString empty;
    CountedString none{};
    ASSERT_EQ(WideToAnsiCountedString(&none, &empty, true), 0u);
    EXPECT_EQ(none.length, 0);
    EXPECT_STREQ(none.buffer, "");
    FreeCountedString(&none);

    EXPECT_EQ(IsRegistryWriteAllowed(), 1u);
}

// ---------------------------------------------------------------------------
// Sets, a process's end and what a fork child keeps
// ---------------------------------------------------------------------------

namespace {
// `count` threads asleep in a wait on the event; each one let go counts.
struct Sleepers {
    Sleepers(OsHandle e, int count) : ids(count) {
        for (auto& id : ids)
            threads.emplace_back([this, e, &id] {
                id = OsCurrentThreadId();
                if (OsWaitForHandle(e, 60000) == OS_WAIT_OBJECT_0) ++released;
            });
    }
    bool Asleep() {
        for (auto& id : ids)
            if (!SleepsSoon(id)) return false;
        return true;
    }
    void Join() {
        for (auto& t : threads) t.join();
        threads.clear();
    }
    ~Sleepers() { Join(); }  // after a failed check: their waits end within a minute
    std::vector<std::atomic<uint32_t>> ids;
    std::atomic<int> released{0};
    std::vector<std::thread> threads;
};
}  // namespace

// Each set of an auto-reset event lets one waiter go while one waits, also a
// set that comes before the waiter the first one let go has woken; a set
// with nobody waiting leaves the event signalled, for one wait.
TEST(OsEvents, EachSetOfAnAutoResetEventReleasesOneWaiter) {
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        OsHandle e = OsCreateEvent(false, false);
        ASSERT_NE(e, nullptr);
        Sleepers two(e, 2);
        ASSERT_TRUE(two.Asleep());
        EXPECT_TRUE(OsSetEvent(e));
        EXPECT_TRUE(OsSetEvent(e));
        two.Join();
        EXPECT_EQ(two.released.load(), 2) << "a set was lost";
        EXPECT_EQ(OsWaitForHandle(e, 0), OS_WAIT_TIMEOUT) << "each set was taken by its waiter";
        EXPECT_TRUE(OsSetEvent(e));
        EXPECT_TRUE(OsSetEvent(e));
        EXPECT_EQ(OsWaitForHandle(e, 0), OS_WAIT_OBJECT_0);
        EXPECT_EQ(OsWaitForHandle(e, 0), OS_WAIT_TIMEOUT) << "sets with nobody waiting signal once";
        OsCloseHandle(e);
    }
}

// A process that ends while its threads take locks ends normally: nothing
// those threads can still reach is unmapped at its end. One thread reads the
// generation's word through the address it read once, as a lock's road may
// be holding it when the process's end begins.
TEST(OsThreads, AProcessEndsNormallyWhileItsThreadsTakeLocks) {
    (void)OsProcessGeneration();
    std::atomic<uint64_t>* word = os_detail::g_wipedGeneration.load();
    for (int run = 0; run < 20; ++run) {
        std::fflush(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(60);
            static OsOwnedLock lock;
            static OsCriticalSection section;
            static std::atomic<int> going{0};
            OsInitializeCriticalSection(&section);
            std::thread([word] {
                for (uint64_t sum = 0;; sum += word ? word->load() : 0) {
                    lock.Lock();
                    ++going;
                    lock.Unlock();
                }
            }).detach();
            std::thread([] {
                for (;;) {
                    OsEnterCriticalSection(&section);
                    ++going;
                    OsLeaveCriticalSection(&section);
                    (void)OsProcessGeneration();
                }
            }).detach();
            while (going.load() < 1000) std::this_thread::yield();
            std::exit(0);  // the process's end runs with both threads in their loops
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "run " << run << " ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

namespace {
// Runs `f` on a platform thread and answers what it answered; false when the
// thread did not end within a minute.
bool OnAPlatformThread(std::function<bool()> f) {
    struct Job {
        std::function<bool()> f;
        std::atomic<bool> ok{false};
    } job{std::move(f)};
    OsHandle t = OsCreateThread(
        [](void* c) -> uint32_t {
            auto* j = static_cast<Job*>(c);
            j->ok = j->f();
            return 0;
        },
        &job);
    if (!t) return false;
    const bool ended = OsWaitForHandle(t, 60000) == OS_WAIT_OBJECT_0;
    OsCloseHandle(t);
    return ended && job.ok;
}

// Runs `f` on a platform thread that knows its own handle.
OsHandle g_forkerHandle = nullptr;
struct ForkerJob {
    std::function<void()> f;
    bool Run() {
        go = OsCreateEvent(true, false);
        g_forkerHandle = OsCreateThread(
            [](void* c) -> uint32_t {
                auto* j = static_cast<ForkerJob*>(c);
                OsWaitForHandle(j->go, 60000);
                j->f();
                return 0;
            },
            this);
        if (!g_forkerHandle) return false;
        OsSetEvent(go);  // the handle is known by now
        const bool ended = OsWaitForHandle(g_forkerHandle, 60000) == OS_WAIT_OBJECT_0;
        OsCloseHandle(g_forkerHandle);
        OsCloseHandle(go);
        return ended;
    }
    OsHandle go = nullptr;
};

// The thread that forks: this test's, a thread of the C++ library's, the main
// thread of a fork child, or a platform thread.
enum class Forker { Main, PlatformThread, StdThread, ForkChild };

// Runs forkAndLook, which forks and leaves its child's status in `status`, on
// the forker; false when the forker did not run it to its end.
bool ForkOn(Forker forker, const std::function<void()>& forkAndLook, int& status) {
    switch (forker) {
        case Forker::PlatformThread: {
            ForkerJob job{forkAndLook};
            return job.Run();
        }
        case Forker::StdThread:
            std::thread(forkAndLook).join();
            return true;
        case Forker::ForkChild: {
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                alarm(60);
                forkAndLook();
                EndChild(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
            }
            return pid > 0 && waitpid(pid, &status, 0) == pid;
        }
        case Forker::Main:
            forkAndLook();
            return true;
    }
    return false;
}
}  // namespace

// In a fork child the thread that forked keeps the locks and mutexes it held,
// at their depth, also against the threads it starts there: their timed
// waits answer 0x102 at their time, and its releases free them. What another
// thread of the parent held is taken over (0x80). The child counts none of
// its parent's readers of a readers-writer lock, the forking thread's among
// them: a writer of the child's goes in. A wait in the child for the handle
// of the thread that forked (a platform thread) waits: that thread is there.
TEST(OsLocks, WhatTheForkingThreadHeldInAForkChild) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "this sanitizer starts no thread in a fork child of threads";
#endif
    static OsOwnedLock lock;
    static OsOwnedLock other;
    static OsHandle mutex = nullptr;
    static RwLock rw;
    ASSERT_TRUE(MutexCreate(&mutex));
    ASSERT_TRUE(rw.Init());
    std::atomic<bool> holding{false}, letGo{false};
    std::thread holder;
    static OsHandle event = OsCreateEvent(false, false);
    std::thread sleeper;
    std::atomic<uint32_t> sleeperId{0};
    const auto holdTwice = [] { lock.Lock(), lock.Lock(); };
    const auto keptAtDepth2 = [] {
        return OnAPlatformThread([] { return !lock.TryLockFree() && lock.Lock(50) == OS_WAIT_TIMEOUT; }) &&
               lock.DepthHere() == 2 && lock.Unlock() && lock.Unlock() && !lock.Unlock() &&
               OnAPlatformThread([] { return lock.Lock(0) == OS_WAIT_OBJECT_0 && lock.Unlock(); });
    };
    const auto releaseTwice = [] { lock.Unlock(), lock.Unlock(); };
    static const char* const kBesideASleeper = "an owned lock at depth 2 a thread of the parent's sleeps on";
    const struct {
        const char* what;
        Forker forker;
        std::function<void()> hold;   // by the thread that forks, before it forks
        std::function<bool()> child;  // in the child, on the thread that forked
        std::function<void()> release;
    } cases[] = {
        {"an owned lock at depth 2", Forker::Main, [] { lock.Lock(), lock.Lock(); },
         [] {
             return OnAPlatformThread([] { return !lock.TryLockFree() && lock.Lock(50) == OS_WAIT_TIMEOUT; }) &&
                    lock.DepthHere() == 2 && lock.Unlock() && lock.Unlock() && !lock.Unlock() &&
                    OnAPlatformThread([] { return lock.Lock(0) == OS_WAIT_OBJECT_0 && lock.Unlock(); });
         },
         [] { lock.Unlock(), lock.Unlock(); }},
        {"an owned lock at depth 2, forked from a thread of the C++ library's", Forker::StdThread, holdTwice,
         keptAtDepth2, releaseTwice},
        {"an owned lock at depth 2, forked in a fork child", Forker::ForkChild, holdTwice, keptAtDepth2,
         releaseTwice},
        {kBesideASleeper, Forker::Main,
         [&] {
             holdTwice();
             sleeper = std::thread([&] {
                 sleeperId = OsCurrentThreadId();
                 if (lock.Lock() == OS_WAIT_OBJECT_0) lock.Unlock();
             });
             (void)SleepsSoon(sleeperId);
         },
         keptAtDepth2,
         [&] {
             releaseTwice();
             sleeper.join();
         }},
        {"an owned lock at depth 2, against a thread of the C++ library's started after an event's wait",
         Forker::Main, holdTwice,
         [] {
             if (!OsSetEvent(event) || OsWaitForHandle(event, 0) != OS_WAIT_OBJECT_0) return false;
             bool refused = false;
             std::thread([&] { refused = !lock.TryLockFree() && lock.Lock(50) == OS_WAIT_TIMEOUT; }).join();
             return refused && lock.Unlock() && lock.Unlock();
         },
         releaseTwice},
        {"a mutex at depth 2", Forker::Main,
         [] { WaitForHandle(mutex, 0), WaitForHandle(mutex, 0); },
         [] {
             return OnAPlatformThread([] { return WaitForHandle(mutex, 50) == OS_WAIT_TIMEOUT; }) &&
                    OsReleaseMutex(mutex) && OsReleaseMutex(mutex) && !OsReleaseMutex(mutex) &&
                    OnAPlatformThread([] { return WaitForHandle(mutex, 0) == OS_WAIT_OBJECT_0 && OsReleaseMutex(mutex); });
         },
         [] { OsReleaseMutex(mutex), OsReleaseMutex(mutex); }},
        {"a lock another thread of the parent's held", Forker::Main,
         [&] {
             holder = std::thread([&] {
                 other.Lock();
                 holding = true;
                 while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                 other.Unlock();
             });
             while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(1));
         },
         [] { return other.Lock(50) == OS_WAIT_ABANDONED && other.Unlock() && !other.Unlock(); },
         [&] {
             letGo = true;
             holder.join();
         }},
        {"a read hold of a readers-writer lock", Forker::Main, [] { rw.ReadLock(); },
         [] {
             return OnAPlatformThread([] {
                 rw.WriteLock();
                 rw.WriteUnlock();
                 return true;
             });
         },
         [] { rw.ReadUnlock(); }},
        {"its own handle, a platform thread's", Forker::PlatformThread, [] {},
         [] { return OsWaitForHandle(g_forkerHandle, 50) == OS_WAIT_TIMEOUT; }, [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.what == kBesideASleeper && !SystemClearsAPageInAChild()) {
            std::printf("skipped: %s (the emulator starts no thread in a child forked beside a sleeping thread)\n", c.what);
            continue;
        }
        int status = -1;
        auto forkAndLook = [&] {
            c.hold();
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                alarm(60);
                EndChild(c.child() ? 0 : 1);
            }
            if (pid > 0) waitpid(pid, &status, 0);
            c.release();
        };
        ASSERT_TRUE(ForkOn(c.forker, forkAndLook, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_TRUE(lock.TryLockFree() && lock.Unlock()) << "the parent's are free again";
    EXPECT_EQ(WaitForHandle(mutex, 0), OS_WAIT_OBJECT_0);
    OsReleaseMutex(mutex);
    rw.WriteLock();
    rw.WriteUnlock();
    rw.Destroy();
    HandleClose(mutex);
}

// A thread the forking thread starts in a fork child with the C++ library
// finds what the forking thread holds there held (its waits time out), and
// finds the forking thread's own handle (a platform thread's) not signalled,
// whatever the forking thread's first call of these objects in the child:
// one it held from the parent taken again, released once or looked at, or
// another one taken there. From a process that never had another thread, a
// fork child of threads, and a thread of the C++ library's or the platform's.
TEST(OsLocks, AThreadStartedInAForkChildFindsWhatTheForkingThreadHolds) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "this sanitizer starts no thread in a fork child of threads";
#endif
    // Before any thread of this test: a process run for this test alone (as
    // ctest runs each) has had none.
    const bool neverThreaded = __libc_single_threaded != 0;
    static OsOwnedLock lock;  // held from the parent at depth 2, as is the mutex
    static OsOwnedLock other;
    static OsCriticalSection section;
    OsInitializeCriticalSection(&section);
    static OsHandle mutex = OsCreateMutex(false);
    static OsHandle event = OsCreateEvent(false, false);
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(event, nullptr);
    const struct {
        const char* what;
        std::function<bool()> first;  // by the forking thread, first in the child
        int lockDepth = 2, mutexDepth = 2;
        bool inSection = false;
    } ways[] = {
        {"takes a free critical section", [] { return OsEnterCriticalSection(&section), true; }, 2, 2, true},
        {"takes the lock once more and releases it once", [] { return lock.Lock() == OS_WAIT_OBJECT_0 && lock.Unlock(); }},
        {"releases the lock once", [] { return lock.Unlock(); }, 1},
        {"asks how often it holds the lock", [] { return lock.DepthHere() == 2; }},
        {"tries to take the lock as a free one", [] { return !lock.TryLockFree(); }},
        {"takes and releases another lock", [] { return other.Lock() == OS_WAIT_OBJECT_0 && other.Unlock(); }},
        {"waits for the mutex once more and releases it", [] {
             return WaitForHandle(mutex, 0) == OS_WAIT_OBJECT_0 && OsReleaseMutex(mutex);
         }},
        {"releases the mutex once", [] { return OsReleaseMutex(mutex); }, 2, 1},
        {"sets and resets an event", [] { return OsSetEvent(event) && OsResetEvent(event); }},
        {"asks its thread id", [] { return OsCurrentThreadId() == static_cast<uint32_t>(gettid()); }},
    };
    const struct {
        const char* what;
        Forker forker;
    } forkers[] = {{"forked by a process that never had another thread", Forker::Main},
                   {"forked by a fork child of threads", Forker::ForkChild},
                   {"forked by a thread of the C++ library's", Forker::StdThread},
                   {"forked by a platform thread", Forker::PlatformThread}};
    for (const auto& f : forkers) {
        SCOPED_TRACE(f.what);
        if (f.forker == Forker::Main && !neverThreaded) {
            std::printf("skipped: %s (this process has had other threads: run this test alone)\n", f.what);
            continue;
        }
        for (const auto& w : ways) {
            SCOPED_TRACE(w.what);
            int status = -1;
            // In the child, on the thread that forked: 0 when all is right.
            auto child = [&] {
                if (!w.first()) return 1;
                bool refused = false;
                std::thread([&] {
                    refused = !lock.TryLockFree() && lock.Lock(0) == OS_WAIT_TIMEOUT &&
                              WaitForHandle(mutex, 0) == OS_WAIT_TIMEOUT &&
                              (!w.inSection || section.lock.Lock(0) == OS_WAIT_TIMEOUT) &&
                              (f.forker != Forker::PlatformThread || OsWaitForHandle(g_forkerHandle, 0) == OS_WAIT_TIMEOUT);
                }).join();
                if (!refused) return 2;
                bool released = !w.inSection || (OsLeaveCriticalSection(&section), true);
                for (int i = 0; i < w.lockDepth; ++i) released = lock.Unlock() && released;
                for (int i = 0; i < w.mutexDepth; ++i) released = OsReleaseMutex(mutex) && released;
                if (!released || lock.Unlock() || OsReleaseMutex(mutex)) return 3;
                bool taken = false;
                std::thread([&] {
                    taken = lock.Lock(0) == OS_WAIT_OBJECT_0 && lock.Unlock() &&
                            WaitForHandle(mutex, 0) == OS_WAIT_OBJECT_0 && OsReleaseMutex(mutex);
                }).join();
                return taken ? 0 : 4;
            };
            auto forkAndLook = [&] {
                lock.Lock(), lock.Lock();
                WaitForHandle(mutex, 0), WaitForHandle(mutex, 0);
                std::fflush(nullptr);
                const pid_t pid = fork();
                if (pid == 0) {
                    alarm(60);
                    EndChild(child());
                }
                if (pid > 0) waitpid(pid, &status, 0);
                lock.Unlock(), lock.Unlock();
                OsReleaseMutex(mutex), OsReleaseMutex(mutex);
            };
            ASSERT_TRUE(ForkOn(f.forker, forkAndLook, status));
            static const char* const kWrong[] = {"", "the first call answered wrong",
                                                 "the new thread took over what the forking thread holds",
                                                 "the forking thread's releases did not match its depth",
                                                 "released, they were not free", "the child was ended by a signal"};
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 0) << kWrong[std::min(WEXITSTATUS(status), 5)];
        }
    }
    EXPECT_TRUE(lock.TryLockFree() && lock.Unlock()) << "the parent's are free again";
    EXPECT_EQ(WaitForHandle(mutex, 0), OS_WAIT_OBJECT_0);
    OsReleaseMutex(mutex);
}

// A fork child's copy of a platform thread of its parent's that had not
// ended is freed at its last close there: that thread is not there to give
// its own reference back. The forking thread's copy stays while that thread
// runs; a close before its first call there, when it is not yet known which
// copy is its, frees another thread's copy at that call.
TEST(OsThreads, AForkChildFreesItsCopiesOfItsParentsThreadsAtTheirLastClose) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "this sanitizer starts no thread in a fork child of threads";
#endif
    ThreadJob running;
    EventInit(&running.go, 1, 1);
    static OsHandle thread = nullptr;
    thread = ThreadCreate(&ThreadJob::Run, &running);
    ASSERT_NE(thread, nullptr);
    const struct {
        const char* what;
        Forker forker;
        bool closedByANewThread;  // started before the forking thread's first call, else by the forking thread
        bool forkersOwn;          // the handle of the forking thread (a platform thread), else of the running thread
        int freedAtTheClose;
        int freedAtTheForkersFirstCall;
    } cases[] = {
        {"a running thread's, closed by the forking thread", Forker::Main, false, false, 1, 1},
        {"a running thread's, closed before the forking thread's first call", Forker::Main, true, false, 0, 1},
        {"a running thread's, closed by a forking thread that had made no call before", Forker::StdThread, false, false, 1, 1},
        {"the forking thread's own, closed by it", Forker::PlatformThread, false, true, 0, 0},
        {"the forking thread's own, closed before its first call", Forker::PlatformThread, true, true, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.closedByANewThread && !SystemClearsAPageInAChild()) {
            std::printf("skipped: %s (the emulator starts no thread in a child forked beside a sleeping thread)\n", c.what);
            continue;
        }
        int status = -1;
        auto forkAndLook = [&] {
            std::fflush(nullptr);
            const pid_t pid = fork();
            if (pid == 0) {
                alarm(60);
                const OsHandle closed = c.forkersOwn ? g_forkerHandle : thread;
                const uint32_t before = os_detail::ObjectsAlive();
                if (c.closedByANewThread)
                    std::thread([closed] { OsCloseHandle(closed); }).join();
                else
                    OsCloseHandle(closed);
                const uint32_t atTheClose = before - os_detail::ObjectsAlive();
                (void)OsCurrentThreadId();  // a first call, where the close was not
                const uint32_t atTheFirstCall = before - os_detail::ObjectsAlive();
                EndChild(atTheClose == uint32_t(c.freedAtTheClose) && atTheFirstCall == uint32_t(c.freedAtTheForkersFirstCall) ? 0 : 1);
            }
            if (pid > 0) waitpid(pid, &status, 0);
        };
        ASSERT_TRUE(ForkOn(c.forker, forkAndLook, status));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "copies freed at the wrong time, or not at all: " << status;
    }
    EventSet(&running.go);
    EXPECT_EQ(ThreadWait(thread, 60000), OS_WAIT_OBJECT_0);
    HandleClose(thread);
    EventClose(&running.go);
}

// Where the system clears a page in a child one load tells a child: a lock,
// a critical section and a mutex taken free or again and released make no
// system call, in a fork child too once its thread has made its first call.
TEST(OsLocks, TakenFreeOrAgainAndReleasedTheyMakeNoSystemCall) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "this sanitizer's own bookkeeping may call the system";
#endif
    if (!SystemClearsAPageInAChild())
        GTEST_SKIP() << "this system clears no page in a child (an emulator): the process id tells one here";
    OsOwnedLock lock;
    OsCriticalSection section;
    OsInitializeCriticalSection(&section);
    const OsHandle mutex = OsCreateMutex(false);
    ASSERT_NE(mutex, nullptr);
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        if (lock.Lock() != OS_WAIT_OBJECT_0 || !lock.Unlock()) EndChild(1);
        // From here on any system call but read, write and exit ends the child.
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) EndChild(2);
        bool right = true;
        for (int i = 0; i < 1000; ++i) {
            right = right && lock.Lock() == OS_WAIT_OBJECT_0 && lock.Lock() == OS_WAIT_OBJECT_0 && lock.HeldHere() &&
                    lock.Unlock() && lock.Unlock() && !lock.Unlock() && lock.TryLockFree() && lock.Unlock();
            OsEnterCriticalSection(&section);
            OsEnterCriticalSection(&section);
            OsLeaveCriticalSection(&section);
            OsLeaveCriticalSection(&section);
            right = right && OsWaitForHandle(mutex, 0) == OS_WAIT_OBJECT_0 && OsReleaseMutex(mutex);
        }
        syscall(SYS_exit, right ? 0 : 3);
    }
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "a system call" : "answered wrong") << ": " << status;
    OsCloseHandle(mutex);
    OsDeleteCriticalSection(&section);
}

// A fork child counts none of its parent's threads asleep on a lock or an
// event: the lock's count of them reads 0 there, and where the system clears
// a page a set there wakes nobody with a system call.
TEST(OsLocks, AForkChildCountsNoneOfItsParentsSleepers) {
    // Made per run: the event is closed at the end.
    OsOwnedLock lock;
    const OsHandle event = OsCreateEvent(false, false);
    ASSERT_NE(event, nullptr);
    const struct {
        const char* what;
        bool onTheLock;  // else on the event
        std::function<bool()> child;
    } cases[] = {
        {"the count of a lock's sleepers", true, [&lock] { return lock.Waiters() == 0; }},
        {"sets of an event",
         false,
         [event] {
             (void)OsCurrentThreadId();  // the child's first call asks the system
             // From here on any system call but read, write and exit ends the child.
             if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) return false;
             for (int i = 0; i < 3; ++i) (void)OsSetEvent(event);
             syscall(SYS_exit, 0);
             return false;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
#if defined(__SANITIZE_THREAD__)
        const bool systemCallsTold = false;  // this sanitizer's own bookkeeping may call the system
#else
        const bool systemCallsTold = SystemClearsAPageInAChild();  // else the process id tells a child
#endif
        if (!c.onTheLock && !systemCallsTold) {
            std::printf("skipped: %s (a call here may ask the system)\n", c.what);
            continue;
        }
        lock.Lock();
        std::atomic<uint32_t> id{0};
        std::thread sleeper([&] {
            id = OsCurrentThreadId();
            if (!c.onTheLock) {
                (void)OsWaitForHandle(event, 60000);
            } else if (lock.Lock(60000) == OS_WAIT_OBJECT_0) {
                lock.Unlock();
            }
        });
        ASSERT_TRUE(SleepsSoon(id));
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(60);
            EndChild(c.child() ? 0 : 1);
        }
        int status = -1;
        const bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
        lock.Unlock();
        if (!c.onTheLock) OsSetEvent(event);
        sleeper.join();
        ASSERT_TRUE(waited);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL ? "a set woke with a system call" : "the child counted its parent's sleeper")
            << ": " << status;
    }
    OsCloseHandle(event);
}

// The threads a fork child starts count their first uses on words its parent
// stamped, all at once: each use is counted once, the last drop alone says
// so, and a lock's sleepers (a parent's one asleep there too) read as the
// child's alone while they sleep and none once they are gone.
TEST(OsLocks, AForkChildsThreadsCountTheirFirstUsesOnceEach) {
#if defined(__SANITIZE_THREAD__)
    std::printf("skipped: threads started in a fork child (the sanitizer cannot follow them there)\n");
    return;
#endif
    if (!SystemClearsAPageInAChild()) {
        std::printf("skipped: threads started in a fork child beside a parent's sleeper (the emulator)\n");
        return;
    }
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    OsUseCount counts[kRounds];
    for (OsUseCount& c : counts)
        for (int i = 0; i < 3; ++i) c.Add();  // the parent's uses, never ended
    static OsOwnedLock lock;
    lock.Lock();
    std::atomic<uint32_t> id{0};
    std::thread parentsSleeper([&] {
        id = OsCurrentThreadId();
        if (lock.Lock(60000) == OS_WAIT_OBJECT_0) lock.Unlock();
    });
    ASSERT_TRUE(SleepsSoon(id));
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        // Uses: every round each thread adds at once on a fresh word, then
        // drops; the counts after all adds and the last drops are noted.
        std::atomic<int> wrongCounts{0}, lastDrops{0};
        std::barrier added(kThreads), dropped(kThreads);
        std::vector<std::thread> users;
        for (int t = 0; t < kThreads; ++t)
            users.emplace_back([&] {
                for (OsUseCount& c : counts) {
                    c.Add();
                    added.arrive_and_wait();
                    if (c.Count() != kThreads) ++wrongCounts;
                    added.arrive_and_wait();
                    if (c.Drop()) ++lastDrops;
                    dropped.arrive_and_wait();
                    if (c.Count() != 0) ++wrongCounts;
                }
            });
        for (std::thread& u : users) u.join();
        if (wrongCounts != 0 || lastDrops != kRounds) EndChild(1);
        // Sleepers: the lock is the forking thread's here (it held it).
        if (lock.Lock() != OS_WAIT_OBJECT_0 || lock.Waiters() != 0) EndChild(2);
        std::vector<std::thread> sleepers;
        for (int t = 0; t < kThreads; ++t)
            sleepers.emplace_back([] {
                if (lock.Lock(60000) == OS_WAIT_OBJECT_0) lock.Unlock();
            });
        while (lock.Waiters() < kThreads) std::this_thread::yield();
        const uint32_t asleep = lock.Waiters();
        lock.Unlock();
        lock.Unlock();
        for (std::thread& s : sleepers) s.join();
        EndChild(asleep != kThreads ? 3 : lock.Waiters() != 0 ? 4 : 0);
    }
    int status = -1;
    const bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
    const uint32_t parentsAsleep = lock.Waiters();
    lock.Unlock();
    parentsSleeper.join();
    ASSERT_TRUE(waited);
    EXPECT_EQ(parentsAsleep, 1u) << "the parent's count of its sleeper";
    EXPECT_EQ(lock.Waiters(), 0u);
    for (OsUseCount& c : counts) EXPECT_EQ(c.Count(), 3u) << "the parent's uses";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "1 uses miscounted, 2-4 sleepers miscounted: " << status;
}

// A wait holds the object it waits on: one thread sleeps on a handle, another
// lets it go (releases the mutex it owns, sets the event) and closes the last
// handle at once. The waiter answers and touches nothing freed (ASan tells).
TEST(OsLocks, ClosingTheLastHandleWhileAThreadWaitsOnIt) {
    const struct {
        const char* what;
        std::function<OsHandle()> make;  // on the closing thread
        std::function<void(OsHandle)> letGo;
    } cases[] = {
        {"a mutex its owner releases", [] { return OsCreateMutex(true); },
         [](OsHandle h) { EXPECT_TRUE(OsReleaseMutex(h)); }},
        {"an auto-reset event", [] { return OsCreateEvent(false, false); },
         [](OsHandle h) { EXPECT_TRUE(OsSetEvent(h)); }},
        {"a manual-reset event", [] { return OsCreateEvent(true, false); },
         [](OsHandle h) { EXPECT_TRUE(OsSetEvent(h)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (int round = 0; round < 20; ++round) {
            OsHandle h = c.make();
            ASSERT_NE(h, nullptr);
            std::atomic<uint32_t> id{0};
            std::atomic<int32_t> answer{-1};
            std::thread waiter([&] {
                id = OsCurrentThreadId();
                answer = OsWaitForHandle(h, 60000);
            });
            ASSERT_TRUE(SleepsSoon(id));
            c.letGo(h);
            EXPECT_TRUE(OsCloseHandle(h));
            waiter.join();
            EXPECT_EQ(answer.load(), OS_WAIT_OBJECT_0);
        }
    }
}

// Sets owed to an auto-reset event: N sets with M waiters asleep release
// min(N, M) and leave the event signalled for one more wait when N > M;
// waits that timed out in between owe nothing, and a set nobody waited for
// lets one later wait through, not two.
TEST(OsEvents, AutoResetSetsAgainstWaiters) {
    for (int sets = 0; sets <= 3; ++sets) {
        for (int sleepers = 0; sleepers <= 3; ++sleepers) {
            SCOPED_TRACE(std::to_string(sets) + " sets, " + std::to_string(sleepers) + " waiters");
            OsHandle e = OsCreateEvent(false, false);
            ASSERT_NE(e, nullptr);
            EXPECT_EQ(OsWaitForHandle(e, 10), OS_WAIT_TIMEOUT) << "a wait that timed out owes nothing";
            Sleepers waiters(e, sleepers);
            std::atomic<int>& released = waiters.released;
            ASSERT_TRUE(waiters.Asleep());
            for (int i = 0; i < sets; ++i) EXPECT_TRUE(OsSetEvent(e));
            const int freed = std::min(sets, sleepers);
            while (released.load() < freed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(OsWaitForHandle(e, 0), sets > sleepers ? OS_WAIT_OBJECT_0 : OS_WAIT_TIMEOUT);
            EXPECT_EQ(OsWaitForHandle(e, 10), OS_WAIT_TIMEOUT) << "sets beyond the waiters signal once";
            EXPECT_EQ(released.load(), freed);
            for (int i = freed; i < sleepers; ++i) EXPECT_TRUE(OsSetEvent(e));
            waiters.Join();
            EXPECT_EQ(released.load(), sleepers);
            EXPECT_EQ(OsWaitForHandle(e, 0), OS_WAIT_TIMEOUT);
            OsCloseHandle(e);
        }
    }
}

// Each set of an auto-reset event lets one waiter go while one waits: three
// threads that set it over and over until its one waiter has left leave it
// signalled for one later wait, not two.
TEST(OsEvents, SetsAsTheOneWaiterLeavesSignalOnce) {
    constexpr int kSetters = 3;
    std::atomic<OsHandle> event{nullptr};
    std::atomic<int32_t> waited{-1};
    std::barrier<> turn(kSetters + 2);  // the setters, the waiter and this thread
    std::vector<std::thread> threads;
    for (int i = 0; i <= kSetters; ++i)
        threads.emplace_back([&, waiter = i == 0] {
            for (;;) {
                turn.arrive_and_wait();  // a round starts
                const OsHandle e = event.load();
                if (!e) return;
                if (waiter)
                    waited = OsWaitForHandle(e, 60000);
                else
                    do
                        OsSetEvent(e);
                    while (waited.load() == -1);
                turn.arrive_and_wait();  // the round's calls are done
            }
        });
    int twice = 0;
    for (int round = 0; round < 2000; ++round) {
        event = OsCreateEvent(false, false);
        ASSERT_NE(event.load(), nullptr);
        waited = -1;
        turn.arrive_and_wait();
        turn.arrive_and_wait();
        EXPECT_EQ(waited.load(), OS_WAIT_OBJECT_0);
        const bool once = OsWaitForHandle(event, 0) == OS_WAIT_OBJECT_0;
        if (once && OsWaitForHandle(event, 0) == OS_WAIT_OBJECT_0) ++twice;
        OsCloseHandle(event);
    }
    event = nullptr;
    turn.arrive_and_wait();
    for (auto& t : threads) t.join();
    EXPECT_EQ(twice, 0) << "rounds of 2000 in which two later waits went through";
}

// A fork child counts none of its parent's waiters on an auto-reset event:
// sets there with nobody waiting leave it signalled for one wait, and a set
// owed to a waiter of the parent's is that waiter's. A manual-reset event
// stays as the parent left it.
TEST(OsEvents, AForkChildCountsNoneOfItsParentsWaiters) {
    const struct {
        const char* what;
        bool manualReset;
        int parentSets;  // just before the fork, to the parent's 3 waiters
        int childSets;
        int childPasses;  // zero-time waits that go through in the child
    } cases[] = {
        {"5 sets in the child", false, 0, 5, 1},
        {"a set owed to a waiter of the parent's", false, 1, 0, 0},
        {"a set owed to a waiter of the parent's, then 2 in the child", false, 1, 2, 1},
        {"a manual-reset event the parent set", true, 1, 0, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        OsHandle e = OsCreateEvent(c.manualReset, false);
        ASSERT_NE(e, nullptr);
        Sleepers three(e, 3);
        ASSERT_TRUE(three.Asleep());
        for (int i = 0; i < c.parentSets; ++i) OsSetEvent(e);
        std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(60);
            for (int i = 0; i < c.childSets; ++i) OsSetEvent(e);
            int passes = 0;
            while (passes < 5 && OsWaitForHandle(e, 0) == OS_WAIT_OBJECT_0) ++passes;
            EndChild(passes);
        }
        int status = -1;
        const bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
        for (int i = c.parentSets; i < 3; ++i) OsSetEvent(e);
        three.Join();
        EXPECT_EQ(three.released.load(), 3);
        OsCloseHandle(e);
        ASSERT_TRUE(waited);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), c.childPasses) << "waits that went through in the child";
    }
}

// A reset takes back only what a set left beyond the waiters: a waiter a set
// let go goes, however soon the reset follows, on either kind of event.
TEST(OsEvents, AResetTakesNoSetBackFromAWaiterItLetGo) {
    for (bool manualReset : {false, true}) {
        SCOPED_TRACE(manualReset ? "manual reset" : "auto reset");
        for (int round = 0; round < 20; ++round) {
            OsHandle e = OsCreateEvent(manualReset, false);
            ASSERT_NE(e, nullptr);
            Sleepers two(e, 2);
            ASSERT_TRUE(two.Asleep());
            EXPECT_TRUE(OsSetEvent(e));
            if (!manualReset) {
                EXPECT_TRUE(OsSetEvent(e));
            }
            EXPECT_TRUE(OsResetEvent(e));
            two.Join();
            EXPECT_EQ(OsWaitForHandle(e, 0), OS_WAIT_TIMEOUT);
            OsCloseHandle(e);
            ASSERT_EQ(two.released.load(), 2) << "round " << round;
        }
    }
}

// A wait of a parent's thread holds nothing of a fork child's: the child's
// last close of a named event ends it, though a thread of the parent's waited
// on it at the fork, and the name makes a new event there.
TEST(OsEvents, AForkChildsLastCloseEndsANamedEventAParentsThreadWaitedOn) {
    OsHandle e = OsCreateEvent(false, false, u"ForkChildsLastClose");
    ASSERT_NE(e, nullptr);
    Sleepers one(e, 1);
    ASSERT_TRUE(one.Asleep());
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);
        OsCloseHandle(e);
        OsHandle again = OsCreateEvent(true, true, u"ForkChildsLastClose");
        EndChild(again && OsWaitForHandle(again, 0) == OS_WAIT_OBJECT_0 && OsWaitForHandle(again, 0) == OS_WAIT_OBJECT_0 ? 0 : 1);
    }
    int status = -1;
    const bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
    OsSetEvent(e);
    one.Join();
    OsCloseHandle(e);
    ASSERT_TRUE(waited);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the name still named the parent's event: " << status;
}
