// Where set paths lie, and the names of a set made from that place.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "qxorvantakernel/base/learneddata.h"
#include "qxorvantakernel/base/learneddatapaths.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/learning/learnedset.h"

namespace {

using namespace QxOrvantaKernelFileIo;
namespace fs = std::filesystem;

class SetPathTest : public ::testing::Test {
protected:
    void TearDown() override { SetLearnedDataRoot(nullptr); }
};

TEST_F(SetPathTest, PathsResolveUnderTheRoot) {
    struct Case {
        const char* root;
        const char* path;
        const char* want;  // null: refused
    } cases[] = {
        {"/srv/boot", "C:\\Quexal\\3.1\\Boot\\Teach.tas", "/srv/boot/Teach.tas"},
        {"/srv/boot/", "c:/QUEXAL/3.1/boot/Teach.tas", "/srv/boot/Teach.tas"},
        {"/srv/boot", "C:\\Quexal\\3.1\\Boot\\runs\\Teach.tas", "/srv/boot/runs/Teach.tas"},
        {"/srv/boot", "runs/Teach.tas", "/srv/boot/runs/Teach.tas"},
        {"/srv/boot", "/srv/boot/runs/Teach.tas", "/srv/boot/runs/Teach.tas"},
        {"", "Teach.tas", "Teach.tas"},
        {"/srv/boot", "../x/Teach.tas", nullptr},
        {"/srv/boot", "runs/../../x.tas", nullptr},
        {"/srv/boot", "C:\\Quexal\\3.1\\Boot\\..\\x.tas", nullptr},
        {"/srv/boot", "/etc/x.tas", nullptr},
        {"/srv/boot", "/srv/bootleg/x.tas", nullptr},
        {"/srv/boot", "D:\\x.tas", nullptr},
        {"", "/etc/x.tas", nullptr},
        {"/srv/boot", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        ASSERT_EQ(SetLearnedDataRoot(c.root), S_OK);
        char out[kResolvedPathCapacity] = "junk";
        const HRESULT hr = ResolveLearnedDataPath(c.path, out, sizeof out);
        if (c.want) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_STREQ(out, c.want);
        } else {
            EXPECT_EQ(hr, ORV_E_FILEPATH);
            EXPECT_STREQ(out, "");
        }
    }
    char small[8];
    ASSERT_EQ(SetLearnedDataRoot("/srv/boot"), S_OK);
    EXPECT_EQ(ResolveLearnedDataPath("Teach.tas", small, sizeof small), ORV_E_FILEPATH);
}

TEST_F(SetPathTest, NamesComeFromTheResolvedPlace) {
    const std::string deep = "/srv/" + std::string(190, 'd');
    ASSERT_EQ(SetLearnedDataRoot(deep.c_str()), S_OK);
    const std::string configured = std::string(236, 'n') + ".tas";  // 240 characters as written
    SetNames names;
    ASSERT_EQ(names.MakeResolved(configured.c_str()), S_OK);
    const std::string stem = deep + "/" + std::string(236, 'n');
    EXPECT_EQ(names.symbolic, stem + ".tas");
    EXPECT_EQ(names.data, stem + ".tay");
    EXPECT_EQ(names.description, stem + ".tad");
    EXPECT_EQ(names.partialSymbolic, stem + ".partial.tas");
    EXPECT_EQ(names.partialData, stem + ".partial.tay");
    EXPECT_EQ(names.partialDescription, stem + ".partial.tad");

    // The text as written is what the length rule looks at.
    EXPECT_EQ(names.MakeResolved((std::string(245, 'n') + ".tas").c_str()), ORV_E_FILEPATH);
    EXPECT_FALSE(names.Made());
    EXPECT_EQ(names.MakeResolved("../Teach.tas"), ORV_E_FILEPATH);
    EXPECT_EQ(names.MakeResolved("Teach.tay"), ORV_E_FILEPATH);
}

// A root and a folder outside it, both fresh; links between them per case.
class SetLinkTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = MakeFolder("/tmp/qxlinkrootXXXXXX");
        outside = MakeFolder("/tmp/qxlinkoutXXXXXX");
        ASSERT_EQ(SetLearnedDataRoot(root.c_str()), S_OK);
    }
    void TearDown() override {
        SetLearnedDataRoot(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
        fs::remove_all(outside, ec);
    }
    static std::string MakeFolder(std::string pattern) {
        EXPECT_NE(mkdtemp(pattern.data()), nullptr);
        return pattern;
    }
    static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    static std::string Read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // Everything under a folder, links not followed.
    static std::vector<std::string> Listing(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(e.path().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // A whole set written at path: names, start, commit.
    static HRESULT WriteSet(const char* path) {
        LearnedSetWriter writer;
        HRESULT hr = writer.Configure(path);
        if (hr >= 0) hr = writer.Start("TimeBasedTeach", TeachMetadata{});
        if (hr >= 0) hr = writer.Commit(1, TeachMetadata{});
        return hr;
    }

    std::string root, outside;
};

// Links on the way to a set: the folder counts where it really lies, and no
// file of a set may be a link. A refused path writes nothing anywhere.
TEST_F(SetLinkTest, LinksOnTheWayToASet) {
    struct Case {
        const char* what;
        std::function<void(const std::string& root, const std::string& outside)> lay;
        const char* path;
        const char* landsIn;  // folder under the root that receives the set; null: refused
    } cases[] = {
        {"a folder link that leads out", [](auto& r, auto& o) { fs::create_directory_symlink(o, r + "/out"); },
         "out/Teach.tas", nullptr},
        {"the boot folder through that link", [](auto& r, auto& o) { fs::create_directory_symlink(o, r + "/out"); },
         "C:\\Quexal\\3.1\\Boot\\out\\Teach.tas", nullptr},
        {"a folder under a link that leads out",
         [](auto& r, auto& o) { fs::create_directory_symlink(o, r + "/out"); }, "out/new/Teach.tas", nullptr},
        {"a link to the root's parent", [](auto& r, auto&) { fs::create_directory_symlink(r + "/..", r + "/up"); },
         "up/Teach.tas", nullptr},
        {"a dangling folder link", [](auto& r, auto& o) { fs::create_directory_symlink(o + "/gone", r + "/gone"); },
         "gone/Teach.tas", nullptr},
        {"a folder link inside the root",
         [](auto& r, auto&) {
             fs::create_directory(r + "/real");
             fs::create_directory_symlink(r + "/real", r + "/alias");
         },
         "alias/Teach.tas", "real"},
        {"a folder below a link inside the root",
         [](auto& r, auto&) {
             fs::create_directory(r + "/real");
             fs::create_directory(r + "/real/new");
             fs::create_directory_symlink("real", r + "/alias");
         },
         "alias/new/Teach.tas", "real/new"},
        {"the symbolic file a link out",
         [](auto& r, auto& o) { fs::create_symlink(o + "/victim", r + "/Teach.tas"); }, "Teach.tas", nullptr},
        {"the symbolic file a link inside",
         [](auto& r, auto&) { fs::create_symlink(r + "/Other.tas", r + "/Teach.tas"); }, "Teach.tas", nullptr},
        {"the data file a link", [](auto& r, auto& o) { fs::create_symlink(o + "/victim", r + "/Teach.tay"); },
         "Teach.tas", nullptr},
        {"a partial file a link",
         [](auto& r, auto& o) { fs::create_symlink(o + "/victim", r + "/Teach.partial.tad"); }, "Teach.tas", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        Write(outside + "/victim", "keep");
        c.lay(root, outside);
        const std::vector<std::string> before = Listing(root);
        if (!c.landsIn) {
            EXPECT_EQ(CheckConfiguredSetPath(c.path), ORV_E_FILEPATH);
            SetNames names;
            EXPECT_EQ(names.MakeResolved(c.path), ORV_E_FILEPATH);
            EXPECT_FALSE(names.Made());
            EXPECT_EQ(WriteSet(c.path), ORV_E_FILEPATH);
            EXPECT_EQ(Listing(root), before) << "nothing written under the root";
        } else {
            EXPECT_EQ(CheckConfiguredSetPath(c.path), S_OK);
            EXPECT_EQ(WriteSet(c.path), S_OK);
            const std::string folder = root + "/" + c.landsIn;
            for (const char* ext : {".tas", ".tay", ".tad"}) {
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder + "/Teach" + ext))) << ext;
                EXPECT_FALSE(fs::exists(folder + "/Teach.partial" + std::string(ext + 1))) << ext;
            }
        }
        EXPECT_EQ(Listing(outside), std::vector<std::string>{outside + "/victim"}) << "nothing written outside";
        EXPECT_EQ(Read(outside + "/victim"), "keep");
    }

    // The root itself may be a link: what counts is where it leads.
    const std::string link = outside + "/rootlink";
    fs::create_directory_symlink(root, link);
    ASSERT_EQ(SetLearnedDataRoot(link.c_str()), S_OK);
    fs::create_directory(root + "/sets");
    EXPECT_EQ(WriteSet("sets/Teach.tas"), S_OK);
    EXPECT_TRUE(fs::is_regular_file(root + "/sets/Teach.tad"));
    EXPECT_EQ(WriteSet((link + "/sets/Teach.tas").c_str()), S_OK) << "an absolute path as the root is written";
}

