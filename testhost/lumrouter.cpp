// The test router: ports, frame routing, stub ports, router threads and the
// loopback bridge.
#include "testhost/lumrouter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "testhost/testhost.h"

namespace qxtest {
namespace {

// A port is listed once per nested delivery on this thread, so ClosePort can count its own entries
// and wait just for the deliveries of other threads.
thread_local std::vector<const void*> t_delivering;  // ports this thread is delivering into

// Copies the header out instead of casting the pointer, so the frame needs no alignment. The
// caller makes sure that at least a whole header is there.
LumFrameHeader ReadHeader(const void* frame) {
    LumFrameHeader h;
    std::memcpy(&h, frame, sizeof h);
    return h;
}

// Loops because recv may hand over fewer bytes than asked. The end of the stream counts as failure
// just like an error, even halfway through, and n of 0 succeeds without touching the socket.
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

// MSG_NOSIGNAL makes a vanished peer show up as a failed send instead of a SIGPIPE that would end
// the process. After false, part of the data may already be on the wire, so the stream cannot
// carry another frame.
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

// Looks at the first four bytes alone: Accept numbers its connections in the last two, so
// 127.0.0.2.1.2 and 127.0.0.2.0.0 both match.
bool IsBridgeNetId(const uint8_t* netId) { return netId[0] == 127 && netId[1] == 0 && netId[2] == 0 && netId[3] == 2; }

// Only the reader closes the descriptor, holding both locks, so neither a
// delivery (writeMu) nor a stop (fdMu) uses a number closed and handed out
// again. A stop takes fdMu alone: it must shut down a socket whose writer is
// stuck on a peer that stopped reading.
struct LumRouter::Connection {
    // Goes back to -1 in EndConnection once closed; Deliver and StopLoopback test for that under
    // their lock.
    int fd = -1;
    LumNetId netId{};
    std::mutex writeMu;  // one frame at a time on the socket
    std::mutex fdMu;
    // The reader moves this handle into endedReaders_ when it ends, because destroying a
    // std::thread that is still joinable terminates the process.
    std::thread reader;
    bool ending = false;  // under mu_: set before its end hook runs
    // Notification requests per (port asked, client port): its reader's alone.
    std::map<std::pair<std::array<uint8_t, 8>, uint16_t>, uint32_t> watched;
};

// The kind decides what DeliverToStub does: Count just counts arrivals, Record also keeps the
// bytes, and Script keeps them and may answer through the script set for that port.
LumRouter::LumRouter(CountingAllocator& allocator) : alloc_(allocator) {
    AddStub(kLumMemoryPort, Kind::Count, "MEMORY");
    AddStub(kLumEventPort, Kind::Record, "EVENTS");
    AddStub(kLumLogPort, Kind::Record, "LOG");
    AddStub(kLumEventLogPort, Kind::Record, "EVENTLOG");
    AddStub(kLumArchivePort, Kind::Script, "ARCHIVE");
}

// The bridge goes first because its reader and return threads feed Route. The router threads then
// deliver what is still queued before they are joined.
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
    // Replaces whatever port had this number, unlike OpenPort, which refuses a number in use.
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
    // One byte longer than the 32 copied and zeroed, so a name that fills its whole field still
    // ends in a terminator.
    char name[33] = {};
    LumReceiveRecord* record;
    // The registration is read by byte offset: number at 4, kind at 8, name at 16, pointer to the
    // receive record at 48.
    std::memcpy(&number, r + 4, 2);
    std::memcpy(&kind, r + 8, 4);
    std::memcpy(name, r + 16, 32);
    std::memcpy(&record, r + 48, sizeof record);
    if (!record || !record->function) return 0;
    // Number 0 asks for a free one, which is written back into the caller's registration as well
    // as returned.
    if (number == 0) {
        number = AllocatePortNumber();
        std::memcpy(r + 4, &number, 2);
    }
    auto p = std::make_shared<Port>();
    p->number = number;
    p->kind = kind;
    p->name = name;
    // The record is copied, so the caller's own need not outlive this call. What its context
    // points to must last until ClosePort returns.
    p->record = *record;
    std::lock_guard<std::mutex> lk(mu_);
    // A number already in use leaves the existing port alone and returns 0, the same value as for
    // a bad registration.
    if (!ports_.emplace(number, p).second) return 0;
    return number;
}

// Takes the port out of the map first and waits second. Deliver raises inflight under mu_ after
// finding the port there, so once it is erased no new delivery can start and the count can only
// fall. Closing from inside one delivery gives own = 1, so the wait ends when inflight is down to
// 1, this very call.
HRESULT LumRouter::ClosePort(uint16_t port) {
    std::shared_ptr<Port> p;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = ports_.find(port);
        if (it == ports_.end()) return QX_E_NOTFOUND;
        p = it->second;
        ports_.erase(it);
        // Routes to the port go in the same locked step, so no route is left pointing at a number
        // that a later port could take over.
        for (auto r = routes_.begin(); r != routes_.end();) r = r->second == port ? routes_.erase(r) : std::next(r);
    }
    // A port may close itself from inside a delivery; other deliveries end first.
    const int own = static_cast<int>(std::count(t_delivering.begin(), t_delivering.end(), p.get()));
    while (p->inflight.load() > own) std::this_thread::yield();
    return S_OK;
}

