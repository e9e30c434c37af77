// Sequential k-means: K centres over N channels, learned sample by sample
// (each sample moves its nearest centre) or batch-wise (B samples collected,
// then iterated batch passes). Every step reports the nearest centre, its
// distance and all centres; without training the module only classifies.
//
// Cyclic mode: the channel values are the raw 8-byte slots of area 2, which
// the host writes; area 0 holds time, train, enable and reset; the centres
// are handed out in area 3.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvinterfaces.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaLibrary {

class SequentialKMeans : public virtual OrvBase {
public:
    static constexpr uint32_t kMaxClusters = 1000;
    static constexpr uint16_t kRandom = 1;
    static constexpr uint16_t kEven = 2;
    static constexpr uint16_t kGiven = 3;

    // N 0 0xA204100C; K outside 1..1000 0xA2042011; B not 0 and below K
    // 0xA204201F; K N or B N doubles beyond 32 bits, or no memory, 0xA2042001.
    // Bounds and initial centres keep what they held (new entries -1000,
    // 1000 and 0); centres and counts 0. The initialised flag tells success.
    HRESULT Init(uint32_t n, uint32_t k, uint32_t b) noexcept;
    // Not initialised 0xA2042022; mode outside 1..3 0xA2042026. Resets
    // afterwards whatever it answered.
    HRESULT Configure(uint32_t limit, uint16_t mode) noexcept;
    // Counters and last results 0; when initialised all arrays 0, and when
    // configured the centres placed by the mode. The generator of mode 1
    // goes on where it stopped.
    void Reset() noexcept;

    // One sample of N values (none NaN): trains when asked, then takes the
    // nearest centre and its distance as the last results.
    HRESULT Step(const double* x, bool train) noexcept;
    // The learning step alone.
    HRESULT Execute(const double* x) noexcept;
    // Nearest centre by Euclidean distance, the lowest index on a tie; -1
    // when none lies below 1e100 (*distance then untouched).
    int32_t FindNearestCluster(const double* x, double* distance) const noexcept;
    // Centres (exactly K N doubles), last index and distance.
    HRESULT GetResults(uint32_t* index, double* distance, double* centres, uint32_t bytes) const noexcept;
    HRESULT SetInitialBounds(const double* lower, uint32_t lowerBytes, const double* upper,
                             uint32_t upperBytes) noexcept;
    HRESULT SetInitialClusterCenters(const double* centres, uint32_t bytes) noexcept;

    uint32_t Channels() const noexcept { return n_; }
    uint32_t Clusters() const noexcept { return k_; }
    const Vector<double>& Lower() const noexcept { return lower_; }
    const Vector<double>& Upper() const noexcept { return upper_; }
    const Vector<double>& InitialCentres() const noexcept { return initial_; }
    const double* Centres() const noexcept { return centres_.data(); }
    // Samples assigned to each cluster since the last reset (batch passes add too).
    const Vector<uint32_t>& Counts() const noexcept { return counts_; }
    // The generator's state (mode 1).
    uint32_t Seed() const noexcept { return seed_; }

private:
    HRESULT BatchUpdate(uint64_t n) noexcept;
    void PlaceCentres() noexcept;  // by mode, from the bounds or the initial centres
    double Distance(const double* a, const double* b) const noexcept;

    uint64_t samples_ = 0;
    uint64_t position_ = 0;
    Vector<double> centres_;  // K x N, cluster after cluster
    Vector<uint32_t> counts_;
    Vector<double> batch_;  // B x N
    Vector<double> sums_;   // K x N: sums, then means of one pass
    Vector<uint32_t> batchCounts_;
    uint32_t seed_ = 0;
    uint32_t k_ = 0, b_ = 0, limit_ = 0, n_ = 0;
    Vector<double> lower_, upper_;
    Vector<double> initial_;  // K x N
    uint16_t mode_ = 0;
    uint32_t lastIndex_ = 0;
    double lastDistance_ = 0.0;
};

