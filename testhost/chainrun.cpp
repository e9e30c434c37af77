// The chain runner: reads and checks the whole configuration and the input
// CSV first, then loads the library, builds the chain the way a host does,
// replays the input one row per task cycle and takes everything down again.
#include "testhost/chainrun.h"

#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "framework/platform/loadedfile.h"
#include "qxtesselmodules/tesselitf.h"
#include "testhost/classlisting.h"
#include "testhost/codetexts.h"
#include "testhost/outputfile.h"
#include "testhost/testhost.h"

namespace qxtest {
namespace {

// A text for a message: a NUL byte in it (a CSV cell may hold one) would end
// the message there, so it is shown as \0.
std::string NulShown(const std::string& text) {
    // Other bytes pass through unchanged, so a three-byte cell of a, NUL and b comes out as the
    // four characters a, backslash, 0 and b, and what() shows the whole of it.
    std::string shown;
    for (char c : text) {
        if (c == '\0')
            shown += "\\0";
        else
            shown += c;
    }
    return shown;
}

// A configuration or input fault: the message names the field.
struct ChainError : std::runtime_error {
    // Escaping here, in the one constructor that ArgumentError also inherits, lets the throwing
    // code join raw CSV and JSON text into its messages without treating NUL bytes itself.
    explicit ChainError(const std::string& what) : std::runtime_error(NulShown(what)) {}
};

// An argument that contradicts the configuration (exit code 2).
struct ArgumentError : ChainError {
    using ChainError::ChainError;
};

// The caller asked the run to stop before any cycle ran.
struct Stop {};

// A run without a stop flag (null pointer) is not stoppable; with one, any non-zero value counts
// as the request. The flag is read afresh at each call, so long loops have to call this again to
// notice it.
bool Stopped(const ChainRunOptions& o) { return o.stop && *o.stop != 0; }

// An input file's stream. A FIFO is read whole first, waiting in poll: a
// blocking open or read of one whose writer has not come would not end at a
// stop signal (Stop is thrown then). A stream that failed leaves errno.
std::unique_ptr<std::istream> OpenInput(const std::string& path, const ChainRunOptions& options) {
    // Only a path that stat reports as a FIFO takes the polling route. Regular files, and paths
    // where stat fails, go to a plain ifstream below, so a file that does not exist is reported by
    // that open.
    struct stat st;
    const int fd = ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)
                       ? ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                       : -1;
    if (fd < 0) return std::make_unique<std::ifstream>(path, std::ios::binary);
    std::string text;
    char buffer[65536];
    ssize_t n = 0;
    for (;;) {
        if (Stopped(options)) {
            ::close(fd);
            throw Stop();
        }
        pollfd p{fd, POLLIN, 0};
        // The timeout of 20 ms bounds how long a stop request can go unnoticed. A timeout (0) and
        // an interrupted poll (-1) both go back to the top of the loop, where the flag is looked
        // at before waiting again.
        if (::poll(&p, 1, 20) <= 0) continue;
        n = ::read(fd, buffer, sizeof buffer);
        // Three results are told apart: bytes are appended, an end of file or a real failure
        // leaves the loop, and EAGAIN or EINTR fall through both branches and poll again. The
        // value of n that ended the loop decides below what is returned.
        if (n > 0)
            text.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            break;  // every writer closed it, or a failure
    }
    const int error = errno;
    ::close(fd);
    if (n == 0) return std::make_unique<std::istringstream>(std::move(text));
    auto failed = std::make_unique<std::ifstream>();
    errno = error;
    return failed;
}

// Reached through RAPIDJSON_ASSERT, whose macro names it with its full qualification because the
// assertion is expanded inside RapidJSON's own namespace. As a ChainError it ends the run with
// exit code 1 like a configuration fault, and it must not return, since the code after an
// assertion relies on the condition.
[[noreturn]] void JsonFault(const char* what) { throw ChainError(std::string("internal JSON access fault: ") + what); }

}  // namespace
}  // namespace qxtest

// Our own namespace: the kernel carries its own RapidJSON build. Any access
// the checks below missed becomes an error instead of undefined behaviour.
#define RAPIDJSON_NAMESPACE QxChainJson
#define RAPIDJSON_NAMESPACE_BEGIN namespace QxChainJson {
#define RAPIDJSON_NAMESPACE_END }
// The assertion below throws. Were RapidJSON to mark its functions noexcept, an exception leaving
// one of them would call std::terminate instead of reaching the handlers in RunChain, so its
// noexcept support is switched off.
#define RAPIDJSON_HAS_CXX11_NOEXCEPT 0
// These macros have to be defined before the first RapidJSON header is included, because the
// headers supply their own defaults for whatever is still undefined at that point.
#define RAPIDJSON_ASSERT(x) ((x) ? static_cast<void>(0) : ::qxtest::JsonFault(#x))
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

