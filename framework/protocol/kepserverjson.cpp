// JSON requests and JSON forms of values and attributes.
#include <cctype>
#include <cstring>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepjson.h"
#include "framework/protocol/kepmethodcall.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/qxmem.h"

namespace {

// What the handler does with the request's next events.
enum class Mode : uint32_t {
    Idle = 0,       // between requests or before the first key
    Symbol = 1,     // the next string names the symbol
    Value = 2,      // a symbol is resolved; values go into it
    Parameter = 3,  // the next object holds method parameters
    Datatype = 4,   // the next string names a data type
    Answered = 5,   // the answer for the current key is written; the request's value is skipped
    Unknown = 6,    // after an unknown key
};

bool IsKey(const char* key, size_t length, const char* name) noexcept {
    const size_t n = std::strlen(name);
    if (length != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(key[i])) != name[i]) return false;
    }
    return true;
}

bool Ok(HRESULT hr) noexcept { return hr == 0; }

const char* SymbolName(const uint8_t* s) noexcept { return reinterpret_cast<const char*>(s + KEP_SYMBOL_HEAD_BYTES); }
const char* SymbolTypeName(const uint8_t* s) noexcept { return SymbolName(s) + KepEntryU16(s + 24) + 1; }

// A method's parameters laid out as its call takes them: the inputs one
// behind the other, the return value and then the outputs. A variable size
// is served when the parameter's own record fixes it (its size field, or a
// text input's own length); one sized by a count parameter or bound pairs
// would need the request's values before its place exists.
struct MethodCall {
    static constexpr uint32_t kInput = 0x1, kOutput = 0x2, kVariable = 0x4, kBounds = 0x30;
    static constexpr uint8_t kTextCode = 0x1A;  // base-type code of a text
    static constexpr uint16_t kEmbedded = 8;
    struct Parameter {
        const char* name;  // NUL-terminated inside the record
        uint16_t nameLength;
        const uint8_t* type;
        uint32_t size, flags, inputAt, outputAt;
        bool missing;
        bool text;             // a text input of its own length (a variable-size text parameter)
        const char* value;     // its text in the request, NUL-terminated in place
    };

    KepDynSymbol* entry = nullptr;
    const KepDatatypeIndex* described = nullptr;  // the types of the table the method came from
    Parameter embedded[kEmbedded];
    Parameter* parameters = embedded;  // more than kEmbedded are allocated
    uint16_t count = 0;
    const char* returnType = nullptr;
    uint16_t returnTypeLength = 0;
    uint32_t returnSize = 0, inputLength = 0, outputLength = 0;
    uint8_t* input = nullptr;   // inputs, then the output area, in one block
    uint8_t* output = nullptr;

    ~MethodCall() { Clear(); }

