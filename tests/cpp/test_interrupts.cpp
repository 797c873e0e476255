// The interrupt engine: the virtual chip's detectors and latch, the driver's
// configuration in physical units, its restore, and the interrupt-driven
// reader on a latching chip.
#include "support/driver_access.hpp"

#include "sim/chip/interrupts.hpp"
#include "sim/chip/motion.hpp"
#include "sim/fronts/gpio.hpp"
#include "sim/shared/client.hpp"
#include "sim/shared/server.hpp"

#include <array>
#include <atomic>
#include <fcntl.h>
#include <linux/gpio.h>
#include <sys/ioctl.h>
#include <cerrno>
#include <cstring>
#include <tuple>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <utility>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace velorin::test {
namespace {

namespace intr = sim::intr;
namespace regs = sim::regs;
using Clock = std::chrono::steady_clock;

// Samples carry acceleration in m/s², so a chip at rest is written as G on z. The thresholds in mg
// become m/s² through the same constant, for example 10 x 7.81 mg x G = 0.766.
constexpr double G = intr::STANDARD_GRAVITY;

// --- The engine, sample by sample ------------------------------------------

class Engine : public ::testing::Test {
protected:
    // The array stands in for the chip's register page 1. The engine is handed it again with each
    // sample, so a test can change a register between two samples and the next step works with the
    // new value.
    Engine() {
        page.fill(0);
        page[0x08] = 0x0D;  // ACC_CONFIG: 4 g
        page[0x0A] = 0x38;  // GYR_CONFIG_0: 2000 dps
        // This has to follow the zero fill, which would wipe the power-on values out again. A test
        // then sets only the registers it is about.
        for (const auto& [r, v] : regs::INTERRUPT_POWER_ON) page[r] = v;
    }
    // Feeds samples; returns the sources that fired at each.
    std::vector<std::uint8_t> feed(const std::vector<sim::InterruptSample>& samples) {
        // One entry per sample, 0 where nothing fired. Comparing the whole vector pins down the
        // sample at which a source fires and also that it does not fire again while it stays
        // active.
        std::vector<std::uint8_t> fired;
        for (const auto& s : samples) fired.push_back(engine.step(page.data(), s));
        return fired;
    }
    // The last field is the time step in seconds, 10 ms here. The durations in these tests are
    // counted in such steps and not in real time.
    static sim::InterruptSample still() { return {{0.0, 0.0, G}, {}, 0.01}; }
    // Gravity stays on z in both moving samples, so a change of x is the only slope the
    // accelerometer detectors see.
    static sim::InterruptSample accel(double x) { return {{x, 0.0, G}, {}, 0.01}; }
    static sim::InterruptSample gyro(double x) { return {{0.0, 0.0, G}, {x, 0.0, 0.0}, 0.01}; }

