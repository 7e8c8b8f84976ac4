// The image compressor on its own: padding, the plane measures, budgets, the
// plane and RGBA round trips and what a compression leaves in its buffers.
#include "pipelines/Compressor_2D.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/TestHooks.hpp"
#include "coding/PlainSPIHT.hpp"
#include "pipelines/ImageTiles.hpp"
#include "transforms/Daub97.hpp"
#include "transforms/ImageRGBA.hpp"

// The private sizes of the compressor, opened for these tests.
struct Compressor2DInspector {
    // Access to the private member works because the compressor names this struct as a friend, so
    // the struct has to keep its name and stay outside the anonymous namespace below. The padded
    // sides and the level count come back through the three references.
    static void AlignSize(std::uint32_t rows, std::uint32_t cols, std::uint32_t& alignRows, std::uint32_t& alignCols,
                          std::int32_t& scales) {
        Compressor_2D::AlignSize(rows, cols, alignRows, alignCols, scales);
    }
    // Gives the byte budget of a Cb, Cr or A stream from the length of the Y stream: lum times
    // ratio, truncated, then held between floor and limit. A ratio that gives no usable number
    // ends at the floor.
    static std::int32_t ChannelBudget(std::int32_t lum, double ratio, std::int32_t floor, std::int32_t limit) {
        return Compressor_2D::ChannelBudget(lum, ratio, floor, limit);
    }
};

