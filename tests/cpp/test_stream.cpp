// The sample stream: each chip sample once and in order under the chip's own
// clock error and jitter (also while the sensor is still), the checks against
// corrupted frames, gaps after bus faults, ring overflow and the consumers.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <velorin/bno055.hpp>

#include "driver/stream.hpp"
#include "sim/chip/chip.hpp"
#include "sim/chip/motion.hpp"
#include "sim/fronts/uart.hpp"
#include "support/sim_fixture.hpp"

namespace velorin::test {
namespace {

using namespace std::chrono_literals;

// The decoded outputs as bytes, to compare a delivered sample with a block.
std::string key(const BNO055::AllData& d) {
    std::string k;
    auto add = [&k](const void* p, std::size_t n) { k.append(static_cast<const char*>(p), n); };
    for (const Vector3* v : {&d.accel, &d.mag, &d.gyro, &d.euler, &d.linear_accel, &d.gravity}) add(v, sizeof *v);
    add(&d.quat, sizeof d.quat);
    add(&d.temp, 1);
    return k;
}

std::string key(const sim::OutputBlock& block) {
    std::uint8_t bytes[kSampleBlockLen] = {};
    std::copy(block.begin(), block.end(), bytes);
    BNO055::AllData d;
    CalibrationStatus c;
    decodeSampleBlock(bytes, kSampleBlockLen, d, c);
    return key(d);
}

// A moving (or still) sensor on a chip with its own output clock, read by a
// device over the in-process bus.
struct ClockedRig {
    explicit ClockedRig(double error, std::chrono::microseconds jitter = 200us, std::uint32_t seed = 7)
        : chip(makeChip()), motion(chip, sim::MotionSettings{seed}), dev(makeDevice(chip)) {
        chip->setLogEnabled(false);
        chip->setSampleClock({error, jitter, seed});
        motion.start();
        EXPECT_TRUE(dev.imu.begin(OpMode::NDOF));
    }
    std::shared_ptr<sim::Chip> chip;
    sim::Motion motion;
    SimDevice dev;
};

std::vector<StreamSample> drain(BNO055& imu, std::chrono::milliseconds for_how_long) {
    std::vector<StreamSample> out;
    const auto end = std::chrono::steady_clock::now() + for_how_long;
    StreamSample s;
    while (std::chrono::steady_clock::now() < end)
        if (imu.readSample(s, 20ms)) out.push_back(s);
    return out;
}

// Where each delivered sample sits among the samples the chip showed: the
// true index per delivered sample, from the first one whose bytes are unique.
struct Truth {
    std::vector<sim::ProducedSample> shown;
    std::map<std::uint64_t, const sim::ProducedSample*> by_index;
    std::multimap<std::string, std::uint64_t> by_key;

    explicit Truth(const sim::Chip& chip) : shown(chip.shownSamples()) {
        for (const auto& p : shown) {
            by_index[p.index] = &p;
            by_key.emplace(key(p.block), p.index);
        }
    }
    // true index - sequence, from the first sample with unique bytes.
    std::optional<std::int64_t> offset(const std::vector<StreamSample>& samples) const {
        for (const auto& s : samples) {
            const auto k = key(s.data);
            if (by_key.count(k) == 1)
                return static_cast<std::int64_t>(by_key.find(k)->second) - static_cast<std::int64_t>(s.sequence);
        }
        return std::nullopt;
    }
};

// Every delivered sample is the chip's sample of its sequence number (bytes
// equal), in order, each once; returns how many timestamps were within
// `tolerance` of the true production time.
std::size_t expectExactlyTheChipsSamples(const std::vector<StreamSample>& samples, const Truth& truth,
                                         std::chrono::nanoseconds tolerance) {
    const auto offset = truth.offset(samples);
    EXPECT_TRUE(offset.has_value());
    if (!offset) return 0;
    std::size_t on_time = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto& s = samples[i];
        if (i > 0) {
            EXPECT_GT(s.sequence, samples[i - 1].sequence) << "at " << i;
            EXPECT_EQ(s.sequence - samples[i - 1].sequence - 1, s.missed_before + s.dropped_before) << "at " << i;
        }
        const auto it = truth.by_index.find(static_cast<std::uint64_t>(*offset + static_cast<std::int64_t>(s.sequence)));
        if (it == truth.by_index.end()) {
            ADD_FAILURE() << "sample " << s.sequence << " was never shown by the chip";
            continue;
        }
        if (std::getenv("STREAM_TRACE")) {
            const auto found = truth.by_key.find(key(s.data));
            std::fprintf(stderr, "seq %llu true %lld ts-err %.3f ms missed %u\n",
                         static_cast<unsigned long long>(s.sequence),
                         found == truth.by_key.end() ? -1LL : static_cast<long long>(found->second),
                         (s.timestamp_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                               it->second->time.time_since_epoch()).count()) / 1e6,
                         s.missed_before);
        }
        if (key(s.data) != key(it->second->block)) {
            const auto found = truth.by_key.find(key(s.data));
            ADD_FAILURE() << "sequence " << s.sequence << " should be chip sample " << it->first << ", is "
                          << (found == truth.by_key.end() ? std::string("no chip sample")
                                                          : "chip sample " + std::to_string(found->second));
        }
        const auto produced =
            std::chrono::duration_cast<std::chrono::nanoseconds>(it->second->time.time_since_epoch()).count();
        if (std::llabs(s.timestamp_ns - produced) <= tolerance.count()) ++on_time;
    }
    return on_time;
}

