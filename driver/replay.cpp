// The one replay of the device's configuration onto a chip just reset, and
// the recovery that uses it.
#include "impl.hpp"

#include <optional>

namespace velorin {

using namespace features;

namespace {
// Axis placement the chip takes after a reset (P1).
constexpr AxisMapConfig kResetAxisConfig = AxisMapConfig::P1;
constexpr AxisMapSign kResetAxisSign = AxisMapSign::P1;
}  // namespace

// The whole configuration, in one order for both: power, page, clock source
// and units, placement, offsets, the page-1 copy. A bring-up writes what the
// reset left otherwise (the placement only when it is not the reset's, and
// the units before the clock source) and starts from the reset's offsets; a
// recovery writes every register of its list, CONFIG mode included, as it
// always has. The operating mode is the caller's, last.
bool BNO055::Impl::replay(Replay kind) {
    const bool recovery = kind == Replay::Recovery;
    // A recovery runs with the bus's mutex held and makes one attempt of
    // each write; a bring-up writes each register with its retries.
    const auto write = [this, recovery](std::uint8_t r, std::uint8_t value, std::chrono::nanoseconds settle) {
        if (!(recovery ? write8Raw(r, value) : write8(r, value, timing::kSingleAttempts))) return false;
        sleepFor(settle);
        return true;
    };
    const std::uint8_t clock = config.ext_crystal.load() ? reg::SYS_TRIGGER_CLK_SEL : reg::SYS_TRIGGER_NONE;
    const std::uint8_t units = config.unit_selection.load();

    if (!write(reg::PWR_MODE, reg::PWR_MODE_NORMAL, timing::kRegisterSettle)) return false;
    config.suspended = false;
    if (!write(reg::PAGE_ID, reg::PAGE_0, {})) return false;
    if (recovery) {
        if (!write(reg::SYS_TRIGGER, clock, timing::kRegisterSettle) ||
            !write(reg::UNIT_SEL, units, timing::kRegisterSettle) ||
            !write(reg::OPR_MODE, static_cast<std::uint8_t>(OpMode::Config), timing::kReconnectConfig))
            return false;
    } else if (!write(reg::UNIT_SEL, units, timing::kRegisterSettle) ||
               !write(reg::SYS_TRIGGER, clock, timing::kRegisterSettle)) {
        return false;
    }
    if (const auto axes = config.axis_config.load();
        (recovery || axes != kResetAxisConfig) && !write(reg::AXIS_MAP_CONFIG, static_cast<std::uint8_t>(axes),
                                                         timing::kRegisterSettle))
        return false;
    if (const auto sign = config.axis_sign.load();
        (recovery || sign != kResetAxisSign) && !write(reg::AXIS_MAP_SIGN, static_cast<std::uint8_t>(sign),
                                                       timing::kRegisterSettle))
        return false;
    std::optional<std::unique_lock<DeviceMutex<std::mutex>>> held;
    if (!recovery) held.emplace(bus.mutex);
    // Offsets are a recovery's to put back; a bring-up leaves the reset's
    // and loads the calibration file when auto-calibration is on.
    if (recovery && config.has_cached_offsets) {
        const OffsetBytes offsets = config.cached_offsets;
        const auto len = static_cast<std::uint8_t>(offsets.size());
        if (held) held->unlock();
        if (!(recovery ? writeLenRaw(reg::ACC_OFFSET_X_LSB, offsets.data(), len)
                       : writeLen(reg::ACC_OFFSET_X_LSB, offsets.data(), len, timing::kSingleAttempts)))
            return false;
        if (held) held->lock();
        sleepFor(timing::kRegisterSettle);
    }

    // A recovery of a chip another program configured puts back the whole
    // block attach() found; otherwise the reset took the parts this device
    // does not own back to their power-on values.
    const bool whole = recovery && page1.carried();
    if (!whole) page1.chipWasReset();
    const Page1Copy::Replay parts = page1.toReplay(whole);
    if (!parts.sensors && !parts.interrupts) return true;
    // The page-1 part in one hold of the bus's mutex, one attempt each (no
    // read of another thread lands on page 1).
    const auto block = [this](std::uint8_t first, std::uint8_t last) {
        return writeLenRaw(first, page1.block().data() + at(first), static_cast<std::uint8_t>(last - first + 1));
    };
    if (!write8Raw(reg::PAGE_ID, reg::PAGE_1)) return false;
    if (parts.sensors && !block(ACC_CONFIG, GYR_CONFIG_1)) return false;
    if (parts.interrupts && !block(INTERRUPT_FIRST, GYR_AM_SET)) return false;
    if (!write8Raw(reg::PAGE_ID, reg::PAGE_0)) return false;
    held.reset();
    sleepFor(timing::kRegisterSettle);
    return true;
}

// ---------------------------------------------------------------------------
// Recovery: reopen the bus, reset the chip and replay the configuration.

bool BNO055::Impl::identityAnswers() {
    std::uint8_t id = 0;
    return read8Raw(reg::CHIP_ID, id) && id == reg::BNO055_ID;
}

bool BNO055::Impl::waitForChip(int polls) {
    for (int i = 0; i < polls; ++i) {
        if (identityAnswers()) return true;
        sleepFor(timing::kIdentityPoll);
    }
    return false;
}

bool BNO055::Impl::reconnect() {
    // The chip is reset: its outputs are no samples until the mode is back.
    OutputGate::Hold closed(outputs);
    ++bus.diagnostics.reconnect_attempts;
    log(LogLevel::Warning, "Attempting to reconnect I2C and reinitialize BNO055...");
    closeBus();
    sleepFor(timing::kReconnectClosed);
    if (!openBus()) return false;

    if (!waitForChip(timing::kIdentityPollsBeforeReset)) {
        log(LogLevel::Error, "Reconnection failed: BNO055 not detected or failed to boot");
        return false;
    }
    if (!write8Raw(reg::SYS_TRIGGER, reg::SYS_TRIGGER_RST_SYS)) return false;
    sleepFor(timing::kAfterReset);
    if (!waitForChip(timing::kIdentityPollsAfterReset)) {
        log(LogLevel::Error, "Reconnection failed: BNO055 did not boot after reset");
        return false;
    }
    sleepFor(timing::kAfterBoot);
    if (!replay(Replay::Recovery)) return false;
    if (!write8Raw(reg::OPR_MODE, static_cast<std::uint8_t>(config.mode.load()))) return false;
    sleepFor(timing::kReconnectFinalMode);
    log(LogLevel::Info, "BNO055 reconnected successfully and state restored");
    return true;
}

}  // namespace velorin
