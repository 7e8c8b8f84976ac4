#include "Summary.hpp"

#include <gdal_rat.h>
#include <ogr_spatialref.h>

#include <cmath>

namespace wavetile::wts {

namespace {

SummaryField Field(const char* key, SummaryField::Type type) {
    SummaryField f;
    f.key = key;
    f.type = type;
    return f;
}

SummaryField Null(const char* key) { return Field(key, SummaryField::Type::Null); }

SummaryField Flag(const char* key, bool v) {
    SummaryField f = Field(key, SummaryField::Type::Flag);
    f.flag = v;
    return f;
}

SummaryField Integer(const char* key, std::int64_t v) {
    SummaryField f = Field(key, SummaryField::Type::Integer);
    f.integer = v;
    return f;
}

// NaN and infinities become Null under the same key, so callers that must tell them apart have to
// test the value first, as the nodata and PSNR code does.
SummaryField Number(const char* key, double v) {
    if (!std::isfinite(v)) return Null(key);
    SummaryField f = Field(key, SummaryField::Type::Number);
    f.number = v;
    return f;
}

SummaryField Text(const char* key, std::string v) {
    SummaryField f = Field(key, SummaryField::Type::Text);
    f.text = std::move(v);
    return f;
}

SummaryField Texts(const char* key, std::vector<std::string> v) {
    SummaryField f = Field(key, SummaryField::Type::Texts);
    f.texts = std::move(v);
    return f;
}

}  // namespace

Summary LayerFields(const LayerInfo& l) {
    Summary s{Text("name", l.name),
              Text("layer_type", KindName(l.kind)),
              Integer("width", l.width),
              Integer("height", l.height),
              Integer("tile_size", l.tileSize),
              Text("mode", l.lossy ? "lossy" : "lossless"),
              Number("rel_err", l.relErr),
              l.maxAbsErr > 0 ? Number("max_abs_err_bound", l.maxAbsErr) : Null("max_abs_err_bound"),
              Flag("strict", l.strict),
              Number("no_value", static_cast<double>(l.noValue))};
    if (l.nodata && std::isnan(*l.nodata)) {
        s.push_back(Text("nodata", "nan"));
    } else if (l.nodata) {
        s.push_back(Number("nodata", *l.nodata));
    } else {
        s.push_back(Null("nodata"));
    }
    s.push_back(Text("crs", CrsLabel(l.crsWkt)));
    s.push_back(Text("source", l.source));
    s.push_back(Text("source_type", l.sourceType));
    SummaryField bands = Field("bands", SummaryField::Type::List);
    for (const BandInfo& b : LayerBands(l)) {
        SummaryField band = Field("", SummaryField::Type::Fields);
        band.fields = {Text("description", b.description), Text("color", b.color)};
        bands.fields.push_back(std::move(band));
    }
    s.push_back(std::move(bands));
    if (l.kind == LayerKind::Rgba) s.push_back(Text("alpha", AlphaName(l.alpha)));
    if (const auto rat = LayerAttributeTable(l)) {
        std::vector<std::string> columns;
        for (int c = 0; c < rat->GetColumnCount(); ++c) columns.emplace_back(rat->GetNameOfCol(c));
        s.push_back(Integer("attribute_rows", rat->GetRowCount()));
        s.push_back(Texts("attribute_columns", std::move(columns)));
    }
    return s;
}

std::vector<std::pair<const char*, std::int64_t>> ReportedRecordKinds(const LayerStats& stats) {
    std::vector<std::pair<const char*, std::int64_t>> kinds;
    for (int k = 0; k < kRecordKinds; ++k) {
        kinds.emplace_back(RecordKindName(k), stats.kinds[static_cast<std::size_t>(k)]);
        if (k == 3) kinds.emplace_back("Quantized", stats.quantized);
    }
    return kinds;
}

SummaryField RecordKindFields(const LayerStats& stats) {
    SummaryField f = Field("record_kinds", SummaryField::Type::Fields);
    for (const auto& [name, count] : ReportedRecordKinds(stats)) f.fields.push_back(Integer(name, count));
    return f;
}

SummaryField LevelFields(const LayerInfo& layer, const LayerStats& stats) {
    SummaryField f = Field("levels", SummaryField::Type::Fields);
    for (int k = 0; k < layer.Levels(); ++k) {
        const LayerInfo plane = layer.Plane(k, 0);
        const auto at = static_cast<std::size_t>(k);
        SummaryField level = Field("", SummaryField::Type::Fields);
        level.key = std::to_string(k);
        level.fields = {Integer("factor", k == 0 ? 1 : layer.overviewFactors[at - 1]), Integer("width", plane.width),
                        Integer("height", plane.height),
                        Integer("tiles", at < stats.levelTiles.size() ? stats.levelTiles[at] : 0),
                        Integer("stored_bytes", at < stats.levelStoredBytes.size() ? stats.levelStoredBytes[at] : 0)};
        f.fields.push_back(std::move(level));
    }
    return f;
}

Summary PackedLayerFields(const LayerSummary& p) {
    Summary s = LayerFields(p.info);
    const LayerKind kind = p.info.kind;
    const ErrorStats& e = p.error.judged;
    const double mbPerSecond = p.seconds > 0 ? static_cast<double>(p.stats.rawBytes) / 1e6 / p.seconds : 0.0;
    s.insert(s.end(), {Integer("tiles", p.stats.tiles), Integer("raw_bytes", p.stats.rawBytes),
                       Integer("stored_bytes", p.stats.storedBytes), Integer("source_bytes", LayerSourceBytes(p.info)),
                       Number("ratio", LayerRatio(p.info, p.stats)), Integer("overview_bytes", OverviewBytes(p.stats)),
                       Number("overview_share", Ratio(OverviewBytes(p.stats), p.stats.storedBytes)),
                       Integer("rounded_to_float32", p.source.roundedToFloat32),
                       Number("largest_rounding", p.source.largestRounding), Number("mb_per_s", mbPerSecond),
                       Text("measure", JudgedMeasureName(kind)), Number("mean_rel_err", e.MeanRelative()),
                       Number("max_abs_err", e.maxAbsolute), Number("rmse", e.Rmse()),
                       PsnrField("psnr", p.error.Psnr(kind))});  // nothing for attribute layers
    if (kind == LayerKind::Rgba) s.push_back(Number("max_alpha_err", p.error.alphaMaxAbsolute));
    if (kind == LayerKind::Semantic) s.push_back(Number("changed_classes", e.ChangedShare()));
    s.insert(s.end(), {Integer("nodata_mismatches", e.noDataMismatches), Integer("tiles_over_target", p.overTarget),
                       Number("worst_tile_rel_err", p.worstRelErr), Integer("tiles_repacked", p.stats.repacked),
                       Integer("tiles_repacked_lossless", p.repackedLossLess), RecordKindFields(p.stats),
                       LevelFields(p.info, p.stats)});
    return s;
}

SummaryField PsnrField(const char* key, double psnr) { return std::isinf(psnr) ? Text(key, "inf") : Number(key, psnr); }

std::int64_t OverviewBytes(const LayerStats& stats) {
    std::int64_t bytes = 0;
    for (std::size_t k = 1; k < stats.levelStoredBytes.size(); ++k) bytes += stats.levelStoredBytes[k];
    return bytes;
}

double LayerRatio(const LayerInfo& layer, const LayerStats& stats) {
    return Ratio(LayerSourceBytes(layer), stats.storedBytes - OverviewBytes(stats));
}

double Ratio(std::int64_t raw, std::int64_t stored) {
    // Both counts are converted before dividing to keep the fraction: 3 raw and 2 stored bytes
    // give 1.5, not 1.
    return stored > 0 ? static_cast<double>(raw) / static_cast<double>(stored) : 0.0;
}

std::string CrsLabel(const std::string& wkt) {
    if (wkt.empty()) return "-";
    OGRSpatialReference srs;
    if (srs.importFromWkt(wkt.c_str()) != OGRERR_NONE) return "?";
    const char* auth = srs.GetAuthorityName(nullptr);
    const char* code = srs.GetAuthorityCode(nullptr);
    // Both parts are needed for a label; with either one missing, the CRS falls back to its name.
    if (auth && code) return std::string(auth) + ":" + code;
    const char* name = srs.GetName();
    return name ? name : "?";
}

}  // namespace wavetile::wts
