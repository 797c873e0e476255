/// @file
/// velorin: Linux driver for the Bosch BNO055 9-axis orientation sensor, C++ interface.
///
/// Threading: any thread may call a device. Every bus transfer is serialised by
/// the device's own mutex; the background readers run on their own threads and
/// call their callbacks there, with no lock held. Starts and stops of the
/// readers are serialised per device, so any threads may call them.
///
/// Processes: a device belongs to the process that created it. A child made
/// with fork() must create its own device: one inherited while its readers ran
/// (their threads do not exist in the child, and may have held the device's
/// locks at the fork) refuses to be used there. Its operations fail at once
/// (an Error log line, then std::system_error from the operations that take
/// the device's locks, an empty result from the Noexcept reads, false from the
/// reader starts), and its destruction in the child only closes the child's
/// copy of the bus descriptor.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#if defined(_WIN32)
#define VELORIN_API
#else
/// Marks the names the shared library exports.
#define VELORIN_API __attribute__((visibility("default")))
#endif

/// @name Version of these headers
/// The same numbers are in <velorin/bno055_c.h>; the build checks both against
/// the project's version. velorin::version() gives the version of the library a
/// program runs with.
/// @{
#ifndef VELORIN_VERSION_MAJOR
/// Major version.
#define VELORIN_VERSION_MAJOR 0
/// Minor version.
#define VELORIN_VERSION_MINOR 1
/// Patch version.
#define VELORIN_VERSION_PATCH 0
#endif
/// @}

/// The driver's C++ interface.
namespace velorin {

/// The version of the library in use, "MAJOR.MINOR.PATCH" (e.g. "0.1.0").
VELORIN_API const char* version() noexcept;

/// A three-component vector. Units depend on the reading that filled it.
/// @ingroup reads
struct Vector3 {
    float x = 0.0f;  ///< First component (roll for Euler angles).
    float y = 0.0f;  ///< Second component (pitch for Euler angles).
    float z = 0.0f;  ///< Third component (heading or yaw for Euler angles).
};

/// An orientation quaternion; the default is the identity rotation.
/// @ingroup reads
struct Quaternion {
    float w = 1.0f;  ///< Scalar part.
    float x = 0.0f;  ///< Vector part, x.
    float y = 0.0f;  ///< Vector part, y.
    float z = 0.0f;  ///< Vector part, z.
};

/// The four calibration levels of CALIB_STAT, each 0 (uncalibrated) to 3.
/// @ingroup calibration
struct CalibrationStatus {
    std::uint8_t sys = 0;    ///< The fusion system's level.
    std::uint8_t gyro = 0;   ///< The gyroscope's level.
    std::uint8_t accel = 0;  ///< The accelerometer's level.
    std::uint8_t mag = 0;    ///< The magnetometer's level.

