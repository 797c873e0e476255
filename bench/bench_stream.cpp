// The sample stream's bench (bench/bench.py runs it and reads its JSON line).
//
//   velorin_bench_stream once ERROR SECONDS
//       The stream for SECONDS and the polling async reader at 100 Hz for
//       SECONDS (at most 60), one after the other, on a moving virtual
//       sensor whose chip clock is
//       off by ERROR (for example -0.03) with 200 us jitter. Each delivery is
//       matched by its bytes to the chip's own samples: unique samples over
//       samples produced, duplicates, misses; the stream's timestamp error
//       against the true production time (p50, p99, max); process CPU per
//       delivered sample. Then the stream with checking off (at most 60 s):
//       its bus reads per delivered sample. The stream's counters are taken
//       over the measured stretch (after the 300 ms it takes to lock on).
//   velorin_bench_stream cpu MODE WINDOW WINDOWS
//       Host CPU per delivered sample, the stream (checking on) against the
//       polling reader, in WINDOWS rounds of four windows of WINDOW
//       seconds on one virtual chip: the stream with a consumer woken by
//       each sample, the stream with one taking what came every 100 ms, the
//       reader, then none of them (the virtual chip's own threads, taken
//       off the others). MODE ndof: 100 Hz
//       fusion, the async reader at 100 Hz, chip clock 200 us jitter; amg:
//       the raw AMG mode at 1 kHz, the raw async reader at 1 kHz, 20 us.
//       The ratio is the median of the rounds' ratios.
//   velorin_bench_stream wire CLOCK_HZ ERROR SECONDS OUTPUTS [unchecked]
//       The stream (checking on unless unchecked) in NDOF on an I2C wire at
//       CLOCK_HZ (the virtual chip's wire time), chip clock off by ERROR
//       with 200 us jitter, reading OUTPUTS (names as velorin read
//       --outputs takes them): delivered over produced, reads per sample,
//       and the Warning lines the stream logged.
//   velorin_bench_stream relations FRAMES
//       Offline, over FRAMES clean fusion frames of the moving sensor (fast
//       motion included): false rejects of the fusion relations (and of the
//       opt-in sum relation), and the share of single-bit flips they catch,
//       per field group and bit position.
//   velorin_bench_stream integrity FLIP_RATE SECONDS [BIT]
//       The stream with checking on and off while the I2C wire flips one bit
//       in FLIP_RATE of the reads (any bit, or always bit BIT 0..7 of the
//       byte it hits: a systematic fault, which can hit both reads of a
//       sample alike): corrupted frames injected, delivered samples that
//       differ from the chip's (uncaught), by field group, and the bus cost
//       (reads per delivered sample).
//
// Runs over the i2c-dev path: start it with
// LD_PRELOAD=<build>/sim/libvelorin_sim_preload.so.
#include <velorin/bno055.hpp>

#include "driver/stream.hpp"
#include "sim/fronts/i2c_bus.hpp"
#include "sim/chip/chip.hpp"
#include "sim/chip/motion.hpp"
#include "sim/vfs/vfs.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using velorin::BNO055;
namespace sim = velorin::sim;
using Clock = std::chrono::steady_clock;

constexpr const char* kBus = "/dev/i2c-velorin-bench-stream";

// Builds a lookup key from the raw bytes of the decoded values. The fields are appended one by
// one, so padding between the members of AllData cannot make equal samples differ. Equality is bit
// for bit, with no tolerance, so both sides of a comparison must come from the same conversion.
std::string key(const BNO055::AllData& d) {
    std::string k;
    auto add = [&k](const void* p, std::size_t n) { k.append(static_cast<const char*>(p), n); };
    for (const velorin::Vector3* v : {&d.accel, &d.mag, &d.gyro, &d.euler, &d.linear_accel, &d.gravity})
        add(v, sizeof *v);
    add(&d.quat, sizeof d.quat);
    add(&d.temp, 1);
    return k;
}

// Turns a chip sample into the same record type that the driver delivers, so that the keys of both
// can be compared. Bytes past the end of the block stay zero, and the decoded calibration status
// is dropped because AllData is all that key() reads.
BNO055::AllData decodeBlock(const sim::OutputBlock& block) {
    std::uint8_t bytes[velorin::kSampleBlockLen] = {};
    std::copy(block.begin(), block.end(), bytes);
    BNO055::AllData d;
    velorin::CalibrationStatus c;
    velorin::decodeSampleBlock(bytes, sizeof bytes, d, c);
    return d;
}

