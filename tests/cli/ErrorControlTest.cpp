// Lossy encodes keep what they promise, measured here from the source and
// the decoded raster: every tile within 1.05 x the request over its valid
// nodes, every valid node within --max-abs-err, --strict within the request
// itself (re-packing at a tighter target before loss-less), no lossy layer
// larger than its loss-less store; and the summaries' RMSE and PSNR are
// those of the rasters.
#include <cmath>
#include <filesystem>

#include "CliTestSupport.hpp"

namespace wavetile::testing {
namespace {

namespace fs = std::filesystem;

// Encodes `in` into `store` as layer `name` with `options`, decodes it into
// `out` and returns the encode's JSON summary. Full resolution only: the
// summary's counts of tiles are compared with the tiles measured here.
std::string EncodeAndDecode(const std::string& in, const std::string& store, const std::string& name,
                            const std::string& out, std::vector<std::string> options) {
    std::vector<std::string> args{"encode", in, store, "--name", name, "--json", "--overviews", "none"};
    args.insert(args.end(), options.begin(), options.end());
    const ToolRun enc = RunTool(args);
    EXPECT_EQ(enc.exitCode, 0) << enc.err;
    const ToolRun dec = RunTool({"decode", store, out, "--layer", name});
    EXPECT_EQ(dec.exitCode, 0) << dec.err;
    return enc.out;
}

// The error of every tile of a decoded raster, measured here.
std::vector<WindowError> TileErrors(const Raster& ref, const Raster& got, int tile) {
    std::vector<WindowError> out;
    // Float rasters are attribute layers, measured on their first band.
    const bool floats = !ref.types.empty() && (ref.types[0] == GDT_Float32 || ref.types[0] == GDT_Float64);
    const bool luma = ref.bands >= 3 && !floats;
    for (int y = 0; y < ref.height; y += tile) {
        for (int x = 0; x < ref.width; x += tile) {
            out.push_back(
                MeasureWindow(ref, got, luma, x, y, std::min(tile, ref.width - x), std::min(tile, ref.height - y)));
        }
    }
    return out;
}

// Smooth heights with no-data nodes, and an 8-bit image, of w x h nodes.
RasterShape Heights(int w, int h) {
    RasterShape s;
    s.width = w;
    s.height = h;
    s.nodata = -9999.0;
    return s;
}

RasterShape Image(int w, int h, int bands = 1) {
    RasterShape s;
    s.width = w;
    s.height = h;
    s.type = GDT_Byte;
    s.bands = bands;
    return s;
}

std::string StoredSettings(const std::string& store, const std::string& layer) {
    return QueryText(store, "SELECT settings FROM wavetile_layers WHERE name = '" + layer + "'");
}

std::string TileQuery(const std::string& store, const std::string& layer, const std::string& what) {
    return QueryText(store, "SELECT " + what +
                                " FROM wavetile_tiles t JOIN wavetile_layers l ON l.id = t.layer_id "
                                "WHERE l.name = '" +
                                layer + "'");
}

// Grids of heights with no-data nodes and of values near zero (temperatures
// around 0 degrees), with edge tiles: every tile within 1.05 x the request,
// down to 1e-5, and the no-data nodes where they were.
TEST(ErrorControl, GeneratedGridsMeetEveryRequest) {
    TempDir dir;
    const RasterShape dem = Heights(200, 170);
    struct Grid {
        const char* name;
        RasterShape shape;
        double offset;  // subtracted from every valid value
    } grids[] = {{"dem", dem, 0.0}, {"celsius", dem, 252.0}};
    for (const Grid& g : grids) {
        const std::string in = dir / (std::string(g.name) + ".tif");
        WriteRaster(in, g.shape);
        if (g.offset != 0) {
            // Values near zero: the heights moved down to about -40 .. 40.
            GDALDataset* ds = GDALDataset::Open(in.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE);
            ASSERT_NE(ds, nullptr);
            std::vector<double> v(static_cast<std::size_t>(g.shape.width) * g.shape.height);
            GDALRasterBand* band = ds->GetRasterBand(1);
            ASSERT_EQ(band->RasterIO(GF_Read, 0, 0, g.shape.width, g.shape.height, v.data(), g.shape.width,
                                     g.shape.height, GDT_Float64, 0, 0, nullptr),
                      CE_None);
            for (double& x : v) {
                if (x != *g.shape.nodata) x -= g.offset;
            }
            ASSERT_EQ(band->RasterIO(GF_Write, 0, 0, g.shape.width, g.shape.height, v.data(), g.shape.width,
                                     g.shape.height, GDT_Float64, 0, 0, nullptr),
                      CE_None);
            GDALClose(ds);
        }
        const Raster a = ReadRaster(in);
        for (const char* target : {"1e-2", "1e-3", "1e-4", "1e-5"}) {
            SCOPED_TRACE(std::string(g.name) + " at " + target);
            const std::string store = dir / "s.wts", out = dir / "out.tif";
            fs::remove(store);
            const std::string json = EncodeAndDecode(in, store, "g", out, {"--tile", "64", "--rel-err", target});
            const Raster b = ReadRaster(out);
            const std::vector<WindowError> tiles = TileErrors(a, b, 64);
            for (std::size_t t = 0; t < tiles.size(); ++t) {
                EXPECT_LE(tiles[t].meanRel, 1.05 * std::stod(target)) << "tile " << t;
                EXPECT_EQ(tiles[t].noDataMoved, 0) << "tile " << t;
            }
            EXPECT_EQ(JsonInt(json, "tiles_over_target"), 0);
        }
    }
}

// With --max-abs-err no valid node is off by more than the bound, with and
// without a relative request; the layer's settings keep the bound and the
// summaries and info show it.
TEST(ErrorControl, MaxAbsErrBoundsEveryValidNode) {
    TempDir dir;
    const std::string in = dir / "dem.tif", store = dir / "s.wts";
    WriteRaster(in, Heights(150, 110));
    const Raster a = ReadRaster(in);
    struct Case {
        const char* name;
        std::vector<std::string> options;
        double bound;
        bool lossy;  // bounds this fine may be kept exactly, where the loss-less record is smaller
    } cases[] = {{"alone", {"--rel-err", "0", "--max-abs-err", "0.05"}, 0.05, true},
                 {"both", {"--rel-err", "0.01", "--max-abs-err", "0.2"}, 0.2, true},
                 {"fine", {"--rel-err", "0", "--max-abs-err", "0.001"}, 0.001, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> options{"--tile", "64"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        const std::string out = dir / (std::string(c.name) + ".tif");
        const std::string json = EncodeAndDecode(in, store, c.name, out, options);
        const Raster b = ReadRaster(out);
        const WindowError e = MeasureWindow(a, b, false, 0, 0, a.width, a.height);
        EXPECT_LE(e.maxAbs, c.bound);
        EXPECT_EQ(e.noDataMoved, 0);
        if (c.lossy) {
            EXPECT_GT(e.changed, 0) << "lossy, not loss-less";
        }
        EXPECT_LE(JsonNumber(json, "max_abs_err"), c.bound);
        EXPECT_EQ(JsonNumber(json, "max_abs_err_bound"), c.bound);
        EXPECT_EQ(JsonInt(json, "tiles_over_target"), 0);
        EXPECT_NE(StoredSettings(store, c.name).find("\"max_abs_err\":" + std::string(c.options.back())),
                  std::string::npos)
            << StoredSettings(store, c.name);
    }
    const ToolRun info = RunTool({"info", store});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    EXPECT_NE(info.out.find("lossy, max-abs-err 0.05\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("lossy, rel-err 0.01, max-abs-err 0.2\n"), std::string::npos) << info.out;
    const ToolRun infoJson = RunTool({"info", store, "--json"});
    EXPECT_NE(infoJson.out.find("\"max_abs_err_bound\":0.001"), std::string::npos) << infoJson.out;
}

// --strict keeps every tile within the request itself: the tiles of a plain
// run that exceed it are re-packed, lossy at a tighter target where that is
// enough, and nothing else changes.
TEST(ErrorControl, StrictRepacksTilesOverTheRequestTighterBeforeLossLess) {
    TempDir dir;
    const std::string in = dir / "dem.tif", store = dir / "s.wts";
    WriteRaster(in, Heights(256, 192));
    const Raster a = ReadRaster(in);
    const double target = 0.003;
    const std::string loose =
        EncodeAndDecode(in, store, "loose", dir / "loose.tif", {"--tile", "32", "--rel-err", "0.003"});
    const std::string strict =
        EncodeAndDecode(in, store, "strict", dir / "strict.tif", {"--tile", "32", "--rel-err", "0.003", "--strict"});
    const std::vector<WindowError> before = TileErrors(a, ReadRaster(dir / "loose.tif"), 32);
    const std::vector<WindowError> after = TileErrors(a, ReadRaster(dir / "strict.tif"), 32);
    long long over = 0;
    double worst = 0;
    for (std::size_t t = 0; t < after.size(); ++t) {
        over += before[t].meanRel > target || before[t].noDataMoved != 0;
        EXPECT_LE(after[t].meanRel, target) << "tile " << t;
        EXPECT_EQ(after[t].noDataMoved, 0) << "tile " << t;
        worst = std::max(worst, after[t].meanRel);
    }
    EXPECT_EQ(JsonInt(strict, "tiles_repacked"), over);
    EXPECT_EQ(JsonInt(strict, "tiles_over_target"), 0);  // none stays beyond the request
    EXPECT_EQ(JsonInt(loose, "tiles_repacked"), 0);
    // The re-packing is cheap: on these smooth heights a tighter lossy target
    // is enough for some tiles, and those stay compressed.
    ASSERT_GT(over, 0) << "the fixture needs tiles just over the request";
    EXPECT_LT(JsonInt(strict, "tiles_repacked_lossless"), over);
    EXPECT_NE(TileQuery(store, "strict", "sum(repacked = 1 AND kind = 2)"), "0");
    EXPECT_EQ(TileQuery(store, "strict", "sum(repacked = 1 AND kind = 2 AND rel_err > 0.003)"), "0");
    // The worst tile's error, reported whether or not any tile was over.
    EXPECT_GT(worst, 0);
    EXPECT_NEAR(JsonNumber(strict, "worst_tile_rel_err"), worst, 1e-6 * worst);
}

// A bound below one grey level can only be kept exactly: --strict re-packs
// every tile it cannot keep, so the layer comes back as it went in.
TEST(ErrorControl, StrictKeepsABoundBelowOneGreyLevel) {
    TempDir dir;
    const std::string in = dir / "gray.tif", store = dir / "s.wts", out = dir / "out.tif";
    WriteRaster(in, Image(100, 80));
    const std::string json = EncodeAndDecode(in, store, "g", out, {"--tile", "32", "--max-abs-err", "0.5", "--strict"});
    const Raster a = ReadRaster(in), b = ReadRaster(out);
    EXPECT_EQ(a.values[0], b.values[0]);
    EXPECT_EQ(TileQuery(store, "g", "max(max_abs_err)"), "0.0");
    EXPECT_EQ(JsonInt(json, "tiles_over_target"), 0);
    EXPECT_GT(JsonInt(json, "tiles_repacked"), 0);
}

// The RMSE and PSNR that compare prints are those of the two rasters.
TEST(ErrorControl, CompareReportsTheRmseAndPsnrOfTheRasters) {
    TempDir dir;
    const std::string in = dir / "gray.tif", store = dir / "s.wts", out = dir / "out.tif";
    WriteRaster(in, Image(100, 80));
    EncodeAndDecode(in, store, "g", out, {"--tile", "32", "--rel-err", "0.02"});
    const Raster a = ReadRaster(in), b = ReadRaster(out);
    double squares = 0;
    for (std::size_t i = 0; i < a.values[0].size(); ++i) squares += std::pow(b.values[0][i] - a.values[0][i], 2);
    const double rmse = std::sqrt(squares / static_cast<double>(a.values[0].size()));
    ASSERT_GT(rmse, 0);
    const ToolRun cmp = RunTool({"compare", in, out, "--json"});
    ASSERT_EQ(cmp.exitCode, 0) << cmp.err;
    EXPECT_NEAR(JsonNumber(cmp.out, "rmse"), rmse, 1e-7 * rmse);  // nine digits
    EXPECT_NEAR(JsonNumber(cmp.out, "psnr"), 20 * std::log10(255.0 / rmse), 1e-6);
    const ToolRun text = RunTool({"compare", in, out});
    char line[64];
    std::snprintf(line, sizeof line, "PSNR                 %.2f dB", 20 * std::log10(255.0 / rmse));
    EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
}

// The ratio that encode and info report is that of the full resolution, the
// source bytes per stored byte of level 0 (counted here from the store's
// rows); the overview levels' bytes and share are reported apart.
TEST(ErrorControl, TheRatioIsThatOfTheFullResolution) {
    TempDir dir;
    const std::string in = dir / "dem.tif", store = dir / "s.wts";
    WriteRaster(in, Heights(300, 200));
    const ToolRun enc = RunTool({"encode", in, store, "--name", "h", "--tile", "64", "--json"});
    ASSERT_EQ(enc.exitCode, 0) << enc.err;
    const long long level0 = std::stoll(TileQuery(store, "h", "sum(length(record)) FILTER (WHERE level = 0)"));
    const long long all = std::stoll(TileQuery(store, "h", "sum(length(record))"));
    ASSERT_GT(all, level0);
    const ToolRun info = RunTool({"info", store, "--json"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    for (const std::string& json : {enc.out, info.out}) {
        const double ratio = 300.0 * 200 * 4 / static_cast<double>(level0);
        EXPECT_NEAR(JsonNumber(json, "ratio"), ratio, 1e-8 * ratio) << json;  // nine digits
        EXPECT_EQ(JsonInt(json, "overview_bytes"), all - level0) << json;
        EXPECT_NEAR(JsonNumber(json, "overview_share"), static_cast<double>(all - level0) / static_cast<double>(all),
                    1e-8);
    }
    char ratio[96];
    std::snprintf(ratio, sizeof ratio, "ratio %.2f at full resolution; overview levels ",
                  300.0 * 200 * 4 / static_cast<double>(level0));
    EXPECT_NE(RunTool({"encode", in, store, "--name", "h", "--tile", "64", "--overwrite"}).out.find(ratio),
              std::string::npos);
    EXPECT_NE(RunTool({"info", store}).out.find(ratio), std::string::npos);
}

// Writes `bands` byte bands of `width` x `height` noise (band b shifted by
// `shift[b]`) with `driver` (GTiff or JPEG) through a copy of a MEM raster.
void WriteBytes(const std::string& path, const char* driver, int width, int height, std::vector<int> shift) {
    GDALAllRegister();
    const int bands = static_cast<int>(shift.size());
    GDALDataset* mem =
        GetGDALDriverManager()->GetDriverByName("MEM")->Create("", width, height, bands, GDT_Byte, nullptr);
    ASSERT_NE(mem, nullptr);
    std::vector<std::uint8_t> v(static_cast<std::size_t>(width) * height);
    for (int b = 0; b < bands; ++b) {
        std::uint32_t state = 12345u + static_cast<std::uint32_t>(b);
        for (std::size_t i = 0; i < v.size(); ++i) {
            state = state * 1664525u + 1013904223u;
            v[i] = static_cast<std::uint8_t>(std::min(250, static_cast<int>(state >> 25) + 60 + shift[b]));
        }
        ASSERT_EQ(mem->GetRasterBand(b + 1)->RasterIO(GF_Write, 0, 0, width, height, v.data(), width, height, GDT_Byte,
                                                      0, 0, nullptr),
                  CE_None);
    }
    GDALDataset* out = GetGDALDriverManager()->GetDriverByName(driver)->CreateCopy(path.c_str(), mem, FALSE, nullptr,
                                                                                   nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    GDALClose(out);
    GDALClose(mem);
}

// compare gives the figures of each band beside those of all bands, and its
// picture measures the full-resolution values: a JPEG (which GDAL decodes at
// a reduced scale for reduced reads) against a GeoTIFF of its own values
// shows no error.
TEST(ErrorControl, CompareMeasuresEachBandAndDrawsFullResolutionErrors) {
    TempDir dir;
    const std::string a = dir / "a.tif", b = dir / "b.tif";
    WriteBytes(a, "GTiff", 60, 40, {0, 0, 0});
    WriteBytes(b, "GTiff", 60, 40, {0, 3, 0});
    const ToolRun cmp = RunTool({"compare", a, b, "--json"});
    ASSERT_EQ(cmp.exitCode, 0) << cmp.err;
    EXPECT_EQ(JsonNumber(cmp.out, "max_abs_err"), 3);
    const std::size_t perBand = cmp.out.find("\"band_errors\":[");
    ASSERT_NE(perBand, std::string::npos) << cmp.out;
    const double want[] = {0, 3, 0};
    for (int band = 1; band <= 3; ++band) {
        SCOPED_TRACE(band);
        const std::size_t at = cmp.out.find("{\"band\":" + std::to_string(band) + ",", perBand);
        ASSERT_NE(at, std::string::npos) << cmp.out;
        EXPECT_EQ(JsonNumber(cmp.out.substr(at), "max_abs_err"), want[band - 1]);
        EXPECT_EQ(JsonInt(cmp.out.substr(at), "nodes"), 60 * 40);
    }
    const ToolRun text = RunTool({"compare", a, b});
    EXPECT_NE(text.out.find("  band 2: mean relative "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(", max absolute 3, "), std::string::npos) << text.out;

    const std::string jpeg = dir / "c.jpg", copy = dir / "c.tif", png = dir / "c.png";
    WriteBytes(jpeg, "JPEG", 2400, 64, {0, 0, 0});
    GDALDataset* source = static_cast<GDALDataset*>(GDALOpen(jpeg.c_str(), GA_ReadOnly));
    ASSERT_NE(source, nullptr);
    GDALDataset* tif = GetGDALDriverManager()->GetDriverByName("GTiff")->CreateCopy(copy.c_str(), source, FALSE,
                                                                                    nullptr, nullptr, nullptr);
    ASSERT_NE(tif, nullptr);
    GDALClose(tif);
    GDALClose(source);
    const ToolRun same = RunTool({"compare", jpeg, copy, "--png", png, "--json"});
    ASSERT_EQ(same.exitCode, 0) << same.err;
    EXPECT_EQ(JsonNumber(same.out, "max_abs_err"), 0) << same.out;
    EXPECT_EQ(JsonNumber(same.out, "heat_scale"), 0) << same.out;
    const Raster picture = ReadRaster(png);
    EXPECT_EQ(picture.width, 3 * 800 + 2 * 8);  // blocks of 3 x 3 nodes
    EXPECT_EQ(picture.height, 22);
}

// RGB rasters whose alpha came from a shared no-data value: the decoded
// raster holds the no-data value in all three bands at those pixels and
// declares it on every band.
TEST(ErrorControl, DecodeWritesNoDataIntoEveryBand) {
    TempDir dir;
    RasterShape shape = Image(100, 80, 3);
    shape.nodata = 7.0;
    shape.nodataEveryBand = true;
    const std::string in = dir / "rgb.tif", store = dir / "s.wts";
    WriteRaster(in, shape);
    const Raster a = ReadRaster(in);
    for (const char* mode : {"lossless", "lossy"}) {
        SCOPED_TRACE(mode);
        const std::string out = dir / (std::string(mode) + ".tif");
        EncodeAndDecode(in, store, mode, out, {"--tile", "32", "--mode", mode});
        GDALDataset* ds = GDALDataset::Open(out.c_str(), GDAL_OF_RASTER);
        ASSERT_NE(ds, nullptr);
        ASSERT_EQ(ds->GetRasterCount(), 3);
        for (int band = 1; band <= 3; ++band) {
            int has = 0;
            EXPECT_EQ(ds->GetRasterBand(band)->GetNoDataValue(&has), 7.0) << "band " << band;
            EXPECT_TRUE(has) << "band " << band;
        }
        GDALClose(ds);
        const Raster b = ReadRaster(out);
        long noData = 0;
        for (std::size_t i = 0; i < a.values[0].size(); ++i) {
            if (a.values[0][i] != 7.0 || a.values[1][i] != 7.0 || a.values[2][i] != 7.0) continue;
            ++noData;
            for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(b.values[k][i], 7.0) << "band " << k + 1 << " node " << i;
        }
        EXPECT_GT(noData, 50);
    }
}

// The rasters beside the project at 1e-2 .. 1e-5: every tile within 1.05 x
// the request, attribute markers where they were, never larger than the
// loss-less store, RGB photos without any tile re-packed by the store;
// float grids with a bound in their own units within it at every node.
TEST(ErrorControl, SharedRastersMeetEveryRequest) {
    const std::string data = SharedData();
    if (data.empty()) GTEST_SKIP() << "no ../shared/data";
    TempDir dir;
    int seen = 0;
    for (const auto& entry : fs::directory_iterator(data)) {
        const std::string ext = entry.path().extension().string();
        if (ext != ".tif" && ext != ".png") continue;
        ++seen;
        const std::string name = entry.path().filename().string();
        const std::string in = entry.path().string(), store = dir / (entry.path().stem().string() + ".wts");
        const std::string lossless = EncodeAndDecode(in, store, "exact", dir / "exact.tif", {"--mode", "lossless"});
        const Raster a = ReadRaster(in);
        const std::string layerType = lossless.substr(lossless.find("\"layer_type\":\"") + 14, 4);
        for (const char* target : {"1e-2", "1e-3", "1e-4", "1e-5"}) {
            SCOPED_TRACE(name + " at " + target);
            const std::string layer = std::string("lossy") + target, out = dir / (layer + ".tif");
            const std::string json = EncodeAndDecode(in, store, layer, out, {"--rel-err", target});
            const std::vector<WindowError> tiles = TileErrors(a, ReadRaster(out), 256);
            for (std::size_t t = 0; t < tiles.size(); ++t) {
                EXPECT_LE(tiles[t].meanRel, 1.05 * std::stod(target)) << "tile " << t;
                // The codec restores attribute markers; the no-data byte of
                // an image is data to it (--strict keeps it in place).
                if (layerType == "attr") {
                    EXPECT_EQ(tiles[t].noDataMoved, 0) << "tile " << t;
                }
            }
            EXPECT_LE(JsonInt(json, "stored_bytes"), JsonInt(lossless, "stored_bytes"));
            if (layerType == "rgba") {
                // The codec keeps the promise on the decoded colours itself:
                // the store re-packs nothing, and at 1e-2 an RGB photo stays
                // lossy (the aerial photo, mostly transparent, is smaller
                // loss-less).
                EXPECT_EQ(JsonInt(json, "tiles_repacked"), 0);
                if (a.values.size() == 3 && std::string(target) == "1e-2") {
                    EXPECT_NE(TileQuery(store, layer, "sum(kind = 2)"), "0");
                }
            }
        }
        if (layerType != "attr") continue;
        for (const char* bound : {"0.5", "0.05"}) {
            SCOPED_TRACE(name + " within " + bound);
            const std::string layer = std::string("bound") + bound, out = dir / (layer + ".tif");
            const std::string json = EncodeAndDecode(in, store, layer, out, {"--rel-err", "0", "--max-abs-err", bound});
            const WindowError e = MeasureWindow(a, ReadRaster(out), false, 0, 0, a.width, a.height);
            EXPECT_LE(e.maxAbs, std::stod(bound));
            EXPECT_EQ(e.noDataMoved, 0);
            EXPECT_LE(JsonInt(json, "stored_bytes"), JsonInt(lossless, "stored_bytes"));
        }
    }
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace wavetile::testing
