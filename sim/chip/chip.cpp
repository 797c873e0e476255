#include "sim/chip/chip.hpp"
#include "sim/chip/precise_wait.hpp"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace velorin::sim {

namespace {

constexpr std::uint8_t ACC_ID_VALUE = 0xFB;
constexpr std::uint8_t MAG_ID_VALUE = 0x32;
constexpr std::uint8_t GYR_ID_VALUE = 0x0F;
constexpr std::uint16_t SW_REV_VALUE = 0x0308;
constexpr std::uint8_t BL_REV_VALUE = 0x15;
constexpr std::uint8_t ST_RESULT_ALL_PASSED = 0x0F;
constexpr std::uint8_t UNIT_SEL_POWER_ON = 0x80;
constexpr std::uint8_t AXIS_MAP_CONFIG_POWER_ON = 0x24;
constexpr std::uint8_t ACC_CONFIG_POWER_ON = 0x0D;
constexpr std::uint8_t GYR_CONFIG_0_POWER_ON = 0x38;
constexpr std::uint8_t MAG_CONFIG_POWER_ON = 0x6B;  // 10 Hz, regular, forced
constexpr std::uint8_t OPR_MODE_MASK = 0x0F;
constexpr std::uint8_t PWR_MODE_MASK = 0x03;
constexpr std::uint8_t AXIS_MAP_SIGN_MASK = 0x07;
constexpr std::uint8_t FIRST_FUSION_MODE = 0x08;
constexpr std::uint8_t SYS_STATUS_IDLE = 0x00;
constexpr std::uint8_t SYS_STATUS_FUSION = 0x05;
constexpr std::uint8_t SYS_STATUS_NO_FUSION = 0x06;
constexpr std::uint8_t SYS_STATUS_ERROR = 0x01;
constexpr std::uint8_t SYS_STATUS_SELF_TEST = 0x04;
constexpr std::uint8_t SYS_ERR_SELF_TEST_FAILED = 0x03;
constexpr std::uint8_t SYS_ERR_VALUE_OUT_OF_RANGE = 0x04;
constexpr std::uint8_t SYS_ERR_LOW_POWER_NOT_AVAILABLE = 0x07;
constexpr std::uint8_t SYS_ERR_ACC_POWER_MODE = 0x08;
constexpr std::uint8_t SYS_ERR_SENSOR_CONFIG = 0x0A;
constexpr std::uint8_t SYS_TRIGGER_SELF_TEST = 0x01;
constexpr std::uint8_t PWR_MODE_LOW_POWER = 0x01;
constexpr std::uint8_t PWR_MODE_LAST = 0x02;  // suspend
constexpr std::uint8_t OPR_MODE_LAST = 0x0C;  // NDOF
constexpr std::uint8_t ST_RESULT_SENSORS = 0x07;
constexpr std::uint8_t ST_RESULT_MCU = 0x08;

constexpr std::size_t SHOWN_LIMIT = std::size_t{1} << 18;

// Nominal output rate of a mode, Hz (0: no samples).
double nominalRate(std::uint8_t mode, const std::array<std::uint8_t, regs::REGISTER_COUNT>& page1) {
    static constexpr double kAccBandwidth[8] = {7.81, 15.63, 31.25, 62.5, 125, 250, 500, 1000};
    static constexpr double kGyrBandwidth[8] = {523, 230, 116, 47, 23, 12, 64, 32};
    static constexpr double kMagRate[8] = {2, 6, 8, 10, 15, 20, 25, 30};
    switch (mode) {
    case 0x00: return 0.0;
    case 0x09: return 20.0;   // COMPASS
    case 0x0A: return 50.0;   // M4G
    case 0x08: case 0x0B: case 0x0C: return 100.0;
    case 0x01: case 0x04: case 0x05: case 0x07: return kAccBandwidth[(page1[regs::ACC_CONFIG] >> 2) & 7];
    case 0x03: case 0x06: return kGyrBandwidth[(page1[regs::GYR_CONFIG_0] >> 3) & 7];
    case 0x02: return kMagRate[page1[regs::MAG_CONFIG] & 7];
    default: return 0.0;
    }
}

// Uniform in [-1, 1) from a sample's index and the clock's seed.
double jitterUnit(std::uint32_t seed, std::uint64_t k) {
    std::uint64_t x = k * 0x9E3779B97F4A7C15ULL + seed * 0xBF58476D1CE4E5B9ULL + 1;
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ULL;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBULL;
    x ^= x >> 31;
    return static_cast<double>(x >> 11) / 4503599627370496.0 - 1.0;
}

bool validAxisMap(std::uint8_t value) {
    const int x = value & 0x03;
    const int y = (value >> 2) & 0x03;
    const int z = (value >> 4) & 0x03;
    return x < 3 && y < 3 && z < 3 && x != y && y != z && x != z;
}

bool readOnly(std::uint8_t page, std::uint8_t reg) {
    if (reg == regs::PAGE_ID) return false;
    if (page == 1) return reg < regs::ACC_CONFIG || reg > regs::PAGE1_CONFIG_LAST;
    return reg < regs::UNIT_SEL || reg == 0x3C || reg > regs::MAG_RADIUS_MSB;
}

// Invalid settings. A write of a value no field choice stands for is not
// taken; the chip reports it in SYS_ERR instead (0: the value is valid).
// Checked for the registers whose fields leave values undefined: ACC_CONFIG
// power mode (0..5), GYR_CONFIG_0 range (0..4), GYR_CONFIG_1 power mode
// (0..4), PWR_MODE (0..2) and OPR_MODE (0..0x0C).
std::uint8_t invalidSettingError(std::uint8_t page, std::uint8_t reg, std::uint8_t value) {
    if (page == 1) {
        switch (reg) {
        case regs::ACC_CONFIG: return (value >> 5) > 5 ? SYS_ERR_ACC_POWER_MODE : 0;
        case regs::GYR_CONFIG_0:
        case regs::GYR_CONFIG_1: return (value & 0x07) > 4 ? SYS_ERR_SENSOR_CONFIG : 0;
        default: return 0;
        }
    }
    switch (reg) {
    case regs::PWR_MODE: return (value & PWR_MODE_MASK) > PWR_MODE_LAST ? SYS_ERR_VALUE_OUT_OF_RANGE : 0;
    case regs::OPR_MODE: return (value & OPR_MODE_MASK) > OPR_MODE_LAST ? SYS_ERR_VALUE_OUT_OF_RANGE : 0;
    default: return 0;
    }
}

// Low-power mode keeps only the accelerometer awake and lets its any-motion
// engine wake the chip: the modes without the accelerometer (MAGONLY,
// GYROONLY, MAGGYRO) cannot run in it.
bool lowPowerUnavailable(std::uint8_t mode, std::uint8_t power) {
    return power == PWR_MODE_LOW_POWER && (mode == 0x02 || mode == 0x03 || mode == 0x06);
}

std::uint8_t systemStatus(std::uint8_t mode) {
    if (mode == regs::MODE_CONFIG) return SYS_STATUS_IDLE;
    return mode >= FIRST_FUSION_MODE ? SYS_STATUS_FUSION : SYS_STATUS_NO_FUSION;
}

}  // namespace

