/*
 * Takes one class of a module library from the text that names it to a printed table of what a new
 * object holds. ShowClass runs the whole path: Open loads the library and connects it to the host,
 * FindClass turns the text into a class id, ListClass creates an object and copies its parameters
 * and area sizes into a ClassListing, and PrintListing formats that copy. Classes are looked up in
 * the host's server, so Open has to succeed first. Failures travel upwards as false or null with a
 * sentence in the error string, and only ShowClass prints them.
 */
#include "testhost/classlisting.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qxtest {

// Named apart: the test host's files share translation units in a unity build.
namespace listing {

// Size of the buffer ReadParam falls back to last, once asking for the size has led nowhere.
constexpr uint32_t kFirstReadBytes = 64 * 1024;
// A reader that asks for more than this gets no buffer of its size; ReadParam goes straight to the
// fallback.
constexpr uint32_t kMostReadBytes = 16u << 20;
// Six bits give the area numbers 0 to 63.
constexpr uint32_t kAreaCount = 64;  // bits 24 to 29 of an encoded address

std::string Hex32(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// The length 38 is 32 hex digits, four hyphens and two braces. The last %c converts only if
// something follows the closing brace, which would make the count 12 instead of 11. The id is
// written only on success.
bool ParseGuid(const std::string& text, GUID* id) {
    unsigned d1, d2, d3, b[8];
    char end;
    if (text.size() != 38 || std::sscanf(text.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%c", &d1, &d2, &d3,
                                         &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &b[6], &b[7], &end) != 11)
        return false;
    *id = GUID{d1, static_cast<uint16_t>(d2), static_cast<uint16_t>(d3), {}};
    for (int i = 0; i < 8; ++i) id->Data4[i] = static_cast<uint8_t>(b[i]);
    return true;
}

// "0x02041205" or a decimal first word of a class id.
bool ParseWord(const std::string& text, uint32_t* word) {
    // A bare "0x" is too short to count as hex; it is then read as decimal, stops at the x and is
    // refused below.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* begin = text.data() + (hex ? 2 : 0);
    const char* end = text.data() + text.size();
    if (begin == end) return false;
    // from_chars skips no blanks and reports overflow, so "4294967296" is refused. "0x02041205"
    // and "33821189" give the same word.
    const auto r = std::from_chars(begin, end, *word, hex ? 16 : 10);
    // Digits followed by anything else, as in "12ab", are not a word; FindClassIn then tries the
    // text as a name.
    return r.ec == std::errc() && r.ptr == end;
}

// Copies instead of casting the pointer, because an element in a byte buffer need not be aligned
// for T. The caller guarantees sizeof(T) readable bytes.
template <class T>
T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <class T>
std::string Number(T v) {
    // Settled before to_chars so that a NaN has one spelling, whatever its sign bit.
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(v)) return "nan";
        if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    }
    char text[64];
    // For floating point this is the shortest text that reads back to the same value. A uint8_t
    // comes out as a number too: 65 gives "65", not "A".
    const auto r = std::to_chars(text, text + sizeof text, v);
    return std::string(text, r.ptr);
}

// The type decides how many bytes are read at p, so the caller must have that many left;
// ListedValue makes sure by refusing sizes that are no whole number of elements.
std::string Element(uint16_t type, const uint8_t* p) {
    switch (type) {
        case kQxParamU8: return Number(Load<uint8_t>(p));
        case kQxParamI8: return Number(Load<int8_t>(p));
        case kQxParamU16: return Number(Load<uint16_t>(p));
        case kQxParamI16: return Number(Load<int16_t>(p));
        case kQxParamU32: return Number(Load<uint32_t>(p));
        case kQxParamI32: return Number(Load<int32_t>(p));
        case kQxParamU64: return Number(Load<uint64_t>(p));
        case kQxParamI64: return Number(Load<int64_t>(p));
        case kQxParamF32: return Number(Load<float>(p));
        case kQxParamF64: return Number(Load<double>(p));
        default: return "?";
    }
}

