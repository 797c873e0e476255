// C interface to the sample stream.
#include <velorin/bno055_c.h>

#include <algorithm>
#include <chrono>

#include <velorin/bno055.hpp>

#include "handle.hpp"

namespace {

using velorin::BNO055;
using velorin::capi::toC;

// Dereferences the handle unchecked; the entry points below test for null before they call it.
BNO055* device(bno055_t* handle) noexcept { return &handle->dev; }

bno055_sample_t toC(const velorin::StreamSample& s) noexcept {
    // Starts from zeros, so a field added to bno055_sample_t but not yet copied here reads as zero
    // instead of stack contents.
    bno055_sample_t c{};
    c.sequence = s.sequence;
    c.timestamp_ns = s.timestamp_ns;
    c.accel = toC(s.data.accel);
    c.mag = toC(s.data.mag);
    c.gyro = toC(s.data.gyro);
    c.euler = toC(s.data.euler);
    c.linear_accel = toC(s.data.linear_accel);
    c.gravity = toC(s.data.gravity);
    // Written out by hand, as is the calibration below, because the toC overloads for these types
    // are local to bno055_c.cpp; handle.hpp shares the vector ones.
    c.quat = {s.data.quat.w, s.data.quat.x, s.data.quat.y, s.data.quat.z};
    c.temp = s.data.temp;
    c.calibration = {s.calibration.sys, s.calibration.gyro, s.calibration.accel, s.calibration.mag};
    c.missed_before = s.missed_before;
    c.dropped_before = s.dropped_before;
    c.confirmed = s.confirmed;
    c.locked = s.locked;
    return c;
}

}  // namespace

// The output mask is copied between the C and driver configs as a bare number, in both directions,
// so each bit must mean the same on both sides.
static_assert(BNO055_STREAM_ACCEL == velorin::StreamOutputs::kAccel && BNO055_STREAM_MAG == velorin::StreamOutputs::kMag &&
              BNO055_STREAM_GYRO == velorin::StreamOutputs::kGyro &&
              BNO055_STREAM_EULER == velorin::StreamOutputs::kEuler &&
              BNO055_STREAM_QUAT == velorin::StreamOutputs::kQuaternion &&
              BNO055_STREAM_LINEAR_ACCEL == velorin::StreamOutputs::kLinearAccel &&
              BNO055_STREAM_GRAVITY == velorin::StreamOutputs::kGravity &&
              BNO055_STREAM_TEMP == velorin::StreamOutputs::kTemperature &&
              BNO055_STREAM_CALIB == velorin::StreamOutputs::kCalibration &&
              BNO055_STREAM_ALL == velorin::StreamOutputs::kAll);

extern "C" {

bool bno055_stream_start(bno055_t* handle, double rate_hz, size_t capacity, bool check) noexcept {
    if (handle == nullptr) return false;
    velorin::StreamConfig config;
    config.rate_hz = rate_hz;
    // Zero keeps the driver's default capacity. The settings without a parameter here, check_sum,
    // realtime_priority and outputs, also stay at their defaults.
    if (capacity != 0) config.capacity = capacity;
    config.check = check;
    try {
        return device(handle)->startStream(config);
    } catch (...) {
        return false;
    }
}

void bno055_stream_config_init(bno055_stream_config_t* config) noexcept {
    if (config == nullptr) return;
    // The defaults are read from a fresh StreamConfig instead of being repeated, so a change in
    // the driver reaches C callers. Call this first, then change single fields and pass the struct
    // to bno055_stream_start_config.
    const velorin::StreamConfig defaults;
    config->rate_hz = defaults.rate_hz;
    config->capacity = defaults.capacity;
    config->check = defaults.check;
    config->check_sum = defaults.check_sum;
    config->realtime_priority = defaults.realtime_priority;
    config->outputs = defaults.outputs;
}

bool bno055_stream_outputs_from_names(const char* names, uint32_t* out) noexcept {
    if (names == nullptr || out == nullptr) return false;
    const auto outputs = velorin::StreamOutputs::fromNames(names);
    // An unrecognised list leaves *out untouched, so a mask set beforehand survives a failed
    // parse.
    if (!outputs) return false;
    *out = *outputs;
    return true;
}

bool bno055_stream_start_config(bno055_t* handle, const bno055_stream_config_t* config) noexcept {
    if (handle == nullptr || config == nullptr) return false;
    // Each field is overwritten with the caller's value, so nothing of the driver's defaults
    // remains; a struct not filled by bno055_stream_config_init must have all six fields set.
    velorin::StreamConfig c;
    c.rate_hz = config->rate_hz;
    c.capacity = config->capacity;
    c.check = config->check;
    c.check_sum = config->check_sum;
    c.realtime_priority = config->realtime_priority;
    c.outputs = config->outputs;
    try {
        return device(handle)->startStream(c);
    } catch (...) {
        return false;
    }
}

void bno055_stream_stop(bno055_t* handle) noexcept {
    if (handle != nullptr) device(handle)->stopStream();
}

// Taken through a buffer of a few samples, converted as they come: nothing is
// allocated, however large max is.
size_t bno055_stream_read(bno055_t* handle, bno055_sample_t* out, size_t max, int timeout_ms) noexcept {
    if (handle == nullptr || out == nullptr || max == 0) return 0;
    constexpr std::size_t kChunk = 16;
    velorin::StreamSample chunk[kChunk];
    // A negative timeout counts as zero. The int is widened to 64-bit nanoseconds, so even the
    // largest timeout_ms does not overflow.
    auto timeout = std::chrono::nanoseconds(std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0));
    std::size_t taken = 0;
    try {
        while (taken < max) {
            // With max 40 the requests are 16, 16 and 8. The cap by max - taken keeps the writes
            // below inside the caller's array.
            const std::size_t want = std::min(kChunk, max - taken);
            const std::size_t n = device(handle)->readSamples(chunk, want, timeout);
            for (std::size_t i = 0; i < n; ++i) out[taken + i] = toC(chunk[i]);
            taken += n;
            // A short chunk means the stream has run dry for now. If the second request of that
            // example yields 10, the loop ends and 26 is returned.
            if (n < want) break;
            timeout = std::chrono::nanoseconds::zero();  // waited for the first only
        }
    } catch (...) {
    }
    // Samples copied before an exception are still counted: they have already left the stream, so
    // returning zero would lose them.
    return taken;
}

bool bno055_stream_stats(bno055_t* handle, bno055_stream_stats_t* out) noexcept {
    if (handle == nullptr || out == nullptr) return false;
    try {
        // The list below is positional and must follow the field order of bno055_stream_stats_t,
        // which no static_assert here checks. Braces do reject a narrowing conversion at compile
        // time.
        const velorin::StreamStats s = device(handle)->getStreamStats();
        *out = {s.delivered, s.missed,        s.dropped, s.corrupted, s.unconfirmed,
                s.reads,     s.read_failures, s.resyncs, s.period_ns, s.invalid};
        return true;
    } catch (...) {
        return false;
    }
}

// Null gives -1, which is no valid descriptor, so a poll loop can tell it apart.
int bno055_stream_fd(bno055_t* handle) noexcept { return handle == nullptr ? -1 : device(handle)->streamEventFd(); }

}  // extern "C"
