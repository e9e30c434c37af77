/*
 * Sorts samples into value bands between ascending borders and adds up the time spent in each,
 * first as a plain algorithm and then as a module that drives it. Init sizes the buffers for a
 * section count, SetSections must then accept the limits, and Step refuses to work until both have
 * succeeded. The module keeps its own section count and lower limit beside those of the algorithm
 * and copies the algorithm's flags back after a change. Cyclic steps and Call feed the same
 * algorithm, so both add to one set of band times.
 */
#include "qxorvantakernel/counting/orvsectiontimer.h"

#include <algorithm>
#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvbase.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

// ready_ goes to 1 only after the allocation, so an assign that throws leaves the borders marked
// unusable.
void BandClassification::Prepare(uint32_t n) {
    ready_ = 0;
    ascending_ = 0;
    count_ = n;
    borders_.assign(static_cast<size_t>(n) + 1, 0.0);
    ready_ = 1;
}

// Does not check the order itself: the caller must have tested it, and `from` must hold Borders()
// values. The NaN scan is done once here so that Band can choose its search without looking at the
// borders again.
void BandClassification::Accept(const double* from) noexcept {
    std::memcpy(borders_.data(), from, borders_.size() * sizeof(double));
    hasNaN_ = std::any_of(borders_.begin(), borders_.end(), [](double b) { return IsNaN(b); }) ? 1 : 0;
    ascending_ = 1;
}

// The band number is the count of borders at or below v. With borders 0, 1, 2, 3 a value of -1
// gives band 0, 1.0 gives band 2 because a border belongs to the band above it, and 3.0 gives band
// 4.
uint32_t BandClassification::Band(double v) const noexcept {
    const double* first = borders_.begin();
    const double* last = borders_.end();
    if (!hasNaN_) return static_cast<uint32_t>(std::upper_bound(first, last, v) - first);
    // A NaN border passes every order test, so the borders are searched as written.
    if (v >= borders_[count_]) return count_ + 1;
    // A NaN border is never greater than v and is passed over. With borders 0, NaN, 2 a value of 1
    // lands in band 2, so band 1 gets nothing.
    for (const double* b = first; b != last; ++b)
        if (*b > v) return static_cast<uint32_t>(b - first);
    // Reached when the last border is NaN and no other border lies above v.
    return count_ + 1;
}

// All three buffer sizes are compared because an allocation that failed halfway may have resized
// only some of them. A count of 0 fails, but by then the times are cleared and n_ is 0.
HRESULT SectionTimer_1Ch::Init(uint32_t n) noexcept {
    if (n > kMaxSections) return ORV_E_NOMEMORY;
    n_ = n;
    ClearTimes();
    HRESULT hr = S_OK;
    if (n == 0) {
        hr = ORV_E_TOOFEWINPUTS;
    } else if (times_.size() == static_cast<size_t>(n) + 2 && sections_.size() == static_cast<size_t>(n) + 1 &&
               classification_.Borders() == static_cast<size_t>(n) + 1) {
        sections_.assign(sections_.size(), 0.0);  // the borders in force stay
    } else {
        try {
            times_.assign(static_cast<size_t>(n) + 2, 0);
            sections_.assign(static_cast<size_t>(n) + 1, 0.0);
            classification_.Prepare(n);
        } catch (const LibraryException&) {
            hr = ORV_E_NOMEMORY;
        }
    }
    initialized_ = QX_FAILED(hr) ? 0 : 1;
    // With an unchanged count the accepted borders survive and the timer is configured at once;
    // after Prepare it needs SetSections first.
    configured_ = initialized_ && classification_.Ascending() ? 1 : 0;
    return hr;
}

// Equal neighbours pass, since only a descending pair is refused: borders 0, 1, 1, 3 are valid and
// simply leave band 2 empty. Each limit is copied out with memcpy, so the source need not be
// aligned for double.
HRESULT SectionTimer_1Ch::CheckAscending(double lower, const double* limits, uint32_t n) noexcept {
    double previous = lower;
    for (uint32_t i = 0; i < n; ++i) {
        double limit;
        std::memcpy(&limit, limits + i, sizeof limit);
        if (previous > limit) return ORV_E_NOTASCENDING;
        previous = limit;
    }
    return S_OK;
}