// A JSON string of the text up to its first NUL.
std::string Quoted(const uint8_t* text, size_t size) {
    std::string q = "\"";
    for (const uint8_t* p = text; p != text + size; ++p) {
        const uint8_t c = *p;
        // A text that fills its whole field has no NUL; the loop bound ends it then.
        if (c == 0) break;
        if (c == '"' || c == '\\') {
            q += '\\';
            q += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            q += esc;
        } else {
            q += static_cast<char>(c);
        }
    }
    return q + "\"";
}

std::string Bytes(const std::vector<uint8_t>& bytes) {
    // all_of is true for an empty range, so no bytes at all also lands here and has to be told
    // apart from zeros.
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }))
        return bytes.empty() ? "none" : "all zero";
    // Up to 32 bytes are shown in full, as at most 64 hex digits; a longer value would stretch its
    // table column.
    if (bytes.size() > 32) return std::to_string(bytes.size()) + " bytes, not all zero";
    std::string hex = "\"";
    for (uint8_t b : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex + "\"";
}

}  // namespace listing

// Tries the text as a whole id, then as a first word, then as a name, and stops at the first form
// it fits. The id is written only when a class is found.
bool FindClassIn(const std::vector<GUID>& classes, const std::function<std::string(const GUID&)>& nameOf,
                 const std::string& want, GUID* id, std::string* error) {
    GUID wanted{};
    uint32_t word;
    if (listing::ParseGuid(want, &wanted)) {
        if (std::find(classes.begin(), classes.end(), wanted) != classes.end()) {
            *id = wanted;
            return true;
        }
        *error = "the library has no class " + GuidText(wanted);
        return false;
    }
    // Text with an opening brace is meant as an id, so a mistyped one gets a message about the
    // form and is not searched for as a name.
    if (!want.empty() && want[0] == '{') {
        *error = "'" + want + "' is not a class id of the form {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}";
        return false;
    }
    if (listing::ParseWord(want, &word)) {
        // The first word of an id; each library's classes differ in it.
        std::vector<GUID> found;
        for (const GUID& g : classes)
            if (g.Data1 == word) found.push_back(g);
        // Only a unique match is taken. With two or more, the message below lists their whole ids
        // so that the user can pick one.
        if (found.size() == 1) {
            *id = found[0];
            return true;
        }
        *error = "the library has no class whose id begins with " + listing::Hex32(word);
        if (found.size() > 1) {
            *error = listing::Hex32(word) + " begins the ids of " + std::to_string(found.size()) + " classes:";
            for (const GUID& g : found) *error += " " + GuidText(g);
            *error += "; name one by its whole id";
        }
        return false;
    }
    for (const GUID& g : classes) {
        const std::string name = nameOf(g);
        // A match is either the full "Library!Class" or just the part after the first '!'. If two
        // classes share that part, the first in registration order wins.
        const size_t bang = name.find('!');
        if (name == want || (bang != std::string::npos && name.compare(bang + 1, std::string::npos, want) == 0)) {
            *id = g;
            return true;
        }
    }
    *error = "the library has no class named '" + want + "' (" + std::to_string(classes.size()) +
             " classes; `qxhost classes <library>` lists them)";
    return false;
}

// ---------------------------------------------------------------------------
HostedLibrary::~HostedLibrary() { Close(); }

void HostedLibrary::Close() {
    if (!ctrl_) return;
    // Disconnect comes first because Release may give up the last reference. The destructor calls
    // Close before lib_ is destroyed, so both calls still run in loaded code; the null pointer
    // afterwards makes a second Close do nothing.
    ctrl_->Disconnect();
    ctrl_->Release();
    ctrl_ = nullptr;
}

// Still answers after Close, which leaves the library loaded.
HRESULT HostedLibrary::CanUnloadNow() const { return lib_.Loaded() ? lib_.DllCanUnloadNow() : E_FAIL; }

