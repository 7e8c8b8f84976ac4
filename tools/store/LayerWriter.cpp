/*
 * Writes raster layers into a tile store inside one transaction. WriteLayers opens the store,
 * clears name clashes, packs the layers one after another and commits at the end. PackLayer moves
 * each layer through a pipeline of batches: the calling thread reads strips and inserts tiles,
 * while workers cut and encode them. Errors reach WriteLayers, which closes the store and removes
 * it if this call created it.
 */
#include "LayerWriter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <sstream>
#include <thread>

#include "StoreError.hpp"
#include "TileCoder.hpp"

namespace wavetile::store {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Zero or a negative request means one thread per hardware thread. The max covers
// hardware_concurrency returning 0, which it may do when the count is unknown.
int ResolveThreads(int requested) {
    if (requested > 0) return requested;
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

std::string MeasuredJson(const LayerSummary& s) {
    std::ostringstream o;
    o.precision(9);
    o << "{\"mean_rel_err\":" << s.error.MeanRelative() << ",\"max_abs_err\":" << s.error.maxAbsolute
      << ",\"rmse\":" << s.error.Rmse() << ",\"nodata_mismatches\":" << s.error.noDataMismatches
      << ",\"tiles_over_target\":" << s.overTarget << ",\"worst_tile_rel_err\":" << s.worstRelErr << "}";
    return o.str();
}

void PackLayer(const RasterSource& source, TileStore& store, const LayerPlan& plan, int threads, const WriteHooks& hooks,
               std::int64_t& tilesWritten, LayerSummary& summary) {
    const auto start = Clock::now();
    LayerInfo info = plan.info;
    // The layer goes in first because its id is needed for every tile insert.
    info.id = store.InsertLayer(info);
    const int tileRows = info.TileRows(), tileCols = info.TileColumns();
    // Each worker has its own coder and its own cut buffer, picked by worker index, so packing
    // needs no locks.
    std::vector<std::unique_ptr<TileCoder>> coders;
    for (int t = 0; t < threads; ++t) coders.push_back(std::make_unique<TileCoder>(info));
    std::vector<std::vector<std::uint8_t>> cut(static_cast<std::size_t>(threads));
    const int batchRows = TileRowsPerBatch(info, threads, tileCols);
    const int bpn = BytesPerNode(info.kind);
    bool sawNaN = false;

    // Three stages overlap: while the workers pack one batch of tile rows,
    // this thread writes the batch before into the store and reads the one
    // after from the raster. Tiles are written in row-major order.
    struct Batch {
        int r0 = 0, r1 = 0;
        std::vector<std::uint8_t> strip;
        std::vector<StoredTile> tiles;
        std::vector<ErrorStats> errors;
    };
    auto read = [&](Batch& b, int r0) {
        if (hooks.beforeBatch) hooks.beforeBatch();
        b.r0 = r0;
        // The last batch may be short in tile rows and in pixels. With tileSize 256, height 1000
        // and 4 tile rows, a batch from r0 = 2 starts at y0 = 512 and reads 1000 - 512 = 488 rows.
        b.r1 = std::min(tileRows, r0 + batchRows);
        const int y0 = r0 * info.tileSize;
        source.ReadRows(plan, y0, std::min(info.height, b.r1 * info.tileSize) - y0, b.strip, sawNaN);
        const std::size_t count = static_cast<std::size_t>(b.r1 - b.r0) * static_cast<std::size_t>(tileCols);
        // Both vectors get their full size before packing starts, so workers fill separate slots
        // and nothing is reallocated under them.
        b.tiles.assign(count, StoredTile{});
        b.errors.assign(count, ErrorStats{});
    };
    auto pack = [&](Batch& b) {
        RunParallel(threads, b.tiles.size(), [&](int worker, std::size_t i) {
            // Index i counts tiles row by row within the batch. With r0 = 4 and 5 columns, i = 7
            // is row 5, column 2.
            const int row = b.r0 + static_cast<int>(i / static_cast<std::size_t>(tileCols));
            const int col = static_cast<int>(i % static_cast<std::size_t>(tileCols));
            const int w = info.TileWidth(col), h = info.TileHeight(row);
            auto& tile = cut[static_cast<std::size_t>(worker)];
            const std::size_t rowBytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(bpn);
            tile.resize(rowBytes * static_cast<std::size_t>(h));
            for (int y = 0; y < h; ++y) {
                // The strip starts at the batch's first tile row, so the offset is relative to r0.
                // For width 1000, tileSize 256, 4 bytes per node, one tile row down, column 2 and
                // y = 0, the copy starts at byte (256 * 1000 + 512) * 4 = 1026048.
                const std::size_t srcRow = static_cast<std::size_t>((row - b.r0) * info.tileSize + y);
                std::memcpy(&tile[static_cast<std::size_t>(y) * rowBytes],
                            &b.strip[(srcRow * static_cast<std::size_t>(info.width) +
                                      static_cast<std::size_t>(col) * static_cast<std::size_t>(info.tileSize)) *
                                     static_cast<std::size_t>(bpn)],
                            rowBytes);
            }
            b.tiles[i] = coders[static_cast<std::size_t>(worker)]->Pack(tile.data(), w, h, row, col, b.errors[i]);
        });
    };
    auto write = [&](Batch& b) {
        std::int64_t bytes = 0;
        for (std::size_t i = 0; i < b.tiles.size(); ++i) {
            const StoredTile& t = b.tiles[i];
            store.InsertTile(info.id, t);
            summary.error.Merge(b.errors[i]);
            // The worst error is tracked only among tiles that miss the target, so it keeps its
            // initial value when all meet it.
            if (info.lossy && t.lossyRelErr > info.relErr) {
                ++summary.overTarget;
                summary.worstRelErr = std::max(summary.worstRelErr, t.lossyRelErr);
            }
            bytes += t.rawBytes;
            ++tilesWritten;
            if (hooks.afterTile) hooks.afterTile(tilesWritten);
        }
        if (hooks.done) hooks.done(static_cast<std::int64_t>(b.tiles.size()), bytes);
        b.tiles.clear();
    };

    // Both batches are declared before the future, so they are destroyed after it and outlive
    // workers that still use them.
    Batch packing, ready;
    read(packing, 0);
    // The future's destructor waits for the workers, also when this thread unwinds.
    std::future<void> job = std::async(std::launch::async, pack, std::ref(packing));
    bool haveReady = packing.r1 < tileRows;
    if (haveReady) read(ready, packing.r1);
    for (;;) {
        // Waits for the workers and rethrows their exceptions here. Only then may packing be
        // moved, since they hold a reference to it.
        job.get();
        Batch done = std::move(packing);
        // Saved before haveReady is reassigned below. With batches A, B and C, round one writes A
        // while B packs and then reads C; round two writes B while C packs; round three writes C
        // and stops.
        const bool more = haveReady;
        if (more) {
            packing = std::move(ready);
            job = std::async(std::launch::async, pack, std::ref(packing));
        }
        write(done);
        if (!more) break;
        haveReady = packing.r1 < tileRows;
        if (haveReady) read(ready, packing.r1);
    }
    summary.info = info;
    // NaN found in an attribute layer without a declared nodata value becomes its nodata value.
    // This is known only once all strips are read, hence the update after the loop.
    if (info.kind == LayerKind::Attribute && sawNaN && !info.nodata) summary.info.nodata = std::nan("");
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    store.SetMeasured(info.id, MeasuredJson(summary), summary.info.nodata);
    summary.info.measured = MeasuredJson(summary);
    summary.stats = store.Stats(summary.info);
}

}  // namespace

std::vector<LayerSummary> WriteLayers(const RasterSource& source, const std::string& storePath,
                                      const std::vector<LayerPlan>& plans, const WriteOptions& options,
                                      const WriteHooks& hooks) {
    CaptureCodecMessages();
    TileStore store = TileStore::Open(storePath, true);
    const bool created = store.createdNow();
    // Closing comes first, as some platforms refuse to delete an open file. The error_code
    // overloads keep a failed removal from throwing over the original error.
    auto abandon = [&] {
        store.Close();
        if (created) {
            std::error_code ec;
            fs::remove(storePath, ec);
            fs::remove(storePath + "-journal", ec);
        }
    };
    const std::string state = created ? "; no store was written" : "; " + storePath + " is left as it was";
    std::vector<LayerSummary> summaries;
    try {
        store.Begin();
        // Clashes are settled for all plans before any packing, so one in the last plan costs no
        // encoding work.
        for (const LayerPlan& p : plans) {
            if (auto existing = store.FindLayer(p.info.name)) {
                if (!options.overwrite) {
                    throw StoreError(storePath, LayerLabel(p.info.name) + " exists already" + options.overwriteHint);
                }
                store.DeleteLayer(existing->id);
            }
        }
        // Runs on across layers, so afterTile sees a total for the whole call.
        std::int64_t written = 0;
        for (const LayerPlan& p : plans) {
            LayerSummary s;
            try {
                PackLayer(source, store, p, std::max(1, options.threads), hooks, written, s);
            } catch (const TileError& e) {
                // Rethrown as a StoreError so that the outer handler abandons the store for it
                // too.
                throw StoreError(source.path(), e.what());
            }
            summaries.push_back(std::move(s));
        }
        // Last chance for the hook to stop the write: a StoreError thrown here still prevents the
        // commit.
        if (hooks.beforeBatch) hooks.beforeBatch();
        store.Commit();
    } catch (const StoreError& e) {
        abandon();
        // Adds what became of the store to the message and keeps the original exit code.
        throw StoreError("", e.what() + state, e.exitCode());
    } catch (const std::bad_alloc&) {
        abandon();
        throw StoreError(source.path(), "out of memory" + state);
    }
    return summaries;
}

}  // namespace wavetile::store
