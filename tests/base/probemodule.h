// A test-only module on the module frame (never in the class map): a few
// parameters of every kind, two data areas and counters on its steps, so the
// frame is tested before the first real module stands on it.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <new>
#include <span>
#include <thread>

#include "framework/classfactory.h"
#include "framework/qxmem.h"
#include "qxorvantakernel/base/orvmodule.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "testhost/testhost.h"

namespace qxprobe {

using namespace QxOrvantaKernelQxCom;

struct IQxOrvProbe : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x0204FF01);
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
constexpr uint32_t kProbeBlockBytes = 16;

class CQxOrvProbe final : public CQxOrvModule<CQxOrvProbe, IQxOrvProbe> {
    using Base = CQxOrvModule<CQxOrvProbe, IQxOrvProbe>;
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
    static_assert(sizeof(Inputs) == 16 && sizeof(Outputs) == 16);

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
            ClearOutputs();
            if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
            m_configured = 0;
            if (mode < 1 || mode > 3) return ORV_E_MODE13;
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
        if (onSO) onSO(*this);
        if (QX_FAILED(failSO)) return failSO;
        return Base::SetObjStateSO();
    }
    HRESULT PrepareStop() noexcept override {
        ++prepareStopCalls;
        return Base::PrepareStop();
    }
    HRESULT QxSetObjPara(uint32_t id, uint32_t length, const void* data, uint32_t context) noexcept override {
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
    void SetInitialized(bool on) noexcept { m_initialized = on ? 1 : 0; }
    void SetCyclicMode(bool on) noexcept { m_cyclicMode = on ? 1 : 0; }

    std::atomic<int> soCalls{0}, osCalls{0}, psCalls{0}, spCalls{0}, prepareStopCalls{0}, configureCalls{0},
        setupCalls{0}, resetCalls{0}, cycleCalls{0}, paraWrites{0};
    HRESULT failSO = S_OK, failOS = S_OK, failPS = S_OK;
    std::function<void(CQxOrvProbe&)> onSO;

private:
    static std::span<const QxParamDef> Params() noexcept {
        using P = QxParams<CQxOrvProbe>;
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
    HRESULT CheckMode(uint16_t mode) noexcept {
        if (mode != 3 && m_window == 0) m_window = 1;
        return (mode < 1 || mode > 3) ? ORV_E_MODE13 : S_OK;
    }
    HRESULT CheckWindow(uint32_t window) noexcept {
        if (m_mode < 1 || m_mode > 3) return ORV_E_MODE13;
        return (m_mode != 3 && window == 0) ? ORV_E_WINDOWZERO : S_OK;
    }
    HRESULT ReadInvert(uint32_t* length, void* buffer) noexcept {
        if (m_channels > kMaxChannels) return QX_E_INVALIDSIZE;
        return QxReadFixed(m_invert.data(), m_channels, length, buffer);
    }
    HRESULT WriteInvert(uint32_t length, const void* data) noexcept {
        if (length == 0 || length != m_channels || length > kMaxChannels) return QX_E_INVALIDSIZE;
        std::memcpy(m_invert.data(), data, length);
        return S_OK;
    }
    HRESULT Reconfigure() noexcept { return Configure(m_mode, m_window); }
    HRESULT ConfigureStored() noexcept { return Configure(m_mode, m_window); }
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
        m_outputs.value = static_cast<double>(m_inputs.time);
        return S_OK;
    }

    Inputs m_inputs{};
    Outputs m_outputs{};
    uint32_t m_channels = 1;
    uint16_t m_typeCode = 0;
    std::array<uint8_t, kMaxChannels> m_invert{};
    uint16_t m_mode = 3;
    uint32_t m_window = 0;
    uint8_t m_invertEnable = 0;
    uint32_t m_cycles = 7;
    uint32_t m_secret = 0;
    QxCallerBlock m_block;
    double m_value = 0.0;
};

// Creates the probe through the class map's creator (framework allocator,
// default constructor, QueryInterface). The caller holds the only reference.
inline CQxOrvProbe* CreateProbe() {
    void* itf = nullptr;
    if (QX_FAILED(QxCreateInstance<CQxOrvProbe>(&IID_IQxComObject, &itf))) return nullptr;
    return static_cast<CQxOrvProbe*>(static_cast<IQxComObject*>(itf));
}

// Runs `reconfigure` on another thread while a cycle is inside `word`, and
// checks that it completes only after the cycle has left.
inline void ExpectWaitsForCycle(QxBusyWord& word, const std::function<void()>& reconfigure) {
    std::atomic<bool> inside{false}, release{false}, done{false};
    std::thread cycle([&] {
        const bool entered = word.TryEnterCycle();
        inside = true;
        ASSERT_TRUE(entered);
        while (!release) std::this_thread::yield();
        EXPECT_FALSE(done.load()) << "nothing is reconfigured while the cycle runs";
        word.LeaveCycle();
    });
    while (!inside) std::this_thread::yield();
    std::thread other([&] {
        reconfigure();
        done = true;
    });
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    EXPECT_FALSE(done.load());
    release = true;
    cycle.join();
    other.join();
    EXPECT_TRUE(done.load());
    EXPECT_FALSE(word.ReconfigureHeld());
}

// A test host whose allocator backs the framework allocator, and one probe.
class ProbeTest : public ::testing::Test {
protected:
    static constexpr uint32_t kProbeId = 0x01010010;

    void SetUp() override {
        QxMemSetHostAllocator(&host.allocator, &host.allocator);
        liveBefore = host.allocator.LiveBlocks();
        probe = CreateProbe();
        ASSERT_NE(probe, nullptr);
        com = static_cast<IQxComObject*>(probe);
        com->SetObjectId(kProbeId);
        com->SetObjectName("probe");
    }
    void TearDown() override {
        if (probe) {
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

}  // namespace qxprobe
