/*
 * Compares two texts per sample and hands the verdict to the inherited counter. Configure stores
 * the selection and has Replace build the comparator and the counter; Execute then goes through
 * Step, which needs both. The one-channel variant keeps its own copy of the reference, while the
 * two-channel one is given both texts with each sample.
 */
#include "qxorvantakernel/classification/orvstringcomparemodule.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::QxTextLength;

HRESULT StringCompareCounting::Replace() noexcept {
    // Both selections are checked before the old comparator is dropped, so a refused one leaves it
    // in place.
    if (mode_ < kStringEquals || mode_ > kStringContains) return ORV_E_STRINGMODE;
    if (const HRESULT hr = CheckCountMode(countMode_); QX_FAILED(hr)) return hr;
    compare_.reset();
    StringCompareBase* made = nullptr;
    if (const HRESULT hr = CreateStringCompare(mode_, case_ != 0, &made); QX_FAILED(hr)) return hr;
    compare_.reset(made);
    return ReplaceCounter(counter_, countMode_);
}

HRESULT StringCompareCounting::Step(const char* a, const char* b, uint64_t time, uint8_t* newResult, uint8_t* result,
                                    uint64_t* count, uint64_t* edgeTime) noexcept {
    *newResult = 0;
    CompareCountBlock* block = Results();
    // Readiness is tested before the texts, so an unready object reports that even when a text is
    // null.
    if (const HRESULT hr = ReadyOn(block); QX_FAILED(hr)) return hr;
    if (!a || !b) return ORV_E_NULLARG;
    CountResult(*block, compare_->Compare(a, b), time, newResult);
    return Publish(*block, result, count, edgeTime);
}

HRESULT StringCompare_1Ch::Configure(const char* reference, int16_t mode, int16_t countMode,
                                     bool caseSensitive) noexcept {
    if (!reference) return ORV_E_NULLARG;
    HRESULT hr = S_OK;
    reference_.ClearAndFree();
    try {
        reference_.assign(reference, QxTextLength(reference));
    } catch (const LibraryException&) {
        hr = ORV_E_INVALIDVALUE;
    }
    Store(mode, countMode, caseSensitive);
    if (QX_SUCCEEDED(hr)) hr = Replace();
    return Settle(hr);
}

}  // namespace QxOrvantaLibrary

QX_DEFINE_CREATOR(CQxOrvStringCompare_1Ch)
QX_DEFINE_CREATOR(CQxOrvStringCompare_2Ch)
