// The C++ side of the bench (bench/bench.py runs it and reads its JSON lines).
//
//   velorin_bench_driver wire  BUS SECONDS WINDOWS
//       BUS: i2c100k, i2c400k, i2c400k-stretch (5 us a byte), uart115200, or
//       i2c-free (no wire time: the host's own cost of a cycle).
//       The async reader, asked for 100 kHz, reads a virtual chip that charges
//       every transfer its wire time; prints the achieved rate of each window
//       and the wire-limited rate.
//   velorin_bench_driver alloc SECONDS
//       The async and raw async readers at 1 kHz over I2C and over UART, with
//       the chip's transaction log off; prints the heap allocations made on
//       the reader's thread per cycle. Then the sample stream's consumers at
//       100 Hz in NDOF over I2C (readSample, readSamples in batches of 16,
//       bno055_stream_read one at a time and in batches, a callback): the
//       heap allocations made on the consuming thread per sample taken.
//   velorin_bench_driver pacing RATE SECONDS
//       The async reader alone at RATE; prints achieved rate and the p99 of
//       |period - requested| (periods taken in the callback).
//
// The I2C cases use the i2c-dev path, so the program must run with
// LD_PRELOAD=<build>/sim/libvelorin_sim_preload.so.
#include <velorin/bno055.hpp>
#include <velorin/bno055_c.h>

#include "driver/regs.hpp"
#include "sim/fronts/i2c_bus.hpp"
#include "sim/chip/chip.hpp"
#include "sim/chip/motion.hpp"
#include "sim/fronts/uart.hpp"
#include "sim/vfs/vfs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

// Counting allocator: every thread counts its own allocations, so that the
// figure of a reader's thread leaves out the main thread and the UART server.
namespace {
thread_local std::uint64_t t_allocations = 0;
}