    bool Prepare(KepDynSymbol* method, const KepDatatypeIndex& types) noexcept {
        Clear();
        const uint8_t* r = KepMethodLink(method)->method;
        if (!r) return false;
        const uint32_t recordLength = KepEntryU32(r);
        uint64_t at = uint64_t{kKepMethodHead} + KepEntryU16(r + 48) + 1 + KepEntryU16(r + 50) + 1 +
                      KepEntryU16(r + 52) + 1;
        const uint16_t n = KepEntryU16(r + 54);
        if (at > recordLength) return false;
        if (n > kEmbedded) {
            parameters = static_cast<Parameter*>(MemAlloc(QxArrayBytes(n, sizeof(Parameter))));
            if (!parameters) {
                parameters = embedded;
                return false;
            }
        }
        returnType = reinterpret_cast<const char*>(r + kKepMethodHead + KepEntryU16(r + 48) + 1);
        returnTypeLength = KepEntryU16(r + 50);
        if (returnType[returnTypeLength] != 0) return false;
        returnSize = KepEntryU32(r + 12);
        uint64_t in = 0, out = returnSize;
        for (uint16_t i = 0; i < n; ++i) {
            if (at + kKepParamHead > recordLength) return false;
            const uint8_t* p = r + at;
            const uint32_t length = KepEntryU32(p);
            const uint16_t nameLength = KepEntryU16(p + 42);
            if (length < kKepParamHead + nameLength + 2 || at + length > recordLength) return false;
            const uint32_t flags = KepEntryU32(p + 16);
            // The call sizes a variable parameter by its count parameter, else its
            // bound pairs, else (a text) its NUL, else its size field.
            const bool variable = (flags & kVariable) != 0;
            const bool counted = variable && (KepEntryU16(p + 40) != 0 || (flags & kBounds));
            const GUID textGuid = KepBaseTypeGuid(kTextCode);
            const bool textType = std::memcmp(p + 24, &textGuid, sizeof textGuid) == 0;
            const bool text = variable && !counted && textType && !(flags & kOutput);
            if (counted || (variable && textType && !text) || p[kKepParamHead + nameLength] != 0) return false;
            const char* typeName = reinterpret_cast<const char*>(p + kKepParamHead + nameLength + 1);
            const size_t typeNameLength = strnlen(typeName, length - kKepParamHead - nameLength - 1);
            Parameter& q = parameters[count++];
            q = Parameter{reinterpret_cast<const char*>(p + kKepParamHead), nameLength,
                          types.Find(typeName, typeNameLength), KepEntryU32(p + 4), flags,
                          static_cast<uint32_t>(in), static_cast<uint32_t>(out), (flags & kInput) != 0, text,
                          nullptr};
            if ((flags & kInput) && !text) in += q.size;
            if (flags & kOutput) out += q.size;
            at += length;
        }
        if (in + out > 0xFFFFFFFFu) return false;
        inputLength = static_cast<uint32_t>(in);
        outputLength = static_cast<uint32_t>(out);
        input = static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(in + out) + 1));
        if (!input) return false;
        std::memset(input, 0, static_cast<size_t>(in + out) + 1);
        output = input + in;
        entry = method;
        described = &types;
        return true;
    }

    // The inputs in parameter order, texts with their NUL; null without memory.
    uint8_t* Assemble(uint32_t* length) noexcept {
        uint64_t total = 0;
        for (uint16_t i = 0; i < count; ++i) {
            const Parameter& p = parameters[i];
            if (p.flags & kInput) total += p.text ? std::strlen(p.value) + 1 : p.size;
        }
        if (total > 0xFFFFFFFFu) return nullptr;
        auto* image = static_cast<uint8_t*>(MemAlloc(static_cast<size_t>(total) + 1));
        if (!image) return nullptr;
        uint8_t* at = image;
        for (uint16_t i = 0; i < count; ++i) {
            const Parameter& p = parameters[i];
            if (!(p.flags & kInput)) continue;
            const size_t n = p.text ? std::strlen(p.value) + 1 : p.size;
            std::memcpy(at, p.text ? reinterpret_cast<const uint8_t*>(p.value) : input + p.inputAt, n);
            at += n;
        }
        *length = static_cast<uint32_t>(total);
        return image;
    }

    Parameter* Find(const char* name, size_t length) noexcept {
        for (uint16_t i = 0; entry && i < count; ++i) {
            if (parameters[i].nameLength == length && std::memcmp(parameters[i].name, name, length) == 0)
                return &parameters[i];
        }
        return nullptr;
    }

    void Clear() noexcept {
        if (parameters != embedded) MemFree(parameters);
        parameters = embedded;
        MemFree(input);
        input = output = nullptr;
        entry = nullptr;
        described = nullptr;
        count = 0;
        returnSize = inputLength = outputLength = 0;
    }
};

// Reads a JSON request and writes its answer at the same time. Values for a
// symbol are gathered in a copy of it, bounded by its size, and written when
// the request object that names it ends: a text that stops inside an object
// changes nothing of it; objects that ended before stay written.
// The answer goes out in one frame: its text, a staged value and the copies
// an object holds stay within one, or the text stops there (Overflowed).
class CKepJsonRequestHandler final : public KepJsonPropertyReader {
public:
    explicit CKepJsonRequestHandler(CKepWatchServerR0* server) noexcept
        : server_(server), levels_(server->table ? &server->table->types : nullptr, 10) {
        out_.SetLimit(kLimit);
    }
    ~CKepJsonRequestHandler() {
        ReleaseLock();
        Forget();
        DropPending();  // an object that did not end applies nothing
        MemFree(pending_);
    }
    CKepJsonRequestHandler(const CKepJsonRequestHandler&) = delete;
    CKepJsonRequestHandler& operator=(const CKepJsonRequestHandler&) = delete;

    const CJsonWriterHelper& Answer() const noexcept { return out_; }
    bool Overflowed() const noexcept { return overflowed_ || out_.Overflowed(); }

    // A property member of a value being answered: its get method by its path.
    bool WriteProperty(IQxJsonSaxWriter* w, const char* path, const uint8_t* type, uint32_t size) noexcept override {
        KepSymbolTable* t = server_->table;
        uint32_t error = 0;
        const uint32_t handle =
            server_->KepGetHandleByName(path, static_cast<uint32_t>(std::strlen(path)), &error, t, nullptr, false, 0);
        KepSymbolSlot* slot = nullptr;
        KepDynSymbol* entry = nullptr;
        bool read = false, ok = false;
        if (handle && !error && server_->CheckHandle(handle, &slot, &entry) == 0 && entry &&
            KepMethodLink(entry) && KepMethodLink(entry)->method && type) {
            uint8_t small[8];
            uint8_t* buffer = size <= sizeof small ? small : static_cast<uint8_t*>(MemAlloc(size));
            uint32_t length = size;
            if (buffer && server_->CallEntryRead(entry, &length, buffer) == 0 && length == size) {
                read = true;
                ok = WriteRequestValueJson(w, t->types, type, buffer, size);
            }
            if (buffer != small) MemFree(buffer);
        }
        if (handle) server_->ReleaseHandle(handle, t);
        return read ? ok : Ok(w->Null());
    }

