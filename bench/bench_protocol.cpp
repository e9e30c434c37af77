// Protocol server benchmarks.
//
// BM_KepEcho: one read-state round trip, client port -> test router -> the
// default Kep server on its port -> client port, delivered on the sending
// thread. BM_KepEchoBareLoop does the same frame work without router or
// server: two frames from the counting allocator, a header built and turned
// into an answer, an 8-byte payload copied, both frames freed. The ratio of
// the two is the cost of the port, intake and dispatch layers; the summary
// prints it with the echo's target (median <= 2 us). With repetitions the
// fastest run counts, or the median when only aggregates are reported.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/benchsupport.h"
#include "framework/protocol/kep.h"
#include "framework/protocol/kepportserver.h"
#include "framework/protocol/kepwatch.h"
#include "framework/qxmem.h"
#include "testhost/testhost.h"
#include "tests/protocol/protocoltest.h"

QX_BENCH_COUNTING_HEAP()

namespace {

constexpr uint16_t kServerPort = 851;
constexpr uint16_t kClientPort = 40000;
// A frame is this header with its payload directly behind it, so the value serves both as the size
// of a frame without payload and as the offset of the first payload byte.
constexpr size_t kHeader = sizeof(KepFrameHeader);

// The header of a request from `source` to `target`, both ports on this machine.
void BuildRequest(KepFrameHeader* h, uint16_t target, uint16_t source, uint16_t command, uint32_t length,
                  uint32_t invoke) {
    const uint8_t net[6] = {127, 0, 0, 1, 1, 1};
    h->target = LumAddress::Make(net, target);
    h->source = LumAddress::Make(net, source);
    h->command = command;
    h->flags = KEP_FLAGS_REQUEST;
    h->length = length;
    h->error = 0;
    h->invoke = invoke;
}

// The request carries no payload, so the length field is 0 and a frame of kHeader bytes holds all
// of it. BM_KepEcho and its bare loop both build their request here, which keeps that part of the
// work equal in the two.
void BuildReadState(KepFrameHeader* h, uint32_t invoke) {
    BuildRequest(h, kServerPort, kClientPort, KEPCMD_READSTATE, 0, invoke);
}

// A bare client port on the router's function table, open while it lives;
// `Owner::OnFrame` takes every frame delivered to it.
template <class Owner>
struct ClientPort {
    // The base constructor opens the port while the derived object is still under construction, so
    // the derived members are not initialised yet. No frame may be sent to the port before the
    // derived constructor has finished, because OnFrame writes to those members.
    ClientPort(QxLumRouterFunctions* t, uint16_t p, const char* name, Owner* owner) : table(t), port(p) {
        // The registration carries a pointer to this record, which is why the record is a member
        // and not a local: it stays at the same address until the destructor has closed the port.
        record = LumReceiveCallback{owner, &Owner::OnFrame};
        LumPortRegistration r = LumPortRegistration::Default();
        r.version = 1;
        r.port = port;
        r.kind = kLumKindControl;
        r.SetName(name);
        r.tail.callback = &record;
        handle = table->OpenPort(table->context, &r);
    }
    // A handle of 0 means the port was never opened, and then there is nothing to close. The port
    // is closed by its number; the handle only serves as the sign of success.
    ~ClientPort() {
        if (handle) table->ClosePort(table->context, port);
    }
    // A copy would close the same port a second time, and its record would still name the first
    // owner as context.
    ClientPort(const ClientPort&) = delete;
    ClientPort& operator=(const ClientPort&) = delete;

    QxLumRouterFunctions* table;
    uint16_t port;
    LumReceiveCallback record{};
    uintptr_t handle = 0;
};

// It keeps the answer's first words and frees the frame.
struct EchoClient : ClientPort<EchoClient> {
    explicit EchoClient(QxLumRouterFunctions* t) : ClientPort(t, kClientPort, "BENCHCLIENT", this) {}
    static void OnFrame(void* context, void* frame) {
        auto* self = static_cast<EchoClient*>(context);
        // ReadState compares this word with the invoke number it sent, which ties the answer to
        // its request. Both words are copied out before the frame goes back to the router, since
        // this callback owns the frame and must free it.
        std::memcpy(&self->answer, static_cast<uint8_t*>(frame) + 28, 4);
        std::memcpy(&self->result, static_cast<uint8_t*>(frame) + kHeader, 8);
        self->table->FreeMem(self->table->context, frame);
    }
    // This works only with delivery on the sending thread: the server has answered and OnFrame has
    // run by the time SendFrame returns, so `answer` can be compared at once. The sent frame is
    // not freed here. Invoke numbers must start at 1, because `answer` starts at 0 and a request
    // numbered 0 would seem answered without any answer.
    bool ReadState(uint32_t invoke) {
        void* frame = table->AllocMem(table->context, kHeader);
        if (!frame) return false;
        BuildReadState(static_cast<KepFrameHeader*>(frame), invoke);
        table->SendFrame(table->context, frame);
        return answer == invoke;
    }

