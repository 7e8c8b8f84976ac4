#pragma once
// The tile store: an SQLite database with one table of layers and one table
// of tile records keyed by (layer, tile row, tile column). All SQL uses
// prepared statements with bound parameters; names and paths never become
// part of a statement's text.
//
// Writes happen inside one transaction (Begin .. Commit): a run that fails or
// is killed leaves the store as it was, which SQLite's journal restores on
// the next open.
#include <array>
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

// One tile record with what was measured when it was packed.
struct StoredTile {
    int row = 0, column = 0;
    int kind = 0;                  // record kind, the typeArch byte
    std::int64_t rawBytes = 0;     // bytes of the raw tile
    double relErr = 0;             // measured mean relative error (0 exact), as TileErrors::judged
    double maxAbsErr = 0;          // the same measure's largest absolute error
    bool repacked = false;         // re-packed by strict settings (at a tighter target or loss-less)
    std::uint32_t crc = 0;         // CRC-32 of the record, checked before decoding
    std::vector<std::uint8_t> record;
};

struct LayerStats {
    std::int64_t tiles = 0, rawBytes = 0, storedBytes = 0;
    std::array<std::int64_t, kRecordKinds> kinds{};
    std::int64_t overTarget = 0;  // lossy tiles whose stored errors the layer does not allow (LayerInfo::Allows)
    std::int64_t repacked = 0;
    double maxRelErr = 0;         // the worst tile's mean relative error
};

// PRAGMA application_id of every store ('WAVT'), in the SQLite header at
// offset 68 (big-endian), so that a store is told from other SQLite files
// without opening it.
inline constexpr std::uint32_t kStoreApplicationId = 0x57415654;

std::uint32_t RecordCrc(const std::vector<std::uint8_t>& record);

// The first tile of rows row0..row1 and columns col0..col1 that `tiles`, in
// the row-major order ForEachTile gives, lacks; nothing when all are there.
std::optional<std::pair<int, int>> FirstMissingTile(const std::vector<StoredTile>& tiles, int row0, int row1,
                                                    int col0, int col1);

class TileStore {
public:
    // Opens the store at `path`. With `create` a missing file is made (its
    // tables appear with the first transaction); without it a missing file,
    // a file that is not SQLite or an SQLite file of another application is
    // refused with an Error naming the path.
    static TileStore Open(const std::string& path, bool create);
    TileStore(TileStore&&) noexcept;
    TileStore& operator=(TileStore&&) noexcept;
    ~TileStore();

    const std::string& path() const { return path_; }
    bool createdNow() const { return createdNow_; }  // the file did not exist before Open

    void Begin();      // an immediate (writing) transaction; creates the tables when absent
    void Commit();
    void Rollback();   // no-op outside a transaction
    void Close();

    std::vector<LayerInfo> Layers();
    std::optional<LayerInfo> FindLayer(const std::string& name);
    std::int64_t InsertLayer(const LayerInfo& layer);
    void SetMeasured(std::int64_t layerId, const std::string& json, const std::optional<double>& nodata);
    void DeleteLayer(std::int64_t layerId);
    void InsertTile(std::int64_t layerId, const StoredTile& tile);

    // Calls `fn` for the tiles of rows row0..row1 and columns col0..col1
    // (inclusive), in row-major order.
    void ForEachTile(std::int64_t layerId, int row0, int row1, int col0, int col1,
                     const std::function<void(StoredTile&&)>& fn);
    // The tile at (row, column), or nothing when the store lacks it.
    std::optional<StoredTile> ReadTile(std::int64_t layerId, int row, int column);
    // All tiles of a layer without their records' bytes.
    LayerStats Stats(const LayerInfo& layer);
    // Rewrites the file without the pages that removed layers left free
    // (VACUUM), outside a transaction.
    void Compact();
    // Runs PRAGMA integrity_check; returns "ok" or the first problem.
    std::string IntegrityCheck();

private:
    TileStore() = default;
    [[noreturn]] void Fail(const std::string& what) const;
    void Exec(const char* sql);
    bool HasTables();
    LayerInfo ReadLayerRow(sqlite3_stmt* st);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insertTile_ = nullptr;
    sqlite3_stmt* readTile_ = nullptr;
    std::string path_;
    bool createdNow_ = false;
    bool inTransaction_ = false;
};

}  // namespace wavetile::wts