    bool Null() noexcept {
        return Value([&] { return levels_.Nothing(); }, [&] { return out_.Null(); });
    }
    bool Bool(bool v) noexcept {
        return Value([&] { return levels_.Integer(v ? 1 : 0); }, [&] { return out_.Bool(v ? 1 : 0); });
    }
    bool Int(int v) noexcept {
        return Value([&] { return levels_.Integer(v); }, [&] { return out_.Int(v); });
    }
    bool Uint(unsigned v) noexcept {
        return Value([&] { return levels_.Integer(v); }, [&] { return out_.Uint(v); });
    }
    bool Int64(int64_t v) noexcept {
        return Value([&] { return levels_.Integer(v); }, [&] { return out_.Int64(v); });
    }
    bool Uint64(uint64_t v) noexcept {
        return Value([&] { return levels_.Unsigned64(v); }, [&] { return out_.Uint64(v); });
    }
    bool Double(double v) noexcept {
        return Value([&] { return levels_.Real(v); }, [&] { return out_.Double(v); });
    }
    bool RawNumber(const char*, rapidjson::SizeType, bool) noexcept { return false; }

    bool String(const char* text, rapidjson::SizeType length, bool) noexcept {
        if (mode_ == Mode::Symbol) return Ok(out_.String(text)) && Resolve(text, length);
        if (mode_ == Mode::Parameter && text_ && levels_.Depth() == rootDepth_ + 1) {
            text_->value = text;  // stays in the request text until the parse ends
            text_->missing = false;
            text_ = nullptr;
            return true;
        }
        if (mode_ == Mode::Datatype) {
            mode_ = Mode::Answered;
            const KepDatatypeSlot* slot = server_->table ? server_->FindDatatype(text, server_->table) : nullptr;
            return slot ? WriteDatatypeJson(&out_, slot->entry) : Ok(out_.Null());
        }
        return Value([&] { return levels_.Text(text, length); }, [&] { return out_.String(text); });
    }

    bool StartObject() noexcept {
        if (!Consuming() && !Ok(out_.StartObject())) return false;
        return levels_.Push();
    }

    bool EndObject(rapidjson::SizeType) noexcept {
        if (levels_.Depth() == rootDepth_) {
            // The end of a request: its writes are applied.
            ReleaseLock();
            if (mode_ == Mode::Value && !AnswerPending()) return false;
            mode_ = Mode::Idle;
            Forget();
            if (!Ok(out_.EndObject()) || !levels_.Pop()) return false;
            // Every request object, the root one too, is written as it ends:
            // what comes behind it cannot take back what it wrote. The next
            // takes nothing of the tables this one used.
            const bool applied = Apply();
            server_->GoOnAfresh(since_);
            return applied;
        }
        if (mode_ == Mode::Parameter && levels_.Depth() == rootDepth_ + 1) mode_ = Mode::Value;
        if (!Consuming() && !Ok(out_.EndObject())) return false;
        return levels_.Pop();
    }

    bool StartArray() noexcept {
        if (levels_.Depth() == 0) {
            // An array of requests: each object in it is a request of its own.
            rootDepth_ = 2;
            return Ok(out_.StartArray()) && levels_.Push();
        }
        if (!Consuming()) return Ok(out_.StartArray()) && levels_.Push();
        if (mode_ == Mode::Value || mode_ == Mode::Parameter) return levels_.PushArray();
        return levels_.Push();  // a value being skipped
    }

    bool EndArray(rapidjson::SizeType) noexcept {
        if (!Consuming() && !Ok(out_.EndArray())) return false;
        return levels_.Pop();
    }

    bool Key(const char* key, rapidjson::SizeType length, bool) noexcept {
        const uint32_t depth = levels_.Depth();
        // Inside a value being written every key names a member.
        if ((mode_ == Mode::Value && depth > rootDepth_) || (mode_ == Mode::Parameter && depth > rootDepth_ + 1))
            return levels_.Member(key, length);
        if (depth == rootDepth_) return RootKey(key, length);
        if (mode_ == Mode::Parameter) return ParameterKey(key, length);
        return Consuming() || Ok(out_.Key(key));
    }

private:
    static constexpr size_t kLimit = kKepWatchStreamLimit;

    bool Consuming() const noexcept { return mode_ >= Mode::Value && mode_ <= Mode::Answered; }