// Hands out numbers from a counter, skipping those in use and wrapping from 65534 to 30000. The
// number is not reserved in ports_; that happens when OpenPort inserts it.
uint16_t LumRouter::AllocatePortNumber() {
    std::lock_guard<std::mutex> lk(mu_);
    while (ports_.count(nextPort_)) nextPort_ = nextPort_ == 65534 ? 30000 : nextPort_ + 1;
    uint16_t n = nextPort_;
    // Moves past the number handed out, so a second call before the first port is inserted gets a
    // different one: after 65534 comes 30000.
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
    // Port at offset 4 and net id at offset 52 of the caller's route structure.
    std::memcpy(&port, r + 4, 2);
    std::memcpy(net.data(), r + 52, net.size());
    std::lock_guard<std::mutex> lk(mu_);
    // The port must be open before it can get a route. A second route for the same net id replaces
    // the first.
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

// Takes ownership of the frame, also when it refuses it: the caller must not touch or free it
// after either result.
HRESULT LumRouter::SendFrame(void* frame) {
    if (!frame) return E_POINTER;
    const size_t size = alloc_.BlockSize(frame);
    // The block must be exactly the header plus the length it states: a block of kLumHeaderSize +
    // 4 bytes has to say 4. The first test comes first because a shorter block would wrap the
    // subtraction and have no full header to read.
    if (size < kLumHeaderSize || size - kLumHeaderSize != ReadHeader(frame).length) {
        ++refused_;
        alloc_.Free(frame);
        return QX_E_INVALIDSIZE;
    }
    Route(frame);
    // Means the frame was accepted, not that it arrived: it may still be queued, or have been
    // dropped for want of a target.
    return S_OK;
}

// Sends a copy, so the caller keeps its bytes. It goes straight to Route without the length
// comparison of SendFrame, so a test can deliver a header whose length does not match.
bool LumRouter::Inject(const void* bytes, size_t size) {
    if (!bytes || size < kLumHeaderSize) return false;
    void* frame = AllocFrame(size);
    if (!frame) return false;
    std::memcpy(frame, bytes, size);
    Route(frame);
    return true;
}

// Passes the frame to the router threads, or delivers it on the calling thread when there are
// none. In the second case the receiver, and any answer it sends, runs before the send returns.
void LumRouter::Route(void* frame) {
    if (realtime_.load()) {
        std::lock_guard<std::mutex> lk(qmu_);
        // Checked again under qmu_, because delivery may have been switched off since the load
        // above; a frame queued after the last thread left would stay there.
        if (!stop_) {
            queue_.push_back(frame);
            qcv_.notify_one();
            return;
        }
    }
    Deliver(frame);
}

// Finds the target under mu_ and delivers with mu_ released, so a receiver may call back into the
// router. The frame ends up with the receiver, freed, or held for return to its sender.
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
            // An open bridge connection wins over a route for the same net id.
            if (auto b = bridges_.find(net); b != bridges_.end()) c = b->second;
            if (auto r = routes_.find(net); !c && r != routes_.end()) {
                // The route's port replaces the one in the header: a frame to a routed net id
                // reaches that port whatever port number it names.
                port = r->second;
                local = true;
            }
        }
        if (local) {
            if (auto it = ports_.find(port); it != ports_.end()) p = it->second;
        }
        // Raised under the same lock as the lookup, so ClosePort either removes the port before it
        // is found or sees this delivery and waits for it.
        if (p) ++p->inflight;
    }
    if (p) {
        ++delivered_;
        if (p->behaviour == Kind::Port) {
            t_delivering.push_back(p.get());
            // The frame now belongs to the receive function; the router does not free it on this
            // path.
            p->record.function(p->record.context, frame);
            t_delivering.pop_back();
        } else {
            DeliverToStub(*p, frame);
        }
        // The shared pointer keeps the Port alive for this line, even if the receiver closed its
        // own port during the call.
        --p->inflight;
        return;
    }
    if (c) {
        ++delivered_;
        std::lock_guard<std::mutex> lk(c->writeMu);
        // A descriptor of -1 means the connection ended after the lookup, and the frame is just
        // freed. After a failed write the stream may be cut inside a frame, so the socket is shut
        // down, which wakes the reader to do the closing.
        if (c->fd >= 0 && !WriteFull(c->fd, frame, alloc_.BlockSize(frame))) ::shutdown(c->fd, SHUT_RDWR);
        alloc_.Free(frame);
        return;
    }
    // Reached when neither a port nor a connection was found. For a bridge net id whose connection
    // is gone, the frame may go back to its sender; on true the return queue owns it.
    if (IsBridgeNetId(h.targetNetId) && ReturnUndeliverable(frame)) return;
    ++unknown_;
    alloc_.Free(frame);
}

