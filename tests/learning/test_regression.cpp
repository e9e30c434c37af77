// Linear regression: the fitting algorithm, the fitting module with its
// learned-data set, and the inference module that reads the set.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <limits>
#include <tuple>

#include "tests/learning/regressionfixture.h"

namespace qxregression {
namespace {

using QxOrvantaLibrary::LinearRegressionFitting;
using QxOrvantaLibrary::LinearRegressionInference;
// An infinite channel goes into the arithmetic and shows up as an overflow or NaN result, while a
// NaN channel makes the algorithms hand out held results. The tests need both constants because
// the two take different paths.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Compared as a bit pattern, so a squared error replaced by the largest finite double is told
// apart from infinity and from a neighbouring value.
constexpr uint64_t kLargestFiniteBits = 0x7FEFFFFFFFFFFFFFull;

// Drives one fitting algorithm without a module around it. Between steps b holds the model as the
// algorithm last wrote it, so a test can read the coefficients after a step.
struct Fit {
    // The vector needs n + 1 places: b[0] is the intercept and b[1] to b[n] belong to the
    // channels. The place for the intercept stays even when the intercept is switched off, and
    // then reads 0.
    Fit(uint32_t n, bool intercept, double rate, uint32_t batch) : b(n + 1) {
        EXPECT_EQ(a.SetupMemory(n), S_OK);
        a.Configure(intercept, rate, batch);
    }
    struct Result {
        // The starting values 9, -1 and E_FAIL are ones no case expects, so an output the
        // algorithm leaves unwritten fails the comparison.
        uint8_t updated = 9;
        double p = -1, e = -1;
        HRESULT hr = E_FAIL;
    };
    Result Step(std::vector<double> x, double y, bool learn = true) {
        Result r;
        r.hr = a.Execute(x, learn, y, &r.updated, &r.p, &r.e, b);
        return r;
    }
    LinearRegressionFitting a;
    std::vector<double> b;
};

// ---------------------------------------------------------------------------
// Algorithm
// ---------------------------------------------------------------------------
TEST(RegressionAlgorithm, StartBatchesAndLearnFalse) {
    // One step and what must hold after it. p and e belong to the coefficients after the step, not
    // before: with b = {0, 2} and the sample x = 2, y = 5, the residual 1 moves b to {0.2, 2.4},
    // and the reported prediction is 0.2 + 2.4 * 2 = 5 with error 0.
    struct Sample {
        std::vector<double> x;
        double y;
        bool learn;
        uint8_t updated;
        double p, e;
        std::vector<double> b;
    };
    // Two learning samples start a model. The first only gives a prediction of 0 and the error y *
    // y. With an intercept, the second sets each slope to the change of y over the change of x,
    // divided by the channel count: (6 - 2) / (3 - 1) = 2, and the intercept makes the second
    // sample exact, 6 - 2 * 3 = 0. A channel that did not change has no such quotient; with one
    // channel its slope becomes y, here 7, and the intercept 7 - 7 * 2 = -7.
    struct Case {
        const char* what;
        uint32_t n;
        bool intercept;
        uint32_t batch;
        std::vector<Sample> samples;
    } cases[] = {
        {"intercept, batch 1", 1, true, 1,
         {{{1}, 2, true, 0, 0, 4, {0, 0}}, {{3}, 6, true, 1, 6, 0, {0, 2}}, {{2}, 5, true, 1, 5, 0, {0.2, 2.4}}}},
        {"batch 3 moves on every third sample", 1, true, 3,
         {{{1}, 2, true, 0, 0, 4, {0, 0}},
          {{3}, 6, true, 1, 6, 0, {0, 2}},
          {{2}, 5, true, 0, 4, 1, {0, 2}},
          {{1}, 3, true, 0, 2, 1, {0, 2}},
          {{4}, 8, true, 1, 8.933333333333334, 0.8711111111111115, {0.13333333333333333, 2.2}}}},
        {"no intercept", 2, false, 1,
         {{{1, 1}, 1, true, 0, 0, 1, {0, 0, 0}}, {{2, 0}, 8, true, 1, 4, 16, {0, 2, 0}}}},
        {"learn false moves nothing", 1, true, 1,
         {{{1}, 2, true, 0, 0, 4, {0, 0}},
          {{3}, 6, true, 1, 6, 0, {0, 2}},
          {{2}, 5, false, 1, 4, 1, {0, 2}},
          {{2}, 5, false, 1, 4, 1, {0, 2}}}},
        {"a repeated channel starts at y", 1, true, 1, {{{2}, 1, true, 0, 0, 1, {0, 0}}, {{2}, 7, true, 1, 7 + 7 * 2 - 14, 0, {-7, 7}}}},
        {"a NaN channel hands out the held results", 1, true, 1,
         {{{1}, 2, true, 0, 0, 4, {0, 0}}, {{3}, 6, true, 1, 6, 0, {0, 2}}, {{kNaN}, 9, true, 0, 6, 0, {0, 2}}}},
    };
    // The two starting samples do not count towards a batch. With batch 3 and b = {0, 2}, samples
    // three to five have the residuals 1, 1 and 0, taken against the unmoved model. The step is 2
    // * rate * mean(residual * x): the intercept gains 0.2 * 2 / 3 = 0.1333 and the slope 0.2 * (2
    // + 1 + 0) / 3 = 0.2. Predicting x = 4 then gives 8.9333.
    for (const Case& c : cases) {
        Fit f(c.n, c.intercept, 0.1, c.batch);
        for (size_t i = 0; i < c.samples.size(); ++i) {
            const Sample& s = c.samples[i];
            const Fit::Result r = f.Step(s.x, s.y, s.learn);
            const std::string at = std::string(c.what) + ", sample " + std::to_string(i + 1);
            ASSERT_EQ(r.hr, S_OK) << at;
            // The flag is not a sign that coefficients moved in this step: it is 1 for a
            // learn-false sample on a started model, 0 while a batch is filling, and 0 for a NaN
            // channel although the prediction held from before is handed out.
            EXPECT_EQ(r.updated, s.updated) << at;
            EXPECT_NEAR(r.p, s.p, 1e-12) << at;
            EXPECT_NEAR(r.e, s.e, 1e-12) << at;
            for (size_t k = 0; k < s.b.size(); ++k) EXPECT_NEAR(f.b[k], s.b[k], 1e-12) << at << ", b" << k;
        }
    }
}

TEST(RegressionAlgorithm, ConvergesToTheGeneratingModel) {
    Fit f(2, true, 0.05, 10);
    for (int k = 1; k <= 10000; ++k) {
        // The remainders run over 0 to 100 and 0 to 96, so both channels stay within -1 to 1. The
        // sequence is the same in each run, and the periods 101 and 97 differ, which keeps the
        // channels from moving in step. y has no noise, so the fit can reach the generating
        // coefficients to within rounding.
        const double x1 = ((37 * k) % 101) / 50.0 - 1, x2 = ((53 * k) % 97) / 48.0 - 1;
        ASSERT_EQ(f.Step({x1, x2}, 1 + 2 * x1 - 3 * x2).hr, S_OK);
        // The start after two samples shares the change of y between the channels. x1 goes from
        // -0.26 to 0.48 and y from 0.1675 to 4.3975, so b[1] = 4.23 / 0.74 / 2 = 2.858. A start
        // that gave one channel the whole change would still converge later, so it is checked
        // here.
        if (k == 2) {
            EXPECT_DOUBLE_EQ(f.b[0], 1.1509490171990175);
            EXPECT_DOUBLE_EQ(f.b[1], 2.8581081081081083);
            EXPECT_DOUBLE_EQ(f.b[2], -2.307272727272727);
        }
        // Partway through, the slope is still 0.028 off its goal. This value pins the speed of the
        // descent, which the end values alone would not show: a wrong step size could reach them
        // too.
        if (k == 1000) {
            EXPECT_NEAR(f.b[1], 2.0281608308494685, 1e-9);
        }
    }
    EXPECT_NEAR(f.b[0], 1, 1e-12);
    EXPECT_NEAR(f.b[1], 2, 1e-12);
    EXPECT_NEAR(f.b[2], -3, 1e-12);
}

TEST(RegressionAlgorithm, AnythingNotFiniteStartsLearningAgain) {
    // The start samples bring the model into the started state; x and y are then the step whose
    // arithmetic leaves the finite range.
    struct Case {
        const char* what;
        uint32_t n;
        std::vector<std::pair<std::vector<double>, double>> start;
        std::vector<double> x;
        double y;
    } cases[] = {
        {"the squared error overflows", 1, {{{1}, 2}, {{3}, 6}}, {2}, 1e200},
        // Coefficients of both signs against infinite channels: inf - inf.
        {"a NaN prediction", 2, {{{1, 1}, 0}, {{0, 3}, 4}}, {kInf, kInf}, 0},
    };
    for (const Case& c : cases) {
        Fit f(c.n, true, 0.1, 1);
        for (const auto& [x, y] : c.start) ASSERT_EQ(f.Step(x, y).hr, S_OK) << c.what;
        // The changes are -1 and 2 for the channels and 4 for y, so the slopes are 4 / -1 / 2 = -2
        // and 4 / 2 / 2 = 1, and the intercept is 4 - 3 = 1. The opposite signs matter: with equal
        // signs, two infinite channels would add up to an infinity instead of a NaN.
        if (c.n == 2) {
            EXPECT_EQ(f.b, (std::vector<double>{1, -2, 1})) << c.what;
        }
        const Fit::Result r = f.Step(c.x, c.y);
        // The reset is not reported as a failure: the call answers S_OK, and a caller can tell it
        // from updated 0 together with the largest finite error.
        EXPECT_EQ(r.hr, S_OK) << c.what;
        EXPECT_EQ(r.updated, 0) << c.what;
        EXPECT_EQ(r.p, 0.0) << c.what;
        EXPECT_EQ(Bits(r.e), kLargestFiniteBits) << c.what;
        // Bits of zero mean positive zero; a coefficient of -0.0 would pass a comparison of values
        // but not this one.
        for (double b : f.b) EXPECT_EQ(Bits(b), 0u) << c.what;
        EXPECT_FALSE(f.a.Started()) << c.what;
        // With the model empty again the prediction is 0, so y = 3 gives the error 9. Any
        // coefficient or earlier sample kept through the reset would show here.
        const Fit::Result next = f.Step(std::vector<double>(c.n, 1.0), 3);
        EXPECT_EQ(next.updated, 0) << c.what << ": the next sample is a first sample again";
        EXPECT_EQ(next.e, 9.0) << c.what;
    }
}

TEST(RegressionAlgorithm, InferenceSteps) {
    struct Case {
        const char* what;
        std::vector<double> b;
        double x;
        uint8_t valid;
        double p;
    } cases[] = {
        {"plain", {1, 2}, 3, 1, 7},
        {"the sum overflows", {0, 1e308}, 10, 0, 0},
        {"inf against a zero coefficient", {1, 0}, kInf, 0, 0},
    };
    // A fresh algorithm per case keeps the last prediction of one from reaching the next. A result
    // that is not finite comes out as valid 0 and prediction 0, and that 0 also becomes the last
    // prediction: 1e308 * 10 overflows, and infinity times 0 is NaN.
    for (const Case& c : cases) {
        LinearRegressionInference a;
        ASSERT_EQ(a.SetupMemory(1), S_OK);
        ASSERT_EQ(a.SetCoefficients(c.b), S_OK);
        uint8_t valid = 9;
        double p = -1;
        const double x[] = {c.x};
        EXPECT_EQ(a.Execute(x, &valid, &p), S_OK) << c.what;
        EXPECT_EQ(valid, c.valid) << c.what;
        EXPECT_EQ(p, c.p) << c.what;
        EXPECT_EQ(a.LastPrediction(), c.p) << c.what;
    }
    LinearRegressionInference a;
    ASSERT_EQ(a.SetupMemory(1), S_OK);
    // A refused coefficient list must leave the algorithm unconfigured, so the check has to come
    // before the state changes.
    EXPECT_EQ(a.SetCoefficients(std::vector<double>{kNaN, 1}), ORV_E_INVALIDVALUE);
    EXPECT_FALSE(a.IsConfigured());
    ASSERT_EQ(a.SetCoefficients(std::vector<double>{1, 2}), S_OK);
    uint8_t valid = 9;
    double p = -1;
    const double x3[] = {3}, nan[] = {kNaN};
    // This step puts 1 + 2 * 3 = 7 into the last prediction. The NaN step after it must return
    // that 7 with valid 0, unlike an infinite channel, whose result is 0.
    ASSERT_EQ(a.Execute(x3, &valid, &p), S_OK);
    EXPECT_EQ(a.Execute(nan, &valid, &p), S_OK);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(p, 7.0) << "a NaN channel hands out the last prediction";
}

// ---------------------------------------------------------------------------
// Modules and their set
// ---------------------------------------------------------------------------
TEST_F(RegressionTest, FittingWritesTheSetAndBothModulesReadIt) {
    LearnSet(1, {{{1}, 2}, {{3}, 6}});
    EXPECT_EQ(Listing(), (std::vector<std::string>{"LinearRegressionCoefficients.tad", "LinearRegressionCoefficients.tas",
                                                   "LinearRegressionCoefficients.tay"}));
    // The order is .tas, .tad, .tay. In the data file the save time stands at byte 32 and the
    // coefficients start at byte 40, intercept first, so one channel gives 40 + 2 * 8 = 56 bytes.
    const auto finals = Finals();
    EXPECT_EQ(finals[0].size(), 207u);
    const std::string tad(finals[1].begin(), finals[1].end());
    EXPECT_EQ(tad.size(), 241u);
    EXPECT_NE(tad.find("\"layout\":\"0f733392-b0dd-a85e-e720-0cc257dd64b7\""), std::string::npos) << tad;
    EXPECT_NE(tad.find("\"metadata\":{\"isValid\":true,\"teachType\":3,\"teachMode\":0,\"numCycles\":1,\"numValues\":2}"),
              std::string::npos)
        << tad;
    ASSERT_EQ(finals[2].size(), 56u);
    EXPECT_EQ(Doubles(finals[2].data() + 40, 2), (std::vector<double>{0.0, 2.0}));
    uint64_t saved;
    std::memcpy(&saved, finals[2].data() + 32, 8);
    EXPECT_EQ(saved, QxOrvantaKernelFileIo::ToFileTime(2000));

    // A new fitting module starts from the stored model.
    Fitting* again = MakeFitting(1, 1);
    ASSERT_EQ(GoTo(again, QX_STATE_OP), S_OK);
    EXPECT_EQ(Coefficients(again), (std::vector<double>{0.0, 2.0}));
    EXPECT_TRUE(again->Algorithm().Started());
    // The last argument is learn, here 0, so the prediction 0 + 2 * 3 = 6 comes from the stored
    // model and not from a new fit.
    ASSERT_EQ(Sample(again, {3}, 6, 0), S_OK);
    EXPECT_EQ(Outputs(again).prediction, 6.0);
    ASSERT_EQ(GoTo(again, QX_STATE_SAFEOP), S_OK);

    // The inference module reads it and predicts the same bits.
    Inference* m = LoadInference();
    ASSERT_EQ(m->Configure(), S_OK);
    const double x = 3;
    ASSERT_EQ(m->setChannelValue(1, &x, 8, kTypeFloat64), S_OK);
    uint8_t valid = 0;
    double p = 0;
    ASSERT_EQ(m->Call(&valid, &p), S_OK);
    EXPECT_EQ(valid, 1);
    const double b[] = {0, 2};
    // The comparison is on bits because the module must use the same order of operations as
    // PredictLinear; a different order could differ in the last place and still pass a tolerance.
    EXPECT_EQ(Bits(p), Bits(QxOrvantaLibrary::PredictLinear(&x, b, 1)));
    uint8_t header[10] = {};
    ASSERT_EQ(m->getHeader(header, sizeof header), S_OK);
    EXPECT_EQ(std::vector<uint8_t>(header, header + 10), (std::vector<uint8_t>{0x1b, 0, 0, 0, 2, 0, 0, 0, 0, 0}));
}

TEST_F(RegressionTest, WhatTheReadersTakeFromAStoredSet) {
    LearnSet(3, {{{1, 1, 1}, 2}, {{2, 3, 4}, 9}});  // numValues 4
    const auto good = Finals();
    // Each patch starts from the description as learned, so changes do not add up from one block
    // to the next. The text searched for must occur in it: otherwise find returns npos and replace
    // throws.
    auto patched = [&](const std::string& from, const std::string& to) {
        std::string tad(good[1].begin(), good[1].end());
        tad.replace(tad.find(from), from.size(), to);
        WriteBytes(At(".tad"), std::vector<uint8_t>(tad.begin(), tad.end()));
    };
    {
        // The argument is the channel count the module has before the load, chosen different from
        // the stored 3. The inference module adopts the stored count, while the fitting module in
        // the next block keeps its own and passes the set over.
        Inference* m = LoadInference(1);
        EXPECT_EQ(m->Algorithm().Channels(), 3u) << "the stored model's channel count is taken";
        EXPECT_TRUE(m->Algorithm().IsConfigured());
        EXPECT_EQ(Coefficients(m), std::vector<double>(m->Algorithm().Coefficients().begin(),
                                                        m->Algorithm().Coefficients().end()));
    }
    {
        Fitting* f = MakeFitting(2, 1);  // N+1 = 3: the set does not fit and is passed over
        ASSERT_EQ(GoTo(f, QX_STATE_OP), S_OK);
        EXPECT_FALSE(f->Algorithm().Started());
        EXPECT_EQ(Coefficients(f), (std::vector<double>{0, 0, 0}));
        ASSERT_EQ(GoTo(f, QX_STATE_SAFEOP), S_OK);
        // The comparison takes in the save time, so even rewriting the same model would fail.
        EXPECT_EQ(Finals(), good) << "nothing learned, nothing replaced";
    }
    patched("\"isValid\":true", "\"isValid\":false");
    {
        Inference* m = LoadInference(1);
        EXPECT_EQ(m->Algorithm().Channels(), 1u);
        EXPECT_FALSE(m->Algorithm().IsConfigured()) << "an invalid set loads nothing";
    }
    // 4294967298 is 2^32 + 2. Cut to 32 bits it would read as 2, a plausible count for one
    // channel, so the limit must be applied to the full number.
    patched("\"numValues\":4", "\"numValues\":4294967298");
    {
        Inference* m = LoadInference(2);
        EXPECT_EQ(m->Algorithm().Channels(), 2u) << "a count past the area limit leaves N";
        EXPECT_EQ(Coefficients(m), (std::vector<double>{0, 0, 0})) << "and loads nothing";
    }
    for (const char* ext : {".tas", ".tad", ".tay"}) std::filesystem::remove(At(ext));
    Inference* m = Make<Inference>();
    EXPECT_EQ(SetPath(Com(m), kDefaultRegressionPath), S_OK) << "a missing set is no failure of the write";
    EXPECT_FALSE(m->Algorithm().IsConfigured());
}

TEST_F(RegressionTest, StepsThatFitNothingNeverReplaceAStoredModel) {
    LearnSet(1, {{{1}, 2}, {{3}, 6}});
    const auto good = Finals();
    struct Case {
        const char* what;
        std::vector<std::tuple<double, double, uint8_t>> samples;  // x, y, learn
    } cases[] = {
        {"learn false only", {{2, 4, 0}, {3, 6, 0}}},
        {"one learning sample", {{2, 4, 1}}},
        {"started, then reset by an overflow", {{1, 2, 1}, {3, 6, 1}, {1, 1e200, 1}}},
    };
    // No case ends with a started model. The third one starts with b = {0, 2}, then y = 1e200
    // overflows the squared error and empties it, so having been started at some time is not
    // enough for a save.
    for (const Case& c : cases) {
        Fitting* m = MakeFitting(1, 0);
        ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
        for (const auto& [x, y, learn] : c.samples) ASSERT_EQ(Sample(m, {x}, y, learn), S_OK) << c.what;
        ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(Finals(), good) << c.what;
        EXPECT_EQ(Listing().size(), 3u) << c.what << ": no partial file left";
        Remove(m);
    }
    // A loaded model with learn-false steps only is saved again.
    Fitting* m = MakeFitting(1, 1);
    // This model came from the set and is started without a learning sample. The coefficients must
    // come back unchanged, while the file as a whole must differ.
    ASSERT_EQ(GoTo(m, QX_STATE_OP), S_OK);
    ASSERT_EQ(Sample(m, {5}, 0, 0), S_OK);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(Doubles(ReadBytes(At(".tay")).data() + 40, 2), (std::vector<double>{0.0, 2.0}));
    EXPECT_NE(ReadBytes(At(".tay")), good[2]) << "a new save time";
}

TEST_F(RegressionTest, ACoefficientWriteThatFailsKeepsTheStoredSet) {
    LearnSet(100, {{std::vector<double>(100, 1), 2}, {std::vector<double>(100, 3), 6}});
    const auto good = Finals();
    ASSERT_EQ(good[2].size(), 40u + 8 * 101);
    // The file size limit holds for a whole process and would hit the later tests, so it is set in
    // a child.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The partial data file may not pass 500 bytes: the values cannot be written whole.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{500, 500};
        setrlimit(RLIMIT_FSIZE, &limit);
        Fitting* m = MakeFitting(100, 0);
        bool ok = GoTo(m, QX_STATE_OP) == S_OK;
        // The child collects its findings in ok, since a failed expectation would be recorded in
        // its own copy of the test state and not reach the parent. The chained && also stops at
        // the first step that fails.
        ok = ok && Sample(m, std::vector<double>(100, 1), 5) == S_OK && Sample(m, std::vector<double>(100, 2), 7) == S_OK;
        ok = ok && m->Algorithm().Started() && GoTo(m, QX_STATE_SAFEOP) == ORV_E_FILEDATA;  // the save says so
        // _exit skips the exit handlers and the flushing of buffers copied from the parent, which
        // would otherwise print output twice.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Finals(), good);
    EXPECT_EQ(Listing().size(), 3u) << "the partial files are gone";
}

TEST_F(RegressionTest, Codes) {
    Fitting* f = Make<Fitting>();
    IQxComObject* fc = Com(f);
    struct Configure {
        const char* what;
        double rate;
        uint32_t batch, reserved;
        const char* path;
        HRESULT expected;
    } configures[] = {
        {"rate -1", -1, 1, 1, kDefaultRegressionPath, ORV_E_INVALIDVALUE},
        {"rate NaN", kNaN, 1, 1, kDefaultRegressionPath, ORV_E_INVALIDVALUE},
        {"rate inf", kInf, 1, 1, kDefaultRegressionPath, ORV_E_INVALIDVALUE},
        {"batch 0", 0.1, 0, 1, kDefaultRegressionPath, ORV_E_INVALIDVALUE},
        {"reserved 0", 0.1, 1, 0, kDefaultRegressionPath, ORV_E_FILESETTING2},
        {"no .tas", 0.1, 1, 1, "x/model.tad", ORV_E_FILEPATH},
        {"outside the root", 0.1, 1, 1, "../model.tas", ORV_E_FILEPATH},
        {"rate 0", 0, 1, 1, kDefaultRegressionPath, S_OK},
    };
    // The calls share one module, so a refused configuration must not get in the way of the next.
    // The last row also shows that a rate of 0 is accepted, though a batch of 0 is not.
    for (const Configure& c : configures)
        EXPECT_EQ(f->Configure(1, c.rate, c.batch, c.reserved, 1, c.path), c.expected) << c.what;
    EXPECT_EQ(SetPara<uint32_t>(fc, kParaRegressionChannels, 0), ORV_E_CHANNELCOUNT);
    ASSERT_EQ(GoTo(f, QX_STATE_SAFEOP), S_OK);  // method mode: no size list
    // S_OK does not prove that a write took effect: in SAFEOP the channel count and path are
    // answered with S_OK and dropped. The check of Channels() below, still 1, shows it.
    EXPECT_EQ(SetPara<uint32_t>(fc, kParaRegressionChannels, 2), S_OK) << "ignored in SAFEOP";
    EXPECT_EQ(SetPath(fc, "Other.tas"), S_OK) << "ignored in SAFEOP";
    EXPECT_EQ(f->Configure(1, 0.1, 1, 1, 1, kDefaultRegressionPath), S_OK);
    EXPECT_EQ(f->Algorithm().Channels(), 1u);
    double v = 0;
    struct Output {
        uint32_t index, size;
        uint16_t type;
        HRESULT expected;
    } outputs[] = {{2, 8, kTypeFloat64, ORV_E_OUTPUTCHANNEL},
                   {1, 4, kTypeFloat64, ORV_E_OUTPUTSIZE},
                   {1, 8, kTypeFloat32, ORV_E_TYPENOTSUPPORTED},
                   {1, 8, kTypeFloat64, S_OK}};
    for (const Output& o : outputs) EXPECT_EQ(f->getChannelOutputValue(o.index, &v, o.size, o.type), o.expected);
    // Channels are numbered from 1, so with N = 1 the index 2 is already out of range.
    EXPECT_EQ(f->setChannelValue(2, &v, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);

    // Size lists of a cyclic fitting module with N = 2.
    struct Sizes {
        const char* what;
        std::vector<uint32_t> pairs;
        HRESULT expected;
    } sizes[] = {
        {"three records", {0, 24, 1, 24, 2, 16}, ORV_E_AREASIZELIST},
        {"record 2 too small", {0, 24, 1, 24, 2, 8, 3, 24}, ORV_E_AREASIZEMISMATCH},
        {"record 3 not a multiple of 8", {0, 24, 1, 24, 2, 16, 3, 20}, ORV_E_AREASIZEMISMATCH},
        {"both wrong: record 3's code", {0, 24, 1, 24, 2, 8, 4, 24}, ORV_E_AREASIZELIST},
        {"right", {0, 24, 1, 24, 2, 16, 3, 0}, S_OK},
    };
    for (const Sizes& s : sizes) {
        Fitting* m = Make<Fitting>();
        ASSERT_EQ(SetPara<uint8_t>(Com(m), 0x02040001, 1), S_OK);
        ASSERT_EQ(SetPara<uint32_t>(Com(m), kParaRegressionChannels, 2), S_OK);
        ASSERT_EQ(SetSizes(Com(m), s.pairs), S_OK);
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), s.expected) << s.what;
        Remove(m);
    }

