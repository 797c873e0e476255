#include "sim/fronts/gpio.hpp"

#include <linux/gpio.h>
#include <poll.h>
#include <time.h>

#include <cstdio>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velorin::sim {

namespace {

constexpr const char* ROOT = "/sys/class/gpio/";
constexpr short DEFAULT_POLL_MASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
constexpr off_t SYSFS_FILE_SIZE = 4096;

// sysfs stores accept the text with one trailing newline.
std::string withoutNewline(std::string text) {
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Like the kernel's kstrtol with base 0.
bool parseNumber(const std::string& text, long& out) {
    const std::string t = withoutNewline(text);
    if (t.empty()) return false;
    char* end = nullptr;
    errno = 0;
    out = std::strtol(t.c_str(), &end, 0);
    return errno == 0 && end != nullptr && *end == '\0' && !std::isspace(static_cast<unsigned char>(t[0]));
}

}  // namespace

class GpioFile : public vfs::File {
public:
    enum class Kind { Export, Unexport, Direction, Edge, Value, ActiveLow };

    GpioFile(Gpio& gpio, Kind kind, int pin, std::string path, std::uint64_t generation, std::uint64_t seen)
        : gpio_(gpio), kind_(kind), pin_(pin), path_(std::move(path)), generation_(generation), seen_(seen) {}

    ~GpioFile() override {
        if (kind_ != Kind::Value) return;
        std::lock_guard lock(gpio_.mutex_);
        --gpio_.pins_[pin_].open_value_files;
    }

    ssize_t read(void* buf, std::size_t n, int& err) override {
        std::lock_guard lock(gpio_.mutex_);
        if (kind_ == Kind::Export || kind_ == Kind::Unexport) {
            err = EIO;
            return -1;
        }
        Gpio::Pin& pin = gpio_.pins_[pin_];
        if (staleLocked(pin)) {
            err = ENODEV;
            return -1;
        }
        if (pos_ == 0) {
            content_ = showLocked(pin);
            if (kind_ == Kind::Value) seen_ = pin.events;
        }
        if (pos_ >= static_cast<off_t>(content_.size())) return 0;
        const std::size_t count = std::min(n, content_.size() - static_cast<std::size_t>(pos_));
        std::memcpy(buf, content_.data() + pos_, count);
        pos_ += static_cast<off_t>(count);
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const void* buf, std::size_t n, int& err) override {
        const std::string text(static_cast<const char*>(buf), n);
        std::lock_guard lock(gpio_.mutex_);
        gpio_.writes_.push_back({path_, text});
        const bool ok = storeLocked(text, err);
        ++gpio_.changes_;
        gpio_.changed_.notify_all();
        return ok ? static_cast<ssize_t>(n) : -1;
    }

    off_t seek(off_t offset, int whence, int& err) override {
        std::lock_guard lock(gpio_.mutex_);
        off_t base = 0;
        if (whence == SEEK_CUR) base = pos_;
        else if (whence == SEEK_END) base = SYSFS_FILE_SIZE;
        else if (whence != SEEK_SET) {
            err = EINVAL;
            return -1;
        }
        if (base + offset < 0) {
            err = EINVAL;
            return -1;
        }
        pos_ = base + offset;
        return pos_;
    }

    short ready() override {
        std::lock_guard lock(gpio_.mutex_);
        if (kind_ != Kind::Value) return DEFAULT_POLL_MASK;
        const Gpio::Pin& pin = gpio_.pins_[pin_];
        // A removed attribute reports an event for ever, as the kernel does.
        if (staleLocked(pin) || pin.events != seen_) return DEFAULT_POLL_MASK | POLLPRI | POLLERR;
        return DEFAULT_POLL_MASK;
    }

private:
    bool staleLocked(const Gpio::Pin& pin) const {
        return !pin.exported || pin.generation != generation_;
    }

    std::string showLocked(const Gpio::Pin& pin) const {
        switch (kind_) {
        case Kind::Direction:
            return pin.direction + "\n";
        case Kind::Edge:
            return pin.edge + "\n";
        case Kind::Value:
            return std::to_string(pin.value) + "\n";
        case Kind::ActiveLow:
            return std::to_string(pin.active_low) + "\n";
        default:
            return {};
        }
    }

