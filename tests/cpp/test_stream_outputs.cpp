// The sample stream's choice of outputs: the register span each choice
// reads, what its samples carry, what it says at start about the checks it
// cannot make and about a bus too slow for its reads, and the stream on a
// 100 kHz wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <velorin/bno055.hpp>

#include "driver/stream.hpp"
#include "sim/chip/chip.hpp"
#include "sim/chip/motion.hpp"
#include "support/sim_fixture.hpp"

namespace velorin::test {
namespace {

using namespace std::chrono_literals;
using O = StreamOutputs;

std::vector<StreamSample> drainFor(BNO055& imu, std::chrono::milliseconds how_long) {
    std::vector<StreamSample> out;
    const auto end = std::chrono::steady_clock::now() + how_long;
    StreamSample s;
    while (std::chrono::steady_clock::now() < end)
        if (imu.readSample(s, 20ms)) out.push_back(s);
    return out;
}

TEST(StreamOutputs, NamesGiveTheirBits) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"quat", O::kQuaternion},
        {"accel, gyro", O::kAccel | O::kGyro},
        {"linear_accel,gravity,temp,calib", O::kLinearAccel | O::kGravity | O::kTemperature | O::kCalibration},
        {"mag,euler", O::kMag | O::kEuler},
        {"all", O::kAll},
        {"quat,all", O::kAll},
        {"", std::nullopt},
        {"quat,,accel", std::nullopt},
        {"quaternion", std::nullopt},
        {"Quat", std::nullopt},
    };
    for (const auto& [names, bits] : cases) EXPECT_EQ(O::fromNames(names), bits) << names;
}

// A moving sensor on a clocked chip whose transactions are logged.
struct OutputsRig {
    explicit OutputsRig(std::uint32_t wire_hz = 0) : chip(makeChip()), motion(chip, sim::MotionSettings{3}), dev(makeDevice(chip)) {
        chip->setSampleClock({0.01, 200us, 3});
        if (wire_hz != 0) chip->setI2cWireTime(wire_hz);
        motion.start();
        EXPECT_TRUE(dev.imu.begin(OpMode::NDOF));
        chip->clearLog();
    }
    std::shared_ptr<sim::Chip> chip;
    sim::Motion motion;
    SimDevice dev;
};

TEST(StreamOutputs, EachChoiceReadsItsSpanAndDeliversOnlyIt) {
    struct Case {
        std::uint32_t outputs;
        std::uint8_t first_reg;
        std::size_t len;
    };
    const Case cases[] = {
        {O::kQuaternion, 0x20, 8},
        {O::kAccel | O::kGyro, 0x08, 18},  // the span takes mag in between
        {O::kQuaternion | O::kGravity, 0x20, 20},
        {O::kAll, 0x08, 46},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outputs);
        OutputsRig rig;
        StreamConfig config;
        config.outputs = c.outputs;
        ASSERT_TRUE(rig.dev.imu.startStream(config));
        const auto samples = drainFor(rig.dev.imu, 400ms);
        rig.dev.imu.stopStream();
        ASSERT_GT(samples.size(), 20u);
        // Every burst of the output registers is the span.
        std::size_t bursts = 0;
        for (const auto& t : rig.chip->log()) {
            if (t.kind != sim::Transaction::Kind::Read || t.page != 0 || t.reg < 0x08 || t.reg > 0x35 ||
                t.bytes.size() < 2)
                continue;
            ++bursts;
            EXPECT_EQ(t.reg, c.first_reg);
            EXPECT_EQ(t.bytes.size(), c.len);
        }
        EXPECT_GE(bursts, samples.size());
        // The chosen outputs are a shown sample's, the others the defaults.
        std::set<std::tuple<float, float, float, float>> quats;
        std::set<std::tuple<float, float, float>> accels;
        for (const auto& p : rig.chip->shownSamples()) {
            std::uint8_t bytes[kSampleBlockLen] = {};
            std::copy(p.block.begin(), p.block.end(), bytes);
            BNO055::AllData d;
            CalibrationStatus cal;
            decodeSampleBlock(bytes, kSampleBlockLen, d, cal);
            quats.emplace(d.quat.w, d.quat.x, d.quat.y, d.quat.z);
            accels.emplace(d.accel.x, d.accel.y, d.accel.z);
        }
        const BNO055::AllData none;
        std::uint64_t last = 0;
        bool first = true;
        for (const auto& s : samples) {
            EXPECT_TRUE(first || s.sequence > last) << s.sequence;
            first = false;
            last = s.sequence;
            const auto q = std::make_tuple(s.data.quat.w, s.data.quat.x, s.data.quat.y, s.data.quat.z);
            const auto a = std::make_tuple(s.data.accel.x, s.data.accel.y, s.data.accel.z);
            if (c.outputs & O::kQuaternion) {
                EXPECT_TRUE(quats.count(q)) << s.sequence;
            } else {
                EXPECT_EQ(q, std::make_tuple(none.quat.w, none.quat.x, none.quat.y, none.quat.z));
            }
            if (c.outputs & O::kAccel) {
                EXPECT_TRUE(accels.count(a)) << s.sequence;
            } else {
                EXPECT_EQ(a, std::make_tuple(0.0f, 0.0f, 0.0f));
            }
            if (!(c.outputs & O::kMag)) {
                EXPECT_EQ(s.data.mag.x, 0.0f);
            }
            if (!(c.outputs & O::kGravity)) {
                EXPECT_EQ(s.data.gravity.z, 0.0f);
            }
        }
    }
}

