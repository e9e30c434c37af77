// A phase that continues a saved path, with each file call of its load, run
// and save failing in turn, or the process killed there: the set a later
// load finds is always the old one or the new one whole, never one taught
// over a saved path that could not be read, never mixed; a module whose
// save failed can always leave OP once the disk works, and a save that
// never comes is named. Loads beside a saving process take one save.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/learning/forkchild.h"
#include "tests/learning/learningfixture.h"

namespace {

using namespace qxlearning;
using namespace QxOrvantaKernelFileIo;

// The k-th file call of the sets (from 1) fails with `error`, moves half of
// its bytes (kFileCallShort, reads and writes only) or, with kill, ends the
// process there; with onward, every call from the k-th on fails.
struct Fault {
    uint64_t at = 0;
    int error = 0;
    bool kill = false;
    bool onward = false;
};
std::atomic<uint64_t> g_calls{0};
Fault g_fault;

int Inject(FileCall call, const char*) noexcept {
    const uint64_t k = ++g_calls;
    if (g_fault.onward && g_fault.at != 0 && k >= g_fault.at) return g_fault.error;
    if (k != g_fault.at) return 0;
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

    // The saved set: one run of `length` values.
    Files Save(uint16_t mode, size_t length = kSaved, double (*value)(size_t) = Old) {
        Teach* m = MakeTeach(mode, kN, 0);
        EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        std::vector<double> values(length);
        for (size_t i = 0; i < length; ++i) values[i] = value(i);
        Run(values);
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        Remove(m);
        return Finals();
    }
    Files Finals() const { return {ReadBytes(At("Teach.tas")), ReadBytes(At("Teach.tad")), ReadBytes(At("Teach.tay"))}; }
    // The set's files replaced whole by those of another save, each by a rename.
    void ReplaceWhole(const Files& f) const {
        const char* names[] = {"Teach.tas", "Teach.tad", "Teach.tay"};
        for (int i = 0; i < 3; ++i) {
            WriteBytes(At("swap"), f[i]);
            std::filesystem::rename(At("swap"), At(names[i]));
        }
    }
    void Restore(const Files& f) {
        for (const char* name : {"Teach.partial.tas", "Teach.partial.tad", "Teach.partial.tay", "Teach.commit"})
            std::filesystem::remove(At(name));
        WriteBytes(At("Teach.tas"), f[0]);
        WriteBytes(At("Teach.tad"), f[1]);
        WriteBytes(At("Teach.tay"), f[2]);
    }

    // What each part of a phase answered.
    struct Answers {
        bool entryFailed = false, stepFailed = false, leaveFailed = false, left = false;
    };
    // What happens around the leave of OP: before it, and between a leave
    // that failed and the next.
    struct AtLeave {
        std::function<void()> before, between;
    };
    // A phase continuing the saved path, up to its leave: the entry to OP,
    // two runs with a few idle cycles after each. A transition that fails is
    // asked again, as a host would.
    Teach* Taught(uint16_t mode, Answers& a) {
        Teach* m = MakeTeach(mode, kN, 1);
        for (int i = 0; i < 4 && GoTo(m, QX_STATE_OP) != S_OK; ++i) a.entryFailed = true;
        using Values = double (*)(size_t);
        for (const auto& [length, value] : {std::pair<size_t, Values>{kRun, New}, {kSecond, Second}}) {
            for (size_t i = 0; i < length; ++i) a.stepFailed |= Sample(value(i), i == 0 ? 1 : 0) != S_OK;
            a.stepFailed |= Sample(0, 0, 1) != S_OK;
            for (int i = 0; i < 3; ++i) a.stepFailed |= Sample(0) != S_OK;
        }
        return m;
    }
    // The same phase leaving OP.
    Answers Phase(uint16_t mode, const AtLeave& at = {}) {
        Answers a;
        Teach* m = Taught(mode, a);
        if (at.before) at.before();
        a.left = GoTo(m, QX_STATE_SAFEOP) == S_OK;
        for (int i = 0; i < 4 && !a.left; ++i) {
            a.leaveFailed = true;
            if (at.between) at.between();
            a.left = GoTo(m, QX_STATE_SAFEOP) == S_OK;
        }
        Remove(m);
        return a;
    }
    // Leaving OP, asked again a few times as a host would.
    HRESULT Leave(Teach* m) {
        HRESULT left = GoTo(m, QX_STATE_SAFEOP);
        for (int i = 0; i < 3 && left != S_OK; ++i) left = GoTo(m, QX_STATE_SAFEOP);
        return left;
    }
    // The texts of the messages sent since `before` messages were.
    std::vector<std::string> TextsSince(size_t before) const {
        std::vector<std::string> texts;
        const std::vector<qxtest::RecordedMessage> sent = host.logger.Sent();
        for (size_t i = before; i < sent.size(); ++i)
            for (const qxtest::RecordedArgument& arg : sent[i].arguments)
                if (arg.type == QX_ARG_TEXT) texts.push_back(arg.Text());
        return texts;
    }
    // The message that names a phase's values lost.
    std::string Lost(size_t values) const {
        return "learned set " + At("Teach.tas") + " not saved: " + std::to_string(values) + " values of the phase lost";
    }
    static bool SaysNotSaved(const std::vector<std::string>& texts) {
        return std::any_of(texts.begin(), texts.end(),
                           [](const std::string& t) { return t.find("not saved") != std::string::npos; });
    }
    // A load of the set, as any reader of it makes one.
    static HRESULT LoadSet() {
        SetNames names;
        if (HRESULT hr = names.MakeResolved(kDefaultTeachPath); hr < 0) return hr;
        LearnedSetReader reader;
        return reader.LoadTaughtPath(names);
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
            EXPECT_TRUE(a.left) << "the module never left OP";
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

// Each call of the save fails once, and before the leave is asked again the
// set is loaded (in this process, in another one, by an envelope entering
// OP), which completes a commit whose record was written: the next leave
// finds its save done, and the module leaves OP with the new set whole.
TEST_F(TeachPathFaults, ASaveALoadCompletedLetsTheModuleLeave) {
    enum class Load { Here, Elsewhere, Envelope };
    struct Case {
        int error;
        Load load;
        const char* what;
    } cases[] = {
        {EIO, Load::Here, "an I/O error, a load in this process"},
        {ENOSPC, Load::Elsewhere, "a full disk, a load in another process"},
        {EACCES, Load::Envelope, "no permission, an envelope entering OP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveSet();
        const Files old = Save(2);
        std::optional<Injected> fault;
        bool recordMet = false;  // a leave failed after its commit record was written
        const auto load = [&] {
            recordMet |= std::filesystem::exists(At("Teach.commit"));
            switch (c.load) {
                case Load::Here: EXPECT_EQ(LoadSet(), S_OK); break;
                case Load::Elsewhere: {
                    std::fflush(nullptr);
                    const pid_t child = fork();
                    if (child == 0) {
                        alarm(60);
                        _exit(LoadSet() == S_OK ? 0 : 1);
                    }
                    int status = 0;
                    ASSERT_EQ(waitpid(child, &status, 0), child);
                    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
                    break;
                }
                case Load::Envelope: {
                    Envelope* e = MakeEnvelope(1, 1.0, kN);
                    EXPECT_EQ(GoTo(e, QX_STATE_OP), S_OK);
                    Remove(e);
                    break;
                }
            }
        };
        uint64_t calls = 1;
        for (uint64_t k = 0; k <= calls; ++k) {
            SCOPED_TRACE(::testing::Message() << "call " << k << " of the save");
            const size_t sent = host.logger.Sent().size();
            const Answers a = Phase(2, {[&] { fault.emplace(Fault{k, c.error}); }, load});
            if (k == 0) calls = g_calls;
            fault.reset();
            EXPECT_TRUE(a.left) << "the module never left OP";
            EXPECT_FALSE(SaysNotSaved(TextsSince(sent))) << "nothing was lost";
            std::string why;
            ASSERT_EQ(Loaded(2, old, &why), Held::New) << why;
            EXPECT_EQ(Listing(), (std::vector<std::string>{"Teach.tad", "Teach.tas", "Teach.tay"}));
            Restore(old);
        }
        EXPECT_GT(calls, 20u);
        EXPECT_TRUE(recordMet) << "no fault fell after the commit record";
    }
}

double Replacing(size_t i) { return 2000.0 + double(i % 29); }

// The set is replaced whole (by another saver, a backup put back) while a
// phase that continues it runs, and each call of the save fails once. The
// phase leaves OP, and the set it leaves holds the phase's own values and,
// behind them, the tail of the set as it is now (never the one it
// replaced), as far as the phase's path reached, numValues its length.
TEST_F(TeachPathFaults, ASetReplacedUnderARunningPhaseLendsItsTail) {
    constexpr size_t kLong = 1800, kTaught = 1300, kSwapAt = 700;
    for (const size_t replacing : {size_t{600}, size_t{2500}}) {
        SCOPED_TRACE(::testing::Message() << "replaced by a set of " << replacing << " values");
        RemoveSet();
        const Files other = Save(3, replacing, Replacing);
        RemoveSet();
        const Files old = Save(3, kLong, Old);
        QxOrvantaLibrary::TimeBasedTeachPath_1Ch path;
        ASSERT_EQ(path.SetMode(3), S_OK);
        const size_t length = std::max(kTaught, std::min(kLong, replacing));
        uint64_t calls = 1;
        for (uint64_t k = 0; k <= calls; ++k) {
            SCOPED_TRACE(::testing::Message() << "call " << k << " of the save");
            Teach* m = MakeTeach(3, kN, 1);
            ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
            // The run still goes when the phase leaves OP: the path keeps
            // what lies beyond it.
            for (size_t i = 0; i < kTaught; ++i) {
                if (i == kSwapAt) ReplaceWhole(other);
                Sample(New(i), i == 0 ? 1 : 0);
            }
            HRESULT left;
            {
                Injected fault({k, EIO});
                left = GoTo(m, QX_STATE_SAFEOP);
                for (int i = 0; i < 4 && left != S_OK; ++i) left = GoTo(m, QX_STATE_SAFEOP);
                if (k == 0) calls = g_calls;
            }
            Remove(m);
            ASSERT_EQ(left, S_OK) << "the module never left OP";
            SetNames names;
            ASSERT_EQ(names.MakeResolved(kDefaultTeachPath), S_OK);
            LearnedSetReader reader;
            ASSERT_EQ(reader.LoadTaughtPath(names), S_OK);
            const std::vector<double> got = DataValues(At("Teach.tay"));
            ASSERT_EQ(got.size(), length);
            EXPECT_EQ(reader.description.numValues, length);
            for (size_t i = 0; i < kTaught; ++i) {
                // Over the path it read before the set was replaced, over the
                // set that replaced it, or alone beyond that one's end.
                const double ways[] = {path.Execute(New(i), Old(i), 2),
                                       i < replacing ? path.Execute(New(i), Replacing(i), 2) : New(i)};
                ASSERT_NE(std::find(std::begin(ways), std::end(ways), got[i]), std::end(ways))
                    << "value " << i << " is " << got[i];
            }
            for (size_t i = kTaught; i < length; ++i) ASSERT_EQ(got[i], Replacing(i)) << "value " << i;
            EXPECT_EQ(Listing(), (std::vector<std::string>{"Teach.tad", "Teach.tas", "Teach.tay"}));
            Restore(old);
        }
        EXPECT_GT(calls, 20u);
    }
}

// A leave fails at a call of its save before the commit record, after the
// tail of the set was copied behind the phase's values; before the next
// leave the set is replaced whole by a shorter one. The next leave saves
// the phase's values and, behind them, the tail of the set as it is then:
// none, the shorter set ends before the phase's path does. Never the tail
// of the set that was replaced.
TEST_F(TeachPathFaults, ASetReplacedBetweenTwoLeavesLendsItsTail) {
    constexpr size_t kLong = 1800, kShort = 600, kTaught = 1300;
    RemoveSet();
    const Files other = Save(3, kShort, Replacing);
    RemoveSet();
    const Files old = Save(3, kLong, Old);
    uint64_t calls = 1;
    int met = 0;
    for (uint64_t k = 0; k <= calls; ++k) {
        SCOPED_TRACE(::testing::Message() << "call " << k << " of the save");
        Teach* m = MakeTeach(3, kN, 1);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        for (size_t i = 0; i < kTaught; ++i) Sample(New(i), i == 0 ? 1 : 0);
        bool replaced = false;
        HRESULT left;
        {
            Injected fault({k, EIO});
            left = GoTo(m, QX_STATE_SAFEOP);
            if (k == 0) calls = g_calls;
            // Before the record: the set is still the old one (a failure
            // after the record was completed and gone leaves the new one).
            if (left != S_OK && !std::filesystem::exists(At("Teach.commit")) && Finals() == old) {
                ReplaceWhole(other);
                replaced = true;
            }
            for (int i = 0; i < 4 && left != S_OK; ++i) left = GoTo(m, QX_STATE_SAFEOP);
        }
        Remove(m);
        ASSERT_EQ(left, S_OK) << "the module never left OP";
        if (replaced) {
            ++met;
            SetNames names;
            ASSERT_EQ(names.MakeResolved(kDefaultTeachPath), S_OK);
            LearnedSetReader reader;
            ASSERT_EQ(reader.LoadTaughtPath(names), S_OK);
            const std::vector<double> got = DataValues(At("Teach.tay"));
            EXPECT_EQ(got.size(), kTaught) << "the tail of the set replaced was saved";
            EXPECT_EQ(reader.description.numValues, got.size());
        }
        Restore(old);
    }
    EXPECT_GT(met, 0) << "no leave failed before the commit record";
}

namespace {
// Once the save's load of the set has looked at its data file twice (its
// header read, then the check that the name still leads to the file held),
// the set is replaced whole by `by` right before the data file is opened the
// second time after that: the copy of its tail is then under way.
struct ReplaceDuringCopy {
    std::string data;
    std::function<void()> by;
    int looks = 0, opens = 0;
};
ReplaceDuringCopy* g_replaceDuringCopy = nullptr;
int ReplaceAtSecondOpen(FileCall call, const char* path) noexcept {
    ReplaceDuringCopy& r = *g_replaceDuringCopy;
    if (r.data != path) return 0;
    if (call == FileCall::Status) ++r.looks;
    if (call == FileCall::Open && r.looks >= 2 && ++r.opens == 2) r.by();
    return 0;
}
}  // namespace

// The set is replaced whole while the save copies its tail behind the
// phase's values: the tail saved is one set's, the one the save loaded or
// the one that replaced it, never the first part of one and the rest of the
// other.
TEST_F(TeachPathFaults, ASetReplacedWhileItsTailIsCopiedLendsOneSetsTail) {
    constexpr size_t kLong = 1800, kLonger = 2500, kTaught = 700;
    RemoveSet();
    const Files other = Save(3, kLonger, Replacing);
    RemoveSet();
    const Files old = Save(3, kLong, Old);
    Teach* m = MakeTeach(3, kN, 1);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    for (size_t i = 0; i < kTaught; ++i) Sample(New(i), i == 0 ? 1 : 0);
    ReplaceDuringCopy r;
    r.data = At("Teach.tay");
    r.by = [&] { ReplaceWhole(other); };
    g_replaceDuringCopy = &r;
    SetFileCallHook(ReplaceAtSecondOpen);
    const HRESULT left = GoTo(m, QX_STATE_SAFEOP);
    SetFileCallHook(nullptr);
    g_replaceDuringCopy = nullptr;
    Remove(m);
    ASSERT_EQ(left, S_OK);
    ASSERT_GE(r.opens, 2) << "the copy never read a second run";
    const std::vector<double> got = DataValues(At("Teach.tay"));
    ASSERT_EQ(got.size(), kLong);
    size_t fromOld = 0, fromOther = 0;
    for (size_t i = kTaught; i < kLong; ++i) {
        fromOld += got[i] == Old(i) ? 1 : 0;
        fromOther += got[i] == Replacing(i) ? 1 : 0;
    }
    EXPECT_TRUE(fromOld == kLong - kTaught || fromOther == kLong - kTaught)
        << fromOld << " values of the tail from the set loaded, " << fromOther << " from the one that replaced it";
}

// The host takes the module down to INIT while every file call fails from
// some call of the save on (a file system gone read-only), then releases it:
// the release tries the save once more. With the disk back by then, the new
// set stands whole and nothing is said; without it the set stays the old one
// whole and a message names the set and the values lost, unless the commit
// record was written by then: the next load completes that commit.
TEST_F(TeachPathFaults, TheLastReleaseTriesAnOwedSaveOnceMore) {
    const std::string lost = Lost(kRun);
    for (const bool back : {true, false}) {
        SCOPED_TRACE(back ? "the disk back before the release" : "the disk still failing at the release");
        RemoveSet();
        const Files old = Save(2);
        uint64_t calls = 1;
        int named = 0, completed = 0;
        for (uint64_t k = 0; k <= calls; ++k) {
            SCOPED_TRACE(::testing::Message() << "failing from call " << k << " of the save on");
            Answers a;
            Teach* m = Taught(2, a);
            std::vector<std::string> texts;
            {
                Injected fault({k, EROFS, false, true});
                bool failed = false;
                for (const uint32_t state : {QX_STATE_SAFEOP, QX_STATE_PREOP, QX_STATE_INIT})
                    failed |= GoTo(m, state) != S_OK;
                EXPECT_EQ(failed, k != 0);
                if (k == 0) calls = g_calls;
                if (back) SetFileCallHook(nullptr);
                const size_t before = host.logger.Sent().size();
                Com(m)->Release();  // the last reference
                made.erase(std::find(made.begin(), made.end(), Com(m)));
                texts = TextsSince(before);
            }
            const bool said = std::find(texts.begin(), texts.end(), lost) != texts.end();
            EXPECT_EQ(said, SaysNotSaved(texts)) << "said otherwise";
            std::string why;
            const Held held = Loaded(2, old, &why);
            if (back || k == 0) {
                EXPECT_EQ(held, Held::New) << why;
                EXPECT_FALSE(said);
            } else {
                EXPECT_EQ(held, said ? Held::Old : Held::New) << why;
                ++(said ? named : completed);
            }
            Restore(old);
        }
        EXPECT_GT(calls, 20u);
        if (!back) {
            EXPECT_GT(named, 0) << "no failure fell before the commit record";
            EXPECT_GT(completed, 0) << "no failure fell after the commit record";
        }
    }
}

// A phase whose partial data file is gone when it leaves OP (removed, moved
// away, or something else put in its place by something else) can never be
// saved: the module leaves OP all the same, a message names the set and the
// values lost, the set stays the old one, and the next phase saves as any.
TEST_F(TeachPathFaults, ASaveThatCanNeverSucceedNamesTheLossAndLeaves) {
    const std::string lost = Lost(kRun);
    enum Gone { kRemoved, kMoved, kLink, kFolder };
    const std::pair<Gone, const char*> cases[] = {
        {kRemoved, "removed"}, {kMoved, "moved away"}, {kLink, "a link in its place"}, {kFolder, "a folder in its place"}};
    for (const auto& [gone, what] : cases) {
        SCOPED_TRACE(what);
        RemoveSet();
        const Files old = Save(2);
        Answers a;
        Teach* m = Taught(2, a);
        const std::string partial = At("Teach.partial.tay");
        if (gone == kRemoved) {
            std::filesystem::remove(partial);
        } else {
            std::filesystem::rename(partial, At("elsewhere.tay"));
            if (gone == kLink) std::filesystem::create_symlink(At("elsewhere.tay"), partial);
            if (gone == kFolder) std::filesystem::create_directory(partial);
        }
        const size_t before = host.logger.Sent().size();
        EXPECT_EQ(Leave(m), S_OK) << "the module never left OP";
        const std::vector<std::string> texts = TextsSince(before);
        EXPECT_NE(std::find(texts.begin(), texts.end(), lost), texts.end());
        Remove(m);
        EXPECT_EQ(Finals(), old);
        std::filesystem::remove(At("elsewhere.tay"));
        std::filesystem::remove(partial);
        const Answers next = Phase(2);
        EXPECT_TRUE(next.left);
        std::string why;
        EXPECT_EQ(Loaded(2, old, &why), Held::New) << why;
    }
}

// Something that is no commit record stands at the record's name when the
// phase leaves OP (rows a run wrote there, the record's text with more
// behind it, a FIFO, a folder, a link): it is never written over, and it stays
// there, so the save can never succeed as it is. The module leaves OP all
// the same: the set saved, or a message that names it and the values lost.
TEST_F(TeachPathFaults, SomethingElseAtTheRecordsNameLetsTheModuleLeave) {
    enum Kind { kRows, kLonger, kFifo, kFolder, kLink, kHardLink };
    const std::pair<Kind, const char*> cases[] = {{kRows, "rows of a run"},
                                                  {kLonger, "the record's text and a byte more"},
                                                  {kFifo, "a FIFO"},
                                                  {kFolder, "a folder"},
                                                  {kLink, "a link to a file that is not there"},
                                                  {kHardLink, "a second name of another file"}};
    for (const auto& [kind, what] : cases) {
        SCOPED_TRACE(what);
        RemoveSet();
        const Files old = Save(2);
        Answers a;
        Teach* m = Taught(2, a);
        const std::string record = At("Teach.commit");
        if (kind == kRows) WriteBytes(record, {'t', ',', 'v', '\n', '1', ',', '2', '\n'});
        if (kind == kLonger) {
            const std::string text = std::string(kCommitRecordText) + "\n";
            WriteBytes(record, std::vector<uint8_t>(text.begin(), text.end()));
        }
        if (kind == kFifo) {
            ASSERT_EQ(mkfifo(record.c_str(), 0600), 0);
        }
        if (kind == kFolder) {
            ASSERT_TRUE(std::filesystem::create_directory(record));
        }
        if (kind == kLink) std::filesystem::create_symlink(At("nowhere"), record);
        const std::vector<uint8_t> other = {'k', 'e', 'p', 't'};
        if (kind == kHardLink) {
            WriteBytes(At("other"), other);
            std::filesystem::create_hard_link(At("other"), record);
        }
        const size_t before = host.logger.Sent().size();
        EXPECT_EQ(Leave(m), S_OK) << "the module never left OP";
        const bool said = SaysNotSaved(TextsSince(before));
        Remove(m);
        std::filesystem::remove(record);
        std::string why;
        const Held held = Loaded(2, old, &why);
        EXPECT_TRUE(held == Held::New || (held == Held::Old && said)) << "neither saved nor named: " << why;
        // A link's name is replaced by the record; what it leads to is never written.
        if (kind == kLink || kind == kHardLink) {
            EXPECT_EQ(held, Held::New) << why;
        }
        EXPECT_FALSE(std::filesystem::exists(At("nowhere")));
        if (kind == kHardLink) {
            EXPECT_EQ(ReadBytes(At("other")), other);
        }
        std::filesystem::remove(At("other"));
    }
}

// Two teach modules of one chain at one set, both at the default path: the
// second is refused at its entry to OP, with a message that names the set
// and why; the first saves its values alone, and once it left OP the set is
// free for the second.
TEST_F(TeachPathFaults, ASecondTeachModuleOfASetIsRefusedAtItsEntry) {
    RemoveSet();
    Teach* a = MakeTeach(2, kN, 0);
    Teach* b = MakeTeach(2, kN, 0);
    ASSERT_EQ(GoTo(a, QX_STATE_OP), S_OK);
    const size_t before = host.logger.Sent().size();
    EXPECT_NE(GoTo(b, QX_STATE_OP), S_OK);
    const std::vector<std::string> texts = TextsSince(before);
    const std::string said = "learned set " + At("Teach.tas") + ": another writer's phase holds the set (" +
                             std::strerror(EBUSY) + ")";
    EXPECT_NE(std::find(texts.begin(), texts.end(), said), texts.end()) << ::testing::PrintToString(texts);
    Run(std::vector<double>(100, 2.0));
    ASSERT_EQ(GoTo(a, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(DataValues(At("Teach.tay")), std::vector<double>(100, 2.0));
    ASSERT_EQ(GoTo(b, QX_STATE_OP), S_OK) << "the set is free once the first phase saved";
    Run(std::vector<double>(150, 1.0));
    ASSERT_EQ(GoTo(b, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(DataValues(At("Teach.tay")), std::vector<double>(150, 1.0));
    Remove(b);
    Remove(a);
}

namespace {
// The parent's first leave fails before its commit record (a sync) or after
// it (the first move), the disk back for its next.
int FailTheSyncs(FileCall call, const char*) noexcept { return call == FileCall::Sync ? EIO : 0; }
std::string g_firstMove;
int FailTheFirstMove(FileCall call, const char* path) noexcept {
    return call == FileCall::Rename && g_firstMove == path ? EIO : 0;
}
}  // namespace

// A process in a teach phase forks, and the child's copy of the module
// leaves OP and is released: while the parent's phase is in its task (with
// values learned or none), or once the parent's leave failed, before its
// commit record or after it. The child's module has nothing of its own to
// save: it leaves OP at once, a warning says the phase is the parent's, and
// it names nothing lost (no error message, which a host counts as a loss).
// It touches no file of the phase, nor completes the parent's commit: a
// second writer of the set is refused meanwhile, and the parent's leave
// saves its values. Forked from this thread alone and beside a second one.
TEST_F(TeachPathFaults, AChildsCopyOfAPhaseLeavesTheSetToTheParent) {
    std::vector<double> values(300);
    for (size_t i = 0; i < values.size(); ++i) values[i] = Old(i);
    g_firstMove = At("Teach.partial.tad");
    const struct {
        const char* name;
        bool learned;
        FileCallHook leaveFailing;  // the parent's first leave, before the fork
    } cases[] = {
        {"values learned", true, nullptr},
        {"nothing learned", false, nullptr},
        {"a leave failed before the record", true, FailTheSyncs},
        {"a leave failed after the record", true, FailTheFirstMove},
    };
    const std::string parents = "learned set " + At("Teach.tas") + ": " + kForkedPhaseWhy;
    for (const bool threaded : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (threaded ? ", beside a second thread" : ""));
            RemoveSet();
            Teach* m = MakeTeach(2, kN, 0);
            ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
            if (c.learned) Run(values);
            if (c.leaveFailing) {
                SetFileCallHook(c.leaveFailing);
                EXPECT_NE(GoTo(m, QX_STATE_SAFEOP), S_OK);
                SetFileCallHook(nullptr);
            }
            const auto phase = FolderContents(root);
            std::optional<AsleepThread> second;
            if (threaded) second.emplace();
            HeldChild child([&] {
                const size_t before = host.logger.Sent().size();
                const bool left = GoTo(m, QX_STATE_SAFEOP) == S_OK;
                Remove(m);
                const std::vector<std::string> texts = TextsSince(before);
                const std::vector<qxtest::RecordedMessage> sent = host.logger.Sent();
                const bool errors = std::any_of(sent.begin() + static_cast<std::ptrdiff_t>(before), sent.end(),
                                                [](const qxtest::RecordedMessage& e) { return e.severity >= 3; });
                const bool said = std::find(texts.begin(), texts.end(), parents) != texts.end();
                return left && !errors && !SaysNotSaved(texts) && said == c.learned;
            });
            EXPECT_TRUE(child.did) << "the child's copy did not leave OP as it should";
            EXPECT_EQ(FilesChanged(phase, FolderContents(root)), "") << "the child's doing";
            // A decided commit holds no phase: the set is anyone's to complete.
            if (c.leaveFailing != FailTheFirstMove) {
                HeldChild other([] {
                    LearnedSetWriter w;
                    return w.Configure(kDefaultTeachPath) == S_OK && w.Start("TimeBasedTeach", {}) == E_FAIL &&
                           w.Error() == EBUSY;
                });
                EXPECT_TRUE(other.did) << "a second writer was not refused";
            }
            if (!c.learned) Run(values);
            EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
            Remove(m);
            EXPECT_EQ(DataValues(At("Teach.tay")), values);
            child.Let();
            EXPECT_EQ(Listing(), (std::vector<std::string>{"Teach.tad", "Teach.tas", "Teach.tay"}));
        }
    }
}

// A leave fails (the disk read-only), and before the next one the module is
// configured again, in OP, with another set path or one that cannot be
// used. The save owed is the phase's, of the set it was taught in: the next
// leave saves it there, or leaves OP naming that set and the values lost.
TEST_F(TeachPathFaults, AConfigureWhileASaveIsOwedKeepsItsSet) {
    for (const char* path : {"Other.tas", "Other.txt"}) {
        SCOPED_TRACE(path);
        RemoveSet();
        const Files old = Save(2);
        Answers a;
        Teach* m = Taught(2, a);
        {
            Injected fault({1, EROFS, false, true});
            ASSERT_NE(GoTo(m, QX_STATE_SAFEOP), S_OK);
        }
        m->Configure(2, kN, 6000, 0, 1, path, 0, 0);
        const size_t before = host.logger.Sent().size();
        EXPECT_EQ(Leave(m), S_OK) << "the module never left OP";
        const std::vector<std::string> texts = TextsSince(before);
        const bool named = std::find(texts.begin(), texts.end(), Lost(kRun)) != texts.end();
        Remove(m);
        std::string why;
        const Held held = Loaded(2, old, &why);
        EXPECT_TRUE(held == Held::New || (held == Held::Old && named))
            << "the phase neither saved in its set nor named lost: " << why << " "
            << ::testing::PrintToString(texts);
    }
}

// A process saving sets of 30 and 90 values in turn, and loads beside it in
// this one: every load takes one save's files, the description's numValues
// what the data file it came with holds, and never finds no set.
TEST_F(TeachPathFaults, ALoadBesideASavingProcessTakesOneSave) {
    constexpr int kSaves = 400;
    SetNames names;
    ASSERT_EQ(names.MakeResolved(kDefaultTeachPath), S_OK);
    auto save = [](LearnedSetWriter& writer, uint64_t n) {
        const std::vector<double> values(n, double(n));
        const TeachMetadata meta{true, 2, 1, n};
        HRESULT hr = writer.Start("TimeBasedTeach", meta);
        if (hr >= 0) hr = writer.CommitValues(n, meta, values.data(), values.data() + n);
        return hr;
    };
    LearnedSetWriter first;
    ASSERT_EQ(first.Configure(kDefaultTeachPath), S_OK);
    ASSERT_EQ(save(first, 30), S_OK);
    std::fflush(nullptr);
    const pid_t saver = fork();
    if (saver == 0) {
        alarm(120);
        LearnedSetWriter writer;
        if (writer.Configure(kDefaultTeachPath) < 0) _exit(2);
        for (int i = 0; i < kSaves; ++i)
            if (save(writer, i % 2 ? 30 : 90) < 0) _exit(1);
        _exit(0);
    }
    ASSERT_GT(saver, 0);
    uint64_t loads = 0, seen[2] = {0, 0};
    std::string mixed;
    for (siginfo_t ended{}; ended.si_pid == 0; ++loads) {
        LearnedSetReader reader;
        const HRESULT hr = reader.LoadTaughtPath(names);
        if (hr != S_OK) {
            mixed = "a load answered " + std::to_string(hr);
            break;
        }
        const uint64_t n = reader.description.numValues;
        if (n != reader.StoredValues() || (n != 30 && n != 90)) {
            mixed = "numValues " + std::to_string(n) + " beside " + std::to_string(reader.StoredValues()) + " values";
            break;
        }
        ++seen[n == 90];
        waitid(P_PID, static_cast<id_t>(saver), &ended, WEXITED | WNOHANG | WNOWAIT);
    }
    int status = 0;
    ASSERT_EQ(waitpid(saver, &status, 0), saver);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the saver: " << status;
    EXPECT_EQ(mixed, "") << "after " << loads << " loads";
    std::printf("%llu loads beside %d saves: %llu of 30 values, %llu of 90\n",
                static_cast<unsigned long long>(loads), kSaves, static_cast<unsigned long long>(seen[0]),
                static_cast<unsigned long long>(seen[1]));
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
