#include "LayerReader.hpp"

#include <algorithm>
#include <memory>

#include "Error.hpp"
#include "TileCoder.hpp"

namespace wavetile::wts {

void CheckStoredBands(TileStore& store, const LayerInfo& layer) {
    if (store.version() == 1) return;
    LayerInfo probe = layer.Plane(0, layer.StoredBands() - 1);
    const auto refuse = [&](const std::string& why) {
        throw Error(store.path(), LayerLabel(layer.name) + ": damaged layer entry (" + why + ")", ErrorKind::BadData);
    };
    // A damaged record is a stored one: it fails where it is read, and the
    // other tiles still read.
    const auto stored = [&] {
        try {
            return store.ReadTile(probe, 0, 0).has_value();
        } catch (const Error& e) {
            if (e.kind() == ErrorKind::BadData) return true;
            throw;
        }
    };
    const std::string listed =
        "it lists " + std::to_string(layer.StoredBands()) + (layer.StoredBands() == 1 ? " band" : " bands");
    if (!stored()) refuse(listed + ", band " + std::to_string(probe.band + 1) + " is not stored");
    ++probe.band;
    if (stored()) refuse(listed + ", band " + std::to_string(probe.band + 1) + " is stored too");
}

LayerInfo ChooseLayer(TileStore& store, const std::optional<std::string>& name) {
    if (name) {
        auto layer = store.FindLayer(*name);
        if (!layer) throw Error(store.path(), "no " + LayerLabel(*name), ErrorKind::Unmet);
        CheckStoredBands(store, *layer);
        return *layer;
    }
    std::vector<LayerInfo> layers = store.Layers();
    if (layers.empty()) throw Error(store.path(), "the store holds no layers", ErrorKind::Unmet);
    if (layers.size() > 1) {
        std::string names;
        for (const LayerInfo& l : layers) names += (names.empty() ? "" : ", ") + l.name;
        throw Error(store.path(),
                    {Text("the store holds " + std::to_string(layers.size()) + " layers; name one"),
                     Mentioning(Mention::HowToNameLayer), Text(" (" + names + ")")},
                    ErrorKind::Unmet);
    }
    CheckStoredBands(store, layers.front());
    return std::move(layers.front());
}

Window Window::Of(const LayerInfo& layer) { return Window{0, 0, layer.width, layer.height}; }

bool Window::Inside(const LayerInfo& layer) const {
    return xoff >= 0 && yoff >= 0 && width >= 1 && height >= 1 &&
           static_cast<std::int64_t>(xoff) + width <= layer.width &&
           static_cast<std::int64_t>(yoff) + height <= layer.height;
}

std::int64_t Window::Tiles(const LayerInfo& layer) const {
    const int ts = layer.tileSize;
    // Counts the tile rows touched, first to last inclusive. With tiles of 256, yoff 200 and
    // height 100 this is 299 / 256 - 200 / 256 + 1 = 2. It relies on a window that is Inside, as
    // negative offsets would round towards zero.
    const std::int64_t rows = (yoff + height - 1) / ts - yoff / ts + 1;
    const std::int64_t columns = (xoff + width - 1) / ts - xoff / ts + 1;
    return rows * columns;
}

namespace {

// The one decoding loop: strip by strip, `target(y, rows)` gives the memory
// for the strip's window rows, which the tiles are unpacked into, and
// `done(y, rows, tiles)` follows.
void DecodeStrips(TileStore& store, const LayerInfo& layer, const Window& win, int requestedThreads,
                  const std::function<std::uint8_t*(int y, int rows)>& target,
                  const std::function<void(int y, int rows, std::int64_t tiles)>& done) {
    if (!win.Inside(layer)) {
        throw Error(store.path(),
                    "the window " + std::to_string(win.xoff) + " " + std::to_string(win.yoff) + " " +
                        std::to_string(win.width) + " " + std::to_string(win.height) + " is not inside " +
                        LayerLabel(layer.name) + " (" + std::to_string(layer.width) + " x " +
                        std::to_string(layer.height) + ")",
                    ErrorKind::BadRequest);
    }
    const int ts = layer.tileSize;
    const int row0 = win.yoff / ts, row1 = (win.yoff + win.height - 1) / ts;
    const int col0 = win.xoff / ts, col1 = (win.xoff + win.width - 1) / ts;
    // The strip of a batch of tile rows and its tiles' records are in memory beside the codecs.
    const auto stripBytes = [&](int threads) {
        return 2 * static_cast<std::size_t>(TileRowsPerBatch(layer, threads, col1 - col0 + 1)) *
               static_cast<std::size_t>(ts) * static_cast<std::size_t>(win.width) *
               static_cast<std::size_t>(BytesPerNode(layer.kind));
    };
    const int threads = WorkerThreads(requestedThreads, layer, stripBytes(ResolveThreads(requestedThreads)));
    std::vector<std::unique_ptr<TileCoder>> coders;
    for (int t = 0; t < threads; ++t) coders.push_back(std::make_unique<TileCoder>(layer));
    std::vector<std::vector<std::uint8_t>> decoded(static_cast<std::size_t>(threads));
    const int batchRows = TileRowsPerBatch(layer, threads, col1 - col0 + 1);
    std::vector<StoredTile> tiles;
    for (int r = row0; r <= row1; r += batchRows) {
        const int rEnd = std::min(row1, r + batchRows - 1);
        tiles.clear();
        store.ForEachTile(layer, r, rEnd, col0, col1, [&](StoredTile&& t) { tiles.push_back(std::move(t)); });
        if (const auto missing = FirstMissingTile(tiles, r, rEnd, col0, col1)) {
            throw Error(
                store.path(),
                LayerLabel(layer.name) + " " + TileLabel(missing->first, missing->second) + ": missing from the store",
                ErrorKind::BadData);
        }
        // The window rows of this strip.
        const int y0 = std::max(win.yoff, r * ts), y1 = std::min(win.yoff + win.height, (rEnd + 1) * ts);
        std::uint8_t* nodes = target(y0 - win.yoff, y1 - y0);
        try {
            RunParallel(threads, tiles.size(), [&](int worker, std::size_t i) {
                const StoredTile& t = tiles[i];
                auto& buf = decoded[static_cast<std::size_t>(worker)];
                coders[static_cast<std::size_t>(worker)]->Unpack(t, layer.TileWidth(t.column), layer.TileHeight(t.row),
                                                                 buf);
                CopyTileIntoRectangle(layer, t.row, t.column, buf.data(), win.xoff, y0, win.width, y1 - y0, nodes);
            });
        } catch (const TileError& e) {
            throw e.About(store.path());
        }
        done(y0 - win.yoff, y1 - y0, static_cast<std::int64_t>(tiles.size()));
    }
}

std::size_t RowBytes(const LayerInfo& layer, const Window& win) {
    return static_cast<std::size_t>(win.width) * static_cast<std::size_t>(BytesPerNode(layer.kind));
}

}  // namespace

void DecodeWindowInStrips(TileStore& store, const LayerInfo& layer, const Window& window, int threads,
                          const StripSink& sink) {
    std::vector<std::uint8_t> strip;
    DecodeStrips(
        store, layer, window, threads,
        [&](int, int rows) {
            // The size follows the rows of this strip, so a shorter last strip has no stale rows
            // at its end. The buffer is refilled for the next strip, so a sink has to copy what it
            // wants to keep.
            strip.assign(RowBytes(layer, window) * static_cast<std::size_t>(rows), 0);
            return strip.data();
        },
        [&](int y, int rows, std::int64_t tiles) { sink(y, rows, strip, tiles); });
}

// `out` needs room for window.height rows of RowBytes each. Strips are written in place, so after
// an exception the earlier ones are already there.
void DecodeWindow(TileStore& store, const LayerInfo& layer, const Window& window, int threads, std::uint8_t* out) {
    DecodeStrips(
        store, layer, window, threads,
        [&](int y, int) { return out + RowBytes(layer, window) * static_cast<std::size_t>(y); },
        [](int, int, std::int64_t) {});
}

}  // namespace wavetile::wts
