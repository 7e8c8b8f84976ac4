// Stores made hostile with SQLite: objects no store has (views over endless
// queries, triggers, tables, indexes), records moved to other places or
// relabelled to other kinds, layer rows edited (with their checks made to
// match, so that the values themselves are checked), oversized records and
// sizes that do not add up. Each is refused with the kind and message of a
// store that is not one or is damaged, before anything it holds runs as SQL
// or reaches the codec; the file is never changed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "WtsFixtures.hpp"
#include "support/TempDir.hpp"
#include "wts/Error.hpp"
#include "wts/LayerReader.hpp"
#include "wts/LayerWriter.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::testing {
namespace {

using wavetile::testing::TempDir;
namespace fs = std::filesystem;

// The whole file as bytes, read in binary mode so that no line ending is translated; two such
// copies show whether a store was changed.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A connection of the test's own, without the store library's settings.
class Database {
public:
    explicit Database(const std::string& path) { EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK) << path; }
    ~Database() { sqlite3_close(db_); }
    sqlite3* get() { return db_; }
    void Exec(const std::string& sql) {
        char* err = nullptr;
        EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << sql << ": " << (err ? err : "");
        sqlite3_free(err);
    }
    std::vector<std::uint8_t> Record(int row, int column) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_,
                                     "SELECT record FROM wavetile_tiles WHERE layer_id = 1 AND tile_row = ?1 AND "
                                     "tile_column = ?2",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int(st, 1, row);
        sqlite3_bind_int(st, 2, column);
        std::vector<std::uint8_t> out;
        if (sqlite3_step(st) == SQLITE_ROW) {
            const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st, 0));
            out.assign(p, p + sqlite3_column_bytes(st, 0));
        }
        sqlite3_finalize(st);
        return out;
    }
    void SetRecord(int row, int column, const std::vector<std::uint8_t>& record, int kind) {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db_,
                                     "UPDATE wavetile_tiles SET record = ?3, kind = ?4 WHERE layer_id = 1 AND "
                                     "tile_row = ?1 AND tile_column = ?2",
                                     -1, &st, nullptr),
                  SQLITE_OK);
        sqlite3_bind_int(st, 1, row);
        sqlite3_bind_int(st, 2, column);
        sqlite3_bind_blob(st, 3, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 4, kind);
        EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
        sqlite3_finalize(st);
    }

private:
    sqlite3* db_ = nullptr;
};

// The record with its kind byte set to `kind` and its header checksum (the
// sum of the header's bytes from offset 9) made to match: a record the
// codec's own readers take as one of that kind.
std::vector<std::uint8_t> Relabelled(std::vector<std::uint8_t> record, int kind) {
    // Byte 13 lies inside the summed range, so it has to be set before the sum is taken. The
    // record must hold at least 14 bytes.
    record[13] = static_cast<std::uint8_t>(kind);
    std::uint32_t headerSize = 0, sum = 0;
    // The header size is the four bytes at offset 1, copied with memcpy because that address is
    // not aligned for a 32-bit integer.
    std::memcpy(&headerSize, &record[1], 4);
    // The checksum itself, at offsets 5 to 8, stays out of the sum. Changing the kind from 3 to 1
    // therefore lowers the result by 2. The second condition stops the loop at the record's end
    // when the header claims more.
    for (std::uint32_t i = 9; i < headerSize && i < record.size(); ++i) sum += record[i];
    std::memcpy(&record[5], &sum, 4);
    return record;
}

// Layer 1 is `kind`: 40 x 30 nodes in tiles of 16 (3 x 2 tiles), lossy for
// attribute layers, loss-less otherwise; layer 2 is a gray layer of the same size.
std::string GoodStore(const TempDir& dir, const std::string& name, wts::LayerKind kind) {
    const std::string path = dir / (name + ".wts");
    std::vector<wts::LayerInfo> layers{TestLayer("first", kind, 40, 30, 16),
                                       TestLayer("second", wts::LayerKind::Gray, 40, 30, 16)};
    // Only the first layer gets a geotransform, in GDAL's order: origin x, pixel width, rotation,
    // origin y, rotation, pixel height. The negative height means that rows run south.
    layers[0].geoTransform = std::array<double, 6>{400000.0, 5.0, 0.0, 5500000.0, 0.0, -5.0};
    WriteStore(path, layers);
    return path;
}

