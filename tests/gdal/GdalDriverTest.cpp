// The GDAL driver in process, loaded from the build tree through
// GDAL_DRIVER_PATH: blocks read from 8 threads at once equal the blocks one
// thread reads (run under ThreadSanitizer in the tsan preset), and a damaged
// tile is a CPLError naming it while the other tiles still read.
#include <cpl_error.h>
#include <gdal_priv.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include "CliTestSupport.hpp"
#include "TileReadAhead.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::testing {
namespace {

constexpr int kThreads = 8;

// Each test packs small rasters into stores with the command-line tool, then opens those stores
// through GDAL, so the tool's writer and the driver's reader are tested against each other.
class GdalDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The plug-in of this build, before GDAL registers its drivers.
        CPLSetConfigOption("GDAL_DRIVER_PATH", WAVETILE_GDAL_PLUGIN_DIR);
        // With PAM off, GDAL neither reads nor writes .aux.xml files beside the stores, so what a
        // test sees comes from the store alone.
        CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
        GDALAllRegister();
    }
    void SetUp() override {
        ASSERT_NE(GDALGetDriverByName("WAVETILE"), nullptr)
            << "the plug-in did not load from " << WAVETILE_GDAL_PLUGIN_DIR;
        // Many tests provoke errors on purpose. The quiet handler prints nothing, but GDAL still
        // records the last error, which the tests read back with CPLGetLastErrorMsg.
        CPLPushErrorHandler(CPLQuietErrorHandler);
    }
    void TearDown() override { CPLPopErrorHandler(); }

    // A store of one layer packed by the tool from a raster of `shape`.
    std::string MakeStore(const std::string& name, const RasterShape& shape, const std::vector<std::string>& options) {
        const std::string tif = dir / (name + ".tif"), store = dir / (name + ".wts");
        WriteRaster(tif, shape);
        std::vector<std::string> args{"encode", tif, store, "-q"};
        args.insert(args.end(), options.begin(), options.end());
        const ToolRun r = RunTool(args);
        // An EXPECT, because an ASSERT cannot be used in a function that returns a value. After a
        // failed run the path is still returned, and the test then fails where it opens the store.
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return store;
    }

    // A lossy RGBA store of 300 x 260 and a lossy attribute store of 290 x 230
    // with no-data nodes, in tiles of the sides given.
    std::vector<std::string> RgbaAndDemStores(const std::string& rgbaTile, const std::string& demTile) {
        RasterShape rgba;
        rgba.width = 300;
        rgba.height = 260;
        rgba.bands = 4;
        rgba.type = GDT_Byte;
        RasterShape dem;
        dem.width = 290;
        dem.height = 230;
        dem.nodata = -9999.0;
        // Neither raster is a whole number of tiles, so edge tiles are covered too: 300 x 260 in
        // tiles of 64 is 5 x 5, with the last column 44 wide and the last row 4 high.
        return {MakeStore("rgba", rgba, {"--tile", rgbaTile, "--rel-err", "0.02"}),
                MakeStore("dem", dem, {"--tile", demTile, "--rel-err", "0.001"})};
    }

    // Made anew for each test, so the fixed store names such as "dem" do not meet between tests.
    TempDir dir;
};

// A dataset has to be released through GDALClose, not a plain delete; this lets a unique_ptr do so
// on every way out of a test.
struct DatasetCloser {
    void operator()(GDALDataset* d) const { GDALClose(d); }
};
using Dataset = std::unique_ptr<GDALDataset, DatasetCloser>;

