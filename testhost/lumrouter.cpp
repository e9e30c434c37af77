// The test router: ports, frame routing, stub ports, router threads and the
// loopback bridge.
#include "testhost/lumrouter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "testhost/testhost.h"

namespace qxtest {
namespace {

thread_local std::vector<const void*> t_delivering;  // ports this thread is delivering into

LumFrameHeader ReadHeader(const void* frame) {
    LumFrameHeader h;
    std::memcpy(&h, frame, sizeof h);
    return h;
}

bool ReadFull(int fd, void* to, size_t n) {
    auto* p = static_cast<uint8_t*>(to);
    while (n) {
        ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

bool WriteFull(int fd, const void* from, size_t n) {
    auto* p = static_cast<const uint8_t*>(from);
    while (n) {
        ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<size_t>(put);
    }
    return true;
}

}  // namespace

// Only the reader closes the descriptor, holding both locks, so neither a
// delivery (writeMu) nor a stop (fdMu) uses a number closed and handed out
// again. A stop takes fdMu alone: it must shut down a socket whose writer is
// stuck on a peer that stopped reading.
struct LumRouter::Connection {
    int fd = -1;
    LumNetId netId{};
    std::mutex writeMu;  // one frame at a time on the socket
    std::mutex fdMu;
    std::thread reader;
};

LumRouter::LumRouter(CountingAllocator& allocator) : alloc_(allocator) {
    AddStub(kLumMemoryPort, Kind::Count, "MEMORY");
    AddStub(kLumEventPort, Kind::Record, "EVENTS");
    AddStub(kLumLogPort, Kind::Record, "LOG");
    AddStub(kLumEventLogPort, Kind::Record, "EVENTLOG");
    AddStub(kLumArchivePort, Kind::Script, "ARCHIVE");
}

LumRouter::~LumRouter() {
    StopLoopback();
    SetRealtimeDelivery(false);
}

std::shared_ptr<LumRouter::Port> LumRouter::AddStub(uint16_t number, Kind kind, const char* name) {
    auto p = std::make_shared<Port>();
    p->number = number;
    p->name = name;
    p->behaviour = kind;
    std::lock_guard<std::mutex> lk(mu_);
    ports_[number] = p;
    return p;
}

// ---------------------------------------------------------------------------
// Ports
// ---------------------------------------------------------------------------
uintptr_t LumRouter::OpenPort(void* registration) {
    if (!registration) return 0;
    auto* r = static_cast<uint8_t*>(registration);
    uint16_t number;
    uint32_t kind;
    char name[33] = {};
    LumReceiveRecord* record;
    std::memcpy(&number, r + 4, 2);
    std::memcpy(&kind, r + 8, 4);
    std::memcpy(name, r + 16, 32);
    std::memcpy(&record, r + 48, sizeof record);
    if (!record || !record->function) return 0;
    if (number == 0) {
        number = AllocatePortNumber();
        std::memcpy(r + 4, &number, 2);
    }
    auto p = std::make_shared<Port>();
    p->number = number;
    p->kind = kind;
    p->name = name;
    p->record = *record;
    std::lock_guard<std::mutex> lk(mu_);
    if (!ports_.emplace(number, p).second) return 0;
    return number;
}

HRESULT LumRouter::ClosePort(uint16_t port) {
    std::shared_ptr<Port> p;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = ports_.find(port);
        if (it == ports_.end()) return QX_E_NOTFOUND;
        p = it->second;
        ports_.erase(it);
        for (auto r = routes_.begin(); r != routes_.end();) r = r->second == port ? routes_.erase(r) : std::next(r);
    }
    // A port may close itself from inside a delivery; other deliveries end first.
    const int own = static_cast<int>(std::count(t_delivering.begin(), t_delivering.end(), p.get()));
    while (p->inflight.load() > own) std::this_thread::yield();
    return S_OK;
}

uint16_t LumRouter::AllocatePortNumber() {
    std::lock_guard<std::mutex> lk(mu_);
    while (ports_.count(nextPort_)) nextPort_ = nextPort_ == 65534 ? 30000 : nextPort_ + 1;
    uint16_t n = nextPort_;
    nextPort_ = nextPort_ == 65534 ? 30000 : nextPort_ + 1;
    return n;
}

HRESULT LumRouter::GetLocalAddress(void* out) {
    if (!out) return E_POINTER;
    std::memcpy(out, kLumLocalNetId.data(), kLumLocalNetId.size());
    return S_OK;
}

HRESULT LumRouter::AddRoute(void* route) {
    if (!route) return E_POINTER;
    auto* r = static_cast<uint8_t*>(route);
    uint16_t port;
    LumNetId net;
    std::memcpy(&port, r + 4, 2);
    std::memcpy(net.data(), r + 52, net.size());
    std::lock_guard<std::mutex> lk(mu_);
    if (!ports_.count(port)) return QX_E_NOTFOUND;
    routes_[net] = port;
    return S_OK;
}

HRESULT LumRouter::RemoveRoute(const void* netId) {
    if (!netId) return E_POINTER;
    LumNetId net;
    std::memcpy(net.data(), netId, net.size());
    std::lock_guard<std::mutex> lk(mu_);
    return routes_.erase(net) ? S_OK : QX_E_NOTFOUND;
}

bool LumRouter::HasPort(uint16_t port) const {
    std::lock_guard<std::mutex> lk(mu_);
    return ports_.count(port) != 0;
}

std::string LumRouter::PortName(uint16_t port) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = ports_.find(port);
    return it == ports_.end() ? std::string() : it->second->name;
}

void LumRouter::AddEchoPort(uint16_t port) { AddStub(port, Kind::Echo, "ECHO"); }

// ---------------------------------------------------------------------------
// Frames
// ---------------------------------------------------------------------------
void* LumRouter::AllocFrame(size_t size) {
    void* frame = alloc_.Allocate(size, 0, 0);
    if (frame) alloc_.TagFrame(frame);
    return frame;
}

void LumRouter::FreeFrame(void* frame) { alloc_.Free(frame); }

HRESULT LumRouter::SendFrame(void* frame) {
    if (!frame) return E_POINTER;
    const size_t size = alloc_.BlockSize(frame);
    if (size < kLumHeaderSize || size - kLumHeaderSize != ReadHeader(frame).length) {
        ++refused_;
        alloc_.Free(frame);
        return QX_E_INVALIDSIZE;
    }
    Route(frame);
    return S_OK;
}

bool LumRouter::Inject(const void* bytes, size_t size) {
    if (!bytes || size < kLumHeaderSize) return false;
    void* frame = AllocFrame(size);
    if (!frame) return false;
    std::memcpy(frame, bytes, size);
    Route(frame);
    return true;
}

void LumRouter::Route(void* frame) {
    if (realtime_.load()) {
        std::lock_guard<std::mutex> lk(qmu_);
        if (!stop_) {
            queue_.push_back(frame);
            qcv_.notify_one();
            return;
        }
    }
    Deliver(frame);
}

void LumRouter::Deliver(void* frame) {
    const LumFrameHeader h = ReadHeader(frame);
    LumNetId net;
    std::memcpy(net.data(), h.targetNetId, net.size());
    std::shared_ptr<Port> p;
    std::shared_ptr<Connection> c;
    {
        std::lock_guard<std::mutex> lk(mu_);
        uint16_t port = h.targetPort;
        bool local = net == kLumLocalNetId;
        if (!local) {
            if (auto b = bridges_.find(net); b != bridges_.end()) c = b->second;
            if (auto r = routes_.find(net); !c && r != routes_.end()) {
                port = r->second;
                local = true;
            }
        }
        if (local) {
            if (auto it = ports_.find(port); it != ports_.end()) p = it->second;
        }
        if (p) ++p->inflight;
    }
    if (p) {
        ++delivered_;
        if (p->behaviour == Kind::Port) {
            t_delivering.push_back(p.get());
            p->record.function(p->record.context, frame);
            t_delivering.pop_back();
        } else {
            DeliverToStub(*p, frame);
        }
        --p->inflight;
        return;
    }
    if (c) {
        ++delivered_;
        std::lock_guard<std::mutex> lk(c->writeMu);
        if (c->fd >= 0 && !WriteFull(c->fd, frame, alloc_.BlockSize(frame))) ::shutdown(c->fd, SHUT_RDWR);
        alloc_.Free(frame);
        return;
    }
    ++unknown_;
    alloc_.Free(frame);
}

void LumRouter::DeliverToStub(Port& port, void* frame) {
    const size_t size = alloc_.BlockSize(frame);
    const auto* bytes = static_cast<const uint8_t*>(frame);
    std::vector<uint8_t> copy(bytes, bytes + size);
    alloc_.Free(frame);
    const LumFrameHeader h = ReadHeader(copy.data());
    const bool request = (h.flags & 0x0004) && !(h.flags & 0x0001);
    Script script;
    {
        std::lock_guard<std::mutex> lk(mu_);
        ++arrivals_[port.number];
        if (port.behaviour == Kind::Record || port.behaviour == Kind::Script) received_[port.number].push_back(copy);
        if (port.behaviour == Kind::Script) script = scripts_[port.number];
    }
    if (!request) return;
    if (port.behaviour == Kind::Echo) {
        Answer(h, std::vector<uint8_t>(copy.begin() + kLumHeaderSize, copy.end()), 0);
    } else if (script) {
        std::vector<uint8_t> payload;
        uint32_t error = 0;
        if (script(copy, &payload, &error)) Answer(h, payload, error);
    }
}

void LumRouter::Answer(const LumFrameHeader& request, const std::vector<uint8_t>& payload, uint32_t error) {
    void* frame = AllocFrame(kLumHeaderSize + payload.size());
    if (!frame) return;
    LumFrameHeader h = request;
    std::memcpy(h.targetNetId, request.sourceNetId, 6);
    h.targetPort = request.sourcePort;
    std::memcpy(h.sourceNetId, request.targetNetId, 6);
    h.sourcePort = request.targetPort;
    h.flags = static_cast<uint16_t>(request.flags | 0x0001);
    h.length = static_cast<uint32_t>(payload.size());
    h.error = error;
    std::memcpy(frame, &h, sizeof h);
    if (!payload.empty()) std::memcpy(static_cast<uint8_t*>(frame) + kLumHeaderSize, payload.data(), payload.size());
    SendFrame(frame);
}

// ---------------------------------------------------------------------------
// Stubs and counters
// ---------------------------------------------------------------------------
std::vector<std::vector<uint8_t>> LumRouter::Received(uint16_t stubPort) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = received_.find(stubPort);
    return it == received_.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
}

