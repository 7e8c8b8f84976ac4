#include "MapLayers.hpp"

#include <cpl_conv.h>
#include <gdal_rat.h>
#include <ogr_spatialref.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <optional>

#include "Json.hpp"
#include "MapTiles.hpp"
#include "wts/LayerReader.hpp"
#include "wts/RasterSource.hpp"
#include "wts/TileCoder.hpp"

namespace wavetile::cli {

namespace fs = std::filesystem;

const std::string& MercatorWkt() {
    static const std::string wkt = [] {
        OGRSpatialReference srs;
        srs.importFromEPSG(3857);
        char* text = nullptr;
        srs.exportToWkt(&text);
        std::string out = text ? text : "";
        CPLFree(text);
        return out;
    }();
    return wkt;
}

const SourceLevel& ChooseLevel(const MapLayer& layer, double nodesPerPixel) {
    const SourceLevel* chosen = &layer.levels.front();
    for (const SourceLevel& level : layer.levels) {
        if (level.factor <= nodesPerPixel) chosen = &level;
    }
    return *chosen;
}

wts::LayerInfo BandOf(const MapLayer& layer, const SourceLevel& level, int band) {
    if (band == 0) return level.info;
    return layer.info.Plane(static_cast<int>(&level - layer.levels.data()), band);
}

StoreHandles::Lease StoreHandles::Acquire() {
    std::uint64_t round = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        round = round_;
        if (!free_.empty()) {
            std::unique_ptr<wts::TileStore> store = std::move(free_.back());
            free_.pop_back();
            return Lease(*this, std::move(store), round);
        }
    }
    return Lease(*this, std::make_unique<wts::TileStore>(wts::TileStore::Open(path_, false)), round);
}

void StoreHandles::Reopen() {
    std::vector<std::unique_ptr<wts::TileStore>> closing;
    std::lock_guard<std::mutex> lock(mutex_);
    closing.swap(free_);
    ++round_;
}

void StoreHandles::Return(std::unique_ptr<wts::TileStore> store, std::uint64_t round) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (round == round_) free_.push_back(std::move(store));
}

namespace {

using TransformPtr = std::unique_ptr<OGRCoordinateTransformation, void (*)(OGRCoordinateTransformation*)>;

TransformPtr Transformation(const OGRSpatialReference& from, int toEpsg) {
    OGRSpatialReference to;
    to.importFromEPSG(toEpsg);
    to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return TransformPtr(OGRCreateCoordinateTransformation(&from, &to), OGRCoordinateTransformation::DestroyCT);
}

// The frame coordinates of node position (column, row) of a geotransform.
std::array<double, 2> Apply(const std::array<double, 6>& gt, double column, double row) {
    return {gt[0] + column * gt[1] + row * gt[2], gt[3] + column * gt[4] + row * gt[5]};
}

// Places a layer with a CRS on the Web Mercator map: its bounds in degrees
// and the zoom at which a map pixel is at most one node wherever the layer
// lies. False when its corners or nodes do not transform.
bool PlaceOnMercator(MapLayer& m, const OGRSpatialReference& srs) {
    const wts::LayerInfo& l = m.info;
    m.frame = *l.geoTransform;
    TransformPtr toDegrees = Transformation(srs, 4326), toMercator = Transformation(srs, 3857);
    if (!toDegrees || !toMercator) return false;
    constexpr int kSteps = 16;
    double south = 90, west = 180, north = -90, east = -180;
    int placed = 0;
    for (int i = 0; i <= kSteps; ++i) {
        const double t = static_cast<double>(i) / kSteps;
        for (const std::array<double, 2>& node : {std::array<double, 2>{t * l.width, 0.0},
                                                  {t * l.width, static_cast<double>(l.height)},
                                                  {0.0, t * l.height},
                                                  {static_cast<double>(l.width), t * l.height}}) {
            std::array<double, 2> p = Apply(m.frame, node[0], node[1]);
            if (!toDegrees->Transform(1, &p[0], &p[1]) || !std::isfinite(p[0]) || !std::isfinite(p[1])) continue;
            west = std::min(west, p[0]);
            east = std::max(east, p[0]);
            south = std::min(south, p[1]);
            north = std::max(north, p[1]);
            ++placed;
        }
    }
    if (placed < 2) return false;
    constexpr double kMercatorLatitude = 85.0511287798;
    m.bounds = {std::max(south, -kMercatorLatitude), std::max(west, -180.0), std::min(north, kMercatorLatitude),
                std::min(east, 180.0)};
    if (!(m.bounds[0] < m.bounds[2]) || !(m.bounds[1] < m.bounds[3])) return false;

    // The finest spacing of nodes in Web Mercator metres over a grid of
    // places on the layer.
    double finest = std::numeric_limits<double>::infinity();
    constexpr int kPlaces = 5;
    for (int i = 0; i < kPlaces; ++i) {
        for (int j = 0; j < kPlaces; ++j) {
            const double column = (i + 0.5) * l.width / kPlaces, row = (j + 0.5) * l.height / kPlaces;
            std::array<double, 3> x{}, y{};
            for (int k = 0; k < 3; ++k) {
                const std::array<double, 2> p = Apply(m.frame, column + (k == 1), row + (k == 2));
                x[static_cast<std::size_t>(k)] = p[0];
                y[static_cast<std::size_t>(k)] = p[1];
            }
            int ok[3] = {};
            if (!toMercator->Transform(3, x.data(), y.data(), nullptr, ok) || !ok[0] || !ok[1] || !ok[2]) continue;
            const double area = std::fabs((x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]));
            if (std::isfinite(area) && area > 0) finest = std::min(finest, std::sqrt(area));
        }
    }
    if (!std::isfinite(finest)) return false;
    m.nativeZoom = std::log2(2 * kMercatorHalfWorld / (kMapTileSide * finest));
    m.frameWkt = l.crsWkt;

