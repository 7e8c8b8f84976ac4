// The image tile drivers through Code and Decode: which record a tile gets,
// the wavelet-coded record headers, hostile records, and what a call leaves
// in the caller's buffers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "base/TestHooks.hpp"
#include "coding/PlainSPIHT.hpp"
#include "pipelines/Compressor_2D.hpp"
#include "pipelines/ImageTiles.hpp"
#include "support/FailingAllocations.hpp"
#include "support/RecordingMessages.hpp"
#include "support/Records.hpp"
#include "transforms/Butterwort.hpp"

namespace {

using namespace wavetile::testing;
using wavetile::testing::Plane;
using wavetile::testing::PSNR;
using wavetile::testing::RGBA;
namespace core = Velmora::Pontix::WaveletCompressorCore;

// Takes the 32 bits as a signed number, so a stored 0xFFFFFFF0 reads as -16. Lengths, levels and
// the wavelet type are read this way.
std::int32_t ReadI32(const std::vector<std::uint8_t>& rec, std::size_t offset) {
    return static_cast<std::int32_t>(ReadU32(rec, offset));
}

std::size_t BytesPerPixel(ObjectsEnum layer) { return layer == ObjectsEnum::ImageRGBA ? 4 : 1; }

// The content depends only on layer, size and seed, so two calls with the same arguments give the
// same tile. The seed files at the end of the tests rely on this.
std::vector<std::uint8_t> TileOf(ObjectsEnum layer, int rows, int cols, unsigned seed = 1) {
    return layer == ObjectsEnum::ImageRGBA ? RGBA(rows, cols, seed) : Plane(rows, cols, seed);
}

// Decodes into a buffer one pixel larger than the tile, filled with 0xEE;
// returns the status, `out` holds the tile and `tail` the unused pixel.
int DecodeTile(Codec& codec, const std::vector<std::uint8_t>& rec, std::size_t tileBytes, std::size_t pixelBytes,
               std::vector<std::uint8_t>& out, std::vector<std::uint8_t>* tail = nullptr) {
    // The spare pixel shows a write past the end of the tile. The fill stays in `out` when Decode
    // refuses a record, so callers can compare with 0xEE to prove that nothing was written.
    std::vector<std::uint8_t> buf(tileBytes + pixelBytes, 0xEE);
    const int status = codec.Decode(rec.data(), static_cast<std::int32_t>(rec.size()), nullptr, buf.data());
    // The tail has to be copied before the resize below cuts it off.
    if (tail != nullptr) tail->assign(buf.end() - static_cast<std::ptrdiff_t>(pixelBytes), buf.end());
    buf.resize(tileBytes);
    out = buf;
    return status;
}

TEST(ImageDrivers, RecordKindByModeAndSize) {
    // The kind is byte 13 of the record: 3 is loss-less and 2 is wavelet coded. Mode 0 gives 3 for
    // each layer. Mode 1 gives 2, except for an RGBA tile with a side below 32: 31 x 64 and 64 x
    // 31 are stored loss-less, while 32 x 32 is coded. A gray tile of 5 x 300 has no such limit.
    struct Case {
        ObjectsEnum layer;
        std::uint8_t mode;
        int rows, cols;
        std::uint8_t kind;
    } cases[] = {
        {ObjectsEnum::GrayScale, 0, 64, 64, 3},    {ObjectsEnum::GrayScale, 0, 5, 300, 3},
        {ObjectsEnum::GrayScale, 1, 64, 64, 2},    {ObjectsEnum::GrayScale, 1, 5, 300, 2},
        {ObjectsEnum::SemanticByte, 0, 40, 40, 3}, {ObjectsEnum::SemanticByte, 1, 40, 40, 2},
        {ObjectsEnum::ImageRGBA, 0, 64, 64, 3},    {ObjectsEnum::ImageRGBA, 1, 31, 64, 3},
        {ObjectsEnum::ImageRGBA, 1, 64, 31, 3},    {ObjectsEnum::ImageRGBA, 1, 32, 32, 2},
    };
    for (const Case& c : cases) {
        Codec codec = MakeCodec(MakeParams(c.layer, c.mode, c.rows, c.cols, 0.0f, 0.02));
        const auto tile = TileOf(c.layer, c.rows, c.cols);
        const auto rec = Pack(codec, tile.data(), tile.size(), c.rows, c.cols);
        ASSERT_FALSE(rec.empty());
        EXPECT_EQ(rec[13], c.kind) << static_cast<int>(c.layer) << " " << c.rows << "x" << c.cols;
        std::vector<std::uint8_t> back;
        ASSERT_EQ(DecodeTile(codec, rec, tile.size(), BytesPerPixel(c.layer), back), 0);
        // Only the loss-less kind has to give the tile back byte for byte. For kind 2 it is enough
        // here that the record decodes.
        if (c.kind == 3) {
            EXPECT_EQ(back, tile);
        }
    }
}

TEST(ImageDrivers, GrayRecordOf64x64) {
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::GrayScale, 1, 64, 64, 0.0f, 0.02));
    const auto tile = Plane(64, 64);
    const auto rec = Pack(codec, tile.data(), tile.size(), 64, 64);
    ASSERT_GT(rec.size(), 34u);
    EXPECT_EQ(rec[0], 1);
    // Header fields of a gray record by offset: 0 version, 1 header size, 5 checksum, 9 layer, 13
    // kind, 14 and 18 the sides, 22 levels, 26 record length, 30 wavelet type. Both sides are 64
    // here, so this test does not tell which of them comes first.
    EXPECT_EQ(ReadU32(rec, 1), 34u);
    EXPECT_EQ(static_cast<ObjectsEnum>(ReadI32(rec, 9)), ObjectsEnum::GrayScale);
    EXPECT_EQ(rec[13], 2);
    EXPECT_EQ(ReadU32(rec, 14), 64u);
    EXPECT_EQ(ReadU32(rec, 18), 64u);
    // 64 is 2^6 on both sides, hence 6 levels. The 100 x 100 tile of the next test is padded and
    // gets 5.
    EXPECT_EQ(ReadI32(rec, 22), 6);
    EXPECT_EQ(ReadU32(rec, 26), rec.size());
    EXPECT_EQ(ReadI32(rec, 30), 1);
    auto resealed = rec;
    // Sealing an unchanged record again must give the same bytes. This proves that the helper
    // computes the checksum as the coder does, which the tests that alter a record and seal it
    // again depend on.
    Reseal(resealed);
    EXPECT_EQ(resealed, rec);

    std::vector<std::uint8_t> back, tail;
    ASSERT_EQ(DecodeTile(codec, rec, 4096, 1, back, &tail), 0);
    EXPECT_EQ(tail, std::vector<std::uint8_t>(1, 0xEE));
    EXPECT_LE(PlaneError(tile.data(), back.data(), tile.size()), 0.02);
}

