// Background readers: the two polling readers, and the starts and stops of
// all three (the interrupt-driven reader's worker is interrupt_reader.cpp).
// Workers are bound to the Impl, never to the handle, so moving a BNO055
// while its readers run is safe.
#include "impl.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <sys/prctl.h>

namespace velorin {

namespace {
using Clock = std::chrono::steady_clock;

// Pacing waits end early when a stop clears the running flag. Never
// destroyed: a program that ends with a reader still running (a leaked
// device) must not have its exit wait for, or pull the condition variable
// from under, a worker that is waiting on it.
struct WakeSignal {
    std::mutex mutex;
    std::condition_variable cv;
};

WakeSignal& wakeSignal() {
    static auto* signal = new WakeSignal();
    return *signal;
}

void clearAndWake(std::atomic<bool>& running) {
    WakeSignal& wake = wakeSignal();
    {
        std::lock_guard lock(wake.mutex);
        running.store(false);
    }
    wake.cv.notify_all();
}

inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

// The wait between two cycles of a polling reader. A sleep ends some tens to
// hundreds of microseconds after the time asked for (the kernel's wake-up
// latency), and every cycle would be late by that much: at 1 kHz about a
// tenth of the rate. So the sleep ends a learned margin early and the last
// stretch up to the deadline is spun. The margin is a streaming quantile of
// this thread's wake-up latency: after a wake-up later than the margin it
// grows by `up_` steps, after an earlier one it shrinks by one, so it settles
// where a fraction 1 / (up_ + 1) of the wake-ups are late. up_ grows with
// the period: the median below 1 ms, the 67th percentile at 1 ms, the 90th
// from 4.5 ms on. Longer sleeps wake up later and less evenly, and each
// microsecond spun is a smaller share of a longer period. The margin is
// bounded by a quarter of the period and by kMaxMargin and never moves the
// deadline itself: a cycle never starts before it.
class PacingWait {
public:
    explicit PacingWait(std::chrono::nanoseconds period) noexcept
        : cap_(std::min<std::chrono::nanoseconds>(period / 4, kMaxMargin)),
          up_(std::clamp<std::int64_t>(period / std::chrono::microseconds(500), 1, 9)) {}

    void until(Clock::time_point deadline, const std::atomic<bool>& running) {
        const auto sleep_end = deadline - std::min(margin_, cap_);
        if (Clock::now() < sleep_end) {
            waitWhileRunning(sleep_end, running);
            if (!running.load()) return;
            learn(Clock::now() - sleep_end);
        }
        while (Clock::now() < deadline && running.load(std::memory_order_relaxed)) cpuRelax();
    }

private:
    static constexpr std::chrono::nanoseconds kMaxMargin = std::chrono::microseconds(500);
    static constexpr std::chrono::nanoseconds kInitialMargin = std::chrono::microseconds(50);
    static constexpr std::chrono::nanoseconds kStep = std::chrono::microseconds(1);

    void learn(Clock::duration latency) noexcept {
        if (latency > margin_)
            margin_ = std::min(margin_ + up_ * kStep, kMaxMargin);
        else
            margin_ = std::max(margin_ - kStep, std::chrono::nanoseconds::zero());
    }