bool HostedLibrary::Open(const std::string& path, std::string* error) {
    if (!lib_.Load(path)) {
        *error = lib_.Error();
        return false;
    }
    void* object = nullptr;
    HRESULT hr = lib_.DllGetQxCtrl(&object);
    // A success code with a null object is refused as well, since the next step calls through the
    // pointer.
    if (QX_FAILED(hr) || !object) {
        *error = path + ": DllGetQxCtrl answered " + listing::Hex32(static_cast<uint32_t>(hr));
        return false;
    }
    auto* unknown = static_cast<IComUnknown*>(object);
    hr = unknown->QueryInterface(&IID_IQxCtrl, reinterpret_cast<void**>(&ctrl_));
    // QueryInterface took a reference of its own, so the one from DllGetQxCtrl is given back
    // whether or not the query succeeded.
    unknown->Release();
    if (QX_FAILED(hr) || !ctrl_) {
        // Keeps Close from disconnecting a control object that was never connected.
        ctrl_ = nullptr;
        *error = path + ": the control object does not answer IQxCtrl (" +
                 listing::Hex32(static_cast<uint32_t>(hr)) + ")";
        return false;
    }
    ctrl_->Connect(host_.Router());  // answers S_OK in every case
    return true;
}

std::vector<GUID> HostedLibrary::Classes() const { return host_.server.ClassFactoriesRegistered(); }

// Falls back to the id's text when there is no factory, the factory fails or it gives a null name,
// so callers can put the result into a message without checking.
std::string HostedLibrary::ClassName(const GUID& id) const {
    IQxBaseClassFactory* factory = host_.server.ClassFactory(id);
    const char* name = nullptr;
    if (!factory || QX_FAILED(factory->GetClassName(&id, &name)) || !name) return GuidText(id);
    return name;
}

bool HostedLibrary::FindClass(const std::string& want, GUID* id, std::string* error) const {
    return FindClassIn(Classes(), [this](const GUID& g) { return ClassName(g); }, want, id, error);
}

IQxComObject* HostedLibrary::Create(const GUID& id, std::string* error) const {
    IQxBaseClassFactory* factory = host_.server.ClassFactory(id);
    void* out = nullptr;
    // A class without a factory is reported through the same path as a failed creation. On success
    // the caller owns the reference and must release it.
    const HRESULT hr = factory ? factory->CreateInstance(&id, &IID_IQxComObject, &out) : QX_E_NOTFOUND;
    // The cast from void* is valid only because the object was asked for under IID_IQxComObject.
    if (QX_SUCCEEDED(hr) && out) return static_cast<IQxComObject*>(out);
    *error = hr == E_NOTIMPL ? ClassName(id) + " is not built into this library yet (creation answered E_NOTIMPL)"
                             : "creating " + ClassName(id) + " answered " + listing::Hex32(static_cast<uint32_t>(hr));
    return nullptr;
}

// ---------------------------------------------------------------------------
// Asks for the size first (some readers take only a buffer of exactly it),
// then reads that much; a reader that does not say its size gets a large buffer.
HRESULT ReadParam(IQxComObject* object, uint32_t id, std::vector<uint8_t>* value) {
    value->clear();
    // The first call offers length 0 but a real address, so the reader sees a buffer that is too
    // small and not a null pointer.
    uint8_t none = 0;
    uint32_t length = 0;
    void* data = &none;
    HRESULT hr = object->QxGetObjPara(id, &length, &data, 0);
    // Success with a length of 0 means there is nothing to read; value stays empty.
    if (QX_SUCCEEDED(hr)) return hr;
    std::vector<uint8_t> buffer;
    // If the reader asks for 24 bytes, the next call gets exactly 24. The second attempt covers a
    // size that changed between the calls, using the length just reported.
    for (int attempt = 0; attempt < 2 && hr == QX_E_INVALIDSIZE && length != 0 && length <= listing::kMostReadBytes;
         ++attempt) {
        buffer.assign(length, 0);
        data = buffer.data();
        hr = object->QxGetObjPara(id, &length, &data, 0);
        if (QX_SUCCEEDED(hr)) {
            // The reader may report fewer bytes than it was offered; the minimum also keeps a
            // larger reported length from growing the result beyond what was read into.
            buffer.resize(std::min<size_t>(length, buffer.size()));
            *value = std::move(buffer);
            return hr;
        }
    }
    // Reached when the reader named no size, named one above the limit, or refused its own size
    // twice. Other failures skip this and are returned as they are.
    if (hr == QX_E_INVALIDSIZE) {
        buffer.assign(listing::kFirstReadBytes, 0);
        length = listing::kFirstReadBytes;
        data = buffer.data();
        hr = object->QxGetObjPara(id, &length, &data, 0);
        if (QX_SUCCEEDED(hr)) {
            buffer.resize(std::min<size_t>(length, buffer.size()));
            *value = std::move(buffer);
        }
    }
    return hr;
}

