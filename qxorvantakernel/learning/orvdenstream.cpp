/*
 * Groups a stream of multi-channel samples into micro-clusters and these into clusters, and offers
 * this as a module with parameters, cyclic steps and direct calls. A training sample goes into the
 * nearest potential micro-cluster, else into the nearest outlier, else it starts a new outlier; an
 * outlier that gains enough weight becomes a potential. The potentials are then clustered anew
 * from a table of their distances, and the label of the slot the sample fell into is the cluster
 * index. Without training, or once a pool has overflowed, samples are only classified. Configure
 * must succeed before samples are processed.
 */
#include "qxorvantakernel/learning/orvdenstream.h"

#include <cmath>
#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

namespace {

// Timestamps count nanoseconds, while the decay rate, the pruning period and the ages work in
// seconds.
constexpr double kNsPerSecond = 1e9;

double Euclid(const double* a, const double* b, uint32_t n) noexcept {
    double sum = 0.0;
    for (uint32_t j = 0; j < n; ++j) {
        const double d = a[j] - b[j];
        sum += d * d;
    }
    return std::sqrt(sum);
}

bool AnyNaN(std::span<const double> x) noexcept {
    for (double v : x)
        if (IsNaN(v)) return true;
    return false;
}

// The step's index as handed out: the start value -3 and -1 are both none.
uint32_t IndexOut(int32_t index) noexcept { return index < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(index); }

}  // namespace

// The comparisons come out false for NaN, so a NaN in one of the five real settings is refused.
// Lambda may be 0, which turns decay and pruning off; the other four must be above 0. The channel
// count is not judged here: Configure and CheckSetting answer for it with a code of their own.
HRESULT DenStream::Check(const DenStreamSettings& s) noexcept {
    const bool valid = s.epsilon > 0.0 && s.lambda >= 0.0 && std::isfinite(s.lambda) && s.coreWeight > 0.0 &&
                       s.clusterRadius > 0.0 && s.clusterMinWeight > 0.0 && s.maxPotential <= kMaxPotential;
    return valid ? S_OK : ORV_E_INVALIDVALUE;
}

// Seconds between two prunings of the outliers. With a core weight of 2 and lambda 0.25 it is ln(2
// / 1) / 0.25 = 2.77, rounded up to 3. A core weight of 1 gives infinity and one below 1 gives
// NaN; the negated range test catches both and takes the fallback.
uint32_t DenStream::PruningPeriod(double coreWeight, double lambda) noexcept {
    if (!(lambda > 0.0)) return kFallbackPeriod;
    const double tp = std::ceil(std::log(coreWeight / (coreWeight - 1.0)) / lambda);
    if (!(tp >= 1.0 && tp <= 2147483647.0)) return kFallbackPeriod;
    return static_cast<uint32_t>(tp);
}

// Both flags drop first and come back only at the end, so a failure on the way leaves the object
// refusing samples. The settings are kept even when Check refuses them. Everything learnt before
// is dropped.
HRESULT DenStream::Configure(const DenStreamSettings& s) noexcept {
    configured_ = 0;
    initialized_ = 0;
    s_ = s;
    if (HRESULT hr = Check(s); QX_FAILED(hr)) return hr;
    if (s.channels == 0) return ORV_E_CHANNELCOUNT;
    now_ = 0;
    period_ = PruningPeriod(s.coreWeight, s.lambda);
    nP_ = 0;
    nO_ = 0;
    if (HRESULT hr = Size(); QX_FAILED(hr)) return hr;
    clusterCount_ = 0;
    lastMicroCluster_ = -1;
    // -3 differs from the -1 for no cluster, so the first sample reports a change even when it
    // belongs to none.
    lastClusterIndex_ = -3;
    overflow_ = 0;
    trainingActive_ = 1;
    if (HRESULT hr = clustering_.Configure(s.clusterRadius, s.clusterMinWeight, s.channels, s.maxPotential);
        QX_FAILED(hr))
        return hr;
    initialized_ = 1;
    configured_ = 1;
    return S_OK;
}

