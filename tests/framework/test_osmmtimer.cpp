#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "framework/mmtimer.h"
#include "framework/osservices.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Timers that count their ticks; armed after their own construction and
// stopped first in their destruction.
class CountingCycle : public CCycleTimer {
public:
    explicit CountingCycle(uint32_t period) : CCycleTimer(period, 0) {}
    ~CountingCycle() override { Stop(); }
    void OnTimer() noexcept override { ++fired; }
    std::atomic<uint64_t> fired{0};
};

class CountingSingle : public CSingleTimer {
public:
    explicit CountingSingle(uint32_t period, bool stopInHandler = false)
        : CSingleTimer(period, 0), stopInHandler_(stopInHandler) {
        Start();
    }
    ~CountingSingle() override { Stop(); }
    void OnTimer() noexcept override {
        ++fired;
        if (stopInHandler_) Stop();
    }
    std::atomic<uint64_t> fired{0};

private:
    bool stopInHandler_;
};

// What a wait that only ends a hang allows: a loaded machine stays far below.
constexpr milliseconds kWatchdog(60000);

template <class Pred>
bool WaitFor(Pred pred, milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

}  // namespace

// Load only makes ticks later: 500 of them come, however long that takes,
// and never more than one a period.
TEST(OsTimer, PeriodicOneMillisecondTimer) {
    CountingCycle timer(1);
    auto start = Clock::now();
    timer.Start();
    ASSERT_TRUE(WaitFor([&] { return timer.Ticks() >= 500; }, kWatchdog));
    timer.Stop();
    auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    uint64_t ticks = timer.Ticks();
    std::printf("[ timer    ] 1 ms periodic timer: %llu ticks in %lld ms\n", static_cast<unsigned long long>(ticks),
                static_cast<long long>(elapsed));
    RecordProperty("ticks", static_cast<int>(ticks));
    EXPECT_LE(ticks, static_cast<uint64_t>(elapsed) + 2) << "absolute deadlines: no more than one tick a period";
    EXPECT_EQ(timer.fired.load(), ticks);
}

TEST(OsTimer, TicksOnlyWhileStarted) {
    CountingCycle timer(2);
    EXPECT_TRUE(timer.HasThread());
    EXPECT_FALSE(timer.IsRunning());
    EXPECT_EQ(timer.Resolution(), 1);
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(timer.Ticks(), 0u) << "constructed without the start flag";

    timer.Start();
    EXPECT_TRUE(timer.IsRunning());
    ASSERT_TRUE(WaitFor([&] { return timer.Ticks() >= 3; }, kWatchdog));
    timer.Stop();
    EXPECT_FALSE(timer.IsRunning());
    uint64_t frozen = timer.Ticks();
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(timer.Ticks(), frozen) << "no handler runs after Stop";

    auto start = Clock::now();
    timer.Stop();  // a stopped timer: nothing to do, no wait
    EXPECT_LT(Clock::now() - start, kWatchdog);

    timer.Start();
    ASSERT_TRUE(WaitFor([&] { return timer.Ticks() > frozen; }, kWatchdog)) << "starts again";
}

TEST(OsTimer, SingleShotFiresOncePerArming) {
    CountingSingle timer(5);
    ASSERT_TRUE(WaitFor([&] { return timer.fired >= 1; }, kWatchdog));
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_EQ(timer.fired.load(), 1u);
    timer.Rearm();
    ASSERT_TRUE(WaitFor([&] { return timer.fired >= 2; }, kWatchdog));
    std::this_thread::sleep_for(milliseconds(60));
    EXPECT_EQ(timer.fired.load(), 2u);

    timer.Stop();
    timer.Rearm();  // not running: nothing armed
    std::this_thread::sleep_for(milliseconds(30));
    EXPECT_EQ(timer.fired.load(), 2u);
}

TEST(OsTimer, StopFromTheHandlerDoesNotWaitForItself) {
    CountingSingle timer(2, true);
    ASSERT_TRUE(WaitFor([&] { return timer.fired >= 1 && !timer.IsRunning(); }, kWatchdog));
}

TEST(OsTimer, DestroyingARunningTimerJoinsItsThread) {
    for (uint32_t kind : {QX_TIMER_PERIODIC, QX_TIMER_ONESHOT}) {
        auto timer = std::make_unique<CTimer>(1, 1, kind);
        EXPECT_TRUE(timer->IsRunning());
        ASSERT_TRUE(WaitFor([&] { return timer->Ticks() >= 1; }, kWatchdog));
        auto start = Clock::now();
        timer.reset();
        EXPECT_LT(Clock::now() - start, kWatchdog) << kind;
    }
    // Never started: the idle thread ends as well.
    auto idle = std::make_unique<CCycleTimer>(10, 0);
    idle.reset();
}

// A fork child has a copy of each timer but none of the threads behind it:
// there, stopping and destroying a running timer waits for nothing of its
// parent's, and the parent's timer runs on.
TEST(OsTimer, AForkChildStopsAndDestroysItsCopyOfARunningTimer) {
    for (uint32_t kind : {QX_TIMER_PERIODIC, QX_TIMER_ONESHOT}) {
        SCOPED_TRACE(kind);
        auto timer = std::make_unique<CTimer>(1, 1, kind);
        ASSERT_TRUE(WaitFor([&] { return timer->Ticks() >= 1; }, milliseconds(2000)));
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(30);  // a hang ends the child, not the run
            timer->Stop();
            const bool stopped = !timer->IsRunning();
            timer.reset();
            // Not the sanitizer's exit, which looks at the parent's threads.
            syscall(SYS_exit_group, stopped ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child hung or answered wrong: " << status;
        EXPECT_TRUE(timer->IsRunning());
        if (kind == QX_TIMER_PERIODIC) {
            const uint64_t before = timer->Ticks();
            EXPECT_TRUE(WaitFor([&] { return timer->Ticks() > before; }, milliseconds(2000))) << "ticks on";
        }
        timer.reset();
    }
}
