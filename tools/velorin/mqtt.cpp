// The MQTT publisher, on libmosquitto: one client object per connection,
// driven by mosquitto_loop() on the publisher's own thread. Messages leave
// the buffer only when the broker took them (QoS 1: its acknowledgement;
// QoS 0: written to the socket); what a lost connection had in flight goes
// back to the front of the buffer and is sent again on the next one.

#include "mqtt.hpp"

#include "common.hpp"
#include "options.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

namespace velorin_tool {

namespace {

// Passed to the broker at connect. Under MQTT the broker may take a client as gone after one and a
// half times this, 45 s of silence, and then publishes its will.
constexpr int KEEPALIVE_S = 30;
// Used twice: as the library's own window and as the bound on what run() takes out of the queue,
// so samples beyond it stay in the buffer, where the limit on samples applies.
constexpr std::size_t MAX_IN_FLIGHT = 100;
// Measured from the start of the attempt until the broker's answer to the connection request, not
// just until the socket opens.
constexpr auto CONNECT_TIMEOUT = 10s;
constexpr auto FIRST_BACKOFF = 500ms;
constexpr auto MAX_BACKOFF = 30s;
constexpr const char* PASSWORD_ENV = "VELORIN_MQTT_PASSWORD";

bool isLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// mosquitto_lib_init() must come before other library calls. The static local makes it run once
// per process, even if two publishers start at the same time on different threads.
void libraryInit() {
    static const int once = [] {
        mosquitto_lib_init();
        return 0;
    }();
    (void)once;
}

}  // namespace

// Cuts the URL from both ends: scheme, trailing slashes, then host and port. Throws UsageError for
// whatever it does not accept, so a returned BrokerUrl has a host that is not empty and a port
// within 1..65535.
BrokerUrl parseBrokerUrl(const std::string& url) {
    BrokerUrl b;
    std::string rest;
    if (url.rfind("mqtts://", 0) == 0) {
        b.tls = true;
        rest = url.substr(8);
    } else if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else {
        throw UsageError("--mqtt needs a broker URL mqtts://HOST[:PORT] (TLS) or mqtt://HOST[:PORT], not '" +
                         shown(url) + "'");
    }
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
        if (rest.find_first_not_of('/', slash) != std::string::npos) {
            throw UsageError("--mqtt takes no path in the URL: the topic is set with --mqtt-topic");
        }
        rest.resize(slash);
    }
    if (rest.find('@') != std::string::npos) {
        throw UsageError("--mqtt refuses credentials in the URL: the command line shows in ps and in logs; give "
                         "the user with --mqtt-user and the password in a file (--mqtt-password-file FILE) or in "
                         "the environment variable " + std::string(PASSWORD_ENV));
    }
    std::string port;
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:1884"
    // has its ] at index 4, giving the host "::1" and the port "1884". Without brackets, the
    // branch below would take the text after the last colon as the port.
    if (!rest.empty() && rest[0] == '[') {
        const auto close = rest.find(']');
        if (close == std::string::npos) throw UsageError("--mqtt: unclosed [ in the URL's host");
        b.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') throw UsageError("--mqtt: unexpected text after the URL's host");
            port = rest.substr(close + 2);
        }
    } else if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
        b.host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    } else {
        b.host = rest;
    }
    if (b.host.empty()) throw UsageError("--mqtt: the URL names no host");
    // An empty port, as in "host" or "host:", takes the scheme's default: 8883 with TLS, 1883
    // without.
    b.port = port.empty() ? (b.tls ? 8883 : 1883)
                          : static_cast<int>(parseInteger("--mqtt", port, 1, 65535, "a port 1..65535 in the URL"));
    return b;
}

