#include "decode.hpp"

#include <cmath>

namespace velorin {

namespace {
// Factors applied to the counts as delivered with UNIT_SEL = 0x00.
constexpr float kAccelFactor = 0.01f;           // 100 LSB per m/s²
constexpr float kMagFactor = 0.0625f;           // 16 LSB per µT
constexpr float kAngleFactor = 0.0010908308f;   // 1/16 degree in radians (π/2880)
constexpr float kQuatFactor = 1.0f / 16384.0f;  // 2^14 LSB per unit

// Offsets of each output within the block from ACC_DATA_X_LSB.
constexpr std::size_t kAccelAt = 0, kMagAt = 6, kGyroAt = 12, kEulerAt = 18, kQuatAt = 24, kLinearAt = 32,
                      kGravityAt = 38, kTempAt = 44, kCalibAt = 45;

// Standard gravity in counts (100 per m/s²). The chip's choice of g is not
// documented to the last digit, so lengths from 9.78 to 9.835 m/s² pass,
// plus the rounding of the three counts (half a count each).
constexpr double kGravityCounts = 980.665;
constexpr double kGravitySpread = 2.8;
constexpr double kGravityRounding = 0.8660254;  // sqrt(3) / 2
// Quaternion counts, 2^14 per unit: the squared length of the rounded counts
// lies within 2^14 * (sum of |q_i|, at most 2) + 1 of 2^28.
constexpr double kQuatUnit = 16384.0;
constexpr double kQuatSquaredSlack = 2.0 * 16384.0 + 1.0;
// Euler angle counts: 360 degrees are 5760 at 16 per degree (and 5655 at 900
// per radian, the other unit the chip offers).
constexpr int kFullTurnCounts = 5760;

template <std::size_t N>
std::int16_t count(RegisterBlock<N> bytes, std::size_t at) noexcept {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8)));
}

template <std::size_t N>
float scaled(RegisterBlock<N> bytes, std::size_t at, float factor) noexcept {
    return static_cast<float>(count(bytes, at)) * factor;
}

Vector3 vector(RegisterBlock<6> bytes, float factor) noexcept {
    return {scaled(bytes, 0, factor), scaled(bytes, 2, factor), scaled(bytes, 4, factor)};
}

template <std::size_t At, std::size_t Len, std::size_t N>
RegisterBlock<Len> part(RegisterBlock<N> block) noexcept {
    return block.template subspan<At, Len>();
}
}  // namespace

Vector3 decodeAcceleration(RegisterBlock<6> bytes) noexcept { return vector(bytes, kAccelFactor); }
Vector3 decodeMagneticField(RegisterBlock<6> bytes) noexcept { return vector(bytes, kMagFactor); }
Vector3 decodeAngularRate(RegisterBlock<6> bytes) noexcept { return vector(bytes, kAngleFactor); }

// Heading is stored first, then roll, then pitch: x roll, y pitch, z heading.
Vector3 decodeEuler(RegisterBlock<6> bytes) noexcept {
    return {scaled(bytes, 2, kAngleFactor), scaled(bytes, 4, kAngleFactor), scaled(bytes, 0, kAngleFactor)};
}

Quaternion decodeQuaternion(RegisterBlock<8> bytes) noexcept {
    return {scaled(bytes, 0, kQuatFactor), scaled(bytes, 2, kQuatFactor), scaled(bytes, 4, kQuatFactor),
            scaled(bytes, 6, kQuatFactor)};
}

CalibrationStatus decodeCalibrationStatus(std::uint8_t v) noexcept {
    return CalibrationStatus{static_cast<std::uint8_t>((v >> 6) & 0x03), static_cast<std::uint8_t>((v >> 4) & 0x03),
                             static_cast<std::uint8_t>((v >> 2) & 0x03), static_cast<std::uint8_t>(v & 0x03)};
}

BNO055::RawSensorData decodeRawSensorData(RegisterBlock<reg::RAW_BLOCK_LEN> block) noexcept {
    return {decodeAcceleration(part<kAccelAt, 6>(block)), decodeMagneticField(part<kMagAt, 6>(block)),
            decodeAngularRate(part<kGyroAt, 6>(block))};
}