    std::array<std::uint8_t, 128> page{};
    // Keeps the previous sample, the counters and the active sources from one feed to the next.
    // Successive feeds in a test are one continuous signal unless reset() comes between them.
    sim::InterruptEngine engine;
};

// A slope is the difference between two neighbouring samples, so the first sample has none. Here 0
// to 1 and 1 to 2 are the two slopes above 0.766, and the source fires at the third sample. The
// fourth gives 0 because the motion is still active. From 3.0 the steps to 3.5 and 4.0 are both
// below, which ends it, and the steps to 5.0 and 6.0 start it anew.
TEST_F(Engine, AnyMotionFiresAfterNSlopesAboveAndEndsAfterNBelow) {
    page[regs::ACC_AM_THRES] = 10;                   // 10 x 7.81 mg = 0.766 m/s²
    // The low two bits hold N - 1, so 1 means two slopes. The axis bits are 0x04 for x, 0x08 for y
    // and 0x10 for z.
    page[regs::ACC_INT_SETTINGS] = 0x1C | 0x01;      // x, y, z; N = 2
    // Slopes of 1 m/s²: the second sets it.
    const auto fired = feed({still(), accel(1.0), accel(2.0), accel(3.0)});
    EXPECT_EQ(fired, (std::vector<std::uint8_t>{0, 0, regs::ACC_AM, 0}));
    // Slopes of 0.5 (below): cleared after two; then moving again fires again.
    feed({accel(3.5), accel(4.0)});
    EXPECT_EQ(engine.active() & regs::ACC_AM, 0);
    EXPECT_EQ(feed({accel(5.0), accel(6.0)}).back(), regs::ACC_AM);
}

TEST_F(Engine, AnyMotionWatchesOnlyTheEnabledAxes) {
    page[regs::ACC_AM_THRES] = 10;
    page[regs::ACC_INT_SETTINGS] = 0x08 | 0x10;  // y and z only
    // The same signal that fires in the test above, but it moves along x only, whose bit is left
    // out of the mask.
    const auto fired = feed({still(), accel(1.0), accel(2.0), accel(3.0)});
    for (auto f : fired) EXPECT_EQ(f & regs::ACC_AM, 0);
}

TEST_F(Engine, NoMotionFiresAfterTheDelayOfStillnessAndSlowMotionWhileMoving) {
    page[regs::ACC_NM_THRES] = 10;
    // Bit 0 chooses between the two uses of the source: set for no-motion, clear for slow-motion.
    // The field above it is a delay in the first case and a slope count less one in the second.
    page[regs::ACC_NM_SET] = (1 << 1) | 0x01;  // no-motion, dur 1: 2 s
    page[regs::ACC_INT_SETTINGS] = 0x1C;       // x, y, z
    // The first sample has no slope: 200 samples are 1.99 s of stillness.
    std::vector<sim::InterruptSample> rest(200, still());
    auto fired = feed(rest);
    for (auto f : fired) EXPECT_EQ(f & regs::ACC_NM, 0);
    // Sample 201 brings the 200th slope of zero, which completes 200 x 0.01 s = 2 s.
    EXPECT_EQ(feed({still()}).back(), regs::ACC_NM);
    // A motion ends it; stillness counts again from zero.
    feed({accel(1.0)});
    EXPECT_EQ(engine.active() & regs::ACC_NM, 0);

    // Without the reset, the still sample below would make a slope of 1 m/s² against the last one
    // fed, accel(1.0), and slow-motion would fire one sample too early.
    engine.reset();
    page[regs::ACC_NM_SET] = (2 << 1);  // slow-motion, N = 3
    // Three slopes above the threshold are needed, and they are complete only at the fourth
    // sample.
    fired = feed({still(), accel(1.0), accel(2.0), accel(3.0)});
    EXPECT_EQ(fired, (std::vector<std::uint8_t>{0, 0, 0, regs::ACC_NM}));
}

TEST(EngineTable, NoMotionDelayFollowsTheThreeStepRanges) {
    // Both ends of the three ranges: 1 s steps from 1 s, 4 s steps from 20 s and 8 s steps from 88
    // s. For example 0x1F is 20 + 15 x 4 = 80, and 0x3F is 88 + 31 x 8 = 336. The delays between
    // the ranges, such as 18 s, have no field value of their own.
    const std::vector<std::pair<std::uint8_t, double>> cases = {
        {0x00, 1}, {0x0F, 16}, {0x10, 20}, {0x1F, 80}, {0x20, 88}, {0x3F, 336}};
    // The unary plus turns the byte into an int, so a failure prints a number and not a character.
    for (const auto& [field, seconds] : cases) EXPECT_DOUBLE_EQ(intr::noMotionDelaySeconds(field), seconds) << +field;
}

// The duration register counts 2 ms steps less one: (14 + 1) x 2 ms = 30 ms, which is three
// samples of 10 ms. The source therefore fires at the third sample, and the drop to 0 ends it.
TEST_F(Engine, HighGNeedsItsDurationAboveTheThreshold) {
    page[regs::ACC_INT_SETTINGS] = 0x20;   // x only
    page[regs::ACC_HG_THRES] = 0x80;       // 128 x 15.63 mg = 19.6 m/s²
    page[regs::ACC_HG_DURATION] = 14;      // 30 ms
    const auto fired = feed({accel(25.0), accel(25.0), accel(25.0), accel(0.0)});
    EXPECT_EQ(fired, (std::vector<std::uint8_t>{0, 0, regs::ACC_HIGH_G, 0}));
    EXPECT_EQ(engine.active() & regs::ACC_HIGH_G, 0);
    // Gravity on z does not count when z is not watched, nor below threshold.
    EXPECT_EQ(feed({accel(19.0), accel(19.0), accel(19.0), accel(19.0)}), std::vector<std::uint8_t>(4, 0));
}

// The ramp rises by 10 dps a sample, above the 4 dps slope threshold, so the fourth slope, at the
// fifth sample, fires any-motion. It stops at 50 dps, well short of the 250 dps of high-rate.
TEST_F(Engine, GyroAnyMotionAndHighRate) {
    page[regs::GYR_INT_SETTING] = 0x01 | 0x08;  // AM x, HR x
    page[regs::GYR_AM_THRES] = 4;               // 4 dps at 2000 dps
    page[regs::GYR_AM_SET] = 0x00;              // N = 4
    // One LSB is 62.5 dps at the 2000 dps range, so 4 x 62.5 = 250 dps.
    page[regs::GYR_HR_X_SET] = 4;               // 250 dps
    // The duration counts 2.5 ms steps less one: (3 + 1) x 2.5 ms = 10 ms, so a single sample is
    // enough.
    page[regs::GYR_DUR_X] = 3;                  // 10 ms
    std::vector<sim::InterruptSample> ramp;
    for (int i = 0; i < 6; ++i) ramp.push_back(gyro(10.0 * i));
    const auto fired = feed(ramp);
    EXPECT_EQ(fired, (std::vector<std::uint8_t>{0, 0, 0, 0, regs::GYRO_AM, 0}));
    // The jump from 50 to 300 dps is one more steep slope, but any-motion is already active and
    // does not fire twice. Only high-rate is reported.
    EXPECT_EQ(feed({gyro(300.0)}).back(), regs::GYR_HIGH_RATE);
    // The range in force scales the threshold: at 500 dps, 4 LSB is 62.5 dps.
    engine.reset();
    page[0x0A] = 0x02;
    // After the reset this is a first sample without a slope, so any-motion has nothing to judge.
    // 100 dps would not reach the 250 dps threshold of the 2000 dps range, so the firing shows
    // that the range is taken into account.
    EXPECT_EQ(feed({gyro(100.0)}).back(), regs::GYR_HIGH_RATE);
}

// --- The chip: registers, INT_STA and the latch ----------------------------

void selectPage(sim::Chip& chip, std::uint8_t page) { chip.write(0x07, &page, 1); }

// Goes back to page 0 after the write, because readReg and the mode and trigger writes in these
// tests count on page 0 being selected.
void writeReg(sim::Chip& chip, std::uint8_t page, std::uint8_t reg, std::uint8_t value) {
    selectPage(chip, page);
    chip.write(reg, &value, 1);
    selectPage(chip, 0);
}

// A read over the chip's register interface, with its side effects: reading INT_STA clears it. It
// selects no page and so reads from the one in force.
std::uint8_t readReg(sim::Chip& chip, std::uint8_t reg) {
    std::uint8_t v = 0;
    EXPECT_TRUE(chip.read(reg, &v, 1));
    return v;
}

// Collects the pin levels in the order the chip reports them. The hook keeps a pointer to this
// object, so the record must stay alive for as long as the pin can change.
struct PinRecord {
    std::mutex mutex;
    std::vector<bool> levels;
    void attach(sim::Chip& chip) {
        chip.setInterruptPinHook([this](bool level, std::uint64_t) {
            std::lock_guard lock(mutex);
            levels.push_back(level);
        });
    }
    // Returns a copy made under the lock, so the caller can compare it while the hook goes on
    // adding levels.
    std::vector<bool> get() {
        std::lock_guard lock(mutex);
        return levels;
    }
};

// The chip takes INT_EN and INT_MSK in a running mode but drops a write to a threshold there. The
// same threshold write succeeds once the mode is CONFIG, which is why the driver has to switch
// modes for its configure calls.
TEST(ChipInterrupts, EnablesAnyModeSettingsOnlyInConfig) {
    auto chip = makeChip();
    writeReg(*chip, 0, 0x3D, 0x0C);  // NDOF
    writeReg(*chip, 1, regs::INT_EN, 0x40);
    writeReg(*chip, 1, regs::INT_MSK, 0x40);
    writeReg(*chip, 1, regs::ACC_AM_THRES, 0x55);
    EXPECT_EQ(chip->getRegister(1, regs::INT_EN), 0x40);
    EXPECT_EQ(chip->getRegister(1, regs::INT_MSK), 0x40);
    EXPECT_EQ(chip->getRegister(1, regs::ACC_AM_THRES), 0x14);  // power-on value kept
    writeReg(*chip, 0, 0x3D, 0x00);
    writeReg(*chip, 1, regs::ACC_AM_THRES, 0x55);
    EXPECT_EQ(chip->getRegister(1, regs::ACC_AM_THRES), 0x55);
}

// Two memories are told apart here: INT_STA, which a read clears, and the latched pin, which only
// RST_INT or a reset lets go. A source that fires while the pin is still latched sets INT_STA
// again but makes no second rising edge.
TEST(ChipInterrupts, LatchedPinRisesOncePerLatchAndStatusClearsOnRead) {
    auto chip = makeChip();
    PinRecord pin;
    pin.attach(*chip);
    writeReg(*chip, 1, regs::ACC_AM_THRES, 10);
    writeReg(*chip, 1, regs::ACC_INT_SETTINGS, 0x1C);  // N = 1
    writeReg(*chip, 1, regs::INT_EN, regs::ACC_AM);
    writeReg(*chip, 1, regs::INT_MSK, regs::ACC_AM);
    // The mode comes last, since the threshold and settings writes above are taken in CONFIG only.
    writeReg(*chip, 0, 0x3D, 0x07);  // AMG
    auto move = [&](double x) { chip->sampleInterrupts({x, 0.0, G}, {}, 0.01); };
    move(0.0);
    move(1.0);  // fires
    EXPECT_TRUE(chip->interruptPin());
    EXPECT_EQ(readReg(*chip, regs::INT_STA), regs::ACC_AM);
    EXPECT_EQ(readReg(*chip, regs::INT_STA), 0);  // cleared by the read
    // Ends, fires again: no new edge while latched.
    move(1.0);
    // Repeating 1.0 gave a slope of zero, which with N = 1 ended the motion. The step to 2.0 is
    // therefore a true second firing, and still the count of rises stays at one.
    move(2.0);
    EXPECT_EQ(chip->interruptRises(), 1u);
    EXPECT_EQ(readReg(*chip, regs::INT_STA), regs::ACC_AM);
    // RST_INT releases the pin; the next firing is a new edge.
    writeReg(*chip, 0, 0x3F, regs::SYS_TRIGGER_RST_INT);
    EXPECT_FALSE(chip->interruptPin());
    // Again a sample without a slope, to end the motion that was active when the latch was
    // released. Otherwise the step to 3.0 would only continue it and nothing would fire.
    move(2.0);
    move(3.0);
    EXPECT_EQ(chip->interruptRises(), 2u);
    EXPECT_EQ(pin.get(), (std::vector<bool>{true, false, true}));
    // Enabled but not routed: INT_STA only, the pin stays as it is.
    writeReg(*chip, 0, 0x3F, regs::SYS_TRIGGER_RST_INT);
    writeReg(*chip, 1, regs::INT_MSK, 0);
    move(3.0);
    move(4.0);
    EXPECT_FALSE(chip->interruptPin());
    EXPECT_EQ(readReg(*chip, regs::INT_STA), regs::ACC_AM);
    // A reset drops the set-up.
    writeReg(*chip, 0, 0x3F, 0x20);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(chip->getRegister(1, regs::INT_EN), 0);
}

// The same jolt of 1 m/s² is given in NDOF with the switch on and off. INT_MSK is not written, so
// the result is judged by INT_STA and not by the pin.
TEST(ChipInterrupts, EnginesInFusionModesAreASwitch) {
    for (const bool in_fusion : {true, false}) {
        SCOPED_TRACE(in_fusion);
        auto chip = makeChip();
        chip->setInterruptsInFusion(in_fusion);
        writeReg(*chip, 1, regs::ACC_AM_THRES, 10);
        writeReg(*chip, 1, regs::ACC_INT_SETTINGS, 0x1C);
        writeReg(*chip, 1, regs::INT_EN, regs::ACC_AM);
        // NDOF, a fusion mode, entered after the set-up because the settings would be dropped in
        // it.
        writeReg(*chip, 0, 0x3D, 0x0C);
        chip->sampleInterrupts({0.0, 0.0, G}, {}, 0.01);
        chip->sampleInterrupts({1.0, 0.0, G}, {}, 0.01);
        EXPECT_EQ(readReg(*chip, regs::INT_STA), in_fusion ? regs::ACC_AM : 0);
    }
}

TEST(ChipInterrupts, NothingRunsInConfigAndAShakeFiresHighG) {
    auto chip = makeChip();
    // 0xE0 watches all three axes for high-g. Threshold and duration stay at their power-on
    // values.
    writeReg(*chip, 1, regs::ACC_INT_SETTINGS, 0xE0);
    writeReg(*chip, 1, regs::INT_EN, regs::ACC_HIGH_G);
    for (int i = 0; i < 5; ++i) chip->sampleInterrupts({0.0, 0.0, G}, {}, 0.01);
    EXPECT_EQ(readReg(*chip, regs::INT_STA), 0);
    writeReg(*chip, 0, 0x3D, 0x01);  // ACCONLY
    // The shake is added to the samples that follow. These hold only gravity on z, so the 30 m/s²
    // on x that crosses the 29.4 threshold comes from the injection alone. 32 ms need four samples
    // of 10 ms, and five are fed.
    chip->injectShake({30.0, 0.0, 0.0}, 200ms);
    // Default high-g: 0xC0 x 15.63 mg = 29.4 m/s², 32 ms.
    for (int i = 0; i < 5; ++i) chip->sampleInterrupts({0.0, 0.0, G}, {}, 0.01);
    EXPECT_EQ(readReg(*chip, regs::INT_STA), regs::ACC_HIGH_G);
}

// --- The driver --------------------------------------------------------------

class DriverInterrupts : public ::testing::Test {
protected:
    DeviceOnBus bus{BusKind::Transport};
    BNO055& device() { return bus.device(); }
    sim::Chip& chip() { return bus.chip(); }
    // Asks the chip directly and not the driver, so a check sees what really arrived in the
    // register.
    std::uint8_t page1(std::uint8_t reg) { return chip().getRegister(1, reg); }
};

// Each configure call takes physical units and the test looks up the resulting bits. Several
// settings share a register, so the checks mask out the bits that belong to the call under test.
TEST_F(DriverInterrupts, PhysicalValuesBecomeRegisterValues) {
    ASSERT_TRUE(device().begin(OpMode::AMG));
    device().configureAccelAnyMotion({0.766, 2, {true, false, true}});  // 10 x 7.81 mg at 4 g
    EXPECT_EQ(page1(regs::ACC_AM_THRES), 10);
    // Axes x and z give 0x04 | 0x10 = 0x14, and two samples are stored as 1 in the low bits.
    EXPECT_EQ(page1(regs::ACC_INT_SETTINGS) & 0x1F, 0x14 | 0x01);
    device().configureAccelNoMotion({1.532, 40.0, false, 1, {}});  // 20 x 7.81 mg; 40 s
    EXPECT_EQ(page1(regs::ACC_NM_THRES), 20);
    // 40 s lies in the second delay range: 20 + 5 x 4, so field 0x15. It is shifted up by one to
    // make room for the bit that selects no-motion.
    EXPECT_EQ(page1(regs::ACC_NM_SET), ((0x10 | 5) << 1) | 1);
    device().configureAccelHighG({2.0 * G, 0.010, {true, true, false}});  // 128 LSB; 4 x 2.5... 5 x 2 ms
    EXPECT_EQ(page1(regs::ACC_HG_THRES), 128);
    EXPECT_EQ(page1(regs::ACC_HG_DURATION), 4);
    // The high-g axes are the top three bits of the register that also holds the any-motion count
    // and axes: x 0x20 and y 0x40 make 0x60.
    EXPECT_EQ(page1(regs::ACC_INT_SETTINGS) & 0xE0, 0x60);
    device().configureGyroAnyMotion({10.0, 8, 1, false, {false, true, false}});
    EXPECT_EQ(page1(regs::GYR_AM_THRES), 10);
    // The gyroscope counts samples in fours, so 8 is stored as 8 / 4 - 1 = 1. The third argument
    // goes in from bit 2 up.
    EXPECT_EQ(page1(regs::GYR_AM_SET), 0x01 | (1 << 2));
    // This mask and the 0xB8 used below share no bit and together cover the whole register:
    // any-motion has bits 0 to 2 and 6, high-rate bits 3 to 5 and 7.
    EXPECT_EQ(page1(regs::GYR_INT_SETTING) & 0x47, 0x02);
    device().configureGyroHighRate({500.0, 0.025, 2, true, {}});
    for (int axis = 0; axis < 3; ++axis) {
        // Threshold and duration registers alternate axis by axis, hence the stride of two. 500
        // dps / 62.5 = 8, with the hysteresis of 2 from bit 5 up.
        EXPECT_EQ(page1(regs::GYR_HR_X_SET + 2 * axis), 8 | (2 << 5));
        // 25 ms / 2.5 ms = 10 steps, stored less one.
        EXPECT_EQ(page1(regs::GYR_DUR_X + 2 * axis), 9);
    }
    EXPECT_EQ(page1(regs::GYR_INT_SETTING) & 0xB8, 0xB8);
    // The chip went back to its mode and page.
    EXPECT_EQ(chip().mode(), 0x07);
    EXPECT_EQ(chip().page(), 0);
}

TEST_F(DriverInterrupts, OutOfRangeValuesAreRefusedWithNothingWritten) {
    ASSERT_TRUE(device().begin(OpMode::AMG));
    chip().clearLog();
    // The values lie outside what the fields can hold. At 4 g, any-motion ends at 255 x 7.81 mg,
    // about 19.5 m/s², and high-g at 255 x 15.63 mg, about 39.1 m/s². High-g lasts at most 256 x 2
    // ms = 512 ms, and the longest no-motion delay is 336 s. The gyroscope's 6 samples are no
    // multiple of four.
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"accelerometer any-motion threshold", [&] { device().configureAccelAnyMotion({20.0, 1, {}}); }},
        {"accelerometer any-motion threshold", [&] { device().configureAccelAnyMotion({-1.0, 1, {}}); }},
        {"accelerometer any-motion samples", [&] { device().configureAccelAnyMotion({0.5, 5, {}}); }},
        {"no-motion duration", [&] { device().configureAccelNoMotion({0.1, 400.0, false, 1, {}}); }},
        {"slow-motion samples", [&] { device().configureAccelNoMotion({0.1, 5.0, true, 0, {}}); }},
        {"high-g threshold", [&] { device().configureAccelHighG({50.0, 0.01, {}}); }},
        {"high-g duration", [&] { device().configureAccelHighG({20.0, 1.0, {}}); }},
        {"gyroscope any-motion threshold", [&] { device().configureGyroAnyMotion({200.0, 4, 0, true, {}}); }},
        {"gyroscope any-motion samples", [&] { device().configureGyroAnyMotion({4.0, 6, 0, true, {}}); }},
        {"gyroscope high-rate threshold", [&] { device().configureGyroHighRate({2000.0, 0.01, 0, true, {}}); }},
        {"gyroscope high-rate hysteresis", [&] { device().configureGyroHighRate({100.0, 0.01, 4, true, {}}); }},
    };
    for (const auto& [what, call] : cases) {
        SCOPED_TRACE(what);
        try {
            call();
            // Reached only if the call returned, which means that the value was accepted.
            ADD_FAILURE() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(what), std::string::npos) << e.what();
        }
    }
    // The log was cleared after begin, so an empty one shows that the range check comes before the
    // first bus access, including the switch to CONFIG.
    EXPECT_TRUE(chip().log().empty());
    EXPECT_EQ(device().enabledInterrupts(), 0);
}

