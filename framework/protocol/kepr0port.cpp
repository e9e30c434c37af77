/*
 * Runs a sum command, one request that carries many sub-requests, by feeding each item back into
 * this same server under a local source address. The server answers an item through its usual
 * response methods, which spot the local address and fill the running batch's record instead of
 * sending a frame. RunSum checks the lengths, enters the batch in the table, has the items run and
 * sends one reply. Other answers are built in port frames and go out through the port given to
 * Bind, which must have happened before anything can be sent. The port classes at the end decide
 * which received frames reach the server, and when.
 */
#include "framework/protocol/kepr0port.h"

#include <cstring>

#include "framework/ctrlservices.h"
#include "framework/protocol/kepcodes.h"
#include "framework/qxmem.h"

namespace {

constexpr size_t kHeader = sizeof(KepFrameHeader);
// The length field doubles as a note of the frame's capacity while a reply is being filled;
// NewReplyFrame writes it and SendReplyFrame reads it back.
constexpr size_t kCapacityAt = offsetof(KepFrameHeader, length);

// Copies instead of casting because p + at may be unaligned: a nested sum's records start wherever
// the payload before them ended.
inline uint32_t Word(const uint8_t* p, size_t at) noexcept {
    uint32_t v;
    std::memcpy(&v, p + at, 4);
    return v;
}
inline void PutWord(uint8_t* p, size_t at, uint32_t v) noexcept { std::memcpy(p + at, &v, 4); }

// Compares the net id alone, so the rest of the address plays no part. A null address counts as
// not local.
bool IsLocal(const LumAddress* addr) noexcept {
    return addr && std::memcmp(addr->netId, KEP_SERVER_NETID, sizeof addr->netId) == 0;
}

// The source given to every sub-request. Its net id is what makes IsLocal true when the answer
// comes back, and so steers it into the batch record.
LumAddress LocalSource() noexcept { return LumAddress::Make(KEP_SERVER_NETID, 0); }

// The sum this thread runs now: its notifications belong to its requester.
thread_local KepSumBatch* tBatch = nullptr;

// Bytes of a sum's answer; false when the lengths do not fit the command.
// Counts are bounded by the write length first, sums are 64-bit: a count or
// a length near 2^32 must not wrap into a small frame.
bool SumAnswerBytes(uint32_t group, uint32_t n, uint32_t readLength, uint32_t writeLength, const uint8_t* d,
                    uint64_t* answer) noexcept {
    const uint64_t count = n;
    // Adds up one length field over all n records. It reads record * n bytes of d, so each case
    // must first prove that n records fit in the write data; the order of the || tests below does
    // that.
    auto sum = [&](uint32_t record, uint32_t at) {
        uint64_t s = 0;
        for (uint32_t i = 0; i < n; ++i) s += Word(d, size_t{record} * i + at);
        return s;
    };
    switch (group) {
        // Records of group, offset and length, then the payloads packed behind them. Two writes of
        // 4 and 2 bytes need a write length of 24 + 6 = 30 and answer with 8 bytes, one result
        // each.
        case KEPIG_SUM_WRITE:
            if (n > writeLength / 12 || 12 * count + sum(12, 8) != writeLength || readLength < 4 * count) return false;
            *answer = 4 * count;
            return true;
        case KEPIG_SUM_READWRITE: {
            // The write length is in the fourth word and the read length in the third. Two items
            // reading 4 and 10 bytes and writing 2 and 0 need a write length of 32 + 2 = 34; their
            // answer is at most 16 + 14 = 30.
            if (n > writeLength / 16 || 16 * count + sum(16, 12) != writeLength) return false;
            *answer = 8 * count + sum(16, 8);
            return readLength >= *answer;
        }
        case KEPIG_SUM_READ:
            // No payload follows these records. Whole records beyond n are accepted and ignored:
            // with n = 2 a write length of 36 passes, while 30 does not.
            if (writeLength == 0 || writeLength % 12 != 0 || n > writeLength / 12) return false;
            *answer = 8 * count + sum(12, 8);
            return readLength >= *answer;
        case KEPIG_SUM_ADDNOTIFICATION:
            // Each 40-byte record holds group, offset and the attributes from byte 8 on; each
            // answer is a pair of result and handle.
            if (n > writeLength / 40 || 40 * count != writeLength || readLength < 8 * count) return false;
            *answer = 8 * count;
            return true;
        case KEPIG_SUM_DELNOTIFICATION:
            if (n > writeLength / 4 || 4 * count != writeLength || readLength < 4 * count) return false;
            *answer = 4 * count;
            return true;
        default: return false;
    }
}

}  // namespace

