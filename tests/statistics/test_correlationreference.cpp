// Correlation with a recorded reference: playback of learned-data sets in file
// order for every buffer length, pass boundaries (also under NaN channel
// values), the block reads, the file check at registration, file access, the
// header, the parameter codes and a controller's Call beside the task.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "qxorvantakernel/base/learneddatapaths.h"
#include "qxorvantakernel/learning/learnedset.h"
#include "qxorvantakernel/statistics/orvcorrelationreference.h"
#include "tests/base/probemodule.h"

namespace {

using namespace QxOrvantaKernelQxCom;
using namespace QxOrvantaKernelFileIo;
using qxprobe::AreaOf;
using qxprobe::CreateModule;
using qxprobe::SetLinkPara;
using qxprobe::SetPara;
using Ref = CQxOrvCorrelationFunctionReference;

constexpr uint32_t kProducerId = 0x01020042, kTaskId = 0x02010042, kFirstModuleId = 0x01010500;
constexpr uint32_t kParaCyclic = 0x02040001, kParaTask = 0x03002060;
constexpr uint32_t kAtTime = 0, kAtEnable = 8, kAtReset = 9;  // producer area 0
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

IQxComObject* Com(Ref* m) { return static_cast<IQxComObject*>(m); }

struct Playing {
    uint32_t buffer = 400;
    uint16_t mode = 2;
    uint16_t type = 5;
    int32_t maxLag = 0;
    std::string set = "ref.tas";
};

struct Step {
    HRESULT code;
    double reference;
    uint8_t flag;
    double value;  // lag 0 of channel 1
};

class ReferenceTest : public qxprobe::HostRoadTest {
protected:
    ReferenceTest() : HostRoadTest(kProducerId, kTaskId, {16}, kAtEnable, true) {}

    void SetUp() override {
        HostRoadTest::SetUp();
        char pattern[] = "/tmp/qxcorrXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_EQ(SetLearnedDataRoot(root.c_str()), S_OK);
    }
    void TearDown() override {
        HostRoadTest::TearDown();
        SetLearnedDataRoot(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }

    std::string At(const std::string& name) const { return root + "/" + name; }
    // A set written as the teach path writes it (teach type 1).
    void WriteSet(const std::string& name, const std::vector<double>& values, bool valid = true,
                  uint16_t teachMode = 1) {
        std::filesystem::create_directories(std::filesystem::path(At(name)).parent_path());
        LearnedSetWriter w;
        ASSERT_EQ(w.Configure(At(name).c_str()), S_OK);
        TeachMetadata meta;
        meta.valid = valid;
        meta.teachMode = teachMode;
        meta.numValues = values.size();
        meta.numCycles = values.size();
        ASSERT_EQ(w.Start("Reference", meta), S_OK);
        if (!values.empty()) {
            ASSERT_EQ(w.WriteRecords(0, values.data(), values.data() + values.size()), S_OK);
        }
        ASSERT_EQ(w.Commit(1, meta), S_OK);
    }
    static std::vector<double> Counting(size_t n) {
        std::vector<double> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<double>(i);
        return v;
    }

    Ref* Make() {
        Ref* m = CreateModule<Ref>();
        EXPECT_NE(m, nullptr);
        made.push_back(Com(m));
        Com(m)->SetObjectId(kFirstModuleId + static_cast<uint32_t>(made.size()));
        return m;
    }
    HRESULT GoTo(Ref* m, uint32_t state) { return Com(m)->QxSetObjState(state, &host.server, nullptr); }
    static HRESULT SetPath(Ref* m, const std::string& path) {
        char buffer[256] = {};
        std::strncpy(buffer, path.c_str(), 255);
        return Com(m)->QxSetObjPara(kParaCorrSetPath, 256, buffer, 0);
    }
    // One channel, cyclic mode on the task, time, enable and reset on the producer.
    Ref* MakeCyclic(const Playing& s, bool toOp = true) {
        Ref* m = Make();
        IQxComObject* com = Com(m);
        EXPECT_EQ(SetPara(com, kParaCorrMaxLag, s.maxLag), S_OK);
        EXPECT_EQ(SetPara(com, kParaCorrType, s.type), S_OK);
        EXPECT_EQ(SetPara(com, kParaCorrMode, s.mode), S_OK);
        EXPECT_EQ(SetPara(com, kParaCorrBufferLength, s.buffer), S_OK);
        EXPECT_EQ(SetPath(m, At(s.set)), S_OK);
        EXPECT_EQ(SetPara<uint16_t>(com, kParaCorrChannelTypes, kTypeFloat64), S_OK);
        EXPECT_EQ(SetPara<uint8_t>(com, kParaCyclic, 1), S_OK);
        EXPECT_EQ(SetPara(com, kParaTask, kTaskId), S_OK);
        const uint32_t lags = static_cast<uint32_t>(s.maxLag) + 1;
        std::vector<uint32_t> sizes = {0, 16, 1, 16, 2, 8, 3, 8 * lags, 4, 8, 5, 8, 6, 4, 7, 4};
        EXPECT_EQ(com->QxSetObjPara(kParaAreaSizeList, 64, sizes.data(), 0), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaEnableLink, kProducerId, 0, kAtEnable), S_OK);
        EXPECT_EQ(SetLinkPara(com, kParaResetLink, kProducerId, 0, kAtReset), S_OK);
        if (toOp) {
            EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
            EXPECT_EQ(task.CyclicModules(), 1u);
        }
        return m;
    }
    static double Lag0(Ref* m) {
        double v;
        std::memcpy(&v, AreaOf(m, 3, 8), 8);
        return v;
    }
    Step Cycle(Ref* m, double x) {
        std::memcpy(AreaOf(m, 2, 8), &x, 8);
        producer.Write(0, kAtTime, ++time);
        Step s;
        s.code = task.RunCycle();
        const auto& out = *reinterpret_cast<CorrelationReferenceOutputs*>(AreaOf(m, 1, 16));
        s.reference = out.reference;
        s.flag = out.newValue;
        s.value = Lag0(m);
        return s;
    }
    // A controller's road: the channel in area 2 (the method road refuses
    // setChannelValue while registered), then Call.
    static Step CallStep(Ref* m, double x) {
        std::memcpy(AreaOf(m, 2, 8), &x, 8);
        Step s;
        uint8_t flag = 0xFF;
        s.reference = -1;
        // The controller converts nothing: Call plays with the converted values.
        s.code = m->Call(&flag, &s.reference);
        s.flag = flag;
        s.value = Lag0(m);
        return s;
    }

