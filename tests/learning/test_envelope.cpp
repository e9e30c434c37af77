// Envelope: runs against the golden taught path, the band arithmetic, sets
// that fail a check (for the envelope and for a teach path continuing), sets
// saved on a full disk, codes, the header record, and the method road
// against a running task.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "tests/learning/learningfixture.h"

namespace {

using namespace qxlearning;

// Each test drives a real envelope module against a set of files that a teach module saved.
// Teach.tad describes the set, Teach.tas holds its symbols and Teach.tay holds the taught values.
// The usual path is to teach a set, make the envelope, enter OP, then give one sample per step and
// compare the result block. A rising start begins a run, so a test that wants another run first
// gives a step with start low.
class EnvelopeTest : public LearningTest {
protected:
    // The outputs are held by value, so what one step gave can still be compared after later steps
    // have changed the module's result block.
    struct Seen {
        HRESULT hr;
        EnvelopeOutputs out;
    };
    // The sample has to go first: it gives the module its input and the step's code, and only then
    // does the result block hold what that step made.
    Seen Step(Envelope* m, double value, uint8_t start) {
        const HRESULT hr = Sample(value, start);
        return {hr, Area1<EnvelopeOutputs>(m)};
    }
};

// The golden path is 1, 5, 2, and band mode 1 puts the limits at the taught value minus and plus
// the width of 10. For the second row the taught value is 5, the band is -5 to 15, and 16 lies
// above it, so the class is 3. Class 1 is inside and class 2 is below.
TEST_F(EnvelopeTest, RunOverTheGoldenPath) {
    TeachGoldenSet();
    Envelope* m = MakeEnvelope(1, 10.0, 2);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    struct Want {
        double x;
        uint8_t start;
        uint8_t running;
        double taught, lower, upper;
        uint16_t cls;
        // The three sample counts add up over runs, while index starts again with a new run: the
        // last row has in at 2 but index back at 1.
        uint64_t in, below, above, runs, index;
    } steps[] = {
        {1, 1, 1, 1, -9, 11, 1, 1, 0, 0, 1, 1},
        {16, 1, 1, 5, -5, 15, 3, 1, 0, 1, 1, 2},
        {-9, 0, 1, 2, -8, 12, 2, 1, 1, 1, 1, 3},
        {0, 0, 0, 0, -8, 12, 2, 1, 1, 1, 1, 3},  // the path is used up
        {7, 1, 1, 1, -9, 11, 1, 2, 1, 1, 2, 1},  // a new edge restarts at the first value
    };
    // The rows depend on one another and must stay in order. Start stays high in the second row,
    // which is no new edge, and drops in the third without ending the run. The fourth row gives
    // the low start that the fifth needs for its edge.
    for (const Want& w : steps) {
        SCOPED_TRACE(w.x);
        const Seen s = Step(m, w.x, w.start);
        EXPECT_EQ(s.hr, S_OK);
        EXPECT_EQ(s.out.running, w.running);
        EXPECT_EQ(s.out.taught, w.taught);
        EXPECT_EQ(s.out.lower, w.lower);
        EXPECT_EQ(s.out.upper, w.upper);
        EXPECT_EQ(s.out.cls, w.cls);
        EXPECT_EQ(s.out.inside, w.cls == 1 ? 1 : 0);
        EXPECT_EQ(s.out.countInside, w.in);
        EXPECT_EQ(s.out.countBelow, w.below);
        EXPECT_EQ(s.out.countAbove, w.above);
        EXPECT_EQ(s.out.runs, w.runs);
        EXPECT_EQ(s.out.sampleIndex, w.index);
    }
    // A NaN: taught value 0, the rest held, and the previous start not taken.
    EXPECT_EQ(Step(m, 0, 0).hr, S_OK);
    // The step before this one gave start low at index 2. If the NaN step took its high start as
    // the previous one, the next step would see no edge and runs would stay at 2.
    const Seen before = Step(m, std::nan(""), 1);
    EXPECT_EQ(before.out.taught, 0.0);
    EXPECT_EQ(before.out.sampleIndex, 2u);
    EXPECT_EQ(before.out.runs, 2u);
    const Seen after = Step(m, 1, 1);
    EXPECT_EQ(after.out.runs, 3u) << "the NaN step left the low start, so this is an edge";
    EXPECT_EQ(after.out.taught, 1.0);

    uint8_t header[27] = {};
    EXPECT_EQ(m->getHeader(header, 10), S_OK);
    // The first byte, 0x1b, is 27, the size of the whole header buffer, even though only 10 bytes
    // are asked for here.
    const uint8_t want[10] = {0x1b, 0, 0, 0, 3, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(header, want, 10), 0);
    EXPECT_EQ(header[10], 0) << "only 10 bytes copied";
    EXPECT_EQ(m->getHeader(header, sizeof header), S_OK);
    EXPECT_EQ(header[12], 1);   // valid
    EXPECT_EQ(header[13], 14);  // 64-bit float
    EXPECT_EQ(header[17], 2);   // teach mode
    EXPECT_EQ(header[19], 1);   // one cycle
}

// Start is high in all of these steps, so a second run can only come from the module forgetting
// the previous start, which both a disabled cycle and Reset make it do.
TEST_F(EnvelopeTest, ResetAndDisabledCycles) {
    TeachGoldenSet();
    Envelope* m = MakeEnvelope(1, 10.0, 2);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    Step(m, 1, 1);
    producer.Write<uint8_t>(0, kAtEnable, 0);
    // The value 100 lies far above the band of -9 to 11, so a cycle that classified it in spite of
    // the low enable would show up in the counts.
    Seen s = Step(m, 100, 1);
    EXPECT_EQ(s.out.running, 0);
    EXPECT_EQ(s.out.countInside, 1u) << "a disabled cycle keeps the counts";
    producer.Write<uint8_t>(0, kAtEnable, 1);
    s = Step(m, 1, 1);
    EXPECT_EQ(s.out.runs, 2u) << "the start was cleared: an edge";
    EXPECT_EQ(m->Reset(), S_OK);
    // Reset clears the counts and the previous start together: the high start is an edge again,
    // runs counts from 0 to 1, and 100 against the first band of -9 to 11 counts as above.
    s = Step(m, 100, 1);
    EXPECT_EQ(s.out.runs, 1u);
    EXPECT_EQ(s.out.countAbove, 1u);
    EXPECT_EQ(s.out.countInside, 0u);
}

// Tests the band object alone, without module or files. Both limits belong to the band, so 90 and
// 110 are inside when the taught value is 100. In mode 2 the width is a percentage of the taught
// value: 10 percent of 200 gives 180 to 220.
TEST_F(EnvelopeTest, BandLimitsAndClasses) {
    struct Case {
        uint16_t mode;
        double width, taught, x;
        double lower, upper;
        uint16_t cls;
    } cases[] = {
        {1, 10, 100, 90, 90, 110, 1},     {1, 10, 100, 110, 90, 110, 1},   {1, 10, 100, 89.9, 90, 110, 2},
        {1, 10, 100, 110.1, 90, 110, 3},  {2, 10, 200, 180, 180, 220, 1},  {2, 10, 200, 220, 180, 220, 1},
        {2, 10, -200, -200, -180, -220, 2}, {2, 10, -200, -150, -180, -220, 3},
        {1, NAN, 100, 100, NAN, NAN, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.mode << " " << c.taught << " " << c.x);
        // A new band for every case starts its counts at zero, so the sum checked below is the
        // count of this one value.
        QxOrvantaLibrary::TimeBasedEnvelope_1Ch band;
        ASSERT_EQ(band.SetBand(c.mode, c.width), S_OK);
        double lower = 0, upper = 0;
        band.Classify(c.x, c.taught, &lower, &upper);
        // NaN never compares equal, not even to itself, so the NaN limits need their own check.
        // Such a value gets class 0 and is counted nowhere.
        if (std::isnan(c.lower)) {
            EXPECT_TRUE(std::isnan(lower) && std::isnan(upper));
        } else {
            EXPECT_DOUBLE_EQ(lower, c.lower);
            EXPECT_DOUBLE_EQ(upper, c.upper);
        }
        EXPECT_EQ(band.cls, c.cls);
        EXPECT_EQ(band.countInside + band.countBelow + band.countAbove, c.cls == 0 ? 0u : 1u);
    }
    QxOrvantaLibrary::TimeBasedEnvelope_1Ch band;
    EXPECT_EQ(band.SetBand(3, 1), ORV_E_BANDMODE);
    EXPECT_FALSE(band.HasBand());
}

// The chunk length is 3, so the lengths give one part chunk (2), two full chunks (6) and two full
// chunks with a single value behind them (7). A reader that dropped the last part chunk, or waited
// for another after a full one, would fail here.
TEST_F(EnvelopeTest, PathsOfEveryLengthAreUsedWhole) {
    // Shorter than N, a multiple of N, and one more.
    for (size_t length : {2u, 6u, 7u}) {
        SCOPED_TRACE(length);
        RemoveSet();
        Teach* t = MakeTeach(2, 3);
        ASSERT_EQ(GoTo(t, QX_STATE_OP), S_OK);
        std::vector<double> path;
        for (size_t i = 0; i < length; ++i) path.push_back(double(i));
        Run(path);
        ASSERT_EQ(GoTo(t, QX_STATE_SAFEOP), S_OK);
        Remove(t);
        if (!length) {
            // An empty but valid set.
            std::vector<uint8_t> tad;
            const std::string text = ReadText(At("Teach.tad"));
            ASSERT_TRUE(text.empty());
            continue;
        }
        // With a width of 0 both limits equal the taught value, so a sample counts as inside only
        // when the envelope plays exactly the value taught at that place.
        Envelope* m = MakeEnvelope(1, 0.0, 3);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        for (size_t i = 0; i < length; ++i) {
            const Seen s = Step(m, double(i), i == 0 ? 1 : 0);
            EXPECT_EQ(s.out.running, 1);
            EXPECT_EQ(s.out.taught, double(i));
            EXPECT_EQ(s.out.countInside, i + 1);
        }
        // The step after the last value only ends the run: the index stays at the path's length
        // and is not moved on or cleared.
        const Seen end = Step(m, 0, 0);
        EXPECT_EQ(end.out.running, 0);
        EXPECT_EQ(end.out.sampleIndex, length);
        Remove(m);
    }
}

TEST_F(EnvelopeTest, ARecordlessPathEndsTheRunAtOnce) {
    TeachGoldenSet();
    // The data file's header takes 40 bytes, so this keeps the header and drops every value, while
    // the description still counts 3. The set passes its checks, the start is counted as a run,
    // and no sample is classified.
    std::filesystem::resize_file(At("Teach.tay"), 40);
    Envelope* m = MakeEnvelope(1, 10.0, 2);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    const Seen s = Step(m, 1, 1);
    EXPECT_EQ(s.hr, S_OK);
    EXPECT_EQ(s.out.running, 0);
    EXPECT_EQ(s.out.runs, 1u);
    EXPECT_EQ(s.out.countInside + s.out.countBelow + s.out.countAbove, 0u);
}

// Each case spoils one thing in a freshly taught set. The envelope still enters OP but answers
// ORV_E_FILEDATA at its steps, and a teach module told to continue the set begins from nothing.
TEST_F(EnvelopeTest, SetsFailingACheckAreNotUsed) {
    using Bytes = std::vector<uint8_t>;
    using Path = std::function<std::string(const char*)>;
    // Overwrites bytes in place without a bounds check, so the file must already reach past the
    // patched offset. Numbers of several bytes are given lowest byte first.
    auto patch = [](Bytes& b, size_t at, std::initializer_list<uint8_t> v) {
        std::copy(v.begin(), v.end(), b.begin() + static_cast<long>(at));
    };
    // If the text to replace is not found, find gives npos and replace throws std::out_of_range. A
    // change in how the description is written therefore fails the test and cannot leave the set
    // unspoiled without notice.
    auto replace = [](std::string text, const std::string& from, const std::string& to) {
        return text.replace(text.find(from), from.size(), to);
    };
    struct Case {
        const char* name;
        std::function<void(const Path&)> spoil;
    } cases[] = {
        {"description missing", [](const Path& at) { std::filesystem::remove(at("Teach.tad")); }},
        {"description cut at 2000 bytes", [&](const Path& at) {
             // Complete JSON of 2500 bytes: only its first 2000 are read.
             const std::string s = replace(ReadText(at("Teach.tad")), "{\"source\"",
                                           "{\"pad\":\"" + std::string(2250, 'a') + "\",\"source\"");
             // The insertion adds 2259 bytes, so this also holds the description's own length at
             // 241; if that changes, the 2250 must change with it. The assertion leaves only this
             // lambda, and the test goes on with the set as it was taught.
             ASSERT_EQ(s.size(), 2500u);
             WriteBytes(at("Teach.tad"), Bytes(s.begin(), s.end())); }},
        {"isValid 1", [&](const Path& at) {
             // JSON true becomes the number 1, which shows that the field must be a boolean and
             // that a number is not converted.
             const std::string s = replace(ReadText(at("Teach.tad")), "\"isValid\":true", "\"isValid\":1");
             WriteBytes(at("Teach.tad"), Bytes(s.begin(), s.end())); }},
        {"teachType 3", [&](const Path& at) {
             const std::string s = replace(ReadText(at("Teach.tad")), "\"teachType\":1", "\"teachType\":3");
             WriteBytes(at("Teach.tad"), Bytes(s.begin(), s.end())); }},
        {"teachMode 4", [&](const Path& at) {
             const std::string s = replace(ReadText(at("Teach.tad")), "\"teachMode\":2", "\"teachMode\":4");
             WriteBytes(at("Teach.tad"), Bytes(s.begin(), s.end())); }},
        {"numValues a text", [&](const Path& at) {
             const std::string s = replace(ReadText(at("Teach.tad")), "\"numValues\":3", "\"numValues\":\"x\"");
             WriteBytes(at("Teach.tad"), Bytes(s.begin(), s.end())); }},
        {"symbolic reserved word", [&](const Path& at) {
             Bytes b = ReadBytes(at("Teach.tas"));
             patch(b, 20, {1, 0, 0, 0});
             WriteBytes(at("Teach.tas"), b); }},
        {"symbol flags 0x0108", [&](const Path& at) {
             Bytes b = ReadBytes(at("Teach.tas"));
             // The symbol entry follows the symbolic file's 64-byte header, so this is offset 20
             // within the entry. The bytes 0x08, 0x01 read as 0x0108.
             patch(b, 64 + 20, {0x08, 0x01});
             WriteBytes(at("Teach.tas"), b); }},
        {"data version 2", [&](const Path& at) {
             Bytes b = ReadBytes(at("Teach.tay"));
             patch(b, 12, {2, 0});
             WriteBytes(at("Teach.tay"), b); }},
        {"data element size 4", [&](const Path& at) {
             Bytes b = ReadBytes(at("Teach.tay"));
             patch(b, 3, {4});
             WriteBytes(at("Teach.tay"), b); }},
        {"data record size 16", [&](const Path& at) {
             Bytes b = ReadBytes(at("Teach.tay"));
             patch(b, 4, {16, 0, 0, 0});
             WriteBytes(at("Teach.tay"), b); }},
        {"data cut to 20 bytes", [](const Path& at) { std::filesystem::resize_file(at("Teach.tay"), 20); }},
        // Files of different kinds of sets.
        {"a symbol of 4 bytes", [&](const Path& at) {
             Bytes b = ReadBytes(at("Teach.tas"));
             patch(b, 64 + 12, {4, 0, 0, 0});
             WriteBytes(at("Teach.tas"), b); }},
        {"a data file of another layout", [&](const Path& at) {
             Bytes b = ReadBytes(at("Teach.tay"));
             patch(b, 16, {0xFF});
             WriteBytes(at("Teach.tay"), b); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The round before ended with a spoiled set or with files of the teach module, so the set
        // is removed before a whole one is taught and spoiled again.
        RemoveSet();
        TeachGoldenSet();
        c.spoil([this](const char* name) { return At(name); });

        Envelope* e = MakeEnvelope(1, 10.0, 2);
        ASSERT_EQ(GoTo(e, QX_STATE_OP), S_OK);
        EXPECT_EQ(Step(e, 1, 1).hr, ORV_E_FILEDATA);
        // The second step gives no start: the code comes from the state of the set and not just
        // from a run that tried to begin.
        EXPECT_EQ(Step(e, 1, 0).hr, ORV_E_FILEDATA);
        Remove(e);

        // The last argument of 1 asks the teach module to continue the saved set. A cycle count of
        // 0 after the entry shows that nothing was loaded; the golden set would have given 1.
        Teach* t = MakeTeach(2, 2, 1);
        ASSERT_EQ(GoTo(t, QX_STATE_OP), S_OK);
        EXPECT_EQ(StateOf(t).numCycles, 0u);
        Run({4});
        EXPECT_EQ(StateOf(t).numCycles, 1u) << "taught from scratch";
        Remove(t);
    }
}

// A whole set that cannot be read when the envelope enters OP (an I/O
// error; a commit record whose lock nobody lets go does the same) is not a
// set that is missing or wrong: either the entry fails with the read's code,
// or the steps say that code and a run once the disk reads again uses the
// path. Never the whole OP phase answering 0xA204300C for a set that is whole.
TEST_F(EnvelopeTest, ASetThatCannotBeReadAtTheEntryIsNoWrongSet) {
    TeachGoldenSet();
    // The file hook is a plain function pointer, so its lambda can capture nothing and the path
    // has to be static for the hook to see it.
    static std::string description;
    description = At("Teach.tad");
    Envelope* e = MakeEnvelope(1, 10.0, 2);
    using namespace QxOrvantaKernelFileIo;
    // Only opening the description fails, with EIO; for other calls the hook returns 0 and they go
    // ahead. The hook is global to the process, so it has to be taken out before the disk counts
    // as readable again.
    SetFileCallHook([](FileCall call, const char* path) noexcept {
        return call == FileCall::Open && description == path ? EIO : 0;
    });
    const HRESULT entry = GoTo(e, QX_STATE_OP);
    std::vector<HRESULT> answers;
    // Both outcomes of the entry are allowed, so a step is taken only after a successful one, and
    // its code is kept to be checked with the last step's.
    if (entry == S_OK) answers.push_back(Step(e, 1, 1).hr);
    SetFileCallHook(nullptr);
    if (entry != S_OK) {
        ASSERT_EQ(GoTo(e, QX_STATE_OP), S_OK);
    }
    // If the entry succeeded, start was already high in the step before. The run must then be
    // under way or still able to begin without start dropping first, so a failed read may not use
    // up the edge.
    const Seen run = Step(e, 1, 1);
    answers.push_back(run.hr);
    for (const HRESULT hr : answers) EXPECT_NE(hr, ORV_E_FILEDATA) << "a whole set answered as a wrong one";
    EXPECT_EQ(run.hr, S_OK);
    EXPECT_EQ(run.out.running, 1) << "the run does not use the path";
}

// A set saved anew while the module is in OP: by a teach module of the
// chain committing, and by its data file written anew in place. A run under
// way then ends at its next read with that read's code (0x80004005), having
// played only the old path; the next run takes the set as it stands, checked
// as the entry checks it (without a lock or memory on the cyclic road), and
// plays the new path whole.
TEST_F(EnvelopeTest, ASetSavedAnewInOpIsPlayedFromTheNextRun) {
    // The old path is 100 to 119 and the fresh one 40 to 48. They share no value, so a played
    // value tells which path it came from, and their lengths differ, so a wrong end shows as well.
    std::vector<double> old(20), fresh(9);
    for (size_t i = 0; i < old.size(); ++i) old[i] = 100.0 + double(i);
    for (size_t i = 0; i < fresh.size(); ++i) fresh[i] = 40.0 + double(i);
    for (const bool byTeach : {true, false}) {
        SCOPED_TRACE(byTeach ? "a teach module commits" : "the data file is written anew in place");
        Teach* first = MakeTeach(2, 2, 0);
        ASSERT_EQ(GoTo(first, QX_STATE_OP), S_OK);
        Run(old);
        ASSERT_EQ(GoTo(first, QX_STATE_SAFEOP), S_OK);
        Remove(first);
        Envelope* e = MakeEnvelope(1, 10.0, 2);
        ASSERT_EQ(GoTo(e, QX_STATE_OP), S_OK);
        // The envelope is already in OP when this module is made, so the commit falls into the
        // envelope's OP phase.
        Teach* t = byTeach ? MakeTeach(2, 2, 0) : nullptr;
        if (t) {
            ASSERT_EQ(GoTo(t, QX_STATE_OP), S_OK);
            // The samples reach both modules, as they run in the same task. The nine values of the
            // fresh path use up fewer than the 20 old ones, so the envelope's run is still under
            // way when the set is committed.
            Run(fresh);  // the envelope's run plays the old path meanwhile
            ASSERT_EQ(GoTo(t, QX_STATE_SAFEOP), S_OK);
            Remove(t);
        } else {
            for (size_t i = 0; i < 4; ++i) EXPECT_EQ(Step(e, 0, i == 0 ? 1 : 0).out.taught, old[i]);
            std::vector<uint8_t> tay = ReadBytes(At("Teach.tay"));
            // Keeps the 40-byte header and puts 9 values of 8 bytes behind it, 112 bytes in all.
            // The description is left as it is and still counts 20.
            tay.resize(40 + fresh.size() * 8);
            std::memcpy(tay.data() + 40, fresh.data(), fresh.size() * 8);
            WriteBytes(At("Teach.tay"), tay);
        }
        // The run under way reads its next chunk from the new file: it ends.
        Seen s{};
        // The chunk length is 2, so values already read may still be played before the next read
        // meets the new file. Three steps are enough for that read. Start stays low, which also
        // prepares the edge for the next run.
        for (int i = 0; i < 3 && (i == 0 || s.hr == S_OK); ++i) {
            s = Step(e, 0, 0);
            if (s.hr == S_OK) {
                EXPECT_EQ(s.out.running, 1);
                EXPECT_NE(std::find(old.begin(), old.end(), s.out.taught), old.end()) << s.out.taught;
            }
        }
        EXPECT_EQ(s.hr, E_FAIL) << "the run read on from a replaced file";
        EXPECT_EQ(s.out.running, 0);

        using namespace QxOrvantaKernelFileIo;
        static std::atomic<int> locks;
        locks = 0;
        // The hook lets every call go ahead and only counts the locks. Its counter is static
        // because the lambda cannot capture, and it is set back to zero in each round.
        SetFileCallHook([](FileCall call, const char*) noexcept {
            if (call == FileCall::Lock) ++locks;
            return 0;
        });
        // Taken just before the start, so the comparison covers the check of the new set, the
        // opening of its files and the whole run.
        const uint64_t allocations = host.allocator.Allocations();
        std::vector<double> played;
        for (s = Step(e, 0, 1); s.out.running == 1; s = Step(e, 0, 0)) {
            ASSERT_EQ(s.hr, S_OK);
            played.push_back(s.out.taught);
            // The bound stops the loop if a run never ends: no right path here has more than 20
            // values.
            ASSERT_LE(played.size(), old.size());
        }
        SetFileCallHook(nullptr);
        EXPECT_EQ(host.allocator.Allocations(), allocations) << "the cyclic road took memory";
        EXPECT_EQ(locks.load(), 0) << "the cyclic road took a lock";
        EXPECT_EQ(played, fresh);
        ASSERT_EQ(GoTo(e, QX_STATE_SAFEOP), S_OK);
        Remove(e);
        RemoveSet();
    }
}

// A save stopped at each of its steps while the envelope is in OP (its
// record written, the description moved, the symbolic file moved, the data
// file moved, the record not removed): a run started then plays the set it
// played before, whole, while none of its files has moved (a record alone
// takes nothing from a run), else nothing (0x80004005); once a load
// completed the save, the next run plays the new set whole.
TEST_F(EnvelopeTest, ARunStartedWhileASaveStoppedPlaysTheOldSetUntilItMoved) {
    using namespace QxOrvantaKernelFileIo;
    static std::string failed;
    static FileCall failedCall;
    struct Case {
        const char* stop;  // what fails
        // The call that is made to fail, together with the path at the same index in fails below.
        // The rows must stay in the order in which a commit moves its files.
        FileCall call;
        bool old;  // the old set is played
    } cases[] = {
        {"description moved", FileCall::Rename, true},
        {"symbolic moved", FileCall::Rename, false},
        {"data moved", FileCall::Rename, false},
        {"record removed", FileCall::Remove, false},
    };
    for (size_t k = 0; k < std::size(cases); ++k) {
        const Case& c = cases[k];
        SCOPED_TRACE(testing::Message() << "stopped before: " << c.stop);
        TeachGoldenSet();  // 1, 5, 2
        Envelope* e = MakeEnvelope(1, 10.0, 2);
        ASSERT_EQ(GoTo(e, QX_STATE_OP), S_OK);
        EXPECT_EQ(Step(e, 0, 1).out.taught, 1.0);
        // Leaves a run under way at the second of three values, with start low. The next high
        // start is then an edge that has to begin again at the first value.
        EXPECT_EQ(Step(e, 0, 0).out.taught, 5.0);
        SetNames names;
        ASSERT_EQ(names.MakeResolved(kDefaultTeachPath), S_OK);
        // A rename is stopped by its source, the partial file, and the last case by the commit
        // record that is to be removed. With k at 1, for example, the description has moved but
        // the symbolic and data files have not.
        const char* fails[] = {names.partialDescription, names.partialSymbolic, names.partialData, names.commit};
        failed = fails[k];
        failedCall = c.call;
        LearnedSetWriter w;
        ASSERT_EQ(w.Configure(kDefaultTeachPath), S_OK);
        // The 4 has to agree with the number of values committed below.
        const TeachMetadata meta{true, 2, 1, 4, kTeachTypePath};
        const double values[4] = {7, 8, 9, 10};
        ASSERT_EQ(w.Start("TimeBasedTeach", meta), S_OK);
        SetFileCallHook([](FileCall call, const char* path) noexcept {
            return call == failedCall && failed == path ? EIO : 0;
        });
        // The commit answers E_FAIL but is decided all the same: its record is on disk, so a later
        // load finishes the save and does not throw it away.
        EXPECT_EQ(w.CommitValues(1, meta, values, values + 4), E_FAIL);
        SetFileCallHook(nullptr);
        ASSERT_TRUE(w.Decided());
        bool recorded = false;
        ASSERT_EQ(FileSyncReplace::RecordThere(names, &recorded), S_OK);
        ASSERT_TRUE(recorded);

        std::vector<double> played;
        Seen s = Step(e, 0, 1);
        // With no file moved, the old set is still whole and its run plays 1, 5, 2. Once the
        // description has moved, old and new files stand side by side, and the start is refused,
        // so the loop below is not entered.
        EXPECT_EQ(s.hr, c.old ? S_OK : E_FAIL);
        for (; s.out.running == 1; s = Step(e, 0, 0)) {
            ASSERT_EQ(s.hr, S_OK);
            played.push_back(s.out.taught);
            ASSERT_LE(played.size(), 3u);
        }
        EXPECT_EQ(played, c.old ? std::vector<double>({1, 5, 2}) : std::vector<double>{});
        // Also gives the low start that makes the start after the load an edge.
        EXPECT_EQ(Step(e, 0, 0).out.running, 0);

        // Loading finds the commit record and finishes the moves that are left, so this must come
        // after the hook has been taken out.
        LearnedSetReader load;  // completes the save
        // The envelope stays in OP during this load. Its next start has to notice by itself that
        // the set has become whole.
        ASSERT_EQ(load.LoadTaughtPath(names), S_OK);
        played.clear();
        for (s = Step(e, 0, 1); s.out.running == 1; s = Step(e, 0, 0)) {
            ASSERT_EQ(s.hr, S_OK);
            played.push_back(s.out.taught);
            ASSERT_LE(played.size(), 4u);
        }
        EXPECT_EQ(played, std::vector<double>({7, 8, 9, 10}));
        ASSERT_EQ(GoTo(e, QX_STATE_SAFEOP), S_OK);
        Remove(e);
        RemoveSet();
    }
}

// A run whose start cannot take the set as it stands plays nothing and
// answers why, and a later run (or entry) plays the set once it can be
// taken: a symbolic file whose name is longer than a writer writes (its
// read needs memory, 0xA2043001, until the next entry reads it), a FIFO in
// the data file's place (0x80004005, no wait for a writer), a link there
// (no taught path, 0xA204300C).
TEST_F(EnvelopeTest, ARunThatCannotTakeItsSetNowPlaysNothing) {
    using namespace QxOrvantaKernelFileIo;
    enum class Way { LongName, Fifo, Link };
    struct Case {
        Way way;
        HRESULT hr;
    } cases[] = {{Way::LongName, ORV_E_STEPFAILED}, {Way::Fifo, E_FAIL}, {Way::Link, ORV_E_FILEDATA}};
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.way));
        TeachGoldenSet();  // 1, 5, 2
        Envelope* e = MakeEnvelope(1, 10.0, 2);
        ASSERT_EQ(GoTo(e, QX_STATE_OP), S_OK);
        const std::string tay = At("Teach.tay"), kept = tay + ".kept";
        switch (c.way) {
            case Way::LongName: {
                std::vector<uint8_t> tas = ReadBytes(At("Teach.tas"));
                // The name follows the symbol's fixed head, which itself follows the 64-byte file
                // header, so the extra characters go in at the front of the name.
                const size_t at = 64 + sizeof(SymbolHead);
                uint16_t length;
                std::memcpy(&length, tas.data() + 64 + offsetof(SymbolHead, nameLength), 2);
                // Fills the name up to 256 characters: a name of 10 would get 246 more. The name
                // must be shorter than 256 already, or this unsigned difference wraps.
                const uint32_t more = 256u - length;
                tas.insert(tas.begin() + static_cast<std::ptrdiff_t>(at), more, 'n');
                length = 256;
                std::memcpy(tas.data() + 64 + offsetof(SymbolHead, nameLength), &length, 2);
                // The numbers at offset 8 and at the start of the symbol entry grow by the bytes
                // inserted. The file stays consistent in itself, and only the length of the name
                // sets it apart.
                for (size_t field : {size_t(8), size_t(64)}) {
                    uint32_t v;
                    std::memcpy(&v, tas.data() + field, 4);
                    v += more;
                    std::memcpy(tas.data() + field, &v, 4);
                }
                WriteBytes(At("Teach.tas"), tas);
                break;
            }
            case Way::Fifo:
                ASSERT_EQ(std::rename(tay.c_str(), kept.c_str()), 0);
                // Nobody opens the FIFO for writing, so a plain blocking open for reading would
                // hang the cycle here. The step has to come back with a code.
                ASSERT_EQ(mkfifo(tay.c_str(), 0600), 0);
                break;
            case Way::Link:
                ASSERT_EQ(std::rename(tay.c_str(), kept.c_str()), 0);
                // The link leads to the whole, unchanged data file, so the refusal is due to the
                // link and not to what is read through it.
                ASSERT_EQ(symlink(kept.c_str(), tay.c_str()), 0);
                break;
        }
        const Seen refused = Step(e, 0, 1);
        EXPECT_EQ(refused.hr, c.hr);
        EXPECT_EQ(refused.out.running, 0);
        // A refused start must not begin a run later by itself, and the low start here makes the
        // start after the repair an edge.
        EXPECT_EQ(Step(e, 0, 0).out.running, 0);
        switch (c.way) {
            case Way::LongName:
                // The long name is left in place: the entry into OP may take the memory that a
                // step may not, so going out and in again is enough. In the other two cases the
                // file is put back and the module stays in OP.
                ASSERT_EQ(GoTo(e, QX_STATE_SAFEOP), S_OK);
                ASSERT_EQ(GoTo(e, QX_STATE_OP), S_OK);
                break;
            case Way::Fifo:
            case Way::Link:
                ASSERT_EQ(std::remove(tay.c_str()), 0);
                ASSERT_EQ(std::rename(kept.c_str(), tay.c_str()), 0);
                break;
        }
        const Seen played = Step(e, 0, 1);
        EXPECT_EQ(played.hr, S_OK);
        EXPECT_EQ(played.out.running, 1);
        EXPECT_EQ(played.out.taught, 1.0);
        ASSERT_EQ(GoTo(e, QX_STATE_SAFEOP), S_OK);
        Remove(e);
        RemoveSet();
    }
}