// Enabling and routing must not interrupt a running fusion, while a threshold costs one trip to
// CONFIG and back. Clearing the log first drops the mode switches that begin made.
TEST_F(DriverInterrupts, OnlyThresholdsPassThroughConfig) {
    ASSERT_TRUE(device().begin(OpMode::NDOF));
    chip().clearLog();
    device().enableInterrupt(InterruptSource::AccelAnyMotion);
    // The second argument decides on the routing: with false, the source is set in INT_EN (0x20)
    // but not in INT_MSK, so it shows in the status without raising the pin.
    device().enableInterrupt(InterruptSource::AccelHighG, false);
    EXPECT_TRUE(chip().modeSwitches().empty());
    EXPECT_EQ(page1(regs::INT_EN), 0x60);
    EXPECT_EQ(page1(regs::INT_MSK), 0x40);
    EXPECT_EQ(device().enabledInterrupts(), 0x60);
    EXPECT_EQ(device().routedInterrupts(), 0x40);
    device().configureAccelAnyMotion({0.5, 1, {}});
    const auto switches = chip().modeSwitches();
    ASSERT_EQ(switches.size(), 2u);
    EXPECT_EQ(switches[0].to, 0x00);
    EXPECT_EQ(switches[1].to, 0x0C);
    // Takes the source out of both registers. High-g, enabled but not routed, is left in INT_EN.
    device().disableInterrupt(InterruptSource::AccelAnyMotion);
    EXPECT_EQ(page1(regs::INT_EN), 0x20);
    EXPECT_EQ(page1(regs::INT_MSK), 0x00);
    // In CONFIG nothing switches.
    device().setMode(OpMode::Config);
    // Cleared after setMode, which is itself a mode switch and would be counted otherwise.
    chip().clearLog();
    device().configureAccelAnyMotion({0.5, 1, {}});
    EXPECT_TRUE(chip().modeSwitches().empty());
}

