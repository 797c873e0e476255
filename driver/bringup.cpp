// Bring-up, reset, operating and power modes, axis placement, clock source.
#include "impl.hpp"

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string>

namespace velorin {

namespace {
// Brings the chip to a configured state and moves it between operating and power modes. begin()
// resets the chip and writes the cached settings back to it, attach() goes the other way and fills
// the cache from a running chip, and the setters change cache and chip together. These sequences
// run under mode_mutex, which nested calls lock again (reset() into begin(), begin() into
// setMode()), so it must be recursive. bus_mutex is taken inside it for shorter spells.
constexpr std::uint8_t byteOf(OpMode m) { return static_cast<std::uint8_t>(m); }

std::string hexByte(std::uint8_t v) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(v));
    return hex;
}

std::chrono::nanoseconds settleTime(OpMode m) {
    return m == OpMode::Config ? std::chrono::nanoseconds(timing::kToConfig)
                               : std::chrono::nanoseconds(timing::kFromConfig);
}
}  // namespace

void BNO055::Impl::setMode(OpMode requested) {
    if (!validMode(requested))
        throw std::invalid_argument("operating mode 0x" + hexByte(static_cast<std::uint8_t>(requested)) +
                                    " is not one of the thirteen (0x00 to 0x0C)");
    std::lock_guard changing(mode_mutex);
    // The outputs are no samples of the new mode until it has settled.
    OutputGate::Hold closed(outputs);
    config.mode = requested;
    config.mode_known = true;
    write8(reg::OPR_MODE, byteOf(requested), timing::kSingleAttempts);
    sleepFor(settleTime(requested));
}

bool BNO055::Impl::pollIdentityQuietly(int polls) {
    for (int i = 0; i < polls; ++i) {
        {
            std::lock_guard lock(bus.mutex);
            if (openBus() && identityAnswers()) return true;
        }
        sleepFor(timing::kIdentityPoll);
    }
    return false;
}

