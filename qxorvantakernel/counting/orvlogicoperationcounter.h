// Logic operation counter: N inputs (N >= 2), each made boolean by a threshold
// comparator of its own, combined by one logic operator and counted by a
// count mode, with the time of the last counted rising edge. On the cyclic
// road the raw values lie in area 2, fed by links an XML document names.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "qxorvantakernel/base/orvstrategies.h"
#include "qxorvantakernel/counting/orvcounting.h"

namespace QxOrvantaLibrary {

enum LogicOperatorCode : uint16_t {
    kLogicAnd = 1,
    kLogicOr = 2,
    kLogicNand = 3,
    kLogicNor = 4,
    kLogicXor = 5,
};

class LogicOperatorBase : public LibraryObject {
public:
    virtual bool Execute(const uint8_t* first, const uint8_t* last) const noexcept = 0;
};

class LogicOperatorAnd final : public LogicOperatorBase {
public:
    bool Execute(const uint8_t* first, const uint8_t* last) const noexcept override;
};
class LogicOperatorOr final : public LogicOperatorBase {
public:
    bool Execute(const uint8_t* first, const uint8_t* last) const noexcept override;
};
class LogicOperatorNand final : public LogicOperatorBase {
public:
    bool Execute(const uint8_t* first, const uint8_t* last) const noexcept override;
};
class LogicOperatorNor final : public LogicOperatorBase {
public:
    bool Execute(const uint8_t* first, const uint8_t* last) const noexcept override;
};
// Exactly one entry true (not an odd number of them).
class LogicOperatorXor final : public LogicOperatorBase {
public:
    bool Execute(const uint8_t* first, const uint8_t* last) const noexcept override;
};

// The old operator goes first; a code outside 1..5 leaves none (0xA2042009),
// no memory leaves none (0xA2042001).
HRESULT ReplaceLogicOperator(std::unique_ptr<LogicOperatorBase>& slot, uint16_t code) noexcept;

struct LogicCountBlock {
    uint64_t count;
    uint64_t lastEdge;  // ns
};
static_assert(sizeof(LogicCountBlock) == 16);

class LogicOperationCounter final : public ResultBlockAlgorithm<LogicCountBlock> {
public:
    using ResultBlockAlgorithm::ResultBlockAlgorithm;
    ~LogicOperationCounter() override { DestroyComparators(); }

    // n inputs: input states and n empty comparator slots; initialised on
    // success, never configured. Fewer than 2 0xA2042020, no memory 0xA2042001.
    HRESULT Setup(uint32_t n) noexcept;
    // Not initialised 0xA2042022, codes not one per comparator 0xA204201F,
    // logic operator 0xA2042009, count mode 0xA2042004, any code 0xA2042007.
    // The codes are `count` i16 at `codes`, aligned or not.
    HRESULT Validate(const void* codes, size_t count, uint16_t logic, uint16_t mode) const noexcept;
    // Operator, comparators in order, then the counter keeping its last state;
    // the first failure stops and leaves the algorithm unconfigured.
    HRESULT Configure(std::span<const int16_t> codes, std::span<const double> thresholds, uint16_t logic,
                      uint16_t mode, double tolerance) noexcept;
    // Any NaN leaves everything as it was and reports no new result.
    HRESULT Execute(std::span<const double> values, uint64_t timestamp, uint8_t* newResult, uint8_t* combined,
                    uint64_t* count, uint64_t* lastEdge) noexcept;
    HRESULT GetResults(uint8_t* combined, uint64_t* count, uint64_t* lastEdge) const noexcept;
    void Reset() noexcept;
    uint32_t Inputs() const noexcept { return inputs_; }

private:
    void DestroyComparators() noexcept;

    Vector<ThresholdBase<double>*> comparators_;  // owned
    Vector<uint8_t> states_;
    std::unique_ptr<LogicOperatorBase> operator_;
    std::unique_ptr<CountBase> counter_;
    uint32_t inputs_ = 0;
    uint16_t logic_ = 0;
    double tolerance_ = 0.0;
    uint8_t last_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaLogicInputs = 0x02040006;
inline constexpr uint32_t kParaLogicOperators = 0x02040111;   // one per input
inline constexpr uint32_t kParaLogicThresholds = 0x02040121;  // one per input
inline constexpr uint32_t kParaLogicOperator = 0x02040164;
inline constexpr uint32_t kParaLogicCountMode = 0x02040166;
inline constexpr uint32_t kParaDynamicDataPointers = 0x02041000;

struct IQxOrvLogicOperationCounter : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040303);
    virtual HRESULT setChannelValue(uint32_t input, const void* value, uint32_t size,
                                    uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, bool* combined, uint64_t* count,
                         uint64_t* lastEdge) noexcept = 0;                                           // 5
    virtual HRESULT getResults(bool* combined, uint64_t* count, uint64_t* lastEdge) noexcept = 0;   // 6
    virtual HRESULT ConfigureChannel(uint32_t input, int16_t op, double threshold) noexcept = 0;    // 7
    virtual HRESULT Configure(uint16_t logic, uint16_t mode) noexcept = 0;                          // 8
};

