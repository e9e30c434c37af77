// Where set paths lie, and the names of a set made from that place.
#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "qxorvantakernel/base/learneddata.h"
#include "qxorvantakernel/base/learneddatapaths.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/learning/learnedset.h"
#include "tests/learning/forkchild.h"

namespace {

using namespace QxOrvantaKernelFileIo;
using qxlearned::AsleepThread;
using qxlearned::HeldChild;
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
// The root of sets for many saves: a new folder in memory where the machine
// has one there, else in /tmp; empty when none can be made.
std::string MemoryRoot() {
    char shm[] = "/dev/shm/qxloadXXXXXX", tmp[] = "/tmp/qxloadXXXXXX";
    const char* made = mkdtemp(shm) ? shm : mkdtemp(tmp);
    return made && SetLearnedDataRoot(made) == S_OK ? made : "";
}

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

using SetFiles = std::array<std::string, 3>;  // a set's description, symbolic and data files
void Lay(const char* path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}
// A save of files decided beside the set: its partial files and record.
void LayDecided(const SetNames& names, const SetFiles& files) {
    Lay(names.partialDescription, files[0]);
    Lay(names.partialSymbolic, files[1]);
    Lay(names.partialData, files[2]);
    Lay(names.commit, kCommitRecordText);
}

// Another process's saves as a load meets them: each time the load is about
// to wait for a commit record's lock, the record's holder completes that
// commit meanwhile and the next save's partial files and record stand beside
// the set, the first `times` times.
struct SavingMeanwhile {
    const SetNames* names = nullptr;
    SetFiles saves[2];
    int waits = 0, times = 0;
};
SavingMeanwhile* g_saving = nullptr;
int CompleteAndSaveAgain(FileCall call, const char* path) noexcept {
    SavingMeanwhile& s = *g_saving;
    const SetNames& n = *s.names;
    if (call != FileCall::Lock || std::strcmp(path, n.commit) != 0 || s.waits >= s.times) return 0;
    ++s.waits;
    fs::rename(n.partialDescription, n.description);
    fs::rename(n.partialSymbolic, n.symbolic);
    fs::rename(n.partialData, n.data);
    fs::remove(n.commit);
    LayDecided(n, s.saves[s.waits % 2]);
    return 0;
}

// The first move of a commit fails with an I/O error.
const SetNames* g_unmovable = nullptr;
int FailTheFirstMove(FileCall call, const char* path) noexcept {
    return call == FileCall::Rename && std::strcmp(path, g_unmovable->partialDescription) == 0 ? EIO : 0;
}
}  // namespace

// Loads of a set that saves replace meanwhile: thousands of saves, in
// memory where the machine has a folder there.
class LearnedSetLoadTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = MemoryRoot();
        ASSERT_FALSE(folder.empty());
        ASSERT_EQ(names.MakeResolved("Teach.tas"), S_OK);
    }
    void TearDown() override {
        SetLearnedDataRoot(nullptr);
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    static constexpr TeachMetadata Meta(size_t values) { return {true, 2, 1, values}; }
    // A save of values, as a phase that learned them makes it.
    static HRESULT SaveValues(const std::vector<double>& values) {
        LearnedSetWriter w;
        HRESULT hr = w.Configure("Teach.tas");
        if (hr >= 0) hr = w.Start("TimeBasedTeach", Meta(values.size()));
        if (hr >= 0) hr = w.CommitValues(1, Meta(values.size()), values.data(), values.data() + values.size());
        return hr;
    }
    // The files of the set as they are.
    SetFiles Saved() const {
        SetFiles files;
        int i = 0;
        for (const char* file : {names.description, names.symbolic, names.data}) {
            std::ifstream in(file, std::ios::binary);
            files[i++].assign(std::istreambuf_iterator<char>(in), {});
        }
        return files;
    }
    // A load whose file calls the hook sees.
    HRESULT LoadUnder(FileCallHook hook, LearnedSetReader& reader) const {
        SetFileCallHook(hook);
        const HRESULT hr = reader.LoadTaughtPath(names);
        SetFileCallHook(nullptr);
        return hr;
    }
    // A load that met a save at each of its reads (`met` of them) gave up.
    static void ExpectGaveUp(HRESULT hr, const LearnedSetReader& reader, int met) {
        EXPECT_EQ(hr, E_FAIL);
        EXPECT_TRUE(reader.Unreadable());
        EXPECT_GE(met, 1000);
    }

    std::string folder;
    SetNames names;
};

// A set a save replaces while a load reads it is read again until the load
// finds it unchanged; one that saves keep replacing answers that it cannot
// be read now, after 1000 reads.
TEST_F(LearnedSetLoadTest, ASetReplacedWhileItIsReadIsReadAgain) {
    ASSERT_EQ(SaveValues({1, 2, 3, 4, 5}), S_OK);
    Replacing r;
    r.description = names.description;
    std::ifstream in(r.description, std::ios::binary);
    r.bytes.assign(std::istreambuf_iterator<char>(in), {});
    g_replacing = &r;
    for (const int times : {3, 1 << 20}) {
        SCOPED_TRACE(times);
        r.looks = 0;
        r.times = times;
        LearnedSetReader reader;
        const HRESULT hr = LoadUnder(ReplaceAtEachLook, reader);
        if (times == 3) {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(reader.description.numValues, 5u);
        } else {
            ExpectGaveUp(hr, reader, r.looks);
        }
    }
    g_replacing = nullptr;
}

// A commit completed by its saver while a load waited for its record's lock
// is the set moving on, not a failure: the load reads again, however many
// saves in a row it meets so (20 here), and finds one of them whole; only
// saves that go on through 1000 reads make it answer that the set cannot be
// read now.
TEST_F(LearnedSetLoadTest, CommitsCompletedWhileALoadWaitsAreReadAgain) {
    SavingMeanwhile s;
    s.names = &names;
    const std::vector<double> values[2] = {{1, 2, 3}, {4, 5, 6, 7}};
    for (int k : {0, 1}) {
        ASSERT_EQ(SaveValues(values[k]), S_OK);
        s.saves[k] = Saved();
    }
    g_saving = &s;
    for (const int times : {20, 1 << 20}) {
        SCOPED_TRACE(times);
        s.waits = 0;
        s.times = times;
        LayDecided(names, s.saves[0]);  // beside the set of values[1]
        LearnedSetReader reader;
        const HRESULT hr = LoadUnder(CompleteAndSaveAgain, reader);
        if (times == 20) {
            EXPECT_EQ(hr, S_OK) << reader.Why();
            EXPECT_EQ(s.waits, 20);
            EXPECT_EQ(reader.description.numValues, values[0].size()) << "the last save, completed by the load";
            EXPECT_FALSE(fs::exists(names.commit));
        } else {
            ExpectGaveUp(hr, reader, s.waits);
        }
    }
    g_saving = nullptr;
}

