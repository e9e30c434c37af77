// Numerical compare: each sample of one input against a reference value, or
// of channel 1 against channel 2, by one of six operators (optionally on
// absolute values); the results are counted by a count mode with the time of
// the last rising edge.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "qxorvantakernel/classification/orvcomparecount.h"

namespace QxOrvantaLibrary {

class NumericalCompare : public ResultCounting {
public:
    using ResultCounting::ResultCounting;

    // All values stored; operator outside 1..6 0xA2042007, else count mode
    // outside 1..2 0xA2042004; no memory 0xA2042001. Count, time and the
    // counter's last state stay.
    HRESULT Configure(double reference, int16_t op, int16_t countMode, bool absolute, double tolerance) noexcept;
    // Count, time and last result 0, the counter without a previous sample.
    void Reset() noexcept {
        ResultCounting::Reset();
        last_ = 0;
    }

protected:
    // a against b; a NaN input holds result, count and time.
    HRESULT Step(double a, double b, bool nanInput, uint64_t time, uint8_t* newResult, uint8_t* result,
                 uint64_t* count, uint64_t* edgeTime) noexcept;

    std::unique_ptr<CompareBase<double>> compare_;
    double reference_ = 0.0;
    double tolerance_ = 0.0;
    int16_t op_ = 0;
    int16_t countMode_ = 0;
    uint8_t absolute_ = 0;
};

class NumericalCompare_1Ch final : public NumericalCompare {
public:
    using NumericalCompare::NumericalCompare;
    HRESULT Execute(double value, uint64_t time, uint8_t* newResult, uint8_t* result, uint64_t* count,
                    uint64_t* edgeTime) noexcept {
        return Step(value, reference_, QxOrvantaKernelQxCom::IsNaN(value), time, newResult, result, count, edgeTime);
    }
};

class NumericalCompare_2Ch final : public NumericalCompare {
public:
    using NumericalCompare::NumericalCompare;
    HRESULT Execute(double value1, double value2, uint64_t time, uint8_t* newResult, uint8_t* result,
                    uint64_t* count, uint64_t* edgeTime) noexcept {
        using QxOrvantaKernelQxCom::IsNaN;
        return Step(value1, value2, IsNaN(value1) || IsNaN(value2), time, newResult, result, count, edgeTime);
    }
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaCompareOperator = 0x02040111;
inline constexpr uint32_t kParaAbsolute = 0x02040133;
inline constexpr uint32_t kParaReference = 0x02040173;

struct IQxOrvNumericalCompare_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040301);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, int16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t time, bool* newResult, bool* result, uint64_t* count,
                         uint64_t* edgeTime) noexcept = 0;                                         // 5
    virtual HRESULT getResults(bool* result, uint64_t* count, uint64_t* edgeTime) noexcept = 0;   // 6
    virtual HRESULT Configure(double reference, uint16_t op, uint16_t countMode, bool absolute) noexcept = 0;  // 7
};

struct IQxOrvNumericalCompare_2Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040302);
    virtual HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size,
                                    int16_t type) noexcept = 0;                                    // 4
    virtual HRESULT Call(uint64_t time, bool* newResult, bool* result, uint64_t* count,
                         uint64_t* edgeTime) noexcept = 0;                                         // 5
    virtual HRESULT getResults(bool* result, uint64_t* count, uint64_t* edgeTime) noexcept = 0;   // 6
    virtual HRESULT Configure(uint16_t op, uint16_t countMode, bool absolute) noexcept = 0;       // 7
};

// What both channel counts share; Derived adds setChannelValue and Configure.
template <class Derived, class IModule, class Algorithm, QxInputs L>
class CQxOrvNumericalCompareModule : public CQxOrvCompareModule<Derived, IModule, L, Algorithm, 6> {
public:
    using Compare = CQxOrvCompareModule<Derived, IModule, L, Algorithm, 6>;
    using Counting = typename Compare::Counting;

    HRESULT Call(uint64_t time, bool* newResult, bool* result, uint64_t* count, uint64_t* edgeTime) noexcept override {
        return this->RunStep(newResult, result, count, edgeTime, [&](uint8_t* nr, uint8_t* r) {
            return Execute(time, nr, r, count, edgeTime);
        });
    }
    HRESULT getResults(bool* result, uint64_t* count, uint64_t* edgeTime) noexcept override {
        return this->GetResultsOf(result, count, edgeTime);
    }

protected:
    using Compare::m_algorithm;

