#pragma once
// Raster input through GDAL: which layers a raster becomes and the reading of
// rows of a layer in the codec's raw tile format. A RasterSource is used from
// one thread only.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LayerModel.hpp"

#include <gdal.h>

class GDALColorTable;
class GDALRasterAttributeTable;
class GDALDataset;
class GDALDriver;
class OGRSpatialReference;

namespace wavetile::wts {

// Registers GDAL's drivers once and routes its messages away from the
// terminal; failures carry GDAL's last message instead (GdalReason).
void InitGdal();
// GDAL's last error message, or `fallback` when there is none.
std::string GdalReason(const std::string& fallback);

struct GdalCloser {
    void operator()(GDALDataset* d) const;
};
using DatasetPtr = std::unique_ptr<GDALDataset, GdalCloser>;
// Opens a raster for reading: anything GDAL opens (files, /vsi* paths,
// subdataset names such as NETCDF:"f.nc":var). An Error names the path when
// it is missing, not a raster GDAL reads, or has no bands (listing its
// subdatasets when it holds some).
DatasetPtr OpenRaster(const std::string& path);
// The default name of a layer made of the raster `raster` names: the file
// name without extension, or a subdataset's own name (NETCDF:"f.nc":tas: tas).
std::string LayerNameOf(const std::string& raster);
// Band numbers as a comma list ("4,3,2"), as --bands and BANDS= take them.
std::string BandNumbersText(const std::vector<int>& bands);

// How a layer describes itself as a GDAL raster, for every writer and reader
// of layers through GDAL: its colour table (semantic layers with a palette;
// null otherwise), its CRS in GIS axis order (false when it has none or the
// WKT does not parse) and the colour interpretation of band `band` (1-based;
// a layer stored band by band gives each band's own).
std::unique_ptr<GDALColorTable> LayerColorTable(const LayerInfo& layer);
// Its raster attribute table (the class names of a class layer); null when it
// has none or its XML does not parse.
std::unique_ptr<GDALRasterAttributeTable> LayerAttributeTable(const LayerInfo& layer);
bool LayerSpatialRef(const LayerInfo& layer, OGRSpatialReference& srs);
GDALColorInterp LayerColorInterp(const LayerInfo& layer, int band);
// The raster bands a reader gives of the layer, in order: each one's
// description (LayerInfo::BandDescription) and GDAL's name of its colour
// interpretation (LayerColorInterp).
std::vector<BandInfo> LayerBands(const LayerInfo& layer);

// The choices of a request that decide the layers of a raster.
struct LayerChoice {
    std::string kind = "auto";  // auto | attribute | gray | rgba | semantic
    std::vector<int> bands;     // the bands of the layer, 1-based, in this order; empty: every band
    std::optional<double> nodata;
    std::string name;  // default: the file name without extension
    int tileSize = 256;
    bool lossy = true;
    // The client asked for a mode or a lossy setting. Without one, class
    // (semantic) layers are packed loss-less: lossy coding would change their
    // class numbers.
    bool modeGiven = false;
    double relErr = 0.01;  // 0: the bound alone
    double maxAbsErr = 0;  // 0: no bound
    bool strict = false;
    // Loss-less layers of bands holding values a 32-bit float cannot hold
    // exactly (Float64, 32-bit integers beyond 2^24) round them instead of
    // refusing the raster.
    bool acceptFloat32 = false;
};

// One layer to be packed from an input raster.
struct LayerPlan {
    LayerInfo info;
    // The source bands, 1-based: three or four for an RGBA layer (its one
    // stored band), otherwise the source band of each stored band.
    std::vector<int> bands;
    bool acceptFloat32 = false;
    // Metadata items of the source left out of `info` (kMaxMetadataBytes).
    int metadataLeftOut = 0;
    // The source's mask (a per-dataset mask band, a .msk file, or the alpha
    // band of a raster that is not colour) marks no-data nodes: the nodes it
    // masks become the layer's no-data value. Not for RGBA layers, whose
    // alpha it is.
    bool maskIsNoData = false;
    // The plan of stored band `band` alone: the layer's plane of that band
    // (LayerInfo::Plane) read from its source band. An RGBA plan is its own.
    LayerPlan Plane(int band) const;
};

// What a writer tells its user of the metadata items left out of `plan`
// (LayerPlan::metadataLeftOut): "layer 'x': N metadata items left out (...)";
// empty when none were.
std::string MetadataLeftOutNote(const LayerPlan& plan);

// What reading a layer's nodes noticed about the source values.
struct SourceNotes {
    bool sawNaN = false;                // attribute layers: NaN nodes became the marker
    std::int64_t roundedToFloat32 = 0;  // values rounded to 32-bit floats (within the mode's bound, or accepted)
    double largestRounding = 0;         // the largest change among them
};

// The GDAL data type a reader gives a layer back in: its source type for
// attribute layers (Float32 when the store does not know it), Byte otherwise.
GDALDataType LayerDataType(const LayerInfo& layer);
// The bytes of the layer's nodes in its source: width x height x the bytes of
// its source type x its bands; the ratio of a layer is against these.
std::int64_t LayerSourceBytes(const LayerInfo& layer);
// Converts `nodes` decoded nodes of a layer in output values (LayerInfo::
// ToOutputValues) into `type`: attribute values rounded (halves away from
// zero, exactly also beyond 2^23) and clamped to an integer type's range.
void ConvertNodes(const LayerInfo& layer, const std::uint8_t* raw, std::size_t nodes, GDALDataType type, void* out);

class RasterSource {
public:
    // Opens any raster GDAL can read; an Error names the path otherwise.
    explicit RasterSource(const std::string& path);
    // Reads a dataset the caller has open and keeps open; `path` names it in
    // messages and layer names.
    RasterSource(GDALDataset& dataset, const std::string& path);
    RasterSource(const RasterSource&) = delete;
    RasterSource& operator=(const RasterSource&) = delete;

