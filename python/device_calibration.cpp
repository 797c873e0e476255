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

// Binds the calibration methods onto the Python class; each reaches the driver through withDriver
// or driverCall. Python arguments become C++ values first, then the driver runs, and its result is
// converted on the way back. Failure takes different forms: the status read yields None, the
// offset read raises RuntimeError, and saving or loading a file hands back the driver's own
// result.
void defineCalibration(DeviceClass& cls) {
    cls.def("get_calibration_status",
             [](const Device& self) {
                 return withDriver(self, [](BNO055& d) -> std::optional<CalibrationStatus> {
                     try {
                         // A throw from the driver's read ends as an empty optional, which
                         // pybind11/stl.h turns into None. An exception raised by withDriver
                         // itself lies outside this try and still reaches Python.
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
                // path is a view that owns no characters, so it may be used only while filepath
                // lives, that is, during this call.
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
                     // The driver fills the array through a reference and reports success as a
                     // bool; on false the array is dropped, so its contents never reach Python.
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
            py::arg("data"));
}

}  // namespace velorin::python
