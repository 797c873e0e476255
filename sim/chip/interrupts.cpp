/*
 * Turns sensor samples into interrupt bits and a latched pin. InterruptLine::step hands page 1 and
 * the sample to the engine, which keeps counters and timers between samples and returns only the
 * sources that have just become active. Those enabled in INT_EN are added to INT_STA, and those
 * also in INT_MSK raise the pin. Pin changes are only marked here, and takeChange hands them over
 * later.
 */
#include "sim/chip/interrupts.hpp"

#include <algorithm>
#include <cmath>

namespace velorin::sim {

namespace {
using namespace regs;

double mgToMs2(double mg) { return mg * 1e-3 * intr::STANDARD_GRAVITY; }

// Axis enables at bit first (x), first + 1 (y), first + 2 (z).
bool axisOn(std::uint8_t reg, unsigned first, std::size_t axis) { return (reg >> (first + axis)) & 1U; }

// Whether any enabled axis of v is above limit (per axis limits when given).
template <typename Limit>
bool anyAbove(const std::array<double, 3>& v, std::uint8_t reg, unsigned first, Limit limit) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (axisOn(reg, first, i) && std::fabs(v[i]) > limit(i)) return true;
    }
    return false;
}
}  // namespace

// Three ranges, chosen by the highest set bit of the field: 5 gives 6 s, 0x12 gives 2 * 4 + 20 =
// 28 s, and 0x21 gives 1 * 8 + 88 = 96 s. Bit 5 must be tested before bit 4.
double intr::noMotionDelaySeconds(std::uint8_t duration) {
    duration &= 0x3F;
    if (duration & 0x20) return (duration & 0x1F) * 8.0 + 88.0;
    if (duration & 0x10) return (duration & 0x0F) * 4.0 + 20.0;
    return (duration & 0x0F) + 1.0;
}

void InterruptEngine::reset() { *this = InterruptEngine(); }

std::uint8_t InterruptEngine::step(const std::uint8_t* p, const InterruptSample& s) {
    using namespace intr;
    const unsigned acc_range = p[ACC_CONFIG] & 0x03;
    // Codes 5 to 7 are held at 4, the last index of the five-entry gyroscope tables.
    const unsigned gyr_range = std::min<unsigned>(p[GYR_CONFIG_0] & 0x07, 4);
    const std::uint8_t before = active_;
    std::uint8_t now = active_;
    auto set = [&now](std::uint8_t bit, bool on) { now = on ? (now | bit) : (now & ~bit); };

    std::array<double, 3> acc_slope{}, gyr_slope{};
    // The first sample after a reset has nothing to differ from, so the slope detectors skip it.
    // High-g and high-rate use the values themselves and run at once.
    if (have_previous_) {
        for (std::size_t i = 0; i < 3; ++i) {
            acc_slope[i] = s.accel_ms2[i] - previous_accel_[i];
            gyr_slope[i] = s.gyro_dps[i] - previous_gyro_[i];
        }
    }

    const std::uint8_t acc_settings = p[ACC_INT_SETTINGS];
    if (have_previous_) {
        // Any-motion: set after N slopes above the threshold on an enabled
        // axis, cleared after N below on all.
        const double thr = p[ACC_AM_THRES] * mgToMs2(ACC_AM_LSB_MG[acc_range]);
        // A setting of 1 asks for two samples in a row. One sample on the other side restarts the
        // count, and until either run is long enough the bit keeps its state.
        const unsigned n = (acc_settings & 0x03) + 1;
        if (anyAbove(acc_slope, acc_settings, 2, [thr](std::size_t) { return thr; })) {
            ++acc_am_above_;
            acc_am_below_ = 0;
        } else {
            ++acc_am_below_;
            acc_am_above_ = 0;
        }
        if (acc_am_above_ >= n) set(ACC_AM, true);
        if (acc_am_below_ >= n) set(ACC_AM, false);

        // Slow motion (SMNM 0) or no-motion (SMNM 1), on the same axes.
        const std::uint8_t nm_set = p[ACC_NM_SET];
        const double nm_thr = p[ACC_NM_THRES] * mgToMs2(ACC_NM_LSB_MG[acc_range]);
        const std::uint8_t duration = (nm_set >> 1) & 0x3F;
        const bool moving = anyAbove(acc_slope, acc_settings, 2, [nm_thr](std::size_t) { return nm_thr; });
        if (nm_set & 0x01) {
            // The small tolerance added in the comparison below absorbs rounding from summing many
            // dt_s steps, which could otherwise delay the bit by one sample.
            quiet_s_ = moving ? 0.0 : quiet_s_ + s.dt_s;
            set(ACC_NM, quiet_s_ + 1e-9 >= noMotionDelaySeconds(duration));
        } else {
            slow_above_ = moving ? slow_above_ + 1 : 0;
            set(ACC_NM, slow_above_ >= static_cast<unsigned>((duration & 0x03) + 1));
        }
    }

    // High-g: an enabled axis above the threshold for the duration.
    {
        const double thr = p[ACC_HG_THRES] * mgToMs2(ACC_HG_LSB_MG[acc_range]);
        // A register value of 4 gives 5 * 2 ms = 10 ms, which a single 10 ms sample already meets.
        const double duration = (1.0 + p[ACC_HG_DURATION]) * ACC_HG_DURATION_STEP_S;
        high_g_s_ = anyAbove(s.accel_ms2, acc_settings, 5, [thr](std::size_t) { return thr; }) ? high_g_s_ + s.dt_s
                                                                                                  : 0.0;
        set(ACC_HIGH_G, high_g_s_ > 0.0 && high_g_s_ + 1e-9 >= duration);
    }

    const std::uint8_t gyr_settings = p[GYR_INT_SETTING];
    if (have_previous_) {
        const double thr = (p[GYR_AM_THRES] & 0x7F) * GYR_AM_LSB_DPS[gyr_range];
        // Gives 4, 8, 12 or 16 samples in a row.
        const unsigned n = ((p[GYR_AM_SET] & 0x03) + 1) * 4;
        if (anyAbove(gyr_slope, gyr_settings, 0, [thr](std::size_t) { return thr; })) {
            ++gyr_am_above_;
            gyr_am_below_ = 0;
        } else {
            ++gyr_am_below_;
            gyr_am_above_ = 0;
        }
        if (gyr_am_above_ >= n) set(GYRO_AM, true);
        if (gyr_am_below_ >= n) set(GYRO_AM, false);
    }
    {
        const auto thr = [&](std::size_t axis) {
            return (p[GYR_HR_X_SET + 2 * axis] & 0x1F) * GYR_HR_LSB_DPS[gyr_range];
        };
        // The axes share one timer, so the longest duration among the enabled axes applies.
        double duration = 0.0;
        for (std::size_t i = 0; i < 3; ++i) {
            if (axisOn(gyr_settings, 3, i))
                duration = std::max(duration, (1.0 + p[GYR_DUR_X + 2 * i]) * GYR_HR_DURATION_STEP_S);
        }
        high_rate_s_ = anyAbove(s.gyro_dps, gyr_settings, 3, thr) ? high_rate_s_ + s.dt_s : 0.0;
        set(GYR_HIGH_RATE, high_rate_s_ > 0.0 && high_rate_s_ + 1e-9 >= duration);
    }

    previous_accel_ = s.accel_ms2;
    previous_gyro_ = s.gyro_dps;
    have_previous_ = true;
    active_ = now;
    // Only rising bits are returned: 0x04 before and 0x0C now give 0x08.
    return static_cast<std::uint8_t>(now & ~before);
}