namespace qxtest {
namespace {

using Json = QxChainJson::Value;

constexpr uint32_t kParaCyclic = 0x02040001;
constexpr uint32_t kParaTask = 0x03002060;
constexpr uint32_t kParaSetPath = 0x02040141;  // a learned-data module's set path (other modules: a text)
// The external caller of QxTesselModules, when it is the chain's task.
constexpr GUID kExternalCallerClass = {0xE3DE9140, 0x8259, 0x45B8, {0x86, 0x53, 0x5E, 0x5F, 0x55, 0x2B, 0xED, 0x31}};
constexpr uint32_t kParaCycleTime = 0x02001001;
constexpr uint32_t kMaxArea = 63;          // bits 24 to 29 of an encoded address
// Together with kMaxArea this keeps a place within what Session::Copy can pack into one parameter
// number: the offset takes the low 24 bits, the area the 6 bits above them, and bit 31 is set as
// the marker.
constexpr uint32_t kMaxOffset = 0xFFFFFF;  // bits 0 to 23

std::string Hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

// The files a run reads or writes, each told as it comes: an output that is
// one of them, however spelt or linked, is refused before anything is
// written (exit 2), as it would be overwritten. The output is the --out file
// or, without one, the stream the rows go to (standard output: a shell's
// `>> input.csv` opened it).
class UsedFiles {
public:
    // Only a regular file is remembered by device and inode. A terminal or a pipe holds no content
    // that writing rows could overwrite, so haveStream_ stays false for those, as it does for a
    // null stream.
    UsedFiles(const std::string& outPath, std::FILE* stream) : outPath_(outPath) {
        haveStream_ = stream && ::fstat(fileno(stream), &stream_) == 0 && S_ISREG(stream_.st_mode);
    }
    // what: the file as the message names it, e.g. "the input CSV in.csv".
    void Add(const std::string& path, const std::string& what) const {
        // The file is recorded before it is judged, because Opened goes through this list again
        // once the output exists and its real place is known.
        added_.emplace_back(path, what);
        if (SamePlace(outPath_, path) || SamePlace(target_, path))
            throw ArgumentError("--out " + outPath_ + " is " + what + ": refused, it would be overwritten");
        // Device and inode numbers identify a file whatever name leads to it. That is what finds
        // an output opened by the shell, for which no path is known here, and also one reached
        // through a hard link.
        struct stat st;
        if (haveStream_ && ::stat(path.c_str(), &st) == 0 && st.st_dev == stream_.st_dev &&
            st.st_ino == stream_.st_ino)
            throw ArgumentError("standard output is " + what + ": refused, it would be overwritten");
    }
    // The output as it was opened, its links followed: a link made after a
    // file was told leads the output there now.
    void Opened(const std::string& target) const {
        // The list is moved out before the loop because Add appends to added_ again while the loop
        // runs; walking added_ itself would leave the loop with invalid iterators once the vector
        // grew. Afterwards added_ holds the same entries as before, now checked against target_ as
        // well.
        target_ = target;
        const auto told = std::move(added_);
        for (const auto& [path, what] : told) Add(path, what);
    }
    // Every file the process runs from: the program (by the name it was
    // started under) and each library loaded. Asked of the dynamic loader,
    // so it holds without /proc too.
    void AddLoaded() const {
        std::vector<std::string> files;
        if (const auto* program = reinterpret_cast<const char*>(::getauxval(AT_EXECFN))) files.emplace_back(program);
        ::dl_iterate_phdr(
            [](dl_phdr_info* info, size_t, void* data) {
                // Only names of files: the main program has none here, the
                // system's virtual library no path.
                if (info->dlpi_name && std::strchr(info->dlpi_name, '/'))
                    static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
                // A return of 0 asks dl_iterate_phdr to go on with the next loaded object; any
                // other value would end the listing early.
                return 0;
            },
            &files);
        std::vector<std::string> seen;
        for (const std::string& file : files) {
            // The program's start name and the loader's names can coincide, and a name told once
            // need not be judged again. The comparison is by spelling, so two spellings of one
            // file are both checked, which costs a little time and changes no answer.
            if (std::find(seen.begin(), seen.end(), file) != seen.end()) continue;
            seen.push_back(file);
            // Judged by the loader's name, which leads to the very file loaded
            // where it goes through a descriptor; told by the path that names.
            char named[PATH_MAX];
            Add(file, std::string(LoadedFile(file.c_str(), named)) +
                          ", a file this process runs (qxhost or a library it loaded)");
        }
    }

private:
    std::string outPath_;
    // Mutable, as are the entries below, because Reader and Session hold this object by const
    // reference and still report files to it as they come across them.
    mutable std::string target_;
    mutable std::vector<std::pair<std::string, std::string>> added_;  // path, what
    struct stat stream_ {};
    bool haveStream_ = false;
};

// Absolute paths and empty ones come back as they are; anything else is taken relative to base.
// With base /cfg, in.csv becomes /cfg/in.csv whatever the current directory of the process is.
std::string Resolve(const std::string& base, const std::string& path) {
    return path.empty() || path[0] == '/' ? path : base + "/" + path;
}

// ---------------------------------------------------------------------------
// Value types of parameters, input columns and outputs.
// ---------------------------------------------------------------------------
enum class Kind { Unsigned, Signed, Float, Text, Link, Bytes };
// One row of the type table. The name is what a configuration writes, the kind selects the
// encoding in Param, Scalar and CsvValue, and the size is the number of bytes a value takes in a
// data area.
struct TypeInfo {
    const char* name;
    Kind kind;
    uint32_t size;  // 0: variable
};
// The order matters: Column and Outputs take kTypes[3] (u64) and kTypes[9] (f64) by position, and
// the first kNumericTypes entries are those allowed for columns and outputs. Insert a new numeric
// type only together with those indexes and the count; a non-numeric one belongs at the end.
constexpr TypeInfo kTypes[] = {
    {"u8", Kind::Unsigned, 1}, {"u16", Kind::Unsigned, 2}, {"u32", Kind::Unsigned, 4}, {"u64", Kind::Unsigned, 8},
    {"i8", Kind::Signed, 1},   {"i16", Kind::Signed, 2},   {"i32", Kind::Signed, 4},   {"i64", Kind::Signed, 8},
    {"f32", Kind::Float, 4},   {"f64", Kind::Float, 8},    {"text", Kind::Text, 0},    {"link", Kind::Link, 16},
    {"bytes", Kind::Bytes, 0},
};
constexpr size_t kNumericTypes = 10;  // the first ten: what columns and outputs may be

// Lists the first count names of the table, the same range that Type searches, so an error message
// offers exactly the types that would have been accepted at that place.
std::string TypeNames(size_t count) {
    std::string names;
    for (size_t i = 0; i < count; ++i) names += (i ? ", " : "") + std::string(kTypes[i].name);
    return names;
}

// Size 8 is handled apart because shifting a 64-bit value by 64 is undefined. For size 2 the shift
// gives 65536 - 1 = 65535; in the signed sibling, size 1 gives 128 - 1 = 127.
uint64_t UnsignedMax(uint32_t size) { return size >= 8 ? UINT64_MAX : (uint64_t{1} << (8 * size)) - 1; }
int64_t SignedMax(uint32_t size) { return size >= 8 ? INT64_MAX : (int64_t{1} << (8 * size - 1)) - 1; }
// Written as -max - 1, so that for size 8 the lowest value is reached without ever forming +2^63,
// which an int64_t cannot hold. Size 1 gives -127 - 1 = -128.
int64_t SignedMin(uint32_t size) { return -SignedMax(size) - 1; }

// Little-endian bytes of a value of the type (this host is little-endian).
void AppendUnsigned(std::vector<uint8_t>& out, uint64_t v, uint32_t size) {
    // Emits the lowest byte first, so 0x1234 with size 2 becomes 34 12. Higher bytes are dropped
    // without a word, so range checks belong before the call. Signed values come in cast to
    // uint64_t: -2 as an i16 is cut to FE FF, its two's complement form.
    for (uint32_t i = 0; i < size; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void AppendFloat(std::vector<uint8_t>& out, double v, uint32_t size) {
    // The narrowing to float rounds to the nearest value. Both callers, Scalar and CsvValue, have
    // put the number through FitsFloat first, so a finite number is not stored as an infinity
    // here. The memcpy takes the bit pattern without breaking the aliasing rules.
    if (size == 4) {
        const float f = static_cast<float>(v);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        AppendUnsigned(out, bits, 4);
    } else {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        AppendUnsigned(out, bits, 8);
    }
}

// Text to number; the whole text must be used. Hex with 0x.
bool ParseUnsigned(const std::string& text, uint64_t* out) {
    // Signs and leading blanks are refused up front, which also lets ParseSigned strip one minus
    // and pass on the rest: "--5" arrives here as "-5" and fails.
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    // A prefix needs at least one character after it. The bare text "0x" is therefore read as
    // decimal, stops at the x and is refused, because the end is not reached. The prefix is
    // skipped by hand as from_chars does not accept it in base 16.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, *out, hex ? 16 : 10);
    // Use *out only after a true answer: from "12a", from_chars has already stored 12 when the
    // leftover letter makes this false.
    return ec == std::errc() && end == last;
}
// A whole number in the form ParseUnsigned reads, too large for 64 bits.
bool BeyondUnsigned(const std::string& text) {
    uint64_t v;
    // Texts that parse are sorted out first. On an overflow from_chars still moves its end past
    // all matching digits, so 18446744073709551616 is reported as too large, while the same digits
    // with a letter behind them are simply not a number.
    if (text.empty() || ParseUnsigned(text, &v)) return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, v, hex ? 16 : 10);
    return ec == std::errc::result_out_of_range && end == last;
}
bool ParseSigned(const std::string& text, int64_t* out) {
    const bool negative = !text.empty() && text[0] == '-';
    uint64_t magnitude;
    // The magnitude is parsed without its sign, so hex works for negatives too: "-0x10" gives -16.
    if (!ParseUnsigned(negative ? text.substr(1) : text, &magnitude)) return false;
    if (negative) {
        // The negative side reaches one further than the positive. A magnitude of exactly 2^63 is
        // mapped to INT64_MIN by name, because converting it to int64_t and negating it could not
        // represent the step in between; 2^63 + 1 is refused.
        if (magnitude > uint64_t{1} << 63) return false;
        *out = magnitude == uint64_t{1} << 63 ? INT64_MIN : -static_cast<int64_t>(magnitude);
    } else {
        if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
        *out = static_cast<int64_t>(magnitude);
    }
    return true;
}
// A whole number in the form ParseSigned reads, outside 64 bits.
bool BeyondSigned(const std::string& text) {
    const std::string digits = !text.empty() && text[0] == '-' ? text.substr(1) : text;
    uint64_t magnitude;
    int64_t value;
    // True when the digits have the right form, whether or not they fit in 64 bits, but the signed
    // reading fails. Thus 9223372036854775808 is beyond, -9223372036854775808 is not, and "12x" is
    // not either, since it is no number at all. CsvValue uses this to choose between its two
    // messages.
    return (ParseUnsigned(digits, &magnitude) || BeyondUnsigned(digits)) && !ParseSigned(text, &value);
}
// strtod's ERANGE also marks an underflow (a subnormal such as 1e-310, or a
// value that rounds to 0): that is still the nearest value, and is kept; only
// an overflow is no number.
bool ParseDouble(const std::string& text, double* out) {
    // strtod would skip leading white space, so it is refused here to keep to the rule that the
    // whole text is the number. The texts "nan" and "inf" are accepted, as strtod reads them.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    *out = std::strtod(text.c_str(), &end);
    // errno is cleared before the call because strtod leaves it alone on success, and a stale
    // ERANGE would otherwise look like this call's own. The test on infinity separates "1e999",
    // refused, from a written "inf", which sets no ERANGE and is kept.
    return end == text.c_str() + text.size() && (errno != ERANGE || !std::isinf(*out));
}
// A number in the form ParseDouble reads whose magnitude passes a double's.
bool BeyondDouble(const std::string& text) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // Exactly the overflow case that ParseDouble turns down: the text is fully used, ERANGE is set
    // and the result is infinite. A written "inf" fails the errno test and so is no overflow.
    return end == text.c_str() + text.size() && errno == ERANGE && std::isinf(d);
}
// False for a finite value that a float of this size turns into an infinity.
bool FitsFloat(double v, uint32_t size) {
    // Only size 4 can fail. 1e39 becomes infinite as a float and is refused; 1e-50 becomes 0 and
    // is accepted, in line with how ParseDouble treats underflow; nan and inf pass, being not
    // finite to begin with.
    return size != 4 || !std::isfinite(v) || !std::isinf(static_cast<float>(v));
}

// ---------------------------------------------------------------------------
// The configuration, checked field by field.
// ---------------------------------------------------------------------------
enum class Stage { Init, PreOp, SafeOp };

// One parameter ready to be sent: its value is already encoded to the bytes the object receives.
// The stage decides the way it goes: Init parameters travel together in the list of the step to
// PREOP, the others are written one at a time after the object has reached PREOP or SAFEOP.
struct ParamSpec {
    std::string field;  // e.g. objects[1].parameters[0]
    uint32_t id = 0;
    Stage stage = Stage::Init;
    std::vector<uint8_t> bytes;
};

// A module of the chain as configured. Its position in Config::objects is also its number in
// Session::live_ and in the step ledger, so the order of the configuration is the order of
// creation and of the state steps.
struct ObjectSpec {
    std::string field;
    std::string className;  // as written
    uint32_t id = 0;
    std::string name;
    bool cyclic = true;
    std::vector<ParamSpec> params;
};

struct Place {  // a place in an object's data area
    uint32_t object = 0;
    uint32_t area = 0;
    uint32_t offset = 0;
};

// An input column and the producer bytes it fills. The index is unknown until ReadCsv has seen the
// header and IndexColumn has matched the name; type, area and offset are checked before that.
struct ColumnSpec {
    std::string field;
    std::string column;
    size_t index = 0;  // in the CSV
    const TypeInfo* type = nullptr;
    uint32_t area = 0, offset = 0;
};

// A copy of some bytes from one data area to another, done ahead of each cycle. Whether a module
// really has the place is learnt when the run accesses it; only places in the producer can be
// checked while reading the configuration.
struct MappingSpec {
    std::string field;
    Place from, to;
    uint32_t bytes = 0;
};

struct OutputSpec {
    std::string field;
    std::string name;
    Place at;
    const TypeInfo* type = nullptr;
};

// Everything the run needs, filled by Reader before any library is loaded and read-only
// afterwards. Session keeps pointers into objects and mappings, so this must outlive the session
// and its vectors must not grow once Start has begun.
struct Config {
    std::string file;     // as given, for messages
    std::string library;  // resolved path
    std::string libraryField = "library";
    uint32_t taskId = 0;
    uint32_t cycleNs = 1000000;
    std::string callerLibrary;  // resolved path: the task is this library's external caller; empty: a host task
    uint32_t producerId = 0;
    std::string producerName = "producer";
    std::vector<uint32_t> producerAreas;
    std::string csv;  // resolved path
    ColumnSpec time;
    std::vector<ColumnSpec> values;
    std::vector<ObjectSpec> objects;
    std::vector<MappingSpec> mappings;
    std::vector<OutputSpec> outputs;
    // The input, one record per row.
    std::vector<uint64_t> rowTimes;
    // Parallel to rowTimes and rowLines: entry r of all three belongs to the same data row. A
    // record has no separators; for a u8 column followed by an f64 column it is 1 + 8 = 9 bytes,
    // and Session::Run walks it with the sizes of the same columns.
    std::vector<std::vector<uint8_t>> rowValues;  // the values' bytes back to back, in column order
    std::vector<size_t> rowLines;                 // line in the CSV
};

// Turns the JSON text into a checked Config. Parse visits the sections in an order that lets later
// ones lean on earlier ones, and the first fault throws a ChainError carrying the field's path, so
// a Config is used only after the whole text has passed. Input also reads the entire CSV, and the
// paths met on the way are reported to UsedFiles before the output is opened.
class Reader {
public:
    Reader(Config& c, const ChainRunOptions& options, const UsedFiles& used) : c_(c), options_(options), used_(used) {}

    void Parse(const std::string& text) {
        QxChainJson::Document doc;
        // Iterative: a deeply nested text would take the recursive parser past the stack.
        doc.Parse<QxChainJson::kParseIterativeFlag | QxChainJson::kParseCommentsFlag |
                  QxChainJson::kParseTrailingCommasFlag>(text.c_str(), text.size());
        if (doc.HasParseError()) {
            size_t line = 1, column = 1;
            for (size_t i = 0; i < doc.GetErrorOffset() && i < text.size(); ++i) {
                if (text[i] == '\n') {
                    ++line;
                    column = 1;
                } else {
                    ++column;
                }
            }
            throw ChainError(c_.file + ":" + std::to_string(line) + ":" + std::to_string(column) +
                             ": not valid JSON: " + QxChainJson::GetParseError_En(doc.GetParseError()));
        }
        if (!doc.IsObject()) Fail("(top level)", "expected an object");
        const Json& top = doc;
        // The order of the calls is part of the checks. Producer has to come before Input, whose
        // columns are tested against its areas; Task and Producer before Objects, whose ids and
        // names may not collide with theirs; Objects before Mappings and Outputs, which refer to
        // objects by name.
        Keys(top, "", {"library", "task", "producer", "input", "objects", "mappings", "outputs"});
        Library(Need(top, "", "library"));
        Task(Need(top, "", "task"));
        Producer(Need(top, "", "producer"));
        Input(Need(top, "", "input"));
        Objects(Need(top, "", "objects"));
        if (const Json* m = Find(top, "mappings")) Mappings(*m);
        Outputs(Need(top, "", "outputs"));
    }

    [[noreturn]] void Fail(const std::string& field, const std::string& what) const {
        throw ChainError(c_.file + ": " + field + ": " + what);
    }

private:
    static std::string Join(const std::string& path, const std::string& key) {
        return path.empty() ? key : path + "." + key;
    }
    static std::string At(const std::string& path, size_t i) { return path + "[" + std::to_string(i) + "]"; }

    static const Json* Find(const Json& object, const char* key) {
        // An absent field is a null pointer here, not an error. Callers that need the field go
        // through Need, and those with a default, such as U32Or, test the pointer.
        auto it = object.FindMember(key);
        return it == object.MemberEnd() ? nullptr : &it->value;
    }
    const Json& Need(const Json& object, const std::string& path, const char* key) const {
        const Json* v = Find(object, key);
        if (!v) Fail(Join(path, key), "missing");
        return *v;
    }
    // Every field is known here and given once: JSON readers differ on which
    // of two values of one field they keep.
    void Keys(const Json& object, const std::string& path, std::initializer_list<const char*> known) const {
        // Compares each member with those before it, so the second of two equal names is the one
        // reported. The names are built with their length, so a key holding a NUL byte is not
        // mistaken for its shorter beginning.
        for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it) {
            const std::string key(it->name.GetString(), it->name.GetStringLength());
            for (auto before = object.MemberBegin(); before != it; ++before)
                if (before->name == it->name) Fail(Join(path, key), "given twice in one object");
            bool found = false;
            std::string list;
            for (const char* k : known) {
                found = found || key == k;
                list += (list.empty() ? "" : ", ") + std::string(k);
            }
            if (!found) Fail(Join(path, key), "unknown field (known here: " + list + ")");
        }
    }
    const Json& Object(const Json& v, const std::string& path) const {
        if (!v.IsObject()) Fail(path, "expected an object");
        return v;
    }
    const Json& Array(const Json& v, const std::string& path) const {
        if (!v.IsArray()) Fail(path, "expected an array");
        return v;
    }
    std::string String(const Json& v, const std::string& path) const {
        if (!v.IsString()) Fail(path, "expected a text");
        return std::string(v.GetString(), v.GetStringLength());
    }
    bool Bool(const Json& v, const std::string& path) const {
        if (!v.IsBool()) Fail(path, "expected true or false");
        return v.GetBool();
    }
    // A number, or a text in decimal or 0x hex.
    uint64_t Unsigned(const Json& v, const std::string& path, uint64_t max) const {
        // JSON numbers must be whole and not negative: 5 passes, while 5.0 and -5 are no unsigned
        // integers to RapidJSON and are refused. The text form exists for hex, which JSON numbers
        // lack: "0x10" gives 16. The maximum applies to both forms.
        uint64_t n = 0;
        if (v.IsUint64()) {
            n = v.GetUint64();
        } else if (!v.IsString() || !ParseUnsigned(String(v, path), &n)) {
            Fail(path, "expected an unsigned integer (a number, or a text such as \"0x02040001\")");
        }
        if (n > max) Fail(path, std::to_string(n) + " is out of range (at most " + std::to_string(max) + ")");
        return n;
    }
    int64_t Signed(const Json& v, const std::string& path, int64_t min, int64_t max) const {
        // Same two forms as Unsigned, with a minus allowed. A JSON number above INT64_MAX is not
        // an Int64 to RapidJSON and ends in the first message instead of the range message.
        int64_t n = 0;
        if (v.IsInt64()) {
            n = v.GetInt64();
        } else if (!v.IsString() || !ParseSigned(String(v, path), &n)) {
            Fail(path, "expected an integer");
        }
        if (n < min || n > max)
            Fail(path,
                 std::to_string(n) + " is out of range (" + std::to_string(min) + " to " + std::to_string(max) + ")");
        return n;
    }
    double Double(const Json& v, const std::string& path) const {
        // Whole JSON numbers are taken as well, converted to double. The text form is there for
        // the values JSON cannot write as numbers, nan and the infinities.
        if (v.IsNumber()) return v.GetDouble();
        double d = 0;
        if (!v.IsString() || !ParseDouble(String(v, path), &d))
            Fail(path, "expected a number (or a text such as \"nan\" or \"-inf\")");
        return d;
    }
    uint32_t U32(const Json& object, const std::string& path, const char* key, uint32_t max = UINT32_MAX) const {
        return static_cast<uint32_t>(Unsigned(Need(object, path, key), Join(path, key), max));
    }
    uint32_t U32Or(const Json& object, const std::string& path, const char* key, uint32_t fallback,
                   uint32_t max = UINT32_MAX) const {
        // The fallback is returned as it is, without a check against max; the limit applies to a
        // value that was written down.
        const Json* v = Find(object, key);
        return v ? static_cast<uint32_t>(Unsigned(*v, Join(path, key), max)) : fallback;
    }
    uint32_t NonZeroId(const Json& object, const std::string& path, const char* key) const {
        const uint32_t id = U32(object, path, key);
        if (id == 0) Fail(Join(path, key), "an object id may not be 0");
        return id;
    }
    const TypeInfo* Type(const Json& v, const std::string& path, size_t count) const {
        const std::string name = String(v, path);
        // Returns a pointer into the static table, so specs can keep it for the whole run. A count
        // of kNumericTypes hides text, link and bytes from columns and outputs, and the error then
        // does not offer them.
        for (size_t i = 0; i < count; ++i)
            if (name == kTypes[i].name) return &kTypes[i];
        Fail(path, "unknown type '" + name + "' (expected one of " + TypeNames(count) + ")");
    }

