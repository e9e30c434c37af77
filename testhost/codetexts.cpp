/*
 * Turns result codes into readable text and explains what is wrong with a learned-data file set on
 * disk. CodeMeaning and LimitNote search two constant tables, and Describe joins a code's text
 * with a caller's note into a suffix for a message. LearnedSetOnDisk maps a configured set path to
 * a file path, and LearnedSetNote builds on it to check the folder, the free room and then the
 * three files, giving the first problem it meets. An empty string means there is nothing to say.
 * No results are kept: the environment, working folder and file system are asked anew when needed.
 */
#include "testhost/codetexts.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "testhost/outputfile.h"

namespace qxtest {
namespace {

// Each text covers every reason the libraries answer its code for, not only
// the one its name suggests.
struct CodeText {
    // Stored in the form WithoutRecord produces: a 0x9811 code with anything but 0 in bits 12 to
    // 15 would never be matched.
    uint32_t code;
    const char* text;
};
// Searched from the top, and the first match wins, so a second row for the same code would never
// show. The rows are not in ascending order (0x98510100 comes after 0xA2043016), which rules out a
// binary search.
constexpr CodeText kTexts[] = {
    {0x80004001, "E_NOTIMPL: not implemented"},
    {0x80004003, "E_POINTER: a null pointer"},
    {0x80004005, "E_FAIL: unspecified failure, e.g. a file that cannot be opened or made"},
    {0x8007000E, "E_OUTOFMEMORY: out of memory"},
    {0x80070057, "E_INVALIDARG: an argument out of range"},
    {0x98110702, "parameter context not 0"},
    {0x98110703, "unknown parameter id, or an address without bit 31"},
    {0x98110704, "OP entered while users of the previous OP period are still inside"},
    {0x98110705, "wrong length or size, a buffer too small, or an access past the end of an area"},
    {0x98110706, "offset outside the area, or a parameter with no data yet"},
    {0x98110709, "not supported"},
    {0x9811070A, "no memory for a parameter copy"},
    {0x9811070B, "no such data area, or an offset beyond it"},
    {0x9811070C, "object not found"},
    {0x98110712, "wrong state (e.g. an input link already bound, or not in OP)"},
    {0x9811071A, "unknown interface id"},
    {0x9811071C, "unknown class id"},
    {0xA2041001, "no memory for a channel-sized area, or the area would pass 4 GiB"},
    {0xA2041009, "a size in the data-area size list (0x0300002A) does not match what the module needs"},
    {0xA204100B, "the data-area size list (0x0300002A) lacks the entries the module expects"},
    {0xA204100C, "channel count 0, too few, or too many for the module"},
    {0xA2042001, "out of memory, or a size beyond what the module can address"},
    {0xA2042002, "a required configuration argument is missing"},
    {0xA2042003, "type code outside 1..15"},
    {0xA2042004, "count mode outside its range"},
    {0xA2042005, "integration mode outside its range"},
    {0xA2042006, "histogram mode outside its range"},
    {0xA2042007, "comparison operator outside 1..6"},
    {0xA2042008, "teach mode outside 1..3 (taught path cannot be copied)"},
    {0xA2042009, "logic operator outside its range"},
    {0xA204200A, "math operator outside its range"},
    {0xA204200B, "start mode outside its range"},
    {0xA204200C, "degenerate or not finite figure, or minimum not below maximum"},
    {0xA204200D, "window, size or count 0, above the module's limit, or not matching"},
    {0xA204200E, "period or sample rate not positive"},
    {0xA204200F, "interval 0, too short, too long, or not a whole multiple"},
    {0xA2042010, "module-specific configuration value 0 or out of range"},
    {0xA2042011, "window, factor or count 0 or above the module's limit"},
    {0xA2042012, "histogram of 0 bins or larger than its limit"},
    {0xA2042013,
     "learned-data file path not usable: its length outside 8..248, not ending in .tas, outside the "
     "learned-data root, or a link; or a learned-data root of 200 characters or more (QX_LEARNED_DATA_ROOT)"},
    {0xA2042014, "a further file setting is 0"},
    {0xA2042015, "a further file setting is 0"},
    {0xA2042016, "band mode outside its range"},
    {0xA2042017, "modulo length or window count 0, or array length not matching"},
    {0xA2042018, "timer mode outside 1..3"},
    {0xA2042019, "time-clock setting invalid"},
    {0xA204201B, "string mode outside 1..3"},
    {0xA204201C, "gate mode outside 1..5"},
    {0xA204201F, "array lengths do not agree, or an array of 0"},
    {0xA2042020, "too few inputs or sections"},
    {0xA2042021, "values not ascending"},
    {0xA2042022, "working memory not initialised"},
    {0xA2042024, "invalid value"},
    {0xA2042025, "mode outside 1..2"},
    {0xA2042026, "clustering mode outside its range, or not the one the call needs"},
    {0xA2042027, "correlation setting outside 1..5"},
    {0xA2042028, "mode outside 1..3"},
    {0xA2042029, "signal kind outside 1..5"},
    {0xA2043001, "algorithm step failed, or no memory for a learned-data description"},
    {0xA2043002, "null argument"},
    {0xA2043003, "input range empty, of the wrong length, or beyond a data file"},
    {0xA2043004, "output buffer or record of the wrong length"},
    {0xA2043005, "division by zero"},
    {0xA2043006, "time stamp 0"},
    {0xA2043007, "a module is not configured"},
    {0xA2043008, "no result block, or the learned-data set not ready"},
    {0xA2043009, "method called while registered with a task"},
    {0xA204300A, "index beyond the filled part of a buffer"},
    {0xA204300C,
     "learned-data file wrong, short or not matching its set, a read or write cut short, or no usable taught set"},
    {0xA204300D, "time stamp not after the one before"},
    {0xA2043010, "channel number outside 1..count (inputs)"},
    {0xA2043011, "type code not supported for this value"},
    {0xA2043012, "units do not match"},
    {0xA2043013, "channel number outside 1..count (outputs)"},
    {0xA2043014, "algorithm state invalid, or no output buffer"},
    {0xA2043016, "input value is not a number"},
    {0x98510100, "algorithm-library failure"},
    {0x98510110, "algorithm object not initialised"},
    {0x98511800, "an argument is not a number"},
    {0x98512032, "an output range longer than the result allows"},
    {0x98512033, "an output range not of the required length"},
};

// The bounds a module checks a parameter against, where a text alone cannot
// say them.
struct Limit {
    const char* className;  // without the library
    // The parameter is part of the key because the same code can stand for different limits on
    // different parameters.
    uint32_t paramId;
    uint32_t code;
    const char* note;
};
// A row applies only if class, parameter and code all match. A limit that depends on several
// parameters needs a row for each of them, as the three for CQxOrvHistogram_1Ch, because any of
// them may be the one that was refused.
constexpr Limit kLimits[] = {
    {"CQxOrvStandardDeviation", 0x02040301, 0xA204200D,
     "a window is 1 to 536870911 in mode 1, a moving window, and at least 1 in mode 2"},
    {"CQxOrvMovingAvg_1Ch", 0x02040172, 0xA204200D, "the window is 1 to 536870911"},
    {"CQxOrvSlopeAnalysis_1Ch", 0x02040172, 0xA204200D, "the window is 1 to 536870910"},
    {"CQxORV_WtTurbulence_1Ch", 0x02040172, 0xA2042011, "the block length is 1 to 2147483647"},
    {"CQxOrvSequentialKMeans", 0x02040202, 0xA2042011, "the number of clusters is 1 to 1000"},
    {"CQxOrvHistogram_1Ch", 0x02040201, 0xA2042012, "the number of bins is 1 to 536870909"},
    {"CQxOrvHistogram_1Ch", 0x02040176, 0xA2042012, "the number of bins is 1 to 536870909"},
    {"CQxOrvHistogram_1Ch", 0x02040177, 0xA2042012, "the number of bins is 1 to 536870909"},
    {"CQxOrvStateHistogram_1Ch", 0x02040176, 0xA2042012, "maximum - minimum is at most 536870908"},
    {"CQxOrvStateHistogram_1Ch", 0x02040177, 0xA2042012, "maximum - minimum is at most 536870908"},
};

// Clears bits 12 to 15, but only in codes that begin with 0x9811: 0x98113706 becomes 0x98110706
// and finds its text. In other codes that digit tells entries apart, as in 0xA2042001 and
// 0xA2043001, so it has to stay.
uint32_t WithoutRecord(HRESULT hr) {
    uint32_t code = static_cast<uint32_t>(hr);
    if ((code & 0xFFFF0000u) == 0x98110000u && (code & 0xF000u) != 0) code &= ~0xF000u;
    return code;
}

// A variable that is unset and one that is set but empty give the same result, which the callers
// take to mean the working folder.
std::string Root() {
    const char* env = std::getenv("QX_LEARNED_DATA_ROOT");
    return env ? env : "";
}

// The set path as the modules map it: the boot folder onto the root, a
// relative path under the root, an absolute one as it is.
std::string OnDisk(std::string path) {
    // Done first, so that the prefix comparison and the test for a leading slash need to know only
    // one separator.
    for (char& c : path)
        if (c == '\\') c = '/';
    static constexpr char kBoot[] = "c:/quexal/3.1/boot/";
    // sizeof counts the closing NUL, so the prefix is one character shorter. The length test comes
    // before the loop because the loop reads path at each index of kBoot.
    bool boot = path.size() >= sizeof kBoot - 1;
    // Folds only the letters A to Z of the path, independent of the locale; kBoot itself therefore
    // has to stay in lower case. The loop ends at the first difference or at the NUL of kBoot.
    for (size_t i = 0; boot && kBoot[i]; ++i)
        boot = (path[i] >= 'A' && path[i] <= 'Z' ? path[i] - 'A' + 'a' : path[i]) == kBoot[i];
    // With the root /data, "C:\Quexal\3.1\Boot\sets\a.tas" is cut to "sets/a.tas" here and becomes
    // "/data/sets/a.tas" below.
    if (boot) path.erase(0, sizeof kBoot - 1);
    if (!path.empty() && path[0] == '/') return path;
    std::string root = Root();
    if (root.empty()) {
        char cwd[4096];
        // Without a working folder the relative path is still usable, since the system resolves it
        // by itself.
        if (!::getcwd(cwd, sizeof cwd)) return path;
        root = cwd;
    }
    // root cannot be empty here, so back() is valid; the slash is added only if the root does not
    // end in one.
    return root + (root.back() == '/' ? "" : "/") + path;
}

// The partial set is written beside the final one: a copy of each final file
// that exists (use previous), at least a block each. "" when the folder has
// room for that, else what it lacks.
std::string NoRoom(const std::string& folder, const std::string& stem) {
    struct statvfs fs;
    // If the file system cannot be asked, no lack of room is claimed. The test for 0 also protects
    // the division below.
    if (::statvfs(folder.c_str(), &fs) != 0 || fs.f_frsize == 0) return {};
    // Root may use the blocks kept for it.
    const bool root = ::geteuid() == 0;
    const uint64_t blocks = root ? fs.f_bfree : fs.f_bavail;
    const uint64_t files = root ? fs.f_ffree : fs.f_favail;
    uint64_t need = 0;
    for (const char* ext : {".tas", ".tay", ".tad"}) {
        struct stat st;
        const uint64_t size = ::stat((stem + ext).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
        // Counted in units of f_frsize, like the free blocks. With 4096-byte blocks a missing or
        // empty file needs 1 and one of 5000 bytes needs 2; an exact 4096 also counts as 2, so the
        // estimate errs on the high side.
        need += size / fs.f_frsize + 1;
    }
    // Three new files need three entries. A total of 0 means the file system gives no count, and
    // its free number says nothing then.
    const bool fewEntries = fs.f_files != 0 && files < 3;  // some file systems count none
    if (blocks >= need && !fewEntries) return {};
    // No call has failed at this point, so the error text is taken from ENOSPC directly and not
    // from errno. File entries are mentioned only if they are what runs short.
    return "no room in " + folder + " for the partial set (" + std::strerror(ENOSPC) + ": " +
           std::to_string(blocks * fs.f_frsize) + " bytes" +
           (fewEntries ? " and " + std::to_string(files) + " file entries" : "") + " free)";
}

}  // namespace

// An unknown code gives an empty string, which Describe leaves out.
std::string CodeMeaning(HRESULT hr) {
    const uint32_t code = WithoutRecord(hr);
    for (const CodeText& t : kTexts)
        if (t.code == code) return t.text;
    return {};
}

// Compares the code as it stands, without WithoutRecord; that makes no difference while every row
// of kLimits holds a 0xA204 code, which WithoutRecord leaves alone.
std::string LimitNote(HRESULT hr, const std::string& className, uint32_t paramId) {
    // Accepts the host's "Library!Class" as well as the bare class name, since the table holds
    // only the latter.
    const size_t bang = className.find('!');
    const std::string name = bang == std::string::npos ? className : className.substr(bang + 1);
    for (const Limit& l : kLimits)
        if (l.code == static_cast<uint32_t>(hr) && l.paramId == paramId && name == l.className) return l.note;
    return {};
}

std::string Describe(HRESULT hr, const std::string& note) {
    const std::string text = CodeMeaning(hr);
    if (text.empty() && note.empty()) return {};
    // Starts with a blank so that it can be appended straight to a message. Code 0x98110709 with
    // the note "x" gives " (not supported; x)"; with only one of the two parts there is no
    // semicolon.
    return " (" + text + (text.empty() || note.empty() ? "" : "; ") + note + ")";
}

std::string LearnedSetOnDisk(const std::string& setPath) {
    // Needs at least one character before the ending, and the length test keeps size() - 4 from
    // wrapping on shorter text. The ending is compared case by case, so ".TAS" gives an empty
    // result.
    if (setPath.size() < 5 || setPath.compare(setPath.size() - 4, 4, ".tas") != 0) return {};
    return OnDisk(setPath);
}

std::string LearnedSetNote(const std::string& setPath) {
    const std::string tas = LearnedSetOnDisk(setPath);
    if (tas.empty()) return {};
    // Cutting four characters is valid because LearnedSetOnDisk lets only paths ending in .tas
    // through.
    const std::string stem = tas.substr(0, tas.size() - 4);
    const std::string root = Root();
    // Added to each message, because the same relative path means another file under another root.
    const std::string where = root.empty()
                                  ? "the learned-data root is the working folder (QX_LEARNED_DATA_ROOT is not set)"
                                  : "the learned-data root is QX_LEARNED_DATA_ROOT=" + root;
    struct stat st;
    const std::string folder = FolderOf(tas);
    if (::stat(folder.c_str(), &st) != 0) {
        // Saved before the message is put together, since building strings and other calls may
        // change errno.
        const int error = errno;
        return "its learned set " + tas + ": the folder " + folder + ": " + std::strerror(error) + "; " + where;
    }
    if (!S_ISDIR(st.st_mode)) return "its learned set " + tas + ": " + folder + " is not a folder; " + where;
    // Comes before the search for missing files, so a full disk is reported even if the whole set
    // is there: writing a new set needs room beside the old one.
    if (const std::string room = NoRoom(folder, stem); !room.empty())
        return "its learned set " + tas + ": " + room + "; " + where;
    std::vector<std::string> missing;
    int error = 0;
    for (const char* ext : {".tas", ".tay", ".tad"}) {
        if (::stat((stem + ext).c_str(), &st) == 0) continue;
        // Holds the reason for the last missing file only; the message gives that one for all of
        // them.
        error = errno;
        missing.push_back(ext);
    }
    // Folder, room and files are all in order, so the set gives no explanation for a failure.
    if (missing.empty()) return {};
    std::string list;
    // Two names come out as ".tay and .tad". The form with a comma would need three, and then the
    // next statement uses a fixed phrase instead.
    for (size_t i = 0; i < missing.size(); ++i)
        list += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
    const std::string what = missing.size() == 3 ? "all three files are missing" : list + " missing";
    return "its learned set " + stem + ".tas, .tay, .tad: " + what + " (" + std::strerror(error) + "); " + where;
}

}  // namespace qxtest
