// The control object of QxOrvantaKernel and its class factory.
#pragma once

#include "framework/classfactory.h"
#include "framework/ctrlimpl.h"
#include "framework/platform/module.h"
#include "framework/qxhost.h"

constexpr GUID CLSID_QxOrvantaKernelCtrl = {0xF634CCE5, 0xF3B1, 0x47A9, {0x81, 0x51, 0xD2, 0xB0, 0x04, 0xA4, 0xB8, 0xF3}};
// Compared by value in InternalQueryInterface, so a caller built with another value no longer gets
// this interface there.
constexpr GUID IID_IQxOrvantaKernelCtrl = {0x54EDF0AC, 0xACDE, 0x4456, {0x92, 0x0E, 0xA2, 0x6D, 0x15, 0xA8, 0x50, 0x3A}};

// The library's own control interface: nothing beyond the COM base.
struct IQxOrvantaKernelCtrl : IComUnknown {};

class CQxOrvantaKernelClassFactory final : public CObjClassFactory {
public:
    CQxOrvantaKernelClassFactory() noexcept;
    void Destroy(bool free) noexcept override;
    // Does no lookup of its own: the kernel class map and its count go to QxClassMapCreateObject,
    // whose result is returned unchanged.
    HRESULT CreateObject(uint32_t op, uint32_t index, GUID* clsid, const GUID* iid, void** out,
                         const char** name) noexcept override;
};

class CQxOrvantaKernelCtrl : public IQxOrvantaKernelCtrl,
                             public IQxOCFCtrlImpl<CQxOrvantaKernelCtrl, CQxOrvantaKernelClassFactory> {
public:
    // Sets *out itself only for IUnknown and IQxOrvantaKernelCtrl; other ids go to
    // CtrlQueryInterface. Neither pointer may be null.
    HRESULT InternalQueryInterface(const GUID* iid, void** out) noexcept;
};

using CQxOrvantaKernelCtrlObject = CQxComObject<CQxOrvantaKernelCtrl>;
