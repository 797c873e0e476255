// The `velorin` Python module: the driver's records, enumerations and the
// BNO055 class for CPython 3.13. The pieces live beside this file:
// interpreter.hpp (lock and thread machinery, and the lock rules), values.cpp
// (enumerations, value classes, text forms), device.hpp (the BNO055 class,
// its methods in the device*.cpp files, the delivery of readings in
// device_readers.cpp), log_relay.hpp (log lines bound for Python).

#include <pybind11/pybind11.h>

#include <velorin/bno055.hpp>

#include "interpreter.hpp"
#include "module.hpp"

#ifndef VELORIN_VERSION
#error "VELORIN_VERSION must be defined by the build"
#endif

PYBIND11_MODULE(velorin, m) {
    namespace vp = velorin::python;
    namespace py = pybind11;
    vp::g_interpreter = PyInterpreterState_Get();

    m.doc() =
        "velorin: the Bosch BNO055 9-axis orientation sensor on Linux (I2C bus nodes).\n\n"
        "velorin.BNO055(address, device) is the sensor; the records (Vector3, Quaternion, AllData, ...) "
        "hold its readings in physical units. Log lines go to the logging module's logger 'velorin'.";
    vp::registerEnums(m);
    vp::registerValueClasses(m);
    vp::registerDevice(m);
    vp::registerStream(m);
    m.def("to_euler_degrees", &velorin::toEulerDegrees, py::arg("q"),
          "Euler angles in degrees (x roll, y pitch, z heading) of a quaternion, as a Vector3.");
    m.attr("__version__") = VELORIN_VERSION;

    py::module_::import("atexit").attr("register")(py::cpp_function(&vp::stopAllReaders));
}
