#pragma once
// Overview levels of a layer: the reduced copies a reader of a zoomed-out
// view decodes instead of every tile. Level k holds the layer reduced by
// LayerInfo::overviewFactors[k - 1] (LayerInfo::Plane gives its size and
// geotransform), tiled and coded with the layer's own settings.
//
// Every level is computed from the full-resolution nodes as they stream
// past, row by row, never from another level: node (x, y) of a level of
// factor f stands for the block of full-resolution nodes x f .. x f + f - 1,
// y f .. y f + f - 1 (cut at the layer's edge). No-data nodes (the marker of
// attribute layers, the no-data value of gray and class layers, transparent
// or no-data nodes of RGBA layers) never take part; a node whose block holds
// no valid node is no-data.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "LayerModel.hpp"
#include "TileStore.hpp"

namespace wavetile::wts {

class TileCoder;

// How a block of nodes becomes one node of a level.
// - Average: the mean of the valid nodes (byte layers rounded, halves up);
//   RGBA colours weighted by their alpha, the alpha the mean of the block's
//   (with alpha from a no-data value: 255 when any node is valid, else 0).
// - Nearest: the node at the block's centre (x f + w / 2, y f + h / 2 for a
//   block of w x h nodes), as it is, no-data or not.
// - Mode: the most frequent valid value, the smallest of equally frequent ones
//   (RGBA: whole colours with their alpha, by their bytes).
enum class Resampling { Average, Nearest, Mode };
const char* ResamplingName(Resampling r);  // "average", "nearest", "mode"
// Any letter case ("AVERAGE", as GDAL passes it); nothing for other names.
std::optional<Resampling> ResamplingFromName(const std::string& name);
// Mode for class (semantic) layers, whose classes have no mean; Average otherwise.
Resampling DefaultResampling(LayerKind kind);

// The factors 2, 4, 8, ... up to the first whose level fits in one tile;
// none for a layer that fits in one tile.
std::vector<int> AutoOverviewFactors(int width, int height, int tileSize);
// The factors of a list such as "2,4,8" (each 2 to 2^30, as written);
// nothing for any other text.
std::optional<std::vector<int>> OverviewFactorList(const std::string& factors);
// The factors `levels` names for a layer of that size: "none", "auto" or a
// list such as "2,4,8". BadRequest for anything else, or for factors that do
// not increase from 2 or exceed the layer's larger side.
std::vector<int> OverviewFactorsFor(const std::string& levels, int width, int height, int tileSize);
// The tiles and raw bytes of every level and band of a layer (for progress).
std::int64_t TilesOfAllLevels(const LayerInfo& layer);
std::int64_t RawBytesOfAllLevels(const LayerInfo& layer);

struct LayerPlan;
// Sets every plan's overviewFactors as `levels` (OverviewFactorsFor) names them for its size.
void PlanOverviews(std::vector<LayerPlan>& plans, const std::string& levels);
// Why the factors do not fit a layer of that size (FirstUnfitOverviewFactor),
// or nothing when they do.
std::optional<std::string> UnfitOverviewFactors(const std::vector<int>& factors, int width, int height);
// BadRequest unless the factors increase, start at 2 or more and stay within
// the layer's larger side (what a store accepts).
void CheckOverviewFactors(const std::vector<int>& factors, int width, int height);

// One tile of an overview level, cut from the level's nodes in the layer's
// raw format, ready to pack.
struct LevelTile {
    int level = 0, band = 0, row = 0, column = 0, width = 0, height = 0;
    std::vector<std::uint8_t> nodes;
};

// Builds the levels of a layer (`layer` at level 0, its overviewFactors set)
// from its full-resolution rows: each band's rows are given in order, top to
// bottom, over the whole width, and the tiles of every level come out as
// soon as their rows are complete. Memory, for each band from its first rows
// to its last (one band at a time when they are fed one after the other): a
// row of accumulators per level (Average, Nearest) or the block of
// full-resolution rows a level's row needs (Mode: factor x width nodes), plus
// one row of tiles per level. Averages of
// a level whose factor a finer level's divides sum that level's block sums,
// so that the full resolution is added up once, not once per level.
class OverviewBuilder {
public:
    OverviewBuilder(const LayerInfo& layer, Resampling resampling);
    ~OverviewBuilder();
    OverviewBuilder(const OverviewBuilder&) = delete;
    OverviewBuilder& operator=(const OverviewBuilder&) = delete;

    // `count` rows of `band` (the next ones), width x count nodes, row by row.
    void AddRows(int band, const std::uint8_t* rows, int count);
    // The tiles completed since the last call, level by level in row-major order.
    std::vector<LevelTile> TakeTiles();
    // The tiles of the overview levels in all.
    std::int64_t TotalTiles() const;

private:
    struct Level;
    void FeedFull(Level& level, const std::uint8_t* row);
    void FeedParent(Level& level, const Level& parent);
    // After an input row of level `index` of `band`: completes its block once all its rows are in.
    void EndInputRow(int band, std::size_t index);
    // The levels of stored band `band`, made at its first rows.
    std::vector<std::unique_ptr<Level>> MakeLevels(int band) const;

    LayerInfo layer_;
    Resampling resampling_;
    // [band][level - 1]: only while the band is fed (from its first rows to
    // its last), so that bands fed one after the other hold one band's levels.
    std::vector<std::vector<std::unique_ptr<Level>>> levels_;
    std::vector<bool> finished_;  // [band]: all its rows are in
    std::vector<LevelTile> ready_;
};

// The nodes of one level computed at once from the full-resolution nodes of
// `layer` (width x height, raw, row by row): for tests and small rasters.
std::vector<std::uint8_t> ReduceNodes(const LayerInfo& layer, const std::uint8_t* nodes, int factor,
                                      Resampling resampling);

// Packs level tiles on `threads` workers with their own coders (`coders`,
// at least `threads` of them, made for the layer) into `out` (same order).
void PackLevelTiles(std::vector<std::unique_ptr<TileCoder>>& coders, int threads, const std::vector<LevelTile>& tiles,
                    std::vector<StoredTile>& out);

// Replaces the overview levels of layer `layerName` in the store at
// `storePath` with `factors` (none: removes them), computed from the layer's
// decoded full-resolution tiles, in one transaction that rewrites the layer
// row's factors and its level tiles: a run that fails or is killed leaves
// the layer as it was. `progress` (0 .. 1) may throw an Error to stop.
// Returns the layer as it is now.
LayerInfo RebuildOverviews(const std::string& storePath, const std::string& layerName, const std::vector<int>& factors,
                           Resampling resampling, int threads, const std::function<void(double done)>& progress = {});

}  // namespace wavetile::wts
