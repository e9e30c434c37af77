// JSON forms of the symbol server's data types and values: a SAX writer that
// collects text, the description of a type, a value written through its type
// and read back from text, and the attribute export.
#pragma once

#include <cstddef>
#include <cstdint>

#include <rapidjson/reader.h>
#include <rapidjson/writer.h>

#include "framework/qxhost.h"

class KepDatatypeIndex;

// Result of each operation: 0 when the writer took the call, 1 when it refused it.
struct IQxJsonSaxWriter : IQxUnknown {
    virtual HRESULT StartObject() noexcept = 0;
    virtual HRESULT EndObject() noexcept = 0;
    virtual HRESULT StartArray() noexcept = 0;
    virtual HRESULT EndArray() noexcept = 0;
    virtual HRESULT Key(const char* text) noexcept = 0;
    virtual HRESULT String(const char* text) noexcept = 0;
    virtual HRESULT Int(int32_t value) noexcept = 0;
    virtual HRESULT Uint(uint32_t value) noexcept = 0;
    virtual HRESULT Int64(int64_t value) noexcept = 0;
    virtual HRESULT Uint64(uint64_t value) noexcept = 0;
    virtual HRESULT Float(float value) noexcept = 0;
    virtual HRESULT Double(double value) noexcept = 0;
    virtual HRESULT Bool(uint8_t value) noexcept = 0;
    virtual HRESULT Null() noexcept = 0;
    virtual HRESULT Reserved1() noexcept = 0;
    virtual HRESULT Reserved2() noexcept = 0;
    virtual HRESULT DateTime(uint32_t secondsSince1970) noexcept = 0;
    virtual HRESULT DateTimeNs(int64_t nsSince1970) noexcept = 0;
    virtual HRESULT FileTime(uint64_t ticksSince1601) noexcept = 0;
    virtual HRESULT RawObject(const char* text) noexcept = 0;
    virtual HRESULT RawArray(const char* text) noexcept = 0;
    virtual HRESULT KeyString(const char* key, const char* text) noexcept = 0;
    virtual HRESULT KeyInt(const char* key, int32_t value) noexcept = 0;
    virtual HRESULT KeyDouble(const char* key, double value) noexcept = 0;
    virtual HRESULT KeyBool(const char* key, uint8_t value) noexcept = 0;
    virtual HRESULT KeyNull(const char* key) noexcept = 0;
    virtual HRESULT KeyDateTime(const char* key, uint32_t secondsSince1970) noexcept = 0;
    virtual HRESULT KeyDateTimeNs(const char* key, int64_t nsSince1970) noexcept = 0;
    virtual HRESULT KeyFileTime(const char* key, uint64_t ticksSince1601) noexcept = 0;
    virtual HRESULT Reserved3() noexcept = 0;
    // Null buffer: *size = text length + 1. Else 0x98110705 when *size is
    // shorter (nothing copied, size kept), or the text and a NUL.
    virtual HRESULT GetJson(char* buffer, uint32_t* size) noexcept = 0;
    virtual HRESULT Reset() noexcept = 0;
};

constexpr uint32_t KEP_JSON_MAX_DEPTH = 64;        // nesting levels below the root
constexpr size_t KEP_JSON_MAX_TEXT = 0x100000;     // bytes of text read at most
constexpr int64_t KEP_NS_1970_TO_2000 = 946684800LL * 1000000000LL;

