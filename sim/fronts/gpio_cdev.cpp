// The GPIO character device /dev/gpiochip0: chip and line information, and
// line requests whose descriptors read rising-edge events.
#include "sim/fronts/gpio.hpp"

#include <linux/gpio.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velorin::sim {

// A requested line: reads its edge events.
class GpioLineFile : public vfs::File {
public:
    GpioLineFile(Gpio& gpio, int pin) : gpio_(gpio), pin_(pin) {}
    // Runs when the last owner of the line file lets go, whether its descriptor closed or none
    // could be made. It frees the pin for the next request and drops unread events, so they cannot
    // show up under a later one. The pin's line_seqno is left as it is, so numbering goes on
    // across requests.
    ~GpioLineFile() override {
        std::lock_guard lock(gpio_.mutex_);
        Gpio::Pin& p = gpio_.pins_[pin_];
        p.requested = false;
        p.line_events.clear();
        vfs::notifyChange();
    }

    // Hands out whole records only, oldest first, and refuses a buffer too small for one. A record
    // is 48 bytes, so with three events waiting a read of 100 bytes copies two, returns 96 and
    // leaves the third queued.
    ssize_t read(void* buf, std::size_t n, int& err) override {
        if (n < sizeof(gpio_v2_line_event)) {
            err = EINVAL;
            return -1;
        }
        std::lock_guard lock(gpio_.mutex_);
        Gpio::Pin& p = gpio_.pins_[pin_];
        // An empty queue gives EAGAIN at once. Waiting here would hold mutex_, which also guards
        // the queue that new events must enter.
        if (p.line_events.empty()) {
            err = EAGAIN;
            return -1;
        }
        const std::size_t count = std::min(n / sizeof(gpio_v2_line_event), p.line_events.size());
        auto* out = static_cast<gpio_v2_line_event*>(buf);
        for (std::size_t i = 0; i < count; ++i) {
            // Zero-initialised so that the padding words reach the reader as zeros.
            gpio_v2_line_event e{};
            e.timestamp_ns = p.line_events[i];
            e.id = GPIO_V2_LINE_EVENT_RISING_EDGE;
            e.offset = static_cast<std::uint32_t>(pin_);
            // Incremented first, so a pin's first event is number 1. Both counters are equal
            // because a request here covers exactly one line.
            e.seqno = e.line_seqno = ++p.line_seqno;
            // Copied bytewise because the caller's buffer need not be aligned for the struct.
            std::memcpy(out + i, &e, sizeof e);
        }
        p.line_events.erase(p.line_events.begin(), p.line_events.begin() + static_cast<long>(count));
        return static_cast<ssize_t>(count * sizeof(gpio_v2_line_event));
    }
    ssize_t write(const void*, std::size_t, int& err) override {
        err = EINVAL;
        return -1;
    }
    // Readiness follows the queue itself, so poll keeps reporting input until read has taken the
    // last event.
    short ready() override {
        std::lock_guard lock(gpio_.mutex_);
        return gpio_.pins_[pin_].line_events.empty() ? 0 : static_cast<short>(POLLIN | POLLRDNORM);
    }

private:
    // A plain reference: the Gpio must outlive its open files, since even the destructor locks its
    // mutex.
    Gpio& gpio_;
    int pin_;
};

// /dev/gpiochip0: chip information and line requests.
class GpioChipFile : public vfs::File {
public:
    explicit GpioChipFile(Gpio& gpio) : gpio_(gpio) {}
    ssize_t read(void*, std::size_t, int& err) override {
        err = EINVAL;
        return -1;
    }
    ssize_t write(const void*, std::size_t, int& err) override {
        err = EINVAL;
        return -1;
    }
    short ready() override { return 0; }

