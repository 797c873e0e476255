#include "log_relay.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace velorin::python {

namespace {

using namespace std::chrono_literals;

const char* levelText(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Info:
            return "[INFO]";
        case LogLevel::Warning:
            return "[WARNING]";
        case LogLevel::Error:
            return "[ERROR]";
    }
    return "[ERROR]";
}

int loggingLevel(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Info:
            return 20;  // logging.INFO
        case LogLevel::Warning:
            return 30;  // logging.WARNING
        case LogLevel::Error:
            return 40;  // logging.ERROR
    }
    return 40;
}

struct Line {
    std::shared_ptr<LogSink> sink;
    LogLevel level;
    std::string message;
};

// The queue of lines bound for Python and the thread that hands them over
// when no caller does. Its mutex is held only to touch the fields below,
// never while waiting for another lock, and no Line is destroyed under it
// (the last owner of a sink releases a Python reference).
class Relay {
public:
    // More lines than this waiting means Python is not taking them: further
    // lines go to standard error rather than grow the queue without end.
    static constexpr std::size_t kMaxQueued = 4096;
    static constexpr auto kIdleLifetime = 200ms;
    // How long a call waits for another thread's handover before it returns
    // without its own lines handed over.
    static constexpr auto kLongestWait = 1s;

    Relay() { pthread_atfork(&Relay::beforeFork, &Relay::afterForkParent, &Relay::afterForkChild); }

    // False when the line was not queued; the caller keeps it.
    bool push(Line& line) {
        std::lock_guard lock(mutex_);
        if (lines_.size() >= kMaxQueued) {
            return false;
        }
        if (!thread_running_) {
            std::thread([this] { run(); }).detach();
            thread_running_ = true;
        }
        lines_.push_back(std::move(line));
        wake_.notify_all();  // the relay thread, not only a caller waiting for a handover
        return true;
    }

    // With the interpreter lock held. Lines are handed over by one thread at
    // a time, in order. When another thread is at it, the caller waits for
    // it (up to kLongestWait) without the interpreter lock, which the other
    // thread needs, unless `wait` is false; a logger that calls the device
    // gets back at once.
    void deliver(bool wait) {
        try {
            {
                std::unique_lock lock(mutex_);
                const auto self = std::this_thread::get_id();
                while (delivering_) {
                    if (!wait || deliverer_ == self) {
                        return;
                    }
                    lock.unlock();
                    bool done;
                    {
                        ReleasedLock nogil;
                        std::unique_lock waiting(mutex_);
                        done = wake_.wait_for(waiting, kLongestWait, [this] { return !delivering_; });
                    }
                    if (!done) {
                        return;  // a logger that blocks: its lines come later
                    }
                    lock.lock();
                }
                if (lines_.empty()) {
                    return;
                }
                delivering_ = true;
                deliverer_ = self;
            }
            for (;;) {
                Line line;
                {
                    std::lock_guard lock(mutex_);
                    if (lines_.empty()) {
                        delivering_ = false;
                        deliverer_ = {};
                        wake_.notify_all();
                        return;
                    }
                    line = std::move(lines_.front());
                    lines_.pop_front();
                }
                line.sink->deliver(line.level, line.message);
            }
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
            // Only a mutex can fail here; the lines stay queued.
        }
    }

private:
    void run() {
        try {
            std::unique_lock lock(mutex_);
            for (;;) {
                const bool ready =
                    wake_.wait_for(lock, kIdleLifetime, [this] { return !lines_.empty() && !delivering_; });
                if (!ready) {
                    if (lines_.empty()) {
                        thread_running_ = false;
                        return;
                    }
                    continue;  // another thread is handing them over
                }
                lock.unlock();
                handOver();
                lock.lock();
            }
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
            std::lock_guard lock(mutex_);
            thread_running_ = false;
        }
    }

