// The sensor node: velorin read with a configuration file (--config) and/or
// an MQTT broker (--mqtt). With a configuration file the command runs as a
// service: it never gives up on the chip (a chip that stops answering is
// looked for again with back-off and set up again with its configuration and
// calibration, each outage logged once), SIGHUP re-reads the file, SIGTERM
// ends it cleanly.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <limits>
#include <thread>

#include "common.hpp"
#include "node.hpp"
#include "options.hpp"
#include "output.hpp"
#include "session.hpp"
#include "stream.hpp"

#ifdef VELORIN_HAVE_MQTT
#include "mqtt.hpp"
#endif

namespace velorin_tool {

namespace {

// The wait in open() doubles from here up to MAX_RETRY: 0.5, 1, 2, 4, 8, 16, then 30 s for as long
// as the chip stays away.
constexpr auto FIRST_RETRY = 500ms;
constexpr auto MAX_RETRY = 30s;
// At 100 samples per second ten periods are 0.1 s, so these 2 s decide; at 1 per second the limit
// becomes 10 s.
constexpr auto MIN_OUTAGE = 2s;  // no sample for this long (or ten periods) is an outage
constexpr auto FLUSH_TIME = 3s;
constexpr auto LOOK_INTERVAL = 250ms;  // how often the chip's mode is looked at

// Read on the clock that sample timestamps are compared with in release(), so it must stay
// CLOCK_MONOTONIC. The seconds are widened to 64 bits before the multiplication, which a 32-bit
// time_t would overflow.
std::int64_t monotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}  // what SIGTERM gives the buffered samples to reach the broker

// The handler does nothing but set the flag; pause(), open() and the sample loop poll it, and the
// file itself is read in runNode(), outside signal context.
extern "C" void onHangup(int) { g_reload = true; }

// Sleeps up to d; false when the command is told to stop or reload meanwhile.
bool pause(Clock::duration d) {
    // Sleeping in slices of at most 50 ms lets a signal end even a 30 s back-off promptly. The
    // flags are looked at once more after the loop, so one set during the last slice still gives
    // false.
    const auto until = Clock::now() + d;
    while (Clock::now() < until) {
        if (g_stop || g_reload) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(50ms, until - Clock::now()));
    }
    return !g_stop && !g_reload;
}

// The name becomes one level of an MQTT topic, where '/' separates levels and '+' and '#' are
// wildcards, so all three turn into '_': "lab/a" gives "lab_a". An empty or unreadable name gives
// "localhost".
std::string hostName() {
    char buf[256] = {};
    // One byte less than the buffer is offered, so the zero-filled last byte still ends a name
    // that was cut short.
    if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
    std::string h = buf;
    for (char& c : h) {
        if (c == '/' || c == '+' || c == '#') c = '_';
    }
    return h;
}

// The device's part of the topic: "i2c-1-0x28", "ttyUSB0", "sim-0x28".
std::string deviceName(const Options& o) {
    const BusKind bus = o.bus.value_or(BusKind::I2c);
    std::string name;
    // The directory is dropped, so "/dev/ttyUSB0" gives "ttyUSB0"; ports with the same file name
    // in different directories share a name.
    if (bus == BusKind::Uart) name = std::filesystem::path(o.uart_port).filename().string();
    else if (bus == BusKind::Sim) name = format("sim-0x%02x", o.address);
    else name = std::filesystem::path(o.i2c_path).filename().string() + format("-0x%02x", o.address);
    for (char& c : name) {
        if (c == '/' || c == '+' || c == '#') c = '_';
    }
    return name;
}

std::string where(const Options& o) {
    const BusKind bus = o.bus.value_or(BusKind::I2c);
    if (bus == BusKind::Uart) return shown(o.uart_port);
    if (bus == BusKind::Sim) return "the virtual chip";
    return format("%s at 0x%02X", shown(o.i2c_path).c_str(), o.address);
}

