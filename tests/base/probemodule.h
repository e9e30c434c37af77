// A test-only module on the module frame (never in the class map): a few
// parameters of every kind, two data areas and counters on its steps, so the
// frame is tested before the first real module stands on it.
//
// Bench programs include it with QX_PROBE_NO_GTEST defined: the modules only,
// without the GoogleTest fixtures.
#pragma once

#ifndef QX_PROBE_NO_GTEST
#include <gtest/gtest.h>
#endif

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <new>
#include <span>
#include <thread>

#include "framework/classfactory.h"
#include "framework/qxmem.h"
#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvmodule.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "testhost/testhost.h"
#include "tests/base/hostroad.h"

namespace qxprobe {

using namespace QxOrvantaKernelQxCom;

// Two small modules and the rigs that drive them, so that the module frame can be exercised
// without a real module. CQxOrvProbe counts its state, configuration and cycle steps and can be
// told to fail some of them. CQxOrvRoadProbe takes linked inputs through Step, scales them with a
// table that Configure replaces, and leaves the result in area 1. RoadRig wires such a module to a
// producer and a task, while ProbeTest holds one bare CQxOrvProbe. Both rigs set the host
// allocator before creating the module and reset it only after releasing it, so its blocks come
// from and return to the same allocator.
struct IQxOrvProbe : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x0204FF01);
    // The trailing numbers follow declaration order, which is also the order of the virtual table.
    // Inserting or moving a method shifts the slots of those after it.
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT getResults(double* out) noexcept = 0;                                            // 5
    virtual HRESULT Call(uint8_t* newValue) noexcept = 0;                                            // 6
    virtual HRESULT Configure(uint16_t mode, uint32_t window) noexcept = 0;                          // 7
};

// Parameter ids of the probe.
constexpr uint32_t kParaChannels = 0x02040006;
constexpr uint32_t kParaTypeCode = 0x02040101;
constexpr uint32_t kParaInvert = 0x02040105;
constexpr uint32_t kParaMode = 0x02040111;
constexpr uint32_t kParaWindow = 0x02040301;
constexpr uint32_t kParaInvertEnable = 0x02040012;
constexpr uint32_t kParaCycles = 0x02040201;  // read only
constexpr uint32_t kParaSecret = 0x02040202;  // write only
constexpr uint32_t kParaRate = 0x02040203;    // INIT and PREOP only
constexpr uint32_t kParaLimit = 0x02040204;   // checked (not 0), but stored unchecked in INIT
constexpr uint32_t kParaText = 0x02040141;    // a 256-byte text, reconfigures
constexpr uint32_t kProbeBlockBytes = 16;

class CQxOrvProbe final : public CQxOrvModule<CQxOrvProbe, IQxOrvProbe> {
    using Base = CQxOrvModule<CQxOrvProbe, IQxOrvProbe>;
    // Params, Area and the On... steps are private, so the base can reach them only through this
    // friendship.
    friend Base;

public:
    static constexpr GUID kClassId = QxClsId(0x0204FF01);
    static constexpr char kClassName[] = "CQxOrvProbe";
    static constexpr uint32_t kMaxChannels = 4;

    struct Inputs {  // area 0
        uint64_t time;
        uint8_t enable;
        uint8_t reset;
        uint8_t reserved[6];
    };
    struct Outputs {  // area 1
        uint8_t newValue;
        uint8_t reserved[7];
        double value;
    };
    // The reserved bytes spell out the padding: 8 + 1 + 1 + 6 for the inputs and 1 + 7 + 8 for the
    // outputs, 16 bytes each.
    static_assert(sizeof(Inputs) == 16 && sizeof(Outputs) == 16);

    // Value initialization leaves both flags at 0. Enable starts at 1 so that a probe without an
    // enable input is not switched off, and m_initialized at 1 so that Configure works before
    // SetupMemory has ever run.
    CQxOrvProbe() noexcept {
        m_inputs.enable = 1;
        m_initialized = 1;
    }

