/*
 * Builds, copies, answers and sends router frames, and registers ports and routes with the router.
 * A received frame enters through ReceiveThunk, which passes it to the virtual OnReceive; the task
 * port queues it there, answers it with an error, or hands it to OnOtherFrame. The base class
 * reaches memory and transport through the virtual AllocFrame, FreeFrame and SendFrame, so its
 * frame helpers work for each port family. A CLumR0Port needs a link from Open or Attach before it
 * can send, and Detach undoes the registration while that link still exists. Callers give a frame
 * up when they call SendFrame and must not touch it afterwards.
 */
#include "framework/protocol/lumport.h"

#include <cstring>

#include "framework/protocol/kepcodes.h"
#include "framework/qxmem.h"

namespace {

// The length field counts payload bytes only, so a whole frame is length + kHeader and the payload
// starts at this offset.
constexpr size_t kHeader = sizeof(KepFrameHeader);
// The top bit is set, so as an HRESULT it is negative and counts as a failure. It reports a
// missing router link or a registration that gave no handle.
constexpr HRESULT kNotInitialized = static_cast<HRESULT>(0x98110718);
// 26 characters plus "_TP" make 29, which fits the 31 characters a registration name can hold.
constexpr size_t kRouteNameChars = 26;

inline KepFrameHeader* Head(void* frame) noexcept { return static_cast<KepFrameHeader*>(frame); }
inline const KepFrameHeader* Head(const void* frame) noexcept { return static_cast<const KepFrameHeader*>(frame); }

// Whole frame size from its header, or 0 when it does not fit a size_t.
inline size_t FrameBytes(const void* frame) noexcept {
    // Added in 64 bits because a 32-bit size_t could wrap: with a 32-byte header, a length of
    // 0xFFFFFFFF would come out as 31.
    const uint64_t bytes = uint64_t{Head(frame)->length} + kHeader;
    return bytes > SIZE_MAX ? 0 : static_cast<size_t>(bytes);
}

// Writes src into dst from position at and terminates it, so dst needs LUM_PORT_NAME_CHARS + 1
// bytes and at may not exceed LUM_PORT_NAME_CHARS. A null src just ends the string at that
// position. With at = 28 and "abc", two characters fit and the NUL lands at 30.
void CopyName(char* dst, size_t at, const char* src) noexcept {
    for (size_t i = 0; src && src[i] && at < LUM_PORT_NAME_CHARS; ++i) dst[at++] = src[i];
    dst[at] = '\0';
}

}  // namespace

// ---- CLumPort ----

CLumPort::CLumPort() noexcept : CLumPort(0, nullptr, kLumKindInvalid, 0) {}

// record_ keeps the address of this object, so a port must stay where it is while it is
// registered.
CLumPort::CLumPort(uint16_t port, const char* name, uint32_t kind, uint32_t flags) noexcept
    : kind_(kind), flags_(flags), record_{this, &CLumPort::ReceiveThunk} {
    address_.port = port;
    CopyName(name_, 0, name);
}

void CLumPort::ReceiveThunk(void* context, void* frame) {
    if (context) static_cast<CLumPort*>(context)->OnReceive(frame);
}

// Starts from Default() for the record size and cleared fields, then overwrites kind and flags
// with the arguments, which may differ from kind_ and flags_. The record points at record_ inside
// the port, so the port has to outlive its registration.
void CLumPort::FillRegistration(LumPortRegistration& r, uint32_t kind, uint32_t flags) noexcept {
    r = LumPortRegistration::Default();
    r.version = 1;
    r.port = address_.port;
    r.kind = kind;
    r.flags = flags;
    r.SetName(name_);
    r.tail.callback = &record_;
}

// The result says whether a host allocator exists, not whether it had memory. True with a null
// frame means the host refused, and the families then do not try their own memory. On false,
// *frame is untouched.
bool CLumPort::HostFrameAlloc(size_t size, void** frame) noexcept {
    IQxMemoryAllocator* host = QxMemHostAllocator();
    if (!host) return false;
    *frame = host->AllocFrame(size);
    return true;
}

// Makes the same choice as HostFrameAlloc, so a frame returns to the memory it came from as long
// as the host allocator's presence does not change in between.
bool CLumPort::HostFrameFree(void* frame) noexcept {
    IQxMemoryAllocator* host = QxMemHostAllocator();
    if (!host) return false;
    host->Free(frame);
    return true;
}