void LumRouter::DeliverToStub(Port& port, void* frame) {
    const size_t size = alloc_.BlockSize(frame);
    const auto* bytes = static_cast<const uint8_t*>(frame);
    // The stub works on its own copy and the frame is freed first, so a script or an answer cannot
    // run into the frame's lifetime.
    std::vector<uint8_t> copy(bytes, bytes + size);
    alloc_.Free(frame);
    const LumFrameHeader h = ReadHeader(copy.data());
    // A request has 0x0004 set and 0x0001 clear: 0x0004 is one, 0x0005 is an answer. Answering
    // answers could keep two ports bouncing frames forever.
    const bool request = (h.flags & 0x0004) && !(h.flags & 0x0001);
    Script script;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Counted even while keeping is off, so Arrivals works without storing frames.
        ++arrivals_[port.number];
        if (keepReceived_ && (port.behaviour == Kind::Record || port.behaviour == Kind::Script))
            received_[port.number].push_back(copy);
        // Copied out to run without mu_, so a script may use the router and SetScript may replace
        // it meanwhile.
        if (port.behaviour == Kind::Script) script = scripts_[port.number];
    }
    if (!request) return;
    if (port.behaviour == Kind::Echo) {
        Answer(h, std::vector<uint8_t>(copy.begin() + kLumHeaderSize, copy.end()), 0);
    } else if (script) {
        std::vector<uint8_t> payload;
        uint32_t error = 0;
        // A script that returns false leaves the request unanswered, which lets a test play a
        // silent target.
        if (script(copy, &payload, &error)) Answer(h, payload, error);
    }
}

// Starts from the request's header so that the fields not set here, such as the command, match the
// request. Source and target change places and 0x0001 is added, so flags 0x0004 become 0x0005.
// Called without locks held, since SendFrame may deliver on this thread.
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

void LumRouter::KeepReceived(bool on) {
    std::lock_guard<std::mutex> lk(mu_);
    keepReceived_ = on;
    // Switching off also drops the frames kept so far; the arrival counts stay.
    if (!on) received_.clear();
}