    /// True exactly when all four levels are 3.
    VELORIN_API bool isFullyCalibrated() const noexcept;
};

/// Bus trouble counters since construction. They only grow (modulo 2^32).
/// @ingroup status
struct Diagnostics {
    std::uint32_t write_failures = 0;      ///< One per failed attempt of a retrying register write, one more per write that failed for good.
    std::uint32_t read_failures = 0;       ///< One per failed attempt of a retrying register read, one more per read that failed for good.
    std::uint32_t reconnect_attempts = 0;  ///< Recoveries started (reopen the bus, bring the chip back).
};

/// The 22 calibration offset bytes (0x55..0x6A) as eleven chip counts.
/// On a little-endian host the record's bytes are the register bytes in order.
/// @ingroup calibration
struct Offsets {
    std::int16_t accel_offset_x = 0;  ///< Accelerometer offset, x.
    std::int16_t accel_offset_y = 0;  ///< Accelerometer offset, y.
    std::int16_t accel_offset_z = 0;  ///< Accelerometer offset, z.
    std::int16_t mag_offset_x = 0;  ///< Magnetometer offset, x.
    std::int16_t mag_offset_y = 0;  ///< Magnetometer offset, y.
    std::int16_t mag_offset_z = 0;  ///< Magnetometer offset, z.
    std::int16_t gyro_offset_x = 0;  ///< Gyroscope offset, x.
    std::int16_t gyro_offset_y = 0;  ///< Gyroscope offset, y.
    std::int16_t gyro_offset_z = 0;  ///< Gyroscope offset, z.
    std::int16_t accel_radius = 0;  ///< Accelerometer radius.
    std::int16_t mag_radius = 0;  ///< Magnetometer radius.
};

/// Operating modes, as written to OPR_MODE (0x3D).
/// @ingroup bringup
enum class OpMode : std::uint8_t {
    Config = 0x00,
    AccOnly = 0x01,
    MagOnly = 0x02,
    GyroOnly = 0x03,
    AccMag = 0x04,
    AccGyro = 0x05,
    MagGyro = 0x06,
    AMG = 0x07,
    IMUPlus = 0x08,
    Compass = 0x09,
    M4G = 0x0A,
    NDOF_FMC_Off = 0x0B,
    NDOF = 0x0C,
};

/// Axis placements P0..P7 as the byte written to AXIS_MAP_CONFIG (0x41).
/// @ingroup bringup
enum class AxisMapConfig : std::uint8_t {
    P0 = 0x21,
    P1 = 0x24,
    P2 = 0x24,
    P3 = 0x21,
    P4 = 0x24,
    P5 = 0x21,
    P6 = 0x21,
    P7 = 0x24,
};

/// Axis placements P0..P7 as the byte written to AXIS_MAP_SIGN (0x42).
/// @ingroup bringup
enum class AxisMapSign : std::uint8_t {
    P0 = 0x04,
    P1 = 0x00,
    P2 = 0x06,
    P3 = 0x02,
    P4 = 0x03,
    P5 = 0x01,
    P6 = 0x07,
    P7 = 0x05,
};

/// Severity of a log line.
/// @ingroup status
enum class LogLevel : std::uint8_t {
    Info = 1,
    Warning = 2,
    Error = 3,
};

/// The chip's interrupt sources; each value is the source's bit in INT_STA,
/// INT_EN and INT_MSK. The chip has no data-ready interrupt.
/// @ingroup interrupts
enum class InterruptSource : std::uint8_t {
    GyroAnyMotion = 0x04,
    GyroHighRate = 0x08,
    AccelHighG = 0x20,
    AccelAnyMotion = 0x40,
    AccelNoMotion = 0x80,  ///< no-motion or slow-motion, as configured
};

/// Axes a detector watches.
/// @ingroup interrupts
struct InterruptAxes {
    bool x = true;  ///< Watch the x axis.
    bool y = true;  ///< Watch the y axis.
    bool z = true;  ///< Watch the z axis.
};

/// Accelerometer any-motion: fires once the slope (the difference of
/// successive samples) exceeds the threshold on a watched axis for `samples`
/// points in a row (1..4); ends after as many points below on all.
/// @ingroup interrupts
struct AccelAnyMotionSettings {
    double threshold_ms2 = 0.2;  ///< Slope threshold, m/s²; 0..255 LSB of the range in force.
    int samples = 1;             ///< Points in a row above the threshold, 1..4.
    InterruptAxes axes;          ///< The axes watched.
};

/// Accelerometer no-motion (slope at or below the threshold on all watched
/// axes for duration_s, 1..336 s in the chip's steps) or, with slow_motion,
/// slow-motion (above the threshold for `samples` points in a row, 1..4).
/// @ingroup interrupts
struct AccelNoMotionSettings {
    double threshold_ms2 = 0.1;  ///< Slope threshold, m/s².
    double duration_s = 5.0;     ///< no-motion only: 1..16 s in 1 s, 20..80 s in 4 s, 88..336 s in 8 s
    bool slow_motion = false;    ///< Slow-motion instead of no-motion.
    int samples = 1;             ///< slow-motion only
    InterruptAxes axes;          ///< shared with any-motion (one set of axis bits)
};

/// Accelerometer high-g: an axis above the threshold for the duration.
/// @ingroup interrupts
struct AccelHighGSettings {
    double threshold_ms2 = 20.0;  ///< m/s², 0..255 LSB of the range in force
    double duration_s = 0.032;    ///< 2 ms steps, 0.002..0.512 s
    InterruptAxes axes;           ///< The axes watched.
};

/// Gyroscope any-motion: the rate's slope above the threshold for `samples`
/// slope points (4, 8, 12 or 16).
/// @ingroup interrupts
struct GyroAnyMotionSettings {
    double threshold_dps = 4.0;  ///< Slope threshold, dps; 0..127 LSB of the range in force
    int samples = 4;             ///< Slope points: 4, 8, 12 or 16.
    int awake_duration = 0;      ///< 0..3, the chip's AWAKE_DUR field
    bool filtered = true;        ///< Watch the filtered rate (false: the unfiltered one).
    InterruptAxes axes;          ///< The axes watched.
};

/// Gyroscope high-rate: an axis's rate above the threshold for the duration
/// (the same threshold and duration on every watched axis).
/// @ingroup interrupts
struct GyroHighRateSettings {
    double threshold_dps = 500.0;  ///< Rate threshold, dps; 0..31 LSB of the range in force
    double duration_s = 0.0625;    ///< 2.5 ms steps, 0.0025..0.64 s
    int hysteresis = 0;            ///< 0..3, the chip's HYST field
    bool filtered = true;          ///< Watch the filtered rate (false: the unfiltered one).
    InterruptAxes axes;            ///< The axes watched.
};

/// Accelerometer range, ±2 g to ±16 g (ACC_Config's range field).
/// @ingroup settings
enum class AccelRange : std::uint8_t { G2 = 0, G4 = 1, G8 = 2, G16 = 3 };
/// Accelerometer bandwidth, Hz (ACC_Config).
/// @ingroup settings
enum class AccelBandwidth : std::uint8_t {
    Hz7_81 = 0, Hz15_63 = 1, Hz31_25 = 2, Hz62_5 = 3, Hz125 = 4, Hz250 = 5, Hz500 = 6, Hz1000 = 7,
};
/// Accelerometer power mode (ACC_Config).
/// @ingroup settings
enum class AccelPowerMode : std::uint8_t {
    Normal = 0, Suspend = 1, LowPower1 = 2, Standby = 3, LowPower2 = 4, DeepSuspend = 5,
};
/// Gyroscope range, ±2000 to ±125 dps (GYR_Config_0).
/// @ingroup settings
enum class GyroRange : std::uint8_t { Dps2000 = 0, Dps1000 = 1, Dps500 = 2, Dps250 = 3, Dps125 = 4 };
/// Gyroscope bandwidth, Hz (GYR_Config_0).
/// @ingroup settings
enum class GyroBandwidth : std::uint8_t {
    Hz523 = 0, Hz230 = 1, Hz116 = 2, Hz47 = 3, Hz23 = 4, Hz12 = 5, Hz64 = 6, Hz32 = 7,
};
/// Gyroscope power mode (GYR_Config_1).
/// @ingroup settings
enum class GyroPowerMode : std::uint8_t {
    Normal = 0, FastPowerUp = 1, DeepSuspend = 2, Suspend = 3, AdvancedPowerSave = 4,
};
/// Magnetometer output rate, Hz (MAG_Config).
/// @ingroup settings
enum class MagRate : std::uint8_t { Hz2 = 0, Hz6 = 1, Hz8 = 2, Hz10 = 3, Hz15 = 4, Hz20 = 5, Hz25 = 6, Hz30 = 7 };
/// Magnetometer operation mode (MAG_Config).
/// @ingroup settings
enum class MagOperationMode : std::uint8_t { LowPower = 0, Regular = 1, EnhancedRegular = 2, HighAccuracy = 3 };
/// Magnetometer power mode (MAG_Config).
/// @ingroup settings
enum class MagPowerMode : std::uint8_t { Normal = 0, Sleep = 1, Suspend = 2, Force = 3 };

/// The accelerometer's settings; the defaults are the chip's after a reset.
/// @ingroup settings
struct AccelSettings {
    AccelRange range = AccelRange::G4;                  ///< Range.
    AccelBandwidth bandwidth = AccelBandwidth::Hz62_5;  ///< Bandwidth.
    AccelPowerMode power = AccelPowerMode::Normal;      ///< Power mode.
};
/// The gyroscope's settings; the defaults are the chip's after a reset.
/// @ingroup settings
struct GyroSettings {
    GyroRange range = GyroRange::Dps2000;            ///< Range.
    GyroBandwidth bandwidth = GyroBandwidth::Hz32;   ///< Bandwidth.
    GyroPowerMode power = GyroPowerMode::Normal;     ///< Power mode.
};
/// The magnetometer's settings; the defaults are the chip's after a reset.
/// @ingroup settings
struct MagSettings {
    MagRate rate = MagRate::Hz10;                            ///< Output rate.
    MagOperationMode operation = MagOperationMode::Regular;  ///< Operation mode.
    MagPowerMode power = MagPowerMode::Force;                ///< Power mode.
};

/// SYS_STATUS, SYS_ERR and SYS_CLK_STATUS as read together.
/// @ingroup status
struct SystemStatus {
    std::uint8_t status = 0;  ///< 0 idle .. 6 running without fusion
    std::uint8_t error = 0;   ///< meaningful when status is 1 (system error)
    bool clock_busy = false;  ///< SYS_CLK_STATUS b0: the clock source cannot be configured now
    /// The status as text ("fusion algorithm running", ...).
    VELORIN_API static const char* statusText(std::uint8_t status) noexcept;
    /// The error as text.
    VELORIN_API static const char* errorText(std::uint8_t error) noexcept;
};

/// ST_RESULT: which parts passed their self-test (a set bit is a pass).
/// @ingroup status
struct SelfTestResult {
    std::uint8_t bits = 0;  ///< ST_RESULT as read: b0 accelerometer, b1 magnetometer, b2 gyroscope, b3 MCU.
    /// The accelerometer passed.
    bool accel() const noexcept { return (bits & 0x01) != 0; }
    /// The magnetometer passed.
    bool mag() const noexcept { return (bits & 0x02) != 0; }
    /// The gyroscope passed.
    bool gyro() const noexcept { return (bits & 0x04) != 0; }
    /// The microcontroller passed.
    bool mcu() const noexcept { return (bits & 0x08) != 0; }
    /// All four parts passed (the MCU bit as the power-on test left it, for
    /// the built-in test, which tests only the three sensors).
    bool passed() const noexcept { return (bits & 0x0F) == 0x0F; }
};

/// The identity registers 0x00..0x06.
/// @ingroup status
struct ChipIdentity {
    std::uint8_t chip_id = 0;      ///< CHIP_ID, 0xA0 for a BNO055.
    std::uint8_t accel_id = 0;     ///< ACC_ID, 0xFB.
    std::uint8_t mag_id = 0;       ///< MAG_ID, 0x32.
    std::uint8_t gyro_id = 0;      ///< GYR_ID, 0x0F.
    std::uint16_t software_revision = 0;   ///< SW_REV_ID_MSB and SW_REV_ID_LSB as one number.
    std::uint8_t bootloader_revision = 0;  ///< BL_REV_ID.
};

/// Why a device's most recent failure happened: its bus could not be opened,
/// a transfer failed, or the chip is not a BNO055.
/// @ingroup errors
enum class ErrorCode : std::uint8_t {
    None = 0,          ///< no failure since construction, begin() or attach()
    NoBusNode,         ///< the bus node or serial port does not exist
    PermissionDenied,  ///< not allowed to open it
    NotI2cAdapter,     ///< the node is not an I2C adapter (i2c-dev refused the address)
    NotSerialPort,     ///< the port is not a terminal
    NoAcknowledge,     ///< nothing acknowledged the address on the I2C bus
    Timeout,           ///< no complete reply in time
    BadReply,          ///< a reply that is not the one asked for, or a transfer cut short
    WrongChip,         ///< a chip answers, with another identity than 0xA0
    BusError,          ///< any other failure of the bus (sys_errno says which)
    TransportError,    ///< the caller's Transport reported a failure
};

/// The reason of a failure, with the system's error number where the failure
/// came with one (0 otherwise) and, for WrongChip, the identity read.
/// @ingroup errors
struct ErrorInfo {
    ErrorCode code = ErrorCode::None;  ///< The reason.
    int sys_errno = 0;                 ///< The system's errno of the failure, 0 when it had none.
    std::uint8_t chip_id = 0;          ///< For WrongChip, the identity read.
};

/// A short English text for a reason: "no such bus node", "not an I2C
/// adapter", ...; "unknown" for a value outside the enumeration.
/// @ingroup errors
VELORIN_API const char* errorText(ErrorCode code) noexcept;

/// Thrown by the throwing getters, getCalibrationStatus and getMode.
/// @ingroup errors
class VELORIN_API IMUError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// Length of the calibration offset block (0x55..0x6A); the chip's other
/// registers are the driver's own business.
/// @ingroup calibration
namespace reg {
inline constexpr std::size_t OFFSETS_LEN = 22;  ///< Bytes in the calibration offset block.
}  // namespace reg

/// The 22 offset bytes in register order (the calibration file's content).
/// @ingroup calibration
using OffsetBytes = std::array<std::uint8_t, reg::OFFSETS_LEN>;

/// A bus that the caller brings instead of a device node. Each call is one
/// attempt; the driver applies its own retries around it. Every call is made
/// with the device's bus mutex held. Owned and deleted by the device.
/// @ingroup bringup
class VELORIN_API Transport {
public:
    virtual ~Transport();  ///< Called by the device, after close() when the bus was open.
    /// Make the bus usable; true on success.
    virtual bool open() = 0;
    /// Release the bus; called only after a successful open.
    virtual void close() = 0;
    /// A short description of the bus for the caller's own use; the driver
    /// never calls it.
    virtual std::string describe() const;
    /// Write one register.
    virtual bool write8(std::uint8_t reg, std::uint8_t value) = 0;
    /// Write count consecutive registers starting at reg.
    virtual bool writeLen(std::uint8_t reg, const std::uint8_t* data, std::uint8_t count) = 0;
    /// Read one register into value.
    virtual bool read8(std::uint8_t reg, std::uint8_t& value) = 0;
    /// Fill all count bytes from consecutive registers starting at reg.
    virtual bool readLen(std::uint8_t reg, std::uint8_t* buffer, std::uint8_t count) = 0;
};

/// Converts a quaternion to Euler angles in degrees: x roll [-180, 180],
/// y pitch [-90, 90], z yaw [0, 360), the rotation being yaw about z, then
/// pitch about y, then roll about x. The quaternion need not be of unit
/// length. At pitch +-90 (gimbal lock) only roll - yaw (or roll + yaw at -90)
/// is defined; the angles returned still describe the rotation.
/// @ingroup reads
VELORIN_API Vector3 toEulerDegrees(const Quaternion& q) noexcept;


struct StreamSample;
struct StreamConfig;
struct StreamStats;

/// One BNO055. A handle owning its private state; movable, not copyable.
/// Constructing opens nothing: begin() or the first register access does.
/// @ingroup bringup
class VELORIN_API BNO055 {
public:
    /// Acceleration, magnetic field and angular rate from one 18-byte burst.
    struct RawSensorData {
        Vector3 accel;  ///< m/s²
        Vector3 mag;    ///< µT
        Vector3 gyro;   ///< rad/s
    };

