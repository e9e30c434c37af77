// The input frame of the analysis modules: area 0 with its value slots, time,
// flags, enable and reset; the input links; type codes, inversion flags and
// the enable and reset levels; the method-mode values with their units; the
// cyclic road; setChannelValue and setChannelValueUnit. A module on it says
// only what is its own: ids, further areas, its parameter table, its
// configuration, its step and what its disabled cycle writes.
//
//   struct IQxOrvScale : IQxOrvBase {  // module interface: Reset is slot 3
//       static constexpr GUID kIid = QxOrvModuleItfId(0x0204GGNN);
//       virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
//       virtual HRESULT Call(uint8_t* newValue, double* result) noexcept = 0;                          // 5
//       virtual HRESULT Configure(double factor) noexcept = 0;                                         // 6
//   };
//   struct ScaleOutputs { uint8_t newValue; uint8_t pad[7]; double result; };  // area 1
//
//   class CQxOrvScale final
//       : public CQxOrvInputModule<CQxOrvScale, IQxOrvScale, QxInputs{.values = 1}, ScaleOutputs> {
//       QX_ORV_FRAME_FRIENDS(Frame)
//   public:
//       static constexpr GUID kClassId = QxClsId(0x0204GGNN);
//       static constexpr char kClassName[] = "CQxOrvScale";  // method texts of messages and traces
//       CQxOrvScale() noexcept { m_initialized = 1; }
//       HRESULT setChannelValue(const void* d, uint32_t s, uint16_t t) noexcept override {
//           return SetChannelValue(1, d, s, t);
//       }
//       HRESULT Call(uint8_t* nv, double* out) noexcept override {
//           return RunCall("Call", nv, [&] { return nv && out ? Step(nv, out) : ORV_E_NULLARG; });
//       }
//       HRESULT Configure(double factor) noexcept override {
//           return RunConfigure("Configure", [&] { ClearOutputs(); m_factor = factor; m_configured = 1; return S_OK; });
//       }
//   private:
//       static std::span<const QxParamDef> Params() noexcept {  // its own ids; the frame's come after
//           static constexpr QxParamDef k[] = {
//               QxParams<CQxOrvScale>::Field<&CQxOrvScale::m_factor>(0x02040162, kParamReconfigures)
//                   .Named("factor")};
//           return k;
//       }
//       // Frame rows whose input means more than its kind (optional).
//       static constexpr QxParamName kFrameParamNames[] = {{0x02041001, "position link"}};
//       HRESULT Reconfigure() noexcept { return Configure(m_factor); }      // after a kParamReconfigures write
//       HRESULT ConfigureStored() noexcept { return Configure(m_factor); }  // registered while not configured
//       HRESULT CycleStep() noexcept { return Step(&Out().newValue, &Out().result); }  // enabled, time grew
//       HRESULT OnDisabled() noexcept { Out().result = m_held; return S_OK; }          // new-value flag is 0
//       HRESULT OnReset() noexcept { m_held = 0.0; return ClearOutputs(); }
//       HRESULT Step(uint8_t* nv, double* out) noexcept {
//           *nv = 0;
//           if (!IsNaN(Value(0))) { m_held = Value(0) * m_factor; *nv = 1; }
//           *out = m_held;
//           return S_OK;
//       }
//       double m_factor = 1.0, m_held = 0.0;
//   };
//   QX_DEFINE_CREATOR(CQxOrvScale)  // in its .cpp, with qxorvantakernel/classmap.h
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <utility>

#include "framework/qxmem.h"
#include "qxorvantakernel/base/datapointer.h"
#include "qxorvantakernel/base/orvcomparators.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvmodule.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"

