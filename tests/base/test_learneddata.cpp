#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qxorvantakernel/base/learneddata.h"
#include "qxorvantakernel/base/learneddatapaths.h"
#include "qxorvantakernel/base/md5.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "testhost/testhost.h"

using namespace QxOrvantaKernelFileIo;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const std::string& path, const void* data, size_t n) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}
void WriteFile(const std::string& path, const std::string& text) { WriteFile(path, text.data(), text.size()); }

std::string GoldenDir() { return (fs::path(qxtest::SourcePath(__FILE__)).parent_path() / "golden").string(); }

template <class T>
T At(const Bytes& b, size_t offset) {
    T v;
    std::memcpy(&v, b.data() + offset, sizeof v);
    return v;
}

GUID DigestAsGuid(const uint8_t* digest) {
    GUID g;
    std::memcpy(&g, digest, 16);
    return g;
}

// A fresh folder per test.
class LearnedData : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qxld-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // Writes a whole set under the given names as the teaching modules do;
    // values from index 0.
    void WriteSet(const std::string& tas, const std::string& tad, const std::string& tay,
                  const std::vector<double>& values, uint64_t systemTime) {
        FileSyncWriteSymbolic<double> sym;
        ASSERT_EQ(sym.Write(tas.c_str(), "TimeBasedTeach", nullptr), S_OK);
        FileSyncWriteDescription desc;
        desc.layout = DigestAsGuid(sym.header.digest);
        desc.cycleTime = 10000;
        desc.dataSize = 8;
        desc.valid = 1;
        desc.teachType = 1;
        desc.teachMode = 3;
        desc.numCycles = 2;
        desc.numValues = values.size();
        ASSERT_EQ(desc.Write(tad.c_str()), S_OK);
        FileSyncWriteData<double> data;
        data.ready = 1;
        data.header.cycleTime = 10000;
        std::memcpy(data.header.layout, sym.header.digest, 16);
        data.header.saveTime = ToFileTime(systemTime);
        ASSERT_EQ(data.WriteHeader(tay.c_str(), true), S_OK);
        if (!values.empty()) {
            ASSERT_EQ(data.WriteRecords(tay.c_str(), 0, values.data(), values.data() + values.size()), S_OK);
        }
    }

    // A set of 1, 2, 3 and beside it the partial files of 7, 8, 9, 10 (the
    // data file's bytes answered) with a whole commit record.
    Bytes DecidedBesideASet(SetNames& names) {
        EXPECT_EQ(names.Make(Path("Teach.tas").c_str()), S_OK);
        WriteSet(names.symbolic, names.description, names.data, {1, 2, 3}, 5);
        WriteSet(names.partialSymbolic, names.partialDescription, names.partialData, {7, 8, 9, 10}, 9);
        WriteFile(names.commit, kCommitRecordText);
        return ReadFile(names.partialData);
    }

    std::string dir_;
};

const std::string kValidJson =
    R"({"source":"Orvanta PLC Lib","layout":"03020100-0504-0706-0809-0a0b0c0d0e0f","cycleTime":10000,)"
    R"("dataSize":8,"systemId":"00000000-0000-0000-0000-000000000000","metadata":{"isValid":true,)"
    R"("teachType":1,"teachMode":2,"numCycles":5,"numValues":300}})";

}  // namespace

// ---------------------------------------------------------------------------
// Names
// ---------------------------------------------------------------------------
TEST(LearnedDataNames, PartialNames) {
    const std::string p248 = "/" + std::string(243, 'p') + ".tas";
    const std::string p249 = "/" + std::string(244, 'p') + ".tas";
    ASSERT_EQ(p248.size(), 248u);
    const struct {
        std::string path;
        HRESULT hr;
        const char* partial;
    } cases[] = {
        {"/q/Teach.tas", S_OK, "/q/Teach.partial.tas"},
        {"/q/Teach.tay", S_OK, "/q/Teach.partial.tay"},
        {"/q/Teach.tad", S_OK, "/q/Teach.partial.tad"},
        // Only the final extension counts: folders keep their names.
        {"/q/x.tas.d/Teach.tad", S_OK, "/q/x.tas.d/Teach.partial.tad"},
        {"/q/x.tad.d/Teach.tas", S_OK, "/q/x.tad.d/Teach.partial.tas"},
        {"abcd.tas", S_OK, "abcd.partial.tas"},
        {p248, S_OK, nullptr},
        {"abc.tas", ORV_E_FILEPATH, nullptr},
        {p249, ORV_E_FILEPATH, nullptr},
        {"/q/Teach.txt", ORV_E_FILEPATH, nullptr},
        {"/q/Teach.tas.bak", ORV_E_FILEPATH, nullptr},
    };
    for (const auto& c : cases) {
        char* text = nullptr;
        EXPECT_EQ(MakePartialFileName(&text, c.path.c_str()), c.hr) << c.path;
        if (c.partial) {
            EXPECT_STREQ(text, c.partial);
        }
        if (c.hr == S_OK) {
            EXPECT_EQ(std::strlen(text), c.path.size() + 8);
        }
        FreeFileName(&text);
    }
    // A second call frees the first text (the sanitizer build sees a leak otherwise).
    char* text = nullptr;
    ASSERT_EQ(MakePartialFileName(&text, "/q/Teach.tas"), S_OK);
    ASSERT_EQ(MakePartialFileName(&text, "/q/Other.tay"), S_OK);
    EXPECT_STREQ(text, "/q/Other.partial.tay");
    FreeFileName(&text);
}

// A folder whose name holds an extension gives six distinct names; taking the
// first occurrence would make the partial symbolic and description names collide.
TEST(LearnedDataNames, SetNamesStayDistinct) {
    SetNames names;
    ASSERT_EQ(names.Make("/q/x.tad.d/Teach.tas"), S_OK);
    EXPECT_STREQ(names.symbolic, "/q/x.tad.d/Teach.tas");
    EXPECT_STREQ(names.data, "/q/x.tad.d/Teach.tay");
    EXPECT_STREQ(names.description, "/q/x.tad.d/Teach.tad");
    EXPECT_STREQ(names.partialSymbolic, "/q/x.tad.d/Teach.partial.tas");
    EXPECT_STREQ(names.partialData, "/q/x.tad.d/Teach.partial.tay");
    EXPECT_STREQ(names.partialDescription, "/q/x.tad.d/Teach.partial.tad");

    EXPECT_EQ(names.Make("/q/Teach.tay"), ORV_E_FILEPATH);  // a set is named by its ".tas"
    EXPECT_FALSE(names.Made());
    EXPECT_EQ(CheckSetPath("abc.tas"), ORV_E_FILEPATH);
    EXPECT_EQ(CheckSetPath(nullptr), ORV_E_FILEPATH);
    EXPECT_EQ(CheckSetPath("/q/T.tas"), S_OK);
}

