#pragma once
// The tile store: an SQLite database with one table of layers and one table
// of tile records keyed by (layer, level, band, tile row, tile column). All
// SQL uses prepared statements with bound parameters; names and paths never
// become part of a statement's text.
//
// A store is outside data: opening one refuses any file that is not an
// SQLite database of exactly the store's schema (no views, triggers, virtual
// tables or other objects), with SQLite's defensive settings, a length limit
// of the largest possible record and a progress handler that ends any query
// once RequestStop was called. Every layer row and every tile carries a check
// (CRC-32) that binds it to its place; records are also checked against the
// record kinds their layer holds.
//
// Writes happen inside one transaction (Begin .. Commit): a run that fails or
// is killed leaves the store as it was, which SQLite's journal restores on
// the next open. A writer creates a missing store exclusively and removes it
// again (AbandonCreated) only while nobody else has written to it.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LayerModel.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace wavetile::wts {

namespace detail {
struct BusyWait;
}

// One tile record with what was measured when it was packed.
struct StoredTile {
    int row = 0, column = 0;
    int level = 0;              // overview level, 0: full resolution
    int band = 0;               // band of a layer stored band by band, 0: the layer's only band
    int kind = 0;               // record kind, the typeArch byte
    std::int64_t rawBytes = 0;  // bytes of the raw tile
    double relErr = 0;          // measured mean relative error (0 exact), as TileErrors::judged
    double maxAbsErr = 0;       // the same measure's largest absolute error
    bool repacked = false;      // re-packed by strict settings (at a tighter target or loss-less)
    std::uint32_t crc = 0;      // the stored check (TileCheck); the store computes it when writing
    std::vector<std::uint8_t> record;
};

struct LayerStats {
    std::int64_t tiles = 0, rawBytes = 0, storedBytes = 0;
    std::array<std::int64_t, kRecordKinds> kinds{};
    // Kind-3 records whose payload holds quantized values (lossy attribute
    // tiles), counted apart from kinds[3], which then counts loss-less ones.
    std::int64_t quantized = 0;
    std::int64_t overTarget = 0;  // lossy tiles whose stored errors the layer does not allow (LayerInfo::Allows)
    std::int64_t repacked = 0;
    double maxRelErr = 0;  // the worst tile's mean relative error
    // Per level (0: full resolution, then the overview levels), over all bands.
    std::vector<std::int64_t> levelTiles, levelStoredBytes;
};

// PRAGMA application_id of every store ('WAVT'), in the SQLite header at
// offset 68 (big-endian), so that a store is told from other SQLite files
// without opening it.
inline constexpr std::uint32_t kStoreApplicationId = 0x57415654;
// PRAGMA user_version of the stores this library writes. Stores of version 1
// (no level and band in the tile key, checks over the records alone, no
// check of layer rows) are read, never written.
inline constexpr int kStoreVersion = 2;

// CRC-32 (zlib's) of a record alone: the tile check of version-1 stores.
std::uint32_t RecordCrc(const std::vector<std::uint8_t>& record);
// The tile check of version-2 stores: CRC-32 of the tile's key (layer id as
// 8 bytes, level, band, row and column as 4 bytes each, little-endian, two's
// complement) followed by the record.
std::uint32_t TileCheck(std::int64_t layerId, int level, int band, int row, int column,
                        const std::vector<std::uint8_t>& record);

// Recomputes every check of the store open on `db` (a connection of the
// caller's) so that they match its rows: for tests and the fuzz target, which
// edit stores by hand and must get past the checks. Returns false when the
// database is not laid out as a store of version 1 or 2.
bool RecomputeChecks(sqlite3* db);

// Stopping: RequestStop (async-signal-safe, for signal handlers) makes every
// query of every store and every wait for a busy store end at once with an
// "interrupted" Error; clients check StopRequested between steps of their own.
void RequestStop() noexcept;
bool StopRequested() noexcept;

// The first tile of rows row0..row1 and columns col0..col1 that `tiles`, in
// the row-major order ForEachTile gives, lacks; nothing when all are there.
std::optional<std::pair<int, int>> FirstMissingTile(const std::vector<StoredTile>& tiles, int row0, int row1, int col0,
                                                    int col1);

// How long an operation waits for a store that another connection is
// writing before it fails "busy".
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{10000};

struct StoreOptions {
    std::chrono::milliseconds busyTimeout = kDefaultBusyTimeout;
    // Remove a store that an interrupted first write left (RemoveAbandoned)
    // before reading it; the tool and Python do, the GDAL driver does not.
    bool removeAbandoned = true;
};

class TileStore {
public:
    // Opens the store at `path`. Without `create` the store is read: a
    // missing file, anything but a regular non-empty SQLite file with the
    // store's application id, version and schema is refused with an Error
    // naming the path (BadData for what is not a store; Failed for a store
    // that is busy or needs write access to roll back a killed write). With
    // `create` it is opened for writing and a missing file is created
    // exclusively (its tables appear with the first transaction); a store of
    // version 1 is refused. Either way a store that an interrupted write
    // created and left without a layer (see RemoveAbandoned) is removed first:
    // a reader then fails saying so, a writer creates the store afresh.
    // Every wait for a store another connection writes (here and in the
    // operations that follow) lasts at most `options.busyTimeout`. Readers
    // that must leave the file as it is (the GDAL driver) set
    // `options.removeAbandoned` false: a store with nothing committed is then
    // refused (Failed, saying what it is) and left.
    static TileStore Open(const std::string& path, bool create, const StoreOptions& options = {});
    // Removes the file at `path` when it is what a killed first write leaves:
    // a store with nothing committed in it but its empty tables, which no
    // writer holds. Returns the message that says so ("removed PATH: an
    // encode that created it was interrupted before it wrote a layer"), or
    // nothing when the path holds anything else, nothing, or a store that
    // another connection is writing (never waited for).
    static std::optional<std::string> RemoveAbandoned(const std::string& path);
    TileStore(TileStore&&) noexcept;
    TileStore& operator=(TileStore&&) noexcept;
    ~TileStore();