    // IQxOrvProbe
    HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept override {
        return RunMethod("setChannelValue", kInputOrResultMethod, [&] {
            if (!data) return ORV_E_NULLARG;
            const HRESULT hr = ConvertTypedValue(data, type, &m_value);
            return hr == ORV_E_NAN ? S_OK : hr;  // a NaN is kept and taken
        });
    }
    HRESULT getResults(double* out) noexcept override {
        return RunMethod("getResults", kInputOrResultMethod, [&] {
            if (!out) return ORV_E_NULLARG;
            *out = m_outputs.value;
            return S_OK;
        });
    }
    // Scales the value kept by setChannelValue with the mode: 2.5 in mode 3 gives 7.5. A NaN
    // accepted there is reported only here, and the outputs are then not written by this body.
    HRESULT Call(uint8_t* newValue) noexcept override {
        return RunCall("Call", newValue, [&] {
            if (!newValue) return ORV_E_NULLARG;
            if (IsNaN(m_value)) return ORV_E_NAN;
            m_outputs.value = m_value * m_mode;
            m_outputs.newValue = 1;
            *newValue = 1;
            return S_OK;
        });
    }
    HRESULT Configure(uint16_t mode, uint32_t window) noexcept override {
        return RunConfigure("Configure", [&] {
            ++configureCalls;
            // Outputs are cleared before anything is checked, so a refused configuration also
            // leaves no old result standing.
            ClearOutputs();
            if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
            // Dropped before the arguments are checked: after a refused mode or window the probe
            // counts as unconfigured and OnCycle answers ORV_E_NOTCONFIGURED, although m_mode and
            // m_window keep their former values. The initialization check above returns earlier
            // and leaves the flag as it was.
            m_configured = 0;
            if (mode < 1 || mode > 3) return ORV_E_MODE13;
            // Only mode 3 works without a window, so (3, 0) is accepted and (1, 0) is refused.
            if (mode != 3 && window == 0) return ORV_E_WINDOWZERO;
            m_mode = mode;
            m_window = window;
            m_configured = 1;
            return S_OK;
        });
    }

    // Test hooks on the state steps.
    HRESULT SetObjStateSO() noexcept override {
        ++soCalls;
        // The hook runs before failSO is read, so it can set the failure for this very call. With
        // a failure set, the base step is not reached, yet the call has been counted.
        if (onSO) onSO(*this);
        if (QX_FAILED(failSO)) return failSO;
        return Base::SetObjStateSO();
    }
    HRESULT PrepareStop() noexcept override {
        ++prepareStopCalls;
        return Base::PrepareStop();
    }
    HRESULT QxSetObjPara(uint32_t id, uint32_t length, const void* data, uint32_t context) noexcept override {
        // Counted before the base looks at the write, so rejected writes are included.
        ++paraWrites;
        return Base::QxSetObjPara(id, length, data, context);
    }

    Inputs& In() noexcept { return m_inputs; }
    Outputs& Out() noexcept { return m_outputs; }
    uint16_t Mode() const noexcept { return m_mode; }
    uint32_t Window() const noexcept { return m_window; }
    uint16_t TypeCode() const noexcept { return m_typeCode; }
    uint8_t Flag0002() const noexcept { return m_flag0002; }
    const QxCallerBlock& Block() const noexcept { return m_block; }
    // Forces the flag that Configure tests, so a test can reach ORV_E_NOTINITIALIZED without a
    // failing SetupMemory.
    void SetInitialized(bool on) noexcept { m_initialized = on ? 1 : 0; }
    void SetCyclicMode(bool on) noexcept { m_cyclicMode = on ? 1 : 0; }

