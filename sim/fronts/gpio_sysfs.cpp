// The sysfs GPIO files: export, unexport and gpioN/{direction,edge,value,
// active_low}, as the kernel's sysfs GPIO serves them.
#include "sim/fronts/gpio.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace velorin::sim {

namespace {

// With its trailing slash, the prefix matches entries below the directory but not the directory
// path itself.
constexpr const char* ROOT = "/sys/class/gpio/";
constexpr short DEFAULT_POLL_MASK = POLLIN | POLLOUT | POLLRDNORM | POLLWRNORM;
// Used only as the base for SEEK_END. The contents are a few bytes long, so a read after seeking
// to the end returns 0.
constexpr off_t SYSFS_FILE_SIZE = 4096;

// sysfs stores accept the text with one trailing newline.
std::string withoutNewline(std::string text) {
    // Only one newline goes: "1\n\n" becomes "1\n", which then matches no keyword and fails as a
    // number.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Like the kernel's kstrtol with base 0.
bool parseNumber(const std::string& text, long& out) {
    const std::string t = withoutNewline(text);
    if (t.empty()) return false;
    char* end = nullptr;
    // strtol sets errno only on failure, so an old value has to be cleared for the test below to
    // mean anything.
    errno = 0;
    out = std::strtol(t.c_str(), &end, 0);
    // The end test refuses trailing text such as "17abc", and the isspace test refuses leading
    // blanks, which strtol would skip. Base 0 takes "17", "0x11" and "021" all as 17.
    return errno == 0 && end != nullptr && *end == '\0' && !std::isspace(static_cast<unsigned char>(t[0]));
}

}  // namespace

// One open sysfs file. It remembers the pin's generation at opening, to notice a later unexport,
// and for value files the event count last seen, to decide what poll reports. The Pin itself is
// shared by all files of that pin, so each access takes the Gpio's mutex.
class GpioFile : public vfs::File {
public:
    enum class Kind { Export, Unexport, Direction, Edge, Value, ActiveLow };

    GpioFile(Gpio& gpio, Kind kind, int pin, std::string path, std::uint64_t generation, std::uint64_t seen)
        : gpio_(gpio), kind_(kind), pin_(pin), path_(std::move(path)), generation_(generation), seen_(seen) {}

    // Balances the increment made in openFile, which is done for value files alone. It applies to
    // a stale file too, so the count stays right across an unexport.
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
        // Checked before the offset, so a file left over from an earlier export fails even halfway
        // through its contents.
        if (staleLocked(pin)) {
            err = ENODEV;
            return -1;
        }
        // The text is rendered only at offset 0 and kept, so a reader taking one byte at a time
        // gets a consistent value: "1", then the newline, then 0 for the end. To see a newer level
        // it must seek back to 0. The same step marks the events so far as seen, which ends the
        // poll condition.
        if (pos_ == 0) {
            content_ = showLocked(pin);
            if (kind_ == Kind::Value) seen_ = pin.events;
        }
        // Seeking can put the offset past the text; returning here also keeps the unsigned
        // subtraction below from wrapping.
        if (pos_ >= static_cast<off_t>(content_.size())) return 0;
        const std::size_t count = std::min(n, content_.size() - static_cast<std::size_t>(pos_));
        std::memcpy(buf, content_.data() + pos_, count);
        pos_ += static_cast<off_t>(count);
        return static_cast<ssize_t>(count);
    }

    ssize_t write(const void* buf, std::size_t n, int& err) override {
        const std::string text(static_cast<const char*>(buf), n);
        std::lock_guard lock(gpio_.mutex_);
        // Logged before the store is tried, so that refused writes appear as well.
        gpio_.writes_.push_back({path_, text});
        const bool ok = storeLocked(text, err);
        // Notified after the store, so a waiter that looks again finds the new state.
        vfs::notifyChange();
        return ok ? static_cast<ssize_t>(n) : -1;
    }