void LumRouter::SetConnectionEndHook(std::function<void(const LumNetId&)> hook) {
    std::lock_guard<std::mutex> lk(mu_);
    endHook_ = std::move(hook);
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
    // Entries 0 to 14 exist; another number reads as 0, and CountPassThrough ignores it.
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
        // Threads already running are kept as they are, even if a different number is asked for
        // now.
        if (!threads_.empty()) return;
        stop_ = false;
        // At least one thread is started, also for 0 or less. New threads wait for qmu_ until this
        // block is done.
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
        // Swapped out so that the join happens without qmu_, which the threads need to empty the
        // queue. Switching off must not be done on a router thread, which would have to join
        // itself.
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
        // Copied so that the hook runs without qmu_; a hook set later reaches just the threads
        // that have not read it yet.
        hook = hook_;
    }
    if (hook) hook();
    std::unique_lock<std::mutex> lk(qmu_);
    for (;;) {
        qcv_.wait(lk, [&] { return stop_ || !queue_.empty(); });
        // The wait ends with an empty queue only when stopping, so a thread leaves after the
        // queued frames are taken, not before.
        if (queue_.empty()) break;
        void* frame = queue_.front();
        queue_.pop_front();
        // Raised before the lock is released; otherwise WaitIdle could see an empty queue and call
        // the router idle during a delivery.
        ++busy_;
        lk.unlock();
        Deliver(frame);  // what the delivery sends goes back into the queue
        lk.lock();
        if (--busy_ == 0 && queue_.empty()) idle_.notify_all();
    }
}

// Waits for the router queue and the return queue in turn, then checks both together. One pass is
// not enough: a returned frame may enter queue_ just after the first wait ended. Must not be
// called from a delivery on a router thread, whose own busy_ count would keep it waiting.
void LumRouter::WaitIdle() {
    const auto routerIdle = [&] { return queue_.empty() && busy_ == 0; };
    // A stopped bridge counts as idle, since its thread will not empty the queues any more.
    const auto returnsIdle = [&] { return rstop_ || (returns_.empty() && notices_.empty() && !returning_); };
    for (;;) {
        {
            std::unique_lock<std::mutex> lk(qmu_);
            idle_.wait(lk, routerIdle);
        }
        {
            std::unique_lock<std::mutex> lk(rmu_);
            ridle_.wait(lk, returnsIdle);
        }
        // Either may have handed the other a frame meanwhile.
        std::scoped_lock both(qmu_, rmu_);
        if (routerIdle() && returnsIdle()) return;
    }
}

// ---------------------------------------------------------------------------
// Loopback bridge
// ---------------------------------------------------------------------------
uint16_t LumRouter::ListenLoopback(uint16_t port, int* error) {
    int unused = 0;
    int& err = error ? *error : unused;
    err = 0;
    if (listenFd_ >= 0) {
        err = EISCONN;
        return 0;
    }
    // Non-blocking: the accepting thread waits in poll, see AcceptLoop.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        err = errno;
        return 0;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Port 0 lets the system choose; getsockname then reads the real number back into the address,
    // and that is what gets returned.
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // never reachable from outside
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        err = errno;
        ::close(fd);
        return 0;
    }
    // Set before the threads start: AcceptLoop reads it, and StopLoopback, which cleans up if a
    // start fails, does nothing while it is negative.
    listenFd_ = fd;
    try {
        {
            std::lock_guard<std::mutex> hold(rmu_);
            // An earlier stop left this set, and the new return thread would end at once.
            rstop_ = false;
        }
        returnThread_ = std::thread([this] { ReturnLoop(); });
        acceptThread_ = std::thread([this] { AcceptLoop(); });
    } catch (const std::system_error& e) {
        StopLoopback();
        err = e.code().value();
        return 0;
    } catch (const std::exception&) {
        StopLoopback();
        err = ENOMEM;
        return 0;
    }
    return ntohs(a.sin_port);
}

void LumRouter::SetReaderStartHook(std::function<bool()> hook) {
    std::lock_guard<std::mutex> lk(mu_);
    readerStartHook_ = std::move(hook);
}