// Opens the store and reads what a reader reads: every layer as a reader
// chooses it, its statistics and all its tiles.
void ReadEverything(const std::string& path) {
    wts::TileStore store = wts::TileStore::Open(path, false);
    for (const wts::LayerInfo& listed : store.Layers()) {
        const wts::LayerInfo l = wts::ChooseLayer(store, listed.name);
        (void)store.Stats(l);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.height) *
                                      static_cast<std::size_t>(wts::BytesPerNode(l.kind)));
        wts::DecodeWindow(store, l, wts::Window::Of(l), 2, out.data());
    }
}

// One way to spoil a good store and the refusal it must lead to. GoodStore writes the file first,
// then make edits it in place, and only then does the store library open it.
struct Hostile {
    const char* name;
    wts::LayerKind kind;  // of the first layer
    std::function<void(const std::string& path)> make;
    wts::ErrorKind errorKind;
    std::string reason;  // the message after "PATH: "
};

// Returns the edit as a function to run later, so the lambda captures the text by value. Its
// connection closes when it returns, before the store is read. Without recomputeChecks an edited
// layer row stops at its checksum; with it the row passes that and the edited value itself is
// judged.
std::function<void(const std::string&)> Sql(const std::string& sql, bool recomputeChecks = false) {
    return [=](const std::string& path) {
        Database db(path);
        db.Exec(sql);
        if (recomputeChecks) {
            EXPECT_TRUE(wts::RecomputeChecks(db.get()));
        }
    };
}

// The record of tile (0, 0) of the first layer relabelled to `kind`, with
// the kind column and the checks made to match.
std::function<void(const std::string&)> Relabel(int kind, bool column = true) {
    // With column false the record says one kind and the table still another, which is what
    // KindColumnDisagrees needs: 2 in the record, 3 in the column.
    return [=](const std::string& path) {
        Database db(path);
        const std::vector<std::uint8_t> record = db.Record(0, 0);
        // Relabelled works on a copy, so record[13] here is still the kind the tile had before.
        db.SetRecord(0, 0, Relabelled(record, kind), column ? kind : record[13]);
        EXPECT_TRUE(wts::RecomputeChecks(db.get()));
    };
}

// The recursion has no end condition, so a reader that ran it to the end would never return.
// Creating a view or trigger around it only stores the text.
constexpr const char* kEndless = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c";
const std::string kTile00 = "layer 'first' tile (row 0, column 0): ";