// The driver keeps its own copy of the interrupt set-up and writes it again after anything that
// empties the chip's registers. Two ways are tried: a recovery after failed transfers, and a
// second begin.
TEST_F(DriverInterrupts, RecoveryAndBeginPutTheSetUpBack) {
    ASSERT_TRUE(device().begin(OpMode::AMG));
    device().configureAccelAnyMotion({0.766, 1, {}});
    device().enableInterrupt(InterruptSource::AccelAnyMotion);
    // The chip loses power and the next write fails through to a recovery.
    chip().powerCycleLoseConfig();
    // Shows that the set-up is really gone, so the values found later can only have been written
    // again.
    EXPECT_EQ(page1(regs::INT_EN), 0);
    std::this_thread::sleep_for(20ms);
    chip().failNext(3);
    // The mode asked for is the one from before. The call is there to cause a write that fails and
    // leads to the recovery, which is counted as one attempt.
    device().setMode(OpMode::AMG);
    EXPECT_EQ(device().getDiagnostics().reconnect_attempts, 1u);
    EXPECT_EQ(page1(regs::ACC_AM_THRES), 10);
    EXPECT_EQ(page1(regs::INT_EN), regs::ACC_AM);
    EXPECT_EQ(page1(regs::INT_MSK), regs::ACC_AM);
    EXPECT_EQ(chip().page(), 0);
    EXPECT_EQ(chip().mode(), 0x07);
    // begin resets the chip and writes it back too.
    ASSERT_TRUE(device().begin(OpMode::AMG));
    EXPECT_EQ(page1(regs::ACC_AM_THRES), 10);
    EXPECT_EQ(page1(regs::INT_EN), regs::ACC_AM);
}

