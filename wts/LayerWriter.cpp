#include "LayerWriter.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Error.hpp"
#include "TileCoder.hpp"

namespace wavetile::wts {

using Clock = std::chrono::steady_clock;

namespace {

// A measure as JSON: infinite PSNR (exact) as "inf", as the tool writes it.
nlohmann::ordered_json Measure(double v) {
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    if (std::isnan(v)) return nullptr;
    return v;
}

std::string MeasuredJson(const LayerSummary& s) {
    const ErrorStats& e = s.error.judged;
    const LayerKind kind = s.info.kind;
    nlohmann::ordered_json o;
    o["measure"] = JudgedMeasureName(kind);
    o["mean_rel_err"] = Measure(e.MeanRelative());
    o["max_abs_err"] = Measure(e.maxAbsolute);
    o["rmse"] = Measure(e.Rmse());
    if (kind != LayerKind::Attribute) o["psnr"] = Measure(s.error.Psnr(kind));
    if (kind == LayerKind::Rgba) o["max_alpha_err"] = Measure(s.error.alphaMaxAbsolute);
    if (kind == LayerKind::Semantic) o["changed_classes"] = Measure(e.ChangedShare());
    o["nodata_mismatches"] = e.noDataMismatches;
    o["tiles_over_target"] = s.overTarget;
    o["worst_tile_rel_err"] = Measure(s.worstRelErr);
    return o.dump();
}

bool IsLossLessKind(int kind) { return kind == 0 || kind == 3 || kind == 4; }

}  // namespace

LayerRecorder::LayerRecorder(TileStore& store, const LayerInfo& info) : store_(store) {
    summary_.info = info;
    // The row goes in before the tiles because InsertLayer gives the id that Add files them under.
    summary_.info.id = store.InsertLayer(info);
}

void LayerRecorder::Add(const StoredTile& t, const TileErrors& error) {
    store_.InsertTile(summary_.info.id, t);
    summary_.error.Merge(error);
    const LayerInfo& l = summary_.info;
    if (l.lossy && (!l.Allows(t.relErr, t.maxAbsErr) || error.judged.noDataMismatches != 0)) ++summary_.overTarget;
    if (t.repacked && IsLossLessKind(t.kind)) ++summary_.repackedLossLess;
    summary_.worstRelErr = std::max(summary_.worstRelErr, t.relErr);
}

LayerSummary LayerRecorder::Finish(bool sawNaN, double seconds) {
    LayerSummary s = summary_;
    // Whether the source held NaN is known only after its last row was read, when the layer row is
    // long in the store; the no-data value is therefore settled here and sent along with the
    // measured JSON.
    if (s.info.kind == LayerKind::Attribute && sawNaN && !s.info.nodata) s.info.nodata = std::nan("");
    s.seconds = seconds;
    s.info.measured = MeasuredJson(s);
    store_.SetMeasured(s.info.id, s.info.measured, s.info.nodata);
    s.stats = store_.Stats(s.info);
    return s;
}

namespace {

void PackLayer(const RasterSource& source, TileStore& store, const LayerPlan& plan, int threads,
               std::optional<Resampling> resampling, const WriteHooks& hooks, std::int64_t& tilesWritten,
               LayerSummary& summary) {
    const auto start = Clock::now();
    LayerRecorder recorder(store, plan.info);
    const LayerInfo& info = recorder.info();
    const int tileRows = info.TileRows(), tileCols = info.TileColumns();
    const int bpn = BytesPerNode(info.kind);
    // Up to three batches of raw rows are in memory beside the codecs.
    const auto batchBytes = [&](int rows) {
        return 3 * static_cast<std::size_t>(rows) * static_cast<std::size_t>(info.tileSize) *
               static_cast<std::size_t>(info.width) * static_cast<std::size_t>(bpn);
    };
    threads = WorkerThreads(threads, info, batchBytes(TileRowsPerBatch(info, threads, tileCols)));
    const int batchRows = TileRowsPerBatch(info, threads, tileCols);
    std::vector<std::unique_ptr<TileCoder>> coders;
    for (int t = 0; t < threads; ++t) coders.push_back(std::make_unique<TileCoder>(info));
    std::vector<std::vector<std::uint8_t>> cut(static_cast<std::size_t>(threads));
    std::vector<std::vector<double>> cutRounding(static_cast<std::size_t>(threads));
    SourceNotes notes;
    // The overview levels of each band are accumulated from its rows as they
    // are read and packed with the batch in which their rows of tiles complete.
    std::unique_ptr<OverviewBuilder> overviews;
    if (!info.overviewFactors.empty()) {
        overviews = std::make_unique<OverviewBuilder>(info, resampling.value_or(DefaultResampling(info.kind)));
    }

    // Three stages overlap: while the workers pack one batch of tile rows,
    // this thread writes the batch before into the store and reads the one
    // after from the raster. Tiles are written band after band, each band in
    // row-major order, its level tiles with the batch that completes them.
    struct Batch {
        int band = 0;
        int r0 = 0, r1 = 0;
        std::vector<std::uint8_t> strip;
        std::vector<double> rounding;  // of sources wider than floats: each node's rounding (ReadRows)
        std::vector<StoredTile> tiles;
        std::vector<TileErrors> errors;
        std::vector<LevelTile> levelTiles;
        std::vector<StoredTile> levelStored;
    };
    std::vector<LayerPlan> planes;
    for (int band = 0; band < info.StoredBands(); ++band) planes.push_back(plan.Plane(band));
    const int batchesPerBand = (tileRows + batchRows - 1) / batchRows;
    const int batches = batchesPerBand * info.StoredBands();
    auto read = [&](Batch& b, int batch) {
        if (hooks.beforeBatch) hooks.beforeBatch();
        b.band = batch / batchesPerBand;
        b.r0 = batch % batchesPerBand * batchRows;
        b.r1 = std::min(tileRows, b.r0 + batchRows);
        const int y0 = b.r0 * info.tileSize;
        const int rows = std::min(info.height, b.r1 * info.tileSize) - y0;
        source.ReadRows(planes[static_cast<std::size_t>(b.band)], y0, rows, b.strip, notes, &b.rounding);
        if (overviews) {
            overviews->AddRows(b.band, b.strip.data(), rows);
            b.levelTiles = overviews->TakeTiles();
        }
        const std::size_t count = static_cast<std::size_t>(b.r1 - b.r0) * static_cast<std::size_t>(tileCols);
        b.tiles.assign(count, StoredTile{});
        b.errors.assign(count, TileErrors{});
    };
    auto pack = [&](Batch& b) {
        RunParallel(threads, b.tiles.size(), [&](int worker, std::size_t i) {
            const int row = b.r0 + static_cast<int>(i / static_cast<std::size_t>(tileCols));
            const int col = static_cast<int>(i % static_cast<std::size_t>(tileCols));
            const int w = info.TileWidth(col), h = info.TileHeight(row);
            auto& tile = cut[static_cast<std::size_t>(worker)];
            const std::size_t rowBytes = static_cast<std::size_t>(w) * static_cast<std::size_t>(bpn);
            tile.resize(rowBytes * static_cast<std::size_t>(h));
            for (int y = 0; y < h; ++y) {
                const std::size_t srcRow = static_cast<std::size_t>((row - b.r0) * info.tileSize + y);
                std::memcpy(&tile[static_cast<std::size_t>(y) * rowBytes],
                            &b.strip[(srcRow * static_cast<std::size_t>(info.width) +
                                      static_cast<std::size_t>(col) * static_cast<std::size_t>(info.tileSize)) *
                                     static_cast<std::size_t>(bpn)],
                            rowBytes);
            }
            auto& rounding = cutRounding[static_cast<std::size_t>(worker)];
            if (!b.rounding.empty()) {
                rounding.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
                for (int y = 0; y < h; ++y) {
                    const std::size_t srcRow = static_cast<std::size_t>((row - b.r0) * info.tileSize + y);
                    std::copy_n(&b.rounding[srcRow * static_cast<std::size_t>(info.width) +
                                            static_cast<std::size_t>(col) * static_cast<std::size_t>(info.tileSize)],
                                w, &rounding[static_cast<std::size_t>(y) * static_cast<std::size_t>(w)]);
                }
            }
            b.tiles[i] = coders[static_cast<std::size_t>(worker)]->Pack(tile.data(), w, h, row, col, b.errors[i],
                                                                        b.rounding.empty() ? nullptr : rounding.data());
            b.tiles[i].band = b.band;
        });
        if (!b.levelTiles.empty()) PackLevelTiles(coders, threads, b.levelTiles, b.levelStored);
    };
    auto write = [&](Batch& b) {
        std::int64_t bytes = 0;
        for (std::size_t i = 0; i < b.tiles.size(); ++i) {
            recorder.Add(b.tiles[i], b.errors[i]);
            bytes += b.tiles[i].rawBytes;
            ++tilesWritten;
            if (hooks.afterTile) hooks.afterTile(tilesWritten);
        }
        for (const StoredTile& t : b.levelStored) {
            store.InsertTile(info.id, t);
            bytes += t.rawBytes;
            ++tilesWritten;
            if (hooks.afterTile) hooks.afterTile(tilesWritten);
        }
        if (hooks.done) hooks.done(static_cast<std::int64_t>(b.tiles.size() + b.levelStored.size()), bytes);
        b.tiles.clear();
        b.levelTiles.clear();
        b.levelStored.clear();
    };

    Batch packing, ready;
    int next = 0;
    read(packing, next++);
    // The future's destructor waits for the workers, also when this thread unwinds.
    std::future<void> job = std::async(std::launch::async, pack, std::ref(packing));
    bool haveReady = next < batches;
    if (haveReady) read(ready, next++);
    for (;;) {
        job.get();
        Batch done = std::move(packing);
        const bool more = haveReady;
        if (more) {
            packing = std::move(ready);
            job = std::async(std::launch::async, pack, std::ref(packing));
        }
        write(done);
        if (!more) break;
        haveReady = next < batches;
        if (haveReady) read(ready, next++);
    }
    summary = recorder.Finish(notes.sawNaN, std::chrono::duration<double>(Clock::now() - start).count());
    summary.source = notes;
}

}  // namespace

WriteTransaction::WriteTransaction(const std::string& storePath, const std::vector<std::string>& layerNames,
                                   const WriteOptions& options, const std::function<void()>& beforeLock)
    : store_(TileStore::Open(storePath, true, options.store)), path_(storePath) {
    try {
        if (beforeLock) beforeLock();
        store_.Begin();
        for (const std::string& name : layerNames) {
            if (auto existing = store_.FindLayer(name)) {
                if (!options.overwrite) {
                    throw Error(storePath,
                                {Text(LayerLabel(name) + " exists already"), Mentioning(Mention::HowToReplace)},
                                ErrorKind::Failed);
                }
                store_.DeleteLayer(existing->id);
                replaced_ = true;
            }
        }
    } catch (const Error& e) {
        throw e.Noting(Abandon());
    }
}

WriteTransaction::~WriteTransaction() {
    if (open_) Abandon();
}

void WriteTransaction::Commit() {
    store_.Commit();
    // Cleared only after the commit returned: if it throws, Abandon still rolls back.
    open_ = false;
    if (replaced_) {
        // The layers are committed: a compaction that fails (a full disk)
        // leaves a correct store that is only larger.
        try {
            store_.Compact();
        } catch (const Error&) {
        }
    }
    store_.Close();
}

std::string WriteTransaction::Abandon() {
    // A second call does nothing more and gives the same answer, as removed_ keeps the outcome of
    // the first.
    if (open_) {
        open_ = false;
        removed_ = store_.AbandonCreated();
    }
    return removed_ ? "; no store was written" : "; " + path_ + " is left as it was";
}

std::vector<LayerSummary> WriteLayers(const RasterSource& source, const std::string& storePath,
                                      const std::vector<LayerPlan>& plans, const WriteOptions& options,
                                      const WriteHooks& hooks) {
    CaptureCodecMessages();
    std::vector<std::string> names;
    for (const LayerPlan& p : plans) names.push_back(p.info.name);
    WriteTransaction transaction(storePath, names, options, hooks.beforeLock);
    std::vector<LayerSummary> summaries;
    try {
        std::int64_t written = 0;
        for (const LayerPlan& p : plans) {
            LayerSummary s;
            try {
                PackLayer(source, transaction.store(), p, std::max(1, options.threads), options.resampling, hooks,
                          written, s);
            } catch (const TileError& e) {
                throw e.About(source.path());
            }
            summaries.push_back(std::move(s));
        }
        if (hooks.beforeBatch) hooks.beforeBatch();
        transaction.Commit();
    } catch (const Error& e) {
        throw e.Noting(transaction.Abandon());
    } catch (const std::bad_alloc&) {
        throw Error(source.path(), "out of memory" + transaction.Abandon());
    } catch (const std::system_error& e) {
        throw Error(source.path(),
                    std::string("cannot start a worker thread (") + e.what() + ")" + transaction.Abandon());
    }
    return summaries;
}

}  // namespace wavetile::wts
