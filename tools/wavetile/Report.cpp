#include "Report.hpp"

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
    std::string text = "lossy";
    if (l.relErr > 0) text += Format(", rel-err %g", l.relErr);
    if (l.maxAbsErr > 0) text += Format(", max-abs-err %g", l.maxAbsErr);
    return text + (l.strict ? ", strict" : "");
}

// What a lossy layer's tiles are kept within, in words: "1.05 x the
// request and the bound 0.5" (`joiner` " and ", or " or " for a tile that
// misses them).
std::string AllowedText(const wts::LayerInfo& l, const char* joiner) {
    std::string text;
    if (l.relErr > 0) text = l.strict ? std::string("the request") : std::string("1.05 x the request");
    if (l.maxAbsErr > 0) text += (text.empty() ? "" : joiner) + Format("the bound %g", l.maxAbsErr);
    return text;
}

// PSNR in dB as text: "inf" when exact.
std::string PsnrText(double psnr) { return std::isinf(psnr) ? std::string("inf") : Format("%.2f dB", psnr); }

void PsnrJson(JsonWriter& j, const char* key, double psnr) {
    if (std::isnan(psnr)) {
        j.Key(key).Null();
    } else if (std::isinf(psnr)) {
        j.Field(key, "inf");  // identical
    } else {
        j.Field(key, psnr);
    }
}

