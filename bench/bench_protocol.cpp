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
#include "framework/qxmem.h"
#include "testhost/testhost.h"

namespace {

constexpr uint16_t kServerPort = 851;
constexpr uint16_t kClientPort = 40000;
constexpr size_t kHeader = sizeof(KepFrameHeader);

void BuildReadState(KepFrameHeader* h, uint32_t invoke) {
    const uint8_t net[6] = {127, 0, 0, 1, 1, 1};
    h->target = LumAddress::Make(net, kServerPort);
    h->source = LumAddress::Make(net, kClientPort);
    h->command = KEPCMD_READSTATE;
    h->flags = KEP_FLAGS_REQUEST;
    h->length = 0;
    h->error = 0;
    h->invoke = invoke;
}

// A bare client port on the router's function table: it keeps the answer's
// first words and frees the frame.
struct EchoClient {
    explicit EchoClient(QxLumRouterFunctions* t) : table(t) {
        record = LumReceiveCallback{this, &EchoClient::OnFrame};
        LumPortRegistration r = LumPortRegistration::Default();
        r.version = 1;
        r.port = kClientPort;
        r.kind = kLumKindControl;
        r.SetName("BENCHCLIENT");
        r.tail.callback = &record;
        handle = table->OpenPort(table->context, &r);
    }
    ~EchoClient() {
        if (handle) table->ClosePort(table->context, kClientPort);
    }
    static void OnFrame(void* context, void* frame) {
        auto* self = static_cast<EchoClient*>(context);
        std::memcpy(&self->answer, static_cast<uint8_t*>(frame) + 28, 4);
        std::memcpy(&self->result, static_cast<uint8_t*>(frame) + kHeader, 8);
        self->table->FreeMem(self->table->context, frame);
    }
    bool ReadState(uint32_t invoke) {
        void* frame = table->AllocMem(table->context, kHeader);
        if (!frame) return false;
        BuildReadState(static_cast<KepFrameHeader*>(frame), invoke);
        table->SendFrame(table->context, frame);
        return answer == invoke;
    }

    QxLumRouterFunctions* table;
    LumReceiveCallback record{};
    uintptr_t handle = 0;
    uint32_t answer = 0;
    uint64_t result = ~0ull;
};

void BM_KepEcho(benchmark::State& state) {
    qxtest::TestHost host;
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
    if (host.allocator.LiveFrames() != 0) state.SkipWithError("frames left alive");
}
BENCHMARK(BM_KepEcho);

void BM_KepEchoBareLoop(benchmark::State& state) {
    qxtest::CountingAllocator heap;
    const uint8_t answer[8] = {};
    uint32_t invoke = 0;
    for (auto _ : state) {
        auto* request = static_cast<KepFrameHeader*>(heap.AllocFrame(kHeader));
        BuildReadState(request, ++invoke);
        auto* response = static_cast<KepFrameHeader*>(heap.AllocFrame(kHeader + 8));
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

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    qxbench::Results results;
    benchmark::RunSpecifiedBenchmarks(&results);
    benchmark::Shutdown();
    const double echo = results.Ns("BM_KepEcho"), bare = results.Ns("BM_KepEchoBareLoop");
    if (echo >= 0.0 && bare > 0.0) {
        std::printf("\nSummary of bench_protocol: echo %.0f ns, bare loop %.0f ns, ratio %.2f; echo <= 2000 ns: %s\n",
                    echo, bare, echo / bare, echo <= 2000.0 ? "PASS" : "MISS");
    }
    return 0;
}
