// Routes one selector to N + 1 one-hot outputs: output k is set when the
// selector equals k, a selector above N selects output 0. Counts the changes
// of the selected output with the time of the last one.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaKernelQxCom {

enum class QxSelector { kValue, kNaN, kUnknownType };

// The selector s of a raw value by its type code: bit strings (codes 1 to 4,
// 15) complemented first when `invert` is set; integers to their low 32 bits
// (codes 5 and 7 sign-extended); floats truncated toward zero, saturated to
// the 64-bit range, to their low 32 bits. A NaN and an unknown code give 0.
QxSelector ReadSelector(const void* raw, uint16_t code, uint8_t invert, uint32_t* s) noexcept;

}  // namespace QxOrvantaKernelQxCom

namespace QxOrvantaLibrary {

class Demultiplexer : public virtual OrvBase {
public:
    // An array's byte k when it is not known which one is set.
    static constexpr uint32_t kUnknown = UINT32_MAX;

    // Initialised and configured for n outputs besides output 0 (n not 0).
    void SetOutputs(uint32_t n) noexcept {
        n_ = n;
        initialized_ = configured_ = 1;
    }
    void Reset() noexcept {
        started_ = 0;
        selected_ = 0;
        switches_ = 0;
        timeOfSwitch_ = 0;
    }
    // One step with selector s at time t; the outputs as GetResults writes them.
    HRESULT Step(uint32_t s, uint64_t t, uint8_t* newValue, uint8_t* switched, uint32_t* selected,
                 uint64_t* switches, uint64_t* timeOfSwitch, uint8_t* array, size_t length,
                 uint32_t* marked = nullptr) noexcept;
    // The held results; the array (N + 1 bytes) one-hot. `marked`, when given,
    // is the index whose byte is 1 in this array (kUnknown: every byte is
    // written) and becomes the selected one.
    HRESULT GetResults(uint32_t* selected, uint64_t* switches, uint64_t* timeOfSwitch, uint8_t* array, size_t length,
                       uint32_t* marked = nullptr) const noexcept;

private:
    uint8_t started_ = 0;
    uint32_t n_ = 0;
    uint32_t selected_ = 0;
    uint64_t switches_ = 0;
    uint64_t timeOfSwitch_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaLibrary {

// The step runs on the cyclic road: defined here so that the module inlines it.
inline HRESULT Demultiplexer::GetResults(uint32_t* selected, uint64_t* switches, uint64_t* timeOfSwitch, uint8_t* array,
                                  size_t length, uint32_t* marked) const noexcept {
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (length != static_cast<size_t>(n_) + 1) return ORV_E_OUTPUTSIZE;
    // An array whose set byte is known gets two bytes, not N + 1.
    if (marked && *marked < length)
        array[*marked] = 0;
    else
        std::memset(array, 0, length);
    array[selected_] = 1;
    if (marked) *marked = selected_;
    *selected = selected_;
    *switches = switches_;
    *timeOfSwitch = timeOfSwitch_;
    return S_OK;
}

inline HRESULT Demultiplexer::Step(uint32_t s, uint64_t t, uint8_t* newValue, uint8_t* switched, uint32_t* selected,
                            uint64_t* switches, uint64_t* timeOfSwitch, uint8_t* array, size_t length,
                            uint32_t* marked) noexcept {
    *newValue = 0;
    *switched = 0;
    if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
    if (length != static_cast<size_t>(n_) + 1) return ORV_E_OUTPUTSIZE;
    const uint32_t output = s <= n_ ? s : 0;
    if (!started_) {
        // The first step after a reset counts, but is no switch to report.
        started_ = 1;
        ++switches_;
        selected_ = output;
        timeOfSwitch_ = t;
    } else if (output != selected_) {
        ++switches_;
        selected_ = output;
        timeOfSwitch_ = t;
        *switched = 1;
    }
    const HRESULT hr = GetResults(selected, switches, timeOfSwitch, array, length, marked);
    *newValue = 1;
    return hr;
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaDemuxOutputs = 0x02040006;

struct IQxOrvDemultiplexer : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040308);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t time, uint8_t* newValue, uint8_t* switched, uint32_t* selected, uint64_t* switches,
                         uint64_t* timeOfSwitch, uint8_t* array, uint32_t length) noexcept = 0;  // 5
    virtual HRESULT getResults(uint32_t* selected, uint64_t* switches, uint64_t* timeOfSwitch, uint8_t* array,
                               uint32_t length) noexcept = 0;  // 6
};

// Area 1.
struct DemultiplexerOutputs {
    uint8_t newValue;
    uint8_t switched;
    uint8_t reserved[2];
    uint32_t selected;
    uint64_t switches;
    uint64_t timeOfSwitch;
};
static_assert(sizeof(DemultiplexerOutputs) == 24);

class CQxOrvDemultiplexer final
    : public CQxOrvInputModule<CQxOrvDemultiplexer, IQxOrvDemultiplexer, QxInputs{.values = 1},
                               DemultiplexerOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040308);
    static constexpr char kClassName[] = "CQxOrvDemultiplexer";
    static constexpr QxParamName kFrameParamNames[] = {
        {0x02040101, "selector type code"},
        {0x02040105, "selector inversion"},
        {0x02041001, "selector link"},
    };

    CQxOrvDemultiplexer() noexcept { SetupMemory(); }

    HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint64_t time, uint8_t* newValue, uint8_t* switched, uint32_t* selected, uint64_t* switches,
                 uint64_t* timeOfSwitch, uint8_t* array, uint32_t length) noexcept override;
    HRESULT getResults(uint32_t* selected, uint64_t* switches, uint64_t* timeOfSwitch, uint8_t* array,
                       uint32_t length) noexcept override;
    // The not-a-number flag and the last input time.
    HRESULT ClearOutputs() noexcept override {
        m_nan = 0;
        m_lastInputTime = 0;
        return S_OK;
    }

private:
    static std::span<const QxParamDef> Params() noexcept;
    QxAreaView Area(uint32_t area) noexcept;
    HRESULT SetupMemory() noexcept;
    HRESULT OnPreopToSafeop() noexcept;
    void OnEnterCyclicOp() noexcept;
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;

    uint32_t m_outputs = 1;  // N
    uint32_t m_setupOutputs = 0;
    uint32_t m_methodSelector = 0;
    uint8_t m_nan = 0;
    QxOrvantaLibrary::Vector<uint8_t> m_array;  // area 3
    uint32_t m_marked = QxOrvantaLibrary::Demultiplexer::kUnknown;  // the byte of area 3 that is 1
    QxAreaSizeList m_sizes;
    QxOrvantaLibrary::Demultiplexer m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
