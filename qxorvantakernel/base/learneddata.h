// Learned-data sets: what a learning module keeps across restarts, as three
// files sharing one base name.
//   ".tas" symbolic file: one symbol and one data type, with its own MD5 digest;
//   ".tay" data file: a 40-byte header, then the values as doubles;
//   ".tad" description file: compact JSON (source, layout, sizes, teach data).
// A set is written under ".partial." names and then renamed over the final
// names, so a reader never sees a half-written set; a commit record makes the
// three renames one (see FileSyncReplace). No file handle outlives a call
// but those of a phase that writes a set (SetPhase); what a load checked is
// told by the files' identity and the data file's save time (SetHold); the
// data file is read and written in runs, never whole.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "framework/qxhost.h"
#include "framework/qxmem.h"
#include "qxorvantakernel/base/learneddatapaths.h"

namespace QxOrvantaKernelFileIo {

static_assert(std::endian::native == std::endian::little, "the file images are little-endian");

// ---------------------------------------------------------------------------
// File layouts
// ---------------------------------------------------------------------------
#pragma pack(push, 2)
struct SymbolicHeader {
    uint16_t format;        // 3
    uint16_t headerLength;  // 64
    uint32_t symbolCount;
    uint32_t symbolBytes;
    uint32_t typeCount;
    uint32_t typeBytes;
    uint32_t reserved20;    // readers refuse anything but 0
    uint8_t reserved24[24];
    uint8_t digest[16];     // MD5 of the whole file taken while these bytes are 0
};
struct SymbolHead {
    uint32_t entryLength;
    uint32_t indexGroup;
    uint32_t indexOffset;
    uint32_t size;
    uint32_t dataType;
    uint16_t flags;
    uint16_t reserved;
    uint16_t nameLength;
    uint16_t typeLength;
    uint16_t commentLength;
};
struct TypeHead {
    uint32_t entryLength;
    uint32_t version;
    uint32_t reserved8;
    uint32_t reserved12;
    uint32_t size;
    uint32_t offset;
    uint32_t dataType;
    uint32_t flags;
    uint16_t nameLength;
    uint16_t typeLength;
    uint16_t commentLength;
    uint16_t arrayDimensions;
    uint16_t subItems;
};
#pragma pack(pop)
struct DataHeader {
    uint16_t format;        // 1
    uint8_t headerLength;   // 32
    uint8_t elementSize;    // 8
    uint32_t recordSize;    // 8: distance between two indexes
    uint32_t cycleTime;
    uint16_t version;       // 1
    uint16_t reserved;      // readers refuse anything but 0
    uint8_t layout[16];     // digest of the symbolic file of the set
    uint64_t saveTime;      // FILETIME of the last save
};
static_assert(sizeof(SymbolicHeader) == 64 && sizeof(SymbolHead) == 30 && sizeof(TypeHead) == 42);
static_assert(sizeof(DataHeader) == 40 && offsetof(DataHeader, saveTime) == 32);

constexpr uint32_t kSymbolDataTypeDouble = 5;  // the symbolic file's own numbering
constexpr uint16_t kSymbolFlagTypeId = 0x0008;
constexpr uint32_t kTypeFlags = 0x81;
constexpr uint32_t kDataHeaderBytes = 40;
constexpr uint64_t kDataOffsetLimit = uint64_t(1) << 31;  // values live below 2 GiB
constexpr uint32_t kDescriptionLimit = 2000;
constexpr const char* kDescriptionSource = "Orvanta PLC Lib";
constexpr const char* kLrealTypeName = "LREAL";
constexpr GUID kLrealTypeId = {0x18071995, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0x0E}};
// FILETIME of a system time (ns since 2000-01-01).
constexpr uint64_t ToFileTime(uint64_t systemNs) { return systemNs / 100 + 125911584000000000ull; }

// Identifier text "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x" (36 characters).
void GuidToText(const GUID& id, char out[37]) noexcept;
// Fields the text does not supply stay 0; null reads as all zero.
GUID GuidFromText(const char* text) noexcept;

// The file calls of the sets as a hook sees them: tests fail any of them.
enum class FileCall : uint8_t { Open, Read, Write, Sync, Rename, Remove, Status, Truncate, Lock };
// A hook answers 0 to let the call run, an errno value to fail it with that
// error, or kFileCallShort to let a read or write move only part of its bytes.
constexpr int kFileCallShort = -1;
using FileCallHook = int (*)(FileCall call, const char* path) noexcept;
// For tests; null takes the hook away.
void SetFileCallHook(FileCallHook hook) noexcept;
// Whether a failed read with this system error leaves the set as good as not
// there: 0 (the files' content was refused), no such file, or a link in a
// set file's place. Any other error (I/O, descriptors, memory, permission)
// may pass: such a set is neither used nor taught over.
bool SetMissingOrRefused(int error) noexcept;

