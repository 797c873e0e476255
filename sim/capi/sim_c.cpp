/*
 * Lets C code set up and drive simulated chips, and the buses, serial lines and GPIO pins around
 * them, through opaque handles. A chip handle comes from adding a chip to an I2C path, finding one
 * there or making one on its own, and can then be given to the calls that start a motion or a UART
 * server. Arguments are range-checked where a call has a stated range, then narrowed and forwarded
 * to the C++ object. Failure is reported as -1 or a null pointer. Each handle is freed by its own
 * release or stop call, and the GPIO calls need none because they work on one shared object.
 */
#include "sim/capi/sim_c.h"

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>

#include "sim/chip/chip.hpp"
#include "sim/chip/motion.hpp"
#include "sim/fronts/gpio.hpp"
#include "sim/fronts/i2c_bus.hpp"
#include "sim/fronts/uart.hpp"
#include "sim/vfs/vfs.hpp"

namespace sim = velorin::sim;

// The C names of the outputs are the registers' own.
static_assert(VELORIN_SIM_ACCEL == sim::regs::ACC_DATA_X_LSB && VELORIN_SIM_MAG == sim::regs::MAG_DATA_X_LSB &&
              VELORIN_SIM_GYRO == sim::regs::GYR_DATA_X_LSB && VELORIN_SIM_EULER == sim::regs::EUL_HEADING_LSB &&
              VELORIN_SIM_LINEAR_ACCEL == sim::regs::LIA_DATA_X_LSB && VELORIN_SIM_GRAVITY == sim::regs::GRV_DATA_X_LSB);

// Holds a share of the chip, not the chip itself. Several handles may refer to the same chip, and
// a bus, motion or UART server given the pointer can keep it alive after the handle is gone.
struct velorin_sim_chip {
    std::shared_ptr<sim::Chip> chip;
};

// Sole owner of the server: deleting the handle destroys it.
struct velorin_sim_uart {
    std::unique_ptr<sim::UartServer> server;
};

struct velorin_sim_motion {
    std::unique_ptr<sim::Motion> motion;
};

namespace {

// Common guard of the int-returning chip calls: a null or empty handle gives -1, otherwise the
// result of f is passed on. f must return an int, so calls with long long or pointer results make
// the same check themselves.
template <typename F>
int withChip(velorin_sim_chip* handle, F f) {
    if (handle == nullptr || !handle->chip) return -1;
    return f(*handle->chip);
}

// Checked before narrowing, since the cast would wrap: 32768 would arrive as -32768.
bool fitsInt16(int v) {
    return v >= -32768 && v <= 32767;
}

}  // namespace

