/*
 * Copies raster samples into self-contained tiles of raw bytes. Both cutters step through the
 * raster row by row and shrink the tiles at the far edges, while Band extracts a single-channel
 * raster that ByteTiles can then cut.
 */
#include "peers/Tiles.hpp"

#include <algorithm>
#include <cstring>

namespace wavetile::bench {

std::vector<Tile> FloatTiles(const wavetile::testing::FloatRaster& r, int side) {
    std::vector<Tile> tiles;
    // The side must be positive, since a step of 0 would never reach the edge.
    for (int y = 0; y < r.height; y += side) {
        for (int x = 0; x < r.width; x += side) {
            const std::vector<float> v = wavetile::testing::CutTile(r, x, y, side, side);
            Tile t;
            // A width of 600 with side 256 gives tiles 256, 256 and 88 columns wide.
            t.cols = static_cast<std::uint32_t>(std::min(side, r.width - x));
            t.rows = static_cast<std::uint32_t>(std::min(side, r.height - y));
            t.isFloat = true;
            t.hasNoValue = r.hasNoData;
            // Narrowed to the type of the nodes: a double such as 0.1 equals no float.
            t.noValue = static_cast<float>(r.noData);
            t.raw.resize(v.size() * 4);
            std::memcpy(t.raw.data(), v.data(), t.raw.size());
            tiles.push_back(std::move(t));
        }
    }
    return tiles;
}

std::vector<Tile> ByteTiles(const wavetile::testing::ByteRaster& r, int side) {
    std::vector<Tile> tiles;
    for (int y = 0; y < r.height; y += side) {
        for (int x = 0; x < r.width; x += side) {
            Tile t;
            t.cols = static_cast<std::uint32_t>(std::min(side, r.width - x));
            t.rows = static_cast<std::uint32_t>(std::min(side, r.height - y));
            t.channels = static_cast<std::uint32_t>(r.bands);
            t.raw = wavetile::testing::CutTile(r, x, y, side, side);
            tiles.push_back(std::move(t));
        }
    }
    return tiles;
}

wavetile::testing::ByteRaster Band(const wavetile::testing::ByteRaster& r, int band) {
    wavetile::testing::ByteRaster g;
    g.width = r.width;
    g.height = r.height;
    g.bands = 1;
    g.pixels.resize(static_cast<std::size_t>(r.width) * r.height);
    // Bands are interleaved by pixel: in a three-band raster, band 1 of pixel 2 is at 2 * 3 + 1 =
    // 7.
    for (std::size_t i = 0; i < g.pixels.size(); ++i) g.pixels[i] = r.pixels[i * r.bands + band];
    return g;
}

}  // namespace wavetile::bench
