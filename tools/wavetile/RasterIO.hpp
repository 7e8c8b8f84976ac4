#pragma once
// Raster output through GDAL: the writing of a decoded layer (or a window of
// it) to any GDAL format with its georeferencing and no-data value. GDAL is
// used from one thread only.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "wts/LayerModel.hpp"
#include "wts/RasterSource.hpp"

class GDALDataset;
class GDALDriver;

namespace wavetile::cli {

// A linear map of values, as gdal_translate -scale: [from] onto [to].
struct Scale {
    std::optional<std::array<double, 2>> from;  // nothing: the window's smallest and largest value
    std::array<double, 2> to{0, 255};
};

// Output settings of `wavetile decode`.
struct OutputTarget {
    std::string path;
    std::string format;                // GDAL driver name; empty: from the extension
    std::vector<std::string> options;  // creation options NAME=VALUE
    std::string dataType;              // GDAL type name; empty: the layer's source type
    std::optional<Scale> scale;        // --scale
    std::optional<double> nodata;      // --nodata: the no-data value written for no-data nodes
};

// Writes one layer window, every band, to a temporary file beside the output and moves it
// into place on Commit; without Commit nothing is left behind. Nothing is
// lost unsaid: a format that cannot hold the layer's type, a no-data value
// the output type cannot hold and (unless a scale maps them) values beyond
// an integer type other than the source's are failures naming them; values
// of the source's own integer type are rounded and clamped to it.
class RasterSink {
public:
    RasterSink(const OutputTarget& output, const wts::LayerInfo& layer, int xoff, int yoff, int width, int height);
    ~RasterSink();
    RasterSink(const RasterSink&) = delete;
    RasterSink& operator=(const RasterSink&) = delete;

    // Writes `rows` rows of stored band `storedBand` (LayerInfo::Plane)
    // starting at window row y from a buffer in the codec's raw format,
    // `width` nodes wide.
    void WriteRows(int storedBand, int y, int rows, std::vector<std::uint8_t>& raw);
    void Commit();

private:
    void RemoveTemporaries();

    OutputTarget output_;
    wts::LayerInfo layer_;
    int xoff_, yoff_, width_, height_;
    GDALDriver* driver_ = nullptr;
    GDALDataset* ds_ = nullptr;  // the file itself, or an in-memory copy for CreateCopy drivers
    bool viaMemory_ = false;
    std::string tempPath_;
    bool committed_ = false;
    GDALDataType type_ = GDT_Unknown;
    std::optional<double> nodata_;              // written for the layer's no-data nodes
    std::optional<std::array<double, 2>> map_;  // value * map_[0] + map_[1]
    bool checkRange_ = false;                   // values must fit type_
    std::vector<double> wide_;                  // rows as doubles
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
