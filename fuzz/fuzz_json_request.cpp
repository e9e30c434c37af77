// A client's JSON request (the write data of a read-write on the JSON index
// group) against a server holding a small table: MAIN.arr, MAIN.b (a bit),
// MAIN.d, MAIN.i16, MAIN.st, MAIN.x3, MAIN.t, MAIN.p (POINTER TO ST) and
// MAIN.r (REFERENCE TO ST) holding MAIN.st's address, and MAIN.bits (bit
// members f0, f7, f9 beside an INT w at byte 2), each with guard bytes in
// front of and behind it. Whatever the text, the guards stay; a request
// object (the root one, or one of a root array) is written as it ends, so a
// refused text changes no symbol unless it ended such an object.
#include <rapidjson/reader.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/qxmem.h"
#include "testhost/keptestserver.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

constexpr uint32_t kGroup = 0x4020;
constexpr uint8_t kGuard = 0xA5;
constexpr uint32_t kSlot = 32;  // each symbol at the start of its own 32 bytes, guards after it

struct Fixture {
    CKepAddBaseDatatype intType{"INT", 2, 2, 2, nullptr, 0, nullptr};
    CKepAddBaseDatatype boolType{"BOOL", 1, 33, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype dint{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    CKepAddBaseDatatype lreal{"LREAL", 8, 5, 5, nullptr, 0, nullptr};
    GUID x3Guid{0x52, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    GUID stGuid{0x51, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    CKepAddBaseDatatype x3{"X3", 3, 99, 0, &x3Guid, 0, nullptr};
    CKepAddBaseDatatype dt{"DATE_AND_TIME", 4, 19, 77, nullptr, 0, nullptr};
    CKepAddArrayDatatype arr{&intType, 5, 1, nullptr, 0, nullptr};
    CKepAddDataitem items[2] = {CKepAddDataitem("a", &dint, 0), CKepAddDataitem("b", &lreal, 8)};
    CKepAddStructDatatype st{"ST", &stGuid, 2, items, 16, 0, nullptr};
    GUID pGuid{0x53, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    GUID rGuid{0x54, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    CKepAddPointerDatatype pst{&st, &pGuid, 0, nullptr};
    CKepAddReferenceDatatype rst{&st, &rGuid, 0, nullptr};
    GUID bitsGuid{0x55, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    CKepAddDataitem bitItems[4] = {CKepAddDataitem("f0", &boolType, 0), CKepAddDataitem("f7", &boolType, 7),
                                   CKepAddDataitem("f9", &boolType, 9), CKepAddDataitem("w", &intType, 2)};
    CKepAddStructDatatype bits{"BITS", &bitsGuid, 4, bitItems, 4, 0, nullptr};
    static constexpr uint32_t kCount = 10;
    CKepAddSymbol symbols[kCount] = {
        CKepAddSymbol("MAIN.", "arr", &arr, kGroup, 0 * kSlot, 0, nullptr),
        CKepAddSymbol("MAIN.", "b", &boolType, kGroup, 1 * kSlot + 3, KEP_SYMFLAG_BIT, nullptr),
        CKepAddSymbol("MAIN.", "d", &dint, kGroup, 2 * kSlot, 0, nullptr),
        CKepAddSymbol("MAIN.", "i16", &intType, kGroup, 3 * kSlot, 0, nullptr),
        CKepAddSymbol("MAIN.", "st", &st, kGroup, 4 * kSlot, 0, nullptr),
        CKepAddSymbol("MAIN.", "x3", &x3, kGroup, 5 * kSlot, 0, nullptr),
        CKepAddSymbol("MAIN.", "t", &dt, kGroup, 6 * kSlot, 0, nullptr),
        CKepAddSymbol("MAIN.", "p", &pst, kGroup, 7 * kSlot, 0, nullptr),
        CKepAddSymbol("MAIN.", "r", &rst, kGroup, 8 * kSlot, KEP_SYMFLAG_REFERENCE, nullptr),
        CKepAddSymbol("MAIN.", "bits", &bits, kGroup, 9 * kSlot, 0, nullptr),
    };
    const uint32_t sizes[kCount] = {10, 4, 4, 2, 16, 3, 4, 8, 8, 4};  // the bit's byte is its own 4th byte
    alignas(8) uint8_t memory[kCount * kSlot];
    qxtest::KepTestServer server;

    Fixture() {
        Reset();
        Check(server.AddMemoryArea(kGroup, 0, memory, sizeof memory));
        CKepAddSymbol* list[kCount];
        for (uint32_t i = 0; i < kCount; ++i) list[i] = &symbols[i];
        void* block = nullptr;
        Check(KepCreateSymbolBlock(kCount, list, &block) == 0);
        MarkBits(static_cast<uint8_t*>(block));
        const auto* p = static_cast<const uint8_t*>(block);
        Check(server.InstallBlock(block, 24 + KepEntryU32(p + 4) + KepEntryU32(p + 12)) == 0);
        MemFree(block);
    }
    void Reset() {
        std::memset(memory, kGuard, sizeof memory);
        for (uint32_t i = 0; i < 7; ++i) std::memset(memory + i * kSlot, static_cast<int>(i), sizes[i]);
        const uint8_t* target = memory + 4 * kSlot;
        std::memcpy(memory + 7 * kSlot, &target, sizeof target);
        std::memcpy(memory + 8 * kSlot, &target, sizeof target);
    }
    // The description classes write plain items: BITS' f items become bit items.
    static void MarkBits(uint8_t* block) {
        uint8_t* e = block + KEP_SYMBOL_BLOCK_HEAD_BYTES + KepEntryU32(block + 4);
        for (uint32_t t = 0; t < KepEntryU32(block + 8); ++t, e += KepEntryU32(e)) {
            if (std::strcmp(reinterpret_cast<const char*>(e + 42), "BITS") != 0) continue;
            uint8_t* item = e + 42 + KepEntryU16(e + 32) + 1 + KepEntryU16(e + 34) + 1 + KepEntryU16(e + 36) + 1;
            for (uint16_t i = 0; i < KepEntryU16(e + 40); ++i, item += KepEntryU32(item)) {
                if (item[42] != 'f') continue;
                const uint32_t flags = 0x3 | KEP_TYPEFLAG_BITITEM;
                std::memcpy(item + 28, &flags, 4);
            }
        }
    }
    void CheckGuards() const {
        for (uint32_t i = 0; i < kCount; ++i) {
            for (uint32_t k = sizes[i]; k < kSlot; ++k) Check(memory[i * kSlot + k] == kGuard);
        }
    }
};

// Whether the text, read as far as it goes, ends a request object: the root
// object, or an object of a root array.
struct EndsARequest : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, EndsARequest> {
    uint32_t depth = 0;
    bool arrayRoot = false, ended = false;
    bool StartObject() {
        ++depth;
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        if (depth == (arrayRoot ? 2u : 1u)) ended = true;
        --depth;
        return true;
    }
    bool StartArray() {
        if (depth++ == 0) arrayRoot = true;
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        --depth;
        return true;
    }
};

bool EndsARequestObject(const std::vector<char>& text) {
    EndsARequest ends;
    rapidjson::Reader reader;
    rapidjson::StringStream stream(text.data());
    reader.Parse<rapidjson::kParseIterativeFlag>(stream, ends);
    return ends.ended;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    f.Reset();
    std::vector<uint8_t> before(f.memory, f.memory + sizeof f.memory);
    // The write data as it comes: the handler demands its final NUL itself.
    std::vector<char> text(data, data + size);
    text.push_back(0);
    const LumAddress client{{1, 2, 3, 4, 1, 1}, 30000};
    const uint32_t code =
        f.server.JsonRequest(&client, 1, 0x10000, static_cast<uint32_t>(text.size()), text.data());
    f.CheckGuards();
    if (code != 0 && !EndsARequestObject(text)) Check(std::memcmp(before.data(), f.memory, before.size()) == 0);
    f.server.sent.clear();
    return 0;
}
