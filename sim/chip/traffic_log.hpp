// The virtual chip's traffic: the transaction log, the record of mode
// switches, the counters, and the time each transaction takes on the wire
// (I2C bit times, clock stretching, a fixed delay). Not thread-safe: the
// chip's lock guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "sim/chip/api.hpp"

namespace velorin::sim {

using Clock = std::chrono::steady_clock;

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

class VELORIN_SIM_API TrafficLog {
public:
    /// Bit times of one I2C transaction (see Counters::i2c_bits).
    static std::uint64_t i2cBits(bool read, bool with_register, std::size_t data_bytes, bool ok);

    void setLimit(std::size_t entries);
    void setEnabled(bool enabled);
    bool enabled() const { return enabled_; }
    void setWireTime(std::uint32_t clock_hz, Clock::duration stretch_per_byte);
    void setTransferDelay(Clock::duration per_transaction, Clock::duration per_byte);
    void setHook(std::function<void(const Transaction&)> hook);
    /// Whether a transaction's bytes are wanted (by the log or the hook).
    bool wantsBytes() const { return enabled_ || static_cast<bool>(hook_); }

    /// Counts the transaction, logs it, and books its wire time; returns when
    /// it ends on the wire (the zero time point when wire time is off).
    Clock::time_point record(const Transaction& t, std::size_t len, bool with_register, Clock::time_point now);
    void noteModeSwitch(const ModeSwitch& s);
    Counters& counters() { return counters_; }
    const Counters& counters() const { return counters_; }
    void resetCounters() { counters_ = {}; }

    /// What the caller does once the lock is released: the hook to call and
    /// the delay to sleep for a transaction of len bytes.
    struct Aftermath {
        std::function<void(const Transaction&)> hook;
        Clock::duration delay{};
    };
    Aftermath aftermath(std::size_t len) const;

    std::vector<Transaction> log() const { return {log_.begin(), log_.end()}; }
    /// Clears the transaction log and the mode-switch record.
    void clear();
    std::vector<WrittenByte> writes() const;
    const std::vector<ModeSwitch>& modeSwitches() const { return mode_switches_; }

private:
    std::size_t limit_ = 100000;
    bool enabled_ = true;
    std::uint32_t wire_clock_hz_ = 0;
    Clock::duration wire_stretch_per_byte_{};
    Clock::time_point wire_free_{};
    Clock::duration delay_per_transaction_{};
    Clock::duration delay_per_byte_{};
    std::deque<Transaction> log_;
    std::vector<ModeSwitch> mode_switches_;
    Counters counters_;
    std::function<void(const Transaction&)> hook_;
};

}  // namespace velorin::sim
