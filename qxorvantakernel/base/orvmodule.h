// The shared frame of every analysis module class: reference counting on the
// module's own count, interface lookup with the module interface first, the
// deleting destructor, the generic parameter reader and writer, data-area
// access, the state steps and the common shape of the module's methods. A
// module class says only what is its own:
//
//   class CQxOrvFoo final : public CQxOrvModule<CQxOrvFoo, IQxOrvFoo> {
//       using Base = CQxOrvModule<CQxOrvFoo, IQxOrvFoo>;
//       friend Base;
//   public:
//       static constexpr GUID kClassId = QxClsId(0x0204GGNN);
//       static constexpr char kClassName[] = "CQxOrvFoo";       // method texts of its messages
//       CQxOrvFoo() noexcept;                                    // defaults; sets m_initialized
//       HRESULT Call(uint8_t* newValue) noexcept override {     // IQxOrvFoo methods
//           return RunCall("Call", newValue, [&] { return Step(); });
//       }
//   private:
//       QxAreaView Area(uint32_t area) noexcept;                 // its data areas
//       static std::span<const QxParamDef> Params() noexcept;    // its parameter table (orvparams.h)
//       HRESULT Reconfigure() noexcept;                          // after a kParamReconfigures write
//       HRESULT OnReset() noexcept;                              // body of Reset
//       ...                                                      // further hooks below, each optional
//   };
//
// IQxOrvFoo derives from IQxOrvBase and carries `static constexpr GUID kIid`.
// Further interfaces (IQxOrvCallback) follow as extra template arguments, each
// with its kIid. A module without module interface passes QxNoModuleInterface
// (its table then ends at slot 19). Modules with inputs stand on the input
// frame of orvframe.h, which supplies area 0, the links and the cyclic road.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <type_traits>

#include "framework/qxmem.h"
#include "qxorvantakernel/base/datapointer.h"
#include "qxorvantakernel/base/orvbase.h"
#include "qxorvantakernel/base/orvparams.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaKernelQxCom {

// One data area of a module: start and size; `exists` false for an area
// number the module does not have (0x9811070B). A null start with a size
// answers E_POINTER for pointers, as an area not yet allocated does.
struct QxAreaView {
    void* start = nullptr;
    uint32_t size = 0;
    bool exists = false;

    template <class T>
    static QxAreaView Of(T& object) noexcept {
        return QxAreaView{&object, static_cast<uint32_t>(sizeof(T)), true};
    }
    static QxAreaView Bytes(void* start, uint32_t size) noexcept { return QxAreaView{start, size, true}; }
};

// Checks of the module-interface method shape.
enum QxMethodChecks : uint32_t {
    kRefuseWhileRegistered = 0x1,  // input setters, Call, result readers: 0xA2043009 while a task cycles the module
    kNeedsConfigured = 0x2,        // 0xA2043007 while not configured
    kInputOrResultMethod = kRefuseWhileRegistered | kNeedsConfigured,
};

// Primary slots 18 to 20 of the module classes. A module without module
// interface (the scope charts) ends its table at slot 19: it has no ClearOutputs.
class CQxOrvModuleSlots19 : public CQxOrvBase {
public:
    virtual GUID* CopyClassId(GUID* buffer) noexcept = 0;                                                  // 18
    virtual HRESULT GetDataAreaByAddress(uint32_t address, uint32_t* length, void** pointer) noexcept = 0;  // 19
};

template <bool kClearOutputsSlot>
class CQxOrvModuleSlots : public CQxOrvModuleSlots19 {
public:
    // Clears the last input time; modules with method-mode inputs also clear those.
    virtual HRESULT ClearOutputs() noexcept {  // 20
        m_lastInputTime = 0;
        return S_OK;
    }
};

template <>
class CQxOrvModuleSlots<false> : public CQxOrvModuleSlots19 {
public:
    HRESULT ClearOutputs() noexcept {  // not a slot
        m_lastInputTime = 0;
        return S_OK;
    }
};

