// Measurement reads: decoding, record placement, failure forms, Euler degrees.
#include "support/driver_access.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace velorin::test {
namespace {

// Each test gets its own simulated chip and device on the injected-transport bus. SetUp puts NDOF
// straight into the chip's mode register rather than calling setMode, so the tests start with live
// outputs and no mode switch by the driver.
class Reads : public ::testing::Test {
protected:
    // The chip runs in NDOF: its outputs read zero in CONFIG.
    void SetUp() override { chip().setRegister(0, reg::OPR_MODE, static_cast<std::uint8_t>(OpMode::NDOF)); }
    // Owns both the driver and the simulated chip. device() and chip() hand out references into
    // it, so they must not outlive the test.
    DeviceOnBus bus{BusKind::Transport};
    BNO055& device() { return bus.device(); }
    sim::Chip& chip() { return bus.chip(); }
};

// One reading's decode: counts written to the chip, the float expected in
// each component (exact single-precision products).
struct DecodeCase {
    // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
    // digits and underscores, as GoogleTest requires.
    const char* name;
    sim::Output output;
    std::int16_t a, b, c;                   // register order
    std::function<std::optional<Vector3>(BNO055&)> read;
    float x, y, z;
};

// The expected values repeat the single-precision multiplication instead of giving rounded
// decimals. 5760 angle counts times 0.0010908308 is 6.2831855, a full turn in radians, so one
// count is 1/16 degree. Magnetometer counts scale by 1/16: 16 gives 1.0 and -32768 gives -2048.
const DecodeCase kDecodeCases[] = {
    {"Accel981", sim::Output::Accel, 981, -1, 0, [](BNO055& d) { return d.getAccelerometerNoexcept(); },
     981.0f * 0.01f, -0.01f, 0.0f},
    {"AccelExtremes", sim::Output::Accel, -32768, 32767, 1, [](BNO055& d) { return d.getAccelerometerNoexcept(); },
     -32768.0f * 0.01f, 32767.0f * 0.01f, 0.01f},
    {"Mag", sim::Output::Mag, 16, -32768, 8, [](BNO055& d) { return d.getMagnetometerNoexcept(); }, 1.0f, -2048.0f,
     0.5f},
    {"Gyro", sim::Output::Gyro, 16, -16, 5760, [](BNO055& d) { return d.getGyroscopeNoexcept(); },
     16.0f * 0.0010908308f, -16.0f * 0.0010908308f, 5760.0f * 0.0010908308f},
    // Euler registers hold heading, roll, pitch; x is roll, y pitch, z heading.
    {"EulerOrder", sim::Output::Euler, 5760, 160, -320, [](BNO055& d) { return d.getEulerAnglesNoexcept(); },
     160.0f * 0.0010908308f, -320.0f * 0.0010908308f, 6.2831855f},
    {"LinearAccel", sim::Output::LinearAccel, -100, 50, 7, [](BNO055& d) { return d.getLinearAccelerationNoexcept(); },
     -1.0f, 0.5f, 7.0f * 0.01f},
    {"Gravity", sim::Output::Gravity, 0, 0, 981, [](BNO055& d) { return d.getGravityNoexcept(); }, 0.0f, 0.0f,
     9.8099995f},
};

// Reads already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class Decoding : public Reads, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(Decoding, CountsBecomeSinglePrecisionProducts) {
    const DecodeCase& c = GetParam();
    // The counts go in by register order and the result is checked by component. For EulerOrder, a
    // = 5760 must therefore come back in z, b = 160 in x and c = -320 in y.
    chip().setVector(c.output, c.a, c.b, c.c);
    const auto v = c.read(device());
    // Must be an ASSERT: the lines below dereference the optional. They use EXPECT_EQ and not
    // EXPECT_FLOAT_EQ, which would let a result a few float steps off pass.
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->x, c.x);
    EXPECT_EQ(v->y, c.y);
    EXPECT_EQ(v->z, c.z);
}

