#pragma once
// Raster input and output through GDAL: which layers a raster becomes, the
// reading of rows of a layer in the codec's raw tile format, and the writing
// of a decoded layer (or a window of it) to any GDAL format with its
// georeferencing and no-data value. GDAL is used from one thread only.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LayerModel.hpp"

class GDALDataset;
class GDALDriver;

namespace wavetile::cli {

// Registers GDAL's drivers once and routes its messages away from the
// terminal; the tool reports GDAL's last message itself.
void InitGdal();
// GDAL's last error message, or `fallback` when there is none.
std::string GdalReason(const std::string& fallback);

struct GdalCloser {
    void operator()(GDALDataset* d) const;
};
using DatasetPtr = std::unique_ptr<GDALDataset, GdalCloser>;
// Opens a raster for reading; a ToolError names the path when it is missing,
// not a raster GDAL reads, or has no bands.
DatasetPtr OpenRaster(const std::string& path);

// The choices of `wavetile encode` that decide the layers of a raster.
struct LayerChoice {
    std::string kind = "auto";  // auto | attribute | gray | rgba | semantic
    int band = 0;               // 1-based; 0: every band the kind uses
    std::optional<double> nodata;
    std::string name;           // default: the file name without extension
    int tileSize = 256;
    bool lossy = true;
    double relErr = 0.01;
    bool strict = false;
};

// One layer to be packed from an input raster.
struct LayerPlan {
    LayerInfo info;
    std::vector<int> bands;  // 1-based; three or four for RGBA layers
};

class RasterSource {
public:
    // Opens any raster GDAL can read; a ToolError names the path otherwise.
    explicit RasterSource(const std::string& path);
    RasterSource(const RasterSource&) = delete;
    RasterSource& operator=(const RasterSource&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    int bandCount() const { return bands_; }
    const std::string& path() const { return path_; }

    std::vector<LayerPlan> Plan(const LayerChoice& choice) const;
    // Reads rows y0 .. y0 + rows - 1 of the layer over the whole width into
    // `out` in the codec's raw format (row-major, BytesPerNode per node).
    // Attribute layers: NaN becomes the layer's marker and sets `sawNaN`.
    void ReadRows(const LayerPlan& plan, int y0, int rows, std::vector<std::uint8_t>& out, bool& sawNaN) const;

private:
    std::string path_;
    DatasetPtr ds_;
    int width_ = 0, height_ = 0, bands_ = 0;
};

// Output settings of `wavetile decode`.
struct OutputSpec {
    std::string path;
    std::string format;                    // GDAL driver name; empty: from the extension
    std::vector<std::string> options;      // creation options NAME=VALUE
    std::string dataType;                  // GDAL type name; empty: Float32 / Byte
};

// Writes one layer window to a temporary file beside the output and moves it
// into place on Commit; without Commit nothing is left behind.
class RasterSink {
public:
    RasterSink(const OutputSpec& spec, const LayerInfo& layer, int xoff, int yoff, int width, int height);
    ~RasterSink();
    RasterSink(const RasterSink&) = delete;
    RasterSink& operator=(const RasterSink&) = delete;

    // Writes `rows` rows starting at window row y from a buffer in the
    // codec's raw format, `width` nodes wide.
    void WriteRows(int y, int rows, std::vector<std::uint8_t>& raw);
    void Commit();

private:
    void RemoveTemporaries();

    OutputSpec spec_;
    LayerInfo layer_;
    int width_, height_;
    GDALDriver* driver_ = nullptr;
    GDALDataset* ds_ = nullptr;   // the file itself, or an in-memory copy for CreateCopy drivers
    bool viaMemory_ = false;
    std::string tempPath_;
    bool committed_ = false;
};

// The GDAL driver GDAL's utilities would choose for a file name (GeoTIFF
// without a known extension); a ToolError when `format` names no writer.
GDALDriver* OutputDriver(const std::string& path, const std::string& format);
// A hidden temporary path beside `path` with the same file name at its end
// (so that GDAL picks the same format); moving it into place also moves any
// side-car files GDAL wrote next to it (.aux.xml and the like).
std::string TemporarySibling(const std::string& path);
void MoveTemporaryIntoPlace(const std::string& tempPath, const std::string& path);
void RemoveTemporary(const std::string& tempPath);

}  // namespace wavetile::cli