void LumRouter::ClearReceived() {
    std::lock_guard<std::mutex> lk(mu_);
    received_.clear();
    arrivals_.clear();
}

uint64_t LumRouter::Arrivals(uint16_t stubPort) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = arrivals_.find(stubPort);
    return it == arrivals_.end() ? 0 : it->second;
}

void LumRouter::SetScript(uint16_t stubPort, Script script) {
    std::lock_guard<std::mutex> lk(mu_);
    scripts_[stubPort] = std::move(script);
}

uint64_t LumRouter::PassThroughCalls(int entry) const {
    return entry >= 0 && entry < 15 ? passThrough_[entry].load() : 0;
}

void LumRouter::CountPassThrough(int entry) {
    if (entry >= 0 && entry < 15) ++passThrough_[entry];
}

// ---------------------------------------------------------------------------
// Router threads
// ---------------------------------------------------------------------------
void LumRouter::SetRealtimeDelivery(bool on, int threads) {
    if (on) {
        std::lock_guard<std::mutex> lk(qmu_);
        if (!threads_.empty()) return;
        stop_ = false;
        for (int i = 0; i < std::max(threads, 1); ++i) threads_.emplace_back([this] { ThreadMain(); });
        realtime_ = true;
        return;
    }
    std::vector<std::thread> ending;
    {
        std::lock_guard<std::mutex> lk(qmu_);
        realtime_ = false;
        stop_ = true;  // the threads deliver what is queued, then end
        qcv_.notify_all();
        ending.swap(threads_);
    }
    for (auto& t : ending) t.join();
}

