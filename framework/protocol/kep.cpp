/*
 * Packs and unpacks the payloads of a request and response protocol. Going out, a method lays its
 * fixed fields in front of any data and hands one block to KepSendRequest, KepSendRequestFrom or
 * KepSendResponse. Coming in, KepFrameIntake splits off the header and passes the payload to
 * KepDispatchIndication for a request or KepDispatchConfirmation for a response, which check its
 * size before calling the command's handler. The default request handlers answer through the
 * matching Res method with the same address and invoke, except for notifications, which get no
 * answer. Between calls only kepState is kept here: KepWriteControlInd sets it and KepReadStateInd
 * reports it.
 */
#include "framework/protocol/kep.h"

#include <cstring>

#include "framework/protocol/kepcodes.h"
#include "framework/qxmem.h"

namespace {

// Payloads are little-endian and unaligned; the targets of this library are too.
inline uint32_t Word(const uint8_t* p, size_t offset) noexcept {
    // memcpy instead of a cast, since a misaligned read through a uint32_t pointer is undefined.
    // The caller must already know that four bytes exist at offset.
    uint32_t v;
    std::memcpy(&v, p + offset, 4);
    return v;
}
inline uint16_t Half(const uint8_t* p, size_t offset) noexcept {
    uint16_t v;
    std::memcpy(&v, p + offset, 2);
    return v;
}
inline void PutWord(uint8_t* p, size_t offset, uint32_t v) noexcept { std::memcpy(p + offset, &v, 4); }
inline void PutHalf(uint8_t* p, size_t offset, uint16_t v) noexcept { std::memcpy(p + offset, &v, 2); }

// Largest payload a frame can carry: its length plus the header fits 32 bits.
constexpr uint64_t kMaxPayload = 0xFFFFFFFFull - sizeof(KepFrameHeader);

// Result at 0, version at 4, name field from 8. KepReadDeviceInfoRes writes this layout and
// KepDispatchConfirmation reads it, so the two must change together.
constexpr uint32_t kReadDeviceInfoBytes = 8 + KEP_DEVICE_NAME_BYTES;

}  // namespace

// ---- requests ----

uint32_t CKep::SendRequestVia(const LumAddress* source, const LumAddress* addr, uint32_t invoke, uint16_t command,
                              uint32_t length, const void* payload) noexcept {
    // A null source leaves the choice of sender to KepSendRequest.
    return source ? KepSendRequestFrom(source, addr, invoke, command, length, payload)
                  : KepSendRequest(addr, invoke, command, length, payload);
}

// Joins head and data in a temporary buffer because the send takes a single block. The buffer is
// freed as soon as the send returns, so the send must be finished with it by then.
uint32_t CKep::SendDataRequest(const LumAddress* source, const LumAddress* addr, uint32_t invoke, uint16_t command,
                               const uint32_t* head, uint32_t headBytes, uint32_t length, const void* data) noexcept {
    // Null data is fine with length 0: then the head alone is sent.
    if (length != 0 && data == nullptr) return KEPERR_LENGTHWITHOUTDATA;
    // Added in 64 bits: a 12-byte head with length 0xFFFFFFF8 makes 0x100000004, which would wrap
    // to 4 in 32 bits and pass the limit below.
    const uint64_t total = uint64_t{headBytes} + length;
    if (total > kMaxPayload) return KEPERR_NOMEMORY;
    auto* payload = static_cast<uint8_t*>(KepAllocData(static_cast<size_t>(total)));
    if (!payload) return KEPERR_NOMEMORY;
    std::memcpy(payload, head, headBytes);
    // memcpy must not be given a null pointer even for zero bytes, hence the test.
    if (length) std::memcpy(payload + headBytes, data, length);
    const uint32_t result = SendRequestVia(source, addr, invoke, command, static_cast<uint32_t>(total), payload);
    KepFreeData(payload);
    return result;
}

