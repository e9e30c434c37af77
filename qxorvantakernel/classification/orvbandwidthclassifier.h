// Bandwidth classifiers: class 1 inside a band (limits included), 2 below,
// 3 above, with the time of the last class change. The one-channel module's
// band is configured; the three-channel module reads it from channels 2 and 3.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvparams.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaLibrary {

// The class state both algorithms share.
class BandState {
public:
    // Classify (a NaN limit gives class 0) and stamp a change.
    void Step(double value, double lower, double upper, uint64_t timestamp, uint8_t* newResult, uint16_t* cls,
              uint64_t* changed) noexcept;
    // Copies the held class and change time without altering them, so repeated reads agree. Both
    // are 0 until a step has set them.
    void Results(uint16_t* cls, uint64_t* changed) const noexcept {
        *cls = class_;
        *changed = changed_;
    }
    // Assigning a fresh object puts all four fields back to their initializers, so a field added
    // later is reset too, provided it has one.
    void Reset() noexcept { *this = BandState{}; }

private:
    uint8_t hasPrevious_ = 0;
    // 0 lies outside the classes 1 to 3. It is the start value and also the answer to a NaN limit,
    // so 0 alone does not tell whether a sample has been seen.
    uint16_t class_ = 0;
    uint16_t previous_ = 0;
    uint64_t changed_ = 0;
};

class BandwidthClassifier_1Ch : public virtual OrvBase {
public:
    // Both limits stored; lower >= upper 0xA2042021; the flags follow the
    // answer.
    HRESULT Configure(double lower, double upper) noexcept;
    HRESULT Execute(double value, uint64_t timestamp, uint8_t* newResult, uint16_t* cls, uint64_t* changed) noexcept;
    HRESULT GetResults(uint16_t* cls, uint64_t* changed) const noexcept;
    // Clears the class state only. The limits and the configured flag stay, so the band still
    // applies to the next sample.
    void Reset() noexcept { state_.Reset(); }

private:
    BandState state_;
    // The initial pair 0.0 and 0.0 is not ascending and would itself be refused by Configure, so
    // there is no usable band before a successful configuration.
    double lower_ = 0.0;
    double upper_ = 0.0;
};

// Holds no limits of its own: they arrive with each sample, and only the class state lasts between
// calls.
class BandwidthClassifier_3Ch : public virtual OrvBase {
public:
    // No Configure is declared here that could raise these flags, so the constructor does it.
    BandwidthClassifier_3Ch() noexcept { configured_ = initialized_ = 1; }
    // Because the band may move between calls, the class can change while the value stands still:
    // 5 in the band 0 to 10 is class 1, and with the band 6 to 10 it becomes class 2.
    HRESULT Execute(double value, double lower, double upper, uint64_t timestamp, uint8_t* newResult, uint16_t* cls,
                    uint64_t* changed) noexcept;
    HRESULT GetResults(uint16_t* cls, uint64_t* changed) const noexcept;
    void Reset() noexcept { state_.Reset(); }

private:
    BandState state_;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaLowerLimit = 0x02040301;
inline constexpr uint32_t kParaUpperLimit = 0x02040302;

inline constexpr QxInputs kBandInputs1{.values = 1, .convertEveryCycle = true};
// One slot each for the value, the lower limit and the upper limit.
inline constexpr QxInputs kBandInputs3{.values = 3, .convertEveryCycle = true};

// The trailing numbers are the methods' slots in the virtual table. Declaration order fixes them,
// so reordering or inserting a method breaks callers built against this interface.
struct IQxOrvBandwidthClassifier_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040206);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept = 0;         // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, uint16_t* cls, uint64_t* changed) noexcept = 0;  // 5
    virtual HRESULT getResults(uint16_t* cls, uint64_t* changed) noexcept = 0;                           // 6
    virtual HRESULT Configure(double lower, double upper) noexcept = 0;                                  // 7
};

// There is no slot 7: the limits come in through setChannelValue, which therefore takes a channel
// number.
struct IQxOrvBandwidthClassifier_3Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040209);
    virtual HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size,
                                    uint16_t type) noexcept = 0;                                          // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, uint16_t* cls, uint64_t* changed) noexcept = 0;  // 5
    virtual HRESULT getResults(uint16_t* cls, uint64_t* changed) noexcept = 0;                           // 6
};

