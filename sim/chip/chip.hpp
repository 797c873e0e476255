// The virtual BNO055: register pages, write side effects, boot silence after a
// reset, fault hooks and a log of every bus transaction.
//
// Write rules: PAGE_ID (0 or 1), OPR_MODE, PWR_MODE, TEMP_SOURCE and the
// SYS_TRIGGER reset bit are taken in any mode; UNIT_SEL, the axis map and
// sign, the remap matrix, offsets and radii, the page-1 settings and the
// SYS_TRIGGER clock select only in CONFIG mode (the page-1 interrupt
// enables INT_EN and INT_MSK in any mode, and the SYS_TRIGGER RST_INT bit
// too unless setInterruptResetInAnyMode(false)); read-only and reserved
// registers ignore writes. All such ignored writes are still acknowledged. An
// axis map naming one axis twice keeps the previous map. A system reset
// restores the power-on values (outputs excepted) and the chip answers nothing
// for the boot time. In CONFIG mode the output registers (0x08..0x34) read
// zero, as the chip resets its output data there; the values set on the world
// side (setOutputBlock, setVector...) are read again once an operating mode
// runs, and getRegister / outputBlock always show them. They start as those
// of a level sensor at rest (gravity and the earth's field, a unit
// quaternion), never all zero.
//
// Errors: a write of a setting to a value no choice of its field stands for
// (ACC_CONFIG power mode 6-7: SYS_ERR 8; GYR_CONFIG_0 range or GYR_CONFIG_1
// power mode 5-7: 10; PWR_MODE 3 or OPR_MODE above 0x0C: 4) is not taken,
// and low-power mode with an operating mode that lacks the accelerometer
// (MAGONLY, GYROONLY, MAGGYRO) runs without it (7). Either leaves SYS_STATUS
// 1 (system error) with that SYS_ERR until the next change of OPR_MODE, as
// a failed built-in self-test does (3).
//
// Interrupts: each sensor sample (sampleInterrupts, fed by a Motion) runs the
// interrupt engine of sim/interrupts.hpp outside CONFIG mode. A source that
// becomes active and is enabled in INT_EN sets its bit in INT_STA (cleared
// when INT_STA is read); when INT_MSK routes it too, the INT pin goes high and
// stays high (latched) until RST_INT, so each latch is exactly one rising
// edge. A system reset drops the pin and the interrupt settings.
//
// Threading: every member may be called from any thread. One internal mutex
// guards all state, so each transaction (a burst read included) sees and
// changes the chip at one instant. Hooks run with no lock held.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "sim/chip/api.hpp"
#include "sim/chip/interrupts.hpp"