    bool Overflow() noexcept {
        overflowed_ = true;
        return false;
    }

    template <class S, class E>
    bool Value(S store, E echo) noexcept {
        if (!Consuming()) return Ok(echo());
        if (mode_ == Mode::Datatype) {
            mode_ = Mode::Answered;
            return Ok(out_.Null());
        }
        if (mode_ != Mode::Value && mode_ != Mode::Parameter) return true;  // skipped
        switch (store()) {
            case KepJsonLevels::Store::Done: dirty_ = true; return true;
            case KepJsonLevels::Store::Refused: return true;
            case KepJsonLevels::Store::OutOfBounds: return false;
        }
        return false;
    }

    bool RootKey(const char* key, size_t length) noexcept {
        ReleaseLock();
        if (IsKey(key, length, "symbol")) {
            if (mode_ == Mode::Value && !AnswerPending()) return false;
            mode_ = Mode::Symbol;
            return Ok(out_.Key(key));
        }
        if (IsKey(key, length, "parameter")) {
            mode_ = Mode::Parameter;
            return true;
        }
        if (IsKey(key, length, "value")) {
            if (++lockCount_ == 1) server_->Lock();
            lockHeld_ = true;
            return Consuming() || Ok(out_.Key(key));
        }
        const bool idle = mode_ == Mode::Idle;
        if (idle && IsKey(key, length, "datatype")) {
            mode_ = Mode::Datatype;
            return Ok(out_.Key(key));
        }
        if (idle && IsKey(key, length, "symbols")) {
            mode_ = Mode::Answered;
            return Ok(out_.Key(key)) && Symbols();
        }
        if (mode_ == Mode::Value && !AnswerPending()) return false;
        if (!Ok(out_.Key(key))) return false;
        if (IsKey(key, length, "datatype")) {
            mode_ = Mode::Answered;
            return type_ ? Ok(out_.String(reinterpret_cast<const char*>(type_ + KEP_TYPE_HEAD_BYTES)))
                         : Ok(out_.Null());
        }
        if (IsKey(key, length, "info")) {
            mode_ = Mode::Answered;
            if (symbol_) return WriteEntryInfoJson(&out_, symbol_, true);
            return type_ ? WriteEntryInfoJson(&out_, type_, false) : Ok(out_.Null());
        }
        if (IsKey(key, length, "timestamp")) {
            mode_ = Mode::Answered;
            uint64_t ticks = 0;
            server_->GetTimeOffset(0, &ticks);
            // The text or null; a refused text leaves the writer where it was.
            return (ticks != 0 && Ok(out_.FileTime(ticks))) || Ok(out_.Null());
        }
        mode_ = Mode::Unknown;
        return true;
    }

    // A parameter of the method by its exact name; an unknown one is answered
    // and the method is not called.
    bool ParameterKey(const char* key, size_t length) noexcept {
        MethodCall::Parameter* p = method_.Find(key, length);
        text_ = nullptr;
        if (!p || (!p->type && !p->text)) {
            if (p) return false;  // its type is not in the table
            mode_ = Mode::Answered;
            method_.Clear();
            return Error(key, "unknown");
        }
        if (p->text) {
            text_ = p;  // the next string is its value; nothing else is stored for it
            levels_.Set(nullptr, nullptr, 0);
            return true;
        }
        p->missing = false;
        // An output alone has no input place: what is given there is overwritten by the call.
        uint8_t* place = (p->flags & MethodCall::kInput) ? method_.input + p->inputAt : method_.output + p->outputAt;
        levels_.Set(p->type, place, p->size);
        return true;
    }

    // A method: called when every input parameter was given.
    bool AnswerMethod() noexcept {
        for (uint16_t i = 0; i < method_.count; ++i) {
            if (method_.parameters[i].missing) return Error(method_.parameters[i].name, "missing");
        }
        uint32_t inputLength = 0;
        uint8_t* input = method_.Assemble(&inputLength);
        if (!input) return false;
        uint32_t length = method_.outputLength;
        const uint32_t code =
            server_->CallEntryReadWrite(method_.entry, inputLength, input, &length, method_.output, Reached());
        MemFree(input);
        if (code != 0) return true;
        // Its outputs as the table that described it has them: the call may have replaced the table.
        const KepDatatypeIndex& types = *method_.described;
        if (method_.returnSize) {
            const uint8_t* type = types.Find(method_.returnType, method_.returnTypeLength);
            if (!Ok(out_.Key("value"))) return false;
            if (type ? !WriteRequestValueJson(&out_, types, type, method_.output, method_.returnSize) : !Ok(out_.Null()))
                return false;
        }
        bool open = false;
        for (uint16_t i = 0; i < method_.count; ++i) {
            const MethodCall::Parameter& p = method_.parameters[i];
            if (!(p.flags & MethodCall::kOutput)) continue;
            if (!open && !(Ok(out_.Key("parameter")) && Ok(out_.StartObject()))) return false;
            open = true;
            if (!Ok(out_.Key(p.name))) return false;
            if (p.type ? !WriteRequestValueJson(&out_, types, p.type, method_.output + p.outputAt, p.size)
                       : !Ok(out_.Null()))
                return false;
        }
        return !open || Ok(out_.EndObject());
    }