// Answers with a new header-only frame and leaves the original to the caller, who still has to
// free it. A frame that already carries this error gets no answer; otherwise two ports could send
// it back and forth without end.
void CLumPort::OnUnhandledFrame(void* frame) noexcept {
    if (!frame || Head(frame)->error == LUM_ERROR_UNHANDLED) return;
    void* answer = NewResponseHeader(frame);
    if (!answer) return;
    SetError(answer, LUM_ERROR_UNHANDLED);
    SendFrame(answer);
}

void* CLumPort::AllocFrame(size_t size) noexcept {
    void* frame = nullptr;
    HostFrameAlloc(size, &frame);
    return frame;
}

void CLumPort::FreeFrame(void* frame) noexcept {
    if (frame) HostFrameFree(frame);
}

// Takes the size from the frame's own length field, so that field must match the memory behind it.
void* CLumPort::DuplicateFrame(const void* frame) noexcept {
    const size_t bytes = FrameBytes(frame);
    return bytes ? CopyFrame(frame, bytes) : nullptr;
}

void* CLumPort::CopyFrame(const void* frame, size_t size) noexcept {
    // The first test keeps the subtraction from wrapping; the second keeps the payload size within
    // the 32-bit length field.
    if (size < kHeader || size - kHeader > UINT32_MAX) return nullptr;
    void* copy = AllocFrame(size);
    if (!copy) return nullptr;
    const size_t have = FrameBytes(frame);
    // Copies the smaller of the two sizes so that the source is not read past its end. A 40-byte
    // frame copied to size 64 brings 40 bytes, and the last 24 are not written here.
    CopyBytes(copy, frame, have && have < size ? have : size);
    // The copied header still holds the source's length, so it is set to match the new size.
    Head(copy)->length = static_cast<uint32_t>(size - kHeader);
    return copy;
}

// Unlike CopyFrame, this copies the header alone. Payload bytes behind it are left unset for the
// caller to fill.
void* CLumPort::NewFrameWithHeader(const void* frame, size_t size) noexcept {
    if (size < kHeader || size - kHeader > UINT32_MAX) return nullptr;
    void* copy = AllocFrame(size);
    if (!copy) return nullptr;
    CopyHeader(copy, frame);
    Head(copy)->length = static_cast<uint32_t>(size - kHeader);
    return copy;
}

// memmove allows overlapping ranges, and the test on n lets a null src pass when there is nothing
// to copy, as in SendKep without payload.
void CLumPort::CopyBytes(void* dst, const void* src, size_t n) noexcept {
    if (n) std::memmove(dst, src, n);
}

void CLumPort::CopyWholeFrame(void* dst, const void* src) noexcept { CopyBytes(dst, src, FrameBytes(src)); }

void CLumPort::CopyHeader(void* dst, const void* src) noexcept { CopyBytes(dst, src, kHeader); }

// Changes the stored copy without telling the router. While the port is attached its port number
// must stay the registered one, because Detach passes it to RemovePort.
const LumAddress& CLumPort::SetAddress(const LumAddress& address) noexcept {
    address_ = address;
    return address_;
}

// Reuses the received frame, so its payload and length go back with the answer. The caller no
// longer owns the frame afterwards.
uint32_t CLumPort::ReplyError(void* frame, uint32_t error) noexcept {
    MakeResponse(frame);
    SetError(frame, error);
    return SendFrame(frame);
}

bool CLumPort::IsResponse(const void* frame) noexcept { return (Head(frame)->flags & KEP_FLAG_RESPONSE) != 0; }
const uint8_t* CLumPort::GetNetId() noexcept { return address_.netId; }
uint16_t CLumPort::GetPort() noexcept { return address_.port; }
const LumAddress& CLumPort::GetAddress() noexcept { return address_; }
uintptr_t CLumPort::GetHandle() noexcept { return handle_; }
uint32_t CLumPort::GetSendError() noexcept { return sendError_; }

void CLumPort::BuildHeader(void* frame, uint16_t command, uint32_t length, const LumAddress& target,
                           uint32_t invoke, uint32_t error, uint16_t flags) noexcept {
    KepFrameHeader* h = Head(frame);
    h->target = target;
    h->source = address_;
    h->command = command;
    h->flags = flags;
    h->length = length;
    h->error = error;
    h->invoke = invoke;
}

