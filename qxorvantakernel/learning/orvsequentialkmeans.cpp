/*
 * Groups multi-channel samples into K clusters by k-means, sample by sample or in batches, and
 * offers this as a module with parameters, cyclic areas and direct calls. SequentialKMeans owns
 * the centres, counts and batch store; CQxOrvSequentialKMeans keeps copies of the bounds and
 * initial centres for its parameters. Init sets the shape, Configure the limit and mode, and only
 * then may Step run. A new shape drops the configuration and Configure places the centres anew, so
 * learned centres survive neither. CycleStep and Call both go through Step, which trains if asked
 * and finds the nearest centre, to GetResults.
 */
#include "qxorvantakernel/learning/orvsequentialkmeans.h"

#include <pugixml.hpp>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvcallback.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

namespace {

constexpr double kFar = 1e100;            // no centre lies this far
constexpr double kConverged = 0.0001;     // a batch mean this close to its centre has settled
// Array sizes in bytes are passed on as uint32_t, for instance to GetResults, so no array may need
// more. That allows 536870911 doubles.
constexpr uint64_t kMaxArrayBytes = UINT32_MAX;

// A K x N array keeping entry [c][j] for the clusters and channels both
// shapes have; new entries 0.
void Reshape(Vector<double>& v, uint32_t oldK, uint32_t oldN, uint32_t k, uint32_t n) {
    // With N unchanged the rows keep their places, and cutting or extending the end is enough.
    // Otherwise each entry moves: a 2 x 2 array 1, 2, 3, 4 taken to N = 3 becomes 1, 2, 0, 3, 4,
    // 0.
    if (oldN == n && v.size() == static_cast<size_t>(oldK) * oldN) {
        v.resize(static_cast<size_t>(k) * n, 0.0);
        return;
    }
    Vector<double> shaped;
    shaped.assign(static_cast<size_t>(k) * n, 0.0);
    const uint32_t keepK = oldK < k ? oldK : k, keepN = oldN < n ? oldN : n;
    // An array that does not have the old shape's size is replaced by zeros. This can happen
    // because Init stores K and N before it checks them.
    if (v.size() == static_cast<size_t>(oldK) * oldN)
        for (uint32_t c = 0; c < keepK; ++c)
            for (uint32_t j = 0; j < keepN; ++j) shaped[static_cast<size_t>(c) * n + j] = v[static_cast<size_t>(c) * oldN + j];
    v = std::move(shaped);
}

}  // namespace

int32_t RandomOffset(uint32_t r, double lower, double upper) noexcept {
    // Works with the whole part of the range: bounds 0.5 and 10.9 give a width of 10, and r =
    // 32767 then an offset of 7.
    const double span = upper - lower;
    // Truncation toward zero; whatever does not fit 32 bits is INT32_MIN.
    const int32_t width =
        span > -2147483649.0 && span < 2147483648.0 ? static_cast<int32_t>(span) : INT32_MIN;
    // A range narrower than 1 has no whole offset. Returning 0 puts the centre on its lower bound
    // and keeps the remainder below from dividing by zero.
    if (width == 0) return 0;
    return static_cast<int32_t>(r) % width;
}