void LumRouter::SetThreadStartHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lk(qmu_);
    hook_ = std::move(hook);
}

void LumRouter::ThreadMain() {
    RealtimeServices::SetThreadWindowsContext(0);
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lk(qmu_);
        hook = hook_;
    }
    if (hook) hook();
    std::unique_lock<std::mutex> lk(qmu_);
    for (;;) {
        qcv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) break;
        void* frame = queue_.front();
        queue_.pop_front();
        ++busy_;
        lk.unlock();
        Deliver(frame);  // what the delivery sends goes back into the queue
        lk.lock();
        if (--busy_ == 0 && queue_.empty()) idle_.notify_all();
    }
}

void LumRouter::WaitIdle() {
    std::unique_lock<std::mutex> lk(qmu_);
    idle_.wait(lk, [&] { return queue_.empty() && busy_ == 0; });
}

// ---------------------------------------------------------------------------
// Loopback bridge
// ---------------------------------------------------------------------------
uint16_t LumRouter::ListenLoopback(uint16_t port) {
    if (listenFd_ >= 0) return 0;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from outside
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        return 0;
    }
    listenFd_ = fd;
    acceptThread_ = std::thread([this] { AcceptLoop(); });
    return ntohs(a.sin_port);
}

void LumRouter::AcceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors for now: the peer waits in the backlog until a connection ends.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            return;  // the listening socket was shut down
        }
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        std::lock_guard<std::mutex> lk(mu_);
        // 127.0.0.2.x.y: a net id of its own, never the local one, never one still open
        // (the counter wraps on a long-running bridge).
        bool fresh = false;
        for (uint32_t tries = 0; tries <= 0xFFFF && !fresh; ++tries) {
            const uint32_t n = nextBridge_++;
            c->netId = {127, 0, 0, 2, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            fresh = bridges_.count(c->netId) == 0;
        }
        if (!fresh) {
            ::close(fd);
            continue;
        }
        bridges_[c->netId] = c;
        c->reader = std::thread([this, c] { ReadLoop(c); });
    }
}

