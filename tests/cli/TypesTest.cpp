// Data types through encode and decode: a layer gives back its source type,
// loss-less mode is exact with respect to the source or refuses, lossy
// values come back rounded and clamped to an integer source type, and the
// ratios are against the source's own bytes.
#include <algorithm>
#include <cmath>
#include <limits>

#include "CliTestSupport.hpp"

namespace wavetile::testing {
namespace {

constexpr int kWidth = 40, kHeight = 30;

// A GeoTIFF of `type` whose nodes are smooth values in [low, high], with the
// nodes of `special` set to their values. `saturated`: a larger raster whose
// values run beyond the range and are clipped to it, so that many nodes sit
// on its ends next to steep edges, where lossy coding overshoots.
void WriteValues(const std::string& path, GDALDataType type, double low, double high,
                 const std::vector<std::tuple<int, int, double>>& special = {}, bool saturated = false) {
    const int width = saturated ? 128 : kWidth, height = saturated ? 128 : kHeight;
    GDALAllRegister();
    GDALDataset* ds =
        GetGDALDriverManager()->GetDriverByName("GTiff")->Create(path.c_str(), width, height, 1, type, nullptr);
    ASSERT_NE(ds, nullptr);
    std::vector<double> v(static_cast<std::size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double z = low + (high - low) * (0.5 + 0.5 * std::sin(x * 0.21) * std::cos(y * 0.17));
            if (saturated) {
                const double t = 0.5 + 0.5 * std::sin(x * 0.05) * std::cos(y * 0.04);
                z = std::clamp(low + (high - low) * (1.6 * t - 0.3), low, high);
            }
            if (GDALDataTypeIsInteger(type)) z = std::round(z);
            v[static_cast<std::size_t>(y) * width + x] = z;
        }
    }
    for (const auto& [x, y, z] : special) v[static_cast<std::size_t>(y) * width + x] = z;
    ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, width, height, v.data(), width, height, GDT_Float64, 0, 0,
                                             nullptr),
              CE_None);
    GDALClose(ds);
}