// ---- sums ----

bool CKepRouterServer::IsSumGroup(uint32_t indexGroup) noexcept {
    // A group added here also needs a case in SumAnswerBytes, which refuses unknown groups, and in
    // RunSubRequests, which writes nothing for them.
    return indexGroup == KEPIG_SUM_WRITE || indexGroup == KEPIG_SUM_READWRITE || indexGroup == KEPIG_SUM_READ ||
           indexGroup == KEPIG_SUM_ADDNOTIFICATION || indexGroup == KEPIG_SUM_DELNOTIFICATION;
}

// Read-write items of a sum come through here again, so an item that is itself a sum lands in
// RunSum with the local address and the outer batch's id as invoke.
uint32_t CKepRouterServer::KepReadWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                           uint32_t indexOffset, uint32_t readLength, uint32_t writeLength,
                                           const void* data) noexcept {
    if (IsSumGroup(indexGroup)) return RunSum(addr, invoke, indexGroup, indexOffset, readLength, writeLength, data);
    return CKepWatchServerR0::KepReadWriteInd(addr, invoke, indexGroup, indexOffset, readLength, writeLength, data);
}

// Checks come first, then the batch is registered, the output place chosen, the items run and the
// batch taken out again before the reply leaves. addr must not be null, as the requester is copied
// from it.
uint32_t CKepRouterServer::RunSum(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup, uint32_t count,
                                  uint32_t readLength, uint32_t writeLength, const void* data) noexcept {
    const auto* d = static_cast<const uint8_t*>(data);
    uint64_t answer = 0;
    // The read length only has to hold the answer; what is reserved is the
    // answer the items claim, and that must go out in one frame.
    if ((writeLength && !d) || !SumAnswerBytes(indexGroup, count, readLength, writeLength, d, &answer) ||
        answer > kKepWatchStreamLimit)
        return KepReadWriteRes(addr, invoke, KEPERR_INVALIDSIZE, 0, nullptr);
    // The batch lives on this stack and the table keeps a pointer to its record, so every path
    // after a successful Insert must call Remove before returning.
    KepSumBatch batch{};
    // Zero is never used as a batch id: after 0xFFFFFFFF the sum wraps to 0, the loop runs once
    // more and yields 1.
    do {
        batch.id = batchId.fetch_add(1) + 1;
    } while (batch.id == 0);
    // A sum inside a sum still serves the peer that sent the outer one.
    batch.requester = IsLocal(addr) && tBatch ? tBatch->requester : *addr;
    batch.record = KepBatchRecord{KEPERR_INVALIDACCESS, 0, nullptr};
    // A sum refused for a full table reserves nothing.
    if (!batches.Insert(batch.id, &batch.record)) return KepReadWriteRes(addr, invoke, KEPERR_BUSY, 0, nullptr);
    // A sum inside a sum answers straight into its item's place in the outer
    // answer: however deep they nest, one frame is reserved. Not zeroed either
    // way: every byte sent is written by its item (a pair, or the data delivered).
    KepBatchRecord* into = nullptr;
    KepReplyFrame* frame = nullptr;
    uint8_t* out = nullptr;
    // For a nested sum, invoke is the outer batch's id, and its record still holds the place and
    // read length that start() set for this item. If no such place is found, a frame is used and
    // SendReply hands its content to the outer record.
    if (IsLocal(addr) && batches.Find(invoke, &into) && into && into->data && answer <= into->length) {
        out = static_cast<uint8_t*>(into->data);
    } else {
        // The cast loses nothing: SumAnswerBytes accepted the answer only if it is no larger than
        // the 32-bit readLength.
        frame = AllocReply(static_cast<uint32_t>(answer), 0);
        if (!frame) {
            // Without this the table would keep pointing at a record on a stack frame that is
            // gone.
            batches.Remove(batch.id);
            return KepReadWriteRes(addr, invoke, KEPERR_NOMEMORY, 0, nullptr);
        }
        out = frame->Data();
    }
    // AddWatch and DeleteWatch read tBatch while the items run. Saving the outer batch and putting
    // it back afterwards lets the outer sum go on with its own requester.
    batch.outer = tBatch;
    tBatch = &batch;
    const uint32_t used = RunSubRequests(batch, indexGroup, count, d, out);
    tBatch = batch.outer;
    batches.Remove(batch.id);
    if (!frame) {
        // The outer loop reads these two fields as soon as this call returns. The length changes
        // here from the room offered to the bytes really written.
        into->result = 0;
        into->length = used;
        return 0;
    }
    // Reads may deliver less than they asked for, so used can be below the reserved answer;
    // SendReplyFrame then shrinks the frame.
    frame->length = used;
    return SendReply(true, addr, invoke, frame);
}