    // {"symbol": name, "datatype": type name} of every static symbol in slot order.
    bool Symbols() noexcept {
        if (!Ok(out_.StartArray())) return false;
        const KepSymbolTable* t = server_->table;
        const uint32_t n = t ? t->symbols.Count() : 0;
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t* e = t->symbols.Slots()[i].entry;
            if (!Ok(out_.StartObject()) || !Ok(out_.KeyString("symbol", SymbolName(e))) ||
                !Ok(out_.KeyString("datatype", SymbolTypeName(e))) || !Ok(out_.EndObject()))
                return false;
        }
        return Ok(out_.EndArray());
    }

    bool Error(const char* name, const char* what) noexcept {
        return Ok(out_.Key("error")) && Ok(out_.StartObject()) && Ok(out_.KeyString(name, what)) &&
               Ok(out_.EndObject());
    }

    // The named symbol becomes the value's target: its current value is copied
    // into the stage, which the request's values then change.
    bool Resolve(const char* name, size_t length) noexcept {
        Forget();
        name_ = name;  // in the request text, which lives as long as the parse
        nameLength_ = length;
        KepSymbolTable* t = server_->table;
        // A method called before may have replaced the table: each symbol is
        // taken, with its types, from the table as it is now.
        levels_.SetTypes(t ? &t->types : nullptr);
        uint32_t error = 0;
        const uint32_t handle =
            t && length <= 0xFFFFFFFFu
                ? server_->KepGetHandleByName(name, static_cast<uint32_t>(length), &error, t, nullptr, false, 0)
                : 0;
        KepSymbolSlot* slot = nullptr;
        KepDynSymbol* entry = nullptr;
        handle_ = handle;  // released again by Forget whatever follows
        if (handle && !error && server_->CheckHandle(handle, &slot, &entry) == 0 && Reach(entry)) {
            if (slot) {
                symbol_ = slot->entry;
                type_ = slot->type;
                size_ = KepEntryU32(symbol_ + 12);
                bit_ = (KepEntryU16(symbol_ + 20) & KEP_SYMFLAG_BIT) != 0;
            } else if (!KepMethodLink(entry)) {
                // Behind pointers and references the value is the chain's last
                // link; the read and the write by handle follow the chain to it.
                const KepDynSymbol* last = KepLastLink(entry);
                type_ = last->type;
                size_ = last->size;
                bit_ = (last->flags & KEP_DYNFLAG_BIT) != 0;
            } else if (KepIsProperty(KepMethodLink(entry))) {
                // Read through its get method, written through its set method.
                property_ = entry;
                type_ = KepMethodLink(entry)->type;
                size_ = KepMethodLink(entry)->size;
            } else {
                // A method whose call cannot be prepared stops the request.
                if (!method_.Prepare(entry, server_->table->types)) return false;
                mode_ = Mode::Value;
                return true;
            }
        }
        if (bit_) size_ = 1;
        // The object's copies and this stage stay within one frame, checked
        // before the stage is taken.
        if (pendingBytes_ + size_ > kLimit) return Overflow();
        if (!handle_ || error || (!symbol_ && !type_) || !Stage()) {
            Forget();
            mode_ = Mode::Answered;
            return Error(name, "unknown");
        }
        levels_.Set(type_, stage_, size_);
        mode_ = Mode::Value;
        return true;
    }

    // A chain that leads nowhere now (a null pointer, an index past its
    // length) leaves the name unknown, a method at its end uncalled. Where it
    // leads (a value, or the object of the method at its end) is kept for the
    // reads, writes and calls of this request: a get method inside the chain
    // runs once.
    bool Reach(KepDynSymbol* entry) noexcept {
        if (!entry || !entry->next) return true;
        if (server_->LocateValue(entry, &place_) != 0 || !place_.data) return false;
        chain_ = entry;
        return true;
    }

    // The symbol's current value in the stage (a property's from its get
    // method; a property without one starts from zeros).
    bool Stage() noexcept {
        if (!stage_) stage_ = size_ <= sizeof small_ ? small_ : static_cast<uint8_t*>(MemAlloc(size_));
        if (!stage_) return false;
        uint32_t length = size_;
        uint32_t code;
        if (property_ && !KepMethodLink(property_)->method) {
            std::memset(stage_, 0, size_);
            return true;
        }
        server_->Lock();
        code = property_ ? server_->CallEntryRead(property_, &length, stage_, Reached())
               : chain_  ? server_->ReadAt(chain_, place_, &length, stage_)
                         : server_->ReadValue(handle_, &length, stage_);
        server_->Unlock();
        return code == 0 && length == size_;
    }

    // The object a method or property is called on when the request found it through a chain.
    void* Reached() const noexcept { return chain_ ? place_.data : nullptr; }

    // A symbol answered in the current request object.
    struct Pending {
        uint32_t handle;
        uint8_t* data;  // its stage: what the request wrote over its value
        uint32_t size;
        const uint8_t* type;
        KepDynSymbol* property;  // read through its get method, written through its set method
        KepDynSymbol* chain;     // reached through a chain: read and written at place
        KepValueAt place;
        const char* name;        // in the request text
        size_t nameLength;
        size_t at, length;  // its "value" member in the answer
        bool write;
        bool bit;
    };

    // "value" of the symbol as the request leaves it. The symbol joins the
    // request object's list; when the object ends, what it wrote is applied
    // and the answer shows the value read back (Apply).
    bool AnswerPending() noexcept {
        levels_.Set(nullptr, nullptr, 0);
        if (method_.entry) return AnswerMethod();
        if (!Defer()) return false;
        Pending& p = pending_[pendingCount_ - 1];
        const size_t before = out_.Length();
        // A symbol the request wrote is answered again after the write: its
        // property members are read then, once.
        if (!WriteValueMember(&out_, p, p.write ? nullptr : this)) return false;
        p.at = out_.Text()[before] == ',' ? before + 1 : before;
        p.length = out_.Length() - p.at;
        return true;
    }

    // "value" (and "enum") of a symbol's bytes.
    bool WriteValueMember(IQxJsonSaxWriter* w, const Pending& p, KepJsonPropertyReader* properties) noexcept {
        if (p.bit) return Ok(w->KeyBool("value", p.data[0] & 1));
        if (!Ok(w->Key("value"))) return false;
        if (!p.type || !server_->table) return Ok(w->Null());
        if (!WriteRequestValueJson(w, server_->table->types, p.type, p.data, p.size, p.name, p.nameLength, properties))
            return false;
        const char* name = KepEnumNameOf(p.type, p.data, p.size);
        return !name || Ok(w->KeyString("enum", name));
    }

    // The resolved symbol moves to the list of its request object with its
    // handle and its stage.
    bool Defer() noexcept {
        if (pendingCount_ == pendingCapacity_) {
            const uint32_t grown = pendingCapacity_ ? pendingCapacity_ * 2 : 4;
            auto* q = static_cast<Pending*>(MemRealloc(pending_, QxArrayBytes(grown, sizeof(Pending))));
            if (!q) return false;
            pending_ = q;
            pendingCapacity_ = grown;
        }
        uint8_t* data = stage_;
        if (stage_ == small_) {
            data = static_cast<uint8_t*>(MemAlloc(size_ ? size_ : 1));
            if (!data) return false;
            std::memcpy(data, small_, size_);
        }
        pending_[pendingCount_++] =
            Pending{handle_, data, size_, type_, property_, chain_, place_, name_, nameLength_, 0, 0, dirty_, bit_};
        pendingBytes_ += size_;
        stage_ = nullptr;
        handle_ = 0;
        chain_ = nullptr;
        dirty_ = false;
        return true;
    }

    // The end of a request object: what it wrote, in the order read, under
    // one lock; then each value it answered is read back into its answer, so
    // that a write that was refused shows the value that stays.
    bool Apply() noexcept {
        bool wrote = false;
        for (uint32_t i = 0; i < pendingCount_ && !wrote; ++i) wrote = pending_[i].write;
        bool ok = true;
        if (wrote) {
            server_->Lock();
            for (uint32_t i = 0; i < pendingCount_; ++i) {
                const Pending& p = pending_[i];
                KepSymbolSlot* slot = nullptr;
                KepDynSymbol* entry = nullptr;
                if (!p.write) continue;
                if (p.property) {
                    if (server_->CheckHandle(p.handle, &slot, &entry) == 0 && entry)
                        server_->CallEntryWrite(entry, p.size, p.data, p.chain ? p.place.data : nullptr);
                } else if (p.chain) {
                    server_->WriteAt(KEPIG_SYM_VALBYHND, p.chain, p.place, p.size, p.data);
                } else {
                    server_->WriteValue(KEPIG_SYM_VALBYHND, p.handle, p.size, p.data);
                }
            }
            ptrdiff_t shift = 0;  // how far earlier answers moved the text behind them
            for (uint32_t i = 0; ok && i < pendingCount_; ++i) ok = ReadBack(pending_[i], &shift);
            server_->Unlock();
        }
        DropPending();
        return ok;
    }

    bool ReadBack(Pending& p, ptrdiff_t* shift) noexcept {
        bool read = true;  // a property without a get method shows what was written
        if (!p.property || KepMethodLink(p.property)->method) {
            uint32_t length = p.size;
            const uint32_t code = p.property ? server_->CallEntryRead(p.property, &length, p.data,
                                                                      p.chain ? p.place.data : nullptr)
                                  : p.chain  ? server_->ReadAt(p.chain, p.place, &length, p.data)
                                             : server_->ReadValue(p.handle, &length, p.data);
            read = code == 0 && length == p.size;
        }
        // The member is written where it stands in the answer: inside the
        // request object, inside the array of requests when there is one.
        CJsonWriterHelper w;
        w.SetLimit(kLimit);
        bool ok = true;
        for (uint32_t d = 1; ok && d < rootDepth_; ++d) ok = Ok(w.StartArray());
        ok = ok && Ok(w.StartObject()) && (read ? WriteValueMember(&w, p, this) : Ok(w.KeyNull("value")));
        if (!ok) return w.Overflowed() ? Overflow() : false;
        const size_t open = rootDepth_;  // the brackets before the member
        const size_t n = w.Length() - open;
        const size_t at = static_cast<size_t>(static_cast<ptrdiff_t>(p.at) + *shift);
        if (!out_.Replace(at, p.length, w.Text() + open, n)) return false;
        *shift += static_cast<ptrdiff_t>(n) - static_cast<ptrdiff_t>(p.length);
        return true;
    }

    void DropPending() noexcept {
        for (uint32_t i = 0; i < pendingCount_; ++i) {
            if (server_->table) server_->ReleaseHandle(pending_[i].handle, server_->table);
            MemFree(pending_[i].data);
        }
        pendingCount_ = 0;
        pendingBytes_ = 0;
    }

    // A lock taken by "value" ends before the next root key and with the request.
    void ReleaseLock() noexcept {
        if (!lockHeld_ || lockCount_ == 0) return;
        if (--lockCount_ == 0) server_->Unlock();
        lockHeld_ = lockCount_ != 0;
    }

    // Clears the resolved symbol.
    void Forget() noexcept {
        if (handle_ && server_->table) server_->ReleaseHandle(handle_, server_->table);
        if (stage_ && stage_ != small_) MemFree(stage_);
        stage_ = nullptr;
        handle_ = 0;
        symbol_ = nullptr;
        type_ = nullptr;
        size_ = 0;
        bit_ = false;
        dirty_ = false;
        property_ = nullptr;
        chain_ = nullptr;
        place_ = KepValueAt{};
        text_ = nullptr;
        method_.Clear();
        levels_.Set(nullptr, nullptr, 0);
    }

    CKepWatchServerR0* server_;
    CJsonWriterHelper out_;
    KepJsonLevels levels_;
    uint32_t rootDepth_ = 1;
    uint32_t lockCount_ = 0;
    bool lockHeld_ = false;
    Mode mode_ = Mode::Idle;
    // The resolved symbol.
    uint32_t handle_ = 0;
    const uint8_t* symbol_ = nullptr;
    const uint8_t* type_ = nullptr;
    uint32_t size_ = 0;
    bool bit_ = false;
    bool dirty_ = false;
    KepDynSymbol* property_ = nullptr;
    KepDynSymbol* chain_ = nullptr;
    KepValueAt place_{};
    MethodCall method_;
    const char* name_ = nullptr;
    size_t nameLength_ = 0;
    MethodCall::Parameter* text_ = nullptr;  // a text parameter waiting for its string
    uint8_t* stage_ = nullptr;
    uint8_t small_[64];
    Pending* pending_ = nullptr;  // the symbols of the current request object
    uint32_t pendingCount_ = 0, pendingCapacity_ = 0;
    uint64_t pendingBytes_ = 0;  // their copies
    bool overflowed_ = false;
    uint64_t since_ = ~uint64_t{0};  // the server's Afresh() when the last request object ended
};

}  // namespace