// A link put in place of a partial file after the set was configured is
// never written through: the commit fails, the link's target keeps its
// bytes and the final files stay as they were.
TEST_F(SetLinkTest, ALinkLaidDuringAPhaseIsNotWrittenThrough) {
    ASSERT_EQ(WriteSet("Teach.tas"), S_OK);
    const std::string finals[] = {Read(root + "/Teach.tas"), Read(root + "/Teach.tay"), Read(root + "/Teach.tad")};
    for (const char* partial : {"Teach.partial.tay", "Teach.partial.tad", "Teach.partial.tas"}) {
        SCOPED_TRACE(partial);
        Write(outside + "/victim", "keep");
        LearnedSetWriter writer;
        ASSERT_EQ(writer.Configure("Teach.tas"), S_OK);
        ASSERT_EQ(writer.Start("TimeBasedTeach", TeachMetadata{}), S_OK);
        const std::string at = root + "/" + partial;
        ASSERT_TRUE(fs::remove(at));
        fs::create_symlink(outside + "/victim", at);
        EXPECT_LT(writer.Commit(2, TeachMetadata{}), 0);
        EXPECT_EQ(Read(outside + "/victim"), "keep");
        EXPECT_EQ(Read(root + "/Teach.tas"), finals[0]);
        EXPECT_EQ(Read(root + "/Teach.tay"), finals[1]);
        EXPECT_EQ(Read(root + "/Teach.tad"), finals[2]);
        for (const char* name : {"/Teach.tas", "/Teach.tay", "/Teach.tad"})
            EXPECT_FALSE(fs::is_symlink(root + name)) << name;
        writer.Discard();
    }
}

