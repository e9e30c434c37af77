// The symbol server on a router port of its own: the sum commands, answers
// built in one frame of the port, sends through the port and the delivery of
// batch answers, shared by the control object and the four port variants.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/protocol/keplog.h"
#include "framework/protocol/kepwatchserver.h"
#include "framework/protocol/lumport.h"

// Sum commands: the index offset is the number of sub-requests.
constexpr uint32_t KEPIG_SUM_WRITE = 0xF081;
constexpr uint32_t KEPIG_SUM_READWRITE = 0xF082;
constexpr uint32_t KEPIG_SUM_READ = 0xF084;
constexpr uint32_t KEPIG_SUM_ADDNOTIFICATION = 0xF085;
constexpr uint32_t KEPIG_SUM_DELNOTIFICATION = 0xF086;
constexpr uint32_t KEP_FIFO_FRAMES = 100;

// A send that reports the router's answer: 0, or the port's send error.
class KepPortSend {
public:
    virtual uint32_t SendChecked(void* frame) noexcept = 0;

protected:
    ~KepPortSend() = default;
};

// A port owned by its server: never destroys itself, and sends report the
// router's refusal of this very frame.
template <class Base>
class KepServerPortOf : public Base, public KepPortSend {
public:
    using Base::Base;
    void Destroy(bool) noexcept override {}
    uint32_t SendChecked(void* frame) noexcept override {
        this->tSendError_ = 0;
        this->SendFrame(frame);
        return this->tSendError_;
    }

protected:
    ~KepServerPortOf() = default;
};

// One sum command under way; answers of its sub-requests arrive through the
// server's batch table under the batch id.
struct KepSumBatch {
    uint32_t id;
    LumAddress requester;
    KepBatchRecord record;
    KepSumBatch* outer;  // the batch this thread ran before (nested sums)
};

class CKepRouterServer : public CKepWatchServerR0 {
public:
    uint32_t KepReadWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup, uint32_t indexOffset,
                             uint32_t readLength, uint32_t writeLength, const void* data) noexcept override;
    uint32_t KepReadRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                        const void* data) noexcept override;
    uint32_t KepReadWriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                             const void* data) noexcept override;
    uint32_t KepAddDeviceNotificationRes(const LumAddress* addr, uint32_t invoke, uint32_t result,
                                         uint32_t handle) noexcept override;
    uint32_t KepDelDeviceNotificationRes(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept override;
    void* KepAllocData(size_t size) noexcept override;
    void KepFreeData(void* data) noexcept override;
    uint32_t KepSendRequest(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                            const void* payload) noexcept override;
    uint32_t KepSendRequestFrom(const LumAddress* source, const LumAddress* addr, uint32_t invoke, uint16_t command,
                                uint32_t length, const void* payload) noexcept override;
    uint32_t KepSendResponse(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                             const void* payload) noexcept override;

    uint32_t AddWatch(const LumAddress* client, uint32_t invoke, uint32_t indexGroup, uint32_t indexOffset,
                      const KepNotificationAttrib* attrib, uint32_t* handle, uint32_t dynamicHandle) noexcept override;
    uint32_t DeleteWatch(const LumAddress* client, uint32_t handle) noexcept override;
    uint64_t CurrentTime() noexcept override;
    KepReplyFrame* AllocReply(uint32_t length, uint32_t result) noexcept override;
    uint32_t SendReply(bool readWrite, const LumAddress* addr, uint32_t invoke, KepReplyFrame* frame) noexcept override;
    CKepLog* GetLog() noexcept override { return srvLog_; }
    uint32_t SendPortFrame(void* frame) noexcept override;
    const LumAddress* GetPortAddress() noexcept override { return srvPort_ ? &srvPort_->GetAddress() : nullptr; }
    uint64_t WatchTime() noexcept override;

    static bool IsSumGroup(uint32_t indexGroup) noexcept;
    // The sum command answered as a read-write response to addr.
    uint32_t RunSum(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup, uint32_t count, uint32_t readLength,
                    uint32_t writeLength, const void* data) noexcept;
    // An add-notification answer into its batch slot.
    uint32_t StoreSumResult(uint32_t batchId, uint32_t handle, uint32_t result) noexcept;

    CLumPort* ServerPort() const noexcept { return srvPort_; }

protected:
    CKepRouterServer() noexcept = default;
    ~CKepRouterServer() = default;
    // Called from the derived constructor once its port and log exist.
    void Bind(CLumPort* port, KepPortSend* send, CKepLog* log) noexcept {
        srvPort_ = port;
        srvSend_ = send;
        srvLog_ = log;
    }
    // A data answer (command 2 or 9) in one frame of the port.
    uint32_t SendDataAnswer(uint16_t command, const LumAddress* addr, uint32_t invoke, uint32_t result,
                            uint32_t length, const void* data) noexcept;

private:
    // A frame of the port with room for length data bytes behind result and length.
    KepReplyFrame* NewReplyFrame(uint32_t length, uint32_t result) noexcept;
    uint32_t SendReplyFrame(uint16_t command, const LumAddress* addr, uint32_t invoke, KepReplyFrame* frame) noexcept;
    uint32_t RunSubRequests(KepSumBatch& batch, uint32_t indexGroup, uint32_t count, const uint8_t* data,
                            uint8_t* out) noexcept;

    CLumPort* srvPort_ = nullptr;
    KepPortSend* srvSend_ = nullptr;
    CKepLog* srvLog_ = nullptr;
};

