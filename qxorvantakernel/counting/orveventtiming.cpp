/*
 * Splits time into ON and OFF phases and keeps count, minimum, maximum, mean and total duration
 * for them. Configure builds edge and level comparators; the level ones serve the first sample,
 * the edge ones the later samples. Execute checks the sample, starts a phase at an edge, has
 * EndPhase account for the finished one and hands the results to Publish. Phase start times link
 * the steps, so timestamps must not fall below the last start. The module classes at the end add
 * parameters and, for one input, property queries.
 */
#include "qxorvantakernel/counting/orveventtiming.h"

#include <algorithm>
#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/xmlwriterbuffer.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

// The ON code must be valid in both variants. An OFF code of 0 passes for one input, where it
// means that ON edges alone are timed, each interval running to the next ON edge.
template <uint32_t N>
bool EventTimingAnalysis<N>::ValidPair(int16_t onOp, int16_t offOp) noexcept {
    if (!IsCompareOperator(onOp)) return false;
    return IsCompareOperator(offOp) || (N == 1 && offOp == 0);
}

template <uint32_t N>
HRESULT EventTimingAnalysis<N>::Configure(const Settings& s) noexcept {
    settings_ = s;
    onEdgesOnly_ = N == 1 && s.offOp == 0 ? 1 : 0;
    HRESULT hr = ORV_E_COMPAREOPERATOR;
    if (ValidPair(s.onOp, s.offOp)) {
        onEdge_.reset();
        offEdge_.reset();
        onLevel_.reset();
        offLevel_.reset();
        // Created in this order; the first failure leaves the rest null.
        auto onEdge = [&] { return ReplaceEdge(onEdge_, s.onOp, s.onThreshold, s.tolerance); };
        auto onLevel = [&] { return ReplaceThreshold(onLevel_, s.onOp, s.onThreshold, s.tolerance); };
        auto offEdge = [&] { return ReplaceEdge(offEdge_, s.offOp, s.offThreshold, s.tolerance); };
        auto offLevel = [&] { return ReplaceThreshold(offLevel_, s.offOp, s.offThreshold, s.tolerance); };
        // The creation order differs between the variants and decides which comparators exist
        // after a failure. With ON edges only, the OFF pair stays null, so code for that mode must
        // not use it.
        if constexpr (N == 1) {
            hr = onEdge();
            if (QX_SUCCEEDED(hr)) hr = onLevel();
            if (QX_SUCCEEDED(hr) && !onEdgesOnly_) hr = offEdge();
            if (QX_SUCCEEDED(hr) && !onEdgesOnly_) hr = offLevel();
        } else {
            hr = onEdge();
            if (QX_SUCCEEDED(hr)) hr = offEdge();
            if (QX_SUCCEEDED(hr)) hr = onLevel();
            if (QX_SUCCEEDED(hr)) hr = offLevel();
        }
    }
    // Must come before state_ and current_ are cleared: it books the running time into the total
    // of the phase they describe. This happens for a refused pair too.
    Flush();
    idle_ = 1;
    state_ = 0;
    current_ = 0;
    return Settle(hr);
}

template <uint32_t N>
void EventTimingAnalysis<N>::Flush() noexcept {
    EventTimingBlock* b = Results();
    if (!b) return;
    if (state_)
        phase_.Add(PhaseTime::kOn, current_, b->totalOn);
    else
        phase_.Add(PhaseTime::kOff, current_, b->totalOff);
}

template <uint32_t N>
void EventTimingAnalysis<N>::Reset() noexcept {
    if (EventTimingBlock* b = Results()) *b = EventTimingBlock{};
    primed_ = 0;
    std::fill(std::begin(previous_), std::end(previous_), 0.0);
    lastOn_ = lastOff_ = current_ = 0;
    // 0 stands for no such phase yet; Execute tests for it before closing a phase.
    onStart_ = offStart_ = 0;
    minOnAt_ = maxOnAt_ = minOffAt_ = maxOffAt_ = 0;
    onEdgeNow_ = offEdgeNow_ = 0;
    whole_ = 0;
    idle_ = 1;
    state_ = 0;
    phase_.BeginBoth();
}

