// Test seam into a device's private state, and a device-on-a-bus fixture that
// runs the same test over the in-process Transport and over the i2c-dev shim.
#pragma once

#include "driver/access.hpp"
#include "driver/impl.hpp"
#include "sim/chip/chip.hpp"
#include "sim/fronts/transport.hpp"
#include "support/sim_fixture.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace velorin {

namespace test {

enum class BusKind { Transport, I2cDev };

inline std::string busName(const ::testing::TestParamInfo<BusKind>& info) {
    return info.param == BusKind::Transport ? "Transport" : "I2cDev";
}

/// A virtual chip with a short boot time and a device that reaches it over the
/// chosen bus, logging into a capture.
class DeviceOnBus {
public:
    explicit DeviceOnBus(BusKind kind, std::shared_ptr<sim::Chip> chip = nullptr)
        : chip_(chip ? std::move(chip) : makeChip()) {
        if (kind == BusKind::Transport) {
            device_.emplace(std::make_unique<sim::SimTransport>(chip_));
        } else {
            bus_.emplace(chip_);
            device_.emplace(std::uint8_t{0x28}, bus_->path());
        }
        device_->setLogger(log_.logger());
    }

    BNO055& device() { return *device_; }
    BNO055::Impl& impl() { return BNO055Access::impl(*device_); }
    sim::Chip& chip() { return *chip_; }
    std::shared_ptr<sim::Chip> chipPtr() const { return chip_; }
    LogCapture& log() { return log_; }

private:
    std::shared_ptr<sim::Chip> chip_;
    LogCapture log_;
    std::optional<ScopedI2cBus> bus_;
    std::optional<BNO055> device_;
};

/// Fixture parameterised over the two register-level bus paths. Tests of the
/// i2c-dev path skip when the shim is not preloaded (sanitizer builds).
class OnEachBus : public ::testing::TestWithParam<BusKind> {
protected:
    void SetUp() override {
        if (GetParam() == BusKind::I2cDev && !sim::preloadActive()) GTEST_SKIP() << "i2c-dev shim not preloaded";
        bus_ = std::make_unique<DeviceOnBus>(GetParam());
    }
    BNO055& device() { return bus_->device(); }
    BNO055::Impl& impl() { return bus_->impl(); }
    sim::Chip& chip() { return bus_->chip(); }
    LogCapture& log() { return bus_->log(); }

    std::unique_ptr<DeviceOnBus> bus_;
};

}  // namespace test
}  // namespace velorin