// The shape is stored and the flags are cleared before the checks, so a refused call also ends the
// earlier setup. With b = 0 the centres are updated sample by sample and the batch arrays stay
// empty; any other b must hold at least k samples. The centres are zero until Configure places
// them.
HRESULT SequentialKMeans::Init(uint32_t n, uint32_t k, uint32_t b) noexcept {
    configured_ = initialized_ = 0;
    const uint32_t oldK = k_, oldN = n_;
    n_ = n;
    k_ = k;
    b_ = b;
    if (n == 0) return ORV_E_CHANNELCOUNT;
    if (k < 1 || k > kMaxClusters) return ORV_E_WINDOWRANGE;
    if (b != 0 && b < k) return ORV_E_ARRAYLENGTHS;
    if (static_cast<uint64_t>(k) * n * sizeof(double) > kMaxArrayBytes ||
        static_cast<uint64_t>(b) * n * sizeof(double) > kMaxArrayBytes)
        return ORV_E_NOMEMORY;
    try {
        // Channels that existed before keep their bounds; just the added ones get -1000 and 1000.
        lower_.resize(n, -1000.0);
        upper_.resize(n, 1000.0);
        centres_.assign(static_cast<size_t>(k) * n, 0.0);
        Reshape(initial_, oldK, oldN, k, n);
        counts_.assign(k, 0);
        batch_.assign(static_cast<size_t>(b) * n, 0.0);
        sums_.assign(b ? static_cast<size_t>(k) * n : 0, 0.0);
        batchCounts_.assign(b ? k : 0, 0);
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    initialized_ = 1;
    return S_OK;
}

// Ends in Reset whatever the outcome, so each call discards learned centres and counts. A limit of
// 0 is accepted: BatchUpdate then makes no pass and the centres stay where they were placed.
HRESULT SequentialKMeans::Configure(uint32_t limit, uint16_t mode) noexcept {
    configured_ = 0;
    HRESULT hr = S_OK;
    if (!IsInitialized()) {
        hr = ORV_E_NOTINITIALIZED;
    } else {
        limit_ = limit;
        mode_ = mode;
        if (mode < kRandom || mode > kGiven)
            hr = ORV_E_CLUSTERMODE;
        else
            configured_ = 1;
    }
    // Must follow the setting of configured_, because Reset places centres only for a configured
    // object. After a refused mode they stay zero.
    Reset();
    return hr;
}

void SequentialKMeans::Reset() noexcept {
    samples_ = 0;
    position_ = 0;
    lastIndex_ = 0;
    lastDistance_ = 0.0;
    // Without a successful Init the arrays may not match k_ and n_, so they are left alone.
    if (!IsInitialized()) return;
    for (double& v : centres_) v = 0.0;
    for (uint32_t& c : counts_) c = 0;
    for (uint32_t& c : batchCounts_) c = 0;
    for (double& v : batch_) v = 0.0;
    for (double& v : sums_) v = 0.0;
    if (IsConfigured()) PlaceCentres();
}

void SequentialKMeans::PlaceCentres() noexcept {
    if (mode_ == kGiven) {
        // Init gives initial_ and centres_ the same K x N size, which this copy relies on.
        std::memcpy(centres_.data(), initial_.data(), centres_.size() * sizeof(double));
        return;
    }
    for (uint32_t c = 0; c < k_; ++c) {
        double* centre = centres_.data() + static_cast<size_t>(c) * n_;
        for (uint32_t j = 0; j < n_; ++j) {
            if (mode_ == kRandom) {
                // seed_ runs on from one placement to the next, so a reset does not repeat the
                // earlier random centres. r lies between 0 and 32767. With bounds -1000 and 1000
                // the width is 2000, and r = 2345 puts the centre at 345 - 1000 = -655.
                seed_ = seed_ * 214013u + 2531011u;
                const uint32_t r = (seed_ >> 16) & 0x7FFFu;
                centre[j] = RandomOffset(r, lower_[j], upper_[j]) + lower_[j];
            } else if (k_ > 1) {
                // Spreads the centres evenly from bound to bound: three clusters between 0 and 10
                // start at 0, 5 and 10. A single cluster would divide by zero here and takes the
                // middle instead, 5.
                const double step = (upper_[j] - lower_[j]) / (k_ - 1);
                centre[j] = c * step + lower_[j];
            } else {
                centre[j] = (upper_[j] + lower_[j]) * 0.5;
            }
        }
    }
}

// Euclidean distance over the N channels: from (0, 0) to (3, 4) it is 5.
inline double SequentialKMeans::Distance(const double* a, const double* b) const noexcept {
    double sum = 0.0;
    for (uint32_t j = 0; j < n_; ++j) {
        const double d = a[j] - b[j];
        sum += d * d;
    }
    return std::sqrt(sum);
}

int32_t SequentialKMeans::FindNearestCluster(const double* x, double* distance) const noexcept {
    // Only a distance below kFar counts, and a NaN distance fails the comparison as well. If no
    // centre qualifies, the index stays -1 and *distance is not written. The strict comparison
    // lets the lowest index win a tie.
    double best = kFar;
    int32_t index = -1;
    const double* centre = centres_.data();
    for (uint32_t c = 0; c < k_; ++c, centre += n_) {
        const double d = Distance(centre, x);
        if (d < best) {
            best = d;
            index = static_cast<int32_t>(c);
        }
    }
    if (index >= 0 && distance) *distance = best;
    return index;
}

HRESULT SequentialKMeans::Execute(const double* x) noexcept {
    if (b_ == 0) {
        const int32_t c = FindNearestCluster(x, nullptr);
        if (c < 0 || static_cast<uint32_t>(c) >= k_) return ORV_E_INDEXBEYONDFILL;
        // The count is raised first, so the first sample has weight 1 and replaces the start
        // centre; after that the centre is the running mean of its samples. On one channel,
        // samples 4 and 8 give 4 and then 4 + 0.5 * 4 = 6.
        const double weight = 1.0 / ++counts_[c];
        double* centre = centres_.data() + static_cast<size_t>(c) * n_;
        for (uint32_t j = 0; j < n_; ++j) centre[j] += weight * (x[j] - centre[j]);
        return S_OK;
    }
    // With b_ = 4 the first three samples are just stored and no centre moves; the fourth fills
    // the batch and runs BatchUpdate. The next sample starts again at the first row.
    if (position_ >= b_) position_ = 0;
    std::memcpy(batch_.data() + position_ * n_, x, n_ * sizeof(double));
    ++samples_;
    if (++position_ < b_) return S_OK;
    return BatchUpdate(b_);
}

HRESULT SequentialKMeans::BatchUpdate(uint64_t n) noexcept {
    if (n < k_ || n > b_) return ORV_E_WINDOWRANGE;
    const size_t kn = static_cast<size_t>(k_) * n_;
    // Each pass assigns the samples to their nearest centres, forms the mean of each cluster and
    // moves the centres towards these means. counts_ is not cleared between passes, so the same
    // samples are counted again and later passes pull less.
    for (uint32_t pass = 0; pass < limit_; ++pass) {
        for (uint32_t& c : batchCounts_) c = 0;
        for (size_t i = 0; i < kn; ++i) sums_[i] = 0.0;
        for (uint64_t s = 0; s < n; ++s) {
            const double* sample = batch_.data() + s * n_;
            const int32_t c = FindNearestCluster(sample, nullptr);
            if (k_ == 0 || c < 0) return ORV_E_INDEXBEYONDFILL;
            ++counts_[c];
            ++batchCounts_[c];
            double* sum = sums_.data() + static_cast<size_t>(c) * n_;
            for (uint32_t j = 0; j < n_; ++j) sum[j] += sample[j];
        }
        for (uint32_t c = 0; c < k_; ++c) {
            // An empty cluster keeps its zero sum; dividing it would give 0 / 0, a NaN, and the
            // batch could not settle.
            if (batchCounts_[c] == 0) continue;
            double* mean = sums_.data() + static_cast<size_t>(c) * n_;
            for (uint32_t j = 0; j < n_; ++j) mean[j] /= batchCounts_[c];
        }
        // A cluster without samples in this pass is compared with the origin.
        bool settled = true;
        for (uint32_t c = 0; c < k_ && settled; ++c)
            settled = Distance(centres_.data() + static_cast<size_t>(c) * n_, sums_.data() + static_cast<size_t>(c) * n_) <=
                      kConverged;
        // Tested before the move, so a settled pass leaves the centres untouched. Using up the
        // limit without settling is no error.
        if (settled) return S_OK;
        for (uint32_t c = 0; c < k_; ++c) {
            // A cluster that has had no sample since the reset would get the weight 0 / 0 and turn
            // its centre into NaN.
            if (counts_[c] == 0) continue;
            // This pass's share of all samples counted for the cluster. With 3 of 12, a centre at
            // 2 and a mean of 6, w is 0.25 and the centre moves to 3. In the first pass after a
            // reset the share is 1 and the centre jumps to the mean. A cluster that got no sample
            // in this pass has w = 0 and stays.
            const double w = static_cast<double>(batchCounts_[c]) / counts_[c];
            double* centre = centres_.data() + static_cast<size_t>(c) * n_;
            const double* mean = sums_.data() + static_cast<size_t>(c) * n_;
            for (uint32_t j = 0; j < n_; ++j) centre[j] += w * (mean[j] - centre[j]);
        }
    }
    return S_OK;
}

HRESULT SequentialKMeans::Step(const double* x, bool train) noexcept {
    if (train) {
        const HRESULT hr = Execute(x);
        if (QX_FAILED(hr)) return hr;
    }
    // Searched after the training, so index and distance refer to the centres as this sample left
    // them. If no centre is within reach, the -1 is stored as 4294967295 and lastDistance_ keeps
    // its former value. A training error returns earlier and keeps both.
    lastIndex_ = static_cast<uint32_t>(FindNearestCluster(x, &lastDistance_));
    return S_OK;
}

HRESULT SequentialKMeans::GetResults(uint32_t* index, double* distance, double* centres,
                                     uint32_t bytes) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    // The integer division compares whole doubles: for six centre values 48 to 55 bytes pass. The
    // checks come before the first write, so a refusal leaves the caller's variables alone.
    if (bytes / sizeof(double) != centres_.size()) return ORV_E_OUTPUTSIZE;
    std::memcpy(centres, centres_.data(), centres_.size() * sizeof(double));
    *index = lastIndex_;
    *distance = lastDistance_;
    return S_OK;
}

