// Background readers: polling readers and the interrupt-driven reader.
#include "driver_access.hpp"

#include "sim/gpio.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace velorin::test {
namespace {

using Clock = std::chrono::steady_clock;

/// Counts deliveries and keeps their times; waits for a number of them.
class Deliveries {
public:
    void note() {
        {
            std::lock_guard lock(mutex_);
            times_.push_back(Clock::now());
        }
        cv_.notify_all();
    }
    bool waitFor(std::size_t n, Clock::duration timeout = 5s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return times_.size() >= n; });
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return times_.size();
    }
    std::vector<Clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    BNO055::AllDataCallback allData() {
        return [this](const BNO055::AllData&) { note(); };
    }
    BNO055::RawDataCallback raw() {
        return [this](const BNO055::RawSensorData&) { note(); };
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Clock::time_point> times_;
};

class Readers : public ::testing::Test {
protected:
    DeviceOnBus bus{BusKind::Transport};
    BNO055& device() { return bus.device(); }
    sim::Chip& chip() { return bus.chip(); }
};

TEST(ReaderPeriod, WholeMicrosecondsOfTheRate) {
    struct Case {
        double rate;
        std::int64_t ns;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case c : {Case{50, 20'000'000}, Case{3, 333'333'000}, Case{1'000'000, 1'000}, Case{2'000'000, 0},
                         Case{0, 0}, Case{-5, 0}, Case{nan, 0}, Case{inf, 0}, Case{-inf, 0}}) {
        EXPECT_EQ(readerPeriod(c.rate).count(), c.ns) << c.rate;
    }
}

TEST_F(Readers, SecondStartIsRefusedAndTheFirstKeepsRunning) {
    Deliveries first, second;
    ASSERT_TRUE(device().startAsyncReading(200, first.allData()));
    EXPECT_FALSE(device().startAsyncReading(1000, second.allData()));
    EXPECT_TRUE(first.waitFor(5));
    EXPECT_EQ(second.count(), 0u);
    EXPECT_EQ(bus.impl().async_rate_hz, 200);
    device().stopAsyncReading();
}

TEST_F(Readers, StopIsIdempotentAndRestartTakesTheNewRateAndCallback) {
    device().stopAsyncReading();
    device().stopRawAsyncReading();
    device().stopInterruptDrivenReading();
    Deliveries first, second;
    ASSERT_TRUE(device().startRawAsyncReading(500, first.raw()));
    ASSERT_TRUE(first.waitFor(3));
    device().stopRawAsyncReading();
    device().stopRawAsyncReading();
    const std::size_t after_stop = first.count();
    ASSERT_TRUE(device().startRawAsyncReading(20, second.raw()));
    EXPECT_TRUE(second.waitFor(3));
    device().stopRawAsyncReading();
    EXPECT_EQ(first.count(), after_stop);
    // At 20 Hz, three deliveries span at least two periods.
    const auto t = second.times();
    EXPECT_GE(t[2] - t[0], 90ms);
    EXPECT_EQ(bus.log().count(LogLevel::Info, "Starting background raw async reading thread..."), 2u);
    EXPECT_EQ(bus.log().count(LogLevel::Info, "Background raw async reading thread stopped."), 2u);
}

TEST_F(Readers, EmptyCallbackStillReadsAndLogs) {
    ASSERT_TRUE(device().startAsyncReading(500, {}));
    std::this_thread::sleep_for(50ms);
    device().stopAsyncReading();
    EXPECT_GE(chip().counters().transactions, 5u);
    EXPECT_TRUE(bus.log().contains(LogLevel::Info, "Starting background async reading thread..."));
    EXPECT_TRUE(bus.log().contains(LogLevel::Info, "Background async reading thread stopped."));
}

TEST_F(Readers, DegenerateRatesRunBackToBack) {
    for (double rate : {0.0, -10.0, std::numeric_limits<double>::quiet_NaN()}) {
        Deliveries d;
        ASSERT_TRUE(device().startRawAsyncReading(rate, d.raw()));
        EXPECT_TRUE(d.waitFor(50, 2s)) << rate;
        device().stopRawAsyncReading();
    }
}

TEST_F(Readers, BothPollingReadersRunTogetherAndStopIndependently) {
    Deliveries all, raw;
    ASSERT_TRUE(device().startAsyncReading(50, all.allData()));
    ASSERT_TRUE(device().startRawAsyncReading(400, raw.raw()));
    ASSERT_TRUE(all.waitFor(5));
    device().stopAsyncReading();
    const std::size_t raw_before = raw.count();
    EXPECT_TRUE(raw.waitFor(raw_before + 5));
    EXPECT_GT(raw.count(), all.count() * 2);
    device().stopRawAsyncReading();
}

TEST_F(Readers, DeliveredRecordsComeFromOneBurst) {
    chip().setVector(sim::Output::Accel, 981, 0, -981);
    chip().setTemperature(23);
    std::mutex m;
    std::optional<BNO055::AllData> got;
    ASSERT_TRUE(device().startAsyncReading(100, [&](const BNO055::AllData& d) {
        std::lock_guard lock(m);
        got = d;
    }));
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(m);
            if (got) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    device().stopAsyncReading();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->accel.x, 9.8099995f);
    EXPECT_EQ(got->temp, 23);
}

