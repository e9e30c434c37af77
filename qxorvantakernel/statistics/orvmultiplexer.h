// Passes on the value and unit of the first selected of N channels with its
// 1-based number, or a default value with number 0 when none is selected, and
// counts how often the passed number changes. The switch count lives in a
// result block of the module's own or one a caller gives (0x02040004).
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"

namespace QxOrvantaKernelQxCom {

// The results as area 1 holds them from byte 8 on.
struct MultiplexerResults {
    double value;
    uint32_t channel;
    uint32_t reserved;
    uint64_t switches;
    uint64_t timeOfSwitch;
    int32_t exponent;
    uint32_t unit;
};
static_assert(sizeof(MultiplexerResults) == 40);

}  // namespace QxOrvantaKernelQxCom

namespace QxOrvantaLibrary {

class Multiplexer : public virtual OrvBase {
public:
    // Initialised and configured for n channels (n not 0).
    void SetChannels(uint32_t n) noexcept {
        n_ = n;
        initialized_ = configured_ = 1;
    }
    // Count (in the block), channel numbers, value, time of switch and the
    // started flag 0; the unit stays.
    void Reset(uint64_t* block) noexcept;
    // One step at time t over the channels' selectors, values, exponents and
    // unit words, with the default value and unit when none is selected.
    HRESULT Step(std::span<const uint8_t> selectors, std::span<const double> values,
                 std::span<const int32_t> exponents, std::span<const uint32_t> units, uint64_t t, double defaultValue,
                 int32_t defaultExponent, uint32_t defaultUnit, uint64_t* block, uint8_t* newValue,
                 QxOrvantaKernelQxCom::MultiplexerResults* out) noexcept;
    // The held results; no block 0xA2043008, not configured 0xA2043007.
    HRESULT Results(const uint64_t* block, QxOrvantaKernelQxCom::MultiplexerResults* out) const noexcept;

private:
    uint8_t started_ = 0;
    uint32_t channel_ = 0;
    uint32_t n_ = 0;
    double value_ = 0.0;
    uint64_t timeOfSwitch_ = 0;
    uint32_t lastChannel_ = 0;
    int32_t exponent_ = 0;
    uint32_t unit_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaMuxChannels = 0x02040006;
inline constexpr uint32_t kParaMuxTypeCodes = 0x02040101;
inline constexpr uint32_t kParaMuxDefaultType = 0x02040102;
inline constexpr uint32_t kParaMuxValueInverts = 0x02040106;
inline constexpr uint32_t kParaMuxSelectorInverts = 0x02040107;

struct IQxOrvMultiplexer : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040307);
    virtual HRESULT setChannelValues(uint32_t channel, uint8_t selector, const void* data, uint32_t size,
                                     uint16_t type) noexcept = 0;  // 4
    virtual HRESULT setChannelValuesUnit(uint32_t channel, uint8_t selector, const void* data, uint32_t size,
                                         uint16_t type, int32_t exponent, uint32_t unit) noexcept = 0;  // 5
    virtual HRESULT setDefaultChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 6
    virtual HRESULT setDefaultChannelValueUnit(const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                               uint32_t unit) noexcept = 0;  // 7
    virtual HRESULT Call(uint64_t time, uint8_t* newValue, double* value, uint32_t* channel, uint64_t* switches,
                         uint64_t* timeOfSwitch, int32_t* exponent, uint32_t* unit) noexcept = 0;  // 8
    virtual HRESULT getResults(double* value, uint32_t* channel, uint64_t* switches, uint64_t* timeOfSwitch,
                               int32_t* exponent, uint32_t* unit) noexcept = 0;  // 9
};

// Area 1.
struct MultiplexerOutputs {
    uint8_t newValue;
    uint8_t reserved[7];
    MultiplexerResults results;
};
static_assert(sizeof(MultiplexerOutputs) == 48);

// Area 0 holds the raw default value, linked by 0x02041001 when that binds;
// the time link decides whether anything is bound.
inline constexpr QxInputs kMultiplexerInputs{.values = 1, .typeCodeId = kParaMuxDefaultType, .timeLinkFirst = true};

class CQxOrvMultiplexer final
    : public CQxOrvInputModule<CQxOrvMultiplexer, IQxOrvMultiplexer, kMultiplexerInputs, MultiplexerOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040307);
    static constexpr char kClassName[] = "CQxOrvMultiplexer";
    static constexpr QxParamName kFrameParamNames[] = {
        {kParaMuxDefaultType, "default type code"},
        {0x02040105, "default inversion"},
        {0x02041001, "default value link"},
    };

    CQxOrvMultiplexer() noexcept;

    HRESULT setChannelValues(uint32_t channel, uint8_t selector, const void* data, uint32_t size,
                             uint16_t type) noexcept override;
    HRESULT setChannelValuesUnit(uint32_t channel, uint8_t selector, const void* data, uint32_t size, uint16_t type,
                                 int32_t exponent, uint32_t unit) noexcept override;
    HRESULT setDefaultChannelValue(const void* data, uint32_t size, uint16_t type) noexcept override;
    HRESULT setDefaultChannelValueUnit(const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                       uint32_t unit) noexcept override;
    HRESULT Call(uint64_t time, uint8_t* newValue, double* value, uint32_t* channel, uint64_t* switches,
                 uint64_t* timeOfSwitch, int32_t* exponent, uint32_t* unit) noexcept override;
    HRESULT getResults(double* value, uint32_t* channel, uint64_t* switches, uint64_t* timeOfSwitch, int32_t* exponent,
                       uint32_t* unit) noexcept override;
    // Here only the last input time: the default value stays.
    HRESULT ClearOutputs() noexcept override {
        m_lastInputTime = 0;
        return S_OK;
    }

    uint32_t Channels() const noexcept { return m_inputs.Count(); }
    // Area 2: the selector bytes padded to 8, then 8 bytes a value.
    static uint64_t Area2Bytes(uint32_t n) noexcept { return 8 * ((static_cast<uint64_t>(n) + 7) / 8 + n); }

private:
    static std::span<const QxParamDef> Params() noexcept;
    QxAreaView Area(uint32_t area) noexcept;
    HRESULT ReadSelectorInverts(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteSelectorInverts(uint32_t length, const void* data) noexcept;
    HRESULT SetupMemory() noexcept;
    void ShrinkTo(uint32_t held) noexcept;
    HRESULT OnPreopToSafeop() noexcept;
    void OnEnterCyclicOp() noexcept;
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;
    HRESULT Step(uint64_t t, uint8_t* newValue, MultiplexerResults* out) noexcept;

    uint32_t m_channels = 1;
    QxChannelInputs m_inputs;  // type codes, value inversions, values, exponents, unit words
    QxOrvantaLibrary::Vector<uint8_t> m_selectors;
    QxOrvantaLibrary::Vector<uint8_t> m_selectorInverts;
    QxOrvantaLibrary::Vector<uint8_t> m_area2;
    QxAreaSizeList m_sizes;
    QxCallerBlock m_block;  // the switch count
    QxOrvantaLibrary::Multiplexer m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
