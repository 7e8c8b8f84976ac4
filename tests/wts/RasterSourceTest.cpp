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

// The nodes as the bytes they have in memory, so that comparisons with a raw tile are bit by bit
// and not by float equality.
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
        {"floats with NaN and a no-data value",
         GDT_Float32,
         1,
         {1.5, kNaN, -9999, 0, 2.25, kNaN},
         -9999,
         wts::LayerKind::Attribute,
         -9999.0f,
         -9999,
         wts::AlphaSource::None,
         Floats({1.5f, -9999.0f, -9999.0f, 0.0f, 2.25f, -9999.0f}),
         true},
        {"floats with NaN and no no-data value",
         GDT_Float32,
         1,
         {kNaN, 1, 2, 3, 4, 5},
         std::nullopt,
         wts::LayerKind::Attribute,
         -10000.0f,
         std::nullopt,
         wts::AlphaSource::None,
         Floats({-10000.0f, 1, 2, 3, 4, 5}),
         true},
        {"doubles with a no-data value beyond the floats",
         GDT_Float64,
         1,
         {5, 7, 8, 9, 10, -0.5},
         1e300,
         wts::LayerKind::Attribute,
         maxFloat,
         maxFloat,
         wts::AlphaSource::None,
         Floats({5, 7, 8, 9, 10, -0.5f}),
         false},
        {"integers with a no-data value",
         GDT_Int16,
         1,
         {-32768, 10, -20, 30, -32768, 0},
         -32768,
         wts::LayerKind::Attribute,
         -32768.0f,
         -32768,
         wts::AlphaSource::None,
         Floats({-32768.0f, 10, -20, 30, -32768.0f, 0}),
         false},
        {"bytes with a no-data value a byte cannot hold",
         GDT_Byte,
         1,
         {0, 1, 2, 3, 4, 255},
         300,
         wts::LayerKind::Gray,
         -10000.0f,
         std::nullopt,
         wts::AlphaSource::None,
         {0, 1, 2, 3, 4, 255},
         false},
        {"three byte bands sharing a no-data value",
         GDT_Byte,
         3,
         {0, 5, 0, 9, 0, 0, /* green */ 0, 6, 1, 9, 0, 0, /* blue */ 0, 7, 0, 9, 2, 0},
         0,
         wts::LayerKind::Rgba,
         -10000.0f,
         0,
         wts::AlphaSource::NoData,
         {0, 0, 0, 0, 5, 6, 7, 255, 0, 1, 0, 255, 9, 9, 9, 255, 0, 0, 2, 255, 0, 0, 0, 0},
         false},
        {"three byte bands without a no-data value",
         GDT_Byte,
         3,
         {0, 5, 0, 9, 0, 0, /* green */ 0, 6, 1, 9, 0, 0, /* blue */ 0, 7, 0, 9, 2, 0},
         std::nullopt,
         wts::LayerKind::Rgba,
         -10000.0f,
         std::nullopt,
         wts::AlphaSource::None,
         {0, 0, 0, 255, 5, 6, 7, 255, 0, 1, 0, 255, 9, 9, 9, 255, 0, 0, 2, 255, 0, 0, 0, 255},
         false},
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