extern "C" {

int velorin_sim_preload_active(void) {
    return sim::preloadActive() ? 1 : 0;
}

// I2C addresses have seven bits. The test comes before the cast to a byte, which would otherwise
// turn 0x128 into a valid-looking 0x28. The boot time is set before the chip goes on the bus, so
// it is in force from the first access.
velorin_sim_chip* velorin_sim_i2c_add_at(const char* path, unsigned address, unsigned boot_ms) {
    if (path == nullptr || address > 0x7F) return nullptr;
    auto chip = std::make_shared<sim::Chip>();
    chip->setBootTime(std::chrono::milliseconds(boot_ms));
    sim::addI2cBus(path, chip, static_cast<std::uint8_t>(address));
    return new (std::nothrow) velorin_sim_chip{chip};
}

velorin_sim_chip* velorin_sim_i2c_add(const char* path, unsigned boot_ms) {
    return velorin_sim_i2c_add_at(path, sim::DEFAULT_I2C_ADDRESS, boot_ms);
}

// Zero means that the bus exists with no file open; -1 means a null path or no bus there.
int velorin_sim_i2c_open_files(const char* path) {
    auto bus = path != nullptr ? sim::findI2cBus(path) : nullptr;
    return bus ? bus->openFiles() : -1;
}

// Makes a further handle to a chip already on a bus. It has to be released like the first one, and
// changes made through either are seen through both.
velorin_sim_chip* velorin_sim_i2c_find(const char* path, unsigned address) {
    if (path == nullptr || address > 0x7F) return nullptr;
    auto bus = sim::findI2cBus(path);
    auto chip = bus ? bus->chip(static_cast<std::uint8_t>(address)) : nullptr;
    return chip ? new (std::nothrow) velorin_sim_chip{chip} : nullptr;
}

int velorin_sim_i2c_remove(const char* path) {
    return path != nullptr && sim::removeI2cBus(path) ? 0 : -1;
}

// This chip is on no I2C bus; it can be used directly or given to velorin_sim_uart_start.
velorin_sim_chip* velorin_sim_chip_new(unsigned boot_ms) {
    auto chip = std::make_shared<sim::Chip>();
    chip->setBootTime(std::chrono::milliseconds(boot_ms));
    return new (std::nothrow) velorin_sim_chip{chip};
}

// Drops this handle's share only; the chip goes when its last holder does. Null is accepted, as
// delete ignores it.
void velorin_sim_chip_release(velorin_sim_chip* chip) {
    delete chip;
}

// Wide arguments are refused, not cut down: a value of 0x100 would otherwise be stored as 0. This
// sets the register directly, whereas velorin_sim_chip_bus_write goes through bus writes.
int velorin_sim_chip_set_register(velorin_sim_chip* chip, unsigned page, unsigned reg, unsigned value) {
    if (page > 1 || reg > 0x7F || value > 0xFF) return -1;
    return withChip(chip, [&](sim::Chip& c) {
        c.setRegister(static_cast<std::uint8_t>(page), static_cast<std::uint8_t>(reg), static_cast<std::uint8_t>(value));
        return 0;
    });
}

// A register reads as 0..255, so -1 cannot be mistaken for a value.
int velorin_sim_chip_get_register(velorin_sim_chip* chip, unsigned page, unsigned reg) {
    if (page > 1 || reg > 0x7F) return -1;
    return withChip(chip, [&](sim::Chip& c) {
        return static_cast<int>(c.getRegister(static_cast<std::uint8_t>(page), static_cast<std::uint8_t>(reg)));
    });
}

// No length is passed along, so the caller has to supply the complete output block.
int velorin_sim_chip_set_output_block(velorin_sim_chip* chip, const unsigned char* block) {
    if (block == nullptr) return -1;
    return withChip(chip, [&](sim::Chip& c) {
        c.setOutputBlock(block);
        return 0;
    });
}

// first_reg must be exactly the first register of one of the six vector outputs; an address inside
// a block is refused. Nothing is written unless all three components fit.
int velorin_sim_chip_set_vector(velorin_sim_chip* chip, unsigned first_reg, int a, int b, int c) {
    bool known = false;
    for (auto output : {sim::Output::Accel, sim::Output::Mag, sim::Output::Gyro, sim::Output::Euler,
                        sim::Output::LinearAccel, sim::Output::Gravity})
        known = known || first_reg == static_cast<unsigned>(output);
    if (!known || !fitsInt16(a) || !fitsInt16(b) || !fitsInt16(c)) return -1;
    // Named ch because c is already the third component.
    return withChip(chip, [&](sim::Chip& ch) {
        ch.setVector(static_cast<sim::Output>(first_reg), static_cast<std::int16_t>(a), static_cast<std::int16_t>(b),
                     static_cast<std::int16_t>(c));
        return 0;
    });
}

int velorin_sim_chip_set_quaternion(velorin_sim_chip* chip, int w, int x, int y, int z) {
    if (!fitsInt16(w) || !fitsInt16(x) || !fitsInt16(y) || !fitsInt16(z)) return -1;
    return withChip(chip, [&](sim::Chip& c) {
        c.setQuaternion(static_cast<std::int16_t>(w), static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                        static_cast<std::int16_t>(z));
        return 0;
    });
}

// The range of a signed byte: 127 is accepted, 128 is refused and does not wrap to -128.
int velorin_sim_chip_set_temperature(velorin_sim_chip* chip, int celsius) {
    if (celsius < -128 || celsius > 127) return -1;
    return withChip(chip, [&](sim::Chip& c) {
        c.setTemperature(static_cast<std::int8_t>(celsius));
        return 0;
    });
}

int velorin_sim_chip_set_sample_clock(velorin_sim_chip* chip, double frequency_error, unsigned jitter_us,
                                      unsigned seed) {
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // too. Both limits are excluded.
    if (!(frequency_error > -0.5 && frequency_error < 0.5)) return -1;
    return withChip(chip, [&](sim::Chip& c) {
        c.setSampleClock({frequency_error, std::chrono::microseconds(jitter_us), seed});
        return 0;
    });
}

// Checks the handle itself because withChip returns an int, which could cut off a large count.
long long velorin_sim_chip_samples_produced(velorin_sim_chip* chip) {
    if (chip == nullptr || !chip->chip) return -1;
    return static_cast<long long>(chip->chip->samplesProduced());
}

long long velorin_sim_chip_production_time(velorin_sim_chip* chip, unsigned long long index) {
    if (chip == nullptr || !chip->chip) return -1;
    const auto t = chip->chip->productionTime(index);
    // No time is known for this index, which the caller sees as -1. Otherwise the result is in
    // nanoseconds since the epoch of the chip's clock.
    if (!t) return -1;
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count();
}

// Probabilities 0 and 1 are both allowed and NaN is not. bit may be 0..7 or -1.
int velorin_sim_chip_set_read_bit_flips(velorin_sim_chip* chip, double probability, int bit, unsigned seed) {
    if (!(probability >= 0.0 && probability <= 1.0) || bit < -1 || bit > 7) return -1;
    return withChip(chip, [&](sim::Chip& c) {
        c.setReadBitFlips(probability, bit, seed);
        return 0;
    });
}

long long velorin_sim_chip_corrupted_reads(velorin_sim_chip* chip) {
    if (chip == nullptr || !chip->chip) return -1;
    return static_cast<long long>(chip->chip->counters().corrupted_reads);
}

velorin_sim_motion* velorin_sim_motion_start(velorin_sim_chip* chip, unsigned seed) {
    if (chip == nullptr || !chip->chip) return nullptr;
    // An exception must not travel into C code, so any failure to build or start becomes a null
    // handle. That is also why plain new is enough here.
    try {
        sim::MotionSettings settings;
        settings.seed = seed;
        auto motion = std::make_unique<sim::Motion>(chip->chip, settings);
        motion->start();
        return new velorin_sim_motion{std::move(motion)};
    } catch (...) {
        return nullptr;
    }
}

int velorin_sim_motion_set_still(velorin_sim_motion* motion, int still) {
    if (motion == nullptr) return -1;
    motion->motion->setStill(still != 0);
    return 0;
}

// Deleting the handle destroys the Motion it owns. Null does nothing.
void velorin_sim_motion_stop(velorin_sim_motion* motion) {
    delete motion;
}

int velorin_sim_chip_set_calib_stat(velorin_sim_chip* chip, unsigned value) {
    if (value > 0xFF) return -1;
    return withChip(chip, [&](sim::Chip& c) {
        c.setCalibStat(static_cast<std::uint8_t>(value));
        return 0;
    });
}

int velorin_sim_chip_set_identity(velorin_sim_chip* chip, unsigned chip_id) {
    if (chip_id > 0xFF) return -1;
    return withChip(chip, [&](sim::Chip& c) {
        c.setIdentity(static_cast<std::uint8_t>(chip_id));
        return 0;
    });
}

// As with the other on/off arguments here, any non-zero value counts as true.
int velorin_sim_chip_set_present(velorin_sim_chip* chip, int present) {
    return withChip(chip, [&](sim::Chip& c) {
        c.setPresent(present != 0);
        return 0;
    });
}

int velorin_sim_chip_fail_next(velorin_sim_chip* chip, unsigned n) {
    return withChip(chip, [&](sim::Chip& c) {
        c.failNext(n);
        return 0;
    });
}

int velorin_sim_chip_set_never_boot_after_reset(velorin_sim_chip* chip, int never) {
    return withChip(chip, [&](sim::Chip& c) {
        c.setNeverBootAfterReset(never != 0);
        return 0;
    });
}

int velorin_sim_chip_mode(velorin_sim_chip* chip) {
    return withChip(chip, [](sim::Chip& c) { return static_cast<int>(c.mode()); });
}

int velorin_sim_chip_reset_count(velorin_sim_chip* chip) {
    return withChip(chip, [](sim::Chip& c) { return static_cast<int>(c.resetCount()); });
}

// Compare the result with 1: the -1 for a bad handle also counts as true in a C condition.
int velorin_sim_chip_external_crystal(velorin_sim_chip* chip) {
    return withChip(chip, [](sim::Chip& c) { return c.externalCrystal() ? 1 : 0; });
}

// out must have room for five values, as the 5 in the parameter is not enforced by the language.
// The order of the slots is part of the interface. Corrupted reads are not among them and have
// their own call.
int velorin_sim_chip_counters(velorin_sim_chip* chip, unsigned long long out[5]) {
    if (out == nullptr) return -1;
    return withChip(chip, [&](sim::Chip& c) {
        // One copy is taken first, so all five numbers belong to the same moment.
        const sim::Counters k = c.counters();
        out[0] = k.transactions;
        out[1] = k.failed;
        out[2] = k.bytes_read;
        out[3] = k.bytes_written;
        out[4] = k.i2c_bits;
        return 0;
    });
}

int velorin_sim_chip_reset_counters(velorin_sim_chip* chip) {
    return withChip(chip, [](sim::Chip& c) {
        c.resetCounters();
        return 0;
    });
}

int velorin_sim_chip_set_log_enabled(velorin_sim_chip* chip, int enabled) {
    return withChip(chip, [&](sim::Chip& c) {
        c.setLogEnabled(enabled != 0);
        return 0;
    });
}

int velorin_sim_chip_set_i2c_wire_time(velorin_sim_chip* chip, unsigned clock_hz, unsigned stretch_ns) {
    return withChip(chip, [&](sim::Chip& c) {
        c.setI2cWireTime(clock_hz, std::chrono::nanoseconds(stretch_ns));
        return 0;
    });
}

long velorin_sim_chip_read_times(velorin_sim_chip* chip, unsigned reg, unsigned len, long long* out, size_t max) {
    // A null out is allowed only together with max 0, where the answer is 0.
    if (chip == nullptr || !chip->chip || (out == nullptr && max > 0)) return -1;
    std::size_t n = 0;
    for (const sim::Transaction& t : chip->chip->log()) {
        // Tested before the write, so out is never overrun. With three matches and max 2 the first
        // two are stored and 2 is returned; a result equal to max can therefore mean that there
        // are more.
        if (n == max) break;
        // Counts successful reads that start at reg and have exactly len bytes. A longer burst
        // that merely covers reg is skipped.
        if (t.kind != sim::Transaction::Kind::Read || !t.ok || t.reg != reg || t.bytes.size() != len) continue;
        out[n++] = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time.time_since_epoch()).count();
    }
    return static_cast<long>(n);
}

