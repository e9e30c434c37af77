/*
 * Counts ON and OFF edges in alternation, from one sample value or from two. Each Execute hands
 * the shared Step a NaN test, a way to ask both comparators and a way to store the sample; Step
 * passes the two answers to Count, which decides by the current state what is counted. The modules
 * further down turn parameters and channel numbers into the algorithm's Configure call. A
 * configuration has to succeed before a step can use the comparators.
 */
#include "qxorvantakernel/counting/orvedgecounteronoff.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

HRESULT EdgeCounterOnOff::ConfigureBoth(int16_t onOp, double onThreshold, bool repeatOn, int16_t offOp,
                                        double offThreshold, double tolerance) noexcept {
    onOp_ = onOp;
    onThreshold_ = onThreshold;
    repeatOn_ = repeatOn ? 1 : 0;
    offOp_ = offOp;
    offThreshold_ = offThreshold;
    tolerance_ = tolerance;
    // Refusal is the starting answer, and both codes are checked before either comparator is
    // dropped, so a bad pair leaves the old two in place.
    HRESULT hr = ORV_E_COMPAREOPERATOR;
    if (IsCompareOperator(onOp) && IsCompareOperator(offOp)) {
        on_.reset();
        off_.reset();
        hr = ReplaceEdge(on_, onOp, onThreshold, tolerance);
        if (QX_SUCCEEDED(hr)) hr = ReplaceEdge(off_, offOp, offThreshold, tolerance);
    }
    // Runs for a refused pair as well: the alternation starts afresh, while hasPrevious_ stays, so
    // the next sample needs no priming.
    firstEdge_ = 1;
    state_ = 0;
    return Settle(hr);
}

// At most one of the two rules counts a sample, since the first needs off to be false. For the
// firings ON, ON, OFF, OFF the counts end at 1 and 1, or at 2 and 1 with repeatOn_ set; the last
// OFF finds state_ at 0 and changes neither its count nor lastEdge.
void EdgeCounterOnOff::Count(bool on, bool off, uint64_t timestamp, OnOffBlock& b, const OnOffResults& r) noexcept {
    if (on && !off && (state_ == 0 || firstEdge_ || repeatOn_)) {
        ++b.onCount;
        b.lastEdge = timestamp;
        state_ = 1;
        firstEdge_ = 0;
        *r.onEdge = 1;
        *r.newResult = 1;
    }
    // With the state the ON rule left: both firing on one sample counts OFF only.
    if (off && (state_ == 1 || firstEdge_)) {
        // firstEdge_ lets an OFF edge open the sequence although state_ is 0; after that, an OFF
        // edge needs a counted ON edge before it.
        ++b.offCount;
        b.lastEdge = timestamp;
        state_ = 0;
        firstEdge_ = 0;
        *r.offEdge = 1;
        *r.newResult = 1;
    }
}

HRESULT EdgeCounterOnOff::GetResults(uint8_t* state, uint64_t* onCount, uint64_t* offCount,
                                     uint64_t* lastEdge) const noexcept {
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    Publish(*Results(), state, onCount, offCount, lastEdge);
    return S_OK;
}

HRESULT EdgeCounterOnOff::SetInitial(uint64_t onCount, uint64_t offCount) noexcept {
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    // Counting goes on from these values. state_ is untouched, so which kind of edge may count
    // next does not change.
    Results()->onCount = onCount;
    Results()->offCount = offCount;
    return S_OK;
}

void EdgeCounterOnOff::Reset() noexcept {
    if (OnOffBlock* b = Results()) *b = OnOffBlock{};
    hasPrevious_ = 0;
    previous_ = 0.0;
    previous2_ = 0.0;
    firstEdge_ = 1;
    state_ = 0;
}

HRESULT EdgeCounterOnOff_1Ch::Execute(double value, uint64_t timestamp, const OnOffResults& r) noexcept {
    return Step(
        IsNaN(value), timestamp, r,
        [&](bool& on, bool& off) {
            on = on_->Compare(value, previous_);
            off = off_->Compare(value, previous_);
        },
        [&] { previous_ = value; });
}

