// The BNO055's registers and the values the virtual chip gives a meaning to:
// the one place inside the virtual chip that names them (page 0 unless
// noted).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace velorin::sim::regs {

// Page 0: identity.
inline constexpr std::uint8_t CHIP_ID = 0x00;
inline constexpr std::uint8_t ACC_ID = 0x01;
inline constexpr std::uint8_t MAG_ID = 0x02;
inline constexpr std::uint8_t GYR_ID = 0x03;
inline constexpr std::uint8_t SW_REV_ID_LSB = 0x04;
inline constexpr std::uint8_t SW_REV_ID_MSB = 0x05;
inline constexpr std::uint8_t BL_REV_ID = 0x06;
inline constexpr std::uint8_t PAGE_ID = 0x07;  // both pages
// Page 0: outputs.
inline constexpr std::uint8_t ACC_DATA_X_LSB = 0x08;
inline constexpr std::uint8_t MAG_DATA_X_LSB = 0x0E;
inline constexpr std::uint8_t GYR_DATA_X_LSB = 0x14;
inline constexpr std::uint8_t EUL_HEADING_LSB = 0x1A;
inline constexpr std::uint8_t QUA_DATA_W_LSB = 0x20;
inline constexpr std::uint8_t LIA_DATA_X_LSB = 0x28;
inline constexpr std::uint8_t GRV_DATA_X_LSB = 0x2E;
inline constexpr std::uint8_t TEMP = 0x34;
// Page 0: status.
inline constexpr std::uint8_t CALIB_STAT = 0x35;
inline constexpr std::uint8_t ST_RESULT = 0x36;
inline constexpr std::uint8_t INT_STA = 0x37;
inline constexpr std::uint8_t SYS_STATUS = 0x39;
inline constexpr std::uint8_t SYS_ERR = 0x3A;
// Page 0: settings.
inline constexpr std::uint8_t UNIT_SEL = 0x3B;
inline constexpr std::uint8_t RESERVED_3C = 0x3C;
inline constexpr std::uint8_t OPR_MODE = 0x3D;
inline constexpr std::uint8_t PWR_MODE = 0x3E;
inline constexpr std::uint8_t SYS_TRIGGER = 0x3F;
inline constexpr std::uint8_t TEMP_SOURCE = 0x40;
inline constexpr std::uint8_t AXIS_MAP_CONFIG = 0x41;
inline constexpr std::uint8_t AXIS_MAP_SIGN = 0x42;
inline constexpr std::uint8_t SIC_MATRIX_FIRST = 0x43;
inline constexpr std::uint8_t ACC_OFFSET_X_LSB = 0x55;
inline constexpr std::uint8_t MAG_RADIUS_MSB = 0x6A;

// Page 1: sensor settings.
inline constexpr std::uint8_t ACC_CONFIG = 0x08;
inline constexpr std::uint8_t MAG_CONFIG = 0x09;
inline constexpr std::uint8_t GYR_CONFIG_0 = 0x0A;
inline constexpr std::uint8_t GYR_CONFIG_1 = 0x0B;
// Page 1: interrupt settings.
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
inline constexpr std::uint8_t PAGE1_CONFIG_LAST = GYR_AM_SET;

inline constexpr std::size_t REGISTER_COUNT = 0x80;
inline constexpr std::uint8_t OUTPUT_FIRST = ACC_DATA_X_LSB;
inline constexpr std::size_t OUTPUT_BLOCK_LEN = 45;  // 0x08..0x34

// Values: identity.
inline constexpr std::uint8_t CHIP_ID_VALUE = 0xA0;
inline constexpr std::uint8_t ACC_ID_VALUE = 0xFB;
inline constexpr std::uint8_t MAG_ID_VALUE = 0x32;
inline constexpr std::uint8_t GYR_ID_VALUE = 0x0F;
inline constexpr std::uint16_t SW_REV_VALUE = 0x0308;
inline constexpr std::uint8_t BL_REV_VALUE = 0x15;