Chip::Chip() {
    {
        std::lock_guard lock(mutex_);
        applyDefaultsLocked();
    }
    // The world side starts as a sensor at rest, level: the outputs of an
    // operating mode are never all zero on the real chip (gravity, the
    // earth's field, a unit quaternion).
    setVector(Output::Accel, 0, 0, 981);
    setVector(Output::Mag, 320, 0, -640);
    setVector(Output::Gravity, 0, 0, 981);
    setQuaternion(1 << 14, 0, 0, 0);
}

Clock::duration Chip::modeSwitchTime(std::uint8_t from, std::uint8_t to) {
    if (to == regs::MODE_CONFIG && from != regs::MODE_CONFIG) return OPERATING_TO_CONFIG;
    return CONFIG_TO_OPERATING;
}

void Chip::applyDefaultsLocked() {
    OutputBlock outputs;
    std::copy_n(pages_[0].begin() + regs::OUTPUT_FIRST, outputs.size(), outputs.begin());
    for (auto& p : pages_) p.fill(0);
    std::copy(outputs.begin(), outputs.end(), pages_[0].begin() + regs::OUTPUT_FIRST);

    auto& p0 = pages_[0];
    p0[regs::CHIP_ID] = identity_;
    p0[regs::ACC_ID] = ACC_ID_VALUE;
    p0[regs::MAG_ID] = MAG_ID_VALUE;
    p0[regs::GYR_ID] = GYR_ID_VALUE;
    p0[regs::SW_REV_ID_LSB] = SW_REV_VALUE & 0xFF;
    p0[regs::SW_REV_ID_MSB] = SW_REV_VALUE >> 8;
    p0[regs::BL_REV_ID] = BL_REV_VALUE;
    p0[regs::ST_RESULT] = self_test_passed_ & ST_RESULT_ALL_PASSED;
    self_test_running_ = false;
    p0[regs::UNIT_SEL] = UNIT_SEL_POWER_ON;
    p0[regs::AXIS_MAP_CONFIG] = AXIS_MAP_CONFIG_POWER_ON;
    auto& p1 = pages_[1];
    p1[regs::ACC_CONFIG] = ACC_CONFIG_POWER_ON;
    p1[regs::GYR_CONFIG_0] = GYR_CONFIG_0_POWER_ON;
    p1[regs::MAG_CONFIG] = MAG_CONFIG_POWER_ON;
    for (const auto& [r, v] : intr::POWER_ON) p1[r] = v;
    p1[intr::GYR_HR_X_SET + 4] = intr::GYR_HR_Z_SET_POWER_ON;
    p1[intr::GYR_DUR_X + 4] = intr::GYR_DUR_Z_POWER_ON;
    p1[intr::GYR_AM_SET] = intr::GYR_AM_SET_POWER_ON;
    engine_.reset();
    if (int_pin_) pin_dirty_ = true;
    int_pin_ = false;

    page_ = 0;
    pointer_ = 0;
    external_crystal_ = false;
    stale_until_ = {};
}