// A NaN on either input skips the sample for both, so previous_ and previous2_ come from the same
// step.
HRESULT EdgeCounterOnOff_2Ch::Execute(double onValue, double offValue, uint64_t timestamp,
                                      const OnOffResults& r) noexcept {
    return Step(
        IsNaN(onValue) || IsNaN(offValue), timestamp, r,
        [&](bool& on, bool& off) {
            on = on_->Compare(onValue, previous_);
            off = off_->Compare(offValue, previous2_);
        },
        [&] {
            previous_ = onValue;
            previous2_ = offValue;
        });
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

// ---------------------------------------------------------------------------
// One input
// ---------------------------------------------------------------------------
std::span<const QxParamDef> CQxOrvEdgeCounterOnOff_1Ch::Params() noexcept {
    static constexpr auto k = OnOffParams();
    return k;
}

HRESULT CQxOrvEdgeCounterOnOff_1Ch::Reconfigure() noexcept {
    return m_algorithm.Configure(m_op, m_threshold, m_offOp, m_offThreshold, m_tolerance);
}

HRESULT CQxOrvEdgeCounterOnOff_1Ch::setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept {
    // SetChannelValue numbers channels from 1; the same input is read back as Value(0).
    return SetChannelValue(1, value, size, type);
}

HRESULT CQxOrvEdgeCounterOnOff_1Ch::ConfigureChannel(int16_t onOp, double onThreshold, int16_t offOp,
                                                     double offThreshold) noexcept {
    return ConfigureConditionPair(onOp, onThreshold, offOp, offThreshold);
}

HRESULT CQxOrvEdgeCounterOnOff_1Ch::Configure() noexcept {
    // This module has no setting of its own to store, hence the empty step. The flag is true here,
    // where the two-input module passes false to keep its working values.
    return RunConfigureStored(true, [] {});
}

// ---------------------------------------------------------------------------
// Two inputs
// ---------------------------------------------------------------------------
std::span<const QxParamDef> CQxOrvEdgeCounterOnOff_2Ch::Params() noexcept {
    using M = CQxOrvEdgeCounterOnOff_2Ch;
    static constexpr auto kShared = OnOffParams();
    // Built at compile time: the shared entries first, then repeat ON in the extra last place. An
    // entry added to OnOffParams is picked up through size().
    static constexpr auto k = [] {
        std::array<QxParamDef, kShared.size() + 1> t{};
        for (size_t i = 0; i < kShared.size(); ++i) t[i] = kShared[i];
        t[kShared.size()] = QxParams<M>::Field<&M::m_repeatOn, &M::CheckStoredOperators<uint8_t>>(
            kParaRepeatOn, kParamReconfigures).Named("repeat ON");
        return t;
    }();
    return k;
}

HRESULT CQxOrvEdgeCounterOnOff_2Ch::Reconfigure() noexcept {
    return m_algorithm.Configure(m_op, m_threshold, m_repeatOn != 0, m_offOp, m_offThreshold, m_tolerance);
}

HRESULT CQxOrvEdgeCounterOnOff_2Ch::setChannelValue(uint32_t channel, const void* value, uint32_t size,
                                                    uint16_t type) noexcept {
    return SetChannelValue(channel, value, size, type);
}

HRESULT CQxOrvEdgeCounterOnOff_2Ch::ConfigureChannel(uint32_t channel, int16_t op, double threshold) noexcept {
    return RunConfigureChannel([&] {
        // Checked before anything is written, so a bad channel number changes neither condition.
        if (channel < 1 || channel > 2) return ORV_E_INPUTCHANNEL;
        // Input 1 carries the ON condition, input 2 the OFF condition.
        (channel == 1 ? m_op : m_offOp) = op;
        (channel == 1 ? m_threshold : m_offThreshold) = threshold;
        return CheckOperator(op);
    });
}

// Keeps the working values: a sample must still be newer than the last one.
HRESULT CQxOrvEdgeCounterOnOff_2Ch::Configure(bool repeatOn) noexcept {
    return RunConfigureStored(false, [&] { m_repeatOn = repeatOn ? 1 : 0; });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvEdgeCounterOnOff_1Ch)
QX_DEFINE_CREATOR(CQxOrvEdgeCounterOnOff_2Ch)
