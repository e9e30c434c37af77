/*
 * Calls methods of registered objects from binary method records and flat input and output
 * buffers. CallMethod gets the function from the registry, locates the parameter records, lays
 * each parameter over its place in the buffers, makes the call through registers or a stack image,
 * and finally closes gaps in the output. The registry guards its table with one lock, held for
 * lookups and changes but not while a method or an owner's callback runs. The functions at the end
 * walk a data-type entry to its GUID, method records and attributes, checking each step against
 * the entry's own length.
 */
#include "framework/protocol/kepmethodcall.h"

#include <cstring>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepsymbolrules.h"
#include "framework/qxmem.h"

#if defined(__x86_64__)
#include <ffi.h>
#endif

#if defined(__i386__)
// The slot array is always 64 bits per argument; kinds tells how each one is to be passed.
extern "C" uint64_t KepCallBySlots32(void* function, uint32_t count, const uint64_t* slots,
                                     const uint32_t* kinds) noexcept;
#endif

#if defined(__x86_64__)
namespace {
// Word and wide kinds both become a 64-bit integer here, since an integer argument takes a full
// register or stack place on this processor anyway.
ffi_type* FfiType(uint32_t kind) noexcept {
    switch (kind) {
        case KEP_SLOT_DOUBLE: return &ffi_type_double;
        case KEP_SLOT_FLOAT: return &ffi_type_float;
        default: return &ffi_type_uint64;
    }
}
}  // namespace
#endif

// Both arrays need count + 1 elements: kinds[count] gives the kind of the return value, and on
// x86_64 slots[count] receives a floating-point result. Such a result is stored as a double even
// when the function returns a float, and *result is then 0.
uint32_t CallByRegisters(void* function, uint32_t count, uint64_t* slots, const uint32_t* kinds,
                         uint64_t* result) noexcept {
#if defined(__x86_64__)
    constexpr uint32_t kOnStack = 16;
    ffi_type* localTypes[kOnStack];
    void* localValues[kOnStack];
    ffi_type** types = localTypes;
    void** values = localValues;
    void* block = nullptr;
    if (count > kOnStack) {
        // One block holds two pointer arrays of count elements each, types first and values behind
        // them. Up to 16 arguments the local arrays do and nothing is allocated.
        block = MemAlloc(static_cast<size_t>(count) * 2 * sizeof(void*));
        if (!block) return KEPERR_NOMEMORY;
        types = static_cast<ffi_type**>(block);
        values = reinterpret_cast<void**>(types + count);
    }
    for (uint32_t i = 0; i < count; ++i) {
        types[i] = FfiType(kinds[i]);
        // libffi wants the address of each value. For a float it reads the first four bytes of the
        // slot, which is where CallRegisters puts them.
        values[i] = &slots[i];
    }
    const uint32_t returned = kinds[count];
    ffi_cif cif;
    // Stays the answer if libffi rejects the signature; the function is then not called.
    uint32_t code = KEPERR_INVALIDPARM;
    if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, count, FfiType(returned), types) == FFI_OK) {
        union {
            // libffi writes small integer results widened to ffi_arg, so the buffer must not be
            // narrower than that.
            ffi_arg integer;
            double real;
            float single;
        } answer{};
        ffi_call(&cif, FFI_FN(function), &answer, values);
        *result = 0;
        if (returned == KEP_SLOT_DOUBLE || returned == KEP_SLOT_FLOAT) {
            const double real = returned == KEP_SLOT_FLOAT ? double{answer.single} : answer.real;
            std::memcpy(&slots[count], &real, 8);
        } else {
            *result = answer.integer;
        }
        code = 0;
    }
    if (block) MemFree(block);
    return code;
#elif defined(__i386__)
    *result = KepCallBySlots32(function, count, slots, kinds);
    return 0;
#else
#error "no call trampolines for this processor"
#endif
}

// ---- registry ----

KepMethodRegistry::~KepMethodRegistry() {
    // Runs without the lock, so no other thread may still be using the registry.
    for (uint32_t i = 0; i < count_; ++i) MemFree(entries_[i].methods);
    MemFree(entries_);
}

// The caller must hold lock_. The pointer is valid only until the lock is released, because
// Register can move the table and Unregister can overwrite an entry.
const KepMethodRegistry::Entry* KepMethodRegistry::FindLocked(const void* object) const noexcept {
    if (!object) return nullptr;
    for (uint32_t i = 0; i < count_; ++i) {
        if (entries_[i].object == object) return &entries_[i];
    }
    return nullptr;
}

