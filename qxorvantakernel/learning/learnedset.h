// What the learning modules that keep a taught path share: the file state
// word, the set they write (partial files at the start of an OP phase, moved
// over the final ones at its end), the checks a reader makes before it trusts
// a set, the header record handed out to callers, the chunked reader of a
// taught path, and the path parameter with its settings.
#pragma once

#include <cstdint>
#include <functional>
#include <type_traits>

#include "qxorvantakernel/base/learneddata.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvparams.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaKernelQxCom {
class QxBusyWord;
class CQxOrvResultMessage;
struct QxMethodText;
}  // namespace QxOrvantaKernelQxCom

namespace QxOrvantaKernelFileIo {

// Teach type of taught paths in the description file.
constexpr int16_t kTeachTypePath = 1;
constexpr uint32_t kSetCycleTime = 10000;
// Most values a data file holds below its 2 GiB limit.
constexpr uint64_t kMaxDataValues = (kDataOffsetLimit - kDataHeaderBytes) / sizeof(double);

// A set path as configured: the text (8-248 characters ending ".tas"), then
// where it lies (under the root, no file of the set a link). 0, 0xA2042013,
// or 0xA2042001 when no memory is left for the names.
HRESULT CheckConfiguredSetPath(const char* path) noexcept;

// Room of a path parameter (256 characters, the last one a terminator).
constexpr uint32_t kSetPathParamBytes = 256;
// Where a taught path lies until one is configured.
inline constexpr char kDefaultTeachPath[] = "C:\\Quexal\\3.1\\Boot\\Teach.tas";
// The text of a path parameter write into out, terminated; false when it
// equals the path held (a write that changes nothing).
bool NewSetPathText(const void* data, const char* held, char (&out)[kSetPathParamBytes]) noexcept;
// A path given to a method into a path parameter's room: at most 255
// characters, the rest zero. path may be the room itself.
void CopySetPath(const char* path, char (&room)[kSetPathParamBytes]) noexcept;

// File state: 0 after construction, 1 once PREOP to SAFEOP succeeded, 2 after
// resetFileState. Only 1 lets steps run.
class LearnedFileState {
public:
    void Reached() noexcept { m_state = 1; }
    HRESULT Poll() noexcept { return S_OK; }
    HRESULT ResetState() noexcept {
        if (m_state != 0) m_state = 2;
        return S_OK;
    }
    uint16_t Get() const noexcept { return m_state; }
    // getFileState: null 0xA2043002.
    HRESULT Read(uint16_t* state) const noexcept {
        if (!state) return ORV_E_NULLARG;
        *state = m_state;
        return S_OK;
    }
    HRESULT IsBusy(bool* busy) const noexcept {
        if (busy) *busy = false;
        return S_OK;
    }
    bool Usable() const noexcept { return m_state == 1; }

private:
    uint16_t m_state = 0;
};

// Teach type of regression models in the description file.
constexpr int16_t kTeachTypeRegression = 3;

// Teach metadata of a description file.
struct TeachMetadata {
    bool valid = false;
    uint16_t teachMode = 0;
    uint64_t numCycles = 0;
    uint64_t numValues = 0;
    int16_t teachType = kTeachTypePath;
};

class LearnedSetReader;

// A set being written during one OP phase.
class LearnedSetWriter {
public:
    // Names from the configured path; the data writer becomes ready.
    HRESULT Configure(const char* configuredPath) noexcept;
    bool Configured() const noexcept { return m_names.Made(); }
    const SetNames& Names() const noexcept { return m_names; }

