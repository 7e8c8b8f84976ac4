// The compiled part of the Python package wavetile (imported as
// wavetile._wavetile; the package re-exports it).
#include <pybind11/pybind11.h>

#include "Bindings.hpp"
#include "wts/TileCoder.hpp"

PYBIND11_MODULE(_wavetile, m) {
    m.doc() = "wavetile: the wavelet tile codec and its tile store on numpy arrays.";
    // The codec's messages become part of the exceptions, never lines on stderr.
    wavetile::wts::CaptureCodecMessages();
    wavetile::python::BindCodec(m);
    wavetile::python::BindStore(m);
    wavetile::python::BindLayer(m);
    wavetile::python::BindPackedTiles(m);
}
