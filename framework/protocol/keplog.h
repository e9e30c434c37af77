// Protocol log: printf-style messages packed as typed binary arguments with a
// signature, so the receiver renders the text; sent over the router to the
// host's logger.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

class CLumPort;

constexpr size_t KEP_LOG_HEAD_BYTES = 48;
constexpr size_t KEP_LOG_MESSAGE_BYTES = 304;
constexpr size_t KEP_LOG_DATA_LIMIT = 302;  // a value must end before this byte
constexpr size_t KEP_LOG_SIGNATURE_CHARS = 32;
constexpr size_t KEP_LOG_DEVICE_NAME_CHARS = 16;
constexpr size_t KEP_LOG_FORMAT_MAX = 256;
constexpr size_t KEP_LOG_MAX_CONVERSIONS = 17;
constexpr uint32_t KEP_LOG_TYPE_FORMATTED = 0x40;  // cleared by Log
constexpr uint16_t KEP_LOG_PORT = 100;

class KepLogMessage {
public:
    KepLogMessage(uint32_t type, uint32_t id) noexcept;

    bool AddChar(char c) noexcept;
    bool AddBlob(const void* data, uint8_t length) noexcept;
    bool AddDword(int32_t v) noexcept;
    bool AddDword(uint32_t v) noexcept;
    bool AddDouble(double v) noexcept;
    bool AddString(const char* text) noexcept;
    bool AddPointer(uint64_t v) noexcept;
    bool AddRaw(uint64_t v) noexcept;                 // no signature entry
    bool AddRaw(const void* data, size_t n) noexcept;  // no signature entry
    bool SetDeviceName(const char* name) noexcept;   // more than 16 characters: refused
    void SetTime(uint64_t time) noexcept;
    uint32_t GetLength() const noexcept { return static_cast<uint32_t>(KEP_LOG_HEAD_BYTES + DataBytes() + 1); }

    const uint8_t* Head() const noexcept { return bytes_; }
    const uint8_t* Args() const noexcept { return bytes_ + KEP_LOG_HEAD_BYTES; }
    uint32_t DataBytes() const noexcept { return static_cast<uint32_t>(pos_ - KEP_LOG_HEAD_BYTES); }
    const char* Signature() const noexcept { return signature_; }

    // One conversion character per argument of the format ('*' for a star
    // width or precision, 'L' for a 64-bit integer); "%a" is rewritten to "%s"
    // in format. 0, or 0x70B for a conversion the log does not know.
    static uint32_t ParseFormat(char* format, char* conversions, size_t* count) noexcept;
    // One argument per conversion character. 0, 0x70B or 0x70A (full).
    uint32_t PackArguments(const char* conversions, size_t count, va_list args) noexcept;

private:
    bool Add(const char* entry, const void* data, size_t n) noexcept;

    uint8_t bytes_[KEP_LOG_MESSAGE_BYTES];
    size_t pos_ = KEP_LOG_HEAD_BYTES;
    char signature_[KEP_LOG_SIGNATURE_CHARS + 1] = {};
    size_t signatureChars_ = 0;
};

class CKepLog {
public:
    virtual ~CKepLog() = default;
    virtual uint32_t SendLogMessage(KepLogMessage& message) noexcept;  // 0x701: no destination
    virtual const char* GetDeviceName() noexcept { return "Unknown Device"; }

    // The format itself packed first ("%s"), then the arguments; bit 0x40 of
    // the type cleared, id 0.
    uint32_t Log(uint32_t type, const char* format, ...) noexcept;
    uint32_t LogMessage(uint32_t type, uint32_t id, const char* format, ...) noexcept;
    // Packs into the given message; nothing is sent.
    uint32_t LogInto(KepLogMessage& message, const char* format, ...) noexcept;
    uint32_t LogEvent(uint32_t type, uint32_t id) noexcept;
    uint32_t LogDword(uint32_t type, uint32_t id, uint32_t a) noexcept;
    uint32_t LogDword(uint32_t type, uint32_t id, uint32_t a, uint32_t b) noexcept;
    uint32_t LogDword(uint32_t type, uint32_t id, uint32_t a, uint32_t b, uint32_t c) noexcept;
    uint32_t LogDouble(uint32_t type, uint32_t id, double a) noexcept;
    uint32_t LogDouble(uint32_t type, uint32_t id, double a, double b) noexcept;
    uint32_t LogDouble(uint32_t type, uint32_t id, double a, double b, double c) noexcept;

protected:
    template <class T>
    uint32_t SendValues(uint32_t type, uint32_t id, std::initializer_list<T> values) noexcept;
    static uint32_t PackFormatted(KepLogMessage& message, bool packFormat, const char* format, va_list args) noexcept;
};

// The sender of the server ports: stamps the device name and the time and
// sends the message as a device notification (invoke 0) to port 100 of the
// port's own net id. 0x712 when the port is not open.
uint32_t KepLogSendOnPort(CLumPort& port, KepLogMessage& message, const char* deviceName, uint64_t time) noexcept;
