// What the command needs of a device beyond the library's public interface:
// one-attempt register accesses on the device's own bus (regs), the axis
// registers as the device knows them (info) and the library's escaping of
// outside text for messages. device_access.cpp, the one file of the command
// built on the library's private headers, implements them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <velorin/bno055.hpp>

namespace velorin_tool::device {

// The registers regs treats specially: the page selection, and the
// interrupt status that clears itself when read.
extern const std::uint8_t PAGE_ID;
extern const std::uint8_t INT_STA;

// Each one attempt, with the device's bus mutex held; false on failure, the
// reason in the device's log.
bool readRegister(velorin::BNO055& imu, std::uint8_t reg, std::uint8_t& value);
bool readRegisters(velorin::BNO055& imu, std::uint8_t reg, std::uint8_t* out, std::uint8_t count);
bool writeRegister(velorin::BNO055& imu, std::uint8_t reg, std::uint8_t value);

// AXIS_MAP_CONFIG and AXIS_MAP_SIGN as read by the attach, or written since.
std::pair<velorin::AxisMapConfig, velorin::AxisMapSign> axisMap(velorin::BNO055& imu);

// The library's escaping of control characters (see shown()).
std::string escapeControls(std::string_view text);

}  // namespace velorin_tool::device