    std::string root;
    uint64_t time = 0;
};

// Every buffer length plays the recording in file order, pass after pass,
// and the last value of each pass ends its batch.
TEST_F(ReferenceTest, PlaysTheRecordingInFileOrderForEveryBufferLength) {
    for (size_t n : {1, 2, 7, 23}) {
        WriteSet("set" + std::to_string(n) + ".tas", Counting(n));
        for (uint32_t buffer : {1u, 2u, 3u, 400u}) {
            for (bool cycles : {true, false}) {
                SCOPED_TRACE(testing::Message() << n << " values, buffer " << buffer << (cycles ? " cyclic" : " Call"));
                Playing s;
                s.buffer = buffer;
                s.set = "set" + std::to_string(n) + ".tas";
                Ref* m = MakeCyclic(s);
                std::vector<double> played;
                std::vector<uint8_t> flags;
                for (size_t i = 0; i < 2 * n; ++i) {
                    const double x = static_cast<double>(i % n);
                    const Step st = cycles ? Cycle(m, x) : CallStep(m, x);
                    ASSERT_EQ(st.code, S_OK);
                    played.push_back(st.reference);
                    flags.push_back(st.flag);
                }
                std::vector<double> want = Counting(n);
                want.insert(want.end(), want.begin(), want.end());
                EXPECT_EQ(played, want);
                for (size_t i = 0; i < flags.size(); ++i)
                    EXPECT_EQ(flags[i], (i + 1) % n == 0 ? 1 : 0) << "step " << i + 1;
                EXPECT_EQ(GoTo(m, QX_STATE_INIT), S_OK);
            }
        }
    }
}

TEST_F(ReferenceTest, BlocksAreReadOneAhead) {
    WriteSet("ref.tas", Counting(1000));
    Ref* m = MakeCyclic(Playing{});
    struct Read {
        uint32_t step;
        uint64_t reads;
        uint32_t lastIndex;
    };
    std::vector<Read> reads;
    uint64_t seen = 0;
    for (uint32_t step = 1; step <= 2000; ++step) {
        const Step st = Cycle(m, static_cast<double>((step - 1) % 1000));
        ASSERT_EQ(st.code, S_OK);
        EXPECT_EQ(st.reference, static_cast<double>((step - 1) % 1000));
        const bool last = step % 1000 == 0;
        EXPECT_EQ(st.flag, last ? 1 : 0) << step;
        if (last) {
            EXPECT_NEAR(st.value, 1.0, 1e-12);
        }
        if (m->Playback().Reads() != seen) {
            seen = m->Playback().Reads();
            reads.push_back({step, seen, m->Playback().LastReadIndex()});
        }
    }
    // Step 1: the first block and the next; step 400: the block at 800; the
    // read at 1200 never happens (800 held a short block). Then the same again.
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0].step, 1u);
    EXPECT_EQ(reads[0].reads, 2u);
    EXPECT_EQ(reads[0].lastIndex, 400u);
    EXPECT_EQ(reads[1].step, 400u);
    EXPECT_EQ(reads[1].lastIndex, 800u);
    EXPECT_EQ(reads[2].step, 1001u);
    EXPECT_EQ(reads[2].reads, 5u);
    EXPECT_EQ(reads[2].lastIndex, 400u);
    EXPECT_EQ(reads[3].step, 1400u);
}