    const double sizeX = std::hypot(m.frame[1], m.frame[4]), sizeY = std::hypot(m.frame[2], m.frame[5]);
    if (srs.IsGeographic()) {
        constexpr double kMetresPerDegree = 111320;
        const double middle = (m.bounds[0] + m.bounds[2]) / 2 * M_PI / 180;
        m.metresPerNode = {sizeX * kMetresPerDegree * std::cos(middle), sizeY * kMetresPerDegree};
    } else {
        const double unit = srs.GetLinearUnits();
        m.metresPerNode = {sizeX * unit, sizeY * unit};
    }
    return true;
}

// The layer's own grid: node (column, row) at map point (column, -row), and
// URL zoom 0 showing the whole layer in one map tile.
void PlaceOwn(MapLayer& m) {
    const wts::LayerInfo& l = m.info;
    m.grid = MapGrid::Own;
    m.frame = {0, 1, 0, 0, 0, -1};
    m.frameWkt.clear();
    m.bounds = {-static_cast<double>(l.height), 0, 0, static_cast<double>(l.width)};
    const int side = std::max(l.width, l.height);
    int offset = 0;
    while ((std::int64_t{kMapTileSide} << offset) < side) ++offset;
    m.zoomOffset = offset;
    m.nativeZoom = offset;
    m.metresPerNode = {1, 1};
}

// The zooms map tiles are drawn at: down to where a pixel spans
// kMaxNodesPerPixel nodes of the coarsest level (any zoom for a layer whose
// whole extent fits a window), up to four pixels per node.
void SetZooms(MapLayer& m) {
    constexpr int kDeepest = 26;
    // The least zoom at which a map tile's window of `level` stays bounded.
    const auto leastZoom = [&](const SourceLevel& level) {
        const bool small = level.info.width <= kMaxWindowSide / 2 && level.info.height <= kMaxWindowSide / 2;
        const double zoom = m.nativeZoom - std::log2(kMaxNodesPerPixel * level.factor);
        return small ? 0 : std::clamp(static_cast<int>(std::ceil(zoom - 1e-9)), 0, kDeepest);
    };
    m.minZoom = leastZoom(m.levels.back());
    m.maxZoom = std::clamp(static_cast<int>(std::ceil(m.nativeZoom - 1e-9)) + 2, m.minZoom, kDeepest);
    m.overlayMinZoom = std::clamp(leastZoom(m.levels.front()), m.minZoom, m.maxZoom);
}

