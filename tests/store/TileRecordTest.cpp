// Byte layout of the records the store writes, and header validation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "store/TileRecord.hpp"
#include "support/RecordingMessages.hpp"
#include "support/Records.hpp"
#include "support/TestEngine.hpp"

namespace {

namespace record = Velmora::Pontix::WaveletCompressorCore::record;
using VLSystem::ObjectsEnum;
using wavetile::testing::TestEngine;
using Bytes = std::vector<std::uint8_t>;

TEST(TileRecord, AllNoValueRecordOfA16x16AttributeTile) {
    TestEngine e;
    e.Configure(16, 16, -10000.0f);
    // The 0xEE fill makes any byte the writer skips show up in the comparison below.
    Bytes out(e.GetBufSize(16, 16), 0xEE);
    std::uint32_t size = 0;
    e.SaveTile_AllNodeIsNoValue(out.data(), size);
    // The size is the 22-byte fixed header plus the four bytes of the float marker.
    ASSERT_EQ(size, 26u);
    out.resize(size);
    const Bytes expected = {0x01, 0x1a, 0x00, 0x00, 0x00, 0x4c, 0x01, 0x00, 0x00, 0x03, 0x02, 0x04, 0x00,
                            0x01, 0x10, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x40, 0x1c, 0xc6};
    EXPECT_EQ(out, expected);
    // Saving also leaves the record kind on the engine.
    EXPECT_EQ(e.typeArch, 1);
}

TEST(TileRecord, LossLessAllNoValueRecordOfAn8x8SemanticTile) {
    TestEngine e;
    e.Configure(8, 8, 0.0f, ObjectsEnum::SemanticByte);
    // Every node equals the configured marker 0, so the lossless writer falls back to the short
    // record without node data.
    const Bytes tile(64, 0);
    Bytes out(e.GetBufSize(8, 8), 0xEE);
    std::uint32_t size = 0;
    e.SaveTile_LossLess(tile.data(), out.data(), size);
    // One byte follows the 22-byte fixed header here, where an attribute tile has four.
    ASSERT_EQ(size, 23u);
    out.resize(size);
    const Bytes expected = {0x01, 0x17, 0x00, 0x00, 0x00, 0x1a, 0x00, 0x00, 0x00, 0x01, 0x01, 0x04,
                            0x00, 0x04, 0x08, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(out, expected);
}

TEST(TileRecord, NonCompressionRecordHoldsTheRawFloats) {
    TestEngine e;
    e.Configure(3, 5, 0.0f);
    std::vector<float> tile(15);
    // Node 4 comes out as 0, which is the configured marker; it must be stored and read back like
    // any other value.
    for (int i = 0; i < 15; ++i) tile[i] = 0.25f * i - 1.0f;
    // The sides are swapped against Configure, which makes no difference because only the larger
    // one counts: 8 * 8 * 8 + 100 = 612 bytes.
    Bytes out(e.GetBufSize(5, 3));
    std::uint32_t size = 0;
    e.SaveTile_NonCompression(tile.data(), out.data(), size);
    // 22 header bytes plus 15 floats of 4 bytes make 82.
    ASSERT_EQ(size, 82u);
    out.resize(size);
    std::vector<float> back(15, 99.0f);
    e.ReadTile_NonCompression(out.data(), out.size(), back.data());
    EXPECT_FALSE(e.RecordRejected());
    EXPECT_EQ(back, tile);
    // One byte short: refused, output untouched.
    std::vector<float> untouched(15, 99.0f);
    e.ReadTile_NonCompression(out.data(), out.size() - 1, untouched.data());
    EXPECT_TRUE(e.RecordRejected());
    EXPECT_EQ(untouched, std::vector<float>(15, 99.0f));
}

// Every byte of the checksummed header range matters; payload bytes do not.
TEST(TileRecord, ChecksumCoversHeaderFromOffset9Only) {
    TestEngine e;
    e.Configure(40, 40, -10000.0f);
    std::vector<float> tile(1600);
    // The values run from 0 to 36, so no node is the marker and the record gets a real payload.
    for (int i = 0; i < 1600; ++i) tile[i] = static_cast<float>(i % 37);
    Bytes rec(e.GetBufSize(40, 40));
    std::uint32_t size = 0;
    e.SaveTile_LossLess(tile.data(), rec.data(), size);
    rec.resize(size);
    ASSERT_EQ(rec[13], 3);

    std::uint32_t rows = 0, cols = 0;
    std::uint8_t kind = 0;
    ObjectsEnum lt{};
    std::int32_t scales = 0;
    ASSERT_EQ(e.GetTileParams(rec.data(), rec.size(), rows, cols, kind, lt, scales), 1);
    // A side of 40 is aligned to 64, which is 2^6.
    EXPECT_EQ(scales, 6);
    // Flipping the lowest bit changes the byte sum by exactly one, so no single flip can cancel
    // out. A row count of 41 instead of 40 would be valid in itself; only the checksum gives it
    // away.
    for (std::size_t i = 9; i < 26; ++i) {
        Bytes bad = rec;
        bad[i] ^= 0x01;
        EXPECT_EQ(e.GetTileParams(bad.data(), bad.size(), rows, cols, kind, lt, scales), 0) << "offset " << i;
    }
    // The first byte lies outside the summed range, so it needs its own check: only 1 is accepted.
    for (std::uint8_t first : {0, 2, 255}) {
        Bytes bad = rec;
        bad[0] = first;
        EXPECT_EQ(e.GetTileParams(bad.data(), bad.size(), rows, cols, kind, lt, scales), 0);
    }
    Bytes payloadChanged = rec;
    payloadChanged.back() ^= 0xFF;
    EXPECT_EQ(e.GetTileParams(payloadChanged.data(), payloadChanged.size(), rows, cols, kind, lt, scales), 1);
}

TEST(TileRecord, HeaderOfAnRGBATileGivesTheAlignedLevels) {
    TestEngine e;
    Bytes rec(50, 0);
    rec[0] = 1;
    // The header size is a four-byte little-endian field at offset 1. Its upper three bytes are
    // already zero, so setting the lowest is enough.
    rec[1] = 50;
    const std::int32_t layer = 0x40401;
    std::memcpy(&rec[9], &layer, 4);
    rec[13] = 2;
    const std::uint32_t rows = 200, cols = 100;
    std::memcpy(&rec[14], &rows, 4);
    std::memcpy(&rec[18], &cols, 4);
    // Sealing comes last, because the checksum covers the fields written above.
    record::SealHeader(rec.data(), 50);
    std::uint32_t r = 0, c = 0;
    std::uint8_t kind = 0;
    ObjectsEnum lt{};
    std::int32_t scales = 0;
    ASSERT_EQ(e.GetTileParams(rec.data(), rec.size(), r, c, kind, lt, scales), 1);
    EXPECT_EQ(r, 200u);
    EXPECT_EQ(c, 100u);
    EXPECT_EQ(kind, 2);
    EXPECT_EQ(lt, ObjectsEnum::ImageRGBA);
    // The larger side, 200, is aligned to 256, which is 2^8.
    EXPECT_EQ(scales, 8);
    // The engine was never configured; reading the header is what sets its layer type.
    EXPECT_EQ(e.LayerType, ObjectsEnum::ImageRGBA);
    EXPECT_EQ(e.GetLayerType(rec.data(), rec.size()), ObjectsEnum::ImageRGBA);
}

TEST(TileRecord, HeaderSizeAndTileSidesAreCheckedAgainstTheRecord) {
    TestEngine e;
    e.Configure(16, 16, -10000.0f);
    Bytes rec(26);
    std::uint32_t size = 0;
    e.SaveTile_AllNodeIsNoValue(rec.data(), size);
    std::uint32_t r = 0, c = 0;
    std::uint8_t kind = 0;
    ObjectsEnum lt{};
    std::int32_t scales = 0;
    // headerSize below 22, past the record, negative.
    for (std::int32_t hs : {0, 9, 21, 27, -1, 0x7fffffff}) {
        Bytes bad = rec;
        std::memcpy(&bad[1], &hs, 4);
        EXPECT_EQ(e.GetTileParams(bad.data(), bad.size(), r, c, kind, lt, scales), 0) << hs;
    }
    // Tile sides outside 1 .. 8192.
    for (std::uint32_t side : {0u, 8193u, 0xffffffffu}) {
        Bytes bad = rec;
        std::memcpy(&bad[14], &side, 4);
        // The side is part of the summed range. Without a new checksum the record would be refused
        // for that reason, and the range check would go untested.
        wavetile::testing::Reseal(bad);
        EXPECT_EQ(e.GetTileParams(bad.data(), bad.size(), r, c, kind, lt, scales), 0) << side;
    }
    // 21 bytes is one short of the fixed header.
    EXPECT_EQ(e.GetTileParams(rec.data(), 21, r, c, kind, lt, scales), 0);
}

TEST(TileRecord, LossLessAllNoValueReaderUsesTheRecordsMarker) {
    TestEngine writer;
    writer.Configure(4, 4, -5.5f);
    const std::vector<float> tile(16, -5.5f);
    Bytes rec(writer.GetBufSize(4, 4));
    std::uint32_t size = 0;
    writer.SaveTile_LossLess(tile.data(), rec.data(), size);
    ASSERT_EQ(size, 26u);
    ASSERT_EQ(rec[13], 4);

    TestEngine reader;
    // The reader starts with a different marker, so the right output can only come from the one
    // stored in the record, which also replaces the reader's own setting.
    reader.Configure(4, 4, 123.0f);
    std::vector<float> out(16, 0.0f);
    reader.ReadTile_LossLess(rec.data(), size, out.data());
    EXPECT_EQ(out, tile);
    EXPECT_EQ(reader.NoValue, -5.5f);
}

TEST(TileRecord, NoValueByteIsDefinedForEveryFloat) {
    // The fraction is cut off towards zero and the low eight bits are kept: -3.9 becomes -3, then
    // 253, and -10000 + 40 * 256 gives 240. Converting NaN, infinity or an out-of-range float
    // directly to an integer is undefined in C++, so those inputs need a defined result of 0.
    const struct {
        float v;
        std::uint8_t b;
    } cases[] = {
        {0.0f, 0},
        {255.0f, 255},
        {256.0f, 0},
        {-1.0f, 255},
        {-10000.0f, 240},
        {3.9f, 3},
        {-3.9f, 253},
        {std::numeric_limits<float>::max(), 0},
        {-std::numeric_limits<float>::max(), 0},
        {std::numeric_limits<float>::infinity(), 0},
        {std::numeric_limits<float>::quiet_NaN(), 0},
        {4294967297.0f, 0},  // beyond 32 bits: 2^32 exactly as float
    };
    for (const auto& c : cases) EXPECT_EQ(record::NoValueByte(c.v), c.b) << c.v;
}

}  // namespace