// Copies the method table, so the caller's description.methods need not outlive the call.
// Registering an object again replaces its entry, so there is at most one entry per object. On
// failure the registry is unchanged.
uint32_t KepMethodRegistry::Register(void* object, const KepMethodObject& description) noexcept {
    if (!object || (description.count && !description.methods)) return KEPERR_INVALIDPARM;
    const size_t bytes = static_cast<size_t>(description.count) * sizeof(KepKnownMethod);
    // At least one byte is requested, so that a null result means lack of memory and not an empty
    // table.
    KepKnownMethod* methods = static_cast<KepKnownMethod*>(MemAlloc(bytes ? bytes : 1));
    if (!methods) return KEPERR_NOMEMORY;
    if (bytes) std::memcpy(methods, description.methods, bytes);
    // Prepared in full before the lock is taken, which leaves only the table change inside it.
    const Entry entry{object, methods, description.count, description.lookup, description.release,
                      description.adjustment};
    CLockScope<CCritSec> hold(lock_);
    if (Entry* existing = const_cast<Entry*>(FindLocked(object))) {
        MemFree(existing->methods);
        *existing = entry;
        return 0;
    }
    if (count_ == capacity_) {
        // Capacity goes 8, 16, 32 and so on. The old table is given up only after the new one
        // exists and has been filled.
        const uint32_t grown = capacity_ ? capacity_ * 2 : 8;
        Entry* larger = static_cast<Entry*>(MemAlloc(static_cast<size_t>(grown) * sizeof(Entry)));
        if (!larger) {
            MemFree(methods);
            return KEPERR_NOMEMORY;
        }
        if (count_) std::memcpy(larger, entries_, static_cast<size_t>(count_) * sizeof(Entry));
        MemFree(entries_);
        entries_ = larger;
        capacity_ = grown;
    }
    entries_[count_++] = entry;
    return 0;
}

// The last entry moves into the freed place, so the table has no gaps but also no lasting order.
// An unknown object is ignored.
void KepMethodRegistry::Unregister(void* object) noexcept {
    CLockScope<CCritSec> hold(lock_);
    Entry* found = const_cast<Entry*>(FindLocked(object));
    if (!found) return;
    MemFree(found->methods);
    *found = entries_[--count_];
}

bool KepMethodRegistry::Contains(const void* object) const noexcept {
    CLockScope<CCritSec> hold(lock_);
    return FindLocked(object) != nullptr;
}

// Separate codes tell an unregistered object (KEPERR_INVALIDACCESS) from a method number it does
// not offer (KEPERR_INVALIDSTATE). An entry with a null function counts as not offered.
uint32_t KepMethodRegistry::Function(const void* object, uint32_t number, void** function) const noexcept {
    *function = nullptr;
    CLockScope<CCritSec> hold(lock_);
    const Entry* entry = FindLocked(object);
    if (!entry) return KEPERR_INVALIDACCESS;
    for (uint32_t i = 0; i < entry->count; ++i) {
        if (entry->methods[i].number == number && entry->methods[i].function) {
            *function = entry->methods[i].function;
            return 0;
        }
    }
    return KEPERR_INVALIDSTATE;
}

intptr_t KepMethodRegistry::Adjustment(const void* object) const noexcept {
    CLockScope<CCritSec> hold(lock_);
    const Entry* entry = FindLocked(object);
    return entry ? entry->adjustment : 0;
}

// Asks the object's owner for another interface and hands it out only if that interface is
// registered itself, since calls on it go through this registry as well.
uint32_t KepMethodRegistry::QueryInterface(void* object, const GUID& iid, void** out) const noexcept {
    *out = nullptr;
    // Copied out under the lock and called after it, so the owner's code does not run while the
    // registry is locked.
    KepInterfaceLookup lookup = nullptr;
    KepInterfaceRelease release = nullptr;
    {
        CLockScope<CCritSec> hold(lock_);
        const Entry* entry = FindLocked(object);
        if (!entry) return KEPERR_INVALIDACCESS;
        lookup = entry->lookup;
        release = entry->release;
    }
    void* itf = nullptr;
    if (!lookup || lookup(object, iid, &itf) < 0 || !itf) return KEPERR_NOINTERFACE;
    // Contains takes the lock itself, one more reason the scope above must have ended.
    if (!Contains(itf)) {
        // Not callable: handed back through the owner that gave it.
        if (release) release(itf);
        return KEPERR_INVALIDACCESS;
    }
    *out = itf;
    return 0;
}