INSTANTIATE_TEST_SUITE_P(Readings, Decoding, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 0.01f lies slightly below one hundredth, so 981 * 0.01f rounds to 9.8099995f, one float step
// below 9.81f. Dividing by 100 would give 9.81f, so this pins the multiplication.
TEST_F(Reads, Accel981IsNot981Hundredths) {
    chip().setVector(sim::Output::Accel, 981, 0, 0);
    EXPECT_EQ(device().getAccelerometer().x, 9.8099995f);
}

TEST_F(Reads, QuaternionAndTemperature) {
    // One count is 1/16384, a power of two, so every expected value is exact: 16384 gives 1.0 and
    // -8192 gives -0.5.
    chip().setQuaternion(16384, 0, -8192, 1);
    const auto q = device().getQuaternion();
    EXPECT_EQ(q.w, 1.0f);
    EXPECT_EQ(q.x, 0.0f);
    EXPECT_EQ(q.y, -0.5f);
    EXPECT_EQ(q.z, 1.0f / 16384.0f);
    // The temperature byte is signed with one degree per count: 0xE7 is 231, read as 231 - 256 =
    // -25. Bytes above 0x7F need the cast because braces reject a narrowing conversion. The first
    // entry spells out the pair type so that the others can be bare braces.
    for (auto [byte, celsius] : {std::pair<std::int8_t, int>{static_cast<std::int8_t>(0xE7), -25}, {0x19, 25},
                                 {static_cast<std::int8_t>(0x80), -128}, {0x7F, 127}}) {
        chip().setTemperature(byte);
        EXPECT_EQ(device().getTemperature(), celsius);
    }
}

TEST_F(Reads, AllDataTakesEveryFieldFromItsPlaceInTheBlock) {
    sim::OutputBlock block{};
    // Byte i holds i + 1, so no two positions look alike and a field taken from the wrong offset
    // gives a different number. accel.x, for example, is 0x01 | 0x02 << 8 = 0x0201 = 513 counts,
    // or 5.13.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i + 1);
    chip().setOutputBlock(block);
    const auto all = device().getAllDataNoexcept();
    ASSERT_TRUE(all.has_value());
    // Rebuilds a field independently of the driver: low byte first, then the cast to 16 signed
    // bits, then the scale. Here i is a byte offset, so neighbouring axes are 2 apart.
    auto at = [&](std::size_t i, float f) {
        return static_cast<float>(static_cast<std::int16_t>(block[i] | (block[i + 1] << 8))) * f;
    };
    constexpr float kAngle = 0.0010908308f;
    EXPECT_EQ(all->accel.x, at(0, 0.01f));
    EXPECT_EQ(all->accel.z, at(4, 0.01f));
    EXPECT_EQ(all->mag.x, at(6, 0.0625f));
    EXPECT_EQ(all->gyro.y, at(14, kAngle));
    EXPECT_EQ(all->euler.z, at(18, kAngle));  // heading
    EXPECT_EQ(all->euler.x, at(20, kAngle));  // roll
    EXPECT_EQ(all->euler.y, at(22, kAngle));  // pitch
    EXPECT_EQ(all->quat.w, at(24, 1.0f / 16384));
    EXPECT_EQ(all->quat.z, at(30, 1.0f / 16384));
    EXPECT_EQ(all->linear_accel.x, at(32, 0.01f));
    EXPECT_EQ(all->gravity.z, at(42, 0.01f));
    // Temperature is the single byte at offset 44, after 22 two-byte fields, and so holds 44 + 1.
    EXPECT_EQ(all->temp, 45);

    // The chip's outputs have not changed since the full read, so this shorter burst must decode
    // to the very same floats.
    const auto raw = device().getRawSensorDataNoexcept();
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->accel.y, all->accel.y);
    EXPECT_EQ(raw->mag.z, all->mag.z);
    EXPECT_EQ(raw->gyro.x, all->gyro.x);
}

TEST_F(Reads, EachReadingIsOneTransaction) {
    // The checks below use absolute log positions, so earlier traffic must be gone.
    chip().clearLog();
    device().getAllDataNoexcept();
    device().getRawSensorDataNoexcept();
    device().getQuaternionNoexcept();
    const auto log = chip().log();
    ASSERT_EQ(log.size(), 3u);
    // 45 bytes are six three-axis vectors and one four-part quaternion, 22 values of 2 bytes, plus
    // one temperature byte. The raw burst's 18 bytes are three vectors. Splitting a reading into
    // several transfers would raise the entry count and could mix samples taken at different
    // times.
    EXPECT_EQ(log[0].bytes.size(), 45u);
    EXPECT_EQ(log[1].bytes.size(), 18u);
    EXPECT_EQ(log[2].reg, reg::QUA_DATA_W_LSB);
    EXPECT_EQ(log[2].bytes.size(), 8u);
}