TEST(LearnedDataNames, DefaultPathsUnderTheConfiguredRoot) {
    char path[256];
    ASSERT_EQ(SetLearnedDataRoot("/srv/quexal/boot"), S_OK);
    ASSERT_EQ(DefaultLearnedDataPath(kDefaultTeachFile, path, sizeof path), S_OK);
    EXPECT_STREQ(path, "/srv/quexal/boot/Teach.tas");
    EXPECT_EQ(CheckSetPath(path), S_OK);
    ASSERT_EQ(SetLearnedDataRoot("/srv/q/"), S_OK);
    ASSERT_EQ(DefaultLearnedDataPath(kDefaultRegressionFile, path, sizeof path), S_OK);
    EXPECT_STREQ(path, "/srv/q/LinearRegressionCoefficients.tas");
    ASSERT_EQ(SetLearnedDataRoot(""), S_OK);
    ASSERT_EQ(DefaultLearnedDataPath(kDefaultTeachFile, path, sizeof path), S_OK);
    EXPECT_STREQ(path, "Teach.tas");
    EXPECT_EQ(SetLearnedDataRoot(std::string(300, 'r').c_str()), E_INVALIDARG);
    EXPECT_EQ(DefaultLearnedDataPath(kDefaultTeachFile, path, 5), E_FAIL);
    EXPECT_STREQ(path, "");
    SetLearnedDataRoot(nullptr);
}

TEST(LearnedDataNames, IdentifierText) {
    uint8_t bytes[16];
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<uint8_t>(i);
    char text[37];
    GuidToText(DigestAsGuid(bytes), text);
    EXPECT_STREQ(text, "03020100-0504-0706-0809-0a0b0c0d0e0f");
    EXPECT_TRUE(GuidFromText(text) == DigestAsGuid(bytes));
    // Fields the text does not supply stay zero.
    const GUID partial = GuidFromText("12345678-9abc");
    EXPECT_EQ(partial.Data1, 0x12345678u);
    EXPECT_EQ(partial.Data2, 0x9abcu);
    EXPECT_EQ(partial.Data3, 0u);
    EXPECT_TRUE(GuidFromText(nullptr) == GUID{});
}

// ---------------------------------------------------------------------------
// Writing
// ---------------------------------------------------------------------------
TEST_F(LearnedData, GoldenSet) {
    WriteSet(Path("TimeBasedTeach.tas"), Path("TimeBasedTeach.tad"), Path("TimeBasedTeach.tay"),
             {1.5, -2.25, 1e300}, 789000000123456789ull);
    for (const char* ext : {".tas", ".tad", ".tay"}) {
        const Bytes golden = ReadFile(GoldenDir() + "/TimeBasedTeach" + ext);
        ASSERT_FALSE(golden.empty()) << ext;
        EXPECT_EQ(ReadFile(Path(std::string("TimeBasedTeach") + ext)), golden) << ext;
    }
}

TEST_F(LearnedData, SymbolicFileLayout) {
    FileSyncWriteSymbolic<double> w;
    const std::string path = Path("T.tas");
    ASSERT_EQ(w.Write(path.c_str(), "TimeBasedTeach", nullptr), S_OK);
    const Bytes b = ReadFile(path);
    ASSERT_EQ(b.size(), 198u);
    EXPECT_EQ(At<uint32_t>(b, 8), 68u);  // S
    EXPECT_EQ(At<uint32_t>(b, 16), 66u);  // T
    EXPECT_EQ(At<uint32_t>(b, 64), 68u);
    EXPECT_EQ(At<uint32_t>(b, 64 + 68), 66u);
    // Name, zero, "LREAL", zero, empty comment, then the type id in memory order.
    const uint8_t tail[] = {'h', 0, 'L', 'R', 'E', 'A', 'L', 0, 0, 0x95, 0x19, 0x07, 0x18};
    EXPECT_EQ(std::memcmp(b.data() + 64 + 30 + 13, tail, sizeof tail), 0);
    // The digest is of the whole file taken while its field was zero, and stays in the writer.
    Bytes zeroed = b;
    std::memset(zeroed.data() + 48, 0, 16);
    uint8_t digest[16];
    QxOrvantaLibrary::Md5Digest(digest, zeroed.data(), static_cast<uint32_t>(zeroed.size()));
    EXPECT_EQ(std::memcmp(digest, b.data() + 48, 16), 0);
    EXPECT_EQ(std::memcmp(digest, w.header.digest, 16), 0);

    // Name and comment are cut to 255 characters.
    const std::string longName(300, 'n');
    ASSERT_EQ(w.Write(path.c_str(), longName.c_str(), longName.c_str()), S_OK);
    EXPECT_EQ(ReadFile(path).size(), 64u + (49 + 255 + 5 + 255) + 66);
}

