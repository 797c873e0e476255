// Measurement reads (the decoding is in decode.cpp) and the quaternion to
// Euler angles conversion.
#include "decode.hpp"
#include "impl.hpp"

#include <array>
#include <cmath>
#include <numbers>
#include <type_traits>

namespace velorin {

namespace {
// One burst of N registers from first, decoded in place; empty when the read
// failed.
// A read that a configuration change of another thread of the device would
// overlap waits for it to end first (the chip's outputs read zero in CONFIG
// mode), at most kReadWaitsForChange (empty after that); one that a change
// overlapped all the same is read again once.
template <std::size_t N, typename Decode>
auto readBlock(BNO055::Impl& d, std::uint8_t first, Decode decode) noexcept
    -> std::optional<std::invoke_result_t<Decode, RegisterBlock<N>>> {
    std::array<std::uint8_t, N> buffer{};
    try {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!d.outputs.waitOpen(timing::kReadWaitsForChange)) return std::nullopt;
            const auto ticket = d.outputs.ticket();
            if (!ticket) continue;
            if (!d.readLen(first, buffer.data(), static_cast<std::uint8_t>(N), timing::kBurstAttempts))
                return std::nullopt;
            if (d.outputs.stillGood(*ticket)) return decode(RegisterBlock<N>(buffer));
        }
    } catch (...) {
    }
    return std::nullopt;
}

bool fusionMode(const BNO055::Impl& d) noexcept {
    return static_cast<std::uint8_t>(d.config.mode.load()) > features::LAST_NON_FUSION_MODE;
}

bool zeroQuaternion(const Quaternion& q) noexcept { return q.w == 0.0f && q.x == 0.0f && q.y == 0.0f && q.z == 0.0f; }

template <typename T>
T orThrow(std::optional<T> value, const char* message) {
    if (!value) throw IMUError(message);
    return *value;
}
}  // namespace

std::optional<BNO055::AllData> BNO055::Impl::readAllData() noexcept {
    return readBlock<reg::OUTPUT_BLOCK_LEN>(*this, reg::ACC_DATA_X_LSB, decodeAllData);
}

std::optional<BNO055::RawSensorData> BNO055::Impl::readRawSensorData() noexcept {
    return readBlock<reg::RAW_BLOCK_LEN>(*this, reg::ACC_DATA_X_LSB, decodeRawSensorData);
}

