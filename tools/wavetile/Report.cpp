#include "Report.hpp"

#include <gdal_rat.h>

#include <cmath>
#include <sstream>

#include "Json.hpp"
#include "codec/TileMeasure.hpp"
#include "wts/Summary.hpp"

namespace wavetile::cli {

namespace {

// The arguments go straight into C varargs, so strings must be passed as c_str() and 64-bit counts
// cast to long long to match %lld. snprintf never writes past buf; text beyond 511 characters is
// cut off.
std::string Format(const char* fmt, auto... args) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, args...);
    return buf;
}

// Takes a fraction, not a percentage: 0.0123 becomes "1.2300 %".
std::string Percent(double v) { return Format("%.4f %%", v * 100.0); }

std::string KindsText(const wts::LayerStats& s) {
    std::string out;
    for (const auto& [name, count] : wts::ReportedRecordKinds(s)) {
        if (count == 0) continue;
        out += (out.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(count);
    }
    return out.empty() ? "none" : out;
}

// The fields of a summary of the store library, in their order.
void WriteFields(JsonWriter& j, const wts::Summary& fields) {
    for (const wts::SummaryField& f : fields) {
        const char* key = f.key.c_str();
        switch (f.type) {
            case wts::SummaryField::Type::Null:
                j.Key(key).Null();
                break;
            case wts::SummaryField::Type::Flag:
                j.Field(key, f.flag);
                break;
            case wts::SummaryField::Type::Integer:
                j.Field(key, f.integer);
                break;
            case wts::SummaryField::Type::Number:
                j.Field(key, f.number);
                break;
            case wts::SummaryField::Type::Text:
                j.Field(key, f.text);
                break;
            case wts::SummaryField::Type::Texts:
                j.BeginArray(key);
                for (const std::string& t : f.texts) j.Value(t);
                j.EndArray();
                break;
            case wts::SummaryField::Type::Fields:
                j.BeginObject(key);
                WriteFields(j, f.fields);
                j.EndObject();
                break;
            case wts::SummaryField::Type::List:
                j.BeginArray(key);
                for (const wts::SummaryField& item : f.fields) {
                    j.BeginObject();
                    WriteFields(j, item.fields);
                    j.EndObject();
                }
                j.EndArray();
                break;
        }
    }
}

// "4000 x 3000", and " x 6 bands" for a layer stored band by band.
std::string SizeText(const wts::LayerInfo& l) {
    return Format("%d x %d", l.width, l.height) +
           (l.bands.empty() ? std::string() : Format(" x %d bands", l.StoredBands()));
}

// The bands of a layer stored band by band: "1 Red 'B4', 2 Green 'B3', ...".
std::string BandsText(const wts::LayerInfo& l) {
    std::string out;
    int n = 0;
    for (const wts::BandInfo& b : wts::LayerBands(l)) {
        if (++n > 1) out += ", ";
        out += std::to_string(n) + " " + b.color;
        if (!b.description.empty()) out += " '" + b.description + "'";
    }
    return out;
}

// A limit of zero counts as not set and is left out. With relErr 0.01, maxAbsErr 0.5 and strict
// set, the text is "lossy, rel-err 0.01, max-abs-err 0.5, strict".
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
    // A strict layer is held to the request itself; otherwise the library's acceptance factor is
    // shown, so the text follows that factor if it changes.
    if (l.relErr > 0) {
        text = l.strict ? std::string("the request")
                        : Format("%g x the request", Velmora::Pontix::Core::SpatialAPI::AcceptedRelErrFactor());
    }
    // The joiner goes in only after a first part. With an absolute bound alone the text is just
    // "the bound 0.5", and with neither limit it is empty.
    if (l.maxAbsErr > 0) text += (text.empty() ? "" : joiner) + Format("the bound %g", l.maxAbsErr);
    return text;
}

// PSNR in dB as text: "inf" when exact.
std::string PsnrText(double psnr) { return std::isinf(psnr) ? std::string("inf") : Format("%.2f dB", psnr); }

}  // namespace

// Units are decimal, in steps of 1000 rather than 1024: 999 gives "999 B", 1500 gives "1.5 kB" and
// 4560000 gives "4.56 MB".
std::string Bytes(std::int64_t n) {
    const double v = static_cast<double>(n);
    if (n < 1000) return std::to_string(n) + " B";
    if (n < 1000000) return Format("%.1f kB", v / 1e3);
    if (n < 1000000000) return Format("%.2f MB", v / 1e6);
    return Format("%.2f GB", v / 1e9);
}

// The overview levels of a layer in one line: "2x 500 x 400 (4 tiles, 1.2 kB), 4x ...".
// After a layer's ratio (that of its full resolution): the share of the
// stored bytes its overview levels take, when it has some.
std::string OverviewShareText(const wts::LayerStats& st) {
    const std::int64_t overviews = wts::OverviewBytes(st);
    if (overviews == 0) return "";
    return Format(" at full resolution; overview levels %s, %.0f%% of the stored bytes", Bytes(overviews).c_str(),
                  100.0 * wts::Ratio(overviews, st.storedBytes));
}

