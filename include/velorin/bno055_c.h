/**
 * @file
 * velorin C interface: drives a BNO055 through an opaque handle.
 *
 * Usable from C99 and C++. Every function accepts a null handle and null
 * pointer arguments without harm and then returns its failure result (false,
 * 0, or nothing). No function lets an error escape other than through its
 * result.
 *
 * Units are those of the driver: acceleration, linear acceleration and gravity
 * in m/s^2, magnetic field in uT, angular rate in rad/s, Euler angles in
 * radians (x roll, y pitch, z heading), temperature in whole degrees Celsius.
 *
 * Threading: calls on one handle may come from several threads; each bus
 * transfer is serialised by the device. Start, stop and destroy are to be
 * called from one controlling thread.
 */
#ifndef VELORIN_BNO055_C_H
#define VELORIN_BNO055_C_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define VELORIN_C_API
#else
/** Marks the names the shared library exports. */
#define VELORIN_C_API __attribute__((visibility("default")))
#endif

/* For C++ callers: no function of this interface throws. */
#ifdef __cplusplus
#define VELORIN_C_NOEXCEPT noexcept
#else
/** noexcept for C++ callers. */
#define VELORIN_C_NOEXCEPT
#endif

/** @name Version of this header
 * The same numbers are in <velorin/bno055.hpp>; bno055_version() gives the
 * version of the library a program runs with.
 * @{ */
#ifndef VELORIN_VERSION_MAJOR
/** Major version. */
#define VELORIN_VERSION_MAJOR 0
/** Minor version. */
#define VELORIN_VERSION_MINOR 1
/** Patch version. */
#define VELORIN_VERSION_PATCH 0
#endif
/** @} */