// The driver's log lines, held back after the first warning or error of a
// spell of trouble until samples flow again: one outage, a few lines.
class NodeLog {
public:
    // The reporter's logger is taken here and wrapped by logger(); flowing() re-arms it once
    // samples arrive.
    explicit NodeLog(Reporter& r) : forward_(r.logger()) {}
    BNO055::Logger logger() {
        return [this](LogLevel level, std::string_view text) {
            if (level == LogLevel::Info) {
                forward_(level, text);
                return;
            }
            // exchange() returns the earlier value, so of several messages in a row just the one
            // that finds false gets through, followed by the notice below. Info lines return
            // before this and neither set the flag nor are held back by it. The flag is atomic, so
            // logging and flowing() may happen on different threads.
            if (held_.exchange(true)) return;
            forward_(level, text);
            std::fprintf(stderr, "velorin: (the driver's further messages are held back until samples flow again)\n");
        };
    }
    void flowing() { held_ = false; }

private:
    BNO055::Logger forward_;
    std::atomic<bool> held_{false};
};

// How run() ended: Reload makes runNode() go round again with the file re-read, while Done (count,
// duration or output finished) and Stopped both lead to exit status 0.
enum class NodeEnd { Done, Stopped, Reload };

// Samples flow again: the last one came within the last half second.
bool samplesFlow(Clock::time_point last_sample, Clock::time_point now) { return now - last_sample < 500ms; }

// The run of one set of options. It keeps a reference to them, so they must outlive it; runNode()
// declares both in the same loop pass, options first. A reload builds a new Node, which starts
// count and withheld from zero.
struct Node {
    const Options& o;
    Reporter& reporter;
    bool service;
    std::string topic;
#ifdef VELORIN_HAVE_MQTT
    // Null when --mqtt was not given, so each use tests it first.
    std::unique_ptr<MqttPublisher> mqtt;
#endif
    bool rows = true;  // rows on the output too
    Format rows_format = Format::Csv;
    // Samples released, after thinning to the wanted rate; it runs on across outages and is what
    // the count option is compared with.
    long count = 0;
    std::uint64_t withheld = 0;  // samples never handed on: the chip's state was in doubt

    Node(const Options& options, Reporter& r, bool as_service) : o(options), reporter(r), service(as_service) {}

    // Without a session the bus and mode come from the options, as there is no chip to ask yet; an
    // identity or calibration that is not known becomes JSON null. The outer braces are left off
    // because setStatus() expects bare members.
    std::string statusFields(Session* s, const char* chip, const std::optional<velorin::CalibrationStatus>& calib,
                             const std::optional<velorin::ChipIdentity>& id) const {
        std::string f = "\"host\":" + jsonString(hostName()) + ",\"device\":" + jsonString(deviceName(o)) +
                        ",\"chip\":" + jsonString(chip);
        f += ",\"bus\":" + (s ? jsonString(s->description) : jsonString(where(o)));
        f += ",\"mode\":" + jsonString(modeName(s ? s->mode : o.mode));
        f += ",\"identity\":" + (id ? identityJson(*id) : std::string("null"));
        f += ",\"calibration\":" + (calib ? calibrationJson(*calib) : std::string("null"));
        return f;
    }
    // chip: "answering", or "looking for it" until it does.
    void status(Session* s, const char* chip, const std::optional<velorin::CalibrationStatus>& calib,
                const std::optional<velorin::ChipIdentity>& id) {
#ifdef VELORIN_HAVE_MQTT
        if (mqtt) mqtt->setStatus(statusFields(s, chip, calib, id));
#else
        (void)s, (void)chip, (void)calib, (void)id;
#endif
    }
    // Turns a refusal by the broker, noticed on the publisher's thread, into an exception on this
    // one. It is polled both while looking for the chip and while streaming, and ends the service
    // role too.
    void checkMqtt() const {
#ifdef VELORIN_HAVE_MQTT
        if (mqtt) {
            if (auto e = mqtt->fatalError()) throw Failure(*e);
        }
#endif
    }

