#pragma once
// What the files of the tile store (TileStore.cpp, StoreConnection.cpp,
// StoreSchema.cpp, StoreChecks.cpp, LayerRows.cpp, StorePages.cpp) share:
// prepared statements, the connection's settings, the schema's names and the
// reasons SQLite's failures give. Not for the store's clients.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wavetile::wts::detail {

// ---- connections (StoreConnection.cpp) ----------------------------------------

// How long a busy store is waited for, read by the busy handler of one
// connection: it lives as long as the connection, at an address of its own.
struct BusyWait {
    int timeoutMs = 0;
};

// The settings every connection to a store runs with (see TileStore.hpp), its
// busy handler waiting as `wait` says, and the check functions. `wait` must
// outlive the connection.
void GuardConnection(sqlite3* db, const BusyWait* wait);
// SQLite's busy handler of a guarded connection (`context`: its BusyWait).
int WaitWhileBusy(void* context, int attempts);
// Reasons SQLite's failures give whatever was being done on the store at `path`.
std::optional<std::string> CommonReason(sqlite3* db, const std::string& path);
// What a reader says of a path that is no store yet: a file an encode made
// and writes its tables into first, or one left by an encode interrupted
// before they were committed (no layer was). An encode takes either over.
inline constexpr const char* kEmptyFileReason =
    "an empty file, not a store yet (left by an encode interrupted before it wrote a layer, or one still "
    "starting; an encode to this path takes it over)";
inline constexpr const char* kEmptyDatabaseReason =
    "an empty database, not a store yet (left by an encode interrupted before it wrote a layer; an encode to "
    "this path takes it over)";

// ---- checks (StoreChecks.cpp) -------------------------------------------------

// Defines the SQL functions of the checks on `db`: wavetile_layer_check(...)
// of a layer row's values, wavetile_tile_check(layer, level, band, row,
// column, record) and wavetile_record_crc(record).
void DefineCheckFunctions(sqlite3* db);

// ---- schema (StoreSchema.cpp) -------------------------------------------------

// The columns of a layer row its check covers, in order, in a store of `version`.
const char* CheckedLayerColumns(int version);

// ---- pages (StorePages.cpp) ---------------------------------------------------

// The page size a new store starts with (SQLite's own: smaller pages make
// writes slower, about 15 % in pages of 1 KiB).
inline constexpr int kNewStorePageBytes = 4096;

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

inline std::string ColumnText(sqlite3_stmt* st, int i) {
    const unsigned char* t = sqlite3_column_text(st, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
             : std::string();
}

inline std::vector<std::uint8_t> ColumnBlob(sqlite3_stmt* st, int i) {
    const void* p = sqlite3_column_blob(st, i);
    const int n = sqlite3_column_bytes(st, i);
    if (!p || n <= 0) return {};
    const auto* b = static_cast<const std::uint8_t*>(p);
    return std::vector<std::uint8_t>(b, b + n);
}

}  // namespace wavetile::wts::detail
