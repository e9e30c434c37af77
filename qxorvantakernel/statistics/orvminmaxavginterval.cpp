/*
 * Cuts the samples of one signal into time intervals and reports minimum, maximum and average of
 * the last finished one. Step gathers the running values; a sample at or past the end moves them
 * to the last values, sets *newValue and opens the next interval itself. Intervals close on
 * samples alone, so without new ones the old results stay. Configure with a nonzero length must
 * come before Step and Results.
 */
#include "qxorvantakernel/statistics/orvminmaxavginterval.h"

#include <array>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/handout.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::ScaleByPowerOfTen;

// A length of 0 is stored and the state cleared as well, but the configured flag stays off, so
// Step and Results refuse until a nonzero length arrives.
HRESULT MinMaxAvgInterval_1Ch::Configure(uint64_t length) noexcept {
    if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
    length_ = length;
    Reset();
    configured_ = length != 0 ? 1 : 0;
    return length != 0 ? S_OK : ORV_E_CONFIGZERO;
}

HRESULT MinMaxAvgInterval_1Ch::Reset() noexcept {
    if (!IsInitialized()) return ORV_E_NOTCONFIGURED;
    // Start 0 means that no interval is open; the next sample's time then becomes the start. The
    // length and the configured flag survive, so sampling can go on at once.
    start_ = elapsed_ = 0;
    runMin_ = runMax_ = runAvg_ = 0.0;
    runMinTime_ = runMaxTime_ = 0;
    hasValues_ = 0;
    lastMin_ = lastMax_ = lastAvg_ = 0.0;
    lastMinTime_ = lastMaxTime_ = 0;
    exponent_ = 0;
    unit_ = 0;
    return mean_.Reset();
}

// The values come from the last finished interval, zeros before the first one ends, while elapsed_
// belongs to the running one.
HRESULT MinMaxAvgInterval_1Ch::Results(IntervalResults* out) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    *out = IntervalResults{lastMin_, lastMax_, lastAvg_, lastMinTime_, lastMaxTime_, elapsed_, exponent_, unit_};
    return S_OK;
}

HRESULT MinMaxAvgInterval_1Ch::Rescale(int32_t e) noexcept {
    HRESULT hr = S_OK;
    if (hasValues_) {
        // A fixed copy: a step allocates nothing.
        std::array<double, Mean<double>::kLevels> sums{};
        std::array<double, Mean<double>::kLevels> counts{};
        const size_t levels = mean_.Levels();
        // Checked before the fixed arrays are filled and before exponent_ changes, so a refusal
        // leaves values and exponent matching.
        if (levels != sums.size()) return ORV_E_INPUTRANGE;
        for (size_t k = 0; k < levels; ++k) {
            sums[k] = mean_.Sums()[k];
            counts[k] = mean_.Counts()[k];
            ScaleByPowerOfTen(&sums[k], exponent_, e);
        }
        bool nonEmpty = false;
        hr = mean_.SetState(sums.data(), levels, counts.data(), levels, &nonEmpty);
        hasValues_ = nonEmpty ? 1 : 0;
        for (double* v : {&runMin_, &runMax_, &lastMin_, &lastMax_, &lastAvg_}) ScaleByPowerOfTen(v, exponent_, e);
    }
    exponent_ = e;
    return hr;
}

