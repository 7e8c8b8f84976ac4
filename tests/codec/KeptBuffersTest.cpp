// A codec keeps its work buffers from one call to the next. Whatever an
// earlier tile left in them, a record and a decoded tile are what a fresh
// codec gives, byte for byte; a failed call and a very large tile leave no
// buffers behind.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/TestHooks.hpp"
#include "pipelines/WaveletCompressor2D.hpp"
#include "support/RecordingMessages.hpp"
#include "support/Records.hpp"

namespace {

using namespace wavetile::testing;
namespace core = Velmora::Pontix::WaveletCompressorCore;

constexpr float kNV = -10000.0f;

struct Tile {
    int rows, cols;
    std::vector<std::uint8_t> bytes;
};

// Terrain heights with a block of markers, or textured bytes; `seed` makes
// tiles of the same size differ.
Tile MakeTile(ObjectsEnum layer, int rows, int cols, unsigned seed) {
    const std::size_t n = static_cast<std::size_t>(rows) * cols;
    Tile t{rows, cols, {}};
    if (layer == ObjectsEnum::Attribute) {
        std::vector<float> v(n);
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < cols; ++c) {
                float h =
                    500.0f +
                    80.0f * std::sin(0.05f * static_cast<float>(r * seed)) * std::cos(0.09f * static_cast<float>(c)) +
                    0.01f * static_cast<float>((r * 31 + c * 17 + seed) % 23);
                if (r < 4 && c >= cols - 6) h = kNV;
                v[static_cast<std::size_t>(r) * cols + c] = h;
            }
        }
        const auto* raw = reinterpret_cast<const std::uint8_t*>(v.data());
        t.bytes.assign(raw, raw + v.size() * sizeof(float));
        return t;
    }
    const std::size_t channels = layer == ObjectsEnum::ImageRGBA ? 4 : 1;
    t.bytes.resize(n * channels);
    for (std::size_t i = 0; i < t.bytes.size(); ++i) {
        const std::size_t r = i / channels / static_cast<std::size_t>(cols);
        const std::size_t c = i / channels % static_cast<std::size_t>(cols);
        const double v = 120.0 +
                         90.0 * std::sin(0.07 * static_cast<double>(r + seed)) *
                             std::cos(0.13 * static_cast<double>(c + i % channels)) +
                         static_cast<double>((i * 7 + seed) % 9);
        t.bytes[i] = layer == ObjectsEnum::SemanticByte ? static_cast<std::uint8_t>(1 + static_cast<int>(v) / 50)
                                                        : static_cast<std::uint8_t>(v);
    }
    return t;
}

Params LossyParams(ObjectsEnum layer, const Tile& t, double relErr) {
    return MakeParams(layer, 1, static_cast<std::uint32_t>(t.rows), static_cast<std::uint32_t>(t.cols), kNV, relErr);
}

std::vector<std::uint8_t> FreshRecord(ObjectsEnum layer, const Tile& t, double relErr) {
    Codec codec = MakeCodec(LossyParams(layer, t, relErr));
    return Pack(codec, t.bytes.data(), t.bytes.size(), t.rows, t.cols);
}

std::vector<std::uint8_t> Decoded(Codec& codec, const std::vector<std::uint8_t>& record, std::size_t bytes) {
    std::vector<std::uint8_t> out(bytes, 0xEE);
    EXPECT_EQ(codec.Decode(record.data(), static_cast<std::int32_t>(record.size()), nullptr, out.data()), 0);
    return out;
}

std::vector<std::uint8_t> FreshDecoded(const std::vector<std::uint8_t>& record, std::size_t bytes) {
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute));
    return Decoded(codec, record, bytes);
}

// Big, small, big again (and sizes that pad to the same grid), for every
// layer type: one codec's records and decoded tiles are the fresh codecs'.
TEST(KeptBuffers, BigThenSmallThenBigGivesTheRecordsOfFreshCodecs) {
    const struct {
        ObjectsEnum layer;
        const char* name;
    } layers[] = {{ObjectsEnum::Attribute, "attribute"},
                  {ObjectsEnum::GrayScale, "gray"},
                  {ObjectsEnum::SemanticByte, "semantic"},
                  {ObjectsEnum::ImageRGBA, "rgba"}};
    const int sizes[][2] = {{128, 128}, {40, 72}, {20, 12}, {128, 128}, {100, 90}, {128, 96}};
    for (const auto& l : layers) {
        for (double relErr : {0.002, 0.03}) {
            Codec kept = MakeCodec(MakeParams(l.layer, 1, 128, 128, kNV, relErr));
            unsigned seed = 1;
            for (const auto& s : sizes) {
                const Tile t = MakeTile(l.layer, s[0], s[1], seed++);
                const std::string what = std::string(l.name) + " " + std::to_string(t.rows) + "x" +
                                         std::to_string(t.cols) + " at " + std::to_string(relErr);
                const auto fresh = FreshRecord(l.layer, t, relErr);
                ASSERT_FALSE(fresh.empty()) << what;
                const auto record = Pack(kept, t.bytes.data(), t.bytes.size(), t.rows, t.cols);
                EXPECT_EQ(record, fresh) << what;
                EXPECT_GT(kept.Engine()->KeptBufferBytes(), 0u) << what;
                EXPECT_EQ(Decoded(kept, fresh, t.bytes.size()), FreshDecoded(fresh, t.bytes.size())) << what;
            }
        }
    }
}

