#pragma once
// The map server's answers to HTTP requests: the page and Leaflet's files,
// the stores' layers as JSON (/api/stores), the value of a node
// (/api/value/STORE/LAYER?lat=..&lng=..) and map tiles
// (/STORE/LAYER/Z/X/Y.png?style=..&range=..&band=..&rgb=R,G,B), drawn once and then kept in a bounded
// cache. A bad request gets 400 or 404 with a line of text; nothing a
// request says becomes a path.
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "MapLayers.hpp"
#include "PageFiles.hpp"
#include "TileCache.hpp"

namespace wavetile::cli {

class MapRoutes {
public:
    // At most this many map tiles are drawn at a time, whatever the threads.
    static constexpr std::size_t kMaxDrawing = 32;

    // `bind` is the address the server listens on; `cacheBytes` the budget
    // of drawn map tiles; `drawing` (1 .. kMaxDrawing) how many map tiles
    // are drawn at a time, each decoding a bounded window of nodes.
    MapRoutes(MapCatalog& catalog, StaticFiles leaflet, const std::string& bind, std::size_t cacheBytes,
              std::size_t drawing);

    // The port the server listens on, for the check of the Host header.
    void SetPort(int port) { port_ = port; }

    // Answers one GET request; never throws.
    void Handle(const httplib::Request& req, httplib::Response& res);
    // A failed request: `status` and the message as plain text, not cached.
    static void Fail(httplib::Response& res, int status, const std::string& message);

private:
    void CheckHost(const httplib::Request& req) const;
    void Route(const httplib::Request& req, httplib::Response& res);
    MapStore& FindStore(const std::string& storeKey);
    // Calls answer(layer, generation) with the store's layer of that key;
    // once more with the store read again when the store changed under it.
    template <class Answer>
    void WithLayer(MapStore& store, const std::string& layerKey, const Answer& answer);
    void Tile(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& parts);
    void Value(const httplib::Request& req, httplib::Response& res, const std::string& storeKey,
               const std::string& layerKey);

    MapCatalog& catalog_;
    TileCache cache_;
    std::counting_semaphore<kMaxDrawing> drawing_;
    const StaticFiles leaflet_;
    const std::string bind_;
    const bool loopbackOnly_;
    int port_ = 0;
};

// Whether `host` names this machine only (localhost, 127.x.x.x, ::1).
bool IsLoopback(const std::string& host);

}  // namespace wavetile::cli