namespace {

using wavetile::testing::Plane;
using wavetile::testing::PSNR;
using wavetile::testing::RGBA;
namespace core = Velmora::Pontix::WaveletCompressorCore;

// Size of a gray or semantic record header. The compressor starts its stream at this offset and
// leaves the bytes before it to the caller. RGBA records use 50 in these tests, because four
// stream lengths of 4 bytes each are added.
constexpr std::int32_t kHeader = 34;

TEST(Compressor2D, AlignSizePadsToMultiplesOfTheLevelUnit) {
    struct Case {
        std::uint32_t rows, cols, alignRows, alignCols;
        std::int32_t scales;
    } cases[] = {
        {256, 256, 256, 256, 8}, {100, 100, 128, 128, 5},      {64, 48, 64, 64, 5},          {96, 64, 96, 64, 5},
        {1, 1, 32, 32, 5},       {8192, 8192, 8192, 8192, 13}, {4096, 8192, 4096, 8192, 12}, {33, 512, 64, 512, 5},
    };
    for (const Case& c : cases) {
        std::uint32_t rows = 0, cols = 0;
        std::int32_t scales = 0;
        Compressor2DInspector::AlignSize(c.rows, c.cols, rows, cols, scales);
        EXPECT_EQ(rows, c.alignRows) << c.rows << "x" << c.cols;
        EXPECT_EQ(cols, c.alignCols) << c.rows << "x" << c.cols;
        EXPECT_EQ(scales, c.scales) << c.rows << "x" << c.cols;
    }
}

TEST(Compressor2D, ExtendImageRepeatsTheLastColumnThenTheLastRow) {
    const std::vector<std::uint8_t> plane = {1, 2, 3, 4, 5, 6};  // 2 rows of 3
    // The fill of -1 is no pixel value, so a padding cell that ExtendImage skips shows up in the
    // comparison.
    std::vector<double> grid(4 * 5, -1.0);
    ExtendImage(plane.data(), grid.data(), 2, 3, 4, 5);
    // Read as 4 rows of 5: 1 2 3 3 3, then 4 5 6 6 6 three times. The columns are extended first,
    // so the copied rows already carry their padding. The cells hold plain pixel values: the level
    // shift by 128 is not part of this step.
    const std::vector<double> expected = {1, 2, 3, 3, 3, 4, 5, 6, 6, 6, 4, 5, 6, 6, 6, 4, 5, 6, 6, 6};
    EXPECT_EQ(grid, expected);
}

TEST(Compressor2D, ExtractImageRoundsHalvesAwayAndKeepsTheLowByte) {
    struct Case {
        double value;
        std::uint8_t byte;
    } cases[] = {
        {0.49, 0},    {0.5, 1},    {254.5, 255}, {-0.4, 0},
        {-0.5, 255},  {255.5, 0},  {300.0, 44},  {std::numeric_limits<double>::quiet_NaN(), 0},
        {1e300, 255}, {-1e300, 0},
    };
    std::vector<double> grid;
    for (const Case& c : cases) grid.push_back(c.value);
    grid.resize(2 * 16, 7.0);  // a wider grid: only the first columns of each row are read
    std::vector<std::uint8_t> plane(std::size(cases) + 1, 0xEE);
    ExtractImage(grid.data(), plane.data(), 2, 16, 1, static_cast<std::uint32_t>(std::size(cases)));
    for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(plane[i], cases[i].byte) << cases[i].value;
    EXPECT_EQ(plane.back(), 0xEE);
}

TEST(Compressor2D, PlaneErrorSkipsZeroReferencesAndIsOneWithoutThem) {
    const std::vector<std::uint8_t> ref = {0, 100, 50, 0};
    const std::vector<std::uint8_t> trial = {9, 110, 50, 3};
    // Only the references 100 and 50 count: |110 - 100| / 100 = 0.1 and 0 / 50 = 0, whose mean
    // over two pixels is 0.05. Dividing by all four pixels would give 0.025.
    EXPECT_DOUBLE_EQ(PlaneError(ref.data(), trial.data(), ref.size()), 0.05);
    const std::vector<std::uint8_t> zeros(16, 0);
    const std::vector<std::uint8_t> any(16, 200);
    EXPECT_EQ(PlaneError(zeros.data(), any.data(), zeros.size()), 1.0);
    // Even identical planes measure 1.0 when no reference pixel counts. A plane of zeros can
    // therefore never meet a target below 1, which PlaneOfZerosKeepsTheWholeStream relies on.
    EXPECT_EQ(PlaneError(zeros.data(), zeros.data(), zeros.size()), 1.0);
}

// The fused measure of the search against ExtractImage then PlaneError, to
// the last bit: grids with values to round, out of the byte range and not
// finite; references with zeros; rows of lengths around the 16 and 64 pixel
// steps, inside wider grids.
TEST(Compressor2D, GridPlaneErrorIsPlaneErrorOfTheExtractedPlane) {
    std::mt19937 gen(11);
    const double edgeValues[] = {0.5,
                                 -0.5,
                                 254.5,
                                 255.5,
                                 -1e300,
                                 1e300,
                                 std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::infinity(),
                                 -0.0};
    const std::uint32_t widths[] = {1, 15, 16, 17, 63, 64, 65, 100, 130};
    int compared = 0;
    for (std::uint32_t cols : widths) {
        for (int variant = 0; variant < 4; ++variant) {
            const std::uint32_t rows = 1 + cols % 7;
            const std::uint32_t alignCols = cols + static_cast<std::uint32_t>(variant) * 3;
            std::vector<std::uint8_t> reference(std::size_t{rows} * cols);
            std::vector<double> grid(std::size_t{rows} * alignCols, 77.0);
            for (std::uint32_t r = 0; r < rows; ++r) {
                for (std::uint32_t c = 0; c < cols; ++c) {
                    const std::uint8_t ref = variant == 3 ? 0 : static_cast<std::uint8_t>(gen() % 256);
                    reference[std::size_t{r} * cols + c] = gen() % 5 == 0 ? 0 : ref;
                    // Mostly near the reference (many equal pixels), some far and some extreme.
                    const unsigned pick = gen() % 10;
                    double v = static_cast<double>(ref) + static_cast<double>(static_cast<int>(gen() % 5) - 2) * 0.3;
                    if (pick == 0) v = edgeValues[gen() % std::size(edgeValues)];
                    if (pick == 1) v = static_cast<double>(gen() % 2000) / 3.0 - 300.0;
                    grid[std::size_t{r} * alignCols + c] = v;
                }
            }
            std::vector<std::uint8_t> plane(reference.size());
            ExtractImage(grid.data(), plane.data(), rows, alignCols, rows, cols);
            const double expected = PlaneError(reference.data(), plane.data(), plane.size());
            std::vector<std::uint8_t> line(cols);
            const double fused = GridPlaneError(grid.data(), alignCols, reference.data(), rows, cols, line.data());
            EXPECT_EQ(std::bit_cast<std::uint64_t>(fused), std::bit_cast<std::uint64_t>(expected))
                << cols << " columns, variant " << variant << ": " << fused << " vs " << expected;
            ++compared;
        }
    }
    EXPECT_EQ(compared, 36);
}

// Kept buffers filled with different patterns, larger than the tile or just
// fitting: the records and decoded pixels are those of a compressor with
// buffers of its own. The constant tiles code streams shorter than the
// search's floor.
TEST(Compressor2D, KeptBuffersGiveTheRecordsOfFreshBuffers) {
    struct Case {
        const char* name;
        int rows, cols;
        bool rgba;
        std::vector<std::uint8_t> pixels;
    };
    const Case cases[] = {
        {"gray 100x100", 100, 100, false, Plane(100, 100, 4)},
        {"gray flat 64x64", 64, 64, false, std::vector<std::uint8_t>(64 * 64, 128)},
        {"gray 20x36", 20, 36, false, Plane(20, 36, 2)},
        {"rgba 64x96", 64, 96, true, RGBA(64, 96, 3)},
        {"rgba flat 64x64", 64, 64, true, std::vector<std::uint8_t>(64 * 64 * 4, 128)},
        {"rgba constant 64x64", 64, 64, true, std::vector<std::uint8_t>(64 * 64 * 4, 90)},
        {"rgba 40x40", 40, 40, true, RGBA(40, 40, 5)},
    };
    // The reference compressor, built without shared buffers. The other one is handed the buffers
    // in kept.
    const Compressor_2D own;
    // Each pattern plants other leftovers. Eight bytes of 0xFF form a NaN, so with that fill a
    // grid cell read before it is written spreads into the coefficients or the error.
    for (const std::uint8_t fill : {0x00, 0xFF, 0xA5}) {
        PlaneBuffers kept;
        // Larger than any case: every later call reuses them as they are.
        const std::size_t big = 4 * 256 * 256;
        // The grid holds doubles, so its capacity counts cells and the fill needs the factor
        // sizeof(double); the other four buffers hold bytes. The largest case pads 100 x 100 to
        // 128 x 128, which is 16384 cells and far below the 262144 reserved.
        std::memset(kept.grid.Reserve(big), fill, big * sizeof(double));
        std::memset(kept.plane.Reserve(big), fill, big);
        std::memset(kept.line.Reserve(big), fill, big);
        std::memset(kept.streams.Reserve(big), fill, big);
        std::memset(kept.pixels.Reserve(big), fill, big);
        const Compressor_2D reusing(kept);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", buffers of " + std::to_string(fill));
            const auto w = static_cast<std::uint32_t>(c.cols), h = static_cast<std::uint32_t>(c.rows);
            const std::int32_t header = c.rgba ? 50 : kHeader;
            std::vector<std::uint8_t> records[2];
            std::vector<std::uint8_t> decoded[2];
            // Trials decoded from scratch read the bytes past a short Y
            // stream: their errors are compared too.
            core::SearchProbe probes[2];
            for (int k = 0; k < 2; ++k) {
                const Compressor_2D& compressor = k == 0 ? own : reusing;
                // Within one fill both compressors search in the same mode, otherwise their trial
                // lists could not be compared. The 0x00 round runs the search with the flag off
                // and the other two with it on.
                probes[k].fromScratch = fill != 0x00;
                core::SearchProbe* const before = core::InstallSearchProbe(&probes[k]);
                // Both records start from the same 0x5A fill. The header bytes, which the
                // compressor leaves alone, are then equal and the records can be compared whole.
                std::vector<std::uint8_t> record(Compressor_2D::RecordBound(w, h, header, c.rgba ? 4 : 1), 0x5A);
                std::vector<std::uint8_t> back(c.pixels.size(), 0xEE);
                std::uint32_t actual = 0;
                std::int32_t scales = 0;
                if (c.rgba) {
                    // CompressRGBA converts the pixels in place, so each compressor needs a fresh
                    // copy. Without it the second one would code pixels that are already
                    // converted.
                    auto pixels = c.pixels;
                    std::int32_t lum = 0, cb = 0, cr = 0, a = 0;
                    ASSERT_EQ(compressor.CompressRGBA(pixels.data(), record.data(), header, w, h, 1, 0.02, actual,
                                                      0.055, 0.055, 0.055, lum, cb, cr, a, scales, true),
                              0);
                    ASSERT_EQ(compressor.DecompressRGBA(record.data(), back.data(), 50, w, h, 1, actual, scales, lum,
                                                        cb, cr, a, true),
                              0);
                    record.resize(actual);
                    // The lengths are added to the compared bytes, so two records with the same
                    // bytes but another split between the channels differ. Only the low byte of
                    // each length is kept.
                    for (std::int32_t length : {lum, cb, cr, a}) record.push_back(static_cast<std::uint8_t>(length));
                } else {
                    ASSERT_EQ(compressor.CompressGrayScale(c.pixels.data(), record.data(), header, w, h, 1, 0.01,
                                                           &actual, scales, true),
                              0);
                    ASSERT_EQ(compressor.DecompressGrayScale(record.data(), back.data(), kHeader, w, h, 1, actual,
                                                             scales, true),
                              0);
                    record.resize(actual);
                }
                core::InstallSearchProbe(before);
                records[k] = record;
                decoded[k] = back;
            }
            EXPECT_EQ(records[1], records[0]);
            EXPECT_EQ(decoded[1], decoded[0]);
            ASSERT_EQ(probes[1].trials.size(), probes[0].trials.size());
            // An empty list would mean that the probe saw no search, and the loop below would then
            // compare nothing.
            ASSERT_FALSE(probes[0].trials.empty());
            for (std::size_t i = 0; i < probes[0].trials.size(); ++i) {
                EXPECT_EQ(probes[1].trials[i].first, probes[0].trials[i].first) << "trial " << i;
                EXPECT_EQ(std::bit_cast<std::uint64_t>(probes[1].trials[i].second),
                          std::bit_cast<std::uint64_t>(probes[0].trials[i].second))
                    << "trial " << i;
            }
        }
        EXPECT_EQ(kept.grid.capacity(), big);  // never grown: the cases ran in the pre-filled buffers
    }
}

