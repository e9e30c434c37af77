// The protocol server a library puts beside its control object: the symbol
// server on a control port, with the configuration group, sum commands, index
// groups and requests of host objects, retain data through the host's archive
// service and log destinations chosen by the registry. CCtrl adds the control
// base and connects itself to the host.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>

#include "framework/ctrlbase.h"
#include "framework/protocol/keparchive.h"
#include "framework/protocol/kepr0port.h"
#include "framework/protocol/lumctrlport.h"
#include "framework/protocol/nodepoolhashmap.h"

// Links host objects that work through COM-style interfaces with frames that travel through a
// message router. Incoming frames reach the port first, which hands archive answers straight to
// the server and leaves other frames to its base class. Indications can then lead to an object
// registered for the index group, while confirmations lead either to a waiting archive step or to
// the object whose request is in the request table. A save or load claims its direction, opens the
// archive, moves data through Serialize, closes and finishes, and the finish answers the
// requester. The interface parts are members that share one owner and one reference count, so
// their pointers are valid only while the control exists.
constexpr GUID IID_IQxComServer = QxItfId(0x00000011);
constexpr GUID IID_IQxComAdmin = QxItfId(0x00000010);
constexpr GUID IID_IQxComObjRes = QxItfId(0x00000014);
constexpr GUID IID_IQxComObjReq = QxItfId(0x00000015);
constexpr GUID IID_IQxComObjFrw = QxItfId(0x00000017);

constexpr uint32_t KEPIG_CTRL_CONFIG = 0xF100;
constexpr uint16_t KEP_ARCHIVE_PORT = 10000;
constexpr uint16_t KEP_EVENTLOG_PORT = 110;
constexpr uint16_t KEP_LOGWRITE_PORT = 131;
// Sixty seconds. This is only the starting value of archiveWaitMs, which can be changed on each
// control object.
constexpr uint32_t KEP_ARCHIVE_WAIT_MS = 60000;
constexpr uint32_t KEP_ARCHIVE_BUFFER = 16384;
constexpr uint32_t KEP_INVOKE_LOGRECORD = 8193;
constexpr uint16_t LUM_CMD_SYMBOLVERSION = 250;
constexpr uint16_t LUM_CMD_RETAINMODE = 253;
constexpr uint16_t LUM_CMD_CONFIGVALUE = 254;
constexpr uint32_t CCTRL_VERSION = 0x00050103;

struct IQxComObjRes;

// A host object serving an index group.
struct IQxComObjInd : IQxUnknown {
    virtual HRESULT Reserved3() noexcept = 0;
    // The data is not returned from this call. The object answers through res, whose ReadRes takes
    // the same addr and invoke together with the result and the bytes, so both values must be kept
    // until the answer is given.
    virtual HRESULT ReadInd(IQxComObjRes* res, const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                            uint32_t indexOffset, uint32_t length) noexcept = 0;  // 4
    // Both lengths are plain 32-bit values, so swapping them compiles without complaint. For a
    // call that sends 16 bytes and expects 4 back, readLength is 4, writeLength is 16 and data
    // points to the 16 bytes.
    virtual HRESULT ReadWriteInd(IQxComObjRes* res, const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                                 uint32_t indexOffset, uint32_t readLength, uint32_t writeLength,
                                 const void* data) noexcept = 0;  // 5
    virtual HRESULT Reserved6() noexcept = 0;
    virtual HRESULT WriteInd(IQxComObjRes* res, const LumAddress* addr, uint32_t invoke, uint32_t indexGroup,
                             uint32_t indexOffset, uint32_t length, const void* data) noexcept = 0;  // 7
};

// A host object that sent a request and takes its confirmation.
struct IQxComObjCon : IQxUnknown {
    virtual HRESULT ReadCon(const LumAddress* addr, uint32_t cookie, uint32_t result, uint32_t length,
                            const void* data) noexcept = 0;  // 3
    virtual HRESULT ReadWriteCon(const LumAddress* addr, uint32_t cookie, uint32_t result, uint32_t length,
                                 const void* data) noexcept = 0;                                     // 4
    virtual HRESULT WriteCon(const LumAddress* addr, uint32_t cookie, uint32_t result) noexcept = 0;  // 5
};

