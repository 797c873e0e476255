// The sample stream: the clock model, the ring between the producer
// (stream_producer.cpp) and the consumers, and the device's side.
#include "stream.hpp"

#include "impl.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <cstring>
#include <system_error>
#include <utility>
#include <limits>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace velorin {

// Carries samples from a producer thread to the reader or callback. startStream() checks the
// configuration against the mode's rate, retires the old SampleStream and starts a new one, whose
// start() works out the bytes to read and launches the threads. ClockModel fits a line through
// sample numbers and times, from which a sample's time is predicted. push() decodes a block into
// the ring under mutex_; take() empties it for readMany() or for the delivery thread. The device
// hands out its stream as a shared_ptr, so a reader keeps it alive while another thread replaces
// it.
double fusionRate(OpMode mode) noexcept {
    switch (mode) {
        case OpMode::IMUPlus:
        case OpMode::NDOF_FMC_Off:
        case OpMode::NDOF: return 100.0;
        case OpMode::M4G: return 50.0;
        case OpMode::Compass: return 20.0;
        default: return 0.0;
    }
}

// ---------------------------------------------------------------------------
// Outputs

namespace {
// Each output's bytes in the sample block, in StreamOutputs bit order.
struct OutputPlace {
    const char* name;
    // Counted from the accelerometer's first data register: gyro's 12 is 0x14 less 0x08.
    std::size_t first, len;
};
constexpr OutputPlace kPlaces[] = {{"accel", 0, 6},        {"mag", 6, 6},      {"gyro", 12, 6},
                                   {"euler", 18, 6},       {"quat", 24, 8},    {"linear_accel", 32, 6},
                                   {"gravity", 38, 6},     {"temp", 44, 1},    {"calib", 45, 1}};
constexpr std::uint32_t kRawOutputs = StreamOutputs::kAccel | StreamOutputs::kMag | StreamOutputs::kGyro;
}  // namespace

// Parses a comma-separated list, with spaces around names ignored. "accel, gyro" gives bits 0 and
// 2. An unknown or empty name, as in ",accel", refuses the whole list, and so does an empty list;
// one comma at the very end is accepted.
std::optional<std::uint32_t> StreamOutputs::fromNames(std::string_view names) {
    std::uint32_t outputs = 0;
    while (!names.empty()) {
        const auto comma = names.find(',');
        std::string_view name = names.substr(0, comma);
        // Without a comma the rest becomes empty, which ends the loop after this name.
        names = comma == std::string_view::npos ? std::string_view{} : names.substr(comma + 1);
        while (!name.empty() && name.front() == ' ') name.remove_prefix(1);
        while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
        std::uint32_t bit = 0;
        if (name == "all") bit = kAll;
        for (std::size_t i = 0; i < std::size(kPlaces); ++i)
            if (name == kPlaces[i].name) bit = 1u << i;
        if (bit == 0) return std::nullopt;
        outputs |= bit;
    }
    if (outputs == 0) return std::nullopt;
    return outputs;
}

// Finds the one contiguous range that covers the wanted outputs. Accel and gyro give 0 to 18, so
// the magnetometer's bytes between them are covered too; span.outputs still tells which were
// wanted.
OutputSpan outputSpan(std::uint32_t outputs, bool fusion) noexcept {
    OutputSpan span;
    span.outputs = outputs & StreamOutputs::kAll;
    if (!fusion) {
        span.outputs &= kRawOutputs;
        // Outside fusion a request for quat alone leaves no bit, so the three raw sensors are
        // taken instead of an empty span.
        if (span.outputs == 0) span.outputs = kRawOutputs;
    }
    std::size_t first = kSampleBlockLen, end = 0;
    for (std::size_t i = 0; i < std::size(kPlaces); ++i) {
        if ((span.outputs & (1u << i)) == 0) continue;
        first = std::min(first, kPlaces[i].first);
        end = std::max(end, kPlaces[i].first + kPlaces[i].len);
    }
    span.first = first;
    span.end = end;
    return span;
}

// ---------------------------------------------------------------------------
// Clock model

ClockModel::ClockModel(double nominal_period_s) noexcept : nominal_(nominal_period_s), period_(nominal_period_s) {}

