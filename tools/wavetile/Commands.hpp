#pragma once
// The wavetile commands as library functions: each takes its options,
// does its work and returns a summary; printing is left to the caller
// (Report.hpp). Failures are thrown as ToolError, or as the store library's
// wts::Error (reported in the tool's words, InToolWords).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "RasterIO.hpp"
#include "ToolError.hpp"
#include "wts/EncodeSettings.hpp"
#include "wts/ErrorMeasures.hpp"
#include "wts/LayerModel.hpp"
#include "wts/LayerReader.hpp"
#include "wts/LayerWriter.hpp"
#include "wts/Overviews.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::cli {

struct RunOptions {
    int threads = 0;          // 0: every core
    bool progress = false;    // draw the progress bar (a terminal and not quiet)
    wts::StoreOptions store;  // how long to wait for a store another program writes
};

// ---- encode
struct EncodeOptions {
    std::string input, store;
    wts::EncodeSettings settings;  // the layer choice, overview levels and resampling
    bool overwrite = false;        // replace layers of the same name
    RunOptions run;
};
// The encode command's options as the store library's messages name them.
const wts::SettingNames& EncodeSettingNames();
struct EncodeSummary {
    std::string input, store;
    int threads = 1;
    std::vector<wts::LayerSummary> layers;
    double seconds = 0;
};
EncodeSummary Encode(const EncodeOptions& options);

// ---- decode
struct DecodeOptions {
    std::string store;
    OutputTarget output;
    std::string layer;  // empty: the store's only layer
    int level = 0;      // 0: full resolution, N: overview level N
    std::optional<wts::Window> window;
    RunOptions run;
};
struct DecodeSummary {
    std::string store, output, layer;
    int level = 0;
    wts::Window window;
    std::int64_t tiles = 0, rawBytes = 0;
    double seconds = 0;
};
DecodeSummary Decode(const DecodeOptions& options);

// ---- info
struct StoreInfo {
    std::string store;
    std::int64_t fileBytes = 0;
    std::vector<std::pair<wts::LayerInfo, wts::LayerStats>> layers;
};
StoreInfo Info(const std::string& store, const wts::StoreOptions& options = {});

// ---- compare
struct CompareOptions {
    std::string a, b;
    std::string png;  // picture: original, decoded, error heat map
};
struct CompareResult {
    std::string a, b;
    int width = 0, height = 0, bands = 0;
    int bandsA = 0, bandsB = 0;
    bool bytes = false;                       // both are 8-bit: PSNR applies
    wts::ErrorStats error;                    // over the compared bands
    std::vector<wts::ErrorStats> bandErrors;  // of each compared band, from band 1
    double heatScale = 0;                     // the absolute error drawn white in the picture
};
CompareResult Compare(const CompareOptions& options);
// Writes the side-by-side picture for two open rasters; returns the error
// drawn white. Used by Compare.
double WriteComparisonPicture(const std::string& a, const std::string& b, const std::string& png);

// ---- demo
struct DemoOptions {
    std::vector<std::string> inputs;  // rasters or folders; empty: sample rasters from Debian packages
    std::string outputDir = "demo-output";
    std::string cacheDir;  // empty: $XDG_CACHE_HOME/wavetile or ~/.cache/wavetile
    double relErr = 0.01;
    int tileSize = 256;
    RunOptions run;
    bool quiet = false;
    std::string program = "wavetile";  // how the tool was started, for the command the demo prints last
};
int Demo(const DemoOptions& options);

}  // namespace wavetile::cli
