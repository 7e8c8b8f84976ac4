#include "TileStore.hpp"

#include <cpl_vsi.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Error.hpp"
#include "GdalFileSystem.hpp"
#include "TileCoder.hpp"
#include "store/RecordHeader.hpp"

namespace wavetile::wts {

namespace {

constexpr int kApplicationId = static_cast<int>(kStoreApplicationId);

// The tables as SQLite keeps them in sqlite_schema: a store holds exactly
// these (and the index of the unique layer names, and for version 2 the
// sequence of AUTOINCREMENT, so that the id of a replaced layer is never
// handed out again).
constexpr const char* kLayersV2 = R"sql(CREATE TABLE wavetile_layers (
  id               INTEGER PRIMARY KEY AUTOINCREMENT,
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
  measured         TEXT,
  bands            TEXT NOT NULL,
  overviews        TEXT NOT NULL,
  row_crc32        INTEGER NOT NULL
))sql";

constexpr const char* kTilesV2 = R"sql(CREATE TABLE wavetile_tiles (
  layer_id    INTEGER NOT NULL REFERENCES wavetile_layers(id) ON DELETE CASCADE,
  level       INTEGER NOT NULL,
  band        INTEGER NOT NULL,
  tile_row    INTEGER NOT NULL,
  tile_column INTEGER NOT NULL,
  kind        INTEGER NOT NULL,
  raw_bytes   INTEGER NOT NULL,
  rel_err     REAL NOT NULL,
  max_abs_err REAL NOT NULL,
  repacked    INTEGER NOT NULL,
  crc32       INTEGER NOT NULL,
  record      BLOB NOT NULL,
  PRIMARY KEY (layer_id, level, band, tile_row, tile_column)
) WITHOUT ROWID)sql";

constexpr const char* kSequence = "CREATE TABLE sqlite_sequence(name,seq)";

constexpr const char* kLayersV1 = R"sql(CREATE TABLE wavetile_layers (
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
))sql";

constexpr const char* kTilesV1 = R"sql(CREATE TABLE wavetile_tiles (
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
) WITHOUT ROWID)sql";

// The columns of a layer row its check covers, in order.
constexpr const char* kCheckedLayerColumnsV1 =
    "id, name, width, height, tile_size, layer_type, settings, no_value, nodata, geotransform, crs_wkt, "
    "band_description, source, source_type, alpha, palette, measured";
constexpr const char* kCheckedLayerColumnsV2 =
    "id, name, width, height, tile_size, layer_type, settings, no_value, nodata, geotransform, crs_wkt, "
    "band_description, source, source_type, alpha, palette, measured, bands, overviews";

const char* CheckedLayerColumns(int version) { return version == 1 ? kCheckedLayerColumnsV1 : kCheckedLayerColumnsV2; }

// How long a store another program writes is waited for.
constexpr int kBusyWaitMs = 10000;
constexpr int kBusyStepMs = 20;
// SQLite virtual machine steps between two looks at the stop request.
constexpr int kStepsBetweenStopChecks = 1000;
// The largest value a store holds: a record of the largest tile, 8192 x 8192.
constexpr int kLargestValue = 8 * 8192 * 8192 + 100;
// The page size a new store starts with (SQLite's own: smaller pages make
// writes slower, about 15 % in pages of 1 KiB), and how much of the file
// another one must save for the store to be rewritten in it, at the commit
// of its first layers and when it is compacted. See PageUse.
constexpr int kNewStorePageBytes = 4096;
constexpr double kRepageSaving = 0.10;
// Page sizes a store is rewritten in: up to 16 KiB, so that layers added
// later with records of tens of kilobytes lose at most about a tenth to
// their last overflow pages, and only as small as leaves the file room to
// grow 64 times within the pages SQLite writes by default (2^30).
constexpr std::array<int, 6> kPageSizes = {512, 1024, 2048, 4096, 8192, 16384};
constexpr double kDefaultPageLimit = 1073741823.0;
// Writers allow the most pages SQLite reads (2^31 - 1): 1 TiB in pages of
// 512 bytes, 8 TiB in pages of 4 KiB.
constexpr const char* kWriterPageCount = "PRAGMA max_page_count = 2147483646";

std::atomic<bool> stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "RequestStop runs in signal handlers");

int WaitWhileBusy(void*, int attempts) {
    if (StopRequested() || attempts * kBusyStepMs >= kBusyWaitMs) return 0;
    sqlite3_sleep(kBusyStepMs);
    return StopRequested() ? 0 : 1;
}

int StopIfRequested(void*) { return StopRequested() ? 1 : 0; }

// ---- checks ---------------------------------------------------------------

uLong Crc(uLong crc, const std::uint8_t* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(size - done, 1u << 30));
        crc = crc32(crc, bytes + done, n);
        done += n;
    }
    return crc;
}

