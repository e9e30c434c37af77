// Regression sets whose files come from two different commits (a crash
// between the commit's renames) are refused by every regression reader;
// the fitting module then learns from scratch.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <random>
#include <thread>

#include "tests/learning/forkchild.h"
#include "tests/learning/regressionfixture.h"

namespace qxregression {
namespace {

using Samples = std::vector<std::pair<std::vector<double>, double>>;
const Samples kThreeChannels = {{{1, 1, 1}, 2}, {{2, 3, 4}, 9}, {{1, 0, 2}, 4}};
const Samples kTwoChannels = {{{1, 2}, 5}, {{3, 1}, 6}, {{2, 2}, 7}};
const Samples kFourChannels = {{{1, 2, 3, 4}, 10}, {{2, 1, 0, 3}, 6}, {{0, 1, 1, 1}, 3}};
constexpr uint32_t kSetEvent = 0x300C;

// Armed in a child: it stops itself right before move n (from 1) of its
// own, so that the parent can kill it at a known point. 0: never.
int g_stopBeforeRename = 0;
int g_renames = 0;

class RegressionSetTest : public RegressionTest {
protected:
    // A child learns B and commits it over the set in place; the parent kills
    // it once it stopped before rename stopBefore of the commit, or, with
    // stopBefore 0, after delayUs microseconds. False when the child ended
    // by itself without stopping.
    bool KillCommit(int stopBefore, long delayUs) {
        int ready[2];
        EXPECT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        EXPECT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            Fitting* m = MakeFitting(2, 0);
            bool ok = GoTo(m, QX_STATE_OP) == S_OK;
            for (const auto& [x, y] : kTwoChannels) ok = ok && Sample(m, x, y) == S_OK;
            g_stopBeforeRename = stopBefore;
            const char go = ok ? 1 : 0;
            ok = write(ready[1], &go, 1) == 1 && ok;
            ok = GoTo(m, QX_STATE_SAFEOP) == S_OK && ok;
            _exit(ok ? 0 : 1);
        }
        close(ready[1]);
        char go = 0;
        EXPECT_EQ(read(ready[0], &go, 1), 1);
        close(ready[0]);
        EXPECT_EQ(go, 1) << "the child learned B";
        int status = 0;
        bool stopped = true;
        if (stopBefore > 0) {
            EXPECT_EQ(waitpid(child, &status, WUNTRACED), child);
            stopped = WIFSTOPPED(status);
        } else {
            std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
        }
        ::kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return stopped;
    }