// Reading the status and releasing the pin are separate steps in the driver as on the chip: the
// first read returns the source and clears it, the second returns 0, and the pin falls only with
// clearInterruptLatch.
TEST_F(DriverInterrupts, StatusReadAndLatchClear) {
    ASSERT_TRUE(device().begin(OpMode::AMG));
    device().configureAccelAnyMotion({0.766, 1, {}});
    device().enableInterrupt(InterruptSource::AccelAnyMotion);
    chip().sampleInterrupts({0.0, 0.0, G}, {}, 0.01);
    chip().sampleInterrupts({1.0, 0.0, G}, {}, 0.01);
    EXPECT_TRUE(chip().interruptPin());
    EXPECT_EQ(device().readInterruptStatus(), regs::ACC_AM);
    EXPECT_EQ(device().readInterruptStatus(), 0);
    EXPECT_TRUE(device().clearInterruptLatch());
    EXPECT_FALSE(chip().interruptPin());
    chip().setPresent(false);
    // A failed read throws, since returning 0 would look like a status with no source fired.
    EXPECT_THROW(device().readInterruptStatus(), IMUError);
}

// Whether RST_INT is taken outside CONFIG mode is not known for the real
// chip: the virtual chip has both. The driver clears the latch in the mode it
// runs, so on the strict side only a clear in CONFIG mode releases the pin.
TEST_F(DriverInterrupts, LatchClearOutsideConfigIsASwitch) {
    struct Case {
        bool any_mode;
        OpMode mode;
        bool released;
    };
    // Only the row with the strict chip and a running mode keeps its pin latched. The two CONFIG
    // rows release it whichever way the switch is set.
    const Case cases[] = {
        {true, OpMode::AMG, true},
        {true, OpMode::Config, true},
        {false, OpMode::AMG, false},
        {false, OpMode::Config, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.any_mode ? "any mode, " : "CONFIG only, ") +
                     (c.mode == OpMode::AMG ? "in AMG" : "in CONFIG"));
        chip().setInterruptResetInAnyMode(c.any_mode);
        // begin resets the chip, so a latch that the third row leaves behind does not carry over
        // into the fourth.
        ASSERT_TRUE(device().begin(OpMode::AMG));
        device().configureAccelAnyMotion({0.766, 1, {}});
        device().enableInterrupt(InterruptSource::AccelAnyMotion);
        chip().sampleInterrupts({0.0, 0.0, G}, {}, 0.01);
        chip().sampleInterrupts({1.0, 0.0, G}, {}, 0.01);
        ASSERT_TRUE(chip().interruptPin());
        // The change of mode follows the jolt because the engines do not run in CONFIG. The latch
        // outlasts the change, so it is still there to be cleared.
        device().setMode(c.mode);
        // The result says that the chip acknowledged the write and not that the pin fell, so the
        // pin is checked separately.
        EXPECT_TRUE(device().clearInterruptLatch());  // acknowledged either way
        EXPECT_EQ(chip().interruptPin(), !c.released);
    }
}

// --- The interrupt-driven reader on a latching chip ------------------------

class LatchedReader : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sim::preloadActive()) GTEST_SKIP() << "sysfs GPIO shim not preloaded";
        sim::gpio().reset();
        // The chip's INT pin wired to line 17.
        chip->setInterruptPinHook([](bool level, std::uint64_t) {
            // As long as nobody has exported the line, a level change is lost to the GPIO side. A
            // latch set before the reader starts therefore never shows up as an edge.
            if (!sim::gpio().isExported(17)) return;
            if (level)
                sim::gpio().risingEdge(17);
            else
                sim::gpio().setValue(17, 0);
        });
    }
    void TearDown() override { sim::gpio().reset(); }

    // Declared before the bus, which takes the chip in its initializer: members are built in the
    // order of their declaration.
    std::shared_ptr<sim::Chip> chip = makeChip();
    DeviceOnBus bus{BusKind::I2cDev, chip};
};

