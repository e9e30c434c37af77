/*
 * Gives the library's class factory its module name and version, and answers creation and
 * enumeration requests from the table g_qxTesselClassMap.
 */
#include "qxtesselmodules/tesselctrl.h"

#include "qxtesselmodules/tesselclassmap.h"

CQxTesselModulesClassFactory::CQxTesselModulesClassFactory() noexcept {
    // The name and version the system reports for this library's file.
    SetModuleName("QxTesselModulesW32.dll");
    SetModuleVersion(1, 0, 0, 1);
}

void CQxTesselModulesClassFactory::Destroy(bool free) noexcept { QxDestroyFactory(this, free); }

HRESULT CQxTesselModulesClassFactory::CreateObject(uint32_t op, uint32_t index, GUID* clsid, const GUID* iid,
                                                   void** out, const char** name) noexcept {
    // A class added to QX_TESSEL_CLASSES needs QX_TESSEL_CLASS_COUNT raised with it, as the count
    // sizes the table.
    return QxClassMapCreateObject(g_qxTesselClassMap, QX_TESSEL_CLASS_COUNT, QX_E_NOTSUPPORTED, op, index, clsid,
                                  iid, out, name);
}