// Allocator policy of the file classes: the framework allocator.
struct FrameworkAllocator {
    static void* Alloc(size_t size) noexcept { return MemAlloc(size); }
    static void Free(void* block) noexcept { MemFree(block); }
};

// A text read from a file. Always terminated. Up to kRoom characters (all
// a writer of sets writes) live in the object; a longer one is taken from
// the framework allocator where the caller lets it.
class FileText {
public:
    static constexpr size_t kRoom = 255;
    FileText() = default;
    ~FileText() { Clear(); }
    FileText(const FileText&) = delete;
    FileText& operator=(const FileText&) = delete;
    // False when no memory is left (the text is then empty).
    bool Assign(const char* text, size_t length, bool mayAllocate = true) noexcept;
    // Room for length characters (zero-filled, terminated); null without memory.
    char* Reserve(size_t length, bool mayAllocate = true) noexcept;
    void Clear() noexcept;
    const char* c_str() const noexcept { return text_ ? text_ : ""; }
    size_t size() const noexcept { return length_; }
    // Exact comparison, embedded zero bytes included.
    bool Equals(const char* text) const noexcept;

private:
    char* text_ = nullptr;
    size_t length_ = 0;
    char room_[kRoom + 1] = {};
};

// ---------------------------------------------------------------------------
// Names of a set
// ---------------------------------------------------------------------------
// Replaces the final ".tay", ".tad" or ".tas" of path by ".partial.tay" and so
// on, into a new heap text (the previous *text is freed first). Only the final
// extension counts, so a folder named like an extension keeps its name.
// 0xA2042013 for a length outside 8..248 or no such extension; 0xA2042001 no memory.
HRESULT MakePartialFileName(char** text, const char* path) noexcept;
// 0 when path can name a set: 8..248 characters, ending in ".tas"; else 0xA2042013.
HRESULT CheckSetPath(const char* path) noexcept;
// Copy of a set path with its final ".tas" replaced by extension (".tay" or ".tad").
HRESULT MakeSetFileName(char** text, const char* path, const char* extension) noexcept;
// Frees a text made by the functions above and clears the pointer.
void FreeFileName(char** text) noexcept;

// The six names of a set made from its configured symbolic path.
struct SetNames {
    char* symbolic = nullptr;
    char* data = nullptr;
    char* description = nullptr;
    char* partialSymbolic = nullptr;
    char* partialData = nullptr;
    char* partialDescription = nullptr;
    char* commit = nullptr;  // the commit record ("<stem>.commit"; see FileSyncReplace)
    char* partialCommit = nullptr;  // where the record is written before it is renamed to commit

    SetNames() = default;
    ~SetNames() { Clear(); }
    SetNames(const SetNames&) = delete;
    SetNames& operator=(const SetNames&) = delete;
    // On failure every name is cleared.
    HRESULT Make(const char* symbolicPath) noexcept;
    // The configured text is checked as written (CheckSetPath); the names are
    // made from where it lies (ResolveLearnedDataPath), which may be longer
    // than 248 characters. A name that exists as a link answers 0xA2042013.
    // On failure every name is cleared.
    HRESULT MakeResolved(const char* configuredPath) noexcept;
    void Clear() noexcept;
    bool Made() const noexcept { return symbolic != nullptr; }
    // Removes the partial files and a record left unrenamed, failures ignored.
    void RemovePartials() const noexcept;
};

// ---------------------------------------------------------------------------
// File objects
// ---------------------------------------------------------------------------
// What FileIoBase::held says: open the name, or a file held as not there.
constexpr int kHeldNone = -1;
constexpr int kHeldMissing = -2;

// Room for a file system's handle of a file (the system's largest).
constexpr uint32_t kFileHandleRoom = 128;

// Which file a name led to when a load checked it: a reader that is given
// it reads the name only while it still leads to that very file, unchanged
// (device, inode, size, modification and change times), and fails with
// ESTALE once a save replaced it; a file that was not there stays so
// (ENOENT). A new file may repeat all of them (an inode number freed is
// given to the next file, and file times may be whole seconds), whoever
// made it: each file is told by its file system's handle too, whose
// generation a new file does not repeat (where the file system gives
// handles). A file written anew in place keeps its handle: its change time
// cannot be set back, and a data file's save time (stamped) is later with
// every save (LearnedSetWriter).
struct FileIdentity {
    bool there = false;
    uint64_t device = 0, inode = 0, size = 0;
    int64_t seconds = 0, nanoseconds = 0;
    int64_t changeSeconds = 0, changeNanoseconds = 0;
    uint32_t handleBytes = 0;  // 0: the file system gives no handle
    int32_t handleType = 0;
    uint8_t handle[kFileHandleRoom] = {};
    bool stamped = false;
    uint8_t stampBytes = 0;  // how many of the stamp's 8 bytes the file holds
    uint64_t stamp = 0;
};