void PutLittleEndian(std::uint8_t* out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// CRC-32 of the SQL values, each as a type byte (0 NULL, 1 INTEGER, 2 REAL,
// 3 TEXT, 4 BLOB) followed by 8 bytes little-endian for a number (two's
// complement, IEEE 754) or by 4 bytes of length and the bytes for a text
// (UTF-8) or blob: the check of a layer row.
void LayerCheckFunction(sqlite3_context* context, int count, sqlite3_value** values) {
    uLong crc = crc32(0L, Z_NULL, 0);
    for (int i = 0; i < count; ++i) {
        sqlite3_value* v = values[i];
        std::uint8_t head[9]{};
        int headBytes = 1;
        const std::uint8_t* body = nullptr;
        std::size_t bodyBytes = 0;
        switch (sqlite3_value_type(v)) {
            case SQLITE_INTEGER:
                head[0] = 1;
                PutLittleEndian(head + 1, static_cast<std::uint64_t>(sqlite3_value_int64(v)), 8);
                headBytes = 9;
                break;
            case SQLITE_FLOAT: {
                head[0] = 2;
                const double d = sqlite3_value_double(v);
                std::uint64_t bits = 0;
                std::memcpy(&bits, &d, 8);
                PutLittleEndian(head + 1, bits, 8);
                headBytes = 9;
                break;
            }
            case SQLITE_TEXT:
            case SQLITE_BLOB: {
                const bool text = sqlite3_value_type(v) == SQLITE_TEXT;
                head[0] = text ? 3 : 4;
                body = text ? sqlite3_value_text(v) : static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
                bodyBytes = static_cast<std::size_t>(sqlite3_value_bytes(v));
                PutLittleEndian(head + 1, bodyBytes, 4);
                headBytes = 5;
                break;
            }
            default:
                break;  // NULL: the type byte alone
        }
        crc = crc32(crc, head, static_cast<uInt>(headBytes));
        if (body) crc = Crc(crc, body, bodyBytes);
    }
    sqlite3_result_int64(context, static_cast<sqlite3_int64>(crc));
}

std::vector<std::uint8_t> BlobOf(sqlite3_value* v) {
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_value_blob(v));
    return p ? std::vector<std::uint8_t>(p, p + sqlite3_value_bytes(v)) : std::vector<std::uint8_t>();
}

void TileCheckFunction(sqlite3_context* context, int, sqlite3_value** v) {
    const auto narrow = [](sqlite3_value* x) {
        return static_cast<int>(static_cast<std::uint32_t>(sqlite3_value_int64(x)));
    };
    sqlite3_result_int64(context, TileCheck(sqlite3_value_int64(v[0]), narrow(v[1]), narrow(v[2]), narrow(v[3]),
                                            narrow(v[4]), BlobOf(v[5])));
}

void RecordCrcFunction(sqlite3_context* context, int, sqlite3_value** v) {
    sqlite3_result_int64(context, RecordCrc(BlobOf(v[0])));
}

// The settings every connection to a store runs with: nothing the file holds
// runs as SQL (no triggers, no views, no functions of ours from its schema,
// no extensions, no attached files), values are at most a record long, and
// queries and waits end when a stop is requested. Also defines the check
// functions.
void GuardConnection(sqlite3* db) {
    sqlite3_extended_result_codes(db, 1);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kLargestValue);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_busy_handler(db, WaitWhileBusy, nullptr);
    sqlite3_progress_handler(db, kStepsBetweenStopChecks, StopIfRequested, nullptr);
    constexpr int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY;
    sqlite3_create_function(db, "wavetile_layer_check", -1, flags, nullptr, LayerCheckFunction, nullptr, nullptr);
    sqlite3_create_function(db, "wavetile_tile_check", 6, flags, nullptr, TileCheckFunction, nullptr, nullptr);
    sqlite3_create_function(db, "wavetile_record_crc", 1, flags, nullptr, RecordCrcFunction, nullptr, nullptr);
}

// ---- statements -----------------------------------------------------------

// A prepared statement; finalised when it goes out of scope.
class Statement {
public:
    Statement(sqlite3* db, const std::string& sql) {
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st_, nullptr) != SQLITE_OK) st_ = nullptr;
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

// The bands column: "[]" for a layer of one stored band, otherwise one
// object per stored band with its "description" and "color".
std::string BandsJson(const std::vector<BandInfo>& bands) {
    auto out = nlohmann::json::array();
    for (const BandInfo& b : bands) out.push_back({{"description", b.description}, {"color", b.color}});
    return out.dump();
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
        if (!b.is_object() || b.size() != 2 || !b.contains("description") || !b.contains("color") ||
            !b["description"].is_string() || !b["color"].is_string()) {
            return false;
        }
        l.bands.push_back({b["description"].get<std::string>(), b["color"].get<std::string>()});
    }
    for (const auto& f : overviews) {
        if (!f.is_number_integer()) return false;
        const auto factor = f.get<std::int64_t>();
        if (factor < 1 || factor > std::numeric_limits<int>::max()) return false;  // held as int; judged below
        l.overviewFactors.push_back(static_cast<int>(factor));
    }
    return !FirstUnfitOverviewFactor(l.overviewFactors, l.width, l.height);
}

bool CheckedAdd(std::int64_t& sum, std::int64_t v) { return !__builtin_add_overflow(sum, v, &sum); }

// Reasons SQLite's failures give whatever was being done.
std::optional<std::string> CommonReason(sqlite3* db) {
    const int code = sqlite3_extended_errcode(db);
    switch (code & 0xff) {
        case SQLITE_BUSY:
            if (StopRequested()) return "interrupted";  // the wait for it was
            return "busy: another program is writing it; try again";
        case SQLITE_INTERRUPT:
            return "interrupted";
        case SQLITE_NOMEM:
            return "out of memory";
        case SQLITE_FULL:
            return "the disk is full";
        default:
            break;
    }
    if (code == SQLITE_READONLY_ROLLBACK || code == SQLITE_READONLY_CANTINIT || code == SQLITE_READONLY_DIRECTORY) {
        return "a write to it was interrupted, and rolling its journal back needs write access to the store and its "
               "folder";
    }
    return std::nullopt;
}

}  // namespace

void RequestStop() noexcept { stopRequested.store(true); }
bool StopRequested() noexcept { return stopRequested.load(); }

std::optional<std::pair<int, int>> FirstMissingTile(const std::vector<StoredTile>& tiles, int row0, int row1, int col0,
                                                    int col1) {
    const auto cols = static_cast<std::size_t>(col1 - col0 + 1);
    const std::size_t count = static_cast<std::size_t>(row1 - row0 + 1) * cols;
    for (std::size_t i = 0; i < count; ++i) {
        const int row = row0 + static_cast<int>(i / cols), col = col0 + static_cast<int>(i % cols);
        if (i >= tiles.size() || tiles[i].row != row || tiles[i].column != col) return std::pair{row, col};
    }
    return std::nullopt;
}

