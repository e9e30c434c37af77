// String comparators: equals, begins with and contains, case-sensitive or
// with A-Z folded to a-z (every other byte compared as it is). An operand is
// read as a module text: at most 256 bytes, at most 255 characters, so a
// field without a NUL is compared in place as its first 255 characters. An
// empty text begins nothing, contains nothing and is contained nowhere; only
// the equality comparators find two empty texts equal.
#pragma once

#include <cstdint>

#include "framework/qxhost.h"
#include "qxorvantakernel/base/orvlibrary.h"

namespace QxOrvantaLibrary {

enum StringMode : int16_t {
    kStringEquals = 1,
    kStringBeginsWith = 2,
    kStringContains = 3,
};

class StringCompareBase : public LibraryObject {
public:
    // a is the text under test, b the one it is compared with; neither null.
    virtual bool Compare(const char* a, const char* b) noexcept { return false; }
};

class StringCompare_Equals final : public StringCompareBase {
public:
    bool Compare(const char* a, const char* b) noexcept override;
};

class StringCompare_EqualsCS final : public StringCompareBase {
public:
    bool Compare(const char* a, const char* b) noexcept override;
};

class StringCompare_BeginsWithCS final : public StringCompareBase {
public:
    bool Compare(const char* a, const char* b) noexcept override;
};

// The classes with work copies of both operands. The copies are reserved for
// the longest text at creation, so comparing never allocates.
class StringCompareWithCopies : public StringCompareBase {
public:
    // Room for 255 characters in each copy; false when memory is out.
    bool Reserve() noexcept;

protected:
    // Both operands copied; false when a copy could not be made.
    bool CopyOperands(const char* a, const char* b) noexcept;

    SmallString copyA_;
    SmallString copyB_;
};

class StringCompare_BeginsWith final : public StringCompareWithCopies {
public:
    bool Compare(const char* a, const char* b) noexcept override;
};

class StringCompare_Contains final : public StringCompareWithCopies {
public:
    bool Compare(const char* a, const char* b) noexcept override;
};

class StringCompare_ContainsCS final : public StringCompareWithCopies {
public:
    bool Compare(const char* a, const char* b) noexcept override;
};

// Mode 1 equals, 2 begins with, 3 contains; caseSensitive picks the CS class.
// Another mode answers 0xA204201B and leaves *out as it was; no memory (also
// for a work copy) answers 0xA2042001 with *out null and nothing left allocated.
HRESULT CreateStringCompare(int16_t mode, bool caseSensitive, StringCompareBase** out) noexcept;

}  // namespace QxOrvantaLibrary
