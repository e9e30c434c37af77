// The test router: ports, frame checks, delivery on the sender's or on
// real-time router threads, stub ports, the pass-through entries and the
// loopback bridge.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "framework/ctrlservices.h"
#include "framework/protocol/kepctrl.h"
#include "testhost/keptestserver.h"
#include "tests/protocol/kepfixture.h"

namespace kepclient {
namespace {

using qxtest::LumRouter;

// The 80-byte record of a port that only collects what it receives.
struct CollectingPort {
    explicit CollectingPort(QxLumRouterFunctions* t, uint16_t number = 0, const char* name = "P") : table(t) {
        record = {this, [](void* ctx, void* frame) { static_cast<CollectingPort*>(ctx)->Take(frame); }};
        uint32_t version = 1, kind = 4;
        std::memcpy(reg, &version, 4);
        std::memcpy(reg + 4, &number, 2);
        std::memcpy(reg + 8, &kind, 4);
        std::strncpy(reinterpret_cast<char*>(reg + 16), name, 31);
        void* r = &record;
        std::memcpy(reg + 48, &r, sizeof r);
    }
    uintptr_t Open() { return handle = table->OpenPort(table->context, reg); }
    uint16_t Number() const {
        uint16_t n;
        std::memcpy(&n, reg + 4, 2);
        return n;
    }
    void Take(void* frame) {
        const auto* b = static_cast<const uint8_t*>(frame);
        uint32_t length;
        std::memcpy(&length, b + 20, 4);
        std::lock_guard<std::mutex> lk(mu);  // bridge readers and router threads deliver too
        frames.push_back(Frame::Decode(b, 32 + length));
        windowsContext.push_back(IsInWindowsContext());
        priority.push_back(OsGetCurrentThreadPriority());
        table->FreeMem(table->context, frame);
    }
    QxLumRouterFunctions* table;
    qxtest::LumReceiveRecord record{};
    uint8_t reg[80] = {};
    uintptr_t handle = 0;
    size_t Count() {
        std::lock_guard<std::mutex> lk(mu);
        return frames.size();
    }
    std::mutex mu;
    std::vector<Frame> frames;
    std::vector<uint32_t> windowsContext;
    std::vector<int> priority;
};

Frame RequestTo(Address target, Address source, uint16_t command, std::vector<uint8_t> data, uint32_t invoke = 7) {
    Frame f;
    f.target = target;
    f.source = source;
    f.command = command;
    f.flags = kFlagKep;
    f.invoke = invoke;
    f.data = std::move(data);
    return f;
}

using RouterTest = KepFixture;

TEST_F(RouterTest, PortsGetNumbersAndCloseCleanly) {
    QxLumRouterFunctions* t = host.Router();
    CollectingPort a(t), b(t), fixed(t, 851, "FIXED"), clash(t, 851);
    ASSERT_NE(a.Open(), 0u);
    ASSERT_NE(b.Open(), 0u);
    EXPECT_NE(a.Number(), 0u) << "port 0 gets a fresh number, written back into the record";
    EXPECT_NE(a.Number(), b.Number());
    EXPECT_NE(a.Number(), client->Port());
    EXPECT_EQ(fixed.Open(), 851u);
    EXPECT_EQ(clash.Open(), 0u) << "a taken number is refused";
    EXPECT_EQ(host.lum.PortName(851), "FIXED");

    // The system services reach the same router.
    CollectingPort viaSystem(t, 0, "SYS");
    EXPECT_NE(host.system.AddPort(viaSystem.reg), 0u);
    EXPECT_TRUE(host.lum.HasPort(viaSystem.Number()));
    uint8_t address[8] = {0, 0, 0, 0, 0, 0, 0x53, 0x03};
    EXPECT_EQ(host.system.GetLocalAddress(address), S_OK);
    EXPECT_EQ(std::memcmp(address, kLocalNetId.b, 6), 0);
    EXPECT_EQ(address[6], 0x53) << "the port part stays";
    EXPECT_EQ(host.system.RemovePort(viaSystem.Number()), S_OK);
    EXPECT_EQ(host.system.RemovePort(viaSystem.Number()), QX_E_NOTFOUND);

    EXPECT_EQ(t->ClosePort(t->context, 851), S_OK);
    EXPECT_EQ(clash.Open(), 851u) << "a closed number is free again";
    t->ClosePort(t->context, 851);
    t->ClosePort(t->context, a.Number());
    t->ClosePort(t->context, b.Number());
}

TEST_F(RouterTest, FramesReachTheirPortOrAreCountedAndFreed) {
    QxLumRouterFunctions* t = host.Router();
    CollectingPort port(t);
    ASSERT_NE(port.Open(), 0u);
    const Address to{kLocalNetId, port.Number()};

    EXPECT_EQ(client->Send(RequestTo(to, client->Self(), kRead, {1, 2, 3, 4})), S_OK);
    ASSERT_EQ(port.frames.size(), 1u);
    EXPECT_EQ(port.frames[0].data, (std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(port.windowsContext[0], 1u) << "delivered on the sender's (ordinary) thread";

    struct Bad {
        const char* what;
        size_t extra;     // bytes beyond the header
        uint32_t length;  // length field
    };
    const Bad bad[] = {{"length over the allocation", 4, 5}, {"length under the allocation", 4, 3}, {"huge", 0, 0xFFFFFFF0}};
    for (const Bad& c : bad) {
        const uint64_t refused = host.lum.RefusedFrames();
        auto bytes = RequestTo(to, client->Self(), kRead, std::vector<uint8_t>(c.extra)).Encode(c.length);
        EXPECT_EQ(client->SendRaw(bytes), QX_E_INVALIDSIZE) << c.what;
        EXPECT_EQ(host.lum.RefusedFrames(), refused + 1) << c.what;
    }
    EXPECT_EQ(port.frames.size(), 1u);

    const uint64_t unknown = host.lum.UnknownTargets();
    client->Send(RequestTo({kLocalNetId, 4999}, client->Self(), kRead, {}));
    client->Send(RequestTo({{{9, 9, 9, 9, 1, 1}}, 851}, client->Self(), kRead, {}));
    EXPECT_EQ(host.lum.UnknownTargets(), unknown + 2);

    // Raw injection: a frame of exactly the bytes' size, whatever its length field says.
    auto raw = RequestTo({kLocalNetId, qxtest::kLumLogPort}, client->Self(), kWrite, {9, 9, 9}).Encode(12);
    ASSERT_TRUE(host.lum.Inject(raw.data(), raw.size()));
    ASSERT_EQ(host.lum.Received(qxtest::kLumLogPort).size(), 1u);
    EXPECT_EQ(host.lum.Received(qxtest::kLumLogPort)[0], raw);
    EXPECT_FALSE(host.lum.Inject(raw.data(), 31));
    t->ClosePort(t->context, port.Number());
}

TEST_F(RouterTest, RealtimeRouterThreadsAreMarkedForBothKindsOfControlBase) {
    UseFactory();
    QxLumRouterFunctions* t = host.Router();
    CollectingPort port(t);
    ASSERT_NE(port.Open(), 0u);
    EXPECT_EQ(IsInWindowsContext(), 1u) << "the test thread is ordinary";
    EXPECT_EQ(OsGetCurrentThreadPriority(), 0);

    host.lum.SetRealtimeDelivery(true);
    for (int i = 0; i < 3; ++i) client->Send(RequestTo({kLocalNetId, port.Number()}, client->Self(), kRead, {}));
    host.lum.WaitIdle();
    ASSERT_EQ(port.frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(port.windowsContext[i], 0u) << "a router thread is a real-time thread";
        EXPECT_EQ(port.priority[i], 2) << "and runs at the priority the protocol control object reads";
    }
    uint32_t context = 0;
    host.realtime.QueryContext(&context);
    EXPECT_EQ(context, 0u);
    host.lum.SetRealtimeDelivery(false);
    t->ClosePort(t->context, port.Number());
}

TEST_F(RouterTest, StubPortsRecordCountAnswerOrStaySilent) {
    const Address archive{kLocalNetId, qxtest::kLumArchivePort};
    auto silent = client->Request(archive, kWrite, Payload().U32(0xF0).U32(0).U32(0).Get(), 100ms);
    EXPECT_FALSE(silent.has_value()) << "a silent port times out in the client";
    EXPECT_EQ(host.lum.Received(qxtest::kLumArchivePort).size(), 1u);

    host.lum.SetScript(qxtest::kLumArchivePort, [](const std::vector<uint8_t>& f, std::vector<uint8_t>* payload,
                                                   uint32_t* error) {
        *payload = Payload().U32(0).U32(4).U32(f.size() > 32 ? f[32] : 0).Get();
        *error = 0;
        return true;
    });
    auto answered = client->Read(archive, 0x2A, 0, 4);
    ASSERT_TRUE(answered.has_value());
    EXPECT_EQ(answered->flags, kFlagKep | kFlagResponse);
    EXPECT_EQ(answered->source.port, qxtest::kLumArchivePort);
    EXPECT_EQ(answered->Word(2), 0x2Au);

    for (uint16_t p : {qxtest::kLumEventPort, qxtest::kLumEventLogPort}) {
        client->Send(RequestTo({kLocalNetId, p}, client->Self(), kNotification, Payload().U32(0).Get(), 0));
        EXPECT_EQ(host.lum.Received(p).size(), 1u) << p;
    }
    for (int i = 0; i < 3; ++i)
        client->Send(RequestTo({kLocalNetId, qxtest::kLumMemoryPort}, client->Self(), kRead, {}, 0xFE0000));
    EXPECT_EQ(host.lum.Arrivals(qxtest::kLumMemoryPort), 3u);
    EXPECT_TRUE(client->Others().empty());
}

// A server fed for long keeps nothing of what its stub ports get: frames
// are recorded only while a test asks, and forgotten when it stops asking.
TEST_F(RouterTest, StubPortsKeepNoFrameUnlessAsked) {
    host.lum.KeepReceived(false);
    const std::vector<uint8_t> big(1u << 20, 0x5A);
    for (uint16_t p : {qxtest::kLumLogPort, qxtest::kLumEventPort, qxtest::kLumEventLogPort, qxtest::kLumArchivePort}) {
        for (int i = 0; i < 4; ++i)
            client->Send(RequestTo({kLocalNetId, p}, client->Self(), kWrite, big, uint32_t(i + 1)));
        EXPECT_EQ(host.lum.Arrivals(p), 4u) << p;
        EXPECT_TRUE(host.lum.Received(p).empty()) << p;
    }
    host.lum.KeepReceived(true);
    client->Send(RequestTo({kLocalNetId, qxtest::kLumLogPort}, client->Self(), kWrite, {1}, 9));
    EXPECT_EQ(host.lum.Received(qxtest::kLumLogPort).size(), 1u);
    host.lum.KeepReceived(false);
    EXPECT_TRUE(host.lum.Received(qxtest::kLumLogPort).empty()) << "what was kept goes when nobody asks";
}

TEST_F(RouterTest, TheClientCollectsNotificationsAndAnswersNone) {
    KepClient peer(host.Router(), 0, "PEER");
    ASSERT_TRUE(peer.IsOpen());
    for (uint32_t i = 0; i < 3; ++i)
        peer.Send(RequestTo(client->Self(), peer.Self(), kNotification, Payload().U32(4).U32(i).Get(), 0));
    ASSERT_EQ(client->WaitNotifications(3), 3u);
    EXPECT_EQ(client->Notifications()[2].Word(1), 2u);
    EXPECT_EQ(peer.WaitOthers(1, 50ms), 0u) << "command 8 is never answered";

    // An answer nobody waits for is kept apart; a request times out when unanswered.
    Frame stray = RequestTo(client->Self(), peer.Self(), kRead, {}, 12345);
    stray.flags |= kFlagResponse;
    peer.Send(stray);
    EXPECT_EQ(client->WaitOthers(1), 1u);
    auto unanswered = client->Request(peer.Self(), kReadState, {}, 50ms);
    EXPECT_FALSE(unanswered.has_value());
    EXPECT_EQ(peer.Others().size(), 1u) << "the peer saw the request";
}

TEST_F(RouterTest, PassThroughEntriesAndThePortRecordFunctionAreCounted) {
    QxLumRouterFunctions* t = host.Router();
    EXPECT_EQ(t->PassThrough1(t->context, 2, 3), 5u);
    EXPECT_EQ(t->PassThrough2(t->context, 2, 3), 5u);
    EXPECT_EQ(t->PassThrough14(t->context, 4, 5), 9u);
    EXPECT_EQ(t->PassThrough14(t->context, 0, 0), 0u);
    LumPortRecord* r = t->GetPortRecord(t->context, QX_PORT_OBJECTSERVER);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->callback, nullptr);
    EXPECT_EQ(r->callback(t->context, 1, 1), 2u);
    EXPECT_EQ(host.lum.PassThroughCalls(9), 1u);
    EXPECT_EQ(host.lum.PassThroughCalls(11), 1u);
    EXPECT_EQ(host.lum.PassThroughCalls(14), 2u);
    EXPECT_EQ(host.lum.PassThroughCalls(0), 1u);
}

// ---------------------------------------------------------------------------
// Loopback bridge
// ---------------------------------------------------------------------------
template <class Pred>
bool Eventually(Pred pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
}

TEST_F(RouterTest, BridgeStampsItsConnectionsAndClosesOnlyTheFaultyOne) {
    host.lum.AddEchoPort(851);
    const uint16_t tcp = host.lum.ListenLoopback(0);
    ASSERT_NE(tcp, 0u);
    int good = Connect(tcp), bad = Connect(tcp);
    ASSERT_GE(good, 0);
    ASSERT_GE(bad, 0);
    ASSERT_TRUE(Eventually([&] { return host.lum.BridgeConnections() == 2; }));

    // A frame claiming to come from the local net id arrives stamped with the connection's.
    CollectingPort port(host.Router());
    ASSERT_NE(port.Open(), 0u);
    ASSERT_TRUE(SendAll(good, RequestTo({kLocalNetId, port.Number()}, {kLocalNetId, 851}, kRead, {5}).Encode()));
    ASSERT_TRUE(Eventually([&] { return port.Count() == 1; }));
    const NetId stamped = port.frames[0].source.netId;
    EXPECT_FALSE(stamped == kLocalNetId);
    EXPECT_EQ(port.frames[0].source.port, 851u) << "the port part stays as sent";
    EXPECT_EQ(port.windowsContext[0], 1u);

    // The echo comes back over the same connection.
    ASSERT_TRUE(SendAll(good, RequestTo({kLocalNetId, 851}, {kLocalNetId, 40000}, kWrite, {1, 2, 3}, 99).Encode()));
    auto echo = ReadFrame(good);
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(echo->invoke, 99u);
    EXPECT_EQ(echo->flags, kFlagKep | kFlagResponse);
    EXPECT_TRUE(echo->target.netId == stamped);
    EXPECT_EQ(echo->data, (std::vector<uint8_t>{1, 2, 3}));

    // A length over 16 MiB closes that connection only.
    auto huge = RequestTo({kLocalNetId, 851}, {kLocalNetId, 1}, kWrite, {}).Encode((17u << 20));
    ASSERT_TRUE(SendAll(bad, huge));
    EXPECT_FALSE(ReadFrame(bad).has_value());
    ASSERT_TRUE(Eventually([&] { return host.lum.BridgeConnections() == 1; }));
    ASSERT_TRUE(SendAll(good, RequestTo({kLocalNetId, 851}, {kLocalNetId, 40000}, kReadState, {}, 100).Encode()));
    auto still = ReadFrame(good);
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(still->invoke, 100u);

    // A short read (the peer goes away mid-frame) closes it too.
    auto half = RequestTo({kLocalNetId, 851}, {kLocalNetId, 1}, kWrite, {1, 2, 3, 4}).Encode();
    half.resize(20);
    ASSERT_TRUE(SendAll(good, half));
    ::close(good);
    ASSERT_TRUE(Eventually([&] { return host.lum.BridgeConnections() == 0; }));
    ::close(bad);
    host.Router()->ClosePort(host.Router()->context, port.Number());
}

// The process's open descriptors and the highest of their numbers.
struct OpenDescriptors {
    size_t count = 0;
    int highest = -1;
};
OpenDescriptors ListOpenDescriptors() {
    OpenDescriptors d;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        ++d.count;
        d.highest = std::max(d.highest, std::stoi(e.path().filename().string()));
    }
    return d;
}

// A read state to the echo port on 851.
std::vector<uint8_t> EchoRequest(uint32_t invoke) {
    return RequestTo({kLocalNetId, 851}, {kLocalNetId, 40000}, kReadState, {}, invoke).Encode();
}

// One echo request over the connection, answered with its invoke id.
bool AskOverBridge(int fd, uint32_t invoke) {
    if (!SendAll(fd, EchoRequest(invoke))) return false;
    auto answer = ReadFrame(fd);
    return answer && answer->invoke == invoke;
}

// A new client that asks once and goes.
bool NewClientAnswered(uint16_t tcp, uint32_t invoke) {
    const int fd = Connect(tcp);
    const bool answered = fd >= 0 && AskOverBridge(fd, invoke);
    if (fd >= 0) ::close(fd);
    return answered;
}

TEST_F(RouterTest, EndedBridgeConnectionsGiveBackTheirDescriptors) {
    host.lum.AddEchoPort(851);
    host.lum.SetRealtimeDelivery(true, 2);  // answers written by router threads while connections end
    const uint16_t tcp = host.lum.ListenLoopback(0);
    ASSERT_NE(tcp, 0u);
    const auto endAfterAsking = [&](int fd, int how) {
        SendAll(fd, EchoRequest(0));  // an answer on its way as the connection ends
        if (how == 1) {  // a frame past the bridge's limit: the bridge closes
            SendAll(fd, RequestTo({kLocalNetId, 851}, {kLocalNetId, 1}, kWrite, {}).Encode(17u << 20));
            ReadFrame(fd);
        } else if (how == 2) {  // the peer goes away mid-frame
            SendAll(fd, std::vector<uint8_t>(20));
        } else if (how == 3) {  // a reset: the bridge's read fails
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        }
        ::close(fd);
    };
    ASSERT_TRUE(NewClientAnswered(tcp, 1));
    ASSERT_TRUE(Eventually([&] { return host.lum.BridgeConnections() == 0; }));
    const size_t before = ListOpenDescriptors().count;

    constexpr int kClients = 300;
    int answered = 0;
    for (int i = 0; i < kClients; ++i) {
        const int fd = Connect(tcp);
        ASSERT_GE(fd, 0) << "client " << i;
        answered += AskOverBridge(fd, static_cast<uint32_t>(100 + i));
        endAfterAsking(fd, i % 4);
    }
    EXPECT_EQ(answered, kClients);
    ASSERT_TRUE(Eventually([&] { return host.lum.BridgeConnections() == 0; }));
    EXPECT_LE(ListOpenDescriptors().count, before + 2) << "descriptors kept by " << kClients << " ended connections";
    EXPECT_TRUE(NewClientAnswered(tcp, 7));
}

TEST_F(RouterTest, BridgeAcceptsAgainAfterRunningOutOfDescriptors) {
    host.lum.AddEchoPort(851);
    const uint16_t tcp = host.lum.ListenLoopback(0);
    ASSERT_NE(tcp, 0u);
    ASSERT_TRUE(NewClientAnswered(tcp, 1));
    ASSERT_TRUE(Eventually([&] { return host.lum.BridgeConnections() == 0; })) << "its descriptor is given back first";
    // Its reader thread is gone too: a thread that ends while no descriptor
    // is free fails under UBSan, whose check of the thread's state object
    // probes memory through a pipe.
    host.lum.JoinEndedReaders();
    // The clients' sockets first: while no descriptor number is free only
    // connects and the bridge's refused accepts run, nothing that may want a
    // descriptor of its own (a thread start or end under the sanitizers does).
    int clients[2];
    for (int& fd : clients) ASSERT_GE(fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(ListOpenDescriptors().highest) + 8;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    fillers.reserve(static_cast<size_t>(low.rlim_cur));
    for (int f; (f = ::eventfd(0, EFD_CLOEXEC)) >= 0;) fillers.push_back(f);  // bounded by the limit
    const bool exhausted = errno == EMFILE;
    const uint64_t shortages = host.lum.AcceptShortages();
    bool connected = true;
    for (int fd : clients) connected = ConnectSocket(fd, tcp) && connected;
    const bool refused = Eventually([&] { return host.lum.AcceptShortages() > shortages; });
    // The limit first: closing a filler lets the bridge accept at once.
    ::setrlimit(RLIMIT_NOFILE, &saved);
    for (int f : fillers) ::close(f);
    ASSERT_TRUE(exhausted);
    ASSERT_TRUE(connected);
    EXPECT_TRUE(refused) << "the bridge was never refused a descriptor";
    for (int i = 0; i < 2; ++i) {
        EXPECT_TRUE(AskOverBridge(clients[i], 5)) << "client " << i << ", connected while descriptors ran out";
        ::close(clients[i]);
    }
    EXPECT_TRUE(NewClientAnswered(tcp, 6));
}

TEST_F(RouterTest, BridgeClosesAConnectionWhoseReaderCannotStart) {
    host.lum.AddEchoPort(851);
    std::atomic<int> starts{0};
    host.lum.SetReaderStartHook([&] {
        const int n = ++starts;
        return n != 2 && n != 3;  // the second and third reader cannot be started
    });
    const uint16_t tcp = host.lum.ListenLoopback(0);
    ASSERT_NE(tcp, 0u);
    const int first = Connect(tcp);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(AskOverBridge(first, 1));
    for (int i = 0; i < 2; ++i) {
        const int refused = Connect(tcp);
        ASSERT_GE(refused, 0) << i;
        char byte;
        EXPECT_EQ(::recv(refused, &byte, 1, 0), 0) << "closed at once, not left to time out (" << i << ")";
        ::close(refused);
    }
    EXPECT_EQ(starts.load(), 3);
    EXPECT_EQ(host.lum.BridgeConnections(), 1u) << "nothing is kept of the refused ones";
    EXPECT_TRUE(AskOverBridge(first, 2)) << "the open connection goes on";
    EXPECT_TRUE(NewClientAnswered(tcp, 3)) << "and the bridge goes on accepting";
    ::close(first);
    host.lum.SetReaderStartHook(nullptr);
}

TEST_F(RouterTest, StopEndsAConnectionWhosePeerStoppedReading) {
    host.lum.AddEchoPort(851);
    const uint16_t tcp = host.lum.ListenLoopback(0);
    ASSERT_NE(tcp, 0u);
    const int fd = Connect(tcp);
    ASSERT_GE(fd, 0);
    // The bridge accepts on a thread of its own: until then the connection
    // is the system's, and the bridge counts none.
    ASSERT_TRUE(Eventually([&] { return host.lum.BridgeConnections() == 1; }));
    // Echo requests nobody reads the answers of, until the bridge takes no more:
    // its reader is stuck writing an echo.
    const auto request =
        RequestTo({kLocalNetId, 851}, {kLocalNetId, 40000}, kWrite, std::vector<uint8_t>(256 << 10)).Encode();
    size_t sent = 0, offset = 0;
    for (pollfd p{fd, POLLOUT, 0}; sent < (256u << 20) && ::poll(&p, 1, 200) == 1;) {
        const ssize_t put = ::send(fd, request.data() + offset, request.size() - offset, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put < 0 && errno != EAGAIN && errno != EINTR) break;
        if (put <= 0) continue;
        sent += static_cast<size_t>(put);
        offset = (offset + static_cast<size_t>(put)) % request.size();
    }
    ASSERT_LT(sent, 256u << 20) << "the bridge kept reading";
    ASSERT_EQ(host.lum.BridgeConnections(), 1u);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        host.lum.StopLoopback();
        stopped = true;
    });
    EXPECT_TRUE(Eventually([&] { return stopped.load(); })) << "the stop waits for the stuck writer";
    ::close(fd);  // frees a stuck writer when the stop could not
    stopper.join();
    EXPECT_EQ(host.lum.BridgeConnections(), 0u);
}

// ---------------------------------------------------------------------------
// Notifications of bridge connections that ended
// ---------------------------------------------------------------------------
// A control object on port 900 with a symbol table and watch tables, and the
// bridge listening; the router's and the fixture's client.
class BridgeWatch {
public:
    BridgeWatch(qxtest::TestHost& host, KepClient& client) : host_(host), client_(client) {}
    ~BridgeWatch() {
        host_.lum.StopLoopback();
        if (ctrl) ctrl->DeleteWatchTables();  // and the symbol table, while the port can give memory back
    }
    void Open() {
        table_ = *host_.Router();
        table_.AnnouncePort = [](void*, uint16_t, uint32_t) -> HRESULT { return S_OK; };
        ctrl = std::make_unique<CCtrl>(900, "Dev");
        ASSERT_EQ(ctrl->Open(&table_), S_OK);
        ASSERT_EQ(ctrl->CreateWatchTables(10, 5), 0u);
        // A symbol table, so that the symbol version can be read and watched.
        auto loaded = client_.Write(Server(), 0xF00D, 0, qxtest::KepSixSymbols().Block());
        ASSERT_TRUE(loaded && loaded->Word(0) == 0);
        tcp = host_.lum.ListenLoopback(0);
        ASSERT_NE(tcp, 0u);
    }
    static Address Server() { return Address{kLocalNetId, 900}; }