bool InterruptLine::runsIn(std::uint8_t mode) const {
    if (mode == MODE_CONFIG) return false;
    return mode < FIRST_FUSION_MODE || in_fusion_;
}

void InterruptLine::step(RegisterModel::Pages& pages, InterruptSample sample, Clock::time_point now) {
    if (now < shake_until_) {
        for (std::size_t i = 0; i < 3; ++i) sample.accel_ms2[i] += shake_[i];
    }
    const auto& p1 = pages[1];
    // A source that becomes active while disabled is dropped here. Enabling it later reports
    // nothing until it has gone inactive and become active again.
    const std::uint8_t fired = engine_.step(p1.data(), sample) & p1[INT_EN];
    pages[0][INT_STA] |= fired;
    // While the pin is latched, further sources still set INT_STA but add no rise.
    if ((fired & p1[INT_MSK]) && !pin_) {
        pin_ = true;
        ++rises_;
        dirty_ = true;
    }
}

void InterruptLine::reset() {
    engine_.reset();
    // A pin already low is no change to report. The rise count survives the reset.
    if (pin_) dirty_ = true;
    pin_ = false;
}

void InterruptLine::release(bool config) {
    if (pin_ && (config || reset_in_any_mode_)) {
        pin_ = false;
        dirty_ = true;
    }
}

void InterruptLine::shake(const std::array<double, 3>& accel_ms2, Clock::time_point until) {
    shake_ = accel_ms2;
    shake_until_ = until;
}

// Reports the level at the time of the call, so a rise and a release between two calls give one
// report, with the pin low and the rise counted. The outputs are left untouched on false.
bool InterruptLine::takeChange(PinHook& hook, bool& level, std::uint64_t& rises) {
    if (!dirty_) return false;
    dirty_ = false;
    hook = pin_hook_;
    level = pin_;
    rises = rises_;
    return true;
}

}  // namespace velorin::sim
