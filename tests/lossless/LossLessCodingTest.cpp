#include "lossless/LossLessCoding.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lossless/BytePlanes.hpp"
#include "lossless/FloatPlanes.hpp"
#include "lossless/IndexBlock.hpp"
#include "support/SampleData.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Rows come first, so Size{31, 40} is 31 rows of 40 columns; swapping them keeps the node count
// and can go unnoticed by the buffer sizes.
struct Size {
    std::uint32_t rows;
    std::uint32_t cols;
};
// A single node, a single row, a two-column strip, an uneven small tile and a full square, so that
// predictors meet missing left and upper neighbours as well as long runs.
const Size kSizes[] = {{1, 1}, {1, 1024}, {33, 2}, {31, 40}, {256, 256}};

// Output buffer followed by a guard zone whose pattern must survive every
// decode: a decoder that writes past the tile it was told about fails.
template <class T>
class Guarded {
public:
    // The first n elements start as zero and the guard follows in the same allocation, so a small
    // overrun lands in the pattern and is reported by the test instead of corrupting other memory.
    explicit Guarded(std::size_t n) : n_(n), data_(n + kGuard) {
        std::memset(data_.data() + n_, 0xA5, kGuard * sizeof(T));
    }
    T* data() { return data_.data(); }
    bool GuardIntact() const {
        // Compared as raw bytes, so the check works for any element type and a float guard is
        // never read as a number. An overrun that happens to write 0xA5 is the one change it
        // cannot see.
        const auto* p = reinterpret_cast<const std::uint8_t*>(data_.data() + n_);
        return std::all_of(p, p + kGuard * sizeof(T), [](std::uint8_t b) { return b == 0xA5; });
    }
    // Uses memcmp because float comparison would call equal NaNs different and 0.0 the same as
    // -0.0. The n_ == 0 test keeps a possibly null pointer of an empty vector out of memcmp.
    bool Equals(const std::vector<T>& v) const {
        return v.size() == n_ && (n_ == 0 || std::memcmp(v.data(), data_.data(), n_ * sizeof(T)) == 0);
    }

private:
    // Counted in elements, not bytes: 64 bytes of guard for pixels, 256 bytes for floats.
    static constexpr std::size_t kGuard = 64;
    // Elements that belong to the tile; the guard starts at this index of data_.
    std::size_t n_;
    std::vector<T> data_;
};

// ------------------------------------------------------------------ fixtures

float FromBits(std::uint32_t u) { return std::bit_cast<float>(u); }

// Floats of every awkward kind: NaNs with payloads (quiet and signalling,
// both signs), zeros of both signs, infinities, denormals, extremes, and
// neighbours across the exponent boundaries.
std::vector<float> SpecialFloats(std::size_t n) {
    const std::uint32_t specials[] = {0x7FC00000, 0xFFC00001, 0x7F800001, 0xFFBFFFFF, 0x7FFFFFFF, 0x80000000,
                                      0x00000000, 0x7F800000, 0xFF800000, 0x00000001, 0x807FFFFF, 0x00400000,
                                      0x7F7FFFFF, 0xFF7FFFFF, 0x00800000, 0x3F800000, 0x3F7FFFFF, 0xC4800000};
    std::mt19937 rng(7);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = i % 3 == 2 ? FromBits(static_cast<std::uint32_t>(rng()))
                          : FromBits(specials[(i * 7) % std::size(specials)]);
    }
    return v;
}

// Whole-number heights around exponent boundaries (as integer grids become
// after conversion), with negative steps.
std::vector<float> WholeHeights(Size s) {
    // The braces widen rows to size_t before the multiplication, so the product is not formed in
    // 32 bits.
    std::vector<float> v(std::size_t{s.rows} * s.cols);
    for (std::uint32_t r = 0; r < s.rows; ++r) {
        for (std::uint32_t c = 0; c < s.cols; ++c) {
            // Row 0 swings between 470 and 530 and so crosses 512, where the exponent changes.
            // Whole numbers below 1024 need at most 10 significant bits, which leaves the low 14
            // mantissa bits zero: the redundancy a plane coder can use.
            v[std::size_t{r} * s.cols + c] = std::round(500.0f + 30.0f * std::sin(0.05f * c) - 0.7f * r);
        }
    }
    return v;
}

// Heights with fractions that use the low mantissa bits, unlike the whole-number tile. The sign
// changes too: in row 0 the value is -12.25 + 0.11 * c, negative up to column 111 and positive
// from 112 on.
std::vector<float> SmoothHeights(Size s) {
    std::vector<float> v(std::size_t{s.rows} * s.cols);
    for (std::uint32_t r = 0; r < s.rows; ++r) {
        for (std::uint32_t c = 0; c < s.cols; ++c) {
            v[std::size_t{r} * s.cols + c] = -12.25f + 0.37f * r + 0.11f * c * std::cos(0.01f * r);
        }
    }
    return v;
}

// Each 32-bit pattern is equally likely, so NaNs, infinities and denormals occur and there is no
// structure to compress. The seed is a parameter so that tests can use different tiles.
std::vector<float> RandomFloatBits(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<float> v(n);
    for (float& f : v) f = FromBits(static_cast<std::uint32_t>(rng()));
    return v;
}