#ifdef __cplusplus
extern "C" {
#endif

/** One sensor. Created by bno055_create_i2c or bno055_create_uart, owned by
 * the caller until bno055_destroy. */
typedef struct bno055 bno055_t;

/** A three-component vector; units depend on the reading that filled it. */
typedef struct bno055_vector3 {
    float x; /**< First component (roll for Euler angles). */
    float y; /**< Second component (pitch). */
    float z; /**< Third component (heading). */
} bno055_vector3_t;

/** The default orientation is the identity: w = 1, x = y = z = 0. */
typedef struct bno055_quaternion {
    float w; /**< Scalar part. */
    float x; /**< Vector part, x. */
    float y; /**< Vector part, y. */
    float z; /**< Vector part, z. */
} bno055_quaternion_t;

/** Acceleration, magnetic field and angular rate from one 18-byte burst. */
typedef struct bno055_raw_sensor_data {
    bno055_vector3_t accel; /**< m/s^2 */
    bno055_vector3_t mag;   /**< uT */
    bno055_vector3_t gyro;  /**< rad/s */
} bno055_raw_sensor_data_t;

/** Calibration levels, 0 (uncalibrated) to 3 (fully calibrated). */
typedef struct bno055_calibration_status {
    uint8_t sys; /**< The fusion system's level. */
    uint8_t gyro; /**< The gyroscope's level. */
    uint8_t accel; /**< The accelerometer's level. */
    uint8_t mag; /**< The magnetometer's level. */
} bno055_calibration_status_t;

/** Bus trouble counters since the handle was created; they only grow and
 * wrap modulo 2^32. */
typedef struct bno055_diagnostics {
    uint32_t write_failures; /**< One per failed attempt of a retrying register write, one more per write that failed for good. */
    uint32_t read_failures; /**< One per failed attempt of a retrying register read, one more per read that failed for good. */
    uint32_t reconnect_attempts; /**< Recoveries started (reopen the bus, bring the chip back). */
} bno055_diagnostics_t;

/** Operating modes, the values taken by bno055_begin and bno055_set_mode and
 * returned by bno055_get_mode. */
typedef enum bno055_opmode {
    BNO055_OPMODE_CONFIG = 0x00,
    BNO055_OPMODE_ACCONLY = 0x01,
    BNO055_OPMODE_MAGONLY = 0x02,
    BNO055_OPMODE_GYRONLY = 0x03,
    BNO055_OPMODE_ACCMAG = 0x04,
    BNO055_OPMODE_ACCGYRO = 0x05,
    BNO055_OPMODE_MAGGYRO = 0x06,
    BNO055_OPMODE_AMG = 0x07,
    BNO055_OPMODE_IMUPLUS = 0x08,
    BNO055_OPMODE_COMPASS = 0x09,
    BNO055_OPMODE_M4G = 0x0A,
    BNO055_OPMODE_NDOF_FMC_OFF = 0x0B,
    BNO055_OPMODE_NDOF = 0x0C
} bno055_opmode_t;

/** Receives each reading of the interrupt-driven reader, on the reader's own
 * thread. `data` is valid only until the callback returns; `user_data` is the
 * pointer given at start, possibly null. The callback may call other bno055_
 * functions on the same handle, except bno055_stop_interrupt_driven_reading
 * and bno055_destroy. */
typedef void (*bno055_raw_data_callback_t)(const bno055_raw_sensor_data_t* data, void* user_data);

/** @addtogroup bringup
 * @{ */

/** A handle for the chip at `address` on the I2C bus node `device` (null means
 * "/dev/i2c-1"). Opens nothing: the bus is opened by bno055_begin or the first
 * operation that needs it, so a path that does not exist still gives a handle.
 * Returns null when the handle cannot be built (out of memory), leaving nothing
 * allocated. */
VELORIN_C_API bno055_t* bno055_create_i2c(uint8_t address, const char* device) VELORIN_C_NOEXCEPT;

/** A handle for a chip on the serial port `port` (null means "/dev/ttyUSB0")
 * at `baud`, which is kept as given (the driver honours 9600 and 115200 and
 * runs any other value at 115200). Opens nothing. Returns null when the handle
 * cannot be built, leaving nothing allocated. */
VELORIN_C_API bno055_t* bno055_create_uart(const char* port, int baud) VELORIN_C_NOEXCEPT;

/** Stops a running interrupt-driven reader (waiting for its thread, so no
 * callback runs after this returns), closes the bus and frees the handle.
 * Null: nothing. */
VELORIN_C_API void bno055_destroy(bno055_t* handle) VELORIN_C_NOEXCEPT;

/** @} */

/** @addtogroup bringup
 * @{ */

/** Opens the bus, finds the chip, resets and configures it for `mode`.
 * True when the chip was found and configured. False also for a value that is
 * not one of the thirteen modes (0x00 to 0x0C). Takes about 0.7 s on a healthy chip; with no chip answering
 * on a bus that opens it gives up only after minutes. */
VELORIN_C_API bool bno055_begin(bno055_t* handle, int mode) VELORIN_C_NOEXCEPT;

/** Runs the bring-up again with the mode last set. True on success. */
VELORIN_C_API bool bno055_reset(bno055_t* handle) VELORIN_C_NOEXCEPT;

/** Connects to the chip as it is, without a reset: opens the bus, checks the
 * identity (for about a second at most) and takes the chip's mode, axis
 * placement, units and, in CONFIG mode, its offsets as the device's own.
 * Writes nothing. Use it instead of bno055_begin to go on with a chip an
 * earlier program set up (its calibration survives). True when a BNO055
 * answers; bno055_last_error says why not. */
VELORIN_C_API bool bno055_attach(bno055_t* handle) VELORIN_C_NOEXCEPT;

/** The call to start with: attaches to a chip that runs (or is kept in CONFIG
 * mode with its offsets) and switches it to `mode`; brings a freshly powered
 * or reset one up in `mode` (bno055_begin). A chip in CONFIG mode is looked at
 * again for half a second first (another program may hold it there). False
 * when no BNO055 answers, the bring-up failed or `mode` is not a mode. */
VELORIN_C_API bool bno055_attach_or_begin(bno055_t* handle, int mode) VELORIN_C_NOEXCEPT;

/** Switches the operating mode. Failures are not reported (they show in the
 * diagnostics counters). A value that is not one of the thirteen modes is
 * ignored: nothing is written or kept. */
VELORIN_C_API void bno055_set_mode(bno055_t* handle, int mode) VELORIN_C_NOEXCEPT;

/** The byte in the chip's mode register. 0 on failure, which is also the value
 * of BNO055_OPMODE_CONFIG: the two cannot be told apart. */
VELORIN_C_API int bno055_get_mode(bno055_t* handle) VELORIN_C_NOEXCEPT;

/** Selects the external crystal (true) or the internal oscillator (false). */
VELORIN_C_API void bno055_set_ext_crystal_use(bno055_t* handle, bool use) VELORIN_C_NOEXCEPT;

/** Puts the chip into suspend, and back to the mode in force before it. */
VELORIN_C_API void bno055_enter_suspend_mode(bno055_t* handle) VELORIN_C_NOEXCEPT;
/** Brings the chip back from suspend to the mode in force before it. */
VELORIN_C_API void bno055_enter_normal_mode(bno055_t* handle) VELORIN_C_NOEXCEPT;

/** @} */

/** @addtogroup reads
 * @{ */
/** Each is one bus transaction. True and the whole record written on success;
 * false with the output left untouched on failure, for a null handle and for
 * a null output pointer. */

VELORIN_C_API bool bno055_get_accelerometer(bno055_t* handle,
                                            bno055_vector3_t* out) VELORIN_C_NOEXCEPT;
/** Magnetic field, uT. */
VELORIN_C_API bool bno055_get_magnetometer(bno055_t* handle,
                                           bno055_vector3_t* out) VELORIN_C_NOEXCEPT;
/** Angular rate, rad/s. */
VELORIN_C_API bool bno055_get_gyroscope(bno055_t* handle, bno055_vector3_t* out) VELORIN_C_NOEXCEPT;
/** Euler angles, rad: x roll, y pitch, z heading. */
VELORIN_C_API bool bno055_get_euler_angles(bno055_t* handle,
                                           bno055_vector3_t* out) VELORIN_C_NOEXCEPT;
/** Linear acceleration (without gravity), m/s^2. */
VELORIN_C_API bool bno055_get_linear_acceleration(bno055_t* handle,
                                                  bno055_vector3_t* out) VELORIN_C_NOEXCEPT;
/** Gravity vector, m/s^2. */
VELORIN_C_API bool bno055_get_gravity(bno055_t* handle, bno055_vector3_t* out) VELORIN_C_NOEXCEPT;
/** Orientation quaternion. */
VELORIN_C_API bool bno055_get_quaternion(bno055_t* handle,
                                         bno055_quaternion_t* out) VELORIN_C_NOEXCEPT;
/** Temperature, whole degrees Celsius. */
VELORIN_C_API bool bno055_get_temperature(bno055_t* handle, int8_t* out) VELORIN_C_NOEXCEPT;
/** Acceleration, magnetic field and angular rate from one 18-byte burst. */
VELORIN_C_API bool bno055_get_raw_sensor_data(bno055_t* handle,
                                              bno055_raw_sensor_data_t* out) VELORIN_C_NOEXCEPT;

/** @} */

/** @addtogroup calibration
 * @{ */

/** The four calibration levels. False with `out` untouched when the status
 * cannot be read. */
VELORIN_C_API bool bno055_get_calibration_status(bno055_t* handle,
                                                 bno055_calibration_status_t* out)
    VELORIN_C_NOEXCEPT;

/** True when all four levels are 3; false when any is lower or the status
 * cannot be read. */
VELORIN_C_API bool bno055_is_fully_calibrated(bno055_t* handle) VELORIN_C_NOEXCEPT;

/** Reasons of a failure, as bno055_last_error returns them. */
enum {
    BNO055_ERROR_NONE = 0,
    BNO055_ERROR_NO_BUS_NODE = 1,
    BNO055_ERROR_PERMISSION_DENIED = 2,
    BNO055_ERROR_NOT_I2C_ADAPTER = 3,
    BNO055_ERROR_NOT_SERIAL_PORT = 4,
    BNO055_ERROR_NO_ACKNOWLEDGE = 5,
    BNO055_ERROR_TIMEOUT = 6,
    BNO055_ERROR_BAD_REPLY = 7,
    BNO055_ERROR_WRONG_CHIP = 8,
    BNO055_ERROR_BUS_ERROR = 9,
    BNO055_ERROR_TRANSPORT_ERROR = 10
};

/** Why the device's most recent failure happened (kept until the next one;
 * bno055_begin and bno055_attach start with none): one of BNO055_ERROR_*.
 * Where not null, *sys_errno receives the system's error number that came
 * with it (0 if none) and *chip_id the identity read for
 * BNO055_ERROR_WRONG_CHIP. A null handle gives BNO055_ERROR_NONE. */
VELORIN_C_API int bno055_last_error(bno055_t* handle, int* sys_errno, uint8_t* chip_id) VELORIN_C_NOEXCEPT;

/** A short English text for a BNO055_ERROR_* value ("not an I2C adapter");
 * "unknown" for any other value. Never null; not to be freed. */
VELORIN_C_API const char* bno055_error_text(int code) VELORIN_C_NOEXCEPT;

/** The version of the library in use, "MAJOR.MINOR.PATCH" (e.g. "0.1.0").
 * Never null; not to be freed. */
VELORIN_C_API const char* bno055_version(void) VELORIN_C_NOEXCEPT;

/** The bus trouble counters; true for any valid handle and output pointer. */
VELORIN_C_API bool bno055_get_diagnostics(bno055_t* handle,
                                          bno055_diagnostics_t* out) VELORIN_C_NOEXCEPT;

/** Writes the chip's 22 calibration offset bytes, raw, to `path` (replacing
 * the file). True when the offsets were read and the file written. */
VELORIN_C_API bool bno055_save_calibration_file(bno055_t* handle,
                                                const char* path) VELORIN_C_NOEXCEPT;

/** Writes the 22 bytes of `path` to the chip's offsets. True when the file
 * held exactly 22 bytes and they reached the chip; false for a missing file
 * or one of any other size, which leaves the chip untouched. */
VELORIN_C_API bool bno055_load_calibration_file(bno055_t* handle,
                                                const char* path) VELORIN_C_NOEXCEPT;

/** With auto-calibration on, bno055_begin loads `path` at its end (its result
 * unaffected by the load). A null path changes nothing. */
VELORIN_C_API void bno055_enable_auto_calibration(bno055_t* handle,
                                                  const char* path) VELORIN_C_NOEXCEPT;
/** Turns auto-calibration off. */
VELORIN_C_API void bno055_disable_auto_calibration(bno055_t* handle) VELORIN_C_NOEXCEPT;

/** @} */

/** @addtogroup readers
 * @{ */

/** Starts a thread that waits for rising edges on sysfs GPIO line `gpio_pin`
 * and, after each, reads the raw sensors, releases the chip's latched INT pin
 * and calls `callback(data, user_data)` on that thread. Returns once the line is set up (export, direction, edge,
 * value file: at least the 100 ms the export takes to settle). False when the
 * reader already runs, for a null callback (nothing is started), when the
 * thread cannot be started, and when the line's value file cannot be opened
 * (also logged); the reader then does not run and may be started again. The
 * stop unexports the line only if this reader exported it. */
VELORIN_C_API bool bno055_start_interrupt_driven_reading(bno055_t* handle, int gpio_pin,
                                                         bno055_raw_data_callback_t callback,
                                                         void* user_data) VELORIN_C_NOEXCEPT;

/** Stops the reader and waits for its thread (within about 100 ms plus a
 * callback in progress). Called from the callback, it only tells the reader
 * to end; the next start or bno055_destroy waits for the thread. */
VELORIN_C_API void bno055_stop_interrupt_driven_reading(bno055_t* handle) VELORIN_C_NOEXCEPT;

/** @} */

/** @addtogroup interrupts
 * @{ */

/** The chip's interrupt sources: each value is its bit in the status byte. */
typedef enum bno055_interrupt {
    BNO055_INT_GYRO_ANY_MOTION = 0x04,
    BNO055_INT_GYRO_HIGH_RATE = 0x08,
    BNO055_INT_ACCEL_HIGH_G = 0x20,
    BNO055_INT_ACCEL_ANY_MOTION = 0x40,
    BNO055_INT_ACCEL_NO_MOTION = 0x80 /**< no-motion or slow-motion */
} bno055_interrupt_t;

/** Axis bits of the `axes` arguments. */
#define BNO055_AXIS_X 0x01u   /**< The x axis. */
#define BNO055_AXIS_Y 0x02u   /**< The y axis. */
#define BNO055_AXIS_Z 0x04u   /**< The z axis. */
#define BNO055_AXES_ALL 0x07u /**< All three. */

/** Results of the configure functions. */
#define BNO055_OK 0 /**< Written. */
#define BNO055_EINVAL (-22) /**< a value out of range (or a null handle): nothing written */
#define BNO055_EFAIL (-5)   /**< anything else went wrong */

/** Each writes one detector's settings, converted from physical units for
 * the range in force, in CONFIG mode (passing through it and back to the
 * operating mode when needed); it neither enables nor routes the source.
 * Ranges at the default ranges (4 g, 2000 dps): accelerometer any-motion
 * threshold 0..19.5 m/s2, samples 1..4; no-motion threshold 0..19.5 m/s2,
 * duration 1..336 s (slow-motion: samples 1..4); high-g threshold
 * 0..39 m/s2, duration 0.002..0.512 s; gyroscope any-motion threshold
 * 0..127 dps, samples 4, 8, 12 or 16, awake duration 0..3; high-rate
 * threshold 0..1937.5 dps, duration 0.0025..0.64 s, hysteresis 0..3. */
VELORIN_C_API int bno055_configure_accel_any_motion(bno055_t* handle, double threshold_ms2, int samples,
                                                    unsigned axes) VELORIN_C_NOEXCEPT;
/** The accelerometer no-motion (or, with slow_motion, slow-motion) detector, as
 * bno055_configure_accel_any_motion. */
VELORIN_C_API int bno055_configure_accel_no_motion(bno055_t* handle, double threshold_ms2, double duration_s,
                                                   bool slow_motion, int samples,
                                                   unsigned axes) VELORIN_C_NOEXCEPT;
/** The accelerometer high-g detector, as bno055_configure_accel_any_motion. */
VELORIN_C_API int bno055_configure_accel_high_g(bno055_t* handle, double threshold_ms2, double duration_s,
                                                unsigned axes) VELORIN_C_NOEXCEPT;
/** The gyroscope any-motion detector, as bno055_configure_accel_any_motion. */
VELORIN_C_API int bno055_configure_gyro_any_motion(bno055_t* handle, double threshold_dps, int samples,
                                                   int awake_duration, bool filtered,
                                                   unsigned axes) VELORIN_C_NOEXCEPT;
/** The gyroscope high-rate detector, as bno055_configure_accel_any_motion. */
VELORIN_C_API int bno055_configure_gyro_high_rate(bno055_t* handle, double threshold_dps, double duration_s,
                                                  int hysteresis, bool filtered,
                                                  unsigned axes) VELORIN_C_NOEXCEPT;

/** Enables a source and, with route_to_pin, routes it to the INT pin; in any
 * mode. False for a null handle or a value that is not one source. */
VELORIN_C_API bool bno055_enable_interrupt(bno055_t* handle, bno055_interrupt_t source,
                                           bool route_to_pin) VELORIN_C_NOEXCEPT;
/** Disables a source and its routing to the pin. */
VELORIN_C_API bool bno055_disable_interrupt(bno055_t* handle, bno055_interrupt_t source) VELORIN_C_NOEXCEPT;
/** Reads the sources that fired since the last read (the read clears them). */
VELORIN_C_API bool bno055_read_interrupt_status(bno055_t* handle, uint8_t* status) VELORIN_C_NOEXCEPT;
/** Releases the chip's latched INT pin. */
VELORIN_C_API bool bno055_clear_interrupt_latch(bno055_t* handle) VELORIN_C_NOEXCEPT;

/** Receives each edge of the event form of the interrupt-driven reader: the
 * raw reading and the status byte (the bno055_interrupt_t bits that fired). */
typedef void (*bno055_interrupt_callback_t)(const bno055_raw_sensor_data_t* data, uint8_t status,
                                            void* user_data);
/** As bno055_start_interrupt_driven_reading, reading the status byte on each
 * edge too; stopped by bno055_stop_interrupt_driven_reading. */
VELORIN_C_API bool bno055_start_interrupt_event_reading(bno055_t* handle, int gpio_pin,
                                                        bno055_interrupt_callback_t callback,
                                                        void* user_data) VELORIN_C_NOEXCEPT;

/** @} */

/** @addtogroup settings
 * @{ */

/** Field values as the chip's registers hold them:
 *   accel range 0..3 = 2, 4, 8, 16 g; bandwidth 0..7 = 7.81, 15.63, 31.25,
 *   62.5, 125, 250, 500, 1000 Hz; power 0..5 = normal, suspend, low power 1,
 *   standby, low power 2, deep suspend.
 *   gyro range 0..4 = 2000, 1000, 500, 250, 125 dps; bandwidth 0..7 = 523,
 *   230, 116, 47, 23, 12, 64, 32 Hz; power 0..4 = normal, fast power up,
 *   deep suspend, suspend, advanced power save.
 *   mag rate 0..7 = 2, 6, 8, 10, 15, 20, 25, 30 Hz; operation 0..3 = low
 *   power, regular, enhanced regular, high accuracy; power 0..3 = normal,
 *   sleep, suspend, force. */
typedef struct bno055_accel_settings {
    uint8_t range; /**< Range, 0..3. */
    uint8_t bandwidth; /**< Bandwidth, 0..7. */
    uint8_t power; /**< Power mode, 0..5. */
} bno055_accel_settings_t;

/** The gyroscope's settings (values as above). */
typedef struct bno055_gyro_settings {
    uint8_t range; /**< Range, 0..4. */
    uint8_t bandwidth; /**< Bandwidth, 0..7. */
    uint8_t power; /**< Power mode, 0..4. */
} bno055_gyro_settings_t;

/** The magnetometer's settings (values as above). */
typedef struct bno055_mag_settings {
    uint8_t rate; /**< Output rate, 0..7. */
    uint8_t operation; /**< Operation mode, 0..3. */
    uint8_t power; /**< Power mode, 0..3. */
} bno055_mag_settings_t;

/** Writes a sensor's settings in CONFIG mode (passing through it and back);
 * kept and restored after a recovery and by bno055_begin. Always accepted,
 * in force only in the non-fusion modes (bno055_sensor_settings_in_force).
 * False for a null argument or a value out of range (nothing written). The
 * gets read the chip back; false when it cannot be read. */
VELORIN_C_API bool bno055_set_accel_settings(bno055_t* handle, const bno055_accel_settings_t* settings) VELORIN_C_NOEXCEPT;
/** Writes the gyroscope's settings. */
VELORIN_C_API bool bno055_set_gyro_settings(bno055_t* handle, const bno055_gyro_settings_t* settings) VELORIN_C_NOEXCEPT;
/** Writes the magnetometer's settings. */
VELORIN_C_API bool bno055_set_mag_settings(bno055_t* handle, const bno055_mag_settings_t* settings) VELORIN_C_NOEXCEPT;
/** Reads the accelerometer's settings back. */
VELORIN_C_API bool bno055_get_accel_settings(bno055_t* handle, bno055_accel_settings_t* settings) VELORIN_C_NOEXCEPT;
/** Reads the gyroscope's settings back. */
VELORIN_C_API bool bno055_get_gyro_settings(bno055_t* handle, bno055_gyro_settings_t* settings) VELORIN_C_NOEXCEPT;
/** Reads the magnetometer's settings back. */
VELORIN_C_API bool bno055_get_mag_settings(bno055_t* handle, bno055_mag_settings_t* settings) VELORIN_C_NOEXCEPT;
/** Whether the operating mode last set lets the sensor settings apply. */
VELORIN_C_API bool bno055_sensor_settings_in_force(bno055_t* handle) VELORIN_C_NOEXCEPT;
/** The chip's output rate in Hz in the mode last set: the fusion rate, or in
 * the non-fusion modes the rate the sensor settings give (read from the
 * chip); 0 in CONFIG mode. False when the settings cannot be read. */
VELORIN_C_API bool bno055_get_output_rate(bno055_t* handle, double* hz) VELORIN_C_NOEXCEPT;

/** @} */

/** @addtogroup status
 * @{ */

/** SYS_STATUS, SYS_ERR and SYS_CLK_STATUS as read together. */
typedef struct bno055_system_status {
    uint8_t status;  /**< SYS_STATUS: 0 idle .. 6 running without fusion */
    uint8_t error;   /**< SYS_ERR, meaningful when status is 1 (system error) */
    bool clock_busy; /**< the clock source cannot be configured now */
} bno055_system_status_t;

/** The identity registers 0x00..0x06. */
typedef struct bno055_identity {
    uint8_t chip_id;  /**< 0xA0 */
    uint8_t accel_id; /**< 0xFB */
    uint8_t mag_id;   /**< 0x32 */
    uint8_t gyro_id;  /**< 0x0F */
    uint16_t software_revision; /**< SW_REV_ID_MSB and SW_REV_ID_LSB as one number. */
    uint8_t bootloader_revision; /**< BL_REV_ID. */
} bno055_identity_t;

/** Self-test result bits: a set bit is a pass. */
#define BNO055_SELF_TEST_ACCEL 0x01u /**< The accelerometer passed. */
#define BNO055_SELF_TEST_MAG 0x02u   /**< The magnetometer passed. */
#define BNO055_SELF_TEST_GYRO 0x04u  /**< The gyroscope passed. */
#define BNO055_SELF_TEST_MCU 0x08u   /**< The microcontroller passed. */
#define BNO055_SELF_TEST_ALL 0x0Fu   /**< All four passed. */

/** Each false for a null argument or when the chip cannot be read. */
VELORIN_C_API bool bno055_get_system_status(bno055_t* handle, bno055_system_status_t* status) VELORIN_C_NOEXCEPT;
/** The identity registers. */
VELORIN_C_API bool bno055_get_identity(bno055_t* handle, bno055_identity_t* identity) VELORIN_C_NOEXCEPT;
/** The last self-test's result bits (the power-on test's until a run). */
VELORIN_C_API bool bno055_get_self_test_result(bno055_t* handle, uint8_t* bits) VELORIN_C_NOEXCEPT;
/** Runs the built-in self-test (in CONFIG mode, returning to the operating
 * mode); false when it could not be run or did not finish within 2 s. */
VELORIN_C_API bool bno055_run_self_test(bno055_t* handle, uint8_t* bits) VELORIN_C_NOEXCEPT;
/** Meanings of SYS_STATUS and SYS_ERR values; never null. */
VELORIN_C_API const char* bno055_system_status_text(uint8_t status) VELORIN_C_NOEXCEPT;
/** The meaning of a SYS_ERR value; never null. */
VELORIN_C_API const char* bno055_system_error_text(uint8_t error) VELORIN_C_NOEXCEPT;

/** The interrupt-driven reader on the GPIO character device: line `line` of
 * `gpio_chip` ("gpiochip0" or a path such as "/dev/gpiochip0"), requested as
 * an input with rising-edge detection. As the sysfs forms otherwise; false
 * (after the Error log line) when the line cannot be requested. */
VELORIN_C_API bool bno055_start_interrupt_driven_reading_chardev(bno055_t* handle, const char* gpio_chip,
                                                                 unsigned line, bno055_raw_data_callback_t callback,
                                                                 void* user_data) VELORIN_C_NOEXCEPT;
/** The event form on the GPIO character device. */
VELORIN_C_API bool bno055_start_interrupt_event_reading_chardev(bno055_t* handle, const char* gpio_chip,
                                                                unsigned line, bno055_interrupt_callback_t callback,
                                                                void* user_data) VELORIN_C_NOEXCEPT;

/** @} */

/** @addtogroup reads
 * @{ */

/** Euler angles in degrees: x roll [-180, 180], y pitch [-90, 90], z yaw
 * [0, 360). A null pointer gives 0, 0, 0. */
VELORIN_C_API bno055_vector3_t bno055_to_euler_degrees(const bno055_quaternion_t* q)
    VELORIN_C_NOEXCEPT;

/** @} */

/** @addtogroup stream
 * @{ */

/** One output sample of the chip. sequence counts the chip's samples since the
 * stream started (a gap: samples missed, also in missed_before);
 * timestamp_ns is a CLOCK_MONOTONIC estimate of when the chip produced it.
 * In the non-fusion modes only accel, mag and gyro are read; outputs not
 * chosen in bno055_stream_config_t's outputs are zero (the identity
 * quaternion). */
typedef struct bno055_sample {
    uint64_t sequence; /**< The chip's sample number since the stream started. */
    int64_t timestamp_ns; /**< CLOCK_MONOTONIC estimate of when the chip produced the sample, ns. */
    bno055_vector3_t accel; /**< Acceleration, m/s^2. */
    bno055_vector3_t mag; /**< Magnetic field, uT. */
    bno055_vector3_t gyro; /**< Angular rate, rad/s. */
    bno055_vector3_t euler; /**< Euler angles, rad. */
    bno055_vector3_t linear_accel; /**< Linear acceleration, m/s^2. */
    bno055_vector3_t gravity; /**< Gravity, m/s^2. */
    bno055_quaternion_t quat; /**< Orientation. */
    int8_t temp; /**< Temperature, degrees Celsius. */
    bno055_calibration_status_t calibration; /**< Calibration levels read with the sample. */
    uint32_t missed_before;  /**< samples not read just before this one */
    uint32_t dropped_before; /**< samples the ring dropped just before this one */
    bool confirmed;          /**< a second read agreed byte for byte */
    bool locked;             /**< the stream follows the chip's clock */
} bno055_sample_t;

/** Counters of a stream since its start. */
typedef struct bno055_stream_stats {
    uint64_t delivered; /**< Samples written into the ring. */
    uint64_t missed; /**< Gaps in the sequence. */
    uint64_t dropped; /**< Lost to ring overflow. */
    uint64_t corrupted;   /**< frames caught as corrupted, never delivered */
    uint64_t unconfirmed; /**< samples given up for want of a confirming read */
    uint64_t reads; /**< Bus transactions made by the producer. */
    uint64_t read_failures; /**< Of them, failed (after the driver's retries). */
    uint64_t resyncs; /**< Times the stream had to find the chip's clock again. */
    int64_t period_ns;    /**< the chip's output period as measured, 0 before lock */
    uint64_t invalid;     /**< frames that held no sample of the chip (read during a
                           * configuration change or recovery, or all zero), never
                           * delivered */
} bno055_stream_stats_t;

/** Starts the stream (after bno055_begin in an operating mode). rate_hz 0:
 * the fusion mode's output rate; capacity: ring size in samples, 2 to 65536
 * (0: 1024); check: confirm each frame and check the fusion relations. False
 * when it already runs, a value is out of range (an Error line names it) or
 * it cannot start. */
VELORIN_C_API bool bno055_stream_start(bno055_t* handle, double rate_hz, size_t capacity,
                                       bool check) VELORIN_C_NOEXCEPT;
/** The outputs a stream reads for each sample (bno055_stream_config_t's
 * outputs), combined with |. Each read takes the one register span from the
 * first chosen output to the last; outputs not chosen are zero (the identity
 * quaternion) in the samples. */
#define BNO055_STREAM_ACCEL 0x001u /**< accel */
#define BNO055_STREAM_MAG 0x002u /**< mag */
#define BNO055_STREAM_GYRO 0x004u /**< gyro */
#define BNO055_STREAM_EULER 0x008u /**< euler */
#define BNO055_STREAM_QUAT 0x010u /**< quat */
#define BNO055_STREAM_LINEAR_ACCEL 0x020u /**< linear_accel */
#define BNO055_STREAM_GRAVITY 0x040u /**< gravity */
#define BNO055_STREAM_TEMP 0x080u /**< temp */
#define BNO055_STREAM_CALIB 0x100u /**< calib: the calibration levels */
#define BNO055_STREAM_ALL 0x1FFu /**< every output */

/** The stream's whole configuration; bno055_stream_config_init fills in the
 * defaults (rate_hz 0, capacity 1024, check true, check_sum false,
 * realtime_priority 0, outputs BNO055_STREAM_ALL). */
typedef struct bno055_stream_config {
    double rate_hz;        /**< 0: the mode's output rate (fusion rate, or the sensor settings' rate) */
    size_t capacity;       /**< ring size in samples, 2 to 65536 */
    bool check;            /**< confirm each frame and check the fusion relations */
    bool check_sum;        /**< opt-in: acceleration = linear acceleration + gravity */
    int realtime_priority; /**< SCHED_FIFO priority 1..99 of the producer; 0: normal scheduling */
    uint32_t outputs;      /**< BNO055_STREAM_* bits: at least one besides TEMP and CALIB */
} bno055_stream_config_t;
/** Fills config with the defaults. */
VELORIN_C_API void bno055_stream_config_init(bno055_stream_config_t* config) VELORIN_C_NOEXCEPT;
/** The BNO055_STREAM_* bits named in a comma-separated list of accel, mag,
 * gyro, euler, quat, linear_accel, gravity, temp, calib or all; false (out
 * untouched) for NULL, an empty list or an unknown name. */
VELORIN_C_API bool bno055_stream_outputs_from_names(const char* names, uint32_t* out) VELORIN_C_NOEXCEPT;
/** Starts the stream with a whole configuration. False when config is NULL,
 * a value is out of range, the stream already runs or cannot start. */
VELORIN_C_API bool bno055_stream_start_config(bno055_t* handle,
                                              const bno055_stream_config_t* config) VELORIN_C_NOEXCEPT;
/** Stops the stream; samples still in the ring can be read until the next start. */
VELORIN_C_API void bno055_stream_stop(bno055_t* handle) VELORIN_C_NOEXCEPT;
/** Takes up to max samples, oldest first, waiting up to timeout_ms (0: do not
 * wait) for the first; returns how many were written. Allocates nothing, so
 * max may be as large as out. */
VELORIN_C_API size_t bno055_stream_read(bno055_t* handle, bno055_sample_t* out, size_t max,
                                        int timeout_ms) VELORIN_C_NOEXCEPT;
/** The stream's counters; false without a handle or output. */
VELORIN_C_API bool bno055_stream_stats(bno055_t* handle, bno055_stream_stats_t* out) VELORIN_C_NOEXCEPT;
/** A descriptor readable while samples wait (for poll); -1 without a stream. */
VELORIN_C_API int bno055_stream_fd(bno055_t* handle) VELORIN_C_NOEXCEPT;

/** @} */

#ifdef __cplusplus
}
#endif

#endif /* VELORIN_BNO055_C_H */