    // Atomic because a cycle may raise a counter on one thread while the test reads it on another.
    std::atomic<int> soCalls{0}, osCalls{0}, psCalls{0}, spCalls{0}, prepareStopCalls{0}, configureCalls{0},
        setupCalls{0}, resetCalls{0}, cycleCalls{0}, paraWrites{0};
    // Results handed back by SetObjStateSO, OnLeaveOp and OnPreopToSafeop, in that order; S_OK
    // lets the step pass.
    HRESULT failSO = S_OK, failOS = S_OK, failPS = S_OK;
    std::function<void(CQxOrvProbe&)> onSO;

private:
    static std::span<const QxParamDef> Params() noexcept {
        using P = QxParams<CQxOrvProbe>;
        // The table sits inside a function because the member pointers need the complete class,
        // which a function body sees even though the fields are declared further down. It is
        // static so that the returned span stays valid after the call.
        static constexpr QxParamDef k[] = {
            Flag0002Param(),
            P::Field<&CQxOrvProbe::m_channels>(kParaChannels, kParamChannelCount),
            P::Field<&CQxOrvProbe::m_typeCode>(kParaTypeCode, kParamNeedsInit | kParamTypeCode),
            P::Access<&CQxOrvProbe::ReadInvert, &CQxOrvProbe::WriteInvert>(kParaInvert, 0, kParamNeedsInit),
            P::Field<&CQxOrvProbe::m_mode, &CQxOrvProbe::CheckMode>(kParaMode, kParamNeedsInit | kParamReconfigures),
            P::Field<&CQxOrvProbe::m_window, &CQxOrvProbe::CheckWindow>(kParaWindow,
                                                                         kParamNeedsInit | kParamReconfigures),
            P::Field<&CQxOrvProbe::m_invertEnable>(kParaInvertEnable),
            P::Field<&CQxOrvProbe::m_cycles>(kParaCycles, kParamReadOnly),
            P::Field<&CQxOrvProbe::m_secret>(kParaSecret, kParamWriteOnly),
            P::Field<&CQxOrvProbe::m_rate>(kParaRate, kParamPreopOnly),
            P::Text<&CQxOrvProbe::m_text>(kParaText, kParamReconfigures),
            P::Field<&CQxOrvProbe::m_limit, &CQxOrvProbe::CheckLimit>(kParaLimit,
                                                                       kParamInitStoresOnly | kParamReconfigures),
            P::CallerBlock<&CQxOrvProbe::m_block, kProbeBlockBytes>(),
        };
        return k;
    }
    QxAreaView Area(uint32_t area) noexcept {
        switch (area) {
        case 0: return QxAreaView::Of(m_inputs);
        case 1: return QxAreaView::Of(m_outputs);
        case 2: return QxAreaView::Bytes(nullptr, 8);  // announced, not allocated
        default: return QxAreaView{};
        }
    }
    // Writing the mode may also change the window. A fresh probe holds mode 3 and window 0; a
    // write of mode 1 raises the window to 1 here, so that the Configure(1, 1) made from the
    // stored fields is not refused with ORV_E_WINDOWZERO.
    HRESULT CheckMode(uint16_t mode) noexcept {
        if (mode != 3 && m_window == 0) m_window = 1;
        return (mode < 1 || mode > 3) ? ORV_E_MODE13 : S_OK;
    }
    HRESULT CheckLimit(uint32_t limit) noexcept { return limit == 0 ? ORV_E_CONFIGZERO : S_OK; }
    // Judges the new window against the stored mode, so the order of two parameter writes matters:
    // window 0 is accepted while mode 3 is stored and refused in modes 1 and 2.
    HRESULT CheckWindow(uint32_t window) noexcept {
        if (m_mode < 1 || m_mode > 3) return ORV_E_MODE13;
        return (m_mode != 3 && window == 0) ? ORV_E_WINDOWZERO : S_OK;
    }
    HRESULT ReadInvert(uint32_t* length, void* buffer) noexcept {
        // The channel count is a writable parameter, so it is held against the size of m_invert
        // before it is used as a read length.
        if (m_channels > kMaxChannels) return QX_E_INVALIDSIZE;
        return QxReadFixed(m_invert.data(), m_channels, length, buffer);
    }
    HRESULT WriteInvert(uint32_t length, const void* data) noexcept {
        // The length must match the channel count exactly: with two channels, 2 bytes are taken
        // while 1 or 3 are refused. The last test keeps the copy within the four bytes of m_invert
        // even when m_channels is larger.
        if (length == 0 || length != m_channels || length > kMaxChannels) return QX_E_INVALIDSIZE;
        std::memcpy(m_invert.data(), data, length);
        return S_OK;
    }
    // Here and in ConfigureStored the stored fields go through the public Configure, so
    // configureCalls counts these runs together with direct calls.
    HRESULT Reconfigure() noexcept { return Configure(m_mode, m_window); }
    HRESULT ConfigureStored() noexcept { return Configure(m_mode, m_window); }
    // Both flags fall first, so more than four channels leave the probe uninitialized and
    // Configure then refuses until a later run succeeds.
    HRESULT SetupMemory() noexcept {
        ++setupCalls;
        m_initialized = 0;
        m_configured = 0;
        if (m_channels > kMaxChannels) return ORV_E_NOMEMORY;
        m_initialized = 1;
        return S_OK;
    }
    HRESULT OnPreopToSafeop() noexcept {
        ++psCalls;
        return failPS;
    }
    HRESULT OnLeaveOp() noexcept {
        ++osCalls;
        return failOS;
    }
    HRESULT OnSafeopToPreop() noexcept {
        ++spCalls;
        return S_OK;
    }
    HRESULT OnReset() noexcept {
        ++resetCalls;
        m_outputs = Outputs{};
        return ClearOutputs();
    }
    HRESULT OnCycle(IQxTask*, IQxUnknown*, QxCallerContext) noexcept {
        ++cycleCalls;
        if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
        // Copies the time into the result, which lets a test tell from area 1 which input a cycle
        // saw. The conversion is exact up to 2^53.
        m_outputs.value = static_cast<double>(m_inputs.time);
        return S_OK;
    }

