// Background readers: two polling readers and the interrupt-driven reader.
// Workers are bound to the Impl, never to the handle, so moving a BNO055
// while its readers run is safe.
#include "impl.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <unistd.h>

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

void waitUntil(Clock::time_point deadline, const std::atomic<bool>& running) {
    WakeSignal& wake = wakeSignal();
    std::unique_lock lock(wake.mutex);
    wake.cv.wait_until(lock, deadline, [&] { return !running.load(); });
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
            waitUntil(sleep_end, running);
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

template <typename Callback, typename Read, typename AfterRead>
void pollingLoop(BNO055::Impl& d, std::atomic<bool>& running, double rate_hz, Callback& callback, Read read,
                 const char* failed_line, AfterRead after_read) {
    const auto period = readerPeriod(rate_hz);
    PacingWait wait(period);
    while (running.load()) {
        const auto t0 = Clock::now();
        if (auto reading = read()) {
            if (callback && running.load()) callback(*reading);
        } else {
            d.log(LogLevel::Warning, failed_line);
        }
        after_read();
        if (period > std::chrono::nanoseconds::zero() && running.load() && Clock::now() - t0 < period)
            wait.until(t0 + period, running);
    }
}

bool writeSysfs(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    [[maybe_unused]] const ssize_t n = ::write(fd, text.data(), text.size());
    ::close(fd);
    return true;
}

// The device whose reader runs on this thread, if any.
thread_local const BNO055::Impl* t_reader_of = nullptr;

template <typename Fn>
bool startWorker(const BNO055::Impl& d, std::thread& thread, std::atomic<bool>& running, Fn fn) {
    running.store(true);
    try {
        thread = std::thread([fn, &d] {
            t_reader_of = &d;
            // The kernel's default 50 us timer slack would be added to every
            // pacing wait; readers at 1 kHz need their wake-ups on time.
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            fn();
        });
    } catch (...) {
        running.store(false);
        throw;
    }
    return true;
}

void stopWorker(std::thread& thread, std::atomic<bool>& running) {
    clearAndWake(running);
    if (thread.joinable()) thread.join();
}

// A stop asked for by a caller. From a callback of one of the device's own
// readers it only tells the worker to end: two callbacks stopping each
// other's readers would otherwise each wait for the other for ever, and a
// reader stopping itself would wait for its own thread. The worker is joined
// by the next start, stop or the device's destruction.
void requestStop(const BNO055::Impl& d, std::thread& thread, std::atomic<bool>& running) {
    if (t_reader_of == &d) {
        clearAndWake(running);
        return;
    }
    stopWorker(thread, running);
}
}  // namespace

std::chrono::nanoseconds readerPeriod(double rate_hz) noexcept {
    const double us = 1'000'000.0 / rate_hz;
    if (!(us >= 1.0) || !std::isfinite(us)) return std::chrono::nanoseconds::zero();
    // Clamp far below where the nanosecond count would overflow (~292 years).
    constexpr double kMaxUs = 9.0e15;
    return std::chrono::microseconds(static_cast<std::int64_t>(us < kMaxUs ? us : kMaxUs));
}

void BNO055::Impl::asyncWorker() {
    log(LogLevel::Info, "Starting background async reading thread...");
    pollingLoop(*this, async_running, async_rate_hz, async_callback, [this] { return readAllData(); },
                "Async burst read failed", [this] { autoSaveCheck(); });
    log(LogLevel::Info, "Background async reading thread stopped.");
}

void BNO055::Impl::rawAsyncWorker() {
    log(LogLevel::Info, "Starting background raw async reading thread...");
    pollingLoop(*this, raw_async_running, raw_async_rate_hz, raw_async_callback,
                [this] { return readRawSensorData(); }, "Raw burst async read failed", [] {});
    log(LogLevel::Info, "Background raw async reading thread stopped.");
}

