// Method calls on registered objects: what each callee receives through the
// two trampolines and through CallMethod, and the refusals of the registry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepmethodcall.h"
#include "framework/protocol/kepsymboldesc.h"
#include "kepmethodrecord.h"
#include "protocoltest.h"

// Answers the register in which the stack-image form passes its context.
#if defined(__x86_64__)
asm(".text\n.globl qxtest_ReturnContext\n.hidden qxtest_ReturnContext\n"
    "qxtest_ReturnContext:\n mov %r12, %rax\n ret\n");
#elif defined(__i386__)
asm(".text\n.globl qxtest_ReturnContext\n.hidden qxtest_ReturnContext\n"
    "qxtest_ReturnContext:\n mov %esi, %eax\n xor %edx, %edx\n ret\n");
#endif
extern "C" uint64_t qxtest_ReturnContext();

namespace {

// What the last callee saw.
struct Seen {
    std::vector<uintptr_t> words;
    std::vector<double> reals;
    std::vector<int64_t> integers;
    int calls = 0;
} seen;

void Reset() { seen = Seen{}; }

uintptr_t SixIntegers(void* object, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d, uintptr_t e, uintptr_t f) {
    ++seen.calls;
    seen.words = {reinterpret_cast<uintptr_t>(object), a, b, c, d, e, f};
    return a + b + c + d + e + f;
}

uintptr_t DoubleSecond(void* object, uintptr_t a, double d, uintptr_t b) {
    ++seen.calls;
    seen.words = {reinterpret_cast<uintptr_t>(object), a, b};
    seen.reals = {d};
    return 7;
}

double Halve(void* object, double d) {
    ++seen.calls;
    seen.words = {reinterpret_cast<uintptr_t>(object)};
    return d / 2;
}

uintptr_t Eighteen(uintptr_t a1, uintptr_t a2, uintptr_t a3, uintptr_t a4, uintptr_t a5, uintptr_t a6, uintptr_t a7,
                   uintptr_t a8, uintptr_t a9, uintptr_t a10, uintptr_t a11, uintptr_t a12, uintptr_t a13,
                   uintptr_t a14, uintptr_t a15, uintptr_t a16, uintptr_t a17, uintptr_t a18) {
    ++seen.calls;
    seen.words = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18};
    return a18;
}

// A stack image read as the callee's by-value argument (large enough to be
// passed in memory under both conventions).
struct Image {
    uint64_t object;
    uint32_t a;
    uint32_t b;
    uint64_t c;
    uint32_t ret;
    uint32_t out;
};
static_assert(sizeof(Image) == 32);

// Uninstrumented: the address sanitizer would move the argument away from
// the stack place the caller wrote.
__attribute__((no_sanitize("address"))) uint32_t FromImage(Image image) {
    ++seen.calls;
    seen.words = {uintptr_t(image.object), image.a, image.b, uintptr_t(image.c)};
    // The callee's writes to its arguments are what the caller reads back.
    volatile uint32_t* ret = &image.ret;
    volatile uint32_t* out = &image.out;
    *ret = image.a + image.b;
    *out = 0xABCD;
    return 0;
}