TEST_F(LearnedData, DigestBecomesTheLayoutText) {
    FileSyncWriteDescription d;
    for (int i = 0; i < 16; ++i) reinterpret_cast<uint8_t*>(&d.layout)[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(d.Write(Path("D.tad").c_str()), S_OK);
    const Bytes t = ReadFile(Path("D.tad"));
    EXPECT_NE(std::string(t.begin(), t.end()).find(R"("layout":"03020100-0504-0706-0809-0a0b0c0d0e0f")"),
              std::string::npos);

    FileSyncWriteData<double> w;
    w.ready = 1;
    std::memcpy(w.header.layout, &d.layout, 16);
    ASSERT_EQ(w.WriteHeader(Path("D.tay").c_str(), true), S_OK);
    const Bytes y = ReadFile(Path("D.tay"));
    ASSERT_EQ(y.size(), 40u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(y[16 + i], i);
}

TEST_F(LearnedData, RecordsLandAtTheirOffsets) {
    FileSyncWriteData<double> w;
    const std::string path = Path("R.tay");
    const double v[3] = {1, 2, 3};
    EXPECT_EQ(w.WriteHeader(path.c_str(), true), ORV_E_NOTCONFIGURED);  // not ready until configured
    w.ready = 1;
    ASSERT_EQ(w.WriteHeader(path.c_str(), true), S_OK);
    ASSERT_EQ(w.WriteRecords(path.c_str(), 3, v, v + 3), S_OK);
    EXPECT_EQ(w.valuesDone, 3u);
    const Bytes b = ReadFile(path);
    ASSERT_EQ(b.size(), 88u);
    EXPECT_EQ(At<double>(b, 64), 1.0);
    EXPECT_EQ(At<double>(b, 72), 2.0);
    EXPECT_EQ(At<double>(b, 80), 3.0);

    // Reading at index 3 starts at offset 64 of a file with header length 32.
    FileSyncReadData<double> r;
    ASSERT_EQ(r.ReadHeader(path.c_str()), S_OK);
    double got[2] = {};
    ASSERT_EQ(r.ReadRecords(path.c_str(), 3, got, got + 2), S_OK);
    EXPECT_EQ(r.lastRead, 2u);
    EXPECT_EQ(got[0], 1.0);
    EXPECT_EQ(got[1], 2.0);
}

// Ranges that cannot be placed below offset 2^31, negative indexes and empty
// ranges are refused without touching the file.
TEST_F(LearnedData, WriteRangesOutsideTheFileAreRefused) {
    FileSyncWriteData<double> w;
    w.ready = 1;
    const std::string path = Path("O.tay");
    ASSERT_EQ(w.WriteHeader(path.c_str(), true), S_OK);
    const double v[2] = {1, 2};
    const int32_t lastFitting = static_cast<int32_t>((kDataOffsetLimit - kDataHeaderBytes) / 8 - 1);
    const struct {
        int32_t index;
        const double* first;
        const double* last;
        HRESULT hr;
    } cases[] = {
        {0, v, v, ORV_E_INPUTRANGE},
        {0, v + 2, v, ORV_E_INPUTRANGE},
        {0, nullptr, nullptr, ORV_E_INPUTRANGE},
        {-1, v, v + 1, ORV_E_INPUTRANGE},
        {INT32_MIN, v, v + 1, ORV_E_INPUTRANGE},
        {lastFitting, v, v + 2, ORV_E_INPUTRANGE},
        {INT32_MAX, v, v + 1, ORV_E_INPUTRANGE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(w.WriteRecords(path.c_str(), c.index, c.first, c.last), c.hr) << c.index;
    EXPECT_EQ(fs::file_size(path), 40u);
    EXPECT_EQ(w.valuesDone, 0u);

    FileSyncReadData<double> r;
    ASSERT_EQ(r.ReadHeader(path.c_str()), S_OK);
    double got[4];
    EXPECT_EQ(r.ReadRecords(path.c_str(), 0xFFFFFFFFu, got, got + 4), ORV_E_INPUTRANGE);
    EXPECT_EQ(r.ReadRecords(path.c_str(), 0, got, got), ORV_E_INPUTRANGE);
    EXPECT_EQ(r.lastRead, 0u);
}

// Cutting a data file back to its first values: what lies behind them goes,
// a file holding no more stays as it is.
TEST_F(LearnedData, KeepRecordsCutsWhatLiesBehind) {
    FileSyncWriteData<double> w;
    const std::string path = Path("K.tay");
    EXPECT_EQ(w.KeepRecords(path.c_str(), 0), ORV_E_NOTCONFIGURED);
    w.ready = 1;
    EXPECT_EQ(w.KeepRecords(path.c_str(), 0), E_FAIL) << "no such file";
    const double v[4] = {1, 2, 3, 4};
    const struct {
        uint64_t keep;
        size_t stray;  // bytes of a value cut short behind the four
        uint64_t size;
    } cases[] = {{2, 3, 56}, {4, 3, 72}, {4, 0, 72}, {5, 3, 75}, {UINT64_MAX, 3, 75}, {0, 0, 40}};
    for (const auto& c : cases) {
        ASSERT_EQ(w.WriteHeader(path.c_str(), true), S_OK);
        ASSERT_EQ(w.WriteRecords(path.c_str(), 0, v, v + 4), S_OK);
        if (c.stray) {
            std::ofstream(path, std::ios::binary | std::ios::app).write("\x01\x02\x03", 3);
        }
        EXPECT_EQ(w.KeepRecords(path.c_str(), c.keep), S_OK) << c.keep;
        EXPECT_EQ(fs::file_size(path), c.size) << c.keep;
    }
    // A link in place of the file is not cut through.
    const std::string target = Path("target");
    WriteFile(target, std::string(100, 'x'));
    fs::remove(path);
    fs::create_symlink(target, path);
    EXPECT_EQ(w.KeepRecords(path.c_str(), 0), E_FAIL);
    EXPECT_EQ(fs::file_size(target), 100u);
}

// A device that takes nothing: every short write is a failure, index 0 included.
TEST_F(LearnedData, ShortWritesFail) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    FileSyncWriteData<double> w;
    w.ready = 1;
    const double v[600] = {};
    EXPECT_EQ(w.WriteRecords("/dev/full", 0, v, v + 600), ORV_E_FILEDATA);
    EXPECT_EQ(w.WriteRecords("/dev/full", 7, v, v + 1), ORV_E_FILEDATA);
    EXPECT_EQ(w.valuesDone, 0u);
    EXPECT_EQ(w.WriteHeader("/dev/full", false), ORV_E_FILEDATA);
    FileSyncWriteSymbolic<double> s;
    EXPECT_EQ(s.Write("/dev/full", "x", nullptr), ORV_E_FILEDATA);
    FileSyncWriteDescription d;
    EXPECT_EQ(d.Write("/dev/full"), ORV_E_FILEDATA);
}

TEST_F(LearnedData, OpenFailures) {
    const std::string missing = Path("none/x.tay");
    FileSyncWriteData<double> w;
    w.ready = 1;
    const double v = 1;
    EXPECT_EQ(w.WriteHeader(Path("M.tay").c_str(), false), E_FAIL);  // "r+b" needs the file
    EXPECT_FALSE(fs::exists(Path("M.tay")));
    EXPECT_EQ(w.WriteRecords(missing.c_str(), 0, &v, &v + 1), E_FAIL);
    EXPECT_EQ(FileSyncWriteSymbolic<double>().Write(missing.c_str(), "n", nullptr), E_FAIL);
    EXPECT_EQ(FileSyncWriteDescription().Write(missing.c_str()), E_FAIL);
    EXPECT_EQ(FileSyncReadSymbolic().Read(missing.c_str()), E_FAIL);
    FileSyncReadData<double> r;
    EXPECT_EQ(r.ReadHeader(missing.c_str()), E_FAIL);
    // A missing description is a bad description, not an open failure.
    EXPECT_EQ(FileSyncReadDescription().Read(missing.c_str()), ORV_E_FILEDATA);
}

// ---------------------------------------------------------------------------
// Reading
// ---------------------------------------------------------------------------
TEST_F(LearnedData, SetReadsBackAndIsAccepted) {
    const std::vector<double> values = {0.5, 1.5, 2.5, 3.5};
    WriteSet(Path("S.tas"), Path("S.tad"), Path("S.tay"), values, 1000);

    FileSyncReadDescription d;
    ASSERT_EQ(d.Read(Path("S.tad").c_str()), S_OK);
    EXPECT_TRUE(d.Accepted());
    EXPECT_STREQ(d.source.c_str(), "Orvanta PLC Lib");
    EXPECT_EQ(d.cycleTime, 10000u);
    EXPECT_EQ(d.teachType, 1);
    EXPECT_EQ(d.teachMode, 3);
    EXPECT_EQ(d.numCycles, 2u);
    EXPECT_EQ(d.numValues, 4u);

    FileSyncReadSymbolic s;
    ASSERT_EQ(s.Read(Path("S.tas").c_str()), S_OK);
    EXPECT_TRUE(s.Accepted());
    EXPECT_STREQ(s.symbolName.c_str(), "TimeBasedTeach");
    EXPECT_STREQ(s.symbolTypeName.c_str(), "LREAL");
    EXPECT_STREQ(s.typeName.c_str(), "LREAL");
    EXPECT_EQ(s.symbolComment.size(), 0u);
    EXPECT_TRUE(d.layout == DigestAsGuid(s.header.digest));

    FileSyncReadData<double> r;
    ASSERT_EQ(r.ReadHeader(Path("S.tay").c_str()), S_OK);
    EXPECT_TRUE(r.Accepted());
    EXPECT_EQ(r.header.saveTime, ToFileTime(1000));
    // Ten asked, four there: success with four read.
    double got[10] = {};
    ASSERT_EQ(r.ReadRecords(Path("S.tay").c_str(), 0, got, got + 10), S_OK);
    EXPECT_EQ(r.lastRead, 4u);
    EXPECT_EQ(r.valuesDone, 4u);
    EXPECT_EQ(got[3], 3.5);
}

TEST_F(LearnedData, DescriptionReadRules) {
    const std::string path = Path("d.tad");
    FileSyncReadDescription d;

    // Over 2000 bytes: only the first 2000 are read, which is not a whole document.
    WriteFile(path, std::string(2500 - kValidJson.size(), ' ') + kValidJson);
    EXPECT_EQ(d.Read(path.c_str()), ORV_E_FILEDATA);
    WriteFile(path, std::string(2000 - kValidJson.size(), ' ') + kValidJson);
    EXPECT_EQ(d.Read(path.c_str()), S_OK);

    // "isValid": 1 is read, as not valid.
    std::string one = kValidJson;
    one.replace(one.find("true"), 4, "1");
    WriteFile(path, one);
    ASSERT_EQ(d.Read(path.c_str()), S_OK);
    EXPECT_EQ(d.valid, 0);
    EXPECT_FALSE(d.Accepted());

    // Integers keep their low bits; extra members and their order do not matter.
    WriteFile(path, R"({"extra":[1,{"a":null}],"metadata":{"numValues":18446744073709551615,"numCycles":-1,)"
                    R"("teachMode":65537,"teachType":-2,"isValid":true},"systemId":"x","dataSize":8,)"
                    R"("cycleTime":4294967297,"layout":"","source":"Orvanta PLC Lib"})");
    ASSERT_EQ(d.Read(path.c_str()), S_OK);
    EXPECT_EQ(d.cycleTime, 1u);
    EXPECT_EQ(d.teachType, -2);
    EXPECT_EQ(d.teachMode, 1);
    EXPECT_EQ(d.numCycles, UINT64_MAX);
    EXPECT_EQ(d.numValues, UINT64_MAX);
    EXPECT_TRUE(d.layout == GUID{});
    EXPECT_TRUE(d.Accepted());

    // The source must match exactly, embedded zero included.
    std::string nul = kValidJson;
    nul.replace(nul.find("Lib\""), 4, "Lib\\u0000x\"");
    WriteFile(path, nul);
    ASSERT_EQ(d.Read(path.c_str()), S_OK);
    EXPECT_FALSE(d.Accepted());
}

// Malformed text, a missing member or a member of the wrong type answers
// 0xA204300C; nothing asserts or aborts. Members found before keep their values.
TEST_F(LearnedData, BadDescriptionsAreRefused) {
    auto with = [](const std::string& from, const std::string& to) {
        std::string s = kValidJson;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    const std::string cases[] = {
        "",
        "not json",
        "[1,2,3]",
        "\"text\"",
        kValidJson.substr(0, kValidJson.size() - 1),
        kValidJson + "x",
        std::string(900, '[') + std::string(900, ']'),
        with(R"("source":"Orvanta PLC Lib")", R"("source":7)"),
        with(R"("cycleTime":10000)", R"("cycleTime":"10000")"),
        with(R"("cycleTime":10000)", R"("cycleTime":1.5)"),
        with(R"("dataSize":8)", R"("dataSize":null)"),
        with(R"("layout":"03020100)", R"("layout":[1],"x":"03020100)"),
        with(R"("systemId":"00000000-0000-0000-0000-000000000000")", R"("systemId":{})"),
        with(R"("metadata":{)", R"("metadata":[],"m":{)"),
        with(R"("numValues":300)", R"("numValues":true)"),
        with(R"("teachType":1)", R"("teachType":1e3)"),
        with(R"("numValues":300)", R"("numValue":300)"),
        with(R"("source")", R"("Source")"),
    };
    const std::string path = Path("bad.tad");
    for (const auto& text : cases) {
        WriteFile(path, text);
        FileSyncReadDescription d;
        EXPECT_EQ(d.Read(path.c_str()), ORV_E_FILEDATA) << text.substr(0, 80);
    }
    // Missing "dataSize": what came before it is stored, what comes after is not.
    WriteFile(path, with(R"("dataSize":8,)", ""));
    FileSyncReadDescription d;
    EXPECT_EQ(d.Read(path.c_str()), ORV_E_FILEDATA);
    EXPECT_EQ(d.cycleTime, 10000u);
    EXPECT_EQ(d.numValues, 0u);
    // A parse error is kept with its offset.
    WriteFile(path, "{\"a\":}");
    EXPECT_EQ(d.Read(path.c_str()), ORV_E_FILEDATA);
    EXPECT_NE(d.parseErrorCode, 0u);
    EXPECT_EQ(d.parseErrorOffset, 5u);
}

namespace {
// A description of the limit's length that holds a thousand values beside
// its members: more than a reader's own room holds while it is parsed.
std::string CrowdedJson() {
    std::string values = R"(,"more":[0)";
    while (kValidJson.size() + values.size() + 2 < kDescriptionLimit) values += ",0";
    return kValidJson.substr(0, kValidJson.size() - 1) + values + "]}";
}
}  // namespace

// Every allocation of a read can fail: the answer is 0 or "no memory", never a
// crash or a leak; a description the reader's own room holds takes none.
TEST_F(LearnedData, DescriptionReadSurvivesAllocationFailures) {
    const std::string path = Path("m.tad");
    qxtest::CountingAllocator heap;
    QxMemSetHostAllocator(&heap, &heap);
    for (const std::string& json : {kValidJson, CrowdedJson()}) {
        WriteFile(path, json);
        bool sawSuccess = false;
        for (uint64_t n = 1; n < 40 && !sawSuccess; ++n) {
            heap.FailNth(n);
            FileSyncReadDescription d;
            const HRESULT hr = d.Read(path.c_str());
            EXPECT_TRUE(hr == S_OK || hr == ORV_E_STEPFAILED) << n << " " << std::hex << hr;
            sawSuccess = hr == S_OK;
        }
        heap.FailNth(0);
        EXPECT_TRUE(sawSuccess);
    }
    const uint64_t before = heap.Allocations();
    WriteFile(path, kValidJson);
    FileSyncReadDescription d;
    EXPECT_EQ(d.Read(path.c_str()), S_OK);
    EXPECT_EQ(heap.Allocations(), before) << "a description of a set read in the reader's own room";
    FileSyncWriteDescription w;
    heap.FailNth(2);
    EXPECT_EQ(w.Write(Path("w.tad").c_str()), ORV_E_STEPFAILED);
    heap.FailNth(0);
    QxMemSetHostAllocator(nullptr, nullptr);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
}

TEST_F(LearnedData, SymbolicReaderTakesWhatReadingModulesRefuse) {
    const std::string path = Path("s.tas");
    FileSyncWriteSymbolic<double> w;
    ASSERT_EQ(w.Write(path.c_str(), "Sym", "a comment"), S_OK);
    const Bytes good = ReadFile(path);
    FileSyncReadSymbolic r;
    ASSERT_EQ(r.Read(path.c_str()), S_OK);
    EXPECT_STREQ(r.symbolComment.c_str(), "a comment");
    EXPECT_TRUE(r.Accepted());

    Bytes bad = good;
    bad[20] = 1;  // reserved header word
    WriteFile(path, bad.data(), bad.size());
    ASSERT_EQ(r.Read(path.c_str()), S_OK);
    EXPECT_FALSE(r.Accepted());
    bad = good;
    bad[64 + 21] = 0x01;  // symbol flags 0x0108
    WriteFile(path, bad.data(), bad.size());
    ASSERT_EQ(r.Read(path.c_str()), S_OK);
    EXPECT_FALSE(r.Accepted());

    // A cut anywhere in what the reader reads is a short read (the type
    // identifiers at the entries' ends are not read).
    for (size_t cut : {size_t(3), size_t(40), size_t(64 + 29), good.size() - 17}) {
        WriteFile(path, good.data(), cut);
        EXPECT_EQ(r.Read(path.c_str()), ORV_E_FILEDATA) << cut;
    }
    r.ready = 0;
    EXPECT_EQ(r.Read(path.c_str()), ORV_E_NOTCONFIGURED);
}

// A read that may take no memory (on a cyclic road) reads what a writer of
// sets writes, texts of 255 characters and counts at their largest
// included; a longer text, or a description whose parse needs more than the
// reader's own room, fails as memory that ran out, and where memory may be
// taken the same file reads.
TEST_F(LearnedData, ReadsThatMayTakeNoMemory) {
    const std::string tas = Path("s.tas"), tad = Path("d.tad");
    FileSyncWriteSymbolic<double> w;
    const std::string longest(255, 'n');
    ASSERT_EQ(w.SetTypeName(longest.c_str()), S_OK);
    ASSERT_EQ(w.Write(tas.c_str(), longest.c_str(), longest.c_str()), S_OK);
    // The same file with a name of 256 characters, which no writer writes.
    Bytes longer = ReadFile(tas);
    const size_t nameAt = 64 + sizeof(SymbolHead);
    longer.insert(longer.begin() + static_cast<std::ptrdiff_t>(nameAt), 'n');
    const uint16_t nameLength = 256;
    std::memcpy(longer.data() + 64 + offsetof(SymbolHead, nameLength), &nameLength, 2);
    const uint32_t entry = At<uint32_t>(longer, 64) + 1, symbols = At<uint32_t>(longer, 8) + 1;
    std::memcpy(longer.data() + 64, &entry, 4);
    std::memcpy(longer.data() + 8, &symbols, 4);
    FileSyncWriteDescription dw;
    dw.valid = 1;
    dw.dataSize = 8;
    dw.teachType = INT16_MIN;
    dw.numCycles = dw.numValues = UINT64_MAX;
    ASSERT_EQ(dw.Write(tad.c_str()), S_OK);
    const Bytes written = ReadFile(tad);

    qxtest::CountingAllocator heap;
    QxMemSetHostAllocator(&heap, &heap);
    for (const bool heapless : {true, false}) {
        SCOPED_TRACE(heapless ? "no memory may be taken" : "memory may be taken");
        FileSyncReadSymbolic s;
        s.heapless = heapless;
        FileSyncReadDescription d;
        d.heapless = heapless;
        const uint64_t before = heap.Allocations();
        ASSERT_EQ(s.Read(tas.c_str()), S_OK);
        EXPECT_EQ(s.symbolName.size(), 255u);
        EXPECT_EQ(s.typeName.size(), 255u);
        WriteFile(tad, written.data(), written.size());
        ASSERT_EQ(d.Read(tad.c_str()), S_OK);
        EXPECT_EQ(d.numValues, UINT64_MAX);
        EXPECT_EQ(heap.Allocations(), before) << "what a writer writes is read in the reader's own room";

        WriteFile(tas, longer.data(), longer.size());
        WriteFile(tad, CrowdedJson());
        const HRESULT name = s.Read(tas.c_str());
        const int nameError = s.error;
        const HRESULT parse = d.Read(tad.c_str());
        if (heapless) {
            EXPECT_EQ(name, ORV_E_STEPFAILED);
            EXPECT_EQ(nameError, ENOMEM);
            EXPECT_EQ(parse, ORV_E_STEPFAILED);
            EXPECT_EQ(d.error, ENOMEM);
            EXPECT_EQ(heap.Allocations(), before) << "nothing taken where nothing may be";
        } else {
            EXPECT_EQ(name, S_OK);
            EXPECT_EQ(s.symbolName.size(), 256u);
            EXPECT_EQ(parse, S_OK);
            EXPECT_EQ(d.numValues, 300u);
        }
        ASSERT_EQ(w.Write(tas.c_str(), longest.c_str(), longest.c_str()), S_OK);
    }
    QxMemSetHostAllocator(nullptr, nullptr);
    EXPECT_EQ(heap.LiveBlocks(), 0u);
}

TEST_F(LearnedData, DataHeaderChecks) {
    const std::string path = Path("h.tay");
    DataHeader h{1, 32, 8, 8, 10000, 1, 0, {}, 77};
    const struct {
        uint8_t headerLength;
        uint8_t elementSize;
        uint16_t version;
        size_t cut;
        HRESULT hr;
    } cases[] = {
        {32, 8, 1, 40, S_OK},
        {32, 8, 2, 40, ORV_E_FILEDATA},
        {32, 4, 1, 40, ORV_E_FILEDATA},
        {32, 8, 1, 39, ORV_E_FILEDATA},
        {32, 8, 1, 2, ORV_E_FILEDATA},
        {24, 8, 1, 40, S_OK},  // save time then read at offset 24
    };
    for (const auto& c : cases) {
        h.headerLength = c.headerLength;
        h.elementSize = c.elementSize;
        h.version = c.version;
        WriteFile(path, &h, c.cut);
        FileSyncReadData<double> r;
        r.ready = 0;  // reading the header does not look at the flag
        EXPECT_EQ(r.ReadHeader(path.c_str()), c.hr) << int(c.headerLength) << " " << c.cut;
    }
    FileSyncReadData<double> r;
    ASSERT_EQ(r.ReadHeader(path.c_str()), S_OK);
    uint64_t expected;
    std::memcpy(&expected, reinterpret_cast<const uint8_t*>(&h) + 24, 8);
    EXPECT_EQ(r.header.saveTime, expected);

    // A record size other than 8 cannot be read in records.
    h = DataHeader{1, 32, 8, 16, 0, 1, 0, {}, 0};
    WriteFile(path, &h, sizeof h);
    ASSERT_EQ(r.ReadHeader(path.c_str()), S_OK);
    EXPECT_FALSE(r.Accepted());
    double v[2];
    EXPECT_EQ(r.ReadRecords(path.c_str(), 0, v, v + 2), ORV_E_OUTPUTSIZE);
}

// ---------------------------------------------------------------------------
// Replace
// ---------------------------------------------------------------------------
TEST_F(LearnedData, ReplaceMovesACompleteSet) {
    SetNames names;
    ASSERT_EQ(names.Make(Path("Teach.tas").c_str()), S_OK);
    WriteSet(names.partialSymbolic, names.partialDescription, names.partialData, {1, 2}, 5);
    const Bytes tas = ReadFile(names.partialSymbolic), tay = ReadFile(names.partialData);
    FileSyncReplace rep;
    ASSERT_EQ(rep.ReplaceSet(names), S_OK);
    EXPECT_EQ(ReadFile(names.symbolic), tas);
    EXPECT_EQ(ReadFile(names.data), tay);
    EXPECT_TRUE(fs::exists(names.description));
    for (const char* p : {names.partialSymbolic, names.partialData, names.partialDescription})
        EXPECT_FALSE(fs::exists(p)) << p;
}

// Kill safety: whatever state the partial files are in, a failed replace
// leaves the final set byte-identical.
TEST_F(LearnedData, FailedReplaceKeepsTheFinalSet) {
    SetNames names;
    ASSERT_EQ(names.Make(Path("Teach.tas").c_str()), S_OK);
    WriteSet(names.symbolic, names.description, names.data, {1, 2, 3}, 5);
    const Bytes finals[3] = {ReadFile(names.symbolic), ReadFile(names.description), ReadFile(names.data)};

    enum Damage { kMissingData, kDataHeaderCut, kDataRecordCut, kSymbolicCut, kSymbolicFlipped, kDescriptionCut };
    for (Damage damage : {kMissingData, kDataHeaderCut, kDataRecordCut, kSymbolicCut, kSymbolicFlipped,
                          kDescriptionCut}) {
        WriteSet(names.partialSymbolic, names.partialDescription, names.partialData, {7, 8, 9, 10}, 9);
        auto cut = [](const char* p, size_t keepFromEnd) {
            fs::resize_file(p, fs::file_size(p) - keepFromEnd);
        };
        switch (damage) {
            case kMissingData: fs::remove(names.partialData); break;
            case kDataHeaderCut: fs::resize_file(names.partialData, 20); break;
            case kDataRecordCut: cut(names.partialData, 3); break;
            case kSymbolicCut: cut(names.partialSymbolic, 1); break;
            case kSymbolicFlipped: {
                Bytes b = ReadFile(names.partialSymbolic);
                b[100] ^= 1;
                WriteFile(names.partialSymbolic, b.data(), b.size());
                break;
            }
            case kDescriptionCut: cut(names.partialDescription, 2); break;
        }
        FileSyncReplace rep;
        EXPECT_EQ(rep.ReplaceSet(names), E_FAIL) << damage;
        EXPECT_EQ(ReadFile(names.symbolic), finals[0]) << damage;
        EXPECT_EQ(ReadFile(names.description), finals[1]) << damage;
        EXPECT_EQ(ReadFile(names.data), finals[2]) << damage;
        names.RemovePartials();
    }

    // One file: a missing partial keeps the final file and answers the failure.
    FileSyncReplace rep;
    EXPECT_EQ(rep.Replace(names.partialData, names.data), E_FAIL);
    EXPECT_EQ(ReadFile(names.data), finals[2]);
    // A rename that cannot happen (the target is a folder) fails too.
    WriteSet(names.partialSymbolic, names.partialDescription, names.partialData, {1}, 1);
    fs::create_directory(Path("folder.tay"));
    fs::create_directory(Path("folder.tay/x"));
    EXPECT_EQ(rep.Replace(names.partialData, Path("folder.tay").c_str()), E_FAIL);
}

// A record as a writer leaves it when killed while writing it (or before
// it holds it) decides nothing: a settle takes it away and moves nothing,
// and the next save writes its own. A whole one decides the commit.
TEST_F(LearnedData, ARecordCutShortDecidesNothing) {
    SetNames names;
    ASSERT_EQ(names.Make(Path("Teach.tas").c_str()), S_OK);
    const std::string text = kCommitRecordText;
    for (const size_t kept : {size_t{0}, size_t{10}, text.size() - 1, text.size()}) {
        SCOPED_TRACE(::testing::Message() << kept << " bytes of the record");
        WriteSet(names.symbolic, names.description, names.data, {1, 2, 3}, 5);
        WriteSet(names.partialSymbolic, names.partialDescription, names.partialData, {7, 8, 9, 10}, 9);
        const Bytes finals = ReadFile(names.data), partials = ReadFile(names.partialData);
        WriteFile(names.commit, text.substr(0, kept));
        bool there = false;
        ASSERT_EQ(FileSyncReplace::RecordThere(names, &there), S_OK);
        EXPECT_TRUE(there) << "a record being written stands";
        ASSERT_EQ(FileSyncReplace::Settle(names), S_OK);
        EXPECT_FALSE(fs::exists(names.commit));
        EXPECT_EQ(ReadFile(names.data), kept == text.size() ? partials : finals);
        if (kept == text.size()) continue;
        EXPECT_EQ(ReadFile(names.partialData), partials) << "partial files stay where they are";
        WriteFile(names.commit, text.substr(0, kept));
        bool decided = false;
        EXPECT_EQ(FileSyncReplace().ReplaceSet(names, &decided), S_OK);
        EXPECT_TRUE(decided);
        EXPECT_EQ(ReadFile(names.data), partials);
        EXPECT_FALSE(fs::exists(names.commit));
    }
}

// An empty record another user left (killed while making it, under a
// umask that keeps its files to itself) is a record cut short all the same:
// its size alone says it decided nothing, so a user who may not read it
// still settles the set and loads it, in a folder both may write.
TEST_F(LearnedData, AnEmptyRecordOfAnotherUserDecidesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root";
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
    SetNames names;
    ASSERT_EQ(names.Make(Path("Teach.tas").c_str()), S_OK);
    WriteSet(names.symbolic, names.description, names.data, {1, 2, 3}, 5);
    for (const char* p : {names.symbolic, names.description, names.data}) ASSERT_EQ(chmod(p, 0644), 0);
    const Bytes finals = ReadFile(names.data);
    WriteFile(names.commit, "");
    ASSERT_EQ(chmod(names.commit, 0600), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(30);
        if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
            setresuid(kNobody, kNobody, kNobody) != 0)
            _exit(20);
        bool there = true;
        const bool settled = FileSyncReplace::Settle(names) == S_OK;
        const bool told = FileSyncReplace::RecordThere(names, &there) == S_OK;
        _exit(settled ? (told ? 0 : 2) : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the settle failed, 2: whether a record stands cannot be told, 20: not nobody";
    EXPECT_EQ(ReadFile(names.data), finals);
}

namespace {
// Two settlers of one commit record: the first (this thread) is held at its
// first move while the second completes the commit and a later phase writes
// its partial description.
struct TwoSettlers {
    std::mutex lock;
    std::condition_variable changed;
    std::thread::id first;
    const SetNames* names = nullptr;
    std::thread second;
    bool started = false, waiting = false, done = false;
};
TwoSettlers* g_settlers = nullptr;

int HoldTheFirstSettler(FileCall call, const char* path) noexcept {
    TwoSettlers& t = *g_settlers;
    if (std::this_thread::get_id() != t.first) {
        if (call == FileCall::Lock) {
            std::lock_guard<std::mutex> g(t.lock);
            t.waiting = true;  // about to wait for the first settler's lock
            t.changed.notify_all();
        }
        return 0;
    }
    if (call != FileCall::Rename || t.started || std::strcmp(path, t.names->partialDescription) != 0) return 0;
    t.started = true;
    t.second = std::thread([&t] {
        FileSyncReplace::Settle(*t.names);
        WriteFile(t.names->partialDescription, "a later phase's partial description");
        std::lock_guard<std::mutex> g(t.lock);
        t.done = true;
        t.changed.notify_all();
    });
    std::unique_lock<std::mutex> g(t.lock);
    t.changed.wait(g, [&] { return t.waiting || t.done; });
    return 0;
}
}  // namespace

// A load that found the commit record while another process completed the
// commit and started its next phase never moves that phase's partial files
// over the set.
TEST_F(LearnedData, ASettlerThatFoundACompletedRecordMovesNothing) {
    SetNames names;
    DecidedBesideASet(names);
    const Bytes fresh[3] = {ReadFile(names.partialSymbolic), ReadFile(names.partialDescription),
                            ReadFile(names.partialData)};
    TwoSettlers t;
    t.first = std::this_thread::get_id();
    t.names = &names;
    g_settlers = &t;
    SetFileCallHook(HoldTheFirstSettler);
    const HRESULT hr = FileSyncReplace::Settle(names);
    if (t.second.joinable()) t.second.join();
    SetFileCallHook(nullptr);
    g_settlers = nullptr;
    EXPECT_EQ(hr, S_OK);
    ASSERT_TRUE(t.done);
    EXPECT_EQ(ReadFile(names.symbolic), fresh[0]);
    EXPECT_EQ(ReadFile(names.description), fresh[1]) << "the later phase's description was moved";
    EXPECT_EQ(ReadFile(names.data), fresh[2]);
    EXPECT_FALSE(fs::exists(names.commit));
    EXPECT_TRUE(fs::exists(names.partialDescription));
}

// Something other than a commit record where the record lies (a folder, a
// FIFO nobody writes, a file of other text, such as rows a run wrote there),
// or no plain file where a set file lies, never hangs a load and never
// decides a commit: partial files a phase left behind stay where they are,
// and so does what lies at the record's name.
TEST_F(LearnedData, NothingButARecordDecidesACommit) {
    SetNames names;
    ASSERT_EQ(names.Make(Path("Teach.tas").c_str()), S_OK);
    enum Kind { kFolder, kFifo, kRows };
    struct Case {
        const char* what;
        char* SetNames::*name;
        Kind kind;
    } cases[] = {
        {"the record a folder", &SetNames::commit, kFolder},
        {"the record a FIFO", &SetNames::commit, kFifo},
        {"the record rows of a run", &SetNames::commit, kRows},
        {"the description a FIFO", &SetNames::description, kFifo},
        {"the symbolic file a FIFO", &SetNames::symbolic, kFifo},
        {"the data file a FIFO", &SetNames::data, kFifo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        WriteSet(names.symbolic, names.description, names.data, {1, 2, 3}, 5);
        // What a phase killed in its run leaves: a description of its start, a data file of its header.
        WriteSet(names.partialSymbolic, names.partialDescription, names.partialData, {}, 9);
        const char* odd = names.*c.name;
        fs::remove(odd);
        if (c.kind == kRows)
            WriteFile(odd, "time,value\n1000,1.5\n");
        else
            ASSERT_EQ(c.kind == kFolder ? mkdir(odd, 0700) : mkfifo(odd, 0600), 0);
        std::vector<std::pair<const char*, Bytes>> kept;
        for (const char* p : {names.symbolic, names.description, names.data, names.partialSymbolic,
                              names.partialDescription, names.partialData, names.commit})
            if (p != odd || c.kind == kRows) kept.emplace_back(p, ReadFile(p));

        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            alarm(20);  // a hang ends the child here
            const bool settled = FileSyncReplace::Settle(names) >= 0;
            FileSyncReadDescription description;
            FileSyncReadSymbolic symbolic;
            FileSyncReadData<double> data;
            description.Read(names.description);
            symbolic.Read(names.symbolic);
            data.ReadHeader(names.data);
            _exit(settled ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "the load hung or died: " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "the settle failed";
        for (const auto& [p, bytes] : kept) EXPECT_EQ(ReadFile(p), bytes) << p;
        if (c.name != &SetNames::commit) continue;
        // A save never writes over it: it fails before anything is moved.
        WriteSet(names.partialSymbolic, names.partialDescription, names.partialData, {7, 8}, 9);
        bool decided = true;
        EXPECT_EQ(FileSyncReplace().ReplaceSet(names, &decided), E_FAIL);
        EXPECT_FALSE(decided);
        for (const auto& [p, bytes] : kept) {
            if (p == names.symbolic || p == names.description || p == names.data || p == names.commit) {
                EXPECT_EQ(ReadFile(p), bytes) << p;
            }
        }
    }
}

namespace {
// The holder of a record's lock (another open of it) completes its commit
// as a settler is about to wait for it, and keeps the lock: as a child
// forked during the save keeps its copy of the saver's.
struct CompletedUnderALock {
    const SetNames* names = nullptr;
    bool done = false;
};
CompletedUnderALock* g_completed = nullptr;
int CompleteAtTheFirstWait(FileCall call, const char* path) noexcept {
    CompletedUnderALock& c = *g_completed;
    const SetNames& n = *c.names;
    if (call != FileCall::Lock || c.done || std::strcmp(path, n.commit) != 0) return 0;
    c.done = true;
    std::rename(n.partialDescription, n.description);
    std::rename(n.partialSymbolic, n.symbolic);
    std::rename(n.partialData, n.data);
    unlink(n.commit);
    return 0;
}
}  // namespace

// A settler waiting for a record's lock stops waiting once the record is
// gone: its commit was completed, whoever still holds the lock, and the
// settle succeeds at once rather than failing after the lock's wait.
TEST_F(LearnedData, ASettlerStopsWaitingForARecordCompletedMeanwhile) {
    SetNames names;
    const Bytes fresh = DecidedBesideASet(names);
    const int holder = open(names.commit, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    CompletedUnderALock c;
    c.names = &names;
    g_completed = &c;
    SetFileCallHook(CompleteAtTheFirstWait);
    const HRESULT hr = FileSyncReplace::Settle(names);
    SetFileCallHook(nullptr);
    g_completed = nullptr;
    close(holder);
    EXPECT_TRUE(c.done);
    EXPECT_EQ(hr, S_OK);
    EXPECT_EQ(ReadFile(names.data), fresh);
    EXPECT_FALSE(fs::exists(names.commit));
}

namespace {
// A child forked while a settler holds the record's lock, the settle then
// failing: the child, which lives on without the settler, shares the lock.
struct ForkDuringSettle {
    const SetNames* names = nullptr;
    int pipe[2] = {-1, -1};  // the child lives until the write end closes
    pid_t child = -1;
};
ForkDuringSettle* g_forkDuringSettle = nullptr;

int ForkAtTheFirstMove(FileCall call, const char* path) noexcept {
    ForkDuringSettle& f = *g_forkDuringSettle;
    if (call != FileCall::Rename || std::strcmp(path, f.names->partialDescription) != 0 || f.child >= 0) return 0;
    std::fflush(nullptr);
    f.child = fork();
    if (f.child == 0) {
        close(f.pipe[1]);
        char c;
        while (read(f.pipe[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    return EIO;
}
}  // namespace

// The next settle never waits for ever on such a child: it answers that the
// set cannot be settled now, and settles it once the child is gone.
TEST_F(LearnedData, AChildHoldingASettlersLockNeverHangsTheNextSettle) {
    SetNames names;
    const Bytes fresh = DecidedBesideASet(names);
    ForkDuringSettle f;
    f.names = &names;
    ASSERT_EQ(::pipe(f.pipe), 0);
    g_forkDuringSettle = &f;
    SetFileCallHook(ForkAtTheFirstMove);
    EXPECT_EQ(FileSyncReplace::Settle(names), E_FAIL);
    SetFileCallHook(nullptr);
    g_forkDuringSettle = nullptr;
    close(f.pipe[0]);
    ASSERT_GT(f.child, 0);

    // In a process of its own, so that a hang ends there.
    std::fflush(nullptr);
    const pid_t next = fork();
    if (next == 0) {
        alarm(60);
        _exit(FileSyncReplace::Settle(names) == E_FAIL ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(next, &status, 0), next);
    close(f.pipe[1]);
    int ignored = 0;
    waitpid(f.child, &ignored, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "the next settle waited for the child: " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the next settle did not answer its failure";
    EXPECT_EQ(FileSyncReplace::Settle(names), S_OK);
    EXPECT_EQ(ReadFile(names.data), fresh);
    EXPECT_FALSE(fs::exists(names.commit));
}