void KepMethodRegistry::ReleaseInterface(void* itf) const noexcept {
    KepInterfaceRelease release = nullptr;
    {
        CLockScope<CCritSec> hold(lock_);
        const Entry* entry = FindLocked(itf);
        // An interface of an unregistered object: its release is not ours to call.
        if (entry) release = entry->release;
    }
    if (release) release(itf);
}

// ---- CallMethod ----

namespace {

// One parameter as it lies in the buffers. in and out are null where there is no such place, and
// the later steps choose their treatment by that. The all-zero state is the valid start, which
// CallMethod sets up with memset.
struct ArgSlot {
    uint8_t* in;      // where the value lies
    uint8_t* out;     // its place in the answer
    uint64_t outOffset;
    uint64_t imageAt;
    uint32_t size;
    uint32_t align;
    uint8_t byRef;
    uint8_t isFloat;
};

uint32_t U32(const uint8_t* p) { return KepEntryU32(p); }
uint16_t U16(const uint8_t* p) { return KepEntryU16(p); }

bool IsFloatType(uint32_t typeId) { return typeId == 4 || typeId == 5; }

bool IsTextGuid(const uint8_t* guid) {
    const GUID text = KepBaseTypeGuid(0x1A);
    return std::memcmp(guid, &text, sizeof text) == 0;
}

// The parameter records of a method record, each checked to lie inside it.
uint32_t ParamRecords(const uint8_t* record, uint32_t recordLength, uint32_t count, const uint8_t** params) {
    // The fixed head is followed by three texts whose lengths stand at 48, 50 and 52, each with a
    // terminating zero. Lengths 3, 0 and 0 put the first parameter at head + 6.
    uint64_t at = uint64_t(kKepMethodHead) + U16(record + 48) + 1 + U16(record + 50) + 1 + U16(record + 52) + 1;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + kKepParamHead > recordLength) return KEPERR_NOTFOUND;
        const uint32_t length = U32(record + at);
        // The lower bound ensures that the fixed fields read later lie inside the record, and that
        // each step moves forward.
        if (length < kKepParamHead || at + length > recordLength) return KEPERR_NOTFOUND;
        params[i] = record + at;
        at += length;
    }
    return 0;
}

// The element count held by an earlier input parameter.
uint32_t CountValue(const uint8_t* const* params, const ArgSlot* slots, uint32_t index, uint64_t* value) {
    const uint16_t number = U16(params[index] + 40);
    // The number is 1-based, with 0 meaning none. For the parameter at index 2, number 1 refers to
    // parameter 0, while 3 would be the parameter itself and is refused; only earlier slots are
    // filled in when Prepare asks.
    if (number == 0 || number - 1u >= index) return KEPERR_INVALIDPARM;
    const uint32_t from = number - 1u;
    if (!(U32(params[from] + 16) & kKepParamIn) || !slots[from].in) return KEPERR_INVALIDPARM;
    switch (slots[from].size) {
    case 1: case 2: case 4: *value = ReadSizedInteger(slots[from].in, slots[from].size, false); return 0;
    // Only the low 32 bits count, so multiplying by a 32-bit element size cannot overflow 64 bits.
    case 8: *value = uint32_t(ReadSizedInteger(slots[from].in, 8, false)); return 0;
    default: return KEPERR_INVALIDPARM;
    }
}

// Product of k bound pairs {lower, upper}; false when a pair is reversed.
bool BoundProduct(const uint8_t* pairs, uint32_t k, uint64_t* product) {
    // Bounds are inclusive and unsigned: {0, 9} and {1, 3} give 10 * 3 = 30. A pair such as {1, 0}
    // is a valid empty range and gives 0.
    uint64_t total = 1;
    for (uint32_t j = 0; j < k; ++j) {
        const uint64_t lower = U32(pairs + 8 * j), upper = U32(pairs + 8 * j + 4);
        if (upper + 1 < lower) return false;
        total *= upper + 1 - lower;
        // Checked after each factor: a total within 32 bits times a range of at most 2^32 still
        // fits into 64 bits.
        if (total > 0xFFFFFFFFull) return false;
    }
    *product = total;
    return true;
}

