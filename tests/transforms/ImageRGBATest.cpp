#include "transforms/ImageRGBA.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <numeric>
#include <vector>

#include "transforms/ColourWeights.hpp"
#include "transforms/KernelVariants.hpp"
#include "transforms/Rounding.hpp"

namespace {

using Pixel = std::array<std::uint8_t, 4>;

// The back column is not the input, because whole-number rounding loses detail: gray 100 is stored
// as 100, 128, 128 and returns as 101, 99, 101. The fourth byte passes through both ways, as the
// pixels with 0 and 7 show.
TEST(ImageRGBA, ColourConversionOfKnownPixels) {
    struct Case {
        Pixel rgba, ycbcr, back;
    } cases[] = {
        {{100, 100, 100, 255}, {100, 128, 128, 255}, {101, 99, 101, 255}},
        {{0, 0, 0, 0}, {0, 128, 128, 0}, {1, 0, 1, 0}},
        {{255, 255, 255, 255}, {255, 128, 128, 255}, {255, 254, 255, 255}},
        {{255, 0, 0, 255}, {76, 85, 255, 255}, {255, 0, 1, 255}},
        {{0, 0, 255, 7}, {29, 255, 107, 7}, {0, 0, 255, 7}},
    };
    // All pixels in one buffer, so the walk over pixels is exercised too.
    std::vector<std::uint8_t> buf;
    for (const Case& c : cases) buf.insert(buf.end(), c.rgba.begin(), c.rgba.end());
    const ImageRGBA conv;
    conv.ConvertRGBToYCbCr(buf.data(), static_cast<std::int32_t>(buf.size()));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(Pixel({buf[4 * i], buf[4 * i + 1], buf[4 * i + 2], buf[4 * i + 3]}), cases[i].ycbcr) << i;
    // This converts the bytes produced by the first call, so the back values depend on the rounded
    // Y, Cb and Cr.
    conv.ConvertYCbCrToRGB(buf.data(), static_cast<std::int32_t>(buf.size()));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(Pixel({buf[4 * i], buf[4 * i + 1], buf[4 * i + 2], buf[4 * i + 3]}), cases[i].back) << i;
}

// The conversions one pixel at a time, in the written order of their steps.
void ReferenceToYCbCr(std::uint8_t* px) {
    namespace c = Velmora::Pontix::WaveletCompressorCore::colour;
    using Velmora::Pontix::WaveletCompressorCore::RoundToByte;
    using Velmora::Pontix::WaveletCompressorCore::RoundToWhole;
    // All three channels are read before any is written, since the result replaces them in the
    // same bytes.
    const double r = px[0], g = px[1], b = px[2];
    // The brackets fix the order of the floating-point sums. Y is rounded before it is used, so
    // both chroma values are differences from the whole Y, not from the exact weighted sum.
    const double y = RoundToWhole((c::kWeightR * r + c::kWeightG * g) + c::kWeightB * b);
    const double cb = RoundToWhole((b - y) / c::kCbDivisor + c::kChromaOffset);
    const double cr = RoundToWhole((r - y) / c::kCrDivisor + c::kChromaOffset);
    px[0] = RoundToByte(y);
    px[1] = RoundToByte(cb);
    px[2] = RoundToByte(cr);
}

// Red and blue come first, each from Y and one chroma value. Green is then solved from the
// weighted sum for Y using the already rounded red and blue, so their rounding carries over: for
// gray 100 both become 101 and green drops to 99.
void ReferenceToRGB(std::uint8_t* px) {
    namespace c = Velmora::Pontix::WaveletCompressorCore::colour;
    using Velmora::Pontix::WaveletCompressorCore::RoundToByte;
    using Velmora::Pontix::WaveletCompressorCore::RoundToWhole;
    const double y = px[0];
    const double cb = px[1] - c::kChromaOffset;
    const double cr = px[2] - c::kChromaOffset;
    const double r = RoundToWhole(y + cr * c::kCrDivisor);
    const double b = RoundToWhole(y + cb * c::kCbDivisor);
    const double g = RoundToWhole(((y - c::kWeightB * b) - c::kWeightR * r) / c::kWeightG);
    px[0] = RoundToByte(r);
    px[1] = RoundToByte(g);
    px[2] = RoundToByte(b);
}

// Every combination of the three channels, in both directions and every
// kernel variant, against the pixel-at-a-time steps; the fourth byte runs
// through all values and must come back unchanged. Each buffer holds one
// value of the first channel and ends in a group of pixels shorter than a
// vector, so the vector loop and its tail both see every combination.
TEST(ImageRGBA, EveryPixelValueConvertsAsThePixelAtATimeSteps) {
    const int variants = wavetile::testing::ForEachKernelIsa([](auto) {
        const ImageRGBA conv;
        for (int first = 0; first < 256; ++first) {
            std::vector<std::uint8_t> pixels(4 * 65536 + 4 * 3);
            for (std::size_t i = 0; i < pixels.size() / 4; ++i) {
                pixels[4 * i] = static_cast<std::uint8_t>(first);
                pixels[4 * i + 1] = static_cast<std::uint8_t>(i >> 8);
                pixels[4 * i + 2] = static_cast<std::uint8_t>(i);
                pixels[4 * i + 3] = static_cast<std::uint8_t>(i * 7 + first);
            }
            for (const bool toYCbCr : {true, false}) {
                std::vector<std::uint8_t> expected = pixels, converted = pixels;
                for (std::size_t i = 0; i < expected.size(); i += 4) {
                    toYCbCr ? ReferenceToYCbCr(&expected[i]) : ReferenceToRGB(&expected[i]);
                }
                const auto n = static_cast<std::int32_t>(converted.size());
                toYCbCr ? conv.ConvertRGBToYCbCr(converted.data(), n) : conv.ConvertYCbCrToRGB(converted.data(), n);
                ASSERT_EQ(converted, expected)
                    << (toYCbCr ? "to Y, Cb, Cr" : "to R, G, B") << ", first channel " << first;
            }
        }
    });
    EXPECT_GE(variants, 1);
}

TEST(ImageRGBA, TrailingPartialPixelIsLeftAlone) {
    std::vector<std::uint8_t> buf = {255, 0, 0, 255, 9, 9, 9};
    const ImageRGBA conv;
    // Seven bytes hold one whole pixel and three spare bytes; the length counts bytes, not pixels.
    conv.ConvertRGBToYCbCr(buf.data(), 7);
    EXPECT_EQ(buf, (std::vector<std::uint8_t>{76, 85, 255, 255, 9, 9, 9}));
    conv.ConvertYCbCrToRGB(buf.data(), 7);
    EXPECT_EQ(buf, (std::vector<std::uint8_t>{255, 0, 1, 255, 9, 9, 9}));
}

// Streams whose bytes tell where they come from: 'Y' 1.., 'B' 1.., 'R' 1..
struct Streams {
    // Offsets of 0, 100 and 200 let a reader see the source of a byte in short streams. In longer
    // ones the cast wraps, so the 256th luminance byte is 0.
    explicit Streams(int nLum, int nCb, int nCr) : lum(nLum), cb(nCb), cr(nCr) {
        for (int i = 0; i < nLum; ++i) lum[i] = static_cast<std::uint8_t>(i + 1);
        for (int i = 0; i < nCb; ++i) cb[i] = static_cast<std::uint8_t>(100 + i + 1);
        for (int i = 0; i < nCr; ++i) cr[i] = static_cast<std::uint8_t>(200 + i + 1);
    }
    std::vector<std::uint8_t> Merged() const {
        std::vector<std::uint8_t> buf(lum.size() + cb.size() + cr.size());
        MergeChannels(buf.data(), lum.data(), cb.data(), cr.data(), static_cast<int>(lum.size()),
                      static_cast<int>(cb.size()), static_cast<int>(cr.size()));
        return buf;
    }
    std::vector<std::uint8_t> lum, cb, cr;
};

TEST(ImageRGBA, MergeGivesProportionalSharesWithExtrasLate) {
    const Streams s(10, 3, 4);
    // Three groups, as many as the shortest stream has bytes. The running totals are 3, 6, 10 for
    // the first stream and 1, 2, 4 for the last, so the last group takes the extra byte of each.
    const std::vector<std::uint8_t> expected = {1, 2, 3, 101, 201, 4, 5, 6, 102, 202, 7, 8, 9, 10, 103, 203, 204};
    EXPECT_EQ(s.Merged(), expected);

    std::vector<std::uint8_t> viaObject(17);
    ImageRGBA().MergeChannels(viaObject.data(), s.lum.data(), s.cb.data(), s.cr.data(), 10, 3, 4);
    EXPECT_EQ(viaObject, expected);

    const Streams equal(3, 3, 3);
    EXPECT_EQ(equal.Merged(), (std::vector<std::uint8_t>{1, 101, 201, 2, 102, 202, 3, 103, 203}));
}

TEST(ImageRGBA, SplitOfACutStreamDeliversThePrefixes) {
    const Streams s(10, 3, 4);
    const std::vector<std::uint8_t> merged = s.Merged();
    std::vector<std::uint8_t> lum(10, 0), cb(3, 0), cr(4, 0);
    // Starting at -1 shows that the counts are set by the call, not left as they were.
    int nl = -1, nb = -1, nr = -1;
    // The first 9 of 17 merged bytes are 1, 2, 3, 101, 201, 4, 5, 6, 102, which makes 6, 2 and 1
    // per stream. Slots that got no byte keep their 0.
    SplitChannels(merged.data(), lum.data(), cb.data(), cr.data(), 9, 10, 3, 4, nl, nb, nr);
    EXPECT_EQ(nl, 6);
    EXPECT_EQ(nb, 2);
    EXPECT_EQ(nr, 1);
    EXPECT_EQ(lum, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 0, 0, 0, 0}));
    EXPECT_EQ(cb, (std::vector<std::uint8_t>{101, 102, 0}));
    EXPECT_EQ(cr, (std::vector<std::uint8_t>{201, 0, 0, 0}));
}

