/*
 * Takes every factor-th sample of one input into a window and hands that window out in cyclic
 * operation or through Call. DownsamplingBuffer_1Ch decides which samples are taken, and window_
 * either moves by one or collects a block that is published when full. CycleStep and Call use the
 * same algorithm and the same range, m_output, so both advance the same counters. The algorithm
 * must be initialised before it can be configured.
 */
#include "qxorvantakernel/statistics/orvdownsamplingbuffer.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

HRESULT DownsamplingBuffer_1Ch::Configure(uint32_t factor, int16_t mode) noexcept {
    if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
    const HRESULT hr = factor == 0 ? ORV_E_WINDOWRANGE : (mode == kRolling || mode == kBlock) ? S_OK : ORV_E_MODE12;
    factor_ = factor;
    mode_ = mode;
    // Needed because phase_ is compared with the factor for equality: a phase of 5 kept over a
    // change to factor 3 would miss the match and run on until the 32-bit counter wrapped.
    Reset();
    configured_ = QX_SUCCEEDED(hr) ? 1 : 0;
    return hr;
}

void DownsamplingBuffer_1Ch::Reset() noexcept {
    window_.ClearOutputs();
    phase_ = 0;
    taken_ = 0;
    blockCount_ = 0;
}

HRESULT DownsamplingBuffer_1Ch::CopyOutputs(double* outBegin, double* outEnd) noexcept {
    return PublishTo(outBegin, outEnd);
}

HRESULT DownsamplingBuffer_1Ch::Execute(double x, double* outBegin, double* outEnd, uint8_t* newResult) noexcept {
    *newResult = 0;
    // Checked before anything is counted, so a refused range leaves phase_ and taken_ as they
    // were.
    const HRESULT hr = CheckRange(outBegin, outEnd);
    if (QX_FAILED(hr)) return hr;
    if (QxOrvantaKernelQxCom::IsNaN(x)) return CopyOutputs(outBegin, outEnd);  // the counter stays
    // With factor 3, samples 1, 4, 7 and 10 are taken. For a window of 4, rolling mode reports its
    // first new result at sample 10 and then at each taken sample; block mode reports at samples
    // 10 and 22.
    if (phase_ == 0) {  // the first sample after a start, then every factor-th
        const uint32_t n = window_.Length();
        ++taken_;
        if (mode_ == kRolling) {
            window_.Push(x);
            *newResult = taken_ >= n ? 1 : 0;
        } else {
            window_.Collect(x, ++blockCount_);
            // The block is published before the handing out below, so the call that completes it
            // also delivers it.
            if (blockCount_ == n) {
                window_.PublishBlock();
                blockCount_ = 0;
                *newResult = 1;
            }
        }
    }
    // Advances for skipped samples too and stays within 0 to factor_ - 1.
    phase_ = phase_ + 1 == factor_ ? 0 : phase_ + 1;
    // Also runs when the sample was skipped; newResult is then 0.
    window_.Publish(outBegin);
    return S_OK;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvDownsamplingBuffer_1Ch::Params() noexcept {
    using M = CQxOrvDownsamplingBuffer_1Ch;
    using P = QxParams<M>;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::Access<&M::ReadLength, &M::WriteLength>(kParaBufferLength, sizeof(uint32_t), kParamPreopOnly)
            .Named("buffer length", kQxParamU32),
        P::Field<&M::m_mode, &M::CheckMode>(kParaBufferMode, kParamReconfigures).Named("mode"),
        P::Field<&M::m_factor, &M::CheckFactor>(kParaBufferFactor, kParamReconfigures).Named("factor"),
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

// A new mode is checked together with the stored factor, because Reconfigure hands both to the
// algorithm.
HRESULT CQxOrvDownsamplingBuffer_1Ch::CheckMode(uint16_t mode) noexcept {
    if (m_factor == 0) return ORV_E_WINDOWRANGE;
    return (mode == 1 || mode == 2) ? S_OK : ORV_E_MODE12;
}

HRESULT CQxOrvDownsamplingBuffer_1Ch::CheckFactor(uint32_t factor) noexcept {
    if (factor == 0) return ORV_E_WINDOWRANGE;
    return (m_mode == 1 || m_mode == 2) ? S_OK : ORV_E_MODE12;
}

HRESULT CQxOrvDownsamplingBuffer_1Ch::Reconfigure() noexcept {
    // A mode above 32767 turns negative in the cast and is still refused, being neither 1 nor 2.
    return m_algorithm.Configure(m_factor, static_cast<int16_t>(m_mode));
}

HRESULT CQxOrvDownsamplingBuffer_1Ch::OnDisabled() noexcept {
    return m_algorithm.CopyOutputs(m_output.Begin(), m_output.End());
}

HRESULT CQxOrvDownsamplingBuffer_1Ch::CycleStep() noexcept {
    return m_algorithm.Execute(Value(0), m_output.Begin(), m_output.End(), &Out().newValue);
}

// ---------------------------------------------------------------------------
// Module interface
// ---------------------------------------------------------------------------
HRESULT CQxOrvDownsamplingBuffer_1Ch::Call(bool* newResult) noexcept {
    auto* flag = reinterpret_cast<uint8_t*>(newResult);  // bool and u8 agree on false and true
    return RunCall("Call", flag, [&] {
        if (!newResult) return ORV_E_NULLARG;
        return m_algorithm.Execute(Value(0), m_output.Begin(), m_output.End(), flag);
    });
}

HRESULT CQxOrvDownsamplingBuffer_1Ch::Configure(uint32_t factor, uint16_t mode) noexcept {
    return RunConfigureStored(true, [&] {
        m_factor = factor;
        m_mode = mode;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvDownsamplingBuffer_1Ch)
