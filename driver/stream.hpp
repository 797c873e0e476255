// The sample stream: a producer that follows the chip's output clock, a
// bounded ring between it and the consumers, and the clock model, tested on
// its own (the block's decoding and the fusion relations are in decode.hpp).
// Never installed.
#pragma once

#include <velorin/bno055.hpp>

#include "chip_state.hpp"
#include "decode.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velorin {

/// A straight-line fit of the chip's update instants against sample
/// numbers over a sliding window: t(n) = phase + n * period.
class ClockModel {
public:
    explicit ClockModel(double nominal_period_s) noexcept;
    void reset(double nominal_period_s) noexcept;
    /// A sample's update seen between lo and hi (seconds).
    void add(std::int64_t n, double lo, double hi);
    /// An unbiased estimate t of a sample's update time.
    void addPoint(std::int64_t n, double t);
    bool ready() const noexcept { return !points_.empty(); }
    /// Enough points over enough samples to trust the slope, all close to
    /// the fit.
    bool locked() const noexcept;
    /// Whether an update seen between lo and hi agrees with sample n's.
    bool fits(std::int64_t n, double lo, double hi) const noexcept;
    double period() const noexcept { return period_; }
    double nominalPeriod() const noexcept { return nominal_; }
    double at(std::int64_t n) const noexcept { return phase_ + period_ * static_cast<double>(n); }
    /// The sample number the chip shows at time t.
    std::int64_t indexAt(double t) const noexcept;
    /// Starts the model at one instant with the nominal period (no points).
    void anchor(std::int64_t n, double t) noexcept;

private:
    struct Point {
        std::int64_t n;
        double t;
    };
    void fit() noexcept;

    static constexpr std::size_t kWindow = 256;
    double nominal_;
    double period_;
    double phase_ = 0.0;
    std::deque<Point> points_;
};

/// The fusion output rate of a mode, Hz; 0 for CONFIG and the non-fusion
/// modes.
double fusionRate(OpMode mode) noexcept;

/// The register span a stream reads for its outputs (StreamOutputs bits):
/// bytes [first, end) of the sample block from ACC_DATA_X_LSB. In the
/// non-fusion modes only accel, mag and gyro exist; outputs holds those of
/// the choice the mode has (all three when it has none of them).
struct OutputSpan {
    std::uint32_t outputs = StreamOutputs::kAll;
    std::size_t first = 0;
    std::size_t end = kSampleBlockLen;
};
OutputSpan outputSpan(std::uint32_t outputs, bool fusion) noexcept;
/// The outputs that change with each sample (those the stream can follow).
inline constexpr std::uint32_t kMovingOutputs = StreamOutputs::kAll & ~(StreamOutputs::kTemperature |
                                                                        StreamOutputs::kCalibration);

class SampleStream {
public:
    SampleStream(BNO055::Impl& device, const StreamConfig& config, BNO055::SampleCallback callback);
    ~SampleStream();
    SampleStream(const SampleStream&) = delete;
    SampleStream& operator=(const SampleStream&) = delete;

    void start();
    /// Ends the producer and the delivery thread; waiting readers wake up.
    void stop() noexcept;
    bool running() const noexcept { return running_.load(); }
    /// Whether its producer or delivery thread has not been joined yet.
    bool hasThreads() const noexcept { return producer_.joinable() || deliverer_.joinable(); }
    /// Whether the calling thread is the delivery thread of a stream of
    /// device (running its callback).
    static bool deliveringFor(const BNO055::Impl& device) noexcept;

    bool read(StreamSample& out, std::chrono::nanoseconds timeout);
    std::size_t readMany(StreamSample* out, std::size_t max, std::chrono::nanoseconds timeout);
    StreamStats stats() const;
    int eventFd() const noexcept { return event_fd_; }

private:
    using Clock = std::chrono::steady_clock;
    struct Read {
        bool ok = false;
        // Not the chip's sample: read while the outputs were not valid (a
        // configuration change, a recovery, a mode change), or all zero.
        bool invalid = false;
        double t_before = 0.0;  // seconds since origin_
        double t_after = 0.0;
        double t_latched = 0.0;  // the latest the chip can have latched the bytes
        std::array<std::uint8_t, kSampleBlockLen> bytes{};
    };

