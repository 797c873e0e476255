// What a decoded output block must hold, shared by the fuzz targets that
// decode one (through a device on the virtual chip, or directly): each value
// its signed 16-bit count times the reading's factor, exactly (single
// precision), the Euler angles as roll, pitch, heading, and the temperature
// as the signed byte. A violation aborts with its name.
#pragma once

#include <velorin/bno055.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velorin::fuzz {

inline constexpr float kAccel = 0.01f;
inline constexpr float kMag = 0.0625f;
inline constexpr float kAngle = 0.0010908308f;
inline constexpr float kQuat = 1.0f / 16384.0f;

// Word positions (two bytes each) of the outputs in the block from 0x08.
inline constexpr std::size_t kAccelWord = 0, kMagWord = 3, kGyroWord = 6, kLinearWord = 16, kGravityWord = 19;
inline constexpr std::size_t kTempByte = 44;

[[noreturn]] inline void violated(const char* what) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

inline float at(const std::uint8_t* block, std::size_t word, float factor) {
    const auto count =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(block[2 * word] | (block[2 * word + 1] << 8)));
    return static_cast<float>(count) * factor;
}

// Bitwise, so that -0.0 and 0.0 would differ and NaN could not slip through.
inline bool same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

inline void expectVector(const Vector3& v, const std::uint8_t* block, std::size_t first, float factor,
                         const char* what) {
    if (!same(v.x, at(block, first, factor)) || !same(v.y, at(block, first + 1, factor)) ||
        !same(v.z, at(block, first + 2, factor)))
        violated(what);
}

inline void expectEuler(const Vector3& e, const std::uint8_t* block) {
    // Register order heading, roll, pitch; delivered as x roll, y pitch, z heading.
    if (!same(e.z, at(block, 9, kAngle)) || !same(e.x, at(block, 10, kAngle)) || !same(e.y, at(block, 11, kAngle)))
        violated("Euler angles");
}

inline void expectQuaternion(const Quaternion& q, const std::uint8_t* block) {
    if (!same(q.w, at(block, 12, kQuat)) || !same(q.x, at(block, 13, kQuat)) || !same(q.y, at(block, 14, kQuat)) ||
        !same(q.z, at(block, 15, kQuat)))
        violated("quaternion");
}

inline void expectRaw(const BNO055::RawSensorData& raw, const std::uint8_t* block) {
    expectVector(raw.accel, block, kAccelWord, kAccel, "raw accelerometer");
    expectVector(raw.mag, block, kMagWord, kMag, "raw magnetometer");
    expectVector(raw.gyro, block, kGyroWord, kAngle, "raw gyroscope");
}

inline void expectAll(const BNO055::AllData& all, const std::uint8_t* block) {
    expectVector(all.accel, block, kAccelWord, kAccel, "accelerometer");
    expectVector(all.mag, block, kMagWord, kMag, "magnetometer");
    expectVector(all.gyro, block, kGyroWord, kAngle, "gyroscope");
    expectEuler(all.euler, block);
    expectQuaternion(all.quat, block);
    expectVector(all.linear_accel, block, kLinearWord, kAccel, "linear acceleration");
    expectVector(all.gravity, block, kGravityWord, kAccel, "gravity");
    if (all.temp != static_cast<std::int8_t>(block[kTempByte])) violated("temperature");
}

}  // namespace velorin::fuzz