bool Chip::booting(Clock::time_point now) const {
    return silent_forever_ || now < silent_until_;
}

Result Chip::admitLocked(Clock::time_point now) {
    if (!present_ || gone(now) || booting(now)) return Result::NoAnswer;
    if (fail_next_ > 0) {
        --fail_next_;
        return Result::Failed;
    }
    return Result::Ok;
}

void Chip::systemResetLocked(Clock::time_point now) {
    advanceLocked(now);
    applyDefaultsLocked();
    startEpochLocked(now);
    ++reset_count_;
    if (never_boot_after_reset_) {
        silent_forever_ = true;
    } else {
        silent_until_ = now + boot_time_;
    }
}

void Chip::reportErrorLocked(std::uint8_t error) {
    pages_[0][regs::SYS_STATUS] = SYS_STATUS_ERROR;
    pages_[0][regs::SYS_ERR] = error;
}

bool Chip::writableLocked(std::uint8_t reg) const {
    return !readOnly(page_, reg);
}

void Chip::writeByteLocked(std::uint8_t reg, std::uint8_t value, Clock::time_point now, bool& reset) {
    if (reg == regs::PAGE_ID) {
        if (value <= 1) page_ = value;
        return;
    }
    if (!writableLocked(reg)) return;
    auto& p = pages_[page_];
    const bool config = pages_[0][regs::OPR_MODE] == regs::MODE_CONFIG;
    const bool any_mode = page_ == 1 ? reg == intr::INT_MSK || reg == intr::INT_EN
                                     : reg == regs::OPR_MODE || reg == regs::PWR_MODE;
    if (config || any_mode) {
        if (const std::uint8_t error = invalidSettingError(page_, reg, value); error != 0) {
            reportErrorLocked(error);
            return;
        }
    }
    if (page_ == 1) {
        if (config || any_mode) p[reg] = value;
        return;
    }
    switch (reg) {
    case regs::OPR_MODE: {
        const std::uint8_t from = p[regs::OPR_MODE];
        const std::uint8_t to = value & OPR_MODE_MASK;
        if (from != to) {
            const auto settle = modeSwitchTime(from, to);
            if (clock_on_) {
                advanceLocked(now);
                p[regs::OPR_MODE] = to;
                startEpochLocked(now + settle);
            }
            if (log_enabled_) mode_switches_.push_back({now, from, to, settle});
            if (stale_during_switch_) {
                // What the outputs read just before the switch.
                if (from == regs::MODE_CONFIG)
                    frozen_outputs_.fill(0);
                else
                    std::copy_n(p.begin() + regs::OUTPUT_FIRST, frozen_outputs_.size(), frozen_outputs_.begin());
                stale_until_ = now + settle;
            }
        }
        p[regs::OPR_MODE] = to;
        p[regs::SYS_STATUS] = systemStatus(to);
        p[regs::SYS_ERR] = 0;
        if (lowPowerUnavailable(to, p[regs::PWR_MODE])) reportErrorLocked(SYS_ERR_LOW_POWER_NOT_AVAILABLE);
        return;
    }
    case regs::PWR_MODE:
        p[reg] = value & PWR_MODE_MASK;
        if (lowPowerUnavailable(p[regs::OPR_MODE], p[reg])) reportErrorLocked(SYS_ERR_LOW_POWER_NOT_AVAILABLE);
        return;
    case regs::SYS_TRIGGER:
        if (value & regs::SYS_TRIGGER_RST_SYS) {
            systemResetLocked(now);
            reset = true;
            return;
        }
        if ((value & SYS_TRIGGER_SELF_TEST) && config && !self_test_running_) {
            self_test_running_ = true;
            self_test_until_ = now + self_test_duration_;
            ++self_test_runs_;
            p[regs::SYS_STATUS] = SYS_STATUS_SELF_TEST;
        }
        if ((value & intr::SYS_TRIGGER_RST_INT) && int_pin_ && (config || rst_int_in_any_mode_)) {
            int_pin_ = false;
            pin_dirty_ = true;
        }
        if (config) {
            external_crystal_ = (value & regs::SYS_TRIGGER_CLK_SEL) != 0;
            p[reg] = value & regs::SYS_TRIGGER_CLK_SEL;
        }
        return;
    case regs::TEMP_SOURCE:
        p[reg] = value & 0x03;
        return;
    case regs::AXIS_MAP_CONFIG:
        if (config && validAxisMap(value)) p[reg] = value;
        return;
    case regs::AXIS_MAP_SIGN:
        if (config) p[reg] = value & AXIS_MAP_SIGN_MASK;
        return;
    default:
        // UNIT_SEL, the axis remap matrix, offsets and radii.
        if (config) p[reg] = value;
        return;
    }
}

