// Decoding of register blocks into records, without a bus: known bytes in,
// values out (byte order, sign, scale, and where each output sits).
#include <velorin/bno055.hpp>

#include "driver/decode.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace velorin::test {
namespace {

using OutputBlock = std::array<std::uint8_t, reg::OUTPUT_BLOCK_LEN>;

// Radians per degree. The gyro and Euler rows are written in degrees and multiplied by this,
// because the records hold radians.
constexpr double kDegree = std::numbers::pi / 180.0;

// Every value of a record, named, in one list.
std::vector<std::pair<std::string, double>> fields(const BNO055::AllData& d) {
    std::vector<std::pair<std::string, double>> out;
    // Each name plus its axis suffix has to match a BlockCase::field string. If one does not
    // match, the value that moved lands in the zero check of the test and fails there.
    const std::pair<const char*, const Vector3*> vectors[] = {{"accel", &d.accel},
                                                              {"mag", &d.mag},
                                                              {"gyro", &d.gyro},
                                                              {"euler", &d.euler},
                                                              {"linear_accel", &d.linear_accel},
                                                              {"gravity", &d.gravity}};
    for (const auto& [name, v] : vectors) {
        out.emplace_back(std::string(name) + "_x", v->x);
        out.emplace_back(std::string(name) + "_y", v->y);
        out.emplace_back(std::string(name) + "_z", v->z);
    }
    out.emplace_back("quat_w", d.quat.w);
    out.emplace_back("quat_x", d.quat.x);
    out.emplace_back("quat_y", d.quat.y);
    out.emplace_back("quat_z", d.quat.z);
    out.emplace_back("temp", d.temp);
    return out;
}

// Two bytes at one place of an otherwise zero output block, and the one value
// of the record they set, in the record's units.
struct BlockCase {
    // A name as fields() spells it. It also becomes the test's name suffix, so it has to be unique
    // and made of letters, digits and underscores.
    const char* field;
    std::size_t at;  // of the low byte, from ACC_DATA_X_LSB
    std::uint8_t lsb, msb;
    double expected;
};

// Offsets 0 to 42 in steps of two cover all 22 words; the temperature byte at 44 has its own test.
// To derive a row, join the bytes high first and divide by the scale: euler_z is 0x1680 = 5760
// counts, and 5760 / 16 = 360 degrees.
const BlockCase kBlockCases[] = {
    {"accel_x", 0, 0xD5, 0x03, 9.81},               // 981 counts, 100 per m/s²
    {"accel_y", 2, 0x2B, 0xFC, -9.81},              // -981: two's complement
    {"accel_z", 4, 0x00, 0x80, -327.68},            // the most negative count
    {"mag_x", 6, 0x10, 0x00, 1.0},                  // 16 per µT
    {"mag_y", 8, 0x00, 0x01, 16.0},                 // the high byte: 256 counts
    {"mag_z", 10, 0xFF, 0x7F, 2047.9375},           // the most positive count
    {"gyro_x", 12, 0xF0, 0xFF, -kDegree},           // 16 per degree/s, in rad/s
    {"gyro_y", 14, 0x00, 0x01, 16.0 * kDegree},
    {"gyro_z", 16, 0x10, 0x00, kDegree},
    {"euler_z", 18, 0x80, 0x16, 360.0 * kDegree},   // heading comes first in the registers
    {"euler_x", 20, 0xF0, 0xFF, -kDegree},          // then roll
    {"euler_y", 22, 0xA0, 0x05, 90.0 * kDegree},    // then pitch
    {"quat_w", 24, 0x00, 0x40, 1.0},                // 2^14 per unit
    {"quat_x", 26, 0x00, 0xC0, -1.0},
    {"quat_y", 28, 0x01, 0x00, 1.0 / 16384.0},
    {"quat_z", 30, 0x00, 0x20, 0.5},
    {"linear_accel_x", 32, 0x64, 0x00, 1.0},
    {"linear_accel_y", 34, 0x9C, 0xFF, -1.0},
    {"linear_accel_z", 36, 0x00, 0x01, 2.56},
    {"gravity_x", 38, 0xD5, 0x03, 9.81},
    {"gravity_y", 40, 0x01, 0x80, -327.67},
    {"gravity_z", 42, 0x2B, 0xFC, -9.81},
};

// GoogleTest finds this by argument-dependent lookup and prints the field name in failures instead
// of the raw bytes of the struct.
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.field; }

class DecodeOutputBlock : public ::testing::TestWithParam<BlockCase> {};