// A phase of kind k begins at an edge or on the first sample.
template <uint32_t N>
void EventTimingAnalysis<N>::Begin(Kind k, uint64_t timestamp, EventTimingBlock& b) noexcept {
    const bool on = k == PhaseTime::kOn;
    state_ = on ? 1 : 0;
    // Counted at its start, so a running phase is already included in its count.
    ++(on ? b.onCount : b.offCount);
    (on ? onStart_ : offStart_) = timestamp;
    phase_.Begin(k);
    current_ = 0;
}

// Books a finished phase of length d; the time kept with an extreme is the phase's start. After a
// partial ON phase of 500 the maximum is 500 and the minimum unset; a whole ON phase of 300 then
// sets the minimum to 300 and leaves the maximum.
template <uint32_t N>
void EventTimingAnalysis<N>::EndPhase(Kind k, int64_t d, uint64_t start, EventTimingBlock& b) noexcept {
    const bool on = k == PhaseTime::kOn;
    (on ? lastOn_ : lastOff_) = d;
    uint64_t& total = on ? b.totalOn : b.totalOff;
    phase_.Add(k, d, total);
    uint8_t& minSet = on ? b.onMinSet : b.offMinSet;
    int64_t& minimum = on ? b.minOn : b.minOff;
    int64_t& maximum = on ? b.maxOn : b.maxOff;
    uint64_t& minAt = on ? minOnAt_ : minOffAt_;
    uint64_t& maxAt = on ? maxOnAt_ : maxOffAt_;
    // A phase begun by the first sample is partial: it may set the maximum,
    // never the minimum. Equal durations move the time to the later phase.
    if (!minSet && !whole_) {
        maximum = d;
        maxAt = start;
    } else {
        if (whole_ && (!minSet || d <= minimum)) {
            minimum = d;
            minAt = start;
        }
        if (!minSet && whole_) minSet = 1;
        if (d >= maximum) {
            maximum = d;
            maxAt = start;
        }
    }
    // Just the first phase after a reset can be partial, so one flag serves both kinds.
    whole_ = 1;
    // ON edges at 100, 300 and 700 make a count of 3 but two intervals, 200 and 400, hence count -
    // 1: 600 / 2 = 300. The integer division drops fractions.
    const uint64_t count = on ? b.onCount : b.offCount;
    uint64_t& mean = on ? b.meanOn : b.meanOff;
    if (on && onEdgesOnly_)
        mean = count > 1 ? total / (count - 1) : 0;  // intervals between ON edges
    else
        mean = count ? total / count : 0;
}

// Settles a first sample at which both levels hold. With ON above 10 and OFF above 5, a 12 means
// ON; with the thresholds exchanged it means OFF. ON above 10 and OFF below 20 gives ON at 15. An
// OFF code outside the four named here gives OFF while the thresholds differ.
template <uint32_t N>
bool EventTimingAnalysis<N>::BothMeanOn() const noexcept {
    const double on = settings_.onThreshold, off = settings_.offThreshold;
    const int16_t op = settings_.offOp;
    if (on > off) return op == kCompareGreaterThan || op == kCompareGreaterThanOrEqualTo;
    if (on < off) return op == kCompareLessThan || op == kCompareLessThanOrEqualTo;
    return true;  // equal or unordered
}

// One sample cannot show an edge, so the levels are asked, and only if an initial state is wanted.
// If neither holds, the analysis stays idle until the first edge.
template <uint32_t N>
void EventTimingAnalysis<N>::FirstSample(const double* values, uint64_t timestamp, EventTimingBlock& b) noexcept {
    primed_ = 1;
    if (settings_.initialState) {
        bool on = onLevel_->Compare(values[0]);
        bool off = !onEdgesOnly_ && offLevel_->Compare(values[kOffInput]);
        if (on && off) {
            on = BothMeanOn();
            off = !on;
        }
        if (on || off) {
            Begin(on ? PhaseTime::kOn : PhaseTime::kOff, timestamp, b);
            idle_ = 0;
            // The phase may have been running before this sample, so its measured length can be
            // too short to serve as a minimum.
            whole_ = 0;
            return;
        }
    }
    whole_ = 1;
}