HRESULT MinMaxAvgInterval_1Ch::Step(double x, uint64_t t, int32_t e, uint32_t u, uint8_t* newValue,
                                    IntervalResults* out, bool* wrote) noexcept {
    *newValue = 0;
    *wrote = false;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    *wrote = true;
    // A NaN repeats the results and cannot close an interval, even when its time lies past the
    // end.
    if (QxOrvantaKernelQxCom::IsNaN(x)) return Results(out);
    if (u != unit_) {
        Reset();
        unit_ = u;
    }
    if (e != exponent_) {
        const HRESULT hr = Rescale(e);
        if (QX_FAILED(hr)) {
            Results(out);
            return hr;
        }
    }
    if (start_ == 0) start_ = t;
    // Saturating: a length near 2^64 never wraps into closing every interval.
    const uint64_t end = start_ + length_ < start_ ? UINT64_MAX : start_ + length_;
    // The end is exclusive: with length 100 and start 1000, a sample at 1099 still belongs to the
    // interval and one at 1100 closes it.
    if (end <= t) {
        lastMin_ = runMin_;
        lastMax_ = runMax_;
        lastAvg_ = runAvg_;
        lastMinTime_ = runMinTime_;
        lastMaxTime_ = runMaxTime_;
        *newValue = 1;
        // The closing sample belongs to the new interval: the cleared flag makes it seed the
        // extremes below, and the emptied mean takes it as its first value.
        hasValues_ = 0;
        mean_.Reset();
        // The next interval starts at the closing sample, not at the computed end: if that sample
        // comes at 1350, the start is 1350, not 1100.
        start_ = t;
    }
    if (!hasValues_) {
        hasValues_ = 1;
        runMin_ = runMax_ = x;
        runMinTime_ = runMaxTime_ = t;
    } else {
        // Equal values count as newer extremes: 3 at time 10 and again at 20 reports time 20.
        if (x <= runMin_) {
            runMin_ = x;
            runMinTime_ = t;
        }
        if (x >= runMax_) {
            runMax_ = x;
            runMaxTime_ = t;
        }
    }
    const HRESULT hr = mean_.Add(x, &runAvg_);
    // A time before the start gives 0 instead of a wrapped unsigned difference; a closing sample
    // gives 0 too, since start_ has just become t.
    elapsed_ = t > start_ ? t - start_ : 0;
    Results(out);
    return hr;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

using QxOrvantaLibrary::IntervalResults;

std::span<const QxParamDef> CQxOrvMinMaxAvgInterval_1Ch::Params() noexcept {
    using M = CQxOrvMinMaxAvgInterval_1Ch;
    using P = QxParams<M>;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_length, &M::CheckLength>(kParaIntervalLength, kParamReconfigures).Named("interval length"),
    };
    return k;
}

HRESULT CQxOrvMinMaxAvgInterval_1Ch::OnReset() noexcept {
    ClearOutputs();
    return m_algorithm.Reset();
}

HRESULT CQxOrvMinMaxAvgInterval_1Ch::OnDisabled() noexcept { return m_algorithm.Results(&Out().results); }

HRESULT CQxOrvMinMaxAvgInterval_1Ch::CycleStep() noexcept {
    IntervalOutputs& out = Out();
    bool wrote = false;
    return m_algorithm.Step(Value(0), InputTime(), Exponent(0), UnitWord(0), &out.newValue, &out.results, &wrote);
}

HRESULT CQxOrvMinMaxAvgInterval_1Ch::Call(uint64_t time, uint8_t* newValue, double* minimum, double* maximum,
                                          double* average, uint64_t* minimumTime, uint64_t* maximumTime,
                                          uint64_t* elapsed, int32_t* exponent, uint32_t* unit) noexcept {
    return RunCall("Call", newValue, [&] {
        if (!QxOrvantaLibrary::AllGiven(newValue, minimum, maximum, average, minimumTime, maximumTime, elapsed, exponent, unit)) return ORV_E_NULLARG;
        IntervalResults r{};
        bool wrote = false;
        const HRESULT hr = m_algorithm.Step(Value(0), time, Exponent(0), UnitWord(0), newValue, &r, &wrote);
        // Step leaves wrote false only when the algorithm is not configured; the caller's result
        // variables then keep their contents.
        if (wrote) QxOrvantaLibrary::HandOutTo(r, minimum, maximum, average, minimumTime, maximumTime, elapsed, exponent, unit);
        return hr;
    });
}

HRESULT CQxOrvMinMaxAvgInterval_1Ch::getResults(double* minimum, double* maximum, double* average,
                                                uint64_t* minimumTime, uint64_t* maximumTime, uint64_t* elapsed,
                                                int32_t* exponent, uint32_t* unit) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!QxOrvantaLibrary::AllGiven(minimum, maximum, average, minimumTime, maximumTime, elapsed, exponent, unit)) return ORV_E_NULLARG;
        IntervalResults r{};
        const HRESULT hr = m_algorithm.Results(&r);
        if (QX_SUCCEEDED(hr)) QxOrvantaLibrary::HandOutTo(r, minimum, maximum, average, minimumTime, maximumTime, elapsed, exponent, unit);
        return hr;
    });
}

HRESULT CQxOrvMinMaxAvgInterval_1Ch::Configure(uint64_t length) noexcept {
    return RunConfigureStored(true, [&]() -> HRESULT {
        // Refusing before the assignment keeps the stored length as it was.
        if (!m_algorithm.IsInitialized()) return ORV_E_NOTINITIALIZED;
        m_length = length;
        return S_OK;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvMinMaxAvgInterval_1Ch)
