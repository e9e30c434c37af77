#include <gtest/gtest.h>

#include "framework/qxmem.h"

TEST(Allocator, CHeapBeforeAnyConnection) {
    QxMemSetHostAllocator(nullptr, nullptr);
    void* p = MemAlloc(32);
    ASSERT_NE(p, nullptr);
    MemFree(p);
    MemFree(nullptr);
}