// One word is set per case and all outputs are inspected, so a wrong offset shows up twice: the
// expected value stays zero and another one moves.
TEST_P(DecodeOutputBlock, SetsItsValueAndNoOther) {
    const BlockCase& c = GetParam();
    OutputBlock block{};
    block[c.at] = c.lsb;
    block[c.at + 1] = c.msb;
    for (const auto& [name, value] : fields(decodeAllData(block))) {
        if (name == c.field) {
            // The tolerance is relative above 1 and absolute below it: about 3.3e-4 for -327.68,
            // but 1e-6 for quat_y, whose expected value is about 6.1e-5.
            EXPECT_NEAR(value, c.expected, 1e-6 * std::max(1.0, std::abs(c.expected))) << name;
        } else {
            // Exact comparison works here because a zero count stays zero under any finite scale.
            EXPECT_EQ(value, 0.0) << name << " moved";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, DecodeOutputBlock, ::testing::ValuesIn(kBlockCases),
                         [](const ::testing::TestParamInfo<BlockCase>& info) { return std::string(info.param.field); });

TEST(DecodeTemperature, IsTheSignedByteInWholeDegrees) {
    // Bytes from 0x80 up are negative: 0xE7 is 231, and 231 - 256 = -25.
    const std::pair<std::uint8_t, int> cases[] = {{0x19, 25}, {0x7F, 127}, {0x80, -128}, {0xE7, -25}, {0xFF, -1}};
    for (const auto& [byte, celsius] : cases) {
        OutputBlock block{};
        block[44] = byte;
        EXPECT_EQ(decodeAllData(block).temp, celsius) << "byte " << int{byte};
    }
}

TEST(DecodeCalibrationStatus, TwoBitsPerLevelFromTheTop) {
    struct Case {
        std::uint8_t calib_stat;
        std::uint8_t sys, gyro, accel, mag;
    };
    // The first case gives each sensor a different level, so swapped fields cannot cancel out; the
    // next four fill one pair of bits at a time to show leaks into a neighbour.
    const Case cases[] = {{0b11'10'01'00, 3, 2, 1, 0}, {0xC0, 3, 0, 0, 0}, {0x30, 0, 3, 0, 0},
                          {0x0C, 0, 0, 3, 0},          {0x03, 0, 0, 0, 3}, {0xFF, 3, 3, 3, 3}};
    for (const Case& c : cases) {
        const CalibrationStatus s = decodeCalibrationStatus(c.calib_stat);
        EXPECT_EQ(s.sys, c.sys) << int{c.calib_stat};
        EXPECT_EQ(s.gyro, c.gyro) << int{c.calib_stat};
        EXPECT_EQ(s.accel, c.accel) << int{c.calib_stat};
        EXPECT_EQ(s.mag, c.mag) << int{c.calib_stat};
    }
}

// A block with a different count in every word: each partial decoding must
// agree with the whole block's record.
OutputBlock distinctBlock() {
    OutputBlock block{};
    // The bound i + 1 < size keeps the high byte inside the block when its length is odd.
    for (std::size_t i = 0; i + 1 < block.size(); i += 2) {
        // The sum is cut to 16 bits, and words are 2 x 0x0F31 = 0x1E62 apart: 0x8123, 0x9F85 and
        // so on. The sixth wraps to 0x190D, so both signs occur.
        const auto count = static_cast<std::uint16_t>(0x8123 + 0x0F31 * i);
        block[i] = static_cast<std::uint8_t>(count & 0xFF);
        block[i + 1] = static_cast<std::uint8_t>(count >> 8);
    }
    // Written after the loop so that the temperature is 0xC4, or -60, whatever the loop put there.
    block[44] = 0xC4;
    return block;
}

// Compares without a tolerance: the same bytes decoded by either route must give identical
// doubles.
void expectSame(const Vector3& a, const Vector3& b, const char* what) {
    EXPECT_EQ(a.x, b.x) << what;
    EXPECT_EQ(a.y, b.y) << what;
    EXPECT_EQ(a.z, b.z) << what;
}

TEST(DecodePartialBlocks, AgreeWithTheWholeBlock) {
    const OutputBlock block = distinctBlock();
    const RegisterBlock<reg::OUTPUT_BLOCK_LEN> whole(block);
    const BNO055::AllData all = decodeAllData(whole);

    // The raw block is the front of the output block, which is why its accel, mag and gyro can be
    // compared with the first three vectors of the full record.
    const BNO055::RawSensorData raw = decodeRawSensorData(whole.first<reg::RAW_BLOCK_LEN>());
    expectSame(raw.accel, all.accel, "raw accel");
    expectSame(raw.mag, all.mag, "raw mag");
    expectSame(raw.gyro, all.gyro, "raw gyro");

    expectSame(decodeAcceleration(whole.subspan<0, 6>()), all.accel, "accel");
    expectSame(decodeMagneticField(whole.subspan<6, 6>()), all.mag, "mag");
    expectSame(decodeAngularRate(whole.subspan<12, 6>()), all.gyro, "gyro");
    expectSame(decodeEuler(whole.subspan<18, 6>()), all.euler, "euler");
    // Linear acceleration and gravity share the accelerometer's scale of 100 counts per m/s², so
    // one decoder serves all three.
    expectSame(decodeAcceleration(whole.subspan<32, 6>()), all.linear_accel, "linear accel");
    expectSame(decodeAcceleration(whole.subspan<38, 6>()), all.gravity, "gravity");
    // Four words instead of three: the quaternion takes bytes 24 to 31, between Euler and linear
    // acceleration.
    const Quaternion q = decodeQuaternion(whole.subspan<24, 8>());
    EXPECT_EQ(q.w, all.quat.w);
    EXPECT_EQ(q.x, all.quat.x);
    EXPECT_EQ(q.y, all.quat.y);
    EXPECT_EQ(q.z, all.quat.z);
}

}  // namespace
}  // namespace velorin::test
