// JSON forms of data types and values: the collecting writer, type
// descriptions, values written through their types and read back from text,
// and the attribute export.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "framework/protocol/kepentrycheck.h"
#include "framework/protocol/kepjson.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/keptypeindex.h"
#include "protocoltest.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Packs values back to back in the host's byte order, the raw image a table value has in memory.
// There is no padding between them, so a structure's gaps must be given as values: Of<int32_t>({1,
// 0}) is a DINT followed by the four gap bytes before an 8-aligned LREAL.
template <class T>
Bytes Of(std::initializer_list<T> values) {
    Bytes b(values.size() * sizeof(T));
    size_t at = 0;
    for (T v : values) {
        // Copied byte by byte, as the target offset in a byte vector carries no alignment promise
        // for T.
        std::memcpy(b.data() + at, &v, sizeof(T));
        at += sizeof(T);
    }
    return b;
}
// Joins images of different element types, which Of cannot mix in one call. The image of ST is
// Cat({Of<int32_t>({1, 0}), Of<double>({2.5})}), 4 + 4 + 8 = 16 bytes.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}

// Data-type entries back to back, checked and indexed as a table holds them.
class Table {
public:
    // Each entry is appended by growing the buffer by GetEntrySize and letting WriteEntry fill the
    // new part. The check and the index come after the loop, because a later resize may move the
    // buffer and with it the entries already written.
    explicit Table(std::initializer_list<CKepAddDatatype*> types) {
        for (CKepAddDatatype* t : types) {
            const size_t at = bytes_.size();
            bytes_.resize(at + t->GetEntrySize());
            t->WriteEntry(bytes_.data() + at);
        }
        const auto count = static_cast<uint32_t>(types.size());
        EXPECT_TRUE(KepCheckDatatypeArea(bytes_.data(), bytes_.size(), count));
        EXPECT_TRUE(index.Build(bytes_.data(), count));
    }
    // A missing name is reported but not fatal: the null pointer is still returned, so a caller
    // that reads through the result needs a name that is in the table.
    const uint8_t* operator[](const char* name) const {
        const uint8_t* e = index.Find(name);
        EXPECT_NE(e, nullptr) << name;
        return e;
    }
    // Public because the functions under test take the index itself, as &t.index. It is built over
    // bytes_, so entry pointers taken from it last no longer than the Table.
    KepDatatypeIndex index;

private:
    Bytes bytes_;
};

