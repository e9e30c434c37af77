// A phase that continues a saved path, with each file call of its load, run
// and save failing in turn, or the process killed there: the set a later
// load finds is always the old one or the new one whole, never one taught
// over a saved path that could not be read, never mixed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "tests/learning/learningfixture.h"

namespace {

using namespace qxlearning;
using namespace QxOrvantaKernelFileIo;

// The k-th file call of the sets (from 1) fails with `error`, moves half of
// its bytes (kFileCallShort, reads and writes only) or, with kill, ends the
// process there.
struct Fault {
    uint64_t at = 0;
    int error = 0;
    bool kill = false;
};
std::atomic<uint64_t> g_calls{0};
Fault g_fault;

int Inject(FileCall call, const char*) noexcept {
    if (++g_calls != g_fault.at) return 0;
    if (g_fault.kill) raise(SIGKILL);
    if (g_fault.error == kFileCallShort) return call == FileCall::Read || call == FileCall::Write ? kFileCallShort : 0;
    return g_fault.error;
}

class Injected {
public:
    explicit Injected(Fault f) {
        g_calls = 0;
        g_fault = f;
        SetFileCallHook(Inject);
    }
    ~Injected() { SetFileCallHook(nullptr); }
    Injected(const Injected&) = delete;
    Injected& operator=(const Injected&) = delete;
};

constexpr uint32_t kN = 100;
// The saved path, the longer run that continues it, and a shorter second run
// that combines with what the first one wrote.
constexpr size_t kSaved = 600, kRun = 800, kSecond = 250;
double Old(size_t i) { return 1000.0 + double(i % 37); }
double New(size_t i) { return Old(i) + (i % 2 ? 5.0 : -5.0); }  // above and below the saved path by turns
double Second(size_t i) { return Old(i) + (i % 3 ? 7.0 : -7.0); }

using Files = std::vector<std::vector<uint8_t>>;

class TeachPathFaults : public LearningTest {
protected:
    // Hundreds of phases, each syncing its files: in memory where the
    // machine has a folder there, so that the disk's syncs do not set the pace.
    void SetUp() override {
        LearningTest::SetUp();
        char pattern[] = "/dev/shm/qxfaultsXXXXXX";
        if (!mkdtemp(pattern)) return;
        std::filesystem::remove_all(root);
        root = pattern;
        ASSERT_EQ(SetLearnedDataRoot(root.c_str()), S_OK);
    }

    // The saved set: one run of kSaved values.
    Files Save(uint16_t mode) {
        Teach* m = MakeTeach(mode, kN, 0);
        EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        std::vector<double> values(kSaved);
        for (size_t i = 0; i < kSaved; ++i) values[i] = Old(i);
        Run(values);
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        Remove(m);
        return Finals();
    }
    Files Finals() const { return {ReadBytes(At("Teach.tas")), ReadBytes(At("Teach.tad")), ReadBytes(At("Teach.tay"))}; }
    void Restore(const Files& f) {
        for (const char* name : {"Teach.partial.tas", "Teach.partial.tad", "Teach.partial.tay", "Teach.commit"})
            std::filesystem::remove(At(name));
        WriteBytes(At("Teach.tas"), f[0]);
        WriteBytes(At("Teach.tad"), f[1]);
        WriteBytes(At("Teach.tay"), f[2]);
    }

    // What each part of a phase answered.
    struct Answers {
        bool entryFailed = false, stepFailed = false, leaveFailed = false;
    };
    // A phase continuing the saved path: the entry to OP, two runs with a
    // few idle cycles after each, leaving OP. A transition that fails is
    // asked again, as a host would.
    Answers Phase(uint16_t mode) {
        Answers a;
        Teach* m = MakeTeach(mode, kN, 1);
        for (int i = 0; i < 4 && GoTo(m, QX_STATE_OP) != S_OK; ++i) a.entryFailed = true;
        using Values = double (*)(size_t);
        for (const auto& [length, value] : {std::pair<size_t, Values>{kRun, New}, {kSecond, Second}}) {
            for (size_t i = 0; i < length; ++i) a.stepFailed |= Sample(value(i), i == 0 ? 1 : 0) != S_OK;
            a.stepFailed |= Sample(0, 0, 1) != S_OK;
            for (int i = 0; i < 3; ++i) a.stepFailed |= Sample(0) != S_OK;
        }
        for (int i = 0; i < 4 && GoTo(m, QX_STATE_SAFEOP) != S_OK; ++i) a.leaveFailed = true;
        Remove(m);
        return a;
    }

