// Edges of a line under the kernel's sysfs GPIO interface (/sys/class/gpio):
// export, direction "in", edge "rising", then poll() on the value file.
#include "edges/edge_source.hpp"

#include "impl.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace velorin::edges {

namespace {
// Writes text to a sysfs file. opened: the file could be opened; the result:
// the whole text was written.
bool writeSysfs(const char* path, std::string_view text, bool& opened) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    opened = fd >= 0;
    if (!opened) return false;
    const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    return n == static_cast<ssize_t>(text.size());
}

void writeSysfs(const char* path, std::string_view text) {
    bool opened = false;
    [[maybe_unused]] const bool written = writeSysfs(path, text, opened);
}

class SysfsGpioEdges final : public EdgeSource {
public:
    explicit SysfsGpioEdges(int line)
        : line_(line), pin_(std::to_string(line)), base_("/sys/class/gpio/gpio" + pin_) {}
    ~SysfsGpioEdges() override { close(); }

    bool open(std::string& why) override {
        // A line exported already (by another program) makes the export write
        // fail; only a line this source exported is unexported at the close.
        bool export_opened = false;
        exported_here_ = writeSysfs("/sys/class/gpio/export", pin_, export_opened);
        if (export_opened) sleepFor(timing::kGpioExportSettle);
        writeSysfs((base_ + "/direction").c_str(), "in");
        writeSysfs((base_ + "/edge").c_str(), "rising");
        const std::string value = base_ + "/value";
        value_fd_ = ::open(value.c_str(), O_RDONLY);
        if (value_fd_ < 0) {
            why = "Failed to open GPIO value sysfs file for interrupt monitoring: GPIO line " + pin_ +
                  (line_ < 0 ? std::string(" is no line number (0 or above)")
                             : " (" + value + ": " + std::strerror(errno) + ")");
            return false;
        }
        // Take in the current state so that the first wait is for a new edge; an
        // edge after the start has returned is then never missed.
        char byte = 0;
        [[maybe_unused]] const ssize_t n = ::read(value_fd_, &byte, 1);
        return true;
    }

    Wait wait(const std::atomic<bool>&, std::uint64_t& timestamp_ns) override {
        timestamp_ns = 0;
        pollfd pfd{value_fd_, POLLPRI | POLLERR, 0};
        const int ready = ::poll(&pfd, 1, timing::kGpioPollTimeoutMs);
        if (ready <= 0 || (pfd.revents & POLLPRI) == 0) return Wait::Quiet;
        char byte = 0;
        ::lseek(value_fd_, 0, SEEK_SET);
        [[maybe_unused]] const ssize_t n = ::read(value_fd_, &byte, 1);
        return Wait::Edge;
    }

    void close() noexcept override {
        if (value_fd_ < 0) return;
        ::close(value_fd_);
        value_fd_ = -1;
        if (exported_here_) writeSysfs("/sys/class/gpio/unexport", pin_);
    }

    const char* stoppedLine() const noexcept override { return "Hardware interrupt waiting thread stopped."; }

private:
    const int line_;
    const std::string pin_;   // the line number as written to sysfs
    const std::string base_;  // its directory
    bool exported_here_ = false;
    int value_fd_ = -1;
};
}  // namespace

std::unique_ptr<EdgeSource> sysfsGpioEdges(int line) { return std::make_unique<SysfsGpioEdges>(line); }

}  // namespace velorin::edges