    /// All outputs from one 45-byte burst.
    struct AllData {
        Vector3 accel;         ///< m/s²
        Vector3 mag;           ///< µT
        Vector3 gyro;          ///< rad/s
        Vector3 euler;         ///< rad: x roll, y pitch, z heading
        Vector3 linear_accel;  ///< m/s²
        Vector3 gravity;       ///< m/s²
        Quaternion quat;       ///< orientation
        std::int8_t temp = 0;  ///< °C
    };

    /// A chip on a serial port (the BNO055's UART protocol).
    struct UARTConfig {
        std::string port = "/dev/ttyUSB0";  ///< The serial port.
        std::int32_t baudrate = 115200;  ///< 9600 or 115200 (anything else: 115200)
        double timeout_sec = 0.1;        ///< longest wait for each chunk of a reply
        bool low_latency = false;        ///< ask for ASYNC_LOW_LATENCY on open
    };

    /// Receives every log line. Called from any thread, possibly with the bus
    /// mutex held: it must not call back into the device and must not throw.
    using Logger = std::function<void(LogLevel, std::string_view)>;
    /// Receives each reading of startAsyncReading, on the reader's thread.
    using AllDataCallback = std::function<void(const AllData&)>;
    /// Receives each reading of startRawAsyncReading and of the interrupt-driven reader.
    using RawDataCallback = std::function<void(const RawSensorData&)>;

