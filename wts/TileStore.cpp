#include "TileStore.hpp"

#include <cpl_vsi.h>
#include <sqlite3.h>
#include <zlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <sstream>

#include "Error.hpp"
#include "GdalFileSystem.hpp"

namespace wavetile::wts {

namespace {

constexpr int kApplicationId = static_cast<int>(kStoreApplicationId);
constexpr int kSchemaVersion = 1;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS wavetile_layers (
  id               INTEGER PRIMARY KEY,
  name             TEXT NOT NULL UNIQUE,
  width            INTEGER NOT NULL,
  height           INTEGER NOT NULL,
  tile_size        INTEGER NOT NULL,
  layer_type       TEXT NOT NULL,
  settings         TEXT NOT NULL,
  no_value         REAL NOT NULL,
  nodata           TEXT,
  geotransform     TEXT,
  crs_wkt          TEXT,
  band_description TEXT,
  source           TEXT NOT NULL,
  source_type      TEXT,
  alpha            TEXT,
  palette          BLOB,
  measured         TEXT
);
CREATE TABLE IF NOT EXISTS wavetile_tiles (
  layer_id    INTEGER NOT NULL REFERENCES wavetile_layers(id) ON DELETE CASCADE,
  tile_row    INTEGER NOT NULL,
  tile_column INTEGER NOT NULL,
  kind        INTEGER NOT NULL,
  raw_bytes   INTEGER NOT NULL,
  rel_err     REAL NOT NULL,
  max_abs_err REAL NOT NULL,
  repacked    INTEGER NOT NULL,
  crc32       INTEGER NOT NULL,
  record      BLOB NOT NULL,
  PRIMARY KEY (layer_id, tile_row, tile_column)
) WITHOUT ROWID;
)sql";

// A prepared statement; finalised when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(st_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    bool ok() const { return st_ != nullptr; }
    sqlite3_stmt* get() { return st_; }

