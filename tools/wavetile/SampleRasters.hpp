#pragma once
// The rasters `wavetile demo` runs on: real samples unpacked from Debian
// packages (fetched with apt-get download, cached), rasters the user names,
// or generated rasters when neither can be had.
#include <string>
#include <vector>

namespace wavetile::cli {

struct SampleRaster {
    std::string path;
    std::string label;   // short name for the table
    std::string origin;  // where it came from
    int band = 0;        // 0: as --layer auto picks; N: pack only band N
};

// Rasters of the given files and folders (folders: their .tif, .tiff, .png
// and .jpg files, sorted).
std::vector<SampleRaster> RastersFrom(const std::vector<std::string>& inputs);
// Sample rasters from the Debian packages, downloaded into `cacheDir` once.
// Returns none when apt-get or dpkg-deb cannot provide them; `why` says why.
std::vector<SampleRaster> DebianSamples(const std::string& cacheDir, std::string& why);
// Generated rasters of every layer type, written into `dir`.
std::vector<SampleRaster> GeneratedSamples(const std::string& dir);
// A raster of at least `minSide` x `minSide` nodes made by repeating
// `source` (every band, its data type, georeferencing of the first copy),
// written to `path`: a large real raster for throughput measurements.
void WriteMosaic(const std::string& source, const std::string& path, int minSide);
// $XDG_CACHE_HOME/wavetile, else $HOME/.cache/wavetile.
std::string DefaultCacheDir();

}  // namespace wavetile::cli
