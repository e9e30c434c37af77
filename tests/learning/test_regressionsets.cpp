// Regression sets whose files come from two different commits (a crash
// between the commit's renames) are refused by every regression reader.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

#include "tests/learning/regressionfixture.h"

namespace qxregression {
namespace {

using Samples = std::vector<std::pair<std::vector<double>, double>>;
const Samples kThreeChannels = {{{1, 1, 1}, 2}, {{2, 3, 4}, 9}, {{1, 0, 2}, 4}};
const Samples kTwoChannels = {{{1, 2}, 5}, {{3, 1}, 6}, {{2, 2}, 7}};
constexpr uint32_t kSetEvent = 0x300C;

class RegressionSetTest : public RegressionTest {
protected:
    using Files = std::vector<std::vector<uint8_t>>;
    void Restore(const Files& f) {
        for (const char* ext : {".partial.tas", ".partial.tad", ".partial.tay"}) std::filesystem::remove(At(ext));
        WriteBytes(At(".tas"), f[0]);
        WriteBytes(At(".tad"), f[1]);
        WriteBytes(At(".tay"), f[2]);
    }
    static std::vector<double> Stored(const Files& f) { return Doubles(f[2].data() + 40, (f[2].size() - 40) / 8); }
};

TEST_F(RegressionSetTest, FilesOfTwoCommitsDoNotLoad) {
    LearnSet(3, kThreeChannels);
    const Files a = Finals();
    LearnSet(2, kTwoChannels);
    const Files b = Finals();
    ASSERT_EQ(a[0], b[0]) << "the symbolic files of both commits are alike";
    struct Case {
        const char* what;
        const Files& description;  // .tas and .tad from here
        const Files& data;         // .tay from here
        uint32_t n;                // the description's channel count
        bool loads;
    } cases[] = {
        {"a consistent set", b, b, 2, true},
        {"more records than the description says", b, a, 2, false},
        {"fewer records than the description says", a, b, 3, false},
    };
    for (const Case& c : cases) {
        Restore({c.description[0], c.description[1], c.data[2]});
        // A module that had its event logger once (INIT has none to report through).
        Inference* m = Make<Inference>();
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
        host.logger.Clear();
        EXPECT_EQ(SetPath(Com(m), kDefaultRegressionPath), S_OK) << c.what;
        EXPECT_EQ(m->Algorithm().IsConfigured(), c.loads) << c.what;
        if (c.loads) {
            EXPECT_EQ(Coefficients(m), Stored(c.data)) << c.what;
        } else {
            EXPECT_FALSE(Configured(Com(m))) << c.what;
            EXPECT_EQ(Reports(kSetEvent), 1) << c.what;
        }
        Remove(m);

        host.logger.Clear();
        Fitting* f = MakeFitting(c.n, 1);
        const HRESULT hr = GoTo(f, QX_STATE_OP);
        if (c.loads) {
            EXPECT_EQ(hr, S_OK) << c.what;
            EXPECT_EQ(Coefficients(f), Stored(c.data)) << c.what;
            EXPECT_TRUE(f->Algorithm().Started()) << c.what;
        } else {
            EXPECT_EQ(hr, ORV_E_FILEDATA) << c.what;
            EXPECT_FALSE(Configured(Com(f))) << c.what;
            EXPECT_EQ(Reports(kSetEvent), 1) << c.what;
            EXPECT_EQ(Listing().size(), 3u) << c.what << ": the partial files are gone";
        }
        Remove(f);
    }
    // A complete commit over the mixed set loads again.
    Restore({b[0], b[1], a[2]});
    LearnSet(2, kTwoChannels);
    Inference* m = LoadInference(1);
    EXPECT_TRUE(m->Algorithm().IsConfigured());
    EXPECT_EQ(m->Algorithm().Channels(), 2u);
}

// A child commits set B (two channels) over set A (three) and is killed at a
// random moment of the commit; the set left behind loads as A, as B, or not
// at all.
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
    const std::vector<double> modelA = Stored(a), modelB = Stored(Finals());
    ASSERT_EQ(modelB.size(), 3u);
    const auto span = std::chrono::duration_cast<std::chrono::microseconds>(commit * 3 / 2).count() + 50;

    std::mt19937 random(20261214);
    std::uniform_int_distribution<long> delay(0, span);
    int seenA = 0, seenB = 0, seenNothing = 0;
    constexpr int kKills = 100;
    for (int kill = 0; kill < kKills; ++kill) {
        Restore(a);
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(ready[0]);
            Fitting* m = MakeFitting(2, 0);
            bool ok = GoTo(m, QX_STATE_OP) == S_OK;
            for (const auto& [x, y] : kTwoChannels) ok = ok && Sample(m, x, y) == S_OK;
            const char go = ok ? 1 : 0;
            ok = write(ready[1], &go, 1) == 1 && ok;
            ok = GoTo(m, QX_STATE_SAFEOP) == S_OK && ok;
            _exit(ok ? 0 : 1);
        }
        close(ready[1]);
        char go = 0;
        ASSERT_EQ(read(ready[0], &go, 1), 1);
        close(ready[0]);
        ASSERT_EQ(go, 1) << "the child learned B";
        std::this_thread::sleep_for(std::chrono::microseconds(delay(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);

        Inference* m = Make<Inference>();
        EXPECT_EQ(SetPath(Com(m), kDefaultRegressionPath), S_OK);
        if (!m->Algorithm().IsConfigured()) {
            ++seenNothing;
        } else {
            const std::vector<double> loaded = Coefficients(m);
            const bool isA = loaded == modelA, isB = loaded == modelB;
            EXPECT_TRUE(isA || isB) << "kill " << kill << ": a model that was never committed";
            seenA += isA ? 1 : 0;
            seenB += isB ? 1 : 0;
        }
        Remove(m);
    }
    EXPECT_EQ(seenA + seenB + seenNothing, kKills);
    std::printf("killed commits: %d left A, %d left B, %d left nothing loadable\n", seenA, seenB, seenNothing);
    RecordProperty("loadedA", seenA);
    RecordProperty("loadedB", seenB);
    RecordProperty("loadedNothing", seenNothing);
}

}  // namespace
}  // namespace qxregression
