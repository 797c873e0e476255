// An open i2c-dev node: I2C_SLAVE, I2C_RDWR, I2C_FUNCS, read and write, each
// message one transfer of the chip at its address.
#include "sim/fronts/i2c_file.hpp"

#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <poll.h>

#include <cerrno>

namespace velorin::sim {

namespace {

constexpr std::size_t MAX_TRANSFER = 8192;  // i2c-dev's limit per message and per read/write
constexpr short DEFAULT_POLL_MASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;

// Whether the chip acknowledged: a write to a read-only register is
// acknowledged too (its bytes are ignored).
bool answered(Result r) { return r == Result::Ok || r == Result::ReadOnly; }

}  // namespace

// Counts the open on the bus; the destructor takes it off again, so openFiles follows the lifetime
// of these objects.
I2cFile::I2cFile(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {
    bus_->noteOpen();
}

I2cFile::~I2cFile() {
    bus_->noteClose();
}

std::shared_ptr<Chip> I2cFile::target(std::uint16_t address, int& err) const {
    // The range is tested before narrowing: 0x128 would otherwise become 0x28 and reach the wrong
    // chip. An address out of range is treated like one nobody answers.
    auto chip = address <= 0x7F ? bus_->chip(static_cast<std::uint8_t>(address)) : nullptr;
    if (!chip) err = bus_->nackErrno();
    return chip;
}

ssize_t I2cFile::read(void* buf, std::size_t n, int& err) {
    if (n > MAX_TRANSFER) {
        err = EINVAL;
        return -1;
    }
    auto chip = target(address_, err);
    if (!chip) return -1;
    // A plain read names no register, so it starts wherever the chip's register pointer stands.
    // Success always reports the full n.
    if (!answered(chip->transfer(Chip::Transfer::i2cReadAtPointer(static_cast<std::uint8_t*>(buf), n)))) {
        err = bus_->nackErrno();
        return -1;
    }
    return static_cast<ssize_t>(n);
}

ssize_t I2cFile::write(const void* buf, std::size_t n, int& err) {
    if (n > MAX_TRANSFER) {
        err = EINVAL;
        return -1;
    }
    auto chip = target(address_, err);
    if (!chip) return -1;
    if (!answered(chip->transfer(Chip::Transfer::i2cWrite(static_cast<const std::uint8_t*>(buf), n)))) {
        err = bus_->nackErrno();
        return -1;
    }
    return static_cast<ssize_t>(n);
}

int I2cFile::ioctl(unsigned long request, unsigned long arg, int& err) {
    switch (request) {
    case I2C_SLAVE:
    case I2C_SLAVE_FORCE:
        // Only the range is checked; an address with no chip is accepted here and fails at the
        // first transfer.
        if (arg > 0x7F) {
            err = EINVAL;
            return -1;
        }
        address_ = static_cast<std::uint16_t>(arg);
        return 0;
    case I2C_TENBIT:
        if (arg != 0) {
            err = EINVAL;
            return -1;
        }
        return 0;
    // Accepted without effect, so callers that tune these settings carry on.
    case I2C_RETRIES:
    case I2C_TIMEOUT:
    case I2C_PEC:
        return 0;
    case I2C_FUNCS:
        *reinterpret_cast<unsigned long*>(arg) = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
        return 0;
    case I2C_RDWR:
        return transfer(reinterpret_cast<const i2c_rdwr_ioctl_data*>(arg), err);
    default:
        err = ENOTTY;
        return -1;
    }
}

// Runs the messages in order and returns how many ran. If one fails the result is -1, though the
// messages before it have already acted on their chips.
int I2cFile::transfer(const i2c_rdwr_ioctl_data* data, int& err) {
    if (data == nullptr || data->msgs == nullptr) {
        err = EFAULT;
        return -1;
    }
    if (data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) {
        err = EINVAL;
        return -1;
    }
    const i2c_msg* msgs = data->msgs;
    const std::size_t n = data->nmsgs;
    // All messages are checked before any is run, so a bad length or null buffer in a later one
    // leaves the chips untouched.
    for (std::size_t i = 0; i < n; ++i) {
        if (msgs[i].len > MAX_TRANSFER || (msgs[i].len > 0 && msgs[i].buf == nullptr)) {
            err = msgs[i].len > MAX_TRANSFER ? EINVAL : EFAULT;
            return -1;
        }
    }
    // A cut transfer runs its first message only.
    const std::size_t runs = n > 1 && bus_->takeCut() ? 1 : n;
    for (std::size_t i = 0; i < runs; ++i) {
        const i2c_msg& m = msgs[i];
        auto chip = target(m.addr, err);
        if (!chip) return -1;
        bool ok;
        const bool read = (m.flags & I2C_M_RD) != 0;
        // A one-byte write followed by a read from the same address is a register read, and goes
        // to the chip as one transfer. Writing register 0x08 and then reading 6 bytes becomes a
        // single 6-byte read at 0x08. The bound is runs, not n, so in a cut transfer the write
        // goes out alone.
        const bool combined = !read && m.len == 1 && i + 1 < runs && (msgs[i + 1].flags & I2C_M_RD) != 0 &&
                              msgs[i + 1].addr == m.addr;
        if (combined) {
            ok = answered(chip->transfer(Chip::Transfer::read(m.buf[0], msgs[i + 1].buf, msgs[i + 1].len, true)));
            // Skips the read just served; the return value still counts both messages, 2 for such
            // a pair.
            ++i;
        } else if (read) {
            ok = answered(chip->transfer(Chip::Transfer::i2cReadAtPointer(m.buf, m.len)));
        } else {
            ok = answered(chip->transfer(Chip::Transfer::i2cWrite(m.buf, m.len)));
        }
        if (!ok) {
            err = bus_->nackErrno();
            return -1;
        }
    }
    return static_cast<int>(runs);
}

// No transfer is ever pending between calls, so poll sees the node as readable and writable at all
// times.
short I2cFile::ready() {
    return DEFAULT_POLL_MASK;
}

}  // namespace velorin::sim