namespace kepjson {

// Stacks of RapidJSON's writer and reader kept in the object itself; nesting
// is capped so they never outgrow it (RapidJSON cannot survive a failed grow).
template <size_t N>
class FixedArena {
public:
    static const bool kNeedFree = false;
    void* Malloc(size_t size) noexcept { return size <= N ? block_ : nullptr; }
    void* Realloc(void*, size_t, size_t size) noexcept { return size <= N ? block_ : nullptr; }
    static void Free(void*) noexcept {}

private:
    alignas(16) char block_[N];
};

// Growable text on the framework heap; a failed grow marks it broken, and so
// does a grow past its limit (then it also counts as overflowed).
class TextStream {
public:
    typedef char Ch;
    TextStream() noexcept = default;
    ~TextStream();
    TextStream(const TextStream&) = delete;
    TextStream& operator=(const TextStream&) = delete;
    void Put(char c) noexcept {
        if (length_ + 1 >= capacity_ && !Grow()) return;
        text_[length_++] = c;
    }
    void Flush() noexcept {}
    void Clear() noexcept {
        length_ = 0;
        failed_ = overflowed_ = false;
    }
    const char* Text() const noexcept { return text_; }
    size_t Length() const noexcept { return length_; }
    bool Failed() const noexcept { return failed_; }
    bool Overflowed() const noexcept { return overflowed_; }
    // The text and a NUL behind it stay within bytes.
    void SetLimit(size_t bytes) noexcept { limit_ = bytes; }
    // n bytes of text in place of length bytes at at; false when the stretch
    // is not inside the text or the text cannot grow.
    bool Replace(size_t at, size_t length, const char* text, size_t n) noexcept;

private:
    bool Grow() noexcept;
    char* text_ = nullptr;
    size_t length_ = 0, capacity_ = 0;
    size_t limit_ = 0xFFFFFFFFu;  // GetJson hands out a 32-bit length with its NUL
    bool failed_ = false;
    bool overflowed_ = false;
};

using WriterArena = FixedArena<(KEP_JSON_MAX_DEPTH + 1) * 16>;

// RapidJSON's writer, asked first whether a call fits where it stands: its
// own checks are assertions, and a refused number would leave half a member.
class TextWriter : public rapidjson::Writer<TextStream, rapidjson::UTF8<>, rapidjson::UTF8<>, WriterArena> {
    using Base = rapidjson::Writer<TextStream, rapidjson::UTF8<>, rapidjson::UTF8<>, WriterArena>;

public:
    TextWriter(TextStream& stream, WriterArena* arena) noexcept : Base(stream, arena, KEP_JSON_MAX_DEPTH + 1) {}
    bool CanValue() const noexcept;   // a value other than a string
    bool CanString() const noexcept;  // a value or a key
    bool CanOpen() const noexcept { return CanValue() && Depth() < KEP_JSON_MAX_DEPTH; }
    bool CanClose(bool array) const noexcept;
    size_t Depth() const noexcept { return level_stack_.GetSize() / sizeof(Level); }
};

}  // namespace kepjson

// Collects JSON text on the caller's stack; reference counting does nothing.
class CJsonWriterHelper final : public IQxJsonSaxWriter {
public:
    CJsonWriterHelper() noexcept;
    ~CJsonWriterHelper() = default;
    CJsonWriterHelper(const CJsonWriterHelper&) = delete;
    CJsonWriterHelper& operator=(const CJsonWriterHelper&) = delete;

    uint32_t AddRef() noexcept override { return 2; }
    HRESULT QueryInterface(const GUID*, void** out) noexcept override;
    uint32_t Release() noexcept override { return 1; }
    HRESULT StartObject() noexcept override;
    HRESULT EndObject() noexcept override;
    HRESULT StartArray() noexcept override;
    HRESULT EndArray() noexcept override;
    HRESULT Key(const char* text) noexcept override;
    HRESULT String(const char* text) noexcept override;
    HRESULT Int(int32_t value) noexcept override;
    HRESULT Uint(uint32_t value) noexcept override;
    HRESULT Int64(int64_t value) noexcept override;
    HRESULT Uint64(uint64_t value) noexcept override;
    HRESULT Float(float value) noexcept override;
    HRESULT Double(double value) noexcept override;
    HRESULT Bool(uint8_t value) noexcept override;
    HRESULT Null() noexcept override;
    HRESULT Reserved1() noexcept override { return E_NOTIMPL; }
    HRESULT Reserved2() noexcept override { return E_NOTIMPL; }
    HRESULT DateTime(uint32_t secondsSince1970) noexcept override;
    HRESULT DateTimeNs(int64_t nsSince1970) noexcept override;
    HRESULT FileTime(uint64_t ticksSince1601) noexcept override;
    HRESULT RawObject(const char* text) noexcept override;
    HRESULT RawArray(const char* text) noexcept override;
    HRESULT KeyString(const char* key, const char* text) noexcept override;
    HRESULT KeyInt(const char* key, int32_t value) noexcept override;
    HRESULT KeyDouble(const char* key, double value) noexcept override;
    HRESULT KeyBool(const char* key, uint8_t value) noexcept override;
    HRESULT KeyNull(const char* key) noexcept override;
    HRESULT KeyDateTime(const char* key, uint32_t secondsSince1970) noexcept override;
    HRESULT KeyDateTimeNs(const char* key, int64_t nsSince1970) noexcept override;
    HRESULT KeyFileTime(const char* key, uint64_t ticksSince1601) noexcept override;
    HRESULT Reserved3() noexcept override { return E_NOTIMPL; }
    HRESULT GetJson(char* buffer, uint32_t* size) noexcept override;
    HRESULT Reset() noexcept override;