// Area 1 of both modules.
struct BandwidthOutputs {
    // The reserved bytes spell out the padding: cls sits at offset 2 and changed at offset 8,
    // giving 1 + 1 + 2 + 4 + 8 = 16 bytes.
    uint8_t newValue;
    uint8_t reserved1;
    uint16_t cls;
    uint8_t reserved2[4];
    uint64_t changed;
};
static_assert(sizeof(BandwidthOutputs) == 16);

class CQxOrvBandwidthClassifier_1Ch final
    : public CQxOrvInputModule<CQxOrvBandwidthClassifier_1Ch, IQxOrvBandwidthClassifier_1Ch, kBandInputs1,
                               BandwidthOutputs> {
    using Frame = CQxOrvInputModule<CQxOrvBandwidthClassifier_1Ch, IQxOrvBandwidthClassifier_1Ch, kBandInputs1,
                                    BandwidthOutputs>;
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    // Uses the same word as the interface's kIid, so the two must be changed together.
    static constexpr GUID kClassId = QxClsId(0x02040206);
    static constexpr char kClassName[] = "CQxOrvBandwidthClassifier_1Ch";

    CQxOrvBandwidthClassifier_1Ch() noexcept { m_initialized = 1; }

    HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint64_t timestamp, bool* newResult, uint16_t* cls, uint64_t* changed) noexcept override;
    HRESULT getResults(uint16_t* cls, uint64_t* changed) noexcept override;
    HRESULT Configure(double lower, double upper) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    // A limit written outside INIT: checked against the other, then both given
    // to the algorithm, which counts as configured (the row check is the
    // stricter one: a NaN limit is refused here, so the algorithm's own
    // ordered test passes).
    HRESULT CheckLower(double v) noexcept { return v < m_upper ? S_OK : ORV_E_NOTASCENDING; }
    // Each write is tested against the other limit as stored, so the order of two writes matters.
    // From 0 and 1, moving to 5 and 10 needs the upper limit first: 0 < 10 passes, then 5 < 10.
    // Writing 5 first fails, as 5 < 1 is false.
    HRESULT CheckUpper(double v) noexcept { return m_lower < v ? S_OK : ORV_E_NOTASCENDING; }
    HRESULT Reconfigure() noexcept { return m_algorithm.Configure(m_lower, m_upper); }
    // Sends the stored limits through the public Configure, as if a caller had passed them, while
    // Reconfigure goes straight to the algorithm.
    HRESULT ConfigureStored() noexcept { return Configure(m_lower, m_upper); }
    HRESULT OnReset() noexcept;
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept;

    QxOrvantaLibrary::BandwidthClassifier_1Ch m_algorithm;
    // Module copy of the band, separate from the algorithm's. Its defaults 0 and 1 are ascending,
    // so the stored pair is valid from the start.
    double m_lower = 0.0;
    double m_upper = 1.0;
};

class CQxOrvBandwidthClassifier_3Ch final
    : public CQxOrvInputModule<CQxOrvBandwidthClassifier_3Ch, IQxOrvBandwidthClassifier_3Ch, kBandInputs3,
                               BandwidthOutputs> {
    using Frame = CQxOrvInputModule<CQxOrvBandwidthClassifier_3Ch, IQxOrvBandwidthClassifier_3Ch, kBandInputs3,
                                    BandwidthOutputs>;
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040209);
    static constexpr char kClassName[] = "CQxOrvBandwidthClassifier_3Ch";

    // Configured from construction: it has no configuration.
    CQxOrvBandwidthClassifier_3Ch() noexcept { m_initialized = m_configured = 1; }

    HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint64_t timestamp, bool* newResult, uint16_t* cls, uint64_t* changed) noexcept override;
    HRESULT getResults(uint16_t* cls, uint64_t* changed) noexcept override;

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT OnReset() noexcept;
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept;

    QxOrvantaLibrary::BandwidthClassifier_3Ch m_algorithm;
};

}  // namespace QxOrvantaKernelQxCom
