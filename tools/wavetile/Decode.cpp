// wavetile decode: a layer (or a window of it) unpacked from a store into any
// GDAL raster format, with its georeferencing and no-data value.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "Commands.hpp"
#include "Progress.hpp"
#include "wts/TileCoder.hpp"
#include "ToolError.hpp"

namespace wavetile::cli {

using Clock = std::chrono::steady_clock;

namespace {

wts::LayerInfo ChooseLayer(wts::TileStore& store, const std::string& name) {
    if (!name.empty()) {
        auto l = store.FindLayer(name);
        if (!l) throw ToolError(store.path(), "no " + wts::LayerLabel(name));
        return *l;
    }
    auto layers = store.Layers();
    if (layers.empty()) throw ToolError(store.path(), "the store holds no layers");
    if (layers.size() > 1) {
        std::string names;
        for (const auto& l : layers) names += (names.empty() ? "" : ", ") + l.name;
        throw ToolError(store.path(), "the store holds " + std::to_string(layers.size()) +
                                          " layers; name one with --layer (" + names + ")");
    }
    return layers.front();
}

}  // namespace

DecodeSummary Decode(const DecodeOptions& o) {
    const auto start = Clock::now();
    wts::InitGdal();
    wts::CaptureCodecMessages();
    wts::TileStore store = wts::TileStore::Open(o.store, false);
    const wts::LayerInfo layer = ChooseLayer(store, o.layer);
    Window win{0, 0, layer.width, layer.height};
    if (o.window) {
        win = *o.window;
        if (win.xoff < 0 || win.yoff < 0 || win.width < 1 || win.height < 1 ||
            static_cast<std::int64_t>(win.xoff) + win.width > layer.width ||
            static_cast<std::int64_t>(win.yoff) + win.height > layer.height) {
            throw ToolError(o.store, "--window " + std::to_string(win.xoff) + " " + std::to_string(win.yoff) + " " +
                                         std::to_string(win.width) + " " + std::to_string(win.height) +
                                         " is not inside " + wts::LayerLabel(layer.name) + " (" +
                                         std::to_string(layer.width) + " x " + std::to_string(layer.height) + ")",
                             kExitUsage);
        }
    }
    const int threads = wts::ResolveThreads(o.run.threads);
    const int ts = layer.tileSize, bpn = wts::BytesPerNode(layer.kind);
    const int row0 = win.yoff / ts, row1 = (win.yoff + win.height - 1) / ts;
    const int col0 = win.xoff / ts, col1 = (win.xoff + win.width - 1) / ts;
    const int cols = col1 - col0 + 1;

    RasterSink sink(o.output, layer, win.xoff, win.yoff, win.width, win.height);
    std::vector<std::unique_ptr<wts::TileCoder>> coders;
    for (int t = 0; t < threads; ++t) coders.push_back(std::make_unique<wts::TileCoder>(layer));
    const std::int64_t totalTiles = static_cast<std::int64_t>(row1 - row0 + 1) * cols;
    Progress progress(o.run.progress, "decode", totalTiles,
                      static_cast<std::int64_t>(win.width) * win.height * bpn);
    DecodeSummary summary;
    summary.store = o.store;
    summary.output = o.output.path;
    summary.layer = layer.name;
    summary.window = win;
    const int batchRows = wts::TileRowsPerBatch(layer, threads, cols);
    std::vector<std::uint8_t> strip;
    for (int r = row0; r <= row1; r += batchRows) {
        CheckInterrupted(o.store);
        const int rEnd = std::min(row1, r + batchRows - 1);
        std::vector<wts::StoredTile> tiles;
        store.ForEachTile(layer.id, r, rEnd, col0, col1, [&](wts::StoredTile&& t) { tiles.push_back(std::move(t)); });
        if (const auto missing = wts::FirstMissingTile(tiles, r, rEnd, col0, col1)) {
            throw ToolError(o.store, wts::LayerLabel(layer.name) + " " + wts::TileLabel(missing->first, missing->second) +
                                         ": missing from the store");
        }
        const std::size_t count = tiles.size();
        // Window rows covered by this batch.
        const int y0 = std::max(win.yoff, r * ts), y1 = std::min(win.yoff + win.height, (rEnd + 1) * ts);
        const std::size_t stripRow = static_cast<std::size_t>(win.width) * static_cast<std::size_t>(bpn);
        strip.assign(stripRow * static_cast<std::size_t>(y1 - y0), 0);
        std::vector<std::vector<std::uint8_t>> decoded(static_cast<std::size_t>(threads));
        try {
            wts::RunParallel(threads, count, [&](int worker, std::size_t i) {
                const wts::StoredTile& t = tiles[i];
                const int w = layer.TileWidth(t.column), h = layer.TileHeight(t.row);
                auto& buf = decoded[static_cast<std::size_t>(worker)];
                coders[static_cast<std::size_t>(worker)]->Unpack(t, w, h, buf);
                wts::CopyTileIntoRectangle(layer, t.row, t.column, buf.data(), win.xoff, y0, win.width, y1 - y0,
                                      strip.data());
            });
        } catch (const wts::TileError& e) {
            throw ToolError(o.store, e.what());
        }
        sink.WriteRows(y0 - win.yoff, y1 - y0, strip);
        std::int64_t bytes = static_cast<std::int64_t>(strip.size());
        for (std::size_t i = 0; i < count; ++i) TestHookAfterTile(++summary.tiles);
        summary.rawBytes += bytes;
        progress.Advance(static_cast<std::int64_t>(count), bytes);
    }
    progress.Finish();
    CheckInterrupted(o.store);
    sink.Commit();
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summary;
}

}  // namespace wavetile::cli