    using Files = std::vector<std::vector<uint8_t>>;
    void Restore(const Files& f) {
        for (const char* ext : {".partial.tas", ".partial.tad", ".partial.tay", ".commit"})
            std::filesystem::remove(At(ext));
        WriteBytes(At(".tas"), f[0]);
        WriteBytes(At(".tad"), f[1]);
        WriteBytes(At(".tay"), f[2]);
    }
    static std::vector<double> Stored(const Files& f) { return Doubles(f[2].data() + 40, (f[2].size() - 40) / 8); }
    // An inference module that had its event logger once, given the set's
    // path while `hook` sees the file calls of its load.
    Inference* GivenPath(QxOrvantaKernelFileIo::FileCallHook hook) {
        Inference* m = Make<Inference>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
        QxOrvantaKernelFileIo::SetFileCallHook(hook);
        SetPath(Com(m), kDefaultRegressionPath);
        QxOrvantaKernelFileIo::SetFileCallHook(nullptr);
        return m;
    }
};

// Each mixed set is refused by both readers: the inference module stays
// unconfigured; the fitting module goes to OP all the same, says once that
// the stored set was not used and learns as from an empty start, and its
// save then replaces the mixed set with one that loads.
TEST_F(RegressionSetTest, FilesOfTwoCommitsDoNotLoad) {
    LearnSet(3, kThreeChannels);
    const Files three = Finals();
    LearnSet(4, kFourChannels);
    const Files four = Finals();
    ASSERT_EQ(three[0], four[0]) << "the symbolic files of both commits are alike";
    struct Case {
        const char* what;
        const Files& description;  // .tas and .tad from here
        const Files& data;         // .tay from here
        uint32_t n;                // the description's channel count
        const Samples& samples;
        bool loads;
    } cases[] = {
        {"a consistent set", four, four, 4, kFourChannels, true},
        {"an N = 4 description beside N = 3 data", four, three, 4, kFourChannels, false},
        {"an N = 3 description beside N = 4 data", three, four, 3, kThreeChannels, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Restore({c.description[0], c.description[1], c.data[2]});
        // A module that had its event logger once (INIT has none to report through).
        Inference* m = Make<Inference>();
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
        host.logger.Clear();
        EXPECT_EQ(SetPath(Com(m), kDefaultRegressionPath), S_OK);
        EXPECT_EQ(m->Algorithm().IsConfigured(), c.loads);
        if (c.loads) {
            EXPECT_EQ(Coefficients(m), Stored(c.data));
        } else {
            EXPECT_FALSE(Configured(Com(m)));
            EXPECT_EQ(Reports(kSetEvent), 1);
        }
        Remove(m);

        host.logger.Clear();
        Fitting* f = MakeFitting(c.n, 1);
        ASSERT_EQ(GoTo(f, QX_STATE_OP), S_OK);
        EXPECT_TRUE(Configured(Com(f)));
        EXPECT_EQ(f->Algorithm().Started(), c.loads);
        if (c.loads) {
            EXPECT_EQ(Coefficients(f), Stored(c.data));
            EXPECT_EQ(Reports(kSetEvent), 0);
            Remove(f);
            continue;
        }
        EXPECT_EQ(Reports(kSetEvent), 1) << "the stored set was not used";
        EXPECT_EQ(Coefficients(f), std::vector<double>(c.n + 1, 0.0));
        // Step by step what a model learning from nothing gives.
        QxOrvantaLibrary::LinearRegressionFitting empty;
        ASSERT_EQ(empty.SetupMemory(c.n), S_OK);
        empty.Configure(true, 0.1, 1);
        for (const auto& [x, y] : c.samples) {
            ASSERT_EQ(Sample(f, x, y), S_OK);
            uint8_t updated = 0;
            double prediction = 0, squaredError = 0;
            std::vector<double> b(c.n + 1);
            ASSERT_EQ(empty.Execute(x, true, y, &updated, &prediction, &squaredError, b), S_OK);
            const RegressionFittingOutputs out = Outputs(f);
            EXPECT_EQ(out.updated, updated);
            EXPECT_EQ(Bits(out.prediction), Bits(prediction));
            EXPECT_EQ(Bits(out.squaredError), Bits(squaredError));
            EXPECT_EQ(Coefficients(f), b);
        }
        const std::vector<double> learned = Coefficients(f);
        ASSERT_EQ(GoTo(f, QX_STATE_SAFEOP), S_OK);
        Remove(f);
        EXPECT_EQ(Stored(Finals()), learned) << "the save replaced the mixed set";
        Inference* again = LoadInference(1);
        EXPECT_TRUE(again->Algorithm().IsConfigured());
        EXPECT_EQ(again->Algorithm().Channels(), c.n);
        Remove(again);
    }
}

// A stored coefficient damaged into NaN: the path is taken and the set
// reported, but nothing of it is kept, so Configure still succeeds.
TEST_F(RegressionSetTest, ADamagedCoefficientIsNotKept) {
    LearnSet(3, kThreeChannels);
    Files damaged = Finals();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::memcpy(damaged[2].data() + 40 + 8 * 2, &nan, sizeof nan);
    Restore(damaged);
    Inference* m = Make<Inference>();
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
    host.logger.Clear();
    EXPECT_EQ(SetPath(Com(m), kDefaultRegressionPath), S_OK);
    EXPECT_EQ(Reports(0x2024), 1) << "the value the set holds is refused";
    EXPECT_EQ(Coefficients(m), std::vector<double>(4, 0.0));
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(m->Configure(), S_OK);
    EXPECT_TRUE(Configured(Com(m)));
    Remove(m);
}

// A child learns set B (two channels) and commits it over set A (three);
// the parent kills it during the commit. The commit renames description,
// symbolic and data file one by one, so a kill between the first and the
// last rename leaves files of both commits side by side; its record beside
// them makes the next load complete the commit: B, never a mixed model.
TEST_F(RegressionSetTest, AKilledCommitLeavesANoMixedModel) {
    LearnSet(3, kThreeChannels);
    const Files a = Finals();
    // One commit of B, timed, gives B's model and the span to kill in.
    Fitting* timed = MakeFitting(2, 0);
    ASSERT_EQ(GoTo(timed, QX_STATE_OP), S_OK);
    for (const auto& [x, y] : kTwoChannels) ASSERT_EQ(Sample(timed, x, y), S_OK);
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(GoTo(timed, QX_STATE_SAFEOP), S_OK);
    const auto commit = std::chrono::steady_clock::now() - t0;
    Remove(timed);
    const Files b = Finals();
    const std::vector<double> modelA = Stored(a), modelB = Stored(b);
    ASSERT_EQ(modelB.size(), 3u);
    ASSERT_NE(a[1], b[1]) << "the descriptions tell the commits apart";
    ASSERT_NE(a[2], b[2]) << "so do the data files";
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(commit * 3 / 2).count() + 50;

    // Which files a kill left, each commit's data file taken without its save
    // time; a mixed set has B's description beside A's data.
    enum Left { kLeftA, kLeftB, kMixed, kOther };
    auto undated = [](Files f) {
        if (f[2].size() >= 40) std::fill(f[2].begin() + 32, f[2].begin() + 40, uint8_t{0});
        return f;
    };
    auto left = [&] {
        const Files f = undated(Finals()), fa = undated(a), fb = undated(b);
        if (f == fa) return kLeftA;
        if (f == fb) return kLeftB;
        return f[1] == fb[1] && f[2] == fa[2] ? kMixed : kOther;
    };
    // What a reader makes of them: A, B, or nothing (an empty model).
    // Loading completes a commit cut between its renames.
    auto load = [&] {
        Inference* m = Make<Inference>();
        EXPECT_EQ(SetPath(Com(m), kDefaultRegressionPath), S_OK);
        const std::vector<double> loaded = m->Algorithm().IsConfigured() ? Coefficients(m) : std::vector<double>{};
        Remove(m);
        return loaded;
    };

    // Kills at known points: before the first rename (the commit's record
    // written), and twice inside the window; the next load completes the
    // commit each time. A child that ends by itself never reached that rename.
    const struct {
        int stopBefore;
        Left left;
    } points[] = {{1, kLeftA}, {2, kMixed}, {3, kMixed}};
    for (const auto& p : points) {
        SCOPED_TRACE(::testing::Message() << "killed before rename " << p.stopBefore);
        Restore(a);
        ASSERT_TRUE(KillCommit(p.stopBefore, 0)) << "the commit no longer reaches this rename";
        EXPECT_EQ(left(), p.left);
        EXPECT_EQ(load(), modelB);
        EXPECT_EQ(left(), kLeftB);
    }

    // And at random moments of the commit.
    std::mt19937 random(20261214);
    std::uniform_int_distribution<long> delay(0, span);
    int seen[4] = {};
    int loadedNothing = 0;
    constexpr int kKills = 100;
    for (int kill = 0; kill < kKills; ++kill) {
        Restore(a);
        ASSERT_TRUE(KillCommit(0, delay(random)));
        const Left l = left();
        ++seen[l];
        EXPECT_NE(l, kOther) << "kill " << kill << ": files that no commit wrote";
        const std::vector<double> loaded = load();
        loadedNothing += loaded.empty() ? 1 : 0;
        EXPECT_TRUE(loaded == modelA || loaded == modelB) << "kill " << kill << ": a model that was never committed";
        if (l == kMixed) {
            EXPECT_EQ(loaded, modelB) << "kill " << kill << ": a commit cut between its renames not completed";
        }
        EXPECT_NE(left(), kMixed) << "kill " << kill << ": the load left the set mixed";
    }
    std::printf("random kills: %d left A, %d left B, %d inside the commit's renames; %d loaded nothing\n",
                seen[kLeftA], seen[kLeftB], seen[kMixed], loadedNothing);
    RecordProperty("leftA", seen[kLeftA]);
    RecordProperty("leftB", seen[kLeftB]);
    RecordProperty("leftMixed", seen[kMixed]);
}

// A fitting module taken down to INIT while every file call fails (a file
// system gone read-only), then released: the release tries its save once
// more. With the disk back by then the model is saved; without it the set
// stays as it was and a message names the set and the coefficients lost.
TEST_F(RegressionSetTest, TheLastReleaseTriesAnOwedSaveOnceMore) {
    const std::string lost = "learned set " + At(".tas") + " not saved: 3 values of the phase lost";
    for (const bool back : {true, false}) {
        SCOPED_TRACE(back ? "the disk back before the release" : "the disk still failing at the release");
        LearnSet(3, kThreeChannels);
        const Files saved = Finals();
        Fitting* m = MakeFitting(2, 0);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        for (const auto& [x, y] : kTwoChannels) ASSERT_EQ(Sample(m, x, y), S_OK);
        QxOrvantaKernelFileIo::SetFileCallHook([](QxOrvantaKernelFileIo::FileCall, const char*) noexcept { return EROFS; });
        for (const uint32_t state : {QX_STATE_SAFEOP, QX_STATE_PREOP, QX_STATE_INIT})
            EXPECT_NE(GoTo(m, state), S_OK) << state;
        if (back) QxOrvantaKernelFileIo::SetFileCallHook(nullptr);
        const size_t before = host.logger.Sent().size();
        Com(m)->Release();  // the last reference
        made.erase(std::find(made.begin(), made.end(), Com(m)));
        QxOrvantaKernelFileIo::SetFileCallHook(nullptr);
        std::vector<std::string> texts;
        const std::vector<qxtest::RecordedMessage> sent = host.logger.Sent();
        for (size_t i = before; i < sent.size(); ++i)
            for (const qxtest::RecordedArgument& arg : sent[i].arguments)
                if (arg.type == QX_ARG_TEXT) texts.push_back(arg.Text());
        EXPECT_EQ(std::find(texts.begin(), texts.end(), lost) != texts.end(), !back);
        if (back) {
            EXPECT_NE(Finals(), saved);
            EXPECT_EQ(Stored(Finals()).size(), 3u);
        } else {
            EXPECT_EQ(Finals(), saved);
        }
    }
}

// A save that can never succeed (a FIFO, or a folder, at the record's
// name): the first request to leave OP names the coefficients lost and
// answers 0, as the teach path does; the set stays as it was.
TEST_F(RegressionSetTest, ASaveThatCanNeverSucceedLetsTheFittingLeaveAtOnce) {
    const std::string lost = "learned set " + At(".tas") + " not saved: 2 values of the phase lost";
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "a FIFO at the record's name" : "a folder at the record's name");
        LearnSet(3, kThreeChannels);
        const Files saved = Finals();
        if (fifo)
            ASSERT_EQ(mkfifo(At(".commit").c_str(), 0600), 0);
        else
            ASSERT_TRUE(std::filesystem::create_directory(At(".commit")));
        Fitting* m = MakeFitting(1, 0);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        for (const auto& [x, y] : kTwoChannels) ASSERT_EQ(Sample(m, {x[0]}, y), S_OK);
        const size_t before = host.logger.Sent().size();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK) << "the first request to leave OP";
        std::vector<std::string> texts;
        const std::vector<qxtest::RecordedMessage> sent = host.logger.Sent();
        for (size_t i = before; i < sent.size(); ++i)
            for (const qxtest::RecordedArgument& arg : sent[i].arguments)
                if (arg.type == QX_ARG_TEXT) texts.push_back(arg.Text());
        EXPECT_NE(std::find(texts.begin(), texts.end(), lost), texts.end()) << ::testing::PrintToString(texts);
        EXPECT_EQ(Finals(), saved);
        Remove(m);
        std::filesystem::remove(At(".commit"));
    }
}

