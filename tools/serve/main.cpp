// wavetile-serve, the map server, run as `wavetile serve`: its command line.
// Messages go to standard error as one line "wavetile: FILE: reason"; the
// exit status is 0 after a stop by SIGINT or SIGTERM, 1 when it cannot
// serve, 2 for bad usage.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "PageFiles.hpp"
#include "Serve.hpp"
#include "ToolError.hpp"

namespace {

using namespace wavetile::cli;

int RunServer(int argc, char** argv) {
    CLI::App app{"Show the layers of stores on a web map in the browser"};
    app.name("wavetile serve");
    ServeOptions serve;
    app.add_option("STORES", serve.stores, "Tile stores to show")->required();
    app.add_option("--port", serve.port, "TCP port (default 8000; 0 takes any free port and prints it)")
        ->check(CLI::Range(0, 65535));
    app.add_option("--bind", serve.bind,
                   "Address to listen on (default 127.0.0.1: this machine only; 0.0.0.0 opens it to the network)");
    app.add_option("--source-dir", serve.sourceDirs,
                   "Folder to look for the layers' source rasters in, besides the store's own (repeatable)");
    app.add_option("--cache", serve.cacheMegabytes, "Megabytes of drawn map tiles to keep (default 64)")
        ->check(CLI::Range(1, 65536));
    app.add_option(
        "--leaflet", serve.leafletDir,
        std::string("Folder holding Leaflet's leaflet.js and leaflet.css (default ") + DefaultLeafletDir() + ")");
    app.add_flag("-v,--verbose", serve.verbose, "One line per request on standard error");
    app.add_flag("-q,--quiet", serve.quiet, "Do not print the address");
    app.footer(std::string(
                   "Open the printed address in a browser: a map of every layer of the stores, a layer switcher, the\n"
                   "layer's extent, a scale bar and a legend. Layers with a CRS are shown in Web Mercator, layers\n"
                   "without one in their own grid of nodes. Attribute layers are drawn with a colour ramp (and a\n"
                   "hillshade on request), gray and RGBA layers as they are, class layers with their palette, no-data\n"
                   "transparent. Overlays: the error measured per tile at encode time as a heat map, and the decoded\n"
                   "nodes minus the source raster's where the source (by its file name, beside the store or in a\n"
                   "--source-dir) is still readable. A click shows the node's value, its tile, record kind and error.\n"
                   "The server reads only the stores named here and writes nothing; Ctrl-C stops it.\n\n"
                   "Examples:\n"
                   "  wavetile serve demo-output/demo.wts\n"
                   "  wavetile serve dem.wts ortho.wts --port 8080 --source-dir ~/rasters\n"
                   "  wavetile serve store.wts --port 0 -v") +
               kExitCodes);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "wavetile: %s (see 'wavetile serve --help')\n", e.what());
        return kExitUsage;
    }
    try {
        return Serve(serve);
    } catch (...) {
        return ReportCaughtFailure();
    }
}

}  // namespace

int main(int argc, char** argv) { return RunServer(argc, argv); }
