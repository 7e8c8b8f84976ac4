#pragma once
// What a store holds about one of its layers: its kind, its size and
// tiling, the codec settings it was packed with and what is needed to write
// it back as a georeferenced raster.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ObjectsEnum.hpp"

namespace wavetile::wts {

enum class LayerKind { Attribute, Gray, Rgba, Semantic };

// "attribute", "gray", "rgba", "semantic".
const char* KindName(LayerKind kind);
std::optional<LayerKind> KindFromName(const std::string& name);
VLSystem::ObjectsEnum CodecLayerType(LayerKind kind);
// Bytes per node of a raw tile: 4 for attribute and RGBA layers, 1 otherwise.
int BytesPerNode(LayerKind kind);

// Names of the record kinds (the typeArch byte), 0 .. 4.
const char* RecordKindName(int kind);
inline constexpr int kRecordKinds = 5;
// Whether the codec writes records of `recordKind` for layers of `kind` in
// this mode (attribute: 0, 3, 4 loss-less and also 1, 2 lossy; gray and RGBA:
// 3, and 2 lossy; semantic: 3, 4, and 2 lossy). The codec reads more kinds
// than it writes for a layer type; a store holds only these.
bool LayerHoldsRecordKind(LayerKind kind, bool lossy, int recordKind);

// A geotransform a raster can be placed with: six finite numbers whose two
// pixel axes span an area. Every writer and reader of layers keeps only these.
bool IsUsableGeoTransform(const std::array<double, 6>& g);

// Where the alpha of an RGBA layer came from, which decides how it is written back.
enum class AlphaSource { None, Band, NoData, Mask };
const char* AlphaName(AlphaSource a);
AlphaSource AlphaFromName(const std::string& name);
// Whether a pixel of an RGBA layer whose alpha came from a no-data value is
// no-data: its alpha, 0 or 255 when packed, is below the middle.
inline bool AlphaMarksNoData(std::uint8_t alpha) { return alpha < 128; }

// How a band's stored numbers read as physical values: stored x scale +
// offset, in `unit` (GDAL's scale, offset and unit type); nothing given:
// the numbers themselves.
struct BandScaling {
    std::optional<double> scale, offset;
    std::string unit;
    bool operator==(const BandScaling&) const = default;
};

// Metadata items of GDAL's default domain (KEY=VALUE), by key.
using MetadataItems = std::map<std::string, std::string>;
// The most bytes (keys and values) of metadata items a layer keeps, its
// dataset's and its bands' together; items beyond are left out.
inline constexpr std::size_t kMaxMetadataBytes = 64 * 1024;

// One band of a layer stored band by band: what a reader gives back for it.
struct BandInfo {
    std::string description;
    std::string color = "Undefined";  // GDAL's name of the band's colour interpretation
    BandScaling scaling = {};
    MetadataItems metadata = {};
    bool operator==(const BandInfo&) const = default;
};

// The bands of a layer stored band by band, shared by every copy of the
// layer's description (its planes, levels, coders, a dataset's bands): a
// layer of many bands keeps its list once however often it is copied. A
// change copies the list first when other descriptions share it.
class BandList {
public:
    BandList() = default;
    BandList(std::initializer_list<BandInfo> bands) : BandList(std::vector<BandInfo>(bands)) {}
    explicit BandList(std::vector<BandInfo> bands);

    bool empty() const { return size() == 0; }
    std::size_t size() const { return list_ ? list_->size() : 0; }
    const BandInfo& operator[](std::size_t i) const { return (*list_)[i]; }
    std::vector<BandInfo>::const_iterator begin() const { return List().begin(); }
    std::vector<BandInfo>::const_iterator end() const { return List().end(); }
    const std::vector<BandInfo>& List() const;
    operator const std::vector<BandInfo>&() const { return List(); }  // NOLINT: read like the vector it holds
    bool operator==(const BandList& other) const { return List() == other.List(); }