    // What a load finds: the old set whole, the new one whole, or anything
    // else (described in *why).
    enum class Held { Old, New, Other };
    Held Loaded(uint16_t mode, const Files& old, std::string* why) {
        SetNames names;
        EXPECT_EQ(names.MakeResolved(kDefaultTeachPath), S_OK);
        LearnedSetReader reader;
        const HRESULT hr = reader.LoadTaughtPath(names);
        if (hr != S_OK) {
            *why = "the set does not load: " + std::to_string(hr);
            return Held::Other;
        }
        if (std::filesystem::exists(At("Teach.commit"))) {
            *why = "the load left the commit record";
            return Held::Other;
        }
        if (Finals() == old) return Held::Old;
        const std::vector<double> got = DataValues(At("Teach.tay"));
        const FileSyncReadDescription& d = reader.description;
        if (d.numValues != got.size()) {
            *why = "numValues " + std::to_string(d.numValues) + " over " + std::to_string(got.size()) + " values";
            return Held::Other;
        }
        if (d.numCycles != 3 || got.size() != kRun) {
            *why = "numCycles " + std::to_string(d.numCycles) + ", " + std::to_string(got.size()) + " values";
            return Held::Other;
        }
        QxOrvantaLibrary::TimeBasedTeachPath_1Ch path;
        EXPECT_EQ(path.SetMode(mode), S_OK);
        for (size_t i = 0; i < kRun; ++i) {
            double want = path.Execute(New(i), i < kSaved ? Old(i) : New(i), 2);
            if (i < kSecond) want = path.Execute(Second(i), want, 3);
            if (got[i] != want) {
                *why = "value " + std::to_string(i) + " is " + std::to_string(got[i]) + " for " + std::to_string(want);
                return Held::Other;
            }
        }
        return Held::New;
    }

