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

// The external source: an outside application feeds another object's data
// area through it, ahead of time (timed samples) or when asked.
inline constexpr GUID IID_IQxTesselExternalSourceServer = {0x13342FD7, 0xBC89, 0x464C, {0xBD, 0xCB, 0xB5, 0x18, 0xD4, 0xA6, 0x4D, 0xBE}};
inline constexpr GUID IID_IQxTesselExternalSourceClient = {0x5D0C43A1, 0x7E62, 0x4F0B, {0x9A, 0x37, 0x21, 0xC8, 0x64, 0x0E, 0xB5, 0x19}};
// The external sink: an outside application records another object's data.
inline constexpr GUID IID_IQxTesselExternalSinkServer = {0xB26C74E4, 0x0ADF, 0x460D, {0x9F, 0x81, 0x9D, 0x50, 0x61, 0x30, 0x29, 0x3E}};
inline constexpr GUID IID_IQxTesselExternalSinkClient = {0x8F1A6B52, 0x3C04, 0x4D9E, {0xB7, 0x6A, 0x52, 0x0D, 0xE3, 0x91, 0x4C, 0x27}};

// The application's callback; called in the fed task's input phase when no
// stored sample fits. A failure ends that phase with it.
struct IQxTesselExternalSourceClient : IQxUnknown {
    virtual HRESULT OnDataRequest(uint64_t time, uint32_t freeCount, int32_t room) noexcept = 0;  // 3
};

struct IQxTesselExternalSourceServer : IQxUnknown {
    virtual HRESULT RegisterCallback(IQxTesselExternalSourceClient* client) noexcept = 0;    // 3
    virtual HRESULT UnregisterCallback(IQxTesselExternalSourceClient* client) noexcept = 0;  // 4
    virtual HRESULT Write(uint32_t size, const void* data) noexcept = 0;                      // 5
    virtual HRESULT NotImplemented1() noexcept = 0;                                           // 6
    virtual HRESULT GetDataSize(uint32_t* size) noexcept = 0;                                 // 7
    virtual HRESULT PushSamples(const uint64_t* times, const void* data, uint32_t* count, uint32_t elementSize,
                                uint16_t mode) noexcept = 0;                                  // 8
    virtual HRESULT NotImplemented2() noexcept = 0;                                           // 9
};

// The application's callback; called in the watched task's output phase when
// the queue is full (count = capacity) or has no capacity (count 0).
struct IQxTesselExternalSinkClient : IQxUnknown {
    virtual HRESULT OnData(uint64_t time, uint32_t count) noexcept = 0;  // 3
};

struct IQxTesselExternalSinkServer : IQxUnknown {
    virtual HRESULT RegisterCallback(IQxTesselExternalSinkClient* client) noexcept = 0;    // 3
    virtual HRESULT UnregisterCallback(IQxTesselExternalSinkClient* client) noexcept = 0;  // 4
    virtual HRESULT Read(uint32_t size, void* buffer) noexcept = 0;                        // 5
    virtual HRESULT GetDataSize(uint32_t* size) noexcept = 0;                              // 6
    virtual HRESULT ReadSamples(uint64_t* times, void* data, uint32_t* count, uint32_t elementSize,
                                uint16_t peek) noexcept = 0;                               // 7
};

// The external job caller: clients create jobs for outside objects (callees)
// and start them; the jobs run one at a time on the caller's worker thread.
inline constexpr GUID IID_IQxJobCaller_ = {0x5F0413CE, 0x7186, 0x413D, {0x88, 0xB3, 0xE0, 0xCE, 0x17, 0x7D, 0xEF, 0x05}};
// What IQxJobCaller_::QueryJobInterface asks a job's callee for; its meaning
// is the callee's.
inline constexpr GUID IID_IQxJobInterface = {0xB6ED365E, 0x9146, 0x439A, {0x94, 0xA0, 0xE5, 0xD9, 0x1D, 0xF0, 0x04, 0x69}};

// A job's record as its callee sees it. No IQxUnknown base: the caller owns
// it; slot 4 is the record's deleting destructor (a g++ destructor would take
// two slots).
struct IQxJobCalleeInfo_ {
    virtual HRESULT GetAbortReason(uint32_t* reason) noexcept = 0;                // 0
    virtual HRESULT GetArguments(uint32_t* a, uint32_t* b, uint32_t* c) noexcept = 0;  // 1
    virtual HRESULT GetUserData(uint32_t* out) noexcept = 0;                      // 2
    virtual HRESULT SetUserData(uint32_t value) noexcept = 0;                     // 3
    virtual void Destroy(bool free) noexcept = 0;                                 // 4
};

struct IQxJobCallee : IQxUnknown {
    // Does the job; 0x98110707 asks to be run again. Not noexcept: the worker
    // catches what a callee throws and ends the job with 0x9811072C.
    virtual HRESULT Execute(uint32_t zero, IQxJobCalleeInfo_* info, uint32_t a, uint32_t b, uint32_t c) = 0;  // 3
};

struct IQxJobCaller_ : IQxUnknown {
    virtual HRESULT CreateJob(uint32_t* id, IQxJobCallee* callee) noexcept = 0;              // 3
    virtual HRESULT DeleteJob(uint32_t id) noexcept = 0;                                     // 4
    virtual HRESULT QueryJobInterface(uint32_t id, void** out) noexcept = 0;                 // 5
    virtual HRESULT NotImplemented() noexcept = 0;                                           // 6
    virtual HRESULT GetJobExecutionTime(uint32_t id, uint32_t* out) noexcept = 0;            // 7
    virtual HRESULT GetJobDuration(uint32_t id, uint64_t* out) noexcept = 0;                 // 8
    virtual HRESULT SetJobTimeout(uint32_t id, uint32_t timeout) noexcept = 0;               // 9
    virtual HRESULT GetJobTimeout(uint32_t id, uint32_t* out) noexcept = 0;                  // 10
    virtual HRESULT StartJob(uint32_t id, uint32_t a, uint32_t b, uint32_t c, uint32_t priority) noexcept = 0;  // 11
    virtual HRESULT CancelJob(uint32_t id) noexcept = 0;                                     // 12
    virtual HRESULT WaitJob(uint32_t id, uint32_t timeout) noexcept = 0;                     // 13
};
