/*
 * Builds binary log messages from printf-style calls and hands them to a virtual send hook. A
 * format is first parsed into one conversion character per argument, then the variadic arguments
 * are packed by those characters, each adding its bytes to the data and a two-character entry to
 * the signature. The signature stays beside the message buffer and is not part of the bytes sent.
 * Packing errors return before the hook is reached. The send function at the end stamps name and
 * time into the head just before the message goes to the router, so both describe the sending, not
 * the packing.
 */
#include "framework/protocol/keplog.h"

#include <cstring>
#include <type_traits>

#include "framework/protocol/kepcodes.h"
#include "framework/protocol/lumport.h"

namespace {

// Offsets into the 48-byte head. The name field fills 28 to 43 and the id 44 to 47, so the
// arguments start directly behind the id; moving one field means moving its neighbours.
constexpr size_t kTimeOffset = 4;
constexpr size_t kDataBytesOffset = 20;
constexpr size_t kTypeOffset = 24;
constexpr size_t kNameOffset = 28;
constexpr size_t kIdOffset = 44;
constexpr size_t kPointerEntryLimit = 28;  // "%p" only while the signature is this short

inline void PutWord(uint8_t* p, size_t at, uint32_t v) noexcept { std::memcpy(p + at, &v, 4); }

bool IsLetter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// ---- KepLogMessage ----

KepLogMessage::KepLogMessage(uint32_t type, uint32_t id) noexcept {
    // Zeroing is needed beyond the fields set here: GetLength counts one byte past the data, so an
    // empty message sends 49 bytes and the last must be a defined zero.
    std::memset(bytes_, 0, sizeof(bytes_));
    PutWord(bytes_, kTypeOffset, type);
    PutWord(bytes_, kIdOffset, id);
}

// Common path of the Add methods. Both limits are tested before anything is written, so a refused
// value leaves data, length and signature as they were.
bool KepLogMessage::Add(const char* entry, const void* data, size_t n) noexcept {
    // Testing n first keeps the subtraction from wrapping. With 48 head bytes and the limit of
    // 302, a message holds at most 254 data bytes.
    if (n > KEP_LOG_DATA_LIMIT || pos_ > KEP_LOG_DATA_LIMIT - n) return false;
    if (entry) {
        // The test looks at the length before the new entry. At 30 characters a sixteenth entry
        // still fits and makes 32; a "%p" is accepted up to 28, so it can be the fifteenth entry
        // at the latest.
        const size_t limit = std::strcmp(entry, "%p") == 0 ? kPointerEntryLimit : KEP_LOG_SIGNATURE_CHARS - 2;
        if (signatureChars_ > limit) return false;
    }
    if (n) std::memcpy(bytes_ + pos_, data, n);
    pos_ += n;
    // The head's byte count is renewed with each value, so the message can be sent after any Add
    // without a closing step.
    PutWord(bytes_, kDataBytesOffset, DataBytes());
    if (entry) {
        std::memcpy(signature_ + signatureChars_, entry, 2);
        signatureChars_ += 2;
        signature_[signatureChars_] = '\0';
    }
    return true;
}

bool KepLogMessage::AddChar(char c) noexcept { return Add("%c", &c, 1); }

// Packs a length byte followed by the bytes. The local buffer takes the full 255, but Add refuses
// more than 253 even in an empty message, since length byte and content share the 254 data bytes.
bool KepLogMessage::AddBlob(const void* data, uint8_t length) noexcept {
    if (length != 0 && data == nullptr) return false;
    uint8_t packed[1 + 255];
    packed[0] = length;
    if (length) std::memcpy(packed + 1, data, length);
    return Add("%q", packed, size_t{1} + length);
}

bool KepLogMessage::AddDword(int32_t v) noexcept { return Add("%d", &v, 4); }
bool KepLogMessage::AddDword(uint32_t v) noexcept { return Add("%d", &v, 4); }
bool KepLogMessage::AddDouble(double v) noexcept { return Add("%f", &v, 8); }
bool KepLogMessage::AddPointer(uint64_t v) noexcept { return Add("%p", &v, 8); }
bool KepLogMessage::AddRaw(uint64_t v) noexcept { return Add(nullptr, &v, 8); }
bool KepLogMessage::AddRaw(const void* data, size_t n) noexcept {
    if (n != 0 && data == nullptr) return false;
    return Add(nullptr, data, n);
}

bool KepLogMessage::AddString(const char* text) noexcept {
    if (!text) return false;
    // The terminating zero is packed too, so an empty string still takes one byte.
    const size_t n = std::strlen(text) + 1;
    if (n > 0xFFFFFFFFull - DataBytes()) return false;
    return Add("%s", text, n);
}

// Clears the whole field before copying, so a shorter name leaves no tail of a longer one. A name
// of exactly 16 characters fills the field without a terminating zero.
bool KepLogMessage::SetDeviceName(const char* name) noexcept {
    if (!name) return false;
    const size_t n = std::strlen(name);
    if (n > KEP_LOG_DEVICE_NAME_CHARS) return false;
    std::memset(bytes_ + kNameOffset, 0, KEP_LOG_DEVICE_NAME_CHARS);
    std::memcpy(bytes_ + kNameOffset, name, n);
    return true;
}

void KepLogMessage::SetTime(uint64_t time) noexcept { std::memcpy(bytes_ + kTimeOffset, &time, 8); }

// Walks the format in place and writes at most KEP_LOG_MAX_CONVERSIONS characters. "%-*.*f" yields
// '*', '*', 'f', in the order the arguments are passed. A format ending inside a conversion before
// its letter, such as "50%", is accepted and that conversion dropped.
uint32_t KepLogMessage::ParseFormat(char* format, char* conversions, size_t* count) noexcept {
    *count = 0;
    for (char* p = format; *p && *count < KEP_LOG_MAX_CONVERSIONS; ++p) {
        if (*p != '%') continue;
        ++p;
        // "%%" takes no argument; p stands on the second sign, and the loop's step moves past it.
        if (*p == '%') continue;
        // Flags, width and precision up to the letter; a star takes an argument.
        for (; *p && !IsLetter(*p); ++p) {
            if (*p == '*' && *count < KEP_LOG_MAX_CONVERSIONS) conversions[(*count)++] = '*';
        }
        if (!*p) break;
        bool wide = false;
        if (p[0] == 'l' && p[1] == 'l') {
            wide = true;
            p += 2;
        } else if (p[0] == 'l') {
            ++p;
        }
        const char letter = *p;
        // Must come before strchr, which would find the string's own terminator and accept a zero
        // as a known letter.
        if (!letter) return KEPERR_INVALIDPARM;
        if (wide) {
            if (letter != 'i' && letter != 'u' && letter != 'x' && letter != 'X') return KEPERR_INVALIDPARM;
            if (*count < KEP_LOG_MAX_CONVERSIONS) conversions[(*count)++] = 'L';
            continue;
        }
        if (!std::strchr("cdefgiopqsuxXEGPQa", letter)) return KEPERR_INVALIDPARM;
        // Only the text changes; the recorded conversion stays 'a', which PackArguments packs as a
        // string just like 's'.
        if (letter == 'a') *p = 's';
        if (*count < KEP_LOG_MAX_CONVERSIONS) conversions[(*count)++] = letter;
    }
    return 0;
}

// Takes the arguments in the order ParseFormat recorded them; a wrong character would shift all
// later reads. When one does not fit, those before it stay in the message. After the return the
// caller may only va_end its list.
uint32_t KepLogMessage::PackArguments(const char* conversions, size_t count, va_list args) noexcept {
    for (size_t i = 0; i < count; ++i) {
        bool fitted;
        switch (conversions[i]) {
            case 'c':
            case 'd':
            case 'i':
            case 'o':
            case 'u':
            case 'x':
            case 'X':
            // Types narrower than int arrive promoted to int, so a char is packed as four bytes
            // too.
            case '*': fitted = AddDword(static_cast<uint32_t>(va_arg(args, int))); break;
            case 'e':
            case 'f':
            case 'g':
            case 'E':
            case 'G': fitted = AddDouble(va_arg(args, double)); break;
            case 'p':
            case 'P': fitted = AddPointer(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(va_arg(args, void*)))); break;
            // A 64-bit integer shares the "%p" entry and therefore its tighter signature limit.
            case 'L': fitted = AddPointer(va_arg(args, unsigned long long)); break;
            case 'q':
            case 'Q': {
                const unsigned long long v = va_arg(args, unsigned long long);
                fitted = AddBlob(&v, 8);
                break;
            }
            case 's':
            case 'a': {
                const char* text = va_arg(args, const char*);
                fitted = AddString(text ? text : "");
                break;
            }
            default: return KEPERR_INVALIDPARM;
        }
        if (!fitted) return KEPERR_NOMEMORY;
    }
    return 0;
}

