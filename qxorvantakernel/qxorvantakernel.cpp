// Entry points of QxOrvantaKernel.
#include "framework/qxhost.h"

#define QX_EXPORT extern "C" __attribute__((visibility("default")))

QX_EXPORT HRESULT DllCanUnloadNow() { return S_OK; }
QX_EXPORT HRESULT DllGetClassObject(const GUID*, const GUID*, void** out) {
    if (out) *out = nullptr;
    return CLASS_E_CLASSNOTAVAILABLE;
}
QX_EXPORT HRESULT DllGetQxCtrl(void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    return E_NOTIMPL;
}
QX_EXPORT HRESULT DllRegisterServer() { return S_OK; }
QX_EXPORT HRESULT DllUnregisterServer() { return S_OK; }