namespace QxOrvantaKernelQxCom {

// Parameter ids of the frame.
inline constexpr uint32_t kParaEnableLevel = 0x02040012;  // disabled while the enable input equals it
inline constexpr uint32_t kParaResetLevel = 0x02040013;   // reset while the reset input differs from it
inline constexpr uint32_t kParaTypeCode1 = 0x02040101;    // input c (1-based): + c - 1
inline constexpr uint32_t kParaInvert1 = 0x02040105;      // input c: + c - 1
inline constexpr uint32_t kParaValueLink1 = 0x02041001;   // input c: + c - 1
inline constexpr uint32_t kParaTimeLink = 0x02041010;
inline constexpr uint32_t kParaEnableLink = 0x02041011;
inline constexpr uint32_t kParaResetLink = 0x02041012;
inline constexpr uint32_t kParaFlagLink1 = 0x02041013;    // further flag f (start, stop): + f - 1
inline constexpr uint32_t kParaAreaSizeList = 0x0300002A;

// ---------------------------------------------------------------------------
// Shape of a module's inputs.
// ---------------------------------------------------------------------------
struct QxInputs {
    // Value inputs, each a slot at the start of area 0 bound by link 0x02041000 + c.
    // 0: the values live elsewhere (a channel-sized area) and the time link decides
    // whether anything is bound.
    uint32_t values = 1;
    // Further 1-byte inputs (start, stop, learn) between the time and the enable
    // byte, bound by links 0x02041013 on; 0 while unbound.
    uint32_t flags = 0;
    // 8 for typed values, 256 for texts (no type code, no conversion).
    uint32_t slotBytes = kLinkValueBytes;
    // The first k 1-byte links in binding order (flags, then enable, then reset)
    // must bind like the value and time links: a failure ends the binding.
    uint32_t mandatoryFlags = 0;
    // Convert the raw values in every enabled cycle, before the time test, so the
    // method-mode values follow the inputs even when no step runs.
    bool convertEveryCycle = false;
    // Id of value input 1's inversion flag (input c: + c - 1). Modules whose
    // start and stop flags hold 0x02040105 on move it behind them.
    uint32_t invertId = kParaInvert1;
    // Id of value input 1's type code (input c: + c - 1), for a module whose
    // channels hold 0x02040101.
    uint32_t typeCodeId = kParaTypeCode1;
    // The time link decides binding and is bound first (its failure ends the
    // binding); the value links follow and are optional: one that cannot bind
    // reads 0.
    bool timeLinkFirst = false;
    // Bit f: further flag f reads 1 after construction and keeps its value
    // when area 0 is cleared on entering OP (a start input that runs unlinked).
    uint32_t flagsSetAtStart = 0;
    // The further flags follow the reset byte (time, enable, reset, flags), in
    // area 0 and in binding order alike.
    bool flagsAfterReset = false;
    // Text inputs read where they are bound: the cycle refreshes only time,
    // flags, enable and reset, and the step takes TextInput(c).
    bool textsInPlace = false;
    // Bit f: further flag f reads 1 while its link holds no pointer (a train
    // input that learns unless told otherwise); else such a flag reads 0.
    uint32_t flagsUnboundOne = 0;
    // The first k value inputs have type codes, inversion flags and the
    // conversion; the others are raw 8-byte slots the module reads itself.
    uint32_t typedValues = UINT32_MAX;
    // 0: any value link decides whether anything is bound; k: value link k
    // (from 1) alone decides.
    uint32_t decidingValue = 0;
    // Bit c: value input c + 1 binds after the time link, and a failure leaves
    // it unbound (it reads 0) instead of ending the binding.
    uint32_t optionalValues = 0;
};

// Area 0: value slots, u64 time, the further flags, enable (1 after
// construction), reset, padded to 8 bytes; or with flagsAfterReset the flags
// behind the reset byte.
template <QxInputs L>
class QxInputArea {
public:
    static constexpr uint32_t kTimeAt = L.values * L.slotBytes;
    static constexpr uint32_t kFlagsAt = L.flagsAfterReset ? kTimeAt + 10 : kTimeAt + 8;
    static constexpr uint32_t kEnableAt = L.flagsAfterReset ? kTimeAt + 8 : kFlagsAt + L.flags;
    static constexpr uint32_t kResetAt = kEnableAt + 1;
    static constexpr uint32_t kBytes = ((L.flagsAfterReset ? kFlagsAt + L.flags : kResetAt + 1) + 7) / 8 * 8;

    QxInputArea() noexcept {
        m_bytes[kEnableAt] = 1;
        for (uint32_t f = 0; f < L.flags; ++f)
            if (L.flagsSetAtStart >> f & 1) m_bytes[kFlagsAt + f] = 1;
    }

    uint8_t* Bytes() noexcept { return m_bytes; }
    uint8_t* Slot(uint32_t input) noexcept { return m_bytes + input * L.slotBytes; }
    const uint8_t* Slot(uint32_t input) const noexcept { return m_bytes + input * L.slotBytes; }
    uint64_t Time() const noexcept {
        uint64_t t;
        std::memcpy(&t, m_bytes + kTimeAt, sizeof t);
        return t;
    }
    void SetTime(uint64_t t) noexcept { std::memcpy(m_bytes + kTimeAt, &t, sizeof t); }
    uint8_t& Flag(uint32_t f) noexcept { return m_bytes[kFlagsAt + f]; }
    uint8_t& Enable() noexcept { return m_bytes[kEnableAt]; }
    uint8_t& Reset() noexcept { return m_bytes[kResetAt]; }
    // Entering OP: everything 0 but the enable byte (and the flags set at start).
    void ClearKeepingEnable() noexcept {
        const uint8_t enable = m_bytes[kEnableAt];
        uint8_t kept[L.flags ? L.flags : 1] = {};
        for (uint32_t f = 0; f < L.flags; ++f) kept[f] = m_bytes[kFlagsAt + f];
        std::memset(m_bytes, 0, kBytes);
        m_bytes[kEnableAt] = enable;
        for (uint32_t f = 0; f < L.flags; ++f)
            if (L.flagsSetAtStart >> f & 1) m_bytes[kFlagsAt + f] = kept[f];
    }

private:
    alignas(8) uint8_t m_bytes[kBytes] = {};
};

// The method-mode conversion of every setChannelValue: a size that is given
// (not 0) and smaller than the type's width answers sizeCode and reads nothing;
// a NaN is kept as NaN and taken (0); an unknown type stores 0.0 and answers
// 0xA2043011.
inline HRESULT QxConvertMethodValue(const void* data, uint32_t size, uint16_t type, double* out,
                                    HRESULT sizeCode) noexcept {
    const HRESULT hr = ConvertTypedValueSized(data, size, type, out, sizeCode);
    return hr == ORV_E_NAN ? S_OK : hr;
}

// An area of count elements; an area whose byte size would not fit 32 bits
// is handed out as not allocated (modules refuse such counts beforehand).
template <class T>
QxAreaView QxArrayArea(T* data, size_t count) noexcept {
    const uint64_t bytes = static_cast<uint64_t>(count) * sizeof(T);
    if (bytes > UINT32_MAX) return QxAreaView::Bytes(nullptr, 0);
    return QxAreaView::Bytes(data, static_cast<uint32_t>(bytes));
}

// ---------------------------------------------------------------------------
// Data-area size list (parameter 0x0300002A): pairs {u32 area, u32 bytes} the
// host announces for the channel-sized areas; checked at PREOP to SAFEOP.
// ---------------------------------------------------------------------------
struct QxAreaSizeRule {
    uint32_t index;  // entry, from 0
    uint32_t area;
    uint64_t bytes;  // 64-bit: a count times an element size does not wrap
    // Not 0: any size that is a multiple of it is right (0 included), and
    // bytes is not looked at; for an area whose length the module sets later.
    uint32_t multipleOf = 0;