HRESULT SequentialKMeans::SetInitialBounds(const double* lower, uint32_t lowerBytes, const double* upper,
                                           uint32_t upperBytes) noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (mode_ != kRandom && mode_ != kEven) return ORV_E_CLUSTERMODE;
    if (lowerBytes / sizeof(double) != n_ || upperBytes / sizeof(double) != n_) return ORV_E_INPUTRANGE;
    // "Not below" also refuses a NaN bound.
    for (uint32_t j = 0; j < n_; ++j)
        if (!(lower[j] < upper[j])) return ORV_E_DEGENERATE;
    // Copied only after each pair has passed, so refused bounds change neither array. PlaceCentres
    // then applies the new bounds at once and overwrites learned centres.
    std::memcpy(lower_.data(), lower, n_ * sizeof(double));
    std::memcpy(upper_.data(), upper, n_ * sizeof(double));
    PlaceCentres();
    return S_OK;
}

HRESULT SequentialKMeans::SetInitialClusterCenters(const double* centres, uint32_t bytes) noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (mode_ != kGiven) return ORV_E_CLUSTERMODE;
    if (bytes / sizeof(double) != centres_.size()) return ORV_E_INPUTRANGE;
    // initial_ keeps the values for later resets; the second copy puts them to use at once.
    std::memcpy(initial_.data(), centres, centres_.size() * sizeof(double));
    std::memcpy(centres_.data(), centres, centres_.size() * sizeof(double));
    return S_OK;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

