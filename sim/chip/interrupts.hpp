// The virtual chip's interrupt engine: the accelerometer's any-motion,
// slow/no-motion and high-g detectors and the gyroscope's any-motion and
// high-rate detectors, evaluated on each sensor sample against the page-1
// interrupt settings.
//
// The registers and bits are named in sim/chip/registers.hpp; the scales are
// gathered in `intr` below so that a detail found different on the real chip
// is changed in one place. InterruptLine below carries the engine's results
// to INT_STA and the latched INT pin.
//
// Simplifications of the model: the slopes are the differences of successive
// samples as the motion delivers them (every 10 ms), not at the filter rates
// of the real engines; the gyroscope high-rate hysteresis is not modelled (a
// high rate ends when every enabled axis is at or below its threshold).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>

#include "sim/chip/api.hpp"
#include "sim/chip/register_model.hpp"

namespace velorin::sim {

namespace intr {
// Threshold LSBs in milli-g by accelerometer range (2, 4, 8, 16 g).
inline constexpr std::array<double, 4> ACC_AM_LSB_MG{3.91, 7.81, 15.6, 31.3};
inline constexpr std::array<double, 4> ACC_NM_LSB_MG{3.91, 7.81, 15.63, 31.25};
inline constexpr std::array<double, 4> ACC_HG_LSB_MG{7.81, 15.63, 31.25, 62.5};
// Threshold LSBs in dps by gyroscope range code (2000, 1000, 500, 250, 125 dps).
inline constexpr std::array<double, 5> GYR_AM_LSB_DPS{1.0, 0.5, 0.25, 0.125, 0.0625};
inline constexpr std::array<double, 5> GYR_HR_LSB_DPS{62.5, 31.25, 15.625, 7.8125, 3.90625};
inline constexpr double ACC_HG_DURATION_STEP_S = 0.002;
inline constexpr double GYR_HR_DURATION_STEP_S = 0.0025;
inline constexpr double STANDARD_GRAVITY = 9.80665;

/// No-motion delay in seconds for the 6-bit duration field of ACC_NM_SET.
VELORIN_SIM_API double noMotionDelaySeconds(std::uint8_t duration);
}  // namespace intr

/// One sensor sample as the engines see it.
struct InterruptSample {
    std::array<double, 3> accel_ms2{};
    std::array<double, 3> gyro_dps{};
    double dt_s = 0.01;  // time since the previous sample
};

class VELORIN_SIM_API InterruptEngine {
public:
    /// Evaluates one sample against page 1 (the whole 128-byte page) with
    /// the given range codes (ACC_CONFIG b1:0, GYR_CONFIG_0 b2:0). Returns
    /// the sources that became active at this sample.
    std::uint8_t step(const std::uint8_t* page1, const InterruptSample& sample);
    /// Sources active now.
    std::uint8_t active() const { return active_; }
    /// Forgets the history (a reset, a pause of the sensors).
    void reset();

private:
    bool have_previous_ = false;
    std::array<double, 3> previous_accel_{};
    std::array<double, 3> previous_gyro_{};
    std::uint8_t active_ = 0;
    unsigned acc_am_above_ = 0, acc_am_below_ = 0;
    unsigned slow_above_ = 0;
    double quiet_s_ = 0.0;
    double high_g_s_ = 0.0;
    unsigned gyr_am_above_ = 0, gyr_am_below_ = 0;
    double high_rate_s_ = 0.0;
};

/// The chip's interrupt side: the engine, the bits it sets in INT_STA, and
/// the INT pin, latched until RST_INT. Not thread-safe: the chip's lock
/// guards it.
class VELORIN_SIM_API InterruptLine {
public:
    using PinHook = std::function<void(bool level, std::uint64_t rises)>;

    /// Whether the engine runs in this mode (not in CONFIG mode, nor in the
    /// fusion modes when setInFusion(false)).
    bool runsIn(std::uint8_t mode) const;
    /// One sample: the sources that become active and are enabled in INT_EN
    /// set their bits in INT_STA; one routed by INT_MSK latches the pin.
    void step(RegisterModel::Pages& pages, InterruptSample sample, Clock::time_point now);
    /// Forgets the engine's history (the sensors paused).
    void pause() { engine_.reset(); }
    /// A reset: the history forgotten, the pin low.
    void reset();
    /// RST_INT written: releases the pin in CONFIG mode, and in any mode unless
    /// setResetInAnyMode(false).
    void release(bool config);

    void setInFusion(bool run) { in_fusion_ = run; }
    void setResetInAnyMode(bool any) { reset_in_any_mode_ = any; }
    void shake(const std::array<double, 3>& accel_ms2, Clock::time_point until);
    void setPinHook(PinHook hook) { pin_hook_ = std::move(hook); }

    bool level() const { return pin_; }
    std::uint64_t rises() const { return rises_; }
    /// A change of the pin not yet told: the hook to tell it to, with the
    /// level and rises then (the change is taken). False when none.
    bool takeChange(PinHook& hook, bool& level, std::uint64_t& rises);

private:
    InterruptEngine engine_;
    bool pin_ = false;
    bool dirty_ = false;
    std::uint64_t rises_ = 0;
    bool in_fusion_ = true;
    bool reset_in_any_mode_ = true;
    std::array<double, 3> shake_{};
    Clock::time_point shake_until_{};
    PinHook pin_hook_;
};

}  // namespace velorin::sim
