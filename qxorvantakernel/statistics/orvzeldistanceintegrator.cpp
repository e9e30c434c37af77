/*
 * Adds up the distance between consecutive positions in a record that is looked up through the
 * caller block on every operation, so it may lie in own memory or the caller's. CycleStep and Call
 * feed Position() to Execute; the unwrapped difference is scaled from mm to m, so 250 mm adds 0.25
 * to the total and to either forward or backward. The disabled step and getResults read the record
 * without adding to it.
 */
#include "qxorvantakernel/statistics/orvzeldistanceintegrator.h"

#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

ZelDistanceIntegrator_1Ch::ZelDistanceIntegrator_1Ch(QxOrvantaKernelQxCom::QxCallerBlock& record) noexcept
    : record_(record) {
    // Without memory there is no record, and Execute, CopyOutputs and Reset answer
    // ORV_E_NORESULTBLOCK.
    if (record_.AllocateOwn(sizeof(ZelDistanceRecord))) Record()->unitWord = kZelUnitMetre;
}

HRESULT ZelDistanceIntegrator_1Ch::Reset() noexcept {
    ZelDistanceRecord* r = Record();
    if (!r) return ORV_E_NORESULTBLOCK;
    *r = ZelDistanceRecord{0.0, 0.0, 0.0, 0, kZelUnitMetre};
    previous_ = 0.0;
    // With no reference the next position only sets one, so the jump from before the reset is not
    // counted.
    hasPrevious_ = 0;
    return S_OK;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvZelDistanceIntegrator_1Ch::Params() noexcept {
    using M = CQxOrvZelDistanceIntegrator_1Ch;
    static constexpr QxParamDef k[] = {
        LengthParam(),
        Flag0002Param(),
        QxParams<M>::CallerBlock<&M::m_record, kZelRecordParamBytes>().Named("totals record"),
    };
    return k;
}

HRESULT CQxOrvZelDistanceIntegrator_1Ch::OnReset() noexcept {
    ClearOutputs();
    return m_algorithm.Reset();
}

// Takes no position, so previous_ stays and a later step measures from it.
HRESULT CQxOrvZelDistanceIntegrator_1Ch::OnDisabled() noexcept {
    QxOrvantaLibrary::ZelDistanceRecord& r = Out().record;
    return m_algorithm.CopyOutputs(&r.total, &r.forward, &r.backward, &r.exponent, &r.unitWord);
}

HRESULT CQxOrvZelDistanceIntegrator_1Ch::CycleStep() noexcept {
    ZelDistanceOutputs& out = Out();
    QxOrvantaLibrary::ZelDistanceRecord& r = out.record;
    return m_algorithm.Execute(Position(), &out.newValue, &r.total, &r.forward, &r.backward, &r.exponent, &r.unitWord);
}

HRESULT CQxOrvZelDistanceIntegrator_1Ch::Call(bool* newValue, double* total, double* forward, double* backward,
                                              int32_t* exponent, uint32_t* unitWord) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newValue);
    return RunCall("Call", flag, [&] {
        if (!newValue || !total || !forward || !backward || !exponent || !unitWord) return ORV_E_NULLARG;
        return m_algorithm.Execute(Position(), flag, total, forward, backward, exponent, unitWord);
    });
}

HRESULT CQxOrvZelDistanceIntegrator_1Ch::getResults(double* total, double* forward, double* backward, int32_t* exponent,
                                                    uint32_t* unitWord) noexcept {
    return RunMethod("getResults", kRefuseWhileRegistered, [&] {
        // Locals keep the caller's targets unwritten when one of the pointers is null.
        double t, f, b;
        int32_t e;
        uint32_t u;
        // The record's and the configuration's codes come before the pointers.
        const HRESULT hr = m_algorithm.CopyOutputs(&t, &f, &b, &e, &u);
        if (QX_FAILED(hr)) return hr;
        if (!total || !forward || !backward || !exponent || !unitWord) return ORV_E_NULLARG;
        *total = t;
        *forward = f;
        *backward = b;
        *exponent = e;
        *unitWord = u;
        return S_OK;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvZelDistanceIntegrator_1Ch)