    const std::string& path() const { return path_; }
    int version() const { return version_; }         // 1 or 2; 0 for a store whose tables do not exist yet
    bool createdNow() const { return createdNow_; }  // Open made the file

    // An immediate (writing) transaction; creates the tables when absent. In
    // a file Open created, the tables and marks are committed first and the
    // write lock is held from there until the write ends: a write killed at
    // any point leaves a file that is a store (which the next Open removes,
    // as nothing was committed in it).
    // Fails with a "busy" Error when another writer keeps the store past the
    // busy timeout. When the file at the path is no longer the one this
    // connection opened (a writer that created it removed it again while
    // this one waited for the lock), it opens the path afresh and tries again.
    void Begin();
    // Commits. When the transaction created the tables, the file is then
    // rewritten (VACUUM) in another page size if that saves a tenth of it:
    // what a page size costs depends on the lengths of the records.
    void Commit();
    void Rollback();  // no-op outside a transaction
    // Rolls back and closes; a file Open made is removed as well, under the
    // write lock and only while nobody else has written to it (a writer that
    // holds the lock meanwhile keeps it). Returns whether it was removed.
    bool AbandonCreated();
    void Close();

    std::vector<LayerInfo> Layers();
    std::optional<LayerInfo> FindLayer(const std::string& name);
    std::int64_t InsertLayer(const LayerInfo& layer);
    void SetMeasured(std::int64_t layerId, const std::string& json, const std::optional<double>& nodata);
    void DeleteLayer(std::int64_t layerId);
    // Sets the layer's overview factors and removes the tiles of its
    // overview levels (level 1 and up, every band), so that new ones can be written.
    void ReplaceOverviews(std::int64_t layerId, const std::vector<int>& factors);
    // Writes a tile at its level and band with its check.
    void InsertTile(std::int64_t layerId, const StoredTile& tile);

    // Calls `fn` for the tiles of rows row0..row1 and columns col0..col1
    // (inclusive) of level 0, band 0 in row-major order, every one checked:
    // its check, its length against what a tile of its size can need, its
    // kind against the record's own and against the kinds the layer holds.
    // The tiles are read in one read transaction that first checks that the
    // layer row is still the one `layer` was read from; a layer replaced
    // since is BadData ("replaced while it was read"), so that a reader of
    // several ranges never mixes two versions of a layer.
    void ForEachTile(const LayerInfo& layer, int row0, int row1, int col0, int col1,
                     const std::function<void(StoredTile&&)>& fn);
    // The tile at (row, column), checked the same way, or nothing when the
    // store lacks it.
    std::optional<StoredTile> ReadTile(const LayerInfo& layer, int row, int column);
    // All tiles of a layer (every level and band) without their records'
    // bytes. BadData when the sizes they claim cannot be summed in 64 bits.
    LayerStats Stats(const LayerInfo& layer);
    // Rewrites the file without the pages that removed layers left free
    // (VACUUM), outside a transaction; in another page size when that saves
    // a tenth of the file for the records it holds (see Commit).
    void Compact();
    // The file's page size in bytes.
    int PageBytes();
    // Runs PRAGMA integrity_check; returns "ok" or the first problem.
    std::string IntegrityCheck();

private:
    TileStore() = default;
    [[noreturn]] void Fail(const std::string& what) const;
    void Exec(const char* sql, const char* what);
    void Connect(bool create);
    void ConnectFile(bool create);
    bool RemoveIfAbandoned();
    bool NothingCommitted();
    static std::string AbandonedMessage(const std::string& path);
    void CreateTables();
    int ChoosePageBytes();
    void Repage();
    void Vacuum(int pageBytes);
    void ConnectVirtual(bool create);
    void Guard(bool create);
    void ReadHeader(bool create);
    void CheckHeader(bool create);
    bool SchemaIsEmpty();
    void CheckSchema();
    bool StillAtPath() const;
    void SealLayerRow(std::int64_t layerId);
    LayerInfo ReadLayerRow(sqlite3_stmt* st);
    StoredTile ReadCheckedTile(const LayerInfo& layer, sqlite3_stmt* st);
    void CheckLayerUnchanged(const LayerInfo& layer);
    std::string LayerSelect() const;

    sqlite3* db_ = nullptr;
    std::unique_ptr<detail::BusyWait> busyWait_;  // at an address of its own: the busy handler holds it
    sqlite3_stmt* insertTile_ = nullptr;
    std::string path_;
    std::uint64_t device_ = 0, inode_ = 0;  // the file this connection opened
    int version_ = 0;
    bool createdNow_ = false;  // the file did not exist before Open made it
    bool began_ = false;       // Begin took the write lock
    bool ownsFile_ = false;    // created here, and empty when Begin took the lock: nobody else wrote to it
    bool inTransaction_ = false;
    bool createsTables_ = false;  // Begin created the tables: Commit writes the store's first layers
};

}  // namespace wavetile::wts