// Hands events from the reader's thread to the test's thread. The callback keeps a pointer to this
// object, so the reader has to be stopped before it goes away.
struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<BNO055::InterruptEvent> events;
    BNO055::InterruptEventCallback callback() {
        return [this](const BNO055::InterruptEvent& e) {
            {
                std::lock_guard lock(mutex);
                events.push_back(e);
            }
            cv.notify_all();
        };
    }
    // The predicate also counts events that came before the call, so none is missed between a jolt
    // and the wait. Returns false if fewer than n have come by the timeout.
    bool waitFor(std::size_t n, Clock::duration timeout) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return events.size() >= n; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return events.size();
    }
};

// One move and one rest take 0.8 s. The reader must release the latch after an event, or the
// following moves would make no rising edge and the count would stop at one.
TEST_F(LatchedReader, EachStartOfMotionIsOneEventAndRestIsQuiet) {
    BNO055& imu = bus.device();
    ASSERT_TRUE(imu.begin(OpMode::AMG));
    imu.configureAccelAnyMotion({0.3, 2, {}});
    imu.enableInterrupt(InterruptSource::AccelAnyMotion);
    sim::MotionSettings settings;
    settings.move_time = 400ms;
    settings.rest_time = 400ms;
    Events events;
    ASSERT_TRUE(imu.startInterruptEventReading(17, events.callback()));
    sim::Motion motion(chip, settings);
    motion.start();
    // Three moves in 2.2 s (at 0, 0.8 and 1.6 s): three events, each any-motion.
    ASSERT_TRUE(events.waitFor(3, 5s));
    // The third event comes just after 1.6 s, so this ends near 2.2 s: past the third move, which
    // stops at 2.0 s, and before the fourth at 2.4 s. The upper bound of four leaves room for a
    // slow machine.
    std::this_thread::sleep_for(2200ms - 1600ms);
    motion.stop();
    imu.stopInterruptDrivenReading();
    const std::size_t n = events.count();
    EXPECT_GE(n, 3u);
    EXPECT_LE(n, 4u);
    // Read without the lock, which is fine once the reader has been stopped.
    for (const auto& e : events.events) EXPECT_TRUE(e.fired(InterruptSource::AccelAnyMotion)) << +e.status;
    EXPECT_GE(chip->interruptRises(), 3u);
    EXPECT_FALSE(chip->interruptPin());
}

// The reader waits for rising edges, and a pin that is already high cannot give one. The start
// therefore clears the latch first, without which the jolts below would go unnoticed.
TEST_F(LatchedReader, APinLatchedBeforeTheStartIsReleased) {
    BNO055& imu = bus.device();
    ASSERT_TRUE(imu.begin(OpMode::AMG));
    imu.configureAccelAnyMotion({0.766, 1, {}});
    imu.enableInterrupt(InterruptSource::AccelAnyMotion);
    chip->sampleInterrupts({0.0, 0.0, G}, {}, 0.01);
    chip->sampleInterrupts({2.0, 0.0, G}, {}, 0.01);
    ASSERT_TRUE(chip->interruptPin());  // latched while nobody watched
    Events events;
    ASSERT_TRUE(imu.startInterruptEventReading(17, events.callback()));
    EXPECT_FALSE(chip->interruptPin());
    // Equal to the last sample, so the old motion ends. The step to 0.0 then fires, the repeated
    // 0.0 ends that, and the step back to 2.0 fires once more. The second may still find the pin
    // latched, so only one event is asked for.
    chip->sampleInterrupts({2.0, 0.0, G}, {}, 0.01);
    chip->sampleInterrupts({0.0, 0.0, G}, {}, 0.01);
    chip->sampleInterrupts({0.0, 0.0, G}, {}, 0.01);
    chip->sampleInterrupts({2.0, 0.0, G}, {}, 0.01);
    EXPECT_TRUE(events.waitFor(1, 2s));
    imu.stopInterruptDrivenReading();
}

// The form that delivers sensor data instead of events has to release the latch as well. Three
// rounds show it, since a latch that was kept would allow only the first.
TEST_F(LatchedReader, PlainReaderReleasesTheLatchToo) {
    BNO055& imu = bus.device();
    ASSERT_TRUE(imu.begin(OpMode::AMG));
    imu.configureAccelAnyMotion({0.766, 1, {}});
    imu.enableInterrupt(InterruptSource::AccelAnyMotion);
    std::mutex m;
    std::condition_variable cv;
    int n = 0;
    ASSERT_TRUE(imu.startInterruptDrivenReading(17, [&](const BNO055::RawSensorData&) {
        {
            std::lock_guard lock(m);
            ++n;
        }
        cv.notify_all();
    }));
    for (int i = 1; i <= 3; ++i) {
        // Still, then a jolt: any-motion starts again.
        chip->sampleInterrupts({0.0, 0.0, G}, {}, 0.01);
        // From the second round on, the drop from 2.0 to 0.0 is itself a steep slope that keeps
        // the motion active. This second still sample has no slope and ends it, so that the jolt
        // can fire.
        chip->sampleInterrupts({0.0, 0.0, G}, {}, 0.01);
        chip->sampleInterrupts({2.0, 0.0, G}, {}, 0.01);
        std::unique_lock lock(m);
        ASSERT_TRUE(cv.wait_for(lock, 2s, [&] { return n >= i; })) << i;
    }
    imu.stopInterruptDrivenReading();
    // A round starts as soon as the callback has counted the last one, so three rises also mean
    // that the latch was released by then.
    EXPECT_EQ(chip->interruptRises(), 3u);
}

// --- The GPIO character device ----------------------------------------------

class ChardevReader : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sim::preloadActive()) GTEST_SKIP() << "GPIO shim not preloaded";
        sim::gpio().reset();
        chip->setInterruptPinHook([](bool level, std::uint64_t) {
            // Edges are passed on only while the line is requested for them. The character device
            // leaves the line unexported, so the export check of the sysfs fixture would not do
            // here.
            if (level && sim::gpio().wantsRisingEdges(21)) sim::gpio().risingEdge(21);
            if (!level) sim::gpio().setValue(21, 0);
        });
    }
    void TearDown() override { sim::gpio().reset(); }

    std::shared_ptr<sim::Chip> chip = makeChip();
    DeviceOnBus bus{BusKind::I2cDev, chip};
};

