// Register access over the Linux i2c-dev interface.
#include "bus/i2c_dev.hpp"

#include <cerrno>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace velorin::bus {

bool I2cDevBus::open() {
    fd_ = ::open(device_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd_ < 0) {
        failedToOpen(errno, false);
        fd_ = -1;
        events_.busLog(LogLevel::Error, "Failed to open I2C device: " + device_);
        return false;
    }
    if (::ioctl(fd_, I2C_SLAVE, static_cast<unsigned long>(address_)) < 0) {
        // i2c-dev takes the address on its nodes only; another file or device
        // refuses the request itself.
        const int err = errno;
        // (An emulator that does not know the request says ENOSYS.)
        events_.busFailed(
            err == ENOTTY || err == EINVAL || err == ENOSYS ? ErrorCode::NotI2cAdapter : ErrorCode::BusError, err);
        events_.busLog(LogLevel::Error, "Failed to set I2C slave address");
        close();
        return false;
    }
    return true;
}

bool I2cDevBus::readOpen(std::uint8_t reg, std::uint8_t* data, std::size_t count) {
    std::uint8_t reg_byte = reg;
    i2c_msg msgs[2] = {
        {address_, 0, 1, &reg_byte},
        {address_, I2C_M_RD, static_cast<__u16>(count), data},
    };
    i2c_rdwr_ioctl_data transaction{msgs, 2};
    // The ioctl returns how many messages ran: with only the register write
    // done, the buffer still holds whatever it held before.
    const int done = ::ioctl(fd_, I2C_RDWR, &transaction);
    if (done == 2) return true;
    if (done < 0) failedTransfer(errno);
    else events_.busFailed(ErrorCode::BadReply, 0);
    return false;
}

bool I2cDevBus::writeOpen(std::uint8_t reg, const std::uint8_t* data, std::size_t count) {
    if (count > kMaxWriteLen) return false;
    std::uint8_t frame[1 + kMaxWriteLen];
    frame[0] = reg;
    for (std::size_t i = 0; i < count; ++i) frame[1 + i] = data[i];
    return wroteWhole(::write(fd_, frame, 1 + count), 1 + count);
}

}  // namespace velorin::bus
