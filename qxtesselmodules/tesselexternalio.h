// What the external source and the external sink share: a stretch of another
// object's data area lent at SAFEOP to OP, the registration with that
// object's task on the I/O list, a timed queue, the outside application's
// callback, and the parameters that say where the stretch is.
#pragma once

#include <atomic>
#include <cstring>

#include "qxtesselmodules/clientslot.h"
#include "qxtesselmodules/tesselframe.h"
#include "qxtesselmodules/tesselitf.h"
#include "qxtesselmodules/timedqueue.h"

// A parameter the cycle reads while the table may be written on another thread.
template <class T>
T LoadRelaxed(T& value) noexcept {
    return std::atomic_ref<T>(value).load(std::memory_order_relaxed);
}
template <class T>
void StoreRelaxed(T& value, T v) noexcept {
    std::atomic_ref<T>(value).store(v, std::memory_order_relaxed);
}

constexpr uint32_t TESSEL_PID_EXT_ADDRESS = 0x00000002;
constexpr uint32_t TESSEL_PID_EXT_SIZE = 0x00000003;
constexpr uint32_t TESSEL_PID_EXT_CONTEXT = 0x00000004;
constexpr uint32_t TESSEL_PID_EXT_BLOCK = 0x00000010;
constexpr uint32_t TESSEL_PID_EXT_TASK = 0x03002020;
constexpr uint32_t TESSEL_PID_EXT_OBJECT = 0x03002030;
constexpr uint32_t TESSEL_EXT_BLOCK_SIZE = 7720;

template <class Server, class Client, const GUID& ServerIid>
class CTesselExternalIoT : public CTesselModuleT<IQxIoCyclic, Server> {
public:
    HRESULT RegisterCallback(Client* client) noexcept override {
        m_client.Register(client);
        return S_OK;
    }
    HRESULT UnregisterCallback(Client* client) noexcept override { return m_client.Unregister(client); }
    HRESULT GetDataSize(uint32_t* size) noexcept override {
        if (!size) return E_INVALIDARG;
        *size = LoadRelaxed(m_dataSize);
        return S_OK;
    }

protected:
    using Frame = CTesselFrame;
    static constexpr uint32_t kSortKey = 50;

    CTesselExternalIoT() noexcept = default;
    ~CTesselExternalIoT() override {
        m_queue.Deinit();
        m_task.caller.Release();
    }

    void* FindPart(const GUID& iid) noexcept override {
        if (iid == IID_IQxIoCyclic) return static_cast<IQxIoCyclic*>(this);
        if (iid == ServerIid) return static_cast<Server*>(this);
        return Frame::FindPart(iid);
    }

    bool FindPara(uint32_t id, STesselPara* para) noexcept override {
        if (this->TraceLevelPara(id, para)) return true;
        switch (id) {
            case TESSEL_PID_EXT_TASK: *para = {&m_taskId, 4}; return true;
            case TESSEL_PID_EXT_OBJECT: *para = {&m_objectIdPara, 4}; return true;
            default: return ParaAsArea(id, para);
        }
    }
    bool ParaAsArea(uint32_t id, STesselPara* para) noexcept override {
        switch (id) {
            case TESSEL_PID_EXT_ADDRESS: *para = {&m_address, 4}; return true;
            case TESSEL_PID_EXT_SIZE: *para = {&m_dataSize, 4, true}; return true;
            case TESSEL_PID_EXT_CONTEXT: *para = {&m_taskContext, 4}; return true;
            case TESSEL_PID_EXT_BLOCK: *para = {m_block, TESSEL_EXT_BLOCK_SIZE}; return true;
            default: return OwnPara(id, para);
        }
    }
    // The class's own parameters, served both ways.
    virtual bool OwnPara(uint32_t id, STesselPara* para) noexcept = 0;
    // The listing's rows of the parameters above, before the class's own.
    static constexpr std::array<QxParamInfo, 5> kIoRows{{
        {TESSEL_PID_EXT_ADDRESS, 4, kQxParamU32, kTesselParaRw, "data address"},
        {TESSEL_PID_EXT_SIZE, 4, kQxParamU32, kTesselParaRw, "data size"},
        {TESSEL_PID_EXT_CONTEXT, 4, kQxParamU32, kTesselParaRw, "task context"},
        {TESSEL_PID_EXT_BLOCK, TESSEL_EXT_BLOCK_SIZE, kQxParamBytes, kTesselParaRw, "stored block"},
        {TESSEL_PID_EXT_TASK, 4, kQxParamU32, kTesselParaRw, "task object id"},
    }};