    /// One edge of the interrupt line: the raw reading taken for it and the
    /// sources that had fired (INT_STA as read, which clears it; 0 when
    /// that read failed).
    struct InterruptEvent {
        RawSensorData data;       ///< The raw reading taken for the edge.
        std::uint8_t status = 0;  ///< INT_STA as read (0 when that read failed).
        /// The edge's kernel timestamp (CLOCK_MONOTONIC, ns) on the GPIO
        /// character device; 0 on sysfs GPIO, which has none.
        std::uint64_t timestamp_ns = 0;
        /// True when the source's bit is set in status.
        bool fired(InterruptSource source) const noexcept {
            return (status & static_cast<std::uint8_t>(source)) != 0;
        }
    };
    /// Receives each edge of startInterruptEventReading, on the reader's thread.
    using InterruptEventCallback = std::function<void(const InterruptEvent&)>;

    /// A chip on a serial port. Opens nothing.
    explicit BNO055(const UARTConfig& config);
    /// The chip at address on the I2C bus node device. Opens nothing.
    explicit BNO055(std::uint8_t address = 0x28, std::string_view device = "/dev/i2c-1");
    /// A chip on the caller's own bus. Opens nothing.
    explicit BNO055(std::unique_ptr<Transport> transport);
    /// Stops the readers and the stream (waiting for them) and closes the bus.
    ~BNO055();
    /// Takes over other's chip; other is left empty.
    BNO055(BNO055&& other) noexcept;
    /// Ends this device's own chip and takes over other's.
    BNO055& operator=(BNO055&& other) noexcept;
    BNO055(const BNO055&) = delete;
    BNO055& operator=(const BNO055&) = delete;

    /// @name Bring-up and modes
    /// Configuration writes that fail for good are logged
    /// and counted in Diagnostics; the operations carry on.
    /// @{