void CLumPort::BuildHeaderTo(void* frame, uint16_t command, uint32_t length, const uint8_t* targetNetId,
                             uint16_t targetPort, uint32_t invoke, uint32_t error, uint16_t flags) noexcept {
    BuildHeader(frame, command, length, LumAddress::Make(targetNetId, targetPort), invoke, error, flags);
}

void CLumPort::MakeResponse(void* frame) noexcept { SwapAddresses(frame); }

// Turns a request into its answer in place. A second call would restore the addresses but leave
// the response flag set.
void CLumPort::SwapAddresses(void* frame) noexcept {
    KepFrameHeader* h = Head(frame);
    const LumAddress target = h->target;
    h->target = h->source;
    h->source = target;
    h->flags |= KEP_FLAG_RESPONSE;
}

void CLumPort::HeaderAsResponse(void* dst, const void* src) noexcept {
    CopyHeader(dst, src);
    MakeResponse(dst);
}

void* CLumPort::NewResponseHeader(const void* frame) noexcept {
    void* answer = NewFrameWithHeader(frame, kHeader);
    if (answer) MakeResponse(answer);
    return answer;
}

void CLumPort::SetError(void* frame, uint32_t error) noexcept { Head(frame)->error = error; }

uint32_t CLumPort::InvalidValue() noexcept { return 0xFFFFFFFF; }

// A null name keeps the current one and returns null; a longer one is cut at LUM_PORT_NAME_CHARS.
const char* CLumPort::SetName(const char* name) noexcept {
    if (!name) return nullptr;
    CopyName(name_, 0, name);
    return name_;
}

// Joins with a dot unless the name is empty: "A" and "B" give "A.B". The dot counts towards the
// limit, so a 29-character name gains the dot and nothing of part, and a 30-character name stays
// as it is.
const char* CLumPort::AppendName(const char* part) noexcept {
    size_t at = std::strlen(name_);
    if (at != 0 && at < LUM_PORT_NAME_CHARS) name_[at++] = '.';
    CopyName(name_, at, part);
    return name_;
}

// Takes the frame over on each path. Frames that carry an error are dropped, so a full queue does
// not answer an answer with another error.
void CLumPort::AnswerQueueFull(void* frame, bool shortKepNewFrame) noexcept {
    const KepFrameHeader* h = Head(frame);
    if (h->error != 0) {
        FreeFrame(frame);
        return;
    }
    if (shortKepNewFrame && (h->flags & KEP_FLAG_KEPCMD) && h->length < 4) {
        // Too short to carry a result in place: a new answer with four zero bytes.
        void* answer = NewFrameWithHeader(frame, kHeader + 4);
        // Freed only after the new frame has copied its header.
        FreeFrame(frame);
        if (!answer) return;
        SwapAddresses(answer);
        SetError(answer, LUM_ERROR_QUEUEFULL);
        // NewFrameWithHeader leaves the payload unset, so the result bytes are cleared before they
        // go out.
        std::memset(static_cast<uint8_t*>(answer) + kHeader, 0, 4);
        SendFrame(answer);
        return;
    }
    ReplyError(frame, LUM_ERROR_QUEUEFULL);
}

// A result of 0 means the frame was built and handed to SendFrame, not that the router took it; a
// send failure shows in GetSendError.
uint32_t CLumPort::SendKep(const LumAddress* source, const LumAddress& target, uint32_t invoke, uint16_t command,
                           uint16_t flags, uint32_t length, const void* payload) noexcept {
    if (length != 0 && payload == nullptr) return KEPERR_LENGTHWITHOUTDATA;
    // Checked before the sum below so that it cannot wrap. With a 32-byte header the largest
    // length the first test accepts is 0xFFFFFFDF.
    if (length > UINT32_MAX - kHeader || uint64_t{length} + kHeader > SIZE_MAX) return KEPERR_NOMEMORY;
    void* frame = AllocFrame(length + kHeader);
    if (!frame) return KEPERR_NOMEMORY;
    BuildHeader(frame, command, length, target, invoke, 0, flags);
    // Has to follow BuildHeader, which writes the port's own address as source.
    if (source) Head(frame)->source = *source;
    CopyBytes(static_cast<uint8_t*>(frame) + kHeader, payload, length);
    SendFrame(frame);
    return 0;
}