void LayerJson(JsonWriter& j, const wts::LayerInfo& l) {
    j.Field("name", l.name).Field("layer_type", wts::KindName(l.kind));
    j.Field("width", l.width).Field("height", l.height);
    j.Field("tile_size", l.tileSize).Field("mode", l.lossy ? "lossy" : "lossless").Field("rel_err", l.relErr);
    if (l.maxAbsErr > 0) {
        j.Field("max_abs_err_bound", l.maxAbsErr);
    } else {
        j.Key("max_abs_err_bound").Null();
    }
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
        const wts::LayerKind kind = l.info.kind;
        const wts::ErrorStats& e = l.error.judged;
        const double mbps = l.seconds > 0 ? static_cast<double>(l.stats.rawBytes) / 1e6 / l.seconds : 0.0;
        o << Format("%s: %s layer %d x %d, %lld tiles of %d, %s: %s -> %s (ratio %.2f), %.1f MB/s\n",
                    l.info.name.c_str(), wts::KindName(kind), l.info.width, l.info.height,
                    static_cast<long long>(l.stats.tiles), l.info.tileSize, ModeText(l.info).c_str(),
                    Bytes(l.stats.rawBytes).c_str(), Bytes(l.stats.storedBytes).c_str(),
                    Ratio(l.stats.rawBytes, l.stats.storedBytes), mbps);
        o << "  error (" << wts::JudgedMeasureName(kind) << "): mean relative " << Percent(e.MeanRelative())
          << Format(", max absolute %g, RMSE %g", e.maxAbsolute, e.Rmse());
        if (kind == wts::LayerKind::Rgba) {
            o << ", RGB PSNR " << PsnrText(l.error.Psnr(kind)) << Format(", largest alpha error %g", l.error.alphaMaxAbsolute);
        } else if (kind != wts::LayerKind::Attribute) {
            o << ", PSNR " << PsnrText(l.error.Psnr(kind));
        }
        if (e.noDataMismatches) o << ", no-data mismatches " << e.noDataMismatches;
        o << "\n";
        if (kind == wts::LayerKind::Semantic && l.info.lossy) {
            o << "  changed classes: " << Percent(e.ChangedShare()) << " of the nodes (lossy coding changes classes)\n";
        }
        if (l.info.lossy) {
            const std::string allowed = AllowedText(l.info, " and ");
            const std::string worst = "worst tile " + Percent(l.worstRelErr);
            if (l.overTarget == 0) {
                o << "  every tile within " << allowed << " (" << worst << ")\n";
            } else if (l.info.strict) {
                const std::int64_t lossless = l.repackedLossLess;
                o << Format("  %lld tiles were not within %s with their no-data nodes in place and were re-packed: "
                            "%lld lossy at a tighter target, %lld loss-less (%s)\n",
                            static_cast<long long>(l.overTarget), allowed.c_str(),
                            static_cast<long long>(l.overTarget - lossless), static_cast<long long>(lossless),
                            worst.c_str());
            } else {
                const std::string moved = e.noDataMismatches ? " or with no-data nodes that moved" : "";
                o << Format("  %lld tiles beyond %s%s (%s, %.2fx the request); --strict re-packs them\n",
                            static_cast<long long>(l.overTarget), AllowedText(l.info, " or ").c_str(), moved.c_str(),
                            worst.c_str(),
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
        const wts::LayerKind kind = l.info.kind;
        const wts::ErrorStats& e = l.error.judged;
        j.BeginObject();
        LayerJson(j, l.info);
        j.Field("tiles", l.stats.tiles).Field("raw_bytes", l.stats.rawBytes).Field("stored_bytes", l.stats.storedBytes);
        j.Field("ratio", Ratio(l.stats.rawBytes, l.stats.storedBytes));
        j.Field("mb_per_s", l.seconds > 0 ? static_cast<double>(l.stats.rawBytes) / 1e6 / l.seconds : 0.0);
        j.Field("measure", wts::JudgedMeasureName(kind));
        j.Field("mean_rel_err", e.MeanRelative()).Field("max_abs_err", e.maxAbsolute);
        j.Field("rmse", e.Rmse());
        PsnrJson(j, "psnr", l.error.Psnr(kind));
        if (kind == wts::LayerKind::Rgba) j.Field("max_alpha_err", l.error.alphaMaxAbsolute);
        if (kind == wts::LayerKind::Semantic) j.Field("changed_classes", e.ChangedShare());
        j.Field("nodata_mismatches", e.noDataMismatches);
        j.Field("tiles_over_target", l.overTarget).Field("worst_tile_rel_err", l.worstRelErr);
        j.Field("tiles_repacked", l.stats.repacked).Field("tiles_repacked_lossless", l.repackedLossLess);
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
    o << s.store << ": " << s.layers.size() << (s.layers.size() == 1 ? " layer, " : " layers, ") << Bytes(s.fileBytes)
      << "\n";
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
        o << Format("  %-14s %s\n", "crs", CrsLabel(l.crsWkt).c_str());
        o << Format("  %-14s %s (%s)\n", "source", l.source.c_str(), l.sourceType.c_str());
        o << Format("  %-14s %s\n", "record kinds", KindsText(st).c_str());
        o << Format("  %-14s %s raw, %s stored, ratio %.2f\n", "size", Bytes(st.rawBytes).c_str(),
                    Bytes(st.storedBytes).c_str(), Ratio(st.rawBytes, st.storedBytes));
        if (l.lossy) {
            o << Format("  %-14s %s: %lld tiles beyond %s, %lld re-packed by --strict, worst tile %s\n", "error",
                        wts::JudgedMeasureName(l.kind), static_cast<long long>(st.overTarget),
                        AllowedText(l, " or ").c_str(), static_cast<long long>(st.repacked),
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
    j.BeginObject().Field("store", s.store).Field("file_bytes", s.fileBytes).BeginArray("layers");
    for (const auto& [l, st] : s.layers) {
        j.BeginObject();
        LayerJson(j, l);
        j.Field("tiles", st.tiles).Field("raw_bytes", st.rawBytes).Field("stored_bytes", st.storedBytes);
        j.Field("ratio", Ratio(st.rawBytes, st.storedBytes)).Field("tiles_over_target", st.overTarget);
        j.Field("tiles_repacked", st.repacked).Field("measure", wts::JudgedMeasureName(l.kind));
        j.Field("worst_tile_rel_err", st.maxRelErr);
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
        o << "  PSNR                 " << (std::isinf(p) ? std::string("inf (identical)") : PsnrText(p)) << "\n";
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
    PsnrJson(j, "psnr", r.bytes ? r.error.Psnr(255.0) : std::nan(""));
    j.Field("nodata_mismatches", r.error.noDataMismatches);
    if (!png.empty()) j.Field("picture", png).Field("heat_scale", r.heatScale);
    j.EndObject();
    return j.str() + "\n";
}

}  // namespace wavetile::cli
