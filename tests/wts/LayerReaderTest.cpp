// Reading layers out of a store: windows decoded as the tiles decode one by
// one, from the tiles they need only; windows outside the layer refused; the
// choice of the layer.
#include <gtest/gtest.h>

#include <cstring>

#include "WtsFixtures.hpp"
#include "support/TempDir.hpp"
#include "wts/Error.hpp"
#include "wts/LayerReader.hpp"
#include "wts/TileCoder.hpp"

namespace wavetile::testing {
namespace {

using wavetile::testing::TempDir;

// The window's nodes cut out of a whole layer's nodes.
std::vector<std::uint8_t> Cut(const wts::LayerInfo& l, const std::vector<std::uint8_t>& whole, const wts::Window& w) {
    const auto bpn = static_cast<std::size_t>(wts::BytesPerNode(l.kind));
    std::vector<std::uint8_t> out;
    for (int y = w.yoff; y < w.yoff + w.height; ++y) {
        const std::size_t first =
            static_cast<std::size_t>(y) * static_cast<std::size_t>(l.width) + static_cast<std::size_t>(w.xoff);
        out.insert(out.end(), whole.begin() + static_cast<std::ptrdiff_t>(first * bpn),
                   whole.begin() + static_cast<std::ptrdiff_t>((first + static_cast<std::size_t>(w.width)) * bpn));
    }
    return out;
}

// Whether tile (row, column) holds a node of the window.
bool Needed(const wts::LayerInfo& l, const wts::Window& w, int row, int column) {
    // Both ends of the tile range are inclusive, so the far end is taken from the window's last
    // node, offset + size - 1. Without the -1 a window ending on a tile border, such as columns 0
    // to 15, would also claim the next tile. For {64, 32, 6, 13} the rows give 32 / 16 = 2 to 44 /
    // 16 = 2 and the columns 64 / 16 = 4 to 69 / 16 = 4: one tile.
    const int ts = l.tileSize;
    return row >= w.yoff / ts && row <= (w.yoff + w.height - 1) / ts && column >= w.xoff / ts &&
           column <= (w.xoff + w.width - 1) / ts;
}

// 70 x 45 nodes in tiles of 16: five tile columns (the last 6 wide), three
// tile rows (the last 13 high).
TEST(WtsWindow, DecodesWhatTheTilesDecodeToReadingOnlyTheTilesItNeeds) {
    const struct {
        const char* name;
        wts::Window window;
        std::int64_t tiles;
    } windows[] = {
        {"whole layer", {0, 0, 70, 45}, 15},
        {"one node inside a tile", {5, 7, 1, 1}, 1},
        {"the last node", {69, 44, 1, 1}, 1},
        {"across a tile corner", {15, 15, 2, 2}, 4},
        {"rows across every tile column", {0, 20, 70, 3}, 5},
        {"the corner edge tile", {64, 32, 6, 13}, 1},
        {"a column through every tile row", {33, 0, 1, 45}, 3},
    };
    TempDir dir;
    for (const wts::LayerKind kind : {wts::LayerKind::Attribute, wts::LayerKind::Rgba}) {
        const std::string kindName = wts::KindName(kind);
        std::vector<wts::LayerInfo> clean{TestLayer("l", kind, 70, 45, 16)};
        WriteStore(dir / (kindName + ".wts"), clean);
        const std::vector<std::uint8_t> whole = DecodeTileByTile(dir / (kindName + ".wts"), clean[0]);
        if (kind == wts::LayerKind::Rgba) {
            ASSERT_EQ(whole, LayerNodes(clean[0]));  // loss-less
        }
        for (const auto& c : windows) {
            // The same records, with every tile the window does not need damaged.
            std::vector<wts::LayerInfo> layers{clean[0]};
            const std::string path = dir / (kindName + ", " + c.name + ".wts");
            WriteStore(path, layers,
                       [&](const wts::LayerInfo& l, int row, int column) { return !Needed(l, c.window, row, column); });
            const wts::LayerInfo& l = layers[0];
            ASSERT_TRUE(c.window.Inside(l));
            EXPECT_EQ(c.window.Tiles(l), c.tiles);
            const std::vector<std::uint8_t> expected = Cut(l, whole, c.window);
            wts::TileStore store = wts::TileStore::Open(path, false);
            for (const int threads : {1, 3}) {
                SCOPED_TRACE(kindName + ", " + c.name + ", threads " + std::to_string(threads));
                std::vector<std::uint8_t> out(expected.size(), 0xAB);
                wts::DecodeWindow(store, l, c.window, threads, out.data());
                EXPECT_EQ(out, expected);

                // In strips: consecutive window rows, together the same nodes and tiles.
                std::vector<std::uint8_t> strips;
                int nextRow = 0;
                std::int64_t tiles = 0;
                wts::DecodeWindowInStrips(store, l, c.window, threads,
                                          [&](int y, int rows, std::vector<std::uint8_t>& nodes, std::int64_t n) {
                                              EXPECT_EQ(y, nextRow);
                                              EXPECT_EQ(nodes.size(),
                                                        static_cast<std::size_t>(rows) *
                                                            static_cast<std::size_t>(c.window.width) *
                                                            static_cast<std::size_t>(wts::BytesPerNode(kind)));
                                              nextRow = y + rows;
                                              tiles += n;
                                              strips.insert(strips.end(), nodes.begin(), nodes.end());
                                          });
                EXPECT_EQ(nextRow, c.window.height);
                EXPECT_EQ(tiles, c.tiles);
                EXPECT_EQ(strips, expected);
            }
        }
    }
}

TEST(WtsWindow, RefusesWindowsOutsideTheLayer) {
    TempDir dir;
    std::vector<wts::LayerInfo> layers{TestLayer("dem", wts::LayerKind::Attribute, 40, 30, 16)};
    const std::string path = dir / "s.wts";
    WriteStore(path, layers);
    const wts::LayerInfo& l = layers[0];
    wts::TileStore store = wts::TileStore::Open(path, false);
    EXPECT_TRUE(wts::Window::Of(l).Inside(l));
    const struct {
        wts::Window window;
        const char* text;
    } cases[] = {
        {{30, 0, 11, 1}, "30 0 11 1"},  // one column too wide
        {{0, 29, 1, 2}, "0 29 1 2"},    // one row too high
        {{-1, 0, 1, 1}, "-1 0 1 1"},
        {{0, 0, 0, 5}, "0 0 0 5"},  // no nodes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_FALSE(c.window.Inside(l));
        std::vector<std::uint8_t> out(64 * 4);
        try {
            wts::DecodeWindow(store, l, c.window, 1, out.data());
            ADD_FAILURE() << "decoded a window outside the layer";
        } catch (const wts::Error& e) {
            EXPECT_EQ(e.kind(), wts::ErrorKind::BadRequest);
            EXPECT_EQ(e.what(), path + ": the window " + c.text + " is not inside layer 'dem' (40 x 30)");
        }
    }
}

TEST(WtsLayerChoice, TakesTheNamedLayerOrTheOnlyOne) {
    TempDir dir;
    const struct {
        const char* name;
        std::vector<const char*> layers;
        std::optional<std::string> asked;
        std::string chosen;   // empty: refused with `message`
        std::string message;  // after "STORE: "
    } cases[] = {
        {"no layers, none named", {}, std::nullopt, "", "the store holds no layers"},
        {"no layers, one named", {}, "a", "", "no layer 'a'"},
        {"one layer, none named", {"a"}, std::nullopt, "a", ""},
        {"one layer, named", {"a"}, "a", "a", ""},
        {"one layer, another named", {"a"}, "b", "", "no layer 'b'"},
        {"several layers, none named",
         {"a", "b", "c"},
         std::nullopt,
         "",
         "the store holds 3 layers; name one (a, b, c)"},
        {"several layers, one named", {"a", "b", "c"}, "b", "b", ""},
        {"several layers, an unknown one named", {"a", "b", "c"}, "B", "", "no layer 'B'"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<wts::LayerInfo> layers;
        for (const char* name : c.layers) layers.push_back(TestLayer(name, wts::LayerKind::Gray, 5, 4, 4));
        const std::string path = dir / (std::to_string(n++) + ".wts");
        WriteStore(path, layers);
        wts::TileStore store = wts::TileStore::Open(path, false);
        try {
            const wts::LayerInfo l = wts::ChooseLayer(store, c.asked);
            EXPECT_EQ(l.name, c.chosen);
            EXPECT_NE(l.id, 0);
        } catch (const wts::Error& e) {
            EXPECT_EQ(c.chosen, "") << e.what();
            EXPECT_EQ(e.kind(), wts::ErrorKind::Unmet);
            EXPECT_EQ(e.what(), path + ": " + c.message);
        }
    }
}

}  // namespace
}  // namespace wavetile::testing