// Runs the items in order and returns the bytes written to out. Each one resets the record, calls
// the matching indication with the batch id as invoke, and copies what the answer left in the
// record. A failed item does not stop the ones after it. The lengths are not checked again, so
// SumAnswerBytes must have accepted them.
uint32_t CKepRouterServer::RunSubRequests(KepSumBatch& batch, uint32_t indexGroup, uint32_t n, const uint8_t* d,
                                          uint8_t* out) noexcept {
    const LumAddress local = LocalSource();
    KepBatchRecord& r = batch.record;
    // Resetting for each item keeps an old result from leaking into the next one: an item that has
    // not answered when its call returns is reported as KEPERR_INVALIDACCESS.
    auto start = [&](uint32_t capacity, void* place) { r = KepBatchRecord{KEPERR_INVALIDACCESS, capacity, place}; };
    switch (indexGroup) {
        case KEPIG_SUM_WRITE: {
            // Payloads start behind the last record and are consumed in item order.
            const uint8_t* w = d + size_t{12} * n;
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t* head = d + size_t{12} * i;
                const uint32_t length = Word(head, 8);
                start(0, nullptr);
                KepWriteInd(&local, batch.id, Word(head, 0), Word(head, 4), length, w);
                PutWord(out, size_t{4} * i, r.result);
                // Advances even when the write failed, since the next payload's position depends
                // only on the lengths.
                w += length;
            }
            return 4 * n;
        }
        case KEPIG_SUM_READWRITE:
        case KEPIG_SUM_READ: {
            const bool readWrite = indexGroup == KEPIG_SUM_READWRITE;
            const size_t record = readWrite ? 16 : 12;
            const uint8_t* w = d + record * n;
            // Data is packed behind the n pairs of result and length. With two items asking for 4
            // and 10 bytes, data starts at 16; if the first delivers only 2, the second's data
            // starts at 18 and a full second read ends the answer at 28 of 30 reserved bytes.
            uint8_t* place = out + size_t{8} * n;
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t* head = d + record * i;
                const uint32_t readLength = Word(head, 8);
                // The item writes straight into the answer. Its room is always there, because
                // earlier items moved place by no more than their own read lengths.
                start(readLength, place);
                if (readWrite) {
                    const uint32_t writeLength = Word(head, 12);
                    KepReadWriteInd(&local, batch.id, Word(head, 0), Word(head, 4), readLength, writeLength, w);
                    w += writeLength;
                } else {
                    KepReadInd(&local, batch.id, Word(head, 0), Word(head, 4), readLength);
                }
                // A failed item counts as zero bytes, so place stays put and the next item
                // overwrites whatever it left. The cap keeps a larger reported length from pushing
                // place past the reserved answer.
                const uint32_t got = r.result ? 0 : (r.length < readLength ? r.length : readLength);
                PutWord(out, size_t{8} * i, r.result);
                PutWord(out, size_t{8} * i + 4, got);
                place += got;
            }
            return static_cast<uint32_t>(place - out);
        }
        case KEPIG_SUM_ADDNOTIFICATION:
            for (uint32_t i = 0; i < n; ++i) {
                const uint8_t* item = d + size_t{40} * i;
                KepNotificationAttrib attrib;
                // Copied into a real object because the record in the request may be unaligned.
                std::memcpy(&attrib, item + 8, sizeof attrib);
                uint32_t handle = 0;
                // StoreSumResult copies the new handle into this local through the record.
                start(sizeof handle, &handle);
                KepAddDeviceNotificationInd(&local, batch.id, Word(item, 0), Word(item, 4), &attrib);
                PutWord(out, size_t{8} * i, r.result);
                PutWord(out, size_t{8} * i + 4, r.result ? 0 : handle);
            }
            return 8 * n;
        case KEPIG_SUM_DELNOTIFICATION:
            for (uint32_t i = 0; i < n; ++i) {
                start(0, nullptr);
                // Ownership of the handle is checked against the sum's requester, which
                // DeleteWatch puts in place of the local address.
                KepDelDeviceNotificationInd(&local, batch.id, Word(d, size_t{4} * i));
                PutWord(out, size_t{4} * i, r.result);
            }
            return 4 * n;
        // Not reached through RunSum, where SumAnswerBytes has already refused any other group.
        default: return 0;
    }
}

