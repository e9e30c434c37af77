// Multimedia timers of this platform: each timer signals an event from a
// dedicated thread that sleeps to absolute deadlines, so late wake-ups do not
// add up over the periods.
#pragma once

#include <cstdint>

#include "framework/platform/os_handle.h"

// Kinds, as the system's flags combine them: one-shot or periodic, signalling an event.
constexpr uint32_t OS_TIME_ONESHOT = 0x0000;
constexpr uint32_t OS_TIME_PERIODIC = 0x0001;
constexpr uint32_t OS_TIME_CALLBACK_EVENT_SET = 0x0010;

struct OsTimeCaps {
    uint32_t periodMin;  // milliseconds
    uint32_t periodMax;
};
bool OsTimeGetDevCaps(OsTimeCaps* caps) noexcept;
// Resolution requests: accepted within the caps; nothing else changes here.
bool OsTimeBeginPeriod(uint32_t milliseconds) noexcept;
bool OsTimeEndPeriod(uint32_t milliseconds) noexcept;

// Starts a timer that sets event after delay milliseconds (at least 1), once or
// every delay milliseconds. The event must stay open until the timer is killed.
// Answers the timer id, 0 on failure.
uint32_t OsTimeSetEvent(uint32_t delay, uint32_t resolution, OsHandle event, uint32_t kind) noexcept;
// Stops the timer and waits for its thread to end; false for an unknown id.
bool OsTimeKillEvent(uint32_t id) noexcept;
