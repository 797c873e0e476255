// The chip's UART protocol on a serial port: AA requests, BB/EE replies.
#pragma once

#include "bus/bus.hpp"

#include <chrono>
#include <cstdint>

namespace velorin::bus {

/// The chip answers a reset request only to refuse it (busy, a bad frame),
/// within a couple of milliseconds; silence means it is resetting. A USB
/// serial adapter holds received bytes for up to its latency timer (16 ms by
/// default on the common FTDI chips) before the host sees them, so the window
/// allows for that, the USB polling and the chip's own reply time. It is paid
/// once per reset, beside the 600 ms the chip takes to boot.
inline constexpr std::chrono::milliseconds kUartResetRefusalWindow{50};
/// Upper bound of the reads that drain a noisy serial line.
inline constexpr int kUartDrainRounds = 64;

/// Each opening configures the port afresh (raw 8N1 at 9600 or 115200 baud,
/// the low-latency request if asked for). Every transfer is one exchange: a
/// request sent with one write(), its reply waited for chunk by chunk with
/// poll() for the configured timeout each.
class UartBus final : public DescriptorBus {
public:
    UartBus(Events& events, const BNO055::UARTConfig& config) : DescriptorBus(events), config_(config) {}

    bool open() override;

private:
    bool readOpen(std::uint8_t reg, std::uint8_t* data, std::size_t count) override;
    bool writeOpen(std::uint8_t reg, const std::uint8_t* data, std::size_t count) override;

    bool readExchange(std::uint8_t reg, std::uint8_t* buffer, std::size_t count);
    bool writeExchange(std::uint8_t reg, const std::uint8_t* data, std::size_t count);
    bool receive(std::uint8_t* buffer, std::size_t count);
    bool resetAccepted();
    bool send(const std::uint8_t* data, std::size_t count);
    void drain();
    int waitMs() const;

    const BNO055::UARTConfig config_;
    // An exchange failed with its reply possibly still on the way; the next
    // request drains the line first. Kept across a reopen of the port.
    bool line_dirty_ = false;
};

}  // namespace velorin::bus
