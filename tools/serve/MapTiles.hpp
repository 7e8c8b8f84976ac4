#pragma once
// Map tiles of `wavetile serve`, drawn on demand: the nodes a 256 x 256 map
// tile covers are decoded from the store (through the store library's
// window decoding), drawn as the layer's kind asks, warped into Web Mercator
// for layers with a CRS (GDAL's warper, nearest node, so every pixel shows a
// node's own value) and encoded as PNG. Also the value of one node, read
// through the codec's single-node read.
#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "Json.hpp"
#include "MapLayers.hpp"

namespace wavetile::cli {

// A request that cannot be served, with its HTTP status.
class RequestError : public std::runtime_error {
public:
    RequestError(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

enum class TileStyle {
    Values,      // the layer as its kind draws it
    Hillshade,   // attribute layers: the colour ramp lit from the north-west
    Errors,      // heat map of the errors measured per stored tile at encode time
    Difference,  // the decoded nodes minus the source raster's
};
std::optional<TileStyle> TileStyleFromName(const std::string& name);
const char* TileStyleName(TileStyle style);

// Where an attribute layer's colour ramp ends: at the 1st and 99th
// percentile of a sample of its nodes (values beyond are drawn in the end
// colours), or at the sample's least and greatest value.
enum class RampEnds { Percentiles, Full };

struct TileAddress {
    int z = 0;
    std::int64_t x = 0, y = 0;
    int band = 0;  // the stored band drawn (0-based): of attribute layers stored band by band
    // Three stored bands (0-based) drawn as red, green and blue instead, each
    // stretched from its 2nd to its 98th percentile.
    std::optional<std::array<int, 3>> composite{};
};

// RequestError 404 unless the layer has a map tile there: a zoom from its
// least to its deepest, a column and row inside the map (the own grid: over
// the layer) at that zoom, and a style the layer can be drawn in (at that
// zoom: the overlays from the layer's own nodes from its overlayMinZoom), and
// a band the layer stores (the composite: three, of the values drawn).
void CheckTile(const MapLayer& layer, TileStyle style, const TileAddress& tile);
// The PNG of a map tile (CheckTile first). Throws wts::Error for tiles the
// store lacks or holds damaged, and RequestError 404 for a window larger than
// kMaxWindowSide.
std::string DrawTile(wts::TileStore& store, const MapLayer& layer, TileStyle style, const TileAddress& tile,
                     RampEnds ends = RampEnds::Percentiles);
// A map tile with nothing on it.
const std::string& EmptyTile();

// The node at a map point (degrees for Web Mercator layers, -row and column
// for the own grid) as JSON: its column and row, its value (null for
// no-data; of a layer of several bands, every band's value in "values"),
// its tile with the tile's record kind and measured errors; or
// {"inside":false} when the point is off the layer.
std::string NodeJson(wts::TileStore& store, const MapLayer& layer, double lat, double lng);

// The colour of class `value` of a semantic layer: its palette's entry, or
// a fixed set of distinct colours when it has none; no-data is transparent.
std::array<std::uint8_t, 4> ClassColour(const wts::LayerInfo& layer, int value);
// The heat colour of a stored tile's measured mean relative error: the
// exact colour for 0, the heat scale over the layer's target (its end colour
// up to what the codec promises, 1.05 x the target), the over colour from
// there.
std::array<std::uint8_t, 3> HeatColour(const wts::LayerInfo& layer, double relErr);
// The colour ramp of attribute layers, the heat scale of the tile errors and
// the scale of the difference, for the page's legends.
void WriteColourScales(JsonWriter& json);

}  // namespace wavetile::cli
