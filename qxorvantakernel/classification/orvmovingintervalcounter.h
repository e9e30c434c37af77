// Moving interval counter: the edges of one input inside a time window that
// ends at the current sample, kept as their times in a bounded list, with the
// oldest and newest of them; a full list gives up its oldest event.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "qxorvantakernel/base/orvcomparators.h"
#include "qxorvantakernel/counting/orvcounting.h"

namespace QxOrvantaLibrary {

// Event times in order of arrival, in a ring of exactly `capacity` slots
// allocated once per configuration: a push and a drop are O(1).
class EventRing {
public:
    EventRing() noexcept = default;
    ~EventRing() { MemFree(slots_); }
    EventRing(const EventRing&) = delete;
    EventRing& operator=(const EventRing&) = delete;

    // Bytes of a ring of `capacity` events, in 64 bits.
    static constexpr uint64_t Bytes(uint32_t capacity) noexcept { return uint64_t{capacity} * sizeof(uint64_t); }
    // The old storage freed, a new one for `capacity` events, empty; no
    // memory: false, no storage, capacity 0.
    bool Allocate(uint32_t capacity) noexcept;

    uint32_t Count() const noexcept { return count_; }
    uint32_t Capacity() const noexcept { return capacity_; }
    bool Full() const noexcept { return count_ == capacity_; }
    uint64_t Oldest() const noexcept { return count_ ? slots_[head_] : 0; }
    uint64_t Newest() const noexcept { return count_ ? slots_[Slot(count_ - 1)] : 0; }
    void DropOldest() noexcept {
        head_ = head_ + 1 == capacity_ ? 0 : head_ + 1;
        --count_;
    }
    // Room must be there.
    void Push(uint64_t t) noexcept {
        slots_[Slot(count_)] = t;
        ++count_;
    }
    void Clear() noexcept { head_ = count_ = 0; }

private:
    uint32_t Slot(uint32_t k) const noexcept {
        const uint64_t i = uint64_t{head_} + k;
        return static_cast<uint32_t>(i >= capacity_ ? i - capacity_ : i);
    }

    uint64_t* slots_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t head_ = 0;
    uint32_t count_ = 0;
};

class MovingIntervalCounter_1Ch : public virtual OrvBase {
public:
    // Stores the values and empties the list (also when it fails); a code
    // outside 1..6 0xA2042007, window 0 0xA204200F, capacity 0 0xA204201F
    // (the comparator kept); no memory for the comparator or the ring 0xA2042001.
    HRESULT Configure(int16_t op, double threshold, uint64_t window, uint32_t capacity, double tolerance) noexcept;
    // A NaN drops nothing and leaves the overflow output alone.
    HRESULT Execute(double value, uint64_t timestamp, uint8_t* newResult, uint8_t* event, uint8_t* overflow,
                    uint64_t* count, uint64_t* oldest, uint64_t* newest) noexcept;
    HRESULT GetResults(uint64_t* count, uint64_t* oldest, uint64_t* newest) const noexcept;
    void Reset() noexcept;

private:
    std::unique_ptr<EdgeBase<double>> edge_;
    uint8_t hasPrevious_ = 0;
    uint8_t overflow_ = 0;
    double previous_ = 0.0;
    uint32_t capacity_ = 0;
    EventRing events_;
    int16_t op_ = 0;
    double threshold_ = 0.0;
    uint64_t window_ = 0;
    double tolerance_ = 0.0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaEventCapacity = 0x02040172;
inline constexpr uint32_t kParaWindowLength = 0x02040175;

struct IQxOrvMovingIntervalCounter_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040112);
    virtual HRESULT setChannelValue(const void* value, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t timestamp, bool* newResult, bool* event, bool* overflow, uint64_t* count,
                         uint64_t* oldest, uint64_t* newest) noexcept = 0;                          // 5
    virtual HRESULT getResults(uint64_t* count, uint64_t* oldest, uint64_t* newest) noexcept = 0;  // 6
    virtual HRESULT ConfigureChannel(int16_t op, double threshold) noexcept = 0;                    // 7
    virtual HRESULT Configure(uint64_t window, uint32_t capacity) noexcept = 0;                     // 8
};

// Area 1.
struct MovingIntervalOutputs {
    uint8_t newValue;  // an event was added in this step
    uint8_t event;
    uint8_t overflow;
    uint8_t reserved[5];
    uint64_t count;
    uint64_t oldest;
    uint64_t newest;
};
static_assert(sizeof(MovingIntervalOutputs) == 32);

class CQxOrvMovingIntervalCounter_1Ch final
    : public CQxOrvCheckedConditionModule<CQxOrvMovingIntervalCounter_1Ch, IQxOrvMovingIntervalCounter_1Ch,
                                          MovingIntervalOutputs> {
    using Condition = CQxOrvCheckedConditionModule<CQxOrvMovingIntervalCounter_1Ch, IQxOrvMovingIntervalCounter_1Ch,
                                                   MovingIntervalOutputs>;
    QX_ORV_FRAME_FRIENDS(Frame)
    friend Condition;

public:
    static constexpr GUID kClassId = QxClsId(0x02040112);
    static constexpr char kClassName[] = "CQxOrvMovingIntervalCounter_1Ch";

    HRESULT Call(uint64_t timestamp, bool* newResult, bool* event, bool* overflow, uint64_t* count, uint64_t* oldest,
                 uint64_t* newest) noexcept override;
    HRESULT getResults(uint64_t* count, uint64_t* oldest, uint64_t* newest) noexcept override;
    HRESULT Configure(uint64_t window, uint32_t capacity) noexcept override;

private:
    static constexpr std::array<QxParamDef, 2> SettingParams() noexcept {
        using M = CQxOrvMovingIntervalCounter_1Ch;
        using P = QxParams<M>;
        return {P::Field<&M::m_capacity, &M::CheckCapacity>(kParaEventCapacity, kParamReconfigures).Named("capacity"),
                P::Field<&M::m_window, &M::CheckWindow>(kParaWindowLength, kParamReconfigures).Named("window length")};
    }
    // Operator, window, capacity in this order, each the new value or the stored one.
    static HRESULT CheckSettings(int16_t op, uint64_t window, uint32_t capacity) noexcept;
    HRESULT CheckOperator(int16_t op) noexcept { return CheckSettings(op, m_window, m_capacity); }
    HRESULT CheckThreshold(double) noexcept { return CheckSettings(m_op, m_window, m_capacity); }
    HRESULT CheckCapacity(uint32_t capacity) noexcept { return CheckSettings(m_op, m_window, capacity); }
    HRESULT CheckWindow(uint64_t window) noexcept { return CheckSettings(m_op, window, m_capacity); }
    HRESULT Reconfigure() noexcept;
    HRESULT ConfigureStored() noexcept { return Configure(m_window, m_capacity); }
    HRESULT CycleStep() noexcept;
    HRESULT OnDisabled() noexcept;

    QxOrvantaLibrary::MovingIntervalCounter_1Ch m_algorithm;
    int16_t m_op = QxOrvantaLibrary::kCompareGreaterThanOrEqualTo;
    double m_threshold = 1.0;
    uint64_t m_window = 1'000'000'000;
    uint32_t m_capacity = 20;
    double m_tolerance = 0.0;
};

}  // namespace QxOrvantaKernelQxCom