// The result of Prepare. slots must have room for twice the parameter count, as each parameter can
// add one entry for its bound pairs. outEnd is where the last output ends.
struct Prepared {
    ArgSlot* slots = nullptr;  // parameters, then bound pairs
    uint32_t boundCount = 0;
    uint64_t outEnd = 0;
};

// Assigns places in parameter order, inputs from the start of the input and outputs behind the
// return value. With a 4-byte return, a 4-byte input holding 3 and an array of 2-byte elements
// counted by it, in and out, the array is 6 bytes: at 4 in the input and at 4 in the output. The
// input must then be 10 bytes, and outEnd is 10.
uint32_t Prepare(const uint8_t* const* params, uint32_t count, uint8_t* input, uint32_t inputLength,
                 uint8_t* output, uint32_t outputLength, uint32_t returnSize, Prepared& p) {
    uint64_t inPos = 0, outPos = returnSize;
    ArgSlot* bound = p.slots + count;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* rec = params[i];
        const uint32_t flags = U32(rec + 16);
        ArgSlot& s = p.slots[i];
        s.align = U32(rec + 8);
        s.isFloat = IsFloatType(U32(rec + 12));
        uint64_t size = U32(rec + 4);
        if (flags & kKepParamVarSize) {
            s.byRef = 1;
            // The number of bound pairs, 0 to 3. A count parameter takes precedence over them.
            const uint32_t k = (flags >> 4) & 3;
            // Sized by the request and neither read nor answered, it would
            // only make a stack image as large as the peer's count says.
            if ((U16(rec + 40) != 0 || k) && !(flags & (kKepParamIn | kKepParamOut))) return KEPERR_INVALIDPARM;
            if (U16(rec + 40) != 0) {
                uint64_t n = 0;
                if (uint32_t code = CountValue(params, p.slots, i, &n)) return code;
                size *= n;
            } else if (k) {
                if (!input || !output) return KEPERR_INVALIDPARM;
                // The pairs, 8 bytes each, stand in the input directly before the array's data,
                // and in the output likewise when the parameter is answered.
                if (inPos + 8 * k > inputLength) return KEPERR_INVALIDSIZE;
                uint64_t n = 0;
                if (!BoundProduct(input + inPos, k, &n)) return KEPERR_INVALIDSIZE;
                ArgSlot& b = bound[p.boundCount++];
                b.in = input + inPos;
                b.size = 8 * k;
                inPos += 8 * k;
                if (flags & kKepParamOut) {
                    if (outPos + 8 * k > outputLength) return KEPERR_INVALIDSIZE;
                    b.out = output + outPos;
                    b.outOffset = outPos;
                    outPos += 8 * k;
                }
                size *= n;
            } else if (IsTextGuid(rec + 24)) {
                const uint8_t* text = input ? input + inPos : nullptr;
                const void* nul = text ? std::memchr(text, 0, inputLength - inPos) : nullptr;
                if (!nul) return KEPERR_INVALIDSIZE;
                // The terminating zero belongs to the text. The search is limited to the input
                // that is left, so an unterminated text is refused.
                size = static_cast<const uint8_t*>(nul) - text + 1;
            }
        }
        // Later steps keep sizes in 32 bits, so a larger product has to stop here before it is
        // cut.
        if (size > 0xFFFFFFFFull) return KEPERR_INVALIDSIZE;
        s.size = uint32_t(size);
        if (flags & kKepParamIn) {
            if (inPos + size > inputLength) return KEPERR_INVALIDSIZE;
            s.in = input + inPos;
            inPos += size;
        }
        if (flags & kKepParamOut) {
            if (outPos + size > outputLength) return KEPERR_INVALIDSIZE;
            s.out = output + outPos;
            s.outOffset = outPos;
            outPos += size;
            // The callee writes a variable-size output straight into the answer.
            if (s.byRef && !s.in) s.in = s.out;
        }
    }
    // The input must be used up exactly; left-over bytes mean that caller and record disagree
    // about the parameters.
    if (inPos != inputLength) return KEPERR_INVALIDSIZE;
    p.outEnd = outPos;
    return 0;
}

