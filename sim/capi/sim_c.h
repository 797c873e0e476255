/* Flat C interface to the virtual chip, for programs that cannot use the C++
 * one (a Python test through ctypes, a C test program). Load
 * libvelorin_sim.so (already in the process when the preload shim is) and
 * call these. Handles are owned by the caller and released with the matching
 * release/stop call. Functions returning int give -1 on a bad argument. */
#ifndef VELORIN_SIM_C_H
#define VELORIN_SIM_C_H

#include <stddef.h>

#define VELORIN_SIM_C_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* First registers of the three-component outputs (velorin_sim_chip_set_vector). */
enum {
    VELORIN_SIM_ACCEL = 0x08,
    VELORIN_SIM_MAG = 0x0E,
    VELORIN_SIM_GYRO = 0x14,
    VELORIN_SIM_EULER = 0x1A, /* register order: heading, roll, pitch */
    VELORIN_SIM_LINEAR_ACCEL = 0x28,
    VELORIN_SIM_GRAVITY = 0x2E
};

typedef struct velorin_sim_chip velorin_sim_chip;
typedef struct velorin_sim_uart velorin_sim_uart;
typedef struct velorin_sim_motion velorin_sim_motion;

VELORIN_SIM_C_API int velorin_sim_preload_active(void);

/* A bus node with a fresh chip at 0x28 (boot_ms after a reset); the chip. */
VELORIN_SIM_C_API velorin_sim_chip* velorin_sim_i2c_add(const char* path, unsigned boot_ms);
/* As velorin_sim_i2c_add, at another address (0..0x7F) of the node. */
VELORIN_SIM_C_API velorin_sim_chip* velorin_sim_i2c_add_at(const char* path, unsigned address, unsigned boot_ms);
/* Descriptors open on a registered node, or -1 when there is no such node. */
VELORIN_SIM_C_API int velorin_sim_i2c_open_files(const char* path);
/* The chip at an address of a registered node, or NULL. */
VELORIN_SIM_C_API velorin_sim_chip* velorin_sim_i2c_find(const char* path, unsigned address);
VELORIN_SIM_C_API int velorin_sim_i2c_remove(const char* path);
/* A chip on no bus (for the UART server). */
VELORIN_SIM_C_API velorin_sim_chip* velorin_sim_chip_new(unsigned boot_ms);
VELORIN_SIM_C_API void velorin_sim_chip_release(velorin_sim_chip* chip);

VELORIN_SIM_C_API int velorin_sim_chip_set_register(velorin_sim_chip* chip, unsigned page, unsigned reg, unsigned value);
VELORIN_SIM_C_API int velorin_sim_chip_get_register(velorin_sim_chip* chip, unsigned page, unsigned reg);
/* 45 bytes for the output registers 0x08..0x34. */
VELORIN_SIM_C_API int velorin_sim_chip_set_output_block(velorin_sim_chip* chip, const unsigned char* block);
/* One 3-axis output by its first register (VELORIN_SIM_ACCEL ...), in counts
 * from -32768 to 32767. */
VELORIN_SIM_C_API int velorin_sim_chip_set_vector(velorin_sim_chip* chip, unsigned first_reg, int a, int b, int c);
VELORIN_SIM_C_API int velorin_sim_chip_set_quaternion(velorin_sim_chip* chip, int w, int x, int y, int z);
VELORIN_SIM_C_API int velorin_sim_chip_set_temperature(velorin_sim_chip* chip, int celsius);
VELORIN_SIM_C_API int velorin_sim_chip_set_calib_stat(velorin_sim_chip* chip, unsigned value);
VELORIN_SIM_C_API int velorin_sim_chip_set_identity(velorin_sim_chip* chip, unsigned chip_id);
VELORIN_SIM_C_API int velorin_sim_chip_set_present(velorin_sim_chip* chip, int present);
VELORIN_SIM_C_API int velorin_sim_chip_fail_next(velorin_sim_chip* chip, unsigned n);
VELORIN_SIM_C_API int velorin_sim_chip_set_never_boot_after_reset(velorin_sim_chip* chip, int never);
VELORIN_SIM_C_API int velorin_sim_chip_mode(velorin_sim_chip* chip);
VELORIN_SIM_C_API int velorin_sim_chip_reset_count(velorin_sim_chip* chip);
VELORIN_SIM_C_API int velorin_sim_chip_external_crystal(velorin_sim_chip* chip);
/* Traffic since creation or the last reset: out[0] transactions, out[1]
 * failed, out[2] bytes read, out[3] bytes written, out[4] I2C bit times. */
VELORIN_SIM_C_API int velorin_sim_chip_counters(velorin_sim_chip* chip, unsigned long long out[5]);
VELORIN_SIM_C_API int velorin_sim_chip_reset_counters(velorin_sim_chip* chip);
/* 0 turns the transaction log off (nothing kept, nothing allocated). */
VELORIN_SIM_C_API int velorin_sim_chip_set_log_enabled(velorin_sim_chip* chip, int enabled);
/* Each transaction takes its I2C wire time at clock_hz (0: off), plus
 * stretch_ns of clock stretching per data byte. */
VELORIN_SIM_C_API int velorin_sim_chip_set_i2c_wire_time(velorin_sim_chip* chip, unsigned clock_hz,
                                                         unsigned stretch_ns);
/* Start times (monotonic clock, ns) of the logged reads of len bytes from
 * reg, oldest first; fills at most max, returns how many were filled. */
VELORIN_SIM_C_API long velorin_sim_chip_read_times(velorin_sim_chip* chip, unsigned reg, unsigned len,
                                                   long long* out, size_t max);
