// Sensor settings: accelerometer, gyroscope and magnetometer configuration
// registers on page 1.
#include "impl.hpp"

#include <stdexcept>
#include <string>

namespace velorin {

namespace {
using namespace features;

// Packs the accelerometer, gyroscope and magnetometer settings into page 1 register bytes and
// unpacks them again. A setter passes its fields through the range check here, which throws
// std::invalid_argument before the bus is touched, and then hands an edit of the page 1 block to
// changePage1. A getter reads one register at a time under bus_mutex and masks the fields out.
// Both directions rely on the same shifts, so a change to a field's layout must be made in the
// setter and the getter together.
template <typename Enum>
std::uint8_t field(Enum value, std::uint8_t count, const char* what) {
    const auto v = static_cast<std::uint8_t>(value);
    if (v >= count) throw std::invalid_argument(std::string(what) + " " + std::to_string(v) + " is not a valid value");
    return v;
}

std::uint8_t readPage1(BNO055::Impl& d, std::uint8_t reg) {
    // One hold of the bus mutex for the page switch, the read and the way back,
    // so that no read of another thread lands on page 1.
    std::lock_guard lock(d.bus.mutex);
    std::uint8_t value = 0;
    if (!d.readPage1Raw(reg, &value, 1)) throw IMUError("Failed to get the sensor settings");
    return value;
}

}  // namespace

namespace {
// A set writes its own sensor's register alone: the others keep what the chip
// holds (the kept copy, read from the chip first when the device does not
// know it, holds them for a recovery).
void change(BNO055::Impl& d, std::uint8_t reg, std::uint8_t value) {
    d.changePage1([reg, value](Page1Block& p) { p[at(reg)] = value; }, reg, reg, Page1Copy::Part::Sensors);
}
}  // namespace

void BNO055::setAccelSettings(const AccelSettings& s) {
    const std::uint8_t value = static_cast<std::uint8_t>(
        field(s.range, 4, "accelerometer range") | (field(s.bandwidth, 8, "accelerometer bandwidth") << ACC_BW_SHIFT) |
        (field(s.power, 6, "accelerometer power mode") << ACC_PWR_SHIFT));
    change(*impl_, ACC_CONFIG, value);
}

void BNO055::setGyroSettings(const GyroSettings& s) {
    const std::uint8_t config0 = static_cast<std::uint8_t>(
        field(s.range, 5, "gyroscope range") | (field(s.bandwidth, 8, "gyroscope bandwidth") << GYR_BW_SHIFT));
    const std::uint8_t config1 = field(s.power, 5, "gyroscope power mode");
    impl_->changePage1(
        [&](Page1Block& p) {
            p[at(GYR_CONFIG_0)] = config0;
            p[at(GYR_CONFIG_1)] = config1;
        },
        GYR_CONFIG_0, GYR_CONFIG_1, Page1Copy::Part::Sensors);
}

void BNO055::setMagSettings(const MagSettings& s) {
    const std::uint8_t value = static_cast<std::uint8_t>(
        field(s.rate, 8, "magnetometer rate") | (field(s.operation, 4, "magnetometer operation mode") << MAG_OPR_SHIFT) |
        (field(s.power, 4, "magnetometer power mode") << MAG_PWR_SHIFT));
    change(*impl_, MAG_CONFIG, value);
}

AccelSettings BNO055::getAccelSettings() {
    const std::uint8_t v = readPage1(*impl_, ACC_CONFIG);
    // The range sits in the two lowest bits and needs no shift: 0x1D & 0x03 gives 1.
    return {static_cast<AccelRange>(v & 0x03), static_cast<AccelBandwidth>((v >> ACC_BW_SHIFT) & 0x07),
            static_cast<AccelPowerMode>((v >> ACC_PWR_SHIFT) & 0x07)};
}

GyroSettings BNO055::getGyroSettings() {
    const std::uint8_t v0 = readPage1(*impl_, GYR_CONFIG_0);
    const std::uint8_t v1 = readPage1(*impl_, GYR_CONFIG_1);
    return {static_cast<GyroRange>(v0 & 0x07), static_cast<GyroBandwidth>((v0 >> GYR_BW_SHIFT) & 0x07),
            static_cast<GyroPowerMode>(v1 & 0x07)};
}

MagSettings BNO055::getMagSettings() {
    const std::uint8_t v = readPage1(*impl_, MAG_CONFIG);
    return {static_cast<MagRate>(v & 0x07), static_cast<MagOperationMode>((v >> MAG_OPR_SHIFT) & 0x03),
            static_cast<MagPowerMode>((v >> MAG_PWR_SHIFT) & 0x03)};
}

bool BNO055::sensorSettingsInForce() const {
    const auto m = static_cast<std::uint8_t>(impl_->config.mode.load());
    return m != 0 && m <= LAST_NON_FUSION_MODE;
}

}  // namespace velorin