    // For the requests handled here, arg is the address of the caller's struct, which is filled in
    // place. Any other request gives ENOTTY.
    int ioctl(unsigned long request, unsigned long arg, int& err) override {
        if (request == GPIO_GET_CHIPINFO_IOCTL) {
            gpiochip_info info{};
            std::snprintf(info.name, sizeof info.name, "gpiochip0");
            std::snprintf(info.label, sizeof info.label, "velorin-sim");
            {
                std::lock_guard lock(gpio_.mutex_);
                // Offsets are pin numbers counted from 0, so the count is the last pin plus one:
                // 54 for the default last pin 53. Raising first_ does not lower it.
                info.lines = static_cast<std::uint32_t>(gpio_.last_ + 1);
            }
            std::memcpy(reinterpret_cast<void*>(arg), &info, sizeof info);
            return 0;
        }
        if (request == GPIO_V2_GET_LINEINFO_IOCTL) {
            // Each line named as a Raspberry Pi's device tree names the
            // header's lines: GPIO17 for line 17.
            auto* info = reinterpret_cast<gpio_v2_line_info*>(arg);
            // Read before the struct is cleared below, since the same struct carries the question
            // in and the answer out.
            const std::uint32_t offset = info->offset;
            std::lock_guard lock(gpio_.mutex_);
            if (offset > static_cast<std::uint32_t>(gpio_.last_)) {
                err = EINVAL;
                return -1;
            }
            *info = gpio_v2_line_info{};
            info->offset = offset;
            std::snprintf(info->name, sizeof info->name, "GPIO%u", offset);
            info->flags = GPIO_V2_LINE_FLAG_INPUT;
            // Looked up with find, so that asking about a line does not create a Pin entry for it.
            // A line nobody holds keeps an empty consumer and no USED flag.
            if (const auto it = gpio_.pins_.find(static_cast<int>(offset));
                it != gpio_.pins_.end() && (it->second.exported || it->second.requested)) {
                info->flags |= GPIO_V2_LINE_FLAG_USED;
                std::snprintf(info->consumer, sizeof info->consumer, "%s", it->second.exported ? "sysfs" : "velorin");
            }
            return 0;
        }
        if (request != GPIO_V2_GET_LINE_IOCTL) {
            err = ENOTTY;
            return -1;
        }
        auto* req = reinterpret_cast<gpio_v2_line_request*>(arg);
        // Both bits must be set; further flags beside them do not cause a refusal.
        const std::uint64_t wanted = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING;
        if (req->num_lines != 1 || (req->config.flags & wanted) != wanted) {
            err = EINVAL;  // only what the driver asks for is modelled
            return -1;
        }
        // An offset above the int range turns negative here, which the pin < 0 test below catches.
        const int pin = static_cast<int>(req->offsets[0]);
        {
            std::lock_guard lock(gpio_.mutex_);
            if (pin < 0 || pin > gpio_.last_ || pin < gpio_.first_) {
                err = EINVAL;
                return -1;
            }
            Gpio::Pin& p = gpio_.pins_[pin];
            // Tested and claimed under one lock, so of two simultaneous requests for a line only
            // one succeeds and the other gets EBUSY.
            if (p.exported || p.requested) {
                err = EBUSY;
                return -1;
            }
            p.requested = true;
            p.line_events.clear();
            // Logged in the same list as the sysfs writes, which keeps the order between the two
            // interfaces visible. Refused requests do not get this far.
            gpio_.writes_.push_back({CHIP_PATH_TEXT, "request " + std::to_string(pin) + " " + req->consumer});
        }
        // Made after the lock's scope has ended: if no descriptor can be had, the line file is
        // destroyed on return, and its destructor takes the same non-recursive mutex.
        auto line = std::make_shared<GpioLineFile>(gpio_, pin);
        const int fd = vfs::newDescriptor(line, err);
        if (fd < 0) return -1;  // the line file's destruction gives the line back
        req->fd = fd;
        return 0;
    }

    static constexpr const char* CHIP_PATH_TEXT = Gpio::CHIP_PATH;

private:
    Gpio& gpio_;
};

// A null result with err 0 means the path is not served here, either because it is another path or
// because the tree is disabled.
std::shared_ptr<vfs::File> Gpio::openChip(const std::string& path, int& err) {
    err = 0;
    if (path != CHIP_PATH) return nullptr;
    std::lock_guard lock(mutex_);
    if (!enabled_) return nullptr;
    return std::make_shared<GpioChipFile>(*this);
}

}  // namespace velorin::sim
