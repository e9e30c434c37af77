// Teach path: the set one run leaves, byte for byte; runs combined by each
// mode; continuing from the final set, also on a full disk; a reset
// mid-phase; the file limit; parameter writes and their codes; the method
// road against a running task.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "tests/learning/learningfixture.h"

namespace {

using namespace qxlearning;

std::string Hex(const std::vector<uint8_t>& b, size_t from, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = from; i < from + n && i < b.size(); ++i) {
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    return s;
}

// Runs body(limit) in a forked child whose files may be held to a size (a
// disk that fills); limit is the child's own, to give back. The child's exit
// code, -1 when it did not exit.
template <class Body>
int InAChildOnAFillableDisk(Body body) {
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        alarm(60);
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        getrlimit(RLIMIT_FSIZE, &limit);
        _exit(body(limit));
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TeachPathTest : public LearningTest {};

TEST_F(TeachPathTest, OneRunLeavesTheGoldenSet) {
    TeachGoldenSet();

    const std::vector<uint8_t> tas = ReadBytes(At("Teach.tas"));
    ASSERT_EQ(tas.size(), 198u);
    uint32_t s = 0, t = 0;
    std::memcpy(&s, tas.data() + 8, 4);
    std::memcpy(&t, tas.data() + 16, 4);
    EXPECT_EQ(s, 68u);
    EXPECT_EQ(t, 66u);
    EXPECT_EQ(Hex(tas, 48, 16), "68b025d18f9894db87615f5b2af93631");

    EXPECT_EQ(ReadText(At("Teach.tad")),
              "{\"source\":\"Orvanta PLC Lib\",\"layout\":\"d125b068-988f-db94-8761-5f5b2af93631\","
              "\"cycleTime\":10000,\"dataSize\":8,\"systemId\":\"00000000-0000-0000-0000-000000000000\","
              "\"metadata\":{\"isValid\":true,\"teachType\":1,\"teachMode\":2,\"numCycles\":1,\"numValues\":3}}");

    const std::vector<uint8_t> tay = ReadBytes(At("Teach.tay"));
    ASSERT_EQ(tay.size(), 64u);
    EXPECT_EQ(Hex(tay, 0, 16), "010020080800000010270000" "01000000");
    EXPECT_EQ(Hex(tay, 16, 16), Hex(tas, 48, 16)) << "the layout is the symbolic file's digest";
    uint64_t saved = 0;
    std::memcpy(&saved, tay.data() + 32, 8);
    EXPECT_EQ(saved, 125911584000000040ull) << "FILETIME of the last cycle (4000 ns)";
    EXPECT_TRUE(SameBits(DataValues(At("Teach.tay")), {1.0, 5.0, 2.0}));

    EXPECT_EQ(Listing(), (std::vector<std::string>{"Teach.tad", "Teach.tas", "Teach.tay"})) << "no partial left";
}

TEST_F(TeachPathTest, RunsCombinePerMode) {
    struct Case {
        uint16_t mode;
        std::vector<std::vector<double>> runs;
        std::vector<double> path;
        uint64_t numCycles, numValues;
    } cases[] = {
        {2, {{1, 5, 2}, {3, 3, 3, 3}, {0}}, {3, 5, 3, 3}, 3, 4},
        {3, {{1, 2, 3}, {3, 4, 5}, {5, 5, 5}}, {3, 3.6666666666666665, 4.333333333333333}, 3, 3},
        {1, {{4, 2, 6}, {3, 3}, {5, 1, 7, 0}}, {3, 1, 6, 0}, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Teach* m = MakeTeach(c.mode, 2);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        for (const auto& run : c.runs) Run(run);
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_TRUE(SameBits(DataValues(At("Teach.tay")), c.path));
        const FileState f = StateOf(m);
        EXPECT_EQ(f.numCycles, c.numCycles);
        EXPECT_EQ(f.numValues, c.numValues);
        Remove(m);
        RemoveSet();
    }
}

TEST_F(TeachPathTest, ChunkBoundariesUseEveryValueOnce) {
    // Paths shorter than N, a multiple of N and one past it, combined with a longer run.
    for (uint32_t length : {2u, 3u, 6u, 7u}) {
        SCOPED_TRACE(length);
        Teach* m = MakeTeach(2, 3);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        std::vector<double> first, second, want;
        for (uint32_t i = 0; i < length; ++i) first.push_back(10.0 * (i + 1));
        for (uint32_t i = 0; i < 9; ++i) second.push_back(i % 2 ? 100.0 : 1.0);
        Run(first);
        Run(second);
        for (uint32_t i = 0; i < 9; ++i) want.push_back(i < length ? std::max(first[i], second[i]) : second[i]);
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_TRUE(SameBits(DataValues(At("Teach.tay")), want));
        EXPECT_EQ(StateOf(m).numValues, 9u);
        Remove(m);
        RemoveSet();
    }
}

TEST_F(TeachPathTest, ContinuesFromTheFinalSet) {
    TeachGoldenSet();
    const std::vector<uint8_t> before[] = {ReadBytes(At("Teach.tas")), ReadBytes(At("Teach.tad")),
                                           ReadBytes(At("Teach.tay"))};
    {
        SCOPED_TRACE("use previous, a max run");
        Teach* m = MakeTeach(2, 2, 1);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        FileState f = StateOf(m);
        EXPECT_EQ(f.numValues, 3u);
        EXPECT_EQ(f.numCycles, 1u);
        Run({1, 5, 2});
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_TRUE(SameBits(DataValues(At("Teach.tay")), {1, 5, 2}));
        EXPECT_EQ(StateOf(m).numCycles, 2u);
        Remove(m);
    }
    {
        SCOPED_TRACE("use previous, another mode: the mean counts from 1");
        Teach* m = MakeTeach(3, 2, 1);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        Run({3, 3, 4, 8});
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_TRUE(SameBits(DataValues(At("Teach.tay")), {2, 4, 3, 8}));
        EXPECT_EQ(StateOf(m).numCycles, 2u);
        Remove(m);
    }
    {
        SCOPED_TRACE("without the previous path");
        Teach* m = MakeTeach(2, 2, 0);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        EXPECT_EQ(StateOf(m).numCycles, 0u);
        Run({0, 0});
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(StateOf(m).numCycles, 1u);
        EXPECT_TRUE(SameBits(DataValues(At("Teach.tay")), {0, 0}));
        Remove(m);
    }
    RemoveSet();
    TeachGoldenSet();
    const std::vector<uint8_t> golden[] = {ReadBytes(At("Teach.tas")), ReadBytes(At("Teach.tad")),
                                           ReadBytes(At("Teach.tay"))};
    {
        SCOPED_TRACE("an OP phase without a run");
        Teach* m = MakeTeach(2, 2, 1);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        EXPECT_EQ(Sample(7), S_OK);
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(ReadBytes(At("Teach.tas")), golden[0]);
        EXPECT_EQ(ReadBytes(At("Teach.tad")), golden[1]);
        EXPECT_EQ(ReadBytes(At("Teach.tay")), golden[2]);
        EXPECT_EQ(Listing(), (std::vector<std::string>{"Teach.tad", "Teach.tas", "Teach.tay"}));
        Remove(m);
    }
    EXPECT_EQ(before[0], golden[0]);
}

// A phase continues a path of 300 values (chunks of 100) in maximum mode. In
// a child whose files may not grow past what the disk takes (a full disk),
// the chunks beyond cannot be written: the saved path keeps the previous
// values there, copied from the previous data file once space is back, or the
// previous set stays as it was and leaving OP fails (the partial files are
// left for the next phase to remove). Only the first run after loading, ending by itself shorter,
// drops the previous tail. The description's numValues is what the data file
// holds, also where that file holds fewer values than its description says.
TEST_F(TeachPathTest, AFullDiskInAContinuingPhaseKeepsThePreviousValues) {
    constexpr uint32_t kN = 100;
    constexpr size_t kOld = 300;
    constexpr size_t kNoLimit = SIZE_MAX, kAtLeaving = SIZE_MAX - 1, kNever = SIZE_MAX;
    auto old = [](size_t i) { return 1000.0 + double(i); };
    auto crossing = [&](size_t i) { return old(i) + (i % 2 ? -1.0 : 1.0); };  // above, below, above, ...
    auto below = [&](size_t i) { return old(i) - 2.0; };
    auto taught = [&](size_t i) { return std::max(old(i), crossing(i)); };
    struct Case {
        const char* what;
        size_t firstRun;   // values crossing the old ones
        size_t secondRun;  // then a run of values below the old ones (0: none)
        size_t fits;       // values the data file may hold while the disk is full
        size_t freedAt;    // the phase's sample before which space is back
        size_t kept;       // values left in the previous data file (its description says kOld)
        size_t written;    // values of the first run that reach the file
        size_t saved;      // the saved path's length; 0: the old set stays
    } cases[] = {
        {"space freed before leaving OP", kOld, 0, kN, kAtLeaving, kOld, kN, kOld},
        {"the disk stays full", kOld, 0, kN, kNever, kOld, 0, 0},
        {"a longer run", kOld + 50, 0, kN, kAtLeaving, kOld, kN, kOld},
        {"a shorter run", 150, 0, kNoLimit, 0, kOld, 150, 150},
        {"a shorter run on the full disk", 250, 0, kN, kAtLeaving, kOld, kN, 250},
        // The first run's waiting chunk goes out when the second run starts.
        {"a second run once space is back", kOld, kOld, kN, kOld + 1, kOld, 2 * kN, kOld},
        {"only the last chunk fails", kOld, 0, 2 * kN, kAtLeaving, kOld, 2 * kN, kOld},
        {"the first chunk fails, then space is back", kOld, 0, 0, 150, kOld, kOld, kOld},
        {"a previous data file shorter than its description", kOld, 0, kN, kAtLeaving, 250, kN, 250},
        // The second run starts while the first one's chunk still waits: it
        // reads that chunk from memory and the rest from the final file, so
        // that its lower values keep the first run's; it is not the first run
        // and ends short.
        {"a short second run while a chunk waits", 250, 50, 0, 251 + 10, kOld, kN, kOld},
    };
    for (const Case& c : cases) {
        for (const bool torn : {false, true}) {
            if (torn && c.kept == kOld) continue;
            SCOPED_TRACE(std::string(c.what) + (torn ? ", its last value torn" : ""));
            RemoveSet();
            Teach* first = MakeTeach(2, kN, 0);
            ASSERT_EQ(GoTo(first, QX_STATE_OP), S_OK);
            std::vector<double> values(kOld);
            for (size_t i = 0; i < kOld; ++i) values[i] = old(i);
            Run(values);
            ASSERT_EQ(GoTo(first, QX_STATE_SAFEOP), S_OK);
            Remove(first);
            if (c.kept != kOld) std::filesystem::resize_file(At("Teach.tay"), 40 + 8 * c.kept + (torn ? 3 : 0));
            const std::vector<uint8_t> before[] = {ReadBytes(At("Teach.tas")), ReadBytes(At("Teach.tad")),
                                                   ReadBytes(At("Teach.tay"))};

            const int code = InAChildOnAFillableDisk([&](const rlimit& limit) {
                const rlimit full{static_cast<rlim_t>(40 + 8 * c.fits), limit.rlim_max};
                Teach* m = MakeTeach(2, kN, 1);
                if (GoTo(m, QX_STATE_OP) != S_OK) return 2;
                if (c.fits != kNoLimit) setrlimit(RLIMIT_FSIZE, &full);
                size_t at = 0;
                bool failed = false;
                auto step = [&](double v, uint8_t start, uint8_t stop) {
                    if (at++ == c.freedAt) setrlimit(RLIMIT_FSIZE, &limit);
                    failed |= Sample(v, start, stop) != S_OK;
                };
                for (size_t i = 0; i < c.firstRun; ++i) step(crossing(i), i == 0 ? 1 : 0, 0);
                step(0, 0, 1);
                for (size_t i = 0; i < c.secondRun; ++i) step(below(i), i == 0 ? 1 : 0, 0);
                if (c.secondRun) step(0, 0, 1);
                if (failed != (c.fits != kNoLimit)) return 3;
                if (c.freedAt == kAtLeaving) setrlimit(RLIMIT_FSIZE, &limit);
                // A save that cannot be made says so.
                return QX_SUCCEEDED(GoTo(m, QX_STATE_SAFEOP)) == (c.saved != 0) ? 0 : 6;
            });
            ASSERT_EQ(code, 0);

            if (c.saved == 0) {
                EXPECT_EQ(ReadBytes(At("Teach.tas")), before[0]);
                EXPECT_EQ(ReadBytes(At("Teach.tad")), before[1]);
                EXPECT_EQ(ReadBytes(At("Teach.tay")), before[2]);
                EXPECT_EQ(Listing(), (std::vector<std::string>{"Teach.partial.commit", "Teach.partial.tad",
                                                               "Teach.partial.tas", "Teach.partial.tay", "Teach.tad",
                                                               "Teach.tas", "Teach.tay"}))
                    << "the partial files stay where they are";
                // The next phase removes them and, without a run, keeps the set.
                Teach* next = MakeTeach(2, kN, 1);
                ASSERT_EQ(GoTo(next, QX_STATE_OP), S_OK);
                ASSERT_EQ(GoTo(next, QX_STATE_SAFEOP), S_OK);
                Remove(next);
                EXPECT_EQ(ReadBytes(At("Teach.tay")), before[2]);
                EXPECT_EQ(Listing(), (std::vector<std::string>{"Teach.tad", "Teach.tas", "Teach.tay"}));
                continue;
            }
            EXPECT_EQ(Listing(), (std::vector<std::string>{"Teach.tad", "Teach.tas", "Teach.tay"}))
                << "no partial left";
            std::vector<double> want(c.saved);
            for (size_t i = 0; i < c.saved; ++i)
                want[i] = i < c.written ? taught(i) : old(i);
            const std::vector<double> got = DataValues(At("Teach.tay"));
            EXPECT_TRUE(SameBits(got, want));
            for (size_t i = 0; i < got.size() && i < want.size(); ++i)
                if (got[i] != want[i]) {
                    ADD_FAILURE() << "first difference at " << i << ": " << got[i] << " for " << want[i];
                    break;
                }
            EXPECT_EQ(ReadBytes(At("Teach.tay")).size(), 40 + 8 * got.size()) << "whole values only";
            const std::string tad = ReadText(At("Teach.tad"));
            EXPECT_NE(tad.find("\"numCycles\":" + std::to_string(c.secondRun ? 3 : 2) + ","), std::string::npos)
                << tad;
            EXPECT_NE(tad.find("\"numValues\":" + std::to_string(got.size()) + "}"), std::string::npos) << tad;
        }
    }
}

// Without a previous path: the first run's only chunk waits for the disk when
// a second run of lower values starts. The second run combines with that
// chunk (from memory until it is written), so in maximum mode the saved path
// keeps the first run's values.
TEST_F(TeachPathTest, ARunCombinesWithAChunkThatWaitsForTheDisk) {
    RemoveSet();
    const int code = InAChildOnAFillableDisk([&](const rlimit& limit) {
        Teach* m = MakeTeach(2, 100, 0);
        if (GoTo(m, QX_STATE_OP) != S_OK) return 2;
        const rlimit full{40, limit.rlim_max};  // the header only
        setrlimit(RLIMIT_FSIZE, &full);
        for (int i = 0; i < 150; ++i) Sample(100.0 + i, i == 0 ? 1 : 0);
        Sample(0, 0, 1);
        for (int i = 0; i < 50; ++i) {
            if (i == 10) setrlimit(RLIMIT_FSIZE, &limit);
            Sample(50.0 + i, i == 0 ? 1 : 0);
        }
        Sample(0, 0, 1);
        return GoTo(m, QX_STATE_SAFEOP) == S_OK ? 0 : 6;
    });
    ASSERT_EQ(code, 0);
    std::vector<double> want(100);
    for (size_t i = 0; i < want.size(); ++i) want[i] = 100.0 + double(i);
    EXPECT_TRUE(SameBits(DataValues(At("Teach.tay")), want));
    EXPECT_NE(ReadText(At("Teach.tad")).find("\"numValues\":100}"), std::string::npos);
}

// The first run after loading is still going when the phase leaves OP: it
// did not end by itself shorter, so the saved path keeps the previous values
// beyond what the run wrote, and numValues counts them.
TEST_F(TeachPathTest, LeavingOpMidRunKeepsThePreviousTail) {
    RemoveSet();
    Teach* first = MakeTeach(2, 100, 0);
    ASSERT_EQ(GoTo(first, QX_STATE_OP), S_OK);
    std::vector<double> old(300);
    for (size_t i = 0; i < old.size(); ++i) old[i] = 1000.0 + double(i);
    Run(old);
    ASSERT_EQ(GoTo(first, QX_STATE_SAFEOP), S_OK);
    Remove(first);

    Teach* m = MakeTeach(2, 100, 1);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    for (size_t i = 0; i < 150; ++i) ASSERT_EQ(Sample(old[i] + 5.0, i == 0 ? 1 : 0), S_OK);  // no stop
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    std::vector<double> want = old;
    for (size_t i = 0; i < 100; ++i) want[i] += 5.0;  // the written chunk; the 50 values behind it are lost
    EXPECT_TRUE(SameBits(DataValues(At("Teach.tay")), want));
    EXPECT_NE(ReadText(At("Teach.tad")).find("\"numValues\":300}"), std::string::npos);
}

// Phases that continue each other, with runs of random lengths, resets and a
// disk that fills and frees at random samples: whatever happened, each
// commit leaves a data file of whole values, exactly as many as its
// description's numValues, and no partial file.
TEST_F(TeachPathTest, RandomPhasesOnAFillingDiskKeepNumValuesTrue) {
    std::mt19937 random(7201);
    RemoveSet();
    int saved = 0;
    for (int phase = 0; phase < 24; ++phase) {
        SCOPED_TRACE(phase);
        const uint32_t seed = static_cast<uint32_t>(random());
        const int code = InAChildOnAFillableDisk([&](const rlimit& limit) {
            std::mt19937 r(seed);
            auto in = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(r); };
            const uint32_t n = std::array<uint32_t, 3>{3, 7, 16}[in(0, 2)];
            Teach* m = MakeTeach(static_cast<uint16_t>(in(1, 3)), n, in(0, 4) != 0);
            if (GoTo(m, QX_STATE_OP) != S_OK) return 2;
            for (int action = in(1, 5); action > 0; --action) {
                if (in(0, 9) == 0) {
                    m->Reset();
                    continue;
                }
                const int length = in(1, 60);
                const int freeAt = in(0, 1) ? in(0, length) : -1;
                if (in(0, 4) < 2) {
                    const rlimit full{static_cast<rlim_t>(40 + 8 * in(0, 60)), limit.rlim_max};
                    setrlimit(RLIMIT_FSIZE, &full);
                }
                for (int i = 0; i <= length; ++i) {
                    if (i == freeAt) setrlimit(RLIMIT_FSIZE, &limit);
                    Sample(in(0, 100), i == 0 ? 1 : 0, i == length ? 1 : 0);
                }
            }
            setrlimit(RLIMIT_FSIZE, &limit);
            return GoTo(m, QX_STATE_SAFEOP) == S_OK ? 0 : 6;
        });
        ASSERT_EQ(code, 0);
        for (const std::string& name : Listing()) EXPECT_EQ(name.find(".partial."), std::string::npos) << name;
        if (!std::filesystem::exists(At("Teach.tay"))) continue;
        const uint64_t bytes = std::filesystem::file_size(At("Teach.tay"));
        ASSERT_GE(bytes, 40u);
        EXPECT_EQ((bytes - 40) % 8, 0u) << "a torn value";
        const std::string tad = ReadText(At("Teach.tad"));
        EXPECT_NE(tad.find("\"numValues\":" + std::to_string((bytes - 40) / 8) + "}"), std::string::npos)
            << tad << " for a data file of " << bytes << " bytes";
        saved += bytes > 40;
    }
    EXPECT_GT(saved, 12) << "phases that saved a path";
}

TEST_F(TeachPathTest, ResetMidPhaseLeavesNoOlderTail) {
    Teach* m = MakeTeach(2, 2);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    for (double v : {1.0, 5.0, 2.0, 7.0}) EXPECT_EQ(Sample(v, v == 1.0 ? 1 : 0), S_OK);
    EXPECT_EQ(m->Reset(), S_OK);
    Run({4});
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(ReadBytes(At("Teach.tay")).size(), 48u);
    EXPECT_TRUE(SameBits(DataValues(At("Teach.tay")), {4}));
    const FileState f = StateOf(m);
    EXPECT_EQ(f.numValues, 1u);
    EXPECT_EQ(f.numCycles, 1u);
}

TEST_F(TeachPathTest, DisabledAndResetInputsEndTheRun) {
    Teach* m = MakeTeach(2, 2);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    Sample(1, 1);
    Sample(2);
    producer.Write<uint8_t>(0, kAtEnable, 0);
    Sample(3);
    EXPECT_EQ(Area1<TeachPathOutputs>(m).teaching, 0);
    EXPECT_EQ(StateOf(m).numCycles, 0u) << "a disabled cycle resets";
    producer.Write<uint8_t>(0, kAtEnable, 1);
    Run({9});
    producer.Write<uint8_t>(0, kAtReset, 1);
    Sample(8, 1);
    EXPECT_EQ(StateOf(m).numCycles, 1u) << "reset first, then this cycle's edge starts a run";
    producer.Write<uint8_t>(0, kAtReset, 0);
    Sample(0, 0, 1);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_TRUE(SameBits(DataValues(At("Teach.tay")), {8}));
}

TEST_F(TeachPathTest, StepsOfTheRunControl) {
    Teach* m = MakeTeach(2, 4);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    const TeachPathOutputs& out = Area1<TeachPathOutputs>(m);
    const double nan = std::nan("");
    struct Step {
        double value;
        uint8_t start, stop;
        uint8_t teaching;
        uint64_t numCycles;
    } steps[] = {
        {1, 1, 0, 1, 1},    // edge: a run
        {2, 1, 0, 1, 1},    // start held: no second edge
        {nan, 0, 0, 1, 1},  // a NaN changes nothing, the start stays as it was
        {3, 1, 0, 1, 1},    // still no edge: the NaN did not take the low start
        {4, 0, 1, 0, 1},    // stop
        {5, 1, 1, 0, 1},    // stop with a start edge: no run
        {6, 0, 0, 0, 1},
        {INFINITY, 1, 0, 1, 2},  // an infinite value is taught
    };
    for (const Step& s : steps) {
        EXPECT_EQ(Sample(s.value, s.start, s.stop), S_OK);
        EXPECT_EQ(out.teaching, s.teaching);
        EXPECT_EQ(out.numCycles, s.numCycles);
    }
    EXPECT_EQ(Sample(50, 0, 0, now), S_OK) << "a time that did not grow: no step";
    EXPECT_EQ(Sample(50, 0, 0, now - 1), S_OK);
    Sample(0, 0, 1);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_TRUE(SameBits(DataValues(At("Teach.tay")), {INFINITY, 2, 3}));
}

TEST_F(TeachPathTest, RunLimitWrittenInOpAppliesAtOnce) {
    Teach* m = MakeTeach(2, 2);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    EXPECT_EQ(SetPara<uint32_t>(Com(m), kParaRunLimit, 1), S_OK);
    const TeachPathOutputs& out = Area1<TeachPathOutputs>(m);
    Run({1, 2});
    EXPECT_EQ(out.finished, 0);
    Sample(3, 1);
    EXPECT_EQ(out.finished, 1);
    EXPECT_EQ(out.teaching, 0);
    EXPECT_EQ(out.numCycles, 1u);
}

TEST_F(TeachPathTest, ARunAtTheFileLimitEndsOnceKeepingWhatWasWritten) {
    Teach* m = MakeTeach(2, 2);
    m->SetValueLimit(5);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    host.logger.Clear();
    for (double v : {1.0, 2.0, 3.0, 4.0}) EXPECT_EQ(Sample(v, v == 1.0 ? 1 : 0), S_OK);
    EXPECT_EQ(Sample(5), S_OK);
    EXPECT_EQ(Sample(6), ORV_E_INPUTRANGE) << "the chunk 5-6 would pass the limit";
    EXPECT_EQ(Area1<TeachPathOutputs>(m).teaching, 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Sample(7), S_OK) << "no retry without end";
    int reports = 0;
    for (const auto& sent : host.logger.Sent()) reports += sent.eventId == 0x3003 ? 1 : 0;
    EXPECT_EQ(reports, 1);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_TRUE(SameBits(DataValues(At("Teach.tay")), {1, 2, 3, 4}));
}

TEST_F(TeachPathTest, ConfigurationCodes) {
    const std::string longPath = std::string(245, 'p').append(".tas");
    struct Case {
        const char* name;
        uint16_t mode;
        uint32_t n, value;
        const char* path;
        HRESULT want;
    } cases[] = {
        {"7 characters", 2, 2, 1, "abc.tas", ORV_E_FILEPATH},
        {"249 characters", 2, 2, 1, longPath.c_str(), ORV_E_FILEPATH},
        {"not .tas", 2, 2, 1, "Teach.tay", ORV_E_FILEPATH},
        {"null path", 2, 2, 1, nullptr, ORV_E_FILEPATH},
        {"outside the root", 2, 2, 1, "../x/Teach.tas", ORV_E_FILEPATH},
        {"absolute elsewhere", 2, 2, 1, "/etc/x.tas", ORV_E_FILEPATH},
        {"mode 4", 4, 2, 1, "Teach.tas", ORV_E_PATHCOPY},
        {"chunk 0", 2, 0, 1, "Teach.tas", ORV_E_FILESETTING1},
        {"chunk past the file", 2, 268435452, 1, "Teach.tas", ORV_E_NOMEMORY},
        {"value 0", 2, 2, 0, "Teach.tas", ORV_E_FILESETTING2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Teach* m = Make<Teach>();
        const size_t live = host.allocator.LiveBlocks();
        EXPECT_EQ(m->Configure(c.mode, c.n, c.value, 0, 1, c.path, 0, 0), c.want);
        if (c.n == 268435452) {
            EXPECT_EQ(host.allocator.LiveBlocks(), live) << "refused before anything is allocated";
        }
        uint8_t configured = 9;
        uint32_t length = 1;
        void* p = &configured;
        ASSERT_EQ(Com(m)->QxGetObjPara(0x02040011, &length, &p, 0), S_OK);
        EXPECT_EQ(configured, 0);
        Remove(m);
    }
    EXPECT_EQ(Listing(), std::vector<std::string>{}) << "nothing created anywhere";
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(root).parent_path() / "x"));
}

TEST_F(TeachPathTest, ParameterWritesCheckTheValueBeingWritten) {
    Teach* m = Make<Teach>();
    IQxComObject* com = Com(m);
    ASSERT_EQ(GoTo(m, QX_STATE_PREOP), S_OK);
    // Configure stores what it is given, zeros included: the module is left unconfigured.
    EXPECT_EQ(m->Configure(2, 0, 0, 0, 1, "Teach.tas", 0, 0), ORV_E_FILESETTING1);
    EXPECT_EQ(SetPara<uint32_t>(com, kParaChunkLength, 0), S_OK) << "the value held";
    EXPECT_EQ(SetPara<uint32_t>(com, kParaChunkLength, 100), ORV_E_FILESETTING2) << "stored; the other 0 remains";
    EXPECT_EQ(SetPara<uint32_t>(com, kParaNonZeroValue, 0), S_OK);
    EXPECT_EQ(SetPara<uint32_t>(com, kParaNonZeroValue, 6000), S_OK) << "repaired";
    EXPECT_EQ(SetPara<uint32_t>(com, kParaChunkLength, 0), ORV_E_FILESETTING1) << "refused, nothing stored";
    EXPECT_EQ(SetPara<uint16_t>(com, kParaTeachMode, 4), ORV_E_PATHCOPY);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaTeachMode, 3), S_OK);

    char path[256] = "../Teach.tas";
    EXPECT_EQ(com->QxSetObjPara(kParaSetPath, sizeof path, path, 0), ORV_E_FILEPATH);
    std::strcpy(path, "Other.tas");
    EXPECT_EQ(com->QxSetObjPara(kParaSetPath, sizeof path, path, 0), S_OK);
    char back[256] = {};
    uint32_t length = sizeof back;
    void* p = back;
    ASSERT_EQ(com->QxGetObjPara(kParaSetPath, &length, &p, 0), S_OK);
    EXPECT_STREQ(back, "Other.tas");
    uint8_t configured = 0;
    length = 1;
    p = &configured;
    ASSERT_EQ(com->QxGetObjPara(0x02040011, &length, &p, 0), S_OK);
    EXPECT_EQ(configured, 1);

    // Outside INIT and PREOP these writes are ignored.
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(SetPara<uint32_t>(com, kParaChunkLength, 0), S_OK);
    EXPECT_EQ(SetPara<uint16_t>(com, kParaTeachMode, 9), S_OK);
    EXPECT_EQ(SetPara<uint8_t>(com, kParaUsePrevious, 0), S_OK);
    uint32_t n = 0;
    length = 4;
    p = &n;
    ASSERT_EQ(com->QxGetObjPara(kParaChunkLength, &length, &p, 0), S_OK);
    EXPECT_EQ(n, 100u);
}

