// Reader pacing benchmark: runs the polling reader against the in-process
// virtual chip at several rates and reports the achieved rate, how far each
// period strays from the requested one, the CPU time per delivered reading and
// the heap allocations per cycle.
//
//   velorin_bench_readers [seconds-per-rate]   (default 2)
#include "driver/bno055.hpp"
#include "sim/chip.hpp"
#include "sim/sim_transport.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {
// Atomic because the main thread and the reader's thread both allocate; relaxed order is enough
// for a plain count.
std::atomic<std::uint64_t> g_allocations{0};
}

// Replaces the global allocator for the whole program. The default operator new[] forwards here,
// so array allocations are counted too.
void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure, so an empty request asks for one
    // byte.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of all threads in the process, so the work of the in-process virtual chip is part of
// the figure.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Result {
    double requested;
    double achieved;
    double mean_dev_us;
    double p99_dev_us;
    double cpu_us_per_reading;
    double allocations_per_reading;
};

// Measures one rate on a fresh chip and driver. The rate must be above zero, since the expected
// period is 1e6 / rate.
Result run(double rate, double seconds) {
    auto chip = std::make_shared<velorin::sim::Chip>();
    velorin::BNO055 imu(std::make_unique<velorin::sim::SimTransport>(chip));
    imu.setLogger([](velorin::LogLevel, std::string_view) {});
    imu.getAccelerometerNoexcept();  // open the bus before timing

    std::vector<Clock::time_point> times;
    // Reserved up front so that push_back never reallocates and adds to the allocation count: 1000
    // Hz for 2 s gives 2000 * 1.2 + 16 = 2416 slots.
    times.reserve(static_cast<std::size_t>(rate * seconds * 1.2) + 16);
    std::mutex m;
    std::uint64_t alloc_start = 0;
    double cpu_start = 0;
    std::atomic<bool> warm{false};
    imu.startAsyncReading(rate, [&](const velorin::BNO055::AllData&) {
        // Readings from the settling time, or after the window closes, are left out.
        if (!warm.load(std::memory_order_relaxed)) return;
        std::lock_guard lock(m);
        if (times.size() < times.capacity()) times.push_back(Clock::now());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Both baselines are taken before warm is set, so no counted reading precedes them.
    alloc_start = g_allocations.load();
    cpu_start = processCpuSeconds();
    const auto t0 = Clock::now();
    warm = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    warm = false;
    const auto t1 = Clock::now();
    const double cpu = processCpuSeconds() - cpu_start;
    const std::uint64_t allocs = g_allocations.load() - alloc_start;
    imu.stopAsyncReading();

    std::lock_guard lock(m);
    const double period_us = 1e6 / rate;
    std::vector<double> dev;
    // n delivery times give n - 1 periods. At 100 Hz the expected period is 10000 us, so a gap of
    // 10150 us is a deviation of 150.
    for (std::size_t i = 1; i < times.size(); ++i) {
        const double p = std::chrono::duration<double, std::micro>(times[i] - times[i - 1]).count();
        dev.push_back(std::fabs(p - period_us));
    }
    std::sort(dev.begin(), dev.end());
    double mean = 0;
    for (double d : dev) mean += d;
    mean = dev.empty() ? 0 : mean / static_cast<double>(dev.size());
    // The index is cut to a whole number and clamped to the last element: 50 deviations give 49.5,
    // so element 49, the largest.
    const double p99 = dev.empty() ? 0 : dev[std::min(dev.size() - 1, static_cast<std::size_t>(dev.size() * 0.99))];
    const double elapsed = std::chrono::duration<double>(t1 - t0).count();
    const double n = static_cast<double>(times.size());
    // With no readings the per-reading costs are reported as 0 instead of dividing by zero.
    return {rate, n / elapsed, mean, p99, n > 0 ? cpu * 1e6 / n : 0, n > 0 ? static_cast<double>(allocs) / n : 0};
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    std::printf("%10s %12s %9s %14s %14s %14s %12s\n", "requested", "achieved", "ratio", "mean |dev| us",
                "p99 |dev| us", "cpu us/read", "allocs/read");
    for (double rate : {50.0, 100.0, 500.0, 1000.0}) {
        const Result r = run(rate, seconds);
        std::printf("%8.0f Hz %9.1f Hz %9.4f %14.1f %14.1f %14.2f %12.3f\n", r.requested, r.achieved,
                    r.achieved / r.requested, r.mean_dev_us, r.p99_dev_us, r.cpu_us_per_reading,
                    r.allocations_per_reading);
    }
    return 0;
}