// ---- CKepLog ----

uint32_t CKepLog::SendLogMessage(KepLogMessage&) noexcept { return KEPERR_NOTSUPPORTED; }

// Shared by the variadic entry points. A format of 256 characters passes the length check, but
// when the format itself is packed it has to fit the 254 data bytes with its zero, so anything
// over 253 ends in KEPERR_NOMEMORY.
uint32_t CKepLog::PackFormatted(KepLogMessage& message, bool packFormat, const char* format, va_list args) noexcept {
    if (!format) return KEPERR_INVALIDPARM;
    const size_t length = strnlen(format, KEP_LOG_FORMAT_MAX + 1);
    if (length > KEP_LOG_FORMAT_MAX) return KEPERR_INVALIDPARM;
    // A copy is needed because ParseFormat writes into the text and the caller's format is const.
    char text[KEP_LOG_FORMAT_MAX + 1];
    std::memcpy(text, format, length + 1);
    char conversions[KEP_LOG_MAX_CONVERSIONS];
    size_t count = 0;
    if (uint32_t code = KepLogMessage::ParseFormat(text, conversions, &count)) return code;
    // Packed after parsing, so the receiver gets the rewritten format, and before the arguments,
    // so it is the first value. It uses one signature entry, which leaves fifteen for arguments.
    if (packFormat && !message.AddString(text)) return KEPERR_NOMEMORY;
    return message.PackArguments(conversions, count, args);
}

