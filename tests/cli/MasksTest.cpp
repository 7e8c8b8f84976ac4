// A raster's own mask (a per-dataset mask band inside the file or beside it
// as .msk) marks no-data nodes: they come back as no-data, and a layer
// without a no-data value gets one its nodes do not use.
#include <algorithm>
#include <cmath>

#include "CliTestSupport.hpp"

namespace wavetile::testing {
namespace {

constexpr int kWidth = 100, kHeight = 80;

// Masks a 50 x 50 block (2,500 nodes) of every band of `path` through a
// per-dataset mask: inside the file, or in a .msk file beside it.
void AddMask(const std::string& path, bool besideTheFile) {
    CPLSetConfigOption("GDAL_TIFF_INTERNAL_MASK", besideTheFile ? "NO" : "YES");
    GDALDataset* ds = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE);
    ASSERT_NE(ds, nullptr);
    ASSERT_EQ(ds->CreateMaskBand(GMF_PER_DATASET), CE_None);
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(kWidth) * kHeight, 255);
    for (int y = 10; y < 60; ++y) {
        for (int x = 20; x < 70; ++x) mask[static_cast<std::size_t>(y) * kWidth + x] = 0;
    }
    ASSERT_EQ(ds->GetRasterBand(1)->GetMaskBand()->RasterIO(GF_Write, 0, 0, kWidth, kHeight, mask.data(), kWidth,
                                                            kHeight, GDT_Byte, 0, 0, nullptr),
              CE_None);
    GDALClose(ds);
    CPLSetConfigOption("GDAL_TIFF_INTERNAL_MASK", nullptr);
}

long Invalid(const std::vector<std::uint8_t>& valid) {
    return static_cast<long>(std::count(valid.begin(), valid.end(), std::uint8_t{0}));
}

TEST(Masks, MaskedNodesComeBackAsNoData) {
    const struct {
        const char* name;
        GDALDataType type;
        int bands;
        std::optional<double> nodata;  // the source's own
        bool besideTheFile;
        std::optional<double> chosen;  // the no-data value the layer gets (NaN: NaN)
    } cases[] = {
        {"Int16 without no-data", GDT_Int16, 1, std::nullopt, false, -32768.0},
        {"Float32 with a .msk", GDT_Float32, 1, std::nullopt, true, std::nan("")},
        {"Int16 with its no-data value", GDT_Int16, 1, -999.0, false, -999.0},
        {"gray bytes", GDT_Byte, 1, std::nullopt, true, 0.0},
        {"two UInt16 bands", GDT_UInt16, 2, std::nullopt, false, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string tif = dir / "masked.tif", store = dir / "masked.wts", back = dir / "back.tif";
        RasterShape shape;
        shape.width = kWidth;
        shape.height = kHeight;
        shape.bands = c.bands;
        shape.type = c.type;
        shape.nodata = c.nodata;
        WriteRaster(tif, shape);
        AddMask(tif, c.besideTheFile);
        const Raster source = ReadRaster(tif);
        ASSERT_GE(Invalid(source.valid[0]), 2500);
        const ToolRun enc = RunTool({"encode", tif, store, "--mode", "lossless", "-q"});
        ASSERT_EQ(enc.exitCode, 0) << enc.err;
        ASSERT_EQ(RunTool({"decode", store, back, "-q"}).exitCode, 0);
        const Raster got = ReadRaster(back);
        ASSERT_TRUE(got.nodata);
        if (std::isnan(*c.chosen)) {
            EXPECT_TRUE(std::isnan(*got.nodata));
        } else {
            EXPECT_EQ(*got.nodata, *c.chosen);
        }
        ASSERT_EQ(got.bands, c.bands);
        for (int b = 0; b < c.bands; ++b) {
            const auto i = static_cast<std::size_t>(b);
            // No-data: the nodes the mask masks (GDAL's mask of the source)
            // and those holding the source's no-data value; the others keep their values.
            std::vector<std::uint8_t> valid = source.valid[i];
            for (std::size_t n = 0; n < valid.size(); ++n) {
                if (c.nodata && source.values[i][n] == *c.nodata) valid[n] = 0;
            }
            EXPECT_EQ(Invalid(got.valid[i]), Invalid(valid)) << "band " << b + 1;
            EXPECT_TRUE(got.valid[i] == valid) << "band " << b + 1;
            for (std::size_t n = 0; n < valid.size(); ++n) {
                if (valid[n]) {
                    ASSERT_EQ(got.values[i][n], source.values[i][n]) << "node " << n;
                }
            }
        }
    }
}

TEST(Masks, BandsUsingEveryValueAreRefusedWithoutANoDataValue) {
    TempDir dir;
    const std::string tif = dir / "full.tif", store = dir / "full.wts";
    RasterShape shape;
    shape.width = kWidth;
    shape.height = kHeight;
    shape.type = GDT_Byte;
    shape.random = true;
    WriteRaster(tif, shape);
    AddMask(tif, false);
    const ToolRun refused = RunTool({"encode", tif, store, "-q"});
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("every value a no-data value could take"), std::string::npos) << refused.err;
    const ToolRun given = RunTool({"encode", tif, store, "--nodata", "7", "-q"});
    EXPECT_EQ(given.exitCode, 0) << given.err;
}

}  // namespace
}  // namespace wavetile::testing

