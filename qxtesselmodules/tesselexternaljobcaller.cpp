#include "qxtesselmodules/tesselexternaljobcaller.h"

#include <cstring>
#include <new>

#include "framework/qxmem.h"

namespace {

constexpr uint32_t kFirstNodes = 100;
constexpr uint32_t kBuckets = 97;
constexpr uint32_t kStatisticsBytes = 36;

using Hold = CLockScope<CCritSec>;

uint32_t ReadCounter(IQxCtrlSystemLink* link) noexcept {
    uint32_t value = 0;
    if (link && QX_FAILED(link->ReadCounter(0, &value))) value = 0;
    return value;
}

uint64_t ReadTime(IQxRealtimeServices* clock) noexcept {
    uint64_t value = 0;
    if (clock && QX_FAILED(clock->GetTime(&value))) value = 0;
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Job record
// ---------------------------------------------------------------------------
CQxExternalJobControl* CQxExternalJobControl::Create(IQxJobCallee* callee) noexcept {
    void* block = MemAlloc(sizeof(CQxExternalJobControl));
    if (!block) return nullptr;
    callee->AddRef();
    return new (block) CQxExternalJobControl(callee);
}

void CQxExternalJobControl::Destroy(bool free) noexcept {
    IQxJobCallee* held = callee;
    callee = nullptr;
    this->~CQxExternalJobControl();
    if (free) MemFree(this);
    if (held) held->Release();
}

// The clock is published after the start time, so a reader that sees it
// sees the start time of this run.
HRESULT CQxExternalJobControl::GetAbortReason(uint32_t* reason) noexcept {
    IQxRealtimeServices* clock = timeSource.load(std::memory_order_acquire);
    if (!clock || state.load() != JOB_RUNNING) return TESSEL_E_JOBNOTRUNNING;
    if (!reason) return QX_E_INVALIDPARAM;
    if (cancelRequest.load()) {
        *reason = static_cast<uint32_t>(TESSEL_E_JOBCANCELLED);
        return S_OK;
    }
    const uint32_t limit = timeout.load(std::memory_order_relaxed);
    if (limit != 0) {
        uint64_t now = 0;
        const HRESULT hr = clock->GetTime(&now);
        if (QX_FAILED(hr)) return hr;
        if (TimeIsAfter(startTime, now, limit)) {
            *reason = static_cast<uint32_t>(TESSEL_E_JOBTIMEDOUT);
            return S_OK;
        }
    }
    return TESSEL_E_JOBBUSY;
}

HRESULT CQxExternalJobControl::GetArguments(uint32_t* outA, uint32_t* outB, uint32_t* outC) noexcept {
    if (!timeSource.load(std::memory_order_acquire) || state.load() != JOB_RUNNING) return TESSEL_E_JOBNOTRUNNING;
    if (!outA) return E_POINTER;
    *outA = a;
    if (outB) *outB = b;
    if (outC) *outC = c;
    return S_OK;
}

HRESULT CQxExternalJobControl::GetUserData(uint32_t* out) noexcept {
    if (!out) return E_POINTER;
    *out = userData.load(std::memory_order_relaxed);
    return S_OK;
}

HRESULT CQxExternalJobControl::SetUserData(uint32_t value) noexcept {
    userData.store(value, std::memory_order_relaxed);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Construction and destruction
// ---------------------------------------------------------------------------
CTesselExternalJobCaller::CTesselExternalJobCaller() noexcept : m_jobs(kFirstNodes, kBuckets) {}

// Stops the worker: the running job is asked to stop and finishes its run,
// queued jobs never run. Then every record still in the table is freed.
CTesselExternalJobCaller::~CTesselExternalJobCaller() {
    const bool onWorker = OnWorkerThread();
    {
        Hold hold(m_lock);
        m_stopping = true;
        if (m_running) m_running->cancelRequest.store(true);
        while (CQxExternalJobControl* job = m_queue) {
            m_queue = job->next;
            job->next = nullptr;
            job->state.store(JOB_CANCELLED);
        }
        m_queued = 0;
    }
    if (m_worker) {
        // The worker that frees the object after its run cannot wait for
        // itself; a fork child's copy has no worker of its parent's to wait for.
        if (!onWorker) ThreadWait(m_worker, OS_INFINITE);
        HandleClose(m_worker);
        m_worker = nullptr;
    }
    void* position = nullptr;
    uint32_t id = 0;
    CQxExternalJobControl* job = nullptr;
    while (m_jobs.Next(&job, &position, &id)) {
        m_jobs.Remove(id);
        job->Destroy(true);
    }
}

uint32_t CTesselExternalJobCaller::Release() noexcept {
    const uint32_t left = m_refs.fetch_sub(1) - 1;
    if (left != 0) return left;
    if (OnWorkerThread() || (InsideScope() && HandRunOver())) {
        m_freeAfterRun.store(true);
    } else {
        const QxLibraryLock untilFreed;
        delete this;
    }
    return 0;
}

// Inside a phase, use, cycle or step the running job may be waiting for this
// thread (a leave of OP it asked waits for the phase): the run is cancelled
// and the worker frees the object after it. False when no job runs.
bool CTesselExternalJobCaller::HandRunOver() noexcept {
    Hold hold(m_lock);
    ForgetParentsRuns();
    if (!m_running) return false;
    m_stopping = true;
    m_running->cancelRequest.store(true);
    m_freeAfterRun.store(true);
    return true;
}

bool CTesselExternalJobCaller::OnWorkerThread() const noexcept {
    return m_workerThreadId.load() == OsCurrentThreadId();
}

void* CTesselExternalJobCaller::FindPart(const GUID& iid) noexcept {
    if (iid == IID_IQxJobCaller_) return static_cast<IQxJobCaller_*>(this);
    return CTesselFrame::FindPart(iid);
}

// ---------------------------------------------------------------------------
// State and parameters
// ---------------------------------------------------------------------------
void CTesselExternalJobCaller::SwapServices(IQxRealtimeServices* realtime, IQxCtrlSystemLink* link) noexcept {
    IQxRealtimeServices* oldRealtime;
    IQxCtrlSystemLink* oldLink;
    {
        Hold hold(m_lock);
        oldRealtime = m_realtime.Detach();
        oldLink = m_link.Detach();
        *m_realtime.Out() = realtime;
        *m_link.Out() = link;
    }
    if (oldLink) oldLink->Release();
    if (oldRealtime) oldRealtime->Release();
}

// A failed step holds no services, so no job starts without them.
HRESULT CTesselExternalJobCaller::SetObjStatePS(const QxInitParaListHeader* list) noexcept {
    HRESULT hr = CTesselFrame::SetObjStatePS(list);
    CObjItfPtr<IQxRealtimeServices> realtime(QX_OID_REALTIMESERVICES);
    CItfPtr<IQxCtrlSystemLink> link;
    if (QX_SUCCEEDED(hr)) hr = realtime.Query(Server(), IID_IQxRealtimeServices);
    if (QX_SUCCEEDED(hr) && (!realtime || QX_FAILED(realtime->QueryInterface(&IID_IQxCtrlSystemLink, link.Out())) ||
                             !link))
        hr = QX_E_NOINTERFACE;
    if (QX_FAILED(hr)) {
        SwapServices(nullptr, nullptr);
        return hr;
    }
    SwapServices(realtime.Detach(), link.Detach());
    return hr;
}

// The statistics record: words 0, 5 and 6 are the caller's.
HRESULT CTesselExternalJobCaller::ReadPara(uint32_t id, uint32_t* size, void* data) noexcept {
    if (id != TESSEL_PID_JOBSTATISTICS) return CTesselFrame::ReadPara(id, size, data);
    const uint32_t have = *size;
    *size = kStatisticsBytes;
    if (have < kStatisticsBytes) return QX_E_INVALIDSIZE;
    if (!data) return E_POINTER;
    uint32_t counter, done, queued;
    {
        Hold hold(m_lock);
        counter = m_totalCounter;
        done = m_done;
        queued = m_queued;
    }
    auto put = [data](uint32_t word, uint32_t value) {
        std::memcpy(static_cast<uint8_t*>(data) + 4 * word, &value, 4);
    };
    put(1, 0);
    put(2, 0);
    put(3, counter);
    put(4, 0);
    put(7, done);
    put(8, queued);
    return S_OK;
}

// ---------------------------------------------------------------------------
// Jobs
// ---------------------------------------------------------------------------
CQxExternalJobControl* CTesselExternalJobCaller::FindJob(uint32_t id) noexcept {
    ForgetParentsRuns();
    CQxExternalJobControl* job = nullptr;
    return m_jobs.Find(id, &job) ? job : nullptr;
}

// Behind every job of equal or smaller priority.
void CTesselExternalJobCaller::Enqueue(CQxExternalJobControl* job) noexcept {
    CQxExternalJobControl** at = &m_queue;
    while (*at && (*at)->priority <= job->priority) at = &(*at)->next;
    job->next = *at;
    *at = job;
}

bool CTesselExternalJobCaller::Unqueue(CQxExternalJobControl* job) noexcept {
    for (CQxExternalJobControl** at = &m_queue; *at; at = &(*at)->next) {
        if (*at == job) {
            *at = job->next;
            job->next = nullptr;
            return true;
        }
    }
    return false;
}

void CTesselExternalJobCaller::SetNextJobId(uint32_t id) noexcept {
    Hold hold(m_lock);
    m_nextId = id;
}

uint32_t CTesselExternalJobCaller::JobTableNodes() noexcept {
    Hold hold(m_lock);
    return m_jobs.NodeCount();
}

// Ids come from a counter, skipping 0 and ids still in the table: a record's
// address would neither fit 32 bits nor stay unique.
HRESULT CTesselExternalJobCaller::CreateJob(uint32_t* id, IQxJobCallee* callee) noexcept {
    if (!id || !callee) return E_POINTER;
    CQxExternalJobControl* job = CQxExternalJobControl::Create(callee);
    if (!job) return QX_E_NOMEMORY;
    uint32_t key = 0;
    HRESULT hr = S_OK;
    {
        Hold hold(m_lock);
        if (m_stopping) {
            hr = QX_E_INVALIDSTATE;
        } else {
            do {
                key = m_nextId++;
            } while (key == 0 || m_jobs.Find(key, nullptr));
            if (!m_jobs.InsertGrow(key, job, 0)) hr = TESSEL_E_JOBTABLEFULL;
        }
    }
    if (QX_FAILED(hr)) {
        job->Destroy(true);
        return hr;
    }
    *id = key;
    return S_OK;
}

HRESULT CTesselExternalJobCaller::DeleteJob(uint32_t id) noexcept {
    CQxExternalJobControl* job;
    {
        Hold hold(m_lock);
        job = FindJob(id);
        if (!job) return QX_E_INVALIDPARAM;
        const int32_t s = job->state.load();
        if (s == JOB_QUEUED || s == JOB_RUNNING) return TESSEL_E_JOBBUSY;
        m_jobs.Remove(id);
    }
    job->Destroy(true);
    return S_OK;
}

// The callee is asked outside the lock, with a reference of its own.
HRESULT CTesselExternalJobCaller::QueryJobInterface(uint32_t id, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    IQxJobCallee* callee;
    {
        Hold hold(m_lock);
        CQxExternalJobControl* job = FindJob(id);
        if (!job) return QX_E_NOTFOUND;
        callee = job->callee;
        callee->AddRef();
    }
    const HRESULT hr = callee->QueryInterface(&IID_IQxJobInterface, out);
    callee->Release();
    return hr;
}

// With the lock held: the job when its last run since its start has finished.
HRESULT CTesselExternalJobCaller::FinishedJob(uint32_t id, CQxExternalJobControl** out) noexcept {
    CQxExternalJobControl* job = FindJob(id);
    if (!job) return QX_E_INVALIDPARAM;
    const int32_t s = job->state.load();
    if (s == JOB_RUNNING) return TESSEL_E_JOBBUSY;
    if (s != JOB_DONE) return QX_E_STILLINUSE;
    *out = job;
    return S_OK;
}

HRESULT CTesselExternalJobCaller::GetJobExecutionTime(uint32_t id, uint32_t* out) noexcept {
    if (!out) return E_POINTER;
    Hold hold(m_lock);
    CQxExternalJobControl* job = nullptr;
    const HRESULT hr = FinishedJob(id, &job);
    if (hr == S_OK) *out = job->executionTotal;
    return hr;
}

HRESULT CTesselExternalJobCaller::GetJobDuration(uint32_t id, uint64_t* out) noexcept {
    if (!out) return E_POINTER;
    Hold hold(m_lock);
    CQxExternalJobControl* job = nullptr;
    const HRESULT hr = FinishedJob(id, &job);
    if (hr == S_OK) *out = job->duration;
    return hr;
}

HRESULT CTesselExternalJobCaller::SetJobTimeout(uint32_t id, uint32_t timeout) noexcept {
    Hold hold(m_lock);
    CQxExternalJobControl* job = FindJob(id);
    if (!job) return QX_E_INVALIDPARAM;
    if (job->state.load() == JOB_RUNNING) return TESSEL_E_JOBBUSY;
    job->timeout.store(timeout, std::memory_order_relaxed);
    return S_OK;
}

HRESULT CTesselExternalJobCaller::GetJobTimeout(uint32_t id, uint32_t* out) noexcept {
    if (!out) return E_POINTER;
    Hold hold(m_lock);
    CQxExternalJobControl* job = FindJob(id);
    if (!job) return QX_E_INVALIDPARAM;
    *out = job->timeout.load(std::memory_order_relaxed);
    return S_OK;
}

// Without the services of PREOP to SAFEOP the worker would have no clock.
HRESULT CTesselExternalJobCaller::StartJob(uint32_t id, uint32_t a, uint32_t b, uint32_t c,
                                           uint32_t priority) noexcept {
    Hold hold(m_lock);
    CQxExternalJobControl* job = FindJob(id);
    if (!job) return QX_E_INVALIDPARAM;
    const int32_t s = job->state.load();
    if (s == JOB_QUEUED || s == JOB_RUNNING) return TESSEL_E_JOBBUSY;
    if (m_stopping || !m_realtime || !m_link || WorkerOfParent()) return QX_E_INVALIDSTATE;
    job->a = a;
    job->b = b;
    job->c = c;
    job->priority = priority;
    job->cancelRequest.store(false);
    ++job->startCount;
    job->runCounter = 0;
    job->startTime = 0;
    job->state.store(JOB_QUEUED);
    Enqueue(job);
    ++m_queued;
    // A worker that cannot start leaves the job queued for the next request.
    StartWorker();
    return S_OK;
}

HRESULT CTesselExternalJobCaller::CancelJob(uint32_t id) noexcept {
    Hold hold(m_lock);
    CQxExternalJobControl* job = FindJob(id);
    if (!job) return QX_E_INVALIDPARAM;
    const int32_t s = job->state.load();
    if (s == JOB_RUNNING) {
        job->cancelRequest.store(true);
    } else if (s == JOB_QUEUED && Unqueue(job)) {
        job->state.store(JOB_CANCELLED);
        --m_queued;
    }
    return S_OK;
}

HRESULT CTesselExternalJobCaller::WaitJob(uint32_t, uint32_t) noexcept { return TESSEL_E_JOBWAIT; }

// ---------------------------------------------------------------------------
// Worker
// ---------------------------------------------------------------------------
// A finished worker gave up its slot in its last lock hold and touches the
// object no more; its handle is closed here, after it has ended.
void CTesselExternalJobCaller::CloseFinishedWorker() noexcept {
    if (!m_worker) return;
    ThreadWait(m_worker, OS_INFINITE);
    HandleClose(m_worker);
    m_worker = nullptr;
}

// With the lock held. The copy in a fork child of a caller whose worker ran
// at the fork: that worker is the parent's and never takes a job here.
bool CTesselExternalJobCaller::WorkerOfParent() noexcept {
    return m_workerActive && ThreadWait(m_worker, 0) == OS_WAIT_ABANDONED;
}

// With the lock held. In such a copy the run and the queue of that worker
// never go on: its jobs read as cancelled, and nothing waits for their end.
void CTesselExternalJobCaller::ForgetParentsRuns() noexcept {
    if (!WorkerOfParent()) return;
    if (m_running) m_running->state.store(JOB_CANCELLED);
    m_running = nullptr;
    while (CQxExternalJobControl* job = m_queue) {
        m_queue = job->next;
        job->next = nullptr;
        job->state.store(JOB_CANCELLED);
    }
    m_queued = 0;
}

// With the lock held. S_FALSE while a worker runs: it takes the job too.
HRESULT CTesselExternalJobCaller::StartWorker() noexcept {
    if (m_workerActive) return S_FALSE;
    CloseFinishedWorker();
    OsHandle thread = ThreadCreate(&CTesselExternalJobCaller::WorkerMain, this);
    if (!thread) return E_OUTOFMEMORY;  // this platform keeps no last error
    m_worker = thread;
    m_workerActive = true;
    return S_OK;
}

uint32_t CTesselExternalJobCaller::WorkerMain(void* self) {
    auto* caller = static_cast<CTesselExternalJobCaller*>(self);
    caller->m_workerThreadId.store(OsCurrentThreadId());
    while (caller->RunNextJob()) {
        if (caller->m_freeAfterRun.load()) {
            // The last reference went inside the run.
            const QxLibraryLock untilFreed;
            delete caller;
            return 0;
        }
    }
    return 0;
}

bool CTesselExternalJobCaller::RunNextJob() noexcept {
    m_lock.Enter();
    CQxExternalJobControl* job = m_queue;
    if (!job) {
        m_workerActive = false;
        m_workerThreadId.store(0);
        m_lock.Leave();
        return false;
    }
    m_queue = job->next;
    job->next = nullptr;
    job->state.store(JOB_RUNNING);
    --m_queued;
    m_running = job;
    IQxRealtimeServices* clock = m_realtime.Get();
    IQxCtrlSystemLink* link = m_link.Get();
    if (clock) clock->AddRef();
    if (link) link->AddRef();
    IQxJobCallee* callee = job->callee;
    const uint32_t a = job->a, b = job->b, c = job->c;
    m_lock.Leave();

    const uint32_t c1 = ReadCounter(link);
    const uint64_t t1 = ReadTime(clock);
    if (job->startTime == 0) job->startTime = t1;
    job->timeSource.store(clock, std::memory_order_release);
    HRESULT hr;
    try {
        hr = callee->Execute(0, job, a, b, c);
    } catch (...) {
        hr = TESSEL_E_JOBEXCEPTION;
    }
    const uint32_t c2 = ReadCounter(link);
    const uint64_t t2 = ReadTime(clock);

    m_lock.Enter();
    job->timeSource.store(nullptr, std::memory_order_release);
    job->runCounter += c2 - c1;
    m_running = nullptr;
    if (hr == TESSEL_E_JOBAGAIN && !m_stopping) {
        job->state.store(JOB_QUEUED);
        Enqueue(job);
        ++m_queued;
    } else {
        job->executionTotal = job->runCounter;
        job->runCounter = 0;
        job->duration = t2 - job->startTime;
        job->result = hr;
        job->state.store(JOB_DONE);
        ++m_done;
    }
    m_totalCounter += c2 - c1;
    m_totalWall += static_cast<uint32_t>(t2 - t1);
    m_lock.Leave();
    if (link) link->Release();
    if (clock) clock->Release();
    return true;
}
