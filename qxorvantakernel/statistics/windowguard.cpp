#include "qxorvantakernel/statistics/windowguard.h"

#include <utility>

namespace QxOrvantaLibrary {

HRESULT WindowWatch::Configure(uint32_t sequences, uint32_t window, uint32_t extent, bool spread) noexcept {
    const uint32_t q = window / kBlocksPerWindow > 1 ? window / kBlocksPerWindow : 1;
    const uint64_t horizon = uint64_t(ExactPhase::CatchUpLength(window)) + 2 * q;
    // The newest blocks whose newest value is still inside after the horizon,
    // and those with a value inside the extent.
    const uint32_t remaining = window > horizon ? static_cast<uint32_t>((window - horizon - 1) / q + 1) : 0;
    const uint32_t ring = (extent - 1) / q + 1;
    Vector<BlockSums> blocks;
    try {
        blocks.assign(size_t(sequences) * ring, BlockSums{});
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    blocks_ = std::move(blocks);
    sequences_ = sequences;
    q_ = q;
    ring_ = ring;
    // The total leaves out a block partly gone: what left of it is gone.
    totalBlocks_ = extent / q > 0 ? extent / q : 1;
    remainingBlocks_ = remaining;
    spread_ = spread;
    Clear();
    return S_OK;
}

void WindowWatch::Clear() noexcept {
    for (BlockSums& b : blocks_) b = BlockSums{};
    closed_ = 0;
    slot_ = 0;
}

void WindowWatch::Scale(uint32_t s, double f1, double f2) noexcept {
    for (uint32_t k = 0; k < ring_; ++k) {
        BlockSums& b = blocks_[size_t(s) * ring_ + k];
        b.s1 *= f1;
        b.s2 *= f2;
    }
}

void WindowWatch::Move(uint32_t s, double delta) noexcept {
    if (!spread_ || delta == 0.0) return;
    for (uint32_t k = 0; k < ring_; ++k) blocks_[size_t(s) * ring_ + k].Move(delta);
}

WindowWatch::Look WindowWatch::At(uint32_t s) const noexcept {
    // Newest first, from the block just closed.
    BlockSums rem;
    double total = 0.0;
    const BlockSums* ring = blocks_.data() + size_t(s) * ring_;
    const uint32_t have = closed_ < ring_ ? static_cast<uint32_t>(closed_) : ring_;
    uint32_t i = slot_ == 0 ? ring_ - 1 : slot_ - 1;
    for (uint32_t k = 0; k < have; ++k) {
        const BlockSums& b = ring[i];
        if (k < remainingBlocks_) {
            rem.n += b.n;
            rem.s1 += b.s1;
            rem.s2 += b.s2;
        }
        if (k < totalBlocks_) total += b.s2;
        i = i == 0 ? ring_ - 1 : i - 1;
    }
    double remaining = rem.s2;
    if (spread_) {
        remaining = rem.n > 0.0 ? rem.s2 - rem.s1 * rem.s1 / rem.n : 0.0;
        if (remaining < 0.0) remaining = 0.0;
    }
    return Look{remaining, total};
}

}  // namespace QxOrvantaLibrary