bool ListClass(const HostedLibrary& lib, const GUID& clsid, ClassListing* out, std::string* error) {
    IQxComObject* object = lib.Create(clsid, error);
    if (!object) return false;
    *out = ClassListing{clsid, lib.ClassName(clsid), {}, {}};
    IQxParamCatalog* catalog = nullptr;
    HRESULT hr = object->QueryInterface(&IID_IQxParamCatalog, reinterpret_cast<void**>(&catalog));
    uint32_t count = 0;
    if (QX_SUCCEEDED(hr) && catalog) hr = catalog->GetParamCount(&count);
    // Covers a missing interface, a null catalog and a failed count alike; the catalog is released
    // only if there is one.
    if (QX_FAILED(hr) || !catalog) {
        *error = out->className + " answers no parameter listing (" + listing::Hex32(static_cast<uint32_t>(hr)) + ")";
        if (catalog) catalog->Release();
        object->Release();
        return false;
    }
    for (uint32_t i = 0; i < count; ++i) {
        ListedParam p;
        // A failure ends the list early, but the parameters before it are kept and the class still
        // counts as listed.
        if (QX_FAILED(catalog->GetParam(i, &p.info))) break;
        p.name = p.info.name ? p.info.name : "";
        // A failed read does not fail the listing; its code is kept and shown in the value column
        // by ListedValue.
        if (p.info.access & kQxParamReadable) p.read = ReadParam(object, p.info.id, &p.value);
        out->params.push_back(std::move(p));
    }
    catalog->Release();
    IQxADI* adi = nullptr;
    // The interface is optional: without it areas stays empty and the listing says "none".
    if (QX_SUCCEEDED(object->QueryInterface(&IID_IQxADI, reinterpret_cast<void**>(&adi))) && adi) {
        for (uint32_t a = 0; a < listing::kAreaCount; ++a) {
            uint32_t bytes = 0;
            // Only S_OK itself counts as an area; another success code is passed over like a
            // failure.
            if (adi->GetImageSize(a, &bytes) == S_OK) out->areas.push_back({a, bytes});
        }
        adi->Release();
    }
    object->Release();
    return true;
}

// On failure out keeps the classes listed before the one that failed.
bool ListClasses(const HostedLibrary& lib, std::vector<ClassListing>* out, std::string* error) {
    out->clear();
    for (const GUID& id : lib.Classes()) {
        ClassListing l;
        if (!ListClass(lib, id, &l, error)) return false;
        out->push_back(std::move(l));
    }
    return true;
}

// ---------------------------------------------------------------------------
std::string ListedType(const QxParamInfo& info) {
    const std::string name = QxParamTypeName(info.type);
    const uint32_t each = QxParamTypeBytes(info.type);
    // Types without a fixed element size, and links, have no element count to show.
    if (each == 0 || info.type == kQxParamLink) return name;
    if (info.width == 0) return name + "[]";
    // An f64 parameter of 24 bytes gives 24 / 8 = 3, shown as "f64[3]"; a width of one element
    // shows the bare name.
    if (info.width > each) return name + "[" + std::to_string(info.width / each) + "]";
    return name;
}

std::string ListedWrites(uint16_t access) {
    // Drops the other access bits, such as the readable one, so that the comparisons below see
    // write states only.
    const uint16_t writes = access & kQxParamWriteAnyState;
    if (writes == 0) return "read only";
    if (writes == kQxParamWriteAnyState) return "any state";
    std::string states;
    const std::pair<uint16_t, const char*> kStates[] = {{kQxParamWriteInit, "INIT"},
                                                        {kQxParamWritePreop, "PREOP"},
                                                        {kQxParamWriteSafeop, "SAFEOP"},
                                                        {kQxParamWriteOp, "OP"}};
    for (const auto& [bit, name] : kStates)
        if (writes & bit) states += (states.empty() ? "" : " ") + std::string(name);
    return states;
}