    void Bind(int i, std::int64_t v) { sqlite3_bind_int64(st_, i, v); }
    void Bind(int i, double v) { sqlite3_bind_double(st_, i, v); }
    void Bind(int i, const std::string& v) {
        sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void BindOptional(int i, const std::string& v) {
        if (v.empty()) {
            sqlite3_bind_null(st_, i);
        } else {
            Bind(i, v);
        }
    }
    void Bind(int i, const std::vector<std::uint8_t>& v) {
        if (v.empty()) {
            sqlite3_bind_zeroblob(st_, i, 0);
        } else {
            sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        }
    }
    int Step() { return sqlite3_step(st_); }

private:
    sqlite3_stmt* st_ = nullptr;
};

std::string ColumnText(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
             : std::string();
}

std::vector<std::uint8_t> ColumnBlob(sqlite3_stmt* st, int i) {
    const void* p = sqlite3_column_blob(st, i);
    const int n = sqlite3_column_bytes(st, i);
    if (!p || n <= 0) return {};
    const auto* b = static_cast<const std::uint8_t*>(p);
    return std::vector<std::uint8_t>(b, b + n);
}

std::string FormatDouble(double v) {
    if (std::isnan(v)) return "nan";
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

bool FitsFloat(double v) { return std::isfinite(v) && std::fabs(v) <= std::numeric_limits<float>::max(); }

std::optional<double> ParseDouble(const std::string& s) {
    if (s.empty()) return std::nullopt;
    if (s == "nan") return std::nan("");
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str()) return std::nullopt;
    return v;
}

// A JSON string: quotes, backslashes and control characters escaped.
std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// The JSON string starting at `json[at]` (its opening quote) as text, as
// JsonString writes them.
std::string ReadJsonString(const std::string& json, std::size_t at) {
    std::string out;
    for (std::size_t i = at + 1; i < json.size() && json[i] != '"'; ++i) {
        if (json[i] != '\\' || i + 1 >= json.size()) {
            out += json[i];
        } else if (json[++i] == 'u' && i + 4 < json.size()) {
            out += static_cast<char>(std::strtol(json.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
        } else {
            out += json[i];
        }
    }
    return out;
}

// The bound appears only when one is set, so that layers packed without one
// keep the settings text they always had. The raster attribute table goes
// last: a string, so that the fixed keys before it are found by their text
// alone.
std::string SettingsJson(const LayerInfo& l) {
    std::ostringstream o;
    o << "{\"mode\":\"" << (l.lossy ? "lossy" : "lossless") << "\",\"rel_err\":" << FormatDouble(l.relErr)
      << ",\"strict\":" << (l.strict ? "true" : "false");
    if (l.maxAbsErr > 0) o << ",\"max_abs_err\":" << FormatDouble(l.maxAbsErr);
    if (!l.attributeTable.empty()) o << ",\"rat\":" << JsonString(l.attributeTable);
    o << "}";
    return o.str();
}

// Reads back the settings written by SettingsJson.
void ParseSettings(const std::string& json, LayerInfo& l) {
    const auto rat = json.find(",\"rat\":\"");
    const std::string fixed = json.substr(0, rat);
    l.lossy = fixed.find("\"mode\":\"lossy\"") != std::string::npos;
    l.strict = fixed.find("\"strict\":true") != std::string::npos;
    const auto number = [&](const std::string& key, double& value) {
        const std::string field = "\"" + key + "\":";
        const auto p = fixed.find(field);
        if (p != std::string::npos) value = std::strtod(fixed.c_str() + p + field.size(), nullptr);
    };
    number("rel_err", l.relErr);
    number("max_abs_err", l.maxAbsErr);
    if (rat != std::string::npos) l.attributeTable = ReadJsonString(json, rat + 7);
}

}  // namespace

std::optional<std::pair<int, int>> FirstMissingTile(const std::vector<StoredTile>& tiles, int row0, int row1,
                                                    int col0, int col1) {
    const auto cols = static_cast<std::size_t>(col1 - col0 + 1);
    const std::size_t count = static_cast<std::size_t>(row1 - row0 + 1) * cols;
    for (std::size_t i = 0; i < count; ++i) {
        const int row = row0 + static_cast<int>(i / cols), col = col0 + static_cast<int>(i % cols);
        if (i >= tiles.size() || tiles[i].row != row || tiles[i].column != col) return std::pair{row, col};
    }
    return std::nullopt;
}

std::uint32_t RecordCrc(const std::vector<std::uint8_t>& record) {
    uLong crc = crc32(0L, Z_NULL, 0);
    std::size_t done = 0;
    while (done < record.size()) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(record.size() - done, 1u << 30));
        crc = crc32(crc, record.data() + done, n);
        done += n;
    }
    return static_cast<std::uint32_t>(crc);
}