// An address, or a value at the width of its own type.
uint32_t SlotKind(bool byRef, bool isFloat, uint32_t size) {
    // byRef is tested first: an array of floats is still passed as an address, not as a
    // floating-point value.
    if (byRef) return KEP_SLOT_WORD;
    if (isFloat) return size == 4 ? KEP_SLOT_FLOAT : KEP_SLOT_DOUBLE;
    return size > 4 ? KEP_SLOT_WIDE : KEP_SLOT_WORD;
}

// Builds the slot array: the return address if needed, the object, then the parameters. For a
// 12-byte return and two parameters, slots[0] is the output, slots[1] the object, and the
// parameters follow at 2 and 3.
uint32_t CallRegisters(void* function, void* object, const uint8_t* record, uint32_t count, const Prepared& p,
                       uint8_t* output, uint32_t returnSize) {
    // A result over 8 bytes is written by the callee through a leading pointer to the output, so
    // nothing is copied after the call.
    const uint32_t lead = returnSize > 8 ? 2 : 1;
    const uint32_t slotCount = lead + count;
    // Slots and kinds share one block, the 8-byte slots first to keep them aligned. The extra
    // element of each belongs to the return value.
    void* block = MemAlloc((size_t(slotCount) + 1) * (sizeof(uint64_t) + sizeof(uint32_t)));
    if (!block) return KEPERR_NOMEMORY;
    uint64_t* slots = static_cast<uint64_t*>(block);
    uint32_t* kinds = reinterpret_cast<uint32_t*>(slots + slotCount + 1);
    std::memset(block, 0, (size_t(slotCount) + 1) * (sizeof(uint64_t) + sizeof(uint32_t)));
    if (lead == 2) slots[0] = reinterpret_cast<uintptr_t>(output);
    slots[lead - 1] = reinterpret_cast<uintptr_t>(object);
    for (uint32_t i = 0; i < count; ++i) {
        const ArgSlot& s = p.slots[i];
        if (s.byRef) {
            slots[lead + i] = reinterpret_cast<uintptr_t>(s.in);
        } else if (s.in) {
            // The slots were zeroed, so a narrow value is extended with zeros: a 2-byte 0xFFFF
            // arrives as 65535, not as -1.
            std::memcpy(&slots[lead + i], s.in, s.size < 8 ? s.size : 8);
        }
        kinds[lead + i] = SlotKind(s.byRef, s.isFloat, s.size);
    }
    const bool floatReturn = IsFloatType(U32(record + 40));
    kinds[slotCount] = floatReturn ? SlotKind(false, true, returnSize) : KEP_SLOT_WORD;
    uint64_t result = 0;
    uint32_t code = CallByRegisters(function, slotCount, slots, kinds, &result);
    if (code == 0 && returnSize >= 1 && returnSize <= 8) {
        // CallByRegisters delivers floating-point results as a double; copying its first four
        // bytes would not give the float, so it is converted back.
        if (floatReturn && returnSize == 4) {
            double d;
            std::memcpy(&d, &slots[slotCount], 8);
            const float f = static_cast<float>(d);
            std::memcpy(output, &f, 4);
        } else {
            std::memcpy(output, floatReturn ? static_cast<void*>(&slots[slotCount]) : &result, returnSize);
        }
    }
    MemFree(block);
    return code;
}

uint64_t Align(uint64_t offset, uint32_t align) {
    // AlignToElement takes 32 bits, and an offset beyond that would be cut to a small one. Passing
    // it through unchanged lets the size check in CallStackImage reject it.
    return offset > 0xFFFFFFFFull ? offset : AlignToElement(uint32_t(offset), align);
}