    bool storeLocked(const std::string& text, int& err) {
        if (kind_ == Kind::Export || kind_ == Kind::Unexport) return exportLocked(text, err);
        Gpio::Pin& pin = gpio_.pins_[pin_];
        if (staleLocked(pin)) {
            err = ENODEV;
            return false;
        }
        const std::string word = withoutNewline(text);
        long number = 0;
        switch (kind_) {
        case Kind::Direction:
            if (word == "in" || word == "out") {
                pin.direction = word;
            } else if (word == "high" || word == "low") {
                pin.direction = "out";
                pin.value = word == "high" ? 1 : 0;
            } else {
                err = EINVAL;
                return false;
            }
            return true;
        case Kind::Edge:
            if (word != "none" && word != "rising" && word != "falling" && word != "both") {
                err = EINVAL;
                return false;
            }
            pin.edge = word;
            return true;
        case Kind::Value:
            if (pin.direction != "out") {
                err = EPERM;
                return false;
            }
            if (!parseNumber(text, number)) {
                err = EINVAL;
                return false;
            }
            pin.value = number != 0 ? 1 : 0;
            return true;
        case Kind::ActiveLow:
            if (!parseNumber(text, number)) {
                err = EINVAL;
                return false;
            }
            pin.active_low = number != 0 ? 1 : 0;
            return true;
        default:
            return false;
        }
    }

    bool exportLocked(const std::string& text, int& err) {
        long number = 0;
        if (!parseNumber(text, number) || number < gpio_.first_ || number > gpio_.last_) {
            err = EINVAL;
            return false;
        }
        Gpio::Pin& pin = gpio_.pins_[static_cast<int>(number)];
        if (kind_ == Kind::Export) {
            if (pin.exported) {
                err = EBUSY;
                return false;
            }
            pin.exported = true;
        } else {
            if (!pin.exported) {
                err = EINVAL;
                return false;
            }
            pin.exported = false;
        }
        ++pin.generation;
        pin.events = 0;
        pin.direction = "in";
        pin.edge = "none";
        pin.active_low = 0;
        return true;
    }

    Gpio& gpio_;
    const Kind kind_;
    const int pin_;
    const std::string path_;
    const std::uint64_t generation_;
    // Guarded by gpio_.mutex_:
    std::uint64_t seen_;
    off_t pos_ = 0;
    std::string content_;
};

Gpio::Gpio() = default;

Gpio& gpio() {
    // Never destroyed: the shim may serve files while the process exits.
    static Gpio* g = new Gpio;
    return *g;
}

Gpio& Gpio::setPins(int first, int last) {
    std::lock_guard lock(mutex_);
    first_ = first;
    last_ = last;
    return *this;
}

Gpio& Gpio::setEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    return *this;
}

bool Gpio::enabled() const {
    std::lock_guard lock(mutex_);
    return enabled_;
}

void Gpio::reset() {
    std::lock_guard lock(mutex_);
    first_ = DEFAULT_FIRST_PIN;
    last_ = DEFAULT_LAST_PIN;
    enabled_ = true;
    for (auto& [number, pin] : pins_) {
        if (pin.exported) ++pin.generation;
        const int open_files = pin.open_value_files;
        const std::uint64_t generation = pin.generation;
        const bool requested = pin.requested;  // its line file still holds it
        pin = Pin{};
        pin.open_value_files = open_files;
        pin.generation = generation;
        pin.requested = requested;
    }
    writes_.clear();
    ++changes_;
    changed_.notify_all();
}

bool Gpio::pinExists(int pin) const {
    std::lock_guard lock(mutex_);
    return pin >= first_ && pin <= last_;
}

bool Gpio::isExported(int pin) const {
    std::lock_guard lock(mutex_);
    auto it = pins_.find(pin);
    return it != pins_.end() && it->second.exported;
}

std::string Gpio::direction(int pin) const {
    std::lock_guard lock(mutex_);
    auto it = pins_.find(pin);
    return it == pins_.end() ? "in" : it->second.direction;
}

std::string Gpio::edge(int pin) const {
    std::lock_guard lock(mutex_);
    auto it = pins_.find(pin);
    return it == pins_.end() ? "none" : it->second.edge;
}

int Gpio::value(int pin) const {
    std::lock_guard lock(mutex_);
    auto it = pins_.find(pin);
    return it == pins_.end() ? 0 : it->second.value;
}

