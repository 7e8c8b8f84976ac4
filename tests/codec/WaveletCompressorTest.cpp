// The host boundary: parameter block, buffer sizes, argument checks and the
// status codes of Code, Decode and DecodeValue.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "base/TestHooks.hpp"
#include "pipelines/WaveletCompressor2D.hpp"
#include "support/FailingAllocations.hpp"
#include "support/RecordingMessages.hpp"
#include "support/Records.hpp"

namespace {

using namespace wavetile::testing;
namespace core = Velmora::Pontix::WaveletCompressorCore;

// Drives the codec as a host would: a test fills a parameter block, builds a codec from it, packs
// a tile into a record and decodes it, checking status, packed size and values. Output buffers
// start as 0xEE bytes or -1.0f, so a refused call that wrote something shows up as a changed
// buffer. The codec carries state between calls, namely its settings, the last tile's size, the
// maximum error and the last error code, and several tests read that state back. The last test
// moves an allocation failure through Code and Decode and expects either a reported failure or a
// usable result.
std::vector<float> Ramp(int rows, int cols) {
    std::vector<float> v(static_cast<std::size_t>(rows) * cols);
    // The values run from 100 to 148 in steps of 0.5, which float holds exactly, so loss-less
    // results can be compared with ==. The period 97 divides none of the tile widths used here, so
    // neighbouring rows differ.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = 100.0f + 0.5f * static_cast<float>(i % 97);
    return v;
}

TEST(Codec, ParameterBlockLayoutAndDefaults) {
    Params p;
    EXPECT_EQ(p.CompressionMode, 0);
    EXPECT_EQ(p.InitMaxNumTileRow, 128u);
    EXPECT_EQ(p.InitMaxNumTileColumn, 128u);
    EXPECT_EQ(p.NoValue, -10000.0f);
    EXPECT_EQ(p.rel_err, 1.0);
    Codec codec(&p);
    // This is also the one length that SetParameters accepts for a block.
    EXPECT_EQ(codec.GetParamSize(), 32);
}

// The constructor takes just the tile size from the block. Mode 1, rel_err 0.5, NoValue -1 and
// GrayScale are all dropped, so a caller who wants them has to follow up with SetParameters.
TEST(Codec, ConstructionStartsLossLessForTheBlocksTileSize) {
    Params p = MakeParams(ObjectsEnum::GrayScale, 1, 40, 64, -1.0f, 0.5);
    Codec codec(&p);
    Params back;
    // The 0xAB pattern marks bytes that GetParameters leaves alone; a fresh Params could hold
    // anything in its padding. The cast is there because Params has default values and compilers
    // may warn about a memset on such a type.
    std::memset(static_cast<void*>(&back), 0xAB, sizeof back);
    EXPECT_EQ(codec.GetParameters(&back), 0);
    EXPECT_EQ(back.CompressionMode, 0);
    EXPECT_EQ(back.InitMaxNumTileRow, 40u);
    EXPECT_EQ(back.InitMaxNumTileColumn, 64u);
    EXPECT_EQ(back.NoValue, 0.0f);
    EXPECT_EQ(back.rel_err, 0.0);
    EXPECT_EQ(back.LayerType, ObjectsEnum::Attribute);
    EXPECT_EQ(back.padding1[0], 0xAB);  // padding is not written
    EXPECT_EQ(back.padding2[3], 0xAB);
}

TEST(Codec, SetParametersNeedsTheExactBlockSize) {
    Params p = MakeParams(ObjectsEnum::Attribute, 1, 128, 128, -10000.0f, 0.5);
    Codec codec(&p);
    Params back;
    // The status is 0 whether the block is taken or not, so reading the settings back is the way
    // to see that 31 bytes were ignored and 32 were accepted.
    EXPECT_EQ(codec.SetParameters(&p, 31), 0);
    codec.GetParameters(&back);
    EXPECT_EQ(back.CompressionMode, 0);
    EXPECT_EQ(codec.SetParameters(&p, 32), 0);
    codec.GetParameters(&back);
    EXPECT_EQ(back.CompressionMode, 1);
    EXPECT_EQ(back.rel_err, 0.5);
    EXPECT_EQ(back.NoValue, -10000.0f);

    // The block still says rel_err 0.5 here, yet 0.0 comes back: loss-less mode overrides the
    // error setting, whatever the block holds.
    p.CompressionMode = 0;
    codec.SetParameters(&p);
    codec.GetParameters(&back);
    EXPECT_EQ(back.rel_err, 0.0);
    codec.SetParameters(nullptr);  // ignored
    EXPECT_EQ(codec.SetParameters(nullptr, 32), 0);
}

TEST(Codec, GetBufferSize) {
    Params p;
    Codec codec(&p);
    const struct {
        int w, h, expected;
    } cases[] = {
        {100, 60, 8 * 128 * 128 + 100},
        {1, 1, 108},
        {256, 256, 8 * 256 * 256 + 100},
        {8192, 8192, 8 * 8192 * 8192 + 100},
        {0, 0, 0},
        {-1, 5, 0},
        {8193, 1, 0},
        {1, 8193, 0},
    };
    for (const auto& c : cases) {
        Dimension2D dim{c.w, c.h};
        EXPECT_EQ(codec.GetBufferSize(&dim), c.expected) << c.w << "x" << c.h;
    }
    EXPECT_EQ(codec.GetBufferSize(nullptr), 0);
    Codec none(nullptr);
    Dimension2D dim{4, 4};
    EXPECT_EQ(none.GetBufferSize(&dim), 0);
}

TEST(Codec, WithoutEngineEveryCallFails) {
    Codec codec(nullptr);
    const std::vector<float> tile(16, 1.0f);
    std::vector<std::uint8_t> out(200, 0xEE);
    Dimension2D dim{4, 4};
    std::int32_t packed = 77;
    EXPECT_EQ(codec.Code(tile.data(), 64, &dim, out.data(), packed), 1);
    // A missing engine resets the packed size, as null pointers do, while a bad size or bad
    // content leaves it as it was.
    EXPECT_EQ(packed, 0);
    EXPECT_EQ(codec.Decode(out.data(), 200, &dim, out.data()), 1);
    Params back;
    EXPECT_EQ(codec.GetParameters(&back), 0);
    // 128 is the default of Params itself, so it shows that GetParameters returned 0 without
    // filling the block.
    EXPECT_EQ(back.InitMaxNumTileRow, 128u);  // untouched
}

TEST(Codec, CodeRefusesBadArgumentsAndWritesNothing) {
    Params p = MakeParams(ObjectsEnum::Attribute, 0, 4, 4);
    Codec codec = MakeCodec(p);
    std::vector<float> tile = Ramp(4, 4);
    std::vector<std::uint8_t> out(200, 0xEE);
    Dimension2D dim{4, 4};

    // Packed is set to 77 again before each null-pointer call; otherwise the 0 left by the first
    // call would hide a second call that does not reset it.
    std::int32_t packed = 77;
    EXPECT_EQ(codec.Code(nullptr, 64, &dim, out.data(), packed), 1);
    EXPECT_EQ(packed, 0);
    packed = 77;
    EXPECT_EQ(codec.Code(tile.data(), 64, &dim, nullptr, packed), 1);
    EXPECT_EQ(packed, 0);

    // Wrong byte size, NaN anywhere, bad sides: status 1, packedSize kept, nothing written.
    packed = 77;
    // A float tile must match its dimension to the byte: 4 * 4 * 4 = 64, so both 60 and 68 are
    // refused. Byte layers are more lenient and accept a larger buffer.
    EXPECT_EQ(codec.Code(tile.data(), 60, &dim, out.data(), packed), 1);
    EXPECT_EQ(codec.Code(tile.data(), 68, &dim, out.data(), packed), 1);
    // The NaN sits in the last node, so the check has to scan the whole tile before anything is
    // written.
    tile[15] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(codec.Code(tile.data(), 64, &dim, out.data(), packed), 1);
    for (Dimension2D bad : {Dimension2D{0, 4}, Dimension2D{4, -1}, Dimension2D{8193, 1}}) {
        EXPECT_EQ(codec.Code(tile.data(), 64, &bad, out.data(), packed), 1);
    }
    EXPECT_EQ(packed, 77);
    EXPECT_EQ(out, std::vector<std::uint8_t>(200, 0xEE));
}

TEST(Codec, ByteLayersRefuseATooSmallBuffer) {
    for (ObjectsEnum layer : {ObjectsEnum::GrayScale, ObjectsEnum::SemanticByte, ObjectsEnum::ImageRGBA}) {
        Codec codec = MakeCodec(MakeParams(layer, 0, 8, 8));
        // RGBA has four bytes per node and the two other layers have one, so an 8 x 8 tile needs
        // 256 or 64 bytes and the short call passes 255 or 63.
        const std::uint32_t bpn = layer == ObjectsEnum::ImageRGBA ? 4 : 1;
        std::vector<std::uint8_t> tile(64 * bpn, 3);
        // 1000 bytes is more than the 8 * 8 * 8 + 100 = 612 that GetBufferSize asks for at this
        // size, so the successful call has room.
        std::vector<std::uint8_t> out(1000, 0xEE);
        Dimension2D dim{8, 8};
        std::int32_t packed = 5;
        EXPECT_EQ(codec.Code(tile.data(), static_cast<std::int32_t>(64 * bpn - 1), &dim, out.data(), packed), 1);
        EXPECT_EQ(packed, 5);
        EXPECT_EQ(out, std::vector<std::uint8_t>(1000, 0xEE));
        // A larger buffer is fine: the tile is its first bytes.
        EXPECT_EQ(codec.Code(tile.data(), static_cast<std::int32_t>(64 * bpn + 9), &dim, out.data(), packed), 0);
    }
}

TEST(Codec, UnknownLayerTypeIsAFailureNotAnEmptySuccess) {
    Params p = MakeParams(static_cast<ObjectsEnum>(0x80101), 0, 8, 8);
    Codec codec = MakeCodec(p);
    std::vector<std::uint8_t> tile(64, 1);
    std::vector<std::uint8_t> out(600, 0xEE);
    Dimension2D dim{8, 8};
    std::int32_t packed = 5;
    EXPECT_EQ(codec.Code(tile.data(), 64, &dim, out.data(), packed), 1);
    // The status alone is not enough: the output must also stay untouched, so that no partial
    // header is left for a type the codec cannot pack.
    EXPECT_EQ(out, std::vector<std::uint8_t>(600, 0xEE));
}

// Coding a tile replaces the configured size. The codec is set up for 128 x 128, packs 40 rows by
// 64 columns, and from then on reports 40 and 64.
TEST(Codec, TileSizeReadsBackAsTheLastTile) {
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 0, 128, 128));
    const auto tile = Ramp(40, 64);
    ASSERT_FALSE(Pack(codec, tile.data(), tile.size() * 4, 40, 64).empty());
    Params back;
    codec.GetParameters(&back);
    EXPECT_EQ(back.InitMaxNumTileRow, 40u);
    EXPECT_EQ(back.InitMaxNumTileColumn, 64u);
}

