/*
 * Detects changes in a text by comparing each sample with a kept copy of the last differing one,
 * and counts and stamps each change on the result block. The cyclic step and Call feed the same
 * algorithm object, so they share the kept text, the count and the time. A step needs both a
 * result block and a successful Configure, and the first text after a reset only sets the
 * baseline.
 */
#include "qxorvantakernel/classification/orvdetectstringchange.h"

#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::QxCopyText;

// The kept text survives, so the next sample is compared with the old text under the new case
// rule.
HRESULT DetectStringChange_1Ch::Configure(bool caseSensitive) noexcept {
    case_ = caseSensitive ? 1 : 0;
    compare_.reset();
    StringCompareBase* made = nullptr;
    HRESULT hr = CreateStringCompare(kStringEquals, caseSensitive, &made);
    // On failure this may leave no comparer; the cleared configured flag then keeps Execute from
    // using it.
    compare_.reset(made);
    configured_ = initialized_ = QX_FAILED(hr) ? 0 : 1;
    return hr;
}

HRESULT DetectStringChange_1Ch::Execute(const char* text, uint64_t time, uint8_t* newResult, uint8_t* changed,
                                        uint64_t* count, uint64_t* changeTime) noexcept {
    *newResult = 0;
    // Must come before the block and the comparer are dereferenced below.
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    if (!text) return ORV_E_NULLARG;
    CompareCountBlock& b = *Results();
    if (!hasPrevious_) {
        // The texts A, A, B give changed 0, 0, 1 and a count of 1.
        changed_ = 0;
        hasPrevious_ = 1;
        QxCopyText(previous_, text);
    } else {
        changed_ = compare_->Compare(text, previous_) ? 0 : 1;
        if (changed_) {
            // Copied only on a change: with case ignored, abc followed by ABC keeps abc.
            QxCopyText(previous_, text);
            ++b.count;
            b.time = time;
            *newResult = 1;
        }
    }
    return GetResults(changed, count, changeTime);
}

HRESULT DetectStringChange_1Ch::GetResults(uint8_t* changed, uint64_t* count, uint64_t* changeTime) const noexcept {
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    *changed = changed_;
    *count = Results()->count;
    *changeTime = Results()->time;
    return S_OK;
}

// Leaves the comparer and flags alone, so no new Configure is needed.
void DetectStringChange_1Ch::Reset() noexcept {
    if (CompareCountBlock* b = Results()) *b = CompareCountBlock{};
    hasPrevious_ = 0;
    changed_ = 0;
    std::memset(previous_, 0, sizeof previous_);
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvDetectStringChange_1Ch::Params() noexcept {
    using M = CQxOrvDetectStringChange_1Ch;
    // Static storage, because the returned span refers to this table.
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        BlockParam(),
        QxParams<M>::Field<&M::m_case>(kParaCaseSensitive, kParamReconfigures).Named("case flag"),
    };
    return k;
}

HRESULT CQxOrvDetectStringChange_1Ch::CycleStep() noexcept {
    const char* text = TextInput(0);
    // The outputs, newValue included, are not written by this step.
    if (!text) return S_OK;  // bound, but the source gave no pointer
    CompareOutputs& o = Out();
    return m_algorithm.Execute(text, InputTime(), &o.newValue, &o.result, &o.count, &o.time);
}

HRESULT CQxOrvDetectStringChange_1Ch::Call(uint64_t time, bool* newResult, bool* changed, uint64_t* count,
                                           uint64_t* changeTime) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    auto* change = reinterpret_cast<uint8_t*>(changed);
    return RunCall(
        "Call", flag,
        [&] {
            // Not configured clears the changed flag too.
            if (!IsConfigured()) {
                // This branch runs before the null check below, so each pointer is tested here.
                if (flag) *flag = 0;
                if (change) *change = 0;
                return ORV_E_NOTCONFIGURED;
            }
            if (!newResult || !changed || !count || !changeTime) return ORV_E_NULLARG;
            return m_algorithm.Execute(MethodText(0), time, flag, change, count, changeTime);
        },
        kRefuseWhileRegistered);
}

HRESULT CQxOrvDetectStringChange_1Ch::Configure(bool caseSensitive) noexcept {
    return RunConfigureStored(true, [&] { m_case = caseSensitive ? 1 : 0; });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvDetectStringChange_1Ch)