void LumRouter::AcceptLoop() {
    for (;;) {
        // A peer first, then its descriptor: a blocking accept would hold a
        // descriptor number while it waits, and take a connection while no
        // other number is free.
        pollfd p{listenFd_, POLLIN, 0};
        // A failed poll is simply tried again, with a pause when memory is short so that the loop
        // does not spin.
        if (::poll(&p, 1, -1) < 0) {
            if (errno == ENOMEM) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // The listener's non-blocking mode does not carry over to the accepted socket on Linux, so
        // ReadFull and WriteFull can wait in their calls.
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // The peer that poll announced may be gone by now; with a non-blocking listener that
            // gives an error to retry instead of a wait.
            if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors for now: the peer waits in the backlog until a connection ends.
                ++shortages_;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            return;  // the listening socket was shut down
        }
        Accept(fd);
    }
}

// Owns the descriptor until the reader thread runs. Each way out before that closes it, and from
// then on EndConnection does.
void LumRouter::Accept(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    try {
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        // Held until the reader is started and stored. A reader that ends at once needs mu_ to
        // move its own handle, so it cannot find that handle still unset.
        std::lock_guard<std::mutex> lk(mu_);
        // 127.0.0.2.x.y: a net id of its own, never the local one, never one still open
        // (the counter wraps on a long-running bridge).
        bool fresh = false;
        // 65536 tries cover each value of the last two bytes once; if all are taken, the new
        // connection is refused.
        for (uint32_t tries = 0; tries <= 0xFFFF && !fresh; ++tries) {
            const uint32_t n = nextBridge_++;
            // The low 16 bits of the counter become the last two bytes: 258 gives 127.0.0.2.1.2.
            c->netId = {127, 0, 0, 2, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
            fresh = bridges_.count(c->netId) == 0;
        }
        if (!fresh) {
            ::close(fd);
            return;
        }
        bridges_[c->netId] = c;
        try {
            // A hook that returns false takes the same path as a thread that could not be started.
            if (readerStartHook_ && !readerStartHook_())
                throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
            c->reader = std::thread([this, c] { ReadLoop(c); });
        } catch (...) {
            bridges_.erase(c->netId);  // under mu_ all along: no delivery saw it
            throw;
        }
    } catch (...) {
        // No thread or no memory for it: the peer sees its connection end at once.
        ::close(fd);
    }
}

void LumRouter::ReadLoop(std::shared_ptr<Connection> c) {
    for (;;) {
        LumFrameHeader h;
        // The length is checked before anything is allocated from it. Too large a value ends the
        // connection, because the start of the next frame could not be trusted.
        if (!ReadFull(c->fd, &h, sizeof h) || h.length > kLumBridgeMaxLength) break;
        void* frame = AllocFrame(kLumHeaderSize + h.length);
        if (!frame) break;
        std::memcpy(h.sourceNetId, c->netId.data(), c->netId.size());  // whatever the peer claimed
        std::memcpy(frame, &h, sizeof h);
        if (h.length && !ReadFull(c->fd, static_cast<uint8_t*>(frame) + kLumHeaderSize, h.length)) {
            // Not yet handed to SendFrame, so the frame is still this loop's to free.
            alloc_.Free(frame);
            break;
        }
        // Has to come before SendFrame, which gives the frame away and may have freed it on
        // return.
        NoteWatchRequest(*c, h, frame);
        SendFrame(frame);
    }
    EndConnection(*c);
}

// Add notification (command 6) and the sum of adds (read write of 0xF085,
// its count in the offset): what the port asked keeps for this peer.
void LumRouter::NoteWatchRequest(Connection& c, const LumFrameHeader& h, const void* frame) {
    // Lets through requests alone (0x0004 without 0x0001), and none aimed at another bridge
    // connection.
    if ((h.flags & 0x0005) != 0x0004 || IsBridgeNetId(h.targetNetId)) return;
    uint32_t adds = 0;
    if (h.command == 6) {
        adds = 1;
    } else if (h.command == 9 && h.length >= 8) {
        uint32_t group;
        const auto* data = static_cast<const uint8_t*>(frame) + kLumHeaderSize;
        std::memcpy(&group, data, 4);
        // The payload starts with the group and then the offset, four bytes each: group 0xF085
        // with offset 3 notes three adds.
        if (group == 0xF085) std::memcpy(&adds, data + 4, 4);
    }
    if (adds == 0) return;
    // Six bytes of net id and two of port in one array, laid out as EndConnection copies them into
    // a notice.
    std::pair<std::array<uint8_t, 8>, uint16_t> key;
    std::memcpy(key.first.data(), h.targetNetId, 6);
    std::memcpy(key.first.data() + 6, &h.targetPort, 2);
    key.second = h.sourcePort;
    try {
        auto it = c.watched.find(key);
        if (it == c.watched.end()) {
            // At the limit new pairs are not noted, while pairs already known keep counting.
            if (c.watched.size() >= kLumBridgeWatchedPairs) return;
            it = c.watched.emplace(key, 0).first;
        }
        // The adds are capped before the sum as well as after: with 5 noted, adding 0xFFFFFFFF
        // uncapped would wrap to 4.
        it->second = std::min(kLumBridgeLeaveNotices, it->second + std::min(adds, kLumBridgeLeaveNotices));
    } catch (const std::bad_alloc&) {
        // not noted: the streams that come back still end that client
    }
}

// Runs on the connection's own reader thread, as its last work. The socket is shut down and
// closed, the hook told, notices queued, and last the entry leaves bridges_, which is what
// StopLoopback waits for. ReadLoop's shared pointer keeps the connection alive throughout.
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
    std::function<void(const LumNetId&)> hook;
    {
        std::lock_guard<std::mutex> lk(mu_);
        c.ending = true;  // before the hook: what is given to it from now on is not kept
        try {
            hook = endHook_;
        } catch (const std::bad_alloc&) {
        }
    }
    if (hook) hook(c.netId);
    // Before the connection is seen to end, so that waiting for the bridge to
    // be idle covers the notices.
    if (!c.watched.empty()) {
        std::lock_guard<std::mutex> lk(rmu_);
        try {
            for (const auto& [key, count] : c.watched) {
                // Once the return thread has been told to stop, nobody would take the notices.
                if (rstop_) break;
                Notice n{};
                // The notice runs from the gone client to the port it asked: the target is the
                // key's net id and port, the source this connection's net id and the client port.
                std::memcpy(n.target, key.first.data(), 8);
                std::memcpy(n.source, c.netId.data(), 6);
                std::memcpy(n.source + 6, &key.second, 2);
                n.count = count;
                notices_.push_back(n);
            }
        } catch (const std::bad_alloc&) {
        }
        rcv_.notify_one();
    }
    std::vector<std::thread> earlier;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto it = bridges_.find(c.netId);
        // Erased only if the entry is still this very connection.
        if (it != bridges_.end() && it->second.get() == &c) bridges_.erase(it);
        // A thread cannot join itself: the next reader to end joins this one, or the stop does.
        earlier.swap(endedReaders_);
        try {
            endedReaders_.push_back(std::move(c.reader));
        } catch (const std::bad_alloc&) {
            c.reader.detach();  // nothing of the router is touched after this
        }
        bridgeEnded_.notify_all();
    }
    // Joined after mu_ is released. A reader joins just those listed before it, so two readers
    // cannot wait for each other.
    for (auto& t : earlier) t.join();
}