using QxOrvantaLibrary::SequentialKMeans;

namespace {

constexpr char kCallbackName[] = "ParameterCallback";
// HasCallback searches this table by id and getCallbackNameBySymbol by name, so a parameter added
// here gets the callback both ways.
constexpr QxCallbackSymbol kCallbackSymbols[] = {
    {".nNumChannels", kParaKmChannels}, {".nNumClusters", kParaKmClusters}, {".LowerBounds", kParaKmLower},
    {".UpperBounds", kParaKmUpper},     {".InitialCenters", kParaKmCentres},
};

bool HasCallback(uint32_t id) noexcept {
    for (const QxCallbackSymbol& s : kCallbackSymbols)
        if (s.id == id) return true;
    return false;
}

template <class T>
T Read(const void* data) noexcept {
    T v;
    // Parameter data need not be aligned for T, so its bytes are copied and not read through a
    // cast pointer.
    std::memcpy(&v, data, sizeof v);
    return v;
}

HRESULT ReadArray(const QxOrvantaLibrary::Vector<double>& v, uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(v.data(), static_cast<uint32_t>(v.size() * sizeof(double)), length, buffer);
}

bool SameArray(const QxOrvantaLibrary::Vector<double>& v, uint32_t length, const void* data) noexcept {
    // Compares bytes, not numbers: 0.0 and -0.0 differ, while NaNs with the same bits are equal.
    // The size test goes first and keeps memcmp within both arrays.
    return v.size() * sizeof(double) == length && std::memcmp(v.data(), data, length) == 0;
}

}  // namespace

CQxOrvSequentialKMeans::CQxOrvSequentialKMeans() noexcept {
    m_algorithm.Reset();
    Reallocate();
}

