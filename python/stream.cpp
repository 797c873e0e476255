// The sample stream in Python: BNO055.samples() starts it and returns a
// SampleStream, read as an iterator, in batches or as an asyncio async
// iterator. The producer is a C++ thread that never takes the interpreter
// lock; readers give the lock up while they wait for samples.
#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <velorin/bno055.hpp>

#include "interpreter.hpp"  // the weak entries of newer interpreters
#include "module.hpp"

namespace py = pybind11;

namespace velorin::python {

namespace {

// Waits are cut into slices so that Ctrl-C reaches a waiting reader.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

class PySampleStream {
public:
    explicit PySampleStream(py::object device) : device_(std::move(device)) {}
    PySampleStream(const PySampleStream&) = delete;
    PySampleStream& operator=(const PySampleStream&) = delete;
    PySampleStream(PySampleStream&& other) noexcept
        : device_(std::move(other.device_)), closed_(std::exchange(other.closed_, true)) {}
    // A stream nobody holds any more stops (a loop left with break, a
    // dropped object); the producer never takes the interpreter lock, so
    // waiting for it here cannot deadlock.
    ~PySampleStream() {
        if (closed_ || !device_) return;
        try {
            close();
        } catch (...) {
        }
    }

    // f(driver) without the interpreter lock; ValueError once the device is closed.
    template <class F>
    void withDevice(F&& f) const {
        withDeviceDriver(device_, std::forward<F>(f));
    }

    bool closed() const {
        if (closed_) return true;
        bool running = false;
        try {
            withDevice([&](BNO055& d) { running = d.streamRunning(); });
        } catch (const py::value_error&) {
            // the device was closed, and its stream with it
        }
        return !running;
    }

    int fileno() const {
        int fd = -1;
        withDevice([&](BNO055& d) { fd = d.streamEventFd(); });
        return fd;
    }

    StreamStats stats() const {
        StreamStats s;
        withDevice([&](BNO055& d) { s = d.getStreamStats(); });
        return s;
    }

    // Up to max samples: waits up to timeout seconds for the first (None:
    // until one comes or the stream ends).
    std::vector<StreamSample> read(std::size_t max, std::optional<double> timeout) {
        max = std::max<std::size_t>(max, 1);
        std::vector<StreamSample> out(max);
        const auto deadline =
            timeout ? std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(*timeout))
                    : std::chrono::steady_clock::time_point::max();
        for (;;) {
            const auto now = std::chrono::steady_clock::now();
            const auto left = deadline > now ? std::min<std::chrono::nanoseconds>(deadline - now, kWaitSlice)
                                             : std::chrono::nanoseconds::zero();
            std::size_t n = 0;
            withDevice([&](BNO055& d) { n = d.readSamples(out.data(), max, left); });
            if (n > 0 || (timeout && std::chrono::steady_clock::now() >= deadline) || closed()) {
                out.resize(n);
                return out;
            }
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        }
    }

    StreamSample next() {
        auto batch = read(1, std::nullopt);
        if (batch.empty()) throw py::stop_iteration();
        return batch.front();
    }

    void close() {
        closed_ = true;
        try {
            withDevice([](BNO055& d) { d.stopStream(); });
        } catch (const py::value_error&) {
            // the device was closed, and its stream with it
        }
    }

private:
    py::object device_;
    bool closed_ = false;
};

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
                             "with the time the chip produced it, and its outputs in physical units.")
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

    py::class_<StreamStats>(m, "StreamStats", "Counters of a sample stream since its start.")
        .def_readonly("delivered", &StreamStats::delivered)
        .def_readonly("missed", &StreamStats::missed)
        .def_readonly("dropped", &StreamStats::dropped)
        .def_readonly("corrupted", &StreamStats::corrupted)
        .def_readonly("unconfirmed", &StreamStats::unconfirmed)
        .def_readonly("reads", &StreamStats::reads)
        .def_readonly("read_failures", &StreamStats::read_failures)
        .def_readonly("resyncs", &StreamStats::resyncs)
        .def_readonly("period_ns", &StreamStats::period_ns)
        .def("__repr__", [](const StreamStats& s) {
            return "StreamStats(delivered=" + std::to_string(s.delivered) + ", missed=" + std::to_string(s.missed) +
                   ", dropped=" + std::to_string(s.dropped) + ", corrupted=" + std::to_string(s.corrupted) +
                   ", unconfirmed=" + std::to_string(s.unconfirmed) + ")";
        });

    py::dict scope;
    py::exec(kAsyncIterator, scope);
    py::object async_iterator = scope["AsyncSampleIterator"];

    py::class_<PySampleStream>(m, "SampleStream",
                               "A running sample stream, from BNO055.samples(): iterate it (also with async "
                               "for) or read() batches; close() or leaving a with block stops it.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &PySampleStream::next)
        .def("__aiter__", [async_iterator](py::object self) { return async_iterator(self); })
        .def("read", &PySampleStream::read, py::arg("max_count") = 256, py::arg("timeout") = py::none(),
             "Up to max_count samples, oldest first; waits up to timeout seconds (None: until one comes or the "
             "stream ends) for the first.")
        .def("fileno", &PySampleStream::fileno, "A descriptor that is readable while samples wait.")
        .def_property_readonly("stats", &PySampleStream::stats, "The stream's counters now (StreamStats).")
        .def_property_readonly("closed", &PySampleStream::closed, "True once the stream was stopped.")
        .def("close", &PySampleStream::close, "Stop the stream.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](PySampleStream& s, py::args) { s.close(); });

    py::object device_class = m.attr("BNO055");
    py::setattr(
        device_class, "samples",
        py::cpp_function(
            [](py::object self, double rate_hz, std::size_t capacity, bool check, bool check_sum,
               int realtime_priority) {
                StreamConfig config;
                config.realtime_priority = realtime_priority;
                config.rate_hz = rate_hz;
                config.capacity = capacity;
                config.check = check;
                config.check_sum = check_sum;
                bool started = false;
                bool running = false;
                withDeviceDriver(self, [&](BNO055& d) {
                    started = d.startStream(config);
                    running = !started && d.streamRunning();
                });
                if (!started)
                    throw std::runtime_error(running
                                                 ? "The sample stream is already running"
                                                 : "Failed to start the sample stream (begin() in an operating mode "
                                                   "first; capacity at least 2; realtime_priority 0 to 99)");
                return PySampleStream(self);
            },
            py::is_method(device_class), py::arg("rate_hz") = 0.0, py::arg("capacity") = 1024,
            py::arg("check") = true, py::arg("check_sum") = false, py::arg("realtime_priority") = 0,
            "Start the sample stream: each output sample of the chip once, numbered and timestamped. Iterate the "
            "returned SampleStream (also with async for), or read() batches."));
}

}  // namespace velorin::python
