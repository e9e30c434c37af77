// Interfaces that QxTesselModules offers to outside applications and to the
// host beside the host's own ones: the external caller's task interface, its
// port to other objects' parameters, and the invoker interface it answers.
//
// Same rules as framework/qxhost.h: pure virtual slots only, no destructor,
// unnamed slots keep their numbers through placeholders.
#pragma once

#include "framework/qxhost.h"

constexpr GUID IID_IQxKepInvoker = QxItfId(0x08500105);
constexpr GUID IID_IQxTesselPortReadWrite = {0xE25619AF, 0x2032, 0x4DD0, {0x87, 0x9A, 0x9A, 0x14, 0x76, 0x24, 0xBB, 0xD8}};

// A task an outside application drives. Answered for IID_IQxTask.
struct IQxRTimeTask : IQxTask {
    virtual HRESULT RunCycle() noexcept = 0;                       // 10
    virtual HRESULT RTimeReserved11() noexcept = 0;                // 11
    virtual HRESULT RTimeReserved12() noexcept = 0;                // 12
    virtual HRESULT RTimeReserved13() noexcept = 0;                // 13
    virtual HRESULT SetStoredValue(uint32_t value) noexcept = 0;   // 14
    virtual HRESULT GetStoredValue(uint32_t* out) noexcept = 0;    // 15
};

// Offered without function: every slot but 11 answers E_NOTIMPL.
struct IQxKepInvoker : IQxUnknown {
    virtual HRESULT KepSlot3() noexcept = 0;
    virtual HRESULT KepSlot4() noexcept = 0;
    virtual HRESULT KepSlot5() noexcept = 0;
    virtual HRESULT KepSlot6() noexcept = 0;
    virtual HRESULT KepSlot7() noexcept = 0;
    virtual HRESULT KepSlot8() noexcept = 0;
    virtual HRESULT KepSlot9() noexcept = 0;
    virtual HRESULT KepSlot10() noexcept = 0;
    virtual HRESULT KepSlot11() noexcept = 0;
    virtual HRESULT KepSlot12() noexcept = 0;
};

// Parameters of any object, by object id, under the external caller's lock.
struct IQxTesselPortReadWrite : IQxUnknown {
    virtual HRESULT WriteObjPara(uint32_t objectId, uint32_t id, uint32_t size, const void* data) noexcept = 0;  // 3
    virtual HRESULT ReadObjPara(uint32_t objectId, uint32_t id, uint32_t size, void* data) noexcept = 0;         // 4
    // Asks once more with the size the object reports when it wants the exact one.
    virtual HRESULT ReadObjParaSize(uint32_t objectId, uint32_t id, uint32_t* size, void* data) noexcept = 0;   // 5
};
