// An exact sum of doubles that values can also be taken out of.
//
// Every finite double is an integer multiple of 2^-1074. The sum is kept as
// that integer, in 32-bit digits, each in a 64-bit word that takes the digits
// of every term without carrying them on: adding a term and taking it out
// again change the same words by the same amounts, so a term that leaves
// takes all of its contribution with it, whatever it was and whatever came
// and went meanwhile. A word holds at most 2^29 terms' digits (the longest
// window) and so stays below 2^61. Infinities are counted apart; a NaN term is
// ignored, as the power sums ignore one.
//
// Reading the sum carries the top few words into place and rounds them to a
// double-double, scaled by a power of two so that a sum beyond the range of a
// double (the squares of values near 1e154) still reads. No allocation; every
// operation costs a bounded number of steps, independent of the terms held.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

namespace QxOrvantaLibrary {

// x * 2^e: a multiplication when 2^e is a normal double, else the library's.
inline double ScaleBy(double x, int32_t e) noexcept {
    if (e >= -1022 && e <= 1023) return x * std::bit_cast<double>(uint64_t(1023 + e) << 52);
    return std::ldexp(x, e);
}

class ExactSum {
public:
    // Digits up to 2^(32 * 66 - 1074): a term's digits reach word 65.
    static constexpr uint32_t kWords = 66;

    // A read sum: (hi + lo) * 2^exponent, |lo| at most an ulp of hi.
    struct Reading {
        double hi = 0.0;
        double lo = 0.0;
        int32_t exponent = 0;

        // As one double (infinite when the sum is beyond the range).
        double Value() const noexcept { return ScaleBy(hi + lo, exponent); }
    };

    // Zero again; only the words ever touched since the last clear are written.
    void Clear() noexcept {
        if (bottom_ <= top_)
            for (uint32_t i = bottom_; i <= top_; ++i) words_[i] = 0;
        bottom_ = kWords;
        top_ = 0;
        posInf_ = negInf_ = 0;
    }
    void Add(double x) noexcept { Apply<false>(x); }
    void Sub(double x) noexcept { Apply<true>(x); }
    // Add, or Sub when kSub.
    template <bool kSub>
    [[gnu::always_inline]] void Apply(double x) noexcept {
        Apply(x, kSub);
    }
    // The same with the choice made at run time: one copy of the code serves
    // both ways.
    [[gnu::always_inline]] void Apply(double x, bool sub) noexcept {
        const uint64_t bits = std::bit_cast<uint64_t>(x);
        uint32_t e = static_cast<uint32_t>(bits >> 52) & 0x7FF;
        const bool negative = (bits >> 63) != 0;
        if (e == 0x7FF) [[unlikely]] {
            if ((bits & kMantissa) != 0) return;  // NaN
            uint32_t& count = negative ? negInf_ : posInf_;
            count += sub ? uint32_t(-1) : 1u;
            return;
        }
        uint64_t m = bits & kMantissa;
        if (e != 0)
            m |= kHidden;
        else
            e = 1;  // subnormal: the same scale as the smallest normal
        // The integer m * 2^(e - 1), as digits of words i, i + 1, i + 2.
        const uint32_t p = e - 1, i = p >> 5, shift = p & 31;
        const uint64_t low = m << shift;
        const int64_t s = (negative != sub) ? -1 : 0;  // negate: (d ^ s) - s
        const int64_t d0 = static_cast<int64_t>(low & 0xFFFFFFFFu);
        const int64_t d1 = static_cast<int64_t>(low >> 32);
        const int64_t d2 = shift != 0 ? static_cast<int64_t>(m >> (64 - shift)) : 0;
        words_[i] += (d0 ^ s) - s;
        words_[i + 1] += (d1 ^ s) - s;
        words_[i + 2] += (d2 ^ s) - s;
        if (i + 2 > top_) top_ = i + 2;
        if (i < bottom_) bottom_ = i;
    }

    // Asks for the lines of the words in use (a sum about to be read or
    // cleared after a long rest).
    void Prefetch() const noexcept {
        __builtin_prefetch(this);
        const uint32_t from = bottom_ <= top_ ? bottom_ : top_;
        for (uint32_t i = from & ~7u; i <= top_; i += 8) __builtin_prefetch(words_ + i);
    }
    // Infinite terms held; the sum is then +-inf, or NaN with both signs.
    bool HasInfinity() const noexcept { return posInf_ != 0 || negInf_ != 0; }
    double Infinity() const noexcept {
        if (posInf_ != 0 && negInf_ != 0) return std::numeric_limits<double>::quiet_NaN();
        return posInf_ != 0 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
    }
    // The finite terms' sum, to about 2^-100 of its size.
    Reading Read() const noexcept;
    // The whole sum as a double: rounded, or +-inf / NaN as Infinity says.
    double Value() const noexcept { return HasInfinity() ? Infinity() : Read().Value(); }

private:
    // A read from the words [low, h], widening while the sum cancels.
    Reading Widened(uint32_t h, uint32_t low) const noexcept;
    // 2^(32 k): the lead digit of a read sits at most 8 digits up.
    static double DigitScale(uint32_t k) noexcept { return std::bit_cast<double>(uint64_t(1023 + 32 * k) << 52); }