// A named tile generator; it takes the shape and not a node count because some contents depend on
// row and column.
struct FloatCase {
    std::string name;
    std::function<std::vector<float>(Size)> make;
};
// The -0.0 tile fails a coder that treats zeros by value: its sign bit is set in every node
// although the number equals 0.0.
const FloatCase kFloatCases[] = {
    {"special", [](Size s) { return SpecialFloats(std::size_t{s.rows} * s.cols); }},
    {"whole heights", WholeHeights},
    {"smooth heights", SmoothHeights},
    {"constant -0.0", [](Size s) { return std::vector<float>(std::size_t{s.rows} * s.cols, -0.0f); }},
    {"random bits", [](Size s) { return RandomFloatBits(std::size_t{s.rows} * s.cols, 3); }},
};

// Pixel bytes: noise, a photo-like gradient with texture, a class map, a
// mostly transparent image, a constant.
Bytes ByteContent(const std::string& kind, Size s, std::uint32_t channels) {
    const std::size_t n = std::size_t{s.rows} * s.cols;
    Bytes v(n * channels);
    // The channel count is part of the seed, so the noise of a four-channel tile is not that of a
    // one-channel tile repeated. Only "noise" and "photo" draw from the generator.
    std::mt19937 rng(11 + channels);
    for (std::uint32_t r = 0; r < s.rows; ++r) {
        for (std::uint32_t c = 0; c < s.cols; ++c) {
            // Channels are interleaved: the bytes of one pixel lie next to each other, and pixels
            // follow row by row.
            std::uint8_t* px = &v[(std::size_t{r} * s.cols + c) * channels];
            for (std::uint32_t k = 0; k < channels; ++k) {
                // Stays zero when the kind matches none of the names below, so a misspelt kind
                // gives an all-zero tile and no error.
                std::uint8_t b = 0;
                if (kind == "noise") b = static_cast<std::uint8_t>(rng());
                // A slope of 1 per row and 2 per column, shifted by 40 per channel, with 0 to 8 of
                // texture. Row 10, column 20, channel 1 gives 10 + 40 + 40 = 90 plus texture; sums
                // above 255 wrap, which adds sharp edges.
                if (kind == "photo") b = static_cast<std::uint8_t>(r + 2 * c + 40 * k + rng() % 9);
                // Blocks of 7 rows by 5 columns with values 1 to 6, the same in each channel. Row
                // 7, column 10 gives (1 * 3 + 2) % 6 + 1 = 6.
                if (kind == "classes") b = static_cast<std::uint8_t>(((r / 7) * 3 + (c / 5)) % 6 + 1);
                // Within a row one pixel in 97 is set, since 17 and 97 share no factor. Pixel (0,
                // 0) is among them and holds 200, 201, 202, 203 in four channels, so even a 1x1
                // tile is not blank.
                if (kind == "sparse") b = (r * 31 + c * 17) % 97 == 0 ? static_cast<std::uint8_t>(200 + k) : 0;
                if (kind == "constant") b = 0xFF;
                px[k] = b;
            }
        }
    }
    return v;
}
const char* const kByteKinds[] = {"noise", "photo", "classes", "sparse", "constant"};
const std::uint32_t kChannelCounts[] = {1, 2, 3, 4};

// The buffer must have been made for rows * cols floats. The result is only the decoder's verdict;
// callers compare contents and guard themselves.
bool DecodeFloats(const Bytes& p, Size s, Guarded<float>& out) {
    return DecodeFloatPayload(p.data(), p.size(), out.data(), s.rows, s.cols);
}
// Here the buffer must hold rows * cols * channels bytes.
bool DecodeBytes(const Bytes& p, Size s, std::uint32_t channels, Guarded<std::uint8_t>& out) {
    return DecodeBytePayload(p.data(), p.size(), out.data(), s.rows, s.cols, channels);
}

// ------------------------------------------------------------------ round trips

TEST(LossLessCoding, FloatTilesRoundTripToTheBitWithEveryLayout) {
    for (const Size s : kSizes) {
        for (const FloatCase& fc : kFloatCases) {
            SCOPED_TRACE(fc.name + " " + std::to_string(s.rows) + "x" + std::to_string(s.cols));
            const std::vector<float> tile = fc.make(s);
            // The first payload is the encoder's own choice. That reaches one form per tile, so
            // the loops add the four pairs of predictor and sign handling explicitly, and the
            // decoder has to cope with each of them on the awkward tiles too.
            std::vector<Bytes> payloads = {EncodeFloatPayload(tile.data(), s.rows, s.cols)};
            for (const FloatPredictor p : {FloatPredictor::Left, FloatPredictor::Gradient}) {
                for (const bool signMagnitude : {false, true}) {
                    payloads.push_back(lossless::EncodeFloatPlanes(tile.data(), s.rows, s.cols, p, signMagnitude));
                }
            }
            for (const Bytes& payload : payloads) {
                Guarded<float> out(tile.size());
                // A refused payload stops the test here, as comparing an undecoded buffer would
                // only add noise. The method byte in the message tells which form failed.
                ASSERT_TRUE(DecodeFloats(payload, s, out)) << "method " << int(payload[0]);
                EXPECT_TRUE(out.Equals(tile));
                EXPECT_TRUE(out.GuardIntact());
            }
        }
    }
}

