// The bus a device reaches its chip over: the built-in i2c-dev bus, the chip's
// UART protocol, or a caller's Transport. Never installed.
#pragma once

#include <velorin/bno055.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <sys/types.h>

namespace velorin::bus {

/// Largest data count of one write on the i2c-dev and UART buses.
inline constexpr std::size_t kMaxWriteLen = 31;

/// What a bus reports to the device that owns it: the reason of a failure
/// (kept as the device's last error) and log lines.
class Events {
public:
    virtual void busFailed(ErrorCode code, int sys_errno) noexcept = 0;
    virtual void busLog(LogLevel level, std::string_view message) const = 0;

protected:
    ~Events() = default;
};

/// One bus. Every call is made with the device's bus mutex held. A transfer
/// is one attempt: the device retries, pauses and recovers around it, and
/// counts its failures. A failed transfer reports its reason through Events
/// where there is one; a transfer the bus refuses outright (too long a write,
/// a closed descriptor) fails without one.
class Bus {
public:
    virtual ~Bus() = default;
    Bus() = default;
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    /// Opens a closed bus; true when it is usable. A failure has logged and
    /// reported why, where the bus has something to say.
    virtual bool open() = 0;
    /// Closes the bus if it is open.
    virtual void close() = 0;
    virtual bool isOpen() const noexcept = 0;
    /// count registers from reg on, into data / from data.
    virtual bool read(std::uint8_t reg, std::uint8_t* data, std::size_t count) = 0;
    virtual bool write(std::uint8_t reg, const std::uint8_t* data, std::size_t count) = 0;
    /// In a forked child that must not use the device: forgets the bus,
    /// closing this process's copy of a descriptor, and talks to nothing.
    virtual void abandon() noexcept = 0;
    /// True when the chip's interrupt pin is out of the library's reach (a
    /// caller's Transport): the interrupt-driven reader then reads at a fixed
    /// interval instead of waiting for edges.
    virtual bool mocksInterrupts() const noexcept { return false; }
};

/// A bus on a file descriptor of this process (the i2c-dev node, the serial
/// port). Transfers on a closed descriptor fail without a reason.
class DescriptorBus : public Bus {
public:
    explicit DescriptorBus(Events& events) noexcept : events_(events) {}
    ~DescriptorBus() override;

    void close() noexcept final;
    bool isOpen() const noexcept final { return fd_ >= 0; }
    bool read(std::uint8_t reg, std::uint8_t* data, std::size_t count) final;
    bool write(std::uint8_t reg, const std::uint8_t* data, std::size_t count) final;
    void abandon() noexcept final { close(); }

protected:
    // One transfer on the open descriptor.
    virtual bool readOpen(std::uint8_t reg, std::uint8_t* data, std::size_t count) = 0;
    virtual bool writeOpen(std::uint8_t reg, const std::uint8_t* data, std::size_t count) = 0;

    // Reports a failed open from its errno (EISDIR: not a serial port for a
    // serial bus, not an I2C adapter otherwise).
    void failedToOpen(int sys_errno, bool serial) noexcept;
    // Reports a failed transfer from its errno.
    void failedTransfer(int sys_errno) noexcept;
    // The result of a ::write of count bytes, just made: true when it went
    // out whole, else the failure reported (errno's reason, or a bad reply
    // for a short write).
    bool wroteWhole(ssize_t written, std::size_t count) noexcept;

    Events& events_;
    int fd_ = -1;
};

}  // namespace velorin::bus
