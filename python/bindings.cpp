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

    m.doc() = "Python bindings for velorin-linux C++ library";
    vp::registerEnums(m);
    vp::registerValueClasses(m);
    vp::registerDevice(m);
    vp::registerStream(m);
    m.def("to_euler_degrees", &velorin::toEulerDegrees, py::arg("q"), "Convert Quaternion to Euler angles in degrees");
    m.attr("__version__") = VELORIN_VERSION;

    py::module_::import("atexit").attr("register")(py::cpp_function(&vp::stopAllReaders));
}
