// The control object's IQxCtrl and IQxCtrl2 over an embedded class factory.
// A library's control class T derives from IQxOCFCtrlImpl<T, Factory> (after
// any interface of its own) and is made through CQxComObject<T>, which supplies
// the COM-order QueryInterface, AddRef and Release.
#pragma once

#include "framework/classfactory.h"
#include "framework/qxhost.h"

template <class T, class Factory>
class IQxOCFCtrlImpl : public IQxCtrl, public IQxCtrl2 {
public:
    HRESULT Connect(QxLumRouterFunctions* table) noexcept override {
        factory_.Connect(table);
        return S_OK;
    }
    HRESULT Disconnect() noexcept override {
        factory_.Disconnect();
        return S_OK;
    }
    HRESULT AttachRealtime(void* unused) noexcept override {
        uint32_t status = 2;
        factory_.AttachRealtime(unused, &status);
        return status == 0 ? S_OK : S_FALSE;
    }
    HRESULT DetachRealtime() noexcept override {
        factory_.DetachRealtime();
        return S_OK;
    }
    HRESULT Reserved7(void*) noexcept override { return S_OK; }
    HRESULT Reserved8(void*, void*) noexcept override { return S_OK; }
    HRESULT Reserved9(void*, void*, void*) noexcept override { return E_NOTIMPL; }
    HRESULT GetVersion(void* unused, uint32_t* version) noexcept override {
        return factory_.GetVersion(unused, version);
    }

    // Run with one reference held, after construction; a failure destroys the object.
    HRESULT FinalConstruct() noexcept { return S_OK; }

    // The interface map: IQxCtrl (also for the COM base id) and IQxCtrl2. A
    // control class with an interface of its own replaces this, falling back
    // on CtrlQueryInterface. No reference is added here.
    HRESULT InternalQueryInterface(const GUID* iid, void** out) noexcept {
        if (*iid == IID_IUnknown) {
            *out = static_cast<IQxCtrl*>(this);
            return S_OK;
        }
        return CtrlQueryInterface(iid, out);
    }
    HRESULT CtrlQueryInterface(const GUID* iid, void** out) noexcept {
        if (*iid == IID_IQxCtrl) {
            *out = static_cast<IQxCtrl*>(this);
            return S_OK;
        }
        if (*iid == IID_IQxCtrl2) {
            *out = static_cast<IQxCtrl2*>(this);
            return S_OK;
        }
        return E_NOINTERFACE;
    }

    Factory& ClassFactory() noexcept { return factory_; }

protected:
    IQxOCFCtrlImpl() = default;
    ~IQxOCFCtrlImpl() = default;

private:
    Factory factory_;
};