    // Entry `index` names `area` with a size that is a multiple of `unit`.
    static constexpr QxAreaSizeRule MultipleOf(uint32_t index, uint32_t area, uint32_t unit) noexcept {
        return QxAreaSizeRule{index, area, 0, unit};
    }
};

class QxAreaSizeList {
public:
    QxAreaSizeList() noexcept = default;
    ~QxAreaSizeList() { MemFree(m_pairs); }
    QxAreaSizeList(const QxAreaSizeList&) = delete;
    QxAreaSizeList& operator=(const QxAreaSizeList&) = delete;

    // Length not a multiple of 8: 0x98110705. The first write with a pair
    // takes the list (no memory: 0x9811070A); an empty write before it stores
    // nothing; later writes must bring the same number of pairs (else
    // 0x98110705) and overwrite them.
    HRESULT Write(uint32_t length, const void* data) noexcept;
    // None held: 0x98110706; a short buffer: 0x98110705 with the needed length.
    HRESULT Read(uint32_t* length, void* buffer) const noexcept;

    bool Held() const noexcept { return m_pairs != nullptr; }
    uint32_t Pairs() const noexcept { return m_count; }
    const void* Data() const noexcept { return m_pairs; }
    uint32_t Bytes() const noexcept { return m_count * kDataAreaSizeEntryBytes; }

    // Exactly `pairs` entries, else countCode.
    HRESULT CheckCount(uint32_t pairs, HRESULT countCode) const noexcept {
        return CheckDataAreaSizeCount(m_pairs, Bytes(), pairs, countCode);
    }
    // Entry rule.index names rule.area (else areaCode) with rule.bytes, or a
    // multiple of rule.multipleOf (else sizeCode).
    HRESULT CheckEntry(const QxAreaSizeRule& rule, HRESULT areaCode, HRESULT sizeCode) const noexcept {
        if (rule.multipleOf == 0)
            return CheckDataAreaSizeEntry(m_pairs, Bytes(), rule.index, rule.area, rule.bytes, areaCode, sizeCode);
        uint32_t area = 0, bytes = 0;
        if (!Entry(rule.index, &area, &bytes) || area != rule.area) return areaCode;
        return bytes % rule.multipleOf == 0 ? S_OK : sizeCode;
    }
    // Entry k's area number and size in bytes; false when there is no entry k.
    bool Entry(uint32_t k, uint32_t* area, uint32_t* bytes) const noexcept {
        if (k >= m_count) return false;
        std::memcpy(area, m_pairs + k * kDataAreaSizeEntryBytes, sizeof *area);
        std::memcpy(bytes, m_pairs + k * kDataAreaSizeEntryBytes + sizeof *area, sizeof *bytes);
        return true;
    }
    // The common check: the count (unless pairs is 0), then each rule in order;
    // the first failure is answered.
    HRESULT Check(uint32_t pairs, std::span<const QxAreaSizeRule> rules, HRESULT countCode = ORV_E_AREASIZELIST,
                  HRESULT areaCode = ORV_E_AREASIZELIST, HRESULT sizeCode = ORV_E_AREASIZEMISMATCH) const noexcept;

private:
    uint8_t* m_pairs = nullptr;
    uint32_t m_count = 0;
};

// Table entry of parameter 0x0300002A kept in member `Member` of module M.
template <class M, auto Member>
constexpr QxParamDef QxAreaSizeListParam() noexcept {
    struct Io {
        static HRESULT Read(CQxOrvBase& m, uint32_t* length, void* buffer) noexcept {
            return (static_cast<M&>(m).*Member).Read(length, buffer);
        }
        static HRESULT Write(CQxOrvBase& m, uint32_t length, const void* data) noexcept {
            return (static_cast<M&>(m).*Member).Write(length, data);
        }
    };
    return QxParamDef{kParaAreaSizeList, 0, 0, nullptr, nullptr, &Io::Read, &Io::Write}.Named(nullptr, kQxParamU32);
}

// ---------------------------------------------------------------------------
// Inputs of a channel-sized module (QxInputs{.values = 0}): per channel a type
// code (0x02040101, N x u16), an inversion flag (0x02040105, N x u8), a raw
// 8-byte slot in area 2 that others write, and the method-mode value with its
// exponent and unit word.
// ---------------------------------------------------------------------------
class QxChannelInputs {
public:
    // N channels; existing channels keep theirs, new ones start at 0. A count
    // whose area would not fit 32 bits answers tooLarge; no memory answers
    // 0xA2042001. Either failure leaves the channels as they were.
    HRESULT Resize(uint32_t channels, HRESULT tooLarge = ORV_E_NOMEMORY) noexcept;
    // Area 2: `channels` zero slots (no memory: 0xA2041001), or none.
    HRESULT SizeRawArea(uint32_t channels) noexcept;
    QxAreaView RawArea() noexcept { return QxArrayArea(m_raw.data(), m_raw.size()); }
    uint32_t Count() const noexcept { return static_cast<uint32_t>(m_values.size()); }
    // Raw slots held in area 2 (may lag Count() after a channel-count change).
    uint32_t RawCount() const noexcept { return static_cast<uint32_t>(m_raw.size()); }

