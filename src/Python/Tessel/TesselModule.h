#pragma once
// Registration of the `tessel` module. The body registers the module's classes in a fixed order,
// each class in full (the class, then its methods) before the next.
#include <pybind11/pybind11.h>

namespace Arvane3 {

/// Registers every class of the module into `module`; failures propagate as exceptions.
void define_tessel_module(pybind11::module_ &module);

} // namespace Arvane3