    // The offset changes only on success. SEEK_END counts from 4096, so an offset of -4096 rewinds
    // to 0 and -4097 is refused with EINVAL.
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
    // The exported flag alone would not do. A file opened at generation 1 sees 2 after an unexport
    // and 3 after a new export; the pin is exported again, but the file still belongs to the old
    // export.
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

    // Expects mutex_ to be held. On failure it sets err and leaves the pin's attributes as they
    // were.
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
                // "high" and "low" switch to output and set the level under one lock, so no reader
                // sees an output with its former level.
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
            // Direction is tested before the text, so even a malformed number written to an input
            // gives EPERM.
            if (pin.direction != "out") {
                err = EPERM;
                return false;
            }
            if (!parseNumber(text, number)) {
                err = EINVAL;
                return false;
            }
            // Any nonzero number counts as 1, so the stored level is 0 or 1 after a write.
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

    // The pin number comes from the written text, as these two files have no pin of their own.
    // Export needs the pin free and unexport needs it exported; both then share the reset below.
    bool exportLocked(const std::string& text, int& err) {
        long number = 0;
        // The range is checked as a long before the cast to int, and before operator[] below could
        // create an entry for a pin that does not exist.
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
        // Bumped in both directions, which makes every file opened earlier stale. That is why
        // events can go back to 0 without confusing an old seen_. The level is kept, and
        // open_value_files must be, since old files still decrement it when they close.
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

std::shared_ptr<vfs::File> Gpio::openFile(const std::string& path, int /*flags*/, int& err) {
    // Null with err 0 means the path lies outside this tree; null with ENOENT, set further down,
    // means it belongs here but does not exist.
    err = 0;
    const std::size_t root_len = std::strlen(ROOT);
    if (path.compare(0, root_len, ROOT) != 0 || path.size() == root_len) return nullptr;
    std::lock_guard lock(mutex_);
    if (!enabled_) return nullptr;
    const std::string rest = path.substr(root_len);
    using Kind = GpioFile::Kind;
    // Pin -1 and generation 0 are placeholders: reads and writes of these two kinds branch off
    // before using either.
    if (rest == "export" || rest == "unexport") {
        return std::make_shared<GpioFile>(*this, rest == "export" ? Kind::Export : Kind::Unexport, -1, path, 0, 0);
    }
    err = ENOENT;
    const std::size_t slash = rest.find('/');
    // The attribute name must follow a slash after at least one character of pin number, so
    // "gpio17" and "gpio/value" are both refused.
    if (rest.compare(0, 4, "gpio") != 0 || slash == std::string::npos || slash == 4) return nullptr;
    const std::string digits = rest.substr(4, slash - 4);
    // Each pin has one spelling, so "gpio017" is not pin 17. Nine digits at most keeps stoi within
    // int, as 999999999 still fits.
    if (digits.find_first_not_of("0123456789") != std::string::npos || (digits.size() > 1 && digits[0] == '0') ||
        digits.size() > 9) {
        return nullptr;
    }
    const int number = std::stoi(digits);
    auto it = pins_.find(number);
    if (it == pins_.end() || !it->second.exported) return nullptr;
    Pin& pin = it->second;
    // Everything after the first slash, so a deeper path such as "value/x" matches no attribute.
    const std::string attr = rest.substr(slash + 1);
    Kind kind;
    if (attr == "direction") kind = Kind::Direction;
    else if (attr == "edge") kind = Kind::Edge;
    else if (attr == "value") kind = Kind::Value;
    else if (attr == "active_low") kind = Kind::ActiveLow;
    else return nullptr;
    // Counted only once the open can no longer be refused; the file's destructor takes it back.
    if (kind == Kind::Value) ++pin.open_value_files;
    err = 0;
    return std::make_shared<GpioFile>(*this, kind, number, path, pin.generation, pin.events);
}

}  // namespace velorin::sim
