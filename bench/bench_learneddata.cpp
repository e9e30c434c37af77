// Reading a taught path back: 10^5 values from a data file in runs, as the
// teach and envelope modules do (one open, seek and read per run).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/benchsupport.h"
#include "qxorvantakernel/base/learneddata.h"

using namespace QxOrvantaKernelFileIo;

namespace {

// Has to be a multiple of every run length passed to Arg below, because the read loop asks for a
// full run each time; runs of 100 give 1000 reads.
constexpr uint32_t kValues = 100000;

// The data file, written once per process.
const std::string& DataFile() {
    // The static initialiser writes the file on the first call, and later calls return the same
    // path. The process id keeps concurrent runs apart.
    static const std::string path = [] {
        std::string p = "/tmp/qxbench-" + std::to_string(getpid()) + ".tay";
        std::vector<double> values(kValues);
        for (uint32_t i = 0; i < kValues; ++i) values[i] = 0.5 * i;
        FileSyncWriteData<double> w;
        w.ready = 1;
        if (w.WriteHeader(p.c_str(), true) != S_OK ||
            w.WriteRecords(p.c_str(), 0, values.data(), values.data() + values.size()) != S_OK)
            std::abort();
        std::atexit([] { std::remove(DataFile().c_str()); });
        return p;
    }();
    return path;
}

void BM_ReadValuesInRuns(benchmark::State& state) {
    const uint32_t run = static_cast<uint32_t>(state.range(0));
    const char* path = DataFile().c_str();
    std::vector<double> buffer(run);
    FileSyncReadData<double> reader;
    // The header is read once, outside the timed loop, so an iteration times only the record
    // reads.
    if (reader.ReadHeader(path) != S_OK) {
        state.SkipWithError("header");
        return;
    }
    for (auto _ : state) {
        uint64_t total = 0;
        for (uint32_t index = 0; index < kValues; index += run) {
            if (reader.ReadRecords(path, index, buffer.data(), buffer.data() + run) != S_OK) {
                state.SkipWithError("read");
                return;
            }
            total += reader.lastRead;
        }
        // A read may succeed yet deliver fewer values, so the sum of lastRead has to reach kValues
        // before the iteration counts.
        if (total != kValues) {
            state.SkipWithError("short");
            return;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kValues * sizeof(double));
    state.counters["values"] = kValues;
}

BENCHMARK(BM_ReadValuesInRuns)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void PrintSummary(const qxbench::Results& r) {
    qxbench::SummaryTable table("bench_learneddata", "ms (wall time) to read the 10^5 values back, and MB/s",
                                {{"ms", 9}, {"MB/s", 9}});
    for (const char* run : {"100", "1000", "10000"}) {
        // Nanoseconds become milliseconds through 1e6. For throughput, 800000 bytes in 1e6 ns give
        // 800000 * 1e3 / 1e6 = 800 MB/s. A time that is not usable shows as -1.0.
        const double ns = r.Ns(std::string("BM_ReadValuesInRuns/") + run);
        table.Row(std::string("in runs of ") + run,
                  {ns >= 0.0 ? ns / 1e6 : -1.0, ns > 0.0 ? kValues * sizeof(double) * 1e3 / ns : -1.0}, {});
    }
}

}  // namespace

int main(int argc, char** argv) {
    return qxbench::RunProgram(argc, argv, {.summary = PrintSummary, .baselines = nullptr});
}
