/*
 * Reaches a device's private record through Impl::of; impl() dereferences it, so check hasImpl()
 * first.
 */
#include "access.hpp"

#include "impl.hpp"

namespace velorin {

BNO055::Impl& BNO055Access::impl(BNO055& device) noexcept { return *BNO055::Impl::of(device); }

bool BNO055Access::hasImpl(const BNO055& device) noexcept { return BNO055::Impl::of(device) != nullptr; }

}  // namespace velorin
