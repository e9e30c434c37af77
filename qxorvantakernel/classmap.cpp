#include "qxorvantakernel/classmap.h"

// Constant-initialised: the table stands before any export can be called.
#define QX_KERNEL_ENTRY(index, word, Class, name) {CLSID_##Class, name, &QxCreate_##Class},
constinit const QxClassMapEntry g_qxKernelClassMap[QX_KERNEL_CLASS_COUNT] = {QX_KERNEL_CLASSES(QX_KERNEL_ENTRY)};
#undef QX_KERNEL_ENTRY
