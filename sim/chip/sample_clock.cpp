/*
 * Works out samples on demand, with no timer of its own: advance takes the current time, finds the
 * newest sample due and copies the measured block and its calibration byte into page 0. Time is
 * divided into epochs, each with one rate. startEpoch fixes an epoch's origin, period and first
 * index, and sampleTime derives each instant from these. A changed mode or bandwidth setting
 * therefore takes hold only at the next startEpoch, and the registers are only as new as the last
 * advance.
 */
#include "sim/chip/sample_clock.hpp"

#include <algorithm>

namespace velorin::sim {

namespace {

using namespace regs;

constexpr std::size_t SHOWN_LIMIT = std::size_t{1} << 18;

// Nominal output rate of a mode, Hz (0: no samples).
double nominalRate(std::uint8_t mode, const RegisterModel::Page& page1) {
    static constexpr double kAccBandwidth[8] = {7.81, 15.63, 31.25, 62.5, 125, 250, 500, 1000};
    static constexpr double kGyrBandwidth[8] = {523, 230, 116, 47, 23, 12, 64, 32};
    static constexpr double kMagRate[8] = {2, 6, 8, 10, 15, 20, 25, 30};
    switch (mode) {
    case MODE_CONFIG: return 0.0;
    case MODE_COMPASS: return 20.0;
    case MODE_M4G: return 50.0;
    case MODE_IMU: case MODE_NDOF_FMC_OFF: case MODE_NDOF: return 100.0;
    case MODE_ACCONLY: case MODE_ACCMAG: case MODE_ACCGYRO: case MODE_AMG:
        // Bits 2 to 4 pick the bandwidth, and the mask keeps the index inside the table: the
        // power-on value 0x0D gives 3, so 62.5 Hz.
        return kAccBandwidth[(page1[ACC_CONFIG] >> 2) & 7];
    case MODE_GYROONLY: case MODE_MAGGYRO: return kGyrBandwidth[(page1[GYR_CONFIG_0] >> 3) & 7];
    case MODE_MAGONLY: return kMagRate[page1[MAG_CONFIG] & 7];
    default: return 0.0;
    }
}

// Uniform in [-1, 1) from a sample's index and the clock's seed.
double jitterUnit(std::uint32_t seed, std::uint64_t k) {
    // A hash, not a running generator: the same seed and index must give the same jitter, because
    // sampleTime is asked for one sample repeatedly.
    std::uint64_t x = k * 0x9E3779B97F4A7C15ULL + seed * 0xBF58476D1CE4E5B9ULL + 1;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    // The top 53 bits fit a double exactly; dividing by 2^52 gives [0, 2), then 1 is taken off.
    return static_cast<double>(x >> 11) / 4503599627370496.0 - 1.0;
}

}  // namespace

void OutputClock::set(const SampleClock& clock, Pages& pages, Clock::time_point now) {
    if (on_) advance(now, pages);
    // Only on turning on do the registers hold the world side's values; with the clock running
    // they hold an older sample, and measured_ must stay.
    if (!on_) {
        std::copy_n(pages[0].begin() + OUTPUT_FIRST, measured_.size(), measured_.begin());
        measured_calib_ = pages[0][CALIB_STAT];
    }
    on_ = true;
    clock_ = clock;
    startEpoch(now, pages);
}

std::uint8_t* OutputClock::worldOutputs(Pages& pages) {
    return on_ ? measured_.data() : pages[0].data() + OUTPUT_FIRST;
}

void OutputClock::setCalibStat(std::uint8_t value, Pages& pages) {
    if (on_)
        measured_calib_ = value;
    else
        pages[0][CALIB_STAT] = value;
}

std::optional<Clock::time_point> OutputClock::productionTime(std::uint64_t index) const {
    if (!on_ || epoch_period_ == Clock::duration::zero() || index < epoch_base_) return std::nullopt;
    return sampleTime(index - epoch_base_);
}

void OutputClock::startEpoch(Clock::time_point begins, const Pages& pages) {
    if (!on_) return;
    // Indexes run on across epochs, so samples due in the old epoch must be counted by advance
    // before this.
    epoch_base_ = produced_;
    epoch_shown_ = -1;
    epoch_origin_ = begins;
    const double rate = nominalRate(pages[0][OPR_MODE], pages[1]);
    epoch_period_ = rate > 0.0 ? std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(1.0 / (rate * (1.0 + clock_.frequency_error))))
                               : Clock::duration::zero();
}

Clock::time_point OutputClock::sampleTime(std::uint64_t k) const {
    // With a 10 ms period the cap is 4.5 ms, so neighbouring instants stay at least 1 ms apart and
    // in order.
    const auto jitter = std::min(clock_.jitter, epoch_period_ * 45 / 100);
    const auto moved = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(jitter) * jitterUnit(clock_.seed, epoch_base_ + k));
    return epoch_origin_ + epoch_period_ * static_cast<std::int64_t>(k) + moved;
}

void OutputClock::advance(Clock::time_point now, Pages& pages) {
    if (!on_ || epoch_period_ == Clock::duration::zero() || now < epoch_origin_) return;
    // Jitter stays below half a period, so the quotient is at most one off. With a 10 ms period
    // and now at 32 ms, k is 3, but drops to 2 if sample 3 was moved to 34 ms.
    auto k = static_cast<std::int64_t>((now - epoch_origin_) / epoch_period_);
    if (k > 0 && sampleTime(static_cast<std::uint64_t>(k)) > now) --k;
    if (sampleTime(static_cast<std::uint64_t>(k) + 1) <= now) ++k;
    if (k == 0 && sampleTime(0) > now) return;
    // Samples passed over between two calls count as produced, though only the newest reaches the
    // source, the registers and shown_.
    produced_ = epoch_base_ + static_cast<std::uint64_t>(k) + 1;
    if (k <= epoch_shown_) return;
    epoch_shown_ = k;
    const auto time = sampleTime(static_cast<std::uint64_t>(k));
    if (source_) source_(time, pages[0][OPR_MODE], measured_);
    std::copy(measured_.begin(), measured_.end(), pages[0].begin() + OUTPUT_FIRST);
    pages[0][CALIB_STAT] = measured_calib_;
    shown_.push_back({produced_ - 1, time, measured_});
    if (shown_.size() > SHOWN_LIMIT) shown_.pop_front();
}

}  // namespace velorin::sim