    uint32_t answer = 0;
    // It starts with all bits set so that the zero BM_KepEcho asks for can only have come from an
    // answer.
    uint64_t result = ~0ull;
};

void BM_KepEcho(benchmark::State& state) {
    qxtest::TestHost host;
    // The allocator is installed before the server and the client exist and removed after the
    // inner scope has destroyed them, so their memory is taken from and given back to the same
    // heap.
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    {
        CKepPortServer server(kServerPort, "BENCHSERVER");
        EchoClient client(host.Router());
        if (QX_FAILED(server.Open(&host.server)) || !client.handle) {
            state.SkipWithError("ports not open");
        } else {
            uint32_t invoke = 0;
            for (auto _ : state) {
                if (!client.ReadState(++invoke) || client.result != 0) {
                    state.SkipWithError("no answer");
                    break;
                }
            }
        }
    }
    QxMemSetHostAllocator(nullptr, nullptr);
    // The count is read after both ports are gone, so a frame still alive here was freed by
    // neither the server, the client nor the router.
    if (host.allocator.LiveFrames() != 0) state.SkipWithError("frames left alive");
}
BENCHMARK(BM_KepEcho);

// The heap is used directly and not installed as host allocator, so the loop pays for two
// allocations and two frees and for nothing in between but the header work.
void BM_KepEchoBareLoop(benchmark::State& state) {
    qxtest::CountingAllocator heap;
    const uint8_t answer[8] = {};
    uint32_t invoke = 0;
    for (auto _ : state) {
        auto* request = static_cast<KepFrameHeader*>(heap.AllocFrame(kHeader));
        BuildReadState(request, ++invoke);
        auto* response = static_cast<KepFrameHeader*>(heap.AllocFrame(kHeader + 8));
        // The answer starts as a copy of the request, which keeps the command and invoke number.
        // Then only the addresses change places, the response flag is added and the length becomes
        // that of the 8-byte payload.
        std::memcpy(response, request, kHeader);
        std::swap(response->target, response->source);
        response->flags |= KEP_FLAG_RESPONSE;
        response->length = 8;
        std::memcpy(response + 1, answer, 8);
        benchmark::DoNotOptimize(response);
        heap.Free(request);
        heap.Free(response);
    }
}
BENCHMARK(BM_KepEchoBareLoop);

// Watch-table check: 100 clients x 100 on-change entries of 4 bytes in table
// 1, values read from one array; the argument is the share changed before
// each check (percent). BM_WatchCheckBareLoop is 10^4 memcpy + memcmp of
// 4 bytes. Every check sends what it flushed to a host that drops it.
class BenchWatchHost final : public KepWatchHost {
public:
    uint32_t WatchRead(uint32_t, uint32_t offset, uint32_t* length, void* buffer) noexcept override {
        // The offset is an index into the values and not a byte offset, so 9999 is the last valid
        // one. A buffer under 4 bytes gets the same error, and nothing is written in either case.
        if (offset >= kWatchValues || *length < 4) return KEPERR_INVALIDOFFSET;
        std::memcpy(buffer, &values[offset], 4);
        *length = 4;
        return 0;
    }
    // The host's clock stands still; time advances only through the value the benchmarks pass to
    // Check.
    uint64_t WatchNow() noexcept override { return 1; }
    uint32_t WatchSend(const LumAddress&, uint32_t length, const void*) noexcept override {
        sentBytes += length;
        return 0;
    }
    // It must equal the number of entries AddWatchEntries creates, 100 x 100, so that each entry
    // watches a value of its own.
    static constexpr uint32_t kWatchValues = 10000;
    uint32_t values[kWatchValues] = {};
    uint64_t sentBytes = 0;
};

// 100 clients (ports 30000 on) x 100 entries of 4 bytes, entry e of client c
// on value c x 100 + e: add(client, value, attributes) answers 0 for each.
template <class Add>
bool AddWatchEntries(const uint8_t (&net)[6], uint32_t mode, uint32_t cycle, Add add) {
    // One attribute record serves all the entries; only client and value differ between calls. The
    // first refusal ends the filling with false and leaves the entries added so far in place, so
    // the caller has to give up the run. For example, entry 7 of client 3 belongs to port 30003
    // and watches value 307.
    KepNotificationAttrib a{};
    a.length = 4;
    a.transMode = mode;
    a.maxDelay = 1000;
    a.cycleTime = cycle;
    for (uint16_t c = 0; c < 100; ++c) {
        const LumAddress client = LumAddress::Make(net, static_cast<uint16_t>(30000 + c));
        for (uint32_t e = 0; e < 100; ++e)
            if (add(client, c * 100u + e, a) != 0) return false;
    }
    return true;
}

bool FillWatchTables(KepWatchTables& tables, uint32_t mode, uint32_t cycle) {
    if (tables.Create(10, 5) != 0) return false;
    const uint8_t net[6] = {10, 0, 0, 9, 1, 1};
    return AddWatchEntries(net, mode, cycle, [&](const LumAddress& client, uint32_t value,
                                                 const KepNotificationAttrib& a) {
        // The handle is dropped, since no entry is removed singly. The value number goes in as the
        // offset, which WatchRead takes as its index; the group 0xF005 is ignored there.
        uint32_t handle = 0;
        return tables.Add(client, 0xF005, value, a, 0, nullptr, 0, &handle);
    });
}

void BM_WatchCheck(benchmark::State& state) {
    qxtest::CountingAllocator heap;
    qxprotocoltest::HeapBase base(heap);
    // The host holds 40,000 bytes of values, so it lives on the heap and not on the stack. It is
    // declared before the tables because they refer to it and must be destroyed first.
    auto host = std::make_unique<BenchWatchHost>();
    KepWatchTables tables(*host);
    if (!FillWatchTables(tables, 4, 0)) {
        state.SkipWithError("tables not filled");
        return;
    }
    // The percentage becomes a stride through the values: 1 gives stride 100 and changes 100 of
    // the 10,000 values, 100 gives stride 1 and changes all of them, 0 changes none. The division
    // is whole, so 30 would give stride 3 and change a third. An argument above 100 would give
    // stride 0 and change nothing.
    const uint32_t step = state.range(0) ? static_cast<uint32_t>(100 / state.range(0)) : 0;
    uint64_t t = 10;
    uint32_t change = 0;
    for (auto _ : state) {
        if (step) {
            // The counter runs on across iterations, so a value never gets back the number it had
            // at the check before. The writes are part of the timed loop.
            for (uint32_t i = 0; i < BenchWatchHost::kWatchValues; i += step) host->values[i] = ++change;
        }
        // The time must move forward from check to check; it grows by 10 in each iteration and
        // starts above the 1 that WatchNow reports.
        t += 10;
        if (tables.Check(t, 0) != 0) {
            state.SkipWithError("check failed");
            break;
        }
    }
    benchmark::DoNotOptimize(host->sentBytes);
}
BENCHMARK(BM_WatchCheck)->Arg(1)->Arg(100);

void BM_WatchCheckBareLoop(benchmark::State& state) {
    std::vector<uint32_t> values(10000), shadow(10000), out(10000);
    uint32_t change = 0;
    for (auto _ : state) {
        // One value moves away from its shadow in each pass, and the compare loop brings the
        // shadow level again, so every pass finds exactly one change. The index wraps at the end
        // of the array. The cost is therefore that of the copies and compares, and the same figure
        // serves as baseline for both shares of changed values.
        values[change++ % values.size()] += 1;
        uint32_t changed = 0;
        for (size_t i = 0; i < values.size(); ++i) {
            std::memcpy(&out[i], &values[i], 4);
            if (std::memcmp(&out[i], &shadow[i], 4) != 0) {
                std::memcpy(&shadow[i], &out[i], 4);
                ++changed;
            }
        }
        benchmark::DoNotOptimize(changed);
    }
}
BENCHMARK(BM_WatchCheckBareLoop);

// A check with nothing due (cyclic entries within their cycle) neither
// allocates nor calls the heap.
bool WatchCheckNothingDueIsClean() {
    // The result stays false unless the tables could be filled and all the checks passed, so a
    // failed setup counts as a failed check. The inner scope ends before the allocator is removed,
    // because the tables must go while their heap is still installed.
    qxtest::TestHost testHost;
    QxMemSetHostAllocator(&testHost.allocator, &testHost.allocator);
    bool clean = false;
    {
        qxprotocoltest::HeapBase base(testHost.allocator);
        auto host = std::make_unique<BenchWatchHost>();
        KepWatchTables tables(*host);
        if (FillWatchTables(tables, 3, 1000000)) {
            // The meter starts after the tables are filled, so the memory taken by the entries is
            // not counted, only what the checks themselves take.
            qxbench::UsageMeter meter(testHost);
            meter.Start();
            uint32_t worst = 0;
            // Times 2 to 1001 make 1000 checks, the count handed to PrintUsage, and stay far below
            // the cycle of 1,000,000. The result codes are combined with OR, so one failing check
            // among the thousand keeps `worst` non-zero.
            for (uint64_t t = 2; t < 1002; ++t) worst |= tables.Check(t, 0);
            const qxbench::Usage usage = meter.Stop();
            qxbench::PrintUsage("watch check, nothing due", 1000, usage);
            // `sentBytes` has counted since the host was built, so this also demands that filling
            // the tables sent nothing.
            clean = usage.frameworkAllocations == 0 && usage.heapCalls == 0 && worst == 0 && host->sentBytes == 0;
        }
    }
    QxMemSetHostAllocator(nullptr, nullptr);
    return clean;
}

}  // namespace

// Name parser, on a table of 10k published structures {a DINT, b LREAL}.
// BM_NameToHandle resolves whole names to their static handles;
// BM_NameLowerBound finds the same names with std::lower_bound over the
// sorted names and a case-blind compare (target: ratio <= 2).
// BM_DynamicPathCreateRelease resolves "MAIN.vNNNNN.b" to a new dynamic
// entry and releases it (target <= 10 us).
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "framework/protocol/kepdynpools.h"
#include "framework/protocol/kepnameparser.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolindex.h"
#include "framework/protocol/keptypeindex.h"

