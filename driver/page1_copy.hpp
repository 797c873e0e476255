// The device's copy of the chip's page-1 block (sensor settings and the
// interrupt engine's set-up): the values, which parts this device owns, and
// whether the copy holds what the chip holds. Never installed.
#pragma once

#include "chip_features.hpp"

#include <cstdint>

namespace velorin {

class Page1Copy {
public:
    /// The two parts a device may own: ACC_CONFIG .. GYR_CONFIG_1, and the
    /// interrupt set-up INT_MSK .. GYR_AM_SET. (The sleep configurations in
    /// between belong to neither.)
    enum class Part : std::uint8_t { Sensors, Interrupts };

    /// The block as the device keeps it.
    const features::Page1Block& block() const noexcept { return block_; }
    std::uint8_t at(std::uint8_t page1_reg) const noexcept { return block_[features::at(page1_reg)]; }

    /// Whether the device set this part (a bring-up and a recovery write it
    /// back).
    bool owns(Part part) const noexcept { return part == Part::Sensors ? sensors_owned_ : interrupts_owned_; }
    /// Whether register r of the block is in a part this device owns.
    bool ownsRegister(std::uint8_t r) const noexcept;
    /// Whether the copy holds the chip's values (those of the parts this
    /// device does not own included).
    bool known() const noexcept { return known_; }
    /// Whether the copy holds what another program left on the chip, found
    /// at attach(): a recovery, which resets the chip, writes it back whole.
    bool carried() const noexcept { return carried_; }

    /// The chip's block as read: the registers this device does not own take
    /// the chip's values; the copy is known, and carried when `from_attach`.
    void adoptChip(const features::Page1Block& chip, bool from_attach) noexcept;
    /// The chip was reset and nothing is carried over: what this device does
    /// not own is at its power-on values again.
    void chipWasReset() noexcept;
    /// Keeps `next` as the block and marks `part` as this device's.
    void keep(const features::Page1Block& next, Part part) noexcept;
    /// Sets one register as this device's (the AMG sub-sensor set-up of a
    /// bring-up), without taking ownership of its part.
    void set(std::uint8_t page1_reg, std::uint8_t value) noexcept { block_[features::at(page1_reg)] = value; }

    /// What a replay writes onto a chip just reset: each part this device
    /// owns, or every part when `whole` (a recovery of a carried copy).
    struct Replay {
        bool sensors = false;
        bool interrupts = false;
    };
    Replay toReplay(bool whole) const noexcept;

private:
    features::Page1Block block_ = features::PAGE1_POWER_ON;
    bool sensors_owned_ = false;
    bool interrupts_owned_ = false;
    bool known_ = false;
    bool carried_ = false;
};

}  // namespace velorin
