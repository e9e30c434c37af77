// Time-based teach path: records one signal over the samples of a teach run
// (start edge to stop) and combines the runs by minimum, maximum or running
// mean into a taught path kept in a learned-data set. Each OP phase writes a
// partial set and moves it over the final one when it ends having learned
// something. The data file is written in chunks of N values, and a run reads
// the path it combines with one chunk ahead of where it writes.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/learning/learnedset.h"

namespace QxOrvantaLibrary {

// How a new run's value x joins the path's value p after n runs.
class TeachModeBase {
public:
    virtual ~TeachModeBase() = default;
    virtual double Execute(double x, double p, uint64_t n) const noexcept = 0;

    static void* operator new(size_t size) noexcept { return QxObjAlloc(size); }
    static void operator delete(void* block) noexcept { QxObjFree(block); }
};
class TeachModeMin final : public TeachModeBase {
public:
    double Execute(double x, double p, uint64_t) const noexcept override { return p < x ? p : x; }
};
class TeachModeMax final : public TeachModeBase {
public:
    double Execute(double x, double p, uint64_t) const noexcept override { return p > x ? p : x; }
};
class TeachModeMean final : public TeachModeBase {
public:
    double Execute(double x, double p, uint64_t n) const noexcept override {
        return n < 2 ? x : p + (x - p) / static_cast<double>(n);
    }
};

class TimeBasedTeachPath_1Ch : public virtual OrvBase {
public:
    ~TimeBasedTeachPath_1Ch() override { delete mode_; }
    // 1 minimum, 2 maximum, 3 mean: a new mode object (0xA2042008 outside
    // 1-3, 0xA2042001 without memory; the old one stays then).
    HRESULT SetMode(uint16_t mode) noexcept;
    bool HasMode() const noexcept { return mode_ != nullptr; }
    double Execute(double x, double p, uint64_t n) const noexcept { return mode_->Execute(x, p, n); }

private:
    TeachModeBase* mode_ = nullptr;
    uint16_t teachMode_ = 0;
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaTeachMode = 0x02040184;
inline constexpr uint32_t kParaChunkLength = 0x02040181;
inline constexpr uint32_t kParaNonZeroValue = 0x02040005;
inline constexpr uint32_t kParaSetPath = 0x02040141;
inline constexpr uint32_t kParaRunLimit = 0x02040185;
inline constexpr uint32_t kParaUsePrevious = 0x02040186;
inline constexpr uint32_t kParaInvertStart = 0x02040105;
inline constexpr uint32_t kParaInvertStop = 0x02040106;
using QxOrvantaKernelFileIo::kDefaultTeachPath;

struct IQxOrvTimeBasedTeachPath_1Ch : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02040501);
    virtual HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept = 0;  // 4
    virtual HRESULT Call(uint8_t start, uint8_t stop, uint8_t* teaching, uint8_t* finished, uint64_t* valuesWritten,
                         uint64_t* numValues, uint64_t* numCycles) noexcept = 0;                     // 5
    virtual HRESULT pollFileState() noexcept = 0;                                                     // 6
    virtual HRESULT resetFileState() noexcept = 0;                                                    // 7
    virtual HRESULT getFileState(uint16_t* state, uint64_t* valuesWritten, uint64_t* numValues,
                                 uint64_t* numCycles) noexcept = 0;                                   // 8
    virtual HRESULT isFileBusy(bool* busy) noexcept = 0;                                              // 9
    virtual HRESULT Configure(uint16_t teachMode, uint32_t chunkLength, uint32_t value, uint32_t runLimit,
                              uint8_t usePrevious, const char* path, uint8_t invertStart,
                              uint8_t invertStop) noexcept = 0;                                        // 10
};

// Area 1.
struct TeachPathOutputs {
    uint8_t teaching;
    uint8_t finished;
    uint8_t reserved[6];
    uint64_t valuesWritten;
    uint64_t numValues;
    uint64_t numCycles;
};
static_assert(sizeof(TeachPathOutputs) == 32);

