// The symbol server's JSON operations: values and attributes of its types as
// JSON, JSON text into a value of a type.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepjson.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/qxmem.h"
#include "protocoltest.h"
#include "testhost/keptestserver.h"

namespace {

constexpr uint32_t kGroup = 0x4020;
constexpr uint8_t kGuard = 0xA5;

// MAIN.arr (ARRAY [1..5] OF INT) with guard bytes on both sides, MAIN.b (a
// bit), MAIN.d (DINT), MAIN.i16 (INT), MAIN.st (ST {DINT a; LREAL b}), MAIN.x3
// (3 opaque bytes) and MAIN.t (DATE_AND_TIME) over one area.
struct JsonSymbols {
    CKepAddBaseDatatype intType{"INT", 2, 2, 2, nullptr, 0, nullptr};
    CKepAddBaseDatatype boolType{"BOOL", 1, 33, 0, nullptr, 0, nullptr};
    CKepAddBaseDatatype dint{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    CKepAddBaseDatatype lreal{"LREAL", 8, 5, 5, nullptr, 0, nullptr};
    // Types are collected by GUID: each needs its own.
    GUID x3Guid{0x52, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    GUID stGuid{0x51, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    CKepAddBaseDatatype x3{"X3", 3, 99, 0, &x3Guid, 0, nullptr};
    CKepAddBaseDatatype dt{"DATE_AND_TIME", 4, 19, 77, nullptr, 0, nullptr};
    CKepAddArrayDatatype arr{&intType, 5, 1, nullptr, 0, nullptr};
    KepAttributePair itemAttributes[1] = {{"y", "unit"}};
    CKepAddDataitem items[2] = {CKepAddDataitem("a", &dint, 0, 0, nullptr, 1, itemAttributes),
                                CKepAddDataitem("b", &lreal, 8)};
    KepAttributePair stAttributes[2] = {{"x", "1"}, {"z", "2"}};
    CKepAddStructDatatype st{"ST", &stGuid, 2, items, 16, 0, "a pair", 2, stAttributes};
    CKepAddSymbol sArr{"MAIN.", "arr", &arr, kGroup, 8, 0, nullptr};
    CKepAddSymbol sB{"MAIN.", "b", &boolType, kGroup, 35, KEP_SYMFLAG_BIT, nullptr};  // bit 3 of byte 35
    CKepAddSymbol sD{"MAIN.", "d", &dint, kGroup, 36, 0, nullptr};
    CKepAddSymbol sI16{"MAIN.", "i16", &intType, kGroup, 40, 0, nullptr};
    CKepAddSymbol sSt{"MAIN.", "st", &st, kGroup, 48, 0, "the pair"};
    CKepAddSymbol sX3{"MAIN.", "x3", &x3, kGroup, 64, 0, nullptr};
    CKepAddSymbol sT{"MAIN.", "t", &dt, kGroup, 68, 0, nullptr};
    uint8_t memory[80] = {};

    void Install(qxtest::KepTestServer& server, CKepAddSymbol* extra = nullptr) {
        std::memset(memory, kGuard, 8);
        std::memset(memory + 18, kGuard, 14);
        const int16_t arrValues[5] = {1, 2, 3, 4, 5};
        std::memcpy(memory + 8, arrValues, sizeof arrValues);
        const int16_t i16 = 7;
        std::memcpy(memory + 40, &i16, 2);
        const int32_t a = 1;
        const double b = 2.5;
        std::memcpy(memory + 48, &a, 4);
        std::memcpy(memory + 56, &b, 8);
        const uint8_t x[3] = {1, 2, 3};
        std::memcpy(memory + 64, x, 3);
        ASSERT_TRUE(server.AddMemoryArea(kGroup, 0, memory, sizeof memory));
        std::vector<CKepAddSymbol*> symbols = {&sArr, &sB, &sD, &sI16, &sSt, &sX3, &sT};
        if (extra) symbols.push_back(extra);
        void* block = nullptr;
        ASSERT_EQ(KepCreateSymbolBlock(uint32_t(symbols.size()), symbols.data(), &block), S_OK);
        const auto* p = static_cast<const uint8_t*>(block);
        const uint32_t bytes = 24 + KepEntryU32(p + 4) + KepEntryU32(p + 12);
        const uint32_t installed = server.InstallBlock(block, bytes);
        MemFree(block);
        ASSERT_EQ(installed, 0u);
    }
};

class JsonServerTest : public ::testing::Test {
protected:
    void SetUp() override { symbols.Install(server); }

    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
    JsonSymbols symbols;
    qxtest::KepTestServer server;
};

std::string Text(const CJsonWriterHelper& w) { return std::string(w.Text(), w.Length()); }

TEST_F(JsonServerTest, ValueOfATypeIntoTheCallersBuffer) {
    const uint8_t* st = symbols.memory + 48;
    uint32_t size = 0;

    ASSERT_EQ(server.GetValueJson("st", 16, st, &size, nullptr), 0u);
    const std::string expected = R"({"a":1,"b":2.5})";
    EXPECT_EQ(size, expected.size() + 1);
    std::string buffer(size, '#');
    size = static_cast<uint32_t>(expected.size());
    EXPECT_EQ(server.GetValueJson("ST", 16, st, &size, buffer.data()), 0x705u);
    EXPECT_EQ(size, expected.size()) << "size kept";
    size = static_cast<uint32_t>(buffer.size());
    ASSERT_EQ(server.GetValueJson("ST", 16, st, &size, buffer.data()), 0u);
    EXPECT_STREQ(buffer.c_str(), expected.c_str());

    const uint32_t zero = 0;
    size = 64;
    char text[64];
    ASSERT_EQ(server.GetValueJson("DATE_AND_TIME", 4, &zero, &size, text), 0u);
    EXPECT_STREQ(text, R"("1970-01-01T00:00:00")");

    CJsonWriterHelper w;
    EXPECT_EQ(server.WriteValueJson(nullptr, "ST", 16, st), 0x70Bu);
    EXPECT_EQ(server.WriteValueJson(&w, "NOPE", 16, st), 0x70Cu);
    EXPECT_EQ(Text(w), "null");
    CJsonWriterHelper w2;
    EXPECT_EQ(server.WriteValueJson(&w2, "ST", 8, st), 0x717u);
    EXPECT_EQ(Text(w2), "null");
    EXPECT_EQ(server.GetValueJson("ST", 16, st, nullptr, nullptr), 0x70Bu);
}

TEST_F(JsonServerTest, AttributesOfATypeAndItsItems) {
    uint32_t size = 64;
    char text[64];
    ASSERT_EQ(server.GetAttributesJson("ST", reinterpret_cast<const uint8_t*>("x|y"), &size, text), 0u);
    EXPECT_STREQ(text, R"({"x":"1","a":{"y":"unit"}})");
    size = 64;
    ASSERT_EQ(server.GetAttributesJson("ST", reinterpret_cast<const uint8_t*>("w"), &size, text), 0u);
    EXPECT_STREQ(text, "null");
    CJsonWriterHelper w;
    EXPECT_EQ(server.WriteAttributesJson(&w, "NOPE", reinterpret_cast<const uint8_t*>("x")), 0x70Cu);
    EXPECT_EQ(Text(w), "null");
}

TEST_F(JsonServerTest, TextIntoAValueLeavesTheTextAndChangesNothingOnFailure) {
    uint8_t value[16] = {};
    const char* text = R"({"a":1,"b":2.5})";
    const std::string before = text;
    ASSERT_EQ(server.JsonToValue(text, "ST", 16, value), 0u);
    EXPECT_EQ(std::memcmp(value, symbols.memory + 48, 16), 0);
    EXPECT_EQ(before, text);

    uint8_t untouched[16];
    std::memset(untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(server.JsonToValue(R"({"a":2.5})", "ST", 16, untouched), 0x700u);
    uint16_t arr[5] = {};
    EXPECT_EQ(server.JsonToValue("[1,2,3,4,5,6]", "ARRAY [1..5] OF INT", 10, arr), 0x700u);
    for (uint8_t b : untouched) EXPECT_EQ(b, 0x5A);
    for (uint16_t v : arr) EXPECT_EQ(v, 0u);
    EXPECT_EQ(server.JsonToValue("1", "NOPE", 2, arr), 0x70Cu);
    EXPECT_EQ(server.JsonToValue("1", "INT", 4, arr), 0x717u);
    EXPECT_EQ(server.JsonToValue(nullptr, "INT", 2, arr), 0x70Bu);
    const std::string tooLong(KEP_JSON_MAX_TEXT + 1, ' ');
    EXPECT_EQ(server.JsonToValue(tooLong.c_str(), "INT", 2, arr), 0x705u);
}

// ---- requests ----

struct Answer {
    uint32_t code;
    std::string text;
};

// A request answered into a caller's buffer (the text is parsed in place).
Answer Request(qxtest::KepTestServer& server, const std::string& request) {
    std::vector<char> text(request.begin(), request.end());
    text.push_back(0);
    std::vector<char> buffer(4096, '#');
    uint32_t size = static_cast<uint32_t>(buffer.size());
    const uint32_t code = server.JsonRequestToBuffer(text.data(), &size, buffer.data());
    if (code) return {code, ""};
    EXPECT_EQ(buffer[size], 0);
    return {0, std::string(buffer.data(), size)};
}

template <class T>
T At(const uint8_t* memory, size_t offset) {
    T v;
    std::memcpy(&v, memory + offset, sizeof v);
    return v;
}

TEST_F(JsonServerTest, RequestsAreAnsweredWithTheRequestAndItsAnswers) {
    const struct {
        const char* request;
        const char* answer;
    } cases[] = {
        {R"({"symbol":"MAIN.i16"})", R"({"symbol":"MAIN.i16","value":7})"},
        {R"({"SYMBOL":"MAIN.st"})", R"({"SYMBOL":"MAIN.st","value":{"a":1,"b":2.5}})"},
        {R"({"Symbol":"main.x3"})", R"({"Symbol":"main.x3","value":"AQID"})"},
        {R"({"symbol":"MAIN.st.b"})", R"({"symbol":"MAIN.st.b","value":2.5})"},
        {R"({"symbol":"MAIN.arr[2]"})", R"({"symbol":"MAIN.arr[2]","value":2})"},
        {R"({"symbol":"x"})", R"({"symbol":"x","error":{"x":"unknown"}})"},
        {R"({"symbol":"x","value":[1,{"a":2}]})", R"({"symbol":"x","error":{"x":"unknown"}})"},
        {R"({"timestamp":0})", R"({"timestamp":null})"},
        {R"({"x":[1,{"y":"z"}],"n":null})", R"({"x":[1,{"y":"z"}],"n":null})"},
        {R"([{"symbol":"MAIN.i16"},{"symbol":"MAIN.d"}])",
         R"([{"symbol":"MAIN.i16","value":7},{"symbol":"MAIN.d","value":0}])"},
        {R"({"symbol":"MAIN.i16","datatype":1,"info":2})",
         R"({"symbol":"MAIN.i16","value":7,"datatype":"INT","info":{"size":2}})"},
        {R"({"symbol":"MAIN.st","info":0})",
         R"({"symbol":"MAIN.st","value":{"a":1,"b":2.5},"info":{"comment":"the pair","size":16}})"},
        {R"({"datatype":"ARRAY [1..5] OF INT"})",
         R"({"datatype":{"name":"ARRAY [1..5] OF INT","type":"INT","array":[{"lBound":1,"elements":5}],"size":10}})"},
        {R"({"datatype":"NOPE"})", R"({"datatype":null})"},
        {R"({"symbols":true})",
         R"({"symbols":[{"symbol":"MAIN.arr","datatype":"ARRAY [1..5] OF INT"},{"symbol":"MAIN.b","datatype":"BOOL"},)"
         R"({"symbol":"MAIN.d","datatype":"DINT"},{"symbol":"MAIN.i16","datatype":"INT"},)"
         R"({"symbol":"MAIN.st","datatype":"ST"},{"symbol":"MAIN.t","datatype":"DATE_AND_TIME"},)"
         R"({"symbol":"MAIN.x3","datatype":"X3"}]})"},
        {R"({"symbol":"MAIN.t"})", R"({"symbol":"MAIN.t","value":"1970-01-01T00:00:00"})"},
        {R"({"symbol":"MAIN.d","parameter":{"p":1}})", R"({"symbol":"MAIN.d","error":{"p":"unknown"}})"},
    };
    for (const auto& c : cases) {
        const Answer a = Request(server, c.request);
        EXPECT_EQ(a.code, 0u) << c.request;
        EXPECT_EQ(a.text, c.answer);
    }
}

TEST_F(JsonServerTest, RequestValuesAreWrittenAndReadBack) {
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.i16","value":5})").text, R"({"symbol":"MAIN.i16","value":5})");
    EXPECT_EQ(At<int16_t>(symbols.memory, 40), 5);
    // A member of a structure; the other member stays.
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.st","value":{"b":-1}})").text,
              R"({"symbol":"MAIN.st","value":{"a":1,"b":-1.0}})");
    EXPECT_EQ(At<double>(symbols.memory, 56), -1.0);
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.arr","value":[9,8]})").text,
              R"({"symbol":"MAIN.arr","value":[9,8,3,4,5]})");
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.t","value":"1970-01-02T00:00"})").text,
              R"({"symbol":"MAIN.t","value":"1970-01-02T00:00:00"})");
    EXPECT_EQ(At<uint32_t>(symbols.memory, 68), 86400u);
    // A bit symbol changes its bit alone.
    symbols.memory[35] = 0x81;
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.b","value":true})").text, R"({"symbol":"MAIN.b","value":true})");
    EXPECT_EQ(symbols.memory[35], 0x89);
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.b","value":0})").text, R"({"symbol":"MAIN.b","value":false})");
    EXPECT_EQ(symbols.memory[35], 0x81);
    // Values that the type does not take store nothing.
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.i16","value":"text"})").text, R"({"symbol":"MAIN.i16","value":5})");
}