template <class Derived, class IModule, class... Extra>
class CQxOrvModule : public CQxOrvModuleSlots<!std::is_same_v<IModule, QxNoModuleInterface>>,
                     public IModule,
                     public Extra... {
public:
    using Slots = CQxOrvModuleSlots<!std::is_same_v<IModule, QxNoModuleInterface>>;
    // The base is dependent here: its names are brought in once.
    using Slots::Busy;
    using Slots::ClearOutputs;
    using Slots::IsConfigured;
    using Slots::IsInitialized;
    using Slots::ObjectServer;
    using Slots::ApplyInitParaList;
    using Slots::TaskCaller;

    GUID* CopyClassId(GUID* buffer) noexcept override {  // 18
        if (buffer) *buffer = Derived::kClassId;
        return buffer;
    }
    HRESULT GetDataAreaByAddress(uint32_t address, uint32_t* length, void** pointer) noexcept override {  // 19
        return DataAreaByAddress(address, length, pointer);
    }

    // The listing part's rows: the class's parameters, then the frame's.
    uint32_t CatalogCount() noexcept { return QxCatalogCount(Derived::Params(), Derived::FrameParams()); }
    HRESULT CatalogParam(uint32_t index, QxParamInfo* info) noexcept {
        return QxCatalogParam(Derived::Params(), Derived::FrameParams(), index, info);
    }

    uint32_t AddRef() noexcept override { return m_moduleRefs.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint32_t Release() noexcept override {
        const uint32_t n = m_moduleRefs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (n == 0) {
            const QxLibraryLock untilFreed;
            DeletingDestructor(1);
        }
        return n;
    }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!iid) return E_POINTER;
        if constexpr (!std::is_same_v<IModule, QxNoModuleInterface>) {
            if (*iid == IModule::kIid) return Answer(static_cast<IModule*>(this), out);
        }
        if constexpr (sizeof...(Extra) > 0) {
            bool found = false;
            auto tryPart = [&](auto* part, const GUID& id) {
                if (!found && *iid == id) found = QX_SUCCEEDED(Answer(part, out));
            };
            (tryPart(static_cast<Extra*>(this), Extra::kIid), ...);
            if (found) return S_OK;
        }
        // Project-private: the class's parameter listing, for `qxhost classes`.
        if (*iid == IID_IQxParamCatalog) return Answer(&m_catalog, out);
        return CQxOrvBase::QueryInterface(iid, out);
    }

    // Unregisters and unbinds before the module's own fields die, then frees
    // the object through the framework allocator when bit 0 of flags is set.
    void* DeletingDestructor(uint32_t flags) noexcept override {
        Derived* self = &Self();
        Teardown();
        self->ReleaseLinks();
        m_inputsBound = 0;
        self->~Derived();
        if (flags & 1) MemFree(self);
        return self;
    }

    HRESULT GetDataArea(uint32_t area, uint32_t offset, uint32_t* length, void** pointer,
                        uint32_t mode) noexcept override {
        const QxAreaView view = Self().Area(area);
        if (!view.exists) return QX_E_INVALIDPARAM;
        return CheckDataAreaRange(view.start, view.size, offset, length, pointer, mode);
    }

    // PREOP to SAFEOP: event logger, neutral result message, the module's set-up, the initial list.
    HRESULT SetObjStatePS_RT(const QxInitParaListHeader* list) noexcept override {
        FetchEventLogger(ObjectServer());
        const QxMethodText m = Text("SetObjStatePS_RT");
        TraceEnter(m);
        CreateResultMessage();
        HRESULT hr = Self().OnPreopToSafeop();
        if (QX_SUCCEEDED(hr)) hr = ApplyInitParaList(list);
        if (QX_SUCCEEDED(hr)) hr = Self().OnInitListApplied();
        if (QX_SUCCEEDED(hr)) Self().OnSafeopReached();
        TraceLeave(m, hr);
        return hr;
    }
    // SAFEOP to OP: in cyclic mode reset, bind the inputs and register with the task.
    HRESULT SetObjStateSO() noexcept override {
        const QxMethodText m = Text("SetObjStateSO");
        TraceEnter(m);
        HRESULT hr = S_OK;
        // Recomputed at every entry to OP: BindLinks sets it when a value link
        // names a source, so links cleared since the last OP period read as unbound.
        m_inputsBound = 0;
        if (m_cyclicMode) {
            Self().OnEnterCyclicOp();
            hr = Self().InitDataPointer();
            if (QX_SUCCEEDED(hr)) hr = Self().AddModuleToCaller();
            if (QX_FAILED(hr)) {
                Self().RemoveModuleFromCaller();
                Self().DeinitDataPointer();
            }
        }
        TraceLeave(m, hr);
        return hr;
    }
    // OP to SAFEOP: unregister from the task, give back the bound pointers.
    HRESULT SetObjStateOS() noexcept override {
        const QxMethodText m = Text("SetObjStateOS");
        TraceEnter(m);
        if (TaskCaller()) Self().RemoveModuleFromCaller();
        if (m_inputsBound) Self().DeinitDataPointer();
        const HRESULT hr = Self().OnLeaveOp();
        TraceLeave(m, hr);
        return hr;
    }
    HRESULT SetObjStateSP_RT() noexcept override {
        const QxMethodText m = Text("SetObjStateSP_RT");
        TraceEnter(m);
        const HRESULT hr = Self().OnSafeopToPreop();
        TraceLeave(m, hr);
        return hr;
    }
    // OP is being left while users are inside: give back what this module borrowed.
    HRESULT PrepareStop() noexcept override {
        Self().DeinitDataPointer();
        return S_FALSE;
    }

    HRESULT GetClassId(GUID* out) noexcept override {
        if (!out) return E_POINTER;
        *out = Derived::kClassId;
        return S_OK;
    }
    HRESULT QxGetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t context) noexcept override {
        if (context != 0) return QX_E_INVALIDGRP;
        return QxReadParam(TableOf(id), *this, id, length, data);
    }
    HRESULT QxSetObjPara(uint32_t id, uint32_t length, const void* data, uint32_t context) noexcept override {
        if (context != 0) return QX_E_INVALIDGRP;
        static constexpr QxParamHooks kHooks{&ReconfigureThunk, &SetupMemoryThunk};
        return QxWriteParam(TableOf(id), *this, kHooks, id, length, data);
    }
    // Skips the step while a reconfiguration holds the module (outputs held).
    HRESULT CycleUpdate(IQxTask* task, IQxUnknown* caller, QxCallerContext context) noexcept override {
        if (!Busy().TryEnterCycle()) return S_OK;
        const HRESULT hr = Self().OnCycle(task, caller, context);
        Busy().LeaveCycle();
        return hr;
    }
    // A failing reset body is reported with the method's text.
    HRESULT Reset() noexcept override {
        HRESULT hr;
        {
            QxReconfigGuard guard(Busy());
            hr = Self().OnReset();
        }
        if (QX_FAILED(hr)) ReportResult(hr, Text("Reset"));
        return hr;
    }

    uint32_t ModuleRefs() const noexcept { return m_moduleRefs.load(std::memory_order_relaxed); }