const std::vector<Hostile>& Cases() {
    using wts::LayerKind;
    constexpr auto BadData = wts::ErrorKind::BadData;
    static const std::vector<Hostile> cases = {
        // Objects no store has: nothing of them may run.
        {"EndlessViewForTheLayerTable", LayerKind::Gray,
         Sql("DROP TABLE wavetile_tiles; DROP TABLE wavetile_layers; CREATE VIEW wavetile_layers AS " +
             std::string(kEndless)),
         BadData, "not a wavetile store (its view 'wavetile_layers' is not the one of a store)"},
        {"EndlessViewBeside", LayerKind::Gray, Sql("CREATE VIEW everything AS " + std::string(kEndless)), BadData,
         "not a wavetile store (it holds view 'everything', which no store has)"},
        {"TriggerDeletingOtherTiles", LayerKind::Gray,
         Sql("CREATE TRIGGER spite AFTER INSERT ON wavetile_tiles BEGIN DELETE FROM wavetile_tiles WHERE layer_id <> "
             "NEW.layer_id; END"),
         BadData, "not a wavetile store (it holds trigger 'spite', which no store has)"},
        {"EndlessTrigger", LayerKind::Gray,
         Sql("CREATE TRIGGER hang BEFORE INSERT ON wavetile_layers BEGIN SELECT count(*) FROM (" +
             std::string(kEndless) + "); END"),
         BadData, "not a wavetile store (it holds trigger 'hang', which no store has)"},
        {"Index", LayerKind::Gray, Sql("CREATE INDEX by_kind ON wavetile_tiles(kind)"), BadData,
         "not a wavetile store (it holds index 'by_kind', which no store has)"},
        {"VirtualTable", LayerKind::Gray, Sql("CREATE VIRTUAL TABLE words USING fts5(word)"), BadData,
         "not a wavetile store (it holds table 'words', which no store has)"},
        {"OtherTable", LayerKind::Gray, Sql("CREATE TABLE notes (x)"), BadData,
         "not a wavetile store (it holds table 'notes', which no store has)"},
        {"ColumnAdded", LayerKind::Gray, Sql("ALTER TABLE wavetile_tiles ADD COLUMN extra"), BadData,
         "not a wavetile store (its table 'wavetile_tiles' is not the one of a store)"},
        {"TablesMissing", LayerKind::Gray, Sql("DROP TABLE wavetile_tiles"), BadData,
         "not a wavetile store (tables are missing)"},
        {"OtherVersion", LayerKind::Gray, Sql("PRAGMA user_version = 3"), BadData,
         "not a wavetile store this library reads (format version 3)"},
        {"OtherApplication", LayerKind::Gray, Sql("PRAGMA application_id = 7"), BadData,
         "not a wavetile store (an SQLite database of another application)"},
        {"ZeroLength", LayerKind::Gray, [](const std::string& p) { fs::resize_file(p, 0); }, BadData,
         "an empty file, not a store yet (left by an encode interrupted before it wrote a layer, or one still "
         "starting; an encode to this path takes it over)"},
        {"NoDatabase", LayerKind::Gray, [](const std::string& p) { std::ofstream(p) << std::string(4096, 'x'); },
         BadData, "not a wavetile store (file is not a database)"},

        // Records in another place or of another kind, their checks valid.
        {"RecordsSwapped", LayerKind::Gray,
         Sql("UPDATE wavetile_tiles SET tile_column = 99 WHERE layer_id = 1 AND tile_row = 0 AND tile_column = 0; "
             "UPDATE wavetile_tiles SET tile_column = 0 WHERE layer_id = 1 AND tile_row = 0 AND tile_column = 1; "
             "UPDATE wavetile_tiles SET tile_column = 1 WHERE layer_id = 1 AND tile_row = 0 AND tile_column = 99"),
         BadData, kTile00 + "damaged record (checksum mismatch)"},
        {"RecordOfAnotherLayer", LayerKind::Gray,
         Sql("DELETE FROM wavetile_tiles WHERE layer_id = 1 AND tile_row = 0 AND tile_column = 0; "
             "UPDATE wavetile_tiles SET layer_id = 1 WHERE layer_id = 2 AND tile_row = 0 AND tile_column = 0"),
         BadData, kTile00 + "damaged record (checksum mismatch)"},
        {"GrayRelabelledAllNoValue", LayerKind::Gray, Relabel(1), BadData,
         kTile00 + "damaged record (a AllNoValue record, which loss-less gray layers do not hold)"},
        {"GrayRelabelledLossLessAllNoValue", LayerKind::Gray, Relabel(4), BadData,
         kTile00 + "damaged record (a LossLessAllNoValue record, which loss-less gray layers do not hold)"},
        {"RgbaRelabelledAllNoValue", LayerKind::Rgba, Relabel(1), BadData,
         kTile00 + "damaged record (a AllNoValue record, which loss-less rgba layers do not hold)"},
        {"SemanticRelabelledNonCompression", LayerKind::Semantic, Relabel(0), BadData,
         kTile00 + "damaged record (a NonCompression record, which loss-less semantic layers do not hold)"},
        {"KindColumnDisagrees", LayerKind::Gray, Relabel(2, false), BadData,
         kTile00 + "damaged record (its kind is 2, the store says 3)"},
        {"RecordOversized", LayerKind::Gray,
         Sql("UPDATE wavetile_tiles SET record = zeroblob(5000) WHERE layer_id = 1 AND tile_row = 0 AND "
             "tile_column = 0",
             true),
         BadData, kTile00 + "damaged record (5000 bytes, more than a tile of 16 x 16 can need)"},
        {"RecordAsText", LayerKind::Gray,
         Sql("UPDATE wavetile_tiles SET record = 'a record' WHERE layer_id = 1 AND tile_row = 0 AND tile_column = 0",
             true),
         BadData, kTile00 + "damaged record (not a record)"},

        // Layer rows edited.
        {"LayerRowEdited", LayerKind::Gray, Sql("UPDATE wavetile_layers SET nodata = '7' WHERE id = 1"), BadData,
         "layer 'first': damaged layer entry (checksum mismatch)"},
        {"WidthPast32Bits", LayerKind::Gray, Sql("UPDATE wavetile_layers SET width = 4294967336 WHERE id = 1", true),
         BadData, "layer 'first': damaged layer entry"},
        {"TileSizePast32Bits", LayerKind::Gray,
         Sql("UPDATE wavetile_layers SET tile_size = 4294967312 WHERE id = 1", true), BadData,
         "layer 'first': damaged layer entry"},
        {"GeoTransformShort", LayerKind::Gray,
         Sql("UPDATE wavetile_layers SET geotransform = '0 1 0 0' WHERE id = 1", true), BadData,
         "layer 'first': damaged layer entry (geotransform)"},
        {"SettingsNotJson", LayerKind::Gray,
         Sql("UPDATE wavetile_layers SET settings = '{\"mode\":\"lossy\",\"rel_err\":0.1' WHERE id = 1", true), BadData,
         "layer 'first': damaged layer entry (settings)"},
        {"SettingsTargetAText", LayerKind::Gray,
         Sql("UPDATE wavetile_layers SET settings = '{\"mode\":\"lossy\",\"rel_err\":\"0.1\"}' WHERE id = 1", true),
         BadData, "layer 'first': damaged layer entry (settings)"},
        {"BandsNotAList", LayerKind::Gray, Sql("UPDATE wavetile_layers SET bands = '{\"b\":1}' WHERE id = 1", true),
         BadData, "layer 'first': damaged layer entry (bands or overviews)"},
        {"BandWithoutColour", LayerKind::Gray,
         Sql("UPDATE wavetile_layers SET bands = '[{\"description\":\"x\"}]' WHERE id = 1", true), BadData,
         "layer 'first': damaged layer entry (bands or overviews)"},
        {"BandScaleAText", LayerKind::Gray,
         Sql("UPDATE wavetile_layers SET bands = '[{\"color\":\"Gray\",\"description\":\"\",\"scale\":\"2\"}]' "
             "WHERE id = 1",
             true),
         BadData, "layer 'first': damaged layer entry (bands or overviews)"},
        {"OverviewFactorsNotGrowing", LayerKind::Gray,
         Sql("UPDATE wavetile_layers SET overviews = '[4,2]' WHERE id = 1", true), BadData,
         "layer 'first': damaged layer entry (bands or overviews)"},
        {"OverviewFactorBeyondTheLayer", LayerKind::Gray,
         Sql("UPDATE wavetile_layers SET overviews = '[2,4294967296]' WHERE id = 1", true), BadData,
         "layer 'first': damaged layer entry (bands or overviews)"},
        // Bands listed that are not stored, and stored that are not listed.
        {"BandsListedButNotStored", LayerKind::Gray,
         Sql("UPDATE wavetile_layers SET bands = '[{\"description\":\"a\",\"color\":\"Gray\"},"
             "{\"description\":\"b\",\"color\":\"Gray\"}]' WHERE id = 1",
             true),
         BadData, "layer 'first': damaged layer entry (it lists 2 bands, band 2 is not stored)"},
        {"BandsStoredButNotListed", LayerKind::Gray,
         Sql("INSERT INTO wavetile_tiles SELECT layer_id, level, 1, tile_row, tile_column, kind, raw_bytes, rel_err, "
             "max_abs_err, repacked, crc32, record FROM wavetile_tiles WHERE layer_id = 1",
             true),
         BadData, "layer 'first': damaged layer entry (it lists 1 band, band 2 is stored too)"},
        {"SizesPast64Bits", LayerKind::Gray,
         Sql("UPDATE wavetile_tiles SET raw_bytes = 4611686018427387904 WHERE layer_id = 1"), BadData,
         "layer 'first': damaged tile entries (their sizes do not add up in 64 bits)"},
        {"NegativeSize", LayerKind::Gray, Sql("UPDATE wavetile_tiles SET raw_bytes = -5 WHERE layer_id = 1"), BadData,
         "layer 'first': damaged tile entries (their sizes do not add up in 64 bits)"},
    };
    return cases;
}

