/*
 * Takes frames from the router and passes them to DispatchFrame, either on the calling thread or,
 * for real-time callers, through a queue that the port's own thread empties. Open registers the
 * port before it starts that thread, and Close and the destructor end the thread before closing
 * the port at the router. Hold and release commands are handled on arrival and never queued. The
 * mailbox shares nothing with the port: it is a slot table under its own lock.
 */
#include "framework/protocol/lumctrlport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "framework/ctrlservices.h"

CLumCtrlPort::CLumCtrlPort(uint16_t port, const char* name, uint32_t kind, uint32_t flags) noexcept
    : CLumR0PortLEGACY(port, name, kind, flags | 6), queue_(LumFrameQueue::Create()) {}

CLumCtrlPort::~CLumCtrlPort() {
    // The thread has to be gone before the queue it pops from is destroyed. Within a destructor
    // this virtual call runs this class's version, not an override. After Close it returns at
    // once, and the cleared table keeps the port from being closed twice.
    StopReceiveThread();
    if (table_ && handle_) table_->ClosePort(table_->context, address_.port);
    table_ = nullptr;
    handle_ = 0;
    FreeQueued();
    LumFrameQueue::Destroy(queue_);
    queue_ = nullptr;
}

uint32_t CLumCtrlPort::ThreadMain(void* context) {
    static_cast<CLumCtrlPort*>(context)->ReceiveThreadBody();
    return 0;
}

uintptr_t CLumCtrlPort::Open(QxLumRouterFunctions* table) noexcept {
    if (!table || !table->OpenPort) return 0;
    table_ = table;
    std::memcpy(address_.netId, table->routerAddress, sizeof(address_.netId));
    LumPortRegistration r;
    FillRegistration(r, kLumKindControl, flags_);
    handle_ = table->OpenPort(table->context, &r);
    if (!handle_) {
        // Nothing of ours is open: a later close must not close another port of this number.
        table_ = nullptr;
        return 0;
    }
    // Read back after the call, so the number in the registration is the one later used for
    // ClosePort and the trace name.
    address_.port = r.port;
    std::snprintf(eventName_, sizeof(eventName_), "%s%d_NEW_LUMCMD_ARRIVED", "W32Evt_", address_.port);
    EventEnsure(&event_, 0);
    stop_ = 0;
    thread_ = event_.handle ? ThreadCreate(&CLumCtrlPort::ThreadMain, this) : nullptr;
    if (thread_) {
        // Set only once the thread exists: until then real-time frames are dispatched on their
        // caller's thread, since nobody would empty the queue.
        accepting_ = true;
        EventSet(&event_);  // releases the thread's first wait
        portRecord_ = GetPortRecord(LUM_PORT_OBJECTSERVER);
        return handle_;
    }
    // Why the thread did not start stays for the caller (errno).
    const int error = errno;
    EventClose(&event_);
    const HRESULT closed = table->ClosePort(table->context, address_.port);
    table_ = nullptr;
    handle_ = 0;
    errno = error;
    // The cast through uint32_t prevents sign extension: 0x80004005 stays 0x80004005 in a 64-bit
    // result.
    return static_cast<uintptr_t>(static_cast<uint32_t>(closed));
}

void CLumCtrlPort::OnReceive(void* frame) noexcept {
    if (!frame) return;
    const uint16_t command = static_cast<const KepFrameHeader*>(frame)->command;
    if (command == LUM_CMD_HOLD || command == LUM_CMD_RELEASE) {
        if (command == LUM_CMD_HOLD)
            SetHold();
        else
            ClearHold();
        FreeFrame(frame);
        return;
    }
    if (IsInWindowsContext() == 0) {
        // Checking in must come before reading accepting_. StopReceiveThread clears the flag and
        // then reads the counter, so either this caller sees the flag down or the stopper sees the
        // caller and waits.
        queueing_.fetch_add(1);
        if (accepting_.load()) {
            if (!queue_ || !queue_->Push(frame)) AnswerQueueFull(frame, false);
            EventSet(&event_);
            queueing_.fetch_sub(1);
            return;
        }
        queueing_.fetch_sub(1);
    }
    DispatchFrame(frame);
}

void CLumCtrlPort::ReceiveThreadBody() noexcept {
    if (EventWaitInfinite(&event_) != 0) return;
    OsSetCurrentThreadPriority(1);
    // The queue is emptied before each wait: a frame queued before the first
    // wait has its wake-up merged into the start signal.
    for (;;) {
        void* frame = nullptr;
        while (queue_ && queue_->Count() > 0 && queue_->Pop(&frame)) {
            // After a stop the remaining frames are still popped, but freed instead of dispatched.
            if (stop_.load())
                FreeFrame(frame);
            else
                DispatchFrame(frame);
        }
        // A stop set after this test still ends the loop, because its EventSet satisfies the wait;
        // the queue is then drained once more and the test succeeds.
        if (stop_.load() || EventWaitInfinite(&event_) != 0) break;
    }
}