// Lays the call out as one memory block: object pointer, inputs, bound pairs, return value, then
// outputs without an input place. After the object, a 2-byte input sits at 8 and a 4-byte one at
// 12; an 8-byte return value goes to 16 and a 4-byte output to 24. The length is then 28, rounded
// to 32.
uint32_t CallStackImage(const KepMethodRegistry& registry, void* function, void* object, const uint8_t* record,
                        uint32_t count, Prepared& p, uint8_t* output, uint32_t returnSize, void* context,
                        bool dereferenced) {
    if (!function || !object) return KEPERR_INVALIDPARM;
    const uint32_t all = count + p.boundCount;
    uint64_t at = 8;
    for (uint32_t i = 0; i < all; ++i) {
        ArgSlot& s = p.slots[i];
        if (!s.in) continue;
        // Bound pairs follow each other without padding; only the parameters proper are aligned. A
        // parameter passed by address takes 8 bytes whatever its size.
        if (i < count) at = Align(at, s.byRef ? 8 : s.align);
        s.imageAt = at;
        at += s.byRef ? 8 : s.size;
    }
    at = Align(at, U32(record + 16));
    const uint64_t returnAt = at;
    at += returnSize;
    for (uint32_t i = 0; i < count; ++i) {
        ArgSlot& s = p.slots[i];
        if (s.in) continue;
        at = Align(at, s.align);
        s.imageAt = at;
        at += s.size;
    }
    // The limit leaves room for adding 15 below without wrapping 32 bits.
    if (at > 0xFFFFFFF0ull) return KEPERR_INVALIDSIZE;
    const uint32_t length = uint32_t(at), rounded = (length + 15u) & ~15u;
    uint8_t* image = static_cast<uint8_t*>(MemAlloc(rounded));
    if (!image) return KEPERR_NOMEMORY;
    // Clears padding, return value and outputs, so whatever the callee leaves unwritten is
    // answered as zero.
    std::memset(image, 0, rounded);
    uintptr_t self = reinterpret_cast<uintptr_t>(object);
    // The adjustment is the owner's word, never read from the object.
    if (dereferenced) self -= static_cast<uintptr_t>(registry.Adjustment(object));
    const uint64_t wide = self;
    // The object pointer takes 8 bytes in the image on 32-bit processors too, hence the widened
    // copy.
    std::memcpy(image, &wide, 8);
    for (uint32_t i = 0; i < all; ++i) {
        const ArgSlot& s = p.slots[i];
        if (!s.in) continue;
        if (s.byRef) {
            const uint64_t address = reinterpret_cast<uintptr_t>(s.in);
            std::memcpy(image + s.imageAt, &address, 8);
        } else {
            std::memcpy(image + s.imageAt, s.in, s.size);
        }
    }
    CallByStackImage(function, image, length, rounded, context);
    if (returnSize) std::memcpy(output, image + returnAt, returnSize);
    for (uint32_t i = 0; i < count; ++i) {
        const ArgSlot& s = p.slots[i];
        // These outputs had no address in the buffers; the callee left them in the image, so they
        // must be copied before it is freed.
        if (!s.in && s.out) std::memcpy(s.out, image + s.imageAt, s.size);
    }
    MemFree(image);
    return 0;
}

// Sizes the outputs again after the call: a variable-size output that came
// out shorter than its place closes the gap.
uint32_t Finish(const uint8_t* const* params, uint32_t count, Prepared& p, uint8_t* output, uint32_t returnSize,
                uint32_t* outputLength) {
    // Bytes removed so far; each later output lies this much before its planned offset. Say an
    // output has 20 bytes at 4, outEnd is 30 and the size is now 12: the 6 bytes from 24 move to
    // 16, shift becomes 8 and the answer is 22 bytes long.
    uint64_t shift = 0;
    uint32_t boundIndex = 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* rec = params[i];
        const uint32_t flags = U32(rec + 16);
        ArgSlot& s = p.slots[i];
        const uint32_t k = (flags >> 4) & 3;
        const ArgSlot* bound = nullptr;
        // Advances under the same condition under which Prepare added a bound entry, and before
        // the checks for outputs. Otherwise a skipped input array would give its bounds to the
        // next one.
        if ((flags & kKepParamVarSize) && U16(rec + 40) == 0 && k) bound = &p.slots[count + boundIndex++];
        if (!(flags & kKepParamOut)) continue;
        if (!(flags & kKepParamVarSize)) continue;
        uint64_t size = U32(rec + 4);
        if (U16(rec + 40) != 0) {
            uint64_t n = 0;
            // Reads the count from the input side, so moving outputs together does not disturb it.
            if (uint32_t code = CountValue(params, p.slots, i, &n)) return code;
            size *= n;
        } else if (bound) {
            uint64_t n = 0;
            if (!BoundProduct(bound->in, k, &n)) return KEPERR_INVALIDSIZE;
            std::memcpy(output + (bound->outOffset - shift), bound->in, bound->size);
            size *= n;
        }
        // A count raised by the callee would run past what was reserved.
        if (size > s.size) return KEPERR_INVALIDSIZE;
        const uint64_t place = s.outOffset - shift;
        if (size < s.size) {
            const uint64_t gap = s.size - size;
            std::memmove(output + place + size, output + place + s.size, (p.outEnd - shift) - (place + s.size));
            shift += gap;
        }
        // The callee was given the address in the input and worked there, so the answer has to be
        // copied from it.
        if ((flags & kKepParamIn) && s.in != s.out) std::memmove(output + place, s.in, size);
    }
    *outputLength = uint32_t(p.outEnd - shift);
    (void)returnSize;
    return 0;
}

}  // namespace

