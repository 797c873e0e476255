// The virtual BNO055: one facade over its units (sim/chip/): the register
// model with its write side effects (register_model.hpp), the sample clock
// (sample_clock.hpp), the traffic log with its wire time (traffic_log.hpp),
// the interrupt engine and INT pin (interrupts.hpp), and the faults that sit
// outside the registers (faults.hpp). Every front (i2c-dev, the UART pty,
// the driver's Transport adapter) hands its transactions to one primitive,
// transfer(); the other transaction calls are shorthands for it.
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
// interrupt engine of sim/chip/interrupts.hpp outside CONFIG mode. A source that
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
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "sim/chip/api.hpp"
#include "sim/chip/faults.hpp"
#include "sim/chip/interrupts.hpp"
#include "sim/chip/register_model.hpp"
#include "sim/chip/registers.hpp"
#include "sim/chip/sample_clock.hpp"
#include "sim/chip/traffic_log.hpp"

namespace velorin::sim {

/// The three-component outputs, by their first register.
enum class Output : std::uint8_t {
    Accel = regs::ACC_DATA_X_LSB,
    Mag = regs::MAG_DATA_X_LSB,
    Gyro = regs::GYR_DATA_X_LSB,
    Euler = regs::EUL_HEADING_LSB,  // register order: heading, roll, pitch
    LinearAccel = regs::LIA_DATA_X_LSB,
    Gravity = regs::GRV_DATA_X_LSB,
};

class VELORIN_SIM_API Chip {
public:
    static constexpr Clock::duration DEFAULT_BOOT_TIME = Faults::DEFAULT_BOOT_TIME;
    static constexpr Clock::duration CONFIG_TO_OPERATING = RegisterModel::CONFIG_TO_OPERATING;
    static constexpr Clock::duration OPERATING_TO_CONFIG = RegisterModel::OPERATING_TO_CONFIG;

    /// A chip that has just booted: power-on register values, answering.
    Chip();
    Chip(const Chip&) = delete;
    Chip& operator=(const Chip&) = delete;

    /// One bus transaction as a front hands it over.
    struct Transfer {
        Transaction::Kind kind = Transaction::Kind::Read;
        /// False: from the register pointer the last transaction left (an
        /// I2C read without a register byte, an I2C write of no bytes).
        bool with_register = true;
        std::uint8_t reg = 0;
        std::uint8_t* read_into = nullptr;         // a read's len bytes
        const std::uint8_t* write_from = nullptr;  // a write's len data bytes
        std::size_t len = 0;
        /// Carried by an I2C wire: a read may have a bit flipped on it
        /// (setReadBitFlips).
        bool i2c_wire = false;

        /// len bytes from reg.
        static Transfer read(std::uint8_t reg, std::uint8_t* out, std::size_t len, bool i2c_wire) {
            return {Transaction::Kind::Read, true, reg, out, nullptr, len, i2c_wire};
        }
        /// len bytes to reg.
        static Transfer write(std::uint8_t reg, const std::uint8_t* data, std::size_t len, bool i2c_wire) {
            return {Transaction::Kind::Write, true, reg, nullptr, data, len, i2c_wire};
        }
        /// An I2C read without a register byte: from the register pointer.
        static Transfer i2cReadAtPointer(std::uint8_t* out, std::size_t len) {
            return {Transaction::Kind::Read, false, 0, out, nullptr, len, true};
        }
        /// An I2C write as the bus carries it: data[0] is the register, the
        /// rest are data bytes; none at all only addresses the chip.
        static Transfer i2cWrite(const std::uint8_t* data, std::size_t len) {
            if (len == 0) return {Transaction::Kind::Write, false, 0, nullptr, nullptr, 0, true};
            return write(data[0], data + 1, len - 1, true);
        }
    };
    /// The one transaction primitive: the chip sees and changes its state at
    /// one instant, logs and counts the transaction, then the caller waits
    /// its wire time (outside the lock) and the hook sees it.
    Result transfer(const Transfer& transfer);

    // Shorthands for transfer. Bus-level entry points, one call per
    // transaction. False when the chip does not answer (the I2C address
    // would not be acknowledged).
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
    // Power-on values of the registers and the interrupt side.
    void powerOnLocked();
    void systemResetLocked(Clock::time_point now);
    Result readLocked(std::uint8_t reg, std::uint8_t* out, std::size_t len, Clock::time_point now, Transaction& t);
    Result writeLocked(std::uint8_t reg, const std::uint8_t* data, std::size_t len, Clock::time_point now,
                       Transaction& t);
    // One written byte with what it asks of the other units; true after a
    // system reset (the rest of the write is lost).
    bool writeByteLocked(std::uint8_t reg, std::uint8_t value, Clock::time_point now);
    std::uint8_t* worldOutputsLocked();
    // Waits the transaction's wire time and delay, then calls the hook; no lock held.
    void finish(const Transaction& t, std::size_t len, Clock::time_point wire_end);
    // Delivers a pending change of the INT pin to the hook; no lock held.
    void notifyPin();

    mutable std::mutex mutex_;
    std::mutex pin_hook_mutex_;  // serialises notifyPin
    // Guarded by mutex_:
    RegisterModel registers_;
    OutputClock clock_;
    TrafficLog traffic_;
    InterruptLine interrupts_;
    Faults faults_;
    unsigned reset_count_ = 0;
    unsigned power_cycles_ = 0;
};

}  // namespace velorin::sim
