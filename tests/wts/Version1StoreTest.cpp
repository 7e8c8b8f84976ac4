// Stores of format version 1 (tests/data/stores_v1, packed by the tool that
// wrote that version; make.sh there says how) still read: their layers and
// the values the tool of that version decoded, read-only. Their tiles are
// checked by the checks version 1 had, and by the record kinds of their layers.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "WtsFixtures.hpp"
#include "support/TempDir.hpp"
#include "wts/Error.hpp"
#include "wts/LayerReader.hpp"
#include "wts/LayerWriter.hpp"
#include "wts/RasterSource.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::testing {
namespace {

using wavetile::testing::TempDir;
namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(WAVETILE_SOURCE_DIR) / "tests/data/stores_v1";

// Binary mode makes equal strings mean equal files, byte for byte. A file that cannot be opened
// gives an empty string and no error.
std::string Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the single layer of one store must read back as. `name` serves three times: as the stem of
// the .wts file, as that of the .tif with its decoded values, and as the layer's name.
// `paletteEntries` counts colours, not bytes.
struct Fixture {
    const char* name;
    wts::LayerKind kind;
    int tileSize;
    bool lossy;
    std::optional<double> nodata;
    wts::AlphaSource alpha;
    std::size_t paletteEntries;
};

// Every layer is 72 x 40 nodes, which neither tile size divides: tiles of 32 give 3 columns and 2
// rows, tiles of 16 give 5 columns and 3 rows, so the stores hold cut tiles at the right and lower
// edges too.
const Fixture kFixtureStores[] = {
    {"attribute", wts::LayerKind::Attribute, 32, true, -9999.0, wts::AlphaSource::None, 0},
    {"gray", wts::LayerKind::Gray, 16, true, std::nullopt, wts::AlphaSource::None, 0},
    {"rgba", wts::LayerKind::Rgba, 32, true, std::nullopt, wts::AlphaSource::Band, 0},
    {"semantic", wts::LayerKind::Semantic, 16, false, std::nullopt, wts::AlphaSource::None, 256},
};

// The values `wavetile decode` of version 1 wrote, in the layer's raw node
// layout (bands interleaved).
std::vector<std::uint8_t> Reference(const wts::LayerInfo& layer, const std::string& tif) {
    wts::DatasetPtr ds = wts::OpenRaster(tif);
    const int bands = ds->GetRasterCount();
    const int bpn = wts::BytesPerNode(layer.kind);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(layer.width) * static_cast<std::size_t>(layer.height) *
                                  static_cast<std::size_t>(bpn));
    const GDALDataType type = layer.kind == wts::LayerKind::Attribute ? GDT_Float32 : GDT_Byte;
    const int typeBytes = GDALGetDataTypeSizeBytes(type);
    for (int b = 0; b < bands; ++b) {
        EXPECT_EQ(
            ds->GetRasterBand(b + 1)->RasterIO(GF_Read, 0, 0, layer.width, layer.height, out.data() + b * typeBytes,
                                               layer.width, layer.height, type, bpn, bpn * layer.width, nullptr),
            CE_None);
    }
    return out;
}

