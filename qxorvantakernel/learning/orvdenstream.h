// DenStream: online clustering of N-channel samples into micro-clusters whose
// weights fade with time. Potential micro-clusters may belong to a cluster;
// outlier micro-clusters are not dense enough yet and are promoted when their
// weight passes the core weight. After every training step the potential
// micro-clusters are grouped by density (orvdenstreamclusters.h).
//
// Units: lambda is per second; timestamps are nanoseconds. The pruning period
// Tp is in seconds, and outliers are pruned in steps whose timestamp is a
// whole multiple of Tp seconds.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/learning/orvdenstreamclusters.h"

namespace QxOrvantaLibrary {

// What one step hands out (area 1 has this layout).
struct DenStreamResults {
    uint8_t indexChanged;
    uint8_t overflow;
    uint8_t reserved[6];
    uint64_t timeOfChange;   // written only when the index changed
    uint64_t timeOfSwitch;
    uint32_t potentialCount;
    uint32_t outlierCount;
    uint32_t clusterIndex;   // 0xFFFFFFFF for none
    uint32_t clusterCount;
};
static_assert(sizeof(DenStreamResults) == 40);

struct DenStreamSettings {
    double epsilon = 0.15;
    double lambda = 1e-6;
    double coreWeight = 2.0;
    double clusterRadius = 0.8;
    double clusterMinWeight = 2.0;
    uint32_t channels = 1;
    uint32_t maxPotential = 100;
    uint32_t maxOutlier = 100;
};

class DenStream : public virtual OrvBase {
public:
    // The table of maxP x (maxP + 1) / 2 entries must be countable in 32 bits.
    static constexpr uint32_t kMaxPotential = 65535;
    static constexpr uint32_t kFallbackPeriod = 1'000'000'000;

    using Outlier = outlierMicroCluster<double>;
    using Potential = potentialMicroCluster<double>;

    // Settings that may be stored (positive comparisons, so NaN fails):
    // 0xA2042024 or 0.
    static HRESULT Check(const DenStreamSettings& s) noexcept;
    // Tp in seconds; a value that is not a finite number in 1..2^31-1 (core
    // weight 1 or less, one so large the ratio rounds to 1, a tiny lambda)
    // becomes the fallback, as for lambda 0.
    static uint32_t PruningPeriod(double coreWeight, double lambda) noexcept;

    // Check, then N = 0 0xA204100C; the settings are stored either way. Sizes
    // pools, lists, table and clustering; no memory 0xA2042001. Any failure
    // leaves both flags clear.
    HRESULT Configure(const DenStreamSettings& s) noexcept;
    // Drops every micro-cluster; current time and table stay.
    void Reset() noexcept;
    // One step: train or classify x (N values) at timestamp t.
    HRESULT Execute(std::span<const double> x, bool train, uint64_t t, DenStreamResults* out) noexcept;
    // The state after the last step (no index-changed flag).
    void Results(DenStreamResults* out) const noexcept;

    HRESULT Merge(std::span<const double> x) noexcept;
    HRESULT Classify(std::span<const double> x) noexcept;
    HRESULT PrunePotential() noexcept;
    void PruneOutliers() noexcept;
    // Entries of slot i against every other potential slot in use.
    void UpdateDistanceRow(uint32_t i) noexcept;

    const DenStreamSettings& Settings() const noexcept { return s_; }
    uint32_t Period() const noexcept { return period_; }
    uint32_t PotentialCount() const noexcept { return nP_; }
    uint32_t OutlierCount() const noexcept { return nO_; }
    int32_t LastMicroCluster() const noexcept { return lastMicroCluster_; }
    int32_t LastClusterIndex() const noexcept { return lastClusterIndex_; }
    uint32_t ClusterCount() const noexcept { return clusterCount_; }
    bool Overflow() const noexcept { return overflow_ != 0; }
    bool TrainingActive() const noexcept { return trainingActive_ != 0; }
    uint64_t CurrentTime() const noexcept { return now_; }
    // Slots in use, in order of entry.
    std::span<const uint32_t> ActivePotentials() const noexcept { return {pActive_.data(), nP_}; }
    std::span<const uint32_t> ActiveOutliers() const noexcept { return {oActive_.data(), nO_}; }
    const Potential& PotentialAt(uint32_t slot) const noexcept { return potentials_[slot]; }
    const Outlier& OutlierAt(uint32_t slot) const noexcept { return outliers_[slot]; }
    double Distance(uint32_t a, uint32_t b) const noexcept { return table_[DistanceIndex(a, b)]; }
    const DBSCANforDenStream& Clustering() const noexcept { return clustering_; }

private:
    HRESULT Size() noexcept;
    void Clear() noexcept;
    // Nearest centre to x among the first n slots of `active` (ties: the earlier).
    template <class C>
    uint32_t Nearest(const Vector<C>& pool, const uint32_t* active, uint32_t n, const double* x) const noexcept;
    // m with x at t on trial, into `trial`; decay off for classification.
    void Absorb(const Outlier& m, const double* x, uint64_t t, bool decay, Outlier* trial) const noexcept;
    double Radius(const Outlier& m) const noexcept;
    double Decay(uint64_t from, uint64_t to) const noexcept;
    static void Take(Outlier& to, const Outlier& from) noexcept;
    void RemoveOutlierAt(uint32_t position) noexcept;
    void RemovePotentialAt(uint32_t position) noexcept;

