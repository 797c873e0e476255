/*
 * serve() runs a reader thread that polls the sensor and a listener thread that answers browsers.
 * They meet in Latest, where the reader leaves each reading as finished JSON and every open
 * /events stream picks up the newest. The handlers hold references to serve()'s local objects, so
 * it stops the server and joins both threads before returning. Ending goes in order: `done` is
 * set, Latest is closed to wake the streams, the server is shut down, then the threads are joined.
 */
#include "live_view.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "page_assets.hpp"
#include "http_server.hpp"

namespace velorin::view {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr double kRadToDeg = 57.29577951308232;
constexpr auto kCalibrationInterval = 500ms;  // CALIB_STAT changes slowly
constexpr auto kKeepAlive = 1s;               // a comment line finds closed pages
constexpr int kMaxStreams = 4;                // each open page holds a server thread

// JSON has no notation for NaN or infinity, so those become null. Otherwise the value is rounded:
// 1.23456 with 3 decimals gives 1.235.
std::string number(double v, int decimals) {
    if (!std::isfinite(v)) return "null";
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Scales before rounding. A component that is not finite turns to null by itself and leaves the
// other two intact.
std::string triple(const Vector3& v, double scale, int decimals) {
    return "[" + number(v.x * scale, decimals) + "," + number(v.y * scale, decimals) + "," +
           number(v.z * scale, decimals) + "]";
}

// The latest update, handed from the reading thread to every open stream.
class Latest {
public:
    void publish(std::string json) {
        {
            std::lock_guard lock(mutex_);
            // Text and number change under one lock, so a stream never takes the new number with
            // the old text, which would make it miss an update.
            json_ = std::move(json);
            ++seq_;
        }
        changed_.notify_all();
    }
    // Waits up to `wait` for an update newer than `seen`; false when none came.
    bool next(unsigned long& seen, std::string& json, Clock::duration wait) {
        std::unique_lock lock(mutex_);
        // Any difference counts as new, so a slow stream skips ahead: having seen 7 when seq_ is
        // 10, it gets record 10 and never 8 or 9. Closing wins over an update still pending.
        if (!changed_.wait_for(lock, wait, [&] { return seq_ != seen || closed_; }) || closed_) return false;
        seen = seq_;
        json = json_;
        return true;
    }
    std::string current() {
        std::lock_guard lock(mutex_);
        return json_;
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
        }
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    // Valid JSON for /state to return before the first reading.
    std::string json_ = "{}";
    // 0 means nothing published yet. Streams start with `seen` at 0, so a page opened later gets
    // the current record at once.
    unsigned long seq_ = 0;
    bool closed_ = false;
};

// The calling thread at SCHED_FIFO priority, as the library's stream
// producer takes it; refused, a warning and the normal scheduling.
void raisePriority(const Settings& settings) {
    if (settings.realtime_priority <= 0) return;
    sched_param param{};
    param.sched_priority = settings.realtime_priority;
    // Affects only the calling thread, so it has to run on the reader itself. The function returns
    // its error code directly and does not set errno.
    if (const int err = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param); err != 0 && settings.on_warning) {
        settings.on_warning("view: real-time priority " + std::to_string(settings.realtime_priority) + " refused (" +
                            std::strerror(err) + "); running at normal priority");
    }
}

// Reads the device at the view's rate until stopped.
void readLoop(BNO055& imu, double rate_hz, Latest& latest, const std::atomic<bool>& stop,
              const std::atomic<bool>& done) {
    // A rate of 50 gives a period of 20 ms. The rate must be above zero.
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / rate_hz));
    const auto t0 = Clock::now();
    auto next = t0;
    auto last_calibration = Clock::time_point{};
    // Kept across passes, so each record repeats the last calibration status between its slower
    // reads: about 25 records to one status at 50 readings per second.
    Update u;
    while (!stop && !done) {
        if (Clock::now() - last_calibration >= kCalibrationInterval) {
            // Stamped before the attempt, so a failing read also waits out the interval instead of
            // being retried on every pass.
            last_calibration = Clock::now();
            try {
                u.calibration = imu.getCalibrationStatus();
                u.calibration_known = true;
            } catch (const IMUError&) {
                // The page is then sent null rather than an outdated status.
                u.calibration_known = false;
            }
        }
        // A failed read publishes nothing and leaves seq as it was, so the numbers count
        // successful readings without gaps.
        if (const auto data = imu.getAllDataNoexcept()) {
            ++u.seq;
            u.t = std::chrono::duration<double>(Clock::now() - t0).count();
            u.data = *data;
            u.diagnostics = imu.getDiagnostics();
            latest.publish(updateJson(u));
        }
        // Steps from the planned time, not from now, so the time a read takes does not add up:
        // after a 3 ms read in a 20 ms period, 17 ms of sleep remain.
        next += period;
        const auto now = Clock::now();
        if (next < now) next = now;  // fell behind (a recovery): no burst of catch-up reads
        std::this_thread::sleep_until(std::min(next, now + 100ms));
    }
}

