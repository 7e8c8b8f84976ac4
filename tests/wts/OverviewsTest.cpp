// Overview levels: their sizes and geotransforms, the resampling against a
// plain computation block by block, levels written with their layer and
// rebuilt in a store in one transaction that a failure leaves undone.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>

#include "WtsFixtures.hpp"
#include "support/TempDir.hpp"
#include "wts/Error.hpp"
#include "wts/ErrorMeasures.hpp"
#include "wts/LayerReader.hpp"
#include "wts/LayerWriter.hpp"
#include "wts/Overviews.hpp"

namespace wavetile::testing {
namespace {

using wts::LayerKind;
using wts::Resampling;

TEST(WtsOverviewLevels, SizesAndGeotransformsFollowTheFactors) {
    const struct {
        int width, height, tileSize;
        std::vector<int> autoFactors;
    } cases[] = {
        {256, 256, 256, {}},               // fits one tile
        {257, 10, 256, {2}},               // 129 x 5 fits
        {3000, 2500, 256, {2, 4, 8, 16}},  // 375 x 313 at 8x does not fit, 188 x 157 at 16x does
        {1000, 3, 256, {2, 4}},            // the longer side decides
        {20000, 20000, 512, {2, 4, 8, 16, 32, 64}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        EXPECT_EQ(wts::AutoOverviewFactors(c.width, c.height, c.tileSize), c.autoFactors);
        EXPECT_EQ(wts::OverviewFactorsFor("auto", c.width, c.height, c.tileSize), c.autoFactors);
    }
    wts::LayerInfo l = TestLayer("l", LayerKind::Attribute, 1001, 600, 256);
    l.geoTransform = std::array<double, 6>{1000, 10, 0, 5000, 0, -10};
    l.overviewFactors = wts::OverviewFactorsFor("2,3,8", l.width, l.height, l.tileSize);
    const struct { int level, width, height; } levels[] = {{0, 1001, 600}, {1, 501, 300}, {2, 334, 200}, {3, 126, 75}};
    for (const auto& lv : levels) {
        const wts::LayerInfo p = l.Plane(lv.level, 0);
        EXPECT_EQ(p.width, lv.width) << lv.level;
        EXPECT_EQ(p.height, lv.height) << lv.level;
        // The level covers the layer's extent: its nodes are the extent over its size.
        EXPECT_DOUBLE_EQ((*p.geoTransform)[1], 10.0 * 1001 / lv.width);
        EXPECT_DOUBLE_EQ((*p.geoTransform)[5], -10.0 * 600 / lv.height);
        EXPECT_EQ((*p.geoTransform)[0], 1000);
        EXPECT_EQ((*p.geoTransform)[3], 5000);
    }
    for (const char* bad : {"1,2", "4,2", "2,2", "x", "2,", "", "2,2000"}) {
        EXPECT_THROW(wts::OverviewFactorsFor(bad, 1001, 600, 256), wts::Error) << bad;
    }
    EXPECT_TRUE(wts::OverviewFactorsFor("none", 1001, 600, 256).empty());
}

// ---- the reference: one level node from its block, by plain loops ---------

float F(const std::vector<std::uint8_t>& n, std::size_t i) {
    float v;
    std::memcpy(&v, &n[4 * i], 4);
    return v;
}

std::vector<std::uint8_t> Reference(const wts::LayerInfo& l, const std::vector<std::uint8_t>& full, int f,
                                    Resampling r) {
    const int ow = (l.width + f - 1) / f, oh = (l.height + f - 1) / f;
    const std::size_t bpn = static_cast<std::size_t>(wts::BytesPerNode(l.kind));
    std::vector<std::uint8_t> out(static_cast<std::size_t>(ow) * static_cast<std::size_t>(oh) * bpn);
    for (int Y = 0; Y < oh; ++Y) {
        for (int X = 0; X < ow; ++X) {
            const int x0 = X * f, x1 = std::min(l.width, x0 + f), y0 = Y * f, y1 = std::min(l.height, y0 + f);
            std::vector<std::size_t> block;
            for (int y = y0; y < y1; ++y) {
                for (int x = x0; x < x1; ++x) block.push_back(static_cast<std::size_t>(y) * l.width + x);
            }
            const std::size_t centre = static_cast<std::size_t>(y0 + (y1 - y0) / 2) * l.width + (x0 + (x1 - x0) / 2);
            std::uint8_t* o = &out[(static_cast<std::size_t>(Y) * ow + X) * bpn];
            if (r == Resampling::Nearest) {
                std::memcpy(o, &full[centre * bpn], bpn);
                continue;
            }
            if (l.kind == LayerKind::Attribute) {
                double sum = 0;
                int count = 0;
                std::map<float, int> counts;
                for (std::size_t i : block) {
                    if (F(full, i) == l.noValue) continue;
                    sum += F(full, i);
                    ++count;
                    ++counts[F(full, i)];
                }
                float v = l.noValue;
                if (count > 0 && r == Resampling::Average) v = static_cast<float>(sum / count);
                if (count > 0 && r == Resampling::Mode) {
                    int best = 0;
                    for (const auto& [value, n] : counts) {
                        if (n > best) best = n, v = value;
                    }
                }
                std::memcpy(o, &v, 4);
            } else if (l.kind == LayerKind::Rgba) {  // alpha from a band
                double c[3] = {0, 0, 0}, alpha = 0;
                for (std::size_t i : block) {
                    for (int k = 0; k < 3; ++k) c[k] += double(full[4 * i + k]) * full[4 * i + 3];
                    alpha += full[4 * i + 3];
                }
                for (int k = 0; k < 3; ++k) o[k] = alpha > 0 ? std::uint8_t(std::floor(c[k] / alpha + 0.5)) : 0;
                o[3] = std::uint8_t(std::floor(alpha / double(block.size()) + 0.5));
            } else {
                const int nd = l.nodata ? int(*l.nodata) : -1;
                double sum = 0;
                int count = 0;
                std::map<int, int> counts;
                for (std::size_t i : block) {
                    if (full[i] == nd) continue;
                    sum += full[i];
                    ++count;
                    ++counts[full[i]];
                }
                int v = nd;
                if (count > 0 && r == Resampling::Average) v = int(std::floor(sum / count + 0.5));
                if (count > 0 && r == Resampling::Mode) {
                    int best = 0;
                    for (const auto& [value, n] : counts) {
                        if (n > best) best = n, v = value;
                    }
                }
                o[0] = std::uint8_t(v);
            }
        }
    }
    return out;
}

// 37 x 23 nodes with no-data in places, and none valid in the top left 9 x 9
// (a whole block at factors 2, 3 and 8).
std::vector<std::uint8_t> Nodes(const wts::LayerInfo& l) {
    std::vector<std::uint8_t> n(static_cast<std::size_t>(l.width) * l.height * wts::BytesPerNode(l.kind));
    for (int y = 0; y < l.height; ++y) {
        for (int x = 0; x < l.width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * l.width + x;
            const bool none = (x < 9 && y < 9) || (x * 7 + y * 3) % 11 == 0;
            const int v = (x * 13 + y * 29 + (x * y) % 7) % 5 * 40 + 10;  // few values: modes have ties and runs
            switch (l.kind) {
                case LayerKind::Attribute: {
                    const float f = none ? l.noValue : static_cast<float>(v) + 0.25f * static_cast<float>(x % 3);
                    std::memcpy(&n[4 * i], &f, 4);
                    break;
                }
                case LayerKind::Rgba:
                    n[4 * i] = std::uint8_t(v);
                    n[4 * i + 1] = std::uint8_t(255 - v);
                    n[4 * i + 2] = std::uint8_t(x * 5);
                    n[4 * i + 3] = none ? 0 : std::uint8_t(255 - (y % 3) * 60);
                    break;
                default:
                    n[i] = none ? 0 : std::uint8_t(v);
                    break;
            }
        }
    }
    return n;
}

TEST(WtsOverviewResampling, MatchesAPlainComputationBlockByBlockWhateverTheRowsComeIn) {
    const struct {
        LayerKind kind;
        Resampling resampling;
    } cases[] = {
        {LayerKind::Attribute, Resampling::Average}, {LayerKind::Attribute, Resampling::Nearest},
        {LayerKind::Attribute, Resampling::Mode},    {LayerKind::Semantic, Resampling::Mode},
        {LayerKind::Semantic, Resampling::Nearest},  {LayerKind::Gray, Resampling::Average},
        {LayerKind::Rgba, Resampling::Average},      {LayerKind::Rgba, Resampling::Nearest},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(wts::KindName(c.kind)) + " " + wts::ResamplingName(c.resampling));
        wts::LayerInfo l = TestLayer("l", c.kind, 37, 23, 4);
        l.noValue = -5.0f;
        if (c.kind != LayerKind::Attribute && c.kind != LayerKind::Rgba) l.nodata = 0;
        if (c.kind == LayerKind::Rgba) l.alpha = wts::AlphaSource::Band;
        l.overviewFactors = {2, 3, 8};
        const std::vector<std::uint8_t> full = Nodes(l);
        wts::OverviewBuilder builder(l, c.resampling);
        const std::size_t rowBytes = static_cast<std::size_t>(l.width) * wts::BytesPerNode(l.kind);
        std::vector<wts::LevelTile> tiles;
        for (int y = 0, step = 1; y < l.height; y += step, step = step % 5 + 1) {
            const int rows = std::min(step, l.height - y);
            builder.AddRows(0, &full[static_cast<std::size_t>(y) * rowBytes], rows);
            for (wts::LevelTile& t : builder.TakeTiles()) tiles.push_back(std::move(t));
        }
        EXPECT_EQ(static_cast<std::int64_t>(tiles.size()), builder.TotalTiles());
        for (int level = 1; level <= 3; ++level) {
            const wts::LayerInfo p = l.Plane(level, 0);
            std::vector<std::uint8_t> got(static_cast<std::size_t>(p.width) * p.height * wts::BytesPerNode(l.kind),
                                          0xee);
            for (const wts::LevelTile& t : tiles) {
                if (t.level != level) continue;
                EXPECT_EQ(t.width, p.TileWidth(t.column));
                EXPECT_EQ(t.height, p.TileHeight(t.row));
                wts::CopyTileIntoRectangle(p, t.row, t.column, t.nodes.data(), 0, 0, p.width, p.height, got.data());
            }
            const std::vector<std::uint8_t> want = Reference(l, full, l.overviewFactors[level - 1], c.resampling);
            EXPECT_EQ(got, want) << "level " << level;
            if (c.resampling != Resampling::Nearest) {
                // The all-no-data block stays no-data.
                std::vector<std::uint8_t> noData(wts::BytesPerNode(l.kind), 0);
                if (c.kind == LayerKind::Attribute) std::memcpy(noData.data(), &l.noValue, 4);
                EXPECT_TRUE(std::equal(noData.begin(), noData.end(), got.begin())) << "level " << level;
            }
        }
    }
}

TEST(WtsOverviewResampling, EachBandsLevelsComeFromItsOwnRowsInWhateverOrderTheBandsCome) {
    const struct {
        const char* order;
        Resampling resampling;
        bool bandAfterBand;  // as a writer packs them; else a strip of each band in turn
    } cases[] = {
        {"band after band, average", Resampling::Average, true},
        {"band after band, mode", Resampling::Mode, true},
        {"interleaved, average", Resampling::Average, false},
        {"interleaved, nearest", Resampling::Nearest, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        wts::LayerInfo l = TestLayer("l", LayerKind::Attribute, 37, 23, 4);
        l.noValue = -5.0f;
        l.bands.resize(3);
        l.overviewFactors = {2, 3, 8};
        // Band b: the nodes of one band moved by 100 b, so that a band's level
        // computed from another band's rows shows.
        std::vector<std::vector<std::uint8_t>> full;
        for (int b = 0; b < 3; ++b) {
            std::vector<std::uint8_t> n = Nodes(l);
            for (std::size_t i = 0; i < n.size() / 4; ++i) {
                float v = F(n, i);
                if (v != l.noValue) v += 100.0f * static_cast<float>(b);
                std::memcpy(&n[4 * i], &v, 4);
            }
            full.push_back(std::move(n));
        }
        wts::OverviewBuilder builder(l, c.resampling);
        const std::size_t rowBytes = static_cast<std::size_t>(l.width) * 4;
        std::vector<wts::LevelTile> tiles;
        const auto feed = [&](int b, int y, int rows) {
            builder.AddRows(b, &full[static_cast<std::size_t>(b)][static_cast<std::size_t>(y) * rowBytes], rows);
            for (wts::LevelTile& t : builder.TakeTiles()) tiles.push_back(std::move(t));
        };
        if (c.bandAfterBand) {
            for (int b = 0; b < 3; ++b) {
                for (int y = 0; y < l.height; y += 5) feed(b, y, std::min(5, l.height - y));
            }
        } else {
            for (int y = 0; y < l.height; y += 4) {
                for (int b : {2, 0, 1}) feed(b, y, std::min(4, l.height - y));
            }
        }
        EXPECT_EQ(static_cast<std::int64_t>(tiles.size()), builder.TotalTiles());
        for (int b = 0; b < 3; ++b) {
            for (int level = 1; level <= 3; ++level) {
                const wts::LayerInfo p = l.Plane(level, b);
                std::vector<std::uint8_t> got(static_cast<std::size_t>(p.width) * p.height * 4, 0xee);
                for (const wts::LevelTile& t : tiles) {
                    if (t.level != level || t.band != b) continue;
                    wts::CopyTileIntoRectangle(p, t.row, t.column, t.nodes.data(), 0, 0, p.width, p.height, got.data());
                }
                EXPECT_EQ(got,
                          Reference(l, full[static_cast<std::size_t>(b)], l.overviewFactors[level - 1], c.resampling))
                    << "band " << b << " level " << level;
            }
        }
        // Every band has all its rows: one more is refused.
        for (int b = 0; b < 3; ++b) EXPECT_THROW(builder.AddRows(b, full[0].data(), 1), wts::Error) << b;
    }
}

TEST(WtsOverviewResampling, AverageNeverLandsOnTheNoDataValue) {
    // A block of 99 and 101 around the no-data value 100: valid, so not 100.
    wts::LayerInfo l = TestLayer("l", LayerKind::Gray, 2, 1, 256);
    l.nodata = 100;
    const std::vector<std::uint8_t> nodes{99, 101};
    const std::vector<std::uint8_t> got = wts::ReduceNodes(l, nodes.data(), 2, Resampling::Average);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0], 100);
    EXPECT_NEAR(got[0], 100, 1);
}

// ---- levels in a store ---------------------------------------------------------

std::vector<std::uint8_t> DecodePlane(const std::string& path, const wts::LayerInfo& plane) {
    wts::TileStore store = wts::TileStore::Open(path, false);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(plane.width) * plane.height * wts::BytesPerNode(plane.kind));
    wts::DecodeWindow(store, plane, wts::Window::Of(plane), 2, out.data());
    return out;
}

