#include "framework/mmtimer.h"

#include <mutex>

#include "framework/platform/os_mmtimer.h"

namespace {
constexpr uint32_t kStopWaitMs = 2000;
}

CTimer::CTimer(uint32_t period, uint32_t startFlag, uint32_t kind) noexcept : period_(period), kind_(kind) {
    OsTimeCaps caps;
    if (OsTimeGetDevCaps(&caps)) {
        uint32_t resolution = caps.periodMin < 1 ? 1 : caps.periodMin;
        if (resolution > caps.periodMax) resolution = caps.periodMax;
        resolution_ = OsTimeBeginPeriod(resolution) ? static_cast<uint16_t>(resolution) : 0;
    }
    stoppedEvent_ = OsCreateEvent(true, false);
    tickEvent_ = OsCreateEvent(false, false);
    // The thread waits on the tick event: it stays idle until Start arms the timer.
    if (stoppedEvent_ && tickEvent_) thread_ = OsCreateThread(&CTimer::ThreadMain, this);
    if (startFlag) Start();
}

CTimer::~CTimer() {
    if (thread_) {
        CTimer::Stop();
        stop_ = 1;
        OsSetEvent(tickEvent_);
        // Cooperative end: the loop sees the stop flag and returns. A fork
        // child's copy of the thread never runs there: its wait ends at once.
        OsWaitForHandle(thread_, OS_INFINITE);
        OsCloseHandle(thread_);
    }
    {
        std::lock_guard<OsOwnedLock> lk(timerLock_);
        KillTimerLocked();
    }
    if (resolution_) OsTimeEndPeriod(resolution_);
    OsCloseHandle(stoppedEvent_);
    OsCloseHandle(tickEvent_);
}

void CTimer::OnTimer() noexcept {}

void CTimer::KillTimerLocked() noexcept {
    if (timerId_) OsTimeKillEvent(timerId_);
    timerId_ = 0;
}

void CTimer::Stop() noexcept {
    {
        std::lock_guard<OsOwnedLock> lk(timerLock_);
        if (!running_) return;
        running_ = 0;
        KillTimerLocked();
    }
    OsSetEvent(tickEvent_);
    // From OnTimer itself nobody else could signal the stopped event.
    if (threadId_.load() == OsCurrentThreadId()) return;
    // Nothing would signal it when no thread of this process runs the loop
    // (none started, or a fork child's copy of its parent's).
    if (OsWaitForHandle(thread_, 0) != OS_WAIT_TIMEOUT) return;
    OsWaitForHandle(stoppedEvent_, kStopWaitMs);
}

void CTimer::Start() noexcept {
    {
        std::lock_guard<OsOwnedLock> lk(timerLock_);
        if (running_) return;
        running_ = 1;
        OsResetEvent(stoppedEvent_);
    }
    SetTimerEvent();
}

void CTimer::Rearm() noexcept {
    if (running_) SetTimerEvent();
}

void CTimer::SetTimerEvent() noexcept {
    std::lock_guard<OsOwnedLock> lk(timerLock_);
    // A Stop that came in between wins: no timer is armed behind its back.
    if (!running_) return;
    KillTimerLocked();
    timerId_ = OsTimeSetEvent(period_, 1, tickEvent_, kind_);
}

uint32_t CTimer::ThreadMain(void* self) noexcept {
    static_cast<CTimer*>(self)->ThreadLoop();
    return 0;
}

void CTimer::ThreadLoop() noexcept {
    threadId_ = OsCurrentThreadId();
    OsSetCurrentThreadPriority(OS_PRIORITY_TIME_CRITICAL);
    while (!stop_) {
        OsWaitForHandle(tickEvent_, OS_INFINITE);
        if (stop_) break;
        if (running_) {
            OnTimer();
            ++tickCount_;
        } else {
            // Under the lock, so a Start in between keeps its reset.
            std::lock_guard<OsOwnedLock> lk(timerLock_);
            if (!running_) OsSetEvent(stoppedEvent_);
        }
    }
    OsSetEvent(stoppedEvent_);
}