TEST_F(Readers, FailedBurstLogsAndTheNextCycleKeepsThePeriod) {
    Deliveries d;
    std::atomic<int> cycles{0};
    ASSERT_TRUE(device().startAsyncReading(10, [&](const BNO055::AllData&) {
        if (++cycles == 1) chip().failNext(6);  // the whole next burst read
        d.note();
    }));
    ASSERT_TRUE(d.waitFor(2, 3s));
    device().stopAsyncReading();
    EXPECT_EQ(bus.log().count(LogLevel::Warning, "Async burst read failed"), 1u);
    const auto t = d.times();
    // One cycle without a callback between the two deliveries: two periods.
    EXPECT_GE(t[1] - t[0], 190ms);
    EXPECT_LT(t[1] - t[0], 290ms);
}

TEST_F(Readers, CallbackMayUseTheDevice) {
    Deliveries d;
    ASSERT_TRUE(device().startAsyncReading(200, [&](const BNO055::AllData&) {
        EXPECT_TRUE(device().getTemperatureNoexcept().has_value());
        d.note();
    }));
    EXPECT_TRUE(d.waitFor(3));
    device().stopAsyncReading();
}

// The pacing wait wakes up early and spins to the deadline: a cycle may start
// late, never early. The bursts' start times on the chip follow each cycle's
// start closely; a rare delay between the two (a preempted thread) is allowed.
TEST_F(Readers, NoCycleStartsBeforeItsPeriodIsOver) {
    constexpr auto kPeriod = 2ms;
    ASSERT_TRUE(device().startAsyncReading(500, {}));
    std::this_thread::sleep_for(600ms);
    device().stopAsyncReading();
    std::vector<Clock::time_point> starts;
    for (const auto& t : chip().log())
        if (t.kind == sim::Transaction::Kind::Read && t.reg == reg::ACC_DATA_X_LSB) starts.push_back(t.time);
    ASSERT_GE(starts.size(), 100u);
    std::size_t early = 0;
    for (std::size_t i = 1; i < starts.size(); ++i)
        if (starts[i] - starts[i - 1] < kPeriod - 20us) ++early;
    EXPECT_LE(early, starts.size() / 20) << early << " of " << starts.size() - 1 << " periods were short";
}

// Waits for a condition a deadlock would keep false; a deadlocked device
// cannot be destroyed, so the test ends the process instead of hanging.
template <typename Pred>
void expectWithin(Clock::duration limit, Pred pred, const char* what) {
    const auto until = Clock::now() + limit;
    while (!pred()) {
        if (Clock::now() > until) {
            std::fprintf(stderr, "deadlocked: %s\n", what);
            std::abort();
        }
        std::this_thread::sleep_for(1ms);
    }
}

