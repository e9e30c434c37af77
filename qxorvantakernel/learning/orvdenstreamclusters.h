// Micro-clusters of the DenStream module and the density clustering that
// groups its potential micro-clusters: DBSCAN over micro-cluster centres, each
// carrying its weight as density, with every distance taken from a table the
// module keeps up to date, so a pass computes none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaLibrary {

// A micro-cluster: decayed weight and mean of the samples it took, with the
// decayed sums of squared deviations per channel.
template <class T>
class outlierMicroCluster {
public:
    outlierMicroCluster() noexcept = default;
    outlierMicroCluster(const outlierMicroCluster&) = default;
    outlierMicroCluster(outlierMicroCluster&&) noexcept = default;
    outlierMicroCluster& operator=(const outlierMicroCluster&) = default;
    outlierMicroCluster& operator=(outlierMicroCluster&&) noexcept = default;
    virtual ~outlierMicroCluster() = default;

    // Centre and sums to n channels, new entries 0.
    void Size(size_t n) {
        centre.resize(n, T());
        sums.resize(n, T());
    }
    void Clear() noexcept {
        weight = T();
        for (T& c : centre) c = T();
        for (T& s : sums) s = T();
    }

    T weight = T();
    uint64_t lastUpdate = 0;
    uint64_t creationTime = 0;
    Vector<T> centre;
    Vector<T> sums;
};

template <class T>
class potentialMicroCluster : public outlierMicroCluster<T> {
public:
    void Clear() noexcept {
        outlierMicroCluster<T>::Clear();
        label = -1;
        visited = 0;
    }

    int32_t label = -1;
    uint8_t visited = 0;
};

// Entry of slots a and b in the distance table (the pair with itself included).
constexpr size_t DistanceIndex(uint32_t a, uint32_t b) noexcept {
    const size_t hi = a > b ? a : b, lo = a > b ? b : a;
    return hi * (hi + 1) / 2 + lo;
}
// Entries of a table for `slots` pool slots, in 64 bits.
constexpr uint64_t DistanceEntries(uint32_t slots) noexcept { return uint64_t(slots) * (uint64_t(slots) + 1) / 2; }

class DBSCANforDenStream {
public:
    DBSCANforDenStream() noexcept = default;
    DBSCANforDenStream(const DBSCANforDenStream&) = delete;
    DBSCANforDenStream& operator=(const DBSCANforDenStream&) = delete;
    virtual ~DBSCANforDenStream() = default;

    // Seed list and membership marks for `slots` pool slots; no memory
    // 0xA2042001 (then not ready).
    HRESULT Configure(double radius, double minWeight, uint32_t dimension, uint32_t slots) noexcept;
    // Before each pass: the settings and the count of slots in use; a pass
    // on an object that is not ready is refused with 0xA2042022.
    HRESULT Prepare(double radius, double minWeight, uint32_t dimension, uint32_t count) noexcept;
    // One pass over the first `count` slots of `active`, labelling them in
    // `pool`. The table must hold every pair of those slots.
    HRESULT Run(std::span<potentialMicroCluster<double>> pool, const double* table,
                std::span<const uint32_t> active) noexcept;
    void Reset() noexcept {
        lastClusterId_ = -1;
        Clear(0);
    }

    bool IsReady() const noexcept { return ready_ != 0; }
    bool HasRun() const noexcept { return hasRun_ != 0; }
    int32_t LastClusterId() const noexcept { return lastClusterId_; }
    uint32_t Count() const noexcept { return count_; }
    uint32_t NeighbourCount() const noexcept { return neighbourCount_; }

private:
    // Appends the neighbourhood of slot i (list order, i included) that is not
    // yet in the seed list; answers its weight.
    double Gather(std::span<potentialMicroCluster<double>> pool, const double* table, const uint32_t* list,
                  uint32_t i) noexcept;
    // Cuts the seed list back to `length`, unmarking what it drops.
    void Clear(uint32_t length) noexcept;

    uint8_t ready_ = 0;
    uint8_t hasRun_ = 0;
    double radius_ = 0.0;
    double minWeight_ = 0.0;
    uint32_t dimension_ = 0;
    uint32_t count_ = 0;
    int32_t lastClusterId_ = -1;
    Vector<uint32_t> neighbours_;
    uint32_t neighbourCount_ = 0;
    // Per pool slot: in the seed list now. Keeps the pass at O(n^2) without
    // scanning the list for every candidate.
    Vector<uint8_t> inList_;
};

}  // namespace QxOrvantaLibrary
