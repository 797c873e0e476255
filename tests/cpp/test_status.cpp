// Status, identity and self-test, on the virtual chip.
#include "support/driver_access.hpp"

#include <chrono>
#include <string>

using namespace std::chrono_literals;

namespace velorin::test {
namespace {

// GoogleTest builds this fixture anew for each test, so every test starts with its own bus object.
// The tests call the driver through device() and use chip() to set up conditions behind the
// driver's back or to check what really happened on the chip.
class Status : public ::testing::Test {
protected:
    DeviceOnBus bus{BusKind::Transport};
    BNO055& device() { return bus.device(); }
    sim::Chip& chip() { return bus.chip(); }
};

TEST_F(Status, IdentityOfTheParts) {
    const ChipIdentity id = device().getIdentity();
    EXPECT_EQ(id.chip_id, 0xA0);
    EXPECT_EQ(id.accel_id, 0xFB);
    EXPECT_EQ(id.mag_id, 0x32);
    EXPECT_EQ(id.gyro_id, 0x0F);
    EXPECT_EQ(id.software_revision, 0x0308);
    // Compared with the chip's own register, not a constant, so the test holds for whatever
    // revision the chip reports.
    EXPECT_EQ(id.bootloader_revision, chip().getRegister(0, 0x06));
}

TEST_F(Status, SystemStatusFollowsTheModeAndTheClock) {
    ASSERT_TRUE(device().begin(OpMode::NDOF));
    SystemStatus s = device().getSystemStatus();
    EXPECT_EQ(s.status, 5);
    EXPECT_STREQ(SystemStatus::statusText(s.status), "fusion algorithm running");
    EXPECT_EQ(s.error, 0);
    EXPECT_FALSE(s.clock_busy);
    // AMG runs the raw sensors without fusion, so the status goes from 5 to 6.
    device().setMode(OpMode::AMG);
    EXPECT_EQ(device().getSystemStatus().status, 6);
    // Sets bit 0 of the clock status register directly; no driver call is involved.
    chip().setRegister(0, 0x38, 0x01);
    EXPECT_TRUE(device().getSystemStatus().clock_busy);
}

// Another program on the bus makes a bad setting; the status shows it.
TEST_F(Status, ABadSettingOnTheChipShowsAsASystemError) {
    struct Case {
        const char* what;
        OpMode mode;
        std::uint8_t page, reg, value;
        std::uint8_t error;
        const char* text;
    };
    // The bad values sit in bit fields: 0xED is 1110 1101, whose top three bits give power mode 7,
    // and 0x3E is 0011 1110, whose low three bits give range 6.
    const Case cases[] = {
        {"low power in GYROONLY", OpMode::GyroOnly, 0, 0x3E, 0x01, 7,
         "low-power mode not available for the selected operating mode"},
        {"accelerometer power mode 7", OpMode::Config, 1, 0x08, 0xED, 8, "accelerometer power mode not available"},
        {"gyroscope range 6", OpMode::Config, 1, 0x0A, 0x3E, 10, "sensor configuration error"},
        {"power mode 3", OpMode::NDOF, 0, 0x3E, 0x03, 4, "register map value out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(device().begin(c.mode));
        // No error may be left from the case before, or the check below could pass without this
        // case's write.
        EXPECT_EQ(device().getSystemStatus().error, 0);
        const std::uint8_t page = c.page;
        const std::uint8_t page0 = 0;
        // Register 0x07 selects the page. The write bypasses the driver, and the status registers
        // are on page 0, so page 0 must be selected again before the driver reads them.
        ASSERT_TRUE(chip().write(0x07, &page, 1));
        ASSERT_TRUE(chip().write(c.reg, &c.value, 1));
        ASSERT_TRUE(chip().write(0x07, &page0, 1));
        const SystemStatus s = device().getSystemStatus();
        EXPECT_EQ(s.status, 1);
        EXPECT_STREQ(SystemStatus::statusText(s.status), "system error");
        EXPECT_EQ(s.error, c.error);
        EXPECT_STREQ(SystemStatus::errorText(s.error), c.text);
    }
}

TEST(StatusTexts, EveryCodeHasItsMeaning) {
    const std::pair<std::uint8_t, const char*> errors[] = {
        {0, "no error"},
        {3, "self-test result failed"},
        {4, "register map value out of range"},
        {7, "low-power mode not available for the selected operating mode"},
        {10, "sensor configuration error"},
        {11, "unknown error"},
        {255, "unknown error"},
    };
    // The unary plus prints the code as a number; a plain uint8_t would print as a character.
    for (const auto& [code, text] : errors) EXPECT_STREQ(SystemStatus::errorText(code), text) << +code;
    EXPECT_STREQ(SystemStatus::statusText(0), "idle");
    EXPECT_STREQ(SystemStatus::statusText(4), "executing self-test");
    EXPECT_STREQ(SystemStatus::statusText(7), "unknown status");
}

TEST_F(Status, PowerOnResultPerPart) {
    chip().setSelfTestResults(0x0F & ~0x08);  // the MCU fails its memory test
    // There is no begin() in this test: the result is read as the power-on left it.
    chip().powerCycleLoseConfig();
    std::this_thread::sleep_for(20ms);
    const SelfTestResult r = device().getSelfTestResult();
    EXPECT_TRUE(r.accel() && r.mag() && r.gyro());
    EXPECT_FALSE(r.mcu());
    EXPECT_FALSE(r.passed());
}

TEST_F(Status, BuiltInSelfTestPassesAndReturnsToTheMode) {
    ASSERT_TRUE(device().begin(OpMode::NDOF));
    chip().setSelfTestDuration(150ms);
    // Drops the mode switches made by begin(), so the two counted below belong to runSelfTest():
    // into CONFIG and back to NDOF.
    chip().clearLog();
    const auto t0 = std::chrono::steady_clock::now();
    const SelfTestResult r = device().runSelfTest();
    // Shows that the call waits for the test to finish and does not return an early result.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
    EXPECT_TRUE(r.passed());
    EXPECT_EQ(chip().selfTestRuns(), 1u);
    EXPECT_EQ(chip().mode(), 0x0C);
    const auto switches = chip().modeSwitches();
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(switches[0].to, 0x00);
}

TEST_F(Status, BuiltInSelfTestFailurePerPart) {
    ASSERT_TRUE(device().begin(OpMode::Config));
    chip().setSelfTestDuration(20ms);
    for (const std::uint8_t failing : {0x01, 0x02, 0x04}) {
        SCOPED_TRACE(+failing);
        // One part fails per pass: for 0x02 the result is 0x0F & ~0x02 = 0x0D. The cast is needed
        // because ~ promotes to int.
        chip().setSelfTestResults(static_cast<std::uint8_t>(0x0F & ~failing));
        const SelfTestResult r = device().runSelfTest();
        EXPECT_FALSE(r.passed());
        EXPECT_EQ(r.bits, 0x0F & ~failing);
        EXPECT_TRUE(r.mcu());  // not part of the built-in test
        const SystemStatus s = device().getSystemStatus();
        EXPECT_EQ(s.status, 1);
        EXPECT_EQ(s.error, 3);
    }
    // The log was not cleared here, so this covers begin() in CONFIG as well as the three runs.
    EXPECT_TRUE(chip().modeSwitches().empty());  // already in CONFIG
}

TEST_F(Status, ASelfTestThatNeverEndsAndAnAbsentChipAreErrors) {
    ASSERT_TRUE(device().begin(OpMode::AMG));
    chip().setSelfTestDuration(10s);
    EXPECT_THROW(device().runSelfTest(), IMUError);
    EXPECT_EQ(chip().mode(), 0x07);  // back in its mode all the same
    // Comes last, because nothing after it can reach the chip. Each getter must then throw, not
    // return default values that look like a reading.
    chip().setPresent(false);
    EXPECT_THROW(device().getSystemStatus(), IMUError);
    EXPECT_THROW(device().getSelfTestResult(), IMUError);
    EXPECT_THROW(device().getIdentity(), IMUError);
}

}  // namespace
}  // namespace velorin::test
