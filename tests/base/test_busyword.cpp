// Reconfiguration against a running cycle: every entry that replaces what the
// step uses waits for the cycle to leave, the cycle skips while one is held,
// and under threads every published output belongs to a whole configuration.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "tests/base/probemodule.h"

namespace {

using namespace qxprobe;

// The probe in OP on its task, reading value and time from the producer.
class BusyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(rig.Start(), S_OK);
        probe = rig.module;
        com = rig.com;
    }
    void TearDown() override {
        EXPECT_EQ(com->QxSetObjState(QX_STATE_INIT, nullptr, nullptr), S_OK);
        EXPECT_EQ(rig.producer.OutstandingPointers(), 0);
        com->Release();
        rig.com = nullptr;
        EXPECT_EQ(rig.host.allocator.LiveBlocks(), 0u);
    }
    // The cycle thread is the only writer of the producer.
    void Cycle(double value) { rig.Cycle(value); }

    RoadRig<RoadProbe1> rig;
    RoadProbe1* probe = nullptr;
    IQxComObject* com = nullptr;
};

TEST_F(BusyTest, EveryReconfigurationWaitsForTheRunningCycle) {
    uint64_t block = 0;
    struct Case {
        const char* what;
        std::function<void()> reconfigure;
    } cases[] = {
        {"Configure", [&] { probe->Configure(3, 5); }},
        {"Reset", [&] { probe->Reset(); }},
        {"a reconfiguring setting", [&] { SetPara<uint32_t>(com, kRoadParaWindow, 9); }},
        {"a link", [&] { SetLinkPara(com, kParaValueLink1, kRoadProducerId, 0, 0); }},
        {"a level", [&] { SetPara<uint8_t>(com, kParaEnableLevel, 1); }},
        {"a type code", [&] { SetPara<uint16_t>(com, kParaTypeCode1, kTypeInt32); }},
        {"the caller block", [&] { com->QxSetObjPara(0x02040004, kRoadBlockBytes, &block, 0); }},
        {"area 0 through an address", [&] { SetPara<uint64_t>(com, 0x80000008u, 1); }},
        {"giving the links back", [&] { probe->PrepareStop(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectWaitsForCycle(probe->Busy(), c.reconfigure);
    }
}

TEST_F(BusyTest, CycleSkipsItsStepWhileAReconfigurationHoldsTheModule) {
    Cycle(1.0);
    ASSERT_EQ(probe->steps, 1);
    const RoadProbeOutputs before = probe->Out();
    std::atomic<bool> held{false}, release{false};
    std::thread other([&] {
        QxReconfigGuard guard(probe->Busy());
        held = true;
        while (!release) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    Cycle(5.0);
    EXPECT_EQ(probe->steps, 1) << "no step while held";
    EXPECT_EQ(std::memcmp(&probe->Out(), &before, sizeof before), 0) << "outputs held";
    EXPECT_EQ(probe->LastInputTime(), 1u) << "the skipped cycle is not looked at";
    release = true;
    other.join();
    Cycle(5.0);
    EXPECT_EQ(probe->steps, 2);
    EXPECT_EQ(probe->Out().sum, 10.0);
}

// One thread cycles at full speed, another reconfigures 10^4 times: every
// published output belongs to one whole configuration. Run with the scheme
// chosen at load time and with the fenced one it falls back to.
class BusySchemeTest : public BusyTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        saved = g_qxBusyAsymmetric;
        g_qxBusyAsymmetric = GetParam() && saved;  // nothing cycles yet
        BusyTest::SetUp();
    }
    void TearDown() override {
        BusyTest::TearDown();
        g_qxBusyAsymmetric = saved;
    }
    bool saved = false;
};
INSTANTIATE_TEST_SUITE_P(Schemes, BusySchemeTest, ::testing::Values(true, false),
                         [](const auto& p) { return p.param ? "LoadTimeChoice" : "Fenced"; });

TEST_P(BusySchemeTest, ReconfiguringUnderAFullSpeedCycle) {
    constexpr int kReconfigurations = 10000;
    std::atomic<bool> done{false};
    std::atomic<int> published{0};
    int torn = 0;
    std::thread cycles([&] {
        double value = 0.0;
        while (!done.load(std::memory_order_acquire)) {
            value = value >= 100.0 ? 1.0 : value + 1.0;
            const int stepsBefore = probe->steps;
            Cycle(value);
            if (probe->steps == stepsBefore) continue;  // skipped, or the time was taken by a clear
            const RoadProbeOutputs& out = probe->Out();
            published.fetch_add(1, std::memory_order_release);
            const bool a = out.gain == 2.0 && out.window == 4;
            const bool b = out.gain == 5.0 && out.window == 7;
            if (!(a || b) || out.sum != value * out.gain || out.newValue != 1) ++torn;
        }
    });
    // Both sides must really overlap: every 100 reconfigurations wait for a
    // published output in between.
    int seen = 0;
    for (int i = 0; i < kReconfigurations; ++i) {
        if (i % 100 == 0) {
            while (published.load(std::memory_order_acquire) == seen) std::this_thread::yield();
            seen = published.load(std::memory_order_acquire);
        }
        if (i % 10 == 9)
            EXPECT_EQ(probe->Reset(), S_OK);
        else
            EXPECT_EQ(probe->Configure(i % 2 ? 5 : 2, i % 2 ? 7 : 4), S_OK);
    }
    done = true;
    cycles.join();
    EXPECT_GE(published.load(), kReconfigurations / 100);
    EXPECT_EQ(torn, 0);
    EXPECT_FALSE(probe->Busy().CycleInside());
    EXPECT_FALSE(probe->Busy().ReconfigureHeld());
}

// The caller block of 0x02040004 is swapped under the same rule: once the
// write returns, the cycle never writes the block it replaced.
TEST_F(BusyTest, CallerBlockSwappedUnderAFullSpeedCycle) {
    constexpr int kSwaps = 10000;
    constexpr uint64_t kRetired = 0xDEADBEEFDEADBEEFull;
    std::atomic<bool> done{false};
    std::thread cycles([&] {
        while (!done.load(std::memory_order_acquire)) Cycle(1.0);
    });
    uint64_t* held = new uint64_t(0);
    ASSERT_EQ(com->QxSetObjPara(0x02040004, kRoadBlockBytes, held, 0), S_OK);
    uint64_t* retired = nullptr;
    int overwritten = 0;
    for (int i = 0; i < kSwaps; ++i) {
        auto* next = new uint64_t(0);
        ASSERT_EQ(com->QxSetObjPara(0x02040004, kRoadBlockBytes, next, 0), S_OK);
        *held = kRetired;  // the module no longer uses it
        if (retired) {
            if (*retired != kRetired) ++overwritten;
            delete retired;  // a late write of the cycle would be a use after free
        }
        retired = held;
        held = next;
        if (i % 64 == 0) {  // let cycles run in between
            const int steps = probe->steps;
            while (probe->steps == steps) std::this_thread::yield();
        }
    }
    const int stepsBefore = probe->steps;
    while (probe->steps < stepsBefore + 2) std::this_thread::yield();
    done = true;
    cycles.join();
    EXPECT_EQ(overwritten, 0);
    EXPECT_EQ(*held, static_cast<uint64_t>(probe->Out().steps)) << "the current block is the one written";
    // Nothing cycles any more: the blocks can go while the module still names one.
    delete held;
    delete retired;
}

}  // namespace