    // Completes a commit cut short (FileSyncReplace::Settle; its failure is
    // answered and nothing else done), removes old partial files, then writes
    // the partial symbolic file (its digest becomes the layout), the partial
    // description and a data file holding the header only.
    HRESULT Start(const char* symbolName, const TeachMetadata& meta) noexcept;
    // The data file cut back to the values written whole; with `previous`,
    // the values of the set as it is now (loaded again: the one the phase
    // started from, or what replaced it meanwhile) from there up to
    // previousValues, or its end, are copied behind them. Then the symbolic
    // file, the header with the save time in place and a description whose
    // numValues is what the data file holds, all made anew, and the three
    // partial files over the final ones (FileSyncReplace::ReplaceSet). A
    // failure before the commit record leaves the final files as they were;
    // called again, it goes on from there. Once the record is written, the
    // commit is this writer's and a call again only settles it: done as soon
    // as anyone completed it. Lost tells a save no try can complete: a
    // partial file gone or something else in its place, or something that
    // is no record at the record's name, or a phase copied into a fork
    // child (the parent's phase: the child never saves it).
    HRESULT Commit(uint64_t saveTime, const TeachMetadata& meta, LearnedSetReader* previous = nullptr,
                   uint64_t previousValues = 0) noexcept;
    // For a set whose values are written at the end: a commit of another
    // writer settled first, then the three partial files written anew (the
    // header with the save time, the values of [first, last) from index 0,
    // the description), and only when all of them were written whole moved
    // over the final ones. A failure before the commit record removes the
    // partial files; called again, it starts over (or settles the commit it
    // decided, as Commit does).
    HRESULT CommitValues(uint64_t saveTime, const TeachMetadata& meta, const double* first,
                         const double* last) noexcept;
    bool Lost() const noexcept { return m_lost; }
    // The phase, or the save it owes, is that of the process this one was
    // forked from, which saves it: this copy saves nothing (Commit and
    // CommitValues fail, Lost, and touch no file).
    bool Copied() const noexcept { return m_phase.Copied(); }
    // The commit record of this writer's save is written: the set is the
    // new one as soon as anyone settles it, whatever this writer does.
    bool Decided() const noexcept { return m_decided; }
    // Nothing learned: the partial files go, the final ones stay, and the
    // set is free for the next writer. Partial files of a decided commit
    // (its record there, or not known to be gone) are the new set and stay
    // for Settle.
    void Discard() noexcept {
        bool decided = true;
        if (m_phase.Active() && FileSyncReplace::RecordThere(m_names, &decided) >= 0 && !decided)
            m_names.RemovePartials();
        EndPhase();
    }
    // The system's error and the reason in words of the last failure of
    // Start or of a save, where one is known (else 0 and "").
    int Error() const noexcept { return m_error; }
    const char* Why() const noexcept { return m_why; }
    // A partial data file holding the header only again. Both write only
    // into the phase's file: without a phase of this process, E_FAIL.
    HRESULT RecreateData() noexcept;
    HRESULT WriteRecords(uint64_t index, const double* first, const double* last) noexcept;

    // The phase's partial data file, for a reader of what the phase wrote:
    // nothing without a phase of this process (a fork child's copy reads no
    // file of its parent's phase).
    int HeldData() const noexcept { return m_phase.Held(2) >= 0 ? m_phase.Held(2) : kHeldMissing; }
    uint64_t ValuesWritten() const noexcept { return m_data.valuesDone; }
    // How far the values written whole reach into the partial data file.
    uint64_t WholeValues() const noexcept { return m_wholeValues; }
    void ClearValuesWritten() noexcept { m_data.valuesDone = 0; }
    const DataHeader& Header() const noexcept { return m_data.header; }

private:
    HRESULT WriteDescription(const TeachMetadata& meta) noexcept;
    // The set's values [*values, until) behind the phase's; *values is
    // where the data file's values end.
    HRESULT CopyPrevious(LearnedSetReader& previous, uint64_t until, uint64_t* values) noexcept;
    HRESULT CopyPreviousOnce(LearnedSetReader& previous, uint64_t until, uint64_t* values) noexcept;
    static constexpr int kCopyAttempts = 100;
    // The partial files over the final ones; the commit stays this writer's
    // while its record, once written, waits to be settled.
    HRESULT Replace() noexcept;
    // hr of a settle of the set; a failure keeps the system's reason.
    HRESULT Settled(HRESULT hr) noexcept;
    HRESULT SettleDecided() noexcept;
    // hr of a write of a partial file by `by`; a failure that no later try
    // can get past makes the save Lost.
    HRESULT Wrote(HRESULT hr, const FileIoBase& by) noexcept;

    // The save time a save writes: the one given, or one tick after the
    // set's where that is not earlier, so that no later save repeats the
    // data file's stamp (FileIdentity).
    uint64_t SaveTimeAfterSet(uint64_t saveTime) const noexcept;
    // The phase's files are no longer written (or the set held).
    void EndPhase() noexcept;
    // A copy of a phase that a fork child holds is its parent's to save:
    // the child's is closed, nothing else touched, and its save Lost.
    bool RefusedCopy() noexcept;
    // hr of the phase's start; a failure keeps no file of the phase.
    HRESULT BeginPhase() noexcept;

