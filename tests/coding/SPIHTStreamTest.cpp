// The coded stream: reference vectors, cut streams, the walk order, bad
// input and allocation failures. Every vector runs on every implementation.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/TestHooks.hpp"
#include "coding/AdaptiveSymbol.hpp"
#include "coding/SPIHT.hpp"
#include "coding/SPIHTVariants.hpp"

namespace wc = Velmora::Pontix::WaveletCompressorCore;
using wc::SPIHTVariant;

namespace {

// Holds the coder to fixed bytes and to decoded values that can be worked out by hand. A 4 x 4
// grid and its 10-byte stream serve many of the tests: whole, cut, symbol by symbol and under
// failing allocations. EncodeWith and DecodeWith run one variant and check its status, and
// EveryVariant repeats a test for all three. Later tests call the coder directly, or run its
// passes one by one, to look at single coefficients, refused arguments and the memory hook.
const std::vector<double> kGrid4 = {9, -3, 2, 0, 4, 1, 0, -1, 0, 0, 1, 0, -2, 0, 0, 0};
// The first byte counts the bit planes: the largest magnitude, 9, lies between 8 and 15 and needs
// 4. The coded symbols begin at the second byte.
const std::vector<std::uint8_t> kStream4 = {0x04, 0x82, 0x06, 0xCF, 0xE2, 0x9C, 0x48, 0x39, 0x58, 0x00};

std::vector<std::uint8_t> EncodeWith(SPIHTVariant v, const std::vector<double>& grid, int rows, int cols, int levels,
                                     int budget) {
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(budget), 0xEE);
    std::int32_t size = -1;
    EXPECT_EQ(wc::SPIHTEncodeWith(v, grid.data(), rows, cols, levels, buffer.data(), budget, size), wc::Ok);
    EXPECT_GE(size, 2);
    EXPECT_LE(size, budget);
    buffer.resize(static_cast<std::size_t>(size < 0 ? 0 : size));
    return buffer;
}

std::vector<double> DecodeWith(SPIHTVariant v, const std::vector<std::uint8_t>& stream, std::size_t bytes, int rows,
                               int cols, int levels) {
    // 77 is in none of the expected grids, so a cell the decoder leaves out fails the comparison.
    std::vector<double> grid(static_cast<std::size_t>(rows * cols), 77.0);
    EXPECT_EQ(wc::SPIHTDecodeWith(v, grid.data(), rows, cols, levels, stream.data(), static_cast<std::int32_t>(bytes)),
              wc::Ok);
    return grid;
}

class EveryVariant : public ::testing::TestWithParam<SPIHTVariant> {};

INSTANTIATE_TEST_SUITE_P(Coder, EveryVariant,
                         ::testing::Values(SPIHTVariant::Fast, SPIHTVariant::RescanSets, SPIHTVariant::LinkedLists),
                         [](const auto& info) {
                             switch (info.param) {
                                 case SPIHTVariant::Fast:
                                     return std::string("Fast");
                                 case SPIHTVariant::RescanSets:
                                     return std::string("RescanSets");
                                 default:
                                     return std::string("LinkedLists");
                             }
                         });

TEST_P(EveryVariant, FourByFourGridGivesTheReferenceStreamAndDecodesExactly) {
    EXPECT_EQ(EncodeWith(GetParam(), kGrid4, 4, 4, 2, 100), kStream4);
    EXPECT_EQ(DecodeWith(GetParam(), kStream4, kStream4.size(), 4, 4, 2), kGrid4);
}

TEST_P(EveryVariant, PrefixesOfTheFourByFourStreamDecodeToCoarserGrids) {
    struct Case {
        std::size_t bytes;
        std::vector<double> grid;
    };
    std::vector<double> five(16, 0.0);
    five[0] = 9, five[1] = -3, five[4] = 5;
    std::vector<double> four(16, 0.0);
    four[0] = 10;
    const std::vector<Case> cases = {
        {2, std::vector<double>(16, 0.0)}, {3, std::vector<double>(16, 0.0)}, {4, four}, {5, five}};
    for (const Case& c : cases) {
        EXPECT_EQ(DecodeWith(GetParam(), kStream4, c.bytes, 4, 4, 2), c.grid) << c.bytes << " bytes";
    }
}

