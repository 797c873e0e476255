// The BNO055 class: the device's lifetime, its core reads and modes, and the
// exit hook that stops every device's readers.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <velorin/bno055.hpp>

#include "device.hpp"
#include "interpreter.hpp"
#include "log_relay.hpp"
#include "module.hpp"

namespace velorin::python {

namespace {

// The name is the bus path followed by the address: 0x28 on "/dev/i2c-1" gives "/dev/i2c-1@0x28".
// __repr__ takes it apart again at the last '@', so the two must change together.
std::string deviceName(std::uint8_t address, std::string_view path) {
    char suffix[8];
    // An eight-bit address prints as two hex digits at most, so the text takes six bytes with its
    // terminating NUL and fits the buffer.
    std::snprintf(suffix, sizeof suffix, "@0x%02x", address);
    return std::string(path) + suffix;
}

// Every open Device owned by a Python object. Guarded by the interpreter lock.
std::unordered_set<Device*>& liveDevices() {
    // Allocated once and never deleted, so no static destructor takes the set away at process exit
    // while a Device destroyed late still has to erase itself from it.
    static auto* devices = new std::unordered_set<Device*>();
    return *devices;
}

}  // namespace

// The logger holds its own shared_ptr to the sink and no pointer to this Device, so a line the
// driver writes during its own destruction still finds the sink. If the BNO055 constructor throws,
// state_ is released and close() does not run, because the object was never complete.
Device::Device(std::uint8_t address, std::string_view path)
    : state_(std::make_shared<DeviceState>(deviceName(address, path))),
      driver_(std::make_unique<BNO055>(address, path)) {
    // Installed before anything else can reach the driver.
    driver_->setLogger(
        [sink = state_->log](LogLevel level, std::string_view message) { sink->write(level, message); });
}

// The order matters: marking the state closed refuses new calls, then the driver is taken out,
// then calls in progress are waited for, and only then is it deleted. The destructor calls this
// too, so after an explicit close() the second run ends at markClosed().
void Device::close() {
    if (!state_->markClosed()) {
        return;
    }
    // The set holds plain pointers, so the entry has to go before the Device does; otherwise
    // stopAllReaders() would build a DriverUse from a dead object.
    liveDevices().erase(this);
    // From here driver() returns null, but a DriverUse made earlier has its own copy of the
    // pointer. That copy stays valid because the deletion waits until the last use has ended.
    BNO055* driver = driver_.release();
    // True only inside a callback of this very device. A callback of another device gives a
    // different pointer and takes the ordinary path below.
    if (deliveringDevice() == driver) {
        // The exit hook waits for these threads before it closes the gate.
        std::shared_ptr<DeviceState> state = state_;
        try {
            // Counted before the thread is started. If the thread counted itself, the exit hook
            // could look in between, find nothing to wait for and close the gate too early.
            foreignThreads().deletionStarted();
        } catch (...) {
            return;  // cannot even be counted: the driver is left running
        }
        try {
            // The lambda captures only the raw driver and a shared state, not this, since the
            // Device may be gone before the thread gets to run. The count goes down after the
            // delete, so whoever waits for it knows the driver no longer exists.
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
            // In withDriver() the interpreter lock is taken back before DriverUse leaves the
            // state. A call in progress therefore needs that lock to bring the use count to zero,
            // and waiting with the lock held would block both threads for good.
            ReleasedLock nogil;
            state_->waitUntilIdle();
            delete driver;
        }
        // Placed after the inner block so that the lock is held again: lines queued during the
        // wait and the deletion go to Python now.
        deliverQueuedLogLines();
    } else {
        // Taken by a thread without the interpreter lock, or during finalization. Queued log lines
        // are not handed over here, as that would run Python code.
        state_->waitUntilIdle();
        delete driver;
    }
}

// Nothing is copied: the view points into the UTF-8 buffer that the str object itself keeps, so
// the caller must hold a reference to text for as long as it uses the view.
std::string_view utf8Path(const py::str& text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    // Null means Python has already set an exception, for instance for a lone surrogate that has
    // no UTF-8 form; error_already_set carries that exception on.
    if (data == nullptr) {
        throw py::error_already_set();
    }
    const std::string_view view(data, static_cast<std::size_t>(size));
    // The search covers the length Python reported, not the length up to the first NUL: "a\0b" has
    // size 3 and is refused, where a C string function would see just "a".
    if (view.find('\0') != std::string_view::npos) {
        throw py::value_error("embedded null character");
    }
    return view;
}

// Registered with atexit, so it runs while the interpreter still runs
// normally: stops the readers of every open device, waits for the devices
// being deleted on threads of their own, then closes the gate, so that no
// thread of this module asks for the interpreter lock once finalization has
// begun (a reader stopped by another thread just now, or started later, makes
// no more deliveries; a log line goes to standard error).
void stopAllReaders() {
    // Each entry keeps its device in use, so a close() on another thread waits and the driver
    // pointers stay valid once the interpreter lock is released. The unique_ptr is needed because
    // a DriverUse can be neither copied nor moved.
    std::vector<std::unique_ptr<DriverUse>> uses;
    // The interpreter lock is held through this loop, which keeps other threads from inserting or
    // erasing entries while it iterates.
    for (Device* device : liveDevices()) {
        try {
            uses.push_back(std::make_unique<DriverUse>(*device));
        } catch (const py::value_error&) {
            // closed meanwhile
        }
    }
    {
        // A reader thread may be waiting for the interpreter lock to deliver a reading, so the
        // readers are stopped without holding it.
        ReleasedLock nogil;
        for (const auto& use : uses) {
            use->driver().stopAsyncReading();
            use->driver().stopRawAsyncReading();
            use->driver().stopInterruptDrivenReading();
        }
        // The uses must end before waitForDeletions(). A thread deleting one of these devices
        // waits for it to become idle, so keeping the uses would leave that thread and this one
        // waiting for each other.
        uses.clear();
    }
    deliverQueuedLogLines();  // the readers' last lines, while logging still runs
    ReleasedLock nogil;
    // The deletions come first and the gate second: a driver still being deleted may have a
    // callback that needs the interpreter lock to finish.
    foreignThreads().waitForDeletions();
    foreignThreads().closeAndDrain();
}

namespace {
// OpMode(0x0D) makes a value no mode stands for: refused before the driver.
OpMode checkedMode(OpMode mode) {
    // The value is unsigned, so the upper bound is the only check needed: 0x0C passes, 0x0D raises
    // ValueError. The message prints the number in decimal, here 13. Callers evaluate this as an
    // argument, before the interpreter lock is released.
    if (static_cast<std::uint8_t>(mode) > 0x0C)
        throw py::value_error("operating mode " + std::to_string(static_cast<unsigned>(mode)) +
                              " is not one of the thirteen (0x00 to 0x0C)");
    return mode;
}

constexpr const char* CLASS_DOC =
    "A BNO055 on an I2C bus device node: BNO055(address=0x28, device='/dev/i2c-1').\n"
    "\n"
    "Constructing opens nothing. begin() resets the chip and brings it up in a\n"
    "mode; attach() takes the chip as an earlier program left it. The readings\n"
    "are in physical units: acceleration, linear acceleration and gravity in\n"
    "m/s², magnetic field in µT, angular rate in rad/s, Euler angles in radians\n"
    "(x roll, y pitch, z heading), temperature in whole °C; each get_* method\n"
    "returns None when the bus read fails, and the read-only properties\n"
    "(accelerometer, euler, quaternion, temperature, ...) are the same reads.\n"
    "\n"
    "Every method runs the driver without the interpreter lock: other Python\n"
    "threads keep running during bus transfers, retries and waits. A context\n"
    "manager: ``with BNO055(...) as dev:`` closes the device on leaving.\n"
    "\n"
    "The driver's log lines go to the logging module's logger 'velorin' unless\n"
    "set_logger() or use_standard_error() says otherwise.";

// A reading as a read-only property: the get_* method's result.
template <class R>
void readingProperty(DeviceClass& cls, const char* name, R (BNO055::*method)() noexcept, const char* doc) {
    // The property uses the same wrapper as the get_* method, so each access is a new driver call
    // and nothing is cached here. On a closed device, reading the attribute raises ValueError.
    cls.def_property_readonly(name, driverCall(method), doc);
}

}  // namespace

void registerDevice(py::module_& m) {
    // pybind11 converts default arguments such as OpMode::NDOF to Python objects while the methods
    // are being defined, so the enumerations have to be registered before this function runs.
    DeviceClass cls(m, "BNO055", CLASS_DOC);
    cls.def(py::init([](std::uint8_t address, const py::str& device) {
                 auto created = std::make_unique<Device>(address, utf8Path(device));
                 // Inserted only once construction has succeeded, so a constructor that throws
                 // leaves no entry behind. If the insertion itself throws, the unique_ptr destroys
                 // the Device, which closes it.
                 liveDevices().insert(created.get());
                 return created;
             }),
             py::arg("address") = std::uint8_t{0x28}, py::arg("device") = "/dev/i2c-1")
        .def("begin", [](const Device& self, OpMode mode) { return driverCall(&BNO055::begin)(self, checkedMode(mode)); },
             py::arg("mode") = OpMode::NDOF,
             "Find the chip, reset it and bring it up in mode (default NDOF, full fusion): default units, the "
             "device's axis placement, clock source, sensor settings and interrupt set-up. Takes about a "
             "second. False when it fails (last_error() says why): within about two seconds when nothing "
             "acknowledges at the address; a chip that answers but is not ready is waited for.")
        .def("reset", driverCall(&BNO055::reset),
             "Reset the chip and bring it up again in the mode last set, as begin() does.")
        .def("attach", driverCall(&BNO055::attach),
             "Connect to the chip as it is, without a reset (its mode and calibration survive); False when "
             "no BNO055 answers within about a second.")
        .def("attach_or_begin",
             [](const Device& self, OpMode mode, bool keep_mode) {
                 // The mode is checked even when keep_mode is True, so an invalid value raises
                 // ValueError in both cases.
                 return driverCall(&BNO055::attachOrBegin)(self, checkedMode(mode), keep_mode);
             },
             py::arg("mode") = OpMode::NDOF,
             py::arg("keep_mode") = false,
             "The call to start with: attach to a chip that runs (or is kept in CONFIG mode with its "
             "offsets) and switch it to mode (unless keep_mode), or bring up a freshly powered or reset "
             "one in mode. A chip in CONFIG mode is looked at again for half a second first (another "
             "program may hold it there). False when no BNO055 answers or the bring-up failed.")
        .def("last_error", driverCall(&BNO055::lastError),
             "The reason of the most recent failure (ErrorInfo: code, errno, chip_id, text).")
        .def("set_mode", [](const Device& self, OpMode mode) { driverCall(&BNO055::setMode)(self, checkedMode(mode)); },
             py::arg("mode"),
             "Switch the operating mode (OpMode); the device keeps it and restores it after a recovery.")
        .def("get_mode", driverCall(&BNO055::getMode),
             "The chip's operating mode as read; raises RuntimeError \"Failed to get OPR_MODE\" when the "
             "mode cannot be read.")
        .def("set_ext_crystal_use", driverCall(&BNO055::setExtCrystalUse), py::arg("use_xtal"),
             "Use the board's external 32 kHz crystal (True) or the chip's internal clock (False).")
        .def("set_axis_remap", driverCall(&BNO055::setAxisRemap), py::arg("config"),
             "Set the axis remapping (AXIS_MAP_CONFIG, placements P0..P7), passing through CONFIG mode and "
             "back; kept and restored.")
        .def("set_axis_sign", driverCall(&BNO055::setAxisSign), py::arg("sign"),
             "Set the axis signs (AXIS_MAP_SIGN, placements P0..P7), passing through CONFIG mode and back; "
             "kept and restored.")
        .def("get_accelerometer", driverCall(&BNO055::getAccelerometerNoexcept),
             "Acceleration (gravity included) in m/s² as a Vector3, or None when the read fails.")
        .def("get_magnetometer", driverCall(&BNO055::getMagnetometerNoexcept),
             "Magnetic field in µT as a Vector3, or None when the read fails.")
        .def("get_gyroscope", driverCall(&BNO055::getGyroscopeNoexcept),
             "Angular rate in rad/s as a Vector3, or None when the read fails.")
        .def("get_euler_angles", driverCall(&BNO055::getEulerAnglesNoexcept),
             "Orientation as Euler angles in radians (x roll, y pitch, z heading) as a Vector3, or None when "
             "the read fails. Fusion modes only.")
        .def("get_linear_acceleration", driverCall(&BNO055::getLinearAccelerationNoexcept),
             "Acceleration without gravity in m/s² as a Vector3, or None when the read fails. Fusion modes "
             "only.")
        .def("get_gravity", driverCall(&BNO055::getGravityNoexcept),
             "The gravity vector in m/s² as a Vector3, or None when the read fails. Fusion modes only.")
        .def("get_quaternion", driverCall(&BNO055::getQuaternionNoexcept),
             "Orientation as a unit Quaternion (w first), or None when the read fails. Fusion modes only.")
        .def("get_temperature", driverCall(&BNO055::getTemperatureNoexcept),
             "Temperature in whole °C, or None when the read fails.")
        .def("get_raw_sensor_data", driverCall(&BNO055::getRawSensorDataNoexcept),
             "Accelerometer, magnetometer and gyroscope from one 18-byte burst (RawSensorData), or None.")
        .def("get_all_data", driverCall(&BNO055::getAllDataNoexcept),
             "Every output from one 45-byte burst read (AllData: the sensors, Euler angles, quaternion, "
             "linear acceleration, gravity, temperature, all of the same instant), or None.");
    readingProperty(cls, "accelerometer", &BNO055::getAccelerometerNoexcept,
                    "Acceleration in m/s² (Vector3), read now; None when the read fails. As get_accelerometer().");
    readingProperty(cls, "magnetometer", &BNO055::getMagnetometerNoexcept,
                    "Magnetic field in µT (Vector3), read now; None when the read fails. As get_magnetometer().");
    readingProperty(cls, "gyroscope", &BNO055::getGyroscopeNoexcept,
                    "Angular rate in rad/s (Vector3), read now; None when the read fails. As get_gyroscope().");
    readingProperty(cls, "euler", &BNO055::getEulerAnglesNoexcept,
                    "Euler angles in radians, x roll, y pitch, z heading (Vector3), read now; None when the read "
                    "fails. As get_euler_angles().");
    readingProperty(cls, "linear_acceleration", &BNO055::getLinearAccelerationNoexcept,
                    "Acceleration without gravity in m/s² (Vector3), read now; None when the read fails. As "
                    "get_linear_acceleration().");
    readingProperty(cls, "gravity", &BNO055::getGravityNoexcept,
                    "Gravity in m/s² (Vector3), read now; None when the read fails. As get_gravity().");
    readingProperty(cls, "quaternion", &BNO055::getQuaternionNoexcept,
                    "Orientation quaternion, w first, read now; None when the read fails. As get_quaternion().");
    readingProperty(cls, "temperature", &BNO055::getTemperatureNoexcept,
                    "Temperature in whole °C, read now; None when the read fails. As get_temperature().");
    defineCalibration(cls);
    cls.def("enter_suspend_mode",
             [](const Device& self) {
                 // An exception from the driver ends inside the lambda and Python receives None
                 // either way. A closed device still raises ValueError, because DriverUse throws
                 // before the lambda is entered.
                 withDriver(self, [](BNO055& d) {
                     try {
                         d.enterSuspendMode();
                     } catch (...) {
                     }
                 });
             },
             "Put the chip into suspend mode (PWR_MODE), through CONFIG mode; enter_normal_mode() wakes it.")
        .def("enter_normal_mode",
             [](const Device& self) {
                 withDriver(self, [](BNO055& d) {
                     try {
                         d.enterNormalMode();
                     } catch (...) {
                     }
                 });
             },
             "Wake the chip to normal power mode and return to the operating mode last set.");
    defineReaders(cls);
    defineChipFeatures(cls);
    defineEventReader(cls);
    // This property, the three logger methods and closed go through the shared state and not
    // through withDriver(), so they also work after close() and do not count as a use of the
    // driver.
    cls.def_property_readonly(
            "callback_errors", [](const Device& self) { return self.state()->callback_errors.load(); },
            "Number of exceptions raised by this device's reader callbacks. The first one of "
            "each reader start is reported through sys.unraisablehook; the rest are only "
            "counted.")
        .def(
            "set_logger", [](const Device& self, py::object logger) { self.state()->log->useCallable(logger); },
            py::arg("logger"),
            "Send this device's log lines to logger(level: LogLevel, message: str), called "
            "from a thread that holds no lock of the device; None restores the default, the "
            "logging module's logger 'velorin'.")
        .def(
            "use_python_logging", [](const Device& self) { self.state()->log->usePythonLogging(); },
            "Send this device's log lines to the logging module's logger 'velorin' (INFO, "
            "WARNING, ERROR), the device's bus and address in the record's 'device' field. "
            "The default.")
        .def(
            "use_standard_error", [](const Device& self) { self.state()->log->useStandardError(); },
            "Write this device's log lines straight to standard error, as the C++ driver does: "
            "'[velorin::BNO055] [WARNING] message', every level included.")
        .def("close", &Device::close,
             "Stop the readers and close the bus. Idempotent; every later call that needs the "
             "bus raises ValueError.")
        .def_property_readonly(
            "closed", [](const Device& self) { return self.state()->closed(); }, "True once close() was called.")
        .def("__repr__",
             [](const Device& self) {
                 const std::string& name = self.state()->name;  // "/dev/i2c-1@0x28"
                 // The last '@' is the one deviceName() added, so a path with an '@' of its own is
                 // still split correctly, and the search cannot come back empty.
                 const auto at = name.rfind('@');
                 const py::str path(name.substr(0, at));
                 // Python's repr() quotes and escapes the path. An open device at 0x28 on
                 // /dev/i2c-1 reads <velorin.BNO055 device='/dev/i2c-1' address=0x28 open>.
                 return "<velorin.BNO055 device=" + py::repr(path).cast<std::string>() + " address=" +
                        name.substr(at + 1) + (self.state()->closed() ? " closed>" : " open>");
             })
        .def("__enter__", [](py::object self) { return self; }, "The device itself.")
        .def(
            "__exit__", [](Device& self, const py::object&, const py::object&, const py::object&) { self.close(); },
            py::arg("exc_type"), py::arg("exc_value"), py::arg("traceback"), "close() on leaving the block.");
}

// For code that has the device only as a Python object; the cast throws when the object is not a
// BNO055. f runs without the interpreter lock, so it must not touch Python objects.
void withDeviceDriver(py::handle device, const std::function<void(BNO055&)>& f) {
    withDriver(device.cast<const Device&>(), f);
}

// Returns the new stream's number, or 0 when it did not start. running is written only on a failed
// start, so the caller must give it a value beforehand.
std::uint64_t startDeviceStream(py::handle device, const StreamConfig& config, bool& running) {
    const Device& d = device.cast<const Device&>();
    DeviceState& state = *d.state();
    std::uint64_t number = 0;
    withDriver(d, [&](BNO055& driver) {
        // Taken after the interpreter lock is released and dropped before that lock is taken back,
        // so no thread waits for the interpreter while it holds stream_mutex.
        std::unique_lock lock(state.stream_mutex);
        if (driver.startStream(config)) {
            // Incremented under the same exclusive lock as the start: the first stream is 1, the
            // next 2, and a stream object holding 1 stops matching at once.
            number = ++state.stream_number;
        } else {
            // Asked while the lock still excludes other starts, so the answer belongs to this
            // failed attempt: true means a stream is already running.
            running = driver.streamRunning();
        }
    });
    return number;
}

// Runs f only if number is still the device's latest stream. With number 1 after a second start
// has made it 2, f is skipped and the result is false.
bool withDeviceStream(py::handle device, std::uint64_t number, const std::function<void(BNO055&)>& f) {
    const Device& d = device.cast<const Device&>();
    DeviceState& state = *d.state();
    bool current = false;
    withDriver(d, [&](BNO055& driver) {
        // Held shared while f runs: several stream calls may overlap, but no start can replace the
        // stream halfway. f must not start a stream through startDeviceStream(), which would wait
        // for this same lock.
        std::shared_lock lock(state.stream_mutex);
        current = state.stream_number == number;
        if (current) {
            f(driver);
        }
    });
    // True says that f ran on the matching stream; another start may have replaced it by the time
    // the caller looks.
    return current;
}

}  // namespace velorin::python