    /// Resets the chip and brings it up from a known state (units, placement, mode), which wipes
    /// the calibration offsets the chip keeps. False when no BNO055 came up; lastError() says why.
    bool begin(OpMode mode = OpMode::NDOF);
    /// Connects to a chip as it is, without a reset: opens the bus, checks
    /// the chip's identity (giving up after about a second, so a missing chip
    /// is reported quickly) and takes the chip's operating mode, axis
    /// placement and sign and unit selection as the device's own, and its
    /// calibration offsets too when it is in CONFIG mode (reading them in
    /// another mode would halt the fusion), and its page-1 settings (sensor
    /// settings, interrupt set-up), which a recovery puts back after the
    /// reset it makes. Nothing is written to the chip but the page switch
    /// that reads page 1 (and back to page 0).
    /// Use it instead of begin() to look at or go on using a chip that an
    /// earlier program set up, so that its mode and calibration offsets
    /// survive; use begin() to start from a known state, as after power-up.
    /// The clock source cannot be read back: call setExtCrystalUse() after
    /// attach() on a board with the crystal, so that a recovery restores it.
    /// False when no BNO055 answers; lastError() says why.
    bool attach();
    /// The one call to start with, whatever the chip went through: attaches
    /// to it (attach()); a chip that runs, or that is kept in CONFIG mode
    /// with its calibration offsets, keeps its configuration and is switched
    /// to `mode` (unless keep_mode, which leaves it in the mode it runs in);
    /// a freshly powered or reset one (CONFIG mode, no offsets) is brought up
    /// in `mode` (begin()). A chip found in CONFIG mode is looked at again
    /// for half a second first: another program may hold it there for a
    /// moment. False when no BNO055 answers or the bring-up failed, and for
    /// a mode that is not one of the thirteen; lastError() says why.
    bool attachOrBegin(OpMode mode = OpMode::NDOF, bool keep_mode = false);
    /// Runs the bring-up again with the mode last set; true on success.
    bool reset();
    /// Switches the operating mode.
    /// Throws std::invalid_argument for a value that is not one of the
    /// thirteen modes (nothing written, nothing kept).
    void setMode(OpMode mode);
    /// The byte in OPR_MODE as read. Throws IMUError "Failed to get OPR_MODE".
    OpMode getMode();
    /// Puts the chip into suspend (PWR_MODE).
    void enterSuspendMode();
    /// Brings the chip back to normal power.
    void enterNormalMode();
    /// Sets the axis placement (AXIS_MAP_CONFIG).
    void setAxisRemap(AxisMapConfig config);
    /// Sets the axis signs (AXIS_MAP_SIGN).
    void setAxisSign(AxisMapSign sign);
    /// Selects the external crystal (true) or the internal oscillator (false).
    void setExtCrystalUse(bool use_xtal);

    /// @}

    /// @name Readings
    /// Throwing forms throw IMUError; Noexcept forms return an empty
    /// optional; OrDefault forms return zero vectors, the identity quaternion
    /// or 0 °C. Each reading is one bus transaction.
    /// @{

    /// Acceleration, m/s².
    Vector3 getAccelerometer();
    /// Magnetic field, µT.
    Vector3 getMagnetometer();
    /// Angular rate, rad/s.
    Vector3 getGyroscope();
    /// Euler angles, rad: x roll, y pitch, z heading.
    Vector3 getEulerAngles();
    /// Linear acceleration (without gravity), m/s².
    Vector3 getLinearAcceleration();
    /// Gravity vector, m/s².
    Vector3 getGravity();
    /// Orientation quaternion (unit length).
    Quaternion getQuaternion();
    /// Temperature, °C.
    std::int8_t getTemperature();
    /// Acceleration, magnetic field and angular rate from one 18-byte burst.
    RawSensorData getRawSensorData();

    /// getAccelerometer(), empty on failure.
    std::optional<Vector3> getAccelerometerNoexcept() noexcept;
    /// getMagnetometer(), empty on failure.
    std::optional<Vector3> getMagnetometerNoexcept() noexcept;
    /// getGyroscope(), empty on failure.
    std::optional<Vector3> getGyroscopeNoexcept() noexcept;
    /// getEulerAngles(), empty on failure.
    std::optional<Vector3> getEulerAnglesNoexcept() noexcept;
    /// getLinearAcceleration(), empty on failure.
    std::optional<Vector3> getLinearAccelerationNoexcept() noexcept;
    /// getGravity(), empty on failure.
    std::optional<Vector3> getGravityNoexcept() noexcept;
    /// getQuaternion(), empty on failure.
    std::optional<Quaternion> getQuaternionNoexcept() noexcept;
    /// getTemperature(), empty on failure.
    std::optional<std::int8_t> getTemperatureNoexcept() noexcept;
    /// getRawSensorData(), empty on failure.
    std::optional<RawSensorData> getRawSensorDataNoexcept() noexcept;
    /// All outputs from one 45-byte burst.
    std::optional<AllData> getAllDataNoexcept() noexcept;

    /// getAccelerometer(), a zero vector on failure.
    Vector3 getAccelerometerOrDefault() noexcept;
    /// getMagnetometer(), a zero vector on failure.
    Vector3 getMagnetometerOrDefault() noexcept;
    /// getGyroscope(), a zero vector on failure.
    Vector3 getGyroscopeOrDefault() noexcept;
    /// getEulerAngles(), a zero vector on failure.
    Vector3 getEulerAnglesOrDefault() noexcept;
    /// getLinearAcceleration(), a zero vector on failure.
    Vector3 getLinearAccelerationOrDefault() noexcept;
    /// getGravity(), a zero vector on failure.
    Vector3 getGravityOrDefault() noexcept;
    /// getQuaternion(), the identity on failure.
    Quaternion getQuaternionOrDefault() noexcept;
    /// getTemperature(), 0 °C on failure.
    std::int8_t getTemperatureOrDefault() noexcept;

    /// @}

    /// @name Calibration
    /// The offsets and calibration levels, and the calibration file.
    /// @{

