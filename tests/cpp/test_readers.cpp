// Background readers: polling readers and the interrupt-driven reader.
#include "support/driver_access.hpp"

#include "sim/fronts/gpio.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace velorin::test {
namespace {

using Clock = std::chrono::steady_clock;

/// Counts deliveries and keeps their times; waits for a number of them.
class Deliveries {
public:
    // The time is taken while the lock is held, so times_ stays in delivery order and the tests
    // can subtract neighbouring entries. The lock is released before notify_all, so a woken waiter
    // does not run straight into a held mutex.
    void note() {
        {
            std::lock_guard lock(mutex_);
            times_.push_back(Clock::now());
        }
        cv_.notify_all();
    }
    // Counts deliveries since construction, not since this call, so it returns true at once if n
    // are already there. To ask for fresh deliveries a caller passes count() + k. On timeout it
    // returns the last state of the condition, which is false if fewer than n arrived.
    bool waitFor(std::size_t n, Clock::duration timeout = 5s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return times_.size() >= n; });
    }
    std::size_t count() const {
        std::lock_guard lock(mutex_);
        return times_.size();
    }
    // Returns a copy made under the lock, so a caller can index it while a reader may still be
    // appending.
    std::vector<Clock::time_point> times() const {
        std::lock_guard lock(mutex_);
        return times_;
    }
    // The callback keeps a plain pointer to this object, so a Deliveries has to outlive the reader
    // it was handed to.
    BNO055::AllDataCallback allData() {
        return [this](const BNO055::AllData&) { note(); };
    }
    BNO055::RawDataCallback raw() {
        return [this](const BNO055::RawSensorData&) { note(); };
    }

private:
    // Mutable so that the const count() and times() can lock it.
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

// The period is 1,000,000 / rate cut down to whole microseconds. For 3 Hz that is 333,333.3 us,
// cut to 333,333 us or 333,333,000 ns. For 2 MHz it is half a microsecond, which is cut to 0.
// Zero, negative, NaN and infinite rates also give 0, which means no wait between cycles.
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
    // The refused start must not leave its 1000 Hz behind in the shared reader state, or the
    // running reader could change pace.
    EXPECT_EQ(bus.impl().readers.all_data.rate_hz, 200);
    device().stopAsyncReading();
}

TEST_F(Readers, StopIsIdempotentAndRestartTakesTheNewRateAndCallback) {
    // Stopping readers that were never started has to return quietly. The raw stop here also
    // counts towards the log check at the end: the test makes four raw stops, but just two of them
    // end a worker, so two "stopped" lines are expected.
    device().stopAsyncReading();
    device().stopRawAsyncReading();
    device().stopInterruptDrivenReading();
    Deliveries first, second;
    ASSERT_TRUE(device().startRawAsyncReading(500, first.raw()));
    ASSERT_TRUE(first.waitFor(3));
    device().stopRawAsyncReading();
    device().stopRawAsyncReading();
    // Taken after the stop returned, so it is the final count for the first callback. Comparing it
    // again at the end shows that the second worker did not deliver to the old callback.
    const std::size_t after_stop = first.count();
    ASSERT_TRUE(device().startRawAsyncReading(20, second.raw()));
    EXPECT_TRUE(second.waitFor(3));
    device().stopRawAsyncReading();
    EXPECT_EQ(first.count(), after_stop);
    // At 20 Hz, three deliveries span at least two periods.
    const auto t = second.times();
    // Two periods at 20 Hz are 100 ms; 10 ms of that is slack for jitter in the callback times. A
    // worker still running at the old 500 Hz would span about 4 ms and fail here.
    EXPECT_GE(t[2] - t[0], 90ms);
    EXPECT_EQ(bus.log().count(LogLevel::Info, "Starting background raw async reading thread..."), 2u);
    EXPECT_EQ(bus.log().count(LogLevel::Info, "Background raw async reading thread stopped."), 2u);
}

TEST_F(Readers, EmptyCallbackStillReadsAndLogs) {
    // Invoking an empty std::function throws std::bad_function_call, and an exception leaving a
    // worker thread would end the process. The reader therefore has to go on reading without a
    // callback. 50 ms at 500 Hz is about 25 cycles, so asking for 5 transactions leaves room for a
    // slow machine.
    ASSERT_TRUE(device().startAsyncReading(500, {}));
    std::this_thread::sleep_for(50ms);
    device().stopAsyncReading();
    EXPECT_GE(chip().counters().transactions, 5u);
    EXPECT_TRUE(bus.log().contains(LogLevel::Info, "Starting background async reading thread..."));
    EXPECT_TRUE(bus.log().contains(LogLevel::Info, "Background async reading thread stopped."));
}

TEST_F(Readers, DegenerateRatesRunBackToBack) {
    // These rates give a period of zero, so cycles follow each other without a pause. They must be
    // neither refused nor turned into an endless wait.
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
    // The rates differ by a factor of eight, and the all-data count is frozen by now while the raw
    // count still grows. Asking for more than double therefore leaves a wide margin for
    // scheduling.
    EXPECT_GT(raw.count(), all.count() * 2);
    device().stopRawAsyncReading();
}

