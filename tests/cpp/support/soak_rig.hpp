// The soak's rig: tagged self-checking frames and their checks, per-consumer
// tallies, the log-line counter, the watchdog, the resource footprint, a chip
// and device on each bus path, and the threads that write frames, pulse the
// interrupt line and inject faults. Used by test_soak.cpp.
#pragma once

#include "support/driver_access.hpp"
#include "sim/fronts/gpio.hpp"
#include "sim/fronts/uart.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace velorin::test::soak {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

inline double soakSecondsPerBus() {
    double total = 9.0;
    if (const char* env = std::getenv("VELORIN_SOAK_SECONDS")) {
        char* end = nullptr;
        const double v = std::strtod(env, &end);
        if (end != env && std::isfinite(v) && v > 0) total = v;
    }
    return total / 3.0;
}

inline std::uint32_t soakSeed() {
    if (const char* env = std::getenv("VELORIN_SOAK_SEED"))
        return static_cast<std::uint32_t>(std::strtoul(env, nullptr, 0));
    return 20240611u;
}

// --- Tagged frames ----------------------------------------------------------
//
// The 45-byte output block is 22 little-endian words and the temperature byte.
// Each output (accelerometer, magnetometer, gyroscope, Euler angles,
// quaternion, linear acceleration, gravity) opens with the frame's 16-bit tag;
// every other word is a hash of the tag and its position, and the temperature
// byte is a hash of the tag. Any output, the 18-byte raw prefix and the whole
// block thus check themselves, and a block mixed from two frames carries two
// tags.
namespace frame {
constexpr std::size_t kWords = 22;
constexpr std::array<std::size_t, 7> kOutputFirstWord = {0, 3, 6, 9, 12, 16, 19};

inline bool opensOutput(std::size_t word) {
    return std::find(kOutputFirstWord.begin(), kOutputFirstWord.end(), word) != kOutputFirstWord.end();
}

inline std::uint16_t mix(std::uint16_t tag, std::size_t position) {
    std::uint32_t h = tag * 0x9E3779B1u ^ static_cast<std::uint32_t>(position + 1) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return static_cast<std::uint16_t>(h);
}

inline std::uint16_t word(std::uint16_t tag, std::size_t w) { return opensOutput(w) ? tag : mix(tag, w); }

inline std::int8_t temperature(std::uint16_t tag) { return static_cast<std::int8_t>(mix(tag, kWords) & 0xFF); }

inline sim::OutputBlock make(std::uint16_t tag) {
    sim::OutputBlock b{};
    for (std::size_t w = 0; w < kWords; ++w) {
        const std::uint16_t v = word(tag, w);
        b[2 * w] = static_cast<std::uint8_t>(v & 0xFF);
        b[2 * w + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    b[44] = static_cast<std::uint8_t>(temperature(tag));
    return b;
}
}  // namespace frame

// The driver's scale factors: each value it delivers is count * factor as a
// single-precision product, so the count can be recovered exactly.
constexpr float kAccel = 0.01f;
constexpr float kMag = 0.0625f;
constexpr float kAngle = 0.0010908308f;
constexpr float kQuat = 1.0f / 16384.0f;

inline std::optional<std::int16_t> countOf(float value, float factor) {
    if (!std::isfinite(value)) return std::nullopt;
    const long n = std::lround(static_cast<double>(value) / static_cast<double>(factor));
    if (n < std::numeric_limits<std::int16_t>::min() || n > std::numeric_limits<std::int16_t>::max())
        return std::nullopt;
    if (static_cast<float>(n) * factor != value) return std::nullopt;
    return static_cast<std::int16_t>(n);
}

struct Field {
    std::size_t word;  // position in the output block, in words
    float value;
    float factor;
};

// Verdicts that are not faults of the driver.
inline const std::string kZeroFrame = "zero frame (chip in CONFIG)";
inline const std::string kLineCorrupted = "payload corrupted on the serial line";
// What the soak's line fault does to a read reply: its third data byte (the
// low byte of the transfer's second word, never a tag) gets this bit flipped.
constexpr std::size_t kCorruptOffset = 2;
constexpr std::uint8_t kCorruptMask = 0x80;

/// Empty when the fields are one frame's words; kZeroFrame when every value
/// is zero; kLineCorrupted when one word differs by the line fault's bit;
/// otherwise what is wrong. The first field must open its output (it carries
/// the tag).
inline std::string checkFields(std::span<const Field> fields, std::optional<std::int8_t> temp = std::nullopt) {
    const bool all_zero = std::all_of(fields.begin(), fields.end(), [](const Field& f) { return f.value == 0.0f; });
    if (all_zero && (!temp || *temp == 0)) return kZeroFrame;
    // A zero frame (read in CONFIG) whose payload the line corrupted too.
    const bool zero_but_flipped =
        fields.size() > 1 && countOf(fields[1].value, fields[1].factor) == std::optional<std::int16_t>(kCorruptMask) &&
        std::all_of(fields.begin(), fields.end(), [&](const Field& f) { return &f == &fields[1] || f.value == 0.0f; });
    if (zero_but_flipped && (!temp || *temp == 0)) return kLineCorrupted;
    std::optional<std::uint16_t> tag;
    std::string wrong;
    int flipped = 0;
    for (const Field& f : fields) {
        const auto count = countOf(f.value, f.factor);
        if (!count) return "word " + std::to_string(f.word) + " is not count * factor: " + std::to_string(f.value);
        const auto bits = static_cast<std::uint16_t>(*count);
        if (!tag) tag = bits;
        const std::uint16_t want = frame::word(*tag, f.word);
        if (bits == want) continue;
        if ((bits ^ want) == kCorruptMask && &f == &fields[1]) {
            ++flipped;
            continue;
        }
        if (wrong.empty())
            wrong = "word " + std::to_string(f.word) + " = " + std::to_string(bits) + " does not belong to tag " +
                    std::to_string(*tag);
    }
    if (wrong.empty() && temp && tag && *temp != frame::temperature(*tag))
        wrong = "temperature " + std::to_string(*temp) + " does not belong to tag " + std::to_string(*tag);
    if (!wrong.empty()) return wrong;
    return flipped == 1 ? kLineCorrupted : std::string();
}

inline void addVector(std::vector<Field>& out, std::size_t first, const Vector3& v, float factor) {
    out.push_back({first, v.x, factor});
    out.push_back({first + 1, v.y, factor});
    out.push_back({first + 2, v.z, factor});
}

inline std::string check(const BNO055::RawSensorData& d) {
    std::vector<Field> f;
    addVector(f, 0, d.accel, kAccel);
    addVector(f, 3, d.mag, kMag);
    addVector(f, 6, d.gyro, kAngle);
    return checkFields(f);
}

inline std::string check(const BNO055::AllData& d) {
    std::vector<Field> f;
    addVector(f, 0, d.accel, kAccel);
    addVector(f, 3, d.mag, kMag);
    addVector(f, 6, d.gyro, kAngle);
    // Register order heading, roll, pitch; delivered as z, x, y.
    f.push_back({9, d.euler.z, kAngle});
    f.push_back({10, d.euler.x, kAngle});
    f.push_back({11, d.euler.y, kAngle});
    f.push_back({12, d.quat.w, kQuat});
    f.push_back({13, d.quat.x, kQuat});
    f.push_back({14, d.quat.y, kQuat});
    f.push_back({15, d.quat.z, kQuat});
    addVector(f, 16, d.linear_accel, kAccel);
    addVector(f, 19, d.gravity, kAccel);
    return checkFields(f, d.temp);
}

// --- Bookkeeping ------------------------------------------------------------

/// Readings of one consumer: delivered, and those that were not a presented
/// frame (with the first few reasons).
class Tally {
public:
    explicit Tally(std::string who) : who_(std::move(who)) {}
    void note(const std::string& verdict) {
        delivered_.fetch_add(1);
        if (verdict.empty()) return;
        if (verdict == kZeroFrame) {
            zero_.fetch_add(1);
            return;
        }
        if (verdict == kLineCorrupted) {
            corrupted_.fetch_add(1);
            return;
        }
        torn_.fetch_add(1);
        std::lock_guard lock(mutex_);
        if (examples_.size() < 5) examples_.push_back(who_ + ": " + verdict);
    }
    std::uint64_t delivered() const { return delivered_.load(); }
    std::uint64_t torn() const { return torn_.load(); }
    std::uint64_t zero() const { return zero_.load(); }
    std::uint64_t corrupted() const { return corrupted_.load(); }
    std::vector<std::string> examples() const {
        std::lock_guard lock(mutex_);
        return examples_;
    }

private:
    const std::string who_;
    std::atomic<std::uint64_t> delivered_{0};
    std::atomic<std::uint64_t> torn_{0};
    std::atomic<std::uint64_t> zero_{0};
    std::atomic<std::uint64_t> corrupted_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> examples_;
};

/// Counts log lines of interest without keeping them (a long soak logs a lot).
class LineCounter {
public:
    BNO055::Logger logger() const {
        return [s = state_](LogLevel, std::string_view text) {
            s->lines.fetch_add(1);
            if (text.find("Attempting to reconnect") != std::string_view::npos) s->attempts.fetch_add(1);
            if (text.find("reconnected successfully") != std::string_view::npos) s->restored.fetch_add(1);
            if (text.find("frame skipped") != std::string_view::npos) s->dropped.fetch_add(1);
        };
    }
    std::uint64_t lines() const { return state_->lines.load(); }
    std::uint64_t attempts() const { return state_->attempts.load(); }
    std::uint64_t restored() const { return state_->restored.load(); }
    std::uint64_t dropped() const { return state_->dropped.load(); }

private:
    struct State {
        std::atomic<std::uint64_t> lines{0}, attempts{0}, restored{0}, dropped{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

/// Aborts the process when the progress counter stands still too long: a
/// deadlock must fail the run, not hang it.
class Watchdog {
public:
    Watchdog(const std::atomic<std::uint64_t>& progress, std::chrono::seconds limit) : progress_(progress) {
        thread_ = std::thread([this, limit] {
            std::uint64_t seen = progress_.load();
            auto since = Clock::now();
            std::unique_lock lock(mutex_);
            while (!stop_) {
                cv_.wait_for(lock, 250ms);
                const std::uint64_t now = progress_.load();
                if (now != seen) {
                    seen = now;
                    since = Clock::now();
                } else if (Clock::now() - since > limit) {
                    std::fprintf(stderr, "soak watchdog: no progress for %lld s during '%s'; aborting\n",
                                 static_cast<long long>(limit.count()), stage_.load());
                    std::fflush(stderr);
                    std::abort();
                }
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void stage(const char* what) { stage_.store(what); }

private:
    const std::atomic<std::uint64_t>& progress_;
    std::atomic<const char*> stage_{"set-up"};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

/// Open descriptors, threads and resident memory of this process.
struct Footprint {
    long fds = 0;
    long threads = 0;
    long rss_kib = 0;
};

inline Footprint footprint() {
    namespace fs = std::filesystem;
    Footprint f;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++f.fds;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++f.threads;
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    f.rss_kib = resident * (::sysconf(_SC_PAGESIZE) / 1024);
    return f;
}

// --- The rig: chip, bus, device --------------------------------------------

enum class SoakBus { Transport, I2cDev, Uart };

inline std::string soakBusName(const ::testing::TestParamInfo<SoakBus>& info) {
    switch (info.param) {
        case SoakBus::Transport:
            return "Transport";
        case SoakBus::I2cDev:
            return "I2cDev";
        case SoakBus::Uart:
            return "Uart";
    }
    return "Unknown";
}

constexpr int kIrqPin = 17;
// Long enough that a lost configuration shows as failed transfers, short
// enough that begin's wait after its reset covers it.
constexpr auto kBootTime = 200ms;

/// A chip behind one bus path and a device on it. Members are destroyed in
/// reverse order: the device (and its readers) first, the chip last.
struct Rig {
    explicit Rig(SoakBus kind)
        : kind(kind), chip(makeChip(std::chrono::duration_cast<std::chrono::milliseconds>(kBootTime))) {
        chip->setLogLimit(64);
        switch (kind) {
            case SoakBus::Transport: {
                auto transport = std::make_unique<sim::SimTransport>(chip);
                record = transport->record();
                device.emplace(std::move(transport));
                break;
            }
            case SoakBus::I2cDev:
                i2c.emplace(chip);
                device.emplace(std::uint8_t{0x28}, i2c->path());
                irq_pin = kIrqPin;
                break;
            case SoakBus::Uart: {
                uart = std::make_unique<sim::UartServer>(chip);
                BNO055::UARTConfig cfg;
                cfg.port = uart->slavePath();
                cfg.timeout_sec = 0.1;
                device.emplace(cfg);
                // Without the preload shim there is no virtual sysfs GPIO tree,
                // and a real one must never be touched.
                irq_pin = sim::preloadActive() ? kIrqPin : -1;
                break;
            }
        }
        device->setLogger(lines.logger());
    }
    ~Rig() {
        device.reset();
        chip->setTransactionHook({});
    }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    BNO055& imu() { return *device; }
    BNO055::Impl& impl() { return BNO055Access::impl(*device); }
    /// The interrupt-driven reader runs: on a Transport as the mock loop, else
    /// on the virtual GPIO line.
    bool hasIrqReader() const { return kind == SoakBus::Transport || irq_pin >= 0; }
    int irqPin() const { return kind == SoakBus::Transport ? kIrqPin : irq_pin; }

    /// Keeps the simulation's records from growing over a long run.
    void trimRecords() {
        if (record) record->clear();
        if (uart) uart->clearRecords();
        sim::gpio().clearWrites();
    }

    SoakBus kind;
    LineCounter lines;
    std::shared_ptr<sim::Chip> chip;
    std::shared_ptr<sim::TransportRecord> record;
    std::optional<ScopedI2cBus> i2c;
    std::unique_ptr<sim::UartServer> uart;
    std::optional<BNO055> device;
    int irq_pin = -1;
};

/// Keeps putting fresh tagged frames into the chip's output registers.
class FrameWriter {
public:
    explicit FrameWriter(sim::Chip& chip) : chip_(chip) {
        chip_.setOutputBlock(frame::make(0));
        thread_ = std::thread([this] {
            std::uint32_t n = 0;
            while (!stop_.load()) {
                chip_.setOutputBlock(frame::make(static_cast<std::uint16_t>(++n)));
                frames_.store(n);
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    ~FrameWriter() {
        stop_.store(true);
        thread_.join();
    }
    std::uint32_t frames() const { return frames_.load(); }

private:
    sim::Chip& chip_;
    std::atomic<bool> stop_{false};
    std::atomic<std::uint32_t> frames_{0};
    std::thread thread_;
};

/// Pulses the interrupt line, as the chip's interrupt pin would.
class EdgePulser {
public:
    explicit EdgePulser(int pin) {
        if (pin < 0) return;
        thread_ = std::thread([this, pin] {
            while (!stop_.load()) {
                sim::gpio().risingEdge(pin);
                std::this_thread::sleep_for(3ms);
            }
        });
    }
    ~EdgePulser() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/// Injects faults at random (seeded): about 1% of transfers fail, and now and
/// then the chip loses its configuration or disappears for 0.2 to 2 s; on the
/// serial line replies are garbled, truncated, trickled, delayed (also beyond
/// the driver's wait) or answered "busy".
class FaultInjector {
public:
    struct Counts {
        std::uint64_t failed_transfers = 0;
        std::uint64_t power_cycles = 0;
        std::uint64_t disappearances = 0;
        double gone_seconds = 0;
        std::uint64_t garbled = 0, truncated = 0, trickled = 0, delayed = 0, late = 0, busy = 0;
        std::uint64_t corrupted = 0;  // read replies whose payload the line corrupted
        std::uint64_t cut = 0;        // i2c-dev transfers that ran only their register write
        std::uint64_t total() const {
            return failed_transfers + power_cycles + disappearances + garbled + truncated + trickled + delayed + late +
                   busy + corrupted + cut;
        }
    };

    FaultInjector(sim::Chip& chip, sim::UartServer* uart, sim::Bus* i2c, std::uint32_t seed)
        : chip_(chip), uart_(uart), i2c_(i2c), rng_(seed), transfers_(std::make_shared<TransferFaults>(chip, seed)) {
        // The hook may still run on another thread after this object is gone
        // (a copy taken by a transaction in flight), so it owns its state.
        chip_.setTransactionHook([t = transfers_](const sim::Transaction&) { t->onTransaction(); });
        thread_ = std::thread([this] { run(); });
    }
    ~FaultInjector() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        chip_.setTransactionHook({});
    }

    /// Stops injecting and withdraws the faults that are armed but unused.
    void pause() {
        {
            std::lock_guard lock(mutex_);
            enabled_ = false;
        }
        transfers_->enable(false);
        if (uart_ != nullptr) {
            uart_->garbleReplies(0).truncateReplies(0).delayReplies(0, {}).setTrickle({}).busyFor({}).corruptPayloads(
                0, kCorruptOffset, kCorruptMask);
        }
        if (i2c_ != nullptr) i2c_->cutTransfers(0);
    }
    void resume() {
        {
            std::lock_guard lock(mutex_);
            enabled_ = true;
        }
        transfers_->enable(true);
        cv_.notify_all();
    }
    Counts counts() const {
        std::lock_guard lock(mutex_);
        Counts c = counts_;
        c.failed_transfers = transfers_->injected();
        if (uart_ != nullptr) c.corrupted = uart_->corruptedPayloads();
        if (i2c_ != nullptr) c.cut = i2c_->cutCount();
        return c;
    }

private:
    /// Fails about 1% of the chip's transfers: each transaction may arm the
    /// failure of the next one.
    class TransferFaults {
    public:
        TransferFaults(sim::Chip& chip, std::uint32_t seed) : chip_(chip), rng_(seed ^ 0x5bd1e995u) {}
        void onTransaction() {
            std::lock_guard lock(mutex_);
            if (!enabled_ || std::uniform_real_distribution<double>(0.0, 1.0)(rng_) >= 0.01) return;
            chip_.failNext(1);
            ++injected_;
        }
        /// Once this returns no failure is armed, and none will be until enabled again.
        void enable(bool on) {
            std::lock_guard lock(mutex_);
            enabled_ = on;
            if (!on) chip_.failNext(0);
        }
        std::uint64_t injected() const {
            std::lock_guard lock(mutex_);
            return injected_;
        }

    private:
        sim::Chip& chip_;  // the chip owns the hook that owns this
        mutable std::mutex mutex_;
        // Guarded by mutex_:
        std::mt19937 rng_;
        bool enabled_ = false;
        std::uint64_t injected_ = 0;
    };

    template <typename Rep, typename Period>
    bool sleepUnlessStopped(std::unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> d) {
        cv_.wait_for(lock, d, [this] { return stop_; });
        return !stop_;
    }

    void run() {
        std::unique_lock lock(mutex_);
        auto uniform = [this](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng_); };
        auto ms = [](double v) { return std::chrono::microseconds(static_cast<long long>(v * 1000.0)); };
        auto next_chip_fault = Clock::now() + ms(uniform(500, 2500));
        auto next_reply_fault = Clock::now();
        auto trickle_until = Clock::time_point{};
        while (!stop_) {
            if (!enabled_) {
                cv_.wait(lock, [this] { return stop_ || enabled_; });
                next_chip_fault = Clock::now() + ms(uniform(500, 2500));
                continue;
            }
            if (!sleepUnlessStopped(lock, 10ms)) break;
            if (!enabled_) continue;
            const auto now = Clock::now();
            if (now >= next_chip_fault) {
                if (uniform(0, 1) < 0.5) {
                    chip_.powerCycleLoseConfig();
                    ++counts_.power_cycles;
                } else {
                    const double s = uniform(0.2, 2.0);
                    chip_.goneFor(ms(s * 1000));
                    ++counts_.disappearances;
                    counts_.gone_seconds += s;
                }
                next_chip_fault = now + ms(uniform(1000, 3000));
            }
            // Now and then a combined transfer stops after its register write.
            if (i2c_ != nullptr && uniform(0, 1) < 0.2) i2c_->cutTransfers(1);
            if (uart_ == nullptr) continue;
            if (trickle_until != Clock::time_point{} && now >= trickle_until) {
                uart_->setTrickle({});
                trickle_until = {};
            }
            // A failed exchange holds the line for the driver's whole wait, so
            // about four reply faults a second (of some hundreds of replies).
            if (now < next_reply_fault) continue;
            next_reply_fault = now + ms(uniform(100, 400));
            const double pick = uniform(0, 1);
            if (pick < 0.27) {
                uart_->garbleReplies(1);
                ++counts_.garbled;
            } else if (pick < 0.54) {
                uart_->truncateReplies(1);
                ++counts_.truncated;
            } else if (pick < 0.72) {
                uart_->delayReplies(1, ms(uniform(5, 60)));  // within the driver's 100 ms wait
                ++counts_.delayed;
            } else if (pick < 0.84) {
                uart_->delayReplies(1, ms(uniform(120, 250)));  // after the driver gave up
                ++counts_.late;
            } else if (pick < 0.88) {
                if (trickle_until == Clock::time_point{}) {
                    uart_->setTrickle(ms(uniform(0.5, 2.0)));
                    trickle_until = now + ms(uniform(100, 300));
                    ++counts_.trickled;
                }
            } else if (pick < 0.90) {
                uart_->busyFor(ms(uniform(100, 400)));
                ++counts_.busy;
            } else {
                uart_->corruptPayloads(1, kCorruptOffset, kCorruptMask);
            }
        }
        if (uart_ != nullptr) uart_->setTrickle({});
    }

    sim::Chip& chip_;
    sim::UartServer* uart_;
    sim::Bus* i2c_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    // Guarded by mutex_:
    std::mt19937 rng_;
    bool stop_ = false;
    bool enabled_ = false;
    Counts counts_;

    std::shared_ptr<TransferFaults> transfers_;
    std::thread thread_;
};

}  // namespace velorin::test::soak
