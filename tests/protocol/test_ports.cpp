// Router ports: a default Kep server on a port reached through the router,
// the raw-frame intake, the port helpers and the task port's full queue.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepportserver.h"
#include "framework/protocol/lumport.h"
#include "kepfixture.h"

namespace {

using kepclient::Address;
using kepclient::Frame;
using kepclient::kLocalNetId;
using kepclient::Payload;
using namespace std::chrono_literals;

// Drives router ports from a test client and checks what comes back. PortTest opens a
// RecordingServer on the fixture's host, and most tests send it hand-built frames, then read the
// answers from client->Others(). That list keeps growing during a test, so each check counts from
// what was there before. The small port and service classes further down replace single virtual
// methods, so that a test can see calls that leave no trace in an answer.
constexpr uint16_t kServer = 851;
constexpr Address kServerAddress{kLocalNetId, kServer};

// Records the read confirmations the intake hands over.
class RecordingServer final : public CKepPortServer {
public:
    using CKepPortServer::CKepPortServer;
    uint32_t KepReadCon(const LumAddress*, uint32_t invoke, uint32_t result, uint32_t length,
                        const void* data) noexcept override {
        // Keeps whether data was given and not the pointer, because the test looks at the record
        // only after the delivery has ended.
        cons.push_back({invoke, result, length, data != nullptr});
        return 0;
    }
    struct Con {
        uint32_t invoke, result, length;
        bool data;
    };
    // Holds confirmations in order of arrival, so a test can index them in the order it sent the
    // frames.
    std::vector<Con> cons;
};

class PortTest : public kepclient::KepFixture {
protected:
    void SetUp() override {
        KepFixture::SetUp();
        QxMemSetHostAllocator(&host.allocator, &host.allocator);
    }
    void TearDown() override {
        // The server was opened on host.server, so it is destroyed before the base class takes its
        // own part down.
        server.reset();
        KepFixture::TearDown();
    }
    // Has to return void, because ASSERT_EQ leaves the function with a plain return.
    void Serve() {
        server = std::make_unique<RecordingServer>(kServer, "Server");
        ASSERT_EQ(server->Open(&host.server), S_OK);
    }
    // A frame from the client to the server, its length field matching its data.
    Frame ToServer(uint16_t command, uint16_t flags, std::vector<uint8_t> data) {
        Frame f;
        f.target = kServerAddress;
        f.source = client->Self();
        f.command = command;
        f.flags = flags;
        // Takes a fresh invoke id for each frame. The caller finds it in the returned copy and
        // matches the answer against it.
        f.invoke = client->NextInvoke();
        f.data = std::move(data);
        return f;
    }