namespace {
// Replaces the description of a set by a copy of itself (a new file, as a
// save's rename leaves it) at each of the first `times` looks at it.
struct Replacing {
    std::string description;
    std::vector<char> bytes;
    int looks = 0, times = 0;
};
Replacing* g_replacing = nullptr;
int ReplaceAtEachLook(FileCall call, const char* path) noexcept {
    Replacing& r = *g_replacing;
    if (call != FileCall::Status || r.description != path || ++r.looks > r.times) return 0;
    const std::string fresh = r.description + ".new";
    std::ofstream(fresh, std::ios::binary).write(r.bytes.data(), static_cast<std::streamsize>(r.bytes.size()));
    fs::rename(fresh, r.description);
    return 0;
}
}  // namespace

// A set a save replaces while a load reads it is read again until the load
// finds it unchanged; one that saves keep replacing answers that it cannot
// be read now, after 1000 reads.
TEST(LearnedSetLoadTest, ASetReplacedWhileItIsReadIsReadAgain) {
    // Thousands of saves: in memory where the machine has a folder there.
    char shm[] = "/dev/shm/qxloadXXXXXX", tmp[] = "/tmp/qxloadXXXXXX";
    const char* pattern = mkdtemp(shm) ? shm : mkdtemp(tmp);
    ASSERT_NE(pattern, nullptr);
    ASSERT_EQ(SetLearnedDataRoot(pattern), S_OK);
    LearnedSetWriter writer;
    ASSERT_EQ(writer.Configure("Teach.tas"), S_OK);
    const TeachMetadata meta{true, 2, 1, 5};
    const double values[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(writer.Start("TimeBasedTeach", meta), S_OK);
    ASSERT_EQ(writer.CommitValues(1, meta, values, values + 5), S_OK);
    Replacing r;
    r.description = writer.Names().description;
    std::ifstream in(r.description, std::ios::binary);
    r.bytes.assign(std::istreambuf_iterator<char>(in), {});
    g_replacing = &r;
    for (const int times : {3, 1 << 20}) {
        SCOPED_TRACE(times);
        r.looks = 0;
        r.times = times;
        LearnedSetReader reader;
        SetFileCallHook(ReplaceAtEachLook);
        const HRESULT hr = reader.LoadTaughtPath(writer.Names());
        SetFileCallHook(nullptr);
        if (times == 3) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(reader.description.numValues, 5u);
        } else {
            EXPECT_EQ(hr, E_FAIL);
            EXPECT_TRUE(reader.Unreadable());
            EXPECT_GE(r.looks, 1000);
        }
    }
    g_replacing = nullptr;
    SetLearnedDataRoot(nullptr);
    fs::remove_all(pattern);
}

