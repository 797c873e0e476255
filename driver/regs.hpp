// The chip's registers and register values the driver uses, with the
// datasheet's names. Private to the library and its tests; never installed.
#pragma once

#include <velorin/bno055.hpp>

#include <cstddef>
#include <cstdint>

namespace velorin {

/// Page 0 unless noted. OFFSETS_LEN, which OffsetBytes names, is in the
/// public header.
namespace reg {
inline constexpr std::uint8_t CHIP_ID = 0x00;
inline constexpr std::uint8_t PAGE_ID = 0x07;
inline constexpr std::uint8_t ACC_DATA_X_LSB = 0x08;
inline constexpr std::uint8_t MAG_DATA_X_LSB = 0x0E;
inline constexpr std::uint8_t GYR_DATA_X_LSB = 0x14;
inline constexpr std::uint8_t EUL_HEADING_LSB = 0x1A;
inline constexpr std::uint8_t QUA_DATA_W_LSB = 0x20;
inline constexpr std::uint8_t LIA_DATA_X_LSB = 0x28;
inline constexpr std::uint8_t GRV_DATA_X_LSB = 0x2E;
inline constexpr std::uint8_t TEMP = 0x34;
inline constexpr std::uint8_t CALIB_STAT = 0x35;
inline constexpr std::uint8_t UNIT_SEL = 0x3B;
inline constexpr std::uint8_t OPR_MODE = 0x3D;
inline constexpr std::uint8_t PWR_MODE = 0x3E;
inline constexpr std::uint8_t SYS_TRIGGER = 0x3F;
inline constexpr std::uint8_t AXIS_MAP_CONFIG = 0x41;
inline constexpr std::uint8_t AXIS_MAP_SIGN = 0x42;
inline constexpr std::uint8_t ACC_OFFSET_X_LSB = 0x55;
inline constexpr std::uint8_t MAG_RADIUS_MSB = 0x6A;
// page 1
inline constexpr std::uint8_t ACC_CONFIG = 0x08;
inline constexpr std::uint8_t GYR_CONFIG_0 = 0x0A;
inline constexpr std::uint8_t GYR_CONFIG_1 = 0x0B;

// Values
inline constexpr std::uint8_t BNO055_ID = 0xA0;
inline constexpr std::uint8_t PAGE_0 = 0x00;
inline constexpr std::uint8_t PAGE_1 = 0x01;
inline constexpr std::uint8_t PWR_MODE_NORMAL = 0x00;
inline constexpr std::uint8_t PWR_MODE_SUSPEND = 0x02;
inline constexpr std::uint8_t SYS_TRIGGER_RST_SYS = 0x20;
inline constexpr std::uint8_t SYS_TRIGGER_CLK_SEL = 0x80;
inline constexpr std::uint8_t SYS_TRIGGER_NONE = 0x00;
inline constexpr std::uint8_t UNIT_SEL_DEFAULT = 0x00;   // m/s², dps, degrees, °C, Windows
inline constexpr std::uint8_t OPR_MODE_MASK = 0x0F;
inline constexpr std::uint8_t AXIS_MAP_CONFIG_MASK = 0x3F;
inline constexpr std::uint8_t AXIS_MAP_SIGN_MASK = 0x07;
inline constexpr std::uint8_t ACC_CONFIG_AMG = 0x1D;     // ±4 g, 1000 Hz, normal power
inline constexpr std::uint8_t GYR_CONFIG_0_AMG = 0x00;   // 2000 dps, 523 Hz
inline constexpr std::uint8_t GYR_CONFIG_1_AMG = 0x00;   // normal power

inline constexpr std::size_t OUTPUT_BLOCK_LEN = 45;      // 0x08..0x34
inline constexpr std::size_t RAW_BLOCK_LEN = 18;         // 0x08..0x19
}  // namespace reg

}  // namespace velorin