    // The module's stored values (the reference is the 1Ch's).
    HRESULT Reconfigure() noexcept {
        return m_algorithm.Configure(m_reference, this->m_op, this->m_countMode, m_absolute != 0, this->m_tolerance);
    }
    HRESULT StoreAndConfigure(double reference, uint16_t op, uint16_t countMode, bool absolute) noexcept {
        return this->RunConfigureStored(true, [&] {
            m_reference = reference;
            this->m_op = static_cast<int16_t>(op);
            this->m_countMode = static_cast<int16_t>(countMode);
            m_absolute = absolute ? 1 : 0;
        });
    }
    HRESULT CycleStep() noexcept {
        CompareOutputs& o = this->Out();
        return Execute(this->InputTime(), &o.newValue, &o.result, &o.count, &o.time);
    }
    // Rows both share; the 1Ch adds its reference.
    static constexpr std::array<QxParamDef, 6> SharedParams() noexcept {
        return {Counting::Flag0002Param(),
                Counting::BlockParam(),
                Counting::ToleranceParam(),
                Compare::SelectorParam(kParaCompareOperator),
                Compare::CountModeParam(),
                Compare::template StoredCheckedParam<&CQxOrvNumericalCompareModule::m_absolute>(kParaAbsolute)};
    }

    double m_reference = 0.0;
    uint8_t m_absolute = 0;

private:
    HRESULT Execute(uint64_t time, uint8_t* nr, uint8_t* r, uint64_t* count, uint64_t* edgeTime) noexcept {
        if constexpr (L.values == 1)
            return m_algorithm.Execute(this->Value(0), time, nr, r, count, edgeTime);
        else
            return m_algorithm.Execute(this->Value(0), this->Value(1), time, nr, r, count, edgeTime);
    }
};

class CQxOrvNumericalCompare_1Ch final
    : public CQxOrvNumericalCompareModule<CQxOrvNumericalCompare_1Ch, IQxOrvNumericalCompare_1Ch,
                                          QxOrvantaLibrary::NumericalCompare_1Ch, kCountingInputs1> {
    using Numerical = CQxOrvNumericalCompareModule<CQxOrvNumericalCompare_1Ch, IQxOrvNumericalCompare_1Ch,
                                                   QxOrvantaLibrary::NumericalCompare_1Ch, kCountingInputs1>;
    QX_ORV_COMPARE_FRIENDS(Numerical::Compare)
    friend Numerical;

public:
    static constexpr GUID kClassId = QxClsId(0x02040301);
    static constexpr char kClassName[] = "CQxOrvNumericalCompare_1Ch";

    HRESULT setChannelValue(const void* value, uint32_t size, int16_t type) noexcept override {
        return SetChannelValue(1, value, size, static_cast<uint16_t>(type));
    }
    HRESULT Configure(double reference, uint16_t op, uint16_t countMode, bool absolute) noexcept override {
        return StoreAndConfigure(reference, op, countMode, absolute);
    }

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT ConfigureStored() noexcept {
        return Configure(m_reference, static_cast<uint16_t>(m_op), static_cast<uint16_t>(m_countMode), m_absolute != 0);
    }
};

class CQxOrvNumericalCompare_2Ch final
    : public CQxOrvNumericalCompareModule<CQxOrvNumericalCompare_2Ch, IQxOrvNumericalCompare_2Ch,
                                          QxOrvantaLibrary::NumericalCompare_2Ch, kCountingInputs2> {
    using Numerical = CQxOrvNumericalCompareModule<CQxOrvNumericalCompare_2Ch, IQxOrvNumericalCompare_2Ch,
                                                   QxOrvantaLibrary::NumericalCompare_2Ch, kCountingInputs2>;
    QX_ORV_COMPARE_FRIENDS(Numerical::Compare)
    friend Numerical;

public:
    static constexpr GUID kClassId = QxClsId(0x02040302);
    static constexpr char kClassName[] = "CQxOrvNumericalCompare_2Ch";

    HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size, int16_t type) noexcept override {
        return SetChannelValue(channel, value, size, static_cast<uint16_t>(type));
    }
    HRESULT Configure(uint16_t op, uint16_t countMode, bool absolute) noexcept override {
        return StoreAndConfigure(0.0, op, countMode, absolute);
    }

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT ConfigureStored() noexcept {
        return Configure(static_cast<uint16_t>(m_op), static_cast<uint16_t>(m_countMode), m_absolute != 0);
    }
};

}  // namespace QxOrvantaKernelQxCom
