// The virtual chip's register model: power-on values, pages, write rules,
// reset and boot silence, faults, snapshot reads and the transfer log.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "sim/chip/chip.hpp"
#include "support/sim_fixture.hpp"

namespace {

using namespace std::chrono_literals;
using velorin::sim::Chip;
using velorin::sim::Clock;
using velorin::sim::Output;
using velorin::sim::Result;
using velorin::sim::Transaction;
using velorin::sim::WrittenByte;
namespace regs = velorin::sim::regs;

// The usual mode for leaving CONFIG in these tests: outputs become visible and the configuration
// registers stop taking writes.
constexpr std::uint8_t NDOF = 0x0C;

// Reads over the bus as a driver would: it selects the page, then reads one byte. That makes two
// transactions, which count in the log and counters, and the chosen page stays selected
// afterwards.
std::uint8_t readReg(Chip& chip, std::uint8_t page, std::uint8_t reg) {
    const std::uint8_t p = page;
    EXPECT_TRUE(chip.write(regs::PAGE_ID, &p, 1));
    std::uint8_t v = 0xEE;
    EXPECT_TRUE(chip.read(reg, &v, 1));
    return v;
}

// The value is not sent if the page select fails, so it cannot land on the wrong page. True means
// acknowledged, not stored: the chip also acknowledges writes it ignores.
bool writeReg(Chip& chip, std::uint8_t page, std::uint8_t reg, std::uint8_t value) {
    const std::uint8_t p = page;
    return chip.write(regs::PAGE_ID, &p, 1) && chip.write(reg, &value, 1);
}

// A failed ASSERT returns from this helper only; the calling test is marked failed but goes on.
void setMode(Chip& chip, std::uint8_t mode) {
    ASSERT_TRUE(writeReg(chip, 0, regs::OPR_MODE, mode));
}

// Polls every millisecond until the chip answers, and gives up once the limit has passed. Callers
// use a generous limit, since a loaded machine may delay the wake-up without anything being wrong.
bool waitAnswering(Chip& chip, Clock::duration limit) {
    const auto deadline = Clock::now() + limit;
    while (!chip.answering()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// --- Power-on values -------------------------------------------------------

struct RegisterValue {
    const char* name;
    std::uint8_t page;
    std::uint8_t reg;
    // The expected reading in POWER_ON, but the value a test tries to write in READ_ONLY.
    std::uint8_t value;
};

// PAGE_ID is listed twice because it exists on both pages and reads as the page selected: 0 on
// page 0, 1 on page 1.
const RegisterValue POWER_ON[] = {
    {"CHIP_ID", 0, 0x00, 0xA0},         {"ACC_ID", 0, 0x01, 0xFB},
    {"MAG_ID", 0, 0x02, 0x32},          {"GYR_ID", 0, 0x03, 0x0F},
    {"SW_REV_ID_LSB", 0, 0x04, 0x08},   {"SW_REV_ID_MSB", 0, 0x05, 0x03},
    {"PAGE_ID", 0, 0x07, 0x00},         {"CALIB_STAT", 0, 0x35, 0x00},
    {"UNIT_SEL", 0, 0x3B, 0x80},        {"OPR_MODE", 0, 0x3D, 0x00},
    {"PWR_MODE", 0, 0x3E, 0x00},        {"SYS_TRIGGER", 0, 0x3F, 0x00},
    {"AXIS_MAP_CONFIG", 0, 0x41, 0x24}, {"AXIS_MAP_SIGN", 0, 0x42, 0x00},
    {"ACC_OFFSET_X_LSB", 0, 0x55, 0x00}, {"MAG_OFFSET_Z_MSB", 0, 0x60, 0x00},
    {"MAG_RADIUS_MSB", 0, 0x6A, 0x00},  {"PAGE_ID (page 1)", 1, 0x07, 0x01},
    {"ACC_CONFIG", 1, 0x08, 0x0D},      {"GYR_CONFIG_0", 1, 0x0A, 0x38},
    {"GYR_CONFIG_1", 1, 0x0B, 0x00},
};

class PowerOnValue : public ::testing::TestWithParam<RegisterValue> {};

TEST_P(PowerOnValue, ReadsAsTheChipDocuments) {
    // A new chip answers at once; the boot silence applies after a reset or a power cycle, so no
    // wait is needed here.
    Chip chip;
    const auto& c = GetParam();
    EXPECT_EQ(readReg(chip, c.page, c.reg), c.value) << c.name;
}

INSTANTIATE_TEST_SUITE_P(SimChip, PowerOnValue, ::testing::ValuesIn(POWER_ON),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             // GoogleTest takes only letters, digits and underscores in parameter
                             // names, so "PAGE_ID (page 1)" becomes "PAGE_ID__page_1_". Names must
                             // also stay unique after this replacement.
                             for (char& ch : name) {
                                 // The cast keeps std::isalnum defined where char is signed and
                                 // the value is negative.
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             }
                             return name;
                         });

TEST(SimChip, AllOffsetBytesStartAtZero) {
    Chip chip;
    // Registers 0x55 to 0x6A: the sensor offsets and the two radii, read in one transfer.
    std::uint8_t offsets[22];
    ASSERT_TRUE(chip.read(regs::ACC_OFFSET_X_LSB, offsets, sizeof offsets));
    for (auto b : offsets) EXPECT_EQ(b, 0);
}

TEST(SimChip, DefaultBootTimeIsTheRealChips) {
    // Tests that go through a reset set a shorter time, so that this default does not slow them
    // down.
    EXPECT_EQ(Chip().bootTime(), 650ms);
}

// --- Pages -----------------------------------------------------------------

TEST(SimChip, PageIdSelectsTheRegisterPage) {
    Chip chip;
    // Address 0x08 exists on both pages with different meanings, so the same read must give 0x0D
    // on page 1 and 0x34, the low byte of 0x1234, on page 0.
    chip.setVector(Output::Accel, 0x1234, 0, 0);
    setMode(chip, NDOF);  // outputs read zero in CONFIG
    EXPECT_EQ(readReg(chip, 1, 0x08), 0x0D);  // ACC_CONFIG
    EXPECT_EQ(chip.page(), 1);
    EXPECT_EQ(readReg(chip, 0, 0x08), 0x34);  // ACC_DATA_X_LSB
    EXPECT_EQ(chip.page(), 0);
}

TEST(SimChip, PageIdIgnoresPagesThatDoNotExist) {
    Chip chip;
    const std::uint8_t two = 2;
    // The write is acknowledged like a valid one; only the page shows that it had no effect.
    EXPECT_TRUE(chip.write(regs::PAGE_ID, &two, 1));
    EXPECT_EQ(chip.page(), 0);
}

// --- Write rules -----------------------------------------------------------

struct ConfigOnlyCase {
    const char* name;
    std::uint8_t page;
    std::uint8_t reg;
    // Must differ from the power-on value, or the ignored write could not be told from one that
    // was taken.
    std::uint8_t value;
};

// Both tests below run over this table, one outside CONFIG and one inside, so the mode is the only
// difference between a write that is ignored and one that is stored.
const ConfigOnlyCase CONFIG_ONLY[] = {
    {"UNIT_SEL", 0, 0x3B, 0x01},         {"AXIS_MAP_CONFIG", 0, 0x41, 0x21},
    {"AXIS_MAP_SIGN", 0, 0x42, 0x04},    {"ACC_OFFSET_X_LSB", 0, 0x55, 0x12},
    {"MAG_OFFSET_X_LSB", 0, 0x5B, 0x34}, {"GYR_OFFSET_Z_MSB", 0, 0x66, 0x56},
    {"ACC_RADIUS_LSB", 0, 0x67, 0xE8},   {"MAG_RADIUS_MSB", 0, 0x6A, 0x03},
    {"ACC_CONFIG", 1, 0x08, 0x1D},       {"GYR_CONFIG_0", 1, 0x0A, 0x00},
    {"GYR_CONFIG_1", 1, 0x0B, 0x01},
};

class ConfigOnlyRegister : public ::testing::TestWithParam<ConfigOnlyCase> {};

TEST_P(ConfigOnlyRegister, IsAcknowledgedButIgnoredOutsideConfigMode) {
    Chip chip;
    const auto& c = GetParam();
    // getRegister takes the page as an argument, so the value can be read without selecting a page
    // over the bus.
    const std::uint8_t before = chip.getRegister(c.page, c.reg);
    setMode(chip, NDOF);
    // PAGE_ID still works in this mode; otherwise the page 1 rows would write to page 0 and prove
    // nothing about their own registers.
    EXPECT_TRUE(writeReg(chip, c.page, c.reg, c.value));
    EXPECT_EQ(chip.getRegister(c.page, c.reg), before) << c.name;
}

TEST_P(ConfigOnlyRegister, IsWrittenInConfigMode) {
    Chip chip;
    const auto& c = GetParam();
    EXPECT_TRUE(writeReg(chip, c.page, c.reg, c.value));
    EXPECT_EQ(chip.getRegister(c.page, c.reg), c.value) << c.name;
}

INSTANTIATE_TEST_SUITE_P(SimChip, ConfigOnlyRegister, ::testing::ValuesIn(CONFIG_ONLY),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SimChip, ModePowerAndPageAreWritableInAnyMode) {
    Chip chip;
    setMode(chip, NDOF);
    EXPECT_TRUE(writeReg(chip, 0, regs::PWR_MODE, 0x02));
    EXPECT_EQ(chip.getRegister(0, regs::PWR_MODE), 0x02);
    // OPR_MODE has to be writable in any mode, since it is the only way back to CONFIG short of a
    // reset.
    EXPECT_TRUE(writeReg(chip, 0, regs::OPR_MODE, 0x00));
    EXPECT_EQ(chip.mode(), 0x00);
}

const RegisterValue READ_ONLY[] = {
    {"CHIP_ID", 0, 0x00, 0x55},   {"ACC_ID", 0, 0x01, 0x00},     {"SW_REV_ID_MSB", 0, 0x05, 0x00},
    {"ACC_DATA", 0, 0x08, 0x77},  {"TEMP", 0, 0x34, 0x19},       {"CALIB_STAT", 0, 0x35, 0xFF},
    {"SYS_STATUS", 0, 0x39, 0x01}, {"UNIQUE_ID", 1, 0x50, 0x42},
};

class ReadOnlyRegister : public ::testing::TestWithParam<RegisterValue> {};

TEST_P(ReadOnlyRegister, IgnoresWritesButAcknowledgesThem) {
    Chip chip;
    const auto& c = GetParam();
    // The chip is still in CONFIG here, so a write that has no effect is due to the register being
    // read-only and not to the mode rule.
    const std::uint8_t before = chip.getRegister(c.page, c.reg);
    const std::uint8_t page = c.page;
    ASSERT_TRUE(chip.write(regs::PAGE_ID, &page, 1));
    // writeResult tells why nothing was stored, while write reports only what the bus sees, an
    // acknowledgement. A driver therefore cannot notice the refusal from the transfer itself.
    EXPECT_EQ(chip.writeResult(c.reg, &c.value, 1), Result::ReadOnly);
    EXPECT_TRUE(chip.write(c.reg, &c.value, 1));
    EXPECT_EQ(chip.getRegister(c.page, c.reg), before) << c.name;
}

INSTANTIATE_TEST_SUITE_P(SimChip, ReadOnlyRegister, ::testing::ValuesIn(READ_ONLY),
                         [](const auto& info) { return std::string(info.param.name); });

struct AxisMapCase {
    // Three two-bit fields, one per axis. 0x24 is 10 01 00 and names axes 2, 1 and 0, which is
    // valid; 0x14 is 01 01 00 and names axis 1 twice, which is not.
    std::uint8_t value;
    bool valid;
};

class AxisMap : public ::testing::TestWithParam<AxisMapCase> {};

TEST_P(AxisMap, NamingAnAxisTwiceKeepsThePreviousMap) {
    Chip chip;
    // Starts from 0x21 and not the power-on 0x24, so that keeping the previous map can be told
    // from falling back to the default.
    ASSERT_TRUE(writeReg(chip, 0, regs::AXIS_MAP_CONFIG, 0x21));
    const auto& c = GetParam();
    EXPECT_TRUE(writeReg(chip, 0, regs::AXIS_MAP_CONFIG, c.value));
    EXPECT_EQ(chip.getRegister(0, regs::AXIS_MAP_CONFIG), c.valid ? c.value : 0x21);
}

INSTANTIATE_TEST_SUITE_P(SimChip, AxisMap,
                         ::testing::Values(AxisMapCase{0x24, true}, AxisMapCase{0x06, true},
                                           AxisMapCase{0x12, true}, AxisMapCase{0x00, false},
                                           AxisMapCase{0x15, false}, AxisMapCase{0x14, false},
                                           AxisMapCase{0x3F, false}, AxisMapCase{0x2A, false}));

TEST(SimChip, MultiByteTransfersAutoIncrement) {
    Chip chip;
    std::uint8_t offsets[22];
    // Values 0x10 to 0x25, all different, so a byte stored one register off or repeated would show
    // in the comparison.
    for (int i = 0; i < 22; ++i) offsets[i] = static_cast<std::uint8_t>(0x10 + i);
    // Works because the chip is in CONFIG; the offset registers ignore writes in other modes.
    ASSERT_TRUE(chip.write(regs::ACC_OFFSET_X_LSB, offsets, sizeof offsets));
    std::uint8_t back[22] = {};
    ASSERT_TRUE(chip.read(regs::ACC_OFFSET_X_LSB, back, sizeof back));
    EXPECT_TRUE(std::equal(std::begin(offsets), std::end(offsets), std::begin(back)));
    // Auto-increment also holds for reads of the identity registers: one transfer from CHIP_ID
    // gives the four IDs in register order.
    std::uint8_t ids[4];
    ASSERT_TRUE(chip.read(regs::CHIP_ID, ids, 4));
    EXPECT_EQ(ids[0], 0xA0);
    EXPECT_EQ(ids[1], 0xFB);
    EXPECT_EQ(ids[2], 0x32);
    EXPECT_EQ(ids[3], 0x0F);
}

TEST(SimChip, ClockSelectRecordsTheExternalCrystalInConfigModeOnly) {
    Chip chip;
    ASSERT_TRUE(writeReg(chip, 0, regs::SYS_TRIGGER, 0x80));
    EXPECT_TRUE(chip.externalCrystal());
    // Clearing the flag first makes the last step meaningful: the same 0x80 written in NDOF must
    // leave it false.
    ASSERT_TRUE(writeReg(chip, 0, regs::SYS_TRIGGER, 0x00));
    EXPECT_FALSE(chip.externalCrystal());
    setMode(chip, NDOF);
    ASSERT_TRUE(writeReg(chip, 0, regs::SYS_TRIGGER, 0x80));
    EXPECT_FALSE(chip.externalCrystal());
}

TEST(SimChip, SysStatusFollowsTheMode) {
    Chip chip;
    // 0x00 is idle in CONFIG, 0x05 running with fusion and 0x06 running without it.
    EXPECT_EQ(readReg(chip, 0, regs::SYS_STATUS), 0x00);
    setMode(chip, NDOF);
    EXPECT_EQ(readReg(chip, 0, regs::SYS_STATUS), 0x05);
    setMode(chip, 0x07);  // AMG: no fusion
    EXPECT_EQ(readReg(chip, 0, regs::SYS_STATUS), 0x06);
}

// A setting no field choice stands for, or a mode that cannot run, is a
// system error with its code; the register keeps its value (an invalid
// value) or takes it (a valid one in a combination that cannot run). The next
// change of mode clears the error.
TEST(SimChip, InvalidSettingsAreSystemErrorsWithTheirCodes) {
    struct Write {
        std::uint8_t page, reg, value;
    };
    struct Case {
        const char* what;
        std::uint8_t mode;  // the operating mode the write is made in
        Write write;
        std::uint8_t error;  // SYS_ERR
        // True if the register holds the written value afterwards, even when an error is raised;
        // false if it keeps its old one.
        bool taken;
    };
    // The accelerometer rows keep the power-on low bits 0x0D and change the top three: 0xCD is 110
    // 011 01, power mode 6. The gyroscope range is the low three bits: 0x3D is 00 111 101, range
    // 5, while 0x3C gives the valid range 4.
    const Case cases[] = {
        {"accelerometer power mode 6", 0x00, {1, 0x08, 0xCD}, 8, false},
        {"accelerometer power mode 7", 0x00, {1, 0x08, 0xED}, 8, false},
        {"accelerometer deep suspend", 0x00, {1, 0x08, 0xAD}, 0, true},
        {"gyroscope range 5", 0x00, {1, 0x0A, 0x3D}, 10, false},
        {"gyroscope range 125 dps", 0x00, {1, 0x0A, 0x3C}, 0, true},
        {"gyroscope power mode 5", 0x00, {1, 0x0B, 0x05}, 10, false},
        {"gyroscope advanced power save", 0x00, {1, 0x0B, 0x04}, 0, true},
        {"power mode 3", NDOF, {0, regs::PWR_MODE, 0x03}, 4, false},
        {"operating mode 0x0D", 0x00, {0, regs::OPR_MODE, 0x0D}, 4, false},
        {"low power in GYROONLY", 0x03, {0, regs::PWR_MODE, 0x01}, 7, true},
        {"low power in MAGGYRO", 0x06, {0, regs::PWR_MODE, 0x01}, 7, true},
        {"low power in AMG", 0x07, {0, regs::PWR_MODE, 0x01}, 0, true},
        {"invalid setting outside CONFIG: ignored only", NDOF, {1, 0x08, 0xED}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new chip per case, because an error stays until the mode changes and would leak into
        // the next case.
        Chip chip;
        if (c.mode != 0x00) setMode(chip, c.mode);
        const std::uint8_t before = chip.getRegister(c.write.page, c.write.reg);
        EXPECT_TRUE(writeReg(chip, c.write.page, c.write.reg, c.write.value)) << "acknowledged";
        // The status expected when no error is raised: idle in CONFIG, fusion running from mode
        // 0x08 up, sensors only below that. For example, AMG (0x07) gives 0x06 and NDOF (0x0C)
        // gives 0x05.
        const int running = c.mode == 0x00 ? 0x00 : c.mode >= 0x08 ? 0x05 : 0x06;
        EXPECT_EQ(readReg(chip, 0, regs::SYS_STATUS), c.error != 0 ? 0x01 : running);
        EXPECT_EQ(readReg(chip, 0, regs::SYS_ERR), c.error);
        EXPECT_EQ(chip.getRegister(c.write.page, c.write.reg), c.taken ? c.write.value : before);
        // An error does not throw the chip out of its mode, and the invalid operating mode 0x0D
        // leaves it in CONFIG.
        EXPECT_EQ(chip.mode(), c.mode);
    }
    // The error lasts until the mode changes; the low-power case comes back
    // with a mode that lacks the accelerometer.
    Chip chip;
    // Low power is stored without complaint in CONFIG; the combination is checked again when a
    // mode is entered, so the error appears only with the switch to MAGONLY.
    ASSERT_TRUE(writeReg(chip, 0, regs::PWR_MODE, 0x01));
    EXPECT_EQ(readReg(chip, 0, regs::SYS_ERR), 0);  // CONFIG: nothing runs
    setMode(chip, 0x02);                             // MAGONLY
    EXPECT_EQ(readReg(chip, 0, regs::SYS_STATUS), 0x01);
    EXPECT_EQ(readReg(chip, 0, regs::SYS_ERR), 7);
    // Returning to normal power removes the cause but not the error, which stays at 7 until the
    // switch to CONFIG below.
    ASSERT_TRUE(writeReg(chip, 0, regs::PWR_MODE, 0x00));
    EXPECT_EQ(readReg(chip, 0, regs::SYS_ERR), 7);
    setMode(chip, 0x00);
    EXPECT_EQ(readReg(chip, 0, regs::SYS_STATUS), 0x00);
    EXPECT_EQ(readReg(chip, 0, regs::SYS_ERR), 0);
    // Running again without an error shows that the chip recovers by mode changes alone, with no
    // reset.
    setMode(chip, 0x01);  // ACCONLY
    EXPECT_EQ(readReg(chip, 0, regs::SYS_STATUS), 0x06);
}

// --- Mode switches ---------------------------------------------------------

TEST(SimChip, ModeSwitchesAreRecordedWithTheirSettleTimes) {
    Chip chip;
    setMode(chip, NDOF);
    setMode(chip, NDOF);  // no change, no switch
    setMode(chip, 0x00);
    // Three writes but two switches, as the repeated NDOF is not one. Leaving CONFIG takes 7 ms to
    // settle and entering it takes 19 ms, so the direction matters.
    const auto switches = chip.modeSwitches();
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(switches[0].from, 0x00);
    EXPECT_EQ(switches[0].to, NDOF);
    EXPECT_EQ(switches[0].settle, 7ms);
    EXPECT_EQ(switches[1].from, NDOF);
    EXPECT_EQ(switches[1].to, 0x00);
    EXPECT_EQ(switches[1].settle, 19ms);
}

TEST(SimChip, OutputsCanBeStaleWhileTheModeSettles) {
    constexpr std::uint8_t kImu = 0x08;
    for (const bool stale : {false, true}) {
        Chip chip;
        chip.setStaleOutputsDuringModeSwitch(stale);
        // Set before the switch and never to be seen: a stale read must give the zero CONFIG
        // showed, not this 20.
        chip.setTemperature(20);
        setMode(chip, NDOF);
        // Changed after the switch, so the next read tells whether the outputs are live (30) or
        // held (0).
        chip.setTemperature(30);
        std::uint8_t t = 0;
        // Leaving CONFIG, the outputs stay what CONFIG showed: zero.
        ASSERT_TRUE(chip.read(regs::TEMP, &t, 1));
        EXPECT_EQ(t, stale ? 0 : 30) << "stale=" << stale;
        // Past the settling time, with 5 ms to spare, both variants must show the live value.
        std::this_thread::sleep_for(Chip::CONFIG_TO_OPERATING + 5ms);
        ASSERT_TRUE(chip.read(regs::TEMP, &t, 1));
        EXPECT_EQ(t, 30);
        // Between two operating modes, the last value of the old one.
        setMode(chip, kImu);
        chip.setTemperature(40);
        ASSERT_TRUE(chip.read(regs::TEMP, &t, 1));
        // 30 was the last value shown in NDOF and 40 arrived after the switch, so a stale read
        // still gives 30.
        EXPECT_EQ(t, stale ? 30 : 40) << "stale=" << stale;
        std::this_thread::sleep_for(Chip::CONFIG_TO_OPERATING + 5ms);
        ASSERT_TRUE(chip.read(regs::TEMP, &t, 1));
        EXPECT_EQ(t, 40);
    }
}

TEST(SimChip, OutputsReadZeroInConfigMode) {
    Chip chip;
    chip.setVector(Output::Accel, 981, -1, 2).setTemperature(25).setQuaternion(16384, 0, 0, 0);
    velorin::sim::OutputBlock block{};
    ASSERT_TRUE(chip.read(regs::ACC_DATA_X_LSB, block.data(), block.size()));
    EXPECT_EQ(block, velorin::sim::OutputBlock{}) << "CONFIG after power-on";
    // outputBlock looks past the mode rule: the values are hidden from the bus in CONFIG, not
    // erased.
    EXPECT_NE(chip.outputBlock(), velorin::sim::OutputBlock{}) << "the world side keeps its values";
    setMode(chip, NDOF);
    ASSERT_TRUE(chip.read(regs::ACC_DATA_X_LSB, block.data(), block.size()));
    EXPECT_EQ(block, chip.outputBlock());
    // Only output reads made in CONFIG are counted. The NDOF read above does not add to the first
    // one, while the TEMP read after the return to CONFIG makes it two.
    EXPECT_EQ(chip.counters().config_output_reads, 1u);
    // Registers around the block are not outputs.
    EXPECT_EQ(readReg(chip, 0, regs::CHIP_ID), 0xA0);
    setMode(chip, regs::MODE_CONFIG);
    std::uint8_t t = 0xFF;
    ASSERT_TRUE(chip.read(regs::TEMP, &t, 1));
    EXPECT_EQ(t, 0);
    EXPECT_EQ(chip.counters().config_output_reads, 2u);
}

// --- Reset and boot --------------------------------------------------------

TEST(SimChip, SystemResetGoesSilentForTheBootTimeThenRestoresPowerOnValues) {
    Chip chip;
    chip.setBootTime(60ms).setTemperature(25);
    // Everything a reset should undo is changed first, and before NDOF is entered, because these
    // registers take writes only in CONFIG.
    ASSERT_TRUE(writeReg(chip, 0, regs::UNIT_SEL, 0x00));
    ASSERT_TRUE(writeReg(chip, 0, regs::AXIS_MAP_CONFIG, 0x21));
    ASSERT_TRUE(writeReg(chip, 0, regs::SYS_TRIGGER, 0x80));
    const std::uint8_t offset = 0x44;
    ASSERT_TRUE(chip.write(regs::ACC_OFFSET_X_LSB, &offset, 1));
    setMode(chip, NDOF);

    const auto start = Clock::now();
    const std::uint8_t reset = regs::SYS_TRIGGER_RST_SYS;
    // The reset write itself is acknowledged; the silence begins with the next transaction.
    EXPECT_TRUE(chip.write(regs::SYS_TRIGGER, &reset, 1));
    EXPECT_EQ(chip.resetCount(), 1u);
    std::uint8_t v;
    EXPECT_FALSE(chip.read(regs::CHIP_ID, &v, 1));
    EXPECT_FALSE(chip.write(regs::OPR_MODE, &v, 1));
    ASSERT_TRUE(waitAnswering(chip, 5s));
    // Checks the lower bound only: the chip may not answer early, but a slow scheduler may make
    // the wait longer.
    EXPECT_GE(Clock::now() - start, 60ms);

    EXPECT_EQ(readReg(chip, 0, regs::OPR_MODE), 0x00);
    EXPECT_EQ(readReg(chip, 0, regs::UNIT_SEL), 0x80);
    EXPECT_EQ(readReg(chip, 0, regs::AXIS_MAP_CONFIG), 0x24);
    EXPECT_EQ(readReg(chip, 0, regs::ACC_OFFSET_X_LSB), 0x00);
    EXPECT_FALSE(chip.externalCrystal());
    // A single read of zero would not prove the temperature was kept, so it is read again after
    // entering NDOF.
    EXPECT_EQ(readReg(chip, 0, regs::TEMP), 0) << "back in CONFIG, the outputs read zero";
    setMode(chip, NDOF);
    EXPECT_EQ(readReg(chip, 0, regs::TEMP), 25) << "outputs stand for the world and are kept";
}

TEST(SimChip, IdentitySurvivesAReset) {
    Chip chip;
    // The identity is set as a property of the chip, so the reset restores the chosen 0x55 and not
    // the usual 0xA0.
    chip.setIdentity(0x55).setBootTime(1ms);
    const std::uint8_t reset = regs::SYS_TRIGGER_RST_SYS;
    ASSERT_TRUE(chip.write(regs::SYS_TRIGGER, &reset, 1));
    ASSERT_TRUE(waitAnswering(chip, 5s));
    EXPECT_EQ(readReg(chip, 0, regs::CHIP_ID), 0x55);
}

TEST(SimChip, NeverBootsAfterResetWhenToldSo) {
    Chip chip;
    chip.setBootTime(1ms).setNeverBootAfterReset(true);
    const std::uint8_t reset = regs::SYS_TRIGGER_RST_SYS;
    ASSERT_TRUE(chip.write(regs::SYS_TRIGGER, &reset, 1));
    // Twenty times the boot time, so the silence cannot be put down to a boot still in progress.
    std::this_thread::sleep_for(20ms);
    std::uint8_t v;
    EXPECT_FALSE(chip.read(regs::CHIP_ID, &v, 1));
    EXPECT_FALSE(chip.answering());
    // The boot time has long passed, so lifting the block makes the chip answer at once, with no
    // new reset or wait.
    chip.setNeverBootAfterReset(false);
    EXPECT_TRUE(chip.read(regs::CHIP_ID, &v, 1));
}

TEST(SimChip, PowerCycleLosesConfigurationAndBootsAgain) {
    Chip chip;
    chip.setBootTime(20ms);
    ASSERT_TRUE(writeReg(chip, 0, regs::UNIT_SEL, 0x01));
    setMode(chip, NDOF);
    chip.powerCycleLoseConfig();
    // The chip boots again by itself, so it is silent for the boot time just as after a reset.
    EXPECT_FALSE(chip.answering());
    ASSERT_TRUE(waitAnswering(chip, 5s));
    EXPECT_EQ(chip.mode(), 0x00);
    EXPECT_EQ(chip.getRegister(0, regs::UNIT_SEL), 0x80);
    // Power cycles and resets are counted apart, so a test can tell a reset sent by a driver from
    // a loss of power.
    EXPECT_EQ(chip.powerCycleCount(), 1u);
    EXPECT_EQ(chip.resetCount(), 0u);
}

// --- Faults ----------------------------------------------------------------

TEST(SimChip, FailNextFailsExactlyThatManyTransactions) {
    Chip chip;
    // Reads and writes use up the same count: one of each fails here, and the third transaction
    // succeeds.
    chip.failNext(2);
    std::uint8_t v = 0;
    EXPECT_EQ(chip.readResult(regs::CHIP_ID, &v, 1), Result::Failed);
    EXPECT_FALSE(chip.write(regs::OPR_MODE, &v, 1));
    EXPECT_TRUE(chip.read(regs::CHIP_ID, &v, 1));
    EXPECT_EQ(v, 0xA0);
    EXPECT_EQ(chip.counters().failed, 2u);
}

TEST(SimChip, AnAbsentChipAnswersNothingAndKeepsItsRegisters) {
    Chip chip;
    setMode(chip, NDOF);
    chip.setPresent(false);
    std::uint8_t v = 0;
    // NoAnswer, and not the Failed of an injected fault, though plain read and write return false
    // for both.
    EXPECT_EQ(chip.readResult(regs::CHIP_ID, &v, 1), Result::NoAnswer);
    EXPECT_FALSE(chip.i2cWrite(&v, 1));
    chip.setPresent(true);
    EXPECT_TRUE(chip.read(regs::OPR_MODE, &v, 1));
    // The mode is still NDOF: a chip that was only absent keeps its configuration, unlike one that
    // lost power.
    EXPECT_EQ(v, NDOF);
}

TEST(SimChip, GoneForComesBackByItself) {
    Chip chip;
    chip.goneFor(30ms);
    // No step brings the chip back here; it answers again once the 30 ms have run out.
    std::uint8_t v;
    EXPECT_FALSE(chip.read(regs::CHIP_ID, &v, 1));
    ASSERT_TRUE(waitAnswering(chip, 5s));
    EXPECT_TRUE(chip.read(regs::CHIP_ID, &v, 1));
}

// --- Bus-level entry points ------------------------------------------------

TEST(SimChip, I2cWriteTakesTheRegisterFirst) {
    Chip chip;
    // The first byte sets the register pointer and the rest is data from there, so these two bytes
    // write 0x0C to OPR_MODE.
    const std::uint8_t frame[] = {regs::OPR_MODE, NDOF};
    EXPECT_TRUE(chip.i2cWrite(frame, sizeof frame));
    EXPECT_EQ(chip.mode(), NDOF);
}

TEST(SimChip, I2cReadsFollowTheRegisterPointer) {
    Chip chip;
    std::uint8_t ids[2];
    ASSERT_TRUE(chip.i2cRead(regs::CHIP_ID, ids, 2));
    EXPECT_EQ(ids[0], 0xA0);
    std::uint8_t next = 0;
    // Reading two bytes from 0x00 leaves the pointer at 0x02, and a read without a register
    // address goes on from there.
    ASSERT_TRUE(chip.i2cReadCurrent(&next, 1));
    EXPECT_EQ(next, 0x32) << "MAG_ID follows the two bytes read";
    const std::uint8_t pointer = regs::GYR_ID;
    // A write of one byte has no data: it only moves the pointer, here to 0x03.
    ASSERT_TRUE(chip.i2cWrite(&pointer, 1));
    ASSERT_TRUE(chip.i2cReadCurrent(&next, 1));
    EXPECT_EQ(next, 0x0F);
}

TEST(SimChip, AddressesAbovePageEndAreInvalid) {
    Chip chip;
    std::uint8_t v = 0;
    // A page ends at 0x7F, so 0x80 is the first address outside it. The result is distinct from
    // the read-only and no-answer ones.
    EXPECT_EQ(chip.readResult(0x80, &v, 1), Result::InvalidAddress);
    EXPECT_EQ(chip.writeResult(0x80, &v, 1), Result::InvalidAddress);
}

// --- Snapshot --------------------------------------------------------------

TEST(SimChip, BurstReadIsOneSnapshotUnderConcurrentUpdates) {
    Chip chip;
    setMode(chip, NDOF);  // outputs read zero in CONFIG
    // The reader may run before the thread's first update, and must then also find 45 equal bytes.
    chip.setOutputBlock(velorin::sim::OutputBlock{});  // uniform from the start
    std::atomic<bool> stop{false};
    // The writer publishes blocks whose bytes are all equal, so a read that mixes two updates
    // shows as bytes that differ. The counter wraps from 255 to 0, which does no harm, as only
    // equality within a block matters.
    std::thread world([&] {
        velorin::sim::OutputBlock block;
        for (std::uint8_t n = 0; !stop.load(); ++n) {
            block.fill(n);
            chip.setOutputBlock(block);
        }
    });
    int mixed = 0;
    for (int i = 0; i < 3000; ++i) {
        std::uint8_t buf[regs::OUTPUT_BLOCK_LEN];
        ASSERT_TRUE(chip.read(regs::OUTPUT_FIRST, buf, sizeof buf));
        // Adds one for each byte that differs from the first of its read; a single torn read makes
        // the sum nonzero.
        for (auto b : buf) mixed += b != buf[0];
    }
    // Has to come before join: the writer loops until it sees the flag, so join would otherwise
    // wait forever.
    stop = true;
    world.join();
    EXPECT_EQ(mixed, 0);
}

// --- World-side helpers ----------------------------------------------------

TEST(SimChip, OutputHelpersStoreLittleEndianCounts) {
    Chip chip;
    chip.setVector(Output::Gyro, 1, -2, 0x1234)
        .setQuaternion(16384, 0, -1, 2)
        .setTemperature(-5)
        .setCalibLevels(3, 2, 1, 0);
    const auto block = chip.outputBlock();
    // Turns a register address into an index in the block, which starts at 0x08: register 0x14 is
    // byte 12.
    auto at = [&](std::uint8_t reg) { return block[reg - regs::OUTPUT_FIRST]; };
    EXPECT_EQ(at(0x14), 0x01);
    EXPECT_EQ(at(0x15), 0x00);
    // -2 is 0xFFFE, stored low byte first as FE FF; 0x1234 follows as 34 12.
    EXPECT_EQ(at(0x16), 0xFE);
    EXPECT_EQ(at(0x17), 0xFF);
    EXPECT_EQ(at(0x18), 0x34);
    EXPECT_EQ(at(0x19), 0x12);
    EXPECT_EQ(at(0x20), 0x00);
    EXPECT_EQ(at(0x21), 0x40);
    // 16384 is 0x4000, so the low byte at 0x20 is 0 and the high byte is 0x40. The third
    // component, -1, starts at 0x24.
    EXPECT_EQ(at(0x24), 0xFF);
    EXPECT_EQ(at(regs::TEMP), 0xFB);
    // Two bits per level with the first argument on top: 3, 2, 1, 0 is 11 10 01 00, or 0xE4.
    EXPECT_EQ(chip.getRegister(0, regs::CALIB_STAT), 0xE4);
}

// --- Log and counters ------------------------------------------------------

TEST(SimChip, LogRecordsEveryTransaction) {
    Chip chip;
    // Stored low byte first, these counts become the bytes 1 to 6, so the logged read shows
    // content and order together.
    chip.setVector(Output::Accel, 0x0201, 0x0403, 0x0605);
    const std::uint8_t mode = NDOF;
    // Without leaving CONFIG the read below would log zeros.
    ASSERT_TRUE(chip.write(regs::OPR_MODE, &mode, 1));
    std::uint8_t buf[6];
    ASSERT_TRUE(chip.read(regs::ACC_DATA_X_LSB, buf, 6));
    chip.setPresent(false);
    EXPECT_FALSE(chip.read(regs::CHIP_ID, buf, 1));

    const auto log = chip.log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].kind, Transaction::Kind::Write);
    EXPECT_EQ(log[0].reg, regs::OPR_MODE);
    EXPECT_EQ(log[0].bytes, std::vector<std::uint8_t>{NDOF});
    EXPECT_TRUE(log[0].ok);
    EXPECT_EQ(log[1].kind, Transaction::Kind::Read);
    EXPECT_EQ(log[1].bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
    // A failed transaction is logged too, but with no bytes, since none were transferred.
    EXPECT_FALSE(log[2].ok);
    EXPECT_TRUE(log[2].bytes.empty());
    // Equal times are allowed, because two transactions can fall in the same tick of the clock.
    EXPECT_LE(log[0].time, log[1].time);
    EXPECT_LE(log[1].time, log[2].time);

    chip.clearLog();
    EXPECT_TRUE(chip.log().empty());
}

TEST(SimChip, WritesListEachByteWithItsPage) {
    Chip chip;
    const std::uint8_t one = 1, zero = 0, acc = 0x1D;
    const std::uint8_t offsets[] = {0xAA, 0xBB, 0xCC};
    ASSERT_TRUE(chip.write(regs::PAGE_ID, &one, 1));
    ASSERT_TRUE(chip.write(regs::ACC_CONFIG, &acc, 1));
    ASSERT_TRUE(chip.write(regs::PAGE_ID, &zero, 1));
    ASSERT_TRUE(chip.write(regs::ACC_OFFSET_X_LSB, offsets, 3));
    std::uint8_t v;
    ASSERT_TRUE(chip.read(regs::CHIP_ID, &v, 1));
    // A page select is listed under the page in force before it: the switch to page 1 belongs to
    // page 0, the switch back to page 1. The three-byte write becomes one entry per byte with
    // rising addresses, and the read at the end adds none.
    const std::vector<WrittenByte> expected = {
        {0, 0x07, 1}, {1, 0x08, 0x1D}, {1, 0x07, 0}, {0, 0x55, 0xAA}, {0, 0x56, 0xBB}, {0, 0x57, 0xCC},
    };
    EXPECT_EQ(chip.writes(), expected);
}

TEST(SimChip, LogLimitDropsTheOldestEntries) {
    Chip chip;
    chip.setLogLimit(2);
    std::uint8_t v;
    // Four reads, of registers 0 to 3, against a limit of two: the first two are dropped and the
    // rest stay in order, oldest first.
    for (std::uint8_t r = 0; r < 4; ++r) ASSERT_TRUE(chip.read(r, &v, 1));
    const auto log = chip.log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].reg, 2);
    EXPECT_EQ(log[1].reg, 3);
}

