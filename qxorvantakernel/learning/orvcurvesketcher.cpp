/*
 * Finds the maxima and minima of a signal, and on request its inflection points, one sample at a
 * time, keeping the last value and time and a count of each. The template detector holds the
 * running state; CurveSketcher_1Ch keeps NaN samples and non-finite settings away from it and
 * holds a copy of its results; the module class adds parameters and null checks. A sample passes
 * from Call through Execute to Step, and the results come back through Copy and Write. Step
 * refuses samples until Configure has succeeded. An extremum is reported late, once the signal has
 * moved back by more than the hysteresis, but with the time of the extremum itself.
 */
#include "qxorvantakernel/learning/orvcurvesketcher.h"

#include <cmath>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxML {

using QxOrvantaLibrary::LIB_E_NOTINITIALIZED;
using QxOrvantaLibrary::LIB_E_OUTPUTTOOLONG;
using QxOrvantaLibrary::LibraryResult;

namespace {

// By comparisons, so a NaN has no sign.
template <class T>
int32_t Sign(T v) noexcept {
    return (v > T(0)) - (v < T(0));
}
}  // namespace

// Clears the findings and the running state but not the hystereses or the flags that say the
// detector is configured, so sampling can go on without another Configure.
template <class T>
void CurveSketcher<T>::Restart() noexcept {
    valueReference_ = candidateValue_ = previousValue_ = slopeReference_ = T(0);
    // Direction 0 matches a sample equal to the reference, so while a signal has not moved since
    // its start, the reference time follows the newest sample.
    valueDirection_ = 0;
    slopeDirection_ = kNoDirection;
    referenceTime_ = candidateTime_ = 0;
    slopeStarted_ = valueStarted_ = false;
    // The three arrays share one numbering: slot 0 is the minimum, 1 the maximum, 2 the inflection
    // point.
    values_ = {};
    times_ = {};
    counts_ = {};
    inflectionSlope_ = T(0);
}

template <class T>
LibraryResult CurveSketcher<T>::Configure(T h1, bool inflection, T h2) noexcept {
    // Only the first configuration checks the signs.
    if (!initialised_) {
        if (h1 < T(0) || h2 < T(0)) return LibraryResult(kLibBadHysteresis);
        // Runs on the first accepted configuration only. A later one changes the settings under a
        // running detector, which keeps its references, directions and counts.
        Restart();
        initialised_ = true;
    }
    extremumHysteresis_ = h1;
    inflectionHysteresis_ = h2;
    inflection_ = inflection;
    configured_ = true;
    return LibraryResult();
}

template <class T>
void CurveSketcher<T>::Reset() noexcept {
    if (initialised_) Restart();
}

template <class T>
LibraryResult CurveSketcher<T>::Step(T x, uint64_t t) noexcept {
    if (!configured_) return LibraryResult(LIB_E_NOTINITIALIZED);
    // Must run before previousValue_ takes x, or each slope would be 0. The first sample has no
    // predecessor and gives no slope.
    if (inflection_ && valueStarted_) {
        // The slope is a difference per sample, not per unit of time.
        const T s = x - previousValue_;
        const T r = slopeReference_;
        const int32_t d = Sign(s - r);
        const T m = std::fabs(r - s);
        const bool beyond = m > inflectionHysteresis_;
        // A turn counts only when the slope moves against its direction by more than h2. With h2 =
        // 0.5 and samples 0, 1, 3, 4 the slopes are 1, 2, 1: the last is 1 below the reference 2,
        // so the point stored is value 3 with slope 2, the sample that ended the steepest step.
        if (slopeStarted_ && d != slopeDirection_ && beyond) {
            // Only a turn of the steepest rise or fall is an inflection point.
            if (slopeDirection_ == Sign(r)) {
                values_[2] = candidateValue_;
                times_[2] = candidateTime_;
                inflectionSlope_ = r;
                ++counts_[2];
            }
            slopeDirection_ = d;
        }
        // The candidate follows a slope that goes on in its direction, and starts afresh after a
        // turn. A smaller change against the direction leaves it, so slow drift adds up against
        // the same reference.
        if (slopeDirection_ == d || beyond) {
            candidateValue_ = x;
            slopeReference_ = s;
            candidateTime_ = t;
        }
        slopeStarted_ = true;
    }
    // Kept even with inflection detection off, so that switching it on later finds a valid
    // predecessor.
    previousValue_ = x;
    const int32_t e = Sign(x - valueReference_);
    // The signal goes on in its direction: the reference moves along and stays the most extreme
    // sample so far. A plateau after a rise or fall has sign 0 and does not come here, so the
    // extremum keeps the time of its first sample.
    if (valueStarted_ && valueDirection_ == e) {
        valueReference_ = x;
        referenceTime_ = t;
    } else {
        const T move = std::fabs(valueReference_ - x);
        // With h1 = 1 and samples 0, 3, 2.5, 1: 3 stores 0 as a minimum, since the first move also
        // closes the starting reference; 2.5 is only 0.5 back and changes nothing; 1 is 2 back and
        // stores 3 as a maximum.
        if (valueStarted_ && move > extremumHysteresis_) {
            if (e < 0) {
                values_[1] = valueReference_;
                times_[1] = referenceTime_;
                ++counts_[1];
            } else if (e > 0) {
                values_[0] = valueReference_;
                times_[0] = referenceTime_;
                ++counts_[0];
            }
            valueDirection_ = e;
        }
        // Only a move within h1 against the direction keeps the reference: a
        // move that is no number (two equal infinities) takes the new sample.
        if (valueDirection_ == e || !(move <= extremumHysteresis_)) {
            valueReference_ = x;
            referenceTime_ = t;
        }
    }
    valueStarted_ = true;
    return LibraryResult();
}

