// Correlation of N channels with a recorded reference: the values of a
// learned-data set, played back one a step, pass after pass. The first step
// of a pass starts a batch, the last one evaluates it. The data file is read
// in blocks through two buffers, one block ahead of the playback.
#pragma once

#include <cstdint>
#include <span>

#include "qxorvantakernel/base/learneddata.h"
#include "qxorvantakernel/base/orvframe.h"
#include "qxorvantakernel/learning/learnedset.h"
#include "qxorvantakernel/statistics/correlation.h"
#include "qxorvantakernel/statistics/correlationareas.h"

namespace QxOrvantaKernelQxCom {

inline constexpr uint32_t kParaCorrBufferLength = 0x02040181;
inline constexpr uint32_t kParaCorrSecondCount = 0x02040005;
inline constexpr uint32_t kParaCorrSetPath = 0x02040141;
inline constexpr uint32_t kCorrSetPathBytes = 256;

// The recording in file order, pass after pass. Each pass re-reads the data
// file's header and its first block; a further block is read whenever a
// buffer is free, and also before the last value of a buffer is handed out
// when the following block is not known yet, so the end of the recording is
// known on its last value whatever the buffer length.
class ReferencePlayback {
public:
    // Two buffers of n values; no memory 0xA2042001 and both kept.
    HRESULT Size(uint32_t n) noexcept;
    uint32_t Length() const noexcept { return m_n; }
    // The next step starts a pass.
    void Reload() noexcept {
        m_reload = true;
        m_streaming = false;
    }

    struct Value {
        double value = 0.0;
        bool step = false;     // a step runs (not after a file error of this pass)
        bool restart = false;  // the first step of a pass
        bool last = false;     // the last value of a pass
    };
    // A failing file operation stops the pass (answered once; later steps
    // answer 0 without stepping until a reload).
    HRESULT Next(QxOrvantaKernelFileIo::FileSyncReadData<double>& reader, const char* path, Value* out) noexcept;
    // After the step: the block following the current one, into a free buffer.
    HRESULT ReadAhead(QxOrvantaKernelFileIo::FileSyncReadData<double>& reader, const char* path) noexcept;

    // Block reads so far and the record index of the last one.
    uint64_t Reads() const noexcept { return m_reads; }
    uint32_t LastReadIndex() const noexcept { return m_lastIndex; }

private:
    bool WantsBlock() const noexcept { return m_streaming && !m_nextFilled && !m_lastRead; }
    HRESULT ReadBlock(QxOrvantaKernelFileIo::FileSyncReadData<double>& reader, const char* path, int buffer) noexcept;
    HRESULT Fail(HRESULT hr) noexcept {
        m_streaming = false;
        return hr;
    }

    QxOrvantaLibrary::Vector<double> m_buffers[2];
    uint32_t m_count[2] = {0, 0};
    uint32_t m_n = 0;
    int m_current = 0;
    uint32_t m_index = 0;
    uint64_t m_block = 0;       // next block to read
    bool m_nextFilled = false;  // the other buffer holds the following block
    bool m_lastRead = false;    // nothing follows the blocks read
    bool m_streaming = false;
    bool m_reload = true;
    uint64_t m_reads = 0;
    uint32_t m_lastIndex = 0;
};

struct IQxOrvCorrelationFunctionReference : IQxOrvBase {
    static constexpr GUID kIid = QxOrvModuleItfId(0x02041204);
    virtual HRESULT Init(int32_t minLag, int32_t maxLag, uint32_t step, uint32_t channels, uint16_t type,
                         uint16_t mode, uint32_t window, uint32_t bufferLength, uint32_t secondCount,
                         const char* path) noexcept = 0;                                                  // 4
    virtual HRESULT Configure(uint16_t type, const char* path) noexcept = 0;                             // 5
    virtual HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size,
                                    uint16_t type) noexcept = 0;  // 6
    virtual HRESULT getChannelOutputArray(uint32_t channel, uint8_t* buffer, uint32_t size) noexcept = 0;  // 7
    virtual HRESULT getChannelOutputs(uint32_t channel, double* minimum, int32_t* minimumLag, double* maximum,
                                      int32_t* maximumLag) noexcept = 0;  // 8
    virtual HRESULT Call(uint8_t* newValue, double* reference) noexcept = 0;  // 9
    virtual HRESULT RequestFileAccess() noexcept = 0;                         // 10
    virtual HRESULT CloseFileAccess() noexcept = 0;                           // 11
    virtual HRESULT GetFileAccessState(uint16_t* state) noexcept = 0;         // 12
    virtual HRESULT IsFileAccessBusy(uint8_t* busy) noexcept = 0;             // 13
    virtual HRESULT getHeader(uint8_t* buffer, uint32_t size) noexcept = 0;   // 14
};

// Area 1.
struct CorrelationReferenceOutputs {
    double reference;
    uint8_t newValue;
    uint8_t reserved[7];
};
static_assert(sizeof(CorrelationReferenceOutputs) == 16);