    std::unique_ptr<RecordingServer> server;
};

TEST_F(PortTest, DefaultServerAnswersThroughTheRouter) {
    Serve();
    auto state = client->ReadState(kServerAddress);
    ASSERT_TRUE(state);
    // An answer carries the request's flags with 0x0001 added: 0x0004 becomes 0x0005 here, and a
    // frame sent with flags 0 comes back with 0x0001.
    EXPECT_EQ(state->flags, 0x0005);
    EXPECT_EQ(state->data, (std::vector<uint8_t>(8, 0)));

    auto control = [&](uint16_t value) {
        return client->Request(kServerAddress, kepclient::kWriteControl, Payload().U16(value).U16(0).U32(0).Get());
    };
    auto six = control(6);
    ASSERT_TRUE(six);
    EXPECT_EQ(six->Word(0), 0u);
    // Word(1) spans both 16-bit states: 6 in the low half and 0 in the high half read as 6.
    EXPECT_EQ(client->ReadState(kServerAddress)->Word(1), 6u);
    auto seven = control(7);
    ASSERT_TRUE(seven);
    EXPECT_EQ(seven->Word(0), KEPERR_NOTSUPPORTED);
    // The refused control must leave the state alone, so it still reads 6 and not 7.
    EXPECT_EQ(client->ReadState(kServerAddress)->Word(1), 6u);

    auto info = client->ReadDeviceInfo(kServerAddress);
    ASSERT_TRUE(info);
    // 24 bytes are the result word, one more word and a 16-byte name, which is why the name is
    // compared from byte 8.
    ASSERT_EQ(info->data.size(), 24u);
    EXPECT_EQ(info->Word(0), KEPERR_NOTSUPPORTED);
    EXPECT_EQ(info->Word(1), 0u);
    // The text has 14 characters and the array zero-fills the last two, so comparing 16 bytes also
    // checks the padding of the name.
    char name[16] = "NO_NAME_DEVICE";
    EXPECT_EQ(std::memcmp(info->data.data() + 8, name, 16), 0);
}

TEST_F(PortTest, RawFramesAreCheckedBeforeDecoding) {
    Serve();
    struct Row {
        const char* what;
        uint16_t command;
        std::vector<uint8_t> data;
        bool fromServerNetId;
        std::optional<std::vector<uint32_t>> answer;  // payload words, none: no answer
    };
    // A read needs three words, so 8 bytes are one word short. The read-write row aims at
    // overflow: its four header words take 16 bytes, and 16 + 0xFFFFFFF0 wraps to 0 in 32 bits, so
    // a sum of that width would seem to fit. Refused requests still get an answer of their
    // command's usual shape: the result alone for a write, the result and a zero word for the
    // others.
    const std::vector<Row> rows = {
        {"command 10", 10, {}, false, std::nullopt},
        {"read, 8 data bytes", 2, Payload().U32(1).U32(2).Get(), false, std::vector<uint32_t>{0x705, 0}},
        {"write, len 10, 4 data bytes", 3, Payload().U32(1).U32(2).U32(10).U32(0xAA).Get(), false,
         std::vector<uint32_t>{0x705}},
        {"add notification, 39 bytes", 6, std::vector<uint8_t>(39, 0), false, std::vector<uint32_t>{0x705, 0}},
        {"read-write, wlen 0xFFFFFFF0", 9, Payload().U32(1).U32(2).U32(4).U32(0xFFFFFFF0).U32(7).Get(), false,
         std::vector<uint32_t>{0x705, 0}},
        {"notification beyond its data", 8, Payload().U32(9).U32(1).Get(), false, std::nullopt},
        {"read state from 255.255.0.0.0.0", 4, {}, true, std::nullopt},
        {"read from 255.255.0.0.0.0", 2, Payload().U32(1).U32(2).U32(4).Get(), true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Earlier rows have left their answers in the list, so each row is measured against the
        // count just before its own frame.
        const size_t before = client->Others().size();
        Frame f = ToServer(row.command, 0x0004, row.data);
        // Both rows that set this are otherwise complete requests, so the sender's net id is what
        // keeps an answer from reaching the client.
        if (row.fromServerNetId) f.source.netId = kepclient::NetId{{255, 255, 0, 0, 0, 0}};
        ASSERT_EQ(client->Send(f), S_OK);
        // Delivery runs on the sending thread: any answer has arrived by now.
        auto others = client->Others();
        if (!row.answer) {
            EXPECT_EQ(others.size(), before);
            continue;
        }
        ASSERT_EQ(others.size(), before + 1);
        const Frame& a = others.back();
        EXPECT_EQ(a.command, row.command);
        EXPECT_EQ(a.invoke, f.invoke);
        EXPECT_EQ(a.flags, 0x0005);
        // The size is checked first because the loop below reads one 4-byte word for each expected
        // value.
        ASSERT_EQ(a.data.size(), 4 * row.answer->size());
        for (size_t i = 0; i < row.answer->size(); ++i) EXPECT_EQ(a.Word(i), (*row.answer)[i]) << i;
    }
}

TEST_F(PortTest, ResponsesReachTheirConfirmation) {
    Serve();
    // A read answer starts with a result word and a length word, 8 bytes together. These 6 bytes
    // end inside the length, so the confirmation gets KEPERR_INVALIDSIZE, length 0 and no data.
    Frame shortRead = ToServer(2, 0x0005, {0, 0, 0, 0, 4, 0});
    ASSERT_EQ(client->Send(shortRead), S_OK);
    Frame failed = ToServer(2, 0x0005, {});
    // The frame's own error becomes the result. It takes precedence over the empty payload, which
    // would otherwise count as too short.
    failed.error = 0x719;
    ASSERT_EQ(client->Send(failed), S_OK);
    Frame good = ToServer(2, 0x0005, Payload().U32(0).U32(2).U16(0xBEEF).Get());
    ASSERT_EQ(client->Send(good), S_OK);

    ASSERT_EQ(server->cons.size(), 3u);
    EXPECT_EQ(server->cons[0].result, KEPERR_INVALIDSIZE);
    EXPECT_EQ(server->cons[0].length, 0u);
    EXPECT_FALSE(server->cons[0].data);
    EXPECT_EQ(server->cons[1].result, 0x719u);
    EXPECT_FALSE(server->cons[1].data);
    EXPECT_EQ(server->cons[2].result, 0u);
    EXPECT_EQ(server->cons[2].length, 2u);
    EXPECT_TRUE(server->cons[2].data);
    // Flags 0x0005 mark these frames as answers, and an answer must not be answered again, not
    // even a malformed one.
    EXPECT_TRUE(client->Others().empty());
}

TEST_F(PortTest, RouterFramesGetErrorElevenOnce) {
    Serve();
    Frame control = ToServer(0x321, 0, {1, 2, 3});
    ASSERT_EQ(client->Send(control), S_OK);
    auto others = client->Others();
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].error, LUM_ERROR_UNHANDLED);
    // The three data bytes are not sent back; the answer is the header alone.
    EXPECT_EQ(others[0].length, 0u);
    EXPECT_EQ(others[0].flags, 0x0001);
    EXPECT_EQ(others[0].invoke, control.invoke);