std::uint8_t Chip::readByteLocked(std::uint8_t reg, Clock::time_point now) const {
    if (reg == regs::PAGE_ID) return page_;
    if (page_ == 0 && reg >= regs::OUTPUT_FIRST && reg < regs::OUTPUT_FIRST + regs::OUTPUT_BLOCK_LEN) {
        if (now < stale_until_) return frozen_outputs_[reg - regs::OUTPUT_FIRST];
        // In CONFIG mode the output data is reset to zero and fusion halts.
        if (pages_[0][regs::OPR_MODE] == regs::MODE_CONFIG) return 0;
    }
    return pages_[page_][reg];
}

std::uint64_t Chip::i2cBits(bool read, bool with_register, std::size_t data_bytes, bool ok) {
    constexpr std::uint64_t kStart = 1, kStop = 1, kByteWithAck = 9;
    if (!ok) return kStart + kByteWithAck + kStop;
    std::uint64_t bits = kStart + kByteWithAck;  // address and R/W
    if (with_register) {
        bits += kByteWithAck;                                     // register
        if (read) bits += kStart + kByteWithAck;                  // repeated start, address and R
    }
    return bits + kByteWithAck * data_bytes + kStop;
}

Clock::time_point Chip::recordLocked(Transaction& t, std::size_t len, bool with_register, Clock::time_point now) {
    ++counters_.transactions;
    if (!t.ok) ++counters_.failed;
    const bool read = t.kind == Transaction::Kind::Read;
    counters_.i2c_bits += i2cBits(read, with_register, len, t.ok);
    if (log_enabled_) {
        log_.push_back(t);
        while (log_.size() > log_limit_) log_.pop_front();
    }
    if (wire_clock_hz_ == 0) return {};
    const auto bits = static_cast<double>(i2cBits(read, with_register, len, t.ok));
    auto wire = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bits / wire_clock_hz_));
    if (t.ok) wire += wire_stretch_per_byte_ * static_cast<long>(len);
    const auto start = std::max(now, wire_free_);
    wire_free_ = start + wire;
    return wire_free_;
}


void Chip::finish(const Transaction& t, std::size_t len, Clock::time_point wire_end) {
    std::function<void(const Transaction&)> hook;
    Clock::duration delay;
    {
        std::lock_guard lock(mutex_);
        if (hook_) hook = hook_;
        delay = delay_per_transaction_ + delay_per_byte_ * static_cast<long>(len);
    }
    if (wire_end != Clock::time_point{}) preciseWaitUntil(wire_end);
    if (delay > Clock::duration::zero()) std::this_thread::sleep_for(delay);
    if (hook) hook(t);
}

Result Chip::doRead(std::uint8_t reg, std::uint8_t* out, std::size_t len, bool with_register, bool wire_faults) {
    Transaction t;
    Result r;
    Clock::time_point wire_end;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        t.time = now;
        t.kind = Transaction::Kind::Read;
        t.page = page_;
        t.reg = reg;
        r = admitLocked(now);
        finishSelfTestLocked(now);
        if (r == Result::Ok && reg >= regs::REGISTER_COUNT) r = Result::InvalidAddress;
        if (r == Result::Ok) {
            advanceLocked(now);
            for (std::size_t i = 0; i < len; ++i) {
                const std::size_t a = reg + i;
                out[i] = a < regs::REGISTER_COUNT ? readByteLocked(static_cast<std::uint8_t>(a), now) : 0;
            }
            pointer_ = static_cast<std::uint8_t>(reg + len);
            if (page_ == 0 && reg <= intr::INT_STA && reg + len > intr::INT_STA) pages_[0][intr::INT_STA] = 0;
            if (log_enabled_ || hook_) t.bytes.assign(out, out + len);
            counters_.bytes_read += len;
            if (page_ == 0 && pages_[0][regs::OPR_MODE] == regs::MODE_CONFIG && now >= stale_until_ &&
                reg < regs::OUTPUT_FIRST + regs::OUTPUT_BLOCK_LEN && reg + len > regs::OUTPUT_FIRST)
                ++counters_.config_output_reads;
        }
        t.ok = r == Result::Ok;
        wire_end = recordLocked(t, len, with_register, now);
        // The wire flips the bit after the chip sent the byte: the log keeps
        // what the chip sent.
        if (t.ok && wire_faults && len > 0 && flip_probability_ > 0.0 &&
            std::uniform_real_distribution<double>(0.0, 1.0)(flip_rng_) < flip_probability_) {
            const auto at = std::uniform_int_distribution<std::size_t>(0, len - 1)(flip_rng_);
            const int bit = flip_bit_ >= 0 ? flip_bit_ : std::uniform_int_distribution<int>(0, 7)(flip_rng_);
            out[at] ^= static_cast<std::uint8_t>(1u << bit);
            ++counters_.corrupted_reads;
        }
    }
    finish(t, len, wire_end);
    return r;
}

