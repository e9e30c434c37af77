// A task that an outside application drives: modules register on its four
// caller interfaces, the application runs one cycle per RunCycle call on its
// own thread and reaches any object's parameters through the port.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "qxtesselmodules/critsecinstance.h"
#include "qxtesselmodules/itflistsorted.h"
#include "qxtesselmodules/tesselclassmap.h"
#include "qxtesselmodules/tesselframe.h"
#include "qxtesselmodules/tesselitf.h"

constexpr uint32_t TESSEL_PID_CYCLETIME = 0x02001001;
constexpr uint32_t TESSEL_PID_PRIORITY = 0x02001002;
constexpr uint32_t TESSEL_PID_VALUE16 = 0x02001008;
constexpr uint32_t TESSEL_PID_CYCLECOUNT = 0x00000010;

class CTesselExternalCaller final
    : public CTesselModuleT<IQxKepInvoker, IQxRTimeTask, IQxTesselPortReadWrite> {
public:
    CTesselExternalCaller() noexcept;
    ~CTesselExternalCaller() override;

    // IQxKepInvoker
    HRESULT KepSlot3() noexcept override { return E_NOTIMPL; }
    HRESULT KepSlot4() noexcept override { return E_NOTIMPL; }
    HRESULT KepSlot5() noexcept override { return E_NOTIMPL; }
    HRESULT KepSlot6() noexcept override { return E_NOTIMPL; }
    HRESULT KepSlot7() noexcept override { return E_NOTIMPL; }
    HRESULT KepSlot8() noexcept override { return E_NOTIMPL; }
    HRESULT KepSlot9() noexcept override { return E_NOTIMPL; }
    HRESULT KepSlot10() noexcept override { return E_NOTIMPL; }
    HRESULT KepSlot11() noexcept override { return S_OK; }
    HRESULT KepSlot12() noexcept override { return E_NOTIMPL; }

    // IQxTask / IQxRTimeTask
    HRESULT GetCycleCounter(uint64_t* out) noexcept override;
    HRESULT GetCycleTime(uint32_t* out) noexcept override;
    HRESULT GetPriority(uint32_t* out) noexcept override;
    HRESULT GetTaskTime6(uint64_t* out) noexcept override { return GetCurrentTime(out); }
    HRESULT GetCurrentTime(uint64_t* out) noexcept override;
    HRESULT GetTaskTime8(uint64_t* out) noexcept override { return GetCurrentTime(out); }
    HRESULT Reserved9() noexcept override { return E_NOTIMPL; }
    HRESULT RunCycle() noexcept override;
    HRESULT RTimeReserved11() noexcept override { return E_NOTIMPL; }
    HRESULT RTimeReserved12() noexcept override { return E_NOTIMPL; }
    HRESULT RTimeReserved13() noexcept override { return S_OK; }
    HRESULT SetStoredValue(uint32_t value) noexcept override;
    HRESULT GetStoredValue(uint32_t* out) noexcept override;

    // IQxTesselPortReadWrite
    HRESULT WriteObjPara(uint32_t objectId, uint32_t id, uint32_t size, const void* data) noexcept override;
    HRESULT ReadObjPara(uint32_t objectId, uint32_t id, uint32_t size, void* data) noexcept override;
    HRESULT ReadObjParaSize(uint32_t objectId, uint32_t id, uint32_t* size, void* data) noexcept override;

protected:
    const GUID& ClassId() const noexcept override { return CLSID_CTesselExternalCaller; }
    const char* TraceName() const noexcept override { return "CTesselExternalCaller"; }
    void* FindPart(const GUID& iid) noexcept override;

    HRESULT SetObjStateIP(IQxComObjectServer* server, const QxInitParaListHeader* list) noexcept override;
    HRESULT SetObjStatePS(const QxInitParaListHeader* list) noexcept override;
    HRESULT SetObjStateSP() noexcept override;
    HRESULT SetObjStatePI() noexcept override;

    bool FindPara(uint32_t id, STesselPara* para) noexcept override;
    std::span<const QxParamInfo> ParamRows() noexcept override;
    HRESULT ReadPara(uint32_t id, uint32_t* size, void* data) noexcept override;
    HRESULT WritePara(uint32_t id, uint32_t size, const void* data) noexcept override;

private:
    // One caller interface bound to its list; identity is the owner's.
    template <class Itf, class I>
    class CCallerPart final : public Itf {
    public:
        CCallerPart(CTesselExternalCaller* owner, CTesselItfList<I>* list) noexcept : m_owner(owner), m_list(list) {}
        uint32_t AddRef() noexcept override { return m_owner->AddRef(); }
        HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
            return m_owner->QueryInterface(iid, out);
        }
        uint32_t Release() noexcept override { return m_owner->Release(); }
        HRESULT AddModule(CallerEntry* entry, I* module, QxCallerContext context, uint32_t key) noexcept override;
        HRESULT RemoveModule(CallerEntry* entry) noexcept override;

    private:
        CTesselExternalCaller* m_owner;
        CTesselItfList<I>* m_list;
    };

    // Cycles, registrations and port calls are in flight between Enter and
    // Leave. The host lock is created and destroyed only while none is; before
    // it exists an own lock serialises them. A thread already inside passes
    // the gate again (a module may unregister from inside a cycle); one that
    // holds another external caller's lock is refused (0x98110704).
    HRESULT Enter() noexcept;
    void Leave() noexcept;
    void LeaveGate() noexcept;
    // Runs `change` to the lock with nothing in flight and nobody let in.
    template <class F>
    HRESULT WithNothingInFlight(F&& change) noexcept;

    template <class F>
    HRESULT PortCall(uint32_t objectId, F&& call) noexcept;

    std::atomic<uint32_t>* AtomicPara(uint32_t id) noexcept;

    std::atomic<uint32_t> m_cycleTime{0};
    std::atomic<uint32_t> m_priority{0};
    uint16_t m_value16 = 0;
    std::atomic<uint32_t> m_cycleCount{0};
    CTesselItfList<IQxCyclic> m_cyclic;
    CTesselItfList<IQxPostCyclic> m_postCyclic;
    CTesselItfList<IQxPreInputCyclic> m_preInput;
    CTesselItfList<IQxIoCyclic> m_io;
    std::atomic<uint32_t> m_storedValue{0};
    std::atomic<uint64_t> m_taskTime{0};
    CCriticalSectionInstance m_lock;

    CCallerPart<IQxPreInputCyclicCaller, IQxPreInputCyclic> m_preInputPart{this, &m_preInput};
    CCallerPart<IQxCyclicCaller, IQxCyclic> m_cyclicPart{this, &m_cyclic};
    CCallerPart<IQxPostCyclicCaller, IQxPostCyclic> m_postCyclicPart{this, &m_postCyclic};
    CCallerPart<IQxIoCyclicCaller, IQxIoCyclic> m_ioPart{this, &m_io};

    // Cycles and calls let in, and lock changes waiting for them to end.
    OsUseCount m_inFlight;
    OsUseCount m_switching;
    std::atomic<std::thread::id> m_holder{};
    uint32_t m_holdDepth = 0;  // the holder's only
    OsOwnedLock m_ownLock;
};

static_assert(std::atomic<uint64_t>::is_always_lock_free, "the task time is read unlocked on every width");