TEST_P(EveryVariant, BudgetCutsTheStream) {
    const auto six = EncodeWith(GetParam(), kGrid4, 4, 4, 2, 6);
    EXPECT_EQ(six, std::vector<std::uint8_t>(kStream4.begin(), kStream4.begin() + 6));
}

TEST_P(EveryVariant, AllZeroGrid) {
    const std::vector<double> zeros(64, 0.0);
    const auto full = EncodeWith(GetParam(), zeros, 8, 8, 3, 100);
    // No magnitude reaches 1, so the plane count is 0. Two more bytes still follow it, and cutting
    // one off changes nothing for the decoder.
    EXPECT_EQ(full, (std::vector<std::uint8_t>{0x00, 0x00, 0x00}));
    const auto two = EncodeWith(GetParam(), zeros, 8, 8, 3, 2);
    EXPECT_EQ(two, (std::vector<std::uint8_t>{0x00, 0x00}));
    EXPECT_EQ(DecodeWith(GetParam(), full, full.size(), 8, 8, 3), zeros);
    EXPECT_EQ(DecodeWith(GetParam(), two, two.size(), 8, 8, 3), zeros);
}

// The walk ends at a type-A entry that was last in the LIS and turned into a
// type-B entry; its set is first tested one pass later, so the grandchild 100
// is first found at threshold 32 and decodes as 36 (= 100 - 64). Stored
// streams depend on this order.
TEST_P(EveryVariant, TypeBSetOfTheLastEntryWaitsOnePass) {
    std::vector<double> grid(64, 0.0);
    grid[4 * 8 + 4] = 100;  // grandchild of (1, 1), the last initial LIS entry
    grid[0] = 3;
    const auto stream = EncodeWith(GetParam(), grid, 8, 8, 3, 1000);
    EXPECT_EQ(stream, EncodeWith(SPIHTVariant::LinkedLists, grid, 8, 8, 3, 1000));
    const auto decoded = DecodeWith(GetParam(), stream, stream.size(), 8, 8, 3);
    std::vector<double> expected(64, 0.0);
    // 100 is 64 + 32 + 4. The set is not opened at 64, so that bit is never coded; from 32 on the
    // value runs through 48, 40, 36, 38 and 37 to 36.
    expected[4 * 8 + 4] = 36;
    expected[0] = 3;
    EXPECT_EQ(decoded, expected);

    // The same coefficient under (1, 0), which is not last, is found at 64
    // and decodes exactly.
    std::vector<double> early(64, 0.0);
    early[4 * 8 + 0] = 100;
    const auto s2 = EncodeWith(GetParam(), early, 8, 8, 3, 1000);
    EXPECT_EQ(DecodeWith(GetParam(), s2, s2.size(), 8, 8, 3), early);
}

