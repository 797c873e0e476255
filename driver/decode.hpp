// Conversions from the chip's output registers to records: pure functions
// over fixed-size blocks of register bytes, with no bus and no state, used by
// the reads, the readers and the sample stream. Never installed.
//
// Counts are signed 16-bit, least significant byte first, in the units the
// chip delivers with UNIT_SEL = 0x00; each is scaled by a single-precision
// product: acceleration 100 LSB per m/s², magnetic field 16 LSB per µT,
// angular rate and Euler angles 16 LSB per degree (delivered in radians),
// quaternion 2^14 LSB per unit.
#pragma once

#include <velorin/bno055.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

#include "regs.hpp"

namespace velorin {

/// A block of N register bytes.
template <std::size_t N>
using RegisterBlock = std::span<const std::uint8_t, N>;

/// Output block of a fusion sample: ACC_DATA_X_LSB (0x08) through CALIB_STAT
/// (0x35), 46 bytes, one transaction.
inline constexpr std::size_t kSampleBlockLen = 46;

/// One output's three counts (x, y, z), in m/s²: acceleration, linear
/// acceleration or gravity.
Vector3 decodeAcceleration(RegisterBlock<6> bytes) noexcept;
/// Magnetic field, µT.
Vector3 decodeMagneticField(RegisterBlock<6> bytes) noexcept;
/// Angular rate, rad/s.
Vector3 decodeAngularRate(RegisterBlock<6> bytes) noexcept;
/// The Euler registers (heading, roll, pitch) as x roll, y pitch, z heading,
/// in radians.
Vector3 decodeEuler(RegisterBlock<6> bytes) noexcept;
/// The quaternion registers (w, x, y, z).
Quaternion decodeQuaternion(RegisterBlock<8> bytes) noexcept;
/// The four two-bit levels of CALIB_STAT (system, gyroscope, accelerometer,
/// magnetometer from the high bits down).
CalibrationStatus decodeCalibrationStatus(std::uint8_t calib_stat) noexcept;

/// The raw sensors' block, ACC_DATA_X_LSB (0x08) to GYR_DATA_Z_MSB (0x19).
BNO055::RawSensorData decodeRawSensorData(RegisterBlock<reg::RAW_BLOCK_LEN> block) noexcept;
/// The whole output block, ACC_DATA_X_LSB (0x08) to TEMP (0x34).
BNO055::AllData decodeAllData(RegisterBlock<reg::OUTPUT_BLOCK_LEN> block) noexcept;

/// Decodes an output block of 18 (raw sensors) or 46 bytes into a sample's
/// outputs and calibration levels (left as they are for 18 bytes; nothing
/// is touched for a shorter block).
void decodeSampleBlock(const std::uint8_t* block, std::size_t len, BNO055::AllData& data,
                       CalibrationStatus& calibration) noexcept;

/// The relations the chip's fusion output keeps, on a 46-byte block: the
/// quaternion is a unit quaternion and gravity is g long, both within the
/// rounding of their counts; the Euler angles lie in their ranges (heading 0
/// to 360 degrees, roll and pitch within +-180, in degrees or radians, either
/// orientation convention); with sum, acceleration = linear acceleration +
/// gravity per axis within rounding. True when the block keeps them.
bool fusionRelationsHold(RegisterBlock<kSampleBlockLen> block, bool sum) noexcept;
/// The same relations on the part of the block that was read, len bytes
/// from offset first: each relation whose outputs lie wholly in it.
bool fusionRelationsHold(RegisterBlock<kSampleBlockLen> block, bool sum, std::size_t first, std::size_t len) noexcept;

}  // namespace velorin
