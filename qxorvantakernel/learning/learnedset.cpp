#include "qxorvantakernel/learning/learnedset.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "qxorvantakernel/base/learneddatapaths.h"
#include "qxorvantakernel/base/orvbase.h"
#include "qxorvantakernel/base/orvresultcodes.h"

namespace QxOrvantaKernelFileIo {

HRESULT CheckConfiguredSetPath(const char* path) noexcept {
    SetNames names;
    return names.MakeResolved(path);
}

bool NewSetPathText(const void* data, const char* held, char (&out)[kSetPathParamBytes]) noexcept {
    std::memcpy(out, data, kSetPathParamBytes - 1);
    out[kSetPathParamBytes - 1] = '\0';
    return std::strncmp(out, held, kSetPathParamBytes) != 0;
}

void CopySetPath(const char* path, char (&room)[kSetPathParamBytes]) noexcept {
    char copy[kSetPathParamBytes] = {};
    std::memcpy(copy, path, strnlen(path, kSetPathParamBytes - 1));
    std::memcpy(room, copy, kSetPathParamBytes);
}

// ---------------------------------------------------------------------------
// Settings and source of a taught path
// ---------------------------------------------------------------------------
HRESULT TaughtPathParams::CheckChunk(uint32_t n) const noexcept {
    if (n == 0) return ORV_E_FILESETTING1;
    return n > kMaxDataValues ? ORV_E_NOMEMORY : S_OK;
}

HRESULT TaughtPathParams::CheckTaughtPathSettings() const noexcept {
    if (HRESULT hr = CheckConfiguredSetPath(m_path); QX_FAILED(hr)) return hr;
    if (HRESULT hr = CheckChunk(m_chunk); QX_FAILED(hr)) return hr;  // before anything is sized
    return CheckNonZero(m_nonZero);
}

HRESULT TaughtPathSource::CopyHeader(const LearnedFileState& state, void* buffer, uint32_t size,
                                     QxOrvantaKernelQxCom::QxBusyWord& busy) const noexcept {
    if (!state.Usable()) return ORV_E_NORESULTBLOCK;
    if (size == 0) return S_OK;
    if (!buffer) return ORV_E_NULLARG;
    QxOrvantaKernelQxCom::QxReconfigGuard guard(busy);
    std::memcpy(buffer, &header, size < sizeof header ? size : sizeof header);
    return S_OK;
}

void AfterOwedSave(QxOrvantaKernelQxCom::CQxOrvResultMessage& module, const QxOrvantaKernelQxCom::QxMethodText& method,
                   HRESULT hr, const LearnedSetWriter& set, bool lastTry, uint64_t values, bool* owed) noexcept {
    if (hr >= 0) {
        *owed = false;
        return;
    }
    // The parent owes it: the child's module has nothing of its own to save.
    if (set.Copied()) {
        *owed = false;
        NamePhaseLost(module, method, hr, set, values);
        return;
    }
    module.ReportResult(hr, method);
    NameSetFault(module, method, hr, set.Names(), set.Error(), set.Why());
    if (!set.Lost() && (!lastTry || set.Decided())) return;
    *owed = false;
    NamePhaseLost(module, method, hr, set, values);
}

void NameSetFault(QxOrvantaKernelQxCom::CQxOrvResultMessage& module, const QxOrvantaKernelQxCom::QxMethodText& method,
                  HRESULT hr, const SetNames& names, int error, const char* why) noexcept {
    if (error == 0 && (!why || !*why)) return;
    char text[kResolvedPathCapacity + 256];
    const char* set = names.symbolic ? names.symbolic : "";
    if (why && *why && error != 0)
        std::snprintf(text, sizeof text, "learned set %s: %s (%s)", set, why, std::strerror(error));
    else if (error != 0)
        std::snprintf(text, sizeof text, "learned set %s: %s", set, std::strerror(error));
    else
        std::snprintf(text, sizeof text, "learned set %s: %s", set, why);
    // A reason beside the code's message; only a loss is an error.
    QxEventDescriptor event = QxOrvantaKernelQxCom::ResultToEvent(hr);
    event.severity = 2;
    module.SendTextMessage(event, method, text);
}

void NamePhaseLost(QxOrvantaKernelQxCom::CQxOrvResultMessage& module, const QxOrvantaKernelQxCom::QxMethodText& method,
                   HRESULT hr, const LearnedSetWriter& set, uint64_t values) noexcept {
    // A warning, no error: a host that counts errors as losses counts none.
    if (set.Copied()) return NameSetFault(module, method, hr, set.Names(), 0, kForkedPhaseWhy);
    char text[kResolvedPathCapacity + 96];
    std::snprintf(text, sizeof text, "learned set %s not saved: %llu values of the phase lost",
                  set.Names().symbolic ? set.Names().symbolic : "", static_cast<unsigned long long>(values));
    module.SendTextMessage(QxOrvantaKernelQxCom::ResultToEvent(hr), method, text);
}

// ---------------------------------------------------------------------------
// Writer
// ---------------------------------------------------------------------------
HRESULT LearnedSetWriter::Configure(const char* configuredPath) noexcept {
    m_data.ready = 0;
    const HRESULT hr = m_names.MakeResolved(configuredPath);
    if (hr < 0) return hr;
    m_data.header.cycleTime = kSetCycleTime;
    m_data.ready = 1;
    return S_OK;
}

HRESULT LearnedSetWriter::WriteDescription(const TeachMetadata& meta) noexcept {
    std::memcpy(&m_description.layout, m_symbolic.header.digest, sizeof m_description.layout);
    m_description.systemId = GUID{};
    m_description.cycleTime = kSetCycleTime;
    m_description.dataSize = sizeof(double);
    m_description.valid = meta.valid ? 1 : 0;
    m_description.teachType = meta.teachType;
    m_description.teachMode = static_cast<int16_t>(meta.teachMode);
    m_description.numCycles = meta.numCycles;
    m_description.numValues = meta.numValues;
    return m_description.Write(m_names.partialDescription);
}

HRESULT LearnedSetWriter::BeginPhase() noexcept {
    const HRESULT hr = m_phase.Begin(m_names);
    m_error = m_phase.error;
    m_why = m_phase.why;
    m_description.held = m_phase.Held(0);
    m_symbolic.held = m_phase.Held(1);
    m_data.held = m_phase.Held(2);
    return hr;
}

void LearnedSetWriter::EndPhase() noexcept {
    m_phase.End();
    m_description.held = m_symbolic.held = m_data.held = kHeldNone;
}

bool LearnedSetWriter::RefusedCopy() noexcept {
    if (!m_phase.Copied()) return false;
    EndPhase();
    m_lost = true;
    m_error = 0;
    m_why = kForkedPhaseWhy;
    return true;
}

HRESULT LearnedSetWriter::Start(const char* symbolName, const TeachMetadata& meta) noexcept {
    if (!Configured()) return ORV_E_NOTCONFIGURED;
    m_symbolName = symbolName;
    // Partial files of a commit cut short are moved, not removed.
    m_error = 0;
    m_why = "";
    if (HRESULT hr = Settled(FileSyncReplace::Settle(m_names)); hr < 0) return hr;
    m_decided = false;
    m_lost = false;
    if (HRESULT hr = BeginPhase(); hr < 0) return hr;
    HRESULT hr = Wrote(m_symbolic.Write(m_names.partialSymbolic, symbolName, nullptr), m_symbolic);
    if (hr >= 0) hr = Wrote(WriteDescription(meta), m_description);
    std::memcpy(m_data.header.layout, m_symbolic.header.digest, sizeof m_data.header.layout);
    if (hr >= 0) hr = Wrote(RecreateData(), m_data);
    if (hr < 0) Discard();  // no phase: the set is free again
    return hr;
}

HRESULT LearnedSetWriter::RecreateData() noexcept {
    // Without the phase's file the name would be opened: another phase's file.
    if (!m_phase.Active()) return E_FAIL;
    m_wholeValues = 0;
    return m_data.WriteHeader(m_names.partialData, true);
}

HRESULT LearnedSetWriter::Settled(HRESULT hr) noexcept {
    if (hr < 0) {
        m_error = errno;
        m_why = kUnsettledWhy;
    }
    return hr;
}

HRESULT LearnedSetWriter::SettleDecided() noexcept {
    // Its own record gone, this save is done: a later save's record there
    // (its saver stopped, or its lock held by a child of it) is not waited for.
    const bool done = m_recordKnown && !FileSyncReplace::RecordStands(m_names, m_recordDevice, m_recordInode);
    const HRESULT hr = done ? S_OK : Settled(FileSyncReplace::Settle(m_names));
    if (hr >= 0) {
        m_decided = false;
        EndPhase();
    }
    return hr;
}

HRESULT LearnedSetWriter::Replace() noexcept {
    m_recordKnown = m_phase.RecordFile(&m_recordDevice, &m_recordInode);
    const HRESULT hr = m_replace.ReplaceSet(m_names, &m_decided, &m_phase);
    if (hr >= 0) m_decided = false;
    // A decided commit is anyone's to complete: its record's lock goes, or
    // this writer's own settle would wait for it.
    if (hr >= 0 || m_decided) EndPhase();
    if (hr < 0) {
        m_error = m_replace.error;
        m_why = m_replace.why;
    }
    if (hr < 0 && m_replace.occupied) m_lost = true;
    return hr;
}

HRESULT LearnedSetWriter::Commit(uint64_t saveTime, const TeachMetadata& meta, LearnedSetReader* previous,
                                 uint64_t previousValues) noexcept {
    if (!Configured()) return ORV_E_NOTCONFIGURED;
    m_error = 0;
    m_why = "";
    if (RefusedCopy()) return E_FAIL;
    if (m_decided) return SettleDecided();
    // A phase that no longer holds its files has nothing to save.
    if (!m_phase.Active()) {
        m_lost = true;
        m_why = "the phase holds no partial files";
        return E_FAIL;
    }
    m_data.header.saveTime = SaveTimeAfterSet(saveTime);
    // A write cut short (a full disk) may have left part of its values behind
    // the last whole one; the set holds what was written whole. The phase's
    // values are all the save takes from what an earlier try left.
    // A tail an earlier try copied behind them goes too: the tail is the
    // set's as it is at this try.
    m_lost = false;
    HRESULT hr = Wrote(m_data.KeepRecords(m_names.partialData, m_wholeValues), m_data);
    uint64_t values = m_wholeValues;
    if (hr >= 0 && previous && previousValues > m_wholeValues) {
        // Values whose write failed keep the previous path's; where they
        // cannot be read, the previous set stays whole rather than cut short.
        hr = CopyPrevious(*previous, previousValues, &values);
    }
    TeachMetadata held = meta;
    held.numValues = values;
    if (hr >= 0) hr = Wrote(m_symbolic.Write(m_names.partialSymbolic, m_symbolName, nullptr), m_symbolic);
    if (hr >= 0) hr = Wrote(m_data.WriteHeader(m_names.partialData, false), m_data);
    if (hr >= 0) hr = Wrote(WriteDescription(held), m_description);
    if (hr >= 0) hr = Replace();
    return hr;
}

uint64_t LearnedSetWriter::SaveTimeAfterSet(uint64_t saveTime) const noexcept {
    // The set cannot be saved by another writer meanwhile (the phase holds
    // it). The largest time there is cannot be followed: no module writes it.
    FileSyncReadData<double> set;
    if (set.ReadHeader(m_names.data) != S_OK) return saveTime;
    const uint64_t last = set.header.saveTime;
    return saveTime > last || last == UINT64_MAX ? saveTime : last + 1;
}

HRESULT LearnedSetWriter::Wrote(HRESULT hr, const FileIoBase& by) noexcept {
    // The name is gone or is no file this writer can have: a folder, a link,
    // a path through something that is no folder.
    const int e = by.error;
    if (hr < 0 && (e == ENOENT || e == ENOTDIR || e == ELOOP || e == EISDIR)) m_lost = true;
    if (hr < 0 && e != 0) m_error = e;
    return hr;
}

HRESULT LearnedSetWriter::CopyPrevious(LearnedSetReader& previous, uint64_t until, uint64_t* values) noexcept {
    // A set replaced while its tail is copied: the tail is copied anew from
    // the one that replaced it, never the first part of one and the rest of
    // the other.
    const uint64_t from = *values;
    for (int attempt = 0;; ++attempt) {
        const HRESULT hr = CopyPreviousOnce(previous, until, values);
        if (hr >= 0 || previous.data.error != ESTALE || attempt == kCopyAttempts) return hr;
        *values = from;
        if (HRESULT cut = Wrote(m_data.KeepRecords(m_names.partialData, from), m_data); cut < 0) return cut;
    }
}

HRESULT LearnedSetWriter::CopyPreviousOnce(LearnedSetReader& previous, uint64_t until, uint64_t* values) noexcept {
    // From the set as it is now: the one the phase loaded, or what replaced
    // it meanwhile, as far as that reaches; all of it from the files that
    // load noted.
    const HRESULT load = previous.LoadTaughtPath(m_names);
    if (load != S_OK) return load == S_FALSE ? S_OK : load;
    const uint64_t stored = previous.StoredValues();
    if (until > stored) until = stored;
    double run[512];
    while (*values < until) {
        const uint64_t at = *values;
        if (at > UINT32_MAX) return ORV_E_INPUTRANGE;
        const uint64_t want = until - at < std::size(run) ? until - at : std::size(run);
        HRESULT hr = previous.data.ReadRecords(m_names.data, static_cast<uint32_t>(at), run, run + want);
        if (hr < 0) return hr;
        if (previous.data.lastRead == 0) break;
        hr = m_data.WriteRecords(m_names.partialData, static_cast<int32_t>(at), run, run + previous.data.lastRead);
        if (hr < 0) return hr;
        *values = at + previous.data.lastRead;
    }
    return S_OK;
}

HRESULT LearnedSetWriter::CommitValues(uint64_t saveTime, const TeachMetadata& meta, const double* first,
                                       const double* last) noexcept {
    if (!Configured()) return ORV_E_NOTCONFIGURED;
    m_error = 0;
    m_why = "";
    if (RefusedCopy()) return E_FAIL;
    if (m_decided) return SettleDecided();
    // A commit of another writer goes first: its partial files are not
    // written over. A phase that ended (a try that failed) takes the set anew.
    if (HRESULT hr = Settled(FileSyncReplace::Settle(m_names)); hr < 0) return hr;
    if (!m_phase.Active())
        if (HRESULT hr = BeginPhase(); hr < 0) return hr;
    m_data.header.saveTime = SaveTimeAfterSet(saveTime);
    m_lost = false;
    HRESULT hr = Wrote(m_symbolic.Write(m_names.partialSymbolic, m_symbolName, nullptr), m_symbolic);
    if (hr >= 0) hr = Wrote(m_data.WriteHeader(m_names.partialData, true), m_data);
    if (hr >= 0) hr = m_data.WriteRecords(m_names.partialData, 0, first, last);
    if (hr >= 0) hr = Wrote(WriteDescription(meta), m_description);
    if (hr >= 0) hr = Replace();
    // A new description must never stand beside older values; once the
    // commit is decided its partial files are the new set.
    if (hr < 0 && !m_decided) Discard();
    return hr;
}

HRESULT LearnedSetWriter::WriteRecords(uint64_t index, const double* first, const double* last) noexcept {
    if (!m_phase.Active()) return E_FAIL;
    if (index > static_cast<uint64_t>(INT32_MAX)) return ORV_E_INPUTRANGE;
    const HRESULT hr = m_data.WriteRecords(m_names.partialData, static_cast<int32_t>(index), first, last);
    if (hr >= 0 && index + static_cast<uint64_t>(last - first) > m_wholeValues)
        m_wholeValues = index + static_cast<uint64_t>(last - first);
    return hr;
}

// ---------------------------------------------------------------------------
// Reader checks
// ---------------------------------------------------------------------------
HRESULT LearnedSetReader::ReadSet(const SetNames& names, int16_t teachType) noexcept {
    m_unreadable = false;
    m_error = 0;
    m_why = "";
    if (!names.Made()) return ORV_E_FILEPATH;
    // One save's files, never a mix: the files are held as they are, read,
    // and read again when a commit began or a file was replaced meanwhile
    // (the next try first settles that commit, under its lock).
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        // What an earlier read failed with is no answer of this try: a
        // reader that loads again while its last read found the set replaced
        // (ESTALE) must stop at a try that fails before it reads.
        description.error = symbolic.error = data.error = 0;
        m_hold.Release();
        const HRESULT settled = FileSyncReplace::Settle(names);
        const int unsettled = settled < 0 ? errno : 0;
        HRESULT hr = settled >= 0 ? m_hold.Take(names) : settled;
        description.identity = m_hold.Of(0);
        symbolic.identity = m_hold.Of(1);
        data.identity = m_hold.Of(2);
        if (hr < 0) {
            // A commit that cannot be completed now, or a file not held.
            m_unreadable = settled < 0 || !SetMissingOrRefused(m_hold.error);
            m_error = settled < 0 ? unsettled : m_hold.error;
            m_why = settled < 0 ? kUnsettledWhy
                    : m_hold.error == EPERM ? "a file of the set is another user's, which may have been planted there"
                                            : "a file of the set cannot be opened";
            return hr;
        }
        hr = ReadFiles(names, teachType);
        if (m_hold.Unchanged(names)) return hr;
    }
    // The answer of the load, not one more replaced file to load again for.
    description.error = symbolic.error = data.error = 0;
    m_unreadable = true;
    m_why = "saves kept replacing the set while it was read";
    return E_FAIL;
}