// The file wins over the environment variable. Only its first line counts, and an empty file gives
// an empty password rather than none; nullopt means that neither source was given.
std::optional<std::string> mqttPassword(const MqttOptions& o) {
    if (o.password_file) {
        std::ifstream in(*o.password_file);
        if (!in) {
            throw Failure("cannot read the MQTT password file " + shown(*o.password_file) + ": " +
                          std::strerror(errno));
        }
        std::string line;
        std::getline(in, line);
        // getline removes only the newline, so a file with CRLF line ends would otherwise leave a
        // carriage return in the password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    if (const char* env = std::getenv(PASSWORD_ENV); env != nullptr) return std::string(env);
    return std::nullopt;
}

// Needs o.url to be set. Checks how the options fit together without reading the password file or
// connecting: a bad combination throws UsageError, while an unreadable password file shows up
// later, in the constructor.
void checkMqttOptions(const MqttOptions& o) {
    const BrokerUrl b = parseBrokerUrl(*o.url);
    const bool password = o.password_file.has_value() || std::getenv(PASSWORD_ENV) != nullptr;
    if (password && !o.user) throw UsageError("an MQTT password needs the user too: --mqtt-user NAME");
    if (!b.tls && password && !isLoopback(b.host)) {
        throw UsageError("refusing to send the MQTT password over mqtt://, where it travels in clear text: use "
                         "mqtts:// (with --mqtt-ca FILE)");
    }
    if (!b.tls && (o.ca_file || o.cert_file || o.key_file)) {
        throw UsageError("--mqtt-ca, --mqtt-cert and --mqtt-key apply to mqtts:// only");
    }
    // True when exactly one of the two is given; both or neither pass.
    if (o.cert_file.has_value() != o.key_file.has_value()) {
        throw UsageError("a client certificate needs both --mqtt-cert FILE and --mqtt-key FILE");
    }
    if (!b.tls && !isLoopback(b.host)) {
        std::fprintf(stderr, "velorin: warning: mqtt:// sends the samples unencrypted; mqtts:// encrypts them\n");
    }
}

// url_ and password_ are made from the member options_, because the parameter has been moved from
// by then. Members are initialised in the order of their declaration, so options_ must stay
// declared before both. A bad URL or an unreadable password file throws here, before any thread
// exists.
MqttPublisher::MqttPublisher(MqttOptions options, std::string base_topic, std::string client_id)
    : options_(std::move(options)),
      url_(parseBrokerUrl(*options_.url)),
      samples_topic_(base_topic + "/samples"),
      status_topic_(base_topic + "/status"),
      client_id_(std::move(client_id)),
      password_(mqttPassword(options_)) {}

// A std::thread that is still joinable when destroyed ends the program, so the thread is joined
// here. With no flush time, queued samples are not waited for; after an earlier stop() this does
// nothing.
MqttPublisher::~MqttPublisher() { stop(0ms); }

// Call it once: assigning over a thread that is still joinable ends the program. The thread holds
// this pointer, so the object must stay in place until stop() has joined it.
void MqttPublisher::start() {
    libraryInit();
    thread_ = std::thread([this] { run(); });
}

// The caller holds mutex_. The limit counts samples, but whole messages are dropped: with a buffer
// of 100 and two messages of 40 queued, a third of 40 makes 120, so the oldest goes and 80 remain,
// with dropped raised by 40. Messages already handed to the library are not counted in
// queued_samples_.
void MqttPublisher::enqueueLocked(Message m) {
    queued_samples_ += m.samples;
    queue_.push_back(std::move(m));
    // The oldest go first; the message being filled is never dropped.
    while (queued_samples_ > static_cast<std::uint64_t>(options_.buffer) && queue_.size() > 1) {
        queued_samples_ -= queue_.front().samples;
        counters_.dropped += queue_.front().samples;
        queue_.pop_front();
    }
}

// The caller holds mutex_. With a batch size above 1 the payload is always a JSON array, even when
// stop() flushes a single sample; otherwise it is the bare sample. Subscribers thus see one shape
// for a given setting.
void MqttPublisher::flushBatchLocked() {
    if (batch_count_ == 0) return;
    Message m;
    m.samples = batch_count_;
    m.payload = options_.batch > 1 ? "[" + batch_ + "]" : batch_;
    batch_.clear();
    batch_count_ = 0;
    enqueueLocked(std::move(m));
}

// Only appends to memory under the lock, so the caller does not wait for the network. The text
// must be a complete JSON value, since it is joined to others with commas.
void MqttPublisher::publish(std::string sample_json) {
    {
        std::lock_guard lock(mutex_);
        ++counters_.queued;
        if (batch_count_ > 0) batch_ += ",";
        batch_ += sample_json;
        // A batch that is not yet full returns without waking the thread, as there is nothing to
        // send yet.
        if (++batch_count_ < static_cast<std::uint32_t>(options_.batch)) return;
        flushBatchLocked();
    }
    wake_.notify_one();
}

// The text is a list of JSON members without braces, since run() puts it after a comma inside its
// own object. Unchanged text returns early, so repeated calls do not publish the same status
// again.
void MqttPublisher::setStatus(std::string fields) {
    {
        std::lock_guard lock(mutex_);
        if (fields == status_fields_) return;
        status_fields_ = std::move(fields);
        status_dirty_ = true;
    }
    wake_.notify_one();
}

// Takes the lock itself, as do fatalError() and counters(), so run() calls them only where it does
// not hold mutex_.
bool MqttPublisher::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

// Once this is set, run() leaves its loop and nothing more is sent; samples published afterwards
// only fill the buffer.
std::optional<std::string> MqttPublisher::fatalError() const {
    std::lock_guard lock(mutex_);
    return fatal_;
}

MqttCounters MqttPublisher::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

// Queues the unfinished batch, sets the deadline and waits for the thread to end. All of it is set
// under one lock, so run() cannot see stopping_ without the last batch and the deadline. A second
// call finds no joinable thread and returns.
void MqttPublisher::stop(std::chrono::milliseconds flush_time) {
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        flushBatchLocked();
        stopping_ = true;
        flush_until_ = Clock::now() + flush_time;
    }
    wake_.notify_one();
    // Joined without the lock, because run() needs mutex_ to finish.
    thread_.join();
}

