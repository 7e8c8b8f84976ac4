// Raster input: NaN and no-data nodes as the codec's raw tiles receive them,
// and the refusals of a plan, whose mentions of the request each client
// words its own way.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "WtsFixtures.hpp"
#include "wts/Error.hpp"
#include "wts/RasterSource.hpp"

namespace wavetile::testing {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::vector<std::uint8_t> Floats(const std::vector<float>& v) {
    std::vector<std::uint8_t> out(v.size() * 4);
    std::memcpy(out.data(), v.data(), out.size());
    return out;
}

TEST(WtsRasterSource, NaNAndNoDataNodesBecomeTheLayersMarkers) {
    const float maxFloat = std::numeric_limits<float>::max();
    const struct {
        const char* name;
        GDALDataType type;
        int bands;
        std::vector<double> values;  // 3 x 2 nodes, band after band
        std::optional<double> nodata;
        wts::LayerKind kind;
        float noValue;
        std::optional<double> layerNoData;
        wts::AlphaSource alpha;
        std::vector<std::uint8_t> raw;
        bool sawNaN;
    } cases[] = {
        {"floats with NaN and a no-data value", GDT_Float32, 1, {1.5, kNaN, -9999, 0, 2.25, kNaN}, -9999,
         wts::LayerKind::Attribute, -9999.0f, -9999, wts::AlphaSource::None,
         Floats({1.5f, -9999.0f, -9999.0f, 0.0f, 2.25f, -9999.0f}), true},
        {"floats with NaN and no no-data value", GDT_Float32, 1, {kNaN, 1, 2, 3, 4, 5}, std::nullopt,
         wts::LayerKind::Attribute, -10000.0f, std::nullopt, wts::AlphaSource::None,
         Floats({-10000.0f, 1, 2, 3, 4, 5}), true},
        {"doubles with a no-data value beyond the floats", GDT_Float64, 1, {5, 7, 8, 9, 10, -0.5}, 1e300,
         wts::LayerKind::Attribute, maxFloat, maxFloat, wts::AlphaSource::None, Floats({5, 7, 8, 9, 10, -0.5f}),
         false},
        {"integers with a no-data value", GDT_Int16, 1, {-32768, 10, -20, 30, -32768, 0}, -32768,
         wts::LayerKind::Attribute, -32768.0f, -32768, wts::AlphaSource::None,
         Floats({-32768.0f, 10, -20, 30, -32768.0f, 0}), false},
        {"bytes with a no-data value a byte cannot hold", GDT_Byte, 1, {0, 1, 2, 3, 4, 255}, 300,
         wts::LayerKind::Gray, -10000.0f, std::nullopt, wts::AlphaSource::None, {0, 1, 2, 3, 4, 255}, false},
        {"three byte bands sharing a no-data value", GDT_Byte, 3,
         {0, 5, 0, 9, 0, 0, /* green */ 0, 6, 1, 9, 0, 0, /* blue */ 0, 7, 0, 9, 2, 0}, 0, wts::LayerKind::Rgba,
         -10000.0f, 0, wts::AlphaSource::NoData,
         {0, 0, 0, 0, 5, 6, 7, 255, 0, 1, 0, 255, 9, 9, 9, 255, 0, 0, 2, 255, 0, 0, 0, 0}, false},
        {"three byte bands without a no-data value", GDT_Byte, 3,
         {0, 5, 0, 9, 0, 0, /* green */ 0, 6, 1, 9, 0, 0, /* blue */ 0, 7, 0, 9, 2, 0}, std::nullopt,
         wts::LayerKind::Rgba, -10000.0f, std::nullopt, wts::AlphaSource::None,
         {0, 0, 0, 255, 5, 6, 7, 255, 0, 1, 0, 255, 9, 9, 9, 255, 0, 0, 2, 255, 0, 0, 0, 255}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const wts::DatasetPtr ds = MemoryRaster(3, 2, c.bands, c.type, c.values, c.nodata);
        if (c.kind == wts::LayerKind::Rgba) {  // colour bands
            const GDALColorInterp colour[3] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand};
            for (int b = 1; b <= 3; ++b) ds->GetRasterBand(b)->SetColorInterpretation(colour[b - 1]);
        }
        const wts::RasterSource source(*ds, "mem.tif");
        const std::vector<wts::LayerPlan> plans = source.Plan(wts::LayerChoice{});
        ASSERT_EQ(plans.size(), 1u);
        const wts::LayerInfo& l = plans[0].info;
        EXPECT_EQ(l.name, "mem");
        EXPECT_EQ(l.kind, c.kind);
        if (c.kind == wts::LayerKind::Attribute) {
            EXPECT_EQ(l.noValue, c.noValue);
        }
        EXPECT_EQ(l.nodata, c.layerNoData);
        EXPECT_EQ(l.alpha, c.alpha);
        std::vector<std::uint8_t> raw;
        bool sawNaN = false;
        source.ReadRows(plans[0], 0, 2, raw, sawNaN);
        EXPECT_EQ(raw, c.raw);
        EXPECT_EQ(sawNaN, c.sawNaN);
        // A window of it reads the same nodes.
        source.ReadWindow(plans[0], 1, 1, 2, 1, raw, sawNaN);
        const std::size_t bpn = static_cast<std::size_t>(wts::BytesPerNode(c.kind));
        EXPECT_EQ(raw, std::vector<std::uint8_t>(c.raw.begin() + static_cast<std::ptrdiff_t>(4 * bpn), c.raw.end()));
    }
}

// Words every mention as [MENTION:value], so that the test sees where the
// library put them.
std::string Brackets(wts::Mention mention, const std::string& value) {
    switch (mention) {
        case wts::Mention::LayerType: return "[type:" + value + "]";
        case wts::Mention::HowToNameBands: return "[bands:" + value + "]";
        case wts::Mention::HowToNameLayer: return "[name]";
        case wts::Mention::HowToReplace: return "[replace]";
        case wts::Mention::HowToAcceptFloat32: return "[accept]";
    }
    return "";
}

TEST(WtsRasterSource, AGeotransformThatPlacesNoRasterIsNone) {
    const struct {
        std::array<double, 6> geo;
        bool kept;
    } cases[] = {
        {{400000, 5, 0, 5500000, 0, -5}, true},
        {{0, 1, 0.5, 0, 0.5, 1}, true},  // sheared
        {{0, 0, 0, 0, 0, 0}, false},
        {{0, 1, 1, 0, 1, 1}, false},  // axes along one line
        {{kNaN, 5, 0, 5500000, 0, -5}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.geo[1]);
        wts::DatasetPtr ds = MemoryRaster(2, 2, 1, GDT_Byte, {1, 2, 3, 4});
        std::array<double, 6> g = c.geo;
        ds->SetGeoTransform(g.data());
        const std::vector<wts::LayerPlan> plans = wts::RasterSource(*ds, "mem").Plan(wts::LayerChoice{});
        ASSERT_EQ(plans.size(), 1u);
        EXPECT_EQ(plans[0].info.geoTransform.has_value(), c.kept);
    }
}

TEST(WtsErrors, MentionsOfTheRequestAreTheClientsToWord) {
    const wts::DatasetPtr floats = MemoryRaster(2, 1, 1, GDT_Float32, {1, 2});
    const wts::DatasetPtr bytes = MemoryRaster(2, 1, 3, GDT_Byte, {1, 2, 3, 4, 5, 6});
    const struct {
        const char* name;
        GDALDataset& raster;
        const char* kind;
        std::vector<int> bands;
        wts::ErrorKind errorKind;
        std::string library, client;
    } cases[] = {
        {"a byte layer type for float bands", *floats, "gray", {}, wts::ErrorKind::Unmet,
         "mem.tif: layer type gray needs 8-bit bands (band 1 is Float32; use layer type attribute)",
         "mem.tif: [type:gray] needs 8-bit bands (band 1 is Float32; use [type:attribute])"},
        {"an RGBA layer of bands that are not colour", *bytes, "rgba", {}, wts::ErrorKind::Unmet,
         "mem.tif: the bands are not colour (1 Undefined, 2 Undefined, 3 Undefined; an RGBA layer takes Red, "
         "Green, Blue and Alpha): name the bands it takes",
         "mem.tif: the bands are not colour (1 Undefined, 2 Undefined, 3 Undefined; an RGBA layer takes Red, "
         "Green, Blue and Alpha): name the bands it takes[bands:3,2,1]"},
        {"an RGBA layer of one band", *bytes, "rgba", {2}, wts::ErrorKind::Unmet,
         "mem.tif: an RGBA layer needs 3 or 4 bands (1 band named)",
         "mem.tif: an RGBA layer needs 3 or 4 bands (1 band named)"},
        {"a band named twice", *bytes, "auto", {1, 2, 1}, wts::ErrorKind::BadRequest,
         "mem.tif: band 1 is named twice", "mem.tif: band 1 is named twice"},
        {"a band the raster lacks", *bytes, "auto", {4}, wts::ErrorKind::Unmet,
         "mem.tif: band 4 is out of range (the raster has 3 bands)",
         "mem.tif: band 4 is out of range (the raster has 3 bands)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wts::LayerChoice choice;
        choice.kind = c.kind;
        choice.bands = c.bands;
        try {
            (void)wts::RasterSource(c.raster, "mem.tif").Plan(choice);
            ADD_FAILURE() << "planned";
        } catch (const wts::Error& e) {
            EXPECT_EQ(e.kind(), c.errorKind);
            EXPECT_EQ(e.what(), c.library);
            EXPECT_EQ(e.Message(Brackets), c.client);
            // Moved to another subject and given a note, it keeps its kind and mentions.
            const wts::Error moved = e.About("subject").Noting("; note");
            EXPECT_EQ(moved.kind(), c.errorKind);
            EXPECT_EQ(moved.Message(Brackets), "subject: " + c.client + "; note");
        }
    }
}

}  // namespace
}  // namespace wavetile::testing
