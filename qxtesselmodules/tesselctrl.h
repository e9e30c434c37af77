// The control object of QxTesselModules and its class factory.
#pragma once

#include "framework/classfactory.h"
#include "framework/ctrlimpl.h"
#include "framework/platform/module.h"
#include "framework/qxhost.h"

// Class of the control object in the library's object map.
constexpr GUID CLSID_QxTesselModulesCtrl = {0xF634CCE5, 0xF3B1, 0x47A9, {0x81, 0x51, 0xD2, 0xB0, 0x04, 0xA4, 0xB8, 0xF3}};

class CQxTesselModulesClassFactory final : public CObjClassFactory {
public:
    CQxTesselModulesClassFactory() noexcept;
    void Destroy(bool free) noexcept override;
    // The six classes are created through the base factory only: op 3 answers
    // 0x98110709 for each of them.
    HRESULT CreateObject(uint32_t op, uint32_t index, GUID* clsid, const GUID* iid, void** out,
                         const char** name) noexcept override;
};

// IQxCtrl first, IQxCtrl2 second; no control interface of its own.
class CQxTesselModulesCtrl : public IQxOCFCtrlImpl<CQxTesselModulesCtrl, CQxTesselModulesClassFactory> {};

using CQxTesselModulesCtrlObject = CQxComObject<CQxTesselModulesCtrl>;
