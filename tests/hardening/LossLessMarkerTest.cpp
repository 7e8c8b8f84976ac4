// Loss-less records of tiles whose nodes lie near the marker, within the
// marker test's tolerance but not equal to it, keep their values: only a
// tile of exact markers becomes a kind-4 record.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "support/Records.hpp"

namespace {

using namespace wavetile::testing;

struct MarkerCase {
    const char* name;
    ObjectsEnum type;
    float noValue;
    float attributeValue;     // every node of an attribute tile
    std::uint8_t classValue;  // every node of a class tile
    std::uint8_t kind;        // record kind expected
};

TEST(LossLessMarkers, OnlyExactMarkersAreDropped) {
    const MarkerCase cases[] = {
        // Class 200 lies within 100 (1 % of -10000) of the marker byte 240.
        {"uniform class tile, default marker", ObjectsEnum::SemanticByte, -10000.0f, 0, 200, 3},
        {"class tile of marker bytes", ObjectsEnum::SemanticByte, -10000.0f, 0, 240, 4},
        {"huge marker, any class", ObjectsEnum::SemanticByte, 3.0e38f, 0, 17, 3},
        {"heights within 1 % of the marker", ObjectsEnum::Attribute, -10000.0f, -9950.0f, 0, 3},
        {"negative zero, marker zero", ObjectsEnum::Attribute, 0.0f, -0.0f, 0, 3},
        {"heights equal to the marker", ObjectsEnum::Attribute, -10000.0f, -10000.0f, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Codec codec = MakeCodec(MakeParams(c.type, 0, 16, 16, c.noValue));
        std::vector<std::uint8_t> tile;
        if (c.type == ObjectsEnum::Attribute) {
            tile.resize(16 * 16 * 4);
            for (std::size_t i = 0; i < tile.size(); i += 4) std::memcpy(&tile[i], &c.attributeValue, 4);
        } else {
            tile.assign(16 * 16, c.classValue);
        }
        const auto rec = Pack(codec, tile.data(), tile.size(), 16, 16);
        ASSERT_FALSE(rec.empty());
        EXPECT_EQ(rec[13], c.kind);
        std::vector<std::uint8_t> back(tile.size(), 0x5A);
        ASSERT_EQ(codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, back.data()), 0);
        EXPECT_EQ(back, tile);
    }
}

}  // namespace