TEST(CallTrampolines, RegisterFormPassesEveryArgument) {
    Reset();
    // Object and six integers: seven slots, an odd count.
    uint64_t slots[8] = {0x1000, 1, 2, 3, 4, 5, 6, 0};
    uint32_t flags[8] = {};
    // A 4-byte result leaves the high half of a 32-bit result undefined.
    uint64_t result = 0;
    ASSERT_EQ(CallByRegisters(reinterpret_cast<void*>(&SixIntegers), 7, slots, flags, &result), 0u);
    EXPECT_EQ(seen.words, (std::vector<uintptr_t>{0x1000, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(uintptr_t(result), 21u);

    // A double in the second argument place between integers.
    Reset();
    const double d = 2.5;
    uint64_t mixed[5] = {0x2000, 11, 0, 13, 0};
    std::memcpy(&mixed[2], &d, 8);
    uint32_t mixedFlags[5] = {0, 0, 1, 0, 0};
    ASSERT_EQ(CallByRegisters(reinterpret_cast<void*>(&DoubleSecond), 4, mixed, mixedFlags, &result), 0u);
    EXPECT_EQ(seen.words, (std::vector<uintptr_t>{0x2000, 11, 13}));
    EXPECT_EQ(seen.reals, (std::vector<double>{2.5}));
    EXPECT_EQ(uintptr_t(result), 7u);

    // A floating-point result lands in the slot behind the arguments.
    Reset();
    const double nine = 9.0;
    uint64_t real[3] = {0x3000, 0, 0};
    std::memcpy(&real[1], &nine, 8);
    uint32_t realFlags[3] = {0, 1, 1};
    ASSERT_EQ(CallByRegisters(reinterpret_cast<void*>(&Halve), 2, real, realFlags, &result), 0u);
    double half = 0;
    std::memcpy(&half, &real[2], 8);
    EXPECT_EQ(half, 4.5);

    // More arguments than the trampoline keeps on its own stack.
    Reset();
    uint64_t many[19] = {};
    uint32_t manyFlags[19] = {};
    std::vector<uintptr_t> expected;
    for (uint32_t i = 0; i < 18; ++i) {
        many[i] = 100 + i;
        expected.push_back(100 + i);
    }
    ASSERT_EQ(CallByRegisters(reinterpret_cast<void*>(&Eighteen), 18, many, manyFlags, &result), 0u);
    EXPECT_EQ(seen.words, expected);
    EXPECT_EQ(uintptr_t(result), 117u);
}

TEST(CallTrampolines, StackImageFormLaysTheImageWhereArgumentsLie) {
    Reset();
    alignas(16) Image image{0x4000, 5, 6, 0x0102030405060708ull, 0, 0};
    CallByStackImage(reinterpret_cast<void*>(&FromImage), &image, sizeof image, 32, nullptr);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.words, (std::vector<uintptr_t>{0x4000, 5, 6, uintptr_t(0x0102030405060708ull)}));
    // What the callee wrote came back into the image.
    EXPECT_EQ(image.ret, 11u);
    EXPECT_EQ(image.out, 0xABCDu);

    int marker = 0;
    alignas(16) uint8_t none[16] = {};
    EXPECT_EQ(CallByStackImage(reinterpret_cast<void*>(&qxtest_ReturnContext), none, 8, 16, &marker),
              reinterpret_cast<uintptr_t>(&marker));
}

// ---- method and parameter records ----

constexpr uint32_t kIn = kKepParamIn, kOut = kKepParamOut, kVar = kKepParamVarSize;

// The test object: a few callees by number, and a table of operations in its
// memory that the server must never use.
struct TestObject {
    void** table;
    uint32_t value;
};

uint32_t ReturnValue(TestObject* self) {
    ++seen.calls;
    return self->value;
}

// Fills count 4-byte elements with 10, 11, ...
uintptr_t FillElements(TestObject* self, uintptr_t count, uint32_t* elements) {
    ++seen.calls;
    seen.words = {count};
    for (uint32_t i = 0; i < count; ++i) elements[i] = 10 + i;
    return 0;
}

void SixteenBytes(uint8_t* out, TestObject* self, uint32_t a, double d, uint32_t b, uint32_t c, uint32_t e,
                  uint32_t f, uint32_t g) {
    ++seen.calls;
    seen.words = {reinterpret_cast<uintptr_t>(self), a, b, c, e, f, g};
    seen.reals = {d};
    for (int i = 0; i < 16; ++i) out[i] = uint8_t(0xA0 + i);
}

uintptr_t TextLength(TestObject* self, const char* text) {
    ++seen.calls;
    return std::strlen(text);
}

// Bound pairs are not passed in the register form: the callee gets the elements.
uintptr_t FillBounded(TestObject* self, uint16_t* elements) {
    ++seen.calls;
    for (int i = 0; i < 3; ++i) elements[i] = uint16_t(0x100 + i);
    return 0;
}

void Forbidden() { ++seen.calls; }

class MethodCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        Reset();
        static const KepKnownMethod methods[] = {
            {1, reinterpret_cast<void*>(&ReturnValue)},  {2, reinterpret_cast<void*>(&FillElements)},
            {3, reinterpret_cast<void*>(&SixteenBytes)}, {4, reinterpret_cast<void*>(&TextLength)},
            {5, reinterpret_cast<void*>(&FillBounded)},  {6, reinterpret_cast<void*>(&FromImage)},
        };
        KepMethodObject description;
        description.methods = methods;
        description.count = 6;
        description.adjustment = 16;
        ASSERT_EQ(registry.Register(&object, description), 0u);
    }

    uint32_t Call(const std::vector<uint8_t>& record, std::vector<uint8_t> input, uint32_t room,
                  std::vector<uint8_t>* answer, void* target = nullptr, bool dereferenced = false) {
        answer->assign(room, 0xEE);
        uint32_t length = room;
        const uint32_t code =
            CallMethod(registry, record.data(), uint32_t(record.size()), target ? target : &object,
                       uint32_t(input.size()), input.empty() ? nullptr : input.data(), &length, answer->data(),
                       nullptr, dereferenced, false);
        if (code == 0) answer->resize(length);
        return code;
    }

    qxtest::CountingAllocator heap;
    qxprotocoltest::FrameworkHeap use{heap};
    void* forbiddenTable[8] = {reinterpret_cast<void*>(&Forbidden), reinterpret_cast<void*>(&Forbidden),
                               reinterpret_cast<void*>(&Forbidden), reinterpret_cast<void*>(&Forbidden),
                               reinterpret_cast<void*>(&Forbidden), reinterpret_cast<void*>(&Forbidden),
                               reinterpret_cast<void*>(&Forbidden), reinterpret_cast<void*>(&Forbidden)};
    TestObject object{forbiddenTable, 0x11223344};
    KepMethodRegistry registry;
};