// A commit that cannot be completed (its first move fails with an I/O
// error) fails each step that meets it with the system's reason beside what
// failed: a load, a phase's start, a save of values, a save whose own commit
// it is, and that save tried again. Nothing of the set moves meanwhile, and
// the commit is completed once the disk lets it.
TEST_F(LearnedSetLoadTest, ACommitThatCannotBeCompletedGivesTheSystemsReason) {
    const std::vector<double> values = {4, 5, 6, 7};
    ASSERT_EQ(SaveValues(values), S_OK);
    const SetFiles decided = Saved();
    ASSERT_EQ(SaveValues({1, 2, 3}), S_OK);
    const SetFiles old = Saved();
    LearnedSetWriter own;
    ASSERT_EQ(own.Configure("Teach.tas"), S_OK);
    using Said = std::pair<int, std::string>;  // the system's error and why
    const struct {
        const char* name;
        bool laid;  // another save's commit decided beside the set
        std::function<Said()> step;
    } cases[] = {
        {"a load", true,
         [&] {
             LearnedSetReader r;
             EXPECT_EQ(r.LoadTaughtPath(names), E_FAIL);
             EXPECT_TRUE(r.Unreadable());
             return Said{r.Error(), r.Why()};
         }},
        {"a phase's start", true,
         [&] {
             LearnedSetWriter w;
             EXPECT_EQ(w.Configure("Teach.tas"), S_OK);
             EXPECT_EQ(w.Start("TimeBasedTeach", Meta(3)), E_FAIL);
             return Said{w.Error(), w.Why()};
         }},
        {"a save of values", true,
         [&] {
             LearnedSetWriter w;
             EXPECT_EQ(w.Configure("Teach.tas"), S_OK);
             EXPECT_EQ(w.CommitValues(1, Meta(4), values.data(), values.data() + 4), E_FAIL);
             return Said{w.Error(), w.Why()};
         }},
        {"a save whose commit it is", false,
         [&] {
             SetFileCallHook(nullptr);
             EXPECT_EQ(own.Start("TimeBasedTeach", Meta(4)), S_OK);
             SetFileCallHook(FailTheFirstMove);
             EXPECT_EQ(own.CommitValues(1, Meta(4), values.data(), values.data() + 4), E_FAIL);
             EXPECT_TRUE(own.Decided());
             return Said{own.Error(), own.Why()};
         }},
        {"that save tried again", false,
         [&] {
             EXPECT_EQ(own.CommitValues(1, Meta(4), values.data(), values.data() + 4), E_FAIL);
             return Said{own.Error(), own.Why()};
         }},
    };
    g_unmovable = &names;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.laid) LayDecided(names, decided);
        SetFileCallHook(FailTheFirstMove);
        const Said said = c.step();
        SetFileCallHook(nullptr);
        EXPECT_EQ(said.first, EIO) << said.second;
        EXPECT_NE(said.second, "");
        EXPECT_EQ(Saved(), old) << "a file of the set moved";
        if (!c.laid) continue;
        // Completed once the disk lets it; then the old set again.
        ASSERT_EQ(FileSyncReplace::Settle(names), S_OK);
        ASSERT_EQ(Saved(), decided);
        const char* finals[3] = {names.description, names.symbolic, names.data};
        for (int i = 0; i < 3; ++i) Lay(finals[i], old[i]);
    }
    g_unmovable = nullptr;
    EXPECT_EQ(own.CommitValues(1, Meta(4), values.data(), values.data() + 4), S_OK) << own.Why();
    LearnedSetReader r;
    ASSERT_EQ(r.LoadTaughtPath(names), S_OK);
    EXPECT_EQ(r.description.numValues, 4u);
}