void ClockModel::reset(double nominal_period_s) noexcept {
    nominal_ = nominal_period_s;
    period_ = nominal_period_s;
    phase_ = 0.0;
    points_.clear();
}

// Restarts the model from one known sample: the points go, the period returns to nominal, and the
// phase is set so that sample n falls exactly on t.
void ClockModel::anchor(std::int64_t n, double t) noexcept {
    points_.clear();
    period_ = nominal_;
    phase_ = t - period_ * static_cast<double>(n);
}

// The sample is known to lie between lo and hi; the midpoint is off by at most half that interval.
void ClockModel::add(std::int64_t n, double lo, double hi) { addPoint(n, (lo + hi) / 2.0); }

void ClockModel::addPoint(std::int64_t n, double t) {
    points_.push_back({n, t});
    // Old points leave the window, so the fit follows a slow drift of the chip's clock.
    if (points_.size() > kWindow) points_.pop_front();
    fit();
}

// True when the fit rests on enough samples and agrees with them. The numbers must span at least
// 16, so 16 consecutive samples are not enough but 17 are. With a 10 ms period a single point more
// than 2.5 ms off its prediction denies the lock.
bool ClockModel::locked() const noexcept {
    if (points_.size() < 16 || points_.back().n - points_.front().n < 16) return false;
    for (const auto& p : points_)
        if (std::abs(p.t - at(p.n)) > period_ / 4.0) return false;
    return true;
}

bool ClockModel::fits(std::int64_t n, double lo, double hi) const noexcept {
    const double t = at(n);
    // Tests whether the interval touches the prediction within a third of a period. With a 10 ms
    // period and a prediction of 50 ms, 53 to 60 ms fits and 54 to 60 ms does not.
    return hi >= t - period_ / 3.0 && lo <= t + period_ / 3.0;
}

std::int64_t ClockModel::indexAt(double t) const noexcept {
    // Number of the last sample due at or before t. With phase 5 ms and period 10 ms, 27.5 ms
    // gives 2. floor() rounds down for times before the phase too, where a plain cast would round
    // towards zero.
    return static_cast<std::int64_t>(std::floor((t - phase_) / period_));
}

// Least-squares line of time over sample number: the slope is the period, the intercept the phase.
// Needs at least one point, which addPoint() has just added.
void ClockModel::fit() noexcept {
    const auto count = static_cast<double>(points_.size());
    // Numbers are taken relative to the oldest point, which keeps the sums small and precise in a
    // long stream.
    const std::int64_t n0 = points_.front().n;
    double mean_n = 0.0, mean_t = 0.0;
    for (const auto& p : points_) {
        mean_n += static_cast<double>(p.n - n0);
        mean_t += p.t;
    }
    mean_n /= count;
    mean_t /= count;
    double period = period_;
    // The slope needs a span of samples; until then the period stays as it is.
    if (points_.back().n - n0 >= 8) {
        double snn = 0.0, snt = 0.0;
        for (const auto& p : points_) {
            const double dn = static_cast<double>(p.n - n0) - mean_n;
            snn += dn * dn;
            snt += dn * (p.t - mean_t);
        }
        // Held within 10 percent of nominal, so late reads cannot pull the period far: for 10 ms
        // it stays between 9 and 11 ms.
        if (snn > 0.0) period = std::clamp(snt / snn, nominal_ * 0.9, nominal_ * 1.1);
    }
    period_ = period;
    // Puts the line through the mean point; n0 is added back because phase_ is the time of sample
    // 0.
    phase_ = mean_t - period_ * (mean_n + static_cast<double>(n0));
}

// ---------------------------------------------------------------------------
// Stream

namespace {
// The device whose stream's delivery thread this is, if any.
thread_local const BNO055::Impl* t_delivering_for = nullptr;
}  // namespace

bool SampleStream::deliveringFor(const BNO055::Impl& device) noexcept { return t_delivering_for == &device; }

