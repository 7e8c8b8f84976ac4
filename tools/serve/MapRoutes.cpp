#include "MapRoutes.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "MapTiles.hpp"
#include "ToolError.hpp"

namespace wavetile::cli {

bool IsLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

namespace {

// A count written in decimal digits; a number too large for any tile
// saturates (and names no tile), anything that is not digits is nothing.
std::optional<std::int64_t> ParseCount(std::string_view s) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::int64_t v = 0;
    if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc()) return INT64_MAX;
    return v;
}

// A map coordinate: a finite decimal number of sensible size.
std::optional<double> ParseCoordinate(const std::string& s) {
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || std::fabs(v) > 1e9) {
        return std::nullopt;
    }
    return v;
}

std::vector<std::string> Segments(const std::string& path) {
    std::vector<std::string> out;
    std::size_t at = 1;
    while (at <= path.size()) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        out.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    return out;
}

// One of the places of the map tiles drawn at a time, held while it lives.
class DrawingPlace {
public:
    explicit DrawingPlace(std::counting_semaphore<MapRoutes::kMaxDrawing>& places) : places_(places) {
        places_.acquire();
    }
    DrawingPlace(const DrawingPlace&) = delete;
    DrawingPlace& operator=(const DrawingPlace&) = delete;
    ~DrawingPlace() { places_.release(); }

private:
    std::counting_semaphore<MapRoutes::kMaxDrawing>& places_;
};

}  // namespace

MapRoutes::MapRoutes(MapCatalog& catalog, StaticFiles leaflet, const std::string& bind, std::size_t cacheBytes,
                     std::size_t drawing)
    : catalog_(catalog),
      cache_(cacheBytes),
      drawing_(static_cast<std::ptrdiff_t>(std::clamp<std::size_t>(drawing, 1, kMaxDrawing))),
      leaflet_(std::move(leaflet)),
      bind_(bind),
      loopbackOnly_(IsLoopback(bind)) {}

void MapRoutes::Handle(const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    try {
        CheckHost(req);
        catalog_.RefreshChanged();
        Route(req, res);
    } catch (const RequestError& e) {
        Fail(res, e.status(), e.what());
    } catch (const wts::Error& e) {
        Fail(res, e.kind() == wts::ErrorKind::BadRequest ? 400 : 500, InToolWords(e).what());
    } catch (const std::bad_alloc&) {
        Fail(res, 503, "out of memory");
    } catch (const std::exception& e) {
        Fail(res, 500, e.what());
    }
}

void MapRoutes::Fail(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_content(message + "\n", "text/plain; charset=utf-8");
}

// Bound to this machine only, the server answers requests for this
// machine's names only: a page elsewhere that points its own name at
// 127.0.0.1 gets nothing.
void MapRoutes::CheckHost(const httplib::Request& req) const {
    if (!loopbackOnly_ || !req.has_header("Host")) return;
    std::string host = req.get_header_value("Host");
    std::string port = ":";
    port += std::to_string(port_);
    if (host.size() > port.size() && host.compare(host.size() - port.size(), port.size(), port) == 0) {
        host.resize(host.size() - port.size());
    }
    if (!IsLoopback(host) && host != bind_) throw RequestError(400, "not a host name of this server");
}