TEST(ImageDrivers, RGBARecordOf100x100) {
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::ImageRGBA, 1, 100, 100, 0.0f, 0.02));
    const auto tile = RGBA(100, 100);
    const auto rec = Pack(codec, tile.data(), tile.size(), 100, 100);
    ASSERT_GT(rec.size(), 50u);
    EXPECT_EQ(ReadU32(rec, 1), 50u);
    EXPECT_EQ(rec[13], 2);
    EXPECT_EQ(ReadI32(rec, 22), 5);
    EXPECT_EQ(ReadU32(rec, 26), rec.size());
    const std::int64_t sum = std::int64_t{ReadI32(rec, 30)} + ReadI32(rec, 34) + ReadI32(rec, 38) + ReadI32(rec, 42);
    EXPECT_EQ(sum, static_cast<std::int64_t>(rec.size()) - 50);
    EXPECT_EQ(ReadI32(rec, 46), 1);

    std::vector<std::uint8_t> back, tail;
    ASSERT_EQ(DecodeTile(codec, rec, tile.size(), 4, back, &tail), 0);
    EXPECT_EQ(tail, std::vector<std::uint8_t>(4, 0xEE));
    EXPECT_GT(PSNR(tile, back), 25.0);
}

TEST(ImageDrivers, CorruptHeadersLeaveTheOutputUntouched) {
    for (ObjectsEnum layer : {ObjectsEnum::GrayScale, ObjectsEnum::SemanticByte, ObjectsEnum::ImageRGBA}) {
        Codec codec = MakeCodec(MakeParams(layer, 1, 48, 48, 0.0f, 0.05));
        const auto tile = TileOf(layer, 48, 48);
        const auto rec = Pack(codec, tile.data(), tile.size(), 48, 48);
        ASSERT_EQ(rec[13], 2);
        auto version = rec;
        // Neither of the two copies is sealed again. One has a version other than 1, the other a
        // checksum that is off by one, and both must give status 1 with the output still holding
        // its fill.
        version[0] = 2;
        auto checksum = rec;
        WriteU32(checksum, 5, ReadU32(checksum, 5) + 1);
        for (const auto& bad : {version, checksum}) {
            std::vector<std::uint8_t> back;
            EXPECT_EQ(DecodeTile(codec, bad, tile.size(), BytesPerPixel(layer), back), 1);
            EXPECT_EQ(back, std::vector<std::uint8_t>(tile.size(), 0xEE));
        }
    }
}