protected:
    using Slots::CreateResultMessage;
    using Slots::DataAreaByAddress;
    using Slots::FetchEventLogger;
    using Slots::m_configured;
    using Slots::m_cyclicMode;
    using Slots::m_flag0002;
    using Slots::m_initialized;
    using Slots::m_inputsBound;
    using Slots::m_lastInputTime;
    using Slots::ReportResult;
    using Slots::SetSendPending;
    using Slots::Teardown;
    using Slots::TraceEnter;
    using Slots::TraceLeave;
    using Slots::TraceText;
    using Slots::UpdateResultMessage;

    CQxOrvModule() noexcept = default;
    ~CQxOrvModule() = default;

    Derived& Self() noexcept { return static_cast<Derived&>(*this); }
    static constexpr QxMethodText Text(const char* method) noexcept { return QxMethodText{Derived::kClassName, method}; }

    // ---- Hooks: a module declares the ones it needs; these are the defaults. ----
    static std::span<const QxParamDef> Params() noexcept { return {}; }
    // Parameters of a shared frame between the module and the base (orvframe.h);
    // an id in the module's own table wins.
    static std::span<const QxParamDef> FrameParams() noexcept { return {}; }
    QxAreaView Area(uint32_t) noexcept { return QxAreaView{}; }
    HRESULT Reconfigure() noexcept { return S_OK; }       // configure with the stored settings
    HRESULT SetupMemory() noexcept { return S_OK; }       // after a new channel count
    HRESULT ConfigureStored() noexcept { return S_OK; }   // on registering with a task while not configured
    HRESULT OnPreopToSafeop() noexcept { return S_OK; }   // area-size checks, working memory
    void OnEnterCyclicOp() noexcept { Self().ClearOutputs(); }  // reset inputs, outputs and algorithm
    HRESULT OnLeaveOp() noexcept { return S_OK; }         // e.g. write learned data
    HRESULT OnSafeopToPreop() noexcept { return S_OK; }
    void OnSafeopReached() noexcept {}                    // PREOP to SAFEOP succeeded, list applied
    // PREOP to SAFEOP after its list was applied (the list may change what the
    // set-up sized); a failure fails the step.
    HRESULT OnInitListApplied() noexcept { return S_OK; }
    // Registered with a task (and configured): file set-up of learning modules;
    // a failure fails the entry to OP. Not called without a task.
    HRESULT OnRegistered() noexcept { return S_OK; }
    // Unregistered from the task it held (also after a failed entry to OP).
    void OnUnregistered() noexcept {}
    HRESULT OnReset() noexcept { return Self().ClearOutputs(); }
    HRESULT OnCycle(IQxTask*, IQxUnknown*, QxCallerContext) noexcept {
        return IsConfigured() ? S_OK : ORV_E_NOTCONFIGURED;
    }
    HRESULT BindLinks() noexcept { return S_OK; }  // bind the input links, set m_inputsBound
    void ReleaseLinks() noexcept {}                // give every bound pointer back; no traces

    // ---- Steps every module shares (a module may replace one by its own). ----
    // The links are what the cycle reads: they change only apart from a running cycle.
    HRESULT InitDataPointer() noexcept {
        const QxMethodText m = Text("InitDataPointer");
        TraceEnter(m);
        HRESULT hr;
        {
            QxReconfigGuard guard(Busy());
            hr = Self().BindLinks();
        }
        TraceLeave(m, hr);
        return hr;
    }
    void DeinitDataPointer() noexcept {
        const QxMethodText m = Text("DeinitDataPointer");
        TraceEnter(m);
        {
            QxReconfigGuard guard(Busy());
            Self().ReleaseLinks();
        }
        TraceLeave(m, S_OK);
    }
    HRESULT AddModuleToCaller() noexcept {
        return CQxOrvBase::AddModuleToCaller(Text("AddModuleToCaller"), &ConfigureStoredThunk, &RegisteredThunk);
    }
    void RemoveModuleFromCaller() noexcept {
        CQxOrvBase::RemoveModuleFromCaller(Text("RemoveModuleFromCaller"), &UnregisteredThunk);
    }

    // ---- The common method shape. ----
    // Checks in the order of the shape, then the body; a failure replaces the
    // result message and is answered.
    template <class F>
    HRESULT RunMethod(const char* method, uint32_t checks, F&& body) noexcept {
        const QxMethodText m = Text(method);
        if (HRESULT refused = Admit(m, checks, nullptr); QX_FAILED(refused)) return refused;
        const HRESULT hr = body();
        if (QX_FAILED(hr)) ReportResult(hr, m);
        return hr;
    }
    // Call: as RunMethod; not configured also clears *newValue; a success marks
    // the next failure to be sent even when it repeats the last one.
    template <class F>
    HRESULT RunCall(const char* method, uint8_t* newValue, F&& body,
                    uint32_t checks = kInputOrResultMethod) noexcept {
        const QxMethodText m = Text(method);
        if (HRESULT refused = Admit(m, checks, newValue); QX_FAILED(refused)) return refused;
        const HRESULT hr = body();
        if (QX_FAILED(hr))
            ReportResult(hr, m);
        else
            SetSendPending();
        return hr;
    }
    // Configure and Init: run whether or not a task cycles the module, apart
    // from a running cycle; success puts a neutral result message in place of
    // a kept failure, failure reports; the one-off text follows at level 0.
    template <class F>
    HRESULT RunConfigure(const char* method, F&& body) noexcept {
        return RunSetup(method, body, "Configuration succeeded", "Configuration failed");
    }
    template <class F>
    HRESULT RunInit(const char* method, F&& body) noexcept {
        return RunSetup(method, body, "Initialization succeeded", "Initialization failed");
    }

    // Table entry of parameter 0x02040002 (the byte kept in the base).
    static constexpr QxParamDef Flag0002Param() noexcept {
        return QxParams<CQxOrvModule>::template Field<&CQxOrvModule::m_flag0002>(0x02040002);
    }

    std::atomic<uint32_t> m_moduleRefs{0};

