// Streaming readings: the sample stream, and the polling and interrupt-driven readers.

#include <time.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <type_traits>

#include "common.hpp"
#include "options.hpp"
#include "output.hpp"
#include "session.hpp"
#include "stream.hpp"

namespace velorin_tool {

namespace {

// Turns sensor readings into output rows or a redrawn table, by two routes. streamAll starts the
// library's sample stream, and consumeStream pulls batches from it; streamRaw gives a reader a
// callback that pushes into a SampleQueue, which consume drains. Both loops check g_stop, the
// deadline and the count between short waits, and tell by StreamEnd why they ended. Except for
// interrupt-driven readings, an OutageWatch follows the gaps between readings, and outageFailure
// turns a recorded gap into a Failure after the reader has stopped.
template <typename Sample>
class SampleQueue {
public:
    // The newest readings win: with 1000 waiting, the next push removes the oldest and counts one
    // as dropped, so the producer never waits for room. The time is taken under the lock, which
    // keeps the queue in time order.
    void push(const Sample& s) {
        {
            std::lock_guard lock(mutex_);
            if (items_.size() >= kCapacity) {
                items_.pop_front();
                ++dropped_;
            }
            items_.push_back({Clock::now(), s});
        }
        ready_.notify_one();
    }
    std::vector<std::pair<Clock::time_point, Sample>> takeAll(Clock::duration wait) {
        std::unique_lock lock(mutex_);
        // The predicate covers spurious wake-ups and readings that arrived before the wait. On a
        // timeout the result is simply empty, which gives the caller a chance to look at its stop
        // conditions.
        ready_.wait_for(lock, wait, [this] { return !items_.empty(); });
        std::vector<std::pair<Clock::time_point, Sample>> out(items_.begin(), items_.end());
        items_.clear();
        return out;
    }

    // Readings pushed out unwritten because the output fell behind.
    unsigned long dropped() {
        std::lock_guard lock(mutex_);
        return dropped_;
    }

private:
    // At 100 readings a second this is a backlog of 10 s.
    static constexpr std::size_t kCapacity = 1000;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::pair<Clock::time_point, Sample>> items_;
    unsigned long dropped_ = 0;
};

// Stretches without a reading longer than a bound: the chip did not answer
// (a loose wire, a brown-out), and the rows have a gap there.
class OutageWatch {
public:
    // The start counts as a reading, so a chip that is silent from the beginning is noticed too.
    OutageWatch(Clock::duration bound, Clock::time_point start) : bound_(bound), last_(start) {}
    void reading(Clock::time_point when) {
        // The gap is measured before last_ moves. The max keeps a timestamp older than last_ from
        // moving it back, which would make the next gap look longer than it was.
        note(when);
        last_ = std::max(last_, when);
    }
    // Counts the silence after the last reading, which no later reading would reveal.
    void end(Clock::time_point now) { note(now); }
    bool any() const { return count_ > 0; }
    std::string text() const {
        const auto seconds = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
        if (count_ == 1) return format("the chip gave no reading for %.1f s", seconds(longest_));
        return format("the chip gave no reading %u times, for %.1f s in all (the longest %.1f s)", count_,
                      seconds(total_), seconds(longest_));
    }

private:
    void note(Clock::time_point t) {
        const auto gap = t - last_;
        // A gap equal to the bound is still no outage. Past it the whole gap counts, not just the
        // excess: with a bound of 1 s, a gap of 3 s adds 3 s.
        if (gap <= bound_) return;
        ++count_;
        total_ += gap;
        longest_ = std::max(longest_, gap);
    }
    Clock::duration bound_;
    Clock::time_point last_;
    unsigned count_ = 0;
    Clock::duration total_{};
    Clock::duration longest_{};
};

// The longest the chip may go without a reading: ten periods, at least a second.
Clock::duration outageBound(double rate_hz) {
    // At 100 Hz ten periods are 0.1 s, so the bound is 1 s; at 2 Hz it is 5 s. The rate must be
    // above 0.
    return std::max<Clock::duration>(1s, std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(10.0 / rate_hz)));
}

template <typename Sample>
void warnDropped(SampleQueue<Sample>& queue) {
    if (const unsigned long n = queue.dropped()) {
        std::fprintf(stderr, "velorin: warning: %lu readings were dropped: the output did not keep up\n", n);
    }
}

template <typename Sample>
StreamEnd consume(Session& s, const StreamSettings& st, SampleQueue<Sample>& queue, const std::string& csv_header,
                  bool gpio, Clock::time_point t0, unsigned errors_before, OutageWatch* outages) {
    std::optional<Clock::time_point> deadline;
    // The duration runs from t0, not from the first reading, so waiting for the chip uses it up.
    if (st.duration) deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*st.duration));
    if (st.format == Format::Csv && !emit(csv_header)) return StreamEnd::OutputClosed;

    LiveView view;
    long n = 0;
    auto last_draw = Clock::time_point{};
    auto last_calib = Clock::time_point{};
    std::optional<velorin::CalibrationStatus> calib;
    std::optional<std::pair<Clock::time_point, Sample>> latest;
    for (;;) {
        if (g_stop) return StreamEnd::Interrupted;
        const auto now = Clock::now();
        if (deadline && now >= *deadline) break;
        // Only errors since errors_before count, and only until the first reading has come; after
        // that an error no longer ends the run here.
        if (gpio && s.reporter->errors() != errors_before && n == 0) {
            throw Failure("the interrupt reader stopped: " + s.reporter->lastError() +
                          " (is sysfs GPIO available, and is the line number right?)");
        }
        // The 50 ms limit bounds how long a stop request can go unnoticed while no readings come.
        auto wait = std::chrono::duration_cast<Clock::duration>(50ms);
        if (deadline) wait = std::min(wait, *deadline - now);
        for (const auto& [when, sample] : queue.takeAll(wait)) {
            // This leaves only the batch. A reading stamped after the deadline means the deadline
            // has passed, so the next pass of the outer loop ends the run.
            if (deadline && when > *deadline) break;
            if (outages) outages->reading(when);
            ++n;
            const double t = std::chrono::duration<double>(when - t0).count();
            bool ok = true;
            if (st.format == Format::Csv) ok = emit(csvLine(t, sample));
            else if (st.format == Format::Json) ok = emit(jsonLine(t, sample));
            else if (st.format == Format::Text) {
                if constexpr (std::is_same_v<Sample, BNO055::AllData>) ok = emit(summaryLine(t, sample));
            } else latest = {when, sample};
            if (!ok) return StreamEnd::OutputClosed;
            if (st.count && n >= *st.count) break;
        }
        if (st.format == Format::Table && latest && Clock::now() - last_draw >= 66ms) {
            if constexpr (std::is_same_v<Sample, BNO055::AllData>) {
                if (Clock::now() - last_calib >= 500ms) {
                    last_calib = Clock::now();
                    try {
                        calib = s.imu->getCalibrationStatus();
                    } catch (const velorin::IMUError&) {
                        calib.reset();
                    }
                }
            }
            last_draw = Clock::now();
            if (!view.draw(tableLines(latest->second, std::chrono::duration<double>(latest->first - t0).count(), n,
                                      calib))) {
                return StreamEnd::OutputClosed;
            }
        }
        if (st.count && n >= *st.count) break;
    }
    // The 66 ms limit on redrawing may have skipped the last readings, so the final state is drawn
    // once more.
    if (st.format == Format::Table && latest) {
        view.draw(tableLines(latest->second, std::chrono::duration<double>(latest->first - t0).count(), n, calib));
    }
    return StreamEnd::Done;
}

