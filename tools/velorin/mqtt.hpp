// The MQTT publisher of velorin read --mqtt: samples go into a bounded buffer
// that a thread of its own sends to the broker, so the stream never waits for
// the network.
//
// Threading: publish(), setStatus() and the getters from any thread; start()
// and stop() from the thread that owns the publisher.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "options.hpp"

namespace velorin_tool {

// A broker URL taken apart: mqtt://HOST[:PORT] or mqtts://HOST[:PORT].
struct BrokerUrl {
    bool tls = false;
    std::string host;
    int port = 0;
};

// Throws UsageError with the reason (credentials in it among them).
BrokerUrl parseBrokerUrl(const std::string& url);

// The password of --mqtt-password-file, or of VELORIN_MQTT_PASSWORD; none
// when neither is given. Throws Failure when the file cannot be read.
std::optional<std::string> mqttPassword(const MqttOptions& o);

// Checks the settings of --mqtt as a whole (usage errors), before any chip is opened.
void checkMqttOptions(const MqttOptions& o);

struct MqttCounters {
    std::uint64_t queued = 0;     // samples handed to publish()
    std::uint64_t sent = 0;       // samples of messages the broker took (QoS 1: acknowledged)
    std::uint64_t dropped = 0;    // samples dropped from the full buffer
    std::uint64_t connects = 0;   // successful connections
};

class MqttPublisher {
public:
    // base_topic: the device's topic; samples go to BASE/samples, the
    // retained status to BASE/status.
    MqttPublisher(MqttOptions options, std::string base_topic, std::string client_id);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    void start();
    // One sample's JSON object; several make one message with --mqtt-batch.
    // Never waits for the network.
    void publish(std::string sample_json);
    // The status's fields besides "state" (a JSON object's members, without
    // braces): sent retained now when connected, and on every connection.
    void setStatus(std::string fields);
    // Sends what is buffered (waiting up to flush_time while connected),
    // then the retained offline status, and disconnects.
    void stop(std::chrono::milliseconds flush_time);
    // A refusal that retrying will not cure (wrong password, untrusted
    // certificate), once one happened.
    std::optional<std::string> fatalError() const;
    MqttCounters counters() const;
    const std::string& samplesTopic() const { return samples_topic_; }

private:
    struct Message {
        std::string payload;
        std::uint32_t samples = 0;
    };
    void run();
    bool stopping() const;
    void enqueueLocked(Message m);
    void flushBatchLocked();

    const MqttOptions options_;
    const BrokerUrl url_;
    const std::string samples_topic_, status_topic_, client_id_;
    std::optional<std::string> password_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    // Guarded by mutex_:
    std::deque<Message> queue_;
    std::uint64_t queued_samples_ = 0;  // in queue_
    std::string batch_;                 // samples waiting for their batch
    std::uint32_t batch_count_ = 0;
    std::string status_fields_;
    bool status_dirty_ = false;
    std::optional<std::string> fatal_;
    MqttCounters counters_;
    bool stopping_ = false;
    Clock::time_point flush_until_{};

    std::thread thread_;
};

}  // namespace velorin_tool