    Inputs m_inputs{};
    Outputs m_outputs{};
    uint32_t m_channels = 1;
    uint16_t m_typeCode = 0;
    std::array<uint8_t, kMaxChannels> m_invert{};
    // Mode 3 with window 0 is a valid pair, so the stored defaults can be configured without any
    // parameter write.
    uint16_t m_mode = 3;
    uint32_t m_window = 0;
    uint8_t m_invertEnable = 0;
    // No method of this class changes it, so a read of kParaCycles has a known answer.
    uint32_t m_cycles = 7;
    uint32_t m_secret = 0;
    uint32_t m_rate = 0;
    uint32_t m_limit = 1;
    char m_text[256] = {};
    QxCallerBlock m_block;
    double m_value = 0.0;
};

// Creates the probe through the class map's creator (framework allocator,
// default constructor, QueryInterface). The caller holds the only reference.
inline CQxOrvProbe* CreateProbe() {
    void* itf = nullptr;
    if (QX_FAILED(QxCreateInstance<CQxOrvProbe>(&IID_IQxComObject, &itf))) return nullptr;
    // The void pointer came from a query for IQxComObject and must become that type again before
    // the downcast. A direct cast to the class would skip the adjustment between base and object.
    return static_cast<CQxOrvProbe*>(static_cast<IQxComObject*>(itf));
}

// ---------------------------------------------------------------------------
// A probe on the input frame: one to three value inputs (or a text input),
// optional further flags, a working table that every configuration replaces,
// and a caller block that the cycle writes, so that the cyclic road, the links
// and reconfiguration under a running task can be tested and measured.
// ---------------------------------------------------------------------------
struct IQxOrvRoadProbe : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x0204FF02);
    virtual HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT setChannelValueUnit(uint32_t channel, const void* data, uint32_t size, uint16_t type,
                                        int32_t exponent, uint32_t unit) noexcept = 0;                               // 5
    virtual HRESULT getResults(double* sum, double* gain) noexcept = 0;                                            // 6
    virtual HRESULT Call(uint8_t* newValue, double* sum) noexcept = 0;                                             // 7
    virtual HRESULT Configure(uint16_t gain, uint32_t window) noexcept = 0;                                        // 8
};

// The fields fill 32 bytes without hidden padding: sum at 8, gain at 16, window at 24 and steps at
// 28.
struct RoadProbeOutputs {  // area 1
    uint8_t newValue;
    uint8_t flag;  // first further flag as the last step saw it
    uint8_t reserved[6];
    double sum;    // (sum of the values) x gain; a text input: its length
    double gain;   // read from the working table of the configuration that made sum
    uint32_t window;
    uint32_t steps;
};
static_assert(sizeof(RoadProbeOutputs) == 32);