Result Chip::doWrite(std::uint8_t reg, const std::uint8_t* data, std::size_t len) {
    Transaction t;
    Result r;
    Clock::time_point wire_end;
    {
        std::lock_guard lock(mutex_);
        const auto now = Clock::now();
        t.time = now;
        t.kind = Transaction::Kind::Write;
        t.page = page_;
        t.reg = reg;
        r = admitLocked(now);
        finishSelfTestLocked(now);
        if (r == Result::Ok && reg >= regs::REGISTER_COUNT) r = Result::InvalidAddress;
        if (r == Result::Ok) {
            if (len > 0 && readOnly(page_, reg)) r = Result::ReadOnly;
            bool reset = false;
            for (std::size_t i = 0; i < len && !reset; ++i) {
                const std::size_t a = reg + i;
                if (a < regs::REGISTER_COUNT) writeByteLocked(static_cast<std::uint8_t>(a), data[i], now, reset);
            }
            if (!reset) pointer_ = static_cast<std::uint8_t>(reg + len);
            if (log_enabled_ || hook_) t.bytes.assign(data, data + len);
            counters_.bytes_written += len;
        }
        t.ok = r == Result::Ok || r == Result::ReadOnly;
        wire_end = recordLocked(t, len, true, now);
    }
    notifyPin();
    finish(t, len, wire_end);
    return r;
}

bool Chip::i2cWrite(const std::uint8_t* data, std::size_t len) {
    if (len == 0) {
        std::uint8_t reg;
        {
            std::lock_guard lock(mutex_);
            reg = pointer_;
        }
        return doWrite(reg, nullptr, 0) == Result::Ok;
    }
    const Result r = doWrite(data[0], data + 1, len - 1);
    return r == Result::Ok || r == Result::ReadOnly;
}

bool Chip::i2cRead(std::uint8_t reg, std::uint8_t* out, std::size_t len) {
    return doRead(reg, out, len, true, true) == Result::Ok;
}

bool Chip::i2cReadCurrent(std::uint8_t* out, std::size_t len) {
    std::uint8_t reg;
    {
        std::lock_guard lock(mutex_);
        reg = pointer_;
    }
    return doRead(reg, out, len, false, true) == Result::Ok;
}

bool Chip::read(std::uint8_t reg, std::uint8_t* out, std::size_t len) {
    return doRead(reg, out, len, true, true) == Result::Ok;
}

bool Chip::write(std::uint8_t reg, const std::uint8_t* data, std::size_t len) {
    const Result r = doWrite(reg, data, len);
    return r == Result::Ok || r == Result::ReadOnly;
}

Result Chip::readResult(std::uint8_t reg, std::uint8_t* out, std::size_t len) {
    return doRead(reg, out, len);
}

Result Chip::writeResult(std::uint8_t reg, const std::uint8_t* data, std::size_t len) {
    return doWrite(reg, data, len);
}

void Chip::sampleInterrupts(const std::array<double, 3>& accel_ms2, const std::array<double, 3>& gyro_dps,
                            double dt_s) {
    {
        std::lock_guard lock(mutex_);
        const std::uint8_t mode = pages_[0][regs::OPR_MODE];
        const bool fusion = mode >= FIRST_FUSION_MODE;
        if (mode == regs::MODE_CONFIG || (fusion && !interrupts_in_fusion_) || booting(Clock::now())) {
            engine_.reset();
            return;
        }
        InterruptSample sample{accel_ms2, gyro_dps, dt_s};
        if (Clock::now() < shake_until_) {
            for (std::size_t i = 0; i < 3; ++i) sample.accel_ms2[i] += shake_[i];
        }
        const auto& p1 = pages_[1];
        const std::uint8_t fired = engine_.step(p1.data(), sample) & p1[intr::INT_EN];
        pages_[0][intr::INT_STA] |= fired;
        if ((fired & p1[intr::INT_MSK]) && !int_pin_) {
            int_pin_ = true;
            ++int_rises_;
            pin_dirty_ = true;
        }
    }
    notifyPin();
}

void Chip::notifyPin() {
    std::lock_guard serial(pin_hook_mutex_);
    std::function<void(bool, std::uint64_t)> hook;
    bool level;
    std::uint64_t rises;
    {
        std::lock_guard lock(mutex_);
        if (!pin_dirty_) return;
        pin_dirty_ = false;
        hook = pin_hook_;
        level = int_pin_;
        rises = int_rises_;
    }
    if (hook) hook(level, rises);
}