TEST(SPIHTStream, FourByFourGridMakesTheFiftyFourReferenceSymbols) {
    // Pass by pass: sorting at 8, refinement 4, sorting at 4, refinement 2,
    // sorting at 2, refinement 1, sorting at 1.
    const std::vector<int> symbols = {1, 0, 0, 0, 0, 0, 0, 0,                          //
                                      0,                                               //
                                      0, 1, 0, 0, 0, 0, 0,                             //
                                      0, 0,                                            //
                                      1, 1, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 1, 1, 0, 0,  //
                                      1, 0, 1, 0, 0,                                   //
                                      1, 0, 0, 0, 1, 1, 0, 0, 0, 1, 1, 0, 0, 0, 0};
    ASSERT_EQ(symbols.size(), 54u);
    // The coder makes exactly 54 decisions, encoding and decoding.
    for (SPIHTVariant v : {SPIHTVariant::Fast, SPIHTVariant::RescanSets}) {
        std::vector<std::uint8_t> buffer(64);
        std::int32_t size = 0;
        std::int64_t coded = 0, decoded = 0;
        ASSERT_EQ(wc::SPIHTEncodeWith(v, kGrid4.data(), 4, 4, 2, buffer.data(), 64, size, &coded), wc::Ok);
        std::vector<double> grid(16);
        ASSERT_EQ(wc::SPIHTDecodeWith(v, grid.data(), 4, 4, 2, kStream4.data(), 10, &decoded), wc::Ok);
        EXPECT_EQ(coded, 54);
        EXPECT_EQ(decoded, 54);
    }
    // Decoding the stream's symbols gives exactly these, then the data ends.
    std::vector<std::uint8_t> bytes(kStream4.begin() + 1, kStream4.end());
    wc::SymbolChannel in;
    ASSERT_EQ(in.StartReading(bytes.data(), static_cast<std::int32_t>(bytes.size())), wc::Ok);
    for (std::size_t i = 0; i < symbols.size(); ++i) {
        std::int32_t s;
        ASSERT_EQ(wc::DecodeAdaptive(&in.ac, &in.bs, s), wc::Ok) << i;
        EXPECT_EQ(s, symbols[i]) << "symbol " << i;
    }
    // And coding them gives the stream.
    std::vector<std::uint8_t> out(32, 0);
    wc::SymbolChannel channel;
    channel.StartWriting(out.data(), 32);
    for (int s : symbols) ASSERT_EQ(wc::EncodeAdaptive(&channel.ac, &channel.bs, s), wc::Ok);
    out.resize(static_cast<std::size_t>(channel.Finish()));
    EXPECT_EQ(out, bytes);
}

TEST(SPIHTStream, CoefficientThirteenIsRefinedTo14Then13) {
    std::vector<double> grid(16, 0.0);
    grid[0] = 13;
    std::vector<std::uint8_t> stream(64);
    std::int32_t size = 0;
    ASSERT_EQ(wc::SPIHT::SPIHTEncodeDWT(grid.data(), 4, 4, 2, stream.data(), 64, size), wc::Ok);
    // 13 lies between 8 and 15, so there are 4 planes and the passes start at 2^(4 - 1) = 8.
    ASSERT_EQ(stream[0], 4);

    // Run the decoding passes one at a time and watch the coefficient.
    std::vector<double> out(16, 0.0);
    double* rows[4] = {&out[0], &out[4], &out[8], &out[12]};
    wc::SymbolChannel channel;
    ASSERT_EQ(channel.StartReading(stream.data() + 1, size - 1), wc::Ok);
    wc::BitStream* const bs = &channel.bs;
    wc::ArithmeticCoder* const ac = &channel.ac;
    // The passes keep their state in these lists: SPIHTInit fills lip and lis, while lsp starts
    // empty and receives the nodes the sorting finds, for the refinement to go through.
    wc::NodeList* lip = wc::NodeList::AllocNodeList();
    wc::NodeList* lsp = wc::NodeList::AllocNodeList();
    wc::NodeList* lis = wc::NodeList::AllocNodeList();
    ASSERT_EQ(wc::SPIHT::SPIHTInit(4, 4, 2, lip, lis), wc::Ok);
    // 13 is found in 8 to 15 and set to 12. The refinements narrow it to 12 to 15, then 12 to 13,
    // then 13 alone, giving 14, 13 and 13.
    const double afterSorting8 = 12, afterRefinement[] = {14, 13, 13};
    int step = 0;
    // Sorting with t has to come before refinement with t / 2, in the order the encoder wrote
    // them, or the symbols would be taken for answers to the wrong questions. t runs through 8, 4
    // and 2, so the refinement with 1 is the last step and the sorting at 1 stays unread.
    for (std::int32_t t = 8; t > 1; t >>= 1, ++step) {
        ASSERT_EQ(wc::SPIHT::SPIHTDecodeSignificancePass(rows, 4, 4, 2, t, lip, lsp, lis, bs, ac), wc::Ok);
        if (t == 8) {
            EXPECT_EQ(out[0], afterSorting8);
        }
        ASSERT_EQ(wc::SPIHT::SPIHTDecodeRefinementPass(rows, t >> 1, lsp, bs, ac), wc::Ok);
        EXPECT_EQ(out[0], afterRefinement[step]) << "refinement with " << (t >> 1);
    }
    wc::NodeList::FreeNodeList(lip);
    wc::NodeList::FreeNodeList(lsp);
    wc::NodeList::FreeNodeList(lis);
}