std::uint32_t RecordCrc(const std::vector<std::uint8_t>& record) {
    return static_cast<std::uint32_t>(Crc(crc32(0L, Z_NULL, 0), record.data(), record.size()));
}

std::uint32_t TileCheck(std::int64_t layerId, int level, int band, int row, int column,
                        const std::vector<std::uint8_t>& record) {
    std::uint8_t key[24];
    PutLittleEndian(key, static_cast<std::uint64_t>(layerId), 8);
    PutLittleEndian(key + 8, static_cast<std::uint32_t>(level), 4);
    PutLittleEndian(key + 12, static_cast<std::uint32_t>(band), 4);
    PutLittleEndian(key + 16, static_cast<std::uint32_t>(row), 4);
    PutLittleEndian(key + 20, static_cast<std::uint32_t>(column), 4);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), key, sizeof key);
    return static_cast<std::uint32_t>(Crc(crc, record.data(), record.size()));
}

bool RecomputeChecks(sqlite3* db) {
    GuardConnection(db);
    Statement version(db, "PRAGMA user_version");
    if (!version.ok() || version.Step() != SQLITE_ROW) return false;
    const int v = sqlite3_column_int(version.get(), 0);
    std::string sql;
    if (v == 1) {
        sql = "UPDATE wavetile_tiles SET crc32 = wavetile_record_crc(record);";
    } else if (v == 2) {
        sql = std::string(
                  "UPDATE wavetile_tiles SET crc32 = wavetile_tile_check(layer_id, level, band, tile_row, "
                  "tile_column, record); UPDATE wavetile_layers SET row_crc32 = wavetile_layer_check(") +
              kCheckedLayerColumnsV2 + ");";
    } else {
        return false;
    }
    return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
}

// ---- opening ----------------------------------------------------------------

TileStore TileStore::Open(const std::string& path, bool create, bool removeAbandoned) {
    TileStore s;
    s.path_ = path;
    if (removeAbandoned) {
        s.Connect(create);
    } else {
        s.ConnectFile(false);
        if (s.version_ == kStoreVersion && s.NothingCommitted()) {
            throw Error(path,
                        "no layer yet: an encode that created it was interrupted before it wrote a layer, or is "
                        "still writing one (the wavetile tool removes an abandoned store)",
                        ErrorKind::Failed);
        }
    }
    return s;
}

void TileStore::Connect(bool create) {
    ConnectFile(create);
    if (!RemoveIfAbandoned()) return;
    if (!create) throw Error("", AbandonedMessage(path_));
    ConnectFile(true);  // the path is free again: a store of its own
}

std::string TileStore::AbandonedMessage(const std::string& path) {
    return "removed " + path + ": an encode that created it was interrupted before it wrote a layer";
}

std::optional<std::string> TileStore::RemoveAbandoned(const std::string& path) {
    TileStore s;
    s.path_ = path;
    try {
        s.ConnectFile(false);
        if (s.RemoveIfAbandoned()) return AbandonedMessage(path);
    } catch (const Error&) {
    }
    return std::nullopt;
}

// A store without a row in sqlite_sequence (AUTOINCREMENT's record of the
// last layer id, kept through deletions and VACUUM, which Commit also writes
// for a write of no layer) and without layers has had nothing committed in
// it but its empty tables, which only a creating writer commits, holding the
// write lock from there until its write ends. Once that lock can be taken
// the writer is gone, and so the file is removed: under the lock, taken
// without waiting, and while it is still the file at the path. Returns
// whether it was (the connection is closed then).
bool TileStore::RemoveIfAbandoned() {
    if (IsGdalVirtualPath(path_) || version_ != kStoreVersion || !NothingCommitted()) return false;
    sqlite3_busy_handler(db_, nullptr, nullptr);
    bool removed = false;
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
        inTransaction_ = true;
        try {
            ReadHeader(false);  // what the file holds under the lock
            removed = version_ == kStoreVersion && NothingCommitted() && StillAtPath() && ::unlink(path_.c_str()) == 0;
            // A journal the dead writer never synced is not hot (SQLite leaves
            // it, as the file was not written to yet); under this lock it is
            // nobody's.
            if (removed) ::unlink((path_ + "-journal").c_str());
        } catch (const Error&) {
        }
        Rollback();
    }
    if (!removed) {
        sqlite3_busy_handler(db_, WaitWhileBusy, nullptr);
        return false;
    }
    Close();
    return true;
}

bool TileStore::NothingCommitted() {
    Statement st(db_, "SELECT (SELECT count(*) FROM wavetile_layers) + (SELECT count(*) FROM sqlite_sequence)");
    return st.ok() && st.Step() == SQLITE_ROW && sqlite3_column_int64(st.get(), 0) == 0;
}

void TileStore::ConnectFile(bool create) {
    createdNow_ = false;
    if (IsGdalVirtualPath(path_)) {
        ConnectVirtual(create);
        return;
    }
    struct stat st {};
    const auto reason = [] { return std::string(std::strerror(errno)); };
    if (::stat(path_.c_str(), &st) != 0) {
        if (errno != ENOENT) throw Error(path_, "cannot open the store: " + reason());
        if (!create) throw Error(path_, "no such store");
        // Exclusive: of two writers that find no store, one creates it; the
        // other opens what the first created.
        const int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            createdNow_ = true;
            const int got = ::fstat(fd, &st);
            ::close(fd);
            if (got != 0) throw Error(path_, "cannot open the store: " + reason());
        } else if (errno != EEXIST) {
            throw Error(path_, "cannot create the store: " + reason());
        } else if (::stat(path_.c_str(), &st) != 0) {
            throw Error(path_, "cannot open the store: " + reason());
        }
    }
    if (S_ISDIR(st.st_mode)) throw Error(path_, "is a directory, not a store", ErrorKind::BadData);
    if (!S_ISREG(st.st_mode)) throw Error(path_, "not a wavetile store (not a regular file)", ErrorKind::BadData);
    if (!create && st.st_size == 0) throw Error(path_, "not a wavetile store (an empty file)", ErrorKind::BadData);
    device_ = static_cast<std::uint64_t>(st.st_dev);
    inode_ = static_cast<std::uint64_t>(st.st_ino);

    int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    if (rc != SQLITE_OK && !create) {
        // A store on a read-only medium can still be read.
        sqlite3_close(db_);
        db_ = nullptr;
        rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    }
    if (rc != SQLITE_OK) {
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw Error(path_, "cannot open the store: " + msg);
    }
    Guard(create);
    if (create) Exec(kWriterPageCount, "cannot open the store");
}

