#include "PageFiles.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ToolError.hpp"

namespace wavetile::resources {
extern const char* const kMapPage;
}  // namespace wavetile::resources

namespace wavetile::cli {

namespace fs = std::filesystem;

const char* MapPage() { return resources::kMapPage; }

const char* DefaultLeafletDir() { return WAVETILE_LEAFLET_DIR; }

namespace {

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    if (!in) throw ToolError(path.string(), "cannot read it");
    return s.str();
}

}  // namespace

StaticFiles LoadLeaflet(const std::string& dir) {
    std::error_code ec;
    for (const char* needed : {"leaflet.js", "leaflet.css"}) {
        if (!fs::is_regular_file(fs::path(dir) / needed, ec)) {
            throw ToolError(dir, std::string("no Leaflet here (") + needed +
                                     " is missing): install Debian's libjs-leaflet, or name the folder that holds "
                                     "leaflet.js with --leaflet");
        }
    }
    StaticFiles files;
    files["leaflet.js"] = {"text/javascript; charset=utf-8", ReadFile(fs::path(dir) / "leaflet.js")};
    files["leaflet.css"] = {"text/css; charset=utf-8", ReadFile(fs::path(dir) / "leaflet.css")};
    for (const auto& entry : fs::directory_iterator(fs::path(dir) / "images", ec)) {
        if (entry.is_regular_file() && entry.path().extension() == ".png") {
            files["images/" + entry.path().filename().string()] = {"image/png", ReadFile(entry.path())};
        }
    }
    return files;
}

}  // namespace wavetile::cli