TEST(Compressor2D, ChannelBudgetsAreTheRatioOfTheLuminanceStreamWithinBounds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::int32_t lum;
        double ratio;
        std::int32_t floor, limit, budget;
    } cases[] = {
        {1000, 0.055, 10, 65536, 55},                               // the three budgets of a 1000-byte Y stream
        {1019, 0.055, 10, 65536, 56},                               // truncated: 56.045
        {100, 0.055, 10, 65536, 10},                                // raised to the search's final lower bound
        {100, 0.055, 37, 65536, 37},  {1000, 2.0, 10, 1024, 1024},  // never longer than the grid's budget
        {1000, -1.0, 10, 1024, 10},   {1000, nan, 10, 1024, 10},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Compressor2DInspector::ChannelBudget(c.lum, c.ratio, c.floor, c.limit), c.budget)
            << c.lum << " x " << c.ratio;
    }
}

TEST(Compressor2D, PlaneRoundTripKeepsTheHeaderAndThePlaneSize) {
    const Compressor_2D compressor;
    const int rows = 100, cols = 100;
    const auto plane = Plane(rows, cols);
    std::vector<std::uint8_t> record(Compressor_2D::RecordBound(cols, rows, kHeader, 1), 0x5A);
    std::uint32_t actual = 0;
    std::int32_t scales = 0;
    ASSERT_EQ(
        compressor.CompressGrayScale(plane.data(), record.data(), kHeader, cols, rows, 1, 0.02, &actual, scales, true),
        0);
    EXPECT_EQ(scales, 5);
    EXPECT_GT(actual, static_cast<std::uint32_t>(kHeader));
    EXPECT_LT(actual, plane.size());
    for (int i = 0; i < kHeader; ++i) EXPECT_EQ(record[static_cast<std::size_t>(i)], 0x5A) << i;

    std::vector<std::uint8_t> back(plane.size() + 1, 0xEE);
    ASSERT_EQ(compressor.DecompressGrayScale(record.data(), back.data(), kHeader, cols, rows, 1, actual, 0, true), 0);
    EXPECT_EQ(back.back(), 0xEE);  // exactly 100 x 100 bytes
    back.pop_back();
    EXPECT_LE(PlaneError(plane.data(), back.data(), plane.size()), 0.02);
    // Semantic byte planes take the same algorithm.
    std::vector<std::uint8_t> semantic(record.size(), 0x5A);
    std::uint32_t semanticSize = 0;
    ASSERT_EQ(compressor.CompressSemanticByte(plane.data(), semantic.data(), kHeader, cols, rows, 1, 0.02,
                                              &semanticSize, scales, true),
              0);
    semantic.resize(semanticSize);
    record.resize(actual);
    EXPECT_EQ(semantic, record);
}

