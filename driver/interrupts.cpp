// The chip's interrupt engine: configuration in physical units, enables and
// routing, INT_STA and the latched INT pin.
#include "impl.hpp"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <stdexcept>

namespace velorin {

namespace {
using namespace features;

std::string number(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// value / lsb rounded to whole steps in [lo, hi]; std::invalid_argument
// naming the setting and the valid range otherwise.
std::uint8_t steps(double value, double lsb, int lo, int hi, const std::string& what, const char* unit,
                   const std::string& context) {
    // Rounding comes before the range check, so an input up to half a step outside the limits
    // still passes: with lo 0, a value of -0.4 steps becomes 0.
    const double n = std::round(value / lsb);
    // NaN compares false with both limits, so only the isfinite test stops it.
    if (!std::isfinite(value) || n < lo || n > hi) {
        throw std::invalid_argument(what + " " + number(value) + " " + unit + " is out of range (" +
                                    number(lo * lsb) + " to " + number(hi * lsb) + " " + unit + context + ")");
    }
    return static_cast<std::uint8_t>(n);
}

// Hands the value back unchanged, so a caller can check a count and shift or offset it in one
// expression.
int counted(int value, int lo, int hi, const std::string& what) {
    if (value < lo || value > hi) {
        throw std::invalid_argument(what + " " + std::to_string(value) + " is out of range (" + std::to_string(lo) +
                                    " to " + std::to_string(hi) + ")");
    }
    return value;
}

// Packs x, y and z into three adjacent bits, x lowest: x and z without y give binary 101, then
// moved up by shift.
std::uint8_t axisBits(const InterruptAxes& a, unsigned shift) {
    return static_cast<std::uint8_t>(((a.x ? 1U : 0U) | (a.y ? 2U : 0U) | (a.z ? 4U : 0U)) << shift);
}

double mgToMs2(double mg) { return mg * 1e-3 * STANDARD_GRAVITY; }

// The two-bit range field indexes the step-size tables, so a threshold in m/s2 turns into a
// different byte at each range.
unsigned accelRange(const Page1Block& p) { return p[at(ACC_CONFIG)] & 0x03; }
// The field can hold 0 to 7, but 5 to 7 are treated as range 4 to keep the table index in bounds.
unsigned gyroRange(const Page1Block& p) { return std::min<unsigned>(p[at(GYR_CONFIG_0)] & 0x07, 4); }

std::string accelContext(unsigned range) { return " at the +-" + std::to_string(ACC_RANGE_G[range]) + " g range"; }
std::string gyroContext(unsigned range) { return " at the " + std::to_string(GYR_RANGE_DPS[range]) + " dps range"; }

// No-motion delay in whole seconds to the 6-bit duration field.
std::uint8_t noMotionDuration(double seconds) {
    const double s = std::round(seconds);
    if (!std::isfinite(seconds) || s < 1 || s > 336) {
        throw std::invalid_argument("no-motion duration " + number(seconds) + " s is out of range (1 to 336 s)");
    }
    // Up to 16 s each second has its own code. From there the codes are coarser: 0x10 + k stands
    // for 20 + 4k s, and 0x20 + k for 88 + 8k s. The max() calls lift the gaps, 17 to 19 and 81 to
    // 87, to the next group's start, and the added half step rounds to the nearest code. So 30 s
    // gives (10 + 2) / 4 = 3, code 0x13 (32 s), and 336 s gives 0x3F.
    const int n = static_cast<int>(s);
    if (n <= 16) return static_cast<std::uint8_t>(n - 1);
    if (n <= 80) return static_cast<std::uint8_t>(0x10 | ((std::max(n, 20) - 20 + 2) / 4));
    return static_cast<std::uint8_t>(0x20 | ((std::max(n, 88) - 88 + 4) / 8));
}

// Bits outside mask keep their value in reg, and stray ones in bits are dropped, which lets
// several settings share one register.
void setBits(std::uint8_t& reg, std::uint8_t mask, std::uint8_t bits) {
    reg = static_cast<std::uint8_t>((reg & ~mask) | (bits & mask));
}
}  // namespace

// Registers [first, last] of the kept block, written with the one retry
// policy; when every attempt failed, the recovery writes the whole kept
// set-up back.
void BNO055::Impl::changePage1(const std::function<void(Page1Block&)>& change, std::uint8_t first,
                               std::uint8_t last, Page1Copy::Part part, bool in_config) {
    // Held to the end, so two changes cannot both start from the same block and lose one another's
    // edits. The bus mutex is taken only for the short steps in between.
    std::lock_guard changing(mode_mutex);
    Page1Block next;
    {
        std::lock_guard lock(bus.mutex);
        if (!page1.known()) {
            // A chip this device did not reset may carry settings of its
            // own: they are kept, and thresholds convert for the range the
            // chip runs.
            Page1Block chip{};
            // If this read fails the copy stays unknown and the change builds on the values kept
            // so far; the next change tries the read again.
            if (readPage1Raw(PAGE1_FIRST, chip.data(), static_cast<std::uint8_t>(PAGE1_LEN)))
                page1.adoptChip(chip, false);
        }
        next = page1.block();
    }
    // The callback edits a local block and may throw on a bad argument. Nothing has been kept or
    // written by then, so a rejected setting leaves both copy and chip as they were, even when
    // some fields of next were already filled.
    change(next);
    // Declared after the lock and at function scope, so the trip spans the write below and ends
    // before mode_mutex is released.
    std::optional<ConfigTrip> trip;
    if (in_config) trip.emplace(*this);
    {
        std::lock_guard lock(bus.mutex);
        // Kept before the write, so that a recovery after failed attempts writes back the new
        // values rather than the old ones.
        page1.keep(next, part);
    }
    writePage1(first, next.data() + at(first), static_cast<std::uint8_t>(last - first + 1), timing::kSingleAttempts);
}

namespace {
// Every configure call sends the full span of interrupt settings, including registers it did not
// edit; those go out with their kept values.
template <typename Change>
void changeSettings(BNO055::Impl& d, Change change) {
    d.changePage1(change, ACC_AM_THRES, GYR_AM_SET, Page1Copy::Part::Interrupts);
}
}  // namespace

void BNO055::configureAccelAnyMotion(const AccelAnyMotionSettings& s) {
    changeSettings(*impl_, [&](Page1Block& p) {
        const unsigned range = accelRange(p);
        p[at(ACC_AM_THRES)] = steps(s.threshold_ms2, mgToMs2(ACC_AM_LSB_MG[range]), 0, 255,
                                    "accelerometer any-motion threshold", "m/s2", accelContext(range));
        const int n = counted(s.samples, 1, 4, "accelerometer any-motion samples");
        // Bits 0 and 1 hold samples - 1 and bits 2 to 4 the axes; the high-g axes in bits 5 to 7
        // survive.
        setBits(p[at(ACC_INT_SETTINGS)], 0x1F,
                static_cast<std::uint8_t>((n - 1) | axisBits(s.axes, ACC_AM_NM_AXES_SHIFT)));
    });
}

void BNO055::configureAccelNoMotion(const AccelNoMotionSettings& s) {
    changeSettings(*impl_, [&](Page1Block& p) {
        const unsigned range = accelRange(p);
        p[at(ACC_NM_THRES)] = steps(s.threshold_ms2, mgToMs2(ACC_NM_LSB_MG[range]), 0, 255,
                                    s.slow_motion ? "slow-motion threshold" : "no-motion threshold", "m/s2",
                                    accelContext(range));
        std::uint8_t duration;
        if (s.slow_motion) {
            duration = static_cast<std::uint8_t>(counted(s.samples, 1, 4, "slow-motion samples") - 1);
        } else {
            duration = noMotionDuration(s.duration_s);
        }
        // Bit 0 selects no-motion (1) or slow-motion (0), with the duration above it: no-motion at
        // 30 s is 0x13 shifted left plus 1, 0x27, while slow-motion with 3 samples is 0x04.
        p[at(ACC_NM_SET)] = static_cast<std::uint8_t>((duration << 1) | (s.slow_motion ? 0 : 1));
        // These are the same axis bits any-motion uses, so whichever of the two is configured last
        // sets the axes for both.
        setBits(p[at(ACC_INT_SETTINGS)], 0x1C, axisBits(s.axes, ACC_AM_NM_AXES_SHIFT));
    });
}

void BNO055::configureAccelHighG(const AccelHighGSettings& s) {
    changeSettings(*impl_, [&](Page1Block& p) {
        const unsigned range = accelRange(p);
        p[at(ACC_HG_THRES)] = steps(s.threshold_ms2, mgToMs2(ACC_HG_LSB_MG[range]), 0, 255,
                                    "high-g threshold", "m/s2", accelContext(range));
        p[at(ACC_HG_DURATION)] = static_cast<std::uint8_t>(
            steps(s.duration_s, ACC_HG_DURATION_STEP_S, 1, 256, "high-g duration", "s", "") - 1);
        setBits(p[at(ACC_INT_SETTINGS)], 0xE0, axisBits(s.axes, ACC_HG_AXES_SHIFT));
    });
}

void BNO055::configureGyroAnyMotion(const GyroAnyMotionSettings& s) {
    changeSettings(*impl_, [&](Page1Block& p) {
        const unsigned range = gyroRange(p);
        p[at(GYR_AM_THRES)] = steps(s.threshold_dps, GYR_AM_LSB_DPS[range], 0, 127,
                                    "gyroscope any-motion threshold", "dps", gyroContext(range));
        // Zero is a multiple of 4 too, so the lower bound is what rejects it.
        if (s.samples % 4 != 0 || s.samples < 4 || s.samples > 16) {
            throw std::invalid_argument("gyroscope any-motion samples " + std::to_string(s.samples) +
                                        " is not one of 4, 8, 12, 16");
        }
        const int awake = counted(s.awake_duration, 0, 3, "gyroscope any-motion awake duration");
        // For 12 samples and awake duration 1 this is 2 | 4 = 6.
        p[at(GYR_AM_SET)] = static_cast<std::uint8_t>((s.samples / 4 - 1) | (awake << 2));
        // The filter bit is in the mask, so filtered = false clears it, while the high-rate axes
        // in bits 3 to 5 stay.
        setBits(p[at(GYR_INT_SETTING)], static_cast<std::uint8_t>(0x07 | GYR_AM_FILT),
                static_cast<std::uint8_t>(axisBits(s.axes, GYR_AM_AXES_SHIFT) | (s.filtered ? GYR_AM_FILT : 0)));
    });
}

void BNO055::configureGyroHighRate(const GyroHighRateSettings& s) {
    changeSettings(*impl_, [&](Page1Block& p) {
        const unsigned range = gyroRange(p);
        const std::uint8_t thr = steps(s.threshold_dps, GYR_HR_LSB_DPS[range], 0, 31, "gyroscope high-rate threshold",
                                       "dps", gyroContext(range));
        const int hyst = counted(s.hysteresis, 0, 3, "gyroscope high-rate hysteresis");
        const std::uint8_t dur = static_cast<std::uint8_t>(
            steps(s.duration_s, GYR_HR_DURATION_STEP_S, 1, 256, "gyroscope high-rate duration", "s", "") - 1);
        // The set and duration registers alternate by axis, hence the stride of 2. All three axes
        // get the same values, whichever are selected below; threshold 10 with hysteresis 2 gives
        // 10 | 64 = 0x4A.
        for (std::uint8_t axis = 0; axis < 3; ++axis) {
            p[at(GYR_HR_X_SET + 2 * axis)] = static_cast<std::uint8_t>(thr | (hyst << 5));
            p[at(GYR_DUR_X + 2 * axis)] = dur;
        }
        setBits(p[at(GYR_INT_SETTING)], static_cast<std::uint8_t>(0x38 | GYR_HR_FILT),
                static_cast<std::uint8_t>(axisBits(s.axes, GYR_HR_AXES_SHIFT) | (s.filtered ? GYR_HR_FILT : 0)));
    });
}

namespace {
// INT_EN and INT_MSK are writable in any mode: no pass through CONFIG.
void setEnables(BNO055::Impl& d, std::uint8_t bit, bool enable, bool route) {
    d.changePage1(
        [&](Page1Block& p) {
            setBits(p[at(INT_EN)], bit, enable ? bit : 0);
            // Routing needs enable as well, so disabling a source also takes it off the pin, and
            // enabling it again with route false unroutes it.
            setBits(p[at(INT_MSK)], bit, enable && route ? bit : 0);
        },
        INT_MSK, INT_EN, Page1Copy::Part::Interrupts, false);
}
}  // namespace

void BNO055::enableInterrupt(InterruptSource source, bool route_to_pin) {
    setEnables(*impl_, static_cast<std::uint8_t>(source), true, route_to_pin);
}

void BNO055::disableInterrupt(InterruptSource source) {
    setEnables(*impl_, static_cast<std::uint8_t>(source), false, false);
}

// Answers from the kept copy without bus traffic; until a first change or bring-up fills it, that
// is the power-on block.
std::uint8_t BNO055::enabledInterrupts() const {
    std::lock_guard lock(impl_->bus.mutex);
    return impl_->page1.at(INT_EN);
}

std::uint8_t BNO055::routedInterrupts() const {
    std::lock_guard lock(impl_->bus.mutex);
    return impl_->page1.at(INT_MSK);
}

std::uint8_t BNO055::readInterruptStatus() {
    std::uint8_t value = 0;
    if (!impl_->read8(INT_STA, value, timing::kSingleAttempts)) throw IMUError("Failed to get INT_STA");
    return value;
}

bool BNO055::clearInterruptLatch() {
    Impl& d = *impl_;
    // The clock-source bit shares the register: written as the device set it.
    const std::uint8_t value =
        static_cast<std::uint8_t>(SYS_TRIGGER_RST_INT | (d.config.ext_crystal.load() ? reg::SYS_TRIGGER_CLK_SEL : 0));
    // A failed write is reported by the return value, unlike readInterruptStatus, which throws.
    return d.write8(reg::SYS_TRIGGER, value, timing::kSingleAttempts);
}

}  // namespace velorin
