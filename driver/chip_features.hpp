// Registers of the chip's interrupt engine (and the page-1 block the device
// keeps a copy of), gathered here so that a detail of the register map is
// changed in one place. Never installed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velorin::features {

// Page 0.
inline constexpr std::uint8_t IDENTITY_FIRST = 0x00;  // CHIP_ID .. BL_REV_ID
inline constexpr std::size_t IDENTITY_LEN = 7;
inline constexpr std::uint8_t ST_RESULT = 0x36;
inline constexpr std::uint8_t INT_STA = 0x37;
inline constexpr std::uint8_t SYS_CLK_STATUS = 0x38;
inline constexpr std::uint8_t SYS_STATUS = 0x39;
inline constexpr std::uint8_t SYS_ERR = 0x3A;
inline constexpr std::uint8_t SYS_TRIGGER_SELF_TEST = 0x01;
inline constexpr std::uint8_t SYS_STATUS_ERROR = 1;
inline constexpr std::uint8_t SYS_STATUS_SELF_TEST = 4;
inline constexpr std::uint8_t SYS_CLK_STATUS_BUSY = 0x01;
// Meanings of SYS_STATUS and SYS_ERR, by value.
inline constexpr std::array<const char*, 7> SYS_STATUS_TEXT{
    "idle", "system error", "initializing peripherals", "system initialization", "executing self-test",
    "fusion algorithm running", "running without fusion"};
inline constexpr std::array<const char*, 11> SYS_ERR_TEXT{
    "no error",
    "peripheral initialization error",
    "system initialization error",
    "self-test result failed",
    "register map value out of range",
    "register map address out of range",
    "register map write error",
    "low-power mode not available for the selected operating mode",
    "accelerometer power mode not available",
    "fusion algorithm configuration error",
    "sensor configuration error"};
inline constexpr std::uint8_t SYS_TRIGGER_RST_INT = 0x40;

// Page 1.
inline constexpr std::uint8_t ACC_CONFIG = 0x08;
inline constexpr std::uint8_t MAG_CONFIG = 0x09;
inline constexpr std::uint8_t GYR_CONFIG_0 = 0x0A;
inline constexpr std::uint8_t GYR_CONFIG_1 = 0x0B;
// Fields: ACC_CONFIG b1:0 range, b4:2 bandwidth, b7:5 power; MAG_CONFIG b2:0
// rate, b4:3 operation mode, b6:5 power; GYR_CONFIG_0 b2:0 range, b5:3
// bandwidth; GYR_CONFIG_1 b2:0 power.
inline constexpr unsigned ACC_BW_SHIFT = 2, ACC_PWR_SHIFT = 5;
inline constexpr unsigned MAG_OPR_SHIFT = 3, MAG_PWR_SHIFT = 5;
inline constexpr unsigned GYR_BW_SHIFT = 3;
inline constexpr std::uint8_t LAST_NON_FUSION_MODE = 0x07;  // AMG
inline constexpr std::uint8_t INT_MSK = 0x0F;
inline constexpr std::uint8_t INT_EN = 0x10;
inline constexpr std::uint8_t ACC_AM_THRES = 0x11;
inline constexpr std::uint8_t ACC_INT_SETTINGS = 0x12;
inline constexpr std::uint8_t ACC_HG_DURATION = 0x13;
inline constexpr std::uint8_t ACC_HG_THRES = 0x14;
inline constexpr std::uint8_t ACC_NM_THRES = 0x15;
inline constexpr std::uint8_t ACC_NM_SET = 0x16;
inline constexpr std::uint8_t GYR_INT_SETTING = 0x17;
inline constexpr std::uint8_t GYR_HR_X_SET = 0x18;  // then GYR_DUR_X, the same pair for y and z
inline constexpr std::uint8_t GYR_DUR_X = 0x19;
inline constexpr std::uint8_t GYR_AM_THRES = 0x1E;
inline constexpr std::uint8_t GYR_AM_SET = 0x1F;

// Bit positions in ACC_INT_SETTINGS and GYR_INT_SETTING.
inline constexpr unsigned ACC_AM_NM_AXES_SHIFT = 2;
inline constexpr unsigned ACC_HG_AXES_SHIFT = 5;
inline constexpr std::uint8_t ACC_AM_DUR_MASK = 0x03;
inline constexpr unsigned GYR_AM_AXES_SHIFT = 0;
inline constexpr unsigned GYR_HR_AXES_SHIFT = 3;
inline constexpr std::uint8_t GYR_AM_FILT = 0x40;
inline constexpr std::uint8_t GYR_HR_FILT = 0x80;

// Threshold LSBs by accelerometer range (2, 4, 8, 16 g), in milli-g.
inline constexpr std::array<double, 4> ACC_AM_LSB_MG{3.91, 7.81, 15.6, 31.3};
inline constexpr std::array<double, 4> ACC_NM_LSB_MG{3.91, 7.81, 15.63, 31.25};
inline constexpr std::array<double, 4> ACC_HG_LSB_MG{7.81, 15.63, 31.25, 62.5};
inline constexpr std::array<int, 4> ACC_RANGE_G{2, 4, 8, 16};
// Threshold LSBs by gyroscope range code (2000, 1000, 500, 250, 125 dps).
inline constexpr std::array<double, 5> GYR_AM_LSB_DPS{1.0, 0.5, 0.25, 0.125, 0.0625};
inline constexpr std::array<double, 5> GYR_HR_LSB_DPS{62.5, 31.25, 15.625, 7.8125, 3.90625};
inline constexpr std::array<int, 5> GYR_RANGE_DPS{2000, 1000, 500, 250, 125};
inline constexpr double ACC_HG_DURATION_STEP_S = 0.002;
inline constexpr double GYR_HR_DURATION_STEP_S = 0.0025;
inline constexpr double STANDARD_GRAVITY = 9.80665;

// The page-1 block the device keeps: ACC_CONFIG (0x08) .. GYR_AM_SET (0x1F).
inline constexpr std::uint8_t PAGE1_FIRST = ACC_CONFIG;
inline constexpr std::size_t PAGE1_LEN = 0x1F - 0x08 + 1;
inline constexpr std::uint8_t INTERRUPT_FIRST = INT_MSK;  // the interrupt part of it
using Page1Block = std::array<std::uint8_t, PAGE1_LEN>;

// The chip's power-on values of that block.
inline constexpr Page1Block PAGE1_POWER_ON{
    0x0D, 0x6B, 0x38, 0x00, 0x00, 0x00, 0x00,  // 0x08..0x0E: sensor configs, sleep configs
    0x00, 0x00,                                // INT_MSK, INT_EN
    0x14, 0x03, 0x0F, 0xC0, 0x0A, 0x0B,        // ACC_AM_THRES .. ACC_NM_SET
    0x00,                                      // GYR_INT_SETTING
    0x01, 0x19, 0x01, 0x19, 0x01, 0x19,        // GYR_HR_x_SET, GYR_DUR_x
    0x04, 0x0A,                                // GYR_AM_THRES, GYR_AM_SET
};

constexpr std::size_t at(std::uint8_t page1_reg) { return page1_reg - PAGE1_FIRST; }

}  // namespace velorin::features
