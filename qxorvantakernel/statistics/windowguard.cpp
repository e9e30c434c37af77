#include "qxorvantakernel/statistics/windowguard.h"

#include <cmath>
#include <limits>
#include <utility>

namespace QxOrvantaLibrary {

HRESULT WindowWatch::Configure(uint32_t sequences, uint32_t window, uint32_t extent, bool spread) noexcept {
    const uint32_t q = window / kBlocksPerWindow > 1 ? window / kBlocksPerWindow : 1;
    const uint64_t horizon = uint64_t(ExactPhase::CatchUpLength(window)) + 2 * q;
    // The newest blocks whose newest value is still inside after the horizon,
    // and those with a value inside the extent.
    const uint32_t remaining = window > horizon ? static_cast<uint32_t>((window - horizon - 1) / q + 1) : 0;
    const uint32_t ring = (extent - 1) / q + 1;
    Vector<Block> blocks;
    try {
        blocks.assign(size_t(sequences) * ring, Block{});
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    blocks_ = std::move(blocks);
    sequences_ = sequences;
    q_ = q;
    inverseQ_ = 1.0 / q;
    ring_ = ring;
    // The total leaves out a block partly gone: what left of it is gone.
    totalBlocks_ = extent / q > 0 ? extent / q : 1;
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

double WindowWatch::Push(uint32_t s, const BlockSums& b, double shift) noexcept {
    const double n = q_;
    Block& c = blocks_[size_t(s) * ring_ + slot_];
    c.n = n;
    if (!spread_) {
        c.mean = 0.0;
        c.m2 = b.s2;
        return b.s2;
    }
    const double d = b.s1 * inverseQ_;
    c.mean = b.first + d;
    c.m2 = b.s2 - b.s1 * d;
    if (c.m2 < 0.0) c.m2 = 0.0;
    const double off = c.mean - shift;
    return c.m2 + n * off * off;
}

void WindowWatch::Scale(uint32_t s, double f) noexcept {
    for (uint32_t k = 0; k < ring_; ++k) blocks_[size_t(s) * ring_ + k].m2 *= f;
}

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
    if (r1.hi != 0.0) k = r1.exponent + std::ilogb(r1.hi) + 1;
    if (r2.hi != 0.0) {
        const int32_t k2 = (r2.exponent + std::ilogb(r2.hi)) / 2 + 1;
        if (r1.hi == 0.0 || k2 > k) k = k2;
    }
    const DoubleDouble a{ScaleBy(r1.hi, r1.exponent - k), ScaleBy(r1.lo, r1.exponent - k)};
    const DoubleDouble b{ScaleBy(r2.hi, r2.exponent - 2 * k), ScaleBy(r2.lo, r2.exponent - 2 * k)};
    const DoubleDouble v = b - a * a / n;
    m.mean = ScaleBy(a.Value() / n, k);
    m.sd = v.hi > 0.0 ? ScaleBy(std::sqrt(v.hi / n), k) : 0.0;
    m.content = ScaleBy(b.Value(), 2 * k);
    m.spread = v.hi > 0.0 ? ScaleBy(v.hi, 2 * k) : 0.0;
    return m;
}

WindowWatch::Look WindowWatch::At(uint32_t s, double shift) const noexcept {
    // Newest first, from the block just closed. Every block holds q values:
    // the spread of several is theirs plus q times that of their means about
    // the means' mean (two passes, no cancellation).
    const Block* ring = blocks_.data() + size_t(s) * ring_;
    const uint32_t have = closed_ < ring_ ? static_cast<uint32_t>(closed_) : ring_;
    const uint32_t kept = have < remainingBlocks_ ? have : remainingBlocks_;
    const uint32_t whole = have < totalBlocks_ ? have : totalBlocks_;
    const uint32_t newest = slot_ == 0 ? ring_ - 1 : slot_ - 1;
    auto at = [&](uint32_t k) -> const Block& { return ring[newest >= k ? newest - k : newest + ring_ - k]; };
    double m2Kept = 0.0, m2All = 0.0, meanKept = 0.0, meanAll = 0.0, total = 0.0;
    for (uint32_t k = 0; k < have; ++k) {
        const Block& b = at(k);
        if (k < kept) {
            m2Kept += b.m2;
            meanKept += b.mean;
        }
        if (k < whole) {
            const double off = b.mean - shift;
            total += spread_ ? b.m2 + b.n * off * off : b.m2;
        }
        m2All += b.m2;
        meanAll += b.mean;
    }
    if (!spread_) return Look{m2Kept, total, m2All, double(kept) * q_};
    meanKept = kept ? meanKept / kept : 0.0;
    meanAll = have ? meanAll / have : 0.0;
    double devKept = 0.0, devAll = 0.0;
    for (uint32_t k = 0; k < have; ++k) {
        const double m = at(k).mean;
        if (k < kept) devKept += (m - meanKept) * (m - meanKept);
        devAll += (m - meanAll) * (m - meanAll);
    }
    return Look{m2Kept + q_ * devKept, total, m2All + q_ * devAll, double(kept) * q_};
}

double WindowWatch::Remaining(uint32_t s) const noexcept {
    const Block* ring = blocks_.data() + size_t(s) * ring_;
    const uint32_t have = closed_ < remainingBlocks_ ? static_cast<uint32_t>(closed_) : remainingBlocks_;
    uint32_t i = slot_ == 0 ? ring_ - 1 : slot_ - 1;
    const uint32_t first = i;
    double m2 = 0.0, mean = 0.0;
    for (uint32_t k = 0; k < have; ++k) {
        m2 += ring[i].m2;
        mean += ring[i].mean;
        i = i == 0 ? ring_ - 1 : i - 1;
    }
    if (!spread_ || have == 0) return m2;
    mean /= have;
    double deviations = 0.0;
    i = first;
    for (uint32_t k = 0; k < have; ++k) {
        const double d = ring[i].mean - mean;
        deviations += d * d;
        i = i == 0 ? ring_ - 1 : i - 1;
    }
    return m2 + q_ * deviations;
}

double WindowWatch::ShiftFor(uint32_t s) const noexcept {
    const uint32_t have = closed_ < remainingBlocks_ ? static_cast<uint32_t>(closed_) : remainingBlocks_;
    if (have == 0) return __builtin_nan("");
    // The block means, their median and their median deviation from it
    // (insertion sorts: a handful).
    double means[kBlocksPerWindow + 2], deviations[kBlocksPerWindow + 2];
    uint32_t count = 0;
    const Block* ring = blocks_.data() + size_t(s) * ring_;
    uint32_t i = slot_ == 0 ? ring_ - 1 : slot_ - 1;
    for (uint32_t k = 0; k < have; ++k) {
        means[count++] = ring[i].mean;
        i = i == 0 ? ring_ - 1 : i - 1;
    }
    auto sort = [count](double* v) {
        for (uint32_t a = 1; a < count; ++a)
            for (uint32_t b = a; b > 0 && v[b] < v[b - 1]; --b) {
                const double t = v[b];
                v[b] = v[b - 1];
                v[b - 1] = t;
            }
    };
    sort(means);
    const double median = means[count / 2];
    for (uint32_t k = 0; k < count; ++k) deviations[k] = std::fabs(means[k] - median);
    sort(deviations);
    if (!std::isfinite(median)) return 0.0;
    return std::fabs(median) <= 4.0 * deviations[count / 2] ? 0.0 : median;
}

}  // namespace QxOrvantaLibrary