bool BNO055::Impl::anythingAnswers() {
    const auto deadline = std::chrono::steady_clock::now() + timing::kSilenceLimit;
    for (;;) {
        {
            std::lock_guard lock(bus.mutex);
            std::uint8_t id = 0;
            if (openBus() && read8Raw(reg::CHIP_ID, id)) return true;
            // Only a bus that says nobody acknowledged (or, on the serial
            // line, nobody replied) counts as silence; any other failure is
            // left to the identity wait and its recoveries.
            const ErrorCode code = errorCode();
            if (busOpen() && code != ErrorCode::NoAcknowledge && code != ErrorCode::Timeout) return true;
            if (!busOpen() && code != ErrorCode::None && code != ErrorCode::TransportError) return false;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        sleepFor(timing::kIdentityPoll);
    }
}

bool BNO055::Impl::begin(OpMode requested) {
    if (!validMode(requested)) {
        log(LogLevel::Error, "Not an operating mode: 0x" + hexByte(static_cast<std::uint8_t>(requested)));
        return false;
    }
    std::lock_guard changing(mode_mutex);
    // Another program bringing up the same chip is waited for, not reset
    // under.
    BringupLock::Hold shared(bringup_lock, [this](LogLevel l, std::string_view m) { log(l, m); });
    OutputGate::Hold closed(outputs);
    clearError();
    if (!openBusLocked()) return false;

    auto findChip = [this](int tries, std::uint8_t& id) {
        for (int i = 0; i < tries; ++i) {
            if (read8(reg::CHIP_ID, id, timing::kIdentityAttempts)) {
                if (id == reg::BNO055_ID) return true;
                fail(ErrorCode::WrongChip, 0, id);
            }
            sleepFor(timing::kIdentityPoll);
        }
        return false;
    };
    auto write = [this](std::uint8_t r, std::uint8_t v) { write8(r, v, timing::kSingleAttempts); };

    if (!anythingAnswers()) {
        log(LogLevel::Error, std::string("BNO055 not detected. Found ID: 0x00 (nothing answers: ") +
                                 errorText(errorCode()) + ")");
        return false;
    }
    std::uint8_t id = 0;
    if (!findChip(timing::kIdentityPollsBeforeReset, id)) {
        log(LogLevel::Error, "BNO055 not detected. Found ID: 0x" + hexByte(id));
        return false;
    }

    config.mode = OpMode::Config;
    config.mode_known = true;
    write(reg::OPR_MODE, byteOf(OpMode::Config));
    sleepFor(timing::kToConfig);

    write(reg::SYS_TRIGGER, reg::SYS_TRIGGER_RST_SYS);
    sleepFor(timing::kAfterReset);
    // The chip takes about 650 ms to boot, so the first polls are expected to
    // go unanswered: poll quietly instead of treating them as bus failures.
    if (!pollIdentityQuietly(timing::kIdentityPollsAfterReset)) {
        log(LogLevel::Error, "BNO055 did not respond after software reset");
        return false;
    }
    sleepFor(timing::kAfterBoot);

    // A bring-up starts from the default units; the rest of the device's
    // configuration is replayed as a recovery would (a failed write is left
    // to the mode switch below and the readers' health watch, as before).
    config.unit_selection = reg::UNIT_SEL_DEFAULT;
    replay(Replay::BringUp);
    bool own_sensor_settings;
    {
        std::lock_guard lock(bus.mutex);
        own_sensor_settings = page1.owns(Page1Copy::Part::Sensors);
    }

    if (requested == OpMode::AMG && !own_sensor_settings) {
        log(LogLevel::Info, "AMG mode: overclocking sub-sensors to maximum physical ODR.");
        const std::uint8_t amg[][2] = {
            {reg::PAGE_ID, reg::PAGE_1},
            {reg::ACC_CONFIG, reg::ACC_CONFIG_AMG},
            {reg::GYR_CONFIG_0, reg::GYR_CONFIG_0_AMG},
            {reg::GYR_CONFIG_1, reg::GYR_CONFIG_1_AMG},
        };
        for (const auto& step : amg) {
            write(step[0], step[1]);
            sleepFor(timing::kAmgStep);
        }
        write(reg::PAGE_ID, reg::PAGE_0);
        sleepFor(timing::kRegisterSettle);
        std::lock_guard lock(bus.mutex);
        page1.set(reg::ACC_CONFIG, reg::ACC_CONFIG_AMG);
        page1.set(reg::GYR_CONFIG_0, reg::GYR_CONFIG_0_AMG);
        page1.set(reg::GYR_CONFIG_1, reg::GYR_CONFIG_1_AMG);
    }

    setMode(requested);
    sleepFor(timing::kAfterFinalMode);

    if (auto_calibration.enabled.load()) {
        auto_calibration.saved.store(false);
        rearmAutoSave();
        loadCalibrationFile(autoCalibrationPath());
    }
    return true;
}

void BNO055::Impl::warnOfForeignUnits() {
    const std::uint8_t units = config.unit_selection;
    if (units == reg::UNIT_SEL_DEFAULT) return;
    char hex[8];
    std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(units));
    log(LogLevel::Warning, std::string("Chip's UNIT_SEL is 0x") + hex +
                               ", not the default units the readings are decoded in; begin() resets it");
}