// Records the result in any case but the handle only on success, and only if the slot has room for
// 4 bytes. An id that is no longer in the table, as after the sum has ended, gives
// KEPERR_INVALIDCONTEXT.
uint32_t CKepRouterServer::StoreSumResult(uint32_t id, uint32_t handle, uint32_t result) noexcept {
    KepBatchRecord* record = nullptr;
    if (!batches.Find(id, &record) || !record) return KEPERR_INVALIDCONTEXT;
    record->result = result;
    if (!result && record->data && record->length >= sizeof handle) std::memcpy(record->data, &handle, sizeof handle);
    return 0;
}

uint32_t CKepRouterServer::KepAddDeviceNotificationRes(const LumAddress* addr, uint32_t invoke, uint32_t result,
                                                       uint32_t handle) noexcept {
    if (IsLocal(addr)) return StoreSumResult(invoke, handle, result);
    return CKepWatchServerR0::KepAddDeviceNotificationRes(addr, invoke, result, handle);
}

uint32_t CKepRouterServer::KepDelDeviceNotificationRes(const LumAddress* addr, uint32_t invoke,
                                                       uint32_t result) noexcept {
    // A delete answer carries a result and no data, hence length 0.
    if (IsLocal(addr)) return DeliverLocal(invoke, result, 0, nullptr);
    return CKepWatchServerR0::KepDelDeviceNotificationRes(addr, invoke, result);
}

// A notification asked for inside a sum belongs to the peer that sent the
// sum: its stream goes there, and only that peer may delete it.
uint32_t CKepRouterServer::AddWatch(const LumAddress* client, uint32_t invoke, uint32_t indexGroup,
                                    uint32_t indexOffset, const KepNotificationAttrib* attrib, uint32_t* handle,
                                    uint32_t dynamicHandle) noexcept {
    // Replaced only if invoke is the id of the batch this thread is running now; any other local
    // request keeps its own address.
    if (IsLocal(client) && tBatch && tBatch->id == invoke) client = &tBatch->requester;
    return CKepWatchServerR0::AddWatch(client, invoke, indexGroup, indexOffset, attrib, handle, dynamicHandle);
}

uint32_t CKepRouterServer::DeleteWatch(const LumAddress* client, uint32_t handle) noexcept {
    // There is no invoke to compare here, so any local delete made while a sum runs on this thread
    // counts as the requester's.
    if (IsLocal(client) && tBatch) client = &tBatch->requester;
    return CKepWatchServerR0::DeleteWatch(client, handle);
}

// ---- answers and sends ----

uint32_t CKepRouterServer::KepReadRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                                      const void* data) noexcept {
    // Answers to a sum's items stop here and go to the batch record; no frame is allocated for
    // them.
    if (IsLocal(addr)) return DeliverLocal(invoke, result, length, data);
    return SendDataAnswer(KEPCMD_READ, addr, invoke, result, length, data);
}

uint32_t CKepRouterServer::KepReadWriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result,
                                           uint32_t length, const void* data) noexcept {
    if (IsLocal(addr)) return DeliverLocal(invoke, result, length, data);
    return SendDataAnswer(KEPCMD_READWRITE, addr, invoke, result, length, data);
}