uint32_t CKepWatchServerR0::JsonRequestToBuffer(char* text, uint32_t* size, char* buffer) noexcept {
    if (!text || !size) return KEPERR_INVALIDPARM;
    // A request like one that comes by frame: what it holds stays while it runs.
    RequestScope hold(*this);
    CKepJsonRequestHandler handler(this);
    const uint32_t code = KepParseJson(text, handler);
    if (handler.Overflowed()) return KEPERR_INVALIDSIZE;
    if (code) return code;
    const size_t length = handler.Answer().Length();
    if (length > 0xFFFFFFFEu || (buffer && *size < length)) return KEPERR_INVALIDSIZE;
    if (buffer) {
        std::memcpy(buffer, handler.Answer().Text(), length);
        if (*size > length) buffer[length] = 0;
    }
    *size = static_cast<uint32_t>(length);
    return 0;
}

uint32_t CKepWatchServerR0::JsonRequest(const LumAddress* addr, uint32_t invoke, uint32_t readLength,
                                        uint32_t writeLength, const void* text) noexcept {
    const uint32_t code = AnswerJsonRequest(addr, invoke, readLength, writeLength, static_cast<const char*>(text));
    // A failure is answered too: the peer must not wait for its time-out.
    if (code) KepReadWriteRes(addr, invoke, code, 0, nullptr);
    return code;
}