TEST(WtsVersion1, StoresReadAsTheyDidAndOnlyRead) {
    TempDir dir;
    for (const Fixture& f : kFixtureStores) {
        SCOPED_TRACE(f.name);
        const std::string path = dir / (std::string(f.name) + ".wts");
        fs::copy_file(kFixtures / (std::string(f.name) + ".wts"), path);
        const std::string before = Bytes(path);

        wts::TileStore store = wts::TileStore::Open(path, false);
        EXPECT_EQ(store.version(), 1);
        const std::vector<wts::LayerInfo> layers = store.Layers();
        ASSERT_EQ(layers.size(), 1u);
        const wts::LayerInfo& l = layers[0];
        EXPECT_EQ(l.name, f.name);
        EXPECT_EQ(l.kind, f.kind);
        EXPECT_EQ(l.width, 72);
        EXPECT_EQ(l.height, 40);
        EXPECT_EQ(l.tileSize, f.tileSize);
        EXPECT_EQ(l.lossy, f.lossy);
        EXPECT_EQ(l.nodata, f.nodata);
        EXPECT_EQ(l.alpha, f.alpha);
        EXPECT_EQ(l.palette.size(), 4 * f.paletteEntries);
        EXPECT_EQ(l.geoTransform, (std::array<double, 6>{400000.0, 5.0, 0.0, 5500000.0, 0.0, -5.0}));
        EXPECT_NE(l.crsWkt.find("32633"), std::string::npos);
        EXPECT_TRUE(l.bands.empty());
        EXPECT_TRUE(l.overviewFactors.empty());
        EXPECT_EQ(store.Stats(l).tiles, static_cast<std::int64_t>(l.TileRows()) * l.TileColumns());

        const std::vector<std::uint8_t> expected = Reference(l, (kFixtures / (std::string(f.name) + ".tif")).string());
        std::vector<std::uint8_t> nodes(expected.size());
        wts::DecodeWindow(store, l, wts::Window::Of(l), 2, nodes.data());
        l.ToOutputValues(nodes.data(), static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.height));
        EXPECT_TRUE(nodes == expected);
        store.Close();

        // Read-only: a writer is refused and the file stays as it was.
        try {
            wts::WriteTransaction(path, {"more"}, wts::WriteOptions{});
            ADD_FAILURE() << "opened for writing";
        } catch (const wts::Error& e) {
            EXPECT_EQ(e.what(), path +
                                    ": a store of format version 1 can be read, not written (decode its layers "
                                    "and encode them into a new store)");
        }
        EXPECT_TRUE(Bytes(path) == before);
    }
}

TEST(WtsVersion1, TilesAreCheckedByTheChecksOfTheirVersion) {
    TempDir dir;
    // The swap below goes through column 99 so that no two tiles share a place at any step: 2
    // moves to 99, 3 to 2, then 99 to 3.
    const struct {
        const char* name;
        const char* sql;
        // Makes the stored checks fit the edited row, so that the edit gets past them and is
        // caught by comparing the record's own kind with the kind column.
        bool recomputeChecks;
        // The end of the expected message; empty means that the edited store must still decode.
        std::string reason;
    } cases[] = {
        {"RecordEdited", "UPDATE wavetile_tiles SET record = zeroblob(40) WHERE tile_row = 1 AND tile_column = 2",
         false, "damaged record (checksum mismatch)"},
        {"RecordsSwapped",
         "UPDATE wavetile_tiles SET tile_column = 99 WHERE tile_row = 1 AND tile_column = 2; "
         "UPDATE wavetile_tiles SET tile_column = 2 WHERE tile_row = 1 AND tile_column = 3; "
         "UPDATE wavetile_tiles SET tile_column = 3 WHERE tile_row = 1 AND tile_column = 99",
         false, ""},  // version 1 checks records alone: they decode in each other's place
        {"KindColumnEdited", "UPDATE wavetile_tiles SET kind = 4 WHERE tile_row = 1 AND tile_column = 2", true,
         "damaged record (its kind is 3, the store says 4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir / (std::string(c.name) + ".wts");
        fs::copy_file(kFixtures / "semantic.wts", path);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, c.sql, nullptr, nullptr, nullptr), SQLITE_OK);
        if (c.recomputeChecks) {
            EXPECT_TRUE(wts::RecomputeChecks(db));
        }
        sqlite3_close(db);
        // Opening the store and listing its layers stand outside the try block: an edited tile
        // must not stop either, and shows only when it is decoded.
        wts::TileStore store = wts::TileStore::Open(path, false);
        const wts::LayerInfo l = store.Layers().at(0);
        std::vector<std::uint8_t> nodes(static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.height));
        if (c.reason.empty()) {
            EXPECT_NO_THROW(wts::DecodeWindow(store, l, wts::Window::Of(l), 1, nodes.data()));
            continue;
        }
        try {
            wts::DecodeWindow(store, l, wts::Window::Of(l), 1, nodes.data());
            ADD_FAILURE() << "decoded";
        } catch (const wts::Error& e) {
            EXPECT_EQ(e.kind(), wts::ErrorKind::BadData);
            EXPECT_EQ(e.what(), path + ": layer 'semantic' tile (row 1, column 2): " + c.reason);
        }
    }
}

}  // namespace
}  // namespace wavetile::testing