bool BNO055::Impl::attach(bool warn_units) {
    std::lock_guard changing(mode_mutex);
    clearError();
    std::uint8_t id = 0;
    bool found = false;
    for (int i = 0; i < timing::kAttachIdentityPolls && !found; ++i) {
        if (i > 0) sleepFor(timing::kAttachIdentityPause);
        std::lock_guard lock(bus.mutex);
        if (openBus() && read8Raw(reg::CHIP_ID, id)) {
            found = id == reg::BNO055_ID;
            if (!found) fail(ErrorCode::WrongChip, 0, id);
        }
        // The reasons a node cannot be opened do not pass with time.
        const ErrorCode code = errorCode();
        if (!busOpen() && code != ErrorCode::None && code != ErrorCode::TransportError) break;
    }
    if (!found) return false;

    // The chip's settings become the device's, as if the device had set them.
    std::uint8_t opr = 0, config_byte = 0, sign = 0, units = 0, pwr = 0, trigger = 0;
    if (!read8(reg::PAGE_ID, id, timing::kSingleAttempts)) return false;
    if (id != reg::PAGE_0 && !write8(reg::PAGE_ID, reg::PAGE_0, timing::kSingleAttempts)) return false;
    if (!read8(reg::OPR_MODE, opr, timing::kSingleAttempts) ||
        !read8(reg::AXIS_MAP_CONFIG, config_byte, timing::kSingleAttempts) ||
        !read8(reg::AXIS_MAP_SIGN, sign, timing::kSingleAttempts) ||
        !read8(reg::UNIT_SEL, units, timing::kSingleAttempts) || !read8(reg::PWR_MODE, pwr, timing::kSingleAttempts) ||
        !read8(reg::SYS_TRIGGER, trigger, timing::kSingleAttempts)) {
        return false;
    }
    // The clock source another program chose, for a recovery to put back (a
    // chip that reads the bit as 0 leaves the internal clock, as before).
    config.ext_crystal = (trigger & reg::SYS_TRIGGER_CLK_SEL) != 0;
    config.mode = static_cast<OpMode>(opr & reg::OPR_MODE_MASK);
    config.mode_known = true;
    config.axis_config = static_cast<AxisMapConfig>(config_byte & reg::AXIS_MAP_CONFIG_MASK);
    config.axis_sign = static_cast<AxisMapSign>(sign & reg::AXIS_MAP_SIGN_MASK);
    config.unit_selection = units;
    if (warn_units) warnOfForeignUnits();
    config.suspended = pwr == reg::PWR_MODE_SUSPEND;
    {
        // The page-1 settings the chip carries (another program's sensor
        // settings and interrupt set-up), for a recovery to put back; the
        // parts this device set stay as it set them.
        std::lock_guard lock(bus.mutex);
        features::Page1Block chip{};
        if (readPage1Raw(features::PAGE1_FIRST, chip.data(), static_cast<std::uint8_t>(features::PAGE1_LEN)))
            page1.adoptChip(chip, true);
    }
    // Offsets can be read without disturbing the chip only in CONFIG mode.
    if (config.mode.load() == OpMode::Config) {
        OffsetBytes offsets{};
        if (readLen(reg::ACC_OFFSET_X_LSB, offsets.data(), static_cast<std::uint8_t>(offsets.size()),
                    timing::kSingleAttempts)) {
            std::lock_guard lock(bus.mutex);
            config.cached_offsets = offsets;
            config.has_cached_offsets = true;
        }
    }
    return true;
}

bool BNO055::Impl::attachOrBegin(OpMode requested, bool keep_mode) {
    if (!validMode(requested)) {
        log(LogLevel::Error, "Not an operating mode: 0x" + hexByte(static_cast<std::uint8_t>(requested)));
        return false;
    }
    std::lock_guard changing(mode_mutex);
    // The decision is made under the bring-up lock: a second program started
    // with this one waits for its bring-up and then finds the chip running.
    BringupLock::Hold shared(bringup_lock, [this](LogLevel l, std::string_view m) { log(l, m); });
    if (!attach(false)) return false;
    // A chip in CONFIG mode may be one that another program holds there for
    // a moment (an offsets read, a calibration save): look again before
    // taking it for a freshly powered one.
    const auto inConfig = [this] { return config.mode.load() == OpMode::Config && !config.suspended.load(); };
    const auto give_up = std::chrono::steady_clock::now() + timing::kForeignConfigWait;
    while (inConfig() && std::chrono::steady_clock::now() < give_up) {
        sleepFor(timing::kForeignConfigPoll);
        std::uint8_t opr = 0;
        if (!read8(reg::OPR_MODE, opr, timing::kSingleAttempts)) break;
        if ((opr & reg::OPR_MODE_MASK) != static_cast<std::uint8_t>(OpMode::Config) && !attach(false)) return false;
    }
    bool fresh = !validMode(config.mode.load());
    if (inConfig()) {
        // Still in CONFIG mode with no offsets: powered up or reset, nothing
        // on it worth keeping. With offsets, kept in CONFIG on purpose.
        std::lock_guard lock(bus.mutex);
        bool all_zero = true;
        for (const std::uint8_t b : config.cached_offsets) all_zero = all_zero && b == 0;
        fresh = fresh || !config.has_cached_offsets || all_zero;
    }
    if (fresh) return begin(requested);
    warnOfForeignUnits();
    if (!keep_mode && config.mode.load() != requested) setMode(requested);
    return true;
}