// The answer text sent, or the code of a failure, which nothing has answered yet.
uint32_t CKepWatchServerR0::AnswerJsonRequest(const LumAddress* addr, uint32_t invoke, uint32_t readLength,
                                              uint32_t writeLength, const char* text) noexcept {
    if (writeLength == 0) return KEPERR_INVALIDSIZE;
    if (!text) return KEPERR_INVALIDPARM;
    if (text[writeLength - 1] != 0) return KEPERR_INVALIDDATA;
    // Parsed in place: the frame's text stays as it came.
    auto* copy = static_cast<char*>(MemAlloc(writeLength));
    if (!copy) return KEPERR_NOMEMORY;
    std::memcpy(copy, text, writeLength);
    uint32_t code;
    KepReplyFrame* frame = nullptr;
    {
        CKepJsonRequestHandler handler(this);
        code = KepParseJson(copy, handler);
        // An answer that would pass one frame stopped the text where it did.
        if (handler.Overflowed()) code = KEPERR_INVALIDSIZE;
        const size_t length = handler.Answer().Length();
        if (!code && length + 1 > readLength) code = KEPERR_INVALIDSIZE;
        if (!code && !(frame = AllocReply(static_cast<uint32_t>(length + 1), 0))) code = KEPERR_NOMEMORY;
        if (frame) {
            std::memcpy(frame->Data(), handler.Answer().Text(), length);
            frame->Data()[length] = 0;
        }
    }
    MemFree(copy);
    if (frame) SendReply(true, addr, invoke, frame);
    return code;
}

