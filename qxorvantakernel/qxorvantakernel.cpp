// Entry points of QxOrvantaKernel.
#include "framework/platform/module.h"
#include "qxorvantakernel/kernelctrl.h"

QX_DEFINE_LIBRARY_EXPORTS(CQxOrvantaKernelCtrlObject, CLSID_QxOrvantaKernelCtrl)
