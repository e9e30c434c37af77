/*
 * Compares two numbers and hands the outcome to a counter. Configure() picks the comparator and
 * the counter; Step() serves both the reference and the two-channel variant, which differ only in
 * where b comes from.
 */
#include "qxorvantakernel/classification/orvnumericalcompare.h"

#include <cmath>

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

HRESULT NumericalCompare::Configure(double reference, int16_t op, int16_t countMode, bool absolute,
                                    double tolerance) noexcept {
    reference_ = reference;
    op_ = op;
    countMode_ = countMode;
    absolute_ = absolute ? 1 : 0;
    tolerance_ = tolerance;
    HRESULT hr = IsCompareOperator(op) ? CheckCountMode(countMode) : ORV_E_COMPAREOPERATOR;
    if (QX_SUCCEEDED(hr)) hr = ReplaceCompare(compare_, op, tolerance);
    if (QX_SUCCEEDED(hr)) hr = ReplaceCounter(counter_, countMode);
    return Settle(hr);
}

HRESULT NumericalCompare::Step(double a, double b, bool nanInput, uint64_t time, uint8_t* newResult,
                               uint8_t* result, uint64_t* count, uint64_t* edgeTime) noexcept {
    *newResult = 0;
    CompareCountBlock* block = Results();
    if (const HRESULT hr = ReadyOn(block); QX_FAILED(hr)) return hr;
    if (!nanInput) {
        // Applies to the reference as well: -5 against -3 is compared as 5 against 3, which
        // reverses the order.
        if (absolute_) {
            a = std::fabs(a);
            b = std::fabs(b);
        }
        CountResult(*block, compare_->Compare(a, b), time, newResult);
    }
    // Also reached for a NaN input, which thus publishes the held values with newResult 0.
    return Publish(*block, result, count, edgeTime);
}

}  // namespace QxOrvantaLibrary

QX_DEFINE_CREATOR(CQxOrvNumericalCompare_1Ch)
QX_DEFINE_CREATOR(CQxOrvNumericalCompare_2Ch)
