// One arbitrary frame into the symbol server holding six symbols (MAIN.arr,
// MAIN.b, MAIN.d, MAIN.i16, MAIN.st, MAIN.x3) with its watch tables, then a
// check of every table: the frame lies in a block of exactly its size with a
// length field that matches, the server answers at most once and only to the
// sender, every frame it sends is well formed, and when the server goes
// nothing it took is left alive. The same frame then goes to the protocol
// control object and to the fifo port (neither linked to a router: whatever
// they send is dropped), which must free it and leave nothing alive either.
// The host's memory is bounded, and no request may go beyond it: one that
// does is a finding (a block sized by a peer's word that nothing checked).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "framework/ctrlbase.h"
#include "framework/protocol/kep.h"
#include "framework/protocol/kepctrl.h"
#include "framework/protocol/kepr0port.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/qxmem.h"
#include "fuzz/fuzzbounds.h"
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
        // A tripwire: the server asked for more than the host has.
        Check(size <= kHostMemory);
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

uint32_t U32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// A download's counts that only the host's memory bounds, kept to this run's
// (the dynamic symbols in place); false when its persistent image would not fit.
bool BoundDownload(uint32_t group, uint8_t* data, uint64_t length) {
    uint64_t head = 0, symbolBytes = 0, typeBytes = 0;
    uint32_t symbols = 0, types = 0;
    if (group == 0xF00D && length >= KEP_SYMBOL_BLOCK_HEAD_BYTES) {
        if (U32(data + 16) > qxfuzz::kMaxDynamic) std::memcpy(data + 16, &qxfuzz::kMaxDynamic, 4);
        head = KEP_SYMBOL_BLOCK_HEAD_BYTES;
        symbols = U32(data);
        symbolBytes = U32(data + 4);
        types = U32(data + 8);
        typeBytes = U32(data + 12);
    } else if (group == 0xF01C && length >= KEP_DESCRIPTOR_BYTES) {
        if (U32(data + 20) > qxfuzz::kMaxDynamic) std::memcpy(data + 20, &qxfuzz::kMaxDynamic, 4);
        head = KepEntryU16(data + 2);
        symbols = U32(data + 4);
        symbolBytes = U32(data + 8);
        types = U32(data + 12);
        typeBytes = U32(data + 16);
    } else {
        return true;
    }
    if (head + symbolBytes + typeBytes > length) return true;  // refused as it stands
    return qxfuzz::ImageBytes(data + head, symbols, static_cast<uint32_t>(symbolBytes), data + head + symbolBytes,
                              types, static_cast<uint32_t>(typeBytes)) <= qxfuzz::kMaxImage;
}

// The downloads of a read-write sum: its writes (0xF081), or those of the
// sums it holds (0xF082).
bool BoundSum(uint32_t group, uint32_t count, uint8_t* data, uint64_t length, int depth) {
    if ((group != 0xF081 && group != 0xF082) || depth > 16) return true;
    const uint64_t headBytes = group == 0xF081 ? 12 : 16;
    if (uint64_t{count} * headBytes > length) return true;
    uint8_t* at = data + count * headBytes;
    uint64_t left = length - count * headBytes;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* h = data + i * headBytes;
        const uint32_t bytes = U32(h + headBytes - 4);
        if (bytes > left) return true;
        if (!(group == 0xF081 ? BoundDownload(U32(h), at, bytes) : BoundSum(U32(h), U32(h + 4), at, bytes, depth + 1)))
            return false;
        at += bytes;
        left -= bytes;
    }
    return true;
}

// The frame's downloads, alone or inside sums; false when one would not fit.
bool BoundFrame(uint8_t* frame, size_t bytes) {
    uint16_t command;
    std::memcpy(&command, frame + 16, 2);
    uint8_t* p = frame + sizeof(KepFrameHeader);
    const size_t length = bytes - sizeof(KepFrameHeader);
    if (command == KEPCMD_WRITE && length >= 12 && U32(p + 8) <= length - 12) return BoundDownload(U32(p), p + 12, U32(p + 8));
    if (command == KEPCMD_READWRITE && length >= 16 && U32(p + 12) <= length - 16)
        return BoundSum(U32(p), U32(p + 4), p + 16, U32(p + 12), 0);
    return true;
}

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
    // The frame every server gets: its length field matches its size.
    const size_t bytes = size < sizeof(KepFrameHeader) ? sizeof(KepFrameHeader) : size;
    std::vector<uint8_t> input(bytes, 0);
    std::memcpy(input.data(), data, size);
    const uint32_t length = static_cast<uint32_t>(bytes - sizeof(KepFrameHeader));
    std::memcpy(input.data() + 20, &length, 4);
    if (!BoundFrame(input.data(), bytes)) return 0;
    const size_t before = g_heap.live.size();
    {
        uint8_t memory[64] = {};
        qxtest::KepTestServer server;
        server.logEnabled = false;
        Check(server.AddMemoryArea(0x4020, 0, memory, sizeof memory));
        Check(server.InstallBlock(fixture->block, fixture->bytes) == 0);
        Check(server.CreateWatchTables(10, 5) == 0);
        server.time = 1000;

        auto* frame = static_cast<uint8_t*>(g_heap.AllocFrame(bytes));
        std::memcpy(frame, input.data(), bytes);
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
        auto* frame = static_cast<uint8_t*>(g_heap.AllocFrame(bytes));
        std::memcpy(frame, input.data(), bytes);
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
