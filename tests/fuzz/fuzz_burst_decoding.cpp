// Fuzz target: the burst decoding fed arbitrary 45-byte register blocks.
//
// The block goes into the virtual chip's output registers (0x08..0x34); the
// all-outputs burst, the raw burst and every single getter must then deliver
// each value as its signed 16-bit count times the reading's factor, exactly
// (single precision), the Euler angles as roll, pitch, heading, and the
// temperature as the signed byte.
#include <velorin/bno055.hpp>

#include "decoded_block.hpp"
#include "sim/chip/chip.hpp"
#include "sim/fronts/transport.hpp"

#include <cstdint>
#include <memory>
#include <optional>

namespace {

namespace sim = velorin::sim;
using velorin::BNO055;
using namespace velorin::fuzz;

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

// QUA_DATA_W_LSB (0x20) in the block from ACC_DATA_X_LSB (0x08).
constexpr std::size_t kQuaternionOffset = 0x20 - 0x08;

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

    // A fusion quaternion of all zeros is what the chip shows in CONFIG mode,
    // never a rotation: the quaternion and the whole burst give nothing.
    bool zero_quaternion = true;
    for (std::size_t i = kQuaternionOffset; i < kQuaternionOffset + 8; ++i) zero_quaternion = zero_quaternion && block[i] == 0;
    if (zero_quaternion) {
        if (r.device.getAllDataNoexcept() || r.device.getQuaternionNoexcept()) violated("an all-zero quaternion read as one");
    } else {
        expectAll(present(r.device.getAllDataNoexcept(), "the all-outputs burst failed"), block);
    }
    expectRaw(present(r.device.getRawSensorDataNoexcept(), "the raw burst failed"), block);

    expectVector(r.device.getAccelerometer(), block, 0, kAccel, "accelerometer getter");
    expectVector(r.device.getMagnetometer(), block, 3, kMag, "magnetometer getter");
    expectVector(r.device.getGyroscope(), block, 6, kAngle, "gyroscope getter");
    expectEuler(r.device.getEulerAngles(), block);
    if (!zero_quaternion) expectQuaternion(r.device.getQuaternion(), block);
    expectVector(r.device.getLinearAcceleration(), block, 16, kAccel, "linear acceleration getter");
    expectVector(r.device.getGravity(), block, 19, kAccel, "gravity getter");
    if (r.device.getTemperature() != static_cast<std::int8_t>(block[44])) violated("temperature getter");
    return 0;
}