void Gpio::raiseLocked(Pin& pin, bool rising) {
    if (pin.exported &&
        (pin.edge == "both" || (rising && pin.edge == "rising") || (!rising && pin.edge == "falling"))) {
        ++pin.events;
    }
    if (pin.requested && rising) {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        pin.line_events.push_back(static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
                                  static_cast<std::uint64_t>(ts.tv_nsec));
    }
    ++changes_;
    changed_.notify_all();
}

void Gpio::setValue(int pin, int value) {
    std::lock_guard lock(mutex_);
    Pin& p = pins_[pin];
    const int level = value != 0 ? 1 : 0;
    if (p.value == level) return;
    p.value = level;
    raiseLocked(p, level == 1);
}

void Gpio::risingEdge(int pin) {
    std::lock_guard lock(mutex_);
    Pin& p = pins_[pin];
    p.value = 1;
    raiseLocked(p, true);
}

void Gpio::pulseRisingLines() {
    for (int pin = DEFAULT_FIRST_PIN; pin <= DEFAULT_LAST_PIN; ++pin) {
        if (wantsRisingEdges(pin)) risingEdge(pin);
    }
}

void Gpio::followInterruptPin(bool rose, bool level) {
    for (int pin = DEFAULT_FIRST_PIN; pin <= DEFAULT_LAST_PIN; ++pin) {
        if (!isExported(pin) && !isRequested(pin)) continue;
        if (rose && wantsRisingEdges(pin)) risingEdge(pin);
        if (!level) setValue(pin, 0);
    }
}

bool Gpio::wantsRisingEdges(int pin) const {
    std::lock_guard lock(mutex_);
    auto it = pins_.find(pin);
    if (it == pins_.end()) return false;
    const Pin& p = it->second;
    return p.requested || (p.exported && (p.edge == "rising" || p.edge == "both"));
}

bool Gpio::isRequested(int pin) const {
    std::lock_guard lock(mutex_);
    auto it = pins_.find(pin);
    return it != pins_.end() && it->second.requested;
}

// A requested line: reads its edge events.
class GpioLineFile : public vfs::File {
public:
    GpioLineFile(Gpio& gpio, int pin) : gpio_(gpio), pin_(pin) {}
    ~GpioLineFile() override {
        std::lock_guard lock(gpio_.mutex_);
        Gpio::Pin& p = gpio_.pins_[pin_];
        p.requested = false;
        p.line_events.clear();
        ++gpio_.changes_;
        gpio_.changed_.notify_all();
    }

    ssize_t read(void* buf, std::size_t n, int& err) override {
        if (n < sizeof(gpio_v2_line_event)) {
            err = EINVAL;
            return -1;
        }
        std::lock_guard lock(gpio_.mutex_);
        Gpio::Pin& p = gpio_.pins_[pin_];
        if (p.line_events.empty()) {
            err = EAGAIN;
            return -1;
        }
        const std::size_t count = std::min(n / sizeof(gpio_v2_line_event), p.line_events.size());
        auto* out = static_cast<gpio_v2_line_event*>(buf);
        for (std::size_t i = 0; i < count; ++i) {
            gpio_v2_line_event e{};
            e.timestamp_ns = p.line_events[i];
            e.id = GPIO_V2_LINE_EVENT_RISING_EDGE;
            e.offset = static_cast<std::uint32_t>(pin_);
            e.seqno = e.line_seqno = ++p.line_seqno;
            std::memcpy(out + i, &e, sizeof e);
        }
        p.line_events.erase(p.line_events.begin(), p.line_events.begin() + static_cast<long>(count));
        return static_cast<ssize_t>(count * sizeof(gpio_v2_line_event));
    }
    ssize_t write(const void*, std::size_t, int& err) override {
        err = EINVAL;
        return -1;
    }
    short ready() override {
        std::lock_guard lock(gpio_.mutex_);
        return gpio_.pins_[pin_].line_events.empty() ? 0 : static_cast<short>(POLLIN | POLLRDNORM);
    }

private:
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

