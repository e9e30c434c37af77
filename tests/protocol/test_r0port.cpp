// The server port variants: where received frames are handled (at once, in
// the fifo, or in the task port), the fifo's order and limit, the replies and
// sums they share with the control object, and their logs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepr0port.h"
#include "kepfixture.h"
#include "tests/protocol/watchdog.h"

namespace {

using kepclient::Address;
using kepclient::Frame;
using kepclient::kLocalNetId;
using kepclient::Payload;

class R0PortTest : public kepclient::KepFixture {
protected:
    // A request to target that nobody waits for: its answer lands in Others().
    void Post(Address target, uint16_t command, std::vector<uint8_t> data = {}) {
        Frame f;
        f.target = target;
        f.source = client->Self();
        f.command = command;
        f.flags = kepclient::kFlagKep;
        f.invoke = client->NextInvoke();
        f.data = std::move(data);
        ASSERT_EQ(client->Send(f), S_OK);
    }
    std::vector<uint32_t> OtherInvokes() {
        std::vector<uint32_t> out;
        for (const Frame& f : client->Others()) out.push_back(f.invoke);
        return out;
    }
};

TEST_F(R0PortTest, FifoQueuesRealtimeFramesAndDrainsInOrder) {
    CKepR0FifoPort port(850, "Fifo", 0);
    ASSERT_EQ(port.Open(&host.server), S_OK);
    const Address target{kLocalNetId, 850};

    // An ordinary thread is served at once.
    ASSERT_TRUE(client->ReadState(target));
    EXPECT_EQ(port.Queued(), 0u);

    host.lum.SetRealtimeDelivery(true);
    const uint32_t first = client->NextInvoke() + 1;
    for (int i = 0; i < 101; ++i) Post(target, kepclient::kReadState);
    host.lum.WaitIdle();
    EXPECT_EQ(port.Queued(), 100u);
    ASSERT_EQ(client->WaitOthers(1), 1u);
    const Frame full = client->Others()[0];
    EXPECT_EQ(full.error, 4u) << "the 101st frame finds the fifo full";
    EXPECT_EQ(full.invoke, first + 100);
    EXPECT_EQ(full.length, 4u);

    port.DrainFifo();
    ASSERT_EQ(client->WaitOthers(101), 101u);
    const std::vector<uint32_t> invokes = OtherInvokes();
    for (uint32_t i = 0; i < 100; ++i) ASSERT_EQ(invokes[1 + i], first + i) << "drained in arrival order";
    EXPECT_EQ(port.Queued(), 0u);
    host.lum.SetRealtimeDelivery(false);
    port.Close();
}

// The fifo port drains and checks its watch tables on one thread while
// another makes, grows and drops them and peers add notifications: the
// tables' count is read under the server's lock.
TEST_F(R0PortTest, DrainingChecksTheWatchTablesWhileOthersChangeThem) {
    qxprotocoltest::Watchdog watchdog(std::chrono::seconds(60));
    CKepR0FifoPort port(850, "Fifo", 0);
    ASSERT_EQ(port.Open(&host.server), S_OK);
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        while (!stop) port.DrainFifo();
    });
    std::thread peers([&] {
        KepNotificationAttrib version{1, 3, 0, 0, {}};
        for (uint32_t i = 0; !stop; ++i) {
            const LumAddress peer = LumAddress::Make(kLocalNetId.b, static_cast<uint16_t>(40000 + i % 4));
            uint32_t handle = 0;
            port.AddWatch(&peer, i, 0xF008, 0, &version, &handle, 0);
        }
    });
    for (uint32_t i = 0; i < 2000; ++i) {
        port.CreateWatchTables(10, 2 + i % 3);
        port.GrowWatchTables(4 + i % 5);
        if (i % 2) port.DeleteWatchTables();
    }
    stop = true;
    drain.join();
    peers.join();
    port.DeleteWatchTables();
    port.Close();
}

TEST_F(R0PortTest, FifoWithoutRealtimeServices) {
    host.server.EnableRealtimeServices(false);
    CKepR0FifoPort refused(851, "Fifo", 0);
    EXPECT_TRUE(QX_FAILED(refused.Open(&host.server)));
    EXPECT_FALSE(host.lum.HasPort(851)) << "the port is closed again";

    // Opened as a plain port it has no services: every frame is handled at once.
    CKepR0FifoPort port(852, "Fifo", 0);
    ASSERT_EQ(port.CKepR0Port::Open(&host.server), S_OK);
    host.lum.SetRealtimeDelivery(true);
    const auto state = client->ReadState(Address{kLocalNetId, 852});
    ASSERT_TRUE(state);
    EXPECT_EQ(state->Word(0), 0u);
    EXPECT_EQ(port.Queued(), 0u);
    host.lum.SetRealtimeDelivery(false);
    port.Close();
}