// A leave fails (the disk read-only), and the module is configured again
// before the next one, in OP, with another set path: the model owed is
// saved in the set it was learned for, and the other path gets nothing.
TEST_F(RegressionSetTest, AConfigureWhileASaveIsOwedSavesItInItsSet) {
    LearnSet(3, kThreeChannels);
    const Files saved = Finals();
    Fitting* m = MakeFitting(2, 0);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    for (const auto& [x, y] : kTwoChannels) ASSERT_EQ(Sample(m, x, y), S_OK);
    const std::vector<double> learned = Coefficients(m);
    QxOrvantaKernelFileIo::SetFileCallHook([](QxOrvantaKernelFileIo::FileCall, const char*) noexcept { return EROFS; });
    EXPECT_NE(GoTo(m, QX_STATE_SAFEOP), S_OK);
    QxOrvantaKernelFileIo::SetFileCallHook(nullptr);
    const std::string other = root + "/Other.tas";
    m->Configure(1, 0.1, 1, 1, 0, other.c_str());
    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    Remove(m);
    EXPECT_NE(Finals(), saved);
    EXPECT_EQ(Stored(Finals()), learned);
    EXPECT_FALSE(std::filesystem::exists(other)) << "the model saved under the new path";
}

namespace {
// Once a load has looked at the data file a second time (its header read,
// then the check that the name still leads to the file held), the set is
// replaced whole, by renames, right before the data file is opened again.
struct ReplaceAfterLoad {
    std::string data;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> by;  // final name, bytes
    int looks = 0;
    bool done = false;
};
ReplaceAfterLoad* g_replaceAfterLoad = nullptr;
int ReplaceBeforeValuesAreRead(QxOrvantaKernelFileIo::FileCall call, const char* path) noexcept {
    using QxOrvantaKernelFileIo::FileCall;
    ReplaceAfterLoad& r = *g_replaceAfterLoad;
    if (r.done || r.data != path) return 0;
    if (call == FileCall::Status) ++r.looks;
    if (call != FileCall::Open || r.looks < 2) return 0;
    r.done = true;
    for (const auto& [name, bytes] : r.by) {
        WriteBytes(name + ".swap", bytes);
        std::filesystem::rename(name + ".swap", name);
    }
    return 0;
}

// A model replaced after its check (ReplaceAfterLoad) by another process
// whose next save is stuck: its record beside the set and its first move
// failing with an I/O error at every try, as a save whose files cannot be
// moved now. Counts the tries.
ReplaceAfterLoad* g_stuck = nullptr;
std::string g_stuckMove;
int g_moveTries = 0;
int ReplacedThenStuck(QxOrvantaKernelFileIo::FileCall call, const char* path) noexcept {
    using QxOrvantaKernelFileIo::FileCall;
    if (call == FileCall::Rename && g_stuckMove == path) {
        ++g_moveTries;
        return EIO;
    }
    const bool before = g_stuck->done;
    g_replaceAfterLoad = g_stuck;
    ReplaceBeforeValuesAreRead(call, path);
    if (!before && g_stuck->done) {
        for (const auto& [name, bytes] : g_stuck->by) {
            const std::string partial = name.substr(0, name.size() - 4) + ".partial" + name.substr(name.size() - 4);
            WriteBytes(partial, bytes);
        }
        WriteBytes(g_stuck->data.substr(0, g_stuck->data.size() - 4) + ".commit",
                   {std::begin(QxOrvantaKernelFileIo::kCommitRecordText),
                    std::end(QxOrvantaKernelFileIo::kCommitRecordText) - 1});
    }
    return 0;
}
}  // namespace