// User plus system time of the whole process. The motion source and the virtual chip are included,
// not just the driver.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

struct Rig {
    explicit Rig(double error, std::uint32_t seed = 5, velorin::OpMode mode = velorin::OpMode::NDOF,
                 std::chrono::microseconds jitter = 200us, std::uint32_t wire_hz = 0)
        : chip(std::make_shared<sim::Chip>()) {
        chip->setBootTime(5ms);
        chip->setLogEnabled(false);
        chip->setSampleClock({error, jitter, seed});
        if (wire_hz != 0) chip->setI2cWireTime(wire_hz);
        sim::addI2cBus(kBus, chip, sim::DEFAULT_I2C_ADDRESS);
        motion = std::make_unique<sim::Motion>(chip, sim::MotionSettings{seed});
        motion->start();
        imu = std::make_unique<BNO055>(0x28, kBus);
        imu->setLogger([this](velorin::LogLevel level, std::string_view line) {
            if (level != velorin::LogLevel::Warning) return;
            std::lock_guard lock(warnings_mutex);
            warnings.emplace_back(line);
        });
        if (!imu->begin(mode)) std::exit(2);
    }
    std::mutex warnings_mutex;
    std::vector<std::string> warnings;
    ~Rig() {
        imu.reset();
        motion.reset();
        sim::removeI2cBus(kBus);
    }
    std::shared_ptr<sim::Chip> chip;
    std::unique_ptr<sim::Motion> motion;
    std::unique_ptr<BNO055> imu;
};

struct Delivery {
    BNO055::AllData data;
    std::int64_t timestamp_ns = 0;  // 0: none (the polling reader)
};

// Counts are by the chip's sample index. ts_error_ms holds signed errors, positive when the
// delivered timestamp is later than the true time, and stays empty for deliveries without
// timestamps.
struct Tally {
    std::uint64_t delivered = 0, unique = 0, duplicates = 0, produced = 0, unmatched = 0;
    std::vector<double> ts_error_ms;
    double cpu_us_per_sample = 0.0;
};

// Matches deliveries to the chip's samples by their bytes.
Tally tally(const std::vector<Delivery>& got, const sim::Chip& chip, double cpu_s) {
    Tally t;
    // A multimap, because a sensor at rest can produce several samples with the same bytes. The
    // values point into the vector shown, which must stay unchanged while they are used.
    std::multimap<std::string, const sim::ProducedSample*> by_key;
    const auto shown = chip.shownSamples();
    for (const auto& p : shown) by_key.emplace(key(decodeBlock(p.block)), &p);
    std::map<std::uint64_t, int> seen;
    // These starting values make first greater than last until something matches, which is how the
    // produced count below comes out as 0.
    std::uint64_t first = UINT64_MAX, last = 0;
    for (const auto& d : got) {
        ++t.delivered;
        const auto range = by_key.equal_range(key(d.data));
        // An unmatched delivery, for example one with a flipped bit, is counted but takes no part
        // in the unique, duplicate or produced figures.
        if (range.first == range.second) {
            ++t.unmatched;
            continue;
        }
        // Equal bytes (a still stretch) match the sample nearest in time.
        const sim::ProducedSample* best = range.first->second;
        // Without a timestamp there is nothing to choose by, so the first sample with these bytes
        // is kept.
        if (d.timestamp_ns != 0) {
            for (auto it = range.first; it != range.second; ++it) {
                const auto ns = [](const sim::ProducedSample* p) {
                    return std::chrono::duration_cast<std::chrono::nanoseconds>(p->time.time_since_epoch()).count();
                };
                if (std::llabs(ns(it->second) - d.timestamp_ns) < std::llabs(ns(best) - d.timestamp_ns))
                    best = it->second;
            }
            // The signed difference in milliseconds: a timestamp 1,500,000 ns after the true time
            // gives +1.5.
            t.ts_error_ms.push_back(
                static_cast<double>(d.timestamp_ns -
                                    std::chrono::duration_cast<std::chrono::nanoseconds>(best->time.time_since_epoch())
                                        .count()) /
                1e6);
        }
        // Each delivery after the first of the same index counts, so a sample delivered three
        // times adds two duplicates.
        if (++seen[best->index] > 1) ++t.duplicates;
        first = std::min(first, best->index);
        last = std::max(last, best->index);
    }
    t.unique = seen.size();
    // The inclusive span of matched indices: 10 to 19 means 10 samples produced. Samples before
    // the first match or after the last are not counted as missed.
    t.produced = last >= first ? last - first + 1 : 0;
    t.cpu_us_per_sample = t.delivered ? cpu_s * 1e6 / static_cast<double>(t.delivered) : 0.0;
    return t;
}

