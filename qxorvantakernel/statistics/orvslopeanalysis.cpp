/*
 * Sets up, clears and exposes a slope computed over a ring of timed samples. Values sit in window_
 * and their times in times_, slot for slot, so both must have the same length before a step runs.
 * Results and extremes live in a record inside the module's block, which the algorithm holds only
 * by reference. The module methods fill a local result first and hand it out on success.
 */
#include "qxorvantakernel/statistics/orvslopeanalysis.h"

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/handout.h"

namespace QxOrvantaLibrary {

SlopeAnalysis_1Ch::SlopeAnalysis_1Ch(QxOrvantaKernelQxCom::QxCallerBlock& record) noexcept : record_(record) {
    // The module's constructor calls Reset right after this, and Reset refuses without a record.
    record_.AllocateOwn(sizeof(SlopeRecord));
}

HRESULT SlopeAnalysis_1Ch::Configure(uint32_t window) noexcept {
    // Cleared first, so each early return below leaves Execute refusing samples instead of using
    // rings of unequal length.
    configured_ = initialized_ = 0;
    // 64-bit: window + 1 must not wrap.
    const uint64_t length = static_cast<uint64_t>(window) + 1;
    // A slope over window steps needs one sample more: window 2 gives a ring of 3, and newest
    // minus oldest spans two steps.
    if (window == 0 || length > MovingWindow::kMaxCapacity) return ORV_E_WINDOWZERO;
    try {
        times_.assign(static_cast<uint32_t>(length), 0);
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    const HRESULT hr = window_.Configure(static_cast<uint32_t>(length), MovingWindow::Terms::kNone, false);
    if (QX_FAILED(hr)) return hr;
    length_ = static_cast<uint32_t>(length);
    // Makes Execute treat the next sample as a change of unit, which clears the old extremes.
    unitSet_ = 0;
    configured_ = initialized_ = 1;
    return S_OK;
}

HRESULT SlopeAnalysis_1Ch::Reset() noexcept {
    // Tested before anything is cleared, so a refusal leaves ring and times as they were.
    SlopeRecord* r = Record();
    if (!r) return ORV_E_NORESULTBLOCK;
    window_.Clear();
    for (uint64_t& t : times_) t = 0;
    *r = SlopeRecord{};
    unitSet_ = 0;
    return S_OK;
}

void SlopeAnalysis_1Ch::RecordReplaced() noexcept {
    // The record's unit is the input's per second; adding the second back gives the input unit. A
    // matching sample can then continue with the record's extremes instead of clearing them.
    if (const SlopeRecord* r = Record())
        inputUnit_ = QxOrvantaKernelQxCom::UnitWordSum(r->results.unit, QxOrvantaKernelQxCom::kUnitSecond);
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvSlopeAnalysis_1Ch::Params() noexcept {
    using M = CQxOrvSlopeAnalysis_1Ch;
    using P = QxParams<M>;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::CallerBlock<&M::m_record, kRecordParamBytes, &M::RecordReplaced>().Named("result record"),
        P::Field<&M::m_window, &M::CheckWindow>(kParaSlopeWindow, kParamReconfigures).Named("window length"),
    };
    return k;
}

HRESULT CQxOrvSlopeAnalysis_1Ch::Call(uint64_t time, bool* newValue, double* slope, double* minimum, double* maximum,
                                      double* valueDifference, int64_t* timeDifference, uint64_t* slopeTime,
                                      uint64_t* minimumTime, uint64_t* maximumTime, int32_t* exponent,
                                      uint32_t* unit) noexcept {
    // Execute stores only 0 or 1 through this pointer, both valid for a bool.
    auto* flag = reinterpret_cast<uint8_t*>(newValue);
    return RunCall("Call", flag, [&] {
        if (!QxOrvantaLibrary::AllGiven(newValue, slope, minimum, maximum, valueDifference, timeDifference, slopeTime,
                                        minimumTime, maximumTime, exponent, unit))
            return ORV_E_NULLARG;
        QxOrvantaLibrary::SlopeResults r{};
        // Success does not imply a new slope: while the ring fills, or on a NaN value, the held
        // results go out with the flag at 0.
        const HRESULT hr = m_algorithm.Execute(Value(0), time, Exponent(0), UnitWord(0), flag, &r);
        if (QX_SUCCEEDED(hr))
            QxOrvantaLibrary::HandOutTo(r, slope, minimum, maximum, valueDifference, timeDifference, slopeTime,
                                        minimumTime, maximumTime, exponent, unit);
        return hr;
    });
}

HRESULT CQxOrvSlopeAnalysis_1Ch::getResults(double* slope, double* minimum, double* maximum, double* valueDifference,
                                            int64_t* timeDifference, uint64_t* slopeTime, uint64_t* minimumTime,
                                            uint64_t* maximumTime, int32_t* exponent, uint32_t* unit) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!QxOrvantaLibrary::AllGiven(slope, minimum, maximum, valueDifference, timeDifference, slopeTime,
                                        minimumTime, maximumTime, exponent, unit))
            return ORV_E_NULLARG;
        QxOrvantaLibrary::SlopeResults r{};
        // Reads the record without taking a step.
        const HRESULT hr = m_algorithm.Held(&r);
        if (QX_SUCCEEDED(hr))
            QxOrvantaLibrary::HandOutTo(r, slope, minimum, maximum, valueDifference, timeDifference, slopeTime,
                                        minimumTime, maximumTime, exponent, unit);
        return hr;
    });
}

HRESULT CQxOrvSlopeAnalysis_1Ch::Configure(uint32_t window) noexcept {
    // Only stores the window; Reconfigure reads it from m_window.
    return RunConfigureStored(true, [&] { m_window = window; });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvSlopeAnalysis_1Ch)