// A flat plane at the level shift codes to a 3-byte stream; the search keeps
// at least its floor-derived length, and the bytes past the stream are zeros
// whatever the buffer held.
TEST(Compressor2D, BytesKeptPastAShortStreamAreZeros) {
    const Compressor_2D compressor;
    const std::vector<std::uint8_t> flat(64 * 64, 128);
    std::vector<std::uint8_t> records[2];
    for (int fill : {0x00, 0xAB}) {
        std::vector<std::uint8_t> record(Compressor_2D::RecordBound(64, 64, kHeader, 1),
                                         static_cast<std::uint8_t>(fill));
        std::uint32_t actual = 0;
        std::int32_t scales = 0;
        ASSERT_EQ(
            compressor.CompressGrayScale(flat.data(), record.data(), kHeader, 64, 64, 1, 0.01, &actual, scales, true),
            0);
        ASSERT_GT(actual, static_cast<std::uint32_t>(kHeader + 3));
        record.resize(actual);
        for (std::size_t i = kHeader + 3; i < record.size(); ++i) EXPECT_EQ(record[i], 0) << i;
        std::vector<std::uint8_t> back(flat.size());
        ASSERT_EQ(compressor.DecompressGrayScale(record.data(), back.data(), kHeader, 64, 64, 1, actual, 0, true), 0);
        EXPECT_EQ(back, flat);
        records[fill == 0 ? 0 : 1] = std::vector<std::uint8_t>(record.begin() + kHeader, record.end());
    }
    EXPECT_EQ(records[0], records[1]);
}