    void produce();
    /// Follows the chip in the mode the device runs it in until that mode
    /// changes (or the stream stops); last_n is the last delivered sequence
    /// number, kept across modes.
    void produceInMode(std::int64_t& last_n);
    /// Takes the device's mode for the producer: block, checks and the
    /// chip's output rate in it. False in CONFIG mode.
    bool takeMode(bool restart);
    /// Whether a frame cannot be the chip's sample (implausibleBlock).
    bool implausible(const Read& r) const noexcept;
    std::size_t take(StreamSample* out, std::size_t max, std::chrono::nanoseconds timeout);
    void deliverLoop();
    Read readBlock();
    bool sameBytes(const Read& a, const Read& b) const noexcept;
    bool relationsHold(const Read& r) const noexcept;
    /// Waits until t (seconds since origin_); false when the stream stops.
    /// A precise wait sleeps to the learnt wake-up latency before t, so that
    /// it wakes at t on average; the others sleep to t.
    bool waitUntil(double t, bool precise = false);
    /// Logs a Warning line for each fusion relation the outputs leave
    /// unchecked (start and mode changes).
    void warnUnchecked() const;
    /// Logs a Warning line once when the shortest read seen makes the
    /// chosen reads per sample longer than the chip's period.
    void warnSlowBus(double shortest_read);
    double now() const noexcept;
    void push(const Read& r, std::int64_t n, double timestamp, bool confirmed, bool locked);
    void countLoss(std::uint64_t missed);

    BNO055::Impl& device_;
    const StreamConfig config_;
    BNO055::SampleCallback callback_;
    bool fusion_ = true;
    OpMode mode_ = OpMode::Config;   // the mode the producer follows
    double nominal_period_ = 0.01;   // the chip's output period in it, s
    bool follows_chip_rate_ = false; // the mode changed: rate_hz no longer holds
    double last_sample_t_ = 0.0;     // update time of the last sample numbered, s
    std::atomic<bool> mode_changed_{false};
    // The outputs gate's ticket the producer last read under: a new one means
    // that a configuration change or a recovery came in between, which
    // restarts the chip's output clock.
    std::optional<OutputGate::Ticket> seen_ticket_;
    // The span read, [span_first_, block_len_) of the block, and the outputs
    // of the mode it carries.
    std::size_t span_first_ = 0;
    std::size_t block_len_ = kSampleBlockLen;
    std::uint32_t outputs_ = StreamOutputs::kAll;
    bool warned_slow_bus_ = false;
    int timed_reads_ = 0;          // reads timed in this mode, up to 8
    double shortest_read_ = 0.0;   // the shortest of them, s
    CalibrationStatus start_calibration_;
    const Clock::time_point origin_ = Clock::now();
    // origin_ on the clock the samples' timestamps count (CLOCK_MONOTONIC
    // nanoseconds): a sample's time is converted once, in push().
    const std::int64_t origin_ns_ =
        std::chrono::duration_cast<std::chrono::nanoseconds>(origin_.time_since_epoch()).count();

    std::atomic<bool> running_{false};
    std::thread producer_;
    std::thread deliverer_;

    // Ring and counters; guarded by mutex_ (held only to copy a sample in or out).
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<StreamSample> ring_;
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    StreamStats stats_;
    std::uint32_t pending_missed_ = 0;  // for the next sample written
    bool stopped_ = false;
    int event_fd_ = -1;

    // Pacing: a precise wait ends this much early, the mean wake-up latency
    // learnt (producer thread only).
    std::chrono::nanoseconds margin_{std::chrono::microseconds(60)};
    std::chrono::nanoseconds max_margin_{std::chrono::microseconds(1000)};
    std::mutex wake_mutex_;
    std::condition_variable wake_;
};

}  // namespace velorin
