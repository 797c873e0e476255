// Faults of the virtual chip kept apart from its registers: whether it
// answers at all (absent, gone for a while, silent while it boots, never
// booting again), transactions made to fail, and bit flips on the I2C wire.
// Not thread-safe: the chip's lock guards it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <random>

#include "sim/chip/api.hpp"

namespace velorin::sim {

using Clock = std::chrono::steady_clock;

/// Outcome of a register-level transaction, for fronts that report more than
/// success (the UART front's status codes).
enum class Result : std::uint8_t {
    Ok,
    Failed,          // a fault injected by failNext
    NoAnswer,        // absent, gone, or silent while booting
    ReadOnly,        // write whose first register is read-only (bytes ignored)
    InvalidAddress,  // first register above 0x7F
};

class VELORIN_SIM_API Faults {
public:
    static constexpr Clock::duration DEFAULT_BOOT_TIME = std::chrono::milliseconds(650);

    /// Whether a transaction starting now is answered: NoAnswer, Failed (and
    /// one failNext used up) or Ok.
    Result admit(Clock::time_point now);
    bool booting(Clock::time_point now) const { return silent_forever_ || now < silent_until_; }
    bool gone(Clock::time_point now) const { return now >= gone_from_ && now < gone_until_; }
    bool answering(Clock::time_point now) const { return present_ && !gone(now) && !booting(now); }

    /// A system reset: silent for the boot time, or for ever when set so.
    void startBootAfterReset(Clock::time_point now);
    /// A power loss: silent for the boot time.
    void startBootAfterPowerUp(Clock::time_point now) { silent_until_ = now + boot_time_; }

    void setBootTime(Clock::duration boot_time) { boot_time_ = boot_time; }
    Clock::duration bootTime() const { return boot_time_; }
    void setNeverBootAfterReset(bool never);
    void failNext(unsigned n) { fail_next_ = n; }
    void setPresent(bool present) { present_ = present; }
    bool present() const { return present_; }
    /// Gone for d from `from`.
    void goneFor(Clock::time_point from, Clock::duration d);

    /// The board fault of some I2C controllers: each read has, with this
    /// probability, one bit flipped in one of its bytes (bit 0..7, or -1 for
    /// any). Seeded, repeatable.
    void setReadBitFlips(double probability, int bit, std::uint32_t seed);
    /// Flips a bit of the len bytes read when the dice say so; true when it did.
    bool flipReadBit(std::uint8_t* bytes, std::size_t len);

private:
    Clock::duration boot_time_ = DEFAULT_BOOT_TIME;
    bool never_boot_after_reset_ = false;
    Clock::time_point silent_until_{};
    bool silent_forever_ = false;
    bool present_ = true;
    Clock::time_point gone_from_{};
    Clock::time_point gone_until_{};
    unsigned fail_next_ = 0;
    double flip_probability_ = 0.0;
    int flip_bit_ = -1;
    std::mt19937 flip_rng_{1};
};

}  // namespace velorin::sim