TEST_F(JsonServerTest, ARequestThatStopsChangesNothing) {
    uint8_t before[sizeof symbols.memory];
    std::memcpy(before, symbols.memory, sizeof before);
    const char* stops[] = {
        R"({"symbol":"MAIN.arr","value":[1,2,3,4,5,6]})",       // one element too many
        R"({"symbol":"MAIN.arr","value":[1,2,3,4,5],"value":1})",  // the symbol is full
        R"({"symbol":"MAIN.st","value":{"a":7,"c":1}})",          // no such member
        R"({"symbol":"MAIN.st","value":[1]})",                    // not an array
        R"({"symbol":"MAIN.i16","value":5)",                      // unfinished
        R"({"symbol":"MAIN.i16","value":5,"symbol":"MAIN.d","value":1)",  // unfinished after a second symbol
    };
    for (const char* request : stops) {
        EXPECT_EQ(Request(server, request).code, 0x700u) << request;
        EXPECT_EQ(std::memcmp(symbols.memory, before, sizeof before), 0) << request;
    }
    EXPECT_EQ(Request(server, std::string(100000, '[')).code, 0x700u);
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += R"({"x":)";
    EXPECT_EQ(Request(server, objects).code, 0x700u);
}

// The writes of a request object are made when the object ends, in the order
// read; its answer shows the values read back after them. An object the text
// stops inside writes nothing; objects that ended before stay written.
TEST_F(JsonServerTest, EachRequestObjectIsWrittenWhenItEnds) {
    const struct {
        const char* request;
        uint32_t code;
        const char* answer;
        int16_t i16;
    } cases[] = {
        {R"([{"symbol":"MAIN.i16","value":5},{"symbol":"MAIN.i16"}])", 0,
         R"([{"symbol":"MAIN.i16","value":5},{"symbol":"MAIN.i16","value":5}])", 5},
        {R"([{"symbol":"MAIN.i16","value":6},{"symbol":"MAIN.i16","value":)", 0x700, "", 6},
        {R"([{"symbol":"MAIN.i16","value":8},{"symbol":"MAIN.i16","value":[1]}])", 0x700, "", 8},
        {R"([{"symbol":"MAIN.i16","value":9}] {})", 0x700, "", 9},
        {R"({"symbol":"MAIN.i16","value":4} {})", 0x700, "", 4},  // two texts: the first one ended
        {R"({"symbol":"MAIN.i16","value":1,"symbol":"MAIN.i16","value":2})", 0,
         R"({"symbol":"MAIN.i16","value":2,"symbol":"MAIN.i16","value":2})", 2},
        {R"({"symbol":"MAIN.i16","value":3,"symbol":"MAIN.i16","info":0})", 0,
         R"({"symbol":"MAIN.i16","value":3,"symbol":"MAIN.i16","value":3,"info":{"size":2}})", 3},
        {R"({"symbol":"MAIN.st.a","value":9,"symbol":"MAIN.st"})", 0,
         R"({"symbol":"MAIN.st.a","value":9,"symbol":"MAIN.st","value":{"a":9,"b":2.5}})", 7},
    };
    for (const auto& c : cases) {
        const int16_t seven = 7;
        std::memcpy(symbols.memory + 40, &seven, 2);
        const Answer a = Request(server, c.request);
        EXPECT_EQ(a.code, c.code) << c.request;
        EXPECT_EQ(a.text, c.answer) << c.request;
        EXPECT_EQ(At<int16_t>(symbols.memory, 40), c.i16) << c.request;
    }
}

TEST_F(JsonServerTest, RequestAnswerSizes) {
    std::string request = R"({"symbol":"MAIN.i16"})";
    const std::string answer = R"({"symbol":"MAIN.i16","value":7})";
    uint32_t size = 0;
    ASSERT_EQ(server.JsonRequestToBuffer(request.data(), &size, nullptr), 0u);
    EXPECT_EQ(size, answer.size()) << "without its NUL";
    request = R"({"symbol":"MAIN.i16"})";
    std::string exact(answer.size(), '#');
    ASSERT_EQ(server.JsonRequestToBuffer(request.data(), &size, exact.data()), 0u);
    EXPECT_EQ(exact, answer) << "no room for a NUL: none written";
    request = R"({"symbol":"MAIN.i16"})";
    size = static_cast<uint32_t>(answer.size() - 1);
    EXPECT_EQ(server.JsonRequestToBuffer(request.data(), &size, exact.data()), 0x705u);
}

TEST_F(JsonServerTest, RequestsAsReadWriteCommand) {
    const LumAddress client{{1, 2, 3, 4, 1, 1}, 30000};
    const std::string request = R"({"symbol":"MAIN.i16","value":5})";
    const std::string answer = R"({"symbol":"MAIN.i16","value":5})";
    const uint32_t wlen = static_cast<uint32_t>(request.size() + 1);
    EXPECT_EQ(server.JsonRequest(&client, 1, 100, 0, request.c_str()), 0x705u);
    EXPECT_EQ(server.JsonRequest(&client, 2, 100, wlen - 1, request.c_str()), 0x706u) << "no final NUL";
    EXPECT_EQ(server.JsonRequest(&client, 3, 100, 3, "{x\0"), 0x700u);
    EXPECT_EQ(server.JsonRequest(&client, 4, static_cast<uint32_t>(answer.size()), wlen, request.c_str()), 0x705u)
        << "no room for the NUL";
    // Each failure is answered with its code and no data.
    ASSERT_EQ(server.sent.size(), 4u);
    const uint32_t codes[] = {0x705, 0x706, 0x700, 0x705};
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(server.sent[i].invoke, i + 1);
        EXPECT_EQ(server.sent[i].payload, (std::vector<uint8_t>{uint8_t(codes[i]), uint8_t(codes[i] >> 8), 0, 0, 0, 0, 0, 0}));
    }
    server.sent.clear();
    ASSERT_EQ(server.JsonRequest(&client, 5, static_cast<uint32_t>(answer.size() + 1), wlen, request.c_str()), 0u);
    ASSERT_EQ(server.sent.size(), 1u);
    const qxtest::KepSentFrame& frame = server.sent[0];
    EXPECT_EQ(frame.invoke, 5u);
    EXPECT_TRUE(frame.response);
    ASSERT_EQ(frame.payload.size(), 8 + answer.size() + 1);
    EXPECT_EQ(At<uint32_t>(frame.payload.data(), 0), 0u);
    EXPECT_EQ(At<uint32_t>(frame.payload.data(), 4), answer.size() + 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame.payload.data() + 8)), answer);
    EXPECT_EQ(At<int16_t>(symbols.memory, 40), 5);
}

