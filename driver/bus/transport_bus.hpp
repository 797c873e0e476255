// A caller's Transport as the device's bus.
#pragma once

#include "bus/bus.hpp"

#include <memory>

namespace velorin::bus {

/// Passes each transfer to the caller's Transport as one call (read8 / write8
/// for one register, readLen / writeLen for more, any count) and reports a
/// false result as a transport error. The transport's open() failing is
/// reported the same way, without a log line. Transfers reach the transport
/// whether or not it is open; the device opens it first.
class TransportBus final : public Bus {
public:
    TransportBus(Events& events, std::unique_ptr<Transport> transport)
        : events_(events), transport_(std::move(transport)) {}

    bool open() override;
    void close() override;
    bool isOpen() const noexcept override { return open_; }
    bool read(std::uint8_t reg, std::uint8_t* data, std::size_t count) override;
    bool write(std::uint8_t reg, const std::uint8_t* data, std::size_t count) override;
    void abandon() noexcept override { open_ = false; }
    bool mocksInterrupts() const noexcept override { return true; }

private:
    bool reported(bool ok) noexcept;

    Events& events_;
    const std::unique_ptr<Transport> transport_;
    bool open_ = false;
};

}  // namespace velorin::bus