TEST(LossLessCoding, ByteTilesRoundTripForEveryChannelCountAndCoder) {
    for (const Size s : kSizes) {
        for (const std::uint32_t channels : kChannelCounts) {
            for (const char* kind : kByteKinds) {
                SCOPED_TRACE(std::string(kind) + " " + std::to_string(s.rows) + "x" + std::to_string(s.cols) + "x" +
                             std::to_string(channels));
                const Bytes tile = ByteContent(kind, s, channels);
                // Five payloads per tile: the encoder's choice, the JPEG-LS planes, and zstd
                // planes with three predictors. The forced ones keep decoder paths covered that
                // the encoder might not choose for this content.
                std::vector<Bytes> payloads = {EncodeBytePayload(tile.data(), s.rows, s.cols, channels),
                                               lossless::EncodeJpegLsPlanes(tile.data(), s.rows, s.cols, channels)};
                for (const BytePredictor p : {BytePredictor::None, BytePredictor::Left, BytePredictor::Median}) {
                    payloads.push_back(lossless::EncodeBytePlanes(tile.data(), s.rows, s.cols, channels, p));
                }
                for (const Bytes& payload : payloads) {
                    // Checked first because the failure message below reads payload[0].
                    ASSERT_FALSE(payload.empty());
                    Guarded<std::uint8_t> out(tile.size());
                    ASSERT_TRUE(DecodeBytes(payload, s, channels, out)) << "method " << int(payload[0]);
                    EXPECT_TRUE(out.Equals(tile));
                    EXPECT_TRUE(out.GuardIntact());
                }
            }
        }
    }
}

// The bound lets a caller size an output buffer before encoding: one method byte plus the raw
// bytes. Small tiles test it hardest, since a 1x1 float tile may take 5 bytes in all and leaves no
// room for plane headers.
TEST(LossLessCoding, PayloadsNeverExceedOneBytePlusTheRawTile) {
    for (const Size s : kSizes) {
        const std::size_t n = std::size_t{s.rows} * s.cols;
        for (const FloatCase& fc : kFloatCases) {
            const std::vector<float> tile = fc.make(s);
            EXPECT_LE(EncodeFloatPayload(tile.data(), s.rows, s.cols).size(), 1 + 4 * n) << fc.name;
        }
        for (const std::uint32_t channels : kChannelCounts) {
            for (const char* kind : kByteKinds) {
                const Bytes tile = ByteContent(kind, s, channels);
                EXPECT_LE(EncodeBytePayload(tile.data(), s.rows, s.cols, channels).size(), 1 + n * channels) << kind;
            }
        }
    }
    // Incompressible tiles fall back to the stored method at exactly 1 + raw.
    const std::vector<float> noise = RandomFloatBits(256 * 256, 5);
    // 65536 random floats are 262144 raw bytes, so the expected size is 262145.
    const Bytes f = EncodeFloatPayload(noise.data(), 256, 256);
    EXPECT_EQ(f.size(), 1 + 4 * noise.size());
    EXPECT_EQ(f[0], static_cast<std::uint8_t>(PayloadMethod::Stored));
    const Bytes bytes = ByteContent("noise", {256, 256}, 4);
    const Bytes b = EncodeBytePayload(bytes.data(), 256, 256, 4);
    EXPECT_EQ(b.size(), 1 + bytes.size());
    EXPECT_EQ(b[0], static_cast<std::uint8_t>(PayloadMethod::Stored));
}

// Round trips alone would still pass if the encoder stored everything raw. This test pins the
// chosen method and a minimum gain for content that ought to compress.
TEST(LossLessCoding, CompressibleTilesUseTheirCodersAndShrink) {
    const Size s{256, 256};
    const std::vector<float> heights = WholeHeights(s);
    const Bytes f = EncodeFloatPayload(heights.data(), s.rows, s.cols);
    EXPECT_EQ(f[0], static_cast<std::uint8_t>(PayloadMethod::FloatPlanes));
    // size() counts floats, and a float is four bytes, so fewer payload bytes than floats means
    // under a quarter of the raw size.
    EXPECT_LT(f.size(), heights.size());  // better than 4:1
    for (const std::uint32_t channels : {1u, 4u}) {
        const Bytes photo = ByteContent("photo", s, channels);
        const Bytes b = EncodeBytePayload(photo.data(), s.rows, s.cols, channels);
        EXPECT_EQ(b[0], static_cast<std::uint8_t>(PayloadMethod::BytePlanes));
        EXPECT_LT(b.size(), photo.size() / 2);
    }
}

// Mostly zeros with scattered values off any grid (hourly precipitation):
// the plain bytes through zstd beat the float planes, and are taken.
TEST(LossLessCoding, FloatTilesOfLongRunsTakeZstdOfTheirBytes) {
    const Size s{256, 256};
    std::vector<float> rain(std::size_t{s.rows} * s.cols, 0.0f);
    std::uint32_t state = 12345;
    for (std::size_t i = 0; i < rain.size(); i += 97) {
        state = state * 1664525u + 1013904223u;
        rain[i] = static_cast<float>(state >> 8) / 16777216.0f * 3.7f;
    }
    const Bytes f = EncodeFloatPayload(rain.data(), s.rows, s.cols);
    EXPECT_EQ(f[0], static_cast<std::uint8_t>(PayloadMethod::Zstd));
    EXPECT_LT(f.size(), lossless::EncodeFloatPlanes(rain.data(), s.rows, s.cols).size());
    std::vector<float> back(rain.size(), -1.0f);
    ASSERT_TRUE(DecodeFloatPayload(f.data(), f.size(), back.data(), s.rows, s.cols));
    EXPECT_EQ(std::memcmp(back.data(), rain.data(), rain.size() * 4), 0);
}

