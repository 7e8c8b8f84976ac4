// The layer rows of a store as text: the settings, bands and overviews as
// JSON, numbers, the geotransform, and every row read back checked.
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "Error.hpp"
#include "StoreInternals.hpp"
#include "TileStore.hpp"
#include "store/RecordHeader.hpp"

namespace wavetile::wts {

using namespace detail;  // the store files' shared internals (StoreInternals.hpp)

namespace {

std::string FormatDouble(double v) {
    if (std::isnan(v)) return "nan";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

bool FitsFloat(double v) { return std::isfinite(v) && std::fabs(v) <= std::numeric_limits<float>::max(); }

// A whole text as one number ("nan" included), or nothing.
std::optional<double> ParseDouble(const std::string& s) {
    if (s.empty()) return std::nullopt;
    if (s == "nan") return std::nan("");
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size()) return std::nullopt;
    return v;
}

// Six numbers separated by single spaces, as InsertLayer writes them.
std::optional<std::array<double, 6>> ParseGeoTransform(const std::string& s) {
    std::array<double, 6> g{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        const std::size_t end = i < 5 ? s.find(' ', at) : s.size();
        if (end == std::string::npos) return std::nullopt;
        const auto v = ParseDouble(s.substr(at, end - at));
        if (!v) return std::nullopt;
        g[i] = *v;
        at = end + 1;
    }
    return g;
}

// nlohmann writes five control characters in their short escapes (\b \f
// \n \r \t), which the settings reader of earlier versions of this library
// does not know (it takes \uXXXX, \" and \\ only): they are written as
// \u00XX instead, which every JSON reader reads alike.
std::string WithUnicodeEscapes(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        if (json[i] != '\\' || i + 1 == json.size()) {
            out += json[i];
            continue;
        }
        const char escaped = json[++i];
        const std::size_t at = std::string_view("bfnrt").find(escaped);
        if (at == std::string_view::npos) {
            out += '\\';
            out += escaped;
        } else {
            out += "\\u00";
            out += std::string_view("080c0a0d09").substr(2 * at, 2);
        }
    }
    return out;
}

// A band's scaling as optional keys of its JSON object: "scale", "offset"
// (numbers) and "unit" (a string), each only when given.
template <class Json>
void PutScaling(Json& o, const BandScaling& s) {
    if (s.scale) o["scale"] = *s.scale;
    if (s.offset) o["offset"] = *s.offset;
    if (!s.unit.empty()) o["unit"] = s.unit;
}

// Reads them back; false when one is there with a value of another type.
bool ReadScaling(const nlohmann::json& o, BandScaling& s) {
    const auto scale = o.find("scale"), offset = o.find("offset"), unit = o.find("unit");
    if ((scale != o.end() && !scale->is_number()) || (offset != o.end() && !offset->is_number()) ||
        (unit != o.end() && !unit->is_string())) {
        return false;
    }
    if (scale != o.end()) s.scale = scale->get<double>();
    if (offset != o.end()) s.offset = offset->get<double>();
    if (unit != o.end()) s.unit = unit->get<std::string>();
    return true;
}

// Metadata items as an object of strings under `key`, only when there are some.
template <class Json>
void PutMetadata(Json& o, const char* key, const MetadataItems& items) {
    if (!items.empty()) o[key] = items;
}

// Reads them back; false when `key` is there and not an object of strings.
bool ReadMetadata(const nlohmann::json& o, const char* key, MetadataItems& items) {
    const auto it = o.find(key);
    if (it == o.end()) return true;
    if (!it->is_object()) return false;
    for (const auto& [k, v] : it->items()) {
        if (!v.is_string()) return false;
        items[k] = v.get<std::string>();
    }
    return true;
}

// The settings column: the mode, the target and strictness, then the bound
// only when one is set (so that layers packed without one keep the settings
// text they always had), the scaling and metadata of the band of a layer of
// one stored band and the dataset's metadata (each key only when given) and
// the raster attribute table last, keys in that
// order and no spaces, as stores have always held them. Text that is not
// UTF-8 in the table is replaced (U+FFFD): no JSON reader takes it.
std::string SettingsJson(const LayerInfo& l) {
    nlohmann::ordered_json o;
    o["mode"] = l.lossy ? "lossy" : "lossless";
    o["rel_err"] = l.relErr;
    o["strict"] = l.strict;
    if (l.maxAbsErr > 0) o["max_abs_err"] = l.maxAbsErr;
    PutScaling(o, l.scaling);
    PutMetadata(o, "band_metadata", l.bandMetadata);
    PutMetadata(o, "metadata", l.metadata);
    if (!l.attributeTable.empty()) o["rat"] = l.attributeTable;
    return WithUnicodeEscapes(o.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Reads back the settings SettingsJson writes, and those of every earlier
// writer (numbers in 17 digits); false for anything else.
bool ParseSettings(const std::string& json, LayerInfo& l) {
    const auto o = nlohmann::json::parse(json, nullptr, false);
    if (!o.is_object()) return false;
    const auto field = [&](const char* key, bool (nlohmann::json::*is)() const noexcept) {
        const auto it = o.find(key);
        return it == o.end() || ((*it).*is)();
    };
    if (!field("mode", &nlohmann::json::is_string) || !field("strict", &nlohmann::json::is_boolean) ||
        !field("rel_err", &nlohmann::json::is_number) || !field("max_abs_err", &nlohmann::json::is_number) ||
        !field("rat", &nlohmann::json::is_string)) {
        return false;
    }
    l.lossy = o.value("mode", "") == "lossy";
    l.strict = o.value("strict", false);
    l.relErr = o.value("rel_err", l.relErr);
    l.maxAbsErr = o.value("max_abs_err", l.maxAbsErr);
    l.attributeTable = o.value("rat", "");
    return ReadScaling(o, l.scaling) && ReadMetadata(o, "band_metadata", l.bandMetadata) &&
           ReadMetadata(o, "metadata", l.metadata);
}

// The bands column: "[]" for a layer of one stored band, otherwise one
// object per stored band with its "description" and "color", its scaling
// (PutScaling) and its "metadata".
std::string BandsJson(const std::vector<BandInfo>& bands) {
    auto out = nlohmann::json::array();
    for (const BandInfo& b : bands) {
        nlohmann::json o = {{"description", b.description}, {"color", b.color}};
        PutScaling(o, b.scaling);
        PutMetadata(o, "metadata", b.metadata);
        out.push_back(std::move(o));
    }
    return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);  // not UTF-8: U+FFFD
}

// The overviews column: the factors of levels 1, 2, ... ("[]": none).
std::string OverviewsJson(const std::vector<int>& factors) { return nlohmann::json(factors).dump(); }

// Reads both columns back; false for anything BandsJson and OverviewsJson
// do not write, or factors that do not grow from 2 within the layer's sides.
bool ParseBandsAndOverviews(const std::string& bandsJson, const std::string& overviewsJson, LayerInfo& l) {
    constexpr std::size_t kMaxBands = 65535;
    const auto bands = nlohmann::json::parse(bandsJson, nullptr, false);
    const auto overviews = nlohmann::json::parse(overviewsJson, nullptr, false);
    if (!bands.is_array() || !overviews.is_array() || bands.size() > kMaxBands) return false;
    for (const auto& b : bands) {
        if (!b.is_object() || !b.contains("description") || !b.contains("color") || !b["description"].is_string() ||
            !b["color"].is_string()) {
            return false;
        }
        BandInfo band{b["description"].get<std::string>(), b["color"].get<std::string>()};
        if (!ReadScaling(b, band.scaling) || !ReadMetadata(b, "metadata", band.metadata)) return false;
        l.bands.push_back(std::move(band));
    }
    for (const auto& f : overviews) {
        if (!f.is_number_integer()) return false;
        const auto factor = f.get<std::int64_t>();
        if (factor < 1 || factor > std::numeric_limits<int>::max()) return false;  // held as int; judged below
        l.overviewFactors.push_back(static_cast<int>(factor));
    }
    return !FirstUnfitOverviewFactor(l.overviewFactors, l.width, l.height);
}

}  // namespace

std::int64_t TileStore::InsertLayer(const LayerInfo& l) {
    if (l.geoTransform && !IsUsableGeoTransform(*l.geoTransform)) {
        throw Error(path_, LayerLabel(l.name) + ": the geotransform does not place a raster", ErrorKind::BadRequest);
    }
    Statement st(db_,
                 "INSERT INTO wavetile_layers (name, width, height, tile_size, layer_type, settings, no_value, "
                 "nodata, geotransform, crs_wkt, band_description, source, source_type, alpha, palette, measured, "
                 "bands, overviews, row_crc32) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, 0)");
    if (!st.ok()) Fail("cannot add " + LayerLabel(l.name));
    st.Bind(1, l.name);
    st.Bind(2, static_cast<std::int64_t>(l.width));
    st.Bind(3, static_cast<std::int64_t>(l.height));
    st.Bind(4, static_cast<std::int64_t>(l.tileSize));
    st.Bind(5, std::string(KindName(l.kind)));
    st.Bind(6, SettingsJson(l));
    st.Bind(7, static_cast<double>(l.noValue));
    st.BindOptional(8, l.nodata ? FormatDouble(*l.nodata) : std::string());
    std::string gt;
    if (l.geoTransform) {
        for (double v : *l.geoTransform) {
            if (!gt.empty()) gt.push_back(' ');
            gt.append(FormatDouble(v));
        }
    }
    st.BindOptional(9, gt);
    st.BindOptional(10, l.crsWkt);
    st.BindOptional(11, l.description);
    st.Bind(12, l.source);
    st.BindOptional(13, l.sourceType);
    st.Bind(14, std::string(AlphaName(l.alpha)));
    if (l.palette.empty()) {
        sqlite3_bind_null(st.get(), 15);
    } else {
        st.Bind(15, l.palette);
    }
    st.BindOptional(16, l.measured);
    st.Bind(17, BandsJson(l.bands));
    st.Bind(18, OverviewsJson(l.overviewFactors));
    if (st.Step() != SQLITE_DONE) Fail("cannot add " + LayerLabel(l.name));
    const std::int64_t id = sqlite3_last_insert_rowid(db_);
    SealLayerRow(id);
    return id;
}

void TileStore::SealLayerRow(std::int64_t layerId) {
    Statement st(db_, std::string("UPDATE wavetile_layers SET row_crc32 = wavetile_layer_check(") +
                          CheckedLayerColumns(kStoreVersion) + ") WHERE id = ?1");
    if (!st.ok()) Fail("cannot update a layer");
    st.Bind(1, layerId);
    if (st.Step() != SQLITE_DONE) Fail("cannot update a layer");
}

void TileStore::SetMeasured(std::int64_t layerId, const std::string& json, const std::optional<double>& nodata) {
    Statement st(db_, "UPDATE wavetile_layers SET measured = ?1, nodata = ?2 WHERE id = ?3");
    if (!st.ok()) Fail("cannot update a layer");
    st.Bind(1, json);
    st.BindOptional(2, nodata ? FormatDouble(*nodata) : std::string());
    st.Bind(3, layerId);
    if (st.Step() != SQLITE_DONE) Fail("cannot update a layer");
    SealLayerRow(layerId);
}

void TileStore::ReplaceOverviews(std::int64_t layerId, const std::vector<int>& factors) {
    Statement tiles(db_, "DELETE FROM wavetile_tiles WHERE layer_id = ?1 AND level > 0");
    Statement layer(db_, "UPDATE wavetile_layers SET overviews = ?2 WHERE id = ?1");
    if (!tiles.ok() || !layer.ok()) Fail("cannot replace the overviews of a layer");
    tiles.Bind(1, layerId);
    layer.Bind(1, layerId);
    layer.Bind(2, OverviewsJson(factors));
    if (tiles.Step() != SQLITE_DONE || layer.Step() != SQLITE_DONE) Fail("cannot replace the overviews of a layer");
    SealLayerRow(layerId);
}

std::string TileStore::LayerSelect() const {
    const std::string check = std::string("wavetile_layer_check(") + CheckedLayerColumns(version_) + ")";
    if (version_ == 1) {
        return "SELECT " + std::string(CheckedLayerColumns(1)) + ", '[]', '[]', NULL, " + check +
               " FROM wavetile_layers";
    }
    return "SELECT " + std::string(CheckedLayerColumns(version_)) + ", row_crc32, " + check + " FROM wavetile_layers";
}

LayerInfo TileStore::ReadLayerRow(sqlite3_stmt* st) {
    LayerInfo l;
    l.id = sqlite3_column_int64(st, 0);
    l.name = ColumnText(st, 1);
    const auto damaged = [&](const std::string& what) {
        throw Error(path_, LayerLabel(l.name) + ": damaged layer entry" + (what.empty() ? "" : " (" + what + ")"),
                    ErrorKind::BadData);
    };
    l.rowCheck = static_cast<std::uint32_t>(sqlite3_column_int64(st, 20));
    if (version_ != 1 && (sqlite3_column_type(st, 19) != SQLITE_INTEGER ||
                          sqlite3_column_int64(st, 19) != sqlite3_column_int64(st, 20))) {
        damaged("checksum mismatch");
    }
    // Sizes come from the file: read as 64-bit values, and keep every node
    // and tile count within int.
    constexpr std::int64_t kMaxSide = 1 << 30;
    const std::int64_t width = sqlite3_column_int64(st, 2), height = sqlite3_column_int64(st, 3);
    const std::int64_t tileSize = sqlite3_column_int64(st, 4);
    const auto kind = KindFromName(ColumnText(st, 5));
    namespace record = Velmora::Pontix::WaveletCompressorCore::record;
    if (!kind || l.id < 1 || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide ||
        !record::IsValidTileSide(static_cast<std::uint64_t>(tileSize))) {
        damaged("");
    }
    l.width = static_cast<int>(width);
    l.height = static_cast<int>(height);
    l.tileSize = static_cast<int>(tileSize);
    l.kind = *kind;
    if (!ParseSettings(ColumnText(st, 6), l)) damaged("settings");
    // Values that become floats or bytes must fit them: converting one that
    // does not is undefined.
    const double noValue = sqlite3_column_double(st, 7);
    if (!FitsFloat(noValue)) damaged("no_value");
    l.noValue = static_cast<float>(noValue);
    if (sqlite3_column_type(st, 8) != SQLITE_NULL) {
        l.nodata = ParseDouble(ColumnText(st, 8));
        const double v = l.nodata.value_or(0.5);
        const bool fits = l.kind == LayerKind::Attribute ? l.nodata && (std::isnan(v) || std::isinf(v) || FitsFloat(v))
                                                         : v >= 0 && v <= 255 && v == std::floor(v);
        if (!fits) damaged("nodata");
    }
    if (sqlite3_column_type(st, 9) != SQLITE_NULL) {
        const auto g = ParseGeoTransform(ColumnText(st, 9));
        if (!g) damaged("geotransform");
        // One rule for every reader: a geotransform that places no raster is none.
        if (IsUsableGeoTransform(*g)) l.geoTransform = g;
    }
    l.crsWkt = ColumnText(st, 10);
    l.description = ColumnText(st, 11);
    l.source = ColumnText(st, 12);
    l.sourceType = ColumnText(st, 13);
    l.alpha = AlphaFromName(ColumnText(st, 14));
    l.palette = ColumnBlob(st, 15);
    if (l.palette.size() > 4 * 256) l.palette.resize(4 * 256);  // byte classes have 256 colours at most
    l.measured = ColumnText(st, 16);
    if (!ParseBandsAndOverviews(ColumnText(st, 17), ColumnText(st, 18), l)) damaged("bands or overviews");
    return l;
}

}  // namespace wavetile::wts
