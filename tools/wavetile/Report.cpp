#include "Report.hpp"

#include <gdal_rat.h>
#include <ogr_spatialref.h>

#include <cmath>
#include <sstream>

#include "Json.hpp"

namespace wavetile::cli {

namespace {

std::string Format(const char* fmt, auto... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

std::string Percent(double v) { return Format("%.4f %%", v * 100.0); }

std::string KindsText(const wts::LayerStats& s) {
    std::string out;
    for (int k = 0; k < wts::kRecordKinds; ++k) {
        if (s.kinds[static_cast<std::size_t>(k)] == 0) continue;
        out += (out.empty() ? "" : ", ") + std::string(wts::RecordKindName(k)) + " " +
               std::to_string(s.kinds[static_cast<std::size_t>(k)]);
    }
    return out.empty() ? "none" : out;
}

void KindsJson(JsonWriter& j, const wts::LayerStats& s) {
    j.BeginObject("record_kinds");
    for (int k = 0; k < wts::kRecordKinds; ++k) j.Field(wts::RecordKindName(k), s.kinds[static_cast<std::size_t>(k)]);
    j.EndObject();
}

std::string ModeText(const wts::LayerInfo& l) {
    if (!l.lossy) return "loss-less";
    return Format("lossy, rel-err %g%s", l.relErr, l.strict ? ", strict" : "");
}

void LayerJson(JsonWriter& j, const wts::LayerInfo& l) {
    j.Field("name", l.name).Field("layer_type", wts::KindName(l.kind));
    j.Field("width", l.width).Field("height", l.height);
    j.Field("tile_size", l.tileSize).Field("mode", l.lossy ? "lossy" : "lossless").Field("rel_err", l.relErr);
    j.Field("strict", l.strict).Field("no_value", static_cast<double>(l.noValue));
    if (l.nodata && std::isnan(*l.nodata)) {
        j.Field("nodata", "nan");
    } else if (l.nodata) {
        j.Field("nodata", *l.nodata);
    } else {
        j.Key("nodata").Null();
    }
    j.Field("crs", CrsLabel(l.crsWkt)).Field("source", l.source).Field("source_type", l.sourceType);
    if (l.kind == wts::LayerKind::Rgba) j.Field("alpha", wts::AlphaName(l.alpha));
    if (const auto rat = wts::LayerAttributeTable(l)) {
        j.Field("attribute_rows", rat->GetRowCount()).BeginArray("attribute_columns");
        for (int c = 0; c < rat->GetColumnCount(); ++c) j.Value(rat->GetNameOfCol(c));
        j.EndArray();
    }
}

}  // namespace

std::string Bytes(std::int64_t n) {
    const double v = static_cast<double>(n);
    if (n < 1000) return std::to_string(n) + " B";
    if (n < 1000000) return Format("%.1f kB", v / 1e3);
    if (n < 1000000000) return Format("%.2f MB", v / 1e6);
    return Format("%.2f GB", v / 1e9);
}

double Ratio(std::int64_t raw, std::int64_t stored) {
    return stored > 0 ? static_cast<double>(raw) / static_cast<double>(stored) : 0.0;
}

std::string CrsLabel(const std::string& wkt) {
    if (wkt.empty()) return "-";
    OGRSpatialReference srs;
    if (srs.importFromWkt(wkt.c_str()) != OGRERR_NONE) return "?";
    const char* auth = srs.GetAuthorityName(nullptr);
    const char* code = srs.GetAuthorityCode(nullptr);
    if (auth && code) return std::string(auth) + ":" + code;
    const char* name = srs.GetName();
    return name ? name : "?";
}

std::string EncodeText(const EncodeSummary& s, bool verbose) {
    std::ostringstream o;
    for (const wts::LayerSummary& l : s.layers) {
        const double mbps = l.seconds > 0 ? static_cast<double>(l.stats.rawBytes) / 1e6 / l.seconds : 0.0;
        const std::int64_t sourceBytes = wts::LayerSourceBytes(l.info);
        o << Format("%s: %s layer %d x %d, %lld tiles of %d, %s: %s -> %s (ratio %.2f), %.1f MB/s\n",
                    l.info.name.c_str(), wts::KindName(l.info.kind), l.info.width, l.info.height,
                    static_cast<long long>(l.stats.tiles), l.info.tileSize, ModeText(l.info).c_str(),
                    Bytes(sourceBytes).c_str(), Bytes(l.stats.storedBytes).c_str(),
                    Ratio(sourceBytes, l.stats.storedBytes), mbps);
        o << "  error: mean relative " << Percent(l.error.MeanRelative()) << Format(", max absolute %g", l.error.maxAbsolute);
        if (l.error.noDataMismatches) o << ", no-data mismatches " << l.error.noDataMismatches;
        o << "\n";
        if (l.source.roundedToFloat32 != 0) {
            o << Format("  %lld %s values rounded to 32-bit floats (--accept-float32), by up to %g\n",
                        static_cast<long long>(l.source.roundedToFloat32), l.info.sourceType.c_str(),
                        l.source.largestRounding);
        }
        if (l.info.lossy) {
            if (l.overTarget == 0) {
                o << "  every tile meets the target\n";
            } else if (l.info.strict) {
                o << Format("  %lld tiles missed the target (worst %s) and were re-packed loss-less\n",
                            static_cast<long long>(l.overTarget), Percent(l.worstRelErr).c_str());
            } else {
                o << Format("  %lld tiles exceed the target (worst %s, %.1fx the target); --strict re-packs them "
                            "loss-less\n",
                            static_cast<long long>(l.overTarget), Percent(l.worstRelErr).c_str(),
                            l.info.relErr > 0 ? l.worstRelErr / l.info.relErr : 0.0);
            }
        }
        if (verbose) o << "  record kinds: " << KindsText(l.stats) << "\n";
    }
    o << Format("stored in %s (%d thread%s, %.2f s)\n", s.store.c_str(), s.threads, s.threads == 1 ? "" : "s",
                s.seconds);
    return o.str();
}

std::string EncodeJson(const EncodeSummary& s) {
    JsonWriter j;
    j.BeginObject().Field("command", "encode").Field("input", s.input).Field("store", s.store);
    j.Field("threads", s.threads).Field("seconds", s.seconds).BeginArray("layers");
    for (const wts::LayerSummary& l : s.layers) {
        j.BeginObject();
        LayerJson(j, l.info);
        j.Field("tiles", l.stats.tiles).Field("raw_bytes", l.stats.rawBytes).Field("stored_bytes", l.stats.storedBytes);
        j.Field("source_bytes", wts::LayerSourceBytes(l.info));
        j.Field("ratio", Ratio(wts::LayerSourceBytes(l.info), l.stats.storedBytes));
        j.Field("rounded_to_float32", l.source.roundedToFloat32).Field("largest_rounding", l.source.largestRounding);
        j.Field("mb_per_s", l.seconds > 0 ? static_cast<double>(l.stats.rawBytes) / 1e6 / l.seconds : 0.0);
        j.Field("mean_rel_err", l.error.MeanRelative()).Field("max_abs_err", l.error.maxAbsolute);
        j.Field("rmse", l.error.Rmse()).Field("nodata_mismatches", l.error.noDataMismatches);
        j.Field("tiles_over_target", l.overTarget).Field("worst_tile_rel_err", l.worstRelErr);
        j.Field("tiles_repacked", l.stats.repacked);
        KindsJson(j, l.stats);
        j.EndObject();
    }
    j.EndArray().EndObject();
    return j.str() + "\n";
}

std::string DecodeText(const DecodeSummary& s) {
    return Format("%s: %s window %d %d %d %d, %lld tiles -> %s (%.2f s)\n", s.store.c_str(), s.layer.c_str(),
                  s.window.xoff, s.window.yoff, s.window.width, s.window.height, static_cast<long long>(s.tiles),
                  s.output.c_str(), s.seconds);
}

std::string DecodeJson(const DecodeSummary& s) {
    JsonWriter j;
    j.BeginObject().Field("command", "decode").Field("store", s.store).Field("layer", s.layer);
    j.Field("output", s.output).BeginArray("window");
    j.Value(s.window.xoff).Value(s.window.yoff).Value(s.window.width).Value(s.window.height).EndArray();
    j.Field("tiles", s.tiles).Field("raw_bytes", s.rawBytes).Field("seconds", s.seconds).EndObject();
    return j.str() + "\n";
}

std::string InfoText(const StoreInfo& s, bool verbose) {
    std::ostringstream o;
    std::int64_t tileBytes = 0;
    for (const auto& layer : s.layers) tileBytes += layer.second.storedBytes;
    o << s.store << ": " << s.layers.size() << (s.layers.size() == 1 ? " layer, " : " layers, ") << Bytes(s.fileBytes)
      << " on disk, " << Bytes(tileBytes) << " of tiles\n";
    for (const auto& [l, st] : s.layers) {
        o << "\n" << l.name << "\n";
        o << Format("  %-14s %s, %d x %d, tiles of %d (%lld)\n", "layer", wts::KindName(l.kind), l.width, l.height,
                    l.tileSize, static_cast<long long>(st.tiles));
        o << Format("  %-14s %s\n", "settings", ModeText(l).c_str());
        if (l.kind == wts::LayerKind::Attribute) {
            o << Format("  %-14s %g\n", "no-value", static_cast<double>(l.noValue));
        }
        if (l.nodata) o << Format("  %-14s %g\n", "no-data", *l.nodata);
        if (l.kind == wts::LayerKind::Rgba) o << Format("  %-14s %s\n", "alpha", wts::AlphaName(l.alpha));
        if (const auto rat = wts::LayerAttributeTable(l)) {
            std::string columns;
            for (int c = 0; c < rat->GetColumnCount(); ++c) columns += (c ? ", " : "") + std::string(rat->GetNameOfCol(c));
            o << Format("  %-14s %d rows (%s)\n", "attributes", rat->GetRowCount(), columns.c_str());
        }
        o << Format("  %-14s %s\n", "crs", CrsLabel(l.crsWkt).c_str());
        o << Format("  %-14s %s (%s)\n", "source", l.source.c_str(), l.sourceType.c_str());
        o << Format("  %-14s %s\n", "record kinds", KindsText(st).c_str());
        o << Format("  %-14s %s in the source, %s stored, ratio %.2f\n", "size",
                    Bytes(wts::LayerSourceBytes(l)).c_str(), Bytes(st.storedBytes).c_str(),
                    Ratio(wts::LayerSourceBytes(l), st.storedBytes));
        if (l.lossy) {
            o << Format("  %-14s %lld tiles over the target, %lld re-packed loss-less, worst tile %s\n", "error",
                        static_cast<long long>(st.overTarget), static_cast<long long>(st.repacked),
                        Percent(st.maxRelErr).c_str());
        }
        if (verbose && !l.measured.empty()) o << Format("  %-14s %s\n", "measured", l.measured.c_str());
        if (verbose && l.geoTransform) {
            const auto& g = *l.geoTransform;
            o << Format("  %-14s %.10g %.10g %.10g %.10g %.10g %.10g\n", "geotransform", g[0], g[1], g[2], g[3], g[4], g[5]);
        }
    }
    return o.str();
}

std::string InfoJson(const StoreInfo& s) {
    JsonWriter j;
    std::int64_t tileBytes = 0;
    for (const auto& layer : s.layers) tileBytes += layer.second.storedBytes;
    j.BeginObject().Field("store", s.store).Field("file_bytes", s.fileBytes).Field("tile_bytes", tileBytes);
    j.BeginArray("layers");
    for (const auto& [l, st] : s.layers) {
        j.BeginObject();
        LayerJson(j, l);
        j.Field("tiles", st.tiles).Field("raw_bytes", st.rawBytes).Field("stored_bytes", st.storedBytes);
        j.Field("source_bytes", wts::LayerSourceBytes(l));
        j.Field("ratio", Ratio(wts::LayerSourceBytes(l), st.storedBytes)).Field("tiles_over_target", st.overTarget);
        j.Field("tiles_repacked", st.repacked).Field("worst_tile_rel_err", st.maxRelErr);
        KindsJson(j, st);
        if (l.geoTransform) {
            j.BeginArray("geotransform");
            for (double v : *l.geoTransform) j.Value(v);
            j.EndArray();
        }
        j.EndObject();
    }
    j.EndArray().EndObject();
    return j.str() + "\n";
}

std::string CompareText(const CompareResult& r, const std::string& png) {
    std::ostringstream o;
    o << Format("%s vs %s: %d x %d, %d band%s%s\n", r.a.c_str(), r.b.c_str(), r.width, r.height, r.bands,
                r.bands == 1 ? "" : "s",
                r.bandsA != r.bandsB ? Format(" compared (%d and %d bands)", r.bandsA, r.bandsB).c_str() : "");
    o << "  mean relative error  " << Percent(r.error.MeanRelative()) << "\n";
    o << Format("  max absolute error   %g\n", r.error.maxAbsolute);
    o << Format("  RMSE                 %g\n", r.error.Rmse());
    if (r.bytes) {
        const double p = r.error.Psnr(255.0);
        o << (std::isinf(p) ? std::string("  PSNR                 inf (identical)\n") : Format("  PSNR                 %.2f dB\n", p));
    }
    o << Format("  no-data mismatches   %lld\n", static_cast<long long>(r.error.noDataMismatches));
    if (!png.empty()) {
        o << Format("  picture              %s (reference | result | |error|, white = %g)\n", png.c_str(), r.heatScale);
    }
    return o.str();
}

std::string CompareJson(const CompareResult& r, const std::string& png) {
    JsonWriter j;
    j.BeginObject().Field("command", "compare").Field("a", r.a).Field("b", r.b).Field("width", r.width);
    j.Field("height", r.height).Field("bands", r.bands).Field("nodes", r.error.count);
    j.Field("mean_rel_err", r.error.MeanRelative()).Field("max_abs_err", r.error.maxAbsolute);
    j.Field("rmse", r.error.Rmse());
    if (r.bytes && std::isinf(r.error.Psnr(255.0))) {
        j.Field("psnr", "inf");  // identical
    } else if (r.bytes) {
        j.Field("psnr", r.error.Psnr(255.0));
    } else {
        j.Key("psnr").Null();
    }
    j.Field("nodata_mismatches", r.error.noDataMismatches);
    if (!png.empty()) j.Field("picture", png).Field("heat_scale", r.heatScale);
    j.EndObject();
    return j.str() + "\n";
}

}  // namespace wavetile::cli