    // Adds of the symbol version (one byte), due at every check: cyclic
    // (table 1), every check with cycle time 2 (table 3), on change (table 1:
    // the first check sends, later ones nothing, the version never changes).
    static std::vector<uint8_t> AddPayload(uint32_t mode, uint32_t cycleTime) {
        const std::vector<uint8_t> reserved(16);
        return Payload().U32(0xF008).U32(0).U32(1).U32(mode).U32(0).U32(cycleTime).Bytes(reserved).Get();
    }
    static constexpr struct {
        uint32_t mode, cycleTime;
    } kAdds[] = {{3, 0}, {5, 2}, {4, 0}};

    // Both tables the adds use, checked once; then every answer has come back.
    void CheckOnce() {
        now_ += 1000;
        EXPECT_EQ(ctrl->CheckWatchTable(now_, 0), 0u);
        EXPECT_EQ(ctrl->CheckWatchTable(now_, 2), 0u);
        host_.lum.WaitIdle();
    }
    // 0xF091: {notifications, clients}.
    std::pair<uint32_t, uint32_t> Held() {
        auto f = client_.Read(Server(), 0xF091, 0, 8);
        return f && f->Word(0) == 0 ? std::pair{f->Word(2), f->Word(3)} : std::pair{~0u, ~0u};
    }
    // Every client 0xF091 lists: net id.port:count/table.
    std::string Clients() {
        auto f = client_.Read(Server(), 0xF091, 0, 8 + 12 * 64);
        std::string out;
        for (size_t i = 0; f && 8 + 8 + 12 * (i + 1) <= f->data.size(); ++i) {
            const uint8_t* r = f->data.data() + 16 + 12 * i;
            uint16_t port;
            uint32_t word;
            std::memcpy(&port, r + 6, 2);
            std::memcpy(&word, r + 8, 4);
            out += std::to_string(r[4]) + "." + std::to_string(r[5]) + ":" + std::to_string(port) + " " +
                   std::to_string(word >> 8) + "/" + std::to_string(word & 0xFF) + "; ";
        }
        return out;
    }
    // Checks until nothing is held beyond `kept`; the number of checks it took.
    int ChecksUntilHeld(std::pair<uint32_t, uint32_t> kept) {
        for (int checks = 0; checks <= 3; ++checks) {
            if (Held() == kept) return checks;
            CheckOnce();
        }
        return -1;
    }

