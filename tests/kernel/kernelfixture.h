// The built library loaded through the test host, for the kernel tests.
#pragma once

#include <gtest/gtest.h>

#include "testhost/testhost.h"

class KernelTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(lib.Load(qxtest::DeliverablePath("QxOrvantaKernel"))) << lib.Error(); }

    IQxCtrl* NewCtrl() {
        void* out = nullptr;
        EXPECT_EQ(lib.DllGetQxCtrl(&out), S_OK);
        return static_cast<IQxCtrl*>(out);
    }
    template <class I>
    static I* Query(IComUnknown* object, const GUID& iid) {
        void* out = nullptr;
        EXPECT_EQ(object->QueryInterface(&iid, &out), S_OK);
        return static_cast<I*>(out);
    }
    // The library's factory as the host got it at Connect.
    IQxBaseClassFactory* Factory() { return host.server.ClassFactory(QxClsId(0x02040002)); }
    template <class I>
    I* FactoryPart(const GUID& iid) {
        IQxBaseClassFactory* f = Factory();
        if (!f) return nullptr;
        void* out = nullptr;
        EXPECT_EQ(f->QueryInterface(&iid, &out), S_OK);
        return static_cast<I*>(out);
    }

    qxtest::TestHost host;  // declared first: outlives the library
    qxtest::Library lib;
};