    // The queue's initial and maximum capacity from the parameters.
    virtual void QueueLimits(uint32_t* capacity, uint32_t* maximum) noexcept = 0;

    HRESULT SetObjStatePS(const QxInitParaListHeader* list) noexcept override {
        const HRESULT hr = this->ApplyInitParaList(list);
        if (QX_FAILED(hr)) return hr;
        uint32_t capacity = 0, maximum = 0;
        QueueLimits(&capacity, &maximum);
        return m_queue.Init(this->Server(), LoadRelaxed(m_dataSize), capacity, maximum);
    }
    HRESULT SetObjStateOS() noexcept override { return Unbind(); }
    bool LeavesOnlyTask(uint32_t taskId) const noexcept override { return m_task.OnlyOn(taskId); }
    uint32_t PhaseTaskId() const noexcept override { return m_task.caller.ObjectId(); }
    HRESULT SetObjStateSP() noexcept override {
        m_queue.Deinit();
        return S_OK;
    }

    // SAFEOP to OP: the stretch, the task of `context` of the bound object,
    // the registration. A failure is undone by the frame (Unbind).
    HRESULT Bind(QxCallerContext context) noexcept {
        IQxComObjectServer* server = this->Server();
        m_stretch.adi.SetObjectId(m_objectIdPara);
        HRESULT hr = this->BindStretch(&m_stretch, server, m_address, LoadRelaxed(m_dataSize));
        if (QX_SUCCEEDED(hr)) {
            hr = this->FindTaskCaller(&m_task.caller, server, m_objectIdPara, m_taskContext);
            if (QX_SUCCEEDED(hr)) m_taskId = m_task.caller.ObjectId();
        }
        if (QX_SUCCEEDED(hr)) hr = m_task.Add(static_cast<IQxIoCyclic*>(this), context, kSortKey);
        return hr;
    }
    // The stretch goes once the task has let go of the module.
    HRESULT Unbind() noexcept {
        const HRESULT hr = m_task.Remove(true);
        if (QX_FAILED(hr)) return hr;
        m_stretch.Release();
        return S_OK;
    }

    // The phase works on the stretch as one use of the module: leaving OP
    // waits for it, so the stretch is not given back under it.
    template <class Phase>
    HRESULT InOp(Phase&& phase) noexcept {
        const CTesselFrame::CBusy busy(this, true);
        if (!busy) return QX_E_INVALIDSTATE;
        return phase();
    }

    // Read and Write: only a size equal to the one lent is copied, as one use
    // of the module like a phase.
    // The end of the use may settle a leave of OP that lets the module go:
    // `copied` is set inside it, and nothing of the module is touched after.
    HRESULT CopyBound(uint32_t size, const void* from, void* to, bool intoStretch,
                      std::atomic<bool>* copied = nullptr) noexcept {
        if (size != LoadRelaxed(m_dataSize)) return QX_E_INVALIDSIZE;
        if (!(intoStretch ? from : to)) return E_INVALIDARG;
        const CTesselFrame::CBusy busy(this, false);
        if (!busy) return QX_E_INVALIDSTATE;
        uint8_t* stretch = m_stretch.Get();
        if (!stretch) return QX_E_INVALIDSTATE;
        if (size != m_stretch.boundSize) return QX_E_INVALIDSIZE;
        if (intoStretch)
            std::memcpy(stretch, from, size);
        else
            std::memcpy(to, stretch, size);
        if (copied) copied->store(true, std::memory_order_relaxed);
        return S_OK;
    }

    static uint64_t TaskTime(IQxTask* task) noexcept {
        uint64_t time = ~uint64_t{0};
        if (!task || QX_FAILED(task->GetCurrentTime(&time))) time = ~uint64_t{0};
        return time;
    }

    uint32_t m_address = 0;
    uint32_t m_dataSize = 0;
    uint32_t m_taskContext = 0;
    uint8_t m_block[TESSEL_EXT_BLOCK_SIZE] = {};
    uint32_t m_taskId = 0;
    uint32_t m_objectIdPara = 0;
    STesselTaskRegistration<IQxIoCyclicCaller> m_task;
    STesselLentStretch m_stretch;
    CClientSlot<Client> m_client;
    CTimedQueue m_queue;
};