namespace velorin::sim {

using Clock = std::chrono::steady_clock;

/// Registers and values the virtual chip gives a meaning to (page 0 unless
/// noted).
namespace regs {
inline constexpr std::uint8_t CHIP_ID = 0x00;
inline constexpr std::uint8_t ACC_ID = 0x01;
inline constexpr std::uint8_t MAG_ID = 0x02;
inline constexpr std::uint8_t GYR_ID = 0x03;
inline constexpr std::uint8_t SW_REV_ID_LSB = 0x04;
inline constexpr std::uint8_t SW_REV_ID_MSB = 0x05;
inline constexpr std::uint8_t BL_REV_ID = 0x06;
inline constexpr std::uint8_t PAGE_ID = 0x07;
inline constexpr std::uint8_t ACC_DATA_X_LSB = 0x08;
inline constexpr std::uint8_t MAG_DATA_X_LSB = 0x0E;
inline constexpr std::uint8_t GYR_DATA_X_LSB = 0x14;
inline constexpr std::uint8_t EUL_HEADING_LSB = 0x1A;
inline constexpr std::uint8_t QUA_DATA_W_LSB = 0x20;
inline constexpr std::uint8_t LIA_DATA_X_LSB = 0x28;
inline constexpr std::uint8_t GRV_DATA_X_LSB = 0x2E;
inline constexpr std::uint8_t TEMP = 0x34;
inline constexpr std::uint8_t CALIB_STAT = 0x35;
inline constexpr std::uint8_t ST_RESULT = 0x36;
inline constexpr std::uint8_t SYS_STATUS = 0x39;
inline constexpr std::uint8_t SYS_ERR = 0x3A;
inline constexpr std::uint8_t UNIT_SEL = 0x3B;
inline constexpr std::uint8_t OPR_MODE = 0x3D;
inline constexpr std::uint8_t PWR_MODE = 0x3E;
inline constexpr std::uint8_t SYS_TRIGGER = 0x3F;
inline constexpr std::uint8_t TEMP_SOURCE = 0x40;
inline constexpr std::uint8_t AXIS_MAP_CONFIG = 0x41;
inline constexpr std::uint8_t AXIS_MAP_SIGN = 0x42;
inline constexpr std::uint8_t SIC_MATRIX_FIRST = 0x43;
inline constexpr std::uint8_t ACC_OFFSET_X_LSB = 0x55;
inline constexpr std::uint8_t MAG_RADIUS_MSB = 0x6A;
// page 1
inline constexpr std::uint8_t ACC_CONFIG = 0x08;
inline constexpr std::uint8_t MAG_CONFIG = 0x09;
inline constexpr std::uint8_t GYR_CONFIG_0 = 0x0A;
inline constexpr std::uint8_t GYR_CONFIG_1 = 0x0B;
inline constexpr std::uint8_t PAGE1_CONFIG_LAST = 0x1F;

inline constexpr std::uint8_t MODE_CONFIG = 0x00;
inline constexpr std::uint8_t SYS_TRIGGER_RST_SYS = 0x20;
inline constexpr std::uint8_t SYS_TRIGGER_CLK_SEL = 0x80;

inline constexpr std::size_t REGISTER_COUNT = 0x80;
inline constexpr std::uint8_t OUTPUT_FIRST = ACC_DATA_X_LSB;
inline constexpr std::size_t OUTPUT_BLOCK_LEN = 45;  // 0x08..0x34
}  // namespace regs

using OutputBlock = std::array<std::uint8_t, regs::OUTPUT_BLOCK_LEN>;

/// The three-component outputs, by their first register.
enum class Output : std::uint8_t {
    Accel = regs::ACC_DATA_X_LSB,
    Mag = regs::MAG_DATA_X_LSB,
    Gyro = regs::GYR_DATA_X_LSB,
    Euler = regs::EUL_HEADING_LSB,  // register order: heading, roll, pitch
    LinearAccel = regs::LIA_DATA_X_LSB,
    Gravity = regs::GRV_DATA_X_LSB,
};

/// One bus transaction as the chip saw it.
struct Transaction {
    enum class Kind : std::uint8_t { Read, Write };
    Clock::time_point time;
    Kind kind = Kind::Read;
    std::uint8_t page = 0;  // page selected when the transaction began
    std::uint8_t reg = 0;   // first register
    std::vector<std::uint8_t> bytes;  // written, or returned (empty on failure)
    bool ok = false;
};

/// One data byte of a write, in bus order; acknowledged writes only, also
/// those the chip then ignored.
struct WrittenByte {
    std::uint8_t page = 0;
    std::uint8_t reg = 0;
    std::uint8_t value = 0;
    bool operator==(const WrittenByte&) const = default;
};

/// A change of OPR_MODE and the time the chip takes to settle into it.
struct ModeSwitch {
    Clock::time_point time;
    std::uint8_t from = 0;
    std::uint8_t to = 0;
    Clock::duration settle{};
};

/// Traffic counters (since construction or resetCounters).
struct Counters {
    std::uint64_t transactions = 0;
    std::uint64_t failed = 0;
    std::uint64_t bytes_read = 0;
    std::uint64_t bytes_written = 0;
    /// Bit times an I2C bus would take for these transactions: start,
    /// address and R/W with ACK, the register byte with ACK (a read also a
    /// repeated start and the address again), every data byte with its ACK
    /// or NACK, stop. A failed transaction counts start, address and stop.
    std::uint64_t i2c_bits = 0;
    /// Reads that returned output registers zeroed by CONFIG mode.
    std::uint64_t config_output_reads = 0;
    /// Reads whose bytes a bit flip on the I2C wire changed.
    std::uint64_t corrupted_reads = 0;
};

/// The chip's own output clock. Off by default: the output registers then
/// show whatever the world side last stored, at once. On, the chip produces
/// samples at its mode's output rate (fusion: IMU, NDOF, NDOF_FMC_OFF 100 Hz,
/// M4G 50 Hz, COMPASS 20 Hz; non-fusion: the accelerometer's bandwidth when
/// the mode has it, else the gyroscope's, else the magnetometer's rate) on a
/// clock of its own, and the output registers change only at those instants,
/// each sample held until the next. Sample k of a mode starts at the end of
/// the mode switch's settle time plus k true periods, moved by its jitter.
/// CALIB_STAT changes with the samples too. No samples are produced in
/// CONFIG mode.
struct SampleClock {
    /// Relative frequency error: +0.03 runs 3% fast (a shorter period).
    double frequency_error = 0.0;
    /// Each instant moves by a uniform amount in [-jitter, +jitter] (kept
    /// below 0.45 of the period).
    Clock::duration jitter{};
    std::uint32_t seed = 1;
};

/// A sample that reached the output registers.
struct ProducedSample {
    std::uint64_t index = 0;  // counts every sample produced since the clock was set
    Clock::time_point time;   // its production instant
    std::array<std::uint8_t, regs::OUTPUT_BLOCK_LEN> block{};
};

/// Outcome of a register-level transaction, for fronts that report more than
/// success (the UART front's status codes).
enum class Result : std::uint8_t {
    Ok,
    Failed,          // a fault injected by failNext
    NoAnswer,        // absent, gone, or silent while booting
    ReadOnly,        // write whose first register is read-only (bytes ignored)
    InvalidAddress,  // first register above 0x7F
};

class VELORIN_SIM_API Chip {
public:
    static constexpr Clock::duration DEFAULT_BOOT_TIME = std::chrono::milliseconds(650);
    static constexpr Clock::duration CONFIG_TO_OPERATING = std::chrono::milliseconds(7);
    static constexpr Clock::duration OPERATING_TO_CONFIG = std::chrono::milliseconds(19);

