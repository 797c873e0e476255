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
#include "driver_access.hpp"

#include "sim/gpio.hpp"
#include "sim/uart.hpp"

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

using namespace std::chrono_literals;

namespace velorin::test {
namespace {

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

double soakSecondsPerBus() {
    double total = 9.0;
    if (const char* env = std::getenv("VELORIN_SOAK_SECONDS")) {
        char* end = nullptr;
        const double v = std::strtod(env, &end);
        if (end != env && std::isfinite(v) && v > 0) total = v;
    }
    return total / 3.0;
}

std::uint32_t soakSeed() {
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

bool opensOutput(std::size_t word) {
    return std::find(kOutputFirstWord.begin(), kOutputFirstWord.end(), word) != kOutputFirstWord.end();
}

std::uint16_t mix(std::uint16_t tag, std::size_t position) {
    std::uint32_t h = tag * 0x9E3779B1u ^ static_cast<std::uint32_t>(position + 1) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    return static_cast<std::uint16_t>(h);
}

std::uint16_t word(std::uint16_t tag, std::size_t w) { return opensOutput(w) ? tag : mix(tag, w); }

std::int8_t temperature(std::uint16_t tag) { return static_cast<std::int8_t>(mix(tag, kWords) & 0xFF); }

sim::OutputBlock make(std::uint16_t tag) {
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

std::optional<std::int16_t> countOf(float value, float factor) {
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
const std::string kZeroFrame = "zero frame (chip in CONFIG)";
const std::string kLineCorrupted = "payload corrupted on the serial line";
// What the soak's line fault does to a read reply: its third data byte (the
// low byte of the transfer's second word, never a tag) gets this bit flipped.
constexpr std::size_t kCorruptOffset = 2;
constexpr std::uint8_t kCorruptMask = 0x80;

/// Empty when the fields are one frame's words; kZeroFrame when every value
/// is zero; kLineCorrupted when one word differs by the line fault's bit;
/// otherwise what is wrong. The first field must open its output (it carries
/// the tag).
std::string checkFields(std::span<const Field> fields, std::optional<std::int8_t> temp = std::nullopt) {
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

void addVector(std::vector<Field>& out, std::size_t first, const Vector3& v, float factor) {
    out.push_back({first, v.x, factor});
    out.push_back({first + 1, v.y, factor});
    out.push_back({first + 2, v.z, factor});
}

std::string check(const BNO055::RawSensorData& d) {
    std::vector<Field> f;
    addVector(f, 0, d.accel, kAccel);
    addVector(f, 3, d.mag, kMag);
    addVector(f, 6, d.gyro, kAngle);
    return checkFields(f);
}

std::string check(const BNO055::AllData& d) {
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

Footprint footprint() {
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

std::string soakBusName(const ::testing::TestParamInfo<SoakBus>& info) {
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
        EXPECT_EQ(d.mode.load(), expected.mode);
        EXPECT_EQ(d.axis_config.load(), expected.axis_config);
        EXPECT_EQ(d.axis_sign.load(), expected.axis_sign);
        EXPECT_EQ(d.ext_crystal.load(), expected.ext_crystal);
        EXPECT_EQ(chip.mode(), static_cast<std::uint8_t>(expected.mode));
        EXPECT_EQ(chip.getRegister(0, reg::AXIS_MAP_CONFIG), static_cast<std::uint8_t>(expected.axis_config));
        EXPECT_EQ(chip.getRegister(0, reg::AXIS_MAP_SIGN), static_cast<std::uint8_t>(expected.axis_sign));
        EXPECT_EQ(chip.externalCrystal(), expected.ext_crystal);
        EXPECT_EQ(chip.getRegister(0, reg::UNIT_SEL), d.unit_selection.load());
        EXPECT_EQ(chip.getRegister(0, reg::UNIT_SEL), reg::UNIT_SEL_DEFAULT);
        EXPECT_EQ(chip.getRegister(0, reg::PWR_MODE), reg::PWR_MODE_NORMAL);
        EXPECT_EQ(chip.page(), 0);
        if (expected.offsets) {
            OffsetBytes cached{};
            bool has_cached = false;
            {
                std::lock_guard lock(d.bus_mutex);
                cached = d.cached_offsets;
                has_cached = d.has_cached_offsets;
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