// Every cut of a merged stream, and lengths beyond it, restore prefixes of
// all three streams whose lengths add up to what was read.
TEST(ImageRGBA, SplitRestoresPrefixesForEveryCut) {
    const int lengths[][3] = {{10, 3, 4}, {1, 1, 1}, {7, 100, 3}, {1000, 55, 56}};
    for (const auto& n : lengths) {
        const Streams s(n[0], n[1], n[2]);
        const std::vector<std::uint8_t> merged = s.Merged();
        const int total = static_cast<int>(merged.size());
        // Holds the counts of the previous cut, so that a longer cut can be required never to
        // deliver less of any stream.
        int before[3] = {0, 0, 0};
        for (int cut = 0; cut <= total + 2; ++cut) {
            // Built only to get buffers of the right sizes; the pattern is then wiped so that no
            // expected byte is there before the split.
            Streams out(n[0], n[1], n[2]);
            std::fill(out.lum.begin(), out.lum.end(), 0);
            std::fill(out.cb.begin(), out.cb.end(), 0);
            std::fill(out.cr.begin(), out.cr.end(), 0);
            int c[3];
            // The length is capped at the real size, so the last two rounds repeat the full stream
            // and nothing is read past its end.
            ImageRGBA().SplitChannels(merged.data(), out.lum.data(), out.cb.data(), out.cr.data(), std::min(cut, total),
                                      n[0], n[1], n[2], c[0], c[1], c[2]);
            ASSERT_EQ(c[0] + c[1] + c[2], std::min(cut, total)) << cut;
            for (int k = 0; k < 3; ++k) ASSERT_GE(c[k], before[k]);
            std::copy(c, c + 3, before);
            ASSERT_TRUE(std::equal(out.lum.begin(), out.lum.begin() + c[0], s.lum.begin()));
            ASSERT_TRUE(std::equal(out.cb.begin(), out.cb.begin() + c[1], s.cb.begin()));
            ASSERT_TRUE(std::equal(out.cr.begin(), out.cr.begin() + c[2], s.cr.begin()));
            ASSERT_TRUE(std::all_of(out.lum.begin() + c[0], out.lum.end(), [](int v) { return v == 0; }));
        }
        // After the last round these are the counts for the whole stream, which must equal the
        // full lengths.
        EXPECT_EQ(before[0], n[0]);
        EXPECT_EQ(before[1], n[1]);
        EXPECT_EQ(before[2], n[2]);
    }
}