namespace {
// Saves that keep replacing the model: every open of its data file finds a
// new file of the same bytes there. Counts the opens of the set's record.
std::string g_churned, g_record;
std::vector<uint8_t> g_churnBytes;
int g_tries = 0;
int ReplacedAtEveryOpen(QxOrvantaKernelFileIo::FileCall call, const char* path) noexcept {
    if (call != QxOrvantaKernelFileIo::FileCall::Open) return 0;
    if (g_record == path) ++g_tries;
    if (g_churned == path) {
        WriteBytes(g_churned + ".swap", g_churnBytes);
        std::filesystem::rename(g_churned + ".swap", g_churned);
    }
    return 0;
}
}  // namespace

// A load that saves keep replacing the set through its 1000 reads answers
// then, as one that cannot read the set now: it is not loaded again and again.
TEST_F(RegressionSetTest, ALoadThatSavesKeepReplacingAnswersAfterItsReads) {
    LearnSet(3, kThreeChannels);
    g_churned = At(".tay");
    g_churnBytes = Finals()[2];
    g_record = At(".commit");
    g_tries = 0;
    Inference* m = GivenPath(ReplacedAtEveryOpen);
    // One load's 1000 tries, each opening the record at its settle and as it
    // holds the set.
    EXPECT_LE(g_tries, 2 * 1000) << "the load was made again";
    EXPECT_FALSE(m->Algorithm().IsConfigured());
    Remove(m);
}