TEST_F(Reads, FailedReadGivesNoDataInEveryForm) {
    // Non-zero counts, so that the zeros expected below can only be the default and not a reading
    // that got through.
    chip().setVector(sim::Output::Accel, 981, 981, 981);
    chip().setPresent(false);
    EXPECT_FALSE(device().getAccelerometerNoexcept().has_value());
    const Vector3 zero = device().getAccelerometerOrDefault();
    EXPECT_EQ(zero.x, 0.0f);
    EXPECT_EQ(zero.y, 0.0f);
    EXPECT_EQ(zero.z, 0.0f);
    // The fallback is the identity rotation, w = 1. Four zeros would have no length and describe
    // no rotation.
    const Quaternion q = device().getQuaternionOrDefault();
    EXPECT_EQ(q.w, 1.0f);
    EXPECT_EQ(q.x, 0.0f);
    EXPECT_FALSE(device().getAllDataNoexcept().has_value());
    EXPECT_FALSE(device().getRawSensorDataNoexcept().has_value());

    struct Thrower {
        const char* message;
        std::function<void(BNO055&)> call;
    };
    // Pairs each throwing getter with its exact message, so a getter that reports another
    // reading's text fails too.
    const Thrower throwers[] = {
        {"Failed to read accelerometer data", [](BNO055& d) { d.getAccelerometer(); }},
        {"Failed to read magnetometer data", [](BNO055& d) { d.getMagnetometer(); }},
        {"Failed to read gyroscope data", [](BNO055& d) { d.getGyroscope(); }},
        {"Failed to read euler angles", [](BNO055& d) { d.getEulerAngles(); }},
        {"Failed to read linear acceleration data", [](BNO055& d) { d.getLinearAcceleration(); }},
        {"Failed to read gravity data", [](BNO055& d) { d.getGravity(); }},
        {"Failed to read quaternion data", [](BNO055& d) { d.getQuaternion(); }},
        {"Failed to burst-read raw sensor data", [](BNO055& d) { d.getRawSensorData(); }},
    };
    for (const Thrower& t : throwers) {
        // EXPECT_THROW would check the type but not the text. ADD_FAILURE does not leave the loop,
        // so one getter that fails to throw does not hide the rest.
        try {
            t.call(device());
            ADD_FAILURE() << "no exception for " << t.message;
        } catch (const IMUError& e) {
            EXPECT_STREQ(e.what(), t.message);
        }
    }
}

TEST_F(Reads, TemperatureFailureFormsAfterRecovery) {
    chip().setTemperature(25);
    chip().setPresent(false);
    // The chip holds 25, so 0 is the fallback. Since 0 is also a possible temperature, a caller of
    // this form cannot tell failure from a real 0 degrees.
    EXPECT_EQ(device().getTemperatureOrDefault(), 0);
    EXPECT_THROW(device().getTemperature(), IMUError);
    // This line belongs to the single-register path, which retries and tries a recovery before
    // giving up. The burst path logs a dropped frame instead.
    EXPECT_TRUE(bus.log().contains(LogLevel::Error, "I2C/UART read failed permanently"));
}

// --- toEulerDegrees -------------------------------------------------------

struct EulerCase {
    const char* name;
    Quaternion q;
    float roll, pitch, yaw;
    float tolerance;  // 0: exact
};

// Sines and cosines of half the rotation angle: 45 for a 90 degree turn, 15 for 30. These are
// initialised at run time in order of definition, so they must stay above kEulerCases, which
// copies them.
const float kS45 = std::sin(static_cast<float>(M_PI) / 4.0f);
const float kC45 = std::cos(static_cast<float>(M_PI) / 4.0f);
const float kS15 = std::sin(static_cast<float>(M_PI) / 12.0f);
const float kC15 = std::cos(static_cast<float>(M_PI) / 12.0f);