    // The text so far (not NUL-terminated) and its length.
    const char* Text() const noexcept { return text_.Text(); }
    size_t Length() const noexcept { return text_.Length(); }
    // Text put in place of a stretch already written. The writer does not
    // see it: the stretch and its replacement must stand for the same members
    // or values.
    bool Replace(size_t at, size_t length, const char* text, size_t n) noexcept {
        return text_.Replace(at, length, text, n);
    }
    // Text and NUL within bytes: a call that would pass it is refused, and so
    // is every call after it.
    void SetLimit(size_t bytes) noexcept { text_.SetLimit(bytes); }
    bool Overflowed() const noexcept { return text_.Overflowed(); }

private:
    HRESULT Done(bool accepted) const noexcept { return accepted && !text_.Failed() ? 0 : 1; }
    HRESULT Text(const char* text) noexcept;

    kepjson::TextStream text_;
    kepjson::WriterArena arena_;
    kepjson::TextWriter writer_;
};

// Entry layout helpers for the JSON forms (entries already checked).
struct KepEntryGuidCode {
    bool baseType;  // the GUID marks a base type
    uint8_t code;   // its last byte
};
KepEntryGuidCode KepDatatypeGuidCode(const uint8_t* entry) noexcept;

// The name of the type's enumeration value whose bytes equal the value's
// first size-of-type bytes, or null.
const char* KepEnumNameOf(const uint8_t* type, const void* value, uint32_t size) noexcept;

// {"comment" (when not empty), "size", "attributes": [{"name", "value"}, ...]
// (when there are any)} of a symbol entry or a data-type entry.
bool WriteEntryInfoJson(IQxJsonSaxWriter* writer, const uint8_t* entry, bool symbolEntry) noexcept;

// The description of a data-type entry as one object.
bool WriteDatatypeJson(IQxJsonSaxWriter* writer, const uint8_t* entry) noexcept;

// The value of size bytes at data as JSON of its type. False when a member's
// type is missing, a member or a value does not lie inside size, the writer
// refuses a call or the type nests without end.
bool WriteValueJson(IQxJsonSaxWriter* writer, const KepDatatypeIndex& types, const uint8_t* entry,
                    const void* data, uint32_t size, uint16_t dimension) noexcept;
// Writes the value of a property member (item flag 0x40), found by its path
// ("MAIN.obj.Prop", "MAIN.a[2].Prop"); false stops the answer.
class KepJsonPropertyReader {
public:
    virtual bool WriteProperty(IQxJsonSaxWriter* writer, const char* path, const uint8_t* type,
                               uint32_t size) noexcept = 0;

protected:
    ~KepJsonPropertyReader() = default;
};

// The same for a request's answer: a property member lies behind a method,
// not in the bytes: it is asked from properties with its path below path
// (the value's own name), or answered null without them.
bool WriteRequestValueJson(IQxJsonSaxWriter* writer, const KepDatatypeIndex& types, const uint8_t* entry,
                           const void* data, uint32_t size, const char* path = nullptr, size_t pathLength = 0,
                           KepJsonPropertyReader* properties = nullptr) noexcept;

// The attributes named in list ("a|b") of the type and of every item below
// it, as one object (null when none matches). 0, or 0x706 when an item's type
// is missing or a path grows too long (the writer then holds what was written).
uint32_t WriteAttributesJson(IQxJsonSaxWriter* writer, const KepDatatypeIndex& types, const uint8_t* entry,
                             const char* list) noexcept;

// One nesting level of a JSON value being read: where the next value goes,
// never at or past end (offsets from base).
struct JsonLevel {
    const uint8_t* type;
    uint8_t* base;
    uint64_t at;
    uint64_t end;
    uint32_t size;
    uint16_t dimension;
    int8_t bit = -1;  // a bit member: a value sets this bit of the byte at at, nothing beside it
};

// Level bookkeeping shared by the value reader and the request handler.
class KepJsonLevels {
public:
    enum class Store { Done, Refused, OutOfBounds };

    KepJsonLevels(const KepDatatypeIndex* types, uint32_t embedded) noexcept;
    ~KepJsonLevels();
    KepJsonLevels(const KepJsonLevels&) = delete;
    KepJsonLevels& operator=(const KepJsonLevels&) = delete;