TEST(Codec, DecodeTakesSizeAndTypeFromTheRecord) {
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 0, 32, 32));
    const auto tile = Ramp(32, 32);
    const auto rec = Pack(codec, tile.data(), tile.size() * 4, 32, 32);
    ASSERT_FALSE(rec.empty());

    // The reader's layer, mode and tile size all disagree with the record, so a correct result can
    // come only from what the record itself says.
    Codec reader = MakeCodec(MakeParams(ObjectsEnum::GrayScale, 1, 7, 9));
    std::vector<float> out(32 * 32 + 1, -1.0f);
    // The dimension is a limit on the room in the output, not the tile's shape: 40 x 40 = 1600
    // nodes is enough for 1024. A null dimension skips this check.
    Dimension2D bigger{40, 40};
    ASSERT_EQ(reader.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), &bigger, out.data()), 0);
    EXPECT_TRUE(std::equal(tile.begin(), tile.end(), out.begin()));
    EXPECT_EQ(out.back(), -1.0f);  // exactly 32 x 32 nodes written
    ASSERT_EQ(reader.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, out.data()), 0);

    // A dimension with fewer nodes than the record's tile cannot hold it.
    std::vector<float> untouched(32 * 32, -1.0f);
    // 31 x 32 = 992 nodes is too few for 1024. The product of -32 and -32 is exactly 1024, so
    // comparing products alone would let it through; the signs need their own check.
    for (Dimension2D small : {Dimension2D{31, 32}, Dimension2D{-32, -32}, Dimension2D{0, 0}}) {
        EXPECT_EQ(reader.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), &small, untouched.data()), 1);
    }
    EXPECT_EQ(untouched, std::vector<float>(32 * 32, -1.0f));
}