// Changes nothing, so callers can try new sections here and refuse them while the old ones stay in
// force.
HRESULT SectionTimer_1Ch::TestSections(double lower, const double* limits, uint32_t bytes) const noexcept {
    if (!IsInitialized()) return ORV_E_NOTCONFIGURED;
    if (!limits) return ORV_E_MISSINGARG;
    if (bytes != static_cast<uint64_t>(n_) * sizeof(double)) return ORV_E_WINDOWZERO;
    return CheckAscending(lower, limits, n_);
}

// The configured flag drops before the first test, so any refusal leaves the timer unconfigured
// even if its former borders were good. Callers that must keep the old sections on a bad write run
// TestSections beforehand.
HRESULT SectionTimer_1Ch::SetSections(double lower, const double* limits, uint32_t bytes) noexcept {
    configured_ = 0;
    if (HRESULT hr = TestSections(lower, limits, bytes); QX_FAILED(hr)) return hr;
    sections_[0] = lower;
    std::memcpy(sections_.data() + 1, limits, bytes);
    classification_.ClearAscending();
    if (!classification_.Ready()) return ORV_E_NOTCONFIGURED;
    if (sections_.size() != classification_.Borders()) return ORV_E_WINDOWZERO;
    if (HRESULT hr = CheckAscending(sections_[0], sections_.data() + 1, n_); QX_FAILED(hr)) return hr;
    classification_.Accept(sections_.data());
    // Times gathered under the old borders would be credited to bands that now mean other ranges.
    ClearTimes();
    configured_ = 1;
    return S_OK;
}

// Without accepted borders the outputs are still filled from sections_, but the answer is an
// error.
HRESULT SectionTimer_1Ch::GetSections(double* lower, double* limits, uint32_t bytes) noexcept {
    if (!IsInitialized()) return ORV_E_NOTCONFIGURED;
    if (!limits) return ORV_E_NULLARG;
    if (bytes != static_cast<uint64_t>(n_) * sizeof(double)) return ORV_E_INPUTRANGE;
    HRESULT hr = ORV_E_NOTCONFIGURED;
    if (classification_.Ascending()) {
        // Init with an unchanged count zeroes sections_ and keeps the borders, so the borders are
        // the source to restore from.
        std::memcpy(sections_.data(), classification_.BorderData(), sections_.size() * sizeof(double));
        hr = S_OK;
    }
    *lower = sections_[0];
    std::memcpy(limits, sections_.data() + 1, bytes);
    return hr;
}

// flag and band are written before any test and must not be null. The buffer may be larger than
// ResultBytes(); entries beyond that are left alone.
HRESULT SectionTimer_1Ch::Step(double v, uint64_t t, uint8_t* flag, uint32_t* band, uint64_t* times,
                               uint32_t bytes) noexcept {
    *flag = 0;
    *band = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (bytes < ResultBytes()) return ORV_E_OUTPUTSIZE;
    if (!times) return ORV_E_NULLARG;
    // A NaN value reports band 0 and moves neither lastTime_ nor band_, so the next valid sample
    // credits the whole gap to the band of the last valid one.
    if (!IsNaN(v)) {
        if (t == 0) return ORV_E_TIMEDIFFZERO;
        if (!classification_.Ascending()) return ORV_E_NOTCONFIGURED;
        const uint32_t now = classification_.Band(v);
        // With borders 0, 1, 2, 3, a value of 0.5 at t = 100 and then 2.5 at t = 130 adds 30 to
        // band 1 and makes band 3 current. A first sample, or one whose time does not advance,
        // adds nothing but still becomes the new reference.
        if (lastTime_ != 0 && lastTime_ < t && band_ < times_.size()) times_[band_] += t - lastTime_;
        lastTime_ = t;
        band_ = now;
        *band = now;
    }
    std::memcpy(times, times_.data(), ResultBytes());
    return S_OK;
}