// Calls visit(window) for up to 4 x 4 whole tiles spread over the layer.
template <class Visit>
void ForSampleTiles(const wts::LayerInfo& l, const Visit& visit) {
    const int rows = l.TileRows(), columns = l.TileColumns();
    const int n = std::min(4, rows), k = std::min(4, columns);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < k; ++j) {
            const int row = (2 * i + 1) * rows / (2 * n), column = (2 * j + 1) * columns / (2 * k);
            visit(wts::Window{column * l.tileSize, row * l.tileSize, l.TileWidth(column), l.TileHeight(row)});
        }
    }
}

// The ramp's ends of stored band `band` of an attribute layer, from the
// valid nodes of up to 4 x 4 tiles spread over it: their 1st and 99th
// percentile, their least and greatest value, their 2nd and 98th percentile.
RampRange SampleRange(const MapLayer& m, wts::TileStore& store, int band) {
    const wts::LayerInfo l = BandOf(m, m.levels.front(), band);
    std::vector<float> values;
    std::vector<std::uint8_t> raw;
    ForSampleTiles(l, [&](const wts::Window& w) {
        raw.resize(static_cast<std::size_t>(w.width) * static_cast<std::size_t>(w.height) * 4);
        try {
            wts::DecodeWindow(store, l, w, 1, raw.data());
        } catch (const wts::Error&) {
            return;  // a damaged tile says nothing of the layer; its map tiles report it
        }
        for (std::size_t p = 0; p < raw.size(); p += 4) {
            float v;
            std::memcpy(&v, &raw[p], 4);
            if (std::isfinite(v) && v != l.noValue) values.push_back(v);
        }
    });
    RampRange r;
    if (values.empty()) return r;
    const auto at = [&](double q) {
        const auto i = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(i), values.end());
        return static_cast<double>(values[i]);
    };
    r.low = at(0.01);
    r.high = at(0.99);
    if (!(r.high > r.low)) r.high = r.low + 1;
    r.stretchLow = at(0.02);
    r.stretchHigh = at(0.98);
    if (!(r.stretchHigh > r.stretchLow)) r.stretchHigh = r.stretchLow + 1;
    const auto [least, greatest] = std::minmax_element(values.begin(), values.end());
    r.least = *least;
    r.greatest = *greatest;
    if (!(r.greatest > r.least)) r.greatest = r.least + 1;
    return r;
}

// The class names of a semantic layer's attribute table by class: a row's
// value (its MinMax or Min column, else a column named Value, else its row)
// and its Name column.
std::map<int, std::string> ClassNames(const wts::LayerInfo& l) {
    std::map<int, std::string> names;
    const std::unique_ptr<GDALRasterAttributeTable> table = wts::LayerAttributeTable(l);
    if (!table) return names;
    const int name = table->GetColOfUsage(GFU_Name);
    int value = table->GetColOfUsage(GFU_MinMax);
    if (value < 0) value = table->GetColOfUsage(GFU_Min);
    for (int c = 0; value < 0 && c < table->GetColumnCount(); ++c) {
        if (EQUAL(table->GetNameOfCol(c), "value") && table->GetTypeOfCol(c) == GFT_Integer) value = c;
    }
    if (name < 0) return names;
    for (int r = 0; r < table->GetRowCount(); ++r) {
        const int v = value >= 0 ? table->GetValueAsInt(r, value) : r;
        const char* text = table->GetValueAsString(r, name);
        if (v >= 0 && v <= 255 && text && *text) names[v] = text;
    }
    return names;
}

