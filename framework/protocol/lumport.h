// Router ports: the abstract port with its frame helpers, the port attached
// through the host's system services, the one attached through the router's
// function table, and the task port that queues frames for a task.
//
// A frame belongs to whoever holds it last: the port allocates and frees
// frames, SendFrame hands one to the router, a handler frees the frame it got.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "framework/objitfptr.h"
#include "framework/protocol/kep.h"
#include "framework/protocol/lumframequeue.h"
#include "framework/protocol/lumregistration.h"
#include "framework/qxhost.h"

constexpr size_t LUM_PORT_NAME_CHARS = 30;
constexpr uint32_t LUM_OBJID_SYSTEMSERVICES = 0x01000000;
constexpr uint32_t LUM_ERROR_QUEUEFULL = 4;
constexpr uint32_t LUM_ERROR_UNHANDLED = 11;

class CLumPort {
public:
    virtual uint32_t SendFrame(void* frame) noexcept = 0;                                     // 0
    virtual void OnReceive(void* frame) noexcept = 0;                                         // 1
    virtual void OnUnhandledFrame(void* frame) noexcept;                                      // 2
    virtual void* AllocFrame(size_t size) noexcept;                                           // 3
    virtual void FreeFrame(void* frame) noexcept;                                             // 4
    virtual void* DuplicateFrame(const void* frame) noexcept;                                 // 5
    virtual void* CopyFrame(const void* frame, size_t size) noexcept;                         // 6
    virtual void* NewFrameWithHeader(const void* frame, size_t size) noexcept;                // 7
    virtual void CopyBytes(void* dst, const void* src, size_t n) noexcept;                    // 8
    virtual void CopyWholeFrame(void* dst, const void* src) noexcept;                         // 9
    virtual void CopyHeader(void* dst, const void* src) noexcept;                             // 10
    virtual const LumAddress& SetAddress(const LumAddress& address) noexcept;                 // 11
    virtual uint32_t ReplyError(void* frame, uint32_t error) noexcept;                        // 12
    virtual bool IsResponse(const void* frame) noexcept;                                      // 13
    virtual const uint8_t* GetNetId() noexcept;                                               // 14
    virtual uint16_t GetPort() noexcept;                                                      // 15
    virtual const LumAddress& GetAddress() noexcept;                                          // 16
    virtual uintptr_t GetHandle() noexcept;                                                   // 17
    virtual uint32_t GetSendError() noexcept;                                                 // 18
    virtual void BuildHeader(void* frame, uint16_t command, uint32_t length, const LumAddress& target,
                             uint32_t invoke, uint32_t error, uint16_t flags) noexcept;       // 19
    virtual void BuildHeaderTo(void* frame, uint16_t command, uint32_t length, const uint8_t* targetNetId,
                               uint16_t targetPort, uint32_t invoke, uint32_t error,
                               uint16_t flags) noexcept;                                      // 20
    virtual void MakeResponse(void* frame) noexcept;                                          // 21
    virtual void SwapAddresses(void* frame) noexcept;                                         // 22
    virtual void HeaderAsResponse(void* dst, const void* src) noexcept;                       // 23
    virtual void* NewResponseHeader(const void* frame) noexcept;                              // 24
    virtual void SetError(void* frame, uint32_t error) noexcept;                              // 25
    virtual uint32_t InvalidValue() noexcept;                                                 // 26
    virtual const char* SetName(const char* name) noexcept;                                   // 27
    virtual const char* AppendName(const char* part) noexcept;                                // 28

    const char* Name() const noexcept { return name_; }
    uint32_t Kind() const noexcept { return kind_; }
    uint32_t Flags() const noexcept { return flags_; }

    // Answer rules shared by every port family.
    // Queue full: a frame carrying an error is freed; a Kep frame too short to
    // carry a result is answered by a new 36-byte frame (when shortKepNewFrame);
    // anything else is answered in place with error 4.
    void AnswerQueueFull(void* frame, bool shortKepNewFrame) noexcept;
    // The frame as a request of this port's own: header (source = own address),
    // payload behind it, sent. 0, or 0x70A when no frame can be had.
    uint32_t SendKep(const LumAddress* source, const LumAddress& target, uint32_t invoke, uint16_t command,
                     uint16_t flags, uint32_t length, const void* payload) noexcept;
    // A received frame into the server's intake; router control frames go to
    // OnUnhandledFrame. The frame is freed in every case.
    void DeliverToKep(CKep& kep, void* frame) noexcept;

protected:
    CLumPort() noexcept;
    CLumPort(uint16_t port, const char* name, uint32_t kind, uint32_t flags) noexcept;
    ~CLumPort() = default;
    CLumPort(const CLumPort&) = delete;
    CLumPort& operator=(const CLumPort&) = delete;

    // Frames come from the host allocator when one is known; the families
    // fall back to their own memory slots.
    static bool HostFrameAlloc(size_t size, void** frame) noexcept;
    static bool HostFrameFree(void* frame) noexcept;

    static void ReceiveThunk(void* context, void* frame);
    void FillRegistration(LumPortRegistration& r, uint32_t kind, uint32_t flags) noexcept;