bool BNO055::begin(OpMode mode) { return impl_->begin(mode); }

bool BNO055::attachOrBegin(OpMode mode, bool keep_mode) { return impl_->attachOrBegin(mode, keep_mode); }

bool BNO055::attach() { return impl_->attach(); }

bool BNO055::reset() {
    impl_->log(LogLevel::Info, "Performing hardware reset...");
    std::lock_guard config(impl_->mode_mutex);
    return impl_->begin(impl_->config.mode);
}

void BNO055::setMode(OpMode mode) { impl_->setMode(mode); }

OpMode BNO055::getMode() {
    std::uint8_t value = 0;
    if (!impl_->read8(reg::OPR_MODE, value, timing::kSingleAttempts)) throw IMUError("Failed to get OPR_MODE");
    return static_cast<OpMode>(value);
}

void BNO055::enterSuspendMode() {
    std::lock_guard config(impl_->mode_mutex);
    OutputGate::Hold closed(impl_->outputs);
    impl_->config.suspended = true;
    impl_->write8(reg::OPR_MODE, byteOf(OpMode::Config), timing::kSingleAttempts);
    sleepFor(timing::kToConfig);
    sleepFor(timing::kBeforeSuspend);
    impl_->write8(reg::PWR_MODE, reg::PWR_MODE_SUSPEND, timing::kSingleAttempts);
    sleepFor(timing::kRegisterSettle);
}

void BNO055::enterNormalMode() {
    std::lock_guard config(impl_->mode_mutex);
    OutputGate::Hold closed(impl_->outputs);
    impl_->write8(reg::PWR_MODE, reg::PWR_MODE_NORMAL, timing::kSingleAttempts);
    impl_->config.suspended = false;
    sleepFor(timing::kRegisterSettle);
    impl_->setMode(impl_->config.mode);
    sleepFor(timing::kAfterFinalMode);
}

void BNO055::setAxisRemap(AxisMapConfig config) {
    // Two bits per axis, each axis once: anything else the chip ignores.
    const auto v = static_cast<std::uint8_t>(config);
    const unsigned x = v & 3U, y = (v >> 2) & 3U, z = (v >> 4) & 3U;
    if (v > 0x3F || x == 3 || y == 3 || z == 3 || x == y || y == z || x == z)
        throw std::invalid_argument("axis map 0x" + hexByte(v) + " is not a placement of the three axes");
    Impl& d = *impl_;
    ConfigTrip trip(d);
    d.config.axis_config = config;
    d.write8(reg::AXIS_MAP_CONFIG, static_cast<std::uint8_t>(config), timing::kSingleAttempts);
}

void BNO055::setAxisSign(AxisMapSign sign) {
    if (static_cast<std::uint8_t>(sign) > 0x07)
        throw std::invalid_argument("axis sign 0x" + hexByte(static_cast<std::uint8_t>(sign)) + " is not a valid value");
    Impl& d = *impl_;
    ConfigTrip trip(d);
    d.config.axis_sign = sign;
    d.write8(reg::AXIS_MAP_SIGN, static_cast<std::uint8_t>(sign), timing::kSingleAttempts);
}

void BNO055::setExtCrystalUse(bool use_xtal) {
    Impl& d = *impl_;
    ConfigTrip trip(d);
    d.config.ext_crystal = use_xtal;
    d.write8(reg::PAGE_ID, reg::PAGE_0, timing::kSingleAttempts);
    d.write8(reg::SYS_TRIGGER, use_xtal ? reg::SYS_TRIGGER_CLK_SEL : reg::SYS_TRIGGER_NONE, timing::kSingleAttempts);
}

}  // namespace velorin
