/*
 * Compares two bounded module texts for equality, prefix or containment, with or without folding
 * A-Z. CreateStringCompare picks the comparator for a mode and case flag. The equality comparators
 * and the case-sensitive prefix test read the operands in place, while the other three first copy
 * both into copyA_ and copyB_. Those copies are members, so one such object cannot serve two
 * comparisons at the same time.
 */
#include "qxorvantakernel/base/orvstringcompare.h"

#include <cstring>

#include "qxorvantakernel/base/orvresultcodes.h"
#include "qxorvantakernel/base/orvtext.h"

namespace QxOrvantaLibrary {

using QxOrvantaKernelQxCom::kTextMaxChars;
using QxOrvantaKernelQxCom::QxTextLength;

namespace {

char Fold(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Zero characters answer true, which is how two empty texts come out equal in
// StringCompare_Equals. Both texts must have n readable characters, so callers settle the lengths
// first.
bool SameFolded(const char* a, const char* b, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i)
        if (Fold(a[i]) != Fold(b[i])) return false;
    return true;
}

// Begins-with and contains need two texts, the first not the shorter one.
bool LengthsAllow(size_t la, size_t lb) noexcept { return la != 0 && lb != 0 && la >= lb; }

// The first start position from 0 at which b lies in a.
bool Find(const char* a, size_t la, const char* b, size_t lb) noexcept {
    // Adding lb to p instead of subtracting it from la keeps the unsigned arithmetic from wrapping
    // when b is longer. With la 5 and lb 3 the starts 0, 1 and 2 are tried. An lb of 0 would match
    // at once, so callers run LengthsAllow first.
    for (size_t p = 0; p + lb <= la; ++p)
        if (std::memcmp(a + p, b, lb) == 0) return true;
    return false;
}

}  // namespace

bool StringCompare_Equals::Compare(const char* a, const char* b) noexcept {
    const uint32_t la = QxTextLength(a);
    return la == QxTextLength(b) && SameFolded(a, b, la);
}

bool StringCompare_EqualsCS::Compare(const char* a, const char* b) noexcept {
    return QxOrvantaKernelQxCom::QxTextEquals(a, b);
}

bool StringCompare_BeginsWithCS::Compare(const char* a, const char* b) noexcept {
    const uint32_t lb = QxTextLength(b);
    // memcmp reads lb characters of a, which stays within its length only because LengthsAllow is
    // evaluated first.
    return LengthsAllow(QxTextLength(a), lb) && std::memcmp(a, b, lb) == 0;
}

bool StringCompareWithCopies::Reserve() noexcept {
    try {
        copyA_.reserve(kTextMaxChars);
        copyB_.reserve(kTextMaxChars);
        return true;
    } catch (const LibraryException&) {
        return false;
    }
}

// Texts are at most 255 characters, so the reserved copies never grow; the
// guard stays for a copy that could not.
bool StringCompareWithCopies::CopyOperands(const char* a, const char* b) noexcept {
    try {
        copyA_.assign(a, QxTextLength(a));
        copyB_.assign(b, QxTextLength(b));
        return true;
    } catch (const LibraryException&) {
        return false;
    }
}

bool StringCompare_BeginsWith::Compare(const char* a, const char* b) noexcept {
    // A failed copy looks the same to the caller as a text that does not match.
    if (!CopyOperands(a, b)) return false;
    const size_t lb = copyB_.size();
    return LengthsAllow(copyA_.size(), lb) && SameFolded(copyA_.c_str(), copyB_.c_str(), lb);
}

bool StringCompare_ContainsCS::Compare(const char* a, const char* b) noexcept {
    if (!CopyOperands(a, b)) return false;
    if (!LengthsAllow(copyA_.size(), copyB_.size())) return false;
    return Find(copyA_.c_str(), copyA_.size(), copyB_.c_str(), copyB_.size());
}

bool StringCompare_Contains::Compare(const char* a, const char* b) noexcept {
    if (!CopyOperands(a, b)) return false;
    if (!LengthsAllow(copyA_.size(), copyB_.size())) return false;
    // Lowering both copies once lets Find compare plain bytes at each start position.
    copyA_.ToLower();
    copyB_.ToLower();
    return Find(copyA_.c_str(), copyA_.size(), copyB_.c_str(), copyB_.size());
}

HRESULT CreateStringCompare(int16_t mode, bool caseSensitive, StringCompareBase** out) noexcept {
    // The mode is checked before out, so a bad mode with a null out answers ORV_E_STRINGMODE.
    if (mode < kStringEquals || mode > kStringContains) return ORV_E_STRINGMODE;
    if (!out) return E_POINTER;
    StringCompareBase* made = nullptr;
    StringCompareWithCopies* copies = nullptr;
    if (mode == kStringEquals) {
        made = caseSensitive ? static_cast<StringCompareBase*>(new StringCompare_EqualsCS())
                             : static_cast<StringCompareBase*>(new StringCompare_Equals());
    } else if (mode == kStringBeginsWith && caseSensitive) {
        made = new StringCompare_BeginsWithCS();
    } else {
        if (mode == kStringBeginsWith)
            copies = new StringCompare_BeginsWith();
        else if (caseSensitive)
            copies = new StringCompare_ContainsCS();
        else
            copies = new StringCompare_Contains();
        made = copies;
        if (copies && !copies->Reserve()) {
            delete copies;  // with whatever copy it could reserve
            made = nullptr;
        }
    }
    *out = made;
    return made ? S_OK : ORV_E_NOMEMORY;
}

}  // namespace QxOrvantaLibrary
