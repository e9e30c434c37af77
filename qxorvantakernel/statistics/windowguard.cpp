#include "qxorvantakernel/statistics/windowguard.h"

#include <bit>
#include <cmath>
#include <limits>
#include <utility>

namespace QxOrvantaLibrary {

HRESULT WindowWatch::Configure(uint32_t window, bool spread, uint32_t wait) noexcept {
    const uint32_t q = window / kBlocksPerWindow > 1 ? window / kBlocksPerWindow : 1;
    const uint64_t horizon = uint64_t(ExactPhase::CatchUpLength(window)) + wait + 2 * q;
    // The newest blocks whose newest value is still inside after the horizon,
    // and those with a value inside the window.
    const uint32_t remaining = window > horizon ? static_cast<uint32_t>((window - horizon - 1) / q + 1) : 0;
    const uint32_t ring = (window - 1) / q + 1;
    Vector<Block> blocks;
    try {
        blocks.assign(ring, Block{});
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    blocks_ = std::move(blocks);
    q_ = q;
    inverseQ_ = 1.0 / q;
    ring_ = ring;
    // The total leaves out a block partly gone: what left of it is gone.
    totalBlocks_ = window / q > 0 ? window / q : 1;
    remainingBlocks_ = remaining < kBlocksPerWindow + 2 ? remaining : kBlocksPerWindow + 2;
    spread_ = spread;
    Clear();
    return S_OK;
}

void WindowWatch::Clear() noexcept {
    for (Block& b : blocks_) b = Block{};
    closed_ = 0;
    slot_ = 0;
}

void WindowWatch::Scale(double f) noexcept {
    for (Block& b : blocks_) b.m2 *= f;
}

namespace {

// The binary exponent of a read sum's hi part (a normal double, or 0).
int32_t ExponentOf(double x) noexcept { return static_cast<int32_t>((std::bit_cast<uint64_t>(x) >> 52) & 0x7FF) - 1023; }

}  // namespace

ExactMoments ExactMoments::Of(const ExactSum& s1, const ExactSum& s2, double n) noexcept {
    ExactMoments m;
    if (s1.HasInfinity() || s2.HasInfinity()) {
        m.mean = s1.Value() / n;
        m.sd = m.spread = __builtin_nan("");
        m.content = std::numeric_limits<double>::infinity();
        return m;
    }
    const ExactSum::Reading r1 = s1.Read(), r2 = s2.Read();
    // Scaled by k: S1 / 2^k and S2 / 2^2k at most about 2, so that squares
    // past the range of a double still give a standard deviation.
    int32_t k = 0;
    if (r1.hi != 0.0) k = r1.exponent + ExponentOf(r1.hi) + 1;
    if (r2.hi != 0.0) {
        const int32_t k2 = (r2.exponent + ExponentOf(r2.hi)) / 2 + 1;
        if (r1.hi == 0.0 || k2 > k) k = k2;
    }
    const int32_t f1 = r1.exponent - k, f2 = r2.exponent - 2 * k;
    const DoubleDouble a{ScaleBy(r1.hi, f1), ScaleBy(r1.lo, f1)};
    const DoubleDouble b{ScaleBy(r2.hi, f2), ScaleBy(r2.lo, f2)};
    // Without much cancellation doubles do; with it, double-doubles.
    const double inverse = 1.0 / n;
    const double q = a.hi * a.hi * inverse;
    double v = b.hi - q;
    if (!(q <= 0.25 * b.hi)) v = (b - a * a / n).Value();
    m.mean = ScaleBy(a.hi * inverse, k);
    m.sd = v > 0.0 ? ScaleBy(std::sqrt(v * inverse), k) : 0.0;
    m.content = ScaleBy(b.hi, 2 * k);
    m.spread = v > 0.0 ? ScaleBy(v, 2 * k) : 0.0;
    return m;
}

WindowWatch::Look WindowWatch::At(double shift) const noexcept {
    // Newest first, from the block just closed. The spread of several blocks
    // is theirs plus that of their means about the means' mean, each mean
    // counted for its block's values (two passes, no cancellation).
    const Block* ring = blocks_.data();
    const uint32_t have = closed_ < ring_ ? static_cast<uint32_t>(closed_) : ring_;
    const uint32_t kept = have < remainingBlocks_ ? have : remainingBlocks_;
    const uint32_t whole = have < totalBlocks_ ? have : totalBlocks_;
    const uint32_t newest = slot_ == 0 ? ring_ - 1 : slot_ - 1;
    auto at = [&](uint32_t k) -> const Block& { return ring[newest >= k ? newest - k : newest + ring_ - k]; };
    double m2Kept = 0.0, m2All = 0.0, meanKept = 0.0, meanAll = 0.0, nKept = 0.0, nAll = 0.0, total = 0.0;
    for (uint32_t k = 0; k < have; ++k) {
        const Block& b = at(k);
        if (k < kept) {
            m2Kept += b.m2;
            meanKept += b.n * b.mean;
            nKept += b.n;
        }
        if (k < whole) {
            const double off = b.mean - shift;
            total += spread_ ? b.m2 + b.n * off * off : b.m2;
        }
        m2All += b.m2;
        meanAll += b.n * b.mean;
        nAll += b.n;
    }
    if (!spread_) return Look{m2Kept, total, m2All, nKept};
    meanKept = nKept > 0.0 ? meanKept / nKept : 0.0;
    meanAll = nAll > 0.0 ? meanAll / nAll : 0.0;
    double devKept = 0.0, devAll = 0.0;
    for (uint32_t k = 0; k < have; ++k) {
        const Block& b = at(k);
        if (k < kept) devKept += b.n * (b.mean - meanKept) * (b.mean - meanKept);
        devAll += b.n * (b.mean - meanAll) * (b.mean - meanAll);
    }
    return Look{m2Kept + devKept, total, m2All + devAll, nKept};
}

double WindowWatch::Remaining() const noexcept {
    const Block* ring = blocks_.data();
    const uint32_t have = closed_ < remainingBlocks_ ? static_cast<uint32_t>(closed_) : remainingBlocks_;
    uint32_t i = slot_ == 0 ? ring_ - 1 : slot_ - 1;
    const uint32_t first = i;
    double m2 = 0.0, mean = 0.0, n = 0.0;
    for (uint32_t k = 0; k < have; ++k) {
        m2 += ring[i].m2;
        mean += ring[i].n * ring[i].mean;
        n += ring[i].n;
        i = i == 0 ? ring_ - 1 : i - 1;
    }
    if (!spread_ || have == 0) return m2;
    mean /= n;
    double deviations = 0.0;
    i = first;
    for (uint32_t k = 0; k < have; ++k) {
        const double d = ring[i].mean - mean;
        deviations += ring[i].n * d * d;
        i = i == 0 ? ring_ - 1 : i - 1;
    }
    return m2 + deviations;
}

double WindowWatch::ShiftFor() const noexcept {
    const uint32_t have = closed_ < kShiftBlocks ? static_cast<uint32_t>(closed_) : kShiftBlocks;
    if (have == 0) return __builtin_nan("");
    const Block* ring = blocks_.data();
    const uint32_t newest = slot_ == 0 ? ring_ - 1 : slot_ - 1;
    const Block& a = ring[newest];
    const Block& b = ring[newest == 0 ? ring_ - 1 : newest - 1];
    // A block whose values square past the range makes the window's result
    // non-finite, or far above the others, while it is inside.
    const auto squarable = [](const Block& x) {
        return x.m2 / x.n + x.mean * x.mean <= std::numeric_limits<double>::max();
    };
    const Block& chosen = have == 2 && !squarable(a) && squarable(b) ? b : a;
    // Its mean is where its values sit only where none lies farther from it
    // than half of it: two values near -3e153 and two near 1 average to
    // -1.5e153, far from all of them, and the ones near 1 would be rounded
    // about it once the others left. Else the newest values tell better.
    if (!squarable(chosen) || !(std::sqrt(chosen.m2) <= 0.5 * std::fabs(chosen.mean))) return __builtin_nan("");
    return chosen.mean;
}

}  // namespace QxOrvantaLibrary
