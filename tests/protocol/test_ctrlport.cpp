// The control port: hold commands, frames from real-time threads queued for
// the receive thread, the full queue, closing under a held dispatch; and the
// mailbox beside it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "framework/protocol/lumctrlport.h"
#include "kepfixture.h"

namespace {

using kepclient::Frame;
using kepclient::kLocalNetId;
using kepclient::Payload;
using namespace std::chrono_literals;

// Records where each frame is dispatched; a closed gate holds the dispatch.
class GatedCtrlPort final : public CLumCtrlPort {
public:
    explicit GatedCtrlPort(uint16_t port) : CLumCtrlPort(port, "Ctrl", kLumKindControl, 0) {}
    // Close runs here, while mu and cv still exist: members of this class die before the base
    // destructor starts, and a receive thread still inside OnOtherFrame would then use a destroyed
    // mutex. Close waits for a dispatch in progress, so a test must open the gate before a port
    // with a held frame goes out of scope.
    ~GatedCtrlPort() { Close(); }
    void Destroy(bool) noexcept override {}
    const char* GetDeviceName() noexcept override { return "Device"; }

    // Entry is counted before the wait and dispatched after the frame is freed. WaitEntered can
    // therefore return while the frame is still held, and a test that sees dispatched reach n
    // knows that n frames have been given back.
    void OnOtherFrame(void* frame) noexcept override {
        std::unique_lock<std::mutex> lk(mu);
        ++entered;
        threads.push_back(std::this_thread::get_id());
        // One condition variable serves both directions, the test waiting for an entry and the
        // dispatch waiting for the gate, so notify_all is needed to reach the right waiter.
        cv.notify_all();
        cv.wait(lk, [&] { return open; });
        lk.unlock();
        FreeFrame(frame);
        ++dispatched;
    }
    void SetGate(bool isOpen) {
        std::lock_guard<std::mutex> lk(mu);
        open = isOpen;
        cv.notify_all();
    }
    // Counts entries over the port's whole life, including those before a Close and a second Open.
    // An entry made before the call satisfies it at once; after 60 seconds it gives up with false
    // instead of hanging.
    bool WaitEntered(int n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, 60s, [&] { return entered >= n; });
    }
    std::vector<std::thread::id> Threads() {
        std::lock_guard<std::mutex> lk(mu);
        return threads;
    }

    // Guards open, entered and threads in the methods above; dispatched is atomic because it is
    // raised after the lock has been dropped.
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    int entered = 0;
    std::atomic<int> dispatched{0};
    std::vector<std::thread::id> threads;
};

class CtrlPortTest : public kepclient::KepFixture {
protected:
    void SetUp() override {
        KepFixture::SetUp();
        UseFactory();  // real-time router threads answer IsInWindowsContext with 0
        // Frames are given back to this host's allocator, so LiveFrames can prove that none was
        // lost. TwoPortsWithOneNumber undoes this, since its frames come from two hosts.
        QxMemSetHostAllocator(&host.allocator, &host.allocator);
    }
    // Each call draws a new invoke number, by which a reply can be matched to its request, as the
    // full-queue test does.
    Frame To(uint16_t port, uint16_t command, std::vector<uint8_t> data, uint32_t error = 0) {
        Frame f;
        f.target = {kLocalNetId, port};
        f.source = client->Self();
        f.command = command;
        f.flags = 0x0004;
        f.error = error;
        f.invoke = client->NextInvoke();
        f.data = std::move(data);
        return f;
    }
};

TEST_F(CtrlPortTest, RefusedPortStartsNoThread) {
    kepclient::KepClient squatter(host.Router(), 900, "Squatter");
    ASSERT_TRUE(squatter.IsOpen());
    GatedCtrlPort port(900);
    EXPECT_EQ(port.Open(host.Router()), 0u);
    EXPECT_FALSE(port.HasEvent());
    EXPECT_FALSE(port.HasReceiveThread());
    EXPECT_EQ(port.Table(), nullptr);
    port.Close();
    EXPECT_TRUE(host.lum.HasPort(900)) << "closing a refused port must not close another";
}