Chip& Chip::injectShake(const std::array<double, 3>& accel_ms2, Clock::duration duration) {
    std::lock_guard lock(mutex_);
    shake_ = accel_ms2;
    shake_until_ = Clock::now() + duration;
    return *this;
}

Chip& Chip::setInterruptsInFusion(bool run) {
    std::lock_guard lock(mutex_);
    interrupts_in_fusion_ = run;
    return *this;
}

Chip& Chip::setInterruptResetInAnyMode(bool any) {
    std::lock_guard lock(mutex_);
    rst_int_in_any_mode_ = any;
    return *this;
}

Chip& Chip::setInterruptPinHook(std::function<void(bool, std::uint64_t)> hook) {
    std::lock_guard serial(pin_hook_mutex_);  // a call of the old hook in progress ends first
    std::lock_guard lock(mutex_);
    pin_hook_ = std::move(hook);
    return *this;
}

void Chip::finishSelfTestLocked(Clock::time_point now) {
    if (!self_test_running_ || now < self_test_until_) return;
    self_test_running_ = false;
    auto& p0 = pages_[0];
    const std::uint8_t sensors = self_test_passed_ & ST_RESULT_SENSORS;
    p0[regs::ST_RESULT] = static_cast<std::uint8_t>(sensors | (p0[regs::ST_RESULT] & ST_RESULT_MCU));
    const bool failed = sensors != ST_RESULT_SENSORS;
    p0[regs::SYS_STATUS] = failed ? SYS_STATUS_ERROR : systemStatus(p0[regs::OPR_MODE]);
    p0[regs::SYS_ERR] = failed ? SYS_ERR_SELF_TEST_FAILED : 0;
}

Chip& Chip::setSelfTestResults(std::uint8_t passed_bits) {
    std::lock_guard lock(mutex_);
    self_test_passed_ = passed_bits & ST_RESULT_ALL_PASSED;
    return *this;
}

Chip& Chip::setSelfTestDuration(Clock::duration duration) {
    std::lock_guard lock(mutex_);
    self_test_duration_ = duration;
    return *this;
}

unsigned Chip::selfTestRuns() const {
    std::lock_guard lock(mutex_);
    return self_test_runs_;
}

bool Chip::interruptPin() const {
    std::lock_guard lock(mutex_);
    return int_pin_;
}

std::uint64_t Chip::interruptRises() const {
    std::lock_guard lock(mutex_);
    return int_rises_;
}

Chip& Chip::setIdentity(std::uint8_t chip_id) {
    std::lock_guard lock(mutex_);
    identity_ = chip_id;
    pages_[0][regs::CHIP_ID] = chip_id;
    return *this;
}

Chip& Chip::setBootTime(Clock::duration boot_time) {
    std::lock_guard lock(mutex_);
    boot_time_ = boot_time;
    return *this;
}

Chip& Chip::setNeverBootAfterReset(bool never) {
    std::lock_guard lock(mutex_);
    never_boot_after_reset_ = never;
    if (!never) silent_forever_ = false;
    return *this;
}

Chip& Chip::setStaleOutputsDuringModeSwitch(bool stale) {
    std::lock_guard lock(mutex_);
    stale_during_switch_ = stale;
    if (!stale) stale_until_ = {};
    return *this;
}

Chip& Chip::setTransferDelay(Clock::duration per_transaction, Clock::duration per_byte) {
    std::lock_guard lock(mutex_);
    delay_per_transaction_ = per_transaction;
    delay_per_byte_ = per_byte;
    return *this;
}

Chip& Chip::setLogLimit(std::size_t entries) {
    std::lock_guard lock(mutex_);
    log_limit_ = entries;
    while (log_.size() > log_limit_) log_.pop_front();
    return *this;
}

Chip& Chip::setLogEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    log_enabled_ = enabled;
    return *this;
}

Chip& Chip::setI2cWireTime(std::uint32_t clock_hz, Clock::duration stretch_per_byte) {
    std::lock_guard lock(mutex_);
    wire_clock_hz_ = clock_hz;
    wire_stretch_per_byte_ = stretch_per_byte;
    return *this;
}