constexpr uint32_t kRoadParaGain = 0x02040111;    // u16, reconfigures
constexpr uint32_t kRoadParaWindow = 0x02040301;  // u32, reconfigures
constexpr uint32_t kRoadBlockBytes = 8;           // 0x02040004: the cycle writes its step count there

// The layout L picks the code at compile time: typed inputs are summed and scaled, otherwise Step
// measures the text in slot 0.
template <QxInputs L>
class CQxOrvRoadProbe final
    : public CQxOrvInputModule<CQxOrvRoadProbe<L>, IQxOrvRoadProbe, L, RoadProbeOutputs> {
    using Frame = CQxOrvInputModule<CQxOrvRoadProbe<L>, IQxOrvRoadProbe, L, RoadProbeOutputs>;
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x0204FF02);
    static constexpr char kClassName[] = "CQxOrvRoadProbe";
    static constexpr bool kTypedValues = Frame::kTyped && Frame::kValues > 0;

    CQxOrvRoadProbe() noexcept { this->m_initialized = 1; }
    // The module owns m_table; Configure is the only other place that frees it.
    ~CQxOrvRoadProbe() { MemFree(m_table); }

    HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size, uint16_t type) noexcept override {
        // For a layout without typed values this branch is discarded at instantiation, and the
        // method answers E_NOTIMPL.
        if constexpr (kTypedValues) return this->SetChannelValue(channel, data, size, type);
        return E_NOTIMPL;
    }
    HRESULT setChannelValueUnit(uint32_t channel, const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                uint32_t unit) noexcept override {
        if constexpr (kTypedValues) return this->SetChannelValueUnit(channel, data, size, type, exponent, unit);
        return E_NOTIMPL;
    }
    // After a failed Configure the gain reads 0.0 because the table is gone, while the sum is
    // still the last one computed: only Step and OnReset change m_heldSum.
    HRESULT getResults(double* sum, double* gain) noexcept override {
        return this->RunMethod("getResults", kInputOrResultMethod, [&] {
            if (!sum || !gain) return ORV_E_NULLARG;
            *sum = m_heldSum;
            *gain = m_table ? m_table[0] : 0.0;
            return S_OK;
        });
    }
    HRESULT Call(uint8_t* newValue, double* sum) noexcept override {
        return this->RunCall("Call", newValue, [&] {
            if (!newValue || !sum) return ORV_E_NULLARG;
            return Step(newValue, sum);
        });
    }
    // Configure(2, 4) builds a table of four doubles, each 2.0. Step, CycleStep and getResults
    // read that table without a guard of their own, so this body relies on RunConfigure to keep
    // them out while it swaps the table.
    HRESULT Configure(uint16_t gain, uint32_t window) noexcept override {
        return this->RunConfigure("Configure", [&] {
            this->ClearOutputs();
            this->m_configured = 0;
            // The old table goes first: a cycle still reading it would be a use after free.
            MemFree(m_table);
            // Cleared at once because the returns below leave without a new table. Step then
            // answers ORV_E_NOTCONFIGURED, and neither the destructor nor the next Configure frees
            // the old block a second time.
            m_table = nullptr;
            if (gain == 0) return ORV_E_MODE13;
            if (window == 0) return ORV_E_WINDOWZERO;
            auto* table = static_cast<double*>(MemAlloc(QxArrayBytes(window, sizeof(double))));
            if (!table) return ORV_E_NOMEMORY;
            for (uint32_t i = 0; i < window; ++i) table[i] = gain;
            // Table and window are set together: whenever m_table is not null it must hold
            // m_window entries, since the cycle reads entry m_window - 1.
            m_table = table;
            m_gain = gain;
            m_window = window;
            this->m_configured = 1;
            return S_OK;
        });
    }

    auto& In() noexcept { return Frame::In(); }
    RoadProbeOutputs& Out() noexcept { return Frame::Out(); }
    double MethodValue(uint32_t input) noexcept { return this->Value(input); }
    int32_t MethodExponent(uint32_t input) noexcept { return this->Exponent(input); }
    uint32_t MethodUnit(uint32_t input) noexcept { return this->UnitWord(input); }
    bool InputsBound() const noexcept { return this->m_inputsBound != 0; }
    uint64_t LastInputTime() const noexcept { return this->m_lastInputTime; }
    void SetCyclicMode(bool on) noexcept { this->m_cyclicMode = on ? 1 : 0; }

    std::atomic<int> steps{0}, resets{0}, disabledCycles{0};
    // Off by default, so the step to SAFEOP asks for no size list unless a test turns this on and
    // the module is in cyclic mode.
    bool requireSizeList = false;