BNO055::AllData decodeAllData(RegisterBlock<reg::OUTPUT_BLOCK_LEN> block) noexcept {
    BNO055::AllData d;
    d.accel = decodeAcceleration(part<kAccelAt, 6>(block));
    d.mag = decodeMagneticField(part<kMagAt, 6>(block));
    d.gyro = decodeAngularRate(part<kGyroAt, 6>(block));
    d.euler = decodeEuler(part<kEulerAt, 6>(block));
    d.quat = decodeQuaternion(part<kQuatAt, 8>(block));
    d.linear_accel = decodeAcceleration(part<kLinearAt, 6>(block));
    d.gravity = decodeAcceleration(part<kGravityAt, 6>(block));
    d.temp = static_cast<std::int8_t>(block[kTempAt]);
    return d;
}

void decodeSampleBlock(const std::uint8_t* p, std::size_t len, BNO055::AllData& d,
                       CalibrationStatus& calibration) noexcept {
    if (len >= kSampleBlockLen) {
        const RegisterBlock<kSampleBlockLen> block(p, kSampleBlockLen);
        d = decodeAllData(block.first<reg::OUTPUT_BLOCK_LEN>());
        calibration = decodeCalibrationStatus(block[kCalibAt]);
    } else if (len >= reg::RAW_BLOCK_LEN) {
        const BNO055::RawSensorData raw = decodeRawSensorData(RegisterBlock<reg::RAW_BLOCK_LEN>(p, reg::RAW_BLOCK_LEN));
        d.accel = raw.accel;
        d.mag = raw.mag;
        d.gyro = raw.gyro;
    }
}

namespace {
bool quaternionHolds(RegisterBlock<kSampleBlockLen> block) noexcept {
    double q2 = 0.0;
    for (std::size_t i = 0; i < 4; ++i) {
        const double c = count(block, kQuatAt + 2 * i);
        q2 += c * c;
    }
    return std::abs(q2 - kQuatUnit * kQuatUnit) <= kQuatSquaredSlack;
}

bool gravityHolds(RegisterBlock<kSampleBlockLen> block) noexcept {
    double g2 = 0.0;
    for (std::size_t i = 0; i < 3; ++i) {
        const double c = count(block, kGravityAt + 2 * i);
        g2 += c * c;
    }
    const double g = std::sqrt(g2);
    return std::abs(g - kGravityCounts) <= kGravitySpread + kGravityRounding;
}

bool eulerHolds(RegisterBlock<kSampleBlockLen> block) noexcept {
    const int heading = count(block, kEulerAt);
    if (heading < 0 || heading > kFullTurnCounts) return false;
    for (const std::size_t at : {kEulerAt + 2, kEulerAt + 4}) {  // roll, pitch
        if (std::abs(count(block, at)) > kFullTurnCounts / 2) return false;
    }
    return true;
}
}  // namespace

bool fusionRelationsHold(RegisterBlock<kSampleBlockLen> block, bool sum) noexcept {
    return fusionRelationsHold(block, sum, 0, kSampleBlockLen);
}

bool fusionRelationsHold(RegisterBlock<kSampleBlockLen> block, bool sum, std::size_t first, std::size_t len) noexcept {
    const auto within = [first, len](std::size_t at, std::size_t n) {
        return at >= first && at + n <= first + len;
    };
    if (within(kQuatAt, 8) && !quaternionHolds(block)) return false;
    if (within(kGravityAt, 6) && !gravityHolds(block)) return false;
    if (within(kEulerAt, 6) && !eulerHolds(block)) return false;
    if (sum && within(kAccelAt, 6) && within(kLinearAt, 6) && within(kGravityAt, 6)) {
        // Each of the three counts is rounded by up to half a count.
        for (std::size_t i = 0; i < 3; ++i) {
            const int a = count(block, kAccelAt + 2 * i);
            const int l = count(block, kLinearAt + 2 * i);
            const int gr = count(block, kGravityAt + 2 * i);
            if (std::abs(a - l - gr) > 1) return false;
        }
    }
    return true;
}


}  // namespace velorin
