// The moving virtual sensor: its outputs agree with each other and with the
// driver's conversions, it follows the chip's mode, and calibration rises.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <thread>

#include <velorin/bno055.hpp>

#include "sim/chip/chip.hpp"
#include "sim/chip/motion.hpp"
#include "sim/fronts/transport.hpp"

namespace {

using namespace std::chrono_literals;
using velorin::sim::Chip;
using velorin::sim::Motion;
using velorin::sim::MotionSettings;
using velorin::sim::OutputBlock;
namespace regs = velorin::sim::regs;

// Values for the OPR_MODE register. 0x0C is a fusion mode, in which Motion writes every output and
// calibrates. 0x07 gives the raw sensors only, so the fusion outputs and calibration stand still.
constexpr std::uint8_t NDOF = 0x0C;
constexpr std::uint8_t AMG = 0x07;
constexpr double G = Motion::STANDARD_GRAVITY;

// Joins two bytes, low byte first. The cast brings the sign back: 0x9C, 0xFF gives 0xFF9C, which
// is 65436 as an int and -100 as int16. There is no bounds check, so at + 1 must lie inside the
// block.
std::int16_t word(const OutputBlock& b, std::size_t at) {
    return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

// One output block in physical units: m/s² for accel, linear and gravity, µT for mag, degrees per
// second for gyro, degrees for the angles. Values keep the rounding of the registers, which is why
// the tests compare them with tolerances.
struct Decoded {
    std::array<double, 3> accel, mag, gyro, linear, gravity;
    double heading, roll, pitch;
    velorin::Quaternion quat;
    int temp;
};

// The block as the driver's units would give it (Euler in degrees, gyro dps).
Decoded decode(const OutputBlock& b) {
    // Reads three consecutive words, six bytes, and divides by the counts per unit: a raw 981 at
    // 100 counts per m/s² becomes 9.81.
    auto vec = [&b](std::size_t at, double lsb) {
        return std::array<double, 3>{word(b, at) / lsb, word(b, at + 2) / lsb, word(b, at + 4) / lsb};
    };
    Decoded d{};
    d.accel = vec(0, 100.0);
    d.mag = vec(6, 16.0);
    d.gyro = vec(12, 16.0);
    d.heading = word(b, 18) / 16.0;
    d.roll = word(b, 20) / 16.0;
    d.pitch = word(b, 22) / 16.0;
    // A unit quaternion has components from -1 to 1, and 16384 counts stand for 1.0, so both ends
    // fit a signed word.
    d.quat = {static_cast<float>(word(b, 24) / 16384.0), static_cast<float>(word(b, 26) / 16384.0),
              static_cast<float>(word(b, 28) / 16384.0), static_cast<float>(word(b, 30) / 16384.0)};
    d.linear = vec(32, 100.0);
    d.gravity = vec(38, 100.0);
    // Temperature is a single signed byte; without the cast a reading of -1 would come out as 255.
    d.temp = static_cast<std::int8_t>(b[44]);
    return d;
}

double norm(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// A world vector seen in the sensor frame of orientation q (sensor to world).
std::array<double, 3> toSensor(const velorin::Quaternion& q, const std::array<double, 3>& v) {
    const double w = q.w, x = q.x, y = q.y, z = q.z;
    // The matrix turns sensor vectors into world vectors. The loop below reads it as r[j][i], its
    // transpose, which for a unit quaternion is the inverse and so goes from world to sensor. A
    // quaternion that is not of unit length would give a wrong result.
    const double r[3][3] = {
        {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
        {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
        {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)},
    };
    std::array<double, 3> out{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out[i] += r[j][i] * v[j];
    }
    return out;
}

// Shortest distance between two angles on the circle, so both ranges in use compare well: -10 and
// 350 differ by 360, which fmod turns into 0, and 359.9 against 0.1 gives 0.2 instead of 359.8.
double angleGap(double a, double b) {
    const double d = std::fmod(std::fabs(a - b), 360.0);
    return std::min(d, 360.0 - d);
}

// Polls until the predicate holds or the limit has passed. The predicate is tried before the
// clock, so a condition that already holds returns true with no sleep. On false the caller must
// report the failure.
template <typename Pred>
bool waitFor(Pred pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Outputs agree with each other, across seeds and times.

struct Instant {
    std::uint32_t seed;
    double seconds;
};

// Each test runs once per seed and time. The state is asked for directly with stateAt, with no
// step and no thread, so the result depends on the parameters alone and not on the chip's mode.
class MotionOutputs : public ::testing::TestWithParam<Instant> {
protected:
    Decoded at() const {
        MotionSettings settings;
        settings.seed = GetParam().seed;
        Motion motion(std::make_shared<Chip>(), settings);
        // Goes through encode and decode on purpose, so the checks see what a reader of the
        // registers would see, rounding included.
        return decode(Motion::encode(motion.stateAt(GetParam().seconds)));
    }
};

TEST_P(MotionOutputs, QuaternionIsUnit) {
    const auto q = at().quat;
    // Each component is held in steps of 1/16384, about 0.00006, so rounding alone stays far below
    // the tolerance of 0.001.
    EXPECT_NEAR(std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z), 1.0, 1e-3);
}

TEST_P(MotionOutputs, EulerRegistersMatchTheDriversConversionOfTheQuaternion) {
    const Decoded d = at();
    const velorin::Vector3 e = velorin::toEulerDegrees(d.quat);
    // Angles have a step of 1/16 degree, 0.0625, so 0.1 leaves room for little more than register
    // rounding. Heading needs angleGap because the two sides may lie on either side of the wrap.
    EXPECT_NEAR(e.x, d.roll, 0.1);
    EXPECT_NEAR(e.y, d.pitch, 0.1);
    EXPECT_LT(angleGap(e.z, d.heading), 0.1) << e.z << " vs " << d.heading;
    EXPECT_GE(d.heading, 0.0);
    EXPECT_LT(d.heading, 360.0);
}

TEST_P(MotionOutputs, GravityIsGRotatedIntoTheSensorFrame) {
    const Decoded d = at();
    EXPECT_NEAR(norm(d.gravity), G, 0.03);
    // The world z axis points up and the gravity vector is +G along it, so a level sensor reads
    // about +9.81 on z.
    const auto expected = toSensor(d.quat, {0.0, 0.0, G});
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(d.gravity[i], expected[i], 0.03) << "axis " << i;
}

TEST_P(MotionOutputs, AccelIsGravityPlusASmallLinearAcceleration) {
    const Decoded d = at();
    EXPECT_LT(norm(d.linear), 0.5);
    // Three separately rounded values meet here, each with a step of 0.01. The limit of 0.021
    // allows two whole steps of combined rounding error.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(d.accel[i], d.gravity[i] + d.linear[i], 0.021) << "axis " << i;
}

TEST_P(MotionOutputs, MagnetometerSeesTheEarthFieldRotated) {
    const Decoded d = at();
    // The fixture changes only the seed, so default settings hold the same field values that
    // produced the outputs.
    const MotionSettings s;
    // The field has a north part on world x and an upward part on world z, none on y. Rotation
    // keeps its length, so the norm can be checked apart from the direction.
    const auto expected = toSensor(d.quat, {s.field_north_ut, 0.0, s.field_up_ut});
    EXPECT_NEAR(norm(d.mag), std::hypot(s.field_north_ut, s.field_up_ut), 0.1);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(d.mag[i], expected[i], 0.1) << "axis " << i;
}

TEST_P(MotionOutputs, GyroIsTheRateOfTheQuaternion) {
    MotionSettings settings;
    settings.seed = GetParam().seed;
    Motion motion(std::make_shared<Chip>(), settings);
    const double t = GetParam().seconds;
    // Central difference over 2h = 0.0002 s. It uses the unrounded states: a register step of
    // 0.00006 divided by 0.0002 would already be an error of 0.3 per second. For the instant at 0
    // s this asks for a state at -0.0001 s, so stateAt must accept slightly negative times.
    const double h = 1e-4;
    const auto q0 = motion.stateAt(t - h).quaternion;
    const auto q1 = motion.stateAt(t + h).quaternion;
    const auto q = motion.stateAt(t).quaternion;
    // Subtracting needs both quaternions to have the same sign. q and -q are the same rotation,
    // but a sign flip between the two samples would look like an enormous rate.
    std::array<double, 4> dq{};
    for (int i = 0; i < 4; ++i) dq[i] = (q1[i] - q0[i]) / (2 * h);
    // Body rate = 2 conj(q) * dq/dt (vector part), in rad/s.
    const double w = q[0], x = -q[1], y = -q[2], z = -q[3];
    // x, y and z were negated above, so these are the i, j and k parts of the plain quaternion
    // product conj(q) * dq, doubled.
    const std::array<double, 3> omega{2 * (w * dq[1] + x * dq[0] + y * dq[3] - z * dq[2]),
                                      2 * (w * dq[2] - x * dq[3] + y * dq[0] + z * dq[1]),
                                      2 * (w * dq[3] + x * dq[2] - y * dq[1] + z * dq[0])};
    const Decoded d = decode(Motion::encode(motion.stateAt(t)));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(d.gyro[i], omega[i] * 180.0 / std::numbers::pi, 0.1) << "axis " << i;
    // Without a lower bound, a sensor that stood still would pass the comparison with zeros on
    // both sides.
    EXPECT_GT(norm(d.gyro), 0.5) << "the sensor should be turning";
}

TEST_P(MotionOutputs, TemperatureIsRoomTemperature) {
    EXPECT_NEAR(at().temp, 24, 1);
}

// Seed 1 is taken at several times and other seeds at scattered ones, from the very start up to
// ten minutes, so agreement does not hang on one lucky pose.
INSTANTIATE_TEST_SUITE_P(SeedsAndTimes, MotionOutputs,
                         ::testing::Values(Instant{1, 0.0}, Instant{1, 0.37}, Instant{1, 2.5}, Instant{1, 17.0},
                                           Instant{7, 1.0}, Instant{7, 33.3}, Instant{42, 5.55},
                                           Instant{42, 120.0}, Instant{1234, 9.9}, Instant{99, 600.0}));

// ---------------------------------------------------------------------------
// The trajectory.

TEST(MotionTrajectory, SameSeedSameOutputsOtherSeedOtherOutputs) {
    // Only the seed differs between a and b. The last check needs the default seed to be something
    // other than 2.
    MotionSettings a, b;
    b.seed = 2;
    Motion m1(std::make_shared<Chip>(), a), m2(std::make_shared<Chip>(), a), m3(std::make_shared<Chip>(), b);
    EXPECT_EQ(Motion::encode(m1.stateAt(3.0)), Motion::encode(m2.stateAt(3.0)));
    EXPECT_NE(Motion::encode(m1.stateAt(3.0)), Motion::encode(m3.stateAt(3.0)));
}

TEST(MotionTrajectory, IsSmoothAndKeepsMoving) {
    Motion motion(std::make_shared<Chip>());
    double travelled = 0.0;
    for (int i = 1; i <= 1000; ++i) {
        // Ten seconds in steps of 10 ms. Heading may wrap from 360 to 0 and goes through angleGap;
        // roll and pitch are subtracted plainly, so a wrap in them would count as a jump.
        const auto a = motion.stateAt((i - 1) * 0.01);
        const auto b = motion.stateAt(i * 0.01);
        const double step = angleGap(a.heading_deg, b.heading_deg) + std::fabs(a.roll_deg - b.roll_deg) +
                            std::fabs(a.pitch_deg - b.pitch_deg);
        ASSERT_LT(step, 2.0) << "a jump at " << i * 0.01 << " s";
        travelled += step;
    }
    // The sum guards against a trajectory that is smooth because it barely moves: 50 degrees in 10
    // s is an average of 5 degrees per second over the three angles.
    EXPECT_GT(travelled, 50.0);
}

// ---------------------------------------------------------------------------
// Calibration levels.

struct CalibCase {
    std::chrono::milliseconds elapsed;
    std::array<std::uint8_t, 4> levels;  // sys, gyro, accel, mag
};

class MotionCalibration : public ::testing::TestWithParam<CalibCase> {};

TEST_P(MotionCalibration, LevelsRiseWithTimeInFusion) {
    MotionSettings settings;
    // With one second to full calibration, the elapsed milliseconds in the cases read as
    // thousandths of the whole: 360 ms is 36 percent.
    settings.calibration_time = 1000ms;
    Motion motion(std::make_shared<Chip>(), settings);
    EXPECT_EQ(motion.calibLevelsAfter(GetParam().elapsed), GetParam().levels);
}

// The cases sit just past the points where levels change. At 999 ms all three sensors are at 3
// while the system level is still 2, and 60000 ms shows that levels stop at 3.
INSTANTIATE_TEST_SUITE_P(
    OneSecondToFull, MotionCalibration,
    ::testing::Values(CalibCase{0ms, {0, 0, 0, 0}}, CalibCase{150ms, {0, 1, 0, 0}},
                      CalibCase{360ms, {1, 3, 1, 1}}, CalibCase{610ms, {1, 3, 2, 3}},
                      CalibCase{810ms, {2, 3, 3, 3}}, CalibCase{999ms, {2, 3, 3, 3}},
                      CalibCase{1000ms, {3, 3, 3, 3}}, CalibCase{60000ms, {3, 3, 3, 3}}));

// ---------------------------------------------------------------------------
// Following the chip (stepped by hand).

TEST(MotionOnChip, ConfigModeFreezesOutputsAndCalibration) {
    auto chip = std::make_shared<Chip>();
    Motion motion(chip);
    const OutputBlock before = chip->outputBlock();
    // step takes the absolute time in seconds, not a difference. Six seconds pass here in the mode
    // a new chip starts in.
    for (int i = 1; i <= 600; ++i) motion.step(i * 0.01);
    EXPECT_EQ(chip->outputBlock(), before);
    EXPECT_EQ(chip->getRegister(0, regs::CALIB_STAT), 0);
}

TEST(MotionOnChip, FusionModeWritesTheWholeBlockAndCalibrates) {
    auto chip = std::make_shared<Chip>();
    chip->setRegister(0, regs::OPR_MODE, NDOF);
    MotionSettings settings;
    settings.calibration_time = 1000ms;
    Motion motion(chip, settings);
    // 1.1 s of steps against a calibration time of 1 s leaves a margin for progress that starts
    // counting only with the first step.
    for (int i = 1; i <= 110; ++i) motion.step(i * 0.01);
    EXPECT_EQ(chip->outputBlock(), Motion::encode(motion.stateAt(1.1)));
    // CALIB_STAT packs four levels of two bits each, so 0xFF means all four are at 3.
    EXPECT_EQ(chip->getRegister(0, regs::CALIB_STAT), 0xFF);
    bool any = false;
    for (std::uint8_t r = regs::ACC_OFFSET_X_LSB; r <= regs::MAG_RADIUS_MSB; ++r) any |= chip->getRegister(0, r) != 0;
    EXPECT_TRUE(any) << "calibrated sensors have offsets";
}

TEST(MotionOnChip, NonFusionModeHoldsTheFusionOutputs) {
    auto chip = std::make_shared<Chip>();
    chip->setRegister(0, regs::OPR_MODE, NDOF);
    Motion motion(chip);
    motion.step(1.0);
    const OutputBlock fused = chip->outputBlock();
    const std::uint8_t calib = chip->getRegister(0, regs::CALIB_STAT);
    chip->setRegister(0, regs::OPR_MODE, AMG);
    motion.step(2.0);
    const OutputBlock raw = chip->outputBlock();
    const OutputBlock fresh = Motion::encode(motion.stateAt(2.0));
    // The first 18 bytes are accel, mag and gyro, six bytes each. Bytes 18 to 43 hold Euler
    // angles, quaternion, linear acceleration and gravity, and must still equal the block saved in
    // fusion mode.
    EXPECT_TRUE(std::equal(raw.begin(), raw.begin() + 18, fresh.begin())) << "raw sensors move on";
    EXPECT_TRUE(std::equal(raw.begin() + 18, raw.begin() + 44, fused.begin() + 18)) << "fusion outputs held";
    EXPECT_EQ(chip->getRegister(0, regs::CALIB_STAT), calib) << "no calibration progress outside fusion";
}

TEST(MotionOnChip, EveryModeIsFollowedWithoutTrouble) {
    auto chip = std::make_shared<Chip>();
    Motion motion(chip);
    double t = 0.0;
    // Runs through all sixteen values of a four-bit mode, five steps each, with time moving on
    // across modes. The count of 80 shows that a step counts as a sample even where outputs are
    // frozen.
    for (std::uint8_t mode = 0; mode <= 0x0F; ++mode) {
        chip->setRegister(0, regs::OPR_MODE, mode);
        for (int i = 0; i < 5; ++i) motion.step(t += 0.01);
    }
    EXPECT_EQ(motion.samples(), 16u * 5u);
}

TEST(MotionOnChip, ResetStartsCalibrationOver) {
    auto chip = std::make_shared<Chip>();
    // With no boot time the chip is back at once after the reset below, so the next step needs no
    // waiting.
    chip->setBootTime(0ms);
    chip->setRegister(0, regs::OPR_MODE, NDOF);
    MotionSettings settings;
    settings.calibration_time = 500ms;
    Motion motion(chip, settings);
    for (int i = 1; i <= 60; ++i) motion.step(i * 0.01);
    ASSERT_EQ(chip->getRegister(0, regs::CALIB_STAT), 0xFF);
    const std::uint8_t reset = regs::SYS_TRIGGER_RST_SYS;
    ASSERT_TRUE(chip->write(regs::SYS_TRIGGER, &reset, 1));
    // The reset leaves the chip in CONFIG mode. Fusion is switched on again so that a level of 0
    // shows calibration starting over, not merely standing still; 10 ms later is far too early for
    // a level out of 500 ms.
    chip->setRegister(0, regs::OPR_MODE, NDOF);
    motion.step(0.61);
    EXPECT_EQ(chip->getRegister(0, regs::CALIB_STAT), 0);
}

TEST(MotionOnChip, OffsetsAlreadyGivenAreKept) {
    auto chip = std::make_shared<Chip>();
    chip->setRegister(0, regs::OPR_MODE, NDOF);
    // Each register gets its own address as its value, so an overwritten or exchanged byte shows
    // up in the comparison at the end.
    for (std::uint8_t r = regs::ACC_OFFSET_X_LSB; r <= regs::MAG_RADIUS_MSB; ++r) chip->setRegister(0, r, r);
    MotionSettings settings;
    settings.calibration_time = 100ms;
    Motion motion(chip, settings);
    for (int i = 1; i <= 20; ++i) motion.step(i * 0.01);
    // Full calibration must be reached first, otherwise the offsets would be unchanged simply
    // because the moment for writing them had not come.
    ASSERT_EQ(chip->getRegister(0, regs::CALIB_STAT), 0xFF);
    for (std::uint8_t r = regs::ACC_OFFSET_X_LSB; r <= regs::MAG_RADIUS_MSB; ++r) EXPECT_EQ(chip->getRegister(0, r), r);
}

// ---------------------------------------------------------------------------
// The thread, and the driver reading a moving chip.

TEST(MotionThread, UpdatesUntilStoppedAndCallsTheHook) {
    auto chip = std::make_shared<Chip>();
    chip->setRegister(0, regs::OPR_MODE, NDOF);
    MotionSettings settings;
    settings.calibration_time = 200ms;
    Motion motion(chip, settings);
    // Atomic because the hook runs on the motion thread while the test reads the count from its
    // own.
    std::atomic<int> hooks{0};
    motion.setSampleHook([&hooks] { ++hooks; });
    ASSERT_TRUE(motion.start());
    // A second start while the thread runs is refused, and the running thread carries on.
    EXPECT_FALSE(motion.start());
    EXPECT_TRUE(waitFor([&] { return chip->getRegister(0, regs::CALIB_STAT) == 0xFF; }));
    const OutputBlock a = chip->outputBlock();
    EXPECT_TRUE(waitFor([&] { return chip->outputBlock() != a; }));
    motion.stop();
    EXPECT_FALSE(motion.running());
    // Both counts are compared only after stop, when neither moves any more; the hook must have
    // run exactly once per sample.
    const auto samples = motion.samples();
    EXPECT_GT(samples, 0u);
    EXPECT_EQ(static_cast<std::uint64_t>(hooks.load()), samples);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(motion.samples(), samples) << "no update after stop";
}

TEST(MotionThread, DriverReadingsAgreeWithEachOther) {
    auto chip = std::make_shared<Chip>();
    chip->setBootTime(5ms);
    Motion motion(chip);
    ASSERT_TRUE(motion.start());
    velorin::BNO055 imu(std::make_unique<velorin::sim::SimTransport>(chip));
    imu.setLogger([](velorin::LogLevel, std::string_view) {});
    ASSERT_TRUE(imu.begin(velorin::OpMode::NDOF));
    // Gives the motion thread time to write fusion outputs in the new mode before the first
    // reading.
    std::this_thread::sleep_for(30ms);
    for (int i = 0; i < 5; ++i) {
        // The motion thread keeps writing during these reads. Quaternion and Euler angles agree
        // within 0.1 degree only if one reading takes both from the same sample. The driver's
        // angles are in radians here, hence the conversion.
        const auto data = imu.getAllDataNoexcept();
        ASSERT_TRUE(data.has_value());
        const velorin::Vector3 e = velorin::toEulerDegrees(data->quat);
        EXPECT_NEAR(e.x, data->euler.x * 180.0 / std::numbers::pi, 0.1);
        EXPECT_NEAR(e.y, data->euler.y * 180.0 / std::numbers::pi, 0.1);
        EXPECT_LT(angleGap(e.z, data->euler.z * 180.0 / std::numbers::pi), 0.1);
        const std::array<double, 3> g{data->gravity.x, data->gravity.y, data->gravity.z};
        EXPECT_NEAR(norm(g), G, 0.03);
        std::this_thread::sleep_for(20ms);
    }
}

}  // namespace