// Quantile of the absolute values. The vector is taken by value because it is changed and sorted
// here. With four values, q = 0.5 picks element 2, and q = 1.0 gives index 4, which is clamped to
// 3, the maximum.
double quantile(std::vector<double> v, double q) {
    if (v.empty()) return 0.0;
    for (auto& x : v) x = std::abs(x);
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

std::string tallyJson(const Tally& t) {
    char buf[512];
    // Misses are produced minus unique; the min() keeps the unsigned subtraction from wrapping
    // below zero.
    std::snprintf(buf, sizeof buf,
                  "{\"delivered\":%llu,\"unique\":%llu,\"duplicates\":%llu,\"produced\":%llu,\"misses\":%llu,"
                  "\"unmatched\":%llu,\"ts_p50_ms\":%.4f,\"ts_p99_ms\":%.4f,\"ts_max_ms\":%.4f,"
                  "\"cpu_us_per_sample\":%.1f}",
                  (unsigned long long)t.delivered, (unsigned long long)t.unique, (unsigned long long)t.duplicates,
                  (unsigned long long)t.produced, (unsigned long long)(t.produced - std::min(t.produced, t.unique)),
                  (unsigned long long)t.unmatched, quantile(t.ts_error_ms, 0.5), quantile(t.ts_error_ms, 0.99),
                  quantile(t.ts_error_ms, 1.0), t.cpu_us_per_sample);
    return buf;
}

// The counters over a stretch: b less a.
velorin::StreamStats since(const velorin::StreamStats& a, const velorin::StreamStats& b) {
    velorin::StreamStats d = b;
    d.delivered -= a.delivered;
    d.missed -= a.missed;
    d.dropped -= a.dropped;
    d.corrupted -= a.corrupted;
    d.unconfirmed -= a.unconfirmed;
    d.reads -= a.reads;
    d.read_failures -= a.read_failures;
    d.resyncs -= a.resyncs;
    d.invalid -= a.invalid;
    return d;
}

// Runs the stream for seconds after it locked on; stats and transactions
// (the chip's, all of the device's reads) over that stretch.
std::vector<Delivery> runStream(Rig& rig, double seconds, velorin::StreamConfig config, double& cpu_s,
                                velorin::StreamStats* stats = nullptr, std::uint64_t* transactions = nullptr) {
    std::vector<Delivery> got;
    if (!rig.imu->startStream(config)) std::exit(3);
    std::this_thread::sleep_for(300ms);  // lock onto the chip's clock first
    velorin::StreamSample drop[4096];
    rig.imu->readSamples(drop, 4096, 0ns);
    const velorin::StreamStats s0 = rig.imu->getStreamStats();
    const auto t0 = rig.chip->counters().transactions;
    const double c0 = cpuSeconds();
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<velorin::StreamSample> batch(256);
    while (Clock::now() < end) {
        const auto n = rig.imu->readSamples(batch.data(), batch.size(), 50ms);
        for (std::size_t i = 0; i < n; ++i) got.push_back({batch[i].data, batch[i].timestamp_ns});
    }
    cpu_s = cpuSeconds() - c0;
    if (stats != nullptr) *stats = since(s0, rig.imu->getStreamStats());
    if (transactions != nullptr) *transactions = rig.chip->counters().transactions - t0;
    rig.imu->stopStream();
    return got;
}

int once(double error, double seconds) {
    std::string stream_json, poll_json, stats_json;
    {
        Rig rig(error);
        double cpu = 0;
        velorin::StreamStats st;
        const auto got = runStream(rig, seconds, {}, cpu, &st);
        stream_json = tallyJson(tally(got, *rig.chip, cpu));
        char buf[256];
        std::snprintf(buf, sizeof buf,
                      "{\"reads\":%llu,\"corrupted\":%llu,\"missed\":%llu,\"unconfirmed\":%llu,\"resyncs\":%llu}",
                      (unsigned long long)st.reads, (unsigned long long)st.corrupted, (unsigned long long)st.missed,
                      (unsigned long long)st.unconfirmed, (unsigned long long)st.resyncs);
        stats_json = buf;
    }
    {
        Rig rig(error);
        double cpu = 0;
        velorin::StreamStats st;
        velorin::StreamConfig config;
        config.check = false;
        const auto got = runStream(rig, std::min(seconds, 60.0), config, cpu, &st);
        char buf[160];
        std::snprintf(buf, sizeof buf, ",\"unchecked\":{\"delivered\":%zu,\"reads\":%llu}", got.size(),
                      (unsigned long long)st.reads);
        stats_json.pop_back();  // into the checked stream's counters
        stats_json += buf;
        stats_json += "}";
    }
    {
        Rig rig(error);
        std::mutex mutex;
        std::vector<Delivery> got;
        const double c0 = cpuSeconds();
        rig.imu->startAsyncReading(100.0, [&](const BNO055::AllData& d) {
            std::lock_guard lock(mutex);
            got.push_back({d, 0});
        });
        std::this_thread::sleep_for(
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, 60.0))));
        rig.imu->stopAsyncReading();
        const double cpu = cpuSeconds() - c0;
        poll_json = tallyJson(tally(got, *rig.chip, cpu));
    }
    std::printf("{\"error\":%g,\"seconds\":%g,\"stream\":%s,\"stream_stats\":%s,\"poll\":%s}\n", error, seconds,
                stream_json.c_str(), stats_json.c_str(), poll_json.c_str());
    return 0;
}

