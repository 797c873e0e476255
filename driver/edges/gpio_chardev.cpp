// Edges of a line of a Linux GPIO character device (the kernel's v2 line
// interface, <linux/gpio.h>): the line requested as an input with rising-edge
// detection, edge events read with their kernel timestamps.
#include "edges/edge_source.hpp"

#include "impl.hpp"

#include <linux/gpio.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velorin::edges {

namespace {
constexpr const char* kConsumer = "velorin";
constexpr int kEventsPerRead = 16;

class GpioChardevEdges final : public EdgeSource {
public:
    GpioChardevEdges(std::string chip_path, unsigned line) : chip_path_(std::move(chip_path)), line_(line) {}
    ~GpioChardevEdges() override { close(); }

    bool open(std::string& why) override {
        line_fd_ = requestLine(why);
        if (line_fd_ >= 0) return true;
        why = "Failed to request GPIO line " + std::to_string(line_) + " of " + chip_path_ +
              " for interrupt monitoring: " + why;
        return false;
    }

    // Events that piled up while the last one was read are one edge, with the
    // timestamp of the last.
    Wait wait(const std::atomic<bool>&, std::uint64_t& timestamp_ns) override {
        timestamp_ns = 0;
        pollfd pfd{line_fd_, POLLIN, 0};
        if (::poll(&pfd, 1, timing::kGpioPollTimeoutMs) <= 0 || (pfd.revents & POLLIN) == 0) return Wait::Quiet;
        gpio_v2_line_event events[kEventsPerRead];
        const ssize_t n = ::read(line_fd_, events, sizeof events);
        if (n < static_cast<ssize_t>(sizeof(gpio_v2_line_event))) return Wait::Quiet;
        const auto count = static_cast<std::size_t>(n) / sizeof(gpio_v2_line_event);
        timestamp_ns = events[count - 1].timestamp_ns;
        return Wait::Edge;
    }

    void close() noexcept override {
        if (line_fd_ < 0) return;
        ::close(line_fd_);
        line_fd_ = -1;
    }

    const char* stoppedLine() const noexcept override { return "Hardware interrupt waiting thread stopped."; }

private:
    // The requested line's descriptor, or -1 with why. The open does not
    // wait: a FIFO given as the chip would hold it up until some writer came.
    int requestLine(std::string& why) const {
        const int chip = ::open(chip_path_.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (chip < 0) {
            why = std::strerror(errno);
            return -1;
        }
        struct stat st {};
        if (::fstat(chip, &st) == 0) {
            if (const char* what = notADevice(st.st_mode)) {
                ::close(chip);
                why = std::string(what) + ", not a GPIO character device";
                return -1;
            }
        }
        gpio_v2_line_request request{};
        request.offsets[0] = line_;
        request.num_lines = 1;
        std::strncpy(request.consumer, kConsumer, sizeof request.consumer - 1);
        request.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING;
        const int r = ::ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request);
        const int err = errno;
        ::close(chip);  // the line's descriptor lives on by itself
        if (r < 0) {
            why = std::strerror(err);
            // Another character device (a terminal, /dev/null).
            if (err == ENOTTY) why += " (not a GPIO chip)";
            return -1;
        }
        return request.fd;
    }

    // What a node that is plainly no device is, or null.
    static const char* notADevice(mode_t mode) noexcept {
        if (S_ISDIR(mode)) return "a directory";
        if (S_ISFIFO(mode)) return "a FIFO";
        if (S_ISREG(mode)) return "a regular file";
        if (S_ISSOCK(mode)) return "a socket";
        if (S_ISBLK(mode)) return "a block device";
        return nullptr;
    }

    const std::string chip_path_;
    const unsigned line_;  // the line's offset on the chip
    int line_fd_ = -1;
};
}  // namespace

std::unique_ptr<EdgeSource> gpioChardevEdges(std::string chip_path, unsigned line) {
    return std::make_unique<GpioChardevEdges>(std::move(chip_path), line);
}

}  // namespace velorin::edges