// Byte-for-byte equal output is required, not merely output that decodes alike. The second run
// would expose state left by the first, and the new thread would expose dependence on per-thread
// state.
TEST(LossLessCoding, EncodingIsDeterministicAcrossRunsAndThreads) {
    const Size s{256, 256};
    const std::vector<float> heights = SmoothHeights(s);
    const Bytes photo = ByteContent("photo", s, 4);
    const Bytes classes = ByteContent("classes", s, 1);
    const auto encodeAll = [&] {
        return std::vector<Bytes>{EncodeFloatPayload(heights.data(), s.rows, s.cols),
                                  EncodeBytePayload(photo.data(), s.rows, s.cols, 4),
                                  EncodeBytePayload(classes.data(), s.rows, s.cols, 1)};
    };
    const std::vector<Bytes> first = encodeAll();
    EXPECT_EQ(encodeAll(), first);
    std::vector<Bytes> fromThread;
    std::thread worker([&] { fromThread = encodeAll(); });
    // The join must come before the comparison: it ends the worker's writes to fromThread.
    worker.join();
    EXPECT_EQ(fromThread, first);
}

// ------------------------------------------------------------------ hostile payloads

// A valid payload of each decoder path, with the tile it codes.
struct PayloadCase {
    // The channel count doubles as the selector of the decoder: DecodeCase takes 0 as a float
    // payload and anything else as a byte payload.
    std::string name;
    Bytes payload;
    Size size;
    std::uint32_t channels;  // 0 for floats
};

std::vector<PayloadCase> ValidPayloads() {
    const Size s{31, 40};
    const std::vector<float> heights = WholeHeights(s);
    const Bytes photo1 = ByteContent("photo", s, 1);
    const Bytes photo4 = ByteContent("photo", s, 4);
    const Bytes classes = ByteContent("classes", s, 1);
    const Bytes noise = ByteContent("noise", s, 1);
    const std::vector<float> zeros(std::size_t{s.rows} * s.cols, 0.0f);
    return {
        {"float planes", lossless::EncodeFloatPlanes(heights.data(), s.rows, s.cols), s, 0},
        {"float stored", EncodeFloatPayload(RandomFloatBits(4, 1).data(), 2, 2), {2, 2}, 0},
        {"float zstd", Bytes(), s, 0},  // filled below
        {"gray JPEG-LS", lossless::EncodeJpegLsPlanes(photo1.data(), s.rows, s.cols, 1), s, 1},
        {"RGBA JPEG-LS", lossless::EncodeJpegLsPlanes(photo4.data(), s.rows, s.cols, 4), s, 4},
        {"RGBA median zstd", lossless::EncodeBytePlanes(photo4.data(), s.rows, s.cols, 4, BytePredictor::Median), s, 4},
        {"classes", EncodeBytePayload(classes.data(), s.rows, s.cols, 1), s, 1},
        {"gray stored", EncodeBytePayload(noise.data(), s.rows, s.cols, 1), s, 1},
        {"RGBA constant", EncodeBytePayload(ByteContent("constant", s, 4).data(), s.rows, s.cols, 4), s, 4},
        {"float on a grid", EncodeFloatPayload(heights.data(), s.rows, s.cols), s, 0},
    };
}

// A method-1 payload of a float tile (written by earlier encoders).
Bytes ZstdPayload(const void* data, std::size_t n) {
    // ZSTD_compressBound gives the worst-case frame size, so the output cannot run out of room;
    // the extra byte is for the method.
    Bytes out(1 + ZSTD_compressBound(n));
    out[0] = static_cast<std::uint8_t>(PayloadMethod::Zstd);
    // Cuts the buffer to the method byte plus the frame actually written. A one-shot ZSTD_compress
    // also records the content size in the frame header, which the decoder tests rely on.
    out.resize(1 + ZSTD_compress(out.data() + 1, out.size() - 1, data, n, 3));
    return out;
}

std::vector<PayloadCase> AllPayloads() {
    std::vector<PayloadCase> cases = ValidPayloads();
    const std::vector<float> heights = WholeHeights({31, 40});
    // Index 2 is the "float zstd" entry. Its tile must have the 31x40 shape recorded there, or the
    // fixture would be refused for its size.
    cases[2].payload = ZstdPayload(heights.data(), heights.size() * 4);
    return cases;
}