template <class T>
LibraryResult CurveSketcher<T>::GetResults(std::span<T> values, std::span<uint64_t> times, std::span<uint64_t> counts,
                                           std::span<T> slope) const noexcept {
    if (!configured_) return LibraryResult(LIB_E_NOTINITIALIZED);
    // Checked before anything is written, so a refused call leaves the outputs as they were.
    if (values.size() < 3 || times.size() < 3 || counts.size() < 3 || slope.empty())
        return LibraryResult(LIB_E_OUTPUTTOOLONG);
    for (size_t k = 0; k < 3; ++k) {
        values[k] = values_[k];
        times[k] = times_[k];
        counts[k] = counts_[k];
    }
    slope[0] = inflectionSlope_;
    return LibraryResult();
}

// The member bodies above are in this source file, so a further value type needs its own
// instantiation here.
template class CurveSketcher<double>;

}  // namespace QxML

namespace QxOrvantaLibrary {

// A NaN would pass the detector's sign check, as comparisons with it are false, and then no move
// would exceed it; no finite move exceeds an infinite one either. The sign is not judged here.
HRESULT CurveSketcher_1Ch::CheckHysteresis(double h) noexcept {
    return QxOrvantaKernelQxCom::IsFinite(h) ? S_OK : LibraryCodeToResult(QxML::kLibBadHysteresis);
}

HRESULT CurveSketcher_1Ch::Configure(double h1, bool inflection, double h2) noexcept {
    // Refused in every phase, and a running detector keeps its settings and its flags.
    const double h[] = {h1, h2};
    if (!QxOrvantaKernelQxCom::AllFinite(h)) return LibraryCodeToResult(QxML::kLibBadHysteresis);
    extremumHysteresis_ = h1;
    inflection_ = inflection;
    inflectionHysteresis_ = h2;
    const HRESULT hr = LibraryCodeToResult(detector_.Configure(h1, inflection, h2).code);
    configured_ = initialized_ = QX_FAILED(hr) ? 0 : 1;
    return hr;
}

// Clears the detector and the copies together, so that Write cannot hand out findings from before
// the reset. Settings and configured flags stay.
void CurveSketcher_1Ch::Reset() noexcept {
    detector_.Reset();
    values_ = {};
    times_ = {};
    counts_ = {};
    slope_ = {};
}

LibraryResult CurveSketcher_1Ch::Copy() noexcept { return detector_.GetResults(values_, times_, counts_, slope_); }

// Writes through all ten pointers unchecked; Call and getResults refuse null ones first.
void CurveSketcher_1Ch::Write(const CurveResultsOut& out) const noexcept {
    *out.maxValue = values_[1];
    *out.maxTime = times_[1];
    *out.maxCount = counts_[1];
    *out.minValue = values_[0];
    *out.minTime = times_[0];
    *out.minCount = counts_[0];
    *out.inflectionValue = values_[2];
    *out.inflectionSlope = slope_[0];
    *out.inflectionTime = times_[2];
    *out.inflectionCount = counts_[2];
}

HRESULT CurveSketcher_1Ch::GetResults(const CurveResultsOut& out) noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    Copy();
    Write(out);
    return S_OK;
}