    std::chrono::nanoseconds cap_;
    std::int64_t up_;
    std::chrono::nanoseconds margin_ = kInitialMargin;
};

bool implausible(const BNO055::Impl& d, const BNO055::AllData& data) noexcept {
    return implausibleFrame(d.config.mode.load(), data);
}
bool implausible(const BNO055::Impl& d, const BNO055::RawSensorData& data) noexcept {
    return implausibleFrame(d.config.mode.load(), data);
}

template <typename Callback, typename Read, typename AfterRead>
void pollingLoop(BNO055::Impl& d, std::atomic<bool>& running, double rate_hz, Callback& callback, Read read,
                 const char* failed_line, AfterRead after_read) {
    const auto period = readerPeriod(rate_hz);
    PacingWait wait(period);
    // Failed reads in a row: a chip that is gone fails every cycle, and the
    // line is logged once for the streak, with its length once reads succeed.
    unsigned long failures_in_a_row = 0;
    while (running.load()) {
        const auto t0 = Clock::now();
        // A frame is the chip's sample only when the outputs were valid from
        // before the read to after it (no configuration change of the device
        // in between) and it is plausible; an all-zero frame is what the chip
        // shows in CONFIG mode, also after a reset by itself, and makes the
        // health watch look at once.
        const auto ticket = d.outputs.ticket();
        auto reading = ticket ? read() : decltype(read()){};
        const bool failed = ticket && !reading;
        bool suspicious = failed;
        if (reading && !d.outputs.stillGood(*ticket)) reading.reset();
        if (reading && d.config.mode.load() != OpMode::Config && implausible(d, *reading)) {
            suspicious = true;
            reading.reset();
        }
        if (!d.watchHealth(suspicious)) reading.reset();
        if (ticket && !failed && failures_in_a_row > 0) {
            if (failures_in_a_row > 1) {
                d.log(LogLevel::Warning, std::string(failed_line) + " " + std::to_string(failures_in_a_row) +
                                             " times in a row; reading again");
            }
            failures_in_a_row = 0;
        }
        if (reading) {
            if (callback && running.load()) callback(*reading);
        } else if (failed && failures_in_a_row++ == 0) {
            d.log(LogLevel::Warning, failed_line);
        }
        after_read();
        if (period > std::chrono::nanoseconds::zero() && running.load() && Clock::now() - t0 < period)
            wait.until(t0 + period, running);
    }
}

// The device and the reader (its running flag) whose worker runs on this
// thread, if any.
thread_local const BNO055::Impl* t_reader_of = nullptr;
thread_local const std::atomic<bool>* t_reader_flag = nullptr;

bool onReaderThread(const BNO055::Impl& d) noexcept { return t_reader_of == &d; }

bool onWorkerOf(const BNO055::Impl& d, const ReaderThread& r) noexcept {
    return t_reader_of == &d && t_reader_flag == &r.running;
}

// Joins the reader's worker, if it has one, with the readers' mutex released for the
// join; another start or stop of the reader waits until it is over. A stop
// tells the worker to end first, also one that another thread started while
// this one waited; for a start, a worker that is running is left alone.
// Called and returns with the lock held.
enum class Join { Stop, BeforeStart };

void joinWorker(BNO055::Impl& d, ReaderThread& r, std::unique_lock<std::mutex>& lock, Join why) {
    d.readers.joined.wait(lock, [&] { return !r.joining; });
    if (why == Join::Stop) {
        if (r.running.load()) clearAndWake(r.running);
    } else if (r.running.load()) {
        return;
    }
    if (!r.thread.joinable()) return;
    std::thread worker = std::move(r.thread);
    r.joining = true;
    lock.unlock();
    worker.join();
    lock.lock();
    r.joining = false;
    d.readers.joined.notify_all();
}

// A stop asked for by a caller. From a callback of one of the device's own
// readers it only tells the worker to end: two callbacks stopping each
// other's readers would otherwise each wait for the other for ever, and a
// reader stopping itself would wait for its own thread. Any other thread
// joins the worker whenever there is one, also when such a request already
// cleared the running flag, so that no callback of the reader runs once the
// stop has returned.
void requestStop(BNO055::Impl& d, ReaderThread& r) {
    if (onReaderThread(d)) {
        clearAndWake(r.running);
        return;
    }
    std::unique_lock lock(d.readers.mutex);
    joinWorker(d, r, lock, Join::Stop);
}

// Used where nothing may throw (destruction): a lock that cannot be taken
// leaves nothing to join safely, so the worker is only told to end.
void stopAndJoin(BNO055::Impl& d, ReaderThread& r) noexcept {
    try {
        std::unique_lock lock(d.readers.mutex);
        joinWorker(d, r, lock, Join::Stop);
    } catch (...) {
        clearAndWake(r.running);
    }
}

}  // namespace

void waitWhileRunning(Clock::time_point deadline, const std::atomic<bool>& running) {
    WakeSignal& wake = wakeSignal();
    std::unique_lock lock(wake.mutex);
    wake.cv.wait_until(lock, deadline, [&] { return !running.load(); });
}

std::chrono::nanoseconds readerPeriod(double rate_hz) noexcept {
    const double us = 1'000'000.0 / rate_hz;
    if (!(us >= 1.0) || !std::isfinite(us)) return std::chrono::nanoseconds::zero();
    // Clamp far below where the nanosecond count would overflow (~292 years).
    constexpr double kMaxUs = 9.0e15;
    return std::chrono::microseconds(static_cast<std::int64_t>(us < kMaxUs ? us : kMaxUs));
}

void BNO055::Impl::allDataWorker() {
    log(LogLevel::Info, "Starting background async reading thread...");
    auto& r = readers.all_data;
    pollingLoop(*this, r.running, r.rate_hz, r.callback, [this] { return readAllData(); },
                "Async burst read failed", [this] { autoSaveCheck(); });
    log(LogLevel::Info, "Background async reading thread stopped.");
}

void BNO055::Impl::rawWorker() {
    log(LogLevel::Info, "Starting background raw async reading thread...");
    auto& r = readers.raw;
    pollingLoop(*this, r.running, r.rate_hz, r.callback,
                [this] { return readRawSensorData(); }, "Raw burst async read failed", [] {});
    log(LogLevel::Info, "Background raw async reading thread stopped.");
}

void BNO055::Impl::stopReaders() noexcept {
    stopAndJoin(*this, readers.all_data);
    stopAndJoin(*this, readers.raw);
    stopAndJoin(*this, readers.interrupt);
}

namespace {
// Starts a reader: refused while it runs; a worker that already ended (or was
// told to end from a callback) is joined first. setup stores the rate and
// callback; launch starts the worker thread and may wait for it to report
// that it can run (false: the worker has ended and is joined here).
template <typename Setup, typename Worker>
bool startReader(BNO055::Impl& d, ReaderThread& r, Setup setup, Worker worker) {
    if (d.inheritedWithReaders()) {
        d.logInheritedUse();
        return false;
    }
    // A reader restarted from its own callback cannot wait for its own
    // thread, which ends right after the callback.
    if (onWorkerOf(d, r)) return false;
    std::unique_lock lock(d.readers.mutex);
    if (r.running.load()) return false;
    joinWorker(d, r, lock, Join::BeforeStart);
    if (r.running.load()) return false;
    setup();
    auto ready = std::make_shared<std::promise<bool>>();
    std::future<bool> ready_result = ready->get_future();
    r.running.store(true);
    const std::atomic<bool>* flag = &r.running;
    try {
        r.thread = std::thread([worker, ready, flag, &d] {
            t_reader_of = &d;
            t_reader_flag = flag;
            // The kernel's default 50 us timer slack would be added to every
            // pacing wait; readers at 1 kHz need their wake-ups on time.
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            worker(*ready);
        });
    } catch (...) {
        r.running.store(false);
        throw;
    }
    if (ready_result.get()) return true;
    // The worker could not run and has ended by itself.
    joinWorker(d, r, lock, Join::BeforeStart);
    return false;
}

void stopReader(BNO055::Impl& d, ReaderThread& r) {
    if (d.inheritedWithReaders()) {
        d.logInheritedUse();
        return;
    }
    requestStop(d, r);
}
}  // namespace

bool BNO055::startAsyncReading(double rate_hz, AllDataCallback callback) {
    Impl& d = *impl_;
    return startReader(
        d, d.readers.all_data,
        [&] {
            d.readers.all_data.rate_hz = rate_hz;
            d.readers.all_data.callback = std::move(callback);
        },
        [&d](std::promise<bool>& ready) {
            ready.set_value(true);
            d.allDataWorker();
        });
}

void BNO055::stopAsyncReading() { stopReader(*impl_, impl_->readers.all_data); }

bool BNO055::startRawAsyncReading(double rate_hz, RawDataCallback callback) {
    Impl& d = *impl_;
    return startReader(
        d, d.readers.raw,
        [&] {
            d.readers.raw.rate_hz = rate_hz;
            d.readers.raw.callback = std::move(callback);
        },
        [&d](std::promise<bool>& ready) {
            ready.set_value(true);
            d.rawWorker();
        });
}

void BNO055::stopRawAsyncReading() { stopReader(*impl_, impl_->readers.raw); }

bool BNO055::startInterruptDrivenReading(int gpio_pin, RawDataCallback callback) {
    Impl& d = *impl_;
    return startReader(
        d, d.readers.interrupt,
        [&] {
            d.readers.interrupt.gpio_pin = gpio_pin;
            d.readers.interrupt.gpio_chip.clear();
            d.readers.interrupt.callback = std::move(callback);
            d.readers.interrupt.event_callback = nullptr;
        },
        [&d](std::promise<bool>& ready) { d.interruptWorker(ready); });
}

namespace {
// "gpiochip0" or a path; the device node of a GPIO character device.
std::string chipPath(std::string_view chip) {
    if (chip.find('/') != std::string_view::npos) return std::string(chip);
    return "/dev/" + std::string(chip);
}

// An empty chip name names no device (it would name /dev itself).
bool refusedChipName(const BNO055::Impl& d, std::string_view chip) {
    if (!chip.empty()) return false;
    d.log(LogLevel::Error, "No GPIO chip named for interrupt monitoring: name one such as gpiochip0 or /dev/gpiochip0");
    return true;
}
}  // namespace

bool BNO055::startInterruptDrivenReading(std::string_view gpio_chip, unsigned line, RawDataCallback callback) {
    Impl& d = *impl_;
    if (refusedChipName(d, gpio_chip)) return false;
    return startReader(
        d, d.readers.interrupt,
        [&] {
            d.readers.interrupt.gpio_pin = static_cast<int>(line);
            d.readers.interrupt.gpio_line = line;
            d.readers.interrupt.gpio_chip = chipPath(gpio_chip);
            d.readers.interrupt.callback = std::move(callback);
            d.readers.interrupt.event_callback = nullptr;
        },
        [&d](std::promise<bool>& ready) { d.interruptWorker(ready); });
}

bool BNO055::startInterruptEventReading(std::string_view gpio_chip, unsigned line, InterruptEventCallback callback) {
    Impl& d = *impl_;
    if (refusedChipName(d, gpio_chip)) return false;
    if (!callback) callback = [](const InterruptEvent&) {};
    return startReader(
        d, d.readers.interrupt,
        [&] {
            d.readers.interrupt.gpio_pin = static_cast<int>(line);
            d.readers.interrupt.gpio_line = line;
            d.readers.interrupt.gpio_chip = chipPath(gpio_chip);
            d.readers.interrupt.callback = nullptr;
            d.readers.interrupt.event_callback = std::move(callback);
        },
        [&d](std::promise<bool>& ready) { d.interruptWorker(ready); });
}

bool BNO055::startInterruptEventReading(int gpio_pin, InterruptEventCallback callback) {
    Impl& d = *impl_;
    // An empty callback would make this the plain form: keep the event form.
    if (!callback) callback = [](const InterruptEvent&) {};
    return startReader(
        d, d.readers.interrupt,
        [&] {
            d.readers.interrupt.gpio_pin = gpio_pin;
            d.readers.interrupt.gpio_chip.clear();
            d.readers.interrupt.callback = nullptr;
            d.readers.interrupt.event_callback = std::move(callback);
        },
        [&d](std::promise<bool>& ready) { d.interruptWorker(ready); });
}

// Also joins a worker that ended by itself.
void BNO055::stopInterruptDrivenReading() { stopReader(*impl_, impl_->readers.interrupt); }

}  // namespace velorin