TEST_F(ChardevReader, EdgesOfARequestedLineWithKernelTimestamps) {
    BNO055& imu = bus.device();
    ASSERT_TRUE(imu.begin(OpMode::AMG));
    imu.configureAccelAnyMotion({0.766, 1, {}});
    imu.enableInterrupt(InterruptSource::AccelAnyMotion);
    Events events;
    ASSERT_TRUE(imu.startInterruptEventReading("gpiochip0", 21, events.callback()));
    EXPECT_TRUE(sim::gpio().isRequested(21));
    EXPECT_FALSE(sim::gpio().isExported(21));  // no sysfs at all
    for (int i = 1; i <= 3; ++i) {
        // Taken before the jolt, so it is a lower bound for the time stamp of the edge that the
        // jolt causes.
        const auto before = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                Clock::now().time_since_epoch()).count();
        chip->sampleInterrupts({0.0, 0.0, G}, {}, 0.01);
        chip->sampleInterrupts({0.0, 0.0, G}, {}, 0.01);
        chip->sampleInterrupts({2.0, 0.0, G}, {}, 0.01);
        ASSERT_TRUE(events.waitFor(static_cast<std::size_t>(i), 2s)) << i;
        // The reader is still running and may add an event, so the last one is looked at under the
        // lock.
        std::lock_guard lock(events.mutex);
        const auto& e = events.events.back();
        EXPECT_TRUE(e.fired(InterruptSource::AccelAnyMotion));
        EXPECT_GE(static_cast<std::int64_t>(e.timestamp_ns), before);  // steady_clock is CLOCK_MONOTONIC
    }
    imu.stopInterruptDrivenReading();
    EXPECT_FALSE(sim::gpio().isRequested(21));  // given back
    EXPECT_TRUE(bus.log().contains(LogLevel::Info, "Hardware interrupt waiting thread stopped."));
    // The plain form, with a path.
    std::atomic<int> n{0};
    ASSERT_TRUE(imu.startInterruptDrivenReading("/dev/gpiochip0", 21, [&](const BNO055::RawSensorData&) { ++n; }));
    // The edge is put on the line directly, without the chip, so exactly one callback is expected.
    sim::gpio().risingEdge(21);
    // Polls for up to 2 s, 200 x 10 ms, and stops at the first callback.
    for (int i = 0; i < 200 && n.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(n.load(), 1);
    imu.stopInterruptDrivenReading();
}

// Only the character device stamps its edges. A later start on the same
// device whose edges have no kernel timestamp (a sysfs GPIO line, or the mock
// loop once the transport is open) reports 0, not the last stamp seen.
TEST(InterruptTimestamps, OnlyCharacterDeviceEdgesCarryOne) {
    if (!sim::preloadActive()) GTEST_SKIP() << "GPIO shim not preloaded";
    for (const BusKind kind : {BusKind::I2cDev, BusKind::Transport}) {
        SCOPED_TRACE(kind == BusKind::I2cDev ? "then a sysfs GPIO line" : "then the mock loop");
        sim::gpio().reset();
        DeviceOnBus bus(kind);
        BNO055& imu = bus.device();
        Events events;
        ASSERT_TRUE(imu.startInterruptEventReading("gpiochip0", 21, events.callback()));
        sim::gpio().risingEdge(21);
        ASSERT_TRUE(events.waitFor(1, 2s));
        imu.stopInterruptDrivenReading();
        // Makes sure that there is a stamp which could leak into the second start. Without it the
        // zeros below would prove nothing.
        ASSERT_NE(events.events.back().timestamp_ns, 0u);

        // A line number without a chip name does not use the character device: it leads to sysfs
        // on the I2cDev bus and to the mock loop on the Transport one.
        ASSERT_TRUE(imu.startInterruptEventReading(21, events.callback()));
        sim::gpio().risingEdge(21);  // an edge of the sysfs line; the mock loop needs none
        ASSERT_TRUE(events.waitFor(2, 2s));
        imu.stopInterruptDrivenReading();
        // Starts at 1 because event 0 belongs to the character device and has its stamp. The mock
        // loop may have delivered more than one event.
        for (std::size_t i = 1; i < events.events.size(); ++i) EXPECT_EQ(events.events[i].timestamp_ns, 0u) << i;
    }
    sim::gpio().reset();
}

