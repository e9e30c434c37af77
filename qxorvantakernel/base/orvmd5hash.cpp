// CQxOrvMd5Hash: hands the MD5 digest to controller programs. A plain
// component with identity, parameters and state machine, nothing else; its
// slots 21 to 27 are the deleting destructor and the steps of the base.
#include "framework/classfactory.h"
#include "qxorvantakernel/base/md5.h"
#include "qxorvantakernel/base/orvcomponent.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaKernelQxCom {

class CQxOrvMd5Hash final : public COrvComponentSteps<CQxOrvMd5Hash, COrvComponent<CQxOrvMd5Hash>>,
                            public IQxOrvMd5Hash {
public:
    static constexpr GUID kClassId = CLSID_CQxOrvMd5Hash;

    CQxOrvMd5Hash() noexcept = default;

    uint32_t AddRef() noexcept override { return AddRefObject(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;
    uint32_t Release() noexcept override { return ReleaseObject(); }

    HRESULT QxGetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t context) noexcept override {
        return context != 0 ? QX_E_INVALIDGRP : QX_E_INVALIDPARAID;
    }
    HRESULT QxSetObjPara(uint32_t id, uint32_t length, const void* data, uint32_t context) noexcept override {
        if (context != 0) return QX_E_INVALIDGRP;
        return (id & 0x8000u) ? S_FALSE : QX_E_INVALIDPARAID;  // bit 15: accepted and ignored
    }

    // IQxOrvMd5Hash: any state, any thread; only the stack is used.
    HRESULT getHash(const void* data, uint32_t length, uint8_t* digest) noexcept override {
        if (!data || !digest) return ORV_E_NULLARG;
        QxOrvantaLibrary::Md5Digest(digest, data, length);
        return S_OK;
    }

    // The listing part's rows: none.
    uint32_t CatalogCount() noexcept { return 0; }
    HRESULT CatalogParam(uint32_t, QxParamInfo*) noexcept { return E_INVALIDARG; }

private:
    friend class COrvComponentSteps<CQxOrvMd5Hash, COrvComponent<CQxOrvMd5Hash>>;  // slot 21 destroys
    ~CQxOrvMd5Hash() = default;

    QxCatalogPart<CQxOrvMd5Hash> catalog_{this};
};

HRESULT CQxOrvMd5Hash::QueryInterface(const GUID* iid, void** out) noexcept {
    IQxComObject* object = this;
    return COrvAnswerInterface(iid, out,
                               {{&IID_IQxUnknown, object},
                                {&IID_IQxPersist, object},
                                {&IID_IQxComObject, object},
                                {&IID_IQxOrvMd5Hash, static_cast<IQxOrvMd5Hash*>(this)},
                                {&IID_IQxParamCatalog, &catalog_}});
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvMd5Hash)
