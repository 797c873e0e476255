// The calibration methods of BNO055: the calibration status, the profile
// files, automatic saving, and the offsets themselves.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <stdexcept>
#include <string_view>

#include <velorin/bno055.hpp>

#include "device.hpp"

namespace velorin::python {

// Methods that need no conversion of their own use driverCall(); the others are lambdas that
// prepare their arguments with the interpreter lock held and then enter withDriver().
void defineCalibration(DeviceClass& cls) {
    cls.def("get_calibration_status",
             [](const Device& self) {
                 // The return type is spelled out because the two return statements have different
                 // types, from which the compiler could not deduce one. An empty optional becomes
                 // None in Python.
                 return withDriver(self, [](BNO055& d) -> std::optional<CalibrationStatus> {
                     try {
                         return d.getCalibrationStatus();
                     } catch (...) {
                         // Only failures inside the driver end as None; a closed device raises
                         // ValueError before this try is reached.
                         return std::nullopt;
                     }
                 });
             },
             "The calibration levels 0..3 of the system, gyroscope, accelerometer and magnetometer "
             "(CalibrationStatus), or None when the read fails.")
        .def("get_diagnostics", driverCall(&BNO055::getDiagnostics),
             "The bus failure counters (Diagnostics: write and read failures, reconnect attempts).")
        .def(
            "save_calibration_file",
            [](const Device& self, const py::str& filepath) {
                // Done before withDriver(), since it needs the interpreter lock: a path with a NUL
                // raises here and the driver is not called. The view stays valid without the lock
                // because the argument keeps the str alive.
                const std::string_view path = utf8Path(filepath);
                return withDriver(self, [&](BNO055& d) { return d.saveCalibrationFile(path); });
            },
            py::arg("filepath"),
            "Write the chip's 22 calibration offset bytes to filepath; False when they cannot be read or "
            "the file written (the reason is logged).")
        .def(
            "load_calibration_file",
            [](const Device& self, const py::str& filepath) {
                const std::string_view path = utf8Path(filepath);
                return withDriver(self, [&](BNO055& d) { return d.loadCalibrationFile(path); });
            },
            py::arg("filepath"),
            "Write the 22 offset bytes of filepath (as save_calibration_file() wrote them) to the chip; "
            "False for a missing file or one of another size.")
        .def(
            "enable_auto_calibration",
            [](const Device& self, const py::str& filepath) {
                const std::string_view path = utf8Path(filepath);
                // Nothing is returned, so Python gets None.
                withDriver(self, [&](BNO055& d) { d.enableAutoCalibration(path); });
            },
            py::arg("filepath"),
            "Load filepath's offsets at the end of every begin(), and save the offsets there by "
            "themselves once the chip is fully calibrated.")
        .def("disable_auto_calibration", driverCall(&BNO055::disableAutoCalibration),
             "Stop loading and saving the offsets by themselves.")
        .def("get_sensor_offsets",
             [](const Device& self) {
                 return withDriver(self, [](BNO055& d) {
                     OffsetBytes offsets{};
                     if (!d.getSensorOffsets(offsets)) {
                         // Thrown while the interpreter lock is released, which is fine for a
                         // plain C++ exception: unwinding takes the lock back before pybind11
                         // turns it into RuntimeError.
                         throw std::runtime_error("Failed to get sensor offsets");
                     }
                     return offsets;
                 });
             },
             "The 22 offset bytes as a list of ints; raises RuntimeError \"Failed to get sensor offsets\" on "
             "failure.")
        .def(
            "set_sensor_offsets",
            [](const Device& self, const OffsetBytes& data) {
                // pybind11 has converted data before this body runs, so a list of 21 ints raises
                // TypeError without any bus traffic, and the driver works on a C++ copy that other
                // Python threads cannot change.
                withDriver(self, [&](BNO055& d) { d.setSensorOffsets(data); });
            },
            py::arg("data"),
            "Write the 22 offset bytes to the chip (in CONFIG mode and back): exactly 22 ints 0..255 (a "
            "list, tuple, bytearray...; not str or bytes).");
}

}  // namespace velorin::python
