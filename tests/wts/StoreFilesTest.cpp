// What a store's file holds besides its layers: a store that a killed first
// write left without anything committed is removed by the next open, and
// nothing else is; a new store's page size suits its records.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "WtsFixtures.hpp"
#include "support/StoreHeader.hpp"
#include "support/TempDir.hpp"
#include "wts/Error.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::testing {
namespace {

namespace fs = std::filesystem;

std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Exec(const std::string& path, const char* sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

// A loss-less gray tile record of `bytes` bytes (the store reads the kind at
// byte 13); its content varies with `seed`.
wts::StoredTile Tile(int row, int column, std::size_t bytes, std::uint32_t seed) {
    wts::StoredTile t;
    t.row = row;
    t.column = column;
    t.kind = 3;
    t.rawBytes = 256 * 256;
    t.record.resize(bytes);
    for (std::uint8_t& b : t.record) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    t.record[13] = 3;
    return t;
}

// The store's first write, of a layer of `tiles` records of `bytes` each:
// committed, or left as a killed writer leaves it.
enum class FirstWrite { Committed, Closed, Killed };

void WriteFirstLayer(const std::string& path, FirstWrite how, int tiles, std::size_t bytes) {
    const auto write = [&] {
        wts::TileStore store = wts::TileStore::Open(path, true);
        store.Begin();
        const std::int64_t id = store.InsertLayer(TestLayer("first", wts::LayerKind::Gray, 256 * tiles, 256, 256));
        for (int c = 0; c < tiles; ++c) store.InsertTile(id, Tile(0, c, bytes, static_cast<std::uint32_t>(c)));
        if (how == FirstWrite::Committed) store.Commit();
        if (how != FirstWrite::Killed) return;
        // Gone without a word, as after SIGKILL: no rollback, the journal stays.
        std::fflush(nullptr);
        ::_exit(0);
    };
    if (how != FirstWrite::Killed) {
        write();
        return;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        try {
            write();
        } catch (...) {
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

std::string Removed(const std::string& path) {
    return "removed " + path + ": an encode that created it was interrupted before it wrote a layer";
}

TEST(WtsStoreFiles, AKilledFirstWriteLeavesAStoreThatTheNextOpenRemoves) {
    TempDir dir;
    const std::string path = dir / "s.wts";
    // 100 records of 64 KB: far more than SQLite's page cache, so the file
    // itself was written to before the writer died.
    WriteFirstLayer(path, FirstWrite::Killed, 100, 64 * 1024);
    ASSERT_TRUE(fs::exists(path + "-journal"));
    EXPECT_GT(fs::file_size(path), 2u << 20);
    EXPECT_TRUE(SqliteHeader(path).Marks(wts::kStoreApplicationId));  // what GDAL identifies a store by
    EXPECT_EQ(wts::TileStore::RemoveAbandoned(path), Removed(path));
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + "-journal"));
}

TEST(WtsStoreFiles, OnlyAStoreNothingWasCommittedInIsRemoved) {
    TempDir dir;
    const std::string v1 = fs::path(WAVETILE_SOURCE_DIR) / "tests/data/stores_v1/gray.wts";
    sqlite3* holder = nullptr;  // a writer holding a store's write lock
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        bool removed;
    } cases[] = {
        {"a first write killed", [](const std::string& p) { WriteFirstLayer(p, FirstWrite::Killed, 3, 5000); }, true},
        {"a first write closed without committing",
         [](const std::string& p) { WriteFirstLayer(p, FirstWrite::Closed, 3, 5000); }, true},
        {"a store of one layer", [](const std::string& p) { WriteFirstLayer(p, FirstWrite::Committed, 3, 5000); },
         false},
        {"a store whose write of no layer was committed",
         [](const std::string& p) {
             wts::TileStore s = wts::TileStore::Open(p, true);
             s.Begin();
             s.Commit();
         },
         false},
        {"a store whose layers were all deleted",
         [](const std::string& p) {
             WriteFirstLayer(p, FirstWrite::Committed, 3, 5000);
             Exec(p, "DELETE FROM wavetile_tiles; DELETE FROM wavetile_layers");
         },
         false},
        {"an abandoned store a writer holds",
         [&](const std::string& p) {
             WriteFirstLayer(p, FirstWrite::Closed, 3, 5000);
             ASSERT_EQ(sqlite3_open(p.c_str(), &holder), SQLITE_OK);
             ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
         },
         false},
        {"an SQLite file of another application",
         [](const std::string& p) { Exec(p, "CREATE TABLE wavetile_layers (x)"); }, false},
        {"a store of format version 1", [&](const std::string& p) { fs::copy_file(v1, p); }, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::to_string(n++) + ".wts");
        c.make(path);
        const std::string before = Bytes(path);
        const std::optional<std::string> message = wts::TileStore::RemoveAbandoned(path);
        EXPECT_EQ(fs::exists(path), !c.removed);
        EXPECT_FALSE(fs::exists(path + "-journal"));
        if (!c.removed) {
            EXPECT_EQ(message, std::nullopt);
            EXPECT_TRUE(Bytes(path) == before);
            continue;
        }
        EXPECT_EQ(message, Removed(path));
        // Opening does the same: a reader says so, a writer gets a new store.
        c.make(path);
        try {
            (void)wts::TileStore::Open(path, false);
            ADD_FAILURE() << "opened";
        } catch (const wts::Error& e) {
            EXPECT_EQ(e.what(), Removed(path));
            EXPECT_EQ(e.kind(), wts::ErrorKind::Failed);
        }
        EXPECT_FALSE(fs::exists(path));
        c.make(path);
        wts::TileStore writer = wts::TileStore::Open(path, true);
        EXPECT_TRUE(writer.createdNow());
        EXPECT_TRUE(writer.Layers().empty());
    }
    // Once the writer lets its lock go, its abandoned store is removed.
    ASSERT_NE(holder, nullptr);
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    const std::string held = dir / "5.wts";
    EXPECT_EQ(wts::TileStore::RemoveAbandoned(held), Removed(held));
}

// Records of one length each, written as a new store's first layer: the
// file is compared with the same store rewritten in every page size SQLite
// has (VACUUM). In 4 KiB pages, records of 1 to 3 KB took about twice their
// size.
TEST(WtsStoreFiles, ANewStoresPageSizeSuitsItsRecords) {
    TempDir dir;
    const struct {
        int tiles;
        std::size_t bytes;
    } cases[] = {{300, 200}, {300, 1100}, {200, 3000}, {60, 20000}, {20, 70000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.tiles) + " records of " + std::to_string(c.bytes) + " bytes");
        const std::string path = dir / (std::to_string(c.bytes) + ".wts");
        WriteFirstLayer(path, FirstWrite::Committed, c.tiles, c.bytes);
        const auto size = static_cast<double>(fs::file_size(path));
        double best = 0;
        for (int pageBytes = 512; pageBytes <= 65536; pageBytes *= 2) {
            const std::string copy = dir / ("copy-" + std::to_string(pageBytes) + ".wts");
            fs::copy_file(path, copy, fs::copy_options::overwrite_existing);
            Exec(copy, ("PRAGMA page_size = " + std::to_string(pageBytes) + "; VACUUM").c_str());
            const auto bytes = static_cast<double>(fs::file_size(copy));
            best = best == 0 ? bytes : std::min(best, bytes);
        }
        EXPECT_LE(size, best * 1.10) << "page size " << wts::TileStore::Open(path, false).PageBytes();
        // The rewrite keeps every record and its check.
        wts::TileStore store = wts::TileStore::Open(path, false);
        const wts::LayerInfo layer = *store.FindLayer("first");
        int read = 0;
        store.ForEachTile(layer, 0, 0, 0, c.tiles - 1, [&](wts::StoredTile&& t) {
            EXPECT_TRUE(t.record == Tile(0, t.column, c.bytes, static_cast<std::uint32_t>(t.column)).record);
            ++read;
        });
        EXPECT_EQ(read, c.tiles);
    }
}

}  // namespace
}  // namespace wavetile::testing