// The port variants' log: to port 100 of the own net id, or nowhere.
class KepPortLog final : public CKepLog {
public:
    KepPortLog(CLumPort* port, bool sends) noexcept : port_(port), sends_(sends) {}
    uint32_t SendLogMessage(KepLogMessage& message) noexcept override;

private:
    CLumPort* port_;
    bool sends_;
};

class CKepR0Port : public CKepRouterServer {
public:
    CKepR0Port(uint16_t port, const char* name, uint32_t flags) noexcept;
    ~CKepR0Port();

    void Destroy(bool free) noexcept override;
    virtual const char* GetDeviceName() noexcept { return ""; }                          // 151
    virtual uint32_t SetSumResult(uint32_t batchId, uint32_t handle, uint32_t result) noexcept {  // 152
        return StoreSumResult(batchId, handle, result);
    }
    // Frames queued on real-time threads, then the notification check.
    virtual void DrainFifo() noexcept;                                                   // 153

    HRESULT Open(IQxComObjectServer* server) noexcept;
    void Close() noexcept;
    CLumR0Port& Port() noexcept { return port_; }

protected:
    // The frame handler: Kep frames into the server, the rest to the port.
    void OnFrame(void* frame) noexcept;
    virtual void Receive(void* frame) noexcept { OnFrame(frame); }

    class OwnPort final : public KepServerPortOf<CLumR0Port> {
    public:
        OwnPort(CKepR0Port& owner, uint16_t port, const char* name, uint32_t flags) noexcept
            : KepServerPortOf<CLumR0Port>(port, name, kLumKindR0Default, flags), owner_(owner) {}
        ~OwnPort() = default;
        void OnReceive(void* frame) noexcept override {
            if (frame) owner_.Receive(frame);
        }

    private:
        CKepR0Port& owner_;
    };
    OwnPort port_;
    KepPortLog log_;
};

// The frame ring of the fifo port: 100 frames under one lock.
struct KepFrameFifo {
    CCritSec lock;
    void* frames[KEP_FIFO_FRAMES];
    uint32_t capacity;
    uint32_t read;
    uint32_t write;
    uint32_t count;

    bool Push(void* frame) noexcept;
    bool Pop(void** frame) noexcept;
};

class CKepR0FifoPort final : public CKepR0Port {
public:
    CKepR0FifoPort(uint16_t port, const char* name, uint32_t flags) noexcept;
    ~CKepR0FifoPort();

