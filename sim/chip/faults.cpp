/*
 * Decides from flags and time windows whether the chip answers at a given instant, and draws
 * seeded random numbers to corrupt bytes read.
 */
#include "sim/chip/faults.hpp"

namespace velorin::sim {

Result Faults::admit(Clock::time_point now) {
    // Silence is tested first, so an unanswered transaction does not use up a pending failure.
    if (!answering(now)) return Result::NoAnswer;
    if (fail_next_ > 0) {
        --fail_next_;
        return Result::Failed;
    }
    return Result::Ok;
}

void Faults::startBootAfterReset(Clock::time_point now) {
    if (never_boot_after_reset_) {
        silent_forever_ = true;
    } else {
        silent_until_ = now + boot_time_;
    }
}

void Faults::setNeverBootAfterReset(bool never) {
    never_boot_after_reset_ = never;
    if (!never) silent_forever_ = false;
}

void Faults::goneFor(Clock::time_point from, Clock::duration d) {
    gone_from_ = from;
    gone_until_ = from + d;
}

void Faults::setReadBitFlips(double probability, int bit, std::uint32_t seed) {
    flip_probability_ = probability;
    flip_bit_ = bit >= 0 && bit <= 7 ? bit : -1;
    flip_rng_.seed(seed);
}

bool Faults::flipReadBit(std::uint8_t* bytes, std::size_t len) {
    // A zero length or probability returns before any draw, which leaves the random sequence where
    // it was and keeps len - 1 below from wrapping.
    if (len == 0 || flip_probability_ <= 0.0 ||
        std::uniform_real_distribution<double>(0.0, 1.0)(flip_rng_) >= flip_probability_)
        return false;
    const auto at = std::uniform_int_distribution<std::size_t>(0, len - 1)(flip_rng_);
    const int bit = flip_bit_ >= 0 ? flip_bit_ : std::uniform_int_distribution<int>(0, 7)(flip_rng_);
    bytes[at] ^= static_cast<std::uint8_t>(1u << bit);
    return true;
}

}  // namespace velorin::sim
