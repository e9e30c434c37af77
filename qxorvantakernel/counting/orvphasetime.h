// Time of a running phase added to a block's total before the phase ends
// (leaving OP, a configuration, destruction). Per kind of phase it remembers
// how much of the phase begun at that kind's start is in the total already,
// so a later flush, the phase's end and the outputs add only the rest.
#pragma once

#include <cstdint>

namespace QxOrvantaLibrary {

class PhaseTime {
public:
    enum Kind : uint8_t { kOff = 0, kOn = 1 };

    // A phase of that kind began: nothing of it is in the total.
    void Begin(Kind k) noexcept { added_[k] = 0; }
    void BeginBoth() noexcept { added_[kOff] = added_[kOn] = 0; }

    // The part of `elapsed` (of the phase of kind k) not yet in its total.
    uint64_t Pending(Kind k, int64_t elapsed) const noexcept {
        const uint64_t d = elapsed > 0 ? static_cast<uint64_t>(elapsed) : 0;
        return d > added_[k] ? d - added_[k] : 0;
    }
    // Adds to `total` what of `elapsed` is not there yet; used for flushes
    // and for phase ends alike.
    void Add(Kind k, int64_t elapsed, uint64_t& total) noexcept {
        const uint64_t more = Pending(k, elapsed);
        total += more;
        added_[k] += more;
    }

private:
    uint64_t added_[2] = {0, 0};
};

}  // namespace QxOrvantaLibrary
