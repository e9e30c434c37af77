/*
 * Builds frames with a 32-byte little-endian header, passes them to the router's function table
 * and sorts what the router delivers to OnFrame. Request leaves an empty slot under its invoke id,
 * sends, then sleeps until Receive fills that slot or the time runs out. Frames that fill no slot
 * go to one of two lists, and one mutex and one condition variable serve the slots and both lists.
 * The socket functions at the end bypass the table and share only Frame's decoding.
 */
#include "tests/protocol/kepclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace kepclient {
namespace {

// Shifts put the low byte first whatever the host's byte order: port 851 (0x0353) becomes 53 03.
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift, since a promoted int could not hold a top byte of 0x80 or
// more shifted by 24.
uint32_t Get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::vector<uint8_t> Frame::Encode(std::optional<uint32_t> lengthField) const {
    std::vector<uint8_t> b(32 + data.size());
    std::memcpy(&b[0], target.netId.b, 6);
    Put16(&b[6], target.port);
    std::memcpy(&b[8], source.netId.b, 6);
    Put16(&b[14], source.port);
    Put16(&b[16], command);
    Put16(&b[18], flags);
    // A given lengthField changes only what the header claims; the buffer keeps the real data
    // size, so a test can send a frame whose length is wrong.
    Put32(&b[20], lengthField.value_or(static_cast<uint32_t>(data.size())));
    Put32(&b[24], error);
    Put32(&b[28], invoke);
    if (!data.empty()) std::memcpy(&b[32], data.data(), data.size());
    return b;
}

Frame Frame::Decode(const uint8_t* bytes, size_t size) {
    Frame f;
    std::memcpy(f.target.netId.b, bytes, 6);
    f.target.port = Get16(bytes + 6);
    std::memcpy(f.source.netId.b, bytes + 8, 6);
    f.source.port = Get16(bytes + 14);
    f.command = Get16(bytes + 16);
    f.flags = Get16(bytes + 18);
    f.length = Get32(bytes + 20);
    f.error = Get32(bytes + 24);
    f.invoke = Get32(bytes + 28);
    // The data runs to `size`, not to the header's length field, so `length` and data.size() can
    // differ.
    f.data.assign(bytes + 32, bytes + size);
    return f;
}

// A word counts only when all four bytes are there: with 6 bytes of data, index 0 is read and
// index 1 gives 0.
uint32_t Frame::Word(size_t index) const { return 4 * index + 4 <= data.size() ? Get32(&data[4 * index]) : 0; }

Payload& Payload::U16(uint16_t v) {
    uint8_t b[2];
    Put16(b, v);
    return Bytes(b, 2);
}
Payload& Payload::U32(uint32_t v) {
    uint8_t b[4];
    Put32(b, v);
    return Bytes(b, 4);
}
Payload& Payload::Bytes(const void* p, size_t n) {
    auto* c = static_cast<const uint8_t*>(p);
    bytes_.insert(bytes_.end(), c, c + n);
    return *this;
}

// The registration block holds the address of record_, and record_ holds `this`, so the client has
// to stay where it was built while the port is open.
KepClient::KepClient(QxLumRouterFunctions* table, uint16_t port, const char* name) : table_(table) {
    record_.context = this;
    record_.function = OnFrame;
    Put32(&registration_[0], 1);  // a port record
    Put16(&registration_[4], port);
    Put16(&registration_[6], 80);
    Put32(&registration_[8], 2);
    // At most 31 characters go to bytes 16 to 46; byte 47 stays zero and ends a longer name.
    std::strncpy(reinterpret_cast<char*>(&registration_[16]), name, 31);
    void* r = &record_;
    std::memcpy(&registration_[48], &r, sizeof r);
    handle_ = table_->OpenPort(table_->context, registration_);
    // Read back from the block because OpenPort puts the chosen number there when 0 was asked for.
    port_ = Get16(&registration_[4]);
}

KepClient::~KepClient() {
    if (handle_) table_->ClosePort(table_->context, port_);
}

void KepClient::OnFrame(void* context, void* frame) {
    auto* self = static_cast<KepClient*>(context);
    const auto* bytes = static_cast<const uint8_t*>(frame);
    // Decode copies the data out, so the frame can be freed before Receive stores the result.
    Frame f = Frame::Decode(bytes, 32 + Get32(bytes + 20));  // the router checked the length
    self->table_->FreeMem(self->table_->context, frame);      // a handler frees what it was given
    self->Receive(std::move(f));
}

void KepClient::Receive(Frame f) {
    std::lock_guard<std::mutex> lk(mu_);
    const bool response = f.flags & kFlagResponse;
    if (response) {
        auto it = waiting_.find(f.invoke);
        // Only the first answer fills a slot. A second one with the same id, or one that comes
        // after Request gave up, ends up in others_.
        if (it != waiting_.end() && !it->second) {
            it->second = std::move(f);
            // Waiters with different conditions share cv_, so all are woken and each checks its
            // own.
            cv_.notify_all();
            return;
        }
    } else if ((f.flags & kFlagKep) && f.command == kNotification) {
        notifications_.push_back(std::move(f));  // never answered
        cv_.notify_all();
        return;
    }
    others_.push_back(std::move(f));
    cv_.notify_all();
}

// The frame must come from the router's own allocator; once SendFrame has it, it is not touched
// here again, whatever the result.
HRESULT KepClient::SendRaw(const std::vector<uint8_t>& bytes) {
    void* frame = table_->AllocMem(table_->context, bytes.size());
    if (!frame) return E_OUTOFMEMORY;
    std::memcpy(frame, bytes.data(), bytes.size());
    return table_->SendFrame(table_->context, frame);
}

HRESULT KepClient::Send(const Frame& frame) { return SendRaw(frame.Encode()); }

// Ids are drawn outside the lock, so one thread at a time may call this on a client. The first id
// is 0x101.
std::optional<Frame> KepClient::Request(Address target, uint16_t command, const std::vector<uint8_t>& payload,
                                        std::chrono::milliseconds timeout) {
    Frame f;
    f.target = target;
    f.source = Self();
    f.command = command;
    f.flags = kFlagKep;
    f.invoke = NextInvoke();
    f.data = payload;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // The empty slot must exist before the send: an answer may arrive before Send returns, and
        // without a slot Receive would file it under others_. The lock is released first, as
        // Receive takes it too.
        waiting_[f.invoke];
    }
    std::optional<Frame> answer;
    if (QX_SUCCEEDED(Send(f))) {
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, timeout, [&] { return waiting_[f.invoke].has_value(); });
    }
    std::lock_guard<std::mutex> lk(mu_);
    // A failed send or a time-out leaves the slot empty, which yields nullopt. An answer that
    // slips in just before this lock is still returned.
    answer = std::move(waiting_[f.invoke]);
    waiting_.erase(f.invoke);
    return answer;
}