// Copies the data into a new port frame and sends it. The caller keeps its own buffer.
uint32_t CKepRouterServer::SendDataAnswer(uint16_t command, const LumAddress* addr, uint32_t invoke,
                                          uint32_t result, uint32_t length, const void* data) noexcept {
    if (length != 0 && data == nullptr) return KEPERR_LENGTHWITHOUTDATA;
    KepReplyFrame* frame = NewReplyFrame(length, result);
    if (!frame) {
        // The peer still gets an answer, result and zero length, if this much smaller frame can be
        // had. The caller sees KEPERR_NOMEMORY whether or not that one went out.
        const uint32_t noMemory[2] = {KEPERR_NOMEMORY, 0};
        KepSendResponse(addr, invoke, command, sizeof noMemory, noMemory);
        return KEPERR_NOMEMORY;
    }
    if (length) std::memcpy(frame->Data(), data, length);
    return SendReplyFrame(command, addr, invoke, frame);
}

// The caller fills Data(), may lower length, and must then pass the frame to SendReply, which
// takes it over.
KepReplyFrame* CKepRouterServer::AllocReply(uint32_t length, uint32_t result) noexcept {
    return NewReplyFrame(length, result);
}

KepReplyFrame* CKepRouterServer::NewReplyFrame(uint32_t length, uint32_t result) noexcept {
    // Added in 64 bits so that a length near 2^32 is refused instead of wrapping into a tiny
    // frame.
    const uint64_t bytes = uint64_t{length} + sizeof(KepReplyFrame);
    if (!srvPort_ || bytes > UINT32_MAX) return nullptr;
    auto* frame = static_cast<KepReplyFrame*>(srvPort_->AllocFrame(static_cast<size_t>(bytes)));
    if (!frame) return nullptr;
    std::memset(frame->head, 0, sizeof frame->head);
    // The head keeps the frame's capacity until the header is written.
    PutWord(frame->head, kCapacityAt, length);
    frame->result = result;
    frame->length = length;
    return frame;
}

// Uses up the frame on every path: a local answer is delivered and the frame freed here, any other
// goes on to SendReplyFrame. A null frame, as from a failed AllocReply, gives KEPERR_NOMEMORY.
uint32_t CKepRouterServer::SendReply(bool readWrite, const LumAddress* addr, uint32_t invoke,
                                     KepReplyFrame* frame) noexcept {
    if (!frame) return KEPERR_NOMEMORY;
    if (IsLocal(addr)) {
        const uint32_t result =
            DeliverLocal(invoke, frame->result, frame->result ? 0 : frame->length, frame->Data());
        KepFreeData(frame);
        return result;
    }
    return SendReplyFrame(readWrite ? KEPCMD_READWRITE : KEPCMD_READ, addr, invoke, frame);
}

// Sends the frame if its data fills it exactly, otherwise copies the data into one of the right
// size and frees the first. With capacity 30 and length 28, a second frame for 28 bytes is made.
// The caller must not touch the frame afterwards.
uint32_t CKepRouterServer::SendReplyFrame(uint16_t command, const LumAddress* addr, uint32_t invoke,
                                          KepReplyFrame* frame) noexcept {
    // Has to be read before BuildHeader, which fills the header this note is kept in.
    const uint32_t capacity = Word(frame->head, kCapacityAt);
    // An error answer carries no data, whatever length the caller left in the frame.
    uint32_t used = frame->result ? 0 : frame->length;
    // A length above the capacity is cut, since the frame holds no bytes beyond it.
    if (used > capacity) used = capacity;
    if (used != capacity) {
        // The router takes a frame only at the size it was made with.
        KepReplyFrame* exact = NewReplyFrame(used, frame->result);
        if (exact && used) std::memcpy(exact->Data(), frame->Data(), used);
        KepFreeData(frame);
        if (!exact) {
            const uint32_t noMemory[2] = {KEPERR_NOMEMORY, 0};
            KepSendResponse(addr, invoke, command, sizeof noMemory, noMemory);
            return KEPERR_NOMEMORY;
        }
        frame = exact;
    }
    // Brings the length word the peer reads into line with the bytes sent, also where a too large
    // length was cut.
    frame->length = used;
    // The 8 bytes are the result and length words in front of the data.
    srvPort_->BuildHeader(frame, command, used + 8, *addr, invoke, 0, KEP_FLAGS_RESPONSE);
    return srvSend_->SendChecked(frame);
}

// Memory from here is a port frame, so it has to go back through KepFreeData and not a general
// heap. Null before Bind.
void* CKepRouterServer::KepAllocData(size_t size) noexcept { return srvPort_ ? srvPort_->AllocFrame(size) : nullptr; }