// ---------------------------------------------------------------------------
// Pure parts

TEST(StreamDecode, FortySixByteBlockFillsOutputsAndCalibrationLevels) {
    std::uint8_t block[kSampleBlockLen] = {};
    block[0] = 0xD5, block[1] = 0x03;    // accel x 981
    block[18] = 0x80, block[19] = 0x16;  // heading 5760 -> euler z
    block[20] = 0x10;                    // roll 16 -> euler x
    block[24] = 0x00, block[25] = 0x40;  // quaternion w 16384
    block[44] = 0xE7;                    // -25 °C
    block[45] = 0b11'10'01'00;           // sys 3, gyro 2, accel 1, mag 0
    BNO055::AllData d;
    CalibrationStatus c;
    decodeSampleBlock(block, sizeof block, d, c);
    EXPECT_FLOAT_EQ(d.accel.x, 9.8099995f);
    EXPECT_FLOAT_EQ(d.euler.z, 6.2831855f);
    EXPECT_FLOAT_EQ(d.euler.x, 16 * 0.0010908308f);
    EXPECT_FLOAT_EQ(d.quat.w, 1.0f);
    EXPECT_EQ(d.temp, -25);
    EXPECT_EQ(c.sys, 3);
    EXPECT_EQ(c.gyro, 2);
    EXPECT_EQ(c.accel, 1);
    EXPECT_EQ(c.mag, 0);

    // 18 bytes: the raw sensors only; the levels stay as they were.
    CalibrationStatus kept{1, 1, 1, 1};
    BNO055::AllData raw;
    decodeSampleBlock(block, 18, raw, kept);
    EXPECT_FLOAT_EQ(raw.accel.x, 9.8099995f);
    EXPECT_EQ(raw.quat.w, 1.0f);
    EXPECT_EQ(kept.sys, 1);
}

// Good fusion data over a long, fast trajectory never breaks the relations;
// a flipped high bit in the quaternion, gravity or the Euler angles does.
TEST(StreamRelations, HoldForEveryGoodSampleAndCatchHighBitFlips) {
    auto chip = makeChip();
    for (std::uint32_t seed = 1; seed <= 4; ++seed) {
        sim::Motion motion(chip, sim::MotionSettings{seed});
        for (int i = 0; i < 20000; ++i) {
            // Time scaled up 10x: fast motion.
            const auto block = sim::Motion::encode(motion.stateAt(i * 0.1));
            std::uint8_t bytes[kSampleBlockLen] = {};
            std::copy(block.begin(), block.end(), bytes);
            ASSERT_TRUE(fusionRelationsHold(bytes, false)) << "seed " << seed << " step " << i;
            ASSERT_TRUE(fusionRelationsHold(bytes, true)) << "seed " << seed << " step " << i;
            for (std::size_t at : {25u, 27u, 29u, 31u, 39u, 41u, 43u, 19u, 21u, 23u}) {
                std::uint8_t flipped[kSampleBlockLen];
                std::memcpy(flipped, bytes, sizeof bytes);
                flipped[at] ^= 0x80;
                // A count of exactly +-2^14 flips to its own negative: the
                // length cannot show it.
                if (bytes[at] == 0x40 || bytes[at] == 0xC0) {
                    if (bytes[at - 1] == 0) continue;
                }
                EXPECT_FALSE(fusionRelationsHold(flipped, false)) << "byte " << at;
            }
        }
    }
}

