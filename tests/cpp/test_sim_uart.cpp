// The UART server: the chip's frames on a pseudo-terminal, status codes,
// the reset that gets no answer, and the reply faults.
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "sim/chip/chip.hpp"
#include "sim/fronts/uart.hpp"
#include "support/sim_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace sim = velorin::sim;
namespace regs = velorin::sim::regs;
namespace uart = velorin::sim::uart;
using sim::Bytes;
using sim::UartServer;
using Clock = std::chrono::steady_clock;

// Plays the client on the slave end of the server's pseudo-terminal. Tests send raw request bytes
// and compare the raw reply, while chip_ and server_ give direct access to registers and fault
// switches. Each test gets its own chip and server, so faults and modes do not carry over.
class SimUart : public ::testing::Test {
protected:
    void SetUp() override {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process.
        fd_ = ::open(server_.slavePath().c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd_, 0);
    }
    void TearDown() override {
        if (fd_ >= 0) ::close(fd_);
    }

    // A failed ASSERT returns from this helper only, so exchange() still goes on to receive().
    void send(const Bytes& bytes) { ASSERT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }

    // Everything that arrives: waits up to `first` for the first byte, then
    // until the line stays quiet for `quiet`.
    Bytes receive(std::chrono::milliseconds first = 150ms, std::chrono::milliseconds quiet = 40ms) {
        Bytes out;
        for (;;) {
            pollfd p{fd_, POLLIN, 0};
            // A silent server costs the whole `first` wait and yields an empty result. Once a byte
            // is in, a gap longer than `quiet` ends the reply, so tests with slow replies need
            // longer waits or their own loop.
            const auto wait = out.empty() ? first : quiet;
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return out;
            std::uint8_t buf[256];
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return out;
            out.insert(out.end(), buf, buf + n);
        }
    }

    Bytes exchange(const Bytes& request) {
        send(request);
        return receive();
    }

    // Must stay declared before server_, whose initializer uses it.
    std::shared_ptr<sim::Chip> chip_ = velorin::test::makeChip();
    UartServer server_{chip_};
    int fd_ = -1;
};

TEST_F(SimUart, ReadRequestIsAnsweredWithTheRegisters) {
    // A read request is 0xAA, 0x01, first register, length; the answer is 0xBB, the length, then
    // the data.
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x01}), (Bytes{0xBB, 0x01, 0xA0}));
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x04}), (Bytes{0xBB, 0x04, 0xA0, 0xFB, 0x32, 0x0F}));
}

TEST_F(SimUart, BurstReadCarriesTheWholeOutputBlock) {
    chip_->setRegister(0, sim::regs::OPR_MODE, 0x0C);  // outputs read zero in CONFIG
    sim::OutputBlock block;
    // Distinct values from 0 to 44 * 3 = 132 fit in a byte and expose any shifted or repeated
    // data.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 3);
    chip_->setOutputBlock(block);
    const Bytes reply = exchange({0xAA, 0x01, 0x08, 0x2D});
    // Two header bytes plus 0x2D = 45 data bytes. This has to be an ASSERT, because the checks
    // below index into the reply.
    ASSERT_EQ(reply.size(), 47u);
    EXPECT_EQ(reply[0], 0xBB);
    EXPECT_EQ(reply[1], 0x2D);
    EXPECT_TRUE(std::equal(block.begin(), block.end(), reply.begin() + 2));
}

TEST_F(SimUart, WriteRequestIsAcknowledged) {
    // A write request is 0xAA, 0x00, register, length, data. The answer 0xEE carries a status, and
    // 0x01 means success.
    EXPECT_EQ(exchange({0xAA, 0x00, 0x3D, 0x01, 0x0C}), (Bytes{0xEE, 0x01}));
    EXPECT_EQ(chip_->mode(), 0x0C);
    EXPECT_EQ(server_.requests().back(), (Bytes{0xAA, 0x00, 0x3D, 0x01, 0x0C}));
    EXPECT_EQ(server_.replies().back(), (Bytes{0xEE, 0x01}));
}

TEST_F(SimUart, OffsetBurstWriteLandsInTheRegisters) {
    // 0x16 announces 22 data bytes. They are numbered from 1, so the last register of the block
    // must end up holding 22.
    Bytes request{0xAA, 0x00, 0x55, 0x16};
    for (int i = 0; i < 22; ++i) request.push_back(static_cast<std::uint8_t>(i + 1));
    EXPECT_EQ(exchange(request), (Bytes{0xEE, 0x01}));
    EXPECT_EQ(chip_->getRegister(0, regs::MAG_RADIUS_MSB), 22);
}

