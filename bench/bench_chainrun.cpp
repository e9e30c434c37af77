// Reading a chain's input: a CSV header of many columns costs in proportion
// to its columns (a pairwise check of the names took 30 s for 200,000).
// Only the reading is timed: the configuration names a library that is not
// there, so each run ends where the library would be loaded, after the
// configuration and the whole input were read and checked.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/benchsupport.h"
#include "testhost/chainrun.h"

namespace {

constexpr char kConfig[] = R"({
  "library": "absent/libAbsent.so",
  "task": {"id": "0x02010010", "cycle_ns": 500000},
  "producer": {"id": "0x01020010", "name": "rec", "areas": [24]},
  "input": {"csv": "in.csv", "time": {"column": "time_ns", "offset": 8},
            "values": [{"column": "x", "type": "f64", "offset": 0}]},
  "objects": [{"class": "CQxOrvLambdaFunctionTemplateControl", "id": 16842753, "name": "lam", "cyclic": false}],
  "outputs": [{"name": "x", "object": "rec", "area": 0, "type": "f64"}]
})";

// A folder of its own with the configuration and an input whose header has
// that many columns, removed at exit.
std::string Chain(size_t columns) {
    static const std::string top = [] {
        const std::string t = "/tmp/qxbench-chain-" + std::to_string(getpid());
        std::filesystem::create_directories(t);
        std::atexit([] { std::filesystem::remove_all("/tmp/qxbench-chain-" + std::to_string(getpid())); });
        return t;
    }();
    const std::string folder = top + "/" + std::to_string(columns);
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/chain.json") << kConfig;
    std::string header, row;
    for (size_t i = 0; i + 2 < columns; ++i) {
        header += "c" + std::to_string(i) + ",";
        row += "0,";
    }
    std::ofstream(folder + "/in.csv") << header << "time_ns,x\n" << row << "1000,1.5\n";
    return folder + "/chain.json";
}

void BM_ReadWideHeader(benchmark::State& state) {
    const size_t columns = static_cast<size_t>(state.range(0));
    qxtest::ChainRunOptions options;
    options.configPath = Chain(columns);
    static std::FILE* const nowhere = std::fopen("/dev/null", "w");
    for (auto _ : state) {
        const qxtest::ChainOutcome outcome = qxtest::RunChain(options, nowhere, nullptr);
        if (outcome.error.find("cannot load") == std::string::npos) {
            state.SkipWithError(("the input was not read: " + outcome.error).c_str());
            return;
        }
    }
    state.counters["columns"] = static_cast<double>(columns);
}

BENCHMARK(BM_ReadWideHeader)->Arg(50000)->Arg(200000)->Unit(benchmark::kMillisecond);

void PrintSummary(const qxbench::Results& r) {
    qxbench::SummaryTable table("bench_chainrun", "ms to read a chain whose input header has N columns",
                                {{"ms", 9}});
    const double small = r.Ns("BM_ReadWideHeader/50000"), large = r.Ns("BM_ReadWideHeader/200000");
    table.Row("N = 50,000", {small >= 0.0 ? small / 1e6 : -1.0}, {});
    // In proportion to the columns: four times as many take four times as
    // long (some more as the names' table outgrows the caches); a pairwise
    // check of the names takes sixteen.
    table.Row("N = 200,000", {large >= 0.0 ? large / 1e6 : -1.0},
              {qxbench::WithinTimes("200,000 <= 8 x 50,000", large, 8, small)});
}

}  // namespace

int main(int argc, char** argv) {
    return qxbench::RunProgram(argc, argv, {.summary = PrintSummary, .baselines = nullptr});
}