uint32_t CKepLog::Log(uint32_t type, const char* format, ...) noexcept {
    KepLogMessage message(type & ~KEP_LOG_TYPE_FORMATTED, 0);
    va_list args;
    va_start(args, format);
    const uint32_t code = PackFormatted(message, true, format, args);
    va_end(args);
    return code ? code : SendLogMessage(message);
}

uint32_t CKepLog::LogMessage(uint32_t type, uint32_t id, const char* format, ...) noexcept {
    KepLogMessage message(type, id);
    va_list args;
    va_start(args, format);
    const uint32_t code = PackFormatted(message, false, format, args);
    va_end(args);
    return code ? code : SendLogMessage(message);
}

// The message may already hold values; the new ones are appended. Sending stays with the caller.
uint32_t CKepLog::LogInto(KepLogMessage& message, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    const uint32_t code = PackFormatted(message, false, format, args);
    va_end(args);
    return code;
}

template <class T>
uint32_t CKepLog::SendValues(uint32_t type, uint32_t id, std::initializer_list<T> values) noexcept {
    // The results of the Add calls can be ignored: the callers pass at most three values, 24 bytes
    // at most, into a fresh message.
    KepLogMessage message(type, id);
    for (T v : values) {
        // Has to be decided at compile time: for a double, the AddDword call would be ambiguous
        // between its signed and unsigned overloads.
        if constexpr (std::is_same_v<T, double>)
            message.AddDouble(v);
        else
            message.AddDword(v);
    }
    return SendLogMessage(message);
}

uint32_t CKepLog::LogEvent(uint32_t type, uint32_t id) noexcept {
    KepLogMessage message(type, id);
    return SendLogMessage(message);
}

uint32_t CKepLog::LogDword(uint32_t type, uint32_t id, uint32_t a) noexcept { return SendValues(type, id, {a}); }
uint32_t CKepLog::LogDword(uint32_t type, uint32_t id, uint32_t a, uint32_t b) noexcept {
    return SendValues(type, id, {a, b});
}
uint32_t CKepLog::LogDword(uint32_t type, uint32_t id, uint32_t a, uint32_t b, uint32_t c) noexcept {
    return SendValues(type, id, {a, b, c});
}
uint32_t CKepLog::LogDouble(uint32_t type, uint32_t id, double a) noexcept { return SendValues(type, id, {a}); }
uint32_t CKepLog::LogDouble(uint32_t type, uint32_t id, double a, double b) noexcept {
    return SendValues(type, id, {a, b});
}
uint32_t CKepLog::LogDouble(uint32_t type, uint32_t id, double a, double b, double c) noexcept {
    return SendValues(type, id, {a, b, c});
}

uint32_t KepLogSendOnPort(CLumPort& port, KepLogMessage& message, const char* deviceName, uint64_t time) noexcept {
    if (port.GetHandle() == 0) return KEPERR_INVALIDSTATE;
    // A null name becomes an empty one. A name over 16 characters is refused, and the field keeps
    // what it held; the message is still sent.
    message.SetDeviceName(deviceName ? deviceName : "");
    message.SetTime(time);
    const LumAddress target = LumAddress::Make(port.GetNetId(), KEP_LOG_PORT);
    return port.SendKep(nullptr, target, 0, KEPCMD_DEVICENOTIFICATION, KEP_FLAGS_REQUEST, message.GetLength(),
                        message.Head());
}