TEST(StreamRelations, SumRelationIsOptIn) {
    auto chip = makeChip();
    sim::Motion motion(chip);
    auto block = sim::Motion::encode(motion.stateAt(1.0));
    std::uint8_t bytes[kSampleBlockLen] = {};
    std::copy(block.begin(), block.end(), bytes);
    bytes[0] ^= 0x04;  // acceleration x off by 4 counts
    EXPECT_TRUE(fusionRelationsHold(bytes, false));
    EXPECT_FALSE(fusionRelationsHold(bytes, true));
}

TEST(StreamClockModel, FitsPeriodAndPhaseFromBrackets) {
    ClockModel model(0.010);
    const double true_period = 0.010 / 1.03;
    for (int n = 0; n < 200; ++n) {
        const double t = 5.0 + n * true_period;
        model.add(n, t - 0.001, t + 0.001);
    }
    ASSERT_TRUE(model.locked());
    EXPECT_NEAR(model.period(), true_period, 1e-7);
    EXPECT_NEAR(model.at(250), 5.0 + 250 * true_period, 1e-5);
    EXPECT_EQ(model.indexAt(5.0 + 250.5 * true_period), 250);
}

// ---------------------------------------------------------------------------
// Exactly once

class StreamExactlyOnce : public ::testing::TestWithParam<double> {};

TEST_P(StreamExactlyOnce, EachChipSampleOnceInOrderWithItsTime) {
    ClockedRig rig(GetParam());
    ASSERT_TRUE(rig.dev.imu.startStream(StreamConfig{}));
    const auto samples = drain(rig.dev.imu, 1500ms);
    rig.dev.imu.stopStream();
    const Truth truth(*rig.chip);
    ASSERT_GT(samples.size(), 100u);
    const auto on_time = expectExactlyTheChipsSamples(samples, truth, 2ms);
    const auto stats = rig.dev.imu.getStreamStats();
    EXPECT_EQ(stats.corrupted, 0u);
    // A loaded host may hold the producer up now and then; what it missed is
    // counted, never filled with a repeat.
    EXPECT_LE(stats.missed, samples.size() / 20)
        << "unconfirmed " << stats.unconfirmed << " reads " << stats.reads << " failures " << stats.read_failures
        << " resyncs " << stats.resyncs;
    EXPECT_GE(on_time, samples.size() * 9 / 10);
    EXPECT_NEAR(static_cast<double>(stats.period_ns), 1e7 / (1.0 + GetParam()), 2e4);
}

INSTANTIATE_TEST_SUITE_P(ClockError, StreamExactlyOnce, ::testing::Values(-0.03, 0.0, 0.03));

// While the sensor lies still the chip's samples repeat byte for byte; they
// are still counted one by one, so the numbering meets the chip's again when
// the sensor moves.
TEST(StreamStill, IdenticalSamplesAreCountedOnTheChipsClock) {
    for (const double error : {-0.03, 0.03}) {
        ClockedRig rig(error);
        ASSERT_TRUE(rig.dev.imu.startStream(StreamConfig{}));
        auto samples = drain(rig.dev.imu, 600ms);
        rig.motion.setStill(true);
        const auto still = drain(rig.dev.imu, 800ms);
        rig.motion.setStill(false);
        const auto after = drain(rig.dev.imu, 400ms);
        rig.dev.imu.stopStream();
        const Truth truth(*rig.chip);
        ASSERT_GT(still.size(), 50u);
        std::size_t repeats = 0;
        for (std::size_t i = 1; i < still.size(); ++i) repeats += key(still[i].data) == key(still[i - 1].data);
        EXPECT_GT(repeats, still.size() / 2) << "the sensor did not lie still";
        samples.insert(samples.end(), still.begin(), still.end());
        samples.insert(samples.end(), after.begin(), after.end());
        expectExactlyTheChipsSamples(samples, truth, 2ms);
        // The numbering after the still stretch is the chip's.
        EXPECT_EQ(truth.offset(samples), truth.offset(after)) << "error " << error;
    }
}