// *outputLength is the room in output on entry and the bytes used on success; on failure it keeps
// its value. The input must lie in writable memory despite its const, because in/out arrays are
// changed in place.
uint32_t CallMethod(const KepMethodRegistry& registry, const uint8_t* record, uint32_t recordLength, void* object,
                    uint32_t inputLength, const void* input, uint32_t* outputLength, void* output,
                    void* callContext, bool dereferenced, bool outputLengthIsReturnSize) noexcept {
    // The record's own length may not exceed the bytes at hand, and the fixed head must be there
    // before its fields are read.
    if (!record || recordLength < kKepMethodHead || U32(record) > recordLength) return KEPERR_NOTFOUND;
    void* function = nullptr;
    if (uint32_t code = registry.Function(object, U32(record + 8), &function)) return code;
    uint32_t returnSize = U32(record + 12);
    // The caller's length replaces the recorded one and takes up the whole output, so a method
    // that also has non-empty output parameters is then refused by Prepare.
    if (outputLengthIsReturnSize && *outputLength != 0) returnSize = *outputLength;
    if (*outputLength < returnSize) return KEPERR_INVALIDSIZE;
    if (inputLength && !input) return KEPERR_INVALIDSIZE;
    const uint32_t count = U16(record + 54);
    uint8_t* out = static_cast<uint8_t*>(output);
    if (count == 0) {
        if (inputLength) return KEPERR_INVALIDSIZE;
    }
    // Records, then argument slots (one per parameter and one per bound-pair parameter).
    const size_t bytes = size_t(count) * (sizeof(const uint8_t*) + 2 * sizeof(ArgSlot)) + sizeof(ArgSlot);
    void* block = MemAlloc(bytes);
    if (!block) return KEPERR_NOMEMORY;
    std::memset(block, 0, bytes);
    const uint8_t** params = static_cast<const uint8_t**>(block);
    Prepared p;
    p.slots = reinterpret_cast<ArgSlot*>(static_cast<uint8_t*>(block) + size_t(count) * sizeof(const uint8_t*));
    uint8_t* in = static_cast<uint8_t*>(const_cast<void*>(input));
    uint32_t code = ParamRecords(record, recordLength, count, params);
    if (code == 0) code = Prepare(params, count, in, inputLength, out, *outputLength, returnSize, p);
    // Only now is outEnd known to fit into the output. Outputs the callee does not write are thus
    // answered as zeros instead of old buffer content.
    if (code == 0 && p.outEnd > returnSize) std::memset(out + returnSize, 0, p.outEnd - returnSize);
    if (code == 0) {
        code = (U32(record + 44) & kKepMethodStackImage)
                   ? CallStackImage(registry, function, object, record, count, p, out, returnSize, callContext,
                                    dereferenced)
                   : CallRegisters(function, object, record, count, p, out, returnSize);
    }
    // Has to wait for the call, since it sizes the arrays by the counts and bounds as they stand
    // afterwards.
    if (code == 0) code = Finish(params, count, p, out, returnSize, outputLength);
    MemFree(block);
    return code;
}

// ---- areas of a data-type entry ----

