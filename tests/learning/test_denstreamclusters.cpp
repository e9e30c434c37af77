// Density clustering of potential micro-clusters on hand-built pools: 1-D
// centres, their distance table, weights and the order of the slots in use.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "qxorvantakernel/learning/orvdenstreamclusters.h"

namespace {

using QxOrvantaLibrary::DBSCANforDenStream;
using QxOrvantaLibrary::DistanceIndex;
using Cluster = QxOrvantaLibrary::potentialMicroCluster<double>;

struct Pool {
    std::vector<Cluster> slots;
    std::vector<double> table;
};

// One slot per centre; the table holds every pair (the diagonal stays 0).
Pool Build(const std::vector<double>& centres, const std::vector<double>& weights) {
    Pool p;
    p.slots.resize(centres.size());
    const auto n = static_cast<uint32_t>(centres.size());
    p.table.assign(QxOrvantaLibrary::DistanceEntries(n), 0.0);
    for (uint32_t a = 0; a < n; ++a) {
        p.slots[a].weight = weights[a];
        p.slots[a].label = 77;  // stale labels of an earlier pass
        p.slots[a].visited = 1;
        for (uint32_t b = 0; b < a; ++b) p.table[DistanceIndex(a, b)] = std::fabs(centres[a] - centres[b]);
    }
    return p;
}

struct Outcome {
    std::vector<int32_t> labels;  // by slot
    int32_t clusters;
};

Outcome Pass(Pool& p, double radius, double minWeight, const std::vector<uint32_t>& active) {
    DBSCANforDenStream d;
    EXPECT_EQ(d.Configure(radius, minWeight, 1, static_cast<uint32_t>(p.slots.size())), S_OK);
    EXPECT_EQ(d.Prepare(radius, minWeight, 1, static_cast<uint32_t>(active.size())), S_OK);
    EXPECT_EQ(d.Run(p.slots, p.table.data(), active), S_OK);
    EXPECT_LE(d.NeighbourCount(), p.slots.size());
    Outcome o{{}, d.LastClusterId() + 1};
    for (const Cluster& c : p.slots) o.labels.push_back(c.label);
    return o;
}

std::vector<uint32_t> InOrder(uint32_t n) {
    std::vector<uint32_t> v(n);
    for (uint32_t k = 0; k < n; ++k) v[k] = k;
    return v;
}

struct PassCase {
    const char* what;
    std::vector<double> centres, weights;
    double radius, minWeight;
    std::vector<uint32_t> active;  // empty: every slot in order
    std::vector<int32_t> labels;
    int32_t clusters;
};

TEST(DenStreamClustering, LabelsTable) {
    const std::vector<PassCase> cases = {
        {"chain of three cores and one alone", {0, 0.5, 1.0, 5.0}, {3, 3, 1, 3}, 0.8, 5, {}, {0, 0, 0, -1}, 1},
        {"a distance equal to the radius is a neighbour", {0, 0.5, 1.0, 5.0}, {3, 3, 1, 3}, 0.5, 5, {},
         {0, 0, 0, -1}, 1},
        {"radius just below: no core at all", {0, 0.5, 1.0, 5.0}, {3, 3, 1, 3}, 0.49, 5, {}, {-1, -1, -1, -1}, 0},
        {"borders go to the first cluster that reaches them", {-1, 0, 1, 2, 3}, {10, 1, 1, 1, 10}, 1, 12, {},
         {0, 0, 0, 1, 1}, 2},
        {"the same slots listed in reverse", {-1, 0, 1, 2, 3}, {10, 1, 1, 1, 10}, 1, 12, {4, 3, 2, 1, 0},
         {1, 1, 0, 0, 0}, 2},
        {"a single micro-cluster heavy enough is a cluster", {2.0}, {2.0}, 0.8, 2, {}, {0}, 1},
        {"a single micro-cluster too light is none", {2.0}, {1.999}, 0.8, 2, {}, {-1}, 0},
        {"two of 3 within the radius make one cluster of 5", {0, 0.7}, {3, 3}, 0.8, 5, {}, {0, 0}, 1},
        {"two of 3 apart make none", {0, 0.9}, {3, 3}, 0.8, 5, {}, {-1, -1}, 0},
        {"ids follow the list order of each cluster's first core", {0, 10, 20}, {3, 3, 3}, 1, 2, {2, 0, 1},
         {1, 2, 0}, 3},
        // The light middle sees both sides but is no core: had it spread its
        // members, both sides would be one cluster.
        {"a border between two cores spreads nothing", {-1, 0, 1, 2, 3}, {10, 3, 1, 3, 10}, 1, 8, {},
         {0, 0, 0, 1, 1}, 2},
    };
    for (const PassCase& c : cases) {
        SCOPED_TRACE(c.what);
        Pool p = Build(c.centres, c.weights);
        const std::vector<uint32_t> active =
            c.active.empty() ? InOrder(static_cast<uint32_t>(c.centres.size())) : c.active;
        const Outcome o = Pass(p, c.radius, c.minWeight, active);
        EXPECT_EQ(o.labels, c.labels);
        EXPECT_EQ(o.clusters, c.clusters);
    }
}

// Only slots in use are read and labelled: a stale slot (not in the list)
// whose table entries and weight would join the others keeps what it had.
TEST(DenStreamClustering, OnlySlotsInUseTakePart) {
    Pool p = Build({0, 0.1, 0.2, 9}, {1, 100, 1, 1});
    const Outcome o = Pass(p, 0.5, 3, {3, 2, 0});
    EXPECT_EQ(o.labels, (std::vector<int32_t>{-1, 77, -1, -1}));
    EXPECT_EQ(o.clusters, 0);
    EXPECT_EQ(p.slots[1].visited, 1);
}

// The seed list deduplicates: a dense clump where every member sees every
// other fills it with each slot once, never past its size.
TEST(DenStreamClustering, DenseClumpFillsTheSeedListOnce) {
    std::vector<double> centres(64), weights(64, 1.0);
    for (size_t k = 0; k < centres.size(); ++k) centres[k] = 0.001 * static_cast<double>(k);
    Pool p = Build(centres, weights);
    DBSCANforDenStream d;
    ASSERT_EQ(d.Configure(1.0, 2.0, 1, 64), S_OK);
    ASSERT_EQ(d.Prepare(1.0, 2.0, 1, 64), S_OK);
    ASSERT_EQ(d.Run(p.slots, p.table.data(), InOrder(64)), S_OK);
    EXPECT_EQ(d.NeighbourCount(), 64u);
    EXPECT_EQ(d.LastClusterId(), 0);
    for (const Cluster& c : p.slots) EXPECT_EQ(c.label, 0);
}

// A pass with a cut-back seed list must not leave marks behind: the next
// pass over a different arrangement finds the slots the cut removed.
TEST(DenStreamClustering, SecondPassStartsClean) {
    Pool p = Build({-1, 0, 1, 2, 3}, {10, 1, 1, 1, 10});
    DBSCANforDenStream d;
    ASSERT_EQ(d.Configure(1, 12, 1, 5), S_OK);
    ASSERT_EQ(d.Prepare(1, 12, 1, 5), S_OK);
    ASSERT_EQ(d.Run(p.slots, p.table.data(), InOrder(5)), S_OK);
    // Slot 2 now heavy: one cluster over all five.
    p.slots[2].weight = 20;
    ASSERT_EQ(d.Prepare(1, 12, 1, 5), S_OK);
    ASSERT_EQ(d.Run(p.slots, p.table.data(), InOrder(5)), S_OK);
    EXPECT_EQ(d.LastClusterId(), 0);
    for (const Cluster& c : p.slots) EXPECT_EQ(c.label, 0);
}

TEST(DenStreamClustering, NotReadyRefusesAndEmptyPassFindsNothing) {
    DBSCANforDenStream d;
    EXPECT_FALSE(d.IsReady());
    EXPECT_EQ(d.Prepare(1, 1, 1, 0), ORV_E_NOTINITIALIZED);
    EXPECT_FALSE(d.HasRun());
    ASSERT_EQ(d.Configure(1, 1, 1, 4), S_OK);
    ASSERT_EQ(d.Prepare(1, 1, 1, 0), S_OK);
    EXPECT_TRUE(d.HasRun());
    std::vector<Cluster> pool(4);
    std::vector<double> table(QxOrvantaLibrary::DistanceEntries(4), 0.0);
    EXPECT_EQ(d.Run(pool, table.data(), {}), S_OK);
    EXPECT_EQ(d.LastClusterId(), -1);
}

TEST(DenStreamClustering, TableIndexIsSymmetricAndDense) {
    EXPECT_EQ(DistanceIndex(0, 0), 0u);
    EXPECT_EQ(DistanceIndex(1, 0), 1u);
    EXPECT_EQ(DistanceIndex(1, 1), 2u);
    EXPECT_EQ(DistanceIndex(3, 2), DistanceIndex(2, 3));
    EXPECT_EQ(DistanceIndex(99, 99) + 1, QxOrvantaLibrary::DistanceEntries(100));
    // The largest pool the module accepts still has a 32-bit entry count.
    EXPECT_LE(QxOrvantaLibrary::DistanceEntries(65535), uint64_t(UINT32_MAX));
}

}  // namespace
