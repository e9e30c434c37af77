// Event logger: messages and argument lists that record what the libraries send.
#include <new>

#include "testhost/testhost.h"

namespace qxtest {

// State shared by the logger and its messages, so a message that outlives
// the logger still has somewhere to record.
struct EventLoggerCore {
    // Guards the fields below and every record reachable from the two lists, including the live
    // record a message keeps writing to. It is not recursive, so code holding it must not call a
    // method that locks it again.
    mutable std::mutex mu;
    // created holds the same records the messages go on filling; sent holds a separate copy for
    // each Send.
    std::vector<std::shared_ptr<RecordedMessage>> created, sent;
    size_t liveMessages = 0;
    uint64_t unownedBlocks = 0;
    bool answerNull = false;
    bool byRef = true;
    // Borrowed, not owned; null until SetAllocator is called and again once the logger is
    // destroyed.
    CountingAllocator* allocator = nullptr;
};

namespace {

// A message and its argument list, one host object with one reference count.
class HostMessage final : public IQxMessage {
public:
    HostMessage(std::shared_ptr<EventLoggerCore> core, std::shared_ptr<RecordedMessage> rec, bool byRef)
        : core_(std::move(core)), rec_(std::move(rec)) {
        args_.owner = this;
        args_.byRef = byRef;
    }
    uint32_t AddRef() noexcept override { return ++refs_; }
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
        return AnswerPart(iid, out, {{&IID_IQxUnknown, this}});
    }
    uint32_t Release() noexcept override {
        // The count is kept in a local because the member no longer exists after the delete.
        uint32_t n = --refs_;
        if (n == 0) {
            {
                // The inner scope unlocks before the delete: this message may hold the last
                // reference to the core, and the mutex would then be destroyed while locked.
                std::lock_guard<std::mutex> lock(core_->mu);
                --core_->liveMessages;
            }
            delete this;
        }
        return n;
    }
#define QX_TH_RES(n) HRESULT Reserved##n() noexcept override { return E_NOTIMPL; }
    QX_TH_RES(3) QX_TH_RES(4) QX_TH_RES(5) QX_TH_RES(6) QX_TH_RES(7) QX_TH_RES(8) QX_TH_RES(9) QX_TH_RES(10)
#undef QX_TH_RES
    HRESULT GetArguments(IQxMessageArguments** out) noexcept override {
        HRESULT hr = Answer(out, &args_);
        // The list is a member of the message, so its reference is one on the message and keeps
        // both alive.
        if (hr == S_OK) AddRef();
        return hr;
    }
    HRESULT Send(uint64_t flags) noexcept override {
        try {
            std::lock_guard<std::mutex> lock(core_->mu);
            ++rec_->sendCount;
            rec_->sendFlags = flags;
            // A snapshot, so arguments added or cleared later don't change what was sent. A
            // message sent twice leaves copies with sendCount 1 and 2, while its created record
            // shows 2.
            core_->sent.push_back(std::make_shared<RecordedMessage>(*rec_));
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

private:
    struct Arguments final : IQxMessageArguments {
        HostMessage* owner = nullptr;
        bool byRef = true;
        uint32_t AddRef() noexcept override { return owner->AddRef(); }
        uint32_t Release() noexcept override { return owner->Release(); }
        HRESULT QueryInterface(const GUID* iid, void** out) noexcept override {
            return AnswerPart(iid, out, {{&IID_IQxUnknown, this}, {&IID_IQxMessageArgumentsByRef, byRef ? this : nullptr}});
        }
        HRESULT Reserved3() noexcept override { return E_NOTIMPL; }
        HRESULT Reserved5() noexcept override { return E_NOTIMPL; }
        HRESULT AddArgument(uint16_t type, const void* data, uint32_t size) noexcept override {
            // A null pointer with size 0 passes and is recorded as an empty argument.
            if (size && !data) return E_POINTER;
            EventLoggerCore& core = *owner->core_;
            HRESULT hr = S_OK;
            try {
                std::lock_guard<std::mutex> lock(core.mu);
                const auto* bytes = static_cast<const uint8_t*>(data);
                owner->rec_->arguments.push_back({type, std::vector<uint8_t>(bytes, bytes + size)});
            } catch (...) {
                hr = E_OUTOFMEMORY;
            }
            // Without the by-reference answer the block came with the call.
            if (!byRef && data) {
                // The lock taken for recording has ended with the try block, so this does not
                // deadlock. The block is handed back even when recording it failed, and counts as
                // unowned when no allocator is set or the allocator does not find it.
                std::lock_guard<std::mutex> lock(core.mu);
                if (!core.allocator || !core.allocator->FreeContaining(data)) ++core.unownedBlocks;
            }
            return hr;
        }
        HRESULT Clear() noexcept override {
            std::lock_guard<std::mutex> lock(owner->core_->mu);
            owner->rec_->arguments.clear();
            return S_OK;
        }
    };

    // Private, so a message can only end through Release, which keeps the live count right.
    ~HostMessage() = default;
    // Starts at the one reference that CreateMessage hands to its caller.
    std::atomic<uint32_t> refs_{1};
    std::shared_ptr<EventLoggerCore> core_;
    std::shared_ptr<RecordedMessage> rec_;
    Arguments args_;
};

// The name in the type-4 entry of the source info; empty when there is none
// or the entry does not lie inside the buffer.
std::string SourceName(IQxSourceInfo* source) {
    if (!source) return {};
    uint32_t count = 0, total = 0;
    const QxSourceInfoEntry* entries = nullptr;
    const uint8_t* buffer = nullptr;
    if (QX_FAILED(source->GetEntryCount(&count)) || QX_FAILED(source->GetEntries(&entries)) ||
        QX_FAILED(source->GetBuffer(&buffer)) || QX_FAILED(source->GetTotalLength(&total)) || !entries || !buffer)
        return {};
    for (uint32_t i = 0; i < count; ++i) {
        const QxSourceInfoEntry& e = entries[i];
        if (e.type != 4) continue;
        // Summed in 64 bits: offset 0xFFFFFFF0 with length 0x20 gives 0x100000010 and is refused,
        // where 32 bits would wrap to 0x10 and pass.
        if (uint64_t{e.offset} + e.length > total) return {};
        const char* text = reinterpret_cast<const char*>(buffer + e.offset);
        // The text ends at its first zero byte or at the entry's length, so it needs no
        // terminator.
        return std::string(text, strnlen(text, e.length));
    }
    return {};
}

}  // namespace

std::string RecordedArgument::Text() const {
    const char* text = reinterpret_cast<const char*>(data.data());
    return std::string(text, strnlen(text, data.size()));
}

uint32_t RecordedArgument::U32() const {
    uint32_t v = 0;
    // Copies at most four bytes over a zeroed value: on a little-endian machine the two bytes 34
    // 12 give 0x1234, and an empty argument gives 0.
    std::memcpy(&v, data.data(), data.size() < sizeof v ? data.size() : sizeof v);
    return v;
}

EventLogger::EventLogger() : core_(std::make_shared<EventLoggerCore>()) {}

EventLogger::~EventLogger() {
    std::lock_guard<std::mutex> lock(core_->mu);
    // Messages still alive keep the core, so the borrowed pointer is cleared; by-value blocks they
    // receive from now on count as unowned.
    core_->allocator = nullptr;
}

HRESULT EventLogger::QueryInterface(const GUID* iid, void** out) noexcept {
    return AnswerPart(iid, out, {{&IID_IQxUnknown, this}, {&IID_IQxEventLogger, this}});
}

HRESULT EventLogger::CreateMessage(const QxEventDescriptor* descriptor, uint32_t eventId, uint32_t severity,
                                   IQxSourceInfo* source, IQxMessage** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!descriptor) return E_POINTER;
    bool byRef;
    {
        std::lock_guard<std::mutex> lock(core_->mu);
        // Success with a null message; nothing is added to the created list.
        if (core_->answerNull) return S_OK;
        // Fixed for the message's lifetime: a later ArgumentsByRef affects only messages created
        // after it.
        byRef = core_->byRef;
    }
    try {
        auto rec = std::make_shared<RecordedMessage>();
        rec->descriptor = *descriptor;
        rec->eventId = eventId;
        rec->severity = severity;
        // Calls into the source run before the lock is taken, so a source that calls back into the
        // logger cannot deadlock.
        rec->source = SourceName(source);
        std::lock_guard<std::mutex> lock(core_->mu);
        core_->created.push_back(rec);
        *out = new HostMessage(core_, std::move(rec), byRef);
        ++core_->liveMessages;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

void EventLogger::AnswerNull(bool on) {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->answerNull = on;
}
void EventLogger::ArgumentsByRef(bool on) {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->byRef = on;
}
void EventLogger::SetAllocator(CountingAllocator* allocator) {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->allocator = allocator;
}

std::vector<RecordedMessage> EventLogger::Sent() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    std::vector<RecordedMessage> v;
    for (auto& m : core_->sent) v.push_back(*m);
    return v;
}

std::vector<RecordedMessage> EventLogger::Created() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    std::vector<RecordedMessage> v;
    for (auto& m : core_->created) v.push_back(*m);
    return v;
}

// Takes the first text argument of each sent message. One without text adds nothing, so positions
// need not match those in Sent(). No lock here, since Sent() takes it and returns copies.
std::vector<std::string> EventLogger::SentTexts() const {
    std::vector<std::string> v;
    for (auto& m : Sent()) {
        for (auto& a : m.arguments) {
            if (a.type == QX_ARG_TEXT) {
                v.push_back(a.Text());
                break;
            }
        }
    }
    return v;
}

// Empties the lists but not the counters or switches. A message created before this and sent
// afterwards appears in Sent() but not in Created().
void EventLogger::Clear() {
    std::lock_guard<std::mutex> lock(core_->mu);
    core_->created.clear();
    core_->sent.clear();
}

size_t EventLogger::LiveMessages() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->liveMessages;
}

uint64_t EventLogger::UnownedArgumentBlocks() const {
    std::lock_guard<std::mutex> lock(core_->mu);
    return core_->unownedBlocks;
}

}  // namespace qxtest
