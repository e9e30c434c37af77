/*
 * Groups weighted micro-clusters by density without computing a distance: each neighbourhood test
 * reads the caller's table. Configure sizes the buffers and has to succeed before Prepare, which
 * sets the limits of a pass and clears its state; Run then labels the slots. Gather and Clear
 * share one seed list and its per-slot marks, which must change together.
 */
#include "qxorvantakernel/learning/orvdenstreamclusters.h"

namespace QxOrvantaLibrary {

HRESULT DBSCANforDenStream::Configure(double radius, double minWeight, uint32_t dimension, uint32_t slots) noexcept {
    ready_ = 0;
    radius_ = radius;
    minWeight_ = minWeight;
    dimension_ = dimension;
    count_ = 0;
    lastClusterId_ = -1;
    neighbourCount_ = 0;
    try {
        neighbours_.resize(slots, 0);
        inList_.assign(slots, 0);
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    ready_ = 1;
    return S_OK;
}

HRESULT DBSCANforDenStream::Prepare(double radius, double minWeight, uint32_t dimension, uint32_t count) noexcept {
    if (!ready_) return ORV_E_NOTINITIALIZED;
    radius_ = radius;
    minWeight_ = minWeight;
    dimension_ = dimension;
    // The seed list never holds more than the slots it was sized for.
    count_ = count <= neighbours_.size() ? count : static_cast<uint32_t>(neighbours_.size());
    lastClusterId_ = -1;
    Clear(0);
    hasRun_ = 1;
    return S_OK;
}

void DBSCANforDenStream::Clear(uint32_t length) noexcept {
    for (uint32_t k = length; k < neighbourCount_; ++k) inList_[neighbours_[k]] = 0;
    neighbourCount_ = length;
}

double DBSCANforDenStream::Gather(std::span<potentialMicroCluster<double>> pool, const double* table,
                                  const uint32_t* list, uint32_t i) noexcept {
    double weight = 0.0;
    for (uint32_t k = 0; k < count_; ++k) {
        const uint32_t j = list[k];
        // Written as a negated test so that a NaN distance counts as out of reach.
        if (!(table[DistanceIndex(i, j)] <= radius_)) continue;
        // A neighbour already listed still adds its weight, since the density belongs to slot i
        // alone; the mark just keeps duplicates out, so the list cannot outgrow the slots.
        weight += pool[j].weight;
        if (!inList_[j]) {
            inList_[j] = 1;
            neighbours_[neighbourCount_++] = j;
        }
    }
    return weight;
}

HRESULT DBSCANforDenStream::Run(std::span<potentialMicroCluster<double>> pool, const double* table,
                                std::span<const uint32_t> active) noexcept {
    const uint32_t n = active.size() < count_ ? static_cast<uint32_t>(active.size()) : count_;
    count_ = n;
    const uint32_t* list = active.data();
    for (uint32_t k = 0; k < n; ++k) {
        pool[list[k]].visited = 0;
        pool[list[k]].label = -1;
    }
    for (uint32_t k = 0; k < n; ++k) {
        const uint32_t i = list[k];
        if (pool[i].visited) continue;
        Clear(0);
        // A slot too light here stays unvisited with label -1, so a later dense slot can still
        // take it in. With minimum weight 2 and weights 0.5, 1, 1 in a chain, the first gathers
        // 1.5 and is passed over; the second gathers 2.5, opens cluster 0 and labels all three.
        if (Gather(pool, table, list, i) < minWeight_) continue;
        pool[i].visited = 1;
        const int32_t id = ++lastClusterId_;
        pool[i].label = id;
        // The seed list grows while it is walked; a border's members leave it again.
        for (uint32_t at = 0; at < neighbourCount_; ++at) {
            const uint32_t q = neighbours_[at];
            if (pool[q].visited) continue;
            pool[q].visited = 1;
            const uint32_t before = neighbourCount_;
            if (Gather(pool, table, list, q) < minWeight_) Clear(before);
            pool[q].label = id;
        }
    }
    return S_OK;
}

}  // namespace QxOrvantaLibrary
