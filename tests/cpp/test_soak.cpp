// Fault soak: the three readers and a foreground caller share one device while
// the virtual chip fails transfers, loses its configuration, disappears for a
// while and, on the serial line, garbles, truncates, trickles and delays its
// replies. What must hold:
//   - no crash and no deadlock (a watchdog aborts the run when nothing moves);
//   - every reading delivered is a frame the chip presented: a writer thread
//     keeps putting tagged, self-checking frames into the output registers,
//     and every reading is decoded back to register counts and checked. Two
//     kinds are told apart and counted instead: zero frames, which the chip
//     presents in CONFIG mode (no more of them than the chip served), and
//     frames whose payload the serial line corrupted (the UART protocol has
//     no checksum, so these reach the caller; no more of them than were
//     injected, each one flipped bit);
//   - a chip that resets by itself is put back into its mode by the readers
//     alone, and the zero frames stop;
//   - after a recovery the chip carries the configuration the device last set;
//   - the failure counters match the injected faults where the retry rules
//     make them exact (SoakCounters);
//   - no descriptor, thread or memory growth.
//
// VELORIN_SOAK_SECONDS is the total time of random faults, split evenly over
// the three bus paths (default 9 s, also in sanitizer builds);
// VELORIN_SOAK_SEED changes the seed. The long run:
//   VELORIN_SOAK_SECONDS=600 ./build/tests/cpp/velorin_tests --gtest_filter='Soak*'
#include "support/soak_rig.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace velorin::test {
namespace {

using namespace soak;

/// The configuration the foreground thread last gave the device.
struct Expected {
    OpMode mode = OpMode::NDOF;
    AxisMapConfig axis_config = AxisMapConfig::P1;
    AxisMapSign axis_sign = AxisMapSign::P1;
    bool ext_crystal = false;
    std::optional<OffsetBytes> offsets;
};

constexpr OpMode kModes[] = {OpMode::Config,  OpMode::AccOnly,      OpMode::MagOnly, OpMode::GyroOnly, OpMode::AccMag,
                             OpMode::AccGyro, OpMode::MagGyro,      OpMode::AMG,     OpMode::IMUPlus,  OpMode::Compass,
                             OpMode::M4G,     OpMode::NDOF_FMC_Off, OpMode::NDOF};
constexpr AxisMapConfig kAxisConfigs[] = {AxisMapConfig::P0, AxisMapConfig::P1, AxisMapConfig::P2, AxisMapConfig::P3,
                                          AxisMapConfig::P4, AxisMapConfig::P5, AxisMapConfig::P6, AxisMapConfig::P7};
constexpr AxisMapSign kAxisSigns[] = {AxisMapSign::P0, AxisMapSign::P1, AxisMapSign::P2, AxisMapSign::P3,
                                      AxisMapSign::P4, AxisMapSign::P5, AxisMapSign::P6, AxisMapSign::P7};

// --- The soak ---------------------------------------------------------------

class Soak : public ::testing::TestWithParam<SoakBus> {
protected:
    void SetUp() override {
        if (GetParam() == SoakBus::I2cDev && !sim::preloadActive()) GTEST_SKIP() << "i2c-dev shim not preloaded";
    }

    std::atomic<std::uint64_t> progress_{0};
    Tally async_{"async reader"}, raw_{"raw async reader"}, irq_{"interrupt-driven reader"}, foreground_{"foreground"};

    void tick() { progress_.fetch_add(1); }

    void startReader(Rig& rig, int which) {
        BNO055& imu = rig.imu();
        switch (which) {
            case 0:
                imu.startAsyncReading(100.0, [this](const BNO055::AllData& d) {
                    async_.note(check(d));
                    tick();
                });
                break;
            case 1:
                imu.startRawAsyncReading(200.0, [this](const BNO055::RawSensorData& d) {
                    raw_.note(check(d));
                    tick();
                });
                break;
            case 2:
                if (rig.hasIrqReader()) {
                    imu.startInterruptDrivenReading(rig.irqPin(), [this](const BNO055::RawSensorData& d) {
                        irq_.note(check(d));
                        tick();
                    });
                }
                break;
        }
    }
    void stopReader(Rig& rig, int which) {
        switch (which) {
            case 0:
                rig.imu().stopAsyncReading();
                break;
            case 1:
                rig.imu().stopRawAsyncReading();
                break;
            case 2:
                rig.imu().stopInterruptDrivenReading();
                break;
        }
    }