// Inside GDAL's virtual file systems: read-only, through GDAL's files.
void TileStore::ConnectVirtual(bool create) {
    if (create) {
        throw Error(path_,
                    "cannot write a store inside GDAL's virtual file systems (SQLite writes to real files only; "
                    "write it to a file and copy it there)",
                    ErrorKind::BadRequest);
    }
    VSIStatBufL st;
    if (VSIStatL(path_.c_str(), &st) != 0) throw Error(path_, "no such store");
    if (VSI_ISDIR(st.st_mode)) throw Error(path_, "is a directory, not a store", ErrorKind::BadData);
    if (st.st_size == 0) throw Error(path_, "not a wavetile store (an empty file)", ErrorKind::BadData);
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READONLY, GdalSqliteVfs()) != SQLITE_OK) {
        const std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
        sqlite3_close(db_);
        db_ = nullptr;
        throw Error(path_, "cannot open the store: " + msg);
    }
    Guard(false);
}

// The connection's settings, then the header and schema, which must be a store's.
void TileStore::Guard(bool create) {
    GuardConnection(db_);
    try {
        ReadHeader(create);
        Exec("PRAGMA foreign_keys = ON", "cannot open the store");
    } catch (...) {
        Close();
        throw;
    }
}

// The application id, the version and the schema, which must be a store's
// (or, for a writer, those of an empty database), read in one read
// transaction: a writer committing meanwhile is seen wholly or not at all.
void TileStore::ReadHeader(bool create) {
    const bool ownTransaction = sqlite3_get_autocommit(db_) != 0;
    if (ownTransaction) Exec("BEGIN", "cannot open the store");
    try {
        CheckHeader(create);
    } catch (...) {
        if (ownTransaction) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    if (ownTransaction) Exec("COMMIT", "cannot open the store");
}

void TileStore::CheckHeader(bool create) {
    const auto pragma = [&](const char* sql) {
        // The first read also rolls back what a killed writer left.
        Statement st(db_, sql);
        if (!st.ok() || st.Step() != SQLITE_ROW) {
            const auto common = CommonReason(db_);
            const int code = sqlite3_extended_errcode(db_) & 0xff;
            const bool damaged = code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
            throw Error(path_, common ? *common : std::string("not a wavetile store (") + sqlite3_errmsg(db_) + ")",
                        common || !damaged ? ErrorKind::Failed : ErrorKind::BadData);
        }
        return sqlite3_column_int64(st.get(), 0);
    };
    const std::int64_t appId = pragma("PRAGMA application_id");
    const std::int64_t version = pragma("PRAGMA user_version");
    if (appId != kApplicationId) {
        const bool empty = SchemaIsEmpty();
        if (create && appId == 0 && version == 0 && empty) {
            version_ = 0;
            return;
        }
        throw Error(path_,
                    empty ? "not a wavetile store (an empty database)"
                          : "not a wavetile store (an SQLite database of another application)",
                    ErrorKind::BadData);
    }
    if (version != 1 && version != kStoreVersion) {
        throw Error(path_, "not a wavetile store this library reads (format version " + std::to_string(version) + ")",
                    ErrorKind::BadData);
    }
    version_ = static_cast<int>(version);
    CheckSchema();
    if (create && version_ == 1) {
        throw Error(path_,
                    "a store of format version 1 can be read, not written (decode its layers and encode "
                    "them into a new store)");
    }
}

bool TileStore::SchemaIsEmpty() {
    Statement st(db_, "SELECT count(*) FROM sqlite_schema");
    if (!st.ok() || st.Step() != SQLITE_ROW) Fail("not a wavetile store");
    return sqlite3_column_int64(st.get(), 0) == 0;
}

void TileStore::CheckSchema() {
    struct Object {
        const char* type;
        const char* name;
        const char* table;
        const char* sql;  // null: none (an index SQLite made)
    };
    std::vector<Object> expected = {
        {"index", "sqlite_autoindex_wavetile_layers_1", "wavetile_layers", nullptr},
        {"table", "wavetile_layers", "wavetile_layers", version_ == 1 ? kLayersV1 : kLayersV2},
        {"table", "wavetile_tiles", "wavetile_tiles", version_ == 1 ? kTilesV1 : kTilesV2},
    };
    if (version_ != 1) expected.push_back({"table", "sqlite_sequence", "sqlite_sequence", kSequence});
    const auto refuse = [&](const std::string& why) {
        throw Error(path_, "not a wavetile store (" + why + ")", ErrorKind::BadData);
    };
    Statement st(db_, "SELECT type, name, tbl_name, sql FROM sqlite_schema");
    if (!st.ok()) Fail("not a wavetile store");
    std::size_t found = 0;
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        const std::string type = ColumnText(st.get(), 0), name = ColumnText(st.get(), 1);
        const auto it = std::find_if(expected.begin(), expected.end(), [&](const Object& o) { return name == o.name; });
        if (it == expected.end()) refuse("it holds " + type + " '" + name + "', which no store has");
        const bool noSql = sqlite3_column_type(st.get(), 3) == SQLITE_NULL;
        if (type != it->type || ColumnText(st.get(), 2) != it->table || noSql != (it->sql == nullptr) ||
            (it->sql && ColumnText(st.get(), 3) != it->sql)) {
            refuse("its " + type + " '" + name + "' is not the one of a store");
        }
        ++found;
    }
    if (rc != SQLITE_DONE) Fail("not a wavetile store");
    if (found != expected.size()) refuse("tables are missing");
}