// Takes a file path or a "WAVETILE:path:layer" name. A failed open gives an empty pointer, so
// callers check the result before using it.
Dataset OpenStore(const std::string& name) {
    return Dataset(GDALDataset::Open(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
}

// Every block of every band, indexed band-major then row-major. The blocks
// are read in the order given by `order` (a rotation of the block list), so
// that threads started together decode different tiles at the same time.
using Blocks = std::vector<std::vector<std::uint8_t>>;
// The start only changes the order of reading: each block is stored at its own index, so results
// from different starts can be compared directly. Block size and type are taken from band 1, so
// the bands of the dataset must share them. On return ok is true only if all the reads succeeded.
Blocks ReadBlocks(GDALDataset& ds, std::size_t start, bool& ok) {
    GDALRasterBand* first = ds.GetRasterBand(1);
    int bw = 0, bh = 0;
    first->GetBlockSize(&bw, &bh);
    // Rounded up so that partial edge tiles count: a width of 300 in blocks of 64 gives (300 + 63)
    // / 64 = 5 columns.
    const int cols = (ds.GetRasterXSize() + bw - 1) / bw, rows = (ds.GetRasterYSize() + bh - 1) / bh;
    const std::size_t perBand = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    const std::size_t count = perBand * static_cast<std::size_t>(ds.GetRasterCount());
    const std::size_t bytes = static_cast<std::size_t>(bw) * static_cast<std::size_t>(bh) *
                              static_cast<std::size_t>(GDALGetDataTypeSizeBytes(first->GetRasterDataType()));
    // Edge blocks get a full-size buffer as well, because ReadBlock fills a whole block; whatever
    // lies beyond the raster's edge is therefore compared too.
    Blocks out(count, std::vector<std::uint8_t>(bytes));
    ok = true;
    for (std::size_t k = 0; k < count; ++k) {
        // Worked example with 5 x 5 blocks, 4 bands and start 35: perBand is 25 and count 100. For
        // k = 0, i is 35, which is band 2, and the remainder 10 gives x = 0, y = 2. At k = 65 the
        // index wraps to 0.
        const std::size_t i = (k + start) % count;
        const int band = static_cast<int>(i / perBand) + 1;
        const int x = static_cast<int>(i % perBand) % cols, y = static_cast<int>(i % perBand) / cols;
        // The read stands to the left of &&, so it still runs after an earlier block has failed.
        ok = ds.GetRasterBand(band)->ReadBlock(x, y, out[i].data()) == CE_None && ok;
    }
    return out;
}

TEST_F(GdalDriver, EightThreadsReadTheBlocksOneThreadReads) {
    const std::vector<std::string> stores = RgbaAndDemStores("64", "48");
    for (const std::string& store : stores) {
        SCOPED_TRACE(store);
        bool ok = false;
        Dataset reference = OpenStore(store);
        ASSERT_TRUE(reference);
        const Blocks expected = ReadBlocks(*reference, 0, ok);
        ASSERT_TRUE(ok) << CPLGetLastErrorMsg();

        // Threads of their own, each with its own dataset (how GDAL's
        // utilities read in parallel), and threads sharing one dataset.
        std::vector<Blocks> own(kThreads), shared(kThreads);
        // These are char and not bool because vector<bool> packs its elements into shared bytes,
        // and threads writing neighbouring flags would then race.
        std::vector<char> ownOk(kThreads, 0), sharedOk(kThreads, 0);
        Dataset common = OpenStore(store);
        ASSERT_TRUE(common);
        // A band sets up its block table on its first block read, unguarded:
        // first reads racing on one band each make a table and one is lost.
        // That is GDAL's own set-up, so it happens here before the threads.
        for (int band = 1; band <= common->GetRasterCount(); ++band) {
            std::vector<std::uint8_t> block(expected.front().size());
            ASSERT_EQ(common->GetRasterBand(band)->ReadBlock(0, 0, block.data()), CE_None);
        }
        {
            // A jthread joins when it is destroyed, so the end of this scope waits for all the
            // threads before the results are looked at.
            std::vector<std::jthread> pool;
            for (int t = 0; t < kThreads; ++t) {
                const auto k = static_cast<std::size_t>(t);
                // t and k are copied, as the loop changes or ends them while the thread runs. The
                // rest is taken by reference and outlives the pool.
                pool.emplace_back([&, t, k] {
                    Dataset mine = OpenStore(store);
                    bool good = false;
                    // The starts differ by 5 blocks per thread here and by 3 on the shared
                    // dataset, so the threads are at different tiles while they overlap.
                    if (mine) own[k] = ReadBlocks(*mine, static_cast<std::size_t>(t) * 5, good);
                    // Kept before the next call, which overwrites good with the result of the
                    // shared dataset.
                    ownOk[k] = mine && good;
                    shared[k] = ReadBlocks(*common, static_cast<std::size_t>(t) * 3, good);
                    sharedOk[k] = good;
                });
            }
        }
        for (std::size_t t = 0; t < kThreads; ++t) {
            EXPECT_TRUE(ownOk[t]) << "thread " << t;
            EXPECT_TRUE(sharedOk[t]) << "thread " << t;
            // Compared inside EXPECT_TRUE so that a failure prints the thread and not the contents
            // of all the blocks.
            EXPECT_TRUE(own[t] == expected) << "thread " << t << " with its own dataset";
            EXPECT_TRUE(shared[t] == expected) << "thread " << t << " on the shared dataset";
        }
    }
}

TEST_F(GdalDriver, ADamagedTileIsAnErrorNamingItAndTheOtherTilesStillRead) {
    RasterShape shape;  // 100 x 80, tiles of 32: 3 rows, 4 columns
    shape.nodata = -9999.0;
    const std::string original = MakeStore("dem", shape, {"--tile", "32", "--name", "dem"});
    const std::vector<std::uint8_t> record = std::get<1>(*ReadRecords(original).find({"dem", 1, 2}));
    ASSERT_GT(record.size(), 40u);

    struct Case {
        const char* name;
        std::function<void(const std::string& store)> damage;
        const char* reason;  // empty: the read may succeed, it must not crash
    };
    auto with = [&](std::function<void(std::vector<std::uint8_t>&)> edit, bool updateCrc) {
        return [=](const std::string& store) {
            std::vector<std::uint8_t> r = record;
            edit(r);
            WriteRecord(store, 1, 2, r, updateCrc);
        };
    };
    const std::vector<Case> cases = {
        {"FlippedByte", with([](auto& r) { r[r.size() / 2] ^= 0x5a; }, false), "damaged record (checksum mismatch)"},
        {"TooShort", with([](auto& r) { r.resize(10); }, true), "damaged record (too short)"},
        {"Truncated", with([](auto& r) { r.resize(r.size() / 2); }, true), "damaged record (the codec refused it)"},
        {"OtherLayerType", with([](auto& r) { r[9] = 2; }, true), "damaged record (its layer type is not attribute)"},
        {"OtherTileSize", with([](auto& r) { r[14] = 16; }, true), "damaged record (it holds"},
        {"Missing",
         [](const std::string& store) {
             ExecSql(store, "DELETE FROM wavetile_tiles WHERE tile_row = 1 AND tile_column = 2");
         },
         "missing from the store"},
        {"PayloadScrambled",
         with(
             [](auto& r) {
                 for (std::size_t i = 22; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(r[i] * 31 + i);
             },
             true),
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string store = dir / (std::string(c.name) + ".wts");
        std::filesystem::copy_file(original, store);
        c.damage(store);
        Dataset ds = OpenStore(store);
        ASSERT_TRUE(ds) << CPLGetLastErrorMsg();
        GDALRasterBand* band = ds->GetRasterBand(1);
        std::vector<float> block(32 * 32);
        CPLErrorReset();
        const CPLErr err = band->ReadBlock(2, 1, block.data());
        const std::string msg = CPLGetLastErrorMsg();
        if (*c.reason != '\0') {
            EXPECT_EQ(err, CE_Failure);
            EXPECT_NE(msg.find(store + ": layer 'dem' tile (row 1, column 2): " + c.reason), std::string::npos) << msg;
        } else if (err != CE_None) {
            EXPECT_NE(msg.find("tile (row 1, column 2)"), std::string::npos) << msg;
        }
        for (int x = 0; x < 4; ++x) EXPECT_EQ(band->ReadBlock(x, 0, block.data()), CE_None) << "block " << x;
    }
}

TEST_F(GdalDriver, ADamagedLayerEntryIsRefusedWhenTheStoreOpens) {
    RasterShape gray;
    gray.type = GDT_Byte;
    const std::string original = MakeStore("gray", gray, {"--name", "g"});
    // Any edit fails the row's check; with the check made to match, the
    // values themselves are checked.
    const struct {
        const char* change;
        bool recomputeChecks;
        const char* reason;
    } cases[] = {
        {"source = 'elsewhere.tif'", false, "damaged layer entry (checksum mismatch)"},
        {"geotransform = '0 0 0 0 0 0'", false, "damaged layer entry (checksum mismatch)"},
        {"no_value = 1e300", true, "damaged layer entry (no_value)"},  // not a float
        {"nodata = '300'", true, "damaged layer entry (nodata)"},      // not a byte
        {"nodata = '2.5'", true, "damaged layer entry (nodata)"},
        {"tile_size = 0", true, "damaged layer entry"},
        {"tile_size = 9000", true, "damaged layer entry"},
        {"width = -3", true, "damaged layer entry"},
        {"width = 4294967846", true, "damaged layer entry"},  // 2^32 + 550
        {"layer_type = 'photo'", true, "damaged layer entry"},
        {"geotransform = '1 2 3'", true, "damaged layer entry (geotransform)"},
        // A list of bands the store does not hold: each would be a band of the dataset.
        {"bands = '[{\"description\":\"\",\"color\":\"Gray\"},{\"description\":\"\",\"color\":\"Gray\"}]'", true,
         "damaged layer entry (it lists 2 bands, band 2 is not stored)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        const std::string store = dir / (std::to_string(n++) + ".wts");
        std::filesystem::copy_file(original, store);
        ExecSql(store, std::string("UPDATE wavetile_layers SET ") + c.change, c.recomputeChecks);
        CPLErrorReset();
        EXPECT_FALSE(OpenStore(store));
        EXPECT_EQ(std::string(CPLGetLastErrorMsg()), store + ": layer 'g': " + c.reason);
    }
}

TEST_F(GdalDriver, HostileStoresAreRefusedWhenTheyOpen) {
    const std::string original = MakeStore("dem", RasterShape{}, {"--name", "dem"});
    const struct {
        const char* name;
        const char* sql;
        const char* reason;
    } cases[] = {
        {"endless",
         "DROP TABLE wavetile_tiles; DROP TABLE wavetile_layers; CREATE VIEW wavetile_layers AS WITH "
         "RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT x FROM c",
         "not a wavetile store (its view 'wavetile_layers' is not the one of a store)"},
        {"trigger", "CREATE TRIGGER t AFTER DELETE ON wavetile_tiles BEGIN DELETE FROM wavetile_layers; END",
         "not a wavetile store (it holds trigger 't', which no store has)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string store = dir / (std::string(c.name) + ".wts");
        std::filesystem::copy_file(original, store);
        ExecSql(store, c.sql);
        CPLErrorReset();
        EXPECT_FALSE(OpenStore(store));
        EXPECT_EQ(std::string(CPLGetLastErrorMsg()), store + ": " + c.reason);
    }
}

TEST_F(GdalDriver, AGeotransformThatPlacesNoRasterIsNoneAsForDecode) {
    const std::string store = MakeStore("dem", RasterShape{}, {"--name", "dem"});
    // The row's check is recomputed, so the all-zero geotransform reaches the driver as a valid
    // entry. The same change without recomputing is refused as a checksum mismatch in the test of
    // damaged entries.
    ExecSql(store, "UPDATE wavetile_layers SET geotransform = '0 0 0 0 0 0'", true);
    Dataset ds = OpenStore(store);
    ASSERT_TRUE(ds);
    std::array<double, 6> g{};
    // The open succeeds, and the driver reports that there is no geotransform instead of handing
    // out six zeros.
    EXPECT_NE(ds->GetGeoTransform(g.data()), CE_None);
    // The tool has to agree with the driver: the raster it decodes from the same store carries no
    // georeferencing either.
    ASSERT_EQ(RunTool({"decode", store, dir / "back.tif", "-q"}).exitCode, 0);
    EXPECT_FALSE(ReadRaster(dir / "back.tif").hasGeo);
}

TEST_F(GdalDriver, ALayerReplacedWhileOpenFailsTheReadsAfter) {
    RasterShape other;
    other.random = true;
    const std::string store = MakeStore("dem", RasterShape{}, {"--name", "dem", "--tile", "32"});
    Dataset ds = OpenStore(store);
    ASSERT_TRUE(ds);
    std::vector<float> block(32 * 32);
    ASSERT_EQ(ds->GetRasterBand(1)->ReadBlock(0, 0, block.data()), CE_None);
    WriteRaster(dir / "other.tif", other);
    ASSERT_EQ(
        RunTool({"encode", dir / "other.tif", store, "--name", "dem", "--tile", "32", "--overwrite", "-q"}).exitCode,
        0);
    CPLErrorReset();
    EXPECT_EQ(ds->GetRasterBand(1)->ReadBlock(1, 0, block.data()), CE_Failure);
    EXPECT_EQ(std::string(CPLGetLastErrorMsg()), store + ": layer 'dem' was replaced while it was read; read it again");
    // Opened again, it reads the new layer.
    Dataset again = OpenStore(store);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->GetRasterBand(1)->ReadBlock(1, 0, block.data()), CE_None);
}

TEST_F(GdalDriver, OnlyStoresAreIdentified) {
    const std::string store = MakeStore("dem", RasterShape{}, {});
    const std::string other = dir / "other.sqlite";
    ExecSql(other, "CREATE TABLE wavetile_layers (x)");  // our table names, another application's file
    const std::string tif = dir / "dem.tif";
    const struct {
        std::string path;
        bool ours;
    } cases[] = {{store, true}, {"WAVETILE:" + store + ":dem", true}, {other, false}, {tif, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        GDALDriverH d = GDALIdentifyDriver(c.path.c_str(), nullptr);
        EXPECT_EQ(d != nullptr && std::string(GDALGetDriverShortName(d)) == "WAVETILE", c.ours);
    }
    // Opened for update (gdaladdo), a store refuses block writes clearly; a
    // layer the store lacks is refused too.
    {
        Dataset update(GDALDataset::Open(store.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE));
        ASSERT_TRUE(update);
        GDALRasterBand* band = update->GetRasterBand(1);
        int bw = 0, bh = 0;
        band->GetBlockSize(&bw, &bh);
        std::vector<float> block(static_cast<std::size_t>(bw) * static_cast<std::size_t>(bh));
        CPLErrorReset();
        EXPECT_EQ(band->WriteBlock(0, 0, block.data()), CE_Failure);
        EXPECT_NE(std::string(CPLGetLastErrorMsg()).find("take no block writes"), std::string::npos)
            << CPLGetLastErrorMsg();
    }
    CPLErrorReset();
    EXPECT_FALSE(OpenStore("WAVETILE:" + store + ":nope"));
    EXPECT_EQ(std::string(CPLGetLastErrorMsg()), store + ": no layer 'nope'");
}

// What a killed first encode leaves is identified as a store (its header is
// one from the first moment); the driver, a reader, reports it and leaves the
// file (SQLite rolls its journal back), which the tool then removes.
TEST_F(GdalDriver, WhatAKilledFirstEncodeLeftIsReportedAndLeftForTheTool) {
    RasterShape noise;
    noise.width = noise.height = 1024;
    noise.random = true;
    const std::string tif = dir / "noise.tif", store = dir / "killed.wts";
    WriteRaster(tif, noise);
    // 200 of 256 incompressible tiles: more than SQLite's page cache, so the
    // file was written to and its journal is hot.
    const ToolRun killed = RunTool({"encode", tif, store, "--mode", "lossless", "--tile", "64"},
                                   {{"WAVETILE_TEST_KILL_AFTER_TILES", "200"}});
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    ASSERT_TRUE(std::filesystem::exists(store + "-journal"));
    GDALDriverH d = GDALIdentifyDriver(store.c_str(), nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(GDALGetDriverShortName(d)), "WAVETILE");
    for (int i = 0; i < 2; ++i) {
        CPLErrorReset();
        EXPECT_FALSE(OpenStore(store));
        EXPECT_EQ(std::string(CPLGetLastErrorMsg()),
                  store +
                      ": no layer yet: an encode that created it was interrupted before it wrote a layer, or is "
                      "still writing one (the wavetile tool removes an abandoned store)");
        EXPECT_TRUE(std::filesystem::exists(store));
    }
    const ToolRun info = RunTool({"info", store});
    EXPECT_NE(info.err.find("removed " + store + ": an encode that created it was interrupted before it wrote a layer"),
              std::string::npos)
        << info.err;
    EXPECT_FALSE(std::filesystem::exists(store));
    EXPECT_FALSE(std::filesystem::exists(store + "-journal"));
}

// What an encode killed before it committed its tables leaves: a header with
// the store's application id is identified and reported as no store yet, an
// empty file opened as WAVETILE:STORE:LAYER as well (GDAL tells no store in
// it); the driver leaves both as they are.
TEST_F(GdalDriver, WhatAnEncodeLeftBeforeItsTablesIsReportedAndLeft) {
    const std::string header = dir / "header.wts", empty = dir / "empty.wts";
    ExecSql(header, "PRAGMA application_id = " + std::to_string(wts::kStoreApplicationId) +
                        "; PRAGMA user_version = " + std::to_string(wts::kStoreVersion));
    std::ofstream(empty).close();
    const auto bytes = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    const std::string before = bytes(header);
    GDALDriverH d = GDALIdentifyDriver(header.c_str(), nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(GDALGetDriverShortName(d)), "WAVETILE");
    const struct {
        std::string name, reason;
    } cases[] = {
        {header, header +
                     ": an empty database, not a store yet (left by an encode interrupted before it wrote a layer; an "
                     "encode to this path takes it over)"},
        {"WAVETILE:" + empty + ":dem",
         empty + ": an empty file, not a store yet (left by an encode interrupted before it wrote a layer, or one "
                 "still starting; an encode to this path takes it over)"},
    };
    for (const auto& c : cases) {
        CPLErrorReset();
        EXPECT_FALSE(OpenStore(c.name));
        EXPECT_EQ(std::string(CPLGetLastErrorMsg()), c.reason);
    }
    EXPECT_TRUE(bytes(header) == before);
    EXPECT_EQ(std::filesystem::file_size(empty), 0u);
}

// A store whose tile rows cannot be read still opens: opening reads the
// layer rows only. What needs every tile's row (STORED_BYTES, RECORD_KINDS)
// is read when asked, and then the damage is reported.
TEST_F(GdalDriver, OpeningReadsTheLayerRowsOnly) {
    RasterShape shape;
    shape.width = 256;
    shape.height = 256;
    shape.random = true;  // records of a few kB: many leaf pages
    const std::string store = MakeStore("dem", shape, {"--tile", "32", "--mode", "lossless", "--name", "dem"});
    const int pageSize = std::stoi(QueryText(store, "PRAGMA page_size"));
    const int lastLeaf = std::stoi(
        QueryText(store, "SELECT max(pageno) FROM dbstat WHERE name = 'wavetile_tiles' AND pagetype = 'leaf'"));
    const int firstLeaf = std::stoi(
        QueryText(store, "SELECT min(pageno) FROM dbstat WHERE name = 'wavetile_tiles' AND pagetype = 'leaf'"));
    ASSERT_NE(firstLeaf, lastLeaf);
    {
        std::fstream f(store, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(lastLeaf - 1) * pageSize);
        const std::string garbage(static_cast<std::size_t>(pageSize), '\x5a');
        f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    CPLErrorReset();
    Dataset ds = OpenStore(store);
    ASSERT_TRUE(ds) << CPLGetLastErrorMsg();
    EXPECT_STREQ(ds->GetMetadataItem("LAYER_NAME"), "dem");
    EXPECT_STREQ(ds->GetMetadataItem("TILES"), "64");
    std::vector<float> block(32 * 32);
    EXPECT_EQ(ds->GetRasterBand(1)->ReadBlock(0, 0, block.data()), CE_None) << CPLGetLastErrorMsg();
    CPLErrorReset();
    EXPECT_EQ(ds->GetMetadataItem("STORED_BYTES"), nullptr);
    EXPECT_NE(std::string(CPLGetLastErrorMsg()).find(store), std::string::npos) << CPLGetLastErrorMsg();
}

// Reads of many tiles decoded on several threads give what one thread
// gives: windows at full size, reduced ones (nearest and averaging), over
// one band and over the bands of an RGBA layer at once.
TEST_F(GdalDriver, ReadsOnSeveralThreadsGiveWhatOneThreadReads) {
    const std::vector<std::string> stores = RgbaAndDemStores("32", "24");
    struct Window {
        const char* name;
        int x, y, w, h, bufW, bufH;
        GDALRIOResampleAlg resampling;
    };
    const Window windows[] = {
        {"Whole", 0, 0, -1, -1, -1, -1, GRIORA_NearestNeighbour},
        {"Inner", 17, 29, 200, 150, 200, 150, GRIORA_NearestNeighbour},
        {"ReducedNearest", 0, 0, -1, -1, 37, 29, GRIORA_NearestNeighbour},
        {"ReducedAverage", 5, 3, 250, 200, 61, 47, GRIORA_Average},
        {"Enlarged", 40, 40, 50, 30, 170, 95, GRIORA_Bilinear},
    };
    const struct {
        const char* name;
        const char* option;  // open option; empty: the configuration option
        const char* config;
    } settings[] = {{"OpenOption", "NUM_THREADS=4", nullptr}, {"Configuration", "", "ALL_CPUS"}};
    auto read = [](GDALDataset& ds, const Window& w, bool allBands, std::vector<std::uint8_t>& out) {
        const int width = w.w < 0 ? ds.GetRasterXSize() : w.w, height = w.h < 0 ? ds.GetRasterYSize() : w.h;
        const int bw = w.bufW < 0 ? width : w.bufW, bh = w.bufH < 0 ? height : w.bufH;
        const int bands = allBands ? ds.GetRasterCount() : 1;
        out.assign(static_cast<std::size_t>(bw) * bh * bands * 8, 0);
        GDALRasterIOExtraArg extra;
        INIT_RASTERIO_EXTRA_ARG(extra);
        extra.eResampleAlg = w.resampling;
        if (allBands) {
            return ds.RasterIO(GF_Read, w.x, w.y, width, height, out.data(), bw, bh, GDT_Float64, bands, nullptr, 0, 0,
                               0, &extra);
        }
        return ds.GetRasterBand(1)->RasterIO(GF_Read, w.x, w.y, width, height, out.data(), bw, bh, GDT_Float64, 0, 0,
                                             &extra);
    };
    for (const std::string& store : stores) {
        for (const auto& setting : settings) {
            for (const Window& w : windows) {
                for (const bool allBands : {false, true}) {
                    SCOPED_TRACE(store + " " + setting.name + " " + w.name + (allBands ? " all bands" : " band 1"));
                    std::vector<std::uint8_t> one, several;
                    Dataset single = OpenStore(store);
                    ASSERT_TRUE(single);
                    ASSERT_EQ(read(*single, w, allBands, one), CE_None) << CPLGetLastErrorMsg();
                    CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", setting.config);
                    const char* options[] = {*setting.option ? setting.option : nullptr, nullptr};
                    Dataset threaded(
                        GDALDataset::Open(store.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, options));
                    CPLSetThreadLocalConfigOption("GDAL_NUM_THREADS", nullptr);
                    ASSERT_TRUE(threaded);
                    ASSERT_EQ(read(*threaded, w, allBands, several), CE_None) << CPLGetLastErrorMsg();
                    EXPECT_TRUE(one == several);
                }
            }
        }
    }
}

// NUM_THREADS is an open option of the driver (GDAL warns about options a
// driver does not declare); a value that is no number is a warning naming it.
TEST_F(GdalDriver, NumThreadsIsAnOpenOptionAndABadValueIsAWarning) {
    const std::string store = MakeStore("dem", RasterShape{}, {"--tile", "32"});
    const struct {
        const char* option;
        const char* warning;  // empty: none
    } cases[] = {{"NUM_THREADS=4", ""}, {"NUM_THREADS=ALL_CPUS", ""}, {"NUM_THREADS=many", "NUM_THREADS=many"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        CPLErrorReset();
        const char* options[] = {c.option, nullptr};
        Dataset ds(GDALDataset::Open(store.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, options));
        ASSERT_TRUE(ds);
        if (*c.warning == '\0') {
            EXPECT_EQ(CPLGetLastErrorType(), CE_None) << CPLGetLastErrorMsg();
        } else {
            EXPECT_EQ(CPLGetLastErrorType(), CE_Warning);
            EXPECT_NE(std::string(CPLGetLastErrorMsg()).find(c.warning), std::string::npos) << CPLGetLastErrorMsg();
        }
        std::vector<float> all(100 * 80);
        EXPECT_EQ(
            ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, 100, 80, all.data(), 100, 80, GDT_Float32, 0, 0, nullptr),
            CE_None);
    }
}

// Stores inside GDAL's virtual file systems open read-only through them and
// read as the file itself does; a store cannot be written there, and says why.
TEST_F(GdalDriver, StoresOpenInsideGdalsVirtualFileSystems) {
    RasterShape shape;
    shape.nodata = -9999.0;
    const std::string store = MakeStore("dem", shape, {"--tile", "32", "--name", "dem"});
    ASSERT_EQ(RunTool({"encode", dir / "dem.tif", dir / "two.wts", "--name", "a", "--tile", "32", "-q"}).exitCode, 0);
    ASSERT_EQ(RunTool({"encode", dir / "dem.tif", dir / "two.wts", "--name", "b", "--tile", "64", "-q"}).exitCode, 0);
    const std::string zip = dir / "stores.zip";
    WriteZip(zip, {{"dem.wts", store}, {"sub/two.wts", dir / "two.wts"}});
    std::string bytes;
    {
        std::ifstream in(store, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const std::string memory = "/vsimem/wavetile-test/dem.wts";
    VSILFILE* copy = VSIFileFromMemBuffer(memory.c_str(), reinterpret_cast<GByte*>(bytes.data()),
                                          static_cast<vsi_l_offset>(bytes.size()), FALSE);
    ASSERT_NE(copy, nullptr);
    VSIFCloseL(copy);

    std::vector<float> expected(100 * 80), got(100 * 80);
    Dataset plain = OpenStore(store);
    ASSERT_TRUE(plain);
    ASSERT_EQ(
        plain->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, 100, 80, expected.data(), 100, 80, GDT_Float32, 0, 0, nullptr),
        CE_None);
    const std::string cases[] = {memory, "/vsizip/" + zip + "/dem.wts", "WAVETILE:/vsizip/" + zip + "/sub/two.wts:a"};
    for (const std::string& name : cases) {
        SCOPED_TRACE(name);
        CPLErrorReset();
        Dataset ds = OpenStore(name);
        ASSERT_TRUE(ds) << CPLGetLastErrorMsg();
        EXPECT_STREQ(ds->GetDriver()->GetDescription(), "WAVETILE");
        EXPECT_STREQ(ds->GetMetadataItem("TILES"), "12");
        ASSERT_EQ(
            ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, 100, 80, got.data(), 100, 80, GDT_Float32, 0, 0, nullptr),
            CE_None)
            << CPLGetLastErrorMsg();
        EXPECT_TRUE(got == expected);
    }
    Dataset listing = OpenStore("/vsizip/" + zip + "/sub/two.wts");
    ASSERT_TRUE(listing);
    EXPECT_STREQ(listing->GetMetadataItem("SUBDATASET_2_NAME", "SUBDATASETS"),
                 ("WAVETILE:/vsizip/" + zip + "/sub/two.wts:b").c_str());

    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("WAVETILE");
    CPLErrorReset();
    Dataset written(driver->CreateCopy("/vsimem/wavetile-test/out.wts", plain.get(), FALSE, nullptr, nullptr, nullptr));
    EXPECT_FALSE(written);
    EXPECT_NE(std::string(CPLGetLastErrorMsg()).find("cannot write a store inside GDAL's virtual file systems"),
              std::string::npos)
        << CPLGetLastErrorMsg();
    VSIUnlink(memory.c_str());
}

// The read-ahead decodes on its own threads: the first tile's decoding waits
// until another thread decodes a second tile, which one thread alone never
// would. Every tile comes back, in any order it is asked for, and a failed
// decoding is rethrown to the reader that takes the tile.
TEST(TileReadAhead, DecodesOnSeveralThreadsAndGivesEveryTile) {
    // Guards decoders and secondStarted, which the decoding threads share.
    std::mutex m;
    std::condition_variable cv;
    std::set<std::thread::id> decoders;
    bool secondStarted = false;
    auto decode = [&](int row, int column) {
        {
            std::unique_lock<std::mutex> lock(m);
            decoders.insert(std::this_thread::get_id());
            if (row == 0 && column == 0) {
                // The wait gives up the lock, so another thread can enter and set the flag. The
                // limit of 30 seconds turns a read-ahead with a single thread into a failed check,
                // not a test that hangs.
                cv.wait_for(lock, std::chrono::seconds(30), [&] { return secondStarted; });
            } else {
                secondStarted = true;
                cv.notify_all();
            }
        }
        // Thrown on the decoding thread after the lock is released. The read-ahead has to carry it
        // over to the caller of Take.
        if (row == 2 && column == 1) throw std::runtime_error("tile 2 1 is damaged");
        // Each tile is one byte that tells which tile it is: row 1, column 2 gives 12.
        return std::make_shared<const std::vector<std::uint8_t>>(1, static_cast<std::uint8_t>(row * 10 + column));
    };
    {
        // Declared in its own block, so it is gone before decoders is read without the lock below.
        gdal::TileReadAhead ahead(3, 0, 3, 0, 2, 4, decode);
        EXPECT_EQ((*ahead.Take(0, 0))[0], 0);
        // Tile (0, 0) is returned only after its wait, so by now another tile must have started
        // decoding.
        EXPECT_TRUE(secondStarted);
        // Not in row order, and it leaves out tiles (1, 1) and (2, 1), which are asked for last.
        for (const auto& [row, column] : std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {0, 2}, {3, 0}, {3, 2}}) {
            EXPECT_EQ((*ahead.Take(row, column))[0], row * 10 + column);
        }
        // The error comes out only where the damaged tile is taken; the tiles taken before it were
        // not affected, and (1, 1) can still be had after it.
        EXPECT_THROW(ahead.Take(2, 1), std::runtime_error);
        EXPECT_EQ((*ahead.Take(1, 1))[0], 11);  // skipped before, decoded when asked
    }
    // The set holds distinct thread ids, so two or more mean that the decoding was really shared
    // out.
    EXPECT_GE(decoders.size(), 2u);
}

}  // namespace
}  // namespace wavetile::testing
