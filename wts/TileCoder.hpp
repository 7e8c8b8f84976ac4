#pragma once
// Packing and unpacking of single tiles with the codec, and the worker pool
// that runs them in parallel. Every worker thread owns its own TileCoder
// (codecs serve one thread at a time); a tile's record depends only on the
// tile and the layer's settings, never on the thread that packed it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Error.hpp"
#include "ErrorMeasures.hpp"
#include "LayerModel.hpp"
#include "TileStore.hpp"
#include "codec/WaveletCompressor.hpp"

namespace wavetile::wts {

// A tile that could not be packed or unpacked; the message names the layer
// and the tile, the caller adds the file (Error::About). A damaged record is
// BadData (the kind unless another is given); a tile that cannot be packed
// is Failed.
class TileError : public Error {
public:
    explicit TileError(const std::string& reason, ErrorKind kind = ErrorKind::BadData) : Error("", reason, kind) {}
};

// Routes the codec's messages into a per-thread slot, so that a failing
// tile's message becomes part of the one-line error instead of a stray line.
void CaptureCodecMessages();

class TileCoder {
public:
    explicit TileCoder(const LayerInfo& layer);

    // Packs a raw tile of w x h nodes (the codec's raw format), unpacks the
    // record again and measures it against the tile. Loss-less records must
    // come back exact. With strict settings a lossy tile that the layer does
    // not allow (LayerInfo::Allows, or no-data nodes that moved) is re-packed
    // lossy at tighter targets, and loss-less when those fail too. `error`
    // receives the stored record's error. `rounding` (null: none): each
    // node's tile value minus its source's value, for attribute tiles of
    // sources wider than 32-bit floats; the errors, and so the layer's
    // targets, are then measured against the source.
    StoredTile Pack(const std::uint8_t* raw, int w, int h, int row, int column, TileErrors& error,
                    const double* rounding = nullptr);
    // Checks the record's header (its tile size and layer type; the store
    // has checked its place and kind) and unpacks it into `out`, w x h nodes.
    // A record the codec refuses is BadData, unless memory for the codec is
    // short: then it is a Failed "out of memory".
    void Unpack(const StoredTile& tile, int w, int h, std::vector<std::uint8_t>& out);
    // The same checks, then only the node at column x, row y of the tile
    // through the codec's single-node read: BytesPerNode bytes into `value`.
    // BadRequest for a node outside the tile.
    void UnpackNode(const StoredTile& tile, int w, int h, int x, int y, std::uint8_t* value);

    // The targets of strict re-packing, as divisors of the layer's rel_err
    // and bound: the codec accepts up to AcceptedRelErrFactor times its
    // target, so the first try lies just below the request and the second
    // well below it.
    static constexpr double kTighterSteps[] = {1.01, 2.0};  // times AcceptedRelErrFactor

private:
    using Codec = Velmora::Pontix::Core::SpatialAPI::WaveletCompressor;

    std::vector<std::uint8_t> Code(Codec& codec, const std::uint8_t* raw, int w, int h, int row, int column);
    // Packs the tile with `codec` into `t`, unpacks and measures it; true
    // when it came back exact.
    bool PackWith(Codec& codec, const std::uint8_t* raw, int w, int h, StoredTile& t, TileErrors& error,
                  const double* rounding);
    bool Allowed(const StoredTile& t, const TileErrors& error) const;
    // The codec of strict re-packing at kTighterSteps[step], made when first needed.
    Codec& Tighter(std::size_t step);
    std::string Label(int row, int column) const;
    // The header's layer type and tile size, the length.
    void CheckRecord(const StoredTile& tile, int w, int h) const;

    LayerInfo layer_;
    Velmora::Pontix::Core::SpatialAPI::WaveletCompressorParams modeParams_, exactParams_;
    Codec codec_;     // the layer's mode
    Codec lossless_;  // the last resort of strict settings
    std::vector<std::unique_ptr<Codec>> tighter_;
    std::vector<std::uint8_t> decoded_;
};

// The number of worker threads for a request: `requested` when positive,
// otherwise one per core.
int ResolveThreads(int requested);

// What one worker's codec needs for tiles of `side` nodes: about 80 bytes per
// node of the square of the side rounded up to a power of two (5 GiB for the
// largest side, kMaxTileSide; 5 MiB for 256).
std::size_t CodecWorkingBytes(int side);
// The memory workers may take: half of the machine's, or of the process's
// address space limit or its control group's limit when lower.
std::size_t MemoryForWorkers();
// The worker threads packing or unpacking tiles of `layer` get: the request
// (0: one per core), but no more than MemoryForWorkers holds beside
// `otherBytes` at CodecWorkingBytes each, and at least one.
int WorkerThreads(int requested, const LayerInfo& layer, std::size_t otherBytes);

// The codec's output buffer for a tile of width x height nodes, which bounds
// every record of such a tile.
std::int64_t RecordCapacity(int width, int height);

// Runs fn(worker, index) for index 0 .. count - 1 on `threads` threads;
// worker is 0 .. threads - 1 and names the thread's own state. The first
// exception stops the remaining work and is rethrown here.
void RunParallel(int threads, std::size_t count, const std::function<void(int worker, std::size_t index)>& fn);

// Tile rows to handle per batch so that every thread has work and the
// batch's raw rows stay within a memory budget.
int TileRowsPerBatch(const LayerInfo& layer, int threads, int tileColumns);

}  // namespace wavetile::wts
