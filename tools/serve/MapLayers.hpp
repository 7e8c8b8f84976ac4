#pragma once
// The stores `wavetile serve` shows and how each of their layers lies on the
// web map: in Web Mercator when the layer has a CRS, in its own grid of nodes
// otherwise; the zooms its map tiles are drawn at, the colour scale of
// attribute layers and the source raster a difference can be drawn against.
// Stores are reached by their place on the command line or their name only:
// nothing a request says becomes a path.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "wts/LayerModel.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::cli {

// Half the side of the Web Mercator world (EPSG:3857), in metres.
inline constexpr double kMercatorHalfWorld = 20037508.342789244;
// The WKT of EPSG:3857.
const std::string& MercatorWkt();

// Map tiles are squares of this many pixels.
inline constexpr int kMapTileSide = 256;
// At a layer's least zoom a map pixel spans at most this many nodes (per
// side) of the level it is drawn from ...
inline constexpr int kMaxNodesPerPixel = 4;
// ... and a map tile's window of nodes is refused beyond this side (twice
// what the least zoom asks for, room for the bends of a warp), so that a map
// tile decodes a bounded number of nodes whatever the store's size.
inline constexpr int kMaxWindowSide = 2 * kMaxNodesPerPixel * kMapTileSide;

enum class MapGrid {
    WebMercator,  // the layer has a CRS: map tiles in EPSG:3857, the layer warped into them
    Own,          // no CRS: the layer's nodes are the map's units (column, -row)
};

// A level of a layer that map tiles are drawn from: level 0 is the layer's
// own nodes; a coarser level holds one node for `factor` x `factor` of them:
// the layer's overview levels, which ChooseLevel picks by the map's zoom.
struct SourceLevel {
    wts::LayerInfo info;  // the level's nodes as the store holds them
    int factor = 1;
};

// Where an attribute band's colour ramp ends, from a sample of its nodes.
struct RampRange {
    double low = 0, high = 1;                // the 1st and 99th percentile
    double least = 0, greatest = 1;          // the least and greatest value
    double stretchLow = 0, stretchHigh = 1;  // the 2nd and 98th percentile: the ends of an RGB composite
};

struct MapLayer {
    int index = 0;                    // place in its store
    wts::LayerInfo info;              // level 0
    std::vector<SourceLevel> levels;  // finest first
    MapGrid grid = MapGrid::Own;
    std::array<double, 6> frame{};   // geotransform of level-0 nodes into the frame (the layer's CRS, or column/-row)
    std::string frameWkt;            // the frame's CRS; empty for the own grid
    double nativeZoom = 0;           // the zoom (in URL terms) at which a map pixel is at most one node
    int minZoom = 0, maxZoom = 0;    // URL zooms its map tiles are drawn at
    int overlayMinZoom = 0;          // the least URL zoom of the tile errors and the difference (drawn from level 0)
    int zoomOffset = 0;              // own grid: URL zoom minus the map's zoom
    std::array<double, 4> bounds{};  // south, west, north, east: degrees, or -row and column for the own grid
    // Attribute layers, one for each stored band: the ramp's ends.
    std::vector<RampRange> ranges;
    // Semantic layers: the classes of the legend (drawn, not clear): those the
    // attribute table names, else those of a sample of the source's tiles
    // while it is readable, else those of the decoded tiles the palette names.
    std::vector<int> classes;
    std::map<int, std::string> classNames;      // ... and the names the attribute table gives them
    std::array<double, 2> metresPerNode{1, 1};  // ground spacing of level-0 nodes (x, y), for the hillshade
    double differenceScale = 1;    // the difference drawn at the ends of its scale (from the measured errors)
    std::string sourcePath;        // the source raster while it is readable, else empty
    std::vector<int> sourceBands;  // its bands the layer was packed from
};

// The level a map tile with `nodesPerPixel` level-0 nodes per pixel is drawn
// from: the coarsest whose nodes are not larger than a pixel.
const SourceLevel& ChooseLevel(const MapLayer& layer, double nodesPerPixel);
// What a map tile or a value is read from: stored band `band` (0-based) of
// `level`, one of the layer's levels.
wts::LayerInfo BandOf(const MapLayer& layer, const SourceLevel& level, int band);

// Read-only handles of one store, one for each thread reading it at a time
// (a TileStore serves one thread).
class StoreHandles {
public:
    explicit StoreHandles(std::string path) : path_(std::move(path)) {}

    class Lease {
    public:
        Lease(StoreHandles& owner, std::unique_ptr<wts::TileStore> store, std::uint64_t round)
            : owner_(owner), store_(std::move(store)), round_(round) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { owner_.Return(std::move(store_), round_); }
        wts::TileStore& operator*() { return *store_; }

    private:
        StoreHandles& owner_;
        std::unique_ptr<wts::TileStore> store_;
        std::uint64_t round_;
    };
    // A handle no other thread holds, opened when none is free.
    Lease Acquire();
    // Closes the free handles, and the held ones once returned: the next
    // ones open the path again (another file was put in its place).
    void Reopen();

private:
    void Return(std::unique_ptr<wts::TileStore> store, std::uint64_t round);

    std::string path_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<wts::TileStore>> free_;
    std::uint64_t round_ = 0;  // counts Reopen calls; a handle of an earlier round is closed when returned
};

// The layers of a store as read at one time; a request keeps the ones it
// started with while the store is read again.
using StoreLayers = std::shared_ptr<const std::vector<MapLayer>>;

struct MapStore {
    int index = 0;     // place on the command line
    std::string path;  // as given on the command line
    std::string name;  // the file name without its extension
    StoreLayers layers;
    std::uint64_t generation = 0;  // how often its layers were read again (drawn map tiles name it)
    std::unique_ptr<StoreHandles> handles;
    std::string fileStamp;     // sizes and change times of the file and its write-ahead log when last read
    std::uint64_t fileId = 0;  // the file's inode then: another one is another file put in its place
};

class MapCatalog {
public:
    // Opens the stores and places their layers. A layer's source raster is
    // looked for by its file name beside its store and in `sourceDirs`.
    MapCatalog(const std::vector<std::string>& stores, const std::vector<std::string>& sourceDirs);

    const std::vector<MapStore>& stores() const { return stores_; }
    // A store by its place (0, 1, ...) or by its name when no other store
    // has that name; null for anything else.
    MapStore* FindStore(const std::string& key);
    // A layer by its place in the store or its name; null otherwise.
    static const MapLayer* FindLayer(const std::vector<MapLayer>& layers, const std::string& key);

    // The store's layers and their generation, as last read.
    std::pair<StoreLayers, std::uint64_t> Layers(const MapStore& store) const;
    // Reads the store's layers again and places them when a layer was
    // replaced, added or removed since; returns whether one was.
    bool Refresh(MapStore& store);
    // Refresh of every store whose file changed since it was last read.
    void RefreshChanged();

    // The stores, their layers and the colour scales, for the map page.
    std::string Json() const;

private:
    bool RefreshHeld(MapStore& store);  // Refresh with refreshMutex_ held

    std::vector<MapStore> stores_;
    const std::vector<std::string> sourceDirs_;
    mutable std::mutex layersMutex_;  // guards each store's layers and generation
    std::mutex refreshMutex_;         // one refresh at a time; guards the file stamps
};

}  // namespace wavetile::cli
