// Shared rig of the one-channel statistics suites: modules made through their
// creators on the test host, either driven by method calls or in cyclic mode
// on the host's task with value (f64), time, enable and reset linked to a
// producer's area 0.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <atomic>
#include <functional>
#include <thread>
#include <limits>

#include "tests/base/probemodule.h"

namespace qxonech {

using namespace QxOrvantaKernelQxCom;

constexpr uint32_t kAtValue = 0, kAtTime = 8, kAtEnable = 16, kAtReset = 17;  // in the producer's area 0
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr uint64_t kSecond = 1'000'000'000;

inline bool Same(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// g++ encodes a pointer to a virtual member function as 1 + its slot's byte offset.
template <class F>
size_t Slot(F method) {
    uintptr_t word;
    std::memcpy(&word, &method, sizeof word);
    return (word - 1) / sizeof(void*);
}

// The producer's area 0 of a one-channel suite: value, time, enable, reset.
inline qxprobe::HostRoad OneChannelRoad(uint32_t producerId, uint32_t taskId, uint32_t firstId, const char* name) {
    return {.producerId = producerId,
            .taskId = taskId,
            .areas = {24},
            .timeAt = kAtTime,
            .enableAt = kAtEnable,
            .resetAt = kAtReset,
            .valueAt = kAtValue,
            .firstModuleId = firstId,
            .name = name};
}

template <class M>
class OneChannelTest : public qxprobe::HostRoadTest {
protected:
    OneChannelTest(uint32_t producerId, uint32_t taskId, uint32_t firstId, const char* name = "statistics")
        : HostRoadTest(OneChannelRoad(producerId, taskId, firstId, name)) {}

    static IQxComObject* Com(M* m) { return static_cast<IQxComObject*>(m); }
    M* Make() { return HostRoadTest::Make<M>(); }
    HRESULT GoTo(M* m, uint32_t state) { return HostRoadTest::GoTo(m, state); }
    // Cyclic mode on the task, f64 value; `setup` writes the module's own
    // parameters before it goes to OP (registering configures it).
    M* MakeCyclic(const std::function<void(IQxComObject*)>& setup = {}) {
        M* m = Make();
        IQxComObject* com = Com(m);
        ToTask(com);
        EXPECT_EQ(qxprobe::SetPara<uint16_t>(com, kParaTypeCode1, kTypeFloat64), S_OK);
        if (setup) setup(com);
        Link(com, kParaValueLink1, kAtValue);
        LinkFrame(com);
        EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        EXPECT_EQ(task.CyclicModules(), 1u);
        return m;
    }
    // What every one-channel module shares: Reset, setChannelValue and
    // setChannelValueUnit in slots 3 to 5, the ids of word 0x0204xxxx, areas 0
    // (24 bytes) and 1 (area1 bytes), no area 2.
    template <class I>
    void ExpectShape(uint32_t word, const GUID& classId, uint32_t area1) {
        EXPECT_EQ(Slot(&I::Reset), 3u);
        EXPECT_EQ(Slot(&I::setChannelValue), 4u);
        EXPECT_EQ(Slot(&I::setChannelValueUnit), 5u);
        EXPECT_TRUE(I::kIid == (GUID{word, 1, 0, {0xE0, 0, 0, 0, 0, 0, 0, 0x64}}));
        EXPECT_TRUE(M::kClassId == classId);
        EXPECT_TRUE(M::kClassId == QxClsId(word));
        ExpectAreas(area1);
    }
    void ExpectAreas(uint32_t area1) {
        M* m = Make();
        for (uint32_t area : {0u, 1u, 2u}) {
            uint32_t size = 0;
            EXPECT_EQ(m->GetDataArea(area, 0, &size, nullptr, 0), area < 2 ? S_OK : QX_E_INVALIDPARAM);
            EXPECT_EQ(size, area == 0 ? 24u : area == 1 ? area1 : 0u);
        }
    }
    template <class Outputs>
    static Outputs Area1(M* m) {
        void* p = nullptr;
        uint32_t length = sizeof(Outputs);
        EXPECT_EQ(m->GetDataArea(1, 0, &length, &p, 0), S_OK);
        EXPECT_EQ(length, sizeof(Outputs));
        Outputs o;
        std::memcpy(&o, p, sizeof o);
        return o;
    }
    // One cycle with x at time t (0: the next time); the answer of the task's walk.
    HRESULT Cycle(double x, uint64_t t = 0) {
        producer.Write(0, kAtValue, x);
        producer.Write(0, kAtTime, t ? t : ++time);
        if (t) time = t;
        const uint64_t before = host.allocator.Allocations();
        const HRESULT hr = task.RunCycle();
        EXPECT_EQ(host.allocator.Allocations(), before) << "the cyclic road allocates nothing";
        return hr;
    }
    // The method-mode input (refused before configuration and while registered).
    static HRESULT Value(M* m, double x, int32_t e = 0, uint32_t u = 0) {
        return m->setChannelValueUnit(&x, 8, kTypeFloat64, e, u);
    }

    // Cycles the task on another thread with values 1, 2, ..., 100, 1, ...
    // while `reconfigure(i)` runs `times` times here; waits for a stepped
    // cycle every 50 reconfigurations, so that both sides really overlap.
    // `check` sees area 1 after each cycle and counts what it refuses.
    template <class Outputs>
    void ReconfigureUnderCycles(M* m, int times, const std::function<void(int)>& reconfigure,
                                const std::function<bool(const Outputs&)>& check) {
        std::atomic<bool> done{false};
        std::atomic<int> cycles{0};
        int refused = 0;
        std::thread runner([&] {
            double x = 0.0;
            while (!done.load(std::memory_order_acquire)) {
                x = x >= 100.0 ? 1.0 : x + 1.0;
                producer.Write(0, kAtValue, x);
                producer.Write(0, kAtTime, ++time);
                task.RunCycle();
                if (!check(Area1<Outputs>(m))) ++refused;
                cycles.fetch_add(1, std::memory_order_release);
            }
        });
        int seen = 0;
        for (int i = 0; i < times; ++i) {
            if (i % 50 == 0) {
                while (cycles.load(std::memory_order_acquire) == seen) std::this_thread::yield();
                seen = cycles.load(std::memory_order_acquire);
            }
            reconfigure(i);
        }
        done = true;
        runner.join();
        EXPECT_EQ(refused, 0);
        EXPECT_FALSE(m->Busy().CycleInside());
        EXPECT_FALSE(m->Busy().ReconfigureHeld());
    }

    uint64_t time = 0;
};

}  // namespace qxonech