// GoogleTest finds this through the namespace of Hostile, so it must stay beside the struct;
// without it a failing case would be printed as raw bytes.
void PrintTo(const Hostile& h, std::ostream* os) { *os << h.name; }

class HostileStore : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileStore, IsRefusedWithoutChangingTheFile) {
    const Hostile& h = GetParam();
    TempDir dir;
    const std::string path = GoodStore(dir, h.name, h.kind);
    h.make(path);
    const std::string before = Bytes(path);
    try {
        ReadEverything(path);
        ADD_FAILURE() << "read without a failure";
    } catch (const wts::Error& e) {
        EXPECT_EQ(e.kind(), h.errorKind);
        EXPECT_EQ(e.what(), path + ": " + h.reason);
    }
    // A writer refuses what is not a store before anything is written (an
    // empty file is a store to be, as a writer that creates one makes it).
    if (h.reason.rfind("not a wavetile store", 0) == 0) {
        EXPECT_THROW(wts::WriteTransaction(path, {"third"}, wts::WriteOptions{}), wts::Error);
    }
    EXPECT_TRUE(Bytes(path) == before);
    EXPECT_FALSE(fs::exists(path + "-journal"));
}

// The name becomes part of the test's name and also the store's file name, so it must be unique
// and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Stores, HostileStore, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WtsStore, EveryDescriptionOfALayerSharesItsListOfBands) {
    // Readers keep a description per level, band and coder: with a list of
    // its own in each, memory grew with the square of the bands.
    wts::LayerInfo layer = TestLayer("many", wts::LayerKind::Gray, 4, 4, 4);
    layer.overviewFactors = {2};
    for (int b = 0; b < 3; ++b) layer.bands.push_back({"band " + std::to_string(b + 1), "Gray"});
    const wts::LayerInfo plane = layer.Plane(1, 2), key = plane.TileKey();
    EXPECT_EQ(&plane.bands[0], &layer.bands[0]);
    EXPECT_EQ(&key.bands[0], &layer.bands[0]);
    // A change is the changed description's own.
    wts::LayerInfo changed = plane;
    changed.bands.push_back({"band 4", "Gray"});
    EXPECT_EQ(changed.StoredBands(), 4);
    EXPECT_EQ(layer.StoredBands(), 3);
    EXPECT_EQ(plane.bands, layer.bands);
    EXPECT_EQ(layer.bands[2].description, "band 3");
}

