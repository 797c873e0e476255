// The chip on a Linux i2c-dev bus node.
#pragma once

#include "bus/bus.hpp"

#include <cstdint>
#include <string>
#include <utility>

namespace velorin::bus {

/// The node is opened read-write and bound to the chip's address (I2C_SLAVE);
/// a read is one combined I2C_RDWR transaction (register write, repeated
/// start, read), a write one write() of the register and the data.
class I2cDevBus final : public DescriptorBus {
public:
    I2cDevBus(Events& events, std::uint8_t address, std::string device)
        : DescriptorBus(events), address_(address), device_(std::move(device)) {}

    bool open() override;

private:
    bool readOpen(std::uint8_t reg, std::uint8_t* data, std::size_t count) override;
    bool writeOpen(std::uint8_t reg, const std::uint8_t* data, std::size_t count) override;

    const std::uint8_t address_;
    const std::string device_;
};

}  // namespace velorin::bus
