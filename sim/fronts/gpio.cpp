// The GPIO lines behind the sysfs tree and the character device: their
// levels, edges and requests, and the two fronts' registration with the file
// table.
#include "sim/fronts/gpio.hpp"

#include <time.h>

#include <atomic>

namespace velorin::sim {

namespace {

// Atomic because setOpenHook can store it while another thread is opening a file; null means no
// hook.
std::atomic<void (*)()> open_hook{nullptr};

// An open of one of the tree's files or of the character device.
template <std::shared_ptr<vfs::File> (*Open)(const std::string&, int, int&)>
std::shared_ptr<vfs::File> openNoted(const std::string& path, int flags, int& err) {
    // The opener is a template argument, so each instantiation is a plain function that can be
    // registered as a provider. The hook runs after a successful open only, once the opener has
    // returned.
    auto file = Open(path, flags, err);
    if (file) {
        if (auto hook = open_hook.load()) hook();
    }
    return file;
}

std::shared_ptr<vfs::File> openChipFile(const std::string& path, int, int& err) {
    return gpio().openChip(path, err);
}

std::shared_ptr<vfs::File> openSysfsFile(const std::string& path, int flags, int& err) {
    return gpio().openFile(path, flags, err);
}

// Asked first: their paths are no bus node's.
[[maybe_unused]] const bool registered = [] {
    // The variable exists for its initializer, which registers both fronts during static
    // initialization without a call from elsewhere.
    vfs::addProvider(10, openNoted<openChipFile>);
    vfs::addProvider(20, openNoted<openSysfsFile>);
    return true;
}();

}  // namespace

void Gpio::setOpenHook(void (*hook)()) { open_hook.store(hook); }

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
        // Only a pin that was exported moves to a new generation, marking the end of that export.
        if (pin.exported) ++pin.generation;
        const int open_files = pin.open_value_files;
        const std::uint64_t generation = pin.generation;
        const bool requested = pin.requested;  // its line file still holds it
        // The entry is reset in place, not erased, because files may still be open on the pin.
        // Their count, the generation and the line request are put back; everything else, queued
        // line events included, returns to its default.
        pin = Pin{};
        pin.open_value_files = open_files;
        pin.generation = generation;
        pin.requested = requested;
    }
    writes_.clear();
    vfs::notifyChange();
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
    // Lookups use find, so asking about an untouched pin creates no entry and gets a fixed
    // default.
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

// The caller holds mutex_ and has already stored the new level. Sysfs and line requests are served
// independently: a pin both exported and requested can count an event and queue a timestamp for
// the same edge.
void Gpio::raiseLocked(Pin& pin, bool rising) {
    if (pin.exported &&
        (pin.edge == "both" || (rising && pin.edge == "rising") || (!rising && pin.edge == "falling"))) {
        ++pin.events;
    }
    if (pin.requested && rising) {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        // Nanoseconds on the monotonic clock: 2 s and 5 ns become 2000000005. Falling edges queue
        // nothing here.
        pin.line_events.push_back(static_cast<std::uint64_t>(ts.tv_sec) * 1000000000ULL +
                                  static_cast<std::uint64_t>(ts.tv_nsec));
    }
    vfs::notifyChange();
}

void Gpio::setValue(int pin, int value) {
    std::lock_guard lock(mutex_);
    // Creates the entry if there is none, so a level set before the pin is exported is kept.
    Pin& p = pins_[pin];
    const int level = value != 0 ? 1 : 0;
    // Only a change of level is an edge. Any nonzero value counts as 1, so setting 1 and then 5
    // raises one edge.
    if (p.value == level) return;
    p.value = level;
    raiseLocked(p, level == 1);
}

void Gpio::risingEdge(int pin) {
    std::lock_guard lock(mutex_);
    Pin& p = pins_[pin];
    // The old level is not compared, so a pin that is already high still gets a new rising edge.
    // It stays high until setValue lowers it.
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
        // Pins nobody uses are passed over, which also keeps setValue from creating entries for
        // them.
        if (!isExported(pin) && !isRequested(pin)) continue;
        // The rise comes before the fall so that a pulse already over is still seen: with rose
        // true and level false, a low exported pin with edge "both" counts two events and ends at
        // 0.
        if (rose && wantsRisingEdges(pin)) risingEdge(pin);
        if (!level) setValue(pin, 0);
    }
}

bool Gpio::wantsRisingEdges(int pin) const {
    std::lock_guard lock(mutex_);
    auto it = pins_.find(pin);
    if (it == pins_.end()) return false;
    const Pin& p = it->second;
    // A line request wants rising edges by itself; the edge setting matters only while the pin is
    // exported.
    return p.requested || (p.exported && (p.edge == "rising" || p.edge == "both"));
}

bool Gpio::isRequested(int pin) const {
    std::lock_guard lock(mutex_);
    auto it = pins_.find(pin);
    return it != pins_.end() && it->second.requested;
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
    // Returned by value, so the caller's list is unaffected by later writes or clearWrites.
    return writes_;
}

void Gpio::clearWrites() {
    std::lock_guard lock(mutex_);
    writes_.clear();
}

}  // namespace velorin::sim
