#include "testhost/keptestserver.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <system_error>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/qxmem.h"
#include "testhost/lumrouter.h"

namespace qxtest {

namespace {

template <class T>
bool Take(const uint8_t*& arg, const uint8_t* end, T* value) {
    if (end - arg < static_cast<ptrdiff_t>(sizeof(T))) return false;
    std::memcpy(value, arg, sizeof(T));
    arg += sizeof(T);
    return true;
}

// One conversion of the format with the packed argument its signature entry
// names; the spec text is cut to what snprintf needs.
std::string RenderOne(const std::string& spec, char kind, const uint8_t*& arg, const uint8_t* end) {
    char out[512] = {};
    std::string s;
    for (char c : spec)
        if (c != 'l' && c != 'h' && c != 'I' && c != 'L') s += c;
    if (kind == 's') {
        const void* nul = std::memchr(arg, 0, static_cast<size_t>(end - arg));
        if (!nul) return "";
        std::snprintf(out, sizeof out, "%s", reinterpret_cast<const char*>(arg));
        arg = static_cast<const uint8_t*>(nul) + 1;
        return out;
    }
    if (kind == 'd' || kind == 'c') {
        uint32_t v;
        if (!Take(arg, end, &v)) return "";
        std::snprintf(out, sizeof out, s.c_str(), v);
    } else if (kind == 'f') {
        double v;
        if (!Take(arg, end, &v)) return "";
        std::snprintf(out, sizeof out, s.c_str(), v);
    } else if (kind == 'p') {
        unsigned long long v;
        if (!Take(arg, end, &v)) return "";
        std::snprintf(out, sizeof out, "%llx", v);
    }
    return out;
}

}  // namespace

uint32_t KepRecordingLog::SendLogMessage(KepLogMessage& message) noexcept {
    try {
        const uint8_t* arg = message.Args();
        const uint8_t* end = arg + message.DataBytes();
        const char* sig = message.Signature();
        const void* nul = std::memchr(arg, 0, static_cast<size_t>(end - arg));
        if (!nul || std::strncmp(sig, "%s", 2) != 0) {
            texts.emplace_back();
            return 0;
        }
        const std::string format(reinterpret_cast<const char*>(arg));
        arg = static_cast<const uint8_t*>(nul) + 1;
        sig += 2;
        std::string text;
        for (size_t i = 0; i < format.size(); ++i) {
            if (format[i] != '%') {
                text += format[i];
                continue;
            }
            if (i + 1 < format.size() && format[i + 1] == '%') {
                text += '%';
                ++i;
                continue;
            }
            size_t j = i + 1;
            while (j < format.size() && !std::strchr("cdefgiopqsuxXEGPQa", format[j])) ++j;
            const std::string spec = format.substr(i, j - i + 1);
            i = j;
            if (!sig[0]) break;
            text += RenderOne(spec, sig[1], arg, end);
            sig += 2;
        }
        texts.push_back(text);
    } catch (...) {
        return KEPERR_NOMEMORY;
    }
    return 0;
}

KepTestServer::KepTestServer() noexcept = default;

KepTestServer::~KepTestServer() { ClearTable(); }

void KepTestServer::Destroy(bool free) noexcept {
    if (free) {
        this->~KepTestServer();
        MemFree(this);
    }
}

namespace {

uint32_t Record(std::vector<KepSentFrame>& sent, const LumAddress* addr, uint32_t invoke, uint16_t command,
                bool response, uint32_t length, const void* payload) noexcept {
    try {
        KepSentFrame f{addr ? *addr : LumAddress{}, invoke, command, response, {}};
        const auto* p = static_cast<const uint8_t*>(payload);
        if (p && length) f.payload.assign(p, p + length);
        sent.push_back(std::move(f));
    } catch (...) {
        return KEPERR_NOMEMORY;
    }
    return 0;
}

}  // namespace

uint32_t KepTestServer::KepSendRequest(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                                       const void* payload) noexcept {
    return Record(sent, addr, invoke, command, false, length, payload);
}

uint32_t KepTestServer::KepSendRequestFrom(const LumAddress*, const LumAddress* addr, uint32_t invoke,
                                           uint16_t command, uint32_t length, const void* payload) noexcept {
    return Record(sent, addr, invoke, command, false, length, payload);
}

uint32_t KepTestServer::KepSendResponse(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                                        const void* payload) noexcept {
    return Record(sent, addr, invoke, command, true, length, payload);
}

void* KepTestServer::MapAddress(uint32_t indexGroup, uint32_t indexOffset, uint32_t* length) noexcept {
    return FindMemoryArea(indexGroup, indexOffset, length ? *length : 1);
}

uint32_t KepTestServer::SendPortFrame(void* frame) noexcept {
    if (!frame) return KEPERR_INVALIDPARM;
    const auto* head = static_cast<const KepFrameHeader*>(frame);
    const uint32_t result = Record(sent, &head->target, head->invoke, head->command,
                                   (head->flags & KEP_FLAG_RESPONSE) != 0, head->length, head + 1);
    KepFreeData(frame);
    return result;
}

void KepTestServerPort::OnReceive(void* frame) noexcept {
    std::lock_guard<std::mutex> hold(lock);
    DeliverToKep(server_, frame);
    Flush();
}

void KepTestServerPort::Flush() noexcept {
    for (const KepSentFrame& f : server_.sent)
        SendKep(nullptr, f.target, f.invoke, f.command, f.response ? KEP_FLAGS_RESPONSE : KEP_FLAGS_REQUEST,
                static_cast<uint32_t>(f.payload.size()), f.payload.data());
    server_.sent.clear();
}

uint32_t KepTestServer::InstallBlock(const void* block, size_t bytes, uint32_t maxDynamic) noexcept {
    const auto* p = static_cast<const uint8_t*>(block);
    if (!p || bytes < KEP_SYMBOL_BLOCK_HEAD_BYTES) return KEPERR_NOMEMORY;
    const uint64_t entries = uint64_t{KepEntryU32(p + 4)} + KepEntryU32(p + 12);
    if (entries > bytes - KEP_SYMBOL_BLOCK_HEAD_BYTES) return KEPERR_NOMEMORY;
    // The download reads the pool size and the online-change flag from the head.
    auto* copy = static_cast<uint8_t*>(MemAlloc(bytes));
    if (!copy) return KEPERR_NOMEMORY;
    std::memcpy(copy, p, bytes);
    const uint32_t fullDownload = 0;
    std::memcpy(copy + 16, &maxDynamic, 4);
    std::memcpy(copy + 20, &fullDownload, 4);
    const uint8_t* symbols = copy + KEP_SYMBOL_BLOCK_HEAD_BYTES;
    const uint8_t* types = symbols + KepEntryU32(p + 4);
    const auto extra = static_cast<uint32_t>(bytes - KEP_SYMBOL_BLOCK_HEAD_BYTES - entries);
    KepSymbolTable* fresh =
        BuildFromBlock(copy, symbols, types, extra, extra ? types + KepEntryU32(p + 12) : nullptr);
    const uint32_t result = fresh ? SwapIn(fresh) : KEPERR_NOMEMORY;
    MemFree(copy);
    return result;
}

void* KepSixSymbols::MakeBlock(size_t* bytes) noexcept {
    void* block = nullptr;
    if (KepCreateSymbolBlock(static_cast<uint32_t>(symbols.size()), symbols.data(), &block) != S_OK) return nullptr;
    const auto* p = static_cast<const uint8_t*>(block);
    *bytes = KEP_SYMBOL_BLOCK_HEAD_BYTES + size_t{KepEntryU32(p + 4)} + KepEntryU32(p + 12);
    return block;
}

std::vector<uint8_t> KepSixSymbols::Block(uint32_t maxDynamic, uint32_t onlineChange) {
    size_t bytes = 0;
    void* raw = MakeBlock(&bytes);
    if (!raw) return {};
    const auto* p = static_cast<const uint8_t*>(raw);
    std::vector<uint8_t> block(p, p + bytes);
    MemFree(raw);
    std::memcpy(block.data() + 16, &maxDynamic, 4);
    std::memcpy(block.data() + 20, &onlineChange, 4);
    return block;
}

// ---- file archive ----

namespace {

constexpr uint16_t kCmdRead = 2;
constexpr uint16_t kCmdWrite = 3;
constexpr uint32_t kGroupSave = 100;
constexpr uint32_t kGroupLoad = 101;
constexpr uint32_t kWhole = 0xFFFFFFFF;

void PutWords(std::vector<uint8_t>* out, std::initializer_list<uint32_t> words) {
    for (uint32_t w : words) {
        const auto* p = reinterpret_cast<const uint8_t*>(&w);
        out->insert(out->end(), p, p + 4);
    }
}

bool PlainName(const std::string& name) {
    if (name.empty() || name.size() > KepFileArchive::kMaxName || name[0] == '.') return false;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.')) return false;
    return true;
}

// A name of this process's own beside the file ("<file>.partial<pid>-<n>"):
// make(name) is tried until it answers anything but "exists"; the name taken
// is kept in *taken. make's result.
template <class Make>
int Fresh(const std::string& file, std::string* taken, Make make) {
    static std::atomic<uint64_t> made{0};
    const std::string stem = file + ".partial" + std::to_string(getpid()) + "-";
    for (int tries = 0; tries < 100; ++tries) {
        std::string name = stem + std::to_string(++made);
        const int result = make(name.c_str());
        if (result >= 0) *taken = std::move(name);
        if (result >= 0 || errno != EEXIST) return result;
    }
    return -1;
}

// Makes an opened folder 0700 through its descriptor (O_PATH: reached by
// its owner whatever its mode), so what is changed is what was opened.
bool MakePrivate(int at, const char* name, int fd) {
    if (chmod(("/proc/self/fd/" + std::to_string(fd)).c_str(), 0700) == 0) return true;
    return errno == ENOENT && fchmodat(at, name, 0700, AT_SYMLINK_NOFOLLOW) == 0;  // no /proc
}

// The folder opened O_PATH, made where it or a folder on its way is
// missing: each folder made here is 0700 whatever the umask. The last part
// is never a link where noLink. -1 with errno (ENOTDIR for a link or a file
// at the last part).
int OpenMaking(const std::string& path, bool noLink) {
    int at = open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (size_t pos = 0; at >= 0;) {
        pos = path.find_first_not_of('/', pos);
        if (pos == std::string::npos) return at;
        const size_t end = std::min(path.find('/', pos), path.size());
        const std::string part = path.substr(pos, end - pos);
        const bool last = path.find_first_not_of('/', end) == std::string::npos;
        pos = end;
        const bool made = mkdirat(at, part.c_str(), 0700) == 0;
        int error = errno;
        int next = made || error == EEXIST
                       ? openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (last && noLink ? O_NOFOLLOW : 0))
                       : -1;
        if (next >= 0 && made && !MakePrivate(at, part.c_str(), next)) {
            error = errno;
            close(next);
            next = -1;
        } else if (next < 0 && (made || error == EEXIST)) {
            error = errno == ELOOP ? ENOTDIR : errno;
        }
        close(at);
        at = next;
        errno = error;
    }
    return -1;
}

}  // namespace

