// Virtual i2c-dev bus nodes. A registered path is served by the preload shim
// (open, ioctl I2C_SLAVE / I2C_RDWR / I2C_FUNCS, read, write, close); any other
// path goes to the real file system.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sim/chip/api.hpp"
#include "sim/chip/chip.hpp"

namespace velorin::sim {

inline constexpr std::uint8_t DEFAULT_I2C_ADDRESS = 0x28;

/// One bus node with chips by 7-bit address. Thread-safe.
class VELORIN_SIM_API Bus {
public:
    explicit Bus(std::string path);
    const std::string& path() const;

    /// Puts a chip at an address, replacing any chip there.
    Bus& attach(std::uint8_t address, std::shared_ptr<Chip> chip);
    Bus& detach(std::uint8_t address);
    /// The chip at an address, or null.
    std::shared_ptr<Chip> chip(std::uint8_t address = DEFAULT_I2C_ADDRESS) const;

    /// errno of a transfer whose address nobody acknowledges (default
    /// EREMOTEIO, as the Raspberry Pi's controller reports; others give ENXIO
    /// or EIO).
    Bus& setNackErrno(int err);
    int nackErrno() const;

    /// The next n I2C_RDWR transfers of more than one message stop after the
    /// first message and return 1, as the kernel does when a later message
    /// fails: a register write then read runs only the write.
    Bus& cutTransfers(unsigned n);
    /// Claims one armed cut, if any (for the node's open files).
    bool takeCut();
    /// Transfers cut so far.
    std::uint64_t cutCount() const;

    /// Descriptors open on this node now, and opens since registration.
    int openFiles() const;
    unsigned openCount() const;

    void noteOpen();
    void noteClose();

private:
    const std::string path_;
    mutable std::mutex mutex_;
    // Guarded by mutex_:
    std::map<std::uint8_t, std::shared_ptr<Chip>> chips_;
    int nack_errno_;
    unsigned cut_ = 0;
    std::uint64_t cuts_ = 0;
    int open_files_ = 0;
    unsigned open_count_ = 0;
};

/// Registers a bus node with a fresh Chip at 0x28 (650 ms boot time), or
/// returns the bus already registered at that path.
VELORIN_SIM_API Bus& addI2cBus(const std::string& path);
/// Registers (or reuses) a bus node and puts the given chip at the address.
VELORIN_SIM_API Bus& addI2cBus(const std::string& path, std::shared_ptr<Chip> chip,
                               std::uint8_t address = DEFAULT_I2C_ADDRESS);
VELORIN_SIM_API std::shared_ptr<Bus> findI2cBus(const std::string& path);
/// Descriptors already open on the node keep working; new opens fail ENOENT.
VELORIN_SIM_API bool removeI2cBus(const std::string& path);

}  // namespace velorin::sim
