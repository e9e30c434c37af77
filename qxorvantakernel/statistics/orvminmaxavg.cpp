/*
 * Feeds each sample of one signal into a state block and a cascaded mean. Step restarts on a new
 * unit, rescales on a new exponent, updates the extremes, adds to the mean and copies the mean's
 * levels back, so that the block can be continued from. UseBlock must supply a block before Reset,
 * Step or Results can work. The cycle and Call share Step and differ in where the time comes from
 * and how results are handed out.
 */
#include "qxorvantakernel/statistics/orvminmaxavg.h"

#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/handout.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::ScaleByPowerOfTen;

void MinMaxAvg_1Ch::UseBlock(MinMaxAvgBlock* block) noexcept {
    block_ = block;
    if (!block) return;
    bool nonEmpty = false;
    // The block has no flag for being empty, so hasValues_ is taken from the loaded mean. With
    // samples in it, the next Step compares against the block's extremes instead of overwriting
    // them.
    if (QX_SUCCEEDED(mean_.SetState(block->sums, 6, block->counts, 6, &nonEmpty))) hasValues_ = nonEmpty ? 1 : 0;
}

HRESULT MinMaxAvg_1Ch::Reset() noexcept {
    if (!block_) return ORV_E_NORESULTBLOCK;
    // This clears unit and exponent too, and the memory is the caller's when a block was handed
    // in.
    std::memset(block_, 0, sizeof *block_);
    average_ = 0.0;
    hasValues_ = 0;
    if (mean_.IsInitialized()) mean_.Reset();
    return S_OK;
}

HRESULT MinMaxAvg_1Ch::Results(MinMaxAvgResults* out) const noexcept {
    if (!block_) return ORV_E_NORESULTBLOCK;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    const MinMaxAvgBlock& b = *block_;
    *out = MinMaxAvgResults{b.minimum, b.maximum, average_, b.minimumTime, b.maximumTime, b.exponent, b.unit};
    return S_OK;
}

HRESULT MinMaxAvg_1Ch::Step(double x, uint64_t t, int32_t e, uint32_t u, uint8_t* newValue, MinMaxAvgResults* out,
                            bool* wrote) noexcept {
    *newValue = 0;
    *wrote = false;
    if (!block_) return ORV_E_NORESULTBLOCK;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (QxOrvantaKernelQxCom::IsNaN(x)) {
        *wrote = true;
        // A NaN leaves the state as it is and repeats the current results with *newValue 0; its
        // time, unit and exponent are not looked at.
        return Results(out);
    }
    MinMaxAvgBlock& b = *block_;
    if (u != b.unit) {
        Reset();
        // Reset has just zeroed the whole block, so the new unit can only be stored after it.
        b.unit = u;
    }
    if (t == 0) return ORV_E_TIMEDIFFZERO;
    HRESULT hr = S_OK;
    if (e != b.exponent) {
        if (hasValues_) {
            // Extremes and sums must share the new exponent before x is compared with or added to
            // them. The scaled sums are then loaded back into the mean, with the counts unchanged.
            for (double& s : b.sums) ScaleByPowerOfTen(&s, b.exponent, e);
            ScaleByPowerOfTen(&b.minimum, b.exponent, e);
            ScaleByPowerOfTen(&b.maximum, b.exponent, e);
            bool nonEmpty = false;
            hr = mean_.SetState(b.sums, 6, b.counts, 6, &nonEmpty);
        }
        b.exponent = e;
    }
    if (QX_SUCCEEDED(hr)) {
        if (!hasValues_) {
            hasValues_ = 1;
            // The first sample sets both extremes. Compared with the zeros of a cleared block, a
            // first value of 5 would leave the minimum at 0.
            b.minimum = b.maximum = x;
            b.minimumTime = b.maximumTime = t;
        } else {
            // Equal values move the time to the newer sample.
            if (x <= b.minimum) {
                b.minimum = x;
                b.minimumTime = t;
            }
            if (x >= b.maximum) {
                b.maximum = x;
                b.maximumTime = t;
            }
        }
        hr = mean_.Add(x, &average_);
        if (QX_SUCCEEDED(hr)) {
            // The copies below take the size of the block's arrays, so a mean with another number
            // of levels must be refused before them.
            if (mean_.Levels() != 6) {
                hr = ORV_E_INPUTRANGE;
            } else {
                std::memcpy(b.sums, mean_.Sums(), sizeof b.sums);
                std::memcpy(b.counts, mean_.Counts(), sizeof b.counts);
            }
        }
    }
    // A sample that could not be taken whole makes no new value.
    *newValue = QX_SUCCEEDED(hr) ? 1 : 0;
    // The clamped value is kept in average_, so Results repeats it: with extremes 2 and 4, an
    // average of 4.001 becomes 4.
    if (b.minimum > average_) average_ = b.minimum;
    if (average_ > b.maximum) average_ = b.maximum;
    *out = MinMaxAvgResults{b.minimum, b.maximum, average_, b.minimumTime, b.maximumTime, b.exponent, b.unit};
    *wrote = true;
    return hr;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

using QxOrvantaLibrary::MinMaxAvgBlock;
using QxOrvantaLibrary::MinMaxAvgResults;

CQxOrvMinMaxAvg_1Ch::CQxOrvMinMaxAvg_1Ch() noexcept {
    // Without memory the module has no block: steps answer 0xA2043008.
    if (m_block.AllocateOwn(sizeof(MinMaxAvgBlock))) m_algorithm.UseBlock(m_block.As<MinMaxAvgBlock>());
    m_algorithm.Reset();
    m_initialized = m_configured = 1;
}

std::span<const QxParamDef> CQxOrvMinMaxAvg_1Ch::Params() noexcept {
    using M = CQxOrvMinMaxAvg_1Ch;
    using P = QxParams<M>;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::CallerBlock<&M::m_block, 8, &M::BlockChanged>().Named("state block"),
    };
    return k;
}