std::string LevelsText(const wts::LayerInfo& l, const wts::LayerStats& st) {
    std::string text;
    for (int k = 1; k < l.Levels(); ++k) {
        const wts::LayerInfo plane = l.Plane(k, 0);
        const auto at = static_cast<std::size_t>(k);
        const std::int64_t tiles = at < st.levelTiles.size() ? st.levelTiles[at] : 0;
        const std::int64_t bytes = at < st.levelStoredBytes.size() ? st.levelStoredBytes[at] : 0;
        text += Format("%s%dx %d x %d (%lld tiles, %s)", text.empty() ? "" : ", ", l.overviewFactors[at - 1],
                       plane.width, plane.height, static_cast<long long>(tiles), Bytes(bytes).c_str());
    }
    return text;
}

std::string EncodeText(const EncodeSummary& s, bool verbose) {
    std::ostringstream o;
    for (const wts::LayerSummary& l : s.layers) {
        const wts::LayerKind kind = l.info.kind;
        const wts::ErrorStats& e = l.error.judged;
        const double mbps = l.seconds > 0 ? static_cast<double>(l.stats.rawBytes) / 1e6 / l.seconds : 0.0;
        const std::int64_t sourceBytes = wts::LayerSourceBytes(l.info);
        o << Format("%s: %s layer %s, %lld tiles of %d, %s: %s -> %s (ratio %.2f%s), %.1f MB/s\n", l.info.name.c_str(),
                    wts::KindName(kind), SizeText(l.info).c_str(), static_cast<long long>(l.stats.tiles),
                    l.info.tileSize, ModeText(l.info).c_str(), Bytes(sourceBytes).c_str(),
                    Bytes(l.stats.storedBytes).c_str(), wts::LayerRatio(l.info, l.stats),
                    OverviewShareText(l.stats).c_str(), mbps);
        o << "  error (" << wts::JudgedMeasureName(kind) << "): mean relative " << Percent(e.MeanRelative())
          << Format(", max absolute %g, RMSE %g", e.maxAbsolute, e.Rmse());
        if (kind == wts::LayerKind::Rgba) {
            o << ", RGB PSNR " << PsnrText(l.error.Psnr(kind))
              << Format(", largest alpha error %g", l.error.alphaMaxAbsolute);
        } else if (kind != wts::LayerKind::Attribute) {
            o << ", PSNR " << PsnrText(l.error.Psnr(kind));
        }
        if (e.noDataMismatches) o << ", no-data mismatches " << e.noDataMismatches;
        o << "\n";
        if (l.source.roundedToFloat32 != 0) {
            o << Format("  %lld %s values rounded to 32-bit floats%s, by up to %g (counted in the error)\n",
                        static_cast<long long>(l.source.roundedToFloat32), l.info.sourceType.c_str(),
                        l.info.lossy ? "" : " (--accept-float32)", l.source.largestRounding);
        }
        if (kind == wts::LayerKind::Semantic && l.info.lossy) {
            o << "  changed classes: " << Percent(e.ChangedShare()) << " of the nodes (lossy coding changes classes)\n";
        }
        if (l.info.lossy) {
            const std::string allowed = AllowedText(l.info, " and ");
            const std::string worst = "worst tile " + Percent(l.worstRelErr);
            if (l.stats.repacked > 0) {
                const std::int64_t lossless = l.repackedLossLess;
                o << Format(
                    "  %lld tiles were not within %s with their no-data nodes in place and were re-packed: "
                    "%lld lossy at a tighter target, %lld loss-less\n",
                    static_cast<long long>(l.stats.repacked), allowed.c_str(),
                    static_cast<long long>(l.stats.repacked - lossless), static_cast<long long>(lossless));
            }
            if (l.overTarget == 0) {
                o << "  every tile within " << allowed << " (" << worst << ")\n";
            } else {
                o << Format("  %lld tiles beyond %s (%s)\n", static_cast<long long>(l.overTarget),
                            AllowedText(l.info, " or ").c_str(), worst.c_str());
            }
        }
        if (l.info.Levels() > 1) o << "  overviews: " << LevelsText(l.info, l.stats) << "\n";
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
        // The library's fields go directly into the layer object opened above, without a level of
        // their own.
        WriteFields(j, wts::PackedLayerFields(l));
        j.EndObject();
    }
    j.EndArray().EndObject();
    return j.str() + "\n";
}

std::string DecodeText(const DecodeSummary& s) {
    return Format("%s: %s%s window %d %d %d %d, %lld tiles -> %s (%.2f s)\n", s.store.c_str(), s.layer.c_str(),
                  s.level > 0 ? Format(" level %d", s.level).c_str() : "", s.window.xoff, s.window.yoff, s.window.width,
                  s.window.height, static_cast<long long>(s.tiles), s.output.c_str(), s.seconds);
}

