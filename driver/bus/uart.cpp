// Register access over the chip's UART protocol: AA requests, BB/EE replies.
#include "bus/uart.hpp"
#include "regs.hpp"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace velorin::bus {

namespace {
constexpr std::uint8_t kStart = 0xAA;
constexpr std::uint8_t kCmdWrite = 0x00;
constexpr std::uint8_t kCmdRead = 0x01;
constexpr std::uint8_t kReadResponse = 0xBB;
constexpr std::uint8_t kStatusResponse = 0xEE;
constexpr std::uint8_t kWriteSuccess = 0x01;
// Truncates seconds * scale toward zero into [0, limit]. A timeout that is no
// duration (negative, NaN) waits not at all rather than for ever.
int truncatedIn(double seconds, double scale, int limit) {
    const double v = seconds * scale;
    if (!(v > 0.0)) return 0;
    return v >= static_cast<double>(limit) ? limit : static_cast<int>(v);
}
}  // namespace

bool UartBus::open() {
    const BNO055::UARTConfig& cfg = config_;
    fd_ = ::open(cfg.port.c_str(), O_RDWR | O_NOCTTY | O_SYNC | O_CLOEXEC);
    if (fd_ < 0) {
        failedToOpen(errno, true);
        fd_ = -1;
        events_.busLog(LogLevel::Error, "Failed to open UART port: " + cfg.port);
        return false;
    }
    termios tty{};
    auto failed = [this] {
        const int err = errno;
        events_.busFailed(err == ENOTTY || err == EINVAL ? ErrorCode::NotSerialPort : ErrorCode::BusError, err);
        close();
        return false;
    };
    if (::tcgetattr(fd_, &tty) != 0) return failed();
    const speed_t speed = cfg.baudrate == 9600 ? B9600 : B115200;
    ::cfsetospeed(&tty, speed);
    ::cfsetispeed(&tty, speed);
    // Raw input: besides flow control, nothing may translate, strip or drop
    // bytes, or a 0x0D in a reply would arrive as 0x0A.
    tty.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                                          IXANY);
    tty.c_oflag = 0;
    tty.c_lflag = 0;
    tty.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB | CRTSCTS | CSIZE);
    tty.c_cflag |= CS8 | CLOCAL | CREAD;
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = static_cast<cc_t>(truncatedIn(cfg.timeout_sec, 10.0, 255));
    if (::tcsetattr(fd_, TCSANOW, &tty) != 0) return failed();

    if (cfg.low_latency) {
        serial_struct serial{};
        if (::ioctl(fd_, TIOCGSERIAL, &serial) != 0) {
            events_.busLog(LogLevel::Warning, "Failed to enable UART Low Latency mode (TIOCGSERIAL failed).");
        } else {
            serial.flags |= ASYNC_LOW_LATENCY;
            if (::ioctl(fd_, TIOCSSERIAL, &serial) == 0)
                events_.busLog(LogLevel::Info, "UART Low Latency mode enabled via TIOCSSERIAL.");
            else
                events_.busLog(LogLevel::Warning, "Failed to enable UART Low Latency mode (TIOCSSERIAL failed).");
        }
    }
    return true;
}

int UartBus::waitMs() const { return truncatedIn(config_.timeout_sec, 1000.0, INT_MAX); }

// Discards input until the line has been quiet for one wait per chunk, so that
// the rest of a reply the chip sends late cannot arrive in front of the next
// reply. Bounded, in case the line never falls silent.
void UartBus::drain() {
    std::uint8_t sink[64];
    for (int rounds = 0; rounds < kUartDrainRounds; ++rounds) {
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, waitMs()) <= 0) return;
        if (::read(fd_, sink, sizeof sink) <= 0) return;
    }
}

bool UartBus::send(const std::uint8_t* data, std::size_t count) {
    if (line_dirty_) {
        drain();
        line_dirty_ = false;
    }
    // A reply that arrived after an earlier attempt gave up must never be taken
    // as the answer to this request.
    ::tcflush(fd_, TCIFLUSH);
    return wroteWhole(::write(fd_, data, count), count);
}