std::span<const QxParamDef> CQxOrvSequentialKMeans::Params() noexcept {
    using M = CQxOrvSequentialKMeans;
    using P = QxParams<M>;
    static constexpr auto kInputs = QxChannelInputParams<M, &M::m_inputs>();
    // The three array entries pass 0 as their length because it depends on N and K; WriteBound and
    // WriteCentres compare it themselves.
    static constexpr QxParamDef k[] = {
        P::Field<&M::m_channels>(kParaKmChannels, kParamChannelCount),
        P::Access<&M::ReadClusters, &M::WriteClusters>(kParaKmClusters, 4, kParamPreopOnly)
            .Named("cluster count", kQxParamU32),
        P::Access<&M::ReadBatch, &M::WriteBatch>(kParaKmBatch, 4).Named("batch size", kQxParamU32),
        P::Access<&M::ReadLimit, &M::WriteLimit>(kParaKmLimit, 4).Named("iteration limit", kQxParamU32),
        P::Access<&M::ReadMode, &M::WriteMode>(kParaKmMode, 2).Named("initialisation mode", kQxParamU16),
        P::Access<&M::ReadLower, &M::WriteLower>(kParaKmLower, 0).Named("lower bounds", kQxParamF64),
        P::Access<&M::ReadUpper, &M::WriteUpper>(kParaKmUpper, 0).Named("upper bounds", kQxParamF64),
        P::Access<&M::ReadCentres, &M::WriteCentres>(kParaKmCentres, 0).Named("initial centres", kQxParamF64),
        kInputs[0],
        kInputs[1],
        P::Field<&M::m_trainLevel>(kParaKmTrainLevel).Named("train level"),
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

QxAreaView CQxOrvSequentialKMeans::Area(uint32_t area) noexcept {
    if (area == 2) return m_inputs.RawArea();
    if (area == 3) return QxArrayArea(m_area3.data(), m_area3.size());
    return Frame::Area(area);
}

// ---------------------------------------------------------------------------
// Working memory and configuration
// ---------------------------------------------------------------------------
HRESULT CQxOrvSequentialKMeans::CheckSizes(uint32_t n, uint32_t k, uint32_t b) const noexcept {
    // The same tests as in SequentialKMeans::Init, but nothing is changed, so a caller can refuse
    // sizes while the running setup stays intact. A batch of 3 for K = 5 is refused, a batch of 0
    // is not.
    if (n == 0) return ORV_E_CHANNELCOUNT;
    if (k < 1 || k > SequentialKMeans::kMaxClusters) return ORV_E_WINDOWRANGE;
    if (b != 0 && b < k) return ORV_E_ARRAYLENGTHS;
    return S_OK;
}

HRESULT CQxOrvSequentialKMeans::Reallocate() noexcept {
    // Rebuilds the algorithm, the inputs and the copies for the stored N, K and batch size. The
    // algorithm comes out unconfigured, so a Configure must follow before the next step.
    m_initialized = m_configured = 0;
    In().Enable() = 1;
    HRESULT hr = m_algorithm.Init(m_channels, m_clusters, m_batch);
    if (QX_SUCCEEDED(hr)) hr = m_inputs.Resize(m_channels);
    if (QX_SUCCEEDED(hr)) {
        try {
            m_lower.resize(m_channels, 0.0);
            m_upper.resize(m_channels, 0.0);
            m_initial.resize(CentreCount(), 0.0);
            // Once OnPreopToSafeop has sized area 3 for cyclic use, it keeps that size here, and
            // CycleStep checks whether it still fits.
            if (!m_areasFixed) m_area3.resize(CentreCount(), 0.0);
        } catch (const QxOrvantaLibrary::LibraryException&) {
            hr = ORV_E_NOMEMORY;
        }
    }
    if (QX_SUCCEEDED(hr)) {
        // Remembers the last channel count that worked; SetupMemory goes back to it when a new one
        // is refused.
        m_setupChannels = m_channels;
        RefreshCopies();
    }
    TakeFlags();
    // Must come after TakeFlags, since the algorithm can be initialised although a later resize
    // here failed.
    if (QX_FAILED(hr)) m_initialized = 0;
    return hr;
}

void CQxOrvSequentialKMeans::RefreshCopies() noexcept {
    // Lets the algorithm's values replace the module's copies, which is also how a refused
    // parameter write is undone. After a failed allocation the sizes can differ, and the copies
    // then stay as they are.
    if (m_lower.size() != m_algorithm.Lower().size() || m_initial.size() != m_algorithm.InitialCentres().size())
        return;
    std::memcpy(m_lower.data(), m_algorithm.Lower().data(), m_lower.size() * sizeof(double));
    std::memcpy(m_upper.data(), m_algorithm.Upper().data(), m_upper.size() * sizeof(double));
    std::memcpy(m_initial.data(), m_algorithm.InitialCentres().data(), m_initial.size() * sizeof(double));
}

HRESULT CQxOrvSequentialKMeans::ConfigureAlgorithm(uint32_t limit, uint16_t mode) noexcept {
    const HRESULT hr = m_algorithm.Configure(limit, mode);
    TakeFlags();
    return hr;
}

HRESULT CQxOrvSequentialKMeans::CommonTail() noexcept {
    HRESULT hr = Reallocate();
    // Configures again with the stored limit and mode, so a parameter that changes the shape
    // leaves the module ready to step.
    if (QX_SUCCEEDED(hr)) hr = ConfigureAlgorithm(m_limit, m_mode);
    RefreshCopies();
    return hr;
}

HRESULT CQxOrvSequentialKMeans::SetupMemory() noexcept {
    // The frame stored the new N: a refused one is taken back.
    if (HRESULT hr = CheckSizes(m_channels, m_clusters, m_batch); QX_FAILED(hr)) {
        m_channels = m_setupChannels;
        return hr;
    }
    return CommonTail();
}

HRESULT CQxOrvSequentialKMeans::OnPreopToSafeop() noexcept {
    if (m_cyclicMode) {
        const uint64_t n8 = static_cast<uint64_t>(m_channels) * sizeof(double);
        // For N = 2 and K = 3 the rules ask for 16 bytes in area 2 and 48 in area 3.
        const QxAreaSizeRule rules[] = {{2, 2, n8}, {3, 3, n8 * m_clusters}};
        if (HRESULT hr = m_sizes.Check(4, rules); QX_FAILED(hr)) return hr;
        if (HRESULT hr = m_inputs.SizeRawArea(m_channels); QX_FAILED(hr)) return hr;
        try {
            m_area3.assign(CentreCount(), 0.0);
        } catch (const QxOrvantaLibrary::LibraryException&) {
            return ORV_E_CHANNELMEMORY;
        }
        m_areasFixed = true;
    }
    return Reallocate();
}

void CQxOrvSequentialKMeans::OnEnterCyclicOp() noexcept {
    In().ClearKeepingEnable();
    Out() = KMeansOutputs{};
    ClearOutputs();
    // Learning starts over with zero counts, so training from earlier calls does not carry into
    // cyclic operation.
    m_algorithm.Reset();
}

HRESULT CQxOrvSequentialKMeans::OnReset() noexcept {
    ClearOutputs();
    m_algorithm.Reset();
    // Area 3 is an array of its own, apart from Out(), and has to be cleared separately.
    for (double& v : m_area3) v = 0.0;
    return S_OK;
}

// ---------------------------------------------------------------------------
// Cyclic road
// ---------------------------------------------------------------------------
HRESULT CQxOrvSequentialKMeans::HandOut() noexcept {
    // Writes the result of the last step straight into the output areas without a new search. It
    // fails if area 3 does not hold exactly K x N doubles.
    return m_algorithm.GetResults(&Out().clusterIndex, &Out().distance, m_area3.data(),
                                  static_cast<uint32_t>(m_area3.size() * sizeof(double)));
}

HRESULT CQxOrvSequentialKMeans::OnDisabled() noexcept { return HandOut(); }

HRESULT CQxOrvSequentialKMeans::CycleStep() noexcept {
    // Lowered first, so each early return reports no new result; it is raised only once HandOut
    // has succeeded.
    Out().newValue = 0;
    if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
    // Areas kept since SAFEOP may no longer match N and K: no step then.
    if (m_inputs.RawCount() < m_inputs.Count() || m_inputs.Count() != m_algorithm.Channels()) return ORV_E_INPUTRANGE;
    if (m_area3.size() != CentreCount()) return ORV_E_OUTPUTSIZE;
    m_inputs.ConvertRaw();
    // A NaN input neither trains nor searches: the last result is handed out again with newValue
    // 0.
    if (m_inputs.AnyNaN()) return HandOut();
    // The train level selects the polarity of the input: with level 0 a set flag trains, with
    // level 1 a cleared one.
    HRESULT hr = m_algorithm.Step(m_inputs.ValueData(), In().Flag(0) != m_trainLevel);
    if (QX_SUCCEEDED(hr)) hr = HandOut();
    if (QX_SUCCEEDED(hr)) Out().newValue = 1;
    return hr;
}

// ---------------------------------------------------------------------------
// Parameters
// ---------------------------------------------------------------------------
HRESULT CQxOrvSequentialKMeans::ReadClusters(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(&m_clusters, sizeof m_clusters, length, buffer);
}

HRESULT CQxOrvSequentialKMeans::WriteClusters(uint32_t, const void* data) noexcept {
    const uint32_t k = Read<uint32_t>(data);
    if (k == m_clusters) return S_OK;
    // A batch below the new K grows with it.
    const uint32_t b = m_batch != 0 && m_batch < k ? k : m_batch;
    // Both values are checked before either is stored. Going from K = 3 with a batch of 4 to K = 6
    // makes the batch 6, while a batch of 0 stays 0.
    if (HRESULT hr = CheckSizes(m_channels, k, b); QX_FAILED(hr)) return hr;
    m_clusters = k;
    m_batch = b;
    return CommonTail();
}

HRESULT CQxOrvSequentialKMeans::ReadBatch(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(&m_batch, sizeof m_batch, length, buffer);
}

HRESULT CQxOrvSequentialKMeans::WriteBatch(uint32_t, const void* data) noexcept {
    const uint32_t b = Read<uint32_t>(data);
    if (b == m_batch) return S_OK;
    // In INIT the value is taken unchecked and tested when the memory is next built. In other
    // states it is checked first, and Reallocate then leaves the algorithm unconfigured.
    if (GetState() == QX_STATE_INIT) {
        m_batch = b;
        return S_OK;
    }
    if (HRESULT hr = CheckSizes(m_channels, m_clusters, b); QX_FAILED(hr)) return hr;
    m_batch = b;
    return Reallocate();
}

HRESULT CQxOrvSequentialKMeans::ReadLimit(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(&m_limit, sizeof m_limit, length, buffer);
}

HRESULT CQxOrvSequentialKMeans::WriteLimit(uint32_t, const void* data) noexcept {
    const uint32_t limit = Read<uint32_t>(data);
    // An unchanged limit has to stop here: ConfigureAlgorithm resets the centres, so writing the
    // same value would discard what was learned.
    if (limit == m_limit) return S_OK;
    if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
    if (m_mode < SequentialKMeans::kRandom || m_mode > SequentialKMeans::kGiven) return ORV_E_CLUSTERMODE;
    m_limit = limit;
    return ConfigureAlgorithm(m_limit, m_mode);
}

HRESULT CQxOrvSequentialKMeans::ReadMode(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(&m_mode, sizeof m_mode, length, buffer);
}

HRESULT CQxOrvSequentialKMeans::WriteMode(uint32_t, const void* data) noexcept {
    const uint16_t mode = Read<uint16_t>(data);
    if (mode == m_mode) return S_OK;
    if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
    if (mode < SequentialKMeans::kRandom || mode > SequentialKMeans::kGiven) return ORV_E_CLUSTERMODE;
    m_mode = mode;
    // Comes first because the setters below need an algorithm already configured in the new mode.
    if (HRESULT hr = ConfigureAlgorithm(m_limit, m_mode); QX_FAILED(hr)) return hr;
    const uint32_t n8 = static_cast<uint32_t>(m_lower.size() * sizeof(double));
    // For kGiven the start centres are whatever area 3 holds now, for instance those HandOut last
    // wrote there. The other modes take the module's copies of the bounds.
    if (mode == SequentialKMeans::kGiven)
        return m_algorithm.SetInitialClusterCenters(m_area3.data(), static_cast<uint32_t>(m_area3.size() * sizeof(double)));
    return m_algorithm.SetInitialBounds(m_lower.data(), n8, m_upper.data(), n8);
}

HRESULT CQxOrvSequentialKMeans::WriteBound(QxOrvantaLibrary::Vector<double>& copy, uint32_t length,
                                           const void* data) noexcept {
    if (length < sizeof(double) || length != static_cast<uint64_t>(m_channels) * sizeof(double))
        return QX_E_INVALIDSIZE;
    if (!data) return E_POINTER;
    if (SameArray(copy, length, data)) return S_OK;
    // In kGiven mode bounds have no use: the write is answered with S_OK but not stored.
    if (m_mode != SequentialKMeans::kRandom && m_mode != SequentialKMeans::kEven) return S_OK;
    if (copy.size() != m_channels) return ORV_E_NOTINITIALIZED;
    if (!m_algorithm.IsConfigured())
        if (HRESULT hr = ConfigureAlgorithm(m_limit, m_mode); QX_FAILED(hr)) return hr;
    // Stored first because SetInitialBounds takes both copies as a pair; RefreshCopies undoes it
    // on a refusal. Each write must leave the lower bounds below the upper ones, so the order
    // matters. To go from -1000 and 1000 to 2000 and 3000 the upper bound is written first, as
    // 2000 against the old 1000 would be refused.
    std::memcpy(copy.data(), data, length);
    const HRESULT hr = m_algorithm.SetInitialBounds(m_lower.data(), length, m_upper.data(), length);
    if (QX_FAILED(hr)) RefreshCopies();
    return hr;
}

HRESULT CQxOrvSequentialKMeans::ReadLower(uint32_t* length, void* buffer) noexcept {
    return ReadArray(m_lower, length, buffer);
}
HRESULT CQxOrvSequentialKMeans::WriteLower(uint32_t length, const void* data) noexcept {
    return WriteBound(m_lower, length, data);
}
HRESULT CQxOrvSequentialKMeans::ReadUpper(uint32_t* length, void* buffer) noexcept {
    return ReadArray(m_upper, length, buffer);
}
HRESULT CQxOrvSequentialKMeans::WriteUpper(uint32_t length, const void* data) noexcept {
    return WriteBound(m_upper, length, data);
}
HRESULT CQxOrvSequentialKMeans::ReadCentres(uint32_t* length, void* buffer) noexcept {
    return ReadArray(m_initial, length, buffer);
}

HRESULT CQxOrvSequentialKMeans::WriteCentres(uint32_t length, const void* data) noexcept {
    const uint64_t bytes = CentreCount() * sizeof(double);
    if (length < sizeof(double) || length != bytes || length != m_area3.size() * sizeof(double))
        return QX_E_INVALIDSIZE;
    if (!data) return E_POINTER;
    if (SameArray(m_initial, length, data)) return S_OK;
    // Outside kGiven the centres are not stored although S_OK is returned, so the mode has to be
    // written before them.
    if (m_mode != SequentialKMeans::kGiven) return S_OK;
    if (m_initial.size() != CentreCount()) return ORV_E_NOTINITIALIZED;
    if (!m_algorithm.IsConfigured())
        if (HRESULT hr = ConfigureAlgorithm(m_limit, SequentialKMeans::kGiven); QX_FAILED(hr)) return hr;
    std::memcpy(m_initial.data(), data, length);
    const HRESULT hr = m_algorithm.SetInitialClusterCenters(m_initial.data(), length);
    if (QX_FAILED(hr)) RefreshCopies();
    return hr;
}

// ---------------------------------------------------------------------------
// Module interface
// ---------------------------------------------------------------------------
HRESULT CQxOrvSequentialKMeans::Init(uint32_t channels, uint32_t clusters, uint32_t batch) noexcept {
    return RunInit("Init", [&] {
        m_channels = channels;
        m_clusters = clusters;
        m_batch = batch;
        ClearOutputs();
        return Reallocate();
    });
}

HRESULT CQxOrvSequentialKMeans::setChannelValue(uint32_t channel, const void* value, uint32_t,
                                                int16_t type) noexcept {
    return RunMethod("setChannelValue", kInputOrResultMethod, [&] {
        if (!value) return ORV_E_NULLARG;
        // The size argument is not read; the type says how many bytes are taken.
        return m_inputs.SetValue(channel, value, 0, static_cast<uint16_t>(type), kValueSizeCode);
    });
}

HRESULT CQxOrvSequentialKMeans::Call(bool train, bool* newResult, uint32_t* clusterIndex, double* distance,
                                     double* centres, uint32_t centresBytes) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        if (!centres || !newResult || !clusterIndex || !distance) return ORV_E_NULLARG;
        *flag = 0;
        if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (m_inputs.Count() != m_algorithm.Channels()) return ORV_E_INPUTRANGE;
        // Checked before the step, so a call with a buffer of the wrong size does not train.
        if (centresBytes / sizeof(double) != CentreCount()) return ORV_E_OUTPUTSIZE;
        const bool nan = m_inputs.AnyNaN();
        // A NaN input skips the step. The last results are still returned with S_OK, and
        // *newResult stays false.
        if (!nan)
            if (HRESULT hr = m_algorithm.Step(m_inputs.ValueData(), train); QX_FAILED(hr)) return hr;
        const HRESULT hr = m_algorithm.GetResults(clusterIndex, distance, centres, centresBytes);
        if (QX_SUCCEEDED(hr) && !nan) *flag = 1;
        return hr;
    });
}