TEST_F(ReferenceTest, PassLengthsFollowTheRecording) {
    struct Case {
        size_t values;
        uint64_t readsPerPass;
    } cases[] = {{100, 1}, {800, 3}};  // 800: the read at 800 brings nothing
    for (const Case& c : cases) {
        SCOPED_TRACE(c.values);
        WriteSet("p.tas", Counting(c.values));
        Playing s;
        s.set = "p.tas";
        Ref* m = MakeCyclic(s);
        for (size_t step = 1; step <= 2 * c.values; ++step) {
            const Step st = Cycle(m, 1.0);
            EXPECT_EQ(st.flag, step % c.values == 0 ? 1 : 0) << step;
        }
        EXPECT_EQ(m->Playback().Reads(), 2 * c.readsPerPass);
        EXPECT_EQ(GoTo(m, QX_STATE_INIT), S_OK);
    }
    // Header only: 0.0 every step, no pass ever ends.
    WriteSet("empty.tas", {});
    Playing s;
    s.set = "empty.tas";
    Ref* m = MakeCyclic(s);
    for (int step = 0; step < 50; ++step) {
        const Step st = Cycle(m, step);
        EXPECT_EQ(st.code, S_OK);
        EXPECT_EQ(st.reference, 0.0);
        EXPECT_EQ(st.flag, 0);
    }
    EXPECT_EQ(m->Playback().Reads(), 1u);
}

TEST_F(ReferenceTest, DisabledCycleRestartsThePlayback) {
    WriteSet("ref.tas", Counting(10));
    Ref* m = MakeCyclic(Playing{});
    for (int i = 0; i < 4; ++i) EXPECT_EQ(Cycle(m, 0).reference, i);
    producer.Write<uint8_t>(0, kAtEnable, 0);
    EXPECT_EQ(Cycle(m, 0).flag, 0);
    producer.Write<uint8_t>(0, kAtEnable, 1);
    EXPECT_EQ(Cycle(m, 0).reference, 0.0);
    EXPECT_EQ(Cycle(m, 0).reference, 1.0);
}

// A file error stops the pass: that step answers it, later steps answer 0
// without playing until the next pass starts.
TEST_F(ReferenceTest, FileErrorStopsThePassUntilTheNextReload) {
    WriteSet("ref.tas", Counting(10));
    Playing s;
    s.buffer = 4;
    Ref* m = MakeCyclic(s);
    EXPECT_EQ(Cycle(m, 0).reference, 0.0);
    EXPECT_EQ(Cycle(m, 0).reference, 1.0);
    // The data file checked is read through what the check holds: its
    // reads fail (an I/O error) until the disk is back.
    static std::string data;
    data = At("ref.tay");
    SetFileCallHook([](FileCall call, const char* path) noexcept {
        return call == FileCall::Open && data == path ? EIO : 0;
    });
    EXPECT_EQ(Cycle(m, 0).code, S_OK) << "value 2 is held in the buffer";
    const Step failed = Cycle(m, 0);  // value 3 plays, the read of block 8 fails
    EXPECT_EQ(failed.code, E_FAIL);
    EXPECT_EQ(failed.reference, 3.0);
    for (int i = 0; i < 3; ++i) {
        const Step st = Cycle(m, 0);
        EXPECT_EQ(st.code, S_OK);
        EXPECT_EQ(st.reference, 0.0) << "no step while stopped";
    }
    producer.Write<uint8_t>(0, kAtEnable, 0);
    Cycle(m, 0);
    producer.Write<uint8_t>(0, kAtEnable, 1);
    EXPECT_EQ(Cycle(m, 0).code, E_FAIL) << "the new pass cannot open the file";
    SetFileCallHook(nullptr);
    producer.Write<uint8_t>(0, kAtEnable, 0);
    Cycle(m, 0);
    producer.Write<uint8_t>(0, kAtEnable, 1);
    for (double want : {0.0, 1.0, 2.0}) EXPECT_EQ(Cycle(m, 0).reference, want);
}

