#pragma once
// What the clients report about layers: the fields of a layer and of a
// packed layer, by name and in order, as neutral values. The tool's --json
// writer and the Python package's dicts render the same fields from here, so
// that `wavetile encode --json`, Store.write and encode_raster say the same.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "LayerModel.hpp"
#include "LayerWriter.hpp"
#include "TileStore.hpp"

namespace wavetile::wts {

// One named value: nothing, a flag, an integer, a number (a number that is
// not finite is nothing), a text, a list of texts, a nested list of fields or
// a list of items (each a Fields value, whose key is not used).
struct SummaryField {
    enum class Type { Null, Flag, Integer, Number, Text, Texts, Fields, List };
    std::string key;
    Type type = Type::Null;
    bool flag = false;
    std::int64_t integer = 0;
    double number = 0;
    std::string text;
    std::vector<std::string> texts;
    std::vector<SummaryField> fields;
};
using Summary = std::vector<SummaryField>;

// A layer as the store describes it: name, layer_type, width, height,
// tile_size, mode, rel_err, max_abs_err_bound (nothing without a bound),
// strict, no_value, nodata (a number, "nan" or nothing), crs (its label),
// source, source_type, bands (the raster bands a reader gives, each with its
// description and color, GDAL's name of its colour interpretation), for RGBA
// layers alpha and, for layers with a raster attribute table, attribute_rows
// and attribute_columns (their names).
Summary LayerFields(const LayerInfo& layer);

// The counts of the record kinds (record_kinds, every kind by name).
SummaryField RecordKindFields(const LayerStats& stats);
// The record kinds a layer holds as every client names them, in order, with
// their counts (those of none included): the five kinds of the records, with
// quantized records ("Quantized") apart from the loss-less ones.
std::vector<std::pair<const char*, std::int64_t>> ReportedRecordKinds(const LayerStats& stats);

// The levels of a layer (levels): for level 0, 1, ... its factor (1 for the
// full resolution), width, height, tiles and stored_bytes.
SummaryField LevelFields(const LayerInfo& layer, const LayerStats& stats);

// A packed layer: LayerFields, then tiles, raw_bytes, stored_bytes,
// source_bytes (LayerSourceBytes), ratio (LayerRatio), overview_bytes and
// overview_share (OverviewBytes, and their share of the stored bytes),
// rounded_to_float32 and largest_rounding (source values a loss-less layer
// accepted as 32-bit floats), mb_per_s, measure (what the errors are taken
// over), mean_rel_err, max_abs_err, rmse, psnr (nothing for attribute layers,
// "inf" when exact), max_alpha_err (RGBA), changed_classes (semantic),
// nodata_mismatches, tiles_over_target, worst_tile_rel_err, tiles_repacked,
// tiles_repacked_lossless, record_kinds and levels. The tiles and bytes
// are those of every level.
Summary PackedLayerFields(const LayerSummary& packed);

// Bytes per stored byte, 0 when nothing was stored.
double Ratio(std::int64_t raw, std::int64_t stored);
// The stored bytes of a layer's overview levels (1 and up).
std::int64_t OverviewBytes(const LayerStats& stats);
// The ratio of a layer: its source bytes per stored byte of level 0, the
// full resolution the source holds; the overview levels are stored on top
// (OverviewBytes) and would understate it.
double LayerRatio(const LayerInfo& layer, const LayerStats& stats);

// A PSNR in dB: nothing when there is none (NaN), "inf" when exact.
SummaryField PsnrField(const char* key, double psnr);

// A short name of a CRS ("EPSG:32725", or the WKT's name), "-" when none,
// "?" when the WKT cannot be read.
std::string CrsLabel(const std::string& wkt);

}  // namespace wavetile::wts