TileStore TileStore::Open(const std::string& path, bool create) {
    TileStore s;
    s.path_ = path;
    std::error_code ec;
    const bool virtualPath = IsGdalVirtualPath(path);
    VSIStatBufL vsiStat;
    const bool exists = virtualPath ? VSIStatL(path.c_str(), &vsiStat) == 0 : std::filesystem::exists(path, ec);
    if (virtualPath && create) {
        throw Error(path,
                    "cannot write a store inside GDAL's virtual file systems (SQLite writes to real files only; "
                    "write it to a file and copy it there)",
                    ErrorKind::BadRequest);
    }
    if (!exists && !create) throw Error(path, "no such store");
    if (exists && (virtualPath ? VSI_ISDIR(vsiStat.st_mode) : std::filesystem::is_directory(path, ec))) {
        throw Error(path, "is a directory, not a store", ErrorKind::BadData);
    }
    s.createdNow_ = !exists;
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    // Inside GDAL's virtual file systems: read-only, through GDAL's files.
    int rc = virtualPath ? sqlite3_open_v2(path.c_str(), &s.db_, SQLITE_OPEN_READONLY, GdalSqliteVfs())
                         : sqlite3_open_v2(path.c_str(), &s.db_, flags, nullptr);
    if (rc != SQLITE_OK && !create && !virtualPath) {
        // A store on a read-only medium can still be read.
        sqlite3_close(s.db_);
        s.db_ = nullptr;
        rc = sqlite3_open_v2(path.c_str(), &s.db_, SQLITE_OPEN_READONLY, nullptr);
    }
    if (rc != SQLITE_OK) {
        const std::string msg = s.db_ ? sqlite3_errmsg(s.db_) : "out of memory";
        sqlite3_close(s.db_);
        s.db_ = nullptr;
        throw Error(path, "cannot open the store: " + msg);
    }
    sqlite3_extended_result_codes(s.db_, 1);
    sqlite3_busy_timeout(s.db_, 10000);
    // Reading the application id also rolls back what a killed run left.
    Statement id(s.db_, "PRAGMA application_id");
    if (!id.ok() || id.Step() != SQLITE_ROW) {
        throw Error(path, std::string("not a wavetile store (") + sqlite3_errmsg(s.db_) + ")", ErrorKind::BadData);
    }
    const int appId = sqlite3_column_int(id.get(), 0);
    if (appId != kApplicationId && (appId != 0 || s.HasTables())) {
        throw Error(path, "not a wavetile store (an SQLite database of another application)", ErrorKind::BadData);
    }
    s.Exec("PRAGMA foreign_keys = ON");
    return s;
}

TileStore::TileStore(TileStore&& o) noexcept
    : db_(o.db_), insertTile_(o.insertTile_), readTile_(o.readTile_), path_(std::move(o.path_)), createdNow_(o.createdNow_),
      inTransaction_(o.inTransaction_) {
    o.db_ = nullptr;
    o.insertTile_ = nullptr;
    o.readTile_ = nullptr;
    o.inTransaction_ = false;
}

TileStore& TileStore::operator=(TileStore&& o) noexcept {
    if (this != &o) {
        Close();
        db_ = o.db_;
        insertTile_ = o.insertTile_;
        o.insertTile_ = nullptr;
        readTile_ = o.readTile_;
        o.readTile_ = nullptr;
        path_ = std::move(o.path_);
        createdNow_ = o.createdNow_;
        inTransaction_ = o.inTransaction_;
        o.db_ = nullptr;
        o.inTransaction_ = false;
    }
    return *this;
}

TileStore::~TileStore() { Close(); }

void TileStore::Close() {
    if (!db_) return;
    Rollback();
    sqlite3_finalize(insertTile_);
    insertTile_ = nullptr;
    sqlite3_finalize(readTile_);
    readTile_ = nullptr;
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void TileStore::Fail(const std::string& what) const {
    const int code = sqlite3_extended_errcode(db_);
    std::string reason = what + ": " + sqlite3_errmsg(db_);
    if ((code & 0xff) == SQLITE_FULL) reason = what + ": the disk is full";
    const bool damaged = (code & 0xff) == SQLITE_CORRUPT || (code & 0xff) == SQLITE_NOTADB;
    throw Error(path_, reason, damaged ? ErrorKind::BadData : ErrorKind::Failed);
}

void TileStore::Exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw Error(path_, "store error: " + msg);
    }
}

bool TileStore::HasTables() {
    Statement st(db_, "SELECT count(*) FROM sqlite_schema");
    return st.ok() && st.Step() == SQLITE_ROW && sqlite3_column_int(st.get(), 0) > 0;
}

void TileStore::Begin() {
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) Fail("cannot start writing");
    inTransaction_ = true;
    if (sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) Fail("cannot create the tables");
    const std::string pragmas = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                "; PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (sqlite3_exec(db_, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) Fail("cannot mark the store");
}

void TileStore::Commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Fail("cannot commit");
    inTransaction_ = false;
}