Chip& Chip::setTransactionHook(std::function<void(const Transaction&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
    return *this;
}

Chip& Chip::setRegister(std::uint8_t page, std::uint8_t reg, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    reg &= 0x7F;
    if (reg == regs::PAGE_ID) {
        page_ = value & 1;
        return *this;
    }
    if ((page & 1) == 0 && reg == regs::SYS_TRIGGER) external_crystal_ = (value & regs::SYS_TRIGGER_CLK_SEL) != 0;
    pages_[page & 1][reg] = value;
    return *this;
}

Chip& Chip::setOutputBlock(const std::uint8_t* block) {
    std::lock_guard lock(mutex_);
    std::copy_n(block, regs::OUTPUT_BLOCK_LEN, worldOutputsLocked());
    return *this;
}

Chip& Chip::setOutputBlock(const OutputBlock& block) {
    return setOutputBlock(block.data());
}

Chip& Chip::setVector(Output output, std::int16_t a, std::int16_t b, std::int16_t c) {
    std::lock_guard lock(mutex_);
    auto* p = worldOutputsLocked() + (static_cast<std::uint8_t>(output) - regs::OUTPUT_FIRST);
    for (const std::int16_t v : {a, b, c}) {
        const auto u = static_cast<std::uint16_t>(v);
        *p++ = u & 0xFF;
        *p++ = u >> 8;
    }
    return *this;
}

Chip& Chip::setQuaternion(std::int16_t w, std::int16_t x, std::int16_t y, std::int16_t z) {
    std::lock_guard lock(mutex_);
    auto* p = worldOutputsLocked() + (regs::QUA_DATA_W_LSB - regs::OUTPUT_FIRST);
    for (const std::int16_t v : {w, x, y, z}) {
        const auto u = static_cast<std::uint16_t>(v);
        *p++ = u & 0xFF;
        *p++ = u >> 8;
    }
    return *this;
}

Chip& Chip::setTemperature(std::int8_t celsius) {
    std::lock_guard lock(mutex_);
    worldOutputsLocked()[regs::TEMP - regs::OUTPUT_FIRST] = static_cast<std::uint8_t>(celsius);
    return *this;
}

Chip& Chip::setCalibStat(std::uint8_t value) {
    std::lock_guard lock(mutex_);
    if (clock_on_)
        measured_calib_ = value;
    else
        pages_[0][regs::CALIB_STAT] = value;
    return *this;
}

Chip& Chip::setCalibLevels(std::uint8_t sys, std::uint8_t gyro, std::uint8_t accel, std::uint8_t mag) {
    return setCalibStat(static_cast<std::uint8_t>((sys & 3) << 6 | (gyro & 3) << 4 | (accel & 3) << 2 | (mag & 3)));
}

std::uint8_t* Chip::worldOutputsLocked() {
    return clock_on_ ? measured_.data() : pages_[0].data() + regs::OUTPUT_FIRST;
}

Chip& Chip::setSampleClock(const SampleClock& clock) {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    if (clock_on_) advanceLocked(now);
    if (!clock_on_) {
        std::copy_n(pages_[0].begin() + regs::OUTPUT_FIRST, measured_.size(), measured_.begin());
        measured_calib_ = pages_[0][regs::CALIB_STAT];
    }
    clock_on_ = true;
    clock_ = clock;
    startEpochLocked(now);
    return *this;
}

bool Chip::sampleClockOn() const {
    std::lock_guard lock(mutex_);
    return clock_on_;
}

Chip& Chip::setSampleSource(std::function<void(Clock::time_point, std::uint8_t, OutputBlock&)> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
    return *this;
}

std::uint64_t Chip::samplesProduced() {
    std::lock_guard lock(mutex_);
    advanceLocked(Clock::now());
    return produced_;
}

Clock::duration Chip::samplePeriod() const {
    std::lock_guard lock(mutex_);
    return epoch_period_;
}

std::optional<Clock::time_point> Chip::productionTime(std::uint64_t index) const {
    std::lock_guard lock(mutex_);
    if (!clock_on_ || epoch_period_ == Clock::duration::zero() || index < epoch_base_) return std::nullopt;
    return sampleTimeLocked(index - epoch_base_);
}

std::vector<ProducedSample> Chip::shownSamples() const {
    std::lock_guard lock(mutex_);
    return {shown_.begin(), shown_.end()};
}

void Chip::startEpochLocked(Clock::time_point begins) {
    if (!clock_on_) return;
    epoch_base_ = produced_;
    epoch_shown_ = -1;
    epoch_origin_ = begins;
    const double rate = nominalRate(pages_[0][regs::OPR_MODE], pages_[1]);
    epoch_period_ = rate > 0.0 ? std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(1.0 / (rate * (1.0 + clock_.frequency_error))))
                               : Clock::duration::zero();
}

Clock::time_point Chip::sampleTimeLocked(std::uint64_t k) const {
    const auto jitter = std::min(clock_.jitter, epoch_period_ * 45 / 100);
    const auto moved = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(jitter) * jitterUnit(clock_.seed, epoch_base_ + k));
    return epoch_origin_ + epoch_period_ * static_cast<std::int64_t>(k) + moved;
}