void MapRoutes::Route(const httplib::Request& req, httplib::Response& res) {
    const std::vector<std::string> parts = Segments(req.path);
    if (req.path == "/") {
        res.set_header("Cache-Control", "no-cache");
        res.set_header("Content-Security-Policy",
                       "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                       "script-src 'self' 'unsafe-inline'");
        res.set_content(MapPage(), "text/html; charset=utf-8");
    } else if (parts.size() >= 2 && parts[0] == "leaflet") {
        std::string name = parts[1];
        for (std::size_t i = 2; i < parts.size(); ++i) name += "/" + parts[i];
        const auto it = leaflet_.find(name);
        if (it == leaflet_.end()) throw RequestError(404, "no such file");
        res.set_header("Cache-Control", "max-age=86400");
        res.set_content(it->second.body, it->second.type.c_str());
    } else if (parts.size() == 2 && parts[0] == "api" && parts[1] == "stores") {
        res.set_header("Cache-Control", "no-cache");
        res.set_content(catalog_.Json(), "application/json");
    } else if (parts.size() == 4 && parts[0] == "api" && parts[1] == "value") {
        Value(req, res, parts[2], parts[3]);
    } else if (parts.size() == 5 && parts[4].size() > 4 && parts[4].ends_with(".png")) {
        Tile(req, res, parts);
    } else {
        throw RequestError(404, "no such page");
    }
}

MapStore& MapRoutes::FindStore(const std::string& storeKey) {
    MapStore* store = catalog_.FindStore(storeKey);
    if (!store) throw RequestError(404, "no such store");
    return *store;
}

template <class Answer>
void MapRoutes::WithLayer(MapStore& store, const std::string& layerKey, const Answer& answer) {
    for (bool again = false;; again = true) {
        const auto [layers, generation] = catalog_.Layers(store);
        const MapLayer* layer = MapCatalog::FindLayer(*layers, layerKey);
        if (!layer) throw RequestError(404, "no such layer");
        try {
            answer(*layer, generation);
            return;
        } catch (const wts::Error&) {
            // A layer replaced while it was read, or since the store's layers
            // were: read them again (unless another request just did) and
            // answer once more from the new ones.
            if (again) throw;
            catalog_.Refresh(store);
            if (catalog_.Layers(store).second == generation) throw;
        }
    }
}

void MapRoutes::Tile(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& parts) {
    const auto z = ParseCount(parts[2]), x = ParseCount(parts[3]);
    const auto y = ParseCount(std::string_view(parts[4]).substr(0, parts[4].size() - 4));
    if (!z || !x || !y)
        throw RequestError(400, "zoom, column and row of a map tile are counts: /STORE/LAYER/Z/X/Y.png");
    TileStyle style = TileStyle::Values;
    if (req.has_param("style")) {
        const auto named = TileStyleFromName(req.get_param_value("style"));
        if (!named) throw RequestError(400, "style is values, hillshade, errors or difference");
        style = *named;
    }
    RampEnds ends = RampEnds::Percentiles;
    if (req.has_param("range")) {
        const std::string range = req.get_param_value("range");
        if (range != "full" && range != "percentiles") throw RequestError(400, "range is percentiles or full");
        ends = range == "full" ? RampEnds::Full : RampEnds::Percentiles;
    }
    std::int64_t band = 1;
    if (req.has_param("band")) {
        const auto named = ParseCount(req.get_param_value("band"));
        if (!named || *named < 1) throw RequestError(400, "band is a band of the layer: 1, 2, ...");
        band = *named;
    }
    // rgb=R,G,B: three bands drawn as red, green and blue.
    std::optional<std::array<int, 3>> composite;
    if (req.has_param("rgb")) {
        const std::string rgb = req.get_param_value("rgb");
        std::array<int, 3> bands{};
        std::size_t at = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            const std::size_t end = k < 2 ? rgb.find(',', at) : rgb.size();
            const auto b =
                end == std::string::npos ? std::nullopt : ParseCount(std::string_view(rgb).substr(at, end - at));
            if (!b || *b < 1) throw RequestError(400, "rgb is three bands of the layer: rgb=4,3,2");
            bands[k] = static_cast<int>(std::min<std::int64_t>(*b, 1 << 20)) - 1;
            at = end + 1;
        }
        composite = bands;
    }
    MapStore& store = FindStore(parts[0]);
    WithLayer(store, parts[1], [&](const MapLayer& layer, std::uint64_t generation) {
        if (*z > 64) throw RequestError(404, "no map tile at zoom " + parts[2]);
        // A band beyond any layer's names none (CheckTile refuses it).
        const int bandIndex = static_cast<int>(std::min<std::int64_t>(band, 1 << 20)) - 1;
        const TileAddress tile{static_cast<int>(*z), *x, *y, bandIndex, composite};
        CheckTile(layer, style, tile);
        const std::string key =
            std::to_string(store.index) + "." + std::to_string(generation) + "/" + std::to_string(layer.index) + "/" +
            TileStyleName(style) + (ends == RampEnds::Full ? "-full/" : "/") + std::to_string(tile.band) +
            (composite ? "-rgb" + std::to_string((*composite)[0]) + "," + std::to_string((*composite)[1]) + "," +
                             std::to_string((*composite)[2])
                       : std::string()) +
            "/" + std::to_string(tile.z) + "/" + std::to_string(tile.x) + "/" + std::to_string(tile.y);
        TileCache::Picture png = cache_.Find(key);
        if (!png) {
            const DrawingPlace place(drawing_);
            StoreHandles::Lease handle = store.handles->Acquire();
            png = std::make_shared<const std::string>(DrawTile(*handle, layer, style, tile, ends));
            cache_.Put(key, png);
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_content(*png, "image/png");
    });
}

void MapRoutes::Value(const httplib::Request& req, httplib::Response& res, const std::string& storeKey,
                      const std::string& layerKey) {
    const auto lat = ParseCoordinate(req.get_param_value("lat")), lng = ParseCoordinate(req.get_param_value("lng"));
    if (!lat || !lng) throw RequestError(400, "lat and lng are finite numbers: /api/value/STORE/LAYER?lat=..&lng=..");
    MapStore& store = FindStore(storeKey);
    WithLayer(store, layerKey, [&](const MapLayer& layer, std::uint64_t) {
        StoreHandles::Lease handle = store.handles->Acquire();
        const std::string json = NodeJson(*handle, layer, *lat, *lng);
        res.set_header("Cache-Control", "no-store");
        res.set_content(json, "application/json");
    });
}

}  // namespace wavetile::cli