HRESULT SectionTimer_1Ch::GetResults(uint64_t* times, uint32_t bytes) const noexcept {
    if (HRESULT hr = CheckOutputSize(bytes); QX_FAILED(hr)) return hr;
    if (!times) return ORV_E_NULLARG;
    std::memcpy(times, times_.data(), ResultBytes());
    return S_OK;
}

HRESULT SectionTimer_1Ch::CheckOutputSize(uint32_t bytes) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    return bytes < ResultBytes() ? ORV_E_OUTPUTSIZE : S_OK;
}

// Replaces the band times but keeps lastTime_ and band_, so the next step adds on top of the given
// values. Init and SetSections clear the times, so this has to come after them.
HRESULT SectionTimer_1Ch::SetInitial(const uint64_t* times, uint32_t bytes) noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (!times) return ORV_E_NULLARG;
    if (bytes != ResultBytes()) return ORV_E_INPUTRANGE;
    std::memcpy(times_.data(), times, bytes);
    return S_OK;
}

// A lastTime_ of 0 means no sample yet, which is why Step refuses a time of 0.
void SectionTimer_1Ch::ClearTimes() noexcept {
    lastTime_ = 0;
    band_ = 0;
    std::fill(times_.begin(), times_.end(), 0);
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

CQxOrvSectionTimer_1Ch::CQxOrvSectionTimer_1Ch() noexcept {
    // The number of limits must match the initial m_sections, as SetSections compares the byte
    // size exactly.
    const double limits[] = {m_lower + 1.0, m_lower + 2.0, m_lower + 3.0};
    if (QX_SUCCEEDED(m_algorithm.Init(m_sections))) m_algorithm.SetSections(m_lower, limits, sizeof limits);
    CopyFlags();
}

std::span<const QxParamDef> CQxOrvSectionTimer_1Ch::Params() noexcept {
    using M = CQxOrvSectionTimer_1Ch;
    using P = QxParams<M>;
    // The limits are declared with size 0 because their length follows the section count;
    // ReadLimits and WriteLimits check it themselves.
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Access<&M::ReadCount, &M::WriteCount>(kParaSectionCount, sizeof(uint32_t))
            .Named("section count", kQxParamU32).WritesIn(kQxParamWriteUntilPreop),
        P::Access<&M::ReadLower, &M::WriteLower>(kParaSectionLower, sizeof(double)).Named("lower limit", kQxParamF64),
        P::Access<&M::ReadLimits, &M::WriteLimits>(kParaSectionLimits, 0).Named("section limits", kQxParamF64),
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

HRESULT CQxOrvSectionTimer_1Ch::ReadCount(uint32_t* length, void* buffer) const noexcept {
    return QxReadFixed(&m_sections, sizeof m_sections, length, buffer);
}

// The section limits in force (n of them, 0.0 while the algorithm holds none)
// into `limits`, the lower limit read back into *lower.
HRESULT CQxOrvSectionTimer_1Ch::HeldLimits(QxOrvantaLibrary::Vector<double>& limits, double* lower) {
    // This allocation can throw, so callers keep the call inside their try block.
    limits.assign(m_sections, 0.0);
    if (!m_algorithm.IsInitialized() || m_sections == 0) return S_OK;
    return m_algorithm.GetSections(lower, limits.data(), static_cast<uint32_t>(m_sections * sizeof(double)));
}

HRESULT CQxOrvSectionTimer_1Ch::WriteCount(uint32_t, const void* data) noexcept {
    uint32_t n;
    // Area 3 and the band-time buffers hold (N + 2) x 8 bytes.
    HRESULT hr = QxSizingCount(*this, data, m_sections, 1, 2, ORV_E_TOOFEWINPUTS, &n);
    // Writing the count already in force returns here, which keeps the band times.
    if (QX_FAILED(hr) || n == m_sections) return hr;
    if (GetState() == QX_STATE_INIT) {
        m_sections = n;
        hr = m_algorithm.Init(n);
        CopyFlags();
        return hr;
    }
    // PREOP: the limits in force carry over, cut or extended and kept ascending.
    try {
        QxOrvantaLibrary::Vector<double> limits;
        double lower = 0.0;
        hr = HeldLimits(limits, &lower);
        // Nothing has been changed yet, so the old count stays if the held limits cannot be read.
        if (QX_FAILED(hr)) return hr;
        limits.resize(n, 0.0);
        m_sections = n;
        hr = m_algorithm.Init(n);
        m_initialized = m_algorithm.IsInitialized() ? 1 : 0;
        if (QX_FAILED(hr)) return hr;
        // Going from 3 to 5 sections over a lower limit of 0 turns 1, 2, 3, 0, 0 into 1, 2, 3, 4,
        // 5. Limits that are already in order keep their values.
        double previous = m_lower;
        for (double& limit : limits) {
            if (limit < previous) limit = previous + 1.0;
            previous = limit;
        }
        return TakeSections(m_lower, limits.data(), static_cast<uint32_t>(n * sizeof(double)));
    } catch (const QxOrvantaLibrary::LibraryException&) {
        return ORV_E_NOMEMORY;
    }
}

HRESULT CQxOrvSectionTimer_1Ch::ReadLower(uint32_t* length, void* buffer) const noexcept {
    return QxReadFixed(&m_lower, sizeof m_lower, length, buffer);
}

HRESULT CQxOrvSectionTimer_1Ch::WriteLower(uint32_t, const void* data) noexcept {
    double lower;
    std::memcpy(&lower, data, sizeof lower);
    if (lower == m_lower) return S_OK;
    if (GetState() == QX_STATE_INIT) {
        m_lower = lower;  // taken with the next sections
        return S_OK;
    }
    try {
        QxOrvantaLibrary::Vector<double> limits;
        HRESULT hr = HeldLimits(limits, &m_lower);
        const uint32_t bytes = static_cast<uint32_t>(m_sections * sizeof(double));
        // The new lower limit is tried against the held limits before anything is replaced. With
        // limits 1, 2, 3 a value of 1.0 passes and 1.5 is refused while the old sections keep
        // running.
        if (QX_SUCCEEDED(hr)) hr = m_algorithm.TestSections(lower, limits.data(), bytes);
        if (QX_FAILED(hr)) return hr;
        m_lower = lower;
        return TakeSections(m_lower, limits.data(), bytes);
    } catch (const QxOrvantaLibrary::LibraryException&) {
        return ORV_E_NOMEMORY;
    }
}

// A buffer that is too short gets the needed size back, 24 bytes for 3 sections, so a caller can
// ask for the length first. One that is too long is refused.
HRESULT CQxOrvSectionTimer_1Ch::ReadLimits(uint32_t* length, void* buffer) noexcept {
    if (!length) return E_POINTER;
    const uint64_t bytes = m_algorithm.IsInitialized() ? static_cast<uint64_t>(m_sections) * sizeof(double) : 0;
    if (*length < bytes) {
        *length = static_cast<uint32_t>(bytes);
        return QX_E_INVALIDSIZE;
    }
    if (*length > bytes) return ORV_E_INPUTRANGE;
    const HRESULT hr = m_algorithm.GetSections(&m_lower, static_cast<double*>(buffer), *length);
    *length = static_cast<uint32_t>(bytes);
    return hr;
}

HRESULT CQxOrvSectionTimer_1Ch::WriteLimits(uint32_t length, const void* data) noexcept {
    if (!m_algorithm.IsInitialized() || length != static_cast<uint64_t>(m_sections) * sizeof(double))
        return QX_E_INVALIDSIZE;
    const auto* limits = static_cast<const double*>(data);
    if (GetState() == QX_STATE_INIT) {
        TakeSections(m_lower, limits, length);
        return S_OK;  // what the algorithm answered shows in the configured flag
    }
    // Tested first because TakeSections would drop the configured state on a refusal.
    if (HRESULT hr = m_algorithm.TestSections(m_lower, limits, length); QX_FAILED(hr)) return hr;
    return TakeSections(m_lower, limits, length);
}

// Area 3 from the third entry of the list: size / 8 band times.
HRESULT CQxOrvSectionTimer_1Ch::OnPreopToSafeop() noexcept {
    if (!m_cyclicMode) return S_OK;
    // The rule asks for whole 8-byte entries only. Whether they reach N + 2 shows in Step, which
    // answers ORV_E_OUTPUTSIZE for a smaller area.
    const QxAreaSizeRule rules[] = {QxAreaSizeRule::MultipleOf(2, 3, sizeof(uint64_t))};
    HRESULT hr = m_sizes.Check(3, rules);
    if (QX_FAILED(hr)) return hr;
    uint32_t area = 0, bytes = 0;
    m_sizes.Entry(2, &area, &bytes);
    try {
        m_times.assign(bytes / sizeof(uint64_t), 0);
    } catch (const QxOrvantaLibrary::LibraryException&) {
        return ORV_E_CHANNELMEMORY;
    }
    return S_OK;
}

// Entering OP clears the inputs, outputs and the algorithm's times; area 3
// keeps what it shows until the next step.
void CQxOrvSectionTimer_1Ch::OnEnterCyclicOp() noexcept {
    In().ClearKeepingEnable();
    Out() = SectionTimerOutputs{};
    ClearOutputs();
    m_algorithm.ClearTimes();
}

// Clears area 3 as well, unlike entering OP; the sections and the configured state stay.
HRESULT CQxOrvSectionTimer_1Ch::OnReset() noexcept {
    ClearOutputs();
    m_algorithm.ClearTimes();
    std::fill(m_times.begin(), m_times.end(), 0);  // area 3 may hold fewer than N + 2
    return S_OK;
}

HRESULT CQxOrvSectionTimer_1Ch::CycleStep() noexcept {
    SectionTimerOutputs& o = Out();
    return m_algorithm.Step(Value(0), InputTime(), &o.newValue, &o.band, m_times.data(), AreaBytes());
}

HRESULT CQxOrvSectionTimer_1Ch::setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept {
    return SetChannelValue(1, value, size, type);
}

HRESULT CQxOrvSectionTimer_1Ch::Call(uint64_t time, bool* flag, uint32_t* band, uint64_t* times,
                                     uint32_t bytes) noexcept {
    // bool and u8 share their representation of false and true.
    auto* f = reinterpret_cast<uint8_t*>(flag);
    return RunCall("Call", f, [&] {
        // Step writes through both pointers at once, so they are checked here; it checks times
        // itself.
        if (!flag || !band) return ORV_E_NULLARG;
        return m_algorithm.Step(Value(0), time, f, band, times, bytes);
    });
}

HRESULT CQxOrvSectionTimer_1Ch::getResults(uint64_t* times, uint32_t bytes) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] { return m_algorithm.GetResults(times, bytes); });
}