HRESULT LearnedSetReader::ReadFiles(const SetNames& names, int16_t teachType) noexcept {
    m_unreadable = false;
    m_error = 0;
    m_why = "";
    static_cast<DescriptionFields&>(description) = DescriptionFields{};
    HRESULT hr = description.Read(names.description);
    int error = description.error;
    if (hr >= 0) {
        if (!description.Accepted() || description.teachType != teachType ||
            (teachType == kTeachTypePath && (description.teachMode < 1 || description.teachMode > 3)))
            return ORV_E_FILEDATA;
        hr = symbolic.Read(names.symbolic);
        error = symbolic.error;
    }
    if (hr >= 0) {
        if (!symbolic.Accepted() || symbolic.symbolHead.size != sizeof(double)) return ORV_E_FILEDATA;
        hr = data.ReadHeader(names.data);
        error = data.error;
    }
    if (hr < 0) {
        m_unreadable = !SetMissingOrRefused(error);
        m_error = m_unreadable ? error : 0;
        m_why = m_unreadable ? "a file of the set cannot be read" : "";
        return hr;
    }
    return data.Accepted() ? S_OK : ORV_E_FILEDATA;
}

HRESULT LearnedSetReader::LoadTaughtPath(const SetNames& names) noexcept {
    return TaughtPathFound(ReadSet(names, kTeachTypePath));
}