// What the legend needs of a layer: the ramp's ends of each band of an
// attribute layer, the classes of a semantic layer.
void Sample(MapLayer& m, wts::TileStore& store) {
    const wts::LayerInfo& l = m.info;
    if (l.kind == wts::LayerKind::Attribute) {
        for (int b = 0; b < l.StoredBands(); ++b) m.ranges.push_back(SampleRange(m, store, b));
        return;
    }
    if (l.kind != wts::LayerKind::Semantic) return;
    m.classNames = ClassNames(l);
    std::array<bool, 256> classes{};
    if (!m.classNames.empty()) {
        for (const auto& named : m.classNames) classes[static_cast<std::size_t>(named.first)] = true;
    } else {
        // A lossy layer's decoded nodes may hold classes its source never
        // had: the source's own, while it is readable.
        bool fromSource = false;
        if (!m.sourcePath.empty()) {
            try {
                const wts::RasterSource raster(m.sourcePath);
                std::vector<std::uint8_t> nodes;
                std::array<bool, 256> seen{};
                ForSampleTiles(l, [&](const wts::Window& w) {
                    bool sawNaN = false;
                    raster.ReadWindow(wts::LayerPlan{l, m.sourceBands, true}, w.xoff, w.yoff, w.width, w.height, nodes,
                                      sawNaN);
                    for (const std::uint8_t c : nodes) seen[c] = true;
                });
                classes = seen;
                fromSource = true;
            } catch (const wts::Error&) {
            }
        }
        if (!fromSource) {
            // Else the decoded classes, those the palette names when it has entries.
            const std::size_t named = l.palette.size() / 4;
            std::vector<std::uint8_t> raw;
            ForSampleTiles(l, [&](const wts::Window& w) {
                raw.resize(static_cast<std::size_t>(w.width) * static_cast<std::size_t>(w.height));
                try {
                    wts::DecodeWindow(store, l, w, 1, raw.data());
                } catch (const wts::Error&) {
                    return;  // a damaged tile says nothing of the layer; its map tiles report it
                }
                for (const std::uint8_t c : raw) classes[c] = classes[c] || named == 0 || c < named;
            });
        }
    }
    for (int c = 0; c < 256; ++c) {
        if (classes[static_cast<std::size_t>(c)] && ClassColour(l, c)[3] != 0) m.classes.push_back(c);
    }
}

// A measure of the layer's error written at encode time ("max_abs_err",
// "rmse"); 0 when the layer has none.
double Measured(const std::string& measured, const std::string& name) {
    const std::string key = "\"" + name + "\":";
    const std::size_t at = measured.find(key);
    if (at == std::string::npos) return 0;
    double v = 0;
    const char* first = measured.data() + at + key.size();
    const auto [end, ec] = std::from_chars(first, measured.data() + measured.size(), v);
    return ec == std::errc() && std::isfinite(v) && v > 0 ? v : 0;
}

// The source raster of a layer ("FILE, band N" or "FILE, bands 1-N"), by its
// file name beside the store or in one of `dirs`, while it still has the
// layer's size and bands.
void FindSource(MapLayer& m, const std::string& storePath, const std::vector<std::string>& dirs) {
    const std::string& source = m.info.source;
    const std::size_t comma = source.rfind(", band");
    if (comma == std::string::npos) return;
    const std::string file = source.substr(0, comma);
    std::string bands = source.substr(comma + 6);
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
        file.find('\0') != std::string::npos) {
        return;
    }
    std::vector<int> wanted;
    int first = 0, last = 0;
    if (bands.rfind(" ", 0) == 0 && std::sscanf(bands.c_str(), " %d", &first) == 1 && first >= 1) {
        wanted = {first};
    } else if (bands.rfind("s 1-", 0) == 0 && std::sscanf(bands.c_str(), "s 1-%d", &last) == 1 && last >= 1 &&
               last <= std::max(4, m.info.StoredBands())) {
        for (int b = 1; b <= last; ++b) wanted.push_back(b);
    } else {
        return;
    }
    std::vector<std::string> places{fs::path(storePath).parent_path().string()};
    places.insert(places.end(), dirs.begin(), dirs.end());
    for (const std::string& dir : places) {
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / file;
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) continue;
        try {
            const wts::RasterSource raster(candidate.string());
            if (raster.width() == m.info.width && raster.height() == m.info.height &&
                raster.bandCount() >= wanted.back()) {
                m.sourcePath = candidate.string();
                m.sourceBands = wanted;
                return;
            }
        } catch (const wts::Error&) {
        }
    }
}

MapLayer PlaceLayer(const wts::LayerInfo& info, int index, wts::TileStore& store, const std::string& storePath,
                    const std::vector<std::string>& sourceDirs) {
    MapLayer m;
    m.index = index;
    m.info = info;
    m.levels = {SourceLevel{info, 1}};
    for (int k = 1; k < info.Levels(); ++k) {
        m.levels.push_back(SourceLevel{info.Plane(k, 0), info.overviewFactors[static_cast<std::size_t>(k - 1)]});
    }
    OGRSpatialReference srs;
    m.grid = MapGrid::WebMercator;
    if (!info.geoTransform || !wts::LayerSpatialRef(info, srs) || !PlaceOnMercator(m, srs)) PlaceOwn(m);
    SetZooms(m);
    FindSource(m, storePath, sourceDirs);
    Sample(m, store);
    // Three times the RMSE shows the spread of the errors; the few largest
    // ones are drawn at the end of the scale.
    const double maxAbsErr = Measured(info.measured, "max_abs_err"), rmse = Measured(info.measured, "rmse");
    m.differenceScale = rmse > 0 ? std::min(3 * rmse, maxAbsErr) : maxAbsErr;
    if (!(m.differenceScale > 0)) m.differenceScale = 1;
    return m;
}