class FileIoBase {
public:
    explicit FileIoBase(uint8_t readyAtStart = 1) noexcept : ready(readyAtStart) {}
    virtual ~FileIoBase() = default;
    FileIoBase(const FileIoBase&) = delete;
    FileIoBase& operator=(const FileIoBase&) = delete;

    uint8_t constructed = 1;
    uint8_t ready;  // operations answer 0xA2043007 while it is 0
    void* owner = nullptr;                       // the module that embeds the object
    const int16_t* ownerMessageLevel = nullptr;  // that module's message level
    // The system's error of the last operation's failure (ENOMEM where memory
    // ran out); 0 when it succeeded or failed on the file's content.
    int error = 0;
    // The writers write into the file of a phase (SetPhase::Held), and a
    // reader given one reads it; with kHeldNone they open the name they are
    // given. A reader given an identity (SetHold::Of) reads only that file.
    int held = kHeldNone;
    const FileIdentity* identity = nullptr;
    // A read on a cyclic road takes no memory: a text longer than a
    // FileText holds, or a description that needs more than the reader's
    // room to parse, fails as memory that ran out (ENOMEM).
    bool heapless = false;
};

// Whether a file of this owner may decide anything about a set here: the
// running user's own, or root's.
bool OwnedHere(uint32_t uid) noexcept;

class SetPhase;

// What a commit record holds, and all it holds: a file at the record's name
// with anything else (a prefix of it aside) is no record and decides nothing.
inline constexpr char kCommitRecordText[] = "the partial files of this set replace its final files\n";
// The longest a settler waits for the record's lock.
constexpr int kRecordLockWaitSeconds = 5;
// Why a step that met a commit it could not complete (Settle) failed.
inline constexpr char kUnsettledWhy[] = "a commit found beside the set cannot be completed now";

// Moves partial files over final ones. Each move is one rename of a partial
// file that was checked whole and synced, so a crash or a bad partial file
// never costs the last good final file. A set's three moves are made one by
// a commit record: written and synced under a name of its own once the
// three partial files are whole on disk, then renamed to the record's name,
// removed once all three are moved, and held locked by its writer from
// before it is written until then. Whoever finds a whole record
// (the next load, the next start of a set, another process) completes the
// moves first, so a set is always old or new, never mixed; a record cut
// short before it was whole decided nothing and is removed.
class FileSyncReplace : public FileIoBase {
public:
    // 0x80004005 when the partial file is missing, incomplete or the rename
    // fails; the final file is then untouched.
    HRESULT Replace(const char* partialPath, const char* finalPath) noexcept;
    // Settles a commit found at the start, checks and syncs all three
    // partial files, writes the commit record, then moves them in the order
    // description, symbolic, data. A failed check moves nothing; a file at
    // the record's name that is no record is never written over (0x80004005).
    // *decided (when given) tells whether the record was written whole: from
    // then on the partial files belong to the commit and only Settle may move
    // them; a failure before leaves the final set as it was.
    // With a phase, the partial files checked and the record written are
    // the phase's own (a partial name that no longer leads to its file is a
    // save that can never succeed: occupied).
    HRESULT ReplaceSet(const SetNames& names, bool* decided = nullptr, const SetPhase* phase = nullptr) noexcept;
    // The last ReplaceSet found something that is no record at the record's
    // name, or a partial name not leading to the phase's file: no save of the
    // set succeeds while it stands there. `why` says which.
    bool occupied = false;
    const char* why = "";
    // Completes a commit whose whole record stands beside the set: the
    // partial files still there are moved over the final ones, then the
    // record goes, all under the record's lock (one settler at a time).
    // 0 also when there is no record (or nothing a save writes stands
    // there), and when the record found was completed by its holder while
    // this one waited for its lock (a record written since is left to the
    // next Settle); 0x80004005 when a step fails or the lock cannot be had
    // within kRecordLockWaitSeconds (the record stays, and the next Settle
    // goes on from there), errno the system's reason.
    static HRESULT Settle(const SetNames& names) noexcept;
    // Whether a commit record stands beside the set, whole or being written:
    // 0 with *there set, or 0x80004005 when that cannot be told now.
    static HRESULT RecordThere(const SetNames& names, bool* there) noexcept;
    // Whether the record's name still leads to the file (device, inode) a
    // save wrote its record in: false once that record is gone (its commit
    // completed), also where a later save's record stands there now.
    static bool RecordStands(const SetNames& names, uint64_t device, uint64_t inode) noexcept;
    // Whether a partial file is complete, judged by its final extension:
    // ".tas" size and digest, ".tay" header and whole records, ".tad" a full
    // description; other names only have to exist. 0 or 0x80004005.
    static HRESULT CheckComplete(const char* path) noexcept;
};