namespace {

constexpr uint32_t kNameCount = 10000;

// The class owns the symbol block with the type index, symbol index and dynamic pools built from
// it, and is itself the host the parser asks for new dynamic entries. `tables` points into its own
// members, so an object must not be copied or moved.
class NameTable : public KepParseHost {
public:
    NameTable() {
        CKepAddBaseDatatype dint("DINT", 4, 3, 3, nullptr, 0, nullptr);
        CKepAddBaseDatatype lreal("LREAL", 8, 5, 5, nullptr, 0, nullptr);
        GUID g{};
        g.Data1 = 0x5001;
        CKepAddDataitem items[] = {CKepAddDataitem("a", &dint, 0), CKepAddDataitem("b", &lreal, 8)};
        CKepAddStructDatatype st("ST", &g, 2, items, 16, 0, nullptr);
        std::vector<CKepAddSymbol> symbols;
        symbols.reserve(kNameCount);
        names.reserve(kNameCount);  // the symbols keep pointers into the names
        for (uint32_t i = 0; i < kNameCount; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "v%05u", i);
            names.push_back(std::string("MAIN.") + name);
            // Parent and name go in separately: skipping 5 characters steps over "MAIN.", so the
            // string stored for the benchmarks also supplies the short name. Structures are 16
            // bytes, so symbol 3 lies at offset 48.
            symbols.emplace_back("MAIN.", names.back().c_str() + 5, &st, 0x4020, i * 16, 0, nullptr);
        }
        std::vector<CKepAddSymbol*> list;
        for (CKepAddSymbol& s : symbols) list.push_back(&s);
        void* block = nullptr;
        // Leaving here keeps `ok` false, and the benchmarks that resolve names through the parser
        // stop on that.
        if (KepCreateSymbolBlock(kNameCount, list.data(), &block) != S_OK) return;
        block_ = static_cast<uint8_t*>(block);
        // The word at offset 4 is the size of the symbol part and the word at 8 the number of
        // types. Symbols start at byte 24 and the types follow them directly, so with 1000 symbol
        // bytes the types would start at 1024.
        const uint32_t symBytes = KepEntryU32(block_ + 4);
        // The types come first because the symbol index is built against them; the chain stops at
        // the first step that fails.
        ok = types_.Build(block_ + 24 + symBytes, KepEntryU32(block_ + 8)) &&
             symbols_.Build(block_ + 24, kNameCount, &types_) && pools_.Init(2048);
        // A static handle is the slot index with 0x01000000 set, so slot 5 gets 0x01000005. The
        // 10,000 indexes stay well clear of that bit, so the OR loses nothing.
        for (uint32_t i = 0; i < symbols_.Count(); ++i) symbols_.Slots()[i].handle = 0x01000000 | i;
        pools_.AssignHandles(1);
        tables = KepParseTables{&symbols_, &types_, &pools_, redirect_, sizeof redirect_};
        // The baseline works on a sorted copy, so `names` keeps its creation order and both
        // lookups visit the same name for the same index.
        sorted = names;
        std::sort(sorted.begin(), sorted.end(),
                  [](const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) < 0; });
    }
    // The indexes and pools are cleared before the block they were built from is freed.
    ~NameTable() {
        types_.Clear();
        symbols_.Clear();
        pools_.Clear();
        MemFree(block_);
    }
    // The parser calls this when a path needs a new dynamic entry. The entry passed in is not
    // used; a new one comes from the pool and is counted only if the pool had one to give,
    // otherwise the caller gets null.
    KepDynSymbol* TakeEntry(KepDynSymbol*) noexcept override {
        KepDynSymbol* e = pools_.Take();
        if (e) pools_.CountNew();
        return e;
    }
    // An unknown handle is ignored, and an entry with references left is only counted down. With
    // the last reference the entry leaves the tree of its slot first and is dropped to the pool
    // after that, because the tree node lies inside the entry and must not stay linked once the
    // entry can be taken again.
    void Release(uint32_t handle) {
        KepDynSymbol* e = pools_.Get(handle);
        if (!e || --e->references) return;
        AvlDelete(&e->slot->dynamics, &e->node, CompareDynSymbols);
        KepDropDynEntry(pools_, e);
    }

    bool ok = false;
    KepParseTables tables{};
    std::vector<std::string> names, sorted;

private:
    KepDatatypeIndex types_;
    KepSymbolIndex symbols_;
    KepDynPools pools_;
    char redirect_[1024] = {};
    uint8_t* block_ = nullptr;
};

// Names visited in a scattered order, the same for both.
uint32_t NextName(uint32_t i) { return (i * 7919u + 13u) % kNameCount; }

void BM_NameToHandle(benchmark::State& state) {
    NameTable t;
    if (!t.ok) return state.SkipWithError("no table");
    uint32_t i = 0, error = 0;
    for (auto _ : state) {
        // The index feeds the next step, so the walk goes on across iterations and neighbouring
        // lookups hit names far apart.
        const std::string& name = t.names[i = NextName(i)];
        benchmark::DoNotOptimize(KepResolveName(t.tables, t, name.c_str(), name.size() + 1, &error));
    }
    if (error != 0) state.SkipWithError("a name was not found");
}
BENCHMARK(BM_NameToHandle);

void BM_NameLowerBound(benchmark::State& state) {
    NameTable t;
    uint32_t i = 0;
    for (auto _ : state) {
        const std::string& name = t.names[i = NextName(i)];
        // The compare must be the one used for sorting, otherwise the binary search would run over
        // a range that is not ordered for it.
        auto it = std::lower_bound(t.sorted.begin(), t.sorted.end(), name, [](const std::string& a, const std::string& b) {
            return strcasecmp(a.c_str(), b.c_str()) < 0;
        });
        benchmark::DoNotOptimize(it);
    }
}
BENCHMARK(BM_NameLowerBound);

void BM_DynamicPathCreateRelease(benchmark::State& state) {
    NameTable t;
    if (!t.ok) return state.SkipWithError("no table");
    std::vector<std::string> paths;
    // The paths are put together before the loop, so string building is not timed.
    for (const std::string& n : t.names) paths.push_back(n + ".b");
    uint32_t i = 0, error = 0;
    for (auto _ : state) {
        const std::string& path = paths[i = NextName(i)];
        const uint32_t h = KepResolveName(t.tables, t, path.c_str(), path.size() + 1, &error);
        // Releasing inside the loop keeps at most one entry in use, so the pool of 2048 does not
        // run dry however many iterations run. It also lets the next visit to the same path create
        // its entry anew instead of finding an old one.
        t.Release(h);
    }
    if (error != 0) state.SkipWithError("a path was not resolved");
}
BENCHMARK(BM_DynamicPathCreateRelease);

}  // namespace

// JSON forms of symbol values. BM_JsonValueOneSymbol writes a structure
// {DINT a, LREAL b} as JSON into a caller's buffer, BM_JsonValueStructArray100
// an array of 100 of them; BM_JsonRapidJsonRead* read the same texts with
// RapidJSON into a handler that does nothing (the baseline of the ratio).
// Targets: one symbol <= 10 us, the array <= 200 us.
#include <rapidjson/reader.h>

#include <string>
#include <vector>

#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/kepjson.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/keptypeindex.h"

