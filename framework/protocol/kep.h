// Kep protocol base: frame layout, payload coding of the nine commands and the
// request / indication / response / confirmation operations every server and
// client of the router builds on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/protocol/lumaddress.h"

// Fixed frame prefix of 32 bytes. The scalar fields take 2 + 2 + 4 + 4 + 4 = 16 bytes, so the size
// check below holds only while the two addresses fill the other 16, 8 bytes each. A change to
// LumAddress therefore changes this layout too.
struct KepFrameHeader {
    LumAddress target;
    LumAddress source;
    uint16_t command;
    uint16_t flags;
    uint32_t length;  // bytes after the header
    uint32_t error;   // protocol code, 0 = none
    // Passed unchanged in type through the request, indication, response and confirmation
    // operations, so an answer can be matched to its request.
    uint32_t invoke;
};
static_assert(sizeof(KepFrameHeader) == 32, "frame header is 32 bytes");

// The flags are single bits meant to be combined and tested with a mask. A request carries 0x0004
// and a response 0x0004 | 0x0001 = 0x0005, so the response bit is what tells the two directions
// apart. KEP_FLAG_QUEUE2 is in neither combination and has to be added separately.
constexpr uint16_t KEP_FLAG_RESPONSE = 0x0001;
constexpr uint16_t KEP_FLAG_KEPCMD = 0x0004;
constexpr uint16_t KEP_FLAG_QUEUE2 = 0x0010;
constexpr uint16_t KEP_FLAGS_REQUEST = KEP_FLAG_KEPCMD;
constexpr uint16_t KEP_FLAGS_RESPONSE = KEP_FLAG_KEPCMD | KEP_FLAG_RESPONSE;

// The underlying type matches the 16-bit command field of the header. The numbers are part of the
// frame format, so existing values must stay as they are.
enum KepCommand : uint16_t {
    KEPCMD_READDEVICEINFO = 1,
    KEPCMD_READ = 2,
    KEPCMD_WRITE = 3,
    KEPCMD_READSTATE = 4,
    KEPCMD_WRITECONTROL = 5,
    KEPCMD_ADDDEVICENOTIFICATION = 6,
    KEPCMD_DELDEVICENOTIFICATION = 7,
    KEPCMD_DEVICENOTIFICATION = 8,
    KEPCMD_READWRITE = 9,
};

// Copied whole to the handler of an add-notification request.
struct KepNotificationAttrib {
    uint32_t length;
    uint32_t transMode;
    uint32_t maxDelay;
    uint32_t cycleTime;
    // Fills the four words, 16 bytes, up to the 32 bytes that the check below demands. A new field
    // has to be taken out of this array, or the size changes.
    uint8_t reserved[16];
};
static_assert(sizeof(KepNotificationAttrib) == 32, "notification attributes are 32 bytes");

// Two single bytes and one 16-bit field pack into 4 bytes without padding, which lets the version
// be passed by value and stored as one word.
struct KepVersion {
    uint8_t major;
    uint8_t minor;
    uint16_t build;
};
static_assert(sizeof(KepVersion) == 4, "version is one word");

constexpr size_t KEP_DEVICE_NAME_BYTES = 16;

// Net id only the server itself sends from; frames claiming it are dropped.
constexpr uint8_t KEP_SERVER_NETID[6] = {255, 255, 0, 0, 0, 0};

// Base for both roles of the protocol. Req operations send a request, Ind operations receive one,
// Res operations send the answer and Con operations receive it. A derived class supplies Destroy
// and the three KepSend operations, and overrides the Ind and Con operations it needs. Since
// nearly everything is virtual, inserting or reordering methods changes the vtable, and all code
// using the class must be rebuilt together.
class CKep {
public:
    // The way to end an object held as a CKep pointer, because the protected destructor rules out
    // delete through the base.
    virtual void Destroy(bool free) noexcept = 0;

    // This set of requests names only the destination. Each one has an overload further down that
    // takes the source address as an extra first argument.
    virtual uint32_t KepReadDeviceInfoReq(const LumAddress* addr, uint32_t invoke) noexcept;
    virtual uint32_t KepWriteControlReq(const LumAddress* addr, uint32_t invoke, uint16_t state,
                                        uint16_t deviceState, uint32_t length, const void* data) noexcept;
    virtual uint32_t KepReadStateReq(const LumAddress* addr, uint32_t invoke) noexcept;
    virtual uint32_t KepWriteReq(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                 uint32_t indexOffset, uint32_t length, const void* data) noexcept;
    virtual uint32_t KepReadReq(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                uint32_t indexOffset, uint32_t length) noexcept;
    virtual uint32_t KepReadWriteReq(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                     uint32_t indexOffset, uint32_t readLength, uint32_t writeLength,
                                     const void* data) noexcept;
    virtual uint32_t KepAddDeviceNotificationReq(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                                 uint32_t indexOffset, const KepNotificationAttrib* attrib) noexcept;
    virtual uint32_t KepDelDeviceNotificationReq(const LumAddress* addr, uint32_t invoke, uint32_t handle) noexcept;
    virtual uint32_t KepDeviceNotificationReq(const LumAddress* addr, uint32_t invoke, uint32_t streamLength,
                                              const void* stream) noexcept;

