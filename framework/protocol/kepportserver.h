// A Kep server on a router port of its own: every frame the port receives
// goes through the one frame intake into the server, and the server's three
// send operations go out through the port. The defaults of the protocol base
// answer everything a derived server does not override.
#pragma once

#include "framework/protocol/kep.h"
#include "framework/protocol/lumport.h"

class CKepPortServer : public CKep {
public:
    CKepPortServer(uint16_t port, const char* name) noexcept;
    ~CKepPortServer();

    void Destroy(bool free) noexcept override;

    // Opens the port on the host's system services (port number as given; 0:
    // the router picks one).
    HRESULT Open(IQxComObjectServer* server) noexcept;
    void Close() noexcept;
    CLumR0Port& Port() noexcept { return port_; }

    uint32_t KepSendRequest(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                            const void* payload) noexcept override;
    uint32_t KepSendRequestFrom(const LumAddress* source, const LumAddress* addr, uint32_t invoke, uint16_t command,
                                uint32_t length, const void* payload) noexcept override;
    uint32_t KepSendResponse(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                             const void* payload) noexcept override;

private:
    class ServerPort final : public CLumR0Port {
    public:
        ServerPort(CKepPortServer& owner, uint16_t port, const char* name) noexcept
            : CLumR0Port(port, name, kLumKindR0Default, 0), owner_(owner) {}
        ~ServerPort() = default;
        void Destroy(bool) noexcept override {}
        void OnReceive(void* frame) noexcept override { DeliverToKep(owner_, frame); }

    private:
        CKepPortServer& owner_;
    };
    ServerPort port_;
};