// In the non-fusion modes the stream follows the rate that the sensor settings
// give the mode's first sensor. A still sensor shows it plainly: every sample
// has the same bytes, so only the stream's own count of the chip's clock says
// how many there were.
TEST(StreamRates, NonFusionModesFollowTheSensorSettings) {
    struct Case {
        OpMode mode;
        AccelBandwidth accel;
        GyroBandwidth gyro;
    };
    for (const Case c : {Case{OpMode::AccOnly, AccelBandwidth::Hz250, GyroBandwidth::Hz32},
                         Case{OpMode::GyroOnly, AccelBandwidth::Hz62_5, GyroBandwidth::Hz47}}) {
        ClockedRig rig(0.0, 20us);
        rig.motion.setStill(true);
        AccelSettings accel;
        accel.bandwidth = c.accel;
        rig.dev.imu.setAccelSettings(accel);
        GyroSettings gyro;
        gyro.bandwidth = c.gyro;
        rig.dev.imu.setGyroSettings(gyro);
        rig.dev.imu.setMode(c.mode);
        ASSERT_TRUE(rig.dev.imu.startStream(StreamConfig{}));
        drain(rig.dev.imu, 400ms);
        const auto before = rig.chip->samplesProduced();
        const auto got = drain(rig.dev.imu, 1000ms);
        const auto produced = rig.chip->samplesProduced() - before;
        rig.dev.imu.stopStream();
        ASSERT_GT(produced, 40u);
        EXPECT_NEAR(static_cast<double>(got.size()), static_cast<double>(produced), 0.1 * static_cast<double>(produced))
            << "mode " << static_cast<int>(c.mode);
    }
}