    SetNames m_names;
    SetPhase m_phase;  // the files of the phase, from Start to its save's end
    int m_error = 0;
    const char* m_why = "";
    const char* m_symbolName = "";  // of the last Start
    FileSyncReplace m_replace;
    FileSyncWriteSymbolic<double> m_symbolic;
    FileSyncWriteDescription m_description;
    FileSyncWriteData<double> m_data;
    // How far the values written whole reach into the partial data file since
    // it was made; a write that failed may have left bytes behind them.
    uint64_t m_wholeValues = 0;
    bool m_decided = false;  // this writer's commit record was written whole, not yet known settled
    // The file of that record: once the name no longer leads to it, the
    // commit was completed (by anyone), whatever record stands there now.
    uint64_t m_recordDevice = 0, m_recordInode = 0;
    bool m_recordKnown = false;
    bool m_lost = false;
};

// Why a fork child's copy of a phase saves nothing.
inline constexpr char kForkedPhaseWhy[] = "the phase is the parent process's, which saves it; this fork of it saves nothing";
// What becomes of the save a phase owes once `set` answered hr to it: done,
// nothing is owed any more. A failure stays owed and is reported with
// `method`, unless the save can never succeed (Lost), or this was its last
// try (lastTry) and no commit record was written: then nothing is owed any
// more, and a message of hr's event from `module` names the set's symbolic
// file and the `values` of the phase lost. A fork child's copy (Copied)
// owes nothing and loses nothing: NamePhaseLost says whose it is.
// The message of a phase lost: hr's event from `module`, naming the set's
// symbolic file and the `values` of the phase. For a fork child's copy of
// a phase, no loss: a warning that the parent saves it.
void NamePhaseLost(QxOrvantaKernelQxCom::CQxOrvResultMessage& module, const QxOrvantaKernelQxCom::QxMethodText& method,
                   HRESULT hr, const LearnedSetWriter& set, uint64_t values) noexcept;
// Why a learned-data step on `names` failed, where a reason is known (the
// system's error, or `why` in words): a warning of hr's event from `module`,
// "learned set <symbolic file>: <why> (<system's reason>)". Nothing without
// a reason.
void NameSetFault(QxOrvantaKernelQxCom::CQxOrvResultMessage& module, const QxOrvantaKernelQxCom::QxMethodText& method,
                  HRESULT hr, const SetNames& names, int error, const char* why) noexcept;
void AfterOwedSave(QxOrvantaKernelQxCom::CQxOrvResultMessage& module, const QxOrvantaKernelQxCom::QxMethodText& method,
                   HRESULT hr, const LearnedSetWriter& set, bool lastTry, uint64_t values, bool* owed) noexcept;

// The checks of a set before anyone uses it. A commit cut short beside the
// set is settled first (FileSyncReplace::Settle).
class LearnedSetReader {
public:
    // Description valid, data size 8, source exact, teach type 1, mode 1-3;
    // symbolic file with one data type, reserved word 0, a double symbol with
    // flags 8; data header of doubles, version 1; the three files of one
    // layout (CheckSameLayout). The path is what the data file holds up to
    // its end, whatever numValues says. 0 when all hold; S_FALSE for no
    // taught path (a file missing, or one that is not what a taught path
    // holds); else the code of a read that failed for a reason that may pass
    // (SetMissingOrRefused), or of a commit that could not be settled: such
    // a set is there but cannot be read now.
    HRESULT LoadTaughtPath(const SetNames& names) noexcept;
    // LoadTaughtPath on a cyclic road: no lock, no memory, the set's files
    // read once. The set the last load took, while none of its files moved
    // since (a save's record may stand), has its data header read again; else
    // the set as it stands is checked as LoadTaughtPath checks it, and from
    // then on read. A commit under way is not completed here: a set whose
    // files a save has begun to move, one replaced while it was read, and one
    // whose files need memory to be read answer that they cannot be read now
    // (0x80004005 or the read's code, Unreadable).
    HRESULT ReloadTaughtPath(const SetNames& names) noexcept;
    // The checks every regression reader makes: the description, symbolic
    // file (a double symbol of 8 bytes) and data header as above, teach type
    // 3. 0, the failing read's code, or 0xA204300C; Unreadable tells a set
    // that is there but cannot be read now.
    HRESULT ReadRegressionSet(const SetNames& names) noexcept {
        m_pathTaken = false;
        return ReadSet(names, kTeachTypeRegression);
    }
    bool Unreadable() const noexcept { return m_unreadable; }
    // The system's error of the last failed read (0 when none, or the
    // content was refused) and the reason in words, where one is known.
    int Error() const noexcept { return m_error; }
    const char* Why() const noexcept { return m_why; }
    // The three files just read belong to one kind of set: the same layout in
    // all three, and the description's value size that of the symbol and of
    // the records. 0 or 0xA204300C.
    HRESULT CheckSameLayout() const noexcept;
    // The files of a model belong to one commit: CheckSameLayout, and a data
    // file of whole records, exactly numValues of them. 0 or 0xA204300C.
    HRESULT CheckModelFiles() const noexcept;
    // The data file the last load read was replaced (or removed) since.
    bool DataChanged(const SetNames& names) const noexcept { return m_hold.Changed(names, 2); }
    // Whole values of the data file whose header `data` read: its size
    // behind the header and save time, in records.
    uint64_t StoredValues() const noexcept;