// No pixel counts in a plane of zeros, so no trial meets a target below 1:
// the whole stream is kept.
TEST(Compressor2D, PlaneOfZerosKeepsTheWholeStream) {
    const Compressor_2D compressor;
    const std::vector<std::uint8_t> zeros(64 * 64, 0);
    std::vector<std::uint8_t> record(Compressor_2D::RecordBound(64, 64, kHeader, 1));
    std::uint32_t kept = 0;
    std::int32_t scales = 0;
    ASSERT_EQ(compressor.CompressGrayScale(zeros.data(), record.data(), kHeader, 64, 64, 1, 0.5, &kept, scales, true),
              0);
    // The whole stream: what the coder gives for the transformed plane.
    std::vector<double> grid(64 * 64, 0.0);
    // The sides are already 64, so nothing is padded and the grid holds the same cells that the
    // compressor transforms. 64 is 2^6, hence the 6 levels in the two calls below.
    ExtendImage(zeros.data(), grid.data(), 64, 64, 64, 64);
    ASSERT_EQ(Daub97().Analysis2D(grid.data(), 64, 64, 6, true), 0);
    std::vector<std::uint8_t> stream(64 * 64);
    std::int32_t length = 0;
    ASSERT_EQ(SPIHT().SPIHTEncodeDWT(grid.data(), 64, 64, 6, stream.data(), 64 * 64 - kHeader, length), core::Ok);
    ASSERT_GT(length, 2);
    // The target is 0.5, but each trial measures 1.0, so the search cannot settle for a shorter
    // prefix. The record is the header plus every byte the coder produced.
    EXPECT_EQ(kept, static_cast<std::uint32_t>(length + kHeader));
    EXPECT_EQ(std::vector<std::uint8_t>(record.begin() + kHeader, record.begin() + kHeader + length),
              std::vector<std::uint8_t>(stream.begin(), stream.begin() + length));
}

TEST(Compressor2D, RGBAConvertsTheCallersPixelsAndItsLengthsAddUp) {
    const Compressor_2D compressor;
    const int rows = 64, cols = 96;
    const auto original = RGBA(rows, cols);
    // The original is kept, because the compression overwrites the buffer it is given and the PSNR
    // at the end needs the first pixels.
    auto pixels = original;
    std::vector<std::uint8_t> record(Compressor_2D::RecordBound(cols, rows, 50, 4), 0x5A);
    std::uint32_t actual = 0;
    std::int32_t lum = 0, cb = 0, cr = 0, a = 0, scales = 0;
    ASSERT_EQ(compressor.CompressRGBA(pixels.data(), record.data(), 50, cols, rows, 1, 0.02, actual, 0.055, 0.055,
                                      0.055, lum, cb, cr, a, scales, true),
              0);
    EXPECT_EQ(scales, 5);
    EXPECT_EQ(actual, static_cast<std::uint32_t>(50 + lum + cb + cr + a));
    // 2 bytes is the least a channel can have and still be decoded as a stream; a shorter one
    // comes back as a flat plane.
    EXPECT_GE(std::min({cb, cr, a}), 2);
    // The caller's buffer now holds Y, Cb, Cr, A.
    auto converted = original;
    ImageRGBA().ConvertRGBToYCbCr(converted.data(), static_cast<std::int32_t>(converted.size()));
    EXPECT_EQ(pixels, converted);

    std::vector<std::uint8_t> back(original.size() + 4, 0xEE);
    ASSERT_EQ(compressor.DecompressRGBA(record.data(), back.data(), 50, cols, rows, 1, actual, 0, lum, cb, cr, a, true),
              0);
    EXPECT_EQ(std::vector<std::uint8_t>(back.end() - 4, back.end()), std::vector<std::uint8_t>(4, 0xEE));
    back.resize(original.size());
    EXPECT_GT(PSNR(original, back), 25.0);
}

