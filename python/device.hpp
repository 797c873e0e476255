// The Python class BNO055 as the module's files share it: the device's state
// and lifetime, and driver calls made without the interpreter lock. The
// methods are registered by device.cpp (lifetime, core reads, modes),
// device_calibration.cpp, device_readers.cpp (the readers and the delivery of
// their readings) and device_features.cpp (interrupts, settings, status).
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <velorin/bno055.hpp>

#include "interpreter.hpp"
#include "log_relay.hpp"
#include "module.hpp"

namespace velorin::python {

// ---------------------------------------------------------------------------
// State shared by a device, its reader deliveries and its logger. It outlives
// the driver: a delivery or a queued log line may still hold it.

class DeviceState {
public:
    explicit DeviceState(std::string name) : name(std::move(name)), log(std::make_shared<LogSink>(this->name)) {}

    const std::string name;  // bus path and address, as in "/dev/i2c-1@0x28"
    const std::shared_ptr<LogSink> log;
    std::atomic<std::uint64_t> callback_errors{0};

    // Each start of the device's sample stream numbers it; a SampleStream
    // object acts on the device's stream only while it still has its
    // number. Taken without the interpreter lock: shared for the calls of a
    // stream object, exclusive for a start.
    std::shared_mutex stream_mutex;
    std::uint64_t stream_number = 0;  // guarded by stream_mutex

    // A driver call in progress, or the exit hook stopping the readers.
    // False when the device is closed.
    bool enter() {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        ++in_use_;
        return true;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        if (--in_use_ == 0) {
            idle_.notify_all();
        }
    }
    // True for the one caller that closes the device.
    bool markClosed() {
        std::lock_guard lock(mutex_);
        return !std::exchange(closed_, true);
    }
    bool closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }
    // Without the interpreter lock: a call in progress takes it to return.
    void waitUntilIdle() {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return in_use_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    int in_use_ = 0;       // guarded by mutex_
    bool closed_ = false;  // guarded by mutex_
};

// ---------------------------------------------------------------------------
// The device

// What the Python class BNO055 wraps: the driver, until close() or the
// deallocation of the object deletes it.
class Device {
public:
    Device(std::uint8_t address, std::string_view path);
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    ~Device() { close(); }

    // Stops the readers, closes the bus and deletes the driver; later calls
    // raise ValueError. Waits for the calls of other threads in progress to
    // end. From one of the device's own callbacks the deletion goes on on a
    // thread of its own once the callback has returned (a worker cannot wait
    // for itself).
    void close();

    const std::shared_ptr<DeviceState>& state() const noexcept { return state_; }
    BNO055* driver() const noexcept { return driver_.get(); }

private:
    std::shared_ptr<DeviceState> state_;
    std::unique_ptr<BNO055> driver_;  // deleted only by close(), once idle
};

// One driver call: the device counts as in use until the end of the scope.
class DriverUse {
public:
    explicit DriverUse(const Device& device) : state_(device.state()), driver_(device.driver()) {
        if (!state_->enter()) {
            throw py::value_error("I/O operation on closed BNO055");
        }
    }
    DriverUse(const DriverUse&) = delete;
    DriverUse& operator=(const DriverUse&) = delete;
    ~DriverUse() { state_->leave(); }

    BNO055& driver() const noexcept { return *driver_; }

private:
    std::shared_ptr<DeviceState> state_;
    BNO055* driver_;
};

// Hands the log lines queued meanwhile over to Python at the end of a call,
// with the interpreter lock held again and the device no longer in use (so
// that a logger may close it).
class LogHandover {
public:
    LogHandover() = default;
    LogHandover(const LogHandover&) = delete;
    LogHandover& operator=(const LogHandover&) = delete;
    ~LogHandover() noexcept(false) {
        if (interpreterUsable()) {
            deliverQueuedLogLines();
        }
    }
};

// Runs f(driver) without the interpreter lock. The arguments were converted
// before, the result is converted after, both with the lock held.
template <class F>
auto withDriver(const Device& device, F&& f) {
    LogHandover handover;
    DriverUse use(device);
    ReleasedLock nogil;
    return f(use.driver());
}

template <class R, class... A>
auto driverCall(R (BNO055::*method)(A...)) {
    return [method](const Device& self, A... args) -> R {
        return withDriver(self, [&](BNO055& d) { return (d.*method)(args...); });
    };
}

template <class R, class... A>
auto driverCall(R (BNO055::*method)(A...) noexcept) {
    return [method](const Device& self, A... args) -> R {
        return withDriver(self, [&](BNO055& d) { return (d.*method)(args...); });
    };
}

template <class R, class... A>
auto driverCall(R (BNO055::*method)(A...) const) {
    return [method](const Device& self, A... args) -> R {
        return withDriver(self, [&](BNO055& d) { return (d.*method)(args...); });
    };
}

// The UTF-8 text of a str, valid as long as the str. A NUL inside would cut
// the path short where the driver hands it to the system, so it is refused as
// Python's own file functions refuse it.
std::string_view utf8Path(const py::str& text);

using DeviceClass = py::class_<Device>;

// The method groups of BNO055, in the order registerDevice adds them.
void defineCalibration(DeviceClass& cls);
void defineReaders(DeviceClass& cls);
void defineChipFeatures(DeviceClass& cls);
void defineEventReader(DeviceClass& cls);

/// The driver whose reader callback the current thread is running, if any.
const BNO055* deliveringDevice() noexcept;

}  // namespace velorin::python
