// wavetile serve: the layers of stores on a web map. An HTTP server
// (cpp-httplib) gives the map page (Leaflet, from its installed copy), map
// tiles drawn on demand, the stores' layers as JSON and the value of a node.
// Safe by default: it listens on 127.0.0.1, reads only the stores named on
// the command line (a request names them by place or name, never by path),
// writes nothing, keeps its caches and requests bounded and answers a bad
// request with 400 or 404.
#include <httplib.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "Commands.hpp"
#include "MapLayers.hpp"
#include "MapTiles.hpp"
#include "TileCache.hpp"
#include "ToolError.hpp"

namespace wavetile::resources {
// The page reaches the answer as a C string, so its text ends at the first zero byte.
extern const char* const kMapPage;
}  // namespace wavetile::resources

namespace wavetile::cli {

namespace fs = std::filesystem;

// The folder is fixed when the tool is built; Serve falls back on it when the options name none.
const char* DefaultLeafletDir() { return WAVETILE_LEAFLET_DIR; }

namespace {

// Threads that answer requests; each one decodes at most one map tile at a time.
constexpr std::size_t kRequestThreads = 8;

// A content type and the complete bytes, held in memory for as long as the server runs.
struct StaticFile {
    std::string type, body;
};

// A file that does not open leaves `in` failed and throws. An empty one sets the fail bit of `s`
// instead, so it comes back as an empty string.
std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (!in) throw ToolError(path.string(), "cannot read it");
    return s.str();
}

// Leaflet's script, style sheet and pictures, read once: requests choose among
// them by name, and nothing else of the folder is ever served.
std::map<std::string, StaticFile> LoadLeaflet(const std::string& dir) {
    std::error_code ec;
    // Checked before anything is read, so that a wrong folder gives advice on --leaflet instead of
    // a bare read failure.
    for (const char* needed : {"leaflet.js", "leaflet.css"}) {
        if (!fs::is_regular_file(fs::path(dir) / needed, ec)) {
            throw ToolError(dir, std::string("no Leaflet here (") + needed +
                                     " is missing): install Debian's libjs-leaflet, or name the folder that holds "
                                     "leaflet.js with --leaflet");
        }
    }
    std::map<std::string, StaticFile> files;
    files["leaflet.js"] = {"text/javascript; charset=utf-8", ReadFile(fs::path(dir) / "leaflet.js")};
    files["leaflet.css"] = {"text/css; charset=utf-8", ReadFile(fs::path(dir) / "leaflet.css")};
    // Given an error code, the iterator of a missing images folder is simply at its end: the
    // pictures are optional, the two files above are not.
    for (const auto& entry : fs::directory_iterator(fs::path(dir) / "images", ec)) {
        if (entry.is_regular_file() && entry.path().extension() == ".png") {
            files["images/" + entry.path().filename().string()] = {"image/png", ReadFile(entry.path())};
        }
    }
    return files;
}

// A count written in decimal digits; a number too large for any tile
// saturates (and names no tile), anything that is not digits is nothing.
std::optional<std::int64_t> ParseCount(std::string_view s) {
    // This also turns away a minus sign, which from_chars would take: "-1" is nothing, while "007"
    // is 7.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::int64_t v = 0;
    // With only digits left, overflow is the one possible error: twenty nines give INT64_MAX,
    // which Tile then refuses as a zoom above 64.
    if (std::from_chars(s.data(), s.data() + s.size(), v).ec != std::errc()) return INT64_MAX;
    return v;
}

// A map coordinate: a finite decimal number of sensible size.
std::optional<double> ParseCoordinate(const std::string& s) {
    double v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character it cannot use and accepts "inf" and "nan", hence the
    // tests of the end and of finiteness: "12.5x" and "nan" give nothing, "1e3" gives 1000.
    if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v) || std::fabs(v) > 1e9) {
        return std::nullopt;
    }
    return v;
}

// Splits a path at its slashes, skipping the first character, which is taken to be one.
// "/a/b/3/4/5.png" gives five parts, "/" gives one empty part, and a slash at the end adds an
// empty part, so "/api/stores/" has three and is not the stores request.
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