    /// A chip that has just booted: power-on register values, answering.
    Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    // Bus-level entry points, one call per transaction. False when the chip
    // does not answer (the I2C address would not be acknowledged).
    /// data[0] is the register, the rest are data bytes; len 1 only moves the
    /// register pointer.
    bool i2cWrite(const std::uint8_t* data, std::size_t len);
    /// Register write then read with a repeated start.
    bool i2cRead(std::uint8_t reg, std::uint8_t* out, std::size_t len);
    /// Read from the register pointer left by the last transaction.
    bool i2cReadCurrent(std::uint8_t* out, std::size_t len);

    // Register-level transactions (Transport adapter, UART front).
    bool read(std::uint8_t reg, std::uint8_t* out, std::size_t len);
    bool write(std::uint8_t reg, const std::uint8_t* data, std::size_t len);
    Result readResult(std::uint8_t reg, std::uint8_t* out, std::size_t len);
    Result writeResult(std::uint8_t reg, const std::uint8_t* data, std::size_t len);

    // Set-up, builder style. Identity and boot time survive resets.
    Chip& setIdentity(std::uint8_t chip_id);
    Chip& setBootTime(Clock::duration boot_time);
    /// After the next system reset the chip never answers again.
    Chip& setNeverBootAfterReset(bool never);
    /// Freeze the output registers for the settle time of each mode switch.
    Chip& setStaleOutputsDuringModeSwitch(bool stale);
    /// Clock stretching: every transaction takes this long (outside the lock).
    Chip& setTransferDelay(Clock::duration per_transaction, Clock::duration per_byte = {});
    /// Oldest log entries are dropped beyond this many (default 100000).
    Chip& setLogLimit(std::size_t entries);
    /// Off: the transaction log and the mode-switch record keep nothing and
    /// a transaction allocates nothing (counters still count; a hook still
    /// sees every transaction with its bytes). Default on.
    Chip& setLogEnabled(bool enabled);
    /// Wire time: each transaction ends when an I2C bus at this clock would
    /// have carried it (the bit times of Counters::i2c_bits, plus the
    /// stretch for every data byte), and the caller waits until then, outside
    /// the lock (sleeping, then spinning the last 200 us so that the end is
    /// exact). Transactions of several callers queue for the one wire.
    /// A clock of 0 turns it off (default). Independent of setTransferDelay.
    Chip& setI2cWireTime(std::uint32_t clock_hz, Clock::duration stretch_per_byte = {});
    /// Bit times of one I2C transaction (see Counters::i2c_bits).
    static std::uint64_t i2cBits(bool read, bool with_register, std::size_t data_bytes, bool ok);
    /// Called after every transaction, on the caller's thread, no lock held.
    Chip& setTransactionHook(std::function<void(const Transaction&)> hook);

