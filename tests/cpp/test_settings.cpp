// Sensor settings: typed values to the configuration registers, read back,
// written only in CONFIG mode, restored after a recovery and by begin.
#include "support/driver_access.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

using namespace std::chrono_literals;

namespace velorin::test {
namespace {

class Settings : public ::testing::Test {
protected:
    DeviceOnBus bus{BusKind::Transport};
    BNO055& device() { return bus.device(); }
    sim::Chip& chip() { return bus.chip(); }
    std::uint8_t page1(std::uint8_t reg) { return chip().getRegister(1, reg); }
};

TEST_F(Settings, DefaultsAreTheChipsAfterAReset) {
    ASSERT_TRUE(device().begin(OpMode::NDOF));
    const AccelSettings a = device().getAccelSettings();
    EXPECT_EQ(a.range, AccelRange::G4);
    EXPECT_EQ(a.bandwidth, AccelBandwidth::Hz62_5);
    EXPECT_EQ(a.power, AccelPowerMode::Normal);
    const GyroSettings g = device().getGyroSettings();
    EXPECT_EQ(g.range, GyroRange::Dps2000);
    EXPECT_EQ(g.bandwidth, GyroBandwidth::Hz32);
    const MagSettings m = device().getMagSettings();
    EXPECT_EQ(m.rate, MagRate::Hz10);
    EXPECT_EQ(m.operation, MagOperationMode::Regular);
    EXPECT_EQ(m.power, MagPowerMode::Force);
    EXPECT_EQ(chip().page(), 0);
}

// One pass through CONFIG mode, and only the sensor's own registers.
TEST_F(Settings, ASetWritesItsOwnRegistersInOneConfigTrip) {
    ASSERT_TRUE(device().begin(OpMode::NDOF));
    using Write = std::tuple<std::uint8_t, std::uint8_t, std::uint8_t>;  // page, register, value
    const auto writes = [&] {
        std::vector<Write> out;
        for (const auto& w : chip().writes()) out.emplace_back(w.page, w.reg, w.value);
        chip().clearLog();
        return out;
    };
    chip().clearLog();
    device().setAccelSettings({AccelRange::G8, AccelBandwidth::Hz62_5, AccelPowerMode::Normal});
    EXPECT_EQ(writes(), (std::vector<Write>{{0, reg::OPR_MODE, 0x00}, {0, reg::PAGE_ID, 1}, {1, 0x08, 0x0E},
                                            {1, reg::PAGE_ID, 0}, {0, reg::OPR_MODE, 0x0C}}));
    device().setGyroSettings({GyroRange::Dps500, GyroBandwidth::Hz32, GyroPowerMode::Normal});
    EXPECT_EQ(writes(), (std::vector<Write>{{0, reg::OPR_MODE, 0x00}, {0, reg::PAGE_ID, 1}, {1, 0x0A, 0x3A},
                                            {1, 0x0B, 0x00}, {1, reg::PAGE_ID, 0}, {0, reg::OPR_MODE, 0x0C}}));
}

TEST_F(Settings, RoundTripThroughTheRegisters) {
    ASSERT_TRUE(device().begin(OpMode::AMG));
    device().setAccelSettings({AccelRange::G16, AccelBandwidth::Hz125, AccelPowerMode::LowPower1});
    device().setGyroSettings({GyroRange::Dps250, GyroBandwidth::Hz116, GyroPowerMode::AdvancedPowerSave});
    device().setMagSettings({MagRate::Hz30, MagOperationMode::HighAccuracy, MagPowerMode::Normal});
    EXPECT_EQ(page1(0x08), 0x03 | (4 << 2) | (2 << 5));
    EXPECT_EQ(page1(0x09), 0x07 | (3 << 3));
    EXPECT_EQ(page1(0x0A), 0x03 | (2 << 3));
    EXPECT_EQ(page1(0x0B), 0x04);
    const AccelSettings a = device().getAccelSettings();
    EXPECT_EQ(a.range, AccelRange::G16);
    EXPECT_EQ(a.bandwidth, AccelBandwidth::Hz125);
    EXPECT_EQ(a.power, AccelPowerMode::LowPower1);
    const GyroSettings g = device().getGyroSettings();
    EXPECT_EQ(g.range, GyroRange::Dps250);
    EXPECT_EQ(g.power, GyroPowerMode::AdvancedPowerSave);
    EXPECT_EQ(device().getMagSettings().operation, MagOperationMode::HighAccuracy);
    EXPECT_EQ(chip().mode(), 0x07);
    EXPECT_TRUE(device().sensorSettingsInForce());
    // The interrupt thresholds follow the range in force: at 16 g, 31.3 mg per LSB.
    device().configureAccelAnyMotion({10 * 0.0313 * 9.80665, 1, {}});
    EXPECT_EQ(page1(0x11), 10);
}

TEST_F(Settings, TheChipTakesThemOnlyInConfig) {
    ASSERT_TRUE(device().begin(OpMode::AMG));
    chip().setRegister(0, 0x07, 1);
    const std::uint8_t v = 0x03;
    chip().write(0x08, &v, 1);  // ignored outside CONFIG
    chip().setRegister(0, 0x07, 0);
    EXPECT_EQ(page1(0x08), 0x1D);  // as begin(AMG) set it
}

TEST_F(Settings, InFusionModesTheyAreKeptButNotInForce) {
    ASSERT_TRUE(device().begin(OpMode::NDOF));
    EXPECT_FALSE(device().sensorSettingsInForce());
    device().setAccelSettings({AccelRange::G8, AccelBandwidth::Hz250, AccelPowerMode::Normal});
    EXPECT_EQ(device().getAccelSettings().range, AccelRange::G8);
    EXPECT_EQ(chip().mode(), 0x0C);
    device().setMode(OpMode::AccOnly);
    EXPECT_TRUE(device().sensorSettingsInForce());
    device().setMode(OpMode::Config);
    EXPECT_FALSE(device().sensorSettingsInForce());
}

TEST_F(Settings, InvalidValuesAreRefusedWithNothingWritten) {
    ASSERT_TRUE(device().begin(OpMode::AMG));
    chip().clearLog();
    EXPECT_THROW(device().setAccelSettings({static_cast<AccelRange>(4), {}, {}}), std::invalid_argument);
    EXPECT_THROW(device().setAccelSettings({{}, {}, static_cast<AccelPowerMode>(6)}), std::invalid_argument);
    EXPECT_THROW(device().setGyroSettings({static_cast<GyroRange>(5), {}, {}}), std::invalid_argument);
    EXPECT_THROW(device().setGyroSettings({{}, {}, static_cast<GyroPowerMode>(7)}), std::invalid_argument);
    EXPECT_THROW(device().setMagSettings({static_cast<MagRate>(8), {}, {}}), std::invalid_argument);
    EXPECT_TRUE(chip().log().empty());
    chip().setPresent(false);
    EXPECT_THROW(device().getAccelSettings(), IMUError);
}

TEST_F(Settings, RestoredAfterARecoveryAndByBegin) {
    ASSERT_TRUE(device().begin(OpMode::AMG));
    device().setAccelSettings({AccelRange::G2, AccelBandwidth::Hz7_81, AccelPowerMode::Normal});
    device().setMagSettings({MagRate::Hz2, MagOperationMode::LowPower, MagPowerMode::Normal});
    chip().powerCycleLoseConfig();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(page1(0x08), 0x0D);
    chip().failNext(3);
    device().setMode(OpMode::AMG);
    EXPECT_EQ(device().getDiagnostics().reconnect_attempts, 1u);
    EXPECT_EQ(page1(0x08), 0x00);
    EXPECT_EQ(page1(0x09), 0x00);
    EXPECT_EQ(chip().mode(), 0x07);
    // begin(AMG) keeps the user's settings instead of its own AMG set-up
    // (the gyroscope as it ran when the user changed the others: begin's
    // first AMG set-up).
    ASSERT_TRUE(device().begin(OpMode::AMG));
    EXPECT_EQ(page1(0x08), 0x00);
    EXPECT_EQ(page1(0x0A), 0x00);
}

// A device that did not reset the chip (attach(), or a chip another program
// configured) starts from what the chip carries: a change keeps the chip's
// other settings, and thresholds are converted for the range the chip runs.
TEST_F(Settings, AChangeKeepsWhatTheChipCarries) {
    ASSERT_TRUE(device().begin(OpMode::AMG));
    device().setAccelSettings({AccelRange::G16, AccelBandwidth::Hz125, AccelPowerMode::Normal});
    device().setGyroSettings({GyroRange::Dps250, GyroBandwidth::Hz116, GyroPowerMode::Normal});
    const std::uint8_t accel = page1(0x08), gyro = page1(0x0A);

    auto other = makeDevice(bus.chipPtr());
    ASSERT_TRUE(other.imu.attach());
    other.imu.setMagSettings({MagRate::Hz30, MagOperationMode::Regular, MagPowerMode::Normal});
    EXPECT_EQ(page1(0x08), accel);
    EXPECT_EQ(page1(0x0A), gyro);
    // 100 m/s2 is a high-g threshold only at the chip's +-16 g.
    AccelHighGSettings high_g;
    high_g.threshold_ms2 = 100.0;
    EXPECT_NO_THROW(other.imu.configureAccelHighG(high_g));

    // A recovery resets the chip and writes back the settings as this
    // device knows them: the chip's accelerometer and gyroscope with its
    // own magnetometer setting.
    chip().failNext(3);
    other.imu.setMode(OpMode::AMG);
    ASSERT_GE(other.imu.getDiagnostics().reconnect_attempts, 1u);
    EXPECT_EQ(page1(0x08), accel);
    EXPECT_EQ(page1(0x0A), gyro);
    EXPECT_EQ(page1(0x09), 0x07 | (1 << 3));
}

// After begin() the device knows the block without reading it: its own AMG
// set-up, the rest at power-on values. A change keeps the AMG set-up of the
// sensors it does not touch.
TEST_F(Settings, AChangeAfterBeginAmgKeepsItsSetUpOfTheOtherSensors) {
    ASSERT_TRUE(device().begin(OpMode::AMG));
    chip().clearLog();
    device().setMagSettings({MagRate::Hz30, MagOperationMode::Regular, MagPowerMode::Normal});
    EXPECT_EQ(page1(0x08), 0x1D);
    EXPECT_EQ(page1(0x0A), 0x00);
    for (const auto& entry : chip().log()) EXPECT_NE(entry.kind, sim::Transaction::Kind::Read) << "read " << int(entry.reg);
}

TEST_F(Settings, OutputRateFollowsTheModeAndTheSettings) {
    EXPECT_EQ(device().outputRate(), 0.0);  // CONFIG
    ASSERT_TRUE(device().begin(OpMode::AMG));
    EXPECT_DOUBLE_EQ(device().outputRate(), 1000.0);  // begin's AMG set-up
    device().setGyroSettings({GyroRange::Dps2000, GyroBandwidth::Hz230, GyroPowerMode::Normal});
    device().setMode(OpMode::MagGyro);
    EXPECT_DOUBLE_EQ(device().outputRate(), 230.0);
    device().setMode(OpMode::M4G);
    EXPECT_DOUBLE_EQ(device().outputRate(), 50.0);
    device().setMode(OpMode::MagOnly);
    chip().failNext(100);
    EXPECT_THROW(device().outputRate(), IMUError);
}

TEST_F(Settings, BeginAmgWithoutOwnSettingsKeepsItsSetUp) {
    ASSERT_TRUE(device().begin(OpMode::AMG));
    EXPECT_EQ(page1(0x08), 0x1D);
    EXPECT_EQ(page1(0x0A), 0x00);
}

}  // namespace
}  // namespace velorin::test