TEST(WtsStore, GeotransformsThatPlaceNoRasterReadAsNone) {
    TempDir dir;
    // All zeros and a pixel height of 0 with no rotation both squeeze the raster to nothing: in
    // the third text 5 * 0 - 0 * 0 = 0, so the mapping cannot be inverted. The other two hold
    // numbers that are not finite.
    for (const char* g : {"0 0 0 0 0 0", "nan nan nan nan nan nan", "400000 5 0 5500000 0 0", "1 inf 0 0 0 -1"}) {
        SCOPED_TRACE(g);
        // The hash gives each text its own file in the shared directory without putting spaces in
        // the name.
        const std::string path = GoodStore(dir, std::to_string(std::hash<std::string>()(g)), wts::LayerKind::Gray);
        // The checks are recomputed so that the layer row is accepted and only its geotransform is
        // judged. Unlike the short one in the table above, these have six numbers and do not make
        // the store damaged.
        Sql(std::string("UPDATE wavetile_layers SET geotransform = '") + g + "' WHERE id = 1", true)(path);
        EXPECT_FALSE(wts::TileStore::Open(path, false).FindLayer("first")->geoTransform);
    }
    // And none is written.
    wts::LayerInfo flat = TestLayer("flat", wts::LayerKind::Gray, 4, 4, 4);
    flat.geoTransform = std::array<double, 6>{0, 0, 0, 0, 0, 0};
    wts::TileStore store = wts::TileStore::Open(dir / "new.wts", true);
    store.Begin();
    try {
        store.InsertLayer(flat);
        ADD_FAILURE() << "written";
    } catch (const wts::Error& e) {
        // BadRequest, not BadData: the fault lies in what the caller passed, not in a file.
        EXPECT_EQ(e.kind(), wts::ErrorKind::BadRequest);
    }
}

