// Where the interrupt-driven reader's edges come from: a sysfs GPIO line, a
// line of a GPIO character device, or the mock loop. Never installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace velorin::edges {

enum class Wait : std::uint8_t {
    Edge,     // a rising edge came
    Quiet,    // the source's timeout passed without one
    Stopped,  // the reader's running flag was cleared
};

/// One line watched for rising edges, on the reader's thread: open() once,
/// then wait() until the reader stops, then close().
class EdgeSource {
public:
    virtual ~EdgeSource() = default;

    /// Sets the line up. False when it cannot be watched, with the line to
    /// log (an error) in why; close() then has nothing to do.
    virtual bool open(std::string& why) = 0;
    /// Waits for the next edge, for at most the source's timeout (about
    /// 100 ms, so that a stop is seen in time). timestamp_ns: the edge's
    /// kernel timestamp, 0 where the source has none.
    virtual Wait wait(const std::atomic<bool>& running, std::uint64_t& timestamp_ns) = 0;
    /// Gives the line back.
    virtual void close() noexcept = 0;
    /// The line the reader logs once the source is closed.
    virtual const char* stoppedLine() const noexcept = 0;
    /// True when the edges are the chip's INT pin, which the chip holds high
    /// until its latch is released; false for the mock loop.
    virtual bool fromChipPin() const noexcept { return true; }
};

/// sysfs GPIO line number `line` (/sys/class/gpio): exported unless exported
/// already, and unexported at the close only if this source exported it.
std::unique_ptr<EdgeSource> sysfsGpioEdges(int line);
/// Line `line` (its offset) of the GPIO character device at chip_path,
/// requested as an input with rising-edge detection; its edges carry kernel
/// timestamps.
std::unique_ptr<EdgeSource> gpioChardevEdges(std::string chip_path, unsigned line);
/// No line: an "edge" every 10 ms, for a device on a caller's Transport.
std::unique_ptr<EdgeSource> mockEdges();

}  // namespace velorin::edges