TEST(StreamOutputs, UncheckedRelationsAndASlowBusAreSaidAtStart) {
    constexpr const char* kSlow = "too long for the chip's";
    struct Case {
        std::uint32_t outputs;
        bool check, check_sum;
        std::uint32_t wire_hz;
        const char* warning;  // a Warning line holding this, or none at all
    };
    const Case cases[] = {
        {O::kAll, true, false, 0, nullptr},
        {O::kAll, true, true, 0, nullptr},
        {O::kQuaternion, true, false, 0, "leave gravity's length, the Euler angles' ranges unchecked"},
        {O::kAccel, true, false, 0, "leave the unit quaternion, gravity's length, the Euler angles' ranges unchecked"},
        {O::kQuaternion | O::kGravity | O::kEuler, true, true, 0, "leave the sum (accel = linear_accel + gravity) unchecked"},
        {O::kAccel, false, false, 0, nullptr},  // nothing checked, nothing left out
        // Two 46-byte reads take about 17.5 ms at 50 kHz, the period is 10 ms.
        {O::kAll, true, false, 50000, kSlow},
        {O::kAll, false, false, 50000, nullptr},
        // 26 bytes: two reads take 10.6 ms; 8 bytes fit.
        {O::kQuaternion | O::kGravity | O::kEuler, true, false, 50000, kSlow},
        {O::kQuaternion, true, false, 50000, "leave gravity's length, the Euler angles' ranges unchecked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.outputs) + (c.check ? " checked" : " unchecked") + " at " +
                     std::to_string(c.wire_hz) + " Hz");
        OutputsRig rig(c.wire_hz);
        StreamConfig config;
        config.outputs = c.outputs;
        config.check = c.check;
        config.check_sum = c.check_sum;
        ASSERT_TRUE(rig.dev.imu.startStream(config));
        drainFor(rig.dev.imu, 250ms);
        rig.dev.imu.stopStream();
        std::vector<std::string> warnings;
        for (const auto& [level, text] : rig.dev.log.lines())
            if (level == LogLevel::Warning && text.rfind("Stream: ", 0) == 0) warnings.push_back(text);
        if (c.warning == nullptr) {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        } else {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(c.warning), std::string::npos) << warnings[0];
        }
    }
}

TEST(StreamOutputs, AChoiceThatCannotBeFollowedIsRefused) {
    auto dev = makeDevice();
    ASSERT_TRUE(dev.imu.begin(OpMode::NDOF));
    for (const std::uint32_t outputs : {0u, O::kTemperature, O::kTemperature | O::kCalibration, 1u << 9}) {
        StreamConfig config;
        config.outputs = outputs;
        EXPECT_FALSE(dev.imu.startStream(config)) << outputs;
    }
    EXPECT_TRUE(dev.log.contains("Stream: outputs 0x180 out of range"));
    StreamConfig fine;
    fine.outputs = O::kTemperature | O::kQuaternion;
    EXPECT_TRUE(dev.imu.startStream(fine));
    dev.imu.stopStream();
}

// The Raspberry Pi's default I2C clock, over the i2c-dev path: the checked
// stream of all outputs keeps up (two 46-byte reads take 8.8 ms of the 10 ms
// period: a host slowed down, as under a sanitizer, loses a sample now and
// then; the bench measures it on an idle one), the quaternion alone with
// room to spare.
TEST(StreamI2c, CheckedStreamKeepsUpOnA100kHzBus) {
    if (!sim::preloadActive()) GTEST_SKIP() << "i2c-dev shim not preloaded";
    for (const std::uint32_t outputs : {O::kAll, O::kQuaternion}) {
        SCOPED_TRACE(outputs);
        auto chip = makeChip();
        chip->setLogEnabled(false);
        chip->setSampleClock({0.0, 200us, 5});
        chip->setI2cWireTime(100000);
        sim::Motion motion(chip, sim::MotionSettings{5});
        motion.start();
        ScopedI2cBus bus(chip);
        BNO055 imu(0x28, bus.path());
        LogCapture log;
        imu.setLogger(log.logger());
        ASSERT_TRUE(imu.begin(OpMode::NDOF));
        StreamConfig config;
        config.outputs = outputs;
        ASSERT_TRUE(imu.startStream(config));
        drainFor(imu, 500ms);  // finds the chip's clock
        const auto before = imu.getStreamStats();
        const auto samples = drainFor(imu, 1500ms);
        const auto after = imu.getStreamStats();
        imu.stopStream();
        ASSERT_GT(samples.size(), 100u);
        // A sample missed now and then on a loaded host; never a run of them.
        const std::uint64_t allowed = outputs == O::kAll ? samples.size() / 20 : 3;
        EXPECT_LE(after.missed - before.missed, allowed);
        if (outputs != O::kAll) {
            EXPECT_EQ(after.unconfirmed - before.unconfirmed, 0u);
        }
        EXPECT_FALSE(log.contains("too long for the chip's"));
        for (std::size_t i = 1; i < samples.size(); ++i) EXPECT_GT(samples[i].sequence, samples[i - 1].sequence);
    }
}

}  // namespace
}  // namespace velorin::test