TEST(SimChip, CountersCountTransactionsAndBytes) {
    Chip chip;
    std::uint8_t buf[45];
    ASSERT_TRUE(chip.read(regs::OUTPUT_FIRST, buf, 45));
    // The buffer holds zeros, as outputs read zero in CONFIG, so this write leaves the mode at
    // CONFIG and counts as a one-byte transfer.
    ASSERT_TRUE(chip.write(regs::OPR_MODE, buf, 1));
    chip.failNext(1);
    EXPECT_FALSE(chip.read(regs::CHIP_ID, buf, 1));
    auto c = chip.counters();
    // The failed read counts as a transaction and as a failure, but its byte is not added to
    // bytes_read.
    EXPECT_EQ(c.transactions, 3u);
    EXPECT_EQ(c.failed, 1u);
    EXPECT_EQ(c.bytes_read, 45u);
    EXPECT_EQ(c.bytes_written, 1u);
    chip.resetCounters();
    EXPECT_EQ(chip.counters().transactions, 0u);
}

TEST(SimChip, TransactionHookSeesEachTransaction) {
    Chip chip;
    std::vector<std::uint8_t> regs_seen;
    // Called once per transaction, in order, with the register the transfer starts at.
    chip.setTransactionHook([&](const Transaction& t) { regs_seen.push_back(t.reg); });
    std::uint8_t v;
    ASSERT_TRUE(chip.read(regs::CHIP_ID, &v, 1));
    ASSERT_TRUE(chip.read(regs::TEMP, &v, 1));
    EXPECT_EQ(regs_seen, (std::vector<std::uint8_t>{regs::CHIP_ID, regs::TEMP}));
}

TEST(SimChip, TransferDelayStretchesEachTransaction) {
    Chip chip;
    // No fixed delay and 1 ms per byte, so 20 bytes must take at least 20 ms. There is no upper
    // bound, as a busy machine may add to it.
    chip.setTransferDelay(0ms, 1ms);
    std::uint8_t buf[20];
    const auto start = Clock::now();
    ASSERT_TRUE(chip.read(regs::OUTPUT_FIRST, buf, sizeof buf));
    EXPECT_GE(Clock::now() - start, 20ms);
}

TEST(SimChipFixture, MakeChipBootsQuickly) {
    // The shared fixture shortens the boot from the default 650 ms, so tests that reset the chip
    // through it wait only briefly.
    auto chip = velorin::test::makeChip();
    EXPECT_EQ(chip->bootTime(), 5ms);
}

}  // namespace