private:
    static std::span<const QxParamDef> Params() noexcept {
        using P = QxParams<CQxOrvRoadProbe>;
        // QxParams depends on the template parameter here, hence the word template before each
        // member template.
        static constexpr QxParamDef k[] = {
            P::template Field<&CQxOrvRoadProbe::m_gain>(kRoadParaGain, kParamReconfigures),
            P::template Field<&CQxOrvRoadProbe::m_window>(kRoadParaWindow, kParamReconfigures),
            P::template CallerBlock<&CQxOrvRoadProbe::m_block, kRoadBlockBytes>(),
            QxAreaSizeListParam<CQxOrvRoadProbe, &CQxOrvRoadProbe::m_sizes>(),
        };
        return k;
    }
    // In cyclic mode the host must announce two areas, the second being area 1.
    HRESULT OnPreopToSafeop() noexcept {
        if (!this->m_cyclicMode || !requireSizeList) return S_OK;
        static constexpr QxAreaSizeRule kRules[] = {{1, 1, sizeof(RoadProbeOutputs)}};
        return m_sizes.Check(2, kRules);
    }
    HRESULT Reconfigure() noexcept { return Configure(m_gain, m_window); }
    HRESULT ConfigureStored() noexcept { return Configure(m_gain, m_window); }
    HRESULT OnReset() noexcept {
        resets.fetch_add(1, std::memory_order_relaxed);
        m_heldSum = 0.0;
        return this->ClearOutputs();
    }
    // A disabled cycle shows the last sum again without calling Step, so neither the step count
    // nor m_heldSum moves.
    HRESULT OnDisabled() noexcept {
        disabledCycles.fetch_add(1, std::memory_order_relaxed);
        Out().sum = m_heldSum;
        return m_table ? S_OK : ORV_E_NOTCONFIGURED;
    }
    HRESULT CycleStep() noexcept {
        RoadProbeOutputs& out = Out();
        // Step writes straight into area 1. The lines below run even when it fails, so an
        // unconfigured module reports gain 0.0 and an unchanged step count along with the error.
        const HRESULT hr = Step(&out.newValue, &out.sum);
        if constexpr (L.flags > 0) out.flag = In().Flag(0);
        // Reads the last entry, not the first, so a table shorter than m_window would be read past
        // its end and could show up in a memory checker.
        out.gain = m_table ? m_table[m_window - 1] : 0.0;
        out.window = m_window;
        out.steps = static_cast<uint32_t>(steps.load(std::memory_order_relaxed));
        // Written only when a caller block is present. The 64-bit count fills its 8 bytes and
        // already includes the step just made.
        if (auto* block = m_block.template As<uint64_t>()) *block = out.steps;
        return hr;
    }
    // The shared core of Call and CycleStep. With gain 2, the values 1, 2 and 3 give 6 x 2 = 12.
    // Without a table newValue is 0 and sum is left untouched.
    HRESULT Step(uint8_t* newValue, double* sum) noexcept {
        *newValue = 0;
        if (!m_table) return ORV_E_NOTCONFIGURED;
        double s = 0.0;
        if constexpr (Frame::kTyped) {
            for (uint32_t c = 0; c < Frame::kValues; ++c) s += this->Value(c);
            s *= m_table[m_window - 1];
        } else {
            // The slot size bounds the search, so a text without a terminator counts as slotBytes
            // long.
            s = static_cast<double>(strnlen(reinterpret_cast<const char*>(In().Slot(0)), L.slotBytes));
        }
        m_heldSum = s;
        *sum = s;
        *newValue = 1;
        // Relaxed: a locked increment would double the cost of the cycle it counts.
        steps.fetch_add(1, std::memory_order_relaxed);
        return S_OK;
    }

    uint16_t m_gain = 1;
    uint32_t m_window = 4;
    double* m_table = nullptr;
    double m_heldSum = 0.0;
    QxCallerBlock m_block;
    QxAreaSizeList m_sizes;
};