void LumRouter::ReadLoop(std::shared_ptr<Connection> c) {
    for (;;) {
        LumFrameHeader h;
        if (!ReadFull(c->fd, &h, sizeof h) || h.length > kLumBridgeMaxLength) break;
        void* frame = AllocFrame(kLumHeaderSize + h.length);
        if (!frame) break;
        std::memcpy(h.sourceNetId, c->netId.data(), c->netId.size());  // whatever the peer claimed
        std::memcpy(frame, &h, sizeof h);
        if (h.length && !ReadFull(c->fd, static_cast<uint8_t*>(frame) + kLumHeaderSize, h.length)) {
            alloc_.Free(frame);
            break;
        }
        SendFrame(frame);
    }
    EndConnection(*c);
}

void LumRouter::EndConnection(Connection& c) {
    {
        // A writer stuck on a peer that stopped reading lets go of writeMu.
        std::lock_guard<std::mutex> lk(c.fdMu);
        ::shutdown(c.fd, SHUT_RDWR);
    }
    {
        // A delivery that still holds the connection finds no descriptor.
        std::lock_guard<std::mutex> write(c.writeMu);
        std::lock_guard<std::mutex> lk(c.fdMu);
        ::close(c.fd);
        c.fd = -1;
    }
    std::vector<std::thread> earlier;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = bridges_.find(c.netId);
        if (it != bridges_.end() && it->second.get() == &c) bridges_.erase(it);
        // A thread cannot join itself: the next reader to end joins this one, or the stop does.
        earlier.swap(endedReaders_);
        endedReaders_.push_back(std::move(c.reader));
        bridgeEnded_.notify_all();
    }
    for (auto& t : earlier) t.join();
}

void LumRouter::StopLoopback() {
    if (listenFd_ < 0) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard<std::mutex> lk(mu_);
        for (auto& [id, c] : bridges_) open.push_back(c);
    }
    // All at once: a reader may be stuck writing into another of them.
    for (auto& c : open) {
        std::lock_guard<std::mutex> lk(c->fdMu);
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    std::vector<std::thread> ended;
    {
        std::unique_lock<std::mutex> lk(mu_);
        bridgeEnded_.wait(lk, [&] { return bridges_.empty(); });
        ended.swap(endedReaders_);
    }
    for (auto& t : ended) t.join();
}

size_t LumRouter::BridgeConnections() const {
    std::lock_guard<std::mutex> lk(mu_);
    return bridges_.size();
}

std::vector<LumNetId> LumRouter::BridgeNetIds() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<LumNetId> ids;
    for (auto& [id, c] : bridges_) ids.push_back(id);
    return ids;
}

}  // namespace qxtest