TEST_F(CtrlPortTest, OpenTakesTheRouterAddressAndStartsTheThread) {
    GatedCtrlPort port(900);
    ASSERT_NE(port.Open(host.Router()), 0u);
    EXPECT_TRUE(port.HasReceiveThread());
    EXPECT_EQ(port.GetPort(), 900u);
    EXPECT_EQ(std::memcmp(port.GetNetId(), host.Router()->routerAddress, 6), 0);
    EXPECT_EQ(port.PortRecord(), host.PortRecord());
    EXPECT_STREQ(port.EventName(), "W32Evt_900_NEW_LUMCMD_ARRIVED");
    EXPECT_EQ(port.Flags(), 6u);

    // An ordinary thread dispatches where it is.
    ASSERT_EQ(client->Send(To(900, 4, {})), S_OK);
    // No wait comes before this check: the count must already be 1 when Send returns, which it can
    // be only if the dispatch ran inside Send.
    ASSERT_EQ(port.dispatched.load(), 1);
    EXPECT_EQ(port.Threads()[0], std::this_thread::get_id());

    // A real-time thread only queues; the receive thread dispatches.
    host.lum.SetRealtimeDelivery(true);
    ASSERT_EQ(client->Send(To(900, 4, {})), S_OK);
    ASSERT_TRUE(port.WaitEntered(2));
    EXPECT_NE(port.Threads()[1], std::this_thread::get_id());
    // Closing first lets the dispatch finish its FreeFrame; WaitEntered has only shown that it
    // began, so counting live frames before this could find one.
    port.Close();
    EXPECT_FALSE(port.HasReceiveThread());
    EXPECT_FALSE(host.lum.HasPort(900));
    EXPECT_EQ(host.allocator.LiveFrames(), 0u);
}

TEST_F(CtrlPortTest, HoldCommandsAreConsumedAtOnce) {
    GatedCtrlPort port(900);
    ASSERT_NE(port.Open(host.Router()), 0u);
    port.SetGate(false);  // anything dispatched would stay held
    host.lum.SetRealtimeDelivery(true);
    ASSERT_EQ(client->Send(To(900, LUM_CMD_HOLD, {})), S_OK);
    // With real-time delivery Send returns before the port has seen the frame, so the state is
    // read after the router has gone idle.
    host.lum.WaitIdle();
    EXPECT_EQ(port.IsHeld(), 1u);
    EXPECT_EQ(port.Queue()->Count(), 0u);
    ASSERT_EQ(client->Send(To(900, LUM_CMD_RELEASE, {})), S_OK);
    host.lum.WaitIdle();
    EXPECT_EQ(port.IsHeld(), 0u);
    EXPECT_EQ(port.entered, 0);
    EXPECT_EQ(host.allocator.LiveFrames(), 0u);
}

TEST_F(CtrlPortTest, FullQueueAnswersInPlaceAndCloseWaitsForTheDispatch) {
    GatedCtrlPort port(900);
    ASSERT_NE(port.Open(host.Router()), 0u);
    port.SetGate(false);
    host.lum.SetRealtimeDelivery(true);
    ASSERT_EQ(client->Send(To(900, 4, {})), S_OK);
    ASSERT_TRUE(port.WaitEntered(1));  // the receive thread is held in this dispatch

    // The frame in dispatch has already left the queue, so exactly kCapacity more fit and none of
    // them is answered yet; the next one finds no room.
    for (uint32_t i = 0; i < LumFrameQueue::kCapacity; ++i)
        ASSERT_EQ(client->Send(To(900, 2, Payload().U32(i).U32(0).U32(4).Get())), S_OK);
    host.lum.WaitIdle();
    EXPECT_EQ(port.Queue()->Count(), LumFrameQueue::kCapacity);
    EXPECT_TRUE(client->Others().empty());

    const Frame over = To(900, 2, Payload().U32(7).U32(8).U32(4).Get());
    ASSERT_EQ(client->Send(over), S_OK);
    ASSERT_EQ(client->Send(To(900, 3, Payload().U32(1).Get(), 0x705)), S_OK);  // carries an error: dropped
    // Waiting for one answer and then for an idle router makes the count below meaningful: a reply
    // to the frame with the error would have arrived by then as a second one.
    ASSERT_EQ(client->WaitOthers(1), 1u);
    host.lum.WaitIdle();
    auto others = client->Others();
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].invoke, over.invoke);
    EXPECT_EQ(others[0].error, LUM_ERROR_QUEUEFULL);
    // The request's flags 0x0004 come back with bit 0x0001 added, and its data unchanged.
    EXPECT_EQ(others[0].flags, 0x0005);
    EXPECT_EQ(others[0].data, over.data);

    // Close needs a thread of its own, because this one has to open the gate that lets Close
    // return.
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        port.Close();
        closed = true;
    });
    // The pause only gives a Close that returns too early time to show itself. A slow machine
    // cannot make the check fail.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(closed.load()) << "Close must wait for the dispatch in progress";
    port.SetGate(true);
    closer.join();
    EXPECT_FALSE(port.HasReceiveThread());
    EXPECT_FALSE(port.HasEvent());
    EXPECT_EQ(port.Queue()->Count(), 0u);
    EXPECT_EQ(host.allocator.LiveFrames(), 0u);
    // Reopened, it serves again.
    ASSERT_NE(port.Open(host.Router()), 0u);
    ASSERT_EQ(client->Send(To(900, 4, {})), S_OK);
    ASSERT_TRUE(port.WaitEntered(2));
}