    static constexpr uint64_t kMantissa = (uint64_t(1) << 52) - 1;
    static constexpr uint64_t kHidden = uint64_t(1) << 52;

    int64_t words_[kWords] = {};
    // No word above top_ may be non-zero (lowered by reads that find it
    // zero); none below bottom_ has been touched since the last clear.
    mutable uint32_t top_ = 0;
    uint32_t bottom_ = 0;
    uint32_t posInf_ = 0, negInf_ = 0;
};

inline ExactSum::Reading ExactSum::Read() const noexcept {
    uint32_t h = top_;
    while (h > 0 && words_[h] == 0) --h;
    top_ = h;
    if (words_[h] == 0) return Reading{};
    if (h < 4) return Widened(h, 0);
    // The usual case: five words, carried into digits d0..d3 and the signed
    // top word w4, which is the lead and the digit above it at once. Leading
    // digits that only carry the sign add exactly, so adding every digit from
    // the top gives the same as folding them first; a zero digit leaves hi
    // and lo as they were.
    constexpr int64_t kMask = (int64_t(1) << 32) - 1;
    const int64_t* w = words_ + (h - 4);
    int64_t v = w[0];
    const int64_t d0 = v & kMask;
    v = w[1] + (v >> 32);
    const int64_t d1 = v & kMask;
    v = w[2] + (v >> 32);
    const int64_t d2 = v & kMask;
    v = w[3] + (v >> 32);
    const int64_t d3 = v & kMask;
    const int64_t w4 = w[4] + (v >> 32);
    // A sum below 2^128 of the window's units has cancelled: widen.
    if (static_cast<uint64_t>(w4 + 1) <= 1 && h > 4) [[unlikely]]
        return Widened(h, h >= 8 ? h - 8 : 0);
    // The words below are left out: they move digit 0 by less than 2^31,
    // against a sum of at least 2^128 of its units unless h is 4.
    // w4 is below 2^62 in size: its rounding error is exact as a double.
    const double lead = static_cast<double>(w4);
    double hi = lead * DigitScale(4);
    double lo = static_cast<double>(w4 - static_cast<int64_t>(lead)) * DigitScale(4);
    const auto add = [&](int64_t d, uint32_t k) {
        const double term = static_cast<double>(d) * DigitScale(k);
        const double t = hi + term;
        lo += term - (t - hi);
        hi = t;
    };
    add(d3, 3);
    add(d2, 2);
    add(d1, 1);
    add(d0, 0);
    const double t = hi + lo;
    lo -= t - hi;
    return Reading{t, lo, static_cast<int32_t>(32 * (h - 4)) - 1074};
}

inline ExactSum::Reading ExactSum::Widened(uint32_t h, uint32_t low) const noexcept {
    // Carry the words [low, h] into 32-bit digits below a signed top digit and
    // add them up from the top. The words below low are left out: they move
    // digit low by less than 2^31, against a sum of at least 2^128 of its
    // units unless low reached 0; a sum that cancels down widens the window.
    constexpr int64_t kBase = int64_t(1) << 32;
    for (;;) {
        int64_t digits[kWords + 1];
        int64_t carry = 0;
        for (uint32_t j = low; j <= h; ++j) {
            const int64_t w = words_[j] + carry;
            digits[j - low] = w & (kBase - 1);
            carry = w >> 32;  // arithmetic: the floor
        }
        // Leading digits that only carry the sign fold into the next one: the
        // lead is then at least 1 in size, larger than any digit below it,
        // and below 2^53 (exact as a double).
        uint32_t top = h - low + 1;
        int64_t lead = carry;
        while (top > 0 && (lead == 0 || lead == -1)) lead = lead * kBase + digits[--top];
        if (low > 0 && top < 4) {
            low = low >= 4 ? low - 4 : 0;
            continue;
        }
        // The exact terms from the largest down, each smaller than the sum so
        // far: Fast2Sum keeps what every addition rounds off.
        double hi = static_cast<double>(lead) * DigitScale(top), lo = 0.0;
        for (uint32_t k = top; k-- > 0;) {
            if (digits[k] == 0) continue;
            const double term = static_cast<double>(digits[k]) * DigitScale(k);
            const double t = hi + term;
            lo += term - (t - hi);
            hi = t;
        }
        const double t = hi + lo;
        lo -= t - hi;
        return Reading{t, lo, static_cast<int32_t>(32 * low) - 1074};
    }
}

}  // namespace QxOrvantaLibrary
