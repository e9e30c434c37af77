// A peer's JSON text read into a value of every type of a small table (base
// types, time types, text, a structure, arrays of one and two dimensions, an
// array of structures, an alias, an opaque blob), each in a buffer of exactly
// its size. A text that does not parse leaves the value as it was; one that
// does is written back as JSON and read again.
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
    CKepAddDatatype* all[18] = {&tInt,  &tDint,  &tReal, &tLreal, &tSint, &tDt,  &tStamp, &tFileTime, &tUlint,
                                &tBool, &tString, &tBlob, &tSt,   &tArr,  &tStArr, &tGrid, &tAlias, nullptr};
    std::vector<uint8_t> bytes;
    uint32_t count = 0;
    KepDatatypeIndex index;

    Fixture() {
        for (CKepAddDatatype** t = all; *t; ++t, ++count) {
            const size_t at = bytes.size();
            bytes.resize(at + (*t)->GetEntrySize());
            (*t)->WriteEntry(bytes.data() + at);
        }
        Check(KepCheckDatatypeArea(bytes.data(), bytes.size(), count));
        Check(index.Build(bytes.data(), count));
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