    FileSyncReadDescription description;
    FileSyncReadSymbolic symbolic;
    FileSyncReadData<double> data;

private:
    // Loads of a set that saves keep replacing give up after so many reads
    // (the set cannot be read now).
    static constexpr int kReadAttempts = 1000;
    // ReadFiles of one save's files (a commit found is settled first, and
    // the files are read again when a save replaced them meanwhile).
    HRESULT ReadSet(const SetNames& names, int16_t teachType) noexcept;
    // The three files read in turn, each checked as every reader of sets of
    // that teach type does before the next is read: 0, the failing read's
    // code (Unreadable when it may pass), or 0xA204300C.
    HRESULT ReadFiles(const SetNames& names, int16_t teachType) noexcept;
    // What a load of a taught path answers once its files were read with hr.
    HRESULT TaughtPathFound(HRESULT hr) noexcept;
    // The failure of a SetHold::Take, as a read's.
    HRESULT NotTaken(HRESULT hr) noexcept;
    bool m_unreadable = false;
    bool m_pathTaken = false;  // the hold is a taught path the last load accepted
    int m_error = 0;
    const char* m_why = "";
    SetHold m_hold;  // the files of the last load: all that is read of the set
};

// The record getHeader copies out (packed, little-endian, 27 bytes).
#pragma pack(push, 1)
struct TaughtPathHeader {
    uint32_t size = 27;
    uint64_t numValues = 0;
    uint8_t isValid = 0;
    uint16_t dataType = 14;  // 64-bit float
    uint16_t teachType = 0;
    uint16_t teachMode = 0;
    uint64_t numCycles = 0;

    // The record of a description as read.
    static TaughtPathHeader Of(const FileSyncReadDescription& d) noexcept {
        TaughtPathHeader h;
        h.numValues = d.numValues;
        h.isValid = d.valid;
        h.teachType = static_cast<uint16_t>(d.teachType);
        h.teachMode = static_cast<uint16_t>(d.teachMode);
        h.numCycles = d.numCycles;
        return h;
    }
};
#pragma pack(pop)
static_assert(sizeof(TaughtPathHeader) == 27);

// A taught path a module plays back: the names of its files, the checks made
// when it registers with a task, and the header record handed to callers.
struct TaughtPathSource {
    SetNames names;
    LearnedSetReader reader;
    TaughtPathHeader header{};
    bool usable = false;  // the last check passed

    // The checks; the header follows the description whatever they found.
    // What LoadTaughtPath answered: a failure is a set that cannot be read now.
    HRESULT Check() noexcept {
        const HRESULT hr = reader.LoadTaughtPath(names);
        usable = hr == S_OK;
        header = TaughtPathHeader::Of(reader.description);
        return hr;
    }
    // getHeader: file state not 1 0xA2043008, a null buffer with a size
    // 0xA2043002; else at most size bytes of the header, copied while `busy`
    // is held (a registration may check the set meanwhile).
    HRESULT CopyHeader(const LearnedFileState& state, void* buffer, uint32_t size,
                       QxOrvantaKernelQxCom::QxBusyWord& busy) const noexcept;
};

// The settings of a module that reads or writes a taught path in chunks: the
// chunk length, a further value that must not be 0, and the set's path.
struct TaughtPathParams {
    uint32_t m_chunk = 100;
    uint32_t m_nonZero = 6000;
    char m_path[kSetPathParamBytes] = {};