namespace wavetile::testing {
namespace {

// The alpha band of a raster that is not colour (a value band and its
// alpha; GDAL takes it as the mask of Byte and UInt16 bands) is its mask: a layer of the value band whose nodes of
// alpha 0 are no-data.
TEST(Masks, AlphaOfARasterThatIsNotColourMarksNoData) {
    TempDir dir;
    const std::string tif = dir / "alpha.tif", store = dir / "alpha.wts", back = dir / "back.tif";
    {
        GDALAllRegister();
        const char* options[] = {"ALPHA=YES", "PHOTOMETRIC=MINISBLACK", nullptr};
        GDALDataset* ds = GetGDALDriverManager()->GetDriverByName("GTiff")->Create(
            tif.c_str(), kWidth, kHeight, 2, GDT_UInt16, const_cast<char**>(options));
        ASSERT_NE(ds, nullptr);
        std::vector<double> values(static_cast<std::size_t>(kWidth) * kHeight), alpha(values.size(), 65535);
        for (std::size_t i = 0; i < values.size(); ++i) {
            values[i] = static_cast<double>(1 + i % 500);
            if (i % 7 == 3) alpha[i] = 0;
        }
        ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, kWidth, kHeight, values.data(), kWidth, kHeight,
                                                 GDT_Float64, 0, 0, nullptr),
                  CE_None);
        ASSERT_EQ(ds->GetRasterBand(2)->RasterIO(GF_Write, 0, 0, kWidth, kHeight, alpha.data(), kWidth, kHeight,
                                                 GDT_Float64, 0, 0, nullptr),
                  CE_None);
        ASSERT_EQ(ds->GetRasterBand(2)->GetColorInterpretation(), GCI_AlphaBand);
        GDALClose(ds);
    }
    const Raster source = ReadRaster(tif);
    const ToolRun enc = RunTool({"encode", tif, store, "--mode", "lossless", "-q"});
    ASSERT_EQ(enc.exitCode, 0) << enc.err;
    ASSERT_EQ(RunTool({"decode", store, back, "-q"}).exitCode, 0);
    const Raster got = ReadRaster(back);
    ASSERT_EQ(got.bands, 1);
    ASSERT_TRUE(got.nodata);
    EXPECT_EQ(*got.nodata, 0);  // the lowest UInt16, which no node holds
    EXPECT_EQ(Invalid(got.valid[0]), Invalid(source.valid[0]));
    EXPECT_TRUE(got.valid[0] == source.valid[0]);
}

}  // namespace
}  // namespace wavetile::testing