template <uint32_t N>
HRESULT EventTimingAnalysis<N>::Execute(const double* values, uint64_t timestamp, uint8_t* newResult,
                                        const EventTimingResults& r) noexcept {
    *newResult = 0;
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    // A NaN in one input skips the whole sample. This comes before the time checks, so a timestamp
    // of 0 is not refused then; the stored results are published again.
    for (uint32_t c = 0; c < N; ++c)
        if (IsNaN(values[c])) return GetResults(r);
    // 0 already marks a missing start in onStart_ and offStart_, so it cannot be a sample time.
    if (timestamp == 0) return ORV_E_TIMEDIFFZERO;
    // Durations are differences of sample times: a time before the last edge
    // would make them wrap or go negative.
    if (timestamp < std::max(onStart_, offStart_)) return ORV_E_TIMENOTINCREASING;
    onEdgeNow_ = offEdgeNow_ = 0;
    EventTimingBlock& b = *Results();
    const double on = values[0], off = values[kOffInput];
    if (!primed_) {
        FirstSample(values, timestamp, b);
    } else if (onEdgesOnly_) {
        idle_ = 0;
        current_ = onStart_ ? static_cast<int64_t>(timestamp - onStart_) : 0;
        if (onEdge_->Compare(on, previous_[0])) {
            state_ = 1;
            // Raised before EndPhase, whose mean divides by count - 1. An edge without an earlier
            // start closes nothing and just sets onStart_.
            ++b.onCount;
            if (onStart_) EndPhase(PhaseTime::kOn, current_, onStart_, b);
            onStart_ = timestamp;
            phase_.Begin(PhaseTime::kOn);
            current_ = 0;
            onEdgeNow_ = 1;
        }
        *newResult = 1;
    } else {
        // Both comparators are asked once, up front. The second block below also runs after the
        // first has switched to ON; offEdge is false then, so it merely leaves current_ at 0.
        const bool onEdge = onEdge_->Compare(on, previous_[0]);
        const bool offEdge = offEdge_->Compare(off, previous_[kOffInput]);
        if (!state_ || idle_) {
            current_ = idle_ ? 0 : static_cast<int64_t>(timestamp - offStart_);
            if (onEdge && !offEdge) {
                Begin(PhaseTime::kOn, timestamp, b);
                idle_ = 0;
                onEdgeNow_ = 1;
                // Begin has just set onStart_ and left offStart_ alone, so the difference is the
                // OFF time: OFF at 1000 and ON at 1600 give 600.
                if (offStart_) EndPhase(PhaseTime::kOff, static_cast<int64_t>(onStart_ - offStart_), offStart_, b);
            }
        }
        if (state_ || idle_) {
            current_ = idle_ ? 0 : static_cast<int64_t>(timestamp - onStart_);
            // A further ON edge restarts the running ON phase; this step still
            // shows the time from the old start.
            if (N == 2 && settings_.restart && !onEdgeNow_ && onEdge && !offEdge) {
                // No phase ends here, so counts and extremes stay. ON at 100, again at 400 and OFF
                // at 1000 book an ON duration of 600, not 900.
                onStart_ = timestamp;
                phase_.Begin(PhaseTime::kOn);
            }
            if (offEdge) {
                Begin(PhaseTime::kOff, timestamp, b);
                idle_ = 0;
                offEdgeNow_ = 1;
                onEdgeNow_ = 0;
                if (onStart_) EndPhase(PhaseTime::kOn, static_cast<int64_t>(offStart_ - onStart_), onStart_, b);
            }
        }
        *newResult = 1;
    }
    // Comes last because the edge comparisons above need the older sample. Skipped and refused
    // samples do not get here.
    std::copy(values, values + N, previous_);
    Publish(b, r);
    return S_OK;
}

template <uint32_t N>
HRESULT EventTimingAnalysis<N>::GetResults(const EventTimingResults& r) const noexcept {
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    Publish(*Results(), r);
    return S_OK;
}

