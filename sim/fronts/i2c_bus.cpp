/*
 * Keeps the process-wide table of virtual I2C buses and answers opens of their paths. A provider
 * registered at start-up looks the path up and wraps the bus in a file, which then fetches chips
 * from it by address for each transfer. Buses are shared between table and open files, so removing
 * a path stops new opens only. The table and each bus have their own mutex; the table's is taken
 * first where both are needed.
 */
#include "sim/fronts/i2c_bus.hpp"

#include <cerrno>

#include "sim/fronts/i2c_file.hpp"

namespace velorin::sim {

namespace {

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Bus>> buses;
};

// Built on first call, so code that adds a bus during static initialisation finds it ready.
Registry& registry() {
    // Never destroyed: the shim may still look paths up while the process exits.
    static Registry* r = new Registry;
    return *r;
}

// The nodes' files, for the file table.
std::shared_ptr<vfs::File> openNode(const std::string& path, int, int& err) {
    err = 0;
    auto bus = findI2cBus(path);
    // An unknown path gives null with err 0.
    return bus ? std::make_shared<I2cFile>(std::move(bus)) : nullptr;
}

// Asked after the shared chip's nodes (order 30): a path registered both
// ways is the shared one.
[[maybe_unused]] const bool registered = (vfs::addProvider(40, openNode), true);

}  // namespace

Bus::Bus(std::string path) : path_(std::move(path)), nack_errno_(EREMOTEIO) {}

const std::string& Bus::path() const {
    return path_;
}

Bus& Bus::attach(std::uint8_t address, std::shared_ptr<Chip> chip) {
    std::lock_guard lock(mutex_);
    chips_[address] = std::move(chip);
    return *this;
}

Bus& Bus::detach(std::uint8_t address) {
    std::lock_guard lock(mutex_);
    chips_.erase(address);
    return *this;
}

// Returns a shared owner, so a chip detached or replaced during a transfer lives until the caller
// is done with it.
std::shared_ptr<Chip> Bus::chip(std::uint8_t address) const {
    std::lock_guard lock(mutex_);
    auto it = chips_.find(address);
    return it == chips_.end() ? nullptr : it->second;
}

Bus& Bus::setNackErrno(int err) {
    std::lock_guard lock(mutex_);
    nack_errno_ = err;
    return *this;
}

int Bus::nackErrno() const {
    std::lock_guard lock(mutex_);
    return nack_errno_;
}

Bus& Bus::cutTransfers(unsigned n) {
    std::lock_guard lock(mutex_);
    cut_ = n;
    return *this;
}

// Test and decrement share one lock, so two files transferring at once cannot both claim the last
// cut.
bool Bus::takeCut() {
    std::lock_guard lock(mutex_);
    if (cut_ == 0) return false;
    --cut_;
    ++cuts_;
    return true;
}

std::uint64_t Bus::cutCount() const {
    std::lock_guard lock(mutex_);
    return cuts_;
}

int Bus::openFiles() const {
    std::lock_guard lock(mutex_);
    return open_files_;
}

unsigned Bus::openCount() const {
    std::lock_guard lock(mutex_);
    return open_count_;
}

void Bus::noteOpen() {
    std::lock_guard lock(mutex_);
    ++open_files_;
    ++open_count_;
}

void Bus::noteClose() {
    std::lock_guard lock(mutex_);
    --open_files_;
}

Bus& addI2cBus(const std::string& path) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& slot = r.buses[path];
    // A path already registered keeps its chips, even if none is left at the default address.
    if (!slot) {
        slot = std::make_shared<Bus>(path);
        slot->attach(DEFAULT_I2C_ADDRESS, std::make_shared<Chip>());
    }
    return *slot;
}

Bus& addI2cBus(const std::string& path, std::shared_ptr<Chip> chip, std::uint8_t address) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto& slot = r.buses[path];
    if (!slot) slot = std::make_shared<Bus>(path);
    slot->attach(address, std::move(chip));
    return *slot;
}

std::shared_ptr<Bus> findI2cBus(const std::string& path) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.buses.find(path);
    return it == r.buses.end() ? nullptr : it->second;
}

// The references returned by addI2cBus do not own the bus: after removal they are valid only while
// an open file or another shared owner holds it.
bool removeI2cBus(const std::string& path) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.buses.erase(path) > 0;
}

}  // namespace velorin::sim
