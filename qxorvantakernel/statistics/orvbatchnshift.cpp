/*
 * Keeps the last n samples of one input, as a sliding window or as whole batches, and writes them
 * with their exponent and unit to the output range. A cycle or a caller's Call hands the converted
 * value to Execute, which settles unit and exponent first, then stores the sample and publishes.
 * Both ways share one algorithm object, so samples from either land in the same window. A mode has
 * to be configured before samples are taken.
 */
#include "qxorvantakernel/statistics/orvbatchnshift.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

// Reset comes before the mode is judged, so a refused mode also empties the window. Mode 3, say,
// is stored and leaves configured_ at 0.
HRESULT BatchNShift_1Ch::Configure(int16_t mode) noexcept {
    if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
    Reset();
    mode_ = mode;
    configured_ = (mode == kShift || mode == kBatch) ? 1 : 0;
    return configured_ ? S_OK : ORV_E_MODE12;
}

// With unitSet_ at 0 the next sample sets the unit and both exponents anew. Until then exponent_
// and unit_ keep their last values, and CopyOutputs still reports them.
void BatchNShift_1Ch::Reset() noexcept {
    window_.ClearOutputs();
    count_ = 0;
    unitSet_ = 0;
}

HRESULT BatchNShift_1Ch::CopyOutputs(double* outBegin, double* outEnd, int32_t* exponentOut,
                                     uint32_t* unitOut) noexcept {
    const HRESULT hr = PublishTo(outBegin, outEnd);
    if (QX_FAILED(hr)) return hr;
    *exponentOut = exponent_;
    *unitOut = unit_;
    return S_OK;
}

HRESULT BatchNShift_1Ch::Execute(double x, int32_t e, uint32_t u, double* outBegin, double* outEnd,
                                 uint8_t* newResult, int32_t* exponentOut, uint32_t* unitOut) noexcept {
    *newResult = 0;
    // Checked before any state changes, so a refused range costs no sample.
    const HRESULT hr = CheckRange(outBegin, outEnd);
    if (QX_FAILED(hr)) return hr;
    // A NaN is no sample: it neither counts nor restarts the window, even if it comes with another
    // unit.
    if (QxOrvantaKernelQxCom::IsNaN(x)) return CopyOutputs(outBegin, outEnd, exponentOut, unitOut);
    if (unitSet_ && u != unit_) Reset();  // another unit: the window starts afresh
    if (!unitSet_) {
        exponent_ = batchExponent_ = e;
        unit_ = u;
        unitSet_ = 1;
    }
    const uint32_t n = window_.Length();
    if (mode_ == kShift) {
        // The window has one exponent, so the kept values move to e before x joins them: 1500 at
        // exponent -3 is the same quantity as 1.5 at exponent 0.
        if (e != exponent_) {
            window_.RescaleOutputs(exponent_, e);
            exponent_ = e;
        }
        // The count stops at n and cannot wrap. With n = 4 the first three samples report 0, the
        // fourth and each later one 1.
        if (count_ < n) ++count_;
        window_.Push(x);
        *newResult = count_ >= n ? 1 : 0;
    } else {
        // Each value of the batch is rescaled when it arrives, so a batch never
        // mixes exponents; the published window keeps its own until the next
        // batch replaces it.
        if (e != batchExponent_) {
            // Only the count_ values collected so far are converted; at the start of a batch there
            // are none.
            window_.RescaleBlock(batchExponent_, e, count_);
            batchExponent_ = e;
        }
        // The count is raised first, so Collect gets the position counted from 1. With n = 4 the
        // fourth sample publishes and the next one is number 1 again.
        window_.Collect(x, ++count_);
        if (count_ >= n) {
            window_.PublishBlock();
            exponent_ = batchExponent_;
            count_ = 0;
            *newResult = 1;
        }
    }
    // Written for each sample, also while a batch is still filling, as the output range belongs to
    // the caller and may differ between calls.
    window_.Publish(outBegin);
    *exponentOut = exponent_;
    *unitOut = unit_;
    return S_OK;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvBatchNShift_1Ch::Params() noexcept {
    using M = CQxOrvBatchNShift_1Ch;
    using P = QxParams<M>;
    // Static, because the returned span only points to the table.
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Field<&M::m_mode, &M::CheckMode>(kParaBatchMode, kParamReconfigures).Named("mode"),
        P::Access<&M::ReadLength, &M::WriteLength>(kParaBatchLength, sizeof(uint32_t), kParamPreopOnly)
            .Named("window length", kQxParamU32),
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

// Has to accept the same two modes as BatchNShift_1Ch::Configure, which judges the value again.
HRESULT CQxOrvBatchNShift_1Ch::CheckMode(uint16_t mode) noexcept {
    return (mode == 1 || mode == 2) ? S_OK : ORV_E_MODE12;
}

HRESULT CQxOrvBatchNShift_1Ch::Reconfigure() noexcept {
    return m_algorithm.Configure(static_cast<int16_t>(m_mode));
}

HRESULT CQxOrvBatchNShift_1Ch::OnDisabled() noexcept {
    BatchNShiftOutputs& out = Out();
    return m_algorithm.CopyOutputs(m_output.Begin(), m_output.End(), &out.exponent, &out.unit);
}

HRESULT CQxOrvBatchNShift_1Ch::CycleStep() noexcept {
    BatchNShiftOutputs& out = Out();
    return m_algorithm.Execute(Value(0), Exponent(0), UnitWord(0), m_output.Begin(), m_output.End(), &out.newValue,
                               &out.exponent, &out.unit);
}

// ---------------------------------------------------------------------------
// Module interface
// ---------------------------------------------------------------------------
HRESULT CQxOrvBatchNShift_1Ch::Call(bool* newResult, int32_t* exponent, uint32_t* unit) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        // Execute writes through all three pointers without a check of its own.
        if (!newResult || !exponent || !unit) return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), Exponent(0), UnitWord(0), m_output.Begin(), m_output.End(), flag,
                                   exponent, unit);
    });
}

HRESULT CQxOrvBatchNShift_1Ch::getOutputArray(void* buffer, uint32_t size) noexcept {
    return RunMethod("getOutputArray", kRefuseWhileRegistered, [&] {
        if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
        // Multiplied in 64 bits: 0x20000000 values of 8 bytes would wrap to 0 in 32 bits and let a
        // tiny buffer pass.
        if (size < static_cast<uint64_t>(m_algorithm.Length()) * sizeof(double)) return ORV_E_OUTPUTSIZE;
        if (!buffer) return ORV_E_NULLARG;
        m_algorithm.CopyWindow(static_cast<double*>(buffer));
        return S_OK;
    });
}

// The size test of getOutputArray without a buffer, so a caller can ask before it allocates.
HRESULT CQxOrvBatchNShift_1Ch::checkOutputSize(uint32_t size) noexcept {
    if (!m_algorithm.IsConfigured()) return ORV_E_NOTCONFIGURED;
    return size < static_cast<uint64_t>(m_algorithm.Length()) * sizeof(double) ? ORV_E_OUTPUTSIZE : S_OK;
}

HRESULT CQxOrvBatchNShift_1Ch::Configure(uint16_t mode) noexcept {
    return RunConfigureStored(true, [&] { m_mode = mode; });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvBatchNShift_1Ch)
