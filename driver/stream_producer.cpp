// The sample stream's producer.
//
// The chip has no data-ready line, so the producer learns when the chip
// updates its outputs from what the reads show: a read whose bytes differ
// from the last sample's saw a new sample, one that shows the same bytes ran
// before the update. Each new sample is read twice: the first read near its
// expected update, the second (the confirming read) right after it, where it
// confirms the frame byte for byte while the chip holds the sample.
//
// The first read is placed at a dithered offset d, uniform in [-a, a] around
// the expected update T: it shows the new sample with probability
// (a - delta) / 2a when the update is delta after T, so T + a - 2a * [new]
// is an unbiased estimate of the update time (one more read follows when it
// came too early). A straight-line fit of these estimates against sample
// numbers gives the chip's period and phase: the expected update times, the
// sample numbers (so a still sensor's identical samples are still counted
// once each) and the timestamps.
#include "stream.hpp"

#include "impl.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace velorin {

namespace {
// Tracking: one sample in this many is read at a dithered offset around its
// expected update, for the clock model; at most one extra read each.
constexpr std::int64_t kProbeEvery = 16;
// Except the first ones after the clock is found, which all get one: the
// points of the finding alone place the updates within a quarter period.
constexpr int kDenseProbes = 64;
// The others are read this long after their expected update (at least the
// dither's half-width, at most a quarter period): beyond the chip's jitter
// and the model's error.
constexpr double kAfterUpdate = 250e-6;
}  // namespace

bool SampleStream::waitUntil(double t, bool precise) {
    if (!running_.load(std::memory_order_relaxed)) return false;
    const auto deadline = origin_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    if (!precise) {
        std::unique_lock lock(wake_mutex_);
        wake_.wait_until(lock, deadline, [this] { return !running_.load(); });
        return running_.load();
    }
    // No spinning: the wait ends the mean wake-up latency early, so that the
    // reads land around their instants on average (what the dithered first
    // reads need), at the cost of a sleep alone.
    const auto sleep_end = deadline - std::min(margin_, max_margin_);
    if (Clock::now() >= sleep_end) return running_.load();
    {
        std::unique_lock lock(wake_mutex_);
        wake_.wait_until(lock, sleep_end, [this] { return !running_.load(); });
    }
    if (!running_.load()) return false;
    // The latency's running mean, kept within the bounds of a wait.
    const auto late = Clock::now() - sleep_end;
    margin_ += (std::chrono::duration_cast<std::chrono::nanoseconds>(late) - margin_) / 8;
    margin_ = std::clamp<std::chrono::nanoseconds>(margin_, std::chrono::nanoseconds::zero(),
                                                   std::chrono::microseconds(1000));
    return true;
}

void SampleStream::warnUnchecked() const {
    if (!config_.check || !fusion_) return;
    const auto read = [this](std::size_t first, std::size_t len) {
        return first >= span_first_ && first + len <= block_len_;
    };
    std::string left;
    const auto add = [&left](const char* what) { left += left.empty() ? what : std::string(", ") + what; };
    if (!read(24, 8)) add("the unit quaternion");
    if (!read(38, 6)) add("gravity's length");
    if (!read(18, 6)) add("the Euler angles' ranges");
    if (config_.check_sum && !(read(0, 6) && read(32, 6) && read(38, 6)))
        add("the sum (accel = linear_accel + gravity)");
    if (left.empty()) return;
    device_.log(LogLevel::Warning, "Stream: the outputs chosen leave " + left +
                                       " unchecked; their frames are checked by the confirming read alone");
}

void SampleStream::warnSlowBus(double shortest_read) {
    if (warned_slow_bus_) return;
    const int reads = config_.check ? 2 : 1;
    // Each sample's reads, plus the first read's distance after the update.
    if (reads * shortest_read + nominal_period_ / 16.0 < nominal_period_) return;
    warned_slow_bus_ = true;
    char text[320];
    std::snprintf(text, sizeof text,
                  "Stream: %s takes %d read%s of %.2f ms on this bus, too long for the chip's %.2f ms period: "
                  "samples will be missed (choose fewer outputs, a faster bus%s)",
                  config_.check ? "a checked sample" : "a sample", reads, reads > 1 ? "s" : "",
                  shortest_read * 1e3, nominal_period_ * 1e3, config_.check ? ", or check off" : " or a lower rate");
    device_.log(LogLevel::Warning, text);
}