    // A path relative to the file, a file name looked for, or a deliverable.
    std::string LibraryPath(const Json& v, const std::string& field) const {
        const std::string lib = String(v, field);
        if (lib.empty()) Fail(field, "empty");
        std::string error;
        // LibraryFile reports a failure as an empty path with the reason in error; that reason
        // becomes the message for this field.
        const std::string file = LibraryFile(lib, FolderOf(options_.configPath), options_.libDir, &error);
        if (file.empty()) Fail(field, error);
        return file;
    }

    void Library(const Json& v) {
        c_.library = LibraryPath(v, "library");
        used_.Add(c_.library, "the library " + c_.library + " (library of " + c_.file + ")");
    }

    void Task(const Json& v) {
        Object(v, "task");
        Keys(v, "task", {"id", "cycle_ns", "external_caller"});
        c_.taskId = NonZeroId(v, "task", "id");
        c_.cycleNs = U32Or(v, "task", "cycle_ns", c_.cycleNs);
        if (c_.cycleNs == 0) Fail("task.cycle_ns", "must be above 0");
        // With this field the session does not register its own task but drives the caller created
        // from this library, using the same task id and cycle time. Without it callerLibrary stays
        // empty, and that emptiness is what Session::Start tests.
        if (const Json* lib = Find(v, "external_caller")) {
            c_.callerLibrary = LibraryPath(*lib, "task.external_caller");
            used_.Add(c_.callerLibrary,
                      "the library " + c_.callerLibrary + " (task.external_caller of " + c_.file + ")");
        }
    }

    void Producer(const Json& v) {
        Object(v, "producer");
        Keys(v, "producer", {"id", "name", "areas"});
        c_.producerId = NonZeroId(v, "producer", "id");
        if (const Json* n = Find(v, "name")) c_.producerName = Name(*n, "producer.name");
        const Json& areas = Array(Need(v, "producer", "areas"), "producer.areas");
        if (areas.Empty()) Fail("producer.areas", "needs at least one area size");
        // An area may take up to 1 << 20 = 1048576 bytes, and a size of 0 is accepted. The number
        // of areas is limited to 64 because area numbers run from 0 to kMaxArea, which is 63.
        for (QxChainJson::SizeType i = 0; i < areas.Size(); ++i)
            c_.producerAreas.push_back(static_cast<uint32_t>(Unsigned(areas[i], At("producer.areas", i), 1u << 20)));
        if (c_.producerAreas.size() > kMaxArea + 1) Fail("producer.areas", "at most 64 areas");
    }

    std::string Name(const Json& v, const std::string& path) const {
        const std::string name = String(v, path);
        if (name.empty()) Fail(path, "empty");
        // Names become column headings that Printer::Line joins with commas and does not quote, so
        // a comma, a quote or a line break inside one would shift or split the header row. Bytes
        // from 0x80 up are allowed, which admits UTF-8 names.
        for (char ch : name)
            if (ch == ',' || ch == '"' || static_cast<unsigned char>(ch) < 0x20)
                Fail(path, "may not hold commas, quotes or control characters");
        return name;
    }

    // A place in one of the producer's areas, for the input columns.
    void ProducerPlace(const std::string& path, uint32_t area, uint32_t offset, uint32_t size) const {
        if (area >= c_.producerAreas.size())
            Fail(path, "area " + std::to_string(area) + " is not one of the producer's " +
                           std::to_string(c_.producerAreas.size()) + " areas");
        // The sum is formed in 64 bits: an offset of 0xFFFFFFFF plus 8 would wrap to 7 in 32 bits
        // and seem to fit. The end may touch the area's end, so offset 8 with 8 bytes fits an area
        // of 16. Session::Run and Copy write producer memory directly and depend on this test.
        if (uint64_t{offset} + size > c_.producerAreas[area])
            Fail(path, "offset " + std::to_string(offset) + " + " + std::to_string(size) +
                           " bytes passes the end of producer area " + std::to_string(area) + " (" +
                           std::to_string(c_.producerAreas[area]) + " bytes)");
    }

    ColumnSpec Column(const Json& v, const std::string& path, bool isTime) {
        Object(v, path);
        if (isTime)
            Keys(v, path, {"column", "area", "offset"});
        else
            Keys(v, path, {"column", "type", "area", "offset"});
        ColumnSpec col;
        col.field = path;
        col.column = String(Need(v, path, "column"), Join(path, "column"));
        // The time column takes no type field: it is a u64 and needs 8 bytes at its place. Other
        // columns may name a numeric type and default to f64, entry 9 of the table.
        col.type = &kTypes[3];  // time: u64
        if (!isTime) {
            const Json* t = Find(v, "type");
            col.type = t ? Type(*t, Join(path, "type"), kNumericTypes) : &kTypes[9];
        }
        col.area = U32Or(v, path, "area", 0);
        col.offset = U32(v, path, "offset");
        ProducerPlace(path, col.area, col.offset, col.type->size);
        return col;
    }

    void Input(const Json& v) {
        Object(v, "input");
        Keys(v, "input", {"csv", "time", "values"});
        const std::string csv = String(Need(v, "input", "csv"), "input.csv");
        if (csv.empty()) Fail("input.csv", "empty");
        if (csv.find('\0') != std::string::npos) Fail("input.csv", "a path may not hold a NUL byte (\\0)");
        c_.csv = Resolve(FolderOf(options_.configPath), csv);
        // Reported ahead of the first read, so an output that is the input is refused before the
        // CSV is even opened.
        used_.Add(c_.csv, "the input CSV " + c_.csv + " (input.csv of " + c_.file + ")");
        c_.time = Column(Need(v, "input", "time"), "input.time", true);
        const Json& values = Array(Need(v, "input", "values"), "input.values");
        for (QxChainJson::SizeType i = 0; i < values.Size(); ++i)
            c_.values.push_back(Column(values[i], At("input.values", i), false));
        // Comes last, as reading a row needs the checked type of each column and the header lookup
        // fills in their indexes.
        ReadCsv();
    }

    void Objects(const Json& v) {
        Array(v, "objects");
        if (v.Empty()) Fail("objects", "needs at least one object");
        // First every identity, so links and mappings may name any object.
        for (QxChainJson::SizeType i = 0; i < v.Size(); ++i) {
            // The first pass collects identities only; parameters wait for the second one.
            // Otherwise a link in the first object could not name the third, because ObjectRef
            // searches c_.objects.
            const std::string path = At("objects", i);
            const Json& o = Object(v[i], path);
            Keys(o, path, {"class", "id", "name", "cyclic", "parameters"});
            ObjectSpec spec;
            spec.field = path;
            spec.className = String(Need(o, path, "class"), Join(path, "class"));
            if (spec.className.empty()) Fail(Join(path, "class"), "empty");
            spec.id = NonZeroId(o, path, "id");
            spec.name = Find(o, "name") ? Name(*Find(o, "name"), Join(path, "name")) : "object" + std::to_string(i + 1);
            if (const Json* cyc = Find(o, "cyclic")) spec.cyclic = Bool(*cyc, Join(path, "cyclic"));
            // Compares against the objects already accepted, so a duplicate is reported at its
            // second appearance with the field of the first. Ids and names must be unique across
            // the chain, the producer included, since ObjectRef turns either of them into one
            // object.
            for (const ObjectSpec& other : c_.objects) {
                if (other.id == spec.id) Fail(Join(path, "id"), Hex(spec.id) + " is already " + other.field + "'s id");
                if (other.name == spec.name)
                    Fail(Join(path, "name"), "'" + spec.name + "' is already " + other.field + "'s name");
            }
            if (spec.id == c_.producerId || spec.id == c_.taskId)
                Fail(Join(path, "id"), Hex(spec.id) + " is the producer's or the task's id");
            if (spec.name == c_.producerName) Fail(Join(path, "name"), "'" + spec.name + "' is the producer's name");
            c_.objects.push_back(std::move(spec));
        }
        for (QxChainJson::SizeType i = 0; i < v.Size(); ++i) {
            ObjectSpec& spec = c_.objects[i];
            const Json* params = Find(v[i], "parameters");
            // The two parameters of cyclic mode are put in first, under the made-up field name
            // objects[i].cyclic. That name marks them as replaceable and is also what a message
            // shows if the module refuses one of them.
            if (spec.cyclic) {
                // Cyclic mode on the chain's task, unless the parameters say otherwise.
                spec.params.push_back({spec.field + ".cyclic", kParaCyclic, Stage::Init, {1}});
                ParamSpec task{spec.field + ".cyclic", kParaTask, Stage::Init, {}};
                AppendUnsigned(task.bytes, c_.taskId, 4);
                spec.params.push_back(task);
            }
            if (!params) continue;
            const std::string path = Join(spec.field, "parameters");
            Array(*params, path);
            for (QxChainJson::SizeType j = 0; j < params->Size(); ++j) {
                ParamSpec p = Param((*params)[j], At(path, j));
                // An explicit value replaces the one cyclic mode put in.
                std::erase_if(spec.params,
                              [&](const ParamSpec& q) { return q.field == spec.field + ".cyclic" && q.id == p.id; });
                // Only the implied entry with the same id has been taken out at this point,
                // whatever stage the explicit one asks for. Explicit parameters keep their order,
                // and two of them with one id are both sent.
                spec.params.push_back(std::move(p));
            }
        }
    }

    // An object by name or id: one of the chain's, the producer, or any id.
    uint32_t ObjectRef(const Json& v, const std::string& path, bool chainOnly) const {
        // Names win over numbers: if an object is named "5", the text "5" means that object and
        // not id 5. A text that matches no name must parse as a number and then takes the same
        // path as a JSON number, range check included.
        if (v.IsString()) {
            const std::string name = String(v, path);
            if (name == c_.producerName) return c_.producerId;
            for (const ObjectSpec& o : c_.objects)
                if (o.name == name) return o.id;
            uint64_t id;
            if (!ParseUnsigned(name, &id))
                Fail(path, "no object is named '" + name + "' (names: " + c_.producerName + Names() + ")");
        }
        const uint32_t id = static_cast<uint32_t>(Unsigned(v, path, UINT32_MAX));
        // Mappings and outputs need an object this run holds, so they pass chainOnly. A link
        // passes false and may name any id, 0 included.
        if (chainOnly && id != c_.producerId && !FindObject(id))
            Fail(path, Hex(id) + " is neither the producer nor an object of the chain");
        return id;
    }
    std::string Names() const {
        std::string names;
        for (const ObjectSpec& o : c_.objects) names += ", " + o.name;
        return names;
    }
    const ObjectSpec* FindObject(uint32_t id) const {
        for (const ObjectSpec& o : c_.objects)
            if (o.id == id) return &o;
        return nullptr;
    }

