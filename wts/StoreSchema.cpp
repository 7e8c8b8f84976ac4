// The schema and version of a store: the tables a writer creates, and the
// application id, version and schema a store must have to be opened.
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Error.hpp"
#include "StoreInternals.hpp"
#include "TileStore.hpp"

namespace wavetile::wts {

using namespace detail;  // the store files' shared internals (StoreInternals.hpp)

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

}  // namespace

const char* detail::CheckedLayerColumns(int version) {
    return version == 1 ? kCheckedLayerColumnsV1 : kCheckedLayerColumnsV2;
}

void TileStore::CreateTables() {
    Exec(kLayersV2, "cannot create the tables");
    Exec(kTilesV2, "cannot create the tables");
    const std::string pragmas = "PRAGMA application_id = " + std::to_string(kApplicationId) +
                                "; PRAGMA user_version = " + std::to_string(kStoreVersion);
    Exec(pragmas.c_str(), "cannot mark the store");
    version_ = kStoreVersion;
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
            const auto common = CommonReason(db_, path_);
            const int code = sqlite3_extended_errcode(db_) & 0xff;
            const bool damaged = code == SQLITE_NOTADB || code == SQLITE_CORRUPT;
            throw Error(path_, common ? *common : std::string("not a wavetile store (") + sqlite3_errmsg(db_) + ")",
                        common || !damaged ? ErrorKind::Failed : ErrorKind::BadData);
        }
        return sqlite3_column_int64(st.get(), 0);
    };
    const std::int64_t appId = pragma("PRAGMA application_id");
    const std::int64_t version = pragma("PRAGMA user_version");
    // No tables, and at most the marks a creating writer sets with them: an
    // empty database, or what a writer killed while committing its tables
    // left. A writer makes it a store; a reader says what it is.
    if ((appId == 0 || appId == kApplicationId) && (version == 0 || version == kStoreVersion) && SchemaIsEmpty()) {
        if (!create) throw Error(path_, kEmptyDatabaseReason, ErrorKind::BadData);
        version_ = 0;
        return;
    }
    if (appId != kApplicationId) {
        throw Error(path_, "not a wavetile store (an SQLite database of another application)", ErrorKind::BadData);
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

}  // namespace wavetile::wts