// A real-time producer: granted as root, refused (a Warning, and the stream
// runs all the same) for a user without the right.
TEST(StreamPriority, RealTimeProducerIsGrantedOrRefusedWithAWarning) {
    const auto run = [](int priority) {
        ClockedRig rig(0.0);
        StreamConfig config;
        config.realtime_priority = priority;
        if (!rig.dev.imu.startStream(config)) return std::make_pair(false, false);
        const auto got = drain(rig.dev.imu, 300ms);
        rig.dev.imu.stopStream();
        return std::make_pair(got.size() > 10, rig.dev.log.contains("Stream: real-time priority 10 refused"));
    };
    if (::geteuid() == 0) {
        const auto [flows, refused] = run(10);
        EXPECT_TRUE(flows);
        EXPECT_FALSE(refused);
        // The same as a user without the right, in a child process.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit none{0, 0};
            if (::setrlimit(RLIMIT_RTPRIO, &none) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            const auto [child_flows, child_refused] = run(10);
            ::_exit(child_flows && child_refused ? 0 : child_flows ? 1 : 2);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: no Warning, 2: no samples, 3: could not drop the right";
    } else {
        rlimit limit{};
        ASSERT_EQ(::getrlimit(RLIMIT_RTPRIO, &limit), 0);
        const auto [flows, refused] = run(10);
        EXPECT_TRUE(flows);
        EXPECT_EQ(refused, limit.rlim_cur < 10);
    }
}

// ---------------------------------------------------------------------------
// Checks

TEST(StreamChecks, CorruptedFramesAreCaughtAndNeverDelivered) {
    ClockedRig rig(0.01);
    rig.chip->setReadBitFlips(0.05, -1, 3);
    ASSERT_TRUE(rig.dev.imu.startStream(StreamConfig{}));
    const auto samples = drain(rig.dev.imu, 1500ms);
    rig.dev.imu.stopStream();
    rig.chip->setReadBitFlips(0.0);
    const Truth truth(*rig.chip);
    ASSERT_GT(samples.size(), 100u);
    expectExactlyTheChipsSamples(samples, truth, 2ms);
    const auto flipped = rig.chip->counters().corrupted_reads;
    const auto stats = rig.dev.imu.getStreamStats();
    EXPECT_GT(flipped, 10u);
    EXPECT_GE(stats.corrupted * 2, flipped);
    EXPECT_LE(stats.corrupted, flipped);
}

// Without the checks the same fault reaches the consumer: what the checked
// stream catches is real.
TEST(StreamChecks, WithCheckingOffCorruptedFramesGetThrough) {
    ClockedRig rig(0.0);
    rig.chip->setReadBitFlips(0.2, 7, 5);
    StreamConfig config;
    config.check = false;
    ASSERT_TRUE(rig.dev.imu.startStream(config));
    const auto samples = drain(rig.dev.imu, 1000ms);
    rig.dev.imu.stopStream();
    const Truth truth(*rig.chip);
    std::size_t wrong = 0;
    for (const auto& s : samples) wrong += truth.by_key.count(key(s.data)) == 0;
    EXPECT_GT(wrong, 0u);
    EXPECT_FALSE(samples.front().confirmed);
}

// ---------------------------------------------------------------------------
// Faults, overflow, consumers

TEST(StreamFaults, GoesOnThroughAnOutageWithTheGapCounted) {
    ClockedRig rig(-0.02);
    ASSERT_TRUE(rig.dev.imu.startStream(StreamConfig{}));
    auto samples = drain(rig.dev.imu, 500ms);
    rig.chip->goneFor(120ms);
    auto later = drain(rig.dev.imu, 900ms);
    rig.dev.imu.stopStream();
    samples.insert(samples.end(), later.begin(), later.end());
    const Truth truth(*rig.chip);
    ASSERT_FALSE(later.empty());
    std::uint64_t gap = 0;
    for (const auto& s : later) gap = std::max<std::uint64_t>(gap, s.missed_before);
    EXPECT_GE(gap, 8u);
    const auto stats = rig.dev.imu.getStreamStats();
    EXPECT_GE(stats.missed, gap);
    EXPECT_GT(stats.read_failures, 0u);
    expectExactlyTheChipsSamples(samples, truth, 2ms);
}

TEST(StreamRing, OverflowDropsTheOldestAndTheNextSampleShowsTheLoss) {
    ClockedRig rig(0.0);
    StreamConfig config;
    config.capacity = 4;
    ASSERT_TRUE(rig.dev.imu.startStream(config));
    std::this_thread::sleep_for(400ms);
    StreamSample s[8];
    const auto n = rig.dev.imu.readSamples(s, 8, 100ms);
    ASSERT_EQ(n, 4u);
    const auto stats = rig.dev.imu.getStreamStats();
    EXPECT_GT(stats.dropped, 10u);
    EXPECT_GE(s[0].dropped_before, 10u);
    for (std::size_t i = 1; i < n; ++i) EXPECT_EQ(s[i].sequence, s[i - 1].sequence + 1 + s[i].missed_before);
    rig.dev.imu.stopStream();
}

TEST(StreamConsumers, CallbackGetsEverySampleOnItsOwnThread) {
    ClockedRig rig(0.0);
    std::mutex mutex;
    std::vector<std::uint64_t> seen;
    std::thread::id caller = std::this_thread::get_id(), on;
    ASSERT_TRUE(rig.dev.imu.startStream(StreamConfig{}, [&](const StreamSample& s) {
        std::lock_guard lock(mutex);
        seen.push_back(s.sequence);
        on = std::this_thread::get_id();
    }));
    EXPECT_FALSE(rig.dev.imu.startStream(StreamConfig{}));
    StreamSample none;
    EXPECT_FALSE(rig.dev.imu.readSample(none, 50ms));  // the callback consumes
    std::this_thread::sleep_for(500ms);
    rig.dev.imu.stopStream();
    std::lock_guard lock(mutex);
    ASSERT_GT(seen.size(), 20u);
    EXPECT_NE(on, caller);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GT(seen[i], seen[i - 1]);
    EXPECT_EQ(seen.size(), rig.dev.imu.getStreamStats().delivered);
}

TEST(StreamConsumers, StartIsRefusedInConfigModeAndForBadSettings) {
    auto dev = makeDevice();
    EXPECT_FALSE(dev.imu.startStream(StreamConfig{}));  // never brought up: CONFIG
    ASSERT_TRUE(dev.imu.begin(OpMode::NDOF));
    StreamConfig bad;
    bad.capacity = 1;
    EXPECT_FALSE(dev.imu.startStream(bad));
    bad = {};
    bad.rate_hz = -5.0;
    EXPECT_FALSE(dev.imu.startStream(bad));
    for (const int priority : {-1, 100}) {
        bad = {};
        bad.realtime_priority = priority;
        EXPECT_FALSE(dev.imu.startStream(bad)) << priority;
    }
    StreamSample s;
    EXPECT_FALSE(dev.imu.readSample(s, 1ms));
    EXPECT_EQ(dev.imu.streamEventFd(), -1);
    EXPECT_FALSE(dev.imu.streamRunning());
}

// The same over the i2c-dev path the driver uses on a board.
TEST(StreamI2c, ExactlyOnceOverTheI2cDevPath) {
    if (!sim::preloadActive()) GTEST_SKIP() << "i2c-dev shim not preloaded";
    auto chip = makeChip();
    chip->setLogEnabled(false);
    chip->setSampleClock({0.03, 200us, 11});
    sim::Motion motion(chip, sim::MotionSettings{11});
    motion.start();
    ScopedI2cBus bus(chip);
    BNO055 imu(0x28, bus.path());
    imu.setLogger([](LogLevel, std::string_view) {});
    ASSERT_TRUE(imu.begin(OpMode::NDOF));
    ASSERT_TRUE(imu.startStream(StreamConfig{}));
    const auto samples = drain(imu, 1000ms);
    imu.stopStream();
    const Truth truth(*chip);
    ASSERT_GT(samples.size(), 50u);
    expectExactlyTheChipsSamples(samples, truth, 2ms);
}

// The UART protocol has no checksum: noise on the line that the framing does
// not catch reaches the data bytes; the stream's checks catch it.
TEST(StreamUart, LineCorruptionIsCaughtOverTheSerialPort) {
    auto chip = makeChip();
    chip->setLogEnabled(false);
    chip->setSampleClock({-0.01, 200us, 13});
    sim::Motion motion(chip, sim::MotionSettings{13});
    motion.start();
    sim::UartServer server(chip);
    BNO055::UARTConfig config;
    config.port = server.slavePath();
    BNO055 imu(config);
    imu.setLogger([](LogLevel, std::string_view) {});
    ASSERT_TRUE(imu.begin(OpMode::NDOF));
    server.setLineCorruption(0.05, -1, 4);
    ASSERT_TRUE(imu.startStream(StreamConfig{}));
    const auto samples = drain(imu, 1500ms);
    imu.stopStream();
    server.setLineCorruption(0.0);
    const Truth truth(*chip);
    ASSERT_GT(samples.size(), 50u);
    EXPECT_GT(server.corruptedReplies(), 5u);
    for (const auto& s : samples)
        EXPECT_EQ(truth.by_key.count(key(s.data)), 1u) << "sequence " << s.sequence << " is none of the chip's samples";
}

// The chip's output clock: samples at its own rate, held for the whole
// period, counted, with their production times; none in CONFIG mode.
TEST(SimSampleClock, OutputsChangeOnlyAtTheChipsOwnInstants) {
    auto chip = makeChip();
    chip->setLogEnabled(false);
    const std::uint8_t ndof = 0x0C;
    chip->write(sim::regs::OPR_MODE, &ndof, 1);
    chip->setSampleClock({0.03, 200us, 2});
    const auto period = chip->samplePeriod();
    EXPECT_NEAR(std::chrono::duration<double>(period).count(), 0.01 / 1.03, 1e-9);
    std::uint8_t now[6] = {};
    std::this_thread::sleep_for(1ms);
    chip->read(sim::regs::ACC_DATA_X_LSB, now, 6);  // sample 0 is in the registers
    chip->setVector(sim::Output::Accel, 1, 2, 3);
    chip->read(sim::regs::ACC_DATA_X_LSB, now, 6);
    EXPECT_EQ(now[0], 0) << "shown before the chip's next sample";
    std::this_thread::sleep_for(30ms);
    chip->read(sim::regs::ACC_DATA_X_LSB, now, 6);
    EXPECT_EQ(now[0], 1);
    const auto produced = chip->samplesProduced();
    EXPECT_GE(produced, 2u);
    for (std::uint64_t k = 1; k < produced; ++k) {
        const auto gap = *chip->productionTime(k) - *chip->productionTime(k - 1);
        EXPECT_LE(std::chrono::abs(gap - period), 400us);
    }
    const auto shown = chip->shownSamples();
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.back().time, *chip->productionTime(shown.back().index));

    const std::uint8_t config = 0x00;
    chip->write(sim::regs::OPR_MODE, &config, 1);
    const auto before = chip->samplesProduced();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(chip->samplesProduced(), before) << "no samples in CONFIG mode";
    // AMG with a 1000 Hz accelerometer bandwidth: a 1 ms period.
    const std::uint8_t page1 = 1, acc = 0x1D, page0 = 0, amg = 0x07;
    chip->write(sim::regs::PAGE_ID, &page1, 1);
    chip->write(sim::regs::ACC_CONFIG, &acc, 1);
    chip->write(sim::regs::PAGE_ID, &page0, 1);
    chip->write(sim::regs::OPR_MODE, &amg, 1);
    EXPECT_NEAR(std::chrono::duration<double>(chip->samplePeriod()).count(), 0.001 / 1.03, 1e-9);
}

