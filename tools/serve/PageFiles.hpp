#pragma once
// What the map server gives besides map tiles and JSON: its map page
// (MapPage.html, compiled into the program) and Leaflet's files, read from
// Leaflet's installed copy, so that the page fetches nothing from elsewhere.
#include <map>
#include <string>

namespace wavetile::cli {

// The map page.
const char* MapPage();

struct StaticFile {
    std::string type, body;
};
// Leaflet's files by their name under its folder (leaflet.js, leaflet.css,
// images/NAME.png).
using StaticFiles = std::map<std::string, StaticFile>;

// The folder of Leaflet's files the build was configured with.
const char* DefaultLeafletDir();
// Leaflet's script, style sheet and pictures in `dir`, read once: requests
// choose among them by name, and nothing else of the folder is ever served.
// A ToolError when leaflet.js or leaflet.css is missing or unreadable.
StaticFiles LoadLeaflet(const std::string& dir);

}  // namespace wavetile::cli