TEST(ImageDrivers, AllMarkerSemanticTileInLossLessMode) {
    // The marker is 9 and every byte of the tile has that value. Such a tile gets kind 4 even in
    // mode 0, where an ordinary semantic tile gets kind 3, and the decoder must still fill in all
    // 256 bytes.
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::SemanticByte, 0, 16, 16, 9.0f));
    const std::vector<std::uint8_t> tile(16 * 16, 9);
    const auto rec = Pack(codec, tile.data(), tile.size(), 16, 16);
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec[13], 4);
    std::vector<std::uint8_t> back;
    ASSERT_EQ(DecodeTile(codec, rec, tile.size(), 1, back), 0);
    EXPECT_EQ(back, tile);
}

// Records whose lengths cannot be right: refused with status 1, nothing
// written, no message (the data is bad, nothing failed).
TEST(ImageDrivers, HostileLengthsAreRefusedWithoutWriting) {
    Codec gray = MakeCodec(MakeParams(ObjectsEnum::GrayScale, 1, 40, 40, 0.0f, 0.02));
    const auto grayTile = Plane(40, 40);
    const auto grayRec = Pack(gray, grayTile.data(), grayTile.size(), 40, 40);
    Codec rgba = MakeCodec(MakeParams(ObjectsEnum::ImageRGBA, 1, 40, 40, 0.0f, 0.02));
    const auto rgbaTile = RGBA(40, 40);
    const auto rgbaRec = Pack(rgba, rgbaTile.data(), rgbaTile.size(), 40, 40);
    ASSERT_EQ(grayRec[13], 2);
    ASSERT_EQ(rgbaRec[13], 2);
    const std::uint32_t graySize = static_cast<std::uint32_t>(grayRec.size());
    const std::uint32_t rgbaSize = static_cast<std::uint32_t>(rgbaRec.size());
    // The real Y length is needed for the row that lowers it by 5: the merged area then holds 5
    // bytes more than the three colour streams account for.
    const std::int32_t lum = ReadI32(rgbaRec, 30);

    // Some rows by their numbers: a gray length of 35 leaves 35 - 34 = 1 byte of stream. Cutting
    // graySize - 30 bytes leaves a record of 30 bytes, which ends before the wavelet type at 30
    // although it covers the stated header of 22. 0xFFFFFFF0 reads as -16, and 0x7FFFFFFF
    // overflows a 32-bit sum with any other positive length. The count byte is the first byte
    // after the header, at 34 or 50.
    struct Case {
        const char* what;
        bool rgba;
        std::size_t offset;  // u32 field to set, or the byte to set when `byte`
        std::uint32_t value;
        bool byte = false;
        std::size_t cut = 0;  // bytes cut from the end
    } cases[] = {
        {"gray length past the record", false, 26, graySize + 1},
        {"gray length shorter than its header", false, 26, 20},
        {"gray stream of one byte", false, 26, 35},
        {"gray record cut", false, 26, graySize, false, 1},
        {"gray count byte above 31", false, 34, 32, true},
        {"gray header of 22 bytes over a cut record", false, 1, 22, false, graySize - 30},
        {"rgba length past the record", true, 26, rgbaSize + 1},
        {"rgba zero Y", true, 30, 0},
        {"rgba zero Cb", true, 34, 0},
        {"rgba zero Cr", true, 38, 0},
        {"rgba zero A", true, 42, 0},
        {"rgba A of one byte", true, 42, 1},
        {"rgba A past the record", true, 42, rgbaSize},
        {"rgba negative Y", true, 30, 0xFFFFFFF0u},
        {"rgba huge Y", true, 30, 0x7FFFFFFFu},
        {"rgba merged area longer than the streams", true, 30, static_cast<std::uint32_t>(lum - 5)},
        {"rgba header size past the record length", true, 1, rgbaSize - 1},
        {"rgba count byte above 31", true, 50, 32, true},
    };
    for (const Case& c : cases) {
        auto rec = c.rgba ? rgbaRec : grayRec;
        if (c.byte) {
            rec[c.offset] = static_cast<std::uint8_t>(c.value);
        } else {
            WriteU32(rec, c.offset, c.value);
        }
        rec.resize(rec.size() - c.cut);
        // The changed record gets a matching checksum, so that it is refused for its lengths and
        // not already for the checksum. The condition keeps Reseal away from a record shorter than
        // the header size it states.
        if (ReadU32(rec, 1) <= rec.size()) Reseal(rec);
        Codec& codec = c.rgba ? rgba : gray;
        const std::size_t bytes = c.rgba ? rgbaTile.size() : grayTile.size();
        // Created anew for each case, so that it holds only the messages of this one Decode.
        RecordingMessages messages;
        std::vector<std::uint8_t> back;
        EXPECT_EQ(DecodeTile(codec, rec, bytes, c.rgba ? 4 : 1, back), 1) << c.what;
        EXPECT_EQ(back, std::vector<std::uint8_t>(bytes, 0xEE)) << c.what;
        EXPECT_TRUE(messages.messages().empty()) << c.what;
    }
    // Trailing bytes after the record length are ignored.
    for (const auto* rec : {&grayRec, &rgbaRec}) {
        auto longer = *rec;
        // The header is left as it is: the record length at offset 26 still gives the old end, so
        // the longer copy needs no new checksum.
        longer.insert(longer.end(), 7, 0x33);
        Codec& codec = rec == &grayRec ? gray : rgba;
        const std::size_t bytes = rec == &grayRec ? grayTile.size() : rgbaTile.size();
        std::vector<std::uint8_t> a, b;
        ASSERT_EQ(DecodeTile(codec, *rec, bytes, 1, a), 0);
        ASSERT_EQ(DecodeTile(codec, longer, bytes, 1, b), 0);
        EXPECT_EQ(a, b);
    }
}

