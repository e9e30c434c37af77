// Two copies of the library in one process keep their own library-wide state.
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/kernel/kernelfixture.h"

namespace {

namespace fs = std::filesystem;

struct Copy {
    qxtest::Library lib;
    IQxCtrl* ctrl = nullptr;
    IQxRtClassFactory* rt = nullptr;
    // What the real-time factory answers for a listed class: 0x9811070A while
    // this copy knows no host allocator.
    HRESULT RtAnswer() {
        const GUID id = QxClsId(0x02040002);
        void* out = nullptr;
        HRESULT hr = rt->CreateInstance(&id, &IID_IQxUnknown, &out);
        if (out) static_cast<IQxUnknown*>(out)->Release();
        return hr;
    }
};

TEST(TwoCopies, KeepSeparateConnectionCountsAndAllocators) {
    qxtest::TestHost host;
    const fs::path dir = fs::temp_directory_path() / ("qxkernel-copies-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path names[2] = {dir / "libQxOrvantaKernelA.so", dir / "libQxOrvantaKernelB.so"};
    {
        Copy copies[2];
        for (int i = 0; i < 2; ++i) {
            fs::copy_file(qxtest::DeliverablePath("QxOrvantaKernel"), names[i], fs::copy_options::overwrite_existing);
            ASSERT_TRUE(copies[i].lib.Load(names[i].string())) << copies[i].lib.Error();
            void* out = nullptr;
            ASSERT_EQ(copies[i].lib.DllGetQxCtrl(&out), S_OK);
            copies[i].ctrl = static_cast<IQxCtrl*>(out);
        }
        ASSERT_NE(copies[0].lib.DllGetQxCtrl, copies[1].lib.DllGetQxCtrl);
        Copy& a = copies[0];
        Copy& b = copies[1];

        // A connected twice; B once. Each registers its own factory.
        a.ctrl->Connect(host.Router());
        IQxBaseClassFactory* fa = host.server.ClassFactory(QxClsId(0x02040002));
        a.ctrl->Connect(host.Router());
        b.ctrl->Connect(host.Router());
        IQxBaseClassFactory* fb = host.server.ClassFactory(QxClsId(0x02040002));
        ASSERT_NE(fa, fb);
        ASSERT_EQ(fa->QueryInterface(&IID_IQxRtClassFactory, reinterpret_cast<void**>(&a.rt)), S_OK);
        ASSERT_EQ(fb->QueryInterface(&IID_IQxRtClassFactory, reinterpret_cast<void**>(&b.rt)), S_OK);
        EXPECT_NE(a.RtAnswer(), QX_E_NOMEMORY);
        EXPECT_NE(b.RtAnswer(), QX_E_NOMEMORY);

        // B's last disconnection clears only B's allocator.
        b.ctrl->Disconnect();
        EXPECT_EQ(b.RtAnswer(), QX_E_NOMEMORY);
        EXPECT_NE(a.RtAnswer(), QX_E_NOMEMORY);
        // A still counts two connections.
        a.ctrl->Disconnect();
        EXPECT_NE(a.RtAnswer(), QX_E_NOMEMORY);
        a.ctrl->Disconnect();
        EXPECT_EQ(a.RtAnswer(), QX_E_NOMEMORY);

        // Each copy's lock count is its own.
        b.rt->Release();
        b.ctrl->Release();
        EXPECT_EQ(b.lib.DllCanUnloadNow(), S_OK);
        EXPECT_EQ(a.lib.DllCanUnloadNow(), S_FALSE);
        a.rt->Release();
        a.ctrl->Release();
        EXPECT_EQ(a.lib.DllCanUnloadNow(), S_OK);
    }
    EXPECT_EQ(host.allocator.LiveBlocks(), 0u);
    fs::remove_all(dir);
}

}  // namespace