// The method order differs between these interfaces: confirmations and forwards run read,
// read-write, write, whereas responses and requests run read, write, read-write. The order is part
// of the binary layout and must not be made uniform.
struct IQxComServer : IQxUnknown {
    // The id to send with comes back through invoke. The object, cookie and timeout correspond to
    // what a KepCtrlRequest stores, so a later confirmation that carries only the id can be led
    // back to its sender.
    virtual HRESULT RegisterRequest(IQxComObjCon* object, uint32_t cookie, int32_t timeout,
                                    uint32_t* invoke) noexcept = 0;                                 // 3
    virtual HRESULT RegisterIndexGroup(uint32_t indexGroup, IQxComObjInd* object) noexcept = 0;     // 4
    virtual HRESULT Reserved5() noexcept = 0;                                                       // 5
    virtual HRESULT UnregisterRequest(uint32_t invoke) noexcept = 0;                                // 6
    virtual HRESULT UnregisterIndexGroup(uint32_t indexGroup) noexcept = 0;                         // 7
    // Takes an already started va_list. Once a function has read arguments from it the caller
    // cannot use the list again, so anyone who needs the arguments twice has to make a va_copy
    // first.
    virtual HRESULT LogMessage(uint32_t type, uint32_t id, const char* format, va_list args) noexcept = 0;  // 8
    virtual HRESULT Log(uint32_t type, const char* format, va_list args) noexcept = 0;              // 9
};

// The lookup side of the tables that IQxComServer fills. Only places 4 and 5 carry lookups; the
// entries around them keep the numbering.
struct IQxComAdmin : IQxUnknown {
    virtual HRESULT Reserved3() noexcept = 0;
    virtual HRESULT FindRequest(uint32_t invoke, IQxComObjCon** object, uint32_t* cookie) noexcept = 0;  // 4
    virtual HRESULT FindIndexGroup(uint32_t indexGroup, IQxComObjInd** object) noexcept = 0;            // 5
    virtual HRESULT Reserved6() noexcept = 0;
    virtual HRESULT Reserved7() noexcept = 0;
    virtual HRESULT Reserved8() noexcept = 0;
    virtual HRESULT Reserved9() noexcept = 0;
    virtual HRESULT Reserved10() noexcept = 0;
};

struct IQxComObjRes : IQxUnknown {
    virtual HRESULT GetPort(uint16_t* port) noexcept = 0;  // 3
    virtual HRESULT ReadRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                            const void* data) noexcept = 0;                                          // 4
    virtual HRESULT WriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept = 0;  // 5
    virtual HRESULT ReadWriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                                 const void* data) noexcept = 0;  // 6
};

struct IQxComObjReq : IQxUnknown {
    virtual HRESULT ReadReq(IQxComObjCon* object, uint32_t cookie, const LumAddress* addr, int32_t timeout,
                            uint32_t indexGroup, uint32_t indexOffset, uint32_t length) noexcept = 0;  // 3
    virtual HRESULT WriteReq(IQxComObjCon* object, uint32_t cookie, const LumAddress* addr, int32_t timeout,
                             uint32_t indexGroup, uint32_t indexOffset, uint32_t length,
                             const void* data) noexcept = 0;  // 4
    virtual HRESULT ReadWriteReq(IQxComObjCon* object, uint32_t cookie, const LumAddress* addr, int32_t timeout,
                                 uint32_t indexGroup, uint32_t indexOffset, uint32_t readLength,
                                 uint32_t writeLength, const void* data) noexcept = 0;  // 5
};