std::optional<Vector3> BNO055::getAccelerometerNoexcept() noexcept {
    return readBlock<6>(*impl_, reg::ACC_DATA_X_LSB, decodeAcceleration);
}
std::optional<Vector3> BNO055::getMagnetometerNoexcept() noexcept {
    return readBlock<6>(*impl_, reg::MAG_DATA_X_LSB, decodeMagneticField);
}
std::optional<Vector3> BNO055::getGyroscopeNoexcept() noexcept {
    return readBlock<6>(*impl_, reg::GYR_DATA_X_LSB, decodeAngularRate);
}
std::optional<Vector3> BNO055::getEulerAnglesNoexcept() noexcept {
    return readBlock<6>(*impl_, reg::EUL_HEADING_LSB, decodeEuler);
}
std::optional<Vector3> BNO055::getLinearAccelerationNoexcept() noexcept {
    return readBlock<6>(*impl_, reg::LIA_DATA_X_LSB, decodeAcceleration);
}
std::optional<Vector3> BNO055::getGravityNoexcept() noexcept {
    return readBlock<6>(*impl_, reg::GRV_DATA_X_LSB, decodeAcceleration);
}
std::optional<Quaternion> BNO055::getQuaternionNoexcept() noexcept {
    auto q = readBlock<8>(*impl_, reg::QUA_DATA_W_LSB, decodeQuaternion);
    if (q && fusionMode(*impl_) && zeroQuaternion(*q)) return std::nullopt;
    return q;
}
std::optional<std::int8_t> BNO055::getTemperatureNoexcept() noexcept {
    std::uint8_t value = 0;
    try {
        if (!impl_->outputs.waitOpen(timing::kReadWaitsForChange)) return std::nullopt;
        if (!impl_->read8(reg::TEMP, value, timing::kSingleAttempts)) return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
    return static_cast<std::int8_t>(value);
}
std::optional<BNO055::RawSensorData> BNO055::getRawSensorDataNoexcept() noexcept { return impl_->readRawSensorData(); }
// An all-zero quaternion is no rotation: in a fusion mode it is what the chip
// shows out of its mode (CONFIG after a reset by itself), never a reading.
std::optional<BNO055::AllData> BNO055::getAllDataNoexcept() noexcept {
    auto data = impl_->readAllData();
    if (data && fusionMode(*impl_) && zeroQuaternion(data->quat)) return std::nullopt;
    return data;
}

Vector3 BNO055::getAccelerometer() { return orThrow(getAccelerometerNoexcept(), "Failed to read accelerometer data"); }
Vector3 BNO055::getMagnetometer() { return orThrow(getMagnetometerNoexcept(), "Failed to read magnetometer data"); }
Vector3 BNO055::getGyroscope() { return orThrow(getGyroscopeNoexcept(), "Failed to read gyroscope data"); }
Vector3 BNO055::getEulerAngles() { return orThrow(getEulerAnglesNoexcept(), "Failed to read euler angles"); }
Vector3 BNO055::getLinearAcceleration() {
    return orThrow(getLinearAccelerationNoexcept(), "Failed to read linear acceleration data");
}
Vector3 BNO055::getGravity() { return orThrow(getGravityNoexcept(), "Failed to read gravity data"); }
Quaternion BNO055::getQuaternion() { return orThrow(getQuaternionNoexcept(), "Failed to read quaternion data"); }
std::int8_t BNO055::getTemperature() { return orThrow(getTemperatureNoexcept(), "Failed to get temperature"); }
BNO055::RawSensorData BNO055::getRawSensorData() {
    return orThrow(getRawSensorDataNoexcept(), "Failed to burst-read raw sensor data");
}

Vector3 BNO055::getAccelerometerOrDefault() noexcept { return getAccelerometerNoexcept().value_or(Vector3{}); }
Vector3 BNO055::getMagnetometerOrDefault() noexcept { return getMagnetometerNoexcept().value_or(Vector3{}); }
Vector3 BNO055::getGyroscopeOrDefault() noexcept { return getGyroscopeNoexcept().value_or(Vector3{}); }
Vector3 BNO055::getEulerAnglesOrDefault() noexcept { return getEulerAnglesNoexcept().value_or(Vector3{}); }
Vector3 BNO055::getLinearAccelerationOrDefault() noexcept {
    return getLinearAccelerationNoexcept().value_or(Vector3{});
}
Vector3 BNO055::getGravityOrDefault() noexcept { return getGravityNoexcept().value_or(Vector3{}); }
Quaternion BNO055::getQuaternionOrDefault() noexcept { return getQuaternionNoexcept().value_or(Quaternion{}); }
std::int8_t BNO055::getTemperatureOrDefault() noexcept { return getTemperatureNoexcept().value_or(std::int8_t{0}); }

// Roll about x, pitch about y and yaw about z, the rotation being yaw · pitch
// · roll. The formulas are homogeneous in the quaternion, so one of any
// length (the chip's, rounded to 2^-14 steps, is seldom of unit length) gives
// the rotation it stands for; they are evaluated in double precision, and the
// pitch is taken from its sine and cosine together, which keeps it accurate
// next to +-90 degrees, where the sine alone says little.
Vector3 toEulerDegrees(const Quaternion& q) noexcept {
    constexpr float kPi = 3.14159265358979323846f;
    constexpr double kDegrees = 180.0 / std::numbers::pi;
    // Cosine of the pitch below which roll and yaw can no longer be told apart
    // in double precision: the pitch is then +-90 degrees.
    constexpr double kGimbalLock = 1e-9;

    const double w = q.w, x = q.x, y = q.y, z = q.z;
    const double norm2 = w * w + x * x + y * y + z * z;
    const double sin_pitch = 2.0 * (w * y - x * z);  // both times norm2
    // norm2^2 - sin_pitch^2 as a product, which does not cancel near +-90.
    const double cos_pitch =
        std::sqrt(((w - y) * (w - y) + (x + z) * (x + z)) * ((w + y) * (w + y) + (x - z) * (x - z)));

    Vector3 out;
    if (norm2 > 0.0 && cos_pitch <= kGimbalLock * norm2) {
        // Gimbal lock: only roll - yaw (at +90) or roll + yaw (at -90) is
        // defined. The roll is what the quaternion's roll formula has always
        // given here, and the yaw takes the rest of the rotation.
        const float fw = q.w, fx = q.x, fy = q.y, fz = q.z;
        const float roll_rad = std::atan2(2.0f * (fw * fx + fy * fz), 1.0f - 2.0f * (fx * fx + fy * fy));
        const float roll = roll_rad * 180.0f / kPi;
        const bool up = sin_pitch > 0.0;
        const double linked = kDegrees * (up ? 2.0 * std::atan2(x - z, w + y) : 2.0 * std::atan2(x + z, w - y));
        const double yaw = std::remainder(up ? roll - linked : linked - roll, 360.0);
        out = {roll, up ? 90.0f : -90.0f, static_cast<float>(yaw)};
    } else {
        const double roll = std::atan2(2.0 * (w * x + y * z), w * w - x * x - y * y + z * z);
        const double pitch = std::atan2(sin_pitch, cos_pitch);
        const double yaw = std::atan2(2.0 * (w * z + x * y), w * w + x * x - y * y - z * z);
        out = {static_cast<float>(roll * kDegrees), static_cast<float>(pitch * kDegrees),
               static_cast<float>(yaw * kDegrees)};
    }
    if (out.z < 0.0f) out.z += 360.0f;
    return out;
}

}  // namespace velorin