// The mean continues from the handed-in block; the average follows at the next sample.
HRESULT CQxOrvMinMaxAvg_1Ch::BlockChanged() noexcept {
    m_algorithm.UseBlock(m_block.As<MinMaxAvgBlock>());
    return S_OK;
}

HRESULT CQxOrvMinMaxAvg_1Ch::OnReset() noexcept {
    ClearOutputs();
    return m_algorithm.Reset();
}

// Refreshes the results but leaves newValue in area 1 as it was.
HRESULT CQxOrvMinMaxAvg_1Ch::OnDisabled() noexcept { return m_algorithm.Results(&Out().results); }

HRESULT CQxOrvMinMaxAvg_1Ch::CycleStep() noexcept {
    MinMaxAvgOutputs& out = Out();
    bool wrote = false;
    return m_algorithm.Step(Value(0), InputTime(), Exponent(0), UnitWord(0), &out.newValue, &out.results, &wrote);
}

HRESULT CQxOrvMinMaxAvg_1Ch::Call(uint64_t time, uint8_t* newValue, double* minimum, double* maximum,
                                  double* average, uint64_t* minimumTime, uint64_t* maximumTime, int32_t* exponent,
                                  uint32_t* unit) noexcept {
    return RunCall("Call", newValue, [&] {
        if (!QxOrvantaLibrary::AllGiven(newValue, minimum, maximum, average, minimumTime, maximumTime, exponent, unit)) return ORV_E_NULLARG;
        MinMaxAvgResults r{};
        bool wrote = false;
        const HRESULT hr = m_algorithm.Step(Value(0), time, Exponent(0), UnitWord(0), newValue, &r, &wrote);
        // A refused sample, such as one with time 0, leaves wrote false and the caller's result
        // variables unchanged; a NaN still hands out results.
        if (wrote) QxOrvantaLibrary::HandOutTo(r, minimum, maximum, average, minimumTime, maximumTime, exponent, unit);
        return hr;
    });
}

HRESULT CQxOrvMinMaxAvg_1Ch::getResults(double* minimum, double* maximum, double* average, uint64_t* minimumTime,
                                        uint64_t* maximumTime, int32_t* exponent, uint32_t* unit) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!QxOrvantaLibrary::AllGiven(minimum, maximum, average, minimumTime, maximumTime, exponent, unit)) return ORV_E_NULLARG;
        MinMaxAvgResults r{};
        const HRESULT hr = m_algorithm.Results(&r);
        if (QX_SUCCEEDED(hr)) QxOrvantaLibrary::HandOutTo(r, minimum, maximum, average, minimumTime, maximumTime, exponent, unit);
        return hr;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvMinMaxAvg_1Ch)
