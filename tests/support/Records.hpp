#pragma once
// Small helpers for tests that look at record bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/WaveletCompressor.hpp"

namespace wavetile::testing {

using Codec = Velmora::Pontix::Core::SpatialAPI::WaveletCompressor;
using Params = Velmora::Pontix::Core::SpatialAPI::WaveletCompressorParams;
using VLSystem::Dimension2D;
using VLSystem::ObjectsEnum;

inline std::uint32_t ReadU32(const std::vector<std::uint8_t>& rec, std::size_t offset) {
    std::uint32_t v = 0;
    std::memcpy(&v, rec.data() + offset, 4);
    return v;
}
inline void WriteU32(std::vector<std::uint8_t>& rec, std::size_t offset, std::uint32_t v) {
    std::memcpy(rec.data() + offset, &v, 4);
}

// Recomputes the checksum of a record whose header fields a test changed.
inline void Reseal(std::vector<std::uint8_t>& rec) {
    std::uint32_t headerSize = ReadU32(rec, 1);
    std::uint32_t sum = 0;
    for (std::size_t i = 9; i < headerSize && i < rec.size(); ++i) sum += rec[i];
    WriteU32(rec, 5, sum);
}

inline Params MakeParams(ObjectsEnum layer, std::uint8_t mode = 0, std::uint32_t rows = 256, std::uint32_t cols = 256,
                         float noValue = -10000.0f, double relErr = 0.01) {
    Params p;
    p.CompressionMode = mode;
    p.InitMaxNumTileRow = rows;
    p.InitMaxNumTileColumn = cols;
    p.NoValue = noValue;
    p.rel_err = relErr;
    p.LayerType = layer;
    return p;
}

// A codec configured with the block.
inline Codec MakeCodec(const Params& p) {
    Codec codec(&p);
    codec.SetParameters(&p, 32);
    return codec;
}

// Packs a raw tile; returns the record (empty when Code failed).
inline std::vector<std::uint8_t> Pack(Codec& codec, const void* tile, std::size_t bytes, int rows, int cols) {
    Dimension2D dim{cols, rows};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(codec.GetBufferSize(&dim)));
    std::int32_t packed = 0;
    if (codec.Code(tile, static_cast<std::int32_t>(bytes), &dim, out.data(), packed) != 0) return {};
    out.resize(static_cast<std::size_t>(packed));
    return out;
}

}  // namespace wavetile::testing