HRESULT LearnedSetReader::TaughtPathFound(HRESULT hr) noexcept {
    m_pathTaken = false;
    if (hr < 0) return m_unreadable ? hr : S_FALSE;
    // No count is compared: a path may hold fewer values than numValues (a
    // shorter last run) and, where an older save was cut short, more.
    if (CheckSameLayout() != S_OK) return S_FALSE;
    m_pathTaken = true;
    return S_OK;
}

HRESULT LearnedSetReader::NotTaken(HRESULT hr) noexcept {
    m_unreadable = !SetMissingOrRefused(m_hold.error);
    m_error = m_hold.error;
    m_why = m_hold.error == EPERM ? "a file of the set is another user's, which may have been planted there"
                                  : "a file of the set cannot be opened";
    return hr;
}

HRESULT LearnedSetReader::ReloadTaughtPath(const SetNames& names) noexcept {
    m_unreadable = false;
    m_error = 0;
    m_why = "";
    if (!names.Made()) return ORV_E_FILEPATH;
    // No file of the set taken has moved since: it is still that set,
    // whole, also while a save's record stands (nothing of it moved yet, or
    // it stopped before its first move); its data file is read again as it
    // was checked. A save that moves it on ends the run at its next read.
    if (m_pathTaken && m_hold.Unmoved(names)) {
        HRESULT hr = data.ReadHeader(names.data);
        if (hr < 0) {
            m_unreadable = !SetMissingOrRefused(data.error);
            m_error = m_unreadable ? data.error : 0;
            m_why = m_unreadable ? "a file of the set cannot be read" : "";
            return hr;
        }
        return TaughtPathFound(data.Accepted() ? S_OK : ORV_E_FILEDATA);
    }
    m_pathTaken = false;
    bool recorded = true;
    if (FileSyncReplace::RecordThere(names, &recorded) < 0 || recorded) {
        m_unreadable = true;
        m_why = "a save is moving the files of the set";
        return E_FAIL;
    }
    if (HRESULT hr = m_hold.Take(names); hr < 0) return TaughtPathFound(NotTaken(hr));
    description.identity = m_hold.Of(0);
    symbolic.identity = m_hold.Of(1);
    data.identity = m_hold.Of(2);
    description.heapless = symbolic.heapless = true;
    const HRESULT hr = ReadFiles(names, kTeachTypePath);
    description.heapless = symbolic.heapless = false;
    if (!m_hold.Unchanged(names)) {
        m_unreadable = true;
        m_error = 0;
        m_why = "a save replaced the set while it was read";
        return E_FAIL;
    }
    return TaughtPathFound(hr);
}