void TileStore::Rollback() {
    if (!inTransaction_ || !db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    inTransaction_ = false;
}

LayerInfo TileStore::ReadLayerRow(sqlite3_stmt* st) {
    LayerInfo l;
    l.id = sqlite3_column_int64(st, 0);
    l.name = ColumnText(st, 1);
    l.width = sqlite3_column_int(st, 2);
    l.height = sqlite3_column_int(st, 3);
    l.tileSize = sqlite3_column_int(st, 4);
    const auto kind = KindFromName(ColumnText(st, 5));
    // Sizes come from the file: keep every node and tile count within int.
    constexpr int kMaxSide = 1 << 30;
    if (!kind || l.width < 1 || l.height < 1 || l.width > kMaxSide || l.height > kMaxSide || l.tileSize < 1 ||
        l.tileSize > 8192) {
        throw Error(path_, LayerLabel(l.name) + ": damaged layer entry", ErrorKind::BadData);
    }
    l.kind = *kind;
    ParseSettings(ColumnText(st, 6), l);
    // Values that become floats or bytes must fit them: converting one that
    // does not is undefined.
    const double noValue = sqlite3_column_double(st, 7);
    if (!FitsFloat(noValue)) {
        throw Error(path_, LayerLabel(l.name) + ": damaged layer entry (no_value)", ErrorKind::BadData);
    }
    l.noValue = static_cast<float>(noValue);
    l.nodata = ParseDouble(ColumnText(st, 8));
    if (l.nodata) {
        const double v = *l.nodata;
        const bool fits = l.kind == LayerKind::Attribute ? std::isnan(v) || std::isinf(v) || FitsFloat(v)
                                                         : v >= 0 && v <= 255 && v == std::floor(v);
        if (!fits) throw Error(path_, LayerLabel(l.name) + ": damaged layer entry (nodata)", ErrorKind::BadData);
    }
    const std::string gt = ColumnText(st, 9);
    if (!gt.empty()) {
        std::array<double, 6> g{};
        std::istringstream in(gt);
        int n = 0;
        while (n < 6 && in >> g[static_cast<std::size_t>(n)]) ++n;
        if (n == 6) l.geoTransform = g;
    }
    l.crsWkt = ColumnText(st, 10);
    l.description = ColumnText(st, 11);
    l.source = ColumnText(st, 12);
    l.sourceType = ColumnText(st, 13);
    l.alpha = AlphaFromName(ColumnText(st, 14));
    l.palette = ColumnBlob(st, 15);
    if (l.palette.size() > 4 * 256) l.palette.resize(4 * 256);  // byte classes have 256 colours at most
    l.measured = ColumnText(st, 16);
    return l;
}

namespace {
constexpr const char* kLayerColumns =
    "SELECT id, name, width, height, tile_size, layer_type, settings, no_value, nodata, geotransform, crs_wkt, "
    "band_description, source, source_type, alpha, palette, measured FROM wavetile_layers";
}

namespace {
constexpr const char* kTileColumns =
    "SELECT tile_row, tile_column, kind, raw_bytes, rel_err, max_abs_err, repacked, crc32, record "
    "FROM wavetile_tiles WHERE layer_id = ?1";

StoredTile ReadTileRow(sqlite3_stmt* st) {
    StoredTile t;
    t.row = sqlite3_column_int(st, 0);
    t.column = sqlite3_column_int(st, 1);
    t.kind = sqlite3_column_int(st, 2);
    t.rawBytes = sqlite3_column_int64(st, 3);
    t.relErr = sqlite3_column_double(st, 4);
    t.maxAbsErr = sqlite3_column_double(st, 5);
    t.repacked = sqlite3_column_int(st, 6) != 0;
    t.crc = static_cast<std::uint32_t>(sqlite3_column_int64(st, 7));
    t.record = ColumnBlob(st, 8);
    return t;
}
}  // namespace

std::vector<LayerInfo> TileStore::Layers() {
    std::vector<LayerInfo> out;
    if (!HasTables()) return out;
    Statement st(db_, (std::string(kLayerColumns) + " ORDER BY id").c_str());
    if (!st.ok()) Fail("cannot read the layers");
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) out.push_back(ReadLayerRow(st.get()));
    if (rc != SQLITE_DONE) Fail("cannot read the layers");
    return out;
}

