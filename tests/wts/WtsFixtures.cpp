#include "WtsFixtures.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <cstring>

#include "wts/ErrorMeasures.hpp"
#include "wts/TileCoder.hpp"
#include "wts/TileStore.hpp"

namespace wavetile::testing {

wts::DatasetPtr MemoryRaster(int width, int height, int bands, GDALDataType type, const std::vector<double>& values,
                             std::optional<double> nodata) {
    wts::InitGdal();
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    wts::DatasetPtr ds(mem->Create("", width, height, bands, type, nullptr));
    EXPECT_TRUE(ds);
    const std::size_t nodes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    EXPECT_EQ(values.size(), nodes * static_cast<std::size_t>(bands));
    for (int b = 1; b <= bands; ++b) {
        GDALRasterBand* band = ds->GetRasterBand(b);
        if (nodata) band->SetNoDataValue(*nodata);
        // RasterIO takes a non-const buffer for both directions, but a write only reads from it.
        // Band b starts after the b - 1 bands before it: in a 3 x 2 raster, band 2 starts at value
        // 6.
        auto* first = const_cast<double*>(values.data() + static_cast<std::size_t>(b - 1) * nodes);
        // Spacings of 0 mean closely packed values. GDAL converts the doubles to the band's type,
        // so for byte bands they are rounded and clamped to 0 .. 255.
        EXPECT_EQ(band->RasterIO(GF_Write, 0, 0, width, height, first, width, height, GDT_Float64, 0, 0, nullptr),
                  CE_None);
    }
    return ds;
}

wts::LayerInfo TestLayer(const std::string& name, wts::LayerKind kind, int width, int height, int tileSize) {
    wts::LayerInfo l;
    l.name = name;
    l.width = width;
    l.height = height;
    l.tileSize = tileSize;
    l.kind = kind;
    l.lossy = kind == wts::LayerKind::Attribute;
    l.source = "test";
    return l;
}

std::vector<std::uint8_t> LayerNodes(const wts::LayerInfo& l) {
    const auto bpn = static_cast<std::size_t>(wts::BytesPerNode(l.kind));
    std::vector<std::uint8_t> nodes(static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.height) * bpn);
    for (int y = 0; y < l.height; ++y) {
        for (int x = 0; x < l.width; ++x) {
            std::uint8_t* n =
                &nodes[(static_cast<std::size_t>(y) * static_cast<std::size_t>(l.width) + static_cast<std::size_t>(x)) *
                       bpn];
            const double wave = std::sin(x * 0.21) * std::cos(y * 0.17);
            if (l.kind == wts::LayerKind::Attribute) {
                const float v = static_cast<float>(300.0 + 40.0 * wave + 0.5 * x - 0.25 * y);
                std::memcpy(n, &v, 4);
            } else {
                for (std::size_t c = 0; c < bpn; ++c) {
                    n[c] = static_cast<std::uint8_t>(128 + 100 * wave + static_cast<double>((x + 3 * y + 50 * c) % 17));
                }
            }
        }
    }
    return nodes;
}

void WriteStore(const std::string& path, std::vector<wts::LayerInfo>& layers, const TileFilter& damaged) {
    wts::TileStore store = wts::TileStore::Open(path, true);
    store.Begin();
    for (wts::LayerInfo& l : layers) {
        l.id = store.InsertLayer(l);
        const std::vector<std::uint8_t> nodes = LayerNodes(l);
        const auto bpn = static_cast<std::size_t>(wts::BytesPerNode(l.kind));
        wts::TileCoder coder(l);
        std::vector<std::uint8_t> tile;
        for (int row = 0; row < l.TileRows(); ++row) {
            for (int col = 0; col < l.TileColumns(); ++col) {
                const int w = l.TileWidth(col), h = l.TileHeight(row);
                tile.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * bpn);
                for (int y = 0; y < h; ++y) {
                    const std::size_t from =
                        static_cast<std::size_t>(row * l.tileSize + y) * static_cast<std::size_t>(l.width) +
                        static_cast<std::size_t>(col * l.tileSize);
                    std::memcpy(&tile[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) * bpn],
                                &nodes[from * bpn], static_cast<std::size_t>(w) * bpn);
                }
                wts::TileErrors error;
                store.InsertTile(l.id, coder.Pack(tile.data(), w, h, row, col, error));
            }
        }
    }
    store.Commit();
    // The layers as a reader gets them (their row checks), and the damage.
    for (wts::LayerInfo& l : layers) l.rowCheck = store.FindLayer(l.name)->rowCheck;
    store.Close();
    if (!damaged) return;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "UPDATE wavetile_tiles SET crc32 = (crc32 | 1) - (crc32 & 1) WHERE layer_id = ?1 AND "
                                 "tile_row = ?2 AND tile_column = ?3",
                                 -1, &st, nullptr),
              SQLITE_OK);
    for (const wts::LayerInfo& l : layers) {
        for (int row = 0; row < l.TileRows(); ++row) {
            for (int col = 0; col < l.TileColumns(); ++col) {
                if (!damaged(l, row, col)) continue;
                sqlite3_bind_int64(st, 1, l.id);
                sqlite3_bind_int(st, 2, row);
                sqlite3_bind_int(st, 3, col);
                EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
                sqlite3_reset(st);
            }
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
}

std::vector<std::uint8_t> DecodeTileByTile(const std::string& path, const wts::LayerInfo& l) {
    wts::TileStore store = wts::TileStore::Open(path, false);
    wts::TileCoder coder(l);
    const auto bpn = static_cast<std::size_t>(wts::BytesPerNode(l.kind));
    std::vector<std::uint8_t> nodes(static_cast<std::size_t>(l.width) * static_cast<std::size_t>(l.height) * bpn);
    std::vector<std::uint8_t> tile;
    for (int row = 0; row < l.TileRows(); ++row) {
        for (int col = 0; col < l.TileColumns(); ++col) {
            const std::optional<wts::StoredTile> t = store.ReadTile(l, row, col);
            EXPECT_TRUE(t) << "tile " << row << " " << col;
            if (!t) continue;
            const int w = l.TileWidth(col), h = l.TileHeight(row);
            coder.Unpack(*t, w, h, tile);
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    const std::size_t node =
                        static_cast<std::size_t>(row * l.tileSize + y) * static_cast<std::size_t>(l.width) +
                        static_cast<std::size_t>(col * l.tileSize + x);
                    std::memcpy(&nodes[node * bpn],
                                &tile[(static_cast<std::size_t>(y) * static_cast<std::size_t>(w) +
                                       static_cast<std::size_t>(x)) *
                                      bpn],
                                bpn);
                }
            }
        }
    }
    return nodes;
}

}  // namespace wavetile::testing