    /// Throws IMUError "Failed to get calibration status".
    CalibrationStatus getCalibrationStatus();
    /// Reads the 22 offset bytes; false when they cannot be read.
    bool getSensorOffsets(OffsetBytes& offsets);
    /// The offsets as eleven chip counts.
    bool getSensorOffsets(Offsets& offsets);
    /// Writes the 22 offset bytes.
    void setSensorOffsets(const OffsetBytes& offsets);
    /// Writes the offsets given as eleven chip counts.
    void setSensorOffsets(const Offsets& offsets);
    /// Writes exactly the 22 offset bytes. A regular file is replaced
    /// atomically (permissions kept, a symbolic link followed unless the
    /// kernel's protected_symlinks rule would refuse it); a device or FIFO is
    /// written in place, opened without waiting. The file is opened before
    /// the offsets are read: a save that cannot write leaves the chip alone.
    bool saveCalibrationFile(std::string_view path);
    /// True when the file held exactly 22 bytes and they reached the chip;
    /// a file of any other size is refused before the chip is touched.
    bool loadCalibrationFile(std::string_view path);
    /// With auto-calibration on, begin() loads the calibration file path at its end.
    void enableAutoCalibration(std::string_view path);
    /// Turns auto-calibration off.
    void disableAutoCalibration();

    /// @}

    /// @name Background readers
    /// A start returns false when that reader already runs.
    /// Callbacks run on the reader's thread. A stop waits for the worker to
    /// end, except from a callback of one of the device's readers: there it
    /// only tells the worker to end (after the callback in progress), and the
    /// next start, stop (from any other thread) or the destruction of the
    /// device waits for it. The device must not be destroyed from one of its
    /// own callbacks. While readers run, they compare the chip's operating mode
    /// with the one last set (about once a second and after a failed burst);
    /// a chip found back in CONFIG by itself (a brown-out or watchdog reset) is
    /// recovered as after a bus failure, and the frame read from it dropped.
    ///
    /// On each edge of the GPIO line the interrupt-driven reader reads the raw
    /// outputs, then writes RST_INT to release the chip's latched INT pin, so
    /// that the next interrupt makes a new edge (the mock loop of a Transport
    /// device has no pin and writes nothing).
    ///
    /// startInterruptDrivenReading sets the GPIO line up before it returns
    /// (export, direction, edge, value file; at least the 100 ms export
    /// settle): false, after the Error log line, when the value file cannot be
    /// opened; the reader is then not running. The reader unexports the line
    /// at its stop only when it exported it itself.
    /// @{

    /// Reads all outputs at rate_hz on a thread of its own and calls callback with each.
    bool startAsyncReading(double rate_hz, AllDataCallback callback);
    /// Stops the all-outputs reader.
    void stopAsyncReading();
    /// Reads the raw outputs at rate_hz on a thread of its own and calls callback with each.
    bool startRawAsyncReading(double rate_hz, RawDataCallback callback);
    /// Stops the raw reader.
    void stopRawAsyncReading();
    /// Reads the raw outputs on each rising edge of sysfs GPIO line gpio_pin (the chip's INT pin).
    bool startInterruptDrivenReading(int gpio_pin, RawDataCallback callback);
    /// Stops the interrupt-driven reader (either form).
    void stopInterruptDrivenReading();

    /// @}

    /// @name Sample stream
    /// One per device. A producer thread
    /// follows the chip's own output clock and writes each output sample
    /// once into a bounded ring; consumers read the ring (pull) or get a
    /// callback on a delivery thread of the stream's own, so a slow consumer
    /// never holds up the bus reads. Start returns false when the stream
    /// already runs, the configuration is unusable (an Error line names the
    /// value out of range) or it is called from the stream's own callback
    /// (which cannot wait for its own delivery thread; restart it from
    /// another thread). Two starts at once: one of them starts the stream.
    /// @{

    /// Receives each sample of a stream started with a callback, on its delivery thread.
    using SampleCallback = std::function<void(const StreamSample&)>;
    /// Starts the stream; samples are read with readSample() or readSamples().
    bool startStream(const StreamConfig& config);
    /// Starts the stream, delivering each sample to callback.
    bool startStream(const StreamConfig& config, SampleCallback callback);
    /// Stops the producer (and the delivery thread); samples still in the
    /// ring can be read until the next start.
    void stopStream();
    /// True while the stream runs.
    bool streamRunning() const;
    /// Waits up to timeout for the oldest sample (nanoseconds::max(): for
    /// ever, until one comes or the stream stops); false when none came (or
    /// the stream stopped with its ring empty, or delivers to a callback).
    bool readSample(StreamSample& out, std::chrono::nanoseconds timeout);
    /// Takes up to max samples, waiting up to timeout for the first.
    std::size_t readSamples(StreamSample* out, std::size_t max, std::chrono::nanoseconds timeout);
    /// The stream's counters since its start.
    StreamStats getStreamStats() const;
    /// A descriptor that is readable while samples wait in the ring (for
    /// poll and event loops); -1 without a stream.
    int streamEventFd() const;
    /// @}

    /// @name Interrupts
    /// The configure operations convert the physical values to
    /// register values for the range in force and throw std::invalid_argument
    /// (nothing written) for a value out of range. They write the chip in
    /// CONFIG mode, passing through it and back to the operating mode when
    /// another runs; they neither enable the source nor route it. enable and
    /// disable write INT_EN and INT_MSK in any mode. The whole interrupt
    /// set-up is put back by a recovery and by begin/reset.
    /// @{

