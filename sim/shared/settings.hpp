// The virtual chips' settings from the environment, as the preload shim and
// the shared-chip server take them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/chip/api.hpp"
#include "sim/chip/chip.hpp"
#include "sim/chip/motion.hpp"

namespace velorin::sim {

/// The chips' settings as the shim reads them from its environment
/// (VELORIN_SIM_I2C, VELORIN_SIM_BOOT_MS, VELORIN_SIM_I2C_ERRNO,
/// VELORIN_SIM_MOTION, VELORIN_SIM_CALIB_SECONDS, VELORIN_SIM_MOVE_REST,
/// VELORIN_SIM_SELF_TEST_PASSED, VELORIN_SIM_INT).
struct VELORIN_SIM_API SharedChipSettings {
    std::vector<std::string> bus_paths;
    /// The chip's address on each node of bus_paths ("PATH@0x29" in the
    /// list; 0x28 when not given).
    std::vector<std::uint8_t> bus_addresses;
    Clock::duration boot_time = Chip::DEFAULT_BOOT_TIME;
    int nack_errno = 0;  // 0: the Bus default
    bool motion = false;
    MotionSettings motion_settings;
    bool latched_interrupts = false;  // the first chip's INT pin drives the lines
    std::uint8_t self_test_passed = 0x0F;  // ST_RESULT bits of the parts that pass
    // An outage: the chips answer nothing for outage_for, outage_after from
    // their creation (outage_for zero: none).
    std::chrono::milliseconds outage_after{0};
    std::chrono::milliseconds outage_for{0};

    static SharedChipSettings fromEnvironment();
};

}  // namespace velorin::sim
