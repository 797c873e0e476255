// Edge source on the Linux GPIO character device (the kernel's v2 line
// interface, <linux/gpio.h>): one line requested as an input with rising-edge
// detection, edge events read with their kernel timestamps.
#include "impl.hpp"

#include <linux/gpio.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velorin {

namespace {
constexpr const char* kConsumer = "velorin";
constexpr int kEventsPerRead = 16;
}  // namespace

int BNO055::Impl::requestEdgeLine(const std::string& chip_path, unsigned offset, std::string& why) {
    const int chip = ::open(chip_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (chip < 0) {
        why = std::strerror(errno);
        return -1;
    }
    gpio_v2_line_request request{};
    request.offsets[0] = offset;
    request.num_lines = 1;
    std::strncpy(request.consumer, kConsumer, sizeof request.consumer - 1);
    request.config.flags = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING;
    const int r = ::ioctl(chip, GPIO_V2_GET_LINE_IOCTL, &request);
    const int err = errno;
    ::close(chip);  // the line's descriptor lives on by itself
    if (r < 0) {
        why = std::strerror(err);
        return -1;
    }
    return request.fd;
}

int BNO055::Impl::readEdgeEvents(int line_fd, int timeout_ms, std::uint64_t& timestamp_ns) {
    pollfd pfd{line_fd, POLLIN, 0};
    if (::poll(&pfd, 1, timeout_ms) <= 0 || (pfd.revents & POLLIN) == 0) return 0;
    gpio_v2_line_event events[kEventsPerRead];
    const ssize_t n = ::read(line_fd, events, sizeof events);
    if (n < static_cast<ssize_t>(sizeof(gpio_v2_line_event))) return 0;
    const int count = static_cast<int>(n / static_cast<ssize_t>(sizeof(gpio_v2_line_event)));
    timestamp_ns = events[count - 1].timestamp_ns;
    return count;
}

}  // namespace velorin