// Loss-less: every type comes back as itself with every value, or the
// encode refuses naming the first value a 32-bit float would change (and no
// store is left), unless --accept-float32 lets it round them.
TEST(Types, LossLessIsExactForTheSourceTypeOrRefuses) {
    const double big = 16777217.0;  // 2^24 + 1: not a float
    const struct Case {
        const char* name;
        GDALDataType type;
        double low, high;
        std::vector<std::tuple<int, int, double>> special;
        std::vector<std::string> flags;
        const char* refusal;  // empty: exact
        bool rounded;         // the summary counts rounded values
    } cases[] = {
        {"Byte", GDT_Byte, 0, 255, {}, {"--layer", "attribute"}, "", false},
        {"Int16", GDT_Int16, -32768, 32767, {}, {}, "", false},
        {"UInt16", GDT_UInt16, 0, 65535, {}, {}, "", false},
        {"Float32", GDT_Float32, -1e6, 1e6, {}, {}, "", false},
        {"Int32WithinFloats", GDT_Int32, -16777216, 16777216, {{3, 2, 1 << 30}}, {}, "", false},
        {"Int32BeyondFloats",
         GDT_Int32,
         -1000,
         1000,
         {{3, 2, big}, {9, 9, big + 2}},
         {},
         "band 1 holds 16777217 at column 3, row 2, which a 32-bit float cannot hold exactly (it would become "
         "16777216); loss-less mode keeps every value (--accept-float32 accepts the conversion); no store was written",
         false},
        {"UInt32BeyondFloats",
         GDT_UInt32,
         0,
         1000,
         {{0, 29, 4294967295.0}},
         {},
         "band 1 holds 4294967295 at column 0, row 29, which a 32-bit float cannot hold exactly",
         false},
        {"Float64", GDT_Float64, 100, 200, {}, {}, "band 1 holds ", false},
        {"Float64Accepted", GDT_Float64, 100, 200, {}, {"--accept-float32"}, "", true},
        {"Int32Accepted", GDT_Int32, -1000, 1000, {{3, 2, big}}, {"--accept-float32"}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir / "in.tif", store = dir / "s.wts", out = dir / "out.tif";
        WriteValues(in, c.type, c.low, c.high, c.special);
        std::vector<std::string> args{"encode", in, store, "--mode", "lossless", "--tile", "16", "--json"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const ToolRun enc = RunTool(args);
        if (*c.refusal != '\0') {
            EXPECT_EQ(enc.exitCode, 1);
            EXPECT_EQ(enc.err.rfind("wavetile: " + in + ": " + c.refusal, 0), 0u) << enc.err;
            EXPECT_FALSE(std::filesystem::exists(store));
            continue;
        }
        ASSERT_EQ(enc.exitCode, 0) << enc.err;
        EXPECT_EQ(JsonInt(enc.out, "rounded_to_float32") > 0, c.rounded) << enc.out;
        // The accepted rounding is the error against the source.
        EXPECT_EQ(JsonNumber(enc.out, "max_abs_err"), JsonNumber(enc.out, "largest_rounding")) << enc.out;
        const long long sourceBytes = JsonInt(enc.out, "source_bytes");
        EXPECT_EQ(sourceBytes, static_cast<long long>(kWidth) * kHeight * GDALGetDataTypeSizeBytes(c.type));
        ASSERT_EQ(RunTool({"decode", store, out}).exitCode, 0);
        const Raster a = ReadRaster(in), b = ReadRaster(out);
        EXPECT_EQ(GDALGetDataTypeName(b.types[0]), GDALGetDataTypeName(c.type));
        std::size_t differ = 0;
        for (std::size_t i = 0; i < a.values[0].size(); ++i) {
            const double want = c.rounded ? static_cast<double>(static_cast<float>(a.values[0][i])) : a.values[0][i];
            differ += want != b.values[0][i];
        }
        EXPECT_EQ(differ, 0u);
        if (c.rounded) {
            const ToolRun text = RunTool({"encode", in, store, "--mode", "lossless", "--tile", "16", "--overwrite",
                                          "--name", "again", "--accept-float32"});
            EXPECT_NE(text.out.find(std::string(GDALGetDataTypeName(c.type)) +
                                    " values rounded to 32-bit floats (--accept-float32), by up to "),
                      std::string::npos)
                << text.out;
        }
    }
}

// Lossy: the bound and the reported errors are those against the source's
// own values, which 32-bit floats round. A bound that the rounding of a value
// alone exceeds is refused (no store is left) unless --accept-float32 takes
// it; the reported maximum includes the rounding and the decoded values keep
// within it, and a value beyond a float's range is refused.
TEST(Types, LossyErrorsAreThoseAgainstTheSourceValues) {
    const double twoTo24 = 16777216.0;
    const struct Case {
        const char* name;
        GDALDataType type;
        double low, high;
        std::vector<std::tuple<int, int, double>> special;
        std::vector<std::string> flags;
        const char* refusal;  // empty: encoded; otherwise the message names the first such value
        double leastMax;      // the reported max_abs_err is at least this
    } cases[] = {
        {"Int32RoundingBeyondTheBound",
         GDT_Int32,
         twoTo24,
         twoTo24 + 4000,
         {{3, 2, twoTo24 + 1}},
         {"--rel-err", "0", "--max-abs-err", "0.4"},
         "; that alone is beyond the bound 0.4 (",
         0},
        {"Int32RoundingAccepted",
         GDT_Int32,
         twoTo24,
         twoTo24 + 4000,
         {{3, 2, twoTo24 + 1}},
         {"--rel-err", "0", "--max-abs-err", "0.4", "--accept-float32"},
         "",
         1},
        {"Float64WithinTheBound", GDT_Float64, 100.123456789, 2000.987654321, {}, {"--max-abs-err", "0.05"}, "", 1e-7},
        {"Float64RelativeTarget", GDT_Float64, 100.123456789, 2000.987654321, {}, {}, "", 1e-7},
        {"Float64BeyondTheRange",
         GDT_Float64,
         100,
         200,
         {{5, 5, 1e39}},
         {},
         "; it is beyond the range of a 32-bit float",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir / "in.tif", store = dir / "s.wts", out = dir / "out.tif";
        WriteValues(in, c.type, c.low, c.high, c.special);
        std::vector<std::string> args{"encode", in, store, "--tile", "16", "--json"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const ToolRun enc = RunTool(args);
        if (*c.refusal != '\0') {
            EXPECT_EQ(enc.exitCode, 1);
            EXPECT_EQ(enc.err.rfind("wavetile: " + in + ": band 1 holds ", 0), 0u) << enc.err;
            EXPECT_NE(enc.err.find(c.refusal), std::string::npos) << enc.err;
            EXPECT_NE(enc.err.find("(--accept-float32 accepts the conversion); no store was written"),
                      std::string::npos)
                << enc.err;
            EXPECT_FALSE(std::filesystem::exists(store));
            continue;
        }
        ASSERT_EQ(enc.exitCode, 0) << enc.err;
        EXPECT_GT(JsonInt(enc.out, "rounded_to_float32"), 0) << enc.out;
        const double reported = JsonNumber(enc.out, "max_abs_err");
        EXPECT_GE(reported, c.leastMax) << enc.out;
        EXPECT_GE(reported, JsonNumber(enc.out, "largest_rounding")) << enc.out;
        ASSERT_EQ(RunTool({"decode", store, out}).exitCode, 0);
        const Raster a = ReadRaster(in), b = ReadRaster(out);
        double worst = 0;
        for (std::size_t i = 0; i < a.values[0].size(); ++i) {
            worst = std::max(worst, std::fabs(a.values[0][i] - b.values[0][i]));
        }
        if (c.type == GDT_Float64) {
            // The summary prints nine significant digits.
            EXPECT_NEAR(worst, reported, reported * 1e-8);
        }
        EXPECT_GT(worst, 0);
    }
}

// Lossy layers of an integer type come back as that type: rounded to the
// nearest integer and clamped to its range, even where the decoded floats
// stray beyond it; the ratio is against the source's bytes.
TEST(Types, LossyIntegersComeBackRoundedAndClampedInTheirType) {
    // The values run up to the type's largest (Int16: from 1000, since
    // tiles whose values cross zero miss the relative target and are
    // re-packed loss-less, leaving nothing to clamp); decoded values are
    // clamped to the type's range [low, high].
    const struct {
        GDALDataType type;
        double low, high, lowest;
    } cases[] = {{GDT_UInt16, 0, 65535, 0}, {GDT_Int16, -32768, 32767, 1000}, {GDT_Byte, 0, 255, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(GDALGetDataTypeName(c.type));
        TempDir dir;
        const std::string in = dir / "in.tif", store = dir / "s.wts", out = dir / "out.tif", floats = dir / "f.tif";
        WriteValues(in, c.type, c.lowest, c.high, {}, true);
        const ToolRun enc =
            RunTool({"encode", in, store, "--rel-err", "0.05", "--tile", "64", "--layer", "attribute", "--json"});
        ASSERT_EQ(enc.exitCode, 0) << enc.err;
        // Level 0's bytes: the ratio is that of the full resolution.
        const long long stored = JsonInt(enc.out.substr(enc.out.find("\"levels\"")), "stored_bytes");
        const double ratio = std::stod(enc.out.substr(enc.out.find("\"ratio\":") + 8));
        EXPECT_NEAR(ratio, static_cast<double>(128 * 128 * GDALGetDataTypeSizeBytes(c.type)) / stored, 1e-6);
        ASSERT_EQ(RunTool({"decode", store, out}).exitCode, 0);
        ASSERT_EQ(RunTool({"decode", store, floats, "--ot", "Float32"}).exitCode, 0);
        const Raster b = ReadRaster(out), f = ReadRaster(floats);
        EXPECT_EQ(b.types[0], c.type);
        bool strayed = false;
        for (std::size_t i = 0; i < b.values[0].size(); ++i) {
            strayed = strayed || f.values[0][i] < c.low || f.values[0][i] > c.high;
            ASSERT_EQ(b.values[0][i], std::clamp(std::round(f.values[0][i]), c.low, c.high)) << i;
        }
        EXPECT_TRUE(strayed) << "the case should hold decoded values beyond the type's range";
    }
}

}  // namespace
}  // namespace wavetile::testing
