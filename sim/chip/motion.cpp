/*
 * Simulates a moving sensor by turning a seeded trajectory into register bytes for a chip. The
 * constructor draws the trajectory once, and stateAt evaluates it in closed form, so any time can
 * be asked for in any order. The motion thread in run paces step, which samples the state, encodes
 * it and hands outputs, interrupt input and calibration levels to the chip. While the chip's own
 * sample clock is on, step leaves the output block alone and the chip obtains its samples through
 * produce, the callback start installs. Both paths share the trajectory, the settings, the start
 * time and the still flag, while the calibration progress belongs to step.
 */
#include "sim/chip/motion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace velorin::sim {

namespace {

constexpr double QUATERNION_LSB = 16384.0;  // 2^14 per unit
constexpr double EULER_LSB = 16.0;          // per degree
constexpr double ACCEL_LSB = 100.0;         // per m/s²
constexpr double MAG_LSB = 16.0;            // per µT
constexpr double GYRO_LSB = 16.0;           // per dps
constexpr auto TICK = std::chrono::milliseconds(10);  // the 100 Hz fusion rate

using regs::MODE_COMPASS;
using regs::MODE_IMU;
using regs::MODE_M4G;
using regs::MODE_NDOF;

// Block positions of the outputs.
constexpr std::size_t at(std::uint8_t reg) { return reg - regs::OUTPUT_FIRST; }
// Offsets into the output block, not register addresses. The fusion outputs from Euler to gravity
// must stay contiguous and end right before the temperature, because step and produce preserve
// them as one range.
constexpr std::size_t AT_ACCEL = at(regs::ACC_DATA_X_LSB);
constexpr std::size_t AT_MAG = at(regs::MAG_DATA_X_LSB);
constexpr std::size_t AT_GYRO = at(regs::GYR_DATA_X_LSB);
constexpr std::size_t AT_EULER = at(regs::EUL_HEADING_LSB);
constexpr std::size_t AT_QUATERNION = at(regs::QUA_DATA_W_LSB);
constexpr std::size_t AT_LINEAR = at(regs::LIA_DATA_X_LSB);
constexpr std::size_t AT_GRAVITY = at(regs::GRV_DATA_X_LSB);
constexpr std::size_t AT_TEMP = at(regs::TEMP);
static_assert(AT_ACCEL == 0 && AT_MAG == 6 && AT_QUATERNION == 24 && AT_TEMP == 44);

// Share of the calibration time each sensor needs to reach level 3.
constexpr double GYRO_SHARE = 0.35;
constexpr double MAG_SHARE = 0.6;
constexpr double ACCEL_SHARE = 0.8;

constexpr double DEG = std::numbers::pi / 180.0;

// Relies on the fusion modes being numbered without a gap from MODE_IMU to MODE_NDOF.
bool isFusion(std::uint8_t mode) { return mode >= MODE_IMU && mode <= MODE_NDOF; }

// Ticks of 10 ms between two updates in a mode.
unsigned ticksPerUpdate(std::uint8_t mode) {
    if (mode == MODE_M4G) return 2;
    if (mode == MODE_COMPASS) return 5;
    return 1;
}

// Rounds to the nearest count and saturates at the 16-bit limits: gravity of 9.80665 m/s² at 100
// per unit gives 980.665, stored as 981. The clamp must come before the cast, since converting an
// out-of-range double to an integer is undefined.
std::int16_t counts(double value, double lsb) {
    const double c = std::clamp(std::round(value * lsb), -32768.0, 32767.0);
    return static_cast<std::int16_t>(c);
}

// Low byte first. Going through the unsigned type keeps the two's complement bits, so -2 becomes
// 0xFFFE and is stored as FE, FF.
void put(OutputBlock& block, std::size_t at, std::int16_t value) {
    const auto u = static_cast<std::uint16_t>(value);
    block[at] = static_cast<std::uint8_t>(u & 0xFF);
    block[at + 1] = static_cast<std::uint8_t>(u >> 8);
}

void put3(OutputBlock& block, std::size_t at, const std::array<double, 3>& v, double lsb) {
    for (std::size_t i = 0; i < 3; ++i) put(block, at + 2 * i, counts(v[i], lsb));
}

// Uniform in [lo, hi) from the generator's raw output, so that a seed gives
// the same trajectory with every standard library.
double uniform(std::mt19937& gen, double lo, double hi) {
    // The generator yields 32-bit values, so dividing by 2^32 gives a fraction that stays below 1.
    // The standard distributions leave their algorithm to each library, while the raw mt19937
    // sequence is specified.
    return lo + (hi - lo) * (static_cast<double>(gen()) / 4294967296.0);
}

// Whole thirds of the full time, capped at 3: with full = 1.4 s, 1 s gives floor(2.14) = 2. A full
// time of zero means calibrated at once and also avoids the division.
std::uint8_t levelAt(double elapsed, double full) {
    if (full <= 0.0) return 3;
    return static_cast<std::uint8_t>(std::min(3.0, std::floor(3.0 * elapsed / full)));
}

}  // namespace