    void push_back(BandInfo band) { Own().push_back(std::move(band)); }
    void resize(std::size_t n) { Own().resize(n); }
    void clear() { list_.reset(); }

private:
    std::vector<BandInfo>& Own();
    std::shared_ptr<std::vector<BandInfo>> list_;
};

// The first of `factors` that keeps them from being a layer's overview
// factors (which increase from 2 up to the layer's larger side); nothing
// when they are.
std::optional<int> FirstUnfitOverviewFactor(const std::vector<int>& factors, int width, int height);

struct LayerInfo {
    std::int64_t id = 0;
    std::string name;
    int width = 0, height = 0, tileSize = 256;
    LayerKind kind = LayerKind::Attribute;
    bool lossy = true;
    double relErr = 0.01;  // 0: no mean relative error requested (the bound alone)
    double maxAbsErr = 0;  // bound on every valid node's absolute error; 0: none
    bool strict = false;
    float noValue = -10000.0f;     // the codec's marker (attribute layers)
    std::optional<double> nodata;  // the no-data value written back (may be NaN)
    std::optional<std::array<double, 6>> geoTransform;
    std::string crsWkt;
    std::string description;                // band description
    BandScaling scaling;                    // the band's, for a layer of one stored band
    MetadataItems bandMetadata;             // the band's, for a layer of one stored band
    MetadataItems metadata;                 // the source dataset's
    std::string source;                     // input file and band(s)
    std::string sourceType;                 // GDAL data type name of the source band
    AlphaSource alpha = AlphaSource::None;  // RGBA layers
    std::vector<std::uint8_t> palette;      // RGBA entries of a colour table, 4 bytes each
    std::string attributeTable;             // the band's raster attribute table (class names) in GDAL's XML
    std::string measured;                   // JSON of the error measured at encode time
    // The bands of a layer stored band by band (tile key band 0, 1, ...);
    // empty for a layer of one stored band, described by `description`.
    BandList bands;
    // The factors of overview levels 1, 2, ... (increasing, each at least 2):
    // level k holds the layer reduced by overviewFactors[k - 1], its width and
    // height divided by it and rounded up, tiled alike.
    std::vector<int> overviewFactors;
    // What this describes for reading and writing tiles: full resolution
    // (level 0) and the first stored band, unless Plane gave another.
    int level = 0, band = 0;
    std::uint32_t rowCheck = 0;  // the check of the row as read, which tells a replaced layer

    // Bands of the layer as a raster: its stored bands, or 3 (RGB) / 4 (RGB
    // and alpha) for RGBA layers, as the alpha was given.
    int OutputBands() const;
    // The stored band that raster band `outputBand` (1-based) reads: 0 for
    // every band of an RGBA layer, whose one stored band holds all four.
    int StoredBandOf(int outputBand) const { return kind == LayerKind::Rgba ? 0 : outputBand - 1; }
    // The description of raster band `outputBand` (1-based): its own in a
    // layer of several stored bands, the layer's for one band, none for the
    // bands of an RGBA layer.
    std::string BandDescription(int outputBand) const;
    // The scaling of raster band `outputBand` (1-based), alike: its own, the
    // layer's for one band, none for the bands of an RGBA layer.
    BandScaling BandScalingOf(int outputBand) const;
    // The metadata items of raster band `outputBand`, alike.
    MetadataItems BandMetadataOf(int outputBand) const;
    // Bands stored band by band in the tile key: 1 unless `bands` lists them.
    int StoredBands() const { return bands.empty() ? 1 : static_cast<int>(bands.size()); }
    // Levels: full resolution and the overview levels.
    int Levels() const { return 1 + static_cast<int>(overviewFactors.size()); }
    // A copy describing `level` (its size, and the geotransform scaled to it)
    // and stored band `band`. BadRequest when the layer has no such level or band.
    LayerInfo Plane(int level, int band) const;
    // This description without the texts that only describe the layer (its
    // CRS, source, measures, attribute table, palette, metadata), which a row can make
    // long: what a reader keeps to read tiles with (TileStore::ReadTile), set
    // to a band of its level for each tile it reads.
    LayerInfo TileKey() const;
    // The largest mean relative error a lossy tile of the layer may keep:
    // the request itself with strict settings, otherwise what the codec's
    // search accepts (AcceptedRelErrFactor times the request); infinite when
    // no relative error was requested.
    double AllowedRelErr() const;
    // Whether a lossy tile with these errors keeps what the layer's settings
    // promise: its mean relative error within AllowedRelErr and, when a bound
    // is set, every valid node within it.
    bool Allows(double tileRelErr, double tileMaxAbsErr) const;
    // Turns decoded raw nodes into the values written back: attribute
    // markers become the no-data value, RGBA nodes whose alpha marks them as
    // no-data get the no-data colour.
    void ToOutputValues(std::uint8_t* raw, std::size_t nodes) const;

    int TileRows() const { return (height + tileSize - 1) / tileSize; }
    int TileColumns() const { return (width + tileSize - 1) / tileSize; }
    int TileWidth(int column) const { return std::min(tileSize, width - column * tileSize); }
    int TileHeight(int row) const { return std::min(tileSize, height - row * tileSize); }
};

// Copies the part of a decoded tile (raw nodes of tile `row`, `column`,
// TileWidth x TileHeight of them) that lies inside the rectangle of nodes
// x, y, width, height of the layer into `rectangle`, which holds that
// rectangle row by row in the same raw format. Nothing else is written.
void CopyTileIntoRectangle(const LayerInfo& layer, int row, int column, const std::uint8_t* tile, int x, int y,
                           int width, int height, std::uint8_t* rectangle);

}  // namespace wavetile::wts
