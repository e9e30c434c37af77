// A peer's JSON text read into a value of every type of a small table (base
// types, time types, text, a structure, arrays of one and two dimensions, an
// array of structures, an alias, an opaque blob, a structure of bits), each in
// a buffer of exactly its size. A text that does not parse leaves the value as
// it was; one that does is written back as JSON and read again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/kepjson.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/keptypeindex.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

struct Fixture {
    CKepAddBaseDatatype tInt{"INT", 2, 2, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tDint{"DINT", 4, 3, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tReal{"REAL", 4, 4, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tLreal{"LREAL", 8, 5, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tSint{"SINT", 1, 16, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tDt{"DATE_AND_TIME", 4, 19, 77, nullptr, 0, nullptr};
    CKepAddBaseDatatype tStamp{"TIMESTAMP", 8, 20, 71, nullptr, 0, nullptr};
    CKepAddBaseDatatype tFileTime{"FILETIME", 8, 20, 70, nullptr, 0, nullptr};
    CKepAddBaseDatatype tUlint{"ULINT", 8, 21, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tBool{"BOOL", 1, 33, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tString{"STRING(5)", 6, 30, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tBlob{"X3", 3, 65, 0, nullptr, 0, nullptr};
    CKepAddDataitem stItems[2] = {CKepAddDataitem("a", &tDint, 0), CKepAddDataitem("b", &tLreal, 8)};
    CKepAddStructDatatype tSt{"ST", nullptr, 2, stItems, 16, 0, nullptr};
    CKepAddArrayDatatype tArr{&tInt, 5, 1, nullptr, 0, nullptr};
    CKepAddArrayDatatype tStArr{"STARR", &tSt, 2, 0, nullptr, 0, nullptr};
    CKepAddArray2Datatype tGrid{"GRID", &tInt, 2, 0, 3, 0, nullptr, 0, nullptr};
    CKepAddAliasDatatype tAlias{"ARRALIAS", &tArr};
    // Bit members f0, f7 and f9 (offsets in bits) beside an INT at byte 2.
    CKepAddDataitem bitItems[4] = {CKepAddDataitem("f0", &tBool, 0), CKepAddDataitem("f7", &tBool, 7),
                                   CKepAddDataitem("f9", &tBool, 9), CKepAddDataitem("w", &tInt, 2)};
    CKepAddStructDatatype tBits{"BITS", nullptr, 4, bitItems, 4, 0, nullptr};
    CKepAddDatatype* all[19] = {&tInt,  &tDint,   &tReal, &tLreal, &tSint, &tDt,    &tStamp, &tFileTime, &tUlint, &tBool,
                                &tString, &tBlob, &tSt,   &tArr,   &tStArr, &tGrid, &tAlias, &tBits,     nullptr};
    std::vector<uint8_t> bytes;
    uint32_t count = 0;
    KepDatatypeIndex index;

    Fixture() {
        for (CKepAddDatatype** t = all; *t; ++t, ++count) {
            const size_t at = bytes.size();
            bytes.resize(at + (*t)->GetEntrySize());
            (*t)->WriteEntry(bytes.data() + at);
            if (*t == &tBits) MarkBits(bytes.data() + at);
        }
        Check(KepCheckDatatypeArea(bytes.data(), bytes.size(), count));
        Check(index.Build(bytes.data(), count));
    }

    // The description classes write plain items: the f items become bit items.
    static void MarkBits(uint8_t* e) {
        uint8_t* item = e + 42 + KepEntryU16(e + 32) + 1 + KepEntryU16(e + 34) + 1 + KepEntryU16(e + 36) + 1;
        for (uint16_t i = 0; i < KepEntryU16(e + 40); ++i, item += KepEntryU32(item)) {
            if (item[42] != 'f') continue;
            const uint32_t flags = 0x3 | KEP_TYPEFLAG_BITITEM;
            std::memcpy(item + 28, &flags, 4);
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Fixture f;
    for (uint32_t i = 0; i < f.count; ++i) {
        const char* name = f.all[i]->Name();
        const uint32_t bytes = f.all[i]->Size();
        // In-situ parsing writes into the text: a fresh copy each time.
        std::vector<char> text(data, data + size);
        text.push_back(0);
        std::vector<uint8_t> value(bytes), before;
        for (uint32_t k = 0; k < bytes; ++k) value[k] = static_cast<uint8_t>(k * 37 + size);
        before = value;
        if (KepJsonToValue(&f.index, text.data(), name, bytes, value.data()) != 0) {
            Check(value == before);
            continue;
        }
        uint32_t length = 0;
        if (KepValueToJson(&f.index, name, bytes, value.data(), &length, nullptr) != 0) continue;
        std::vector<char> json(length);
        Check(KepValueToJson(&f.index, name, bytes, value.data(), &length, json.data()) == 0);
        Check(json[length - 1] == 0);
        std::vector<uint8_t> again = value;
        (void)KepJsonToValue(&f.index, json.data(), name, bytes, again.data());
    }
    return 0;
}
