// Long moving windows spread their rare work over the steps after a block
// end and settle a finished catch-up a step or two later. Inputs timed
// against that work: runs that enter or leave on those steps, a second event
// a block after the first, a new unit word or a NaN row in the middle of it;
// every compared row against a two-pass computation over the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "qxorvantakernel/statistics/orvstandarddeviation.h"
#include "tests/statistics/recordedsignal.h"

namespace {

using namespace qxrecorded;
using QxOrvantaLibrary::ExactPhase;
using QxOrvantaLibrary::StandardDeviation;

constexpr double kTinyRoot = 1.5e-154;

// Drives two channels of one window (sample correction off and on, on one
// lane) row by row, so that a script can time its values by what the
// channels do; keeps what was fed and what came out.
class Feed {
public:
    Feed(uint32_t window, uint32_t lane, uint32_t seed) : window_(window), lane_(lane), rng_(seed) {
        for (int k = 0; k < 2; ++k) EXPECT_EQ(sd_[k].Configure(k == 1, StandardDeviation::kMoving, window, lane), S_OK);
    }
    uint32_t Block() const { return window_ / 8; }
    const ExactPhase& Phase() const { return sd_[1].Phase(); }
    size_t Row() const { return rows_.size(); }
    // Steps from the next one to the next block end (0: the next one is it).
    size_t ToBlockEnd() const {
        const size_t q = Block(), first = q - (lane_ % 8) * q / 8;
        if (steps_ < first) return first - steps_ - 1;
        return q - 1 - (steps_ - first) % q;
    }
    double Noise(double level, double relative) { return level + std::fabs(level) * relative * unit_(rng_); }

    // From the next row on the channels get a new unit word (a restart).
    void NewUnit() { ++unit_next_; }
    void Push(double x) {
        const uint32_t unit = unit_next_;
        // A NaN row takes nothing, not even its unit word.
        if (unit != unit_word_ && !std::isnan(x)) {
            unit_word_ = unit;
            restart_ = values_.size();
            steps_ = 0;
        }
        Out r{x, {0, 0}, values_.size(), restart_};
        for (int k = 0; k < 2; ++k) {
            uint8_t flag = 0;
            int32_t e = 0;
            uint32_t u = 0;
            EXPECT_EQ(sd_[k].Step(x, 0, unit, &flag, &r.got[k], &e, &u), S_OK);
        }
        if (!std::isnan(x)) {
            values_.push_back(x);
            ++steps_;
            r.fed = values_.size();
        }
        rows_.push_back(r);
    }
    // Marks a row whose neighbours and whose value's leaving are compared.
    void Mark() { marks_.push_back(Row()); }

