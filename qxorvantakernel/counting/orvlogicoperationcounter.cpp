/*
 * Turns N input values into one boolean per input, combines these into a single state and hands
 * that to a counter that also marks the time of its edges. The algorithm class owns the
 * comparators, the logic operator and the counter; the module class keeps the settings, the raw
 * inputs and the links, and rebuilds the algorithm from them. Setup has to come before Configure,
 * and Configure before Execute, because Setup empties every comparator slot. In the cycle the
 * values go from the links to area 2, through conversion into Execute and straight into area 1;
 * the direct methods skip links and area 2 and share the same algorithm.
 */
#include "qxorvantakernel/counting/orvlogicoperationcounter.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvbase.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

// An empty range would give true here and in Nor, false in the others; Setup's minimum of two
// inputs keeps that case from arising.
bool LogicOperatorAnd::Execute(const uint8_t* first, const uint8_t* last) const noexcept {
    return std::all_of(first, last, [](uint8_t s) { return s != 0; });
}
bool LogicOperatorOr::Execute(const uint8_t* first, const uint8_t* last) const noexcept {
    return std::any_of(first, last, [](uint8_t s) { return s != 0; });
}
bool LogicOperatorNand::Execute(const uint8_t* first, const uint8_t* last) const noexcept {
    return std::any_of(first, last, [](uint8_t s) { return s == 0; });
}
bool LogicOperatorNor::Execute(const uint8_t* first, const uint8_t* last) const noexcept {
    return std::none_of(first, last, [](uint8_t s) { return s != 0; });
}
// Stops at the second true entry: 0,1,0 gives true, while 1,1,1 gives false at the second entry,
// where a parity test would give true.
bool LogicOperatorXor::Execute(const uint8_t* first, const uint8_t* last) const noexcept {
    bool one = false;
    for (; first != last; ++first) {
        if (!*first) continue;
        if (one) return false;
        one = true;
    }
    return one;
}

HRESULT ReplaceLogicOperator(std::unique_ptr<LogicOperatorBase>& slot, uint16_t code) noexcept {
    slot.reset();
    switch (code) {
        case kLogicAnd: slot.reset(new LogicOperatorAnd); break;
        case kLogicOr: slot.reset(new LogicOperatorOr); break;
        case kLogicNand: slot.reset(new LogicOperatorNand); break;
        case kLogicNor: slot.reset(new LogicOperatorNor); break;
        case kLogicXor: slot.reset(new LogicOperatorXor); break;
        default: return ORV_E_LOGICOPERATOR;
    }
    // The switch has chosen a known code by now, so an empty slot can only mean that the
    // allocation failed.
    return slot ? S_OK : ORV_E_NOMEMORY;
}

// The vector holds plain pointers and deletes nothing itself. Each slot is nulled after its delete
// because the slots are visited again, by a later Setup or by the destructor.
void LogicOperationCounter::DestroyComparators() noexcept {
    for (ThresholdBase<double>*& c : comparators_) {
        delete c;
        c = nullptr;
    }
}