// Used both for the address to bind and for Host headers; the latter write an IPv6 address in
// brackets, so both forms of ::1 are listed.
bool IsLoopback(const std::string& host) {
    return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

class MapServer {
public:
    MapServer(const ServeOptions& o, MapCatalog& catalog, std::map<std::string, StaticFile> leaflet)
        : catalog_(catalog),
          cache_(static_cast<std::size_t>(o.cacheMegabytes) << 20),
          leaflet_(std::move(leaflet)),
          bind_(o.bind),
          loopbackOnly_(IsLoopback(o.bind)),
          catalogJson_(catalog.Json()) {}

    // To be called once the port is known and before the listener thread starts: port_ is a plain
    // int that the request threads read without a lock.
    void SetPort(int port) { port_ = port; }

    // Turns whatever Route throws into an answer. The two headers are set before the try, so
    // failures carry them too, and std::exception is caught last because the handlers above it are
    // for more specific types.
    void Handle(const httplib::Request& req, httplib::Response& res) {
        res.set_header("X-Content-Type-Options", "nosniff");
        res.set_header("Referrer-Policy", "no-referrer");
        try {
            CheckHost(req);
            Route(req, res);
        } catch (const RequestError& e) {
            Fail(res, e.status(), e.what());
        } catch (const wts::Error& e) {
            // Only a bad request is the client's fault; the other kinds of store failure, such as
            // damaged data, answer 500.
            Fail(res, e.kind() == wts::ErrorKind::BadRequest ? 400 : 500, InToolWords(e).what());
        } catch (const std::bad_alloc&) {
            Fail(res, 503, "out of memory");
        } catch (const std::exception& e) {
            Fail(res, 500, e.what());
        }
    }

    // Static, so that the server's exception handler can use it without a MapServer. With no-store
    // a browser does not keep a failure that may be gone at the next try.
    static void Fail(httplib::Response& res, int status, const std::string& message) {
        res.status = status;
        res.set_header("Cache-Control", "no-store");
        res.set_content(message + "\n", "text/plain; charset=utf-8");
    }

private:
    // Bound to this machine only, the server answers requests for this
    // machine's names only: a page elsewhere that points its own name at
    // 127.0.0.1 gets nothing.
    void CheckHost(const httplib::Request& req) const {
        // A request without a Host header, which HTTP/1.0 permits, passes.
        if (!loopbackOnly_ || !req.has_header("Host")) return;
        std::string host = req.get_header_value("Host");
        std::string port = ":";
        port += std::to_string(port_);
        // Only this server's own port is cut off: at port 8080 "localhost:8080" becomes
        // "localhost", while "localhost:9090" stays whole and is refused. The size test keeps a
        // bare ":8080" from becoming an empty name.
        if (host.size() > port.size() && host.compare(host.size() - port.size(), port.size(), port) == 0) {
            host.resize(host.size() - port.size());
        }
        if (!IsLoopback(host) && host != bind_) throw RequestError(400, "not a host name of this server");
    }

    // Chooses by the number of parts and their first words. The leaflet branch stands before the
    // tile branch, so a path that starts with leaflet is looked up among the loaded files however
    // many parts it has.
    void Route(const httplib::Request& req, httplib::Response& res) {
        const std::vector<std::string> parts = Segments(req.path);
        if (req.path == "/") {
            res.set_header("Cache-Control", "no-cache");
            res.set_header("Content-Security-Policy",
                           "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
                           "script-src 'self' 'unsafe-inline'");
            res.set_content(resources::kMapPage, "text/html; charset=utf-8");
        } else if (parts.size() >= 2 && parts[0] == "leaflet") {
            std::string name = parts[1];
            // Rebuilds the key LoadLeaflet stored, e.g. "images/layers.png". It is compared with
            // map keys and never opened as a path.
            for (std::size_t i = 2; i < parts.size(); ++i) name += "/" + parts[i];
            const auto it = leaflet_.find(name);
            if (it == leaflet_.end()) throw RequestError(404, "no such file");
            res.set_header("Cache-Control", "max-age=86400");
            res.set_content(it->second.body, it->second.type.c_str());
        } else if (parts.size() == 2 && parts[0] == "api" && parts[1] == "stores") {
            res.set_header("Cache-Control", "no-cache");
            res.set_content(catalogJson_, "application/json");
        } else if (parts.size() == 4 && parts[0] == "api" && parts[1] == "value") {
            Value(req, res, parts[2], parts[3]);
        } else if (parts.size() == 5 && parts[4].size() > 4 && parts[4].ends_with(".png")) {
            Tile(req, res, parts);
        } else {
            throw RequestError(404, "no such page");
        }
    }

    // Throws 404 rather than return a null pointer, so callers use both results unchecked.
    std::pair<MapStore*, const MapLayer*> Find(const std::string& storeKey, const std::string& layerKey) {
        MapStore* store = catalog_.FindStore(storeKey);
        if (!store) throw RequestError(404, "no such store");
        const MapLayer* layer = MapCatalog::FindLayer(*store, layerKey);
        if (!layer) throw RequestError(404, "no such layer");
        return {store, layer};
    }

    void Tile(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& parts) {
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
        const auto [store, layer] = Find(parts[0], parts[1]);
        if (*z > 64) throw RequestError(404, "no map tile at zoom " + parts[2]);
        const TileAddress tile{static_cast<int>(*z), *x, *y};
        CheckTile(*layer, style, tile);
        const std::string key = std::to_string(store->index) + "/" + std::to_string(layer->index) + "/" +
                                TileStyleName(style) + "/" + std::to_string(tile.z) + "/" + std::to_string(tile.x) +
                                "/" + std::to_string(tile.y);
        TileCache::Picture png = cache_.Find(key);
        if (!png) {
            StoreHandles::Lease handle = store->handles->Acquire();
            png = std::make_shared<const std::string>(DrawTile(*handle, *layer, style, tile));
            cache_.Put(key, png);
        }
        res.set_header("Cache-Control", "no-cache");
        res.set_content(*png, "image/png");
    }

    void Value(const httplib::Request& req, httplib::Response& res, const std::string& storeKey,
               const std::string& layerKey) {
        const auto lat = ParseCoordinate(req.get_param_value("lat")), lng = ParseCoordinate(req.get_param_value("lng"));
        if (!lat || !lng)
            throw RequestError(400, "lat and lng are finite numbers: /api/value/STORE/LAYER?lat=..&lng=..");
        const auto [store, layer] = Find(storeKey, layerKey);
        StoreHandles::Lease handle = store->handles->Acquire();
        res.set_header("Cache-Control", "no-store");
        res.set_content(NodeJson(*handle, *layer, *lat, *lng), "application/json");
    }

    MapCatalog& catalog_;
    TileCache cache_;
    const std::map<std::string, StaticFile> leaflet_;
    const std::string bind_;
    const bool loopbackOnly_;
    const std::string catalogJson_;
    int port_ = 0;
};

std::string UrlHost(const std::string& bind) { return bind.find(':') != std::string::npos ? "[" + bind + "]" : bind; }

}  // namespace