// A fork child has a copy of an open port but not its receive thread: its
// close waits neither for that thread (idle, or held in a dispatch) nor for
// the parent's real-time callers.
TEST_F(CtrlPortTest, AForkChildClosesItsCopyWithoutTheReceiveThread) {
    for (bool dispatching : {false, true}) {
        SCOPED_TRACE(dispatching ? "held in a dispatch" : "idle");
        GatedCtrlPort port(900);
        ASSERT_NE(port.Open(host.Router()), 0u);
        if (dispatching) {
            port.SetGate(false);
            host.lum.SetRealtimeDelivery(true);
            ASSERT_EQ(client->Send(To(900, 4, {})), S_OK);
            ASSERT_TRUE(port.WaitEntered(1));
        }
        // fork copies the calling thread alone. A lock held by a router thread at that moment
        // would stay locked in the child, so the router must be idle first.
        host.lum.WaitIdle();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            alarm(10);  // a wait for the parent's thread would never end
            port.Close();
            // The child reports through its exit code and skips destructors and the test
            // framework, which belong to the parent. If the alarm ends it instead, WIFEXITED is
            // false and the parent's check fails.
            _exit(!port.HasReceiveThread() && !port.HasEvent() ? 0 : 1);
        }
        int status = -1;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child's close: " << status;
        port.SetGate(true);
        port.Close();
        EXPECT_FALSE(port.HasReceiveThread());
        host.lum.SetRealtimeDelivery(false);
    }
}

TEST_F(CtrlPortTest, TwoPortsWithOneNumberEachGetAllTheirFrames) {
    // The second port lives on a router of its own, so both can have number 900.
    qxtest::TestHost other;
    other.lum.SetThreadStartHook([] { OsSetCurrentThreadPriority(2); });
    kepclient::KepClient otherClient(other.Router());
    // Frames go back to the router that made them.
    QxMemSetHostAllocator(nullptr, nullptr);
    GatedCtrlPort a(900), b(900);
    ASSERT_NE(a.Open(host.Router()), 0u);
    ASSERT_NE(b.Open(other.Router()), 0u);
    host.lum.SetRealtimeDelivery(true);
    other.lum.SetRealtimeDelivery(true);
    constexpr int kFrames = 300;
    for (int i = 0; i < kFrames; ++i) {
        ASSERT_EQ(client->Send(To(900, 4, {})), S_OK);
        Frame f = To(900, 4, {});
        // To fills in the fixture's client as source; this frame travels through the other router
        // and needs that router's client.
        f.source = otherClient.Self();
        ASSERT_EQ(otherClient.Send(f), S_OK);
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;  // a watchdog: load only makes it later
    while ((a.dispatched < kFrames || b.dispatched < kFrames) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(a.dispatched.load(), kFrames);
    EXPECT_EQ(b.dispatched.load(), kFrames);
    a.Close();
    b.Close();
    other.lum.SetRealtimeDelivery(false);
    EXPECT_EQ(other.allocator.LiveFrames(), 0u);
}

TEST(MailboxTest, FreedSlotsAreTakenAgainInOrder) {
    CMailbox box;
    EXPECT_EQ(box.Get(), 0u);
    EXPECT_EQ(box.Put(0xA), 0u);
    EXPECT_EQ(box.Put(0xB), 1u);
    EXPECT_EQ(box.Put(0xC), 2u);
    EXPECT_EQ(box.Get(), 0xAu);
    // Put takes the lowest free slot and Get empties the lowest used one, so this is no first-in,
    // first-out queue: 0xD lands in slot 0 and comes out before the older 0xB.
    EXPECT_EQ(box.Put(0xD), 0u);
    EXPECT_EQ(box.Get(), 0xDu);
    EXPECT_EQ(box.Get(), 0xBu);
    EXPECT_EQ(box.Count(), 1);
    box.Clear();
    EXPECT_EQ(box.Count(), 0);
    EXPECT_EQ(box.Get(), 0u);
}

TEST(MailboxTest, FullMailboxRefusesAndConcurrentPutsTakeDistinctSlots) {
    CMailbox box;
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Four threads make 120 puts for 100 slots, hence 20 refusals. The factor 1000 keeps
            // the threads' values apart, and the 1 added keeps out 0, which Get returns for an
            // empty mailbox.
            for (int i = 0; i < 30; ++i)
                if (box.Put(uint64_t(t) * 1000 + i + 1) == CMailbox::kNone) ++refused;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(box.Count(), 100);
    EXPECT_EQ(refused.load(), 20);
    std::vector<uint64_t> values;
    for (uint64_t v; (v = box.Get()) != 0;) values.push_back(v);
    std::sort(values.begin(), values.end());
    EXPECT_EQ(std::unique(values.begin(), values.end()), values.end());
    EXPECT_EQ(values.size(), 100u);
}

}  // namespace
