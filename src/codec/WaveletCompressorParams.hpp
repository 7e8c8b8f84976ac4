#pragma once
// The 32-byte parameter block a host exchanges with the codec as raw bytes.
#include <cstddef>
#include <cstdint>

#include "platform/ObjectsEnum.hpp"

namespace Velmora::Pontix::Core::SpatialAPI {

struct WaveletCompressorParams {
    // Defaults: loss-less, 128 x 128 tiles, marker -10000, rel_err 1.0. The
    // layer type has no default; it starts as the attribute code.
    WaveletCompressorParams() = default;
    WaveletCompressorParams(const WaveletCompressorParams&) = default;
    WaveletCompressorParams& operator=(const WaveletCompressorParams& other) = default;

    std::uint8_t CompressionMode = 0;  // 0 loss-less only; 1 lossy within rel_err
    std::uint8_t padding1[3] = {};     // not read or written by the codec
    std::uint32_t InitMaxNumTileRow = 128;
    std::uint32_t InitMaxNumTileColumn = 128;
    float NoValue = -10000.0f;  // marker of absent nodes in attribute layers
    double rel_err = 1.0;       // requested mean relative error (mode 1)
    VLSystem::ObjectsEnum LayerType = VLSystem::ObjectsEnum::Attribute;
    std::uint8_t padding2[4] = {};  // not read or written by the codec
};

static_assert(sizeof(WaveletCompressorParams) == 32);
static_assert(offsetof(WaveletCompressorParams, CompressionMode) == 0);
static_assert(offsetof(WaveletCompressorParams, InitMaxNumTileRow) == 4);
static_assert(offsetof(WaveletCompressorParams, InitMaxNumTileColumn) == 8);
static_assert(offsetof(WaveletCompressorParams, NoValue) == 12);
static_assert(offsetof(WaveletCompressorParams, rel_err) == 16);
static_assert(offsetof(WaveletCompressorParams, LayerType) == 24);

}  // namespace Velmora::Pontix::Core::SpatialAPI