// Decodes into a guarded buffer; the guard must hold whatever the result.
bool DecodeCase(const PayloadCase& c, const std::uint8_t* p, std::size_t size, Size s, std::uint32_t channels) {
    // Sized from the shape passed in, not from c.size, because tests also claim wrong shapes and
    // the guard must then begin where that claimed tile ends.
    const std::size_t n = std::size_t{s.rows} * s.cols;
    // The case decides which decoder runs; the channels argument only sets the count given to the
    // byte decoder and is ignored for floats.
    if (c.channels == 0) {
        Guarded<float> out(n);
        const bool ok = DecodeFloatPayload(p, size, out.data(), s.rows, s.cols);
        EXPECT_TRUE(out.GuardIntact()) << c.name;
        return ok;
    }
    Guarded<std::uint8_t> out(n * channels);
    const bool ok = DecodeBytePayload(p, size, out.data(), s.rows, s.cols, channels);
    EXPECT_TRUE(out.GuardIntact()) << c.name;
    return ok;
}

// The baseline for the refusal tests: if a fixture did not decode unchanged, its refusal after a
// change would prove nothing.
TEST(LossLessCodingHostile, ValidFixturesDecode) {
    for (const PayloadCase& c : AllPayloads()) {
        EXPECT_TRUE(DecodeCase(c, c.payload.data(), c.payload.size(), c.size, c.channels)) << c.name;
    }
}

TEST(LossLessCodingHostile, EveryProperPrefixIsRefused) {
    for (const PayloadCase& c : AllPayloads()) {
        // Starts at 0, where the vector is empty and data() may be null, so the decoder has to
        // test the size before it reads the method byte.
        for (std::size_t len = 0; len < c.payload.size(); ++len) {
            // A copy of exactly `len` bytes, so reading past it is caught.
            const Bytes prefix(c.payload.begin(), c.payload.begin() + len);
            EXPECT_FALSE(DecodeCase(c, prefix.data(), prefix.size(), c.size, c.channels)) << c.name << " " << len;
        }
    }
}

TEST(LossLessCodingHostile, TrailingBytesAreRefused) {
    for (const PayloadCase& c : AllPayloads()) {
        // A lone zero, the magic number that opens a zstd frame, and a run of 0xFF longer than a
        // varint. The second looks like the start of another frame, which a decoder that continues
        // past the first might try to read.
        for (const Bytes& tail : {Bytes{0}, Bytes{0x28, 0xB5, 0x2F, 0xFD}, Bytes(9, 0xFF)}) {
            Bytes longer = c.payload;
            longer.insert(longer.end(), tail.begin(), tail.end());
            EXPECT_FALSE(DecodeCase(c, longer.data(), longer.size(), c.size, c.channels)) << c.name;
        }
    }
}

// A payload codes a node count and channel count; any other is refused. (A
// tile of the same node count in another shape reads the same planes, so is
// not a case here; nor are other sizes for constant planes, which hold only
// their value and so code a constant tile of any size.)
TEST(LossLessCodingHostile, OtherNodeAndChannelCountsAreRefused) {
    for (const PayloadCase& c : AllPayloads()) {
        const Size s = c.size;
        // For 31x40 these are 1271, 1280, 1209, 1200 and 1 nodes against the coded 1240, so each
        // differs in node count. The 2x2 case gives 6, 6, 2, 2 and 1 against 4.
        for (const Size other : {Size{s.rows, s.cols + 1}, Size{s.rows + 1, s.cols}, Size{s.rows, s.cols - 1},
                                 Size{s.rows - 1, s.cols}, Size{1, 1}}) {
            // Leaves only the loop over shapes; the channel counts below are still tried on the
            // constant tile, because the number of planes is coded even there.
            if (c.name == "RGBA constant") break;
            EXPECT_FALSE(DecodeCase(c, c.payload.data(), c.payload.size(), other, c.channels))
                << c.name << " as " << other.rows << "x" << other.cols;
        }
        if (c.channels == 0) continue;
        // Includes 5, one more than the largest channel count the round trips use.
        for (const std::uint32_t channels : {1u, 2u, 3u, 4u, 5u}) {
            if (channels == c.channels) continue;
            EXPECT_FALSE(DecodeCase(c, c.payload.data(), c.payload.size(), s, channels))
                << c.name << " with " << channels << " channels";
        }
    }
}

TEST(LossLessCodingHostile, UnknownMethodsAndLayoutsAreRefused) {
    for (const PayloadCase& c : AllPayloads()) {
        for (const std::uint8_t method : {std::uint8_t{5}, std::uint8_t{6}, std::uint8_t{0x7F}, std::uint8_t{0xFF}}) {
            Bytes p = c.payload;
            p[0] = method;
            EXPECT_FALSE(DecodeCase(c, p.data(), p.size(), c.size, c.channels)) << c.name;
        }
    }
    const std::vector<PayloadCase> cases = AllPayloads();
    // The float method is not a byte method and the reverse.
    const PayloadCase& floats = cases[0];
    const PayloadCase& rgba = cases[4];
    const PayloadCase asBytes{"float planes as bytes", floats.payload, floats.size, 4};
    EXPECT_FALSE(DecodeCase(asBytes, floats.payload.data(), floats.payload.size(), floats.size, 4));
    const PayloadCase asFloats{"RGBA as floats", rgba.payload, rgba.size, 0};
    EXPECT_FALSE(DecodeCase(asFloats, rgba.payload.data(), rgba.payload.size(), rgba.size, 0));
    // Layout byte of the float planes, colour transform and plane coder bytes.
    for (const std::uint8_t layout : {std::uint8_t{4}, std::uint8_t{0x80}}) {
        Bytes p = floats.payload;
        p[1] = layout;
        EXPECT_FALSE(DecodeCase(floats, p.data(), p.size(), floats.size, 0));
    }
    for (const std::uint8_t transform : {std::uint8_t{3}, std::uint8_t{0xFF}}) {
        Bytes p = rgba.payload;
        p[1] = transform;
        EXPECT_FALSE(DecodeCase(rgba, p.data(), p.size(), rgba.size, 4));
    }
    const PayloadCase& gray = cases[3];
    Bytes grayWithTransform = gray.payload;
    grayWithTransform[1] = 2;  // colour transform on a single channel
    EXPECT_FALSE(DecodeCase(gray, grayWithTransform.data(), grayWithTransform.size(), gray.size, 1));
    Bytes badCoder = gray.payload;
    badCoder[2] = 4;
    EXPECT_FALSE(DecodeCase(gray, badCoder.data(), badCoder.size(), gray.size, 1));
}