// The offset of a mode-1 centre from its lower bound: r mod the bounds'
// width truncated to 32 bits; a width of 0 gives 0, one outside 32 bits
// counts as INT32_MIN (which keeps r).
int32_t RandomOffset(uint32_t r, double lower, double upper) noexcept;

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaKmChannels = 0x02040006;
inline constexpr uint32_t kParaKmClusters = 0x02040202;
inline constexpr uint32_t kParaKmBatch = 0x02040203;
inline constexpr uint32_t kParaKmLimit = 0x02040205;
inline constexpr uint32_t kParaKmMode = 0x02040165;
inline constexpr uint32_t kParaKmLower = 0x02040176;
inline constexpr uint32_t kParaKmUpper = 0x02040177;
inline constexpr uint32_t kParaKmCentres = 0x02040304;
inline constexpr uint32_t kParaKmTrainLevel = 0x02040301;

struct IQxOrvSequentialKMeans : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02041102);
    virtual HRESULT Init(uint32_t channels, uint32_t clusters, uint32_t batch) noexcept = 0;  // 4
    virtual HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size,
                                    int16_t type) noexcept = 0;  // 5
    virtual HRESULT Call(bool train, bool* newResult, uint32_t* clusterIndex, double* distance, double* centres,
                         uint32_t centresBytes) noexcept = 0;  // 6
    virtual HRESULT getResults(uint32_t* clusterIndex, double* distance, double* centres,
                               uint32_t centresBytes) noexcept = 0;  // 7
    virtual HRESULT checkOutputSize(uint32_t bytes) noexcept = 0;  // 8
    virtual HRESULT Configure(uint32_t limit, uint16_t mode) noexcept = 0;  // 9
    virtual HRESULT setInitialBounds(const double* lower, uint32_t lowerBytes, const double* upper,
                                     uint32_t upperBytes) noexcept = 0;  // 10
    virtual HRESULT setInitialClusterCenters(const double* centres, uint32_t bytes) noexcept = 0;  // 11
};

// Area 1.
struct KMeansOutputs {
    uint8_t newValue;
    uint8_t reserved[3];
    uint32_t clusterIndex;
    double distance;
};
static_assert(sizeof(KMeansOutputs) == 16);

// Area 0: time, train (1 while unbound), enable, reset.
inline constexpr QxInputs kKMeansInputs{.values = 0, .flags = 1, .flagsUnboundOne = 1};

class CQxOrvSequentialKMeans final
    : public CQxOrvInputModule<CQxOrvSequentialKMeans, IQxOrvSequentialKMeans, kKMeansInputs, KMeansOutputs,
                               IQxOrvCallback> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02041102);
    static constexpr char kClassName[] = "CQxOrvSequentialKMeans";
    static constexpr QxParamName kFrameParamNames[] = {{0x02041013, "train link"}};

    CQxOrvSequentialKMeans() noexcept;

    HRESULT Init(uint32_t channels, uint32_t clusters, uint32_t batch) noexcept override;
    HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size, int16_t type) noexcept override;
    HRESULT Call(bool train, bool* newResult, uint32_t* clusterIndex, double* distance, double* centres,
                 uint32_t centresBytes) noexcept override;
    HRESULT getResults(uint32_t* clusterIndex, double* distance, double* centres,
                       uint32_t centresBytes) noexcept override;
    HRESULT checkOutputSize(uint32_t bytes) noexcept override;
    HRESULT Configure(uint32_t limit, uint16_t mode) noexcept override;
    HRESULT setInitialBounds(const double* lower, uint32_t lowerBytes, const double* upper,
                             uint32_t upperBytes) noexcept override;
    HRESULT setInitialClusterCenters(const double* centres, uint32_t bytes) noexcept override;

    HRESULT Reserved() noexcept override;
    HRESULT getCallbackName(uint32_t parameterId, char* buffer, uint32_t* size) noexcept override;
    HRESULT getCallbackNameBySymbol(const char* symbolName, char* buffer, uint32_t* size) noexcept override;
    HRESULT getDynamicProperties(uint32_t parameterId, const char* callbackName, char* buffer,
                                 uint32_t* size) noexcept override;

    // The algorithm, for tests and benchmarks that look at its state.
    const QxOrvantaLibrary::SequentialKMeans& Algorithm() const noexcept { return m_algorithm; }