    /// One random foreground operation; configuration changes are recorded in
    /// expected.
    void foregroundStep(Rig& rig, std::mt19937& rng, Expected& expected) {
        BNO055& imu = rig.imu();
        auto pick = [&rng](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
        auto vector = [this](std::size_t first, float factor, const std::optional<Vector3>& v) {
            if (!v) return;
            std::vector<Field> f;
            addVector(f, first, *v, factor);
            foreground_.note(checkFields(f));
        };
        switch (pick(16)) {
            case 0:
                if (auto d = imu.getAllDataNoexcept()) foreground_.note(check(*d));
                break;
            case 1:
                try {
                    foreground_.note(check(imu.getRawSensorData()));
                } catch (const IMUError&) {
                }
                break;
            case 2:
                vector(0, kAccel, imu.getAccelerometerNoexcept());
                vector(3, kMag, imu.getMagnetometerNoexcept());
                vector(6, kAngle, imu.getGyroscopeNoexcept());
                break;
            case 3:
                try {
                    vector(16, kAccel, imu.getLinearAcceleration());
                    vector(19, kAccel, imu.getGravity());
                } catch (const IMUError&) {
                }
                break;
            case 4: {
                const Vector3 v = imu.getGravityOrDefault();
                if (v.x != 0.0f || v.y != 0.0f || v.z != 0.0f) vector(19, kAccel, v);
                break;
            }
            case 5:
                if (auto e = imu.getEulerAnglesNoexcept()) {
                    const Field f[] = {{9, e->z, kAngle}, {10, e->x, kAngle}, {11, e->y, kAngle}};
                    foreground_.note(checkFields(f));
                }
                if (auto q = imu.getQuaternionNoexcept()) {
                    const Field f[] = {{12, q->w, kQuat}, {13, q->x, kQuat}, {14, q->y, kQuat}, {15, q->z, kQuat}};
                    foreground_.note(checkFields(f));
                }
                break;
            case 6:
                (void)imu.getTemperatureNoexcept();
                (void)imu.getTemperatureOrDefault();
                break;
            case 7:
                try {
                    (void)imu.getCalibrationStatus();
                    (void)imu.getMode();
                } catch (const IMUError&) {
                }
                break;
            case 8:
            case 9:
                expected.mode = kModes[pick(static_cast<int>(std::size(kModes)))];
                imu.setMode(expected.mode);
                break;
            case 10:
                expected.axis_config = kAxisConfigs[pick(8)];
                imu.setAxisRemap(expected.axis_config);
                break;
            case 11:
                expected.axis_sign = kAxisSigns[pick(8)];
                imu.setAxisSign(expected.axis_sign);
                break;
            case 12:
                expected.ext_crystal = pick(2) == 1;
                imu.setExtCrystalUse(expected.ext_crystal);
                break;
            case 13: {
                OffsetBytes b{};
                for (auto& v : b) v = static_cast<std::uint8_t>(pick(256));
                expected.offsets = b;
                imu.setSensorOffsets(b);
                break;
            }
            case 14: {
                OffsetBytes b{};
                if (imu.getSensorOffsets(b)) expected.offsets = b;
                break;
            }
            case 15: {
                const int which = pick(3);
                stopReader(rig, which);
                startReader(rig, which);
                break;
            }
        }
        (void)imu.getDiagnostics();
    }

    /// Makes the chip lose its configuration and drop off the bus until the
    /// device has started a recovery, then lets it answer again. Returns
    /// whether the recovery succeeded.
    bool forceRecovery(Rig& rig, Watchdog& dog) {
        sim::Chip& chip = *rig.chip;
        const auto attempts = rig.lines.attempts();
        const auto restored = rig.lines.restored();
        chip.setPresent(false);
        chip.powerCycleLoseConfig();
        std::optional<std::int8_t> temp;
        std::thread caller([&] { temp = rig.imu().getTemperatureNoexcept(); });
        const auto deadline = Clock::now() + 20s;
        while (rig.lines.attempts() == attempts && Clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
            tick();
        }
        chip.setPresent(true);
        dog.stage("forced recovery");
        caller.join();
        tick();
        return rig.lines.attempts() > attempts && rig.lines.restored() > restored && temp.has_value();
    }

    std::uint64_t readerZeroFrames() const { return async_.zero() + raw_.zero() + irq_.zero(); }

    /// With the faults paused and no foreground call: the chip resets by
    /// itself; the readers alone must put it back into its mode, after which
    /// no zero frame is delivered.
    void checkReadersRestoreTheMode(Rig& rig, Expected& expected, Watchdog& dog) {
        dog.stage("chip resets itself");
        if (expected.mode == OpMode::Config) {
            expected.mode = OpMode::NDOF;
            rig.imu().setMode(expected.mode);
        }
        sim::Chip& chip = *rig.chip;
        const auto reconnects = rig.lines.restored();
        chip.powerCycleLoseConfig();
        const auto reset_at = Clock::now();
        // The check interval, a recovery that may wait out the boot time, and
        // on the serial line the waits of replies lost in the reset.
        const auto limit = 6s;
        while (chip.mode() != static_cast<std::uint8_t>(expected.mode) && Clock::now() - reset_at < limit) {
            std::this_thread::sleep_for(10ms);
            tick();
        }
        ASSERT_EQ(chip.mode(), static_cast<std::uint8_t>(expected.mode)) << "the readers left the chip in CONFIG";
        for (int i = 0; i < 20; ++i) {
            std::this_thread::sleep_for(10ms);
            tick();
        }
        // The mode is written back just before the recovery's last wait.
        EXPECT_GT(rig.lines.restored(), reconnects);
        const auto zero = readerZeroFrames();
        for (int i = 0; i < 30; ++i) {
            std::this_thread::sleep_for(10ms);
            tick();
        }
        EXPECT_EQ(readerZeroFrames(), zero) << "zero frames delivered after the mode was restored";
    }

    /// With the faults paused: checks that the readers restore the mode of a
    /// chip that reset itself, forces one recovery and compares the chip's
    /// configuration registers with what the device last set.
    void checkConfigurationAfterRecovery(Rig& rig, FaultInjector& faults, Expected& expected, Watchdog& dog) {
        dog.stage("quiet point");
        faults.pause();
        std::this_thread::sleep_for(300ms);  // replies delayed before the pause go out
        sim::Chip& chip = *rig.chip;
        for (int i = 0; i < 400 && !chip.answering(); ++i) {
            std::this_thread::sleep_for(10ms);
            tick();
        }
        ASSERT_TRUE(chip.answering());
        checkReadersRestoreTheMode(rig, expected, dog);
        ASSERT_TRUE(forceRecovery(rig, dog)) << "the forced recovery did not complete";

        SCOPED_TRACE("configuration after a recovery");
        BNO055::Impl& d = rig.impl();
        EXPECT_EQ(d.config.mode.load(), expected.mode);
        EXPECT_EQ(d.config.axis_config.load(), expected.axis_config);
        EXPECT_EQ(d.config.axis_sign.load(), expected.axis_sign);
        EXPECT_EQ(d.config.ext_crystal.load(), expected.ext_crystal);
        EXPECT_EQ(chip.mode(), static_cast<std::uint8_t>(expected.mode));
        EXPECT_EQ(chip.getRegister(0, reg::AXIS_MAP_CONFIG), static_cast<std::uint8_t>(expected.axis_config));
        EXPECT_EQ(chip.getRegister(0, reg::AXIS_MAP_SIGN), static_cast<std::uint8_t>(expected.axis_sign));
        EXPECT_EQ(chip.externalCrystal(), expected.ext_crystal);
        EXPECT_EQ(chip.getRegister(0, reg::UNIT_SEL), d.config.unit_selection.load());
        EXPECT_EQ(chip.getRegister(0, reg::UNIT_SEL), reg::UNIT_SEL_DEFAULT);
        EXPECT_EQ(chip.getRegister(0, reg::PWR_MODE), reg::PWR_MODE_NORMAL);
        EXPECT_EQ(chip.page(), 0);
        if (expected.offsets) {
            OffsetBytes cached{};
            bool has_cached = false;
            {
                std::lock_guard lock(d.bus.mutex);
                cached = d.config.cached_offsets;
                has_cached = d.config.has_cached_offsets;
            }
            EXPECT_TRUE(has_cached);
            EXPECT_EQ(cached, *expected.offsets);
            OffsetBytes on_chip{};
            for (std::size_t i = 0; i < on_chip.size(); ++i)
                on_chip[i] = chip.getRegister(0, static_cast<std::uint8_t>(reg::ACC_OFFSET_X_LSB + i));
            EXPECT_EQ(on_chip, *expected.offsets);
        }
        faults.resume();
        dog.stage("random faults");
    }
};

TEST_P(Soak, ReadingsAreWholeAndConfigurationSurvivesFaults) {
    const double seconds = soakSecondsPerBus();
    const std::uint32_t seed = soakSeed() + static_cast<std::uint32_t>(GetParam());
    const std::string name = soakBusName({GetParam(), 0});

    Watchdog dog(progress_, 30s);
    ScopedGpio gpio;
    const Footprint before = footprint();
    Footprint warm{}, after_run{};
    FaultInjector::Counts injected;
    Diagnostics diagnostics{};
    std::uint64_t attempts = 0, restored = 0, dropped = 0, frames = 0, config_reads = 0;
    {
        Rig rig(GetParam());
        FrameWriter writer(*rig.chip);
        dog.stage("begin");
        ASSERT_TRUE(rig.imu().begin(OpMode::NDOF));
        Expected expected;
        {
            // Offsets cached from the start, so every recovery restores them.
            OffsetBytes b{};
            for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(0x40 + i);
            rig.imu().setSensorOffsets(b);
            expected.offsets = b;
        }
        EdgePulser pulser(rig.irq_pin);
        for (int which = 0; which < 3; ++which) startReader(rig, which);

        FaultInjector faults(*rig.chip, rig.uart.get(), rig.i2c ? &rig.i2c->bus() : nullptr, seed);
        std::mt19937 rng(seed);
        dog.stage("random faults");
        faults.resume();

        const auto start = Clock::now();
        const auto end = start + std::chrono::duration<double>(seconds);
        const auto warm_at = start + std::chrono::duration<double>(std::min(1.0, seconds / 4));
        constexpr auto kQuietEvery = 15s;
        auto next_quiet = start + kQuietEvery;
        auto next_trim = start;
        bool warmed = false;
        while (Clock::now() < end) {
            foregroundStep(rig, rng, expected);
            tick();
            const auto now = Clock::now();
            if (now >= next_trim) {
                rig.trimRecords();
                next_trim = now + 500ms;
            }
            if (!warmed && now >= warm_at) {
                warm = footprint();
                warmed = true;
            }
            if (now >= next_quiet && now + kQuietEvery / 2 < end) {
                checkConfigurationAfterRecovery(rig, faults, expected, dog);
                next_quiet = Clock::now() + kQuietEvery;
            }
        }
        // Every reader runs again before the footprint is taken.
        for (int which = 0; which < 3; ++which) startReader(rig, which);
        std::this_thread::sleep_for(150ms);
        rig.trimRecords();
        after_run = footprint();
        checkConfigurationAfterRecovery(rig, faults, expected, dog);
        faults.pause();
        injected = faults.counts();

        dog.stage("tear-down");
        for (int which = 0; which < 3; ++which) stopReader(rig, which);
        diagnostics = rig.imu().getDiagnostics();
        attempts = rig.lines.attempts();
        restored = rig.lines.restored();
        dropped = rig.lines.dropped();
        frames = writer.frames();
        config_reads = rig.chip->counters().config_output_reads;
    }
    // A joined thread may still be listed for a moment (under qemu-user, whose
    // own exit path follows the join, for a while longer): wait up to 2 s.
    Footprint after = footprint();
    for (int i = 0; i < 400 && after.threads != before.threads; ++i) {
        std::this_thread::sleep_for(5ms);
        after = footprint();
    }

    const std::uint64_t delivered = async_.delivered() + raw_.delivered() + irq_.delivered() + foreground_.delivered();
    const std::uint64_t torn = async_.torn() + raw_.torn() + irq_.torn() + foreground_.torn();
    const std::uint64_t zero = readerZeroFrames() + foreground_.zero();
    const std::uint64_t corrupted = async_.corrupted() + raw_.corrupted() + irq_.corrupted() + foreground_.corrupted();
    std::printf(
        "[soak] %s: %.1f s, seed %u; faults injected %llu (failed transfers %llu, power cycles %llu, "
        "disappearances %llu for %.1f s, reply faults %llu: garbled %llu, truncated %llu, trickled %llu, "
        "delayed %llu, late %llu, busy %llu); recoveries %llu of %llu attempts; frames presented %llu; "
        "readings delivered %llu (async %llu, raw %llu, interrupt %llu, foreground %llu); frames dropped %llu; "
        "read failures %u, write failures %u; resident memory %+ld KiB while running; "
        "transfers cut after the register write %llu; payloads corrupted on the line %llu, delivered corrupted "
        "%llu (no checksum); zero frames delivered %llu of %llu reads served in CONFIG; "
        "readings rejected as torn: %llu\n",
        name.c_str(), seconds, seed, static_cast<unsigned long long>(injected.total()),
        static_cast<unsigned long long>(injected.failed_transfers),
        static_cast<unsigned long long>(injected.power_cycles),
        static_cast<unsigned long long>(injected.disappearances), injected.gone_seconds,
        static_cast<unsigned long long>(injected.garbled + injected.truncated + injected.trickled + injected.delayed +
                                        injected.late + injected.busy),
        static_cast<unsigned long long>(injected.garbled), static_cast<unsigned long long>(injected.truncated),
        static_cast<unsigned long long>(injected.trickled), static_cast<unsigned long long>(injected.delayed),
        static_cast<unsigned long long>(injected.late), static_cast<unsigned long long>(injected.busy),
        static_cast<unsigned long long>(restored), static_cast<unsigned long long>(attempts),
        static_cast<unsigned long long>(frames), static_cast<unsigned long long>(delivered),
        static_cast<unsigned long long>(async_.delivered()), static_cast<unsigned long long>(raw_.delivered()),
        static_cast<unsigned long long>(irq_.delivered()), static_cast<unsigned long long>(foreground_.delivered()),
        static_cast<unsigned long long>(dropped), diagnostics.read_failures, diagnostics.write_failures,
        after_run.rss_kib - warm.rss_kib, static_cast<unsigned long long>(injected.cut),
        static_cast<unsigned long long>(injected.corrupted), static_cast<unsigned long long>(corrupted),
        static_cast<unsigned long long>(zero), static_cast<unsigned long long>(config_reads),
        static_cast<unsigned long long>(torn));
    std::fflush(stdout);

    for (const Tally* t : {&async_, &raw_, &irq_, &foreground_})
        for (const auto& why : t->examples()) ADD_FAILURE() << "torn or invented reading: " << why;
    EXPECT_EQ(torn, 0u);
    // Zero frames come only from reads the chip served in CONFIG; corrupted
    // payloads only from the line faults.
    EXPECT_LE(zero, config_reads);
    EXPECT_LE(corrupted, injected.corrupted);
    if (GetParam() != SoakBus::Uart) {
        EXPECT_EQ(corrupted, 0u);
    }
    if (GetParam() == SoakBus::I2cDev) {
        EXPECT_GT(injected.cut, 0u);
    }
    EXPECT_GT(async_.delivered(), 0u);
    EXPECT_GT(raw_.delivered(), 0u);
    if (GetParam() != SoakBus::Uart || sim::preloadActive()) {
        EXPECT_GT(irq_.delivered(), 0u);
    }
    EXPECT_GT(foreground_.delivered(), 0u);
    EXPECT_GT(injected.failed_transfers, 0u);
    EXPECT_GE(restored, 1u);

    EXPECT_EQ(after.fds, before.fds) << "descriptors before and after the soak";
    EXPECT_EQ(after.threads, before.threads) << "threads before and after the soak";
    if (!kSanitized) {
        // Allocator arenas of the reader threads settle within the warm-up;
        // what remains would be growth per reading.
        EXPECT_LT(after_run.rss_kib - warm.rss_kib, 8 * 1024) << "resident memory grew while the soak ran";
    }
}

INSTANTIATE_TEST_SUITE_P(Soak, Soak, ::testing::Values(SoakBus::Transport, SoakBus::I2cDev, SoakBus::Uart),
                         soakBusName);

// --- Exact counters ---------------------------------------------------------
//
// Isolated faults with no reader running: each failed attempt is counted once,
// a burst read gives up its frame after five failed attempts and the reopen,
// and only a single-register transfer that fails three times reconnects.

class SoakCounters : public ::testing::TestWithParam<SoakBus> {
protected:
    void SetUp() override {
        if (GetParam() == SoakBus::I2cDev && !sim::preloadActive()) GTEST_SKIP() << "i2c-dev shim not preloaded";
        rig_.emplace(GetParam());
        writer_.emplace(*rig_->chip);
        rig_->imu().setMode(OpMode::NDOF);
    }
    void TearDown() override {
        writer_.reset();
        rig_.reset();
    }