using RoadProbe1 = CQxOrvRoadProbe<QxInputs{.values = 1}>;
using RoadProbe3 = CQxOrvRoadProbe<QxInputs{.values = 3}>;

// The road's producer: area 0 holds three values, the time, a flag, enable
// and reset; area 1 a text.
constexpr uint32_t kRoadProducerId = 0x01020010;
constexpr uint32_t kRoadTaskId = 0x02010010;
constexpr uint32_t kRoadModuleId = 0x01010020;
// The three f64 values take bytes 0 to 23 and the time bytes 24 to 31; the single-byte flags
// follow.
constexpr uint32_t kRoadAtTime = 24, kRoadAtFlag = 32, kRoadAtEnable = 33, kRoadAtReset = 34;

// A test host serving the producer and a task, with one module of class M in
// cyclic mode on that task, configured (Configure(2, 4) where M has it), its
// value (f64), time, enable and reset links on the producer. Start() brings it
// to OP.
template <class M>
class RoadRig {
public:
    RoadRig() {
        // Must come before CreateModule, which allocates through the framework allocator.
        QxMemSetHostAllocator(&host.allocator, &host.allocator);
        host.server.AddObject(kRoadProducerId, static_cast<IQxComObject*>(&producer));
        host.server.AddObject(kRoadTaskId, &task);
        producer.Write<uint8_t>(0, kRoadAtEnable, 1);
        module = CreateModule<M>();
        // The early return leaves com null and linked false, so Start answers E_FAIL and the
        // destructor skips the module.
        if (!module) return;
        com = static_cast<IQxComObject*>(module);
        com->SetObjectId(kRoadModuleId);
        // From here on, ok short-circuits: after the first refused write no further one is tried,
        // and Start reports the failure.
        bool ok = SetPara<uint8_t>(com, 0x02040001, 1) == S_OK && SetPara(com, 0x03002060, kRoadTaskId) == S_OK;
        // Value c is read from byte 8 c, so M may have at most three values; a fourth would land
        // on the time at byte 24.
        for (uint32_t c = 0; c < M::kValues; ++c) {
            ok = ok && SetPara<uint16_t>(com, kParaTypeCode1 + c, kTypeFloat64) == S_OK;
            ok = ok && SetLinkPara(com, kParaValueLink1 + c, kRoadProducerId, 0, 8 * c) == S_OK;
        }
        ok = ok && SetLinkPara(com, kParaTimeLink, kRoadProducerId, 0, kRoadAtTime) == S_OK;
        ok = ok && SetLinkPara(com, kParaEnableLink, kRoadProducerId, 0, kRoadAtEnable) == S_OK;
        ok = ok && SetLinkPara(com, kParaResetLink, kRoadProducerId, 0, kRoadAtReset) == S_OK;
        // Modules without a matching Configure count as ready once their links are accepted. For
        // RoadProbe3 the pair (2, 4) means that Cycle(1.5) yields 4.5 x 2 = 9.
        if constexpr (requires { module->Configure(uint16_t{2}, 4u); })
            linked = ok && module->Configure(2, 4) == S_OK;
        else
            linked = ok;
    }
    ~RoadRig() {
        if (com) {
            // The module goes to INIT and is released while the producer and task it is linked to
            // are still registered; the allocator is reset last.
            com->QxSetObjState(QX_STATE_INIT, nullptr, nullptr);
            com->Release();
        }
        host.server.RemoveObject(kRoadTaskId);
        host.server.RemoveObject(kRoadProducerId);
        QxMemSetHostAllocator(nullptr, nullptr);
    }
    // A copy would keep a timeSlot pointing into the other rig's producer, and the host knows the
    // objects by their addresses.
    RoadRig(const RoadRig&) = delete;
    RoadRig& operator=(const RoadRig&) = delete;