// Yaw is reported from 0 upwards, so -90 becomes 270. The clamped cases have length squared 2: for
// {1, 0, 1, 0} the pitch sine 2(wy - xz) is 2, outside what asin accepts, and must be held at 1
// for 90 degrees. Their 180s agree with atan2(0, 1 - 2 * 1).
const EulerCase kEulerCases[] = {
    {"Identity", {1, 0, 0, 0}, 0, 0, 0, 0},
    {"YawMinus90WrapsTo270", {kC45, 0, 0, -kS45}, 0, 0, 270, 1e-3f},
    {"YawMinus30WrapsTo330", {kC15, 0, 0, -kS15}, 0, 0, 330, 1e-3f},
    {"Pitch30", {kC15, 0, kS15, 0}, 0, 30, 0, 1e-3f},
    {"PitchClampedAtPlus90", {1, 0, 1, 0}, 180, 90, 180, 0},
    {"PitchClampedAtMinus90", {1, 0, -1, 0}, 180, -90, 180, 0},
    {"Roll90", {kC45, kS45, 0, 0}, 90, 0, 0, 1e-3f},
};

class EulerDegrees : public ::testing::TestWithParam<EulerCase> {};

TEST_P(EulerDegrees, Converts) {
    const EulerCase& c = GetParam();
    const Vector3 e = toEulerDegrees(c.q);
    // The exact cases need EXPECT_EQ. The others pass through rounded sines and cosines and get
    // 1e-3 degrees of room.
    if (c.tolerance == 0) {
        EXPECT_EQ(e.x, c.roll);
        EXPECT_EQ(e.y, c.pitch);
        EXPECT_EQ(e.z, c.yaw);
    } else {
        EXPECT_NEAR(e.x, c.roll, c.tolerance);
        EXPECT_NEAR(e.y, c.pitch, c.tolerance);
        EXPECT_NEAR(e.z, c.yaw, c.tolerance);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, EulerDegrees, ::testing::ValuesIn(kEulerCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Exactly 90 degrees about y in single precision: w and y are equal, so the
// rotation is exactly vertical, although the quaternion's length squared is
// 0.99999994 and its pitch sine comes out just below 1.
TEST(EulerDegreesEdges, AUnitQuaternionAtVerticalGivesExactly90) {
    const Quaternion q{0.70710677f, 0, 0.70710677f, 0};
    // Pins the premise of the test. A plain asin of 0.99999994 gives about 89.98 degrees, so the
    // exact 90 below requires vertical pitch to be recognised in some other way.
    ASSERT_EQ(2.0f * (q.w * q.y - q.x * q.z), 0.99999994f);
    const Vector3 e = toEulerDegrees(q);
    EXPECT_EQ(e.x, 0.0f);
    EXPECT_EQ(e.y, 90.0f);
    EXPECT_EQ(e.z, 0.0f);
}

// --- toEulerDegrees against a rotation-matrix reference -------------------

using Matrix = std::array<std::array<double, 3>, 3>;
constexpr double kRad = std::numbers::pi / 180.0;

Matrix multiply(const Matrix& a, const Matrix& b) {
    // Must start zeroed, because the loop accumulates into it. With column vectors, the product
    // applies b first and a second.
    Matrix m{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) m[i][j] += a[i][k] * b[k][j];
    return m;
}

// The rotation of a quaternion of any length, in double precision.
Matrix rotationOf(const Quaternion& q) {
    // Casting one factor makes each product double, which keeps single-precision error out of the
    // reference. Chip rounding leaves the length slightly off 1, hence the division. An all-zero
    // quaternion would give NaN here.
    const double n = std::sqrt(double(q.w) * q.w + double(q.x) * q.x + double(q.y) * q.y + double(q.z) * q.z);
    const double w = q.w / n, x = q.x / n, y = q.y / n, z = q.z / n;
    return {{{1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)},
             {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)},
             {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)}}};
}

// Yaw about z, then pitch about y, then roll about x, in degrees.
Matrix rotationOf(const Vector3& euler) {
    const double r = euler.x * kRad, p = euler.y * kRad, y = euler.z * kRad;
    const Matrix rz{{{std::cos(y), -std::sin(y), 0}, {std::sin(y), std::cos(y), 0}, {0, 0, 1}}};
    const Matrix ry{{{std::cos(p), 0, std::sin(p)}, {0, 1, 0}, {-std::sin(p), 0, std::cos(p)}}};
    const Matrix rx{{{1, 0, 0}, {0, std::cos(r), -std::sin(r)}, {0, std::sin(r), std::cos(r)}}};
    // The order matters: a vector is rolled first, then pitched, then yawed. quaternionOf builds
    // its quaternion by the same convention, and the comparisons hold only while both agree.
    return multiply(rz, multiply(ry, rx));
}

