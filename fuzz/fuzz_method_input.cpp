// Arbitrary bytes as the input of every registered test method, with two
// sizes of answer: a call either refuses or stays inside its input and its
// answer (both exact-size blocks), and a success never reports more output
// than there was room for. The callees only note what they were given, or
// write what their parameters allow.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepmethodcall.h"
#include "framework/protocol/kepsymboldesc.h"

namespace {

// Aborting makes a broken rule a crash the fuzzer records; unlike assert, it also works with
// NDEBUG.
void Check(bool ok) {
    if (!ok) std::abort();
}

volatile uintptr_t g_noted;

uint32_t ReturnWord(void*) { return 0x11223344; }
// With the object pointer this takes seven arguments, one more than System V x64 has integer
// registers, so f arrives on the stack.
uintptr_t SixWords(void*, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e, uintptr_t f) {
    return a ^ b ^ c ^ d ^ e ^ f;
}
// Mixes an integer and a double, which System V x64 passes in different register classes.
double HalfOf(void*, uint32_t, double d) { return d / 2; }
// The count parameter is 2 bytes: exactly count elements were reserved.
uintptr_t FillCounted(void*, uint16_t count, uint32_t* elements) {
    for (uint32_t i = 0; i < count; ++i) elements[i] = i;
    return count;
}
// Reads up to a NUL, so the call must have made sure that one lies inside the input.
uintptr_t TextLength(void*, const char* text) { return std::strlen(text); }
// Keeps only the address and never reads through it; the volatile store keeps the parameter in
// use.
uintptr_t NoteBounded(void*, const uint16_t* elements) {
    g_noted = reinterpret_cast<uintptr_t>(elements);
    return 0;
}
// The 16-byte result is written through out, which comes before the object pointer; only the low
// byte of a is used.
void SixteenBytes(uint8_t* out, void*, uint32_t a) { std::memset(out, static_cast<int>(a), 16); }

// 24 bytes without padding: over 16, so System V x64 passes it by value on the stack.
struct Image {
    uint64_t object;
    uint32_t a;
    uint32_t b;
    uint32_t ret;
    uint32_t out;
};
// The image is the callee's argument area: the address sanitizer must not move it.
__attribute__((no_sanitize("address"))) uint32_t FromImage(Image image) {
    // Without volatile the compiler could drop this store, as nothing here reads it back. With a =
    // 2 and b = 3 it leaves 5 in the argument area.
    volatile uint32_t* out = &image.out;
    *out = image.a + image.b;
    return 0;
}

struct Param {
    uint32_t size, align, type, flags;
    uint16_t countParam;
    GUID guid;
};

// Builds one method entry as bytes: a zeroed head with the one-letter name 'm', then one entry per
// parameter. Fields not set here stay zero.
std::vector<uint8_t> Record(uint32_t number, uint32_t returnSize, uint32_t returnType, uint32_t methodFlags,
                            std::vector<Param> params) {
    std::vector<uint8_t> r(kKepMethodHead + 4, 0);
    // Copies the low n bytes of x, which relies on a little-endian host; n may be at most 4.
    auto put = [](std::vector<uint8_t>& v, size_t at, uint32_t x, size_t n) { std::memcpy(&v[at], &x, n); };
    put(r, 8, number, 4);
    put(r, 12, returnSize, 4);
    put(r, 16, 4, 4);
    put(r, 40, returnType, 4);
    put(r, 44, methodFlags, 4);
    put(r, 48, 1, 2);
    put(r, 54, static_cast<uint32_t>(params.size()), 2);
    r[kKepMethodHead] = 'm';
    for (const Param& p : params) {
        std::vector<uint8_t> q(kKepParamHead + 3, 0);
        put(q, 0, static_cast<uint32_t>(q.size()), 4);
        put(q, 4, p.size, 4);
        put(q, 8, p.align, 4);
        put(q, 12, p.type, 4);
        put(q, 16, p.flags, 4);
        std::memcpy(&q[24], &p.guid, 16);
        put(q, 40, p.countParam, 2);
        put(q, 42, 1, 2);
        q[kKepParamHead] = 'p';
        r.insert(r.end(), q.begin(), q.end());
    }
    // Written last, because each parameter appended above makes the entry longer.
    put(r, 0, static_cast<uint32_t>(r.size()), 4);
    return r;
}

struct Setup {
    Setup() {
        // Static, so the array outlives the constructor even if the registry keeps the pointer.
        static const KepKnownMethod methods[] = {
            {1, reinterpret_cast<void*>(&ReturnWord)},  {2, reinterpret_cast<void*>(&SixWords)},
            {3, reinterpret_cast<void*>(&HalfOf)},      {4, reinterpret_cast<void*>(&FillCounted)},
            {5, reinterpret_cast<void*>(&TextLength)},  {6, reinterpret_cast<void*>(&NoteBounded)},
            {7, reinterpret_cast<void*>(&SixteenBytes)}, {8, reinterpret_cast<void*>(&FromImage)},
        };
        KepMethodObject d;
        d.methods = methods;
        d.count = 8;
        d.adjustment = 8;
        Check(registry.Register(&object, d) == 0);
        const uint32_t in = kKepParamIn, out = kKepParamOut, var = kKepParamVarSize;
        const GUID text = KepBaseTypeGuid(0x1A);
        const Param word{4, 4, 7, in, 0, {}};
        // Sizes and types must match the callees' real signatures, since the call is built from
        // them. Number 6 appears twice, differing only in the flag bits from bit 4 up.
        records = {
            Record(1, 4, 7, 0, {}),
            Record(2, 8, 7, 0, {word, word, word, word, word, {8, 8, 7, in, 0, {}}}),
            Record(3, 8, 5, 0, {word, {8, 8, 5, in, 0, {}}}),
            Record(4, 4, 7, 0, {{2, 2, 3, in, 0, {}}, {4, 4, 7, out | var, 1, {}}}),
            Record(5, 4, 7, 0, {{1, 1, 0x1A, in | var, 0, text}}),
            Record(6, 0, 0, 0, {{2, 2, 3, in | out | var | (1u << 4), 0, {}}}),
            Record(6, 0, 0, 0, {{2, 2, 3, in | out | var | (2u << 4), 0, {}}}),
            Record(7, 16, 0, 0, {word}),
            Record(8, 4, 7, kKepMethodStackImage, {word, word, {4, 4, 7, out, 0, {}}}),
            Record(9, 4, 7, 0, {}),  // not registered: refused
        };
    }
    void* table[4] = {};
    // Its first word points to a table, as in an object with virtual methods. The registry is
    // given this address, so a Setup must not be copied or moved.
    struct {
        void** table;
    } object{table};
    KepMethodRegistry registry;
    std::vector<std::vector<uint8_t>> records;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size < 2 || size > 4096) return 0;
    // Two bytes steer the run: bytes 0x2C, 0x01 give a room of 44 + 256 = 300, and the range is 0
    // to 511. Bit 1 of the second byte becomes a flag of the call.
    const uint32_t rooms[2] = {static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1] & 1) << 8), 64};
    const uint32_t inputLength = static_cast<uint32_t>(size - 2);
    for (const auto& record : setup.records) {
        for (uint32_t room : rooms) {
            // Fresh heap blocks for each call let the address sanitizer catch a step past either
            // end, and keep one call's writes from the next. An empty block is passed as null.
            uint8_t* input = static_cast<uint8_t*>(std::malloc(inputLength ? inputLength : 1));
            if (inputLength) std::memcpy(input, data + 2, inputLength);
            uint8_t* output = static_cast<uint8_t*>(std::malloc(room ? room : 1));
            uint32_t length = room;
            const uint32_t code = CallMethod(setup.registry, record.data(), static_cast<uint32_t>(record.size()),
                                             &setup.object, inputLength, inputLength ? input : nullptr, &length,
                                             room ? output : nullptr, nullptr, (data[1] & 2) != 0, false);
            // length goes in as the room and comes back as the output size; after a refusal it is
            // not looked at.
            if (code == 0) Check(length <= room);
            std::free(output);
            std::free(input);
        }
    }
    return 0;
}
