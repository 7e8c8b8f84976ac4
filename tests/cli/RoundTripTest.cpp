// Rasters through encode and decode: loss-less exact to the bit, lossy within
// what the codec promises measured here against the source (and what the
// tool reports is that measure), georeferencing, CRS and no-data carried
// through, windows equal to crops, records independent of the thread count.
#include <algorithm>
#include <cmath>

#include "CliTestSupport.hpp"

namespace wavetile::testing {
namespace {

struct Case {
    const char* name;
    RasterShape shape;
    const char* layerType;
};

RasterShape Shape(GDALDataType type, int bands, std::optional<double> nodata, bool palette = false) {
    RasterShape s;
    s.type = type;
    s.bands = bands;
    s.nodata = nodata;
    s.nodataEveryBand = bands == 3;  // RGB: pixels of no-data in all three bands, the layer's alpha
    s.palette = palette;
    return s;
}

const Case kCases[] = {
    {"Float32NoData", Shape(GDT_Float32, 1, -9999.0), "attribute"},
    {"Float32NaNNoData", Shape(GDT_Float32, 1, std::nan("")), "attribute"},
    {"Int16NoData", Shape(GDT_Int16, 1, -32768.0), "attribute"},
    {"Float64NoNoData", Shape(GDT_Float64, 1, std::nullopt), "attribute"},
    {"GrayByte", Shape(GDT_Byte, 1, std::nullopt), "gray"},
    {"RgbByteNoData", Shape(GDT_Byte, 3, 0.0), "rgba"},
    {"RgbaByte", Shape(GDT_Byte, 4, std::nullopt), "rgba"},
    {"PaletteClasses", Shape(GDT_Byte, 1, std::nullopt, true), "semantic"},
};

bool SameNoData(const std::optional<double>& a, const std::optional<double>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || (std::isnan(*a) && std::isnan(*b)) || *a == *b;
}

// Two rasters without a CRS have the same (none); one with and one without differ.
bool SameCrs(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a.empty() == b.empty();
    OGRSpatialReference sa, sb;
    return sa.importFromWkt(a.c_str()) == OGRERR_NONE && sb.importFromWkt(b.c_str()) == OGRERR_NONE && sa.IsSame(&sb);
}

void ExpectSameGeoreferencing(const Raster& a, const Raster& b) {
    EXPECT_TRUE(b.hasGeo);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(a.geo[static_cast<std::size_t>(k)], b.geo[static_cast<std::size_t>(k)]);
    EXPECT_TRUE(SameCrs(a.wkt, b.wkt));
    EXPECT_TRUE(SameNoData(a.nodata, b.nodata));
}

void ExpectExact(const Raster& a, const Raster& b, int bands) {
    ASSERT_EQ(a.width, b.width);
    ASSERT_EQ(a.height, b.height);
    for (int band = 0; band < bands; ++band) {
        const auto k = static_cast<std::size_t>(band);
        EXPECT_EQ(a.valid[k], b.valid[k]) << "band " << band + 1;
        // Layers hold 32-bit floats: a 64-bit source comes back as its nearest float.
        const bool viaFloat = a.types[k] == GDT_Float64;
        std::size_t differ = 0;
        for (std::size_t i = 0; i < a.values[k].size(); ++i) {
            const double want = viaFloat ? static_cast<double>(static_cast<float>(a.values[k][i])) : a.values[k][i];
            if (a.valid[k][i] && want != b.values[k][i]) ++differ;
        }
        EXPECT_EQ(differ, 0u) << "band " << band + 1;
    }
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RoundTrip : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(RoundTrip, CarriesValuesGeoreferencingAndNoData) {
    const auto& [c, lossy] = GetParam();
    TempDir dir;
    const std::string in = dir / "in.tif", store = dir / "s.wts", out = dir / "out.tif";
    WriteRaster(in, c.shape);
    const double target = 0.01;
    std::vector<std::string> args{"encode", in, store, "--tile", "32", "--json", "--name", "L"};
    if (lossy) {
        args.insert(args.end(), {"--mode", "lossy", "--rel-err", "0.01"});
    } else {
        args.insert(args.end(), {"--mode", "lossless"});
        // The values of a Float64 raster are not all floats: loss-less mode takes them as floats only when told.
        if (c.shape.type == GDT_Float64) args.push_back("--accept-float32");
    }
    const ToolRun enc = RunTool(args);
    ASSERT_EQ(enc.exitCode, 0) << enc.err;
    EXPECT_NE(enc.out.find(std::string("\"layer_type\":\"") + c.layerType + "\""), std::string::npos) << enc.out;
    // 100 x 80 in tiles of 32, edge tiles included: 12, and the overview levels 50 x 40 (4) and 25 x 20 (1).
    EXPECT_EQ(JsonInt(enc.out, "tiles"), 17);

    const ToolRun dec = RunTool({"decode", store, out});
    ASSERT_EQ(dec.exitCode, 0) << dec.err;
    const Raster a = ReadRaster(in), b = ReadRaster(out);
    ExpectSameGeoreferencing(a, b);
    for (GDALDataType t : b.types) EXPECT_EQ(GDALGetDataTypeName(t), GDALGetDataTypeName(c.shape.type));
    if (c.shape.palette) {
        GDALDataset* ds = GDALDataset::Open(out.c_str(), GDAL_OF_RASTER);
        ASSERT_NE(ds, nullptr);
        const GDALColorTable* ct = ds->GetRasterBand(1)->GetColorTable();
        ASSERT_NE(ct, nullptr);
        EXPECT_EQ(ct->GetColorEntry(3)->c1, 120);
        GDALClose(ds);
    }
    const int bands = std::min(a.bands, b.bands);
    EXPECT_EQ(bands, c.shape.bands);
    if (!lossy) {
        ExpectExact(a, b, bands);
        return;
    }
    // Lossy: every tile within what the codec promises (1.05 x the request),
    // no-data nodes where they were, measured here from the source and the
    // decoded floats; the errors the tool stores and reports are that
    // measure. An integer source type gets the floats rounded and clamped to
    // its range.
    const std::string floats = dir / "floats.tif";
    ASSERT_EQ(RunTool({"decode", store, floats, "--ot", "Float32"}).exitCode, 0);
    const Raster f = ReadRaster(floats);
    if (c.shape.type == GDT_Int16) {
        for (std::size_t i = 0; i < f.values[0].size(); ++i) {
            ASSERT_EQ(b.values[0][i], std::clamp(std::round(f.values[0][i]), -32768.0, 32767.0)) << i;
        }
    }
    const bool luma = c.shape.bands >= 3;
    long long over = 0;
    double worst = 0;
    for (int ty = 0; ty < 3; ++ty) {
        for (int tx = 0; tx < 4; ++tx) {
            SCOPED_TRACE("tile " + std::to_string(ty) + "," + std::to_string(tx));
            const WindowError e =
                MeasureWindow(a, f, luma, tx * 32, ty * 32, std::min(32, 100 - tx * 32), std::min(32, 80 - ty * 32));
            EXPECT_LE(e.meanRel, 1.05 * target);
            EXPECT_EQ(e.noDataMoved, 0);
            const double stored =
                std::stod(QueryText(store, "SELECT rel_err FROM wavetile_tiles WHERE tile_row = " + std::to_string(ty) +
                                               " AND tile_column = " + std::to_string(tx)));
            EXPECT_NEAR(e.meanRel, stored, 1e-6 * std::max(1.0, stored));
            over += e.meanRel > 1.05 * target || e.noDataMoved != 0;
            worst = std::max(worst, e.meanRel);
        }
    }
    EXPECT_EQ(JsonInt(enc.out, "tiles_over_target"), over);
    EXPECT_NEAR(JsonNumber(enc.out, "worst_tile_rel_err"), worst, 1e-6 * std::max(1.0, worst));
    // The layer's RMSE and PSNR are those of the same measure (RGB layers
    // without no-data pixels, whose raw colours the decoded raster replaces).
    const WindowError layer = MeasureWindow(a, f, luma, 0, 0, 100, 80);
    if (!luma) {
        EXPECT_NEAR(JsonNumber(enc.out, "rmse"), layer.Rmse(), 1e-6 * std::max(1.0, layer.Rmse()));
    }
    if (c.shape.type == GDT_Byte && !luma && layer.Rmse() == 0) {
        EXPECT_NE(enc.out.find("\"psnr\":\"inf\""), std::string::npos) << enc.out;  // exact
    } else if (c.shape.type == GDT_Byte && !luma) {
        EXPECT_NEAR(JsonNumber(enc.out, "psnr"), 10 * std::log10(255.0 * 255.0 / (layer.Rmse() * layer.Rmse())), 1e-6);
    }
    if (c.shape.palette) {
        EXPECT_NEAR(JsonNumber(enc.out, "changed_classes"), static_cast<double>(layer.changed) / layer.count, 1e-9);
    }
}

INSTANTIATE_TEST_SUITE_P(Rasters, RoundTrip, ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Lossy" : "Lossless");
                         });

TEST(RoundTrip, ByteBandsWithoutColoursBecomeOneGrayLayerOfThem) {
    TempDir dir;
    const std::string in = dir / "two.tif", store = dir / "s.wts", out = dir / "out.tif";
    WriteRaster(in, Shape(GDT_Byte, 2, std::nullopt));
    ASSERT_EQ(RunTool({"encode", in, store, "--mode", "lossless", "--tile", "64"}).exitCode, 0);
    EXPECT_EQ(QueryText(store, "SELECT name || ':' || layer_type FROM wavetile_layers ORDER BY name"), "two:gray");
    ASSERT_EQ(RunTool({"decode", store, out}).exitCode, 0);
    const Raster a = ReadRaster(in), b = ReadRaster(out);
    ASSERT_EQ(b.values.size(), 2u);
    EXPECT_EQ(b.values, a.values);
}

TEST(RoundTrip, OutputFormatAndTypeFollowTheExtensionAndOptions) {
    TempDir dir;
    const std::string gray = dir / "gray.tif", dem = dir / "dem.tif", store = dir / "s.wts";
    WriteRaster(gray, Shape(GDT_Byte, 1, std::nullopt));
    WriteRaster(dem, Shape(GDT_Int16, 1, -32768.0));
    ASSERT_EQ(RunTool({"encode", gray, store, "--mode", "lossless", "--tile", "32"}).exitCode, 0);
    ASSERT_EQ(RunTool({"encode", dem, store, "--mode", "lossless", "--tile", "32"}).exitCode, 0);
    struct Case {
        std::vector<std::string> args;
        const char* file;
        const char* driver;
        GDALDataType type;
        const std::string* source;
    } cases[] = {
        {{"--layer", "gray"}, "g.png", "PNG", GDT_Byte, &gray},  // a CreateCopy-only driver
        {{"--layer", "gray", "--of", "GTiff"}, "g.img", "GTiff", GDT_Byte, &gray},
        {{"--layer", "dem"}, "d.tif", "GTiff", GDT_Int16, &dem},  // the source's type
        {{"--layer", "dem", "--ot", "Float32", "--co", "COMPRESS=DEFLATE"}, "d32.tif", "GTiff", GDT_Float32, &dem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args{"decode", store, dir / c.file};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = RunTool(args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        GDALDataset* ds = GDALDataset::Open((dir / c.file).c_str(), GDAL_OF_RASTER);
        ASSERT_NE(ds, nullptr);
        EXPECT_STREQ(ds->GetDriver()->GetDescription(), c.driver);
        GDALClose(ds);
        const Raster a = ReadRaster(*c.source), b = ReadRaster(dir / c.file);
        EXPECT_EQ(b.types[0], c.type);
        ExpectExact(a, b, 1);
    }
}

struct WindowCase {
    int x, y, w, h;
};

void PrintTo(const WindowCase& w, std::ostream* os) { *os << w.x << " " << w.y << " " << w.w << " " << w.h; }

class WindowDecode : public ::testing::TestWithParam<WindowCase> {};

TEST_P(WindowDecode, EqualsTheSameCropOfAFullDecode) {
    const WindowCase wc = GetParam();
    TempDir dir;
    const std::string in = dir / "in.tif", store = dir / "s.wts", full = dir / "full.tif", part = dir / "part.tif";
    WriteRaster(in, Shape(GDT_Float32, 1, -9999.0));
    ASSERT_EQ(RunTool({"encode", in, store, "--tile", "32", "--rel-err", "0.001"}).exitCode, 0);
    ASSERT_EQ(RunTool({"decode", store, full}).exitCode, 0);
    const ToolRun r = RunTool({"decode", store, part, "--window", std::to_string(wc.x), std::to_string(wc.y),
                               std::to_string(wc.w), std::to_string(wc.h), "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const int tilesNeeded = ((wc.x + wc.w - 1) / 32 - wc.x / 32 + 1) * ((wc.y + wc.h - 1) / 32 - wc.y / 32 + 1);
    EXPECT_EQ(JsonInt(r.out, "tiles"), tilesNeeded);
    const Raster crop = ReadRaster(full, wc.x, wc.y, wc.w, wc.h), b = ReadRaster(part);
    ASSERT_EQ(b.width, wc.w);
    ASSERT_EQ(b.height, wc.h);
    EXPECT_EQ(b.values[0], crop.values[0]);
    EXPECT_EQ(b.valid[0], crop.valid[0]);
    EXPECT_EQ(b.geo[0], crop.geo[0] + wc.x * crop.geo[1]);
    EXPECT_EQ(b.geo[3], crop.geo[3] + wc.y * crop.geo[5]);
    EXPECT_TRUE(SameNoData(b.nodata, crop.nodata));
}

INSTANTIATE_TEST_SUITE_P(Windows, WindowDecode,
                         ::testing::Values(WindowCase{0, 0, 100, 80}, WindowCase{0, 0, 1, 1}, WindowCase{31, 31, 2, 2},
                                           WindowCase{96, 64, 4, 16}, WindowCase{40, 10, 50, 60}));

// A window of a rotated grid keeps all six terms: its origin moves along both
// axes of the grid, the rotation terms stay.
TEST(WindowDecode, KeepsTheRotationOfTheGrid) {
    TempDir dir;
    const std::string in = dir / "in.tif", store = dir / "s.wts", part = dir / "part.tif";
    RasterShape shape = Shape(GDT_Float32, 1, -9999.0);
    shape.geo = {400000.0, 4.0, 1.5, 5500000.0, -0.75, -4.0};
    WriteRaster(in, shape);
    ASSERT_EQ(RunTool({"encode", in, store, "--tile", "32", "--mode", "lossless"}).exitCode, 0);
    ASSERT_EQ(RunTool({"decode", store, part, "--window", "40", "10", "50", "60"}).exitCode, 0);
    const Raster b = ReadRaster(part);
    const auto& g = shape.geo;
    const std::array<double, 6> want{g[0] + 40 * g[1] + 10 * g[2], g[1], g[2],
                                     g[3] + 40 * g[4] + 10 * g[5], g[4], g[5]};
    ASSERT_TRUE(b.hasGeo);
    for (std::size_t k = 0; k < 6; ++k) EXPECT_DOUBLE_EQ(b.geo[k], want[k]) << "term " << k;
}

TEST(Determinism, OneAndFourThreadsGiveIdenticalRecords) {
    TempDir dir;
    const std::string in = dir / "in.tif";
    RasterShape s = Shape(GDT_Float32, 1, -9999.0);
    s.width = 300;
    s.height = 260;
    WriteRaster(in, s);
    for (const char* mode : {"lossless", "lossy"}) {
        const std::string one = dir / (std::string(mode) + "1.wts"), four = dir / (std::string(mode) + "4.wts");
        ASSERT_EQ(
            RunTool({"encode", in, one, "--tile", "32", "--mode", mode, "--threads", "1", "--name", "x"}).exitCode, 0);
        ASSERT_EQ(
            RunTool({"encode", in, four, "--tile", "32", "--mode", mode, "--threads", "4", "--name", "x"}).exitCode, 0);
        const Records a = ReadRecords(one), b = ReadRecords(four);
        EXPECT_EQ(a.size(), 90u);  // 10 x 9 tiles
        EXPECT_TRUE(a == b) << mode;
    }
}

// Class layers keep their class numbers: without a mode or a lossy setting
// they are packed loss-less; any of those asks for a lossy layer (whose
// tiles the codec may still keep loss-less where that is smaller).
TEST(ClassLayers, DefaultToLossLessUnlessLossyIsAskedFor) {
    TempDir dir;
    const std::string in = dir / "classes.tif";
    RasterShape shape;
    shape.width = 96;
    shape.height = 64;
    shape.type = GDT_Byte;
    shape.palette = true;
    WriteRaster(in, shape);
    const std::string store = dir / "s.wts";
    const std::pair<const char*, std::vector<std::string>> asks[] = {
        {"plain", {}},
        {"mode", {"--mode", "lossy"}},
        {"relerr", {"--rel-err", "0.05"}},
        {"bound", {"--max-abs-err", "2"}},
        {"strict", {"--strict"}},
    };
    for (const auto& [name, options] : asks) {
        std::vector<std::string> args{"encode", in, store, "--tile", "64", "--name", name, "-q"};
        args.insert(args.end(), options.begin(), options.end());
        ASSERT_EQ(RunTool(args).exitCode, 0) << name;
        const std::string mode = std::string(name) == "plain" ? "lossless" : "lossy";
        EXPECT_EQ(QueryText(store, "SELECT json_extract(settings, '$.mode') FROM wavetile_layers WHERE name = '" +
                                       std::string(name) + "'"),
                  mode)
            << name;
    }
    int lossless = 0;
    for (const auto& [key, rec] : ReadRecords(store)) {
        ASSERT_GT(rec.size(), 13u);
        if (std::get<0>(key) != "plain") continue;
        EXPECT_TRUE(rec[13] == 3 || rec[13] == 4);
        ++lossless;
    }
    EXPECT_EQ(lossless, 2);
    const std::string out = dir / "plain.tif";
    ASSERT_EQ(RunTool({"decode", store, out, "--layer", "plain"}).exitCode, 0);
    const Raster a = ReadRaster(in), b = ReadRaster(out);
    EXPECT_EQ(a.values, b.values);
}

// The real rasters beside the project come back exactly loss-less (their
// lossy round trips are in ErrorControlTest).
TEST(SharedRasters, RoundTripExactlyLossLess) {
    const std::string data = SharedData();
    if (data.empty()) GTEST_SKIP() << "no ../shared/data";
    TempDir dir;
    int seen = 0;
    for (const auto& e : std::filesystem::directory_iterator(data)) {
        const std::string ext = e.path().extension().string();
        if (ext != ".tif" && ext != ".png") continue;
        ++seen;
        SCOPED_TRACE(e.path().filename().string());
        const std::string in = e.path().string();
        const std::string store = dir / (e.path().stem().string() + ".wts");
        const std::string out = dir / (e.path().stem().string() + ".tif");
        const ToolRun enc = RunTool({"encode", in, store, "--mode", "lossless", "--tile", "128", "--name", "exact"});
        ASSERT_EQ(enc.exitCode, 0) << enc.err;
        ASSERT_EQ(RunTool({"decode", store, out, "--layer", "exact"}).exitCode, 0);
        const Raster a = ReadRaster(in), b = ReadRaster(out);
        ExpectExact(a, b, std::min(a.bands, b.bands));
        if (a.hasGeo) ExpectSameGeoreferencing(a, b);
    }
    EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace wavetile::testing
