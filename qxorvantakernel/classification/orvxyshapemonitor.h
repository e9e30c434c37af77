// XY shape monitors: whether a point of the XY plane lies inside a circle, an
// axis-parallel rectangle or a triangle, and how often it has entered it. One
// family: the figure gives its values, its rule of configuration, its inside
// test and how the previous sample counts as outside.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <span>
#include <tuple>
#include <utility>

#include "qxorvantakernel/classification/orvxyplane.h"
#include "qxorvantakernel/counting/orvcounting.h"

namespace QxOrvantaLibrary {

// A caller may hand this block in (parameter 0x02040004): an external format.
struct ShapeBlock {
    uint64_t entryCount;
    uint64_t lastEntryTime;  // ns
};
static_assert(sizeof(ShapeBlock) == 16);

// The five results of a step, in the order of Call and of area 1.
struct ShapeResults {
    uint8_t* evaluated;
    uint8_t* inside;
    uint8_t* entered;
    uint64_t* entryCount;
    uint64_t* lastEntryTime;
};

// Shape gives: static Check(figure), Build() (after a valid figure), Inside(x, y),
// PreviousOutside() and Remember(x, y, inside).
template <class Shape, size_t N>
class XyShapeMonitor : public ResultBlockAlgorithm<ShapeBlock> {
public:
    using Figure = std::array<double, N>;
    using ResultBlockAlgorithm::ResultBlockAlgorithm;

    // Stores the figure; a refused one keeps what an earlier one built. Both
    // flags follow the answer.
    HRESULT Configure(const Figure& figure) noexcept {
        figure_ = figure;
        HRESULT hr = Shape::Check(figure);
        if (QX_SUCCEEDED(hr)) hr = Self().Build();
        return Settle(hr);
    }
    // One sample: an entry is an inside sample after an outside one; a NaN is
    // skipped, so the next valid sample is compared with the last valid one.
    HRESULT Execute(double x, double y, uint64_t timestamp, const ShapeResults& r) noexcept {
        *r.evaluated = *r.inside = *r.entered = 0;
        if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
        ShapeBlock& b = *Results();
        if (!QxOrvantaKernelQxCom::IsNaN(x) && !QxOrvantaKernelQxCom::IsNaN(y)) {
            const bool in = Self().Inside(x, y);
            *r.inside = in ? 1 : 0;
            if (in && hasPrevious_ && Self().PreviousOutside()) {
                *r.entered = 1;
                ++b.entryCount;
                b.lastEntryTime = timestamp;
            }
            *r.evaluated = 1;
            hasPrevious_ = 1;
            Self().Remember(x, y, in);
        }
        *r.entryCount = b.entryCount;
        *r.lastEntryTime = b.lastEntryTime;
        return S_OK;
    }
    HRESULT GetResults(uint64_t* entryCount, uint64_t* lastEntryTime) const noexcept {
        if (const HRESULT hr = Ready(); QX_FAILED(hr)) return hr;
        *entryCount = Results()->entryCount;
        *lastEntryTime = Results()->lastEntryTime;
        return S_OK;
    }
    // Counts and the previous sample (the block must be held).
    void Reset() noexcept {
        *Results() = ShapeBlock{};
        hasPrevious_ = 0;
        previousInside_ = 0;
    }

protected:
    HRESULT Build() noexcept { return S_OK; }
    bool PreviousOutside() const noexcept { return !previousInside_; }
    void Remember(double, double, bool inside) noexcept { previousInside_ = inside ? 1 : 0; }

    uint8_t hasPrevious_ = 0;
    uint8_t previousInside_ = 0;
    Figure figure_{};

private:
    Shape& Self() noexcept { return static_cast<Shape&>(*this); }
};

// Centre x, centre y, radius. The previous sample is kept relative to the
// centre of its time and tested against the radius configured now.
class XyShapeMonitor_Circle_2Ch final : public XyShapeMonitor<XyShapeMonitor_Circle_2Ch, 3> {
    friend XyShapeMonitor;

public:
    using XyShapeMonitor::XyShapeMonitor;
    static constexpr Figure kDefaults{0.0, 0.0, 1.0};
    static constexpr uint32_t kRowFlags = 0;
    static constexpr const char* kRowNames[] = {"centre x", "centre y", "radius"};