// A save whose moves failed once its record was written is done as soon as
// anyone completed its commit: its next try answers so at once, though a
// later save's record stands there by then, its lock held (its saver
// stopped in its moves, or a child of a killed saver sharing the lock), and
// leaves that record to its own saver.
TEST_F(LearnedSetLoadTest, ASaveCompletedMeanwhileWaitsForNoLaterRecord) {
    const std::vector<double> values = {4, 5, 6, 7};
    ASSERT_EQ(SaveValues({8, 9}), S_OK);
    const SetFiles later = Saved();
    ASSERT_EQ(SaveValues({1, 2, 3}), S_OK);
    LearnedSetWriter own;
    ASSERT_EQ(own.Configure("Teach.tas"), S_OK);
    ASSERT_EQ(own.Start("TimeBasedTeach", Meta(4)), S_OK);
    g_unmovable = &names;
    SetFileCallHook(FailTheFirstMove);
    EXPECT_EQ(own.CommitValues(1, Meta(4), values.data(), values.data() + 4), E_FAIL);
    SetFileCallHook(nullptr);
    g_unmovable = nullptr;
    ASSERT_TRUE(own.Decided());
    LearnedSetReader load;
    ASSERT_EQ(load.LoadTaughtPath(names), S_OK) << "the load completes the commit";
    ASSERT_EQ(load.description.numValues, 4u);
    LayDecided(names, later);
    const int holder = open(names.commit, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    EXPECT_EQ(own.CommitValues(1, Meta(4), values.data(), values.data() + 4), S_OK) << own.Why();
    EXPECT_FALSE(own.Decided());
    close(holder);
    EXPECT_TRUE(fs::exists(names.commit)) << "the later save's record was taken";
    LearnedSetReader next;
    ASSERT_EQ(next.LoadTaughtPath(names), S_OK);
    EXPECT_EQ(Saved(), later);
}

// The writers of one set, in one process and in two, as one user and as
// two: a folder that others may write, as /tmp is.
class SetWritersTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qxwritersXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_EQ(chmod(root.c_str(), 01777), 0);
        ASSERT_EQ(SetLearnedDataRoot(root.c_str()), S_OK);
    }
    void TearDown() override {
        SetLearnedDataRoot(nullptr);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    static constexpr TeachMetadata kMeta{true, 2, 1, 3, kTeachTypePath};
    // A phase of writer w that saves three values v.
    static HRESULT Save(LearnedSetWriter& w, double v) {
        const double values[3] = {v, v, v};
        HRESULT hr = w.Configured() ? S_OK : w.Configure("Teach.tas");
        if (hr >= 0) hr = w.Start("TimeBasedTeach", kMeta);
        if (hr >= 0) hr = w.CommitValues(1, kMeta, values, values + 3);
        return hr;
    }
    // The values of the set as a load finds it; none when it finds no set,
    // {-1} when the set cannot be read.
    static std::vector<double> Loaded() {
        SetNames names;
        if (names.MakeResolved("Teach.tas") < 0) return {-1};
        LearnedSetReader r;
        const HRESULT hr = r.LoadTaughtPath(names);
        if (hr != S_OK) return hr == S_FALSE ? std::vector<double>{} : std::vector<double>{-1};
        std::vector<double> v(r.StoredValues());
        if (!v.empty() && r.data.ReadRecords(names.data, 0, v.data(), v.data() + v.size()) < 0) return {-1};
        return v;
    }
    // In a child: becomes uid (its group the same), or exits.
    static void Become(uid_t uid) {
        alarm(60);
        if (uid != geteuid() &&
            (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
            _exit(20);
    }
    // Runs f in a child as uid, 0 when f answered true.
    static int As(uid_t uid, const std::function<bool()>& f) {
        std::fflush(nullptr);
        const pid_t child = fork();
        if (child == 0) {
            Become(uid);
            _exit(f() ? 0 : 1);
        }
        int status = 0;
        if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }
    // A child of uid that ran f (did: it answered true) and keeps what it
    // opened until Let (or the end of this).
    class HeldAs : public HeldChild {
    public:
        HeldAs(uid_t uid, const std::function<bool()>& f)
            : HeldChild([&] {
                  Become(uid);
                  return f();
              }) {}
    };
    static std::string Says(const LearnedSetWriter& w) {
        return std::string(w.Why()) + " (" + std::strerror(w.Error()) + ")";
    }
    std::vector<std::string> Listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string root;
};
constexpr uid_t kNobody = 65534, kOtherUser = 65533;

// A set has one writer from the start of its phase to its save: a second
// one, in this process (also by another name of the set) or in another, is
// refused at its start, naming why, and writes nothing; once the first
// phase saved, learned nothing or its process was killed, the set is free.
TEST_F(SetWritersTest, OneWriterHoldsASetFromItsStartToItsSave) {
    LearnedSetWriter a, b;
    ASSERT_EQ(a.Configure("Teach.tas"), S_OK);
    ASSERT_EQ(b.Configure("C:\\Quexal\\3.1\\Boot\\Teach.tas"), S_OK);
    ASSERT_EQ(a.Start("TimeBasedTeach", kMeta), S_OK);
    EXPECT_EQ(b.Start("TimeBasedTeach", kMeta), E_FAIL) << "a second writer of one set";
    EXPECT_EQ(b.Error(), EBUSY) << Says(b);
    EXPECT_EQ(std::string(b.Why()), "another writer's phase holds the set");
    const double two[3] = {2, 2, 2};
    ASSERT_EQ(a.CommitValues(1, kMeta, two, two + 3), S_OK);
    EXPECT_EQ(Loaded(), (std::vector<double>{2, 2, 2}));
    ASSERT_EQ(Save(b, 1), S_OK) << "free once the first phase saved: " << Says(b);
    EXPECT_EQ(Loaded(), (std::vector<double>{1, 1, 1}));
    ASSERT_EQ(a.Start("TimeBasedTeach", kMeta), S_OK);
    a.Discard();
    ASSERT_EQ(Save(b, 3), S_OK) << "free once a phase learned nothing: " << Says(b);

    // Another process's phase, killed after it wrote values of its own.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);
        LearnedSetWriter w;
        const double nine[5] = {9, 9, 9, 9, 9};
        const char started = w.Configure("Teach.tas") == S_OK && w.Start("TimeBasedTeach", kMeta) == S_OK &&
                             w.WriteRecords(0, nine, nine + 5) == S_OK;
        if (write(ready[1], &started, 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    ASSERT_GT(child, 0);
    close(ready[1]);
    char started = 0;
    ASSERT_EQ(read(ready[0], &started, 1), 1);
    close(ready[0]);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(Save(a, 4), E_FAIL) << "refused beside another process's phase";
    EXPECT_EQ(a.Error(), EBUSY) << Says(a);
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(Loaded(), (std::vector<double>{3, 3, 3})) << "the killed phase decided nothing";
    ASSERT_EQ(Save(a, 4), S_OK) << "what a killed phase left holds nothing: " << Says(a);
    EXPECT_EQ(Loaded(), (std::vector<double>{4, 4, 4}));
    EXPECT_EQ(Listing(), (std::vector<std::string>{"Teach.tad", "Teach.tas", "Teach.tay"}));
}

// No file stays open once a call returns: not of a loaded set (however
// many are loaded), nor of a writer whose save is done; a writer's phase
// holds its four files until then.
TEST_F(SetWritersTest, NoFileStaysOpenAfterACall) {
    if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc here to count descriptors";
    const auto open = [] {
        size_t n = 0;
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) n += e.path().empty() ? 0 : 1;
        return n;
    };
    const size_t before = open();
    LearnedSetWriter w;
    ASSERT_EQ(Save(w, 1), S_OK);
    EXPECT_EQ(open(), before) << "the writer after its save";
    SetNames names;
    ASSERT_EQ(names.MakeResolved("Teach.tas"), S_OK);
    LearnedSetReader loads[50];
    for (LearnedSetReader& r : loads) ASSERT_EQ(r.LoadTaughtPath(names), S_OK);
    EXPECT_EQ(open(), before) << "50 loaded sets";
    ASSERT_EQ(w.Start("TimeBasedTeach", kMeta), S_OK);
    EXPECT_EQ(open(), before + 4) << "a phase holds its four files";
    w.Discard();
    EXPECT_EQ(open(), before);
}

// Two users at one set in a folder that others may write: a phase of one
// refuses the other's start (root's too), naming another user's file; what
// another user planted (a whole record and partial files of other values,
// or a record alone) decides nothing for root nor for a user, is never moved
// into the set, and a user whose partial names another user holds is told
// so rather than having its save taken.
TEST_F(SetWritersTest, AnotherUsersFilesDecideNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "two users need root";
    const auto save = [](double v) {
        return [v] {
            LearnedSetWriter w;
            return Save(w, v) == S_OK;
        };
    };
    // A phase of nobody holds the set: root is refused, and the other way round.
    for (const bool rootHolds : {false, true}) {
        SCOPED_TRACE(rootHolds ? "root's phase" : "nobody's phase");
        fs::remove_all(root);
        ASSERT_TRUE(fs::create_directory(root));
        ASSERT_EQ(chmod(root.c_str(), 01777), 0);
        HeldAs phase(rootHolds ? 0 : kNobody, [] {
            auto* w = new LearnedSetWriter;  // the child's, held until it ends
            return w->Configure("Teach.tas") == S_OK && w->Start("TimeBasedTeach", kMeta) == S_OK;
        });
        ASSERT_TRUE(phase.did);
        const uid_t other = rootHolds ? kNobody : 0;
        EXPECT_NE(As(other, save(5)), 0) << "the other user's phase was not refused";
        phase.Let();
        EXPECT_EQ(Loaded(), std::vector<double>{}) << "nothing was saved";
    }

    for (const uid_t victim : {uid_t{0}, kNobody}) {
        SCOPED_TRACE(victim == 0 ? "root's set" : "nobody's set");
        fs::remove_all(root);
        ASSERT_TRUE(fs::create_directory(root));
        ASSERT_EQ(chmod(root.c_str(), 01777), 0);
        ASSERT_EQ(As(victim, save(1)), 0);
        // Root refuses a set of another user's files rather than use it.
        if (victim != 0) {
            EXPECT_EQ(Loaded(), std::vector<double>{-1});
        }
        const uid_t planter = victim == 0 ? kNobody : kOtherUser;
        // A whole save of the planter's values, its record and partial files
        // left beside the set (moving them over the victim's files fails).
        As(planter, [] {
            SetNames names;
            if (names.MakeResolved("Teach.tas") < 0) return false;
            LearnedSetWriter w;
            const double values[3] = {7, 7, 7};
            w.Configure("Teach.tas");
            w.Start("TimeBasedTeach", kMeta);
            w.CommitValues(1, kMeta, values, values + 3);
            // Wherever the save stopped, its record stands whole.
            std::ofstream(names.commit) << kCommitRecordText;
            for (const char* p : {names.partialDescription, names.partialSymbolic, names.partialData,
                                  names.commit, names.partialCommit}) {
                std::ofstream(p, std::ios::app).flush();
                chmod(p, 0666);
            }
            return true;
        });
        for (const char* name : {"Teach.commit", "Teach.partial.tay", "Teach.partial.commit"}) {
            struct stat st;
            ASSERT_EQ(lstat((root + "/" + name).c_str(), &st), 0) << name;
            ASSERT_EQ(st.st_uid, planter) << name;
        }
        // The victim loads its own set, whatever stands beside it.
        EXPECT_EQ(As(victim, [] { return Loaded() == std::vector<double>{1, 1, 1}; }), 0);
        for (const char* name : {"Teach.tas", "Teach.tay", "Teach.tad"}) {
            struct stat st;
            ASSERT_EQ(lstat((root + "/" + name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_uid, victim) << name << " was moved into the set";
        }
        // Root removes what another user left and saves; a user who cannot
        // is refused, told that the files may have been planted.
        std::string why;
        const int saved = As(victim, [] {
            LearnedSetWriter w;
            if (Save(w, 2) == S_OK) return true;
            return std::string(w.Why()).find("planted") != std::string::npos && w.Error() == EPERM;
        });
        EXPECT_EQ(saved, 0);
        EXPECT_EQ(As(victim, [] { return Loaded() == std::vector<double>{2, 2, 2}; }), victim == 0 ? 0 : 1);
        EXPECT_EQ(As(victim, [] { return Loaded() == std::vector<double>{1, 1, 1}; }), victim == 0 ? 1 : 0);
    }
}

// A child forked during a phase (its copies of the phase's descriptors,
// the record file's lock among them) holds nothing of the set once the
// phase ended: saved, learned nothing, or its writer released mid-phase.
// The next phase starts while the child still lives, and the files the
// phase left are taken over.
TEST_F(SetWritersTest, AChildForkedInAPhaseHoldsNoSetOnceThePhaseEnded) {
    enum End { kSaved, kDiscarded, kReleased };
    const struct {
        const char* name;
        End end;
        std::vector<double> loaded;
    } cases[] = {
        {"saved", kSaved, {6, 6, 6}},
        {"learned nothing", kDiscarded, {}},
        {"writer released mid-phase", kReleased, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(root)) fs::remove(e.path());
        auto w = std::make_unique<LearnedSetWriter>();
        ASSERT_EQ(w->Configure("Teach.tas"), S_OK);
        ASSERT_EQ(w->Start("TimeBasedTeach", kMeta), S_OK);
        const double six[3] = {6, 6, 6};
        ASSERT_EQ(w->WriteRecords(0, six, six + 3), S_OK);
        HeldAs child(geteuid(), [] { return true; });  // the phase's descriptors copied
        ASSERT_TRUE(child.did);
        switch (c.end) {
            case kSaved: ASSERT_EQ(w->Commit(1, kMeta), S_OK); break;
            case kDiscarded: w->Discard(); break;
            case kReleased: w.reset(); break;
        }
        EXPECT_EQ(Loaded(), c.loaded);
        LearnedSetWriter next;
        EXPECT_EQ(Save(next, 8), S_OK) << "beside the forked child: " << Says(next);
        EXPECT_EQ(Loaded(), (std::vector<double>{8, 8, 8}));
        child.Let();
        EXPECT_EQ(Listing(), (std::vector<std::string>{"Teach.tad", "Teach.tas", "Teach.tay"}));
    }
}

// A process killed in a phase leaves the lock to the copy of a child it
// forked during the phase: the set stays held (a second writer refused)
// until that child ended, or ended its copy (its writer released), and is
// free from then on; what the killed phase wrote decided nothing.
TEST_F(SetWritersTest, APhaseKilledBesideItsChildIsFreeOnceTheChildLetItsCopyGo) {
    // The killed phase's child becomes this process's, so that its end is
    // waited for: its descriptors, the lock's among them, are all closed
    // only once it ended, and its pipes may close before the lock's.
    struct Reaper {
        Reaper() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
        ~Reaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
    } reaper;
    for (const bool childEnds : {false, true}) {
        SCOPED_TRACE(childEnds ? "the child ends" : "the child releases its writer");
        for (const auto& e : fs::directory_iterator(root)) fs::remove(e.path());
        // To the child: a byte, release the copy; the end of the pipe, end.
        // From it: a byte once released. From the phase: the child's number.
        int order[2], told[2], report[2];
        ASSERT_EQ(pipe(order), 0);
        ASSERT_EQ(pipe(told), 0);
        ASSERT_EQ(pipe(report), 0);
        std::fflush(nullptr);
        const pid_t phase = fork();
        if (phase == 0) {
            alarm(60);
            close(order[1]);
            close(told[0]);
            close(report[0]);
            auto* w = new LearnedSetWriter;
            const double five[5] = {5, 5, 5, 5, 5};
            if (w->Configure("Teach.tas") != S_OK || w->Start("TimeBasedTeach", kMeta) != S_OK ||
                w->WriteRecords(0, five, five + 5) != S_OK)
                _exit(1);
            const pid_t child = fork();
            if (child == 0) {
                char c;
                while (read(order[0], &c, 1) == 1) {
                    delete w;
                    w = nullptr;
                    if (write(told[1], &c, 1) != 1) _exit(1);
                }
                _exit(0);
            }
            if (child < 0 || write(report[1], &child, sizeof child) != sizeof child) _exit(1);
            pause();
            _exit(0);
        }
        ASSERT_GT(phase, 0);
        close(order[0]);
        close(told[1]);
        close(report[1]);
        pid_t child = -1;
        ASSERT_EQ(read(report[0], &child, sizeof child), ssize_t{sizeof child}) << "the phase did not start";
        close(report[0]);
        kill(phase, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(phase, &status, 0), phase);
        LearnedSetWriter next;
        EXPECT_EQ(Save(next, 8), E_FAIL) << "the child's copy holds the set";
        EXPECT_EQ(next.Error(), EBUSY) << Says(next);
        char c = 0;
        if (childEnds) {
            close(order[1]);
            ASSERT_EQ(waitpid(child, &status, 0), child);
        } else {
            ASSERT_EQ(write(order[1], &c, 1), 1);
            ASSERT_EQ(read(told[0], &c, 1), 1) << "the child did not release its writer";
        }
        EXPECT_EQ(Loaded(), std::vector<double>{}) << "the killed phase decided nothing";
        EXPECT_EQ(Save(next, 8), S_OK) << Says(next);
        EXPECT_EQ(Loaded(), (std::vector<double>{8, 8, 8}));
        if (!childEnds) {
            close(order[1]);
            ASSERT_EQ(waitpid(child, &status, 0), child);
        }
        close(told[0]);
        EXPECT_EQ(Listing(), (std::vector<std::string>{"Teach.tad", "Teach.tas", "Teach.tay"}));
    }
}

// A child forked during a phase holds a copy of it, not the phase: whatever
// it does with the copy (ends it by any road, also in a child of its own,
// writes into it, reads it, saves it, or starts a phase of its own) touches
// no file of the phase, and a save of the copy is refused as lost to the
// child. The set stays the parent's: a second writer is refused, and the
// parent's save keeps its values. Forked from this thread alone and beside
// a second one.
TEST_F(SetWritersTest, AChildsCopyOfAPhaseTouchesNoFileOfIt) {
    using Writer = std::unique_ptr<LearnedSetWriter>;
    static constexpr double kNine[3] = {9, 9, 9};
    const struct {
        const char* name;
        bool (*copy)(Writer&);  // in the child: whether the copy answered as it should
    } cases[] = {
        {"writer released", [](Writer& w) { return w.reset(), true; }},
        {"learned nothing", [](Writer& w) { return w->Discard(), true; }},
        {"saved", [](Writer& w) { return w->Commit(2, kMeta) == E_FAIL && w->Lost() && *w->Why() != 0; }},
        {"values saved",
         [](Writer& w) { return w->CommitValues(2, kMeta, kNine, kNine + 3) == E_FAIL && w->Lost(); }},
        {"values written",
         [](Writer& w) { return w->WriteRecords(0, kNine, kNine + 3) == E_FAIL && w->RecreateData() == E_FAIL; }},
        {"what the phase wrote read",
         [](Writer& w) {
             FileSyncReadData<double> r;
             r.held = w->HeldData();
             return r.ReadHeader(w->Names().partialData) == E_FAIL && r.error == ENOENT;
         }},
        {"a phase of its own",
         [](Writer& w) { return w->Start("TimeBasedTeach", kMeta) == E_FAIL && w->Error() == EBUSY; }},
        {"writer released in the child's own child",
         [](Writer& w) {
             const pid_t grandchild = fork();
             if (grandchild == 0) {
                 w.reset();
                 _exit(0);
             }
             int status = -1;
             return grandchild > 0 && waitpid(grandchild, &status, 0) == grandchild && status == 0;
         }},
    };
    std::vector<double> values(300);
    for (size_t i = 0; i < values.size(); ++i) values[i] = double(i) + 0.5;
    for (const bool threaded : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (threaded ? ", beside a second thread" : ""));
            for (const auto& e : fs::directory_iterator(root)) fs::remove(e.path());
            auto w = std::make_unique<LearnedSetWriter>();
            ASSERT_EQ(w->Configure("Teach.tas"), S_OK);
            ASSERT_EQ(w->Start("TimeBasedTeach", kMeta), S_OK);
            ASSERT_EQ(w->WriteRecords(0, values.data(), values.data() + values.size()), S_OK);
            const auto phase = qxlearned::FolderContents(root);
            std::optional<AsleepThread> second;
            if (threaded) second.emplace();
            HeldChild child([&] { return c.copy(w); });
            EXPECT_TRUE(child.did) << "the child's copy answered otherwise";
            EXPECT_EQ(qxlearned::FilesChanged(phase, qxlearned::FolderContents(root)), "") << "the child's doing";
            EXPECT_EQ(As(geteuid(),
                         [] {
                             LearnedSetWriter b;
                             return Save(b, 8) == E_FAIL && b.Error() == EBUSY;
                         }),
                      0)
                << "a second writer was not refused";
            EXPECT_EQ(w->Commit(1, kMeta), S_OK) << Says(*w);
            EXPECT_EQ(Loaded(), values);
            child.Let();
            EXPECT_EQ(Listing(), (std::vector<std::string>{"Teach.tad", "Teach.tas", "Teach.tay"}));
        }
    }
}

namespace {
// A fork at the k-th file call of a phase (its start, its writes, its save):
// the child does what `copy` says with its copy of the phase's writer and
// ends, while the parent waits in the call; what changed in the folder
// meanwhile is the child's doing.
struct ForkAtACall {
    std::string folder;
    LearnedSetWriter* writer = nullptr;
    void (*copy)(LearnedSetWriter*) = nullptr;
    int at = 0, calls = 0;
    std::string changed;
};
ForkAtACall* g_forkAt = nullptr;
int ForkAtTheCall(FileCall, const char* path) noexcept {
    ForkAtACall& f = *g_forkAt;
    if (++f.calls != f.at) return 0;
    const auto before = qxlearned::FolderContents(f.folder);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        SetFileCallHook(nullptr);
        f.copy(f.writer);
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0) f.changed += "no child; ";
    const std::string changed = qxlearned::FilesChanged(before, qxlearned::FolderContents(f.folder));
    if (!changed.empty()) f.changed += "at " + std::string(path) + ": " + changed;
    return 0;
}
}  // namespace

// A process forks at each file call of a phase in turn, and the child ends
// its copy of the phase's writer there (released, learned nothing) or saves
// it: whatever the call, the child touches no file of the phase (nor of the
// set), and the parent's save keeps its values.
TEST_F(SetWritersTest, AForkAtAnyCallOfAPhaseLeavesItsFilesAlone) {
    static constexpr double kSeven[3] = {7, 7, 7};
    const struct {
        const char* name;
        void (*copy)(LearnedSetWriter*);
    } cases[] = {
        {"writer released", [](LearnedSetWriter* w) { delete w; }},
        {"learned nothing", [](LearnedSetWriter* w) { w->Discard(); }},
        {"saved", [](LearnedSetWriter* w) { w->Commit(2, kMeta); }},
        // Forked before the phase began, the child has no copy of it: a save
        // of values is then its own writer's.
        {"values saved",
         [](LearnedSetWriter* w) {
             if (w->Copied()) w->CommitValues(2, kMeta, kSeven, kSeven + 3);
         }},
    };
    const std::vector<double> five(5, 5.0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (int at = 1;; ++at) {
            for (const auto& e : fs::directory_iterator(root)) fs::remove(e.path());
            LearnedSetWriter first;
            ASSERT_EQ(Save(first, 1), S_OK);
            ForkAtACall f{root, new LearnedSetWriter, c.copy, at, 0, ""};
            g_forkAt = &f;
            SetFileCallHook(ForkAtTheCall);
            HRESULT hr = f.writer->Configure("Teach.tas");
            if (hr >= 0) hr = f.writer->Start("TimeBasedTeach", kMeta);
            if (hr >= 0) hr = f.writer->WriteRecords(0, five.data(), five.data() + five.size());
            if (hr >= 0) hr = f.writer->Commit(1, kMeta);
            SetFileCallHook(nullptr);
            g_forkAt = nullptr;
            delete f.writer;
            EXPECT_EQ(f.changed, "") << "forked at call " << at;
            EXPECT_EQ(hr, S_OK) << "forked at call " << at;
            EXPECT_EQ(Loaded(), five) << "forked at call " << at;
            if (f.calls < at) break;
        }
    }
}

// Another user's file locked at the record file's name (a phase of that
// user, or a squat in a folder others may write) refuses a phase of root
// and of a user, naming another user's file; the set loads all the same,
// and once the lock goes, root takes the set over while a user is told the
// file may have been planted.
TEST_F(SetWritersTest, AnotherUsersLockedFileRefusesAPhaseButNoLoad) {
    if (geteuid() != 0) GTEST_SKIP() << "two users need root";
    for (const uid_t victim : {uid_t{0}, kNobody}) {
        SCOPED_TRACE(victim == 0 ? "root's set" : "nobody's set");
        for (const auto& e : fs::directory_iterator(root)) fs::remove(e.path());
        const auto save = [](double v, bool* planted) {
            LearnedSetWriter w;
            const HRESULT hr = Save(w, v);
            *planted = std::string(w.Why()).find("another user's file") != std::string::npos &&
                       (w.Error() == EBUSY || w.Error() == EPERM);
            return hr == S_OK;
        };
        ASSERT_EQ(As(victim, [&] {
                      bool planted;
                      return save(1, &planted);
                  }),
                  0);
        const uid_t squatter = victim == 0 ? kNobody : kOtherUser;
        const std::string record = root + "/Teach.partial.commit";
        HeldAs squat(squatter, [&] {
            const int fd = open(record.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
            return fd >= 0 && flock(fd, LOCK_EX) == 0;
        });
        ASSERT_TRUE(squat.did);
        EXPECT_EQ(As(victim, [&] {
                      bool planted = false;
                      return !save(2, &planted) && planted;
                  }),
                  0)
            << "refused, naming another user's file";
        EXPECT_EQ(As(victim, [] { return Loaded() == std::vector<double>{1, 1, 1}; }), 0) << "the load is not stopped";
        squat.Let();
        // The lock gone, the file stays: root removes it, a user cannot.
        EXPECT_EQ(As(victim, [&] {
                      bool planted = false;
                      return save(3, &planted) ? victim == 0 : planted;
                  }),
                  0);
        EXPECT_EQ(As(victim, [&] { return Loaded() == std::vector<double>(3, victim == 0 ? 3 : 1); }), 0);
    }
}

namespace {
// A save killed at its first move: its whole record stands beside the set.
int KillAtTheFirstMove(FileCall call, const char* path) noexcept {
    const size_t n = std::strlen(path);
    if (call == FileCall::Rename && n >= 12 && std::strcmp(path + n - 12, ".partial.tad") == 0) raise(SIGKILL);
    return 0;
}
}  // namespace

// In a folder of the user's own, what a killed process of the user left at
// the record's names (its phase's file, or a whole record of its save) is
// the user's alone: another user cannot open it to hold its lock, so the
// user's next phase starts and the next load completes the save, rather
// than waiting for another user's lock.
TEST_F(SetWritersTest, NoOtherUserHoldsTheLockOfAUsersRecord) {
    if (geteuid() != 0) GTEST_SKIP() << "two users need root";
    for (const bool saved : {false, true}) {
        for (const uid_t victim : {uid_t{0}, kNobody}) {
            SCOPED_TRACE(std::string(saved ? "a save killed after its record" : "a phase killed") +
                         (victim == 0 ? ", root's set" : ", nobody's set"));
            for (const auto& e : fs::directory_iterator(root)) fs::remove(e.path());
            ASSERT_EQ(chown(root.c_str(), victim, victim), 0);
            ASSERT_EQ(chmod(root.c_str(), 0755), 0);
            ASSERT_EQ(As(victim, [] {
                          LearnedSetWriter w;
                          return Save(w, 1) == S_OK;
                      }),
                      0);
            EXPECT_EQ(As(victim,
                         [saved] {
                             LearnedSetWriter w;
                             const double two[3] = {2, 2, 2};
                             if (w.Configure("Teach.tas") != S_OK || w.Start("TimeBasedTeach", kMeta) != S_OK)
                                 return false;
                             if (!saved) raise(SIGKILL);
                             SetFileCallHook(KillAtTheFirstMove);
                             w.CommitValues(1, kMeta, two, two + 3);
                             return false;
                         }),
                      -1)
                << "not killed";
            const std::string left = root + (saved ? "/Teach.commit" : "/Teach.partial.commit");
            ASSERT_TRUE(fs::exists(left));
            HeldAs other(victim == 0 ? kNobody : kOtherUser, [&] {
                const int fd = open(left.c_str(), O_RDONLY);
                return fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0;
            });
            EXPECT_FALSE(other.did) << "another user holds the lock of the user's record file";
            EXPECT_EQ(As(victim, [saved] { return Loaded() == std::vector<double>(3, saved ? 2 : 1); }), 0);
            EXPECT_EQ(As(victim,
                         [] {
                             LearnedSetWriter w;
                             return Save(w, 3) == S_OK;
                         }),
                      0);
        }
    }
}

// A phase that fills the disk: the record's room was taken at the phase's
// start, so the save keeps every value written whole. On a small file
// system of its own, in a mount namespace of a child's own (root only).
TEST(SetRoomTest, AFullDiskStillSavesTheValuesWrittenWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "a file system of its own needs root";
    char pattern[] = "/tmp/qxroomXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k") != 0)
            _exit(77);
        if (SetLearnedDataRoot(folder.c_str()) != S_OK) _exit(1);
        LearnedSetWriter w;
        const TeachMetadata meta{true, 2, 1, 0, kTeachTypePath};
        if (w.Configure("Teach.tas") != S_OK || w.Start("TimeBasedTeach", meta) != S_OK) _exit(2);
        // Every block taken.
        const int fill = open((folder + "/fill").c_str(), O_WRONLY | O_CREAT, 0600);
        static const char block[4096] = {};
        while (write(fill, block, sizeof block) > 0) {
        }
        close(fill);
        double values[100];
        for (int i = 0; i < 100; ++i) values[i] = i;
        uint64_t whole = 0;
        while (w.WriteRecords(whole, values, values + 100) == S_OK) whole += 100;
        if (whole == 0) _exit(3);
        if (w.Commit(1, TeachMetadata{true, 2, 1, whole, kTeachTypePath}) != S_OK) _exit(4);
        LearnedSetReader r;
        if (r.LoadTaughtPath(w.Names()) != S_OK || r.StoredValues() != whole) _exit(5);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    fs::remove_all(folder);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace and small file system here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: not started, 3: no value written, 4: not saved, 5: not all loaded";
}

// New files that repeat a loaded set's identity, given its inode numbers
// back (ext4 hands a freed number to the next file) with the loaded files'
// sizes and times (what saves within one second leave where times are
// whole seconds, as on ext4 with 128-byte inodes; set here so that no clock
// decides): two saves after the load; a save after an older set was put
// back (its time far ahead, as a set from a machine whose clock is: the
// save after it and the one after the older set both write one tick more);
// a save after the set was removed (its time the loaded set's, as an
// earlier run's clock gives); a description replaced alone, not by a save.
// A read through the load is refused as replaced, never answered with the
// new file's content, and the set is taken anew as it stands. On a file
// system of its own in a child's mount namespace (root only): ext4 made
// with 128-byte inodes where one can be made, and tmpfs.
TEST(SetIdentityTest, NewFilesRepeatingALoadedSetsIdentityAreToldApart) {
    if (geteuid() != 0) GTEST_SKIP() << "a file system of its own needs root";
    const auto tool = [](const char* name) -> std::string {
        for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"})
            if (access((std::string(dir) + name).c_str(), X_OK) == 0) return std::string(dir) + name;
        return "";
    };
    const std::string mkfs = tool("mkfs.ext4"), mountTool = tool("mount");
    enum Exit { kPassed = 0, kNotReused = 10, kCannot = 77 };
    enum class Way { TwoSaves, OlderSetPutBack, SetRemoved, DescriptionAlone };
    constexpr uint64_t kAhead = uint64_t(1) << 62;  // a save time far ahead of any clock
    int ran = 0;
    for (const bool ext4 : {true, false}) {
        for (const Way way : {Way::TwoSaves, Way::OlderSetPutBack, Way::SetRemoved, Way::DescriptionAlone}) {
            SCOPED_TRACE(testing::Message() << (ext4 ? "ext4 with 128-byte inodes" : "tmpfs") << ", way "
                                            << static_cast<int>(way));
            if (ext4 && (mkfs.empty() || mountTool.empty())) continue;
            char pattern[] = "/tmp/qxidentityXXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            const std::string folder = pattern, image = folder + "/image", root = folder + "/set";
            ASSERT_EQ(mkdir(root.c_str(), 0700), 0);
            std::fflush(nullptr);
            const pid_t child = fork();
            if (child == 0) {
                alarm(120);
                if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    _exit(kCannot);
                if (ext4) {
                    const std::string make = mkfs + " -q -F -I 128 " + image + " 16M >/dev/null 2>&1";
                    const std::string loop = mountTool + " -o loop " + image + " " + root + " >/dev/null 2>&1";
                    if (std::system(make.c_str()) != 0 || std::system(loop.c_str()) != 0) _exit(kCannot);
                } else if (mount("tmpfs", root.c_str(), "tmpfs", 0, "size=4m") != 0) {
                    _exit(kCannot);
                }
                if (SetLearnedDataRoot(root.c_str()) != S_OK) _exit(1);
                const std::string kept = root + "/kept";
                if (mkdir(kept.c_str(), 0700) != 0) _exit(1);
                const TeachMetadata meta{true, 2, 1, 3000, kTeachTypePath};
                const auto save = [&](double v, uint64_t time) {
                    LearnedSetWriter w;
                    const std::vector<double> values(3000, v);
                    return w.Configure("Teach.tas") == S_OK && w.Start("TimeBasedTeach", meta) == S_OK &&
                           w.CommitValues(time, meta, values.data(), values.data() + values.size()) == S_OK;
                };
                SetNames names;
                if (names.MakeResolved("Teach.tas") != S_OK) _exit(1);
                const char* files[3] = {names.description, names.symbolic, names.data};
                const char* base[3] = {"/Teach.tad", "/Teach.tas", "/Teach.tay"};
                if (way == Way::OlderSetPutBack) {
                    if (!save(5.0, kAhead)) _exit(2);
                    for (int i = 0; i < 3; ++i)
                        if (link(files[i], (kept + base[i]).c_str()) != 0) _exit(2);
                }
                LearnedSetReader r;
                if (!save(1.0, 1) || r.LoadTaughtPath(names) != S_OK) _exit(2);
                struct stat loaded[3];
                for (int i = 0; i < 3; ++i)
                    if (stat(files[i], &loaded[i]) != 0) _exit(2);
                std::string description;
                switch (way) {
                    case Way::TwoSaves:
                        if (!save(2.0, 1) || !save(3.0, 1)) _exit(3);
                        break;
                    case Way::OlderSetPutBack:
                        for (int i = 0; i < 3; ++i)
                            if (rename((kept + base[i]).c_str(), files[i]) != 0) _exit(3);
                        if (!save(3.0, 1)) _exit(3);
                        break;
                    case Way::SetRemoved:
                        for (const char* file : files)
                            if (unlink(file) != 0) _exit(3);
                        if (!save(3.0, 1)) _exit(3);
                        break;
                    case Way::DescriptionAlone: {
                        // The same description taught in another mode, a new file at its name.
                        description.assign(std::istreambuf_iterator<char>(
                                               std::ifstream(files[0], std::ios::binary).rdbuf()),
                                           {});
                        const size_t at = description.find("\"teachMode\":2");
                        if (at == std::string::npos) _exit(3);
                        // Numbers freed before the description's are taken first.
                        for (int n = 0;; ++n) {
                            const std::string filler = root + "/filler" + std::to_string(n);
                            std::ofstream{filler};
                            struct stat st;
                            if (n == 64 || stat(filler.c_str(), &st) != 0) _exit(3);
                            if (st.st_ino > loaded[0].st_ino) break;
                        }
                        if (unlink(files[0]) != 0) _exit(3);
                        description[at + 12] = '3';
                        std::ofstream(files[0], std::ios::binary) << description;
                        break;
                    }
                }
                bool reused = true;
                for (int i = 0; i < 3; ++i) {
                    const struct timespec times[2] = {loaded[i].st_atim, loaded[i].st_mtim};
                    struct stat now;
                    if (utimensat(AT_FDCWD, files[i], times, 0) != 0 || stat(files[i], &now) != 0) _exit(3);
                    reused = reused && now.st_ino == loaded[i].st_ino && now.st_size == loaded[i].st_size &&
                             now.st_mtim.tv_sec == loaded[i].st_mtim.tv_sec &&
                             now.st_mtim.tv_nsec == loaded[i].st_mtim.tv_nsec;
                }
                std::vector<double> got(3000, 0.0);
                if (way == Way::DescriptionAlone) {
                    // Read through the load: the new file's mode would come.
                    if (r.description.Read(names.description) == S_OK) _exit(4);
                    if (r.description.error != ESTALE) _exit(5);
                    if (r.ReloadTaughtPath(names) != S_OK || r.description.teachMode != 3) _exit(6);
                } else {
                    const HRESULT read = r.data.ReadRecords(names.data, 0, got.data(), got.data() + got.size());
                    if (read == S_OK) _exit(4);  // the values of another save through the load's identity
                    if (r.data.error != ESTALE || !r.DataChanged(names)) _exit(5);
                    if (r.ReloadTaughtPath(names) != S_OK ||
                        r.data.ReadRecords(names.data, 0, got.data(), got.data() + got.size()) != S_OK ||
                        got != std::vector<double>(3000, 3.0))
                        _exit(6);
                }
                _exit(reused ? kPassed : kNotReused);
            }
            ASSERT_GT(child, 0);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            fs::remove_all(folder);
            ASSERT_TRUE(WIFEXITED(status)) << status;
            const int code = WEXITSTATUS(status);
            if (code == kCannot) continue;
            ++ran;
            // ext4 gives the numbers back: the case is met there; tmpfs may not.
            if (ext4) {
                EXPECT_EQ(code, kPassed) << "10: no inode number given back; 4: the new file read through the load";
            } else {
                EXPECT_TRUE(code == kPassed || code == kNotReused) << code;
            }
        }
    }
    if (ran == 0) GTEST_SKIP() << "no mount namespace, loop device or mkfs.ext4 here";
}

namespace {
// A save made by hand, one step at a time as a save makes them: the record
// written (whole, under a name of its own, then renamed), the description,
// symbolic and data files moved, the record removed. Raw calls: the hook
// that makes the steps sees none of them.
struct HandSave {
    const SetNames* names = nullptr;
    int done = 0;
    bool Next() {
        const SetNames& n = *names;
        switch (done++) {
            case 0: {
                const int fd = ::open(n.partialCommit, O_WRONLY | O_CREAT | O_TRUNC, 0600);
                const bool ok = fd >= 0 && ::write(fd, kCommitRecordText, sizeof kCommitRecordText - 1) ==
                                               static_cast<ssize_t>(sizeof kCommitRecordText - 1);
                if (fd >= 0) ::close(fd);
                return ok && ::rename(n.partialCommit, n.commit) == 0;
            }
            case 1: return ::rename(n.partialDescription, n.description) == 0;
            case 2: return ::rename(n.partialSymbolic, n.symbolic) == 0;
            case 3: return ::rename(n.partialData, n.data) == 0;
            case 4: return ::unlink(n.commit) == 0;
            default: done = 5; return true;
        }
    }
    bool Finished() const { return done >= 5; }
};
struct Racing {
    HandSave save;
    int calls = 0, from = 0, locks = 0;
    bool allAtOnce = false, failed = false;
};
Racing* g_racing = nullptr;
int StepAtEachCall(FileCall call, const char* /*path*/) noexcept {
    Racing& r = *g_racing;
    if (call == FileCall::Lock) ++r.locks;
    if (r.calls++ < r.from) return 0;
    do {
        if (!r.save.Finished() && !r.save.Next()) r.failed = true;
    } while (r.allAtOnce && !r.save.Finished());
    return 0;
}
}  // namespace

// The start of an envelope's run taking its set (ReloadTaughtPath) while a
// save moves it: the save's steps made from each of the start's file calls
// on, one at each call or all at once, for a reader that played the old set
// and for one that took none. The start takes the old set whole, the new
// one whole, or nothing (0x80004005, Unreadable), never a mix of the two (a
// mix fails the check of the layouts: the two sets' symbols differ), and
// takes no lock; the start after the save takes the new set whole.
TEST(LearnedSetRunStart, ARunsStartRacingASaveTakesOneSetWhole) {
    const std::string pattern = MemoryRoot();
    ASSERT_FALSE(pattern.empty());
    const auto save = [](const char* symbol, double v, uint64_t n) {
        LearnedSetWriter w;
        const std::vector<double> values(n, v);
        const TeachMetadata meta{true, 2, 1, n, kTeachTypePath};
        return w.Configure("Teach.tas") == S_OK && w.Start(symbol, meta) == S_OK &&
               w.CommitValues(1, meta, values.data(), values.data() + n) == S_OK;
    };
    SetNames names;
    ASSERT_EQ(names.MakeResolved("Teach.tas"), S_OK);
    // The new set's files, laid at the partial names before each race.
    ASSERT_TRUE(save("OtherTeach", 2.0, 5));
    std::vector<std::string> fresh;
    for (const char* file : {names.description, names.symbolic, names.data}) {
        std::ifstream in(file, std::ios::binary);
        fresh.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Which set the reader took: 1 the old, 2 the new, 0 a mix or a read failed.
    const auto taken = [&](LearnedSetReader& r) {
        std::vector<double> v(r.StoredValues());
        if (v.empty() || r.data.ReadRecords(names.data, 0, v.data(), v.data() + v.size()) < 0) return -1;
        const std::string symbol = r.symbolic.symbolName.c_str();
        if (symbol == "TimeBasedTeach" && r.description.numValues == 3 && v == std::vector<double>(3, 1.0)) return 1;
        if (symbol == "OtherTeach" && r.description.numValues == 5 && v == std::vector<double>(5, 2.0)) return 2;
        return 0;
    };
    Racing racing;
    g_racing = &racing;
    int outcomes[3] = {};  // old, new, nothing
    for (const bool allAtOnce : {false, true}) {
        for (const bool played : {true, false}) {
            for (int from = 0;; ++from) {
                SCOPED_TRACE(testing::Message() << (allAtOnce ? "all at once" : "a step a call") << ", "
                                                << (played ? "old set played" : "none taken") << ", from call "
                                                << from);
                ASSERT_TRUE(save("TimeBasedTeach", 1.0, 3));
                LearnedSetReader r;
                if (played) {
                    ASSERT_EQ(r.LoadTaughtPath(names), S_OK);
                }
                const char* partials[3] = {names.partialDescription, names.partialSymbolic, names.partialData};
                for (int i = 0; i < 3; ++i)
                    std::ofstream(partials[i], std::ios::binary).write(fresh[i].data(),
                                                                        static_cast<std::streamsize>(fresh[i].size()));
                racing = Racing{};
                racing.save.names = &names;
                racing.from = from;
                racing.allAtOnce = allAtOnce;
                SetFileCallHook(StepAtEachCall);
                const HRESULT hr = r.ReloadTaughtPath(names);
                SetFileCallHook(nullptr);
                const bool reached = racing.save.done > 0;
                ASSERT_FALSE(racing.failed);
                EXPECT_EQ(racing.locks, 0);
                if (hr == S_OK) {
                    const int which = taken(r);
                    // A read after the start may find the set replaced since: the run ends there.
                    EXPECT_TRUE(which == 1 || which == 2 || (which == -1 && r.data.error == ESTALE)) << which;
                    if (which > 0) ++outcomes[which - 1];
                } else {
                    EXPECT_EQ(hr, E_FAIL) << std::hex << hr;
                    EXPECT_TRUE(r.Unreadable());
                    ++outcomes[2];
                }
                while (!racing.save.Finished()) ASSERT_TRUE(racing.save.Next());
                ASSERT_EQ(r.ReloadTaughtPath(names), S_OK);
                EXPECT_EQ(taken(r), 2) << "the start after the save";
                if (!reached) break;  // the start made fewer calls than this
            }
        }
    }
    g_racing = nullptr;
    EXPECT_GT(outcomes[0], 0);
    EXPECT_GT(outcomes[1], 0);
    EXPECT_GT(outcomes[2], 0);
    SetLearnedDataRoot(nullptr);
    fs::remove_all(pattern);
}

namespace {
int g_failAt = -1, g_calls = 0;
int FailOneCall(FileCall, const char*) noexcept { return g_calls++ == g_failAt ? EIO : 0; }
}  // namespace

// The start of an envelope's run whose file calls fail, one at each try (a
// save time, a handle, a status or a record that cannot be read now), for the
// set it played before and for one saved since: it takes the set whole or
// answers with the read's code that it cannot be read now, never that it is
// no taught path nor another set, and the next start takes the set.
TEST(LearnedSetRunStart, ARunsStartWhoseReadsFailTakesTheSetOrNothing) {
    const std::string root = MemoryRoot();
    ASSERT_FALSE(root.empty());
    const auto save = [](double v) {
        LearnedSetWriter w;
        const double values[3] = {v, v, v};
        const TeachMetadata meta{true, 2, 1, 3, kTeachTypePath};
        return w.Configure("Teach.tas") == S_OK && w.Start("TimeBasedTeach", meta) == S_OK &&
               w.CommitValues(1, meta, values, values + 3) == S_OK;
    };
    SetNames names;
    ASSERT_EQ(names.MakeResolved("Teach.tas"), S_OK);
    const auto plays = [&](LearnedSetReader& r, double v) {
        double got[4] = {};
        return r.data.ReadRecords(names.data, 0, got, got + 4) == S_OK && r.data.lastRead == 3 && got[0] == v &&
               got[2] == v;
    };
    for (const bool savedSince : {false, true}) {
        for (int at = 0;; ++at) {
            SCOPED_TRACE(testing::Message() << (savedSince ? "saved since" : "played before") << ", call " << at);
            ASSERT_TRUE(save(1.0));
            LearnedSetReader r;
            ASSERT_EQ(r.LoadTaughtPath(names), S_OK);
            if (savedSince) {
                ASSERT_TRUE(save(2.0));
            }
            const double want = savedSince ? 2.0 : 1.0;
            g_calls = 0;
            g_failAt = at;
            SetFileCallHook(FailOneCall);
            const HRESULT hr = r.ReloadTaughtPath(names);
            SetFileCallHook(nullptr);
            if (hr == S_OK) {
                EXPECT_TRUE(plays(r, want));
            } else {
                EXPECT_TRUE(hr < 0 && r.Unreadable()) << std::hex << hr;
                ASSERT_EQ(r.ReloadTaughtPath(names), S_OK);
                EXPECT_TRUE(plays(r, want));
            }
            if (g_calls <= at) break;  // no call failed: every one has been
        }
    }
    SetLearnedDataRoot(nullptr);
    fs::remove_all(root);
}

// A set's files written over in place with the bytes of a set saved in the
// same cycle elsewhere (the same save time and sizes), their times set back
// to those loaded, as `cp -p` from that set leaves them: a read through the
// load is refused as another file (the change time a write leaves cannot be
// set back), and the set is taken anew as it stands.
TEST(LearnedSetRunStart, ASetCopiedOverInPlaceIsNotReadAsTheOneLoaded) {
    const std::string root = MemoryRoot();
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(mkdir((root + "/other").c_str(), 0700), 0);
    const TeachMetadata meta{true, 2, 1, 3, kTeachTypePath};
    const auto save = [&](const char* path, double v) {
        LearnedSetWriter w;
        const double values[3] = {v, v, v};
        return w.Configure(path) == S_OK && w.Start("TimeBasedTeach", meta) == S_OK &&
               w.CommitValues(1, meta, values, values + 3) == S_OK;
    };
    ASSERT_TRUE(save("Teach.tas", 1.0));
    ASSERT_TRUE(save("other/Teach.tas", 3.0));
    SetNames names, other;
    ASSERT_EQ(names.MakeResolved("Teach.tas"), S_OK);
    ASSERT_EQ(other.MakeResolved("other/Teach.tas"), S_OK);
    LearnedSetReader r;
    ASSERT_EQ(r.LoadTaughtPath(names), S_OK);
    const char* files[3] = {names.description, names.symbolic, names.data};
    const char* from[3] = {other.description, other.symbolic, other.data};
    bool changed = false;
    for (int i = 0; i < 3; ++i) {
        struct stat loaded, now;
        ASSERT_EQ(stat(files[i], &loaded), 0);
        std::ifstream in(from[i], std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const int fd = open(files[i], O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        const struct timespec times[2] = {loaded.st_atim, loaded.st_mtim};
        ASSERT_EQ(futimens(fd, times), 0);
        close(fd);
        ASSERT_EQ(stat(files[i], &now), 0);
        ASSERT_TRUE(now.st_ino == loaded.st_ino && now.st_size == loaded.st_size &&
                    now.st_mtim.tv_sec == loaded.st_mtim.tv_sec && now.st_mtim.tv_nsec == loaded.st_mtim.tv_nsec);
        changed = changed || now.st_ctim.tv_sec != loaded.st_ctim.tv_sec ||
                  now.st_ctim.tv_nsec != loaded.st_ctim.tv_nsec;
    }
    double got[3] = {};
    const HRESULT read = r.data.ReadRecords(names.data, 0, got, got + 3);
    const int error = r.data.error;
    double again[3] = {};
    const bool taken = r.ReloadTaughtPath(names) == S_OK && r.data.ReadRecords(names.data, 0, again, again + 3) == S_OK;
    SetLearnedDataRoot(nullptr);
    fs::remove_all(root);
    if (!changed) GTEST_SKIP() << "the file system's change times did not move";
    EXPECT_EQ(read, E_FAIL) << "the copied values read as the loaded set's: " << got[0];
    EXPECT_EQ(error, ESTALE);
    EXPECT_TRUE(taken);
    EXPECT_EQ(again[2], 3.0);
}

// A save's time follows that of the set it replaces, so that a data file a
// load noted is never repeated by a later save: the time given where it is
// later, else one tick after the set's; the largest time there is cannot be
// followed (no module writes it).
TEST_F(SetWritersTest, ASavesTimeFollowsTheSets) {
    struct Case {
        bool set;
        uint64_t before, given, saved;
    } cases[] = {
        {false, 0, 7, 7},  {true, 5, 7, 7},   {true, 7, 7, 8}, {true, 9, 7, 10},
        {true, UINT64_MAX - 1, 7, UINT64_MAX}, {true, UINT64_MAX, 7, 7},
    };
    const auto saveAt = [](uint64_t time) {
        LearnedSetWriter w;
        const double values[3] = {1, 2, 3};
        return w.Configure("Teach.tas") == S_OK && w.Start("TimeBasedTeach", kMeta) == S_OK &&
               w.CommitValues(time, kMeta, values, values + 3) == S_OK;
    };
    SetNames names;
    ASSERT_EQ(names.MakeResolved("Teach.tas"), S_OK);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.before << " then " << c.given);
        for (const char* file : {names.description, names.symbolic, names.data}) fs::remove(file);
        if (c.set) {
            ASSERT_TRUE(saveAt(c.before));
        }
        ASSERT_TRUE(saveAt(c.given));
        FileSyncReadData<double> data;
        ASSERT_EQ(data.ReadHeader(names.data), S_OK);
        EXPECT_EQ(data.header.saveTime, c.saved);
    }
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
