/*
 * Ties a protocol server's lifetime and outgoing frames to its embedded router port; the three
 * send methods differ only in the source address and the request or response flags given to
 * SendKep.
 */
#include "framework/protocol/kepportserver.h"

#include "framework/qxmem.h"

CKepPortServer::CKepPortServer(uint16_t port, const char* name) noexcept : port_(*this, port, name) {}

// Closes while the port and the protocol base still exist, because OnReceive delivers frames into
// this object through a reference.
CKepPortServer::~CKepPortServer() { port_.Close(); }

// With false nothing happens, not even destruction; with true the object is gone on return.
void CKepPortServer::Destroy(bool free) noexcept {
    if (free) QxDelete(this);
}

HRESULT CKepPortServer::Open(IQxComObjectServer* server) noexcept {
    return port_.Open(server, port_.GetPort(), kLumKindInvalid, false);
}

void CKepPortServer::Close() noexcept { port_.Close(); }

uint32_t CKepPortServer::KepSendRequest(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                                        const void* payload) noexcept {
    return port_.SendKep(nullptr, *addr, invoke, command, KEP_FLAGS_REQUEST, length, payload);
}

uint32_t CKepPortServer::KepSendRequestFrom(const LumAddress* source, const LumAddress* addr, uint32_t invoke,
                                            uint16_t command, uint32_t length, const void* payload) noexcept {
    // addr is dereferenced, so it must not be null; source stays a pointer, and null is what
    // KepSendRequest passes.
    return port_.SendKep(source, *addr, invoke, command, KEP_FLAGS_REQUEST, length, payload);
}

uint32_t CKepPortServer::KepSendResponse(const LumAddress* addr, uint32_t invoke, uint16_t command, uint32_t length,
                                         const void* payload) noexcept {
    return port_.SendKep(nullptr, *addr, invoke, command, KEP_FLAGS_RESPONSE, length, payload);
}