void CLumCtrlPort::StopReceiveThread() noexcept {
    // The event handle marks a running receiver, so a repeated call does nothing.
    if (!event_.handle) return;
    accepting_ = false;
    // A fork child's copy of the port has its parent's receive thread and
    // real-time callers, none of which is here to end or to check out.
    const bool parents = thread_ && ThreadWait(thread_, 0) == OS_WAIT_ABANDONED;
    while (!parents && queueing_.load() != 0) std::this_thread::yield();
    // Set before the event, so that the woken thread finds it.
    stop_ = 1;
    EventSet(&event_);
    if (thread_) {
        // A dispatch in progress is let finish: the port must outlive its
        // thread. A parent's thread is not waited for (0x80 at once).
        if (ThreadWait(thread_, LUM_RECEIVE_STOP_WAIT_MS) == OS_WAIT_TIMEOUT) {
            DebugTrace(u"%hs: receive thread still busy after %u ms, waiting for it", eventName_,
                       LUM_RECEIVE_STOP_WAIT_MS);
            ThreadWait(thread_, OS_INFINITE);
        }
        HandleClose(thread_);
        thread_ = nullptr;
    }
    // Closed only after callers have checked out and the thread has ended, as both use it. Frames
    // the thread did not pop are freed next.
    EventClose(&event_);
    FreeQueued();
}

void CLumCtrlPort::Close() noexcept {
    if (!handle_) return;
    StopReceiveThread();
    if (table_) table_->ClosePort(table_->context, address_.port);
    table_ = nullptr;
    portRecord_ = nullptr;
    handle_ = 0;
}

void CLumCtrlPort::FreeQueued() noexcept {
    void* frame = nullptr;
    while (queue_ && queue_->Pop(&frame)) FreeFrame(frame);
}

// ---- CMailbox ----

CMailbox::CMailbox() noexcept {
    for (Slot& s : slots_) s = Slot{0, kFreeEnd, 0};
}

CMailbox::~CMailbox() = default;

uint32_t CMailbox::Put(uint64_t value) noexcept {
    for (uint32_t i = 0; i < kSlots; ++i) {
        Slot& s = slots_[i];
        CLockScope<CCritSec> lock(lock_);
        // A held slot keeps its claim until Release, so trying it goes from 1 to 2 and back, while
        // a free slot reaches exactly 1 and is taken. The lock covers one slot at a time, not the
        // whole scan.
        ++s.claims;
        if ((s.state == kFreeUsedBehind || s.state == kFreeEnd) && s.claims == 1) {
            s.value = value;
            s.state = kHeld;
            ++count_;
            return i;
        }
        --s.claims;
    }
    return kNone;
}

uint32_t CMailbox::FindNext() noexcept {
    for (;;) {
        if (cursor_ >= static_cast<int32_t>(kSlots) - 1) return kNone;
        ++cursor_;
        uint16_t state;
        {
            CLockScope<CCritSec> lock(lock_);
            state = slots_[cursor_].state;
        }
        // An end mark stops the scan early; a free slot with used ones behind it is stepped over.
        if (state == kFreeEnd) return kNone;
        if (state == kHeld) return static_cast<uint32_t>(cursor_);
    }
}

uint64_t CMailbox::Get() noexcept {
    // Rewinding makes the lowest held slot win, not the oldest value: a value put into a released
    // slot 0 is returned before an earlier one in slot 1.
    cursor_ = -1;
    const uint32_t index = FindNext();
    if (index == kNone) return 0;
    uint64_t value;
    {
        CLockScope<CCritSec> lock(lock_);
        value = slots_[index].value;
    }
    Release(index);
    return value;
}

void CMailbox::Release(uint32_t index) noexcept {
    if (index >= kSlots) return;
    CLockScope<CCritSec> lock(lock_);
    Slot& s = slots_[index];
    // Releasing a slot that is not held changes nothing, which keeps claims and count_ balanced.
    if (s.state != kHeld) return;
    // With slots 0 to 2 held, releasing 1 marks it as having used slots behind, and releasing 2
    // then marks the end because slot 3 is still an end.
    s.state = (index != kSlots - 1 && slots_[index + 1].state != kFreeEnd) ? kFreeUsedBehind : kFreeEnd;
    --s.claims;
    --count_;
}

void CMailbox::Clear() noexcept {
    while (Get() != 0) {
    }
}