// Unlike IQxComObjReq, these calls name the source address and bring their own invoke id, with no
// object, cookie or timeout. They therefore supply nothing from which a KepCtrlRequest could be
// filled.
struct IQxComObjFrw : IQxUnknown {
    virtual HRESULT ReadReq(const LumAddress* source, const LumAddress* target, uint32_t invoke, uint32_t indexGroup,
                            uint32_t indexOffset, uint32_t length) noexcept = 0;  // 3
    virtual HRESULT ReadWriteReq(const LumAddress* source, const LumAddress* target, uint32_t invoke,
                                 uint32_t indexGroup, uint32_t indexOffset, uint32_t readLength,
                                 uint32_t writeLength, const void* data) noexcept = 0;  // 4
    virtual HRESULT WriteReq(const LumAddress* source, const LumAddress* target, uint32_t invoke,
                             uint32_t indexGroup, uint32_t indexOffset, uint32_t length,
                             const void* data) noexcept = 0;  // 5
};

// A request sent on behalf of a host object, kept until its confirmation.
struct KepCtrlRequest {
    uint64_t deadline;
    uint32_t cookie;
    IQxComObjCon* object;
};

// Abstract, because IsWindowsContext has no body here; a derived class has to supply it. While
// this class's constructor or destructor runs, virtual calls do not reach the derived overrides.
class CKepCtrl : public CKepRouterServer {
public:
    CKepCtrl(uint16_t port, const char* name, uint32_t kind, uint32_t flags) noexcept;
    ~CKepCtrl();