    // The world side: values stored directly, without write side effects.
    // Output registers (0x08..0x34) are kept across resets; they stand for
    // what the sensor measures, and the bus reads them only outside CONFIG.
    Chip& setRegister(std::uint8_t page, std::uint8_t reg, std::uint8_t value);
    Chip& setOutputBlock(const std::uint8_t* block);  // 45 bytes for 0x08..0x34
    Chip& setOutputBlock(const OutputBlock& block);
    /// Counts, little-endian, in register order.
    Chip& setVector(Output output, std::int16_t a, std::int16_t b, std::int16_t c);
    Chip& setQuaternion(std::int16_t w, std::int16_t x, std::int16_t y, std::int16_t z);
    Chip& setTemperature(std::int8_t celsius);
    Chip& setCalibStat(std::uint8_t value);
    Chip& setCalibLevels(std::uint8_t sys, std::uint8_t gyro, std::uint8_t accel, std::uint8_t mag);

    // Output clock (see SampleClock).
    Chip& setSampleClock(const SampleClock& clock);
    bool sampleClockOn() const;
    /// Called under the chip's lock when a sample reaches the output
    /// registers, with its production time, the mode and the block the world
    /// side holds (to change in place). It must not call the chip.
    Chip& setSampleSource(std::function<void(Clock::time_point, std::uint8_t mode, OutputBlock&)> source);
    /// Samples produced since the clock was set (all of them, read or not).
    std::uint64_t samplesProduced();
    /// True period of the current mode (zero in CONFIG or with the clock off).
    Clock::duration samplePeriod() const;
    /// Production instant of a sample of the current mode, by its index.
    std::optional<Clock::time_point> productionTime(std::uint64_t index) const;
    /// The most recent samples that reached the output registers (up to
    /// 1 << 18), oldest first.
    std::vector<ProducedSample> shownSamples() const;

    // Faults; each falls through to normal behaviour once used up.
    /// The board fault of some I2C controllers: each read on the I2C paths
    /// (not the UART front) has, with this probability, one bit flipped in
    /// one of its bytes: bit 0..7, or -1 for any. Seeded, repeatable.
    Chip& setReadBitFlips(double probability, int bit = -1, std::uint32_t seed = 1);
    /// The next n transactions the chip would answer fail instead.
    Chip& failNext(unsigned n);
    /// An absent chip answers nothing; registers are kept.
    Chip& setPresent(bool present);
    Chip& goneFor(Clock::duration d);
    /// Gone for d, starting `after` from now (an outage scheduled ahead).
    Chip& goneFor(Clock::duration d, Clock::duration after);
    /// Power loss: power-on values (configuration lost), then boot silence.
    void powerCycleLoseConfig();

