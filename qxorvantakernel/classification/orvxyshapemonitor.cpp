#include "qxorvantakernel/classification/orvxyshapemonitor.h"

#include "framework/classfactory.h"
#include "qxorvantakernel/classmap.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::IsNaN;

HRESULT XyShapeMonitor_Triangle_2Ch::CheckVertices(double x1, double y1, double x2, double y2, double x3,
                                                   double y3) noexcept {
    const bool twoEqual = (x1 == x2 && y1 == y2) || (x1 == x3 && y1 == y3) || (x2 == x3 && y2 == y3);
    const bool oneColumn = x1 == x2 && x2 == x3;
    const bool oneRow = y1 == y2 && y2 == y3;
    const double vertices[] = {x1, y1, x2, y2, x3, y3};
    return twoEqual || oneColumn || oneRow || !QxOrvantaKernelQxCom::AllFinite(vertices) ? ORV_E_DEGENERATE : S_OK;
}

// E1 on P1 to P2, E2 on P2 to P3, E3 on P3 to P1; a failed allocation keeps
// the edges built before it.
HRESULT XyShapeMonitor_Triangle_2Ch::Build() noexcept {
    for (auto& e : edges_) e.reset();
    const XyPoint v[3] = {{figure_[0], figure_[1]}, {figure_[2], figure_[3]}, {figure_[4], figure_[5]}};
    for (int i = 0; i < 3; ++i) {
        const XyPoint& from = v[i];
        const XyPoint& to = v[(i + 1) % 3];
        edges_[i].reset(new Determinant(from.y - to.y, to.x - from.x, to.y * from.x - to.x * from.y));
        if (!edges_[i]) return ORV_E_NOMEMORY;
        signs_[i] = edges_[i]->Evaluate(&v[(i + 2) % 3]) > 0 ? 1 : 0;
    }
    return S_OK;
}

// An edge is passed on the third vertex's side or on the edge itself; a NaN fails it.
bool XyShapeMonitor_Triangle_2Ch::Inside(double x, double y) const noexcept {
    const XyPoint p{x, y};
    for (int i = 0; i < 3; ++i) {
        const double e = edges_[i]->Evaluate(&p);
        if (IsNaN(e)) return false;
        if ((e > 0 ? 1 : 0) != signs_[i] && e != 0) return false;
    }
    return true;
}

}  // namespace QxOrvantaLibrary

QX_DEFINE_CREATOR(CQxOrvXyShapeMonitor_Circle_2Ch)
QX_DEFINE_CREATOR(CQxOrvXyShapeMonitor_Rectangle_2Ch)
QX_DEFINE_CREATOR(CQxOrvXyShapeMonitor_Triangle_2Ch)