TEST_F(Readers, CallbacksStoppingEachOthersReadersBothEnd) {
    // Each first callback waits until the other reader is inside its own
    // callback too, then stops it.
    std::atomic<int> async_calls{0}, raw_calls{0}, stops_returned{0};
    auto awaitOther = [](std::atomic<int>& other) {
        for (int i = 0; i < 2000 && other.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    };
    ASSERT_TRUE(device().startAsyncReading(1000, [&](const BNO055::AllData&) {
        if (++async_calls != 1) return;
        awaitOther(raw_calls);
        device().stopRawAsyncReading();
        ++stops_returned;
    }));
    ASSERT_TRUE(device().startRawAsyncReading(1000, [&](const BNO055::RawSensorData&) {
        if (++raw_calls != 1) return;
        awaitOther(async_calls);
        device().stopAsyncReading();
        ++stops_returned;
    }));
    expectWithin(5s, [&] { return stops_returned.load() == 2; }, "two callbacks stopping each other's readers");
    device().stopAsyncReading();
    device().stopRawAsyncReading();
    const int after = async_calls + raw_calls;
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(async_calls + raw_calls, after);
}

TEST_F(Readers, CallbackMayStopItsOwnReader) {
    std::atomic<int> calls{0};
    std::atomic<bool> stop_returned{false};
    ASSERT_TRUE(device().startRawAsyncReading(1000, [&](const BNO055::RawSensorData&) {
        if (++calls != 2) return;
        device().stopRawAsyncReading();
        stop_returned = true;
    }));
    expectWithin(5s, [&] { return stop_returned.load(); }, "a reader stopping itself");
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 2);
    // The next start joins the ended worker and runs a new one.
    Deliveries d;
    ASSERT_TRUE(device().startRawAsyncReading(1000, d.raw()));
    EXPECT_TRUE(d.waitFor(3));
    device().stopRawAsyncReading();
}

// --- Auto-save -------------------------------------------------------------

