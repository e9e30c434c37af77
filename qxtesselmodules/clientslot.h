// The callback an outside application registers with a module. The cycle
// takes its own reference without a lock; registering and unregistering swap
// the pointer and release the old client only once no cycle is between
// loading it and taking its reference. A callback may itself (un)register:
// it holds a reference of its own, not the count. A fork child's copy counts
// no reader of its parent's.
#pragma once

#include <atomic>
#include <thread>

#include "framework/platform/os_handle.h"
#include "framework/qxhost.h"

template <class Client>
class CClientSlot {
public:
    // A reference the holder owns for as long as it keeps this object.
    class CRef {
    public:
        explicit CRef(Client* client) noexcept : m_client(client) {}
        ~CRef() {
            if (m_client) m_client->Release();
        }
        CRef(const CRef&) = delete;
        CRef& operator=(const CRef&) = delete;
        Client* operator->() const noexcept { return m_client; }
        explicit operator bool() const noexcept { return m_client != nullptr; }

    private:
        Client* m_client;
    };

    CClientSlot() noexcept = default;
    CClientSlot(const CClientSlot&) = delete;
    CClientSlot& operator=(const CClientSlot&) = delete;
    ~CClientSlot() { Swap(nullptr); }

    bool Empty() const noexcept { return m_client.load(std::memory_order_acquire) == nullptr; }

    CRef Take() noexcept {
        const uint32_t generation = OsProcessGeneration();
        m_readers.Add(generation);
        Client* c = m_client.load(std::memory_order_seq_cst);
        if (c) c->AddRef();
        m_readers.Drop(generation);
        return CRef(c);
    }

    // Keeps `client` (a reference of its own) and releases the one held before.
    void Register(Client* client) noexcept {
        if (client) client->AddRef();
        Swap(client);
    }

    // Only the held client, or null when none is held.
    HRESULT Unregister(Client* client) noexcept {
        Client* expected = client;
        if (!m_client.compare_exchange_strong(expected, nullptr, std::memory_order_seq_cst)) return E_INVALIDARG;
        Drop(client);
        return S_OK;
    }

private:
    void Swap(Client* client) noexcept { Drop(m_client.exchange(client, std::memory_order_seq_cst)); }
    // A reader that loaded `old` before the swap has taken its reference
    // once the count is back at 0; later readers load the new pointer.
    void Drop(Client* old) noexcept {
        if (!old) return;
        while (m_readers.Count() != 0) std::this_thread::yield();
        old->Release();
    }

    std::atomic<Client*> m_client{nullptr};
    OsUseCount m_readers;
};