// A NaN channel value on the last step of a pass still ends the pass: the
// batch is evaluated from its finite pairs and the next pass starts afresh.
TEST_F(ReferenceTest, NaNKeepsThePassBoundary) {
    const std::vector<double> r = {1, 2, 3, 4, 5};
    WriteSet("ref.tas", r);
    // Channel values reach the module only through area 2 and the cycle
    // while it is registered, so this runs on the cyclic road.
    Playing s;
    s.type = 1;  // sum of products
    Ref* m = MakeCyclic(s);
    std::vector<Step> steps;
    // Pass 1: x = 1 but NaN on its last step; pass 2: NaN on its first step,
    // then x = 2; pass 3: x = 3 throughout.
    for (double x : {1.0, 1.0, 1.0, 1.0, kNaN, kNaN, 2.0, 2.0, 2.0, 2.0, 3.0, 3.0, 3.0, 3.0, 3.0})
        steps.push_back(Cycle(m, x));
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(steps[i].code, S_OK);
        EXPECT_EQ(steps[i].flag, (i + 1) % 5 == 0 ? 1 : 0) << "step " << i + 1;
    }
    EXPECT_EQ(steps[4].value, 1 + 2 + 3 + 4) << "the finite pairs of pass 1";
    EXPECT_EQ(steps[9].value, 2 * (2 + 3 + 4 + 5)) << "pass 2 alone";
    EXPECT_EQ(steps[14].value, 3 * 15) << "pass 3 alone";
    EXPECT_EQ(m->Algorithm().TotalCount(), 13u) << "the NaN steps took nothing";
}

TEST_F(ReferenceTest, SetsThatFailTheCheck) {
    WriteSet("type2.tas", Counting(5));
    {
        // Teach type 2 in the description.
        std::ifstream in(At("type2.tad"));
        std::string text((std::istreambuf_iterator<char>(in)), {});
        const size_t at = text.find("\"teachType\":1");
        ASSERT_NE(at, std::string::npos) << text;
        text[at + 12] = '2';
        std::ofstream(At("type2.tad"), std::ios::trunc) << text;
    }
    WriteSet("invalid.tas", Counting(5), false);
    WriteSet("good.tas", Counting(5));
    std::filesystem::remove(At("good.tay"));
    for (const char* set : {"type2.tas", "invalid.tas", "good.tas", "missing.tas"}) {
        SCOPED_TRACE(set);
        Playing s;
        s.set = set;
        Ref* m = MakeCyclic(s);
        EXPECT_FALSE(m->FileStatus());
        uint8_t flag;
        double r;
        EXPECT_EQ(m->Call(&flag, &r), ORV_E_FILEDATA);
        EXPECT_EQ(Cycle(m, 0).code, ORV_E_FILEDATA);
        EXPECT_EQ(GoTo(m, QX_STATE_INIT), S_OK);
    }
}

TEST_F(ReferenceTest, FileAccessAndHeader) {
    WriteSet("ref.tas", Counting(0x0102030405ull % 1000 + 5));
    Ref* m = MakeCyclic(Playing{});
    uint8_t header[10] = {};
    ASSERT_EQ(m->getHeader(header, sizeof header), S_OK);
    uint32_t length;
    std::memcpy(&length, header, 4);
    EXPECT_EQ(length, 27u);
    uint64_t count = 0;
    std::memcpy(&count, header + 4, 6);
    EXPECT_EQ(count, 0x0102030405ull % 1000 + 5);
    uint16_t state = 0;
    ASSERT_EQ(m->GetFileAccessState(&state), S_OK);
    EXPECT_EQ(state, 1);
    EXPECT_EQ(m->CloseFileAccess(), S_OK);
    uint8_t flag;
    double r;
    EXPECT_EQ(m->Call(&flag, &r), ORV_E_NORESULTBLOCK);
    EXPECT_EQ(m->getHeader(header, sizeof header), ORV_E_NORESULTBLOCK);
    ASSERT_EQ(m->GetFileAccessState(&state), S_OK);
    EXPECT_EQ(state, 2);
    EXPECT_EQ(m->Call(nullptr, &r), ORV_E_NULLARG);
    EXPECT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(m->GetFileAccessState(&state), S_OK);
    EXPECT_EQ(state, 1);
}

