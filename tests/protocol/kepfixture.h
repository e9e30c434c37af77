// The protocol fixture: a test host with its router, a client port, a clean
// registry, and the library-wide state (current control base, framework
// allocator) put back afterwards. TearDown expects no frame left alive.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "framework/classfactory.h"
#include "framework/ctrlbase.h"
#include "framework/platform/os_handle.h"
#include "framework/platform/os_regstore.h"
#include "framework/qxmem.h"
#include "testhost/testhost.h"
#include "tests/protocol/kepclient.h"

namespace kepclient {

class KepFixture : public ::testing::Test {
protected:
    void SetUp() override {
        OsRegClear();
        savedBase_ = QxCurrentCtrlBase();
        savedAlloc_ = QxMemHostAllocator();
        savedRealloc_ = QxMemHostReallocator();
        // Router threads are real-time for both kinds of control base: the
        // host's mark, and the Windows priority the protocol control object reads.
        host.lum.SetThreadStartHook([] { OsSetCurrentThreadPriority(2); });
        host.lum.KeepReceived(true);  // these tests read what the stub ports got
        client = std::make_unique<KepClient>(host.Router());
        ASSERT_TRUE(client->IsOpen());
    }

    void TearDown() override {
        client.reset();
        host.lum.SetRealtimeDelivery(false);
        host.lum.StopLoopback();
        DropFactory();
        EXPECT_EQ(host.allocator.LiveFrames(), 0u) << "frames left alive";
        QxSetCurrentCtrlBase(savedBase_);
        QxMemSetHostAllocator(savedAlloc_, savedRealloc_);
        OsRegClear();
    }

    // A framework class factory connected to the host and attached to its
    // real-time services: the current control base, so the router's
    // real-time marks drive IsInWindowsContext.
    CObjClassFactory* UseFactory() {
        if (!factory_) {
            factory_ = std::make_unique<Factory>();
            factory_->Connect(host.Router());
            uint32_t status = 0;
            factory_->AttachRealtime(nullptr, &status);
        }
        return factory_.get();
    }
    void DropFactory() {
        if (!factory_) return;
        factory_->DetachRealtime();
        factory_->Disconnect();
        factory_.reset();
    }

    qxtest::TestHost host;
    std::unique_ptr<KepClient> client;

private:
    class Factory final : public CObjClassFactory {
    public:
        void Destroy(bool) noexcept override {}
    };
    std::unique_ptr<Factory> factory_;
    CCtrlBase* savedBase_ = nullptr;
    IQxMemoryAllocator* savedAlloc_ = nullptr;
    IQxMemoryReallocator* savedRealloc_ = nullptr;
};

}  // namespace kepclient
