// The exact sum's read against a plain model: the same integer digits kept in
// a second array and read by the straightforward carry, fold and Fast2Sum
// loop. Every read must give the same double-double and exponent, bit for
// bit, after any sequence of adds, subs and clears.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <random>

#include "qxorvantakernel/statistics/exactsum.h"

namespace {

using QxOrvantaLibrary::ExactSum;

// The digits of every finite term, never carried, and the straightforward read.
struct PlainSum {
    static constexpr uint32_t kWords = ExactSum::kWords;
    int64_t words[kWords] = {};

    void Apply(double x, bool sub) {
        const uint64_t bits = std::bit_cast<uint64_t>(x);
        uint32_t e = static_cast<uint32_t>(bits >> 52) & 0x7FF;
        if (e == 0x7FF) return;
        uint64_t m = bits & ((uint64_t(1) << 52) - 1);
        if (e != 0)
            m |= uint64_t(1) << 52;
        else
            e = 1;
        const bool negative = ((bits >> 63) != 0) != sub;
        const uint32_t p = e - 1, i = p / 32, shift = p % 32;
        const unsigned __int128 v = static_cast<unsigned __int128>(m) << shift;
        for (uint32_t k = 0; k < 3; ++k) {
            const int64_t d = static_cast<int64_t>(static_cast<uint64_t>(v >> (32 * k)) & 0xFFFFFFFFu);
            words[i + k] += negative ? -d : d;
        }
    }

    ExactSum::Reading Read() const {
        uint32_t h = kWords - 1;
        while (h > 0 && words[h] == 0) --h;
        if (words[h] == 0) return {};
        uint32_t low = h >= 4 ? h - 4 : 0;
        for (;;) {
            int64_t digits[kWords + 1];
            int64_t carry = 0;
            for (uint32_t j = low; j <= h; ++j) {
                const int64_t w = words[j] + carry;
                digits[j - low] = w & 0xFFFFFFFF;
                carry = w >> 32;
            }
            uint32_t top = h - low + 1;
            int64_t lead = carry;
            while (top > 0 && (lead == 0 || lead == -1)) lead = lead * (int64_t(1) << 32) + digits[--top];
            if (low > 0 && top < 4) {
                low = low >= 4 ? low - 4 : 0;
                continue;
            }
            double hi = std::ldexp(static_cast<double>(lead), 32 * top), lo = 0.0;
            for (uint32_t k = top; k-- > 0;) {
                if (digits[k] == 0) continue;
                const double term = std::ldexp(static_cast<double>(digits[k]), 32 * k);
                const double t = hi + term;
                lo += term - (t - hi);
                hi = t;
            }
            const double t = hi + lo;
            lo -= t - hi;
            return {t, lo, static_cast<int32_t>(32 * low) - 1074};
        }
    }
};

bool Same(const ExactSum::Reading& a, const ExactSum::Reading& b) {
    return std::bit_cast<uint64_t>(a.hi) == std::bit_cast<uint64_t>(b.hi) &&
           std::bit_cast<uint64_t>(a.lo) == std::bit_cast<uint64_t>(b.lo) && a.exponent == b.exponent;
}

// Terms of one sequence: most near a scale of its own (so the sum cancels
// within the top words), some anywhere in the range, specials, mantissas of
// all ones (long carries), and terms 2^600 above the scale.
class Terms {
public:
    explicit Terms(uint64_t seed) : rng_(seed) {
        scale_ = std::uniform_int_distribution<int>(-1074, 1023)(rng_);
        // Word edges are where carries and windows move.
        if (rng_() % 3 == 0) scale_ = scale_ / 32 * 32 + static_cast<int>(rng_() % 3) - 1;
    }

    double Next() {
        const uint64_t kind = rng_() % 100;
        const double sign = rng_() % 2 ? -1.0 : 1.0;
        if (kind < 55) return sign * Scaled(Mantissa(), scale_ + static_cast<int>(rng_() % 41) - 20);
        if (kind < 70) return sign * Scaled(Mantissa(), std::uniform_int_distribution<int>(-1074, 1023)(rng_));
        if (kind < 78) return sign * Scaled(2.0 - 0x1p-52, scale_ + static_cast<int>(rng_() % 9) - 4);
        if (kind < 85) return sign * Scaled(Mantissa(), scale_ + 600);
        if (kind < 88) return sign * Scaled(1.0, scale_ + static_cast<int>(rng_() % 200));
        constexpr double kSpecial[] = {0.0,
                                       -0.0,
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::numeric_limits<double>::quiet_NaN(),
                                       std::numeric_limits<double>::denorm_min(),
                                       std::numeric_limits<double>::min(),
                                       std::numeric_limits<double>::max(),
                                       0x1p-1040,
                                       0x1.fffffffffffffp-1023};
        return sign * kSpecial[rng_() % std::size(kSpecial)];
    }
    uint64_t Roll() { return rng_(); }

private:
    double Mantissa() { return std::uniform_real_distribution<double>(1.0, 2.0)(rng_); }
    // Clamped into the range: the top and the bottom are terms worth having.
    static double Scaled(double m, int e) {
        if (e > 1023) e = 1023;
        return std::ldexp(m, e < -1074 ? -1074 : e);
    }

