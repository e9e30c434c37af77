// XY shape monitors: inside tests and entries of the three figures, the
// refused figures, the method road's codes, and the cyclic road with NaN
// samples, disabled cycles and resets.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "qxorvantakernel/classification/orvxyshapemonitor.h"
#include "tests/classification/xyfixture.h"

namespace {

using namespace qxxy;
using Circle = CQxOrvXyShapeMonitor_Circle_2Ch;
using Rect = CQxOrvXyShapeMonitor_Rectangle_2Ch;
using Tri = CQxOrvXyShapeMonitor_Triangle_2Ch;

// The start values 9, 99 and E_FAIL cannot pass for the expected results, so an output that Call
// leaves unwritten shows up in the checks.
struct Outs {
    uint8_t evaluated = 9, inside = 9, entered = 9;
    uint64_t count = 99, last = 99;
    HRESULT hr = E_FAIL;
};

// Feeds one point as two 8-byte channel writes, X on 1 and Y on 2, before Call judges them
// together. The HRESULT of Call is handed back unchecked, so tests can also expect a failure here.
template <class M>
Outs Sample(M* m, double x, double y, uint64_t t) {
    EXPECT_EQ(m->setChannelValue(1, &x, 8, kTypeFloat64), S_OK);
    EXPECT_EQ(m->setChannelValue(2, &y, 8, kTypeFloat64), S_OK);
    Outs o;
    o.hr = m->Call(t, &o.evaluated, &o.inside, &o.entered, &o.count, &o.last);
    return o;
}

// Call alone, on the values set before.
template <class M>
HRESULT CallAt(M* m, uint64_t t) {
    // The outputs are discarded, so only the returned code counts.
    uint8_t b[3];
    uint64_t q[2];
    return m->Call(t, b, b + 1, b + 2, q, q + 1);
}

class ShapeTest : public XyTest {
protected:
    // Configures in SAFEOP, so the module is driven by direct calls. Callers name M; the figure's
    // types are deduced and passed by value to the matching Configure.
    template <class M, class... V>
    M* MakeMethod(V... figure) {
        M* m = Make<M>();
        EXPECT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
        EXPECT_EQ(m->Configure(figure...), S_OK);
        return m;
    }
};

TEST_F(ShapeTest, InsideAndEntries) {
    struct Point {
        double x, y;
        uint8_t inside, entered;
    };
    // The module as its method interface: every sample through Call.
    using Caller = std::function<Outs(double, double, uint64_t)>;
    // The three shapes are unrelated types here, so each is wrapped in a common signature. The
    // closures must copy the pointer m, because it is a local of the helper that creates them.
    std::vector<Caller> callers;
    auto circle = [&](double cx, double cy, double r) {
        Circle* m = MakeMethod<Circle>(cx, cy, r);
        callers.push_back([m](double x, double y, uint64_t t) { return Sample(m, x, y, t); });
    };
    auto rect = [&](double x, double y, double w, double h) {
        Rect* m = MakeMethod<Rect>(x, y, w, h);
        callers.push_back([m](double px, double py, uint64_t t) { return Sample(m, px, py, t); });
    };
    auto tri = [&](double x1, double y1, double x2, double y2, double x3, double y3) {
        Tri* m = MakeMethod<Tri>(x1, y1, x2, y2, x3, y3);
        callers.push_back([m](double px, double py, uint64_t t) { return Sample(m, px, py, t); });
    };
    struct Case {
        const char* name;
        std::vector<Point> samples;
    };
    std::vector<Case> cases;
    // callers[i] belongs to cases[i] by position only: each figure call must be followed by its
    // own case. A new module per case means that its first sample has no predecessor.
    circle(0, 0, 1);
    // The distance 2 is beyond radius 1; the distance 1 equals it and counts as inside. Outside
    // followed by inside gives the entry.
    cases.push_back({"circle: outside then inside", {{2, 0, 0, 0}, {1, 0, 1, 1}}});
    circle(0, 0, 1);
    cases.push_back({"circle: inside twice", {{0.5, 0, 1, 0}, {0.8, 0, 1, 0}}});
    circle(0, 0, 1);
    cases.push_back({"circle: the first sample is no entry", {{1, 0, 1, 0}, {3, 0, 0, 0}, {0, -1, 1, 1}}});
    rect(0, 0, 2, 2);
    // The rectangle spans 0 to 2 on both axes with its borders included, so (2, 2) is inside and x
    // = 2.0001 is not.
    cases.push_back({"rectangle: borders inside", {{2, 2, 1, 0}, {0, 0, 1, 0}, {2.0001, 1, 0, 0}, {1, 1, 1, 1}}});
    rect(0, 0, 2, 2);
    cases.push_back({"rectangle: below the corner", {{1, -0.5, 0, 0}, {-0.1, 1, 0, 0}}});
    tri(0, 0, 4, 0, 0, 4);
    // The slanted edge is x + y = 4: (2, 2) lies on it and is inside, (3, 3) gives 6 and is
    // outside, and (0.5, 3) gives 3.5 and enters again.
    cases.push_back({"triangle", {{1, 1, 1, 0}, {2, 2, 1, 0}, {3, 3, 0, 0}, {0.5, 3, 1, 1}}});
    tri(0, 0, 0, 4, 4, 0);
    // The same triangle with its last two vertices swapped must give the same answers, so the
    // result may not depend on the winding.
    cases.push_back({"triangle, other order", {{1, 1, 1, 0}, {2, 2, 1, 0}, {3, 3, 0, 0}, {0.5, 3, 1, 1}}});
    tri(0, 0, 1, 1, 2, 2);
    // A sloping line is accepted as a figure, and the whole line counts: (5, 5) is inside although
    // it lies past the last vertex (2, 2), while (1, 1.001) is just off it.
    cases.push_back({"triangle on one line", {{5, 5, 1, 0}, {1, 1.001, 0, 0}, {-3, -3, 1, 1}}});
    tri(1, 1, 2, 2, 3, 3);
    cases.push_back({"triangle of the defaults", {{0, 0, 1, 0}, {0, 0.5, 0, 0}}});
    // Fatal, because the loop indexes callers with the positions of cases.
    ASSERT_EQ(cases.size(), callers.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        uint64_t t = 0, entries = 0;
        for (const Point& p : cases[i].samples) {
            const Outs o = callers[i](p.x, p.y, ++t);
            ASSERT_EQ(o.hr, S_OK);
            EXPECT_EQ(o.evaluated, 1);
            EXPECT_EQ(o.inside, p.inside) << p.x << "," << p.y;
            EXPECT_EQ(o.entered, p.entered) << p.x << "," << p.y;
            entries += p.entered;
            EXPECT_EQ(o.count, entries);
            // The entry time is compared just for samples that enter; t is the time passed with
            // this sample.
            if (p.entered) {
                EXPECT_EQ(o.last, t);
            }
        }
    }
}

TEST_F(ShapeTest, MovedCentreJudgesTheEarlierSampleByItsOldPosition) {
    Circle* m = MakeMethod<Circle>(0.0, 0.0, 1.0);
    EXPECT_EQ(Sample(m, 1.5, 0, 1).inside, 0);
    // The point (1.5, 0) is 1.5 from the old centre and 0.5 from the new one. Judged again by the
    // new centre, the earlier sample would be inside and no entry would be counted.
    ASSERT_EQ(SetPara(Com(m), kParaFigure1, 1.0), S_OK);
    const Outs o = Sample(m, 1.5, 0, 2);
    EXPECT_EQ(o.inside, 1);
    EXPECT_EQ(o.entered, 1);
    EXPECT_EQ(o.count, 1u);
}

TEST_F(ShapeTest, RefusedFigures) {
    for (double bad : {0.0, -1.0, kNaN}) {
        SCOPED_TRACE(bad);
        Circle* c = MakeMethod<Circle>(0.0, 0.0, 1.0);
        EXPECT_EQ(SetPara(Com(c), kParaFigure1 + 2, bad), ORV_E_DEGENERATE);
        EXPECT_EQ(GetPara<double>(Com(c), kParaFigure1 + 2), 1.0) << "a write stores nothing";
        EXPECT_EQ(c->Configure(0.0, 0.0, bad), ORV_E_DEGENERATE);
        // For 0.0 and -1.0 the right side is true, so the stored radius must equal the refused
        // one. NaN never equals itself, which makes both sides false.
        EXPECT_EQ(GetPara<double>(Com(c), kParaFigure1 + 2) == bad, bad == bad) << "Configure stores it";
        EXPECT_EQ(GetPara<uint8_t>(Com(c), 0x02040011), 0);
        EXPECT_EQ(SetPara(Com(c), kParaFigure1, 5.0), ORV_E_DEGENERATE) << "no centre while the radius is invalid";
        EXPECT_EQ(CallAt(c, 1), ORV_E_NOTCONFIGURED);

        Rect* r = MakeMethod<Rect>(0.0, 0.0, 2.0, 2.0);
        EXPECT_EQ(SetPara(Com(r), kParaFigure1 + 2, bad), ORV_E_DEGENERATE);
        EXPECT_EQ(SetPara(Com(r), kParaFigure1 + 3, bad), ORV_E_DEGENERATE);
        EXPECT_EQ(GetPara<double>(Com(r), kParaFigure1 + 3), 2.0);
        EXPECT_EQ(r->Configure(0.0, 0.0, 2.0, bad), ORV_E_DEGENERATE);
        EXPECT_EQ(r->Configure(0.0, 0.0, bad, 2.0), ORV_E_DEGENERATE);
        // Relies on the Configure just before, which left the bad width stored next to a good
        // height. Swapping the two Configure calls would leave the height as the bad value
        // instead.
        EXPECT_EQ(SetPara(Com(r), kParaFigure1, 1.0), ORV_E_DEGENERATE) << "the stored width is checked too";
    }

    struct TriRow {
        const char* name;
        double v[6];
    };
    const TriRow rows[] = {{"P1 == P3", {0, 0, 1, 0, 0, 0}},
                           {"P1 == P2", {1, 2, 1, 2, 0, 0}},
                           {"P2 == P3", {0, 0, 1, 2, 1, 2}},
                           {"one column", {1, 0, 1, 2, 1, 4}},
                           {"one row", {0, 3, 2, 3, 4, 3}},
                           // Every edge test would fail: nothing could ever be inside.
                           {"a NaN vertex", {0, 0, 4, 0, kNaN, 4}},
                           {"an infinite vertex", {0, 0, kInf, 0, 0, 4}},
                           {"a vertex at minus infinity", {0, -kInf, 4, 0, 0, 4}}};
    for (const TriRow& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts from a valid triangle, so the later ORV_E_NOTCONFIGURED shows that a
        // refused Configure also takes the earlier figure out of force.
        Tri* t = MakeMethod<Tri>(0.0, 0.0, 4.0, 0.0, 0.0, 4.0);
        EXPECT_EQ(t->Configure(r.v[0], r.v[1], r.v[2], r.v[3], r.v[4], r.v[5]), ORV_E_DEGENERATE);
        EXPECT_EQ(CallAt(t, 1), ORV_E_NOTCONFIGURED);
    }
    Tri* t = MakeMethod<Tri>(0.0, 0.0, 4.0, 0.0, 0.0, 4.0);
    // Offsets 0 to 5 follow the order x1, y1, x2, y2, x3, y3. Here x2 = 0 puts all three vertices
    // in one column, and y3 = 0 on the next line puts them in one row.
    EXPECT_EQ(SetPara(Com(t), kParaFigure1 + 2, 0.0), ORV_E_DEGENERATE) << "x1 = x2 = x3";
    EXPECT_EQ(SetPara(Com(t), kParaFigure1 + 5, 0.0), ORV_E_DEGENERATE);
    EXPECT_EQ(GetPara<double>(Com(t), kParaFigure1 + 5), 4.0);
    for (const double bad : {kNaN, kInf, -kInf}) {
        EXPECT_EQ(SetPara(Com(t), kParaFigure1 + 4, bad), ORV_E_DEGENERATE) << bad;
        EXPECT_EQ(GetPara<double>(Com(t), kParaFigure1 + 4), 0.0);
    }
    EXPECT_EQ(Sample(t, 0.5, 2, 1).inside, 1) << "the triangle in force still holds samples";
    EXPECT_EQ(SetPara(Com(t), kParaFigure1 + 5, 8.0), S_OK);
    // With y3 = 8 the slanted edge is 2x + y = 8, and (0.5, 6) gives 7, inside. The old edge x + y
    // = 4 would have left it outside with 6.5.
    EXPECT_EQ(Sample(t, 0.5, 6, 1).inside, 1) << "the write reconfigured the triangle";

    // In INIT the vertices are stored unchecked; the entry to OP then fails.
    Tri* init = Make<Tri>();
    EXPECT_EQ(SetPara(Com(init), kParaFigure1 + 2, 1.0), S_OK);
    EXPECT_EQ(SetPara(Com(init), kParaFigure1 + 3, 1.0), S_OK);
    ASSERT_EQ(SetPara<uint8_t>(Com(init), 0x02040001, 1), S_OK);
    ASSERT_EQ(SetPara(Com(init), 0x03002060, kTaskId), S_OK);
    EXPECT_EQ(GoTo(init, QX_STATE_OP), ORV_E_DEGENERATE);
}

TEST_F(ShapeTest, MethodCodes) {
    Circle* m = Make<Circle>();
    uint8_t b[3];
    uint64_t q[2];
    const double v = 5.0;
    EXPECT_EQ(m->setChannelValue(1, &v, 8, kTypeFloat64), ORV_E_NOTCONFIGURED);
    // Preset to a nonzero value, so the 0 read afterwards must have been written by the failing
    // Call.
    b[0] = 7;
    EXPECT_EQ(m->Call(1, b, b + 1, b + 2, q, q + 1), ORV_E_NOTCONFIGURED);
    EXPECT_EQ(b[0], 0) << "evaluated cleared";
    EXPECT_EQ(m->getResults(q, q + 1), ORV_E_NOTCONFIGURED);
    ASSERT_EQ(m->Configure(0.0, 0.0, 1.0), S_OK);
    EXPECT_EQ(m->setChannelValue(3, &v, 8, kTypeFloat64), ORV_E_INPUTCHANNEL);
    EXPECT_EQ(m->setChannelValue(1, nullptr, 8, kTypeFloat64), ORV_E_NULLARG);
    EXPECT_EQ(m->Call(1, b, b + 1, nullptr, q, q + 1), ORV_E_NULLARG);
    EXPECT_EQ(m->getResults(q, nullptr), ORV_E_NULLARG);
    // Leaves (5, 0) as an outside predecessor, which the entry expected at the end of this test
    // needs.
    EXPECT_EQ(Sample(m, 5, 0, 1).inside, 0);
    // The refused type still changes the channel: X drops from 5 to 0 while Y stays 0. The next
    // Call therefore judges (0, 0), which is inside and an entry.
    EXPECT_EQ(m->setChannelValue(1, &v, 8, 16), ORV_E_TYPENOTSUPPORTED);
    b[1] = 9;
    EXPECT_EQ(m->Call(2, b, b + 1, b + 2, q, q + 1), S_OK);
    EXPECT_EQ(b[1], 1) << "X became 0.0";
    EXPECT_EQ(b[2], 1);
}

TEST_F(ShapeTest, CyclicRoad) {
    Circle* m = MakeCyclic<Circle>(false);
    // Points into the module's output area, so the later reads through it see the values of the
    // latest cycle.
    const ShapeOutputs* out = AreaOf<ShapeOutputs>(m, 1);
    EXPECT_EQ(Cycle(3, 0, 1), S_OK);
    EXPECT_EQ(out->newValue, 1);
    EXPECT_EQ(out->inside, 0);
    // The NaN cycle must not replace the outside sample (3, 0) as predecessor; otherwise 0.5 at
    // time 3 would not count as an entry.
    EXPECT_EQ(Cycle(kNaN, 0, 2), S_OK);
    EXPECT_EQ(out->newValue, 0) << "a NaN sample is not evaluated";
    EXPECT_EQ(Cycle(0.5, 0, 3), S_OK);
    EXPECT_EQ(out->entered, 1) << "compared with the last valid sample";
    EXPECT_EQ(out->entryCount, 1u);
    EXPECT_EQ(out->lastEntryTime, 3u);

    SetByte(kAtEnable, 0);
    // The point (3, 0) is outside, so an inside flag still at 1 proves that the disabled cycle did
    // not judge it.
    EXPECT_EQ(Cycle(3, 0, 4), S_OK);
    EXPECT_EQ(out->newValue, 0);
    EXPECT_EQ(out->entered, 0);
    EXPECT_EQ(out->inside, 1) << "kept while disabled";
    EXPECT_EQ(out->entryCount, 1u);
    SetByte(kAtEnable, 1);

    // A reset while inside: the next inside sample has no previous one.
    SetByte(kAtReset, 1);
    EXPECT_EQ(Cycle(0.2, 0, 5), S_OK);
    SetByte(kAtReset, 0);
    EXPECT_EQ(out->entryCount, 0u);
    EXPECT_EQ(m->Reset(), S_OK);
    EXPECT_EQ(Cycle(0.3, 0, 6), S_OK);
    EXPECT_EQ(out->inside, 1);
    EXPECT_EQ(out->entered, 0);
    EXPECT_EQ(Cycle(0.3, 0, 6), S_OK);
    EXPECT_EQ(out->newValue, 1) << "a repeated time keeps the outputs";
}

TEST_F(ShapeTest, WithoutAResultBlock) {
    // Creation allocates the object, its name, then the result block.
    host.allocator.FailNth(3);
    // Creation must succeed even though its third allocation fails. An allocation added earlier in
    // creation would shift the failure to another object and break this setup.
    Rect* m = Make<Rect>();
    host.allocator.FailNth(0);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(GoTo(m, QX_STATE_SAFEOP), S_OK);
    ASSERT_EQ(m->Configure(0, 0, 2, 2), S_OK);
    ASSERT_EQ(SetPara<uint16_t>(Com(m), 0x02040010, 0), S_OK);  // message level 0: sources name the method
    // Taken after all the setup steps, so that the difference counts just the message raised by
    // Reset.
    const size_t before = host.logger.Created().size();
    EXPECT_EQ(m->Reset(), ORV_E_NORESULTBLOCK);
    const auto created = host.logger.Created();
    ASSERT_EQ(created.size(), before + 1) << "one message";
    EXPECT_EQ(created.back().eventId, 0x3008u);
    ASSERT_FALSE(host.logger.Sent().empty());
    EXPECT_EQ(host.logger.Sent().back().source, "xy.QxOrvantaKernelQxCom::CQxOrvXyShapeMonitor_Rectangle_2Ch::Reset() ");
    EXPECT_EQ(Sample(m, 1, 1, 1).hr, ORV_E_NORESULTBLOCK);

    // The caller's block holds the entry count, then the last entry time. Counting continues from
    // the 40 found there: (5, 5) is outside and leaves it, (1, 1) enters and makes it 41 with time
    // 3. The module writes into this array, so it must outlive the samples.
    uint64_t caller[2] = {40, 0};
    ASSERT_EQ(Com(m)->QxSetObjPara(kParaCallerBlock, 8, caller, 0), S_OK);
    EXPECT_EQ(Sample(m, 5, 5, 2).count, 40u);
    EXPECT_EQ(Sample(m, 1, 1, 3).count, 41u);
    EXPECT_EQ(caller[0], 41u);
    EXPECT_EQ(caller[1], 3u);
}

}  // namespace