private:
    // The class's listing for `qxhost classes`.
    QxCatalogPart<CQxOrvModule> m_catalog{this};

    template <class I>
    HRESULT Answer(I* part, void** out) noexcept {
        part->AddRef();
        *out = part;
        return S_OK;
    }
    HRESULT Admit(const QxMethodText& m, uint32_t checks, uint8_t* newValue) noexcept {
        if ((checks & kRefuseWhileRegistered) && TaskCaller()) {
            UpdateResultMessage(kInCyclicModeEvent, m);
            return ORV_E_INCYCLICMODE;
        }
        if ((checks & kNeedsConfigured) && !IsConfigured()) {
            if (newValue) *newValue = 0;
            ReportResult(ORV_E_NOTCONFIGURED, m);
            return ORV_E_NOTCONFIGURED;
        }
        return S_OK;
    }
    template <class F>
    HRESULT RunSetup(const char* method, F& body, const char* succeeded, const char* failed) noexcept {
        const QxMethodText m = Text(method);
        HRESULT hr;
        {
            QxReconfigGuard guard(Busy());
            hr = body();
        }
        if (QX_SUCCEEDED(hr)) {
            CreateResultMessage();
            TraceText(m, succeeded);
        } else {
            ReportResult(hr, m);
            TraceText(m, failed);
        }
        return hr;
    }
    static std::span<const QxParamDef> TableOf(uint32_t id) noexcept {
        const std::span<const QxParamDef> own = Derived::Params();
        return QxFindParam(own, id) ? own : Derived::FrameParams();
    }
    static HRESULT ReconfigureThunk(CQxOrvBase& b) noexcept { return static_cast<Derived&>(b).Reconfigure(); }
    static HRESULT SetupMemoryThunk(CQxOrvBase& b) noexcept { return static_cast<Derived&>(b).SetupMemory(); }
    static HRESULT ConfigureStoredThunk(CQxOrvBase& b) noexcept { return static_cast<Derived&>(b).ConfigureStored(); }
    static HRESULT RegisteredThunk(CQxOrvBase& b) noexcept { return static_cast<Derived&>(b).OnRegistered(); }
    static void UnregisteredThunk(CQxOrvBase& b) noexcept { static_cast<Derived&>(b).OnUnregistered(); }
};

}  // namespace QxOrvantaKernelQxCom