int velorin_sim_chip_clear_log(velorin_sim_chip* chip) {
    return withChip(chip, [](sim::Chip& c) {
        c.clearLog();
        return 0;
    });
}

// The server shares ownership of the chip, so the chip handle may be released first. Exceptions
// become null, as in velorin_sim_motion_start.
velorin_sim_uart* velorin_sim_uart_start(velorin_sim_chip* chip) {
    if (chip == nullptr || !chip->chip) return nullptr;
    try {
        return new velorin_sim_uart{std::make_unique<sim::UartServer>(chip->chip)};
    } catch (...) {
        return nullptr;
    }
}

const char* velorin_sim_uart_path(const velorin_sim_uart* uart) {
    return uart != nullptr ? uart->server->slavePath().c_str() : nullptr;
}

int velorin_sim_uart_set_ack_reset(velorin_sim_uart* uart, int ack) {
    if (uart == nullptr) return -1;
    uart->server->setAckReset(ack != 0);
    return 0;
}

long velorin_sim_uart_baud(const velorin_sim_uart* uart) {
    if (uart == nullptr || !uart->server) return -1;
    // The speed is a termios constant, not a number of bits per second, so it has to be
    // translated. A rate outside these five gives 0, while -1 means there is no server.
    switch (uart->server->outputSpeed()) {
    case B9600: return 9600;
    case B19200: return 19200;
    case B38400: return 38400;
    case B57600: return 57600;
    case B115200: return 115200;
    default: return 0;
    }
}