class CQxOrvCorrelationFunctionReference final
    : public CQxOrvInputModule<CQxOrvCorrelationFunctionReference, IQxOrvCorrelationFunctionReference,
                               QxInputs{.values = 0}, CorrelationReferenceOutputs>,
      public CorrelationModule<CQxOrvCorrelationFunctionReference> {
    QX_ORV_FRAME_FRIENDS(Frame)
    using Correlation = CorrelationModule<CQxOrvCorrelationFunctionReference>;
    friend Correlation;

public:
    static constexpr GUID kClassId = QxClsId(0x02041204);
    static constexpr char kClassName[] = "CQxOrvCorrelationFunctionReference";
    // The window batches get: a pass ends them, never a count.
    static constexpr uint32_t kBatchWindow = 0xFFFFFFFF;

    CQxOrvCorrelationFunctionReference() noexcept;

    HRESULT Init(int32_t minLag, int32_t maxLag, uint32_t step, uint32_t channels, uint16_t type, uint16_t mode,
                 uint32_t window, uint32_t bufferLength, uint32_t secondCount, const char* path) noexcept override;
    HRESULT Configure(uint16_t type, const char* path) noexcept override;
    HRESULT setChannelValue(uint32_t channel, const void* data, uint32_t size, uint16_t type) noexcept override {
        return SetChannelInput(channel, data, size, type);
    }
    HRESULT getChannelOutputArray(uint32_t channel, uint8_t* buffer, uint32_t size) noexcept override {
        return ChannelOutputArray(channel, buffer, size, ORV_E_INPUTCHANNEL);
    }
    HRESULT getChannelOutputs(uint32_t channel, double* minimum, int32_t* minimumLag, double* maximum,
                              int32_t* maximumLag) noexcept override {
        return ChannelOutputs(channel, minimum, minimumLag, maximum, maximumLag);
    }
    HRESULT Call(uint8_t* newValue, double* reference) noexcept override;
    HRESULT RequestFileAccess() noexcept override { return S_OK; }
    HRESULT CloseFileAccess() noexcept override;
    HRESULT GetFileAccessState(uint16_t* state) noexcept override { return m_fileState.Read(state); }
    HRESULT IsFileAccessBusy(uint8_t* busy) noexcept override;
    HRESULT getHeader(uint8_t* buffer, uint32_t size) noexcept override;
    HRESULT ClearOutputs() noexcept override;

    const ReferencePlayback& Playback() const noexcept { return m_playback; }
    bool FileStatus() const noexcept { return m_taught.usable; }

private:
    using Correlation::OnReset;
    using Correlation::Reconfigure;
    using Correlation::SetupMemory;

    static std::span<const QxParamDef> Params() noexcept;
    static uint32_t AlgorithmWindow(uint16_t mode, uint32_t window) noexcept {
        return mode == QxOrvantaLibrary::Correlation::kMoving ? window : kBatchWindow;
    }
    QxAreaView Area(uint32_t area) noexcept {
        const QxAreaView own = CorrelationArea(area);
        return own.exists ? own : Frame::Area(area);
    }
    HRESULT CheckSecondCount(uint32_t n) noexcept;
    HRESULT CheckPath(const char* path) noexcept { return CheckFileSettings(path, m_bufferLength, m_secondCount); }
    HRESULT PathTaken() noexcept;
    HRESULT WriteBufferLength(uint32_t length, const void* data) noexcept;
    HRESULT ReadBufferLength(uint32_t* length, void* buffer) noexcept;
    // A new lag or channel count: the algorithm, inputs and areas set up again.
    HRESULT TakeSettings() noexcept { return SetUpAlgorithm(); }
    void RestartPasses() noexcept { m_playback.Reload(); }
    HRESULT ConfigureStored() noexcept;
    HRESULT OnPreopToSafeop() noexcept;
    void OnSafeopReached() noexcept { m_fileState.Reached(); }
    HRESULT OnRegistered() noexcept;
    HRESULT OnDisabled() noexcept;
    HRESULT CycleStep() noexcept;
    HRESULT PlayStep(uint8_t* newValue, double* reference) noexcept;
    // Path, buffer length and second count: 0xA2042013, 0xA2042014, 0xA2042015.
    static HRESULT CheckFileSettings(const char* path, uint32_t bufferLength, uint32_t secondCount) noexcept;
    // Init's and Configure's path (null 0xA2042002): stored, checked with the
    // buffer length given and the second count held, both names remade and
    // the file status cleared.
    HRESULT TakePath(const char* path, uint32_t bufferLength) noexcept;
    // A new path: both names remade, the file status cleared (Init and
    // Configure check the set at once while registered).
    HRESULT PathChanged() noexcept;
    void CheckSet() noexcept;
    HRESULT InitBody(int32_t minLag, int32_t maxLag, uint32_t step, uint32_t channels, uint16_t type, uint16_t mode,
                     uint32_t window, uint32_t bufferLength, uint32_t secondCount, const char* path) noexcept;

    uint32_t m_bufferLength = 400;
    uint32_t m_secondCount = 6000;
    char m_path[kCorrSetPathBytes] = {};
    uint8_t m_setUp = 0;  // a PREOP to SAFEOP step ran
    QxOrvantaKernelFileIo::LearnedFileState m_fileState;
    QxOrvantaKernelFileIo::TaughtPathSource m_taught;
    ReferencePlayback m_playback;
};

}  // namespace QxOrvantaKernelQxCom
