// The `velorin` Python module: the driver's records, enumerations and the
// BNO055 class for CPython 3.13.
//
// Lock rules of this file:
// - Methods run the driver with the interpreter lock held, except the three
//   reader starts, which release it for the whole driver call.
// - Whoever waits for a reader's worker (the stop methods, the deallocation
//   of a BNO055, the exit hook) does so without the interpreter lock, because
//   the worker may be waiting for it to deliver a reading.
// - A worker takes the interpreter lock only inside a delivery, which the
//   driver makes with no driver lock held.
// - The Python callables handed to the readers are released with the
//   interpreter lock held, on whatever thread drops the last owner.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cxxabi.h>

#include <condition_variable>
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

#include "bno055.hpp"

// The init entry begins with a check of the interpreter's version that turns
// an import into an older interpreter into a plain ImportError. For that check
// to be reached, the loader must accept the module there first: the entries
// below, which interpreters before 3.13 lack, are bound weakly.
#pragma weak PyObject_ClearManagedDict
#pragma weak PyObject_VisitManagedDict
#pragma weak PyThreadState_GetUnchecked
#pragma weak Py_IsFinalizing

namespace py = pybind11;

using velorin::AxisMapConfig;
using velorin::AxisMapSign;
using velorin::BNO055;
using velorin::CalibrationStatus;
using velorin::Diagnostics;
using velorin::OffsetBytes;
using velorin::OpMode;
using velorin::Quaternion;
using velorin::Vector3;