// An answer goes out in one frame. A request whose answer, or the copies one
// request object holds of the values it names, would pass a frame stops there
// with 0x705: objects that ended before stay written, the one it stops in and
// those behind it write nothing. Within a frame nothing changes: an answer
// longer than the read length is refused after every object was written.
TEST_F(JsonServerTest, ARequestWhoseAnswerWouldPassOneFrameStopsThere) {
    // A MiB answered as null (a base type without a JSON form): its copies
    // outgrow a frame long before its answer does.
    GUID blobGuid{0x53, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    CKepAddBaseDatatype blobType{"BLOB", 1u << 20, 0, 0, &blobGuid, 0, nullptr};
    CKepAddSymbol blob{"MAIN.", "blob", &blobType, 0x4021, 0, 0, nullptr};
    std::vector<uint8_t> blobMemory(1u << 20);
    ASSERT_TRUE(server.AddMemoryArea(0x4021, 0, blobMemory.data(), uint32_t(blobMemory.size())));
    symbols.Install(server, &blob);

    auto times = [](const std::string& item, int n) {
        std::string text = item;
        for (int i = 1; i < n; ++i) text += "," + item;
        return text;
    };
    const std::string tables = times(R"({"symbols":0})", 60000);  // about 20 MiB of answer
    const std::string writeD = R"("symbol":"MAIN.d","value":9)";
    const std::string blobs = times(R"("symbol":"MAIN.blob")", 8);
    const struct {
        const char* what;
        std::string request;
        uint32_t readLength, code;
        int16_t i16;
        int32_t d;
    } rows[] = {
        {"answer past a frame: written before it, not behind it",
         R"([{"symbol":"MAIN.i16","value":5},)" + tables + ",{" + writeD + "}]", 16, 0x705, 5, 0},
        {"longer than the read length", R"([{"symbol":"MAIN.i16","value":5},{)" + writeD + "}]", 16, 0x705, 5, 9},
        {"15 MiB of copies", "{" + writeD + "," + blobs + "," + times(R"("symbol":"MAIN.blob")", 7) + "}", 4096,
         0, 7, 9},
        {"16 MiB of copies", "{" + writeD + "," + blobs + "," + blobs + "}", 4096, 0x705, 7, 0},
        {"8 MiB in each of two objects", "[{" + writeD + "," + blobs + "},{" + blobs + "}]", 4096, 0, 7, 9},
    };
    const LumAddress client{{1, 2, 3, 4, 1, 1}, 30000};
    uint32_t invoke = 0;
    for (const auto& row : rows) {
        const int16_t seven = 7;
        std::memcpy(symbols.memory + 40, &seven, 2);
        std::memset(symbols.memory + 36, 0, 4);
        heap.ResetLargestRequest();
        const uint32_t code = server.JsonRequest(&client, ++invoke, row.readLength,
                                                 uint32_t(row.request.size() + 1), row.request.c_str());
        EXPECT_EQ(code, row.code) << row.what;
        EXPECT_LE(heap.LargestRequest(), kKepWatchStreamLimit + 64) << row.what;
        EXPECT_EQ(At<int16_t>(symbols.memory, 40), row.i16) << row.what;
        EXPECT_EQ(At<int32_t>(symbols.memory, 36), row.d) << row.what;
    }
    // Answered into a caller's buffer, the request keeps the same bounds.
    std::memset(symbols.memory + 36, 0, 4);
    EXPECT_EQ(Request(server, rows[3].request).code, 0x705u);
    EXPECT_EQ(At<int32_t>(symbols.memory, 36), 0);
}

TEST(JsonServerWithoutTable, TypesAreUnknown) {
    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
    qxtest::KepTestServer server;
    uint8_t value[2] = {};
    uint32_t size = 0;
    EXPECT_EQ(server.GetValueJson("INT", 2, value, &size, nullptr), 0x70Cu);
    EXPECT_EQ(server.JsonToValue("1", "INT", 2, value), 0x70Cu);
    const struct {
        const char* request;
        const char* answer;
    } cases[] = {
        {R"({"symbol":"MAIN.i16"})", R"({"symbol":"MAIN.i16","error":{"MAIN.i16":"unknown"}})"},
        {R"({"symbols":0})", R"({"symbols":[]})"},
        // "symbols" is a command only before any other key.
        {R"({"symbol":"MAIN.i16","symbols":0})", R"({"symbol":"MAIN.i16","error":{"MAIN.i16":"unknown"},"symbols":0})"},
    };
    for (const auto& c : cases) {
        std::string request = c.request;
        std::vector<char> buffer(256);
        size = 256;
        ASSERT_EQ(server.JsonRequestToBuffer(request.data(), &size, buffer.data()), 0u);
        EXPECT_STREQ(buffer.data(), c.answer);
    }
}

// ---- values of requests: slots, numbers, dates, reals without a number ----

constexpr uint32_t kValueGroup = 0x4030;

// The description classes write every item as a plain one: the named items of
// the named type become bit items in the block (flags 0x23, offsets in bits).
void MarkBitItems(void* block, const char* typeName, std::initializer_list<const char*> names) {
    auto* p = static_cast<uint8_t*>(block);
    uint8_t* e = p + KEP_SYMBOL_BLOCK_HEAD_BYTES + KepEntryU32(p + 4);
    for (uint32_t t = 0; t < KepEntryU32(p + 8); ++t, e += KepEntryU32(e)) {
        if (std::strcmp(reinterpret_cast<const char*>(e + 42), typeName) != 0) continue;
        uint8_t* item = e + 42 + KepEntryU16(e + 32) + 1 + KepEntryU16(e + 34) + 1 + KepEntryU16(e + 36) + 1 +
                        8 * KepEntryU16(e + 38);
        for (uint16_t i = 0; i < KepEntryU16(e + 40); ++i, item += KepEntryU32(item)) {
            for (const char* name : names) {
                if (std::strcmp(reinterpret_cast<const char*>(item + 42), name) != 0) continue;
                const uint32_t flags = 0x3 | KEP_TYPEFLAG_BITITEM;
                std::memcpy(item + 28, &flags, 4);
            }
        }
    }
}

// MAIN.i (INT), MAIN.a3 (ARRAY [1..3] OF INT, guard bytes behind it),
// MAIN.f32 (REAL), MAIN.f64 (LREAL), one symbol of each time type, MAIN.bits
// (BITS {f0, f1, f7, f9 bits; w INT at byte 2}) and MAIN.pb, a POINTER TO
// BITS, and MAIN.rb, a REFERENCE TO BITS, both holding its address.
class JsonValueTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        ASSERT_TRUE(server.AddMemoryArea(kValueGroup, 0, memory, sizeof memory));
        std::vector<CKepAddSymbol*> list = {&sI, &sA3, &sF32, &sF64, &sFt, &sNs, &sDate, &sDt, &sBits, &sPb, &sRb};
        void* block = nullptr;
        ASSERT_EQ(KepCreateSymbolBlock(uint32_t(list.size()), list.data(), &block), S_OK);
        MarkBitItems(block, "BITS", {"f0", "f1", "f7", "f9"});
        const auto* p = static_cast<const uint8_t*>(block);
        const uint32_t installed = server.InstallBlock(block, 24 + KepEntryU32(p + 4) + KepEntryU32(p + 12));
        MemFree(block);
        ASSERT_EQ(installed, 0u);
    }
    void Reset() {
        std::memset(memory, kGuard, sizeof memory);
        const int16_t i = 7, a3[3] = {7, 8, 9};
        std::memcpy(memory, &i, 2);
        std::memcpy(memory + 8, a3, 6);
        const uint8_t* bitsAt = memory + 56;
        std::memcpy(memory + 64, &bitsAt, sizeof bitsAt);
        std::memcpy(memory + 72, &bitsAt, sizeof bitsAt);
    }
    template <class T>
    void Put(size_t offset, T value) {
        std::memcpy(memory + offset, &value, sizeof value);
    }
    // The answer's value text of a request for one symbol.
    std::string ValueText(const char* symbol) {
        const std::string text = Request(server, std::string(R"({"symbol":")") + symbol + R"("})").text;
        const size_t at = text.find("\"value\":");
        return at == std::string::npos ? text : text.substr(at + 8, text.size() - at - 9);
    }

    // Each value's answer text, written back, stores the same bits.
    template <class T>
    void ExpectWrittenBack(const char* symbol, size_t offset, const std::vector<T>& values) {
        for (T bits : values) {
            Put(offset, bits);
            const std::string text = ValueText(symbol);
            Put<T>(offset, 0);
            // Appended, not concatenated: GCC 12 at -O2 sees a false bounds fault in the moves.
            std::string request = R"({"symbol":")";
            request.append(symbol).append(R"(","value":)").append(text).append("}");
            ASSERT_EQ(Request(server, request).code, 0u) << text;
            EXPECT_EQ(At<T>(memory, offset), bits) << text;
        }
    }

    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
    CKepAddBaseDatatype intType{"INT", 2, 2, 2, nullptr, 0, nullptr};
    CKepAddBaseDatatype real{"REAL", 4, 4, 4, nullptr, 0, nullptr};
    CKepAddBaseDatatype lreal{"LREAL", 8, 5, 5, nullptr, 0, nullptr};
    CKepAddBaseDatatype fileTime{"FILETIME", 8, 20, 70, nullptr, 0, nullptr};
    CKepAddBaseDatatype stamp{"TIMESTAMP", 8, 20, 71, nullptr, 0, nullptr};
    CKepAddBaseDatatype date{"DATE", 4, 19, 76, nullptr, 0, nullptr};
    CKepAddBaseDatatype dt{"DATE_AND_TIME", 4, 19, 77, nullptr, 0, nullptr};
    CKepAddArrayDatatype a3{&intType, 3, 1, nullptr, 0, nullptr};
    CKepAddSymbol sI{"MAIN.", "i", &intType, kValueGroup, 0, 0, nullptr};
    CKepAddSymbol sA3{"MAIN.", "a3", &a3, kValueGroup, 8, 0, nullptr};
    CKepAddSymbol sF32{"MAIN.", "f32", &real, kValueGroup, 16, 0, nullptr};
    CKepAddSymbol sF64{"MAIN.", "f64", &lreal, kValueGroup, 24, 0, nullptr};
    CKepAddSymbol sFt{"MAIN.", "ft", &fileTime, kValueGroup, 32, 0, nullptr};
    CKepAddSymbol sNs{"MAIN.", "ns", &stamp, kValueGroup, 40, 0, nullptr};
    CKepAddSymbol sDate{"MAIN.", "date", &date, kValueGroup, 48, 0, nullptr};
    CKepAddSymbol sDt{"MAIN.", "dt", &dt, kValueGroup, 52, 0, nullptr};
    CKepAddBaseDatatype boolType{"BOOL", 1, 33, 33, nullptr, 0, nullptr};
    CKepAddDataitem bitItems[5] = {CKepAddDataitem("f0", &boolType, 0), CKepAddDataitem("f1", &boolType, 1),
                                   CKepAddDataitem("f7", &boolType, 7), CKepAddDataitem("f9", &boolType, 9),
                                   CKepAddDataitem("w", &intType, 2)};
    GUID bitsGuid{0x54, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    GUID pbGuid{0x55, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    GUID rbGuid{0x56, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    CKepAddStructDatatype bits{"BITS", &bitsGuid, 5, bitItems, 4, 0, nullptr};
    CKepAddPointerDatatype pBits{&bits, &pbGuid, 0, nullptr};
    CKepAddReferenceDatatype rBits{&bits, &rbGuid, 0, nullptr};
    CKepAddSymbol sBits{"MAIN.", "bits", &bits, kValueGroup, 56, 0, nullptr};
    CKepAddSymbol sPb{"MAIN.", "pb", &pBits, kValueGroup, 64, 0, nullptr};
    CKepAddSymbol sRb{"MAIN.", "rb", &rBits, kValueGroup, 72, KEP_SYMFLAG_REFERENCE, nullptr};
    alignas(8) uint8_t memory[80];
    qxtest::KepTestServer server;
};

// Every element takes its own slot, stored or not: a value the element type
// does not take leaves that element as it was and the next value goes to the
// next one, and one value too many stops the request.
TEST_F(JsonValueTest, EveryArrayElementTakesItsSlot) {
    const char* refused[] = {R"("xx")", "2.5", "4294967296", R"("AQ==")", R"("2020-01-01T00:00:00")", "1e39",
                             "-9223372036854775809", "null", "{}"};
    for (const char* r : refused) {
        const std::string v = r;
        const struct {
            std::string value;
            uint32_t code;
            int16_t a3[3];
        } rows[] = {
            {"[1," + v + ",3]", 0, {1, 8, 3}},
            {"[" + v + "," + v + "," + v + "]", 0, {7, 8, 9}},
            {"[1," + v + ",3,4]", 0x700, {7, 8, 9}},
            {"[" + v + "," + v + "," + v + "," + v + "]", 0x700, {7, 8, 9}},
        };
        for (const auto& row : rows) {
            Reset();
            const std::string request = R"({"symbol":"MAIN.a3","value":)" + row.value + "}";
            const Answer a = Request(server, request);
            EXPECT_EQ(a.code, row.code) << request;
            for (int k = 0; k < 3; ++k) EXPECT_EQ(At<int16_t>(memory, 8 + 2 * k), row.a3[k]) << request << " " << k;
            for (int k = 14; k < 16; ++k) EXPECT_EQ(memory[k], kGuard) << request;
            if (row.code == 0) {
                EXPECT_EQ(a.text, R"({"symbol":"MAIN.a3","value":[)" + std::to_string(row.a3[0]) + "," +
                                      std::to_string(row.a3[1]) + "," + std::to_string(row.a3[2]) + "]}");
            }
        }
        // A value alone: nothing stored, the symbol answered as it stays; a second value finds no slot.
        Reset();
        EXPECT_EQ(Request(server, R"({"symbol":"MAIN.i","value":)" + v + "}").text, R"({"symbol":"MAIN.i","value":7})")
            << v;
        EXPECT_EQ(Request(server, R"({"symbol":"MAIN.i","value":)" + v + R"(,"value":5})").code, 0x700u) << v;
        EXPECT_EQ(At<int16_t>(memory, 0), 7) << v;
    }
}

// The server's own text of a real, written back, keeps every bit: edges and
// 300 drawn at random.
TEST_F(JsonValueTest, RealsWrittenBackFromTheirOwnTextKeepEveryBit) {
    std::vector<uint64_t> doubles = {0x408d856589decf3aull,  // 944.6745793730727
                                     0x0000000000000001ull, 0x000FFFFFFFFFFFFFull, 0x0010000000000000ull,
                                     0x7FEFFFFFFFFFFFFFull, 0x8000000000000000ull, 0x3FB999999999999Aull,
                                     0x44B52D02C7E14AF6ull};
    std::vector<uint32_t> floats = {0x00000001u, 0x007FFFFFu, 0x00800000u, 0x7F7FFFFFu, 0x80000000u, 0x3DCCCCCDu};
    std::mt19937_64 random(0xD0B1E);
    std::uniform_real_distribution<double> sensor(-1000.0, 1000.0);
    for (int i = 0; i < 300; ++i) {
        double d = sensor(random);
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        if (i % 2) {
            do bits = random(); while ((bits >> 52 & 0x7FF) == 0x7FF);
        }
        doubles.push_back(bits);
        uint32_t f;
        do f = static_cast<uint32_t>(random() >> 32); while ((f >> 23 & 0xFF) == 0xFF);
        floats.push_back(f);
    }
    ExpectWrittenBack("MAIN.f64", 24, doubles);
    ExpectWrittenBack("MAIN.f32", 16, floats);
}

// A date text is stored when it names a date within its type's integer; one
// beyond either end stores nothing and the symbol answers what stays. Every
// stored value reads as its date.
TEST_F(JsonValueTest, DatesAtBothEndsOfEachTimeType) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
    const struct {
        const char* symbol;
        size_t offset, width;
        int64_t value;  // stored (as 4 bytes for the 32-bit types)
        const char* text;
        const char* beyond;  // one count past this end
    } ends[] = {
        {"MAIN.ft", 32, 8, kMin, "-27627-04-19T21:11:54.5224192", "-27627-04-19T21:11:54.5224191"},
        {"MAIN.ft", 32, 8, kMax, "30828-09-14T02:48:05.4775807", "30828-09-14T02:48:05.4775808"},
        {"MAIN.ns", 40, 8, kMin, "1677-09-21T00:12:43.145224192", "1677-09-21T00:12:43.145224191"},
        {"MAIN.ns", 40, 8, kMax, "2262-04-11T23:47:16.854775807", "2262-04-11T23:47:16.854775808"},
        {"MAIN.date", 48, 4, 0, "1970-01-01T00:00:00", "1969-12-31T23:59:59"},
        {"MAIN.date", 48, 4, 0xFFFFFFFF, "2106-02-07T06:28:15", "2106-02-07T06:28:16"},
        {"MAIN.dt", 52, 4, 0, "1970-01-01T00:00:00", "1969-12-31T23:59:59"},
        {"MAIN.dt", 52, 4, 0xFFFFFFFF, "2106-02-07T06:28:15", "2106-02-07T06:28:16"},
    };
    for (const auto& e : ends) {
        const std::string answer = std::string(R"({"symbol":")") + e.symbol + R"(","value":")" + e.text + "\"}";
        std::memset(memory + e.offset, 0x11, e.width);
        EXPECT_EQ(Request(server, std::string(R"({"symbol":")") + e.symbol + R"(","value":")" + e.text + "\"}").text,
                  answer);
        EXPECT_EQ(std::memcmp(memory + e.offset, &e.value, e.width), 0) << e.text;
        const Answer beyond =
            Request(server, std::string(R"({"symbol":")") + e.symbol + R"(","value":")" + e.beyond + "\"}");
        EXPECT_EQ(beyond.code, 0u) << e.beyond;
        EXPECT_EQ(beyond.text, answer) << "nothing stored: " << e.beyond;
    }
    // Dates outside the 1601 and 1970 bases, as a client sends them.
    const struct {
        const char* symbol;
        const char* text;
        const char* answer;  // the value that stays, or the one stored
    } rows[] = {
        {"MAIN.ft", "1600-12-31T23:59:59", "1600-12-31T23:59:59"},
        {"MAIN.ft", "1599-06-01T00:00:00", "1599-06-01T00:00:00"},
        {"MAIN.ns", "1700-01-01T00:00:00", "1700-01-01T00:00:00"},
        {"MAIN.ns", "1600-01-01T00:00:00", "1700-01-01T00:00:00"},
        {"MAIN.dt", "-1-01-01T00:00:00", "1970-01-01T00:00:00"},
    };
    Put<uint32_t>(52, 0);
    for (const auto& r : rows) {
        EXPECT_EQ(Request(server, std::string(R"({"symbol":")") + r.symbol + R"(","value":")" + r.text + "\"}").text,
                  std::string(R"({"symbol":")") + r.symbol + R"(","value":")" + r.answer + "\"}");
    }
}

// NaN and the infinities have no JSON number: such a value is answered null,
// and the answer goes on around it.
TEST_F(JsonValueTest, RealsWithoutANumberAreAnsweredNull) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    for (double v : {nan, inf, -inf}) {
        Put(16, static_cast<float>(v));
        Put(24, v);
        const struct {
            const char* request;
            const char* answer;
        } rows[] = {
            {R"({"symbol":"MAIN.f32"})", R"({"symbol":"MAIN.f32","value":null})"},
            {R"({"symbol":"MAIN.f64"})", R"({"symbol":"MAIN.f64","value":null})"},
            {R"([{"symbol":"MAIN.i"},{"symbol":"MAIN.f32"},{"symbol":"MAIN.a3"}])",
             R"([{"symbol":"MAIN.i","value":7},{"symbol":"MAIN.f32","value":null},)"
             R"({"symbol":"MAIN.a3","value":[7,8,9]}])"},
            {R"([{"symbol":"MAIN.f64"},{"symbol":"MAIN.i","value":5}])",
             R"([{"symbol":"MAIN.f64","value":null},{"symbol":"MAIN.i","value":5}])"},
            {R"({"symbol":"MAIN.f64","symbol":"MAIN.f32","info":0})",
             R"({"symbol":"MAIN.f64","value":null,"symbol":"MAIN.f32","value":null,"info":{"size":4}})"},
            // Written back, null stores nothing.
            {R"({"symbol":"MAIN.f64","value":null})", R"({"symbol":"MAIN.f64","value":null})"},
            // Beyond a float's range: nothing stored.
            {R"({"symbol":"MAIN.f32","value":1e39})", R"({"symbol":"MAIN.f32","value":null})"},
        };
        for (const auto& row : rows) {
            const Answer a = Request(server, row.request);
            EXPECT_EQ(a.code, 0u) << row.request << " " << v;
            EXPECT_EQ(a.text, row.answer) << v;
        }
        EXPECT_EQ(At<int16_t>(memory, 0), 5);
        Put<int16_t>(0, 7);
        float f32;
        double f64;
        std::memcpy(&f32, memory + 16, 4);
        std::memcpy(&f64, memory + 24, 8);
        EXPECT_EQ(std::isnan(f32), std::isnan(v));
        EXPECT_EQ(std::isnan(f64), std::isnan(v));
        if (!std::isnan(v)) {
            EXPECT_EQ(f64, v);
            EXPECT_EQ(static_cast<double>(f32), v);
        }
    }
    // The same requests over a finite value.
    Put(16, 1.5f);
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.f32","value":1e39})").text, R"({"symbol":"MAIN.f32","value":1.5})");
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.f32","value":-3.4028235e38})").text,
              R"({"symbol":"MAIN.f32","value":-3.4028234663852887e38})");
}