class AutoSave : public Readers {
protected:
    void SetUp() override {
        dir = fs::path(::testing::TempDir()) /
              ("velorin-autosave-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    std::size_t saves() { return bus.log().count(LogLevel::Info, "Sensor fully calibrated. Auto-saving calibration offsets..."); }

    void runFor(std::chrono::milliseconds d) {
        ASSERT_TRUE(device().startAsyncReading(100, {}));
        std::this_thread::sleep_for(d);
        device().stopAsyncReading();
    }

    fs::path dir;
};

TEST_F(AutoSave, SavesOnceWhenFullyCalibratedAgainOnlyAfterBegin) {
    const fs::path file = dir / "auto.bin";
    device().enableAutoCalibration(file.string());
    chip().setCalibStat(0xFC);
    runFor(150ms);
    EXPECT_EQ(saves(), 0u);
    EXPECT_FALSE(fs::exists(file));

    chip().setCalibStat(0xFF);
    runFor(300ms);
    EXPECT_EQ(saves(), 1u);
    EXPECT_EQ(fs::file_size(file), 22u);

    device().disableAutoCalibration();
    device().enableAutoCalibration(file.string());
    runFor(150ms);
    EXPECT_EQ(saves(), 1u);

    ASSERT_TRUE(device().begin(OpMode::NDOF));
    chip().setCalibStat(0xFF);
    runFor(300ms);
    EXPECT_EQ(saves(), 2u);
}

TEST_F(AutoSave, RetriesEveryCycleWhileThePathCannotBeWritten) {
    const fs::path file = dir / "missing-dir" / "auto.bin";
    device().enableAutoCalibration(file.string());
    chip().setCalibStat(0xFF);
    runFor(400ms);
    EXPECT_GE(saves(), 3u);
    EXPECT_EQ(bus.log().count(LogLevel::Error, "Failed to open calibration file for writing: " + file.string()),
              saves());
    EXPECT_FALSE(bus.impl().auto_calibration_saved.load());
}

TEST_F(AutoSave, DisabledMeansNoStatusReads) {
    chip().setCalibStat(0xFF);
    chip().clearLog();
    runFor(100ms);
    for (const auto& t : chip().log()) EXPECT_NE(t.reg, reg::CALIB_STAT);
}

// --- Interrupt-driven reader -----------------------------------------------

class InterruptReader : public Readers {
protected:
    void SetUp() override {
        if (!sim::preloadActive()) GTEST_SKIP() << "sysfs GPIO shim not preloaded";
        sim::gpio().reset();
    }
};

TEST_F(InterruptReader, ReadsOnlyAfterRisingEdges) {
    Deliveries d;
    ASSERT_TRUE(device().startInterruptDrivenReading(17, d.raw()));
    // Setup takes the 100 ms export settle; wait until the value file is open.
    for (int i = 0; i < 100 && sim::gpio().openValueFiles(17) == 0; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(sim::gpio().openValueFiles(17), 1);
    chip().clearLog();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(d.count(), 0u);
    EXPECT_TRUE(chip().log().empty());
    for (int i = 1; i <= 3; ++i) {
        sim::gpio().risingEdge(17);
        ASSERT_TRUE(d.waitFor(static_cast<std::size_t>(i), 2s));
    }
    const auto t0 = Clock::now();
    device().stopInterruptDrivenReading();
    EXPECT_LT(Clock::now() - t0, 400ms);
    EXPECT_EQ(d.count(), 3u);
    EXPECT_FALSE(sim::gpio().isExported(17));
    EXPECT_EQ(sim::gpio().openValueFiles(17), 0);
    const std::vector<sim::GpioWrite> expected = {
        {"/sys/class/gpio/export", "17"},
        {"/sys/class/gpio/gpio17/direction", "in"},
        {"/sys/class/gpio/gpio17/edge", "rising"},
        {"/sys/class/gpio/unexport", "17"},
    };
    EXPECT_EQ(sim::gpio().writes(), expected);
    EXPECT_TRUE(bus.log().contains(LogLevel::Info, "Hardware interrupt waiting thread stopped."));
}

TEST_F(InterruptReader, MissingPinEndsTheWorkerByItself) {
    for (int pin : {200, -5}) {
        SCOPED_TRACE(pin);
        bus.log().clear();
        ASSERT_TRUE(device().startInterruptDrivenReading(pin, {}));
        for (int i = 0; i < 200 && bus.impl().irq_running.load(); ++i) std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(bus.impl().irq_running.load());
        EXPECT_TRUE(bus.log().contains(LogLevel::Error, "Failed to open GPIO value sysfs file for interrupt monitoring"));
        EXPECT_FALSE(bus.log().contains(LogLevel::Info, "Hardware interrupt waiting thread stopped."));
    }
    // The export is attempted with the minus sign; nothing is unexported.
    const auto writes = sim::gpio().writes();
    EXPECT_NE(std::find(writes.begin(), writes.end(), sim::GpioWrite{"/sys/class/gpio/export", "-5"}), writes.end());
    for (const auto& w : writes) EXPECT_NE(w.path, "/sys/class/gpio/unexport");
    // A later start joins the ended worker and runs a fresh one.
    Deliveries d;
    ASSERT_TRUE(device().startInterruptDrivenReading(5, d.raw()));
    for (int i = 0; i < 100 && sim::gpio().openValueFiles(5) == 0; ++i) std::this_thread::sleep_for(5ms);
    sim::gpio().risingEdge(5);
    EXPECT_TRUE(d.waitFor(1, 2s));
    device().stopInterruptDrivenReading();
}

TEST_F(InterruptReader, OpenedTransportRunsTheMockLoop) {
    ASSERT_TRUE(device().getAccelerometerNoexcept().has_value());  // opens the transport
    Deliveries d;
    ASSERT_TRUE(device().startInterruptDrivenReading(17, d.raw()));
    ASSERT_TRUE(d.waitFor(10, 2s));
    device().stopInterruptDrivenReading();
    const auto t = d.times();
    EXPECT_GE(t[9] - t[0], 80ms);
    EXPECT_TRUE(sim::gpio().writes().empty());
    EXPECT_TRUE(bus.log().contains(LogLevel::Info, "Mock hardware interrupt thread stopped."));
}

TEST_F(InterruptReader, UnopenedTransportTakesTheGpioPath) {
    ASSERT_TRUE(device().startInterruptDrivenReading(6, {}));
    for (int i = 0; i < 100 && sim::gpio().openValueFiles(6) == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(sim::gpio().openValueFiles(6), 1);
    device().stopInterruptDrivenReading();
    EXPECT_TRUE(bus.log().contains(LogLevel::Info, "Hardware interrupt waiting thread stopped."));
}

// --- Lifetime ----------------------------------------------------------------

// Forwards to a SimTransport and reports when the bus is closed.
class ClosingTransport : public Transport {
public:
    ClosingTransport(std::shared_ptr<sim::Chip> chip, std::function<void()> on_close)
        : inner_(std::move(chip)), on_close_(std::move(on_close)) {}
    bool open() override { return inner_.open(); }
    void close() override {
        on_close_();
        inner_.close();
    }
    bool write8(std::uint8_t r, std::uint8_t v) override { return inner_.write8(r, v); }
    bool writeLen(std::uint8_t r, const std::uint8_t* d, std::uint8_t n) override { return inner_.writeLen(r, d, n); }
    bool read8(std::uint8_t r, std::uint8_t& v) override { return inner_.read8(r, v); }
    bool readLen(std::uint8_t r, std::uint8_t* b, std::uint8_t n) override { return inner_.readLen(r, b, n); }

private:
    sim::SimTransport inner_;
    std::function<void()> on_close_;
};

TEST(ReaderLifetime, DestructionStopsAllReadersBeforeTheBusCloses) {
    auto chip = makeChip();
    std::mutex m;
    std::vector<std::string> order;
    {
        BNO055 device(std::make_unique<ClosingTransport>(chip, [&] {
            std::lock_guard lock(m);
            order.emplace_back("transport closed");
        }));
        device.setLogger([&](LogLevel, std::string_view text) {
            std::lock_guard lock(m);
            order.emplace_back(text);
        });
        ASSERT_TRUE(device.getAccelerometerNoexcept().has_value());
        ASSERT_TRUE(device.startAsyncReading(100, {}));
        ASSERT_TRUE(device.startRawAsyncReading(100, {}));
        ASSERT_TRUE(device.startInterruptDrivenReading(3, {}));
        std::this_thread::sleep_for(50ms);
    }
    auto pos = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
    const auto closed = pos("transport closed");
    ASSERT_LT(closed, static_cast<long>(order.size()));
    EXPECT_LT(pos("Background async reading thread stopped."), pos("Background raw async reading thread stopped."));
    EXPECT_LT(pos("Background raw async reading thread stopped."), pos("Mock hardware interrupt thread stopped."));
    EXPECT_LT(pos("Mock hardware interrupt thread stopped."), closed);
}

TEST(ReaderLifetime, MovingTheDeviceWhileReadersRunKeepsThemWorking) {
    auto chip = makeChip();
    Deliveries all, raw;
    BNO055 original(std::make_unique<sim::SimTransport>(chip));
    original.setLogger([](LogLevel, std::string_view) {});
    ASSERT_TRUE(original.startAsyncReading(200, all.allData()));
    ASSERT_TRUE(original.startRawAsyncReading(300, raw.raw()));
    BNO055 moved(std::move(original));
    const std::size_t before = all.count();
    EXPECT_TRUE(all.waitFor(before + 5));
    BNO055 assigned(std::make_unique<sim::SimTransport>(makeChip()));
    assigned = std::move(moved);
    const std::size_t raw_before = raw.count();
    EXPECT_TRUE(raw.waitFor(raw_before + 5));
    assigned.stopAsyncReading();
    assigned.stopRawAsyncReading();
}

TEST(ReaderLifetime, ReadersKeepGoingThroughARecovery) {
    auto chip = makeChip();
    Deliveries d;
    LogCapture log;
    BNO055 device(std::make_unique<sim::SimTransport>(chip));
    device.setLogger(log.logger());
    device.setMode(OpMode::NDOF);
    ASSERT_TRUE(device.startRawAsyncReading(100, d.raw()));
    ASSERT_TRUE(d.waitFor(2));
    // A brown-out: the chip loses its configuration and stays away until the
    // foreground read has started its recovery.
    chip->powerCycleLoseConfig();
    chip->setPresent(false);
    std::thread revive([&] {
        for (int i = 0; i < 2000 && !log.contains(LogLevel::Warning, "Attempting to reconnect I2C and reinitialize BNO055...");
             ++i)
            std::this_thread::sleep_for(1ms);
        chip->setPresent(true);
    });
    EXPECT_TRUE(device.getTemperatureNoexcept().has_value());
    revive.join();
    const std::size_t after = d.count();
    EXPECT_TRUE(d.waitFor(after + 3));
    device.stopRawAsyncReading();
    EXPECT_EQ(chip->mode(), 0x0C);
    EXPECT_TRUE(log.contains(LogLevel::Info, "BNO055 reconnected successfully and state restored"));
}

// A program that ends with a reader still running (its device leaked) exits
// at once, not when the reader's current wait is over.
TEST(ReaderLifetime, ProgramEndsAtOnceWithALeakedDevicesReaderWaiting) {
    // Under qemu-user (VELORIN_TEST_EMULATOR) the program cannot exec itself,
    // which the threadsafe style does; the fork-only style runs the same child.
    GTEST_FLAG_SET(death_test_style, std::getenv("VELORIN_TEST_EMULATOR") != nullptr ? "fast" : "threadsafe");
    const auto started = Clock::now();
    EXPECT_EXIT(
        {
            // Reachable from a static, so leak checkers do not count it.
            static BNO055* leaked = new BNO055(std::make_unique<sim::SimTransport>(makeChip()));
            leaked->setLogger([](LogLevel, std::string_view) {});
            leaked->startRawAsyncReading(0.05, {});  // a 20 s period
            std::this_thread::sleep_for(200ms);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_LT(Clock::now() - started, 10s);
}

}  // namespace
}  // namespace velorin::test
