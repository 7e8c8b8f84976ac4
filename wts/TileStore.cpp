// The tile store's transactions and its tiles: writing them with their
// checks and reading them back checked. The connection, the schema, the
// checks, the layer rows and the page size have files of their own
// (StoreConnection.cpp, StoreSchema.cpp, StoreChecks.cpp, LayerRows.cpp,
// StorePages.cpp).
#include "TileStore.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "Error.hpp"
#include "StoreInternals.hpp"
#include "TileCoder.hpp"
#include "store/RecordHeader.hpp"

namespace wavetile::wts {

using namespace detail;  // the store files' shared internals (StoreInternals.hpp)

namespace {

// False when the sum does not fit in 64 bits; `sum` then holds the wrapped value and must not be
// used.
bool CheckedAdd(std::int64_t& sum, std::int64_t v) { return !__builtin_add_overflow(sum, v, &sum); }

}  // namespace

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
    // The result is ignored: after some errors, such as a full disk, SQLite may have rolled back
    // by itself, and this statement then merely fails.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    inTransaction_ = false;
}

// Undoes the creation of a file that never received a commit. True means the file was removed; a
// file that existed before, or that has been committed to, is left in place, and the store is
// closed.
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
        // No waiting here: whoever holds the lock is using the file, and then it has to stay.
        sqlite3_busy_handler(db_, nullptr, nullptr);
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK) {
            inTransaction_ = true;
            // Evaluated from left to right, so unlink is reached only for the same file, still
            // empty, while the lock is held.
            removed = StillAtPath() && SchemaIsEmpty() && ::unlink(path_.c_str()) == 0;
            Rollback();
        }
    }
    ownsFile_ = false;
    Close();
    return removed;
}

void TileStore::DeleteLayer(std::int64_t layerId) {
    // Both statements are prepared before either runs, so a failure to prepare removes nothing.
    // The tiles go first, which leaves the foreign key's cascade nothing to do.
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

std::vector<LayerInfo> TileStore::Layers() {
    std::vector<LayerInfo> out;
    // A database that Begin has not filled yet has no tables to ask, so it simply has no layers.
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
    // Names are unique, so the first row is the only one. The statement is still open here, as
    // ReadLayerRow reads from it.
    if (rc == SQLITE_ROW) return ReadLayerRow(st.get());
    if (rc != SQLITE_DONE) Fail("cannot read the layers");
    return std::nullopt;
}

// Computes the check again from the row's present values and compares it with the one kept when
// the layer was read. This catches a deleted row (SQLITE_DONE) and a changed one, as well as
// another layer under the same id, possible in version 1.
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

// A range of one tile, with the same checks; empty when the store has no such tile.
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
    // Only the kind-3 records of lossy attribute layers that did not come
    // back exactly are read, to tell quantized records from loss-less ones.
    const bool mayHoldQuantized = layer.lossy && layer.kind == LayerKind::Attribute;
    Statement st(db_, std::string("SELECT kind, raw_bytes, length(record), repacked, rel_err, max_abs_err, ") +
                          (version_ == 1 ? "0" : "level") + ", " +
                          (mayHoldQuantized ? "CASE WHEN kind = 3 AND (rel_err > 0 OR max_abs_err > 0) THEN record END"
                                            : "NULL") +
                          " FROM wavetile_tiles WHERE +layer_id = ?1");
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
        const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(st.get(), 7));
        if (bytes != nullptr && Velmora::Pontix::WaveletCompressorCore::record::IsQuantizedRecord(
                                    bytes, static_cast<std::size_t>(sqlite3_column_bytes(st.get(), 7)))) {
            ++s.quantized;
        } else if (kind >= 0 && kind < kRecordKinds) {
            ++s.kinds[static_cast<std::size_t>(kind)];
        }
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

// Returns SQLite's first row: "ok", or the first problem found. When the check cannot run at all,
// the result is SQLite's error message instead of an exception. It looks at the database
// structure, not at the checksums of layers and tiles.
std::string TileStore::IntegrityCheck() {
    Statement st(db_, "PRAGMA integrity_check");
    if (!st.ok() || st.Step() != SQLITE_ROW) return sqlite3_errmsg(db_);
    return ColumnText(st.get(), 0);
}

}  // namespace wavetile::wts
