// Fuzz target: the burst decoding fed arbitrary 45-byte register blocks.
//
// The block goes into the virtual chip's output registers (0x08..0x34); the
// all-outputs burst, the raw burst and every single getter must then deliver
// each value as its signed 16-bit count times the reading's factor, exactly
// (single precision), the Euler angles as roll, pitch, heading, and the
// temperature as the signed byte.
#include <velorin/bno055.hpp>

#include "sim/chip.hpp"
#include "sim/sim_transport.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

namespace sim = velorin::sim;
using velorin::BNO055;
using velorin::Quaternion;
using velorin::Vector3;

constexpr float kAccel = 0.01f;
constexpr float kMag = 0.0625f;
constexpr float kAngle = 0.0010908308f;
constexpr float kQuat = 1.0f / 16384.0f;

[[noreturn]] void violated(const char* what) {
    std::fprintf(stderr, "invariant violated: %s\n", what);
    std::abort();
}

float at(const std::uint8_t* block, std::size_t word, float factor) {
    const auto count =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(block[2 * word] | (block[2 * word + 1] << 8)));
    return static_cast<float>(count) * factor;
}

// Bitwise, so that -0.0 and 0.0 would differ and NaN could not slip through.
bool same(float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expectVector(const Vector3& v, const std::uint8_t* block, std::size_t first, float factor, const char* what) {
    if (!same(v.x, at(block, first, factor)) || !same(v.y, at(block, first + 1, factor)) ||
        !same(v.z, at(block, first + 2, factor)))
        violated(what);
}

void expectEuler(const Vector3& e, const std::uint8_t* block) {
    // Register order heading, roll, pitch; delivered as x roll, y pitch, z heading.
    if (!same(e.z, at(block, 9, kAngle)) || !same(e.x, at(block, 10, kAngle)) || !same(e.y, at(block, 11, kAngle)))
        violated("Euler angles");
}

void expectQuaternion(const Quaternion& q, const std::uint8_t* block) {
    if (!same(q.w, at(block, 12, kQuat)) || !same(q.x, at(block, 13, kQuat)) || !same(q.y, at(block, 14, kQuat)) ||
        !same(q.z, at(block, 15, kQuat)))
        violated("quaternion");
}

struct Rig {
    std::shared_ptr<sim::Chip> chip = std::make_shared<sim::Chip>();
    BNO055 device{std::make_unique<sim::SimTransport>(chip)};
    Rig() {
        chip->setLogLimit(64);
        device.setLogger([](velorin::LogLevel, std::string_view) {});
        // In CONFIG mode the chip's fusion outputs read zero: run a fusion mode.
        device.setMode(velorin::OpMode::NDOF);
    }
};

Rig& rig() {
    static Rig* r = new Rig();  // lives for the whole fuzzing run
    return *r;
}

template <typename T>
T present(const std::optional<T>& v, const char* what) {
    if (!v) violated(what);
    return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sim::regs::OUTPUT_BLOCK_LEN) return 0;
    Rig& r = rig();
    const std::uint8_t* block = data;
    r.chip->setOutputBlock(block);

    const BNO055::AllData all = present(r.device.getAllDataNoexcept(), "the all-outputs burst failed");
    expectVector(all.accel, block, 0, kAccel, "accelerometer");
    expectVector(all.mag, block, 3, kMag, "magnetometer");
    expectVector(all.gyro, block, 6, kAngle, "gyroscope");
    expectEuler(all.euler, block);
    expectQuaternion(all.quat, block);
    expectVector(all.linear_accel, block, 16, kAccel, "linear acceleration");
    expectVector(all.gravity, block, 19, kAccel, "gravity");
    if (all.temp != static_cast<std::int8_t>(block[44])) violated("temperature");

    const BNO055::RawSensorData raw = present(r.device.getRawSensorDataNoexcept(), "the raw burst failed");
    expectVector(raw.accel, block, 0, kAccel, "raw accelerometer");
    expectVector(raw.mag, block, 3, kMag, "raw magnetometer");
    expectVector(raw.gyro, block, 6, kAngle, "raw gyroscope");

    expectVector(r.device.getAccelerometer(), block, 0, kAccel, "accelerometer getter");
    expectVector(r.device.getMagnetometer(), block, 3, kMag, "magnetometer getter");
    expectVector(r.device.getGyroscope(), block, 6, kAngle, "gyroscope getter");
    expectEuler(r.device.getEulerAngles(), block);
    expectQuaternion(r.device.getQuaternion(), block);
    expectVector(r.device.getLinearAcceleration(), block, 16, kAccel, "linear acceleration getter");
    expectVector(r.device.getGravity(), block, 19, kAccel, "gravity getter");
    if (r.device.getTemperature() != static_cast<std::int8_t>(block[44])) violated("temperature getter");
    return 0;
}
