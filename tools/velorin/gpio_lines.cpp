// GPIO lines as libgpiod's tools name them: by the name the board's device
// tree gives a line (GPIO17), found on the GPIO character devices.

#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common.hpp"
#include "session.hpp"

namespace velorin_tool {

namespace {

// Finds a line by asking each of /dev/gpiochip0 to /dev/gpiochip63 for its line count and then for
// the name of each line, stopping at the first match. A Descriptor owns each opened node and
// closes it on every way out of the loop body. haveGpioCharacterDevice looks at chip 0 alone.
constexpr int MAX_CHIPS = 64;

class Descriptor {
public:
    explicit Descriptor(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

std::string chipPath(int n) { return "/dev/gpiochip" + std::to_string(n); }

}  // namespace

bool haveGpioCharacterDevice() {
    const Descriptor chip(chipPath(0));
    return chip.get() >= 0;
}

std::optional<GpioLine> findGpioLine(const std::string& name) {
    for (int n = 0; n < MAX_CHIPS; ++n) {
        const Descriptor chip(chipPath(n));
        // Numbers may have gaps, so an absent chip does not end the search.
        if (chip.get() < 0) continue;
        gpiochip_info info{};
        if (::ioctl(chip.get(), GPIO_GET_CHIPINFO_IOCTL, &info) != 0) continue;
        for (std::uint32_t offset = 0; offset < info.lines; ++offset) {
            gpio_v2_line_info line{};
            line.offset = offset;
            // Gives up on this chip only; the next one is still tried.
            if (::ioctl(chip.get(), GPIO_V2_GET_LINEINFO_IOCTL, &line) != 0) break;
            if (std::strncmp(line.name, name.c_str(), sizeof line.name) == 0) {
                return GpioLine{"gpiochip" + std::to_string(n), offset};
            }
        }
    }
    return std::nullopt;
}

}  // namespace velorin_tool