void CLumPort::DeliverToKep(CKep& kep, void* frame) noexcept {
    if (!frame) return;
    // The router hands over frames whose length field matches their size.
    if (KepFrameIntake(kep, frame, FrameBytes(frame)) == KepIntakeResult::NotKep) OnUnhandledFrame(frame);
    FreeFrame(frame);
}

// ---- CLumR0Port ----

CLumR0Port::CLumR0Port() noexcept : CLumPort(0, nullptr, kLumKindR0Default, 0) {}

CLumR0Port::CLumR0Port(uint16_t port, const char* name, uint32_t kind, uint32_t flags) noexcept
    : CLumPort(port, name, kind, flags) {}

// Removes the port alone. OnDetaching and the route are handled in Detach, which must run earlier
// if a derived port relies on them.
CLumR0Port::~CLumR0Port() {
    // A port still registered would be called after it is gone.
    if (handle_ && system_) system_->RemovePort(address_.port);
    handle_ = 0;
}

// Returns 1 on failure too, so callers learn of errors from GetSendError. A later success does not
// clear an earlier error. Without a link the frame is freed here, so the caller gives it up in
// that case as well.
uint32_t CLumR0Port::SendFrame(void* frame) noexcept {
    if (!frame) return 1;
    if (!system_) {
        sendError_ = tSendError_ = static_cast<uint32_t>(kNotInitialized);
        FreeFrame(frame);
        return 1;
    }
    const HRESULT hr = system_->SendFrame(frame);
    if (QX_FAILED(hr)) sendError_ = tSendError_ = static_cast<uint32_t>(hr);
    return 1;
}

void* CLumR0Port::AllocFrame(size_t size) noexcept {
    void* frame = nullptr;
    return HostFrameAlloc(size, &frame) ? frame : SysAllocMem(size);
}

void CLumR0Port::FreeFrame(void* frame) noexcept {
    if (frame && !HostFrameFree(frame)) SysFreeMem(frame);
}

HRESULT CLumR0Port::OpenNamed(IQxComObjectServer* server, const char* name, uint16_t port, uint32_t kind,
                              bool noAttach) noexcept {
    SetName(name);
    return Open(server, port, kind, noAttach);
}

// A port of 0xFFFF and a kind of kLumKindInvalid keep the stored values. Port 0 is stored, and
// this class's Attach then asks the system for a number. With noAttach the link is obtained but
// nothing is registered.
HRESULT CLumR0Port::Open(IQxComObjectServer* server, uint16_t port, uint32_t kind, bool noAttach) noexcept {
    if (port < 0xFFFF) address_.port = port;
    if (kind < kLumKindInvalid) kind_ = kind;
    system_.Release();
    HRESULT hr = system_.Query(server, IID_IQxSystemServices);
    if (QX_SUCCEEDED(hr) && !noAttach) {
        hr = Attach(system_.Get());
        // Attach is virtual, so an override might report success without a handle; that counts as
        // a failure here.
        if (QX_SUCCEEDED(hr) && handle_ == 0) hr = kNotInitialized;
    }
    if (QX_FAILED(hr)) {
        if (handle_) Detach();
        system_.Release();
    }
    return hr;
}

void CLumR0Port::Close() noexcept {
    Detach();
    system_.Release();
}

void CLumR0Port::OnOtherFrame(void* frame) noexcept {
    OnUnhandledFrame(frame);
    FreeFrame(frame);
}

void* CLumR0Port::SysAllocMem(size_t size) noexcept { return system_ ? system_->AllocMem(size) : nullptr; }
uintptr_t CLumR0Port::Service15(uintptr_t a, uintptr_t b) noexcept { return system_ ? system_->Service15(a, b) : 0; }
// Without a link nothing is freed, so a block from SysAllocMem has to come back before the link is
// released.
void CLumR0Port::SysFreeMem(void* block) noexcept {
    if (system_) system_->FreeMem(block);
}
uintptr_t CLumR0Port::Service10(uintptr_t a, uintptr_t b) noexcept { return system_ ? system_->Service10(a, b) : 0; }

void CLumR0Port::ReplaceLink(IQxSystemServices* system) noexcept {
    // The new reference is taken before system_ is overwritten, because Open passes in the pointer
    // system_ already holds. In the other order, giving up the old reference could end the object
    // first.
    if (system) system->AddRef();
    *reinterpret_cast<IQxSystemServices**>(system_.Out()) = system;
}

