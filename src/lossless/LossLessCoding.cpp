#include "lossless/LossLessCoding.hpp"

#include "base/ByteIO.hpp"
#include "lossless/BytePlanes.hpp"
#include "lossless/FloatPlanes.hpp"
#include "lossless/PayloadMethod.hpp"
#include "lossless/QuantizedGrid.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

// The encoders code the tile with the method of its kind and fall back to
// Stored when that is not shorter; the decoders dispatch on the method byte.

std::vector<std::uint8_t> EncodeFloatPayload(const float* tile, std::uint32_t rows, std::uint32_t cols) {
    const std::size_t raw = std::size_t{rows} * cols * 4;
    std::vector<std::uint8_t> out = lossless::EncodeFloatPlanes(tile, rows, cols);
    // Values on a grid (whole numbers, centimetres) code as its levels when
    // that is smaller; EncodeOnGrid checks that every value comes back.
    std::vector<std::uint8_t> onGrid = lossless::EncodeOnGrid(tile, rows, cols);
    if (!onGrid.empty() && onGrid.size() < out.size()) out.swap(onGrid);
    // Tiles of long runs (many zeros, markers) can be smaller as their plain
    // bytes through zstd; that payload is Stored when zstd does not pay.
    std::vector<std::uint8_t> plain = lossless::StoredOrZstdPayload(reinterpret_cast<const std::uint8_t*>(tile), raw);
    if (plain.size() < out.size()) out.swap(plain);
    return out;
}

bool DecodeFloatPayload(const std::uint8_t* payload, std::size_t size, float* out, std::uint32_t rows,
                        std::uint32_t cols) {
    ByteReader in(payload, size);
    const auto method = static_cast<PayloadMethod>(in.U8());
    if (!in.ok()) return false;
    if (method == PayloadMethod::FloatPlanes) return lossless::DecodeFloatPlanes(in, out, rows, cols);
    if (method == PayloadMethod::Quantized) return lossless::DecodeQuantized(in, out, rows, cols);
    return lossless::ReadStoredOrZstd(method, in, reinterpret_cast<std::uint8_t*>(out), std::size_t{rows} * cols * 4);
}

std::vector<std::uint8_t> EncodeBytePayload(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                            std::uint32_t channels) {
    const std::size_t raw = std::size_t{rows} * cols * channels;
    std::vector<std::uint8_t> out = lossless::EncodeBytePlanes(tile, rows, cols, channels);
    return out.size() < 1 + raw ? out : lossless::StoredPayload(tile, raw);
}

bool DecodeBytePayload(const std::uint8_t* payload, std::size_t size, std::uint8_t* out, std::uint32_t rows,
                       std::uint32_t cols, std::uint32_t channels) {
    // With zero channels the expected size would be 0, and a lone Stored byte would pass as a
    // valid tile.
    if (channels == 0) return false;
    ByteReader in(payload, size);
    const auto method = static_cast<PayloadMethod>(in.U8());
    if (!in.ok()) return false;
    if (method == PayloadMethod::BytePlanes) return lossless::DecodeBytePlanes(in, out, rows, cols, channels);
    return lossless::ReadStoredOrZstd(method, in, out, std::size_t{rows} * cols * channels);
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
