#pragma once
// The pieces of the Python module _wavetile: the codec on numpy arrays, the
// tile store, its layers and the pieces of a distributed encode. Each Bind
// function adds its classes and functions.
#include <pybind11/pybind11.h>

namespace wavetile::python {

void BindCodec(pybind11::module_& m);
void BindStore(pybind11::module_& m);  // StoreError first: the others' failures become it
void BindLayer(pybind11::module_& m);
void BindPackedTiles(pybind11::module_& m);

}  // namespace wavetile::python
