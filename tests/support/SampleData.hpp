#pragma once
// Access to the real rasters beside the project (../shared/data) for tests
// and benchmarks. Every reader returns nothing when the folder or the file is
// absent, so callers can skip cleanly.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wavetile::testing {

// Folder of the shared rasters, or an empty string when it does not exist.
std::string SharedDataDir();
// Full path of a raster in the shared folder, or empty when it is absent.
std::string SharedRaster(const std::string& fileName);

struct FloatRaster {
    int width = 0;
    int height = 0;
    std::vector<float> values;  // row-major
    bool hasNoData = false;
    double noData = 0.0;
};

struct ByteRaster {
    int width = 0;
    int height = 0;
    int bands = 0;
    std::vector<std::uint8_t> pixels;  // row-major, bands interleaved
    bool hasNoData = false;
    double noData = 0.0;
};

// One band converted to 32-bit floats.
std::optional<FloatRaster> ReadFloatBand(const std::string& path, int band = 1);
// All bands as bytes, interleaved (GDAL converts other types by clamping).
std::optional<ByteRaster> ReadByteRaster(const std::string& path);
// RGBA pixels from a 3- or 4-band raster: alpha from band 4, otherwise 255
// where the pixel is not the no-data value and 0 where it is.
std::optional<ByteRaster> ReadRGBA(const std::string& path);

// A window of a raster (clipped to the raster).
std::vector<float> CutTile(const FloatRaster& r, int x0, int y0, int w, int h);
std::vector<std::uint8_t> CutTile(const ByteRaster& r, int x0, int y0, int w, int h);

// File names of the elevation grids, the byte images, and all rasters.
const std::vector<std::string>& ElevationRasters();
const std::vector<std::string>& ImageRasters();

}  // namespace wavetile::testing