TEST(Codec, DecodeRefusesInvalidHeadersWithoutWriting) {
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 0, 32, 32));
    const auto tile = Ramp(32, 32);
    const auto rec = Pack(codec, tile.data(), tile.size() * 4, 32, 32);
    std::vector<float> out(32 * 32, -1.0f);
    // Each damaged record starts from a new copy of the good one, so a refusal can be traced to a
    // single changed field.
    auto bad = rec;
    bad[0] = 2;
    EXPECT_EQ(codec.Decode(bad.data(), static_cast<std::int32_t>(bad.size()), nullptr, out.data()), 1);
    bad = rec;
    WriteU32(bad, 5, ReadU32(bad, 5) + 1);
    EXPECT_EQ(codec.Decode(bad.data(), static_cast<std::int32_t>(bad.size()), nullptr, out.data()), 1);
    EXPECT_EQ(codec.Decode(nullptr, 100, nullptr, out.data()), 1);
    EXPECT_EQ(codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, nullptr), 1);
    // One check covers all four calls, because they share this output and none of them may write
    // to it.
    EXPECT_EQ(out, std::vector<float>(32 * 32, -1.0f));
}

TEST(Codec, DecodeValueReadsOneNode) {
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, 0, 8, 8));
    const auto tile = Ramp(8, 8);
    const auto rec = Pack(codec, tile.data(), tile.size() * 4, 8, 8);
    float value = -1.0f;
    Dimension2D pos{3, 5};  // column 3, row 5
    ASSERT_EQ(codec.DecodeValue(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, &pos, &value), 0);
    // Nodes are stored row by row, so column 3 of row 5 is index 5 * 8 + 3 = 43, where Ramp put
    // 121.5.
    EXPECT_EQ(value, tile[5 * 8 + 3]);
    // Column 8 is one past the last. With row 0 it gives index 8, which lies inside the 64 nodes,
    // so the column must be checked by itself and not through the index.
    Dimension2D outside{8, 0};
    value = -1.0f;
    EXPECT_EQ(codec.DecodeValue(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, &outside, &value), 1);
    EXPECT_EQ(value, -1.0f);
}

