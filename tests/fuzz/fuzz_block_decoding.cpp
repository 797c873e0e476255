// Fuzz target: the pure decoding functions fed arbitrary register blocks
// directly, without a bus.
//
// Invariants: the whole-block, raw-block and single-output decodings deliver
// each value as its count times the reading's factor; the stream's 46-byte
// form gives the same outputs and CALIB_STAT's four two-bit levels, its
// 18-byte form touches only the three raw sensors and a shorter block
// nothing; a block keeping the fusion relations with the sum keeps them
// without it.
#include <velorin/bno055.hpp>

#include "decoded_block.hpp"
#include "driver/decode.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

using velorin::BNO055;
using velorin::CalibrationStatus;
using velorin::RegisterBlock;
using namespace velorin::fuzz;

template <std::size_t At, std::size_t Len>
RegisterBlock<Len> part(const std::uint8_t* data) {
    return RegisterBlock<Len>(data + At, Len);
}

bool sameBytes(const void* a, const void* b, std::size_t n) { return std::memcmp(a, b, n) == 0; }

// A record filled with one byte pattern, to see which fields a decoding wrote.
BNO055::AllData sentinel() {
    BNO055::AllData d;
    std::memset(static_cast<void*>(&d), 0xA5, sizeof d);
    return d;
}

void expectSampleForms(const std::uint8_t* data) {
    using velorin::decodeSampleBlock;
    const CalibrationStatus kept{7, 7, 7, 7};

    BNO055::AllData full = sentinel();
    CalibrationStatus levels = kept;
    decodeSampleBlock(data, velorin::kSampleBlockLen, full, levels);
    expectAll(full, data);
    const std::uint8_t c = data[45];
    if (levels.sys != (c >> 6) || levels.gyro != ((c >> 4) & 3) || levels.accel != ((c >> 2) & 3) ||
        levels.mag != (c & 3))
        violated("calibration levels of the 46-byte block");

    BNO055::AllData raw = sentinel();
    levels = kept;
    decodeSampleBlock(data, velorin::reg::RAW_BLOCK_LEN, raw, levels);
    expectVector(raw.accel, data, kAccelWord, kAccel, "18-byte block: accelerometer");
    expectVector(raw.mag, data, kMagWord, kMag, "18-byte block: magnetometer");
    expectVector(raw.gyro, data, kGyroWord, kAngle, "18-byte block: gyroscope");
    const BNO055::AllData untouched = sentinel();
    constexpr std::size_t kPastRaw = offsetof(BNO055::AllData, temp) + 1 - offsetof(BNO055::AllData, euler);
    if (!sameBytes(&raw.euler, &untouched.euler, kPastRaw) ||
        !sameBytes(&levels, &kept, sizeof levels))
        violated("the 18-byte block wrote past the raw sensors");

    BNO055::AllData none = sentinel();
    levels = kept;
    decodeSampleBlock(data, velorin::reg::RAW_BLOCK_LEN - 1, none, levels);
    if (!sameBytes(&none.accel, &untouched.accel, offsetof(BNO055::AllData, temp) + 1) || !sameBytes(&levels, &kept, sizeof levels))
        violated("a block shorter than the raw sensors was decoded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < velorin::kSampleBlockLen) return 0;

    expectAll(velorin::decodeAllData(part<0, velorin::reg::OUTPUT_BLOCK_LEN>(data)), data);
    expectRaw(velorin::decodeRawSensorData(part<0, velorin::reg::RAW_BLOCK_LEN>(data)), data);

    expectVector(velorin::decodeAcceleration(part<0, 6>(data)), data, kAccelWord, kAccel, "acceleration");
    expectVector(velorin::decodeMagneticField(part<6, 6>(data)), data, kMagWord, kMag, "magnetic field");
    expectVector(velorin::decodeAngularRate(part<12, 6>(data)), data, kGyroWord, kAngle, "angular rate");
    expectEuler(velorin::decodeEuler(part<18, 6>(data)), data);
    expectQuaternion(velorin::decodeQuaternion(part<24, 8>(data)), data);

    expectSampleForms(data);

    const RegisterBlock<velorin::kSampleBlockLen> block(data, velorin::kSampleBlockLen);
    if (velorin::fusionRelationsHold(block, true) && !velorin::fusionRelationsHold(block, false))
        violated("the fusion relations hold with the sum but not without");
    return 0;
}
