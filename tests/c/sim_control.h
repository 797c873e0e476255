/* Test controls of the virtual chip, for the C test program.
 *
 * The chips live in the preloaded i2c-dev/sysfs shim (one per bus node named in
 * VELORIN_SIM_I2C, at address 0x28) or behind a UART pseudo-terminal started
 * here. A sim_chip_t stands for one of them; values are chip counts, stored
 * without write side effects, as the sensor would measure them. */
#ifndef VELORIN_TESTS_C_SIM_CONTROL_H
#define VELORIN_TESTS_C_SIM_CONTROL_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sim_chip sim_chip_t;

/* First registers of the three-component outputs. */
enum {
    SIM_ACCEL = 0x08,
    SIM_MAG = 0x0E,
    SIM_GYRO = 0x14,
    SIM_EULER = 0x1A, /* register order: heading, roll, pitch */
    SIM_LINEAR_ACCEL = 0x28,
    SIM_GRAVITY = 0x2E
};

/* True when the shim is loaded and serves at least one bus node. */
bool sim_shim_loaded(void);
/* The index-th bus node served by the shim, or NULL. */
const char* sim_bus_path(int index);
/* The chip on a bus node served by the shim, or NULL. */
sim_chip_t* sim_i2c_chip(const char* bus_path);

/* A chip behind a UART pseudo-terminal; *slave_path receives the terminal the
 * driver opens. NULL when it cannot be started. */
sim_chip_t* sim_uart_start(const char** slave_path);
void sim_uart_stop(sim_chip_t* chip);
/* The line speed the driver set on the terminal, in baud (0 when unknown). */
long sim_uart_baud(sim_chip_t* chip);

void sim_set_vector(sim_chip_t* chip, int output, int16_t a, int16_t b, int16_t c);
void sim_set_quaternion(sim_chip_t* chip, int16_t w, int16_t x, int16_t y, int16_t z);
void sim_set_temperature(sim_chip_t* chip, int8_t celsius);
void sim_set_calib_stat(sim_chip_t* chip, uint8_t value);
void sim_set_register(sim_chip_t* chip, uint8_t page, uint8_t reg, uint8_t value);
uint8_t sim_get_register(sim_chip_t* chip, uint8_t page, uint8_t reg);
bool sim_external_crystal(sim_chip_t* chip);
unsigned sim_reset_count(sim_chip_t* chip);

/* Faults: the next n answered transactions fail; an absent chip answers
 * nothing. */
void sim_fail_next(sim_chip_t* chip, unsigned n);
void sim_set_present(sim_chip_t* chip, bool present);

/* A fresh chip on a new bus node at 0x28 with its own output clock (relative
 * frequency error, 200 us jitter) and a moving sensor driving its outputs;
 * NULL when it cannot be made. Removed with sim_clocked_bus_remove. */
sim_chip_t* sim_clocked_bus(const char* bus_path, double frequency_error);
void sim_clocked_bus_remove(sim_chip_t* chip, const char* bus_path);
/* Samples the chip's clock has produced. */
long long sim_samples_produced(sim_chip_t* chip);
/* Bit flips in I2C reads: probability per read, bit 0..7 or -1 for any. */
void sim_set_read_bit_flips(sim_chip_t* chip, double probability, int bit);
long long sim_corrupted_reads(sim_chip_t* chip);
/* Interrupts: wires the chip's INT pin to a sysfs GPIO line (one rising edge
 * per latched interrupt, low again after RST_INT), feeds the interrupt engine
 * one accelerometer sample (m/s², 10 ms after the previous one), and reads
 * the pin. */
void sim_wire_interrupt_pin(sim_chip_t* chip, int pin);
void sim_sample_accel(sim_chip_t* chip, double x, double y, double z);
bool sim_interrupt_pin(sim_chip_t* chip);
/* Parts whose self-tests pass (ST_RESULT bits) and the built-in test's time. */
void sim_set_self_test(sim_chip_t* chip, uint8_t passed_bits, unsigned duration_ms);

/* Sysfs GPIO lines served by the shim. */
bool sim_gpio_exported(int pin);
/* Drives the line low then high: one rising edge. */
void sim_gpio_rising_edge(int pin);

#ifdef __cplusplus
}
#endif

#endif