// Wavelet type 0 selects Butterwort (width before height), 1 and any other
// value Daub97. Butterwort coefficients of non-flat planes saturate at the
// 32-bit range, which the coder refuses, so the type-0 record is built from
// a coefficient grid the coder takes.
constexpr int kTypeZeroRows = 32, kTypeZeroCols = 64;

// A gray record of wavelet type 0: the driver's header over the stream of a
// small coefficient grid. `stream` is that stream.
std::vector<std::uint8_t> TypeZeroRecord(std::vector<std::uint8_t>& stream) {
    const int rows = kTypeZeroRows, cols = kTypeZeroCols;
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::GrayScale, 1, rows, cols, 0.0f, 0.02));
    const auto tile = Plane(rows, cols, 5);
    // Only the first 34 bytes of this record are used. They give a valid header for the right
    // layer, sides and levels: 32 x 64 has 5 levels, the count that is used for the coefficients
    // below.
    const auto coded = Pack(codec, tile.data(), tile.size(), rows, cols);
    std::vector<double> coefficients(static_cast<std::size_t>(rows) * cols, 0.0);
    for (int r = 0; r < 4; ++r) {
        // Fills the top left 4 x 8 corner with values from -4 to 4 and leaves the rest at zero.
        // The first cell is 0 % 9 - 4 = -4 and the last one is 31 % 9 - 4 = 0. Such small values
        // stay far from the 32-bit range.
        for (int c = 0; c < 8; ++c) coefficients[static_cast<std::size_t>(r) * cols + c] = (r * 8 + c) % 9 - 4;
    }
    stream.assign(4096, 0);
    std::int32_t length = 0;
    if (coded.size() < 34 ||
        SPIHT().SPIHTEncodeDWT(coefficients.data(), rows, cols, 5, stream.data(), 4096, length) != core::Ok) {
        // An empty record reports the failure, since a helper that returns a value cannot use
        // ASSERT. Callers check for it or look at the bytes.
        return {};
    }
    stream.resize(static_cast<std::size_t>(length));
    std::vector<std::uint8_t> rec(coded.begin(), coded.begin() + 34);
    rec.insert(rec.end(), stream.begin(), stream.end());
    WriteU32(rec, 26, static_cast<std::uint32_t>(rec.size()));
    WriteU32(rec, 30, 0);
    // Has to come last: the length and the wavelet type written above are part of the header, and
    // a checksum taken earlier would not match them.
    Reseal(rec);
    return rec;
}

