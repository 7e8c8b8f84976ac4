// The plane hosts judge RGBA tiles by: the Y of every colour, as written
// down here from its definition, in every kernel variant; the tile it is
// taken from stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "codec/TileMeasure.hpp"
#include "transforms/KernelVariants.hpp"

namespace {

using Velmora::Pontix::Core::SpatialAPI::LumaPlane;

TEST(LumaPlane, IsTheRoundedBt601LumaOfEveryColour) {
    std::vector<std::uint8_t> pixels(4 * 65536), before, luma(65536);
    const int variants = wavetile::testing::ForEachKernelIsa([&](auto) {
        for (int r = 0; r < 256; ++r) {
            for (int gb = 0; gb < 65536; ++gb) {
                const std::uint8_t px[4] = {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(gb >> 8),
                                            static_cast<std::uint8_t>(gb & 255), static_cast<std::uint8_t>(gb * 7)};
                std::copy(px, px + 4, &pixels[4 * static_cast<std::size_t>(gb)]);
            }
            before = pixels;
            LumaPlane(pixels.data(), 65536, luma.data());
            ASSERT_EQ(pixels, before);
            for (int gb = 0; gb < 65536; ++gb) {
                const double y = std::floor(0.299 * r + 0.587 * (gb >> 8) + 0.114 * (gb & 255) + 0.5);
                ASSERT_EQ(luma[static_cast<std::size_t>(gb)], std::clamp(y, 0.0, 255.0))
                    << "r " << r << " g " << (gb >> 8) << " b " << (gb & 255);
            }
        }
    });
    EXPECT_GE(variants, 1);
}

}  // namespace
