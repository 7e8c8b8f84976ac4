// The plain face (global free functions and SPIHT class) gives the same
// bytes and grids as the WaveletCompressorCore face.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "coding/PlainSPIHT.hpp"
#include "support/IntegerWavelet.hpp"

namespace wc = Velmora::Pontix::WaveletCompressorCore;

namespace {

// Runs the coder through the plain face and through the core, and asks for equal status, sizes,
// bytes and grids. The first test makes whole calls on three grids. The second drives the free
// functions by hand in the order a stream needs: buffer, model, coder, symbols, finish, flush,
// then the model afresh for reading. It ends with the node lists that the passes work on.
TEST(PlainSPIHT, SameStreamsAndGridsAsTheCoreFace) {
    std::vector<std::vector<double>> grids;
    grids.push_back({9, -3, 2, 0, 4, 1, 0, -1, 0, 0, 1, 0, -2, 0, 0, 0});
    std::vector<double> ramp(32 * 32);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<double>((i * 37) % 200) - 100.0;
    const auto real = wavetile::testing::ImageGrid("camera_gray.png", 32, 5, 200, 200);
    const std::vector<int> sides = {4, 32, 32};
    const std::vector<int> levels = {2, 3, 5};
    grids.push_back(ramp);
    // Without the image the ramp is coded again, now with 5 levels instead of 3, so the index k
    // still fits sides and levels.
    grids.push_back(real ? *real : ramp);

    ::SPIHT plain;
    for (std::size_t k = 0; k < grids.size(); ++k) {
        const int n = sides[k];
        for (int budget : {2, 5, 40, 100000}) {
            // The two buffers start with different bytes, so a byte counted in the size but left
            // unwritten by both faces would still differ. The grids below start at 1 and 2 for the
            // same reason.
            std::vector<std::uint8_t> a(static_cast<std::size_t>(budget), 0), b(static_cast<std::size_t>(budget), 1);
            std::int32_t sa = 0, sb = 0;
            ASSERT_EQ(plain.SPIHTEncodeDWT(grids[k].data(), n, n, levels[k], a.data(), budget, sa), wc::Ok);
            ASSERT_EQ(wc::SPIHT::SPIHTEncodeDWT(grids[k].data(), n, n, levels[k], b.data(), budget, sb), wc::Ok);
            ASSERT_EQ(sa, sb);
            a.resize(static_cast<std::size_t>(sa));
            b.resize(static_cast<std::size_t>(sb));
            EXPECT_EQ(a, b);
            std::vector<double> ga(grids[k].size(), 1.0), gb(grids[k].size(), 2.0);
            ASSERT_EQ(plain.SPIHTDecodeDWT(ga.data(), n, n, levels[k], a.data(), sa), wc::Ok);
            ASSERT_EQ(wc::SPIHT::SPIHTDecodeDWT(gb.data(), n, n, levels[k], b.data(), sb), wc::Ok);
            EXPECT_EQ(ga, gb);
        }
    }
    std::int32_t size = 9;
    std::uint8_t one[1];
    EXPECT_EQ(plain.SPIHTEncodeDWT(grids[0].data(), 4, 4, 2, one, 1, size), wc::BadArgument);
    EXPECT_EQ(size, 0);
}

TEST(PlainSPIHT, FreeFunctionsCodeTheReferenceBytes) {
    BitStream* bs = AllocBitStream();
    ArithCoder* ac = AllocArithCoder();
    ASSERT_NE(bs, nullptr);
    ASSERT_NE(ac, nullptr);
    std::uint8_t out[8] = {};
    std::int32_t model[3];
    bs->start = out;
    bs->size = 8;
    InitWriteBits(bs);
    ac->cum_freq = model;
    InitModel(ac);
    InitEncoder(ac);
    const int symbols[] = {1, 0, 0, 1, 1, 1, 1, 1};
    for (int s : symbols) {
        ASSERT_EQ(EncodeSymbol(ac, bs, s), wc::Ok);
        UpdateModel(ac, s);
    }
    ASSERT_EQ(DoneEncoder(ac, bs), wc::Ok);
    ASSERT_EQ(FlushBits(bs), wc::Ok);
    ASSERT_EQ(bs->current - bs->start, 3);
    EXPECT_EQ(out[0], 0x94);
    EXPECT_EQ(out[1], 0x51);
    EXPECT_EQ(out[2], 0x2C);

    // The reader gets the 3 coded bytes instead of the 8 of the buffer, and a fresh model, since
    // decoding has to adapt from the same start as encoding did.
    bs->size = 3;
    InitReadBits(bs);
    InitModel(ac);
    ASSERT_EQ(InitDecoder(ac, bs), wc::Ok);
    for (int s : symbols) {
        std::int32_t got = -1;
        ASSERT_EQ(DecodeSymbol(ac, bs, got), wc::Ok);
        EXPECT_EQ(got, s);
        UpdateModel(ac, got);
    }
    FreeArithCoder(ac);
    FreeBitStream(bs);

    NodeList* lip = AllocNodeList();
    NodeList* lis = AllocNodeList();
    ::SPIHT plain;
    ASSERT_EQ(plain.SPIHTInit(8, 8, 3, lip, lis), wc::Ok);
    ASSERT_EQ(plain.IsValidNodeB(8, 8, 3, lis->head), wc::Yes);
    // The type change shows in the sign of the column. The node then moves within one list, from
    // head to tail, so it arrives as (0, -1) and the next node, in row 1, becomes the head.
    plain.ChangeNodeType(lis->head);
    ASSERT_EQ(MoveNode(lis, lis, lis->head), wc::Ok);
    EXPECT_EQ(lis->tail->row, 0);
    EXPECT_EQ(lis->tail->col, -1);
    EXPECT_EQ(lis->head->row, 1);
    EXPECT_EQ(RemoveNode(lis, lis->head), wc::Ok);
    EXPECT_EQ(AppendNode(lip, 5, 6), wc::Ok);
    EXPECT_EQ(lip->tail->row, 5);
    FreeNodeList(lip);
    FreeNodeList(lis);
}

}  // namespace