struct StatusCase {
    const char* name;
    Bytes request;
    Bytes reply;
};

// SimUart already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SimUartStatus : public SimUart, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SimUartStatus, BadRequestsGetTheirStatusCode) {
    EXPECT_EQ(exchange(GetParam().request), GetParam().reply);
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x01}), (Bytes{0xBB, 0x01, 0xA0})) << "the receiver recovers";
}

// The one-byte and two-byte bad requests are answered without more input. ReceiveTimeout stops
// after a valid command, so its status comes only once the server gives up waiting, which has to
// happen within the 150 ms that receive() allows.
INSTANTIATE_TEST_SUITE_P(
    SimUart, SimUartStatus,
    ::testing::Values(StatusCase{"WrongStartByte", {0x55}, {0xEE, 0x06}},
                      StatusCase{"UnknownCommand", {0xAA, 0x07}, {0xEE, 0x06}},
                      StatusCase{"ReadLengthZero", {0xAA, 0x01, 0x00, 0x00}, {0xEE, 0x09}},
                      StatusCase{"ReadLengthTooHigh", {0xAA, 0x01, 0x00, 0x81}, {0xEE, 0x08}},
                      StatusCase{"InvalidAddress", {0xAA, 0x01, 0x80, 0x01}, {0xEE, 0x04}},
                      StatusCase{"WriteToReadOnly", {0xAA, 0x00, 0x00, 0x01, 0x55}, {0xEE, 0x05}},
                      StatusCase{"ReceiveTimeout", {0xAA, 0x01}, {0xEE, 0x0A}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimUart, FailedReadsAndWritesAnswerWithTheGivenStatus) {
    // Reads and writes have separate fault counts, so each fault hits one request of its kind and
    // the second pair succeeds.
    server_.failReads(1, uart::BUS_OVER_RUN).failWrites(1, uart::REGMAP_INVALID_ADDRESS);
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x01}), (Bytes{0xEE, 0x07}));
    EXPECT_EQ(exchange({0xAA, 0x00, 0x3D, 0x01, 0x0C}), (Bytes{0xEE, 0x04}));
    EXPECT_EQ(chip_->mode(), 0x00) << "a refused write is not applied";
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x01}), (Bytes{0xBB, 0x01, 0xA0}));
    EXPECT_EQ(exchange({0xAA, 0x00, 0x3D, 0x01, 0x0C}), (Bytes{0xEE, 0x01}));
}

TEST_F(SimUart, ChipFailuresMapToReadAndWriteFail) {
    // The count is shared by both directions: the read uses up the first failure and the write the
    // second.
    chip_->failNext(2);
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x01}), (Bytes{0xEE, 0x02}));
    EXPECT_EQ(exchange({0xAA, 0x00, 0x3D, 0x01, 0x0C}), (Bytes{0xEE, 0x03}));
}

TEST_F(SimUart, BusyChipAnswersOverrunUntilItClears) {
    server_.busyFor(150ms);
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x01}), (Bytes{0xEE, 0x07}));
    // Sleeping the full busy time again guarantees that the window has passed, however long the
    // first exchange took.
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x01}), (Bytes{0xBB, 0x01, 0xA0}));
}

TEST_F(SimUart, ResetGetsNoAnswerUnlessAcknowledgementIsSwitchedOn) {
    for (const bool ack : {false, true}) {
        server_.setAckReset(ack);
        const Bytes reply = exchange({0xAA, 0x00, 0x3F, 0x01, 0x20});
        EXPECT_EQ(reply, ack ? (Bytes{0xEE, 0x01}) : Bytes{}) << "ack=" << ack;
        // The chip has to finish booting before the next pass sends it another request.
        std::this_thread::sleep_for(chip_->bootTime() + 5ms);
    }
    // Both resets took place, including the one that got no answer.
    EXPECT_EQ(chip_->resetCount(), 2u);
}

TEST_F(SimUart, SilentChipSendsNothing) {
    chip_->setPresent(false);
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x01}), Bytes{});
    chip_->setPresent(true);
    // The second way to get silence: the chip is present again, but the server holds back its
    // replies.
    server_.setSilent(true);
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x01}), Bytes{});
    server_.setSilent(false);
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x01}), (Bytes{0xBB, 0x01, 0xA0}));
}

