// The shim's set-up when it loads: the virtual nodes and their chips (or the
// shared chip's server) from the environment, the GPIO tree, and the line on
// standard error that says what is faked.
#include "sim/preload/shim.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sim/chip/chip.hpp"
#include "sim/chip/motion.hpp"
#include "sim/fronts/gpio.hpp"
#include "sim/fronts/i2c_bus.hpp"
#include "sim/shared/client.hpp"
#include "sim/shared/settings.hpp"

namespace velorin::sim::preload {

namespace {

namespace sim = velorin::sim;

void pulseInterruptLines() { sim::gpio().pulseRisingLines(); }

// The lines wired to the first chip's INT pin, in the latched mode.
void followInterruptPin(bool level, std::uint64_t rises) {
    static std::uint64_t seen = 0;  // the chip serialises its pin hook
    sim::gpio().followInterruptPin(rises != seen, level);
    seen = rises;
}

void startMotion(std::shared_ptr<sim::Chip> chip, bool first, const sim::SharedChipSettings& settings) {
    // Never destroyed: the motions run until the process ends (joining them
    // at exit would go wrong in a forked child, which has no such threads).
    static auto* owner = new std::vector<std::unique_ptr<sim::Motion>>;
    if (first && settings.latched_interrupts) chip->setInterruptPinHook(followInterruptPin);
    auto motion = std::make_unique<sim::Motion>(std::move(chip), settings.motion_settings);
    if (first && !settings.latched_interrupts) motion->setSampleHook(pulseInterruptLines);
    motion->start();
    owner->push_back(std::move(motion));
}

// Under velorin sim every process of the command loads the shim; the chip
// they share is announced once, by the first of them.
bool announcedBefore() {
    const char* socket = std::getenv(sim::SHARED_SOCKET_ENV);
    if (socket == nullptr || *socket == '\0') return false;
    std::string mark = socket;
    const auto slash = mark.rfind('/');
    if (slash == std::string::npos) return false;
    mark = mark.substr(0, slash + 1) + sim::SHARED_ANNOUNCED_MARK;
    return ::mkdir(mark.c_str(), 0700) != 0 && errno == EEXIST;
}

void announce(const std::vector<std::string>& buses, bool motion, bool gpio) {
    if (announcedBefore()) return;
    std::string what;
    if (!buses.empty()) {
        what = "a BNO055 at 0x28 on";
        for (std::size_t i = 0; i < buses.size(); ++i) what += (i == 0 ? " " : ", ") + buses[i];
        if (motion) what += " (moving)";
    }
    if (gpio) what += std::string(what.empty() ? "" : "; ") + "the sysfs GPIO tree /sys/class/gpio";
    if (what.empty()) {
        what = "nothing (set VELORIN_SIM_I2C=/dev/i2c-N and VELORIN_SIM_GPIO=1, or use velorin sim --)";
    }
    std::fprintf(stderr, "velorin virtual chip (LD_PRELOAD=libvelorin_sim_preload.so): faking %s\n", what.c_str());
}

__attribute__((constructor)) void loadShim() {
    sim::vfs::markPreloadActive();
    sim::vfs::setDescriptorFactory(registerVirtual);
    const sim::SharedChipSettings settings = sim::SharedChipSettings::fromEnvironment();
    bool first_motion = true;
    // Set by `velorin sim`: the nodes' chip is the one its server keeps for
    // every process of the program (with its motion), not one of our own.
    const char* socket_path = std::getenv("VELORIN_SIM_SOCKET");
    const bool shared = socket_path != nullptr && *socket_path != '\0';
    std::vector<std::string> buses;
    Listing& l = listing();
    for (std::size_t i = 0; i < settings.bus_paths.size(); ++i) {
        const std::string& path = settings.bus_paths[i];
        const std::uint8_t address =
            i < settings.bus_addresses.size() ? settings.bus_addresses[i] : sim::DEFAULT_I2C_ADDRESS;
        if (shared) {
            sim::addSharedI2cBus(path, socket_path);
        } else {
            auto chip = std::make_shared<sim::Chip>();
            chip->setBootTime(settings.boot_time);
            chip->setSelfTestResults(settings.self_test_passed);
            if (settings.outage_for.count() > 0) chip->goneFor(settings.outage_for, settings.outage_after);
            sim::addI2cBus(path, chip, address).setNackErrno(settings.nack_errno);
            if (settings.motion) startMotion(chip, first_motion, settings);
            first_motion = false;
        }
        char at[8];
        std::snprintf(at, sizeof at, "0x%02X", address);
        buses.push_back(address == sim::DEFAULT_I2C_ADDRESS ? path : path + " (at " + at + ")");
        if (std::find(l.nodes.begin(), l.nodes.end(), path) == l.nodes.end()) l.nodes.push_back(path);
    }
    for (auto [name, into] :
         {std::pair{"VELORIN_SIM_I2C_DENIED", &l.denied}, std::pair{"VELORIN_SIM_NOT_I2C", &l.not_i2c}}) {
        const char* value = std::getenv(name);
        const std::string list(value != nullptr ? value : "");
        std::size_t start = 0;
        while (start < list.size()) {
            const std::size_t comma = std::min(list.find(',', start), list.size());
            if (comma > start) {
                into->push_back(list.substr(start, comma - start));
                l.nodes.push_back(into->back());
            }
            start = comma + 1;
        }
    }
    const char* g = std::getenv("VELORIN_SIM_GPIO");
    const bool gpio = g != nullptr && std::strcmp(g, "1") == 0;
    sim::gpio().setEnabled(gpio);
    announce(buses, settings.motion && !buses.empty(), gpio);
}

}  // namespace

}  // namespace velorin::sim::preload