namespace {

// Behind the texts, dimensions and sub-items: where the GUID would start.
// Null when the entry's own length says the walk left it.
const uint8_t* TypeAreasStart(const uint8_t* type, const uint8_t** end) noexcept {
    // This length is the limit for the whole walk. The caller must make sure that the 42-byte head
    // and as many bytes as stated here can be read.
    const uint32_t length = U32(type);
    *end = type + length;
    // Three texts with their terminating zeros follow the head: lengths 3, 5 and 0 lead to 42 + 4
    // + 6 + 1 = 53. Each dimension then adds 8 bytes.
    uint64_t at = 42 + uint64_t{U16(type + 32)} + 1 + U16(type + 34) + 1 + U16(type + 36) + 1;
    at += uint64_t{U16(type + 38)} * 8;
    for (uint16_t i = 0, n = U16(type + 40); i < n; ++i) {
        if (at + 4 > length) return nullptr;
        const uint32_t item = U32(type + at);
        // Each sub-item starts with its own length; a zero would leave the walk standing on the
        // same item.
        if (item == 0) return nullptr;
        at += item;
    }
    return at <= length ? type + at : nullptr;
}

// Behind the GUID and the copy mask: where the method area would start.
const uint8_t* MethodAreaStart(const uint8_t* type, const uint8_t** end) noexcept {
    const uint8_t* at = type ? TypeAreasStart(type, end) : nullptr;
    if (!at) return nullptr;
    const uint32_t flags = U32(type + 28);
    // Both areas are optional and marked by flags: 16 bytes for the GUID, and the number of bytes
    // given at 16 for the copy mask.
    uint64_t skip = (flags & 0x80) ? 16 : 0;
    if (flags & 0x200) skip += U32(type + 16);
    // Compared as a distance, so no pointer beyond the end of the entry is formed.
    return uint64_t(*end - at) < skip ? nullptr : at + skip;
}

}  // namespace

// On false, *guid is not written.
bool KepTypeGuid(const uint8_t* type, GUID* guid) noexcept {
    const uint8_t* end = nullptr;
    const uint8_t* at = type ? TypeAreasStart(type, &end) : nullptr;
    if (!at || !(U32(type + 28) & 0x80) || end - at < 16) return false;
    std::memcpy(guid, at, 16);
    return true;
}

// Delivers the count and the position behind it, without checking the records themselves;
// KepTypeMethod does that while walking. Without a method area the result is null and 0.
void KepTypeMethods(const uint8_t* type, const uint8_t** first, uint16_t* count) noexcept {
    *first = nullptr;
    *count = 0;
    const uint8_t* end = nullptr;
    const uint8_t* at = MethodAreaStart(type, &end);
    if (!at || !(U32(type + 28) & 0x800) || end - at < 2) return;
    *count = U16(at);
    *first = at + 2;
}

const uint8_t* KepTypeMethod(const uint8_t* type, uint16_t index, uint32_t* length) noexcept {
    const uint8_t* at = nullptr;
    uint16_t count = 0;
    KepTypeMethods(type, &at, &count);
    // A null type also ends here, since its count is 0, before its length is read below.
    if (index >= count) return nullptr;
    const uint8_t* end = type + U32(type);
    // Records differ in length, so reaching one means stepping over all before it. No end
    // condition is needed, as index is below count.
    for (uint16_t i = 0;; ++i) {
        if (end - at < 4) return nullptr;
        const uint32_t record = U32(at);
        if (record < 4 || uint64_t(end - at) < record) return nullptr;
        if (i == index) {
            *length = record;
            return at;
        }
        at += record;
    }
}

// Returns the area including its leading count, with its size in *bytes. If an attribute runs past
// the entry, the result is null and *bytes stays 0.
const uint8_t* KepTypeAttributes(const uint8_t* type, uint32_t* bytes) noexcept {
    *bytes = 0;
    const uint8_t* end = nullptr;
    const uint8_t* at = MethodAreaStart(type, &end);
    const uint32_t flags = at ? U32(type + 28) : 0;
    if (!(flags & 0x1000)) return nullptr;
    if (flags & 0x800) {
        // Behind the last method record.
        uint16_t methods = 0;
        KepTypeMethods(type, &at, &methods);
        uint32_t length = 0;
        // With an empty method area, the attributes start directly behind its count, which is
        // where at already points.
        const uint8_t* last = methods ? KepTypeMethod(type, uint16_t(methods - 1), &length) : at;
        if (!last) return nullptr;
        at = last + length;
    }
    if (end - at < 2) return nullptr;
    const uint8_t* area = at;
    const uint16_t count = U16(at);
    at += 2;
    for (uint16_t i = 0; i < count; ++i) {
        if (end - at < 2) return nullptr;
        // Two length bytes, then both parts with one more byte each: lengths 4 and 2 take 2 + 5 +
        // 3 = 10 bytes.
        const size_t one = size_t{2} + at[0] + 1 + at[1] + 1;
        if (size_t(end - at) < one) return nullptr;
        at += one;
    }
    *bytes = uint32_t(at - area);
    return area;
}
