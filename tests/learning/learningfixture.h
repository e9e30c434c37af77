// A host with a producer and a task, and a fresh learned-data root for every
// test: the teach path and the envelope bound to the producer's area 0
// (value f64, time, start, stop, enable, reset) in cyclic mode on the task.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "qxorvantakernel/base/learneddatapaths.h"
#include "qxorvantakernel/learning/orvtimebasedenvelope.h"
#include "qxorvantakernel/learning/orvtimebasedteachpath.h"
#include "tests/base/probemodule.h"

namespace qxlearning {

using namespace QxOrvantaKernelQxCom;
using Teach = CQxOrvTimeBasedTeachPath_1Ch;
using Envelope = CQxOrvTimeBasedEnvelope_1Ch;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;

constexpr uint32_t kProducerId = 0x01020061, kTaskId = 0x02010061, kFirstModuleId = 0x01010600;
constexpr uint32_t kAtValue = 0, kAtTime = 8, kAtStart = 16, kAtStop = 17, kAtEnable = 18, kAtReset = 19;

inline IQxComObject* Com(void* m, bool envelope) {
    return envelope ? static_cast<IQxComObject*>(static_cast<Envelope*>(m))
                    : static_cast<IQxComObject*>(static_cast<Teach*>(m));
}
inline IQxComObject* Com(Teach* m) { return static_cast<IQxComObject*>(m); }
inline IQxComObject* Com(Envelope* m) { return static_cast<IQxComObject*>(m); }

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}
inline std::string ReadText(const std::string& path) {
    const std::vector<uint8_t> b = ReadBytes(path);
    return std::string(b.begin(), b.end());
}
inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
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

class LearningTest : public qxprobe::HostRoadTest {
protected:
    LearningTest() : HostRoadTest(kProducerId, kTaskId, {24}, kAtEnable, true) {}

    void SetUp() override {
        HostRoadTest::SetUp();
        char pattern[] = "/tmp/qxlearnXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_EQ(QxOrvantaKernelFileIo::SetLearnedDataRoot(root.c_str()), S_OK);
    }
    void TearDown() override {
        HostRoadTest::TearDown();
        QxOrvantaKernelFileIo::SetLearnedDataRoot(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    std::string At(const char* name) const { return root + "/" + name; }
    void RemoveSet() const {
        for (const char* ext : {".tas", ".tad", ".tay"}) std::filesystem::remove(root + "/Teach" + ext);
    }
    // Files in the root (folders too), sorted.
    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(root)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    template <class M>
    M* Make() {
        M* m = qxprobe::CreateModule<M>();
        EXPECT_NE(m, nullptr);
        IQxComObject* com = Com(m);
        made.push_back(com);
        com->SetObjectId(kFirstModuleId + static_cast<uint32_t>(made.size()));
        return m;
    }
    // Cyclic mode on the task, value f64, all inputs bound to the producer.
    template <class M>
    M* MakeCyclic() {
        M* m = Make<M>();
        IQxComObject* com = Com(m);
        EXPECT_EQ(SetPara<uint8_t>(com, 0x02040001, 1), S_OK);
        EXPECT_EQ(SetPara(com, 0x03002060, kTaskId), S_OK);
        EXPECT_EQ(SetPara<uint16_t>(com, kParaTypeCode1, kTypeFloat64), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaValueLink1, kProducerId, 0, kAtValue), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaFlagLink1, kProducerId, 0, kAtStart), S_OK);
        if constexpr (std::is_same_v<M, Teach>) {
            EXPECT_EQ(SetLinkPara(com, kParaFlagLink1 + 1, kProducerId, 0, kAtStop), S_OK);
        }
        EXPECT_EQ(SetLinkPara(com, kParaEnableLink, kProducerId, 0, kAtEnable), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaResetLink, kProducerId, 0, kAtReset), S_OK);
        return m;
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
    template <class M>
    HRESULT GoTo(M* m, uint32_t state) {
        return Com(m)->QxSetObjState(state, &host.server, nullptr);
    }
    template <class M>
    void Remove(M* m) {
        IQxComObject* com = Com(m);
        com->QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
        com->Release();
        made.erase(std::find(made.begin(), made.end(), com));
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

    std::string root;
    uint64_t now = 0;
};

}  // namespace qxlearning
