// The host aggregate, its router table, and small helpers.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "testhost/testhost.h"

namespace qxtest {

HRESULT AnswerPart(const GUID* iid, void** out, std::initializer_list<InterfacePart> parts) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    // By now *out is already null, so a caller that passes a null id still gets a cleared pointer
    // back with the error.
    if (!iid) return E_POINTER;
    for (const InterfacePart& p : parts) {
        if (p.part && *iid == *p.iid) {
            // The reference is counted on the part handed out, not on the object that was asked,
            // since parts of one host object may keep separate counts.
            p.part->AddRef();
            *out = p.part;
            return S_OK;
        }
    }
    return QX_E_NOINTERFACE;
}

std::string GuidText(const GUID& id) {
    // 38 characters (32 hex digits, four hyphens, two braces) plus the NUL.
    char text[39];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.Data1, id.Data2,
                  id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                  id.Data4[7]);
    return text;
}

namespace {

// $QX_BUILD_DIR, else the folder above the running program's.
std::string BuildTree() {
    // A variable that is set but empty counts as unset.
    if (const char* dir = std::getenv("QX_BUILD_DIR"); dir && *dir) return dir;
    std::string exe(4096, '\0');
    ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
    if (n <= 0) return "..";
    // readlink writes no NUL and returns the length, so the string is cut to it here.
    exe.resize(static_cast<size_t>(n));
    // /b/testhost/run gives /b/testhost/.., which is /b.
    return exe.substr(0, exe.rfind('/')) + "/..";
}

}  // namespace

std::string DeliverablePath(const std::string& name) {
    std::string subdir;
    // tolower is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char c : name) subdir += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return BuildTree() + "/" + subdir + "/lib" + name + ".so";
}

std::string SourcePath(const std::string& file) {
    return file.empty() || file[0] == '/' ? file : BuildTree() + "/" + file;
}

// ---------------------------------------------------------------------------
// Router table: only the port record matters to the libraries' start-up; the
// other entries answer harmlessly.
// ---------------------------------------------------------------------------
namespace {

// Valid only because the constructor stores the TestHost itself as the table's context.
TestHost* HostOf(void* context) { return static_cast<TestHost*>(context); }
HRESULT AnnouncePort(void*, uint16_t, uint32_t) { return E_NOTIMPL; }
HRESULT WithdrawPort(void*, uint16_t) { return E_NOTIMPL; }
uintptr_t OpenPort(void* context, void* registration) { return HostOf(context)->lum.OpenPort(registration); }
HRESULT ClosePort(void* context, uint16_t port) { return HostOf(context)->lum.ClosePort(port); }
HRESULT SendFrame(void* context, void* frame) { return HostOf(context)->lum.SendFrame(frame); }
void* AllocMem(void* context, size_t size) { return HostOf(context)->lum.AllocFrame(size); }
void FreeMem(void* context, void* block) { HostOf(context)->lum.FreeFrame(block); }
// The entry number is a template argument because the call carries nothing that tells one slot
// from another; each instantiation counts under its own number.
template <int Entry>
uintptr_t PassThrough(void* context, uintptr_t a, uintptr_t b) {
    HostOf(context)->lum.CountPassThrough(Entry);
    return a + b;
}
uintptr_t Reserved(void*) { return 0; }

}  // namespace

HRESULT TestHost::PlainObject::QueryInterface(const GUID* iid, void** out) noexcept {
    return AnswerPart(iid, out, {{&IID_IQxUnknown, this}});
}

// Members are built in the order the class declares them, so the five services passed to the
// server must stay declared before it.
TestHost::TestHost() : system(allocator), server(system, realtime, logger, funcs, dbgUnits), lum(allocator) {
    logger.SetAllocator(&allocator);
    const uint8_t address[8] = {127, 0, 0, 1, 1, 1, 0, 0};
    std::memcpy(router_.routerAddress, address, sizeof address);
    router_.context = this;
    router_.AnnouncePort = AnnouncePort;
    router_.WithdrawPort = WithdrawPort;
    router_.OpenPort = OpenPort;
    router_.ClosePort = ClosePort;
    router_.SendFrame = SendFrame;
    router_.AllocMem = AllocMem;
    router_.FreeMem = FreeMem;
    router_.PassThrough1 = PassThrough<9>;
    router_.GetPortRecord = GetPortRecordThunk;
    router_.PassThrough2 = PassThrough<11>;
    router_.Reserved12 = Reserved;
    router_.Reserved13 = Reserved;
    router_.PassThrough14 = PassThrough<14>;
    record_.version = 2;
    record_.object = static_cast<IQxComObjectServer*>(&server);
    record_.callback = PassThrough<0>;
    system.SetRouter(&lum);
}

// lum is destroyed before system, so the router is detached first; from then on the port slots of
// system give their no-router answers.
TestHost::~TestHost() {
    system.SetRouter(nullptr);
    logger.SetAllocator(nullptr);
}

void TestHost::PortObjectAnswersServer(bool on) {
    // Neither object gains a reference here. The record is changed in place, so a library that
    // already holds its pointer sees the switch too.
    record_.object = on ? static_cast<IQxUnknown*>(static_cast<IQxComObjectServer*>(&server)) : &plain_;
}

LumPortRecord* TestHost::GetPortRecordThunk(void* context, uint16_t port) {
    TestHost* host = HostOf(context);
    // Counted before the checks, so lookups of other ports and refused ones are included.
    ++host->portRecordCalls_;
    if (port != QX_PORT_OBJECTSERVER || !host->portRecordOn_) return nullptr;
    return &host->record_;
}

std::vector<uint8_t> TestHost::InitList(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& records) {
    QxInitParaListHeader header{};
    header.count = static_cast<uint16_t>(records.size());
    std::vector<uint8_t> list(sizeof header);
    std::memcpy(list.data(), &header, sizeof header);
    for (auto& [id, data] : records) {
        QxInitParaRecord r{0, id, static_cast<uint32_t>(data.size())};
        size_t at = list.size();
        // Rounds up to a multiple of four: 5 bytes of data take 8 in the list, while the record's
        // length field stays 5.
        size_t padded = (data.size() + 3) & ~size_t{3};
        // Growing the list may move it, so the writes below go through the offset. The new bytes
        // are zero, which leaves the padding zero.
        list.resize(at + sizeof r + padded, 0);
        std::memcpy(list.data() + at, &r, sizeof r);
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!data.empty()) std::memcpy(list.data() + at + sizeof r, data.data(), data.size());
    }
    return list;
}

}  // namespace qxtest
