// The control port: a port on the router's function table whose frames from
// real-time threads are queued and dispatched by a receive thread of its own;
// frames from ordinary threads are dispatched where they arrive. Beside it the
// small mailbox of 64-bit values.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/osservices.h"
#include "framework/protocol/lumport.h"

constexpr uint16_t LUM_CMD_HOLD = 251;
constexpr uint16_t LUM_CMD_RELEASE = 252;
constexpr uint16_t LUM_PORT_OBJECTSERVER = 48907;
constexpr uint32_t LUM_RECEIVE_STOP_WAIT_MS = 20000;

class CLumCtrlPort : public CLumR0PortLEGACY {
public:
    CLumCtrlPort(uint16_t port, const char* name, uint32_t kind, uint32_t flags) noexcept;

    void OnReceive(void* frame) noexcept override;
    // Slot 30 (OnOtherFrame) is the frame handler; the server overrides it.
    void DispatchFrame(void* frame) noexcept { OnOtherFrame(frame); }
    // The router handle, 0 when refused, or the router's close result when no
    // thread could be started (errno then says why).
    uintptr_t Open(QxLumRouterFunctions* table) noexcept override;
    void Close() noexcept override;

    virtual void StopReceiveThread() noexcept;           // 39
    virtual const char* GetDeviceName() noexcept = 0;    // 40
    virtual void SetHold() noexcept { hold_ = 1; }       // 41
    virtual void ClearHold() noexcept { hold_ = 0; }     // 42
    virtual uint32_t IsHeld() noexcept { return hold_; }  // 43
    virtual void ReceiveThreadBody() noexcept;           // 44

    bool HasReceiveThread() const noexcept { return thread_ != nullptr; }
    bool HasEvent() const noexcept { return event_.handle != nullptr; }
    LumPortRecord* PortRecord() const noexcept { return portRecord_; }
    LumFrameQueue* Queue() const noexcept { return queue_; }
    // "W32Evt_<port>_NEW_LUMCMD_ARRIVED": the event's name in traces only.
    const char* EventName() const noexcept { return eventName_; }

protected:
    // Closes the port at the router and stops the thread when still needed.
    ~CLumCtrlPort();

private:
    static uint32_t ThreadMain(void* context);
    void FreeQueued() noexcept;

    LumFrameQueue* queue_;
    OsHandle thread_ = nullptr;
    // Unnamed: a named event is shared by every port with the same number in
    // the process, and an auto-reset event shared by two threads loses wake-ups.
    OsEvent event_;
    std::atomic<uint32_t> stop_{0};
    std::atomic<uint32_t> hold_{0};
    LumPortRecord* portRecord_ = nullptr;
    // Real-time callers check in before queueing, so stopping can wait until
    // none of them still touches the queue or the event.
    std::atomic<bool> accepting_{false};
    std::atomic<int> queueing_{0};
    char eventName_[48] = {};
};

// 100 slots of 64-bit values; claims under a lock, one reader at a time.
class CMailbox {
public:
    static constexpr uint32_t kSlots = 100;
    static constexpr uint32_t kNone = 0xFFFFFFFF;

    CMailbox() noexcept;
    virtual ~CMailbox();
    CMailbox(const CMailbox&) = delete;
    CMailbox& operator=(const CMailbox&) = delete;

    uint32_t Put(uint64_t value) noexcept;  // slot index, kNone when full
    uint64_t Get() noexcept;                // first held value, 0 when none
    uint32_t FindNext() noexcept;           // next held slot after the cursor, kNone
    void Release(uint32_t index) noexcept;
    void Clear() noexcept;
    int32_t Count() const noexcept { return count_; }

private:
    enum : uint16_t { kFreeUsedBehind = 1, kFreeEnd = 2, kHeld = 4 };
    struct Slot {
        uint64_t value;
        uint16_t state;
        uint16_t claims;
    };
    Slot slots_[kSlots];
    int32_t cursor_ = -1;
    int32_t count_ = 0;
    CCritSec lock_;
};
