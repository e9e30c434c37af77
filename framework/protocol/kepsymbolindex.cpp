/*
 * Turns a run of symbol entries into an array of slots sorted by name, so that a symbol can be
 * looked up without walking the entries. Build fills and sorts the array; Find asks Exact for the
 * whole text first and then for leading parts of it. The slots point into the entry area, which
 * therefore has to outlive them, and a further Build or a Clear ends the life of slot pointers
 * handed out before.
 */
#include "framework/protocol/kepsymbolindex.h"

#include <algorithm>
#include <cstring>

#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolrules.h"
#include "framework/protocol/keptypeindex.h"
#include "framework/qxmem.h"

namespace {

const char* NameOf(const uint8_t* e) noexcept { return reinterpret_cast<const char*>(e + KEP_SYMBOL_HEAD_BYTES); }
uint16_t NameLength(const uint8_t* e) noexcept { return KepEntryU16(e + 24); }


}  // namespace

KepSymbolIndex::~KepSymbolIndex() { Clear(); }

void KepSymbolIndex::Clear() noexcept {
    MemFree(slots_);
    slots_ = nullptr;
    count_ = 0;
}

// The old slots go first, so a failed allocation leaves an empty index, not the previous one.
bool KepSymbolIndex::Build(const uint8_t* area, uint32_t count, const KepDatatypeIndex* types) noexcept {
    Clear();
    if (count == 0) return true;
    auto* slots = static_cast<KepSymbolSlot*>(MemAlloc(QxArrayBytes(count, sizeof(KepSymbolSlot))));
    if (!slots) return false;
    const uint8_t* at = area;
    for (uint32_t i = 0; i < count; ++i, at += KepEntryU32(at)) {
        // The type name follows the name and its NUL.
        const char* typeName = NameOf(at) + NameLength(at) + 1;
        const uint8_t* type = types ? types->Find(typeName, KepEntryU16(at + 26)) : nullptr;
        slots[i] = KepSymbolSlot{at, type, 0, 0, nullptr, nullptr};
    }
    std::sort(slots, slots + count, [](const KepSymbolSlot& a, const KepSymbolSlot& b) {
        return KepCompareNames(NameOf(a.entry), NameLength(a.entry), NameOf(b.entry), NameLength(b.entry)) < 0;
    });
    slots_ = slots;
    count_ = count;
    return true;
}

KepSymbolSlot* KepSymbolIndex::Exact(const char* name, size_t length) const noexcept {
    const uint32_t i = KepFindByName(count_, name, length, [&](uint32_t k, size_t* n) {
        *n = NameLength(slots_[k].entry);
        return NameOf(slots_[k].entry);
    });
    return i < count_ ? &slots_[i] : nullptr;
}

KepSymbolSlot* KepSymbolIndex::Find(const char* name, size_t length, bool prefixAllowed, size_t* used) const noexcept {
    if (!name) return nullptr;
    if (KepSymbolSlot* slot = Exact(name, length)) {
        if (used) *used = length;
        return slot;
    }
    if (!prefixAllowed) return nullptr;
    for (size_t i = 1; i < length; ++i) {
        // strchr would also match the NUL that ends its list, so a NUL in the text is skipped
        // first. For "Main.arr[3]" the tries are "Main", then "Main.arr".
        if (name[i] == '\0' || !std::strchr(".[^#<", name[i])) continue;
        if (KepSymbolSlot* slot = Exact(name, i)) {
            if (used) *used = i;
            return slot;
        }
    }
    return nullptr;
}