void CKepRouterServer::KepFreeData(void* data) noexcept {
    if (data && srvPort_) srvPort_->FreeFrame(data);
}

namespace {

// Builds one frame of header and payload and sends it. The payload is copied, so the caller may
// reuse it at once. A null source leaves the one in the built header.
uint32_t SendOnPort(CLumPort* port, KepPortSend* send, const LumAddress* source, const LumAddress* addr,
                    uint32_t invoke, uint16_t command, uint16_t flags, uint32_t length, const void* payload) noexcept {
    if (!port || !send || !addr) return KEPERR_INVALIDSTATE;
    if (length != 0 && payload == nullptr) return KEPERR_LENGTHWITHOUTDATA;
    // Keeps header plus payload within 32 bits, so the size passed to AllocFrame cannot wrap.
    if (length > UINT32_MAX - kHeader) return KEPERR_NOMEMORY;
    void* frame = port->AllocFrame(length + kHeader);
    if (!frame) return KEPERR_NOMEMORY;
    port->BuildHeader(frame, command, length, *addr, invoke, 0, flags);
    // Comes after BuildHeader so that filling the header cannot overwrite it.
    if (source) static_cast<KepFrameHeader*>(frame)->source = *source;
    if (length) std::memcpy(static_cast<uint8_t*>(frame) + kHeader, payload, length);
    return send->SendChecked(frame);
}

}  // namespace

uint32_t CKepRouterServer::KepSendRequest(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                                          const void* payload) noexcept {
    return SendOnPort(srvPort_, srvSend_, nullptr, addr, invoke, command, KEP_FLAGS_REQUEST, length, payload);
}

uint32_t CKepRouterServer::KepSendRequestFrom(const LumAddress* source, const LumAddress* addr, uint32_t invoke,
                                              uint16_t command, uint32_t length, const void* payload) noexcept {
    return SendOnPort(srvPort_, srvSend_, source, addr, invoke, command, KEP_FLAGS_REQUEST, length, payload);
}

uint32_t CKepRouterServer::KepSendResponse(const LumAddress* addr, uint32_t invoke, uint16_t command,
                                           uint32_t length, const void* payload) noexcept {
    return SendOnPort(srvPort_, srvSend_, nullptr, addr, invoke, command, KEP_FLAGS_RESPONSE, length, payload);
}

// Nothing is filled in here: the frame must already have its header.
uint32_t CKepRouterServer::SendPortFrame(void* frame) noexcept {
    if (!srvSend_) return KEPERR_INVALIDSTATE;
    return srvSend_->SendChecked(frame);
}

// Both clocks read the same source, so times from one can be compared with times from the other.
uint64_t CKepRouterServer::CurrentTime() noexcept { return CtrlBaseGetCurrentTime(); }
uint64_t CKepRouterServer::WatchTime() noexcept { return CtrlBaseGetCurrentTime(); }

uint32_t KepPortLog::SendLogMessage(KepLogMessage& message) noexcept {
    // CKepR0Server builds its log with sends_ false and gets this answer for every message; the
    // other two pass true.
    if (!sends_) return KEPERR_NOTSUPPORTED;
    return KepLogSendOnPort(*port_, message, "", CtrlBaseGetCurrentTime());
}

// ---- CKepR0Port ----

CKepR0Port::CKepR0Port(uint16_t port, const char* name, uint32_t flags) noexcept
    : port_(*this, port, name, flags), log_(&port_, true) {
    // port_ is passed twice because it is both the port and the checked sender. This must stay in
    // the body, where port_ and log_ are already constructed.
    Bind(&port_, &port_, &log_);
}

CKepR0Port::~CKepR0Port() {
    // The port frees what the server holds, so it closes last.
    DeleteWatchTables();
    ClearTable();
    port_.Close();
}

void CKepR0Port::Destroy(bool free) noexcept {
    // With free false the call does nothing; the destructor is not run either.
    if (free) QxDelete(this);
}

HRESULT CKepR0Port::Open(IQxComObjectServer* server) noexcept {
    return port_.Open(server, port_.GetPort(), kLumKindInvalid, false);
}

void CKepR0Port::Close() noexcept { port_.Close(); }

// Splits frames by the Kep flag. It runs straight from Receive, or later from DrainFifo for frames
// that CKepR0FifoPort has queued.
void CKepR0Port::OnFrame(void* frame) noexcept {
    if (static_cast<const KepFrameHeader*>(frame)->flags & KEP_FLAG_KEPCMD)
        port_.DeliverToKep(*this, frame);
    else
        port_.OnOtherFrame(frame);
}

