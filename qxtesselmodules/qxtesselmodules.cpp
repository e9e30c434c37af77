// Entry points of QxTesselModules. Nothing here throws: every path below is noexcept.
#include "framework/platform/module.h"
#include "qxtesselmodules/tesselctrl.h"

#define QX_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
constexpr QxObjectMapEntry kObjectMap{CLSID_QxTesselModulesCtrl, &CQxTesselModulesCtrlObject::CreateInstance};
}

QX_EXPORT HRESULT DllCanUnloadNow() noexcept { return QxModule::CanUnloadNow(); }

QX_EXPORT HRESULT DllGetClassObject(const GUID* clsid, const GUID* iid, void** out) noexcept {
    return QxModule::GetClassObject(kObjectMap, clsid, iid, out);
}

QX_EXPORT HRESULT DllGetQxCtrl(void** out) noexcept {
    return CQxTesselModulesCtrlObject::CreateInstance(&IID_IQxCtrl, out);
}

QX_EXPORT HRESULT DllRegisterServer() noexcept { return QxModule::RegisterServer(); }
QX_EXPORT HRESULT DllUnregisterServer() noexcept { return QxModule::UnregisterServer(); }