TEST_F(ChardevReader, ALineThatCannotBeRequestedFailsTheStart) {
    BNO055& imu = bus.device();
    {
        // Line 22 exported through sysfs by another program: busy.
        const int fd = ::open("/sys/class/gpio/export", O_WRONLY);
        ASSERT_GE(fd, 0);
        // The export outlasts the descriptor, so the line stays taken after the close.
        ASSERT_EQ(::write(fd, "22", 2), 2);
        ::close(fd);
    }
    // What another character device answers the line request with: ENOTTY
    // from the kernel; an emulator that does not know the request may answer
    // otherwise, and the line then gives its reason alone.
    std::string not_a_chip;
    {
        const int fd = ::open("/dev/null", O_RDONLY);
        ASSERT_GE(fd, 0);
        gpio_v2_line_request request{};
        request.num_lines = 1;
        // errno is picked up at once, before the close below can change it.
        const int err = ::ioctl(fd, GPIO_V2_GET_LINE_IOCTL, &request) < 0 ? errno : 0;
        ::close(fd);
        ASSERT_NE(err, 0);
        not_a_chip = "Failed to request GPIO line 3 of /dev/null for interrupt monitoring: " +
                     std::string(std::strerror(err)) + (err == ENOTTY ? " (not a GPIO chip)" : "");
    }
    const std::vector<std::tuple<const char*, unsigned, std::string>> cases = {
        {"gpiochip0", 200, "Failed to request GPIO line 200 of /dev/gpiochip0 for interrupt monitoring: Invalid argument"},
        {"gpiochip0", 22, "Failed to request GPIO line 22 of /dev/gpiochip0 for interrupt monitoring: Device or resource busy"},
        {"gpiochip9", 1, "Failed to request GPIO line 1 of /dev/gpiochip9 for interrupt monitoring: No such file or directory"},
        // An offset above the signed range is shown as given.
        {"gpiochip0", 0x80000000u,
         "Failed to request GPIO line 2147483648 of /dev/gpiochip0 for interrupt monitoring: Invalid argument"},
        {"/dev/null", 3, not_a_chip},
        {"/dev", 3, "Failed to request GPIO line 3 of /dev for interrupt monitoring: a directory, not a GPIO character device"},
        {"", 3, "No GPIO chip named for interrupt monitoring: name one such as gpiochip0 or /dev/gpiochip0"},
    };
    // A bare name is looked up under /dev, while a name with a path is used as it stands. Each
    // failure has to return false, log its reason and leave no reader thread behind.
    for (const auto& [chip_name, line, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(imu.startInterruptDrivenReading(chip_name, line, {}));
        EXPECT_TRUE(bus.log().contains(LogLevel::Error, text));
        EXPECT_FALSE(bus.impl().readers.interrupt.thread.joinable());
    }
}

// A FIFO or a regular file given as the chip fails the start at once: the
// open does not wait for a writer.
TEST_F(ChardevReader, AFifoOrAFileAsTheChipFailsTheStartAtOnce) {
    BNO055& imu = bus.device();
    // A writable array, because mkdtemp puts the final name in place of the X characters.
    char dir[] = "/tmp/velorin-chardev-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo", file = std::string(dir) + "/file";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::close(::open(file.c_str(), O_WRONLY | O_CREAT, 0600));
    for (const auto& [path, what] : {std::pair{fifo, "a FIFO"}, std::pair{file, "a regular file"}}) {
        SCOPED_TRACE(path);
        // Cleared for each path, so the message found below belongs to this start.
        bus.log().clear();
        // Opening a FIFO for reading blocks until a writer comes, so the start runs on a thread of
        // its own where the test can time it. The path is copied into the lambda by name because
        // C++17 does not let a lambda capture a structured binding directly.
        auto start = std::async(std::launch::async, [&, path = path] { return imu.startInterruptDrivenReading(path, 3, {}); });
        if (start.wait_for(5s) != std::future_status::ready) {
            ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // lets the open go on
            // The open above is needed before leaving: the future from std::async waits for its
            // thread when destroyed, and a start stuck on the FIFO would hang the test there.
            FAIL() << "the start waited on the FIFO";
        }
        EXPECT_FALSE(start.get());
        EXPECT_TRUE(bus.log().contains(LogLevel::Error, "Failed to request GPIO line 3 of " + path +
                                                            " for interrupt monitoring: " + what +
                                                            ", not a GPIO character device"));
    }
    ::unlink(fifo.c_str());
    ::unlink(file.c_str());
    ::rmdir(dir);
}

// --- The reader on the chip of a shared server (velorin sim) ---------------

enum class Line { Sysfs, Chardev };

// The server keeps the chip and wires its latched INT pin to the lines of
// its client processes; here the client is this process, the driver reaching
// the chip over the server's socket.
class SharedLatchedReader : public ::testing::TestWithParam<Line> {
protected:
    void SetUp() override {
        if (!sim::preloadActive()) GTEST_SKIP() << "GPIO shim not preloaded";
        sim::gpio().reset();
        char dir[] = "/tmp/velorin-shared-int-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        // The process id keeps the bus name apart from that of another test process running at the
        // same time.
        path_ = "/dev/i2c-shared-int-" + std::to_string(::getpid());
        server_ = std::make_unique<sim::SharedChipServer>(dir_ + "/chip.sock");
        server_->addBus(path_, chip_);
        // Bus and pin are set up before the server listens, so a client finds both from its first
        // connection on.
        server_->wireInterruptPin(chip_);
        ASSERT_TRUE(server_->listen());
        server_->start();
        sim::addSharedI2cBus(path_, server_->socketPath());
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when no server has been made.
        if (!server_) return;
        server_->stop();
        sim::removeSharedI2cBus(path_);
        ::rmdir(dir_.c_str());
        sim::gpio().reset();
    }

    std::shared_ptr<sim::Chip> chip_ = makeChip();
    std::string dir_;
    std::string path_;
    std::unique_ptr<sim::SharedChipServer> server_;
};

TEST_P(SharedLatchedReader, EachLatchIsOneEventAndTheReaderReleasesIt) {
    BNO055 imu(0x28, path_);
    ASSERT_TRUE(imu.begin(OpMode::AMG));
    imu.configureAccelAnyMotion({0.766, 1, {}});
    imu.enableInterrupt(InterruptSource::AccelAnyMotion);
    Events events;
    ASSERT_TRUE(GetParam() == Line::Sysfs ? imu.startInterruptEventReading(17, events.callback())
                                          : imu.startInterruptEventReading("gpiochip0", 21, events.callback()));
    // The reader's process follows the pin over a connection of its own, which takes a moment to
    // come up. A jolt before that could be missed, so this waits up to 1000 x 2 ms = 2 s.
    for (int i = 0; i < 1000 && server_->edgeFollowers() == 0; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(server_->edgeFollowers(), 1);
    const int line = GetParam() == Line::Sysfs ? 17 : 21;
    for (int i = 1; i <= 3; ++i) {
        // Still, then a jolt: any-motion starts again, a new latch once the
        // reader has released the last one, and the line is low again.
        for (int k = 0; k < 200 && (chip_->interruptPin() || sim::gpio().value(line) != 0); ++k) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(chip_->interruptPin()) << i;
        // The pin belongs to the server's chip, and the line is this process's view of it, which
        // can lag behind. Both must be low, or the next latch would not appear as a rising edge.
        ASSERT_EQ(sim::gpio().value(line), 0) << i;
        chip_->sampleInterrupts({0.0, 0.0, G}, {}, 0.01);
        chip_->sampleInterrupts({0.0, 0.0, G}, {}, 0.01);
        chip_->sampleInterrupts({2.0, 0.0, G}, {}, 0.01);
        ASSERT_TRUE(events.waitFor(static_cast<std::size_t>(i), 2s)) << i;
    }
    imu.stopInterruptDrivenReading();
    // Exact counts on both sides: no latch was lost on its way through the server, and none was
    // reported twice.
    EXPECT_EQ(events.count(), 3u);
    EXPECT_EQ(chip_->interruptRises(), 3u);
    for (const auto& e : events.events) EXPECT_TRUE(e.fired(InterruptSource::AccelAnyMotion)) << +e.status;
}

// The generator gives the two instances readable names in place of the numbers 0 and 1.
INSTANTIATE_TEST_SUITE_P(Interrupts, SharedLatchedReader, ::testing::Values(Line::Sysfs, Line::Chardev),
                         [](const auto& info) { return info.param == Line::Sysfs ? "Sysfs" : "Chardev"; });

}  // namespace
}  // namespace velorin::test
