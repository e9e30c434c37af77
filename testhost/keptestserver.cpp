#include "testhost/keptestserver.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepsymboldesc.h"
#include "framework/qxmem.h"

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
    uint32_t result = KEPERR_NOMEMORY;
    if (fresh) {
        Lock();
        result = KepSymbolDownload2(&fresh);
        Unlock();
        FreeSymbolTable(&fresh);
    }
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

}  // namespace qxtest