// The overloads without a source pass null for it, so each payload layout is written in one place
// only, in the longer overload.
uint32_t CKep::KepReadDeviceInfoReq(const LumAddress* addr, uint32_t invoke) noexcept {
    return KepReadDeviceInfoReq(nullptr, addr, invoke);
}
uint32_t CKep::KepWriteControlReq(const LumAddress* addr, uint32_t invoke, uint16_t state, uint16_t deviceState,
                                  uint32_t length, const void* data) noexcept {
    return KepWriteControlReq(nullptr, addr, invoke, state, deviceState, length, data);
}
uint32_t CKep::KepReadStateReq(const LumAddress* addr, uint32_t invoke) noexcept {
    return KepReadStateReq(nullptr, addr, invoke);
}
uint32_t CKep::KepWriteReq(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup, uint32_t indexOffset,
                           uint32_t length, const void* data) noexcept {
    return KepWriteReq(nullptr, addr, invoke, indexGroup, indexOffset, length, data);
}
uint32_t CKep::KepReadReq(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup, uint32_t indexOffset,
                          uint32_t length) noexcept {
    return KepReadReq(nullptr, addr, invoke, indexGroup, indexOffset, length);
}
uint32_t CKep::KepReadWriteReq(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup, uint32_t indexOffset,
                               uint32_t readLength, uint32_t writeLength, const void* data) noexcept {
    return KepReadWriteReq(nullptr, addr, invoke, indexGroup, indexOffset, readLength, writeLength, data);
}
uint32_t CKep::KepAddDeviceNotificationReq(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                           uint32_t indexOffset, const KepNotificationAttrib* attrib) noexcept {
    return KepAddDeviceNotificationReq(nullptr, addr, invoke, indexGroup, indexOffset, attrib);
}
uint32_t CKep::KepDelDeviceNotificationReq(const LumAddress* addr, uint32_t invoke, uint32_t handle) noexcept {
    return KepDelDeviceNotificationReq(nullptr, addr, invoke, handle);
}
uint32_t CKep::KepDeviceNotificationReq(const LumAddress* addr, uint32_t invoke, uint32_t streamLength,
                                        const void* stream) noexcept {
    return KepDeviceNotificationReq(nullptr, addr, invoke, streamLength, stream);
}

uint32_t CKep::KepReadDeviceInfoReq(const LumAddress* source, const LumAddress* addr, uint32_t invoke) noexcept {
    return SendRequestVia(source, addr, invoke, KEPCMD_READDEVICEINFO, 0, nullptr);
}
uint32_t CKep::KepWriteControlReq(const LumAddress* source, const LumAddress* addr, uint32_t invoke, uint16_t state,
                                  uint16_t deviceState, uint32_t length, const void* data) noexcept {
    // The two 16-bit fields share the first word and the length fills the second: state 5 with
    // deviceState 1 starts with the bytes 05 00 01 00.
    uint32_t head[2];
    PutHalf(reinterpret_cast<uint8_t*>(head), 0, state);
    PutHalf(reinterpret_cast<uint8_t*>(head), 2, deviceState);
    head[1] = length;
    return SendDataRequest(source, addr, invoke, KEPCMD_WRITECONTROL, head, sizeof(head), length, data);
}
uint32_t CKep::KepReadStateReq(const LumAddress* source, const LumAddress* addr, uint32_t invoke) noexcept {
    return SendRequestVia(source, addr, invoke, KEPCMD_READSTATE, 0, nullptr);
}
uint32_t CKep::KepWriteReq(const LumAddress* source, const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                           uint32_t indexOffset, uint32_t length, const void* data) noexcept {
    // The length is sent inside the head as well, because the receiver checks the payload against
    // it: 4 data bytes make a payload of 16.
    const uint32_t head[3] = {indexGroup, indexOffset, length};
    return SendDataRequest(source, addr, invoke, KEPCMD_WRITE, head, sizeof(head), length, data);
}
uint32_t CKep::KepReadReq(const LumAddress* source, const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                          uint32_t indexOffset, uint32_t length) noexcept {
    // A read carries no data, so the payload can stay on the stack and no allocation can fail
    // here.
    const uint32_t payload[3] = {indexGroup, indexOffset, length};
    return SendRequestVia(source, addr, invoke, KEPCMD_READ, sizeof(payload), payload);
}
uint32_t CKep::KepReadWriteReq(const LumAddress* source, const LumAddress* addr, uint32_t invoke,
                               uint32_t indexGroup, uint32_t indexOffset, uint32_t readLength, uint32_t writeLength,
                               const void* data) noexcept {
    // Only writeLength bytes follow the head. readLength merely tells the peer how much is wanted
    // back, so it has no part in the payload's size.
    const uint32_t head[4] = {indexGroup, indexOffset, readLength, writeLength};
    return SendDataRequest(source, addr, invoke, KEPCMD_READWRITE, head, sizeof(head), writeLength, data);
}
uint32_t CKep::KepAddDeviceNotificationReq(const LumAddress* source, const LumAddress* addr, uint32_t invoke,
                                           uint32_t indexGroup, uint32_t indexOffset,
                                           const KepNotificationAttrib* attrib) noexcept {
    // Zeroed so that a null attrib sends all-zero attributes and not leftover stack bytes.
    uint8_t payload[8 + sizeof(KepNotificationAttrib)] = {};
    PutWord(payload, 0, indexGroup);
    PutWord(payload, 4, indexOffset);
    if (attrib) std::memcpy(payload + 8, attrib, sizeof(KepNotificationAttrib));
    return SendRequestVia(source, addr, invoke, KEPCMD_ADDDEVICENOTIFICATION, sizeof(payload), payload);
}
uint32_t CKep::KepDelDeviceNotificationReq(const LumAddress* source, const LumAddress* addr, uint32_t invoke,
                                           uint32_t handle) noexcept {
    return SendRequestVia(source, addr, invoke, KEPCMD_DELDEVICENOTIFICATION, sizeof(handle), &handle);
}
uint32_t CKep::KepDeviceNotificationReq(const LumAddress* source, const LumAddress* addr, uint32_t invoke,
                                        uint32_t streamLength, const void* stream) noexcept {
    // The length goes in front of the stream, where KepDispatchIndication looks for it at offset
    // 0.
    const uint32_t head[1] = {streamLength};
    return SendDataRequest(source, addr, invoke, KEPCMD_DEVICENOTIFICATION, head, sizeof(head), streamLength,
                           stream);
}