    TaughtPathParams() noexcept { std::memcpy(m_path, kDefaultTeachPath, sizeof kDefaultTeachPath); }

    // Chunk length 0 0xA2042014; more values than a data file holds 0xA2042001.
    HRESULT CheckChunk(uint32_t n) const noexcept;
    // 0: 0xA2042015.
    HRESULT CheckNonZero(uint32_t v) const noexcept { return v == 0 ? ORV_E_FILESETTING2 : S_OK; }
    // The path as configured, then the chunk length, then the value.
    HRESULT CheckTaughtPathSettings() const noexcept;
    // A method's settings stored, the path copied bounded.
    void StoreTaughtPathSettings(const char* path, uint32_t chunk, uint32_t nonZero) noexcept {
        CopySetPath(path, m_path);
        m_chunk = chunk;
        m_nonZero = nonZero;
    }
};

// Where a taught path's values come from: the records [from the previous
// part's end, end) of the data file at path, read with reader's header.
struct PathPart {
    FileSyncReadData<double>* reader = nullptr;
    const char* path = nullptr;
    uint64_t end = 0;
};

// Values no file holds yet (a chunk that waits for the disk): they stand for
// the path's records [index, index + count), also past the files' end.
// `unsettled` when some of them still wait to be combined with their own
// previous values: until then the path cannot be read there.
struct PathPending {
    const double* values = nullptr;
    uint64_t index = 0;
    uint64_t count = 0;
    bool unsettled = false;
};

// Records [from, from + n) of the path made of head's records [0, head.end)
// and tail's [head.end, tail.end), with pending's values over both, into
// out. *got is how many came: fewer where the path ends (a part that ends
// early ends it). A failed read is answered; S_FALSE where unsettled
// pending values lie in the range (nothing read).
HRESULT ReadPathRange(const PathPart& head, const PathPart& tail, const PathPending& pending, uint64_t from,
                      uint64_t n, double* out, uint64_t* got) noexcept;

// Reads a taught path in chunks of N values into two buffers, one chunk
// ahead: the first chunk when a run starts, the next into the free buffer
// whenever one is free. Every value is handed out once, in file order. The
// path is one data file to its end, or the head of one file followed by the
// rest of another. A chunk that could not be read is tried again (Catch up,
// Read ahead); meanwhile its values are handed out as unknown, in place.
class LearnedPathReader {
public:
    // Two buffers of n zeros. No memory: 0xA2042001 (the buffers stay as they were).
    HRESULT Size(uint32_t n) noexcept;
    uint32_t ChunkLength() const noexcept { return m_n; }
    // Reading ends; counts and indices cleared.
    void Clear() noexcept;
    // Reads chunk 0 of path (reader's header decides the layout). A failure
    // is answered; reading goes on with that chunk unknown.
    HRESULT Start(FileSyncReadData<double>& reader, const char* path) noexcept {
        return Start(PathPart{&reader, path, UINT64_MAX}, PathPart{});
    }
    // The same for a path of head's records [0, head.end) and then tail's
    // records [head.end, tail.end), with pending's values over both; a head
    // that ends early ends the path.
    HRESULT Start(const PathPart& head, const PathPart& tail, const PathPending& pending = {}) noexcept;
    bool Active() const noexcept { return m_active; }
    // No value left to hand out.
    bool Exhausted() const noexcept {
        return !m_active || (!m_missing && m_index == m_count[m_current] && !m_nextFilled && m_endRead);
    }
    // The path's index of the value Take handed out last.
    uint64_t Taken() const noexcept { return m_chunk * m_n + m_index - 1; }
    enum class Value : uint8_t { Known, Unknown, End };
    // The next value: Known, Unknown (its chunk could not be read yet), or
    // End (nothing left; reading then ends).
    Value Take(double* value) noexcept {
        if (m_active && m_index < m_count[m_current]) [[likely]] {  // a missing chunk counts 0
            *value = m_buffers[m_current].data()[m_index++];
            return Value::Known;
        }
        return TakeSlow(value);
    }
    // The next value; false when it is not known or nothing is left.
    bool Next(double* value) noexcept { return Take(value) == Value::Known; }
    // The chunk of the next value could not be read yet.
    bool Missing() const noexcept { return m_active && m_missing; }
    // A buffer is free and the last chunk is not read yet.
    bool WantsChunk() const noexcept { return m_active && !m_missing && !m_endRead && !m_nextFilled; }
    // The following chunk into the free buffer, when one is free and the last
    // chunk was not read yet. A failure is answered and tried again later.
    HRESULT ReadAhead(FileSyncReadData<double>& reader, const char* path) noexcept {
        m_head = PathPart{&reader, path, UINT64_MAX};
        m_tail = PathPart{};
        m_pending = PathPending{};
        return ReadAhead();
    }
    // The same from the parts given to Start, or as Update changed them.
    HRESULT ReadAhead() noexcept;
    // The chunk of the next value, when it could not be read before.
    HRESULT CatchUp() noexcept;
    // The head as far as it reaches now and the values still pending: a
    // chunk written meanwhile is read from the file, one still waiting from
    // memory.
    void Update(const PathPart& head, const PathPending& pending) noexcept {
        m_head = head;
        m_pending = pending;
    }
    // The same, and the tail as it is now (a set saved anew meanwhile).
    void Update(const PathPart& head, const PathPending& pending, const PathPart& tail) noexcept {
        Update(head, pending);
        m_tail = tail;
    }
    // Records [from, from + n) of the path as Update last left it, without
    // pending values (ReadPathRange).
    HRESULT ReadRange(uint64_t from, uint64_t n, double* out, uint64_t* got) noexcept {
        return ReadPathRange(m_head, m_tail, PathPending{}, from, n, out, got);
    }

private:
    Value TakeSlow(double* value) noexcept;
    // Chunk `chunk` into buffer; S_FALSE when it cannot be read yet.
    HRESULT ReadChunk(int buffer, uint64_t chunk) noexcept;

