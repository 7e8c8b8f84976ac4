// Engine settings, the aligned square, buffer sizes and the work buffers.
#include <gtest/gtest.h>

#include <cstdint>

#include "base/TestHooks.hpp"
#include "support/RecordingMessages.hpp"
#include "support/TestEngine.hpp"

namespace {

using Velmora::Pontix::WaveletCompressorCore::WaveletCompressorBase;
using VLSystem::ObjectsEnum;
using wavetile::testing::RecordingMessages;
using wavetile::testing::TestEngine;

// One input size with the side of the square it must give and that side's exponent, so side is 2
// to the power of scales.
struct AlignCase {
    std::uint32_t rows, cols, side;
    std::int32_t scales;
};

TEST(AlignSize, SquareOfTheLargerSideRoundedUpToAPowerOfTwo) {
    const AlignCase cases[] = {
        {100, 60, 128, 7}, {0, 0, 1, 0},     {1, 1, 1, 0},        {33, 2, 64, 6},
        {128, 16, 128, 7}, {64, 65, 128, 7}, {8192, 1, 8192, 13},
    };
    for (const auto& c : cases) {
        std::uint32_t r = 0, k = 0;
        std::int32_t s = -1;
        WaveletCompressorBase::AlignSize(c.rows, c.cols, r, k, s);
        EXPECT_EQ(r, c.side) << c.rows << "x" << c.cols;
        EXPECT_EQ(k, c.side) << c.rows << "x" << c.cols;
        EXPECT_EQ(s, c.scales) << c.rows << "x" << c.cols;
    }
}

TEST(GetNearestPower2, ExponentAndEdges) {
    // Zero is treated like 1. The last case, 2^31, is the largest power of two that 32 bits can
    // hold, so rounding up must stop there without overflowing.
    const struct {
        std::uint32_t n, p;
        std::int32_t e;
    } cases[] = {{0, 1, 0}, {1, 1, 0}, {2, 2, 1}, {64, 64, 6}, {65, 128, 7}, {1u << 31, 1u << 31, 31}};
    for (const auto& c : cases) {
        std::int32_t e = -1;
        EXPECT_EQ(WaveletCompressorBase::GetNearestPower2(c.n, e), c.p) << c.n;
        EXPECT_EQ(e, c.e) << c.n;
        // The overload without an exponent must agree with the one above.
        EXPECT_EQ(WaveletCompressorBase::GetNearestPower2(c.n), c.p);
    }
}

TEST(GetBufSize, EightBytesPerAlignedNodePlus100) {
    // The engine is not configured here, so the sizes follow from the arguments alone. For 100x60
    // the square is 128x128, which gives 131072 + 100 = 131172 bytes.
    TestEngine e;
    EXPECT_EQ(e.GetBufSize(100, 60), 8u * 128 * 128 + 100);
    EXPECT_EQ(e.GetBufSize(1, 1), 108u);
    EXPECT_EQ(e.GetBufSize(256, 256), 8u * 256 * 256 + 100);
    // 8 * 16384 * 16384 is 2^31, so the sum with 100 needs an unsigned 32-bit value; a signed one
    // would overflow.
    EXPECT_EQ(e.GetBufSize(16384, 3), 8u * 16384 * 16384 + 100);  // still exact in 32 bits
}

TEST(SetCompressionParams, ModeDecidesErrorSettings) {
    {
        TestEngine e;
        // Mode 0 is lossless: the 0.5 passed in is dropped and rel_err becomes 0. With the marker
        // -10000 the tolerance is 100.
        e.SetCompressionParams(0, 128, 128, -10000.0f, 0.5, ObjectsEnum::Attribute);
        EXPECT_EQ(e.rel_err, 0.0);
        EXPECT_EQ(e.IsLossLess, 1);
        EXPECT_EQ(e.NoValueTolerance, 100.0);
    }
    {
        TestEngine e;
        // Mode 1 keeps the requested error of 0.5, and a marker of 0 gives a tolerance of 0.
        e.SetCompressionParams(1, 128, 128, 0.0f, 0.5, ObjectsEnum::Attribute);
        EXPECT_EQ(e.rel_err, 0.5);
        EXPECT_EQ(e.IsLossLess, 0);
        EXPECT_EQ(e.NoValueTolerance, 0.0);
    }
    {
        TestEngine e;  // an unknown mode leaves the error settings as they were
        e.SetCompressionParams(2, 128, 128, 0.0f, 0.5, ObjectsEnum::Attribute);
        // The 0.5 in the call must not arrive here. The mode itself is still stored, as the last
        // check shows.
        EXPECT_EQ(e.rel_err, 1.0);
        EXPECT_EQ(e.IsLossLess, 0);
        EXPECT_EQ(e.CompressionMode, 2);
    }
}

TEST(SetCompressionParams, TileSizeReadsBackUntilTheNextTile) {
    TestEngine e;
    e.SetCompressionParams(1, 128, 128, 0.0f, 0.5, ObjectsEnum::GrayScale);
    std::uint32_t rows = 0, cols = 0;
    e.GetInitTileSize(rows, cols);
    EXPECT_EQ(rows, 128u);
    EXPECT_EQ(cols, 128u);
    // 128 is already a power of two, so the aligned side equals the tile side.
    EXPECT_EQ(e.AlignNumTileRow, 128u);

    // These starting values differ from the expected ones, so each check below proves that the
    // getter filled its output. Rows and cols still hold 128 from above and are not checked again.
    std::uint8_t mode = 9;
    float nv = 1;
    double rel = 0;
    ObjectsEnum lt{};
    e.GetCompressionParams(mode, rows, cols, nv, rel, lt);
    EXPECT_EQ(mode, 1);
    EXPECT_EQ(nv, 0.0f);
    EXPECT_EQ(rel, 0.5);
    EXPECT_EQ(lt, ObjectsEnum::GrayScale);
}

TEST(CreateBuffer, AttributeBuffersForTheAlignedSquareAllZero) {
    TestEngine e;
    // The larger side, 100, sets the square: 128 nodes a side and 7 scales.
    e.Configure(60, 100, -1.0f);
    ASSERT_TRUE(e.CreateBuffer());
    EXPECT_EQ(e.AlignNumTileRow, 128u);
    EXPECT_EQ(e.scales, 7);
    // The grid buffers hold two entries per aligned node, 32768 here. The loop reads them to the
    // end, so shrinking a buffer would make this test read out of bounds.
    const std::size_t M = 2 * 128 * 128;
    ASSERT_NE(e.ptrTile, nullptr);
    ASSERT_NE(e.ptrStream, nullptr);
    ASSERT_NE(e.ptrRowInfo, nullptr);
    for (std::size_t i = 0; i < M; ++i) {
        ASSERT_EQ(e.ptrTile[i], 0.0f);
        ASSERT_EQ(e.ptrGrid[i], 0.0);
        ASSERT_EQ(e.ptrOrigGrid[i], 0.0);
        ASSERT_EQ(e.ptrNoValueIndex[i], 0u);
    }
    // Line and row buffers follow the same rule with one side: 2 * 128 = 256 entries.
    for (std::size_t i = 0; i < 256; ++i) {
        ASSERT_EQ(e.ptrRowInfo[i].NumValid, 0u);
        ASSERT_EQ(e.ptrLine[i], 0.0);
        ASSERT_EQ(e.ptrTmp1[i], 0.0);
        ASSERT_EQ(e.ptrTmp2[i], 0.0);
        ASSERT_EQ(e.ptrRow[i], 0.0f);
    }
    // The pointers must be null after the release, so that a repeated call finds nothing left to
    // free.
    e.DeleteBuffer();
    EXPECT_EQ(e.ptrTile, nullptr);
    EXPECT_EQ(e.ptrStream, nullptr);
    e.DeleteBuffer();  // harmless
}

TEST(CreateBuffer, ImageLayersGetNoStoreBuffersSemanticGetsALine) {
    // For these layer types CreateBuffer succeeds without allocating the tile or line buffer, so
    // null pointers are not a sign of failure.
    for (ObjectsEnum t : {ObjectsEnum::GrayScale, ObjectsEnum::ImageRGBA}) {
        TestEngine e;
        e.Configure(64, 64, 0.0f, t);
        ASSERT_TRUE(e.CreateBuffer());
        EXPECT_EQ(e.ptrTile, nullptr);
        EXPECT_EQ(e.ptrLine, nullptr);
        e.DeleteBuffer();
    }
    TestEngine e;
    // A semantic layer needs the line buffer but no tile buffer.
    e.Configure(8, 40, 0.0f, ObjectsEnum::SemanticByte);
    ASSERT_TRUE(e.CreateBuffer());
    ASSERT_NE(e.ptrLine, nullptr);
    EXPECT_EQ(e.ptrTile, nullptr);
    e.DeleteBuffer();
    EXPECT_EQ(e.ptrLine, nullptr);
}

TEST(CreateBuffer, AllocationFailureReportsOnceAndLeavesNoBuffers) {
    namespace core = Velmora::Pontix::WaveletCompressorCore;
    for (std::uint64_t n = 1; n <= 10; ++n) {  // each of the ten attribute buffers in turn
        // Recorder and engine are made anew in each pass, so the message count below belongs to
        // one failure only.
        RecordingMessages messages;
        TestEngine e;
        e.Configure(64, 64, 0.0f);
        core::testing::FailAllocationAfter(n);
        EXPECT_FALSE(e.CreateBuffer()) << n;
        // The hook's setting outlives the engine, so it is switched off before the checks;
        // otherwise it could reach into later allocations.
        core::testing::FailAllocationAfter(0);
        // Buffers obtained before the failing one must be given back too: at n = 10 nine
        // allocations had already succeeded.
        EXPECT_EQ(e.ptrTile, nullptr);
        EXPECT_EQ(e.ptrGrid, nullptr);
        EXPECT_EQ(e.ptrStream, nullptr);
        EXPECT_EQ(e.ptrRowInfo, nullptr);
        EXPECT_EQ(e.Reporter().ErrorCode, 4);
        ASSERT_EQ(messages.messages().size(), 1u);
        EXPECT_EQ(messages.messages()[0], "NonSpecified Exception in Wavelet Compressor");
    }
}

}  // namespace
