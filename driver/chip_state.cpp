// The chip's state as the device knows it: the outputs gate, the one
// CONFIG-mode round trip of every configuration change, the plausibility of a
// frame and the health watch under every reading path.
#include "impl.hpp"

#include <cstdio>

namespace velorin {

namespace {
using Clock = std::chrono::steady_clock;

std::int64_t nowNs() noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

bool zero(const Vector3& v) noexcept { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }
}  // namespace

// ---------------------------------------------------------------------------
// Outputs gate

void OutputGate::close() noexcept {
    holds_.fetch_add(1);
    generation_.fetch_add(1);
}

void OutputGate::open() noexcept {
    generation_.fetch_add(1);
    if (holds_.fetch_sub(1) == 1) {
        std::lock_guard lock(mutex_);
        opened_.notify_all();
    }
}

bool OutputGate::waitOpen(std::chrono::nanoseconds longest) const {
    if (holds_.load() == 0) return true;
    std::unique_lock lock(mutex_);
    return opened_.wait_for(lock, longest, [this] { return holds_.load() == 0; });
}

// ---------------------------------------------------------------------------
// Configuration round trip

// The one rule for every configuration change: a chip known to be in CONFIG
// mode (suspended, which it sits in CONFIG for, or set there by the device)
// is not switched; any other is switched to CONFIG and back, also when the
// device's mode is CONFIG only because the device neither brought the chip up
// nor attached to it.
ConfigTrip::ConfigTrip(BNO055::Impl& device, std::chrono::nanoseconds extra_settle)
    : d_(device), config_(device.mode_mutex), closed_(device.outputs), previous_(device.config.mode.load()),
      passed_(!device.config.suspended.load() && (previous_ != OpMode::Config || !device.config.mode_known.load())) {
    if (!passed_) return;
    d_.config.mode = OpMode::Config;
    d_.write8(reg::OPR_MODE, static_cast<std::uint8_t>(OpMode::Config), timing::kSingleAttempts);
    sleepFor(timing::kToConfig);
    sleepFor(extra_settle);
}

ConfigTrip::~ConfigTrip() {
    if (!passed_) return;
    d_.config.mode = previous_;
    try {
        d_.write8(reg::OPR_MODE, static_cast<std::uint8_t>(previous_), timing::kSingleAttempts);
    } catch (...) {
    }
    sleepFor(previous_ == OpMode::Config ? timing::kToConfig : timing::kFromConfig);
}

// ---------------------------------------------------------------------------
// Plausibility

namespace {
// The sensors a mode runs: accelerometer, magnetometer, gyroscope.
struct Sensors {
    bool accel, mag, gyro;
};

Sensors sensorsOf(OpMode mode) noexcept {
    switch (mode) {
        case OpMode::AccOnly: return {true, false, false};
        case OpMode::MagOnly: return {false, true, false};
        case OpMode::GyroOnly: return {false, false, true};
        case OpMode::AccMag:
        case OpMode::Compass:
        case OpMode::M4G: return {true, true, false};
        case OpMode::AccGyro:
        case OpMode::IMUPlus: return {true, false, true};
        case OpMode::MagGyro: return {false, true, true};
        case OpMode::AMG:
        case OpMode::NDOF_FMC_Off:
        case OpMode::NDOF: return {true, true, true};
        case OpMode::Config: break;
    }
    return {false, false, false};
}

bool implausibleRaw(OpMode mode, bool accel_zero, bool mag_zero, bool gyro_zero) noexcept {
    // Gravity and the earth's field never read exactly zero on all three
    // axes; a still gyroscope may, so a gyroscope alone tells nothing.
    const Sensors s = sensorsOf(mode);
    if (!s.accel && !s.mag) return false;
    return (!s.accel || accel_zero) && (!s.mag || mag_zero) && (!s.gyro || gyro_zero);
}

bool fusionMode(OpMode mode) noexcept { return static_cast<std::uint8_t>(mode) > features::LAST_NON_FUSION_MODE; }
}  // namespace

bool implausibleFrame(OpMode mode, const BNO055::AllData& d) noexcept {
    if (fusionMode(mode) && d.quat.w == 0.0f && d.quat.x == 0.0f && d.quat.y == 0.0f && d.quat.z == 0.0f) return true;
    return implausibleRaw(mode, zero(d.accel), zero(d.mag), zero(d.gyro));
}

bool implausibleFrame(OpMode mode, const BNO055::RawSensorData& d) noexcept {
    return implausibleRaw(mode, zero(d.accel), zero(d.mag), zero(d.gyro));
}

bool implausibleBlock(OpMode mode, const std::uint8_t* block, std::size_t len, std::size_t from) noexcept {
    const auto zeros = [block, len, from](std::size_t first, std::size_t count) {
        if (first < from || first + count > len) return false;
        for (std::size_t i = first; i < first + count; ++i)
            if (block[i] != 0) return false;
        return true;
    };
    constexpr std::size_t kQuaternion = reg::QUA_DATA_W_LSB - reg::ACC_DATA_X_LSB;
    if (fusionMode(mode) && zeros(kQuaternion, 8)) return true;
    return implausibleRaw(mode, zeros(0, 6), zeros(6, 6), zeros(12, 6));
}

// ---------------------------------------------------------------------------
// Health watch

bool BNO055::Impl::healthCheckDue(bool suspicious) noexcept {
    const std::int64_t now = nowNs();
    std::int64_t next = health.next_check_ns.load();
    if (now < next) {
        // A suspicious read makes the check at once, though not more often
        // than every kSuspiciousCheckInterval (a run of them costs one).
        if (!suspicious) return false;
        std::int64_t last = health.last_suspicious_ns.load();
        const auto gap = std::chrono::duration_cast<std::chrono::nanoseconds>(timing::kSuspiciousCheckInterval).count();
        if (now - last < gap || !health.last_suspicious_ns.compare_exchange_strong(last, now)) return false;
    }
    // One reading path of the device claims each check.
    return health.next_check_ns.compare_exchange_strong(
        next, now + std::chrono::duration_cast<std::chrono::nanoseconds>(timing::kModeCheckInterval).count());
}

bool BNO055::Impl::watchHealth(bool suspicious) noexcept {
    if (!healthCheckDue(suspicious)) return true;
    try {
        if (config.mode.load() == OpMode::Config || config.suspended.load()) return true;
        // A configuration change under way passes through CONFIG on purpose;
        // look again at the next cycle.
        std::unique_lock changing(mode_mutex, std::try_to_lock);
        if (!changing.owns_lock()) {
            health.next_check_ns.store(0);
            return true;
        }
        const OpMode expected = config.mode.load();
        if (expected == OpMode::Config || config.suspended.load()) return true;
        const auto chipMode = [this]() -> std::optional<std::uint8_t> {
            std::lock_guard lock(bus.mutex);
            std::uint8_t value = 0;
            // A failing bus is left to the reads' own retries.
            if (!busOpen() || !read8Raw(reg::OPR_MODE, value)) return std::nullopt;
            return static_cast<std::uint8_t>(value & reg::OPR_MODE_MASK);
        };
        auto value = chipMode();
        if (!value || *value == static_cast<std::uint8_t>(expected)) return true;
        // Out of its mode: no frame read from now on is a sample until the
        // chip is back in it.
        OutputGate::Hold closed(outputs);
        // Another program bringing the chip up or recovering it holds the
        // bring-up lock: its work is waited for, not taken for a reset.
        BringupLock::Hold shared(bringup_lock, [this](LogLevel l, std::string_view m) { log(l, m); });
        value = chipMode();
        if (!value || *value == static_cast<std::uint8_t>(expected)) return false;
        const auto give_up = Clock::now() + timing::kForeignConfigWait;
        while (*value == static_cast<std::uint8_t>(OpMode::Config) && Clock::now() < give_up) {
            sleepFor(timing::kForeignConfigPoll);
            value = chipMode();
            if (!value) return false;
            if (*value == static_cast<std::uint8_t>(expected)) return false;
        }
        char text[96];
        std::snprintf(text, sizeof text, "Chip is in mode 0x%02X instead of 0x%02X (reset by itself?)",
                      static_cast<unsigned>(*value), static_cast<unsigned>(expected));
        log(LogLevel::Warning, text);
        std::lock_guard lock(bus.mutex);
        reconnect();
        return false;
    } catch (...) {
        return true;
    }
}

}  // namespace velorin
