// The chip's own features on BNO055: its interrupt engine, the sensor
// settings, and status, identity and self-test.

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include <velorin/bno055.hpp>

#include "device.hpp"

namespace velorin::python {

namespace {

// Axes named by their letters: any of "xyz", each at most once.
InterruptAxes axesFrom(const std::string& letters) {
    // All three start false, so "xz" gives x and z true and y false. An argument with no letters
    // skips the loop and returns all three false without raising, so this function does not demand
    // at least one axis.
    InterruptAxes axes{false, false, false};
    for (const char c : letters) {
        // Pointing at the field lets one test below cover both errors. A character outside x, y
        // and z, including an uppercase 'X', leaves the pointer null. In "xx" the second x finds
        // its field already true. The null test has to come first, because the second test reads
        // through the pointer.
        bool* axis = c == 'x' ? &axes.x : c == 'y' ? &axes.y : c == 'z' ? &axes.z : nullptr;
        if (axis == nullptr || *axis) {
            throw py::value_error("axes must be letters of 'xyz', each at most once, not '" + letters + "'");
        }
        *axis = true;
    }
    return axes;
}

}  // namespace

// Two kinds of binding are registered here. The configure methods are lambdas that gather flat
// keyword arguments into a settings struct, so that Python callers can rely on defaults and name
// axes by letters. The others hand a driver member function straight to driverCall, with no
// conversion written here.
void defineChipFeatures(DeviceClass& cls) {
    cls.def(
            "configure_accel_any_motion",
            [](const Device& self, double threshold_ms2, int samples, const std::string& axes) {
                // The axes are parsed before withDriver is entered, so a bad letter raises
                // ValueError without the driver being reached. That is the only check made in this
                // lambda; threshold_ms2 and samples are passed on as given. The struct is filled
                // by position, so the order here must follow its fields.
                const AccelAnyMotionSettings s{threshold_ms2, samples, axesFrom(axes)};
                // The inner lambda touches only plain C++ values. It has to, because driver work
                // runs without the interpreter lock, where Python objects must not be used.
                withDriver(self, [&](BNO055& d) { d.configureAccelAnyMotion(s); });
            },
            py::arg("threshold_ms2"), py::arg("samples") = 1, py::arg("axes") = "xyz",
            "Any-motion: slope above threshold_ms2 (m/s²) for samples points (1..4) on the axes "
            "(letters of 'xyz'). Raises ValueError for a value out of range.")
        .def(
            "configure_accel_no_motion",
            [](const Device& self, double threshold_ms2, double duration_s, bool slow_motion, int samples,
               const std::string& axes) {
                // duration_s and samples are both passed whatever slow_motion says; nothing here
                // drops the one that does not apply. Note the order: samples comes fourth, not
                // second as in the any-motion settings, and a bool and an int sit side by side, so
                // a swap could go unnoticed.
                const AccelNoMotionSettings s{threshold_ms2, duration_s, slow_motion, samples, axesFrom(axes)};
                withDriver(self, [&](BNO055& d) { d.configureAccelNoMotion(s); });
            },
            py::arg("threshold_ms2"), py::arg("duration_s") = 5.0, py::arg("slow_motion") = false,
            py::arg("samples") = 1, py::arg("axes") = "xyz",
            "No-motion for duration_s (1..336 s) or, with slow_motion, slow-motion for samples points.")
        .def(
            "configure_accel_high_g",
            [](const Device& self, double threshold_ms2, double duration_s, const std::string& axes) {
                // Both numbers are doubles, so exchanging threshold_ms2 and duration_s would still
                // compile. The default duration of 0.032 s lies inside the documented 0.002 to
                // 0.512 s.
                const AccelHighGSettings s{threshold_ms2, duration_s, axesFrom(axes)};
                withDriver(self, [&](BNO055& d) { d.configureAccelHighG(s); });
            },
            py::arg("threshold_ms2"), py::arg("duration_s") = 0.032, py::arg("axes") = "xyz",
            "High-g: an axis above threshold_ms2 (m/s²) for duration_s (0.002..0.512 s).")
        .def(
            "configure_gyro_any_motion",
            [](const Device& self, double threshold_dps, int samples, int awake_duration, bool filtered,
               const std::string& axes) {
                // samples and awake_duration are neighbouring ints, so the compiler cannot tell
                // them apart if they are swapped. A samples value outside 4, 8, 12 and 16 is not
                // rounded or refused in this lambda; it goes to the driver unchanged.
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
                // Here the third value is the int hysteresis and the second a duration in seconds,
                // unlike the gyroscope any-motion settings, where the second is a sample count. A
                // change to either struct's field order must be repeated in its binding.
                const GyroHighRateSettings s{threshold_dps, duration_s, hysteresis, filtered, axesFrom(axes)};
                withDriver(self, [&](BNO055& d) { d.configureGyroHighRate(s); });
            },
            py::arg("threshold_dps"), py::arg("duration_s") = 0.0625, py::arg("hysteresis") = 0,
            py::arg("filtered") = true, py::arg("axes") = "xyz",
            "Gyroscope high-rate: an axis above threshold_dps for duration_s (0.0025..0.64 s).")
        .def("enable_interrupt", driverCall(&BNO055::enableInterrupt), py::arg("source"),
             py::arg("route_to_pin") = true,
             "Enable the source (INT_EN) and, with route_to_pin, route it to the INT pin (INT_MSK).")
        .def("disable_interrupt", driverCall(&BNO055::disableInterrupt), py::arg("source"),
             "Disable the source (INT_EN) and take it off the INT pin (INT_MSK).")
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
        .def("output_rate", driverCall(&BNO055::outputRate),
             "The chip's output rate in Hz in the mode last set: the fusion rate, or in the non-fusion modes the "
             "rate the sensor settings give (read from the chip); 0 in CONFIG mode.")
        .def("get_system_status", driverCall(&BNO055::getSystemStatus),
             "SYS_STATUS, SYS_ERR and the clock status; raises RuntimeError when unreadable.")
        .def("get_identity", driverCall(&BNO055::getIdentity), "The parts' IDs and the firmware and bootloader revisions.")
        .def("get_self_test_result", driverCall(&BNO055::getSelfTestResult),
             "The last self-test result (the power-on test's until run_self_test).")
        .def("run_self_test", driverCall(&BNO055::runSelfTest),
             "Run the built-in self-test (in CONFIG mode, returning to the operating mode).");
}

}  // namespace velorin::python