TEST(SimReadBitFlips, FlipOneBitOnTheI2cPathsOnly) {
    auto chip = makeChip();
    chip->setVector(sim::Output::Gravity, 100, -200, 981);
    chip->setReadBitFlips(1.0, 7, 1);
    for (int i = 0; i < 50; ++i) {
        std::uint8_t got[6] = {};
        chip->i2cRead(sim::regs::GRV_DATA_X_LSB, got, 6);
        std::uint8_t truth[6] = {};
        chip->readResult(sim::regs::GRV_DATA_X_LSB, truth, 6);  // the UART front: never flipped
        int differing_bits = 0;
        for (int b = 0; b < 6; ++b) differing_bits += __builtin_popcount(got[b] ^ truth[b]);
        EXPECT_EQ(differing_bits, 1);
        bool msb = false;
        for (int b = 0; b < 6; ++b) msb = msb || (got[b] ^ truth[b]) == 0x80;
        EXPECT_TRUE(msb);
    }
    EXPECT_EQ(chip->counters().corrupted_reads, 50u);
    chip->setReadBitFlips(0.0);
    std::uint8_t a[6], b[6];
    chip->i2cRead(sim::regs::GRV_DATA_X_LSB, a, 6);
    chip->readResult(sim::regs::GRV_DATA_X_LSB, b, 6);
    EXPECT_EQ(std::memcmp(a, b, 6), 0);
}

