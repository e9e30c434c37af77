// COrvLambdaFunctionTemplateControl: a module with no algorithm. It offers the
// interfaces of an analysis module, two parameters and two one-byte data
// areas, and never registers with a task.
#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/datapointer.h"
#include "qxorvantakernel/base/orvcomponent.h"
#include "qxorvantakernel/base/orvinterfaces.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaKernelQxCom {
namespace {
constexpr uint32_t kParaFlag = 0x02040000;
constexpr uint32_t kParaTask = 0x03002060;
}  // namespace

// Declared ahead of its definition because the class below passes this name as a template argument
// to its own base.
class COrvLambdaFunctionTemplateControl;

// Slots 21 and 22 of the control's primary table, before the deleting
// destructor and the steps.
class COrvLambdaDataAreaSlots : public COrvComponent<COrvLambdaFunctionTemplateControl> {
public:
    // Virtual functions take their table slots in declaration order, so swapping these two, or
    // adding a virtual before them, moves the slots callers rely on.
    virtual HRESULT GetDataAreaByAddress(uint32_t address, uint32_t* length, void** pointer) noexcept = 0;
    virtual HRESULT GetDataArea(uint32_t area, uint32_t offset, uint32_t* length, void** pointer,
                                uint32_t mode) noexcept = 0;
};