namespace {

// ---------------------------------------------------------------------------
// Interpreter lock helpers

PyInterpreterState* g_interpreter = nullptr;  // set once by the module's exec slot

// True while Python objects may still be touched from a thread that does not
// hold the interpreter lock yet. During finalization a foreign thread that
// asks for the lock is ended by the interpreter, so it must not ask.
bool interpreterUsable() noexcept { return Py_IsInitialized() != 0 && Py_IsFinalizing() == 0; }

bool holdsInterpreterLock() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

// Threads the interpreter did not start (reader workers, the threads that
// delete a device dropped inside its own callback) take the interpreter lock
// only through this gate. The exit hook closes it and waits until none of
// them holds or waits for the lock; from then on they leave Python alone.
// Checking Py_IsFinalizing() alone would leave a window: a thread that asks
// for the lock once finalization has begun is ended by the interpreter,
// unwinding through code that cannot let it pass.
class ForeignThreads {
public:
    // True when the caller may take the interpreter lock; then leave() must
    // follow once it has given the lock back.
    bool enter() {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return false;
        }
        ++inside_;
        return true;
    }
    void leave() {
        std::lock_guard lock(mutex_);
        if (--inside_ == 0) {
            changed_.notify_all();
        }
    }
    void deletionStarted() {
        std::lock_guard lock(mutex_);
        ++deletions_;
    }
    void deletionEnded() {
        std::lock_guard lock(mutex_);
        if (--deletions_ == 0) {
            changed_.notify_all();
        }
    }
    // The two waits are called without the interpreter lock.
    void waitForDeletions() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return deletions_ == 0; });
    }
    void closeAndDrain() {
        std::unique_lock lock(mutex_);
        closed_ = true;
        changed_.wait(lock, [this] { return inside_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    int inside_ = 0;
    int deletions_ = 0;
};

ForeignThreads& foreignThreads() {
    static auto* gate = new ForeignThreads();  // never destroyed: threads may outlive static destruction
    return *gate;
}

// One passage through the gate, for the scope of the object.
class GatePass {
public:
    GatePass() : admitted_(foreignThreads().enter()) {}
    GatePass(const GatePass&) = delete;
    GatePass& operator=(const GatePass&) = delete;
    ~GatePass() {
        if (admitted_) {
            foreignThreads().leave();
        }
    }
    explicit operator bool() const noexcept { return admitted_; }

private:
    bool admitted_;
};

// Drops one Python reference from any thread. Once the interpreter is shutting
// down, a thread without the lock leaves the reference alone.
void releaseReference(PyObject* object) noexcept {
    if (object == nullptr) {
        return;
    }
    if (holdsInterpreterLock()) {
        Py_DECREF(object);
        return;
    }
    try {
        GatePass pass;
        if (!pass || !interpreterUsable()) {
            return;
        }
        py::gil_scoped_acquire gil;
        Py_DECREF(object);
    } catch (...) {
        // No thread state could be made: the reference is left behind.
    }
}

// Gives the interpreter lock up for its scope, like pybind11's
// gil_scoped_release. A Python thread that takes the lock back while the
// interpreter finalizes (a daemon thread stopping a reader as the program
// ends) is ended by the interpreter with a forced unwind; this destructor lets
// that unwind pass, where a noexcept one would terminate the process.
class ReleasedLock {
public:
    ReleasedLock() : state_(PyEval_SaveThread()) {}
    ReleasedLock(const ReleasedLock&) = delete;
    ReleasedLock& operator=(const ReleasedLock&) = delete;
    ~ReleasedLock() noexcept(false) { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

// One Python thread state per reader thread, made at its first delivery and
// deleted when the thread ends, instead of one per delivery.
class WorkerThreadState {
public:
    WorkerThreadState() = default;
    WorkerThreadState(const WorkerThreadState&) = delete;
    WorkerThreadState& operator=(const WorkerThreadState&) = delete;

    ~WorkerThreadState() {
        if (state_ == nullptr) {
            return;
        }
        try {
            GatePass pass;
            if (!pass || !interpreterUsable()) {
                return;  // the interpreter is going away and frees the state itself
            }
            PyEval_RestoreThread(state_);
            PyThreadState_Clear(state_);
            PyThreadState_DeleteCurrent();
        } catch (...) {
            // The gate's mutex failed: the state is left to the interpreter.
        }
    }

    PyThreadState* get() {
        if (state_ == nullptr) {
            state_ = PyThreadState_New(g_interpreter);
        }
        return state_;
    }

private:
    PyThreadState* state_ = nullptr;
};

thread_local WorkerThreadState t_worker_state;

// Holds the interpreter lock for one delivery on a reader's thread.
class DeliveryLock {
public:
    DeliveryLock() {
        if (holdsInterpreterLock()) {
            return;
        }
        PyThreadState* state = PyGILState_GetThisThreadState();
        if (state == nullptr) {
            state = t_worker_state.get();
        }
        if (state == nullptr) {
            throw std::runtime_error("no Python thread state for the reader thread");
        }
        PyEval_RestoreThread(state);
        taken_ = true;
    }
    DeliveryLock(const DeliveryLock&) = delete;
    DeliveryLock& operator=(const DeliveryLock&) = delete;
    ~DeliveryLock() {
        if (taken_) {
            PyEval_SaveThread();
        }
    }

private:
    bool taken_ = false;
};

// ---------------------------------------------------------------------------
// Readers and their callbacks

enum class Reader { Async, RawAsync, Interrupt };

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

// Owner of one reference to a reader's Python callable, shared by the
// binding and the driver's copy of the callback.
class CallableRef {
public:
    explicit CallableRef(PyObject* callable) noexcept : callable_(callable) {}
    CallableRef(const CallableRef&) = delete;
    CallableRef& operator=(const CallableRef&) = delete;
    ~CallableRef() { releaseReference(callable_); }

    py::handle get() const noexcept { return callable_; }

private:
    PyObject* callable_;
};

// The driver callback of a reader: hands a copy of each reading to the Python
// callable. Nothing leaves it; a Python exception raised by the callable is
// discarded without being printed.
template <class Record>
class Delivery {
public:
    Delivery(std::shared_ptr<const CallableRef> callable, const BNO055* device, Reader reader)
        : callable_(std::move(callable)), device_(device), reader_(reader) {}

    void operator()(const Record& record) const {
        try {
            GatePass pass;
            if (!pass || !interpreterUsable()) {
                return;
            }
            DeliveryLock lock;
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
        } catch (py::error_already_set&) {
            // The exception object is released here, with the lock held.
        } catch (...) {
            PyErr_Clear();
        }
    }

    std::shared_ptr<const CallableRef> callable_;
    const BNO055* device_;
    Reader reader_;
};

template <class Record, class Argument, class Callback>
bool startReader(BNO055& device, bool (BNO055::*start)(Argument, Callback), Argument argument,
                 py::object callable, Reader reader) {
    // Runs without the interpreter lock: the reference moves into the shared
    // owner untouched, and the owner gives it back under the lock.
    PyObject* raw = callable.release().ptr();
    std::shared_ptr<const CallableRef> owner;
    try {
        owner = std::make_shared<const CallableRef>(raw);
    } catch (...) {
        releaseReference(raw);
        throw;
    }
    return (device.*start)(argument, Delivery<Record>(std::move(owner), &device, reader));
}

void refuseStopFromOwnCallback(const BNO055& device, Reader reader, const char* method) {
    if (t_delivery.device == &device && t_delivery.reader == reader) {
        throw std::runtime_error(std::string(method)
                                 + "() cannot be called from the callback of the reader it stops");
    }
}

// ---------------------------------------------------------------------------
// Device lifetime

// Every BNO055 owned by a Python object. Guarded by the interpreter lock.
std::unordered_set<BNO055*>& liveDevices() {
    static auto* devices = new std::unordered_set<BNO055*>();
    return *devices;
}

// Deletes a device whose Python object is being deallocated. The driver's
// destructor joins the reader workers, so it runs without the interpreter lock;
// while the interpreter is finalizing the lock stays held (no worker delivers
// then). A device dropped inside one of its own callbacks cannot join that
// very thread, so it is deleted on a thread of its own.
struct DeviceDeleter {
    void operator()(BNO055* device) const noexcept {
        if (device == nullptr) {
            return;
        }
        liveDevices().erase(device);
        if (t_delivery.device == device) {
            // The exit hook waits for these threads before it closes the gate.
            try {
                foreignThreads().deletionStarted();
            } catch (...) {
                return;  // cannot even be counted: the device is left running
            }
            try {
                std::thread([device] {
                    delete device;
                    foreignThreads().deletionEnded();
                }).detach();
            } catch (...) {
                // No thread to be had: the device is left running rather than
                // joining the calling thread from itself.
                foreignThreads().deletionEnded();
            }
            return;
        }
        if (holdsInterpreterLock() && Py_IsFinalizing() == 0) {
            ReleasedLock nogil;
            delete device;
        } else {
            delete device;
        }
    }
};

using DeviceHolder = std::unique_ptr<BNO055, DeviceDeleter>;

// Registered with atexit, so it runs while the interpreter still runs
// normally: stops the readers of every live device, waits for the devices
// being deleted on threads of their own, then closes the gate, so that no
// thread of this module asks for the interpreter lock once finalization has
// begun (a reader stopped by another thread just now, or started later, makes
// no more deliveries).
void stopAllReaders() {
    std::vector<BNO055*> devices(liveDevices().begin(), liveDevices().end());
    std::vector<py::object> keep_alive;
    keep_alive.reserve(devices.size());
    for (BNO055* device : devices) {
        keep_alive.push_back(py::cast(device, py::return_value_policy::reference));
    }
    ReleasedLock nogil;
    for (BNO055* device : devices) {
        device->stopAsyncReading();
        device->stopRawAsyncReading();
        device->stopInterruptDrivenReading();
    }
    foreignThreads().waitForDeletions();
    foreignThreads().closeAndDrain();
}

// ---------------------------------------------------------------------------
// Text forms

void appendFloat(std::string& out, float value) {
    char buffer[58];
    std::snprintf(buffer, sizeof buffer, "%f", static_cast<double>(value));
    out += buffer;
}

void appendTriple(std::string& out, const Vector3& v) {
    out += '(';
    appendFloat(out, v.x);
    out += ',';
    appendFloat(out, v.y);
    out += ',';
    appendFloat(out, v.z);
    out += ')';
}

std::string reprVector3(const Vector3& v) {
    std::string out = "<Vector3 x=";
    appendFloat(out, v.x);
    out += " y=";
    appendFloat(out, v.y);
    out += " z=";
    appendFloat(out, v.z);
    out += '>';
    return out;
}

std::string reprQuaternion(const Quaternion& q) {
    std::string out = "<Quaternion w=";
    appendFloat(out, q.w);
    out += " x=";
    appendFloat(out, q.x);
    out += " y=";
    appendFloat(out, q.y);
    out += " z=";
    appendFloat(out, q.z);
    out += '>';
    return out;
}

std::string reprCalibrationStatus(const CalibrationStatus& s) {
    return "<CalibrationStatus sys=" + std::to_string(s.sys) + " gyro=" + std::to_string(s.gyro)
           + " accel=" + std::to_string(s.accel) + " mag=" + std::to_string(s.mag) + ">";
}

std::string reprDiagnostics(const Diagnostics& d) {
    return "<Diagnostics write_failures=" + std::to_string(d.write_failures)
           + " read_failures=" + std::to_string(d.read_failures)
           + " reconnect_attempts=" + std::to_string(d.reconnect_attempts) + ">";
}

std::string reprRawSensorData(const BNO055::RawSensorData& r) {
    std::string out = "<RawSensorData accel=";
    appendTriple(out, r.accel);
    out += " mag=";
    appendTriple(out, r.mag);
    out += " gyro=";
    appendTriple(out, r.gyro);
    out += '>';
    return out;
}

std::string reprAllData(const BNO055::AllData& a) {
    std::string out = "<AllData accel=";
    appendTriple(out, a.accel);
    out += " temp=";
    out += std::to_string(static_cast<int>(a.temp));
    out += '>';
    return out;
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

// ---------------------------------------------------------------------------
// Registration

void registerEnums(py::module_& m) {
    py::enum_<OpMode>(m, "OpMode")
        .value("Config", OpMode::Config)
        .value("AccOnly", OpMode::AccOnly)
        .value("MagOnly", OpMode::MagOnly)
        .value("GyroOnly", OpMode::GyroOnly)
        .value("AccMag", OpMode::AccMag)
        .value("AccGyro", OpMode::AccGyro)
        .value("MagGyro", OpMode::MagGyro)
        .value("AMG", OpMode::AMG)
        .value("IMUPlus", OpMode::IMUPlus)
        .value("Compass", OpMode::Compass)
        .value("M4G", OpMode::M4G)
        .value("NDOF_FMC_Off", OpMode::NDOF_FMC_Off)
        .value("NDOF", OpMode::NDOF)
        .export_values();

    py::enum_<AxisMapConfig>(m, "AxisMapConfig")
        .value("P0", AxisMapConfig::P0)
        .value("P1", AxisMapConfig::P1)
        .value("P2", AxisMapConfig::P2)
        .value("P3", AxisMapConfig::P3)
        .value("P4", AxisMapConfig::P4)
        .value("P5", AxisMapConfig::P5)
        .value("P6", AxisMapConfig::P6)
        .value("P7", AxisMapConfig::P7)
        .export_values();

    // Exported after AxisMapConfig: the module-level P0..P7 are these members.
    py::enum_<AxisMapSign>(m, "AxisMapSign")
        .value("P0", AxisMapSign::P0)
        .value("P1", AxisMapSign::P1)
        .value("P2", AxisMapSign::P2)
        .value("P3", AxisMapSign::P3)
        .value("P4", AxisMapSign::P4)
        .value("P5", AxisMapSign::P5)
        .value("P6", AxisMapSign::P6)
        .value("P7", AxisMapSign::P7)
        .export_values();
}

void registerValueClasses(py::module_& m) {
    py::class_<Vector3>(m, "Vector3")
        .def(py::init<float, float, float>(), py::arg("x") = 0.0f, py::arg("y") = 0.0f,
             py::arg("z") = 0.0f)
        .def_readwrite("x", &Vector3::x)
        .def_readwrite("y", &Vector3::y)
        .def_readwrite("z", &Vector3::z)
        .def("__repr__", &reprVector3);

    py::class_<Quaternion>(m, "Quaternion")
        .def(py::init<float, float, float, float>(), py::arg("w") = 1.0f, py::arg("x") = 0.0f,
             py::arg("y") = 0.0f, py::arg("z") = 0.0f)
        .def_readwrite("w", &Quaternion::w)
        .def_readwrite("x", &Quaternion::x)
        .def_readwrite("y", &Quaternion::y)
        .def_readwrite("z", &Quaternion::z)
        .def("__repr__", &reprQuaternion);

    py::class_<CalibrationStatus>(m, "CalibrationStatus")
        .def_readwrite("sys", &CalibrationStatus::sys)
        .def_readwrite("gyro", &CalibrationStatus::gyro)
        .def_readwrite("accel", &CalibrationStatus::accel)
        .def_readwrite("mag", &CalibrationStatus::mag)
        .def("__repr__", &reprCalibrationStatus)
        .def("is_fully_calibrated", &CalibrationStatus::isFullyCalibrated);

    py::class_<Diagnostics>(m, "Diagnostics")
        .def_readwrite("write_failures", &Diagnostics::write_failures)
        .def_readwrite("read_failures", &Diagnostics::read_failures)
        .def_readwrite("reconnect_attempts", &Diagnostics::reconnect_attempts)
        .def("__repr__", &reprDiagnostics);

    // Record-typed properties return views into the parent (reference_internal).
    py::class_<BNO055::RawSensorData>(m, "RawSensorData")
        .def_readwrite("accel", &BNO055::RawSensorData::accel)
        .def_readwrite("mag", &BNO055::RawSensorData::mag)
        .def_readwrite("gyro", &BNO055::RawSensorData::gyro)
        .def("__repr__", &reprRawSensorData);

    py::class_<BNO055::AllData>(m, "AllData")
        .def(py::init<>())
        .def_readwrite("accel", &BNO055::AllData::accel)
        .def_readwrite("mag", &BNO055::AllData::mag)
        .def_readwrite("gyro", &BNO055::AllData::gyro)
        .def_readwrite("euler", &BNO055::AllData::euler)
        .def_readwrite("linear_accel", &BNO055::AllData::linear_accel)
        .def_readwrite("gravity", &BNO055::AllData::gravity)
        .def_readwrite("quat", &BNO055::AllData::quat)
        .def_readwrite("temp", &BNO055::AllData::temp)
        .def("__repr__", &reprAllData);
}

void registerDevice(py::module_& m) {
    using RawSensorData = BNO055::RawSensorData;
    using AllData = BNO055::AllData;

    py::class_<BNO055, DeviceHolder>(m, "BNO055")
        .def(py::init([](std::uint8_t address, const py::str& device) {
                 DeviceHolder holder(new BNO055(address, utf8Path(device)));
                 liveDevices().insert(holder.get());
                 return holder;
             }),
             py::arg("address") = std::uint8_t{0x28}, py::arg("device") = "/dev/i2c-1")
        .def("begin", &BNO055::begin, py::arg("mode") = OpMode::NDOF)
        .def("reset", &BNO055::reset)
        .def("set_mode", &BNO055::setMode, py::arg("mode"))
        .def("get_mode", &BNO055::getMode)
        .def("set_ext_crystal_use", &BNO055::setExtCrystalUse, py::arg("use_xtal"))
        .def("set_axis_remap", &BNO055::setAxisRemap, py::arg("config"),
             "Set axis remapping (P0-P7 per datasheet Table 3-37). Must call in CONFIGMODE or "
             "will auto-switch.")
        .def("set_axis_sign", &BNO055::setAxisSign, py::arg("sign"),
             "Set axis sign remapping (P0-P7 per datasheet Table 3-37).")
        .def("get_accelerometer", &BNO055::getAccelerometerNoexcept)
        .def("get_magnetometer", &BNO055::getMagnetometerNoexcept)
        .def("get_gyroscope", &BNO055::getGyroscopeNoexcept)
        .def("get_euler_angles", &BNO055::getEulerAnglesNoexcept)
        .def("get_linear_acceleration", &BNO055::getLinearAccelerationNoexcept)
        .def("get_gravity", &BNO055::getGravityNoexcept)
        .def("get_quaternion", &BNO055::getQuaternionNoexcept)
        .def("get_temperature", &BNO055::getTemperatureNoexcept)
        .def("get_raw_sensor_data", &BNO055::getRawSensorDataNoexcept)
        .def("get_all_data", &BNO055::getAllDataNoexcept,
             "Single 45-byte burst read returning all sensor outputs atomically. 8x fewer I2C "
             "transactions vs reading sensors individually.")
        .def("get_calibration_status",
             [](BNO055& self) -> std::optional<CalibrationStatus> {
                 try {
                     return self.getCalibrationStatus();
                 } catch (...) {
                     return std::nullopt;
                 }
             })
        .def("get_diagnostics", &BNO055::getDiagnostics)
        .def(
            "save_calibration_file",
            [](BNO055& self, const py::str& filepath) {
                return self.saveCalibrationFile(utf8Path(filepath));
            },
            py::arg("filepath"))
        .def(
            "load_calibration_file",
            [](BNO055& self, const py::str& filepath) {
                return self.loadCalibrationFile(utf8Path(filepath));
            },
            py::arg("filepath"))
        .def(
            "enable_auto_calibration",
            [](BNO055& self, const py::str& filepath) {
                self.enableAutoCalibration(utf8Path(filepath));
            },
            py::arg("filepath"))
        .def("disable_auto_calibration", &BNO055::disableAutoCalibration)
        .def("get_sensor_offsets",
             [](BNO055& self) {
                 OffsetBytes offsets{};
                 if (!self.getSensorOffsets(offsets)) {
                     throw std::runtime_error("Failed to get sensor offsets");
                 }
                 return offsets;
             })
        .def("set_sensor_offsets",
             [](BNO055& self, const OffsetBytes& data) { self.setSensorOffsets(data); },
             py::arg("data"))
        .def("enter_suspend_mode",
             [](BNO055& self) {
                 try {
                     self.enterSuspendMode();
                 } catch (...) {
                 }
             })
        .def("enter_normal_mode",
             [](BNO055& self) {
                 try {
                     self.enterNormalMode();
                 } catch (...) {
                 }
             })
        .def(
            "start_async_reading",
            [](BNO055& self, double rate_hz, py::object callback) {
                return startReader<AllData>(self, &BNO055::startAsyncReading, rate_hz,
                                            std::move(callback), Reader::Async);
            },
            py::arg("rate_hz"), py::arg("callback"), py::call_guard<ReleasedLock>(),
            "Start background async polling at rate_hz Hz. Callback(AllData) called from C++ "
            "thread with GIL held.")
        .def(
            "stop_async_reading",
            [](BNO055& self) {
                refuseStopFromOwnCallback(self, Reader::Async, "stop_async_reading");
                self.stopAsyncReading();
            },
            py::call_guard<ReleasedLock>(), "Stop the background async reading thread.")
        .def(
            "start_raw_async_reading",
            [](BNO055& self, double rate_hz, py::object callback) {
                return startReader<RawSensorData>(self, &BNO055::startRawAsyncReading, rate_hz,
                                                  std::move(callback), Reader::RawAsync);
            },
            py::arg("rate_hz"), py::arg("callback"), py::call_guard<ReleasedLock>(),
            "Start background raw burst async reading at rate_hz Hz. Callback(RawSensorData) "
            "called from C++ thread.")
        .def(
            "stop_raw_async_reading",
            [](BNO055& self) {
                refuseStopFromOwnCallback(self, Reader::RawAsync, "stop_raw_async_reading");
                self.stopRawAsyncReading();
            },
            py::call_guard<ReleasedLock>(),
            "Stop the background raw async reading thread.")
        .def(
            "start_interrupt_driven_reading",
            [](BNO055& self, int gpio_pin, py::object callback) {
                return startReader<RawSensorData>(self, &BNO055::startInterruptDrivenReading,
                                                  gpio_pin, std::move(callback),
                                                  Reader::Interrupt);
            },
            py::arg("gpio_pin"), py::arg("callback"), py::call_guard<ReleasedLock>(),
            "Start GPIO IRQ-driven reading on gpio_pin (libgpiod). Callback(RawSensorData) fires "
            "on rising edge.")
        .def(
            "stop_interrupt_driven_reading",
            [](BNO055& self) {
                refuseStopFromOwnCallback(self, Reader::Interrupt,
                                          "stop_interrupt_driven_reading");
                self.stopInterruptDrivenReading();
            },
            py::call_guard<ReleasedLock>(), "Stop the GPIO IRQ-driven reading thread.");
}

}  // namespace

namespace velorin::python {
void registerStream(py::module_& m);  // stream.cpp
}

PYBIND11_MODULE(velorin, m) {
    g_interpreter = PyInterpreterState_Get();

    m.doc() = "Python bindings for velorin-linux C++ library";
    registerEnums(m);
    registerValueClasses(m);
    registerDevice(m);
    velorin::python::registerStream(m);
    m.def("to_euler_degrees", &velorin::toEulerDegrees, py::arg("q"),
          "Convert Quaternion to Euler angles in degrees");

    py::module_::import("atexit").attr("register")(py::cpp_function(&stopAllReaders));
}