// A colour channel that delivers fewer than 2 bytes decodes as a zero grid,
// which synthesises to 128: the same pixels as a stream of an all-zero grid.
TEST(Compressor2D, ChannelOfOneByteDecodesAsAFlatPlane) {
    const Compressor_2D compressor;
    const int rows = 64, cols = 64;
    auto pixels = RGBA(rows, cols, 3);
    std::vector<std::uint8_t> record(Compressor_2D::RecordBound(cols, rows, 50, 4));
    std::uint32_t actual = 0;
    std::int32_t len[4] = {}, scales = 0;
    ASSERT_EQ(compressor.CompressRGBA(pixels.data(), record.data(), 50, cols, rows, 1, 0.02, actual, 0.055, 0.055,
                                      0.055, len[0], len[1], len[2], len[3], scales, true),
              0);
    // The three colour streams back from the merged area.
    std::vector<std::uint8_t> y(static_cast<std::size_t>(len[0])), cb(static_cast<std::size_t>(len[1])),
        cr(static_cast<std::size_t>(len[2]));
    std::int32_t n[3] = {};
    SplitChannels(record.data() + 50, y.data(), cb.data(), cr.data(), len[0] + len[1] + len[2], len[0], len[1], len[2],
                  n[0], n[1], n[2]);
    ASSERT_EQ(n[1], len[1]);
    const std::vector<std::uint8_t> alpha(record.begin() + 50 + len[0] + len[1] + len[2],
                                          record.begin() + static_cast<std::ptrdiff_t>(actual));

    const auto withCb = [&](const std::vector<std::uint8_t>& cbStream, std::vector<std::uint8_t>& out) {
        const auto ncb = static_cast<std::int32_t>(cbStream.size());
        std::vector<std::uint8_t> rec(50 + y.size() + cbStream.size() + cr.size() + alpha.size(), 0);
        MergeChannels(rec.data() + 50, y.data(), cbStream.data(), cr.data(), len[0], ncb, len[2]);
        std::memcpy(rec.data() + 50 + y.size() + cbStream.size() + cr.size(), alpha.data(), alpha.size());
        out.assign(pixels.size(), 0xEE);
        return compressor.DecompressRGBA(rec.data(), out.data(), 50, cols, rows, 1,
                                         static_cast<std::uint32_t>(rec.size()), 0, len[0], ncb, len[2], len[3], true);
    };
    std::vector<std::uint8_t> oneByte, zeroGrid, coded;
    ASSERT_EQ(withCb({0x07}, oneByte), 0);
    ASSERT_EQ(withCb({0x00, 0x00, 0x00}, zeroGrid), 0);  // count byte 0: every coefficient 0
    ASSERT_EQ(withCb(cb, coded), 0);
    EXPECT_EQ(oneByte, zeroGrid);
    EXPECT_NE(oneByte, coded);

    // All four planes flat: every pixel is the conversion of (128, 128, 128, 128).
    const std::vector<std::uint8_t> zero = {0x00, 0x00, 0x00};
    std::vector<std::uint8_t> rec(50 + 3 + 1 + 3 + 3);
    const std::uint8_t one = 0x07;
    MergeChannels(rec.data() + 50, zero.data(), &one, zero.data(), 3, 1, 3);
    std::memcpy(rec.data() + 57, zero.data(), 3);
    std::vector<std::uint8_t> flat(pixels.size(), 0xEE);
    ASSERT_EQ(compressor.DecompressRGBA(rec.data(), flat.data(), 50, cols, rows, 1,
                                        static_cast<std::uint32_t>(rec.size()), 0, 3, 1, 3, 3, true),
              0);
    std::uint8_t mid[4] = {128, 128, 128, 128};
    ImageRGBA().ConvertYCbCrToRGB(mid, 4);
    for (std::size_t i = 0; i < flat.size(); ++i) ASSERT_EQ(flat[i], mid[i % 4]) << i;
}