int velorin_sim_uart_set_wire_baud(velorin_sim_uart* uart, unsigned baud) {
    if (uart == nullptr) return -1;
    uart->server->setWireBaud(baud);
    return 0;
}

// Takes the same ranges as velorin_sim_chip_set_read_bit_flips, but acts on the serial line, not
// on the chip.
int velorin_sim_uart_set_line_corruption(velorin_sim_uart* uart, double probability, int bit, unsigned seed) {
    if (uart == nullptr || !uart->server || !(probability >= 0.0 && probability <= 1.0) || bit < -1 || bit > 7)
        return -1;
    uart->server->setLineCorruption(probability, bit, seed);
    return 0;
}

void velorin_sim_uart_stop(velorin_sim_uart* uart) {
    delete uart;
}

int velorin_sim_chip_sample_interrupts(velorin_sim_chip* chip, double ax, double ay, double az, double gx, double gy,
                                       double gz, double dt_s) {
    return withChip(chip, [&](sim::Chip& c) {
        c.sampleInterrupts({ax, ay, az}, {gx, gy, gz}, dt_s);
        return 0;
    });
}

int velorin_sim_chip_wire_interrupt_pin(velorin_sim_chip* chip, int pin) {
    return withChip(chip, [&](sim::Chip& c) {
        // A negative pin removes the connection by installing an empty hook.
        if (pin < 0) {
            c.setInterruptPinHook({});
            return 0;
        }
        // pin is captured by value because the hook runs after this call has returned. A rising
        // edge is delivered only when the pin asks for them; a low level sets the pin's value to
        // 0.
        c.setInterruptPinHook([pin](bool level, std::uint64_t) {
            if (level && sim::gpio().wantsRisingEdges(pin)) sim::gpio().risingEdge(pin);
            if (!level) sim::gpio().setValue(pin, 0);
        });
        return 0;
    });
}