// A model a save replaces right after a reader checked its files, before it
// reads the coefficients: what the reader takes is one commit's model (the
// one checked or the one that replaced it), never the checked model's count
// of the other's coefficients. Both readers: an inference module given the
// path, a fitting module that starts from the stored model.
TEST_F(RegressionSetTest, AModelReplacedAfterItsCheckIsNotMixed) {
    LearnSet(4, kFourChannels);
    const Files four = Finals();
    LearnSet(3, kThreeChannels);
    const Files three = Finals();
    ASSERT_EQ(Stored(three).size(), 4u);
    ASSERT_EQ(Stored(four).size(), 5u);
    for (const bool fitting : {false, true}) {
        SCOPED_TRACE(fitting ? "a fitting module entering OP" : "an inference module given the path");
        Restore(three);
        ReplaceAfterLoad r;
        r.data = At(".tay");
        r.by = {{At(".tad"), four[1]}, {At(".tas"), four[0]}, {At(".tay"), four[2]}};
        g_replaceAfterLoad = &r;
        std::vector<double> got;
        std::vector<std::vector<double>> whole;  // what may be taken
        if (fitting) {
            Fitting* f = MakeFitting(3, 1);
            QxOrvantaKernelFileIo::SetFileCallHook(ReplaceBeforeValuesAreRead);
            EXPECT_EQ(GoTo(f, QX_STATE_OP), S_OK);
            QxOrvantaKernelFileIo::SetFileCallHook(nullptr);
            got = Coefficients(f);
            // Three channels: the checked model, or none (the other does not fit).
            whole = {Stored(three), std::vector<double>(4, 0.0)};
            Remove(f);
        } else {
            Inference* m = GivenPath(ReplaceBeforeValuesAreRead);
            if (m->Algorithm().IsConfigured()) got = Coefficients(m);
            whole = {Stored(three), Stored(four), {}};
            Remove(m);
        }
        g_replaceAfterLoad = nullptr;
        EXPECT_TRUE(r.done) << "the set was never replaced";
        EXPECT_NE(std::find(whole.begin(), whole.end(), got), whole.end())
            << "a model no commit wrote: " << ::testing::PrintToString(got);
    }
}