    // Parameter accessors: exactly N x 2 (at least 2) and N bytes, else 0x98110705;
    // codes are stored without a range check. Reads copy exactly that much.
    HRESULT ReadTypeCodes(uint32_t* length, void* buffer) const noexcept;
    HRESULT WriteTypeCodes(uint32_t length, const void* data) noexcept;
    HRESULT ReadInverts(uint32_t* length, void* buffer) const noexcept;
    HRESULT WriteInverts(uint32_t length, const void* data) noexcept;

    // Method road: channel (from 1) outside 1..N 0xA2043010, then
    // QxConvertMethodValue into its value; the unit form also stores exponent
    // and unit word whatever the conversion answered (not after a refused size).
    HRESULT SetValue(uint32_t channel, const void* data, uint32_t size, uint16_t type, HRESULT sizeCode) noexcept;
    HRESULT SetValueUnit(uint32_t channel, const void* data, uint32_t size, uint16_t type, int32_t exponent,
                         uint32_t unit, HRESULT sizeCode) noexcept;
    // Cyclic road: every raw slot (0 while area 2 is smaller) into its value.
    void ConvertRaw() noexcept {
        const size_t n = m_values.size();
        const size_t held = n < m_raw.size() ? n : m_raw.size();
        for (size_t c = 0; c < held; ++c) m_values[c] = ConvertCyclicValue(&m_raw[c], m_types[c], m_inverts[c]);
        for (size_t c = held; c < n; ++c) {
            const uint64_t zero = 0;
            m_values[c] = ConvertCyclicValue(&zero, m_types[c], m_inverts[c]);
        }
    }
    // Cyclic road, the raw slots in a module's own layout: the 8 bytes at
    // raw + 8 x c into value c, for every channel.
    void ConvertSlots(const uint8_t* raw) noexcept {
        for (size_t c = 0; c < m_values.size(); ++c)
            m_values[c] = ConvertCyclicValue(raw + 8 * c, m_types[c], m_inverts[c]);
    }
    // Any value NaN.
    bool AnyNaN() const noexcept {
        for (double v : m_values)
            if (IsNaN(v)) return true;
        return false;
    }
    void ClearValues() noexcept;
    void ClearInverts() noexcept {
        for (uint8_t& i : m_inverts) i = 0;
    }

