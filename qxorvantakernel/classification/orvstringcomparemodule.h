// String compare: each sample's text against a reference text, or channel
// 1's text against channel 2's, for equality, beginning or containment, with
// or without letter case; the results are counted by a count mode with the
// time of the last rising edge. Bound texts are read where they are.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "qxorvantakernel/base/orvlibrary.h"
#include "qxorvantakernel/base/orvstringcompare.h"
#include "qxorvantakernel/classification/orvcomparecount.h"

namespace QxOrvantaLibrary {

class StringCompareCounting : public ResultCounting {
public:
    using ResultCounting::ResultCounting;

protected:
    // With the stored selection: string mode outside 1..3 0xA204201B, else
    // count mode outside 1..2 0xA2042004; then comparator and counter (its
    // last state kept), no memory 0xA2042001.
    HRESULT Replace() noexcept;
    void Store(int16_t mode, int16_t countMode, bool caseSensitive) noexcept {
        mode_ = mode;
        countMode_ = countMode;
        case_ = caseSensitive ? 1 : 0;
    }
    // Null text 0xA2043002.
    HRESULT Step(const char* a, const char* b, uint64_t time, uint8_t* newResult, uint8_t* result, uint64_t* count,
                 uint64_t* edgeTime) noexcept;

    std::unique_ptr<StringCompareBase> compare_;
    int16_t mode_ = 0;
    uint8_t case_ = 1;
    int16_t countMode_ = 0;
};

class StringCompare_1Ch final : public StringCompareCounting {
public:
    using StringCompareCounting::StringCompareCounting;

    // Null reference 0xA2043002, nothing changed; a reference that cannot be
    // copied 0xA2042024 (the selection is stored still).
    HRESULT Configure(const char* reference, int16_t mode, int16_t countMode, bool caseSensitive) noexcept;
    HRESULT Execute(const char* text, uint64_t time, uint8_t* newResult, uint8_t* result, uint64_t* count,
                    uint64_t* edgeTime) noexcept {
        return Step(text, reference_.c_str(), time, newResult, result, count, edgeTime);
    }

private:
    SmallString reference_;
};

class StringCompare_2Ch final : public StringCompareCounting {
public:
    using StringCompareCounting::StringCompareCounting;

    HRESULT Configure(int16_t mode, int16_t countMode, bool caseSensitive) noexcept {
        Store(mode, countMode, caseSensitive);
        return Settle(Replace());
    }
    HRESULT Execute(const char* text1, const char* text2, uint64_t time, uint8_t* newResult, uint8_t* result,
                    uint64_t* count, uint64_t* edgeTime) noexcept {
        return Step(text1, text2, time, newResult, result, count, edgeTime);
    }
};

}  // namespace QxOrvantaLibrary

namespace QxOrvantaKernelQxCom {

// setChannelValue(text, kept); Configure(reference, stringMode, countMode, caseSensitive).
struct IQxOrvStringCompare_1Ch
    : IQxOrvChannelCompare<0x02040305, QxSlotArgs<const char*, uint32_t>,
                           QxSlotArgs<const char*, uint16_t, uint16_t, bool>> {};

// setChannelValue(channel, text, kept); Configure(stringMode, countMode, caseSensitive).
struct IQxOrvStringCompare_2Ch
    : IQxOrvChannelCompare<0x02040306, QxSlotArgs<uint32_t, const char*, uint32_t>,
                           QxSlotArgs<uint16_t, uint16_t, bool>> {};

class CQxOrvStringCompare_1Ch final
    : public CQxOrvChannelCompareModule<CQxOrvStringCompare_1Ch, IQxOrvStringCompare_1Ch, kTextInputs1,
                                        QxOrvantaLibrary::StringCompare_1Ch> {
public:
    static constexpr char kClassName[] = "CQxOrvStringCompare_1Ch";

    HRESULT setChannelValue(const char* text, uint32_t kept) noexcept override { return SetText(1, text, kept); }
    HRESULT Configure(const char* reference, uint16_t stringMode, uint16_t countMode,
                      bool caseSensitive) noexcept override {
        return StoreAndConfigure(reference, stringMode, countMode, caseSensitive);
    }
};

class CQxOrvStringCompare_2Ch final
    : public CQxOrvChannelCompareModule<CQxOrvStringCompare_2Ch, IQxOrvStringCompare_2Ch, kTextInputs2,
                                        QxOrvantaLibrary::StringCompare_2Ch> {
public:
    static constexpr char kClassName[] = "CQxOrvStringCompare_2Ch";

    HRESULT setChannelValue(uint32_t channel, const char* text, uint32_t kept) noexcept override {
        return SetText(channel, text, kept);
    }
    HRESULT Configure(uint16_t stringMode, uint16_t countMode, bool caseSensitive) noexcept override {
        return StoreAndConfigure(nullptr, stringMode, countMode, caseSensitive);
    }
};

}  // namespace QxOrvantaKernelQxCom
