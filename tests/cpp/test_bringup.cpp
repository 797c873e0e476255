// Bring-up, reset, operating and power modes, axis placement and clock source.
#include "support/driver_access.hpp"

#include <atomic>
#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace velorin::test {
namespace {

using Write = std::pair<std::uint8_t, std::uint8_t>;  // register, value (page 0 unless noted)

// Flattens the chip's log to (register, value) pairs so that a whole sequence can be compared with
// ==. The page is dropped, so in the expected lists it is the PAGE_ID writes that tell which page
// a later write lands on.
std::vector<Write> writesOf(const sim::Chip& chip) {
    std::vector<Write> out;
    for (const auto& w : chip.writes()) out.emplace_back(w.reg, w.value);
    return out;
}

// Time of the first logged write of reg = value at or after `from`.
sim::Clock::time_point timeOfWrite(const sim::Chip& chip, std::uint8_t reg_, std::uint8_t value,
                                   sim::Clock::time_point from = {}) {
    // Failed writes are skipped, and a longer write is matched on its first byte alone. The first
    // match in log order wins, so a value written twice needs `from` to reach the second one.
    for (const auto& t : chip.log())
        if (t.kind == sim::Transaction::Kind::Write && t.ok && t.reg == reg_ && !t.bytes.empty() &&
            t.bytes[0] == value && t.time >= from)
            return t.time;
    // ADD_FAILURE marks the test failed but does not stop it. The caller carries on with an epoch
    // time, so interval checks after this message mean nothing.
    ADD_FAILURE() << "no write of " << int(value) << " to register " << int(reg_);
    return {};
}

// The test parameter is the kind of bus, so each TEST_P on this fixture runs once per value listed
// in the instantiation below.
class BringUp : public OnEachBus {};

TEST_P(BringUp, BeginNdofWritesTheBringUpSequenceWithItsWaits) {
    EXPECT_TRUE(device().begin(OpMode::NDOF));
    const std::vector<Write> expected = {
        {reg::OPR_MODE, 0x00}, {reg::SYS_TRIGGER, 0x20}, {reg::PWR_MODE, 0x00}, {reg::PAGE_ID, 0x00},
        {reg::UNIT_SEL, 0x00}, {reg::SYS_TRIGGER, 0x00}, {reg::OPR_MODE, 0x0C},
    };
    EXPECT_EQ(writesOf(chip()), expected);
    // OPR_MODE and SYS_TRIGGER each appear twice in the sequence with different values, which is
    // why the lookup takes the value too: 0x20 finds the reset, 0x00 the later clock write.
    const auto config = timeOfWrite(chip(), reg::OPR_MODE, 0x00);
    const auto reset = timeOfWrite(chip(), reg::SYS_TRIGGER, 0x20);
    const auto power = timeOfWrite(chip(), reg::PWR_MODE, 0x00);
    const auto units = timeOfWrite(chip(), reg::UNIT_SEL, 0x00);
    const auto clock = timeOfWrite(chip(), reg::SYS_TRIGGER, 0x00);
    const auto mode = timeOfWrite(chip(), reg::OPR_MODE, 0x0C);
    // These are lower bounds only: a busy machine can stretch a wait but must not shorten it. The
    // longest, 650 ms, follows the reset, while the chip boots.
    EXPECT_GE(reset - config, 19ms);
    EXPECT_GE(power - reset, 650ms);
    EXPECT_GE(units - power, 10ms);
    EXPECT_GE(clock - units, 10ms);
    EXPECT_GE(mode - clock, 10ms);
    EXPECT_EQ(chip().mode(), 0x0C);
    EXPECT_EQ(impl().config.mode.load(), OpMode::NDOF);
    EXPECT_TRUE(log().entries().empty());
}

// The three sensor settings sit between PAGE_ID 0x01 and PAGE_ID 0x00. The return to page 0 has to
// come before the final OPR_MODE write, since that register is on page 0.
TEST_P(BringUp, BeginAmgAlsoSetsUpThePage1Sensors) {
    EXPECT_TRUE(device().begin(OpMode::AMG));
    const std::vector<Write> expected = {
        {reg::OPR_MODE, 0x00},    {reg::SYS_TRIGGER, 0x20}, {reg::PWR_MODE, 0x00},    {reg::PAGE_ID, 0x00},
        {reg::UNIT_SEL, 0x00},    {reg::SYS_TRIGGER, 0x00}, {reg::PAGE_ID, 0x01},     {reg::ACC_CONFIG, 0x1D},
        {reg::GYR_CONFIG_0, 0x00}, {reg::GYR_CONFIG_1, 0x00}, {reg::PAGE_ID, 0x00},   {reg::OPR_MODE, 0x07},
    };
    EXPECT_EQ(writesOf(chip()), expected);
    EXPECT_EQ(chip().getRegister(1, reg::ACC_CONFIG), 0x1D);
    EXPECT_EQ(chip().getRegister(1, reg::GYR_CONFIG_0), 0x00);
    EXPECT_EQ(chip().page(), 0);
    EXPECT_EQ(log().entries(), (std::vector<std::pair<LogLevel, std::string>>{
                                   {LogLevel::Info, "AMG mode: overclocking sub-sensors to maximum physical ODR."}}));
    // PAGE_ID 0x01 is written once, so it marks the start of the sensor setup. The 30 ms span
    // covers the three settings and the switch back to page 0.
    const auto page1 = timeOfWrite(chip(), reg::PAGE_ID, 0x01);
    const auto mode = timeOfWrite(chip(), reg::OPR_MODE, 0x07);
    EXPECT_GE(mode - page1, 30ms);
}

// The chip's reset returns it to its own axis placement and clock; the
// device's settings go back on at once, so that a later recovery, which
// writes them anyway, changes nothing the caller can see.
TEST_P(BringUp, AxisPlacementAndClockStayAsSetThroughResetAndRecovery) {
    device().setMode(OpMode::NDOF);
    device().setAxisRemap(AxisMapConfig::P0);
    device().setAxisSign(AxisMapSign::P6);
    device().setExtCrystalUse(true);
    // Looks at the chip's registers and not at the driver's cache, so a setting that is remembered
    // but not written back fails here. SCOPED_TRACE adds the stage to each failure message, as the
    // same lines run four times.
    auto expectAsSet = [&](const char* when) {
        SCOPED_TRACE(when);
        EXPECT_EQ(chip().getRegister(0, reg::AXIS_MAP_CONFIG), 0x21);
        EXPECT_EQ(chip().getRegister(0, reg::AXIS_MAP_SIGN), 0x07);
        EXPECT_TRUE(chip().externalCrystal());
        EXPECT_EQ(chip().mode(), 0x0C);
    };
    expectAsSet("set");

    // Drops the writes made by the setters above, so that the list below holds those of the reset
    // alone.
    chip().clearLog();
    ASSERT_TRUE(device().reset());
    expectAsSet("after the reset");
    // Compared with a plain begin, SYS_TRIGGER ends at 0x80 instead of 0x00 to keep the crystal
    // selected. The two axis writes come before OPR_MODE 0x0C, while the chip is still in CONFIG.
    const std::vector<Write> expected = {
        {reg::OPR_MODE, 0x00},        {reg::SYS_TRIGGER, 0x20},   {reg::PWR_MODE, 0x00},
        {reg::PAGE_ID, 0x00},         {reg::UNIT_SEL, 0x00},      {reg::SYS_TRIGGER, 0x80},
        {reg::AXIS_MAP_CONFIG, 0x21}, {reg::AXIS_MAP_SIGN, 0x07}, {reg::OPR_MODE, 0x0C},
    };
    EXPECT_EQ(writesOf(chip()), expected);

    // A bus glitch: the recovery resets the chip and writes the cache back.
    chip().failNext(3);
    // The caller still gets a value despite the injected failures, so recovery and retry happen
    // inside this one call.
    EXPECT_TRUE(device().getTemperatureNoexcept().has_value());
    EXPECT_EQ(device().getDiagnostics().reconnect_attempts, 1u);
    expectAsSet("after the recovery");

    // begin is given a mode and nothing else, so the axis and clock settings checked next must
    // come from the cache.
    ASSERT_TRUE(device().begin(OpMode::NDOF));
    expectAsSet("after begin");
}

INSTANTIATE_TEST_SUITE_P(Bus, BringUp, ::testing::Values(BusKind::Transport, BusKind::I2cDev), busName);

TEST(BringUpFailures, WrongIdentityIsReportedInHex) {
    DeviceOnBus bus(BusKind::Transport);
    bus.chip().setIdentity(0x55);
    EXPECT_FALSE(bus.device().begin(OpMode::NDOF));
    EXPECT_EQ(bus.log().entries().back(),
              std::make_pair(LogLevel::Error, std::string("BNO055 not detected. Found ID: 0x55")));
    // The identity is checked before the reset, so a chip with the wrong ID is never reset.
    EXPECT_EQ(bus.chip().resetCount(), 0u);
}

TEST(BringUpFailures, ChipSilentAfterResetFailsBegin) {
    DeviceOnBus bus(BusKind::Transport);
    bus.chip().setNeverBootAfterReset(true);
    EXPECT_FALSE(bus.device().begin(OpMode::NDOF));
    EXPECT_EQ(bus.log().entries().back(),
              std::make_pair(LogLevel::Error, std::string("BNO055 did not respond after software reset")));
    // NDOF was asked for but not reached, so the cached mode must not claim it.
    EXPECT_EQ(bus.impl().config.mode.load(), OpMode::Config);
}

TEST(BringUpFailures, BusThatDoesNotOpenFailsAtOnce) {
    LogCapture log;
    BNO055 device(0x28, "/dev/i2c-velorin-does-not-exist");
    device.setLogger(log.logger());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(device.begin(OpMode::NDOF));
    // An upper bound, unlike the other timing checks: a bus that cannot be opened must be reported
    // without a long series of retries.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
    EXPECT_EQ(log.entries().size(), 1u);
    EXPECT_TRUE(log.contains(LogLevel::Error, "Failed to open I2C device: /dev/i2c-velorin-does-not-exist"));
}

TEST(BringUpRealBootTime, ChipTakingAsLongAsTheRealOneComesUpWithoutRecovery) {
    auto chip = makeChip();
    // The boot time is set before the chip is put on the bus, so it already applies to the reset
    // that begin performs.
    chip->setBootTime(sim::Chip::DEFAULT_BOOT_TIME);
    DeviceOnBus bus(BusKind::Transport, chip);
    EXPECT_TRUE(bus.device().begin(OpMode::NDOF));
    EXPECT_EQ(bus.chip().mode(), 0x0C);
    EXPECT_EQ(bus.chip().resetCount(), 1u);
    const Diagnostics d = bus.device().getDiagnostics();
    // The single reset is begin's own. Both counters stay at zero, so waiting out the boot is not
    // mistaken for a lost device.
    EXPECT_EQ(d.reconnect_attempts, 0u);
    EXPECT_EQ(d.read_failures, 0u);
    EXPECT_TRUE(bus.log().entries().empty());
}

TEST(BringUpReset, ResetLogsAndRepeatsBeginInTheCachedMode) {
    DeviceOnBus bus(BusKind::Transport);
    // No begin has run here, so setMode alone supplies the mode that reset returns to: IMUPlus,
    // seen on the chip as 0x08.
    bus.device().setMode(OpMode::IMUPlus);
    bus.chip().clearLog();
    EXPECT_TRUE(bus.device().reset());
    EXPECT_EQ(bus.log().entries().front(), std::make_pair(LogLevel::Info, std::string("Performing hardware reset...")));
    EXPECT_EQ(bus.chip().resetCount(), 1u);
    EXPECT_EQ(bus.chip().mode(), 0x08);
}

// --- Configuration operations -------------------------------------------

struct ConfigCase {
    // Becomes part of the test's name, where GoogleTest accepts only letters and digits, and must
    // be unique in the table.
    const char* name;
    OpMode start;
    std::function<void(BNO055&)> op;
    std::vector<Write> writes;
};

class ConfigurationOps : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigurationOps, SwitchToConfigWriteAndReturnToTheModeInForce) {
    const ConfigCase& c = GetParam();
    DeviceOnBus bus(BusKind::Transport);
    bus.device().setMode(c.start);
    // Removes the mode write of the setup step, so that the comparison below covers just the
    // operation under test.
    bus.chip().clearLog();
    c.op(bus.device());
    EXPECT_EQ(writesOf(bus.chip()), c.writes);
    // Cache and chip are checked separately, because a temporary CONFIG left behind in either one
    // would be an error.
    EXPECT_EQ(bus.impl().config.mode.load(), c.start);
    EXPECT_EQ(bus.chip().mode(), static_cast<std::uint8_t>(c.start));
}