    LumAddress address_{};
    uintptr_t handle_ = 0;
    std::atomic<uint32_t> sendError_{0};  // several threads may send through one port at once
    uint32_t kind_;
    uint32_t flags_;
    char name_[LUM_PORT_NAME_CHARS + 1] = {};
    LumReceiveCallback record_;
};

// Attached through the host's system services (object 0x01000000).
class CLumR0Port : public CLumPort {
public:
    CLumR0Port() noexcept;
    CLumR0Port(uint16_t port, const char* name, uint32_t kind, uint32_t flags) noexcept;

    uint32_t SendFrame(void* frame) noexcept override;
    void* AllocFrame(size_t size) noexcept override;
    void FreeFrame(void* frame) noexcept override;

    // A derived port destroys itself (its owner knows how it was made).
    virtual void Destroy(bool free) noexcept = 0;                                             // 29
    virtual HRESULT OpenNamed(IQxComObjectServer* server, const char* name, uint16_t port, uint32_t kind,
                              bool noAttach) noexcept;                                        // 30
    virtual HRESULT Open(IQxComObjectServer* server, uint16_t port, uint32_t kind, bool noAttach) noexcept;  // 31
    virtual void Close() noexcept;                                                            // 32
    virtual void OnOtherFrame(void* frame) noexcept;                                          // 33
    virtual void* SysAllocMem(size_t size) noexcept;                                          // 34
    virtual uintptr_t Service15(uintptr_t a, uintptr_t b) noexcept;                           // 35
    virtual void SysFreeMem(void* block) noexcept;                                            // 36
    virtual uintptr_t Service10(uintptr_t a, uintptr_t b) noexcept;                           // 37
    virtual HRESULT Attach(IQxSystemServices* system) noexcept;                               // 38
    virtual void Detach() noexcept;                                                           // 39
    virtual const uint8_t* GetRouteNetId() noexcept { return nullptr; }                       // 40
    virtual void OnAttached() noexcept {}                                                     // 41
    virtual void OnDetaching() noexcept {}                                                    // 42
    virtual HRESULT AddRoute(const uint8_t* netId, const char* name) noexcept;                // 43
    virtual HRESULT RemoveRoute(const uint8_t* netId) noexcept;                               // 44

    IQxSystemServices* System() const noexcept { return system_.Get(); }

protected:
    ~CLumR0Port();
    void ReplaceLink(IQxSystemServices* system) noexcept;

    CObjItfPtr<IQxSystemServices> system_{LUM_OBJID_SYSTEMSERVICES};
};

// Attached through the router's function table.
class CLumR0PortLEGACY : public CLumPort {
public:
    CLumR0PortLEGACY() noexcept = default;
    CLumR0PortLEGACY(uint16_t port, const char* name, uint32_t kind, uint32_t flags) noexcept;

    uint32_t SendFrame(void* frame) noexcept override;
    void* AllocFrame(size_t size) noexcept override;
    void FreeFrame(void* frame) noexcept override;

    virtual void Destroy(bool free) noexcept = 0;                                             // 29
    virtual void OnOtherFrame(void* frame) noexcept;                                          // 30
    virtual uintptr_t Open(QxLumRouterFunctions* table) noexcept = 0;                         // 31
    virtual void Close() noexcept = 0;                                                        // 32
    virtual void* RouterAllocMem(size_t size) noexcept;                                       // 33
    virtual uintptr_t Entry14(uintptr_t a, uintptr_t b) noexcept;                             // 34
    virtual void RouterFreeMem(void* block) noexcept;                                         // 35
    virtual uintptr_t PortRecordCall(LumPortRecord* record, uintptr_t a, uintptr_t b) noexcept;  // 36
    virtual uintptr_t Entry9(uintptr_t a, uintptr_t b) noexcept;                              // 37
    virtual LumPortRecord* GetPortRecord(uint16_t port) noexcept;                             // 38

    QxLumRouterFunctions* Table() const noexcept { return table_; }

protected:
    ~CLumR0PortLEGACY() = default;

    QxLumRouterFunctions* table_ = nullptr;
};

// A port that queues accepted frames for a task: two queues, the second for
// frames flagged 0x0010.
class CLumTaskPort : public CLumR0Port {
public:
    CLumTaskPort(uint16_t port, const char* name, uint32_t flags) noexcept;

    void OnReceive(void* frame) noexcept override;
    void OnUnhandledFrame(void* frame) noexcept override;
    HRESULT Attach(IQxSystemServices* system) noexcept override;
    void Detach() noexcept override;

    virtual uint32_t AcceptFrame(void* frame) noexcept = 0;  // 45
    virtual void OnRouterCommand500(void*) noexcept {}       // 46 (0x500, 0x505)
    virtual void OnRouterCommand501(void*) noexcept {}       // 47
    virtual void OnRouterCommand502(void*) noexcept {}       // 48
    virtual void OnRouterCommand503(void*) noexcept {}       // 49
    virtual void OnQueued() noexcept {}                      // 50

    void SetActive(bool on) noexcept { active_ = on ? 1 : 0; }
    LumFrameQueue* Queue(int which) const noexcept { return which == 0 ? queue1_ : queue2_; }

protected:
    ~CLumTaskPort();

    LumFrameQueue* queue1_;
    LumFrameQueue* queue2_;
    uint32_t active_ = 0;
};