    Frame already = ToServer(0x321, 0, {});
    // A frame that already carries the error gets no reply. Otherwise two ports that both leave it
    // unhandled could return it to each other without end.
    already.error = LUM_ERROR_UNHANDLED;
    ASSERT_EQ(client->Send(already), S_OK);
    EXPECT_EQ(client->Others().size(), 1u);
}

TEST_F(PortTest, RefusedRegistrationLeavesThePortClosed) {
    Serve();
    RecordingServer second(kServer, "Second");
    // Port 851 is still held by the first server. The literal does not fit a signed 32-bit value,
    // so it is cast to compare as an HRESULT.
    EXPECT_EQ(second.Open(&host.server), static_cast<HRESULT>(0x98110718));
    EXPECT_EQ(second.Port().GetHandle(), 0u);
    EXPECT_EQ(second.Port().System(), nullptr);
    // The first one still serves.
    EXPECT_TRUE(client->ReadState(kServerAddress));
    server->Close();
    EXPECT_FALSE(host.lum.HasPort(kServer));
    // No answer can come from a closed port, so the request waits out its whole time limit, kept
    // short here.
    EXPECT_FALSE(client->Request(kServerAddress, kepclient::kReadState, {}, 200ms));
}

// A port whose frames nobody serves, for the helpers.
class BarePort final : public CLumR0Port {
public:
    using CLumR0Port::CLumR0Port;
    ~BarePort() = default;
    // Does nothing, because the tests create this port as a local object whose scope ends its
    // life.
    void Destroy(bool) noexcept override {}
    void OnReceive(void* frame) noexcept override { OnOtherFrame(frame); }
};