    std::span<const double> Values() const noexcept { return {m_values.data(), m_values.size()}; }
    std::span<const int32_t> Exponents() const noexcept { return {m_exponents.data(), m_exponents.size()}; }
    std::span<const uint32_t> UnitWords() const noexcept { return {m_units.data(), m_units.size()}; }
    double Value(uint32_t c) const noexcept { return m_values[c]; }
    // All Count() values, channel 1 first.
    const double* ValueData() const noexcept { return m_values.data(); }
    int32_t Exponent(uint32_t c) const noexcept { return m_exponents[c]; }
    uint32_t UnitWord(uint32_t c) const noexcept { return m_units[c]; }
    uint16_t TypeCode(uint32_t c) const noexcept { return m_types[c]; }
    uint8_t Invert(uint32_t c) const noexcept { return m_inverts[c]; }

private:
    QxOrvantaLibrary::Vector<uint16_t> m_types;
    QxOrvantaLibrary::Vector<uint8_t> m_inverts;
    QxOrvantaLibrary::Vector<uint64_t> m_raw;
    QxOrvantaLibrary::Vector<double> m_values;
    QxOrvantaLibrary::Vector<int32_t> m_exponents;
    QxOrvantaLibrary::Vector<uint32_t> m_units;
};

// Table entries of the type codes (0x02040101) and inversion flags
// (0x02040105) kept in QxChannelInputs member `Member` of module M, under the
// given ids; with kParamNeedsInit ignored (0) while the module is not initialised.
template <class M, auto Member>
constexpr std::array<QxParamDef, 2> QxChannelInputParams(uint32_t typeCodeId = kParaTypeCode1,
                                                         uint32_t invertId = kParaInvert1,
                                                         uint32_t flags = kParamNeedsInit) noexcept {
    struct Io {
        static QxChannelInputs& Of(CQxOrvBase& m) noexcept { return static_cast<M&>(m).*Member; }
        static HRESULT ReadTypes(CQxOrvBase& m, uint32_t* l, void* b) noexcept { return Of(m).ReadTypeCodes(l, b); }
        static HRESULT WriteTypes(CQxOrvBase& m, uint32_t l, const void* d) noexcept { return Of(m).WriteTypeCodes(l, d); }
        static HRESULT ReadInv(CQxOrvBase& m, uint32_t* l, void* b) noexcept { return Of(m).ReadInverts(l, b); }
        static HRESULT WriteInv(CQxOrvBase& m, uint32_t l, const void* d) noexcept { return Of(m).WriteInverts(l, d); }
    };
    return {QxParamDef{typeCodeId, 0, flags, nullptr, nullptr, &Io::ReadTypes, &Io::WriteTypes}.Named("type codes",
                                                                                                      kQxParamU16),
            QxParamDef{invertId, 0, flags, nullptr, nullptr, &Io::ReadInv, &Io::WriteInv}.Named("inversions",
                                                                                                kQxParamU8)};
}

// A module class on the frame befriends both layers that call its hooks:
// QX_ORV_FRAME_FRIENDS(CQxOrvInputModule<CQxOrvFoo, ...>) or an alias of it.
#define QX_ORV_FRAME_FRIENDS(FrameType) \
    friend FrameType;                   \
    friend typename FrameType::Module;

// ---------------------------------------------------------------------------
// The frame.
// ---------------------------------------------------------------------------
template <class Derived, class IModule, QxInputs L, class Outputs, class... Extra>
class CQxOrvInputModule : public CQxOrvModule<Derived, IModule, Extra...> {
    static_assert(L.values <= 3, "one to three value inputs, or none");
    static_assert(L.flags <= 2, "start and stop");
    static_assert(L.slotBytes == kLinkValueBytes || L.slotBytes == kLinkTextBytes);
    static_assert(L.mandatoryFlags <= L.flags + 2);
    static_assert(std::is_trivially_copyable_v<Outputs>);
    static_assert(L.decidingValue <= L.values);
    static_assert(L.optionalValues >> L.values == 0, "optional inputs are value inputs");
    static_assert(L.decidingValue == 0 || (L.optionalValues >> (L.decidingValue - 1) & 1) == 0,
                  "the deciding link binds");

    friend CQxOrvModule<Derived, IModule, Extra...>;

public:
    using Module = CQxOrvModule<Derived, IModule, Extra...>;
    using Frame = CQxOrvInputModule;
    using InputArea = QxInputArea<L>;
    static constexpr QxInputs kInputs = L;
    static constexpr uint32_t kValues = L.values;
    static constexpr bool kTyped = L.slotBytes == kLinkValueBytes;
    // Value inputs with type code, inversion flag and conversion.
    static constexpr uint32_t kTypedValues = !kTyped ? 0 : L.typedValues < L.values ? L.typedValues : L.values;
    // Links in binding order: values, time, flags, enable, reset (with
    // flagsAfterReset: values, time, enable, reset, flags).
    static constexpr uint32_t kTimeLink = L.values;
    static constexpr uint32_t kFirstByteLink = L.values + 1;
    static constexpr uint32_t kFirstFlagLink = L.flagsAfterReset ? kFirstByteLink + 2 : kFirstByteLink;
    static constexpr uint32_t kEnableLink = L.flagsAfterReset ? kFirstByteLink : kFirstFlagLink + L.flags;
    static constexpr uint32_t kResetLink = kEnableLink + 1;
    static constexpr uint32_t kLinks = kFirstByteLink + L.flags + 2;
    // setChannelValue with a size below the type's width.
    static constexpr HRESULT kValueSizeCode = ORV_E_INPUTRANGE;

    // Slot 20: the last input time and the method-mode values.
    HRESULT ClearOutputs() noexcept override {
        this->m_lastInputTime = 0;
        m_value.fill(0.0);
        return S_OK;
    }

protected:
    using Module::IsConfigured;
    using Module::m_inputsBound;
    using Module::m_lastInputTime;
    using Module::RunMethod;

    CQxOrvInputModule() noexcept = default;
    ~CQxOrvInputModule() = default;

    Derived& Self() noexcept { return static_cast<Derived&>(*this); }