TEST(LossLessCodingHostile, PlaneLengthsAndMarkersAreChecked) {
    const std::vector<PayloadCase> cases = AllPayloads();
    const PayloadCase& gray = cases[3];  // method, transform, coder, varint length, scan
    // A length beyond the payload, and an overlong length varint.
    Bytes tooLong = gray.payload;
    // Two bytes with the continuation bit and all value bits set make a length of at least 16383,
    // far more than the 1240 raw bytes of this tile.
    tooLong[3] = 0xFF;
    tooLong[4] = 0xFF;
    EXPECT_FALSE(DecodeCase(gray, tooLong.data(), tooLong.size(), gray.size, 1));
    Bytes overlong(gray.payload.begin(), gray.payload.begin() + 3);
    // Six continuation bytes and a final 0x01 form a seven-byte varint. The first three bytes of
    // the real payload stay, so the length is the only thing wrong.
    for (int i = 0; i < 6; ++i) overlong.push_back(0x80);
    overlong.push_back(0x01);
    EXPECT_FALSE(DecodeCase(gray, overlong.data(), overlong.size(), gray.size, 1));
    // A marker inside the JPEG-LS scan (here an end of image) is refused
    // rather than handed to the JPEG-LS decoder.
    Bytes marker = gray.payload;
    // The header is only the few bytes before the scan, so the middle of the payload lies well
    // inside the scan.
    const std::size_t mid = marker.size() / 2;
    marker[mid] = 0xFF;
    marker[mid + 1] = 0xD9;
    EXPECT_FALSE(DecodeCase(gray, marker.data(), marker.size(), gray.size, 1));
    // A constant plane is one value byte: method, transform, coder 4, length 1.
    const Bytes constant = {3, 0, 4, 1, 0x42};
    // Five bytes decode to all 1240 nodes, which is why a constant payload fits any tile size.
    EXPECT_TRUE(DecodeCase(gray, constant.data(), constant.size(), gray.size, 1));
    // In both payloads the stated length agrees with the bytes that follow, so it is the one-byte
    // rule that refuses them and not a length mismatch.
    for (const Bytes& bad : {Bytes{3, 0, 4, 0}, Bytes{3, 0, 4, 2, 0x42, 0x42}}) {
        EXPECT_FALSE(DecodeCase(gray, bad.data(), bad.size(), gray.size, 1));
    }
}

TEST(LossLessCodingHostile, ZstdFramesMustStateTheirExactContentSize) {
    const std::vector<float> heights = WholeHeights({31, 40});
    // 1240 floats, 4960 bytes: the content size the decoder must demand of the frame.
    const std::size_t n = heights.size() * 4;
    // Content size one byte short, one byte long, and absent (streamed).
    const Bytes shortFrame = ZstdPayload(heights.data(), n - 1);
    Bytes longData(n + 1, 0);
    // The first 4960 bytes are the true tile and one zero follows, so a decoder that checked only
    // for enough content would accept it.
    std::memcpy(longData.data(), heights.data(), n);
    const Bytes longFrame = ZstdPayload(longData.data(), n + 1);
    Bytes streamed(1 + ZSTD_compressBound(n));
    streamed[0] = static_cast<std::uint8_t>(PayloadMethod::Zstd);
    {
        ZSTD_CCtx* cctx = ZSTD_createCCtx();
        // Leaves the content size out of the frame header. The frame is otherwise valid and holds
        // exactly the tile, so only the missing size can cause the refusal.
        ASSERT_FALSE(ZSTD_isError(ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0)));
        const std::size_t z = ZSTD_compress2(cctx, streamed.data() + 1, streamed.size() - 1, heights.data(), n);
        ASSERT_FALSE(ZSTD_isError(z));
        streamed.resize(1 + z);
        ZSTD_freeCCtx(cctx);
    }
    // The cast turns the pointer to the non-const streamed into the type of the other two; a
    // braced list in a range-for needs one common type.
    for (const Bytes* p : {&shortFrame, &longFrame, static_cast<const Bytes*>(&streamed)}) {
        Guarded<float> out(heights.size());
        EXPECT_FALSE(DecodeFloatPayload(p->data(), p->size(), out.data(), 31, 40));
        EXPECT_TRUE(out.GuardIntact());
    }
    // Two frames where one is expected.
    Bytes twice = ZstdPayload(heights.data(), n);
    // A complete frame with no content. Appended to the first it leaves the total at 4960 bytes,
    // so comparing output sizes cannot reveal it.
    const Bytes again = ZstdPayload(heights.data(), 0);
    // Starts at 1 to leave out the second payload's method byte, so that the two frames touch.
    twice.insert(twice.end(), again.begin() + 1, again.end());
    Guarded<float> out(heights.size());
    EXPECT_FALSE(DecodeFloatPayload(twice.data(), twice.size(), out.data(), 31, 40));
    // A stored payload of the wrong length.
    Bytes stored(n, 1);
    // The vector has n bytes in all, so after the method byte only n - 1 remain for a tile that
    // needs n.
    stored[0] = static_cast<std::uint8_t>(PayloadMethod::Stored);
    EXPECT_FALSE(DecodeFloatPayload(stored.data(), stored.size(), out.data(), 31, 40));
    EXPECT_TRUE(out.GuardIntact());
}