bool TileStore::StillAtPath() const {
    struct stat st {};
    return ::stat(path_.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_dev) == device_ &&
           static_cast<std::uint64_t>(st.st_ino) == inode_;
}

TileStore::TileStore(TileStore&& o) noexcept { *this = std::move(o); }

TileStore& TileStore::operator=(TileStore&& o) noexcept {
    if (this != &o) {
        Close();
        db_ = std::exchange(o.db_, nullptr);
        insertTile_ = std::exchange(o.insertTile_, nullptr);
        path_ = std::move(o.path_);
        device_ = o.device_;
        inode_ = o.inode_;
        version_ = o.version_;
        createdNow_ = o.createdNow_;
        ownsFile_ = o.ownsFile_;
        createsTables_ = o.createsTables_;
        began_ = o.began_;
        inTransaction_ = std::exchange(o.inTransaction_, false);
    }
    return *this;
}

TileStore::~TileStore() { Close(); }

void TileStore::Close() {
    if (!db_) return;
    Rollback();
    sqlite3_finalize(insertTile_);
    insertTile_ = nullptr;
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void TileStore::Fail(const std::string& what) const {
    const auto common = CommonReason(db_);
    const int code = sqlite3_extended_errcode(db_) & 0xff;
    const bool damaged = code == SQLITE_CORRUPT || code == SQLITE_NOTADB || code == SQLITE_TOOBIG;
    throw Error(path_, what + ": " + (common ? *common : std::string(sqlite3_errmsg(db_))),
                damaged ? ErrorKind::BadData : ErrorKind::Failed);
}

void TileStore::Exec(const char* sql, const char* what) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail(what);
}

// ---- writing ------------------------------------------------------------------

void TileStore::Begin() {
    for (int attempt = 0;; ++attempt) {
        // The page size of a new store's file, set before its first transaction
        // (SQLite takes it only then); an existing file keeps its own.
        if (version_ == 0) {
            const std::string pageSize = "PRAGMA page_size = " + std::to_string(kNewStorePageBytes);
            Exec(pageSize.c_str(), "cannot start writing");
        }
        const bool locked = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
        inTransaction_ = locked;
        if (StillAtPath()) {
            if (!locked) Fail("cannot start writing");
            break;
        }
        // The writer that created the file removed it while this one waited
        // (SQLite may refuse to lock a removed file).
        Close();
        if (attempt == 3) throw Error(path_, "cannot start writing: the file keeps being replaced");
        Connect(true);
    }
    began_ = true;
    // Under the write lock: what the file holds now, whatever it held when opened.
    ReadHeader(true);
    ownsFile_ = createdNow_ && version_ == 0;
    createsTables_ = version_ == 0;
    if (version_ == 0 && createdNow_) {
        // A file this writer made: its tables and marks are committed first,
        // on their own, so that whatever becomes of the write the file is a
        // store (GDAL tells it by its header) and the journal restores an
        // empty store. The write lock is kept from that commit into the write
        // (exclusive locking mode until this transaction ends), so nobody sees
        // the empty store but as the leftover of a writer that is gone.
        Exec("PRAGMA locking_mode = EXCLUSIVE", "cannot start writing");
        CreateTables();
        Exec("COMMIT", "cannot create the tables");
        inTransaction_ = false;
        Exec("BEGIN IMMEDIATE", "cannot start writing");
        inTransaction_ = true;
        Exec("PRAGMA locking_mode = NORMAL", "cannot start writing");
    } else if (version_ == 0) {
        // An empty database someone else made: it stays empty when the write fails.
        CreateTables();
    }
}

void TileStore::CreateTables() {
    Exec(kLayersV2, "cannot create the tables");
    Exec(kTilesV2, "cannot create the tables");
    const std::string pragmas = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                "; PRAGMA user_version = " + std::to_string(kStoreVersion);
    Exec(pragmas.c_str(), "cannot mark the store");
    version_ = kStoreVersion;
}

void TileStore::Commit() {
    // Every write that ends leaves the layers' row in sqlite_sequence, also
    // one of no layer: a store without it has had nothing committed in it but
    // its tables (see RemoveIfAbandoned).
    Exec(
        "INSERT INTO sqlite_sequence (name, seq) SELECT 'wavetile_layers', 0 "
        "WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = 'wavetile_layers')",
        "cannot commit");
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) Fail("cannot commit");
    inTransaction_ = false;
    ownsFile_ = false;
    if (std::exchange(createsTables_, false)) {
        // The first layers of a store: its page size follows their records
        // when another one saves a good part of the file. What is committed
        // stays whatever becomes of the rewrite.
        try {
            Repage();
        } catch (const Error&) {
        }
    }
}

void TileStore::Rollback() {
    if (!inTransaction_ || !db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    inTransaction_ = false;
}

bool TileStore::AbandonCreated() {
    bool removed = false;
    if (db_ && inTransaction_ && ownsFile_) {
        // Nobody else has written to the file since it was made, and nobody
        // can while this connection holds the write lock: remove it first,
        // then roll back (into the removed file) and let the lock go.
        removed = StillAtPath() && ::unlink(path_.c_str()) == 0;
        Rollback();
    } else if (db_ && createdNow_ && !began_) {
        // Created but never locked: remove it only under the write lock and
        // while it is still empty. A writer that holds the lock is using it.
        Rollback();
        sqlite3_busy_handler(db_, nullptr, nullptr);
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
            inTransaction_ = true;
            removed = StillAtPath() && SchemaIsEmpty() && ::unlink(path_.c_str()) == 0;
            Rollback();
        }
    }
    ownsFile_ = false;
    Close();
    return removed;
}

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
                          kCheckedLayerColumnsV2 + ") WHERE id = ?1");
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

