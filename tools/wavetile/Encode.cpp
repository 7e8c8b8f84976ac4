// wavetile encode: a raster's layers packed tile by tile into a store, in one
// transaction.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <thread>

#include "Commands.hpp"
#include "Progress.hpp"
#include "TileCoder.hpp"
#include "ToolError.hpp"

namespace wavetile::cli {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int ResolveThreads(int requested) {
    if (requested > 0) return requested;
    return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

namespace {

// Test hook: WAVETILE_TEST_KILL_AFTER_TILES=N kills the process with SIGKILL
// right after the N-th tile was written, in the middle of the transaction.
std::int64_t KillAfterTiles() {
    const char* v = std::getenv("WAVETILE_TEST_KILL_AFTER_TILES");
    return v ? std::atoll(v) : -1;
}

std::string MeasuredJson(const LayerSummary& s) {
    std::ostringstream o;
    o.precision(9);
    o << "{\"mean_rel_err\":" << s.error.MeanRelative() << ",\"max_abs_err\":" << s.error.maxAbsolute
      << ",\"rmse\":" << s.error.Rmse() << ",\"nodata_mismatches\":" << s.error.noDataMismatches
      << ",\"tiles_over_target\":" << s.overTarget << ",\"worst_tile_rel_err\":" << s.worstRelErr << "}";
    return o.str();
}

void PackLayer(const RasterSource& source, TileStore& store, const LayerPlan& plan, int threads, Progress& progress,
               std::int64_t& tilesWritten, std::int64_t killAfter, LayerSummary& summary) {
    const auto start = Clock::now();
    LayerInfo info = plan.info;
    info.id = store.InsertLayer(info);
    const int tileRows = info.TileRows(), tileCols = info.TileColumns();
    std::vector<std::unique_ptr<TileCoder>> coders;
    for (int t = 0; t < threads; ++t) coders.push_back(std::make_unique<TileCoder>(info));
    std::vector<std::vector<std::uint8_t>> cut(static_cast<std::size_t>(threads));
    const int batchRows = TileRowsPerBatch(info, threads, tileCols);
    const int bpn = BytesPerNode(info.kind);
    std::vector<std::uint8_t> strip;
    bool sawNaN = false;
    for (int r0 = 0; r0 < tileRows; r0 += batchRows) {
        CheckInterrupted(source.path());
        const int r1 = std::min(tileRows, r0 + batchRows);
        const int y0 = r0 * info.tileSize;
        const int rows = std::min(info.height, r1 * info.tileSize) - y0;
        source.ReadRows(plan, y0, rows, strip, sawNaN);
        const std::size_t count = static_cast<std::size_t>(r1 - r0) * static_cast<std::size_t>(tileCols);
        std::vector<StoredTile> tiles(count);
        std::vector<ErrorStats> errors(count);
        RunParallel(threads, count, [&](int worker, std::size_t i) {
            const int row = r0 + static_cast<int>(i / static_cast<std::size_t>(tileCols));
            const int col = static_cast<int>(i % static_cast<std::size_t>(tileCols));
            const int w = info.TileWidth(col), h = info.TileHeight(row);
            auto& tile = cut[static_cast<std::size_t>(worker)];
            const std::size_t rowBytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(bpn);
            tile.resize(rowBytes * static_cast<std::size_t>(h));
            for (int y = 0; y < h; ++y) {
                const std::size_t srcRow = static_cast<std::size_t>((row - r0) * info.tileSize + y);
                std::memcpy(&tile[static_cast<std::size_t>(y) * rowBytes],
                            &strip[(srcRow * static_cast<std::size_t>(info.width) +
                                    static_cast<std::size_t>(col) * static_cast<std::size_t>(info.tileSize)) *
                                   static_cast<std::size_t>(bpn)],
                            rowBytes);
            }
            tiles[i] = coders[static_cast<std::size_t>(worker)]->Pack(tile.data(), w, h, row, col, errors[i]);
        });
        std::int64_t bytes = 0;
        for (std::size_t i = 0; i < count; ++i) {
            const StoredTile& t = tiles[i];
            store.InsertTile(info.id, t);
            summary.error.Merge(errors[i]);
            if (info.lossy && t.lossyRelErr > info.relErr) {
                ++summary.overTarget;
                summary.worstRelErr = std::max(summary.worstRelErr, t.lossyRelErr);
            }
            bytes += t.rawBytes;
            if (++tilesWritten == killAfter) std::raise(SIGKILL);
        }
        progress.Advance(static_cast<std::int64_t>(count), bytes);
    }
    summary.info = info;
    if (info.kind == LayerKind::Attribute && sawNaN && !info.nodata) summary.info.nodata = std::nan("");
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    store.SetMeasured(info.id, MeasuredJson(summary), summary.info.nodata);
    summary.info.measured = MeasuredJson(summary);
    summary.stats = store.Stats(summary.info);
}

}  // namespace

EncodeSummary Encode(const EncodeOptions& o) {
    const auto start = Clock::now();
    const RasterSource source(o.input);
    const std::vector<LayerPlan> plans = source.Plan(o.choice);
    EncodeSummary summary;
    summary.input = o.input;
    summary.store = o.store;
    summary.threads = ResolveThreads(o.run.threads);
    CaptureCodecMessages();

    TileStore store = TileStore::Open(o.store, true);
    const bool created = store.createdNow();
    auto abandon = [&] {
        store.Close();
        if (created) {
            std::error_code ec;
            fs::remove(o.store, ec);
            fs::remove(o.store + "-journal", ec);
        }
    };
    try {
        store.Begin();
        for (const LayerPlan& p : plans) {
            if (auto existing = store.FindLayer(p.info.name)) {
                if (!o.overwrite) {
                    throw ToolError(o.store, LayerLabel(p.info.name) + " exists already (use --overwrite to replace it)");
                }
                store.DeleteLayer(existing->id);
            }
        }
        std::int64_t totalTiles = 0, totalBytes = 0;
        for (const LayerPlan& p : plans) {
            totalTiles += static_cast<std::int64_t>(p.info.TileRows()) * p.info.TileColumns();
            totalBytes += static_cast<std::int64_t>(p.info.width) * p.info.height * BytesPerNode(p.info.kind);
        }
        Progress progress(o.run.progress, "encode", totalTiles, totalBytes);
        std::int64_t written = 0;
        const std::int64_t killAfter = KillAfterTiles();
        for (const LayerPlan& p : plans) {
            LayerSummary s;
            try {
                PackLayer(source, store, p, summary.threads, progress, written, killAfter, s);
            } catch (const TileError& e) {
                throw ToolError(o.input, e.what());
            }
            summary.layers.push_back(std::move(s));
        }
        CheckInterrupted(o.input);
        progress.Finish();
        store.Commit();
    } catch (const ToolError& e) {
        abandon();
        const std::string state = created ? "; no store was written" : "; " + o.store + " is left as it was";
        throw ToolError("", e.what() + state, e.exitCode());
    } catch (const std::bad_alloc&) {
        abandon();
        throw ToolError(o.input, std::string("out of memory") +
                                     (created ? "; no store was written" : "; " + o.store + " is left as it was"));
    }
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summary;
}

}  // namespace wavetile::cli
