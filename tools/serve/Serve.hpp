#pragma once
// The map server (the program wavetile-serve, run as `wavetile serve`): the
// layers of stores on a web map. An HTTP server (cpp-httplib) gives the map
// page (PageFiles.hpp), map tiles drawn on demand, the stores' layers as JSON
// and the value of a node (MapRoutes.hpp), read from the stores
// (MapLayers.hpp, MapTiles.hpp, TileCache.hpp).
// Safe by default: it listens on 127.0.0.1, reads only the stores named on
// the command line (a request names them by place or name, never by path),
// writes nothing, keeps its caches and requests bounded and answers a bad
// request with 400 or 404.
#include <string>
#include <vector>

namespace wavetile::cli {

struct ServeOptions {
    std::vector<std::string> stores;
    int port = 8000;  // 0: any free port (the one taken is printed)
    std::string bind = "127.0.0.1";
    std::vector<std::string> sourceDirs;  // where layers' source rasters may be, besides beside their store
    int cacheMegabytes = 64;              // rendered map tiles kept
    std::string leafletDir;               // empty: DefaultLeafletDir()
    bool verbose = false;                 // one line per request on standard error
    bool quiet = false;                   // not even the address
};
// Serves the map until SIGINT or SIGTERM, then returns kExitOk. Failures are
// thrown as ToolError or wts::Error.
int Serve(const ServeOptions& options);

}  // namespace wavetile::cli
