/*
 * Integrates one input over time by the trapezoid rule, keeping the running integral in a record
 * that is the module's own or given by parameter. Call and cyclic operation both add samples
 * through Execute, while Held reads the integral back without adding one. Because the record can
 * be exchanged, the algorithm fetches it anew in each operation; the previous sample and the input
 * unit are kept outside it.
 */
#include "qxorvantakernel/statistics/orvintegrator.h"

#include "qxorvantakernel/classmap.h"
#include "qxorvantakernel/statistics/handout.h"

namespace QxOrvantaLibrary {

Integrator_1Ch::Integrator_1Ch(QxOrvantaKernelQxCom::QxCallerBlock& record) noexcept : record_(record) {
    record_.AllocateOwn(sizeof(IntegratorRecord));
}

HRESULT Integrator_1Ch::Reset() noexcept {
    IntegratorRecord* r = Record();
    // Without a record nothing below is cleared either.
    if (!r) return ORV_E_NORESULTBLOCK;
    *r = IntegratorRecord{};
    output_ = previousValue_ = 0.0;
    previousTime_ = 0;
    // The next sample then only sets the starting point: it adds no area and reports no new value.
    hasPrevious_ = 0;
    inputUnit_ = 0;
    return S_OK;
}

void Integrator_1Ch::RecordReplaced() noexcept {
    if (const IntegratorRecord* r = Record())
        inputUnit_ = QxOrvantaKernelQxCom::UnitWordDifference(r->unit, QxOrvantaKernelQxCom::kUnitSecond);
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

using QxOrvantaLibrary::Integrator_1Ch;

std::span<const QxParamDef> CQxOrvIntegrator_1Ch::Params() noexcept {
    using M = CQxOrvIntegrator_1Ch;
    using P = QxParams<M>;
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        P::CallerBlock<&M::m_record, kRecordParamBytes, &M::RecordReplaced>().Named("state record"),
        P::Field<&M::m_mode, &M::CheckMode>(kParaIntegratorMode, kParamReconfigures).Named("mode"),
        P::Field<&M::m_factor, &M::CheckFactor>(kParaIntegratorFactor, kParamReconfigures | kParamExactF64)
            .Named("factor"),
    };
    return k;
}

HRESULT CQxOrvIntegrator_1Ch::CheckMode(uint16_t mode) noexcept {
    return mode == Integrator_1Ch::kSigned || mode == Integrator_1Ch::kAbsolute ? S_OK : ORV_E_INTEGRATIONMODE;
}

// The factor itself is not restricted; the stored mode is checked because Reconfigure passes both
// on.
HRESULT CQxOrvIntegrator_1Ch::CheckFactor(double) noexcept { return CheckMode(m_mode); }

HRESULT CQxOrvIntegrator_1Ch::Call(uint64_t time, bool* newValue, double* result, int32_t* exponent,
                                   uint32_t* unit) noexcept {
    auto* flag = reinterpret_cast<uint8_t*>(newValue);
    return RunCall("Call", flag, [&] {
        if (!QxOrvantaLibrary::AllGiven(newValue, result, exponent, unit)) return ORV_E_NULLARG;
        QxOrvantaLibrary::MathResult r{};
        // In signed mode with factor 10, a sample of 2.0 followed one second later by 4.0 adds (2
        // + 4) * 1 * 0.5 = 3.0 to the record and reports 30.0.
        const HRESULT hr = m_algorithm.Execute(Value(0), time, Exponent(0), UnitWord(0), flag, &r);
        if (QX_SUCCEEDED(hr)) HandOutMath(r, result, exponent, unit);
        return hr;
    });
}

HRESULT CQxOrvIntegrator_1Ch::getResults(double* result) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        if (!result) return ORV_E_NULLARG;
        QxOrvantaLibrary::MathResult r{};
        // Held multiplies the stored integral by the present factor, so a changed factor shows
        // without a new sample.
        const HRESULT hr = m_algorithm.Held(&r);
        if (QX_FAILED(hr)) return hr;
        *result = r.value;
        // The unit goes to area 1, where a controller reads it.
        Out().result.exponent = r.exponent;
        Out().result.unit = r.unit;
        return S_OK;
    });
}

HRESULT CQxOrvIntegrator_1Ch::Configure(uint16_t mode, double factor) noexcept {
    return RunConfigureStored(true, [&] {
        m_mode = mode;
        m_factor = factor;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvIntegrator_1Ch)
