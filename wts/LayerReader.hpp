#pragma once
// Reading layers out of a store: the choice of the layer a reader asks for,
// and the unpacking of a window of it on a pool of worker threads that reads
// only the tiles the window needs.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "LayerModel.hpp"
#include "TileStore.hpp"

namespace wavetile::wts {

// The layer called `name`, or without a name the store's only layer. Unmet
// when the store has no layer of that name, no layers, or several (the
// message lists them, with a mention of how to name one).
// The layer is checked with CheckStoredBands.
LayerInfo ChooseLayer(TileStore& store, const std::optional<std::string>& name);

// Refuses (BadData, a damaged layer entry) a layer whose list of bands does
// not name the bands stored for it: the first tile of its last band must be
// stored, and none of a band past it. A longer list would have every reader
// set up bands that do not exist (and memory for each), a shorter one would
// drop stored bands without a word. Stores of version 1 have one band.
void CheckStoredBands(TileStore& store, const LayerInfo& layer);

// A rectangle of nodes of a layer: its first column and row, and its size.
struct Window {
    int xoff = 0, yoff = 0, width = 0, height = 0;

    static Window Of(const LayerInfo& layer);  // the whole layer
    // At least one node, and every node inside the layer.
    bool Inside(const LayerInfo& layer) const;
    // The number of tiles the window needs.
    std::int64_t Tiles(const LayerInfo& layer) const;
};

// Receives the window rows y .. y + rows - 1 (counted from the window's
// first row): `nodes` holds them row by row, window.width nodes each, in the
// layer's raw format, and `tiles` tiles were unpacked for them. It may change
// the nodes, and may throw to stop the decoding.
using StripSink = std::function<void(int y, int rows, std::vector<std::uint8_t>& nodes, std::int64_t tiles)>;

// Unpacks the window of `layer` (as the store gave it) in strips of whole
// tile rows, on `threads` worker threads (0: one per core; fewer when memory
// holds fewer codecs, WorkerThreads), and hands each strip to `sink` before
// the next one is read, so that a window larger than memory streams through.
// BadRequest for a window not inside the layer; BadData naming the store,
// the layer and the tile for a tile that is missing or damaged; Failed when
// the layer is replaced in the store while it is read.
void DecodeWindowInStrips(TileStore& store, const LayerInfo& layer, const Window& window, int threads,
                          const StripSink& sink);

// The same into `out`, which receives the window's nodes row by row in the
// layer's raw format (window.width x window.height x BytesPerNode bytes).
void DecodeWindow(TileStore& store, const LayerInfo& layer, const Window& window, int threads, std::uint8_t* out);

}  // namespace wavetile::wts