// Flattened: the detector's step and copy inline into the step.
[[gnu::flatten]] HRESULT CurveSketcher_1Ch::Execute(double value, uint64_t timestamp, uint8_t* newResult,
                                                    const CurveResultsOut& out) noexcept {
    *newResult = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    // A NaN is no sample: the detector never sees it.
    if (QxOrvantaKernelQxCom::IsNaN(value)) return GetResults(out);
    // Stays the answer when the detector itself is not configured.
    LibraryResult r(LIB_E_NOTINITIALIZED);
    if (detector_.IsConfigured()) {
        r = detector_.Step(value, timestamp);
        if (r.Ok()) r = Copy();
    }
    // The flag is 1 for each sample taken, whether or not it closed an extremum; a new finding
    // shows in the counts. After a failure the outputs get the copies as they stand.
    const HRESULT hr = LibraryCodeToResult(r.code);
    *newResult = QX_FAILED(hr) ? 0 : 1;
    Write(out);
    return hr;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

CQxOrvCurveSketcher_1Ch::CQxOrvCurveSketcher_1Ch() noexcept {
    m_algorithm.Reset();
    m_initialized = 1;
}

std::span<const QxParamDef> CQxOrvCurveSketcher_1Ch::Params() noexcept {
    using M = CQxOrvCurveSketcher_1Ch;
    using P = QxParams<M>;
    // Static, because the returned span points into it. Both hystereses name CheckHysteresis,
    // which Configure applies too.
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_h1, &M::CheckHysteresis>(kParaExtremumHysteresis, kParamReconfigures | kParamExactF64)
            .Named("extremum hysteresis"),
        P::Field<&M::m_inflection>(kParaInflectionDetection, kParamReconfigures).Named("inflection detection"),
        P::Field<&M::m_h2, &M::CheckHysteresis>(kParaInflectionHysteresis, kParamReconfigures | kParamExactF64)
            .Named("inflection hysteresis"),
    };
    return k;
}

HRESULT CQxOrvCurveSketcher_1Ch::OnReset() noexcept {
    ClearOutputs();
    m_algorithm.Reset();
    return S_OK;
}

HRESULT CQxOrvCurveSketcher_1Ch::setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept {
    return SetChannelValue(1, data, size, type);
}

HRESULT CQxOrvCurveSketcher_1Ch::Call(uint64_t timestamp, bool* newResult, double* maxValue, uint64_t* maxTime,
                                      uint64_t* maxCount, double* minValue, uint64_t* minTime, uint64_t* minCount,
                                      double* inflectionValue, double* inflectionSlope, uint64_t* inflectionTime,
                                      uint64_t* inflectionCount) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        // Filled by position from pointers of only two types, so two swapped entries would still
        // compile. Building it before the null check is harmless, as only the pointers are copied.
        const QxOrvantaLibrary::CurveResultsOut out{maxValue,        maxTime,         maxCount,       minValue,
                                                    minTime,         minCount,        inflectionValue,
                                                    inflectionSlope, inflectionTime,  inflectionCount};
        if (!newResult || !maxValue || !maxTime || !maxCount || !minValue || !minTime || !minCount ||
            !inflectionValue || !inflectionSlope || !inflectionTime || !inflectionCount)
            return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), timestamp, flag, out);
    });
}

HRESULT CQxOrvCurveSketcher_1Ch::getResults(double* maxValue, uint64_t* maxTime, uint64_t* maxCount,
                                            double* minValue, uint64_t* minTime, uint64_t* minCount,
                                            double* inflectionValue, double* inflectionSlope,
                                            uint64_t* inflectionTime, uint64_t* inflectionCount) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!maxValue || !maxTime || !maxCount || !minValue || !minTime || !minCount || !inflectionValue ||
            !inflectionSlope || !inflectionTime || !inflectionCount)
            return ORV_E_NULLARG;
        return m_algorithm.GetResults({maxValue, maxTime, maxCount, minValue, minTime, minCount, inflectionValue,
                                       inflectionSlope, inflectionTime, inflectionCount});
    });
}

HRESULT CQxOrvCurveSketcher_1Ch::Configure(double h1, bool inflection, double h2) noexcept {
    return RunConfigureStored(true, [&] {
        // Not stored: the settings in force stay readable and in use.
        if (HRESULT hr = CheckHysteresis(h1); QX_FAILED(hr)) return hr;
        if (HRESULT hr = CheckHysteresis(h2); QX_FAILED(hr)) return hr;
        // Both values have passed by now, so a refused h2 cannot leave a new h1 beside the old h2.
        m_h1 = h1;
        m_inflection = inflection ? 1 : 0;
        m_h2 = h2;
        return S_OK;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvCurveSketcher_1Ch)