    DenStreamSettings s_;
    uint64_t now_ = 0;
    uint32_t nP_ = 0, nO_ = 0;
    uint32_t period_ = kFallbackPeriod;
    int32_t lastMicroCluster_ = -1;
    int32_t lastClusterIndex_ = -3;
    uint64_t timeOfChange_ = 0, timeOfSwitch_ = 0;
    uint32_t clusterCount_ = 0;
    uint8_t overflow_ = 0;
    uint8_t trainingActive_ = 1;
    Vector<double> table_;
    Vector<Potential> potentials_;
    Vector<Outlier> outliers_;
    Potential scratchPotential_;
    Outlier scratchOutlier_;
    Vector<uint32_t> pActive_, pFree_, oActive_, oFree_;
    DBSCANforDenStream clustering_;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaDenEpsilon = 0x02040301;
inline constexpr uint32_t kParaDenLambda = 0x02040302;
inline constexpr uint32_t kParaDenCoreWeight = 0x02040303;
inline constexpr uint32_t kParaDenClusterRadius = 0x02040304;
inline constexpr uint32_t kParaDenClusterMinWeight = 0x02040305;
inline constexpr uint32_t kParaDenChannels = 0x02040006;
inline constexpr uint32_t kParaDenMaxPotential = 0x02040306;
inline constexpr uint32_t kParaDenMaxOutlier = 0x02040307;
inline constexpr uint32_t kParaDenTrainInvert = 0x02040106;

// Area 0: time, enable, reset, then train.
inline constexpr QxInputs kDenStreamInputs{.values = 0, .flags = 1, .flagsAfterReset = true};

struct IQxOrvDenStream : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02041101);
    virtual HRESULT Configure(double epsilon, double coreWeight, double lambda, double clusterRadius,
                              double clusterMinWeight, uint32_t channels, uint32_t maxPotential,
                              uint32_t maxOutlier) noexcept = 0;                                           // 4
    virtual HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size,
                                    int16_t type) noexcept = 0;                                            // 5
    virtual HRESULT Call(uint64_t timestamp, bool train, bool* indexChanged, uint32_t* clusterIndex,
                         uint32_t* clusterCount, uint64_t* timeOfChange, uint64_t* timeOfSwitch, bool* overflow,
                         uint32_t* potentialCount, uint32_t* outlierCount) noexcept = 0;                  // 6
    virtual HRESULT getResults(uint32_t* clusterIndex, uint32_t* clusterCount, uint64_t* timeOfChange,
                               uint64_t* timeOfSwitch, bool* overflow, uint32_t* potentialCount,
                               uint32_t* outlierCount) noexcept = 0;                                      // 7
};

using DenStreamOutputs = QxOrvantaLibrary::DenStreamResults;

class CQxOrvDenStream final
    : public CQxOrvInputModule<CQxOrvDenStream, IQxOrvDenStream, kDenStreamInputs, DenStreamOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02041101);
    static constexpr char kClassName[] = "CQxOrvDenStream";
    static constexpr QxParamName kFrameParamNames[] = {{0x02041013, "train link"}};

    CQxOrvDenStream() noexcept;

    HRESULT Configure(double epsilon, double coreWeight, double lambda, double clusterRadius, double clusterMinWeight,
                      uint32_t channels, uint32_t maxPotential, uint32_t maxOutlier) noexcept override;
    HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size, int16_t type) noexcept override;
    HRESULT Call(uint64_t timestamp, bool train, bool* indexChanged, uint32_t* clusterIndex, uint32_t* clusterCount,
                 uint64_t* timeOfChange, uint64_t* timeOfSwitch, bool* overflow, uint32_t* potentialCount,
                 uint32_t* outlierCount) noexcept override;
    HRESULT getResults(uint32_t* clusterIndex, uint32_t* clusterCount, uint64_t* timeOfChange, uint64_t* timeOfSwitch,
                       bool* overflow, uint32_t* potentialCount, uint32_t* outlierCount) noexcept override;

    const QxOrvantaLibrary::DenStream& Algorithm() const noexcept { return m_algorithm; }

private:
    static std::span<const QxParamDef> Params() noexcept;
    QxAreaView Area(uint32_t area) noexcept;
    // A clustering value written: the settings with it in place must pass.
    template <auto Member, class T>
    HRESULT CheckSetting(T value) noexcept;
    HRESULT Reconfigure() noexcept;
    HRESULT SetupMemory() noexcept;  // re-allocation
    HRESULT OnPreopToSafeop() noexcept;
    HRESULT OnRegistered() noexcept;
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;
    HRESULT ResizeChannels() noexcept;

    QxOrvantaLibrary::DenStreamSettings Stored() const noexcept {
        return {m_epsilon, m_lambda, m_coreWeight, m_clusterRadius, m_clusterMinWeight, m_channels, m_maxPotential,
                m_maxOutlier};
    }

    double m_epsilon = 0.15;
    double m_lambda = 1e-6;
    double m_coreWeight = 2.0;
    double m_clusterRadius = 0.8;
    double m_clusterMinWeight = 2.0;
    uint32_t m_channels = 1;
    uint32_t m_maxPotential = 100;
    uint32_t m_maxOutlier = 100;
    QxChannelInputs m_inputs;  // type codes, inversion flags, area 2, converted values
    uint8_t m_trainInvert = 0;
    QxAreaSizeList m_sizes;
    QxOrvantaLibrary::DenStream m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