HRESULT LearnedSetReader::CheckSameLayout() const noexcept {
    if (std::memcmp(&description.layout, symbolic.header.digest, sizeof symbolic.header.digest) != 0 ||
        std::memcmp(data.header.layout, symbolic.header.digest, sizeof data.header.layout) != 0)
        return ORV_E_FILEDATA;
    if (description.dataSize != symbolic.symbolHead.size || description.dataSize != data.header.recordSize)
        return ORV_E_FILEDATA;
    return S_OK;
}

HRESULT LearnedSetReader::CheckModelFiles() const noexcept {
    // Every model's symbolic file is alike, so only the count tells the data
    // of one commit from another's.
    if (HRESULT hr = CheckSameLayout(); hr < 0) return hr;
    const uint64_t bytes = data.fileBytes;
    const uint64_t start = static_cast<uint64_t>(data.header.headerLength) + sizeof(uint64_t);
    if (bytes < start || (bytes - start) % data.header.recordSize != 0) return ORV_E_FILEDATA;
    const uint64_t records = (bytes - start) / data.header.recordSize;
    return records == description.numValues ? S_OK : ORV_E_FILEDATA;
}

uint64_t LearnedSetReader::StoredValues() const noexcept {
    const uint64_t bytes = data.fileBytes;
    const uint64_t start = static_cast<uint64_t>(data.header.headerLength) + sizeof(uint64_t);
    if (bytes <= start || data.header.recordSize == 0) return 0;
    const uint64_t records = (bytes - start) / data.header.recordSize;
    return records < kMaxDataValues ? records : kMaxDataValues;
}

