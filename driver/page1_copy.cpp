// The page-1 copy's bookkeeping; the bus side is BNO055::Impl's
// (replay.cpp, interrupts.cpp).
#include "page1_copy.hpp"

namespace velorin {

using namespace features;

// The sleep registers match neither range, so they count as unowned and follow the chip on each
// adopt or reset.
bool Page1Copy::ownsRegister(std::uint8_t r) const noexcept {
    if (r >= PAGE1_FIRST && r <= GYR_CONFIG_1) return sensors_owned_;
    return r >= INTERRUPT_FIRST && r < PAGE1_FIRST + PAGE1_LEN && interrupts_owned_;
}

void Page1Copy::adoptChip(const Page1Block& chip, bool from_attach) noexcept {
    for (std::size_t i = 0; i < PAGE1_LEN; ++i)
        if (!ownsRegister(static_cast<std::uint8_t>(PAGE1_FIRST + i))) block_[i] = chip[i];
    known_ = true;
    // Once set, this survives later adoptions; only chipWasReset clears it.
    carried_ = carried_ || from_attach;
}

void Page1Copy::chipWasReset() noexcept {
    // Owned registers are skipped: they hold the settings a replay must still write to the reset
    // chip.
    for (std::size_t i = 0; i < PAGE1_LEN; ++i)
        if (!ownsRegister(static_cast<std::uint8_t>(PAGE1_FIRST + i))) block_[i] = PAGE1_POWER_ON[i];
    known_ = true;
    carried_ = false;
}

void Page1Copy::keep(const Page1Block& next, Part part) noexcept {
    // Replaces the whole block, so next must start from block().
    block_ = next;
    (part == Part::Sensors ? sensors_owned_ : interrupts_owned_) = true;
}

Page1Copy::Replay Page1Copy::toReplay(bool whole) const noexcept {
    return {sensors_owned_ || whole, interrupts_owned_ || whole};
}

}  // namespace velorin