// A store or layer key that is a place: digits only, not too many.
std::optional<std::size_t> Place(const std::string& key) {
    if (key.empty() || key.size() > 9 ||
        !std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(std::stoul(key));
}

}  // namespace

namespace {

std::vector<MapLayer> PlaceLayers(const std::string& path, const std::vector<std::string>& sourceDirs,
                                  StoreHandles& handles) {
    StoreHandles::Lease store = handles.Acquire();
    std::vector<MapLayer> placed;
    for (const wts::LayerInfo& info : (*store).Layers()) {
        placed.push_back(PlaceLayer(info, static_cast<int>(placed.size()), *store, path, sourceDirs));
    }
    return placed;
}

std::uint64_t FileId(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// What changes when anything writes the store: the sizes and change times
// of its file and its write-ahead log.
std::string FileStamp(const std::string& path) {
    std::string stamp;
    for (const std::string& file : {path, path + "-wal"}) {
        struct stat st {};
        if (stat(file.c_str(), &st) != 0) {
            stamp += "-;";
            continue;
        }
        stamp += std::to_string(st.st_size) + "," + std::to_string(st.st_mtim.tv_sec) + "." +
                 std::to_string(st.st_mtim.tv_nsec) + "," + std::to_string(st.st_ino) + ";";
    }
    return stamp;
}

}  // namespace

MapCatalog::MapCatalog(const std::vector<std::string>& stores, const std::vector<std::string>& sourceDirs)
    : sourceDirs_(sourceDirs) {
    wts::InitGdal();
    wts::CaptureCodecMessages();
    for (const std::string& path : stores) {
        MapStore s;
        s.index = static_cast<int>(stores_.size());
        s.path = path;
        s.name = fs::path(path).stem().string();
        s.handles = std::make_unique<StoreHandles>(path);
        s.fileStamp = FileStamp(path);
        s.fileId = FileId(path);
        s.layers = std::make_shared<const std::vector<MapLayer>>(PlaceLayers(path, sourceDirs_, *s.handles));
        stores_.push_back(std::move(s));
    }
}

MapStore* MapCatalog::FindStore(const std::string& key) {
    if (const auto place = Place(key)) return *place < stores_.size() ? &stores_[*place] : nullptr;
    MapStore* found = nullptr;
    for (MapStore& s : stores_) {
        if (s.name != key) continue;
        if (found) return nullptr;  // two stores of that name: only their places tell them apart
        found = &s;
    }
    return found;
}

const MapLayer* MapCatalog::FindLayer(const std::vector<MapLayer>& layers, const std::string& key) {
    if (const auto place = Place(key)) return *place < layers.size() ? &layers[*place] : nullptr;
    for (const MapLayer& l : layers) {
        if (l.info.name == key) return &l;
    }
    return nullptr;
}

std::pair<StoreLayers, std::uint64_t> MapCatalog::Layers(const MapStore& store) const {
    std::lock_guard<std::mutex> lock(layersMutex_);
    return {store.layers, store.generation};
}

bool MapCatalog::Refresh(MapStore& store) {
    std::lock_guard<std::mutex> refreshing(refreshMutex_);
    return RefreshHeld(store);
}

bool MapCatalog::RefreshHeld(MapStore& store) {
    const std::string stamp = FileStamp(store.path);
    const std::uint64_t id = FileId(store.path);
    if (id != store.fileId) store.handles->Reopen();
    store.fileId = id;
    std::vector<wts::LayerInfo> now;
    {
        StoreHandles::Lease handle = store.handles->Acquire();
        now = (*handle).Layers();
    }
    const StoreLayers before = Layers(store).first;
    const bool same = std::equal(
        now.begin(), now.end(), before->begin(), before->end(),
        [](const wts::LayerInfo& a, const MapLayer& b) { return a.id == b.info.id && a.rowCheck == b.info.rowCheck; });
    store.fileStamp = stamp;
    if (same) return false;
    auto placed = std::make_shared<const std::vector<MapLayer>>(PlaceLayers(store.path, sourceDirs_, *store.handles));
    std::lock_guard<std::mutex> lock(layersMutex_);
    store.layers = std::move(placed);
    ++store.generation;
    return true;
}

void MapCatalog::RefreshChanged() {
    // While another request reads a store again, this one goes on with the
    // layers as they are: a store being written is not read again by every
    // request at once.
    std::unique_lock<std::mutex> refreshing(refreshMutex_, std::try_to_lock);
    if (!refreshing) return;
    for (MapStore& s : stores_) {
        if (FileStamp(s.path) != s.fileStamp) RefreshHeld(s);
    }
}

std::string MapCatalog::Json() const {
    JsonWriter j;
    j.BeginObject();
    WriteColourScales(j);
    j.BeginArray("stores");
    for (const MapStore& s : stores_) {
        const StoreLayers layers = Layers(s).first;
        j.BeginObject();
        j.Field("index", s.index).Field("name", s.name).Field("file", fs::path(s.path).filename().string());
        j.BeginArray("layers");
        for (const MapLayer& m : *layers) {
            const wts::LayerInfo& l = m.info;
            j.BeginObject();
            j.Field("index", m.index).Field("name", l.name).Field("kind", wts::KindName(l.kind));
            j.Field("width", l.width).Field("height", l.height).Field("tile_size", l.tileSize);
            j.Field("mode", l.lossy ? "lossy" : "lossless");
            if (l.lossy) j.Field("rel_err", l.relErr);
            j.Field("description", l.description);
            j.Field("grid", m.grid == MapGrid::WebMercator ? "mercator" : "own");
            j.BeginArray("bounds");
            j.BeginArray().Value(m.bounds[0]).Value(m.bounds[1]).EndArray();
            j.BeginArray().Value(m.bounds[2]).Value(m.bounds[3]).EndArray();
            j.EndArray();
            j.Field("min_zoom", m.minZoom).Field("max_zoom", m.maxZoom).Field("zoom_offset", m.zoomOffset);
            j.Field("overlay_min_zoom", m.overlayMinZoom);
            if (l.kind == wts::LayerKind::Attribute) {
                // The first band's ramp, and every band's with its name.
                j.BeginArray("range").Value(m.ranges.front().low).Value(m.ranges.front().high).EndArray();
                j.BeginArray("full_range").Value(m.ranges.front().least).Value(m.ranges.front().greatest).EndArray();
                j.BeginArray("bands");
                for (int b = 0; b < l.StoredBands(); ++b) {
                    const RampRange& r = m.ranges[static_cast<std::size_t>(b)];
                    j.BeginObject().Field("band", b + 1).Field("description", l.BandDescription(b + 1));
                    j.BeginArray("range").Value(r.low).Value(r.high).EndArray();
                    j.BeginArray("full_range").Value(r.least).Value(r.greatest).EndArray();
                    j.BeginArray("stretch").Value(r.stretchLow).Value(r.stretchHigh).EndArray();
                    j.EndObject();
                }
                j.EndArray();
            }
            if (l.kind == wts::LayerKind::Semantic) {
                j.BeginArray("classes");
                for (const int c : m.classes) j.Value(c);
                j.EndArray();
                j.BeginObject("class_names");
                for (const auto& [c, name] : m.classNames) j.Field(std::to_string(c).c_str(), name);
                j.EndObject();
                j.BeginArray("palette");
                for (int c = 0; c < 256; ++c) {
                    const std::array<std::uint8_t, 4> colour = ClassColour(l, c);
                    j.BeginArray().Value(colour[0]).Value(colour[1]).Value(colour[2]).Value(colour[3]).EndArray();
                }
                j.EndArray();
            }
            j.Field("hillshade", l.kind == wts::LayerKind::Attribute);
            j.Field("difference", !m.sourcePath.empty());
            j.Field("difference_scale", m.differenceScale);
            std::string tiles = "/";
            tiles += std::to_string(s.index) + "/" + std::to_string(m.index) + "/{z}/{x}/{y}.png";
            j.Field("tiles", tiles);
            j.EndObject();
        }
        j.EndArray();
        j.EndObject();
    }
    j.EndArray();
    j.EndObject();
    return j.str() + "\n";
}

}  // namespace wavetile::cli