// The partial files of one phase of a set (description 0, symbolic 1, data
// 2, the commit record's own name 3), made by the phase, never taken over
// from whatever stood there, and held open from its start to its end: the
// record's file is locked (flock) all that time, so a set has one writer at
// a time, in this process and in any other, and the phase writes only into
// files of its own. The record's block is taken at the start, so that a
// full disk still leaves room for it. A fork child's copy of a phase is no
// phase of the child's: its descriptors are the parent's files and the
// parent's lock, which the child only closes; the parent keeps the set,
// and the save it owes, also once its phase ended.
class SetPhase {
public:
    SetPhase() = default;
    ~SetPhase() { End(); }
    SetPhase(const SetPhase&) = delete;
    SetPhase& operator=(const SetPhase&) = delete;
    // Ends a phase held, takes the set, settles a commit found (Settle),
    // removes what a phase that ended unsaved left, and makes the four
    // files. 0, or 0x80004005 with `error` (EBUSY: another phase holds the
    // set; EPERM: a file of another user stands at a partial name, which
    // may have been planted there) and `why` in words; 0xA204300C when the
    // record's room cannot be taken (a full disk).
    HRESULT Begin(const SetNames& names) noexcept;
    // The files closed (the set free for the next writer); the record's
    // file of a phase that did not save goes with them, the partial files
    // stay for the next phase to remove. A copy's descriptors are closed,
    // and nothing else is done.
    void End() noexcept;
    // A phase this process began holds the set.
    bool Active() const noexcept { return m_fd[3] >= 0 && Mine(); }
    // The last phase begun, held or ended with its save still owed, is one
    // of the process this one was forked from: its files and its save are
    // that process's.
    bool Copied() const noexcept { return m_generation != 0 && !Mine(); }
    // What a writer of file i is to write (FileIoBase::held).
    int Held(int i) const noexcept { return Active() && m_fd[i] >= 0 ? m_fd[i] : kHeldNone; }
    // Whether the partial name still leads to the phase's file i.
    bool Named(const SetNames& names, int i) const noexcept;
    // The record's file of the phase (its device and inode); false without one.
    bool RecordFile(uint64_t* device, uint64_t* inode) const noexcept;

    int error = 0;
    const char* why = "";

private:
    // The one check of the process generation: this process began the last phase.
    bool Mine() const noexcept;

    int m_fd[4] = {-1, -1, -1, -1};
    uint32_t m_generation = 0;  // of the process that began the last phase, kept past its end
    char m_record[kResolvedPathCapacity] = {};  // the record file's name
};

// The final files of a set as they are at one moment, told by their
// identity, so that a load can tell afterwards whether what it read is one
// save's set: it takes them, reads them (each read checks the file is still
// the one taken), and reads again unless the set is Unchanged. Whatever is
// read of the set later is read under the same identities. No file is held
// open between two calls.
class SetHold {
public:
    // 0 (a file that is not there is taken as missing), or 0x80004005 when a
    // file cannot be opened (`error` says why: a link, I/O, descriptors) or
    // is another user's (EPERM: it may have been planted).
    HRESULT Take(const SetNames& names) noexcept;
    // No commit record stands (whole or being written), and each name still
    // leads to the file taken, unchanged, or is still missing. The data
    // file, moved last by every save while its record stands, is told by
    // its save time too: then no save replaced any of the three since.
    bool Unchanged(const SetNames& names) noexcept;
    // Each name still leads to the file taken, unchanged, or is still
    // missing, whatever record stands: a hold once found Unchanged is then
    // still one save's set, whole (a save moves nothing before its record
    // stands, and its data file last).
    bool Unmoved(const SetNames& names) const noexcept;
    // File i taken is no longer what its name leads to.
    bool Changed(const SetNames& names, int i) const noexcept;
    void Release() noexcept { *this = SetHold{}; }
    // What a reader of file i (description 0, symbolic 1, data 2) is given
    // (FileIoBase::identity).
    const FileIdentity* Of(int i) const noexcept { return &m_id[i]; }

