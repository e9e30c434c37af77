// A week-long trend of C channels: once a minute the current value of every
// channel is appended to that channel's ring of L = 10080 values (oldest
// first); minutes missed between two samples repeat the value that was newest
// before the gap. Area 3 holds the rings, area 2 the raw channel inputs.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaTrendChannels = 0x02040006;
inline constexpr uint32_t kParaTrendNames = 0x02040141;

struct IQxOrvTrendLine : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040119, 2);
    virtual HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size,
                                    uint16_t type) noexcept = 0;                                     // 4
    virtual HRESULT getChannelOutputArray(uint32_t channel, void* out, uint32_t size) noexcept = 0;  // 5
    virtual HRESULT Call(uint64_t time, bool* newResult, uint64_t* lastSampleTime,
                         uint32_t* fillCount) noexcept = 0;                                          // 6
    virtual HRESULT setChannelInitial(uint32_t channel, const void* data, uint32_t size) noexcept = 0;  // 7
    virtual HRESULT setInitialState(uint64_t lastSampleTime, uint32_t fillCount) noexcept = 0;        // 8
};

// Area 1.
struct TrendLineOutputs {
    uint64_t lastSampleTime;
    uint32_t fillCount;
    uint8_t newValue;
    uint8_t reserved[3];
};
static_assert(sizeof(TrendLineOutputs) == 16);

class CQxOrvTrendLine final
    : public CQxOrvInputModule<CQxOrvTrendLine, IQxOrvTrendLine, QxInputs{.values = 0}, TrendLineOutputs> {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040119);
    static constexpr char kClassName[] = "CQxOrvTrendLine";
    static constexpr uint32_t kRingLength = 10080;  // minutes of a week
    static constexpr uint64_t kMinute = 60'000'000'000ull;
    static constexpr uint32_t kNameBytes = 256;
    // Area 3 (C x L doubles) must be addressable with 32 bits.
    static constexpr uint32_t kMaxChannels = UINT32_MAX / (kRingLength * sizeof(double));

    CQxOrvTrendLine() noexcept { SetupMemory(0); }

    HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size, uint16_t type) noexcept override;
    HRESULT getChannelOutputArray(uint32_t channel, void* out, uint32_t size) noexcept override;
    HRESULT Call(uint64_t time, bool* newResult, uint64_t* lastSampleTime, uint32_t* fillCount) noexcept override;
    HRESULT setChannelInitial(uint32_t channel, const void* data, uint32_t size) noexcept override;
    HRESULT setInitialState(uint64_t lastSampleTime, uint32_t fillCount) noexcept override;

    uint32_t Channels() const noexcept { return static_cast<uint32_t>(m_names.size()); }

private:
    struct ChannelName {
        char text[kNameBytes];
    };

    static std::span<const QxParamDef> Params() noexcept;
    QxAreaView Area(uint32_t area) noexcept;
    HRESULT ReadTypes(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteTypes(uint32_t length, const void* data) noexcept;
    HRESULT ReadInverts(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteInverts(uint32_t length, const void* data) noexcept;
    HRESULT ReadNames(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteNames(uint32_t length, const void* data) noexcept;
    // A new channel count: existing channels keep their names.
    HRESULT SetupMemory() noexcept { return SetupMemory(m_setupChannels); }
    // Every vector to C channels, names from channel `first` on; a failure
    // leaves count, vectors, names and flags as they were.
    HRESULT SetupMemory(uint32_t first) noexcept;
    HRESULT OnPreopToSafeop() noexcept;
    HRESULT OnReset() noexcept;
    HRESULT CycleStep() noexcept;

    // One sample of every current value at time t (see the source).
    HRESULT Execute(uint64_t t, uint8_t* newResult) noexcept;
    // Channel c's ring, oldest first.
    double* Ring(uint32_t c) noexcept { return m_history.data() + static_cast<size_t>(c) * kRingLength; }
    // Grown vectors back to `held` channels; shrinking never allocates.
    void ShrinkTo(uint32_t held) noexcept;

    uint32_t m_channels = 1;
    uint32_t m_setupChannels = 0;  // the count the vectors hold
    uint64_t m_lastSample = 0;
    uint32_t m_fill = 0;
    QxChannelInputs m_inputs;  // type codes, inversion flags, area 2, current values
    QxOrvantaLibrary::Vector<double> m_history;  // area 3
    QxOrvantaLibrary::Vector<ChannelName> m_names;
    QxAreaSizeList m_sizes;
};

}  // namespace QxOrvantaKernelQxCom
