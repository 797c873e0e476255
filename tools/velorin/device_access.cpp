// The command's way into a device's private record (see device_access.hpp).

#include "device_access.hpp"

#include "driver/access.hpp"
#include "driver/chip_features.hpp"
#include "driver/escape.hpp"
#include "driver/impl.hpp"
#include "driver/regs.hpp"

namespace velorin_tool::device {

using velorin::BNO055Access;
namespace timing = velorin::timing;

// Each function takes the device's private record from BNO055Access::impl and passes its arguments
// straight on. The register calls all add the same attempt count, timing::kSingleAttempts, and
// return the driver's bool unchanged, so the caller has to check it. Nothing is kept here between
// calls.
const std::uint8_t PAGE_ID = velorin::reg::PAGE_ID;
const std::uint8_t INT_STA = velorin::features::INT_STA;

bool readRegister(velorin::BNO055& imu, std::uint8_t reg, std::uint8_t& value) {
    return BNO055Access::impl(imu).read8(reg, value, timing::kSingleAttempts);
}

bool readRegisters(velorin::BNO055& imu, std::uint8_t reg, std::uint8_t* out, std::uint8_t count) {
    return BNO055Access::impl(imu).readLen(reg, out, count, timing::kSingleAttempts);
}

bool writeRegister(velorin::BNO055& imu, std::uint8_t reg, std::uint8_t value) {
    return BNO055Access::impl(imu).write8(reg, value, timing::kSingleAttempts);
}

// Both values are loaded from the configuration in the device's record, so this makes no register
// access.
std::pair<velorin::AxisMapConfig, velorin::AxisMapSign> axisMap(velorin::BNO055& imu) {
    const auto& impl = BNO055Access::impl(imu);
    return {impl.config.axis_config.load(), impl.config.axis_sign.load()};
}

std::string escapeControls(std::string_view text) { return velorin::escapeControls(text); }

}  // namespace velorin_tool::device