std::string DecodeJson(const DecodeSummary& s) {
    JsonWriter j;
    j.BeginObject().Field("command", "decode").Field("store", s.store).Field("layer", s.layer).Field("level", s.level);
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
        o << Format("  %-14s %s, %s, tiles of %d (%lld)\n", "layer", wts::KindName(l.kind), SizeText(l).c_str(),
                    l.tileSize, static_cast<long long>(st.tiles));
        o << Format("  %-14s %s\n", "settings", ModeText(l).c_str());
        if (l.kind == wts::LayerKind::Attribute) {
            o << Format("  %-14s %g\n", "no-value", static_cast<double>(l.noValue));
        }
        if (l.nodata) o << Format("  %-14s %g\n", "no-data", *l.nodata);
        if (l.kind == wts::LayerKind::Rgba) o << Format("  %-14s %s\n", "alpha", wts::AlphaName(l.alpha));
        if (const auto rat = wts::LayerAttributeTable(l)) {
            std::string columns;
            for (int c = 0; c < rat->GetColumnCount(); ++c)
                columns += (c ? ", " : "") + std::string(rat->GetNameOfCol(c));
            o << Format("  %-14s %d rows (%s)\n", "attributes", rat->GetRowCount(), columns.c_str());
        }
        o << Format("  %-14s %s\n", "crs", wts::CrsLabel(l.crsWkt).c_str());
        o << Format("  %-14s %s (%s)\n", "source", l.source.c_str(), l.sourceType.c_str());
        if (!l.bands.empty()) o << Format("  %-14s %s\n", "bands", BandsText(l).c_str());
        o << Format("  %-14s %s\n", "record kinds", KindsText(st).c_str());
        o << Format("  %-14s %s\n", "overviews", l.Levels() > 1 ? LevelsText(l, st).c_str() : "none");
        o << Format("  %-14s %s in the source, %s stored, ratio %.2f%s\n", "size",
                    Bytes(wts::LayerSourceBytes(l)).c_str(), Bytes(st.storedBytes).c_str(), wts::LayerRatio(l, st),
                    OverviewShareText(st).c_str());
        if (l.lossy) {
            o << Format("  %-14s %s: %lld tiles beyond %s, %lld re-packed, worst tile %s\n", "error",
                        wts::JudgedMeasureName(l.kind), static_cast<long long>(st.overTarget),
                        AllowedText(l, " or ").c_str(), static_cast<long long>(st.repacked),
                        Percent(st.maxRelErr).c_str());
        }
        if (verbose && !l.measured.empty()) o << Format("  %-14s %s\n", "measured", l.measured.c_str());
        if (verbose && l.geoTransform) {
            const auto& g = *l.geoTransform;
            o << Format("  %-14s %.10g %.10g %.10g %.10g %.10g %.10g\n", "geotransform", g[0], g[1], g[2], g[3], g[4],
                        g[5]);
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
        WriteFields(j, wts::LayerFields(l));
        j.Field("tiles", st.tiles).Field("raw_bytes", st.rawBytes).Field("stored_bytes", st.storedBytes);
        j.Field("source_bytes", wts::LayerSourceBytes(l));
        j.Field("ratio", wts::LayerRatio(l, st)).Field("overview_bytes", wts::OverviewBytes(st));
        j.Field("overview_share", wts::Ratio(wts::OverviewBytes(st), st.storedBytes))
            .Field("tiles_over_target", st.overTarget);
        j.Field("tiles_repacked", st.repacked).Field("measure", wts::JudgedMeasureName(l.kind));
        j.Field("worst_tile_rel_err", st.maxRelErr);
        WriteFields(j, {wts::RecordKindFields(st), wts::LevelFields(l, st)});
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
    if (r.bandErrors.size() > 1) {
        for (std::size_t i = 0; i < r.bandErrors.size(); ++i) {
            const wts::ErrorStats& e = r.bandErrors[i];
            o << Format("  band %zu: mean relative ", i + 1) << Percent(e.MeanRelative())
              << Format(", max absolute %g, RMSE %g", e.maxAbsolute, e.Rmse());
            if (r.bytes) o << ", PSNR " << PsnrText(e.Psnr(255.0));
            o << Format(", no-data mismatches %lld\n", static_cast<long long>(e.noDataMismatches));
        }
    }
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
    WriteFields(j, {wts::PsnrField("psnr", r.bytes ? r.error.Psnr(255.0) : std::nan(""))});
    j.Field("nodata_mismatches", r.error.noDataMismatches);
    j.BeginArray("band_errors");
    for (std::size_t i = 0; i < r.bandErrors.size(); ++i) {
        const wts::ErrorStats& e = r.bandErrors[i];
        j.BeginObject().Field("band", static_cast<std::int64_t>(i + 1)).Field("nodes", e.count);
        j.Field("mean_rel_err", e.MeanRelative()).Field("max_abs_err", e.maxAbsolute).Field("rmse", e.Rmse());
        WriteFields(j, {wts::PsnrField("psnr", r.bytes ? e.Psnr(255.0) : std::nan(""))});
        j.Field("nodata_mismatches", e.noDataMismatches).EndObject();
    }
    j.EndArray();
    if (!png.empty()) j.Field("picture", png).Field("heat_scale", r.heatScale);
    j.EndObject();
    return j.str() + "\n";
}

}  // namespace wavetile::cli