template <uint32_t N>
void EventTimingAnalysis<N>::Publish(const EventTimingBlock& b, const EventTimingResults& r) const noexcept {
    // The published totals include the running phase, while the stored ones change when it ends or
    // is flushed. Minimum, maximum and mean cover finished phases.
    const bool runningOn = state_ && !idle_ && !onEdgeNow_;
    const bool runningOff = !state_ && !idle_ && !offEdgeNow_;
    *r.state = state_;
    *r.onCount = b.onCount;
    *r.current = current_;
    *r.minOn = b.minOn;
    *r.maxOn = b.maxOn;
    *r.meanOn = b.meanOn;
    *r.totalOn = b.totalOn + (runningOn ? phase_.Pending(PhaseTime::kOn, current_) : 0);
    *r.minOff = b.minOff;
    *r.maxOff = b.maxOff;
    *r.meanOff = b.meanOff;
    *r.totalOff = b.totalOff + (runningOff ? phase_.Pending(PhaseTime::kOff, current_) : 0);
    *r.minOnAt = minOnAt_;
    *r.maxOnAt = maxOnAt_;
    *r.minOffAt = minOffAt_;
    *r.maxOffAt = maxOffAt_;
}

// The template's members are defined in this source, so the variants in use are instantiated here
// for other sources to link against.
template class EventTimingAnalysis<1>;
template class EventTimingAnalysis<2>;

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

namespace {

constexpr char kCallbackName[] = "ParameterCallback";
constexpr uint32_t kCallbackNameSize = sizeof kCallbackName;  // 18: the terminating NUL counts

bool HasCallback(uint32_t id) noexcept { return id == kParaEventOffOperator || id == kParaEventOffThreshold; }

}  // namespace

// ---- 1Ch ----

std::span<const QxParamDef> CQxOrvEventTimingAnalysis_1Ch::Params() noexcept {
    using M = CQxOrvEventTimingAnalysis_1Ch;
    static constexpr auto kShared = EventTimingParams();
    static constexpr auto k = [] {
        std::array<QxParamDef, kShared.size() + 1> t{};
        std::copy(kShared.begin(), kShared.end(), t.begin());
        // Uses accessors instead of a plain field because a write also swaps the OFF code.
        t.back() = QxParams<M>::Access<&M::ReadOnEdgesOnly, &M::WriteOnEdgesOnly>(kParaEventOnEdgesOnly, 1)
            .Named("ON edges only", kQxParamU8);
        return t;
    }();
    return k;
}

HRESULT CQxOrvEventTimingAnalysis_1Ch::ReadOnEdgesOnly(uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(&m_onEdgesOnly, 1, length, buffer);
}

// Setting it parks the OFF code and selects ON edges only (code 0); clearing
// it brings the parked code back.
HRESULT CQxOrvEventTimingAnalysis_1Ch::WriteOnEdgesOnly(uint32_t, const void* data) noexcept {
    uint8_t flag;
    std::memcpy(&flag, data, 1);
    // Without this test, writing 1 twice would park the 0 that the first write put into m_offOp:
    // with code 4, m_savedOffOp would end at 0 and clearing the flag could not bring 4 back.
    if (flag == m_onEdgesOnly) return S_OK;
    m_onEdgesOnly = flag;
    if (flag) {
        m_savedOffOp = m_offOp;
        m_offOp = 0;
    } else {
        m_offOp = m_savedOffOp;
    }
    return Reconfigure();
}

HRESULT CQxOrvEventTimingAnalysis_1Ch::setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept {
    return SetChannelValue(1, value, size, type);
}

HRESULT CQxOrvEventTimingAnalysis_1Ch::ConfigureChannel(int16_t onOp, double onThreshold, int16_t offOp,
                                                        double offThreshold) noexcept {
    return ConfigureConditionPair(onOp, onThreshold, offOp, offThreshold);
}

HRESULT CQxOrvEventTimingAnalysis_1Ch::Configure(uint8_t initialState) noexcept {
    return RunConfigureStored(true, [&] { m_initialState = initialState; });
}