// This class queues nothing, so only the notification check is left; CKepR0FifoPort calls it after
// emptying its ring.
void CKepR0Port::DrainFifo() noexcept { CheckWatchTables(0); }

// ---- the fifo ----

bool KepFrameFifo::Push(void* frame) noexcept {
    // When the ring is full the frame stays with the caller, who must dispose of it. The count
    // tells full from empty, as read equals write in both cases. With 100 slots, write goes from
    // 99 back to 0.
    CLockScope<CCritSec> hold(lock);
    if (count >= capacity) return false;
    frames[write] = frame;
    write = (write + 1) % capacity;
    ++count;
    return true;
}

bool KepFrameFifo::Pop(void** frame) noexcept {
    // Hands out the oldest frame and with it the duty to free or pass it on. On an empty ring
    // *frame is left unchanged.
    CLockScope<CCritSec> hold(lock);
    if (count == 0) return false;
    *frame = frames[read];
    read = (read + 1) % capacity;
    --count;
    return true;
}

CKepR0FifoPort::CKepR0FifoPort(uint16_t port, const char* name, uint32_t flags) noexcept
    : CKepR0Port(port, name, flags), fifo_(QxNew<KepFrameFifo>()) {
    // The allocation may fail; a null fifo_ is tolerated by every method here, and Receive then
    // refuses frames on real-time threads as if the ring were full.
    if (fifo_) {
        fifo_->capacity = KEP_FIFO_FRAMES;
        fifo_->read = fifo_->write = fifo_->count = 0;
    }
}

CKepR0FifoPort::~CKepR0FifoPort() {
    if (fifo_) {
        // Frames still queued go back to the port unhandled. This has to happen here, because the
        // base destructor, which runs next, closes the port.
        void* frame = nullptr;
        while (fifo_->Pop(&frame)) port_.FreeFrame(frame);
    }
    QxDelete(fifo_);
    fifo_ = nullptr;
    realtime_.Release();
}

void CKepR0FifoPort::Destroy(bool free) noexcept {
    if (free) QxDelete(this);
}

HRESULT CKepR0FifoPort::Open(IQxComObjectServer* server) noexcept {
    HRESULT hr = CKepR0Port::Open(server);
    if (QX_FAILED(hr)) return hr;
    hr = realtime_.Query(server, IID_IQxRealtimeServices);
    // Opening is all or nothing: without the real-time services the port is closed again. A query
    // that succeeds but yields null is reported as E_POINTER.
    if (QX_FAILED(hr) || !realtime_) {
        realtime_.Release();
        port_.Close();
        return QX_FAILED(hr) ? hr : E_POINTER;
    }
    return S_OK;
}

void CKepR0FifoPort::Close() noexcept {
    // Without the services, Receive handles frames directly. Frames already in the ring stay there
    // until DrainFifo or the destructor takes them.
    realtime_.Release();
    port_.Close();
}

uint32_t CKepR0FifoPort::Queued() noexcept {
    if (!fifo_) return 0;
    // The count is only a snapshot and may have changed by the time the caller looks at it.
    CLockScope<CCritSec> hold(fifo_->lock);
    return fifo_->count;
}

// Handles the frame at once unless the thread is known to be in real-time context; a failed query
// counts as not real-time. Otherwise the ring takes it over for DrainFifo.
void CKepR0FifoPort::Receive(void* frame) noexcept {
    uint32_t realtime = 0;
    if (!realtime_ || QX_FAILED(realtime_->QueryContext(&realtime)) || realtime == 0) {
        OnFrame(frame);
        return;
    }
    // With 100 frames waiting, the next is not queued but given to AnswerQueueFull.
    if (!fifo_ || !fifo_->Push(frame)) port_.AnswerQueueFull(frame, true);
}

// The lock is held only inside Pop, not while a frame is handled, so Receive can go on queuing;
// frames added meanwhile are handled in the same run. The notification check comes last and sees
// their effects.
void CKepR0FifoPort::DrainFifo() noexcept {
    void* frame = nullptr;
    while (fifo_ && fifo_->Pop(&frame)) OnFrame(frame);
    CKepR0Port::DrainFifo();
}

