/*
 * Runs each timer on a thread of its own, which waits on the timer's stop event until the next
 * deadline and then signals the caller's event. Setting a timer starts that thread and links the
 * timer into a list under one lock; killing it unlinks it, sets stop, waits for the thread and
 * frees the timer. Timer threads touch neither list nor lock.
 */
#include "framework/platform/os_mmtimer.h"

#include <chrono>
#include <mutex>
#include <new>

namespace {

constexpr uint32_t kPeriodMin = 1;
constexpr uint32_t kPeriodMax = 1000000;

// Only platform objects and stamped locks: a fork child that kills its copy
// of a timer finds nothing held, nor waited for, by its parent's threads.
struct Timer {
    uint32_t id = 0;
    uint32_t delay = 0;
    bool periodic = false;
    OsHandle event = nullptr;
    OsHandle stop = nullptr;  // manual-reset
    OsHandle thread = nullptr;
    Timer* next = nullptr;

    static uint32_t Main(void* self) noexcept {
        static_cast<Timer*>(self)->Run();
        return 0;
    }

    void Run() noexcept {
        using Clock = std::chrono::steady_clock;
        OsSetCurrentThreadPriority(OS_PRIORITY_TIME_CRITICAL);
        const auto period = std::chrono::milliseconds(delay);
        auto deadline = Clock::now() + period;
        for (;;) {
            const auto now = Clock::now();
            if (now < deadline) {
                // Rounded up, so 0.4 ms left waits 1 ms; rounded down it would wait 0 and spin
                // until the deadline.
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
                if (OsWaitForHandle(stop, static_cast<uint32_t>(left)) == OS_WAIT_OBJECT_0) return;
                continue;
            }
            // A late timer skips the wait above, so stop is checked here before it signals again.
            if (OsWaitForHandle(stop, 0) == OS_WAIT_OBJECT_0) return;
            OsSetEvent(event);
            if (!periodic) {
                // A fired one-shot stays listed, its id valid, until it is killed.
                OsWaitForHandle(stop, OS_INFINITE);
                return;
            }
            deadline += period;
            // After a long stall start afresh instead of firing a backlog.
            if (now - deadline > 10 * period) deadline = now + period;
        }
    }
};

OsOwnedLock g_lock;
Timer* g_timers = nullptr;
uint32_t g_nextId = 0;

// Only for a thread that has ended or never started; the signalled event remains the caller's.
void Delete(Timer* t) noexcept {
    OsCloseHandle(t->thread);
    OsCloseHandle(t->stop);
    delete t;
}

}  // namespace

bool OsTimeGetDevCaps(OsTimeCaps* caps) noexcept {
    if (!caps) return false;
    caps->periodMin = kPeriodMin;
    caps->periodMax = kPeriodMax;
    return true;
}

bool OsTimeBeginPeriod(uint32_t milliseconds) noexcept {
    return milliseconds >= kPeriodMin && milliseconds <= kPeriodMax;
}

bool OsTimeEndPeriod(uint32_t milliseconds) noexcept { return OsTimeBeginPeriod(milliseconds); }

uint32_t OsTimeSetEvent(uint32_t delay, uint32_t resolution, OsHandle event, uint32_t kind) noexcept {
    if (!event || delay < kPeriodMin || delay > kPeriodMax || !(kind & OS_TIME_CALLBACK_EVENT_SET)) return 0;
    auto* t = new (std::nothrow) Timer;
    if (!t) return 0;
    t->delay = delay;
    t->periodic = (kind & OS_TIME_PERIODIC) != 0;
    t->event = event;
    t->stop = OsCreateEvent(true, false);
    // The thread may run at once, so all it reads is set before this.
    if (t->stop) t->thread = OsCreateThread(&Timer::Main, t);
    if (!t->thread) {
        Delete(t);
        return 0;
    }
    std::lock_guard<OsOwnedLock> lk(g_lock);
    // Skips 0 on wrap-around, since 0 means failure.
    do {
        t->id = ++g_nextId;
    } while (t->id == 0);
    t->next = g_timers;
    g_timers = t;
    return t->id;
}

bool OsTimeKillEvent(uint32_t id) noexcept {
    Timer* t = nullptr;
    {
        // Unlinking under the lock gives the timer to one caller only; the wait comes after it, so
        // other calls are not held up.
        std::lock_guard<OsOwnedLock> lk(g_lock);
        for (Timer** p = &g_timers; *p; p = &(*p)->next) {
            if ((*p)->id == id) {
                t = *p;
                *p = t->next;
                break;
            }
        }
    }
    if (!t) return false;
    OsSetEvent(t->stop);
    // A fork child's copy of its parent's timer thread: the wait ends at once.
    OsWaitForHandle(t->thread, OS_INFINITE);
    Delete(t);
    return true;
}