SampleStream::SampleStream(BNO055::Impl& device, const StreamConfig& config, BNO055::SampleCallback callback)
    : device_(device), config_(config), callback_(std::move(callback)) {
    // At least two slots: push() passes the loss counts of a dropped sample to the one after it,
    // which must be a different slot.
    ring_.resize(std::max<std::size_t>(config_.capacity, 2));
    // Non-blocking, so that the read in take() returns at once when no event is pending.
    event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

SampleStream::~SampleStream() {
    stop();
    if (event_fd_ >= 0) ::close(event_fd_);
}

double SampleStream::now() const noexcept {
    return std::chrono::duration<double>(Clock::now() - origin_).count();
}

void SampleStream::start() {
    const OpMode mode = device_.config.mode.load();
    mode_ = mode;
    const double fusion = fusionRate(mode);
    fusion_ = fusion > 0.0;
    const OutputSpan span = outputSpan(config_.outputs, fusion_);
    span_first_ = span.first;
    // Holds the span's end, counted from the start of the block, not the span's length.
    block_len_ = span.end;
    outputs_ = span.outputs;
    warnUnchecked();
    // The samples will not bring calibration themselves in these cases, so it is read once here
    // and push() gives that value to each sample. A failed read does not keep the stream from
    // starting.
    if (!fusion_ || (config_.outputs & StreamOutputs::kCalibration) == 0) {
        try {
            start_calibration_ = device_.getCalibrationStatus();
        } catch (...) {
        }
    }
    running_.store(true);
    try {
        producer_ = std::thread([this] {
            // The default 50 us timer slack would be added to every wait.
            ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
            if (config_.realtime_priority > 0) {
                sched_param param{};
                param.sched_priority = config_.realtime_priority;
                if (const int err = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param); err != 0)
                    device_.log(LogLevel::Warning, "Stream: real-time priority " +
                                                       std::to_string(config_.realtime_priority) + " refused (" +
                                                       std::strerror(err) + "); running at normal priority");
            }
            produce();
        });
        if (callback_)
            deliverer_ = std::thread([this] {
                // Set before the first callback, so that startStream() can recognise a call made
                // from inside it.
                t_delivering_for = &device_;
                deliverLoop();
            });
    } catch (...) {
        // If the second thread cannot be created, the first is already running and has to be ended
        // before the exception goes on.
        stop();
        throw;
    }
}

// Ends the producer first, then marks the ring as finished, then waits for the delivery thread,
// which still hands over what the ring holds. It can be called repeatedly, and from one of the
// stream's own threads.
void SampleStream::stop() noexcept {
    {
        // Changing the flag under the mutex keeps the wakeup from falling between a waiter's check
        // and its sleep.
        std::lock_guard lock(wake_mutex_);
        running_.store(false);
    }
    wake_.notify_all();
    // A thread joining itself would throw, which in a noexcept function ends the process.
    if (producer_.joinable() && producer_.get_id() != std::this_thread::get_id()) producer_.join();
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    ready_.notify_all();
    if (event_fd_ >= 0) {
        const std::uint64_t one = 1;
        // Makes the descriptor readable, so a poller learns of the end even when no sample is
        // waiting.
        [[maybe_unused]] const auto n = ::write(event_fd_, &one, sizeof one);
    }
    if (deliverer_.joinable() && deliverer_.get_id() != std::this_thread::get_id()) deliverer_.join();
}