TEST(LossLessCodingHostile, SingleByteChangesNeverWritePastTheTile) {
    for (const PayloadCase& c : AllPayloads()) {
        // Probes about a hundred positions in a long payload and each byte of a short one: 1241
        // bytes give a step of 12, fewer than 194 a step of 1.
        for (std::size_t i = 0; i < c.payload.size(); i += std::max<std::size_t>(1, c.payload.size() / 97)) {
            // The flips hit the lowest bit, the highest bit, which in a varint says whether more
            // bytes follow, and all eight bits.
            for (const std::uint8_t x : {std::uint8_t{0x01}, std::uint8_t{0x80}, std::uint8_t{0xFF}}) {
                Bytes p = c.payload;
                p[i] ^= x;
                // The result is ignored on purpose: a changed sample in a stored payload still
                // decodes, to another tile. What must hold is the guard.
                DecodeCase(c, p.data(), p.size(), c.size, c.channels);  // guard checked inside
            }
        }
    }
}

// ------------------------------------------------------------------ index block

TEST(LossLessCodingIndexBlock, DeltaListsRoundTrip) {
    std::mt19937 rng(3);
    std::vector<std::uint32_t> random(5000);
    for (std::uint32_t& d : random) d = static_cast<std::uint32_t>(rng());
    // The fourth list sits on varint length limits: 127 and 128 take one and two bytes, 16383 and
    // 16384 two and three, 0x0FFFFFFF and 0x10000000 four and five. The empty list checks that a
    // count of zero still makes a decodable block.
    const std::vector<std::vector<std::uint32_t>> lists = {
        {},
        {0},
        {0xFFFFFFFFu},
        {127, 128, 16383, 16384, 0x0FFFFFFF, 0x10000000, 0xFFFFFFFFu, 0},
        std::vector<std::uint32_t>(10000, 1),  // a run of no-value nodes
        random,
    };
    for (const auto& deltas : lists) {
        const auto count = static_cast<std::uint32_t>(deltas.size());
        const Bytes block = EncodeIndexBlock(deltas.data(), count);
        // One slot more than the list, filled with a marker that shows a write past the end.
        std::vector<std::uint32_t> out(count + 1, 0xDEADBEEF);
        ASSERT_TRUE(DecodeIndexBlock(block.data(), block.size(), out.data(), count)) << count;
        EXPECT_TRUE(std::equal(deltas.begin(), deltas.end(), out.begin()));
        EXPECT_EQ(out[count], 0xDEADBEEF);  // nothing past the list
    }
    // As plain varints this run would take 10000 bytes, one per delta, so a block below 100 bytes
    // shows that zstd was really chosen.
    const std::vector<std::uint32_t> run(10000, 1);
    const Bytes block = EncodeIndexBlock(run.data(), 10000);
    EXPECT_EQ(block[0], static_cast<std::uint8_t>(PayloadMethod::Zstd));
    EXPECT_LT(block.size(), 100u);
}