// A data file holding more values than its description counts, and part of
// one more behind them: the path is what the data file holds whole.
TEST_F(EnvelopeTest, APathIsWhatItsDataFileHolds) {
    TeachGoldenSet();  // 1, 5, 2
    std::vector<uint8_t> tay = ReadBytes(At("Teach.tay"));
    // Appends the values as the raw 8 bytes they have in memory. With the 3 stray bytes after them
    // the file has 40 + 5 * 8 + 3 = 83 bytes, and the stray bytes are not a value.
    for (double v : {7.0, 3.0}) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(&v);
        tay.insert(tay.end(), bytes, bytes + 8);
    }
    tay.insert(tay.end(), {1, 2, 3});
    WriteBytes(At("Teach.tay"), tay);
    const std::vector<double> path = {1, 5, 2, 7, 3};

    Envelope* e = MakeEnvelope(1, 0.0, 2);
    ASSERT_EQ(GoTo(e, QX_STATE_OP), S_OK);
    for (size_t i = 0; i < path.size(); ++i) {
        const Seen s = Step(e, path[i], i == 0 ? 1 : 0);
        EXPECT_EQ(s.hr, S_OK);
        EXPECT_EQ(s.out.taught, path[i]);
        EXPECT_EQ(s.out.countInside, i + 1);
    }
    const Seen end = Step(e, 0, 0);
    EXPECT_EQ(end.out.running, 0);
    EXPECT_EQ(end.out.sampleIndex, path.size());
    Remove(e);

    Teach* t = MakeTeach(2, 2, 1);
    ASSERT_EQ(GoTo(t, QX_STATE_OP), S_OK);
    EXPECT_EQ(StateOf(t).numCycles, 1u) << "loaded";
    // Teach mode 2 keeps the greater value at each place, so zeros leave the five loaded values
    // alone. The sixth sample has nothing to be compared with and is stored as it is, which gives
    // the 0 at the end of the path.
    Run({0, 0, 0, 0, 0, 0});
    ASSERT_EQ(GoTo(t, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(StateOf(t).numCycles, 2u);
    EXPECT_TRUE(SameBits(DataValues(At("Teach.tay")), {1, 5, 2, 7, 3, 0}));
}

// Phase 1 teaches two runs; in a child whose files may not grow past a limit
// (a full disk), phase 2 continues them with a longer run, and a chunk write
// is cut short. The saved set holds the values written whole: the envelope
// follows them and a third phase continues them. One limit ends on a whole
// value, the other inside one.
TEST_F(EnvelopeTest, AWriteCutShortByAFullDiskKeepsWhatWasWrittenWhole) {
    constexpr uint32_t kN = 100;
    constexpr size_t kFirstRuns = 2000, kLongRun = 6000;
    // The first chunk that does not fit holds values 4000 to 4099 and would end at byte 40 + 8 *
    // 4100 = 32840, past both limits. At 32768 the limit lies just behind value 4091; at 32772 it
    // cuts the next value in half. The chunk is dropped whole in both cases.
    constexpr size_t kWhole = 4000;  // chunks 0-39; 4091 values fit below 32 KiB
    auto wave = [](int run, size_t i) { return 10.0 * std::sin(0.003 * double(i) + run) + run; };
    std::vector<double> path(kLongRun);
    for (size_t i = 0; i < kLongRun; ++i)
        path[i] = i < kFirstRuns ? std::max({wave(0, i), wave(1, i), wave(2, i)}) : wave(2, i);

    for (const uint64_t limit : {uint64_t{32768}, uint64_t{32772}}) {
        SCOPED_TRACE(limit);
        RemoveSet();
        Teach* t = MakeTeach(2, kN);
        ASSERT_EQ(GoTo(t, QX_STATE_OP), S_OK);
        for (int run = 0; run < 2; ++run) {
            std::vector<double> values(kFirstRuns);
            for (size_t i = 0; i < kFirstRuns; ++i) values[i] = wave(run, i);
            Run(values);
        }
        ASSERT_EQ(GoTo(t, QX_STATE_SAFEOP), S_OK);
        Remove(t);

        // The file size limit holds for a whole process and a lowered hard limit cannot simply be
        // raised again, so it is set in a child. The parent cannot see expectations that fail
        // there, which is why the child answers with an exit code for each check.
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // By default this signal ends the process at a write past the limit. Ignored, it lets
            // the write fail with an error, as on a full disk.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit files{limit, limit};
            setrlimit(RLIMIT_FSIZE, &files);
            Teach* m = MakeTeach(2, kN, 1);
            if (GoTo(m, QX_STATE_OP) != S_OK) _exit(2);
            size_t failedAt = 0;
            HRESULT failure = S_OK;
            for (size_t i = 0; i < kLongRun; ++i) {
                const HRESULT hr = Sample(wave(2, i), i == 0 ? 1 : 0);
                // Only the first failure is kept; the run is fed to its end, as a task would go on
                // after an error.
                if (hr != S_OK && failure == S_OK) {
                    failedAt = i;
                    failure = hr;
                }
            }
            Sample(0, 0, 1);
            // The step that fills chunk 40 is the first whose write fails.
            if (failure != ORV_E_FILEDATA || failedAt != kWhole + kN - 1) _exit(3);
            const FileState f = StateOf(m);
            // The cut run still counts as the third cycle, but only its 4000 values written whole
            // belong to the path.
            if (f.numValues != kWhole || f.numCycles != 3) _exit(4);
            _exit(GoTo(m, QX_STATE_SAFEOP) == S_OK ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child ended by a signal, such as the one for the file size, fails here, before its
        // status is taken for an exit code.
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        EXPECT_TRUE(SameBits(DataValues(At("Teach.tay")), {path.begin(), path.begin() + kWhole}));
        EXPECT_EQ(ReadBytes(At("Teach.tay")).size(), 40 + 8 * kWhole) << "nothing of the write cut short";
        // No partial file and no commit record is left behind after the child's commit.
        EXPECT_EQ(Listing(), (std::vector<std::string>{"Teach.tad", "Teach.tas", "Teach.tay"}));

        Envelope* e = MakeEnvelope(1, 0.5, kN);
        ASSERT_EQ(GoTo(e, QX_STATE_OP), S_OK);
        size_t wrong = 0;
        for (size_t i = 0; i < kWhole; ++i) {
            const Seen s = Step(e, path[i] + 0.25, i == 0 ? 1 : 0);
            // Counts the wrong steps and checks the sum once, so a fault does not print up to 4000
            // messages. Each sample lies 0.25 above its taught value with a band of 0.5, so the
            // final inside count has to be 4000.
            wrong += s.hr != S_OK || s.out.running != 1 || s.out.taught != path[i] ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u);
        const Seen end = Step(e, 0, 0);
        EXPECT_EQ(end.out.running, 0);
        EXPECT_EQ(end.out.sampleIndex, kWhole);
        EXPECT_EQ(end.out.countInside, kWhole);
        Remove(e);

        Teach* third = MakeTeach(2, kN, 1);
        ASSERT_EQ(GoTo(third, QX_STATE_OP), S_OK);
        const FileState loaded = StateOf(third);
        EXPECT_EQ(loaded.numValues, kWhole);
        EXPECT_EQ(loaded.numCycles, 3u);
        Run({1e6, -1e6});
        EXPECT_EQ(StateOf(third).numCycles, 4u);
        ASSERT_EQ(GoTo(third, QX_STATE_SAFEOP), S_OK);
        // The saved path takes the length of the last run, so 4000 values shrink to 2. The greater
        // value wins at each place: 1e6 replaces the first and -1e6 leaves path[1].
        EXPECT_TRUE(SameBits(DataValues(At("Teach.tay")), {1e6, path[1]}));
        Remove(third);
    }
}

TEST_F(EnvelopeTest, ConfigurationAndStepCodes) {
    // 245 characters and the ending make 249. The string has to live as long as the cases, which
    // keep only its pointer.
    const std::string longPath = std::string(245, 'p').append(".tas");
    struct Case {
        const char* name;
        uint16_t band;
        uint32_t n, value;
        const char* path;
        HRESULT want;
    } cases[] = {
        {"7 characters", 1, 2, 1, "abc.tas", ORV_E_FILEPATH},
        {"249 characters", 1, 2, 1, longPath.c_str(), ORV_E_FILEPATH},
        {"not .tas", 1, 2, 1, "Teach.tad", ORV_E_FILEPATH},
        {"null path", 1, 2, 1, nullptr, ORV_E_MISSINGARG},
        {"outside the root", 1, 2, 1, "../x/Teach.tas", ORV_E_FILEPATH},
        {"band mode 3", 3, 2, 1, "Teach.tas", ORV_E_BANDMODE},
        {"chunk 0", 1, 0, 1, "Teach.tas", ORV_E_FILESETTING1},
        {"chunk past the file", 1, 268435452, 1, "Teach.tas", ORV_E_NOMEMORY},
        {"value 0", 1, 2, 0, "Teach.tas", ORV_E_FILESETTING2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Envelope* m = Make<Envelope>();
        EXPECT_EQ(m->Configure(c.band, 10.0, c.n, c.value, c.path, 0), c.want);
        Remove(m);
    }

    Envelope* m = Make<Envelope>();
    ASSERT_EQ(m->Configure(1, 10.0, 2, 6000, "Teach.tas", 0), S_OK);
    uint8_t running = 0, inside = 0;
    double taught = 0, lower = 0, upper = 0;
    uint16_t cls = 0;
    uint64_t runs = 0, in = 0, below = 0, above = 0, index = 0;
    auto call = [&](uint8_t start) {
        return m->Call(start, &running, &taught, &lower, &upper, &inside, &cls, &runs, &in, &below, &above, &index);
    };
    // The result block appears on the way from PREOP to SAFEOP, so the configured module still has
    // nothing to answer from, and neither has getHeader.
    EXPECT_EQ(call(0), ORV_E_NORESULTBLOCK) << "before PREOP to SAFEOP";
    uint8_t header[27];
    EXPECT_EQ(m->getHeader(header, sizeof header), ORV_E_NORESULTBLOCK);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    // In SAFEOP the result block is there and getHeader works, but the set is only checked on the
    // way into OP, so a start finds no path it may use.
    EXPECT_EQ(call(1), ORV_E_FILEDATA) << "no task: the path was never checked";
    EXPECT_EQ(m->getHeader(header, sizeof header), S_OK);
    EXPECT_EQ(m->resetFileState(), S_OK);
    uint16_t state = 0;
    EXPECT_EQ(m->getFileState(&state), S_OK);
    EXPECT_EQ(state, 2);
    // After resetFileState the module answers a call as it did before SAFEOP.
    EXPECT_EQ(call(0), ORV_E_NORESULTBLOCK);
    const double one = 1;
    EXPECT_EQ(m->setChannelValue(&one, 8, 16), ORV_E_TYPENOTSUPPORTED);
    EXPECT_EQ(m->setChannelValue(nullptr, 8, kTypeFloat64), ORV_E_NULLARG);
    bool busy = true;
    EXPECT_EQ(m->isFileBusy(&busy), S_OK);
    EXPECT_FALSE(busy);
}

TEST_F(EnvelopeTest, ParameterWritesCheckTheValueBeingWritten) {
    struct Case {
        uint32_t id;
        HRESULT zero;
    } cases[] = {{kParaChunkLength, ORV_E_FILESETTING1}, {kParaNonZeroValue, ORV_E_FILESETTING2}};
    auto configured = [](Envelope* m) {
        // Starts at 9, which is neither answer, so a read that returns S_OK without writing the
        // byte is noticed.
        uint8_t c = 9;
        uint32_t length = 1;
        void* p = &c;
        EXPECT_EQ(Com(m)->QxGetObjPara(0x02040011, &length, &p, 0), S_OK);
        return c;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        Envelope* m = Make<Envelope>();
        ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
        // The zero being written is itself refused, with the code for its own parameter, and the
        // module counts as not configured until a good value follows.
        EXPECT_EQ(SetPara<uint32_t>(Com(m), c.id, 0), c.zero);
        EXPECT_EQ(configured(m), 0);
        EXPECT_EQ(SetPara<uint32_t>(Com(m), c.id, 100), S_OK);
        EXPECT_EQ(configured(m), 1);
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        // S_OK does not mean that the value was taken: had the 0 been stored, the configured flag
        // read next would have dropped to 0.
        EXPECT_EQ(SetPara<uint32_t>(Com(m), c.id, 0), S_OK) << "ignored outside INIT and PREOP";
        EXPECT_EQ(configured(m), 1);
        Remove(m);
    }
    // Band parameters remake the band in any state.
    TeachGoldenSet();
    Envelope* m = MakeEnvelope(1, 10.0, 2);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    // The refused mode must not spoil the band in use; the two writes after it succeed and the
    // next step classifies again.
    EXPECT_EQ(SetPara<uint16_t>(Com(m), kParaBandMode, 3), ORV_E_BANDMODE);
    EXPECT_EQ(SetPara<uint16_t>(Com(m), kParaBandMode, 2), S_OK);
    EXPECT_EQ(SetPara<double>(Com(m), kParaBandWidth, 50.0), S_OK);
    // The first taught value is 1, and 50 percent of it gives 0.5 to 1.5. With the old width of 10
    // the band would be 0.9 to 1.1 and 1.4 would lie above it, so the result shows that both
    // writes took effect.
    const Seen s = Step(m, 1.4, 1);
    EXPECT_EQ(s.out.lower, 0.5);
    EXPECT_EQ(s.out.upper, 1.5);
    EXPECT_EQ(s.out.cls, 1);
    // The whole 256-byte buffer is handed over, with zeros behind the text. The path is absolute
    // and leads out of the root, so it is refused although it ends in .tas.
    char path[256] = "/etc/Teach.tas";
    Remove(m);
    m = Make<Envelope>();
    EXPECT_EQ(Com(m)->QxSetObjPara(kParaSetPath, sizeof path, path, 0), ORV_E_FILEPATH);
}

TEST_F(EnvelopeTest, CallsOnAnotherThreadGiveOutputsOfOneStep) {
    {
        Teach* t = MakeTeach(2, 64);
        ASSERT_EQ(GoTo(t, QX_STATE_OP), S_OK);
        // The samples, like the path, are all 0, so with a width of 1 each one lies inside. This
        // keeps the inside count equal to the index throughout the run, which is what the other
        // thread checks.
        Run(std::vector<double>(20000, 0.0));
        ASSERT_EQ(GoTo(t, QX_STATE_SAFEOP), S_OK);
        Remove(t);
    }
    Envelope* m = MakeEnvelope(1, 1.0, 64);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    producer.Write<uint8_t>(0, kAtStart, 1);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, calls{0};
    // No ASSERT may stand between here and the join: it would return from the test with the thread
    // still joinable, and the std::thread destructor then ends the program.
    std::thread caller([&] {
        while (!stop) {
            uint8_t running = 0, inside = 0;
            double taught = 0, lower = 0, upper = 0;
            uint16_t cls = 0;
            uint64_t runs = 0, in = 0, below = 0, above = 0, index = 0;
            // A call that does not answer S_OK gives no outputs to compare and is left out of both
            // counters.
            if (m->Call(1, &running, &taught, &lower, &upper, &inside, &cls, &runs, &in, &below, &above, &index) !=
                S_OK)
                continue;
            ++calls;
            // Every sample of the one run lies inside: count and index move together.
            if (runs != 1 || in != index || below + above != 0) ++torn;
        }
    });
    while (calls.load() == 0) std::this_thread::yield();
    // 30000 cycles for 20000 values leave room for cycles that are skipped while a call holds the
    // module.
    for (uint64_t i = 1; i <= 30000; ++i) {
        producer.Write(0, kAtValue, 0.0);
        producer.Write(0, kAtTime, now + i);
        task.RunCycle();
    }
    stop = true;
    // After the join nothing but this thread touches the module, so the block can be read directly
    // and the rest of the run is not disturbed.
    caller.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(calls.load(), 0);
    // A reference to the live block, not a copy as in Step: the loop below needs to see running
    // change.
    const EnvelopeOutputs& out = Area1<EnvelopeOutputs>(m);
    // Cycles skipped while a call held the module: the rest of the run now.
    uint64_t later = now + 30000;
    // Goes on with the time stamps where the main loop stopped and takes at most 30000 further
    // cycles, enough for the whole path, so a run that never ends fails the checks below and does
    // not hang.
    do {
        producer.Write(0, kAtTime, ++later);
        task.RunCycle();
    } while (out.running && later < now + 60000);
    EXPECT_EQ(out.countInside, 20000u);
    EXPECT_EQ(out.running, 0);
}

}  // namespace