StreamEnd consumeStream(Session& s, const StreamSettings& st, long& rows, OutageWatch& outages) {
    const auto t0 = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (st.duration)
        deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*st.duration));
    if (st.format == Format::Csv && !emit(csvHeaderStream(st.outputs))) return StreamEnd::OutputClosed;
    const SampleClock times(t0);
    // The chip sets the rate: a lower --rate keeps every n-th sample (the
    // sequence numbers show which).
    double chip_rate = 100.0;
    // A chip that cannot tell its rate does not end the run; 100 Hz is assumed.
    try {
        chip_rate = s.imu->outputRate();
    } catch (const velorin::IMUError&) {
    }
    // With the chip at 100 Hz, --rate 30 gives 3.33, rounded to 3, so about 33 rows a second.
    // --rate 1000 would round to 0, and the max makes that 1: every sample is kept.
    const std::uint64_t every =
        std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(chip_rate / st.rate)));
    std::optional<std::uint64_t> next;
    LiveView view;
    auto last_draw = Clock::time_point{};
    std::vector<velorin::StreamSample> batch(256);
    for (;;) {
        if (g_stop) return StreamEnd::Interrupted;
        const auto now = Clock::now();
        if (deadline && now >= *deadline) break;
        auto wait = std::chrono::duration_cast<Clock::duration>(50ms);
        if (deadline) wait = std::min(wait, *deadline - now);
        const std::size_t n = s.imu->readSamples(batch.data(), batch.size(), wait);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& sample = batch[i];
            // Skipped samples must be seen here too, before the thinning below, or a low --rate
            // would pass for an outage. The timestamp is read as time since the epoch of Clock, so
            // both must use the same clock.
            outages.reading(Clock::time_point(std::chrono::nanoseconds(sample.timestamp_ns)));
            // With every at 10 and sample 0 kept, samples 1 to 9 are skipped. If sample 10 was
            // lost, 11 is kept in its place and the next one due is 21.
            if (next && sample.sequence < *next) continue;
            next = sample.sequence + every;
            const SampleTimes when = times.at(sample.timestamp_ns);
            if (deadline && when.t > std::chrono::duration<double>(*deadline - t0).count()) break;
            ++rows;
            bool ok = true;
            if (st.format == Format::Csv) ok = emit(csvLine(sample, when, st.outputs));
            else if (st.format == Format::Json) ok = emit(jsonLine(sample, when, st.outputs));
            else if (st.format == Format::Text) ok = emit(summaryLine(when.t, sample.data));
            else if (Clock::now() - last_draw >= 66ms) {
                // Samples between two redraws are not shown but still count in rows, and so toward
                // --count.
                last_draw = Clock::now();
                ok = view.draw(tableLines(sample, when, rows));
            }
            if (!ok) return StreamEnd::OutputClosed;
            if (st.count && rows >= *st.count) return StreamEnd::Done;
        }
    }
    return StreamEnd::Done;
}