TEST_F(SimUart, TrickledReplyArrivesByteByByte) {
    server_.setTrickle(10ms);
    send({0xAA, 0x01, 0x00, 0x04});
    const auto start = Clock::now();
    Bytes reply;
    int chunks = 0;
    // Reads by hand instead of through receive(), because the number of separate arrivals matters.
    while (reply.size() < 6) {
        pollfd p{fd_, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1);
        std::uint8_t buf[16];
        const ssize_t n = ::read(fd_, buf, sizeof buf);
        ASSERT_GT(n, 0);
        reply.insert(reply.end(), buf, buf + n);
        ++chunks;
    }
    EXPECT_EQ(reply, (Bytes{0xBB, 0x04, 0xA0, 0xFB, 0x32, 0x0F}));
    // Six bytes 10 ms apart span five gaps, about 50 ms. The bound is lower because the clock
    // starts only after the request was sent.
    EXPECT_GE(Clock::now() - start, 45ms);
    // A reader that wakes late can find several bytes at once, so six separate reads cannot be
    // demanded.
    EXPECT_GE(chunks, 3);
}

TEST_F(SimUart, WrongCountInTheReadHeader) {
    server_.wrongReadCount(1);
    // The header claims two bytes, but only the one requested follows.
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x01}), (Bytes{0xBB, 0x02, 0xA0}));
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x01}), (Bytes{0xBB, 0x01, 0xA0}));
}

TEST_F(SimUart, LateReply) {
    server_.delayReplies(1, 300ms);
    send({0xAA, 0x01, 0x00, 0x01});
    EXPECT_EQ(receive(100ms), Bytes{}) << "nothing within the first 100 ms";
    // Picks up the same reply, delayed by 300 ms, without a new request.
    EXPECT_EQ(receive(2000ms), (Bytes{0xBB, 0x01, 0xA0}));
}

TEST_F(SimUart, GarbledAndTruncatedReplies) {
    server_.garbleReplies(1);
    // 0x44 is 0xBB with every bit inverted; the rest of the frame is intact.
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x01}), (Bytes{0x44, 0x01, 0xA0}));
    server_.truncateReplies(1);
    // The header still promises four bytes, but the reply ends after three of its six.
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x04}), (Bytes{0xBB, 0x04, 0xA0}));
    EXPECT_EQ(exchange({0xAA, 0x01, 0x00, 0x01}), (Bytes{0xBB, 0x01, 0xA0}));
}

TEST_F(SimUart, LongRequestOverrunsASmallReceiveBuffer) {
    server_.setReceiveBuffer(16);
    Bytes request{0xAA, 0x00, 0x55, 0x16};
    // Four header bytes and 22 data bytes make 26, more than the 16 the buffer holds.
    request.resize(26, 0x11);
    EXPECT_EQ(exchange(request), (Bytes{0xEE, 0x07}));
    EXPECT_EQ(chip_->getRegister(0, regs::ACC_OFFSET_X_LSB), 0x00);
    // A request that fits works straight away, so nothing of the overlong one is left to be taken
    // for its start.
    EXPECT_EQ(exchange({0xAA, 0x00, 0x3D, 0x01, 0x0C}), (Bytes{0xEE, 0x01}));
}

TEST_F(SimUart, RandomFaultsAreRepeatableForASeed) {
    auto run = [this](std::uint32_t seed) {
        // Setting the seed again restarts the fault sequence, which is what makes two runs
        // comparable.
        server_.setRandomFaults(0.5, seed);
        std::vector<Bytes> replies;
        for (int i = 0; i < 6; ++i) {
            send({0xAA, 0x01, 0x00, 0x02});
            replies.push_back(receive(150ms, 150ms));  // longer than the longest random delay
        }
        return replies;
    };
    const auto first = run(7);
    const auto second = run(7);
    EXPECT_EQ(first, second);
    // Without this check, two runs in which no fault struck would also compare equal.
    EXPECT_NE(first, std::vector<Bytes>(6, Bytes{0xBB, 0x02, 0xA0, 0xFB})) << "some replies are damaged";
}

TEST_F(SimUart, ExposesTheLineSettingsTheClientMade) {
    EXPECT_EQ(server_.outputSpeed(), B38400) << "untouched line";
    termios t{};
    ASSERT_EQ(tcgetattr(fd_, &t), 0);
    cfsetospeed(&t, B115200);
    cfsetispeed(&t, B115200);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 1;
    // Made on the client's end; the server's getters below must report it.
    ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
    EXPECT_EQ(server_.outputSpeed(), B115200);
    EXPECT_EQ(server_.inputSpeed(), B115200);
    EXPECT_EQ(server_.vmin(), 0);
    EXPECT_EQ(server_.vtime(), 1);
    // The test has set no raw flags itself: the line was already raw when opened, and the changes
    // above kept it so.
    EXPECT_TRUE(server_.rawMode());

    t.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(fd_, TCSANOW, &t), 0);
    EXPECT_FALSE(server_.rawMode());
}

}  // namespace