// ---------------------------------------------------------------------------
// The chip's state under the stream: a reset by itself, configuration changes
// of another thread, rates and modes

bool zeroQuaternion(const BNO055::AllData& d) {
    return d.quat.w == 0.0f && d.quat.x == 0.0f && d.quat.y == 0.0f && d.quat.z == 0.0f;
}

// Every delivered sample is one the chip showed, none all zero and none (the
// sensor moving) a repeat of the one before it, in order.
void expectDistinctChipSamples(const std::vector<StreamSample>& samples, const Truth& truth) {
    std::size_t zeros = 0, unknown = 0, repeats = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto& s = samples[i];
        zeros += zeroQuaternion(s.data);
        unknown += truth.by_key.count(key(s.data)) == 0;
        if (i > 0) {
            EXPECT_GT(s.sequence, samples[i - 1].sequence) << "at " << i;
            repeats += key(s.data) == key(samples[i - 1].data);
        }
    }
    EXPECT_EQ(zeros, 0u) << "of " << samples.size();
    EXPECT_EQ(unknown, 0u) << "of " << samples.size();
    EXPECT_EQ(repeats, 0u) << "of " << samples.size();
}

TEST(StreamChipState, AResetByItselfDeliversNoZeroAndTheModeComesBack) {
    ClockedRig rig(0.0);
    ASSERT_TRUE(rig.dev.imu.startStream(StreamConfig{}));
    auto samples = drain(rig.dev.imu, 400ms);
    const std::size_t before = samples.size();
    rig.chip->powerCycleLoseConfig();
    const auto reset_at = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - reset_at < 3s && rig.chip->mode() != 0x0C) {
        auto more = drain(rig.dev.imu, 20ms);
        samples.insert(samples.end(), more.begin(), more.end());
    }
    EXPECT_EQ(rig.chip->mode(), 0x0C);
    EXPECT_LT(std::chrono::steady_clock::now() - reset_at, 2s);
    const auto after = drain(rig.dev.imu, 400ms);
    rig.dev.imu.stopStream();
    samples.insert(samples.end(), after.begin(), after.end());
    const Truth truth(*rig.chip);
    EXPECT_GT(after.size(), 20u);  // samples flow again
    expectDistinctChipSamples(samples, truth);
    // The gap shows in the numbering and the counters.
    std::uint32_t gap = 0;
    for (std::size_t i = before; i < samples.size(); ++i) gap = std::max(gap, samples[i].missed_before);
    EXPECT_GE(gap, 10u);
    const StreamStats stats = rig.dev.imu.getStreamStats();
    EXPECT_GT(stats.invalid, 0u);
    EXPECT_GE(stats.missed, gap);
    EXPECT_EQ(rig.dev.imu.getDiagnostics().reconnect_attempts, 1u);
    EXPECT_TRUE(rig.dev.log.contains(LogLevel::Warning, "Chip is in mode 0x00 instead of 0x0C (reset by itself?)"));
}