HRESULT CQxOrvSequentialKMeans::getResults(uint32_t* clusterIndex, double* distance, double* centres,
                                           uint32_t centresBytes) noexcept {
    return RunMethod("getResults", kInputOrResultMethod, [&] {
        if (!centres || !clusterIndex || !distance) return ORV_E_NULLARG;
        return m_algorithm.GetResults(clusterIndex, distance, centres, centresBytes);
    });
}

HRESULT CQxOrvSequentialKMeans::checkOutputSize(uint32_t bytes) noexcept {
    if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
    // A larger buffer passes here, while Call and getResults want the exact number of doubles.
    return bytes < CentreCount() * sizeof(double) ? ORV_E_OUTPUTSIZE : S_OK;
}

HRESULT CQxOrvSequentialKMeans::Configure(uint32_t limit, uint16_t mode) noexcept {
    return RunConfigure("Configure", [&] {
        ClearOutputs();
        m_limit = limit;
        m_mode = mode;
        const HRESULT hr = m_algorithm.Configure(limit, mode);
        // The algorithm's Configure has already reset once. In kRandom mode this second reset
        // draws another set of centres, because seed_ has moved on, so dropping it would change
        // the start centres.
        if (QX_SUCCEEDED(hr)) m_algorithm.Reset();
        TakeFlags();
        return hr;
    });
}

