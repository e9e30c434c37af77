// The test host's message router: ports registered with an 80-byte record,
// frames from the counting allocator routed by (net id, port) to each port's
// receive-callback record, a few stub ports of the host's own services on the
// local net id, and a loopback bridge that carries frames over TCP.
//
// Frame ownership: SendFrame takes the frame whatever it answers; the router
// frees it (refused, unknown target, stub, bridge), hands it to a port or
// returns it to its sender (a request for a bridge connection that ended).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/qxhost.h"

namespace qxtest {

class CountingAllocator;

using LumNetId = std::array<uint8_t, 6>;
constexpr LumNetId kLumLocalNetId{127, 0, 0, 1, 1, 1};
constexpr size_t kLumHeaderSize = 32;
constexpr uint32_t kLumBridgeMaxLength = 16u << 20;  // longer data closes a bridge connection
// The error a frame carries back to its sender when its target net id is not
// reachable (a bridge net id whose connection ended).
constexpr uint32_t kLumErrorNoTarget = 7;
// 127.0.0.2.x.y: the net ids the bridge gives its connections.
bool IsBridgeNetId(const uint8_t* netId);
// What the bridge keeps for notices of ended connections and returned frames.
constexpr uint32_t kLumBridgeLeaveNotices = 32;  // per (port asked, client port)
constexpr size_t kLumBridgeWatchedPairs = 64;    // per connection
constexpr size_t kLumBridgeReturnsHeld = 1024;   // frames waiting to go back

// The frame header as the router reads it (little-endian, 32 bytes).
struct LumFrameHeader {
    uint8_t targetNetId[6];
    uint16_t targetPort;
    uint8_t sourceNetId[6];
    uint16_t sourcePort;
    uint16_t command;
    uint16_t flags;
    uint32_t length;
    uint32_t error;
    uint32_t invoke;
};
static_assert(sizeof(LumFrameHeader) == kLumHeaderSize);

// The record a port hands over (at byte 48 of its registration): the router
// calls function(context, frame) for each frame addressed to the port.
struct LumReceiveRecord {
    void* context;
    void (*function)(void* context, void* frame);
};

// Stub ports on the local net id.
constexpr uint16_t kLumMemoryPort = 1;       // counts arrivals
constexpr uint16_t kLumEventPort = 100;      // record
constexpr uint16_t kLumLogPort = 110;        // record
constexpr uint16_t kLumEventLogPort = 131;   // record
constexpr uint16_t kLumArchivePort = 10000;  // scripted, else silent (records)

class LumRouter {
public:
    explicit LumRouter(CountingAllocator& allocator);
    ~LumRouter();  // stops the bridge and the router threads, frees queued frames
    LumRouter(const LumRouter&) = delete;
    LumRouter& operator=(const LumRouter&) = delete;

    // --- ports ------------------------------------------------------------
    // The 80-byte record: port number at 4 (0: a fresh number, written back),
    // kind at 8, name at 16, receive-callback record at 48. Answers the handle
    // (the port number), 0 when the number is taken or the record is bad.
    uintptr_t OpenPort(void* registration);
    HRESULT ClosePort(uint16_t port);  // waits for deliveries into the port to end
    uint16_t AllocatePortNumber();
    // Writes the local net id (6 bytes); the port part of an address is left alone.
    HRESULT GetLocalAddress(void* out);
    // A route record (kind 5): frames for the net id at byte 52 go to its port.
    HRESULT AddRoute(void* route);
    HRESULT RemoveRoute(const void* netId);
    bool HasPort(uint16_t port) const;
    std::string PortName(uint16_t port) const;
    // Answers every request (flag 0x0004 without 0x0001) with its own payload.
    void AddEchoPort(uint16_t port);

    // --- frames -----------------------------------------------------------
    // A frame of size bytes from the counting allocator, tagged as a frame.
    void* AllocFrame(size_t size);
    void FreeFrame(void* frame);
    // Takes the frame. A frame whose data length is not its allocation - 32 is
    // refused (counted, freed): QX_E_INVALIDSIZE.
    HRESULT SendFrame(void* frame);
    // Raw bytes into a frame of exactly their size, routed as sent. A frame
    // shorter than a header is refused; the length field is not checked.
    bool Inject(const void* bytes, size_t size);

    // --- delivery -----------------------------------------------------------
    // On: frames are delivered by router threads marked real-time; off (the
    // default): on the sender's thread.
    void SetRealtimeDelivery(bool on, int threads = 1);
    // Run by every router thread after the real-time mark (before its first frame).
    void SetThreadStartHook(std::function<void()> hook);
    // Until the router threads and the bridge's returns hold no frame.
    void WaitIdle();

    // --- stubs ----------------------------------------------------------------
    // Recording stubs keep the frames they get only while on (a test asks):
    // a server fed for long keeps nothing. Off by default.
    void KeepReceived(bool on);
    std::vector<std::vector<uint8_t>> Received(uint16_t stubPort) const;  // whole frames
    void ClearReceived();
    uint64_t Arrivals(uint16_t stubPort) const;
    // A stub answer: true to answer with payload and error (addresses swapped,
    // flag 0x0001 added, command and invoke id kept).
    using Script = std::function<bool(const std::vector<uint8_t>& frame, std::vector<uint8_t>* payload,
                                      uint32_t* error)>;
    void SetScript(uint16_t stubPort, Script script);  // null: silent again