    QxOrvantaLibrary::Vector<double> m_buffers[2];
    uint32_t m_count[2] = {0, 0};
    uint32_t m_n = 0;
    int m_current = 0;
    uint64_t m_chunk = 0;       // chunk of the next value
    uint32_t m_index = 0;       // next value of the current chunk
    bool m_missing = false;     // the current chunk could not be read yet
    bool m_nextFilled = false;  // the other buffer holds the following chunk
    bool m_endRead = false;     // a chunk short of N was read: the path ends there
    bool m_active = false;
    PathPart m_head, m_tail;
    PathPending m_pending;
};

}  // namespace QxOrvantaKernelFileIo

namespace QxOrvantaKernelQxCom {

// Table entry of a set path parameter (256 bytes) kept in char[256] member
// `Path` of module M. A read gives the room. A write whose text equals the one
// held answers 0 and changes nothing; else `Check` (a function or member of M
// taking the text) judges it, and a failure is answered with nothing stored;
// else the text is stored and `Taken` (a member of M) answers.
template <class M, auto Path, auto Check, auto Taken>
constexpr QxParamDef QxSetPathParam(uint32_t id, uint32_t flags) noexcept {
    using QxOrvantaKernelFileIo::kSetPathParamBytes;
    struct Io {
        static M& Of(CQxOrvBase& m) noexcept { return static_cast<M&>(m); }
        static HRESULT Read(CQxOrvBase& m, uint32_t* length, void* buffer) noexcept {
            return QxReadFixed(Of(m).*Path, kSetPathParamBytes, length, buffer);
        }
        static HRESULT Write(CQxOrvBase& m, uint32_t, const void* data) noexcept {
            char text[kSetPathParamBytes];
            if (!QxOrvantaKernelFileIo::NewSetPathText(data, Of(m).*Path, text)) return S_OK;
            HRESULT hr;
            if constexpr (std::is_member_function_pointer_v<decltype(Check)>)
                hr = std::invoke(Check, Of(m), text);
            else
                hr = Check(text);
            if (QX_FAILED(hr)) return hr;
            std::memcpy(Of(m).*Path, text, kSetPathParamBytes);
            return std::invoke(Taken, Of(m));
        }
    };
    return QxParamDef{id, kSetPathParamBytes, flags, nullptr, nullptr, &Io::Read, &Io::Write}.Named(nullptr,
                                                                                                 kQxParamText);
}

}  // namespace QxOrvantaKernelQxCom
