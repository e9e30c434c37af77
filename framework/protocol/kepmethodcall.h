// Method calls on objects behind symbols. Only objects that their owner
// registered are called, and only the methods it named by number: a record
// that came with a download chooses a method number, never an address.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/osservices.h"
#include "framework/qxhost.h"

// How the callee takes a register-form slot: each at its own width, whatever
// the processor (a 32-bit stack gives a word 4 bytes and the others their own).
enum KepSlotKind : uint32_t {
    KEP_SLOT_WORD = 0,    // an integer or an address of at most a machine word
    KEP_SLOT_DOUBLE = 1,  // an 8-byte float
    KEP_SLOT_FLOAT = 2,   // a 4-byte float, in the slot's first 4 bytes
    KEP_SLOT_WIDE = 3,    // an 8-byte integer
};

// The two trampolines. Register form: one 8-byte slot per argument, a kind
// per slot and one for the return value at index count (a float or double
// result is stored into slots[count] as a double). 0 or KEPERR_NOMEMORY;
// *result is the callee's integer result.
uint32_t CallByRegisters(void* function, uint32_t count, uint64_t* slots, const uint32_t* kinds,
                         uint64_t* result) noexcept;
// Stack-image form: the image lies where the callee's stack arguments lie;
// what the callee changed there comes back into the image.
extern "C" uint64_t CallByStackImage(void* function, void* image, uint32_t length, uint32_t roundedLength,
                                     void* context) noexcept;

// Interface look-up of a registered object: 0 and *out, or a negative result.
using KepInterfaceLookup = int32_t (*)(void* object, const GUID& iid, void** out) noexcept;
using KepInterfaceRelease = void (*)(void* itf) noexcept;

struct KepKnownMethod {
    uint32_t number;
    void* function;
};

// What the owner tells the server about an object it may call.
struct KepMethodObject {
    const KepKnownMethod* methods = nullptr;
    uint32_t count = 0;
    KepInterfaceLookup lookup = nullptr;
    KepInterfaceRelease release = nullptr;
    // Taken from the object in the stack-image form when it was reached through a pointer.
    intptr_t adjustment = 0;
};

class KepMethodRegistry {
public:
    KepMethodRegistry() = default;
    ~KepMethodRegistry();
    KepMethodRegistry(const KepMethodRegistry&) = delete;
    KepMethodRegistry& operator=(const KepMethodRegistry&) = delete;

    // Copies the method table; registering an object again replaces it.
    // 0, KEPERR_NOMEMORY, or KEPERR_INVALIDPARM for a null object.
    uint32_t Register(void* object, const KepMethodObject& description) noexcept;
    void Unregister(void* object) noexcept;
    bool Contains(const void* object) const noexcept;
    // KEPERR_INVALIDACCESS (null or unregistered object), KEPERR_INVALIDSTATE (unknown number).
    uint32_t Function(const void* object, uint32_t number, void** function) const noexcept;
    // 0 for an unregistered object.
    intptr_t Adjustment(const void* object) const noexcept;
    // The interface must itself be registered (else it is released and
    // KEPERR_INVALIDACCESS); no look-up or a negative answer: KEPERR_NOINTERFACE.
    uint32_t QueryInterface(void* object, const GUID& iid, void** out) const noexcept;
    void ReleaseInterface(void* itf) const noexcept;

private:
    struct Entry {
        void* object;
        KepKnownMethod* methods;
        uint32_t count;
        KepInterfaceLookup lookup;
        KepInterfaceRelease release;
        intptr_t adjustment;
    };
    const Entry* FindLocked(const void* object) const noexcept;

    mutable CCritSec lock_;
    Entry* entries_ = nullptr;
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

// Method record and parameter record fields that the server reads.
constexpr uint32_t kKepMethodHead = 56;
constexpr uint32_t kKepParamHead = 48;
constexpr uint32_t kKepMethodStackImage = 0x1;
constexpr uint32_t kKepMethodUnlocked = 0x2;
constexpr uint32_t kKepParamIn = 0x1;
constexpr uint32_t kKepParamOut = 0x2;
constexpr uint32_t kKepParamVarSize = 0x4;

// Calls the method that record (recordLength bytes) describes on object.
// The input bytes are its parameters; *outputLength (in: the room in output)
// becomes its return value's size plus its output parameters' bytes.
// 0 or a protocol code.
uint32_t CallMethod(const KepMethodRegistry& registry, const uint8_t* record, uint32_t recordLength, void* object,
                    uint32_t inputLength, const void* input, uint32_t* outputLength, void* output,
                    void* callContext, bool dereferenced, bool outputLengthIsReturnSize) noexcept;

// Areas of a data-type entry (already checked against its length) that a
// call needs: its type GUID (false when it has none) and its method records
// (count 0 when it has none).
bool KepTypeGuid(const uint8_t* type, GUID* guid) noexcept;
void KepTypeMethods(const uint8_t* type, const uint8_t** first, uint16_t* count) noexcept;
// The index-th method record of a type (its length in *length), or null.
const uint8_t* KepTypeMethod(const uint8_t* type, uint16_t index, uint32_t* length) noexcept;
// The attribute area of a type (its u16 count first) and its byte length;
// null when it has none or the area leaves the entry.
const uint8_t* KepTypeAttributes(const uint8_t* type, uint32_t* bytes) noexcept;