TEST_F(ReferenceTest, ParameterAndMethodCodes) {
    Ref* m = Make();
    IQxComObject* com = Com(m);
    EXPECT_EQ(SetPath(m, "a/b.tas"), ORV_E_FILEPATH);  // 7 characters
    EXPECT_EQ(SetPath(m, "set/reference.tay"), ORV_E_FILEPATH);
    EXPECT_EQ(SetPara(com, kParaCorrBufferLength, 0u), ORV_E_FILESETTING1);
    EXPECT_EQ(SetPara(com, kParaCorrSecondCount, 0u), ORV_E_FILESETTING2);
    uint32_t value = 0, length = 4;
    void* p = &value;
    ASSERT_EQ(com->QxGetObjPara(kParaCorrBufferLength, &length, &p, 0), S_OK);
    EXPECT_EQ(value, 400u) << "the old length is kept";
    char path[256] = {};
    length = 256;
    p = path;
    ASSERT_EQ(com->QxGetObjPara(kParaCorrSetPath, &length, &p, 0), S_OK);
    EXPECT_EQ(std::string(path), At("CorrelationFunctionReference.tas"));
    EXPECT_EQ(m->Init(0, 0, 1, 1, 5, 2, 400, 400, 6000, nullptr), ORV_E_MISSINGARG);
    EXPECT_EQ(m->Init(0, 0, 1, 1, 5, 2, 400, 0, 6000, At("ref.tas").c_str()), ORV_E_FILESETTING1);
    EXPECT_EQ(m->Init(0, 0, 1, 1, 5, 2, 400, 400, 0, At("ref.tas").c_str()), ORV_E_FILESETTING2);
    EXPECT_EQ(m->Configure(5, At("ref.tas").c_str()), ORV_E_NOTINITIALIZED) << "before PREOP to SAFEOP";
    EXPECT_EQ(m->Init(0, 0, 1, 1, 5, 2, 400, 400, 6000, At("ref.tas").c_str()), S_OK);
    const double one = 1.0;
    EXPECT_EQ(m->setChannelValue(0, &one, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(m->setChannelValue(1, &one, 8, kTypeFloat64), S_OK);
    uint8_t row[8];
    EXPECT_EQ(m->getChannelOutputArray(0, row, 8), ORV_E_INPUTCHANNEL);
    uint8_t flag;
    double r;
    EXPECT_EQ(m->Call(&flag, &r), ORV_E_NORESULTBLOCK) << "no PREOP to SAFEOP yet";
}

TEST_F(ReferenceTest, FolderNamedLikeASetAndAPathChangeBetweenOpPeriods) {
    WriteSet("a.tas.d/ref.tas", {7, 8, 9});
    WriteSet("other.tas", {1, 2});
    Playing s;
    s.set = "a.tas.d/ref.tas";
    Ref* m = MakeCyclic(s);
    EXPECT_TRUE(m->FileStatus());
    EXPECT_EQ(Cycle(m, 0).reference, 7.0);
    EXPECT_EQ(Cycle(m, 0).reference, 8.0);
    ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
    ASSERT_EQ(SetPath(m, At("other.tas")), S_OK);
    EXPECT_FALSE(m->FileStatus());
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    EXPECT_TRUE(m->FileStatus());
    for (double want : {1.0, 2.0, 1.0}) EXPECT_EQ(Cycle(m, 0).reference, want);
}

// A controller's Call beside the task: both take turns on the busy word and
// each sees the values in file order.
TEST_F(ReferenceTest, CallFromAnotherThreadWhileTheTaskCycles) {
    constexpr size_t kValues = 97;
    WriteSet("ref.tas", Counting(kValues));
    Playing s;
    s.buffer = 10;
    Ref* m = MakeCyclic(s);
    std::atomic<bool> stop{false};
    std::vector<double> seenByTask;
    std::thread taskThread([&] {
        while (!stop) {
            producer.Write(0, kAtTime, ++time);
            task.RunCycle();
            seenByTask.push_back(reinterpret_cast<CorrelationReferenceOutputs*>(AreaOf(m, 1, 16))->reference);
        }
    });
    std::vector<double> seenByCall;
    for (int i = 0; i < 10000; ++i) {
        uint8_t flag;
        double r = -1;
        ASSERT_EQ(m->Call(&flag, &r), S_OK);
        seenByCall.push_back(r);
    }
    stop = true;
    taskThread.join();
    // In file order: every step plays a value after the last one seen, or
    // the recording wrapped; a pass cannot wrap more often than it has values.
    size_t wraps = 0;
    for (size_t i = 1; i < seenByCall.size(); ++i) wraps += seenByCall[i] <= seenByCall[i - 1] ? 1 : 0;
    EXPECT_LE(wraps, (seenByCall.size() + seenByTask.size()) / kValues + 1);
    for (double v : seenByCall) EXPECT_TRUE(v >= 0 && v < kValues && v == std::floor(v));
}

}  // namespace