// Area 1.
struct LogicCounterOutputs {
    uint8_t newValue;
    uint8_t combined;
    uint8_t reserved[6];
    uint64_t count;
    uint64_t lastEdge;
};
static_assert(sizeof(LogicCounterOutputs) == 24);

// Area 0 holds time, enable and reset only; the values are in area 2.
inline constexpr QxInputs kLogicInputs{.values = 0};

class CQxOrvLogicOperationCounter final
    : public CQxOrvCountingModule<CQxOrvLogicOperationCounter, IQxOrvLogicOperationCounter, kLogicInputs,
                                  LogicCounterOutputs, QxOrvantaLibrary::LogicOperationCounter> {
    using Counting = CQxOrvCountingModule<CQxOrvLogicOperationCounter, IQxOrvLogicOperationCounter, kLogicInputs,
                                          LogicCounterOutputs, QxOrvantaLibrary::LogicOperationCounter>;
    QX_ORV_COUNTING_FRIENDS(Counting)

public:
    static constexpr GUID kClassId = QxClsId(0x02040303);
    static constexpr char kClassName[] = "CQxOrvLogicOperationCounter";

    CQxOrvLogicOperationCounter() noexcept { SetupInputs(); }

    HRESULT setChannelValue(uint32_t input, const void* value, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint64_t timestamp, bool* newResult, bool* combined, uint64_t* count,
                 uint64_t* lastEdge) noexcept override;
    HRESULT getResults(bool* combined, uint64_t* count, uint64_t* lastEdge) noexcept override;
    HRESULT ConfigureChannel(uint32_t input, int16_t op, double threshold) noexcept override;
    HRESULT Configure(uint16_t logic, uint16_t mode) noexcept override;

    uint32_t Inputs() const noexcept { return m_inputCount; }
    // Links the document named, bound or not.
    uint32_t InputLinks() const noexcept { return static_cast<uint32_t>(m_links.size()); }
    const DataPointer& InputLink(uint32_t i) const noexcept { return m_links[i]; }

private:
    static std::span<const QxParamDef> Params() noexcept;
    QxAreaView Area(uint32_t area) noexcept {
        if (area == 2) return m_inputs.RawArea();
        return Frame::Area(area);
    }

    HRESULT SetupInputs() noexcept;
    HRESULT SizeInputArea() noexcept;
    // Validate (codes: `count` i16 at `codes`), store, reconfigure; the
    // module's configured flag follows the algorithm's whatever happened.
    template <class Store>
    HRESULT ValidateAndApply(const void* codes, size_t count, uint16_t logic, uint16_t mode, Store&& store) noexcept;

    HRESULT ReadInputs(uint32_t* length, void* buffer) const noexcept;
    HRESULT WriteInputs(uint32_t length, const void* data) noexcept;
    HRESULT ReadOperators(uint32_t* length, void* buffer) const noexcept;
    HRESULT WriteOperators(uint32_t length, const void* data) noexcept;
    HRESULT ReadThresholds(uint32_t* length, void* buffer) const noexcept;
    HRESULT WriteThresholds(uint32_t length, const void* data) noexcept;
    HRESULT ReadLogic(uint32_t* length, void* buffer) const noexcept {
        return QxReadFixed(&m_logic, sizeof m_logic, length, buffer);
    }
    HRESULT WriteLogic(uint32_t, const void* data) noexcept { return WriteCode(m_logic, data); }
    HRESULT ReadMode(uint32_t* length, void* buffer) const noexcept {
        return QxReadFixed(&m_mode, sizeof m_mode, length, buffer);
    }
    HRESULT WriteMode(uint32_t, const void* data) noexcept { return WriteCode(m_mode, data); }
    HRESULT WriteCode(uint16_t& field, const void* data) noexcept;
    HRESULT WriteDocument(uint32_t length, const void* data) noexcept;

    HRESULT Reconfigure() noexcept;
    HRESULT ConfigureStored() noexcept { return Configure(m_logic, m_mode); }
    HRESULT OnPreopToSafeop() noexcept;
    HRESULT OnInitListApplied() noexcept { return SizeInputArea(); }
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept;
    void OnRefreshInputs() noexcept;
    HRESULT BindLinks() noexcept;
    void ReleaseLinks() noexcept;

    uint32_t m_inputCount = 2;
    uint16_t m_mode = QxOrvantaLibrary::kCountOnChange;
    uint16_t m_logic = QxOrvantaLibrary::kLogicOr;
    QxChannelInputs m_inputs;  // type codes, inversion flags, area 2, converted values
    QxOrvantaLibrary::Vector<int16_t> m_operators;
    QxOrvantaLibrary::Vector<double> m_thresholds;
    QxOrvantaLibrary::Vector<DataPointer> m_links;  // from the document, slot i of area 2 each
    QxAreaSizeList m_sizes;
};

}  // namespace QxOrvantaKernelQxCom