    // Each indication takes the same parameters as its request. None is pure, so a server
    // overrides only the commands it handles. The caller of the intake frees the frame after
    // dispatch, so a handler that needs the data or stream later must make its own copy.
    virtual uint32_t KepReadDeviceInfoInd(const LumAddress* addr, uint32_t invoke) noexcept;
    virtual uint32_t KepWriteControlInd(const LumAddress* addr, uint32_t invoke, uint16_t state,
                                        uint16_t deviceState, uint32_t length, const void* data) noexcept;
    virtual uint32_t KepReadStateInd(const LumAddress* addr, uint32_t invoke) noexcept;
    virtual uint32_t KepWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                 uint32_t indexOffset, uint32_t length, const void* data) noexcept;
    virtual uint32_t KepReadInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                uint32_t indexOffset, uint32_t length) noexcept;
    virtual uint32_t KepReadWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                     uint32_t indexOffset, uint32_t readLength, uint32_t writeLength,
                                     const void* data) noexcept;
    virtual uint32_t KepAddDeviceNotificationInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                                 uint32_t indexOffset, const KepNotificationAttrib* attrib) noexcept;
    virtual uint32_t KepDelDeviceNotificationInd(const LumAddress* addr, uint32_t invoke, uint32_t handle) noexcept;
    virtual uint32_t KepDeviceNotificationInd(const LumAddress* addr, uint32_t invoke, uint32_t streamLength,
                                              const void* stream) noexcept;

    // The nine requests with an explicit source address.
    virtual uint32_t KepReadDeviceInfoReq(const LumAddress* source, const LumAddress* addr,
                                          uint32_t invoke) noexcept;
    // Overriding just one of two overloads in a derived class hides the other from callers using
    // the derived type, unless a using declaration brings it back. Source comes before
    // destination, and since both have the same pointer type the compiler does not notice a swap.
    virtual uint32_t KepWriteControlReq(const LumAddress* source, const LumAddress* addr, uint32_t invoke,
                                        uint16_t state, uint16_t deviceState, uint32_t length,
                                        const void* data) noexcept;
    virtual uint32_t KepReadStateReq(const LumAddress* source, const LumAddress* addr, uint32_t invoke) noexcept;
    virtual uint32_t KepWriteReq(const LumAddress* source, const LumAddress* addr, uint32_t invoke,
                                 uint32_t indexGroup, uint32_t indexOffset, uint32_t length,
                                 const void* data) noexcept;
    virtual uint32_t KepReadReq(const LumAddress* source, const LumAddress* addr, uint32_t invoke,
                                uint32_t indexGroup, uint32_t indexOffset, uint32_t length) noexcept;
    virtual uint32_t KepReadWriteReq(const LumAddress* source, const LumAddress* addr, uint32_t invoke,
                                     uint32_t indexGroup, uint32_t indexOffset, uint32_t readLength,
                                     uint32_t writeLength, const void* data) noexcept;
    virtual uint32_t KepAddDeviceNotificationReq(const LumAddress* source, const LumAddress* addr,
                                                 uint32_t invoke, uint32_t indexGroup, uint32_t indexOffset,
                                                 const KepNotificationAttrib* attrib) noexcept;
    virtual uint32_t KepDelDeviceNotificationReq(const LumAddress* source, const LumAddress* addr,
                                                 uint32_t invoke, uint32_t handle) noexcept;
    virtual uint32_t KepDeviceNotificationReq(const LumAddress* source, const LumAddress* addr, uint32_t invoke,
                                              uint32_t streamLength, const void* stream) noexcept;

    // Eight of the nine commands have a response; a device notification has none. KepSendResponse
    // has no error parameter, so the result given here has to travel in the payload, apart from
    // the error field of the header.
    virtual uint32_t KepReadDeviceInfoRes(const LumAddress* addr, uint32_t invoke, uint32_t result,
                                          const char* deviceName, KepVersion version) noexcept;
    virtual uint32_t KepWriteControlRes(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept;
    virtual uint32_t KepReadStateRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint16_t state,
                                     uint16_t deviceState) noexcept;
    virtual uint32_t KepWriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept;
    virtual uint32_t KepReadRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                                const void* data) noexcept;
    virtual uint32_t KepReadWriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                                     const void* data) noexcept;
    virtual uint32_t KepAddDeviceNotificationRes(const LumAddress* addr, uint32_t invoke, uint32_t result,
                                                 uint32_t handle) noexcept;
    virtual uint32_t KepDelDeviceNotificationRes(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept;

    // Confirmations mirror the parameters of the responses, so what the server passed as result,
    // length and data arrives here in the same order. Check result before using the other values,
    // since a response that was too short is also reported through it.
    virtual uint32_t KepReadDeviceInfoCon(const LumAddress* addr, uint32_t invoke, uint32_t result,
                                          const char* deviceName, KepVersion version) noexcept;
    virtual uint32_t KepWriteControlCon(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept;
    virtual uint32_t KepReadStateCon(const LumAddress* addr, uint32_t invoke, uint32_t result, uint16_t state,
                                     uint16_t deviceState) noexcept;
    virtual uint32_t KepWriteCon(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept;
    virtual uint32_t KepReadCon(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                                const void* data) noexcept;
    virtual uint32_t KepReadWriteCon(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                                     const void* data) noexcept;
    virtual uint32_t KepAddDeviceNotificationCon(const LumAddress* addr, uint32_t invoke, uint32_t result,
                                                 uint32_t handle) noexcept;
    virtual uint32_t KepDelDeviceNotificationCon(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept;
    // The exception among the confirmations: it has no matching response operation and gets a
    // single 32-bit word instead of a named result.
    virtual uint32_t KepDeviceNotificationCon(const LumAddress* addr, uint32_t invoke, uint32_t firstWord) noexcept;

    // Allocation and release form a pair. A class that overrides one has to override the other, so
    // that memory returns to the allocator it came from.
    virtual void* KepAllocData(size_t size) noexcept;
    virtual void KepFreeData(void* data) noexcept;

    // Transport side of the class, left to the derived class. The length counts payload bytes
    // only, and the header comes on top: a payload of 12 bytes makes a frame of 12 + 32 = 44
    // bytes.
    virtual uint32_t KepSendRequest(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                                    const void* payload) noexcept = 0;
    // Same as KepSendRequest, but the sender address is chosen by the caller.
    virtual uint32_t KepSendRequestFrom(const LumAddress* source, const LumAddress* addr, uint32_t invoke,
                                        uint16_t command, uint32_t length, const void* payload) noexcept = 0;
    virtual uint32_t KepSendResponse(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                                     const void* payload) noexcept = 0;

    // Decoders get the payload with its length: a request too short for its
    // command's fields is answered 0x705 (a notification dropped), a short
    // response reaches its confirmation as 0x705. Trailing bytes are ignored.
    virtual uint32_t KepDispatchIndication(const LumAddress* addr, uint32_t invoke, uint16_t command,
                                           uint32_t length, const void* payload) noexcept;
    // Takes the error code as a separate argument, which the indication side has no need for, so a
    // failure can be passed on even when the response has no payload to decode.
    virtual uint32_t KepDispatchConfirmation(const LumAddress* addr, uint32_t invoke, uint16_t command,
                                             uint32_t error, uint32_t length, const void* payload) noexcept;

    // These members get their start values here, because the defaulted constructor sets nothing
    // itself.
    uint32_t kepState = 0;
    uint32_t kepReserved = 0;
    KepVersion kepVersion{0, 0, 0};

protected:
    CKep() noexcept = default;
    // Neither public nor virtual, so delete on a CKep pointer does not compile. This keeps Destroy
    // as the one route through the base.
    ~CKep() = default;

private:
    uint32_t SendRequestVia(const LumAddress* source, const LumAddress* addr, uint32_t invoke, uint16_t command,
                            uint32_t length, const void* payload) noexcept;
    // The two sizes use different units: headWords counts 32-bit words, length counts bytes. A
    // headWords of 3 stands for 12 bytes. Head and data together must fit the 32-bit length field
    // of the header.
    uint32_t SendDataRequest(const LumAddress* source, const LumAddress* addr, uint32_t invoke, uint16_t command,
                             const uint32_t* head, uint32_t headWords, uint32_t length, const void* data) noexcept;
    uint32_t SendDataResponse(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t result,
                              uint32_t length, const void* data) noexcept;
};

// Tells a port what became of the frame, not who owns it. The intake never frees, so the frame
// still belongs to the caller after each of the three results.
enum class KepIntakeResult {
    Handled,  // dispatched (or answered 0x705 / dropped); the caller frees the frame
    // The header's claims are checked against the bytes really held: a buffer of 40 bytes leaves
    // room for at most 8 payload bytes after the 32-byte header.
    Dropped,  // no answer: too short, or from the server's own net id
    NotKep,   // router control frame: the port's own handling
};

// The one frame intake of every port: checks the header against the bytes held
// and hands a Kep frame to the server's dispatch. Never frees the frame.
KepIntakeResult KepFrameIntake(CKep& kep, const void* frame, size_t bytes) noexcept;