TEST_F(TeachPathTest, MethodRoadRefusals) {
    Teach* m = Make<Teach>();
    uint8_t teaching = 0, finished = 0;
    uint64_t written = 0, values = 0, cycles = 0;
    ASSERT_EQ(m->Configure(2, 2, 6000, 0, 1, "Teach.tas", 0, 0), S_OK);
    EXPECT_EQ(m->Call(0, 0, &teaching, &finished, &written, &values, &cycles), ORV_E_NORESULTBLOCK)
        << "before PREOP to SAFEOP";
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    const double one = 1.0;
    EXPECT_EQ(m->setChannelValue(&one, 8, kTypeFloat64), S_OK);
    EXPECT_EQ(m->Call(1, 0, &teaching, &finished, &written, &values, &cycles), S_OK);
    EXPECT_EQ(teaching, 1);
    EXPECT_EQ(cycles, 1u);
    // No task: no files were started, the first chunk write cannot open the data file.
    EXPECT_EQ(m->Call(0, 0, &teaching, &finished, &written, &values, &cycles), E_FAIL);
    EXPECT_EQ(m->resetFileState(), S_OK);
    EXPECT_EQ(m->Call(0, 0, &teaching, &finished, &written, &values, &cycles), ORV_E_NORESULTBLOCK);
    EXPECT_EQ(m->setChannelValue(&one, 8, 16), ORV_E_TYPENOTSUPPORTED);
    EXPECT_EQ(m->setChannelValue(nullptr, 8, kTypeFloat64), ORV_E_NULLARG);

    Teach* cyclic = MakeTeach(2, 2);
    ASSERT_EQ(GoTo(cyclic, QX_STATE_OP), S_OK);
    EXPECT_EQ(cyclic->setChannelValue(&one, 8, kTypeFloat64), ORV_E_INCYCLICMODE);
}