VELORIN_SIM_C_API int velorin_sim_chip_clear_log(velorin_sim_chip* chip);

/* The chip's own output clock: frequency_error (+0.03 runs 3% fast) and a
 * jitter of up to jitter_us either way per sample; from now on the outputs
 * change only at its instants. */
VELORIN_SIM_C_API int velorin_sim_chip_set_sample_clock(velorin_sim_chip* chip, double frequency_error,
                                                        unsigned jitter_us, unsigned seed);
/* Samples the chip produced since its clock was set. */
VELORIN_SIM_C_API long long velorin_sim_chip_samples_produced(velorin_sim_chip* chip);
/* Production time (monotonic clock, ns) of a sample of the current mode, or -1. */
VELORIN_SIM_C_API long long velorin_sim_chip_production_time(velorin_sim_chip* chip, unsigned long long index);
/* Bit flips on the I2C wire: probability per read, bit 0..7 or -1 for any. */
VELORIN_SIM_C_API int velorin_sim_chip_set_read_bit_flips(velorin_sim_chip* chip, double probability, int bit,
                                                          unsigned seed);
/* Reads a bit flip changed so far. */
VELORIN_SIM_C_API long long velorin_sim_chip_corrupted_reads(velorin_sim_chip* chip);

/* A moving sensor driving the chip's outputs (seeded trajectory); still
 * makes its samples repeat byte for byte. */
VELORIN_SIM_C_API velorin_sim_motion* velorin_sim_motion_start(velorin_sim_chip* chip, unsigned seed);
VELORIN_SIM_C_API int velorin_sim_motion_set_still(velorin_sim_motion* motion, int still);
VELORIN_SIM_C_API void velorin_sim_motion_stop(velorin_sim_motion* motion);
/* Interrupts. One sensor sample for the interrupt engine (accel m/s², gyro
 * dps, dt_s since the previous sample). */
VELORIN_SIM_C_API int velorin_sim_chip_sample_interrupts(velorin_sim_chip* chip, double ax, double ay, double az,
                                                         double gx, double gy, double gz, double dt_s);
/* The chip's INT pin drives sysfs GPIO line pin (when exported): one rising
 * edge per latched interrupt, low after RST_INT. A negative pin unwires it. */
VELORIN_SIM_C_API int velorin_sim_chip_wire_interrupt_pin(velorin_sim_chip* chip, int pin);
/* The INT pin's level (0 or 1). */
VELORIN_SIM_C_API int velorin_sim_chip_interrupt_pin(velorin_sim_chip* chip);
VELORIN_SIM_C_API int velorin_sim_chip_set_interrupts_in_fusion(velorin_sim_chip* chip, int run);
/* Parts whose self-tests pass (ST_RESULT bits) and the built-in test's time. */
VELORIN_SIM_C_API int velorin_sim_chip_set_self_test(velorin_sim_chip* chip, unsigned passed_bits, unsigned duration_ms);
/* A one-byte write over the bus, with its side effects, as another program on
 * the bus makes it: page selected, the byte written, page 0 selected again.
 * 0, or -1 when the chip did not answer. */
VELORIN_SIM_C_API int velorin_sim_chip_bus_write(velorin_sim_chip* chip, unsigned page, unsigned reg, unsigned value);
/* Adds this acceleration (m/s²) to what the engine sees for ms milliseconds. */
VELORIN_SIM_C_API int velorin_sim_chip_inject_shake(velorin_sim_chip* chip, double x, double y, double z,
                                                    unsigned ms);

/* A UART server for the chip; velorin_sim_uart_path is the serial port. */
VELORIN_SIM_C_API velorin_sim_uart* velorin_sim_uart_start(velorin_sim_chip* chip);
VELORIN_SIM_C_API const char* velorin_sim_uart_path(const velorin_sim_uart* uart);
VELORIN_SIM_C_API int velorin_sim_uart_set_ack_reset(velorin_sim_uart* uart, int ack);
/* The line speed the driver set on the serial port, in baud (0 when it is
 * none of 9600, 19200, 38400, 57600, 115200; -1 for a bad argument). */
VELORIN_SIM_C_API long velorin_sim_uart_baud(const velorin_sim_uart* uart);
/* Replies take the wire time of a line at this baud (0: off). */
VELORIN_SIM_C_API int velorin_sim_uart_set_wire_baud(velorin_sim_uart* uart, unsigned baud);
/* Noise on the line: a bit flipped in a reply with this probability. */
VELORIN_SIM_C_API int velorin_sim_uart_set_line_corruption(velorin_sim_uart* uart, double probability, int bit,
                                                           unsigned seed);
VELORIN_SIM_C_API void velorin_sim_uart_stop(velorin_sim_uart* uart);

VELORIN_SIM_C_API int velorin_sim_gpio_rising_edge(int pin);
VELORIN_SIM_C_API int velorin_sim_gpio_set_value(int pin, int value);
VELORIN_SIM_C_API int velorin_sim_gpio_is_exported(int pin);
VELORIN_SIM_C_API int velorin_sim_gpio_open_value_files(int pin);
VELORIN_SIM_C_API void velorin_sim_gpio_reset(void);

/* Under `velorin sim` (VELORIN_SIM_SOCKET set), every process shares the chip
 * its server keeps. A power loss of the chip on a bus node (NULL or "" for
 * every node): configuration and offsets are lost, then it boots. 0, or -1
 * with errno set (no server reachable: ENOENT; no such node: ENOENT too). */
VELORIN_SIM_C_API int velorin_sim_shared_power_cycle(const char* path);

#ifdef __cplusplus
}
#endif

#endif