SampleStream::Read SampleStream::readBlock() {
    Read r;
    r.t_before = now();
    // The outputs are the chip's samples only while the device runs it in the
    // mode the producer follows, with no configuration change under way
    // from before the read to after it.
    auto invalid = [&] {
        r.ok = false;
        r.invalid = true;
        r.t_after = now();
        std::lock_guard lock(mutex_);
        ++stats_.invalid;
        return r;
    };
    const auto ticket = device_.outputs.ticket();
    if (!ticket || device_.config.suspended.load()) {
        device_.outputs.waitOpen(std::chrono::milliseconds(20));
        r.ok = false;
        r.invalid = true;
        r.t_after = now();
        return r;
    }
    if (device_.config.mode.load() != mode_ || (seen_ticket_ && *seen_ticket_ != *ticket)) {
        mode_changed_ = true;
        r.invalid = true;
        r.t_after = now();
        return r;
    }
    try {
        r.ok = device_.readLen(static_cast<std::uint8_t>(reg::ACC_DATA_X_LSB + span_first_),
                               r.bytes.data() + span_first_, static_cast<std::uint8_t>(block_len_ - span_first_),
                               timing::kBurstAttempts);
    } catch (...) {
        r.ok = false;
    }
    r.t_after = now();
    {
        std::lock_guard lock(mutex_);
        ++stats_.reads;
        if (!r.ok) ++stats_.read_failures;
    }
    if (r.ok) {
        shortest_read_ = std::min(shortest_read_, r.t_after - r.t_before);
        if (timed_reads_ < 8 && ++timed_reads_ == 8) warnSlowBus(shortest_read_);
    }
    // The chip latches the outputs as the read phase begins; clocking the
    // data bytes out after that takes at least their share of the shortest
    // read seen (all of a read's time but the address bytes, less a tenth
    // for the host's own part). On a slow bus that is most of the read.
    r.t_latched = r.t_after;
    if (r.ok && std::isfinite(shortest_read_)) {
        const auto len = static_cast<double>(block_len_ - span_first_);
        r.t_latched = std::max(r.t_before, r.t_after - 0.9 * shortest_read_ * len / (len + 3.0));
    }
    if (r.ok && !device_.outputs.stillGood(*ticket)) return invalid();
    const bool bad = r.ok && implausible(r);
    // The health watch: at once after a failed or all-zero read, else now
    // and then; a chip found out of its mode makes the frame no sample.
    if ((!device_.watchHealth(!r.ok || bad) && r.ok) || bad) {
        // The chip showed no sample of the mode (CONFIG zeros: another
        // program's configuration change, a reset by itself): what it shows
        // once it runs again is found afresh, not taken for the next sample.
        mode_changed_ = true;
        return invalid();
    }
    return r;
}

bool SampleStream::implausible(const Read& r) const noexcept {
    return implausibleBlock(mode_, r.bytes.data(), block_len_, span_first_);
}

bool SampleStream::takeMode(bool restart) {
    seen_ticket_ = device_.outputs.ticket();
    const OpMode mode = device_.config.mode.load();
    const bool new_mode = mode != mode_;
    mode_ = mode;
    mode_changed_ = false;
    if (mode == OpMode::Config) return false;
    const double fusion = fusionRate(mode);
    fusion_ = fusion > 0.0;
    const OutputSpan span = outputSpan(config_.outputs, fusion_);
    span_first_ = span.first;
    block_len_ = span.end;
    outputs_ = span.outputs;
    warned_slow_bus_ = false;
    timed_reads_ = 0;
    shortest_read_ = std::numeric_limits<double>::infinity();
    // A rate asked for holds for the mode the stream started in.
    if (new_mode && restart) follows_chip_rate_ = true;
    double rate = follows_chip_rate_ ? 0.0 : config_.rate_hz;
    if (rate <= 0.0) {
        rate = fusion_ ? fusion : 100.0;
        if (!fusion_) {
            try {
                rate = device_.chipOutputRate();
            } catch (...) {
            }
        }
    }
    nominal_period_ = 1.0 / rate;
    if (restart && new_mode) {
        char text[112];
        std::snprintf(text, sizeof text, "Stream: the chip runs in mode 0x%02X now; following its output rate of %g Hz",
                      static_cast<unsigned>(mode), rate);
        device_.log(LogLevel::Info, text);
        warnUnchecked();
    }
    return true;
}

bool SampleStream::sameBytes(const Read& a, const Read& b) const noexcept {
    return std::memcmp(a.bytes.data() + span_first_, b.bytes.data() + span_first_, block_len_ - span_first_) == 0;
}

