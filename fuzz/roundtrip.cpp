// Packs outside bytes as a tile and checks the round trip. Input: a selector
// byte (layer type in bits 0-1, lossy mode in bit 2, the NoValue marker in
// bits 3-4), rows - 1, columns - 1 (sides 1 .. 128 from the low 7 bits),
// rel_err in 1/255 steps, then the tile's bytes, repeated when short. Code
// must succeed (attribute tiles with a NaN must be refused), stay within
// GetBufferSize and give the same record twice; the record must decode the
// same way twice; loss-less must be exact and the attribute markers must
// come back.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "SilentCodec.hpp"
#include "codec/WaveletCompressor.hpp"

namespace {

using Velmora::Pontix::Core::SpatialAPI::WaveletCompressor;
using Velmora::Pontix::Core::SpatialAPI::WaveletCompressorParams;
using VLSystem::ObjectsEnum;

constexpr ObjectsEnum kLayers[] = {ObjectsEnum::Attribute, ObjectsEnum::GrayScale, ObjectsEnum::ImageRGBA,
                                   ObjectsEnum::SemanticByte};
constexpr float kNoValues[] = {-10000.0f, 0.0f, 255.0f, -3.0e38f};

WaveletCompressor MakeCodec(const WaveletCompressorParams& p) {
    WaveletCompressor codec(&p);
    codec.SetParameters(&p, 32);
    return codec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    wavetile::fuzzing::SilenceCodecMessages();
    if (size < 5) return 0;
    const ObjectsEnum layer = kLayers[data[0] & 3];
    const bool lossy = (data[0] & 4) != 0;
    const float noValue = kNoValues[(data[0] >> 3) & 3];
    const int rows = 1 + (data[1] & 0x7F), cols = 1 + (data[2] & 0x7F);
    const std::size_t bytesPerNode = layer == ObjectsEnum::Attribute || layer == ObjectsEnum::ImageRGBA ? 4 : 1;
    const std::size_t tileBytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols) * bytesPerNode;
    std::vector<std::uint8_t> tile(tileBytes);
    if (size > 5) {
        for (std::size_t i = 0; i < tileBytes; ++i) tile[i] = data[5 + i % (size - 5)];
    }
    bool hasNaN = false;
    if (layer == ObjectsEnum::Attribute) {
        for (std::size_t i = 0; i < tileBytes; i += 4) {
            float v;
            std::memcpy(&v, &tile[i], 4);
            hasNaN = hasNaN || std::isnan(v);
        }
    }

    WaveletCompressorParams p;
    p.CompressionMode = lossy ? 1 : 0;
    p.InitMaxNumTileRow = static_cast<std::uint32_t>(rows);
    p.InitMaxNumTileColumn = static_cast<std::uint32_t>(cols);
    p.NoValue = noValue;
    p.rel_err = data[3] / 255.0;
    p.LayerType = layer;
    WaveletCompressor a = MakeCodec(p), b = MakeCodec(p);
    VLSystem::Dimension2D dim{cols, rows};
    const std::int32_t bufferSize = a.GetBufferSize(&dim);
    if (bufferSize <= 0) std::abort();
    std::vector<std::uint8_t> recA(static_cast<std::size_t>(bufferSize)), recB(recA.size());
    std::int32_t packedA = 0, packedB = 0;
    const int statusA = a.Code(tile.data(), static_cast<std::int32_t>(tileBytes), &dim, recA.data(), packedA);
    if (hasNaN) {
        if (statusA != 1) std::abort();
        return 0;
    }
    if (statusA != 0 || packedA < 22 || packedA > bufferSize) std::abort();
    if (b.Code(tile.data(), static_cast<std::int32_t>(tileBytes), &dim, recB.data(), packedB) != 0 ||
        packedB != packedA || std::memcmp(recA.data(), recB.data(), static_cast<std::size_t>(packedA)) != 0) {
        std::abort();
    }
    // Decode an exact-size copy, so that reads past the record are caught.
    const std::vector<std::uint8_t> record(recA.begin(), recA.begin() + packedA);
    std::vector<std::uint8_t> backA(tileBytes, 0x5A), backB(tileBytes, 0xC3);
    if (a.Decode(record.data(), packedA, &dim, backA.data()) != 0 ||
        b.Decode(record.data(), packedA, &dim, backB.data()) != 0 || backA != backB) {
        std::abort();
    }
    if (!lossy && backA != tile) std::abort();
    if (lossy && layer == ObjectsEnum::Attribute) {
        for (std::size_t i = 0; i < tileBytes; i += 4) {
            float in, out;
            std::memcpy(&in, &tile[i], 4);
            std::memcpy(&out, &backA[i], 4);
            if (std::memcmp(&in, &noValue, 4) == 0 && std::memcmp(&out, &noValue, 4) != 0) std::abort();
        }
    }
    return 0;
}
