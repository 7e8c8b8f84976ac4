#pragma once
// Layers and numpy arrays: windows of a layer unpacked into new arrays, and
// arrays wrapped as in-memory GDAL rasters that the store library plans and
// reads as it does raster files.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "wts/LayerModel.hpp"
#include "wts/LayerReader.hpp"
#include "wts/RasterSource.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::python {

// H x W, H x W x 4 for RGBA layers, and H x W x B for a layer of B stored
// bands: a view of B x H x W nodes, band after band, as they are decoded.
pybind11::array NewLayerArray(const wts::LayerInfo& layer, int rows, int columns);
// Unpacks a window of every stored band of `full` (the layer at full
// resolution) at `level` into the memory of NewLayerArray, with the values
// written back in the layer's source type, on `threads` threads. Runs
// without the GIL.
void ReadWindow(wts::TileStore& store, const wts::LayerInfo& full, int level, const wts::Window& window, int threads,
                std::uint8_t* out);

// Whether GDAL's MEM driver can read the array through its strides: it
// takes positive offsets of aligned items only.
bool GdalReadableStrides(const pybind11::array& array);
// The GDAL type of an array write takes, checked with its shape before
// anything is copied (TypeError, ValueError).
GDALDataType WritableType(const pybind11::array& array);
// An in-memory GDAL raster over the array's own buffer (H x W: one band;
// H x W x B: B bands, read through the array's strides, so that a view of
// bands-first data needs no copy), so that the layers are planned and read
// exactly as for a raster file; the caller passes arrays whose strides GDAL
// cannot take (GdalReadableStrides) copied in C order. The bands get
// `descriptions` and the colour interpretations named in `colours` (GDAL's
// names); without them 3 or 4 uint8 bands are colour (red, green, blue,
// alpha).
wts::DatasetPtr WrapArray(const pybind11::array& array, const pybind11::object& geotransform,
                          const pybind11::object& crs, const pybind11::object& palette,
                          const std::optional<std::vector<std::string>>& descriptions,
                          const std::optional<std::vector<std::string>>& colours);

}  // namespace wavetile::python