    Place PlaceOf(const Json& v, const std::string& path) const {
        Object(v, path);
        Keys(v, path, {"object", "area", "offset"});
        Place p;
        p.object = ObjectRef(Need(v, path, "object"), Join(path, "object"), true);
        p.area = U32(v, path, "area", kMaxArea);
        p.offset = U32Or(v, path, "offset", 0, kMaxOffset);
        // Size 1 proves that the place starts inside the area; how many bytes are used is unknown
        // here, so Mappings repeats the test with the real length.
        if (p.object == c_.producerId) ProducerPlace(path, p.area, p.offset, 1);
        return p;
    }

    ParamSpec Param(const Json& v, const std::string& path) const {
        Object(v, path);
        Keys(v, path, {"id", "type", "value", "size", "stage"});
        ParamSpec p;
        p.field = path;
        p.id = U32(v, path, "id");
        const TypeInfo* type = Type(Need(v, path, "type"), Join(path, "type"), std::size(kTypes));
        const Json& value = Need(v, path, "value");
        const std::string vpath = Join(path, "value");
        if (const Json* s = Find(v, "stage")) {
            const std::string stage = String(*s, Join(path, "stage"));
            if (stage == "init")
                p.stage = Stage::Init;
            else if (stage == "preop")
                p.stage = Stage::PreOp;
            else if (stage == "safeop")
                p.stage = Stage::SafeOp;
            else
                Fail(Join(path, "stage"), "unknown stage '" + stage + "' (expected init, preop or safeop)");
        }
        // Other types fix their length by themselves, so a size given with them would have no
        // effect; it is refused instead of ignored.
        if (Find(v, "size") && type->kind != Kind::Text) Fail(Join(path, "size"), "only a text has a size");
        switch (type->kind) {
            case Kind::Unsigned:
            case Kind::Signed:
            case Kind::Float:
                // An array is packed without padding: three u16 values make 6 bytes. An empty one
                // is refused, as it would send a parameter with no data.
                if (value.IsArray()) {
                    if (value.Empty()) Fail(vpath, "an empty array");
                    for (QxChainJson::SizeType i = 0; i < value.Size(); ++i)
                        Scalar(value[i], At(vpath, i), *type, p.bytes);
                } else {
                    Scalar(value, vpath, *type, p.bytes);
                }
                break;
            case Kind::Text: {
                const std::string text = String(value, vpath);
                // The terminating zero counts as part of the value. The text "abc" takes 4 bytes;
                // with size 8 it is followed by zeros up to 8, and with size 3 it is refused
                // instead of being cut. Without a size exactly text and end mark are sent.
                p.bytes.assign(text.begin(), text.end());
                p.bytes.push_back(0);
                if (const Json* s = Find(v, "size")) {
                    const uint32_t size = static_cast<uint32_t>(Unsigned(*s, Join(path, "size"), 1u << 20));
                    if (size < p.bytes.size())
                        Fail(vpath, "the text and its end mark take " + std::to_string(p.bytes.size()) +
                                        " bytes, more than size " + std::to_string(size));
                    p.bytes.resize(size, 0);
                }
                break;
            }
            case Kind::Link: {
                Object(value, vpath);
                // The link is encoded as four little-endian 32-bit numbers: object, area, offset
                // and a zero that brings it to the 16 bytes given in kTypes. Object 0x01010010,
                // area 1, offset 8 starts with 10 00 01 01, followed by 01 00 00 00 and 08 00 00
                // 00. The limits of kMaxArea and kMaxOffset do not apply here, because the place
                // is not packed into an address.
                Keys(value, vpath, {"object", "area", "offset"});
                // Object 0 unlinks; any other id may be an object outside the chain.
                AppendUnsigned(p.bytes, ObjectRef(Need(value, vpath, "object"), Join(vpath, "object"), false), 4);
                AppendUnsigned(p.bytes, U32Or(value, vpath, "area", 0), 4);
                AppendUnsigned(p.bytes, U32Or(value, vpath, "offset", 0), 4);
                AppendUnsigned(p.bytes, 0, 4);
                break;
            }
            case Kind::Bytes: {
                const std::string hex = String(value, vpath);
                std::string digits;
                for (char ch : hex) {
                    // White space may stand anywhere, even inside a pair, since digits are
                    // collected first and paired afterwards: "01 02ff" and "0 102FF" both give the
                    // bytes 01 02 FF.
                    if (std::isspace(static_cast<unsigned char>(ch))) continue;
                    if (!std::isxdigit(static_cast<unsigned char>(ch)))
                        Fail(vpath, "expected hex digits, found '" + std::string(1, ch) + "'");
                    digits += ch;
                }
                if (digits.size() % 2) Fail(vpath, "an odd number of hex digits");
                for (size_t i = 0; i < digits.size(); i += 2)
                    p.bytes.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
                break;
            }
        }
        return p;
    }

    void Scalar(const Json& v, const std::string& path, const TypeInfo& type, std::vector<uint8_t>& out) const {
        // Adds one element to out and leaves what is there, which is how Param packs an array.
        // Range checks happen in the arguments, before a byte is appended.
        if (type.kind == Kind::Unsigned)
            AppendUnsigned(out, Unsigned(v, path, UnsignedMax(type.size)), type.size);
        else if (type.kind == Kind::Signed)
            AppendUnsigned(out, static_cast<uint64_t>(Signed(v, path, SignedMin(type.size), SignedMax(type.size))),
                           type.size);
        else
            AppendFloat(out, FloatValue(v, path, type.size), type.size);
    }
    double FloatValue(const Json& v, const std::string& path, uint32_t size) const {
        const double d = Double(v, path);
        // The number was readable, so the message gives the f32 limit instead of calling it no
        // number. An infinity written as text passes, being no overflow of a finite value.
        if (!FitsFloat(d, size)) {
            char text[32];
            std::snprintf(text, sizeof text, "%.9g", d);
            Fail(path, std::string(text) + " is out of range (an f32 has a magnitude of at most 3.40282e+38)");
        }
        return d;
    }

    void Mappings(const Json& v) {
        Array(v, "mappings");
        for (QxChainJson::SizeType i = 0; i < v.Size(); ++i) {
            const std::string path = At("mappings", i);
            Object(v[i], path);
            Keys(v[i], path, {"from", "to", "bytes"});
            MappingSpec m;
            m.field = path;
            m.from = PlaceOf(Need(v[i], path, "from"), Join(path, "from"));
            m.to = PlaceOf(Need(v[i], path, "to"), Join(path, "to"));
            m.bytes = U32(v[i], path, "bytes", kMaxOffset);
            if (m.bytes == 0) Fail(Join(path, "bytes"), "must be above 0");
            // The second test of the producer's places, now with the full length; PlaceOf could
            // vouch for the first byte only. A module's area size is not known here, so there the
            // module's own answer decides during the run.
            if (m.from.object == c_.producerId) ProducerPlace(Join(path, "from"), m.from.area, m.from.offset, m.bytes);
            if (m.to.object == c_.producerId) ProducerPlace(Join(path, "to"), m.to.area, m.to.offset, m.bytes);
            c_.mappings.push_back(m);
        }
    }

    void Outputs(const Json& v) {
        Array(v, "outputs");
        if (v.Empty()) Fail("outputs", "needs at least one output");
        for (QxChainJson::SizeType i = 0; i < v.Size(); ++i) {
            const std::string path = At("outputs", i);
            Object(v[i], path);
            Keys(v[i], path, {"name", "object", "area", "offset", "type"});
            OutputSpec o;
            o.field = path;
            o.at.object = ObjectRef(Need(v[i], path, "object"), Join(path, "object"), true);
            o.at.area = U32(v[i], path, "area", kMaxArea);
            o.at.offset = U32Or(v[i], path, "offset", 0, kMaxOffset);
            const Json* t = Find(v[i], "type");
            // Without a type an output is read as f64, the same default as an input column. A
            // wrong type is not noticed here: the bytes at the place are simply shown as that
            // type.
            o.type = t ? Type(*t, Join(path, "type"), kNumericTypes) : &kTypes[9];
            if (o.at.object == c_.producerId) ProducerPlace(path, o.at.area, o.at.offset, o.type->size);
            if (const Json* n = Find(v[i], "name")) {
                o.name = Name(*n, Join(path, "name"));
            } else {
                // The made-up name is object, area and offset joined by dots, for example
                // object1.0.8. FindObject gives null for the producer, which is not in the list of
                // objects, so its own name is used then.
                const ObjectSpec* obj = FindObject(o.at.object);
                o.name = (obj ? obj->name : c_.producerName) + "." + std::to_string(o.at.area) + "." +
                         std::to_string(o.at.offset);
            }
            c_.outputs.push_back(o);
        }
    }

    // -----------------------------------------------------------------------
    // The input CSV: a header row of column names, then one row per cycle.
    // -----------------------------------------------------------------------
    static std::vector<std::string> Split(const std::string& line) {
        // Quotes have no meaning: a comma separates wherever it stands. Blanks and tabs around a
        // field are trimmed, and a trailing comma yields an empty last field, so "a, b ," gives
        // three fields. The result has at least one element even for an empty line, which ReadCsv
        // relies on when it tests header.empty().
        std::vector<std::string> fields;
        size_t start = 0;
        while (true) {
            const size_t comma = line.find(',', start);
            std::string f = line.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
            const size_t a = f.find_first_not_of(" \t"), b = f.find_last_not_of(" \t");
            fields.push_back(a == std::string::npos ? std::string() : f.substr(a, b - a + 1));
            if (comma == std::string::npos) return fields;
            start = comma + 1;
        }
    }

    void ReadCsv() {
        const auto stream = OpenInput(c_.csv, options_);
        std::istream& in = *stream;
        // Checked directly after the stream is made, while errno still belongs to the failed open.
        if (!in) Fail("input.csv", "cannot open '" + c_.csv + "': " + std::strerror(errno));
        std::vector<std::string> header;
        std::string line;
        size_t lineNo = 0;
        const std::string where = c_.csv + ":";
        while (std::getline(in, line)) {
            // Counted before blank lines are skipped, so the numbers in messages match what an
            // editor shows. The stop flag is looked at once in 4096 lines, when the low 12 bits of
            // the count are zero, which keeps the test cheap on large inputs.
            ++lineNo;
            if ((lineNo & 0xFFF) == 0 && Stopped(options_)) throw Stop();
            // A byte-order mark some editors put before UTF-8 text.
            if (lineNo == 1 && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
            // getline removes the line feed only; the carriage return of a Windows line end would
            // otherwise become part of the last field, or of the last column's name.
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.find_first_not_of(" \t") == std::string::npos) continue;
            if (header.empty()) {
                // The first line that is not blank is the header, wherever it stands. Columns that
                // no spec names are allowed: they count towards the number of fields but are not
                // parsed.
                header = Split(line);
                // Each name once; the map keeps a header of many columns linear.
                std::unordered_map<std::string, size_t> columns;
                for (size_t i = 0; i < header.size(); ++i) {
                    const auto [at, added] = columns.emplace(header[i], i);
                    if (!added)
                        throw ChainError(where + std::to_string(lineNo) + ": columns " +
                                         std::to_string(at->second + 1) + " and " + std::to_string(i + 1) +
                                         " are both named '" + header[i] + "'");
                }
                IndexColumn(c_.time, header, columns);
                for (ColumnSpec& col : c_.values) IndexColumn(col, header, columns);
                continue;
            }
            const std::vector<std::string> fields = Split(line);
            // Checked before fields is indexed: the column indexes come from the header and are
            // valid for a row only if it has as many fields.
            if (fields.size() != header.size())
                throw ChainError(where + std::to_string(lineNo) + ": " + std::to_string(fields.size()) +
                                 " fields, the header has " + std::to_string(header.size()));
            uint64_t time;
            if (!ParseUnsigned(fields[c_.time.index], &time))
                throw ChainError(where + std::to_string(lineNo) + ": column '" + c_.time.column + "': '" +
                                 fields[c_.time.index] + "' is " +
                                 (BeyondUnsigned(fields[c_.time.index])
                                      ? "beyond 2^64 - 1 (18446744073709551615), the latest time in ns"
                                      : "not a time in ns (an unsigned integer)"));
            // Values are encoded once, here, so an unreadable cell in the last row ends the run
            // before a library is loaded, and the cycles merely copy bytes.
            std::vector<uint8_t> bytes;
            for (const ColumnSpec& col : c_.values)
                CsvValue(fields[col.index], col, where + std::to_string(lineNo), bytes);
            c_.rowTimes.push_back(time);
            c_.rowValues.push_back(std::move(bytes));
            c_.rowLines.push_back(lineNo);
        }
        if (header.empty()) throw ChainError(where + " empty: expected a header row and at least one data row");
        if (c_.rowTimes.empty()) throw ChainError(where + " no data rows after the header");
    }