TEST(ImageRGBA, EmptyOrNegativeLengthsMoveNothing) {
    // Each row gives the three stream lengths and then the merged length. One empty or negative
    // stream length is enough to stop everything, even when the others are positive.
    const int lengths[][4] = {{0, 3, 4, 7}, {5, 0, 0, 5}, {-1, 3, 4, 7}, {10, 3, 4, 0}, {10, 3, 4, -9}};
    // A non-zero fill makes any byte that was moved visible in the zeroed targets.
    const std::vector<std::uint8_t> src(32, 0xAB);
    for (const auto& n : lengths) {
        std::vector<std::uint8_t> lum(16, 0), cb(16, 0), cr(16, 0), merged(32, 0);
        int c[3] = {-1, -1, -1};
        SplitChannels(src.data(), lum.data(), cb.data(), cr.data(), n[3], n[0], n[1], n[2], c[0], c[1], c[2]);
        EXPECT_EQ(c[0] + c[1] + c[2], 0);
        EXPECT_EQ(c[0], 0);
        EXPECT_TRUE(std::all_of(lum.begin(), lum.end(), [](int v) { return v == 0; }));
        // The last two rows have only a bad merged length, which MergeChannels does not take; with
        // 10, 3 and 4 it would rightly copy, so they are left out.
        if (n[0] <= 0 || n[1] <= 0 || n[2] <= 0) {
            MergeChannels(merged.data(), src.data(), src.data(), src.data(), n[0], n[1], n[2]);
            EXPECT_TRUE(std::all_of(merged.begin(), merged.end(), [](int v) { return v == 0; }));
        }
    }
    int c[3] = {-1, -1, -1};
    // With all lengths 0 null pointers are accepted, and the counts must still be written, as -1
    // values would add up to -3.
    SplitChannels(nullptr, nullptr, nullptr, nullptr, 0, 0, 0, 0, c[0], c[1], c[2]);
    EXPECT_EQ(c[0] + c[1] + c[2], 0);
}

}  // namespace