    uint32_t KepWriteControlInd(const LumAddress* addr, uint32_t invoke, uint16_t state, uint16_t deviceState,
                                uint32_t length, const void* data) noexcept override;
    uint32_t KepWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup, uint32_t indexOffset,
                         uint32_t length, const void* data) noexcept override;
    uint32_t KepReadInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup, uint32_t indexOffset,
                        uint32_t length) noexcept override;
    uint32_t KepReadWriteInd(const LumAddress* addr, uint32_t invoke, uint32_t indexGroup, uint32_t indexOffset,
                             uint32_t readLength, uint32_t writeLength, const void* data) noexcept override;
    uint32_t KepWriteCon(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept override;
    uint32_t KepReadCon(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                        const void* data) noexcept override;
    uint32_t KepReadWriteCon(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                             const void* data) noexcept override;

    // Operations added after the symbol server's, in table order.
    virtual uint64_t ServerTime() noexcept;                                                  // 151
    virtual uint32_t IsWindowsContext() noexcept = 0;                                        // 152
    // One method serves both directions: the archive object passed in determines whether the
    // retained data is written or read, so the sequence of fields cannot drift apart between a
    // save and a load.
    virtual void Serialize(CKepArchive& archive) noexcept;                                   // 153
    virtual uint32_t CreateTables() noexcept;                                                // 154
    virtual void DestroyTables() noexcept;                                                   // 155
    // A block obtained here goes back through FreeBuffer of the same object. Both are virtual, so
    // a derived class that replaces one must replace the other to match.
    virtual void* AllocBuffer(size_t size) noexcept;                                         // 156
    virtual void FreeBuffer(void* block) noexcept;                                           // 157
    virtual uint32_t LogMessageV(uint32_t type, uint32_t id, const char* format, va_list args) noexcept;  // 158
    virtual uint32_t LogV(uint32_t type, const char* format, va_list args) noexcept;         // 159
    virtual uint32_t OpenArchiveForSave(const char* fileName) noexcept;                      // 160
    virtual uint32_t CloseArchiveForSave() noexcept;                                         // 161
    virtual uint32_t FinishSave(uint32_t result) noexcept;                                   // 162
    virtual uint32_t OpenArchiveForLoad(const char* fileName, bool bootData) noexcept;       // 163
    virtual uint32_t CloseArchiveForLoad() noexcept;                                         // 164
    virtual uint32_t FinishLoad(uint32_t result) noexcept;                                   // 165
    virtual uint32_t GetLoadFlag() noexcept { return readHandleFlag_; }                      // 166
    // Only forwards to StoreSumResult; its purpose is to give that operation a place in the
    // virtual table.
    virtual uint32_t SetSumResult(uint32_t batchId, uint32_t handle, uint32_t result) noexcept {  // 167
        return StoreSumResult(batchId, handle, result);
    }

    // Not virtual, so it takes no place in the numbered table and can be moved freely.
    uint32_t Log(uint32_t type, const char* format, ...) noexcept;

    // The six interfaces (each answers the others; references never free the object).
    IQxComServer* ComServer() noexcept { return &server_; }
    IQxComAdmin* ComAdmin() noexcept { return &admin_; }
    IQxComObjRes* ComObjRes() noexcept { return &res_; }
    IQxComObjReq* ComObjReq() noexcept { return &req_; }
    IQxComObjFrw* ComObjFrw() noexcept { return &frw_; }
    IQxComArchiveServer* ComArchive() noexcept { return &archive_; }
    HRESULT QueryPart(const GUID* iid, void** out) noexcept;
    // A snapshot across all the parts together; it cannot tell which interface is still held, and
    // another thread may change the count right after the load.
    uint32_t InterfaceRefs() const noexcept { return itfRefs_.load(); }

    CLumCtrlPort& Port() noexcept { return port_; }
    const char* DeviceName() const noexcept { return deviceName_; }

    // Written by router commands and configuration writes on whichever thread
    // dispatches them, read by saves and loads on others.
    std::atomic<uint32_t> retainMode{0};
    // Atomicity covers each value alone. A thread that reads configValue and then previousValue
    // may see the new one beside the old one unless something else orders the two accesses.
    std::atomic<uint32_t> configValue{0};
    std::atomic<uint32_t> previousValue{0};
    uint32_t logMessageType = 0;
    // How long an archive request waits for its confirmation.
    uint32_t archiveWaitMs = KEP_ARCHIVE_WAIT_MS;

protected:
    // Router control frames: the symbol version, retain mode and configuration value.
    void OnRouterFrame(void* frame) noexcept;
    // Stops the receive thread, then drops tables, watch tables and the symbol table.
    void ReleaseServerState() noexcept;

private:
    class CtrlPort final : public KepServerPortOf<CLumCtrlPort> {
    public:
        CtrlPort(CKepCtrl& owner, uint16_t port, const char* name, uint32_t kind, uint32_t flags) noexcept
            : KepServerPortOf<CLumCtrlPort>(port, name, kind, flags | 9), owner_(owner) {}
        ~CtrlPort() = default;
        const char* GetDeviceName() noexcept override { return owner_.deviceName_; }
        // Archive answers are taken where they arrive: the receive thread may
        // itself be waiting for them.
        void OnReceive(void* frame) noexcept override {
            if (frame && owner_.IsArchiveAnswer(frame))
                DeliverToKep(owner_, frame);
            else
                CLumCtrlPort::OnReceive(frame);
        }
        void OnOtherFrame(void* frame) noexcept override { DeliverToKep(owner_, frame); }
        void OnUnhandledFrame(void* frame) noexcept override { owner_.OnRouterFrame(frame); }
        // Calls the CLumPort version by its qualified name, which bypasses the override above.
        // Going through the virtual method instead would lead back to OnRouterFrame, so a frame
        // that OnRouterFrame hands back here does not circle.
        void Unhandled(void* frame) noexcept { CLumPort::OnUnhandledFrame(frame); }

    private:
        CKepCtrl& owner_;
    };
    class CtrlLog final : public CKepLog {
    public:
        explicit CtrlLog(CKepCtrl& owner) noexcept : owner_(owner) {}
        uint32_t SendLogMessage(KepLogMessage& message) noexcept override;
        const char* GetDeviceName() noexcept override { return owner_.deviceName_; }
        uint32_t Pack(uint32_t type, uint32_t id, bool packFormat, const char* format, va_list args) noexcept;

    private:
        CKepCtrl& owner_;
    };

    template <class Itf>
    struct Part : Itf {
        explicit Part(CKepCtrl& o) noexcept : owner(o) {}
        uint32_t AddRef() noexcept override { return ++owner.itfRefs_; }
        HRESULT QueryInterface(const GUID* iid, void** out) noexcept override { return owner.QueryPart(iid, out); }
        uint32_t Release() noexcept override { return --owner.itfRefs_; }
        CKepCtrl& owner;
    };
    struct ServerPart final : Part<IQxComServer> {
        using Part::Part;
        HRESULT RegisterRequest(IQxComObjCon* object, uint32_t cookie, int32_t timeout,
                                uint32_t* invoke) noexcept override;
        HRESULT RegisterIndexGroup(uint32_t indexGroup, IQxComObjInd* object) noexcept override;
        HRESULT Reserved5() noexcept override;
        HRESULT UnregisterRequest(uint32_t invoke) noexcept override;
        HRESULT UnregisterIndexGroup(uint32_t indexGroup) noexcept override;
        HRESULT LogMessage(uint32_t type, uint32_t id, const char* format, va_list args) noexcept override;
        HRESULT Log(uint32_t type, const char* format, va_list args) noexcept override;
    };
    struct AdminPart final : Part<IQxComAdmin> {
        using Part::Part;
        HRESULT Reserved3() noexcept override;
        HRESULT FindRequest(uint32_t invoke, IQxComObjCon** object, uint32_t* cookie) noexcept override;
        HRESULT FindIndexGroup(uint32_t indexGroup, IQxComObjInd** object) noexcept override;
        HRESULT Reserved6() noexcept override;
        HRESULT Reserved7() noexcept override;
        HRESULT Reserved8() noexcept override { return S_OK; }
        HRESULT Reserved9() noexcept override { return S_OK; }
        HRESULT Reserved10() noexcept override { return S_OK; }
    };
    struct ResPart final : Part<IQxComObjRes> {
        using Part::Part;
        HRESULT GetPort(uint16_t* port) noexcept override;
        HRESULT ReadRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                        const void* data) noexcept override;
        HRESULT WriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result) noexcept override;
        HRESULT ReadWriteRes(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                             const void* data) noexcept override;
    };
    struct ReqPart final : Part<IQxComObjReq> {
        using Part::Part;
        HRESULT ReadReq(IQxComObjCon* object, uint32_t cookie, const LumAddress* addr, int32_t timeout,
                        uint32_t indexGroup, uint32_t indexOffset, uint32_t length) noexcept override;
        HRESULT WriteReq(IQxComObjCon* object, uint32_t cookie, const LumAddress* addr, int32_t timeout,
                         uint32_t indexGroup, uint32_t indexOffset, uint32_t length, const void* data) noexcept override;
        HRESULT ReadWriteReq(IQxComObjCon* object, uint32_t cookie, const LumAddress* addr, int32_t timeout,
                             uint32_t indexGroup, uint32_t indexOffset, uint32_t readLength, uint32_t writeLength,
                             const void* data) noexcept override;
    };
    struct FrwPart final : Part<IQxComObjFrw> {
        using Part::Part;
        HRESULT ReadReq(const LumAddress* source, const LumAddress* target, uint32_t invoke, uint32_t indexGroup,
                        uint32_t indexOffset, uint32_t length) noexcept override;
        HRESULT ReadWriteReq(const LumAddress* source, const LumAddress* target, uint32_t invoke,
                             uint32_t indexGroup, uint32_t indexOffset, uint32_t readLength, uint32_t writeLength,
                             const void* data) noexcept override;
        HRESULT WriteReq(const LumAddress* source, const LumAddress* target, uint32_t invoke, uint32_t indexGroup,
                         uint32_t indexOffset, uint32_t length, const void* data) noexcept override;
    };
    struct ArchivePart final : Part<IQxComArchiveServer> {
        using Part::Part;
        HRESULT Reserved3() noexcept override { return E_NOTIMPL; }
        HRESULT Reserved4() noexcept override { return E_NOTIMPL; }
        HRESULT WriteArchive(uint32_t streamId, const void* data, uint32_t length) noexcept override;
        HRESULT ReadArchive(uint32_t streamId, void* buffer, uint32_t* length) noexcept override;
    };

    // One direction of the archive service: its event and the request it waits for.
    struct ArchiveWait {
        OsEvent event{};
        std::atomic<uint32_t> busy{0};     // an open of this direction until its finish
        // A confirmation is compared with this id, so a late answer to an earlier step is not
        // mistaken for the current one. The id has to be in place before the request leaves, since
        // the answer may arrive on another thread at once.
        std::atomic<uint32_t> pending{0};  // invoke id whose confirmation is awaited
        // A plain field, so it must be written before the event is signalled and read only after
        // the wait has returned.
        uint32_t result = 0;
        // A step of the open under way gave up waiting: where the service now
        // stands in the file is not known (the late answer may have taken a
        // chunk), so its data steps are done, and a save is not closed.
        bool gaveUp = false;
        // Taken by a save or load request before it writes the requester, given
        // back by its finish: one requester per direction, never torn.
        std::atomic<uint32_t> claimed{0};
        // Held as a copy, so the final answer does not depend on the address pointer that came
        // with the indication.
        LumAddress requester{};
        uint32_t requesterInvoke = 0;
    };

    using GroupTable = CNodePoolHashMap<uint32_t, IQxComObjInd*>;
    using RequestTable = CNodePoolHashMap<uint32_t, KepCtrlRequest>;

    IQxComObjInd* FindGroupObject(uint32_t indexGroup) noexcept;
    HRESULT AddRequest(IQxComObjCon* object, uint32_t cookie, int32_t timeout, uint32_t* invoke) noexcept;
    void DropRequest(uint32_t invoke) noexcept;
    // The entry is copied into the caller's structure, so the caller does not work on a pointer
    // into a table that other threads may change.
    bool TakeRequest(uint32_t invoke, KepCtrlRequest* entry) noexcept;
    // Answers the requester of a finished save or load and frees the direction.
    uint32_t AnswerRequester(ArchiveWait& wait, uint32_t result) noexcept;
    // A request to the archive port under an invoke id of its own, and the
    // wait for its confirmation.
    uint32_t ArchiveCall(ArchiveWait& wait, uint32_t step, bool read, uint32_t indexGroup, uint32_t indexOffset,
                         uint32_t length, const void* data) noexcept;
    // Archive steps draw on a counter of their own, archiveInvokes_, separate from the
    // requestCounter_ used beside the request table.
    uint32_t NextArchiveInvoke(uint32_t step) noexcept;
    // A load handle closed by a request whose answer nobody waits for (one a
    // late open brought, or one whose load gave up).
    void CloseLate(uint32_t handle) noexcept;
    // A confirmation of the archive service; false when no request waits for it.
    bool ArchiveConfirm(const LumAddress* addr, uint32_t invoke, uint32_t result, uint32_t length,
                        const void* data) noexcept;
    bool IsArchiveAnswer(const void* frame) noexcept;
    // Carries no stream id, unlike the call of the same name in ArchivePart, because each
    // direction keeps a single handle: writeHandle_ for saves and readHandle_ for loads.
    uint32_t WriteArchive(const void* data, uint32_t length) noexcept;
    uint32_t ReadArchive(void* buffer, uint32_t* length) noexcept;
    uint32_t SendLog(KepLogMessage& message) noexcept;
    uint32_t SendEventRecord(KepLogMessage& message) noexcept;
    // The returned pointer may refer to buffer, so the buffer has to live as long as the name is
    // used.
    const char* FileName(const char* given, char* buffer) const noexcept;
    uint32_t ConfigWrite(const LumAddress* addr, uint32_t invoke, uint32_t indexOffset, uint32_t length,
                         const void* data) noexcept;

    CtrlPort port_;
    CtrlLog log_;
    // Passing *this before construction has finished is fine here, because a part only binds the
    // reference and calls nothing through it.
    ServerPart server_{*this};
    AdminPart admin_{*this};
    ResPart res_{*this};
    ReqPart req_{*this};
    FrwPart frw_{*this};
    ArchivePart archive_{*this};

    // The extra byte starts as zero, so a name that fills all KEP_DEVICE_NAME_BYTES is still
    // terminated as long as no copy writes past that many bytes.
    char deviceName_[KEP_DEVICE_NAME_BYTES + 1] = {};
    uint32_t writeHandle_ = 0;
    uint32_t readHandle_ = 0;
    uint32_t readHandleFlag_ = 0;
    ArchiveWait save_;
    ArchiveWait load_;
    // The archive read under way; cleared when its wait ends.
    void* readBuffer_ = nullptr;
    uint32_t readLength_ = 0;
    // Confirmations and the end of a wait agree on the read buffer here, not
    // under the server mutex: a save may wait inside an indication.
    CCritSec archiveLock_;
    // Both tables start as null and exist only between CreateTables and DestroyTables, so every
    // lookup has to allow for a null table.
    GroupTable* groups_ = nullptr;
    RequestTable* requests_ = nullptr;
    CCritSec tableLock_;
    // Sixteen bits wide: after 65535 it returns to 0, so its values repeat during a long run and
    // are unique only among recent requests.
    std::atomic<uint16_t> requestCounter_{0};
    std::atomic<uint32_t> archiveInvokes_{0};
    std::atomic<uint32_t> itfRefs_{0};
};