bool UartBus::receive(std::uint8_t* buffer, std::size_t count) {
    const int wait_ms = waitMs();
    std::size_t received = 0;
    while (received < count) {
        pollfd pfd{fd_, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, wait_ms);
        if (ready == 0) {
            events_.busFailed(ErrorCode::Timeout, 0);
            return false;
        }
        const ssize_t n = ready < 0 ? -1 : ::read(fd_, buffer + received, count - received);
        if (n < 0) {
            failedTransfer(errno);
            return false;
        }
        if (n == 0) {
            events_.busFailed(ErrorCode::Timeout, 0);  // VTIME ran out
            return false;
        }
        received += static_cast<std::size_t>(n);
    }
    return true;
}

bool UartBus::writeOpen(std::uint8_t reg, const std::uint8_t* data, std::size_t count) {
    const bool ok = writeExchange(reg, data, count);
    if (!ok) line_dirty_ = true;
    return ok;
}

bool UartBus::readOpen(std::uint8_t reg, std::uint8_t* data, std::size_t count) {
    bool ok = readExchange(reg, data, count);
    if (ok) {
        // A complete reply leaves nothing behind; bytes already waiting mean
        // this one was spliced from a late reply and the next one.
        pollfd pfd{fd_, POLLIN, 0};
        ok = ::poll(&pfd, 1, 0) == 0;
        if (!ok) events_.busFailed(ErrorCode::BadReply, 0);
    }
    if (!ok) line_dirty_ = true;
    return ok;
}

bool UartBus::writeExchange(std::uint8_t reg, const std::uint8_t* data, std::size_t count) {
    if (count > kMaxWriteLen) return false;
    std::uint8_t request[4 + kMaxWriteLen] = {kStart, kCmdWrite, reg, static_cast<std::uint8_t>(count)};
    for (std::size_t i = 0; i < count; ++i) request[4 + i] = data[i];
    if (!send(request, 4 + count)) return false;
    // The chip resets at once on RST_SYS and sends no status.
    if (reg == reg::SYS_TRIGGER && count >= 1 && (data[0] & reg::SYS_TRIGGER_RST_SYS) != 0) {
        ::tcdrain(fd_);
        return resetAccepted();
    }
    std::uint8_t status[2];
    if (!receive(status, 2)) return false;
    if (status[0] == kStatusResponse && status[1] == kWriteSuccess) return true;
    events_.busFailed(ErrorCode::BadReply, 0);
    return false;
}

// Silence after a reset request means the chip is resetting. A status reply
// other than success means it refused (EE 07 while busy): the reset did not
// happen and the write fails, so that it is retried. Anything else (noise
// from a chip going down) counts as a reset, and the next request drains the
// line first.
bool UartBus::resetAccepted() {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + kUartResetRefusalWindow;
    std::uint8_t reply[2] = {};
    std::size_t got = 0;
    while (got < sizeof reply) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        pollfd pfd{fd_, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
        const ssize_t n = ::read(fd_, reply + got, sizeof reply - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got == 0) return true;
    line_dirty_ = true;
    const bool refused = got == sizeof reply && reply[0] == kStatusResponse && reply[1] != kWriteSuccess;
    if (refused) events_.busFailed(ErrorCode::BadReply, 0);
    return !refused;
}

bool UartBus::readExchange(std::uint8_t reg, std::uint8_t* buffer, std::size_t count) {
    const std::uint8_t request[4] = {kStart, kCmdRead, reg, static_cast<std::uint8_t>(count)};
    if (!send(request, sizeof request)) return false;
    std::uint8_t header[2];
    if (!receive(header, 2)) return false;
    if (header[0] != kReadResponse || header[1] != static_cast<std::uint8_t>(count)) {
        events_.busFailed(ErrorCode::BadReply, 0);
        return false;
    }
    if (count == 0) return true;
    return receive(buffer, count);
}

}  // namespace velorin::bus
