// One arbitrary frame into a Kep server on a port: the frame lies in a block
// of exactly its size with a length field that matches (the router refuses
// any other), the server answers at most once, each answer is a well-formed
// frame to the sender, and no frame is left alive.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "framework/protocol/kep.h"
#include "framework/protocol/lumport.h"
#include "framework/qxmem.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

// Frames of exactly their size, counted.
class FrameHeap final : public IQxMemoryAllocator {
public:
    void* Allocate(size_t size, uint64_t, uint32_t) noexcept override { return AllocFrame(size); }
    void* AllocFrame(size_t size) noexcept override {
        void* p = std::malloc(size ? size : 1);
        if (p) live[p] = size;
        return p;
    }
    void Free(void* block) noexcept override {
        if (!block) return;
        Check(live.erase(block) == 1);
        std::free(block);
    }
    uint32_t Reserved3() noexcept override { return 0; }
    uint32_t Service4(uint8_t v) noexcept override { return v; }
    std::map<void*, size_t> live;
};

FrameHeap g_heap;

class Server;

// Answers are checked and freed at once, as the router would take them.
class Port final : public CLumR0Port {
public:
    explicit Port(Server& server) : CLumR0Port(851, "Fuzz", kLumKindR0Default, 0), server_(server) {
        const uint8_t net[6] = {10, 0, 0, 1, 1, 1};
        SetAddress(LumAddress::Make(net, 851));
    }
    ~Port() = default;
    void Destroy(bool) noexcept override {}
    void OnReceive(void* frame) noexcept override;
    uint32_t SendFrame(void* frame) noexcept override {
        auto it = g_heap.live.find(frame);
        Check(it != g_heap.live.end());
        KepFrameHeader h;
        std::memcpy(&h, frame, sizeof(h));
        Check(it->second == sizeof(h) + uint64_t{h.length});
        Check(h.target == peer);
        Check(h.flags & KEP_FLAG_RESPONSE);
        ++answers;
        FreeFrame(frame);
        return 1;
    }
    LumAddress peer{};
    int answers = 0;

private:
    Server& server_;
};

class Server final : public CKep {
public:
    Server() : port(*this) {}
    void Destroy(bool) noexcept override {}
    uint32_t KepSendRequest(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                            const void* payload) noexcept override {
        return port.SendKep(nullptr, *addr, invoke, command, KEP_FLAGS_REQUEST, length, payload);
    }
    uint32_t KepSendRequestFrom(const LumAddress* source, const LumAddress* addr, uint32_t invoke, uint16_t command,
                                uint32_t length, const void* payload) noexcept override {
        return port.SendKep(source, *addr, invoke, command, KEP_FLAGS_REQUEST, length, payload);
    }
    uint32_t KepSendResponse(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                             const void* payload) noexcept override {
        return port.SendKep(nullptr, *addr, invoke, command, KEP_FLAGS_RESPONSE, length, payload);
    }
    Port port;
};

void Port::OnReceive(void* frame) noexcept { DeliverToKep(server_, frame); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        QxMemSetHostAllocator(&g_heap, nullptr);
        return true;
    }();
    (void)once;
    const size_t bytes = size < sizeof(KepFrameHeader) ? sizeof(KepFrameHeader) : size;
    auto* frame = static_cast<uint8_t*>(g_heap.AllocFrame(bytes));
    if (!frame) return 0;
    std::memset(frame, 0, bytes);
    std::memcpy(frame, data, size);
    const uint32_t length = static_cast<uint32_t>(bytes - sizeof(KepFrameHeader));
    std::memcpy(frame + 20, &length, 4);

    Server server;
    std::memcpy(&server.port.peer, frame + 8, sizeof(LumAddress));
    server.port.OnReceive(frame);
    Check(server.port.answers <= 1);
    Check(g_heap.live.empty());
    return 0;
}