// From a running mode, the operation is enclosed by OPR_MODE 0x00 and the start mode's own value,
// such as 0x08 for IMUPlus. From CONFIG both are absent. Clock changes also select page 0 before
// touching SYS_TRIGGER.
const ConfigCase kConfigCases[] = {
    {"AxisRemapFromNdof", OpMode::NDOF, [](BNO055& d) { d.setAxisRemap(AxisMapConfig::P0); },
     {{reg::OPR_MODE, 0x00}, {reg::AXIS_MAP_CONFIG, 0x21}, {reg::OPR_MODE, 0x0C}}},
    {"AxisRemapFromConfig", OpMode::Config, [](BNO055& d) { d.setAxisRemap(AxisMapConfig::P4); },
     {{reg::AXIS_MAP_CONFIG, 0x24}}},  // the device set CONFIG: no pass through it
    {"AxisSignFromImu", OpMode::IMUPlus, [](BNO055& d) { d.setAxisSign(AxisMapSign::P6); },
     {{reg::OPR_MODE, 0x00}, {reg::AXIS_MAP_SIGN, 0x07}, {reg::OPR_MODE, 0x08}}},
    {"CrystalOnFromConfig", OpMode::Config, [](BNO055& d) { d.setExtCrystalUse(true); },
     {{reg::PAGE_ID, 0x00}, {reg::SYS_TRIGGER, 0x80}}},
    {"CrystalOffFromNdof", OpMode::NDOF, [](BNO055& d) { d.setExtCrystalUse(false); },
     {{reg::OPR_MODE, 0x00}, {reg::PAGE_ID, 0x00}, {reg::SYS_TRIGGER, 0x00}, {reg::OPR_MODE, 0x0C}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConfigurationOps, ::testing::ValuesIn(kConfigCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigurationOpsEffect, ChipTakesTheAxisSettingsAndTheCacheFollows) {
    DeviceOnBus bus(BusKind::Transport);
    bus.device().setMode(OpMode::NDOF);
    bus.device().setAxisRemap(AxisMapConfig::P0);
    bus.device().setAxisSign(AxisMapSign::P7);
    bus.device().setExtCrystalUse(true);
    EXPECT_EQ(bus.chip().getRegister(0, reg::AXIS_MAP_CONFIG), 0x21);
    // The number in the enumerator's name is not the register value: P7 is written as 0x05, while
    // P6 is 0x07.
    EXPECT_EQ(bus.chip().getRegister(0, reg::AXIS_MAP_SIGN), 0x05);
    EXPECT_TRUE(bus.chip().externalCrystal());
    // The cache matters as much as the chip, since a reset or recovery writes these settings back
    // from it.
    EXPECT_EQ(bus.impl().config.axis_config.load(), AxisMapConfig::P0);
    EXPECT_EQ(bus.impl().config.axis_sign.load(), AxisMapSign::P7);
    EXPECT_TRUE(bus.impl().config.ext_crystal.load());
}

TEST(Modes, SetModeWaitsTheModesSettleTime) {
    DeviceOnBus bus(BusKind::Transport);
    // NDOF comes first so that the second pass is a real change back to CONFIG, which has the
    // longer settle time.
    for (auto [mode, settle] : {std::pair{OpMode::NDOF, 7ms}, std::pair{OpMode::Config, 19ms}}) {
        const auto t0 = std::chrono::steady_clock::now();
        bus.device().setMode(mode);
        EXPECT_GE(std::chrono::steady_clock::now() - t0, settle);
        EXPECT_EQ(bus.chip().mode(), static_cast<std::uint8_t>(mode));
    }
}

TEST(Modes, GetModeReturnsTheByteAsRead) {
    DeviceOnBus bus(BusKind::Transport);
    bus.device().setMode(OpMode::M4G);
    EXPECT_EQ(bus.device().getMode(), OpMode::M4G);
    // Changes the register behind the driver's back. 0x1F has a bit above the low four, so masking
    // the result would give 0x0F and fail the next check.
    bus.chip().setRegister(0, reg::OPR_MODE, 0x1F);
    EXPECT_EQ(static_cast<int>(bus.device().getMode()), 0x1F);
    // Reading the mode leaves the cache alone; it still holds what setMode last put there.
    EXPECT_EQ(bus.impl().config.mode.load(), OpMode::M4G);
}

TEST(Modes, GetModeThrowsWhenTheChipIsGone) {
    DeviceOnBus bus(BusKind::Transport);
    bus.chip().setPresent(false);
    try {
        bus.device().getMode();
        // Reached only if getMode returns normally. The try block is used instead of EXPECT_THROW
        // so that the message can be compared as well.
        FAIL() << "no exception";
    } catch (const IMUError& e) {
        EXPECT_STREQ(e.what(), "Failed to get OPR_MODE");
    }
}

TEST(Modes, SuspendAndResumeReturnToTheModeInForce) {
    DeviceOnBus bus(BusKind::Transport);
    bus.device().setMode(OpMode::NDOF);
    bus.chip().clearLog();
    bus.device().enterSuspendMode();
    EXPECT_EQ(writesOf(bus.chip()), (std::vector<Write>{{reg::OPR_MODE, 0x00}, {reg::PWR_MODE, 0x02}}));
    EXPECT_EQ(bus.chip().getRegister(0, reg::PWR_MODE), 0x02);
    // The chip is now in CONFIG, but the cache keeps NDOF. enterNormalMode depends on that to
    // write 0x0C once the power mode is back to normal.
    EXPECT_EQ(bus.impl().config.mode.load(), OpMode::NDOF);
    bus.chip().clearLog();
    bus.device().enterNormalMode();
    EXPECT_EQ(writesOf(bus.chip()), (std::vector<Write>{{reg::PWR_MODE, 0x00}, {reg::OPR_MODE, 0x0C}}));
    EXPECT_EQ(bus.chip().mode(), 0x0C);
}

// Steps that pass through CONFIG, run from two threads at once (the async
// reader's auto-save and the application, or two application threads), must
// not take each other's temporary CONFIG for the mode to return to.
TEST(Modes, ConcurrentConfigurationStepsReturnToTheModeInForce) {
    DeviceOnBus bus(BusKind::Transport);
    bus.device().setMode(OpMode::NDOF);
    // Holds the worker back until the main thread is about to start its own loop, so that the two
    // sets of steps overlap.
    std::atomic<bool> go{false};
    auto offsets = std::thread([&] {
        while (!go.load()) std::this_thread::yield();
        OffsetBytes block{};
        for (int i = 0; i < 4; ++i) {
            // Each round writes back the offsets it has just read, so the worker exercises the
            // mode switches without bringing in values of its own.
            EXPECT_TRUE(bus.device().getSensorOffsets(block));
            bus.device().setSensorOffsets(block);
        }
    });
    go = true;
    for (int i = 0; i < 4; ++i) {
        // Odd rounds write P0 and even rounds P1. The last round is i = 3, so P0 is the value
        // expected at the end.
        bus.device().setAxisRemap(i % 2 ? AxisMapConfig::P0 : AxisMapConfig::P1);
        bus.device().setExtCrystalUse(i % 2 == 0);
    }
    // The checks must wait for the worker: until it finishes, the chip may be passing through
    // CONFIG, and the thread still refers to `bus` and `go`.
    offsets.join();
    EXPECT_EQ(bus.chip().mode(), 0x0C);
    EXPECT_EQ(bus.impl().config.mode.load(), OpMode::NDOF);
    EXPECT_EQ(bus.chip().getRegister(0, reg::AXIS_MAP_CONFIG), static_cast<int>(AxisMapConfig::P0));
}

}  // namespace
}  // namespace velorin::test
