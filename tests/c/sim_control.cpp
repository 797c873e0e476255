// The virtual chip's test controls with C linkage, for the C test program.
#include "sim_control.h"

#include <termios.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "sim/fronts/i2c_bus.hpp"
#include "sim/chip/chip.hpp"
#include "sim/fronts/gpio.hpp"
#include "sim/chip/motion.hpp"
#include "sim/fronts/uart.hpp"
#include "sim/vfs/vfs.hpp"

namespace sim = velorin::sim;

// The uart and motion members stay null for a chip of the preloaded bus nodes. Members are
// destroyed in reverse order, so motion and uart go before this handle drops its reference to the
// chip.
struct sim_chip {
    std::shared_ptr<sim::Chip> chip;
    std::unique_ptr<sim::UartServer> uart;  // for a chip behind a pseudo-terminal
    std::unique_ptr<sim::Motion> motion;    // for a clocked chip
};

namespace {

// Bus nodes named by VELORIN_SIM_I2C (separated by ':' or ','), each with its
// chip handle. Built once, on first use, on the test's main thread.
struct Buses {
    // paths[i] belongs to chips[i]. Both vectors are filled before buses() first returns and not
    // changed afterwards, so the element and string pointers handed to the C side stay valid.
    std::vector<std::string> paths;
    std::vector<sim_chip> chips;
};

Buses& buses() {
    static Buses* b = [] {
        auto* made = new Buses;
        const char* env = std::getenv("VELORIN_SIM_I2C");
        std::string list = env != nullptr ? env : "";
        std::size_t start = 0;
        // Empty names are skipped. For "a:,b" the passes find "a" at 0, nothing at 2 and "b" at 3,
        // then start becomes 5 and the loop ends. An unset variable gives one pass that adds
        // nothing.
        while (start <= list.size()) {
            std::size_t end = list.find_first_of(":,", start);
            if (end == std::string::npos) end = list.size();
            if (end > start) made->paths.push_back(list.substr(start, end - start));
            start = end + 1;
        }
        for (const std::string& path : made->paths) {
            // The shim registers these nodes when it loads; registering again
            // returns the same bus.
            made->chips.push_back(sim_chip{sim::addI2cBus(path).chip(), nullptr, nullptr});
        }
        return made;
    }();
    return *b;
}

}  // namespace

