/*
 * Turns a typed raw value into a 32-bit selector and drives a one-hot demultiplexer with it. Two
 * roads lead there: the cyclic step reads the input area and writes areas 1 and 3, while the
 * method interface stores a selector with setChannelValue and steps later in Call. Both roads step
 * the same algorithm object, so they share the selected output, the switch count and the switch
 * time. The output count has to reach the algorithm through SetupMemory before a step, because it
 * compares each array length with N + 1.
 */
#include "qxorvantakernel/statistics/orvdemultiplexer.h"

#include <bit>
#include <cstring>

#include "framework/classfactory.h"
#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/typedvalue.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaKernelQxCom {

namespace {

// Toward zero, saturated to the 64-bit range (a plain conversion of inf or
// 1e30 is undefined), then the low 32 bits.
QxSelector Truncate(double d, uint32_t* s) noexcept {
    // Tested first because a NaN compares false with both bounds below and would reach the
    // undefined cast.
    if (IsNaN(d)) {
        *s = 0;
        return QxSelector::kNaN;
    }
    int64_t i;
    // 2^63 is exact as a double, INT64_MAX is not, hence >= here and < for the lower bound. -1.5
    // becomes -1 and then 4294967295; 1e30 saturates and also ends as 4294967295, while -1e30 ends
    // as 0.
    if (d >= 9223372036854775808.0)
        i = INT64_MAX;
    else if (d < -9223372036854775808.0)
        i = INT64_MIN;
    else
        i = static_cast<int64_t>(d);
    *s = static_cast<uint32_t>(static_cast<uint64_t>(i));
    return QxSelector::kValue;
}

}  // namespace

QxSelector ReadSelector(const void* raw, uint16_t code, uint8_t invert, uint32_t* s) noexcept {
    uint64_t v;
    if (!typedvalue_detail::ReadRaw(raw, code, invert, &v)) {
        *s = 0;
        return QxSelector::kUnknownType;
    }
    switch (code) {
        case kTypeBit: *s = static_cast<uint32_t>(v & 1u); break;
        // Sign extension keeps negatives out of range: 0xFF is -1 and becomes 4294967295, above
        // any accepted N, so output 0 is selected. Zero-extended it would be 255, a possible
        // output.
        case kTypeInt8: *s = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(v))); break;
        case kTypeInt16: *s = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(v))); break;
        case kTypeFloat32: return Truncate(std::bit_cast<float>(static_cast<uint32_t>(v)), s);
        case kTypeFloat64: return Truncate(std::bit_cast<double>(v), s);
        default: *s = static_cast<uint32_t>(v); break;  // the low 32 bits
    }
    return QxSelector::kValue;
}

}  // namespace QxOrvantaKernelQxCom