    int width() const { return width_; }
    int height() const { return height_; }
    int bandCount() const { return bands_; }
    const std::string& path() const { return path_; }

    // The one layer the raster becomes for `choice`, kept whole: 3 or 4
    // byte bands that are colour (Red, Green, Blue and Alpha, in that
    // order) an RGBA layer; any other choice of bands one layer of one
    // stored band per band (attribute when a band is not 8-bit, semantic
    // when one has a colour or attribute table, gray otherwise). Unmet when
    // it cannot give it (a band it lacks or named twice, complex bands,
    // bands that are not 8-bit for a byte layer type, an RGBA layer of
    // bands that are not 3 or 4, or not colour unless the choice names
    // them, bands of different no-data values unless the choice gives one).
    std::vector<LayerPlan> Plan(const LayerChoice& choice) const;
    // Reads rows y0 .. y0 + rows - 1 of the layer over the whole width into
    // `out` in the codec's raw format (row-major, BytesPerNode per node).
    // Attribute layers: NaN becomes the layer's marker and sets sawNaN.
    // Attribute layers of a type wider than a 32-bit float round its values
    // to floats; a rounding the layer does not keep (loss-less layers: any;
    // lossy layers: one beyond the bound, or a value beyond a float's range)
    // is refused (Unmet, naming the first such value and where it is) unless
    // the plan accepts the rounding. `notes` counts the rounded values; when
    // `rounding` is given it receives each node's stored value minus its
    // source value for such layers (empty for the others), so that errors
    // can be measured against the source.
    void ReadRows(const LayerPlan& plan, int y0, int rows, std::vector<std::uint8_t>& out, SourceNotes& notes,
                  std::vector<double>* rounding = nullptr) const;
    void ReadRows(const LayerPlan& plan, int y0, int rows, std::vector<std::uint8_t>& out, bool& sawNaN) const;
    // The same for a window of `columns` x `rows` nodes at (x0, y0), e.g. one
    // tile; a BadRequest when the window is not inside the raster.
    void ReadWindow(const LayerPlan& plan, int x0, int y0, int columns, int rows, std::vector<std::uint8_t>& out,
                    SourceNotes& notes, std::vector<double>* rounding = nullptr) const;
    void ReadWindow(const LayerPlan& plan, int x0, int y0, int columns, int rows, std::vector<std::uint8_t>& out,
                    bool& sawNaN) const;

private:
    RasterSource(DatasetPtr owned, const std::string& path);
    void Measure();

    std::string path_;
    DatasetPtr owned_;
    GDALDataset* ds_ = nullptr;
    int width_ = 0, height_ = 0, bands_ = 0;
};

}  // namespace wavetile::wts
