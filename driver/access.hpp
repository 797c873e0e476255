// The library's internal way into a device's private record, for its own
// tests, fuzz targets and benchmarks (through the velorin_internal target).
// Never installed.
#pragma once

#include <velorin/bno055.hpp>

namespace velorin {

struct BNO055Access {
    /// The device's record; the device must not have been moved from.
    static BNO055::Impl& impl(BNO055& device) noexcept;
    /// False once the device was moved from.
    static bool hasImpl(const BNO055& device) noexcept;
};

}  // namespace velorin
