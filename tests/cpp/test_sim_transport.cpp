// SimTransport: the in-process velorin::Transport over a virtual chip.
#include <gtest/gtest.h>

#include <memory>

#include "sim/chip/chip.hpp"
#include "sim/fronts/transport.hpp"

namespace {

using velorin::sim::Chip;
using velorin::sim::SimTransport;
using velorin::sim::TransportCall;
namespace regs = velorin::sim::regs;
using Kind = TransportCall::Kind;

TEST(SimTransport, ReachesTheChipOnceOpen) {
    auto chip = std::make_shared<Chip>();
    SimTransport t(chip);
    ASSERT_TRUE(t.open());
    std::uint8_t id = 0;
    EXPECT_TRUE(t.read8(regs::CHIP_ID, id));
    EXPECT_EQ(id, 0xA0);
    EXPECT_TRUE(t.write8(regs::OPR_MODE, 0x0C));
    EXPECT_EQ(chip->mode(), 0x0C);
    const std::uint8_t offsets[3] = {1, 2, 3};
    // Back to mode 0x00 first, since the BNO055 takes its offsets in CONFIG mode.
    EXPECT_TRUE(t.write8(regs::OPR_MODE, 0x00));
    EXPECT_TRUE(t.writeLen(regs::ACC_OFFSET_X_LSB, offsets, 3));
    std::uint8_t back[3] = {};
    EXPECT_TRUE(t.readLen(regs::ACC_OFFSET_X_LSB, back, 3));
    // The last of three bytes proves the length went through both ways: the buffer starts as
    // zeros, so a transfer that stopped early would leave 0 here instead of 3.
    EXPECT_EQ(back[2], 3);
}

TEST(SimTransport, RecordsCallsInOrder) {
    auto chip = std::make_shared<Chip>();
    // Held by pointer so that the transport can be destroyed mid-test while its record is still
    // being read.
    auto t = std::make_unique<SimTransport>(chip);
    auto record = t->record();
    std::uint8_t v;
    std::uint8_t buf[45];
    ASSERT_TRUE(t->open());
    t->read8(regs::CHIP_ID, v);
    t->readLen(regs::OUTPUT_FIRST, buf, 45);
    t->write8(regs::OPR_MODE, 0x0C);
    // The value written is irrelevant here; only the kind and order of the calls are compared.
    t->writeLen(regs::OPR_MODE, &v, 1);
    t->close();
    EXPECT_EQ(record->order(),
              (std::vector<Kind>{Kind::Open, Kind::Read8, Kind::ReadLen, Kind::Write8, Kind::WriteLen, Kind::Close}));
    const auto calls = record->calls();
    // Index 2 is the burst read, after Open at 0 and Read8 at 1.
    EXPECT_EQ(calls[2].reg, regs::OUTPUT_FIRST);
    EXPECT_EQ(calls[2].count, 45u);
    EXPECT_EQ(record->openCount(), 1);
    EXPECT_EQ(record->closeCount(), 1);
    EXPECT_FALSE(record->destroyed());
    t.reset();
    EXPECT_TRUE(record->destroyed());
}

TEST(SimTransport, FailsOpenWhenToldAndTransfersFailWhileClosed) {
    auto chip = std::make_shared<Chip>();
    SimTransport t(chip);
    t.record()->failOpen(true);
    EXPECT_FALSE(t.open());
    EXPECT_FALSE(t.record()->isOpen());
    std::uint8_t v;
    EXPECT_FALSE(t.read8(regs::CHIP_ID, v));
    EXPECT_TRUE(chip->log().empty()) << "nothing reaches the chip through a closed transport";
    t.record()->failOpen(false);
    EXPECT_TRUE(t.open());
    EXPECT_TRUE(t.read8(regs::CHIP_ID, v));
    // Attempts are counted, not successes: one refused open and one that worked make 2.
    EXPECT_EQ(t.record()->openCount(), 2);
}

TEST(SimTransport, ReportsChipFailures) {
    auto chip = std::make_shared<Chip>();
    SimTransport t(chip);
    ASSERT_TRUE(t.open());
    // The transport stays open, so the failures below come from the chip and not from a closed
    // transport.
    chip->setPresent(false);
    std::uint8_t v;
    EXPECT_FALSE(t.read8(regs::CHIP_ID, v));
    EXPECT_FALSE(t.write8(regs::OPR_MODE, 0));
    // A failed call is still recorded, with ok cleared; the last entry is the write8 above.
    EXPECT_FALSE(t.record()->calls().back().ok);
}

}  // namespace