// Angle in degrees of the rotation that takes one to the other:
// |A - B| (Frobenius) = 2 sqrt(2) sin(angle / 2).
double rotationErrorDegrees(const Matrix& a, const Matrix& b) {
    double sum = 0;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) sum += (a[i][j] - b[i][j]) * (a[i][j] - b[i][j]);
    // Rotations 90 degrees apart differ by 2 in this norm: 2 / (2 sqrt 2) = 0.7071, whose asin is
    // 45, doubled to 90. The min keeps rounding from pushing the asin argument past 1 near 180
    // degrees. It also turns a NaN difference into 1, so NaN angles show up as an error of 180.
    return 2.0 * std::asin(std::min(1.0, std::sqrt(sum) / (2.0 * std::sqrt(2.0)))) / kRad;
}

// The quaternion of roll, pitch and yaw in degrees.
std::array<double, 4> quaternionOf(double roll, double pitch, double yaw) {
    // A quaternion carries half the rotation angle. Roll 0, pitch 90, yaw 0 gives cp = sp = 0.7071
    // and so {0.7071, 0, 0.7071, 0}, the vertical case.
    const double cr = std::cos(roll * kRad / 2), sr = std::sin(roll * kRad / 2);
    const double cp = std::cos(pitch * kRad / 2), sp = std::sin(pitch * kRad / 2);
    const double cy = std::cos(yaw * kRad / 2), sy = std::sin(yaw * kRad / 2);
    return {cr * cp * cy + sr * sp * sy, sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy,
            cr * cp * sy - sr * sp * cy};
}

// As the chip delivers it: each component rounded to 2^-14 steps.
Quaternion chipRounded(const std::array<double, 4>& q) {
    // 0.70710678 * 16384 is 11585.24, which rounds to 11585 and comes back as 0.70709229. A float
    // holds such steps exactly, so the cast adds no further error.
    auto round14 = [](double v) { return static_cast<float>(std::nearbyint(v * 16384.0) / 16384.0); };
    return {round14(q[0]), round14(q[1]), round14(q[2]), round14(q[3])};
}

// The angles describe the quaternion's rotation and lie in their ranges.
void expectDescribes(const Quaternion& q, double max_error_degrees = 0.2) {
    // The check compares rotations, not angles, because angles are not unique at vertical pitch.
    // At +90 only roll minus yaw matters, so roll 40, yaw 30 and roll 10, yaw 0 are the same
    // rotation.
    const Vector3 e = toEulerDegrees(q);
    EXPECT_LE(rotationErrorDegrees(rotationOf(q), rotationOf(e)), max_error_degrees)
        << "q " << q.w << " " << q.x << " " << q.y << " " << q.z << " -> roll " << e.x << " pitch " << e.y
        << " yaw " << e.z;
    // Written as plain comparisons, which are false for NaN, so a NaN angle fails the range checks
    // as well.
    EXPECT_TRUE(e.x >= -180.0f && e.x <= 180.0f) << e.x;
    EXPECT_TRUE(e.y >= -90.0f && e.y <= 90.0f) << e.y;
    // 360 itself arises where a tiny negative yaw has 360 added in single precision.
    EXPECT_TRUE(e.z >= 0.0f && e.z <= 360.0f) << e.z;
}

TEST(EulerDegreesRotation, AtAndNearVerticalPitchTheAnglesDescribeTheRotation) {
    const double pitches[] = {90, 89.99, 89.9, 89.5, 89, 88, 85, -85, -88, -89, -89.5, -89.9, -89.99, -90};
    const double roll_yaw[][2] = {{0, 0}, {40, 30}, {-170, 120}, {179, -179}, {90, -90}, {-45, 200}, {10, 10}};
    for (const double pitch : pitches) {
        for (const auto& ry : roll_yaw) {
            SCOPED_TRACE(::testing::Message() << "roll " << ry[0] << " pitch " << pitch << " yaw " << ry[1]);
            const auto q = quaternionOf(ry[0], pitch, ry[1]);
            // Both forms are needed: the rounded one has a length slightly off 1, while the float
            // one comes much closer to exact vertical.
            expectDescribes(chipRounded(q));
            expectDescribes(Quaternion{float(q[0]), float(q[1]), float(q[2]), float(q[3])});
        }
    }
}