TEST(ImageDrivers, WaveletTypeOfTheRecordSelectsTheTransform) {
    const int rows = kTypeZeroRows, cols = kTypeZeroCols;
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::GrayScale, 1, rows, cols, 0.0f, 0.02));
    const auto tile = Plane(rows, cols, 5);
    const auto coded = Pack(codec, tile.data(), tile.size(), rows, cols);
    ASSERT_EQ(coded[13], 2);
    std::vector<std::uint8_t> stream;
    const auto rec = TypeZeroRecord(stream);
    ASSERT_FALSE(rec.empty());
    const auto length = static_cast<std::int32_t>(stream.size());

    std::vector<double> grid(static_cast<std::size_t>(rows) * cols);
    ASSERT_EQ(SPIHT().SPIHTDecodeDWT(grid.data(), rows, cols, 5, stream.data(), length), core::Ok);
    // Synthesis2D gets the width first here, while the SPIHT calls take the rows first. With 32 x
    // 64 the two differ, so a swapped pair gives other pixels and the test notices it.
    ASSERT_EQ(Butterwort().Synthesis2D(grid.data(), cols, rows, 5), 0);
    std::vector<std::uint8_t> expected(tile.size());
    ExtractImage(grid.data(), expected.data(), rows, cols, rows, cols);

    std::vector<std::uint8_t> viaCodec, viaCompressor(tile.size());
    // The same stream goes two ways: the codec reads type 0 from the header, while the compressor
    // is given it as an argument. Both must match the planes built step by step above.
    ASSERT_EQ(DecodeTile(codec, rec, tile.size(), 1, viaCodec), 0);
    EXPECT_EQ(viaCodec, expected);
    ASSERT_EQ(Compressor_2D().DecompressGrayScale(rec.data(), viaCompressor.data(), 34, cols, rows, 0,
                                                  static_cast<std::uint32_t>(rec.size()), 5, true),
              0);
    EXPECT_EQ(viaCompressor, expected);
    // The same bytes read as Daub97 give other pixels.
    auto asDaub = rec;
    // Only the type field changes. If the pixels were the same, the test could not tell whether
    // the field is read at all.
    WriteU32(asDaub, 30, 1);
    Reseal(asDaub);
    std::vector<std::uint8_t> daub;
    ASSERT_EQ(DecodeTile(codec, asDaub, tile.size(), 1, daub), 0);
    EXPECT_NE(daub, viaCodec);

    // Unknown types decode as Daub97.
    std::vector<std::uint8_t> reference;
    ASSERT_EQ(DecodeTile(codec, coded, tile.size(), 1, reference), 0);
    // 0xFFFFFFFF is -1 as a signed number, so a negative type is covered too. All three must give
    // the pixels of the untouched record, which has type 1.
    for (std::uint32_t type : {2u, 7u, 0xFFFFFFFFu}) {
        auto other = coded;
        WriteU32(other, 30, type);
        Reseal(other);
        std::vector<std::uint8_t> back;
        ASSERT_EQ(DecodeTile(codec, other, tile.size(), 1, back), 0) << type;
        EXPECT_EQ(back, reference) << type;
    }
}

