// The platform's locks beside std::recursive_mutex: a lock and its release by
// one thread (uncontended), and the same pair by threads taking turns on one
// lock (contended), whose time per pair is the throughput's inverse. Each
// target: within 1.5x of std::recursive_mutex.
#include <mutex>

#include "bench/benchsupport.h"
#include "framework/platform/os_handle.h"

QX_BENCH_COUNTING_HEAP()

namespace {

std::recursive_mutex g_std;
OsOwnedLock g_owned;
OsCriticalSection g_section;
OsHandle g_mutex = nullptr;

// A little work inside, so that turns are taken while it is held.
void Inside(benchmark::State& state) { benchmark::DoNotOptimize(state.iterations()); }

void BM_StdRecursiveMutex(benchmark::State& state) {
    for (auto _ : state) {
        g_std.lock();
        Inside(state);
        g_std.unlock();
    }
}

void BM_OwnedLock(benchmark::State& state) {
    for (auto _ : state) {
        g_owned.Lock();
        Inside(state);
        g_owned.Unlock();
    }
}

void BM_CriticalSection(benchmark::State& state) {
    for (auto _ : state) {
        OsEnterCriticalSection(&g_section);
        Inside(state);
        OsLeaveCriticalSection(&g_section);
    }
}

void BM_MutexHandle(benchmark::State& state) {
    for (auto _ : state) {
        OsWaitForHandle(g_mutex, OS_INFINITE);
        Inside(state);
        OsReleaseMutex(g_mutex);
    }
}

constexpr const char* kKinds[] = {"OwnedLock", "CriticalSection", "MutexHandle"};

void PrintSummary(const qxbench::Results& r) {
    qxbench::BaselineTable t("bench_locks", "ns per lock and release, beside std::recursive_mutex", r);
    for (const char* threads : {"", "/threads:2", "/threads:4"}) {
        const std::string base = std::string("BM_StdRecursiveMutex") + threads;
        for (const char* kind : kKinds) {
            const std::string name = std::string("BM_") + kind + threads;
            const std::string label = std::string(kind) + (*threads ? std::string(", threads ") + (threads + 9) : "");
            t.Row(label, name, base, {qxbench::WithinTimes("<= 1.5 x std", r.Ns(name), 1.5, r.Ns(base))});
        }
    }
}

}  // namespace

BENCHMARK(BM_StdRecursiveMutex);
BENCHMARK(BM_OwnedLock);
BENCHMARK(BM_CriticalSection);
BENCHMARK(BM_MutexHandle);
BENCHMARK(BM_StdRecursiveMutex)->Threads(2)->Threads(4);
BENCHMARK(BM_OwnedLock)->Threads(2)->Threads(4);
BENCHMARK(BM_CriticalSection)->Threads(2)->Threads(4);
BENCHMARK(BM_MutexHandle)->Threads(2)->Threads(4);

int main(int argc, char** argv) {
    std::mutex parked;
    parked.lock();
    std::thread other([&] { const std::lock_guard<std::mutex> until(parked); });
    OsInitializeCriticalSection(&g_section);
    g_mutex = OsCreateMutex(false);
    const qxbench::Program program{.steady = nullptr, .summary = PrintSummary, .baselines = nullptr};
    const int code = qxbench::RunProgram(argc, argv, program);
    OsCloseHandle(g_mutex);
    OsDeleteCriticalSection(&g_section);
    parked.unlock();
    other.join();
    return code;
}