// Turns the frame around in place, payload kept, and queues it for ReturnLoop. On false the caller
// still owns the frame, whose header may already be changed, and must free it.
bool LumRouter::ReturnUndeliverable(void* frame) {
    LumFrameHeader h = ReadHeader(frame);
    // An answer or an error that cannot be delivered is dropped, never bounced.
    if ((h.flags & 0x0001) || h.error) return false;
    std::swap(h.targetNetId, h.sourceNetId);
    std::swap(h.targetPort, h.sourcePort);
    h.flags = static_cast<uint16_t>(h.flags | 0x0001);
    h.error = kLumErrorNoTarget;
    std::memcpy(frame, &h, sizeof h);
    std::lock_guard<std::mutex> lk(rmu_);
    // The limit bounds the memory held for a sender that keeps writing to a gone peer.
    if (rstop_ || returns_.size() >= kLumBridgeReturnsHeld) return false;
    try {
        returns_.push_back(frame);
    } catch (const std::bad_alloc&) {
        return false;
    }
    rcv_.notify_one();
    return true;
}

// Returned frames reach their senders here, never on the thread that sent
// them: a server that sends from inside a check of its tables, holding its
// own locks, gets its answer afterwards, as from a router.
void LumRouter::ReturnLoop() {
    std::unique_lock<std::mutex> lk(rmu_);
    for (;;) {
        rcv_.wait(lk, [&] { return rstop_ || !returns_.empty() || !notices_.empty(); });
        if (rstop_) break;
        void* frame = nullptr;
        Notice notice{};
        // Returned frames go before notices, one item per round.
        if (!returns_.empty()) {
            frame = returns_.front();
            returns_.pop_front();
        } else {
            notice = notices_.front();
            notices_.pop_front();
        }
        // The item is in neither queue now, so this flag is what keeps WaitIdle waiting for it.
        returning_ = true;
        // Route may deliver on this thread, and what the receiver then sends may reach
        // ReturnUndeliverable, which takes rmu_.
        lk.unlock();
        if (frame) {
            Route(frame);
        } else {
            // As if a notification stream had come back: the server drops that client.
            for (uint32_t i = 0; i < notice.count; ++i) {
                void* f = AllocFrame(kLumHeaderSize + 4);
                if (!f) break;
                LumFrameHeader h{};
                std::memcpy(h.targetNetId, notice.target, 6);
                std::memcpy(&h.targetPort, notice.target + 6, 2);
                std::memcpy(h.sourceNetId, notice.source, 6);
                std::memcpy(&h.sourcePort, notice.source + 6, 2);
                h.command = 8;
                // Carries 0x0001 and an error, so ReturnUndeliverable would refuse to bounce it if
                // it could not be delivered either.
                h.flags = 0x0005;
                h.length = 4;
                h.error = kLumErrorNoTarget;
                std::memcpy(f, &h, sizeof h);
                std::memset(static_cast<uint8_t*>(f) + kLumHeaderSize, 0, 4);
                Route(f);
            }
        }
        lk.lock();
        returning_ = false;
        if (returns_.empty() && notices_.empty()) ridle_.notify_all();
    }
}