// The port number and local address must be in address_ before the record is filled from it. A
// failure returns without releasing the link; Open does that.
HRESULT CLumR0Port::Attach(IQxSystemServices* system) noexcept {
    ReplaceLink(system);
    if (!system) return kNotInitialized;
    if (address_.port == 0) address_.port = system->AllocatePortNumber();
    system->GetLocalAddress(&address_);
    LumPortRegistration r;
    FillRegistration(r, kind_, flags_ | 2);
    handle_ = system->AddPort(&r);
    if (!handle_) return kNotInitialized;
    // The router may have assigned another number, and routes, OnAttached and the later RemovePort
    // need the one it registered.
    address_.port = r.port;
    // Runs after the handle is set, because AddRoute refuses without one. Its result is ignored,
    // so a failed route does not fail the attach.
    if (const uint8_t* route = GetRouteNetId()) AddRoute(route, nullptr);
    OnAttached();
    return S_OK;
}

// Undoes Attach in reverse: the hook and the route come first, while handle_ and system_ are still
// valid, since RemoveRoute needs both. A second call finds no handle and skips that part.
void CLumR0Port::Detach() noexcept {
    if (handle_ && system_) {
        OnDetaching();
        if (const uint8_t* route = GetRouteNetId()) RemoveRoute(route);
        system_->RemovePort(address_.port);
    }
    handle_ = 0;
    system_.Release();
}

HRESULT CLumR0Port::AddRoute(const uint8_t* netId, const char* name) noexcept {
    if (!netId) return E_POINTER;
    LumAddress route = LumAddress::Make(netId, 0);
    route.CompleteNetId(address_.netId);
    if (!handle_ || !system_) return kNotInitialized;
    LumPortRegistration r = LumPortRegistration::Default();
    r.version = 0;
    r.port = address_.port;
    r.kind = kLumKindRoute;
    r.flags = 2;
    if (name) {
        r.SetName(name);
    } else {
        char routeName[kRouteNameChars + 4] = {};
        // Cuts the port name so that the suffix survives: a full 30 characters plus "_TP" would be
        // 33, and SetName would cut the end off at 31. A port named "ABC" gives "ABC_TP".
        for (size_t i = 0; i < kRouteNameChars && name_[i]; ++i) routeName[i] = name_[i];
        std::strcat(routeName, "_TP");
        r.SetName(routeName);
    }
    // Fills the same tail bytes that hold the callback pointer in a port record.
    r.SetRouteNetId(route.netId);
    return system_->AddRoute(&r);
}

HRESULT CLumR0Port::RemoveRoute(const uint8_t* netId) noexcept {
    if (!netId) return E_POINTER;
    if (!handle_ || !system_) return kNotInitialized;
    // Completed as AddRoute completed it, so a partial net id is removed too.
    LumAddress route = LumAddress::Make(netId, 0);
    route.CompleteNetId(address_.netId);
    return system_->RemoveRoute(route.netId);
}

// ---- CLumR0PortLEGACY ----

CLumR0PortLEGACY::CLumR0PortLEGACY(uint16_t port, const char* name, uint32_t kind, uint32_t flags) noexcept
    : CLumPort(port, name, kind, flags) {}

// Calls the table's SendFrame entry without testing it, so a table must provide it. The memory and
// pass-through entries may be null.
uint32_t CLumR0PortLEGACY::SendFrame(void* frame) noexcept {
    if (!frame) return 1;
    if (!table_) {
        sendError_ = tSendError_ = static_cast<uint32_t>(kNotInitialized);
        FreeFrame(frame);
        return 1;
    }
    const HRESULT hr = table_->SendFrame(table_->context, frame);
    if (QX_FAILED(hr)) sendError_ = tSendError_ = static_cast<uint32_t>(hr);
    return 1;
}

void* CLumR0PortLEGACY::AllocFrame(size_t size) noexcept {
    void* frame = nullptr;
    return HostFrameAlloc(size, &frame) ? frame : RouterAllocMem(size);
}

void CLumR0PortLEGACY::FreeFrame(void* frame) noexcept {
    if (frame && !HostFrameFree(frame)) RouterFreeMem(frame);
}

void CLumR0PortLEGACY::OnOtherFrame(void* frame) noexcept {
    OnUnhandledFrame(frame);
    FreeFrame(frame);
}

