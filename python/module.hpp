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
/// Starts the device's sample stream: its number among the device's streams,
/// or 0 when it did not start (running: because one runs already).
std::uint64_t startDeviceStream(pybind11::handle device, const StreamConfig& config, bool& running);
/// Runs f as withDeviceDriver does while the device's stream is still the
/// one numbered number (no newer start since); false, f not run, otherwise.
bool withDeviceStream(pybind11::handle device, std::uint64_t number, const std::function<void(BNO055&)>& f);
/// The exit hook: stops every device's readers while the interpreter still
/// runs normally.
void stopAllReaders();

}  // namespace velorin::python
