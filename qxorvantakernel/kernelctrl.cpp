/*
 * Passes object creation and destruction requests to shared class factory helpers, and answers the
 * control's interface queries, falling back to the common control code.
 */
#include "qxorvantakernel/kernelctrl.h"

#include "qxorvantakernel/classmap.h"

CQxOrvantaKernelClassFactory::CQxOrvantaKernelClassFactory() noexcept {
    // The name the system reports for this library's file.
    SetModuleName("QxOrvantaKernelW32.dll");
}

void CQxOrvantaKernelClassFactory::Destroy(bool free) noexcept { QxDestroyFactory(this, free); }

HRESULT CQxOrvantaKernelClassFactory::CreateObject(uint32_t op, uint32_t index, GUID* clsid, const GUID* iid,
                                                   void** out, const char** name) noexcept {
    return QxClassMapCreateObject(g_qxKernelClassMap, QX_KERNEL_CLASS_COUNT, S_OK, op, index, clsid, iid, out, name);
}

HRESULT CQxOrvantaKernelCtrl::InternalQueryInterface(const GUID* iid, void** out) noexcept {
    // COM requires IUnknown to give one and the same pointer per object, so both ids yield this
    // one base.
    if (*iid == IID_IUnknown || *iid == IID_IQxOrvantaKernelCtrl) {
        *out = static_cast<IQxOrvantaKernelCtrl*>(this);
        return S_OK;
    }
    return CtrlQueryInterface(iid, out);
}