namespace {

const KepDatatypeIndex* TypesOf(const KepSymbolTable* table) noexcept { return table ? &table->types : nullptr; }

}  // namespace

uint32_t CKepWatchServerR0::GetValueJson(const char* typeName, uint32_t size, const void* data, uint32_t* bufferSize,
                                         char* buffer) noexcept {
    if (!bufferSize) return KEPERR_INVALIDPARM;
    CJsonWriterHelper writer;
    const uint32_t code = WriteValueJson(&writer, typeName, size, data);
    return code ? code : KepJsonResultToCode(writer.GetJson(buffer, bufferSize));
}

uint32_t CKepWatchServerR0::WriteValueJson(IQxJsonSaxWriter* writer, const char* typeName, uint32_t size,
                                           const void* data) noexcept {
    return KepValueToJsonWriter(TypesOf(table), writer, typeName, size, data);
}

uint32_t CKepWatchServerR0::GetAttributesJson(const char* typeName, const uint8_t* attributes, uint32_t* bufferSize,
                                              char* buffer) noexcept {
    if (!bufferSize) return KEPERR_INVALIDPARM;
    CJsonWriterHelper writer;
    const uint32_t code = WriteAttributesJson(&writer, typeName, attributes);
    return code ? code : KepJsonResultToCode(writer.GetJson(buffer, bufferSize));
}

uint32_t CKepWatchServerR0::WriteAttributesJson(IQxJsonSaxWriter* writer, const char* typeName,
                                                const uint8_t* attributes) noexcept {
    return KepAttributesToJsonWriter(TypesOf(table), writer, typeName, reinterpret_cast<const char*>(attributes));
}

uint32_t CKepWatchServerR0::JsonToValue(const char* text, const char* typeName, uint32_t size, void* buffer) noexcept {
    if (!text) return KEPERR_INVALIDPARM;
    // The caller's text stays as it is: the in-place parse gets a copy.
    size_t length = 0;
    while (length <= KEP_JSON_MAX_TEXT && text[length]) ++length;
    if (length > KEP_JSON_MAX_TEXT) return KEPERR_INVALIDSIZE;
    auto* copy = static_cast<char*>(MemAlloc(length + 1));
    if (!copy) return KEPERR_NOMEMORY;
    std::memcpy(copy, text, length + 1);
    const uint32_t code = KepJsonToValue(TypesOf(table), copy, typeName, size, buffer);
    MemFree(copy);
    return code;
}