// Both flags fall first, so that a return at any later point leaves the algorithm uninitialised.
// With n below 2 the old count and comparators are still there, but no longer usable through
// Validate or Configure.
HRESULT LogicOperationCounter::Setup(uint32_t n) noexcept {
    initialized_ = 0;
    configured_ = 0;
    if (n < 2) return ORV_E_TOOFEWINPUTS;
    inputs_ = n;
    // Must precede the resize: going from 4 inputs to 2 would otherwise drop two pointers without
    // deleting their comparators.
    DestroyComparators();
    try {
        states_.resize(n, 0);
        comparators_.resize(n, nullptr);
    } catch (const LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    initialized_ = 1;
    return S_OK;
}

// Changes nothing, so a caller can refuse a setting before it overwrites the stored one.
HRESULT LogicOperationCounter::Validate(const void* codes, size_t count, uint16_t logic,
                                        uint16_t mode) const noexcept {
    if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
    if (count != comparators_.size()) return ORV_E_ARRAYLENGTHS;
    // A plain range test is enough because the logic codes run from 1 to 5 without a gap.
    if (logic < kLogicAnd || logic > kLogicXor) return ORV_E_LOGICOPERATOR;
    if (mode != kCountCyclic && mode != kCountOnChange) return ORV_E_COUNTMODE;
    for (size_t i = 0; i < count; ++i) {
        int16_t op;
        std::memcpy(&op, static_cast<const uint8_t*>(codes) + i * sizeof op, sizeof op);
        if (!IsCompareOperator(op)) return ORV_E_COMPAREOPERATOR;
    }
    return S_OK;
}

// Rebuilds everything rather than only what changed. The configured flag is down during the
// rebuild and rises again only when the operator, all comparators and the counter are in place.
HRESULT LogicOperationCounter::Configure(std::span<const int16_t> codes, std::span<const double> thresholds,
                                         uint16_t logic, uint16_t mode, double tolerance) noexcept {
    configured_ = 0;
    if (!IsInitialized()) return ORV_E_NOTINITIALIZED;
    const size_t n = comparators_.size();
    if (codes.size() != n || thresholds.size() != n) return ORV_E_ARRAYLENGTHS;
    tolerance_ = tolerance;
    logic_ = logic;
    HRESULT hr = ReplaceLogicOperator(operator_, logic);
    for (size_t i = 0; i < n && QX_SUCCEEDED(hr); ++i) {
        // Ownership moves to a unique_ptr for the exchange and back afterwards. The vector's slot
        // is nulled meanwhile so that the comparator never has two owners, and release() runs on
        // failure too, storing whatever the slot then holds.
        std::unique_ptr<ThresholdBase<double>> slot(comparators_[i]);
        comparators_[i] = nullptr;
        slot.reset();  // a bad code leaves the slot empty, not the old comparator
        hr = ReplaceThreshold(slot, codes[i], thresholds[i], tolerance);
        comparators_[i] = slot.release();
    }
    if (QX_SUCCEEDED(hr)) hr = ReplaceCounter(counter_, static_cast<int16_t>(mode));
    configured_ = QX_SUCCEEDED(hr) ? 1 : 0;
    return hr;
}

HRESULT LogicOperationCounter::Execute(std::span<const double> values, uint64_t timestamp, uint8_t* newResult,
                                       uint8_t* combined, uint64_t* count, uint64_t* lastEdge) noexcept {
    *newResult = 0;
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    // The loop below indexes the comparators by the position of the value, so both counts must
    // agree with the span before it starts.
    if (values.size() != inputs_ || values.size() != comparators_.size()) return ORV_E_INPUTRANGE;
    LogicCountBlock& b = *Results();
    // The states are seen by nothing but this step, so a NaN may leave them half written.
    bool nan = false;
    // The first NaN ends the loop; its own state becomes 0 without the comparator being asked.
    for (size_t i = 0; i < values.size() && !nan; ++i) {
        nan = IsNaN(values[i]);
        states_[i] = !nan && comparators_[i]->Compare(values[i]) ? 1 : 0;
    }
    // After a NaN neither the combined state nor the counter moves. The outputs are still written,
    // so the caller gets the previous figures with S_OK and newResult 0.
    if (!nan) {
        last_ = operator_->Execute(states_.begin(), states_.end()) ? 1 : 0;
        bool fresh = false;
        counter_->Count(last_ != 0, b.count, fresh);
        *newResult = fresh ? 1 : 0;
        // The time moves only when the counter reports an edge in this step; a count without an
        // edge keeps the older time.
        if (counter_->GetEdge()) b.lastEdge = timestamp;
    }
    *combined = last_;
    *count = b.count;
    *lastEdge = b.lastEdge;
    return S_OK;
}

// The combined state comes from a member, since the result block holds only the count and the edge
// time.
HRESULT LogicOperationCounter::GetResults(uint8_t* combined, uint64_t* count, uint64_t* lastEdge) const noexcept {
    if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
    *combined = last_;
    *count = Results()->count;
    *lastEdge = Results()->lastEdge;
    return S_OK;
}

// Clears results and the counter's memory but keeps operator, comparators and the configured flag,
// so Execute can go on without a new Configure.
void LogicOperationCounter::Reset() noexcept {
    if (LogicCountBlock* b = Results()) *b = LogicCountBlock{};
    last_ = 0;
    if (counter_) counter_->Reset();
}

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

namespace {

// Lengths are in bytes: three i16 operators read as 6 bytes, three double thresholds as 24.
template <class T>
HRESULT ReadVector(const QxOrvantaLibrary::Vector<T>& v, uint32_t* length, void* buffer) noexcept {
    return QxReadFixed(v.data(), static_cast<uint32_t>(v.size() * sizeof(T)), length, buffer);
}

}  // namespace

std::span<const QxParamDef> CQxOrvLogicOperationCounter::Params() noexcept {
    using M = CQxOrvLogicOperationCounter;
    using P = QxParams<M>;
    // Static like the table below, because the returned span only points at the table and must
    // outlive this call.
    static constexpr auto kInputs = QxChannelInputParams<M, &M::m_inputs>();
    static constexpr QxParamDef k[] = {
        Flag0002Param(),
        BlockParam(),
        ToleranceParam(),
        P::Access<&M::ReadInputs, &M::WriteInputs>(kParaLogicInputs, sizeof(uint32_t))
            .Named("input count", kQxParamU32).WritesIn(kQxParamWriteUntilPreop),
        kInputs[0],
        kInputs[1],
        P::Access<&M::ReadOperators, &M::WriteOperators>(kParaLogicOperators, 0).Named("operators", kQxParamI16),
        P::Access<&M::ReadThresholds, &M::WriteThresholds>(kParaLogicThresholds, 0).Named("thresholds", kQxParamF64),
        P::Access<&M::ReadLogic, &M::WriteLogic>(kParaLogicOperator, sizeof(uint16_t))
            .Named("logic operator", kQxParamU16),
        P::Access<&M::ReadMode, &M::WriteMode>(kParaLogicCountMode, sizeof(uint16_t)).Named("count mode", kQxParamU16),
        QxAreaSizeListParam<M, &M::m_sizes>(),
        P::Access<nullptr, &M::WriteDocument>(kParaDynamicDataPointers, 0, kParamWriteOnly)
            .Named("input links document"),
    };
    return k;
}

// Brings the algorithm, the per-input settings and the input store to the same N. The initialised
// flag rises only after all three succeed, and the module is left unconfigured because the
// algorithm's comparators are gone.
HRESULT CQxOrvLogicOperationCounter::SetupInputs() noexcept {
    m_initialized = 0;
    m_configured = 0;
    if (m_inputCount < 2) return ORV_E_TOOFEWINPUTS;
    HRESULT hr = m_algorithm.Setup(m_inputCount);
    if (QX_FAILED(hr)) return hr;
    try {
        // The default condition, at least 1.0, makes an input of 0 false and an input of 1 true.
        m_operators.resize(m_inputCount, QxOrvantaLibrary::kCompareGreaterThanOrEqualTo);
        m_thresholds.resize(m_inputCount, 1.0);
    } catch (const QxOrvantaLibrary::LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    hr = m_inputs.Resize(m_inputCount);
    if (QX_SUCCEEDED(hr)) m_initialized = 1;
    return hr;
}

// Area 2 in cyclic mode: exactly three list entries, the third naming area 2
// with N x 8 bytes, and N zeroed slots.
HRESULT CQxOrvLogicOperationCounter::SizeInputArea() noexcept {
    if (!m_cyclicMode) return S_OK;
    // With N = 3 the entry for area 2 must be 24 bytes.
    const QxAreaSizeRule rules[] = {{2, 2, static_cast<uint64_t>(m_inputCount) * sizeof(uint64_t)}};
    HRESULT hr = m_sizes.Check(3, rules);
    // An area that already has N slots is not sized again, so the values in it stay.
    if (QX_SUCCEEDED(hr) && m_inputs.RawCount() != m_inputCount) hr = m_inputs.SizeRawArea(m_inputCount);
    return hr;
}

// The area list is checked first, so a wrong list ends the transition before SetupInputs tears
// down the comparators.
HRESULT CQxOrvLogicOperationCounter::OnPreopToSafeop() noexcept {
    const HRESULT hr = SizeInputArea();
    if (QX_FAILED(hr)) return hr;
    return SetupInputs();
}

HRESULT CQxOrvLogicOperationCounter::Reconfigure() noexcept {
    return m_algorithm.Configure({m_operators.data(), m_operators.size()},
                                 {m_thresholds.data(), m_thresholds.size()}, m_logic, m_mode, m_tolerance);
}

// A setting refused by Validate is not stored and leaves the running configuration working. Once
// stored, the values stay even if Reconfigure fails, and the configured flag then drops.
template <class Store>
HRESULT CQxOrvLogicOperationCounter::ValidateAndApply(const void* codes, size_t count, uint16_t logic, uint16_t mode,
                                                      Store&& store) noexcept {
    HRESULT hr = m_algorithm.Validate(codes, count, logic, mode);
    if (QX_SUCCEEDED(hr)) {
        store();
        // Has to follow store(), since Reconfigure reads the members and not the arguments.
        hr = Reconfigure();
    }
    m_configured = m_algorithm.IsConfigured() ? 1 : 0;
    return hr;
}

HRESULT CQxOrvLogicOperationCounter::ReadInputs(uint32_t* length, void* buffer) const noexcept {
    return QxReadFixed(&m_inputCount, sizeof m_inputCount, length, buffer);
}

HRESULT CQxOrvLogicOperationCounter::WriteInputs(uint32_t, const void* data) noexcept {
    uint32_t n;
    // Area 2 holds N x 8 bytes.
    const HRESULT hr = QxSizingCount(*this, data, m_inputCount, 2, 0, ORV_E_TOOFEWINPUTS, &n);
    // Writing the present count returns here and keeps the configuration; a different count goes
    // through SetupInputs and needs a new Configure.
    if (QX_FAILED(hr) || n == m_inputCount) return hr;
    m_inputCount = n;
    return SetupInputs();
}

HRESULT CQxOrvLogicOperationCounter::ReadOperators(uint32_t* length, void* buffer) const noexcept {
    return ReadVector(m_operators, length, buffer);
}

HRESULT CQxOrvLogicOperationCounter::WriteOperators(uint32_t length, const void* data) noexcept {
    // The arrays can be empty after a failed SetupInputs. Otherwise the whole set is written at
    // once: for N = 3 exactly 6 bytes.
    if (m_operators.empty() || length != m_operators.size() * sizeof(int16_t)) return QX_E_INVALIDSIZE;
    return ValidateAndApply(data, m_operators.size(), m_logic, m_mode,
                            [&] { std::memcpy(m_operators.data(), data, length); });
}

HRESULT CQxOrvLogicOperationCounter::ReadThresholds(uint32_t* length, void* buffer) const noexcept {
    return ReadVector(m_thresholds, length, buffer);
}

HRESULT CQxOrvLogicOperationCounter::WriteThresholds(uint32_t length, const void* data) noexcept {
    if (m_thresholds.empty() || length != m_thresholds.size() * sizeof(double)) return QX_E_INVALIDSIZE;
    // Validate takes no thresholds, so the stored operator codes are passed again to satisfy its
    // check of the full set.
    return ValidateAndApply(m_operators.data(), m_operators.size(), m_logic, m_mode,
                            [&] { std::memcpy(m_thresholds.data(), data, length); });
}

// Logic operator code or count mode: checked together with the other one.
HRESULT CQxOrvLogicOperationCounter::WriteCode(uint16_t& field, const void* data) noexcept {
    uint16_t code;
    std::memcpy(&code, data, sizeof code);
    // An unchanged code returns before any rebuild, so comparators and counter are left alone.
    if (code == field) return S_OK;
    // The field is recognised by its address, so callers must pass m_logic or m_mode itself and
    // not a copy.
    const uint16_t logic = &field == &m_logic ? code : m_logic;
    const uint16_t mode = &field == &m_mode ? code : m_mode;
    return ValidateAndApply(m_operators.data(), m_operators.size(), logic, mode, [&] { field = code; });
}

// The links are replaced as a whole: the old ones are given back first, so a
// document that cannot be read leaves none.
HRESULT CQxOrvLogicOperationCounter::WriteDocument(uint32_t length, const void* data) noexcept {
    m_links.clear();
    pugi::xml_document document;
    if (!data || !document.load_buffer(data, length)) return ORV_E_INVALIDVALUE;
    // pugixml returns an empty node for a missing child, so a well-formed document without these
    // elements simply yields no links and S_OK.
    const pugi::xml_node inputs = document.child("DynamicDataPointers").child("Inputs");
    try {
        for (pugi::xml_node input = inputs.child("Input"); input; input = input.next_sibling("Input")) {
            // A missing or non-numeric element reads as 0. The offset is split into area and byte
            // offset, which the link takes as separate words.
            const QxEncodedAddress address = QxDecodeAddress(input.child("IdxOffs").text().as_uint());
            const uint32_t link[4] = {input.child("IdxGrp").text().as_uint(), address.area, address.byteOffset, 0};
            m_links.emplace_back().SetLink(link, sizeof link);
        }
    } catch (const QxOrvantaLibrary::LibraryException&) {
        // A list cut short by lack of memory is dropped, so that no partial set of links gets
        // bound.
        m_links.clear();
        return ORV_E_NOMEMORY;
    }
    return S_OK;
}

HRESULT CQxOrvLogicOperationCounter::CycleStep() noexcept {
    // Area 2 is sized for N only in cyclic mode at PREOP to SAFEOP.
    if (m_inputs.RawCount() < m_inputs.Count()) return ORV_E_INPUTRANGE;
    // Execute takes the converted values, so the conversion has to come first in each cycle.
    m_inputs.ConvertRaw();
    LogicCounterOutputs& o = Out();
    return m_algorithm.Execute(m_inputs.Values(), InputTime(), &o.newValue, &o.combined, &o.count, &o.lastEdge);
}

// Repeats the last results in area 1 without evaluating the inputs; newValue is not written here.
HRESULT CQxOrvLogicOperationCounter::OnDisabled() noexcept {
    LogicCounterOutputs& o = Out();
    return m_algorithm.GetResults(&o.combined, &o.count, &o.lastEdge);
}

void CQxOrvLogicOperationCounter::OnRefreshInputs() noexcept {
    auto* raw = static_cast<uint8_t*>(m_inputs.RawArea().start);
    // With five links and three slots only the first three are read, which keeps the copy inside
    // area 2. Link 2 goes to byte 16.
    const size_t n = std::min<size_t>(m_links.size(), m_inputs.RawCount());
    for (size_t i = 0; i < n; ++i) m_links[i].ReadValue(raw + i * sizeof(uint64_t));
}

// The first link decides; at most N links bind (area 2 has N slots), then the
// time must bind, enable and reset may fail.
HRESULT CQxOrvLogicOperationCounter::BindLinks() noexcept {
    m_inputsBound = 0;
    // Without a configured first link the module runs unbound, which is no error, even if later
    // links are configured.
    if (m_links.empty() || !m_links[0].IsConfigured()) return S_OK;
    m_inputsBound = 1;
    IQxComObjectServer* server = ObjectServer();
    const size_t n = std::min<size_t>(m_links.size(), m_inputCount);
    for (size_t i = 0; i < n; ++i) {
        const HRESULT hr = m_links[i].Bind(server);
        if (QX_FAILED(hr)) return hr;
    }
    // The time is required because it becomes the stamp of the last edge, whereas the results of
    // binding enable and reset are ignored.
    const HRESULT hr = Link(kTimeLink).Bind(server);
    if (QX_FAILED(hr)) return hr;
    Link(kEnableLink).BindByte(server);
    Link(kResetLink).BindByte(server);
    return S_OK;
}

// Unbinds but keeps the list, so the same links can be bound again without writing the document
// anew.
void CQxOrvLogicOperationCounter::ReleaseLinks() noexcept {
    for (DataPointer& link : m_links) link.Unbind();
    Frame::ReleaseLinks();
}

HRESULT CQxOrvLogicOperationCounter::setChannelValue(uint32_t input, const void* value, uint32_t size,
                                                     uint16_t type) noexcept {
    return RunMethod("setChannelValue", kInputOrResultMethod, [&] {
        if (!value) return ORV_E_NULLARG;
        return m_inputs.SetValue(input, value, size, type, kValueSizeCode);
    });
}

// Evaluates the values stored by setChannelValue. The pointers are tested first because Execute
// writes through newResult at once, without a test of its own.
HRESULT CQxOrvLogicOperationCounter::Call(uint64_t timestamp, bool* newResult, bool* combined, uint64_t* count,
                                          uint64_t* lastEdge) noexcept {
    // bool and u8 share their representation of false and true.
    auto* flag = reinterpret_cast<uint8_t*>(newResult);
    return RunCall("Call", flag, [&] {
        if (!newResult || !combined || !count || !lastEdge) return ORV_E_NULLARG;
        return m_algorithm.Execute(m_inputs.Values(), timestamp, flag, reinterpret_cast<uint8_t*>(combined), count,
                                   lastEdge);
    });
}

HRESULT CQxOrvLogicOperationCounter::getResults(bool* combined, uint64_t* count, uint64_t* lastEdge) noexcept {
    return RunResults("getResults", [&] {
        if (!combined || !count || !lastEdge) return ORV_E_NULLARG;
        return m_algorithm.GetResults(reinterpret_cast<uint8_t*>(combined), count, lastEdge);
    });
}

HRESULT CQxOrvLogicOperationCounter::ConfigureChannel(uint32_t input, int16_t op, double threshold) noexcept {
    return RunConfigureChannel([&] {
        // Inputs count from 1, so input 3 uses index 2. The array sizes are tested as well because
        // m_inputCount may already be larger than arrays that failed to grow.
        if (input < 1 || input > m_inputCount || input > m_operators.size() || input > m_thresholds.size())
            return ORV_E_INPUTCHANNEL;
        // Only the module's arrays change here; the comparators keep their old condition until
        // Reconfigure builds them from these arrays.
        m_operators[input - 1] = op;
        m_thresholds[input - 1] = threshold;
        return CheckOperator(op);
    });
}

// ConfigureStored passes the members back in, in which case the two assignments change nothing.
HRESULT CQxOrvLogicOperationCounter::Configure(uint16_t logic, uint16_t mode) noexcept {
    return RunConfigureStored(true, [&] {
        m_logic = logic;
        m_mode = mode;
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvLogicOperationCounter)
