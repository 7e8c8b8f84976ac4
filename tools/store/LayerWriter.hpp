#pragma once
// Writing layers into a store: a raster's layers packed tile by tile on a
// pool of worker threads, all in one transaction. A run that fails, is
// cancelled or is killed leaves the store as it was; a store it created is
// removed again.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ErrorMeasures.hpp"
#include "LayerModel.hpp"
#include "RasterSource.hpp"
#include "TileStore.hpp"

namespace wavetile::store {

// What packing one layer gave.
struct LayerSummary {
    LayerInfo info;
    LayerStats stats;
    ErrorStats error;             // over the whole layer, against the tiles packed
    std::int64_t overTarget = 0;  // lossy tiles whose error exceeds rel_err (before strict re-packing)
    double worstRelErr = 0;       // the largest tile error among them
    double seconds = 0;
};

// Calls into the client while layers are written. Each may throw (a
// StoreError) to stop the run; the store then rolls back.
struct WriteHooks {
    std::function<void()> beforeBatch;                                // before each batch of tile rows is read
    std::function<void(std::int64_t tiles, std::int64_t bytes)> done;  // after each batch is written
    std::function<void(std::int64_t tilesWritten)> afterTile;          // after each tile is written
};

// The number of worker threads for a request: `requested` when positive,
// otherwise one per core.
int ResolveThreads(int requested);

struct WriteOptions {
    int threads = 1;
    bool overwrite = false;     // replace layers of the same name; without it they are refused
    std::string overwriteHint;  // added to the refusal, e.g. " (use --overwrite to replace it)"
};

// Packs the planned layers of `source` into the store at `storePath` (created
// when missing). `source` is read from the calling thread only. On failure
// the StoreError also says what happened to the store.
std::vector<LayerSummary> WriteLayers(const RasterSource& source, const std::string& storePath,
                                      const std::vector<LayerPlan>& plans, const WriteOptions& options,
                                      const WriteHooks& hooks);

}  // namespace wavetile::store