    void Destroy(bool free) noexcept override;
    void DrainFifo() noexcept override;

    // Opens the port, then takes the host's real-time services.
    HRESULT Open(IQxComObjectServer* server) noexcept;
    void Close() noexcept;
    uint32_t Queued() noexcept;

protected:
    void Receive(void* frame) noexcept override;

private:
    CObjItfPtr<IQxRealtimeServices> realtime_{0x02000000};
    KepFrameFifo* fifo_;
};

class CKepR0PortLEGACY final : public CKepRouterServer {
public:
    CKepR0PortLEGACY(uint16_t port, const char* name, uint32_t flags) noexcept;
    ~CKepR0PortLEGACY();

    void Destroy(bool free) noexcept override;
    virtual const char* GetDeviceName() noexcept { return ""; }                          // 151
    virtual uint32_t SetSumResult(uint32_t batchId, uint32_t handle, uint32_t result) noexcept {  // 152
        return StoreSumResult(batchId, handle, result);
    }
    // The reply frames of the symbol server's own (no one-frame replies here).
    KepReplyFrame* AllocReply(uint32_t length, uint32_t result) noexcept override {
        return CKepWatchServerR0::AllocReply(length, result);
    }
    uint32_t SendReply(bool readWrite, const LumAddress* addr, uint32_t invoke,
                       KepReplyFrame* frame) noexcept override {
        return CKepWatchServerR0::SendReply(readWrite, addr, invoke, frame);
    }

    // Its open and close belong to a derived port; tests reach the port here.
    CLumR0PortLEGACY& Port() noexcept { return port_; }

private:
    class OwnPort final : public KepServerPortOf<CLumR0PortLEGACY> {
    public:
        OwnPort(CKepR0PortLEGACY& owner, uint16_t port, const char* name, uint32_t flags) noexcept
            : KepServerPortOf<CLumR0PortLEGACY>(port, name, kLumKindR0Default, flags), owner_(owner) {}
        ~OwnPort() = default;
        void OnReceive(void* frame) noexcept override;
        uintptr_t Open(QxLumRouterFunctions*) noexcept override { return 0; }
        void Close() noexcept override {}
        // Tests stand in for the derived port that would link the table.
        void Link(QxLumRouterFunctions* table) noexcept { table_ = table; }

    private:
        CKepR0PortLEGACY& owner_;
    };

public:
    void LinkTable(QxLumRouterFunctions* table) noexcept { port_.Link(table); }

private:
    OwnPort port_;
    KepPortLog log_;
};

class CKepR0Server final : public CKepRouterServer {
public:
    CKepR0Server(uint16_t port, const char* name, uint32_t flags) noexcept;
    ~CKepR0Server();

    void Destroy(bool free) noexcept override;
    using CKep::KepDeviceNotificationReq;
    // Built directly in one frame: u32 length, then the stream.
    uint32_t KepDeviceNotificationReq(const LumAddress* addr, uint32_t invoke, uint32_t streamLength,
                                      const void* stream) noexcept override;
    virtual uint32_t SetSumResult(uint32_t batchId, uint32_t handle, uint32_t result) noexcept {  // 151
        return StoreSumResult(batchId, handle, result);
    }

    HRESULT Open(IQxComObjectServer* server) noexcept;
    void Close() noexcept;
    CLumTaskPort& Port() noexcept { return port_; }

private:
    class OwnPort final : public KepServerPortOf<CLumTaskPort> {
    public:
        OwnPort(CKepR0Server& owner, uint16_t port, const char* name, uint32_t flags) noexcept
            : KepServerPortOf<CLumTaskPort>(port, name, flags | 9), owner_(owner) {}
        ~OwnPort() = default;
        // Accepting frames into the queues is a derived server's choice.
        uint32_t AcceptFrame(void*) noexcept override { return 0; }
        void OnOtherFrame(void* frame) noexcept override;

    private:
        CKepR0Server& owner_;
    };
    OwnPort port_;
    KepPortLog log_;
};