// ---- default indications ----

uint32_t CKep::KepReadDeviceInfoInd(const LumAddress* addr, uint32_t invoke) noexcept {
    // Even a refusal carries a name and a version, because KepReadDeviceInfoRes has one fixed size
    // and a shorter payload would reach the requester's handler as KEPERR_INVALIDSIZE.
    return KepReadDeviceInfoRes(addr, invoke, KEPERR_NOTSUPPORTED, "NO_NAME_DEVICE", KepVersion{0, 0, 0});
}
uint32_t CKep::KepWriteControlInd(const LumAddress* addr, uint32_t invoke, uint16_t state, uint16_t, uint32_t,
                                  const void*) noexcept {
    // Only these three values are taken over; any other is refused and leaves kepState as it was.
    // The device state and the data are ignored.
    if (state == 5 || state == 6 || state == 15) {
        // Stored before the answer is sent, so a state read prompted by that answer already sees
        // the new value.
        kepState = state;
        return KepWriteControlRes(addr, invoke, KEPERR_NOERROR);
    }
    return KepWriteControlRes(addr, invoke, KEPERR_NOTSUPPORTED);
}
uint32_t CKep::KepReadStateInd(const LumAddress* addr, uint32_t invoke) noexcept {
    // The payload has 16 bits for the state, hence the cast. The device state is reported as 0
    // because this class stores none from KepWriteControlInd.
    return KepReadStateRes(addr, invoke, KEPERR_NOERROR, static_cast<uint16_t>(kepState), 0);
}
uint32_t CKep::KepWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t, uint32_t, uint32_t,
                           const void*) noexcept {
    return KepWriteRes(addr, invoke, KEPERR_NOTSUPPORTED);
}
uint32_t CKep::KepReadInd(const LumAddress* addr, uint32_t invoke, uint32_t, uint32_t, uint32_t) noexcept {
    // Length 0 with null data still sends eight bytes, the result and a zero length, which is the
    // least the receiving side accepts.
    return KepReadRes(addr, invoke, KEPERR_NOTSUPPORTED, 0, nullptr);
}
uint32_t CKep::KepReadWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t, uint32_t, uint32_t, uint32_t,
                               const void*) noexcept {
    return KepReadWriteRes(addr, invoke, KEPERR_NOTSUPPORTED, 0, nullptr);
}
uint32_t CKep::KepAddDeviceNotificationInd(const LumAddress* addr, uint32_t invoke, uint32_t, uint32_t,
                                           const KepNotificationAttrib*) noexcept {
    return KepAddDeviceNotificationRes(addr, invoke, KEPERR_NOTSUPPORTED, 0);
}
uint32_t CKep::KepDelDeviceNotificationInd(const LumAddress* addr, uint32_t invoke, uint32_t) noexcept {
    return KepDelDeviceNotificationRes(addr, invoke, KEPERR_NOTSUPPORTED);
}
uint32_t CKep::KepDeviceNotificationInd(const LumAddress*, uint32_t, uint32_t, const void*) noexcept { return 0; }

