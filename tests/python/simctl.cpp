// A flat C face of the virtual chip for the Python tests (loaded with ctypes
// into a process that runs with the preload shim). Every chip function takes
// the bus node path; it returns -1 when no chip sits at 0x28 on that node.
#include <cstdint>
#include <memory>
#include <string>

#include "sim/bus.hpp"
#include "sim/chip.hpp"
#include "sim/gpio.hpp"
#include "sim/vfs.hpp"

namespace {

using velorin::sim::Chip;

// Gives null for an unregistered node, which callers turn into -1. The returned shared pointer
// keeps the chip alive for the rest of the call, even if the node is removed meanwhile.
std::shared_ptr<Chip> chipAt(const char* bus_path) {
    auto bus = velorin::sim::findI2cBus(bus_path);
    return bus ? bus->chip() : nullptr;
}

}  // namespace

// C linkage keeps the names unmangled so that ctypes can look them up, and default visibility
// exports them even in a build that hides symbols.
#define SIMCTL_API extern "C" __attribute__((visibility("default")))

SIMCTL_API int simctl_preload_active() { return velorin::sim::preloadActive() ? 1 : 0; }

/// Puts a fresh chip at the address of the node, registering the node if new.
SIMCTL_API int simctl_add_chip(const char* bus_path, int address, int boot_ms) {
    auto chip = std::make_shared<Chip>();
    chip->setBootTime(std::chrono::milliseconds(boot_ms));
    velorin::sim::addI2cBus(bus_path, chip, static_cast<std::uint8_t>(address));
    return 0;
}

// Asks only whether the node is registered; a chip switched off through simctl_set_present does
// not change the lookup.
SIMCTL_API int simctl_has_bus(const char* bus_path) {
    return velorin::sim::findI2cBus(bus_path) ? 1 : 0;
}

SIMCTL_API int simctl_remove_bus(const char* bus_path) {
    return velorin::sim::removeI2cBus(bus_path) ? 0 : -1;
}

// 0 means a known node with nothing open, -1 an unknown node.
SIMCTL_API int simctl_open_files(const char* bus_path) {
    auto bus = velorin::sim::findI2cBus(bus_path);
    return bus ? bus->openFiles() : -1;
}

SIMCTL_API int simctl_set_present(const char* bus_path, int present) {
    auto chip = chipAt(bus_path);
    if (!chip) return -1;
    chip->setPresent(present != 0);
    return 0;
}

// The values are raw register counts, not physical units: an acceleration count of 981 decodes to
// 9.81 at 0.01 per count. Each is narrowed to 16 bits, so 40000 becomes -25536, and first_reg is
// cast to an output without a check.
SIMCTL_API int simctl_set_vector(const char* bus_path, int first_reg, int a, int b, int c) {
    auto chip = chipAt(bus_path);
    if (!chip) return -1;
    chip->setVector(static_cast<velorin::sim::Output>(first_reg), static_cast<std::int16_t>(a),
                    static_cast<std::int16_t>(b), static_cast<std::int16_t>(c));
    return 0;
}

// Counts at 16384 per unit, so the identity rotation is 16384, 0, 0, 0.
SIMCTL_API int simctl_set_quaternion(const char* bus_path, int w, int x, int y, int z) {
    auto chip = chipAt(bus_path);
    if (!chip) return -1;
    chip->setQuaternion(static_cast<std::int16_t>(w), static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), static_cast<std::int16_t>(z));
    return 0;
}

// Whole degrees narrowed to a signed byte: 200 would become -56.
SIMCTL_API int simctl_set_temperature(const char* bus_path, int celsius) {
    auto chip = chipAt(bus_path);
    if (!chip) return -1;
    chip->setTemperature(static_cast<std::int8_t>(celsius));
    return 0;
}

// Two bits per level, from the top: system, gyroscope, accelerometer, magnetometer. 0xE4 therefore
// sets 3, 2, 1, 0.
SIMCTL_API int simctl_set_calib_stat(const char* bus_path, int value) {
    auto chip = chipAt(bus_path);
    if (!chip) return -1;
    chip->setCalibStat(static_cast<std::uint8_t>(value));
    return 0;
}

// Page and register are cut to their low byte, so register 0x108 reads 0x08.
SIMCTL_API int simctl_get_register(const char* bus_path, int page, int reg) {
    auto chip = chipAt(bus_path);
    if (!chip) return -1;
    return chip->getRegister(static_cast<std::uint8_t>(page), static_cast<std::uint8_t>(reg));
}

SIMCTL_API int simctl_set_register(const char* bus_path, int page, int reg, int value) {
    auto chip = chipAt(bus_path);
    if (!chip) return -1;
    chip->setRegister(static_cast<std::uint8_t>(page), static_cast<std::uint8_t>(reg),
                      static_cast<std::uint8_t>(value));
    return 0;
}

SIMCTL_API int simctl_mode(const char* bus_path) {
    auto chip = chipAt(bus_path);
    return chip ? chip->mode() : -1;
}

// Compare the result with 1 rather than testing its truth, since the -1 for a missing chip also
// counts as true in Python.
SIMCTL_API int simctl_external_crystal(const char* bus_path) {
    auto chip = chipAt(bus_path);
    return chip ? (chip->externalCrystal() ? 1 : 0) : -1;
}

SIMCTL_API int simctl_reset_count(const char* bus_path) {
    auto chip = chipAt(bus_path);
    return chip ? static_cast<int>(chip->resetCount()) : -1;
}

// The GPIO calls go by pin number alone and need no bus node or chip.
SIMCTL_API int simctl_gpio_rising_edge(int pin) {
    velorin::sim::gpio().risingEdge(pin);
    return 0;
}

SIMCTL_API int simctl_gpio_exported(int pin) {
    return velorin::sim::gpio().isExported(pin) ? 1 : 0;
}

SIMCTL_API int simctl_gpio_open_value_files(int pin) {
    return velorin::sim::gpio().openValueFiles(pin);
}