int cpu(const std::string& mode, double window, int windows) {
    const bool amg = mode == "amg";
    if (!amg && mode != "ndof") return 1;
    const double rate = amg ? 1000.0 : 100.0;
    Rig rig(0.0, 7, amg ? velorin::OpMode::AMG : velorin::OpMode::NDOF, amg ? 20us : 200us);
    const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(window));
    std::vector<double> stream_us, batched_us, poll_us, ratios, batched_ratios;
    double idle_total = 0.0;
    std::uint64_t stream_reads = 0, stream_delivered = 0;
    // The stream for a window: CPU per delivered sample (the idle share not
    // taken off yet). A consumer that waits for each sample (woken by each),
    // or one that takes what came every 100 ms.
    const auto streamWindow = [&](bool each, std::uint64_t& delivered) -> double {
        velorin::StreamConfig config;
        config.rate_hz = rate;
        config.capacity = 16384;
        if (!rig.imu->startStream(config)) std::exit(3);
        std::this_thread::sleep_for(300ms);
        std::vector<velorin::StreamSample> batch(256);
        rig.imu->readSamples(batch.data(), batch.size(), 0ns);
        const velorin::StreamStats s0 = rig.imu->getStreamStats();
        const double c0 = cpuSeconds();
        delivered = 0;
        for (const auto end = Clock::now() + span; Clock::now() < end;) {
            if (!each) std::this_thread::sleep_for(100ms);
            delivered += rig.imu->readSamples(batch.data(), batch.size(), each ? 50ms : 0ns);
        }
        const double used = cpuSeconds() - c0;
        const velorin::StreamStats st = since(s0, rig.imu->getStreamStats());
        rig.imu->stopStream();
        stream_reads += st.reads;
        stream_delivered += st.delivered;
        return used;
    };
    for (int w = 0; w < windows; ++w) {
        std::uint64_t delivered = 0, batched = 0;
        const double stream_cpu = streamWindow(true, delivered);
        const double batched_cpu = streamWindow(false, batched);
        // The polling reader.
        std::atomic<std::uint64_t> polled{0};
        double c0 = cpuSeconds();
        const bool started = amg ? rig.imu->startRawAsyncReading(rate, [&](const BNO055::RawSensorData&) { ++polled; })
                                 : rig.imu->startAsyncReading(rate, [&](const BNO055::AllData&) { ++polled; });
        if (!started) return 4;
        std::this_thread::sleep_for(span);
        if (amg)
            rig.imu->stopRawAsyncReading();
        else
            rig.imu->stopAsyncReading();
        const double poll_cpu = cpuSeconds() - c0;
        // Neither: what the virtual chip's threads cost alone.
        c0 = cpuSeconds();
        std::this_thread::sleep_for(span);
        const double idle = cpuSeconds() - c0;
        idle_total += idle;
        const auto per = [idle](double used, std::uint64_t n) {
            return n ? std::max(0.0, used - idle) * 1e6 / static_cast<double>(n) : 0.0;
        };
        const double s_us = per(stream_cpu, delivered), b_us = per(batched_cpu, batched);
        const double p_us = per(poll_cpu, polled.load());
        stream_us.push_back(s_us);
        batched_us.push_back(b_us);
        poll_us.push_back(p_us);
        ratios.push_back(p_us > 0.0 ? s_us / p_us : 0.0);
        batched_ratios.push_back(p_us > 0.0 ? b_us / p_us : 0.0);
    }
    const auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    std::printf("{\"mode\":\"%s\",\"rate_hz\":%g,\"windows\":%d,\"stream_us\":%.1f,\"batched_us\":%.1f,"
                "\"poll_us\":%.1f,\"ratio\":%.3f,\"batched_ratio\":%.3f,\"idle_us_per_s\":%.1f,"
                "\"stream_reads_per_sample\":%.3f}\n",
                mode.c_str(), rate, windows, median(stream_us), median(batched_us), median(poll_us), median(ratios),
                median(batched_ratios),
                idle_total * 1e6 / (window * windows),
                stream_delivered ? static_cast<double>(stream_reads) / static_cast<double>(stream_delivered) : 0.0);
    return 0;
}

