// Result messages, one-off texts and traces of the analysis modules, sent
// through the host's event logger.
#pragma once

#include <atomic>
#include <cstdint>

#include "framework/platform/module.h"
#include "framework/qxhost.h"
#include "qxorvantakernel/base/orvinterfaces.h"

namespace QxOrvantaKernelQxCom {

// Fixed events of the modules' own class.
constexpr QxEventDescriptor kTraceEvent{QX_ORV_EVENT_CLASS, 1, 1, 0};           // traces and one-off texts
constexpr QxEventDescriptor kNoTaskEvent{QX_ORV_EVENT_CLASS, 0x1004, 3, 0};     // entered OP without a task
constexpr QxEventDescriptor kInCyclicModeEvent{QX_ORV_EVENT_CLASS, 0x3009, 3, 0};  // method refused: registered

// Trace and one-off texts.
inline constexpr char kTextEnter[] = ">>> Enter";
inline constexpr char kTextSucceeded[] = "<<< Succeeded";
inline constexpr char kTextFailed[] = "<<< Failed: ErrorID = ";

// Event of a result code: severity 3 for a failure, else 0; the modules' codes
// keep their low 16 bits in the modules' class; framework codes 0x9811xxxx fall
// into four framework classes by id range; any other code makes its own class.
QxEventDescriptor ResultToEvent(HRESULT code) noexcept;

// Class, id and severity equal (the padding is not compared).
bool SameEvent(const QxEventDescriptor& a, const QxEventDescriptor& b) noexcept;

// The method part of a message's source name. With a class name it reads
// "QxOrvantaKernelQxCom::<class>::<method>() "; without one, `method` is the
// whole text.
struct QxMethodText {
    const char* className = nullptr;
    const char* method = "";
    constexpr QxMethodText(const char* text) noexcept : method(text) {}
    constexpr QxMethodText(const char* cls, const char* name) noexcept : className(cls), method(name) {}
};

// Source information sent with one message: one type-4 entry holding the
// source name with its NUL. Lives on the framework allocator; the last Release
// frees it.
class QxSourceInfo final : public IQxSourceInfo {
public:
    // Count 1; null when memory is out.
    static QxSourceInfo* Create(const char* name) noexcept;

    uint32_t AddRef() noexcept override;
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;
    uint32_t Release() noexcept override;
    HRESULT GetEntryCount(uint32_t* count) noexcept override;
    HRESULT GetEntries(const QxSourceInfoEntry** entries) noexcept override;
    HRESULT GetTotalLength(uint32_t* length) noexcept override;
    HRESULT GetBuffer(const uint8_t** buffer) noexcept override;
    virtual void* DeletingDestructor(uint32_t flags) noexcept;  // 7

private:
    QxSourceInfo() noexcept = default;
    ~QxSourceInfo();

    const QxLibraryLock m_libraryLock;  // the host keeps it with its message
    std::atomic<uint32_t> m_refs{1};
    uint32_t m_entryCount = 0;
    uint32_t m_totalBytes = 0;
    QxSourceInfoEntry* m_entries = nullptr;
    uint8_t* m_buffer = nullptr;
};

// First base of every module object: keeps the result message that the host
// fetches and sends texts and traces. Takes no lock; the kept message is
// swapped atomically and the one it replaced stays alive until the next
// replacement, so a pointer lent by GetResultMessage survives one replacement.
class CQxOrvResultMessage : public IQxOrvMessageProvider {
public:
    HRESULT GetResultMessage(IQxMessage** out) noexcept override;  // 3

    // One message with the text as its only argument (the message being built).
    void SendTextMessage(const QxEventDescriptor& event, const QxMethodText& method, const char* text) noexcept;
    // As SendTextMessage, with the error id as a second, 32-bit argument.
    void SendErrorMessage(const QxEventDescriptor& event, const QxMethodText& method, const char* text,
                          const uint32_t* errorId) noexcept;
    // Replaces the kept result message by one for the event; sends it unless it
    // repeats the last sent event while no send is pending, or the message level
    // is above the event's severity.
    void UpdateResultMessage(const QxEventDescriptor& event, const QxMethodText& method) noexcept;
    // Only while no send is pending: a neutral kept message, then a send pending.
    void CreateResultMessage() noexcept;

    // Shorthands of the modules.
    void ReportResult(HRESULT code, const QxMethodText& method) noexcept {
        UpdateResultMessage(ResultToEvent(code), method);
    }
    void TraceEnter(const QxMethodText& method) noexcept;               // ">>> Enter" at level 0
    void TraceLeave(const QxMethodText& method, HRESULT result) noexcept;  // "<<< Succeeded" / "<<< Failed"
    void TraceText(const QxMethodText& method, const char* text) noexcept;  // one-off text at level 0
    void SetSendPending() noexcept { m_sendPending = 1; }
    bool SendPending() const noexcept { return m_sendPending != 0; }

    int16_t MessageLevel() const noexcept { return m_messageLevel; }
    void SetMessageLevel(int16_t level) noexcept { m_messageLevel = level; }
    // Sets EventLoggerObjectId, drops a held logger and asks the server for the
    // logger without looking at the answer.
    void FetchEventLogger(IQxComObjectServer* server) noexcept;
    IQxEventLogger* EventLogger() const noexcept { return m_eventLogger; }
    const QxEventDescriptor& LastSentEvent() const noexcept { return m_lastSentEvent; }

protected:
    explicit CQxOrvResultMessage(IQxComObject* nameProvider) noexcept : m_nameProvider(nameProvider) {}
    ~CQxOrvResultMessage();
    CQxOrvResultMessage(const CQxOrvResultMessage&) = delete;
    CQxOrvResultMessage& operator=(const CQxOrvResultMessage&) = delete;
    // The object's own IQxComObject part, set once it is constructed; not counted.
    void SetNameProvider(IQxComObject* provider) noexcept { m_nameProvider = provider; }

private:
    static constexpr size_t kSourceNameBytes = 512;
    // Object name, then "." and the method text at level 0, else ".QxOrvantaKernelQxCom".
    void BuildSourceName(char* out, const QxMethodText* method) noexcept;
    void SendText(const QxEventDescriptor& event, const QxMethodText& method, const char* text,
                  const uint32_t* errorId) noexcept;
    // Puts a new kept message in place; the previous one is retired for one round.
    void ReplaceResultMessage(IQxMessage* fresh) noexcept;

    std::atomic<IQxMessage*> m_resultMessage{nullptr};
    std::atomic<IQxMessage*> m_messageBuilding{nullptr};
    QxEventDescriptor m_lastSentEvent{};
    uint8_t m_sendPending = 1;
    IQxComObject* m_nameProvider;
    int16_t m_messageLevel = 3;
    IQxEventLogger* m_eventLogger = nullptr;

public:
    uint32_t EventLoggerObjectId = 0;

private:
    std::atomic<IQxMessage*> m_retiredResultMessage{nullptr};
};

// Adds one argument: the caller's data as it is when the list answers the
// by-reference id, else a framework-allocated copy whose ownership goes with
// the call (left out when no memory is left).
void QxAddMessageArgument(IQxMessageArguments* arguments, uint16_t type, const void* data, uint32_t size) noexcept;

}  // namespace QxOrvantaKernelQxCom