// The limit of 30 covers name, dot and part together. A 28-character name leaves room for the dot
// and one letter of "BCD", while a 30-character name gets not even the dot. Without a name the
// part stands alone, with no leading dot.
TEST(LumPortTest, NamesAreCutAtThirtyCharacters) {
    struct Row {
        const char* name;
        const char* part;
        const char* expect;
    };
    const Row rows[] = {
        {"A", "B", "A.B"},
        {nullptr, "B", "B"},
        {"Server", "Sub.Part", "Server.Sub.Part"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", "B", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ01", "BCD", "ABCDEFGHIJKLMNOPQRSTUVWXYZ01.B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", "", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"},
    };
    for (const Row& r : rows) {
        BarePort port(0, r.name, kLumKindR0Default, 0);
        // Streaming a null const char* is undefined, so the row without a name gets a substitute
        // text.
        EXPECT_STREQ(port.AppendName(r.part), r.expect) << (r.name ? r.name : "(none)");
    }
    BarePort port;
    EXPECT_EQ(port.SetName(nullptr), nullptr);
    // Name() gives an empty string even when SetName() was passed null and returned null.
    EXPECT_STREQ(port.Name(), "");
    EXPECT_EQ(port.Kind(), kLumKindR0Default);
}

// System services that record the route records handed over.
class RouteRecorder final : public IQxSystemServices {
public:
    // Passes port, frame, memory and route calls on to the inner services, so ports really attach
    // to the host. The inner object is held by reference and has to outlive this one.
    explicit RouteRecorder(IQxSystemServices& inner) : inner_(inner) {}
    uint32_t AddRef() noexcept override { return ++refs; }
    HRESULT QueryInterface(const GUID*, void**) noexcept override { return E_NOINTERFACE; }
    // Only counts and never deletes, since the recorder is a local object. The count starts at 1
    // for the test itself.
    uint32_t Release() noexcept override { return --refs; }
    HRESULT Reserved3() noexcept override { return E_NOTIMPL; }
    HRESULT Reserved4() noexcept override { return E_NOTIMPL; }
    uintptr_t AddPort(void* r) noexcept override { return inner_.AddPort(r); }
    HRESULT RemovePort(uint16_t port) noexcept override { return inner_.RemovePort(port); }
    HRESULT SendFrame(void* frame) noexcept override { return inner_.SendFrame(frame); }
    void* AllocMem(size_t size) noexcept override { return inner_.AllocMem(size); }
    void FreeMem(void* block) noexcept override { inner_.FreeMem(block); }
    uintptr_t Service10(uintptr_t a, uintptr_t b) noexcept override { return a + b; }
    HRESULT Reserved11() noexcept override { return E_NOTIMPL; }
    HRESULT AddRoute(void* route) noexcept override {
        LumPortRegistration r;
        // Copies the record, since the test reads it after the call has returned.
        std::memcpy(&r, route, sizeof(r));
        routes.push_back(r);
        return inner_.AddRoute(route);
    }
    HRESULT RemoveRoute(const void* netId) noexcept override {
        removed.emplace_back(static_cast<const uint8_t*>(netId), static_cast<const uint8_t*>(netId) + 6);
        return inner_.RemoveRoute(netId);
    }
    uint16_t AllocatePortNumber() noexcept override { return inner_.AllocatePortNumber(); }
    uintptr_t Service15(uintptr_t a, uintptr_t b) noexcept override { return a + b; }
    HRESULT GetLocalAddress(void* out) noexcept override { return inner_.GetLocalAddress(out); }
    HRESULT Reserved17() noexcept override { return E_NOTIMPL; }
    uintptr_t Service18(uintptr_t a, uintptr_t b) noexcept override { return a + b; }

    std::vector<LumPortRegistration> routes;
    std::vector<std::vector<uint8_t>> removed;
    uint32_t refs = 1;

private:
    IQxSystemServices& inner_;
};

// Names a partial route net id, so attaching adds a route and detaching removes it.
class RoutedPort final : public CLumR0Port {
public:
    using CLumR0Port::CLumR0Port;
    ~RoutedPort() = default;
    void Destroy(bool) noexcept override {}
    void OnReceive(void* frame) noexcept override { OnOtherFrame(frame); }
    const uint8_t* GetRouteNetId() noexcept override { return route; }
    // The four leading zeros are the part left open; attaching fills them from the host's address,
    // giving 127.0.0.1.7.9.
    uint8_t route[6] = {0, 0, 0, 0, 7, 9};
};

TEST_F(PortTest, RoutesAreNamedAfterThePortAndCompleted) {
    RouteRecorder system(host.system);
    {
        RoutedPort port(0, "Server", kLumKindR0Default, 0);
        ASSERT_EQ(port.Attach(&system), S_OK);
        EXPECT_NE(port.GetPort(), 0u);
        EXPECT_EQ(host.lum.PortName(port.GetPort()), "Server");
        ASSERT_EQ(system.routes.size(), 1u);
        // This reference is used only until the next AddRoute, which appends to the vector and may
        // move its elements.
        const LumPortRegistration& r = system.routes[0];
        EXPECT_STREQ(r.name, "Server_TP");
        EXPECT_EQ(r.version, 0u);
        EXPECT_EQ(r.kind, kLumKindRoute);
        EXPECT_EQ(r.flags, 2u);
        EXPECT_EQ(r.port, port.GetPort());
        const uint8_t completed[6] = {127, 0, 0, 1, 7, 9};
        EXPECT_EQ(std::memcmp(r.tail.raw + 4, completed, 6), 0);

        // A name given explicitly is used as it is, without the "_TP" ending.
        EXPECT_EQ(port.AddRoute(completed, "Named"), S_OK);
        EXPECT_STREQ(system.routes[1].name, "Named");

        RoutedPort longName(0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", kLumKindR0Default, 0);
        ASSERT_EQ(longName.Attach(&system), S_OK);
        // The name is shortened to make room for the ending, never the ending itself: 26
        // characters and "_TP" make 29, within the limit of 30.
        EXPECT_STREQ(system.routes.back().name, "ABCDEFGHIJKLMNOPQRSTUVWXYZ_TP");
        longName.Close();

        port.Close();
        ASSERT_FALSE(system.removed.empty());
        EXPECT_EQ(std::memcmp(system.removed.back().data(), completed, 6), 0);
        EXPECT_EQ(port.GetHandle(), 0u);
    }
    // Both ports have left their scope by now, so a count of 1 shows that every reference they
    // took was given back.
    EXPECT_EQ(system.refs, 1u);
}

// Accepts every frame while active; records the router commands it is handed.
class QueueingPort final : public CLumTaskPort {
public:
    QueueingPort() : CLumTaskPort(0, "Task", 0) {}
    ~QueueingPort() = default;
    void Destroy(bool) noexcept override {}
    uint32_t AcceptFrame(void*) noexcept override { return 1; }
    void OnRouterCommand501(void*) noexcept override { ++commands501; }
    void OnQueued() noexcept override { ++queued; }
    int queued = 0, commands501 = 0;
};

TEST_F(PortTest, FullTaskQueueAnswersErrorFour) {
    auto port = std::make_unique<QueueingPort>();
    // Passing kLumKindInvalid leaves the port's own kind in place, as the next check shows. The
    // port number is read back afterwards instead of being chosen here.
    ASSERT_EQ(port->Open(&host.server, 0xFFFF, kLumKindInvalid, false), S_OK);
    EXPECT_EQ(port->Kind(), kLumKindTask);
    EXPECT_EQ(port->Flags(), 6u);
    // Holds a copy of the port number, which the last check still needs after the port is gone.
    const Address target{kLocalNetId, port->GetPort()};
    // Returns the frame as sent, so that its invoke id and data can be compared with the answer.
    // It uses EXPECT_EQ because ASSERT_EQ cannot be used in a function that returns a value.
    auto send = [&](uint16_t command, uint16_t flags, std::vector<uint8_t> data, uint32_t error = 0) {
        Frame f;
        f.target = target;
        f.source = client->Self();
        f.command = command;
        f.flags = flags;
        f.error = error;
        f.invoke = client->NextInvoke();
        f.data = std::move(data);
        EXPECT_EQ(client->Send(f), S_OK);
        return f;
    };

    // Inactive: not queued, a Kep request gets error 11.
    send(4, 0x0004, {});
    ASSERT_EQ(client->Others().size(), 1u);
    EXPECT_EQ(client->Others()[0].error, LUM_ERROR_UNHANDLED);

    port->SetActive(true);
    for (uint32_t i = 0; i < LumFrameQueue::kCapacity; ++i) send(2, 0x0004, Payload().U32(i).U32(0).U32(4).Get());
    send(2, 0x0014, Payload().U32(1).Get());  // the second queue still has room
    // 512 frames fill the first queue, and the one with the extra flag 0x0010 goes to the second,
    // which makes 513.
    EXPECT_EQ(port->queued, 513);
    EXPECT_EQ(port->Queue(0)->Count(), 512u);
    EXPECT_EQ(port->Queue(1)->Count(), 1u);
    // Queued frames are not answered, so the single answer is still the one from the inactive
    // port.
    ASSERT_EQ(client->Others().size(), 1u);

    const Frame shortKep = send(4, 0x0004, {});
    const Frame withData = send(2, 0x0004, Payload().U32(5).U32(6).U32(7).Get());
    send(3, 0x0004, Payload().U32(5).Get(), 0x705);  // carries an error: dropped
    auto others = client->Others();
    // One earlier answer and two for the refused requests make three; the frame that carried an
    // error adds none.
    ASSERT_EQ(others.size(), 3u);
    EXPECT_EQ(others[1].invoke, shortKep.invoke);
    EXPECT_EQ(others[1].error, LUM_ERROR_QUEUEFULL);
    EXPECT_EQ(others[1].flags, 0x0005);
    // The request without data is answered with a zero word, whereas the one with 12 bytes gets
    // its own data back.
    EXPECT_EQ(others[1].data, (std::vector<uint8_t>(4, 0)));
    EXPECT_EQ(others[2].invoke, withData.invoke);
    EXPECT_EQ(others[2].error, LUM_ERROR_QUEUEFULL);
    EXPECT_EQ(others[2].command, 2u);
    EXPECT_EQ(others[2].data, withData.data);

    // Router commands go to their handlers, unanswered.
    port->SetActive(false);
    send(0x501, 0, {});
    EXPECT_EQ(port->commands501, 1);
    EXPECT_EQ(client->Others().size(), 3u);

    // The 513 queued frames still hold their memory, so the zero after the reset proves that the
    // port released them.
    EXPECT_GT(host.allocator.LiveFrames(), 500u);
    port.reset();  // frees what is queued and leaves the router
    EXPECT_EQ(host.allocator.LiveFrames(), 0u);
    EXPECT_FALSE(host.lum.HasPort(target.port));
}

}  // namespace
