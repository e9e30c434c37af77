/*
 * Turns result codes and trace texts into messages for the host's event logger. Two paths share
 * the logger taken by FetchEventLogger and the name made by BuildSourceName. SendText, under the
 * texts and traces, attaches arguments and sends at once; UpdateResultMessage makes a message
 * without arguments, keeps it for the host and sends it only when the message level and the last
 * sent event allow. Both return at once while the logger or the name provider is null. The source
 * name travels in a reference-counted QxSourceInfo, whose local reference is dropped once the
 * message has been made.
 */
#include "qxorvantakernel/base/orvresultmessage.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "framework/qxmem.h"

namespace QxOrvantaKernelQxCom {

namespace {

// Framework event classes by protocol code range.
constexpr GUID kFrameworkClassBelow500 = {0xBB2A9999, 0x102E, 0x421A, {0x8D, 0x3D, 0xB0, 0x66, 0x0E, 0x07, 0xB1, 0xFE}};
constexpr GUID kFrameworkClass500 = {0xE759605A, 0x2341, 0x48FC, {0x9F, 0x3F, 0xC8, 0xFA, 0x40, 0x5C, 0x4B, 0x24}};
constexpr GUID kFrameworkClass700 = {0x7D760066, 0xD373, 0x4A0C, {0xB0, 0xF1, 0x32, 0x8B, 0x16, 0x20, 0xB0, 0xF0}};
constexpr GUID kFrameworkClass1000 = {0x92F05393, 0x06A8, 0x48C2, {0x88, 0x71, 0xEA, 0xA3, 0x8C, 0x1E, 0x39, 0x90}};

constexpr char kNamespaceText[] = "QxOrvantaKernelQxCom";

template <class T>
void ReleaseAndClear(T*& p) noexcept {
    if (p) {
        // The pointer is cleared before Release runs, so code reached from Release that looks at
        // the same pointer finds null, not an object being destroyed.
        T* q = p;
        p = nullptr;
        q->Release();
    }
}

template <class T>
void ReleaseExchanged(std::atomic<T*>& slot, T* replacement) noexcept {
    // The exchange hands the old pointer to exactly one caller, so two threads swapping the same
    // slot cannot both release it.
    if (T* old = slot.exchange(replacement, std::memory_order_acq_rel)) old->Release();
}

}  // namespace

// ---------------------------------------------------------------------------
QxEventDescriptor ResultToEvent(HRESULT code) noexcept {
    const uint32_t c = static_cast<uint32_t>(code);
    const uint32_t high = c >> 16;
    const uint16_t low = static_cast<uint16_t>(c & 0xFFFF);
    QxEventDescriptor e{};
    e.severity = QX_FAILED(code) ? 3 : 0;
    e.eventId = low;
    if (high == 0xA204) {
        e.eventClass = QX_ORV_EVENT_CLASS;
    } else if (high == 0x9811) {
        // The first limit above the id wins, so the order of the tests matters: 0x98110710 has low
        // 0x0710, which is not below 0x700 but is below 0x1000, and gets kFrameworkClass700.
        e.eventClass = low < 0x500 ? kFrameworkClassBelow500
                       : low < 0x700 ? kFrameworkClass500
                       : low < 0x1000 ? kFrameworkClass700
                                      : kFrameworkClass1000;
    } else {
        // Both halves of the code go into the GUID, so different codes never share a class here:
        // 0x80004002 gives {0x8000, 0x4002, 0, ...} with event id 0x4002.
        e.eventClass = GUID{high, low, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    }
    return e;
}

bool SameEvent(const QxEventDescriptor& a, const QxEventDescriptor& b) noexcept {
    return a.eventClass == b.eventClass && a.eventId == b.eventId && a.severity == b.severity;
}

void QxAddMessageArgument(IQxMessageArguments* arguments, uint16_t type, const void* data, uint32_t size) noexcept {
    if (!arguments) return;
    void* byRef = nullptr;
    // The query is only a yes-or-no probe. Its reference is dropped at once and the argument is
    // still added through the original interface.
    if (QX_SUCCEEDED(arguments->QueryInterface(&IID_IQxMessageArgumentsByRef, &byRef)) && byRef) {
        static_cast<IQxUnknown*>(byRef)->Release();
        arguments->AddArgument(type, data, size);
        return;
    }
    void* copy = MemAlloc(size);
    if (!copy) return;
    if (size) std::memcpy(copy, data, size);
    arguments->AddArgument(type, copy, size);  // the block now belongs to the list
}

// ---------------------------------------------------------------------------
// QxSourceInfo
// ---------------------------------------------------------------------------
QxSourceInfo* QxSourceInfo::Create(const char* name) noexcept {
    if (!name) name = "";
    const size_t length = std::strlen(name) + 1;
    // The entry length and the total are 32-bit fields, so a longer name would be truncated by the
    // casts below.
    if (length > UINT32_MAX) return nullptr;
    void* block = MemAlloc(sizeof(QxSourceInfo));
    if (!block) return nullptr;
    auto* info = new (block) QxSourceInfo();
    info->m_entries = static_cast<QxSourceInfoEntry*>(MemAlloc(sizeof(QxSourceInfoEntry)));
    info->m_buffer = static_cast<uint8_t*>(MemAlloc(length));
    // Both allocations are tested together; Release drops the only reference, and the destructor
    // then frees whichever block was obtained.
    if (!info->m_entries || !info->m_buffer) {
        info->Release();
        return nullptr;
    }
    std::memcpy(info->m_buffer, name, length);
    // The length includes the NUL: the name "Abc" gives the entry {4, 0, 4} and a total of 4
    // bytes.
    info->m_entries[0] = QxSourceInfoEntry{4, 0, static_cast<uint32_t>(length)};
    info->m_entryCount = 1;
    info->m_totalBytes = static_cast<uint32_t>(length);
    return info;
}

QxSourceInfo::~QxSourceInfo() {
    MemFree(m_entries);
    MemFree(m_buffer);
}

uint32_t QxSourceInfo::AddRef() noexcept { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

HRESULT QxSourceInfo::QueryInterface(const GUID* iid, void** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Only this one interface id is answered. On refusal the caller's pointer is already null and
    // the count is unchanged.
    if (!iid || !(*iid == IID_IQxSourceInfo)) return QX_E_NOINTERFACE;
    AddRef();
    *out = static_cast<IQxSourceInfo*>(this);
    return S_OK;
}

uint32_t QxSourceInfo::Release() noexcept {
    const uint32_t n = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) {
        // The object's own lock member ends with its destructor, before its memory is freed. This
        // local lock spans both steps and is let go only after DeletingDestructor has returned.
        const QxLibraryLock untilFreed;
        DeletingDestructor(1);
    }
    return n;
}

HRESULT QxSourceInfo::GetEntryCount(uint32_t* count) noexcept {
    if (!count) return E_POINTER;
    *count = m_entryCount;
    return S_OK;
}

HRESULT QxSourceInfo::GetEntries(const QxSourceInfoEntry** entries) noexcept {
    // The array is lent without a reference or a copy, so it is valid only as long as the caller
    // keeps this object alive; the same holds for GetBuffer.
    if (!entries) return E_POINTER;
    *entries = m_entries;
    return S_OK;
}

HRESULT QxSourceInfo::GetTotalLength(uint32_t* length) noexcept {
    if (!length) return E_POINTER;
    uint32_t total = 0;
    for (uint32_t i = 0; i < m_entryCount; ++i)
        if (m_entries[i].type != 0) total += m_entries[i].length;
    *length = total;
    return S_OK;
}

HRESULT QxSourceInfo::GetBuffer(const uint8_t** buffer) noexcept {
    if (!buffer) return E_POINTER;
    *buffer = m_buffer;
    return S_OK;
}

void* QxSourceInfo::DeletingDestructor(uint32_t flags) noexcept {
    this->~QxSourceInfo();
    // Bit 0 decides whether the memory goes too; without it only the destructor runs. The pointer
    // returned after freeing is just an address and must not be used.
    if (flags & 1) MemFree(this);
    return this;
}

// ---------------------------------------------------------------------------
// CQxOrvResultMessage
// ---------------------------------------------------------------------------
CQxOrvResultMessage::~CQxOrvResultMessage() {
    // The name provider is not released here because no reference was taken on it.
    ReleaseAndClear(m_eventLogger);
    ReleaseExchanged(m_messageBuilding, static_cast<IQxMessage*>(nullptr));
    ReleaseExchanged(m_resultMessage, static_cast<IQxMessage*>(nullptr));
    ReleaseExchanged(m_retiredResultMessage, static_cast<IQxMessage*>(nullptr));
}

HRESULT CQxOrvResultMessage::GetResultMessage(IQxMessage** out) noexcept {
    // S_OK does not promise a message: the slot starts null, and a CreateMessage that yields
    // nothing puts null there again. The pointer is lent without AddRef.
    if (!out) return E_POINTER;
    *out = m_resultMessage.load(std::memory_order_acquire);
    return S_OK;
}

void CQxOrvResultMessage::FetchEventLogger(IQxComObjectServer* server) noexcept {
    EventLoggerObjectId = QX_OID_EVENTLOGGER;
    ReleaseAndClear(m_eventLogger);
    if (!server) return;
    // Starting from null means that a query that fails without writing leaves the module without a
    // logger, which the senders test for. A logger received here is released by the next fetch or
    // the destructor.
    void* logger = nullptr;
    server->QueryObjectInterface(EventLoggerObjectId, &IID_IQxEventLogger, &logger);
    m_eventLogger = static_cast<IQxEventLogger*>(logger);
}

void CQxOrvResultMessage::BuildSourceName(char* out, const QxMethodText* method) noexcept {
    std::memset(out, 0, kSourceNameBytes);
    if (m_nameProvider) m_nameProvider->GetObjectName(out, kSourceNameBytes - 1);
    out[kSourceNameBytes - 2] = '\0';  // at most 510 characters of name
    const size_t used = std::strlen(out);
    char* tail = out + used;
    // With the name cut at 510 characters, room is at least 2, enough for the dot and the NUL. A
    // name "Obj" leaves 509 bytes, and at level 0 class C with method M gives
    // "Obj.QxOrvantaKernelQxCom::C::M() ".
    const size_t room = kSourceNameBytes - used;
    // A suffix that does not fit is cut at the end of the buffer.
    if (method && m_messageLevel == 0) {
        if (method->className)
            std::snprintf(tail, room, ".%s::%s::%s() ", kNamespaceText, method->className,
                          method->method ? method->method : "");
        else
            std::snprintf(tail, room, ".%s", method->method ? method->method : "");
    } else {
        std::snprintf(tail, room, ".%s", kNamespaceText);
    }
}

void CQxOrvResultMessage::SendText(const QxEventDescriptor& event, const QxMethodText& method, const char* text,
                                   const uint32_t* errorId) noexcept {
    if (!m_eventLogger || !m_nameProvider) return;
    char name[kSourceNameBytes];
    BuildSourceName(name, &method);
    QxSourceInfo* info = QxSourceInfo::Create(name);

    // The previous text message is let go before a new one is requested, so this slot does not
    // hold two at a time.
    ReleaseExchanged(m_messageBuilding, static_cast<IQxMessage*>(nullptr));
    IQxMessage* message = nullptr;
    m_eventLogger->CreateMessage(&event, event.eventId, event.severity, info, &message);
    if (message) {
        IQxMessageArguments* arguments = nullptr;
        message->GetArguments(&arguments);
        if (arguments) {
            arguments->Clear();
            if (!text) text = "";
            // The argument size counts the NUL, so an empty or null text still makes a one-byte
            // argument.
            QxAddMessageArgument(arguments, QX_ARG_TEXT, text, static_cast<uint32_t>(std::strlen(text) + 1));
            if (errorId) QxAddMessageArgument(arguments, QX_ARG_U32, errorId, sizeof *errorId);
            message->Send(0);
            arguments->Release();
        }
    }
    // Kept until the next text or destruction.
    ReleaseExchanged(m_messageBuilding, message);
    if (info) info->Release();
}

void CQxOrvResultMessage::SendTextMessage(const QxEventDescriptor& event, const QxMethodText& method,
                                          const char* text) noexcept {
    SendText(event, method, text, nullptr);
}

void CQxOrvResultMessage::SendErrorMessage(const QxEventDescriptor& event, const QxMethodText& method,
                                           const char* text, const uint32_t* errorId) noexcept {
    uint32_t zero = 0;
    // A null id is sent as 0, so an error message has its second argument in either case; a null
    // passed on to SendText would leave it out.
    SendText(event, method, text, errorId ? errorId : &zero);
}

void CQxOrvResultMessage::ReplaceResultMessage(IQxMessage* fresh) noexcept {
    // Two swaps delay the release by one round: with A kept, storing B retires A, and storing C
    // then retires B and releases A. Releasing the previous message directly would break a pointer
    // the host has just fetched.
    IQxMessage* previous = m_resultMessage.exchange(fresh, std::memory_order_acq_rel);
    ReleaseExchanged(m_retiredResultMessage, previous);
}

void CQxOrvResultMessage::UpdateResultMessage(const QxEventDescriptor& event, const QxMethodText& method) noexcept {
    if (!m_eventLogger || !m_nameProvider) return;
    char name[kSourceNameBytes];
    BuildSourceName(name, &method);
    QxSourceInfo* info = QxSourceInfo::Create(name);

    IQxMessage* fresh = nullptr;
    m_eventLogger->CreateMessage(&event, event.eventId, event.severity, info, &fresh);
    IQxMessageArguments* arguments = nullptr;
    if (fresh) fresh->GetArguments(&arguments);
    if (arguments) arguments->Clear();  // the kept message carries no arguments

    // A pending send lets the event past the repeat check once. The flag is used up here even if
    // the level test below then holds the message back.
    bool send = true;
    if (m_sendPending)
        m_sendPending = 0;
    else if (SameEvent(event, m_lastSentEvent))
        send = false;
    // ResultToEvent yields severity 0 or 3, so at the initial level 3 failures pass and successes
    // do not. Only an event really sent becomes the one that later repeats are compared with.
    if (send && fresh && m_messageLevel <= static_cast<int16_t>(event.severity)) {
        fresh->Send(0);
        m_lastSentEvent = event;
    }
    if (arguments) arguments->Release();
    if (info) info->Release();
    ReplaceResultMessage(fresh);
}

void CQxOrvResultMessage::CreateResultMessage() noexcept {
    // The flag starts at 1, so this does nothing until UpdateResultMessage has cleared it. Setting
    // it again at the end makes the next result go out even if it equals the last one sent.
    if (m_sendPending || !m_eventLogger || !m_nameProvider) return;
    char name[kSourceNameBytes];
    // Without a method the name gets the plain namespace suffix, whatever the message level.
    BuildSourceName(name, nullptr);
    QxSourceInfo* info = QxSourceInfo::Create(name);
    const QxEventDescriptor neutral{};
    IQxMessage* fresh = nullptr;
    m_eventLogger->CreateMessage(&neutral, 0, 0, info, &fresh);
    if (info) info->Release();
    ReplaceResultMessage(fresh);
    m_sendPending = 1;
}

void CQxOrvResultMessage::TraceEnter(const QxMethodText& method) noexcept {
    if (m_messageLevel == 0) SendTextMessage(kTraceEvent, method, kTextEnter);
}

void CQxOrvResultMessage::TraceLeave(const QxMethodText& method, HRESULT result) noexcept {
    if (m_messageLevel != 0) return;
    if (QX_SUCCEEDED(result)) {
        SendTextMessage(kTraceEvent, method, kTextSucceeded);
    } else {
        // Only the low 16 bits are sent, as a number beside the text: 0x98110710 is reported as
        // 0x0710, or 1808.
        const uint32_t errorId = static_cast<uint32_t>(result) & 0xFFFF;
        SendErrorMessage(kTraceEvent, method, kTextFailed, &errorId);
    }
}

void CQxOrvResultMessage::TraceText(const QxMethodText& method, const char* text) noexcept {
    if (m_messageLevel == 0) SendTextMessage(kTraceEvent, method, text);
}

}  // namespace QxOrvantaKernelQxCom