void SampleStream::push(const Read& r, std::int64_t n, double timestamp, bool confirmed, bool locked) {
    StreamSample s;
    s.sequence = static_cast<std::uint64_t>(n);
    // The timestamp is in seconds from the stream's origin: 1.5 becomes origin_ns_ plus
    // 1,500,000,000.
    s.timestamp_ns = origin_ns_ + std::llround(timestamp * 1e9);
    // Set before decoding, so the start value stays where the block brings no calibration.
    s.calibration = start_calibration_;
    // Outside fusion the decoder gets the 18 bytes of the three raw sensors alone.
    decodeSampleBlock(r.bytes.data(), fusion_ ? kSampleBlockLen : reg::RAW_BLOCK_LEN, s.data, s.calibration);
    if (outputs_ != StreamOutputs::kAll) {
        // What was not asked for stays as in a default record (bytes outside
        // the span were never read).
        const BNO055::AllData none;
        if ((outputs_ & StreamOutputs::kAccel) == 0) s.data.accel = none.accel;
        if ((outputs_ & StreamOutputs::kMag) == 0) s.data.mag = none.mag;
        if ((outputs_ & StreamOutputs::kGyro) == 0) s.data.gyro = none.gyro;
        if ((outputs_ & StreamOutputs::kEuler) == 0) s.data.euler = none.euler;
        if ((outputs_ & StreamOutputs::kQuaternion) == 0) s.data.quat = none.quat;
        if ((outputs_ & StreamOutputs::kLinearAccel) == 0) s.data.linear_accel = none.linear_accel;
        if ((outputs_ & StreamOutputs::kGravity) == 0) s.data.gravity = none.gravity;
        if ((outputs_ & StreamOutputs::kTemperature) == 0) s.data.temp = none.temp;
        if ((outputs_ & StreamOutputs::kCalibration) == 0) s.calibration = start_calibration_;
    }
    s.confirmed = confirmed;
    s.locked = locked;
    bool first;
    {
        std::lock_guard lock(mutex_);
        s.missed_before = pending_missed_;
        pending_missed_ = 0;
        // A full ring gives up its oldest sample instead of holding up the producer. With 4 slots
        // and head_ at 3, slot 3 is dropped, head_ becomes 0, and the new sample goes into slot (0
        // + 3) % 4 = 3.
        if (count_ == ring_.size()) {
            // The oldest goes; the one after it carries the loss.
            const StreamSample& gone = ring_[head_];
            StreamSample& next = ring_[(head_ + 1) % ring_.size()];
            // Losses add up along the ring: if the dropped sample already carried 2, the next one
            // gains 3, so the reader sees the full gap.
            next.dropped_before += 1 + gone.dropped_before;
            next.missed_before += gone.missed_before;
            head_ = (head_ + 1) % ring_.size();
            --count_;
            ++stats_.dropped;
        }
        ring_[(head_ + count_) % ring_.size()] = s;
        first = count_ == 0;
        ++count_;
        // Counts samples put into the ring, those dropped later included.
        ++stats_.delivered;
    }
    ready_.notify_one();
    // Signalled when the ring goes from empty to filled; until take() empties it again, the
    // descriptor needs no further write.
    if (first && event_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto w = ::write(event_fd_, &one, sizeof one);
    }
}

std::size_t SampleStream::readMany(StreamSample* out, std::size_t max, std::chrono::nanoseconds timeout) {
    // With a callback the delivery thread is the one consumer.
    if (callback_) return 0;
    return take(out, max, timeout);
}

// Takes up to max of the oldest samples. A zero or negative timeout does not wait; a positive one
// waits for the first sample or the stop, not until max are there. After a stop the remaining
// samples can still be taken.
std::size_t SampleStream::take(StreamSample* out, std::size_t max, std::chrono::nanoseconds timeout) {
    if (out == nullptr || max == 0) return 0;
    std::unique_lock lock(mutex_);
    if (timeout > std::chrono::nanoseconds::zero()) {
        const auto waited_for = [this] { return count_ > 0 || stopped_; };
        const auto deadline = deadlineAfter(timeout);
        // A deadline at the end of the clock's range means waiting without a limit.
        if (deadline == Clock::time_point::max())
            ready_.wait(lock, waited_for);
        else
            ready_.wait_until(lock, deadline, waited_for);
    }
    std::size_t taken = 0;
    while (taken < max && count_ > 0) {
        out[taken++] = ring_[head_];
        head_ = (head_ + 1) % ring_.size();
        --count_;
    }
    // Clears the event once the ring is empty. After a stop it is left set, so pollers keep being
    // woken and can see the end.
    if (count_ == 0 && !stopped_ && event_fd_ >= 0) {
        std::uint64_t value;
        [[maybe_unused]] const auto n = ::read(event_fd_, &value, sizeof value);
    }
    return taken;
}

bool SampleStream::read(StreamSample& out, std::chrono::nanoseconds timeout) { return readMany(&out, 1, timeout) == 1; }

StreamStats SampleStream::stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
}

// Calls callback_ with no lock held, so the producer can push meanwhile. The loop ends when the
// stream is stopped and the ring is empty, so samples already buffered are still delivered.
void SampleStream::deliverLoop() {
    StreamSample s;
    for (;;) {
        if (take(&s, 1, std::chrono::milliseconds(100)) == 1) {
            callback_(s);
            continue;
        }
        std::lock_guard lock(mutex_);
        if (stopped_ && count_ == 0) return;
    }
}

}  // namespace velorin