    std::unique_ptr<CCtrl> ctrl;
    uint16_t tcp = 0;

private:
    qxtest::TestHost& host_;
    KepClient& client_;
    QxLumRouterFunctions table_{};
    uint64_t now_ = 0;
};

TEST_F(RouterTest, BridgeReturnsStreamsForAnEndedConnection) {
    BridgeWatch w(host, *client);
    ASSERT_NO_FATAL_FAILURE(w.Open());
    // Adds from a bridge net id no connection has (none ever ended): only the
    // streams coming back can end these clients.
    const Address gone{{{127, 0, 0, 2, 0xEE, 1}}, 40000};
    for (const auto& a : w.kAdds) {
        if (a.mode == 4) continue;  // silent after its first stream
        auto add = RequestTo(w.Server(), gone, kAddNotification, w.AddPayload(a.mode, a.cycleTime));
        auto bytes = add.Encode();
        ASSERT_TRUE(host.lum.Inject(bytes.data(), bytes.size()));
    }
    ASSERT_EQ(w.Held(), (std::pair<uint32_t, uint32_t>{2, 2})) << "one client per table";
    const uint64_t unknown = host.lum.UnknownTargets();
    EXPECT_EQ(w.ChecksUntilHeld({0, 0}), 1) << "each client's stream came back at the first check";
    EXPECT_EQ(host.lum.UnknownTargets(), unknown) << "every stream went back";

    // An answer that cannot be delivered is dropped, never bounced.
    auto answer = RequestTo(gone, client->Self(), kRead, Payload().U32(0).U32(0).Get());
    answer.flags |= kFlagResponse;
    EXPECT_EQ(client->Send(answer), S_OK);
    host.lum.WaitIdle();
    EXPECT_EQ(host.lum.UnknownTargets(), unknown + 1);
    EXPECT_TRUE(client->Others().empty());
}

TEST_F(RouterTest, BridgeConnectAddCloseLeavesNotificationsFlat) {
    BridgeWatch w(host, *client);
    ASSERT_NO_FATAL_FAILURE(w.Open());
    // One notification of a peer that stays: the baseline.
    ASSERT_TRUE(client->AddNotification(w.Server(), 0xF008, 0, 1, 3, 0, 0));
    const std::pair<uint32_t, uint32_t> kept{1, 1};
    ASSERT_EQ(w.Held(), kept);
    for (uint32_t round = 0; round < 24; ++round) {
        const int fd = Connect(w.tcp);
        ASSERT_GE(fd, 0) << round;
        // Client port 40000 adds of each kind, one by one and through the sum
        // command; 40001 only on-change ones.
        uint32_t invoke = 1;
        const auto add = [&](uint16_t port, uint32_t mode, uint32_t cycleTime) {
            const Frame request =
                RequestTo(w.Server(), {kLocalNetId, port}, kAddNotification, w.AddPayload(mode, cycleTime), invoke);
            const bool sent = SendAll(fd, request.Encode());
            auto added = ReadFrame(fd);
            return sent && added && added->invoke == invoke++ && added->Word(0) == 0;
        };
        for (const auto& a : w.kAdds) ASSERT_TRUE(add(40000, a.mode, a.cycleTime)) << round;
        ASSERT_TRUE(add(40001, 4, 0) && add(40001, 4, 0)) << round;
        auto sum = Payload().Bytes(w.AddPayload(3, 0)).Bytes(w.AddPayload(5, 2)).Get();
        ASSERT_TRUE(SendAll(fd, RequestTo(w.Server(), {kLocalNetId, 40000}, kReadWrite,
                                          Payload().U32(0xF085).U32(2).U32(16).U32(80).Bytes(sum).Get(), invoke)
                                    .Encode()));
        auto summed = ReadFrame(fd);
        ASSERT_TRUE(summed && summed->Word(0) == 0 && summed->Word(2) == 0 && summed->Word(4) == 0) << round;
        ASSERT_EQ(w.Held(), (std::pair<uint32_t, uint32_t>{1 + 7, 1 + 3}));
        // Odd rounds: the first streams reach the peer while it is there, so
        // the on-change ones go silent before it leaves: only the bridge's
        // notice ends them.
        if (round % 2) w.CheckOnce();
        ::close(fd);
        ASSERT_TRUE(Eventually([&] { return host.lum.BridgeConnections() == 0; }));
        host.lum.WaitIdle();
        EXPECT_GE(w.ChecksUntilHeld(kept), 0) << "round " << round << ": still held " << w.Clients();
    }
    w.CheckOnce();
    EXPECT_FALSE(client->Notifications().empty()) << "the peer that stays is served";
    EXPECT_EQ(w.Held(), kept);
}

}  // namespace
}  // namespace kepclient
