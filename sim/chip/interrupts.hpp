// The virtual chip's interrupt engine: the accelerometer's any-motion,
// slow/no-motion and high-g detectors and the gyroscope's any-motion and
// high-rate detectors, evaluated on each sensor sample against the page-1
// interrupt settings.
//
// Register layout and scales are gathered in `intr` below so that a detail
// found different on the real chip is changed in one place.
//
// Simplifications of the model: the slopes are the differences of successive
// samples as the motion delivers them (every 10 ms), not at the filter rates
// of the real engines; the gyroscope high-rate hysteresis is not modelled (a
// high rate ends when every enabled axis is at or below its threshold).
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "sim/chip/api.hpp"

namespace velorin::sim {

namespace intr {
// Page 0.
inline constexpr std::uint8_t INT_STA = 0x37;
// Page 1.
inline constexpr std::uint8_t INT_MSK = 0x0F;
inline constexpr std::uint8_t INT_EN = 0x10;
inline constexpr std::uint8_t ACC_AM_THRES = 0x11;
inline constexpr std::uint8_t ACC_INT_SETTINGS = 0x12;
inline constexpr std::uint8_t ACC_HG_DURATION = 0x13;
inline constexpr std::uint8_t ACC_HG_THRES = 0x14;
inline constexpr std::uint8_t ACC_NM_THRES = 0x15;
inline constexpr std::uint8_t ACC_NM_SET = 0x16;
inline constexpr std::uint8_t GYR_INT_SETTING = 0x17;
inline constexpr std::uint8_t GYR_HR_X_SET = 0x18;  // Y and Z at +2, +4
inline constexpr std::uint8_t GYR_DUR_X = 0x19;     // Y and Z at +2, +4
inline constexpr std::uint8_t GYR_AM_THRES = 0x1E;
inline constexpr std::uint8_t GYR_AM_SET = 0x1F;
// SYS_TRIGGER (page 0) bit that releases the latched INT pin.
inline constexpr std::uint8_t SYS_TRIGGER_RST_INT = 0x40;

// Bits of INT_STA, INT_MSK and INT_EN.
inline constexpr std::uint8_t GYRO_AM = 0x04;
inline constexpr std::uint8_t GYR_HIGH_RATE = 0x08;
inline constexpr std::uint8_t ACC_HIGH_G = 0x20;
inline constexpr std::uint8_t ACC_AM = 0x40;
inline constexpr std::uint8_t ACC_NM = 0x80;

// Power-on values of the interrupt settings, by register.
inline constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 11> POWER_ON{{
    {ACC_AM_THRES, 0x14},
    {ACC_INT_SETTINGS, 0x03},
    {ACC_HG_DURATION, 0x0F},
    {ACC_HG_THRES, 0xC0},
    {ACC_NM_THRES, 0x0A},
    {ACC_NM_SET, 0x0B},
    {GYR_HR_X_SET, 0x01},
    {GYR_DUR_X, 0x19},
    {GYR_HR_X_SET + 2, 0x01},
    {GYR_DUR_X + 2, 0x19},
    {GYR_AM_THRES, 0x04},
}};
inline constexpr std::uint8_t GYR_HR_Z_SET_POWER_ON = 0x01;
inline constexpr std::uint8_t GYR_DUR_Z_POWER_ON = 0x19;
inline constexpr std::uint8_t GYR_AM_SET_POWER_ON = 0x0A;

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

}  // namespace velorin::sim