std::optional<LayerInfo> TileStore::FindLayer(const std::string& name) {
    if (!HasTables()) return std::nullopt;
    Statement st(db_, (std::string(kLayerColumns) + " WHERE name = ?1").c_str());
    if (!st.ok()) Fail("cannot read the layers");
    st.Bind(1, name);
    const int rc = st.Step();
    if (rc == SQLITE_ROW) return ReadLayerRow(st.get());
    if (rc != SQLITE_DONE) Fail("cannot read the layers");
    return std::nullopt;
}

std::int64_t TileStore::InsertLayer(const LayerInfo& l) {
    Statement st(db_,
                 "INSERT INTO wavetile_layers (name, width, height, tile_size, layer_type, settings, no_value, "
                 "nodata, geotransform, crs_wkt, band_description, source, source_type, alpha, palette, measured) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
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
    if (st.Step() != SQLITE_DONE) Fail("cannot add " + LayerLabel(l.name));
    return sqlite3_last_insert_rowid(db_);
}

void TileStore::SetMeasured(std::int64_t layerId, const std::string& json, const std::optional<double>& nodata) {
    Statement st(db_, "UPDATE wavetile_layers SET measured = ?1, nodata = ?2 WHERE id = ?3");
    if (!st.ok()) Fail("cannot update a layer");
    st.Bind(1, json);
    st.BindOptional(2, nodata ? FormatDouble(*nodata) : std::string());
    st.Bind(3, layerId);
    if (st.Step() != SQLITE_DONE) Fail("cannot update a layer");
}

void TileStore::DeleteLayer(std::int64_t layerId) {
    Statement tiles(db_, "DELETE FROM wavetile_tiles WHERE layer_id = ?1");
    Statement layer(db_, "DELETE FROM wavetile_layers WHERE id = ?1");
    if (!tiles.ok() || !layer.ok()) Fail("cannot remove a layer");
    tiles.Bind(1, layerId);
    layer.Bind(1, layerId);
    if (tiles.Step() != SQLITE_DONE || layer.Step() != SQLITE_DONE) Fail("cannot remove a layer");
}

void TileStore::InsertTile(std::int64_t layerId, const StoredTile& t) {
    // Prepared once and reused: this runs once per tile.
    if (!insertTile_) {
        if (sqlite3_prepare_v3(db_,
                               "INSERT INTO wavetile_tiles (layer_id, tile_row, tile_column, kind, raw_bytes, rel_err, "
                               "max_abs_err, repacked, crc32, record) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                               -1, SQLITE_PREPARE_PERSISTENT, &insertTile_, nullptr) != SQLITE_OK) {
            Fail("cannot write tiles");
        }
    }
    sqlite3_stmt* st = insertTile_;
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, layerId);
    sqlite3_bind_int(st, 2, t.row);
    sqlite3_bind_int(st, 3, t.column);
    sqlite3_bind_int(st, 4, t.kind);
    sqlite3_bind_int64(st, 5, t.rawBytes);
    sqlite3_bind_double(st, 6, std::isnan(t.relErr) ? 1.0 : t.relErr);
    // A NaN error (a node decoded as NaN) is stored as the worst error there is.
    sqlite3_bind_double(st, 7, std::isnan(t.maxAbsErr) ? HUGE_VAL : t.maxAbsErr);
    sqlite3_bind_int(st, 8, t.repacked ? 1 : 0);
    sqlite3_bind_int64(st, 9, static_cast<std::int64_t>(t.crc));
    sqlite3_bind_blob(st, 10, t.record.data(), static_cast<int>(t.record.size()), SQLITE_STATIC);
    const int rc = sqlite3_step(st);
    sqlite3_clear_bindings(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) Fail("cannot write " + TileLabel(t.row, t.column));
}

void TileStore::ForEachTile(std::int64_t layerId, int row0, int row1, int col0, int col1,
                            const std::function<void(StoredTile&&)>& fn) {
    Statement st(db_, (std::string(kTileColumns) +
                       " AND tile_row BETWEEN ?2 AND ?3 AND tile_column BETWEEN ?4 AND ?5 ORDER BY tile_row, tile_column")
                          .c_str());
    if (!st.ok()) Fail("cannot read tiles");
    st.Bind(1, layerId);
    st.Bind(2, static_cast<std::int64_t>(row0));
    st.Bind(3, static_cast<std::int64_t>(row1));
    st.Bind(4, static_cast<std::int64_t>(col0));
    st.Bind(5, static_cast<std::int64_t>(col1));
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) fn(ReadTileRow(st.get()));
    if (rc != SQLITE_DONE) Fail("cannot read tiles");
}