    // --- counters ---------------------------------------------------------------
    uint64_t RefusedFrames() const { return refused_.load(); }
    uint64_t UnknownTargets() const { return unknown_.load(); }
    uint64_t DeliveredFrames() const { return delivered_.load(); }
    // Calls of table entries 9, 11 and 14, and (entry 0) of the port record's function.
    uint64_t PassThroughCalls(int entry) const;
    void CountPassThrough(int entry);

    // --- loopback bridge ------------------------------------------------------------
    // Listens on 127.0.0.1:port (0: a free port); answers the port, 0 on
    // failure. Every connection gets a net id of its own, stamped as the source
    // of each frame it sends; frames for that net id go back over it as header
    // and data. A length over 16 MiB or a short read closes that connection.
    // A connection that ends gives back its descriptor and its reader at once;
    // one whose reader cannot be started is closed at once.
    // A request for a bridge net id that no open connection has goes back to
    // its sender as an answer with error kLumErrorNoTarget, from the bridge's
    // own thread. When a connection ends, each port it asked for notifications
    // gets such an answer to a notification (command 8) from each client port
    // that asked, as if a stream had come back, once per request (at most
    // kLumBridgeLeaveNotices): a server drops the notifications of that address.
    // Answers the port listened on, or 0 with the system's error in *error
    // (when given).
    uint16_t ListenLoopback(uint16_t port, int* error = nullptr);
    void StopLoopback();  // ends every connection and joins every thread of the bridge
    size_t BridgeConnections() const;  // open now
    // Joins the readers of the connections that ended so far: none of their
    // threads runs any more (ended readers are otherwise joined lazily).
    void JoinEndedReaders();
    std::vector<LumNetId> BridgeNetIds() const;
    // Accepts refused for want of descriptors or memory.
    uint64_t AcceptShortages() const { return shortages_.load(); }
    // Run on the accepting thread, under the router's lock, before each reader
    // starts; false: the start fails as if no thread could be created.
    void SetReaderStartHook(std::function<bool()> hook);
    // Run by a connection's reader as it ends, with its net id, after the
    // connection is closed and before it is seen to end (no lock held): what
    // the connection was given ends with it.
    void SetConnectionEndHook(std::function<void(const LumNetId&)> hook);
    // Open and not yet ending: false from before its end hook runs.
    bool ConnectionOpen(const LumNetId& netId) const;


private:
    enum class Kind { Port, Record, Count, Script, Echo };
    struct Port {
        uint16_t number = 0;
        uint32_t kind = 0;
        std::string name;
        LumReceiveRecord record{};
        Kind behaviour = Kind::Port;
        std::atomic<int> inflight{0};
    };
    struct Connection;

    void Route(void* frame);    // queues for the router threads or delivers
    void Deliver(void* frame);  // to a port, a stub or the bridge; else frees
    void DeliverToStub(Port& port, void* frame);
    void Answer(const LumFrameHeader& request, const std::vector<uint8_t>& payload, uint32_t error);
    void ThreadMain();
    void AcceptLoop();
    void Accept(int fd);  // a new connection and its reader; closed again when that fails
    void ReadLoop(std::shared_ptr<Connection> c);
    void NoteWatchRequest(Connection& c, const LumFrameHeader& h, const void* frame);
    void EndConnection(Connection& c);  // by its reader, as it ends
    // Back to its sender, from the bridge's own thread (never the sender's).
    bool ReturnUndeliverable(void* frame);
    void ReturnLoop();
    std::shared_ptr<Port> AddStub(uint16_t number, Kind kind, const char* name);

    CountingAllocator& alloc_;
    mutable std::mutex mu_;
    std::map<uint16_t, std::shared_ptr<Port>> ports_;
    std::map<LumNetId, uint16_t> routes_;
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> received_;
    std::map<uint16_t, uint64_t> arrivals_;
    std::map<uint16_t, Script> scripts_;
    uint16_t nextPort_ = 30000;

    // router threads
    std::mutex qmu_;
    std::condition_variable qcv_, idle_;
    std::deque<void*> queue_;
    std::vector<std::thread> threads_;
    std::function<void()> hook_;
    int busy_ = 0;
    bool stop_ = false;
    std::atomic<bool> realtime_{false};

    // bridge
    std::map<LumNetId, std::shared_ptr<Connection>> bridges_;  // open connections, under mu_
    std::vector<std::thread> endedReaders_;                     // under mu_, not joined yet
    std::condition_variable bridgeEnded_;                        // with mu_
    int listenFd_ = -1;
    std::thread acceptThread_;
    uint32_t nextBridge_ = 1;
    std::function<bool()> readerStartHook_;  // under mu_
    std::function<void(const LumNetId&)> endHook_;  // under mu_
    bool keepReceived_ = false;                     // under mu_

    // frames going back to their senders, and notices of ended connections
    struct Notice {
        uint8_t target[8];  // the port asked (net id, port)
        uint8_t source[8];  // the ended connection's net id and the client port
        uint32_t count;
    };
    std::mutex rmu_;
    std::condition_variable rcv_, ridle_;
    std::deque<void*> returns_;
    std::deque<Notice> notices_;
    std::thread returnThread_;
    bool returning_ = false, rstop_ = false;

    std::atomic<uint64_t> refused_{0}, unknown_{0}, delivered_{0}, shortages_{0};
    std::atomic<uint64_t> passThrough_[15] = {};
};

}  // namespace qxtest
