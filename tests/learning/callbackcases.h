// Shared by the suites of the modules with a parameter callback: the table
// of callback-name requests and a typed parameter read.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <span>
#include <string>

#include "qxorvantakernel/base/orvinterfaces.h"

namespace qxcallback {

using namespace QxOrvantaKernelQxCom;

// One request: by id, or by symbol name (null allowed); the capacity in, the
// size and the buffer's first 20 bytes ('#' filled before) after.
struct NameCase {
    const char* what;
    bool bySymbol;
    uint32_t id;
    const char* symbol;
    uint32_t capacity;
    bool withBuffer;
    HRESULT want;
    uint32_t size;
    const char* written;
};

inline void ExpectNames(IQxOrvCallback* callback, std::span<const NameCase> cases) {
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        char buffer[20];
        std::memset(buffer, '#', sizeof buffer);
        uint32_t size = c.capacity;
        char* b = c.withBuffer ? buffer : nullptr;
        const HRESULT hr = c.bySymbol ? callback->getCallbackNameBySymbol(c.symbol, b, &size)
                                      : callback->getCallbackName(c.id, b, &size);
        EXPECT_EQ(hr, c.want);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(c.written) + std::string(20 - std::strlen(c.written), '#'));
    }
}

template <class T>
T GetPara(IQxComObject* com, uint32_t id) {
    T value{};
    void* p = &value;
    uint32_t length = sizeof value;
    EXPECT_EQ(com->QxGetObjPara(id, &length, &p, 0), S_OK);
    EXPECT_EQ(length, sizeof value);
    return value;
}

}  // namespace qxcallback