// Value, time, start, stop, enable, reset; the value's inversion sits behind
// the start and stop inversions.
inline constexpr QxInputs kTeachPathInputs{
    .values = 1, .flags = 2, .mandatoryFlags = 4, .convertEveryCycle = true, .invertId = 0x02040107};

class CQxOrvTimeBasedTeachPath_1Ch final
    : public CQxOrvInputModule<CQxOrvTimeBasedTeachPath_1Ch, IQxOrvTimeBasedTeachPath_1Ch, kTeachPathInputs,
                               TeachPathOutputs>,
      public QxOrvantaKernelFileIo::TaughtPathParams {
    QX_ORV_FRAME_FRIENDS(Frame)

public:
    static constexpr GUID kClassId = QxClsId(0x02040501);
    static constexpr char kClassName[] = "CQxOrvTimeBasedTeachPath_1Ch";
    static constexpr QxParamName kFrameParamNames[] = {{0x02041013, "start link"}, {0x02041014, "stop link"}};

    CQxOrvTimeBasedTeachPath_1Ch() noexcept;
    ~CQxOrvTimeBasedTeachPath_1Ch();

    HRESULT setChannelValue(const void* data, uint32_t size, uint16_t type) noexcept override;
    HRESULT Call(uint8_t start, uint8_t stop, uint8_t* teaching, uint8_t* finished, uint64_t* valuesWritten,
                 uint64_t* numValues, uint64_t* numCycles) noexcept override;
    HRESULT pollFileState() noexcept override { return m_fileState.Poll(); }
    HRESULT resetFileState() noexcept override { return m_fileState.ResetState(); }
    HRESULT getFileState(uint16_t* state, uint64_t* valuesWritten, uint64_t* numValues,
                         uint64_t* numCycles) noexcept override;
    HRESULT isFileBusy(bool* busy) noexcept override { return m_fileState.IsBusy(busy); }
    HRESULT Configure(uint16_t teachMode, uint32_t chunkLength, uint32_t value, uint32_t runLimit, uint8_t usePrevious,
                      const char* path, uint8_t invertStart, uint8_t invertStop) noexcept override;

    // The data file's value limit (below 2 GiB); tests lower it.
    void SetValueLimit(uint64_t values) noexcept { m_valueLimit = values; }

private:
    static std::span<const QxParamDef> Params() noexcept;
    HRESULT ReadMode(uint32_t* length, void* buffer) noexcept;
    HRESULT WriteMode(uint32_t length, const void* data) noexcept;

    HRESULT Reconfigure() noexcept { return RunConfigureBody([] {}); }
    HRESULT ConfigureStored() noexcept { return Reconfigure(); }
    HRESULT ConfigureBody() noexcept;  // reset, checks, mode object, buffers, names
    void OnSafeopReached() noexcept { m_fileState.Reached(); }
    HRESULT OnRegistered() noexcept;
    void OnUnregistered() noexcept;
    HRESULT OnLeaveOp() noexcept;
    // The save owed since the phase left its task (AfterOwedSave).
    HRESULT SaveOwed(const QxMethodText& method, bool lastTry) noexcept;
    HRESULT OnReset() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT OnCycle(IQxTask* task, IQxUnknown* caller, QxCallerContext context) noexcept;
    HRESULT CycleStep() noexcept { return Step(In().Flag(0), In().Flag(1), Out()); }

    // One step with the held value; outputs into out.
    HRESULT Step(uint8_t start, uint8_t stop, TeachPathOutputs& out) noexcept;
    HRESULT Execute(double x, bool s, bool t) noexcept;
    // Writes the buffer handed over for writing; the run ends at the file's limit.
    HRESULT Flush() noexcept;
    void HandOver(uint32_t count) noexcept;
    // Write buffer b takes a run's values from its start.
    void UseBuffer(int b) noexcept;
    // The values of buffer b recorded before their previous values could be
    // read, combined with them now; a read that fails is answered and the
    // values stay as they are, to be tried again.
    HRESULT CombineLate(int b) noexcept;
    void EndRunAtLimit() noexcept;
    // The write side of the open run ends; `own` when by the run's own end,
    // not cut short by a write that failed.
    void CloseRun(bool own) noexcept;
    // Starts reading the phase's path: what this phase wrote whole, then the
    // final data file's values beyond it.
    HRESULT StartReading() noexcept;
    // What this phase wrote whole into its data file, and the chunk that
    // still waits to be written there.
    QxOrvantaKernelFileIo::PathPart PartialHead() noexcept;
    // The final data file's values beyond head that the path still holds.
    QxOrvantaKernelFileIo::PathPart FinalTail(const QxOrvantaKernelFileIo::PathPart& head) noexcept;
    QxOrvantaKernelFileIo::PathPending WaitingChunk() const noexcept;
    QxOrvantaKernelFileIo::TeachMetadata Metadata() const noexcept {
        return {m_valid, m_teachMode, m_numCycles, m_numValues};
    }

    // Parameters beside the chunk length, the non-zero value and the path.
    uint16_t m_teachMode = 2;
    uint32_t m_runLimit = 0;
    uint8_t m_usePrevious = 1;
    uint8_t m_invertStart = 0;
    uint8_t m_invertStop = 0;

    QxOrvantaLibrary::TimeBasedTeachPath_1Ch m_algorithm;
    QxOrvantaKernelFileIo::LearnedFileState m_fileState;
    uint64_t m_fileTime = 0;  // FILETIME of the last cyclic time; kept by Reset

    // Run state.
    bool m_teaching = false, m_prevStart = false, m_limited = false;
    uint32_t m_remaining = 1;
    QxOrvantaLibrary::Vector<double> m_write[2];
    // Per write buffer: the values recorded while their previous values
    // could not be read (their slots and path indices, in order), and the
    // run count their run combines with.
    QxOrvantaLibrary::Vector<uint32_t> m_unknownSlot[2];
    QxOrvantaLibrary::Vector<uint64_t> m_unknownAt[2];
    uint32_t m_unknownCount[2] = {0, 0};
    uint64_t m_cyclesOf[2] = {0, 0};
    QxOrvantaLibrary::Vector<double> m_late;  // previous values read for them
    int m_current = 0;
    uint32_t m_fill = 0;
    int m_handed = -1;           // buffer handed over for writing, or none
    uint32_t m_handedCount = 0;
    uint64_t m_handedIndex = 0;  // record index it goes to
    uint64_t m_runChunk = 0;
    uint64_t m_valuesWritten = 0, m_runLength = 0, m_numValues = 0, m_numCycles = 0;
    bool m_valid = false, m_dataWritten = false;
    bool m_prevAvailable = false;
    // The final data file's values this phase's path still holds beyond
    // what it wrote whole; the first run after loading cuts it back to its
    // own length when it ends by itself (a later run, even one that reads
    // the final file alone while an earlier chunk waits for the disk, does not).
    uint64_t m_finalValues = 0;
    bool m_runOpen = false, m_runOnFinal = false, m_firstRunOnFinal = false;
    uint64_t m_valueLimit = QxOrvantaKernelFileIo::kMaxDataValues;

    // The save of the phase left OP with: due until it is done (a leave
    // that failed tries it again), with what it saves.
    bool m_commitDue = false;
    QxOrvantaKernelFileIo::TeachMetadata m_commitMeta;
    uint64_t m_commitTime = 0, m_commitFinal = 0;

    QxOrvantaKernelFileIo::LearnedSetWriter m_set;
    QxOrvantaKernelFileIo::LearnedSetReader m_check;  // the final set, as loaded
    QxOrvantaKernelFileIo::FileSyncReadData<double> m_partial;  // this phase's data file
    QxOrvantaKernelFileIo::LearnedPathReader m_reader;
};

}  // namespace QxOrvantaKernelQxCom