// A bit member written through JSON sets its bit alone, in place and
// behind a pointer or a reference: the bits beside it in its byte, the other
// members and the pointers stay. Reads answer true or false.
TEST_F(JsonValueTest, BitMembersAreWrittenAsTheirBitAlone) {
    const std::string whole00 = R"({"f0":false,"f1":false,"f7":false,"f9":false,"w":7})";
    const struct {
        const char* symbol;
        const char* value;
        uint8_t before[2], after[2];
        std::string answer;  // the answer's value
        int16_t w;
    } rows[] = {
        {"MAIN.bits", "{}", {0x82, 0x02}, {0x82, 0x02}, R"({"f0":false,"f1":true,"f7":true,"f9":true,"w":7})", 7},
        {"MAIN.bits", R"({"f9":true})", {0x00, 0x00}, {0x00, 0x02}, R"({"f0":false,"f1":false,"f7":false,"f9":true,"w":7})", 7},
        {"MAIN.bits", R"({"f9":false})", {0xFF, 0xFF}, {0xFF, 0xFD}, R"({"f0":true,"f1":true,"f7":true,"f9":false,"w":7})", 7},
        {"MAIN.bits", R"({"f0":true,"f7":true})", {0x00, 0x00}, {0x81, 0x00}, R"({"f0":true,"f1":false,"f7":true,"f9":false,"w":7})", 7},
        {"MAIN.bits", R"({"f7":false,"f0":false})", {0xFF, 0xFF}, {0x7E, 0xFF}, R"({"f0":false,"f1":true,"f7":false,"f9":true,"w":7})", 7},
        {"MAIN.bits", R"({"f9":0,"w":5})", {0xFF, 0xFF}, {0xFF, 0xFD}, R"({"f0":true,"f1":true,"f7":true,"f9":false,"w":5})", 5},
        {"MAIN.bits", R"({"f1":1})", {0x00, 0x00}, {0x02, 0x00}, R"({"f0":false,"f1":true,"f7":false,"f9":false,"w":7})", 7},
        // What a bit does not take stores nothing; the next member still goes to its own bit.
        {"MAIN.bits", R"({"f1":"true","f9":true})", {0x00, 0x00}, {0x00, 0x02}, R"({"f0":false,"f1":false,"f7":false,"f9":true,"w":7})", 7},
        {"MAIN.bits", R"({"f1":null,"f7":1.0})", {0x00, 0x00}, {0x00, 0x00}, whole00, 7},
        // Bit 0 of a number, as the write of a bit by handle takes it; the same by path below.
        {"MAIN.bits", R"({"f1":2})", {0xFF, 0xFF}, {0xFD, 0xFF}, R"({"f0":true,"f1":false,"f7":true,"f9":true,"w":7})", 7},
        {"MAIN.bits.f1", "2", {0xFF, 0xFF}, {0xFD, 0xFF}, "false", 7},
        {"MAIN.bits.f9", "true", {0x00, 0x00}, {0x00, 0x02}, "true", 7},
        {"MAIN.bits.f9", "false", {0xFF, 0xFF}, {0xFF, 0xFD}, "false", 7},
        {"MAIN.bits.f0", "true", {0x00, 0x00}, {0x01, 0x00}, "true", 7},
        {"MAIN.bits.f7", "false", {0xFF, 0xFF}, {0x7F, 0xFF}, "false", 7},
        {"MAIN.bits.f7", "null", {0x80, 0x00}, {0x80, 0x00}, "true", 7},
        // Behind a pointer and a reference.
        {"MAIN.pb^.f9", "true", {0x00, 0x00}, {0x00, 0x02}, "true", 7},
        {"MAIN.pb^.f0", "false", {0xFF, 0xFF}, {0xFE, 0xFF}, "false", 7},
        {"MAIN.pb^", R"({"f7":false})", {0xFF, 0xFF}, {0x7F, 0xFF}, R"({"f0":true,"f1":true,"f7":false,"f9":true,"w":7})", 7},
        {"MAIN.rb.f7", "true", {0x00, 0x00}, {0x80, 0x00}, "true", 7},
        {"MAIN.rb", R"({"f0":true,"f9":true})", {0x00, 0x00}, {0x01, 0x02}, R"({"f0":true,"f1":false,"f7":false,"f9":true,"w":7})", 7},
        {"MAIN.rb", R"({"f9":false})", {0xFF, 0xFF}, {0xFF, 0xFD}, R"({"f0":true,"f1":true,"f7":true,"f9":false,"w":7})", 7},
    };
    for (const auto& row : rows) {
        Reset();
        std::memcpy(memory + 56, row.before, 2);
        Put<int16_t>(58, 7);
        uint8_t before[sizeof memory];
        std::memcpy(before, memory, sizeof memory);
        const std::string request = std::string(R"({"symbol":")") + row.symbol + R"(","value":)" + row.value + "}";
        const Answer a = Request(server, request);
        EXPECT_EQ(a.code, 0u) << request;
        EXPECT_EQ(a.text, std::string(R"({"symbol":")") + row.symbol + R"(","value":)" + row.answer + "}") << request;
        EXPECT_EQ(memory[56], row.after[0]) << request;
        EXPECT_EQ(memory[57], row.after[1]) << request;
        EXPECT_EQ(At<int16_t>(memory, 58), row.w) << request;
        EXPECT_EQ(std::memcmp(memory + 60, before + 60, sizeof memory - 60), 0) << request;
        EXPECT_EQ(std::memcmp(memory, before, 56), 0) << request;
    }
    // Read, the whole value and one bit answer true or false.
    Reset();
    memory[56] = 0x02;
    memory[57] = 0x00;
    Put<int16_t>(58, 7);
    EXPECT_EQ(ValueText("MAIN.bits"), R"({"f0":false,"f1":true,"f7":false,"f9":false,"w":7})");
    EXPECT_EQ(ValueText("MAIN.pb^.f1"), "true");
    EXPECT_EQ(ValueText("MAIN.rb.f9"), "false");
}

}  // namespace

// ---- method requests ----

namespace {

// The object behind MAIN.obj: methods "Scale" (DINT p -> p * factor) and
// "Get" (-> factor), both on the registered object.
struct JsonObject {
    void** table;  // never used: only registered functions are called
    int32_t factor;
    uint32_t calls;
};

int32_t Scale(JsonObject* self, int32_t p) {
    ++self->calls;
    return p * self->factor;
}
int32_t Get(JsonObject* self) {
    ++self->calls;
    return self->factor;
}
void Set(JsonObject* self, int32_t factor) {
    ++self->calls;
    self->factor = factor;
}
// "Split" takes its arguments as a stack image: the object, input p, the
// return area, output q.
struct SplitImage {
    uint64_t object;
    int32_t p;
    int32_t ret;
    int32_t q;
};
// Uninstrumented: the address sanitizer would move the argument away from
// the stack place the caller wrote.
__attribute__((no_sanitize("address"))) int32_t Split(SplitImage image) {
    auto* self = reinterpret_cast<JsonObject*>(static_cast<uintptr_t>(image.object));
    ++self->calls;
    volatile int32_t* ret = &image.ret;
    volatile int32_t* q = &image.q;
    *ret = image.p * self->factor;
    *q = image.p + 1;
    return 0;
}

struct ParamRecord {
    const char* name;
    const char* type;
    uint32_t size, id, flags;
    bool text = false;  // the base-type GUID of a text
    uint16_t countOf = 0;  // 1-based number of the parameter holding its element count
};

int32_t Length(JsonObject* self, const char* text) {
    ++self->calls;
    return static_cast<int32_t>(std::strlen(text));
}

// Variable-size parameters come by reference: v is read and changed, o only written.
int32_t Twice(JsonObject* self, int32_t* v, int32_t* o) {
    ++self->calls;
    *o = *v + 1;
    *v *= 2;
    return *v + *o;
}

// Weighted so that a parameter in the wrong place shows.
int32_t Weighted(JsonObject* self, int32_t a1, int32_t a2, int32_t a3, int32_t a4, int32_t a5, int32_t a6,
                 int32_t a7, int32_t a8, int32_t a9, int32_t a10, int32_t a11, int32_t a12, int32_t a13, int32_t a14,
                 int32_t a15, int32_t a16, int32_t a17) {
    ++self->calls;
    const int32_t a[] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17};
    int32_t sum = 0;
    for (int32_t i = 0; i < 17; ++i) sum += (i + 1) * a[i];
    return sum;
}

std::vector<ParamRecord> SeventeenDints() {
    static const char* const names[] = {"a1",  "a2",  "a3",  "a4",  "a5",  "a6",  "a7",  "a8", "a9",
                                        "a10", "a11", "a12", "a13", "a14", "a15", "a16", "a17"};
    std::vector<ParamRecord> params;
    for (const char* name : names) params.push_back({name, "DINT", 4, 3, 0x1});
    return params;
}

void Put(std::vector<uint8_t>& v, size_t at, uint32_t x, size_t n) { std::memcpy(&v[at], &x, n); }
void Append(std::vector<uint8_t>& v, const char* text) { v.insert(v.end(), text, text + std::strlen(text) + 1); }

std::vector<uint8_t> MethodRecordOf(uint32_t number, const char* name, uint32_t returnSize, uint32_t returnId,
                                    const char* returnType, const std::vector<ParamRecord>& params,
                                    uint32_t methodFlags = 0) {
    std::vector<uint8_t> r(56, 0);
    Put(r, 8, number, 4);
    Put(r, 44, methodFlags, 4);
    Put(r, 12, returnSize, 4);
    Put(r, 16, 4, 4);
    Put(r, 40, returnId, 4);
    Put(r, 48, uint32_t(std::strlen(name)), 2);
    Put(r, 50, uint32_t(std::strlen(returnType)), 2);
    Put(r, 54, uint32_t(params.size()), 2);
    Append(r, name);
    Append(r, returnType);
    Append(r, "");
    for (const ParamRecord& p : params) {
        std::vector<uint8_t> q(48, 0);
        Put(q, 4, p.size, 4);
        Put(q, 8, 4, 4);
        Put(q, 12, p.id, 4);
        Put(q, 16, p.flags, 4);
        Put(q, 40, p.countOf, 2);
        Put(q, 42, uint32_t(std::strlen(p.name)), 2);
        if (p.text) {
            const GUID text = KepBaseTypeGuid(0x1A);
            std::memcpy(&q[24], &text, 16);
        }
        Append(q, p.name);
        Append(q, p.type);
        Put(q, 0, uint32_t(q.size()), 4);
        r.insert(r.end(), q.begin(), q.end());
    }
    Put(r, 0, uint32_t(r.size()), 4);
    return r;
}

class JsonMethodTest : public ::testing::Test {
protected:
    static std::vector<uint8_t> SymbolOf(const char* name, const char* type, uint32_t group, uint32_t offset,
                                         uint32_t size, uint16_t flags) {
        std::vector<uint8_t> symbol(30, 0);
        Put(symbol, 4, group, 4);
        Put(symbol, 8, offset, 4);
        Put(symbol, 12, size, 4);
        Put(symbol, 16, 65, 4);
        Put(symbol, 20, flags, 2);
        Put(symbol, 24, uint32_t(std::strlen(name)), 2);
        Put(symbol, 26, uint32_t(std::strlen(type)), 2);
        Append(symbol, name);
        Append(symbol, type);
        Append(symbol, "");
        Put(symbol, 0, uint32_t(symbol.size()), 4);
        return symbol;
    }

    void SetUp() override {
        // MAIN.obj, and MAIN.pobj (POINTER TO FB) and MAIN.robj (REFERENCE TO FB) holding its address.
        std::vector<uint8_t> symbol = SymbolOf("MAIN.obj", "FB", 0x4030, 0, sizeof(JsonObject), 0);
        for (const auto& more : {SymbolOf("MAIN.pobj", "POINTER TO FB", 0x4031, 0, 8, 0),
                                 SymbolOf("MAIN.robj", "REFERENCE TO FB", 0x4031, 8, 8, KEP_SYMFLAG_REFERENCE)})
            symbol.insert(symbol.end(), more.begin(), more.end());

        std::vector<uint8_t> fb(42, 0);
        Put(fb, 16, sizeof(JsonObject), 4);
        Put(fb, 24, 65, 4);
        Put(fb, 28, 0x801, 4);
        Put(fb, 32, 2, 2);
        Put(fb, 40, 1, 2);
        Append(fb, "FB");
        Append(fb, "");
        Append(fb, "");
        // Property items (flag 0x40) of type DINT: "Factor" served by __getFactor and
        // __setFactor, "Gain" by a set method alone.
        for (const char* property : {"Factor", "Gain"}) {
            std::vector<uint8_t> item(42, 0);
            Put(item, 16, 4, 4);
            Put(item, 24, 3, 4);
            Put(item, 28, 0x43, 4);
            Put(item, 32, uint32_t(std::strlen(property)), 2);
            Put(item, 34, 4, 2);
            Append(item, property);
            Append(item, "DINT");
            Append(item, "");
            Put(item, 0, uint32_t(item.size()), 4);
            fb.insert(fb.end(), item.begin(), item.end());
        }
        Put(fb, 40, 2, 2);
        const std::vector<uint8_t> methods[] = {
            MethodRecordOf(1, "Scale", 4, 3, "DINT", {{"p", "DINT", 4, 3, 0x1}}),
            MethodRecordOf(2, "Get", 4, 3, "DINT", {}),
            MethodRecordOf(2, "__getFactor", 4, 3, "DINT", {}),
            MethodRecordOf(3, "__setFactor", 0, 0, "", {{"v", "DINT", 4, 3, 0x1}}),
            MethodRecordOf(4, "Split", 4, 3, "DINT", {{"p", "DINT", 4, 3, 0x1}, {"q", "DINT", 4, 3, 0x2}},
                           kKepMethodStackImage),
            MethodRecordOf(5, "Length", 4, 3, "DINT", {{"s", "STRING", 1, 30, 0x5, true}, {"n", "DINT", 4, 3, 0x1}}),
            MethodRecordOf(3, "__setGain", 0, 0, "", {{"v", "DINT", 4, 3, 0x1}}),
            MethodRecordOf(6, "Twice", 4, 3, "DINT", {{"v", "DINT", 4, 3, 0x7}, {"o", "DINT", 4, 3, 0x6}}),
            MethodRecordOf(7, "Weighted", 4, 3, "DINT", SeventeenDints()),
            MethodRecordOf(6, "Counted", 4, 3, "DINT", {{"n", "DINT", 4, 3, 0x1}, {"v", "DINT", 4, 3, 0x5, false, 1}}),
            MethodRecordOf(6, "Bounded", 4, 3, "DINT", {{"v", "DINT", 4, 3, 0x15}}),
        };
        fb.push_back(11);
        fb.push_back(0);
        for (const auto& m : methods) fb.insert(fb.end(), m.begin(), m.end());
        Put(fb, 0, uint32_t(fb.size()), 4);
        CKepAddBaseDatatype dint("DINT", 4, 3, 3, nullptr, 0, nullptr);
        uint8_t dintEntry[128] = {};
        ASSERT_LE(dint.GetEntrySize(), sizeof dintEntry);
        const uint32_t dintBytes = dint.WriteEntry(dintEntry);
        std::vector<uint8_t> types = fb;
        types.insert(types.end(), dintEntry, dintEntry + dintBytes);
        CKepAddBaseDatatype named("FB", sizeof(JsonObject), 65, 0, nullptr, 0, nullptr);  // names the targets
        GUID pGuid{0x71, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, rGuid{0x72, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
        CKepAddPointerDatatype pointer(&named, &pGuid, 0, nullptr);
        CKepAddReferenceDatatype reference(&named, &rGuid, 0, nullptr);
        for (CKepAddDatatype* t : {static_cast<CKepAddDatatype*>(&pointer), static_cast<CKepAddDatatype*>(&reference)}) {
            std::vector<uint8_t> entry(t->GetEntrySize());
            entry.resize(t->WriteEntry(entry.data()));
            types.insert(types.end(), entry.begin(), entry.end());
        }

        std::vector<uint8_t> block(24, 0);
        Put(block, 0, 3, 4);
        Put(block, 4, uint32_t(symbol.size()), 4);
        Put(block, 8, 4, 4);
        Put(block, 12, uint32_t(types.size()), 4);
        Put(block, 20, 1, 4);
        block.insert(block.end(), symbol.begin(), symbol.end());
        block.insert(block.end(), types.begin(), types.end());

        ASSERT_TRUE(server.AddMemoryArea(0x4030, 0, &object, sizeof object));
        holders[0] = holders[1] = reinterpret_cast<uintptr_t>(&object);
        ASSERT_TRUE(server.AddMemoryArea(0x4031, 0, holders, sizeof holders));
        ASSERT_EQ(server.InstallBlock(block.data(), block.size()), 0u);
        ASSERT_EQ(Register(), 0u);
        // The records are the owner's own: its area holds the table's type entries.
        area = KepSymbolArea{0, 0, 4, server.table->header->datatypeBytes, nullptr, server.table->header->datatypes};
        auto** list = static_cast<KepSymbolArea**>(server.AllocTableMemory(sizeof(KepSymbolArea*)));
        ASSERT_NE(list, nullptr);
        list[0] = &area;
        server.table->areas = list;
        server.table->areaCount = 1;
    }

    uint32_t Register() {
        static const KepKnownMethod known[] = {{1, reinterpret_cast<void*>(&Scale)},
                                               {2, reinterpret_cast<void*>(&Get)},
                                               {3, reinterpret_cast<void*>(&Set)},
                                               {4, reinterpret_cast<void*>(&Split)},
                                               {5, reinterpret_cast<void*>(&Length)},
                                               {6, reinterpret_cast<void*>(&Twice)},
                                               {7, reinterpret_cast<void*>(&Weighted)}};
        KepMethodObject description;
        description.methods = known;
        description.count = 7;
        return server.methodRegistry.Register(&object, description);
    }

    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
    qxtest::KepTestServer server;
    JsonObject object{nullptr, 3, 0};
    // 8 bytes each, as the symbols declare them, on either build.
    uint64_t holders[2] = {};
    KepSymbolArea area{};
};

TEST_F(JsonMethodTest, MethodsAreCalledWithTheirParametersByName) {
    const struct {
        const char* request;
        const char* answer;
        uint32_t calls;
    } cases[] = {
        {R"({"symbol":"MAIN.obj#Scale","parameter":{"p":5}})", R"({"symbol":"MAIN.obj#Scale","value":15})", 1},
        {R"({"symbol":"MAIN.obj#Scale","parameter":{"p":-2},"info":0})",
         R"({"symbol":"MAIN.obj#Scale","value":-6,"info":null})", 1},
        {R"({"symbol":"MAIN.obj#Get"})", R"({"symbol":"MAIN.obj#Get","value":3})", 1},
        // A text parameter takes its own length; a value that is not a text leaves it missing.
        {R"({"symbol":"MAIN.obj#Length","parameter":{"s":"four","n":1}})",
         R"({"symbol":"MAIN.obj#Length","value":4})", 1},
        {R"({"symbol":"MAIN.obj#Length","parameter":{"n":1,"s":"a\u0000b"}})",
         R"({"symbol":"MAIN.obj#Length","value":1})", 1},
        {R"({"symbol":"MAIN.obj#Length","parameter":{"s":5,"n":1}})",
         R"({"symbol":"MAIN.obj#Length","error":{"s":"missing"}})", 0},
        {R"({"symbol":"MAIN.obj#Split","parameter":{"p":5}})",
         R"({"symbol":"MAIN.obj#Split","value":15,"parameter":{"q":6}})", 1},
        {R"({"symbol":"MAIN.obj#Scale"})", R"({"symbol":"MAIN.obj#Scale","error":{"p":"missing"}})", 0},
        {R"({"symbol":"MAIN.obj#Scale","parameter":{}})", R"({"symbol":"MAIN.obj#Scale","error":{"p":"missing"}})",
         0},
        {R"({"symbol":"MAIN.obj#Scale","parameter":{"P":2}})", R"({"symbol":"MAIN.obj#Scale","error":{"P":"unknown"}})",
         0},
        {R"([{"symbol":"MAIN.obj#Scale","parameter":{"p":1}},{"symbol":"MAIN.obj#Get"}])",
         R"([{"symbol":"MAIN.obj#Scale","value":3},{"symbol":"MAIN.obj#Get","value":3}])", 2},
        // A variable size that its record fixes: by reference, its output read back from the call.
        {R"({"symbol":"MAIN.obj#Twice","parameter":{"v":5}})",
         R"({"symbol":"MAIN.obj#Twice","value":16,"parameter":{"v":10,"o":6}})", 1},
        {R"({"symbol":"MAIN.obj#Twice","parameter":{"o":99,"v":-4}})",
         R"({"symbol":"MAIN.obj#Twice","value":-11,"parameter":{"v":-8,"o":-3}})", 1},
        {R"({"symbol":"MAIN.obj#Twice","parameter":{"o":1}})", R"({"symbol":"MAIN.obj#Twice","error":{"v":"missing"}})",
         0},
        // More parameters than a context holds in place, given in any order.
        {R"({"symbol":"MAIN.obj#Weighted","parameter":{"a17":17,"a16":16,"a15":15,"a14":14,"a13":13,"a12":12,"a11":11,"a10":10,"a9":9,"a8":8,"a7":7,"a6":6,"a5":5,"a4":4,"a3":3,"a2":2,"a1":1}})",
         R"({"symbol":"MAIN.obj#Weighted","value":1785})", 1},
        {R"({"symbol":"MAIN.obj#Weighted","parameter":{"a1":1,"a2":2,"a3":3,"a4":4,"a5":5,"a6":6,"a7":7,"a8":8,"a9":9,"a10":10,"a11":11,"a12":12,"a13":13,"a14":14,"a15":15,"a16":16}})",
         R"({"symbol":"MAIN.obj#Weighted","error":{"a17":"missing"}})", 0},
    };
    for (const auto& c : cases) {
        object.calls = 0;
        const Answer a = Request(server, c.request);
        EXPECT_EQ(a.code, 0u) << c.request;
        EXPECT_EQ(a.text, c.answer) << c.request;
        EXPECT_EQ(object.calls, c.calls) << c.request;
    }
    // Sized by a count parameter or bound pairs, a parameter has no place before
    // the request's values: the call cannot be prepared, and the request stops.
    for (const char* request : {R"({"symbol":"MAIN.obj#Counted","parameter":{"n":1,"v":2}})",
                                R"({"symbol":"MAIN.obj#Bounded","parameter":{"v":"AAAAAAAAAAA="}})",
                                R"({"symbol":"MAIN.obj#Counted"})",
                                R"([{"symbol":"MAIN.obj#Get"},{"symbol":"MAIN.obj#Counted","parameter":{"n":1}}])"}) {
        EXPECT_EQ(Request(server, request).code, 0x700u) << request;
    }
    // The object's own value: its property member comes from its get method, not from its bytes.
    object.calls = 0;
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.obj"})").text,
              R"({"symbol":"MAIN.obj","value":{"Factor":3,"Gain":null}})");
    EXPECT_EQ(object.calls, 1u);
    server.methodRegistry.Unregister(&object);
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.obj"})").text,
              R"({"symbol":"MAIN.obj","value":{"Factor":null,"Gain":null}})");
    ASSERT_EQ(Register(), 0u);
    // A property: read through its get method, written through its set method.
    object.calls = 0;
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.obj.Factor"})").text, R"({"symbol":"MAIN.obj.Factor","value":3})");
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.obj.Factor","value":7})").text,
              R"({"symbol":"MAIN.obj.Factor","value":7})");
    EXPECT_EQ(object.factor, 7);
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.obj.Factor","value":9)").code, 0x700u);
    EXPECT_EQ(object.factor, 7) << "a text that stops inside the object calls no set method";
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.obj.Factor","value":8} x)").code, 0x700u);
    EXPECT_EQ(object.factor, 8) << "an object that ended is written, whatever follows it";
    object.factor = 7;
    // A property without a get method: written through its set method, nothing to read back.
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.obj.Gain","value":4})").text, R"({"symbol":"MAIN.obj.Gain","value":4})");
    EXPECT_EQ(object.factor, 4);
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.obj.Gain"})").text, R"({"symbol":"MAIN.obj.Gain","value":0})");
    object.factor = 3;
    // A parameter value that does not fit its place stops the request before any call.
    object.calls = 0;
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.obj#Scale","parameter":{"p":[1,2]}})").code, 0x700u);
    EXPECT_EQ(object.calls, 0u);
}

// Behind a pointer or a reference, methods and properties are called on the object the chain reaches.
TEST_F(JsonMethodTest, MethodsAndPropertiesBehindAPointerOrAReference) {
    const struct {
        const char* request;
        const char* answer;
        uint32_t calls;
        int32_t factor;
    } cases[] = {
        {R"({"symbol":"MAIN.pobj^#Scale","parameter":{"p":5}})", R"({"symbol":"MAIN.pobj^#Scale","value":15})", 1, 3},
        {R"({"symbol":"MAIN.robj#Scale","parameter":{"p":2}})", R"({"symbol":"MAIN.robj#Scale","value":6})", 1, 3},
        {R"({"symbol":"MAIN.robj.Factor"})", R"({"symbol":"MAIN.robj.Factor","value":3})", 1, 3},
        {R"({"symbol":"MAIN.pobj^.Factor","value":7})", R"({"symbol":"MAIN.pobj^.Factor","value":7})", 3, 7},
        {R"({"symbol":"MAIN.robj.Gain","value":4})", R"({"symbol":"MAIN.robj.Gain","value":4})", 1, 4},
        // The whole object behind the reference: its property member from its get method.
        {R"({"symbol":"MAIN.robj"})", R"({"symbol":"MAIN.robj","value":{"Factor":3,"Gain":null}})", 1, 3},
    };
    for (const auto& c : cases) {
        object.factor = 3;
        object.calls = 0;
        const Answer a = Request(server, c.request);
        EXPECT_EQ(a.code, 0u) << c.request;
        EXPECT_EQ(a.text, c.answer);
        EXPECT_EQ(object.calls, c.calls) << c.request;
        EXPECT_EQ(object.factor, c.factor) << c.request;
    }
    // A null pointer: the name is unknown, nothing is called.
    holders[0] = 0;
    object.calls = 0;
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.pobj^#Get"})").text,
              R"({"symbol":"MAIN.pobj^#Get","error":{"MAIN.pobj^#Get":"unknown"}})");
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.pobj^.Gain","value":4})").text,
              R"({"symbol":"MAIN.pobj^.Gain","error":{"MAIN.pobj^.Gain":"unknown"}})");
    EXPECT_EQ(object.calls, 0u);
    EXPECT_EQ(object.factor, 3);
}

TEST_F(JsonMethodTest, LaterRequestsSeeEarlierWritesAndRefusedOnesShowTheValueThatStays) {
    // The method of the second request runs after the first one's set method.
    EXPECT_EQ(Request(server, R"([{"symbol":"MAIN.obj.Factor","value":4},{"symbol":"MAIN.obj#Scale","parameter":{"p":2}}])")
                  .text,
              R"([{"symbol":"MAIN.obj.Factor","value":4},{"symbol":"MAIN.obj#Scale","value":8}])");
    EXPECT_EQ(object.factor, 4);
    // Without its set method on the object, the write fails: the get method answers what stays.
    server.methodRegistry.Unregister(&object);
    static const KepKnownMethod readOnly[] = {{1, reinterpret_cast<void*>(&Scale)}, {2, reinterpret_cast<void*>(&Get)}};
    KepMethodObject description;
    description.methods = readOnly;
    description.count = 2;
    ASSERT_EQ(server.methodRegistry.Register(&object, description), 0u);
    EXPECT_EQ(Request(server, R"({"symbol":"MAIN.obj.Factor","value":7})").text,
              R"({"symbol":"MAIN.obj.Factor","value":4})");
    EXPECT_EQ(object.factor, 4);
}

}  // namespace

// ---- through pointers and references ----

namespace {

constexpr uint32_t kPointerGroup = 0x4020;

// X.dyn (DYN {n DINT; data ARRAY [0..0] OF INT, its length in n}) holding
// n = 2 and data 0x1111, 0x2222; X.pd (POINTER TO DYN) and X.rd (REFERENCE TO
// DYN, symbol flag 0x4) holding its address; X.pst (POINTER TO ST, a target of
// 16 bytes) holding the address of X.st {1, 2.5}; X.pnull a null POINTER TO
// DYN; X.pi a POINTER TO DINT holding the address of X.st.a; X.ph (PH {p
// POINTER TO DYN; r REFERENCE TO DYN}) over the bytes of X.pd and X.rd.
struct PointerSymbols {
    CKepAddBaseDatatype intType{"INT", 2, 2, 2, nullptr, 0, nullptr};
    CKepAddBaseDatatype dint{"DINT", 4, 3, 3, nullptr, 0, nullptr};
    CKepAddBaseDatatype lreal{"LREAL", 8, 5, 5, nullptr, 0, nullptr};
    GUID anyGuid{0x61, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    GUID dynGuid{0x62, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    GUID stGuid{0x63, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    GUID pdGuid{0x64, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    GUID rdGuid{0x65, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    GUID pstGuid{0x66, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    GUID piGuid{0x67, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    CKepAddArrayDatatype any{&intType, 0, 0, &anyGuid, 0, nullptr};
    KepAttributePair lengthIsN[1] = {{"QxArrayLengthIs", "n"}};
    CKepAddDataitem dynItems[2] = {CKepAddDataitem("n", &dint, 0),
                                   CKepAddDataitem("data", &any, 4, 0, nullptr, 1, lengthIsN)};
    CKepAddStructDatatype dyn{"DYN", &dynGuid, 2, dynItems, 8, 0, nullptr};
    CKepAddDataitem stItems[2] = {CKepAddDataitem("a", &dint, 0), CKepAddDataitem("b", &lreal, 8)};
    CKepAddStructDatatype st{"ST", &stGuid, 2, stItems, 16, 0, nullptr};
    CKepAddPointerDatatype pdyn{&dyn, &pdGuid, 0, nullptr};
    CKepAddReferenceDatatype rdyn{&dyn, &rdGuid, 0, nullptr};
    CKepAddPointerDatatype pst{&st, &pstGuid, 0, nullptr};
    CKepAddPointerDatatype pdint{&dint, &piGuid, 0, nullptr};
    GUID phGuid{0x68, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    CKepAddDataitem phItems[2] = {CKepAddDataitem("p", &pdyn, 0), CKepAddDataitem("r", &rdyn, 8)};
    CKepAddStructDatatype ph{"PH", &phGuid, 2, phItems, 16, 0, nullptr};
    static constexpr int kCount = 8;
    CKepAddSymbol symbols[kCount] = {
        CKepAddSymbol("X.", "dyn", &dyn, kPointerGroup, 0, 0, nullptr),
        CKepAddSymbol("X.", "pd", &pdyn, kPointerGroup, 8, 0, nullptr),
        CKepAddSymbol("X.", "rd", &rdyn, kPointerGroup, 16, KEP_SYMFLAG_REFERENCE, nullptr),
        CKepAddSymbol("X.", "pst", &pst, kPointerGroup, 24, 0, nullptr),
        CKepAddSymbol("X.", "st", &st, kPointerGroup, 32, 0, nullptr),
        CKepAddSymbol("X.", "pnull", &pdyn, kPointerGroup, 48, 0, nullptr),
        CKepAddSymbol("X.", "pi", &pdint, kPointerGroup, 56, 0, nullptr),
        CKepAddSymbol("X.", "ph", &ph, kPointerGroup, 8, 0, nullptr),
    };
    alignas(8) uint8_t memory[64] = {};

    uint8_t* Dyn() { return memory; }
    uint8_t* St() { return memory + 32; }

    void Reset() {
        std::memset(memory, 0, sizeof memory);
        const int32_t n = 2, a = 1;
        const int16_t data[2] = {0x1111, 0x2222};
        const double b = 2.5;
        std::memcpy(memory, &n, 4);
        std::memcpy(memory + 4, data, 4);
        std::memcpy(memory + 32, &a, 4);
        std::memcpy(memory + 40, &b, 8);
        Point(8, Dyn());
        Point(16, Dyn());
        Point(24, St());
        Point(56, St());
    }
    void Point(size_t at, const void* target) { std::memcpy(memory + at, &target, sizeof target); }
    uintptr_t PointerAt(size_t at) const {
        uintptr_t p;
        std::memcpy(&p, memory + at, sizeof p);
        return p;
    }

    void Install(qxtest::KepTestServer& server) {
        Reset();
        ASSERT_TRUE(server.AddMemoryArea(kPointerGroup, 0, memory, sizeof memory));
        CKepAddSymbol* list[kCount];
        for (int i = 0; i < kCount; ++i) list[i] = &symbols[i];
        void* block = nullptr;
        ASSERT_EQ(KepCreateSymbolBlock(kCount, list, &block), S_OK);
        const auto* p = static_cast<const uint8_t*>(block);
        const uint32_t installed = server.InstallBlock(block, 24 + KepEntryU32(p + 4) + KepEntryU32(p + 12));
        MemFree(block);
        ASSERT_EQ(installed, 0u);
    }
};

class JsonPointerTest : public ::testing::Test {
protected:
    void SetUp() override { symbols.Install(server); }

    std::string Number(const void* p) { return std::to_string(reinterpret_cast<uintptr_t>(p)); }

    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
    PointerSymbols symbols;
    qxtest::KepTestServer server;
};

struct JsonCase {
    std::string request, answer;
};

// A value behind a pointer or a reference is the one at the end of the chain,
// with its size and its type; a pointer that leads nowhere leaves the name unknown.
TEST_F(JsonPointerTest, ValuesBehindPointersAndReferencesAreRead) {
    const JsonCase cases[] = {
        {R"({"symbol":"X.pd^.n"})", R"({"symbol":"X.pd^.n","value":2})"},
        {R"({"symbol":"X.rd.n"})", R"({"symbol":"X.rd.n","value":2})"},
        {R"({"symbol":"X.pst^.b"})", R"({"symbol":"X.pst^.b","value":2.5})"},
        {R"({"symbol":"X.pst^"})", R"({"symbol":"X.pst^","value":{"a":1,"b":2.5}})"},
        {R"({"symbol":"X.pi^"})", R"({"symbol":"X.pi^","value":1})"},
        {R"({"symbol":"X.pd^.n","datatype":0,"info":0})",
         R"({"symbol":"X.pd^.n","value":2,"datatype":"DINT","info":{"size":4}})"},
        {R"({"symbol":"X.pst^.b","datatype":0})", R"({"symbol":"X.pst^.b","value":2.5,"datatype":"LREAL"})"},
        {R"({"symbol":"X.pnull^.n"})", R"({"symbol":"X.pnull^.n","error":{"X.pnull^.n":"unknown"}})"},
        {R"({"symbol":"X.pnull^"})", R"({"symbol":"X.pnull^","error":{"X.pnull^":"unknown"}})"},
        {R"([{"symbol":"X.pnull^.n"},{"symbol":"X.pd^.n"}])",
         R"([{"symbol":"X.pnull^.n","error":{"X.pnull^.n":"unknown"}},{"symbol":"X.pd^.n","value":2}])"},
    };
    for (const auto& c : cases) {
        const Answer a = Request(server, c.request);
        EXPECT_EQ(a.code, 0u) << c.request;
        EXPECT_EQ(a.text, c.answer);
    }
    // A pointer set since the handle's first use is followed anew; one outside
    // served memory leads nowhere.
    symbols.Point(8, symbols.St());
    EXPECT_EQ(Request(server, R"({"symbol":"X.pd^.n"})").text, R"({"symbol":"X.pd^.n","value":1})");
    alignas(8) static uint8_t outside[16] = {};
    symbols.Point(8, outside);
    EXPECT_EQ(Request(server, R"({"symbol":"X.pd^.n"})").text,
              R"({"symbol":"X.pd^.n","error":{"X.pd^.n":"unknown"}})");
    EXPECT_EQ(server.table->pools.InUse(), 0u) << "every handle given back";
}

// Over read-write 0xF070 as a client sends it.
TEST_F(JsonPointerTest, AReadWriteOnTheJsonGroupReachesTheValueBehindAReference) {
    const LumAddress client{{1, 2, 3, 4, 1, 1}, 30000};
    const std::string request = R"({"symbol":"X.rd.n","value":6})";
    const std::string answer = R"({"symbol":"X.rd.n","value":6})";
    ASSERT_EQ(server.KepReadWriteInd(&client, 7, 0xF070, 0, 256, uint32_t(request.size() + 1), request.c_str()), 0u);
    ASSERT_EQ(server.sent.size(), 1u);
    const std::vector<uint8_t>& payload = server.sent[0].payload;
    ASSERT_EQ(payload.size(), 8 + answer.size() + 1);
    EXPECT_EQ(At<uint32_t>(payload.data(), 0), 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(payload.data() + 8)), answer);
    EXPECT_EQ(At<int32_t>(symbols.memory, 0), 6);
}

// Writes go through the chain to the value at its end and nowhere else.
TEST_F(JsonPointerTest, WritesGoThroughTheChain) {
    const struct {
        const char* request;
        const char* answer;
        int32_t n, a;
        double b;
    } cases[] = {
        {R"({"symbol":"X.pd^.n","value":9})", R"({"symbol":"X.pd^.n","value":9})", 9, 1, 2.5},
        {R"({"symbol":"X.rd.n","value":3})", R"({"symbol":"X.rd.n","value":3})", 3, 1, 2.5},
        {R"({"symbol":"X.pst^","value":{"b":-1}})", R"({"symbol":"X.pst^","value":{"a":1,"b":-1.0}})", 2, 1, -1},
        {R"({"symbol":"X.pi^","value":-7})", R"({"symbol":"X.pi^","value":-7})", 2, -7, 2.5},
        {R"({"symbol":"X.rd","value":{"n":4}})", R"({"symbol":"X.rd","value":{"n":4,"data":[]}})", 4, 1, 2.5},
        // A null pointer: nothing to write to, nothing written.
        {R"({"symbol":"X.pnull^.n","value":5})", R"({"symbol":"X.pnull^.n","error":{"X.pnull^.n":"unknown"}})", 2,
         1, 2.5},
        {R"([{"symbol":"X.pnull^.n","value":5},{"symbol":"X.pd^.n","value":8}])",
         R"([{"symbol":"X.pnull^.n","error":{"X.pnull^.n":"unknown"}},{"symbol":"X.pd^.n","value":8}])", 8, 1, 2.5},
    };
    for (const auto& c : cases) {
        symbols.Reset();
        uint8_t before[sizeof symbols.memory];
        std::memcpy(before, symbols.memory, sizeof before);
        const Answer a = Request(server, c.request);
        EXPECT_EQ(a.code, 0u) << c.request;
        EXPECT_EQ(a.text, c.answer);
        EXPECT_EQ(At<int32_t>(symbols.memory, 0), c.n) << c.request;
        EXPECT_EQ(At<int32_t>(symbols.memory, 32), c.a) << c.request;
        EXPECT_EQ(At<double>(symbols.memory, 40), c.b) << c.request;
        // Nothing but those values changed: the pointers hold their targets.
        for (size_t at : {8, 16, 24, 48, 56})
            EXPECT_EQ(std::memcmp(symbols.memory + at, before + at, 8), 0) << c.request << " at " << at;
    }
}

// Anysize elements behind a pointer take their length from the member beside
// the array, read at each access.
TEST_F(JsonPointerTest, AnysizeElementsBehindAPointer) {
    const JsonCase cases[] = {
        {R"({"symbol":"X.pd^.data[0]"})", R"({"symbol":"X.pd^.data[0]","value":4369})"},
        {R"({"symbol":"X.pd^.data[1]"})", R"({"symbol":"X.pd^.data[1]","value":8738})"},
        {R"({"symbol":"X.rd.data[1]"})", R"({"symbol":"X.rd.data[1]","value":8738})"},
        {R"({"symbol":"X.pd^.data[2]"})", R"({"symbol":"X.pd^.data[2]","error":{"X.pd^.data[2]":"unknown"}})"},
        {R"({"symbol":"X.pd^.data[1]","value":7})", R"({"symbol":"X.pd^.data[1]","value":7})"},
    };
    for (const auto& c : cases) {
        const Answer a = Request(server, c.request);
        EXPECT_EQ(a.code, 0u) << c.request;
        EXPECT_EQ(a.text, c.answer);
    }
    EXPECT_EQ(At<int16_t>(symbols.memory, 6), 7);
    EXPECT_EQ(At<int16_t>(symbols.memory, 4), 0x1111);
    // The length shrinks: the element past it is no longer there.
    const int32_t one = 1;
    std::memcpy(symbols.memory, &one, 4);
    EXPECT_EQ(Request(server, R"({"symbol":"X.pd^.data[1]","value":5})").text,
              R"({"symbol":"X.pd^.data[1]","error":{"X.pd^.data[1]":"unknown"}})");
    EXPECT_EQ(At<int16_t>(symbols.memory, 6), 7);
}

// A pointer or a reference itself is an address: an unsigned number of its
// size, read and written so, never its target's value over its own bytes.
TEST_F(JsonPointerTest, APointerItselfIsAnUnsignedNumber) {
    const std::string dyn = Number(symbols.Dyn()), st = Number(symbols.St());
    const JsonCase reads[] = {
        {R"({"symbol":"X.pd"})", R"({"symbol":"X.pd","value":)" + dyn + "}"},
        {R"({"symbol":"X.pst"})", R"({"symbol":"X.pst","value":)" + st + "}"},  // a target larger than 8 bytes
        {R"({"symbol":"X.pnull","datatype":0})", R"({"symbol":"X.pnull","value":0,"datatype":"POINTER TO DYN"})"},
        {R"({"symbol":"X.ph"})", R"({"symbol":"X.ph","value":{"p":)" + dyn + R"(,"r":)" + dyn + "}}"},
        {R"({"symbol":"X.ph.p^.n"})", R"({"symbol":"X.ph.p^.n","value":2})"},
    };
    for (const auto& c : reads) {
        const Answer a = Request(server, c.request);
        EXPECT_EQ(a.code, 0u) << c.request;
        EXPECT_EQ(a.text, c.answer);
    }

    // A number sets the pointer; what it leads to is read through it.
    EXPECT_EQ(Request(server, R"({"symbol":"X.pi","value":)" + dyn + "}").text,
              R"({"symbol":"X.pi","value":)" + dyn + "}");
    EXPECT_EQ(symbols.PointerAt(56), reinterpret_cast<uintptr_t>(symbols.Dyn()));
    EXPECT_EQ(Request(server, R"({"symbol":"X.pi^"})").text, R"({"symbol":"X.pi^","value":2})");
    EXPECT_EQ(Request(server, R"({"symbol":"X.pnull","value":0})").text, R"({"symbol":"X.pnull","value":0})");
    // A member of a structure too: the other member stays.
    EXPECT_EQ(Request(server, R"({"symbol":"X.ph","value":{"p":)" + st + "}}").text,
              R"({"symbol":"X.ph","value":{"p":)" + st + R"(,"r":)" + dyn + "}}");
    EXPECT_EQ(symbols.PointerAt(8), reinterpret_cast<uintptr_t>(symbols.St()));
    EXPECT_EQ(symbols.PointerAt(16), reinterpret_cast<uintptr_t>(symbols.Dyn()));
    symbols.Point(8, symbols.Dyn());

    // What is no address leaves it as it is; a target's layout over its bytes stops the request.
    const struct {
        const char* value;
        uint32_t code;
    } refused[] = {
        {"-1", 0}, {"1.5", 0}, {R"("AAAAAAAAAAA=")", 0}, {R"({"n":5})", 0x700}, {"[5]", 0x700},
    };
    for (const auto& r : refused) {
        const std::string request = std::string(R"({"symbol":"X.pd","value":)") + r.value + "}";
        const Answer a = Request(server, request);
        EXPECT_EQ(a.code, r.code) << request;
        if (!r.code) {
            EXPECT_EQ(a.text, R"({"symbol":"X.pd","value":)" + dyn + "}");
        }
        EXPECT_EQ(symbols.PointerAt(8), reinterpret_cast<uintptr_t>(symbols.Dyn())) << request;
    }

    // The same for a value of such a type given to the server directly.
    const uint64_t address = reinterpret_cast<uintptr_t>(symbols.St());
    uint32_t size = 64;
    char text[64];
    ASSERT_EQ(server.GetValueJson("POINTER TO ST", 8, &address, &size, text), 0u);
    EXPECT_EQ(text, st);
    uint64_t read = 0;
    ASSERT_EQ(server.JsonToValue(text, "POINTER TO ST", 8, &read), 0u);
    EXPECT_EQ(read, address);
    EXPECT_EQ(server.JsonToValue(R"({"a":1})", "POINTER TO ST", 8, &read), 0x700u);
    EXPECT_EQ(read, address);
    size = 64;
    ASSERT_EQ(server.GetValueJson("REFERENCE TO DYN", 8, &address, &size, text), 0u);
    EXPECT_EQ(text, st);
    ASSERT_EQ(server.JsonToValue("18446744073709551615", "REFERENCE TO DYN", 8, &read), 0u);
    EXPECT_EQ(read, UINT64_MAX);
}

}  // namespace