// ---------------------------------------------------------------------------
// Chunked path reader
// ---------------------------------------------------------------------------
HRESULT LearnedPathReader::Size(uint32_t n) noexcept {
    Clear();
    try {
        // Both or neither: a second failure gives the first buffer back its size.
        const size_t before = m_buffers[0].size();
        m_buffers[0].assign(n, 0.0);
        try {
            m_buffers[1].assign(n, 0.0);
        } catch (const QxOrvantaLibrary::LibraryException&) {
            m_buffers[0].resize(before);
            throw;
        }
    } catch (const QxOrvantaLibrary::LibraryException&) {
        return ORV_E_NOMEMORY;
    }
    m_n = n;
    return S_OK;
}

void LearnedPathReader::Clear() noexcept {
    m_count[0] = m_count[1] = 0;
    m_current = 0;
    m_index = 0;
    m_chunk = 0;
    m_missing = false;
    m_nextFilled = false;
    m_endRead = false;
    m_active = false;
}

HRESULT ReadPathRange(const PathPart& head, const PathPart& tail, const PathPending& pending, uint64_t from,
                      uint64_t n, double* out, uint64_t* got) noexcept {
    *got = 0;
    const uint64_t pendingFrom = from > pending.index ? from : pending.index;
    const uint64_t pendingEnd = pending.index + pending.count;
    const uint64_t pendingTo = pendingEnd < from + n ? pendingEnd : from + n;
    const bool overlaps = pending.values && pendingFrom < pendingTo;
    if (overlaps && pending.unsettled) return S_FALSE;
    uint64_t have = 0;
    // Records [from, from + n): the head's first, then the tail's.
    for (const PathPart* part : {&head, &tail}) {
        const uint64_t at = from + have;
        if (!part->reader || at >= part->end || have == n) continue;
        if (at > UINT32_MAX) break;  // nothing lies beyond the file's limit
        const uint64_t want = part->end - at < n - have ? part->end - at : n - have;
        const HRESULT hr =
            part->reader->ReadRecords(part->path, static_cast<uint32_t>(at), out + have, out + have + want);
        if (hr < 0) return hr;
        have += part->reader->lastRead;
        if (part->reader->lastRead < want) break;  // the part ended early: so does the path
    }
    // Pending values replace what the files hold there and may carry the
    // path on, where they join what was read.
    if (overlaps && pendingFrom <= from + have) {
        std::memcpy(out + (pendingFrom - from), pending.values + (pendingFrom - pending.index),
                    (pendingTo - pendingFrom) * sizeof(double));
        if (pendingTo - from > have) have = pendingTo - from;
    }
    *got = have;
    return S_OK;
}

