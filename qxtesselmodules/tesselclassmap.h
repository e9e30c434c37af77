// The class map of QxTesselModules: its six creatable classes in enumeration
// order, with their class ids and the names the host shows.
//
// A module file supplies its class's creator with one line at global scope,
// after the class is complete:
//
//     QX_TESSEL_DEFINE_CREATOR(CTesselSyncMapping)
//
// Until a class's file defines it, the weak reference stays null and creating
// the class answers E_NOTIMPL; enumeration, names and op 3 answer regardless.
#pragma once

#include "framework/classfactory.h"
#include "framework/qxhost.h"

// X(index, class, class id, name for the host)
#define QX_TESSEL_CLASSES(X)                                                                              \
    X(0, CTesselSyncMapping,                                                                              \
      (GUID{0x21678123, 0xFBDF, 0x4252, {0xB8, 0xB2, 0x40, 0xE5, 0x10, 0x15, 0xFC, 0x7F}}),               \
      "QxTesselModules!CTesselSyncMapping")                                                               \
    X(1, CTesselExternalCaller,                                                                           \
      (GUID{0xE3DE9140, 0x8259, 0x45B8, {0x86, 0x53, 0x5E, 0x5F, 0x55, 0x2B, 0xED, 0x31}}),               \
      "QxTesselModules!CTesselExternalCaller")                                                            \
    X(2, CTesselAsyncMapping,                                                                             \
      (GUID{0x3282ADF5, 0x0D4E, 0x48BF, {0x83, 0xDA, 0x8A, 0x9B, 0x1F, 0xFB, 0x0B, 0xCC}}),               \
      "QxTesselModules!CTesselAsyncMapping")                                                              \
    X(3, CTesselExternalSink,                                                                             \
      (GUID{0x62B6FDC4, 0xC25D, 0x47E3, {0x82, 0x21, 0xB3, 0x3E, 0x74, 0x91, 0x93, 0x6E}}),               \
      "QxTesselModules!CTesselExternalSink")                                                              \
    X(4, CTesselExternalSource,                                                                           \
      (GUID{0xB08A088B, 0x8421, 0x4422, {0x92, 0x08, 0xA4, 0xC5, 0x56, 0x70, 0xE9, 0x39}}),               \
      "QxTesselModules!CTesselExternalSource")                                                            \
    X(5, CTesselMethodInvoker,                                                                            \
      (GUID{0x7EC5D733, 0xFAEC, 0x427C, {0x8C, 0xE0, 0x43, 0xF3, 0xBF, 0x95, 0x9F, 0xD7}}),               \
      "QxTesselModules!CTesselMethodInvoker")

constexpr uint32_t QX_TESSEL_CLASS_COUNT = 6;

#define QX_TESSEL_CLSID(index, Class, clsid, name) constexpr GUID CLSID_##Class = clsid;
QX_TESSEL_CLASSES(QX_TESSEL_CLSID)
#undef QX_TESSEL_CLSID

// Creators, found by weak reference inside this library only.
#define QX_TESSEL_DECLARE_CREATOR(index, Class, clsid, name) \
    extern HRESULT QxCreate_##Class(const GUID* iid, void** out) noexcept \
        __attribute__((weak, visibility("hidden")));
QX_TESSEL_CLASSES(QX_TESSEL_DECLARE_CREATOR)
#undef QX_TESSEL_DECLARE_CREATOR

#define QX_TESSEL_DEFINE_CREATOR(Class)                                  \
    HRESULT QxCreate_##Class(const GUID* iid, void** out) noexcept {     \
        return QxCreateInstance<Class>(iid, out);                        \
    }

// The table, in enumeration order.
extern const QxClassMapEntry g_qxTesselClassMap[QX_TESSEL_CLASS_COUNT];