namespace QxOrvantaKernelQxCom {

std::span<const QxParamDef> CQxOrvDemultiplexer::Params() noexcept {
    using M = CQxOrvDemultiplexer;
    using P = QxParams<M>;
    // Static, since the returned span refers to this table after the function has ended.
    static constexpr QxParamDef k[] = {
        P::Field<&M::m_outputs>(kParaDemuxOutputs, kParamChannelCount).Named("output count"),
        QxAreaSizeListParam<M, &M::m_sizes>(),
    };
    return k;
}

QxAreaView CQxOrvDemultiplexer::Area(uint32_t area) noexcept {
    if (area == 3) return QxArrayArea(m_array.data(), m_array.size());
    return Frame::Area(area);
}

HRESULT CQxOrvDemultiplexer::SetupMemory() noexcept {
    // N + 1 outputs must be addressable with 32 bits; a refused count is not taken.
    if (m_outputs == UINT32_MAX) {
        if (m_setupOutputs != 0) m_outputs = m_setupOutputs;
        return ORV_E_CHANNELCOUNT;
    }
    m_setupOutputs = m_outputs;
    m_algorithm.SetOutputs(m_outputs);
    m_initialized = 1;
    m_configured = 1;
    return S_OK;
}

HRESULT CQxOrvDemultiplexer::OnPreopToSafeop() noexcept {
    if (m_cyclicMode) {
        // Widened before the addition, so the sum can't wrap in 32 bits; N = 7 asks for 8 bytes.
        const QxAreaSizeRule rule{2, 3, static_cast<uint64_t>(m_outputs) + 1};
        const HRESULT hr = m_sizes.Check(3, {&rule, 1});
        if (QX_FAILED(hr)) return hr;
        try {
            m_array.assign(static_cast<size_t>(rule.bytes), 0);
        } catch (const QxOrvantaLibrary::LibraryException&) {
            // The function is noexcept: an escaping exception would end the program, so it becomes
            // a result code.
            return ORV_E_CHANNELMEMORY;
        }
        // The fresh array has no set byte. kUnknown is never below the length, so the next
        // GetResults clears the whole array once and tracks the set byte from then on.
        m_marked = QxOrvantaLibrary::Demultiplexer::kUnknown;
    }
    return SetupMemory();
}

// Area 3 and m_marked are left alone as a pair: the index still names the set byte, which the next
// step clears.
void CQxOrvDemultiplexer::OnEnterCyclicOp() noexcept {
    In().ClearKeepingEnable();
    Out() = DemultiplexerOutputs{};
    ClearOutputs();
    m_algorithm.Reset();
}

HRESULT CQxOrvDemultiplexer::OnReset() noexcept {
    ClearOutputs();
    m_algorithm.Reset();  // areas 1 and 3 keep their values until the next step
    return S_OK;
}

// Refreshes the held results without a step; newValue and switched are not written here.
HRESULT CQxOrvDemultiplexer::OnDisabled() noexcept {
    DemultiplexerOutputs& out = Out();
    return m_algorithm.GetResults(&out.selected, &out.switches, &out.timeOfSwitch, m_array.data(), m_array.size(),
                                  &m_marked);
}

HRESULT CQxOrvDemultiplexer::CycleStep() noexcept {
    DemultiplexerOutputs& out = Out();
    uint32_t s = 0;
    // f64, the common code: the frame has converted it already.
    const QxSelector kind = TypeCode(0) == kTypeFloat64 ? Truncate(Value(0), &s)
                                                        : ReadSelector(In().Slot(0), TypeCode(0), Invert(0), &s);
    if (kind != QxSelector::kValue) {
        out.newValue = 0;  // no step: the held results, the switched flag as it was
        return OnDisabled();
    }
    // With N = 3, selectors 2, 2, 5 after a reset select outputs 2, 2, 0; the switch count runs 1,
    // 1, 2 and the switched flag 0, 0, 1.
    return m_algorithm.Step(s, InputTime(), &out.newValue, &out.switched, &out.selected, &out.switches,
                            &out.timeOfSwitch, m_array.data(), m_array.size(), &m_marked);
}

// ---------------------------------------------------------------------------
// Module interface
// ---------------------------------------------------------------------------
HRESULT CQxOrvDemultiplexer::setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept {
    return RunMethod("setChannelValue", kInputOrResultMethod, [&] {
        if (!data) return ORV_E_NULLARG;
        // Checked before the read, whose width follows from the type code. A refusal here keeps
        // the previous selector.
        if (!TypedValueSizeFits(type, size)) return kValueSizeCode;
        m_nan = 0;
        // Only stores the selector; Call takes the step. A NaN or an unknown type leaves 0 in it.
        switch (ReadSelector(data, type, 0, &m_methodSelector)) {
            case QxSelector::kUnknownType: return ORV_E_TYPENOTSUPPORTED;
            case QxSelector::kNaN: m_nan = 1; return S_OK;
            default: return S_OK;
        }
    });
}

HRESULT CQxOrvDemultiplexer::Call(uint64_t time, uint8_t* newValue, uint8_t* switched, uint32_t* selected,
                                  uint64_t* switches, uint64_t* timeOfSwitch, uint8_t* array,
                                  uint32_t length) noexcept {
    return RunCall("Call", newValue, [&] {
        if (!newValue || !switched || !selected || !switches || !timeOfSwitch || !array) return ORV_E_NULLARG;
        if (m_nan) {
            // A NaN selector takes no step: the held results, flag 0.
            *newValue = 0;
            return m_algorithm.GetResults(selected, switches, timeOfSwitch, array, length);
        }
        // No marked index is passed, as the content of the caller's array is unknown: all N + 1
        // bytes are written.
        return m_algorithm.Step(m_methodSelector, time, newValue, switched, selected, switches, timeOfSwitch, array,
                                length);
    });
}

HRESULT CQxOrvDemultiplexer::getResults(uint32_t* selected, uint64_t* switches, uint64_t* timeOfSwitch,
                                        uint8_t* array, uint32_t length) noexcept {
    return RunMethod("getResults", kInputOrResultMethod, [&] {
        if (!selected || !switches || !timeOfSwitch || !array) return ORV_E_NULLARG;
        // Before the first step this gives output 0 with its byte set and a switch count of 0.
        return m_algorithm.GetResults(selected, switches, timeOfSwitch, array, length);
    });
}

}  // namespace QxOrvantaKernelQxCom

QX_DEFINE_CREATOR(CQxOrvDemultiplexer)
