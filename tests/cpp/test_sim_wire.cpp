// The virtual chip's switches for the bench: I2C bit counting, wire time, the
// transaction log turned off, and UART replies paced at a baud rate.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "sim/chip/chip.hpp"
#include "sim/fronts/uart.hpp"
#include "support/sim_fixture.hpp"

namespace {

using namespace std::chrono_literals;
namespace sim = velorin::sim;
namespace regs = velorin::sim::regs;
using Clock = std::chrono::steady_clock;

TEST(SimWire, CountsTheBitTimesOfEachI2cTransaction) {
    sim::Chip chip;
    std::uint8_t buf[45];
    // Start, address+W, register, repeated start, address+R, 45 bytes, stop.
    ASSERT_TRUE(chip.i2cRead(regs::OUTPUT_FIRST, buf, 45));
    EXPECT_EQ(chip.counters().i2c_bits, 1u + 9 + 9 + 1 + 9 + 45 * 9 + 1);
    chip.resetCounters();
    // Start, address+W, register, one data byte, stop.
    const std::uint8_t write[2] = {regs::PAGE_ID, 0};
    ASSERT_TRUE(chip.i2cWrite(write, 2));
    EXPECT_EQ(chip.counters().i2c_bits, 1u + 9 + 9 + 9 + 1);
    chip.resetCounters();
    // A read from the register pointer carries no register byte.
    ASSERT_TRUE(chip.i2cReadCurrent(buf, 2));
    EXPECT_EQ(chip.counters().i2c_bits, 1u + 9 + 2 * 9 + 1);
    chip.resetCounters();
    // Nobody acknowledges: start, address, stop.
    chip.setPresent(false);
    EXPECT_FALSE(chip.i2cRead(regs::CHIP_ID, buf, 1));
    EXPECT_EQ(chip.counters().i2c_bits, 1u + 9 + 1);
}

TEST(SimWire, ATransactionLastsAtLeastItsWireTime) {
    sim::Chip chip;
    chip.setI2cWireTime(100'000, 10us);
    std::uint8_t buf[45];
    const auto t0 = Clock::now();
    ASSERT_TRUE(chip.i2cRead(regs::OUTPUT_FIRST, buf, 45));
    // 435 bit times at 100 kHz, plus 45 stretches of 10 us.
    EXPECT_GE(Clock::now() - t0, 4350us + 450us);
    chip.setI2cWireTime(0);
    ASSERT_TRUE(chip.i2cRead(regs::OUTPUT_FIRST, buf, 45));
    EXPECT_EQ(chip.counters().transactions, 2u);
}

TEST(SimWire, WithTheLogOffNothingIsKeptButEverythingIsCounted) {
    sim::Chip chip;
    std::vector<std::size_t> hooked;
    chip.setTransactionHook([&](const sim::Transaction& t) { hooked.push_back(t.bytes.size()); });
    chip.setLogEnabled(false);
    std::uint8_t buf[45];
    ASSERT_TRUE(chip.read(regs::OUTPUT_FIRST, buf, 45));
    const std::uint8_t config = regs::MODE_CONFIG;
    ASSERT_TRUE(chip.write(regs::OPR_MODE, &config, 1));
    EXPECT_TRUE(chip.log().empty());
    EXPECT_TRUE(chip.writes().empty());
    EXPECT_EQ(chip.counters().transactions, 2u);
    EXPECT_EQ(chip.counters().bytes_read, 45u);
    EXPECT_EQ(hooked, (std::vector<std::size_t>{45, 1}));
    chip.setLogEnabled(true);
    ASSERT_TRUE(chip.read(regs::CHIP_ID, buf, 1));
    EXPECT_EQ(chip.log().size(), 1u);
}

TEST(SimWire, UartRepliesLeaveWhenTheLineWouldHaveCarriedThem) {
    auto chip = velorin::test::makeChip();
    sim::UartServer server(chip);
    server.setWireBaud(115200);
    const int fd = ::open(server.slavePath().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    const std::uint8_t request[4] = {0xAA, 0x01, regs::OUTPUT_FIRST, 45};
    const auto t0 = Clock::now();
    ASSERT_EQ(::write(fd, request, sizeof request), 4);
    std::size_t got = 0;
    while (got < 47) {
        pollfd p{fd, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 1000), 0);
        std::uint8_t buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ASSERT_GT(n, 0);
        got += static_cast<std::size_t>(n);
    }
    // 4 request and 47 reply bytes of 10 bits at 115200 baud.
    EXPECT_GE(Clock::now() - t0, std::chrono::microseconds(51 * 10 * 1'000'000 / 115200));
    EXPECT_EQ(got, 47u);
    ::close(fd);
}

}  // namespace