// A path read as the head of one data file and the rest of another, in
// chunks that straddle the joint; a head that ends early ends the path.
TEST(LearnedPathReaderTest, AHeadAndATailReadAsOnePath) {
    char pattern[] = "/tmp/qxpathXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    auto file = [&](const char* name, double base, size_t n) {
        const std::string path = folder + "/" + name;
        FileSyncWriteData<double> w;
        w.ready = 1;
        EXPECT_EQ(w.WriteHeader(path.c_str(), true), S_OK);
        std::vector<double> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = base + double(i);
        if (n) {
            EXPECT_EQ(w.WriteRecords(path.c_str(), 0, v.data(), v.data() + n), S_OK);
        }
        return path;
    };
    const std::string head = file("head.tay", 100, 5), tail = file("tail.tay", 200, 12);
    FileSyncReadData<double> headReader, tailReader;
    ASSERT_EQ(headReader.ReadHeader(head.c_str()), S_OK);
    ASSERT_EQ(tailReader.ReadHeader(tail.c_str()), S_OK);
    struct Case {
        uint64_t headEnd, tailEnd;
        std::vector<double> want;
    } cases[] = {
        {4, 10, {100, 101, 102, 103, 204, 205, 206, 207, 208, 209}},
        {5, 20, {100, 101, 102, 103, 104, 205, 206, 207, 208, 209, 210, 211}},
        {0, 3, {200, 201, 202}},
        {6, 10, {100, 101, 102, 103, 104}},  // the head holds only 5
        {3, 3, {100, 101, 102}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.headEnd << " " << c.tailEnd);
        LearnedPathReader reader;
        ASSERT_EQ(reader.Size(3), S_OK);
        ASSERT_EQ(reader.Start(PathPart{&headReader, head.c_str(), c.headEnd},
                               PathPart{&tailReader, tail.c_str(), c.tailEnd}),
                  S_OK);
        std::vector<double> got;
        for (double v; got.size() < 30 && reader.Next(&v);) {
            got.push_back(v);
            ASSERT_EQ(reader.ReadAhead(), S_OK);
        }
        EXPECT_EQ(got, c.want);
    }
    fs::remove_all(folder);
}

}  // namespace
