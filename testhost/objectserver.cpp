// Object server and the function and debug-unit registries.
#include <algorithm>
#include <cstdio>

#include "testhost/testhost.h"

namespace qxtest {
namespace {

// RegisterObject refuses these ids, since QueryObjectInterface answers them from the host's own
// services before it looks at registered objects.
bool IsWellKnown(uint32_t id) {
    return id == QX_OID_SYSTEMSERVICES || id == QX_OID_EVENTLOGGER || id == QX_OID_REALTIMESERVICES;
}

}  // namespace

// ---------------------------------------------------------------------------
// Registries
// ---------------------------------------------------------------------------
HRESULT FuncRegistry::QueryInterface(const GUID* iid, void** out) noexcept {
    return AnswerPart(iid, out, {{&IID_IQxUnknown, this}, {&IID_IQxComFuncRegistry, this}});
}

// Only the id is recorded. The provider is checked for null but neither kept nor referenced, and a
// repeated id is listed again.
HRESULT FuncRegistry::RegisterFunction(const GUID* functionId, IQxComFuncProvider* provider) noexcept {
    if (!functionId || !provider) return E_POINTER;
    try {
        registered.push_back(*functionId);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Records the id whether or not it was ever registered, and leaves the registered list as it is.
HRESULT FuncRegistry::UnregisterFunction(const GUID* functionId) noexcept {
    if (!functionId) return E_POINTER;
    try {
        unregistered.push_back(*functionId);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT DbgUnitRegistry::QueryInterface(const GUID* iid, void** out) noexcept {
    return AnswerPart(iid, out, {{&IID_IQxUnknown, this}, {&IID_IQxDbgUnitRegistry, this}});
}

HRESULT DbgUnitRegistry::RegisterDbgUnit(IQxDbgUnit* unit) noexcept {
    // Counted before the null check, so refused calls show up as well.
    ++registerCalls;
    if (!unit) return E_POINTER;
    try {
        registered.push_back(unit);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // The reference is taken only after the unit is in the list, so a failed push_back leaves no
    // count behind.
    unit->AddRef();
    return S_OK;
}

HRESULT DbgUnitRegistry::UnregisterDbgUnit(IQxDbgUnit* unit) noexcept {
    ++unregisterCalls;
    if (!unit) return E_POINTER;
    // Removes one entry per call: a unit registered twice has two entries and two references and
    // needs two calls.
    auto it = std::find(registered.begin(), registered.end(), unit);
    if (it == registered.end()) return QX_E_NOTFOUND;
    // Erased before Release, which may destroy the unit, so the list never holds a dead pointer.
    registered.erase(it);
    unit->Release();
    return S_OK;
}

// ---------------------------------------------------------------------------
// Object server
// ---------------------------------------------------------------------------
ObjectServer::ObjectServer(SystemServices& sys, RealtimeServices& rt, EventLogger& logger, FuncRegistry& funcs,
                           DbgUnitRegistry& dbg)
    : sys_(sys), rt_(rt), logger_(logger), funcs_(funcs), dbg_(dbg) {}

ObjectServer::~ObjectServer() {
    // Only host objects carry a reference of the server's. Objects from RegisterObject and class
    // factories were stored without AddRef, so nothing is released for them.
    for (auto& [id, object] : hostObjects_) object->Release();
}

HRESULT ObjectServer::QueryInterface(const GUID* iid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!iid) return E_POINTER;
    if (*iid == IID_IQxUnknown || *iid == IID_IQxComObjectServer) {
        AddRef();
        *out = static_cast<IQxComObjectServer*>(this);
        return S_OK;
    }
    // The registries answer for themselves: the pointer handed out belongs to the registry object,
    // and asking it for IID_IQxUnknown leads to the registry, not back to this server. With its
    // switch off, the interface is answered as not supported.
    if (*iid == IID_IQxComFuncRegistry && funcsOn_) return funcs_.QueryInterface(iid, out);
    if (*iid == IID_IQxDbgUnitRegistry && dbgOn_) return dbg_.QueryInterface(iid, out);
    return QX_E_NOINTERFACE;
}

// Keeps one factory per class id, the latest, in the place of the first. Registering the same id
// twice leaves two entries in factoryCalls_ and one in factories_. No reference is taken, so the
// factory must outlive its registration.
HRESULT ObjectServer::RegisterClassFactory(const GUID* clsid, IQxBaseClassFactory* factory) noexcept {
    if (!clsid || !factory) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    try {
        factoryCalls_.push_back(*clsid);
        for (auto& f : factories_) {
            if (f.first == *clsid) {
                f.second = factory;
                return S_OK;
            }
        }
        factories_.emplace_back(*clsid, factory);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT ObjectServer::UnregisterClassFactory(const GUID* clsid) noexcept {
    if (!clsid) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    try {
        // Logged before the lookup, so an attempt for an id that is not registered is recorded
        // too.
        factoryUnregCalls_.push_back(*clsid);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    auto it = std::find_if(factories_.begin(), factories_.end(), [&](auto& f) { return f.first == *clsid; });
    if (it == factories_.end()) return QX_E_NOTFOUND;
    factories_.erase(it);
    return S_OK;
}

HRESULT ObjectServer::RegisterObject(uint32_t objectId, IQxUnknown* object) noexcept {
    if (!object) return E_POINTER;
    // A non-zero value here is returned as it stands, before the id is looked at, which lets a
    // test choose the error.
    if (HRESULT refuse = refuseRegister_.load()) return refuse;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // An id must be free in both maps; a duplicate is refused and the first object stays. The
    // object gets no AddRef, so its owner has to unregister it before it goes away.
    if (IsWellKnown(objectId) || objects_.count(objectId) || hostObjects_.count(objectId)) return QX_E_INVALIDSTATE;
    try {
        objects_.emplace(objectId, object);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT ObjectServer::UnregisterObject(uint32_t objectId) noexcept {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return objects_.erase(objectId) ? S_OK : QX_E_NOTFOUND;
}

HRESULT ObjectServer::QueryObjectInterface(uint32_t objectId, const GUID* iid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!iid) return E_POINTER;
    switch (objectId) {
    case QX_OID_SYSTEMSERVICES:
        return sysOn_ ? sys_.QueryInterface(iid, out) : QX_E_NOTFOUND;
    case QX_OID_EVENTLOGGER:
        return loggerOn_ ? logger_.QueryInterface(iid, out) : QX_E_NOTFOUND;
    case QX_OID_REALTIMESERVICES:
        return rtOn_ ? rt_.QueryInterface(iid, out) : QX_E_NOTFOUND;
    default:
        break;
    }
    // Held through the object's own QueryInterface: registered objects have no reference from
    // here, and the lock makes UnregisterObject on another thread wait until the call is over. The
    // mutex is recursive, so FindObject, or the object calling back on this thread, can lock it
    // again.
    std::lock_guard<std::recursive_mutex> lock(mu_);
    IQxUnknown* object = FindObject(objectId);
    return object ? object->QueryInterface(iid, out) : QX_E_NOTFOUND;
}

// Formats into a small buffer first and goes to the heap only for long text. The lock is taken
// after formatting, just for the append. For trace lines the level field holds the flags.
HRESULT ObjectServer::Record(uint32_t level, bool trace, const char* format, va_list args) noexcept {
    if (!format) return E_POINTER;
    try {
        va_list again;
        // The first vsnprintf uses up args, so the second pass needs its own copy.
        va_copy(again, args);
        char small[256];
        int n = std::vsnprintf(small, sizeof small, format, args);
        std::string text;
        if (n < 0) {
            text = format;  // a format the C library refuses: keep it as written
        } else if (static_cast<size_t>(n) < sizeof small) {
            text.assign(small, static_cast<size_t>(n));
        } else {
            // One extra byte for the terminator, cut off again below: for n = 300 the string grows
            // to 301, is filled, then shrinks to 300.
            text.resize(static_cast<size_t>(n) + 1);
            std::vsnprintf(text.data(), text.size(), format, again);
            text.resize(static_cast<size_t>(n));
        }
        va_end(again);
        std::lock_guard<std::recursive_mutex> lock(mu_);
        lines_.push_back({level, trace, std::move(text)});
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT ObjectServer::LogMessage(uint32_t level, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    HRESULT hr = Record(level, false, format, args);
    va_end(args);
    return hr;
}

HRESULT ObjectServer::TraceMessage(uint32_t flags, const char* format, va_list args) noexcept {
    return Record(flags, true, format, args);
}

void ObjectServer::AddObject(uint32_t objectId, IQxUnknown* object) {
    if (!object) return;
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // The new reference comes before the old one is dropped, so adding the same object again under
    // its id cannot destroy it: a count of 1 goes to 2 and back to 1.
    object->AddRef();
    auto [it, inserted] = hostObjects_.emplace(objectId, object);
    if (!inserted) {
        it->second->Release();
        it->second = object;
    }
}

void ObjectServer::RemoveObject(uint32_t objectId) {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    auto it = hostObjects_.find(objectId);
    if (it == hostObjects_.end()) return;
    it->second->Release();
    hostObjects_.erase(it);
}

// A registered object hides a host object with the same id until it is unregistered. The pointer
// comes without a reference, so it is good only while the entry stays.
IQxUnknown* ObjectServer::FindObject(uint32_t objectId) const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    auto it = objects_.find(objectId);
    if (it != objects_.end()) return it->second;
    auto host = hostObjects_.find(objectId);
    return host != hostObjects_.end() ? host->second : nullptr;
}

// The factories in force now, one per id; the call lists below also keep repeats and ids removed
// since.
std::vector<GUID> ObjectServer::ClassFactoriesRegistered() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    std::vector<GUID> v;
    for (auto& f : factories_) v.push_back(f.first);
    return v;
}

std::vector<GUID> ObjectServer::ClassFactoryRegisterCalls() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return factoryCalls_;
}

std::vector<GUID> ObjectServer::ClassFactoryUnregisterCalls() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return factoryUnregCalls_;
}

// Answers the factory as stored, without AddRef, or null when the id has none.
IQxBaseClassFactory* ObjectServer::ClassFactory(const GUID& clsid) const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    for (auto& f : factories_)
        if (f.first == clsid) return f.second;
    return nullptr;
}

std::vector<uint32_t> ObjectServer::ObjectsRegistered() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    std::vector<uint32_t> v;
    // Host objects added with AddObject and the well-known services are not listed.
    for (auto& [id, object] : objects_) v.push_back(id);
    return v;
}

std::vector<LogLine> ObjectServer::Lines() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    // A copy made under the lock, so the caller can walk it while other threads go on logging.
    return lines_;
}

void ObjectServer::ClearLines() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    lines_.clear();
}

}  // namespace qxtest
