// Registration steps of the `velorin` module, in the order the module's exec
// slot runs them.
#pragma once

#include <pybind11/pybind11.h>

namespace velorin::python {

void registerEnums(pybind11::module_& m);
void registerValueClasses(pybind11::module_& m);
void registerDevice(pybind11::module_& m);
/// The exit hook: stops every device's readers while the interpreter still
/// runs normally.
void stopAllReaders();

}  // namespace velorin::python
