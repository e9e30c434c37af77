// Multimedia timers: OnTimer runs on a time-critical thread of the timer's own,
// woken by a system timer that signals the tick event. CCycleTimer ticks
// periodically, CSingleTimer once per arming.
//
// A derived class whose OnTimer uses its own members must not let the thread
// reach them while they do not exist: it arms the timer at the end of its own
// constructor (construct with the start flag 0, then Start) and calls Stop
// first in its destructor.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/platform/os_handle.h"

constexpr uint32_t QX_TIMER_PERIODIC = 17;  // periodic, signal an event
constexpr uint32_t QX_TIMER_ONESHOT = 16;   // one-shot, signal an event

class CTimer {
public:
    CTimer(uint32_t period, uint32_t startFlag, uint32_t kind) noexcept;
    // Stops the timer and waits for its thread to end.
    virtual ~CTimer();
    CTimer(const CTimer&) = delete;
    CTimer& operator=(const CTimer&) = delete;

    // The tick handler; runs on the timer's thread.
    virtual void OnTimer() noexcept;
    // Only when running: the system timer is killed and the thread has left
    // OnTimer when this returns (at most 2,000 ms of waiting; none when called
    // from OnTimer itself).
    virtual void Stop() noexcept;
    // Only when not running: arms the system timer.
    virtual void Start() noexcept;
    // When running, arms the system timer again.
    virtual void Rearm() noexcept;
    // Starts the system timer with the period and kind (replacing one still held).
    virtual void SetTimerEvent() noexcept;

    uint64_t Ticks() const noexcept { return tickCount_.load(); }
    bool IsRunning() const noexcept { return running_.load() != 0; }
    bool HasThread() const noexcept { return thread_ != nullptr; }
    uint16_t Resolution() const noexcept { return resolution_; }

private:
    static uint32_t ThreadMain(void* self) noexcept;
    void ThreadLoop() noexcept;
    void KillTimerLocked() noexcept;

    std::atomic<uint64_t> tickCount_{0};
    uint32_t period_;
    std::atomic<uint32_t> running_{0};
    std::atomic<uint32_t> stop_{0};
    // The platform's thread: in a fork child a wait for its parent's ends at once.
    OsHandle thread_ = nullptr;
    OsHandle stoppedEvent_ = nullptr;  // manual-reset
    OsHandle tickEvent_ = nullptr;     // auto-reset, set by the system timer
    std::atomic<uint32_t> threadId_{0};
    uint32_t timerId_ = 0;
    uint16_t resolution_ = 0;
    uint32_t kind_;
    OsOwnedLock timerLock_;  // the running flag's changes and the system timer
};

class CCycleTimer : public CTimer {
public:
    CCycleTimer(uint32_t period, uint32_t startFlag) noexcept : CTimer(period, startFlag, QX_TIMER_PERIODIC) {}
    void Rearm() noexcept override {}
};

class CSingleTimer : public CTimer {
public:
    // Armed at once unless startFlag is 0.
    explicit CSingleTimer(uint32_t period, uint32_t startFlag = 1) noexcept
        : CTimer(period, startFlag, QX_TIMER_ONESHOT) {}
};