    // Interrupts.
    /// One sensor sample for the interrupt engine (physical units, the time
    /// since the previous sample). Ignored in CONFIG mode, and in the fusion
    /// modes when setInterruptsInFusion(false).
    void sampleInterrupts(const std::array<double, 3>& accel_ms2, const std::array<double, 3>& gyro_dps,
                          double dt_s);
    /// A shake: this acceleration (m/s², sensor frame) is added to what the
    /// interrupt engine sees for the given time.
    Chip& injectShake(const std::array<double, 3>& accel_ms2, Clock::duration duration);
    /// Whether the engines run while a fusion mode runs (unconfirmed on the
    /// real chip; default true).
    Chip& setInterruptsInFusion(bool run);
    /// Whether RST_INT in SYS_TRIGGER releases the pin in every mode (the
    /// default) or only in CONFIG mode, where the other SYS_TRIGGER bits but
    /// the reset are taken. Unconfirmed on the real chip.
    Chip& setInterruptResetInAnyMode(bool any);
    /// Called with the pin level and the count of rising edges so far each
    /// time the INT pin changes; serialised, on the thread that changed it,
    /// no chip lock held. Returns once a call of the previous hook in
    /// progress has ended (so it must not be called from the hook).
    Chip& setInterruptPinHook(std::function<void(bool level, std::uint64_t rises)> hook);
    bool interruptPin() const;
    std::uint64_t interruptRises() const;

    // Self-test.
    /// Parts that pass (ST_RESULT bits: b0 accel, b1 mag, b2 gyro, b3 MCU;
    /// default all). The power-on test after each reset reports all four; the
    /// built-in test (SYS_TRIGGER bit 0, in CONFIG mode) the three sensors,
    /// keeping the MCU bit. A failed built-in test leaves SYS_STATUS 1
    /// (system error) with SYS_ERR 3 until the next mode change.
    Chip& setSelfTestResults(std::uint8_t passed_bits);
    /// How long the built-in test runs (SYS_STATUS 4 meanwhile); unknown for
    /// the real chip, default 400 ms.
    Chip& setSelfTestDuration(Clock::duration duration);
    unsigned selfTestRuns() const;

    // Inspection.
    std::uint8_t getRegister(std::uint8_t page, std::uint8_t reg) const;
    OutputBlock outputBlock() const;
    std::uint8_t mode() const;
    std::uint8_t page() const;
    bool externalCrystal() const;
    bool present() const;
    /// Not absent, not gone, not booting.
    bool answering() const;
    unsigned resetCount() const;  // system resets through SYS_TRIGGER
    unsigned powerCycleCount() const;
    Clock::duration bootTime() const;

    std::vector<Transaction> log() const;
    /// Clears the transaction log and the mode-switch record.
    void clearLog();
    std::vector<WrittenByte> writes() const;
    std::vector<ModeSwitch> modeSwitches() const;
    Counters counters() const;
    void resetCounters();

    static Clock::duration modeSwitchTime(std::uint8_t from, std::uint8_t to);

private:
    using Page = std::array<std::uint8_t, regs::REGISTER_COUNT>;