// ---------------------------------------------------------------------------
// The device's side

namespace velorin {

// The copy is made under the lock and used outside it, so the stream outlives a replacement during
// the call.
std::shared_ptr<SampleStream> BNO055::Impl::currentStream() const {
    std::lock_guard lock(stream.mutex);
    return stream.current;
}

void BNO055::Impl::stopStream() noexcept {
    // Called without stream.mutex: stop() waits for the callback to finish, and a callback may
    // itself ask for the current stream. The stopped stream stays current, so its last samples and
    // its stats can still be read.
    if (auto s = currentStream()) s->stop();
}

// Modes with the accelerometer take its rate, also when other sensors run beside it; bandwidth
// code 7 gives 1000 Hz. The rate comes from the chip's register, not from a kept copy, and a
// failed read throws. CONFIG mode gives 0.
double BNO055::Impl::chipOutputRate() {
    static constexpr double kAccel[8] = {7.81, 15.63, 31.25, 62.5, 125.0, 250.0, 500.0, 1000.0};
    static constexpr double kGyro[8] = {523.0, 230.0, 116.0, 47.0, 23.0, 12.0, 64.0, 32.0};
    static constexpr double kMag[8] = {2.0, 6.0, 8.0, 10.0, 15.0, 20.0, 25.0, 30.0};
    const auto setting = [this](std::uint8_t r) {
        // One hold over the switch to page 1 and back, as readPage1Raw() takes no lock.
        std::lock_guard lock(bus.mutex);
        std::uint8_t value = 0;
        if (!readPage1Raw(r, &value, 1)) throw IMUError("Failed to get the sensor settings");
        return value;
    };
    switch (const OpMode m = config.mode.load()) {
        case OpMode::AccOnly:
        case OpMode::AccMag:
        case OpMode::AccGyro:
        case OpMode::AMG: return kAccel[(setting(features::ACC_CONFIG) >> features::ACC_BW_SHIFT) & 7];
        case OpMode::GyroOnly:
        case OpMode::MagGyro: return kGyro[(setting(features::GYR_CONFIG_0) >> features::GYR_BW_SHIFT) & 7];
        case OpMode::MagOnly: return kMag[setting(features::MAG_CONFIG) & 7];
        default: return fusionRate(m);
    }
}

double BNO055::outputRate() { return impl_->chipOutputRate(); }

bool BNO055::startStream(const StreamConfig& config) { return startStream(config, {}); }

namespace {
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The first value of config out of its range, as an Error line's text; empty
// when all are usable.
std::string outOfRange(const StreamConfig& config) {
    // Written as negated comparisons because every comparison with NaN is false; a NaN rate is
    // refused this way.
    if (!(config.rate_hz >= 0.0) || !(config.rate_hz <= StreamConfig::kMaxRateHz))
        return "Stream: rate_hz " + number(config.rate_hz) + " out of range (0, the mode's own rate, to " +
               number(StreamConfig::kMaxRateHz) + " Hz)";
    if (config.capacity < StreamConfig::kMinCapacity || config.capacity > StreamConfig::kMaxCapacity)
        return "Stream: capacity " + std::to_string(config.capacity) + " out of range (" +
               std::to_string(StreamConfig::kMinCapacity) + " to " + std::to_string(StreamConfig::kMaxCapacity) +
               " samples)";
    if (config.realtime_priority < 0 || config.realtime_priority > 99)
        return "Stream: realtime_priority " + std::to_string(config.realtime_priority) +
               " out of range (0, normal scheduling, or 1 to 99)";
    if ((config.outputs & ~StreamOutputs::kAll) != 0 || (config.outputs & kMovingOutputs) == 0) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "Stream: outputs 0x%X out of range (no unknown bit, and one of accel, mag, gyro, euler, quat, "
                      "linear_accel, gravity: temperature and calibration alone do not change with each sample)",
                      static_cast<unsigned>(config.outputs));
        return text;
    }
    return {};
}

// A stream operation in a forked child on an inherited device whose stream
// ran: refused, with the Error line (the threads it would wait for do not
// exist here).
bool refusedInChild(const BNO055::Impl& d) {
    if (!d.inheritedWithReaders()) return false;
    d.logInheritedUse();
    return true;
}
}  // namespace