// A run that lost readings to an outage did not read what it was asked for.
void outageFailure(const OutageWatch& outages, StreamEnd end) {
    // An interrupted run still fails for its gaps; one ended by a closed output does not.
    if (outages.any() && end != StreamEnd::OutputClosed) {
        throw Failure(outages.text() + ": the readings have a gap there (is the wiring loose, or the power?)");
    }
}

}  // namespace

StreamEnd streamAll(Session& s, const StreamSettings& st) {
    velorin::StreamConfig config;
    config.capacity = 4096;
    config.outputs = st.outputs;
    config.realtime_priority = st.realtime_priority;
    // Thrown before the try block, so stopStream is not called for a stream that never started.
    if (!s.imu->startStream(config)) throw Failure("the sample stream could not be started");
    long rows = 0;
    double chip_rate = 100.0;
    try {
        chip_rate = s.imu->outputRate();
    } catch (const velorin::IMUError&) {
    }
    // The bound follows the chip's rate, not --rate, because consumeStream reports samples to the
    // watch before thinning them.
    OutageWatch outages(outageBound(chip_rate), Clock::now());
    StreamEnd end;
    try {
        end = consumeStream(s, st, rows, outages);
        // Taken before stopStream, so the time spent stopping does not count as silence.
        outages.end(Clock::now());
        s.imu->stopStream();
        // Goes to stderr, so the rows on stdout can be piped on unmixed.
        std::fputs(streamSummary(s.imu->getStreamStats(), rows, st.format == Format::Json).c_str(), stderr);
    } catch (...) {
        s.imu->stopStream();
        throw;
    }
    // Comes last, so the summary is printed even when this throws, and outside the try block, so
    // the stream is not stopped twice.
    outageFailure(outages, end);
    return end;
}

StreamEnd streamRaw(Session& s, const StreamSettings& st) {
    SampleQueue<BNO055::RawSensorData> queue;
    // The callback holds a reference to the local queue, so a started reader must be stopped
    // before this function is left, by return or by exception.
    auto push = [&queue](const BNO055::RawSensorData& d) { queue.push(d); };
    // Both values are taken before the reader starts, so errors during its start count as new.
    const auto t0 = Clock::now();
    const unsigned errors_before = s.reporter->errors();
    const bool started =
        st.gpio ? (st.gpio_chip.empty()
                       ? s.imu->startInterruptDrivenReading(*st.gpio, push)
                       : s.imu->startInterruptDrivenReading(st.gpio_chip, static_cast<unsigned>(*st.gpio), push))
                : s.imu->startRawAsyncReading(st.rate, push);
    // The tests go from the narrowest case to the widest: a failed start with a GPIO chip name
    // would also match the next two.
    if (!started && st.gpio && !st.gpio_chip.empty()) {
        throw Failure("the interrupt reader could not request line " + std::to_string(*st.gpio) + " of " +
                      st.gpio_chip + " (does the chip exist, and is the line free?" +
                      (st.gpio_defaulted ? " A number in the sysfs numbering is given as --gpio sysfs:N)" : ")"));
    }
    if (!started && st.gpio) {
        throw Failure("the interrupt reader could not be started on GPIO line " + std::to_string(*st.gpio) +
                      " (is sysfs GPIO available, and is the line number right?)");
    }
    if (!started) throw Failure("the reader could not be started");
    auto stopReader = [&] {
        if (st.gpio) s.imu->stopInterruptDrivenReading();
        else s.imu->stopRawAsyncReading();
    };
    // The interrupt line paces --gpio readings by the chip's events, which
    // may be far apart; the polling reader reads at --rate.
    std::optional<OutageWatch> outages;
    if (!st.gpio) outages.emplace(outageBound(st.rate), t0);
    StreamEnd end;
    try {
        end = consume(s, st, queue, csvHeaderRaw(), st.gpio.has_value(), t0, errors_before,
                      outages ? &*outages : nullptr);
        if (outages) outages->end(Clock::now());
        // The reader stops before warnDropped asks, so the number of dropped readings is final.
        stopReader();
        warnDropped(queue);
    } catch (...) {
        stopReader();
        throw;
    }
    if (outages) outageFailure(*outages, end);
    return end;
}

Format resolveFormat(Format f) {
    // A terminal gets the redrawn table, a pipe or file plain rows; a format chosen outright is
    // returned unchanged.
    if (f == Format::Auto) return isTerminal(stdout) ? Format::Table : Format::Csv;
    return f;
}

}  // namespace velorin_tool
