#pragma once
// Fixtures of the store library's tests: rasters in GDAL's MEM driver, and
// stores written tile by tile through the library, with a wrong checksum on
// the tiles a test names.
#include <gdal_priv.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "wts/LayerModel.hpp"
#include "wts/RasterSource.hpp"

namespace wavetile::testing {

namespace wts = wavetile::wts;

// An in-memory raster of `bands` bands of `type`; `values` holds one number
// per node, band after band, each band row by row.
wts::DatasetPtr MemoryRaster(int width, int height, int bands, GDALDataType type, const std::vector<double>& values,
                             std::optional<double> nodata = std::nullopt);

// A layer of `kind` and size, lossy for attribute layers and loss-less
// otherwise, ready to be written with WriteStore.
wts::LayerInfo TestLayer(const std::string& name, wts::LayerKind kind, int width, int height, int tileSize);
// The raw nodes of the whole layer (row by row, BytesPerNode each): smooth
// values with some detail, the same on every call.
std::vector<std::uint8_t> LayerNodes(const wts::LayerInfo& layer);

using TileFilter = std::function<bool(const wts::LayerInfo& layer, int row, int column)>;
// Creates the store at `path` with `layers` (their ids and row checks are
// set as a reader finds them), every tile of LayerNodes packed by the
// library's TileCoder; tiles for which `damaged` holds are stored with a
// wrong checksum.
void WriteStore(const std::string& path, std::vector<wts::LayerInfo>& layers, const TileFilter& damaged = {});

// The nodes of the whole layer put together from its stored tiles, each
// unpacked on its own and placed node by node.
std::vector<std::uint8_t> DecodeTileByTile(const std::string& path, const wts::LayerInfo& layer);

}  // namespace wavetile::testing
