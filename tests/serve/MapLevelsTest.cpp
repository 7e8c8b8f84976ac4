// The map's levels: a layer's overview levels join the levels map tiles are
// drawn from, the one for a zoom is the coarsest whose nodes are not larger
// than a map pixel, and a layer with levels can be seen further zoomed out.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "MapLayers.hpp"
#include "MapTiles.hpp"
#include "wts/LayerWriter.hpp"
#include "wts/RasterSource.hpp"

namespace wavetile::testing {
namespace {

// A store of one 6000 x 900 Float32 layer in tiles of 256, with the overview levels `levels` asks for.
std::string StoreWithLevels(const std::string& name, const std::string& levels) {
    wts::InitGdal();
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("wavetile-map-levels-" + std::to_string(::getpid()) + "-" + name + ".wts"))
                                 .string();
    std::filesystem::remove(path);
    GDALDriver* mem = GetGDALDriverManager()->GetDriverByName("MEM");
    wts::DatasetPtr ds(mem->Create("", 6000, 900, 1, GDT_Float32, nullptr));
    std::vector<float> row(6000);
    for (int y = 0; y < 900; ++y) {
        for (int x = 0; x < 6000; ++x) row[static_cast<std::size_t>(x)] = static_cast<float>(std::sin(x * 0.01) * y);
        EXPECT_EQ(
            ds->GetRasterBand(1)->RasterIO(GF_Write, 0, y, 6000, 1, row.data(), 6000, 1, GDT_Float32, 0, 0, nullptr),
            CE_None);
    }
    const wts::RasterSource source(*ds, name + ".tif");
    wts::LayerChoice choice;
    choice.name = name;
    std::vector<wts::LayerPlan> plans = source.Plan(choice);
    wts::PlanOverviews(plans, levels);
    wts::WriteOptions options;
    options.threads = 4;
    wts::WriteLayers(source, path, plans, options, {});
    return path;
}

TEST(MapLevels, OverviewLevelsAreDrawnFromAtTheZoomsTheyFit) {
    const std::string withLevels = StoreWithLevels("levels", "auto"), without = StoreWithLevels("flat", "none");
    const cli::MapCatalog catalog({withLevels, without}, {});
    const cli::MapLayer& m = catalog.stores()[0].layers->at(0);
    const cli::MapLayer& flat = catalog.stores()[1].layers->at(0);
    std::vector<int> factors, widths;
    for (const cli::SourceLevel& l : m.levels) {
        factors.push_back(l.factor);
        widths.push_back(l.info.width);
        EXPECT_EQ(l.info.level, static_cast<int>(factors.size()) - 1);
    }
    EXPECT_EQ(factors, (std::vector<int>{1, 2, 4, 8, 16, 32}));  // 6000 / 32 = 188 fits a tile of 256
    EXPECT_EQ(widths, (std::vector<int>{6000, 3000, 1500, 750, 375, 188}));
    const struct {
        double nodesPerPixel;
        int factor;
    } zooms[] = {{0.25, 1}, {1, 1}, {1.9, 1}, {2, 2}, {5, 4}, {31.9, 16}, {1000, 32}};
    for (const auto& z : zooms) EXPECT_EQ(cli::ChooseLevel(m, z.nodesPerPixel).factor, z.factor) << z.nodesPerPixel;
    EXPECT_EQ(cli::ChooseLevel(flat, 1000).factor, 1);
    // Its coarsest level fits one window: the map zooms out to the whole layer, which it
    // cannot without levels (6000 nodes would be decoded for a map tile).
    EXPECT_EQ(m.minZoom, 0);
    EXPECT_GT(flat.minZoom, 0);
    // The tile errors come from level 0: from a deeper zoom on, which a map
    // tile just there gets and one a zoom out is refused with a word why.
    EXPECT_GT(m.overlayMinZoom, m.minZoom);
    EXPECT_EQ(flat.overlayMinZoom, flat.minZoom);
    wts::TileStore store = wts::TileStore::Open(withLevels, false);
    EXPECT_FALSE(cli::DrawTile(store, m, cli::TileStyle::Errors, {m.overlayMinZoom, 0, 0}).empty());
    try {
        cli::CheckTile(m, cli::TileStyle::Errors, {m.overlayMinZoom - 1, 0, 0});
        ADD_FAILURE() << "an error tile a zoom out is drawn";
    } catch (const cli::RequestError& e) {
        EXPECT_EQ(e.status(), 404);
        EXPECT_NE(std::string(e.what()).find("zoom in"), std::string::npos) << e.what();
    }
    EXPECT_NO_THROW(cli::CheckTile(m, cli::TileStyle::Values, {m.overlayMinZoom - 1, 0, 0}));
    store.Close();
    std::filesystem::remove(withLevels);
    std::filesystem::remove(without);
}

}  // namespace
}  // namespace wavetile::testing