// ---- CKepR0PortLEGACY ----

CKepR0PortLEGACY::CKepR0PortLEGACY(uint16_t port, const char* name, uint32_t flags) noexcept
    : port_(*this, port, name, flags), log_(&port_, true) {
    Bind(&port_, &port_, &log_);
}

CKepR0PortLEGACY::~CKepR0PortLEGACY() {
    // No close follows here, unlike in the other ports: this class's OwnPort has an empty Close.
    DeleteWatchTables();
    ClearTable();
}

void CKepR0PortLEGACY::Destroy(bool free) noexcept {
    if (free) QxDelete(this);
}

// Same split as CKepR0Port::OnFrame, but with no queue in between: each frame is handled on the
// thread that delivers it.
void CKepR0PortLEGACY::OwnPort::OnReceive(void* frame) noexcept {
    if (!frame) return;
    if (static_cast<const KepFrameHeader*>(frame)->flags & KEP_FLAG_KEPCMD)
        DeliverToKep(owner_, frame);
    else
        OnOtherFrame(frame);
}

// ---- CKepR0Server ----

CKepR0Server::CKepR0Server(uint16_t port, const char* name, uint32_t flags) noexcept
    : port_(*this, port, name, flags), log_(&port_, false) {
    Bind(&port_, &port_, &log_);
}

CKepR0Server::~CKepR0Server() {
    // The tables go while the port is still open, since what they hold may be frames that only the
    // port can free.
    DeleteWatchTables();
    ClearTable();
    port_.Close();
}

void CKepR0Server::Destroy(bool free) noexcept {
    if (free) QxDelete(this);
}

HRESULT CKepR0Server::Open(IQxComObjectServer* server) noexcept {
    return port_.Open(server, port_.GetPort(), kLumKindInvalid, false);
}

void CKepR0Server::Close() noexcept { port_.Close(); }

uint32_t CKepR0Server::KepDeviceNotificationReq(const LumAddress* addr, uint32_t invoke, uint32_t streamLength,
                                                const void* stream) noexcept {
    if (streamLength != 0 && stream == nullptr) return KEPERR_LENGTHWITHOUTDATA;
    // The extra 4 leaves room for the length word. A 20-byte stream gives a payload of 24 bytes
    // whose first word is 20.
    if (!addr || streamLength > UINT32_MAX - kHeader - 4) return KEPERR_NOMEMORY;
    void* frame = port_.AllocFrame(size_t{streamLength} + kHeader + 4);
    if (!frame) return KEPERR_NOMEMORY;
    port_.BuildHeader(frame, KEPCMD_DEVICENOTIFICATION, streamLength + 4, *addr, invoke, 0, KEP_FLAGS_REQUEST);
    auto* payload = static_cast<uint8_t*>(frame) + kHeader;
    PutWord(payload, 0, streamLength);
    if (streamLength) std::memcpy(payload + 4, stream, streamLength);
    return port_.SendChecked(frame);
}

// Sends a frame one of three ways: without the Kep flag to the task port, the one special write
// control to the handler directly, everything else into the server.
void CKepR0Server::OwnPort::OnOtherFrame(void* frame) noexcept {
    if (!frame) return;
    const auto* h = static_cast<const KepFrameHeader*>(frame);
    if (!(h->flags & KEP_FLAG_KEPCMD)) {
        CLumTaskPort::OnOtherFrame(frame);
        return;
    }
    // A write control to state 13 with 8 data bytes is served after its frame
    // is gone: the handler may stop the port.
    const uint8_t* p = static_cast<const uint8_t*>(frame) + kHeader;
    // Stays 0 for a payload under 2 bytes, so a short frame neither gets read past its end nor
    // matches the test below.
    uint16_t state = 0;
    if (h->length >= 2) std::memcpy(&state, p, 2);
    if (h->command == KEPCMD_WRITECONTROL && !(h->flags & KEP_FLAG_RESPONSE) && h->length == 8 && state == 13) {
        // Copied out first because h points into the frame, which is freed before the handler
        // runs.
        const LumAddress source = h->source;
        const uint32_t invoke = h->invoke;
        FreeFrame(frame);
        owner_.KepWriteControlInd(&source, invoke, 13, 0, 0, nullptr);
        return;
    }
    DeliverToKep(owner_, frame);
}
