// Where the log lines of a BNO055 used from Python go: the `velorin` logger
// of Python's logging (the default, as a library's lines should: silent
// until the application configures logging, but for the warnings and errors
// that logging's last-resort handler writes to standard error), a Python
// callable, or standard error as the driver writes them.
//
// The driver calls its logger from any thread, possibly with its bus mutex
// held, while another thread may hold the interpreter lock and be about to
// wait for that mutex. So the logger never touches Python: a line bound for
// Python is queued, and handed over by a thread that holds no driver lock:
// the calling thread at the end of each method of the device, or else a relay
// thread that runs while lines wait and ends when there are none.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include <velorin/bno055.hpp>

#include "interpreter.hpp"

namespace velorin::python {

/// Writes one line exactly as the driver's default sink does.
void writeToStandardError(LogLevel level, std::string_view message) noexcept;

/// The log destination of one device, shared by the driver's logger and the
/// lines still queued for it.
class LogSink : public std::enable_shared_from_this<LogSink> {
public:
    explicit LogSink(std::string device_name) : device_name_(std::move(device_name)) {}
    LogSink(const LogSink&) = delete;
    LogSink& operator=(const LogSink&) = delete;
    ~LogSink();

    /// The driver's logger. Any thread, any driver lock: never touches Python.
    void write(LogLevel level, std::string_view message) noexcept;

    // With the interpreter lock held.
    /// A callable(level, message), or None for the default (Python's logging).
    void useCallable(py::object callable);
    void usePythonLogging();
    void useStandardError();
    /// Hands one queued line over to the destination chosen now.
    void deliver(LogLevel level, const std::string& message) noexcept;

    const std::string& deviceName() const noexcept { return device_name_; }

private:
    enum class Route { StandardError, Callable, Logging };

    void setRoute(Route route, PyObject* callable);

    const std::string device_name_;
    std::atomic<Route> route_{Route::Logging};  // read without the interpreter lock
    PyObject* callable_ = nullptr;                    // guarded by the interpreter lock
};

/// Hands over every queued line, with the interpreter lock held. Waits
/// (without the lock) while another thread is handing lines over, so that
/// the lines a call logged have reached Python when it returns. Lets the
/// forced unwind of a thread ended by the finalizing interpreter pass.
void deliverQueuedLogLines();

}  // namespace velorin::python