// One codec switched between layer types keeps giving fresh codecs' records.
TEST(KeptBuffers, LayerTypeChangesBetweenTiles) {
    const ObjectsEnum order[] = {ObjectsEnum::ImageRGBA, ObjectsEnum::Attribute,    ObjectsEnum::GrayScale,
                                 ObjectsEnum::ImageRGBA, ObjectsEnum::SemanticByte, ObjectsEnum::Attribute};
    Codec kept = MakeCodec(MakeParams(ObjectsEnum::Attribute, 1, 96, 96, kNV, 0.01));
    unsigned seed = 3;
    for (ObjectsEnum layer : order) {
        const Tile t = MakeTile(layer, 96, 80, seed++);
        const Params p = LossyParams(layer, t, 0.01);
        kept.SetParameters(&p, 32);
        const auto record = Pack(kept, t.bytes.data(), t.bytes.size(), t.rows, t.cols);
        EXPECT_EQ(record, FreshRecord(layer, t, 0.01)) << static_cast<int>(layer);
        EXPECT_EQ(Decoded(kept, record, t.bytes.size()), FreshDecoded(record, t.bytes.size()))
            << static_cast<int>(layer);
    }
}

// An attribute record whose stream is shorter than 2 bytes decodes as a grid
// of zeros (markers restored), also on a codec whose grid holds a tile.
TEST(KeptBuffers, AttributeStreamShorterThanTwoBytesDecodesAsZeros) {
    const Tile t = MakeTile(ObjectsEnum::Attribute, 64, 64, 5);
    const auto record = FreshRecord(ObjectsEnum::Attribute, t, 0.01);
    ASSERT_EQ(record[13], 2);
    // Kind 2: the stream size at 55, the stream, the marker count, the index block.
    const std::uint32_t streamSize = ReadU32(record, 55);
    for (std::uint32_t kept : {0u, 1u}) {
        std::vector<std::uint8_t> cut(record.begin(), record.begin() + 59 + kept);
        cut.insert(cut.end(), record.begin() + 59 + streamSize, record.end());
        WriteU32(cut, 55, kept);
        Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute));
        Decoded(codec, record, t.bytes.size());  // leaves the tile's grid in the buffers
        const auto back = Decoded(codec, cut, t.bytes.size());
        EXPECT_EQ(back, FreshDecoded(cut, t.bytes.size())) << kept;
        std::vector<float> values(64 * 64);
        std::memcpy(values.data(), back.data(), back.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
            float original = 0.0f;
            std::memcpy(&original, t.bytes.data() + 4 * i, 4);
            ASSERT_EQ(values[i], original == kNV ? kNV : 0.0f) << kept << " node " << i;
        }
    }
}

// A failure releases every buffer (status 1, one message); the next call
// gives the fresh record again.
TEST(KeptBuffers, AFailedCallLeavesNoBuffers) {
    for (ObjectsEnum layer : {ObjectsEnum::Attribute, ObjectsEnum::GrayScale, ObjectsEnum::ImageRGBA}) {
        const Tile t = MakeTile(layer, 64, 64, 2);
        Codec codec = MakeCodec(LossyParams(layer, t, 0.01));
        const auto good = Pack(codec, t.bytes.data(), t.bytes.size(), t.rows, t.cols);
        ASSERT_FALSE(good.empty());
        ASSERT_GT(codec.Engine()->KeptBufferBytes(), 0u);
        std::vector<std::uint8_t> record;
        {
            RecordingMessages messages;
            core::testing::FailAllocationAfter(1);
            record = Pack(codec, t.bytes.data(), t.bytes.size(), t.rows, t.cols);
            core::testing::FailAllocationAfter(0);
            EXPECT_TRUE(record.empty()) << static_cast<int>(layer);
            EXPECT_EQ(messages.messages().size(), 1u) << static_cast<int>(layer);
        }
        EXPECT_EQ(codec.Engine()->KeptBufferBytes(), 0u) << static_cast<int>(layer);
        EXPECT_EQ(Pack(codec, t.bytes.data(), t.bytes.size(), t.rows, t.cols), good) << static_cast<int>(layer);
    }
}

// Buffers beyond the retention limit go after the call: a 1 x 2048 attribute
// tile (loss-less, but with the store's buffers for a 2048 square).
TEST(KeptBuffers, BuffersOfAVeryLargeSquareAreReleasedAfterTheCall) {
    const Tile wide = MakeTile(ObjectsEnum::Attribute, 1, 2048, 1);
    Codec codec = MakeCodec(LossyParams(ObjectsEnum::Attribute, wide, 0.01));
    const auto record = Pack(codec, wide.bytes.data(), wide.bytes.size(), wide.rows, wide.cols);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(codec.Engine()->KeptBufferBytes(), 0u);
    const Tile small = MakeTile(ObjectsEnum::Attribute, 64, 64, 1);
    ASSERT_FALSE(Pack(codec, small.bytes.data(), small.bytes.size(), small.rows, small.cols).empty());
    EXPECT_GT(codec.Engine()->KeptBufferBytes(), 0u);
    EXPECT_LE(codec.Engine()->KeptBufferBytes(), core::WaveletCompressor2D::kKeptBufferBytes);
}

}  // namespace
