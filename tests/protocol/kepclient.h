// A protocol client for the tests, with a codec of its own (it includes no
// server header, so a layout fault on either side shows). It opens a port on
// the router through the router's function table, sends requests with
// increasing invoke ids and waits for the answer with the same id, collects
// device notifications (command 8) and never answers them.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "framework/qxhost.h"

namespace kepclient {

using namespace std::chrono_literals;

// How long a wait for what must come may take: it only ends a hang, and a
// loaded machine stays far below it. A wait for what must not come passes
// its own short time.
constexpr std::chrono::milliseconds kWatchdog = 60s;

constexpr uint16_t kFlagResponse = 0x0001;
constexpr uint16_t kFlagKep = 0x0004;

enum Command : uint16_t {
    kReadDeviceInfo = 1,
    kRead = 2,
    kWrite = 3,
    kReadState = 4,
    kWriteControl = 5,
    kAddNotification = 6,
    kDelNotification = 7,
    kNotification = 8,
    kReadWrite = 9,
};

struct NetId {
    uint8_t b[6];
    bool operator==(const NetId& o) const { return std::equal(b, b + 6, o.b); }
};
constexpr NetId kLocalNetId{{127, 0, 0, 1, 1, 1}};

struct Address {
    NetId netId;
    uint16_t port;
};

// A frame as bytes with its header fields decoded.
struct Frame {
    Address target{}, source{};
    uint16_t command = 0, flags = 0;
    uint32_t length = 0, error = 0, invoke = 0;
    std::vector<uint8_t> data;

    // Header + data in wire order; length taken from data unless given.
    std::vector<uint8_t> Encode(std::optional<uint32_t> lengthField = std::nullopt) const;
    static Frame Decode(const uint8_t* bytes, size_t size);  // size >= 32
    uint32_t Word(size_t index) const;                        // u32 of the data, 0 past its end
};

// Little-endian payload builder.
class Payload {
public:
    Payload& U16(uint16_t v);
    Payload& U32(uint32_t v);
    Payload& Bytes(const void* p, size_t n);
    Payload& Bytes(const std::vector<uint8_t>& v) { return Bytes(v.data(), v.size()); }
    const std::vector<uint8_t>& Get() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

class KepClient {
public:
    // Opens a port (0: the router picks its number) named as given.
    explicit KepClient(QxLumRouterFunctions* table, uint16_t port = 0, const char* name = "KEPCLIENT");
    ~KepClient();  // closes the port
    KepClient(const KepClient&) = delete;
    KepClient& operator=(const KepClient&) = delete;

    bool IsOpen() const { return handle_ != 0; }
    uint16_t Port() const { return port_; }
    Address Self() const { return Address{kLocalNetId, port_}; }

    // A request with the next invoke id; the answer with that id, or nothing
    // after the time-out.
    std::optional<Frame> Request(Address target, uint16_t command, const std::vector<uint8_t>& payload,
                                 std::chrono::milliseconds timeout = kWatchdog);
    std::optional<Frame> ReadState(Address target) { return Request(target, kReadState, {}); }
    std::optional<Frame> ReadDeviceInfo(Address target) { return Request(target, kReadDeviceInfo, {}); }
    std::optional<Frame> Read(Address target, uint32_t group, uint32_t offset, uint32_t length);
    std::optional<Frame> Write(Address target, uint32_t group, uint32_t offset, const std::vector<uint8_t>& data);
    std::optional<Frame> ReadWrite(Address target, uint32_t group, uint32_t offset, uint32_t readLength,
                                   const std::vector<uint8_t>& data);
    std::optional<Frame> AddNotification(Address target, uint32_t group, uint32_t offset, uint32_t length,
                                         uint32_t mode, uint32_t maxDelay, uint32_t cycleTime);
    std::optional<Frame> DelNotification(Address target, uint32_t handle);

    // Bytes as they are (header included) in a frame of exactly their size,
    // sent through the table. The table's answer.
    HRESULT SendRaw(const std::vector<uint8_t>& bytes);
    // A frame built from the fields, its invoke id as given.
    HRESULT Send(const Frame& frame);
    uint32_t NextInvoke() { return ++invoke_; }

    // Device notifications received (requests of command 8), oldest first.
    std::vector<Frame> Notifications() const;
    // Waits until at least n arrived; the count then.
    size_t WaitNotifications(size_t n, std::chrono::milliseconds timeout = kWatchdog);
    // Every other frame: answers nobody waited for and requests other than 8.
    std::vector<Frame> Others() const;
    size_t WaitOthers(size_t n, std::chrono::milliseconds timeout = kWatchdog);

private:
    static void OnFrame(void* context, void* frame);
    size_t WaitFor(const std::vector<Frame>& list, size_t n, std::chrono::milliseconds timeout);
    void Receive(Frame f);

    QxLumRouterFunctions* table_;
    uint16_t port_ = 0;
    uintptr_t handle_ = 0;
    struct Record {
        void* context;
        void (*function)(void* context, void* frame);
    } record_{};
    uint8_t registration_[80] = {};
    uint32_t invoke_ = 0x100;

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::map<uint32_t, std::optional<Frame>> waiting_;  // invoke id -> answer
    std::vector<Frame> notifications_, others_;
};

// The router's loopback bridge as a client outside the process reaches it:
// a connection to 127.0.0.1:port (-1 when none; its reads give up after
// 5 s), bytes sent whole, and one frame read (nothing when the connection
// closed or the read timed out).
int Connect(uint16_t port);
// The same for a socket the caller made: connecting needs no descriptor.
bool ConnectSocket(int fd, uint16_t port);
bool SendAll(int fd, const std::vector<uint8_t>& bytes);
std::optional<Frame> ReadFrame(int fd);

}  // namespace kepclient