// ---- responses ----

uint32_t CKep::KepReadDeviceInfoRes(const LumAddress* addr, uint32_t invoke, uint32_t result,
                                    const char* deviceName, KepVersion version) noexcept {
    // Zeroed so that the unused tail of the name field is sent as NULs, which also terminates the
    // name.
    uint8_t payload[kReadDeviceInfoBytes] = {};
    PutWord(payload, 0, result);
    // The layout leaves four bytes for the version; a larger KepVersion would run into the name at
    // 8.
    std::memcpy(payload + 4, &version, sizeof(version));
    if (deviceName) {
        // Stops one short of the field, so a longer name is cut and the last byte stays NUL.
        size_t n = 0;
        while (n < KEP_DEVICE_NAME_BYTES - 1 && deviceName[n] != '\0') ++n;
        std::memcpy(payload + 8, deviceName, n);
    }
    return KepSendResponse(addr, invoke, KEPCMD_READDEVICEINFO, sizeof(payload), payload);
}
uint32_t CKep::KepWriteControlRes(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept {
    return KepSendResponse(addr, invoke, KEPCMD_WRITECONTROL, sizeof(result), &result);
}
uint32_t CKep::KepReadStateRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint16_t state,
                               uint16_t deviceState) noexcept {
    // Needs no zeroing: the three writes below cover all eight bytes (4 + 2 + 2).
    uint8_t payload[8];
    PutWord(payload, 0, result);
    PutHalf(payload, 4, state);
    PutHalf(payload, 6, deviceState);
    return KepSendResponse(addr, invoke, KEPCMD_READSTATE, sizeof(payload), payload);
}
uint32_t CKep::KepWriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept {
    return KepSendResponse(addr, invoke, KEPCMD_WRITE, sizeof(result), &result);
}

