// One arbitrary frame into the symbol server holding six symbols (MAIN.arr,
// MAIN.b, MAIN.d, MAIN.i16, MAIN.st, MAIN.x3) with its watch tables, then a
// check of every table: the frame lies in a block of exactly its size with a
// length field that matches, the server answers at most once and only to the
// sender, every frame it sends is well formed, and when the server goes
// nothing it took is left alive. The same frame then goes to the protocol
// control object and to the fifo port (neither linked to a router: whatever
// they send is dropped), which must free it and leave nothing alive either.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "framework/ctrlbase.h"
#include "framework/protocol/kep.h"
#include "framework/protocol/kepctrl.h"
#include "framework/protocol/kepr0port.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/qxmem.h"
#include "testhost/keptestserver.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

constexpr size_t kHostMemory = size_t{256} << 20;

// Blocks of exactly their size, counted: the server's frames and tables, and
// the watch tables' memory through the control base.
class Heap final : public IQxMemoryAllocator, public CCtrlBase {
public:
    void* Allocate(size_t size, uint64_t, uint32_t) noexcept override { return AllocFrame(size); }
    void* AllocFrame(size_t size) noexcept override {
        // A host's memory is bounded: a peer that claims gigabytes (an expanded
        // length, a pool size) gets the failure answer, not the whole machine.
        if (size > kHostMemory) return nullptr;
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

    void* AllocMem(size_t size) noexcept override { return AllocFrame(size); }
    uintptr_t PassThrough1(uintptr_t, uintptr_t) noexcept override { return 0; }
    void FreeMem(void* block) noexcept override { Free(block); }
    uintptr_t PassThrough3(uintptr_t, uintptr_t) noexcept override { return 0; }
    uintptr_t PassThrough4(uintptr_t, uintptr_t) noexcept override { return 0; }
    uint32_t IsWindowsContext() noexcept override { return 0; }
    uint64_t GetCurrentTime() noexcept override { return 0; }

    std::map<void*, size_t> live;
};

Heap g_heap;

struct Fixture : qxtest::KepSixSymbols {
    void* block = nullptr;
    size_t bytes = 0;

    Fixture() { Check((block = MakeBlock(&bytes)) != nullptr); }
};

// Every frame the server sent: a response goes to the sender, at most one.
void CheckSent(const qxtest::KepTestServer& server, const LumAddress& sender) {
    int answers = 0;
    for (const qxtest::KepSentFrame& f : server.sent) {
        if (f.response) {
            Check(f.target == sender);
            ++answers;
        } else if (f.command == KEPCMD_DEVICENOTIFICATION) {
            Check(f.payload.size() >= 8);
            uint32_t length = 0;
            std::memcpy(&length, f.payload.data(), 4);
            Check(length + 4 == f.payload.size());
        }
    }
    Check(answers <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture* fixture = [] {
        QxMemSetHostAllocator(&g_heap, nullptr);
        QxSetCurrentCtrlBase(&g_heap);
        return new Fixture;
    }();
    // Made once (the control object starts nothing until opened); the values
    // frames may set are put back for every input.
    static CCtrl* ctrl = [] {
        auto* c = new CCtrl(500, "FUZZCTRL");
        QxSetCurrentCtrlBase(&g_heap);
        return c;
    }();
    static CKepR0FifoPort* fifo = new CKepR0FifoPort(852, "FUZZFIFO", 0);
    const size_t before = g_heap.live.size();
    {
        uint8_t memory[64] = {};
        qxtest::KepTestServer server;
        server.logEnabled = false;
        Check(server.AddMemoryArea(0x4020, 0, memory, sizeof memory));
        Check(server.InstallBlock(fixture->block, fixture->bytes) == 0);
        Check(server.CreateWatchTables(10, 5) == 0);
        server.time = 1000;

        const size_t bytes = size < sizeof(KepFrameHeader) ? sizeof(KepFrameHeader) : size;
        auto* frame = static_cast<uint8_t*>(g_heap.AllocFrame(bytes));
        if (!frame) return 0;
        std::memset(frame, 0, bytes);
        std::memcpy(frame, data, size);
        const uint32_t length = static_cast<uint32_t>(bytes - sizeof(KepFrameHeader));
        std::memcpy(frame + 20, &length, 4);
        LumAddress sender;
        std::memcpy(&sender, frame + 8, sizeof sender);
        KepFrameIntake(server, frame, bytes);
        g_heap.Free(frame);
        CheckSent(server, sender);
        server.sent.clear();

        server.time = 2000;
        for (uint32_t table = 0; table < 5; ++table) server.CheckWatchTable(0, table);
        CheckSent(server, sender);
        server.DeleteWatchTables();
    }
    Check(g_heap.live.size() == before);

    for (int to = 0; to < 2; ++to) {
        const size_t bytes = size < sizeof(KepFrameHeader) ? sizeof(KepFrameHeader) : size;
        auto* frame = static_cast<uint8_t*>(g_heap.AllocFrame(bytes));
        if (!frame) return 0;
        std::memset(frame, 0, bytes);
        std::memcpy(frame, data, size);
        const uint32_t length = static_cast<uint32_t>(bytes - sizeof(KepFrameHeader));
        std::memcpy(frame + 20, &length, 4);
        if (to == 0)
            ctrl->Port().DispatchFrame(frame);
        else
            fifo->Port().OnReceive(frame);
    }
    // A download or a name may have left a table: that is state, not a leak.
    ctrl->ClearTable();
    fifo->ClearTable();
    ctrl->retainMode = 0;
    ctrl->configValue = 0;
    ctrl->kepState = 0;
    fifo->kepState = 0;
    Check(g_heap.live.size() == before);
    return 0;
}