TEST(EulerDegreesRotation, AnyChipRoundedRotationIsDescribedWithin0Point2Degrees) {
    // The fixed seed makes a failure repeatable with the same standard library. The distributions'
    // algorithms are left to the library, so another one may draw other values.
    std::mt19937 rng(2024);
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int i = 0; i < 4000; ++i) {
        // Uniform over all rotations...
        std::array<double, 4> q{normal(rng), normal(rng), normal(rng), normal(rng)};
        const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        for (double& c : q) c /= n;
        expectDescribes(chipRounded(q));
        // ...and crowded next to vertical, down to 1e-4 degrees from it.
        const double from_vertical = std::pow(10.0, -4.0 + 5.0 * (uniform(rng) + 1.0) / 2.0);
        // The exponent runs from -4 to 1, so the distance from vertical runs from 0.0001 to 10
        // degrees and small distances come up as often as large ones. The other draw picks the
        // sign, which covers both poles.
        const double pitch = (uniform(rng) < 0 ? -1 : 1) * (90.0 - from_vertical);
        expectDescribes(chipRounded(quaternionOf(180 * uniform(rng), pitch, 180 * uniform(rng))));
        // Stops at the first failing sample instead of printing thousands.
        if (::testing::Test::HasFailure()) break;
    }
}

// Away from vertical, the angles are the ones the rotation was made of.
TEST(EulerDegreesRotation, AwayFromVerticalTheAnglesAreTheOnesTheRotationWasMadeOf) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> angle(-179.0, 179.0);
    std::uniform_real_distribution<double> pitch(-80.0, 80.0);
    // Compares modulo a full turn: a yaw of -30 comes back as 330, and remainder(360, 360) is 0.
    auto difference = [](double a, double b) { return std::fabs(std::remainder(a - b, 360.0)); };
    for (int i = 0; i < 2000; ++i) {
        const double r = angle(rng), p = pitch(rng), y = angle(rng);
        const auto q = quaternionOf(r, p, y);
        // Uses unrounded components because the 1e-3 bound is tighter than the chip's steps: half
        // a step, 2^-15, in z already shifts a small yaw by about 0.0035 degrees.
        const Vector3 e = toEulerDegrees(Quaternion{float(q[0]), float(q[1]), float(q[2]), float(q[3])});
        EXPECT_LT(difference(e.x, r), 1e-3) << r << " " << p << " " << y;
        EXPECT_LT(difference(e.y, p), 1e-3) << r << " " << p << " " << y;
        EXPECT_LT(difference(e.z, y), 1e-3) << r << " " << p << " " << y;
        if (::testing::Test::HasFailure()) break;
    }
}

TEST(EulerDegreesEdges, NegativeZeroYawStaysAndTinyNegativeYawBecomes360) {
    const Vector3 neg_zero = toEulerDegrees(Quaternion{1, 0, -0.0f, -0.0f});
    EXPECT_EQ(neg_zero.z, 0.0f);
    // The EXPECT_EQ above cannot see the sign, since -0.0f == 0.0f. Only signbit shows that
    // negative zero was not treated as a negative yaw and moved to 360.
    EXPECT_TRUE(std::signbit(neg_zero.z));
    // The yaw is about -1e-8 degrees. Floats just below 360 are about 3e-5 apart, so adding 360
    // rounds to exactly 360.
    const Vector3 tiny = toEulerDegrees(Quaternion{1, 0, 0, -1e-10f});
    EXPECT_EQ(tiny.z, 360.0f);
}

TEST(EulerDegreesEdges, NanPropagates) {
    // NaN makes every comparison false, so a clamp or a vertical check could quietly turn it into
    // an ordinary angle. All three results must stay NaN.
    const Vector3 e = toEulerDegrees(Quaternion{std::numeric_limits<float>::quiet_NaN(), 0, 0, 0});
    EXPECT_TRUE(std::isnan(e.x));
    EXPECT_TRUE(std::isnan(e.y));
    EXPECT_TRUE(std::isnan(e.z));
}

}  // namespace
}  // namespace velorin::test
