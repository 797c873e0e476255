// The BNO055 class: the device's lifetime, driver calls without the
// interpreter lock, and the delivery of readings to Python callables.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cxxabi.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <velorin/bno055.hpp>

#include "interpreter.hpp"
#include "log_relay.hpp"
#include "module.hpp"

namespace velorin::python {

namespace {

// ---------------------------------------------------------------------------
// State shared by a device, its reader deliveries and its logger. It outlives
// the driver: a delivery or a queued log line may still hold it.

class DeviceState {
public:
    explicit DeviceState(std::string name) : name(std::move(name)), log(std::make_shared<LogSink>(this->name)) {}

    const std::string name;  // bus path and address, as in "/dev/i2c-1@0x28"
    const std::shared_ptr<LogSink> log;
    std::atomic<std::uint64_t> callback_errors{0};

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

std::string deviceName(std::uint8_t address, std::string_view path) {
    char suffix[8];
    std::snprintf(suffix, sizeof suffix, "@0x%02x", address);
    return std::string(path) + suffix;
}

// ---------------------------------------------------------------------------
// Readers and their callbacks

enum class Reader { Async, RawAsync, Interrupt };

const char* readerName(Reader reader) {
    switch (reader) {
        case Reader::Async:
            return "async";
        case Reader::RawAsync:
            return "raw async";
        case Reader::Interrupt:
            return "interrupt-driven";
    }
    return "";
}

// The reader whose callback the current thread is running, if any.
struct DeliveryContext {
    const BNO055* device = nullptr;
    Reader reader = Reader::Async;
};
thread_local DeliveryContext t_delivery;

class DeliveryScope {
public:
    DeliveryScope(const BNO055* device, Reader reader) : saved_(t_delivery) {
        t_delivery = DeliveryContext{device, reader};
    }
    DeliveryScope(const DeliveryScope&) = delete;
    DeliveryScope& operator=(const DeliveryScope&) = delete;
    ~DeliveryScope() { t_delivery = saved_; }

private:
    DeliveryContext saved_;
};

// Owner of one reference to the Python callable of one reader start, shared
// by the binding and the driver's copy of the callback.
class CallableRef {
public:
    explicit CallableRef(PyObject* callable) noexcept : callable_(callable) {}
    CallableRef(const CallableRef&) = delete;
    CallableRef& operator=(const CallableRef&) = delete;
    ~CallableRef() { releaseReference(callable_); }

    py::handle get() const noexcept { return callable_; }

    // True the first time only; guarded by the interpreter lock.
    bool firstFailure() const noexcept { return !std::exchange(failed_, true); }

private:
    PyObject* callable_;
    mutable bool failed_ = false;
};

// The driver callback of a reader: hands a copy of each reading to the Python
// callable. Nothing leaves it. An exception raised by the callable is counted;
// the first of each reader start goes to sys.unraisablehook with its
// traceback, and the reader goes on.
template <class Record>
class Delivery {
public:
    Delivery(std::shared_ptr<const CallableRef> callable, std::shared_ptr<DeviceState> state, const BNO055* device,
             Reader reader)
        : callable_(std::move(callable)), state_(std::move(state)), device_(device), reader_(reader) {}

