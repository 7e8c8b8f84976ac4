// The GDAL driver in process, loaded from the build tree through
// GDAL_DRIVER_PATH: blocks read from 8 threads at once equal the blocks one
// thread reads (run under ThreadSanitizer in the tsan preset), and a damaged
// tile is a CPLError naming it while the other tiles still read.
#include <cpl_error.h>
#include <gdal_priv.h>

#include <array>
#include <filesystem>
#include <functional>
#include <thread>

#include "CliTestSupport.hpp"

namespace wavetile::testing {
namespace {

constexpr int kThreads = 8;

class GdalDriver : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The plug-in of this build, before GDAL registers its drivers.
        CPLSetConfigOption("GDAL_DRIVER_PATH", WAVETILE_GDAL_PLUGIN_DIR);
        CPLSetConfigOption("GDAL_PAM_ENABLED", "NO");
        GDALAllRegister();
    }
    void SetUp() override {
        ASSERT_NE(GDALGetDriverByName("WAVETILE"), nullptr)
            << "the plug-in did not load from " << WAVETILE_GDAL_PLUGIN_DIR;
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
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return store;
    }

    TempDir dir;
};

struct DatasetCloser {
    void operator()(GDALDataset* d) const { GDALClose(d); }
};
using Dataset = std::unique_ptr<GDALDataset, DatasetCloser>;

Dataset OpenStore(const std::string& name) {
    return Dataset(GDALDataset::Open(name.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
}

// Every block of every band, indexed band-major then row-major. The blocks
// are read in the order given by `order` (a rotation of the block list), so
// that threads started together decode different tiles at the same time.
using Blocks = std::vector<std::vector<std::uint8_t>>;
Blocks ReadBlocks(GDALDataset& ds, std::size_t start, bool& ok) {
    GDALRasterBand* first = ds.GetRasterBand(1);
    int bw = 0, bh = 0;
    first->GetBlockSize(&bw, &bh);
    const int cols = (ds.GetRasterXSize() + bw - 1) / bw, rows = (ds.GetRasterYSize() + bh - 1) / bh;
    const std::size_t perBand = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
    const std::size_t count = perBand * static_cast<std::size_t>(ds.GetRasterCount());
    const std::size_t bytes = static_cast<std::size_t>(bw) * static_cast<std::size_t>(bh) *
                              static_cast<std::size_t>(GDALGetDataTypeSizeBytes(first->GetRasterDataType()));
    Blocks out(count, std::vector<std::uint8_t>(bytes));
    ok = true;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t i = (k + start) % count;
        const int band = static_cast<int>(i / perBand) + 1;
        const int x = static_cast<int>(i % perBand) % cols, y = static_cast<int>(i % perBand) / cols;
        ok = ds.GetRasterBand(band)->ReadBlock(x, y, out[i].data()) == CE_None && ok;
    }
    return out;
}

TEST_F(GdalDriver, EightThreadsReadTheBlocksOneThreadReads) {
    RasterShape rgba;
    rgba.width = 300;
    rgba.height = 260;
    rgba.bands = 4;
    rgba.type = GDT_Byte;
    RasterShape dem;
    dem.width = 290;
    dem.height = 230;
    dem.nodata = -9999.0;
    const std::vector<std::string> stores = {
        MakeStore("rgba", rgba, {"--tile", "64", "--rel-err", "0.02"}),
        MakeStore("dem", dem, {"--tile", "48", "--rel-err", "0.001"}),
    };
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
            std::vector<std::jthread> pool;
            for (int t = 0; t < kThreads; ++t) {
                const auto k = static_cast<std::size_t>(t);
                pool.emplace_back([&, t, k] {
                    Dataset mine = OpenStore(store);
                    bool good = false;
                    if (mine) own[k] = ReadBlocks(*mine, static_cast<std::size_t>(t) * 5, good);
                    ownOk[k] = mine && good;
                    shared[k] = ReadBlocks(*common, static_cast<std::size_t>(t) * 3, good);
                    sharedOk[k] = good;
                });
            }
        }
        for (std::size_t t = 0; t < kThreads; ++t) {
            EXPECT_TRUE(ownOk[t]) << "thread " << t;
            EXPECT_TRUE(sharedOk[t]) << "thread " << t;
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
        {"Missing", [](const std::string& store) { ExecSql(store, "DELETE FROM wavetile_tiles WHERE tile_row = 1 AND tile_column = 2"); },
         "missing from the store"},
        {"PayloadScrambled",
         with([](auto& r) {
             for (std::size_t i = 22; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(r[i] * 31 + i);
         }, true),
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
        {"endless", "DROP TABLE wavetile_tiles; DROP TABLE wavetile_layers; CREATE VIEW wavetile_layers AS WITH "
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
    ExecSql(store, "UPDATE wavetile_layers SET geotransform = '0 0 0 0 0 0'", true);
    Dataset ds = OpenStore(store);
    ASSERT_TRUE(ds);
    std::array<double, 6> g{};
    EXPECT_NE(ds->GetGeoTransform(g.data()), CE_None);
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
    ASSERT_EQ(RunTool({"encode", dir / "other.tif", store, "--name", "dem", "--tile", "32", "--overwrite", "-q"}).exitCode,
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
    // Opening for update is refused clearly, and so is a layer the store lacks.
    CPLErrorReset();
    EXPECT_EQ(GDALDataset::Open(store.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE), nullptr);
    EXPECT_NE(std::string(CPLGetLastErrorMsg()).find("open read-only"), std::string::npos) << CPLGetLastErrorMsg();
    CPLErrorReset();
    EXPECT_FALSE(OpenStore("WAVETILE:" + store + ":nope"));
    EXPECT_EQ(std::string(CPLGetLastErrorMsg()), store + ": no layer 'nope'");
}

}  // namespace
}  // namespace wavetile::testing