// Holds the type descriptions the tests share. They are only builders: a type can be looked up by
// name once a Table has been made from it, so a test may pick a few of them or take the whole set
// through MakeTable.
class JsonTest : public ::testing::Test {
protected:
    // Declared before use, which takes it by reference, and before the types. Members are built in
    // this order and destroyed in reverse, so the heap outlives its user and the descriptions.
    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};

    // The arguments after the name are the size in bytes and the type id. Both matter when values
    // are written: a size of 2 with DINT's id 3 is a type whose values cannot be written.
    CKepAddBaseDatatype tInt{"INT", 2, 2, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tDint{"DINT", 4, 3, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tReal{"REAL", 4, 4, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tLreal{"LREAL", 8, 5, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tSint{"SINT", 1, 16, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tUint{"UINT", 2, 18, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tUdint{"UDINT", 4, 19, 0, nullptr, 0, nullptr};
    // Same size and id as UDINT above; besides the name, only the fourth argument differs. Yet the
    // four zero bytes give 0 for UDINT and "1970-01-01T00:00:00" here. TIMESTAMP, FILETIME and
    // LINT are related in the same way at 8 bytes.
    CKepAddBaseDatatype tDt{"DATE_AND_TIME", 4, 19, 77, nullptr, 0, nullptr};
    CKepAddBaseDatatype tStamp{"TIMESTAMP", 8, 20, 71, nullptr, 0, nullptr};
    CKepAddBaseDatatype tFileTime{"FILETIME", 8, 20, 70, nullptr, 0, nullptr};
    CKepAddBaseDatatype tLint{"LINT", 8, 20, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tUlint{"ULINT", 8, 21, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tBool{"BOOL", 1, 33, 0, nullptr, 0, nullptr};
    // Six bytes for five characters and the NUL.
    CKepAddBaseDatatype tString{"STRING(5)", 6, 30, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tBlob3{"BLOB3", 3, 65, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype tBlob4{"BLOB4", 4, 65, 0, nullptr, 0, nullptr};
    // The DINT ends at byte 4 and the LREAL starts at byte 8, so bytes 4 to 7 belong to no member.
    // The reading tests rely on this gap to show that bytes without a name stay untouched.
    CKepAddDataitem stItems[2] = {CKepAddDataitem("a", &tDint, 0), CKepAddDataitem("b", &tLreal, 8)};
    CKepAddStructDatatype tSt{"ST", nullptr, 2, stItems, 16, 0, "a pair"};
    CKepAddArrayDatatype tArr{&tInt, 5, 1, nullptr, 0, nullptr};  // ARRAY [1..5] OF INT
    // Two elements of 16 bytes, so a value has 32 bytes and the second element's members lie at 16
    // and 24.
    CKepAddArrayDatatype tStArr{"STARR", &tSt, 2, 0, nullptr, 0, nullptr};
    // Two rows of three INTs, each dimension given as element count and lower bound. The last
    // dimension runs fastest: element [1][0] is the fourth INT in memory.
    CKepAddArray2Datatype tGrid{"GRID", &tInt, 2, 0, 3, 0, nullptr, 0, nullptr};
    CKepAddAliasDatatype tAlias{"ARRALIAS", &tArr};
    // The value bytes are read at the width of the enumeration's type. As an INT, 0xFF 0xFF is -1,
    // and that is what the description shows for green.
    KepEnumPair colors[2] = {{"red", {0}}, {"green", {0xFF, 0xFF}}};
    CKepAddAliasDatatype tColor{"E_COLOR", &tInt, 0, nullptr, 0, nullptr, 2, colors};

    // Returned as a temporary that is built directly in the caller's variable, so the entry buffer
    // is not copied or moved after it was indexed.
    Table MakeTable() {
        return Table{&tInt,  &tDint,  &tReal,  &tLreal, &tSint, &tUint,  &tUdint, &tDt,   &tStamp,
                     &tFileTime, &tLint, &tUlint, &tBool, &tString, &tBlob3, &tBlob4, &tSt, &tArr,
                     &tStArr, &tGrid, &tAlias, &tColor};
    }
};

// Takes the text by its length straight from the writer. Unlike GetJson it needs no buffer, so a
// test can look at the text at a point where GetJson itself is being tested.
std::string Json(const CJsonWriterHelper& w) { return std::string(w.Text(), w.Length()); }

// Writes a value in two passes, first with no buffer to learn the size, then into a buffer of
// exactly that size. A failure of the first pass comes back as text, for example "code 1804" for
// 0x70C, so it shows up in the comparison with the expected JSON.
std::string ValueJson(const Table& t, const char* type, const Bytes& value) {
    uint32_t size = 0;
    const uint32_t code =
        KepValueToJson(&t.index, type, static_cast<uint32_t>(value.size()), value.data(), &size, nullptr);
    if (code) return "code " + std::to_string(code);
    // The size includes the NUL, so INT 7 needs 2 bytes. Filling with '?' lets the check on the
    // last character prove that the NUL was really written; it is then dropped to leave the bare
    // text.
    std::string text(size, '?');
    EXPECT_EQ(KepValueToJson(&t.index, type, static_cast<uint32_t>(value.size()), value.data(), &size, text.data()),
              0u);
    EXPECT_EQ(text.back(), '\0');
    text.pop_back();
    return text;
}

// The text is taken by value, so the function works on a buffer of its own and a caller's string
// or literal stays as it was. The size passed is that of the value, which must equal the type's
// size, otherwise 0x717 is returned.
uint32_t Read(const Table& t, const char* type, std::string text, Bytes& value) {
    return KepJsonToValue(&t.index, text.data(), type, static_cast<uint32_t>(value.size()), value.data());
}

// ---- the collecting writer ----

TEST_F(JsonTest, GetJsonReportsTheLengthWithItsNulAndKeepsTheSizeWhenTooShort) {
    // The writer's calls return 0 when they were taken and 1 when they were refused.
    CJsonWriterHelper w;
    EXPECT_EQ(w.StartObject(), 0);
    EXPECT_EQ(w.KeyInt("a", 1), 0);
    EXPECT_EQ(w.KeyString("s", "x\"y"), 0);
    EXPECT_EQ(w.EndObject(), 0);
    // 18 characters, as the quote inside the string value is escaped with a backslash. GetJson
    // therefore reports 19.
    const std::string expected = R"({"a":1,"s":"x\"y"})";
    uint32_t size = 0;
    ASSERT_EQ(w.GetJson(nullptr, &size), 0);
    EXPECT_EQ(size, expected.size() + 1);

    std::string buffer(40, '#');
    // One byte short: there is room for the 18 characters but not for the NUL. The call must fail
    // as a whole, leaving both the size and the buffer alone.
    size = static_cast<uint32_t>(expected.size());
    EXPECT_EQ(w.GetJson(buffer.data(), &size), QX_HR(0x98110705));
    EXPECT_EQ(size, expected.size()) << "size kept";
    EXPECT_EQ(buffer, std::string(40, '#')) << "nothing copied";

    // On success the size goes from the capacity, 40, to what was used, 19.
    size = 40;
    ASSERT_EQ(w.GetJson(buffer.data(), &size), 0);
    EXPECT_EQ(size, expected.size() + 1);
    EXPECT_STREQ(buffer.c_str(), expected.c_str());
    EXPECT_EQ(Json(w), expected) << "the text stays in the writer";

    EXPECT_EQ(w.Reset(), 0);
    EXPECT_EQ(w.Null(), 0) << "a new root after Reset";
    EXPECT_EQ(Json(w), "null");
}

TEST_F(JsonTest, WriterRefusesCallsThatWouldBreakTheText) {
    // One writer goes through the whole sequence. A refused call must leave no trace, neither in
    // the text nor in the state, and the comparison at the end proves that for all the refusals
    // before it.
    CJsonWriterHelper w;
    EXPECT_EQ(w.EndObject(), 1);
    EXPECT_EQ(w.EndArray(), 1);
    ASSERT_EQ(w.StartObject(), 0);
    EXPECT_EQ(w.Int(1), 1) << "a key must come first";
    EXPECT_EQ(w.EndArray(), 1);
    EXPECT_EQ(w.Key("k"), 0);
    EXPECT_EQ(w.EndObject(), 1) << "the key has no value yet";
    // The key "k" is still waiting for its value here. The refused numbers do not use it up, so
    // the array started next becomes its value.
    EXPECT_EQ(w.Double(std::nan("")), 1) << "JSON has no NaN";
    EXPECT_EQ(w.Float(std::numeric_limits<float>::infinity()), 1);
    EXPECT_EQ(w.StartArray(), 0);
    EXPECT_EQ(w.Float(0.5f), 0);
    // A number other than zero is true.
    EXPECT_EQ(w.Bool(7), 0);
    // The text goes in as it is, unquoted, and counts as one element of the open array.
    EXPECT_EQ(w.RawObject(R"({"r":[1]})"), 0);
    EXPECT_EQ(w.EndArray(), 0);
    EXPECT_EQ(w.EndObject(), 0);
    EXPECT_EQ(w.Null(), 1) << "one root only";
    EXPECT_EQ(w.String("x"), 1);
    EXPECT_EQ(Json(w), R"({"k":[0.5,true,{"r":[1]}]})");
    EXPECT_EQ(w.Reserved1(), E_NOTIMPL);
    EXPECT_EQ(w.Reserved3(), E_NOTIMPL);
    // Preset to a non-null pointer, so the null afterwards shows that the failing call cleared it.
    void* out = &w;
    EXPECT_EQ(w.QueryInterface(nullptr, &out), E_FAIL);
    EXPECT_EQ(out, nullptr);

    // Nesting ends at the depth limit; what was written stays well formed.
    CJsonWriterHelper deep;
    for (uint32_t i = 0; i < KEP_JSON_MAX_DEPTH; ++i) ASSERT_EQ(deep.StartArray(), 0) << i;
    EXPECT_EQ(deep.StartArray(), 1);
    EXPECT_EQ(deep.StartObject(), 1);
    // The two refused starts were not counted as levels, so exactly KEP_JSON_MAX_DEPTH ends close
    // the text.
    for (uint32_t i = 0; i < KEP_JSON_MAX_DEPTH; ++i) ASSERT_EQ(deep.EndArray(), 0);
    EXPECT_EQ(Json(deep), std::string(KEP_JSON_MAX_DEPTH, '[') + std::string(KEP_JSON_MAX_DEPTH, ']'));
}

TEST_F(JsonTest, TimeFormsCountFromTheirEpochs) {
    // DateTime counts seconds from 1970, DateTimeNs nanoseconds from 1970 and FileTime steps of
    // 100 ns from 1601.
    CJsonWriterHelper w;
    ASSERT_EQ(w.StartArray(), 0);
    EXPECT_EQ(w.DateTime(0), 0);
    EXPECT_EQ(w.DateTimeNs(0), 0);
    EXPECT_EQ(w.DateTimeNs(KEP_NS_1970_TO_2000 + 1500000000), 0);
    // 116444736000000000 steps lead from 1601 to 1970. The 1234500 steps beyond are 0.12345 s, and
    // the fraction is written without trailing zeros.
    EXPECT_EQ(w.FileTime(116444736000000000ull + 1234500), 0);
    EXPECT_EQ(w.DateTimeNs(std::numeric_limits<int64_t>::min()), 0);
    // FileTime takes its count as unsigned, so all bits set is a date in the year 60056. A value
    // of type FILETIME is signed instead; see the date ranges further down.
    EXPECT_EQ(w.FileTime(~0ull), 0);
    EXPECT_EQ(w.EndArray(), 0);
    EXPECT_EQ(Json(w), R"(["1970-01-01T00:00:00","1970-01-01T00:00:00","2000-01-01T00:00:01.5",)"
                       R"("1970-01-01T00:00:00.12345","1677-09-21T00:12:43.145224192",)"
                       R"("60056-05-28T05:36:10.9551615"])");

    // The keyed forms write key and value in one call. -1 ns borrows from the day before, so the
    // seconds and the fraction must come from rounding down, not towards zero.
    CJsonWriterHelper k;
    ASSERT_EQ(k.StartObject(), 0);
    EXPECT_EQ(k.KeyDateTime("d", 86400), 0);
    EXPECT_EQ(k.KeyDateTimeNs("n", -1), 0);
    EXPECT_EQ(k.KeyFileTime("f", 0), 0);
    EXPECT_EQ(k.KeyNull("z"), 0);
    EXPECT_EQ(k.KeyBool("b", 0), 0);
    EXPECT_EQ(k.KeyDouble("r", 2.5), 0);
    EXPECT_EQ(k.EndObject(), 0);
    EXPECT_EQ(Json(k), R"({"d":"1970-01-02T00:00:00","n":"1969-12-31T23:59:59.999999999",)"
                       R"("f":"1601-01-01T00:00:00","z":null,"b":false,"r":2.5})");
}

TEST_F(JsonTest, WriterWithoutMemoryRefusesAndGetJsonFails) {
    CJsonWriterHelper w;
    // Set after the writer was built, so it is the first write that meets the failing heap. The
    // write is refused, and GetJson names the reason instead of handing out an empty text.
    heap.FailAll(true);
    EXPECT_EQ(w.String("text"), 1);
    uint32_t size = 0;
    EXPECT_EQ(w.GetJson(nullptr, &size), E_OUTOFMEMORY);
    heap.FailAll(false);
    // Reset brings the same writer back into use once memory is available.
    EXPECT_EQ(w.Reset(), 0);
    EXPECT_EQ(w.String("text"), 0);
    EXPECT_EQ(Json(w), "\"text\"");
}

// ---- descriptions ----

TEST_F(JsonTest, DatatypeDescriptions) {
    // "w" has an empty value. Its description then has the name alone, without a "value" member.
    const KepAttributePair attrs[] = {{"y", "1"}, {"w", ""}};
    CKepAddDataitem items[] = {CKepAddDataitem("p", &tSt, 0)};
    // Built with no comment, and the JSON has no "comment" member for it, in contrast to ST.
    CKepAddStructDatatype tAt("AT", nullptr, 1, items, 16, 0, nullptr, 2, attrs);
    Table t{&tInt, &tDint, &tLreal, &tSt, &tArr, &tGrid, &tColor, &tAt};
    // Items name their type without opening it: AT shows p as type ST with size 16, not the
    // members of ST. An array names its element type and lists one lBound/elements pair per
    // dimension, outermost first.
    const struct {
        const char* type;
        const char* json;
    } cases[] = {
        {"ST", R"({"name":"ST","comment":"a pair","items":[{"name":"a","type":"DINT","offs":0,"size":4},)"
               R"({"name":"b","type":"LREAL","offs":8,"size":8}],"size":16})"},
        {"ARRAY [1..5] OF INT", R"({"name":"ARRAY [1..5] OF INT","type":"INT","array":[{"lBound":1,"elements":5}],)"
                                R"("size":10})"},
        {"GRID", R"({"name":"GRID","type":"INT","array":[{"lBound":0,"elements":2},{"lBound":0,"elements":3}],)"
                 R"("size":12})"},
        {"E_COLOR", R"({"name":"E_COLOR","type":"INT","enums":{"red":0,"green":-1},"size":2})"},
        {"AT", R"({"name":"AT","items":[{"name":"p","type":"ST","offs":0,"size":16}],"size":16,)"
               R"("attributes":[{"name":"y","value":"1"},{"name":"w"}]})"},
    };
    for (const auto& c : cases) {
        CJsonWriterHelper w;
        ASSERT_TRUE(WriteDatatypeJson(&w, t[c.type])) << c.type;
        EXPECT_EQ(Json(w), c.json);
    }
}

TEST_F(JsonTest, EnumerationValuesFollowTheTypeId) {
    // The id decides how the bytes are read, the size how many there must be. The byte 0x80 is
    // -128 under id 16 and 128 under id 17. An id that is no integer or bool, such as 5, or a size
    // too small for the id gives null instead of a number.
    const struct {
        uint32_t id;
        uint32_t size;
        uint8_t value[8];
        const char* json;
    } cases[] = {
        {16, 1, {0x80}, "-128"},
        {17, 1, {0x80}, "128"},
        {3, 4, {0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
        {19, 4, {0xFF, 0xFF, 0xFF, 0xFF}, "4294967295"},
        {20, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "-1"},
        {21, 8, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551615"},
        {33, 1, {2}, "true"},
        {5, 8, {0}, "null"},
        {3, 2, {1, 0}, "null"},  // narrower than its id
    };
    for (const auto& c : cases) {
        KepEnumPair pair{"v", {}};
        // Copies all eight bytes whatever the size of the type. The bytes not listed in a case are
        // zero.
        std::memcpy(pair.value, c.value, 8);
        // The general constructor is used so that size and id can be combined freely, including
        // pairs that do not fit together.
        CKepAddDatatype e("E", "", c.size, nullptr, c.id, 0, nullptr, 0, nullptr, 1, &pair);
        Table t{&e};
        CJsonWriterHelper w;
        ASSERT_TRUE(WriteDatatypeJson(&w, t["E"]));
        EXPECT_EQ(Json(w), std::string(R"({"name":"E","enums":{"v":)") + c.json + R"(},"size":)" +
                               std::to_string(c.size) + "}")
            << "id " << c.id;
    }
}

// ---- values ----

struct ValueCase {
    const char* type;
    Bytes value;
    const char* json;
};

// The rows serve two tests, one writing the value and one reading the text back, so a row must
// hold in both directions. A value with several byte images for one text, such as a BOOL of 2,
// cannot stand here; neither can a string without its NUL, which has no room to be read back.
std::vector<ValueCase> ValueCases() {
    // STARR shows the layout: each element is a DINT, four zero gap bytes and an LREAL. Reals keep
    // a fraction, so 0 is written 0.0. BLOB bytes become base64, and in the FILETIME row one step
    // past 1970 is 0.0000001 s. STRING(5) has an 'x' behind its NUL that must not reach the text.
    return {
        {"INT", Of<int16_t>({-2}), "-2"},
        {"SINT", Of<int8_t>({-5}), "-5"},
        {"UINT", Of<uint16_t>({65535}), "65535"},
        {"UDINT", Of<uint32_t>({4000000000u}), "4000000000"},
        {"REAL", Of<float>({0.5f}), "0.5"},
        {"LINT", Of<int64_t>({-5000000000}), "-5000000000"},
        {"ULINT", Of<uint64_t>({~0ull}), "18446744073709551615"},
        {"BOOL", Of<uint8_t>({1}), "true"},
        {"ARRAY [1..5] OF INT", Of<int16_t>({1, -2, 3, 4, 5}), "[1,-2,3,4,5]"},
        {"GRID", Of<int16_t>({0, 1, 2, 3, 4, 5}), "[[0,1,2],[3,4,5]]"},
        {"ARRALIAS", Of<int16_t>({9, 8, 7, 6, 5}), "[9,8,7,6,5]"},
        {"E_COLOR", Of<int16_t>({1}), "1"},
        {"ST", Cat({Of<int32_t>({1, 0}), Of<double>({2.5})}), R"({"a":1,"b":2.5})"},
        {"STARR", Cat({Of<int32_t>({1, 0}), Of<double>({2.5}), Of<int32_t>({-3, 0}), Of<double>({0})}),
         R"([{"a":1,"b":2.5},{"a":-3,"b":0.0}])"},
        {"DATE_AND_TIME", Of<uint32_t>({0}), R"("1970-01-01T00:00:00")"},
        {"TIMESTAMP", Of<int64_t>({0}), R"("1970-01-01T00:00:00")"},
        {"TIMESTAMP", Of<int64_t>({KEP_NS_1970_TO_2000 + 1500000000}), R"("2000-01-01T00:00:01.5")"},
        {"FILETIME", Of<uint64_t>({116444736000000000ull + 1}), R"("1970-01-01T00:00:00.0000001")"},
        {"BLOB3", Of<uint8_t>({1, 2, 3}), R"("AQID")"},
        {"BLOB4", Of<uint8_t>({1, 2, 3, 4}), R"("AQIDBA==")"},
        {"STRING(5)", Of<char>({'a', 'b', 'c', 0, 'x', 0}), R"("abc")"},
    };
}

TEST_F(JsonTest, ValuesAsJsonOfTheirTypes) {
    const Table t = MakeTable();
    for (const ValueCase& c : ValueCases()) EXPECT_EQ(ValueJson(t, c.type, c.value), c.json) << c.type;
    // Tested apart from the shared rows: reading "true" stores 1, so a 2 would not come back.
    EXPECT_EQ(ValueJson(t, "BOOL", Of<uint8_t>({2})), "true");
    // Text without its NUL ends at the value.
    EXPECT_EQ(ValueJson(t, "STRING(5)", Of<char>({'a', 'b', 'c', 'd', 'e', 'f'})), R"("abcdef")");
}

TEST_F(JsonTest, ValuesReadBackAsTheyWereWritten) {
    const Table t = MakeTable();
    for (const ValueCase& c : ValueCases()) {
        // Zeros match the gap bytes of ST and STARR in the rows. Reading does not store gaps, so
        // with another filler the comparison would fail there.
        Bytes back(c.value.size(), 0);
        // Reading "abc" stores four bytes, a, b, c and the NUL, and leaves the two behind them.
        // They are preset to the row's 'x' and 0 so that the whole value can be compared.
        if (std::string(c.type) == "STRING(5)") back = Of<char>({0, 0, 0, 0, 'x', 0});
        ASSERT_EQ(Read(t, c.type, ValueJson(t, c.type, c.value), back), 0u) << c.type;
        EXPECT_EQ(back, c.value) << c.type;
    }
}

// The failures a caller can cause by its arguments, told apart by code: 0x70C for a type that
// cannot be found, 0x717 for a size that is not the type's, 0x70B for a missing output argument
// and 0x705 for a buffer too short.
TEST_F(JsonTest, ValueOperationCodes) {
    const Table t = MakeTable();
    const Bytes two = Of<int16_t>({7});
    uint32_t size = 0;
    EXPECT_EQ(KepValueToJson(&t.index, "NOPE", 2, two.data(), &size, nullptr), 0x70Cu);
    // The data has only two bytes, so the size must be compared with the type's before the value
    // is read.
    EXPECT_EQ(KepValueToJson(&t.index, "INT", 4, two.data(), &size, nullptr), 0x717u);
    // Having no index counts as not finding the type.
    EXPECT_EQ(KepValueToJson(nullptr, "INT", 2, two.data(), &size, nullptr), 0x70Cu);
    EXPECT_EQ(KepValueToJson(&t.index, "INT", 2, two.data(), nullptr, nullptr), 0x70Bu);
    EXPECT_EQ(KepValueToJsonWriter(&t.index, nullptr, "INT", 2, two.data()), 0x70Bu);
    ASSERT_EQ(KepValueToJson(&t.index, "INT", 2, two.data(), &size, nullptr), 0u);
    EXPECT_EQ(size, 2u);
    char buffer[2] = {'#', '#'};
    // The text "7" needs 2 bytes with its NUL. With room for 1 nothing is stored, not even the
    // digit.
    size = 1;
    EXPECT_EQ(KepValueToJson(&t.index, "INT", 2, two.data(), &size, buffer), 0x705u);
    EXPECT_EQ(buffer[0], '#');
    // No data: null.
    CJsonWriterHelper n;
    EXPECT_TRUE(WriteValueJson(&n, t.index, t["ST"], nullptr, 16, 0));
    EXPECT_EQ(Json(n), "null");
}

TEST_F(JsonTest, ValueWriterStaysInsideTheValueAndEndsSelfContainingTypes) {
    // A member lying past its structure's size, and a structure containing itself.
    CKepAddDataitem outside[] = {CKepAddDataitem("a", &tDint, 6)};
    CKepAddStructDatatype tOutside("OUTSIDE", nullptr, 1, outside, 8, 0, nullptr);
    // An item needs a type object to be made from, so an empty SELF comes first and lends its name
    // and size. The table gets only the full SELF, and there the name of both members leads back
    // to the structure they are in.
    CKepAddStructDatatype tSelf("SELF", nullptr, 0, nullptr, 4, 0, nullptr);
    // Each member has 4 bytes at offset 0 and so fits its structure; only the depth limit can end
    // this walk. With two members per level, a writer that tried the second after the first had
    // failed would double its work at each level, so a failure must end the whole walk.
    CKepAddDataitem self[] = {CKepAddDataitem("s", &tSelf, 0), CKepAddDataitem("t", &tSelf, 0)};
    CKepAddStructDatatype tSelfFull("SELF", nullptr, 2, self, 4, 0, nullptr);
    Table t{&tDint, &tOutside, &tSelfFull};
    const Bytes eight(8, 0);
    uint32_t size = 0;
    EXPECT_EQ(KepValueToJson(&t.index, "OUTSIDE", 8, eight.data(), &size, nullptr), 0x706u);
    EXPECT_EQ(KepValueToJson(&t.index, "SELF", 4, eight.data(), &size, nullptr), 0x706u);
    // A value that cannot be written (narrower than its id) leaves null in the writer.
    CKepAddBaseDatatype narrow{"NARROW", 2, 3, 0, nullptr, 0, nullptr};
    Table n{&narrow};
    CJsonWriterHelper w;
    // The writer belongs to the caller and may be part of a larger text. Null keeps that text well
    // formed although the code reports the failure.
    EXPECT_EQ(KepValueToJsonWriter(&n.index, &w, "NARROW", 2, eight.data()), 0x706u);
    EXPECT_EQ(Json(w), "null");
}

TEST_F(JsonTest, BitMembersAreWrittenAsTheirBit) {
    // Once the flag below is set, these offsets count bits: 9 is byte 1, bit 1, the mask 0x02 in
    // the second byte.
    CKepAddDataitem items[] = {CKepAddDataitem("lo", &tBool, 0), CKepAddDataitem("hi", &tBool, 9)};
    CKepAddStructDatatype tBits("BITS", nullptr, 2, items, 2, 0, nullptr);
    Table t{&tBool, &tBits};
    // Patch the items into bit items (offset in bits).
    const uint8_t* e = t["BITS"];
    // The first item lies behind the 42 fixed bytes of the entry and three strings, whose lengths
    // stand at 32, 34 and 36 and do not include their NULs. The buffer belongs to the local Table
    // and is not const itself, so writing through the cast is allowed.
    auto* item = const_cast<uint8_t*>(e + 42 + KepEntryU16(e + 32) + 1 + KepEntryU16(e + 34) + 1 +
                                      KepEntryU16(e + 36) + 1);
    // An item starts with its own size, which leads to the next one.
    for (int i = 0; i < 2; ++i, item += KepEntryU32(item)) {
        // Only a flag bit is changed, in place. Sizes and positions stay the same, so the index
        // built before remains valid.
        const uint32_t flags = KepEntryU32(item + 28) | 0x20;
        std::memcpy(item + 28, &flags, 4);
    }
    EXPECT_EQ(ValueJson(t, "BITS", Of<uint8_t>({0x00, 0x02})), R"({"lo":false,"hi":true})");
    EXPECT_EQ(ValueJson(t, "BITS", Of<uint8_t>({0x01, 0x00})), R"({"lo":true,"hi":false})");
    // Read back, a member sets its own bit and no other bit of its byte.
    const struct {
        const char* text;
        Bytes before, after;
        uint32_t code;
    } rows[] = {
        {R"({"hi":true})", {0x00, 0x00}, {0x00, 0x02}, 0},
        {R"({"hi":false})", {0xFF, 0xFF}, {0xFF, 0xFD}, 0},
        {R"({"lo":1,"hi":1})", {0x00, 0x00}, {0x01, 0x02}, 0},
        {R"({"lo":0})", {0xFF, 0xFF}, {0xFE, 0xFF}, 0},
        {R"({"lo":null,"hi":"AQ=="})", {0x00, 0x00}, {0x00, 0x02}, 0},
        {R"({"lo":false,"hi":"true"})", {0xFF, 0xFF}, {0xFF, 0xFF}, 0x700},  // a text that is no value stops
        {R"({"hi":[true]})", {0x00, 0x00}, {0x00, 0x00}, 0x700},
    };
    for (const auto& row : rows) {
        Bytes value = row.before;
        EXPECT_EQ(Read(t, "BITS", row.text, value), row.code) << row.text;
        EXPECT_EQ(value, row.after) << row.text;
    }
}

// ---- reading ----

TEST_F(JsonTest, ReadingFillsOnlyWhatTheTextNamesAndStopsWithoutChange) {
    const Table t = MakeTable();
    // The filler makes untouched bytes visible: after the read, the gap at 4 to 7 still has 0xEE.
    Bytes st(16, 0xEE);
    ASSERT_EQ(Read(t, "ST", R"({"a":1,"b":2.5})", st), 0u);
    EXPECT_EQ(st, Cat({Of<int32_t>({1}), Bytes(4, 0xEE), Of<double>({2.5})}));

    // The rows below run on the same value one after another, so a change left by one would also
    // show in those after it.
    const Bytes before = st;
    const struct {
        const char* type;
        const char* text;
    } stops[] = {
        {"ST", R"({"a":2.5})"},                      // a real into an integer
        {"ST", R"({"b":1.5,"a":2.5})"},              // a member already stored does not stay
        {"ST", R"({"c":1})"},                        // no such member
        {"ST", R"({"a":"12"})"},                     // text that is no value of the type
        {"ST", R"({"a":1} x)"},                      // not one JSON text
        {"ST", R"({"a":1)"},                         // unfinished
        {"ST", R"([1])"},                            // not an array type
        {"ST", R"({"a":{"x":1}})"},                  // a base type has no members
        {"ST", R"({"a":18446744073709551615})"},    // too large for its width
    };
    // In {"b":1.5,"a":2.5} the first member is good and the second is not. The value keeps its old
    // b because reading fills a copy, which reaches the value only when the whole text was taken.
    for (const auto& c : stops) {
        EXPECT_EQ(Read(t, c.type, c.text, st), 0x700u) << c.text;
        EXPECT_EQ(st, before) << c.text;
    }

    Bytes arr = Of<int16_t>({9, 9, 9, 9, 9});
    // Elements the text does not reach keep their values, so a short array is an update of its
    // first elements.
    ASSERT_EQ(Read(t, "ARRAY [1..5] OF INT", "[1,2]", arr), 0u);
    EXPECT_EQ(arr, Of<int16_t>({1, 2, 9, 9, 9}));
    EXPECT_EQ(Read(t, "ARRAY [1..5] OF INT", "[1,2,3,4,5,6]", arr), 0x700u) << "one element too many";
    // Null stores nothing but still counts as an element, so a sixth one is too many.
    EXPECT_EQ(Read(t, "ARRAY [1..5] OF INT", "[1,2,3,4,5,null]", arr), 0x700u);
    // The array has 10 bytes and GRID needs 12. The size is refused with its own code, whatever
    // the text says.
    EXPECT_EQ(Read(t, "GRID", "[[1,2,3,4]]", arr), 0x717u) << "size is the type's";
    Bytes grid(12, 0);
    EXPECT_EQ(Read(t, "GRID", "[[1,2,3,4]]", grid), 0x700u) << "a row too long does not run into the next";
    // The second row starts at the fourth INT however short the first one was. Null skips that INT
    // and 5 goes to the fifth.
    ASSERT_EQ(Read(t, "GRID", "[[1],[null,5]]", grid), 0u);
    EXPECT_EQ(grid, Of<int16_t>({1, 0, 0, 0, 5, 0}));
    EXPECT_EQ(Read(t, "GRID", "[[1],[2],[3]]", grid), 0x700u);
    EXPECT_EQ(arr, Of<int16_t>({1, 2, 9, 9, 9}));
}

TEST_F(JsonTest, ReadingTextsTimesAndWideNumbers) {
    const Table t = MakeTable();
    Bytes s = Of<char>({'z', 'z', 'z', 'z', 'z', 'z'});
    // Six characters and a NUL need 7 bytes, the type has 6. The writer does show six characters
    // without a NUL, so such a value can be written but not read back.
    EXPECT_EQ(Read(t, "STRING(5)", R"("abcdef")", s), 0x700u) << "no room for the text and its NUL";
    // The escape is undone first: three characters and the NUL are stored, and the last two bytes
    // keep their 'z'.
    ASSERT_EQ(Read(t, "STRING(5)", R"("ab\"")", s), 0u);
    EXPECT_EQ(s, Of<char>({'a', 'b', '"', 0, 'z', 'z'}));

    Bytes blob(3, 0);
    // The text decodes to 4 bytes for a type of 3. A BLOB is taken only at its exact length,
    // neither cut nor filled up.
    EXPECT_EQ(Read(t, "BLOB3", R"("AQIDBA==")", blob), 0x700u) << "decoded length differs";
    EXPECT_EQ(Read(t, "BLOB3", R"("A?ID")", blob), 0x700u);
    Bytes i16(2, 0);
    EXPECT_EQ(Read(t, "INT", R"("2020-01-01T00:00")", i16), 0x700u) << "not a time type";

    Bytes dt(4, 0);
    // The seconds may be left out and count as 0. One day is 86400.
    ASSERT_EQ(Read(t, "DATE_AND_TIME", R"("1970-01-02T00:00")", dt), 0u);
    EXPECT_EQ(dt, Of<uint32_t>({86400}));
    Bytes ns(8, 0);
    // Half a second before 1970 is -500000000 ns: the fraction counts forward from 23:59:59, which
    // is -1 s.
    ASSERT_EQ(Read(t, "TIMESTAMP", R"("1969-12-31T23:59:59.5")", ns), 0u);
    EXPECT_EQ(ns, Of<int64_t>({-500000000}));

    // A signed 64-bit value beyond 32 bits arrives as unsigned.
    Bytes lint(8, 0);
    ASSERT_EQ(Read(t, "LINT", "5000000000", lint), 0u);
    EXPECT_EQ(lint, Of<int64_t>({5000000000}));
    // 2^63, one more than a signed 64-bit value holds. It must be refused and not turn into a
    // negative number.
    EXPECT_EQ(Read(t, "LINT", "9223372036854775808", lint), 0x700u);
    Bytes real(4, 0);
    // A whole number is taken for a real type, while a real is not taken for an integer type.
    ASSERT_EQ(Read(t, "REAL", "3", real), 0u);
    EXPECT_EQ(real, Of<float>({3.0f}));
    Bytes b(1, 0);
    ASSERT_EQ(Read(t, "BOOL", "true", b), 0u);
    EXPECT_EQ(b[0], 1);
}

// ---- numbers and times, exact both ways ----

template <class T>
T FromBits(uint64_t bits) {
    T v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

template <class T>
void ExpectReadBack(const Table& t, const char* type, const std::vector<T>& values) {
    for (T v : values) {
        const Bytes value = Of<T>({v});
        const std::string text = ValueJson(t, type, value);
        Bytes back(sizeof(T), 0xEE);
        ASSERT_EQ(Read(t, type, text, back), 0u) << text;
        EXPECT_EQ(back, value) << text;
    }
}

// Every double and float the writer shows reads back to the same bits: the
// edges of both formats, and 300 drawn at random from all exponents and from
// the magnitudes sensor values have.
TEST_F(JsonTest, RealsReadBackBitForBit) {
    using D = std::numeric_limits<double>;
    using F = std::numeric_limits<float>;
    // Includes the smallest normal number and its neighbour below, the largest subnormal, where
    // the spacing of doubles changes its rule. 9007199254740993 is 2^53 + 1, which no double
    // holds, so the literal itself is already rounded.
    std::vector<double> doubles = {0.0,
                                   -0.0,
                                   D::min(),
                                   -D::min(),
                                   D::denorm_min(),
                                   -D::denorm_min(),
                                   D::min() - D::denorm_min(),
                                   D::max(),
                                   -D::max(),
                                   1.0,
                                   std::nextafter(1.0, 2.0),
                                   std::nextafter(1.0, 0.0),
                                   0.1,
                                   1e23,
                                   2.2250738585072011e-308,
                                   9007199254740993.0,
                                   1e21,
                                   1e22,
                                   123456789012345678901234.0,
                                   FromBits<double>(0x408d856589decf3aull)};  // 944.6745793730727
    // The same edges for float; 16777217 is 2^24 + 1, the first whole number a float cannot hold.
    std::vector<float> floats = {0.0f, -0.0f, F::min(), F::denorm_min(), F::min() - F::denorm_min(), F::max(),
                                 -F::max(), 0.1f, 16777217.0f, std::nextafter(1.0f, 2.0f)};
    // A constant seed, so a failure comes back on the next run.
    std::mt19937_64 random(0x5EED);
    std::uniform_real_distribution<double> sensor(-1000.0, 1000.0);
    for (int i = 0; i < 300; ++i) {
        double d = sensor(random);
        // Odd rounds take random bits as a double, which spreads the values over all exponents;
        // even rounds keep the sensor value. Patterns that are infinity or NaN are drawn again,
        // because they have no JSON number.
        if (i % 2) {
            do d = FromBits<double>(random()); while (!std::isfinite(d));
        }
        doubles.push_back(d);
        float f;
        // The shift brings the upper half of the random number into the low 32 bits, where
        // FromBits takes a float from.
        do f = FromBits<float>(random() >> 32); while (!std::isfinite(f));
        floats.push_back(f);
    }
    const Table t = MakeTable();
    ExpectReadBack(t, "LREAL", doubles);
    ExpectReadBack(t, "REAL", floats);
}

// Numbers are taken at full precision and go to the narrowest form that holds
// them; one beyond a double, or a real beyond a float's range, stores nothing.
TEST_F(JsonTest, ReadingNumbersAtTheirEdges) {
    const Table t = MakeTable();
    // Enough zeros to leave a double's range on either side: "1" and 400 zeros is too large, while
    // "0.", 400 zeros and "1" is too small and becomes 0.
    const std::string zeros(400, '0');
    // The two texts near 2.47e-324 lie on either side of half the smallest subnormal, so one
    // rounds up to it and the other down to 0. "-0" is read as a whole number and loses its sign,
    // whereas "-1e-400" is a real and keeps it. For DINT, -2147483649 fits 64 bits, and its low 32
    // bits are 0x7FFFFFFF, that is 2147483647.
    const struct {
        const char* type;
        std::string text;
        Bytes value;  // empty: the parse stops
    } cases[] = {
        {"LREAL", "944.6745793730727", Of<uint64_t>({0x408d856589decf3aull})},
        {"LREAL", "0.1" + std::string(800, '0') + "1", Of<double>({0.1})},
        {"LREAL", "2.4703282292062328e-324", Of<double>({std::numeric_limits<double>::denorm_min()})},
        {"LREAL", "2.4703282292062327e-324", Of<double>({0.0})},
        {"LREAL", "-1e-400", Of<double>({-0.0})},
        {"LREAL", "0." + zeros + "1", Of<double>({0.0})},
        {"LREAL", "-0", Of<double>({0.0})},
        {"LREAL", "1.7976931348623157e308", Of<double>({std::numeric_limits<double>::max()})},
        {"LREAL", "18446744073709551616", Of<double>({18446744073709551616.0})},
        {"LREAL", "-9223372036854775809", Of<double>({-9223372036854775808.0})},
        {"LREAL", "10e308", {}},
        {"LREAL", "1" + zeros, {}},
        {"LREAL", "0.01e311", {}},
        {"LINT", "-9223372036854775808", Of<int64_t>({std::numeric_limits<int64_t>::min()})},
        {"LINT", "-9223372036854775809", {}},
        {"ULINT", "18446744073709551615", Of<uint64_t>({~0ull})},
        {"ULINT", "18446744073709551616", {}},
        {"DINT", "-2147483648", Of<int32_t>({std::numeric_limits<int32_t>::min()})},
        {"DINT", "-2147483649", Of<int32_t>({2147483647})},  // cut to the type's width
        {"REAL", "3.4028235e38", Of<float>({std::numeric_limits<float>::max()})},
        {"REAL", "-3.4028235e38", Of<float>({-std::numeric_limits<float>::max()})},
        {"REAL", "1e-50", Of<float>({0.0f})},
        {"REAL", "3.4028236e38", {}},
        {"REAL", "-1e39", {}},
        {"REAL", "1e300", {}},
    };
    for (const auto& c : cases) {
        // The type's size stands at offset 16 of its entry. It is taken from there because the
        // rows that must fail have no value to take a size from.
        Bytes value(KepEntryU32(t[c.type] + 16), 0x5A);
        const Bytes before = value;
        const uint32_t code = Read(t, c.type, c.text, value);
        if (c.value.empty()) {
            EXPECT_EQ(code, 0x700u) << c.type << " " << c.text.substr(0, 40);
            EXPECT_EQ(value, before);
        } else {
            EXPECT_EQ(code, 0u) << c.type << " " << c.text.substr(0, 40);
            EXPECT_EQ(value, c.value) << c.type << " " << c.text.substr(0, 40);
        }
    }
}

TEST_F(JsonTest, RealsWithoutANumberAreWrittenNull) {
    const Table t = MakeTable();
    // JSON has no text for these. The writer's own Double refuses them, and the value functions
    // put null in their place so the rest of the value can still be written.
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    for (double v : {nan, -nan, inf, -inf}) {
        EXPECT_EQ(ValueJson(t, "LREAL", Of<double>({v})), "null") << v;
        EXPECT_EQ(ValueJson(t, "REAL", Of<float>({static_cast<float>(v)})), "null") << v;
        // The special value sits in the first of two elements. Only that member turns to null, and
        // the second element must follow unharmed.
        const Bytes pairs = Cat({Of<int32_t>({1, 0}), Of<double>({v}), Of<int32_t>({2, 0}), Of<double>({3})});
        EXPECT_EQ(ValueJson(t, "STARR", pairs), R"([{"a":1,"b":null},{"a":2,"b":3.0}])") << v;
    }
    // Read back, null leaves the value as it is.
    Bytes value = Of<double>({nan});
    // Success with nothing stored. The comparison is by bytes, as a NaN does not equal itself as a
    // number.
    ASSERT_EQ(Read(t, "LREAL", "null", value), 0u);
    EXPECT_EQ(value, Of<double>({nan}));
}

// The date texts of the four time types, both ends of each integer's range
// written and read, and texts just beyond them or naming no real date, which
// store nothing.
TEST_F(JsonTest, DateTextsCoverTheWholeRangeOfTheirTypes) {
    // Another type with id 19, beside UDINT and DATE_AND_TIME, told apart by its fourth argument.
    // The JSON has the full date and time for it too.
    CKepAddBaseDatatype tDate{"DATE", 4, 19, 76, nullptr, 0, nullptr};
    Table t{&tDate, &tDt, &tStamp, &tFileTime};
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    // The first two types are unsigned seconds, so 0xFFFFFFFF is in 2106. The last two are signed
    // 64-bit counts, in which the lowest value lies before the epoch. For FILETIME, -10000000
    // steps of 100 ns are one second before 1601. Years before 0 are written with a minus sign.
    const struct {
        const char* type;
        Bytes value;
        const char* text;
    } dates[] = {
        {"DATE", Of<uint32_t>({0}), "1970-01-01T00:00:00"},
        {"DATE", Of<uint32_t>({0xFFFFFFFFu}), "2106-02-07T06:28:15"},
        {"DATE_AND_TIME", Of<uint32_t>({0}), "1970-01-01T00:00:00"},
        {"DATE_AND_TIME", Of<uint32_t>({0xFFFFFFFFu}), "2106-02-07T06:28:15"},
        {"TIMESTAMP", Of<int64_t>({kMin}), "1677-09-21T00:12:43.145224192"},
        {"TIMESTAMP", Of<int64_t>({kMax}), "2262-04-11T23:47:16.854775807"},
        {"TIMESTAMP", Of<int64_t>({-8520336000000000000}), "1700-01-01T00:00:00"},
        {"TIMESTAMP", Of<int64_t>({-1}), "1969-12-31T23:59:59.999999999"},
        {"FILETIME", Of<int64_t>({kMin}), "-27627-04-19T21:11:54.5224192"},
        {"FILETIME", Of<int64_t>({kMax}), "30828-09-14T02:48:05.4775807"},
        {"FILETIME", Of<int64_t>({0}), "1601-01-01T00:00:00"},
        {"FILETIME", Of<int64_t>({-10000000}), "1600-12-31T23:59:59"},
        {"FILETIME", Of<int64_t>({-505542816000000000}), "-001-01-01T00:00:00"},
    };
    // Here the text must match in both directions, as the writer has one form for a date.
    for (const auto& d : dates) {
        const std::string text = std::string("\"") + d.text + "\"";
        EXPECT_EQ(ValueJson(t, d.type, d.value), text) << d.type;
        Bytes back(d.value.size(), 0x5A);
        ASSERT_EQ(Read(t, d.type, text, back), 0u) << text;
        EXPECT_EQ(back, d.value) << text;
    }
    // Looser texts of the same form.
    const struct {
        const char* type;
        const char* text;
        Bytes value;
    } loose[] = {
        {"DATE_AND_TIME", " 1970-1-2T0:0", Of<uint32_t>({86400})},
        {"DATE_AND_TIME", "2020-02-29T00:00:00Z", Of<uint32_t>({1582934400})},
        {"DATE_AND_TIME", "1970-01-01T00:00:01.9", Of<uint32_t>({1})},  // finer than a count: cut
        {"FILETIME", "1601-01-01T00:00:00.123456789", Of<int64_t>({1234567})},
        {"TIMESTAMP", "1969-12-31T23:59:59.5", Of<int64_t>({-500000000})},
    };
    for (const auto& l : loose) {
        Bytes back(l.value.size(), 0x5A);
        ASSERT_EQ(Read(t, l.type, std::string("\"") + l.text + "\"", back), 0u) << l.text;
        EXPECT_EQ(back, l.value) << l.text;
    }
    // The first rows are one count outside the range: 2106-02-07T06:28:16 is 2^32 seconds. A
    // result that wrapped around would be stored as a valid but wrong date, so it has to be
    // refused. The year 2147483647 tests the same for the arithmetic on the way. The last rows
    // have fields out of range, such as February 29 in 2021.
    const struct {
        const char* type;
        const char* text;
    } beyond[] = {
        {"DATE", "1969-12-31T23:59:59"},
        {"DATE", "2106-02-07T06:28:16"},
        {"DATE_AND_TIME", "1969-12-31T23:59:59"},
        {"DATE_AND_TIME", "2106-02-07T06:28:16"},
        {"DATE_AND_TIME", "-1-01-01T00:00:00"},
        {"TIMESTAMP", "1677-09-21T00:12:43.145224191"},
        {"TIMESTAMP", "2262-04-11T23:47:16.854775808"},
        {"TIMESTAMP", "1600-01-01T00:00:00"},
        {"FILETIME", "-27627-04-19T21:11:54.5224191"},
        {"FILETIME", "30828-09-14T02:48:05.4775808"},
        {"FILETIME", "2147483647-01-01T00:00"},
        {"DATE_AND_TIME", "2021-02-29T00:00"},
        {"DATE_AND_TIME", "2020-13-01T00:00"},
        {"DATE_AND_TIME", "2020-01-00T00:00"},
        {"DATE_AND_TIME", "2020-01-01T24:00"},
        {"DATE_AND_TIME", "2020-01-01T00:60"},
        {"DATE_AND_TIME", "2020-01-01T00:00:60"},
        {"DATE_AND_TIME", "2020-01-01T-1:00"},
    };
    for (const auto& b : beyond) {
        // The size comes from the type's entry again, and the filler shows that a refused text
        // stored nothing.
        Bytes value(KepEntryU32(t[b.type] + 16), 0x5A);
        EXPECT_EQ(Read(t, b.type, std::string("\"") + b.text + "\"", value), 0x700u) << b.text;
        EXPECT_EQ(value, Bytes(value.size(), 0x5A)) << b.text;
    }
}

TEST_F(JsonTest, ReadingRefusesDeepAndLongTexts) {
    const Table t = MakeTable();
    Bytes arr(10, 0);
    // Nesting ends at the limit without the parser recursing.
    EXPECT_EQ(Read(t, "ARRAY [1..5] OF INT", std::string(100000, '['), arr), 0x700u);
    // Member a is a DINT, so the type already refuses the second object. The depth limit without a
    // type's help is tested with AcceptAll below.
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    Bytes st(16, 0);
    EXPECT_EQ(Read(t, "ST", objects, st), 0x700u);
    // At most 1 MiB of text.
    std::string longText = "[1" + std::string(KEP_JSON_MAX_TEXT, ' ') + "]";
    EXPECT_EQ(Read(t, "ARRAY [1..5] OF INT", longText, arr), 0x705u);
    std::string fits = "[1" + std::string(KEP_JSON_MAX_TEXT - 3, ' ') + "]";
    EXPECT_EQ(Read(t, "ARRAY [1..5] OF INT", fits, arr), 0u);
    EXPECT_EQ(arr[0], 1);
    EXPECT_EQ(Read(t, "NOPE", "1", arr), 0x70Cu);
}

// A handler that takes everything: the depth limit is the parse's own.
struct AcceptAll {
    uint32_t deepest = 0, depth = 0;
    bool Null() { return true; }
    bool Bool(bool) { return true; }
    bool Int(int) { return true; }
    bool Uint(unsigned) { return true; }
    bool Int64(int64_t) { return true; }
    bool Uint64(uint64_t) { return true; }
    bool Double(double) { return true; }
    bool RawNumber(const char*, rapidjson::SizeType, bool) { return true; }
    bool String(const char*, rapidjson::SizeType, bool) { return true; }
    bool Key(const char*, rapidjson::SizeType, bool) { return true; }
    bool StartObject() { return Open(); }
    bool EndObject(rapidjson::SizeType) { return --depth, true; }
    bool StartArray() { return Open(); }
    bool EndArray(rapidjson::SizeType) { return --depth, true; }
    bool Open() {
        // The level is raised before it is compared, so the outermost bracket counts as 1.
        deepest = std::max(deepest, ++depth);
        return true;
    }
};

TEST_F(JsonTest, ParseEndsAtTheDepthLimitWhateverTheHandler) {
    for (const char* open : {"[", "{\"k\":"}) {
        std::string text;
        for (int i = 0; i < 100000; ++i) text += open;
        AcceptAll all;
        EXPECT_EQ(KepParseJson(text.data(), all), 0x700u);
        // Equal to the limit, not above it: the parser refuses the next level before it calls the
        // handler.
        EXPECT_EQ(all.deepest, KEP_JSON_MAX_DEPTH);
    }
    std::string limit = std::string(KEP_JSON_MAX_DEPTH, '[') + std::string(KEP_JSON_MAX_DEPTH, ']');
    AcceptAll all;
    EXPECT_EQ(KepParseJson(limit.data(), all), 0u);
    // Back at 0, so each level the handler saw opened was also closed. A text of exactly the limit
    // is still accepted.
    EXPECT_EQ(all.depth, 0u);
}

// Structures nested n deep: {"a":{"a":...{"a":5}}}.
class Chain {
public:
    // S0 wraps the leaf and each further structure wraps the one before, so S(n-1) is n levels
    // deep. Every level has its one member at offset 0 and a size of 4, so the innermost number
    // fills the value.
    Chain(CKepAddDatatype* leaf, int depth) {
        // The structures are given c_str() of these strings. Without the reserve, a growing vector
        // could move the strings and leave those pointers behind.
        names_.reserve(static_cast<size_t>(depth));
        CKepAddDatatype* inner = leaf;
        for (int i = 0; i < depth; ++i) {
            names_.push_back("S" + std::to_string(i));
            items_.emplace_back(new CKepAddDataitem("a", inner, 0));
            structs_.emplace_back(
                new CKepAddStructDatatype(names_.back().c_str(), nullptr, 1, items_.back().get(), 4, 0, nullptr));
            inner = structs_.back().get();
        }
    }
    // The leaf first, then the structures from the inside out.
    std::vector<CKepAddDatatype*> Types(CKepAddDatatype* leaf) const {
        std::vector<CKepAddDatatype*> v{leaf};
        for (const auto& s : structs_) v.push_back(s.get());
        return v;
    }
    // Text(2) is {"a":{"a":5}}, which fits the structure S1.
    static std::string Text(int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "{\"a\":";
        return s + "5" + std::string(static_cast<size_t>(depth), '}');
    }

private:
    // Declared before the items and structures that were made from them, so the names are
    // destroyed last.
    std::vector<std::string> names_;
    std::vector<std::unique_ptr<CKepAddDataitem>> items_;
    std::vector<std::unique_ptr<CKepAddStructDatatype>> structs_;
};

TEST_F(JsonTest, ReadingNestsToTheDepthLimit) {
    // One level more than allowed, so the table also has a type for the text that must fail.
    const int depth = static_cast<int>(KEP_JSON_MAX_DEPTH) + 1;
    Chain chain(&tDint, depth);
    // Table takes its types as a braced list, which needs their number when the test is written.
    // Here it depends on the limit, so the same steps are done by hand: append the entries, check
    // them, then index.
    std::vector<uint8_t> bytes;
    uint32_t count = 0;
    for (CKepAddDatatype* type : chain.Types(&tDint)) {
        const size_t at = bytes.size();
        bytes.resize(at + type->GetEntrySize());
        type->WriteEntry(bytes.data() + at);
        ++count;
    }
    KepDatatypeIndex index;
    ASSERT_TRUE(KepCheckDatatypeArea(bytes.data(), bytes.size(), count));
    ASSERT_TRUE(index.Build(bytes.data(), count));
    Bytes value(4, 0);
    // Past the embedded levels (the level array grows), up to the limit.
    for (int n : {25, static_cast<int>(KEP_JSON_MAX_DEPTH)}) {
        std::string text = Chain::Text(n);
        // n levels of text need S(n-1): for 25 levels that is S24.
        const std::string type = "S" + std::to_string(n - 1);
        value.assign(4, 0);
        ASSERT_EQ(KepJsonToValue(&index, text.data(), type.c_str(), 4, value.data()), 0u) << n;
        EXPECT_EQ(value, Of<int32_t>({5}));
    }
    std::string text = Chain::Text(depth);
    const std::string type = "S" + std::to_string(depth - 1);
    // The type exists and the text fits it, so the depth is what stops the read.
    EXPECT_EQ(KepJsonToValue(&index, text.data(), type.c_str(), 4, value.data()), 0x700u);
}

TEST_F(JsonTest, ReadingWithoutMemoryForTheCopy) {
    CKepAddArrayDatatype big(&tInt, 100, 0, nullptr, 0, nullptr);
    Table t{&tInt, &big};
    Bytes value(200, 0);
    // The table is built before the heap starts to fail, so it is the read that meets it. Reading
    // needs memory for a copy of the 200 bytes; without it the call returns its own code and the
    // value stays as it was.
    heap.FailAll(true);
    EXPECT_EQ(Read(t, "ARRAY [0..99] OF INT", "[1]", value), 0x70Au);
    heap.FailAll(false);
    EXPECT_EQ(value, Bytes(200, 0));
    EXPECT_EQ(Read(t, "ARRAY [0..99] OF INT", "[1]", value), 0u);
}

// ---- attributes ----

TEST_F(JsonTest, AttributeExportByPath) {
    const KepAttributePair rootAttrs[] = {{"y", "1"}, {"w", "0"}};
    const KepAttributePair pAttrs[] = {{"y", "2"}, {"x2", "no"}};
    const KepAttributePair qAttrs[] = {{"z", "3"}};
    const KepAttributePair vAttrs[] = {{"y", "4"}};
    // The last two arguments of an item are its attribute count and list. Such attributes belong
    // to the member, not to its type.
    CKepAddDataitem st2Items[] = {CKepAddDataitem("v", &tDint, 0, 0, nullptr, 1, vAttrs)};
    CKepAddStructDatatype tSt2("ST2", nullptr, 1, st2Items, 4, 0, nullptr);
    // Elements 1 and 2. The export writes an array once with its bounds, so the member v below r
    // has the path r[1..2].v and not one path per element.
    CKepAddArrayDatatype tSt2Arr("ST2ARR", &tSt2, 2, 1, nullptr, 0, nullptr);
    CKepAddDataitem items[] = {CKepAddDataitem("p", &tSt, 0, 0, nullptr, 2, pAttrs),
                               CKepAddDataitem("q", &tStArr, 16, 0, nullptr, 1, qAttrs),
                               CKepAddDataitem("r", &tSt2Arr, 48, 0, nullptr)};
    CKepAddStructDatatype tAt("AT", nullptr, 3, items, 56, 0, nullptr, 2, rootAttrs);
    // Uses only the third item, r. Neither the structure nor r has attributes, so the export must
    // find those of v two levels down.
    CKepAddStructDatatype tOnlyInner("INNER", nullptr, 1, items + 2, 56, 0, nullptr);
    Table t{&tDint, &tLreal, &tSt, &tStArr, &tSt2, &tSt2Arr, &tAt, &tOnlyInner};
    // The list has names separated by '|', and empty parts are ignored. Names must match whole:
    // "x" does not find x2, nor "yy" y. Attributes of the type itself stand directly in the
    // object, those of members under their path. "z|w" yields w first, so the types set the order,
    // not the list. Where nothing matches, the result is null.
    const struct {
        const char* type;
        const char* list;
        const char* json;
    } cases[] = {
        {"AT", "x|y", R"({"y":"1","p":{"y":"2"},"r[1..2].v":{"y":"4"}})"},
        {"AT", "z|w", R"({"w":"0","q":{"z":"3"}})"},
        {"AT", "x", "null"},
        {"AT", "", "null"},
        {"AT", "y|", R"({"y":"1","p":{"y":"2"},"r[1..2].v":{"y":"4"}})"},
        {"AT", "x2|yy|", R"({"p":{"x2":"no"}})"},
        {"INNER", "y", R"({"r[1..2].v":{"y":"4"}})"},
        {"ST", "y", "null"},
    };
    for (const auto& c : cases) {
        uint32_t size = 0;
        ASSERT_EQ(KepAttributesToJson(&t.index, c.type, c.list, &size, nullptr), 0u) << c.list;
        std::string text(size, '?');
        ASSERT_EQ(KepAttributesToJson(&t.index, c.type, c.list, &size, text.data()), 0u);
        text.pop_back();
        EXPECT_EQ(text, c.json) << c.type << " / " << c.list;
    }
    uint32_t size = 0;
    EXPECT_EQ(KepAttributesToJson(&t.index, "NOPE", "y", &size, nullptr), 0x70Cu);
    CJsonWriterHelper w;
    // As with values, the failing call leaves null in the caller's writer.
    EXPECT_EQ(KepAttributesToJsonWriter(&t.index, &w, "NOPE", "y"), 0x70Cu);
    EXPECT_EQ(Json(w), "null");
}

TEST_F(JsonTest, AttributeExportFailsOnMissingTypesAndLongPaths) {
    const KepAttributePair attrs[] = {{"y", "1"}};
    // INT is used by the member but is not put into the table. Building the table does not object;
    // the export fails when it looks the type up.
    CKepAddDataitem missing[] = {CKepAddDataitem("m", &tInt, 0)};
    CKepAddStructDatatype tMissing("MISSING", nullptr, 1, missing, 2, 0, nullptr);
    // Item names long enough that the path outgrows its buffer two levels down.
    const std::string longName(200, 'n');
    CKepAddDataitem inner[] = {CKepAddDataitem(longName.c_str(), &tDint, 0, 0, nullptr, 1, attrs)};
    CKepAddStructDatatype tInner("INNER", nullptr, 1, inner, 4, 0, nullptr);
    CKepAddDataitem outer[] = {CKepAddDataitem(longName.c_str(), &tInner, 0)};
    CKepAddStructDatatype tOuter("OUTER", nullptr, 1, outer, 4, 0, nullptr);
    Table t{&tDint, &tMissing, &tInner, &tOuter};
    uint32_t size = 0;
    EXPECT_EQ(KepAttributesToJson(&t.index, "MISSING", "y", &size, nullptr), 0x706u);
    EXPECT_EQ(KepAttributesToJson(&t.index, "OUTER", "y", &size, nullptr), 0x706u);
    ASSERT_EQ(KepAttributesToJson(&t.index, "INNER", "y", &size, nullptr), 0u);
    // Around the name stand {" and ": and {"y":"1"} and }, 14 characters, and the NUL makes 15.
    EXPECT_EQ(size, longName.size() + 15);
}

}  // namespace