HRESULT CQxOrvSequentialKMeans::setInitialBounds(const double* lower, uint32_t lowerBytes, const double* upper,
                                                 uint32_t upperBytes) noexcept {
    return RunMethod("setInitialBounds", kRefuseWhileRegistered, [&] {
        if (!lower || !upper) return ORV_E_NULLARG;
        return m_algorithm.SetInitialBounds(lower, lowerBytes, upper, upperBytes);
    });
}

HRESULT CQxOrvSequentialKMeans::setInitialClusterCenters(const double* centres, uint32_t bytes) noexcept {
    return RunMethod("setInitialClusterCenters", kRefuseWhileRegistered, [&] {
        if (!centres) return ORV_E_NULLARG;
        return m_algorithm.SetInitialClusterCenters(centres, bytes);
    });
}

// ---------------------------------------------------------------------------
// Parameter callback
// ---------------------------------------------------------------------------
HRESULT CQxOrvSequentialKMeans::Reserved() noexcept { return kCallbackReserved; }

HRESULT CQxOrvSequentialKMeans::getCallbackName(uint32_t parameterId, char* buffer, uint32_t* size) noexcept {
    if (!HasCallback(parameterId)) return QxNoCallbackName(size);
    return QxCopyCallbackName(kCallbackName, buffer, size);
}

