// A host with a producer and a task, and a fresh learned-data root for every
// test: a fitting module bound to the producer's area 0 (dependent value
// f64, time, learn, enable, reset) in cyclic mode on the task, its channels
// written straight into its area 2; inference modules driven by methods.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "qxorvantakernel/learning/orvlinearregressionfitting.h"
#include "qxorvantakernel/learning/orvlinearregressioninference.h"
#include "tests/learning/learnedroot.h"

namespace qxregression {

using namespace QxOrvantaKernelQxCom;
using namespace qxlearned;
using Fitting = CQxOrvLinearRegressionFitting;
using Inference = CQxOrvLinearRegressionInference;

constexpr uint32_t kProducerId = 0x01020071, kTaskId = 0x02010071, kFirstModuleId = 0x01010700;
constexpr uint32_t kAtDependent = 0, kAtTime = 8, kAtLearn = 16, kAtEnable = 17, kAtReset = 18;

inline uint64_t Bits(double d) { return std::bit_cast<uint64_t>(d); }
inline std::vector<double> Doubles(const void* p, size_t n) {
    std::vector<double> v(n);
    std::memcpy(v.data(), p, n * sizeof(double));
    return v;
}

class RegressionTest : public qxlearned::LearnedRootTest {
protected:
    RegressionTest()
        : LearnedRootTest({.producerId = kProducerId, .taskId = kTaskId, .areas = {24}, .timeAt = kAtTime,
                           .enableAt = kAtEnable, .resetAt = kAtReset, .valueAt = kAtDependent,
                           .firstModuleId = kFirstModuleId}, "/tmp/qxregressXXXXXX") {}

    std::string At(const char* ext) const { return root + "/LinearRegressionCoefficients" + ext; }
    // The three final files, in the order .tas, .tad, .tay.
    std::vector<std::vector<uint8_t>> Finals() const {
        return {ReadBytes(At(".tas")), ReadBytes(At(".tad")), ReadBytes(At(".tay"))};
    }

    static HRESULT SetSizes(IQxComObject* com, std::vector<uint32_t> pairs) {
        return com->QxSetObjPara(kParaAreaSizeList, static_cast<uint32_t>(pairs.size() * 4), pairs.data(), 0);
    }
    static HRESULT SetPath(IQxComObject* com, const char* path) {
        char text[kRegressionPathBytes] = {};
        std::strncpy(text, path, sizeof text - 1);
        return com->QxSetObjPara(kParaRegressionPath, sizeof text, text, 0);
    }

    // Cyclic on the task with n f64 channels, in SAFEOP, configured.
    Fitting* MakeFitting(uint32_t n, uint8_t load = 1, double rate = 0.1, uint32_t batch = 1) {
        Fitting* m = Make<Fitting>();
        IQxComObject* com = Com(m);
        ToTask(com);
        EXPECT_EQ(SetPara<uint32_t>(com, kParaRegressionChannels, n), S_OK);
        const std::vector<uint16_t> types(n, kTypeFloat64);
        EXPECT_EQ(com->QxSetObjPara(kParaRegressionChannelTypes, 2 * n, types.data(), 0), S_OK);
        EXPECT_EQ(SetSizes(com, {0, 24, 1, 24, 2, 8 * n, 3, 8 * (n + 1)}), S_OK);
        LinkValues<Fitting>(com);
        LinkFrame(com, {kAtLearn});
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(m->Configure(1, rate, batch, 1, load, kDefaultRegressionPath), S_OK);
        return m;
    }
    // One cycle with a growing time: channels into area 2, y and learn to the producer.
    HRESULT Sample(Fitting* m, const std::vector<double>& x, double y, uint8_t learn = 1) {
        void* p = nullptr;
        uint32_t length = static_cast<uint32_t>(8 * x.size());
        EXPECT_EQ(m->GetDataArea(2, 0, &length, &p, kDataAreaPointer), S_OK);
        if (p) std::memcpy(p, x.data(), 8 * x.size());
        now += 1000;
        producer.Write(0, kAtDependent, y);
        producer.Write(0, kAtTime, now);
        producer.Write<uint8_t>(0, kAtLearn, learn);
        return task.RunCycle();
    }
    static std::vector<double> Coefficients(Fitting* m) {
        void* p = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(m->GetDataArea(3, 0, &length, nullptr, kDataAreaPointer), S_OK);  // size query
        EXPECT_EQ(m->GetDataArea(3, 0, &length, &p, kDataAreaPointer), S_OK);
        return p ? Doubles(p, length / 8) : std::vector<double>{};
    }
    static std::vector<double> Coefficients(Inference* m) {
        uint8_t buffer[8 * 64];
        uint32_t length = sizeof buffer;
        void* p = buffer;
        EXPECT_EQ(Com(m)->QxGetObjPara(kParaInferenceCoefficients, &length, &p, 0), S_OK);
        return Doubles(buffer, length / 8);
    }
    static RegressionFittingOutputs Outputs(Fitting* m) {
        void* p = nullptr;
        uint32_t length = sizeof(RegressionFittingOutputs);
        EXPECT_EQ(m->GetDataArea(1, 0, &length, &p, kDataAreaPointer), S_OK);
        RegressionFittingOutputs o{};
        if (p) std::memcpy(&o, p, sizeof o);
        return o;
    }
    // Fitting with N channels learns the samples in one OP phase and commits.
    void LearnSet(uint32_t n, const std::vector<std::pair<std::vector<double>, double>>& samples) {
        Fitting* m = MakeFitting(n, 0);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        for (const auto& [x, y] : samples) ASSERT_EQ(Sample(m, x, y), S_OK);
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        Remove(m);
    }
    // A method-mode inference module in SAFEOP whose path names the default set.
    Inference* LoadInference(uint32_t n = 1) {
        Inference* m = Make<Inference>();
        EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaRegressionChannels, n), S_OK);
        EXPECT_EQ(SetPath(Com(m), kDefaultRegressionPath), S_OK);
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        return m;
    }
    // The module's configured flag (parameter 0x02040011).
    static bool Configured(IQxComObject* com) {
        uint8_t flag = 9;
        uint32_t length = 1;
        void* p = &flag;
        EXPECT_EQ(com->QxGetObjPara(0x02040011, &length, &p, 0), S_OK);
        return flag != 0;
    }
    int Reports(uint32_t eventId) const {
        int n = 0;
        for (const auto& sent : host.logger.Sent()) n += sent.eventId == eventId ? 1 : 0;
        return n;
    }
};

}  // namespace qxregression