// A fitting module's leave fails (a write, so that its phase ends and the
// next try takes the set anew), and the process forks: the child's copy of
// the save owed is the parent's. Whether the child's module leaves OP or is
// released, it saves nothing (its model would stand over whatever the
// parent saves later), names nothing lost and says the phase is the
// parent's; the parent's next leave saves the model.
TEST_F(RegressionSetTest, AChildsCopyOfAnOwedSaveIsTheParents) {
    LearnSet(3, kThreeChannels);
    const Files saved = Finals();
    const std::string parents = "learned set " + At(".tas") + ": " + QxOrvantaKernelFileIo::kForkedPhaseWhy;
    for (const bool released : {false, true}) {
        SCOPED_TRACE(released ? "the child's module released" : "the child's module leaving OP");
        Restore(saved);
        Fitting* m = MakeFitting(2, 0);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        for (const auto& [x, y] : kTwoChannels) ASSERT_EQ(Sample(m, x, y), S_OK);
        const std::vector<double> learned = Coefficients(m);
        QxOrvantaKernelFileIo::SetFileCallHook([](QxOrvantaKernelFileIo::FileCall call, const char*) noexcept {
            return call == QxOrvantaKernelFileIo::FileCall::Write ? ENOSPC : 0;
        });
        EXPECT_NE(GoTo(m, QX_STATE_SAFEOP), S_OK);
        QxOrvantaKernelFileIo::SetFileCallHook(nullptr);
        HeldChild child([&] {
            const size_t before = host.logger.Sent().size();
            bool left = true;
            if (released) {
                Com(m)->Release();  // the last reference
            } else {
                left = GoTo(m, QX_STATE_SAFEOP) == S_OK;
            }
            const std::vector<qxtest::RecordedMessage> sent = host.logger.Sent();
            bool said = false, errors = false;
            for (size_t i = before; i < sent.size(); ++i) {
                errors |= sent[i].severity >= 3;
                for (const qxtest::RecordedArgument& arg : sent[i].arguments)
                    said |= arg.type == QX_ARG_TEXT && arg.Text() == parents;
            }
            return left && said && !errors;
        });
        EXPECT_TRUE(child.did) << "the child's module did not leave as one with nothing to save";
        child.Let();
        EXPECT_EQ(Finals(), saved) << "the child saved the parent's model";
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(Stored(Finals()), learned);
        Remove(m);
    }
}

