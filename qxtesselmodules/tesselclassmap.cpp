#include "qxtesselmodules/tesselclassmap.h"

// Constant-initialised: the table stands before any export can be called.
#define QX_TESSEL_ENTRY(index, Class, clsid, name) {CLSID_##Class, name, &QxCreate_##Class},
constinit const QxClassMapEntry g_qxTesselClassMap[QX_TESSEL_CLASS_COUNT] = {QX_TESSEL_CLASSES(QX_TESSEL_ENTRY)};
#undef QX_TESSEL_ENTRY