Motion::Motion(std::shared_ptr<Chip> chip, MotionSettings settings)
    : chip_(std::move(chip)), settings_(settings) {
    // All draws share one generator, so inserting, removing or moving a draw changes every value
    // drawn after it for the same seed.
    std::mt19937 gen(settings_.seed);
    auto& t = trajectory_;
    t.heading_base_deg = uniform(gen, 0.0, 360.0);
    t.heading_drift_dps = uniform(gen, 5.0, 15.0) * (gen() % 2 == 0 ? 1.0 : -1.0);
    // Braced lists are evaluated left to right, so these draws fall on heading, roll and pitch in
    // that order.
    t.amplitude_deg = {uniform(gen, 30.0, 60.0), uniform(gen, 10.0, 30.0), uniform(gen, 5.0, 20.0)};
    t.frequency_hz = {uniform(gen, 0.05, 0.12), uniform(gen, 0.08, 0.2), uniform(gen, 0.06, 0.15)};
    for (auto& p : t.phase) p = uniform(gen, 0.0, 2.0 * std::numbers::pi);
    for (auto& f : t.linear_frequency_hz) f = uniform(gen, 0.2, 0.6);
    // Accel offsets in mg, mag offsets and gyro offsets in 1/16 µT and 1/16
    // dps, then the accel radius (mg) and mag radius (1/16 µT).
    for (std::size_t i = 0; i < 3; ++i) t.offsets[i] = static_cast<std::int16_t>(uniform(gen, -40.0, 40.0));
    for (std::size_t i = 3; i < 6; ++i) t.offsets[i] = static_cast<std::int16_t>(uniform(gen, -400.0, 400.0));
    for (std::size_t i = 6; i < 9; ++i) t.offsets[i] = static_cast<std::int16_t>(uniform(gen, -8.0, 8.0));
    // The accel radius is fixed and uses no draw.
    t.offsets[9] = 1000;
    t.offsets[10] = static_cast<std::int16_t>(uniform(gen, 600.0, 900.0));
}

Motion::~Motion() { stop(); }

bool Motion::start() {
    // The exchange lets just one of several concurrent callers go on to create the thread.
    if (running_.exchange(true)) return false;
    // A thread that ended after stop was called from the motion thread itself is still joinable,
    // and assigning over a joinable std::thread terminates the program.
    if (thread_.joinable()) thread_.join();
    // Take the present counts as the baseline, so resets from before the start don't clear the
    // calibration progress in the first step.
    seen_resets_ = chip_->resetCount();
    seen_power_cycles_ = chip_->powerCycleCount();
    start_time_ = Clock::now();
    chip_->setSampleSource(
        [this](Clock::time_point time, std::uint8_t mode, OutputBlock& block) { produce(time, mode, block); });
    thread_ = std::thread([this] { run(); });
    return true;
}

void Motion::stop() {
    {
        // The flag changes under the mutex so that run can't test it, miss the notification and
        // then sleep on to its deadline.
        std::lock_guard lock(wake_mutex_);
        running_ = false;
    }
    wake_.notify_all();
    // A hook runs on the motion thread and may call stop. A thread can't join itself, so in that
    // case the loop ends once the hook returns.
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    // The callback captures this, and the chip is shared and may outlive this object, so the
    // source has to be removed.
    chip_->setSampleSource({});
}

void Motion::setStill(bool still) { still_ = still; }

