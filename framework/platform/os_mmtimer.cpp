#include "framework/platform/os_mmtimer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

namespace {

constexpr uint32_t kPeriodMin = 1;
constexpr uint32_t kPeriodMax = 1000000;

struct Timer {
    uint32_t id = 0;
    uint32_t delay = 0;
    bool periodic = false;
    OsHandle event = nullptr;
    std::mutex mu;
    std::condition_variable cv;
    bool stop = false;
    std::thread thread;
    Timer* next = nullptr;

    void Run() {
        using Clock = std::chrono::steady_clock;
        OsSetCurrentThreadPriority(OS_PRIORITY_TIME_CRITICAL);
        const auto period = std::chrono::milliseconds(delay);
        auto deadline = Clock::now() + period;
        std::unique_lock<std::mutex> lk(mu);
        for (;;) {
            if (cv.wait_until(lk, deadline, [this] { return stop; })) return;
            OsSetEvent(event);
            if (!periodic) {
                cv.wait(lk, [this] { return stop; });
                return;
            }
            deadline += period;
            // After a long stall start afresh instead of firing a backlog.
            auto now = Clock::now();
            if (now - deadline > 10 * period) deadline = now + period;
        }
    }
};

std::mutex g_lock;
Timer* g_timers = nullptr;
uint32_t g_nextId = 0;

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
    std::lock_guard<std::mutex> lk(g_lock);
    do {
        t->id = ++g_nextId;
    } while (t->id == 0);
    try {
        t->thread = std::thread([t] { t->Run(); });
    } catch (...) {
        delete t;
        return 0;
    }
    t->next = g_timers;
    g_timers = t;
    return t->id;
}

bool OsTimeKillEvent(uint32_t id) noexcept {
    Timer* t = nullptr;
    {
        std::lock_guard<std::mutex> lk(g_lock);
        for (Timer** p = &g_timers; *p; p = &(*p)->next) {
            if ((*p)->id == id) {
                t = *p;
                *p = t->next;
                break;
            }
        }
    }
    if (!t) return false;
    {
        std::lock_guard<std::mutex> lk(t->mu);
        t->stop = true;
    }
    t->cv.notify_all();
    t->thread.join();
    delete t;
    return true;
}