    HRESULT Start() { return linked ? com->QxSetObjState(QX_STATE_OP, &host.server, nullptr) : E_FAIL; }
    // One sample (the value on every input) with a growing time, through the task.
    void Cycle(double value) {
        for (uint32_t c = 0; c < M::kValues; ++c) producer.Write(0, 8 * c, value);
        // The time is raised before it is written, so the first cycle carries time 1.
        producer.Write(0, kRoadAtTime, ++time);
        task.RunCycle();
    }
    // A growing time straight into the module's CycleUpdate, without the task's walk.
    void DirectCycle() {
        NextTime();
        static_cast<IQxCyclic*>(module)->CycleUpdate(&task, nullptr, 0);
    }
    // The producer's time grows by one, written in place as the host would.
    void NextTime() {
        ++time;
        std::memcpy(timeSlot, &time, sizeof time);
    }

    qxtest::TestHost host;
    qxtest::Producer producer{{64, 512}};
    qxtest::Task task;
    M* module = nullptr;
    IQxComObject* com = nullptr;
    uint64_t time = 0;
    bool linked = false;
    // Members are initialized in declaration order, so producer must stay above this line.
    uint8_t* timeSlot = producer.Area(0) + kRoadAtTime;
};

#ifndef QX_PROBE_NO_GTEST

// Runs `reconfigure` on another thread while a cycle is inside `word`, and
// checks that it completes only after the cycle has left.
inline void ExpectWaitsForCycle(QxBusyWord& word, const std::function<void()>& reconfigure) {
    std::atomic<bool> inside{false}, release{false}, done{false};
    std::thread cycle([&] {
        const bool entered = word.TryEnterCycle();
        // Set before the assertion: if entering failed, the assertion would end this thread early
        // and the loop waiting for inside would never finish.
        inside = true;
        ASSERT_TRUE(entered);
        while (!release) std::this_thread::yield();
        // Checked before LeaveCycle, because from that call on the other thread may finish at any
        // moment.
        EXPECT_FALSE(done.load()) << "nothing is reconfigured while the cycle runs";
        word.LeaveCycle();
    });
    while (!inside) std::this_thread::yield();
    std::thread other([&] {
        reconfigure();
        done = true;
    });
    // Gives the other thread a chance to run. One that did not wait would probably be done by now,
    // but the yields make this likely, not certain.
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    EXPECT_FALSE(done.load());
    release = true;
    cycle.join();
    other.join();
    EXPECT_TRUE(done.load());
    // The reconfiguration must also have given the word back, or later cycles would find it held.
    EXPECT_FALSE(word.ReconfigureHeld());
}

// A test host whose allocator backs the framework allocator, and one probe.
class ProbeTest : public ::testing::Test {
protected:
    static constexpr uint32_t kProbeId = 0x01010010;

    void SetUp() override {
        QxMemSetHostAllocator(&host.allocator, &host.allocator);
        // Taken before the probe exists, so the comparison in TearDown covers the probe itself and
        // everything it allocated.
        liveBefore = host.allocator.LiveBlocks();
        probe = CreateProbe();
        ASSERT_NE(probe, nullptr);
        com = static_cast<IQxComObject*>(probe);
        com->SetObjectId(kProbeId);
        com->SetObjectName("probe");
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a fatal failure in SetUp, so the probe may be null
        // here.
        if (probe) {
            // A test must have given back every reference it took; the one left is the creator's,
            // and the Release below ends the probe.
            EXPECT_EQ(probe->ModuleRefs(), 1u);
            com->Release();
        }
        probe = nullptr;
        EXPECT_EQ(host.allocator.LiveBlocks(), liveBefore) << "blocks of the framework allocator left over";
        QxMemSetHostAllocator(nullptr, nullptr);
    }
    HRESULT GoTo(uint32_t state, const QxInitParaListHeader* list = nullptr) {
        return com->QxSetObjState(state, &host.server, list);
    }

    qxtest::TestHost host;
    size_t liveBefore = 0;
    CQxOrvProbe* probe = nullptr;
    IQxComObject* com = nullptr;
};

#endif  // QX_PROBE_NO_GTEST

}  // namespace qxprobe