TEST(Codec, CopiesHaveTheirOwnEngineWithTheSameSettings) {
    Params p = MakeParams(ObjectsEnum::SemanticByte, 1, 16, 16, 3.0f, 0.25);
    Codec a = MakeCodec(p);
    Codec b(a);
    // Different engine pointers mean that neither codec can change or free the other's engine.
    EXPECT_NE(a.Engine(), b.Engine());
    Params pa, pb;
    a.GetParameters(&pa);
    b.GetParameters(&pb);
    EXPECT_EQ(std::memcmp(&pa, &pb, 28), 0);
    // Assignment starts from a codec without an engine, so it has to create one instead of copying
    // into an existing one.
    Codec c(nullptr);
    c = a;
    EXPECT_NE(c.Engine(), a.Engine());
    ASSERT_NE(c.Engine(), nullptr);
    EXPECT_EQ(c.Engine()->rel_err, 0.25);
}

// A failure the engine catches is shown once and makes Code or Decode fail:
// no broken record is ever reported as a success. (In lossy mode a failed
// trial decoding only makes that trial look bad, so the record may differ,
// but it always decodes.)
// The maximum-error bound beside the block: refused when negative or not a
// number (nothing changes), kept by copies, and what the search honours.
TEST(Codec, MaxAbsErrorIsRefusedOutsideItsRangeAndReachesTheSearch) {
    // The mode is lossy but rel_err is 0, so on its own this setting keeps the whole stream, and
    // any shortening later comes from the absolute bound.
    Params p = MakeParams(ObjectsEnum::Attribute, 1, 64, 64, -10000.0f, 0.0);
    Codec codec(&p);
    codec.SetParameters(&p, codec.GetParamSize());
    EXPECT_EQ(codec.GetMaxAbsError(), 0.0);
    // -0.0 - 1e-300 is a tiny negative number, not a negative zero, so the refusal has to start
    // right below 0. Infinity is refused as well.
    for (double bad : {-1.0, -0.0 - 1e-300, std::nan(""), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(codec.SetMaxAbsError(bad), 1) << bad;
        EXPECT_EQ(codec.GetMaxAbsError(), 0.0);
    }
    std::vector<float> tile(64 * 64);
    for (std::size_t i = 0; i < tile.size(); ++i) {
        // A smooth wave plus jagged steps from 0 to 4.44 (0.37 * 12) gives the search detail that
        // it can drop within an error of 2.
        tile[i] = 100.0f + 10.0f * std::sin(0.05f * static_cast<float>(i)) + 0.37f * static_cast<float>(i * 7919 % 13);
    }
    const auto whole = Pack(codec, tile.data(), tile.size() * 4, 64, 64);
    ASSERT_EQ(whole[13], 2);
    ASSERT_EQ(codec.SetMaxAbsError(2.0), 0);
    // The bound is not part of the parameter block, so a copy has to carry it over separately.
    EXPECT_EQ(Codec(codec).GetMaxAbsError(), 2.0);
    const auto bounded = Pack(codec, tile.data(), tile.size() * 4, 64, 64);
    ASSERT_FALSE(bounded.empty());
    EXPECT_LT(bounded.size(), whole.size()) << "rel_err 0 keeps the whole stream; the bound alone a prefix";
    std::vector<float> back(tile.size());
    ASSERT_EQ(codec.Decode(bounded.data(), static_cast<std::int32_t>(bounded.size()), nullptr, back.data()), 0);
    for (std::size_t i = 0; i < tile.size(); ++i) ASSERT_LE(std::fabs(back[i] - tile[i]), 2.0f) << i;
    // Going back to 0 must reproduce the first record byte for byte, so the bounded run leaves
    // nothing behind in the codec.
    ASSERT_EQ(codec.SetMaxAbsError(0.0), 0);
    EXPECT_EQ(Pack(codec, tile.data(), tile.size() * 4, 64, 64), whole);
}

TEST(Codec, EngineFailuresAreReportedOnceAndReturnStatus1) {
    const auto tile = Ramp(64, 64);
    for (std::uint8_t mode : {0, 1}) {
        SCOPED_TRACE(mode == 0 ? "loss-less" : "lossy");
        Codec codec = MakeCodec(MakeParams(ObjectsEnum::Attribute, mode, 64, 64));
        const auto good = Pack(codec, tile.data(), tile.size() * 4, 64, 64);
        ASSERT_FALSE(good.empty());
        int failuresSeen = 0;
        for (std::uint64_t n = 1; n < 60; ++n) {
            const CodeRun run = CodeFailingAt(codec, tile.data(), 64 * 64 * 4, 64, 64, n);
            if (run.status == 0) {
                if (mode == 0) {
                    EXPECT_EQ(run.record, good) << n;
                }
                std::vector<float> back(64 * 64);
                EXPECT_EQ(codec.Decode(run.record.data(), run.packed, nullptr, back.data()), 0) << n;
                EXPECT_TRUE(run.messages.empty());
                continue;
            }
            ++failuresSeen;
            EXPECT_EQ(run.packed, 0) << n;
            ASSERT_EQ(run.messages.size(), 1u) << n;
            EXPECT_EQ(run.messages[0], "NonSpecified Exception in Wavelet Compressor");
            EXPECT_EQ(codec.Engine()->Reporter().ErrorCode, 4);
        }
        EXPECT_GT(failuresSeen, 0);

        std::vector<float> expected(64 * 64);
        ASSERT_EQ(codec.Decode(good.data(), static_cast<std::int32_t>(good.size()), nullptr, expected.data()), 0);
        failuresSeen = 0;
        for (std::uint64_t n = 1; n < 60; ++n) {
            RecordingMessages messages;
            std::vector<float> out(64 * 64, -1.0f);
            core::testing::FailAllocationAfter(n);
            const int status = codec.Decode(good.data(), static_cast<std::int32_t>(good.size()), nullptr, out.data());
            core::testing::FailAllocationAfter(0);
            if (status == 0) {
                EXPECT_EQ(out, expected) << n;
                continue;
            }
            ++failuresSeen;
            EXPECT_EQ(messages.messages().size(), 1u) << n;
            EXPECT_EQ(out, std::vector<float>(64 * 64, -1.0f)) << n;
        }
        EXPECT_GT(failuresSeen, 0);
    }
}

}  // namespace