    // ---- Method shapes of modules configured by stored values. ----
    // A store that keeps arguments answers S_OK, or the failure (a missing
    // argument) that ends its method; one that cannot fail returns nothing.
    template <class F>
    static HRESULT StoredResult(F& store) noexcept {
        if constexpr (std::is_same_v<decltype(store()), HRESULT>) {
            return store();
        } else {
            store();
            return S_OK;
        }
    }
    // ConfigureChannel: not initialised 0xA2042022; else the body stores its
    // values, valid or not, and answers for them.
    template <class F>
    HRESULT RunConfigureChannel(F&& store) noexcept {
        return RunMethod("ConfigureChannel", 0, [&] { return this->IsInitialized() ? store() : ORV_E_NOTINITIALIZED; });
    }
    // ConfigureChannel of a module with one condition (its m_op, m_threshold).
    HRESULT ConfigureCondition(int16_t op, double threshold) noexcept {
        return RunConfigureChannel([&] {
            Self().m_op = op;
            Self().m_threshold = threshold;
            return QxOrvantaLibrary::IsCompareOperator(op) ? S_OK : ORV_E_COMPAREOPERATOR;
        });
    }
    // Configure: the working values cleared (unless kept), not initialised
    // 0xA2042022; else `store` keeps the method's arguments, the algorithm is
    // configured with every stored value (the module's Reconfigure) and the
    // module's flag follows its m_algorithm. A store that answers a failure
    // (a missing argument) ends the method there, the flag as it was.
    // `method` names it in messages and traces (a module configuring itself
    // on registration).
    template <class F>
    HRESULT RunConfigureStored(bool clearWorking, F&& store, const char* method = "Configure") noexcept {
        return this->RunConfigure(method, [&] {
            if (clearWorking) this->ClearOutputs();
            if (!this->IsInitialized()) return ORV_E_NOTINITIALIZED;
            if (const HRESULT refused = StoredResult(store); QX_FAILED(refused)) return refused;
            const HRESULT hr = Self().Reconfigure();
            this->m_configured = Self().m_algorithm.IsConfigured() ? 1 : 0;
            return hr;
        });
    }
    // Configure of a module whose ConfigureBody sets it up from every stored
    // value and sets the configured flag itself: the flag cleared, `store`
    // keeps the method's arguments (a failure, such as a missing argument,
    // ends the method there), then ConfigureBody. With a store that keeps
    // nothing it is the module's Reconfigure after a parameter write,
    // answered as a Configure.
    template <class F>
    HRESULT RunConfigureBody(F&& store) noexcept {
        return this->RunConfigure("Configure", [&] {
            this->m_configured = 0;
            if (const HRESULT refused = StoredResult(store); QX_FAILED(refused)) return refused;
            return Self().ConfigureBody();
        });
    }

    // ---- What a module reads and writes. ----
    InputArea& In() noexcept { return m_in; }
    Outputs& Out() noexcept { return m_out; }
    uint64_t InputTime() const noexcept { return m_in.Time(); }
    // Method-mode values (setChannelValue, or the cycle's conversion), inputs from 0.
    double& Value(uint32_t input) noexcept { return m_value[input]; }
    int32_t& Exponent(uint32_t input) noexcept { return m_exponent[input]; }
    uint32_t& UnitWord(uint32_t input) noexcept { return m_unit[input]; }
    uint16_t TypeCode(uint32_t input) const noexcept { return m_typeCode[input]; }
    uint8_t Invert(uint32_t input) const noexcept { return m_invert[input]; }
    DataPointer& Link(uint32_t index) noexcept { return m_links[index]; }
    // Text input c (from 0): bound, the source's field itself (null while its
    // link holds no pointer); unbound, the area-0 slot.
    const char* TextInput(uint32_t c) noexcept {
        static_assert(L.textsInPlace);
        if (m_inputsBound) return static_cast<const char*>(m_links[c].Pointer());
        return reinterpret_cast<const char*>(m_in.Slot(c));
    }

    // setChannelValue of input `channel` (from 1): registered 0xA2043009, not
    // configured 0xA2043007, null data 0xA2043002, channel outside 1..N
    // 0xA2043010, then QxConvertMethodValue into the method-mode value.
    HRESULT SetChannelValue(uint32_t channel, const void* data, uint32_t size, uint16_t type,
                            const char* method = "setChannelValue") noexcept {
        static_assert(kTyped && kValues > 0);
        return RunMethod(method, kInputOrResultMethod, [&] {
            if (!data) return ORV_E_NULLARG;
            if (channel < 1 || channel > kValues) return ORV_E_INPUTCHANNEL;
            return QxConvertMethodValue(data, size, type, &m_value[channel - 1], Derived::kValueSizeCode);
        });
    }
    // As SetChannelValue with the channel checked before the data; after the
    // conversion, whatever it answered, the channel's exponent and unit word
    // are stored. A refused size stores nothing.
    HRESULT SetChannelValueUnit(uint32_t channel, const void* data, uint32_t size, uint16_t type, int32_t exponent,
                                uint32_t unit, const char* method = "setChannelValueUnit") noexcept {
        static_assert(kTyped && kValues > 0);
        return RunMethod(method, kInputOrResultMethod, [&] {
            if (channel < 1 || channel > kValues) return ORV_E_INPUTCHANNEL;
            if (!data) return ORV_E_NULLARG;
            if (!TypedValueSizeFits(type, size)) return Derived::kValueSizeCode;
            const HRESULT hr = QxConvertMethodValue(data, size, type, &m_value[channel - 1], Derived::kValueSizeCode);
            m_exponent[channel - 1] = exponent;
            m_unit[channel - 1] = unit;
            return hr;
        });
    }

    // ---- Hooks with their defaults (a module declares its own). ----
    HRESULT CycleStep() noexcept { return S_OK; }   // enabled cycle whose time grew
    HRESULT OnDisabled() noexcept { return S_OK; }  // disabled cycle; the new-value flag is cleared already
    // Every cycle past the configured check, stepped or not, disabled or not,
    // before the last time is stored (flags that follow the held results).
    void AfterCycle() noexcept {}
    // Inputs bound: read the module's own links, before time, enable and reset.
    void OnRefreshInputs() noexcept {}