void Chip::advanceLocked(Clock::time_point now) {
    if (!clock_on_ || epoch_period_ == Clock::duration::zero() || now < epoch_origin_) return;
    auto k = static_cast<std::int64_t>((now - epoch_origin_) / epoch_period_);
    if (k > 0 && sampleTimeLocked(static_cast<std::uint64_t>(k)) > now) --k;
    if (sampleTimeLocked(static_cast<std::uint64_t>(k) + 1) <= now) ++k;
    if (k == 0 && sampleTimeLocked(0) > now) return;
    produced_ = epoch_base_ + static_cast<std::uint64_t>(k) + 1;
    if (k <= epoch_shown_) return;
    epoch_shown_ = k;
    const auto time = sampleTimeLocked(static_cast<std::uint64_t>(k));
    if (source_) source_(time, pages_[0][regs::OPR_MODE], measured_);
    std::copy(measured_.begin(), measured_.end(), pages_[0].begin() + regs::OUTPUT_FIRST);
    pages_[0][regs::CALIB_STAT] = measured_calib_;
    shown_.push_back({produced_ - 1, time, measured_});
    if (shown_.size() > SHOWN_LIMIT) shown_.pop_front();
}

Chip& Chip::setReadBitFlips(double probability, int bit, std::uint32_t seed) {
    std::lock_guard lock(mutex_);
    flip_probability_ = probability;
    flip_bit_ = bit >= 0 && bit <= 7 ? bit : -1;
    flip_rng_.seed(seed);
    return *this;
}

Chip& Chip::failNext(unsigned n) {
    std::lock_guard lock(mutex_);
    fail_next_ = n;
    return *this;
}

Chip& Chip::setPresent(bool present) {
    std::lock_guard lock(mutex_);
    present_ = present;
    return *this;
}

Chip& Chip::goneFor(Clock::duration d) { return goneFor(d, Clock::duration::zero()); }

Chip& Chip::goneFor(Clock::duration d, Clock::duration after) {
    std::lock_guard lock(mutex_);
    gone_from_ = Clock::now() + after;
    gone_until_ = gone_from_ + d;
    return *this;
}

bool Chip::gone(Clock::time_point now) const { return now >= gone_from_ && now < gone_until_; }

void Chip::powerCycleLoseConfig() {
    {
        std::lock_guard lock(mutex_);
        advanceLocked(Clock::now());
        applyDefaultsLocked();
        startEpochLocked(Clock::now());
        ++power_cycles_;
        silent_until_ = Clock::now() + boot_time_;
    }
    notifyPin();
}

std::uint8_t Chip::getRegister(std::uint8_t page, std::uint8_t reg) const {
    std::lock_guard lock(mutex_);
    reg &= 0x7F;
    if (reg == regs::PAGE_ID) return page_;
    return pages_[page & 1][reg];
}

OutputBlock Chip::outputBlock() const {
    std::lock_guard lock(mutex_);
    OutputBlock block;
    std::copy_n(pages_[0].begin() + regs::OUTPUT_FIRST, block.size(), block.begin());
    return block;
}

std::uint8_t Chip::mode() const {
    std::lock_guard lock(mutex_);
    return pages_[0][regs::OPR_MODE];
}

std::uint8_t Chip::page() const {
    std::lock_guard lock(mutex_);
    return page_;
}

bool Chip::externalCrystal() const {
    std::lock_guard lock(mutex_);
    return external_crystal_;
}

bool Chip::present() const {
    std::lock_guard lock(mutex_);
    return present_;
}

bool Chip::answering() const {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    return present_ && !gone(now) && !booting(now);
}

unsigned Chip::resetCount() const {
    std::lock_guard lock(mutex_);
    return reset_count_;
}

unsigned Chip::powerCycleCount() const {
    std::lock_guard lock(mutex_);
    return power_cycles_;
}

Clock::duration Chip::bootTime() const {
    std::lock_guard lock(mutex_);
    return boot_time_;
}

std::vector<Transaction> Chip::log() const {
    std::lock_guard lock(mutex_);
    return {log_.begin(), log_.end()};
}

void Chip::clearLog() {
    std::lock_guard lock(mutex_);
    log_.clear();
    mode_switches_.clear();
}

std::vector<WrittenByte> Chip::writes() const {
    std::lock_guard lock(mutex_);
    std::vector<WrittenByte> out;
    for (const auto& t : log_) {
        if (t.kind != Transaction::Kind::Write || !t.ok) continue;
        for (std::size_t i = 0; i < t.bytes.size(); ++i) {
            out.push_back({t.page, static_cast<std::uint8_t>(t.reg + i), t.bytes[i]});
        }
    }
    return out;
}

std::vector<ModeSwitch> Chip::modeSwitches() const {
    std::lock_guard lock(mutex_);
    return mode_switches_;
}

Counters Chip::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

void Chip::resetCounters() {
    std::lock_guard lock(mutex_);
    counters_ = {};
}

}  // namespace velorin::sim