    // The worst relative error over the compared rows: those about a mark or
    // about its leaving, and every 41st.
    void Expect(const std::string& what) const {
        double worst = 0.0;
        size_t worstRow = 0;
        for (size_t i = 0; i < rows_.size(); ++i) {
            const Out& r = rows_[i];
            if (std::isnan(r.x) || r.fed < r.restart + window_) continue;
            bool near = i % 41 == 0;
            for (const size_t m : marks_)
                near = near || (i + 8 >= m && i < m + 24) || (i + 8 >= m + window_ && i < m + window_ + 24);
            if (!near) continue;
            bool squarable = true;
            for (size_t k = r.fed - window_; k < r.fed && squarable; ++k) squarable = std::fabs(values_[k]) <= 1.3e154;
            if (!squarable) continue;
            for (int k = 0; k < 2; ++k) {
                const double want = TwoPassSd(values_.data() + r.fed, window_, k == 1);
                const double error = std::fabs(r.got[k] - want) / std::max(want, kTinyRoot);
                if (!(error <= worst)) worst = error, worstRow = i;
            }
        }
        EXPECT_LE(worst, 1e-9) << what << ", window " << window_ << ", lane " << lane_ << ", row " << worstRow;
    }

private:
    struct Out {
        double x;
        double got[2];
        size_t fed;      // values fed up to and with this row
        size_t restart;  // the value the channel's window starts from
    };
    uint32_t window_, lane_;
    StandardDeviation sd_[2];
    std::mt19937_64 rng_;
    std::normal_distribution<double> unit_{0.0, 1.0};
    std::vector<double> values_;
    std::vector<Out> rows_;
    std::vector<size_t> marks_;
    size_t steps_ = 0, restart_ = 0;
    uint32_t unit_word_ = 0, unit_next_ = 0;
};

constexpr uint32_t kWindows[] = {4096, 4100, 5000, 10000};

// What a script feeds: a level, a far run, the level after it.
struct Levels {
    double base, run, after;
};
constexpr Levels kLevels[] = {{1.0, 3.66e250, 2.98915e-8}, {5.0, 1e12, 5.0}, {-3e120, 1e150, 1e-100}};

void Fill(Feed& f, size_t n, double level, double relative = 1e-6) {
    for (size_t k = 0; k < n; ++k) f.Push(f.Noise(level, relative));
}
// Level values until `done` holds (at most `limit` rows).
template <class Done>
void FillUntil(Feed& f, double level, Done&& done, size_t limit) {
    for (size_t k = 0; k < limit && !done(); ++k) f.Push(f.Noise(level, 1e-6));
}

// A run entering and leaving on a block end or on one of the chore steps
// after it (offset 0: the block end itself); on odd offsets a second, short
// run a block after the first.
TEST(WindowChores, StandardDeviationRunsAboutTheChoreSteps) {
    for (const uint32_t window : kWindows)
        for (const uint32_t lane : {0u, 7u})
            for (const size_t offset : {0u, 1u, 2u, 3u, 4u}) {
                const Levels& l = kLevels[(lane + offset) % 3];
                Feed f(window, lane, window + lane + offset);
                Fill(f, window + 3, l.base, 1e-3);
                const size_t before = offset == 0 ? 0 : f.Block() - offset;
                FillUntil(f, l.base, [&] { return f.ToBlockEnd() == before; }, window);
                f.Mark();
                // Leaves on the same offset to a block end.
                Fill(f, f.Block(), l.run);
                f.Mark();
                if (offset % 2) {
                    Fill(f, f.Block() - 3, l.after);
                    f.Mark();
                    Fill(f, 3, -l.run);
                }
                Fill(f, window + window / 2, l.after);
                f.Expect("run on block end + " + std::to_string(offset));
            }
}

// Steps on which the phase machine hands over: a catch-up finishing (the set
// serves at once, settles a step or two later) and the hand-back to running
// sums. On such a step or one to three after it: a second short run, a NaN
// row, a new unit word, or the level the run left.
TEST(WindowChores, StandardDeviationEventsAsThePhaseTurns) {
    enum Action { kRunAgain, kNaN, kUnit, kBack, kActions };
    const char* names[] = {"a second run", "a NaN row", "a new unit word", "the first level again"};
    int k = 0;
    for (const bool handBack : {false, true})
        for (int action = 0; action < kActions; ++action)
            for (const size_t delay : {0u, 1u, 2u, 3u}) {
                const uint32_t window = kWindows[k % 4], lane = (k / 4) % 2 ? 5u : 0u;
                const Levels& l = kLevels[k % 3];
                ++k;
                SCOPED_TRACE(testing::Message() << (handBack ? "hand-back" : "catch-up finished") << " + " << delay
                                                << ": " << names[action] << ", run at " << l.run);
                Feed f(window, lane, 1000 + k);
                Fill(f, window + 5, l.base, 1e-3);
                Fill(f, f.Block() / 2 + 1, l.run);
                Fill(f, 1, l.after);
                // The turn: the phase before and after a step.
                bool turned = false;
                ExactPhase before = f.Phase();
                auto done = [&] {
                    const ExactPhase& now = f.Phase();
                    turned = handBack ? (before.phase == ExactPhase::kExact && now.phase == ExactPhase::kFast)
                                      : (before.building != ExactPhase::kNone && now.building == ExactPhase::kNone);
                    before = now;
                    return turned;
                };
                FillUntil(f, l.after, done, 3 * size_t(window));
                ASSERT_TRUE(turned);
                Fill(f, delay, l.after);
                f.Mark();
                switch (action) {
                    case kRunAgain: Fill(f, 3, l.run); break;
                    case kNaN: f.Push(NAN); break;
                    case kUnit: f.NewUnit(); break;
                    default: Fill(f, f.Block() + 2, l.base, 1e-3); break;
                }
                Fill(f, window + window / 2, l.after);
                f.Expect(std::string(names[action]) + " + " + std::to_string(delay));
            }
}

// A catch-up that finishes before the window is full (a level far above the
// next, fed first, or after a new unit word) has served no row yet when its
// settling asks whether the window is harmless.
TEST(WindowChores, StandardDeviationCatchUpBeforeTheWindowIsFull) {
    const struct {
        double first, next;
    } levels[] = {{1e8, 1.0}, {3.66e250, 2.98915e-8}, {-1e12, 7.0}, {1e17, 1e-21}};
    for (const uint32_t window : {4096u, 4100u, 10000u})
        for (const bool restart : {false, true})
            for (const double share : {0.0625, 0.3})
                for (const auto& l : levels) {
                    SCOPED_TRACE(testing::Message() << "first " << share << " of the window at " << l.first
                                                    << (restart ? ", after a new unit word" : ""));
                    Feed f(window, 3, window);
                    if (restart) {
                        // A previous life whose exact sums served a wide spread.
                        Fill(f, window / 2, 1.0, 1e-3);
                        Fill(f, 5, 1e9);
                        Fill(f, window + window / 2, 1.0, 1e-3);
                        f.NewUnit();
                    }
                    Fill(f, size_t(share * window), l.first);
                    f.Mark();
                    Fill(f, 2 * size_t(window), l.next, 1e-3);
                    f.Expect(restart ? "after a restart" : "from the start");
                }
}

// A level whose values square within the range though a block's squares
// sum past it: the exact sums' shift is still taken there.
TEST(WindowChores, StandardDeviationLevelNearTheTopOfTheRange) {
    for (const uint32_t window : {4100u, 10000u})
        for (const double level : {1e153, -7e152, 1.2e154}) {
            SCOPED_TRACE(testing::Message() << "level " << level);
            Feed f(window, 1, window);
            Fill(f, window + 5, 1e-20, 1e-3);
            f.Mark();
            Fill(f, window + window / 2, level, 1e-7);
            f.Expect("a level near the top");
        }
}

}  // namespace