void TileStore::DeleteLayer(std::int64_t layerId) {
    Statement tiles(db_, "DELETE FROM wavetile_tiles WHERE layer_id = ?1");
    Statement layer(db_, "DELETE FROM wavetile_layers WHERE id = ?1");
    if (!tiles.ok() || !layer.ok()) Fail("cannot remove a layer");
    tiles.Bind(1, layerId);
    layer.Bind(1, layerId);
    if (tiles.Step() != SQLITE_DONE || layer.Step() != SQLITE_DONE) Fail("cannot remove a layer");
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

void TileStore::InsertTile(std::int64_t layerId, const StoredTile& t) {
    // Prepared once and reused: this runs once per tile.
    if (!insertTile_) {
        if (sqlite3_prepare_v3(db_,
                               "INSERT INTO wavetile_tiles (layer_id, level, band, tile_row, tile_column, kind, "
                               "raw_bytes, rel_err, max_abs_err, repacked, crc32, record) "
                               "VALUES (?1, ?11, ?12, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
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
    sqlite3_bind_int64(st, 9,
                       static_cast<std::int64_t>(TileCheck(layerId, t.level, t.band, t.row, t.column, t.record)));
    sqlite3_bind_blob(st, 10, t.record.data(), static_cast<int>(t.record.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 11, t.level);
    sqlite3_bind_int(st, 12, t.band);
    const int rc = sqlite3_step(st);
    sqlite3_clear_bindings(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) Fail("cannot write " + TileLabel(t.row, t.column));
}

// ---- reading ------------------------------------------------------------------

std::string TileStore::LayerSelect() const {
    const std::string check = std::string("wavetile_layer_check(") + CheckedLayerColumns(version_) + ")";
    if (version_ == 1) {
        return "SELECT " + std::string(kCheckedLayerColumnsV1) + ", '[]', '[]', NULL, " + check +
               " FROM wavetile_layers";
    }
    return "SELECT " + std::string(kCheckedLayerColumnsV2) + ", row_crc32, " + check + " FROM wavetile_layers";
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
    if (!kind || l.id < 1 || width < 1 || height < 1 || width > kMaxSide || height > kMaxSide || tileSize < 1 ||
        tileSize > 8192) {
        damaged("");
    }
    l.width = static_cast<int>(width);
    l.height = static_cast<int>(height);
    l.tileSize = static_cast<int>(tileSize);
    l.kind = *kind;
    ParseSettings(ColumnText(st, 6), l);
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

std::vector<LayerInfo> TileStore::Layers() {
    std::vector<LayerInfo> out;
    if (version_ == 0) return out;
    Statement st(db_, LayerSelect() + " ORDER BY id");
    if (!st.ok()) Fail("cannot read the layers");
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) out.push_back(ReadLayerRow(st.get()));
    if (rc != SQLITE_DONE) Fail("cannot read the layers");
    return out;
}

std::optional<LayerInfo> TileStore::FindLayer(const std::string& name) {
    if (version_ == 0) return std::nullopt;
    Statement st(db_, LayerSelect() + " WHERE name = ?1");
    if (!st.ok()) Fail("cannot read the layers");
    st.Bind(1, name);
    const int rc = st.Step();
    if (rc == SQLITE_ROW) return ReadLayerRow(st.get());
    if (rc != SQLITE_DONE) Fail("cannot read the layers");
    return std::nullopt;
}

void TileStore::CheckLayerUnchanged(const LayerInfo& layer) {
    Statement st(db_, std::string("SELECT wavetile_layer_check(") + CheckedLayerColumns(version_) +
                          ") FROM wavetile_layers WHERE id = ?1");
    if (!st.ok()) Fail("cannot read tiles");
    st.Bind(1, layer.id);
    const int rc = st.Step();
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail("cannot read tiles");
    if (rc == SQLITE_DONE || static_cast<std::uint32_t>(sqlite3_column_int64(st.get(), 0)) != layer.rowCheck) {
        throw Error(path_, LayerLabel(layer.name) + " was replaced while it was read; read it again");
    }
}

namespace {

// Columns 0 .. 12 of every tile read: the record only when its length is
// within ?6, so that an oversized one is never loaded.
std::string TileSelect(int version) {
    return std::string(
               "SELECT tile_row, tile_column, kind, raw_bytes, rel_err, max_abs_err, repacked, crc32, "
               "length(record), typeof(record), CASE WHEN length(record) <= ?6 THEN record END, ") +
           (version == 1 ? "0, 0 FROM wavetile_tiles WHERE layer_id = ?1"
                         : "level, band FROM wavetile_tiles WHERE layer_id = ?1 AND level = ?7 AND band = ?8");
}

// A value read as int; `fallback` when it does not fit.
int IntOr(std::int64_t v, int fallback) {
    return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max() ? static_cast<int>(v)
                                                                                        : fallback;
}

}  // namespace

StoredTile TileStore::ReadCheckedTile(const LayerInfo& layer, sqlite3_stmt* st) {
    StoredTile t;
    t.row = IntOr(sqlite3_column_int64(st, 0), -1);
    t.column = IntOr(sqlite3_column_int64(st, 1), -1);
    t.kind = IntOr(sqlite3_column_int64(st, 2), -1);
    t.rawBytes = sqlite3_column_int64(st, 3);
    t.relErr = sqlite3_column_double(st, 4);
    t.maxAbsErr = sqlite3_column_double(st, 5);
    t.repacked = sqlite3_column_int64(st, 6) != 0;
    const std::int64_t storedCheck = sqlite3_column_int64(st, 7);
    t.crc = static_cast<std::uint32_t>(storedCheck);
    t.level = IntOr(sqlite3_column_int64(st, 11), -1);
    t.band = IntOr(sqlite3_column_int64(st, 12), -1);
    const auto damaged = [&](const std::string& why) {
        throw Error(path_, LayerLabel(layer.name) + " " + TileLabel(t.row, t.column) + ": damaged record (" + why + ")",
                    ErrorKind::BadData);
    };
    if (ColumnText(st, 9) != "blob") damaged("not a record");
    const std::int64_t length = sqlite3_column_int64(st, 8);
    if (sqlite3_column_type(st, 10) == SQLITE_NULL) {
        damaged(std::to_string(length) + " bytes, more than a tile of " + std::to_string(layer.tileSize) + " x " +
                std::to_string(layer.tileSize) + " can need");
    }
    t.record = ColumnBlob(st, 10);
    const std::uint32_t check =
        version_ == 1 ? RecordCrc(t.record) : TileCheck(layer.id, t.level, t.band, t.row, t.column, t.record);
    if (storedCheck != static_cast<std::int64_t>(check)) damaged("checksum mismatch");
    namespace record = Velmora::Pontix::WaveletCompressorCore::record;
    record::RecordHeader header;
    if (record::ReadRecordHeader(t.record.data(), t.record.size(), header) == record::RecordHeaderStatus::TooShort) {
        damaged("too short");
    }
    const int recordKind = header.kind;
    if (recordKind != t.kind) {
        damaged("its kind is " + std::to_string(recordKind) + ", the store says " + std::to_string(t.kind));
    }
    if (!LayerHoldsRecordKind(layer.kind, layer.lossy, recordKind)) {
        damaged(std::string("a ") + RecordKindName(recordKind) + " record, which " +
                (layer.lossy ? "lossy " : "loss-less ") + KindName(layer.kind) + " layers do not hold");
    }
    return t;
}

void TileStore::ForEachTile(const LayerInfo& layer, int row0, int row1, int col0, int col1,
                            const std::function<void(StoredTile&&)>& fn) {
    const bool ownTransaction = sqlite3_get_autocommit(db_) != 0;
    if (ownTransaction) Exec("BEGIN", "cannot read tiles");
    try {
        CheckLayerUnchanged(layer);
        // One query per tile row, the row an equality: both the row and the
        // column range then bound the search in the key. Over a range of
        // rows, the column range would only filter, and every tile of the
        // rows in between would be visited; a visited tile costs a read of
        // its whole record, which its key's comparison needs in a table
        // keyed without rowid.
        Statement st(
            db_, TileSelect(version_) + " AND tile_row = ?2 AND tile_column BETWEEN ?4 AND ?5 ORDER BY tile_column");
        if (!st.ok()) Fail("cannot read tiles");
        int rc = SQLITE_DONE;
        for (int row = row0; row <= row1 && rc == SQLITE_DONE; ++row) {
            sqlite3_reset(st.get());
            st.Bind(1, layer.id);
            st.Bind(2, static_cast<std::int64_t>(row));
            st.Bind(4, static_cast<std::int64_t>(col0));
            st.Bind(5, static_cast<std::int64_t>(col1));
            st.Bind(6, static_cast<std::int64_t>(RecordCapacity(layer.tileSize, layer.tileSize)));
            if (version_ != 1) {
                st.Bind(7, static_cast<std::int64_t>(layer.level));
                st.Bind(8, static_cast<std::int64_t>(layer.band));
            }
            while ((rc = st.Step()) == SQLITE_ROW) fn(ReadCheckedTile(layer, st.get()));
        }
        if (rc != SQLITE_DONE) Fail("cannot read tiles");
    } catch (...) {
        if (ownTransaction) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
    if (ownTransaction) Exec("COMMIT", "cannot read tiles");
}

std::optional<StoredTile> TileStore::ReadTile(const LayerInfo& layer, int row, int column) {
    std::optional<StoredTile> tile;
    ForEachTile(layer, row, row, column, column, [&](StoredTile&& t) { tile = std::move(t); });
    return tile;
}

LayerStats TileStore::Stats(const LayerInfo& layer) {
    LayerStats s;
    // One pass without GROUP BY: grouping sorts the rows through a temporary
    // b-tree, which copies every record into it. And a scan of every tile
    // row rather than of the layer's key range (+layer_id keeps the key out
    // of it): a range ends at a comparison of each row with its bound, which
    // in a table keyed without rowid reads the row's whole record, while the
    // columns asked for here are in each row's first page.
    Statement st(db_, std::string("SELECT kind, raw_bytes, length(record), repacked, rel_err, max_abs_err, ") +
                          (version_ == 1 ? "0" : "level") + " FROM wavetile_tiles WHERE +layer_id = ?1");
    if (!st.ok()) Fail("cannot read tiles");
    st.Bind(1, layer.id);
    bool fits = true;
    s.levelTiles.assign(static_cast<std::size_t>(layer.Levels()), 0);
    s.levelStoredBytes.assign(static_cast<std::size_t>(layer.Levels()), 0);
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        const std::int64_t kind = sqlite3_column_int64(st.get(), 0), raw = sqlite3_column_int64(st.get(), 1);
        const std::int64_t level = sqlite3_column_int64(st.get(), 6);
        if (level >= 0 && level < layer.Levels()) {
            const auto at = static_cast<std::size_t>(level);
            ++s.levelTiles[at];
            fits = fits && CheckedAdd(s.levelStoredBytes[at], sqlite3_column_int64(st.get(), 2));
        }
        const bool repacked = sqlite3_column_int64(st.get(), 3) != 0;
        const double relErr = sqlite3_column_double(st.get(), 4), maxAbsErr = sqlite3_column_double(st.get(), 5);
        if (kind >= 0 && kind < kRecordKinds) ++s.kinds[static_cast<std::size_t>(kind)];
        ++s.tiles;
        fits = fits && raw >= 0 && CheckedAdd(s.rawBytes, raw) &&
               CheckedAdd(s.storedBytes, sqlite3_column_int64(st.get(), 2));
        if (repacked) ++s.repacked;
        s.maxRelErr = std::max(s.maxRelErr, relErr);
        if (layer.lossy && !layer.Allows(relErr, maxAbsErr)) ++s.overTarget;
    }
    if (rc != SQLITE_DONE) Fail("cannot read tiles");
    if (!fits) {
        throw Error(path_, LayerLabel(layer.name) + ": damaged tile entries (their sizes do not add up in 64 bits)",
                    ErrorKind::BadData);
    }
    return s;
}

namespace {

// What the tiles of a store take of its file in pages of `pageBytes`,
// estimated from the lengths of their records. The tiles table is WITHOUT
// ROWID, an index b-tree: a cell keeps at most about a quarter of a page of
// its row and a longer row goes on in overflow pages of its own, the last of
// them filled only in part. So a page size suits records a good deal shorter
// than a quarter of it (several share a page) or a good deal longer than a
// page (the last page is a small share), and costs up to a page per record
// in between: 4 KiB pages keep records of 1 to 3 KB in twice their size.
class PageUse {
public:
    explicit PageUse(int pageBytes) : pageBytes_(pageBytes) {}

    void Add(std::int64_t recordBytes) {
        // SQLite's rule for the part of a row kept in its cell (usable
        // bytes U = the page size: stores reserve none).
        const std::int64_t u = pageBytes_, row = recordBytes + kRowBytes;
        const std::int64_t maxLocal = (u - 12) * 64 / 255 - 23, minLocal = (u - 12) * 32 / 255 - 23;
        std::int64_t local = row, overflow = 0;
        if (row > maxLocal) {
            local = minLocal + (row - minLocal) % (u - 4);
            if (local > maxLocal) local = minLocal;
            overflow = (row - local + u - 5) / (u - 4);
        }
        cellBytes_ += static_cast<double>(local + (overflow ? 4 : 0) + kCellBytes);
        overflowPages_ += overflow;
        ++rows_;
    }

    double FileBytes() const {
        // Leaves full (rows come in key order), one cell per leaf moved up
        // into interior pages level by level, and the pages every store has
        // (the schema, the layers, their index, sqlite_sequence).
        const double u = pageBytes_;
        const double cell = rows_ ? cellBytes_ / static_cast<double>(rows_) : 0;
        double pages = kFixedPages + static_cast<double>(overflowPages_);
        for (double level = cellBytes_ / (u - 8); level >= 1; level = level * (cell + 4) / (u - 12)) pages += level;
        return pages * u;
    }

private:
    static constexpr std::int64_t kRowBytes = 48;  // the row's other columns and its header
    static constexpr std::int64_t kCellBytes = 5;  // the cell's length and its pointer
    static constexpr double kFixedPages = 4;
    int pageBytes_;
    double cellBytes_ = 0;
    std::int64_t overflowPages_ = 0, rows_ = 0;
};

}  // namespace

int TileStore::PageBytes() {
    Statement st(db_, "PRAGMA page_size");
    if (!st.ok() || st.Step() != SQLITE_ROW) Fail("cannot read the store");
    return sqlite3_column_int(st.get(), 0);
}

int TileStore::ChoosePageBytes() {
    std::vector<PageUse> uses;
    for (const int bytes : kPageSizes) uses.emplace_back(bytes);
    Statement st(db_, "SELECT length(record) FROM wavetile_tiles");
    if (!st.ok()) Fail("cannot read tiles");
    int rc;
    while ((rc = st.Step()) == SQLITE_ROW) {
        const std::int64_t bytes = sqlite3_column_int64(st.get(), 0);
        for (PageUse& use : uses) use.Add(bytes);
    }
    if (rc != SQLITE_DONE) Fail("cannot read tiles");
    const int current = PageBytes();
    const auto at = [&](int bytes) {
        const auto it = std::find(kPageSizes.begin(), kPageSizes.end(), bytes);
        return it == kPageSizes.end() ? -1.0 : uses[static_cast<std::size_t>(it - kPageSizes.begin())].FileBytes();
    };
    int best = current;
    for (const int bytes : kPageSizes) {
        const double fileBytes = at(bytes);
        if (fileBytes * 64.0 > kDefaultPageLimit * bytes) continue;
        if (at(best) < 0 || fileBytes < at(best)) best = bytes;
    }
    const double now = at(current);
    return now >= 0 && at(best) > now * (1 - kRepageSaving) ? current : best;
}

void TileStore::Repage() {
    const int bytes = ChoosePageBytes();
    if (bytes == PageBytes()) return;
    Vacuum(bytes);
}

void TileStore::Compact() { Vacuum(ChoosePageBytes()); }

void TileStore::Vacuum(int pageBytes) {
    // A new page size takes effect with the VACUUM that follows it.
    const std::string pageSize = "PRAGMA page_size = " + std::to_string(pageBytes);
    Exec(pageSize.c_str(), "cannot compact the store");
    // VACUUM builds the copy in a database of its own that it attaches.
    const int attached = sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, 1);
    const int rc = sqlite3_exec(db_, "VACUUM", nullptr, nullptr, nullptr);
    sqlite3_limit(db_, SQLITE_LIMIT_ATTACHED, attached);
    if (rc != SQLITE_OK) Fail("cannot compact the store");
}

std::string TileStore::IntegrityCheck() {
    Statement st(db_, "PRAGMA integrity_check");
    if (!st.ok() || st.Step() != SQLITE_ROW) return sqlite3_errmsg(db_);
    return ColumnText(st.get(), 0);
}

}  // namespace wavetile::wts