TEST(SPIHTStream, BadArgumentsLeaveBufferAndGridUntouched) {
    std::vector<double> grid(64, 1.0);
    struct Case {
        const char* what;
        int rows, cols, levels, budget;
    };
    const std::vector<Case> cases = {
        {"budget 1", 8, 8, 3, 1},
        {"budget 0", 8, 8, 3, 0},
        {"budget -5", 8, 8, 3, -5},
        {"levels 0", 8, 8, 0, 100},
        {"levels -1", 8, 8, -1, 100},
        {"levels 40", 8, 8, 40, 100},
        {"rows not multiple", 6, 8, 2, 100},
        {"cols not multiple", 8, 12, 3, 100},
        {"rows 0", 0, 8, 1, 100},
        {"negative rows", -8, 8, 1, 100},
        {"side above 32768", 65536, 1, 1, 100},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> buffer(128, 0xEE);
        std::int32_t size = 99;
        EXPECT_EQ(wc::SPIHT::SPIHTEncodeDWT(grid.data(), c.rows, c.cols, c.levels, buffer.data(), c.budget, size),
                  wc::BadArgument)
            << c.what;
        EXPECT_EQ(size, 0) << c.what;
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(128, 0xEE)) << c.what;
        std::vector<std::uint8_t> stream = {3, 0x12, 0x34, 0x56};
        EXPECT_EQ(wc::SPIHT::SPIHTDecodeDWT(grid.data(), c.rows, c.cols, c.levels, stream.data(),
                                            c.budget > 4 ? 4 : c.budget),
                  wc::BadArgument)
            << c.what;
        EXPECT_EQ(grid, std::vector<double>(64, 1.0)) << c.what;
    }
    std::int32_t size = 0;
    std::uint8_t buffer[8];
    EXPECT_EQ(wc::SPIHT::SPIHTEncodeDWT(nullptr, 8, 8, 3, buffer, 8, size), wc::BadArgument);
    EXPECT_EQ(wc::SPIHT::SPIHTEncodeDWT(grid.data(), 8, 8, 3, nullptr, 8, size), wc::BadArgument);
    EXPECT_EQ(wc::SPIHT::SPIHTDecodeDWT(nullptr, 8, 8, 3, buffer, 8), wc::BadArgument);
    EXPECT_EQ(wc::SPIHT::SPIHTDecodeDWT(grid.data(), 8, 8, 3, nullptr, 8), wc::BadArgument);
}

TEST(SPIHTStream, DecoderRefusesCountBytesAbove31) {
    for (int count : {32, 33, 200, 255}) {
        std::vector<double> grid(64, 5.0);
        const std::vector<std::uint8_t> stream = {static_cast<std::uint8_t>(count), 0xFF, 0xFF, 0xFF};
        EXPECT_EQ(wc::SPIHT::SPIHTDecodeDWT(grid.data(), 8, 8, 3, stream.data(), 4), wc::BadArgument);
        EXPECT_EQ(grid, std::vector<double>(64, 5.0));
    }
    // 31 is the largest count and decodes whatever the bytes say, within 32-bit values.
    std::vector<double> grid(64, 5.0);
    const std::vector<std::uint8_t> stream = {31, 0xFF, 0xFF, 0xFF, 0x00, 0xAA};
    EXPECT_EQ(wc::SPIHT::SPIHTDecodeDWT(grid.data(), 8, 8, 3, stream.data(), 6), wc::Ok);
    for (double v : grid) EXPECT_LT(std::fabs(v), 2147483648.0);
}

