/*
 * Walks the packed layout of a data-type or symbol entry and refuses it as soon as a part would
 * run past the entry's stated length. Head first settles that length against the bytes at hand,
 * then a Reader steps through the texts and the areas the flags announce. Datatype calls itself
 * for sub-items, and Area repeats a check over entries lying back to back. The order of the steps
 * is the storage order, so it must not be changed.
 */
#include "framework/protocol/kepentrycheck.h"

#include <cstring>

#include "framework/protocol/kepsymboldesc.h"

namespace {

uint16_t U16(const uint8_t* p) noexcept { return KepEntryU16(p); }
uint32_t U32(const uint8_t* p) noexcept { return KepEntryU32(p); }

// A cursor that never passes the end of its entry.
class Reader {
public:
    // Head has already made sure that end is not below at, so end_ - at_ cannot wrap in the
    // methods below.
    Reader(const uint8_t* entry, size_t at, size_t end) noexcept : e_(entry), at_(at), end_(end) {}
    // Compares with what is left instead of adding first, so a huge n cannot overflow at_.
    bool Skip(uint64_t n) noexcept {
        if (n > end_ - at_) return false;
        at_ += static_cast<size_t>(n);
        return true;
    }
    bool Text(uint64_t length) noexcept {  // the text and its NUL
        // Strictly less, to leave a byte for the NUL: a text of 3 needs 4 bytes left.
        return length < end_ - at_ && e_[at_ + length] == 0 && Skip(length + 1);
    }
    bool Byte(uint8_t* v) noexcept {
        if (end_ - at_ < 1) return false;
        *v = e_[at_++];
        return true;
    }
    bool Half(uint16_t* v) noexcept {
        if (end_ - at_ < 2) return false;
        *v = U16(e_ + at_);
        at_ += 2;
        return true;
    }
    bool Word(uint32_t* v) noexcept {
        if (end_ - at_ < 4) return false;
        *v = U32(e_ + at_);
        at_ += 4;
        return true;
    }
    const uint8_t* Here() const noexcept { return e_ + at_; }
    size_t Left() const noexcept { return end_ - at_; }

private:
    const uint8_t* e_;
    size_t at_, end_;
};

bool Attributes(Reader& r) noexcept {
    uint16_t count;
    if (!r.Half(&count)) return false;
    for (uint16_t i = 0; i < count; ++i) {
        uint8_t nl, vl;
        if (!r.Byte(&nl) || !r.Byte(&vl) || !r.Text(nl) || !r.Text(vl)) return false;
    }
    return true;
}

// The head's length within avail, at least the head; the texts behind it.
bool Head(const uint8_t* e, size_t avail, size_t head, size_t* length) noexcept {
    if (!e || avail < head) return false;
    *length = U32(e);
    return *length >= head && *length <= avail;
}

bool Datatype(const uint8_t* e, size_t avail, int depth) noexcept {
    size_t length;
    if (depth > KEP_MAX_TYPE_NESTING || !Head(e, avail, KEP_TYPE_HEAD_BYTES, &length)) return false;
    Reader r(e, KEP_TYPE_HEAD_BYTES, length);
    if (!r.Text(U16(e + 32)) || !r.Text(U16(e + 34)) || !r.Text(U16(e + 36))) return false;
    if (!r.Skip(uint64_t{U16(e + 38)} * 8)) return false;
    for (uint16_t i = 0; i < U16(e + 40); ++i) {
        // The sub-item may use no more than what is left of its parent. Its length is read only
        // after its check passed, which also proves that those 4 bytes exist.
        if (!Datatype(r.Here(), r.Left(), depth + 1) || !r.Skip(U32(r.Here()))) return false;
    }
    const uint32_t flags = U32(e + 28);
    const uint32_t size = U32(e + 16);
    if ((flags & KEP_TYPEFLAG_GUID) && !r.Skip(16)) return false;
    if ((flags & KEP_TYPEFLAG_COPYMASK) && !r.Skip(size)) return false;
    if (flags & KEP_TYPEFLAG_METHODS) {
        uint16_t count;
        if (!r.Half(&count)) return false;
        for (uint16_t i = 0; i < count; ++i) {
            if (r.Left() < 4) return false;
            const uint32_t record = U32(r.Here());
            // The record's length counts its own 4 bytes, so anything below 4 is malformed; a 0
            // would not move the reader on.
            if (record < 4 || !r.Skip(record)) return false;
        }
    }
    if ((flags & KEP_TYPEFLAG_ATTRIBUTES) && !Attributes(r)) return false;
    if (flags & KEP_TYPEFLAG_ENUMS) {
        uint16_t count;
        if (!r.Half(&count)) return false;
        for (uint16_t i = 0; i < count; ++i) {
            uint8_t nl;
            if (!r.Byte(&nl) || !r.Text(nl) || !r.Skip(size)) return false;
        }
    }
    if (flags & KEP_TYPEFLAG_EXTENSIONS) {
        // The top bit of a key says that another record follows. The start value has it set, so at
        // least one record is read.
        for (uint32_t key = 0x80000000u; key & 0x80000000u;) {
            uint16_t n;
            if (!r.Word(&key) || !r.Half(&n) || !r.Text(n)) return false;
        }
    }
    return true;
}

template <class Check>
bool Area(const uint8_t* area, size_t bytes, uint32_t count, Check check) noexcept {
    if (bytes != 0 && !area) return false;
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // A null area gets this far only with bytes 0, and then Head refuses the first entry.
        if (!check(area + at, bytes - at)) return false;
        at += U32(area + at);
    }
    // Bytes left over behind the last entry fail the area too.
    return at == bytes;
}

}  // namespace

bool KepCheckDatatypeEntry(const uint8_t* e, size_t avail) noexcept { return Datatype(e, avail, 0); }

bool KepCheckSymbolEntry(const uint8_t* e, size_t avail) noexcept {
    size_t length;
    if (!Head(e, avail, KEP_SYMBOL_HEAD_BYTES, &length)) return false;
    Reader r(e, KEP_SYMBOL_HEAD_BYTES, length);
    if (!r.Text(U16(e + 24)) || !r.Text(U16(e + 26)) || !r.Text(U16(e + 28))) return false;
    const uint16_t flags = U16(e + 20);
    if ((flags & KEP_SYMFLAG_GUID) && !r.Skip(16)) return false;
    if ((flags & KEP_SYMFLAG_ATTRIBUTES) && !Attributes(r)) return false;
    return true;  // an extension area (0x8000) is the rest of the entry
}

bool KepCheckDatatypeArea(const uint8_t* area, size_t bytes, uint32_t count) noexcept {
    return Area(area, bytes, count, KepCheckDatatypeEntry);
}

bool KepCheckSymbolArea(const uint8_t* area, size_t bytes, uint32_t count) noexcept {
    return Area(area, bytes, count, KepCheckSymbolEntry);
}