void Motion::produce(Clock::time_point time, std::uint8_t mode, OutputBlock& block) const {
    // Returning without touching the block leaves its previous contents as the sample, which is
    // how still and CONFIG freeze the outputs.
    if (still_ || mode == regs::MODE_CONFIG) return;
    OutputBlock next = encode(stateAt(std::chrono::duration<double>(time - start_time_).count()));
    // Outside the fusion modes the Euler to gravity bytes are carried over from the old block, and
    // just the raw sensors and the temperature advance.
    if (!isFusion(mode)) std::copy(block.begin() + AT_EULER, block.begin() + AT_TEMP, next.begin() + AT_EULER);
    block = next;
}

bool Motion::running() const { return running_; }

void Motion::setSampleHook(std::function<void()> hook) { hook_ = std::move(hook); }

std::uint64_t Motion::samples() const { return samples_; }

// Reads only data fixed at construction, so the motion thread and the chip's callback can evaluate
// it without a lock.
MotionState Motion::stateAt(double t) const {
    const auto& tr = trajectory_;
    const double two_pi = 2.0 * std::numbers::pi;
    std::array<double, 3> angle{};  // heading swing, roll, pitch (degrees)
    std::array<double, 3> rate{};   // their time derivatives (dps)
    for (std::size_t i = 0; i < 3; ++i) {
        const double w = two_pi * tr.frequency_hz[i];
        angle[i] = tr.amplitude_deg[i] * std::sin(w * t + tr.phase[i]);
        // The exact derivative of the line above, so the gyro output agrees with the change in
        // orientation without numeric differencing.
        rate[i] = tr.amplitude_deg[i] * w * std::cos(w * t + tr.phase[i]);
    }
    const double yaw_deg = tr.heading_base_deg + tr.heading_drift_dps * t + angle[0];
    const double yaw_rate = (tr.heading_drift_dps + rate[0]) * DEG;
    const double roll_rate = rate[1] * DEG;
    const double pitch_rate = rate[2] * DEG;

    MotionState s;
    // std::fmod keeps the sign of its argument, and a negative drift makes yaw negative in time:
    // -30 becomes 330.
    s.heading_deg = std::fmod(yaw_deg, 360.0);
    if (s.heading_deg < 0.0) s.heading_deg += 360.0;
    s.roll_deg = angle[1];
    s.pitch_deg = angle[2];

    // Uses the unwrapped yaw on purpose of continuity: the quaternion takes half of this angle,
    // and a jump from 360 to 0 degrees would flip its sign.
    const double psi = yaw_deg * DEG;
    const double theta = s.pitch_deg * DEG;
    const double phi = s.roll_deg * DEG;

    // Rotation sensor -> world, R = Rz(psi) Ry(theta) Rx(phi).
    const double cy = std::cos(psi / 2), sy = std::sin(psi / 2);
    const double cp = std::cos(theta / 2), sp = std::sin(theta / 2);
    const double cr = std::cos(phi / 2), sr = std::sin(phi / 2);
    s.quaternion = {cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
                    cr * cp * sy - sr * sp * cy};

    const double cps = std::cos(psi), sps = std::sin(psi);
    const double cth = std::cos(theta), sth = std::sin(theta);
    const double cph = std::cos(phi), sph = std::sin(phi);
    const double r[3][3] = {
        {cps * cth, cps * sth * sph - sps * cph, cps * sth * cph + sps * sph},
        {sps * cth, sps * sth * sph + cps * cph, sps * sth * cph - cps * sph},
        {-sth, cth * sph, cth * cph},
    };
    // Multiplies by the transpose of r (note r[j][i]), which for a rotation is the inverse and so
    // takes world vectors to the sensor frame. A level sensor sees gravity as (0, 0, g).
    auto toSensor = [&r](const std::array<double, 3>& world) {
        std::array<double, 3> v{};
        for (std::size_t i = 0; i < 3; ++i) {
            for (std::size_t j = 0; j < 3; ++j) v[i] += r[j][i] * world[j];
        }
        return v;
    };
    s.gravity = toSensor({0.0, 0.0, STANDARD_GRAVITY});
    s.mag = toSensor({settings_.field_north_ut, 0.0, settings_.field_up_ut});

    const std::array<double, 3> linear_amplitude{0.25, 0.2, 0.1};
    for (std::size_t i = 0; i < 3; ++i) {
        s.linear_accel[i] = linear_amplitude[i] * std::sin(two_pi * tr.linear_frequency_hz[i] * t + tr.phase[i]);
        s.accel[i] = s.gravity[i] + s.linear_accel[i];
    }

    // Body rates of z-y-x Euler angles.
    s.gyro_dps = {(roll_rate - yaw_rate * sth) / DEG, (pitch_rate * cph + yaw_rate * cth * sph) / DEG,
                  (-pitch_rate * sph + yaw_rate * cth * cph) / DEG};
    s.temperature_c = settings_.temperature_c + std::sin(two_pi * t / 300.0);
    return s;
}

