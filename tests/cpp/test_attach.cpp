// Attaching to a running chip without a reset, and the reasons a device gives
// for its failures.
#include "support/driver_access.hpp"

#include <array>
#include <cerrno>
#include <chrono>

#include "sim/fronts/uart.hpp"

using namespace std::chrono_literals;

namespace velorin::test {
namespace {

using Clock = std::chrono::steady_clock;

// A chip some earlier program set up: AMG mode, placement P6, the external
// crystal, offsets loaded.
std::shared_ptr<sim::Chip> runningChip(std::uint8_t opr_mode) {
    auto chip = makeChip();
    {
        auto dev = makeDevice(chip);
        EXPECT_TRUE(dev.imu.begin(OpMode::Config));
        dev.imu.setAxisRemap(AxisMapConfig::P6);
        dev.imu.setAxisSign(AxisMapSign::P6);
        dev.imu.setExtCrystalUse(true);
        OffsetBytes offsets{};
        for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = static_cast<std::uint8_t>(i + 1);
        dev.imu.setSensorOffsets(offsets);
        dev.imu.setMode(static_cast<OpMode>(opr_mode));
    }
    chip->clearLog();
    return chip;
}

TEST(Attach, TakesTheChipAsItIsAndWritesNothingButThePageSwitch) {
    auto chip = runningChip(0x07);
    const unsigned resets = chip->resetCount();
    auto dev = makeDevice(chip);
    ASSERT_TRUE(dev.imu.attach());
    EXPECT_EQ(chip->resetCount(), resets);
    // Page 1 is read (its settings, for a recovery) and page 0 selected again.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> writes;
    for (const auto& w : chip->writes()) writes.emplace_back(w.reg, w.value);
    EXPECT_EQ(writes, (std::vector<std::pair<std::uint8_t, std::uint8_t>>{{reg::PAGE_ID, 1}, {reg::PAGE_ID, 0}}));
    EXPECT_EQ(chip->page(), 0);
    EXPECT_EQ(chip->mode(), 0x07);
    EXPECT_EQ(dev.imu.lastError().code, ErrorCode::None);
    auto& impl = BNO055Access::impl(dev.imu);
    EXPECT_EQ(impl.config.mode.load(), OpMode::AMG);
    EXPECT_EQ(impl.config.axis_config.load(), AxisMapConfig::P6);
    EXPECT_EQ(impl.config.axis_sign.load(), AxisMapSign::P6);
    EXPECT_TRUE(impl.config.ext_crystal.load());
}

TEST(Attach, ARecoveryAfterAttachRestoresWhatTheChipCarried) {
    // In CONFIG mode the offsets are read too, so a recovery (which resets
    // the chip) puts the calibration back with the mode, placement and clock
    // source.
    auto chip = runningChip(0x00);
    auto dev = makeDevice(chip);
    ASSERT_TRUE(dev.imu.attach());
    dev.imu.setMode(OpMode::NDOF);
    chip->goneFor(50ms);
    chip->failNext(3);
    std::uint8_t byte = 0;
    ASSERT_TRUE(BNO055Access::impl(dev.imu).read8(reg::CHIP_ID, byte, 3));
    EXPECT_GE(dev.imu.getDiagnostics().reconnect_attempts, 1u);
    EXPECT_EQ(chip->mode(), 0x0C);
    EXPECT_EQ(chip->getRegister(0, reg::AXIS_MAP_CONFIG), static_cast<std::uint8_t>(AxisMapConfig::P6));
    EXPECT_EQ(chip->getRegister(0, reg::AXIS_MAP_SIGN), static_cast<std::uint8_t>(AxisMapSign::P6));
    EXPECT_TRUE(chip->externalCrystal());
    for (std::uint8_t i = 0; i < reg::OFFSETS_LEN; ++i) {
        EXPECT_EQ(chip->getRegister(0, static_cast<std::uint8_t>(reg::ACC_OFFSET_X_LSB + i)), i + 1) << int(i);
    }
}

// Sensor settings and an interrupt set-up another program gave the chip are
// put back by a recovery after attach(), and a set writes its own register
// alone.
TEST(Attach, ARecoveryAfterAttachRestoresThePage1SettingsTheChipCarried) {
    auto chip = makeChip();
    {
        auto other = makeDevice(chip);
        ASSERT_TRUE(other.imu.begin(OpMode::AMG));
        other.imu.setAccelSettings({AccelRange::G8, AccelBandwidth::Hz125, AccelPowerMode::Normal});
        other.imu.setGyroSettings({GyroRange::Dps500, GyroBandwidth::Hz47, GyroPowerMode::Normal});
        AccelAnyMotionSettings any_motion;
        any_motion.threshold_ms2 = 2.0;
        other.imu.configureAccelAnyMotion(any_motion);
        other.imu.enableInterrupt(InterruptSource::AccelAnyMotion, true);
    }
    std::array<std::uint8_t, 0x20> carried{};
    for (std::uint8_t r = 0x08; r < 0x20; ++r) carried[r] = chip->getRegister(1, r);
    auto dev = makeDevice(chip);
    ASSERT_TRUE(dev.imu.attach());
    chip->clearLog();
    dev.imu.setMagSettings({MagRate::Hz30, MagOperationMode::Regular, MagPowerMode::Normal});
    std::vector<std::uint8_t> page1_writes;
    for (const auto& w : chip->writes())
        if (w.page == 1 && w.reg != reg::PAGE_ID) page1_writes.push_back(w.reg);
    EXPECT_EQ(page1_writes, std::vector<std::uint8_t>{0x09});  // MAG_CONFIG alone
    carried[0x09] = chip->getRegister(1, 0x09);

    chip->powerCycleLoseConfig();
    chip->failNext(3);
    std::uint8_t byte = 0;
    ASSERT_TRUE(BNO055Access::impl(dev.imu).read8(reg::CHIP_ID, byte, 3));
    ASSERT_GE(dev.imu.getDiagnostics().reconnect_attempts, 1u);
    EXPECT_EQ(chip->mode(), 0x07);
    for (std::uint8_t r = 0x08; r < 0x20; ++r) EXPECT_EQ(chip->getRegister(1, r), carried[r]) << "page 1 " << +r;
}

// The two halves pull against each other: attach() must keep trying long enough for a 400 ms boot,
// yet stop when no chip ever answers.
TEST(Attach, FindsAChipStillBootingAndGivesUpOnAMissingOneWithinASecond) {
    {
        auto chip = makeChip(400ms);
        chip->powerCycleLoseConfig();  // booting for the next 400 ms
        auto dev = makeDevice(chip);
        EXPECT_TRUE(dev.imu.attach());
    }
    auto chip = makeChip();
    chip->setPresent(false);
    auto dev = makeDevice(chip);
    const auto t0 = Clock::now();
    EXPECT_FALSE(dev.imu.attach());
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(dev.imu.lastError().code, ErrorCode::TransportError);
    // A failed attach() does not count as a reconnect.
    EXPECT_EQ(dev.imu.getDiagnostics().reconnect_attempts, 0u);
}

TEST(Attach, AnotherChipIsNamedWithItsIdentity) {
    auto chip = makeChip();
    chip->setIdentity(0x55);
    auto dev = makeDevice(chip);
    EXPECT_FALSE(dev.imu.attach());
    const ErrorInfo e = dev.imu.lastError();
    EXPECT_EQ(e.code, ErrorCode::WrongChip);
    EXPECT_EQ(e.chip_id, 0x55);
}

TEST(ErrorReasons, BeginStartsAfreshAndKeepsTheReasonOfItsFailure) {
    auto chip = makeChip();
    chip->setIdentity(0x32);
    auto dev = makeDevice(chip);
    // Plants an old reason, so the WrongChip below can only come from begin() itself.
    BNO055Access::impl(dev.imu).fail(ErrorCode::Timeout);
    // begin() retries its identity polls before it gives up; keep them short.
    EXPECT_FALSE(dev.imu.begin());
    EXPECT_EQ(dev.imu.lastError().code, ErrorCode::WrongChip);
    EXPECT_EQ(dev.imu.lastError().chip_id, 0x32);
    // The same device object is used again: a success has to clear the WrongChip left by the
    // failed try.
    chip->setIdentity(0xA0);
    ASSERT_TRUE(dev.imu.begin());
    EXPECT_EQ(dev.imu.lastError().code, ErrorCode::None);
}

TEST(ErrorReasons, TextsNameEveryReason) {
    EXPECT_STREQ(errorText(ErrorCode::NotI2cAdapter), "not an I2C adapter");
    EXPECT_STREQ(errorText(ErrorCode::None), "no error");
    EXPECT_STREQ(errorText(static_cast<ErrorCode>(200)), "unknown");
    // The loop needs the codes to run without gaps from 0 and TransportError to be the last; a
    // code added after it would go unchecked unless the bound moves too.
    for (int c = 0; c <= static_cast<int>(ErrorCode::TransportError); ++c) {
        EXPECT_STRNE(errorText(static_cast<ErrorCode>(c)), "unknown") << c;
    }
}

// The reasons of the built-in buses, from the errors the kernel gives.
struct NodeCase {
    const char* name;
    std::string path;
    bool uart;
    ErrorCode code;
    int sys_errno;
};

class NodeReasons : public ::testing::TestWithParam<NodeCase> {};

TEST_P(NodeReasons, OpenFailuresSayWhy) {
    const NodeCase& c = GetParam();
    // The bus is chosen at run time by two different constructors, so the optional lets each case
    // build its device in place.
    std::optional<BNO055> dev;
    if (c.uart) {
        BNO055::UARTConfig cfg;
        cfg.port = c.path;
        dev.emplace(cfg);
    } else {
        dev.emplace(0x28, c.path);
    }
    LogCapture log;
    dev->setLogger(log.logger());
    EXPECT_FALSE(dev->attach());
    EXPECT_EQ(dev->lastError().code, c.code);
    // qemu-user answers a request it does not know with ENOSYS, where the
    // kernel says ENOTTY.
    const int got = dev->lastError().sys_errno;
    // ENOSYS passes only where ENOTTY is expected; ENOENT and EISDIR must match exactly.
    EXPECT_TRUE(got == c.sys_errno || (c.sys_errno == ENOTTY && got == ENOSYS)) << got;
}

// The errno shows which step failed. A missing node gives ENOENT at the open, /dev/null opens but
// refuses the bus or terminal request with ENOTTY, and a directory gives EISDIR, still reported as
// NotI2cAdapter.
INSTANTIATE_TEST_SUITE_P(
    Cases, NodeReasons,
    ::testing::Values(NodeCase{"MissingNode", "/dev/i2c-velorin-none", false, ErrorCode::NoBusNode, ENOENT},
                      NodeCase{"NotAnAdapter", "/dev/null", false, ErrorCode::NotI2cAdapter, ENOTTY},
                      NodeCase{"ADirectory", "/", false, ErrorCode::NotI2cAdapter, EISDIR},
                      NodeCase{"MissingPort", "/dev/tty-velorin-none", true, ErrorCode::NoBusNode, ENOENT},
                      NodeCase{"NotATerminal", "/dev/null", true, ErrorCode::NotSerialPort, ENOTTY}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorReasons, NoAcknowledgeOnAnI2cDevNodeWithoutTheChip) {
    if (!sim::preloadActive()) GTEST_SKIP() << "i2c-dev shim not preloaded";
    ScopedI2cBus bus;
    BNO055 dev(0x29, bus.path());  // nothing at 0x29
    LogCapture log;
    dev.setLogger(log.logger());
    EXPECT_FALSE(dev.attach());
    // The node itself opens, so the reason comes from the unanswered transfer and not from the
    // path.
    EXPECT_EQ(dev.lastError().code, ErrorCode::NoAcknowledge);
    EXPECT_EQ(dev.lastError().sys_errno, EREMOTEIO);
}

TEST(ErrorReasons, SilenceOnTheSerialLineIsATimeout) {
    auto chip = makeChip();
    chip->setPresent(false);
    // Declared before the device, so the port's other end outlives it. The line stays open while
    // the absent chip sends no reply, hence a Timeout and not a NoBusNode.
    sim::UartServer server(chip);
    BNO055::UARTConfig cfg;
    cfg.port = server.slavePath();
    // 20 ms for each wait keeps the repeated tries of attach() short.
    cfg.timeout_sec = 0.02;
    BNO055 dev(cfg);
    LogCapture log;
    dev.setLogger(log.logger());
    EXPECT_FALSE(dev.attach());
    EXPECT_EQ(dev.lastError().code, ErrorCode::Timeout);
}

}  // namespace
}  // namespace velorin::test

namespace velorin::test {
namespace {

// begin() where nothing answers: it tells within a few seconds, with one
// error line and the bus's reason, instead of recovering a hundred times.
// A chip that is still booting (silent, as after a power-up) is waited for.
TEST(BeginWithoutAChip, GivesUpWithinSecondsWhenNothingAcknowledges) {
    if (!sim::preloadActive()) GTEST_SKIP() << "i2c-dev shim not preloaded";
    ScopedI2cBus bus;
    BNO055 dev(0x29, bus.path());  // nothing at 0x29
    LogCapture log;
    dev.setLogger(log.logger());
    const auto t0 = Clock::now();
    EXPECT_FALSE(dev.begin());
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(dev.lastError().code, ErrorCode::NoAcknowledge);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].first, LogLevel::Error);
    EXPECT_EQ(lines[0].second, "BNO055 not detected. Found ID: 0x00 (nothing answers: no acknowledge from the address)");
}

TEST(BeginWithoutAChip, GivesUpWithinSecondsOnASilentSerialLine) {
    auto chip = makeChip();
    chip->setPresent(false);
    sim::UartServer server(chip);
    BNO055::UARTConfig cfg;
    cfg.port = server.slavePath();
    cfg.timeout_sec = 0.02;
    BNO055 dev(cfg);
    LogCapture log;
    dev.setLogger(log.logger());
    const auto t0 = Clock::now();
    EXPECT_FALSE(dev.begin());
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(dev.lastError().code, ErrorCode::Timeout);
    EXPECT_EQ(log.lines().size(), 1u);
}

TEST(BeginWithoutAChip, WaitsForAChipStillBootingAfterPowerUp) {
    if (!sim::preloadActive()) GTEST_SKIP() << "i2c-dev shim not preloaded";
    auto chip = makeChip(900ms);
    ScopedI2cBus bus(chip);
    chip->powerCycleLoseConfig();  // silent for the next 900 ms
    BNO055 dev(0x28, bus.path());
    LogCapture log;
    dev.setLogger(log.logger());
    EXPECT_TRUE(dev.begin(OpMode::NDOF));
    EXPECT_EQ(chip->mode(), 0x0C);
}

}  // namespace
}  // namespace velorin::test