void* CLumR0PortLEGACY::RouterAllocMem(size_t size) noexcept {
    return table_ && table_->AllocMem ? table_->AllocMem(table_->context, size) : nullptr;
}
uintptr_t CLumR0PortLEGACY::Entry14(uintptr_t a, uintptr_t b) noexcept {
    return table_ && table_->PassThrough14 ? table_->PassThrough14(table_->context, a, b) : 0;
}
void CLumR0PortLEGACY::RouterFreeMem(void* block) noexcept {
    if (table_ && table_->FreeMem) table_->FreeMem(table_->context, block);
}
// The function comes from the port record, but it still receives the router's context from the
// table.
uintptr_t CLumR0PortLEGACY::PortRecordCall(LumPortRecord* record, uintptr_t a, uintptr_t b) noexcept {
    return table_ && record && record->callback ? record->callback(table_->context, a, b) : 0;
}
uintptr_t CLumR0PortLEGACY::Entry9(uintptr_t a, uintptr_t b) noexcept {
    return table_ && table_->PassThrough1 ? table_->PassThrough1(table_->context, a, b) : 0;
}
LumPortRecord* CLumR0PortLEGACY::GetPortRecord(uint16_t port) noexcept {
    return table_ && table_->GetPortRecord ? table_->GetPortRecord(table_->context, port) : nullptr;
}

// ---- CLumTaskPort ----

CLumTaskPort::CLumTaskPort(uint16_t port, const char* name, uint32_t flags) noexcept
    : CLumR0Port(port, name, kLumKindTask, flags | 6),
      queue1_(LumFrameQueue::Create()),
      queue2_(LumFrameQueue::Create()) {}

CLumTaskPort::~CLumTaskPort() {
    // Frames still queued belong to the port, so they are freed before their queue is destroyed.
    for (LumFrameQueue* q : {queue1_, queue2_}) {
        if (!q) continue;
        void* frame = nullptr;
        while (q->Pop(&frame)) FreeFrame(frame);
        LumFrameQueue::Destroy(q);
    }
    queue1_ = queue2_ = nullptr;
    if (handle_ && system_) system_->RemovePort(address_.port);
    handle_ = 0;
}

// Differs from the base version: it asks for no port number beforehand, so a port of 0 goes to
// AddPort as it is, it registers with fixed kind and flags instead of the stored ones, and it adds
// no route.
HRESULT CLumTaskPort::Attach(IQxSystemServices* system) noexcept {
    ReplaceLink(system);
    if (!system) return kNotInitialized;
    system->GetLocalAddress(&address_);
    LumPortRegistration r;
    FillRegistration(r, kLumKindTask, 2);
    handle_ = system->AddPort(&r);
    if (!handle_) return kNotInitialized;
    address_.port = r.port;
    OnAttached();
    return S_OK;
}

void CLumTaskPort::Detach() noexcept {
    if (handle_ && system_) {
        OnDetaching();
        system_->RemovePort(address_.port);
    }
    handle_ = 0;
    system_.Release();
}

// Each path passes the frame on: to OnOtherFrame, which answers and frees it, to a queue, or to
// AnswerQueueFull.
void CLumTaskPort::OnReceive(void* frame) noexcept {
    if (!frame) return;
    // active_ starts at 0, so frames are turned away until SetActive(true). AcceptFrame is not
    // asked before that, and it must not free the frame.
    if (!active_ || !AcceptFrame(frame)) {
        OnOtherFrame(frame);
        return;
    }
    LumFrameQueue* q = (static_cast<const KepFrameHeader*>(frame)->flags & KEP_FLAG_QUEUE2) ? queue2_ : queue1_;
    // Once pushed, the frame may already have been popped by the task, so it is not touched again
    // and OnQueued does not receive it. A missing queue is treated like a full one.
    if (q && q->Push(frame)) {
        OnQueued();
        return;
    }
    AnswerQueueFull(frame, true);
}

// Router commands go to hooks that do nothing by default, so they get no answer unless a derived
// port sends one. OnOtherFrame and DeliverToKep free the frame after this call, so a hook must not
// free it.
void CLumTaskPort::OnUnhandledFrame(void* frame) noexcept {
    switch (static_cast<const KepFrameHeader*>(frame)->command) {
        case 0x500:
        case 0x505: OnRouterCommand500(frame); break;
        case 0x501: OnRouterCommand501(frame); break;
        case 0x502: OnRouterCommand502(frame); break;
        case 0x503: OnRouterCommand503(frame); break;
        default: CLumPort::OnUnhandledFrame(frame); break;
    }
}