namespace {

// The descriptions point at one another: the items at the base types, the structure at the items,
// the array at the structure. Members are initialised in declaration order, so this order has to
// stay, and an object must not be copied because the pointers would still lead into the first one.
struct JsonBenchTable {
    CKepAddBaseDatatype tDint{"DINT", 4, 3, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tLreal{"LREAL", 8, 5, 0, nullptr, 0, nullptr};
    CKepAddDataitem items[2] = {CKepAddDataitem("a", &tDint, 0), CKepAddDataitem("b", &tLreal, 8)};
    CKepAddStructDatatype tSt{"ST", nullptr, 2, items, 16, 0, nullptr};
    CKepAddArrayDatatype tArr{"STARR", &tSt, 100, 0, nullptr, 0, nullptr};
    std::vector<uint8_t> bytes;
    KepDatatypeIndex index;
    bool ok = false;

    JsonBenchTable() {
        CKepAddDatatype* all[] = {&tDint, &tLreal, &tSt, &tArr};
        for (CKepAddDatatype* t : all) {
            // Each entry is appended right behind the one before it. The position is kept as an
            // offset because the resize may move the bytes.
            const size_t at = bytes.size();
            bytes.resize(at + t->GetEntrySize());
            t->WriteEntry(bytes.data() + at);
        }
        // The index is built only on an area that passed the check, and only after the last
        // resize. `bytes` must not grow from here on, since the index was given its address.
        ok = KepCheckDatatypeArea(bytes.data(), bytes.size(), 4) && index.Build(bytes.data(), 4);
    }
};

// Each record takes 16 bytes, a at 0 and b at 8, with four zero bytes between them. Record 1 holds
// a = 7919 and b = 0.25 + 1/3 = 0.58333..., and the third gives the numbers a long fraction, so
// the writer has real digits to produce.
std::vector<uint8_t> JsonBenchValue(uint32_t count) {
    std::vector<uint8_t> v(size_t{count} * 16);
    for (uint32_t i = 0; i < count; ++i) {
        const int32_t a = static_cast<int32_t>(i * 7919);
        const double b = i * 0.25 + 1.0 / 3.0;
        std::memcpy(v.data() + size_t{i} * 16, &a, 4);
        std::memcpy(v.data() + size_t{i} * 16 + 8, &b, 8);
    }
    return v;
}

// The first failing pass marks the run as failed and ends it, so a body only has to report success
// or failure.
template <class F>
void JsonLoop(benchmark::State& state, F&& body) {
    for (auto _ : state) {
        if (!body()) {
            state.SkipWithError("JSON operation failed");
            return;
        }
    }
}

void JsonValueBench(benchmark::State& state, const char* type, uint32_t count) {
    qxtest::CountingAllocator heap;
    QxMemSetHostAllocator(&heap, &heap);
    {
        JsonBenchTable table;
        const std::vector<uint8_t> value = JsonBenchValue(count);
        std::vector<char> text(64 * 1024);
        // No return is needed: once a state is marked as skipped its range loop makes no pass, and
        // the function goes on to the end, where the allocator is removed.
        if (!table.ok) state.SkipWithError("no table");
        JsonLoop(state, [&] {
            // The size is an in-out value, the room in the buffer before the call and the length
            // of the text after it. It has to be set afresh in each pass, or the second call would
            // be offered only as much room as the first text took.
            uint32_t size = static_cast<uint32_t>(text.size());
            const uint32_t code = KepValueToJson(&table.index, type, static_cast<uint32_t>(value.size()),
                                                 value.data(), &size, text.data());
            benchmark::DoNotOptimize(text.data());
            return code == 0;
        });
    }
    QxMemSetHostAllocator(nullptr, nullptr);
}

void BM_JsonValueOneSymbol(benchmark::State& state) { JsonValueBench(state, "ST", 1); }
BENCHMARK(BM_JsonValueOneSymbol);
void BM_JsonValueStructArray100(benchmark::State& state) { JsonValueBench(state, "STARR", 100); }
BENCHMARK(BM_JsonValueStructArray100);

void JsonReadBench(benchmark::State& state, const char* type, uint32_t count) {
    JsonBenchTable table;
    const std::vector<uint8_t> value = JsonBenchValue(count);
    // The text is made in two calls: with no buffer the first one only reports the length, and the
    // second fills a string of exactly that length.
    uint32_t size = 0;
    if (!table.ok || KepValueToJson(&table.index, type, static_cast<uint32_t>(value.size()), value.data(), &size,
                                    nullptr) != 0) {
        state.SkipWithError("no text");
        return;
    }
    std::string text(size, 0);
    KepValueToJson(&table.index, type, static_cast<uint32_t>(value.size()), value.data(), &size, text.data());
    std::string work = text;
    JsonLoop(state, [&] {
        // Parsing in place overwrites the text, so each pass starts from a fresh copy. The copy is
        // part of the measured time. The stream finds its end at the terminator the string keeps
        // behind its characters.
        std::memcpy(work.data(), text.data(), text.size());
        rapidjson::BaseReaderHandler<> handler;
        rapidjson::Reader reader;
        rapidjson::InsituStringStream stream(work.data());
        return !reader.Parse<rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag>(stream, handler).IsError();
    });
}

void BM_JsonRapidJsonReadOneSymbol(benchmark::State& state) { JsonReadBench(state, "ST", 1); }
BENCHMARK(BM_JsonRapidJsonReadOneSymbol);
void BM_JsonRapidJsonReadStructArray100(benchmark::State& state) { JsonReadBench(state, "STARR", 100); }
BENCHMARK(BM_JsonRapidJsonReadStructArray100);

}  // namespace

// Symbol server requests on the test server, answers dropped after each
// request: a 4-byte read by handle (against BM_KepEcho), 0xF003 of one of
// 10k symbols (the names visited scattered), a sum read of 100 x 4 bytes,
// and a method call by handle (against the read by handle).
#include <cstddef>

#include "framework/protocol/kepmethodcall.h"
#include "framework/protocol/kepwatchserver.h"
#include "testhost/keptestserver.h"
#include "tests/protocol/kepmethodrecord.h"

namespace {

struct ServerBench {
    static constexpr uint32_t kSymbols = 10000;
    explicit ServerBench(uint32_t count) {
        QxMemSetHostAllocator(&heap, &heap);
        // The symbols keep pointers to the characters of these names. Growing the vector would
        // move short strings and leave those pointers dangling, so the full room is reserved
        // first.
        names.reserve(count);
        symbols.reserve(count);
        std::vector<CKepAddSymbol*> list;
        for (uint32_t i = 0; i < count; ++i) {
            // Starting at 100000 gives each name the same length, from v100000 to v109999 with
            // 10,000 symbols.
            names.push_back("v" + std::to_string(100000 + i));
            symbols.emplace_back("MAIN.", names.back().c_str(), &dint, 0x4020, 4 * i, uint16_t(0), nullptr);
        }
        for (auto& sym : symbols) list.push_back(&sym);
        // Symbol i is the 4 bytes at offset 4 x i. The server is given the address of this memory,
        // so the vector must keep its size as long as requests are made.
        memory.assign(4 * size_t{count}, 1);
        void* block = nullptr;
        ok = server.AddMemoryArea(0x4020, 0, memory.data(), uint32_t(memory.size())) &&
             KepCreateSymbolBlock(count, list.data(), &block) == S_OK;
        if (ok) {
            const auto* p = static_cast<const uint8_t*>(block);
            // The length of the block is its 24-byte head plus the symbol bytes from the word at 4
            // and the type bytes from the word at 12.
            ok = server.InstallBlock(block, 24 + KepEntryU32(p + 4) + KepEntryU32(p + 12)) == 0;
        }
        MemFree(block);
    }
    ~ServerBench() { QxMemSetHostAllocator(nullptr, nullptr); }
    // A request counts as answered if it led to exactly one response whose first word, the result
    // code, is 0. The list is emptied in either case, so the next request is judged by its own
    // answer alone.
    bool Answered() {
        const bool fine = server.sent.size() == 1 && !server.sent[0].payload.empty() &&
                          KepEntryU32(server.sent[0].payload.data()) == 0;
        server.sent.clear();
        return fine;
    }