    /// Writes the accelerometer any-motion detector's settings.
    void configureAccelAnyMotion(const AccelAnyMotionSettings& settings);
    /// Writes the accelerometer no-motion (or slow-motion) detector's settings.
    void configureAccelNoMotion(const AccelNoMotionSettings& settings);
    /// Writes the accelerometer high-g detector's settings.
    void configureAccelHighG(const AccelHighGSettings& settings);
    /// Writes the gyroscope any-motion detector's settings.
    void configureGyroAnyMotion(const GyroAnyMotionSettings& settings);
    /// Writes the gyroscope high-rate detector's settings.
    void configureGyroHighRate(const GyroHighRateSettings& settings);
    /// Enables the source (INT_EN) and, with route_to_pin, routes it to the
    /// INT pin (INT_MSK); without, it only shows in INT_STA.
    void enableInterrupt(InterruptSource source, bool route_to_pin = true);
    /// Disables the source and its routing to the pin.
    void disableInterrupt(InterruptSource source);
    /// INT_EN and INT_MSK as the device last set them.
    std::uint8_t enabledInterrupts() const;
    /// INT_MSK as the device last set it.
    std::uint8_t routedInterrupts() const;
    /// Reads INT_STA, which the read clears. Throws IMUError "Failed to get
    /// INT_STA".
    std::uint8_t readInterruptStatus();
    /// Releases the latched INT pin (RST_INT); true when the write went through.
    bool clearInterruptLatch();
    /// The interrupt-driven reader in its event form: on each edge it reads
    /// INT_STA, the raw outputs, then releases the latched pin, and calls the
    /// callback with both. The same reader as startInterruptDrivenReading
    /// (one of the two runs at a time; false when either runs), stopped by
    /// stopInterruptDrivenReading.
    bool startInterruptEventReading(int gpio_pin, InterruptEventCallback callback);
    /// The same two forms on the GPIO character device: line `line` of
    /// gpio_chip ("gpiochip0", or a path such as "/dev/gpiochip0"), requested
    /// as an input with rising-edge detection (kernel v2 line interface).
    /// False, after the Error log line, when the line cannot be requested.
    bool startInterruptDrivenReading(std::string_view gpio_chip, unsigned line, RawDataCallback callback);
    /// The event form on the GPIO character device.
    bool startInterruptEventReading(std::string_view gpio_chip, unsigned line, InterruptEventCallback callback);

    /// @}

    /// @name Sensor settings
    /// A set writes its own sensor's configuration register
    /// alone, in CONFIG mode (passing through it and back when another mode runs); the
    /// device keeps it and writes it back after a recovery and in begin/reset
    /// (where, once set, it replaces begin's AMG sub-sensor set-up). The
    /// settings are always accepted; they are in force only in the non-fusion
    /// modes (AccOnly .. AMG): in the fusion modes the fusion configures the
    /// sensors itself, and sensorSettingsInForce() is false. A value outside
    /// its enumeration throws std::invalid_argument. The gets read the chip
    /// back (IMUError "Failed to get the sensor settings").
    /// @{

    /// Writes the accelerometer's settings.
    void setAccelSettings(const AccelSettings& settings);
    /// Writes the gyroscope's settings.
    void setGyroSettings(const GyroSettings& settings);
    /// Writes the magnetometer's settings.
    void setMagSettings(const MagSettings& settings);
    /// Reads the accelerometer's settings back.
    AccelSettings getAccelSettings();
    /// Reads the gyroscope's settings back.
    GyroSettings getGyroSettings();
    /// Reads the magnetometer's settings back.
    MagSettings getMagSettings();
    /// Whether the operating mode last set lets the sensor settings apply.
    bool sensorSettingsInForce() const;
    /// The chip's output rate in the operating mode last set, Hz: the fusion
    /// rate (IMU, NDOF, NDOF_FMC_OFF 100, M4G 50, COMPASS 20), or in the
    /// non-fusion modes the rate the sensor settings give the mode's first
    /// sensor (accelerometer bandwidth, else gyroscope bandwidth, else
    /// magnetometer rate; read from the chip, IMUError when it cannot be);
    /// 0 in CONFIG mode.
    double outputRate();

    /// @}

    /// @name Status, identity and self-test
    /// Throw IMUError when the chip cannot be
    /// read ("Failed to get SYS_STATUS", "Failed to get ST_RESULT", "Failed
    /// to get the chip identity", "Self-test did not finish").
    /// @{

    /// SYS_STATUS, SYS_ERR and SYS_CLK_STATUS.
    SystemStatus getSystemStatus();
    /// The last self-test result: the power-on test's until runSelfTest.
    SelfTestResult getSelfTestResult();
    /// Runs the built-in self-test (SYS_TRIGGER SELF_TEST) in CONFIG mode,
    /// passing through it when another mode runs and returning to it; waits
    /// for the chip to leave the self-test state (at most 2 s).
    SelfTestResult runSelfTest();
    /// The identity registers.
    ChipIdentity getIdentity();

    /// Replaces the logger; an empty one restores the standard-error sink.
    /// Install it before sharing the device between threads.
    void setLogger(Logger logger);
    /// The bus trouble counters.
    Diagnostics getDiagnostics() const;
    /// Why the most recent failure happened (a failed open, transfer or
    /// identity check); begin() and attach() start with none. A failure is
    /// kept until the next one, also across later successes.
    ErrorInfo lastError() const noexcept;

    /// @}