// A model replaced right after an inference module checked it is loaded
// again, but a load that then meets a commit it cannot complete answers at
// once that the set cannot be read now: it is not taken for the replaced
// model's again and again (each such load may wait for the record's lock).
TEST_F(RegressionSetTest, AReloadThatMeetsAStuckCommitAnswersAtOnce) {
    LearnSet(4, kFourChannels);
    const Files four = Finals();
    LearnSet(3, kThreeChannels);
    ReplaceAfterLoad r{At(".tay"), {{At(".tad"), four[1]}, {At(".tas"), four[0]}, {At(".tay"), four[2]}}};
    g_stuck = &r;
    g_stuckMove = At(".partial.tad");
    g_moveTries = 0;
    Inference* m = GivenPath(ReplacedThenStuck);
    g_replaceAfterLoad = g_stuck = nullptr;
    EXPECT_TRUE(r.done) << "the set was never replaced";
    EXPECT_EQ(g_moveTries, 1) << "loads that met the stuck commit";
    EXPECT_FALSE(m->Algorithm().IsConfigured());
    Remove(m);
    // Once the moves work, the commit is completed and its model loads.
    Inference* again = LoadInference(4);
    EXPECT_EQ(Coefficients(again), Stored(four));
    Remove(again);
}

}  // namespace
}  // namespace qxregression

// Every rename of this program passes here, the commit's among them; unless
// a child armed the stop it only renames.
extern "C" int rename(const char* from, const char* to) noexcept {
    using namespace qxregression;
    // The moves of the set's files count; the record's own rename to its name does not.
    const size_t n = std::strlen(to);
    const bool record = n >= 7 && std::strcmp(to + n - 7, ".commit") == 0;
    if (g_stopBeforeRename > 0 && !record && ++g_renames == g_stopBeforeRename) ::raise(SIGSTOP);
    return ::renameat(AT_FDCWD, from, AT_FDCWD, to);
}