std::optional<StoredTile> TileStore::ReadTile(std::int64_t layerId, int row, int column) {
    // Prepared once and reused: this runs once per tile.
    if (!readTile_) {
        if (sqlite3_prepare_v3(db_, (std::string(kTileColumns) + " AND tile_row = ?2 AND tile_column = ?3").c_str(),
                               -1, SQLITE_PREPARE_PERSISTENT, &readTile_, nullptr) != SQLITE_OK) {
            Fail("cannot read tiles");
        }
    }
    sqlite3_stmt* st = readTile_;
    sqlite3_reset(st);
    sqlite3_bind_int64(st, 1, layerId);
    sqlite3_bind_int(st, 2, row);
    sqlite3_bind_int(st, 3, column);
    std::optional<StoredTile> tile;
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) tile = ReadTileRow(st);
    sqlite3_reset(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("cannot read " + TileLabel(row, column));
    return tile;
}

LayerStats TileStore::Stats(const LayerInfo& layer) {
    LayerStats s;
    // One pass without GROUP BY: grouping sorts the rows through a temporary
    // b-tree, which copies every record into it.
    Statement st(db_,
                 "SELECT count(*), sum(raw_bytes), sum(length(record)), sum(repacked), max(rel_err), "
                 "sum(rel_err > ?2 OR (?3 > 0 AND max_abs_err > ?3)), sum(kind = 0), sum(kind = 1), sum(kind = 2), "
                 "sum(kind = 3), sum(kind = 4) FROM wavetile_tiles WHERE layer_id = ?1");
    if (!st.ok()) Fail("cannot read tiles");
    // As LayerInfo::Allows judges a tile (SQLite compares with an infinite
    // limit as C++ does).
    st.Bind(1, layer.id);
    st.Bind(2, layer.AllowedRelErr());
    st.Bind(3, layer.maxAbsErr);
    if (st.Step() != SQLITE_ROW) Fail("cannot read tiles");
    s.tiles = sqlite3_column_int64(st.get(), 0);
    s.rawBytes = sqlite3_column_int64(st.get(), 1);
    s.storedBytes = sqlite3_column_int64(st.get(), 2);
    s.repacked = sqlite3_column_int64(st.get(), 3);
    s.maxRelErr = sqlite3_column_double(st.get(), 4);
    if (layer.lossy) s.overTarget = sqlite3_column_int64(st.get(), 5);
    static_assert(kRecordKinds == 5, "one sum per record kind");
    for (int k = 0; k < kRecordKinds; ++k) s.kinds[static_cast<std::size_t>(k)] = sqlite3_column_int64(st.get(), 6 + k);
    return s;
}

void TileStore::Compact() {
    if (sqlite3_exec(db_, "VACUUM", nullptr, nullptr, nullptr) != SQLITE_OK) Fail("cannot compact the store");
}

std::string TileStore::IntegrityCheck() {
    Statement st(db_, "PRAGMA integrity_check");
    if (!st.ok() || st.Step() != SQLITE_ROW) return sqlite3_errmsg(db_);
    return ColumnText(st.get(), 0);
}

}  // namespace wavetile::wts