extern "C" {

// The order matters: without the shim, buses() is not called here, so this query registers no bus
// nodes.
bool sim_shim_loaded(void) { return sim::preloadActive() && !buses().paths.empty(); }

const char* sim_bus_path(int index) {
    const Buses& b = buses();
    if (index < 0 || static_cast<std::size_t>(index) >= b.paths.size()) return nullptr;
    return b.paths[static_cast<std::size_t>(index)].c_str();
}

// The path must match the text in the variable exactly. The handle stays owned by the table, so it
// must not go to sim_uart_stop or sim_clocked_bus_remove, which delete theirs.
sim_chip_t* sim_i2c_chip(const char* bus_path) {
    if (bus_path == nullptr) return nullptr;
    Buses& b = buses();
    for (std::size_t i = 0; i < b.paths.size(); ++i) {
        if (b.paths[i] == bus_path && b.chips[i].chip) return &b.chips[i];
    }
    return nullptr;
}

// Exceptions end here because the caller is C. On failure *slave_path is left as it was, since it
// is written only after the server has been built; the partly made handle is freed by its
// unique_ptr.
sim_chip_t* sim_uart_start(const char** slave_path) {
    try {
        auto made = std::make_unique<sim_chip>();
        made->chip = std::make_shared<sim::Chip>();
        made->chip->setBootTime(std::chrono::milliseconds(20));
        made->uart = std::make_unique<sim::UartServer>(made->chip);
        if (slave_path != nullptr) *slave_path = made->uart->slavePath().c_str();
        return made.release();
    } catch (...) {
        return nullptr;
    }
}

void sim_uart_stop(sim_chip_t* chip) { delete chip; }

long sim_uart_baud(sim_chip_t* c) {
    if (!c->uart) return 0;
    // The termios B constants are codes, not necessarily the baud number, hence the translation. A
    // speed outside this list reads as 0, as does a chip without a terminal.
    switch (c->uart->outputSpeed()) {
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        case B115200: return 115200;
        default: return 0;
    }
}

void sim_set_vector(sim_chip_t* c, int output, int16_t a, int16_t b, int16_t z) {
    // The number is cast unchecked, so callers must pass one of the SIM_ register constants, such
    // as SIM_ACCEL.
    c->chip->setVector(static_cast<sim::Output>(output), a, b, z);
}

void sim_set_quaternion(sim_chip_t* c, int16_t w, int16_t x, int16_t y, int16_t z) {
    c->chip->setQuaternion(w, x, y, z);
}

void sim_set_temperature(sim_chip_t* c, int8_t celsius) { c->chip->setTemperature(celsius); }

void sim_set_calib_stat(sim_chip_t* c, uint8_t value) { c->chip->setCalibStat(value); }

void sim_set_register(sim_chip_t* c, uint8_t page, uint8_t reg, uint8_t value) {
    c->chip->setRegister(page, reg, value);
}

uint8_t sim_get_register(sim_chip_t* c, uint8_t page, uint8_t reg) {
    return c->chip->getRegister(page, reg);
}

bool sim_external_crystal(sim_chip_t* c) { return c->chip->externalCrystal(); }

unsigned sim_reset_count(sim_chip_t* c) { return c->chip->resetCount(); }

void sim_fail_next(sim_chip_t* c, unsigned n) { c->chip->failNext(n); }

void sim_set_present(sim_chip_t* c, bool present) { c->chip->setPresent(present); }

sim_chip_t* sim_clocked_bus(const char* bus_path, double frequency_error) {
    if (bus_path == nullptr) return nullptr;
    auto chip = std::make_shared<sim::Chip>();
    // The chip is fully configured before it is put on the bus, so the first transaction already
    // meets the boot time and sample clock set here.
    chip->setBootTime(std::chrono::milliseconds(20));
    chip->setLogEnabled(false);
    chip->setSampleClock({frequency_error, std::chrono::microseconds(200), 1});
    sim::addI2cBus(bus_path, chip, sim::DEFAULT_I2C_ADDRESS);
    auto* handle = new sim_chip{chip, nullptr, std::make_unique<sim::Motion>(chip)};
    handle->motion->start();
    return handle;
}

void sim_clocked_bus_remove(sim_chip_t* chip, const char* bus_path) {
    // The bus node goes first, then the handle with its motion source. A null path only frees the
    // handle.
    if (bus_path != nullptr) sim::removeI2cBus(bus_path);
    delete chip;
}

long long sim_samples_produced(sim_chip_t* chip) {
    return static_cast<long long>(chip->chip->samplesProduced());
}

void sim_set_read_bit_flips(sim_chip_t* chip, double probability, int bit) {
    chip->chip->setReadBitFlips(probability, bit, 1);
}

long long sim_corrupted_reads(sim_chip_t* chip) {
    return static_cast<long long>(chip->chip->counters().corrupted_reads);
}

bool sim_gpio_exported(int pin) { return sim::gpio().isExported(pin); }

void sim_gpio_rising_edge(int pin) { sim::gpio().risingEdge(pin); }

void sim_wire_interrupt_pin(sim_chip_t* c, int pin) {
    // The pin number is captured by value because the hook outlives this call. A high level
    // becomes an edge only while the line wants rising edges; a low level is passed on regardless,
    // so the line falls again once the interrupt is cleared.
    c->chip->setInterruptPinHook([pin](bool level, std::uint64_t) {
        if (level && sim::gpio().wantsRisingEdges(pin)) sim::gpio().risingEdge(pin);
        if (!level) sim::gpio().setValue(pin, 0);
    });
}

void sim_sample_accel(sim_chip_t* c, double x, double y, double z) {
    // The rotation is zero and the time step is passed in as 0.01 s rather than measured, so ten
    // calls stand for 100 ms however fast the test makes them.
    c->chip->sampleInterrupts({x, y, z}, {0.0, 0.0, 0.0}, 0.01);
}

bool sim_interrupt_pin(sim_chip_t* c) { return c->chip->interruptPin(); }

void sim_set_self_test(sim_chip_t* c, uint8_t passed_bits, unsigned duration_ms) {
    c->chip->setSelfTestResults(passed_bits).setSelfTestDuration(std::chrono::milliseconds(duration_ms));
}

}  // extern "C"