// Brings pools, scratch clusters, slot lists and the distance table to the configured sizes, so
// that the steps work on memory already there. Both scratch clusters need the channel count of the
// pools, because Take copies whole arrays between them.
HRESULT DenStream::Size() noexcept {
    const uint32_t n = s_.channels, maxP = s_.maxPotential, maxO = s_.maxOutlier;
    try {
        potentials_.resize(maxP);
        for (Potential& p : potentials_) {
            p.Size(n);
            p.label = -1;
            p.visited = 0;
        }
        outliers_.resize(maxO);
        for (Outlier& o : outliers_) o.Size(n);
        scratchPotential_.Size(n);
        scratchOutlier_.Size(n);
        pActive_.assign(maxP, 0);
        oActive_.assign(maxO, 0);
        pFree_.resize(maxP, 0);
        oFree_.resize(maxO, 0);
        table_.resize(static_cast<size_t>(DistanceEntries(maxP)), 0.0);
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    // Each pool has two lists of slot numbers. The first nP_ entries of pActive_ are the slots in
    // use, and pFree_ from index nP_ on holds the free ones; its entries before nP_ are stale.
    // Outliers follow the same scheme with nO_.
    for (uint32_t k = 0; k < maxP; ++k) pFree_[k] = k;
    for (uint32_t k = 0; k < maxO; ++k) oFree_[k] = k;
    return S_OK;
}

void DenStream::Reset() noexcept {
    nP_ = 0;
    nO_ = 0;
    clusterCount_ = 0;
    lastMicroCluster_ = -1;
    lastClusterIndex_ = -3;
    overflow_ = 0;
    trainingActive_ = 1;
    timeOfChange_ = 0;
    timeOfSwitch_ = 0;
    // A failed Size can leave lists of different lengths, and the loops below index pActive_ by
    // the length of pFree_. So the pools are touched only after a complete Configure.
    if (!initialized_) return;
    for (Potential& p : potentials_) p.Clear();
    for (Outlier& o : outliers_) o.Clear();
    for (uint32_t k = 0; k < pFree_.size(); ++k) {
        pFree_[k] = k;
        pActive_[k] = 0;
    }
    for (uint32_t k = 0; k < oFree_.size(); ++k) {
        oFree_[k] = k;
        oActive_[k] = 0;
    }
    clustering_.Reset();
}

// ---------------------------------------------------------------------------
// Micro-cluster arithmetic
// ---------------------------------------------------------------------------
double DenStream::Decay(uint64_t from, uint64_t to) const noexcept {
    // Unsigned on purpose: an earlier timestamp decays to about nothing.
    const uint64_t delta = to - from;
    // The factor is 2 to the power of minus lambda times the seconds passed: lambda 0.5 over 2 s
    // gives 0.5. With lambda 0 it is 1 for any time.
    return std::exp2(-(static_cast<double>(delta) * s_.lambda) / kNsPerSecond);
}

// Computes what a micro-cluster would be with one more sample and leaves the original alone, so
// the caller can test the radius before it commits with Take. Older weight and sums are scaled by
// the decay, and the sample counts 1. The trial must be another object than m, since the old
// centre is still read after the new one is written.
void DenStream::Absorb(const Outlier& m, const double* x, uint64_t t, bool decay, Outlier* trial) const noexcept {
    const double f = decay ? Decay(m.lastUpdate, t) : 1.0;
    const double w = f * m.weight + 1.0;
    trial->weight = w;
    trial->lastUpdate = t;
    trial->creationTime = m.creationTime;
    const double* c = m.centre.data();
    const double* s = m.sums.data();
    double* tc = trial->centre.data();
    double* ts = trial->sums.data();
    for (uint32_t j = 0; j < s_.channels; ++j) {
        const double centre = w != 0.0 ? c[j] + (x[j] - c[j]) / w : 0.0;
        tc[j] = centre;
        // The distances to the new and to the old centre are multiplied, which keeps the sum of
        // squared deviations exact without stored samples. Weight 1, centre 0 and a sample of 2
        // without decay give weight 2, centre 1 and a sum of (2 - 1) * (2 - 0) = 2.
        ts[j] = f * s[j] + (x[j] - centre) * (x[j] - c[j]);
    }
}

// Root of the summed variances of the channels. A single channel with sum 2 and weight 2 has
// radius 1. Slightly negative sums from rounding count as 0.
double DenStream::Radius(const Outlier& m) const noexcept {
    double sum = 0.0;
    for (uint32_t j = 0; j < s_.channels; ++j) {
        const double v = m.sums[j] / m.weight;
        sum += v < 0.0 ? 0.0 : v;  // a NaN stays NaN and fits nothing
    }
    return std::sqrt(sum);
}

// The result is a position in the active list, not a slot number; callers look the slot up through
// that list. At least one entry must be active, as the first is read unconditionally. On equal
// distances the earlier entry wins.
template <class C>
uint32_t DenStream::Nearest(const Vector<C>& pool, const uint32_t* active, uint32_t n, const double* x) const noexcept {
    uint32_t best = 0;
    double bestDistance = Euclid(pool[active[0]].centre.data(), x, s_.channels);
    for (uint32_t k = 1; k < n; ++k) {
        const double d = Euclid(pool[active[k]].centre.data(), x, s_.channels);
        if (d < bestDistance) {
            bestDistance = d;
            best = k;
        }
    }
    return best;
}

// Copies the members that both kinds of micro-cluster share, so a potential keeps its label and
// visited mark. Both sides must have the same channel count.
void DenStream::Take(Outlier& to, const Outlier& from) noexcept {
    to.weight = from.weight;
    to.lastUpdate = from.lastUpdate;
    to.creationTime = from.creationTime;
    std::memcpy(to.centre.data(), from.centre.data(), from.centre.size() * sizeof(double));
    std::memcpy(to.sums.data(), from.sums.data(), from.sums.size() * sizeof(double));
}

// Freed slots work as a stack: the slot goes to oFree_[nO_] after the decrement, which is where
// the next new outlier looks. With slots 0 and 1 active, removing position 0 leaves slot 1 active
// and hands slot 0 out next. The order of the remaining entries is kept.
void DenStream::RemoveOutlierAt(uint32_t position) noexcept {
    const uint32_t slot = oActive_[position];
    --nO_;
    outliers_[slot].Clear();
    oFree_[nO_] = slot;
    std::memmove(&oActive_[position], &oActive_[position + 1], (nO_ - position) * sizeof(uint32_t));
}

// Distances of the removed slot stay in the table. They are not read through the active list, and
// UpdateDistanceRow writes them anew when the slot is used again.
void DenStream::RemovePotentialAt(uint32_t position) noexcept {
    const uint32_t slot = pActive_[position];
    --nP_;
    potentials_[slot].Clear();
    pFree_[nP_] = slot;
    std::memmove(&pActive_[position], &pActive_[position + 1], (nP_ - position) * sizeof(uint32_t));
}

// The table is indexed by slot, not by position, so removals need no reshuffling. It must be
// refreshed whenever a centre moves or a slot becomes active, because clustering reads the table.
void DenStream::UpdateDistanceRow(uint32_t i) noexcept {
    const double* ci = potentials_[i].centre.data();
    for (uint32_t k = 0; k < nP_; ++k) {
        const uint32_t j = pActive_[k];
        if (j != i) table_[DistanceIndex(i, j)] = Euclid(ci, potentials_[j].centre.data(), s_.channels);
    }
}

// ---------------------------------------------------------------------------
// Steps
// ---------------------------------------------------------------------------
HRESULT DenStream::Merge(std::span<const double> x) noexcept {
    if (!configured_) return ORV_E_NOTCONFIGURED;
    if (AnyNaN(x)) return S_OK;
    const double* v = x.data();
    // Only the nearest potential is tried. If the sample would widen it beyond epsilon, the trial
    // is discarded and the outliers get their turn.
    if (nP_ > 0) {
        const uint32_t i = pActive_[Nearest(potentials_, pActive_.data(), nP_, v)];
        Absorb(potentials_[i], v, now_, true, &scratchPotential_);
        if (Radius(scratchPotential_) <= s_.epsilon) {
            Take(potentials_[i], scratchPotential_);
            lastMicroCluster_ = static_cast<int32_t>(i);
            UpdateDistanceRow(i);
            return S_OK;
        }
    }
    if (nO_ > 0) {
        const uint32_t p = Nearest(outliers_, oActive_.data(), nO_, v);
        const uint32_t o = oActive_[p];
        Absorb(outliers_[o], v, now_, true, &scratchOutlier_);
        if (Radius(scratchOutlier_) <= s_.epsilon) {
            // Promotion needs a weight strictly above the core weight. With a core weight of 2 and
            // no decay, the second sample gives weight 2 and stays an outlier; the third gives 3
            // and promotes it.
            if (scratchOutlier_.weight <= s_.coreWeight) {
                Take(outliers_[o], scratchOutlier_);
                lastMicroCluster_ = -1;
                return S_OK;
            }
            // With no potential slot left the sample is dropped and the outlier stays as it was.
            // The overflow flag holds until Reset or Configure, and Execute only classifies while
            // it is set.
            if (nP_ >= s_.maxPotential) {
                lastMicroCluster_ = -1;
                overflow_ = 1;
                return ORV_E_INDEXBEYONDFILL;
            }
            const uint32_t s = pFree_[nP_];
            Take(potentials_[s], scratchOutlier_);
            pActive_[nP_] = s;
            lastMicroCluster_ = static_cast<int32_t>(s);
            ++nP_;
            UpdateDistanceRow(s);
            RemoveOutlierAt(p);
            return S_OK;
        }
    }
    lastMicroCluster_ = -1;
    if (nO_ >= s_.maxOutlier) {
        overflow_ = 1;
        return ORV_E_INDEXBEYONDFILL;
    }
    const uint32_t o = oFree_[nO_];
    oActive_[nO_] = o;
    Outlier& m = outliers_[o];
    m.weight = 1.0;
    m.lastUpdate = now_;
    m.creationTime = now_;
    std::memcpy(m.centre.data(), v, s_.channels * sizeof(double));
    for (double& s : m.sums) s = 0.0;
    ++nO_;
    return S_OK;
}

// Absorbs the sample into the scratch cluster only, without decay, to see whether the nearest
// potential would still be within epsilon. Nothing learnt changes, only the last micro-cluster.
HRESULT DenStream::Classify(std::span<const double> x) noexcept {
    if (!configured_) return ORV_E_NOTCONFIGURED;
    if (nP_ == 0) {
        lastMicroCluster_ = -1;
        return S_OK;
    }
    const uint32_t i = pActive_[Nearest(potentials_, pActive_.data(), nP_, x.data())];
    Absorb(potentials_[i], x.data(), now_, false, &scratchPotential_);
    lastMicroCluster_ = Radius(scratchPotential_) <= s_.epsilon ? static_cast<int32_t>(i) : -1;
    return S_OK;
}

// Brings all potentials to the present time, drops those that have become too light, and clusters
// the rest.
HRESULT DenStream::PrunePotential() noexcept {
    if (!configured_) return ORV_E_NOTCONFIGURED;
    if (s_.lambda > 0.0 && trainingActive_ && nP_ > 0) {
        for (uint32_t k = 0; k < nP_;) {
            Potential& m = potentials_[pActive_[k]];
            m.weight *= Decay(m.lastUpdate, now_);
            m.lastUpdate = now_;
            // A weight equal to the core weight stays. A potential promoted in this step was
            // updated at now_, so its factor is 1 and it is not dropped at once.
            if (m.weight < s_.coreWeight)
                RemovePotentialAt(k);  // the next entry moved into k
            else
                ++k;
        }
    }
    // Clustering runs also when the decay above was skipped, since Merge may have moved a centre
    // or added a potential. If Prepare fails, the previous cluster count stays.
    const HRESULT hr = clustering_.Prepare(s_.clusterRadius, s_.clusterMinWeight, s_.channels, nP_);
    if (QX_FAILED(hr)) return hr;
    clustering_.Run({potentials_.data(), potentials_.size()}, table_.data(), ActivePotentials());
    clusterCount_ = static_cast<uint32_t>(clustering_.LastClusterId() + 1);
    return S_OK;
}

// Drops outliers whose decayed weight lies below a limit that grows with their age, so that slots
// come free for new ones.
void DenStream::PruneOutliers() noexcept {
    const double tp = static_cast<double>(period_);
    const double lambda = s_.lambda;
    for (uint32_t k = 0; k < nO_;) {
        Outlier& m = outliers_[oActive_[k]];
        m.weight *= Decay(m.lastUpdate, now_);
        m.lastUpdate = now_;
        double xi = 0.0;
        if (lambda > 0.0) {
            const double age = static_cast<double>(now_ - m.creationTime) / kNsPerSecond;
            // At age 0 the limit is 1, the weight of a new outlier, which therefore stays. With
            // lambda 1 and a period of 1 s it is (0.25 - 1) / (0.5 - 1) = 1.5 at an age of 1 s and
            // approaches 2. Lambda 0 would give 0 / 0, hence the test above.
            xi = (std::exp2(-lambda * (tp + age)) - 1.0) / (std::exp2(-lambda * tp) - 1.0);
        }
        if (m.weight < xi)
            RemoveOutlierAt(k);
        else
            ++k;
    }
}

// Leaves indexChanged alone; callers that hand out held results clear it themselves.
void DenStream::Results(DenStreamResults* out) const noexcept {
    out->clusterIndex = IndexOut(lastClusterIndex_);
    out->clusterCount = clusterCount_;
    out->timeOfChange = timeOfChange_;
    out->timeOfSwitch = timeOfSwitch_;
    out->overflow = overflow_;
    out->potentialCount = nP_;
    out->outlierCount = nO_;
}

HRESULT DenStream::Execute(std::span<const double> x, bool train, uint64_t t, DenStreamResults* out) noexcept {
    out->indexChanged = 0;
    if (!configured_) return ORV_E_NOTCONFIGURED;
    if (x.size() != s_.channels) return ORV_E_INPUTRANGE;
    // A sample with a NaN leaves the clock, the pools and the switch time as they were.
    if (AnyNaN(x)) {
        Results(out);
        return S_OK;
    }
    now_ = t;
    // Tp is in seconds and at most 2^31 - 1: its nanoseconds fit 64 bits.
    if (s_.lambda > 0.0 && trainingActive_ && t % (uint64_t(period_) * 1'000'000'000u) == 0) PruneOutliers();
    HRESULT hr;
    if (!train || overflow_) {
        hr = Classify(x);
        if (trainingActive_) {
            timeOfSwitch_ = t;
            trainingActive_ = 0;
        }
    } else {
        hr = Merge(x);
        PrunePotential();
        // Set only after PrunePotential, which reads the flag: the first training step after a
        // pause clusters, but does not decay or drop potentials.
        if (!trainingActive_) {
            timeOfSwitch_ = t;
            trainingActive_ = 1;
        }
    }
    out->timeOfSwitch = timeOfSwitch_;
    out->overflow = overflow_;
    out->potentialCount = nP_;
    out->outlierCount = nO_;
    out->clusterCount = clusterCount_;
    // lastMicroCluster_ is a slot number, so it stays valid when pruning shifts the active list.
    // The label is read after clustering and thus belongs to the newest grouping.
    const int32_t index = lastMicroCluster_ >= 0 ? potentials_[static_cast<uint32_t>(lastMicroCluster_)].label : -1;
    out->clusterIndex = IndexOut(index);
    // timeOfChange in the output is written only on a change; otherwise the caller's value stands.
    if (index != lastClusterIndex_) {
        lastClusterIndex_ = index;
        out->indexChanged = 1;
        timeOfChange_ = t;
        out->timeOfChange = t;
    }
    return hr;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

using QxOrvantaLibrary::DenStream;
using QxOrvantaLibrary::DenStreamResults;

CQxOrvDenStream::CQxOrvDenStream() noexcept {
    SetupMemory();
    // Set whatever SetupMemory answered, because Configure refuses to run without this flag.
    m_initialized = 1;
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------
std::span<const QxParamDef> CQxOrvDenStream::Params() noexcept {
    using M = CQxOrvDenStream;
    using P = QxParams<M>;
    static constexpr auto kChannels = QxChannelInputParams<M, &M::m_inputs>();
    constexpr uint32_t kValue = kParamReconfigures | kParamExactF64;
    // Each clustering setting passes its own member to CheckSetting, so a written value is judged
    // together with the others held. The train inversion has no such check, as only the cyclic
    // step reads it.
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_epsilon, &M::CheckSetting<&M::m_epsilon, double>>(kParaDenEpsilon, kValue).Named("epsilon"),
        P::Field<&M::m_lambda, &M::CheckSetting<&M::m_lambda, double>>(kParaDenLambda, kValue).Named("decay rate"),
        P::Field<&M::m_coreWeight, &M::CheckSetting<&M::m_coreWeight, double>>(kParaDenCoreWeight, kValue)
            .Named("core weight"),
        P::Field<&M::m_clusterRadius, &M::CheckSetting<&M::m_clusterRadius, double>>(kParaDenClusterRadius, kValue)
            .Named("clustering radius"),
        P::Field<&M::m_clusterMinWeight, &M::CheckSetting<&M::m_clusterMinWeight, double>>(kParaDenClusterMinWeight,
                                                                                            kValue)
            .Named("clustering minimum weight"),
        P::Field<&M::m_channels>(kParaDenChannels, kParamChannelCount),
        P::Field<&M::m_maxPotential, &M::CheckSetting<&M::m_maxPotential, uint32_t>>(kParaDenMaxPotential,
                                                                                      kParamReconfigures)
            .Named("potential pool size"),
        P::Field<&M::m_maxOutlier, &M::CheckSetting<&M::m_maxOutlier, uint32_t>>(kParaDenMaxOutlier,
                                                                                  kParamReconfigures)
            .Named("outlier pool size"),
        kChannels[0],
        kChannels[1],
        P::Field<&M::m_trainInvert>(kParaDenTrainInvert).Named("train inversion"),
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

QxAreaView CQxOrvDenStream::Area(uint32_t area) noexcept {
    if (area == 2) return m_inputs.RawArea();
    return Frame::Area(area);
}

// Puts the candidate into its member just long enough for Stored() to collect a full set, then
// restores the held value. The check thus leaves the module unchanged, whether it accepts or
// refuses.
template <auto Member, class T>
HRESULT CQxOrvDenStream::CheckSetting(T value) noexcept {
    const T held = this->*Member;
    this->*Member = value;
    const QxOrvantaLibrary::DenStreamSettings s = Stored();
    this->*Member = held;
    if (HRESULT hr = DenStream::Check(s); QX_FAILED(hr)) return hr;
    return s.channels == 0 ? ORV_E_CHANNELCOUNT : S_OK;
}

// Any clustering value written: the algorithm starts afresh, in any state.
HRESULT CQxOrvDenStream::Reconfigure() noexcept {
    const HRESULT hr = m_algorithm.Configure(Stored());
    m_configured = m_algorithm.IsConfigured() ? 1 : 0;
    return hr;
}

// ---------------------------------------------------------------------------
// Memory and configuration
// ---------------------------------------------------------------------------
HRESULT CQxOrvDenStream::ResizeChannels() noexcept {
    if (m_inputs.Count() == m_channels) return S_OK;
    return m_inputs.Resize(m_channels);
}

// The flags fall first, so a failure in either step leaves the module neither initialised nor
// configured.
HRESULT CQxOrvDenStream::SetupMemory() noexcept {
    m_initialized = 0;
    m_configured = 0;
    if (HRESULT hr = m_algorithm.Configure(Stored()); QX_FAILED(hr)) return hr;
    if (HRESULT hr = ResizeChannels(); QX_FAILED(hr)) return hr;
    m_initialized = m_algorithm.IsInitialized() ? 1 : 0;
    m_configured = m_algorithm.IsConfigured() ? 1 : 0;
    return S_OK;
}

HRESULT CQxOrvDenStream::OnPreopToSafeop() noexcept {
    if (m_cyclicMode) {
        // Area 2 holds one double per channel, so 3 channels need 24 bytes.
        const QxAreaSizeRule rule{2, 2, uint64_t(m_channels) * sizeof(double)};
        if (HRESULT hr = m_sizes.Check(3, {&rule, 1}); QX_FAILED(hr)) return hr;
        if (HRESULT hr = m_inputs.SizeRawArea(m_channels); QX_FAILED(hr)) return hr;
    }
    return SetupMemory();
}

HRESULT CQxOrvDenStream::OnRegistered() noexcept {
    m_configured = m_algorithm.IsConfigured() ? 1 : 0;
    m_initialized = m_algorithm.IsInitialized() ? 1 : 0;
    return S_OK;
}

// The values are stored before the algorithm judges them, so refused ones remain in the
// parameters. The channel inputs are resized even after a refusal, to match the stored count; if
// both fail, the algorithm's answer is returned.
HRESULT CQxOrvDenStream::Configure(double epsilon, double coreWeight, double lambda, double clusterRadius,
                                   double clusterMinWeight, uint32_t channels, uint32_t maxPotential,
                                   uint32_t maxOutlier) noexcept {
    return RunConfigure("Configure", [&] {
        ClearOutputs();
        if (!m_initialized) return ORV_E_NOTINITIALIZED;
        m_epsilon = epsilon;
        m_coreWeight = coreWeight;
        m_lambda = lambda;
        m_clusterRadius = clusterRadius;
        m_clusterMinWeight = clusterMinWeight;
        m_channels = channels;
        m_maxPotential = maxPotential;
        m_maxOutlier = maxOutlier;
        HRESULT hr = m_algorithm.Configure(Stored());
        m_configured = m_algorithm.IsConfigured() ? 1 : 0;
        if (HRESULT resized = ResizeChannels(); QX_FAILED(resized)) {
            m_configured = 0;
            if (QX_SUCCEEDED(hr)) hr = resized;
        }
        return hr;
    });
}

// ---------------------------------------------------------------------------
// Reset and the cyclic road
// ---------------------------------------------------------------------------
HRESULT CQxOrvDenStream::OnReset() noexcept {
    ClearOutputs();
    m_algorithm.Reset();
    return S_OK;
}

HRESULT CQxOrvDenStream::OnDisabled() noexcept {
    Out().indexChanged = 0;
    if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
    m_algorithm.Results(&Out());
    return S_OK;
}

HRESULT CQxOrvDenStream::CycleStep() noexcept {
    // A channel count raised after area 2 was sized: those slots do not exist.
    if (m_inputs.RawCount() < m_inputs.Count()) {
        Out().indexChanged = 0;
        return ORV_E_INPUTRANGE;
    }
    m_inputs.ConvertRaw();
    // The inversion applies to the cyclic flag only; Call passes its train argument on unchanged.
    const bool train = ConvertTypedValueToBool(&In().Flag(0), kTypeBit, m_trainInvert);
    return m_algorithm.Execute({m_inputs.ValueData(), m_inputs.Count()}, train, InputTime(), &Out());
}

// ---------------------------------------------------------------------------
// Methods
// ---------------------------------------------------------------------------
namespace {

// Writes through every pointer unchecked, so both callers test for null beforehand.
void HandOut(const DenStreamResults& r, uint32_t* clusterIndex, uint32_t* clusterCount, uint64_t* timeOfChange,
             uint64_t* timeOfSwitch, bool* overflow, uint32_t* potentialCount, uint32_t* outlierCount) noexcept {
    *clusterIndex = r.clusterIndex;
    *clusterCount = r.clusterCount;
    *timeOfChange = r.timeOfChange;
    *timeOfSwitch = r.timeOfSwitch;
    *overflow = r.overflow != 0;
    *potentialCount = r.potentialCount;
    *outlierCount = r.outlierCount;
}

}  // namespace

HRESULT CQxOrvDenStream::setChannelValue(uint32_t channel, const void* value, uint32_t size, int16_t type) noexcept {
    return RunMethod("setChannelValue", kInputOrResultMethod, [&] {
        if (!value) return ORV_E_NULLARG;
        return m_inputs.SetValue(channel, value, size, static_cast<uint16_t>(type), kValueSizeCode);
    });
}

HRESULT CQxOrvDenStream::Call(uint64_t timestamp, bool train, bool* indexChanged, uint32_t* clusterIndex,
                              uint32_t* clusterCount, uint64_t* timeOfChange, uint64_t* timeOfSwitch, bool* overflow,
                              uint32_t* potentialCount, uint32_t* outlierCount) noexcept {
    return RunCall(
        "Call", nullptr,
        [&] {
            // Tested before the pointers, so an unconfigured module gives this answer even when
            // output pointers are null.
            if (!IsConfigured()) {
                if (indexChanged) *indexChanged = false;
                return ORV_E_NOTCONFIGURED;
            }
            if (!indexChanged || !clusterIndex || !clusterCount || !timeOfChange || !timeOfSwitch || !overflow ||
                !potentialCount || !outlierCount)
                return ORV_E_NULLARG;
            QxReconfigGuard guard(Busy());  // apart from parameter writes on other threads
            DenStreamResults r{};
            r.timeOfChange = *timeOfChange;  // kept unless the index changes
            const HRESULT hr =
                m_algorithm.Execute({m_inputs.ValueData(), m_inputs.Count()}, train, timestamp, &r);
            *indexChanged = r.indexChanged != 0;
            // In these two cases Execute filled in no results, and handing them out would
            // overwrite the caller's values with zeros. A full pool also returns an error, but its
            // results are valid and are passed on.
            if (hr == ORV_E_NOTCONFIGURED || hr == ORV_E_INPUTRANGE) return hr;
            HandOut(r, clusterIndex, clusterCount, timeOfChange, timeOfSwitch, overflow, potentialCount, outlierCount);
            return hr;
        },
        kRefuseWhileRegistered);
}

HRESULT CQxOrvDenStream::getResults(uint32_t* clusterIndex, uint32_t* clusterCount, uint64_t* timeOfChange,
                                    uint64_t* timeOfSwitch, bool* overflow, uint32_t* potentialCount,
                                    uint32_t* outlierCount) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (!clusterIndex || !clusterCount || !timeOfChange || !timeOfSwitch || !overflow || !potentialCount ||
            !outlierCount)
            return ORV_E_NULLARG;
        QxReconfigGuard guard(Busy());
        DenStreamResults r{};
        // Here timeOfChange comes from the algorithm, not from the caller's previous value as in
        // Call.
        m_algorithm.Results(&r);
        HandOut(r, clusterIndex, clusterCount, timeOfChange, timeOfSwitch, overflow, potentialCount, outlierCount);
        return S_OK;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvDenStream)
