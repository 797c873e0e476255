// Registration steps of the `velorin` module, in the order the module's exec
// slot runs them.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include <velorin/bno055.hpp>

namespace velorin::python {

using velorin::BNO055;

void registerEnums(pybind11::module_& m);
void registerValueClasses(pybind11::module_& m);
void registerDevice(pybind11::module_& m);
void registerStream(pybind11::module_& m);  // after registerDevice: adds BNO055.samples

/// Runs f on the driver behind a Python BNO055 without the interpreter lock,
/// with the device counted as in use for the call (so close() waits for it).
/// Raises ValueError once the device is closed.
void withDeviceDriver(pybind11::handle device, const std::function<void(BNO055&)>& f);
/// The exit hook: stops every device's readers while the interpreter still
/// runs normally.
void stopAllReaders();

}  // namespace velorin::python