HRESULT CQxOrvSequentialKMeans::getCallbackNameBySymbol(const char* symbolName, char* buffer,
                                                        uint32_t* size) noexcept {
    uint32_t id = 0;
    if (!QxFindCallbackSymbol(symbolName, kCallbackSymbols, &id)) return QxNoCallbackName(size);
    return getCallbackName(id, buffer, size);
}

HRESULT CQxOrvSequentialKMeans::getDynamicProperties(uint32_t parameterId, const char* callbackName, char* buffer,
                                                     uint32_t* size) noexcept {
    if (!HasCallback(parameterId)) return ORV_E_INVALIDVALUE;
    if (!callbackName) return ORV_E_MISSINGARG;
    if (std::strcmp(callbackName, kCallbackName) != 0) return ORV_E_INVALIDVALUE;
    if (!size) return ORV_E_INVALIDSTATE;
    uint16_t mode;
    {
        // Held just for reading the mode; the document is built from the local copy, outside the
        // guard.
        QxReconfigGuard guard(Busy());  // a parameter write may change the mode meanwhile
        mode = m_mode;
    }
    // The two counts get a minimum of 1 and no usage entry, as they apply in each mode. Centres
    // are shown for kGiven, bounds for kRandom and kEven, and hidden otherwise.
    const bool counts = parameterId == kParaKmChannels || parameterId == kParaKmClusters;
    const char* usage = nullptr;
    if (parameterId == kParaKmCentres)
        usage = mode == SequentialKMeans::kGiven ? "Show" : "Hide";
    else if (!counts)
        usage = mode == SequentialKMeans::kRandom || mode == SequentialKMeans::kEven ? "Show" : "Hide";

    pugi::xml_document doc;
    pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
    bool built = declaration && declaration.append_attribute("version").set_value("1.0") &&
                 declaration.append_attribute("encoding").set_value("UTF-8");
    pugi::xml_node root = doc.append_child("DynamicProperties");
    pugi::xml_node value = root.append_child("Value");
    // When pugixml cannot add a node it returns an empty handle, and calls on that handle fail
    // without a crash. A failure at any step therefore ends up in built, which is tested once at
    // the end.
    built = built && value.append_child("Min").text().set(counts ? "1" : "unbounded") &&
            value.append_child("Max").text().set("unbounded");
    if (usage) built = built && root.append_child("WBC_Usage").text().set(usage);
    if (!built) return ORV_E_NOMEMORY;
    return QxSaveCallbackDocument(doc, buffer, size);
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvSequentialKMeans)