namespace {

// What one connection's callbacks report to the publisher's loop.
struct Connection {
    bool connected = false;
    bool refused = false;
    int refusal = 0;
    bool lost = false;
    std::string last_log_error;
    struct InFlight {
        std::uint64_t order = 0;  // message ids wrap; this keeps the order of sending
        // Zero marks the final offline status, which must not go back into the sample queue.
        std::uint32_t samples = 0;
        std::string payload;
    };
    std::map<int, InFlight> in_flight;  // by message id
    std::uint64_t sent_order = 0;
    // Added up by the publish callback without a lock; run() moves it into counters_ under mutex_.
    std::uint64_t acknowledged_samples = 0;
    int version = MQTT_PROTOCOL_V311;
};

// The two protocol versions number their refusals differently, so each needs its own table of
// texts.
std::string refusalText(const Connection& s) {
    if (s.version == MQTT_PROTOCOL_V5) return mosquitto_reason_string(s.refusal);
    return mosquitto_connack_string(s.refusal);
}

// The same credentials would be refused again, so run() treats these codes as fatal. Other
// refusals, such as 3 (server unavailable) in 3.1.1, are tried again with back-off.
bool isAuthRefusal(const Connection& s) {
    // 3.1.1: 4 bad user name or password, 5 not authorised; 5: 134, 135.
    return s.version == MQTT_PROTOCOL_V5 ? (s.refusal == 134 || s.refusal == 135) : (s.refusal == 4 || s.refusal == 5);
}

}  // namespace

