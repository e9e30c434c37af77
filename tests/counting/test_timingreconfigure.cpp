// Timer objects and comparators replaced from another thread while the task
// cycles the timing modules: the busy word keeps every replacement apart
// from a step (run under the sanitizers, a use of a freed object shows).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "qxorvantakernel/counting/orveventtiming.h"
#include "qxorvantakernel/counting/orvtimer.h"
#include "qxorvantakernel/counting/orvtiminganalysis.h"
#include "tests/counting/countingfixture.h"

namespace {

using namespace qxcounting;

class TimingReconfigure : public CountingTest {
protected:
    // `write(i)` answers the worst code of one round of writes.
    void AgainstTheTask(IQxComObject* com, const std::function<HRESULT(int)>& write) {
        WritesWhileCycling(
            5'000,
            [&](uint64_t t) {
                producer.Write(0, kAtValue1, double(t % 3));
                producer.Write(0, kAtValue2, double((t + 1) % 3));
            },
            write);
        EXPECT_EQ(GetPara<uint8_t>(com, 0x02040011), 1);
    }
};

TEST_F(TimingReconfigure, WhileTheTaskCycles) {
    auto* timer = MakeCyclic<CQxOrvTimer_1Ch>();
    AgainstTheTask(Com(timer), [&](int i) {
        HRESULT hr = SetPara<int16_t>(Com(timer), kParaTimerMode, static_cast<int16_t>(1 + i % 3));
        if (QX_SUCCEEDED(hr)) hr = SetPara<uint64_t>(Com(timer), kParaTimerPreset, 1 + i % 4);
        if (QX_SUCCEEDED(hr)) hr = timer->Configure(static_cast<int16_t>(1 + (i + 1) % 3), 2);
        return hr;
    });
    auto* timing = MakeCyclic<CQxOrvTimingAnalysis_1Ch>();
    AgainstTheTask(Com(timing), [&](int i) {
        HRESULT hr = SetPara<int16_t>(Com(timing), kParaCountOperator, static_cast<int16_t>(1 + i % 6));
        if (QX_SUCCEEDED(hr)) hr = timing->Configure();
        return hr;
    });
    auto* one = MakeCyclic<CQxOrvEventTimingAnalysis_1Ch>();
    AgainstTheTask(Com(one), [&](int i) {
        HRESULT hr = SetPara<uint8_t>(Com(one), kParaEventOnEdgesOnly, static_cast<uint8_t>(i % 2));
        if (QX_SUCCEEDED(hr)) hr = SetPara(Com(one), kParaEventOffThreshold, 0.5 + i % 3);
        if (QX_SUCCEEDED(hr)) hr = one->Configure(static_cast<uint8_t>(i % 2));
        return hr;
    });
    auto* two = MakeCyclic<CQxOrvEventTimingAnalysis_2Ch>();
    AgainstTheTask(Com(two), [&](int i) {
        HRESULT hr = SetPara<uint8_t>(Com(two), kParaEventRestart, static_cast<uint8_t>(i % 2));
        if (QX_SUCCEEDED(hr)) hr = SetPara<int16_t>(Com(two), kParaEventOffOperator, static_cast<int16_t>(1 + i % 6));
        if (QX_SUCCEEDED(hr)) hr = two->Configure(static_cast<uint8_t>(i % 2), 1);
        return hr;
    });
}

}  // namespace
