#pragma once
// Tiles of a raster for the measurement programs: side x side tiles in row
// order, the edge tiles as large as the raster leaves them.
#include <vector>

#include "peers/PeerCodecs.hpp"
#include "support/SampleData.hpp"

namespace wavetile::bench {

// Float tiles; nodes equal to the raster's no-data value are no-data.
std::vector<Tile> FloatTiles(const wavetile::testing::FloatRaster& r, int side);
// Byte tiles of 1 byte (or `bands` bytes) per pixel.
std::vector<Tile> ByteTiles(const wavetile::testing::ByteRaster& r, int side);
// One band (0-based) of a multi-band byte raster.
wavetile::testing::ByteRaster Band(const wavetile::testing::ByteRaster& r, int band);

}  // namespace wavetile::bench