// Through the compressor with Butterwort: a flat plane at the level shift
// codes and comes back through a type-0 record; any other plane saturates
// and the compression fails instead of writing an unreadable stream.
TEST(ImageDrivers, ButterwortCompressionOfARecord) {
    const int rows = 32, cols = 64;
    Codec codec = MakeCodec(MakeParams(ObjectsEnum::GrayScale, 1, rows, cols, 0.0f, 0.02));
    const auto tile = Plane(rows, cols, 5);
    const auto coded = Pack(codec, tile.data(), tile.size(), rows, cols);
    const Compressor_2D compressor;
    const std::vector<std::uint8_t> flat(tile.size(), 128);
    std::vector<std::uint8_t> rec(Compressor_2D::RecordBound(cols, rows, 34, 1));
    // Borrows the header of a coded tile of the same size. The compressor writes only the stream
    // behind it, so the fields that describe the stream are set by hand below.
    std::copy(coded.begin(), coded.begin() + 34, rec.begin());
    std::uint32_t actual = 0;
    std::int32_t scales = 0;
    ASSERT_EQ(compressor.CompressGrayScale(flat.data(), rec.data(), 34, cols, rows, 0, 0.02, &actual, scales, true), 0);
    rec.resize(actual);
    // Levels, record length and type must describe the new stream before the header is sealed.
    // Otherwise the decoder would read it with the values of the borrowed record.
    WriteU32(rec, 22, static_cast<std::uint32_t>(scales));
    WriteU32(rec, 26, actual);
    WriteU32(rec, 30, 0);
    Reseal(rec);
    std::vector<std::uint8_t> viaCodec, viaCompressor(tile.size());
    ASSERT_EQ(DecodeTile(codec, rec, tile.size(), 1, viaCodec), 0);
    ASSERT_EQ(compressor.DecompressGrayScale(rec.data(), viaCompressor.data(), 34, cols, rows, 0, actual, scales, true),
              0);
    EXPECT_EQ(viaCodec, viaCompressor);
    EXPECT_EQ(viaCodec, flat);

    std::vector<std::uint8_t> other(Compressor_2D::RecordBound(cols, rows, 34, 1));
    // The noisy tile takes the same call as the flat one but has to come back with an error, so a
    // caller cannot mistake the result for a record.
    EXPECT_EQ(compressor.CompressGrayScale(tile.data(), other.data(), 34, cols, rows, 0, 0.02, &actual, scales, true),
              core::BadArgument);
}

// The same tile gives the same bytes whatever the output buffer held, and
// the caller's tile comes back untouched.
TEST(ImageDrivers, RecordsAreDeterministicAndTheTileIsNotChanged) {
    struct Case {
        ObjectsEnum layer;
        int rows, cols;
    } cases[] = {
        {ObjectsEnum::GrayScale, 64, 64}, {ObjectsEnum::GrayScale, 3, 5},     {ObjectsEnum::SemanticByte, 40, 24},
        {ObjectsEnum::ImageRGBA, 64, 48}, {ObjectsEnum::ImageRGBA, 100, 100},
    };
    for (const Case& c : cases) {
        Codec codec = MakeCodec(MakeParams(c.layer, 1, c.rows, c.cols, 0.0f, 0.02));
        const auto tile = TileOf(c.layer, c.rows, c.cols, 2);
        const auto copy = tile;
        Dimension2D dim{c.cols, c.rows};
        std::vector<std::uint8_t> records[2];
        for (int k = 0; k < 2; ++k) {
            std::vector<std::uint8_t> out(static_cast<std::size_t>(codec.GetBufferSize(&dim)),
                                          static_cast<std::uint8_t>(k == 0 ? 0x00 : 0xA5));
            std::int32_t packed = 0;
            ASSERT_EQ(codec.Code(tile.data(), static_cast<std::int32_t>(tile.size()), &dim, out.data(), packed), 0);
            out.resize(static_cast<std::size_t>(packed));
            records[k] = out;
        }
        EXPECT_EQ(records[0], records[1]) << c.rows << "x" << c.cols;
        EXPECT_EQ(tile, copy) << c.rows << "x" << c.cols;
    }
}