    void handOver() {
        {
            GatePass pass;
            if (pass && interpreterUsable()) {
                try {
                    ForeignLock gil;
                    deliver(false);
                    return;
                } catch (const abi::__forced_unwind&) {
                    throw;
                } catch (...) {
                    // No thread state: the lines go to standard error below.
                }
            }
        }
        // The interpreter is gone or going: nothing is lost, it all goes to
        // standard error.
        for (;;) {
            Line line;
            {
                std::lock_guard lock(mutex_);
                if (lines_.empty()) {
                    return;
                }
                line = std::move(lines_.front());
                lines_.pop_front();
            }
            writeToStandardError(line.level, line.message);
        }
    }

    static void beforeFork() noexcept;
    static void afterForkParent() noexcept;
    static void afterForkChild() noexcept;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Line> lines_;
    bool thread_running_ = false;
    bool delivering_ = false;
    std::thread::id deliverer_;
};

Relay& relay() {
    static auto* instance = new Relay();  // never destroyed: its thread may outlive static destruction
    return *instance;
}

// A fork copies neither the relay thread nor a thread that was handing lines
// over; the child starts its own when lines come.
void Relay::beforeFork() noexcept { relay().mutex_.lock(); }
void Relay::afterForkParent() noexcept { relay().mutex_.unlock(); }
void Relay::afterForkChild() noexcept {
    Relay& r = relay();
    r.thread_running_ = false;
    r.delivering_ = false;
    r.deliverer_ = {};
    r.mutex_.unlock();
}

py::str decodeMessage(const std::string& message) {
    PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
    if (text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace

void writeToStandardError(LogLevel level, std::string_view message) noexcept {
    try {
        // One write per line, so that lines of several threads never mix.
        std::string line = "[velorin::BNO055] ";
        line += levelText(level);
        line += ' ';
        line += message;
        line += '\n';
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
    }
}

LogSink::~LogSink() { releaseReference(callable_); }

void LogSink::write(LogLevel level, std::string_view message) noexcept {
    if (route_.load() != Route::StandardError) {
        try {
            Line line{shared_from_this(), level, std::string(message)};
            if (relay().push(line)) {
                return;
            }
        } catch (...) {
            // No memory or no thread: the line still reaches standard error.
        }
    }
    writeToStandardError(level, message);
}

void LogSink::setRoute(Route route, PyObject* callable) {
    PyObject* old = callable_;
    callable_ = callable;
    route_.store(route);
    Py_XDECREF(old);
}

void LogSink::useCallable(py::object callable) {
    if (!callable.is_none() && PyCallable_Check(callable.ptr()) == 0) {
        throw py::type_error("logger must be a callable or None");
    }
    if (callable.is_none()) {
        setRoute(Route::Logging, nullptr);  // the default
    } else {
        setRoute(Route::Callable, callable.release().ptr());
    }
}

void LogSink::usePythonLogging() { setRoute(Route::Logging, nullptr); }

void LogSink::useStandardError() { setRoute(Route::StandardError, nullptr); }

void LogSink::deliver(LogLevel level, const std::string& message) noexcept {
    try {
        switch (route_.load()) {
            case Route::StandardError:  // changed back since the line was queued
                writeToStandardError(level, message);
                return;
            case Route::Callable: {
                const py::handle callable(callable_);
                callable(py::cast(level), decodeMessage(message));
                return;
            }
            case Route::Logging: {
                py::object logger = py::module_::import("logging").attr("getLogger")("velorin");
                py::dict extra;
                extra["device"] = py::str(device_name_);
                logger.attr("log")(loggingLevel(level), decodeMessage(message), py::arg("extra") = extra);
                return;
            }
        }
    } catch (py::error_already_set& e) {
        e.restore();
        reportUnraisable(("the logger of BNO055 " + device_name_).c_str());
    } catch (...) {
        PyErr_Clear();
    }
}

void deliverQueuedLogLines() {
    if (holdsInterpreterLock()) {
        relay().deliver(true);
    }
}

}  // namespace velorin::python