TEST(SPIHTStream, EncoderRefusesCoefficientsItCannotRepresent) {
    const double inf = std::numeric_limits<double>::infinity();
    // 2^31 needs a 32nd plane, so it is the smallest whole magnitude refused. NaN and the
    // infinities have no integer part to code.
    for (double bad : {2147483648.0, -2147483648.0, 1e300, inf, -inf, std::nan("")}) {
        std::vector<double> grid(64, 1.0);
        grid[37] = bad;
        std::vector<std::uint8_t> buffer(64, 0xEE);
        std::int32_t size = 5;
        EXPECT_EQ(wc::SPIHT::SPIHTEncodeDWT(grid.data(), 8, 8, 3, buffer.data(), 64, size), wc::BadArgument) << bad;
        EXPECT_EQ(size, 0);
        EXPECT_EQ(buffer, std::vector<std::uint8_t>(64, 0xEE));
    }
    // Just below the limit codes with 31 planes and decodes to the integer part.
    std::vector<double> grid(64, 0.0);
    // Above the largest 32-bit integer as a double, but its integer part still fits: the fraction
    // is cut, not rounded, which would give 2^31.
    grid[0] = 2147483647.75;
    grid[9] = -1234567.5;
    std::vector<std::uint8_t> buffer(4096);
    std::int32_t size = 0;
    ASSERT_EQ(wc::SPIHT::SPIHTEncodeDWT(grid.data(), 8, 8, 3, buffer.data(), 4096, size), wc::Ok);
    EXPECT_EQ(buffer[0], 31);
    std::vector<double> out(64);
    ASSERT_EQ(wc::SPIHT::SPIHTDecodeDWT(out.data(), 8, 8, 3, buffer.data(), size), wc::Ok);
    EXPECT_EQ(out[0], 2147483647.0);
    EXPECT_EQ(out[9], -1234567.0);
}

TEST(SPIHTStream, FractionsNeverReachTheStream) {
    std::vector<double> grid = kGrid4;
    // Moves each value away from zero, also 0 itself to 0.75. Cutting brings them back, -3.75 to
    // -3, whereas rounding would give -4 and another stream.
    for (double& v : grid) v += v >= 0 ? 0.75 : -0.75;
    std::vector<std::uint8_t> buffer(64);
    std::int32_t size = 0;
    ASSERT_EQ(wc::SPIHT::SPIHTEncodeDWT(grid.data(), 4, 4, 2, buffer.data(), 64, size), wc::Ok);
    buffer.resize(static_cast<std::size_t>(size));
    EXPECT_EQ(buffer, kStream4);
}

TEST(SPIHTStream, AllocationFailuresReportNoMemoryAndLeaveTheGridUntouched) {
    namespace inject = wc::testing;
    for (SPIHTVariant v : {SPIHTVariant::Fast, SPIHTVariant::LinkedLists}) {
        // The first allocation of a call fails.
        std::vector<std::uint8_t> buffer(64, 0xEE);
        std::int32_t size = 7;
        // The hook counts from here and fails the first allocation; 0 switches it off again. It is
        // armed after the test's own buffer exists.
        inject::FailAllocationAfter(1);
        EXPECT_EQ(wc::SPIHTEncodeWith(v, kGrid4.data(), 4, 4, 2, buffer.data(), 64, size), wc::NoMemory);
        EXPECT_EQ(size, 0);
        std::vector<double> grid(16, 3.0);
        inject::FailAllocationAfter(1);
        EXPECT_EQ(wc::SPIHTDecodeWith(v, grid.data(), 4, 4, 2, kStream4.data(), 10), wc::NoMemory);
        EXPECT_EQ(grid, std::vector<double>(16, 3.0));
        inject::FailAllocationAfter(0);
    }
    // Every later failure of the list-based coder (one allocation per node)
    // ends the call with NoMemory, never with a wrong Ok.
    for (std::uint64_t n = 2; n < 200; ++n) {
        std::vector<std::uint8_t> buffer(64);
        std::int32_t size = 0;
        inject::FailAllocationAfter(n);
        const wc::CodingStatus s =
            wc::SPIHTEncodeWith(SPIHTVariant::LinkedLists, kGrid4.data(), 4, 4, 2, buffer.data(), 64, size);
        const bool fired = s == wc::NoMemory;
        inject::FailAllocationAfter(0);
        // The first n beyond the call's own allocations no longer fails it; the stream must then
        // be complete, and the search ends.
        if (!fired) {
            ASSERT_EQ(s, wc::Ok);
            buffer.resize(static_cast<std::size_t>(size));
            EXPECT_EQ(buffer, kStream4);
            break;
        }
        EXPECT_EQ(size, 0);
    }
}

}  // namespace