bool Motion::restingAt(double seconds) const {
    const double move = std::chrono::duration<double>(settings_.move_time).count();
    const double rest = std::chrono::duration<double>(settings_.rest_time).count();
    if (rest <= 0.0) return false;
    // With 2 s of movement and 1 s of rest, 2.5 s is resting and 3.0 s starts the next move. The
    // boundary test must match the one in sampleAt.
    return std::fmod(seconds, move + rest) >= move;
}

MotionState Motion::sampleAt(double seconds) const {
    const double move = std::chrono::duration<double>(settings_.move_time).count();
    const double rest = std::chrono::duration<double>(settings_.rest_time).count();
    if (rest <= 0.0) return stateAt(seconds);
    // Trajectory time runs only while the sensor moves.
    const double cycle = move + rest;
    const double k = std::floor(seconds / cycle);
    const double in_cycle = seconds - k * cycle;
    // With move 2 s and rest 1 s, 4.5 s maps to trajectory time 3.5, the whole rest from 5 s to 6
    // s maps to 4, and the next move resumes from 4, so the orientation never jumps.
    MotionState s = stateAt(k * move + std::min(in_cycle, move));
    if (in_cycle >= move) {
        s.linear_accel = {};
        s.accel = s.gravity;
        s.gyro_dps = {};
        return s;
    }
    // A hand's light vibration while it moves the sensor.
    constexpr double kShakeHz = 8.0, kShakeMs2 = 4.0, kTremorHz = 4.0, kTremorDps = 10.0;
    const double two_pi = 2.0 * std::numbers::pi;
    for (std::size_t i = 0; i < 3; ++i) {
        // The shake runs on real seconds, with each axis shifted by one radian. It goes into
        // linear and total acceleration alike, so accel stays gravity plus linear.
        const double v = kShakeMs2 * std::sin(two_pi * kShakeHz * seconds + static_cast<double>(i));
        s.linear_accel[i] += v;
        s.accel[i] += v;
        s.gyro_dps[i] += kTremorDps * std::sin(two_pi * kTremorHz * seconds + static_cast<double>(i));
    }
    return s;
}

OutputBlock Motion::encode(const MotionState& s) {
    OutputBlock block{};
    put3(block, AT_ACCEL, s.accel, ACCEL_LSB);
    put3(block, AT_MAG, s.mag, MAG_LSB);
    put3(block, AT_GYRO, s.gyro_dps, GYRO_LSB);
    // 5760 is 360 degrees in counts. A heading of 359.98 rounds to 5760 and must wrap to 0 to stay
    // in range.
    const auto heading = static_cast<std::int16_t>(static_cast<long>(std::round(s.heading_deg * EULER_LSB)) % 5760);
    put(block, AT_EULER, heading);
    put(block, AT_EULER + 2, counts(s.roll_deg, EULER_LSB));
    put(block, AT_EULER + 4, counts(s.pitch_deg, EULER_LSB));
    for (std::size_t i = 0; i < 4; ++i) put(block, AT_QUATERNION + 2 * i, counts(s.quaternion[i], QUATERNION_LSB));
    put3(block, AT_LINEAR, s.linear_accel, ACCEL_LSB);
    put3(block, AT_GRAVITY, s.gravity, ACCEL_LSB);
    // Whole degrees in a signed byte, so -5 is stored as 0xFB.
    block[AT_TEMP] = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::lround(s.temperature_c)));
    return block;
}

std::array<std::uint8_t, 4> Motion::calibLevelsAfter(std::chrono::milliseconds in_fusion) const {
    const double t = std::chrono::duration<double>(in_fusion).count();
    const double full = std::chrono::duration<double>(settings_.calibration_time).count();
    // With 4 s of calibration time, gyro is full at 1.4 s, mag at 2.4 s, accel at 3.2 s and the
    // system level last. After 2 s the levels are 1, 3, 1, 2.
    return {levelAt(t, full), levelAt(t, full * GYRO_SHARE), levelAt(t, full * ACCEL_SHARE),
            levelAt(t, full * MAG_SHARE)};
}