TEST(Compressor2D, InconsistentRGBALengthsAreRefusedWithoutWriting) {
    const Compressor_2D compressor;
    const std::vector<std::uint8_t> rec(50 + 40, 0);
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    struct Case {
        const char* what;
        std::int32_t lum, cb, cr, a;
    } cases[] = {
        {"zero Y", 0, 10, 10, 10},
        {"zero Cb", 20, 0, 10, 10},
        {"zero Cr", 20, 10, 0, 10},
        {"negative A", 10, 10, 10, -1},
        {"A past the record", 10, 10, 10, 41},
        {"merged area longer than the streams", 10, 10, 5, 10},
        {"streams beyond the grid", big, big, big, 10},
        {"A of one byte", 13, 13, 13, 1},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> out(64 * 64 * 4, 0xEE);
        EXPECT_NE(compressor.DecompressRGBA(rec.data(), out.data(), 50, 64, 64, 1, 90, 0, c.lum, c.cb, c.cr, c.a, true),
                  0)
            << c.what;
        EXPECT_EQ(out, std::vector<std::uint8_t>(out.size(), 0xEE)) << c.what;
    }
}

TEST(Compressor2D, AllocationFailuresReturnOneAndLeaveThePixels) {
    const Compressor_2D compressor;
    const auto original = RGBA(32, 32);
    std::vector<std::uint8_t> record(Compressor_2D::RecordBound(32, 32, 50, 4));
    int failures = 0;
    for (std::uint64_t n = 1; n <= 4; ++n) {  // the compressor's own work buffers
        auto pixels = original;
        std::uint32_t actual = 99;
        std::int32_t lum = 0, cb = 0, cr = 0, a = 0, scales = 0;
        core::testing::FailAllocationAfter(n);
        const std::int32_t status = compressor.CompressRGBA(pixels.data(), record.data(), 50, 32, 32, 1, 0.02, actual,
                                                            0.055, 0.055, 0.055, lum, cb, cr, a, scales, true);
        core::testing::FailAllocationAfter(0);
        EXPECT_EQ(status, 1) << n;
        EXPECT_EQ(actual, 0u) << n;
        EXPECT_EQ(pixels, original) << n;
        failures += status != 0;
    }
    EXPECT_EQ(failures, 4);
    const auto plane = Plane(32, 32);
    std::uint32_t actual = 99;
    std::int32_t scales = 0;
    core::testing::FailAllocationAfter(1);
    EXPECT_EQ(
        compressor.CompressGrayScale(plane.data(), record.data(), kHeader, 32, 32, 1, 0.02, &actual, scales, true), 1);
    core::testing::FailAllocationAfter(0);
    EXPECT_EQ(actual, 0u);
}

TEST(Compressor2D, SidesOutsideTheTileRangeAreRefused) {
    const Compressor_2D compressor;
    std::vector<std::uint8_t> buf(64, 0);
    std::uint32_t actual = 5;
    std::int32_t scales = 0;
    // Status 2 stands for refused arguments, unlike the 1 of a failed allocation, and the size is
    // set to 0 here too. The sides are checked before any pixel is touched: 8193 is one past the
    // largest side, and the 64-byte buffer could not hold such a plane.
    EXPECT_EQ(compressor.CompressGrayScale(buf.data(), buf.data(), kHeader, 0, 4, 1, 0.1, &actual, scales, true), 2);
    EXPECT_EQ(actual, 0u);
    EXPECT_EQ(compressor.DecompressGrayScale(buf.data(), buf.data(), kHeader, 4, 8193, 1, 64, 0, true), 2);
    EXPECT_EQ(Compressor_2D::RecordBound(0, 4, kHeader, 1), 0u);
    // A record shorter than its header has no stream.
    EXPECT_EQ(compressor.DecompressGrayScale(buf.data(), buf.data(), kHeader, 4, 4, 1, 20, 0, true), 2);
}

}  // namespace