wts::LayerInfo Stored(const std::string& path) {
    wts::TileStore store = wts::TileStore::Open(path, false);
    return *store.FindLayer("l");
}

TEST(WtsOverviewStore, LevelsAreWrittenWithTheirLayerAsTheReferenceGivesThem) {
    const struct {
        const char* name;
        GDALDataType type;
        bool lossy;
        std::optional<wts::Resampling> resampling;  // nothing: the layer's default
    } cases[] = {
        {"loss-less floats, average", GDT_Float32, false, std::nullopt},
        {"lossy floats, average", GDT_Float32, true, std::nullopt},
        {"loss-less floats, nearest", GDT_Float32, false, Resampling::Nearest},
        {"classes, mode by default", GDT_Byte, false, std::nullopt},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = 70, h = 45;
        std::vector<double> values;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const bool none = x < 10 && y < 10;
                values.push_back(none                 ? 0
                                 : c.type == GDT_Byte ? (x / 3 + y / 5) % 4 + 1
                                                      : 300 + 50 * std::sin(x * 0.2) + y * 0.5);
            }
        }
        wts::DatasetPtr ds = MemoryRaster(w, h, 1, c.type, values, 0.0);
        if (c.type == GDT_Byte) {
            GDALColorTable ct;
            for (int i = 0; i < 5; ++i) {
                const GDALColorEntry e{short(i * 40), 0, 0, 255};
                ct.SetColorEntry(i, &e);
            }
            ds->GetRasterBand(1)->SetColorTable(&ct);
        }
        const wts::RasterSource source(*ds, "mem.tif");
        wts::LayerChoice choice;
        choice.name = "l";
        choice.tileSize = 16;
        choice.lossy = c.lossy;
        choice.modeGiven = true;
        std::vector<wts::LayerPlan> plans = source.Plan(choice);
        ASSERT_EQ(plans.size(), 1u);
        plans[0].info.overviewFactors = {2, 4};
        wts::WriteOptions options;
        options.threads = 3;
        options.resampling = c.resampling;
        const std::string path = dir / (std::string(c.name) + ".wts");
        const auto summaries = wts::WriteLayers(source, path, plans, options, {});
        const wts::LayerInfo layer = Stored(path);
        ASSERT_EQ(layer.overviewFactors, (std::vector<int>{2, 4}));
        std::vector<std::uint8_t> full;
        bool sawNaN = false;
        source.ReadRows(plans[0], 0, h, full, sawNaN);
        const Resampling r = c.resampling.value_or(wts::DefaultResampling(layer.kind));
        EXPECT_EQ(r, c.type == GDT_Byte ? Resampling::Mode : c.resampling.value_or(Resampling::Average));
        for (int level = 1; level <= 2; ++level) {
            const wts::LayerInfo plane = layer.Plane(level, 0);
            const std::vector<std::uint8_t> want = Reference(layer, full, layer.overviewFactors[level - 1], r);
            const std::vector<std::uint8_t> got = DecodePlane(path, plane);
            if (!c.lossy) {
                EXPECT_EQ(got, want) << "level " << level;
            } else {
                const wts::TileErrors e = wts::MeasureTile(layer, want.data(), got.data(), want.size() / 4);
                EXPECT_LE(e.judged.MeanRelative(), layer.AllowedRelErr()) << "level " << level;
                EXPECT_EQ(e.judged.noDataMismatches, 0) << "level " << level;
            }
        }
        wts::TileStore store = wts::TileStore::Open(path, false);
        const wts::LayerStats stats = store.Stats(layer);
        // 5 x 3 tiles, 3 x 2 at 2x (35 x 23), 2 x 1 at 4x (18 x 12).
        EXPECT_EQ(stats.levelTiles, (std::vector<std::int64_t>{15, 6, 2}));
        EXPECT_EQ(stats.overTarget, 0);
        EXPECT_EQ(summaries[0].stats.tiles, 23);
    }
}

