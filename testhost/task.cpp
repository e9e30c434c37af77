// A host task with its cyclic and I/O caller interfaces.
#include <algorithm>
#include <vector>

#include "testhost/testhost.h"

namespace qxtest {

// The two caller parts reach the task's lock and refusal code through this pointer, so it is set
// before any module can be added.
Task::Task(uint32_t cycleTimeNs) : cycleTime_(cycleTimeNs) {
    cyclic_.owner = this;
    io_.owner = this;
}

// Modules still registered keep their references: the task cannot call into
// a library that may already be gone.
Task::~Task() = default;

HRESULT Task::QueryInterface(const GUID* iid, void** out) noexcept {
    return AnswerPart(iid, out,
                      {{&IID_IQxUnknown, this},
                       {&IID_IQxTask, this},
                       {&IID_IQxCyclicCaller, &cyclic_},
                       {&IID_IQxIoCyclicCaller, &io_}});
}

HRESULT Task::GetCycleCounter(uint64_t* out) noexcept { return Answer(out, cycles_.load()); }
HRESULT Task::GetCycleTime(uint32_t* out) noexcept { return Answer(out, cycleTime_); }
HRESULT Task::GetPriority(uint32_t* out) noexcept { return Answer(out, priority_.load()); }
HRESULT Task::GetTaskTime6(uint64_t* out) noexcept { return Answer(out, time_.load()); }
HRESULT Task::GetCurrentTime(uint64_t* out) noexcept { return Answer(out, time_.load()); }
HRESULT Task::GetTaskTime8(uint64_t* out) noexcept { return Answer(out, time_.load()); }

// The list stores the caller's entry pointer, not a copy, so the entry must stay valid until it is
// taken out. Each listed entry holds one reference on its module.
template <class Itf, class Module>
HRESULT Task::Caller<Itf, Module>::AddModule(CallerEntry* entry, Module* module, QxCallerContext context,
                                             uint32_t sortOrder) noexcept {
    if (!entry || !module) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(owner->mu_);
    if (HRESULT refuse = owner->refuse_.load()) return refuse;
    // Only the same entry is refused; one module may be listed through several entries.
    if (std::find(entries.begin(), entries.end(), entry) != entries.end()) return QX_E_INVALIDSTATE;
    // After every entry with a key not above ours: equal keys keep the order of adding.
    auto at = std::upper_bound(entries.begin(), entries.end(), sortOrder,
                               [](uint32_t key, const CallerEntry* e) { return key < e->sortKey; });
    size_t index = static_cast<size_t>(at - entries.begin());
    // Inserting comes before the reference and the entry's fields, so running out of memory leaves
    // both untouched.
    try {
        entries.insert(at, entry);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    // With keys 10, 20, 30 and the second module running, next is 2. Adding key 15 lands at index
    // 1 and moves next to 3, so 30 is still called next.
    if (index < next) ++next;  // a walk in progress does not see it twice
    module->AddRef();
    *entry = CallerEntry{};
    entry->owner = static_cast<Itf*>(this);
    entry->itf = module;
    entry->context = context;
    entry->sortKey = sortOrder;
    return S_OK;
}

template <class Itf, class Module>
HRESULT Task::Caller<Itf, Module>::RemoveModule(CallerEntry* entry) noexcept {
    if (!entry) return E_POINTER;
    std::lock_guard<std::recursive_mutex> lock(owner->mu_);
    auto it = std::find(entries.begin(), entries.end(), entry);
    if (it == entries.end()) return QX_E_NOTFOUND;
    size_t index = static_cast<size_t>(it - entries.begin());
    entries.erase(it);
    if (index < next) --next;  // a walk in progress goes on with the right entry
    // The module is read out before the entry is cleared, and released last, since that may be its
    // final reference.
    auto* module = static_cast<Module*>(entry->itf);
    *entry = CallerEntry{};
    module->Release();
    return S_OK;
}

// Calls the entries in key order and returns the first failure without stopping at it. The caller
// holds the task's lock; it is recursive, so a module may add or remove entries from inside its
// call.
template <class Itf, class Module>
template <class Call>
HRESULT Task::Caller<Itf, Module>::Walk(Call&& call) {
    HRESULT first = S_OK;
    for (next = 0; next < entries.size();) {
        // Next moves on before the call, so a module that removes its own entry is counted as
        // passed and its successor is not skipped.
        CallerEntry* e = entries[next++];
        HRESULT hr = call(static_cast<Module*>(e->itf), static_cast<Itf*>(this), e->context);
        if (QX_FAILED(hr) && first == S_OK) first = hr;
    }
    // Outside a walk next is 0, so adding and removing leave it alone.
    next = 0;
    return first;
}

// Runs inputs, then cyclic updates, then outputs under one lock. A failure in one phase does not
// skip the later ones. The cycle count and time advance only at the end, so all modules of a cycle
// see the same values.
HRESULT Task::RunCycle() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    HRESULT first = io_.Walk([this](IQxIoCyclic* m, IQxUnknown* caller, QxCallerContext c) {
        return m->InputUpdate(this, caller, 0, c);
    });
    HRESULT hr = cyclic_.Walk([this](IQxCyclic* m, IQxUnknown* caller, QxCallerContext c) {
        return m->CycleUpdate(this, caller, c);
    });
    if (first == S_OK) first = hr;
    hr = io_.Walk([this](IQxIoCyclic* m, IQxUnknown* caller, QxCallerContext c) {
        uint32_t state = 0;
        return m->OutputUpdate(this, caller, &state, c);
    });
    if (first == S_OK) first = hr;
    ++cycles_;
    time_ += cycleTime_;
    return first;
}

void Task::DropModules() {
    std::vector<IQxUnknown*> gone;
    {
        // Both lists are dropped under one lock, so no cycle on another thread runs between the
        // two.
        std::lock_guard<std::recursive_mutex> lock(mu_);
        cyclic_.DropAll(&gone);
        io_.DropAll(&gone);
    }
    // A module's last reference may go here: it must find the task unlocked.
    for (IQxUnknown* m : gone) m->Release();
}

// Counts entries, so a module listed twice counts as two. It waits while another thread runs a
// cycle.
size_t Task::CyclicModules() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return cyclic_.entries.size();
}

size_t Task::IoModules() const {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    return io_.entries.size();
}

}  // namespace qxtest