HRESULT CQxOrvSectionTimer_1Ch::checkOutputSize(uint32_t bytes) noexcept { return m_algorithm.CheckOutputSize(bytes); }

HRESULT CQxOrvSectionTimer_1Ch::Configure(uint32_t sections) noexcept {
    return RunConfigure("Configure", [&] {
        ClearOutputs();
        // Init refuses such a count too, but m_sections would already hold it by then.
        if (sections > QxOrvantaLibrary::SectionTimer_1Ch::kMaxSections) return ORV_E_NOMEMORY;
        m_sections = sections;
        const HRESULT hr = m_algorithm.Init(sections);
        CopyFlags();
        return hr;
    });
}

HRESULT CQxOrvSectionTimer_1Ch::setSections(double lower, const double* limits, uint32_t bytes) noexcept {
    return RunMethod("setSections", kRefuseWhileRegistered, [&] {
        if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
        QxReconfigGuard guard(Busy());
        return TakeSections(lower, limits, bytes);
    });
}

HRESULT CQxOrvSectionTimer_1Ch::setInitial(const uint64_t* times, uint32_t bytes) noexcept {
    return RunMethod("setInitial", kRefuseWhileRegistered, [&] { return m_algorithm.SetInitial(times, bytes); });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvSectionTimer_1Ch)