std::string ListedValue(const ListedParam& p) {
    if (!(p.info.access & kQxParamReadable)) return "-";
    if (QX_FAILED(p.read)) {
        const std::string code = listing::Hex32(static_cast<uint32_t>(p.read));
        return p.read == QX_E_INVALIDOFFSET ? "none yet (" + code + ")" : "reads " + code;
    }
    const uint32_t each = QxParamTypeBytes(p.info.type);
    // Without whole elements there is nothing to decode: 10 bytes of a 4-byte type leave 2 over,
    // so the raw bytes are shown.
    if (each == 0 || p.info.type == kQxParamLink || p.value.size() % each != 0) return listing::Bytes(p.value);
    auto one = [&](size_t i) {
        const uint8_t* at = p.value.data() + i * each;
        return p.info.type == kQxParamText ? listing::Quoted(at, each) : listing::Element(p.info.type, at);
    };
    const size_t n = p.value.size() / each;
    // A single element of a fixed-width parameter stands alone. One of variable length keeps its
    // brackets even with one element, and with none it shows "[]".
    if (n == 1 && p.info.width != 0) return one(0);
    std::string list = "[";
    for (size_t i = 0; i < n; ++i) list += (i ? ", " : "") + one(i);
    return list + "]";
}

void PrintListing(const ClassListing& l, std::FILE* out) {
    std::fprintf(out, "%s %s\n", l.className.c_str(), GuidText(l.clsid).c_str());
    if (l.params.empty()) {
        std::fprintf(out, "parameters: none\n");
    } else {
        constexpr size_t kColumns = 6;
        // The headings are a row like the others, so they take part in the column widths.
        std::vector<std::array<std::string, kColumns>> rows{
            {"id", "name", "type", "bytes", "default", "writes taken in"}};
        for (const ListedParam& p : l.params) {
            const uint32_t each = QxParamTypeBytes(p.info.type);
            // Three cases: a fixed width in bytes, a variable number of elements such as "n x 2",
            // or a type with no element size.
            const std::string bytes = p.info.width != 0 ? std::to_string(p.info.width)
                                      : each != 0       ? "n x " + std::to_string(each)
                                                        : "any";
            rows.push_back({listing::Hex32(p.info.id), p.name, ListedType(p.info), bytes, ListedValue(p),
                            ListedWrites(p.info.access)});
        }
        // Every cell must be known before the first line is printed, hence the separate pass.
        // Widths count bytes, not characters.
        size_t width[kColumns] = {};
        for (const auto& r : rows)
            for (size_t c = 0; c < kColumns; ++c) width[c] = std::max(width[c], r[c].size());
        std::fprintf(out, "parameters of a new object (%zu):\n", l.params.size());
        for (const auto& r : rows) {
            std::string line = " ";
            for (size_t c = 0; c < kColumns; ++c) {
                line += " " + r[c];
                // The width is the maximum over all rows, so the subtraction cannot wrap. In a
                // 10-wide column "id" gets 10 - 2 + 1 = 9 blanks; the last column gets none, which
                // avoids trailing blanks.
                if (c + 1 < kColumns) line.append(width[c] - r[c].size() + 1, ' ');
            }
            std::fprintf(out, "%s\n", line.c_str());
        }
    }
    if (l.areas.empty()) {
        std::fprintf(out, "data areas: none\n");
        return;
    }
    std::fprintf(out, "data areas of a new object:\n");
    for (const ListedArea& a : l.areas)
        std::fprintf(out, "  area %u: %u byte%s\n", a.area, a.bytes, a.bytes == 1 ? "" : "s");
}

int ShowClass(const std::string& libraryPath, const std::string& className, std::FILE* out, std::FILE* err) {
    TestHost host;  // outlives the library
    HostedLibrary lib(host);
    std::string error;
    GUID id{};
    ClassListing listing;
    // Evaluation stops at the first step that fails, so error holds that step's reason. Nothing
    // goes to out until the whole listing has succeeded.
    if (!lib.Open(libraryPath, &error) || !lib.FindClass(className, &id, &error) ||
        !ListClass(lib, id, &listing, &error)) {
        std::fprintf(err, "qxhost: %s\n", error.c_str());
        return 1;
    }
    PrintListing(listing, out);
    return 0;
}

}  // namespace qxtest