// Sends result, length and data as one payload. If memory runs out, here or in the send, the
// requester gets a short KEPERR_NOMEMORY answer in its place, so it is not left without a
// response.
uint32_t CKep::SendDataResponse(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t result,
                                uint32_t length, const void* data) noexcept {
    // Nothing is sent in this case: the caller gets the error and still owes the requester an
    // answer.
    if (length != 0 && data == nullptr) return KEPERR_LENGTHWITHOUTDATA;
    // On the stack and built beforehand, since it is needed just when the heap has nothing left.
    // Its second word is the zero length that a read response must carry.
    const uint32_t noMemory[2] = {KEPERR_NOMEMORY, 0};
    const uint64_t total = uint64_t{8} + length;
    // A payload too large for a frame takes the same path as a failed allocation.
    auto* payload = total <= kMaxPayload ? static_cast<uint8_t*>(KepAllocData(static_cast<size_t>(total))) : nullptr;
    if (!payload) {
        KepSendResponse(addr, invoke, command, sizeof(noMemory), noMemory);
        return KEPERR_NOMEMORY;
    }
    PutWord(payload, 0, result);
    PutWord(payload, 4, length);
    if (length) std::memcpy(payload + 8, data, length);
    uint32_t sent = KepSendResponse(addr, invoke, command, static_cast<uint32_t>(total), payload);
    // Freed before the second attempt, so that its memory is available to the short answer.
    KepFreeData(payload);
    // Only an out-of-memory send is followed by the short answer; other errors just go back to the
    // caller. The value returned is that of the first send, even when the short answer gets
    // through.
    if (sent == KEPERR_NOMEMORY) KepSendResponse(addr, invoke, command, sizeof(noMemory), noMemory);
    return sent;
}
uint32_t CKep::KepReadRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                          const void* data) noexcept {
    return SendDataResponse(addr, invoke, KEPCMD_READ, result, length, data);
}
uint32_t CKep::KepReadWriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                               const void* data) noexcept {
    return SendDataResponse(addr, invoke, KEPCMD_READWRITE, result, length, data);
}
uint32_t CKep::KepAddDeviceNotificationRes(const LumAddress* addr, uint32_t invoke, uint32_t result,
                                           uint32_t handle) noexcept {
    const uint32_t payload[2] = {result, handle};
    return KepSendResponse(addr, invoke, KEPCMD_ADDDEVICENOTIFICATION, sizeof(payload), payload);
}
uint32_t CKep::KepDelDeviceNotificationRes(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept {
    return KepSendResponse(addr, invoke, KEPCMD_DELDEVICENOTIFICATION, sizeof(result), &result);
}

// ---- default confirmations ----

uint32_t CKep::KepReadDeviceInfoCon(const LumAddress*, uint32_t, uint32_t, const char*, KepVersion) noexcept {
    // The dispatchers also return 0 for an unknown command, so a 0 from them does not prove that a
    // handler ran.
    return 0;
}
uint32_t CKep::KepWriteControlCon(const LumAddress*, uint32_t, uint32_t) noexcept { return 0; }
uint32_t CKep::KepReadStateCon(const LumAddress*, uint32_t, uint32_t, uint16_t, uint16_t) noexcept { return 0; }
uint32_t CKep::KepWriteCon(const LumAddress*, uint32_t, uint32_t) noexcept { return 0; }
uint32_t CKep::KepReadCon(const LumAddress*, uint32_t, uint32_t, uint32_t, const void*) noexcept { return 0; }
uint32_t CKep::KepReadWriteCon(const LumAddress*, uint32_t, uint32_t, uint32_t, const void*) noexcept { return 0; }
uint32_t CKep::KepAddDeviceNotificationCon(const LumAddress*, uint32_t, uint32_t, uint32_t) noexcept { return 0; }
uint32_t CKep::KepDelDeviceNotificationCon(const LumAddress*, uint32_t, uint32_t) noexcept { return 0; }
uint32_t CKep::KepDeviceNotificationCon(const LumAddress*, uint32_t, uint32_t) noexcept { return 0; }

// KepAllocData and KepFreeData are a pair: a block from one must go back through the other, so a
// change of allocator has to touch both.
void* CKep::KepAllocData(size_t size) noexcept { return MemAlloc(size); }
void CKep::KepFreeData(void* data) noexcept {
    if (data) MemFree(data);
}

// ---- dispatch ----

uint32_t CKep::KepDispatchIndication(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                                     const void* payload) noexcept {
    // The payload may be null. The helper below accepts that only when no bytes are needed, so p
    // is not read before a check with a nonzero size has passed.
    const auto* p = static_cast<const uint8_t*>(payload);
    // Each check is in 64 bits: a length field near 2^32 must not wrap.
    auto has = [&](uint64_t need) { return length >= need && (need == 0 || p != nullptr); };
    switch (command) {
        case KEPCMD_READDEVICEINFO:
            return KepReadDeviceInfoInd(addr, invoke);
        case KEPCMD_READ:
            // A request that is too short is answered here, and its handler is not called.
            if (!has(12)) return KepReadRes(addr, invoke, KEPERR_INVALIDSIZE, 0, nullptr);
            // The third word is the number of bytes asked for, not bytes held, so there is nothing
            // in the payload to compare it with.
            return KepReadInd(addr, invoke, Word(p, 0), Word(p, 4), Word(p, 8));
        case KEPCMD_WRITE:
            // The first check must come first, because Word(p, 8) reads bytes 8 to 11. The second
            // covers the data: a length field of 0xFFFFFFFC needs 0x100000008 bytes and is
            // refused, while a 32-bit sum would wrap to 8 and pass.
            if (!has(12) || !has(12 + uint64_t{Word(p, 8)})) return KepWriteRes(addr, invoke, KEPERR_INVALIDSIZE);
            // The data pointer leads into the received payload, so a handler that needs the bytes
            // later must copy them. Bytes beyond the stated length are ignored.
            return KepWriteInd(addr, invoke, Word(p, 0), Word(p, 4), Word(p, 8), p + 12);
        case KEPCMD_READSTATE:
            return KepReadStateInd(addr, invoke);
        case KEPCMD_WRITECONTROL:
            // Eight fixed bytes here: two 16-bit states, then the data length at offset 4.
            if (!has(8) || !has(8 + uint64_t{Word(p, 4)}))
                return KepWriteControlRes(addr, invoke, KEPERR_INVALIDSIZE);
            return KepWriteControlInd(addr, invoke, Half(p, 0), Half(p, 2), Word(p, 4), p + 8);
        case KEPCMD_ADDDEVICENOTIFICATION: {
            if (!has(8 + sizeof(KepNotificationAttrib)))
                return KepAddDeviceNotificationRes(addr, invoke, KEPERR_INVALIDSIZE, 0);
            // Copied out because the payload may not be aligned for the struct. The handler gets a
            // pointer to this local, valid only during the call.
            KepNotificationAttrib attrib;
            std::memcpy(&attrib, p + 8, sizeof(attrib));
            return KepAddDeviceNotificationInd(addr, invoke, Word(p, 0), Word(p, 4), &attrib);
        }
        case KEPCMD_DELDEVICENOTIFICATION:
            if (!has(4)) return KepDelDeviceNotificationRes(addr, invoke, KEPERR_INVALIDSIZE);
            return KepDelDeviceNotificationInd(addr, invoke, Word(p, 0));
        case KEPCMD_DEVICENOTIFICATION:
            // Notifications are never answered: a short one is dropped.
            if (!has(4) || !has(4 + uint64_t{Word(p, 0)})) return 0;
            // Only the outer length has been checked; whatever structure the stream has inside is
            // left to the handler.
            return KepDeviceNotificationInd(addr, invoke, Word(p, 0), p + 4);
        case KEPCMD_READWRITE:
            // The length at 12 counts the bytes sent along and must fit the payload. The one at 8
            // is the size wanted back and is passed on as it is.
            if (!has(16) || !has(16 + uint64_t{Word(p, 12)}))
                return KepReadWriteRes(addr, invoke, KEPERR_INVALIDSIZE, 0, nullptr);
            return KepReadWriteInd(addr, invoke, Word(p, 0), Word(p, 4), Word(p, 8), Word(p, 12), p + 16);
        default:
            // An unknown command gets no response.
            return 0;
    }
}

uint32_t CKep::KepDispatchConfirmation(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t error,
                                       uint32_t length, const void* payload) noexcept {
    const auto* p = static_cast<const uint8_t*>(payload);
    auto has = [&](uint64_t need) { return length >= need && (need == 0 || p != nullptr); };
    // With an error in the header the payload is not examined at all, so an error response may be
    // empty.
    if (error == 0) {
        // The fixed part and the inner length of each response, or 0x705.
        uint64_t need = 0;
        switch (command) {
            case KEPCMD_READDEVICEINFO: need = kReadDeviceInfoBytes; break;
            case KEPCMD_READ:
            // Without the eight fixed bytes need stays 8 and the check below fails, so the inner
            // length is not read. With them it is added: 10 bytes holding an inner length of 4
            // need 12 and are refused.
            case KEPCMD_READWRITE: need = has(8) ? 8 + uint64_t{Word(p, 4)} : 8; break;
            case KEPCMD_READSTATE:
            case KEPCMD_ADDDEVICENOTIFICATION: need = 8; break;
            case KEPCMD_WRITE:
            case KEPCMD_WRITECONTROL:
            case KEPCMD_DELDEVICENOTIFICATION:
            case KEPCMD_DEVICENOTIFICATION: need = 4; break;
            default: return 0;
        }
        // A short response becomes an error like one from the header, so the handler is still
        // called, once, and the requester learns that its request has ended.
        if (!has(need)) error = KEPERR_INVALIDSIZE;
    }
    // Handlers get zeros and null pointers on this path, so an override must accept a null name or
    // null data.
    if (error != 0) {
        switch (command) {
            case KEPCMD_READDEVICEINFO: return KepReadDeviceInfoCon(addr, invoke, error, nullptr, KepVersion{0, 0, 0});
            case KEPCMD_READ: return KepReadCon(addr, invoke, error, 0, nullptr);
            case KEPCMD_WRITE: return KepWriteCon(addr, invoke, error);
            case KEPCMD_READSTATE: return KepReadStateCon(addr, invoke, error, 0, 0);
            case KEPCMD_WRITECONTROL: return KepWriteControlCon(addr, invoke, error);
            case KEPCMD_ADDDEVICENOTIFICATION: return KepAddDeviceNotificationCon(addr, invoke, error, 0);
            case KEPCMD_DELDEVICENOTIFICATION: return KepDelDeviceNotificationCon(addr, invoke, error);
            case KEPCMD_DEVICENOTIFICATION: return KepDeviceNotificationCon(addr, invoke, error);
            case KEPCMD_READWRITE: return KepReadWriteCon(addr, invoke, error, 0, nullptr);
            default: return 0;
        }
    }
    // Reached only when error is 0 and the payload has the size worked out above, so the reads
    // below need no checks of their own.
    switch (command) {
        case KEPCMD_READDEVICEINFO: {
            // The name field is copied so it is NUL-terminated whatever the peer sent.
            char name[KEP_DEVICE_NAME_BYTES];
            std::memcpy(name, p + 8, sizeof(name));
            name[sizeof(name) - 1] = '\0';
            KepVersion version;
            std::memcpy(&version, p + 4, sizeof(version));
            // The first payload word is the peer's own result. It arrives in the same parameter as
            // a header error, so a handler cannot tell the two apart. The name lives on this stack
            // frame and must be copied to be kept.
            return KepReadDeviceInfoCon(addr, invoke, Word(p, 0), name, version);
        }
        // With length 0 the handler gets null instead of a pointer to the payload's end, the same
        // as on the error path. Data is passed on even when the result is not 0.
        case KEPCMD_READ: return KepReadCon(addr, invoke, Word(p, 0), Word(p, 4), Word(p, 4) ? p + 8 : nullptr);
        case KEPCMD_WRITE: return KepWriteCon(addr, invoke, Word(p, 0));
        case KEPCMD_READSTATE: return KepReadStateCon(addr, invoke, Word(p, 0), Half(p, 4), Half(p, 6));
        case KEPCMD_WRITECONTROL: return KepWriteControlCon(addr, invoke, Word(p, 0));
        case KEPCMD_ADDDEVICENOTIFICATION: return KepAddDeviceNotificationCon(addr, invoke, Word(p, 0), Word(p, 4));
        case KEPCMD_DELDEVICENOTIFICATION: return KepDelDeviceNotificationCon(addr, invoke, Word(p, 0));
        case KEPCMD_DEVICENOTIFICATION: return KepDeviceNotificationCon(addr, invoke, Word(p, 0));
        case KEPCMD_READWRITE:
            return KepReadWriteCon(addr, invoke, Word(p, 0), Word(p, 4), Word(p, 4) ? p + 8 : nullptr);
        default: return 0;
    }
}

// ---- intake ----

KepIntakeResult KepFrameIntake(CKep& kep, const void* frame, size_t bytes) noexcept {
    // A frame shorter than the header is dropped before any field is read.
    if (frame == nullptr || bytes < sizeof(KepFrameHeader)) return KepIntakeResult::Dropped;
    KepFrameHeader header;
    // Copied because the frame may be unaligned. The handlers receive the address of this copy's
    // source field, so they must not keep that pointer after they return.
    std::memcpy(&header, frame, sizeof(header));
    // Tested before the source, so a frame without this flag is reported as NotKep whoever sent
    // it, and the caller can tell it from a dropped one.
    if ((header.flags & KEP_FLAG_KEPCMD) == 0) return KepIntakeResult::NotKep;
    // A frame that gives this net ID as its source reaches no handler, whether it is a request or
    // a response.
    if (std::memcmp(header.source.netId, KEP_SERVER_NETID, sizeof(KEP_SERVER_NETID)) == 0)
        return KepIntakeResult::Dropped;
    // The payload is what the header claims, never more than the bytes held.
    const size_t held = bytes - sizeof(KepFrameHeader);
    // Takes the smaller of the two: a header claiming 100 bytes with 40 held gives 40, and one
    // claiming 40 with 100 held gives 40 as well. The cast loses nothing, since held is then no
    // larger than a 32-bit value.
    const uint32_t length = header.length < held ? header.length : static_cast<uint32_t>(held);
    // For a frame that is only a header this points just past its end; length is then 0, so the
    // dispatchers read nothing through it.
    const void* payload = static_cast<const uint8_t*>(frame) + sizeof(KepFrameHeader);
    // The header's error field counts for responses only; in a request it is ignored.
    if (header.flags & KEP_FLAG_RESPONSE)
        kep.KepDispatchConfirmation(&header.source, header.invoke, header.command, header.error, length, payload);
    else
        kep.KepDispatchIndication(&header.source, header.invoke, header.command, length, payload);
    // Says only that the frame was dispatched: the handler's return value is discarded, and an
    // unknown command counts as handled too.
    return KepIntakeResult::Handled;
}