TEST(WtsOverviewStore, RebuildReplacesTheLevelsAndAFailedOneLeavesThemAsTheyWere) {
    TempDir dir;
    const std::string path = dir / "s.wts";
    std::vector<wts::LayerInfo> layers{TestLayer("l", LayerKind::Attribute, 70, 45, 16)};
    layers[0].lossy = false;
    WriteStore(path, layers);
    const std::vector<std::uint8_t> full = DecodeTileByTile(path, layers[0]);

    const auto expectLevels = [&](const std::vector<int>& factors) {
        const wts::LayerInfo l = Stored(path);
        ASSERT_EQ(l.overviewFactors, factors);
        for (int level = 1; level < l.Levels(); ++level) {
            EXPECT_EQ(DecodePlane(path, l.Plane(level, 0)), Reference(l, full, factors[level - 1], Resampling::Average))
                << "level " << level;
        }
        wts::TileStore store = wts::TileStore::Open(path, false);
        const wts::LayerStats stats = store.Stats(l);
        std::int64_t tiles = 0;
        for (int level = 0; level < l.Levels(); ++level) {
            const wts::LayerInfo p = l.Plane(level, 0);
            tiles += static_cast<std::int64_t>(p.TileRows()) * p.TileColumns();
        }
        EXPECT_EQ(stats.tiles, tiles);  // no tile of an earlier build is left
    };

    EXPECT_EQ(wts::RebuildOverviews(path, "l", {2, 4, 8}, Resampling::Average, 2).overviewFactors,
              (std::vector<int>{2, 4, 8}));
    expectLevels({2, 4, 8});
    wts::RebuildOverviews(path, "l", {3}, Resampling::Average, 1);
    expectLevels({3});

    // Stopped half way: nothing of the new build stays.
    int calls = 0;
    EXPECT_THROW(wts::RebuildOverviews(path, "l", {2, 4}, Resampling::Average, 2,
                                       [&](double) {
                                           if (++calls == 1) throw wts::Error(path, "stopped");
                                       }),
                 wts::Error);
    EXPECT_EQ(calls, 1);
    expectLevels({3});
    // Factors the layer cannot have, or a layer it lacks, change nothing either.
    EXPECT_THROW(wts::RebuildOverviews(path, "l", {2, 100}, Resampling::Average, 1), wts::Error);
    EXPECT_THROW(wts::RebuildOverviews(path, "other", {2}, Resampling::Average, 1), wts::Error);
    expectLevels({3});

    wts::RebuildOverviews(path, "l", {}, Resampling::Average, 1);
    expectLevels({});
}