// Tiles of at most 8 x 8 pixels pad to a 32 x 32 grid, whose stream can be
// longer than their output buffer: the record is coded aside and kept when it
// fits; otherwise the tile is stored loss-less. Noise with a target of 0
// keeps the whole stream, which misses that target, so the tile is stored
// loss-less whether the record fits (8 x 8) or not (4 x 4). A 1 x 1
// loss-less record is always the smaller.
TEST(ImageDrivers, TinyGrayTilesFitTheirBuffer) {
    struct Case {
        int side;
        double relErr;
        std::uint8_t kind;
    } cases[] = {{1, 0.0, 3}, {4, 0.0, 3}, {8, 0.0, 3}, {1, 0.5, 3}};
    for (const Case& c : cases) {
        Codec codec = MakeCodec(MakeParams(ObjectsEnum::GrayScale, 1, c.side, c.side, 0.0f, c.relErr));
        Dimension2D dim{c.side, c.side};
        const std::size_t capacity = static_cast<std::size_t>(codec.GetBufferSize(&dim));
        // Makes sure the case is the intended one: the buffer offered to the caller is smaller
        // than the bound for the padded grid, so the wavelet coder could not simply write into it.
        ASSERT_LT(capacity, Compressor_2D::RecordBound(1, 1, 34, 1));
        std::vector<std::uint8_t> tile(static_cast<std::size_t>(c.side) * c.side);
        // Steps of 97 wrapped to a byte give 13, 110, 207, 48 and so on. Neighbours differ
        // strongly, so the tile codes badly.
        for (std::size_t i = 0; i < tile.size(); ++i) tile[i] = static_cast<std::uint8_t>(i * 97 + 13);
        // 64 guard bytes follow the capacity that GetBufferSize promised. They must still hold the
        // fill after Code, even though the stream of the padded grid can be longer than the
        // buffer.
        std::vector<std::uint8_t> out(capacity + 64, 0xEE);
        std::int32_t packed = 0;
        ASSERT_EQ(codec.Code(tile.data(), static_cast<std::int32_t>(tile.size()), &dim, out.data(), packed), 0);
        EXPECT_LE(static_cast<std::size_t>(packed), capacity);
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + static_cast<std::ptrdiff_t>(capacity), out.end()),
                  std::vector<std::uint8_t>(64, 0xEE));
        out.resize(static_cast<std::size_t>(packed));
        EXPECT_EQ(out[13], c.kind) << c.side;
        std::vector<std::uint8_t> back;
        ASSERT_EQ(DecodeTile(codec, out, tile.size(), 1, back), 0);
        if (c.kind == 3) {
            EXPECT_EQ(back, tile);
        }
    }
}

// A failure inside Code or Decode is reported once and gives status 1; no
// partial record is ever a success and a failed Decode writes nothing.
TEST(ImageDrivers, FailuresAreReportedAndNeverASuccess) {
    for (ObjectsEnum layer : {ObjectsEnum::GrayScale, ObjectsEnum::ImageRGBA}) {
        Codec codec = MakeCodec(MakeParams(layer, 1, 64, 64, 0.0f, 0.02));
        const auto tile = TileOf(layer, 64, 64);
        const auto good = Pack(codec, tile.data(), tile.size(), 64, 64);
        ASSERT_EQ(good[13], 2);
        int failures = 0;
        for (std::uint64_t n = 1; n < 120; ++n) {
            const CodeRun run = CodeFailingAt(codec, tile.data(), tile.size(), 64, 64, n);
            if (run.status == 0) {
                EXPECT_EQ(run.record, good) << n;
                continue;
            }
            ++failures;
            EXPECT_EQ(run.packed, 0) << n;
            EXPECT_EQ(run.messages.size(), 1u) << n;
        }
        EXPECT_GT(failures, 3);

        failures = 0;
        std::vector<std::uint8_t> reference;
        ASSERT_EQ(DecodeTile(codec, good, tile.size(), BytesPerPixel(layer), reference), 0);
        for (std::uint64_t n = 1; n < 60; ++n) {
            RecordingMessages messages;
            std::vector<std::uint8_t> back;
            core::testing::FailAllocationAfter(n);
            const int status = DecodeTile(codec, good, tile.size(), BytesPerPixel(layer), back);
            core::testing::FailAllocationAfter(0);
            if (status == 0) {
                EXPECT_EQ(back, reference) << n;
                continue;
            }
            ++failures;
            EXPECT_EQ(messages.messages().size(), 1u) << n;
            EXPECT_EQ(back, std::vector<std::uint8_t>(tile.size(), 0xEE)) << n;
        }
        EXPECT_GT(failures, 1);
    }
}