    // The heap is declared first and so destroyed last, after the server and the vectors below it.
    qxtest::CountingAllocator heap;
    CKepAddBaseDatatype dint{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    std::vector<std::string> names;
    std::vector<CKepAddSymbol> symbols;
    std::vector<uint8_t> memory;
    qxtest::KepTestServer server;
    bool ok = false;
};

void BM_KepReadByHandle(benchmark::State& state) {
    ServerBench b(6);
    if (!b.ok) return state.SkipWithError("no table");
    uint32_t invoke = 0;
    const LumAddress peer = LumAddress::Make(b.server.address.netId, 30000);
    for (auto _ : state) {
        // Handle 0x01000002 names the symbol in slot 2, which exists because the table holds six.
        b.server.KepReadInd(&peer, ++invoke, 0xF005, 0x01000002, 4);
        if (!b.Answered()) return state.SkipWithError("no answer");
    }
}
BENCHMARK(BM_KepReadByHandle);

void BM_KepHandleByName10k(benchmark::State& state) {
    ServerBench b(ServerBench::kSymbols);
    if (!b.ok) return state.SkipWithError("no table");
    std::vector<std::string> paths;
    // The full paths are built before timing starts, so the loop pays for the lookup and not for
    // joining strings.
    for (const std::string& n : b.names) paths.push_back("MAIN." + n);
    const LumAddress peer = LumAddress::Make(b.server.address.netId, 30000);
    uint32_t invoke = 0, i = 0;
    for (auto _ : state) {
        const std::string& path = paths[i = (i * 7919u + 13u) % ServerBench::kSymbols];
        // The written data is the name without its terminator, and the 4 bytes asked for are the
        // handle. The names are static symbols, so repeated visits use up no dynamic entries.
        b.server.KepReadWriteInd(&peer, ++invoke, 0xF003, 0, 4, uint32_t(path.size()), path.data());
        if (!b.Answered()) return state.SkipWithError("no answer");
    }
}
BENCHMARK(BM_KepHandleByName10k);

void BM_KepSumRead100(benchmark::State& state) {
    ServerBench b(100);
    if (!b.ok) return state.SkipWithError("no table");
    std::vector<uint32_t> requests;
    // A sub-request is three words: group, handle and length.
    for (uint32_t i = 0; i < 100; ++i) requests.insert(requests.end(), {0xF005u, 0x01000000u + i, 4u});
    const LumAddress peer = LumAddress::Make(b.server.address.netId, 30000);
    uint32_t invoke = 0;
    for (auto _ : state) {
        // The offset gives the number of sub-requests. They take 100 x 12 = 1200 bytes going in;
        // coming back, each needs a 4-byte result code and 4 bytes of data, which makes 800.
        b.server.KepReadWriteInd(&peer, ++invoke, 0xF080, 100, 800, 1200, requests.data());
        if (!b.Answered()) return state.SkipWithError("no answer");
    }
}
BENCHMARK(BM_KepSumRead100);

// A method of a registered object called by a read of its handle (0xF005),
// answer dropped after each call: BM_KepMethodCall/0 keeps the server lock
// for the call, /2 leaves it for the call and takes it back (flag 0x2).
struct MethodBench {
    struct Obj {
        void** table;
        uint32_t value;
    };
    // The method is a plain function with the object as first argument, so its address can go into
    // the method list. Returning the object's own field lets Answered tell that the call reached
    // this object.
    static uint32_t Value(Obj* self) { return self->value; }

    MethodBench() {
        QxMemSetHostAllocator(&heap, &heap);
        GUID guid{};
        guid.Data1 = 0x5002;
        CKepAddBaseDatatype udint("UDINT", 4, 19, 19, nullptr, 0, nullptr);
        CKepAddDataitem items[] = {CKepAddDataitem("value", &udint, offsetof(Obj, value))};
        CKepAddStructDatatype fb("FB", &guid, 1, items, sizeof(Obj), 0, nullptr);
        CKepAddSymbol symbol("X.", "obj", &fb, kGroup, 0, 0, nullptr);
        CKepAddSymbol* list[] = {&symbol};
        void* raw = nullptr;
        if (KepCreateSymbolBlock(1, list, &raw) != S_OK) return;
        const auto* p = static_cast<const uint8_t*>(raw);
        const uint32_t symbolBytes = KepEntryU32(p + 4);
        // Both parts are copied out of the block because the type entry of FB has to grow, which
        // it cannot do in place.
        symbols.assign(p + KEP_SYMBOL_BLOCK_HEAD_BYTES, p + KEP_SYMBOL_BLOCK_HEAD_BYTES + symbolBytes);
        // The types with FB's method records behind its GUID (it has no attributes).
        const uint8_t* type = p + KEP_SYMBOL_BLOCK_HEAD_BYTES + symbolBytes;
        // Each entry starts with its own length, which is the step to the next one. The walk reads
        // the lengths from the untouched block, so the longer copy of FB does not disturb it.
        for (uint32_t i = 0; i < KepEntryU32(p + 8); ++i, type += KepEntryU32(type)) {
            std::vector<uint8_t> entry(type, type + KepEntryU32(type));
            if (std::string(KepTypeName(type), KepTypeNameLength(type)) == "FB") {
                // The two records differ only in name and lock flag and both run the one
                // registered function, so the two benchmark arguments differ by the lock handling
                // alone.
                const std::vector<uint8_t> records[] = {MethodRecord(1, 4, 19, 0, {}, 4, "locked", "UDINT"),
                                                        MethodRecord(1, 4, 19, kKepMethodUnlocked, {}, 4, "unlocked",
                                                                     "UDINT")};
                // The bit in the flags word at offset 28 announces the method records; without it
                // the appended bytes would have no sign that they are there.
                const uint32_t flags = KepEntryU32(entry.data() + 28) | KEP_TYPEFLAG_METHODS;
                std::memcpy(entry.data() + 28, &flags, 4);
                const uint16_t count = 2;
                entry.insert(entry.end(), reinterpret_cast<const uint8_t*>(&count),
                             reinterpret_cast<const uint8_t*>(&count) + 2);
                for (const auto& r : records) entry.insert(entry.end(), r.begin(), r.end());
                // The length can be written only after the count and both records are appended,
                // since it must cover them. If it were left as it was, the next entry would be
                // looked for in the middle of the records.
                const uint32_t length = static_cast<uint32_t>(entry.size());
                std::memcpy(entry.data(), &length, 4);
            }
            types.insert(types.end(), entry.begin(), entry.end());
        }
        // The area refers to the two vectors, so neither may change after this. The type count is
        // still that of the block, because FB grew and no entry was added, while the size in bytes
        // is the new one.
        area = KepSymbolArea{1, symbolBytes, KepEntryU32(p + 8), static_cast<uint32_t>(types.size()),
                             symbols.data(), types.data()};
        MemFree(raw);
        static const KepKnownMethod methods[] = {{1, reinterpret_cast<void*>(&Value)}};
        KepMethodObject description;
        description.methods = methods;
        description.count = 1;
        // The steps depend on each other in this order: the memory behind the symbol, then the
        // table describing it, then the object with its method. The first failure skips the rest
        // and leaves `ok` false.
        ok = server.AddMemoryArea(kGroup, 0, &obj, sizeof obj) && server.EnsureTable(&area) == 0 &&
             server.methodRegistry.Register(&obj, description) == 0;
    }
    ~MethodBench() {
        // The table has to be cleared while this object's heap is still the host allocator.
        server.ClearTable();
        QxMemSetHostAllocator(nullptr, nullptr);
    }
    // The handle is the data of the answer, behind the result code and the length, hence offset 8.
    // Anything but exactly one answer gives 0, which BM_KepMethodCall takes as no method.
    uint32_t Handle(const char* path) {
        server.KepReadWriteInd(&peer, 1, 0xF003, 0, 4, uint32_t(std::strlen(path) + 1), path);
        const uint32_t handle = server.sent.size() == 1 ? KepEntryU32(server.sent[0].payload.data() + 8) : 0;
        server.sent.clear();
        return handle;
    }
    bool Answered() {
        // A good answer is 12 bytes: result code, length and the 4-byte return value. Comparing
        // that value with the object's field makes a call that never ran the method fail, even if
        // its code is 0.
        const bool fine = server.sent.size() == 1 && server.sent[0].payload.size() == 12 &&
                          KepEntryU32(server.sent[0].payload.data()) == 0 &&
                          KepEntryU32(server.sent[0].payload.data() + 8) == obj.value;
        server.sent.clear();
        return fine;
    }