int velorin_sim_chip_interrupt_pin(velorin_sim_chip* chip) {
    return withChip(chip, [&](sim::Chip& c) { return c.interruptPin() ? 1 : 0; });
}

int velorin_sim_chip_set_interrupts_in_fusion(velorin_sim_chip* chip, int run) {
    return withChip(chip, [&](sim::Chip& c) {
        c.setInterruptsInFusion(run != 0);
        return 0;
    });
}

// Just the low eight bits of passed_bits are kept: 0x10F acts as 0x0F.
int velorin_sim_chip_set_self_test(velorin_sim_chip* chip, unsigned passed_bits, unsigned duration_ms) {
    return withChip(chip, [&](sim::Chip& c) {
        c.setSelfTestResults(static_cast<std::uint8_t>(passed_bits));
        c.setSelfTestDuration(std::chrono::milliseconds(duration_ms));
        return 0;
    });
}

// Does what a driver on the bus would do: select the page, write the register, then return to page
// 0, where later accesses expect to be. The && stops at the first write that fails, and the call
// then returns -1.
int velorin_sim_chip_bus_write(velorin_sim_chip* chip, unsigned page, unsigned reg, unsigned value) {
    return withChip(chip, [&](sim::Chip& c) {
        const std::uint8_t selected = static_cast<std::uint8_t>(page);
        const std::uint8_t page0 = 0;
        const std::uint8_t byte = static_cast<std::uint8_t>(value);
        const bool ok = c.write(sim::regs::PAGE_ID, &selected, 1) &&
                        c.write(static_cast<std::uint8_t>(reg), &byte, 1) && c.write(sim::regs::PAGE_ID, &page0, 1);
        return ok ? 0 : -1;
    });
}

int velorin_sim_chip_inject_shake(velorin_sim_chip* chip, double x, double y, double z, unsigned ms) {
    return withChip(chip, [&](sim::Chip& c) {
        c.injectShake({x, y, z}, std::chrono::milliseconds(ms));
        return 0;
    });
}

// Acts on the same GPIO object that a wired interrupt pin drives, so edges can be produced by hand
// without a chip.
int velorin_sim_gpio_rising_edge(int pin) {
    sim::gpio().risingEdge(pin);
    return 0;
}

int velorin_sim_gpio_set_value(int pin, int value) {
    sim::gpio().setValue(pin, value);
    return 0;
}

int velorin_sim_gpio_is_exported(int pin) {
    return sim::gpio().isExported(pin) ? 1 : 0;
}

int velorin_sim_gpio_open_value_files(int pin) {
    return sim::gpio().openValueFiles(pin);
}

// Affects the shared GPIO object as a whole, not a single pin.
void velorin_sim_gpio_reset(void) {
    sim::gpio().reset();
}

}  // extern "C"
