// The compressed record of attribute tiles: a 55-byte header, the SPIHT
// stream of the aligned coefficient grid, and the no-value positions.
#include <algorithm>
#include <cstring>
#include <vector>

#include "coding/SPIHT.hpp"
#include "lossless/IndexBlock.hpp"
#include "store/WaveletCompressorBase.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

constexpr std::int32_t kConstantField = 1;
// Bytes after the stream: NumNoValue and the index block length.
constexpr std::size_t kTrailerSize = 8;

// The no-value index block: the first position, then each position's
// distance from the one before it.
std::vector<std::uint8_t> EncodeNoValueBlock(const std::uint32_t* indices, std::uint32_t count) {
    // Positions 5, 6, 9 become 5, 1, 3. They must be ascending, since the unsigned subtraction
    // would otherwise wrap. With count 0 the loop does not touch indices.
    std::vector<std::uint32_t> deltas(count);
    for (std::uint32_t i = 0; i < count; ++i) deltas[i] = i == 0 ? indices[0] : indices[i] - indices[i - 1];
    return EncodeIndexBlock(deltas.data(), count);
}

}  // namespace

// Encodes the no-value block just to learn its length, so a call costs a full encoding of the
// list. The 4 is the stream's length field: a 1000-byte stream gives 55 + 4 + 1000 + 8 = 1067
// bytes plus the block.
std::size_t WaveletCompressorBase::CompressionRecordSize(std::size_t streamSize) const {
    return record::kAttributeCompressionHeaderSize + 4 + streamSize + kTrailerSize +
           EncodeNoValueBlock(ptrNoValueIndex.get(), NumNoValue).size();
}

void WaveletCompressorBase::SaveTile_Compression(const double* data, std::uint8_t* out, double min, double max,
                                                 std::int32_t N, std::uint8_t useScaleFlag, std::uint32_t DesiredSize,
                                                 std::uint32_t& ActualSize) {
    WriteCompressionRecord(data, nullptr, 0, out, min, max, N, useScaleFlag, DesiredSize, ActualSize);
}

void WaveletCompressorBase::SaveTile_Compression(const std::uint8_t* coded, std::int32_t codedSize, std::uint8_t* out,
                                                 double min, double max, std::int32_t N, std::uint8_t useScaleFlag,
                                                 std::uint32_t DesiredSize, std::uint32_t& ActualSize) {
    WriteCompressionRecord(nullptr, coded, codedSize, out, min, max, N, useScaleFlag, DesiredSize, ActualSize);
}

void WaveletCompressorBase::WriteCompressionRecord(const double* data, const std::uint8_t* coded,
                                                   std::int32_t codedSize, std::uint8_t* out, double min, double max,
                                                   std::int32_t N, std::uint8_t useScaleFlag, std::uint32_t DesiredSize,
                                                   std::uint32_t& ActualSize) {
    Guarded([&] {
        ByteWriter w(out, RecordCapacity());
        WriteCommonHeader(w);
        w.I32(scales);
        w.F32(NoValue);
        w.I32(kConstantField);
        w.F64(min);
        w.F64(max);
        w.I32(N);
        w.U8(useScaleFlag);
        record::SealHeader(out, w.position());

        ptrPackSource = ptrNoValueIndex.get();
        const std::vector<std::uint8_t> block = EncodeNoValueBlock(ptrNoValueIndex.get(), NumNoValue);

        const std::size_t sizeAt = w.position();
        w.U32(0);
        // The stream may use what the budget allows, and never more than the
        // record's room after the trailer.
        const std::size_t room =
            w.remaining() > kTrailerSize + block.size() ? w.remaining() - kTrailerSize - block.size() : 0;
        if (DesiredSize > room) throw std::length_error("compressed record larger than its output buffer");
        std::uint8_t* stream = w.Reserve(DesiredSize);
        std::int32_t streamSize = 0;
        if (data == nullptr) {
            // The cut property: a budget of B bytes gives the first B bytes of the stream.
            if (DesiredSize < 2 || coded == nullptr || codedSize < 0) {
                throw std::invalid_argument("no stream to store");
            }
            streamSize =
                static_cast<std::int32_t>(std::min<std::uint32_t>(DesiredSize, static_cast<std::uint32_t>(codedSize)));
            std::memcpy(stream, coded, static_cast<std::size_t>(streamSize));
        } else {
            const CodingStatus status = SPIHT::SPIHTEncodeDWT(
                data, static_cast<std::int32_t>(AlignNumTileRow), static_cast<std::int32_t>(AlignNumTileColumn), scales,
                stream, static_cast<std::int32_t>(DesiredSize), streamSize);
            if (status == NoMemory) throw std::bad_alloc();
            if (status != Ok) throw std::invalid_argument("coefficients the coder cannot represent");
        }
        // Give back the part of the budget the stream did not use.
        ByteWriter trailer(out, RecordCapacity());
        trailer.Reserve(sizeAt);
        trailer.U32(static_cast<std::uint32_t>(streamSize));
        trailer.Reserve(static_cast<std::size_t>(streamSize));
        trailer.U32(NumNoValue);
        trailer.U32(static_cast<std::uint32_t>(block.size()));
        trailer.Bytes(block.data(), block.size());
        ptrPackSource = nullptr;
        ActualSize = static_cast<std::uint32_t>(trailer.position());
    });
}