    /// The device's private state.
    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// ---------------------------------------------------------------------------
// Sample stream records.

/// The outputs a stream reads for each sample (StreamConfig::outputs),
/// combined with |.
/// @ingroup stream
struct StreamOutputs {
    static constexpr std::uint32_t kAccel = 1u << 0;        ///< accel
    static constexpr std::uint32_t kMag = 1u << 1;          ///< mag
    static constexpr std::uint32_t kGyro = 1u << 2;         ///< gyro
    static constexpr std::uint32_t kEuler = 1u << 3;        ///< euler
    static constexpr std::uint32_t kQuaternion = 1u << 4;   ///< quat
    static constexpr std::uint32_t kLinearAccel = 1u << 5;  ///< linear_accel
    static constexpr std::uint32_t kGravity = 1u << 6;      ///< gravity
    static constexpr std::uint32_t kTemperature = 1u << 7;  ///< temp
    static constexpr std::uint32_t kCalibration = 1u << 8;  ///< calib: the calibration levels
    static constexpr std::uint32_t kAll = (1u << 9) - 1;  ///< every output
    /// The outputs named in a comma-separated list of accel, mag, gyro,
    /// euler, quat, linear_accel, gravity, temp, calib or all (spaces
    /// around names allowed); nullopt for an empty list or an unknown name.
    static std::optional<std::uint32_t> fromNames(std::string_view names);
};

/// What the stream checks and how fast it expects samples.
/// @ingroup stream
struct StreamConfig {
    /// Output rate of the chip to follow, Hz. 0: the fusion output rate of
    /// the running mode (IMU, NDOF, NDOF_FMC_OFF 100 Hz, M4G 50 Hz, COMPASS
    /// 20 Hz); in the non-fusion modes, the rate the chip's sensor settings
    /// give the first sensor of the mode among accelerometer, gyroscope and
    /// magnetometer (accelerometer bandwidth, gyroscope bandwidth,
    /// magnetometer output rate), read from the chip at start (100 Hz if
    /// they cannot be read). A rate above the chip's own in the mode is
    /// refused (startStream false, with an Error line); after a mode change
    /// the stream follows the new mode's rate.
    double rate_hz = 0.0;
    /// Ring size in samples, kMinCapacity to kMaxCapacity. On overflow the
    /// oldest go.
    std::size_t capacity = 1024;
    /// The smallest ring a stream takes.
    static constexpr std::size_t kMinCapacity = 2;
    /// About 15 MB of samples: over a minute at 1 kHz, ten at 100 Hz.
    static constexpr std::size_t kMaxCapacity = 65536;
    /// The highest rate_hz a stream follows.
    static constexpr double kMaxRateHz = 10000.0;
    /// Catch frames corrupted on the wire: each sample is confirmed by a
    /// second read of the same sample, byte for byte, and in the fusion
    /// modes the quaternion must be a unit quaternion and gravity g long,
    /// within the chip's rounding, and the Euler angles within their ranges.
    /// A fault that corrupts both reads of a sample alike passes unless it
    /// breaks one of these. Off: one read per sample, nothing checked.
    bool check = true;
    /// Opt-in relation the chip does not promise: acceleration equals linear
    /// acceleration plus gravity within rounding (fusion modes).
    bool check_sum = false;
    /// SCHED_FIFO priority of the producer thread, 1 to 99; 0 keeps the
    /// normal scheduling. At high output rates on a busy host, a producer
    /// at normal priority may wait a scheduler tick (several ms) to run and
    /// miss samples. Needs CAP_SYS_NICE or an RLIMIT_RTPRIO allowance; when
    /// refused, a Warning line and the stream runs at normal priority.
    int realtime_priority = 0;
    /// The outputs read for each sample, StreamOutputs bits (default all).
    /// Each read takes the one register span from the first chosen output
    /// to the last, in the order accel, mag, gyro, euler, quat,
    /// linear_accel, gravity, temp, calib: the quaternion alone is 8 bytes
    /// where all are 46, which matters on a slow bus (a 46-byte read takes
    /// about 4.4 ms at 100 kHz). Outputs not chosen stay as in a default
    /// AllData (zero, the identity quaternion); without kCalibration the
    /// calibration levels are those read at start. The fusion relations
    /// are checked on the chosen outputs that carry them (quaternion,
    /// gravity, Euler angles; the sum needs accel, linear_accel and gravity);
    /// the stream logs a Warning line at start for each relation its
    /// outputs leave unchecked, and one when the bus is too slow for the
    /// chosen reads to keep up with the chip. The non-fusion modes have
    /// accel, mag and gyro only. The stream finds the chip's samples by
    /// their bytes changing, so at least one of accel, mag, gyro, euler,
    /// quat, linear_accel, gravity is needed (else startStream refuses with
    /// an Error line); the magnetometer alone changes at 20 Hz in the
    /// 100 Hz fusion modes, so alone it reads as a still sensor between its
    /// updates.
    std::uint32_t outputs = StreamOutputs::kAll;
};

/// One output sample of the chip.
/// @ingroup stream
struct StreamSample {
    /// The chip's sample number since the stream started; a gap means
    /// samples the stream did not get (counted in missed_before).
    std::uint64_t sequence = 0;
    /// CLOCK_MONOTONIC estimate of when the chip produced the sample, ns.
    std::int64_t timestamp_ns = 0;
    /// Outputs. In the non-fusion modes only accel, mag and gyro are read;
    /// the rest stay zero (the identity quaternion), as do the outputs not
    /// chosen in StreamConfig::outputs.
    BNO055::AllData data;
    /// Calibration levels read with the sample (fusion modes; in the other
    /// modes the levels read when the stream started).
    CalibrationStatus calibration;
    /// Samples the chip produced just before this one that the stream did
    /// not read (the gap in sequence).
    std::uint32_t missed_before = 0;
    /// Samples dropped from the ring just before this one because the
    /// consumer fell behind.
    std::uint32_t dropped_before = 0;
    /// True when a second read confirmed the frame.
    bool confirmed = false;
    /// True while the stream has locked onto the chip's output clock.
    bool locked = false;
};

/// Counters of a stream since its start.
/// @ingroup stream
struct StreamStats {
    std::uint64_t delivered = 0;   ///< samples written into the ring
    std::uint64_t missed = 0;      ///< gaps in the sequence
    std::uint64_t dropped = 0;     ///< lost to ring overflow
    std::uint64_t corrupted = 0;   ///< frames caught as corrupted (never delivered)
    std::uint64_t unconfirmed = 0; ///< samples given up because no read confirmed them
    std::uint64_t reads = 0;       ///< bus transactions made by the producer
    std::uint64_t read_failures = 0;  ///< of them, failed (after the driver's retries)
    std::uint64_t resyncs = 0;     ///< times the stream had to find the chip's clock again
    /// The producer's estimate of the chip's output period, ns (0 before lock).
    std::int64_t period_ns = 0;
    /// Frames read while the chip's outputs held no sample of its (a
    /// configuration change, a recovery, a reset by itself) or all zero
    /// where the chip never shows zeros; never delivered.
    std::uint64_t invalid = 0;
};

}  // namespace velorin