    QxAreaView Area(uint32_t area) noexcept {
        if (area == 0) return QxAreaView::Bytes(m_in.Bytes(), InputArea::kBytes);
        if (area == 1) return QxAreaView::Of(m_out);
        return QxAreaView{};
    }
    static std::span<const QxParamDef> FrameParams() noexcept {
        static constexpr auto kTable = BuildParams();
        return kTable;
    }
    // Entering OP in cyclic mode: area 0 but its enable byte, area 1, then the module's Reset.
    void OnEnterCyclicOp() noexcept {
        m_in.ClearKeepingEnable();
        m_out = Outputs{};
        Self().OnReset();
    }

    // Binds only when a value link (none: the time link) names a source; the
    // inputs-bound flag says so until the next entry to OP.
    HRESULT BindLinks() noexcept {
        if constexpr (L.timeLinkFirst) return BindTimeFirst();
        bool any = false;
        if constexpr (L.decidingValue != 0)
            any = m_links[L.decidingValue - 1].IsConfigured();
        else
            for (uint32_t i = 0; i < (kValues ? kValues : 1); ++i) any = any || m_links[i].IsConfigured();
        m_inputsBound = any ? 1 : 0;
        if (!any) return S_OK;
        IQxComObjectServer* server = this->ObjectServer();
        for (uint32_t c = 0; c < kValues; ++c) {
            if (L.optionalValues >> c & 1) continue;
            if (const HRESULT hr = BindValue(c, server); QX_FAILED(hr)) return hr;
        }
        if (const HRESULT hr = m_links[kTimeLink].Bind(server); QX_FAILED(hr)) return hr;
        for (uint32_t c = 0; c < kValues; ++c)
            if (L.optionalValues >> c & 1) BindValue(c, server);
        return BindFlags(server);
    }
    void ReleaseLinks() noexcept {
        for (DataPointer& link : m_links) link.Unbind();
    }

    // The cyclic road: configured check, refresh area 0 from the links, reset
    // level, enable level, step only when the time grew, last time.
    HRESULT OnCycle(IQxTask*, IQxUnknown*, QxCallerContext) noexcept {
        if (!IsConfigured()) return ORV_E_NOTCONFIGURED;
        if (m_inputsBound) {
            Self().OnRefreshInputs();
            RefreshInputs();
        }
        const uint64_t time = m_in.Time();
        if (m_in.Reset() != m_resetLevel) Self().OnReset();
        HRESULT hr = S_OK;
        if (m_in.Enable() == m_enableLevel) {
            if constexpr (requires(Outputs& o) { o.newValue = 0; }) m_out.newValue = 0;
            hr = Self().OnDisabled();
        } else {
            if constexpr (L.convertEveryCycle) ConvertInputs();
            if (time > m_lastInputTime) {
                if constexpr (!L.convertEveryCycle) ConvertInputs();
                hr = Self().CycleStep();
            }
        }
        Self().AfterCycle();
        m_lastInputTime = time;
        return hr;
    }

private:
    HRESULT BindTimeFirst() noexcept {
        m_inputsBound = m_links[kTimeLink].IsConfigured() ? 1 : 0;
        if (!m_inputsBound) return S_OK;
        IQxComObjectServer* server = this->ObjectServer();
        const HRESULT hr = m_links[kTimeLink].Bind(server);
        if (QX_FAILED(hr)) return hr;
        for (uint32_t c = 0; c < kValues; ++c)
            if (!m_links[c].IsBound()) BindValue(c, server);
        return BindFlags(server);
    }
    HRESULT BindValue(uint32_t c, IQxComObjectServer* server) noexcept {
        return kTyped ? m_links[c].Bind(server) : m_links[c].BindText(server);
    }
    // Flags beyond the mandatory ones keep their area-0 value when unbound.
    HRESULT BindFlags(IQxComObjectServer* server) noexcept {
        for (uint32_t i = kFirstByteLink; i < kLinks; ++i) {
            const HRESULT hr = m_links[i].BindByte(server);
            if (QX_FAILED(hr) && i < kFirstByteLink + L.mandatoryFlags) return hr;
        }
        return S_OK;
    }
    void RefreshInputs() noexcept {
        for (uint32_t c = 0; c < (L.textsInPlace ? 0 : kValues); ++c) {
            if (const void* p = m_links[c].Pointer())
                std::memcpy(m_in.Slot(c), p, L.slotBytes);
            else
                std::memset(m_in.Slot(c), 0, L.slotBytes);
        }
        m_in.SetTime(m_links[kTimeLink].ReadU64());
        for (uint32_t f = 0; f < L.flags; ++f)
            m_in.Flag(f) = m_links[kFirstFlagLink + f].ReadByte(static_cast<uint8_t>(L.flagsUnboundOne >> f & 1));
        m_in.Enable() = m_links[kEnableLink].ReadByte(1);
        m_in.Reset() = m_links[kResetLink].ReadByte(0);
    }
    void ConvertInputs() noexcept {
        if constexpr (kTyped)
            for (uint32_t c = 0; c < kTypedValues; ++c)
                m_value[c] = ConvertCyclicValue(m_in.Slot(c), m_typeCode[c], m_invert[c]);
    }