// The framework's protocol control object.
class CCtrl : public CKepCtrl, public CCtrlBase {
public:
    CCtrl(uint16_t port, const char* name) noexcept;
    ~CCtrl();

    void Destroy(bool free) noexcept override;
    uint32_t IsWindowsContext() noexcept override;

    // CCtrlBase
    void* AllocMem(size_t size) noexcept override;
    uintptr_t PassThrough1(uintptr_t a, uintptr_t b) noexcept override;
    void FreeMem(void* block) noexcept override;
    uintptr_t PassThrough3(uintptr_t a, uintptr_t b) noexcept override;
    uintptr_t PassThrough4(uintptr_t a, uintptr_t b) noexcept override;
    uint64_t GetCurrentTime() noexcept override;

    virtual HRESULT Connect(void* unused, uint32_t* status) noexcept;     // 168
    virtual HRESULT GetVersion(void* unused, uint32_t* version) noexcept;  // 169
    virtual HRESULT Disconnect() noexcept;                                 // 170
    virtual HRESULT Detach() noexcept;                                     // 171
    virtual HRESULT Reserved172() noexcept { return S_OK; }
    virtual HRESULT Reserved173() noexcept { return S_OK; }
    virtual void SetValue(uint32_t value) noexcept { value_ = value; }     // 174
    virtual uint32_t GetValue() noexcept { return value_; }                // 175
    virtual uint32_t GetServerVersion() noexcept;                          // 176
    virtual HRESULT SetHostLink(IQxCtrlSystemLink* link) noexcept;         // 177
    virtual HRESULT Reserved178() noexcept { return S_OK; }

    // The control port on the router's table, announced to the router.
    HRESULT Open(QxLumRouterFunctions* table) noexcept;
    void Close() noexcept;
    bool HoldsHostLink() const noexcept { return link_ != nullptr; }

private:
    uint32_t value_ = 0;
    IQxCtrlSystemLink* link_ = nullptr;
    // Kept apart from link_: HoldsHostLink tests only the pointer, so its answer says nothing
    // about this flag.
    bool holdsHostReference_ = false;
    bool counted_ = false;
};