// Stops in the order the work flows: the accept thread, so no connection is added; then the
// readers, which still queue returns and notices; then the return thread. Without a listener it
// returns at once, so calling it twice does nothing more. Must not run on one of the threads it
// joins.
void LumRouter::StopLoopback() {
    if (listenFd_ < 0) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    // Either thread may be missing when ListenLoopback cleans up after a failed start.
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    std::vector<std::shared_ptr<Connection>> open;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // Collected first, so that fdMu is taken below without holding mu_; the shared pointers
        // keep connections alive that end meanwhile.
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
        // Each reader removes its entry and lists its thread under one hold of mu_, so once the
        // map is empty the remaining handles are in endedReaders_ or being joined by a later
        // reader.
        bridgeEnded_.wait(lk, [&] { return bridges_.empty(); });
        ended.swap(endedReaders_);
    }
    for (auto& t : ended) t.join();
    {
        std::lock_guard<std::mutex> lk(rmu_);
        rstop_ = true;
        rcv_.notify_all();
        // The stop makes the return side count as idle, so a waiting WaitIdle has to look again.
        ridle_.notify_all();
    }
    if (returnThread_.joinable()) returnThread_.join();
    std::deque<void*> left;
    {
        std::lock_guard<std::mutex> lk(rmu_);
        left.swap(returns_);
        notices_.clear();
    }
    // Frames still waiting for return belong to the queue, so they are freed here; notices hold no
    // frame.
    for (void* frame : left) alloc_.Free(frame);
}

// Joins readers that ended while the bridge keeps running; without it the last one stays listed
// until another reader ends or the bridge stops.
void LumRouter::JoinEndedReaders() {
    std::vector<std::thread> ended;
    {
        std::lock_guard<std::mutex> lk(mu_);
        ended.swap(endedReaders_);
    }
    for (auto& t : ended) t.join();
}

bool LumRouter::ConnectionOpen(const LumNetId& netId) const {
    std::lock_guard<std::mutex> lk(mu_);
    const auto it = bridges_.find(netId);
    // Already false while the end hook runs, although BridgeConnections and BridgeNetIds still
    // include the connection until EndConnection erases it.
    return it != bridges_.end() && !it->second->ending;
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