void Motion::writeOffsetsIfUnset(unsigned sensor) {
    // Offset words of each sensor (gyro, accel, mag) and its radius word.
    static constexpr std::array<std::array<std::size_t, 4>, 3> words{{{6, 7, 8, 8}, {0, 1, 2, 9}, {3, 4, 5, 10}}};
    const auto& w = words[sensor];
    bool unset = true;
    for (const std::size_t i : w) {
        const auto reg = static_cast<std::uint8_t>(regs::ACC_OFFSET_X_LSB + 2 * i);
        // One nonzero byte in any of the words counts as set, and then none of them is
        // overwritten.
        unset = unset && chip_->getRegister(0, reg) == 0 && chip_->getRegister(0, reg + 1) == 0;
    }
    if (!unset) return;
    for (const std::size_t i : w) {
        const auto reg = static_cast<std::uint8_t>(regs::ACC_OFFSET_X_LSB + 2 * i);
        const auto u = static_cast<std::uint16_t>(trajectory_.offsets[i]);
        chip_->setRegister(0, reg, static_cast<std::uint8_t>(u & 0xFF));
        chip_->setRegister(0, reg + 1, static_cast<std::uint8_t>(u >> 8));
    }
}

void Motion::step(double seconds) {
    const std::uint8_t mode = chip_->mode();
    const unsigned resets = chip_->resetCount();
    const unsigned power_cycles = chip_->powerCycleCount();
    // Tested for a difference, so several resets between two steps are handled as one.
    if (resets != seen_resets_ || power_cycles != seen_power_cycles_) {
        seen_resets_ = resets;
        seen_power_cycles_ = power_cycles;
        in_fusion_ = {};
        offsets_done_ = {};
    }
    // Negative on the first step after a restart, because time begins at 0 again while
    // last_step_seconds_ keeps its old value. Such a step adds no fusion time and is passed on as
    // 0.
    const double dt = seconds - last_step_seconds_;
    last_step_seconds_ = seconds;
    if (isFusion(mode) && dt > 0.0) {
        in_fusion_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dt));
    }

    const MotionState state = sampleAt(seconds);
    if (mode != regs::MODE_CONFIG && !chip_->sampleClockOn() && !still_) {
        OutputBlock block = encode(state);
        if (!isFusion(mode)) {
            const OutputBlock held = chip_->outputBlock();
            std::copy(held.begin() + AT_EULER, held.begin() + AT_TEMP, block.begin() + AT_EULER);
        }
        chip_->setOutputBlock(block);
    }

    chip_->sampleInterrupts(state.accel, state.gyro_dps, dt > 0.0 ? dt : 0.0);

    const auto levels = calibLevelsAfter(std::chrono::duration_cast<std::chrono::milliseconds>(in_fusion_));
    // Written on every step, so the step that notices a reset also takes the levels back to their
    // starting values.
    chip_->setCalibLevels(levels[0], levels[1], levels[2], levels[3]);
    for (unsigned sensor = 0; sensor < 3; ++sensor) {
        // Index 0 is the system level, hence the + 1. The done flag is set even if nothing was
        // written, so offsets zeroed later aren't refilled before the next reset or power cycle.
        if (levels[sensor + 1] == 3 && !offsets_done_[sensor]) {
            writeOffsetsIfUnset(sensor);
            offsets_done_[sensor] = true;
        }
    }
    ++samples_;
}

void Motion::run() {
    const auto start = start_time_;
    std::uint64_t tick = 0;
    std::unique_lock lock(wake_mutex_);
    while (running_) {
        // The lock is released for the update and the hook, so that a hook calling stop doesn't
        // deadlock on wake_mutex_.
        lock.unlock();
        // The mode is read afresh on each tick, so a mode switch changes the update rate without a
        // restart.
        if (tick % ticksPerUpdate(chip_->mode()) == 0) {
            step(std::chrono::duration<double>(Clock::now() - start).count());
            if (hook_) hook_();
        }
        ++tick;
        lock.lock();
        // Deadlines count from the start time, so delays don't add up. After a long stall the
        // overdue ticks run back to back until caught up.
        wake_.wait_until(lock, start + tick * TICK, [this] { return !running_; });
    }
}

}  // namespace velorin::sim