TEST_F(R0PortTest, TaskServerFreesTheStopFrameFirstAndKeepsNoLog) {
    CKepR0Server server(853, "Task", 0);
    ASSERT_EQ(server.Open(&host.server), S_OK);
    EXPECT_EQ(server.GetLog()->Log(0, "x"), KEPERR_NOTSUPPORTED);
    const uint64_t before = host.allocator.LiveFrames();
    const Address target{kLocalNetId, 853};
    const auto stop = client->Request(target, kepclient::kWriteControl, Payload().U16(13).U16(0).U32(0).Get());
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->Word(0), KEPERR_NOTSUPPORTED);
    EXPECT_EQ(host.allocator.LiveFrames(), before);
    const auto run = client->Request(target, kepclient::kWriteControl, Payload().U16(5).U16(0).U32(0).Get());
    ASSERT_TRUE(run);
    EXPECT_EQ(run->Word(0), 0u);
    EXPECT_EQ(server.kepState, 5u);

    // Notifications go out in one frame: length, then the stream.
    const LumAddress peer = LumAddress::Make(kLocalNetId.b, client->Port());
    const uint8_t stream[3] = {7, 8, 9};
    ASSERT_EQ(server.KepDeviceNotificationReq(&peer, 0, sizeof stream, stream), 0u);
    ASSERT_EQ(client->WaitNotifications(1), 1u);
    const Frame n = client->Notifications()[0];
    EXPECT_EQ(n.length, 7u);
    EXPECT_EQ(n.Word(0), 3u);
    EXPECT_EQ(n.data[4], 7u);
    server.Close();
}

TEST_F(R0PortTest, RepliesSumsAndLogOfThePlainPort) {
    CKepR0Port port(854, "Plain", 0);
    ASSERT_EQ(port.Open(&host.server), S_OK);
    const Address target{kLocalNetId, 854};

    // Reply frames are sized in 64 bits: a length near 4 GB gets no frame.
    EXPECT_EQ(port.AllocReply(0xFFFFFFF0u, 0), nullptr);
    KepReplyFrame* reply = port.AllocReply(8, 0);
    ASSERT_NE(reply, nullptr);
    port.KepFreeData(reply);

    // A sum of two writes to a group nobody serves: each slot has its answer.
    const auto sum = client->ReadWrite(target, 0xF081, 2, 8,
                                       Payload().U32(0x7000).U32(0).U32(1).U32(0x7000).U32(0).U32(0).Bytes("\x01", 1).Get());
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->Word(0), 0u);
    EXPECT_EQ(sum->Word(2), KEPERR_NOTSUPPORTED);
    EXPECT_EQ(sum->Word(3), KEPERR_NOTSUPPORTED);
    EXPECT_EQ(port.batches.Count(), 0u);

    ASSERT_EQ(port.GetLog()->Log(0, "y"), 0u);
    ASSERT_EQ(host.lum.Received(100).size(), 1u);
    port.Close();
    EXPECT_EQ(port.GetLog()->Log(0, "z"), KEPERR_INVALIDSTATE) << "no log without an open port";
}

TEST_F(R0PortTest, LegacyPortSendsThroughTheRouterTable) {
    CKepR0PortLEGACY port(855, "Legacy", 0);
    const LumAddress peer = LumAddress::Make(kLocalNetId.b, client->Port());
    EXPECT_EQ(port.KepSendRequest(&peer, 5, KEPCMD_READSTATE, 0, nullptr), KEPERR_NOMEMORY)
        << "no frame memory before a table is linked";
    port.LinkTable(host.Router());
    ASSERT_EQ(port.KepSendRequest(&peer, 5, KEPCMD_READSTATE, 0, nullptr), 0u);
    ASSERT_EQ(client->WaitOthers(1), 1u);
    EXPECT_EQ(client->Others()[0].invoke, 5u);
    EXPECT_EQ(client->Others()[0].command, KEPCMD_READSTATE);
    // Reads answered in the symbol server's frames, not the port's.
    ASSERT_EQ(port.KepReadRes(&peer, 6, 0, 2, "ab"), 0u);
    ASSERT_EQ(client->WaitOthers(2), 2u);
    EXPECT_EQ(client->Others()[1].Word(1), 2u);
}

}  // namespace