    void SetTypes(const KepDatatypeIndex* types) noexcept { types_ = types; }
    uint32_t Depth() const noexcept { return depth_; }
    JsonLevel& Current() noexcept { return levels_[depth_]; }
    // The current level holds a value of type at data, size bytes.
    void Set(const uint8_t* type, uint8_t* data, uint32_t size) noexcept;
    // An empty level one deeper (an object starts); false beyond the depth limit or without memory.
    bool Push() noexcept;
    // A level for the next dimension of the current one (an array starts).
    bool PushArray() noexcept;
    // The current (object) level becomes the parent's member of that name;
    // a bit member is a level of its bit alone.
    bool Member(const char* name, size_t length) noexcept;
    // Back to the parent, which moves on by its size.
    bool Pop() noexcept;
    void Reset() noexcept { depth_ = 0; levels_[0] = JsonLevel{}; }

    // A value into the current level, which then moves on by its size
    // whether it is stored or not. Refused: the type takes no such value (or
    // a date text falls outside its range); OutOfBounds: no slot is left.
    Store Integer(int64_t value) noexcept;
    Store Unsigned64(uint64_t value) noexcept;
    Store Real(double value) noexcept;
    Store Text(const char* text, size_t length) noexcept;
    Store Nothing() noexcept;

    // Following alias types to one that has items or dimensions.
    const uint8_t* Resolve(const uint8_t* type) const noexcept;

private:
    Store Put(const void* value, uint32_t width) noexcept;
    template <class T, class V>
    Store PutAs(V value) noexcept {
        const T x = static_cast<T>(value);
        return Put(&x, sizeof(T));
    }
    Store Skip() noexcept;
    Store Pass() noexcept;
    // A pointer or a reference: an unsigned number of its size.
    bool Indirect() const noexcept;
    Store Address(uint64_t value) noexcept;
    bool Room(uint64_t width) const noexcept;
    int64_t TypeId() const noexcept;

    const KepDatatypeIndex* types_;
    uint32_t depth_ = 0;
    uint32_t capacity_;
    JsonLevel* levels_;
    JsonLevel embedded_[20];
};

// RapidJSON handler that reads a JSON text into a value of a data type.
class CKepJsonValueReader {
public:
    CKepJsonValueReader(const KepDatatypeIndex& types, const uint8_t* type, void* target, uint32_t size) noexcept;

    bool Null() noexcept { return Value(levels_.Nothing()); }
    bool Bool(bool value) noexcept { return Value(levels_.Integer(value ? 1 : 0)); }
    bool Int(int value) noexcept { return Value(levels_.Integer(value)); }
    bool Uint(unsigned value) noexcept { return Value(levels_.Integer(value)); }
    bool Int64(int64_t value) noexcept { return Value(levels_.Integer(value)); }
    bool Uint64(uint64_t value) noexcept { return Value(levels_.Unsigned64(value)); }
    bool Double(double value) noexcept { return Value(levels_.Real(value)); }
    bool RawNumber(const char*, rapidjson::SizeType, bool) noexcept { return false; }
    bool String(const char* text, rapidjson::SizeType length, bool) noexcept;
    bool StartObject() noexcept { return levels_.Push(); }
    bool Key(const char* name, rapidjson::SizeType length, bool) noexcept { return levels_.Member(name, length); }
    bool EndObject(rapidjson::SizeType) noexcept { return levels_.Pop(); }
    bool StartArray() noexcept { return levels_.PushArray(); }
    bool EndArray(rapidjson::SizeType) noexcept { return levels_.Pop(); }

private:
    static bool Value(KepJsonLevels::Store s) noexcept { return s == KepJsonLevels::Store::Done; }
    KepJsonLevels levels_;
};

