// What the descriptor buses share: closing, the closed-bus check, and the
// reasons of failed opens and transfers.
#include "bus/bus.hpp"

#include <cerrno>
#include <unistd.h>

namespace velorin::bus {

namespace {
// Closes descriptor buses, refuses transfers on a closed one and turns errno values into error
// codes. read() and write() check fd_ and hand over to readOpen() and writeOpen(); the failed...()
// helpers and wroteWhole() pass reasons to the owner's Events. A negative fd_ means closed.
ErrorCode openErrorCode(int sys_errno, bool serial) noexcept {
    switch (sys_errno) {
        case ENOENT:
        case ENODEV:
        case ENXIO: return ErrorCode::NoBusNode;
        case EACCES:
        case EPERM: return ErrorCode::PermissionDenied;
        case EISDIR: return serial ? ErrorCode::NotSerialPort : ErrorCode::NotI2cAdapter;
        default: return ErrorCode::BusError;
    }
}

// ENXIO differs from the open case: there it means no bus node, here that the chip did not
// acknowledge.
ErrorCode transferErrorCode(int sys_errno) noexcept {
    switch (sys_errno) {
        case EREMOTEIO:
        case ENXIO: return ErrorCode::NoAcknowledge;
        case ETIMEDOUT: return ErrorCode::Timeout;
        default: return ErrorCode::BusError;
    }
}
}  // namespace

DescriptorBus::~DescriptorBus() { close(); }

void DescriptorBus::close() noexcept {
    if (fd_ < 0) return;
    ::close(fd_);
    // Makes a second close() do nothing; the number may by then belong to another open file.
    fd_ = -1;
}

bool DescriptorBus::read(std::uint8_t reg, std::uint8_t* data, std::size_t count) {
    return fd_ >= 0 && readOpen(reg, data, count);
}

bool DescriptorBus::write(std::uint8_t reg, const std::uint8_t* data, std::size_t count) {
    return fd_ >= 0 && writeOpen(reg, data, count);
}

void DescriptorBus::failedToOpen(int sys_errno, bool serial) noexcept {
    events_.busFailed(openErrorCode(sys_errno, serial), sys_errno);
}

void DescriptorBus::failedTransfer(int sys_errno) noexcept {
    events_.busFailed(transferErrorCode(sys_errno), sys_errno);
}

bool DescriptorBus::wroteWhole(ssize_t written, std::size_t count) noexcept {
    if (written == static_cast<ssize_t>(count)) return true;
    // errno is meaningful only for a negative result, so a short write is reported with 0.
    if (written < 0) failedTransfer(errno);
    else events_.busFailed(ErrorCode::BadReply, 0);
    return false;
}

}  // namespace velorin::bus
