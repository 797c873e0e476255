// Register access over the chip's UART protocol, against the virtual chip on a
// pseudo-terminal: the driver's real serial code (open, termios, poll, read,
// write) runs unchanged.
#include "support/driver_access.hpp"

#include "sim/fronts/uart.hpp"

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace velorin::test {
namespace {

using sim::Bytes;

// Runs a device over a pseudo-terminal served by the virtual chip. Member order matters: server_
// is built from chip_, and device_ comes last so that it is destroyed first, while the log it
// writes to and the terminal it talks through still exist.
class Uart : public ::testing::Test {
protected:
    // The port's path is known only once server_ exists, so the device sits in an optional and is
    // built here in the body. The 0.1 s timeout is the 100 ms wait that the delays in the tests
    // below are measured against.
    explicit Uart(double timeout_sec = 0.1) : chip_(makeChip()), server_(chip_) {
        BNO055::UARTConfig cfg;
        cfg.port = server_.slavePath();
        cfg.timeout_sec = timeout_sec;
        device_.emplace(cfg);
        device_->setLogger(log_.logger());
    }
    BNO055& device() { return *device_; }
    BNO055::Impl& impl() { return BNO055Access::impl(*device_); }
    sim::Chip& chip() { return *chip_; }
    sim::UartServer& server() { return server_; }
    LogCapture& log() { return log_; }

    std::shared_ptr<sim::Chip> chip_;
    sim::UartServer server_;
    LogCapture log_;
    std::optional<BNO055> device_;
};

// Pins the exact bytes of each kind of exchange. A request is AA, 01 for a read or 00 for a write,
// register, length, then any data; a read is answered with BB, length, data and a successful write
// with EE 01.
TEST_F(Uart, FramesOnTheWire) {
    std::uint8_t id = 0;
    ASSERT_TRUE(impl().read8(reg::CHIP_ID, id, 3));
    EXPECT_EQ(id, 0xA0);
    device().setMode(OpMode::NDOF);
    ASSERT_TRUE(device().getAllDataNoexcept().has_value());
    // The sensor takes calibration offsets only in CONFIG mode, so the mode goes back before they
    // are written.
    device().setMode(OpMode::Config);
    OffsetBytes offsets{};
    for (std::size_t i = 0; i < offsets.size(); ++i) offsets[i] = static_cast<std::uint8_t>(i);
    ASSERT_TRUE(impl().writeLen(reg::ACC_OFFSET_X_LSB, offsets.data(), 22, 3));

    const auto requests = server().requests();
    const auto replies = server().replies();
    // Five operations, five requests: a retry, an extra register access or a burst split in two
    // would change the count and shift the indices below.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0], (Bytes{0xAA, 0x01, 0x00, 0x01}));
    EXPECT_EQ(replies[0], (Bytes{0xBB, 0x01, 0xA0}));
    EXPECT_EQ(requests[1], (Bytes{0xAA, 0x00, 0x3D, 0x01, 0x0C}));
    EXPECT_EQ(replies[1], (Bytes{0xEE, 0x01}));
    EXPECT_EQ(requests[2], (Bytes{0xAA, 0x01, 0x08, 0x2D}));
    // Two header bytes and the 45 (0x2D) output registers read in one burst.
    ASSERT_EQ(replies[2].size(), 47u);
    EXPECT_EQ(replies[2][0], 0xBB);
    EXPECT_EQ(replies[2][1], 0x2D);
    EXPECT_EQ(requests[3], (Bytes{0xAA, 0x00, 0x3D, 0x01, 0x00}));
    // Four header bytes and 22 (0x16) offset bytes in a single write.
    ASSERT_EQ(requests[4].size(), 26u);
    Bytes offsets_request{0xAA, 0x00, 0x55, 0x16};
    offsets_request.insert(offsets_request.end(), offsets.begin(), offsets.end());
    EXPECT_EQ(requests[4], offsets_request);
    // The last offset lands in 0x55 + 21 = 0x6A and holds its own index, 21, so the whole run
    // arrived in order.
    EXPECT_EQ(chip().getRegister(0, 0x6A), 21);
}

TEST_F(Uart, BeginBringsTheChipUp) {
    EXPECT_TRUE(device().begin(OpMode::NDOF));
    EXPECT_EQ(chip().mode(), 0x0C);
    EXPECT_EQ(chip().resetCount(), 1u);
    const Diagnostics d = device().getDiagnostics();
    // A reset that goes unanswered must not be counted as a failed write.
    EXPECT_EQ(d.write_failures, 0u);
    EXPECT_EQ(d.reconnect_attempts, 0u);
}

TEST_F(Uart, BeginAlsoWorksWhenTheChipAcknowledgesTheReset) {
    server().setAckReset(true);
    EXPECT_TRUE(device().begin(OpMode::IMUPlus));
    EXPECT_EQ(chip().mode(), 0x08);
    EXPECT_EQ(device().getDiagnostics().write_failures, 0u);
}

// The chip answers a reset request only to refuse it; a refusal (busy) is a
// failed write, retried, not a reset that happened.
TEST_F(Uart, RefusedResetIsAFailedWriteAndIsRetried) {
    // Only the next write is refused, so the first of the three attempts fails and the second gets
    // through: write8 succeeds with one failure counted.
    server().failWrites(1, 0x07);
    EXPECT_TRUE(impl().write8(reg::SYS_TRIGGER, reg::SYS_TRIGGER_RST_SYS, 3));
    EXPECT_EQ(device().getDiagnostics().write_failures, 1u);
    std::uint8_t id = 0;
    // The virtual chip may carry out the reset after write8 has returned, so poll for it, for 100
    // steps of 1 ms, before checking the count.
    for (int i = 0; i < 100 && chip().resetCount() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(chip().resetCount(), 1u);

    server().failWrites(1, 0x07);
    EXPECT_TRUE(device().begin(OpMode::NDOF));
    EXPECT_EQ(chip().resetCount(), 2u);
    EXPECT_EQ(chip().mode(), 0x0C);
    // The counters run on from the first half of the test: one refusal there and one during
    // begin().
    EXPECT_EQ(device().getDiagnostics().write_failures, 2u);
    EXPECT_TRUE(impl().read8(reg::CHIP_ID, id, 3));
}

// A USB serial adapter holds received bytes for up to its latency timer
// (16 ms by default) before the host sees them: a refusal that arrives 20 ms
// after the request is still a refusal, not a reset that happened.
TEST_F(Uart, RefusalArrivingLateThroughAUsbAdapterIsStillARefusal) {
    // The 20 ms delay is well inside the 100 ms wait, so a driver that takes a short silence after
    // the request for a reset would miss this refusal and count no failure. The retry is neither
    // refused nor delayed.
    server().failWrites(1, 0x07).delayReplies(1, 20ms);
    EXPECT_TRUE(impl().write8(reg::SYS_TRIGGER, reg::SYS_TRIGGER_RST_SYS, 3));
    EXPECT_EQ(device().getDiagnostics().write_failures, 1u);
    for (int i = 0; i < 100 && chip().resetCount() == 0; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(chip().resetCount(), 1u);

    server().failWrites(1, 0x07).delayReplies(1, 20ms);
    EXPECT_TRUE(device().begin(OpMode::NDOF));
    EXPECT_EQ(chip().resetCount(), 2u);
    EXPECT_EQ(chip().mode(), 0x0C);
    EXPECT_EQ(device().getDiagnostics().write_failures, 2u);
}

// The chip loses its mode and falls silent, so the getter can succeed only by going through
// recovery. A second thread lets the chip answer again once the driver has logged that it is
// reconnecting.
TEST_F(Uart, RecoveryOverUartResetsAndRestores) {
    device().setMode(OpMode::NDOF);
    chip().powerCycleLoseConfig();
    server().setSilent(true);
    std::thread revive([&] {
        // Bounded at 5000 steps of 1 ms: if the warning never comes the chip is revived anyway,
        // and join() below cannot hang.
        for (int i = 0; i < 5000 && !log().contains(LogLevel::Warning,
                                                    "Attempting to reconnect I2C and reinitialize BNO055...");
             ++i)
            std::this_thread::sleep_for(1ms);
        server().setSilent(false);
    });
    EXPECT_TRUE(device().getTemperatureNoexcept().has_value());
    revive.join();
    // The power cycle dropped NDOF (0x0C), so finding it again shows that the driver wrote it
    // back.
    EXPECT_EQ(chip().mode(), 0x0C);
    EXPECT_TRUE(log().contains(LogLevel::Info, "BNO055 reconnected successfully and state restored"));
}

TEST_F(Uart, ChipErrorCodesAndWrongCountsFailTheAttempt) {
    struct Case {
        const char* name;
        std::function<void(sim::UartServer&)> fault;
        bool is_write;
    };
    const Case cases[] = {
        {"ReadAnsweredEE07", [](sim::UartServer& s) { s.failReads(1, 0x07); }, false},
        {"ReadWithWrongCount", [](sim::UartServer& s) { s.wrongReadCount(1); }, false},
        {"WriteAnsweredEE04", [](sim::UartServer& s) { s.failWrites(1, 0x04); }, true},
        {"WriteAnsweredEE03", [](sim::UartServer& s) { s.failWrites(1, 0x03); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one device and its counters, so failures are compared as differences.
        // Reconnect attempts must stay at zero throughout, since one bad reply is cured by a plain
        // retry.
        const Diagnostics before = device().getDiagnostics();
        c.fault(server());
        if (c.is_write) {
            EXPECT_TRUE(impl().write8(reg::OPR_MODE, 0x00, 3));
        } else {
            std::uint8_t id = 0;
            EXPECT_TRUE(impl().read8(reg::CHIP_ID, id, 3));
            EXPECT_EQ(id, 0xA0);
        }
        const Diagnostics after = device().getDiagnostics();
        EXPECT_EQ(after.read_failures - before.read_failures, c.is_write ? 0u : 1u);
        EXPECT_EQ(after.write_failures - before.write_failures, c.is_write ? 1u : 0u);
        EXPECT_EQ(after.reconnect_attempts, 0u);
    }
}

TEST_F(Uart, TrickledReplyWithinTheWaitIsRead) {
    server().setTrickle(20ms);  // each byte well inside the 100 ms wait
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(device().getAllDataNoexcept().has_value());
    // The reply is 47 bytes long, so it takes far longer than a single 100 ms wait. The timeout
    // must therefore apply to each wait for more bytes, not to the reply as a whole.
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 100ms);
    EXPECT_EQ(device().getDiagnostics().read_failures, 0u);
}

TEST_F(Uart, LateReplyIsNeverTakenAsTheAnswerToTheNextRequest) {
    chip().setRegister(0, reg::OPR_MODE, static_cast<std::uint8_t>(OpMode::NDOF));  // outputs read zero in CONFIG
    chip().setTemperature(25);
    server().delayReplies(1, 250ms);
    std::uint8_t value = 0;
    {
        // The raw calls are made with the bus mutex held. This scope releases it before the sleep.
        std::lock_guard lock(impl().bus.mutex);
        ASSERT_TRUE(impl().openBus());
        EXPECT_FALSE(impl().read8Raw(reg::CHIP_ID, value));  // times out
    }
    std::this_thread::sleep_for(300ms);                       // BB 01 A0 now waits in the queue
    std::lock_guard lock(impl().bus.mutex);
    // The stale BB 01 A0 is also a well-formed answer to this one-byte read. Unless the driver
    // discards waiting input before it sends, value would be 0xA0 instead of 25.
    ASSERT_TRUE(impl().read8Raw(reg::TEMP, value));
    EXPECT_EQ(value, 25);
}

TEST_F(Uart, LateCutShortReplyIsNeverSplicedWithTheNextOne) {
    chip().setRegister(0, reg::OPR_MODE, static_cast<std::uint8_t>(OpMode::NDOF));  // outputs read zero in CONFIG
    sim::OutputBlock block{};
    // Neighbouring bytes differ, so data shifted by even one byte gives other counts. The first is
    // 0x4140 = 16704, delivered as 167.04.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(0x40 + i);
    chip().setOutputBlock(block);
    // The first reply comes after the driver gave up, and only its first half.
    server().delayReplies(1, 150ms).truncateReplies(1);
    // The first attempt times out at 100 ms and the half reply arrives at about 150 ms, while the
    // getter is already retrying. The retry must not join those bytes to its own answer.
    const auto raw = device().getRawSensorDataNoexcept();
    ASSERT_TRUE(raw.has_value());
    auto count = [&](std::size_t i) { return static_cast<std::int16_t>(block[i] | (block[i + 1] << 8)); };
    EXPECT_EQ(raw->accel.x, count(0) * 0.01f);
    EXPECT_EQ(raw->mag.y, count(8) * 0.0625f);
    EXPECT_EQ(raw->gyro.z, count(16) * 0.0010908308f);
}

TEST_F(Uart, RepliesPassUntranslatedWhateverTheLineHadBefore) {
    chip().setRegister(0, reg::OPR_MODE, static_cast<std::uint8_t>(OpMode::NDOF));  // outputs read zero in CONFIG
    // A serial port as many drivers leave it: cooked input that maps CR to NL.
    termios cooked = server().lineSettings();
    // ICRNL turns 0x0D into 0x0A, INLCR does the reverse and ISTRIP clears bit 7, which would also
    // spoil the BB header. ICANON holds input back until a line ends.
    cooked.c_iflag |= ICRNL | INLCR | ISTRIP | BRKINT;
    cooked.c_lflag |= ICANON | ECHO;
    server().setLineSettings(cooked);
    // Each value is made of bytes these flags would alter. 0x8D8D is -29299 as a signed count, so
    // z reads -292.99; with bit 7 stripped it would turn positive.
    chip().setVector(sim::Output::Accel, 0x0D0D, 0x0A0A, static_cast<std::int16_t>(0x8D8D));
    const auto raw = device().getRawSensorDataNoexcept();
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->accel.x, static_cast<float>(0x0D0D) * 0.01f);
    EXPECT_EQ(raw->accel.y, static_cast<float>(0x0A0A) * 0.01f);
    EXPECT_EQ(raw->accel.z, static_cast<float>(static_cast<std::int16_t>(0x8D8D)) * 0.01f);
    EXPECT_TRUE(server().rawMode());
}

TEST_F(Uart, MissingPortIsLogged) {
    BNO055::UARTConfig cfg;
    cfg.port = "/dev/ttyVELORIN-missing";
    BNO055 dev(cfg);
    LogCapture log;
    dev.setLogger(log.logger());
    EXPECT_FALSE(dev.begin(OpMode::NDOF));
    EXPECT_TRUE(log.contains(LogLevel::Error, "Failed to open UART port: /dev/ttyVELORIN-missing"));
}

// Unlike a missing port, /dev/null opens, but it has no terminal settings to read or change.
// begin() must fail without a log line and leave no bus open.
TEST_F(Uart, PortThatIsNotATerminalFailsSilently) {
    BNO055::UARTConfig cfg;
    cfg.port = "/dev/null";
    BNO055 dev(cfg);
    LogCapture log;
    dev.setLogger(log.logger());
    EXPECT_FALSE(dev.begin(OpMode::NDOF));
    EXPECT_TRUE(log.entries().empty());
    EXPECT_FALSE(BNO055Access::impl(dev).busOpen());
}

// --- Port set-up -------------------------------------------------------------

struct PortCase {
    std::int32_t baud;
    double timeout;
    speed_t speed;
    // VTIME counts tenths of a second and the timeout is cut down to whole tenths: 0.25 s gives 2
    // and 0.05 s gives 0.
    int vtime;
};

class UartPort : public ::testing::TestWithParam<PortCase> {};

TEST_P(UartPort, SpeedAndTimerFollowTheSettings) {
    const PortCase& c = GetParam();
    sim::UartServer server(makeChip());
    BNO055::UARTConfig cfg;
    cfg.port = server.slavePath();
    cfg.baudrate = c.baud;
    cfg.timeout_sec = c.timeout;
    BNO055 dev(cfg);
    dev.setLogger([](LogLevel, std::string_view) {});
    // A real exchange first, so the settings checked below are ones the port has already worked
    // with.
    ASSERT_TRUE(dev.getTemperatureNoexcept().has_value());
    EXPECT_EQ(server.outputSpeed(), c.speed);
    EXPECT_EQ(server.inputSpeed(), c.speed);
    EXPECT_EQ(server.vtime(), c.vtime);
    // With VMIN 0 a read returns even when no byte has come, so a silent chip cannot block it for
    // good.
    EXPECT_EQ(server.vmin(), 0);
    EXPECT_TRUE(server.rawMode());
}

// 9600 and 115200 get their own speed; the other rates here, 0 included, fall back to 115200.
INSTANTIATE_TEST_SUITE_P(Cases, UartPort,
                         ::testing::Values(PortCase{9600, 0.1, B9600, 1}, PortCase{115200, 0.1, B115200, 1},
                                           PortCase{57600, 0.05, B115200, 0}, PortCase{0, 0.25, B115200, 2},
                                           PortCase{230400, 1.0, B115200, 10}));

TEST(UartWait, SilentChipFailsEachChunkAfterTheWait) {
    sim::UartServer server(makeChip());
    server.setSilent(true);
    BNO055::UARTConfig cfg;
    cfg.port = server.slavePath();
    cfg.timeout_sec = 0.05;
    BNO055 dev(cfg);
    dev.setLogger([](LogLevel, std::string_view) {});
    auto& d = BNO055Access::impl(dev);
    std::lock_guard lock(d.bus.mutex);
    ASSERT_TRUE(d.openBus());
    std::uint8_t v = 0;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(d.read8Raw(reg::CHIP_ID, v));
    const auto took = std::chrono::steady_clock::now() - t0;
    // At 0.05 s VTIME is 0, so the serial timer contributes nothing to this wait. The lower bound
    // leaves 5 ms for timer rounding, the upper one leaves room for a loaded host.
    EXPECT_GE(took, 45ms);
    EXPECT_LT(took, 1s);
}

TEST(UartLowLatency, RefusedRequestWarnsOncePerOpeningAndStillOpens) {
    sim::UartServer server(makeChip());
    BNO055::UARTConfig cfg;
    cfg.port = server.slavePath();
    cfg.low_latency = true;
    BNO055 dev(cfg);
    LogCapture log;
    dev.setLogger(log.logger());
    auto& d = BNO055Access::impl(dev);
    // A pseudo-terminal refuses the low-latency request, so each opening adds one warning: one
    // after the first pass, two after the second. The lock ends with each pass, before the getter
    // below uses the bus.
    for (int opening = 1; opening <= 2; ++opening) {
        std::lock_guard lock(d.bus.mutex);
        ASSERT_TRUE(d.openBus());
        d.closeBus();
        EXPECT_EQ(log.count(LogLevel::Warning, "Failed to enable UART Low Latency mode (TIOCGSERIAL failed)."),
                  static_cast<std::size_t>(opening));
    }
    EXPECT_TRUE(dev.getTemperatureNoexcept().has_value());
}

}  // namespace
}  // namespace velorin::test
