// The debug unit: describes the loaded library image to the host (file name,
// image base and size, full path, version value, flag word).
#pragma once

#include <atomic>

#include "framework/qxhost.h"

class CQxDbgUnit final : public IQxDbgUnit, public IQxDbgUnitVersion, public IQxDbgUnitFlags {
public:
    static constexpr size_t kPathSize = 260;

    explicit CQxDbgUnit(uint32_t flags = 0) noexcept;
    ~CQxDbgUnit();
    CQxDbgUnit(const CQxDbgUnit&) = delete;
    CQxDbgUnit& operator=(const CQxDbgUnit&) = delete;

    // IQxUnknown: the unit is a member of its owner, so Release never frees.
    uint32_t AddRef() noexcept override;
    HRESULT QueryInterface(const GUID* iid, void** out) noexcept override;
    uint32_t Release() noexcept override;

    HRESULT HasModuleName() noexcept override;
    HRESULT GetModuleName(const char** name) noexcept override;
    HRESULT GetImageRange(const char** name, uint64_t* base, uint32_t* size) noexcept override;
    HRESULT GetModulePath(char* buffer, size_t length) noexcept override;
    HRESULT GetVersion(uint8_t* out16) noexcept override;
    HRESULT TestFlags(uint32_t mask, bool* out) noexcept override;

    // Stores the name (not copied: it must outlive the unit) and finds the
    // loaded image of that file name. With ownImage (a module instance handle)
    // the image is that one, whatever file name it was loaded under.
    void SetModuleName(const char* name, const void* ownImage = nullptr) noexcept;
    void SetVersion(uint32_t major, uint32_t minor, uint32_t build, uint32_t revision) noexcept;

    // Registration with the host's debug-unit registry, found through the
    // object server's own QueryInterface. Quiet when anything is missing.
    void Register(IQxComObjectServer* server) noexcept;
    void Unregister(IQxComObjectServer* server) noexcept;

    uint32_t Refs() const noexcept { return refs_.load(); }

private:
    void CallRegistry(IQxComObjectServer* server, bool add) noexcept;

    std::atomic<uint32_t> refs_{0};
    const char* name_ = nullptr;
    uint64_t base_ = 0;
    uint32_t size_ = 0;
    char* path_ = nullptr;  // kPathSize bytes from the framework allocator; "" when no image was found
    uint8_t version_[16] = {};
    uint32_t flags_;
};