bool BNO055::startStream(const StreamConfig& config, SampleCallback callback) {
    Impl& d = *impl_;
    if (refusedInChild(d)) return false;
    // Its delivery thread cannot wait for itself to end.
    if (SampleStream::deliveringFor(d)) {
        d.log(LogLevel::Error, "Stream: a start from the stream's own callback is refused; start it from another thread");
        return false;
    }
    if (const std::string why = outOfRange(config); !why.empty()) {
        d.log(LogLevel::Error, why);
        return false;
    }
    // Serialises starts, so that two threads cannot both find no running stream and each install
    // one.
    std::lock_guard start(d.stream.start_mutex);
    // A running stream is not replaced; it has to be stopped first.
    if (auto running = d.currentStream(); running && running->running()) return false;
    if (d.config.mode.load() == OpMode::Config) return false;
    StreamConfig effective = config;
    // The chip's own output rate in the mode: a stream expecting samples
    // faster than the chip makes them would take the same bytes for new
    // samples.
    double chip_rate = fusionRate(d.config.mode.load());
    if (chip_rate == 0.0) {
        try {
            // An unreadable rate does not refuse the start: the check below is skipped, and a
            // rate_hz of 0 becomes 100 Hz.
            chip_rate = d.chipOutputRate();
        } catch (const IMUError&) {
        }
    }
    // Allows 10 percent above the chip's rate: at 50 Hz a request for 54 passes and one for 60 is
    // refused.
    if (chip_rate > 0.0 && config.rate_hz > chip_rate * 1.1) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "Stream: rate_hz %g is above the chip's output rate in this mode (%g Hz); not started",
                      config.rate_hz, chip_rate);
        d.log(LogLevel::Error, text);
        return false;
    }
    // In a fusion mode 0 is passed on as it is; otherwise it is replaced by the chip's rate.
    if (effective.rate_hz == 0.0 && fusionRate(d.config.mode.load()) == 0.0) effective.rate_hz = chip_rate > 0.0 ? chip_rate : 100.0;
    auto fresh = std::make_shared<SampleStream>(d, effective, std::move(callback));
    // The old stream goes first, without the lock: its last callbacks may
    // still ask for the device's stream (and find none), never the new one.
    std::shared_ptr<SampleStream> old;
    {
        std::lock_guard lock(d.stream.mutex);
        old = std::move(d.stream.current);
    }
    // Runs the destructor, which joins the old threads, unless a reader still holds the stream.
    old.reset();
    {
        std::lock_guard lock(d.stream.mutex);
        d.stream.current = fresh;
    }
    // Started after it is installed, so a first callback that asks for the device's stream finds
    // this one.
    fresh->start();
    return true;
}

void BNO055::stopStream() {
    if (refusedInChild(*impl_)) return;
    impl_->stopStream();
}

bool BNO055::streamRunning() const {
    // Answers without the Error line that refusedInChild() would log.
    if (impl_->inheritedWithReaders()) return false;
    auto s = impl_->currentStream();
    return s && s->running();
}

bool BNO055::readSample(StreamSample& out, std::chrono::nanoseconds timeout) {
    if (refusedInChild(*impl_)) return false;
    auto s = impl_->currentStream();
    return s && s->read(out, timeout);
}

std::size_t BNO055::readSamples(StreamSample* out, std::size_t max, std::chrono::nanoseconds timeout) {
    if (refusedInChild(*impl_)) return 0;
    auto s = impl_->currentStream();
    return s ? s->readMany(out, max, timeout) : 0;
}

StreamStats BNO055::getStreamStats() const {
    if (refusedInChild(*impl_))
        throw std::system_error(std::make_error_code(std::errc::operation_not_permitted),
                                "BNO055 inherited through fork() while its stream ran; the child must create its "
                                "own device");
    auto s = impl_->currentStream();
    return s ? s->stats() : StreamStats{};
}

int BNO055::streamEventFd() const {
    if (impl_->inheritedWithReaders()) return -1;
    auto s = impl_->currentStream();
    // The descriptor belongs to the stream and is closed with it, so it has to be fetched again
    // after a new start.
    return s ? s->eventFd() : -1;
}

}  // namespace velorin