TEST(LossLessCodingIndexBlock, MalformedBlocksAreRefused) {
    const auto stored = [](Bytes varints) {
        varints.insert(varints.begin(), static_cast<std::uint8_t>(PayloadMethod::Stored));
        return varints;
    };
    struct Case {
        std::string name;
        Bytes block;
        std::uint32_t count;
    };
    const std::vector<std::uint32_t> three = {5, 300, 70000};
    const Bytes good = EncodeIndexBlock(three.data(), 3);
    const std::vector<Case> cases = {
        {"empty", {}, 0},
        {"unknown method", {7, 0}, 1},
        {"float method", {2, 0}, 1},
        {"six-byte varint", stored({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), 1},
        {"five-byte varint above 32 bits", stored({0xFF, 0xFF, 0xFF, 0xFF, 0x1F}), 1},
        {"redundant zero group", stored({0x85, 0x00}), 1},
        {"unterminated varint", stored({0x85, 0x85}), 1},
        {"too few deltas", stored({1, 2}), 3},
        {"bytes left over", stored({1, 2, 3}), 2},
        {"zstd content above five bytes per delta", ZstdPayload(Bytes(11, 1).data(), 11), 2},
        {"zstd content below one byte per delta", ZstdPayload(Bytes(2, 1).data(), 2), 3},
        {"zstd frame with trailing byte",
         [&] {
             Bytes b = good;
             b.push_back(0);
             return b;
         }(),
         3},
    };
    for (const Case& c : cases) {
        std::vector<std::uint32_t> out(c.count + 1, 0xDEADBEEF);
        EXPECT_FALSE(DecodeIndexBlock(c.block.data(), c.block.size(), out.data(), c.count)) << c.name;
        EXPECT_EQ(out[c.count], 0xDEADBEEF) << c.name;
    }
    for (std::size_t len = 0; len < good.size(); ++len) {
        const Bytes prefix(good.begin(), good.begin() + len);
        std::vector<std::uint32_t> out(3);
        EXPECT_FALSE(DecodeIndexBlock(prefix.data(), prefix.size(), out.data(), 3)) << len;
    }
    std::vector<std::uint32_t> out(4);
    EXPECT_FALSE(DecodeIndexBlock(good.data(), good.size(), out.data(), 2));
    EXPECT_FALSE(DecodeIndexBlock(good.data(), good.size(), out.data(), 4));
}

// ------------------------------------------------------------------ committed payloads

// The fuzz seeds are payloads written by the encoders when they were
// committed (a selector byte, rows - 1, columns - 1, then the payload, as the
// fuzz target reads them). They must keep decoding: the format is stored.
TEST(LossLessCodingCorpus, CommittedPayloadsStillDecode) {
    const auto dir = std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz" / "corpus" /
                     "lossless_payload";
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) GTEST_SKIP() << "seed corpus not found";
    int decoded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GE(file.size(), 3u) << entry.path();
        const Bytes payload(file.begin() + 3, file.end());
        const std::uint32_t rows = 1u + file[1];
        const std::uint32_t cols = 1u + file[2];
        const std::size_t n = std::size_t{rows} * cols;
        bool ok = false;
        if (file[0] % 3 == 0) {
            Guarded<float> out(n);
            ok = DecodeFloatPayload(payload.data(), payload.size(), out.data(), rows, cols);
            EXPECT_TRUE(out.GuardIntact());
        } else if (file[0] % 3 == 1) {
            const std::uint32_t channels = 1u + (file[0] / 3u) % 4u;
            Guarded<std::uint8_t> out(n * channels);
            ok = DecodeBytePayload(payload.data(), payload.size(), out.data(), rows, cols, channels);
            EXPECT_TRUE(out.GuardIntact());
        } else {
            std::vector<std::uint32_t> deltas(n - 1);
            ok = DecodeIndexBlock(payload.data(), payload.size(), deltas.data(), static_cast<std::uint32_t>(n - 1));
        }
        EXPECT_TRUE(ok) << entry.path();
        ++decoded;
    }
    EXPECT_GT(decoded, 0);
}

// ------------------------------------------------------------------ real tiles

TEST(LossLessCodingSharedData, RealTilesRoundTrip) {
    namespace td = wavetile::testing;
    if (td::SharedDataDir().empty()) GTEST_SKIP() << "shared data folder absent";
    int tested = 0;
    for (const std::string& name : td::ElevationRasters()) {
        const auto r = td::ReadFloatBand(td::SharedRaster(name));
        if (!r) continue;
        // The first tile and the bottom-right edge tile.
        for (const auto& [x0, y0] :
             {std::pair{0, 0}, std::pair{(r->width - 1) / 256 * 256, (r->height - 1) / 256 * 256}}) {
            const std::vector<float> tile = td::CutTile(*r, x0, y0, 256, 256);
            const Size s{static_cast<std::uint32_t>(std::min(256, r->height - y0)),
                         static_cast<std::uint32_t>(std::min(256, r->width - x0))};
            const Bytes p = EncodeFloatPayload(tile.data(), s.rows, s.cols);
            EXPECT_LT(p.size(), tile.size() * 4) << name;
            Guarded<float> out(tile.size());
            ASSERT_TRUE(DecodeFloats(p, s, out)) << name;
            EXPECT_TRUE(out.Equals(tile)) << name;
            ++tested;
        }
    }
    for (const std::string& name : td::ImageRasters()) {
        const auto gray = td::ReadByteRaster(td::SharedRaster(name));
        const auto rgba = td::ReadRGBA(td::SharedRaster(name));
        for (const auto* r : {gray ? &*gray : nullptr, rgba ? &*rgba : nullptr}) {
            if (r == nullptr || (r->bands != 1 && r->bands != 4)) continue;
            const Bytes tile = td::CutTile(*r, 0, 0, 256, 256);
            const Size s{static_cast<std::uint32_t>(std::min(256, r->height)),
                         static_cast<std::uint32_t>(std::min(256, r->width))};
            const auto channels = static_cast<std::uint32_t>(r->bands);
            const Bytes p = EncodeBytePayload(tile.data(), s.rows, s.cols, channels);
            EXPECT_LT(p.size(), tile.size()) << name;
            Guarded<std::uint8_t> out(tile.size());
            ASSERT_TRUE(DecodeBytes(p, s, channels, out)) << name;
            EXPECT_TRUE(out.Equals(tile)) << name;
            ++tested;
        }
    }
    if (tested == 0) GTEST_SKIP() << "no shared raster readable";
}

}  // namespace
}  // namespace Velmora::Pontix::WaveletCompressorCore