    static constexpr uint32_t kGroup = 0x4090;
    qxtest::CountingAllocator heap;
    std::vector<uint8_t> symbols, types;
    KepSymbolArea area{};
    Obj obj{nullptr, 0x0B1};
    qxtest::KepTestServer server;
    LumAddress peer = LumAddress::Make(server.address.netId, 30000);
    bool ok = false;
};

void BM_KepMethodCall(benchmark::State& state) {
    MethodBench b;
    // Any argument other than 0 selects the unlocked method. The handle is fetched once before the
    // loop, so resolving the path is not part of the call time.
    const uint32_t handle = b.ok ? b.Handle(state.range(0) ? "X.obj#unlocked" : "X.obj#locked") : 0;
    if (!handle) return state.SkipWithError("no method");
    uint32_t invoke = 0;
    for (auto _ : state) {
        b.server.KepReadInd(&b.peer, ++invoke, 0xF005, handle, 4);
        if (!b.Answered()) return state.SkipWithError("no answer");
    }
}
BENCHMARK(BM_KepMethodCall)->Arg(0)->Arg(2);

// The same watch-table check through the server: 100 clients x 100 on-change
// notifications of 10^4 DINT symbols, each value read by handle, one hold of
// the server mutex per check; the sent streams are dropped after each check.
void WatchServerCheck(benchmark::State& state, ServerBench& b, uint32_t step) {
    if (!b.ok || b.server.CreateWatchTables(10, 5) != 0) return state.SkipWithError("no table");
    // The entries are the same as in BM_WatchCheck, but the value number is turned into a static
    // symbol handle, so every check has to find the symbol before it can read the value.
    const bool added = AddWatchEntries(b.server.address.netId, 4, 0, [&](const LumAddress& client, uint32_t value,
                                                                        const KepNotificationAttrib& a) {
        uint32_t handle = 0;
        return b.server.AddWatch(&client, 0, 0xF005, 0x01000000u + value, &a, &handle, 0);
    });
    if (!added) return state.SkipWithError("notification refused");
    uint64_t t = 10;
    uint32_t change = 0;
    for (auto _ : state) {
        if (step) {
            // Only the first byte of each chosen value is written, with the counter cut to 8 bits.
            // It still differs from round to round: with stride 100 a given byte grows by 100,
            // with stride 1 by 10,000, which is 16 modulo 256.
            for (size_t i = 0; i < b.memory.size(); i += 4 * size_t{step}) b.memory[i] = static_cast<uint8_t>(++change);
        }
        t += 10;
        if (b.server.CheckWatchTable(t, 0) != 0) return state.SkipWithError("check failed");
        // The streams collect in the server's list, so without this the list would grow with each
        // iteration.
        b.server.sent.clear();
    }
    b.server.DeleteWatchTables();
}

void BM_WatchCheckServer(benchmark::State& state) {
    // This heap and its base are declared before the server bench so that they outlive it.
    qxtest::CountingAllocator controlHeap;
    qxprotocoltest::HeapBase base(controlHeap);
    ServerBench b(ServerBench::kSymbols);
    WatchServerCheck(state, b, state.range(0) ? static_cast<uint32_t>(100 / state.range(0)) : 0);
}
BENCHMARK(BM_WatchCheckServer)->Arg(1)->Arg(100);

}  // namespace

// Symbol tables: BM_Download10k builds a table from a block of 10k symbols
// over 2k structure types (slot 71), swaps it in and frees the old one
// (target <= 50 ms); BM_DownloadBaseline copies the same block and sorts its
// symbol names case-blind, the least a download has to do. BM_OnlineChange1k
// rebuilds that table by an online change while 1k dynamic handles are held
// and carried over (target <= 50 ms).
#include "framework/protocol/kepwatchserver.h"

namespace {

constexpr uint32_t kDownloadSymbols = 10000, kDownloadTypes = 2000;

// The smallest server that can hold a symbol table: requests and responses go nowhere and report
// success, and its clocks stand at 0, so the benchmarks measure table work alone.
class BenchServer final : public CKepWatchServerR0 {
public:
    // The table is cleared here and not left to the base class, because the overrides of this
    // class can no longer be reached once its own destructor has ended.
    ~BenchServer() { ClearTable(); }
    void Destroy(bool) noexcept override {}
    uint32_t KepSendRequest(const LumAddress*, uint32_t, uint16_t, uint32_t, const void*) noexcept override { return 0; }
    uint32_t KepSendRequestFrom(const LumAddress*, const LumAddress*, uint32_t, uint16_t, uint32_t,
                                const void*) noexcept override {
        return 0;
    }
    uint32_t KepSendResponse(const LumAddress*, uint32_t, uint16_t, uint32_t, const void*) noexcept override { return 0; }
    uint64_t CurrentTime() noexcept override { return 0; }
    uint32_t SendPortFrame(void* frame) noexcept override {
        // The frame belongs to this call, and as nobody receives it, it must be freed here.
        KepFreeData(frame);
        return 0;
    }
    const LumAddress* GetPortAddress() noexcept override { return &address_; }
    uint64_t WatchTime() noexcept override { return 0; }