// Several bases are COM interfaces, each with its own IQxUnknown part. The single overrides of
// QueryInterface, AddRef and Release below serve them all, so the object has one reference count
// whichever interface pointer a caller holds.
class COrvLambdaFunctionTemplateControl final
    : public COrvComponentSteps<COrvLambdaFunctionTemplateControl, COrvLambdaDataAreaSlots>,
      public IQxADI,
      public IQxWatchSource,
      public IQxCyclic,
      public IQxOrvBase {
public:
    static constexpr GUID kClassId = CLSID_COrvLambdaFunctionTemplateControl;

    COrvLambdaFunctionTemplateControl() noexcept { opOnlyThroughSafeOp_ = true; }

    uint32_t AddRef() noexcept override { return AddRefObject(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;
    uint32_t Release() noexcept override { return ReleaseObject(); }

    HRESULT QxGetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t context) noexcept override;
    HRESULT QxSetObjPara(uint32_t id, uint32_t length, const void* data, uint32_t context) noexcept override;

    // IQxADI: a handed-out pointer keeps one OP use until it is given back.
    HRESULT GetImagePtr(uint32_t size, uint32_t offset, uint32_t area, void** out) noexcept override {
        if (!out) return E_POINTER;
        // The use must be taken before the pointer is looked up. If this step fails, nothing is
        // held and there is nothing to give back.
        if (HRESULT hr = EnterCallOrGoOp(); hr < 0) return hr;
        const HRESULT hr = GetDataArea(area, offset, &size, out, kDataAreaPointer);
        // On success the use stays held for the caller; on failure no pointer was handed out, so
        // it is dropped here.
        if (hr < 0) LeaveCall();
        return hr;
    }
    // The pointer is not looked at: each call gives back one use, so callers must pair it with
    // exactly one successful GetImagePtr.
    HRESULT ReleaseImagePtr(void* pointer) noexcept override { return LeaveCall(); }
    HRESULT GetImageSize(uint32_t area, uint32_t* size) noexcept override {
        if (!size) return E_POINTER;
        *size = 0;
        // An area above 1 fails before the range check, leaving the zero set above as the reported
        // size.
        return GetDataArea(area, 0, size, nullptr, kDataAreaPointer);
    }

    // IQxWatchSource
    HRESULT CheckAddress(uint32_t address, uint32_t length) noexcept override {
        void* ignored = nullptr;
        // Only the status matters here. The pointer is discarded, and length is a by-value copy,
        // so a change to it never reaches the caller.
        return GetDataAreaByAddress(address, &length, &ignored);
    }
    HRESULT ReadParameter(uint32_t id, uint32_t* length, void** data) noexcept override {
        // Context 0 is the only one QxGetObjPara accepts.
        return QxGetObjPara(id, length, data, 0);
    }
    HRESULT WriteParameter(uint32_t id, uint32_t length, const void* data) noexcept override {
        return QxSetObjPara(id, length, data, 0);
    }
    HRESULT GetAddressPointer(uint32_t address, uint32_t* length, void** pointer) noexcept override {
        return GetDataAreaByAddress(address, length, pointer);
    }

    // IQxCyclic: nothing to do.
    HRESULT CycleUpdate(IQxTask*, IQxUnknown*, QxCallerContext) noexcept override { return S_OK; }

    // IQxOrvBase
    HRESULT Reset() noexcept override { return E_NOTIMPL; }

    // The listing part's rows.
    uint32_t CatalogCount() noexcept { return static_cast<uint32_t>(std::size(kRows)); }
    HRESULT CatalogParam(uint32_t index, QxParamInfo* info) noexcept { return QxSpanParam(kRows, index, info); }

    HRESULT GetDataAreaByAddress(uint32_t address, uint32_t* length, void** pointer) noexcept override {
        if (!QxIsEncodedAddress(address)) return QX_E_INVALIDPARAID;
        const QxEncodedAddress a = QxDecodeAddress(address);
        // Only area and byte offset are passed on. For a bit address the caller gets a pointer to
        // the whole byte and must pick out the bit itself.
        return GetDataArea(a.area, a.byteOffset, length, pointer, kDataAreaPointer);
    }
    HRESULT GetDataArea(uint32_t area, uint32_t offset, uint32_t* length, void** pointer,
                        uint32_t mode) noexcept override {
        // The area number is unsigned, so this one test leaves just 0 (input_) and 1 (output_),
        // each an area one byte long.
        if (area > 1) return QX_E_INVALIDPARAM;
        return CheckDataAreaRange(area == 0 ? &input_ : &output_, 1, offset, length, pointer, mode);
    }
private:
    friend class COrvComponentSteps<COrvLambdaFunctionTemplateControl, COrvLambdaDataAreaSlots>;  // slot 23 destroys
    // Private, so outside code cannot delete the object or place it on the stack; its lifetime
    // ends through the steps base named as friend above.
    ~COrvLambdaFunctionTemplateControl() = default;

    // The widths here are repeated by hand in QxGetObjPara and QxSetObjPara. A new or resized
    // parameter has to be changed in all three places.
    static constexpr QxParamInfo kRows[] = {
        {kParaFlag, 1, kQxParamU8, kQxParamReadable | kQxParamWriteAnyState, "flag"},
        {kParaTask, 4, kQxParamU32, kQxParamReadable | kQxParamWriteAnyState, "task object id"},
    };
    QxCatalogPart<COrvLambdaFunctionTemplateControl> catalog_{this};

    uint8_t flag_ = 1;    // parameter 0x02040000
    // No code here copies input_ to output_, since the cycle does nothing. The two bytes change
    // only through QxSetObjPara or through pointers handed out by GetDataArea.
    uint8_t input_ = 0;   // data area 0
    uint8_t output_ = 0;  // data area 1
    uint32_t taskId_ = 0; // parameter 0x03002060; kept, never used: the object registers with no task
};

// IQxUnknown is answered with the same IQxComObject pointer every time, as COM identity requires;
// the cast through that base also settles which IQxUnknown is meant. The catalog is a member
// rather than a base, so its own address is given.
HRESULT COrvLambdaFunctionTemplateControl::QueryInterface(const GUID* iid, void** out) noexcept {
    IQxComObject* object = this;
    return COrvAnswerInterface(iid, out,
                               {{&IID_IQxUnknown, object},
                                {&IID_IQxPersist, object},
                                {&IID_IQxComObject, object},
                                {&IID_IQxADI, static_cast<IQxADI*>(this)},
                                {&IID_IQxWatchSource, static_cast<IQxWatchSource*>(this)},
                                {&IID_IQxCyclic, static_cast<IQxCyclic*>(this)},
                                {&IID_IQxOrvBase, static_cast<IQxOrvBase*>(this)},
                                {&IID_IQxParamCatalog, &catalog_}});
}

HRESULT COrvLambdaFunctionTemplateControl::QxGetObjPara(uint32_t id, uint32_t* length, void** data,
                                                        uint32_t context) noexcept {
    if (context != 0) return QX_E_INVALIDGRP;
    if (!length || !data) return E_POINTER;
    if (QxIsEncodedAddress(id)) {
        const QxEncodedAddress a = QxDecodeAddress(id);
        uint8_t* byte = nullptr;
        // Length goes in as the caller's size and is used for the copy below as the range check
        // leaves it.
        const HRESULT hr = GetDataArea(a.area, a.byteOffset, length, reinterpret_cast<void**>(&byte), kDataAreaRead);
        if (hr < 0) return hr;
        if (!*data) return E_POINTER;
        // A bit read yields 0 or 1 in one byte: with the stored byte 0xA4 and bit 5, 0xA4 >> 5 is
        // 5, and 5 & 1 gives 1.
        if (a.bitAccess)
            *static_cast<uint8_t*>(*data) = (*byte >> a.bit) & 1;
        else
            std::memcpy(*data, byte, *length);
        return S_OK;
    }
    if (id == kParaFlag || id == kParaTask) {
        const uint32_t width = id == kParaFlag ? 1 : 4;
        // The fit is tested before length is overwritten with the true width. Asking for the task
        // id with length 2 fails but returns 4, so the caller can retry; length 8 succeeds and
        // also returns 4.
        const bool fits = *length >= width;
        *length = width;
        if (!fits) return QX_E_INVALIDSIZE;
        if (!*data) return E_POINTER;
        if (id == kParaFlag)
            *static_cast<uint8_t*>(*data) = flag_;
        else
            std::memcpy(*data, &taskId_, 4);
        return S_OK;
    }
    return QX_E_INVALIDPARAID;
}

HRESULT COrvLambdaFunctionTemplateControl::QxSetObjPara(uint32_t id, uint32_t length, const void* data,
                                                        uint32_t context) noexcept {
    if (context != 0) return QX_E_INVALIDGRP;
    if (QxIsEncodedAddress(id)) {
        const QxEncodedAddress a = QxDecodeAddress(id);
        uint8_t* byte = nullptr;
        const HRESULT hr = GetDataArea(a.area, a.byteOffset, &length, reinterpret_cast<void**>(&byte), kDataAreaWrite);
        if (hr < 0) return hr;
        if (!data) return E_POINTER;
        if (a.bitAccess) {
            // Any nonzero data byte sets the bit, zero clears it, and the neighbours stay. With
            // bit 2 the mask is 0x04: 0x11 becomes 0x15 when set, and 0x15 goes back to 0x11 when
            // cleared.
            const uint8_t bit = static_cast<uint8_t>(1u << a.bit);
            *byte = *static_cast<const uint8_t*>(data) ? (*byte | bit) : (*byte & ~bit);
        } else {
            std::memcpy(byte, data, length);
        }
        return S_OK;
    }
    if (id == kParaFlag || id == kParaTask) {
        // Writing needs the exact width, unlike reading, which also accepts a larger buffer.
        if (length != (id == kParaFlag ? 1u : 4u)) return QX_E_INVALIDSIZE;
        if (!data) return E_POINTER;
        if (id == kParaFlag)
            flag_ = *static_cast<const uint8_t*>(data);
        else
            std::memcpy(&taskId_, data, 4);
        return S_OK;
    }
    // For an unknown id with bit 15 set the result is S_FALSE, a success code, although nothing is
    // stored. A caller testing only for negative results will not notice; other unknown ids fail.
    return (id & 0x8000u) ? S_FALSE : QX_E_INVALIDPARAID;
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(COrvLambdaFunctionTemplateControl)