bool SampleStream::relationsHold(const Read& r) const noexcept {
    if (!config_.check || !fusion_) return true;
    return fusionRelationsHold(r.bytes, config_.check_sum, span_first_, block_len_ - span_first_);
}

void SampleStream::countLoss(std::uint64_t missed) {
    if (missed == 0) return;
    std::lock_guard lock(mutex_);
    stats_.missed += missed;
    pending_missed_ += static_cast<std::uint32_t>(std::min<std::uint64_t>(missed, 0xFFFFFFFFu - pending_missed_));
}

void SampleStream::produce() {
    std::int64_t last_n = -1;
    bool restart = false;
    while (running_.load()) {
        if (takeMode(restart)) {
            if (restart) {
                std::lock_guard lock(mutex_);
                ++stats_.resyncs;
            }
            produceInMode(last_n);
            restart = true;
        } else {
            // CONFIG mode: nothing to follow until an operating mode runs.
            if (!waitUntil(now() + 0.01)) break;
            restart = true;
        }
    }
}

void SampleStream::produceInMode(std::int64_t& last_n) {
    const double nominal = nominal_period_;
    ClockModel model(nominal);
    // The spin before each read stays within one period.
    max_margin_ = std::chrono::nanoseconds(static_cast<std::int64_t>(nominal * 1e9));
    enum class State { Acquire, Track } state = State::Acquire;

    Read last;             // the last sample's confirmed bytes
    bool have_last = false;
    double last_old = -std::numeric_limits<double>::infinity();  // latest read showing `last`
    double quiet_since = now();  // acquiring: since when the bytes have not changed
    // acquiring: estimated update time of sample last_n (after a restart, the
    // last one delivered in the mode before, so that the gap is counted)
    double count_from = last_n >= 0 ? last_sample_t_ : now();
    int inconsistent = 0;
    int dense_probes = kDenseProbes;  // tracking: samples left that each get a probe
    // After a restart the registers may still hold the sample from before
    // the change: unchanged bytes count as a still sensor's samples only
    // once the chip has shown a new one.
    bool seen_change = last_n < 0;

    auto setPeriod = [&] {
        std::lock_guard lock(mutex_);
        stats_.period_ns = model.locked() ? std::llround(model.period() * 1e9) : 0;
    };

    // Two reads that agree byte for byte; a third (and more) decides when
    // they differ. A read that matches neither the result nor the last sample
    // while the result was already on the chip before it (a read equal to
    // the result came earlier) was corrupted on the wire. False when nothing
    // agreed before `until`.
    auto confirmedPair = [&](Read first, double until, Read& result, double& showing) -> bool {
        std::vector<Read> seen{first};
        Read prev = first;
        for (int extra = 0; extra < 5; ++extra) {
            if (!running_.load()) return false;
            Read next = readBlock();
            if (!next.ok) {
                if (now() > until) break;
                continue;
            }
            if (prev.ok && sameBytes(prev, next)) {
                result = prev;
                showing = next.t_before;
                std::uint64_t bad = 0;
                bool result_seen = false;
                for (const Read& r : seen) {
                    if (!r.ok) continue;
                    if (sameBytes(r, prev)) {
                        result_seen = true;
                    } else if (result_seen && !(have_last && sameBytes(r, last))) {
                        ++bad;
                    }
                }
                std::lock_guard lock(mutex_);
                stats_.corrupted += bad;
                return true;
            }
            if (!config_.check) break;
            seen.push_back(next);
            prev = next;
            if (now() > until) break;
        }
        return false;
    };

    // The first read that shows new bytes keeping the fusion relations (a
    // read that breaks them is read again: if the bytes differ it was
    // corrupted), or the same bytes half a period after the expected update,
    // or a failed read.
    // step: the wait before looking again, a guard's length around the
    // update, else at once half a period after it (a read placed after the
    // update that shows the same bytes saw a still sensor, or an update late).
    auto pollNew = [&](double expected, double period, double guard, double step, double on_time_until,
                       int& first_seen) -> Read {
        Read a = readBlock();
        // The first read, taken on time, tells on which side of it the
        // update was: 1 new, 0 not yet, -1 no use (late or failed).
        first_seen = a.ok && a.t_before <= on_time_until ? (sameBytes(a, last) ? 0 : 1) : -1;
        int broken = 0;
        for (;;) {
            if (!a.ok || !running_.load()) return a;
            if (model.indexAt(a.t_before) != model.indexAt(a.t_latched) && a.t_latched - a.t_before > guard / 2.0) {
                // Held up across an expected update: which sample it saw is
                // unclear. The chip still holds the sample; read again.
                a = readBlock();
                continue;
            }
            if (!sameBytes(a, last)) {
                if (relationsHold(a)) return a;
                // Read again while the chip holds the sample. The same bytes
                // again are what the chip holds (it breaks the relations
                // itself, before its fusion settles): no wire fault.
                Read again = readBlock();
                if (again.ok && sameBytes(again, a)) return a;
                {
                    std::lock_guard lock(mutex_);
                    ++stats_.corrupted;
                }
                if (++broken > 8) {
                    a.ok = false;
                    return a;
                }
                a = again;
                continue;
            }
            if (a.t_before >= expected + period / 2.0) return a;
            // Before the update (or a still sensor): look again, at the
            // latest half a period after the expected update.
            last_old = a.t_before;
            if (!waitUntil(std::min(a.t_after + step, expected + period / 2.0))) return a;
            a = readBlock();
        }
    };

    auto deliver = [&](const Read& r, std::int64_t n, double lo, double hi, bool confirmed) {
        if (last_n >= 0 && n > last_n + 1) countLoss(static_cast<std::uint64_t>(n - last_n - 1));
        double ts = model.ready() ? model.at(n) : (std::isfinite(lo) ? (lo + hi) / 2.0 : hi);
        // The update came after the last read that showed the sample before
        // and before the chip latched the read that showed this one: a time
        // off the model beyond these bounds is brought back within them.
        if (std::isfinite(lo)) ts = std::max(ts, lo);
        ts = std::min(ts, hi);
        push(r, n, ts, confirmed, state == State::Track && model.locked());
        last_n = n;
        last_sample_t_ = ts;
    };

    while (running_.load() && !mode_changed_.load()) {
        const double period = model.period();
        const double guard = period / 8.0;

        if (state == State::Acquire) {
            dense_probes = kDenseProbes;
            Read r = readBlock();
            if (!r.ok) {
                if (!waitUntil(now() + guard)) break;
                continue;
            }
            if (have_last && sameBytes(r, last)) {
                last_old = r.t_before;
                if (seen_change && now() - quiet_since > 3.0 * model.nominalPeriod()) {
                    // Nothing changes (a still sensor): count on the nominal
                    // clock until the bytes move.
                    model.anchor(last_n + 1, r.t_after);
                    state = State::Track;
                    std::lock_guard lock(mutex_);
                    ++stats_.resyncs;
                    continue;
                }
                if (!waitUntil(r.t_before + guard)) break;
                continue;
            }
            Read confirmed;
            double showing = r.t_before;
            if (config_.check) {
                if (!confirmedPair(r, r.t_after + guard, confirmed, showing)) continue;
            } else {
                confirmed = r;
            }
            if (have_last && sameBytes(confirmed, last)) {
                last_old = showing;
                continue;
            }
            const double lo = last_old, hi = r.t_latched;
            // Only a narrow bracket places an update well enough to count
            // from it or to fit the clock to it. On a slow bus back-to-back
            // reads are a read's time apart: that much wider still counts
            // (the probes of tracking then place the updates closer).
            const double read_time = std::isfinite(shortest_read_) ? shortest_read_ : 0.0;
            const bool narrow = hi - lo <= period / 4.0 + read_time;
            if (have_last) {
                seen_change = true;
                std::int64_t n;
                if (last_n < 0) {
                    n = 0;
                } else if (model.locked()) {
                    n = std::max(last_n + 1, model.indexAt((lo + hi) / 2.0));
                } else {
                    n = last_n + std::max<std::int64_t>(
                                     1, std::llround(((lo + hi) / 2.0 - count_from) / model.nominalPeriod()));
                }
                if (narrow) {
                    // A bracket far off the fit so far: a sample was counted
                    // wrongly (sparse changes). Fit again from here.
                    if (model.ready() && !model.fits(n, lo, hi)) model.reset(model.nominalPeriod());
                    model.add(n, lo, hi);
                }
                const std::int64_t before = last_n;
                deliver(confirmed, n, lo, hi, config_.check);
                if (narrow)
                    count_from = (lo + hi) / 2.0;
                else if (before >= 0)
                    count_from += model.nominalPeriod() * static_cast<double>(n - before);
                else
                    count_from = (lo + hi) / 2.0;
                setPeriod();
            }
            last = confirmed;
            have_last = true;
            last_old = showing;
            quiet_since = hi;
            if (model.locked()) state = State::Track;
            if (!waitUntil(showing + guard)) break;
            continue;
        }

        // Tracking: sample n is expected at model.at(n). One sample in
        // kProbeEvery is read at a dithered offset around it, the clock
        // model's point; the others a margin after it, where the first read
        // shows the new sample (no read spent before the update).
        const std::int64_t n = last_n + 1;
        const double expected = model.at(n);
        const double dither = guard / 2.0;
        const bool dense = dense_probes > 0;
        if (dense) --dense_probes;
        const bool probe = dense || n % kProbeEvery == 0;
        const double offset =
            probe ? dither * (2.0 * static_cast<double>(((dense ? n : n / kProbeEvery) * 5) % 16) / 15.0 - 1.0)
                  : std::min(period / 4.0, std::max(dither, kAfterUpdate));
        if (!waitUntil(expected + offset, true)) break;
        int first_seen = -1;
        Read a = pollNew(expected, period, guard, probe ? guard : period, expected + offset + guard / 8.0, first_seen);
        if (!running_.load()) break;
        if (!a.ok) {
            // The bus failed (the driver has retried). The chip's clock runs
            // on; the next read that gets through finds its place from the
            // model, and the samples in between count as missed.
            if (!waitUntil(now() + guard)) break;
            continue;
        }
        if (sameBytes(a, last)) {
            // Half a period past the expected update and still the same
            // bytes: the sensor is still, and the chip produced a sample
            // equal to the last one.
            const std::int64_t k = std::max(n, model.indexAt(a.t_before));
            last_old = a.t_before;
            deliver(last, k, -std::numeric_limits<double>::infinity(), model.at(k), true);
            continue;
        }
        const double lo = last_old, hi = a.t_latched;
        const std::int64_t k = std::max(n, model.indexAt(a.t_before));
        Read confirmed = a;
        double showing = a.t_before;
        bool ok = true;
        if (config_.check) {
            // The confirming read follows at once: the sample is then at its
            // farthest from the next update, which a producer held up by the
            // host would otherwise catch instead.
            const double next = model.at(k + 1);
            Read b = readBlock();
            if (b.ok && sameBytes(b, a)) {
                showing = b.t_before;
            } else {
                // A disagreement: one of the two was corrupted, or the
                // second read already caught the next sample. Read on
                // until two agree; a pair seen too close to the next update
                // cannot tell sample k from k + 1 and is left to the next round.
                Read agreed;
                double agreed_showing = 0.0;
                ok = confirmedPair(b, next - guard / 4.0, agreed, agreed_showing);
                if (ok && sameBytes(agreed, a)) {
                    // A, B, A: B was corrupted.
                    showing = agreed_showing;
                    std::lock_guard lock(mutex_);
                    ++stats_.corrupted;
                } else if (ok && sameBytes(agreed, last)) {
                    // A was corrupted and the chip still shows the last
                    // sample: the update has not come yet. Poll on.
                    last_old = agreed_showing;
                    {
                        std::lock_guard lock(mutex_);
                        ++stats_.corrupted;
                    }
                    continue;
                } else if (ok && b.t_latched < next - guard / 2.0) {
                    confirmed = agreed;
                    showing = agreed_showing;
                    std::lock_guard lock(mutex_);
                    ++stats_.corrupted;
                } else {
                    ok = false;
                    if (agreed_showing > 0.0 && !sameBytes(agreed, a)) {
                        // Probably sample k + 1 already: it becomes the
                        // reference the next round compares with.
                        last = agreed;
                        last_old = agreed_showing;
                    }
                }
            }
        }
        if (!ok) {
            std::lock_guard lock(mutex_);
            ++stats_.unconfirmed;
            if (last_n >= 0) {
                stats_.missed += static_cast<std::uint64_t>(k - last_n);
                pending_missed_ += static_cast<std::uint32_t>(k - last_n);
            }
            last_n = k;
            last_sample_t_ = model.at(k);
            continue;
        }
        if (k == n) {
            const double at = model.at(k);
            const bool fits = hi >= at - period / 3.0 && lo <= at + period / 3.0;
            inconsistent = fits ? 0 : inconsistent + 1;
            if (probe && first_seen >= 0) model.addPoint(k, expected + dither - 2.0 * dither * first_seen);
        }
        deliver(confirmed, k, lo, hi, config_.check);
        setPeriod();
        last = confirmed;
        last_old = showing;
        if (inconsistent >= 3) {
            state = State::Acquire;
            quiet_since = now();
            count_from = model.at(last_n);
            inconsistent = 0;
            model.reset(model.nominalPeriod());
            std::lock_guard lock(mutex_);
            ++stats_.resyncs;
        }
    }
}

}  // namespace velorin