namespace kepjson {

// A JSON number as the reader's own events would report it, the double
// rounded correctly from all its digits.
struct Number {
    enum class Kind : uint8_t { Int, Uint, Int64, Uint64, Double, Invalid } kind;
    int64_t integer;  // Int, Int64
    uint64_t unsigned64;  // Uint, Uint64
    double real;
};
// The number text the reader has checked; Invalid beyond the range of a double.
Number ReadNumber(const char* text, size_t length) noexcept;

// Ends the parse past the depth limit whatever the handler does, so that the
// parser's own stack stays inside its arena. Numbers come as their text and
// are converted here: the reader's own conversion is not exact.
template <class Handler>
class DepthGuard {
public:
    explicit DepthGuard(Handler& h) noexcept : h_(h) {}
    bool Null() { return h_.Null(); }
    bool Bool(bool v) { return h_.Bool(v); }
    bool Int(int v) { return h_.Int(v); }
    bool Uint(unsigned v) { return h_.Uint(v); }
    bool Int64(int64_t v) { return h_.Int64(v); }
    bool Uint64(uint64_t v) { return h_.Uint64(v); }
    bool Double(double v) { return h_.Double(v); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
        const Number v = ReadNumber(s, n);
        switch (v.kind) {
            case Number::Kind::Int: return h_.Int(static_cast<int>(v.integer));
            case Number::Kind::Uint: return h_.Uint(static_cast<unsigned>(v.unsigned64));
            case Number::Kind::Int64: return h_.Int64(v.integer);
            case Number::Kind::Uint64: return h_.Uint64(v.unsigned64);
            case Number::Kind::Double: return h_.Double(v.real);
            case Number::Kind::Invalid: break;
        }
        return false;
    }
    bool String(const char* s, rapidjson::SizeType n, bool c) { return h_.String(s, n, c); }
    bool Key(const char* s, rapidjson::SizeType n, bool c) { return h_.Key(s, n, c); }
    bool StartObject() { return Open() && h_.StartObject(); }
    bool EndObject(rapidjson::SizeType n) { return Close() && h_.EndObject(n); }
    bool StartArray() { return Open() && h_.StartArray(); }
    bool EndArray(rapidjson::SizeType n) { return Close() && h_.EndArray(n); }

private:
    bool Open() noexcept {
        if (depth_ >= KEP_JSON_MAX_DEPTH) return false;
        ++depth_;
        return true;
    }
    bool Close() noexcept {
        if (depth_ == 0) return false;
        --depth_;
        return true;
    }
    Handler& h_;
    uint32_t depth_ = 0;
};

}  // namespace kepjson

// In-situ iterative parse of a NUL-terminated text into a handler: 0, 0x705
// for more than KEP_JSON_MAX_TEXT bytes, 0x700 when it does not parse, nests
// deeper than KEP_JSON_MAX_DEPTH or the handler stops it.
template <class Handler>
uint32_t KepParseJson(char* text, Handler& handler) noexcept {
    if (!text) return 0x70B;
    size_t length = 0;
    while (length <= KEP_JSON_MAX_TEXT && text[length]) ++length;
    if (length > KEP_JSON_MAX_TEXT) return 0x705;
    // The parse stack takes two words a level.
    constexpr size_t kStack = (KEP_JSON_MAX_DEPTH + 2) * 2 * sizeof(rapidjson::SizeType);
    using Arena = kepjson::FixedArena<kStack>;
    Arena arena;
    rapidjson::GenericReader<rapidjson::UTF8<>, rapidjson::UTF8<>, Arena> reader(&arena, kStack);
    rapidjson::InsituStringStream stream(text);
    kepjson::DepthGuard<Handler> guard(handler);
    // Numbers as text, in place: nothing of them goes on the parse stack.
    constexpr unsigned kFlags =
        rapidjson::kParseIterativeFlag | rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
    const rapidjson::ParseResult r = reader.Parse<kFlags>(stream, guard);
    return r.IsError() ? 0x700 : 0;
}

// The symbol server's JSON operations over its type table (protocol codes).
// Value to a writer: 0x70B null writer, 0x70C unknown type, 0x717 size not the
// type's, 0x706 when it cannot be written; on failure the writer gets null.
uint32_t KepValueToJsonWriter(const KepDatatypeIndex* types, IQxJsonSaxWriter* writer, const char* typeName,
                              uint32_t size, const void* data) noexcept;
// The same into a caller's buffer through GetJson (0x705 when too short).
uint32_t KepValueToJson(const KepDatatypeIndex* types, const char* typeName, uint32_t size, const void* data,
                        uint32_t* bufferSize, char* buffer) noexcept;
uint32_t KepAttributesToJsonWriter(const KepDatatypeIndex* types, IQxJsonSaxWriter* writer, const char* typeName,
                                   const char* list) noexcept;
uint32_t KepAttributesToJson(const KepDatatypeIndex* types, const char* typeName, const char* list,
                             uint32_t* bufferSize, char* buffer) noexcept;
// Text (parsed in place) into a value of the type: the buffer changes only
// when the whole text parsed. 0x70C unknown type, 0x717 size not the type's,
// 0x70A no memory, 0x705/0x700 as KepParseJson.
uint32_t KepJsonToValue(const KepDatatypeIndex* types, char* text, const char* typeName, uint32_t size,
                        void* buffer) noexcept;
// GetJson's answer as a protocol code.
uint32_t KepJsonResultToCode(HRESULT result) noexcept;
