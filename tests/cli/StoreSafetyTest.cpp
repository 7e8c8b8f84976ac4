// A store survives what goes wrong: a killed encode, a failing encode, a
// damaged tile; nothing half-written is left behind.
#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>

#include "CliTestSupport.hpp"
#include "support/StoreHeader.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::testing {
namespace {

namespace fs = std::filesystem;

// Sets the size and type only. The values keep the default pattern of RasterShape unless the
// caller also sets `random`, as the tests that need incompressible data do.
RasterShape Noise(int w, int h) {
    RasterShape s;
    s.width = w;
    s.height = h;
    s.type = GDT_Float32;
    return s;
}

TEST(StoreSafety, AnEncodeKilledMidRunLeavesTheStoreWithItsEarlierLayers) {
    TempDir dir;
    const std::string small = dir / "small.tif", big = dir / "big.tif", store = dir / "s.wts";
    WriteRaster(small, Noise(100, 80));
    RasterShape noise = Noise(1024, 1024);
    noise.random = true;
    WriteRaster(big, noise);
    ASSERT_EQ(RunTool({"encode", small, store, "--name", "kept", "--mode", "lossless"}).exitCode, 0);
    // Taken before the run that goes wrong; the comparison with it below proves that the earlier
    // layer's records are unchanged.
    const Records before = ReadRecords(store);
    const auto sizeBefore = fs::file_size(store);

    // 256 tiles of 64 x 64 incompressible floats, killed after 200: far more
    // than SQLite's page cache holds, so the store file itself was being
    // written to.
    const ToolRun killed = RunTool({"encode", big, store, "--name", "lost", "--mode", "lossless", "--tile", "64"},
                                   {{"WAVETILE_TEST_KILL_AFTER_TILES", "200"}});
    // SIGKILL cannot be caught, so the tool had no chance to clean up. By then 200 tiles of 64 x
    // 64 x 4 = 16384 bytes, about 3.2 MB, had gone to SQLite.
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    EXPECT_GT(fs::file_size(store), sizeBefore);
    // This and the size must be checked before the first query: the journal left on disk is what
    // lets SQLite roll the store back, and it does so when the store is next opened and read.
    EXPECT_TRUE(fs::exists(store + "-journal"));

    EXPECT_EQ(QueryText(store, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(QueryText(store, "SELECT name FROM wavetile_layers"), "kept");
    EXPECT_TRUE(ReadRecords(store) == before);
    // No --layer is given, which works only while the store holds a single layer, so success also
    // shows that `lost` is not listed.
    const ToolRun dec = RunTool({"decode", store, dir / "kept.tif"});
    EXPECT_EQ(dec.exitCode, 0) << dec.err;
    // The layer can be packed afresh.
    EXPECT_EQ(RunTool({"encode", big, store, "--name", "lost", "--tile", "64"}).exitCode, 0);
    EXPECT_EQ(QueryText(store, "SELECT name FROM wavetile_layers ORDER BY name"), "kept|lost");
}

// A first encode into a new store killed after `tiles` tiles of 64 x 64
// incompressible floats (256 in all): after 200 far more than SQLite's page
// cache holds, so that the store file itself was being written to.
void KillFirstEncode(const TempDir& dir, const std::string& store, int tiles) {
    const std::string big = dir / "big.tif";
    if (!fs::exists(big)) {
        RasterShape noise = Noise(1024, 1024);
        noise.random = true;
        WriteRaster(big, noise);
    }
    const ToolRun killed = RunTool({"encode", big, store, "--name", "lost", "--mode", "lossless", "--tile", "64"},
                                   {{"WAVETILE_TEST_KILL_AFTER_TILES", std::to_string(tiles)}});
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    ASSERT_TRUE(fs::exists(store));
}

// What a killed first encode leaves is a store by its header, journal or
// not; the next encode, info or decode at the path removes it and says so.
TEST(StoreSafety, WhatAKilledFirstEncodeLeftIsRemovedByTheNextRunSayingSo) {
    TempDir dir;
    const std::string small = dir / "small.tif";
    WriteRaster(small, Noise(100, 80));
    const struct {
        const char* name;
        int killAfter;
        std::vector<std::string> next;  // after the store's path
        int exitCode;
    } cases[] = {
        {"encode, killed after 1 tile", 1, {"encode", small, "@", "--name", "small", "-q"}, 0},
        {"encode, killed after 200 tiles", 200, {"encode", small, "@", "--name", "small", "-q"}, 0},
        {"info, killed after 200 tiles", 200, {"info", "@"}, 1},
        {"decode, killed after 1 tile", 1, {"decode", "@", dir / "out.tif"}, 1},
        {"decode, killed after 200 tiles", 200, {"decode", "@", dir / "out.tif"}, 1},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string store = dir / (std::to_string(n++) + ".wts");
        KillFirstEncode(dir, store, c.killAfter);
        EXPECT_TRUE(SqliteHeader(store).Marks(wts::kStoreApplicationId));  // what GDAL identifies a store by
        if (c.killAfter == 200) {
            EXPECT_TRUE(fs::exists(store + "-journal"));  // hot: the file was written to
        }
        std::vector<std::string> args = c.next;
        std::replace(args.begin(), args.end(), std::string("@"), store);
        const ToolRun r = RunTool(args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
        EXPECT_EQ(r.err, "wavetile: removed " + store +
                             ": an encode that created it was interrupted before it wrote a layer\n");
        EXPECT_FALSE(fs::exists(store + "-journal"));
        EXPECT_FALSE(fs::exists(dir / "out.tif"));
        if (c.exitCode != 0) {
            EXPECT_FALSE(fs::exists(store));
            continue;
        }
        EXPECT_EQ(QueryText(store, "SELECT name FROM wavetile_layers"), "small");
        EXPECT_EQ(QueryText(store, "PRAGMA integrity_check"), "ok");
    }
}

// Files that are not what a killed first encode leaves are kept as they
// are, whatever runs at their path.
TEST(StoreSafety, OnlyWhatAKilledFirstEncodeLeftIsRemoved) {
    TempDir dir;
    const std::string small = dir / "small.tif";
    WriteRaster(small, Noise(100, 80));
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string layers;  // of the store after the runs; empty: not a store
    } cases[] = {
        {"an SQLite file of another application",
         [](const std::string& p) {
             sqlite3* db = nullptr;
             ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
             ASSERT_EQ(
                 sqlite3_exec(db, "CREATE TABLE notes (x); INSERT INTO notes VALUES (1)", nullptr, nullptr, nullptr),
                 SQLITE_OK);
             sqlite3_close(db);
         },
         ""},
        {"a store whose second encode was killed",
         [&](const std::string& p) {
             ASSERT_EQ(RunTool({"encode", small, p, "--name", "kept", "-q"}).exitCode, 0);
             KillFirstEncode(dir, p, 200);  // not its first: the store has a layer
             ASSERT_TRUE(fs::exists(p + "-journal"));
         },
         "kept"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string store = dir / (std::to_string(n++) + ".wts");
        c.make(store);
        for (const std::vector<std::string>& run : {std::vector<std::string>{"info", store, "-q"},
                                                    {"decode", store, dir / "out.tif", "-q"},
                                                    {"encode", small, store, "--name", "small", "-q"}}) {
            const ToolRun r = RunTool(run);
            EXPECT_EQ(r.err.find("removed"), std::string::npos) << r.err;
        }
        ASSERT_TRUE(fs::exists(store));
        if (c.layers.empty()) {
            EXPECT_EQ(QueryText(store, "SELECT group_concat(name) FROM sqlite_schema"), "notes");
            EXPECT_EQ(QueryText(store, "SELECT x FROM notes"), "1");
        } else {
            EXPECT_EQ(QueryText(store,
                                "SELECT group_concat(name, '|') FROM (SELECT name FROM wavetile_layers ORDER BY name)"),
                      c.layers + "|small");
        }
        fs::remove(dir / "out.tif");
    }
}

TEST(StoreSafety, AFailingEncodeLeavesTheStoreAsItWasAndSaysSo) {
    TempDir dir;
    const std::string in = dir / "in.tif", store = dir / "s.wts";
    WriteRaster(in, Noise(100, 80));
    ASSERT_EQ(RunTool({"encode", in, store, "--name", "a"}).exitCode, 0);
    const Records before = ReadRecords(store);
    const ToolRun again = RunTool({"encode", in, store, "--name", "a"});
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_EQ(again.err, "wavetile: " + store + ": layer 'a' exists already (use --overwrite to replace it); " + store +
                             " is left as it was\n");
    EXPECT_TRUE(ReadRecords(store) == before);
    // --overwrite replaces it in one transaction.
    ASSERT_EQ(RunTool({"encode", in, store, "--name", "a", "--overwrite", "--tile", "50"}).exitCode, 0);
    EXPECT_EQ(QueryText(store, "SELECT count(*) FROM wavetile_tiles"), "5");  // 2 x 2 tiles of 50, 1 at 2x
}

TEST(StoreSafety, AnInterruptedEncodeOrDecodeLeavesNothingBehind) {
    TempDir dir;
    const std::string in = dir / "in.tif", store = dir / "s.wts", out = dir / "out.tif";
    WriteRaster(in, Noise(100, 80));
    ASSERT_EQ(RunTool({"encode", in, store, "--name", "a", "--tile", "32"}).exitCode, 0);
    const Records before = ReadRecords(store);
    const ToolRun enc =
        RunTool({"encode", in, store, "--name", "b", "--tile", "32"}, {{"WAVETILE_TEST_INTERRUPT_AFTER_TILES", "5"}});
    EXPECT_EQ(enc.exitCode, 1);
    EXPECT_EQ(enc.err, "wavetile: " + in + ": interrupted; " + store + " is left as it was\n");
    EXPECT_TRUE(ReadRecords(store) == before);

    const ToolRun dec = RunTool({"decode", store, out}, {{"WAVETILE_TEST_INTERRUPT_AFTER_TILES", "1"}});
    EXPECT_EQ(dec.exitCode, 1);
    EXPECT_EQ(dec.err, "wavetile: " + store + ": interrupted\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / ""), fs::directory_iterator()), 2);  // in.tif, s.wts
}

// A raster whose last rows cannot be read: the encode fails part-way.
std::string TruncatedRaster(const TempDir& dir) {
    const std::string path = dir / "truncated.tif";
    WriteRaster(path, Noise(300, 300));
    // The product is taken first: in integers, 6 / 10 on its own would be 0 and would empty the
    // file. The start of the file survives, so the raster still opens and the failure comes only
    // when rows are read.
    fs::resize_file(path, fs::file_size(path) * 6 / 10);
    return path;
}

TEST(StoreSafety, AnEncodeFailingPartWayLeavesNoNewStoreBehind) {
    TempDir dir;
    const std::string in = TruncatedRaster(dir), store = dir / "new.wts";
    const ToolRun r = RunTool({"encode", in, store, "--tile", "32"});
    EXPECT_EQ(r.exitCode, 1);
    // `rfind(text, 0) == 0` tests for a prefix. The row numbers that follow are left open, and the
    // ending is checked separately.
    EXPECT_EQ(r.err.rfind("wavetile: " + in + ": cannot read rows ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("; no store was written\n"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(store));
    EXPECT_FALSE(fs::exists(store + "-journal"));
}

TEST(StoreSafety, AnEncodeFailingPartWayLeavesAnExistingStoreAsItWas) {
    TempDir dir;
    const std::string good = dir / "good.tif", store = dir / "s.wts";
    WriteRaster(good, Noise(100, 80));
    ASSERT_EQ(RunTool({"encode", good, store, "--name", "good"}).exitCode, 0);
    const Records before = ReadRecords(store);
    // Made after the good layer is stored, so the failing run meets a store that already has
    // content to lose.
    const std::string in = TruncatedRaster(dir);
    const ToolRun r = RunTool({"encode", in, store, "--tile", "32"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("; " + store + " is left as it was\n"), std::string::npos) << r.err;
    EXPECT_EQ(QueryText(store, "SELECT name FROM wavetile_layers"), "good");
    EXPECT_TRUE(ReadRecords(store) == before);
}

// Runs whose codec cannot have its memory (an address space of 400 MB; the
// tool alone takes about half of it): the message says so, names the file
// and tile, and the store stays as it was.
TEST(StoreSafety, OutOfMemorySaysSoAndLeavesTheStoreAsItWas) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit";
#endif
    TempDir dir;
    const std::string small = dir / "small.tif", big = dir / "big.tif", store = dir / "s.wts";
    WriteRaster(small, Noise(64, 64));
    WriteRaster(big, Noise(2048, 2048));
    ASSERT_EQ(RunTool({"encode", small, store, "--name", "kept", "--tile", "64", "-q"}).exitCode, 0);
    const Records before = ReadRecords(store);
    RunOptions capped;
    capped.addressSpaceBytes = std::size_t{400} << 20;
    const ToolRun enc =
        ToolProcess({"encode", big, store, "--name", "big", "--tile", "2048", "--threads", "1"}, capped).Wait();
    EXPECT_EQ(enc.exitCode, 1);
    EXPECT_EQ(enc.err, "wavetile: " + big + ": layer 'big' tile (row 0, column 0): out of memory; " + store +
                           " is left as it was\n");
    EXPECT_TRUE(ReadRecords(store) == before);

    // One all-no-value record of a 4096 x 4096 tile: 26 bytes whose decoding
    // needs about a gigabyte.
    std::vector<std::uint8_t> record(26, 0);
    const auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(&record[at], &v, 4); };
    const float noValue = -10000.0f;
    record[0] = 1;
    put32(1, 26);
    put32(9, 0x40203);  // attribute
    record[13] = 1;     // AllNoValue
    put32(14, 4096);
    put32(18, 4096);
    std::memcpy(&record[22], &noValue, 4);
    std::uint32_t sum = 0;
    for (std::size_t i = 9; i < 26; ++i) sum += record[i];
    put32(5, sum);
    ExecSql(store, "UPDATE wavetile_layers SET width = 4096, height = 4096, tile_size = 4096");
    WriteRecord(store, 0, 0, record, true);
    ExecSql(store, "UPDATE wavetile_tiles SET kind = 1", true);
    const ToolRun dec = ToolProcess({"decode", store, dir / "out.tif", "--threads", "1"}, capped).Wait();
    EXPECT_EQ(dec.exitCode, 1);
    EXPECT_EQ(dec.err, "wavetile: " + store + ": layer 'kept' tile (row 0, column 0): out of memory\n");
    EXPECT_FALSE(fs::exists(dir / "out.tif"));
}

// One way to spoil a stored record, with the message it must lead to. `apply` edits the record in
// place and may shorten it.
struct Damage {
    const char* name;
    void (*apply)(std::vector<std::uint8_t>& record);
    bool fixChecksum;  // store the damaged bytes' CRC, so that the codec sees them
    // The end of the error line, after the tile's row and column.
    const char* reason;
};

// Each row is aimed at a different check. The XOR with a non-zero value is sure to change the
// byte, and the stale CRC reveals it. Thirty bytes pass the length check and fail in the codec,
// while five do not get that far. Byte 14 is the low byte of a size field, so writing 16 there
// turns 32 into 16.
const Damage kDamages[] = {
    {"FlippedPayloadByte", [](std::vector<std::uint8_t>& r) { r[r.size() / 2] ^= 0x5a; }, false,
     "damaged record (checksum mismatch)"},
    {"Truncated", [](std::vector<std::uint8_t>& r) { r.resize(30); }, true, "damaged record (the codec refused it)"},
    {"WrongTileSize", [](std::vector<std::uint8_t>& r) { r[14] = 16; }, true,
     "damaged record (it holds 32 x 16 nodes, the tile is 32 x 32)"},
    {"TooShort", [](std::vector<std::uint8_t>& r) { r.resize(5); }, true, "damaged record (too short)"},
};

// GoogleTest finds this by overload and prints the case's name instead of the raw bytes of the
// struct.
void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

class DamagedTile : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedTile, MakesDecodeFailNamingTheTile) {
    const Damage d = GetParam();
    TempDir dir;
    const std::string in = dir / "in.tif", store = dir / "s.wts", out = dir / "out.tif";
    WriteRaster(in, Noise(100, 80));
    ASSERT_EQ(RunTool({"encode", in, store, "--name", "dem", "--tile", "32", "--mode", "lossless"}).exitCode, 0);
    // The key is layer, row, column. Column 1 spans x = 32 to 63, a full 32 x 32 tile as the size
    // message expects; column 3 would be only 4 nodes wide. `at` throws if the tile is absent, so
    // nothing is damaged by mistake.
    std::vector<std::uint8_t> record = ReadRecords(store).at({"dem", 0, 1});
    d.apply(record);
    WriteRecord(store, 0, 1, record, d.fixChecksum);
    const ToolRun r = RunTool({"decode", store, out});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "wavetile: " + store + ": layer 'dem' tile (row 0, column 1): " + d.reason + "\n");
    EXPECT_FALSE(fs::exists(out));
    // A failed decode must not leave its temporary output either, so no entry may begin with
    // `.wavetile-`.
    for (const auto& e : fs::directory_iterator(fs::path(out).parent_path())) {
        EXPECT_EQ(e.path().filename().string().rfind(".wavetile-", 0), std::string::npos) << e.path();
    }
    // Windows that do not need the tile still decode.
    EXPECT_EQ(RunTool({"decode", store, out, "--window", "0", "32", "100", "48"}).exitCode, 0);
}

// The generator makes the case name part of the test name, so the names in the table must be
// unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(Records, DamagedTile, ::testing::ValuesIn(kDamages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(StoreSafety, AMissingTileIsNamed) {
    TempDir dir;
    const std::string in = dir / "in.tif", store = dir / "s.wts";
    WriteRaster(in, Noise(100, 80));
    ASSERT_EQ(RunTool({"encode", in, store, "--name", "dem", "--tile", "32"}).exitCode, 0);
    // The last tile of the 3 x 4 grid, a partial one of 4 x 16 nodes (100 - 96 by 80 - 64).
    ExecSql(store, "DELETE FROM wavetile_tiles WHERE tile_row = 2 AND tile_column = 3");
    const ToolRun r = RunTool({"decode", store, dir / "out.tif"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "wavetile: " + store + ": layer 'dem' tile (row 2, column 3): missing from the store\n");
}

// Replacing a large layer by a small one leaves a file of about the small
// one's size, and `wavetile info` says how much of the file the tiles are.
TEST(StoreSafety, OverwriteLeavesACompactFileAndInfoShowsFileAndTileBytes) {
    TempDir dir;
    const std::string big = dir / "big.tif", small = dir / "small.tif", store = dir / "s.wts",
                      alone = dir / "alone.wts";
    RasterShape noise = Noise(512, 512);
    noise.random = true;
    WriteRaster(big, noise);
    WriteRaster(small, Noise(100, 80));
    ASSERT_EQ(RunTool({"encode", small, store, "--name", "kept", "-q"}).exitCode, 0);
    ASSERT_EQ(RunTool({"encode", big, store, "--name", "x", "--mode", "lossless", "-q"}).exitCode, 0);
    const auto bigSize = fs::file_size(store);
    ASSERT_EQ(RunTool({"encode", small, store, "--name", "x", "--overwrite", "-q"}).exitCode, 0);
    ASSERT_EQ(RunTool({"encode", small, alone, "--name", "kept", "-q"}).exitCode, 0);
    ASSERT_EQ(RunTool({"encode", small, alone, "--name", "x", "-q"}).exitCode, 0);
    EXPECT_GT(bigSize, 4 * fs::file_size(alone));
    EXPECT_LE(fs::file_size(store), fs::file_size(alone) + 8192);
    EXPECT_EQ(QueryText(store, "PRAGMA integrity_check"), "ok");

    const ToolRun info = RunTool({"info", store, "--json"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_EQ(JsonInt(info.out, "file_bytes"), static_cast<long long>(fs::file_size(store)));
    EXPECT_EQ(std::to_string(JsonInt(info.out, "tile_bytes")),
              QueryText(store, "SELECT sum(length(record)) FROM wavetile_tiles"));
    const ToolRun text = RunTool({"info", store});
    EXPECT_NE(text.out.find(" on disk, "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" of tiles\n"), std::string::npos) << text.out;
}

}  // namespace
}  // namespace wavetile::testing