// Valid lossy records of the three image layers for the decode fuzz target's
// corpus: (re)written only when WAVETILE_WRITE_DECODE_SEEDS names a folder,
// and replayed from the corpus otherwise.
struct Seed {
    // Also the name of the file in the corpus folder.
    const char* name;
    ObjectsEnum layer;
    int rows, cols;
    double relErr;
};
// A change to a row, to TileOf or to the coder alters the expected bytes. The stored files then
// have to be written again with WrittenOnRequest, or CorpusMatchesTheEncoderAndDecodes fails.
const Seed kSeeds[] = {
    {"gray_lossy_64", ObjectsEnum::GrayScale, 64, 64, 0.02},
    {"gray_lossy_20x36", ObjectsEnum::GrayScale, 20, 36, 0.05},
    {"semantic_lossy_40", ObjectsEnum::SemanticByte, 40, 40, 0.02},
    {"rgba_lossy_48", ObjectsEnum::ImageRGBA, 48, 48, 0.02},
    {"rgba_lossy_32x64", ObjectsEnum::ImageRGBA, 32, 64, 0.05},
};

// A record of wavelet type 0, so that the fuzzer reaches Butterwort.
const char* const kTypeZeroSeed = "gray_butterwort_32x64";

// Shared by the writing test and the checking test, so both build the same record. Tile seed 4 is
// part of what the stored files contain.
std::vector<std::uint8_t> SeedRecord(const Seed& s) {
    Codec codec = MakeCodec(MakeParams(s.layer, 1, s.rows, s.cols, 0.0f, s.relErr));
    const auto tile = TileOf(s.layer, s.rows, s.cols, 4);
    return Pack(codec, tile.data(), tile.size(), s.rows, s.cols);
}

// Found from the path of this source file as the compiler was given it. With a relative path the
// folder depends on the working directory, and the corpus test is skipped when it is not found.
const std::filesystem::path kCorpus = std::filesystem::path(__FILE__).parent_path() / "../../fuzz/corpus/decode_record";

TEST(ImageRecordSeeds, WrittenOnRequest) {
    const char* dir = std::getenv("WAVETILE_WRITE_DECODE_SEEDS");
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "set WAVETILE_WRITE_DECODE_SEEDS to a folder to write them";
    const auto write = [&](const std::string& name, const std::vector<std::uint8_t>& rec) {
        // Each seed must be a wavelet record. A loss-less one would decode as well but would not
        // take the fuzzer to the wavelet decoder. A failed ASSERT leaves only this lambda, so the
        // remaining seeds are still written.
        ASSERT_EQ(rec[13], 2) << name;
        std::ofstream file(std::filesystem::path(dir) / name, std::ios::binary);
        file.write(reinterpret_cast<const char*>(rec.data()), static_cast<std::streamsize>(rec.size()));
        ASSERT_TRUE(file.good()) << name;
    };
    for (const Seed& s : kSeeds) write(s.name, SeedRecord(s));
    std::vector<std::uint8_t> stream;
    write(kTypeZeroSeed, TypeZeroRecord(stream));
}

// The committed seeds are what the encoder writes today (records are a
// stored format) and decode.
TEST(ImageRecordSeeds, CorpusMatchesTheEncoderAndDecodes) {
    std::error_code ec;
    if (!std::filesystem::is_directory(kCorpus, ec)) GTEST_SKIP() << "no corpus at " << kCorpus;
    for (const Seed& s : kSeeds) {
        std::ifstream file(kCorpus / s.name, std::ios::binary);
        ASSERT_TRUE(file.good()) << s.name;
        const std::vector<std::uint8_t> stored((std::istreambuf_iterator<char>(file)),
                                               std::istreambuf_iterator<char>());
        EXPECT_EQ(stored, SeedRecord(s)) << s.name;
        Codec codec = MakeCodec(MakeParams(s.layer, 1, s.rows, s.cols));
        std::vector<std::uint8_t> back;
        const std::size_t bytes = static_cast<std::size_t>(s.rows) * s.cols * BytesPerPixel(s.layer);
        EXPECT_EQ(DecodeTile(codec, stored, bytes, BytesPerPixel(s.layer), back), 0) << s.name;
    }
    std::ifstream file(kCorpus / kTypeZeroSeed, std::ios::binary);
    const std::vector<std::uint8_t> stored((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::uint8_t> stream;
    EXPECT_EQ(stored, TypeZeroRecord(stream));
}

}  // namespace