    std::mt19937_64 rng_;
    int scale_ = 0;
};

TEST(ExactSum, ReadsAsThePlainCarryAndFoldAfterAnySequence) {
    constexpr int kSequences = 4000, kSteps = 120;
    for (int seq = 0; seq < kSequences; ++seq) {
        Terms terms(0x5eed0000u + seq);
        ExactSum sum;
        sum.Clear();
        PlainSum plain;
        std::deque<double> held;  // the window, oldest first
        for (int step = 0; step < kSteps; ++step) {
            const uint64_t what = terms.Roll() % 100;
            if (what < 50 || held.empty()) {
                held.push_back(terms.Next());
                sum.Add(held.back());
                plain.Apply(held.back(), false);
            } else if (what < 85) {
                sum.Sub(held.front());
                plain.Apply(held.front(), true);
                held.pop_front();
            } else if (what < 90) {
                // Takes the newest out: a huge term leaving at once.
                sum.Apply<true>(held.back());
                plain.Apply(held.back(), true);
                held.pop_back();
            } else if (what < 96) {
                // Everything leaves: the sum is exactly zero again.
                while (!held.empty()) {
                    sum.Sub(held.front());
                    plain.Apply(held.front(), true);
                    held.pop_front();
                }
            } else if (what < 98) {
                sum.Clear();
                plain = PlainSum{};
                held.clear();
            } else {
                // Nothing changes: two reads in a row agree.
            }
            if (terms.Roll() % 4 == 0) continue;  // not every change is read
            const ExactSum::Reading got = sum.Read(), want = plain.Read();
            ASSERT_TRUE(Same(got, want)) << "sequence " << seq << " step " << step << ": " << got.hi << " + "
                                         << got.lo << " at 2^" << got.exponent << ", want " << want.hi << " + "
                                         << want.lo << " at 2^" << want.exponent;
        }
    }
}

// A top word past 2^53: four million terms' digits pile up in one word
// uncarried (a window longer than 2^21), and an odd unit below them.
TEST(ExactSum, ReadsATopWordBeyondADouble) {
    ExactSum sum;
    sum.Clear();
    PlainSum plain;
    // Digits 2^32 - 1 in the word at 2^(32 * 21 - 1074) and nothing above.
    const double x = 0x1.fffffffffffffp-371;
    for (int k = 0; k < (1 << 22); ++k) sum.Add(x);
    for (const double y : {0x1p-402, 0x1p-1000}) sum.Add(y);
    // The model takes the same digits at once.
    for (int k = 0; k < 64; ++k) plain.Apply(x, false);
    for (uint32_t w = 0; w < PlainSum::kWords; ++w) plain.words[w] <<= 16;
    for (const double y : {0x1p-402, 0x1p-1000}) plain.Apply(y, false);
    const ExactSum::Reading got = sum.Read(), want = plain.Read();
    EXPECT_NE(want.lo, 0.0);
    EXPECT_TRUE(Same(got, want)) << got.hi << " + " << got.lo << ", want " << want.hi << " + " << want.lo;
}

// Sums that reach the carries and windows' edges on purpose: a lead that is
// only the sign, all-ones digits below it, and cancellation by 2^600 and more.
TEST(ExactSum, ReadsAtTheEdgesOfTheCarriedWindow) {
    struct Case {
        const char* what;
        std::vector<double> add, sub;
    };
    const std::vector<Case> cases = {
        {"one term at the top of the range", {std::numeric_limits<double>::max()}, {}},
        {"two at the top, past a double", {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()}, {}},
        {"the smallest subnormal", {std::numeric_limits<double>::denorm_min()}, {}},
        {"negative: the lead only carries the sign", {-0x1p200, 0x1p100}, {}},
        {"all ones under a power of two", {0x1p300}, {0x1p100}},
        {"cancelled by 2^600 in one step", {0x1p700, 0x1.8p100, -0x1.4p40}, {0x1p700}},
        {"cancelled down to the last subnormal", {0x1p900, std::numeric_limits<double>::denorm_min()}, {0x1p900}},
        {"cancelled to zero", {0x1.23p500, -0x1.5p-900}, {0x1.23p500, -0x1.5p-900}},
        {"a huge and a tiny negative pair", {-0x1p1000, 0x1p1000, -0x1p-1074}, {}},
        {"carries across a word edge", {0x1.fffffffffffffp127, 0x1p75}, {}},
        {"the top word only its sign after a carry", {0x1p160, -0x1p96, -0x1p64}, {}},
    };
    for (const Case& c : cases) {
        ExactSum sum;
        sum.Clear();
        PlainSum plain;
        for (const double x : c.add) {
            sum.Add(x);
            plain.Apply(x, false);
        }
        for (const double x : c.sub) {
            sum.Sub(x);
            plain.Apply(x, true);
        }
        const ExactSum::Reading got = sum.Read(), want = plain.Read();
        EXPECT_TRUE(Same(got, want)) << c.what << ": " << got.hi << " at 2^" << got.exponent << ", want " << want.hi
                                     << " at 2^" << want.exponent;
    }
}

}  // namespace