HRESULT LearnedPathReader::ReadChunk(int buffer, uint64_t chunk) noexcept {
    uint64_t got = 0;
    const HRESULT hr = ReadPathRange(m_head, m_tail, m_pending, chunk * m_n, m_n, m_buffers[buffer].data(), &got);
    if (hr != S_OK) return hr;
    m_count[buffer] = static_cast<uint32_t>(got);
    if (got < m_n) m_endRead = true;
    return S_OK;
}

HRESULT LearnedPathReader::Start(const PathPart& head, const PathPart& tail, const PathPending& pending) noexcept {
    Clear();
    if (m_n == 0) return ORV_E_INPUTRANGE;
    m_head = head;
    m_tail = tail;
    m_pending = pending;
    m_active = true;
    const HRESULT hr = ReadChunk(0, 0);
    m_missing = hr != S_OK;
    if (m_missing) m_count[0] = 0;
    return hr == S_FALSE ? S_OK : hr;
}

LearnedPathReader::Value LearnedPathReader::TakeSlow(double* value) noexcept {
    if (!m_active) return Value::End;
    if (!m_missing) {
        if (m_count[m_current] < m_n || (!m_nextFilled && m_endRead)) {
            m_active = false;  // the path ended in this chunk, or the next holds nothing
            return Value::End;
        }
        ++m_chunk;
        m_index = 0;
        m_current ^= 1;
        if (m_nextFilled) {
            m_nextFilled = false;
            *value = m_buffers[m_current].data()[m_index++];
            return Value::Known;
        }
        m_missing = true;  // its read failed: tried again by CatchUp, into the buffer now free
        m_count[m_current] = 0;
    } else if (m_index == m_n) {
        ++m_chunk;  // the missing chunk is used up, and the next one is not read either
        m_index = 0;
    }
    ++m_index;
    return Value::Unknown;
}

HRESULT LearnedPathReader::CatchUp() noexcept {
    if (!Missing()) return S_OK;
    const HRESULT hr = ReadChunk(m_current, m_chunk);
    if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
    m_missing = false;
    return S_OK;
}

HRESULT LearnedPathReader::ReadAhead() noexcept {
    if (!WantsChunk()) return S_OK;
    const int other = m_current ^ 1;
    const HRESULT hr = ReadChunk(other, m_chunk + 1);
    if (hr != S_OK) return hr == S_FALSE ? S_OK : hr;
    m_nextFilled = m_count[other] > 0;
    return S_OK;
}

}  // namespace QxOrvantaKernelFileIo
