// The SQLite store: layer rows and tile records come back as written, the
// file carries the store's marks, and what is not a store is told apart
// from what is damaged by the kind of the failure.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "WtsFixtures.hpp"
#include "store/RecordHeader.hpp"
#include "support/StoreHeader.hpp"
#include "support/TempDir.hpp"
#include "wts/Error.hpp"
#include "wts/LayerReader.hpp"
#include "wts/RasterSource.hpp"
#include "wts/Summary.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::testing {
namespace {

using wavetile::testing::TempDir;

// Every field of a layer row as text (NaN no-data as "nan"), for comparisons
// that show the difference.
void DescribeScaling(std::ostream& o, const wts::BandScaling& s) {
    o << " scale " << (s.scale ? std::to_string(*s.scale) : "-") << " offset "
      << (s.offset ? std::to_string(*s.offset) : "-") << " unit " << s.unit;
}

std::string Describe(const wts::LayerInfo& l) {
    std::ostringstream o;
    o.precision(17);
    o << l.id << " | " << l.name << " | " << l.width << " x " << l.height << " / " << l.tileSize << " | "
      << wts::KindName(l.kind) << " | lossy " << l.lossy << " " << l.relErr << " bound " << l.maxAbsErr << " strict "
      << l.strict << " | " << l.noValue << " | nodata ";
    if (l.nodata) o << *l.nodata;
    o << " | geo";
    if (l.geoTransform) {
        for (double v : *l.geoTransform) o << " " << v;
    }
    o << " | " << l.crsWkt << " | " << l.description;
    DescribeScaling(o, l.scaling);
    o << " | " << l.source << " | " << l.sourceType << " | " << wts::AlphaName(l.alpha) << " | palette";
    for (std::uint8_t b : l.palette) o << " " << int{b};
    o << " | " << l.measured << " | bands";
    for (const wts::BandInfo& b : l.bands) {
        o << " " << b.description << "/" << b.color;
        DescribeScaling(o, b.scaling);
    }
    o << " | overviews";
    for (int f : l.overviewFactors) o << " " << f;
    return o.str();
}

std::vector<wts::LayerInfo> VariedLayers() {
    wts::LayerInfo dem = TestLayer("dem", wts::LayerKind::Attribute, 550, 538, 256);
    dem.relErr = 0.001;
    dem.maxAbsErr = 0.25;
    dem.strict = true;
    dem.noValue = -32768.0f;
    dem.nodata = std::nan("");
    dem.geoTransform = std::array<double, 6>{400000.5, 5.0, 0.0, 5500000.25, 0.0, -5.0};
    dem.crsWkt = "PROJCRS[\"WGS 84 / UTM zone 33N\"]";
    dem.description = "height above sea level";
    dem.scaling = {0.01, -5.0, "m"};
    dem.source = "dem.tif, band 1";
    dem.sourceType = "Int16";
    dem.measured = "{\"mean_rel_err\":0.0004}";

    wts::LayerInfo classes = TestLayer("land 'use'", wts::LayerKind::Semantic, 7, 3, 2);
    classes.nodata = 255;
    classes.noValue = 255.0f;
    classes.palette = {0, 0, 0, 255, 10, 200, 30, 255, 1, 2, 3, 0};

    wts::LayerInfo photo = TestLayer("photo", wts::LayerKind::Rgba, 1, 1, 1);
    photo.alpha = wts::AlphaSource::Mask;
    photo.nodata = 0;

    wts::LayerInfo gray = TestLayer("gray.b2", wts::LayerKind::Gray, 8192, 1, 8192);  // no no-data, no georeference
    return {dem, classes, photo, gray};
}

TEST(WtsStore, LayerRowsAndTilesComeBackAsWritten) {
    TempDir dir;
    const std::string path = dir / "s.wts";
    std::vector<wts::LayerInfo> layers = VariedLayers();
    std::vector<wts::StoredTile> tiles;
    for (int i = 0; i < 6; ++i) {
        wts::StoredTile t;
        t.row = i / 3;
        t.column = i % 3;
        t.kind = i % wts::kRecordKinds;
        t.rawBytes = 1000 + i;
        t.relErr = 0.001 * i;
        t.maxAbsErr = 0.5 * i;
        t.repacked = i == 4;
        t.record.assign(static_cast<std::size_t>(30 + i), static_cast<std::uint8_t>(i));
        t.record[13] = static_cast<std::uint8_t>(t.kind);  // the record's own kind byte
        tiles.push_back(t);
    }
    {
        wts::TileStore store = wts::TileStore::Open(path, true);
        EXPECT_TRUE(store.createdNow());
        store.Begin();
        for (wts::LayerInfo& l : layers) l.id = store.InsertLayer(l);
        for (auto it = tiles.rbegin(); it != tiles.rend(); ++it) store.InsertTile(layers[0].id, *it);
        store.Commit();
    }
    // The SQLite header carries the application id and the schema version (big-endian, offsets 68 and 60).
    const SqliteHeader header(path);
    EXPECT_TRUE(header.Marks(wts::kStoreApplicationId));
    EXPECT_EQ(header.Field(60), 2u);

    wts::TileStore store = wts::TileStore::Open(path, false);
    EXPECT_FALSE(store.createdNow());
    const std::vector<wts::LayerInfo> back = store.Layers();
    ASSERT_EQ(back.size(), layers.size());
    for (std::size_t i = 0; i < layers.size(); ++i) {
        SCOPED_TRACE(layers[i].name);
        EXPECT_EQ(Describe(back[i]), Describe(layers[i]));
        EXPECT_EQ(Describe(*store.FindLayer(layers[i].name)), Describe(layers[i]));
    }
    EXPECT_FALSE(store.FindLayer("nothing"));

    // Every tile with the check of its key and record, written by the store.
    const wts::LayerInfo dem = back[0];
    const auto same = [&](const wts::StoredTile& a, const wts::StoredTile& b) {
        return a.row == b.row && a.column == b.column && a.level == 0 && a.band == 0 && a.kind == b.kind &&
               a.rawBytes == b.rawBytes && a.relErr == b.relErr && a.maxAbsErr == b.maxAbsErr &&
               a.repacked == b.repacked && a.crc == wts::TileCheck(dem.id, 0, 0, b.row, b.column, b.record) &&
               a.record == b.record;
    };
    for (const wts::StoredTile& t : tiles) {
        const auto read = store.ReadTile(dem, t.row, t.column);
        ASSERT_TRUE(read);
        EXPECT_TRUE(same(*read, t)) << t.row << " " << t.column;
    }
    EXPECT_FALSE(store.ReadTile(dem, 2, 0));
    EXPECT_FALSE(store.ReadTile(back[1], 0, 0));
    // A range in row-major order, whatever order the tiles were written in.
    std::vector<wts::StoredTile> range;
    store.ForEachTile(dem, 0, 1, 1, 2, [&](wts::StoredTile&& t) { range.push_back(std::move(t)); });
    ASSERT_EQ(range.size(), 4u);
    for (std::size_t i = 0; i < range.size(); ++i) EXPECT_TRUE(same(range[i], tiles[i < 2 ? i + 1 : i + 2])) << i;
    EXPECT_FALSE(wts::FirstMissingTile(range, 0, 1, 1, 2));
    EXPECT_EQ(wts::FirstMissingTile(range, 0, 2, 1, 2), (std::pair{2, 1}));

    const wts::LayerStats stats = store.Stats(layers[0]);
    EXPECT_EQ(stats.tiles, 6);
    EXPECT_EQ(stats.rawBytes, 6 * 1000 + 15);
    EXPECT_EQ(stats.storedBytes, 6 * 30 + 15);
    EXPECT_EQ(stats.repacked, 1);
    EXPECT_EQ(stats.kinds, (std::array<std::int64_t, wts::kRecordKinds>{2, 1, 1, 1, 1}));
    // Tiles over what the layer allows: strict, rel_err 0.001 and the bound
    // 0.25 (every tile but the exact one); without strict settings and bound
    // those above 1.05 x 0.001.
    EXPECT_EQ(stats.overTarget, 5);
    EXPECT_DOUBLE_EQ(stats.maxRelErr, 0.005);
    wts::LayerInfo loose = layers[0];
    loose.strict = false;
    loose.maxAbsErr = 0;
    EXPECT_EQ(store.Stats(loose).overTarget, 4);
    // A layer without a bound or scaling keeps the settings text of stores before them.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT settings FROM wavetile_layers ORDER BY id", -1, &st, nullptr), SQLITE_OK);
    std::vector<std::string> settings;
    while (sqlite3_step(st) == SQLITE_ROW)
        settings.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    sqlite3_close(db);
    ASSERT_EQ(settings.size(), 4u);
    EXPECT_EQ(settings[0],
              "{\"mode\":\"lossy\",\"rel_err\":0.001,\"strict\":true,\"max_abs_err\":0.25,\"scale\":0.01,"
              "\"offset\":-5.0,\"unit\":\"m\"}");
    EXPECT_EQ(settings[3], "{\"mode\":\"lossless\",\"rel_err\":0.01,\"strict\":false}");
}

// The settings text: this library's (numbers as short as they read back,
// control characters as \u00XX, the one escape earlier readers took besides
// \" and \\) and that of earlier writers (numbers in 17 digits) read alike.
TEST(WtsStore, SettingsTextOfEveryWriterReadsBack) {
    TempDir dir;
    const std::string path = dir / "s.wts";
    wts::LayerInfo l = TestLayer("classes", wts::LayerKind::Semantic, 4, 4, 4);
    l.lossy = true;
    l.relErr = 0.1;
    l.maxAbsErr = 2.5;
    l.attributeTable = "<GDALRasterAttributeTable>\n\t<Row \"a\\b\"/>\x01 \xc3\xa9\r\n</GDALRasterAttributeTable>";
    {
        wts::TileStore store = wts::TileStore::Open(path, true);
        store.Begin();
        (void)store.InsertLayer(l);
        store.Commit();
    }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    const auto settings = [&] {
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT settings FROM wavetile_layers", -1, &st, nullptr), SQLITE_OK);
        std::string text;
        if (sqlite3_step(st) == SQLITE_ROW) text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        return text;
    };
    EXPECT_EQ(settings(),
              "{\"mode\":\"lossy\",\"rel_err\":0.1,\"strict\":false,\"max_abs_err\":2.5,\"rat\":\""
              "<GDALRasterAttributeTable>\\u000a\\u0009<Row \\\"a\\\\b\\\"/>\\u0001 \xc3\xa9\\u000d\\u000a"
              "</GDALRasterAttributeTable>\"}");
    const auto readBack = [&] { return wts::TileStore::Open(path, false).Layers().at(0); };
    wts::LayerInfo back = readBack();
    EXPECT_TRUE(back.lossy);
    EXPECT_FALSE(back.strict);
    EXPECT_EQ(back.relErr, 0.1);
    EXPECT_EQ(back.maxAbsErr, 2.5);
    EXPECT_EQ(back.attributeTable, l.attributeTable);
    // As the writers before the JSON library wrote it.
    ASSERT_EQ(
        sqlite3_exec(db,
                     "UPDATE wavetile_layers SET settings = "
                     "'{\"mode\":\"lossy\",\"rel_err\":0.10000000000000001,\"strict\":true,\"rat\":\"a\\u000ab\"}'",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    ASSERT_TRUE(wts::RecomputeChecks(db));
    back = readBack();
    EXPECT_TRUE(back.lossy);
    EXPECT_TRUE(back.strict);
    EXPECT_EQ(back.relErr, 0.1);
    EXPECT_EQ(back.maxAbsErr, 0);
    EXPECT_EQ(back.attributeTable, "a\nb");
    sqlite3_close(db);
}

// Tiles of overview levels and stored bands are kept apart by their key and
// check; a plane has the level's size and a geotransform scaled to it.
TEST(WtsStore, PlanesOfLevelsAndBandsKeepTheirOwnTiles) {
    TempDir dir;
    const std::string path = dir / "planes.wts";
    wts::LayerInfo l = TestLayer("bands", wts::LayerKind::Gray, 11, 5, 4);
    l.bands = {{"near \"infra\" red", "Undefined", {0.5, std::nullopt, "W m-2"}}, {"red", "Red"}, {"green", "Green"}};
    l.overviewFactors = {2, 4};
    l.geoTransform = std::array<double, 6>{100.0, 2.0, 0.0, 50.0, 0.0, -2.0};
    {
        wts::TileStore store = wts::TileStore::Open(path, true);
        store.Begin();
        l.id = store.InsertLayer(l);
        for (int level = 0; level < 3; ++level) {
            for (int band = 0; band < 3; ++band) {
                wts::StoredTile t;
                t.level = level;
                t.band = band;
                t.kind = 3;
                t.record.assign(30, static_cast<std::uint8_t>(10 * level + band));
                t.record[13] = 3;
                store.InsertTile(l.id, t);
            }
        }
        store.Commit();
    }
    wts::TileStore store = wts::TileStore::Open(path, false);
    const wts::LayerInfo back = store.Layers().at(0);
    EXPECT_EQ(back.bands, l.bands);
    EXPECT_EQ(back.overviewFactors, l.overviewFactors);
    EXPECT_EQ(back.StoredBands(), 3);
    EXPECT_EQ(back.Levels(), 3);
    const struct {
        int level, band, width, height;
        double pixelWidth, pixelHeight;
    } planes[] = {{0, 0, 11, 5, 2.0, -2.0},
                  {0, 2, 11, 5, 2.0, -2.0},
                  {1, 1, 6, 3, 2.0 * 11 / 6, -2.0 * 5 / 3},
                  {2, 0, 3, 2, 2.0 * 11 / 3, -2.0 * 5 / 2},
                  {2, 2, 3, 2, 2.0 * 11 / 3, -2.0 * 5 / 2}};
    for (const auto& p : planes) {
        SCOPED_TRACE(std::to_string(p.level) + "/" + std::to_string(p.band));
        const wts::LayerInfo plane = back.Plane(p.level, p.band);
        EXPECT_EQ(plane.width, p.width);
        EXPECT_EQ(plane.height, p.height);
        EXPECT_DOUBLE_EQ((*plane.geoTransform)[1], p.pixelWidth);
        EXPECT_DOUBLE_EQ((*plane.geoTransform)[5], p.pixelHeight);
        EXPECT_EQ((*plane.geoTransform)[0], 100.0);
        const auto tile = store.ReadTile(plane, 0, 0);
        ASSERT_TRUE(tile);
        EXPECT_EQ(tile->level, p.level);
        EXPECT_EQ(tile->band, p.band);
        EXPECT_EQ(tile->record[0], 10 * p.level + p.band);
        EXPECT_EQ(tile->crc, wts::TileCheck(back.id, p.level, p.band, 0, 0, tile->record));
    }
    EXPECT_EQ(store.Stats(back).tiles, 9);
    for (const auto& [level, band] : {std::pair{3, 0}, std::pair{0, 3}, std::pair{-1, 0}}) {
        EXPECT_THROW(
            try { (void)back.Plane(level, band); } catch (const wts::Error& e) {
                EXPECT_EQ(e.kind(), wts::ErrorKind::BadRequest);
                throw;
            },
            wts::Error);
    }
}

TEST(WtsErrors, KindsTellRequestsDataAndFailuresApart) {
    TempDir dir;
    const std::string store = dir / "s.wts";
    std::vector<wts::LayerInfo> layers{TestLayer("dem", wts::LayerKind::Attribute, 40, 30, 16)};
    WriteStore(store, layers, [](const wts::LayerInfo&, int row, int column) { return row == 1 && column == 2; });
    const std::string text = dir / "notes.txt", other = dir / "other.sqlite", damagedRow = dir / "row.wts";
    std::ofstream(text) << "not a store\n";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE wavetile_layers (x)", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    {
        wts::LayerInfo broken = TestLayer("broken", wts::LayerKind::Gray, 4, 4, 4);
        broken.tileSize = 0;
        wts::TileStore s = wts::TileStore::Open(damagedRow, true);
        s.Begin();
        s.InsertLayer(broken);
        s.Commit();
    }
    const auto decode = [&](const wts::Window& w) {
        wts::TileStore s = wts::TileStore::Open(store, false);
        std::vector<std::uint8_t> out(static_cast<std::size_t>(w.width) * static_cast<std::size_t>(w.height) * 4);
        wts::DecodeWindow(s, layers[0], w, 2, out.data());
    };
    const auto raster = dir / "r.tif";
    const struct {
        const char* name;
        std::function<void()> fail;
        wts::ErrorKind kind;
        std::string message;
    } cases[] = {
        {"a missing store", [&] { wts::TileStore::Open(dir / "none.wts", false); }, wts::ErrorKind::Failed,
         dir / "none.wts" + ": no such store"},
        {"a text file", [&] { wts::TileStore::Open(text, false); }, wts::ErrorKind::BadData,
         text + ": not a wavetile store (file is not a database)"},
        {"another application's SQLite file", [&] { wts::TileStore::Open(other, true); }, wts::ErrorKind::BadData,
         other + ": not a wavetile store (an SQLite database of another application)"},
        {"a folder", [&] { wts::TileStore::Open(dir / "", false); }, wts::ErrorKind::BadData,
         dir / "" + ": is a directory, not a store"},
        {"a damaged layer row", [&] { wts::TileStore::Open(damagedRow, false).Layers(); }, wts::ErrorKind::BadData,
         damagedRow + ": layer 'broken': damaged layer entry"},
        {"a tile whose checksum does not match",
         [&] {
             decode({0, 0, 40, 30});
         },
         wts::ErrorKind::BadData, store + ": layer 'dem' tile (row 1, column 2): damaged record (checksum mismatch)"},
        {"a missing raster", [&] { (void)wts::RasterSource(raster); }, wts::ErrorKind::Failed,
         raster + ": no such file"},
        {"a text file as raster", [&] { (void)wts::RasterSource(text); }, wts::ErrorKind::BadData,
         text + ": not a raster GDAL can read (`" + text + "' not recognized as a supported file format.)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.fail();
            ADD_FAILURE() << "did not fail";
        } catch (const wts::Error& e) {
            EXPECT_EQ(e.kind(), c.kind);
            EXPECT_EQ(e.what(), c.message);
        }
    }
    // The damaged tile spoils only the windows that need it.
    EXPECT_NO_THROW(decode({0, 0, 32, 30}));
}

// The record kinds a store reports tell quantized records (lossy values on a
// grid, stored as kind 3) from loss-less ones, by what each record holds.
TEST(WtsStore, StatsCountQuantizedRecordsApartFromLossLessOnes) {
    TempDir dir;
    const std::string path = dir / "s.wts";
    std::vector<wts::LayerInfo> layers{TestLayer("bound", wts::LayerKind::Attribute, 70, 45, 16),
                                       TestLayer("exact", wts::LayerKind::Attribute, 70, 45, 16)};
    layers[0].relErr = 0;
    layers[0].maxAbsErr = 0.5;
    layers[1].lossy = false;
    WriteStore(path, layers);
    wts::TileStore store = wts::TileStore::Open(path, false);
    for (const wts::LayerInfo& l : store.Layers()) {
        SCOPED_TRACE(l.name);
        std::int64_t quantized = 0;
        for (int row = 0; row < l.TileRows(); ++row) {
            for (int col = 0; col < l.TileColumns(); ++col) {
                const std::optional<wts::StoredTile> t = store.ReadTile(l, row, col);
                ASSERT_TRUE(t.has_value());
                quantized += Velmora::Pontix::WaveletCompressorCore::record::IsQuantizedRecord(t->record.data(),
                                                                                               t->record.size());
            }
        }
        const wts::LayerStats stats = store.Stats(l);
        EXPECT_EQ(stats.quantized, quantized);
        std::int64_t counted = 0;
        for (const auto& [name, count] : wts::ReportedRecordKinds(stats)) {
            counted += count;
            if (std::string(name) == "Quantized") {
                EXPECT_EQ(count, quantized);
            }
        }
        EXPECT_EQ(counted, stats.tiles);
        if (l.lossy) {
            EXPECT_GT(quantized, 0);
        } else {
            EXPECT_EQ(quantized, 0);
        }
    }
}

}  // namespace
}  // namespace wavetile::testing
