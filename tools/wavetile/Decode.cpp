// wavetile decode: a layer (or a window of it) unpacked from a store into any
// GDAL raster format, with its georeferencing and no-data value.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>

#include "Commands.hpp"
#include "Interrupts.hpp"
#include "Progress.hpp"
#include "TestHooks.hpp"
#include "ToolError.hpp"
#include "wts/LayerReader.hpp"
#include "wts/TileCoder.hpp"

namespace wavetile::cli {

using Clock = std::chrono::steady_clock;

namespace {

// Whether both paths name one file (by device and inode, so that links count).
bool SameFile(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// The smallest and largest value of the window of `level` of `layer` (at full
// resolution) over all bands, no-data nodes left out: the source range of a
// --scale without one (the window is decoded once more).
std::array<double, 2> ValueRange(wts::TileStore& store, const wts::LayerInfo& layer, int level, const wts::Window& win,
                                 int threads) {
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    const bool floats = layer.kind == wts::LayerKind::Attribute;
    for (int band = 0; band < layer.StoredBands(); ++band) {
        wts::DecodeWindowInStrips(store, layer.Plane(level, band), win, threads,
                                  [&](int, int, std::vector<std::uint8_t>& nodes, std::int64_t) {
                                      const std::size_t count = nodes.size() / (floats ? 4 : 1);
                                      for (std::size_t i = 0; i < count; ++i) {
                                          float v = nodes[i];
                                          if (floats) std::memcpy(&v, &nodes[4 * i], 4);
                                          const bool noData =
                                              floats ? v == layer.noValue : layer.nodata && v == *layer.nodata;
                                          if (noData || std::isnan(v)) continue;
                                          lo = std::min<double>(lo, v);
                                          hi = std::max<double>(hi, v);
                                      }
                                      CheckInterrupted(store.path());
                                  });
    }
    if (lo > hi) return {0, 0};  // nothing but no-data
    return {lo, hi};
}

DecodeSummary DecodeStore(const DecodeOptions& o) {
    const auto start = Clock::now();
    if (SameFile(o.store, o.output.path)) {
        throw ToolError(o.output.path, "is the store being read; name another output", kExitUsage);
    }
    wts::InitGdal();
    wts::CaptureCodecMessages();
    TestHookPause("open");
    wts::TileStore store = wts::TileStore::Open(o.store, false, o.run.store);
    const wts::LayerInfo chosen =
        wts::ChooseLayer(store, o.layer.empty() ? std::nullopt : std::optional<std::string>(o.layer));
    if (o.level >= chosen.Levels()) {
        throw ToolError(o.store,
                        "--level " + std::to_string(o.level) + ": " + wts::LayerLabel(chosen.name) + " has " +
                            (chosen.Levels() == 1 ? std::string("no overview levels")
                                                  : "overview levels 1 to " + std::to_string(chosen.Levels() - 1)),
                        kExitUsage);
    }
    const wts::LayerInfo layer = chosen.Plane(o.level, 0);
    const wts::Window win = o.window.value_or(wts::Window::Of(layer));
    if (!win.Inside(layer)) {
        throw ToolError(o.store,
                        "--window " + std::to_string(win.xoff) + " " + std::to_string(win.yoff) + " " +
                            std::to_string(win.width) + " " + std::to_string(win.height) + " is not inside " +
                            wts::LayerLabel(layer.name) + " (" + std::to_string(layer.width) + " x " +
                            std::to_string(layer.height) + ")",
                        kExitUsage);
    }
    OutputTarget output = o.output;
    if (output.scale && !output.scale->from)
        output.scale->from = ValueRange(store, chosen, o.level, win, o.run.threads);
    RasterSink sink(output, layer, win.xoff, win.yoff, win.width, win.height);
    Progress progress(
        o.run.progress, "decode", win.Tiles(layer) * layer.StoredBands(),
        static_cast<std::int64_t>(win.width) * win.height * wts::BytesPerNode(layer.kind) * layer.StoredBands());
    DecodeSummary summary;
    summary.store = o.store;
    summary.output = o.output.path;
    summary.layer = layer.name;
    summary.level = o.level;
    summary.window = win;
    CheckInterrupted(o.store);
    for (int band = 0; band < layer.StoredBands(); ++band) {
        wts::DecodeWindowInStrips(store, chosen.Plane(o.level, band), win, o.run.threads,
                                  [&](int y, int rows, std::vector<std::uint8_t>& nodes, std::int64_t tiles) {
                                      sink.WriteRows(band, y, rows, nodes);
                                      for (std::int64_t i = 0; i < tiles; ++i) TestHookAfterTile(++summary.tiles);
                                      const auto bytes = static_cast<std::int64_t>(nodes.size());
                                      summary.rawBytes += bytes;
                                      progress.Advance(tiles, bytes);
                                      CheckInterrupted(o.store);
                                  });
    }
    progress.Finish();
    sink.Commit();
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summary;
}

}  // namespace

// Turns a failed allocation anywhere in the run into the tool's own error, naming the store.
DecodeSummary Decode(const DecodeOptions& o) {
    try {
        return DecodeStore(o);
    } catch (const std::bad_alloc&) {
        throw ToolError(o.store, "out of memory");
    }
}

}  // namespace wavetile::cli
