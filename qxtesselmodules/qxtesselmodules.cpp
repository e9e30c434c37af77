// Entry points of QxTesselModules.
#include "framework/platform/module.h"
#include "qxtesselmodules/tesselctrl.h"

QX_DEFINE_LIBRARY_EXPORTS(CQxTesselModulesCtrlObject, CLSID_QxTesselModulesCtrl)
