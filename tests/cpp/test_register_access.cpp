// Register access: retries, counters, log lines, recovery and bus lifecycle.
#include "support/driver_access.hpp"

#include <chrono>
#include <functional>

using namespace std::chrono_literals;

namespace velorin::test {
namespace {

using Lines = std::vector<std::pair<LogLevel, std::string>>;

// One register operation that is bound to fail, with what it must leave behind. The absent-chip
// test runs each entry against the driver's Impl and compares both the log and the change in the
// counters.
struct FailingOp {
    const char* name;
    std::function<bool(BNO055::Impl&)> run;
    // The whole log of the operation in order, so an extra line fails the test as much as a
    // missing one.
    Lines expected_log;
    // Increases caused by this one operation, not totals, in the order write failures, read
    // failures, reconnect attempts.
    Diagnostics expected;
};

// What a recovery logs when the chip does not answer at all. In the expected logs it stands
// between the last retry warning and the final error.
const Lines kReconnectGivesUp = {
    {LogLevel::Warning, "Attempting to reconnect I2C and reinitialize BNO055..."},
    {LogLevel::Error, "Reconnection failed: BNO055 not detected or failed to boot"},
};

// The parentheses select the constructor that makes n copies of one entry.
Lines repeated(int n, LogLevel level, const std::string& text) { return Lines(n, {level, text}); }

Lines concat(std::initializer_list<Lines> parts) {
    Lines out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The table is built once, on the first call, and then shared by the runs on both bus kinds.
const std::vector<FailingOp>& failingOps() {
    static const std::vector<FailingOp> ops = {
        {"read8",
         [](BNO055::Impl& d) {
             std::uint8_t v = 0;
             // Three attempts give three warnings, then one recovery is tried. The read failure
             // counter rises by four, one more than the attempts asked for.
             return d.read8(reg::OPR_MODE, v, 3);
         },
         concat({repeated(3, LogLevel::Warning, "I2C/UART read failed, retrying..."), kReconnectGivesUp,
                 {{LogLevel::Error, "I2C/UART read failed permanently"}}}),
         {0, 4, 1}},
        {"write8", [](BNO055::Impl& d) { return d.write8(reg::OPR_MODE, 0x0C, 3); },
         concat({repeated(3, LogLevel::Warning, "I2C/UART write failed, retrying..."), kReconnectGivesUp,
                 {{LogLevel::Error, "I2C/UART write failed permanently"}}}),
         {4, 0, 1}},
        {"writeLen",
         [](BNO055::Impl& d) {
             const OffsetBytes bytes{};
             return d.writeLen(reg::ACC_OFFSET_X_LSB, bytes.data(), 22, 3);
         },
         concat({repeated(3, LogLevel::Warning, "I2C/UART writeLen failed, retrying..."), kReconnectGivesUp,
                 {{LogLevel::Error, "I2C/UART writeLen failed permanently"}}}),
         {4, 0, 1}},
        {"readLen",
         [](BNO055::Impl& d) {
             std::uint8_t buf[45];
             // A burst that fails is dropped, not recovered: one warning for all five attempts, no
             // reconnect, and a failure count of six. Only the first drop of a streak is logged,
             // so a second failing burst after this entry would have an empty log.
             return d.readLen(reg::ACC_DATA_X_LSB, buf, 45, 5);
         },
         {{LogLevel::Warning, "I2C/UART readLen drop (frame skipped)"}},
         {0, 6, 0}},
    };
    return ops;
}

// Gives these tests a suite name of their own. The fixture and its bus parameter come from
// OnEachBus.
class RegisterAccess : public OnEachBus {};

TEST_P(RegisterAccess, OperationOnAbsentChipRetriesRecoversAndGivesUp) {
    chip().setPresent(false);
    for (const FailingOp& op : failingOps()) {
        SCOPED_TRACE(op.name);
        log().clear();
        // The counters run on from one operation to the next, so each entry is measured against a
        // snapshot. The log can simply be cleared.
        const Diagnostics before = device().getDiagnostics();
        EXPECT_FALSE(op.run(impl()));
        EXPECT_EQ(log().entries(), op.expected_log);
        const Diagnostics after = device().getDiagnostics();
        EXPECT_EQ(after.write_failures - before.write_failures, op.expected.write_failures);
        EXPECT_EQ(after.read_failures - before.read_failures, op.expected.read_failures);
        EXPECT_EQ(after.reconnect_attempts - before.reconnect_attempts, op.expected.reconnect_attempts);
    }
}

TEST_P(RegisterAccess, MultiRegisterReadPausesGrowWithTheAttempt) {
    chip().setPresent(false);
    std::uint8_t buf[18];
    // Only a lower bound is checked, because a sleep may last longer than asked but not shorter.
    // The steady clock is immune to changes of the system time.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(impl().readLen(reg::ACC_DATA_X_LSB, buf, 18, 5));
    // 0.5 + 1.0 + 1.5 + 2.0 + 2.5 ms of pauses and no chip reset.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 7500us);
    // A recovery would have reset the chip, so zero resets shows that a failed burst does not
    // start one.
    EXPECT_EQ(chip().resetCount(), 0u);
}

TEST_P(RegisterAccess, ADropStreakIsLoggedOnceAndItsEndWithItsLength) {
    std::uint8_t buf[18];
    const auto burst = [&] { return impl().readLen(reg::ACC_DATA_X_LSB, buf, 18, 5); };
    const Lines first = {{LogLevel::Warning, "I2C/UART readLen drop (frame skipped)"}};
    // A lone drop says just that; the streak's end line needs a streak.
    chip().setPresent(false);
    EXPECT_FALSE(burst());
    chip().setPresent(true);
    EXPECT_TRUE(burst());
    EXPECT_EQ(log().entries(), first);

    log().clear();
    chip().setPresent(false);
    // Forty failed bursts in a row must add a single line. Otherwise an unplugged sensor would
    // flood the log at the polling rate.
    for (int i = 0; i < 40; ++i) EXPECT_FALSE(burst());
    EXPECT_EQ(log().entries(), first);
    // 40 drops here and the lone one above, each counting 6, make 246. Clearing the log does not
    // touch the counters.
    EXPECT_EQ(device().getDiagnostics().read_failures, 6u * 41);  // every failure still counted
    chip().setPresent(true);
    EXPECT_TRUE(burst());
    // The second success checks that the end of the streak is reported once and not after every
    // good burst.
    EXPECT_TRUE(burst());
    EXPECT_EQ(log().entries(),
              concat({first, {{LogLevel::Warning, "I2C/UART readLen drops ended: 40 frames skipped in a row"}}}));

    // The next outage is a streak of its own.
    log().clear();
    chip().setPresent(false);
    EXPECT_FALSE(burst());
    EXPECT_EQ(log().entries(), first);
}

TEST_P(RegisterAccess, TransientFailureIsRetriedWithoutRecovery) {
    // Two failures against three attempts: the third one succeeds, so there are two warnings and
    // no recovery.
    chip().failNext(2);
    std::uint8_t id = 0;
    EXPECT_TRUE(impl().read8(reg::CHIP_ID, id, 3));
    EXPECT_EQ(id, 0xA0);
    EXPECT_EQ(log().entries(), repeated(2, LogLevel::Warning, "I2C/UART read failed, retrying..."));
    const Diagnostics d = device().getDiagnostics();
    EXPECT_EQ(d.read_failures, 2u);
    EXPECT_EQ(d.reconnect_attempts, 0u);
}

TEST_P(RegisterAccess, BurstSucceedsAfterFailedAttempts) {
    chip().failNext(4);
    std::uint8_t buf[45];
    EXPECT_TRUE(impl().readLen(reg::ACC_DATA_X_LSB, buf, 45, 5));
    // Four of five attempts fail, yet nothing is logged, because a burst warns only when the whole
    // frame is lost. The counter is then the only trace of the trouble.
    EXPECT_TRUE(log().entries().empty());
    EXPECT_EQ(device().getDiagnostics().read_failures, 4u);
}

TEST_P(RegisterAccess, FirstAccessOpensTheBus) {
    // Construction does not open the bus; the first access does. An unreachable device therefore
    // shows up at the first read and not in the constructor.
    EXPECT_FALSE(impl().busOpen());
    EXPECT_TRUE(device().getAccelerometerNoexcept().has_value());
    EXPECT_TRUE(impl().busOpen());
}

TEST_P(RegisterAccess, RecoveryResetsChipAndRestoresConfiguration) {
    // These setters give the driver the state it must put back later. Nothing is set again after
    // the power cycle, so what the chip holds at the end comes from the driver's own copy.
    device().setMode(OpMode::NDOF);
    device().setAxisRemap(AxisMapConfig::P0);
    device().setAxisSign(AxisMapSign::P3);
    device().setExtCrystalUse(true);
    OffsetBytes offsets{};
    // A different value in each byte, from 0x10 up, so that a shifted or partial restore shows.
    for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = static_cast<std::uint8_t>(0x10 + i);
    device().setSensorOffsets(offsets);

    // A brown-out: the chip comes back with its power-on configuration and the
    // transfers in flight fail.
    chip().powerCycleLoseConfig();
    chip().failNext(3);
    // Makes sure that the configuration is really gone. Otherwise the checks below would pass
    // without any restore.
    ASSERT_EQ(chip().getRegister(0, reg::OPR_MODE), 0x00);
    log().clear();
    const unsigned resets_before = chip().resetCount();

    // The three injected failures use up the read's attempts and set off the recovery. The caller
    // still gets a value, so the read is completed after it.
    const auto temp = device().getTemperatureNoexcept();
    EXPECT_TRUE(temp.has_value());
    EXPECT_EQ(chip().resetCount(), resets_before + 1);
    EXPECT_EQ(chip().getRegister(0, reg::OPR_MODE), 0x0C);
    EXPECT_EQ(chip().getRegister(0, reg::AXIS_MAP_CONFIG), 0x21);
    EXPECT_EQ(chip().getRegister(0, reg::AXIS_MAP_SIGN), 0x02);
    EXPECT_EQ(chip().getRegister(0, reg::UNIT_SEL), 0x00);
    EXPECT_EQ(chip().getRegister(0, reg::PWR_MODE), 0x00);
    EXPECT_TRUE(chip().externalCrystal());
    for (std::size_t i = 0; i < offsets.size(); ++i)
        EXPECT_EQ(chip().getRegister(0, static_cast<std::uint8_t>(reg::ACC_OFFSET_X_LSB + i)), offsets[i]) << i;

    EXPECT_TRUE(log().contains(LogLevel::Warning, "Attempting to reconnect I2C and reinitialize BNO055..."));
    EXPECT_TRUE(log().contains(LogLevel::Info, "BNO055 reconnected successfully and state restored"));
    EXPECT_EQ(device().getDiagnostics().reconnect_attempts, 1u);
}

TEST_P(RegisterAccess, RecoveryWithoutCachedOffsetsLeavesOffsetsAlone) {
    device().setMode(OpMode::NDOF);
    // Drops the writes made by setMode, so that the list compared below holds the recovery's
    // alone.
    chip().clearLog();
    chip().failNext(3);
    std::uint8_t v = 0;
    EXPECT_TRUE(impl().read8(reg::OPR_MODE, v, 3));
    // Reading NDOF back shows that the read was completed after the mode had been restored, as the
    // reset leaves the chip in CONFIG.
    EXPECT_EQ(v, 0x0C);
    for (const auto& w : chip().writes()) EXPECT_NE(w.reg, reg::ACC_OFFSET_X_LSB);
    // The recovery's writes, in order, after its reset.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> writes;
    for (const auto& w : chip().writes()) writes.emplace_back(w.reg, w.value);
    // The order matters to the chip: units and axis mapping can only be written in CONFIG, so
    // OPR_MODE goes to 0x00 before the axis registers and to 0x0C last of all. The axis registers
    // are written although this test never set them.
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> expected = {
        {reg::SYS_TRIGGER, 0x20}, {reg::PWR_MODE, 0x00},        {reg::PAGE_ID, 0x00},
        {reg::SYS_TRIGGER, 0x00}, {reg::UNIT_SEL, 0x00},        {reg::OPR_MODE, 0x00},
        {reg::AXIS_MAP_CONFIG, 0x24}, {reg::AXIS_MAP_SIGN, 0x00}, {reg::OPR_MODE, 0x0C},
    };
    EXPECT_EQ(writes, expected);
}

TEST_P(RegisterAccess, RecoveryFailsWhenChipDoesNotBootAfterReset) {
    // The failures use up the attempts, and the reset of the recovery then leaves the chip dead.
    // This is a later stage than a chip that is not detected, and it has its own message.
    chip().setNeverBootAfterReset(true).failNext(3);
    std::uint8_t v = 0;
    EXPECT_FALSE(impl().read8(reg::OPR_MODE, v, 3));
    EXPECT_TRUE(log().contains(LogLevel::Error, "Reconnection failed: BNO055 did not boot after reset"));
    // The recovery logs its reason first, and the operation's own verdict must come last.
    EXPECT_EQ(log().entries().back(), std::make_pair(LogLevel::Error, std::string("I2C/UART read failed permanently")));
    EXPECT_EQ(device().getDiagnostics().read_failures, 4u);
}

TEST_P(RegisterAccess, GetterDuringRecoveryOnAnotherThreadWaitsForIt) {
    // All three failures are meant for the thread's read. The sleep below lets it go first, so
    // that the getter does not use up any of them.
    chip().failNext(3);
    std::thread t([&] {
        std::uint8_t v = 0;
        EXPECT_TRUE(impl().read8(reg::CHIP_ID, v, 3));
    });
    // A successful recovery takes at least 750 ms, as the transport lifecycle test checks, so 30
    // ms lands well inside it.
    std::this_thread::sleep_for(30ms);  // inside the recovery by now
    // The getter must wait and then return data. Reaching the bus in the middle of the recovery
    // would meet a closed bus or a chip in reset.
    EXPECT_TRUE(device().getAccelerometerNoexcept().has_value());
    t.join();
}

INSTANTIATE_TEST_SUITE_P(Bus, RegisterAccess, ::testing::Values(BusKind::Transport, BusKind::I2cDev), busName);

TEST(RegisterAccessI2c, MultiRegisterWriteCarriesAtMost31Bytes) {
    // The skip returns from the test at once, so it has to come before the device is set up on the
    // i2c-dev bus.
    if (!sim::preloadActive()) GTEST_SKIP() << "i2c-dev shim not preloaded";
    DeviceOnBus bus(BusKind::I2cDev);
    BNO055::Impl& d = bus.impl();
    std::uint8_t data[32] = {};
    // openBus and writeLenRaw are called directly here, so the test takes the bus mutex itself and
    // holds it to the end.
    std::lock_guard lock(d.bus.mutex);
    ASSERT_TRUE(d.openBus());
    bus.chip().clearLog();
    EXPECT_FALSE(d.writeLenRaw(0x43, data, 32));
    // The 32-byte write is refused before anything reaches the chip, not cut short. With the
    // register address in front, 31 data bytes make a message of 32.
    EXPECT_TRUE(bus.chip().log().empty());
    EXPECT_TRUE(d.writeLenRaw(0x43, data, 31));
    ASSERT_EQ(bus.chip().log().size(), 1u);
    EXPECT_EQ(bus.chip().log()[0].bytes.size(), 31u);
}

TEST(RegisterAccessI2c, MissingNodeLogsAndKeepsBusClosed) {
    LogCapture log;
    BNO055 device(0x28, "/dev/i2c-velorin-does-not-exist");
    device.setLogger(log.logger());
    EXPECT_FALSE(device.getAccelerometerNoexcept().has_value());
    EXPECT_TRUE(log.contains(LogLevel::Error, "Failed to open I2C device: /dev/i2c-velorin-does-not-exist"));
    EXPECT_FALSE(BNO055Access::impl(device).busOpen());
    // A bus that cannot be opened counts like a failed transfer: six for the burst, as with an
    // absent chip.
    EXPECT_EQ(device.getDiagnostics().read_failures, 6u);
}

TEST(RegisterAccessI2c, NodeThatRefusesTheAddressIsClosedAgain) {
    LogCapture log;
    // /dev/null opens but rejects the I2C address request. The descriptor must be closed again, or
    // the bus would pass for open and later accesses would use it.
    BNO055 device(0x28, "/dev/null");
    device.setLogger(log.logger());
    EXPECT_FALSE(device.getAccelerometerNoexcept().has_value());
    EXPECT_TRUE(log.contains(LogLevel::Error, "Failed to set I2C slave address"));
    EXPECT_FALSE(BNO055Access::impl(device).busOpen());
}

// --- Transport lifecycle -------------------------------------------------

TEST(TransportLifecycle, OpenFailureKeepsBusClosedAndCountsAttempts) {
    auto chip = makeChip();
    auto transport = std::make_unique<sim::SimTransport>(chip);
    // Has to be set before the transport is moved into the device, since the local pointer is
    // empty afterwards.
    transport->record()->failOpen(true);
    LogCapture log;
    BNO055 device(std::move(transport));
    device.setLogger(log.logger());
    std::uint8_t v = 0;
    EXPECT_FALSE(BNO055Access::impl(device).read8(reg::CHIP_ID, v, 3));
    EXPECT_FALSE(BNO055Access::impl(device).busOpen());
    EXPECT_EQ(device.getDiagnostics().read_failures, 4u);
    // The recovery ends silently when the transport will not open.
    EXPECT_FALSE(log.contains(LogLevel::Error, "Reconnection failed: BNO055 not detected or failed to boot"));
    // The chip saw no traffic, so all the counted failures come from opening and none from
    // transfers.
    EXPECT_TRUE(chip->log().empty());
}

TEST(TransportLifecycle, OpenLeavesBusOpenAndDestructionClosesThenDeletes) {
    auto chip = makeChip();
    // Shared between the test and the transport, so the record can still be read after the device
    // has destroyed the transport.
    auto events = std::make_shared<sim::TransportRecord>();
    {
        BNO055 device(std::make_unique<sim::SimTransport>(chip, events));
        EXPECT_TRUE(device.getAccelerometerNoexcept().has_value());
        EXPECT_TRUE(BNO055Access::impl(device).busOpen());
    }
    EXPECT_EQ(events->openCount(), 1);
    EXPECT_EQ(events->closeCount(), 1);
    EXPECT_TRUE(events->destroyed());
}

TEST(TransportLifecycle, NeverOpenedTransportIsDeletedWithoutClose) {
    // Nothing is read before the device goes away, so the transport was never opened and must not
    // be closed, only deleted.
    auto events = std::make_shared<sim::TransportRecord>();
    { BNO055 device(std::make_unique<sim::SimTransport>(makeChip(), events)); }
    EXPECT_EQ(events->openCount(), 0);
    EXPECT_EQ(events->closeCount(), 0);
    EXPECT_TRUE(events->destroyed());
}

TEST(TransportLifecycle, RecoveryClosesThenReopensAfterAPause) {
    auto chip = makeChip();
    auto events = std::make_shared<sim::TransportRecord>();
    BNO055 device(std::make_unique<sim::SimTransport>(chip, events));
    EXPECT_TRUE(device.getAccelerometerNoexcept().has_value());
    chip->failNext(3);
    // The first read opened the transport. Clearing here leaves the recovery's own calls in the
    // order examined below.
    events->clear();
    std::uint8_t v = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(BNO055Access::impl(device).read8(reg::CHIP_ID, v, 3));
    // At least 750 ms of pauses in total. As with the burst pauses, only the lower bound can be
    // relied on.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms + 600ms + 50ms);
    EXPECT_EQ(events->openCount(), 2);
    EXPECT_EQ(events->closeCount(), 1);
    using K = sim::TransportCall::Kind;
    const auto order = events->order();
    const auto close_at = std::find(order.begin(), order.end(), K::Close);
    // Both ASSERTs protect the dereference below: without a Close, or with nothing after it, the
    // iterator would point past the end.
    ASSERT_NE(close_at, order.end());
    ASSERT_NE(close_at + 1, order.end());
    EXPECT_EQ(*(close_at + 1), K::Open);
}

// --- Move semantics ------------------------------------------------------

TEST(DeviceMove, MoveConstructedDeviceKeepsTheOpenBus) {
    auto chip = makeChip();
    auto events = std::make_shared<sim::TransportRecord>();
    BNO055 first(std::make_unique<sim::SimTransport>(chip, events));
    ASSERT_TRUE(first.getAccelerometerNoexcept().has_value());
    BNO055 second(std::move(first));
    // The moved-from device has no implementation left, so only second may be used from here on.
    EXPECT_FALSE(BNO055Access::hasImpl(first));
    EXPECT_TRUE(second.getAccelerometerNoexcept().has_value());
    // One open and no close: the move hands over the live transport and does not reconnect.
    EXPECT_EQ(events->openCount(), 1);
    EXPECT_EQ(events->closeCount(), 0);
}

TEST(DeviceMove, MoveAssignmentTearsDownTheOldDevice) {
    auto chip_a = makeChip();
    auto chip_b = makeChip();
    auto events_a = std::make_shared<sim::TransportRecord>();
    auto events_b = std::make_shared<sim::TransportRecord>();
    BNO055 a(std::make_unique<sim::SimTransport>(chip_a, events_a));
    BNO055 b(std::make_unique<sim::SimTransport>(chip_b, events_b));
    ASSERT_TRUE(a.getAccelerometerNoexcept().has_value());
    ASSERT_TRUE(b.getAccelerometerNoexcept().has_value());
    a = std::move(b);
    // The old transport is closed and deleted during the assignment, not when a goes out of scope,
    // while the transport taken over from b stays open.
    EXPECT_EQ(events_a->closeCount(), 1);
    EXPECT_TRUE(events_a->destroyed());
    EXPECT_EQ(events_b->closeCount(), 0);
    // Leaves exactly one transfer to find, which shows that a now talks to the second chip.
    chip_b->clearLog();
    EXPECT_TRUE(a.getAccelerometerNoexcept().has_value());
    EXPECT_EQ(chip_b->log().size(), 1u);

    // A self-move must leave the device working. An assignment that released its own
    // implementation before taking the other's would lose it here.
    BNO055& self = a;
    a = std::move(self);
    EXPECT_TRUE(a.getAccelerometerNoexcept().has_value());
}

// --- Logging -------------------------------------------------------------

TEST(Logging, DefaultSinkWritesOnePrefixedLinePerMessage) {
    // The node does not need to exist, because logging does not touch the bus.
    BNO055 device(0x28, "/dev/i2c-velorin-does-not-exist");
    ::testing::internal::CaptureStderr();
    BNO055Access::impl(device).log(LogLevel::Error, "boom");
    BNO055Access::impl(device).log(LogLevel::Warning, "I2C/UART read failed, retrying...");
    BNO055Access::impl(device).log(LogLevel::Info, "hello");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[velorin::BNO055] [ERROR] boom\n"
              "[velorin::BNO055] [WARNING] I2C/UART read failed, retrying...\n"
              "[velorin::BNO055] [INFO] hello\n");
}

// Log lines carry paths and names from outside; no control character in them
// may end the line, forge another one or drive the terminal.
TEST(Logging, ControlCharactersInAMessageAreEscaped) {
    // The message is a std::string with an explicit length where needed, because one case starts
    // with a NUL byte that would end a C string.
    struct Case {
        const char* name;
        std::string message, logged;
    };
    // Valid UTF-8 passes unchanged, but U+0085 and U+009B are control characters and get escaped
    // byte by byte. In the case of invalid bytes, E2 82 lacks its third byte and ED A0 80 encodes
    // a surrogate, which UTF-8 forbids. Backslashes are not escaped, so a logged \n may also have
    // been those two characters in the message.
    const Case cases[] = {
        {"plain text stays", "Failed to open I2C device: /dev/i2c-1", "Failed to open I2C device: /dev/i2c-1"},
        {"newline, return, tab", "a\nb\rc\td", "a\\nb\\rc\\td"},
        {"other C0 controls, DEL", std::string("\0\x01\x1b[31m\x7f", 8), "\\x00\\x01\\x1B[31m\\x7F"},
        {"UTF-8 stays", "K\xc3\xb6ln \xe2\x82\xac \xf0\x9f\x98\x80", "K\xc3\xb6ln \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"C1 controls", "a\xc2\x85" "b\xc2\x9b", "a\\xC2\\x85b\\xC2\\x9B"},
        {"bytes that are not UTF-8", "\xff\xc3(\xe2\x82\xed\xa0\x80", "\\xFF\\xC3(\\xE2\\x82\\xED\\xA0\\x80"},
        {"a cut UTF-8 sequence at the end", "x\xe2\x82", "x\\xE2\\x82"},
        {"escaped text is left as it is", "a\\nb \\x1B", "a\\nb \\x1B"},
    };
    BNO055 device(0x28, "/dev/i2c-velorin-does-not-exist");
    LogCapture log;
    device.setLogger(log.logger());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        BNO055Access::impl(device).log(LogLevel::Warning, c.message);
        // The logger already receives the escaped text, so a custom sink does not have to escape
        // it again.
        EXPECT_EQ(log.entries(), (Lines{{LogLevel::Warning, c.logged}}));
    }
    device.setLogger({});
    ::testing::internal::CaptureStderr();
    // Unescaped, this would print a second line that looks like a genuine INFO message. The
    // default sink must keep it on one line.
    BNO055Access::impl(device).log(LogLevel::Error, "x\n[velorin::BNO055] [INFO] forged");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[velorin::BNO055] [ERROR] x\\n[velorin::BNO055] [INFO] forged\n");
}

TEST(Logging, EmptyLoggerRestoresTheDefaultSink) {
    BNO055 device(0x28, "/dev/i2c-velorin-does-not-exist");
    LogCapture log;
    device.setLogger(log.logger());
    BNO055Access::impl(device).log(LogLevel::Info, "to the logger");
    // An empty function means the default sink, not silence.
    device.setLogger({});
    ::testing::internal::CaptureStderr();
    BNO055Access::impl(device).log(LogLevel::Info, "to stderr");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[velorin::BNO055] [INFO] to stderr\n");
    // The logger still holds only the first message, so the second went to stderr alone and not to
    // both.
    EXPECT_EQ(log.entries(), (Lines{{LogLevel::Info, "to the logger"}}));
}

}  // namespace
}  // namespace velorin::test

namespace velorin::test {
namespace {

TEST(Version, TheLibraryAndTheHeadersSayTheProjectsVersion) {
    // version() reports what the library was built as, and the macros what the headers say.
    // Checking both against the project's version catches a mismatch between them. The second
    // check leaves no room for a suffix after the patch number.
    EXPECT_STREQ(version(), VELORIN_TEST_PROJECT_VERSION);
    EXPECT_EQ(std::to_string(VELORIN_VERSION_MAJOR) + "." + std::to_string(VELORIN_VERSION_MINOR) + "." +
                  std::to_string(VELORIN_VERSION_PATCH),
              VELORIN_TEST_PROJECT_VERSION);
}

}  // namespace
}  // namespace velorin::test
