// Method calls through the symbol server.
#include "framework/protocol/kepcodes.h"
#include "framework/protocol/kepwatchserver.h"

void* CKepWatchServerR0::GetMethodContext() noexcept { return nullptr; }

uint32_t CKepWatchServerR0::SendMethodNotification(const LumAddress*, uint32_t, uint32_t, uint64_t,
                                                   uint32_t) noexcept {
    return 1;
}