    // A radius that is not above 0 (NaN included) holds no sample: 0xA204200C.
    static HRESULT Check(const Figure& f) noexcept { return f[2] > 0 ? S_OK : ORV_E_DEGENERATE; }

private:
    bool Inside(double x, double y) const noexcept {
        const double dx = x - figure_[0], dy = y - figure_[1];
        return figure_[2] >= std::sqrt(dy * dy + dx * dx);
    }
    bool PreviousOutside() const noexcept {
        return std::sqrt(previous_.y * previous_.y + previous_.x * previous_.x) > figure_[2];
    }
    void Remember(double x, double y, bool) noexcept { previous_ = {x - figure_[0], y - figure_[1]}; }

    XyPoint previous_{};
};

// Corner of smallest x and y, width, height; both borders inside.
class XyShapeMonitor_Rectangle_2Ch final : public XyShapeMonitor<XyShapeMonitor_Rectangle_2Ch, 4> {
    friend XyShapeMonitor;

public:
    using XyShapeMonitor::XyShapeMonitor;
    static constexpr Figure kDefaults{0.0, 0.0, 2.0, 2.0};
    static constexpr uint32_t kRowFlags = 0;
    static constexpr const char* kRowNames[] = {"corner x", "corner y", "width", "height"};

    // Width and height above 0 (a NaN fails), else 0xA204200C.
    static HRESULT Check(const Figure& f) noexcept { return f[2] > 0 && f[3] > 0 ? S_OK : ORV_E_DEGENERATE; }

private:
    bool Inside(double x, double y) const noexcept {
        const double dx = x - figure_[0], dy = y - figure_[1];
        return dx >= 0 && figure_[2] >= dx && dy >= 0 && figure_[3] >= dy;
    }
};

// An edge function b y + a x + c, positive on the left of its edge.
class Determinant final : public LibraryObject {
public:
    Determinant(double a, double b, double c) noexcept : a_(a), b_(b), c_(c) {}
    virtual double Evaluate(const XyPoint* p) const noexcept { return b_ * p->y + a_ * p->x + c_; }

private:
    double a_, b_, c_;
};

// x1, y1, x2, y2, x3, y3. Each edge keeps on which side its third vertex
// lies, so either vertex order gives the same inside set.
class XyShapeMonitor_Triangle_2Ch final : public XyShapeMonitor<XyShapeMonitor_Triangle_2Ch, 6> {
    friend XyShapeMonitor;

public:
    using XyShapeMonitor::XyShapeMonitor;
    static constexpr Figure kDefaults{1.0, 1.0, 2.0, 2.0, 3.0, 3.0};
    static constexpr uint32_t kRowFlags = QxOrvantaKernelQxCom::kParamInitStoresOnly;
    static constexpr const char* kRowNames[] = {"x1", "y1", "x2", "y2", "x3", "y3"};

    // Two equal vertices, three equal x or three equal y values, or a
    // coordinate that is NaN or infinite (every edge test would fail):
    // 0xA204200C. Three distinct vertices on a sloped line pass.
    static HRESULT CheckVertices(double x1, double y1, double x2, double y2, double x3, double y3) noexcept;
    static HRESULT Check(const Figure& f) noexcept { return CheckVertices(f[0], f[1], f[2], f[3], f[4], f[5]); }

private:
    HRESULT Build() noexcept;
    bool Inside(double x, double y) const noexcept;

    std::array<std::unique_ptr<Determinant>, 3> edges_;
    std::array<uint8_t, 3> signs_{};
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

template <uint32_t Word, class... Figure>
struct IQxOrvXyShapeMonitor : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(Word);
    virtual HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size,
                                    uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint64_t timestamp, uint8_t* evaluated, uint8_t* inside, uint8_t* entered,
                         uint64_t* entryCount, uint64_t* lastEntryTime) noexcept = 0;  // 5
    virtual HRESULT getResults(uint64_t* entryCount, uint64_t* lastEntryTime) noexcept = 0;  // 6
    virtual HRESULT Configure(Figure... figure) noexcept = 0;  // 7
};