TEST(StreamChipState, ConfigurationCallsOfAnotherThreadDeliverNoZeroAndNoRepeat) {
    ClockedRig rig(0.0);
    ASSERT_TRUE(rig.dev.imu.startStream(StreamConfig{}));
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::thread other([&] {
        while (!stop.load()) {
            rig.dev.imu.configureAccelAnyMotion(AccelAnyMotionSettings{});
            OffsetBytes offsets{};
            rig.dev.imu.getSensorOffsets(offsets);
            rig.dev.imu.setAccelSettings(AccelSettings{});
            calls += 3;
            std::this_thread::sleep_for(100ms);
        }
    });
    const auto samples = drain(rig.dev.imu, 1500ms);
    stop = true;
    other.join();
    rig.dev.imu.stopStream();
    const Truth truth(*rig.chip);
    EXPECT_GE(calls.load(), 15);
    EXPECT_GT(samples.size(), 40u);
    expectDistinctChipSamples(samples, truth);
}

TEST(StreamChipState, ARateAboveTheChipsIsRefused) {
    ClockedRig rig(0.0);
    StreamConfig config;
    config.rate_hz = 1000.0;  // NDOF makes 100 samples a second
    EXPECT_FALSE(rig.dev.imu.startStream(config));
    EXPECT_TRUE(rig.dev.log.contains(
        LogLevel::Error, "Stream: rate_hz 1000 is above the chip's output rate in this mode (100 Hz); not started"));
    config.rate_hz = 100.0;
    EXPECT_TRUE(rig.dev.imu.startStream(config));
    rig.dev.imu.stopStream();
}

// A mode change mid-stream restarts the clock model on the new mode's rate:
// COMPASS makes 20 samples a second, and the stream delivers no more.
TEST(StreamChipState, AModeChangeFollowsTheNewModesRate) {
    ClockedRig rig(0.0);
    ASSERT_TRUE(rig.dev.imu.startStream(StreamConfig{}));
    auto samples = drain(rig.dev.imu, 400ms);
    rig.dev.imu.setMode(OpMode::Compass);
    const auto produced_before = rig.chip->samplesProduced();
    const auto compass = drain(rig.dev.imu, 1500ms);
    const auto produced = rig.chip->samplesProduced() - produced_before;
    rig.dev.imu.stopStream();
    samples.insert(samples.end(), compass.begin(), compass.end());
    const Truth truth(*rig.chip);
    expectDistinctChipSamples(samples, truth);
    EXPECT_GT(compass.size(), 15u);
    EXPECT_LE(compass.size(), produced + 1);
    EXPECT_TRUE(rig.dev.log.contains(LogLevel::Info,
                                     "Stream: the chip runs in mode 0x09 now; following its output rate of 20 Hz"));
}

}  // namespace
}  // namespace velorin::test
