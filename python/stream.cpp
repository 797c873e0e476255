// The sample stream in Python: BNO055.samples() starts it and returns a
// SampleStream, read as an iterator, in batches or as an asyncio async
// iterator. The producer is a C++ thread that never takes the interpreter
// lock; readers give the lock up while they wait for samples.
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <velorin/bno055.hpp>

#include "device.hpp"
#include "interpreter.hpp"  // the weak entries of newer interpreters
#include "module.hpp"

namespace py = pybind11;

namespace velorin::python {

namespace {

// A wait gives the interpreter lock up for its whole length: it sleeps in
// ppoll() on the stream's descriptor, which a sample or the end of the stream
// makes readable and a signal to the waiting thread interrupts (ppoll is
// never restarted after a handler), as the interpreter's own blocking calls
// do. It takes the lock back only to run the signal handlers then, or every
// ten seconds, for a signal that came just before the wait began or reached
// another thread of the process.
constexpr auto kSignalSlice = std::chrono::seconds(10);
// A read takes what waits through a buffer of this many samples, so that
// what it allocates follows what is there, not the max_count asked for.
constexpr std::size_t kReadChunk = 256;

using Clock = std::chrono::steady_clock;

// The end of a wait of timeout seconds (None, infinite or beyond what the
// clock counts: time_point::max(), for ever).
Clock::time_point deadlineFor(std::optional<double> timeout) {
    const auto now = Clock::now();
    if (!timeout) return Clock::time_point::max();
    const double seconds = *timeout;
    if (std::isnan(seconds)) throw py::value_error("timeout must be a number of seconds or None, not nan");
    if (seconds <= 0.0) return now;
    // Half of what is left before the clock's end is for ever enough, and
    // keeps the conversion clear of rounding up past it.
    const double left = std::chrono::duration<double>(Clock::time_point::max() - now).count();
    if (seconds >= left / 2) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The interpreter lock given up for a scope, taken back for a moment to run
// the signal handlers (see ReleasedLock for the forced unwind of a thread
// that takes it back while the interpreter finalizes).
class UnlockedWait {
public:
    UnlockedWait() : state_(PyEval_SaveThread()) {}
    UnlockedWait(const UnlockedWait&) = delete;
    UnlockedWait& operator=(const UnlockedWait&) = delete;
    ~UnlockedWait() noexcept(false) {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }
    // Raises what a handler raised (KeyboardInterrupt), with the lock held.
    void checkSignals() {
        PyEval_RestoreThread(std::exchange(state_, nullptr));
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        state_ = PyEval_SaveThread();
    }

private:
    PyThreadState* state_;
};

// Sleeps until fd is readable (true), or until deadline, the signal slice's
// end or a signal (false).
bool waitReadable(int fd, Clock::time_point deadline) {
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(kSignalSlice);
    if (deadline != Clock::time_point::max()) {
        const auto now = Clock::now();
        wait = std::min(wait, deadline > now ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now)
                                             : std::chrono::nanoseconds::zero());
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
    const timespec span{static_cast<time_t>(seconds.count()), static_cast<long>((wait - seconds).count())};
    pollfd entry{fd, POLLIN, 0};
    return ::ppoll(&entry, 1, &span, nullptr) > 0;
}

class PySampleStream {
public:
    PySampleStream(py::object device, std::uint64_t number)
        : device_(std::move(device)), number_(number), owner_(&device_.cast<const Device&>()) {}
    PySampleStream(const PySampleStream&) = delete;
    PySampleStream& operator=(const PySampleStream&) = delete;
    PySampleStream(PySampleStream&& other) noexcept
        : device_(std::move(other.device_)),
          number_(other.number_),
          owner_(other.owner_),
          wait_fd_(other.wait_fd_.exchange(-1)),
          closed_(std::exchange(other.closed_, true)) {}
    // A stream nobody holds any more stops (a loop left with break, a
    // dropped object); the producer never takes the interpreter lock, so
    // waiting for it here cannot deadlock. A stream replaced by a newer one
    // leaves that one alone.
    ~PySampleStream() {
        if (const int fd = wait_fd_.load(); fd >= 0) ::close(fd);
        if (closed_ || !device_) return;
        try {
            close();
        } catch (...) {
        }
    }

    // f(driver) without the interpreter lock while the device's stream is
    // still this one; false otherwise. ValueError once the device is closed.
    template <class F>
    bool withStream(F&& f) const {
        return withDeviceStream(device_, number_, std::forward<F>(f));
    }

    bool closed() const {
        if (closed_) return true;
        bool running = false;
        try {
            withStream([&](BNO055& d) { running = d.streamRunning(); });
        } catch (const py::value_error&) {
            // the device was closed, and its stream with it
        }
        return !running;
    }

    int fileno() const {
        int fd = -1;
        if (!withStream([&](BNO055& d) { fd = d.streamEventFd(); })) throw replaced();
        return fd;
    }

    StreamStats stats() const {
        StreamStats s;
        if (!withStream([&](BNO055& d) { s = d.getStreamStats(); })) throw replaced();
        return s;
    }

    // Up to max samples: waits up to timeout seconds for the first (None:
    // until one comes or the stream ends). Once a newer stream of the device
    // started, nothing.
    std::vector<StreamSample> read(std::size_t max, std::optional<double> timeout) {
        max = std::max<std::size_t>(max, 1);
        const auto deadline = deadlineFor(timeout);
        std::vector<StreamSample> out(std::min(max, kReadChunk));
        std::size_t n = take(out.data(), out.size(), deadline);
        // More than a chunk asked for and a whole one there: what else waits.
        while (n == out.size() && n < max) {
            out.resize(std::min(max, n + kReadChunk));
            const std::size_t more = take(out.data() + n, out.size() - n, Clock::now());
            n += more;
            if (more == 0) break;
        }
        out.resize(n);
        return out;
    }

    // One sample, taken straight from the ring (no batch around it); false
    // at the end.
    bool takeNext(StreamSample& s) { return take(&s, 1, Clock::time_point::max()) == 1; }

    StreamSample next() {
        StreamSample s;
        if (!takeNext(s)) throw py::stop_iteration();
        return s;
    }

    void close() {
        closed_ = true;
        try {
            withStream([](BNO055& d) { d.stopStream(); });
        } catch (const py::value_error&) {
            // the device was closed, and its stream with it
        }
    }

private:
    static py::value_error replaced() {
        return py::value_error("this sample stream was closed and the device started a newer one");
    }

    // Up to max samples into out, waiting until deadline for the first, all
    // without the interpreter lock. 0 once the stream ended with its ring
    // empty, or a newer stream of the device started.
    std::size_t take(StreamSample* out, std::size_t max, Clock::time_point deadline) {
        LogHandover handover;  // the lines logged meanwhile, once the lock is back
        UnlockedWait unlocked;
        for (;;) {
            bool current = false, running = false;
            std::size_t n = 0;
            {
                DriverUse use(*owner_);  // ValueError once the device is closed
                DeviceState& state = *owner_->state();
                std::shared_lock lock(state.stream_mutex);
                current = state.stream_number == number_;
                if (current) {
                    BNO055& d = use.driver();
                    n = d.readSamples(out, max, std::chrono::nanoseconds::zero());
                    running = d.streamRunning();
                    // A copy of the stream's descriptor: the stream closes its
                    // own when a newer one replaces it, after making it
                    // readable, which is what ends this wait.
                    if (n == 0 && running && wait_fd_.load() < 0) {
                        const int fd = d.streamEventFd();
                        const int copy = fd < 0 ? -1 : ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
                        int none = -1;  // another thread waiting on the object may have made one
                        if (copy >= 0 && !wait_fd_.compare_exchange_strong(none, copy)) ::close(copy);
                    }
                }
            }
            if (!current || n > 0 || !running || Clock::now() >= deadline) return n;
            const int fd = wait_fd_.load();
            if (fd < 0) {
                // No descriptor to be had (the stream's eventfd or its copy
                // was refused): short sleeps instead.
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                unlocked.checkSignals();
                continue;
            }
            if (!waitReadable(fd, deadline)) unlocked.checkSignals();
        }
    }

    py::object device_;
    std::uint64_t number_;
    const Device* owner_;  // device_'s, alive as long as it
    std::atomic<int> wait_fd_{-1};  // a copy of the stream's descriptor, once waited on
    // Goes from false to true, in close() or by a move, and not back. False does not mean running;
    // closed() asks the driver for that.
    bool closed_ = false;
};

// The iterator's slot itself: next() and for loops take each sample without
// the bound __next__ method Python would otherwise make for every call.
PyObject* nextSample(PyObject* self) {
    try {
        StreamSample s;
        if (!py::handle(self).cast<PySampleStream&>().takeNext(s)) return nullptr;  // the end, no exception
        return py::cast(s, py::return_value_policy::move).release().ptr();
    } catch (py::error_already_set& e) {
        e.restore();
        return nullptr;
#ifdef __GLIBCXX__
    } catch (abi::__forced_unwind&) {
        throw;
#endif
    } catch (...) {
        py::detail::try_translate_exceptions();
        return nullptr;
    }
}

// The argument's value in a message.
std::string shownNumber(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Refuses a configuration value out of its range, naming it.
void checkStreamConfig(const StreamConfig& c) {
    if (!(c.rate_hz >= 0.0) || !(c.rate_hz <= StreamConfig::kMaxRateHz))
        throw py::value_error("rate_hz must be 0 (the mode's own rate) or a rate up to " +
                              shownNumber(StreamConfig::kMaxRateHz) + " Hz, not " + shownNumber(c.rate_hz));
    if (c.capacity < StreamConfig::kMinCapacity || c.capacity > StreamConfig::kMaxCapacity)
        throw py::value_error("capacity must be " + std::to_string(StreamConfig::kMinCapacity) + " to " +
                              std::to_string(StreamConfig::kMaxCapacity) + " samples, not " +
                              std::to_string(c.capacity));
    if (c.realtime_priority < 0 || c.realtime_priority > 99)
        throw py::value_error("realtime_priority must be 0 (normal scheduling) to 99, not " +
                              std::to_string(c.realtime_priority));
    if ((c.outputs & StreamOutputs::kAll & ~(StreamOutputs::kTemperature | StreamOutputs::kCalibration)) == 0)
        throw py::value_error("outputs must hold one of accel, mag, gyro, euler, quat, linear_accel, gravity "
                              "(temp and calib alone do not change with each sample)");
}

// asyncio: wait for the stream's descriptor in the event loop, take what
// waits, hand it out one by one.
constexpr const char* kAsyncIterator = R"(
import asyncio as _asyncio
import collections as _collections

class AsyncSampleIterator:
    """Async iterator over a SampleStream (``async for s in stream``)."""

    def __init__(self, stream):
        self._stream = stream
        self._waiting = _collections.deque()

    def __aiter__(self):
        return self

    async def __anext__(self):
        while not self._waiting:
            batch = self._stream.read(256, 0.0)
            if batch:
                self._waiting.extend(batch)
                break
            if self._stream.closed:
                raise StopAsyncIteration
            loop = _asyncio.get_running_loop()
            ready = loop.create_future()
            fd = self._stream.fileno()
            loop.add_reader(fd, lambda: ready.done() or ready.set_result(None))
            try:
                await ready
            finally:
                loop.remove_reader(fd)
        return self._waiting.popleft()
)";

}  // namespace

void registerStream(py::module_& m) {
    py::class_<StreamSample>(m, "StreamSample",
                             "One output sample of the chip from the sample stream: numbered, timestamped "
                             "with the time the chip produced it, and its outputs in physical units. "
                             "timestamp is timestamp_ns in seconds; calibration the levels read with it; "
                             "missed_before the samples not read just before it and dropped_before those the "
                             "ring dropped; confirmed true when a second read confirmed the frame; locked true "
                             "while the stream follows the chip's clock.")
        .def_readonly("sequence", &StreamSample::sequence,
                      "The chip's sample number since the stream started; a gap means samples missed.")
        .def_readonly("timestamp_ns", &StreamSample::timestamp_ns,
                      "When the chip produced the sample, CLOCK_MONOTONIC nanoseconds.")
        .def_property_readonly("timestamp",
                               [](const StreamSample& s) { return static_cast<double>(s.timestamp_ns) * 1e-9; })
        .def_readonly("data", &StreamSample::data, "Every output (AllData).")
        .def_property_readonly("accel", [](const StreamSample& s) { return s.data.accel; },
                               "Acceleration (gravity included) in m/s².")
        .def_property_readonly("mag", [](const StreamSample& s) { return s.data.mag; }, "Magnetic field in µT.")
        .def_property_readonly("gyro", [](const StreamSample& s) { return s.data.gyro; }, "Angular rate in rad/s.")
        .def_property_readonly("euler", [](const StreamSample& s) { return s.data.euler; },
                               "Euler angles in radians: x roll, y pitch, z heading.")
        .def_property_readonly("linear_accel", [](const StreamSample& s) { return s.data.linear_accel; },
                               "Acceleration without gravity in m/s².")
        .def_property_readonly("gravity", [](const StreamSample& s) { return s.data.gravity; }, "Gravity in m/s².")
        .def_property_readonly("quat", [](const StreamSample& s) { return s.data.quat; },
                               "Orientation quaternion, w first.")
        .def_property_readonly("temp", [](const StreamSample& s) { return s.data.temp; }, "Temperature in whole °C.")
        .def_readonly("calibration", &StreamSample::calibration)
        .def_readonly("missed_before", &StreamSample::missed_before)
        .def_readonly("dropped_before", &StreamSample::dropped_before)
        .def_readonly("confirmed", &StreamSample::confirmed)
        .def_readonly("locked", &StreamSample::locked)
        .def("__repr__", [](const StreamSample& s) {
            return "StreamSample(sequence=" + std::to_string(s.sequence) +
                   ", timestamp_ns=" + std::to_string(s.timestamp_ns) + ")";
        });

    py::class_<StreamStats>(m, "StreamStats",
                            "Counters of a sample stream since its start: delivered (samples written into the "
                            "ring), missed (gaps in the sequence), dropped (lost to ring overflow), corrupted "
                            "(frames caught as corrupted, never delivered), unconfirmed (given up for want of a "
                            "confirming read), reads (bus transactions of the producer), read_failures (of them, "
                            "failed), resyncs (times the stream found the chip's clock again), period_ns (the "
                            "chip's output period as measured, 0 before lock), invalid (frames that held no "
                            "sample of the chip: read during a configuration change or a recovery, or all zero; "
                            "never delivered).")
        .def_readonly("delivered", &StreamStats::delivered)
        .def_readonly("missed", &StreamStats::missed)
        .def_readonly("dropped", &StreamStats::dropped)
        .def_readonly("corrupted", &StreamStats::corrupted)
        .def_readonly("unconfirmed", &StreamStats::unconfirmed)
        .def_readonly("reads", &StreamStats::reads)
        .def_readonly("read_failures", &StreamStats::read_failures)
        .def_readonly("resyncs", &StreamStats::resyncs)
        .def_readonly("period_ns", &StreamStats::period_ns)
        .def_readonly("invalid", &StreamStats::invalid)
        .def("__repr__", [](const StreamStats& s) {
            return "StreamStats(delivered=" + std::to_string(s.delivered) + ", missed=" + std::to_string(s.missed) +
                   ", dropped=" + std::to_string(s.dropped) + ", corrupted=" + std::to_string(s.corrupted) +
                   ", unconfirmed=" + std::to_string(s.unconfirmed) + ")";
        });

    py::dict scope;
    py::exec(kAsyncIterator, scope);
    py::object async_iterator = scope["AsyncSampleIterator"];

    py::class_<PySampleStream> stream_class(m, "SampleStream",
                               "A running sample stream, from BNO055.samples(): iterate it (also with async "
                               "for) or read() batches; close() or leaving a with block stops it.");
    stream_class.def("__iter__", [](py::object self) { return self; })
        .def("__next__", &PySampleStream::next)
        .def("__aiter__", [async_iterator](py::object self) { return async_iterator(self); })
        .def("read", &PySampleStream::read, py::arg("max_count") = 256, py::arg("timeout") = py::none(),
             "Up to max_count samples, oldest first; waits up to timeout seconds (None or math.inf: until one comes "
             "or the stream ends) for the first. Once the device started a newer stream, nothing.")
        .def("fileno", &PySampleStream::fileno, "A descriptor that is readable while samples wait.")
        .def_property_readonly("stats", &PySampleStream::stats, "The stream's counters now (StreamStats).")
        .def_property_readonly("closed", &PySampleStream::closed, "True once the stream was stopped.")
        .def("close", &PySampleStream::close, "Stop the stream.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PySampleStream& s, py::args) { s.close(); });
    auto* stream_type = reinterpret_cast<PyTypeObject*>(stream_class.ptr());
    stream_type->tp_iternext = &nextSample;
    PyType_Modified(stream_type);

    py::object device_class = m.attr("BNO055");
    py::setattr(
        device_class, "samples",
        py::cpp_function(
            [](py::object self, double rate_hz, std::size_t capacity, bool check, bool check_sum,
               int realtime_priority, py::object outputs) {
                StreamConfig config;
                if (!outputs.is_none()) {
                    // A comma-separated string or a sequence of names.
                    std::string names;
                    if (py::isinstance<py::str>(outputs)) {
                        names = outputs.cast<std::string>();
                    } else {
                        for (const py::handle name : outputs) names += py::str(name).cast<std::string>() + ",";
                        if (!names.empty()) names.pop_back();
                    }
                    const auto chosen = StreamOutputs::fromNames(names);
                    if (!chosen)
                        throw py::value_error("outputs: names among accel, mag, gyro, euler, quat, linear_accel, "
                                              "gravity, temp, calib, all; not '" + names + "'");
                    config.outputs = *chosen;
                }
                config.realtime_priority = realtime_priority;
                config.rate_hz = rate_hz;
                config.capacity = capacity;
                config.check = check;
                config.check_sum = check_sum;
                checkStreamConfig(config);
                bool running = false;
                const std::uint64_t number = startDeviceStream(self, config, running);
                if (number == 0)
                    throw std::runtime_error(running ? "The sample stream is already running"
                                                     : "Failed to start the sample stream (begin() in an operating "
                                                       "mode first)");
                return PySampleStream(self, number);
            },
            py::is_method(device_class), py::arg("rate_hz") = 0.0, py::arg("capacity") = 1024,
            py::arg("check") = true, py::arg("check_sum") = false, py::arg("realtime_priority") = 0,
            py::arg("outputs") = py::none(),
            "Start the sample stream: each output sample of the chip once, numbered and timestamped. Iterate the "
            "returned SampleStream (also with async for), or read() batches. outputs: the outputs to read, names "
            "among accel, mag, gyro, euler, quat, linear_accel, gravity, temp, calib (a comma-separated string or "
            "a sequence; None: all); each read takes the register span from the first chosen to the last, and "
            "the others stay zero (the identity quaternion). ValueError for rate_hz outside 0 to 10000, capacity "
            "outside 2 to 65536, realtime_priority outside 0 to 99, an unknown output name, or temp and calib "
            "alone."));
}

}  // namespace velorin::python