int Serve(const ServeOptions& o) {
    // SIGINT and SIGTERM wait for the main thread's sigwait below; every
    // thread started from here on inherits the mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-answer is a failed write, not the end of the server

    std::map<std::string, StaticFile> leaflet = LoadLeaflet(o.leafletDir.empty() ? DefaultLeafletDir() : o.leafletDir);
    MapCatalog catalog(o.stores, o.sourceDirs);
    MapServer map(o, catalog, std::move(leaflet));
    (void)EmptyTile();  // made once, before the threads

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
    server.set_payload_max_length(4096);
    server.set_read_timeout(5);
    server.set_write_timeout(5);
    server.set_keep_alive_timeout(2);
    server.set_keep_alive_max_count(1000);
    server.Get(".*", [&map](const httplib::Request& req, httplib::Response& res) { map.Handle(req, res); });
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        MapServer::Fail(res, 500, "internal error");
    });
    if (o.verbose) {
        server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
            std::string path = req.path.substr(0, 200);  // as a request wrote it: no control characters on the terminal
            for (char& c : path) {
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
            }
            std::fprintf(stderr, "wavetile serve: %s %s %d\n", req.method.c_str(), path.c_str(), res.status);
        });
    }
    int port = o.port;
    errno = 0;
    const bool bound = port == 0 ? (port = server.bind_to_any_port(o.bind)) > 0 : server.bind_to_port(o.bind, port);
    if (!bound) {
        throw ToolError(
            UrlHost(o.bind) + ":" + std::to_string(o.port),
            std::string("cannot listen there (") + (errno ? std::strerror(errno) : "address refused") + ")");
    }
    map.SetPort(port);
    std::size_t layers = 0;
    for (const MapStore& s : catalog.stores()) layers += s.layers.size();
    if (!o.quiet) {
        std::printf("wavetile serve: http://%s:%d/ shows %zu layer%s of %zu store%s (Ctrl-C stops)\n",
                    UrlHost(o.bind).c_str(), port, layers, layers == 1 ? "" : "s", catalog.stores().size(),
                    catalog.stores().size() == 1 ? "" : "s");
        std::fflush(stdout);
    }

    std::atomic<bool> stopping{false}, failed{false};
    std::thread listener([&] {
        if (!server.listen_after_bind() && !stopping.load()) failed.store(true);
        if (!stopping.load()) kill(getpid(), SIGTERM);  // wakes the sigwait below
    });
    int signal = 0;
    sigwait(&stopSignals, &signal);
    stopping.store(true);
    server.stop();
    listener.join();
    if (failed.load()) throw ToolError(UrlHost(o.bind) + ":" + std::to_string(port), "the server stopped listening");
    return kExitOk;
}

}  // namespace wavetile::cli