TEST_F(TeachPathTest, SetPathsLieUnderTheRoot) {
    std::filesystem::create_directory(At("runs"));
    Teach* m = MakeTeach(2, 2, 1, "runs/Teach.tas");
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    Run({1});
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_TRUE(SameBits(DataValues(At("runs/Teach.tay")), {1}));
}

TEST_F(TeachPathTest, CallsOnAnotherThreadGiveOutputsOfOneStep) {
    Teach* m = MakeTeach(2, 8);
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    producer.Write<uint8_t>(0, kAtStart, 1);
    std::atomic<bool> stop{false};
    std::atomic<int> torn{0}, calls{0};
    std::thread caller([&] {
        while (!stop) {
            uint8_t teaching = 0, finished = 0;
            uint64_t written = 0, values = 0, cycles = 0;
            if (m->Call(1, 0, &teaching, &finished, &written, &values, &cycles) != S_OK) continue;
            ++calls;
            // One run, recorded in chunks of 8: what was written is what the path holds.
            if (cycles != 1 || written != values || written % 8 != 0) ++torn;
        }
    });
    while (calls.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 4000; ++i) {
        producer.Write(0, kAtValue, double(i));
        producer.Write(0, kAtTime, uint64_t(i + 1));
        task.RunCycle();
        const TeachPathOutputs out = Area1<TeachPathOutputs>(m);
        if (out.numCycles > 1 || out.valuesWritten != out.numValues) ++torn;
    }
    stop = true;
    caller.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_GT(calls.load(), 0);
}

}  // namespace

namespace {

using namespace qxlearning;

class TeachPathStartTest : public LearningTest {};

TEST_F(TeachPathStartTest, ASetThatCannotBeStartedFailsTheEntryToOp) {
    Teach* m = MakeTeach(2, 2, 1, "missing/Teach.tas");  // no such folder under the root
    EXPECT_EQ(GoTo(m, QX_STATE_OP), E_FAIL);
    EXPECT_EQ(task.CyclicModules(), 0u);
    uint32_t state = 0;
    ASSERT_EQ(Com(m)->GetObjState(&state), S_OK);
    EXPECT_EQ(state, QX_STATE_SAFEOP);
    std::filesystem::create_directory(At("missing"));
    EXPECT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    EXPECT_EQ(ReadBytes(At("missing/Teach.partial.tas")).size(), 198u) << "the phase's partial set";
    EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_TRUE(std::filesystem::is_empty(At("missing"))) << "nothing learned: partials removed, no finals";
}

}  // namespace