    // Slot 71, the swap, the old table freed.
    bool Download(const std::vector<uint8_t>& block) noexcept {
        const uint8_t* symbols = block.data() + 24;
        KepSymbolTable* t = BuildFromBlock(block.data(), symbols, symbols + KepEntryU32(block.data() + 4), 0, nullptr);
        if (!t) return false;
        // After the swap `t` holds the table that was in use before, so the free below hits the
        // old table and not the new one.
        KepSymbolDownload2(&t);
        FreeSymbolTable(&t);
        return true;
    }

private:
    LumAddress address_{{1, 2, 3, 4, 1, 1}, 851};
};

// 10k symbols "MAIN.vNNNNN" of 2k structures {a DINT, b LREAL}, 2048 dynamic symbols.
std::vector<uint8_t> DownloadBlock() {
    CKepAddBaseDatatype dint("DINT", 4, 3, 3, nullptr, 0, nullptr);
    CKepAddBaseDatatype lreal("LREAL", 8, 5, 5, nullptr, 0, nullptr);
    std::vector<std::string> typeNames(kDownloadTypes), names(kDownloadSymbols);
    std::vector<GUID> guids(kDownloadTypes);
    std::vector<CKepAddDataitem> items;
    // Each structure keeps a pointer to its pair of items, so the vector must not move while it
    // grows. Names and GUIDs are sized in full above for the same reason.
    items.reserve(2 * kDownloadTypes);
    std::vector<CKepAddStructDatatype> types;
    types.reserve(kDownloadTypes);
    for (uint32_t i = 0; i < kDownloadTypes; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "T%04u", i);
        typeNames[i] = name;
        guids[i] = GUID{0x6000u + i, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
        items.emplace_back("a", &dint, 0);
        items.emplace_back("b", &lreal, 8);
        types.emplace_back(typeNames[i].c_str(), &guids[i], 2, &items[2 * i], 16, 0, nullptr);
    }
    std::vector<CKepAddSymbol> symbols;
    // Here the reservation is vital: the list takes the address of each symbol inside the loop,
    // and a later reallocation would leave the earlier addresses dangling.
    symbols.reserve(kDownloadSymbols);
    std::vector<CKepAddSymbol*> list;
    for (uint32_t i = 0; i < kDownloadSymbols; ++i) {
        char name[16];
        // The factor shares no divisor with 10,000, so every number appears once, but out of
        // order: symbols 0, 1 and 2 are v00000, v07919 and v05838. The names therefore do not
        // arrive sorted, and building the table has sorting to do.
        std::snprintf(name, sizeof name, "v%05u", (i * 7919u) % kDownloadSymbols);
        names[i] = name;
        // Types are dealt out in turn, so symbols 0, 2000, 4000, 6000 and 8000 share type T0000
        // and each type serves five symbols.
        symbols.emplace_back("MAIN.", names[i].c_str(), &types[i % kDownloadTypes], 0x4020, i * 16, 0, nullptr);
        list.push_back(&symbols.back());
    }
    void* raw = nullptr;
    if (KepCreateSymbolBlock(kDownloadSymbols, list.data(), &raw) != S_OK) return {};
    const auto* p = static_cast<const uint8_t*>(raw);
    std::vector<uint8_t> block(p, p + 24 + KepEntryU32(p + 4) + KepEntryU32(p + 12));
    MemFree(raw);
    const uint32_t maxDynamic = 2048;
    // The head word at 16 gets the number of dynamic symbols the table is to have room for.
    // BM_OnlineChange1k holds 1000 at once, so it must not drop below that.
    std::memcpy(block.data() + 16, &maxDynamic, 4);
    std::memset(block.data() + 20, 0, 4);
    return block;
}

void BM_Download10k(benchmark::State& state) {
    const std::vector<uint8_t> block = DownloadBlock();
    if (KepEntryU32(block.data() + 8) < kDownloadTypes) return state.SkipWithError("no block");
    BenchServer server;
    for (auto _ : state)
        if (!server.Download(block)) return state.SkipWithError("download refused");
    state.counters["types"] = KepEntryU32(block.data() + 8);
}
BENCHMARK(BM_Download10k)->Unit(benchmark::kMillisecond);

void BM_DownloadBaseline(benchmark::State& state) {
    const std::vector<uint8_t> block = DownloadBlock();
    for (auto _ : state) {
        std::vector<uint8_t> copy(block);
        std::vector<const char*> names;
        names.reserve(kDownloadSymbols);
        const uint8_t* at = copy.data() + 24;
        // The length in the first word of each symbol leads to the next one. The pointers lead
        // into this iteration's copy and die with it.
        for (uint32_t i = 0; i < kDownloadSymbols; ++i, at += KepEntryU32(at))
            names.push_back(reinterpret_cast<const char*>(at + KEP_SYMBOL_HEAD_BYTES));
        std::sort(names.begin(), names.end(), [](const char* a, const char* b) { return strcasecmp(a, b) < 0; });
        benchmark::DoNotOptimize(names.data());
    }
}
BENCHMARK(BM_DownloadBaseline)->Unit(benchmark::kMillisecond);

void BM_OnlineChange1k(benchmark::State& state) {
    const std::vector<uint8_t> block = DownloadBlock();
    BenchServer server;
    // The area covers all 10,000 structures, 160,000 bytes, and is static to stay off the stack.
    static uint8_t memory[kDownloadSymbols * 16];
    server.AddMemoryArea(0x4020, 0, memory, sizeof memory);
    if (!server.Download(block)) return state.SkipWithError("download refused");
    std::vector<uint32_t> handles;
    for (uint32_t i = 0; i < 1000; ++i) {
        char path[32];
        // The step of 7 spreads the 1000 paths from v00000 to v06993, so each exists and none
        // repeats. The member behind the symbol name is what makes the handle a dynamic one.
        std::snprintf(path, sizeof path, "MAIN.v%05u.b", i * 7);
        uint32_t error = 0;
        const uint32_t h = server.KepGetHandleByName(path, static_cast<uint32_t>(std::strlen(path)), &error, nullptr,
                                                     nullptr, false, 0);
        if (!KepIsDynamicHandle(h)) return state.SkipWithError("no dynamic handle");
        handles.push_back(h);
    }
    for (auto _ : state)
        if (server.PerformSymbolOnlineChange(nullptr, nullptr) != 0) return state.SkipWithError("online change failed");
    // Releasing each handle after the last change proves that it survived the rebuilds; one that
    // was not carried over fails the run.
    for (uint32_t h : handles)
        if (server.ReleaseHandle(h, nullptr) != 0) return state.SkipWithError("a handle was lost");
}
BENCHMARK(BM_OnlineChange1k)->Unit(benchmark::kMillisecond);

}  // namespace

// Reads through the control object's receive thread: a bare client sends
// reads of the configuration value (0xF100, offset 4) to a CCtrl on port 852;
// the router delivers them on its real-time thread, the control port queues
// them and its receive thread answers; the answers come back on the router
// thread. The argument is the number of requests in flight per iteration;
// latency is send to answer, p50 and p99 over all requests. "lost" counts
// requests without an answer after 2 s. Targets: p50 <= 50 us, p99 <= 500 us,
// none lost up to 512 in flight; compare with BM_KepEcho.
#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "framework/platform/os_handle.h"
#include "framework/protocol/kepctrl.h"

namespace {

// Each request in flight has a slot for its send time and its latency, found by invoke number
// modulo the slot count. There are as many slots as requests in flight and the numbers are
// consecutive, so no two share one: with 64 slots, requests 65 to 128 use slots 1 to 63 and then
// 0.
struct CtrlBenchClient : ClientPort<CtrlBenchClient> {
    static constexpr uint16_t kPort = 40001;
    static constexpr uint16_t kCtrlPort = 852;
    using Clock = std::chrono::steady_clock;

    explicit CtrlBenchClient(QxLumRouterFunctions* t, size_t slots)
        : ClientPort(t, kPort, "CTRLBENCH", this), sent(slots), took(slots) {}
    static void OnFrame(void* context, void* frame) {
        auto* self = static_cast<CtrlBenchClient*>(context);
        const auto* h = static_cast<const KepFrameHeader*>(frame);
        const size_t slot = h->invoke % self->sent.size();
        self->took[slot] = Clock::now() - self->sent[slot];
        self->table->FreeMem(self->table->context, frame);
        // The count goes up last and with release order. A waiting thread that reads it with
        // acquire order therefore also sees the latency written above.
        self->answered.fetch_add(1, std::memory_order_release);
    }
    bool Send(uint32_t invoke) {
        void* frame = table->AllocMem(table->context, kHeader + 12);
        if (!frame) return false;
        auto* h = static_cast<KepFrameHeader*>(frame);
        BuildRequest(h, kCtrlPort, kPort, KEPCMD_READ, 12, invoke);
        // The payload is group, offset and length: 4 bytes at offset 4 of the configuration group,
        // 12 bytes in all.
        const uint32_t read[3] = {KEPIG_CTRL_CONFIG, 4, 4};
        std::memcpy(h + 1, read, sizeof read);
        // The time is taken before sending because the answer comes on another thread and may be
        // there before SendFrame returns.
        sent[invoke % sent.size()] = Clock::now();
        table->SendFrame(table->context, frame);
        return true;
    }

