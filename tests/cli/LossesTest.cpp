// Nothing lost unsaid on decode: formats and types that cannot hold a
// layer's values or no-data value are refused naming them unless --scale,
// --ot or --nodata says how; class layers keep their attribute table.
#include <gdal_rat.h>

#include <cmath>
#include <filesystem>

#include "CliTestSupport.hpp"

namespace wavetile::testing {
namespace {

namespace fs = std::filesystem;

RasterShape Dem(GDALDataType type, double nodata) {
    RasterShape s;  // 100 x 80, values about 210 to 290, every 97th node no-data
    s.type = type;
    s.nodata = nodata;
    return s;
}

// The first valid node above 255 of band 1, as "column X, row Y".
std::string FirstAbove255(const Raster& r) {
    for (std::size_t i = 0; i < r.values[0].size(); ++i) {
        if (r.valid[0][i] && std::round(r.values[0][i]) > 255) {
            return "column " + std::to_string(i % r.width) + ", row " + std::to_string(i / r.width);
        }
    }
    return "none";
}

TEST(NoSilentLosses, DecodeRefusesWhatTheOutputCannotHoldUnlessToldHow) {
    TempDir dir;
    const std::string f32 = dir / "f32.tif", i16 = dir / "i16.tif", gray = dir / "gray.tif", rgb = dir / "rgb.tif";
    WriteRaster(f32, Dem(GDT_Float32, -9999.0));
    WriteRaster(i16, Dem(GDT_Int16, -32768.0));
    RasterShape g;
    g.type = GDT_Byte;
    WriteRaster(gray, g);
    g.bands = 3;
    WriteRaster(rgb, g);
    const std::string store = dir / "s.wts";
    for (const auto& [in, name] :
         {std::pair{f32, "f32"}, std::pair{i16, "i16"}, std::pair{gray, "gray"}, std::pair{rgb, "rgb"}}) {
        ASSERT_EQ(RunTool({"encode", in, store, "--mode", "lossless", "--name", name, "-q"}).exitCode, 0);
    }
    const std::string above = FirstAbove255(ReadRaster(i16));
    const struct Case {
        const char* layer;
        std::vector<std::string> args;  // after the output
        const char* output;
        int exit;
        std::string message;  // after "wavetile: OUTPUT: "; empty: success
    } cases[] = {
        {"f32",
         {},
         "a.png",
         1,
         "PNG cannot hold the Float32 values of layer 'f32' (it writes Byte, UInt16): give --ot with one of those "
         "types or --scale to map the values"},
        {"f32", {}, "b.jpg", 1, "JPEG cannot hold the Float32 values of layer 'f32'"},
        {"i16",
         {"--ot", "Byte"},
         "c.tif",
         1,
         "the no-data value -32768 of layer 'i16' does not fit Byte (0 to 255): give --nodata V for the output, or "
         "--ot a type that holds it"},
        {"i16", {"--ot", "UInt16"}, "d.png", 1, "the no-data value -32768 of layer 'i16' does not fit UInt16"},
        {"i16",
         {"--ot", "Byte", "--nodata", "0"},
         "e.tif",
         1,
         "layer 'i16' holds 256 at " + above +
             ", which Byte (0 to 255) cannot hold: give --scale to map the values, or --ot a type that holds them"},
        {"i16",
         {"--scale", "200", "300", "0", "255"},
         "f.png",
         1,
         "the no-data value -84068 of layer 'i16' does not fit Byte"},
        {"i16", {"--scale", "200", "300", "0", "250", "--nodata", "255"}, "g.png", 0, ""},
        {"f32", {"--scale", "--nodata", "0"}, "h.png", 0, ""},
        {"i16", {"--ot", "UInt16", "--nodata", "0"}, "i.png", 0, ""},
        {"gray", {}, "j.png", 0, ""},
        {"rgb", {"--scale"}, "k.png", 2, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        const std::string out = dir / c.output;
        std::vector<std::string> args{"decode", store, out, "--layer", c.layer};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = RunTool(args);
        EXPECT_EQ(r.exitCode, c.exit) << r.err;
        if (c.exit == 1) {
            EXPECT_EQ(r.err.rfind("wavetile: " + out + ": " + c.message, 0), 0u) << r.err;
            EXPECT_FALSE(fs::exists(out));
        }
        if (c.exit == 2) {
            EXPECT_NE(r.err.find("--scale applies to attribute and gray layers"), std::string::npos) << r.err;
        }
    }
    // What a scale gives: values mapped linearly, rounded, no-data nodes as --nodata.
    const Raster src = ReadRaster(i16), mapped = ReadRaster(dir / "g.png");
    ASSERT_EQ(mapped.types[0], GDT_Byte);
    ASSERT_TRUE(mapped.nodata && *mapped.nodata == 255);
    for (std::size_t i = 0; i < src.values[0].size(); ++i) {
        const double want = src.valid[0][i] ? std::clamp(std::round((src.values[0][i] - 200) * 2.5), 0.0, 255.0) : 255;
        ASSERT_EQ(mapped.values[0][i], want) << i;
    }
    // A bare --scale maps the window's own range onto 0 .. 255.
    const Raster heights = ReadRaster(f32), whole = ReadRaster(dir / "h.png");
    std::size_t lowest = 0, highest = 0;
    for (std::size_t i = 0; i < heights.values[0].size(); ++i) {
        if (!heights.valid[0][i]) continue;
        if (!heights.valid[0][lowest] || heights.values[0][i] < heights.values[0][lowest]) lowest = i;
        if (!heights.valid[0][highest] || heights.values[0][i] > heights.values[0][highest]) highest = i;
    }
    EXPECT_EQ(whole.values[0][lowest], 0);
    EXPECT_EQ(whole.values[0][highest], 255);
    // --ot UInt16 with --nodata 0: the values as they are, no-data nodes 0.
    const Raster unsigned16 = ReadRaster(dir / "i.png");
    EXPECT_EQ(unsigned16.types[0], GDT_UInt16);
    for (std::size_t i = 0; i < src.values[0].size(); ++i) {
        ASSERT_EQ(unsigned16.values[0][i], src.valid[0][i] ? src.values[0][i] : 0.0) << i;
    }
}

// A class raster's attribute table (class names) comes back with its palette
// from decode and the GDAL driver, and `wavetile info` shows it.
TEST(NoSilentLosses, ClassLayersKeepTheirAttributeTable) {
    TempDir dir;
    const std::string in = dir / "landcover.tif", store = dir / "s.wts", out = dir / "back.tif";
    RasterShape shape;
    shape.type = GDT_Byte;
    shape.palette = true;
    WriteRaster(in, shape);
    const char* const names[] = {"none", "water", "forest", "field", "town", "rock"};
    {
        GDALDataset* ds = GDALDataset::Open(in.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE);
        ASSERT_NE(ds, nullptr);
        GDALDefaultRasterAttributeTable rat;
        rat.CreateColumn("Value", GFT_Integer, GFU_MinMax);
        rat.CreateColumn("Class_Name", GFT_String, GFU_Name);
        for (int i = 0; i < 6; ++i) {
            rat.SetValue(i, 0, i);
            rat.SetValue(i, 1, names[i]);
        }
        ASSERT_EQ(ds->GetRasterBand(1)->SetDefaultRAT(&rat), CE_None);
        GDALClose(ds);
    }
    ASSERT_EQ(RunTool({"encode", in, store, "-q"}).exitCode, 0);
    ASSERT_EQ(RunTool({"decode", store, out, "-q"}).exitCode, 0);
    auto expectTable = [&](const std::string& path, const std::map<std::string, std::string>& env) {
        for (const auto& [k, v] : env) CPLSetConfigOption(k.c_str(), v.c_str());
        GDALAllRegister();
        GDALDataset* ds = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
        ASSERT_NE(ds, nullptr) << path;
        const GDALRasterAttributeTable* rat = ds->GetRasterBand(1)->GetDefaultRAT();
        ASSERT_NE(rat, nullptr) << path;
        ASSERT_EQ(rat->GetRowCount(), 6);
        for (int i = 0; i < 6; ++i) EXPECT_STREQ(rat->GetValueAsString(i, 1), names[i]);
        EXPECT_NE(ds->GetRasterBand(1)->GetColorTable(), nullptr);
        GDALClose(ds);
    };
    expectTable(out, {});
    expectTable(store, {{"GDAL_DRIVER_PATH", WAVETILE_GDAL_PLUGIN_DIR}});
    const ToolRun info = RunTool({"info", store});
    EXPECT_NE(info.out.find("attributes     6 rows (Value, Class_Name)"), std::string::npos) << info.out;
}

}  // namespace
}  // namespace wavetile::testing
