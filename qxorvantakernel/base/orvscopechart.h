// Scope-chart modules: they carry no algorithm, only the settings (and for the
// two charts a channel area and channel names) that a scope recorder reads
// through the parameter and data-area interfaces. They may register with a
// task like any module; their cycle does nothing.
#pragma once

#include <cstdint>

#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvmodule.h"

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaScopeChannels = 0x02040006;
inline constexpr uint32_t kParaScopeText = 0x02040141;  // reference text, or the channel names
inline constexpr uint32_t kParaScopeFlag = 0x02040301;
inline constexpr uint32_t kParaScopeFirstDuration = 0x02040302;
inline constexpr uint32_t kParaScopeSecondDuration = 0x02040303;
inline constexpr uint32_t kScopeTextBytes = 256;

// What the three share: the flag and the two durations, registration with a
// task without a configuration step, a cycle and Reset that do nothing.
template <class Derived>
class CQxOrvScopeModule : public CQxOrvModule<Derived, QxNoModuleInterface> {
    friend CQxOrvModule<Derived, QxNoModuleInterface>;

public:
    using Module = CQxOrvModule<Derived, QxNoModuleInterface>;

    // SAFEOP to OP: only in cyclic mode, the registration; nothing is bound.
    HRESULT SetObjStateSO() noexcept override {
        const QxMethodText m = Module::Text("SetObjStateSO");
        this->TraceEnter(m);
        HRESULT hr = S_OK;
        if (this->m_cyclicMode) {
            hr = this->AddModuleToCaller();
            if (QX_FAILED(hr)) this->RemoveModuleFromCaller();
        }
        this->TraceLeave(m, hr);
        return hr;
    }
    // Nothing borrowed to give back.
    HRESULT PrepareStop() noexcept override { return S_FALSE; }

protected:
    CQxOrvScopeModule() noexcept = default;
    ~CQxOrvScopeModule() = default;

    HRESULT OnCycle(IQxTask*, IQxUnknown*, QxCallerContext) noexcept { return S_OK; }
    HRESULT OnReset() noexcept { return S_OK; }

    uint8_t m_flag = 0;
    uint64_t m_firstDuration = 600'000'000'000ull;  // ns
    uint64_t m_secondDuration = 10'000'000'000ull;
};

// ---------------------------------------------------------------------------
class CQxOrvReferencedScope final : public CQxOrvScopeModule<CQxOrvReferencedScope> {
    friend CQxOrvScopeModule<CQxOrvReferencedScope>;
    friend CQxOrvModule<CQxOrvReferencedScope, QxNoModuleInterface>;

public:
    static constexpr GUID kClassId = QxClsId(0x02041302);
    static constexpr char kClassName[] = "CQxOrvReferencedScope";

    CQxOrvReferencedScope() noexcept {
        m_initialized = 1;
        m_configured = 1;
    }

private:
    static std::span<const QxParamDef> Params() noexcept;

    char m_text[kScopeTextBytes] = {};
};

// ---------------------------------------------------------------------------
// The YT and XY charts behave alike: N channels, each with a 256-byte name
// record and an f64 in area 2.
// ---------------------------------------------------------------------------
struct QxScopeChannelName {
    char text[kScopeTextBytes];
};

template <class Derived>
class CQxOrvScopeChart : public CQxOrvScopeModule<Derived> {
    friend CQxOrvModule<Derived, QxNoModuleInterface>;

public:
    uint32_t Channels() const noexcept { return m_channels; }
    const char* ChannelName(uint32_t index) const noexcept {
        return index < m_names.size() ? m_names[index].text : nullptr;
    }

protected:
    CQxOrvScopeChart() noexcept { SetupNames(0); }
    ~CQxOrvScopeChart() = default;

    static std::span<const QxParamDef> Params() noexcept;

    // Area 2: N doubles, allocated at PREOP to SAFEOP in cyclic mode.
    QxAreaView Area(uint32_t area) noexcept {
        if (area != 2) return QxAreaView{};
        const uint64_t bytes = static_cast<uint64_t>(m_values.size()) * sizeof(double);
        return QxAreaView::Bytes(m_values.data(), static_cast<uint32_t>(bytes));
    }
    HRESULT OnPreopToSafeop() noexcept;
    // A new channel count: records from the previous count on get their default names.
    HRESULT SetupMemory() noexcept {
        SetupNames(static_cast<uint32_t>(m_names.size()));
        return S_OK;  // a chart left without names ignores later name writes
    }

private:
    // Clears the flags, sizes the records to N and names those from `first` on
    // "Channel %d"; the flags come back only when every record could be had.
    HRESULT SetupNames(uint32_t first) noexcept;
    HRESULT ReadNames(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteNames(uint32_t length, const void* data) noexcept;

    uint32_t m_channels = 1;
    QxOrvantaLibrary::Vector<double> m_values;
    QxOrvantaLibrary::Vector<QxScopeChannelName> m_names;
};

class CQxOrvYTScopeChart final : public CQxOrvScopeChart<CQxOrvYTScopeChart> {
public:
    static constexpr GUID kClassId = QxClsId(0x02041303);
    static constexpr char kClassName[] = "CQxOrvYTScopeChart";
};

class CQxOrvXYScopeChart final : public CQxOrvScopeChart<CQxOrvXYScopeChart> {
public:
    static constexpr GUID kClassId = QxClsId(0x02041304);
    static constexpr char kClassName[] = "CQxOrvXYScopeChart";
};

}  // namespace QxOrvantaKernelQxCom