std::string jsonEscape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Where char is signed, such bytes are negative and would pass for control characters in
        // the comparison below.
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

std::string hostName(const std::string& host) {
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        if (close == std::string::npos) return {};
        const std::string rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return {};
        return host.substr(1, close - 1);
    }
    const auto colon = host.find(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

// inet_pton takes only a complete address, so a name or a shortened form such as "127.1" fails.
// The buffer has room for the larger, IPv6 result.
bool isIpLiteral(const std::string& name, bool v6) {
    unsigned char buf[16];
    return inet_pton(v6 ? AF_INET6 : AF_INET, name.c_str(), buf) == 1;
}

void asset(httplib::Server& server, const char* path, const Asset& a) {
    // The handler keeps a reference to the asset, which must therefore outlive the server. With
    // no-cache the browser checks back before reusing its copy, so page and script do not come
    // from different builds.
    server.Get(path, [&a](const httplib::Request&, httplib::Response& res) {
        res.set_content(reinterpret_cast<const char*>(a.data), a.size, a.type);
        res.set_header("Cache-Control", "no-cache");
    });
}

}  // namespace

bool hostAllowed(const std::string& host) {
    if (host.empty()) return false;
    const bool bracketed = host.front() == '[';
    const std::string name = hostName(host);
    if (name.empty()) return false;
    std::string lower(name);
    // The lambda takes unsigned char because tolower() is undefined for negative values other than
    // EOF.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "localhost") return true;
    return bracketed ? isIpLiteral(name, true) : isIpLiteral(name, false);
}

std::string updateJson(const Update& u) {
    const auto& d = u.data;
    // The angles arrive as a vector: z is written as heading, x as roll and y as pitch.
    const Vector3 e = toEulerDegrees(d.quat);
    std::string s = "{\"seq\":" + std::to_string(u.seq) + ",\"t\":" + number(u.t, 3);
    s += ",\"quat\":[" + number(d.quat.w, 5) + "," + number(d.quat.x, 5) + "," + number(d.quat.y, 5) + "," +
         number(d.quat.z, 5) + "]";
    s += ",\"euler\":{\"heading\":" + number(e.z, 2) + ",\"roll\":" + number(e.x, 2) + ",\"pitch\":" +
         number(e.y, 2) + "}";
    s += ",\"accel\":" + triple(d.accel, 1.0, 3);
    // Only the angular rate is rescaled: 0.5 becomes 28.65.
    s += ",\"gyro\":" + triple(d.gyro, kRadToDeg, 2);
    s += ",\"mag\":" + triple(d.mag, 1.0, 2);
    s += ",\"temp\":" + std::to_string(d.temp);
    if (u.calibration_known) {
        s += ",\"calibration\":{\"sys\":" + std::to_string(u.calibration.sys) +
             ",\"gyro\":" + std::to_string(u.calibration.gyro) + ",\"accel\":" + std::to_string(u.calibration.accel) +
             ",\"mag\":" + std::to_string(u.calibration.mag) + "}";
    } else {
        s += ",\"calibration\":null";
    }
    s += ",\"diagnostics\":{\"write_failures\":" + std::to_string(u.diagnostics.write_failures) +
         ",\"read_failures\":" + std::to_string(u.diagnostics.read_failures) +
         ",\"reconnect_attempts\":" + std::to_string(u.diagnostics.reconnect_attempts) + "}}";
    return s;
}