int wire(std::uint32_t clock_hz, double error, double seconds, const std::string& outputs, bool check) {
    const auto chosen = velorin::StreamOutputs::fromNames(outputs);
    if (!chosen) return 1;
    Rig rig(error, 11, velorin::OpMode::NDOF, 200us, clock_hz);
    velorin::StreamConfig config;
    config.check = check;
    config.outputs = *chosen;
    velorin::StreamStats st;
    std::uint64_t transactions = 0;
    // Produced over the same stretch as the stream's counters.
    std::uint64_t produced = 0;
    {
        if (!rig.imu->startStream(config)) return 3;
        std::this_thread::sleep_for(300ms);
        velorin::StreamSample drop[4096];
        rig.imu->readSamples(drop, 4096, 0ns);
        const velorin::StreamStats s0 = rig.imu->getStreamStats();
        const auto t0 = rig.chip->counters().transactions;
        const auto q0 = rig.chip->samplesProduced();
        std::vector<velorin::StreamSample> batch(256);
        const auto end =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < end) rig.imu->readSamples(batch.data(), batch.size(), 50ms);
        // The samples the stream reads up to now were produced up to a
        // period ago.
        produced = rig.chip->samplesProduced() - q0;
        st = since(s0, rig.imu->getStreamStats());
        transactions = rig.chip->counters().transactions - t0;
        rig.imu->stopStream();
    }
    std::string warnings = "[";
    {
        std::lock_guard lock(rig.warnings_mutex);
        for (const auto& w : rig.warnings) {
            std::string quoted;
            for (const char c : w) quoted += c == '"' || c == '\\' ? std::string("\\") + c : std::string(1, c);
            warnings += (warnings.size() > 1 ? ",\"" : "\"") + quoted + "\"";
        }
    }
    warnings += "]";
    std::printf("{\"clock_hz\":%u,\"error\":%g,\"outputs\":\"%s\",\"check\":%s,\"produced\":%llu,"
                "\"delivered\":%llu,\"missed\":%llu,\"unconfirmed\":%llu,\"reads\":%llu,\"transactions\":%llu,"
                "\"warnings\":%s}\n",
                clock_hz, error, outputs.c_str(), check ? "true" : "false", (unsigned long long)produced,
                (unsigned long long)st.delivered, (unsigned long long)st.missed,
                (unsigned long long)st.unconfirmed, (unsigned long long)st.reads,
                (unsigned long long)transactions, warnings.c_str());
    return 0;
}

// Field groups of the 46-byte block.
struct Group {
    const char* name;
    std::size_t first, len;
};
// The groups must follow each other without gaps and cover bytes 0 to 45: each first is the
// previous first plus len, and 45 + 1 gives the 46 bytes of the block.
constexpr Group kGroups[] = {{"accel", 0, 6},        {"mag", 6, 6},       {"gyro", 12, 6},
                             {"euler", 18, 6},       {"quaternion", 24, 8}, {"linear_accel", 32, 6},
                             {"gravity", 38, 6},     {"temp", 44, 1},     {"calib", 45, 1}};