    // Opens the chip; in the service role, until it answers (with back-off,
    // the reason logged once). Null when told to stop or reload.
    std::unique_ptr<Session> open(Clock::time_point outage_since, bool after_outage) {
        // The back-off and the remembered reason belong to one call, so each new outage starts
        // again at the short wait and logs its reason afresh.
        auto retry = std::chrono::duration_cast<Clock::duration>(FIRST_RETRY);
        std::string logged;
        for (;;) {
            checkMqtt();
            if (g_stop || g_reload) return nullptr;
            try {
                auto s = openSession(o, reporter);
                // A first attempt that succeeds at once prints nothing; the line appears after an
                // outage or when a "waiting" line went out before it.
                if (after_outage || !logged.empty()) {
                    const double gone = std::chrono::duration<double>(Clock::now() - outage_since).count();
                    std::fprintf(stderr,
                                 "velorin: the chip on %s answers again after %.1f s; set up again as configured\n",
                                 where(o).c_str(), gone);
                }
                return s;
            } catch (const Failure& e) {
                if (!service) throw;
                // A stop during the attempt may be what made it fail, so it leaves without logging
                // a reason.
                if (g_stop) return nullptr;
                const std::string why = shown(e.what());
                // The same reason on the next attempts stays silent, but a changed one is logged:
                // "A", "A", "B" gives two lines.
                if (why != logged) {
                    std::fprintf(stderr, "velorin: waiting for the chip: %s (looking again with back-off)\n",
                                 why.c_str());
                    logged = why;
                }
                g_detect_hint = false;
            }
            if (!pause(retry)) return nullptr;
            retry = std::min<Clock::duration>(retry * 2, MAX_RETRY);
        }
    }