TEST(WtsOverviewStore, AReaderOfLevelsBuiltAgainWithTheSameFactorsIsToldTheyWereReplaced) {
    // Level 1 read on either side of a build would mix two builds.
    TempDir dir;
    const std::string path = dir / "s.wts";
    std::vector<wts::LayerInfo> layers{TestLayer("l", LayerKind::Attribute, 70, 45, 16)};
    layers[0].measured = R"({"measure":"valid nodes","mean_rel_err":0.001})";
    WriteStore(path, layers);
    wts::RebuildOverviews(path, "l", {2}, Resampling::Average, 1);
    wts::TileStore reader = wts::TileStore::Open(path, false);
    const wts::LayerInfo level = reader.FindLayer("l")->Plane(1, 0);
    ASSERT_TRUE(reader.ReadTile(level, 0, 0));
    for (const Resampling how : {Resampling::Average, Resampling::Nearest}) {
        EXPECT_EQ(wts::RebuildOverviews(path, "l", {2}, how, 1).overviewFactors, std::vector<int>{2});
        try {
            (void)reader.ReadTile(level, 0, 1);
            ADD_FAILURE() << "read from the new build";
        } catch (const wts::Error& e) {
            EXPECT_EQ(std::string(e.what()), path + ": layer 'l' was replaced while it was read; read it again");
        }
    }
    // The measures of the encode stay, the count of builds follows them.
    EXPECT_EQ(reader.FindLayer("l")->measured, R"({"measure":"valid nodes","mean_rel_err":0.001,"overview_builds":3})");
}

}  // namespace
}  // namespace wavetile::testing