    int error = 0;

private:
    FileIdentity m_id[3];  // description, symbolic, data
};

template <class T = double, class Allocator = FrameworkAllocator>
class FileSyncWriteSymbolic : public FileIoBase {
    static_assert(std::is_same_v<T, double>, "sets hold doubles");

public:
    FileSyncWriteSymbolic() noexcept;
    // The data type's name (at most 255 characters; longer answers E_INVALIDARG).
    HRESULT SetTypeName(const char* name) noexcept;
    const char* TypeName() const noexcept { return typeName_; }
    // Writes the whole file with one call; name and comment may be null and
    // are cut to 255 characters. The digest stays in the header afterwards.
    HRESULT Write(const char* path, const char* name, const char* comment) noexcept;

    SymbolicHeader header{};
    SymbolHead symbolHead{};
    TypeHead typeHead{};
    GUID typeId{};

private:
    char typeName_[256] = {};
};

class FileSyncReadSymbolic : public FileIoBase {
public:
    HRESULT Read(const char* path) noexcept;
    // What every reading module requires: one data type, header bytes 20-23
    // zero, a symbol of type 5 with flags 8.
    bool Accepted() const noexcept;

    SymbolicHeader header{};
    SymbolHead symbolHead{};
    TypeHead typeHead{};
    FileText symbolName, symbolTypeName, symbolComment;
    FileText typeName, typeTypeName, typeComment;
};

// What a description says besides its source.
struct DescriptionFields {
    GUID layout{};
    GUID systemId{};
    uint32_t cycleTime = 0;
    uint32_t dataSize = 0;
    uint8_t valid = 0;
    int16_t teachType = 0;
    int16_t teachMode = 0;
    uint64_t numCycles = 0;
    uint64_t numValues = 0;
};

class FileSyncWriteDescription : public FileIoBase, public DescriptionFields {
public:
    HRESULT Write(const char* path) noexcept;
};

class FileSyncReadDescription : public FileIoBase, public DescriptionFields {
public:
    HRESULT Read(const char* path) noexcept;
    // What every reading module requires: valid, data size 8 and the source
    // "Orvanta PLC Lib" exactly.
    bool Accepted() const noexcept;

    FileText source;
    uint32_t parseErrorCode = 0;
    uint64_t parseErrorOffset = 0;

private:
    // Room of a read: the text, and the parser's values and stack, enough
    // for any description a writer of sets writes.
    char m_text[kDescriptionLimit + 1] = {};
    alignas(8) char m_values[2048] = {};
    alignas(8) char m_stack[2048] = {};
};

template <class T = double, class Allocator = FrameworkAllocator>
class FileSyncWriteData : public FileIoBase {
    static_assert(std::is_same_v<T, double>, "sets hold doubles");

public:
    FileSyncWriteData() noexcept;  // not ready until the owner accepted its path
    // The 40 header bytes at offset 0: "wb" with create, else "r+b".
    HRESULT WriteHeader(const char* path, bool create) noexcept;
    // The values of [first, last) at record index; all of them or a failure.
    HRESULT WriteRecords(const char* path, int32_t index, const T* first, const T* last) noexcept;
    // Cuts the file back to the header and its first count records when it
    // holds more: what a write cut short left behind them. 0, 0x80004005 when
    // it cannot be opened, 0xA204300C when it cannot be cut.
    HRESULT KeepRecords(const char* path, uint64_t count) noexcept;

    DataHeader header{};
    uint64_t valuesDone = 0;
};

template <class T = double, class Allocator = FrameworkAllocator>
class FileSyncReadData : public FileIoBase {
    static_assert(std::is_same_v<T, double>, "sets hold doubles");

public:
    // Also takes the file's size (fileBytes).
    HRESULT ReadHeader(const char* path) noexcept;
    // Up to last - first values from record index; lastRead says how many
    // came: fewer only at the file's end. A read that fails answers 0xA204300C.
    HRESULT ReadRecords(const char* path, uint32_t index, T* first, T* last) noexcept;
    // What every reading module requires of the header read: record size 8,
    // element size 8, version 1, bytes 14-15 zero.
    bool Accepted() const noexcept;

    DataHeader header{};
    uint64_t valuesDone = 0;
    uint64_t lastRead = 0;
    uint64_t fileBytes = 0;  // the file's size when ReadHeader read it
};

extern template class FileSyncWriteSymbolic<double, FrameworkAllocator>;
extern template class FileSyncWriteData<double, FrameworkAllocator>;
extern template class FileSyncReadData<double, FrameworkAllocator>;

}  // namespace QxOrvantaKernelFileIo