    // Each pass of the outer loop is one session with the chip: open it, start the stream, then
    // read, hold and release samples until something ends the inner loop. An outage or a foreign
    // mode goes round again in the service role and throws otherwise; the other ends return to
    // runNode().
    NodeEnd run() {
        const auto t0 = Clock::now();
        // Fixed once from the start of run(), so the time lost in outages counts towards the
        // duration.
        std::optional<Clock::time_point> deadline;
        if (o.duration) {
            deadline = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*o.duration));
        }
        // Written before the chip is opened and outside the loop, so an outage does not put a
        // second header among the rows.
        if (rows && rows_format == Format::Csv && !emit(csvHeaderStream())) return NodeEnd::Done;
        const SampleClock times(t0);
        bool after_outage = false;
        Clock::time_point outage_since{};
        LiveView view;
        auto last_draw = Clock::time_point{};
        for (;;) {
            status(nullptr, "looking for it", std::nullopt, std::nullopt);
            auto s = open(outage_since, after_outage);
            // Null means that a flag was set; when both are, the stop wins over the reload.
            if (!s) return g_stop ? NodeEnd::Stopped : NodeEnd::Reload;
            NodeLog log(reporter);
            s->imu->setLogger(log.logger());
            std::optional<velorin::ChipIdentity> id;
            std::optional<velorin::CalibrationStatus> calib;
            // Identity and calibration serve the status message alone, so a failed read leaves
            // them empty and the stream starts all the same.
            try {
                id = s->imu->getIdentity();
                calib = s->imu->getCalibrationStatus();
            } catch (const velorin::IMUError&) {
            }
            double chip_rate = 100.0;
            try {
                chip_rate = s->imu->outputRate();
            } catch (const velorin::IMUError&) {
            }
            // Guards the divisions below; a rate that could not be read keeps the 100 set above.
            if (chip_rate <= 0) chip_rate = 100.0;
            // How many chip samples make one output sample: 100 Hz with a wanted rate of 20 gives
            // 5. A wanted rate above the chip's, such as 400, rounds to 0 and is lifted to 1,
            // which passes each sample.
            const std::uint64_t every =
                std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::llround(chip_rate / o.rate)));
            const auto outage_after = std::max<Clock::duration>(
                MIN_OUTAGE,
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(10.0 / chip_rate)));
            velorin::StreamConfig config;
            config.capacity = 4096;
            config.realtime_priority = o.realtime_priority;
            if (!s->imu->startStream(config)) throw Failure("the sample stream could not be started");
            status(s.get(), "answering", calib, id);
            // Empty at first, so the first sample of a session passes whatever its sequence
            // number.
            std::optional<std::uint64_t> next;
            std::vector<velorin::StreamSample> batch(256);
            auto last_sample = Clock::now();
            // Set back by one interval so that the first pass of the loop looks at the mode at
            // once; until a look succeeds nothing is released.
            auto last_look = Clock::now() - LOOK_INTERVAL;
            // The starting value of this session's counter; later differences show that the driver
            // reconnected by itself.
            std::uint32_t recoveries = s->imu->getDiagnostics().reconnect_attempts;
            NodeEnd end = NodeEnd::Done;
            bool outage = false;
            std::optional<OpMode> found_mode;  // the chip was found in it instead of its own
            // Samples wait here until a look at the chip's mode, made after
            // them, finds it still in its own: a chip that reset itself or
            // lost its power shows zeros in CONFIG mode, which are no samples.
            std::deque<std::pair<velorin::StreamSample, SampleTimes>> held;
            // Start time of the last look that found the right mode. Zero means none yet.
            std::int64_t vouched_ns = 0;
            bool finished = false;
            // Hands on the held samples older than until_ns, oldest first, to the broker and the
            // output. With a look begun at 1000 ms, a sample of 990 ms goes out and one of 1005 ms
            // waits for the next look. It stops early once finished is set, so a count limit is
            // met exactly.
            auto release = [&](std::int64_t until_ns) {
                while (!held.empty() && !finished && held.front().first.timestamp_ns < until_ns) {
                    // Copied rather than referenced, because pop_front() destroys the element on
                    // the next line.
                    const auto [sample, when] = held.front();
                    held.pop_front();
                    std::string json = jsonLine(sample, when);
#ifdef VELORIN_HAVE_MQTT
                    // publish() takes a bare JSON object, so the last character of the output line
                    // is cut off.
                    if (mqtt) mqtt->publish(json.substr(0, json.size() - 1));
#endif
                    const auto& c = sample.calibration;
                    // The status is sent again only when one of the four calibration values
                    // changed, not with each sample.
                    if (!calib || calib->sys != c.sys || calib->gyro != c.gyro || calib->accel != c.accel ||
                        calib->mag != c.mag) {
                        calib = c;
                        status(s.get(), "answering", calib, id);
                    }
                    ++count;
                    bool ok = true;
                    // A row can fail to be written, while a table redraw skipped for coming within
                    // 66 ms of the last leaves ok true; the sample is counted and published either
                    // way.
                    if (rows && rows_format == Format::Json) ok = emit(json);
                    else if (rows && rows_format == Format::Csv) ok = emit(csvLine(sample, when));
                    else if (rows && rows_format == Format::Table && Clock::now() - last_draw >= 66ms) {
                        last_draw = Clock::now();
                        ok = view.draw(tableLines(sample, when, count));
                    }
                    if (!ok) {
                        // Runs before the end is taken as normal; if it throws, the failure leaves
                        // run() instead.
                        checkOutput();
                        finished = true;  // the reader of the rows went away
                    }
                    if (o.count && count >= *o.count) finished = true;
                }
            };
            // True when the chip is in its own mode now; found_mode is set
            // when it answered in another.
            auto look = [&] {
                // Taken before the mode is asked for. Taken afterwards, it would also vouch for
                // samples that arrived during the query, when the chip may already have reset.
                const std::int64_t at = monotonicNs();
                try {
                    const OpMode m = s->imu->getMode();
                    if (m == s->mode) {
                        vouched_ns = at;
                        return true;
                    }
                    // Left unset when the query throws: a chip that does not answer is judged by
                    // the outage timer, not by one failed look.
                    found_mode = m;
                } catch (const velorin::IMUError&) {
                }
                return false;
            };
            for (;;) {
                checkMqtt();
                if (g_stop) {
                    end = NodeEnd::Stopped;
                    break;
                }
                if (g_reload) {
                    end = NodeEnd::Reload;
                    break;
                }
                const auto now = Clock::now();
                if (deadline && now >= *deadline) break;
                // Checked before reading, and measured from the last sample read, not the last
                // released, so samples waiting for a look do not count as silence.
                if (now - last_sample > outage_after) {
                    outage = true;
                    break;
                }
                if (now - last_look >= LOOK_INTERVAL) {
                    last_look = now;
                    // A look without an answer goes on streaming; the samples stay held until a
                    // later look succeeds.
                    if (!look() && found_mode) break;
                    const std::uint32_t r = s->imu->getDiagnostics().reconnect_attempts;
                    // Until samples flow again the old count is kept, so the line comes after the
                    // recovery and several attempts within one fault make one line.
                    if (r != recoveries && samplesFlow(last_sample, now)) {
                        std::fprintf(stderr,
                                     "velorin: the chip on %s was set up again by the driver after a bus fault\n",
                                     where(o).c_str());
                        recoveries = r;
                    }
                }
                // The wait of at most 50 ms also bounds how long a quiet stream delays the checks
                // of signals and deadline above.
                const std::size_t n = s->imu->readSamples(batch.data(), batch.size(), 50ms);
                if (n > 0) {
                    last_sample = Clock::now();
                    log.flowing();
                }
                for (std::size_t i = 0; i < n; ++i) {
                    const auto& sample = batch[i];
                    // With every = 5 and a first sample 7, next is 12, so 8 to 11 are skipped. If
                    // 12 was lost and 14 comes, 14 passes and next becomes 19: the spacing
                    // restarts from the sample that got through.
                    if (next && sample.sequence < *next) continue;
                    next = sample.sequence + every;
                    held.emplace_back(sample, times.at(sample.timestamp_ns));
                }
                release(vouched_ns);
                if (finished) break;
            }
            s->imu->stopStream();
            if (!outage && !found_mode) {
                // The last ones, once the chip is found as it should be.
                if (!finished && !held.empty() && look()) release(std::numeric_limits<std::int64_t>::max());
                withheld += held.size();
                std::fputs(streamSummary(s->imu->getStreamStats(), count).c_str(), stderr);
                if (withheld > 0) {
                    std::fprintf(stderr, "velorin: %llu samples withheld: the chip's state could not be confirmed\n",
                                 static_cast<unsigned long long>(withheld));
                }
                return end;
            }
            // Samples read since the last good look may be the zeros of a reset chip, so they are
            // counted and go down with this session.
            withheld += held.size();
            if (found_mode) {
                const std::string text =
                    format("the chip on %s was found in mode %s instead of %s (a reset or a power loss); %zu samples "
                           "since the last look at it withheld",
                           where(o).c_str(), modeName(*found_mode).c_str(), modeName(s->mode).c_str(), held.size());
                if (!service) throw Failure(text);
                std::fprintf(stderr, "velorin: %s; setting it up again\n", text.c_str());
                // Samples were still coming in here, so the outage starts now; after a silence it
                // starts at the last sample instead.
                outage_since = Clock::now();
                after_outage = true;
                reporter.setQuiet(true);
                // The old session is closed here, before open() tries the same bus again, and
                // inside the quiet stretch rather than at the end of the loop body.
                s.reset();
                reporter.setQuiet(false);
                continue;
            }
            const double quiet = std::chrono::duration<double>(Clock::now() - last_sample).count();
            if (!service) {
                throw Failure(
                    format("the chip on %s stopped answering: no sample for %.1f s", where(o).c_str(), quiet));
            }
            std::fprintf(stderr,
                         "velorin: the chip on %s stopped answering (no sample for %.1f s); looking for it again\n",
                         where(o).c_str(), quiet);
            // The time reported on return thus includes the silence before it was noticed: 2 s
            // unnoticed and 3.5 s of looking give 5.5 s.
            outage_since = last_sample;
            after_outage = true;
            reporter.setQuiet(true);
            s.reset();
            reporter.setQuiet(false);
        }
    }
};

}  // namespace