    Result admitLocked(Clock::time_point now);
    bool booting(Clock::time_point now) const;
    bool gone(Clock::time_point now) const;
    void applyDefaultsLocked();
    void writeByteLocked(std::uint8_t reg, std::uint8_t value, Clock::time_point now, bool& reset);
    std::uint8_t readByteLocked(std::uint8_t reg, Clock::time_point now) const;
    bool writableLocked(std::uint8_t reg) const;
    // SYS_STATUS system error with this SYS_ERR code, until the next mode change.
    void reportErrorLocked(std::uint8_t error);
    void systemResetLocked(Clock::time_point now);
    Result doRead(std::uint8_t reg, std::uint8_t* out, std::size_t len, bool with_register = true,
                  bool wire_faults = false);
    void advanceLocked(Clock::time_point now);
    void startEpochLocked(Clock::time_point begins);
    Clock::time_point sampleTimeLocked(std::uint64_t k) const;
    std::uint8_t* worldOutputsLocked();
    Result doWrite(std::uint8_t reg, const std::uint8_t* data, std::size_t len);
    // Counts the transaction, logs it, and books its wire time; returns when
    // it ends on the wire (the zero time point when wire time is off).
    Clock::time_point recordLocked(Transaction& t, std::size_t len, bool with_register, Clock::time_point now);
    void finish(const Transaction& t, std::size_t len, Clock::time_point wire_end);

    // Delivers a pending change of the INT pin to the hook; no lock held.
    void notifyPin();

    mutable std::mutex mutex_;
    std::mutex pin_hook_mutex_;  // serialises notifyPin
    // Guarded by mutex_:
    InterruptEngine engine_;
    bool int_pin_ = false;
    bool pin_dirty_ = false;
    std::uint64_t int_rises_ = 0;
    bool interrupts_in_fusion_ = true;
    bool rst_int_in_any_mode_ = true;
    std::array<double, 3> shake_{};
    Clock::time_point shake_until_{};
    std::function<void(bool, std::uint64_t)> pin_hook_;
    std::uint8_t self_test_passed_ = 0x0F;
    Clock::duration self_test_duration_ = std::chrono::milliseconds(400);
    bool self_test_running_ = false;
    Clock::time_point self_test_until_{};
    unsigned self_test_runs_ = 0;
    // Ends a built-in self-test whose time is over.
    void finishSelfTestLocked(Clock::time_point now);
    std::array<Page, 2> pages_{};
    std::uint8_t page_ = 0;
    std::uint8_t pointer_ = 0;
    bool external_crystal_ = false;
    std::uint8_t identity_ = 0xA0;
    Clock::duration boot_time_ = DEFAULT_BOOT_TIME;
    bool never_boot_after_reset_ = false;
    bool stale_during_switch_ = false;
    OutputBlock frozen_outputs_{};
    Clock::time_point stale_until_{};
    Clock::time_point silent_until_{};
    bool silent_forever_ = false;
    bool present_ = true;
    Clock::time_point gone_from_{};
    Clock::time_point gone_until_{};
    unsigned fail_next_ = 0;
    unsigned reset_count_ = 0;
    unsigned power_cycles_ = 0;
    Clock::duration delay_per_transaction_{};
    Clock::duration delay_per_byte_{};
    std::size_t log_limit_ = 100000;
    bool log_enabled_ = true;
    std::uint32_t wire_clock_hz_ = 0;
    Clock::duration wire_stretch_per_byte_{};
    Clock::time_point wire_free_{};
    std::deque<Transaction> log_;
    std::vector<ModeSwitch> mode_switches_;
    Counters counters_;
    std::function<void(const Transaction&)> hook_;
    // Output clock.
    bool clock_on_ = false;
    SampleClock clock_;
    OutputBlock measured_{};  // the world side's outputs while the clock runs
    std::uint8_t measured_calib_ = 0;  // CALIB_STAT, taken in with each sample
    std::function<void(Clock::time_point, std::uint8_t, OutputBlock&)> source_;
    Clock::duration epoch_period_{};  // zero: no samples (CONFIG)
    Clock::time_point epoch_origin_{};
    std::uint64_t epoch_base_ = 0;    // samples produced before this epoch
    std::int64_t epoch_shown_ = -1;   // last sample of the epoch in the registers
    std::uint64_t produced_ = 0;
    std::deque<ProducedSample> shown_;
    // Read bit flips.
    double flip_probability_ = 0.0;
    int flip_bit_ = -1;
    std::mt19937 flip_rng_{1};
};

}  // namespace velorin::sim