    Inference* m = Make<Inference>();
    IQxComObject* mc = Com(m);
    uint8_t valid = 1;
    double p = 0;
    EXPECT_EQ(m->Call(&valid, &p), ORV_E_NORESULTBLOCK) << "file state 0";
    EXPECT_EQ(SetPath(mc, "x/model.tad"), ORV_E_FILEPATH);
    EXPECT_EQ(SetPara<uint32_t>(mc, kParaInferenceReserved, 0), ORV_E_FILESETTING2);
    const double withNaN[] = {kNaN, 1};
    EXPECT_EQ(mc->QxSetObjPara(kParaInferenceCoefficients, sizeof withNaN, withNaN, 0), ORV_E_INVALIDVALUE);
    // The list holds a NaN as well as having the wrong size for N = 1, which takes 16 bytes; the
    // size decides the code.
    EXPECT_EQ(mc->QxSetObjPara(kParaInferenceCoefficients, 8, withNaN, 0), QX_E_INVALIDSIZE);
    EXPECT_EQ(m->ConfigureChannel(2, 1.0), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(SetPara<uint32_t>(mc, kParaRegressionChannels, 0), ORV_E_CHANNELCOUNT);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(m->Configure(), S_OK);
    // Index 0 is the intercept. The value is set aside until Configure, so the first Call still
    // predicts 0 and the one after Configure predicts 4.
    ASSERT_EQ(m->ConfigureChannel(0, 4.0), S_OK);
    ASSERT_EQ(m->Call(&valid, &p), S_OK);
    EXPECT_EQ(p, 0.0) << "ConfigureChannel waits for Configure";
    ASSERT_EQ(m->Configure(), S_OK);
    ASSERT_EQ(m->Call(&valid, &p), S_OK);
    EXPECT_EQ(p, 4.0);
    EXPECT_EQ(SetPara<uint32_t>(mc, kParaInferenceReserved, 0), S_OK) << "ignored in SAFEOP";

    // Registered with a task, the methods are refused.
    Fitting* cyclic = MakeFitting(1);
    ASSERT_EQ(GoTo(cyclic, QX_STATE_OP), S_OK);
    uint8_t updated;
    double e;
    EXPECT_EQ(cyclic->Call(1, &updated, &p, &e), ORV_E_INCYCLICMODE);
    EXPECT_EQ(cyclic->getResults(&p, &e), ORV_E_INCYCLICMODE);
}

// A parameter write is checked with the value it brings, and the stored
// value stays when the check refuses.
TEST_F(RegressionTest, ParameterWritesAreJudgedOnTheirOwnValue) {
    Fitting* m = Make<Fitting>();
    IQxComObject* com = Com(m);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    EXPECT_EQ(SetPara<uint32_t>(com, kParaBatchSize, 0), ORV_E_INVALIDVALUE);
    EXPECT_EQ(SetPara(com, kParaLearningRate, kNaN), ORV_E_INVALIDVALUE);
    EXPECT_EQ(SetPara(com, kParaLearningRate, -1.0), ORV_E_INVALIDVALUE);
    EXPECT_FALSE(Configured(Com(m)));
    // The 9 makes sure that the read fills the buffer. The 1 it must return is the value from
    // before the refused write of 0.
    uint32_t batch = 9, length = 4;
    void* p = &batch;
    ASSERT_EQ(com->QxGetObjPara(kParaBatchSize, &length, &p, 0), S_OK);
    EXPECT_EQ(batch, 1u) << "a refused value is not stored";
    // Unlike the channel count, the learning rate and the batch size take effect in SAFEOP, and a
    // valid write configures the module without a call to Configure.
    EXPECT_EQ(SetPara(com, kParaLearningRate, 0.5), S_OK);
    EXPECT_TRUE(Configured(Com(m)));
    EXPECT_EQ(SetPara<uint32_t>(com, kParaBatchSize, 4), S_OK);
    EXPECT_TRUE(Configured(Com(m)));
    // In OP a write reconfigures, and so restarts the learning.
    Fitting* c = MakeFitting(1, 0);
    ASSERT_EQ(GoTo(c, QX_STATE_OP), S_OK);
    ASSERT_EQ(Sample(c, {1}, 2), S_OK);
    ASSERT_EQ(Sample(c, {3}, 6), S_OK);
    ASSERT_TRUE(c->Algorithm().Started());
    EXPECT_EQ(SetPara(Com(c), kParaLearningRate, 0.2), S_OK);
    EXPECT_FALSE(c->Algorithm().Started());
    EXPECT_TRUE(Configured(Com(c)));
}

TEST_F(RegressionTest, BothRoadsGiveTheSameNumbers) {
    const std::vector<std::pair<std::vector<double>, double>> samples = {
        {{1, 2}, 3}, {{2, -1}, 0.5}, {{0.5, 4}, 7}, {{3, 3}, 1}, {{-2, 1}, -4}, {{1.5, 0}, 2}};
    // Both modules get rate 0.05 and batch 2. Two of the six samples start the model and the other
    // four fill two batches, so the comparison covers the start, half-filled batches and the steps
    // at the fourth and sixth sample.
    Fitting* cyclic = MakeFitting(2, 0, 0.05, 2);
    ASSERT_EQ(GoTo(cyclic, QX_STATE_OP), S_OK);
    Fitting* method = Make<Fitting>();
    ASSERT_EQ(SetPara<uint32_t>(Com(method), kParaRegressionChannels, 2), S_OK);
    ASSERT_EQ(GoTo(method, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(method->Configure(1, 0.05, 2, 1, 0, kDefaultRegressionPath), S_OK);
    for (const auto& [x, y] : samples) {
        ASSERT_EQ(Sample(cyclic, x, y), S_OK);
        for (uint32_t c = 0; c < 2; ++c) ASSERT_EQ(method->setChannelValue(c + 1, &x[c], 8, kTypeFloat64), S_OK);
        ASSERT_EQ(method->setDependentValue(&y, 8, kTypeFloat64), S_OK);
        uint8_t updated = 9;
        double p = 0, e = 0;
        ASSERT_EQ(method->Call(1, &updated, &p, &e), S_OK);
        const RegressionFittingOutputs o = Outputs(cyclic);
        EXPECT_EQ(o.updated, updated);
        // Bits instead of values, so that even a zero of the other sign would count as a
        // difference between the roads.
        EXPECT_EQ(Bits(o.prediction), Bits(p));
        EXPECT_EQ(Bits(o.squaredError), Bits(e));
        EXPECT_EQ(Coefficients(cyclic), Coefficients(method));
    }
    // Inference: the same coefficients on both roads.
    const std::vector<double> b = Coefficients(method);
    Inference* ci = Make<Inference>();
    IQxComObject* com = Com(ci);
    // The channel count goes first, because the coefficient list is checked against it: 24 bytes
    // are three doubles, right for N = 2 and refused for the initial N = 1.
    ASSERT_EQ(SetPara<uint32_t>(com, kParaRegressionChannels, 2), S_OK);
    const std::vector<uint16_t> types = {kTypeFloat64, kTypeFloat64};
    ASSERT_EQ(com->QxSetObjPara(kParaTypeCode1, 4, types.data(), 0), S_OK);
    ASSERT_EQ(com->QxSetObjPara(kParaInferenceCoefficients, 24, b.data(), 0), S_OK);
    ASSERT_EQ(SetPara<uint8_t>(com, 0x02040001, 1), S_OK);
    ASSERT_EQ(SetPara(com, 0x03002060, kTaskId), S_OK);
    ASSERT_EQ(SetSizes(com, {0, 16, 1, 16, 2, 16}), S_OK);
    ASSERT_EQ(SetLinkPara(com, kParaTimeLink, kProducerId, 0, kAtTime), S_OK);
    ASSERT_EQ(GoTo(ci, QX_STATE_OP), S_OK);
    Inference* mi = Make<Inference>();
    ASSERT_EQ(SetPara<uint32_t>(Com(mi), kParaRegressionChannels, 2), S_OK);
    ASSERT_EQ(Com(mi)->QxSetObjPara(kParaInferenceCoefficients, 24, b.data(), 0), S_OK);
    ASSERT_EQ(GoTo(mi, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(mi->Configure(), S_OK);
    for (const auto& [x, y] : samples) {
        void* area = nullptr;
        uint32_t length = 16;
        // The pointer leads into the module's own input area, so the channels have to be copied
        // there before the cycle that reads them.
        ASSERT_EQ(ci->GetDataArea(2, 0, &length, &area, kDataAreaPointer), S_OK);
        std::memcpy(area, x.data(), 16);
        now += 1000;
        // The time link set above points at this place in the producer's area, so the new time
        // must be written before the cycle runs.
        producer.Write(0, kAtTime, now);
        ASSERT_EQ(task.RunCycle(), S_OK);
        for (uint32_t c = 0; c < 2; ++c) ASSERT_EQ(mi->setChannelValue(c + 1, &x[c], 8, kTypeFloat64), S_OK);
        uint8_t valid = 0;
        double p = 0;
        ASSERT_EQ(mi->Call(&valid, &p), S_OK);
        void* out = nullptr;
        // The length is passed by address, so it is set again to the size of the output area
        // before that area is asked for.
        length = sizeof(RegressionInferenceOutputs);
        ASSERT_EQ(ci->GetDataArea(1, 0, &length, &out, kDataAreaPointer), S_OK);
        const auto* o = static_cast<const RegressionInferenceOutputs*>(out);
        EXPECT_EQ(o->valid, valid);
        EXPECT_EQ(Bits(o->prediction), Bits(p));
        // Comparing the roads with each other would miss an error they share; PredictLinear ties
        // both to the plain calculation.
        EXPECT_EQ(Bits(p), Bits(QxOrvantaLibrary::PredictLinear(x.data(), b.data(), 2)));
    }
}

}  // namespace
}  // namespace qxregression