KepFileArchive::KepFileArchive(std::string folder, bool privateFolder)
    : folder_(std::move(folder)), private_(privateFolder) {
    // Handles of an earlier service over the folder name none of this one's.
    try {
        next_ = 1 + std::random_device{}() % 0x7FFFFFFEu;
    } catch (...) {
        next_ = 1 + static_cast<uint32_t>(getpid()) % 0x7FFFFFFEu;
    }
    // One place makes both kinds of folder; a private one's last step is
    // never a link: whoever made it there would choose where the saves go.
    const int at = OpenMaking(folder_, privateFolder);
    if (at < 0) {
        failure_ = errno == ENOTDIR ? "not a folder (a link or a file is there)"
                                    : std::error_code(errno, std::generic_category()).message();
        return;
    }
    struct stat st {};
    if (fstat(at, &st) != 0) {
        failure_ = std::error_code(errno, std::generic_category()).message();
    } else if (privateFolder && st.st_uid != geteuid()) {
        failure_ = "it belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    } else if (privateFolder && (st.st_mode & 0777) != 0700 && !MakePrivate(at, ".", at)) {
        failure_ = "others may reach it and it cannot be made private: " +
                   std::error_code(errno, std::generic_category()).message();
    } else if ((dir_ = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0 ||
               faccessat(dir_, ".", W_OK | X_OK, AT_EACCESS) != 0) {
        // A named folder keeps the mode its user gave it, but one no file
        // can be made in would fail every save: it is said now.
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        failure_ = std::string("no file can be made in it (its mode ") + mode +
                   "): " + std::error_code(errno, std::generic_category()).message();
    }
    close(at);
    if (!failure_.empty() && dir_ >= 0) {
        close(dir_);
        dir_ = -1;
    }
    if (dir_ >= 0) RemoveLeftovers();
}

// A save's own name beside its file, "<file>.partial<pid>-<n>", outlives a
// service killed between naming the save and renaming it: one whose process
// is gone is nobody's, and goes. Only regular files of this user.
void KepFileArchive::RemoveLeftovers() {
    const int scan = dup(dir_);
    DIR* d = scan >= 0 ? fdopendir(scan) : nullptr;
    if (!d) {
        if (scan >= 0) close(scan);
        return;
    }
    // The 64-bit forms: a 32-bit build would stop at the first large inode.
    while (const dirent64* e = readdir64(d)) {
        const std::string name = e->d_name;
        const size_t mark = name.rfind(".partial");
        if (mark == std::string::npos || !PlainName(name.substr(0, mark))) continue;
        const std::string tail = name.substr(mark + 8);
        const size_t dash = tail.find('-');
        if (dash == 0 || dash == std::string::npos || dash + 1 == tail.size() || dash > 9 ||
            tail.find_first_not_of("0123456789-") != std::string::npos || tail.find('-', dash + 1) != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(tail.substr(0, dash)));
        if (pid <= 0 || pid == getpid() || kill(pid, 0) == 0 || errno != ESRCH) continue;
        struct stat64 st {};
        if (fstatat64(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != geteuid())
            continue;
        unlinkat(dir_, name.c_str(), 0);
    }
    closedir(d);
}

KepFileArchive::~KepFileArchive() {
    while (!handles_.empty()) Drop(handles_.begin());
    if (dir_ >= 0) close(dir_);
}

std::string KepFileArchive::DefaultFolder() {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    return ((ec ? std::filesystem::path("/tmp") : temp) / ("qxkepserver-archive-" + std::to_string(geteuid())))
        .string();
}

bool KepFileArchive::Serve(const std::vector<uint8_t>& frame, std::vector<uint8_t>* answer) {
    answer->clear();
    if (frame.size() < sizeof(KepFrameHeader)) return false;
    KepFrameHeader h;
    std::memcpy(&h, frame.data(), sizeof h);
    const uint8_t* data = frame.data() + sizeof h;
    const size_t bytes = frame.size() - sizeof h;
    try {
        std::lock_guard<std::mutex> hold(mu_);
        if (h.command != kCmdRead && h.command != kCmdWrite) {
            PutWords(answer, {KEPERR_NOTSUPPORTED});
            return true;
        }
        const bool read = h.command == kCmdRead;
        if (bytes < 12 || (!read && KepEntryU32(data + 8) > bytes - 12)) {
            PutWords(answer, {KEPERR_INVALIDSIZE});
            if (read) PutWords(answer, {0});
            return true;
        }
        const uint32_t group = KepEntryU32(data), offset = KepEntryU32(data + 4), length = KepEntryU32(data + 8);
        if (read) {
            if (offset == kWhole)
                Read(h.source, group, length, answer);
            else
                PutWords(answer, {KEPERR_INVALIDOFFSET, 0});
        } else {
            PutWords(answer, {offset == kWhole ? Write(h.source, group, data + 12, length)
                                               : Open(h.source, group, offset, data + 12, length)});
        }
    } catch (...) {
        answer->clear();
        PutWords(answer, {KEPERR_NOMEMORY});
        if (h.command == kCmdRead) PutWords(answer, {0});
    }
    return true;
}

uint32_t KepFileArchive::Open(const LumAddress& from, uint32_t group, uint32_t offset, const uint8_t* data,
                              uint32_t length) {
    if (group != kGroupSave && group != kGroupLoad) return KEPERR_INVALIDGRP;
    if (offset != 2 && offset != 3) return KEPERR_INVALIDOFFSET;
    const auto* text = reinterpret_cast<const char*>(data);
    const void* nul = std::memchr(text, 0, length);
    const std::string name(text, nul ? static_cast<const char*>(nul) : text + length);
    if (!PlainName(name) || dir_ < 0) return kNoHandle;
    // Under the lock EndRequester takes: a connection found open here has its
    // handle ended by its end hook, one that began to end gets none.
    const bool remote = IsBridgeNetId(from.netId);
    if (remote && connectionOpen_ && !connectionOpen_(from.netId)) return kNoHandle;
    Handle handle;
    handle.save = group == kGroupSave;
    handle.name = name + (offset == 3 ? ".retain" : ".boot");
    if (handle.save) {
        // An unfinished save has no name: another service over the folder
        // cannot reach it, and one that dies leaves nothing behind.
        // It is made nameless only where it can be named at its commit
        // (through /proc); else under a name of this service's own.
        handle.fd = openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        if (handle.fd >= 0 && access(("/proc/self/fd/" + std::to_string(handle.fd)).c_str(), F_OK) != 0) {
            close(handle.fd);
            handle.fd = -1;
        }
        if (handle.fd < 0)
            handle.fd = Fresh(handle.name, &handle.partial, [&](const char* at) {
                return openat(dir_, at, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            });
    } else {
        // Never a wait in the open (a pipe at the name), never a file another
        // user left in the folder.
        handle.fd = openat(dir_, handle.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (handle.fd >= 0 && (fstat(handle.fd, &st) != 0 || !S_ISREG(st.st_mode) ||
                               (private_ && st.st_uid != geteuid()) || fcntl(handle.fd, F_SETFL, 0) != 0)) {
            close(handle.fd);
            handle.fd = -1;
        }
    }
    if (handle.fd < 0) return kNoHandle;
    // A requester runs one save and one load at a time: its new open of a file
    // means it gave up the handle it had for that file. Only such handles make
    // room (the oldest first); one in use is never taken from its save or load.
    // Bridge connections share one room, the process's own requesters have
    // another: how many connections peers open never sizes what is kept, and
    // never refuses the control object's open.
    auto room = handles_.end();
    size_t held = 0;
    for (auto it = handles_.begin(); it != handles_.end(); ++it) {
        Handle& h = it->second;
        if (IsBridgeNetId(h.from.netId) != remote) continue;
        ++held;
        h.givenUp |= h.save == handle.save && h.name == handle.name && h.from.port == from.port &&
                     std::memcmp(h.from.netId, from.netId, sizeof from.netId) == 0;
        if (h.givenUp && (room == handles_.end() || h.opened < room->second.opened)) room = it;
    }
    if (held >= (remote ? kMaxRemoteHandles : kMaxHandles)) {
        if (room == handles_.end()) {
            Discard(handle);
            return kNoHandle;
        }
        Drop(room);
    }
    handle.from = from;
    // Handles keep bit 31 clear: a load's answer carries a flag there.
    while (handles_.count(next_) || next_ == 0 || next_ > 0x7FFFFFFF) next_ = next_ > 0x7FFFFFFF ? 1 : next_ + 1;
    const uint32_t id = next_++;
    handle.opened = ++opens_;
    handles_[id] = std::move(handle);
    return id;
}

std::map<uint32_t, KepFileArchive::Handle>::iterator KepFileArchive::Find(const LumAddress& from, uint32_t id) {
    // A handle is its requester's: to anyone else it is unknown.
    const auto it = handles_.find(id);
    if (it == handles_.end() || std::memcmp(it->second.from.netId, from.netId, sizeof from.netId) != 0 ||
        it->second.from.port != from.port)
        return handles_.end();
    return it;
}

void KepFileArchive::EndRequester(const uint8_t* netId) {
    std::lock_guard<std::mutex> hold(mu_);
    for (auto it = handles_.begin(); it != handles_.end();) {
        const auto next = std::next(it);
        if (std::memcmp(it->second.from.netId, netId, sizeof it->second.from.netId) == 0) Drop(it);
        it = next;
    }
}

void KepFileArchive::ServeOn(LumRouter& router) {
    router.SetScript(kLumArchivePort, [this](const std::vector<uint8_t>& frame, std::vector<uint8_t>* payload,
                                             uint32_t*) { return Serve(frame, payload); });
    router.SetConnectionEndHook([this](const LumNetId& netId) { EndRequester(netId.data()); });
    SetConnectionCheck([&router](const uint8_t* netId) {
        LumNetId id;
        std::memcpy(id.data(), netId, id.size());
        return router.ConnectionOpen(id);
    });
}

void KepFileArchive::SetConnectionCheck(std::function<bool(const uint8_t*)> open) {
    std::lock_guard<std::mutex> hold(mu_);
    connectionOpen_ = std::move(open);
}

size_t KepFileArchive::OpenHandles() {
    std::lock_guard<std::mutex> hold(mu_);
    return handles_.size();
}

uint32_t KepFileArchive::Write(const LumAddress& from, uint32_t id, const uint8_t* data, uint32_t length) {
    const auto it = Find(from, id);
    if (it == handles_.end()) return KEPERR_INVALIDGRP;
    Handle& h = it->second;
    if (length == 0) {
        // The close commits a save none of whose writes failed: its data
        // reaches the disk before it takes the file's name.
        uint32_t result = h.failure;
        if (h.save && result == 0) {
            // A nameless save takes a name of its own first (a link cannot
            // replace a file), then the file's.
            const std::string self = "/proc/self/fd/" + std::to_string(h.fd);
            const bool synced = fsync(h.fd) == 0;
            const bool named = h.partial.empty() ? Fresh(h.name, &h.partial, [&](const char* at) {
                return linkat(AT_FDCWD, self.c_str(), dir_, at, AT_SYMLINK_FOLLOW);
            }) == 0 : true;
            const bool closed = close(h.fd) == 0;
            h.fd = -1;
            if (!synced || !named || !closed || renameat(dir_, h.partial.c_str(), dir_, h.name.c_str()) != 0)
                result = KEPERR_GENERIC;
            else
                fsync(dir_);
        }
        Drop(it);
        return result;
    }
    if (!h.save) return KEPERR_INVALIDACCESS;
    if (h.failure) return h.failure;
    const auto fail = [&](uint32_t code) {
        Discard(h);
        return h.failure = code;
    };
    if (h.at + length > kMaxFileBytes) return fail(KEPERR_INVALIDSIZE);
    for (uint32_t done = 0; done < length;) {
        const ssize_t n = write(h.fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(KEPERR_GENERIC);
        done += static_cast<uint32_t>(n);
    }
    h.at += length;
    return 0;
}

void KepFileArchive::Read(const LumAddress& from, uint32_t id, uint32_t length, std::vector<uint8_t>* answer) {
    const auto it = Find(from, id);
    if (it == handles_.end() || it->second.save) {
        PutWords(answer, {it == handles_.end() ? KEPERR_INVALIDGRP : KEPERR_INVALIDACCESS, 0});
        return;
    }
    // The file opened at the open: a save committed meanwhile is read by the next load.
    Handle& h = it->second;
    struct stat st {};
    if (fstat(h.fd, &st) != 0) {
        PutWords(answer, {KEPERR_GENERIC, 0});
        return;
    }
    // What is left of the file bounds the answer, not the length asked for.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const uint64_t left = size > h.at ? size - h.at : 0;
    uint64_t n = length < left ? length : left;
    if (n > kMaxRead) n = kMaxRead;
    std::vector<uint8_t> chunk(static_cast<size_t>(n));
    for (size_t done = 0; done < chunk.size();) {
        const ssize_t got = pread(h.fd, chunk.data() + done, chunk.size() - done, static_cast<off_t>(h.at + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            PutWords(answer, {KEPERR_GENERIC, 0});
            return;
        }
        done += static_cast<size_t>(got);
    }
    h.at += chunk.size();
    PutWords(answer, {0, static_cast<uint32_t>(chunk.size())});
    answer->insert(answer->end(), chunk.begin(), chunk.end());
}

void KepFileArchive::Discard(Handle& h) {
    if (h.fd >= 0) close(h.fd);
    h.fd = -1;
    if (!h.partial.empty()) unlinkat(dir_, h.partial.c_str(), 0);
    h.partial.clear();
}

void KepFileArchive::Drop(std::map<uint32_t, Handle>::iterator it) {
    Discard(it->second);
    handles_.erase(it);
}

}  // namespace qxtest
