#pragma once
// Writing layers into a store: a raster's layers packed tile by tile on a
// pool of worker threads, all in one transaction. A run that fails, is
// cancelled or is killed leaves the store as it was; a store it created is
// removed again.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ErrorMeasures.hpp"
#include "LayerModel.hpp"
#include "Overviews.hpp"
#include "RasterSource.hpp"
#include "TileStore.hpp"

namespace wavetile::wts {

// What packing one layer gave.
struct LayerSummary {
    LayerInfo info;
    LayerStats stats;
    TileErrors error;  // over the whole layer, against the tiles packed
    // Lossy tiles stored beyond what the layer allows (LayerInfo::Allows, or
    // no-data nodes that moved); tiles whose first record missed are
    // re-packed (stats.repacked), at a tighter target or loss-less, so this
    // stays 0 unless even that failed.
    std::int64_t overTarget = 0;
    std::int64_t repackedLossLess = 0;  // of the re-packed tiles, those stored loss-less
    double worstRelErr = 0;             // the largest mean relative error of a stored tile
    SourceNotes source;                 // what reading the source noticed (values rounded to floats)
    double seconds = 0;
};

// Calls into the client while layers are written. Each may throw an Error
// to stop the run; the store then rolls back and the Error notes it.
struct WriteHooks {
    std::function<void()> beforeLock;   // after the store is opened, before its write lock
    std::function<void()> beforeBatch;  // before each batch of tile rows is read
    std::function<void(std::int64_t tiles, std::int64_t bytes)> done;  // after each batch is written
    std::function<void(std::int64_t tilesWritten)> afterTile;          // after each tile is written
};

struct WriteOptions {
    int threads = 1;         // at most; fewer when memory holds fewer codecs for the tile size (WorkerThreads)
    bool overwrite = false;  // replace layers of the same name; without it they are refused
    // How the overview levels a plan's overviewFactors ask for are computed;
    // nothing: each layer's default (DefaultResampling).
    std::optional<Resampling> resampling;
    StoreOptions store;  // how long to wait for a store another program writes
};

// The writing of one layer into a store inside its transaction, for every
// writer of layers: the layer row first, then its tiles in row-major order,
// then what was measured over them. The layer's summary, its measured JSON
// and its no-data value come out the same whichever threads or machines
// packed the tiles, as long as they are added in row-major order.
class LayerRecorder {
public:
    LayerRecorder(TileStore& store, const LayerInfo& info);  // inserts the layer row
    const LayerInfo& info() const { return summary_.info; }
    void Add(const StoredTile& tile, const TileErrors& error);
    // Stores the measured JSON (and NaN as the no-data value of an attribute
    // layer without one whose source held NaN nodes); `seconds` is the time
    // the layer took.
    LayerSummary Finish(bool sawNaN, double seconds);

private:
    TileStore& store_;
    LayerSummary summary_;
};

// The one transaction of a write: opens the store (created exclusively when
// missing), calls `beforeLock`, begins the transaction (waiting for other
// writers up to the busy timeout) and clears the way for the layers to be
// written (refused, or replaced with `overwrite`). Until Commit nothing is
// visible; Abandon, or destruction before Commit, rolls back and removes a
// store the transaction created while nobody else has written to it. A
// commit that replaced layers compacts the file, so that it does not keep the
// replaced layers' space. Failures say what happened to the store; a layer
// that exists already is refused with a mention of how to replace it.
class WriteTransaction {
public:
    WriteTransaction(const std::string& storePath, const std::vector<std::string>& layerNames,
                     const WriteOptions& options, const std::function<void()>& beforeLock = {});
    ~WriteTransaction();
    WriteTransaction(const WriteTransaction&) = delete;
    WriteTransaction& operator=(const WriteTransaction&) = delete;

    TileStore& store() { return store_; }
    // Compacts the file after the commit, as a replace of layers does: for
    // writes that remove tiles without writing as many back.
    void CompactAfterCommit() { replaced_ = true; }
    void Commit();
    // Rolls back and returns what that means for the file, to be added to
    // the message: "; no store was written" or "; PATH is left as it was".
    std::string Abandon();

private:
    TileStore store_;
    std::string path_;
    bool open_ = true;
    bool removed_ = false;   // Abandon removed the file the transaction created
    bool replaced_ = false;  // layers or tiles were removed: the file is compacted after the commit
};

// Packs the planned layers of `source` into the store at `storePath` (created
// when missing), with the overview levels their overviewFactors ask for,
// built from the same rows as they are read (OverviewBuilder). `source` is read from the calling thread only. On
// failure the Error also says what happened to the store.
std::vector<LayerSummary> WriteLayers(const RasterSource& source, const std::string& storePath,
                                      const std::vector<LayerPlan>& plans, const WriteOptions& options,
                                      const WriteHooks& hooks);

}  // namespace wavetile::wts