std::optional<Frame> KepClient::Read(Address target, uint32_t group, uint32_t offset, uint32_t length) {
    return Request(target, kRead, Payload().U32(group).U32(offset).U32(length).Get());
}

std::optional<Frame> KepClient::Write(Address target, uint32_t group, uint32_t offset,
                                      const std::vector<uint8_t>& data) {
    return Request(target, kWrite,
                   Payload().U32(group).U32(offset).U32(static_cast<uint32_t>(data.size())).Bytes(data).Get());
}

std::optional<Frame> KepClient::ReadWrite(Address target, uint32_t group, uint32_t offset, uint32_t readLength,
                                          const std::vector<uint8_t>& data) {
    // The read length comes before the write length, then the data: writing 4 bytes makes a
    // payload of 20.
    return Request(target, kReadWrite,
                   Payload()
                       .U32(group)
                       .U32(offset)
                       .U32(readLength)
                       .U32(static_cast<uint32_t>(data.size()))
                       .Bytes(data)
                       .Get());
}

std::optional<Frame> KepClient::AddNotification(Address target, uint32_t group, uint32_t offset, uint32_t length,
                                                uint32_t mode, uint32_t maxDelay, uint32_t cycleTime) {
    const uint8_t reserved[16] = {};
    return Request(target, kAddNotification,
                   Payload()
                       .U32(group)
                       .U32(offset)
                       .U32(length)
                       .U32(mode)
                       .U32(maxDelay)
                       .U32(cycleTime)
                       .Bytes(reserved, sizeof reserved)
                       .Get());
}

std::optional<Frame> KepClient::DelNotification(Address target, uint32_t handle) {
    return Request(target, kDelNotification, Payload().U32(handle).Get());
}

std::vector<Frame> KepClient::Notifications() const {
    std::lock_guard<std::mutex> lk(mu_);
    return notifications_;
}

size_t KepClient::WaitNotifications(size_t n, std::chrono::milliseconds timeout) {
    return WaitFor(notifications_, n, timeout);
}

// `list` must be one of this client's own lists, since mu_ guards the look at its size. The result
// is below n after a time-out and can exceed n when more frames arrived.
size_t KepClient::WaitFor(const std::vector<Frame>& list, size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return list.size() >= n; });
    return list.size();
}

std::vector<Frame> KepClient::Others() const {
    std::lock_guard<std::mutex> lk(mu_);
    return others_;
}

size_t KepClient::WaitOthers(size_t n, std::chrono::milliseconds timeout) { return WaitFor(others_, n, timeout); }

// On failure the descriptor stays open and remains the caller's; Connect closes the one it made
// itself.
bool ConnectSocket(int fd, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return true;
}

int Connect(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && !ConnectSocket(fd, port)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::vector<uint8_t>& bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the process. A partial send counts as failure.
    return ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::optional<Frame> ReadFrame(int fd) {
    std::vector<uint8_t> b(32);
    // MSG_WAITALL gathers a header that arrives in pieces; a short count means the peer closed,
    // the receive time-out ran out or an error occurred.
    if (::recv(fd, b.data(), 32, MSG_WAITALL) != 32) return std::nullopt;
    uint32_t length;
    std::memcpy(&length, &b[20], 4);
    // Widened to size_t first, as a 32-bit sum would wrap: 0xFFFFFFFF + 32 would give 31.
    b.resize(32 + size_t{length});
    if (length && ::recv(fd, b.data() + 32, length, MSG_WAITALL) != static_cast<ssize_t>(length)) return std::nullopt;
    return Frame::Decode(b.data(), b.size());
}

}  // namespace kepclient
