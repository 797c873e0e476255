// What the device knows of the chip's state: no reading path hands over a
// frame read while a configuration change (of another thread, or of a
// calibration save) held the chip in CONFIG mode, the start call that fits
// every chip, and the values refused where they enter.
#include "support/driver_access.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace velorin::test {
namespace {

using Clock = std::chrono::steady_clock;

bool zero(const Vector3& v) { return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f; }
bool zero(const Quaternion& q) { return q.w == 0.0f && q.x == 0.0f && q.y == 0.0f && q.z == 0.0f; }

// Runs the configuration operations that pass through CONFIG mode, on their
// own thread, until the scope ends; counts them.
class ConfigurationChurn {
public:
    explicit ConfigurationChurn(BNO055& device) : thread_([this, &device] {
        const std::string file =
            (std::filesystem::temp_directory_path() / ("velorin-churn-" + std::to_string(::getpid()) + ".bin")).string();
        while (!stop_.load()) {
            device.configureAccelAnyMotion(AccelAnyMotionSettings{});
            OffsetBytes offsets{};
            device.getSensorOffsets(offsets);
            device.setAccelSettings(AccelSettings{});
            device.saveCalibrationFile(file);
            calls_ += 4;
            std::this_thread::sleep_for(20ms);
        }
        std::remove(file.c_str());
    }) {}
    ~ConfigurationChurn() {
        stop_ = true;
        thread_.join();
    }
    int calls() const { return calls_.load(); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<int> calls_{0};
    std::thread thread_;
};

TEST(ChipState, ReadersBesideConfigurationChangesAndCalibrationSavesGetNoZero) {
    DeviceOnBus bus(BusKind::Transport);
    ASSERT_TRUE(bus.device().begin(OpMode::NDOF));
    std::atomic<int> all{0}, raw{0}, zero_all{0}, zero_raw{0};
    ASSERT_TRUE(bus.device().startAsyncReading(200, [&](const BNO055::AllData& d) {
        ++all;
        zero_all += zero(d.quat) || zero(d.accel);
    }));
    ASSERT_TRUE(bus.device().startRawAsyncReading(200, [&](const BNO055::RawSensorData& d) {
        ++raw;
        zero_raw += zero(d.accel);
    }));
    int calls;
    {
        ConfigurationChurn churn(bus.device());
        std::this_thread::sleep_for(1500ms);
        calls = churn.calls();
    }
    bus.device().stopAsyncReading();
    bus.device().stopRawAsyncReading();
    EXPECT_GE(calls, 20);
    EXPECT_GT(all.load(), 30);
    EXPECT_GT(raw.load(), 30);
    EXPECT_EQ(zero_all.load(), 0);
    EXPECT_EQ(zero_raw.load(), 0);
    EXPECT_EQ(bus.device().getDiagnostics().reconnect_attempts, 0u);
}

TEST(ChipState, SingleReadsBesideConfigurationChangesGetNoZero) {
    DeviceOnBus bus(BusKind::Transport);
    ASSERT_TRUE(bus.device().begin(OpMode::NDOF));
    int reads = 0, zeros = 0;
    {
        ConfigurationChurn churn(bus.device());
        const auto end = Clock::now() + 1s;
        while (Clock::now() < end) {
            // A read that overlapped a change twice gives nothing (a slow
            // host, an emulator); what it gives is never the CONFIG zeros.
            const auto q = bus.device().getQuaternionNoexcept();
            const auto a = bus.device().getAccelerometerNoexcept();
            const auto all = bus.device().getAllDataNoexcept();
            reads += bool(q) + bool(a) + bool(all);
            zeros += (q && zero(*q)) + (a && zero(*a)) + (all && (zero(all->quat) || zero(all->accel)));
        }
    }
    EXPECT_GT(reads, 30);
    EXPECT_EQ(zeros, 0);
}

// What the chip never shows in a mode: a fusion quaternion of all zeros, or
// zeros from every sensor of a mode that runs the accelerometer or the
// magnetometer. A still gyroscope alone may read zero.
TEST(ChipState, FramesThatAreNoSampleOfTheMode) {
    struct Case {
        OpMode mode;
        Vector3 accel, mag, gyro;
        Quaternion quat;
        bool implausible;
    };
    const Vector3 g{0.0f, 0.0f, 9.81f}, field{20.0f, 0.0f, -40.0f}, none{};
    const Quaternion unit{1.0f, 0.0f, 0.0f, 0.0f}, no_rotation{0.0f, 0.0f, 0.0f, 0.0f};
    const Case cases[] = {
        {OpMode::NDOF, g, field, none, unit, false},        {OpMode::NDOF, g, field, none, no_rotation, true},
        {OpMode::NDOF, none, none, none, no_rotation, true}, {OpMode::AMG, none, none, none, no_rotation, true},
        {OpMode::AMG, g, none, none, no_rotation, false},    {OpMode::AccOnly, none, field, none, no_rotation, true},
        {OpMode::MagOnly, none, none, none, no_rotation, true}, {OpMode::GyroOnly, none, none, none, no_rotation, false},
        {OpMode::MagGyro, none, field, none, no_rotation, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        BNO055::AllData all;
        all.accel = c.accel;
        all.mag = c.mag;
        all.gyro = c.gyro;
        all.quat = c.quat;
        EXPECT_EQ(implausibleFrame(c.mode, all), c.implausible);
        if (static_cast<std::uint8_t>(c.mode) <= 0x07) {
            EXPECT_EQ(implausibleFrame(c.mode, BNO055::RawSensorData{c.accel, c.mag, c.gyro}), c.implausible);
        }
    }
}

// A fusion quaternion of all zeros is no rotation: never handed over.
TEST(ChipState, AnAllZeroFusionQuaternionIsNoReading) {
    DeviceOnBus bus(BusKind::Transport);
    ASSERT_TRUE(bus.device().begin(OpMode::NDOF));
    bus.chip().setQuaternion(0, 0, 0, 0);
    EXPECT_FALSE(bus.device().getQuaternionNoexcept());
    EXPECT_FALSE(bus.device().getAllDataNoexcept());
    EXPECT_THROW(bus.device().getQuaternion(), IMUError);
    // Outside the fusion modes the quaternion is not an output.
    bus.device().setMode(OpMode::AMG);
    EXPECT_TRUE(bus.device().getAllDataNoexcept());
}

// --- The start call ---------------------------------------------------------

TEST(StartCall, BringsUpAFreshChipAndKeepsAConfiguredOne) {
    auto chip = makeChip();
    {
        DeviceOnBus fresh(BusKind::Transport, chip);
        ASSERT_TRUE(fresh.device().attachOrBegin(OpMode::NDOF));
        EXPECT_EQ(chip->resetCount(), 1u);
        EXPECT_EQ(chip->mode(), 0x0C);
        // A fresh chip's power-on units are begin's to reset, not a warning.
        EXPECT_EQ(fresh.log().count("UNIT_SEL"), 0);
        const auto a = fresh.device().getAccelerometer();
        EXPECT_FALSE(zero(a));
        OffsetBytes offsets{};
        offsets[0] = 7;
        fresh.device().setSensorOffsets(offsets);
    }
    {
        // Configured and running: attached, switched to the mode asked for.
        DeviceOnBus again(BusKind::Transport, chip);
        ASSERT_TRUE(again.device().attachOrBegin(OpMode::IMUPlus));
        EXPECT_EQ(chip->resetCount(), 1u);
        EXPECT_EQ(chip->mode(), 0x08);
        ASSERT_TRUE(again.device().attachOrBegin(OpMode::NDOF, true));
        EXPECT_EQ(chip->mode(), 0x08);  // keep_mode
    }
    {
        // Kept in CONFIG mode with its offsets: not reset either.
        std::uint8_t config = 0;
        chip->write(sim::regs::OPR_MODE, &config, 1);
        DeviceOnBus kept(BusKind::Transport, chip);
        ASSERT_TRUE(kept.device().attachOrBegin(OpMode::NDOF));
        EXPECT_EQ(chip->resetCount(), 1u);
        EXPECT_EQ(chip->mode(), 0x0C);
    }
    {
        // A running chip that another program gave other units: kept, and
        // the warning says so once.
        chip->setRegister(0, sim::regs::UNIT_SEL, 0x01);
        DeviceOnBus foreign(BusKind::Transport, chip);
        ASSERT_TRUE(foreign.device().attachOrBegin(OpMode::NDOF));
        EXPECT_EQ(chip->resetCount(), 1u);
        EXPECT_EQ(foreign.log().count("UNIT_SEL is 0x01"), 1);
    }
}

// Another program holds a chip with no offsets in CONFIG mode for a moment (an
// offsets read): the start call looks again and takes the chip as it runs.
TEST(StartCall, AChipAnotherProgramHoldsInConfigModeIsNotReset) {
    auto chip = makeChip();
    {
        DeviceOnBus other(BusKind::Transport, chip);
        ASSERT_TRUE(other.device().begin(OpMode::NDOF));
    }
    const unsigned resets = chip->resetCount();
    std::uint8_t config = 0;
    chip->write(sim::regs::OPR_MODE, &config, 1);
    std::thread back([&] {
        std::this_thread::sleep_for(150ms);
        const std::uint8_t ndof = 0x0C;
        chip->write(sim::regs::OPR_MODE, &ndof, 1);
    });
    DeviceOnBus mine(BusKind::Transport, chip);
    EXPECT_TRUE(mine.device().attachOrBegin(OpMode::NDOF));
    back.join();
    EXPECT_EQ(chip->resetCount(), resets);
    EXPECT_EQ(chip->mode(), 0x0C);
    EXPECT_EQ(mine.impl().config.mode.load(), OpMode::NDOF);
}

// --- Values refused where they enter ----------------------------------------

TEST(EdgeValues, ModesThatDoNotExistAreRefusedAndNothingIsWritten) {
    DeviceOnBus bus(BusKind::Transport);
    ASSERT_TRUE(bus.device().begin(OpMode::NDOF));
    bus.chip().clearLog();
    for (const std::uint8_t raw : {0x0D, 0x0F, 0x8C, 0xFF}) {
        SCOPED_TRACE(+raw);
        EXPECT_THROW(bus.device().setMode(static_cast<OpMode>(raw)), std::invalid_argument);
        EXPECT_FALSE(bus.device().begin(static_cast<OpMode>(raw)));
        EXPECT_FALSE(bus.device().attachOrBegin(static_cast<OpMode>(raw)));
    }
    EXPECT_THROW(bus.device().setAxisRemap(static_cast<AxisMapConfig>(0x25)), std::invalid_argument);
    EXPECT_THROW(bus.device().setAxisRemap(static_cast<AxisMapConfig>(0x3F)), std::invalid_argument);
    EXPECT_THROW(bus.device().setAxisSign(static_cast<AxisMapSign>(0x08)), std::invalid_argument);
    EXPECT_TRUE(bus.chip().writes().empty());
    EXPECT_EQ(bus.impl().config.mode.load(), OpMode::NDOF);
    EXPECT_TRUE(bus.log().contains(LogLevel::Error, "Not an operating mode: 0x8C"));
}

// --- Retries pause with the bus released ------------------------------------

// A page-1 write that fails goes back to page 0 and pauses without holding
// the bus: another thread's reads go on in between the attempts.
TEST(Retries, AnotherThreadsReadsGoOnWhileAWriteRetries) {
    DeviceOnBus bus(BusKind::Transport);
    ASSERT_TRUE(bus.device().begin(OpMode::NDOF));
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            bus.device().getTemperatureNoexcept();
            std::this_thread::sleep_for(500us);
        }
    });
    std::this_thread::sleep_for(20ms);
    bus.chip().clearLog();
    bus.chip().failNext(2);
    bus.device().enableInterrupt(InterruptSource::AccelAnyMotion, true);
    stop = true;
    reader.join();
    ASSERT_GT(bus.device().getDiagnostics().write_failures, 0u);
    const auto log = bus.chip().log();
    std::size_t first_failed_write = log.size(), last_page_write = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        const auto& t = log[i];
        if (t.kind != sim::Transaction::Kind::Write) continue;
        if (!t.ok && first_failed_write == log.size()) first_failed_write = i;
        if (t.ok && t.reg == reg::PAGE_ID) last_page_write = i;
    }
    ASSERT_LT(first_failed_write, last_page_write);
    std::size_t reads_between = 0;
    for (std::size_t i = first_failed_write; i < last_page_write; ++i)
        reads_between += log[i].kind == sim::Transaction::Kind::Read && log[i].ok && log[i].reg == reg::TEMP;
    EXPECT_GT(reads_between, 0u);
    // Page 1 was left behind whenever the bus was released.
    EXPECT_EQ(bus.chip().page(), 0);
    EXPECT_EQ(bus.chip().getRegister(1, features::INT_EN) & 0x40, 0x40);
}

}  // namespace
}  // namespace velorin::test
