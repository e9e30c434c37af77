// A host with a producer and a task, and a fresh learned-data root for every
// test: the teach path and the envelope bound to the producer's area 0
// (value f64, time, start, stop, enable, reset) in cyclic mode on the task.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "qxorvantakernel/learning/orvtimebasedenvelope.h"
#include "qxorvantakernel/learning/orvtimebasedteachpath.h"
#include "tests/learning/learnedroot.h"

namespace qxlearning {

using namespace QxOrvantaKernelQxCom;
using namespace qxlearned;
using Teach = CQxOrvTimeBasedTeachPath_1Ch;
using Envelope = CQxOrvTimeBasedEnvelope_1Ch;

constexpr uint32_t kProducerId = 0x01020061, kTaskId = 0x02010061, kFirstModuleId = 0x01010600;
constexpr uint32_t kAtValue = 0, kAtTime = 8, kAtStart = 16, kAtStop = 17, kAtEnable = 18, kAtReset = 19;

inline std::string ReadText(const std::string& path) {
    const std::vector<uint8_t> b = ReadBytes(path);
    return std::string(b.begin(), b.end());
}
// Values of a data file (behind its 40-byte header).
inline std::vector<double> DataValues(const std::string& path) {
    const std::vector<uint8_t> b = ReadBytes(path);
    std::vector<double> v;
    for (size_t at = 40; at + 8 <= b.size(); at += 8) {
        double d;
        std::memcpy(&d, b.data() + at, 8);
        v.push_back(d);
    }
    return v;
}
inline bool SameBits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::bit_cast<uint64_t>(a[i]) != std::bit_cast<uint64_t>(b[i])) return false;
    return true;
}

class LearningTest : public qxlearned::LearnedRootTest {
protected:
    LearningTest()
        : LearnedRootTest({.producerId = kProducerId, .taskId = kTaskId, .areas = {24}, .timeAt = kAtTime,
                           .enableAt = kAtEnable, .resetAt = kAtReset, .valueAt = kAtValue,
                           .firstModuleId = kFirstModuleId}, "/tmp/qxlearnXXXXXX") {}

    std::string At(const char* name) const { return root + "/" + name; }
    void RemoveSet() const {
        for (const char* ext : {".tas", ".tad", ".tay"}) std::filesystem::remove(root + "/Teach" + ext);
    }

    // Cyclic mode on the task, value f64, all inputs bound to the producer.
    template <class M>
    M* MakeCyclic() {
        if constexpr (std::is_same_v<M, Teach>)
            return MakeLinked<M>({kAtStart, kAtStop});
        else
            return MakeLinked<M>({kAtStart});
    }
    Teach* MakeTeach(uint16_t mode, uint32_t n, uint8_t usePrevious = 1, const char* path = kDefaultTeachPath) {
        Teach* m = MakeCyclic<Teach>();
        EXPECT_EQ(m->Configure(mode, n, 6000, 0, usePrevious, path, 0, 0), S_OK);
        return m;
    }
    Envelope* MakeEnvelope(uint16_t band, double width, uint32_t n, const char* path = kDefaultTeachPath) {
        Envelope* m = MakeCyclic<Envelope>();
        EXPECT_EQ(m->Configure(band, width, n, 6000, path, 0), S_OK);
        return m;
    }
    // One cycle with a growing time (or the time given).
    HRESULT Sample(double value, uint8_t start = 0, uint8_t stop = 0, uint64_t time = 0) {
        now = time ? time : now + 1000;
        producer.Write(0, kAtValue, value);
        producer.Write(0, kAtTime, now);
        producer.Write<uint8_t>(0, kAtStart, start);
        producer.Write<uint8_t>(0, kAtStop, stop);
        return task.RunCycle();
    }
    // A run: start on its first sample, stop after its last.
    void Run(const std::vector<double>& values) {
        for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(Sample(values[i], i == 0 ? 1 : 0), S_OK);
        EXPECT_EQ(Sample(0.0, 0, 1), S_OK);
    }
    // The golden set: maximum, N = 2, one run 1, 5, 2 ending at time 4000.
    void TeachGoldenSet() {
        Teach* m = MakeTeach(2, 2);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        ASSERT_EQ(Sample(1, 1, 0, 1000), S_OK);
        ASSERT_EQ(Sample(5, 0, 0, 2000), S_OK);
        ASSERT_EQ(Sample(2, 0, 0, 3000), S_OK);
        ASSERT_EQ(Sample(0, 0, 1, 4000), S_OK);
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        Remove(m);
    }
    template <class Outputs, class M>
    static Outputs& Area1(M* m) {
        void* p = nullptr;
        uint32_t length = sizeof(Outputs);
        EXPECT_EQ(m->GetDataArea(1, 0, &length, &p, kDataAreaPointer), S_OK);
        return *static_cast<Outputs*>(p);
    }
    struct FileState {
        uint16_t state = 0;
        uint64_t written = 0, numValues = 0, numCycles = 0;
    };
    static FileState StateOf(Teach* m) {
        FileState f;
        EXPECT_EQ(m->getFileState(&f.state, &f.written, &f.numValues, &f.numCycles), S_OK);
        return f;
    }
};

}  // namespace qxlearning