    std::vector<Clock::time_point> sent;
    std::vector<Clock::duration> took;
    std::atomic<uint64_t> answered{0};
};

void BM_CtrlReadsThroughReceiveThread(benchmark::State& state) {
    const size_t inflight = static_cast<size_t>(state.range(0));
    qxtest::TestHost host;
    QxMemSetHostAllocator(&host.allocator, &host.allocator);
    host.lum.SetThreadStartHook([] { OsSetCurrentThreadPriority(2); });
    std::vector<double> latencies;
    uint64_t lost = 0;
    {
        CCtrl ctrl(CtrlBenchClient::kCtrlPort, "BENCHCTRL");
        CtrlBenchClient client(host.Router(), inflight);
        // The test router does not take announcements; the port is open all the same.
        ctrl.Open(host.Router());
        // The result of Open is no guide here, so the port's handle decides whether the run can
        // start.
        if (!ctrl.Port().GetHandle() || !client.handle) {
            state.SkipWithError("ports not open");
        } else {
            ctrl.configValue = 7;
            // Delivery moves to the router's own thread only once both ports are known to be open.
            host.lum.SetRealtimeDelivery(true);
            uint32_t invoke = 0;
            uint64_t expected = 0;
            for (auto _ : state) {
                // A request that could not be sent is not treated separately: its answer never
                // comes, so it ends up among the lost ones.
                for (size_t i = 0; i < inflight; ++i) client.Send(++invoke);
                // The client's counter is never reset, so the goal is a running total: with 64 in
                // flight it is 64 after the first iteration and 128 after the second.
                expected += inflight;
                const auto deadline = CtrlBenchClient::Clock::now() + std::chrono::seconds(2);
                while (client.answered.load(std::memory_order_acquire) < expected &&
                       CtrlBenchClient::Clock::now() < deadline)
                    std::this_thread::yield();
                const uint64_t got = client.answered.load(std::memory_order_acquire);
                if (got < expected) {
                    // The first iteration with a missing answer ends the run, and its latencies
                    // are not collected. Going on would let late answers count for, and write into
                    // the slots of, newer requests.
                    lost += expected - got;
                    expected = got;
                    break;
                }
                // Copying the latencies is kept out of the timing. The slots can be read without a
                // lock, because every answer of this iteration is in and no new request has been
                // sent.
                state.PauseTiming();
                for (const auto& d : client.took)
                    latencies.push_back(std::chrono::duration<double, std::micro>(d).count());
                state.ResumeTiming();
            }
            // Real-time delivery is switched off and the router is waited for before the control
            // and the client go away, so that no frame is handed to an object already destroyed.
            host.lum.SetRealtimeDelivery(false);
            host.lum.WaitIdle();
            ctrl.Close();
        }
    }
    QxMemSetHostAllocator(nullptr, nullptr);
    if (!latencies.empty()) {
        std::sort(latencies.begin(), latencies.end());
        // The percentiles are picked from the sorted list by index: 6400 samples give 3200 and
        // 6336, a single sample gives 0 for both. An empty list has been ruled out above, so the
        // subtraction cannot wrap.
        state.counters["p50_us"] = latencies[latencies.size() / 2];
        state.counters["p99_us"] = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    }
    state.counters["lost"] = static_cast<double>(lost);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * inflight));
}
// Most of the work happens on the router and receive threads, so wall-clock time is used; the CPU
// time of the benchmark thread would not show it.
BENCHMARK(BM_CtrlReadsThroughReceiveThread)->Arg(1)->Arg(64)->Arg(512)->UseRealTime();

}  // namespace

// ---------------------------------------------------------------------------
// Summary: each request or operation beside the baseline it is set against,
// with its target.
// ---------------------------------------------------------------------------
namespace {

// A row: the benchmark beside its baseline (none: ""), and its target: ns
// within `limit`, or within `limit` times the benchmark `relative` when one
// is named.
struct SummaryRow {
    const char* label;
    // The name must be the registered one with its argument, such as BM_WatchCheck/1, as results
    // are looked up by it.
    const char* name;
    const char* base;
    const char* target;
    // The number has to be kept in step with the target text by hand. Absolute limits are in
    // nanoseconds whatever unit the text or the benchmark uses, so 50 ms is 50e6.
    double limit;
    const char* relative = nullptr;
};
constexpr SummaryRow kSummaryRows[] = {
    {"read-state echo", "BM_KepEcho", "BM_KepEchoBareLoop", "echo <= 2000 ns", 2000.0},
    {"watch check, 1% changed", "BM_WatchCheck/1", "BM_WatchCheckBareLoop", "check <= 2000 us", 2e6},
    {"watch check, all changed", "BM_WatchCheck/100", "BM_WatchCheckBareLoop", "check <= 5000 us", 5e6},
    {"  1% through the server", "BM_WatchCheckServer/1", "", "check <= 2000 us", 2e6},
    {"  all through the server", "BM_WatchCheckServer/100", "", "check <= 5000 us", 5e6},
    {"4-byte read by handle", "BM_KepReadByHandle", "BM_KepEcho", "read <= 1.5 x echo", 1.5, "BM_KepEcho"},
    {"method call, lock kept", "BM_KepMethodCall/0", "BM_KepReadByHandle", "call <= 3 x read", 3.0,
     "BM_KepReadByHandle"},
    {"method call, lock left", "BM_KepMethodCall/2", "BM_KepReadByHandle", "call <= 3 x read", 3.0,
     "BM_KepReadByHandle"},
    {"0xF003 among 10k", "BM_KepHandleByName10k", "", "request <= 3000 ns", 3000.0},
    {"0xF080 of 100 x 4 bytes", "BM_KepSumRead100", "", "request <= 20000 ns", 20000.0},
    {"name to handle, 10k", "BM_NameToHandle", "BM_NameLowerBound", "name <= 2 x lower_bound", 2.0,
     "BM_NameLowerBound"},
    {"dynamic path and release", "BM_DynamicPathCreateRelease", "", "path <= 10 us", 10000.0},
    {"JSON of one symbol", "BM_JsonValueOneSymbol", "BM_JsonRapidJsonReadOneSymbol", "JSON <= 10000 ns", 10000.0},
    {"JSON of 100 structures", "BM_JsonValueStructArray100", "BM_JsonRapidJsonReadStructArray100",
     "JSON <= 200000 ns", 200000.0},
    {"download of 10k symbols", "BM_Download10k", "BM_DownloadBaseline", "download <= 50 ms", 50e6},
    {"online change, 1k handles", "BM_OnlineChange1k", "", "change <= 50 ms", 50e6},
};

void PrintSummary(const qxbench::Results& r) {
    qxbench::BaselineTable table("bench_protocol", "ns per request or operation, beside its baseline", r);
    for (const SummaryRow& row : kSummaryRows) {
        const double ns = r.Ns(row.name);
        // With a relative benchmark the limit is a factor: if the echo took 1000 ns, the read by
        // handle may take 1500. Without one, the limit is compared with the time directly.
        table.Row(row.label, row.name, row.base,
                  {row.relative ? qxbench::WithinTimes(row.target, ns, row.limit, r.Ns(row.relative))
                                : qxbench::Target{row.target, ns, row.limit}});
    }
}

}  // namespace

int main(int argc, char** argv) {
    // The steady check and the summary are handed over as functions for RunProgram to call, and
    // the failure text describes what a false result of the check means.
    const qxbench::Program program{.steady = WatchCheckNothingDueIsClean, .summary = PrintSummary, .baselines = nullptr,
                                   .failure = "a watch check with nothing due allocated or failed"};
    return qxbench::RunProgram(argc, argv, program);
}