private:
    static std::span<const QxParamDef> Params() noexcept;
    QxAreaView Area(uint32_t area) noexcept;

    // Parameter accessors (after the frame's length and state checks).
    HRESULT ReadClusters(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteClusters(uint32_t length, const void* data) noexcept;
    HRESULT ReadBatch(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteBatch(uint32_t length, const void* data) noexcept;
    HRESULT ReadLimit(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteLimit(uint32_t length, const void* data) noexcept;
    HRESULT ReadMode(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteMode(uint32_t length, const void* data) noexcept;
    HRESULT ReadLower(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteLower(uint32_t length, const void* data) noexcept;
    HRESULT ReadUpper(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteUpper(uint32_t length, const void* data) noexcept;
    HRESULT ReadCentres(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteCentres(uint32_t length, const void* data) noexcept;
    HRESULT WriteBound(QxOrvantaLibrary::Vector<double>& copy, uint32_t length, const void* data) noexcept;

    // K and B against N and each other: 0xA204100C, 0xA2042011, 0xA204201F.
    HRESULT CheckSizes(uint32_t n, uint32_t k, uint32_t b) const noexcept;
    // A new channel count (frame hook): the sizes checked, then the common tail.
    HRESULT SetupMemory() noexcept;
    // Algorithm Init and the module's arrays; leaves the module not configured.
    HRESULT Reallocate() noexcept;
    // After a new N or K: Init, arrays, configuration, the copies refreshed.
    HRESULT CommonTail() noexcept;
    HRESULT ConfigureAlgorithm(uint32_t limit, uint16_t mode) noexcept;
    void RefreshCopies() noexcept;
    void TakeFlags() noexcept {
        m_initialized = m_algorithm.IsInitialized() ? 1 : 0;
        m_configured = m_algorithm.IsConfigured() ? 1 : 0;
    }
    uint64_t CentreCount() const noexcept { return static_cast<uint64_t>(m_clusters) * m_channels; }

    HRESULT ConfigureStored() noexcept { return Configure(m_limit, m_mode); }
    HRESULT OnPreopToSafeop() noexcept;
    HRESULT OnSafeopToPreop() noexcept {
        m_areasFixed = false;
        return S_OK;
    }
    void OnEnterCyclicOp() noexcept;
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;
    HRESULT HandOut() noexcept;  // last results into areas 1 and 3

    uint32_t m_clusters = 2;
    uint32_t m_batch = 10;
    uint32_t m_limit = 1;
    uint32_t m_channels = 1;
    uint32_t m_setupChannels = 1;  // the count the arrays were last set up for
    uint16_t m_mode = 2;
    QxChannelInputs m_inputs;  // type codes, inversion flags, area 2, converted values
    QxOrvantaLibrary::Vector<double> m_lower;
    QxOrvantaLibrary::Vector<double> m_upper;
    QxOrvantaLibrary::Vector<double> m_initial;
    uint8_t m_trainLevel = 0;
    QxOrvantaLibrary::SequentialKMeans m_algorithm;
    QxOrvantaLibrary::Vector<double> m_area3;  // centres handed out
    QxAreaSizeList m_sizes;
    // Areas 2 and 3 as PREOP to SAFEOP sized them in cyclic mode: others may
    // hold pointers into them, so they keep their place until PREOP.
    bool m_areasFixed = false;
};

}  // namespace QxOrvantaKernelQxCom