void WaveletCompressorBase::ReadTile_Compression(const std::uint8_t* in, std::size_t recordSize, double* arr,
                                                 double& min, double& max, std::int32_t& N,
                                                 std::uint8_t& useScaleFlag) {
    Guarded([&] {
        ByteReader r(in, 0);
        if (!ReadCommonHeader(in, recordSize, r)) return RejectRecord();
        std::int32_t levels = 0;
        AlignSize(NumTileRow, NumTileColumn, AlignNumTileRow, AlignNumTileColumn, levels);
        const std::int32_t storedScales = r.I32();
        const float noValue = r.F32();
        r.I32();  // constant field
        const double minValue = r.F64();
        const double maxValue = r.F64();
        const std::int32_t range = r.I32();
        const std::uint8_t scaled = r.U8();
        const std::uint32_t streamSize = r.U32();
        const std::uint8_t* stream = r.Take(streamSize);
        const std::uint32_t numNoValue = r.U32();
        const std::uint32_t blockSize = r.U32();
        const std::uint8_t* block = r.Take(blockSize);
        if (!r.ok() || storedScales != levels || numNoValue > TileNodes()) return RejectRecord();

        // Positions first: they must all lie inside the tile.
        if (numNoValue != 0) {
            if (!DecodeIndexBlock(block, blockSize, ptrNoValueIndex.get(), numNoValue)) return RejectRecord();
            std::uint64_t position = ptrNoValueIndex[0];
            if (position >= TileNodes()) return RejectRecord();
            for (std::uint32_t i = 1; i < numNoValue; ++i) {
                position += ptrNoValueIndex[i];
                if (position >= TileNodes()) return RejectRecord();
                ptrNoValueIndex[i] = static_cast<std::uint32_t>(position);
            }
        }
        if (streamSize > static_cast<std::uint32_t>(INT32_MAX)) return RejectRecord();
        // A stream of fewer than 2 bytes carries no coefficient: a grid of
        // zeros. A longer one the decoder clears itself before it decodes.
        if (streamSize < 2) {
            std::fill_n(arr, std::size_t{AlignNumTileRow} * AlignNumTileColumn, 0.0);
        } else {
            const CodingStatus status = SPIHT::SPIHTDecodeDWT(arr, static_cast<std::int32_t>(AlignNumTileRow),
                                                              static_cast<std::int32_t>(AlignNumTileColumn), levels,
                                                              stream, static_cast<std::int32_t>(streamSize));
            if (status == NoMemory) throw std::bad_alloc();
            if (status != Ok) return RejectRecord();  // a bit-plane count the coder refuses
        }

        scales = storedScales;
        NoValue = noValue;
        NumNoValue = numNoValue;
        min = minValue;
        max = maxValue;
        N = range;
        useScaleFlag = scaled;
    });
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