    static Frame& Of(CQxOrvBase& b) noexcept { return static_cast<Frame&>(b); }
    template <uint32_t C>
    static void* TypeCodeField(CQxOrvBase& b) noexcept { return &Of(b).m_typeCode[C]; }
    template <uint32_t C>
    static void* InvertField(CQxOrvBase& b) noexcept { return &Of(b).m_invert[C]; }
    static void* EnableLevelField(CQxOrvBase& b) noexcept { return &Of(b).m_enableLevel; }
    static void* ResetLevelField(CQxOrvBase& b) noexcept { return &Of(b).m_resetLevel; }
    template <uint32_t I>
    static HRESULT WriteLink(CQxOrvBase& b, uint32_t length, const void* data) noexcept {
        return Of(b).m_links[I].SetLink(data, length);
    }
    static constexpr uint32_t LinkId(uint32_t i) noexcept {
        if (i < kValues) return kParaValueLink1 + i;
        if (i == kTimeLink) return kParaTimeLink;
        if (i == kEnableLink) return kParaEnableLink;
        if (i == kResetLink) return kParaResetLink;
        return kParaFlagLink1 + (i - kFirstFlagLink);
    }
    static constexpr uint32_t kTypedParams = 2 * kTypedValues;
    // Names of the rows: the module's own for an id it lists in
    // kFrameParamNames (an input with a meaning of its own), else by kind; one
    // typed input goes without a number.
    static constexpr const char* FrameName(uint32_t id, const char* fallback) noexcept {
        if constexpr (requires { Derived::kFrameParamNames; })
            for (const QxParamName& n : Derived::kFrameParamNames)
                if (n.id == id) return n.name;
        return fallback;
    }
    static constexpr const char* TypedName(bool code, uint32_t c) noexcept {
        constexpr const char* kCodes[] = {"type code 1", "type code 2", "type code 3"};
        constexpr const char* kInverts[] = {"inversion 1", "inversion 2", "inversion 3"};
        const char* name = kTypedValues == 1 ? (code ? "type code" : "inversion") : code ? kCodes[c] : kInverts[c];
        return FrameName(code ? L.typeCodeId + c : L.invertId + c, name);
    }
    static constexpr const char* LinkName(uint32_t i) noexcept {
        constexpr const char* kValueLinks[] = {"value link 1", "value link 2", "value link 3"};
        constexpr const char* kTextLinks[] = {"text link 1", "text link 2", "text link 3"};
        constexpr const char* kFlagLinks[] = {"flag link 1", "flag link 2"};
        const char* name = nullptr;  // time, enable, reset: their common names
        if (i < kValues)
            name = kValues == 1 ? (kTyped ? "value link" : "text link") : kTyped ? kValueLinks[i] : kTextLinks[i];
        else if (i >= kFirstFlagLink && i < kFirstFlagLink + L.flags)
            name = kFlagLinks[i - kFirstFlagLink];
        return FrameName(LinkId(i), name);
    }
    static constexpr auto BuildParams() noexcept {
        std::array<QxParamDef, kTypedParams + 2 + kLinks> t{};
        size_t n = 0;
        if constexpr (kTyped) {
            [&]<uint32_t... C>(std::integer_sequence<uint32_t, C...>) {
                ((t[n++] = QxParamDef{L.typeCodeId + C, 2, kParamTypeCode, &TypeCodeField<C>, nullptr, nullptr,
                                      nullptr}.Named(TypedName(true, C), kQxParamU16)),
                 ...);
                ((t[n++] = QxParamDef{L.invertId + C, 1, 0, &InvertField<C>, nullptr, nullptr, nullptr}.Named(
                      TypedName(false, C), kQxParamU8)),
                 ...);
            }(std::make_integer_sequence<uint32_t, kTypedValues>{});
        }
        t[n++] = QxParamDef{kParaEnableLevel, 1, 0, &EnableLevelField, nullptr, nullptr, nullptr}.Named(nullptr,
                                                                                                        kQxParamU8);
        t[n++] = QxParamDef{kParaResetLevel, 1, 0, &ResetLevelField, nullptr, nullptr, nullptr}.Named(nullptr,
                                                                                                      kQxParamU8);
        [&]<uint32_t... I>(std::integer_sequence<uint32_t, I...>) {
            ((t[n++] = QxParamDef{LinkId(I), kLinkParameterBytes, kParamWriteOnly, nullptr, nullptr, nullptr,
                                  &WriteLink<I>}.Named(LinkName(I), kQxParamLink)),
             ...);
        }(std::make_integer_sequence<uint32_t, kLinks>{});
        return t;
    }

    InputArea m_in;
    Outputs m_out{};
    std::array<uint16_t, kValues> m_typeCode{};
    std::array<uint8_t, kValues> m_invert{};
    uint8_t m_enableLevel = 0;
    uint8_t m_resetLevel = 0;
    std::array<double, kValues> m_value{};
    std::array<int32_t, kValues> m_exponent{};
    std::array<uint32_t, kValues> m_unit{};
    std::array<DataPointer, kLinks> m_links;
};

}  // namespace QxOrvantaKernelQxCom
