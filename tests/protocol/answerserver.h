// A symbol server whose requests may come from several threads: each answer
// is kept by its invoke id and counted, so a test can wait for one and see
// that it came once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepwatchserver.h"

namespace kepanswers {

class AnswerServer : public CKepWatchServerR0 {
public:
    ~AnswerServer() { ClearTable(); }
    void Destroy(bool) noexcept override {}
    uint32_t KepSendRequest(const LumAddress*, uint32_t, uint16_t, uint32_t, const void*) noexcept override {
        return 0;
    }
    uint32_t KepSendRequestFrom(const LumAddress*, const LumAddress*, uint32_t, uint16_t, uint32_t,
                                const void*) noexcept override {
        return 0;
    }
    uint32_t KepSendResponse(const LumAddress*, uint32_t invoke, uint16_t, uint32_t length,
                             const void* payload) noexcept override {
        std::lock_guard<std::mutex> hold(mu_);
        const auto* p = static_cast<const uint8_t*>(payload);
        try {
            answers_[invoke].assign(p, p + length);
            ++sends_[invoke];
        } catch (...) {
            return KEPERR_NOMEMORY;
        }
        answered_.notify_all();
        return 0;
    }
    uint64_t CurrentTime() noexcept override { return 0; }
    void* MapAddress(uint32_t group, uint32_t offset, uint32_t* length) noexcept override {
        return FindMemoryArea(group, offset, length ? *length : 1);
    }
    uint32_t SendPortFrame(void* frame) noexcept override {
        KepFreeData(frame);
        return 0;
    }
    const LumAddress* GetPortAddress() noexcept override { return &address_; }
    uint64_t WatchTime() noexcept override { return 0; }

    // The answer to a request: its result word, then what it carries.
    std::vector<uint8_t> Answer(uint32_t invoke) {
        std::unique_lock<std::mutex> hold(mu_);
        answered_.wait_for(hold, std::chrono::seconds(10), [&] { return answers_.count(invoke) != 0; });
        return answers_.count(invoke) ? answers_[invoke] : std::vector<uint8_t>{};
    }
    bool Answered(uint32_t invoke) {
        std::lock_guard<std::mutex> hold(mu_);
        return answers_.count(invoke) != 0;
    }
    // How often a request of that invoke id was answered.
    int Sends(uint32_t invoke) {
        std::lock_guard<std::mutex> hold(mu_);
        return sends_.count(invoke) ? sends_[invoke] : 0;
    }

protected:
    std::mutex mu_;

private:
    LumAddress address_{{1, 2, 3, 4, 1, 1}, 851};
    std::condition_variable answered_;
    std::map<uint32_t, std::vector<uint8_t>> answers_;
    std::map<uint32_t, int> sends_;
};

// The little-endian word at `at`, 0 past the end.
inline uint32_t Word(const std::vector<uint8_t>& v, size_t at) {
    uint32_t w = 0;
    if (v.size() >= at + 4) std::memcpy(&w, v.data() + at, 4);
    return w;
}

}  // namespace kepanswers