// Encodes frames directly and passes them to the checks, with no bus or driver involved; the chip
// is there only because Motion is built on one. The fixed generator seed and the counted motion
// seeds set the input of a run.
int relations(long frames) {
    auto chip = std::make_shared<sim::Chip>();
    long false_rejects = 0, false_rejects_sum = 0;
    // caught[group][bit], flips[group][bit]
    std::array<std::array<long, 8>, std::size(kGroups)> caught{}, flips{};
    std::mt19937 gen(1);
    long made = 0;
    // Each seed gives at most 50000 frames. For 120000 frames, seeds 1 and 2 give 50000 each and
    // seed 3 the last 20000, all of them in the ordinary-speed half.
    for (std::uint32_t seed = 1; made < frames; ++seed) {
        sim::Motion motion(chip, sim::MotionSettings{seed});
        // Ordinary motion, then 20x faster (fast motion).
        for (int i = 0; i < 50000 && made < frames; ++i, ++made) {
            // Steps of 0.01 s, then 0.2 s. The second half starts at 250.0, exactly where the
            // first would continue, so the motion does not jump.
            const double t = i < 25000 ? i * 0.01 : 250.0 + (i - 25000) * 0.2;
            const auto block = sim::Motion::encode(motion.stateAt(t));
            std::uint8_t bytes[velorin::kSampleBlockLen] = {};
            std::copy(block.begin(), block.end(), bytes);
            // The calibration byte gets a random value, so the false rejects are counted over
            // varied status bytes.
            bytes[45] = static_cast<std::uint8_t>(gen());
            false_rejects += !velorin::fusionRelationsHold(bytes, false);
            false_rejects_sum += !velorin::fusionRelationsHold(bytes, true);
            // Taken on frames 0, 10, 20 and so on. Each of them gets 46 * 8 = 368 separate flips,
            // which keeps the cost of the run down.
            if (made % 10 != 0) continue;  // flips on every tenth frame: each byte, each bit
            for (std::size_t g = 0; g < std::size(kGroups); ++g) {
                for (std::size_t at = kGroups[g].first; at < kGroups[g].first + kGroups[g].len; ++at) {
                    for (int bit = 0; bit < 8; ++bit) {
                        bytes[at] ^= static_cast<std::uint8_t>(1u << bit);
                        ++flips[g][bit];
                        caught[g][bit] += !velorin::fusionRelationsHold(bytes, false);
                        // A second XOR with the same mask restores the byte, so exactly one bit is
                        // wrong in each check.
                        bytes[at] ^= static_cast<std::uint8_t>(1u << bit);
                    }
                }
            }
        }
    }
    std::printf("{\"frames\":%ld,\"false_rejects\":%ld,\"false_rejects_sum\":%ld,\"caught\":{", made, false_rejects,
                false_rejects_sum);
    for (std::size_t g = 0; g < std::size(kGroups); ++g) {
        std::printf("%s\"%s\":[", g ? "," : "", kGroups[g].name);
        // Each column adds up the same bit position over all bytes of the group. FRAMES must be at
        // least 1, otherwise there are no flips to divide by.
        for (int bit = 0; bit < 8; ++bit)
            std::printf("%s%.4f", bit ? "," : "", static_cast<double>(caught[g][bit]) / static_cast<double>(flips[g][bit]));
        std::printf("]");
    }
    std::printf("}}\n");
    return 0;
}