TEST_F(Readers, DeliveredRecordsComeFromOneBurst) {
    // Outputs read zero in CONFIG.
    device().setMode(OpMode::NDOF);
    chip().setVector(sim::Output::Accel, 981, 0, -981);
    chip().setTemperature(23);
    std::mutex m;
    std::optional<BNO055::AllData> got;
    // The callback runs on the reader's thread, so got is shared with the polling loop below and
    // both sides take the mutex.
    ASSERT_TRUE(device().startAsyncReading(100, [&](const BNO055::AllData& d) {
        std::lock_guard lock(m);
        got = d;
    }));
    // Waits at most 200 steps of 5 ms, about a second. The lock is released before the sleep, or
    // the callback could hardly get in to store its record.
    for (int i = 0; i < 200; ++i) {
        {
            std::lock_guard lock(m);
            if (got) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    device().stopAsyncReading();
    // The stop has returned, so no callback can still write got and it is read without the lock.
    ASSERT_TRUE(got.has_value());
    // An exact comparison on purpose: 981 * 0.01f rounds to 9.8099995f, one float step below
    // 9.81f. Scaling by division through 100.0f would give 9.81f and fail, so this pins down the
    // arithmetic as well as the value.
    EXPECT_EQ(got->accel.x, 9.8099995f);
    EXPECT_EQ(got->temp, 23);
}

TEST_F(Readers, FailedBurstLogsAndTheNextCycleKeepsThePeriod) {
    Deliveries d;
    std::atomic<int> cycles{0};
    ASSERT_TRUE(device().startAsyncReading(10, [&](const BNO055::AllData&) {
        // Armed from inside the first callback, when that cycle's read is already done, so the
        // failures hit the following cycle. The counter sees delivered cycles only; the failed one
        // never gets here, and the second delivery comes from the third cycle.
        if (++cycles == 1) chip().failNext(6);  // the whole next burst read
        d.note();
    }));
    ASSERT_TRUE(d.waitFor(2, 3s));
    device().stopAsyncReading();
    // One line for the failed cycle as a whole, although several transactions failed in it.
    EXPECT_EQ(bus.log().count(LogLevel::Warning, "Async burst read failed"), 1u);
    const auto t = d.times();
    // One cycle without a callback between the two deliveries: two periods.
    EXPECT_GE(t[1] - t[0], 190ms);
    // At 10 Hz the expected gap is 200 ms. The window from 190 to 290 ms excludes both a cycle
    // repeated at once or after one period (up to about 100 ms) and a further lost cycle (about
    // 300 ms).
    EXPECT_LT(t[1] - t[0], 290ms);
}

TEST_F(Readers, CallbackMayUseTheDevice) {
    Deliveries d;
    ASSERT_TRUE(device().startAsyncReading(200, [&](const BNO055::AllData&) {
        // This read runs on the reader's own thread. It would block for good if the worker still
        // held a non-recursive lock that the read needs while it calls back.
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
    // The period that belongs to the 500 Hz passed below; the two have to be changed together.
    constexpr auto kPeriod = 2ms;
    ASSERT_TRUE(device().startAsyncReading(500, {}));
    std::this_thread::sleep_for(600ms);
    device().stopAsyncReading();
    std::vector<Clock::time_point> starts;
    // Keeps only reads that begin at the first accelerometer register, where the burst starts.
    // Other traffic, such as a mode check, would otherwise appear as an extra, very short period.
    for (const auto& t : chip().log())
        if (t.kind == sim::Transaction::Kind::Read && t.reg == reg::ACC_DATA_X_LSB) starts.push_back(t.time);
    // 600 ms hold about 300 periods of 2 ms. A hundred is enough for the percentage below to mean
    // something, even on a loaded machine.
    ASSERT_GE(starts.size(), 100u);
    std::size_t early = 0;
    // A gap can look short although no cycle began early: with starts at 0, 2.3 and 4.0 ms the
    // middle one was merely late, yet the second gap is 1.7 ms. Hence the 20 us tolerance here and
    // the limit of one start in twenty below, which is 15 for 300 starts.
    for (std::size_t i = 1; i < starts.size(); ++i)
        if (starts[i] - starts[i - 1] < kPeriod - 20us) ++early;
    EXPECT_LE(early, starts.size() / 20) << early << " of " << starts.size() - 1 << " periods were short";
}

// Waits for a condition a deadlock would keep false; a deadlocked device
// cannot be destroyed, so the test ends the process instead of hanging.
template <typename Pred>
void expectWithin(Clock::duration limit, Pred pred, const char* what) {
    const auto until = Clock::now() + limit;
    // The condition is tested before the time, so one that already holds passes whatever the
    // limit. The message goes to stderr first because abort() ends the whole test program,
    // including the tests that have not run yet.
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
    // Bounded at roughly 2 s, below the 5 s limit of the check further down. If the other reader
    // never calls back, the waiting callback goes on to its stop instead of hanging here.
    auto awaitOther = [](std::atomic<int>& other) {
        for (int i = 0; i < 2000 && other.load() == 0; ++i) std::this_thread::sleep_for(1ms);
    };
    ASSERT_TRUE(device().startAsyncReading(1000, [&](const BNO055::AllData&) {
        // Only the first call takes part in the crossing; later calls return at once, so the
        // number of returned stops cannot exceed two.
        if (++async_calls != 1) return;
        awaitOther(raw_calls);
        // If this stop joined the raw worker while that worker's callback joined this one, each
        // would wait for the other for ever. Both stops returning shows that a stop made inside a
        // callback does not wait for the other worker.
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
    // These stops come from the main thread and do wait for the workers, so the sum taken next is
    // final. The 20 ms that follow would hold about 20 periods of a worker that was still alive.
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
        // The stop is made in the second call, so the count must stay at exactly 2: the worker has
        // to notice the stop before it starts another cycle. It cannot join itself, so the stop
        // merely marks it to end.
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

// A stop from a callback only tells the worker to end; a later stop from the
// controlling thread still waits for that worker's callback to end.
TEST_F(Readers, StopAfterAStopFromACallbackWaitsForTheWorker) {
    // Order of events: B enters its callback and sets b_inside; A sees that, stops B and then sets
    // b_stop_requested; the main thread sees this flag and stops B again while B is still inside
    // its 200 ms sleep.
    std::atomic<bool> b_inside{false}, b_stop_requested{false};
    std::atomic<int> b_calls_started{0}, b_calls_ended{0};
    ASSERT_TRUE(device().startRawAsyncReading(1000, [&](const BNO055::RawSensorData&) {
        ++b_calls_started;
        b_inside = true;
        // Still in this callback when the main thread stops the reader.
        expectWithin(5s, [&] { return b_stop_requested.load(); }, "reader A's stop of reader B");
        // Holds B in its callback well beyond the main thread's stop. A stop that returned without
        // waiting would then find one callback started but not ended.
        std::this_thread::sleep_for(200ms);
        ++b_calls_ended;
    }));
    ASSERT_TRUE(device().startAsyncReading(1000, [&](const BNO055::AllData&) {
        // A does nothing until B is inside its callback, and asks for the stop only once. Stopping
        // earlier could end B before it ever called back, and the case under test would not arise.
        if (!b_inside.load() || b_stop_requested.load()) return;
        device().stopRawAsyncReading();  // reader A stops reader B
        b_stop_requested = true;
    }));
    expectWithin(5s, [&] { return b_stop_requested.load(); }, "reader A stopping reader B");
    device().stopRawAsyncReading();
    const int started = b_calls_started.load();
    // started is read after the stop returned, so if the worker has ended, both counters agree.
    // The check after the sleep covers the other failure, a new callback that begins later.
    EXPECT_EQ(b_calls_ended.load(), started) << "a callback of B was still running after the stop returned";
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(b_calls_started.load(), started) << "a callback of B ran after the stop returned";
    // A joined thread is no longer joinable. This shows that the second stop joined the worker and
    // did not return early because the reader had already been told to end.
    EXPECT_FALSE(bus.impl().readers.raw.thread.joinable());
    device().stopAsyncReading();
}

// Starts and stops of one reader from several threads at once: each start
// either runs a worker or is refused, each stop from a thread that is not a
// reader's leaves no callback running, and nothing crashes or hangs.
TEST_F(Readers, StartsAndStopsFromManyThreadsAreSerialised) {
    ASSERT_TRUE(device().getAccelerometerNoexcept().has_value());  // the interrupt reader runs its mock loop
    std::atomic<int> active{0}, overlap{0};
    auto callback = [&](const BNO055::RawSensorData&) {
        // Goes above one only if two callbacks run at the same moment, which for a single reader
        // means two live workers. The short sleep that follows widens the window in which such an
        // overlap would be seen.
        if (++active > 1) ++overlap;
        std::this_thread::sleep_for(50us);
        --active;
    };
    struct Case {
        const char* name;
        std::function<bool()> start;
        std::function<void()> stop;
    };
    const Case cases[] = {
        {"raw async", [&] { return device().startRawAsyncReading(2000, callback); },
         [&] { device().stopRawAsyncReading(); }},
        {"interrupt-driven (mock loop)", [&] { return device().startInterruptDrivenReading(17, callback); },
         [&] { device().stopInterruptDrivenReading(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<int> started{0}, done{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // t is captured by value because the loop changes it while the threads run. c is
            // captured by reference, which holds because the threads are joined before the loop
            // moves to the next case.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 150; ++i) {
                    // Threads 0 and 2 start while 1 and 3 stop, and all swap roles with the next
                    // i. Over 150 rounds each thread makes 75 starts and 75 stops, so starts meet
                    // starts, stops meet stops, and both meet each other.
                    if ((i + t) % 2 == 0) {
                        started += c.start() ? 1 : 0;
                    } else {
                        c.stop();
                    }
                }
                ++done;
            });
        }
        // Waits on a counter before joining, because join() has no time limit and would hang on a
        // deadlocked thread.
        expectWithin(60s, [&] { return done.load() == 4; }, "starts and stops from several threads");
        for (auto& th : threads) th.join();
        // The last operation of the threads may have been a start, so a worker can still be
        // running. This stop from the main thread ends it, after which no callback may be active.
        c.stop();
        EXPECT_GT(started.load(), 0);
        const int after = active.load();
        EXPECT_EQ(after, 0);
        EXPECT_EQ(overlap.load(), 0) << "two workers of one reader ran at once";
    }
}

// A chip that resets by itself (brown-out, watchdog) comes back in CONFIG,
// where its outputs read zero. Running readers notice within about a second
// and restore the configuration; the frames read in CONFIG stop.
class ModeWatch : public ::testing::TestWithParam<BusKind> {
protected:
    void SetUp() override {
        // The skip comes before the device is built, so bus_ stays null in a skipped test.
        // device() and chip() may be used only after this check has passed.
        if (GetParam() == BusKind::I2cDev && !sim::preloadActive()) GTEST_SKIP() << "i2c-dev shim not preloaded";
        bus_ = std::make_unique<DeviceOnBus>(GetParam());
        // x and z are both non-zero, so a real frame cannot be mistaken for the all-zero frame
        // that a chip in CONFIG delivers.
        chip().setVector(sim::Output::Accel, 981, 0, -981);
    }
    BNO055& device() { return bus_->device(); }
    sim::Chip& chip() { return bus_->chip(); }
    std::unique_ptr<DeviceOnBus> bus_;
};

TEST_P(ModeWatch, ReadersRestoreTheModeOfAChipThatResetItself) {
    struct Case {
        const char* name;
        std::function<bool(BNO055::RawDataCallback)> start;
        std::function<void()> stop;
    };
    // Wraps the three readers behind one raw callback, so the same sequence runs for each. For the
    // all-data reader a raw record is put together from its accel, mag and gyro parts. cb is
    // captured by value because the reader keeps calling it after start has returned.
    const Case cases[] = {
        {"async", [&](BNO055::RawDataCallback cb) {
             return device().startAsyncReading(
                 200, [cb](const BNO055::AllData& d) { cb(BNO055::RawSensorData{d.accel, d.mag, d.gyro}); });
         },
         [&] { device().stopAsyncReading(); }},
        {"raw async", [&](BNO055::RawDataCallback cb) { return device().startRawAsyncReading(200, cb); },
         [&] { device().stopRawAsyncReading(); }},
        {"interrupt-driven", [&](BNO055::RawDataCallback cb) { return device().startInterruptDrivenReading(17, cb); },
         [&] { device().stopInterruptDrivenReading(); }},
    };
    ScopedGpio gpio;
    ASSERT_TRUE(device().begin(OpMode::NDOF));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex m;
        std::vector<std::pair<Clock::time_point, bool>> got;  // time, zero frame
        ASSERT_TRUE(c.start([&](const BNO055::RawSensorData& d) {
            std::lock_guard lock(m);
            got.emplace_back(Clock::now(), d.accel.x == 0.0f && d.accel.z == 0.0f);
        }));
        std::atomic<bool> pulsing{true};
        std::thread pulser([&] {
            while (pulsing.load()) {
                sim::gpio().risingEdge(17);
                std::this_thread::sleep_for(5ms);
            }
        });
        std::this_thread::sleep_for(100ms);
        // The counter adds up over the cases, so each case compares with its own value from before
        // the reset. Exactly one more attempt is allowed: a reader that recovers repeatedly fails
        // as well as one that never does.
        const auto reconnects = device().getDiagnostics().reconnect_attempts;
        chip().powerCycleLoseConfig();
        const auto reset_at = Clock::now();
        // Back in NDOF within the check interval, the recovery and some slack.
        for (int i = 0; i < 400 && chip().mode() != 0x0C; ++i) std::this_thread::sleep_for(10ms);
        EXPECT_EQ(chip().mode(), 0x0C);
        // The poll above gives up after about 4 s, but the pass limit is 2 s: up to a second until
        // the next check, plus the recovery itself.
        EXPECT_LT(Clock::now() - reset_at, 2s);
        // At 200 Hz this lets roughly 60 more frames arrive, so the last entry in got is from
        // after the recovery. It also leaves time for a needless second recovery to show up in the
        // counter.
        std::this_thread::sleep_for(300ms);
        pulsing = false;
        pulser.join();
        c.stop();
        EXPECT_EQ(device().getDiagnostics().reconnect_attempts, reconnects + 1);
        EXPECT_TRUE(bus_->log().contains(LogLevel::Warning, "Chip is in mode 0x00 instead of 0x0C (reset by itself?)"));
        EXPECT_TRUE(bus_->log().contains(LogLevel::Info, "BNO055 reconnected successfully and state restored"));
        std::lock_guard lock(m);
        ASSERT_FALSE(got.empty());
        // The last readings are real ones again, and none of the chip's
        // zeros in CONFIG mode was handed over.
        EXPECT_FALSE(got.back().second);
        EXPECT_EQ(std::count_if(got.begin(), got.end(), [](const auto& g) { return g.second; }), 0);
        EXPECT_GT(got.back().first, reset_at);
        // The log checks above only ask whether a line is present, so lines left over from this
        // case would satisfy the next one.
        bus_->log().clear();
    }
}

TEST_P(ModeWatch, TheCheckIsCheapAndLeavesIntendedModesAlone) {
    // Counts the reads in the chip's log that begin at the mode register, adding one for each
    // match. A burst that starts at another register is not counted.
    auto oprModeReads = [&] {
        int n = 0;
        for (const auto& t : chip().log()) n += t.kind == sim::Transaction::Kind::Read && t.reg == reg::OPR_MODE;
        return n;
    };
    // No mode set by the device: a chip in CONFIG is left there.
    ASSERT_TRUE(device().startRawAsyncReading(200, {}));
    // Longer than the check interval of about a second, so a reader that checks without an
    // intended mode would have read the register by now.
    std::this_thread::sleep_for(1200ms);
    device().stopRawAsyncReading();
    EXPECT_EQ(device().getDiagnostics().reconnect_attempts, 0u);
    EXPECT_EQ(oprModeReads(), 0);

    // Running in NDOF: about one look a second, none per cycle.
    device().setMode(OpMode::NDOF);
    // Cleared after setMode(), so that accesses made by the mode change itself are not counted as
    // checks by the reader.
    chip().clearLog();
    ASSERT_TRUE(device().startRawAsyncReading(200, {}));
    std::this_thread::sleep_for(2500ms);
    device().stopRawAsyncReading();
    // 2.5 s at one look a second gives two or three, and the upper limit leaves one spare. A look
    // in each cycle would give about 500.
    EXPECT_GE(oprModeReads(), 2);
    EXPECT_LE(oprModeReads(), 4);
    EXPECT_EQ(device().getDiagnostics().reconnect_attempts, 0u);

    // Configuration changes pass through CONFIG and suspension keeps it: no
    // recovery for either.
    Deliveries d;
    ASSERT_TRUE(device().startRawAsyncReading(500, d.raw()));
    // i = 0 sets P1, i = 1 sets P0 and so on, so each call differs from the one before. With the
    // 500 Hz reader running alongside, a check that falls into such a change could find the chip
    // in CONFIG and take it for a reset.
    for (int i = 0; i < 30; ++i) device().setAxisRemap(i % 2 ? AxisMapConfig::P0 : AxisMapConfig::P1);
    device().enterSuspendMode();
    // Spans at least one check interval while the chip is suspended. A reader that recovered here
    // would add a reconnect attempt and could wake the chip; the register must still show suspend.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(chip().getRegister(0, reg::PWR_MODE), reg::PWR_MODE_SUSPEND);
    device().enterNormalMode();
    // Gives the check another interval after waking, when a wrong verdict delayed by the
    // suspension would still be counted.
    std::this_thread::sleep_for(1200ms);
    device().stopRawAsyncReading();
    EXPECT_EQ(device().getDiagnostics().reconnect_attempts, 0u);
    EXPECT_EQ(chip().mode(), 0x0C);
}

// Each ModeWatch test runs once for each bus kind; the i2c-dev runs are skipped when the shim is
// not preloaded.
INSTANTIATE_TEST_SUITE_P(Readers, ModeWatch, ::testing::Values(BusKind::Transport, BusKind::I2cDev), busName);

// A child made with fork() while the readers run must not use the inherited
// device: it fails at once instead of waiting for the parent's reader threads.
TEST(ReaderFork, InheritedDeviceWithRunningReadersFailsAtOnceInTheChild) {
    auto chip = makeChip();
    BNO055 device(std::make_unique<sim::SimTransport>(chip));
    // Lock-free, so the child can log whatever the parent's threads held.
    static std::atomic<int> inherited_lines{0};
    device.setLogger([](LogLevel level, std::string_view text) {
        if (level == LogLevel::Error && text.find("inherited through fork()") != std::string_view::npos)
            inherited_lines.fetch_add(1);
    });
    // Two readers at 5000 Hz make it likely that one of them holds a lock of the device at the
    // moment of the fork. fork() copies only the calling thread, so in the child nobody would ever
    // release that lock.
    ASSERT_TRUE(device.startRawAsyncReading(5000, {}));
    ASSERT_TRUE(device.startAsyncReading(5000, {}));
    std::this_thread::sleep_for(20ms);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports only through its exit status, because a failed gtest assertion in it would
    // not reach the parent. It leaves through _exit(), which runs no exit handlers or static
    // destructors copied from the parent.
    if (child == 0) {
        // One bit for each check: 1 a read gave a value, 2 getMode() did not throw an error naming
        // fork, 4 a start was accepted, 8 getDiagnostics() did not throw, 16 too few log lines, 32
        // the child's own device did not read. A status of 18, for example, means that bits 2 and
        // 16 failed.
        int failures = 0;
        // Drops whatever was counted before the fork. The child changes its own copy, so the
        // parent's counter is not affected.
        inherited_lines = 0;
        if (device.getAllDataNoexcept().has_value()) failures |= 1;
        try {
            (void)device.getMode();
            failures |= 2;
        } catch (const std::system_error& e) {
            if (std::string(e.what()).find("fork") == std::string::npos) failures |= 2;
        } catch (...) {
            failures |= 2;
        }
        if (device.startInterruptDrivenReading(3, {})) failures |= 4;
        // Returning at all is the check here: the reader threads do not exist in the child, so
        // waiting for them would never end.
        device.stopAsyncReading();
        try {
            (void)device.getDiagnostics();
            failures |= 8;
        } catch (const std::system_error&) {
        }
        // Five calls have been made on the inherited device by now, and at least four of them must
        // have logged the error.
        if (inherited_lines.load() < 4) failures |= 16;
        // A device of the child's own works.
        {
            BNO055 own(std::make_unique<sim::SimTransport>(makeChip()));
            own.setLogger([](LogLevel, std::string_view) {});
            if (!own.getAccelerometerNoexcept().has_value()) failures |= 32;
        }
        { BNO055 gone(std::move(device)); }  // destroyed in the child: returns
        ::_exit(failures);
    }
    int status = 0;
    pid_t done = 0;
    // waitpid() with WNOHANG returns 0 while the child is still running, so done stays 0 only if
    // all 1000 polls of 10 ms pass. In that case the child is killed and reaped, so a hang costs
    // about 10 s and leaves no process behind.
    for (int i = 0; i < 1000 && (done = ::waitpid(child, &status, WNOHANG)) == 0; ++i)
        std::this_thread::sleep_for(10ms);
    if (done == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the child hung on the inherited device";
    }
    // False if a signal ended the child, such as a crash or an abort; the exit status below would
    // then mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
    // The parent's device goes on.
    EXPECT_TRUE(device.getAccelerometerNoexcept().has_value());
    device.stopAsyncReading();
    device.stopRawAsyncReading();
}

// --- Auto-save -------------------------------------------------------------

class AutoSave : public Readers {
protected:
    // The process id and the test name keep parallel runs and the tests of this fixture out of
    // each other's directory. remove_all() clears leftovers of an earlier process that had the
    // same id.
    void SetUp() override {
        dir = fs::path(::testing::TempDir()) /
              ("velorin-autosave-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Counts announced attempts, not files written: the line is logged before the file is opened,
    // so a failing save counts too.
    std::size_t saves() { return bus.log().count(LogLevel::Info, "Sensor fully calibrated. Auto-saving calibration offsets..."); }

    // Auto-save work happens in the cycles of the all-data reader, so the tests run it for a while
    // at 100 Hz; 300 ms give about 30 cycles. A failed ASSERT_TRUE leaves only this helper, not
    // the test that called it.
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
    // 0xFC has its two lowest bits clear, so the status is not yet complete and nothing may be
    // saved. 0xFF further down has all bits set.
    chip().setCalibStat(0xFC);
    runFor(150ms);
    EXPECT_EQ(saves(), 0u);
    EXPECT_FALSE(fs::exists(file));

    chip().setCalibStat(0xFF);
    runFor(300ms);
    EXPECT_EQ(saves(), 1u);
    EXPECT_EQ(fs::file_size(file), 22u);

    // Switching off and on again with the same path does not arm a new save: about 15 more cycles
    // with full status leave the count at one.
    device().disableAutoCalibration();
    device().enableAutoCalibration(file.string());
    runFor(150ms);
    EXPECT_EQ(saves(), 1u);

    ASSERT_TRUE(device().begin(OpMode::NDOF));
    // Set again after begin(), so the second save does not depend on what begin() leaves in the
    // status register.
    chip().setCalibStat(0xFF);
    runFor(300ms);
    EXPECT_EQ(saves(), 2u);
}

// A save that cannot write its file fails before it takes the chip into
// CONFIG mode, logs once, and is tried again after pauses, not every cycle.
TEST_F(AutoSave, AFailingSaveLeavesTheChipInItsModeAndIsRetriedAfterAPause) {
    const fs::path missing = dir / "missing-dir";
    const fs::path file = missing / "auto.bin";
    device().setMode(OpMode::NDOF);
    device().enableAutoCalibration(file.string());
    chip().setCalibStat(0xFF);
    // Cleared after setMode(), whose own write to the mode register would otherwise fail the check
    // below.
    chip().clearLog();
    // About 50 cycles see a fully calibrated chip, yet one attempt and one error line are
    // expected, so the pause after a failure has to outlast this run.
    runFor(500ms);
    EXPECT_EQ(saves(), 1u);
    EXPECT_EQ(bus.log().count(LogLevel::Error, "Failed to open calibration file for writing: " + file.string()), 1u);
    EXPECT_EQ(bus.log().count(LogLevel::Warning,
                              "Auto-save failed; trying again in the background, at most once a minute."),
              1u);
    for (const auto& w : chip().writes()) EXPECT_NE(w.reg, reg::OPR_MODE) << "the chip left its mode";
    // The first cycle reads the status and fails to save. During the pause the reader does not
    // read the status at all, so the count stays at one.
    std::size_t status_reads = 0;
    for (const auto& t : chip().log()) status_reads += t.reg == reg::CALIB_STAT;
    EXPECT_EQ(status_reads, 1u);
    EXPECT_FALSE(bus.impl().auto_calibration.saved.load());

    // Once the file can be written, a retry saves it, without a new streak of lines.
    fs::create_directories(missing);
    ASSERT_TRUE(device().startAsyncReading(100, {}));
    // Polls the saved flag for about 3 s, which bounds how long the first pause may be. After that
    // the reader is stopped in either case, and the check below reports a retry that never came.
    for (int i = 0; i < 300 && !bus.impl().auto_calibration.saved.load(); ++i) std::this_thread::sleep_for(10ms);
    device().stopAsyncReading();
    EXPECT_TRUE(bus.impl().auto_calibration.saved.load());
    EXPECT_EQ(fs::file_size(file), 22u);
    EXPECT_TRUE(bus.log().contains(LogLevel::Info, "Successfully saved calibration to: " + file.string()));
    // Still one: the retry that succeeded logged its success but did not announce itself again,
    // and the failure line was not repeated either.
    EXPECT_EQ(saves(), 1u);
    EXPECT_EQ(bus.log().count(LogLevel::Error, "Failed to open calibration file for writing: " + file.string()), 1u);
}

TEST_F(AutoSave, ANewPathIsTriedAtOnce) {
    const fs::path bad = dir / "missing-dir" / "auto.bin";
    device().enableAutoCalibration(bad.string());
    chip().setCalibStat(0xFF);
    runFor(100ms);
    EXPECT_EQ(saves(), 1u);
    const fs::path good = dir / "auto.bin";
    // A different path ends the pause left by the failed save. The next run lasts only 100 ms,
    // well below that pause, so the second attempt can only come from the change of path. It is
    // also announced anew, which brings the count to two.
    device().enableAutoCalibration(good.string());
    runFor(100ms);
    EXPECT_EQ(saves(), 2u);
    EXPECT_TRUE(bus.impl().auto_calibration.saved.load());
    EXPECT_EQ(fs::file_size(good), 22u);
}

// The auto-save runs on the reader's thread: a FIFO nobody reads must not
// hold it, or the reader's stop would never return.
TEST_F(AutoSave, AFifoWithNoReaderNeitherHoldsTheReaderNorItsStop) {
    const fs::path fifo = dir / "auto.fifo";
    // Opening a FIFO for writing normally blocks until some process opens it for reading. Here
    // nobody does, so a plain blocking open would hold the reader's thread for good.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    device().enableAutoCalibration(fifo.string());
    chip().setCalibStat(0xFF);
    Deliveries d;
    ASSERT_TRUE(device().startAsyncReading(100, d.allData()));
    // Ten deliveries show that the worker kept cycling after its attempt to save into the FIFO.
    EXPECT_TRUE(d.waitFor(10));
    std::atomic<bool> stopped{false};
    // The stop runs on a thread of its own so that a hanging one can be noticed: the main thread
    // polls the flag for about 5 s.
    std::thread stopper([&] {
        device().stopAsyncReading();
        stopped = true;
    });
    for (int i = 0; i < 500 && !stopped; ++i) std::this_thread::sleep_for(10ms);
    if (!stopped) {
        ADD_FAILURE() << "the reader is held by the FIFO";
        // Opening the FIFO for reading and writing gives it a reader, so a blocked open for
        // writing can return, the worker can end and the stop with it. Without this the join below
        // would hang in the failing case.
        const int unblock = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
        stopper.join();
        ::close(unblock);
    } else {
        stopper.join();
    }
    EXPECT_TRUE(bus.log().contains(LogLevel::Error, "Failed to open calibration file for writing: " + fifo.string() +
                                                        " (a FIFO that no process is reading)"));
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
    // sim::gpio() is shared by the whole process, so lines, edges and recorded writes from earlier
    // tests are cleared first. Several tests here compare the complete list of writes.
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
    // From here on the chip's log must stay empty while no edge comes, which shows that the reader
    // waits for the line and does not poll the chip.
    chip().clearLog();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(d.count(), 0u);
    EXPECT_TRUE(chip().log().empty());
    // Waits for each delivery before raising the next edge, so two edges cannot merge into one
    // wake-up. That makes the exact count of three below valid.
    for (int i = 1; i <= 3; ++i) {
        sim::gpio().risingEdge(17);
        ASSERT_TRUE(d.waitFor(static_cast<std::size_t>(i), 2s));
    }
    const auto t0 = Clock::now();
    device().stopInterruptDrivenReading();
    // The worker is waiting for an edge that will not come, so the stop has to get it out of that
    // wait within a bounded time.
    EXPECT_LT(Clock::now() - t0, 400ms);
    EXPECT_EQ(d.count(), 3u);
    EXPECT_FALSE(sim::gpio().isExported(17));
    EXPECT_EQ(sim::gpio().openValueFiles(17), 0);
    // Compared as a whole, so the order counts: the line is exported before its direction and edge
    // are written, and is given back as the last step.
    const std::vector<sim::GpioWrite> expected = {
        {"/sys/class/gpio/export", "17"},
        {"/sys/class/gpio/gpio17/direction", "in"},
        {"/sys/class/gpio/gpio17/edge", "rising"},
        {"/sys/class/gpio/unexport", "17"},
    };
    EXPECT_EQ(sim::gpio().writes(), expected);
    EXPECT_TRUE(bus.log().contains(LogLevel::Info, "Hardware interrupt waiting thread stopped."));
}

TEST_F(InterruptReader, LineThatCannotBeSetUpFailsTheStart) {
    // The two pins fail in different ways: the value file of 200 does not exist, and -5 is turned
    // down as a line number.
    for (int pin : {200, -5}) {
        SCOPED_TRACE(pin);
        // Both rounds share one log, so the first round's lines must not satisfy the second
        // round's checks.
        bus.log().clear();
        EXPECT_FALSE(device().startInterruptDrivenReading(pin, {}));
        // Not running, no worker left behind.
        EXPECT_FALSE(bus.impl().readers.interrupt.running.load());
        EXPECT_FALSE(bus.impl().readers.interrupt.thread.joinable());
        EXPECT_TRUE(bus.log().contains(
            LogLevel::Error,
            pin < 0 ? "Failed to open GPIO value sysfs file for interrupt monitoring: GPIO line -5 is no line number "
                      "(0 or above)"
                    : "Failed to open GPIO value sysfs file for interrupt monitoring: GPIO line 200 "
                      "(/sys/class/gpio/gpio200/value: No such file or directory)"));
        EXPECT_FALSE(bus.log().contains(LogLevel::Info, "Hardware interrupt waiting thread stopped."));
    }
    // The export is attempted with the minus sign; nothing is unexported.
    const auto writes = sim::gpio().writes();
    EXPECT_NE(std::find(writes.begin(), writes.end(), sim::GpioWrite{"/sys/class/gpio/export", "-5"}), writes.end());
    for (const auto& w : writes) EXPECT_NE(w.path, "/sys/class/gpio/unexport");
    // The set-up ran to its end before start returned; a stop has nothing to do.
    device().stopInterruptDrivenReading();
    // A later start runs a fresh worker.
    Deliveries d;
    ASSERT_TRUE(device().startInterruptDrivenReading(5, d.raw()));
    // The value file is open by the time start returns.
    EXPECT_EQ(sim::gpio().openValueFiles(5), 1);
    sim::gpio().risingEdge(5);
    EXPECT_TRUE(d.waitFor(1, 2s));
    device().stopInterruptDrivenReading();
}

TEST_F(InterruptReader, LineExportedByAnotherProgramStaysExported) {
    // Another program exported line 22 before the reader started.
    {
        const int fd = ::open("/sys/class/gpio/export", O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "22", 2), 2);
        ::close(fd);
    }
    Deliveries d;
    ASSERT_TRUE(device().startInterruptDrivenReading(22, d.raw()));
    // Raised straight after the start, with no wait. start returns only when the value file is
    // open, so this edge is not lost.
    sim::gpio().risingEdge(22);
    EXPECT_TRUE(d.waitFor(1, 2s));
    device().stopInterruptDrivenReading();
    EXPECT_TRUE(sim::gpio().isExported(22));
    for (const auto& w : sim::gpio().writes()) EXPECT_NE(w.path, "/sys/class/gpio/unexport");
    // A line the reader exported itself is unexported at its stop
    // (ReadsOnlyAfterRisingEdges).
}

TEST_F(InterruptReader, OpenedTransportRunsTheMockLoop) {
    ASSERT_TRUE(device().getAccelerometerNoexcept().has_value());  // opens the transport
    Deliveries d;
    ASSERT_TRUE(device().startInterruptDrivenReading(17, d.raw()));
    ASSERT_TRUE(d.waitFor(10, 2s));
    device().stopInterruptDrivenReading();
    const auto t = d.times();
    // Ten deliveries have nine gaps, so 80 ms means close to 9 ms each on average. This shows that
    // the mock loop is paced and does not run back to back.
    EXPECT_GE(t[9] - t[0], 80ms);
    EXPECT_TRUE(sim::gpio().writes().empty());
    EXPECT_TRUE(bus.log().contains(LogLevel::Info, "Mock hardware interrupt thread stopped."));
}

TEST_F(InterruptReader, UnopenedTransportTakesTheGpioPath) {
    // Nothing has been read from the device before this start, so its transport is still closed.
    // That is what selects the GPIO path over the mock loop.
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
        // Reports before the inner transport is closed, on whichever thread closes the bus.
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
    // Declared before the device because its destructor still calls the logger and the close
    // callback, and both use these two.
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
        // Opens the transport, so the interrupt-driven reader takes its mock loop. The mock loop's
        // stop line is the one looked for below.
        ASSERT_TRUE(device.getAccelerometerNoexcept().has_value());
        ASSERT_TRUE(device.startAsyncReading(100, {}));
        ASSERT_TRUE(device.startRawAsyncReading(100, {}));
        ASSERT_TRUE(device.startInterruptDrivenReading(3, {}));
        std::this_thread::sleep_for(50ms);
    }
    // Gives the first position of a line, or order.size() if it is missing. closed is checked
    // against the size first, and each line must then come before the next, so the chain also
    // proves that none of them is missing.
    auto pos = [&](const std::string& s) { return std::find(order.begin(), order.end(), s) - order.begin(); };
    const auto closed = pos("transport closed");
    ASSERT_LT(closed, static_cast<long>(order.size()));
    EXPECT_LT(pos("Background async reading thread stopped."), pos("Background raw async reading thread stopped."));
    EXPECT_LT(pos("Background raw async reading thread stopped."), pos("Mock hardware interrupt thread stopped."));
    EXPECT_LT(pos("Mock hardware interrupt thread stopped."), closed);
}

TEST(ReaderLifetime, MovingTheDeviceWhileReadersRunKeepsThemWorking) {
    auto chip = makeChip();
    // Declared before the devices, so they still exist if a device is destroyed with its readers
    // running.
    Deliveries all, raw;
    BNO055 original(std::make_unique<sim::SimTransport>(chip));
    original.setLogger([](LogLevel, std::string_view) {});
    ASSERT_TRUE(original.startAsyncReading(200, all.allData()));
    ASSERT_TRUE(original.startRawAsyncReading(300, raw.raw()));
    // The workers keep running across the move, so they must not depend on the address of
    // original, which gives up its state here.
    BNO055 moved(std::move(original));
    const std::size_t before = all.count();
    EXPECT_TRUE(all.waitFor(before + 5));
    BNO055 assigned(std::make_unique<sim::SimTransport>(makeChip()));
    // Replaces a device that has its own chip, while the readers of the moved one go on. Counting
    // from after the assignment makes sure that the five deliveries are new.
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
    // With the chip gone, reads fail outright instead of returning zeros, which drives the device
    // into its recovery.
    chip->setPresent(false);
    // Needs its own thread, because the foreground read below is busy with the recovery and can
    // succeed only once the chip answers again. After about 2 s without the log line the chip
    // comes back anyway, so the test cannot hang here.
    std::thread revive([&] {
        for (int i = 0; i < 2000 && !log.contains(LogLevel::Warning, "Attempting to reconnect I2C and reinitialize BNO055...");
             ++i)
            std::this_thread::sleep_for(1ms);
        chip->setPresent(true);
    });
    // The read that ran into the outage must itself return a value once the recovery is done.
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
    // At 0.05 Hz the reader is in a 20 s wait when the program exits. The 10 s limit leaves room
    // for starting the child and its 200 ms sleep, yet is well below the time an exit that sat out
    // the wait would take.
    EXPECT_LT(Clock::now() - started, 10s);
}

}  // namespace
}  // namespace velorin::test