    void operator()(const Record& record) const {
        try {
            GatePass pass;
            if (!pass || !interpreterUsable()) {
                return;
            }
            ForeignLock lock;
            deliver(record);
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
        }
    }

private:
    void deliver(const Record& record) const {
        DeliveryScope scope(device_, reader_);
        try {
            py::object value = py::cast(record, py::return_value_policy::copy);
            callable_->get()(value);
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (py::error_already_set& e) {
            state_->callback_errors.fetch_add(1);
            if (callable_->firstFailure()) {
                const std::string context =
                    std::string("the callback of the ") + readerName(reader_) + " reader of BNO055 " + state_->name;
                e.restore();
                reportUnraisable(context.c_str());
            }
            // Otherwise the exception object is released here, with the lock held.
        } catch (...) {
            PyErr_Clear();
        }
    }

    std::shared_ptr<const CallableRef> callable_;
    std::shared_ptr<DeviceState> state_;
    const BNO055* device_;
    Reader reader_;
};

template <class Record, class Argument, class Callback>
bool startReader(BNO055& device, const std::shared_ptr<DeviceState>& state, bool (BNO055::*start)(Argument, Callback),
                 Argument argument, PyObject* callable, Reader reader) {
    // Runs without the interpreter lock: the reference moves into the shared
    // owner untouched, and the owner gives it back under the lock.
    std::shared_ptr<const CallableRef> owner;
    try {
        owner = std::make_shared<const CallableRef>(callable);
    } catch (...) {
        releaseReference(callable);
        throw;
    }
    return (device.*start)(argument, Delivery<Record>(std::move(owner), state, &device, reader));
}

void refuseStopFromOwnCallback(const BNO055& device, Reader reader, const char* method) {
    if (t_delivery.device == &device && t_delivery.reader == reader) {
        throw std::runtime_error(std::string(method) + "() cannot be called from the callback of the reader it stops");
    }
}

// ---------------------------------------------------------------------------
// The device

// What the Python class BNO055 wraps: the driver, until close() or the
// deallocation of the object deletes it.
class Device {
public:
    Device(std::uint8_t address, std::string_view path)
        : state_(std::make_shared<DeviceState>(deviceName(address, path))),
          driver_(std::make_unique<BNO055>(address, path)) {
        // Installed before anything else can reach the driver.
        driver_->setLogger(
            [sink = state_->log](LogLevel level, std::string_view message) { sink->write(level, message); });
    }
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

// Every open Device owned by a Python object. Guarded by the interpreter lock.
std::unordered_set<Device*>& liveDevices() {
    static auto* devices = new std::unordered_set<Device*>();
    return *devices;
}

void Device::close() {
    if (!state_->markClosed()) {
        return;
    }
    liveDevices().erase(this);
    BNO055* driver = driver_.release();
    if (t_delivery.device == driver) {
        // The exit hook waits for these threads before it closes the gate.
        std::shared_ptr<DeviceState> state = state_;
        try {
            foreignThreads().deletionStarted();
        } catch (...) {
            return;  // cannot even be counted: the driver is left running
        }
        try {
            std::thread([driver, state] {
                state->waitUntilIdle();
                delete driver;
                foreignThreads().deletionEnded();
            }).detach();
        } catch (...) {
            // No thread to be had: the driver is left running rather than
            // joining the calling thread from itself.
            foreignThreads().deletionEnded();
        }
        return;
    }
    // While the interpreter finalizes the lock stays held (no worker delivers then).
    if (holdsInterpreterLock() && Py_IsFinalizing() == 0) {
        {
            ReleasedLock nogil;
            state_->waitUntilIdle();
            delete driver;
        }
        deliverQueuedLogLines();
    } else {
        state_->waitUntilIdle();
        delete driver;
    }
}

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

// ---------------------------------------------------------------------------
// Arguments

// The UTF-8 text of a str, valid as long as the str. A NUL inside would cut
// the path short where the driver hands it to the system, so it is refused as
// Python's own file functions refuse it.
std::string_view utf8Path(const py::str& text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (data == nullptr) {
        throw py::error_already_set();
    }
    const std::string_view view(data, static_cast<std::size_t>(size));
    if (view.find('\0') != std::string_view::npos) {
        throw py::value_error("embedded null character");
    }
    return view;
}

template <class Record, class Argument, class Callback>
bool startFromPython(const Device& self, bool (BNO055::*start)(Argument, Callback), Argument argument,
                     py::object callback, Reader reader) {
    PyObject* callable = callback.release().ptr();
    try {
        return withDriver(self, [&](BNO055& d) {
            return startReader<Record>(d, self.state(), start, argument, std::exchange(callable, nullptr), reader);
        });
    } catch (...) {
        Py_XDECREF(callable);  // refused before the driver was reached (closed)
        throw;
    }
}

// As startFromPython, with the driver's start given as a function of the
// driver and the callback.
template <class Record, class Start>
bool startWithFunction(const Device& self, Start start, py::object callback, Reader reader) {
    PyObject* callable = callback.release().ptr();
    try {
        return withDriver(self, [&](BNO055& d) {
            std::shared_ptr<const CallableRef> owner;
            try {
                owner = std::make_shared<const CallableRef>(std::exchange(callable, nullptr));
            } catch (...) {
                throw;
            }
            return start(d, Delivery<Record>(std::move(owner), self.state(), &d, reader));
        });
    } catch (...) {
        Py_XDECREF(callable);
        throw;
    }
}

void stopFromPython(const Device& self, void (BNO055::*stop)(), Reader reader, const char* method) {
    withDriver(self, [&](BNO055& d) {
        refuseStopFromOwnCallback(d, reader, method);
        (d.*stop)();
    });
}

// Axes named by their letters: any of "xyz", each at most once.
InterruptAxes axesFrom(const std::string& letters) {
    InterruptAxes axes{false, false, false};
    for (const char c : letters) {
        bool* axis = c == 'x' ? &axes.x : c == 'y' ? &axes.y : c == 'z' ? &axes.z : nullptr;
        if (axis == nullptr || *axis) {
            throw py::value_error("axes must be letters of 'xyz', each at most once, not '" + letters + "'");
        }
        *axis = true;
    }
    return axes;
}

}  // namespace

// Registered with atexit, so it runs while the interpreter still runs
// normally: stops the readers of every open device, waits for the devices
// being deleted on threads of their own, then closes the gate, so that no
// thread of this module asks for the interpreter lock once finalization has
// begun (a reader stopped by another thread just now, or started later, makes
// no more deliveries; a log line goes to standard error).
void stopAllReaders() {
    std::vector<std::unique_ptr<DriverUse>> uses;
    for (Device* device : liveDevices()) {
        try {
            uses.push_back(std::make_unique<DriverUse>(*device));
        } catch (const py::value_error&) {
            // closed meanwhile
        }
    }
    {
        ReleasedLock nogil;
        for (const auto& use : uses) {
            use->driver().stopAsyncReading();
            use->driver().stopRawAsyncReading();
            use->driver().stopInterruptDrivenReading();
        }
        uses.clear();
    }
    deliverQueuedLogLines();  // the readers' last lines, while logging still runs
    ReleasedLock nogil;
    foreignThreads().waitForDeletions();
    foreignThreads().closeAndDrain();
}

void registerDevice(py::module_& m) {
    using RawSensorData = BNO055::RawSensorData;
    using AllData = BNO055::AllData;

    py::class_<Device>(m, "BNO055")
        .def(py::init([](std::uint8_t address, const py::str& device) {
                 auto created = std::make_unique<Device>(address, utf8Path(device));
                 liveDevices().insert(created.get());
                 return created;
             }),
             py::arg("address") = std::uint8_t{0x28}, py::arg("device") = "/dev/i2c-1")
        .def("begin", driverCall(&BNO055::begin), py::arg("mode") = OpMode::NDOF)
        .def("reset", driverCall(&BNO055::reset))
        .def("attach", driverCall(&BNO055::attach))
        .def("last_error", driverCall(&BNO055::lastError))
        .def("set_mode", driverCall(&BNO055::setMode), py::arg("mode"))
        .def("get_mode", driverCall(&BNO055::getMode))
        .def("set_ext_crystal_use", driverCall(&BNO055::setExtCrystalUse), py::arg("use_xtal"))
        .def("set_axis_remap", driverCall(&BNO055::setAxisRemap), py::arg("config"),
             "Set axis remapping (P0-P7 per datasheet Table 3-37). Must call in CONFIGMODE or "
             "will auto-switch.")
        .def("set_axis_sign", driverCall(&BNO055::setAxisSign), py::arg("sign"),
             "Set axis sign remapping (P0-P7 per datasheet Table 3-37).")
        .def("get_accelerometer", driverCall(&BNO055::getAccelerometerNoexcept))
        .def("get_magnetometer", driverCall(&BNO055::getMagnetometerNoexcept))
        .def("get_gyroscope", driverCall(&BNO055::getGyroscopeNoexcept))
        .def("get_euler_angles", driverCall(&BNO055::getEulerAnglesNoexcept))
        .def("get_linear_acceleration", driverCall(&BNO055::getLinearAccelerationNoexcept))
        .def("get_gravity", driverCall(&BNO055::getGravityNoexcept))
        .def("get_quaternion", driverCall(&BNO055::getQuaternionNoexcept))
        .def("get_temperature", driverCall(&BNO055::getTemperatureNoexcept))
        .def("get_raw_sensor_data", driverCall(&BNO055::getRawSensorDataNoexcept))
        .def("get_all_data", driverCall(&BNO055::getAllDataNoexcept),
             "Single 45-byte burst read returning all sensor outputs atomically. 8x fewer I2C "
             "transactions vs reading sensors individually.")
        .def("get_calibration_status",
             [](const Device& self) {
                 return withDriver(self, [](BNO055& d) -> std::optional<CalibrationStatus> {
                     try {
                         return d.getCalibrationStatus();
                     } catch (...) {
                         return std::nullopt;
                     }
                 });
             })
        .def("get_diagnostics", driverCall(&BNO055::getDiagnostics))
        .def(
            "save_calibration_file",
            [](const Device& self, const py::str& filepath) {
                const std::string_view path = utf8Path(filepath);
                return withDriver(self, [&](BNO055& d) { return d.saveCalibrationFile(path); });
            },
            py::arg("filepath"))
        .def(
            "load_calibration_file",
            [](const Device& self, const py::str& filepath) {
                const std::string_view path = utf8Path(filepath);
                return withDriver(self, [&](BNO055& d) { return d.loadCalibrationFile(path); });
            },
            py::arg("filepath"))
        .def(
            "enable_auto_calibration",
            [](const Device& self, const py::str& filepath) {
                const std::string_view path = utf8Path(filepath);
                withDriver(self, [&](BNO055& d) { d.enableAutoCalibration(path); });
            },
            py::arg("filepath"))
        .def("disable_auto_calibration", driverCall(&BNO055::disableAutoCalibration))
        .def("get_sensor_offsets",
             [](const Device& self) {
                 return withDriver(self, [](BNO055& d) {
                     OffsetBytes offsets{};
                     if (!d.getSensorOffsets(offsets)) {
                         throw std::runtime_error("Failed to get sensor offsets");
                     }
                     return offsets;
                 });
             })
        .def(
            "set_sensor_offsets",
            [](const Device& self, const OffsetBytes& data) {
                withDriver(self, [&](BNO055& d) { d.setSensorOffsets(data); });
            },
            py::arg("data"))
        .def("enter_suspend_mode",
             [](const Device& self) {
                 withDriver(self, [](BNO055& d) {
                     try {
                         d.enterSuspendMode();
                     } catch (...) {
                     }
                 });
             })
        .def("enter_normal_mode",
             [](const Device& self) {
                 withDriver(self, [](BNO055& d) {
                     try {
                         d.enterNormalMode();
                     } catch (...) {
                     }
                 });
             })
        .def(
            "start_async_reading",
            [](const Device& self, double rate_hz, py::object callback) {
                return startFromPython<AllData>(self, &BNO055::startAsyncReading, rate_hz, std::move(callback),
                                                Reader::Async);
            },
            py::arg("rate_hz"), py::arg("callback"),
            "Start background async polling at rate_hz Hz. Callback(AllData) called from C++ "
            "thread with GIL held.")
        .def(
            "stop_async_reading",
            [](const Device& self) {
                stopFromPython(self, &BNO055::stopAsyncReading, Reader::Async, "stop_async_reading");
            },
            "Stop the background async reading thread.")
        .def(
            "start_raw_async_reading",
            [](const Device& self, double rate_hz, py::object callback) {
                return startFromPython<RawSensorData>(self, &BNO055::startRawAsyncReading, rate_hz, std::move(callback),
                                                      Reader::RawAsync);
            },
            py::arg("rate_hz"), py::arg("callback"),
            "Start background raw burst async reading at rate_hz Hz. Callback(RawSensorData) "
            "called from C++ thread.")
        .def(
            "stop_raw_async_reading",
            [](const Device& self) {
                stopFromPython(self, &BNO055::stopRawAsyncReading, Reader::RawAsync, "stop_raw_async_reading");
            },
            "Stop the background raw async reading thread.")
        .def(
            "start_interrupt_driven_reading",
            [](const Device& self, int gpio_pin, py::object callback) {
                return startFromPython<RawSensorData>(self, &BNO055::startInterruptDrivenReading, gpio_pin,
                                                      std::move(callback), Reader::Interrupt);
            },
            py::arg("gpio_pin"), py::arg("callback"),
            "Start GPIO IRQ-driven reading on gpio_pin (libgpiod). Callback(RawSensorData) fires "
            "on rising edge.")
        .def(
            "stop_interrupt_driven_reading",
            [](const Device& self) {
                stopFromPython(self, &BNO055::stopInterruptDrivenReading, Reader::Interrupt,
                               "stop_interrupt_driven_reading");
            },
            "Stop the GPIO IRQ-driven reading thread.")
        .def(
            "configure_accel_any_motion",
            [](const Device& self, double threshold_ms2, int samples, const std::string& axes) {
                const AccelAnyMotionSettings s{threshold_ms2, samples, axesFrom(axes)};
                withDriver(self, [&](BNO055& d) { d.configureAccelAnyMotion(s); });
            },
            py::arg("threshold_ms2"), py::arg("samples") = 1, py::arg("axes") = "xyz",
            "Any-motion: slope above threshold_ms2 (m/s²) for samples points (1..4) on the axes "
            "(letters of 'xyz'). Raises ValueError for a value out of range.")
        .def(
            "configure_accel_no_motion",
            [](const Device& self, double threshold_ms2, double duration_s, bool slow_motion, int samples,
               const std::string& axes) {
                const AccelNoMotionSettings s{threshold_ms2, duration_s, slow_motion, samples, axesFrom(axes)};
                withDriver(self, [&](BNO055& d) { d.configureAccelNoMotion(s); });
            },
            py::arg("threshold_ms2"), py::arg("duration_s") = 5.0, py::arg("slow_motion") = false,
            py::arg("samples") = 1, py::arg("axes") = "xyz",
            "No-motion for duration_s (1..336 s) or, with slow_motion, slow-motion for samples points.")
        .def(
            "configure_accel_high_g",
            [](const Device& self, double threshold_ms2, double duration_s, const std::string& axes) {
                const AccelHighGSettings s{threshold_ms2, duration_s, axesFrom(axes)};
                withDriver(self, [&](BNO055& d) { d.configureAccelHighG(s); });
            },
            py::arg("threshold_ms2"), py::arg("duration_s") = 0.032, py::arg("axes") = "xyz",
            "High-g: an axis above threshold_ms2 (m/s²) for duration_s (0.002..0.512 s).")
        .def(
            "configure_gyro_any_motion",
            [](const Device& self, double threshold_dps, int samples, int awake_duration, bool filtered,
               const std::string& axes) {
                const GyroAnyMotionSettings s{threshold_dps, samples, awake_duration, filtered, axesFrom(axes)};
                withDriver(self, [&](BNO055& d) { d.configureGyroAnyMotion(s); });
            },
            py::arg("threshold_dps"), py::arg("samples") = 4, py::arg("awake_duration") = 0,
            py::arg("filtered") = true, py::arg("axes") = "xyz",
            "Gyroscope any-motion: rate slope above threshold_dps for samples (4, 8, 12, 16).")
        .def(
            "configure_gyro_high_rate",
            [](const Device& self, double threshold_dps, double duration_s, int hysteresis, bool filtered,
               const std::string& axes) {
                const GyroHighRateSettings s{threshold_dps, duration_s, hysteresis, filtered, axesFrom(axes)};
                withDriver(self, [&](BNO055& d) { d.configureGyroHighRate(s); });
            },
            py::arg("threshold_dps"), py::arg("duration_s") = 0.0625, py::arg("hysteresis") = 0,
            py::arg("filtered") = true, py::arg("axes") = "xyz",
            "Gyroscope high-rate: an axis above threshold_dps for duration_s (0.0025..0.64 s).")
        .def("enable_interrupt", driverCall(&BNO055::enableInterrupt), py::arg("source"),
             py::arg("route_to_pin") = true,
             "Enable the source (INT_EN) and, with route_to_pin, route it to the INT pin (INT_MSK).")
        .def("disable_interrupt", driverCall(&BNO055::disableInterrupt), py::arg("source"))
        .def("enabled_interrupts", driverCall(&BNO055::enabledInterrupts), "INT_EN as last set.")
        .def("routed_interrupts", driverCall(&BNO055::routedInterrupts), "INT_MSK as last set.")
        .def("read_interrupt_status", driverCall(&BNO055::readInterruptStatus),
             "INT_STA (cleared by the read); raises RuntimeError \"Failed to get INT_STA\".")
        .def("clear_interrupt_latch", driverCall(&BNO055::clearInterruptLatch),
             "Release the chip's latched INT pin (RST_INT).")
        .def("set_accel_settings", driverCall(&BNO055::setAccelSettings), py::arg("settings"),
             "Write the accelerometer settings (in CONFIG mode and back); kept and restored.")
        .def("set_gyro_settings", driverCall(&BNO055::setGyroSettings), py::arg("settings"),
             "Write the gyroscope settings (in CONFIG mode and back); kept and restored.")
        .def("set_mag_settings", driverCall(&BNO055::setMagSettings), py::arg("settings"),
             "Write the magnetometer settings (in CONFIG mode and back); kept and restored.")
        .def("get_accel_settings", driverCall(&BNO055::getAccelSettings), "The accelerometer settings, read back.")
        .def("get_gyro_settings", driverCall(&BNO055::getGyroSettings), "The gyroscope settings, read back.")
        .def("get_mag_settings", driverCall(&BNO055::getMagSettings), "The magnetometer settings, read back.")
        .def("sensor_settings_in_force", driverCall(&BNO055::sensorSettingsInForce),
             "True in the non-fusion modes, where the sensor settings apply.")
        .def("get_system_status", driverCall(&BNO055::getSystemStatus),
             "SYS_STATUS, SYS_ERR and the clock status; raises RuntimeError when unreadable.")
        .def("get_identity", driverCall(&BNO055::getIdentity), "The parts' IDs and the firmware and bootloader revisions.")
        .def("get_self_test_result", driverCall(&BNO055::getSelfTestResult),
             "The last self-test result (the power-on test's until run_self_test).")
        .def("run_self_test", driverCall(&BNO055::runSelfTest),
             "Run the built-in self-test (in CONFIG mode, returning to the operating mode).")
        .def(
            "start_interrupt_event_reading",
            [](const Device& self, int gpio_pin, py::object callback, std::optional<std::string> gpio_chip) {
                if (!gpio_chip) {
                    bool (BNO055::*sysfs)(int, BNO055::InterruptEventCallback) = &BNO055::startInterruptEventReading;
                    return startFromPython<BNO055::InterruptEvent>(self, sysfs, gpio_pin, std::move(callback),
                                                                   Reader::Interrupt);
                }
                if (gpio_pin < 0) throw py::value_error("a line offset is not negative");
                const std::string chip = *gpio_chip;
                const unsigned line = static_cast<unsigned>(gpio_pin);
                using Start = bool (BNO055::*)(std::string_view, unsigned, BNO055::InterruptEventCallback);
                // The character-device form through the same delivery machinery.
                const auto start = [chip, line](BNO055& d, BNO055::InterruptEventCallback cb) {
                    return (d.*static_cast<Start>(&BNO055::startInterruptEventReading))(chip, line, std::move(cb));
                };
                return startWithFunction<BNO055::InterruptEvent>(self, start, std::move(callback), Reader::Interrupt);
            },
            py::arg("gpio_pin"), py::arg("callback"), py::arg("gpio_chip") = py::none(),
            "The interrupt-driven reader in its event form: Callback(InterruptEvent) on each rising "
            "edge, with the sources that fired. With gpio_chip (e.g. 'gpiochip0'), gpio_pin is the line "
            "offset on that GPIO character device. Stopped by stop_interrupt_driven_reading().")
        .def_property_readonly(
            "callback_errors", [](const Device& self) { return self.state()->callback_errors.load(); },
            "Number of exceptions raised by this device's reader callbacks. The first one of "
            "each reader start is reported through sys.unraisablehook; the rest are only "
            "counted.")
        .def(
            "set_logger", [](const Device& self, py::object logger) { self.state()->log->useCallable(logger); },
            py::arg("logger"),
            "Send this device's log lines to logger(level: LogLevel, message: str), called "
            "from a thread that holds no lock of the device; None restores standard error.")
        .def(
            "use_python_logging", [](const Device& self) { self.state()->log->usePythonLogging(); },
            "Send this device's log lines to the logging module's logger 'velorin' (INFO, "
            "WARNING, ERROR), the device's bus and address in the record's 'device' field.")
        .def("close", &Device::close,
             "Stop the readers and close the bus. Idempotent; every later call that needs the "
             "bus raises ValueError.")
        .def_property_readonly(
            "closed", [](const Device& self) { return self.state()->closed(); }, "True once close() was called.")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__", [](Device& self, const py::object&, const py::object&, const py::object&) { self.close(); },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"));
}

void withDeviceDriver(py::handle device, const std::function<void(BNO055&)>& f) {
    withDriver(device.cast<const Device&>(), f);
}

}  // namespace velorin::python