int integrity(double rate, double seconds, int bit) {
    std::string out = "{";
    for (const bool check : {true, false}) {
        Rig rig(0.01, 9);
        velorin::StreamConfig config;
        config.check = check;
        rig.chip->setReadBitFlips(rate, bit, 3);
        const auto flipped0 = rig.chip->counters().corrupted_reads;
        const auto reads0 = rig.chip->counters().transactions;
        double cpu = 0;
        velorin::StreamStats st;
        const auto got = runStream(rig, seconds, config, cpu, &st);
        const auto flipped = rig.chip->counters().corrupted_reads - flipped0;
        const auto reads = rig.chip->counters().transactions - reads0;
        rig.chip->setReadBitFlips(0.0);
        // Uncaught: a delivered sample whose bytes are none of the chip's.
        std::multimap<std::string, int> truth;
        std::vector<BNO055::AllData> shown;
        for (const auto& p : rig.chip->shownSamples()) {
            shown.push_back(decodeBlock(p.block));
            truth.emplace(key(shown.back()), 0);
        }
        std::map<std::string, long> uncaught_by_group;
        long uncaught = 0;
        for (const auto& d : got) {
            if (truth.count(key(d.data)) != 0) continue;
            ++uncaught;
            // The group that differs from the nearest true sample (by quaternion).
            const BNO055::AllData* nearest = nullptr;
            float best = 1e9f;
            for (const auto& s : shown) {
                const float dq = std::abs(s.quat.w - d.data.quat.w) + std::abs(s.accel.x - d.data.accel.x) +
                                 std::abs(s.gyro.z - d.data.gyro.z);
                if (dq < best) best = dq, nearest = &s;
            }
            if (nearest == nullptr) continue;
            const char* group = "other";
            auto differs = [](const velorin::Vector3& a, const velorin::Vector3& b) {
                return a.x != b.x || a.y != b.y || a.z != b.z;
            };
            if (differs(nearest->accel, d.data.accel)) group = "accel";
            else if (differs(nearest->mag, d.data.mag)) group = "mag";
            else if (differs(nearest->gyro, d.data.gyro)) group = "gyro";
            else if (differs(nearest->euler, d.data.euler)) group = "euler";
            else if (nearest->quat.w != d.data.quat.w || nearest->quat.x != d.data.quat.x ||
                     nearest->quat.y != d.data.quat.y || nearest->quat.z != d.data.quat.z)
                group = "quaternion";
            else if (differs(nearest->linear_accel, d.data.linear_accel)) group = "linear_accel";
            else if (differs(nearest->gravity, d.data.gravity)) group = "gravity";
            else if (nearest->temp != d.data.temp) group = "temp";
            ++uncaught_by_group[group];
        }
        char buf[512];
        std::snprintf(buf, sizeof buf,
                      "%s\"%s\":{\"flipped_reads\":%llu,\"reads\":%llu,\"delivered\":%zu,\"uncaught\":%ld,"
                      "\"corrupted_counted\":%llu,\"reads_per_sample\":%.3f,\"cpu_us_per_sample\":%.1f,"
                      "\"uncaught_by_group\":{",
                      check ? "" : ",", check ? "checked" : "unchecked", (unsigned long long)flipped,
                      (unsigned long long)reads, got.size(), uncaught, (unsigned long long)st.corrupted,
                      got.empty() ? 0.0 : static_cast<double>(reads) / static_cast<double>(got.size()),
                      got.empty() ? 0.0 : cpu * 1e6 / static_cast<double>(got.size()));
        out += buf;
        bool firstg = true;
        for (const auto& [g, n] : uncaught_by_group) {
            out += (firstg ? "\"" : ",\"") + g + "\":" + std::to_string(n);
            firstg = false;
        }
        out += "}}";
    }
    std::printf("%s}\n", out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (!sim::preloadActive()) {
        std::fprintf(stderr, "run with LD_PRELOAD=<build>/sim/libvelorin_sim_preload.so\n");
        return 1;
    }
    if (what == "once" && argc == 4) return once(std::atof(argv[2]), std::atof(argv[3]));
    if (what == "relations" && argc == 3) return relations(std::atol(argv[2]));
    if (what == "cpu" && argc == 5) return cpu(argv[2], std::atof(argv[3]), std::atoi(argv[4]));
    if (what == "wire" && (argc == 6 || argc == 7))
        return wire(static_cast<std::uint32_t>(std::atol(argv[2])), std::atof(argv[3]), std::atof(argv[4]), argv[5],
                    argc == 6);
    if (what == "integrity" && (argc == 4 || argc == 5)) {
        return integrity(std::atof(argv[2]), std::atof(argv[3]), argc == 5 ? std::atoi(argv[4]) : -1);
    }
    std::fprintf(stderr,
                 "usage: %s once ERROR SECONDS | cpu ndof|amg WINDOW WINDOWS | "
                 "wire CLOCK_HZ ERROR SECONDS OUTPUTS [unchecked] | relations FRAMES | "
                 "integrity FLIP_RATE SECONDS [BIT]\n",
                 argv[0]);
    return 1;
}