    void IndexColumn(ColumnSpec& col, const std::vector<std::string>& header,
                     const std::unordered_map<std::string, size_t>& columns) const {
        // Fills in the position found in the header. A name that is absent is blamed on the
        // configuration field instead of the CSV, and the message lists the names that do exist.
        if (const auto at = columns.find(col.column); at != columns.end()) {
            col.index = at->second;
            return;
        }
        std::string names;
        for (const std::string& h : header) names += (names.empty() ? "" : ", ") + h;
        Fail(Join(col.field, "column"), "no column '" + col.column + "' in " + c_.csv + " (columns: " + names + ")");
    }

    // A number outside the column type's range is an error like an unreadable
    // one, and names the range.
    static void CsvValue(const std::string& text, const ColumnSpec& col, const std::string& where,
                         std::vector<uint8_t>& out) {
        const TypeInfo& t = *col.type;
        // Two results are kept apart: ok means the text has the form of the type, and a non-empty
        // range means it has the form but not a fitting size. For a u8, "300" is ok with the range
        // 0 to 255 and gives the range message, while "3x" is not ok. Bytes are appended only if
        // ok is set and range is empty.
        bool ok = false;
        std::string range;
        if (t.kind == Kind::Float) {
            double d = 0;
            ok = ParseDouble(text, &d) || BeyondDouble(text);
            if (ok && (BeyondDouble(text) || !FitsFloat(d, t.size)))
                range = t.size == 4 ? "magnitude at most 3.40282e+38" : "magnitude at most 1.79769e+308";
            if (ok && range.empty()) AppendFloat(out, d, t.size);
        } else if (t.kind == Kind::Unsigned) {
            uint64_t u = 0;
            ok = ParseUnsigned(text, &u) || BeyondUnsigned(text);
            if (ok && (BeyondUnsigned(text) || u > UnsignedMax(t.size)))
                range = "0 to " + std::to_string(UnsignedMax(t.size));
            if (ok && range.empty()) AppendUnsigned(out, u, t.size);
        } else {
            int64_t s = 0;
            const bool beyond = BeyondSigned(text);
            ok = ParseSigned(text, &s) || beyond;
            if (ok && (beyond || s < SignedMin(t.size) || s > SignedMax(t.size)))
                range = std::to_string(SignedMin(t.size)) + " to " + std::to_string(SignedMax(t.size));
            if (ok && range.empty()) AppendUnsigned(out, static_cast<uint64_t>(s), t.size);
        }
        const std::string cell = where + ": column '" + col.column + "': '" + text + "'";
        // The article follows the first letter of the type's name: a u8, but an i8 and an f32.
        if (!ok) throw ChainError(cell + " is not " + (t.name[0] == 'u' ? "a " : "an ") + t.name + " value");
        if (!range.empty()) throw ChainError(cell + " is outside the " + t.name + " range (" + range + ")");
    }

    Config& c_;
    const ChainRunOptions& options_;
    const UsedFiles& used_;
};

// ---------------------------------------------------------------------------
// Output: CSV, or an aligned table for a person.
// ---------------------------------------------------------------------------
std::string FormatValue(const uint8_t* raw, const TypeInfo& t, bool table) {
    // raw must hold at least t.size bytes; it is copied with memcpy, so it need not be aligned.
    // The largest text, a 64-bit integer or the shortest form of a double, fits the buffer.
    char text[64];
    if (t.kind == Kind::Float) {
        double d;
        if (t.size == 4) {
            float f;
            std::memcpy(&f, raw, 4);
            d = f;
        } else {
            std::memcpy(&d, raw, 8);
        }
        // The table trades digits for width, the CSV keeps the value. An f32 is widened to double
        // first, so the f32 nearest to 0.1 prints as 0.1 in a table and as 0.10000000149011612 in
        // the CSV, which reads back to the very same number.
        if (table) {
            std::snprintf(text, sizeof text, "%.6g", d);
            return text;
        }
        // Shortest text that reads back to the same value.
        auto [end, ec] = std::to_chars(text, text + sizeof text, d);
        return std::string(text, ec == std::errc() ? end : text);
    }
    uint64_t u = 0;
    std::memcpy(&u, raw, t.size);
    if (t.kind == Kind::Signed) {
        // Sign extension: the value's top bit is shifted to bit 63, and the arithmetic shift back
        // copies it down. For an i8 of 0xFF the shift is 56, and the result is -1 instead of 255.
        const int shift = 64 - 8 * static_cast<int>(t.size);
        const int64_t s = static_cast<int64_t>(u << shift) >> shift;
        std::snprintf(text, sizeof text, "%" PRId64, s);
    } else {
        std::snprintf(text, sizeof text, "%" PRIu64, u);
    }
    return text;
}

// Writes rows to a stream it does not own, either as comma-separated text or in right-aligned
// columns. The first write that fails is remembered and turns later writes into no-ops, so callers
// may keep calling and ask once with Failed or Flush. Flush has to succeed before the rows can be
// considered written, as the stream buffers them.
class Printer {
public:
    Printer(std::FILE* out, bool table, const Config& c) : out_(out), table_(table) {
        names_.push_back(c.time.column);
        for (const OutputSpec& o : c.outputs) names_.push_back(o.name);
        // The names are known up front but the values are not, so a column is at least 12 wide. A
        // longer value is printed in full and pushes its own row to the right.
        for (const std::string& n : names_) widths_.push_back(std::max<size_t>(n.size(), 12));
    }
    void Header() {
        Line(names_);
        if (!table_) return;
        std::vector<std::string> rule;
        for (size_t w : widths_) rule.push_back(std::string(w, '-'));
        Line(rule);
    }
    void Line(const std::vector<std::string>& cells) {
        std::string line;
        for (size_t i = 0; i < cells.size(); ++i) {
            if (table_) {
                line += (i ? "  " : "") +
                        std::string(widths_[i] > cells[i].size() ? widths_[i] - cells[i].size() : 0, ' ') + cells[i];
            } else {
                line += (i ? "," : "") + cells[i];
            }
        }
        line += '\n';
        // After a failure nothing more is written, so the output does not continue behind a gap
        // and error_ keeps the first cause. errno is cleared first because a short fwrite need not
        // set it; EIO then stands in, as 0 would read as success.
        if (error_ != 0) return;
        errno = 0;
        if (std::fwrite(line.data(), 1, line.size(), out_) != line.size()) error_ = errno ? errno : EIO;
    }
    // Everything written reaches the stream's file; false (and the error
    // kept) when it does not.
    bool Flush() {
        errno = 0;
        if (error_ == 0 && std::fflush(out_) != 0) error_ = errno ? errno : EIO;
        return error_ == 0;
    }
    bool Table() const { return table_; }
    bool Failed() const { return error_ != 0; }
    int Error() const { return error_; }

private:
    std::FILE* out_;
    int error_ = 0;  // errno of the first write that failed
    bool table_;
    std::vector<std::string> names_;
    std::vector<size_t> widths_;
};

// ---------------------------------------------------------------------------
// The run: the chain as a host builds, drives and takes it down.
// ---------------------------------------------------------------------------
const char* StateName(uint32_t s) {
    switch (s) {
        case QX_STATE_INIT: return "INIT";
        case QX_STATE_PREOP: return "PREOP";
        case QX_STATE_SAFEOP: return "SAFEOP";
        case QX_STATE_OP: return "OP";
        default: return "?";
    }
}

std::vector<uint8_t> InitListOf(const ObjectSpec& o, Stage stage) {
    // Picks the parameters of one stage in their configured order. Start calls it for Stage::Init;
    // those of the other stages go through Session::Write instead.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> records;
    for (const ParamSpec& p : o.params)
        if (p.stage == stage) records.emplace_back(p.id, p.bytes);
    return TestHost::InitList(records);
}

// ---------------------------------------------------------------------------
// The answers of each object's updates. A host's task goes on cycling when a
// module's step fails; to say which object failed, each object sees the
// host's object server through a view of its own that hands out the task's
// callers wrapped, and the wrapper of each registered module tells every
// failing update to the ledger with the object's number.
// ---------------------------------------------------------------------------
class StepLedger {
public:
    static constexpr size_t kTask = SIZE_MAX;  // the task's own answer

    struct Failure {
        size_t who;
        const char* update;
        HRESULT hr;
    };

