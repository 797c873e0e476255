// The chip's own output clock: when on, the output registers change only at
// its sample instants (see SampleClock), each sample taken from what the world
// side measures. Not thread-safe: the chip's lock guards it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

#include "sim/chip/api.hpp"
#include "sim/chip/register_model.hpp"

namespace velorin::sim {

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
    OutputBlock block{};
};

class VELORIN_SIM_API OutputClock {
public:
    using Pages = RegisterModel::Pages;
    using Source = std::function<void(Clock::time_point, std::uint8_t mode, OutputBlock&)>;

    bool on() const { return on_; }
    /// Turns the clock on (or sets it anew), taking the outputs the registers
    /// hold as the world side's.
    void set(const SampleClock& clock, Pages& pages, Clock::time_point now);
    void setSource(Source source) { source_ = std::move(source); }

    /// Where the world side's outputs go: the registers with the clock off,
    /// else the measurement the next sample takes in.
    std::uint8_t* worldOutputs(Pages& pages);
    void setCalibStat(std::uint8_t value, Pages& pages);

    /// Brings the registers to the newest sample due by now.
    void advance(Clock::time_point now, Pages& pages);
    /// The current mode's samples start at begins (its rate from the pages).
    void startEpoch(Clock::time_point begins, const Pages& pages);

    std::uint64_t produced() const { return produced_; }
    Clock::duration period() const { return epoch_period_; }
    std::optional<Clock::time_point> productionTime(std::uint64_t index) const;
    std::vector<ProducedSample> shown() const { return {shown_.begin(), shown_.end()}; }

private:
    Clock::time_point sampleTime(std::uint64_t k) const;

    bool on_ = false;
    SampleClock clock_;
    OutputBlock measured_{};           // the world side's outputs while the clock runs
    std::uint8_t measured_calib_ = 0;  // CALIB_STAT, taken in with each sample
    Source source_;
    Clock::duration epoch_period_{};  // zero: no samples (CONFIG)
    Clock::time_point epoch_origin_{};
    std::uint64_t epoch_base_ = 0;   // samples produced before this epoch
    std::int64_t epoch_shown_ = -1;  // last sample of the epoch in the registers
    std::uint64_t produced_ = 0;
    std::deque<ProducedSample> shown_;
};

}  // namespace velorin::sim
