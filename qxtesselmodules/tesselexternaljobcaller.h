// Runs outside objects' jobs on a worker thread of its own: clients create a
// job for a callee, start it with three arguments and a priority, cancel or
// delete it and read its run times. Started jobs wait in a queue ordered by
// priority and run one at a time; a running callee asks its record whether
// to stop. Not in the class map: a library that wants it adds it there.
#pragma once

#include <atomic>

#include "framework/osservices.h"
#include "framework/protocol/nodepoolhashmap.h"
#include "qxtesselmodules/tesselframe.h"
#include "qxtesselmodules/tesselitf.h"

constexpr GUID CLSID_CTesselExternalJobCaller = {0xA7C03F4F, 0x29E8, 0x4FE6, {0xBE, 0xAF, 0x0F, 0xEB, 0x05, 0x31, 0x6D, 0xBA}};

constexpr uint32_t TESSEL_PID_JOBSTATISTICS = 0x02001015;  // 36-byte statistics record

constexpr HRESULT TESSEL_E_JOBWAIT = QX_HR(0x98110701);       // no completion-event service
constexpr HRESULT TESSEL_E_JOBAGAIN = QX_HR(0x98110707);      // callee: not finished, run again
constexpr HRESULT TESSEL_E_JOBBUSY = QX_HR(0x98110708);       // queued or running; no reason to stop
constexpr HRESULT TESSEL_E_JOBTABLEFULL = QX_HR(0x98110716);
constexpr HRESULT TESSEL_E_JOBTIMEDOUT = QX_HR(0x98110719);
constexpr HRESULT TESSEL_E_JOBCANCELLED = QX_HR(0x9811071F);
constexpr HRESULT TESSEL_E_JOBNOTRUNNING = QX_HR(0x98110723);
constexpr HRESULT TESSEL_E_JOBEXCEPTION = QX_HR(0x9811072C);

enum : int32_t { JOB_CREATED = 0, JOB_QUEUED = 1, JOB_RUNNING = 2, JOB_DONE = 3, JOB_CANCELLED = 4 };

// One job. The caller's lock guards the fields; those the callee or a client
// reads during a run without it are atomic.
class CQxExternalJobControl final : public IQxJobCalleeInfo_ {
public:
    // Takes a reference on the callee.
    static CQxExternalJobControl* Create(IQxJobCallee* callee) noexcept;

    HRESULT GetAbortReason(uint32_t* reason) noexcept override;
    HRESULT GetArguments(uint32_t* a, uint32_t* b, uint32_t* c) noexcept override;
    HRESULT GetUserData(uint32_t* out) noexcept override;
    HRESULT SetUserData(uint32_t value) noexcept override;
    // Releases the callee; frees the record when asked.
    void Destroy(bool free) noexcept override;

    std::atomic<int32_t> state{JOB_CREATED};
    // The clock of the running job, attached for the run only.
    std::atomic<IQxRealtimeServices*> timeSource{nullptr};
    IQxJobCallee* callee = nullptr;
    std::atomic<uint32_t> timeout{0};
    uint64_t startTime = 0;
    uint32_t runCounter = 0;
    uint64_t duration = 0;
    uint32_t executionTotal = 0;
    HRESULT result = S_OK;
    CQxExternalJobControl* next = nullptr;
    uint32_t a = 0, b = 0, c = 0;
    uint32_t priority = 0;
    std::atomic<bool> cancelRequest{false};
    uint32_t eventHandle = 0;  // no completion-event service is obtained
    uint32_t startCount = 0;
    std::atomic<uint32_t> userData{0};

private:
    explicit CQxExternalJobControl(IQxJobCallee* c) noexcept : callee(c) {}
    ~CQxExternalJobControl() = default;
};

class CTesselExternalJobCaller final : public CTesselModuleT<IQxJobCaller_> {
public:
    CTesselExternalJobCaller() noexcept;
    ~CTesselExternalJobCaller() override;

    // The last release from inside a running job (on the worker thread), or
    // inside a scope of this library while a job runs, does not wait for that
    // run: the worker frees the object after it.
    uint32_t Release() noexcept override;

    // IQxJobCaller_
    HRESULT CreateJob(uint32_t* id, IQxJobCallee* callee) noexcept override;
    HRESULT DeleteJob(uint32_t id) noexcept override;
    HRESULT QueryJobInterface(uint32_t id, void** out) noexcept override;
    HRESULT NotImplemented() noexcept override { return E_NOTIMPL; }
    HRESULT GetJobExecutionTime(uint32_t id, uint32_t* out) noexcept override;
    HRESULT GetJobDuration(uint32_t id, uint64_t* out) noexcept override;
    HRESULT SetJobTimeout(uint32_t id, uint32_t timeout) noexcept override;
    HRESULT GetJobTimeout(uint32_t id, uint32_t* out) noexcept override;
    HRESULT StartJob(uint32_t id, uint32_t a, uint32_t b, uint32_t c, uint32_t priority) noexcept override;
    HRESULT CancelJob(uint32_t id) noexcept override;
    HRESULT WaitJob(uint32_t id, uint32_t timeout) noexcept override;

    // For tests: the id the next CreateJob tries first, and the table's nodes.
    void SetNextJobId(uint32_t id) noexcept;
    uint32_t JobTableNodes() noexcept;

protected:
    const GUID& ClassId() const noexcept override { return CLSID_CTesselExternalJobCaller; }
    void* FindPart(const GUID& iid) noexcept override;
    HRESULT SetObjStatePS(const QxInitParaListHeader* list) noexcept override;
    HRESULT ReadPara(uint32_t id, uint32_t* size, void* data) noexcept override;

private:
    using JobTable = CNodePoolHashMap<uint32_t, CQxExternalJobControl*, CNoLock>;

    // With the lock held.
    CQxExternalJobControl* FindJob(uint32_t id) noexcept;
    HRESULT FinishedJob(uint32_t id, CQxExternalJobControl** job) noexcept;
    void Enqueue(CQxExternalJobControl* job) noexcept;
    bool Unqueue(CQxExternalJobControl* job) noexcept;
    HRESULT StartWorker() noexcept;
    void CloseFinishedWorker() noexcept;
    bool WorkerOfParent() noexcept;
    void ForgetParentsRuns() noexcept;

    static uint32_t WorkerMain(void* self);
    // One job from the queue; false (and the worker's slot given up) when the
    // queue was empty.
    bool RunNextJob() noexcept;
    bool OnWorkerThread() const noexcept;
    bool HandRunOver() noexcept;
    void SwapServices(IQxRealtimeServices* realtime, IQxCtrlSystemLink* link) noexcept;

    CCritSec m_lock;
    JobTable m_jobs;
    CQxExternalJobControl* m_queue = nullptr;
    uint32_t m_queued = 0;
    uint32_t m_done = 0;
    CObjItfPtr<IQxRealtimeServices> m_realtime{QX_OID_REALTIMESERVICES};
    CItfPtr<IQxCtrlSystemLink> m_link;
    uint32_t m_totalWall = 0;
    uint32_t m_totalCounter = 0;
    OsHandle m_worker = nullptr;
    std::atomic<uint32_t> m_workerThreadId{0};
    bool m_workerActive = false;  // in its loop; its handle is kept until the next start
    CQxExternalJobControl* m_running = nullptr;
    uint32_t m_nextId = 1;
    bool m_stopping = false;
    std::atomic<bool> m_freeAfterRun{false};
};