    int ioctl(unsigned long request, unsigned long arg, int& err) override {
        if (request == GPIO_GET_CHIPINFO_IOCTL) {
            gpiochip_info info{};
            std::snprintf(info.name, sizeof info.name, "gpiochip0");
            std::snprintf(info.label, sizeof info.label, "velorin-sim");
            {
                std::lock_guard lock(gpio_.mutex_);
                info.lines = static_cast<std::uint32_t>(gpio_.last_ + 1);
            }
            std::memcpy(reinterpret_cast<void*>(arg), &info, sizeof info);
            return 0;
        }
        if (request == GPIO_V2_GET_LINEINFO_IOCTL) {
            // Each line named as a Raspberry Pi's device tree names the
            // header's lines: GPIO17 for line 17.
            auto* info = reinterpret_cast<gpio_v2_line_info*>(arg);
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
        const std::uint64_t wanted = GPIO_V2_LINE_FLAG_INPUT | GPIO_V2_LINE_FLAG_EDGE_RISING;
        if (req->num_lines != 1 || (req->config.flags & wanted) != wanted) {
            err = EINVAL;  // only what the driver asks for is modelled
            return -1;
        }
        const int pin = static_cast<int>(req->offsets[0]);
        {
            std::lock_guard lock(gpio_.mutex_);
            if (pin < 0 || pin > gpio_.last_ || pin < gpio_.first_) {
                err = EINVAL;
                return -1;
            }
            Gpio::Pin& p = gpio_.pins_[pin];
            if (p.exported || p.requested) {
                err = EBUSY;
                return -1;
            }
            p.requested = true;
            p.line_events.clear();
            gpio_.writes_.push_back({CHIP_PATH_TEXT, "request " + std::to_string(pin) + " " + req->consumer});
        }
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

std::shared_ptr<vfs::File> Gpio::openChip(const std::string& path, int& err) {
    err = 0;
    if (path != CHIP_PATH) return nullptr;
    std::lock_guard lock(mutex_);
    if (!enabled_) return nullptr;
    return std::make_shared<GpioChipFile>(*this);
}

std::uint64_t Gpio::edgeEvents(int pin) const {
    std::lock_guard lock(mutex_);
    auto it = pins_.find(pin);
    return it == pins_.end() ? 0 : it->second.events;
}

int Gpio::openValueFiles(int pin) const {
    std::lock_guard lock(mutex_);
    auto it = pins_.find(pin);
    return it == pins_.end() ? 0 : it->second.open_value_files;
}

std::vector<GpioWrite> Gpio::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void Gpio::clearWrites() {
    std::lock_guard lock(mutex_);
    writes_.clear();
}

std::shared_ptr<vfs::File> Gpio::openFile(const std::string& path, int /*flags*/, int& err) {
    err = 0;
    const std::size_t root_len = std::strlen(ROOT);
    if (path.compare(0, root_len, ROOT) != 0 || path.size() == root_len) return nullptr;
    std::lock_guard lock(mutex_);
    if (!enabled_) return nullptr;
    const std::string rest = path.substr(root_len);
    using Kind = GpioFile::Kind;
    if (rest == "export" || rest == "unexport") {
        return std::make_shared<GpioFile>(*this, rest == "export" ? Kind::Export : Kind::Unexport, -1, path, 0, 0);
    }
    err = ENOENT;
    const std::size_t slash = rest.find('/');
    if (rest.compare(0, 4, "gpio") != 0 || slash == std::string::npos || slash == 4) return nullptr;
    const std::string digits = rest.substr(4, slash - 4);
    if (digits.find_first_not_of("0123456789") != std::string::npos || (digits.size() > 1 && digits[0] == '0') ||
        digits.size() > 9) {
        return nullptr;
    }
    const int number = std::stoi(digits);
    auto it = pins_.find(number);
    if (it == pins_.end() || !it->second.exported) return nullptr;
    Pin& pin = it->second;
    const std::string attr = rest.substr(slash + 1);
    Kind kind;
    if (attr == "direction") kind = Kind::Direction;
    else if (attr == "edge") kind = Kind::Edge;
    else if (attr == "value") kind = Kind::Value;
    else if (attr == "active_low") kind = Kind::ActiveLow;
    else return nullptr;
    if (kind == Kind::Value) ++pin.open_value_files;
    err = 0;
    return std::make_shared<GpioFile>(*this, kind, number, path, pin.generation, pin.events);
}

std::uint64_t Gpio::changeCount() const {
    std::lock_guard lock(mutex_);
    return changes_;
}

bool Gpio::waitForChange(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return changes_ != seen; });
}

void Gpio::waitForChange(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return changes_ != seen; });
}

}  // namespace velorin::sim
