#pragma once
// The pieces of the Python module _wavetile: the codec on numpy arrays and
// the tile store. Each Bind function adds its classes and functions.
#include <pybind11/pybind11.h>

namespace wavetile::python {

void BindCodec(pybind11::module_& m);
void BindStore(pybind11::module_& m);

}  // namespace wavetile::python