// Values: OPR_MODE.
inline constexpr std::uint8_t MODE_CONFIG = 0x00;
inline constexpr std::uint8_t MODE_ACCONLY = 0x01;
inline constexpr std::uint8_t MODE_MAGONLY = 0x02;
inline constexpr std::uint8_t MODE_GYROONLY = 0x03;
inline constexpr std::uint8_t MODE_ACCMAG = 0x04;
inline constexpr std::uint8_t MODE_ACCGYRO = 0x05;
inline constexpr std::uint8_t MODE_MAGGYRO = 0x06;
inline constexpr std::uint8_t MODE_AMG = 0x07;
inline constexpr std::uint8_t MODE_IMU = 0x08;  // the first fusion mode
inline constexpr std::uint8_t MODE_COMPASS = 0x09;
inline constexpr std::uint8_t MODE_M4G = 0x0A;
inline constexpr std::uint8_t MODE_NDOF_FMC_OFF = 0x0B;
inline constexpr std::uint8_t MODE_NDOF = 0x0C;  // the last mode
inline constexpr std::uint8_t FIRST_FUSION_MODE = MODE_IMU;
inline constexpr std::uint8_t OPR_MODE_LAST = MODE_NDOF;
inline constexpr std::uint8_t OPR_MODE_MASK = 0x0F;

// Values: PWR_MODE.
inline constexpr std::uint8_t PWR_MODE_MASK = 0x03;
inline constexpr std::uint8_t PWR_MODE_LOW_POWER = 0x01;
inline constexpr std::uint8_t PWR_MODE_LAST = 0x02;  // suspend

// Values: SYS_TRIGGER bits.
inline constexpr std::uint8_t SYS_TRIGGER_SELF_TEST = 0x01;
inline constexpr std::uint8_t SYS_TRIGGER_RST_SYS = 0x20;
inline constexpr std::uint8_t SYS_TRIGGER_RST_INT = 0x40;  // releases the latched INT pin
inline constexpr std::uint8_t SYS_TRIGGER_CLK_SEL = 0x80;

// Values: SYS_STATUS and SYS_ERR.
inline constexpr std::uint8_t SYS_STATUS_IDLE = 0x00;
inline constexpr std::uint8_t SYS_STATUS_ERROR = 0x01;
inline constexpr std::uint8_t SYS_STATUS_SELF_TEST = 0x04;
inline constexpr std::uint8_t SYS_STATUS_FUSION = 0x05;
inline constexpr std::uint8_t SYS_STATUS_NO_FUSION = 0x06;
inline constexpr std::uint8_t SYS_ERR_SELF_TEST_FAILED = 0x03;
inline constexpr std::uint8_t SYS_ERR_VALUE_OUT_OF_RANGE = 0x04;
inline constexpr std::uint8_t SYS_ERR_LOW_POWER_NOT_AVAILABLE = 0x07;
inline constexpr std::uint8_t SYS_ERR_ACC_POWER_MODE = 0x08;
inline constexpr std::uint8_t SYS_ERR_SENSOR_CONFIG = 0x0A;

// Values: ST_RESULT bits (b0 accel, b1 mag, b2 gyro, b3 MCU).
inline constexpr std::uint8_t ST_RESULT_ALL_PASSED = 0x0F;
inline constexpr std::uint8_t ST_RESULT_SENSORS = 0x07;
inline constexpr std::uint8_t ST_RESULT_MCU = 0x08;

// Values: other settings.
inline constexpr std::uint8_t TEMP_SOURCE_MASK = 0x03;
inline constexpr std::uint8_t AXIS_MAP_SIGN_MASK = 0x07;

// Power-on values of the settings.
inline constexpr std::uint8_t UNIT_SEL_POWER_ON = 0x80;
inline constexpr std::uint8_t AXIS_MAP_CONFIG_POWER_ON = 0x24;
inline constexpr std::uint8_t ACC_CONFIG_POWER_ON = 0x0D;
inline constexpr std::uint8_t GYR_CONFIG_0_POWER_ON = 0x38;
inline constexpr std::uint8_t MAG_CONFIG_POWER_ON = 0x6B;  // 10 Hz, regular, forced

// Bits of INT_STA, INT_MSK and INT_EN.
inline constexpr std::uint8_t GYRO_AM = 0x04;
inline constexpr std::uint8_t GYR_HIGH_RATE = 0x08;
inline constexpr std::uint8_t ACC_HIGH_G = 0x20;
inline constexpr std::uint8_t ACC_AM = 0x40;
inline constexpr std::uint8_t ACC_NM = 0x80;

// Power-on values of the page-1 interrupt settings, by register (the x and y
// axes of the gyroscope's high rate; its z axis and any-motion set below).
inline constexpr std::array<std::pair<std::uint8_t, std::uint8_t>, 11> INTERRUPT_POWER_ON{{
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

}  // namespace velorin::sim::regs