void* operator new(std::size_t n) {
    ++t_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    ++t_allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace sim = velorin::sim;

constexpr const char* kBusPath = "/dev/velorin-bench-i2c";
constexpr std::size_t kBlock = velorin::reg::OUTPUT_BLOCK_LEN;

// A chip at 0x28 of the bench's bus node, or with a UART server in front.
struct Rig {
    std::shared_ptr<sim::Chip> chip = std::make_shared<sim::Chip>();
    std::unique_ptr<sim::UartServer> uart;
    std::unique_ptr<velorin::BNO055> imu;

    explicit Rig(bool use_uart) {
        chip->setLogEnabled(false);
        if (use_uart) {
            uart = std::make_unique<sim::UartServer>(chip);
            velorin::BNO055::UARTConfig config;
            config.port = uart->slavePath();
            config.baudrate = 115200;
            imu = std::make_unique<velorin::BNO055>(config);
        } else {
            sim::addI2cBus(kBusPath, chip);
            imu = std::make_unique<velorin::BNO055>(0x28, kBusPath);
        }
        imu->setLogger([](velorin::LogLevel, std::string_view) {});
        imu->getAllDataNoexcept();  // opens the bus
    }
    ~Rig() {
        imu.reset();
        uart.reset();
        sim::removeI2cBus(kBusPath);
    }
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

bool needsShim(const char* what) {
    if (sim::preloadActive()) return false;
    std::fprintf(stderr, "%s: run with LD_PRELOAD=<build>/sim/libvelorin_sim_preload.so\n", what);
    return true;
}

int wire(const std::string& bus, double window_s, int windows) {
    const bool use_uart = bus == "uart115200";
    if (!use_uart && needsShim("wire")) return 2;
    Rig rig(use_uart);
    double limit_hz = 0;
    if (use_uart) {
        rig.uart->setWireBaud(115200);
        // AA 01 reg len, then BB len and the block; 10 bits a byte.
        limit_hz = 115200.0 / (10.0 * static_cast<double>(4 + 2 + kBlock));
    } else {
        const std::uint32_t clock = bus == "i2c100k" ? 100'000 : bus == "i2c-free" ? 0 : 400'000;
        const auto stretch = bus == "i2c400k-stretch" ? 5us : 0us;
        rig.chip->setI2cWireTime(clock, stretch);
        const double bits = static_cast<double>(sim::Chip::i2cBits(true, true, kBlock, true));
        limit_hz = clock == 0 ? 0 : 1.0 / (bits / clock + seconds(stretch) * kBlock);
    }
    std::atomic<std::uint64_t> readings{0};
    rig.imu->startAsyncReading(
        100'000.0, [&](const velorin::BNO055::AllData&) { readings.fetch_add(1, std::memory_order_relaxed); });
    std::this_thread::sleep_for(200ms);
    std::printf("{\"figure\": \"wire\", \"bus\": \"%s\", \"limit_hz\": %.3f, \"achieved_hz\": [", bus.c_str(),
                limit_hz);
    for (int w = 0; w < windows; ++w) {
        const std::uint64_t n0 = readings.load();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
        const std::uint64_t n1 = readings.load();
        const auto t1 = Clock::now();
        std::printf("%s%.3f", w ? ", " : "", static_cast<double>(n1 - n0) / seconds(t1 - t0));
    }
    std::printf("]}\n");
    rig.imu->stopAsyncReading();
    return 0;
}

// Allocations on the reader's thread between consecutive deliveries.
struct AllocProbe {
    std::uint64_t last = 0;
    std::uint64_t cycles = 0;
    std::uint64_t allocations = 0;
    bool armed = false;
    std::atomic<bool> counting{false};

    void tick() {
        const std::uint64_t now = t_allocations;
        if (armed && counting.load(std::memory_order_relaxed)) {
            allocations += now - last;
            ++cycles;
        }
        armed = true;
        last = now;
    }
};

// A moving sensor whose chip keeps its own output clock, for the stream.
struct StreamRig {
    std::shared_ptr<sim::Chip> chip = std::make_shared<sim::Chip>();
    std::unique_ptr<sim::Motion> motion;

    StreamRig() {
        chip->setLogEnabled(false);
        chip->setSampleClock({0.0, 20us, 1});
        sim::addI2cBus(kBusPath, chip);
        motion = std::make_unique<sim::Motion>(chip, sim::MotionSettings{4});
        motion->start();
    }
    ~StreamRig() {
        motion.reset();
        sim::removeI2cBus(kBusPath);
    }
};

// Allocations of the calling thread per sample while take(max) takes them:
// take(out, max) returns how many it took, waiting up to 50 ms.
template <class Take>
void countStreamConsumer(const char* name, std::size_t max, double window_s, Take take, bool& first) {
    const auto warm_end = Clock::now() + 200ms;
    std::uint64_t samples = 0;
    while (Clock::now() < warm_end) take(max);
    const std::uint64_t before = t_allocations;
    const auto end = Clock::now() + std::chrono::duration<double>(window_s);
    while (Clock::now() < end) samples += take(max);
    const std::uint64_t allocations = t_allocations - before;
    std::printf("%s{\"bus\": \"i2c\", \"reader\": \"%s\", \"samples\": %llu, \"allocations\": %llu}",
                first ? "" : ", ", name, static_cast<unsigned long long>(samples),
                static_cast<unsigned long long>(allocations));
    first = false;
}

void allocStream(double window_s, bool& first) {
    using namespace std::chrono;
    {
        StreamRig rig;
        velorin::BNO055 imu(0x28, kBusPath);
        imu.setLogger([](velorin::LogLevel, std::string_view) {});
        if (!imu.begin(velorin::OpMode::NDOF) || !imu.startStream(velorin::StreamConfig{})) std::exit(2);
        velorin::StreamSample one;
        countStreamConsumer("stream readSample", 1, window_s,
                            [&](std::size_t) -> std::size_t { return imu.readSample(one, 50ms) ? 1 : 0; }, first);
        velorin::StreamSample batch[16];
        countStreamConsumer("stream readSamples(16)", 16, window_s,
                            [&](std::size_t max) { return imu.readSamples(batch, max, 50ms); }, first);
        imu.stopStream();
    }
    {
        StreamRig rig;
        bno055_t* h = bno055_create_i2c(0x28, kBusPath);
        if (h == nullptr || !bno055_begin(h, BNO055_OPMODE_NDOF) || !bno055_stream_start(h, 0.0, 0, true))
            std::exit(2);
        bno055_sample_t out[16];
        for (const std::size_t max : {std::size_t{1}, std::size_t{16}})
            countStreamConsumer(max == 1 ? "C bno055_stream_read(1)" : "C bno055_stream_read(16)", max, window_s,
                                [&](std::size_t n) { return bno055_stream_read(h, out, n, 50); }, first);
        bno055_stream_stop(h);
        bno055_destroy(h);
    }
    {
        StreamRig rig;
        velorin::BNO055 imu(0x28, kBusPath);
        imu.setLogger([](velorin::LogLevel, std::string_view) {});
        AllocProbe probe;
        if (!imu.begin(velorin::OpMode::NDOF) ||
            !imu.startStream(velorin::StreamConfig{}, [&](const velorin::StreamSample&) { probe.tick(); }))
            std::exit(2);
        std::this_thread::sleep_for(200ms);
        probe.counting = true;
        std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
        probe.counting = false;
        imu.stopStream();
        std::printf("%s{\"bus\": \"i2c\", \"reader\": \"stream callback\", \"samples\": %llu, "
                    "\"allocations\": %llu}",
                    first ? "" : ", ", static_cast<unsigned long long>(probe.cycles),
                    static_cast<unsigned long long>(probe.allocations));
        first = false;
    }
}

int alloc(double window_s) {
    if (needsShim("alloc")) return 2;
    std::printf("{\"figure\": \"alloc\", \"cases\": [");
    bool first = true;
    for (const bool use_uart : {false, true}) {
        for (const bool raw : {false, true}) {
            Rig rig(use_uart);
            AllocProbe probe;
            if (raw) {
                rig.imu->startRawAsyncReading(1000.0, [&](const velorin::BNO055::RawSensorData&) { probe.tick(); });
            } else {
                rig.imu->startAsyncReading(1000.0, [&](const velorin::BNO055::AllData&) { probe.tick(); });
            }
            std::this_thread::sleep_for(100ms);
            probe.counting = true;
            std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
            probe.counting = false;
            if (raw) {
                rig.imu->stopRawAsyncReading();
            } else {
                rig.imu->stopAsyncReading();
            }
            std::printf("%s{\"bus\": \"%s\", \"reader\": \"%s\", \"cycles\": %llu, \"allocations\": %llu}",
                        first ? "" : ", ", use_uart ? "uart" : "i2c", raw ? "raw" : "async",
                        static_cast<unsigned long long>(probe.cycles),
                        static_cast<unsigned long long>(probe.allocations));
            first = false;
        }
    }
    allocStream(window_s, first);
    std::printf("]}\n");
    return 0;
}

int pacing(double rate, double window_s) {
    if (needsShim("pacing")) return 2;
    Rig rig(false);
    std::vector<Clock::time_point> times;
    times.reserve(static_cast<std::size_t>(rate * window_s * 1.5) + 16);
    std::atomic<bool> taking{false};
    rig.imu->startAsyncReading(rate, [&](const velorin::BNO055::AllData&) {
        if (taking.load(std::memory_order_relaxed) && times.size() < times.capacity()) times.push_back(Clock::now());
    });
    std::this_thread::sleep_for(200ms);
    taking = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(window_s));
    taking = false;
    rig.imu->stopAsyncReading();
    const double period = 1.0 / rate;
    std::vector<double> dev;
    for (std::size_t i = 1; i < times.size(); ++i)
        dev.push_back(std::fabs(seconds(times[i] - times[i - 1]) - period) / period);
    std::sort(dev.begin(), dev.end());
    const double p99 = dev.empty() ? 0 : dev[std::min(dev.size() - 1, dev.size() * 99 / 100)];
    const double achieved =
        times.size() < 2 ? 0 : static_cast<double>(times.size() - 1) / seconds(times.back() - times.front());
    std::printf("{\"figure\": \"pacing\", \"rate\": %.1f, \"achieved_hz\": %.3f, \"p99_dev\": %.5f}\n", rate, achieved,
                p99);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "wire" && argc == 5) return wire(argv[2], std::atof(argv[3]), std::atoi(argv[4]));
    if (what == "alloc" && argc == 3) return alloc(std::atof(argv[2]));
    if (what == "pacing" && argc == 4) return pacing(std::atof(argv[2]), std::atof(argv[3]));
    std::fprintf(stderr,
                 "usage: %s wire i2c100k|i2c400k|i2c400k-stretch|uart115200 SECONDS WINDOWS\n"
                 "       %s alloc SECONDS\n"
                 "       %s pacing RATE SECONDS\n",
                 argv[0], argv[0], argv[0]);
    return 2;
}