TEST(WtsRasterSource, ARasterBecomesOneLayerOfItsBands) {
    constexpr GDALColorInterp U = GCI_Undefined, R = GCI_RedBand, G = GCI_GreenBand, B = GCI_BlueBand,
                              A = GCI_AlphaBand;
    const struct {
        const char* name;
        std::vector<GDALDataType> types;
        std::vector<GDALColorInterp> colours;
        std::string kind;        // the choice's
        std::vector<int> bands;  // the choice's
        bool palette = false;    // on band 1
        wts::LayerKind layerKind;
        std::vector<int> planned;
        const char* sourceType;
        std::vector<std::string> stored;  // description:color of each stored band; none for one
        const char* source;
    } cases[] = {
        {"six UInt16 bands",
         std::vector<GDALDataType>(6, GDT_UInt16),
         {U, B, G, R, U, U},
         "auto",
         {},
         false,
         wts::LayerKind::Attribute,
         {1, 2, 3, 4, 5, 6},
         "UInt16",
         {"d1:Undefined", "d2:Blue", "d3:Green", "d4:Red", "d5:Undefined", "d6:Undefined"},
         "m.tif, bands 1-6"},
        {"colour bytes",
         {GDT_Byte, GDT_Byte, GDT_Byte},
         {R, G, B},
         "auto",
         {},
         false,
         wts::LayerKind::Rgba,
         {1, 2, 3},
         "Byte",
         {},
         "m.tif, bands 1-3"},
        {"colour bytes with alpha",
         std::vector<GDALDataType>(4, GDT_Byte),
         {R, G, B, A},
         "auto",
         {},
         false,
         wts::LayerKind::Rgba,
         {1, 2, 3, 4},
         "Byte",
         {},
         "m.tif, bands 1-4"},
        {"bytes that are not colour",
         std::vector<GDALDataType>(3, GDT_Byte),
         {U, U, U},
         "auto",
         {},
         false,
         wts::LayerKind::Gray,
         {1, 2, 3},
         "Byte",
         {"d1:Undefined", "d2:Undefined", "d3:Undefined"},
         "m.tif, bands 1-3"},
        {"colour bytes and a fourth that is no alpha",
         std::vector<GDALDataType>(4, GDT_Byte),
         {R, G, B, U},
         "auto",
         {},
         false,
         wts::LayerKind::Gray,
         {1, 2, 3, 4},
         "Byte",
         {"d1:Red", "d2:Green", "d3:Blue", "d4:Undefined"},
         "m.tif, bands 1-4"},
        {"colour bytes in another order",
         std::vector<GDALDataType>(3, GDT_Byte),
         {R, G, B},
         "auto",
         {3, 2, 1},
         false,
         wts::LayerKind::Gray,
         {3, 2, 1},
         "Byte",
         {"d3:Blue", "d2:Green", "d1:Red"},
         "m.tif, bands 3,2,1"},
        {"bytes named for RGBA",
         std::vector<GDALDataType>(5, GDT_Byte),
         {U, U, U, U, U},
         "rgba",
         {4, 3, 2},
         false,
         wts::LayerKind::Rgba,
         {4, 3, 2},
         "Byte",
         {},
         "m.tif, bands 4,3,2"},
        {"one band of several",
         std::vector<GDALDataType>(3, GDT_UInt16),
         {U, U, U},
         "auto",
         {2},
         false,
         wts::LayerKind::Attribute,
         {2},
         "UInt16",
         {},
         "m.tif, band 2"},
        {"bytes and signed integers",
         {GDT_Byte, GDT_Int16},
         {U, U},
         "auto",
         {},
         false,
         wts::LayerKind::Attribute,
         {1, 2},
         "Int16",
         {"d1:Undefined", "d2:Undefined"},
         "m.tif, bands 1-2"},
        {"unsigned and signed integers",
         {GDT_UInt16, GDT_Int16},
         {U, U},
         "auto",
         {},
         false,
         wts::LayerKind::Attribute,
         {1, 2},
         "Int32",
         {"d1:Undefined", "d2:Undefined"},
         "m.tif, bands 1-2"},
        {"a class band beside bytes",
         {GDT_Byte, GDT_Byte},
         {U, U},
         "auto",
         {},
         true,
         wts::LayerKind::Semantic,
         {1, 2},
         "Byte",
         {"d1:Palette", "d2:Undefined"},
         "m.tif, bands 1-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wts::InitGdal();
        wts::DatasetPtr ds(GetGDALDriverManager()->GetDriverByName("MEM")->Create("", 3, 2, 0, GDT_Byte, nullptr));
        for (std::size_t b = 0; b < c.types.size(); ++b) {
            ASSERT_EQ(ds->AddBand(c.types[b], nullptr), CE_None);
            GDALRasterBand* band = ds->GetRasterBand(static_cast<int>(b) + 1);
            band->SetDescription(("d" + std::to_string(b + 1)).c_str());
            band->SetColorInterpretation(c.colours[b]);
        }
        if (c.palette) {
            GDALColorTable table;
            const GDALColorEntry e{1, 2, 3, 255};
            table.SetColorEntry(0, &e);
            ds->GetRasterBand(1)->SetColorTable(&table);
        }
        wts::LayerChoice choice;
        choice.kind = c.kind;
        choice.bands = c.bands;
        const std::vector<wts::LayerPlan> plans = wts::RasterSource(*ds, "m.tif").Plan(choice);
        ASSERT_EQ(plans.size(), 1u);
        const wts::LayerInfo& l = plans[0].info;
        EXPECT_EQ(l.name, "m");
        EXPECT_EQ(l.kind, c.layerKind);
        EXPECT_EQ(plans[0].bands, c.planned);
        EXPECT_EQ(l.sourceType, c.sourceType);
        EXPECT_EQ(l.source, c.source);
        std::vector<std::string> stored;
        for (const wts::BandInfo& b : l.bands) stored.push_back(b.description + ":" + b.color);
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(l.description, "d" + std::to_string(c.planned[0]));
        EXPECT_EQ(l.OutputBands(), static_cast<int>(c.planned.size()));
        for (int b = 1; b < static_cast<int>(c.planned.size()) && l.kind != wts::LayerKind::Rgba; ++b) {
            // Each stored band's plane reads its own source band.
            EXPECT_EQ(plans[0].Plane(b).bands, std::vector<int>{c.planned[static_cast<std::size_t>(b)]});
            EXPECT_EQ(plans[0].Plane(b).info.band, b);
        }
    }
}

TEST(WtsRasterSource, BandsOfDifferentNoDataValuesNeedOneGiven) {
    wts::DatasetPtr ds = MemoryRaster(3, 2, 2, GDT_Int16, std::vector<double>(12, 5), -9999);
    ds->GetRasterBand(2)->SetNoDataValue(0);
    try {
        (void)wts::RasterSource(*ds, "m.tif").Plan(wts::LayerChoice{});
        ADD_FAILURE() << "planned";
    } catch (const wts::Error& e) {
        EXPECT_EQ(e.kind(), wts::ErrorKind::Unmet);
        EXPECT_STREQ(e.what(),
                     "m.tif: bands 1 and 2 have different no-data values (-9999 and 0), and a layer keeps one for all "
                     "its bands: give one, or pack the bands apart");
    }
    wts::LayerChoice choice;
    choice.nodata = -9999;
    const std::vector<wts::LayerPlan> plans = wts::RasterSource(*ds, "m.tif").Plan(choice);
    EXPECT_EQ(plans[0].info.nodata, -9999);
    EXPECT_EQ(plans[0].info.StoredBands(), 2);
}

// Words every mention as [MENTION:value], so that the test sees where the
// library put them.
std::string Brackets(wts::Mention mention, const std::string& value) {
    switch (mention) {
        case wts::Mention::LayerType:
            return "[type:" + value + "]";
        case wts::Mention::HowToNameBands:
            return "[bands:" + value + "]";
        case wts::Mention::HowToNameLayer:
            return "[name]";
        case wts::Mention::HowToReplace:
            return "[replace]";
        case wts::Mention::HowToAcceptFloat32:
            return "[accept]";
    }
    return "";
}

TEST(WtsRasterSource, AGeotransformThatPlacesNoRasterIsNone) {
    const struct {
        // In GDAL's order: x origin, x per column, x per row, y origin, y per column, y per row.
        // The axes span an area only if geo[1] * geo[5] - geo[2] * geo[4] is not zero. The sheared
        // case gives 1 - 0.25 = 0.75 and is kept; the one with axes along one line gives 1 - 1 =
        // 0.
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
        // SetGeoTransform takes a pointer to non-const doubles, which the const table cannot give.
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
        {"a byte layer type for float bands",
         *floats,
         "gray",
         {},
         wts::ErrorKind::Unmet,
         "mem.tif: layer type gray needs 8-bit bands (band 1 is Float32; use layer type attribute)",
         "mem.tif: [type:gray] needs 8-bit bands (band 1 is Float32; use [type:attribute])"},
        {"an RGBA layer of bands that are not colour",
         *bytes,
         "rgba",
         {},
         wts::ErrorKind::Unmet,
         "mem.tif: the bands are not colour (1 Undefined, 2 Undefined, 3 Undefined; an RGBA layer takes Red, "
         "Green, Blue and Alpha): name the bands it takes",
         "mem.tif: the bands are not colour (1 Undefined, 2 Undefined, 3 Undefined; an RGBA layer takes Red, "
         "Green, Blue and Alpha): name the bands it takes[bands:3,2,1]"},
        {"an RGBA layer of one band",
         *bytes,
         "rgba",
         {2},
         wts::ErrorKind::Unmet,
         "mem.tif: an RGBA layer needs 3 or 4 bands (1 band named)",
         "mem.tif: an RGBA layer needs 3 or 4 bands (1 band named)"},
        {"a band named twice",
         *bytes,
         "auto",
         {1, 2, 1},
         wts::ErrorKind::BadRequest,
         "mem.tif: band 1 is named twice",
         "mem.tif: band 1 is named twice"},
        {"a band the raster lacks",
         *bytes,
         "auto",
         {4},
         wts::ErrorKind::Unmet,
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