// Each turn of the outer loop is one connection attempt with its own client: set up, connect,
// exchange messages until it ends, take back what was not acknowledged, then stop or wait and try
// again. mutex_ is held only for short steps on shared state, not while the library sends or
// receives.
void MqttPublisher::run() {
    const std::string where =
        std::string(url_.tls ? "mqtts://" : "mqtt://") + url_.host + ":" + std::to_string(url_.port);
    auto backoff = std::chrono::duration_cast<Clock::duration>(FIRST_BACKOFF);
    bool ever_connected = false;
    bool outage_logged = false;
    std::uint64_t dropped_reported = 0;
    Clock::time_point outage_since = Clock::now();
    const std::string offline = "{\"state\":\"offline\"";

    for (;;) {
        {
            std::lock_guard lock(mutex_);
            // When stopping, another attempt is made only if samples are left, the deadline has
            // not passed and the broker was reached at least once before.
            if (stopping_ && (queue_.empty() || !ever_connected || Clock::now() >= flush_until_)) break;
        }
        // Made anew for each attempt, so flags and message ids of the last connection cannot be
        // mistaken for those of this one.
        Connection s;
        s.version = options_.version == 5 ? MQTT_PROTOCOL_V5 : MQTT_PROTOCOL_V311;
        // A clean session: the broker keeps nothing from the last connection, so resending is up
        // to this side. The address of s reaches the callbacks as their second argument.
        mosquitto* m = mosquitto_new(client_id_.c_str(), true, &s);
        if (m == nullptr) {
            std::lock_guard lock(mutex_);
            fatal_ = "mqtt: cannot make a client: " + std::string(std::strerror(errno));
            break;
        }
        mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, s.version);
        mosquitto_max_inflight_messages_set(m, MAX_IN_FLIGHT);
        // The broker publishes this will if the connection breaks without a proper disconnect. It
        // has to be set before connecting, so its status fields are those known now. With the
        // fields "a":1 it reads {"state":"offline","a":1,"reason":"connection lost"}. It is
        // retained, so later subscribers see it too.
        std::string will;
        {
            std::lock_guard lock(mutex_);
            will = offline + (status_fields_.empty() ? "" : "," + status_fields_) + ",\"reason\":\"connection lost\"}";
        }
        mosquitto_will_set(m, status_topic_.c_str(), static_cast<int>(will.size()), will.data(), 1, true);
        if (options_.user) {
            mosquitto_username_pw_set(m, options_.user->c_str(), password_ ? password_->c_str() : nullptr);
        }
        if (url_.tls) {
            const char* ca = options_.ca_file ? options_.ca_file->c_str() : nullptr;
            // The library needs a CA file or a CA directory; without --mqtt-ca the system's
            // directory is used.
            const int rc = mosquitto_tls_set(m, ca, ca == nullptr ? "/etc/ssl/certs" : nullptr,
                                             options_.cert_file ? options_.cert_file->c_str() : nullptr,
                                             options_.key_file ? options_.key_file->c_str() : nullptr, nullptr);
            // Fatal rather than tried again, since the same files would be given to the next
            // attempt.
            if (rc != MOSQ_ERR_SUCCESS) {
                std::lock_guard lock(mutex_);
                fatal_ = "mqtt: cannot use the TLS files (--mqtt-ca, --mqtt-cert, --mqtt-key): " +
                         std::string(mosquitto_strerror(rc));
                mosquitto_destroy(m);
                break;
            }
            mosquitto_tls_opts_set(m, 1, nullptr, nullptr);  // verify the broker's certificate
        }
        mosquitto_connect_callback_set(m, [](mosquitto*, void* p, int rc) {
            auto& s = *static_cast<Connection*>(p);
            if (rc == 0) {
                s.connected = true;
            } else {
                s.refused = true;
                s.refusal = rc;
            }
        });
        mosquitto_disconnect_callback_set(m,
                                          [](mosquitto*, void* p, int) { static_cast<Connection*>(p)->lost = true; });
        // Status messages sent without asking for their id are not in the map, so their
        // acknowledgements are passed over here and do not count as samples.
        mosquitto_publish_callback_set(m, [](mosquitto*, void* p, int mid) {
            auto& s = *static_cast<Connection*>(p);
            if (auto it = s.in_flight.find(mid); it != s.in_flight.end()) {
                s.acknowledged_samples += it->second.samples;
                s.in_flight.erase(it);
            }
        });
        // The log holds more detail on a failed TLS handshake than the return code does; the code
        // after the loop searches this text for the cause.
        mosquitto_log_callback_set(m, [](mosquitto*, void* p, int level, const char* text) {
            if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<Connection*>(p)->last_log_error = text;
        });

        const auto started = Clock::now();
        // Does not wait for the broker's answer; the loop below drives the connection until a
        // callback sets connected or refused. An error returned here skips that loop and goes on
        // to the retry.
        int rc = mosquitto_connect_async(m, url_.host.c_str(), url_.port, KEEPALIVE_S);
        bool status_sent = false;
        while (rc == MOSQ_ERR_SUCCESS && !s.lost && !s.refused) {
            rc = mosquitto_loop(m, 20, 1);
            if (rc != MOSQ_ERR_SUCCESS) break;
            if (!s.connected) {
                if (Clock::now() - started > CONNECT_TIMEOUT) {
                    rc = MOSQ_ERR_CONN_LOST;
                    s.last_log_error = "no answer to the connection request";
                    break;
                }
                std::lock_guard lock(mutex_);
                // A stop before the first connection ever made gives up at once instead of using
                // the flush time.
                if (stopping_ && !ever_connected) break;
                continue;
            }
            // Messages are taken out under the lock and sent after it is released, so publish()
            // and setStatus() do not wait on the socket.
            std::vector<std::pair<std::uint32_t, std::string>> to_send;
            std::optional<std::string> status;
            bool done = false;
            {
                std::lock_guard lock(mutex_);
                counters_.sent += s.acknowledged_samples;
                // Reset so that the sum after the loop adds only what was acknowledged since: 30
                // counted here and 5 later make 35, not 65.
                s.acknowledged_samples = 0;
                // First pass on this connection. The status is sent even if unchanged, because the
                // retained one may by now be the will's "offline".
                if (!status_sent) {
                    ++counters_.connects;
                    status_dirty_ = true;
                }
                if (status_dirty_) {
                    status = "{\"state\":\"online\"" + (status_fields_.empty() ? "" : "," + status_fields_) +
                             format(",\"dropped\":%llu}", static_cast<unsigned long long>(counters_.dropped));
                    status_dirty_ = false;
                }
                // Counts both what awaits acknowledgement and what was just taken: with 97 in
                // flight, at most 3 more messages leave the queue.
                while (s.in_flight.size() + to_send.size() < MAX_IN_FLIGHT && !queue_.empty()) {
                    Message& msg = queue_.front();
                    queued_samples_ -= msg.samples;
                    to_send.emplace_back(msg.samples, std::move(msg.payload));
                    queue_.pop_front();
                }
                // Finished once everything is acknowledged. The next line ends it at the deadline
                // regardless of what is still open.
                if (stopping_ && queue_.empty() && s.in_flight.empty() && to_send.empty()) done = true;
                if (stopping_ && Clock::now() >= flush_until_) done = true;
            }
            if (!status_sent) {
                status_sent = true;
                const double out_s = std::chrono::duration<double>(Clock::now() - outage_since).count();
                // The difference to dropped_reported covers only the time since the last
                // connection was reported: 120 now against 100 then reports 20.
                const auto dropped = counters().dropped;
                if (!ever_connected) {
                    std::fprintf(stderr, "velorin: mqtt: connected to %s, publishing to %s\n", where.c_str(),
                                 samples_topic_.c_str());
                } else {
                    std::fprintf(stderr,
                                 "velorin: mqtt: connected again to %s after %.1f s; %llu samples did not fit in "
                                 "the buffer of %ld and were dropped\n",
                                 where.c_str(), out_s, static_cast<unsigned long long>(dropped - dropped_reported),
                                 options_.buffer);
                }
                dropped_reported = dropped;
                ever_connected = true;
                outage_logged = false;
                // A connection that worked starts the waiting over at the shortest step.
                backoff = FIRST_BACKOFF;
            }
            if (status) {
                // No id is kept, so a lost status is not sent again; the next connection sends a
                // current one anyway.
                mosquitto_publish(m, nullptr, status_topic_.c_str(), static_cast<int>(status->size()), status->data(),
                                  1, true);
            }
            for (std::size_t i = 0; i < to_send.size(); ++i) {
                auto& [samples, payload] = to_send[i];
                int mid = 0;
                const int prc = mosquitto_publish(m, &mid, samples_topic_.c_str(), static_cast<int>(payload.size()),
                                                  payload.data(), options_.qos, false);
                if (prc != MOSQ_ERR_SUCCESS) {
                    // This one and the rest back to the front, in order, for the next connection.
                    std::lock_guard lock(mutex_);
                    // Counts down because push_front reverses: with 5 messages and a failure at i
                    // = 2, it pushes 4, 3, 2, and 2 is at the front again. Messages 0 and 1 are
                    // already in flight and stay there.
                    for (std::size_t k = to_send.size(); k-- > i;) {
                        queued_samples_ += to_send[k].first;
                        queue_.push_front(Message{std::move(to_send[k].second), to_send[k].first});
                    }
                    break;
                }
                // The payload is kept until it is acknowledged, so that it can go back into the
                // queue if the connection ends first.
                s.in_flight[mid] = {++s.sent_order, samples, std::move(payload)};
            }
            // A proper disconnect makes the broker discard the will, so the offline status is
            // published explicitly, with the reason "stopped". Its acknowledgement is waited for
            // up to 2 s, beyond the flush deadline.
            if (done) {
                std::string off;
                {
                    std::lock_guard lock(mutex_);
                    off = offline + (status_fields_.empty() ? "" : "," + status_fields_) +
                          format(",\"dropped\":%llu,\"reason\":\"stopped\"}",
                                 static_cast<unsigned long long>(counters_.dropped));
                }
                int mid = 0;
                mosquitto_publish(m, &mid, status_topic_.c_str(), static_cast<int>(off.size()), off.data(), 1, true);
                s.in_flight[mid] = {++s.sent_order, 0, {}};
                const auto until = Clock::now() + 2s;
                while (s.in_flight.count(mid) != 0 && Clock::now() < until && mosquitto_loop(m, 20, 1) == 0) {
                }
                mosquitto_disconnect(m);
                mosquitto_loop(m, 20, 1);
                break;
            }
            {
                // Nothing to do: wait for a sample, or the socket's next turn.
                std::unique_lock lock(mutex_);
                // Waits only when nothing is in flight; otherwise mosquitto_loop() does the
                // waiting, on the socket. The limit of 20 ms keeps incoming data and keepalives
                // served, and an early wake-up just means one more pass.
                if (queue_.empty() && !status_dirty_ && !stopping_ && s.in_flight.empty()) {
                    wake_.wait_for(lock, 20ms);
                }
            }
        }
        // Stays true for a connection that was accepted and then lost, since nothing resets the
        // flag.
        const bool was_connected = s.connected;
        {
            std::lock_guard lock(mutex_);
            counters_.sent += s.acknowledged_samples;
            // What was in flight goes back to the front, in the order it was sent.
            std::vector<Connection::InFlight*> back;
            for (auto& [mid, f] : s.in_flight) {
                if (f.samples > 0) back.push_back(&f);
            }
            // The map is ordered by message id, which wraps: id 65535 may have been sent before id
            // 1. Sorting by falling order and pushing each to the front turns 9, 8, 7 into a queue
            // that starts 7, 8, 9. A message whose acknowledgement was lost is sent again, so
            // subscribers may see it twice.
            std::sort(back.begin(), back.end(), [](auto* a, auto* b) { return a->order > b->order; });
            for (auto* f : back) {
                // This can lift the count above the buffer's limit; the next enqueueLocked() drops
                // the oldest until it fits.
                queued_samples_ += f->samples;
                queue_.push_front(Message{std::move(f->payload), f->samples});
            }
            if (s.refused && isAuthRefusal(s)) {
                fatal_ = "mqtt: the broker at " + where + " refused the connection: " + refusalText(s) +
                         " (check --mqtt-user and the password)";
            } else if (rc == MOSQ_ERR_TLS || s.last_log_error.find("certificate verify failed") != std::string::npos) {
                std::string detail = s.last_log_error;
                // Keeps the text after the last "::", so an OpenSSL line ending in "SSL
                // routines::certificate verify failed" becomes "certificate verify failed".
                if (const auto p = detail.rfind("::"); p != std::string::npos) detail = detail.substr(p + 2);
                fatal_ = "mqtt: TLS with " + where + " failed: " + (detail.empty() ? "handshake failed" : detail) +
                         (detail.find("verify") != std::string::npos
                              ? " (the broker's certificate is not signed by the CA of --mqtt-ca, or is not for "
                                "the host " + url_.host + ")"
                              : "");
            }
        }
        // Destroyed while s still exists, since the client holds a pointer to it.
        mosquitto_destroy(m);
        if (fatalError()) break;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) {
                // When stopping, only a connection that had been accepted and then lost gets
                // another attempt, and only with samples left and time remaining.
                if (!was_connected || Clock::now() >= flush_until_ || queue_.empty()) break;
            }
        }
        // One line per outage: the flag is cleared only by the next successful connection, so
        // repeated failures stay quiet.
        if (!outage_logged && !stopping()) {
            const std::string why = s.refused ? refusalText(s)
                                    : !s.last_log_error.empty() ? s.last_log_error
                                    : rc == MOSQ_ERR_ERRNO ? std::string(std::strerror(errno))
                                                          : std::string(mosquitto_strerror(rc));
            std::fprintf(stderr,
                         "velorin: mqtt: %s %s (%s); trying again with back-off, keeping up to %ld samples\n",
                         was_connected || ever_connected ? "lost the connection to" : "cannot reach", where.c_str(),
                         why.c_str(), options_.buffer);
            outage_logged = true;
            // Failed attempts do not move the start, so the time reported on reconnecting covers
            // the whole outage.
            if (was_connected) outage_since = Clock::now();
        }
        // The wait releases the lock, so publish() can go on filling the buffer. Its notifications
        // do not shorten the back-off, because new samples do not make the condition true.
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, backoff, [this] { return stopping_ && Clock::now() >= flush_until_; });
        // Doubles up to the cap: 0.5, 1, 2, 4, 8, 16, then 30 s.
        backoff = std::min<Clock::duration>(backoff * 2, MAX_BACKOFF);
    }
}

}  // namespace velorin_tool