    // Called from inside a cycle; the cycle's failures are kept in order.
    HRESULT Told(size_t who, const char* update, HRESULT hr) noexcept {
        // Returns the answer unchanged, so a wrapped update behaves towards the task as the bare
        // one would. Success codes are not recorded. The push can throw for lack of memory, and
        // letting that escape a noexcept function would end the process, hence the flag.
        if (QX_FAILED(hr)) {
            try {
                cycle_.push_back({who, update, hr});
            } catch (...) {
                lost_ = true;  // no memory: counted as the task's failure
            }
        }
        return hr;
    }
    // Takes the failures of the cycle that just ran; the task's own failing
    // answer counts only when no update of an object told one.
    std::vector<Failure> TakeCycle(HRESULT taskAnswer) {
        std::vector<Failure> failures;
        // The swap empties the list for the next cycle. The task's answer is added only when no
        // object told a failure, so a task that merely passes on a module's error does not count
        // it twice. A lost record shows up as E_OUTOFMEMORY of the task, and only if nothing else
        // was kept in that cycle.
        failures.swap(cycle_);
        if (failures.empty() && (QX_FAILED(taskAnswer) || lost_))
            failures.push_back({kTask, "RunCycle", QX_FAILED(taskAnswer) ? taskAnswer : E_OUTOFMEMORY});
        lost_ = false;
        return failures;
    }

private:
    std::vector<Failure> cycle_;
    bool lost_ = false;
};

// A module as its task sees it: its references and interfaces are the
// module's own; only the answers of its updates are looked at on the way.
template <class Itf>
class ModuleView : public Itf {
public:
    // Takes no reference of its own. AddRef and Release go straight to the module, so the counts
    // the task takes and returns through the view balance on the module itself; the view's memory
    // belongs to Views.
    ModuleView(Itf* module, StepLedger& ledger, size_t who) : m_(module), ledger_(ledger), who_(who) {}
    uint32_t AddRef() noexcept override { return m_->AddRef(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override { return m_->QueryInterface(iid, out); }
    uint32_t Release() noexcept override { return m_->Release(); }

protected:
    HRESULT Told(const char* update, HRESULT hr) noexcept { return ledger_.Told(who_, update, hr); }
    Itf* m_;

private:
    StepLedger& ledger_;
    size_t who_;
};

class CyclicView final : public ModuleView<IQxCyclic> {
public:
    using ModuleView::ModuleView;
    // The call happens before the answer is looked at, and the arguments go through untouched. The
    // name passed along is what a message prints as the failing update.
    HRESULT CycleUpdate(IQxTask* task, IQxUnknown* caller, QxCallerContext context) noexcept override {
        return Told("CycleUpdate", m_->CycleUpdate(task, caller, context));
    }
};

class IoView final : public ModuleView<IQxIoCyclic> {
public:
    using ModuleView::ModuleView;
    // Input and output updates are told separately, so one module can add two failures in one
    // cycle, and a message says which half failed.
    HRESULT InputUpdate(IQxTask* task, IQxUnknown* caller, uint32_t state, QxCallerContext context) noexcept override {
        return Told("InputUpdate", m_->InputUpdate(task, caller, state, context));
    }
    HRESULT OutputUpdate(IQxTask* task, IQxUnknown* caller, uint32_t* state,
                         QxCallerContext context) noexcept override {
        return Told("OutputUpdate", m_->OutputUpdate(task, caller, state, context));
    }
};

// Every view lives as long as the run: a task may hold a module's view until
// the module goes down.
struct Views {
    explicit Views(StepLedger& l) : ledger(l) {}
    StepLedger& ledger;
    // A deque, because adding at its end leaves the existing elements where they are. The task
    // holds raw pointers to the views, and a growing vector would move them.
    std::deque<CyclicView> cyclic;
    std::deque<IoView> io;
    // Makes a new view per registration, so a module that registers twice has two, both carrying
    // the same object number. It may throw for lack of memory; AddModule turns that into an error
    // code.
    IQxCyclic* Of(IQxCyclic* module, size_t who) { return &cyclic.emplace_back(module, ledger, who); }
    IQxIoCyclic* Of(IQxIoCyclic* module, size_t who) { return &io.emplace_back(module, ledger, who); }
};

// A task's caller interface as one object sees it: the modules it adds go
// to the task wrapped. It holds the task's caller while the object does.
template <class Itf, class Module>
class CallerView final : public Itf {
public:
    CallerView(Itf* real, Views& views, size_t who) : real_(real), views_(views), who_(who) {}
    uint32_t AddRef() noexcept override { return refs_.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override { return real_->QueryInterface(iid, out); }
    uint32_t Release() noexcept override {
        // The count here is the view's own, while the view stands for one reference on the real
        // caller. That one is given back when the last user lets go, and real_ is cleared so it is
        // not released again. The view itself stays in its ServerView's deque, so nothing is freed
        // here.
        const uint32_t left = refs_.Sub();
        if (left == 0 && real_) {
            real_->Release();
            real_ = nullptr;
        }
        return left;
    }
    HRESULT AddModule(CallerEntry* entry, Module* module, QxCallerContext context, uint32_t sortOrder) noexcept override {
        Module* view = module;
        // A null module is passed on as it is, leaving the task to answer for it. The entry is the
        // caller's own and is not wrapped, which is why RemoveModule can hand it through without
        // looking up a view.
        try {
            if (module) view = views_.Of(module, who_);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return real_->AddModule(entry, view, context, sortOrder);
    }
    HRESULT RemoveModule(CallerEntry* entry) noexcept override { return real_->RemoveModule(entry); }

private:
    Itf* real_;
    Views& views_;
    size_t who_;
    HostRefCount refs_;
};

// The host's object server as object number `who` of the chain sees it.
class ServerView final : public IQxComObjectServer {
public:
    // Almost all calls are forwarded; the one that matters is QueryObjectInterface, which swaps a
    // task's caller interface for a CallerView with this object's number.
    ServerView(ObjectServer& server, Views& views, size_t who) : server_(server), views_(views), who_(who) {}
    uint32_t AddRef() noexcept override { return refs_.Add(); }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        // Asking for the two interfaces the view implements gives back the view, so an object that
        // queries its server again stays behind it. Were this forwarded, registrations made
        // through the result would skip the ledger.
        if (out && iid && (*iid == IID_IQxUnknown || *iid == IID_IQxComObjectServer)) {
            AddRef();
            *out = static_cast<IQxComObjectServer*>(this);
            return S_OK;
        }
        return server_.QueryInterface(iid, out);
    }
    uint32_t Release() noexcept override { return refs_.Sub(); }
    HRESULT Reserved3() noexcept override { return server_.Reserved3(); }
    HRESULT Reserved4() noexcept override { return server_.Reserved4(); }
    HRESULT RegisterClassFactory(const GUID* clsid, IQxBaseClassFactory* factory) noexcept override {
        return server_.RegisterClassFactory(clsid, factory);
    }
    HRESULT RegisterObject(uint32_t objectId, IQxUnknown* object) noexcept override {
        return server_.RegisterObject(objectId, object);
    }
    HRESULT Reserved7() noexcept override { return server_.Reserved7(); }
    HRESULT Reserved8() noexcept override { return server_.Reserved8(); }
    HRESULT Reserved9() noexcept override { return server_.Reserved9(); }
    HRESULT QueryObjectInterface(uint32_t objectId, const GUID* iid, void** out) noexcept override {
        // The real look-up comes first and its failures are returned untouched. Only the two
        // caller interfaces are replaced; other interfaces, the task's own among them, reach the
        // object as the server gave them.
        const HRESULT hr = server_.QueryObjectInterface(objectId, iid, out);
        if (QX_FAILED(hr) || !iid || !out || !*out) return hr;
        if (*iid == IID_IQxCyclicCaller) return Wrap<IQxCyclicCaller, IQxCyclic>(out);
        if (*iid == IID_IQxIoCyclicCaller) return Wrap<IQxIoCyclicCaller, IQxIoCyclic>(out);
        return hr;
    }
    HRESULT Reserved11() noexcept override { return server_.Reserved11(); }
    HRESULT Reserved12() noexcept override { return server_.Reserved12(); }
    HRESULT UnregisterClassFactory(const GUID* clsid) noexcept override { return server_.UnregisterClassFactory(clsid); }
    HRESULT UnregisterObject(uint32_t objectId) noexcept override { return server_.UnregisterObject(objectId); }
    HRESULT Reserved15() noexcept override { return server_.Reserved15(); }
    HRESULT LogMessage(uint32_t level, const char* format, ...) noexcept override {
        va_list args;
        // Variable arguments cannot be forwarded to another variadic function, so the call goes to
        // the server's form that takes a va_list.
        va_start(args, format);
        const HRESULT hr = server_.LogMessageV(level, format, args);
        va_end(args);
        return hr;
    }
    HRESULT Reserved17() noexcept override { return server_.Reserved17(); }
    HRESULT TraceMessage(uint32_t flags, const char* format, va_list args) noexcept override {
        return server_.TraceMessage(flags, format, args);
    }

private:
    template <class Itf, class Module>
    HRESULT Wrap(void** out) noexcept {
        auto* real = static_cast<Itf*>(*out);
        try {
            // The reference the look-up returned passes to the view, which releases it when its
            // own count reaches zero; the AddRef is the one the asking object receives. If the
            // view cannot be made, the reference has to be given back here, and *out must not keep
            // a pointer the object does not own.
            auto& view = Callers<Itf, Module>().emplace_back(real, views_, who_);
            view.AddRef();
            *out = static_cast<Itf*>(&view);
            return S_OK;
        } catch (...) {
            real->Release();
            *out = nullptr;
            return E_OUTOFMEMORY;
        }
    }
    template <class Itf, class Module>
    std::deque<CallerView<Itf, Module>>& Callers() {
        if constexpr (std::is_same_v<Itf, IQxCyclicCaller>)
            return cyclicCallers_;
        else
            return ioCallers_;
    }

    ObjectServer& server_;
    Views& views_;
    size_t who_;
    HostRefCount refs_;
    std::deque<CallerView<IQxCyclicCaller, IQxCyclic>> cyclicCallers_;
    std::deque<CallerView<IQxIoCyclicCaller, IQxIoCyclic>> ioCallers_;
};

// Holds one run of the chain: Start loads the libraries and brings the objects up, Run replays the
// rows, Teardown takes everything down and may be called again. The order of the members is part
// of the design, since they are destroyed from last to first: host_ precedes the libraries and
// objects that call into it, and ledger_ precedes the views that write to it. Copying is barred
// because the objects hold pointers to these members.
class Session {
public:
    Session(const Config& c, std::FILE* warn, const UsedFiles& used)
        : c_(c), warn_(warn), used_(used), producer_(c.producerAreas), task_(c.cycleNs) {}
    // Covers the paths where an exception leaves the session before RunChain has called Teardown
    // itself; after an explicit call it finds nothing left to do.
    ~Session() { Teardown(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void Start(ChainOutcome& outcome) {
        main_.Load(c_.file, c_.library, c_.libraryField, host_);

        // Every class before any object, so a wrong name costs nothing.
        std::vector<GUID> classes;
        // Loading the library has registered its class factories with the host, so the names can
        // be looked up now. The result runs parallel to c_.objects and is used by index below.
        for (const ObjectSpec& o : c_.objects) classes.push_back(FindClass(o));

        if (!c_.callerLibrary.empty()) StartExternalCaller(outcome);

        // Registered before any object exists, so modules can find the producer by its id when
        // they go up. The flags record what was added, as Teardown may run after a failure at any
        // point in between.
        host_.server.AddObject(c_.producerId, static_cast<IQxComObject*>(&producer_));
        producer_.SetObjectId(c_.producerId);
        producer_.SetObjectName(c_.producerName.c_str());
        producerAdded_ = true;
        // With an external caller the task id belongs to that object, so the host's own task must
        // not be registered under the same id.
        if (!caller_) {
            host_.server.AddObject(c_.taskId, &task_);
            taskAdded_ = true;
        }

        for (size_t i = 0; i < c_.objects.size(); ++i) Create(c_.objects[i], classes[i], outcome);
        // The chain goes up in waves: all objects reach PREOP before the first goes to SAFEOP, and
        // likewise for OP. Links between objects therefore do not depend on the order in the
        // configuration. Within a wave an object's own parameters for the state are written before
        // the next object moves.
        for (Live& l : live_) {
            Step(l, QX_STATE_PREOP, InitListOf(*l.spec, Stage::Init));
            Write(l, Stage::PreOp);
        }
        for (Live& l : live_) {
            Step(l, QX_STATE_SAFEOP, {});
            Write(l, Stage::SafeOp);
        }
        // Before any object reads or makes its learned set (SAFEOP to OP),
        // with every library loaded: files the output may not be.
        used_.AddLoaded();
        for (const Live& l : live_) {
            const std::string set = LearnedSetOnDisk(SetPathOf(l));
            if (set.empty()) continue;
            // Takes the last four characters, the ending, off the path and builds the names that
            // belong to the set. From model.tas come model.tas, model.partial.tas, model.commit
            // and the others. They are told whether or not they exist yet, because going to OP or
            // down may create them.
            const std::string stem = set.substr(0, set.size() - 4);
            for (const char* ext :
                 {".tas", ".tay", ".tad", ".partial.tas", ".partial.tay", ".partial.tad", ".commit", ".partial.commit"})
                used_.Add(stem + ext, "a file of the learned set " + set + " of " + Who(l));
        }
        for (Live& l : live_) Step(l, QX_STATE_OP, {});
        // Resolved once, after the objects are in OP, so a cycle needs no look-ups. The interfaces
        // belong to adis_; mappings_ and outputs_ merely borrow them.
        for (const MappingSpec& m : c_.mappings)
            mappings_.push_back({&m, Adi(m.from.object, m.field + ".from"), Target(m.to.object)});
        for (const OutputSpec& o : c_.outputs) outputs_.push_back(Adi(o.at.object, o.field));
    }

    // A failing update is told on the warning stream once per object and
    // code, and the cycles go on; with stopOnError the first one ends the run.
    // A stop asked (the flag set) or an output that cannot be written ends
    // the cycles after the current row, whose line is still written.
    void Run(Printer& printer, const ChainRunOptions& options, ChainOutcome& outcome) {
        // Treats 0 as 1, which also keeps the remainder below from dividing by zero.
        const uint64_t every = options.every ? options.every : 1;
        printer.Header();
        std::vector<uint8_t> buffer;
        const size_t rows = c_.rowTimes.size();
        std::vector<std::string> cells;
        bool printed = true;  // the last row that ran is out
        for (size_t r = 0; r < rows && !printer.Failed(); ++r) {
            // Looked at between rows, so a cycle is never cut in half. If the row that ran last
            // was held back by the printing interval, its cells are still at hand and are written
            // now, so the output ends with the state the chain reached.
            if (Stopped(options)) {
                outcome.stopped = true;
                if (!printed) printer.Line(cells);
                break;
            }
            const std::string row = c_.csv + ":" + std::to_string(c_.rowLines[r]);
            const uint8_t* values = c_.rowValues[r].data();
            // The input goes in the order time, then values as configured, so where two places
            // overlap the later one stands. values moves forward by the size of each column, the
            // same walk in which ReadCsv packed the record.
            producer_.Write(c_.time.area, c_.time.offset, c_.rowTimes[r]);
            for (const ColumnSpec& col : c_.values) {
                std::memcpy(producer_.Area(col.area) + col.offset, values, col.type->size);
                values += col.type->size;
            }
            // Copies run in their configured order, before the cycle. A mapping that reads a
            // module's area therefore sees what the previous cycle left there, so a chain of two
            // modules joined this way lags by one row. A later mapping sees what an earlier one
            // wrote.
            for (const LiveMapping& m : mappings_) Copy(m, row, buffer);
            // The wrapped modules report their failures to the ledger while this call runs, so the
            // ledger has to be emptied directly afterwards, before the next row adds its own.
            const HRESULT hr = callerTask_ ? callerTask_->RunCycle() : task_.RunCycle();
            for (const StepLedger::Failure& f : ledger_.TakeCycle(hr)) {
                const std::string what = row + ": " + StepWho(f.who) + ": " + f.update + " answered " +
                                         Hex(static_cast<uint32_t>(f.hr)) + Describe(f.hr);
                // Throws before the row is counted or its line made, so the output ends with the
                // row before. who is SIZE_MAX for the task itself, which the comparison with
                // live_.size() keeps from being used as an index.
                if (options.stopOnError)
                    throw ChainError(what + (f.who < live_.size() ? SetNote(live_[f.who], f.hr) : std::string()));
                Tell(f, row, what, outcome);
            }
            ++outcome.rows;
            cells.assign(1, std::to_string(c_.rowTimes[r]));
            for (size_t i = 0; i < c_.outputs.size(); ++i) {
                const OutputSpec& o = c_.outputs[i];
                Read(outputs_[i], o.at, o.type->size, o.field, buffer);
                cells.push_back(FormatValue(buffer.data(), *o.type, printer.Table()));
            }
            // With an interval of 3 and 7 rows, rows 3, 6 and 7 are printed: the last one is
            // included whatever the interval. Outputs are read and formatted on skipped rows too,
            // so the cells are ready if a stop comes and an unreadable place is noticed at the
            // first row.
            printed = (r + 1) % every == 0 || r + 1 == rows;
            if (printed) printer.Line(cells);
        }
        for (const Tally& t : tallies_)
            if (t.count > 1)
                Say(StepWho(t.who) + ": " + Hex(static_cast<uint32_t>(t.hr)) + " in " + std::to_string(t.count) +
                    " steps, the last at " + t.last);
    }

    // Holds 0 until Teardown has run with a library loaded, so ask after it.
    size_t LeftBlocks() const { return leftBlocks_; }
    // The modules' warnings and errors that carry a text (a reason, a
    // loss), one line each on warn, source first; how many were errors.
    uint64_t TellModuleMessages() const {
        uint64_t errors = 0;
        for (const RecordedMessage& m : host_.logger.Sent()) {
            // Severity 2 is the lowest told, and 3 and up count as errors. A message without
            // arguments is tested for first, as the type of the first argument is read next.
            // Calling this after Teardown takes in the messages sent while the objects went down.
            if (m.severity < 2 || m.arguments.empty() || m.arguments[0].type != 14) continue;
            if (m.severity >= 3) ++errors;
            Say(m.source + ": " + m.arguments[0].Text());
        }
        return errors;
    }

    // Down in the reverse order, one state at a time, then the library. Safe
    // to call again.
    void Teardown() noexcept {
        try {
            // The data area interfaces hold references to the objects, so they go first; mappings_
            // and outputs_ are cleared with them because their pointers are now stale. Emptying
            // the containers and nulling the pointers is what makes a second call harmless.
            for (IQxADI* a : adis_) a->Release();
            adis_.clear();
            mappings_.clear();
            outputs_.clear();
            // Reverse order of creation: an object goes down while those created before it are
            // still in place. It is brought to INIT before the reference is released, so its
            // release finds it out of the cycle.
            for (auto it = live_.rbegin(); it != live_.rend(); ++it) {
                Down(*it);
                it->com->Release();
            }
            live_.clear();
            // The task after the modules that registered with it.
            if (callerTask_) callerTask_->Release();
            callerTask_ = nullptr;
            if (caller_) {
                Down(Live{&callerSpec_, caller_});
                caller_->Release();
                caller_ = nullptr;
            }
            if (taskAdded_) host_.server.RemoveObject(c_.taskId);
            if (producerAdded_) host_.server.RemoveObject(c_.producerId);
            taskAdded_ = producerAdded_ = false;
            // Remembered before Unload clears the control pointers. A second call finds both null
            // and so keeps the block count of the first instead of counting again. The count is
            // taken after both libraries are gone, when what is still allocated from the host was
            // left behind.
            const bool loaded = main_.ctrl || callers_.ctrl;
            callers_.Unload();
            main_.Unload();
            if (loaded) leftBlocks_ = host_.allocator.LiveBlocks();
        } catch (...) {
            // Only the warnings can throw (no memory); the objects are gone either way.
        }
    }

private:
    // One created object with the reference the session holds on it. Copies of this struct share
    // that single reference: Teardown releases it once, through live_.
    struct Live {
        const ObjectSpec* spec;
        IQxComObject* com = nullptr;
        GUID clsid{};
        IQxComObjectServer* server = nullptr;  // the object's view of the host's server; null: the server itself
    };
    // Failing updates of one object with one code.
    struct Tally {
        size_t who;
        HRESULT hr;
        uint64_t count;
        std::string last;  // row
    };
    // A loaded deliverable, connected to the host.
    struct Loaded {
        qxtest::Library lib;
        IQxCtrl* ctrl = nullptr;
        bool connected = false, attached = false;

        void Load(const std::string& file, const std::string& path, const std::string& field, TestHost& host) {
            // Throws on each use, so the lines after a failed test run only when the test passed.
            // The message names the configuration file and the field the library came from.
            auto fail = [&](const std::string& what) { throw ChainError(file + ": " + field + ": " + what); };
            if (!lib.Load(path)) fail("cannot load '" + path + "': " + lib.Error());
            void* object = nullptr;
            HRESULT hr = lib.DllGetQxCtrl(&object);
            if (QX_FAILED(hr) || !object) fail("DllGetQxCtrl answered " + Hex(static_cast<uint32_t>(hr)));
            auto* unknown = static_cast<IComUnknown*>(object);
            void* itf = nullptr;
            hr = unknown->QueryInterface(&IID_IQxCtrl, &itf);
            // The entry point's reference is given back whether or not the query succeeded; from
            // here on the one from QueryInterface keeps the control object alive.
            unknown->Release();
            if (QX_FAILED(hr) || !itf) fail("the control object does not answer IQxCtrl");
            // Stored before Connect is tried, so that Unload releases the object even if
            // connecting fails. connected and attached are set only after their steps succeed, and
            // Unload undoes exactly those.
            ctrl = static_cast<IQxCtrl*>(itf);
            hr = ctrl->Connect(host.Router());
            if (QX_FAILED(hr)) fail("Connect answered " + Hex(static_cast<uint32_t>(hr)));
            connected = true;
            // Attaching is optional: any answer but S_OK leaves attached false, and the load goes
            // on without an error.
            attached = ctrl->AttachRealtime(nullptr) == S_OK;
        }
        void Unload() noexcept {
            if (ctrl) {
                // The mirror image of Load: detach, disconnect, release, and only then unload the
                // library, whose code these calls run in. Cleared flags and pointer make another
                // call do nothing but unload again.
                if (attached) ctrl->DetachRealtime();
                if (connected) ctrl->Disconnect();
                ctrl->Release();
                ctrl = nullptr;
            }
            connected = attached = false;
            lib.Unload();
        }
    };

    // One state at a time down to INIT; a refused step is warned about.
    void Down(const Live& l) {
        // The state is read anew after each step, and shifting it right by one gives the next
        // lower state, so the loop relies on a state's value being twice that of the one below. An
        // object that answers success but stays where it is would loop forever, hence the second
        // test. State gives 0 when an object cannot answer, which also ends the loop.
        for (uint32_t s = State(l); s > QX_STATE_INIT; s = State(l)) {
            const uint32_t down = s >> 1;
            const HRESULT hr = l.com->QxSetObjState(down, ServerOf(l), nullptr);
            if (QX_FAILED(hr) || State(l) == s) {
                Warn(Who(l) + ": " + StateName(s) + " to " + StateName(down) + " answered " +
                     Hex(static_cast<uint32_t>(hr)));
                break;
            }
        }
    }

    // The external caller as the chain's task, in OP before any module
    // registers with it; the application side calls its cycle.
    void StartExternalCaller(ChainOutcome& outcome) {
        callers_.Load(c_.file, c_.callerLibrary, "task.external_caller", host_);
        callerSpec_.field = "task";
        callerSpec_.name = "caller";
        callerSpec_.id = c_.taskId;
        IQxBaseClassFactory* f = host_.server.ClassFactory(kExternalCallerClass);
        void* out = nullptr;
        const HRESULT hr = f ? f->CreateInstance(&kExternalCallerClass, &IID_IQxComObject, &out) : QX_E_NOTFOUND;
        // Noted apart from the failure itself, so the caller of RunChain can tell a class that is
        // not built yet from other creation errors.
        if (hr == E_NOTIMPL) outcome.notBuilt = true;
        if (QX_FAILED(hr) || !out)
            Fail("task.external_caller", "creating the external caller answered " + Hex(static_cast<uint32_t>(hr)) +
                                             Describe(hr));
        // Kept as a member before the checks that follow, so that Teardown brings the object down
        // and releases it if one of them throws.
        caller_ = static_cast<IQxComObject*>(out);
        const Live l{&callerSpec_, caller_};
        Check(l, caller_->SetObjectId(c_.taskId), "SetObjectId");
        Check(l, caller_->SetObjectName(callerSpec_.name.c_str()), "SetObjectName");
        // Written while the object is still in INIT, ahead of the steps up. It passes the 4 bytes
        // of cycleNs, the same value the host's own task is constructed with.
        Check(l, caller_->QxSetObjPara(kParaCycleTime, 4, &c_.cycleNs, 0), "writing its cycle time");
        for (uint32_t s : {QX_STATE_PREOP, QX_STATE_SAFEOP, QX_STATE_OP})
            Check(l, caller_->QxSetObjState(s, &host_.server, nullptr), std::string("going to ") + StateName(s));
        void* task = nullptr;
        Check(l, caller_->QueryInterface(&IID_IQxTask, &task), "the task interface");
        callerTask_ = static_cast<IQxRTimeTask*>(task);
    }
    struct LiveMapping {
        const MappingSpec* spec;
        IQxADI* from;
        IQxComObject* to;  // null: the producer
    };

    [[noreturn]] void Fail(const std::string& field, const std::string& what) const {
        throw ChainError(c_.file + ": " + field + ": " + what);
    }

    GUID FindClass(const ObjectSpec& o) {
        GUID id{};
        std::string error;
        // The second argument turns a class id into its name for the search and its messages. Both
        // come from the factories registered so far, which is why the library must be loaded
        // first.
        if (!FindClassIn(host_.server.ClassFactoriesRegistered(), [this](const GUID& g) { return ClassName(g); },
                         o.className, &id, &error))
            Fail(o.field + ".class", error);
        return id;
    }

    std::string ClassName(const GUID& id) const {
        IQxBaseClassFactory* f = host_.server.ClassFactory(id);
        const char* name = nullptr;
        // Falls back to the id as text when there is no factory or it gives no name, so messages
        // have something to show in either case.
        if (!f || QX_FAILED(f->GetClassName(&id, &name)) || !name) return GuidText(id);
        return name;
    }

    void Create(const ObjectSpec& o, const GUID& clsid, ChainOutcome& outcome) {
        IQxBaseClassFactory* f = host_.server.ClassFactory(clsid);
        void* out = nullptr;
        const HRESULT hr = f ? f->CreateInstance(&clsid, &IID_IQxComObject, &out) : QX_E_NOTFOUND;
        if (hr == E_NOTIMPL) {
            outcome.notBuilt = true;
            Fail(o.field + ".class",
                 ClassName(clsid) + " is not built into this library yet (creation answered E_NOTIMPL 0x80004001)");
        }
        if (QX_FAILED(hr) || !out)
            Fail(o.field + ".class", "creating " + ClassName(clsid) + " answered " + Hex(static_cast<uint32_t>(hr)));
        // live_.size() is read before the push, so it is the index this object is about to get:
        // the first one gets number 0. The ledger reports failures under that number and StepWho
        // looks it up again. servers_ is a deque, so the address taken here stays valid as more
        // are added.
        Live l{&o, static_cast<IQxComObject*>(out), clsid, &servers_.emplace_back(host_.server, views_, live_.size())};
        // Added before the checks, so an object that refuses its id or name is still released by
        // Teardown.
        live_.push_back(l);
        Check(l, l.com->SetObjectId(o.id), "SetObjectId");
        Check(l, l.com->SetObjectName(o.name.c_str()), "SetObjectName");
    }

    std::string Who(const Live& l) const { return l.spec->field + " '" + l.spec->name + "'"; }
    IQxComObjectServer* ServerOf(const Live& l) { return l.server ? l.server : &host_.server; }

    // An object of the chain with its id and class, or the task.
    std::string StepWho(size_t who) const {
        // Anything past the objects means the task; StepLedger::kTask, the largest size_t, falls
        // here.
        if (who >= live_.size()) return "task " + Hex(c_.taskId);
        const Live& l = live_[who];
        return Who(l) + " (" + Hex(l.spec->id) + ", " + ClassName(l.clsid) + ")";
    }
    void Tell(const StepLedger::Failure& f, const std::string& row, const std::string& what, ChainOutcome& outcome) {
        // Counts failing updates, not failing cycles: a row in which two modules fail adds 2. This
        // total is what makes RunChain answer exit code 3.
        ++outcome.failedSteps;
        for (Tally& t : tallies_) {
            if (t.who == f.who && t.hr == f.hr) {
                ++t.count;
                t.last = row;
                return;
            }
        }
        tallies_.push_back({f.who, f.hr, 1, row});
        Say(what + (f.who < live_.size() ? SetNote(live_[f.who], f.hr) : std::string()));
    }
    // A learned-data module whose set path leads nowhere says so where its
    // failure could come from the files: one more line, or nothing.
    std::string SetNote(const Live& l, HRESULT hr) const {
        // Only for these three answers is the path looked at; for others the note would point at
        // files that had no part in the failure. The result starts with a line break and an
        // indent, so callers append it as it is, also when it is empty.
        switch (static_cast<uint32_t>(hr)) {
            // Not 0xA2042013: a refused path is not what the module holds.
            case 0x80004005: case 0xA204300C: case 0xA2043008: break;
            default: return {};
        }
        const std::string note = LearnedSetNote(SetPathOf(l));
        return note.empty() ? note : "\n  " + note;
    }
    // The text an object holds in the set path parameter (other modules: a
    // text of their own, or none).
    std::string SetPathOf(const Live& l) const {
        char path[257] = {};
        // The length goes in as the room available and comes back as what was used. A larger
        // answer is refused, because the text would not lie within the buffer; the extra zeroed
        // byte keeps a full 256 characters terminated. strnlen cuts at the first NUL, so padding
        // behind the text is dropped.
        uint32_t length = 256;
        void* buffer = path;
        if (QX_FAILED(l.com->QxGetObjPara(kParaSetPath, &length, &buffer, 0)) || length > 256) return {};
        return std::string(path, strnlen(path, length));
    }
    void Say(const std::string& text) const {
        if (warn_) std::fprintf(warn_, "qxhost: %s\n", text.c_str());
    }

    void Check(const Live& l, HRESULT hr, const std::string& what) const {
        if (QX_FAILED(hr))
            throw ChainError(c_.file + ": " + Who(l) + ": " + what + " answered " + Hex(static_cast<uint32_t>(hr)) +
                             Describe(hr));
    }

    uint32_t State(const Live& l) const {
        uint32_t s = 0;
        // 0 stands for an object that gives no state. StateName shows it as a question mark, and
        // Down takes it as nothing left to do.
        return QX_SUCCEEDED(l.com->GetObjState(&s)) ? s : 0;
    }

    // One state step with the host log lines it produced, and the parameter
    // a failing initial list names.
    void Step(Live& l, uint32_t target, const std::vector<uint8_t>& list) {
        const uint32_t from = State(l);
        // The number of host log lines before the step marks where its own lines begin, so a
        // failure quotes only what the step produced. A successful step returns before any of this
        // text is built.
        const size_t linesBefore = host_.server.Lines().size();
        const auto* header = list.empty() ? nullptr : reinterpret_cast<const QxInitParaListHeader*>(list.data());
        const HRESULT hr = l.com->QxSetObjState(target, ServerOf(l), header);
        if (QX_SUCCEEDED(hr)) return;
        std::string log;
        uint64_t pid = 0;
        const std::vector<LogLine> lines = host_.server.Lines();
        for (size_t i = linesBefore; i < lines.size(); ++i) {
            log += "\n  host log: " + lines[i].text;
            // The search text is 8 characters long, and the number starts at its seventh. Taking
            // 10 characters from there gives 0x and eight hex digits, such as 0x02040001, which is
            // compared with the ids of the Init parameters to name the field that set it.
            const size_t at = lines[i].text.find("PID = 0x");
            if (at != std::string::npos && ParseUnsigned(lines[i].text.substr(at + 6, 10), &pid))
                for (const ParamSpec& p : l.spec->params)
                    if (p.id == pid && p.stage == Stage::Init) log += "\n  the failing parameter: " + p.field;
        }
        std::string message = c_.file + ": " + Who(l) + ": " + StateName(from) + " to " + StateName(target) +
                              " answered " + Hex(static_cast<uint32_t>(hr)) +
                              Describe(hr, LimitNote(hr, ClassName(l.clsid), static_cast<uint32_t>(pid))) + log +
                              SetNote(l, hr);
        throw ChainError(message);
    }

    void Write(const Live& l, Stage stage) const {
        for (const ParamSpec& p : l.spec->params) {
            if (p.stage != stage) continue;
            // Each value is sent as it was encoded, one call per parameter in configured order.
            // The first refusal ends the start, with the parameter's own field in the message.
            const HRESULT hr = l.com->QxSetObjPara(p.id, static_cast<uint32_t>(p.bytes.size()), p.bytes.data(), 0);
            if (QX_FAILED(hr))
                Fail(p.field, "writing parameter " + Hex(p.id) + " answered " + Hex(static_cast<uint32_t>(hr)) +
                                  Describe(hr, LimitNote(hr, ClassName(l.clsid), p.id)) + SetNote(l, hr));
        }
    }

    IQxUnknown* ObjectOf(uint32_t id) {
        if (id == c_.producerId) return static_cast<IQxComObject*>(&producer_);
        for (Live& l : live_)
            if (l.spec->id == id) return l.com;
        return nullptr;
    }

    IQxADI* Adi(uint32_t id, const std::string& field) {
        IQxUnknown* object = ObjectOf(id);
        void* out = nullptr;
        // The producer is asked the same way as a module, so reading needs no special case;
        // writing does, see Copy.
        if (!object || QX_FAILED(object->QueryInterface(&IID_IQxADI, &out)) || !out)
            Fail(field, "object " + Hex(id) + " has no data areas (IQxADI)");
        // The reference is stored at once, so Teardown gives it back even if a later mapping
        // fails. An object used by several mappings and outputs appears here once per use, with a
        // reference for each.
        adis_.push_back(static_cast<IQxADI*>(out));
        return adis_.back();
    }

    // Null means the producer and nothing else: Reader has refused ids that are neither the
    // producer's nor an object's, so the null at the end of the search is not reached for a
    // checked configuration.
    IQxComObject* Target(uint32_t id) {
        if (id == c_.producerId) return nullptr;
        for (Live& l : live_)
            if (l.spec->id == id) return l.com;
        return nullptr;
    }

    void Read(IQxADI* adi, const Place& at, uint32_t size, const std::string& field, std::vector<uint8_t>& buffer) {
        void* p = nullptr;
        // Asked anew for each read instead of keeping the pointer across cycles. The bytes are
        // copied out and the pointer given back at once, so nothing of the object stays held when
        // its next update runs. buffer is overwritten and takes exactly size bytes.
        const HRESULT hr = adi->GetImagePtr(size, at.offset, at.area, &p);
        if (QX_FAILED(hr) || !p)
            Fail(field, "reading " + std::to_string(size) + " bytes at area " + std::to_string(at.area) + " offset " +
                            std::to_string(at.offset) + " answered " + Hex(static_cast<uint32_t>(hr)) + Describe(hr));
        buffer.assign(static_cast<const uint8_t*>(p), static_cast<const uint8_t*>(p) + size);
        adi->ReleaseImagePtr(p);
    }

    // The host's copy between two data areas before the cycle; a module's
    // area is written through its encoded-address parameter.
    void Copy(const LiveMapping& m, const std::string& row, std::vector<uint8_t>& buffer) {
        Read(m.from, m.spec->from, m.spec->bytes, m.spec->field + ".from", buffer);
        if (!m.to) {
            // Writes the producer's memory directly, with no bounds test here; ProducerPlace has
            // already checked the place and the full length while the configuration was read.
            std::memcpy(producer_.Area(m.spec->to.area) + m.spec->to.offset, buffer.data(), buffer.size());
            return;
        }
        // Packs the place into a parameter number: bit 31 set, the area in bits 24 to 29, the
        // offset below. Area 1, offset 8 gives 0x81000008. The fields do not run into each other
        // because PlaceOf limits them to kMaxArea and kMaxOffset.
        const uint32_t address = 0x80000000u | (m.spec->to.area << 24) | m.spec->to.offset;
        const HRESULT hr = m.to->QxSetObjPara(address, m.spec->bytes, buffer.data(), 0);
        if (QX_FAILED(hr))
            Fail(m.spec->field + ".to", "writing " + std::to_string(m.spec->bytes) + " bytes at area " +
                                            std::to_string(m.spec->to.area) + " offset " +
                                            std::to_string(m.spec->to.offset) + " answered " +
                                            Hex(static_cast<uint32_t>(hr)) + Describe(hr) + " (" + row + ")");
    }

    void Warn(const std::string& text) const {
        if (warn_) std::fprintf(warn_, "qxhost: warning: %s\n", text.c_str());
    }

    const Config& c_;
    std::FILE* warn_;
    const UsedFiles& used_;
    TestHost host_;  // outlives the libraries and every object
    Loaded main_;
    Loaded callers_;  // the library of the external caller, when it is the task
    qxtest::Producer producer_;
    qxtest::Task task_;
    ObjectSpec callerSpec_;
    IQxComObject* caller_ = nullptr;
    IQxRTimeTask* callerTask_ = nullptr;
    bool producerAdded_ = false, taskAdded_ = false;
    std::vector<Live> live_;
    StepLedger ledger_;
    Views views_{ledger_};
    std::deque<ServerView> servers_;  // one per object, as long as the run
    std::vector<Tally> tallies_;
    std::vector<IQxADI*> adis_;  // one reference each
    std::vector<LiveMapping> mappings_;
    std::vector<IQxADI*> outputs_;
    size_t leftBlocks_ = 0;
};

}  // namespace

ChainOutcome RunChain(const ChainRunOptions& options, std::FILE* out, std::FILE* warn) noexcept {
    // Filled in as the run proceeds, so after a failure it still tells how far things got. No
    // exception leaves this function: each handler turns one into an exit code and a text.
    ChainOutcome outcome;
    try {
        Config config;
        config.file = options.configPath;
        // When the output is yet to be opened there is no stream to compare, so only the path is
        // judged now; Opened repeats the checks with the real place. Otherwise the rows go to the
        // stream given, and its device and inode are what counts.
        const UsedFiles used(options.outPath, options.openOutput ? nullptr : out);
        used.Add(options.configPath, "the configuration " + options.configPath);
        const auto in = OpenInput(options.configPath, options);
        if (!*in) throw ChainError(options.configPath + ": cannot open: " + std::strerror(errno));
        std::stringstream text;
        text << in->rdbuf();
        // Reads and checks everything, CSV included, before the output is opened below. A faulty
        // configuration thus leaves an existing output file as it was.
        Reader(config, options, used).Parse(text.str());

        outcome.inputRows = config.rowTimes.size();
        if (options.openOutput) {
            std::string error;
            std::string target;
            out = options.openOutput(&error, &target);
            if (!out && Stopped(options)) throw Stop();  // while it waited for a FIFO's reader
            if (!out) throw ChainError(error);
            used.Opened(target);
        }
        bool table = options.format == ChainRunOptions::Format::Table;
        // Auto picks the table when a person is likely to be looking, that is when the stream is a
        // terminal, and CSV for files and pipes.
        if (options.format == ChainRunOptions::Format::Auto) table = out && isatty(fileno(out));
        Printer printer(out, table, config);
        // Declared after config and used, which it refers to, so it is destroyed before them if an
        // exception leaves this block.
        Session session(config, warn, used);
        try {
            session.Start(outcome);
            session.Run(printer, options, outcome);
            if (outcome.failedSteps != 0) {
                // Exit code 3 means the chain ran to its end but some updates failed; 1 is a
                // configuration or run fault, 2 an argument that contradicts the configuration.
                // ArgumentError has to be caught ahead of ChainError, its base class, or it would
                // end as 1.
                outcome.exitCode = 3;
                outcome.error = std::to_string(outcome.failedSteps) + " failing steps in " +
                                std::to_string(outcome.rows) + " cycles";
            }
        } catch (const ArgumentError& e) {
            outcome.error = e.what();
            outcome.exitCode = 2;
        } catch (const ChainError& e) {
            outcome.error = e.what();
            outcome.exitCode = 1;
        }
        // The rows are out before the objects go down (a learned set is
        // saved then, which may take a while).
        if (!printer.Flush()) outcome.writeError = printer.Error();
        // Called by hand instead of being left to the destructor, because the block count and the
        // messages of the way down are read from the session right after it.
        session.Teardown();
        outcome.leftBlocks = session.LeftBlocks();
        // A module that named a loss (an error message with a text, such
        // as a learned set not saved) ran no clean chain.
        outcome.lossMessages = session.TellModuleMessages();
        // An earlier exit code and its text are kept, as they name the first cause; lossMessages
        // is reported in the outcome either way.
        if (outcome.exitCode == 0 && outcome.lossMessages != 0) {
            outcome.exitCode = 3;
            outcome.error = std::to_string(outcome.lossMessages) + " error messages of modules";
        }
    } catch (const Stop&) {
        // A stop before the first cycle is no error: the exit code and the error text stay as they
        // were. Once cycles run, the flag is handled inside Session::Run instead, which returns
        // normally.
        outcome.stopped = true;
    } catch (const ArgumentError& e) {
        outcome.error = e.what();
        outcome.exitCode = 2;
    } catch (const ChainError& e) {
        outcome.error = e.what();
        outcome.exitCode = 1;
    } catch (const std::exception& e) {
        outcome.error = std::string("qxhost run: ") + e.what();
        outcome.exitCode = 1;
    } catch (...) {
        outcome.error = "qxhost run: unexpected failure";
        outcome.exitCode = 1;
    }
    return outcome;
}

}  // namespace qxtest