// size is capacity on entry and length on return. A null or short buffer gets the needed 18 with
// ORV_E_OUTPUTSIZE, so a first call can ask for the length; an id without a callback gives 0 and
// S_OK.
HRESULT CQxOrvEventTimingAnalysis_1Ch::getCallbackName(uint32_t parameterId, char* buffer, uint32_t* size) noexcept {
    if (!size) return ORV_E_NULLARG;
    if (!HasCallback(parameterId)) {
        *size = 0;
        return S_OK;
    }
    if (*size < kCallbackNameSize || !buffer) {
        *size = kCallbackNameSize;
        return ORV_E_OUTPUTSIZE;
    }
    std::memcpy(buffer, kCallbackName, kCallbackNameSize - 1);  // no NUL written
    *size = kCallbackNameSize;
    return S_OK;
}

HRESULT CQxOrvEventTimingAnalysis_1Ch::getCallbackNameBySymbol(const char* symbolName, char* buffer,
                                                               uint32_t* size) noexcept {
    uint32_t id = 0;
    if (symbolName && *symbolName) {
        // The comparison starts at the last dot, so the path before it does not matter. A null,
        // empty or unknown name keeps id 0 and still goes through getCallbackName.
        if (const char* dot = std::strrchr(symbolName, '.')) {
            if (std::strcmp(dot, ".ComparisonOperatorEdgeOff") == 0) id = kParaEventOffOperator;
            if (std::strcmp(dot, ".ThresholdEdgeOff") == 0) id = kParaEventOffThreshold;
        }
    }
    return getCallbackName(id, buffer, size);
}

// Builds the document off the cyclic road: only this allocates.
HRESULT CQxOrvEventTimingAnalysis_1Ch::getDynamicProperties(uint32_t parameterId, const char* callbackName,
                                                            char* buffer, uint32_t* size) noexcept {
    if (!HasCallback(parameterId)) return ORV_E_INVALIDVALUE;
    if (!callbackName) return ORV_E_MISSINGARG;
    if (std::strcmp(callbackName, kCallbackName) != 0) return ORV_E_INVALIDVALUE;
    if (!size) return ORV_E_NULLARG;
    pugi::xml_document doc;
    pugi::xml_node declaration = doc.append_child(pugi::node_declaration);
    declaration.append_attribute("version").set_value("1.0");
    declaration.append_attribute("encoding").set_value("UTF-8");
    // Hide is chosen while ON edges alone are timed, as the OFF operator and threshold are out of
    // use then.
    doc.append_child("DynamicProperties")
        .append_child("WBC_Usage")
        .text()
        .set(m_onEdgesOnly ? "Hide" : "Show");
    return XmlWriterBuffer::SaveDocument(doc, buffer, *size);
}

// ---- 2Ch ----

std::span<const QxParamDef> CQxOrvEventTimingAnalysis_2Ch::Params() noexcept {
    using M = CQxOrvEventTimingAnalysis_2Ch;
    static constexpr auto kShared = EventTimingParams();
    static constexpr auto k = [] {
        std::array<QxParamDef, kShared.size() + 1> t{};
        std::copy(kShared.begin(), kShared.end(), t.begin());
        t.back() = QxParams<M>::Field<&M::m_restart>(kParaEventRestart, kParamReconfigures).Named("restart");
        return t;
    }();
    return k;
}

HRESULT CQxOrvEventTimingAnalysis_2Ch::setChannelValue(uint32_t channel, const void* value, uint32_t size,
                                                       uint16_t type) noexcept {
    return SetChannelValue(channel, value, size, type);
}

HRESULT CQxOrvEventTimingAnalysis_2Ch::ConfigureChannel(uint32_t channel, int16_t op, double threshold) noexcept {
    return RunConfigureChannel([&] {
        // Tested before the assignments, so a bad channel number leaves both conditions alone.
        if (channel < 1 || channel > 2) return ORV_E_INPUTCHANNEL;
        // Input 1 carries the ON conditions, input 2 the OFF conditions.
        (channel == 1 ? m_op : m_offOp) = op;
        (channel == 1 ? m_threshold : m_offThreshold) = threshold;
        return CheckOperator(op);
    });
}

HRESULT CQxOrvEventTimingAnalysis_2Ch::Configure(uint8_t restart, uint8_t initialState) noexcept {
    return RunConfigureStored(true, [&] {
        m_restart = restart;
        m_initialState = initialState;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvEventTimingAnalysis_1Ch)
QX_DEFINE_CREATOR(CQxOrvEventTimingAnalysis_2Ch)
