// wavetile encode: a raster's layers packed tile by tile into a store, in one
// transaction.
#include <chrono>
#include <cstdio>

#include "Commands.hpp"
#include "Interrupts.hpp"
#include "Progress.hpp"
#include "TestHooks.hpp"
#include "ToolError.hpp"
#include "wts/LayerWriter.hpp"
#include "wts/TileCoder.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::cli {

using Clock = std::chrono::steady_clock;

const wts::SettingNames& EncodeSettingNames() {
    static const wts::SettingNames names{.mode = "--mode",
                                         .relErr = "--rel-err",
                                         .maxAbsErr = "--max-abs-err",
                                         .strict = "--strict",
                                         .tileSize = "--tile",
                                         .layerType = "--layer-type",
                                         .bands = "--bands",
                                         .overviews = "--overviews",
                                         .resampling = "--resampling",
                                         .assign = " "};
    return names;
}

EncodeSummary Encode(const EncodeOptions& o) {
    const auto start = Clock::now();
    const wts::RasterSource source(o.input);
    std::vector<wts::LayerPlan> plans = wts::PlanEncode(source, o.settings, EncodeSettingNames());
    for (const wts::LayerPlan& p : plans) {
        if (const std::string note = wts::MetadataLeftOutNote(p); !note.empty())
            std::fprintf(stderr, "wavetile: %s\n", note.c_str());
    }
    EncodeSummary summary;
    summary.input = o.input;
    summary.store = o.store;
    summary.threads = wts::ResolveThreads(o.run.threads);
    std::int64_t totalTiles = 0, totalBytes = 0;
    for (const wts::LayerPlan& p : plans) {
        totalTiles += wts::TilesOfAllLevels(p.info);
        totalBytes += wts::RawBytesOfAllLevels(p.info);
    }
    Progress progress(o.run.progress, "encode", totalTiles, totalBytes);
    wts::WriteHooks hooks;
    hooks.beforeLock = [] { TestHookPause("lock"); };
    hooks.beforeBatch = [&] { CheckInterrupted(o.input); };
    hooks.done = [&](std::int64_t tiles, std::int64_t bytes) { progress.Advance(tiles, bytes); };
    hooks.afterTile = TestHookAfterTile;
    wts::WriteOptions options;
    options.threads = summary.threads;
    options.overwrite = o.overwrite;
    options.store = o.run.store;
    options.resampling = o.settings.resampling;
    // What a killed first encode left at the path goes, and the user hears of it.
    if (const auto removed = wts::TileStore::RemoveAbandoned(o.store))
        std::fprintf(stderr, "wavetile: %s\n", removed->c_str());
    summary.layers = wts::WriteLayers(source, o.store, plans, options, hooks);
    progress.Finish();
    summary.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return summary;
}

}  // namespace wavetile::cli
