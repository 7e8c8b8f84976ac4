// Inputs the way GDAL names them: /vsi* paths, subdatasets of netCDF files
// and of stores (through the GDAL driver), and containers whose error lists
// their subdatasets.
#include <gdal_priv.h>

#include "CliTestSupport.hpp"

namespace wavetile::testing {
namespace {

// A netCDF file of two variables, `tas` and `pr`, of `w` x `h` floats.
void WriteNetcdf(const std::string& path, int w, int h) {
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("netCDF");
    ASSERT_NE(driver, nullptr);
    std::unique_ptr<GDALDataset> ds(driver->CreateMultiDimensional(path.c_str(), nullptr, nullptr));
    ASSERT_TRUE(ds);
    auto root = ds->GetRootGroup();
    const auto y = root->CreateDimension("y", "", "", static_cast<GUInt64>(h));
    const auto x = root->CreateDimension("x", "", "", static_cast<GUInt64>(w));
    for (const char* name : {"tas", "pr"}) {
        auto var = root->CreateMDArray(name, {y, x}, GDALExtendedDataType::Create(GDT_Float32));
        ASSERT_TRUE(var);
        std::vector<float> v(static_cast<std::size_t>(w) * h);
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = static_cast<float>(name[0]) + 0.25f * static_cast<float>(i % 97);
        const GUInt64 start[2] = {0, 0};
        const std::size_t count[2] = {static_cast<std::size_t>(h), static_cast<std::size_t>(w)};
        ASSERT_TRUE(var->Write(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float32), v.data()));
    }
}

TEST(Sources, WhateverGdalOpensIsEncoded) {
    TempDir dir;
    const std::string tif = dir / "dem.tif", nc = dir / "climate.nc", zip = dir / "dem.zip";
    const std::string layers = dir / "layers.wts";
    WriteRaster(tif, RasterShape{});
    WriteZip(zip, {{"inside/m.tif", tif}});
    WriteNetcdf(nc, 30, 20);
    ASSERT_EQ(RunTool({"encode", tif, layers, "--name", "first", "--mode", "lossless", "-q"}).exitCode, 0);
    ASSERT_EQ(RunTool({"encode", tif, layers, "--name", "second", "--mode", "lossless", "-q"}).exitCode, 0);
    const std::string single = dir / "single.wts";
    ASSERT_EQ(RunTool({"encode", tif, single, "--mode", "lossless", "-q"}).exitCode, 0);
    // Stores are read through the driver the tool registers itself: GDAL
    // finds no plug-in on its path.
    std::filesystem::create_directory(dir / "no-plugins");
    const std::map<std::string, std::string> plugin{{"GDAL_DRIVER_PATH", dir / "no-plugins"}};
    const struct {
        std::string input;
        const char* layer;  // the default layer name
        std::string same;   // a raster of the same values
    } cases[] = {
        {"/vsizip/" + zip + "/inside/m.tif", "m", tif},
        {"NETCDF:\"" + nc + "\":pr", "pr", "NETCDF:\"" + nc + "\":pr"},
        {"WAVETILE:" + layers + ":second", "second", tif},
        {single, "single", tif},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const std::string store = dir / (std::string(c.layer) + "-copy.wts"),
                          back = dir / (std::string(c.layer) + ".tif");
        const ToolRun enc = RunTool({"encode", c.input, store, "--mode", "lossless", "--json"}, plugin);
        ASSERT_EQ(enc.exitCode, 0) << enc.err;
        EXPECT_NE(enc.out.find(std::string("\"name\":\"") + c.layer + "\""), std::string::npos) << enc.out;
        ASSERT_EQ(RunTool({"decode", store, back}).exitCode, 0);
        EXPECT_EQ(ReadRaster(back).values, ReadRaster(c.same).values);
    }
}

TEST(Sources, AContainerOfRastersListsThemAndAMissingFileIsSaidSo) {
    TempDir dir;
    const std::string nc = dir / "climate.nc", store = dir / "s.wts";
    WriteNetcdf(nc, 30, 20);
    const struct {
        std::string input;
        std::string message;
    } cases[] = {
        {nc, "wavetile: " + nc + ": the raster has no bands but 2 subdatasets; name one as the input: NETCDF:\"" + nc +
                 "\":tas, NETCDF:\"" + nc + "\":pr\n"},
        {dir / "absent.tif", "wavetile: " + (dir / "absent.tif") + ": no such file\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const ToolRun r = RunTool({"encode", c.input, store});
        EXPECT_EQ(r.exitCode, 1);
        // The whole of stderr is compared, so an extra GDAL warning ahead of the message fails the
        // case as well.
        EXPECT_EQ(r.err, c.message);
    }
}

}  // namespace
}  // namespace wavetile::testing