using IQxOrvXyShapeMonitor_Circle_2Ch = IQxOrvXyShapeMonitor<0x02040703, double, double, double>;
using IQxOrvXyShapeMonitor_Rectangle_2Ch = IQxOrvXyShapeMonitor<0x02040704, double, double, double, double>;
using IQxOrvXyShapeMonitor_Triangle_2Ch =
    IQxOrvXyShapeMonitor<0x02040705, double, double, double, double, double, double>;

// Area 1.
struct ShapeOutputs {
    uint8_t newValue;  // evaluated: this step evaluated a sample
    uint8_t inside;    // kept while disabled or while the time does not grow
    uint8_t entered;
    uint8_t reserved[5];
    uint64_t entryCount;
    uint64_t lastEntryTime;
};
static_assert(sizeof(ShapeOutputs) == 24);

// X, Y, time, enable, reset.
inline constexpr QxInputs kShapeInputs{.values = 2, .convertEveryCycle = true};

// A member class befriends the layers that call its hooks.
#define QX_ORV_XYSHAPE_FRIENDS(ShapeType)   \
    QX_ORV_FRAME_FRIENDS(ShapeType::Frame) \
    friend ShapeType;                       \
    friend QxFigureRows<typename ShapeType::Member>;

template <class Derived, class IModule, class Algorithm>
class CQxOrvXyShapeModule : public CQxOrvInputModule<Derived, IModule, kShapeInputs, ShapeOutputs> {
public:
    using Frame = CQxOrvInputModule<Derived, IModule, kShapeInputs, ShapeOutputs>;
    using Member = Derived;
    using Figure = typename Algorithm::Figure;

    HRESULT setChannelValue(uint32_t channel, const void* value, uint32_t size, uint16_t type) noexcept override {
        return this->SetChannelValue(channel, value, size, type);
    }
    HRESULT Call(uint64_t timestamp, uint8_t* evaluated, uint8_t* inside, uint8_t* entered, uint64_t* entryCount,
                 uint64_t* lastEntryTime) noexcept override {
        return this->RunCall("Call", evaluated, [&] {
            if (!evaluated || !inside || !entered || !entryCount || !lastEntryTime) return ORV_E_NULLARG;
            return m_algorithm.Execute(this->Value(0), this->Value(1), timestamp,
                                       {evaluated, inside, entered, entryCount, lastEntryTime});
        });
    }
    HRESULT getResults(uint64_t* entryCount, uint64_t* lastEntryTime) noexcept override {
        return this->RunMethod("getResults", kRefuseWhileRegistered, [&] {
            if (const HRESULT hr = m_algorithm.Ready(); QX_FAILED(hr)) return hr;
            if (!entryCount || !lastEntryTime) return ORV_E_NULLARG;
            return m_algorithm.GetResults(entryCount, lastEntryTime);
        });
    }

protected:
    // The module's own result block; without memory every step answers
    // 0xA2043008 until a block is handed in.
    CQxOrvXyShapeModule() noexcept {
        this->m_initialized = 1;
        m_block.AllocateOwn(sizeof(QxOrvantaLibrary::ShapeBlock));
    }
    ~CQxOrvXyShapeModule() = default;

    // Configure: the figure is stored even when refused; the module's flag follows the algorithm.
    HRESULT ConfigureFigure(const Figure& figure) noexcept {
        return this->RunConfigureStored(true, [&] { m_figure = figure; });
    }

    static std::span<const QxParamDef> Params() noexcept {
        static constexpr auto k = BuildParams(std::make_index_sequence<std::tuple_size_v<Figure>>{});
        return k;
    }
    HRESULT CheckFigure(const Figure& figure) const noexcept { return Algorithm::Check(figure); }
    HRESULT Reconfigure() noexcept { return m_algorithm.Configure(m_figure); }
    HRESULT ConfigureStored() noexcept { return ConfigureFigure(m_figure); }
    HRESULT CycleStep() noexcept {
        ShapeOutputs& o = this->Out();
        return m_algorithm.Execute(this->Value(0), this->Value(1), this->InputTime(),
                                   {&o.newValue, &o.inside, &o.entered, &o.entryCount, &o.lastEntryTime});
    }
    // Evaluated (cleared by the frame) and entered read 0; inside keeps its value.
    HRESULT OnDisabled() noexcept {
        ShapeOutputs& o = this->Out();
        o.entered = 0;
        return m_algorithm.GetResults(&o.entryCount, &o.lastEntryTime);
    }
    HRESULT OnReset() noexcept {
        this->ClearOutputs();
        if (!m_algorithm.Results()) return ORV_E_NORESULTBLOCK;
        m_algorithm.Reset();
        return S_OK;
    }