    uint64_t CallsOfAPhase(uint16_t mode, const Files& old) {
        uint64_t calls = 0;
        {
            Injected none({});
            Phase(mode);
            calls = g_calls;
        }
        std::string why;
        EXPECT_EQ(Loaded(mode, old, &why), Held::New) << why;
        Restore(old);
        return calls;
    }
};

// Each call fails once: the transitions and steps that meet it say so and
// are asked again, a read the load needs fails the entry to OP rather than
// teaching from scratch, a chunk that could not be read is combined before
// it is written, a save goes on from where it stopped. In the end the new
// set stands whole.
TEST_F(TeachPathFaults, EachCallFailingOnceEndsInTheNewSet) {
    struct Case {
        uint16_t mode;
        int error;
        const char* what;
    } cases[] = {
        {2, EIO, "maximum, an I/O error"},       {2, ENOSPC, "maximum, a full disk"},
        {2, EMFILE, "maximum, no descriptor"},  {2, EINTR, "maximum, interrupted"},
        {2, kFileCallShort, "maximum, half the bytes"}, {1, EIO, "minimum, an I/O error"},
        {3, EIO, "mean, an I/O error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveSet();
        const Files old = Save(c.mode);
        const uint64_t calls = CallsOfAPhase(c.mode, old);
        ASSERT_GT(calls, 60u);
        Answers seen;
        for (uint64_t k = 1; k <= calls; ++k) {
            SCOPED_TRACE(::testing::Message() << "call " << k << " of " << calls);
            Answers a;
            {
                Injected fault({k, c.error, false});
                a = Phase(c.mode);
            }
            seen.entryFailed |= a.entryFailed;
            seen.stepFailed |= a.stepFailed;
            seen.leaveFailed |= a.leaveFailed;
            std::string why;
            ASSERT_EQ(Loaded(c.mode, old, &why), Held::New) << why;
            EXPECT_EQ(Listing(), (std::vector<std::string>{"Teach.tad", "Teach.tas", "Teach.tay"}));
            Restore(old);
        }
        if (c.error != EINTR && c.error != kFileCallShort) {
            EXPECT_TRUE(seen.entryFailed) << "no fault met the load";
            EXPECT_TRUE(seen.stepFailed) << "no fault met the run";
            EXPECT_TRUE(seen.leaveFailed) << "no fault met the save";
        } else {
            EXPECT_FALSE(seen.entryFailed || seen.stepFailed || seen.leaveFailed) << "taken again inside the call";
        }
    }
}

namespace {
// From the k-th read of the saved data file on, every read of it fails
// while g_readsBroken holds.
std::atomic<bool> g_readsBroken{false};
std::atomic<uint64_t> g_finalReads{0};
uint64_t g_failFrom = 0;
std::string g_finalData;
int BreakFinalReads(FileCall call, const char* path) noexcept {
    if (call != FileCall::Read || g_finalData != path) return 0;
    return ++g_finalReads >= g_failFrom && g_readsBroken ? EIO : 0;
}
}  // namespace

// The saved path cannot be read any more from some read of the run on,
// until the first run has ended or until after the first request to leave
// OP: the steps and that leave say so, and once the file reads again the
// late values are combined and the next leave saves a set that is whole,
// each saved value either kept or combined exactly once with what the runs
// wrote (none below the saved path in maximum mode).
TEST_F(TeachPathFaults, ReadsFailingForEverKeepOrCombineEachSavedValueOnce) {
    for (const auto& [mode, untilLeave] : {std::pair<uint16_t, bool>{1, false}, {1, true}, {2, false}, {2, true},
                                            {3, false}, {3, true}}) {
        SCOPED_TRACE(::testing::Message() << "mode " << mode << (untilLeave ? ", until the leave" : ", one run"));
        RemoveSet();
        const Files old = Save(mode);
        g_finalData = At("Teach.tay");
        QxOrvantaLibrary::TimeBasedTeachPath_1Ch path;
        ASSERT_EQ(path.SetMode(mode), S_OK);
        uint64_t reads = 0;
        for (uint64_t k = 1;; ++k) {
            SCOPED_TRACE(::testing::Message() << "reads failing from read " << k);
            Teach* m = MakeTeach(mode, kN, 1);
            ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
            g_finalReads = 0;
            g_failFrom = k;
            g_readsBroken = true;
            SetFileCallHook(BreakFinalReads);
            using Values = double (*)(size_t);
            bool met = false;
            for (const auto& [length, value] : {std::pair<size_t, Values>{kRun, New}, {kSecond, Second}}) {
                for (size_t i = 0; i < length; ++i) Sample(value(i), i == 0 ? 1 : 0);
                Sample(0, 0, 1);
                met |= g_finalReads >= k;
                if (!untilLeave) g_readsBroken = false;
                for (int i = 0; i < 3; ++i) Sample(0);
            }
            HRESULT leave = GoTo(m, QX_STATE_SAFEOP);
            met |= g_finalReads >= k;
            g_readsBroken = false;
            for (int i = 0; i < 4 && leave != S_OK; ++i) leave = GoTo(m, QX_STATE_SAFEOP);
            SetFileCallHook(nullptr);
            ASSERT_EQ(leave, S_OK);
            Remove(m);
            SetNames names;
            ASSERT_EQ(names.MakeResolved(kDefaultTeachPath), S_OK);
            LearnedSetReader reader;
            ASSERT_EQ(reader.LoadTaughtPath(names), S_OK);
            const std::vector<double> got = DataValues(At("Teach.tay"));
            EXPECT_EQ(reader.description.numValues, got.size());
            ASSERT_GE(got.size(), kSaved);
            for (size_t i = 0; i < kSaved; ++i) {
                // Kept; the first run's; the second run's over the first's or over the saved value.
                const double first = path.Execute(New(i), Old(i), 2);
                const double ways[] = {Old(i), first, path.Execute(Second(i), first, 3),
                                       path.Execute(Second(i), Old(i), 3)};
                ASSERT_NE(std::find(std::begin(ways), std::end(ways), got[i]), std::end(ways))
                    << "value " << i << " is " << got[i];
                if (mode == 2) {
                    ASSERT_GE(got[i], Old(i)) << "value " << i;
                }
            }
            Restore(old);
            if (!met) break;
            reads = k;
        }
        EXPECT_GT(reads, 3u);
    }
}

// The process is killed at each call: the next load finds the old set or
// the new one whole, and the next phase starts from it.
TEST_F(TeachPathFaults, AKillAtEachCallLeavesTheOldOrTheNewSet) {
    for (const uint16_t mode : {uint16_t{2}, uint16_t{3}}) {
        SCOPED_TRACE(mode);
        RemoveSet();
        const Files old = Save(mode);
        const uint64_t calls = CallsOfAPhase(mode, old);
        int held[3] = {};
        for (uint64_t k = 1; k <= calls; ++k) {
            SCOPED_TRACE(::testing::Message() << "killed at call " << k << " of " << calls);
            std::fflush(nullptr);
            const pid_t child = fork();
            if (child == 0) {
                alarm(60);
                Injected fault({k, 0, true});
                Phase(mode);
                _exit(0);
            }
            ASSERT_GT(child, 0);
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the child was not killed: " << status;
            std::string why;
            const Held h = Loaded(mode, old, &why);
            ++held[static_cast<int>(h)];
            ASSERT_NE(h, Held::Other) << why;
            // The next phase takes it up: partial files left behind go.
            Teach* next = MakeTeach(mode, kN, 1);
            ASSERT_EQ(GoTo(next, QX_STATE_OP), S_OK);
            ASSERT_EQ(GoTo(next, QX_STATE_SAFEOP), S_OK);
            Remove(next);
            EXPECT_EQ(Listing(), (std::vector<std::string>{"Teach.tad", "Teach.tas", "Teach.tay"}));
            Restore(old);
        }
        EXPECT_GT(held[static_cast<int>(Held::Old)], 0);
        EXPECT_GT(held[static_cast<int>(Held::New)], 0) << "no kill fell after the commit was decided";
    }
}

}  // namespace