// One pass of the loop is one configuration: load and check it, build the Node and its publisher,
// run, flush and report. Without a configuration file there is one pass, as SIGHUP is not caught
// then.
int runNode(const Options& given, Reporter& reporter) {
    const bool service = given.config.has_value();
    if (service) {
        struct sigaction sa {};
        sa.sa_handler = onHangup;
        sigemptyset(&sa.sa_mask);
        sigaction(SIGHUP, &sa, nullptr);
    }
    // Empty until a configuration was accepted, which tells a bad file at the start (the command
    // fails) from a bad one on reload (the previous options go on).
    std::optional<Options> in_force;
    // Remembers the present output so that a reload naming the same one does not redirect it
    // again.
    std::optional<std::string> output_in_force = given.output;
    for (;;) {
        Options o = given;
        if (service) {
            try {
                o = loadConfig(*given.config, given.arguments);
                if (o.raw || o.gpio) {
                    throw UsageError("the sensor node streams every sample: raw and gpio do not apply");
                }
                if (o.mqtt.given()) {
#ifdef VELORIN_HAVE_MQTT
                    // Checked inside the try block, so wrong broker settings on a reload also fall
                    // back to the configuration in force.
                    checkMqttOptions(o.mqtt);
#endif
                }
            } catch (const std::exception& e) {
                if (!in_force) throw;
                std::fprintf(stderr, "velorin: error: %s; keeping the configuration in force\n",
                             shown(e.what()).c_str());
                o = *in_force;
            }
            if (in_force) std::fprintf(stderr, "velorin: configuration %s read again\n", shown(*given.config).c_str());
            if (o.output && o.output != output_in_force) {
                redirectOutput(*o.output);
                output_in_force = o.output;
            }
        } else if (o.raw || o.gpio) {
            throw UsageError("--mqtt publishes the sample stream: --raw and --gpio do not apply", "read");
        }
        reporter.verbose = o.verbose;
        in_force = o;
        // Must be cleared before run(); left set, open() would return null at once and the loop
        // would reload without end.
        g_reload = false;

        Node node(o, reporter, service);
        // With --mqtt the rows go to the output only when asked for.
        node.rows = !o.mqtt.given() || o.format_given || o.output.has_value();
        node.rows_format = resolveFormat(o.format);
        if (o.mqtt.given()) {
#ifdef VELORIN_HAVE_MQTT
            if (!service) checkMqttOptions(o.mqtt);
            const std::string device = deviceName(o);
            // On host "pi" with a chip at 0x28 on i2c-1 the default is "velorin/pi/i2c-1-0x28".
            // The client id below is built from the same parts even when a topic is given, so two
            // sensors on one host differ in it.
            node.topic = o.mqtt.topic.value_or("velorin/" + hostName() + "/" + device);
            node.mqtt = std::make_unique<MqttPublisher>(o.mqtt, node.topic, "velorin-" + hostName() + "-" + device);
            node.mqtt->start();
#else
            throw Failure("this build of velorin has no MQTT publisher (build it with libmosquitto-dev installed)");
#endif
        }
        NodeEnd end = NodeEnd::Done;
        try {
            end = node.run();
        } catch (...) {
#ifdef VELORIN_HAVE_MQTT
            // The publisher is stopped without time for buffered samples, then the failure goes on
            // to the caller.
            if (node.mqtt) node.mqtt->stop(0ms);
#endif
            throw;
        }
#ifdef VELORIN_HAVE_MQTT
        if (node.mqtt) {
            // Stopped before the counters are read, so samples sent during the flush are in the
            // totals.
            node.mqtt->stop(FLUSH_TIME);
            const auto c = node.mqtt->counters();
            // With 1000 queued, 900 sent and 60 dropped, 40 are unsent. The min() keeps the
            // unsigned difference from wrapping should the sum exceed the queued count.
            const std::uint64_t unsent = c.queued - std::min(c.queued, c.sent + c.dropped);
            std::fprintf(stderr,
                         "velorin: mqtt: %llu samples published, %llu sent to the broker, %llu dropped from the full "
                         "buffer, %llu unsent at the end\n",
                         static_cast<unsigned long long>(c.queued), static_cast<unsigned long long>(c.sent),
                         static_cast<unsigned long long>(c.dropped), static_cast<unsigned long long>(unsent));
            // Catches a refusal that came after the last checkMqtt(), for instance during the
            // flush, so the command still ends as a failure, after its totals are printed.
            if (auto e = node.mqtt->fatalError()) throw Failure(*e);
        }
#endif
        if (end != NodeEnd::Reload) return 0;
    }
}

}  // namespace velorin_tool