    QxCallerBlock m_block;
    Algorithm m_algorithm{m_block};
    Figure m_figure = Algorithm::kDefaults;

private:
    template <size_t... I>
    static constexpr auto BuildParams(std::index_sequence<I...>) noexcept {
        constexpr uint32_t kFlags = Algorithm::kRowFlags | kParamReconfigures;
        return std::array<QxParamDef, 2 + sizeof...(I)>{
            CQxOrvXyShapeModule::Flag0002Param(),
            QxParams<Derived>::template CallerBlock<&CQxOrvXyShapeModule::m_block, 8>().Named("result block"),
            QxFigureRows<Derived>::template Row<I>(kParaFigure1 + static_cast<uint32_t>(I), kFlags)
                .Named(Algorithm::kRowNames[I])...};
    }
};

class CQxOrvXyShapeMonitor_Circle_2Ch final
    : public CQxOrvXyShapeModule<CQxOrvXyShapeMonitor_Circle_2Ch, IQxOrvXyShapeMonitor_Circle_2Ch,
                                 QxOrvantaLibrary::XyShapeMonitor_Circle_2Ch> {
    using Shape = CQxOrvXyShapeModule<CQxOrvXyShapeMonitor_Circle_2Ch, IQxOrvXyShapeMonitor_Circle_2Ch,
                                      QxOrvantaLibrary::XyShapeMonitor_Circle_2Ch>;
    QX_ORV_XYSHAPE_FRIENDS(Shape)

public:
    static constexpr GUID kClassId = QxClsId(0x02040703);
    static constexpr char kClassName[] = "CQxOrvXyShapeMonitor_Circle_2Ch";
    HRESULT Configure(double centerX, double centerY, double radius) noexcept override {
        return ConfigureFigure({centerX, centerY, radius});
    }
};

class CQxOrvXyShapeMonitor_Rectangle_2Ch final
    : public CQxOrvXyShapeModule<CQxOrvXyShapeMonitor_Rectangle_2Ch, IQxOrvXyShapeMonitor_Rectangle_2Ch,
                                 QxOrvantaLibrary::XyShapeMonitor_Rectangle_2Ch> {
    using Shape = CQxOrvXyShapeModule<CQxOrvXyShapeMonitor_Rectangle_2Ch, IQxOrvXyShapeMonitor_Rectangle_2Ch,
                                      QxOrvantaLibrary::XyShapeMonitor_Rectangle_2Ch>;
    QX_ORV_XYSHAPE_FRIENDS(Shape)

public:
    static constexpr GUID kClassId = QxClsId(0x02040704);
    static constexpr char kClassName[] = "CQxOrvXyShapeMonitor_Rectangle_2Ch";
    HRESULT Configure(double x, double y, double width, double height) noexcept override {
        return ConfigureFigure({x, y, width, height});
    }
};

class CQxOrvXyShapeMonitor_Triangle_2Ch final
    : public CQxOrvXyShapeModule<CQxOrvXyShapeMonitor_Triangle_2Ch, IQxOrvXyShapeMonitor_Triangle_2Ch,
                                 QxOrvantaLibrary::XyShapeMonitor_Triangle_2Ch> {
    using Shape = CQxOrvXyShapeModule<CQxOrvXyShapeMonitor_Triangle_2Ch, IQxOrvXyShapeMonitor_Triangle_2Ch,
                                      QxOrvantaLibrary::XyShapeMonitor_Triangle_2Ch>;
    QX_ORV_XYSHAPE_FRIENDS(Shape)

public:
    static constexpr GUID kClassId = QxClsId(0x02040705);
    static constexpr char kClassName[] = "CQxOrvXyShapeMonitor_Triangle_2Ch";
    HRESULT Configure(double x1, double y1, double x2, double y2, double x3, double y3) noexcept override {
        return ConfigureFigure({x1, y1, x2, y2, x3, y3});
    }
};

}  // namespace QxOrvantaKernelQxCom
