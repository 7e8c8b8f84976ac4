#pragma once
// Layers as Python sees them: the fields of a layer as a dict and back (what
// plan_layers gives and the pieces of a distributed encode pass around), the
// numpy dtype of its values, a packed layer's summary as a dict, and the
// Layer class.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "wts/LayerModel.hpp"
#include "wts/LayerWriter.hpp"

namespace wavetile::python {

pybind11::dict InfoToDict(const wts::LayerInfo& layer);
// ValueError for a layer type it does not know or sizes a layer cannot have.
wts::LayerInfo InfoFromDict(const pybind11::dict& fields);
// The numpy dtype of a layer's source type.
pybind11::dtype LayerDtype(const wts::LayerInfo& layer);
// The fields of a packed layer's summary as a dict, in their order: what
// `wavetile encode --json` writes for the same layer.
pybind11::dict SummaryToDict(const wts::LayerSummary& summary);

}  // namespace wavetile::python