    std::optional<Rig> rig_;
    std::optional<FrameWriter> writer_;
};

TEST_P(SoakCounters, IsolatedSingleFailuresOnBurstsCountOnceEach) {
    Rig& rig = *rig_;
    const Diagnostics before = rig.imu().getDiagnostics();
    constexpr unsigned kFaults = 20;
    for (unsigned i = 0; i < kFaults; ++i) {
        rig.chip->failNext(1);
        if (i % 2 == 0) {
            const auto d = rig.imu().getRawSensorDataNoexcept();
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(check(*d), "");
        } else {
            const auto d = rig.imu().getAllDataNoexcept();
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(check(*d), "");
        }
    }
    const Diagnostics after = rig.imu().getDiagnostics();
    EXPECT_EQ(after.read_failures - before.read_failures, kFaults);
    EXPECT_EQ(after.write_failures, before.write_failures);
    EXPECT_EQ(after.reconnect_attempts, before.reconnect_attempts);
}

TEST_P(SoakCounters, CountersFollowTheRetryRules) {
    Rig& rig = *rig_;
    enum class Op { RawBurst, AllBurst, SingleRead, SingleWrite };
    struct Case {
        const char* name;
        std::function<void(Rig&)> inject;
        Op op;
        bool succeeds;
        std::uint32_t read_failures;
        std::uint32_t write_failures;
        std::uint32_t reconnects;
        bool uart_only = false;
        bool i2c_only = false;
    };
    auto chipFails = [](unsigned n) { return [n](Rig& r) { r.chip->failNext(n); }; };
    const Case cases[] = {
        {"burst, 1 failed attempt", chipFails(1), Op::RawBurst, true, 1, 0, 0},
        {"burst, 4 failed attempts", chipFails(4), Op::RawBurst, true, 4, 0, 0},
        {"burst, 5 failed attempts: the reopen's attempt reads", chipFails(5), Op::AllBurst, true, 5, 0, 0},
        {"burst, 6 failed attempts: frame dropped", chipFails(6), Op::RawBurst, false, 6, 0, 0},
        {"single read, 1 failed attempt", chipFails(1), Op::SingleRead, true, 1, 0, 0},
        {"single read, 2 failed attempts", chipFails(2), Op::SingleRead, true, 2, 0, 0},
        {"single read, 3 failed attempts: reconnect", chipFails(3), Op::SingleRead, true, 3, 0, 1},
        {"single write, 1 failed attempt", chipFails(1), Op::SingleWrite, true, 0, 1, 0},
        {"single write, 3 failed attempts: reconnect", chipFails(3), Op::SingleWrite, true, 0, 3, 1},
        {"reply answered EE 07", [](Rig& r) { r.uart->failReads(1, sim::uart::BUS_OVER_RUN); }, Op::RawBurst, true, 1,
         0, 0, true},
        {"reply with a garbled header", [](Rig& r) { r.uart->garbleReplies(1); }, Op::RawBurst, true, 1, 0, 0, true},
        {"reply cut short", [](Rig& r) { r.uart->truncateReplies(1); }, Op::AllBurst, true, 1, 0, 0, true},
        {"reply with the wrong count", [](Rig& r) { r.uart->wrongReadCount(1); }, Op::RawBurst, true, 1, 0, 0, true},
        {"reply late, within the wait", [](Rig& r) { r.uart->delayReplies(1, 40ms); }, Op::RawBurst, true, 0, 0, 0,
         true},
        {"reply after the wait", [](Rig& r) { r.uart->delayReplies(1, 150ms); }, Op::RawBurst, true, 1, 0, 0, true},
        {"reply trickled byte by byte", [](Rig& r) { r.uart->setTrickle(2ms); }, Op::AllBurst, true, 0, 0, 0, true},
        {"chip busy (EE 07) throughout", [](Rig& r) { r.uart->busyFor(5s); }, Op::RawBurst, false, 6, 0, 0, true},
        {"write answered EE 03", [](Rig& r) { r.uart->failWrites(1, sim::uart::WRITE_FAIL); }, Op::SingleWrite, true, 0,
         1, 0, true},
        // The kernel reports how many messages of a transfer ran: a register
        // write without its read is a failed attempt, not a stale buffer.
        {"burst cut after the register write", [](Rig& r) { r.i2c->bus().cutTransfers(1); }, Op::RawBurst, true, 1, 0,
         0, false, true},
        {"bursts cut five times", [](Rig& r) { r.i2c->bus().cutTransfers(5); }, Op::AllBurst, true, 5, 0, 0, false,
         true},
        {"single read cut after the register write", [](Rig& r) { r.i2c->bus().cutTransfers(1); }, Op::SingleRead,
         true, 1, 0, 0, false, true},
    };
    for (const Case& c : cases) {
        if (c.uart_only && GetParam() != SoakBus::Uart) continue;
        if (c.i2c_only && GetParam() != SoakBus::I2cDev) continue;
        SCOPED_TRACE(c.name);
        std::this_thread::sleep_for(20ms);  // let a late reply of the previous row go
        const Diagnostics before = rig.imu().getDiagnostics();
        c.inject(rig);
        bool ok = false;
        switch (c.op) {
            case Op::RawBurst: {
                const auto d = rig.imu().getRawSensorDataNoexcept();
                ok = d.has_value();
                if (d) {
                    EXPECT_EQ(check(*d), "");
                }
                break;
            }
            case Op::AllBurst: {
                const auto d = rig.imu().getAllDataNoexcept();
                ok = d.has_value();
                if (d) {
                    EXPECT_EQ(check(*d), "");
                }
                break;
            }
            case Op::SingleRead: {
                std::uint8_t id = 0;
                ok = rig.impl().read8(reg::CHIP_ID, id, timing::kSingleAttempts) && id == reg::BNO055_ID;
                break;
            }
            case Op::SingleWrite:
                ok = rig.impl().write8(reg::OPR_MODE, static_cast<std::uint8_t>(OpMode::NDOF), timing::kSingleAttempts);
                break;
        }
        if (rig.uart) rig.uart->setTrickle({}).busyFor({});
        const Diagnostics after = rig.imu().getDiagnostics();
        EXPECT_EQ(ok, c.succeeds);
        EXPECT_EQ(after.read_failures - before.read_failures, c.read_failures);
        EXPECT_EQ(after.write_failures - before.write_failures, c.write_failures);
        EXPECT_EQ(after.reconnect_attempts - before.reconnect_attempts, c.reconnects);
    }
    EXPECT_EQ(rig.chip->mode(), static_cast<std::uint8_t>(OpMode::NDOF));
}

INSTANTIATE_TEST_SUITE_P(Soak, SoakCounters, ::testing::Values(SoakBus::Transport, SoakBus::I2cDev, SoakBus::Uart),
                         soakBusName);

// A reply that comes after the driver gave up on it, and comes cut short, must
// not be completed with the first bytes of the reply to the retry.
TEST(SoakUart, LateCutShortReplyIsNeverSplicedWithTheNext) {
    struct Case {
        const char* name;
        bool all_data;
    };
    const Case cases[] = {{"raw burst", false}, {"all-data burst", true}};
    Rig rig(SoakBus::Uart);
    FrameWriter writer(*rig.chip);
    rig.imu().setMode(OpMode::NDOF);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::this_thread::sleep_for(300ms);
        rig.uart->delayReplies(1, 150ms).truncateReplies(1);
        std::string verdict;
        if (c.all_data) {
            if (const auto d = rig.imu().getAllDataNoexcept()) verdict = check(*d);
        } else {
            if (const auto d = rig.imu().getRawSensorDataNoexcept()) verdict = check(*d);
        }
        EXPECT_EQ(verdict, "");
    }
}

}  // namespace
}  // namespace velorin::test