TEST_F(MethodCallTest, ReturnValueAloneAndInputLeftOver) {
    const auto record = MethodRecord(1, 4, 7, 0, {});
    std::vector<uint8_t> answer;
    const size_t live = heap.LiveBlocks();
    ASSERT_EQ(Call(record, {}, 8, &answer), 0u);
    EXPECT_EQ(answer, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(Call(record, {0}, 8, &answer), KEPERR_INVALIDSIZE);
    EXPECT_EQ(Call(record, {}, 3, &answer), KEPERR_INVALIDSIZE);
    EXPECT_EQ(heap.LiveBlocks(), live);
}

TEST_F(MethodCallTest, CountFromAnEarlierInputSizesTheOutput) {
    const auto record = MethodRecord(2, 0, 0, 0, {{2, 2, 3, kIn}, {4, 4, 7, kOut | kVar, 1}});
    std::vector<uint8_t> answer;
    ASSERT_EQ(Call(record, {3, 0}, 64, &answer), 0u);
    ASSERT_EQ(answer.size(), 12u);
    EXPECT_EQ(seen.words, (std::vector<uintptr_t>{3}));
    uint32_t elements[3];
    std::memcpy(elements, answer.data(), 12);
    EXPECT_EQ(elements[0], 10u);
    EXPECT_EQ(elements[2], 12u);
    // Room for fewer elements than the count asks: refused before any call.
    Reset();
    EXPECT_EQ(Call(record, {3, 0}, 11, &answer), KEPERR_INVALIDSIZE);
    EXPECT_EQ(seen.calls, 0);
}

TEST_F(MethodCallTest, DoubleSecondSixIntegersAndSixteenByteReturn) {
    const auto record = MethodRecord(
        3, 16, 0, 0, {{4, 4, 7, kIn}, {8, 8, 5, kIn}, {4, 4, 7, kIn}, {4, 4, 7, kIn}, {4, 4, 7, kIn},
                      {4, 4, 7, kIn}, {4, 4, 7, kIn}});
    std::vector<uint8_t> input;
    // Appended by resize and copy: g++ 12 under the thread sanitizer warns
    // falsely on a vector insert of a few bytes here.
    auto add = [&](const void* v, size_t size) {
        input.resize(input.size() + size);
        std::memcpy(input.data() + input.size() - size, v, size);
    };
    auto add32 = [&](uint32_t v) { add(&v, 4); };
    const double d = -1.25;
    add32(1);
    add(&d, 8);
    for (uint32_t v : {2u, 3u, 4u, 5u, 6u}) add32(v);
    std::vector<uint8_t> answer;
    ASSERT_EQ(Call(record, input, 16, &answer), 0u);
    EXPECT_EQ(seen.words, (std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(&object), 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(seen.reals, (std::vector<double>{-1.25}));
    ASSERT_EQ(answer.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(answer[i], 0xA0 + i);
}

TEST_F(MethodCallTest, TextAndBoundPairParameters) {
    const GUID text = KepBaseTypeGuid(0x1A);
    const auto textRecord = MethodRecord(4, 4, 7, 0, {{1, 1, 0x1A, kIn | kVar, 0, text}});
    std::vector<uint8_t> answer;
    ASSERT_EQ(Call(textRecord, {'a', 'b', 'c', 0}, 4, &answer), 0u);
    EXPECT_EQ(answer, (std::vector<uint8_t>{3, 0, 0, 0}));
    EXPECT_EQ(Call(textRecord, {'a', 'b', 'c'}, 4, &answer), KEPERR_INVALIDSIZE);

    // One pair {1, 3}: three 2-byte elements; the pair is copied into the answer.
    const auto boundRecord = MethodRecord(5, 0, 0, 0, {{2, 2, 3, kOut | kVar | (1u << 4)}});
    ASSERT_EQ(Call(boundRecord, {1, 0, 0, 0, 3, 0, 0, 0}, 64, &answer), 0u);
    EXPECT_EQ(answer, (std::vector<uint8_t>{1, 0, 0, 0, 3, 0, 0, 0, 0, 1, 1, 1, 2, 1}));

    // Pairs that would ask for more than 32 bits of elements or run backwards,
    // and pairs without an output buffer.
    Reset();
    const std::vector<std::vector<uint8_t>> refused = {
        {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, {5, 0, 0, 0, 3, 0, 0, 0}, {1, 0, 0, 0}};
    for (const auto& pairs : refused) EXPECT_EQ(Call(boundRecord, pairs, 64, &answer), KEPERR_INVALIDSIZE);
    uint32_t length = 0;
    const uint8_t pair[8] = {1, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(CallMethod(registry, boundRecord.data(), uint32_t(boundRecord.size()), &object, 8, pair, &length,
                         nullptr, nullptr, false, false),
              KEPERR_INVALIDPARM);
    EXPECT_EQ(seen.calls, 0);
}

TEST_F(MethodCallTest, StackImageFormWithRegisteredAdjustment) {
    // Object, two 4-byte inputs, one 8-byte input, a 4-byte return and a 4-byte output.
    const auto record =
        MethodRecord(6, 4, 7, kKepMethodStackImage, {{4, 4, 7, kIn}, {4, 4, 7, kIn}, {8, 8, 7, kIn}, {4, 4, 7, kOut}});
    std::vector<uint8_t> input = {5, 0, 0, 0, 6, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1};
    std::vector<uint8_t> answer;
    // The object's own table says nothing about the adjustment: the owner's 16 holds.
    ASSERT_EQ(Call(record, input, 16, &answer, nullptr, true), 0u);
    EXPECT_EQ(seen.words, (std::vector<uintptr_t>{reinterpret_cast<uintptr_t>(&object) - 16, 5, 6,
                                                  uintptr_t(0x0102030405060708ull)}));
    EXPECT_EQ(answer, (std::vector<uint8_t>{11, 0, 0, 0, 0xCD, 0xAB, 0, 0}));
    Reset();
    ASSERT_EQ(Call(record, input, 16, &answer, nullptr, false), 0u);
    EXPECT_EQ(seen.words[0], reinterpret_cast<uintptr_t>(&object));
}

// Callees whose arguments differ in width: 8-byte integers and doubles, 4-byte floats and integers.
int64_t TwoLints(TestObject*, int64_t a, int64_t b) {
    ++seen.calls;
    seen.integers = {a, b};
    return a - b;
}
int32_t RealLintLrealDint(TestObject*, float r, int64_t l, double d, int32_t i) {
    ++seen.calls;
    seen.reals = {r, d};
    seen.integers = {l, i};
    return 7;
}
double LrealRealLint(TestObject*, double d, float r, int64_t l) {
    ++seen.calls;
    seen.reals = {d, r};
    seen.integers = {l};
    return d * r;
}
float RealLintReal(TestObject*, float a, int64_t l, float b) {
    ++seen.calls;
    seen.reals = {a, b};
    seen.integers = {l};
    return a + b;
}
float TwoAndAHalf(TestObject*) {
    ++seen.calls;
    return 2.5f;
}
// More floating-point arguments than there are argument registers for them.
double TenReals(TestObject*, float a, double b, float c, double d, float e, double f, float g, double h, float i,
                double j) {
    ++seen.calls;
    seen.reals = {a, b, c, d, e, f, g, h, i, j};
    return a + b + c + d + e + f + g + h + i + j;
}

// The elements lie in the request as they came: not aligned for a double.
double SumOf(TestObject*, int32_t n, const uint8_t* values) {
    ++seen.calls;
    seen.integers = {n};
    double sum = 0;
    for (int32_t i = 0; i < n; ++i) {
        double v;
        std::memcpy(&v, values + 8 * i, 8);
        sum += v;
    }
    return sum;
}

// Parameter records and the input they take, one value after the other.
struct Arguments {
    std::vector<ParamSpec> params;
    std::vector<uint8_t> input;

    Arguments& Lint(int64_t v) { return Add(&v, 8, 20); }
    Arguments& Dint(int32_t v) { return Add(&v, 4, 3); }
    Arguments& Real(float v) { return Add(&v, 4, 4); }
    Arguments& Lreal(double v) { return Add(&v, 8, 5); }
    Arguments& Add(const void* v, uint32_t size, uint32_t type) {
        params.push_back({size, size, type, kIn});
        const auto* b = static_cast<const uint8_t*>(v);
        input.insert(input.end(), b, b + size);
        return *this;
    }
};

template <class T>
std::vector<uint8_t> BytesOf(T v) {
    std::vector<uint8_t> b(sizeof v);
    std::memcpy(b.data(), &v, sizeof v);
    return b;
}

TEST_F(MethodCallTest, ArgumentsAtTheirOwnWidthsAndAFloatResult) {
    static const KepKnownMethod methods[] = {
        {10, reinterpret_cast<void*>(&TwoLints)},     {11, reinterpret_cast<void*>(&RealLintLrealDint)},
        {12, reinterpret_cast<void*>(&LrealRealLint)}, {13, reinterpret_cast<void*>(&RealLintReal)},
        {14, reinterpret_cast<void*>(&TwoAndAHalf)},   {15, reinterpret_cast<void*>(&TenReals)},
        {16, reinterpret_cast<void*>(&SumOf)},
    };
    KepMethodObject description;
    description.methods = methods;
    description.count = 7;
    ASSERT_EQ(registry.Register(&object, description), 0u);

    struct Case {
        const char* what;
        uint32_t number;
        Arguments arguments;
        uint32_t returnSize, returnType;
        std::vector<int64_t> integers;
        std::vector<double> reals;
        std::vector<uint8_t> answer;
    };
    const Case cases[] = {
        {"two LINTs", 10, Arguments().Lint(0x100000002).Lint(3), 8, 20, {0x100000002, 3}, {},
         BytesOf<int64_t>(0xFFFFFFFF)},
        {"REAL, LINT, LREAL, DINT", 11, Arguments().Real(1.5f).Lint(-0x123456789).Lreal(-2.25).Dint(-7), 4, 3,
         {-0x123456789, -7}, {1.5, -2.25}, BytesOf<int32_t>(7)},
        {"LREAL, REAL, LINT", 12, Arguments().Lreal(0.5).Real(-3.0f).Lint(0x7FFFFFFF00000001), 8, 5,
         {0x7FFFFFFF00000001}, {0.5, -3.0}, BytesOf<double>(-1.5)},
        {"a REAL result of REAL, LINT, REAL", 13, Arguments().Real(1.25f).Lint(5).Real(2.0f), 4, 4, {5},
         {1.25, 2.0}, BytesOf<float>(3.25f)},
        {"a REAL result alone", 14, Arguments(), 4, 4, {}, {}, BytesOf<float>(2.5f)},
        {"ten REALs and LREALs", 15,
         Arguments().Real(1).Lreal(2).Real(3).Lreal(4).Real(5).Lreal(6).Real(7).Lreal(8).Real(9).Lreal(10), 8, 5, {},
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, BytesOf<double>(55)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        const auto record = MethodRecord(c.number, c.returnSize, c.returnType, 0, c.arguments.params);
        std::vector<uint8_t> answer;
        ASSERT_EQ(Call(record, c.arguments.input, c.returnSize, &answer), 0u);
        EXPECT_EQ(seen.calls, 1);
        EXPECT_EQ(seen.integers, c.integers);
        EXPECT_EQ(seen.reals, c.reals);
        EXPECT_EQ(answer, c.answer);
    }

    // LREALs counted by an earlier input go by their address, as every variable size does.
    Reset();
    Arguments values = Arguments().Dint(3).Lreal(0.5).Lreal(1.5).Lreal(4);
    values.params.resize(2);
    values.params[1].flags |= kVar;
    values.params[1].countParam = 1;
    std::vector<uint8_t> answer;
    ASSERT_EQ(Call(MethodRecord(16, 8, 5, 0, values.params), values.input, 8, &answer), 0u);
    EXPECT_EQ(seen.integers, (std::vector<int64_t>{3}));
    EXPECT_EQ(answer, BytesOf<double>(6));
}

TEST_F(MethodCallTest, OnlyRegisteredObjectsAndNumbersAreCalled) {
    const auto record = MethodRecord(1, 4, 7, 0, {});
    std::vector<uint8_t> answer;
    // An object that looks callable (a table full of functions) but was never registered.
    TestObject stranger{forbiddenTable, 1};
    struct Case {
        void* object;
        std::vector<uint8_t> record;
        uint32_t code;
    };
    const Case cases[] = {
        {&stranger, record, KEPERR_INVALIDACCESS},
        {nullptr, record, KEPERR_INVALIDACCESS},
        {&object, MethodRecord(7, 4, 7, 0, {}), KEPERR_INVALIDSTATE},
    };
    for (const Case& c : cases) {
        uint32_t length = 8;
        answer.assign(8, 0);
        EXPECT_EQ(CallMethod(registry, c.record.data(), uint32_t(c.record.size()), c.object, 0, nullptr, &length,
                             answer.data(), nullptr, false, false),
                  c.code);
    }
    EXPECT_EQ(seen.calls, 0) << "a table in object memory was used";
    registry.Unregister(&object);
    EXPECT_EQ(Call(record, {}, 8, &answer), KEPERR_INVALIDACCESS);
}

TEST_F(MethodCallTest, MissingParameterRecord) {
    auto record = MethodRecord(2, 0, 0, 0, {{2, 2, 3, kIn}, {4, 4, 7, kOut | kVar, 1}});
    // Claims a third parameter that the record does not hold.
    record[54] = 3;
    std::vector<uint8_t> answer;
    EXPECT_EQ(Call(record, {3, 0}, 64, &answer), KEPERR_NOTFOUND);
    // A count taken from a later parameter, or from one that is not an input.
    const auto later = MethodRecord(2, 0, 0, 0, {{4, 4, 7, kOut | kVar, 2}, {2, 2, 3, kIn}});
    EXPECT_EQ(Call(later, {3, 0}, 64, &answer), KEPERR_INVALIDPARM);
    const auto notInput = MethodRecord(2, 0, 0, 0, {{2, 2, 3, kOut}, {4, 4, 7, kOut | kVar, 1}});
    EXPECT_EQ(Call(notInput, {}, 64, &answer), KEPERR_INVALIDPARM);
    EXPECT_EQ(seen.calls, 0);
}

// A variable size sized by the request that neither comes in nor goes out
// would only be a place in the stack image as large as the peer's count says:
// such a record is refused in either call form, before the heap is asked.
TEST_F(MethodCallTest, AVariableSizeNeitherInNorOutIsRefused) {
    const uint32_t elements = 0x800000;  // 32 MiB of 4-byte elements
    std::vector<uint8_t> count(4), pair(8, 0);
    std::memcpy(count.data(), &elements, 4);
    const uint32_t upper = elements - 1;
    std::memcpy(pair.data() + 4, &upper, 4);
    const struct {
        const char* what;
        std::vector<ParamSpec> params;
        std::vector<uint8_t> input;
    } cases[] = {
        {"counted by an input", {{4, 4, 7, kIn}, {4, 4, 7, kVar, 1}}, count},
        {"bound pairs", {{4, 4, 7, kVar | (1u << 4)}}, pair},
    };
    for (const auto& c : cases) {
        for (const uint32_t form : {0u, kKepMethodStackImage}) {
            Reset();
            heap.ResetLargestRequest();
            std::vector<uint8_t> answer;
            const uint32_t number = form ? 6 : 1;
            EXPECT_EQ(Call(MethodRecord(number, 4, 7, form, c.params), c.input, 64, &answer), KEPERR_INVALIDPARM)
                << c.what << ", form " << form;
            EXPECT_LE(heap.LargestRequest(), 4096u) << c.what;
            EXPECT_EQ(seen.calls, 0) << c.what;
        }
    }
}

int32_t LookUp(void* object, const GUID&, void** out) noexcept {
    *out = static_cast<TestObject*>(object)->table;  // something that is no registered object
    return 0;
}
int released = 0;
void Release(void*) noexcept { ++released; }

TEST_F(MethodCallTest, InterfaceLookUpMustAnswerARegisteredObject) {
    KepMethodObject description;
    description.lookup = &LookUp;
    description.release = &Release;
    ASSERT_EQ(registry.Register(&object, description), 0u);
    void* itf = nullptr;
    released = 0;
    EXPECT_EQ(registry.QueryInterface(&object, GUID{}, &itf), KEPERR_INVALIDACCESS);
    EXPECT_EQ(itf, nullptr);
    EXPECT_EQ(released, 1);
    // Once the answer is registered it is handed out.
    ASSERT_EQ(registry.Register(forbiddenTable, description), 0u);
    ASSERT_EQ(registry.QueryInterface(&object, GUID{}, &itf), 0u);
    EXPECT_EQ(itf, static_cast<void*>(forbiddenTable));
    TestObject none{nullptr, 0};
    EXPECT_EQ(registry.QueryInterface(&none, GUID{}, &itf), KEPERR_INVALIDACCESS);
    KepMethodObject noLookUp;
    ASSERT_EQ(registry.Register(&none, noLookUp), 0u);
    EXPECT_EQ(registry.QueryInterface(&none, GUID{}, &itf), KEPERR_NOINTERFACE);
}

}  // namespace