bool serve(BNO055& imu, const Settings& settings, const std::atomic<bool>& stop, std::string& error) {
    GuardedServer server;
    Latest latest;
    std::atomic<bool> done{false};
    std::atomic<int> streams{0};

    // Every request names this server by address, never by a foreign name.
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        // Unhandled lets the request go on to its route; Handled ends it with the 403 set here.
        if (hostAllowed(req.get_header_value("Host"))) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("forbidden: unknown Host\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    // Applied to refusals and errors as well as pages. The policy admits script and style only
    // from this server's own files, so an inline block in the page would not run.
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; connect-src 'self'; style-src 'self'; script-src 'self'; "
                       "img-src 'self' data:; frame-ancestors 'none'");
    });

    const auto& assets = pageAssets();
    asset(server, "/", assets.index);
    asset(server, "/view.js", assets.script);
    asset(server, "/view.css", assets.style);

    // Built once and copied into the handler, as the settings do not change while serving. The
    // description is free text and needs escaping.
    const std::string config = std::string("{\"description\":\"") + jsonEscape(settings.description) +
                               "\",\"save\":" + (settings.save ? "true" : "false") +
                               ",\"rate\":" + number(settings.rate_hz, 1) + "}";
    server.Get("/config", [config](const httplib::Request&, httplib::Response& res) {
        res.set_content(config, "application/json");
    });
    server.Get("/state", [&latest](const httplib::Request&, httplib::Response& res) {
        res.set_content(latest.current(), "application/json");
    });
    server.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
        // Counting first and checking after keeps two simultaneous requests from both taking the
        // last place. A fifth stream sees 5, takes its count back and gets the 503.
        if (++streams > kMaxStreams) {
            --streams;
            res.status = 503;
            res.set_content("too many open views\n", "text/plain");
            return;
        }
        res.set_header("Cache-Control", "no-cache");
        // The provider runs after this handler has returned, and is called repeatedly, so its
        // state lives on the heap, one set for each stream.
        auto seen = std::make_shared<unsigned long>(0);
        auto last_write = std::make_shared<Clock::time_point>(Clock::now());
        res.set_chunked_content_provider(
            "text/event-stream",
            [&latest, &stop, &done, seen, last_write](std::size_t, httplib::DataSink& sink) {
                if (stop || done) return false;
                std::string json;
                // The short wait brings control back here often enough to notice a stop and to
                // send the keep-alive.
                if (latest.next(*seen, json, 200ms)) {
                    const std::string event = "data: " + json + "\n\n";
                    *last_write = Clock::now();
                    // The blank line ends the event. A failed write returns false, which ends the
                    // stream and frees its place through the callback below.
                    return sink.write(event.data(), event.size());
                }
                if (Clock::now() - *last_write >= kKeepAlive) {
                    *last_write = Clock::now();
                    // A line starting with a colon is a comment that browsers ignore. Without it,
                    // a page closed while the sensor gives no data would keep its place in
                    // `streams`.
                    return sink.write(":\n\n", 3);
                }
                return true;
            },
            [&streams](bool) { --streams; });
    });
    // Without a save action the route does not exist and a request for it ends as not found.
    if (settings.save) {
        server.Post("/save", [&settings](const httplib::Request& req, httplib::Response& res) {
            // A form or a fetch from another site cannot set this header
            // without a preflight, which this server never grants.
            const std::string origin = req.get_header_value("Origin");
            if (req.get_header_value("X-Velorin-Action") != "save" ||
                (!origin.empty() && origin != "http://" + req.get_header_value("Host"))) {
                res.status = 403;
                res.set_content("forbidden\n", "text/plain");
                return;
            }
            std::string message;
            // Runs on the connection's thread while the reader goes on using the device, so the
            // action must cope with that.
            const bool ok = settings.save(message);
            res.status = ok ? 200 : 500;
            res.set_content("{\"ok\":" + std::string(ok ? "true" : "false") + ",\"message\":\"" +
                                jsonEscape(message) + "\"}",
                            "application/json");
        });
    }
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        // Runs for every error status; the check keeps the texts that the handlers above have
        // already set.
        if (res.body.empty()) res.set_content("not found\n", "text/plain");
    });
    // SO_REUSEADDR only: the library's default adds SO_REUSEPORT, which would
    // let a second view share a port already in use instead of failing.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // No route here needs a request body, so larger ones are turned away early.
    server.set_payload_max_length(4096);

    int port = settings.port;
    if (port == 0) {
        port = server.bind_to_any_port(settings.listen);
        if (port < 0) port = -1;
    } else if (!server.bind_to_port(settings.listen, port)) {
        port = -1;
    }
    if (port < 0) {
        error = "cannot listen on " + settings.listen + " port " + std::to_string(settings.port) +
                ": the port is taken or the address is not one of this machine's";
        // Neither thread has been started yet, so there is nothing to stop or join.
        return false;
    }

    server.widenBacklog();

    // Lets the two waiting loops below end if the listener returns by itself.
    std::atomic<bool> listener_ended{false};
    std::thread reader([&] {
        raisePriority(settings);
        readLoop(imu, settings.rate_hz, latest, stop, done);
    });
    std::thread listener([&] {
        server.listen_after_bind();
        listener_ended = true;
    });
    // The server's stop() acts only once it runs: a Ctrl-C just after the URL
    // shows would otherwise leave the listener running for ever.
    while (!server.is_running() && !listener_ended) std::this_thread::sleep_for(1ms);
    // A colon marks an IPv6 address, which a URL needs in brackets to keep it apart from the port.
    const bool v6 = settings.listen.find(':') != std::string::npos;
    std::string shown = v6 ? "[" + settings.listen + "]" : settings.listen;
    // A wildcard address is for binding, not for opening, so the URL shows loopback instead.
    if (settings.listen == "0.0.0.0") shown = "127.0.0.1";
    if (settings.listen == "::") shown = "[::1]";
    if (settings.on_listening) settings.on_listening("http://" + shown + ":" + std::to_string(port) + "/");
    while (!stop && !listener_ended) std::this_thread::sleep_for(100ms);
    // Separate from `stop`, which stays false when the listener ended by itself; the reader and
    // the streams must finish then too.
    done = true;
    latest.close();
    // The open pages' streams end within one wait for an update; nothing
    // waits for a client that sends nothing.
    server.shutdown(1s);
    // Returns once the library has shut down its task queue, so no handler can still be using the
    // locals above.
    listener.join();
    reader.join();
    return true;
}

}  // namespace velorin::view