void BNO055::Impl::irqWorker() {
    log(LogLevel::Info, "Starting background hardware interrupt (IRQ) waiting thread...");
    bool mock;
    {
        std::lock_guard lock(bus_mutex);
        mock = fd == kTransportMarker && transport != nullptr;
    }
    auto deliver = [this] {
        auto reading = readRawSensorData();
        if (reading && irq_callback && irq_running.load()) irq_callback(*reading);
    };

    if (mock) {
        while (irq_running.load()) {
            waitUntil(Clock::now() + timing::kMockInterruptInterval, irq_running);
            if (!irq_running.load()) break;
            deliver();
        }
        log(LogLevel::Info, "Mock hardware interrupt thread stopped.");
        return;
    }

    const std::string pin = std::to_string(irq_gpio_pin);
    const std::string base = "/sys/class/gpio/gpio" + pin;
    if (writeSysfs("/sys/class/gpio/export", pin)) sleepFor(timing::kGpioExportSettle);
    writeSysfs(base + "/direction", "in");
    writeSysfs(base + "/edge", "rising");
    const int value_fd = ::open((base + "/value").c_str(), O_RDONLY);
    if (value_fd < 0) {
        log(LogLevel::Error, "Failed to open GPIO value sysfs file for interrupt monitoring");
        irq_running.store(false);
        return;
    }
    char byte = 0;
    // Take in the current state so that the first wait is for a new edge.
    [[maybe_unused]] ssize_t n = ::read(value_fd, &byte, 1);
    while (irq_running.load()) {
        pollfd pfd{value_fd, POLLPRI | POLLERR, 0};
        const int ready = ::poll(&pfd, 1, timing::kGpioPollTimeoutMs);
        if (ready <= 0 || (pfd.revents & POLLPRI) == 0) continue;
        ::lseek(value_fd, 0, SEEK_SET);
        n = ::read(value_fd, &byte, 1);
        deliver();
    }
    ::close(value_fd);
    writeSysfs("/sys/class/gpio/unexport", pin);
    log(LogLevel::Info, "Hardware interrupt waiting thread stopped.");
}

void BNO055::Impl::stopReaders() noexcept {
    stopWorker(async_thread, async_running);
    stopWorker(raw_async_thread, raw_async_running);
    stopWorker(irq_thread, irq_running);
}

namespace {
// A start is refused while the reader runs; a worker that already ended is
// joined before the new one is stored in its place.
template <typename Setup, typename Worker>
bool startReader(const BNO055::Impl& d, std::thread& thread, std::atomic<bool>& running, Setup setup,
                 Worker worker) {
    if (running.load()) return false;
    if (thread.joinable()) {
        // A reader restarted from its own callback after stopping itself
        // cannot wait for its own thread; it ends right after the callback.
        if (thread.get_id() == std::this_thread::get_id()) return false;
        thread.join();
    }
    setup();
    return startWorker(d, thread, running, worker);
}
}  // namespace

bool BNO055::startAsyncReading(double rate_hz, AllDataCallback callback) {
    Impl& d = *impl_;
    return startReader(
        d, d.async_thread, d.async_running,
        [&] {
            d.async_rate_hz = rate_hz;
            d.async_callback = std::move(callback);
        },
        [&d] { d.asyncWorker(); });
}

void BNO055::stopAsyncReading() {
    if (impl_->async_running.load()) requestStop(*impl_, impl_->async_thread, impl_->async_running);
}

bool BNO055::startRawAsyncReading(double rate_hz, RawDataCallback callback) {
    Impl& d = *impl_;
    return startReader(
        d, d.raw_async_thread, d.raw_async_running,
        [&] {
            d.raw_async_rate_hz = rate_hz;
            d.raw_async_callback = std::move(callback);
        },
        [&d] { d.rawAsyncWorker(); });
}

void BNO055::stopRawAsyncReading() {
    if (impl_->raw_async_running.load()) requestStop(*impl_, impl_->raw_async_thread, impl_->raw_async_running);
}

bool BNO055::startInterruptDrivenReading(int gpio_pin, RawDataCallback callback) {
    Impl& d = *impl_;
    return startReader(
        d, d.irq_thread, d.irq_running,
        [&] {
            d.irq_gpio_pin = gpio_pin;
            d.irq_callback = std::move(callback);
        },
        [&d] { d.irqWorker(); });
}

// Also joins a worker that ended by itself.
void BNO055::stopInterruptDrivenReading() { requestStop(*impl_, impl_->irq_thread, impl_->irq_running); }

}  // namespace velorin