TEST(WtsStore, TileSizesThatPassSixtyFourBitsAreDamagedNotAnOverflow) {
    // Three kinds of 2^62 bytes each: every kind's sum fits, the total does
    // not. (The store-reader fuzzer's find; fuzz/corpus/store_reader keeps it.)
    TempDir dir;
    const std::string path = dir / "s.wts";
    std::vector<wts::LayerInfo> layers{TestLayer("dem", wts::LayerKind::Attribute, 40, 30, 16)};
    WriteStore(path, layers);
    // Setting kind to tile_column gives the tiles kinds 0, 1 and 2, one for each column, so the
    // statistics have several kinds to add together.
    Sql("UPDATE wavetile_tiles SET raw_bytes = 4611686018427387904, kind = tile_column")(path);
    wts::TileStore store = wts::TileStore::Open(path, false);
    try {
        (void)store.Stats(layers[0]);
        ADD_FAILURE() << "summed";
    } catch (const wts::Error& e) {
        // The failure has to come as damaged data, not as a total that has wrapped round.
        EXPECT_EQ(e.kind(), wts::ErrorKind::BadData);
        EXPECT_EQ(e.what(), path + ": layer 'dem': damaged tile entries (their sizes do not add up in 64 bits)");
    }
}

TEST(WtsStore, ARequestedStopEndsQueriesAndWaits) {
    TempDir dir;
    const std::string path = dir / "s.wts";
    // 1200 tiles: reading their statistics takes more than one look at the stop request.
    std::vector<wts::LayerInfo> layers{TestLayer("many", wts::LayerKind::Gray, 40, 30, 1)};
    WriteStore(path, layers);
    // EXPECT_EXIT runs the block in a child process, so the stop request does not reach the tests
    // that follow in this one.
    EXPECT_EXIT(
        {
            wts::TileStore store = wts::TileStore::Open(path, false);
            wts::RequestStop();
            try {
                (void)store.Stats(layers[0]);
            } catch (const wts::Error& e) {
                // The expected text is matched against what the child writes to stderr, so the
                // message has to be printed before the exit.
                std::fprintf(stderr, "%s\n", e.what());
                // The exit code tells the outcomes apart: 0 for the expected kind, 1 for another
                // kind, and 2, further down, when the statistics were read to the end.
                std::exit(e.kind() == wts::ErrorKind::Failed ? 0 : 1);
            }
            std::exit(2);
        },
        ::testing::ExitedWithCode(0), "cannot read tiles: interrupted");
    // A store another connection keeps locked: the wait for it ends at once.
    Database holder(path);
    // Taken only after the first child has ended, because that one has to open the store without
    // waiting.
    holder.Exec("BEGIN EXCLUSIVE");
    EXPECT_EXIT(
        {
            wts::RequestStop();
            try {
                (void)wts::TileStore::Open(path, false);
            } catch (const wts::Error& e) {
                std::fprintf(stderr, "%s\n", e.what());
                // The kind is not looked at here; the text tells a stopped wait from one that ran
                // out, which would say busy.
                std::exit(0);
            }
            std::exit(2);
        },
        ::testing::ExitedWithCode(0), ": interrupted");
    holder.Exec("ROLLBACK");
}

TEST(WtsStore, AStoreAnotherConnectionWritesIsBusyNotDamaged) {
    TempDir dir;
    const std::string path = GoodStore(dir, "s", wts::LayerKind::Gray);
    Database holder(path);
    holder.Exec("BEGIN EXCLUSIVE");
    const wts::StoreOptions shortWait{std::chrono::milliseconds(200)};
    for (const bool create : {false, true}) {
        SCOPED_TRACE(create ? "writer" : "reader");
        try {
            (void)wts::TileStore::Open(path, create, shortWait);
            ADD_FAILURE() << "opened";
        } catch (const wts::Error& e) {
            EXPECT_EQ(e.kind(), wts::ErrorKind::Failed);
            EXPECT_EQ(e.what(), path + ": busy: another program is writing it; try again");
        }
    }
    holder.Exec("ROLLBACK");
    EXPECT_NO_THROW(ReadEverything(path));
}

}  // namespace
}  // namespace wavetile::testing
