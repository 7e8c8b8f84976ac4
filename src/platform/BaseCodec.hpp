#pragma once
// The host's codec interface: a host keeps codecs behind this base and calls
// the nine operations below, in this slot order, once per tile.
#include <cstdint>

#include "platform/Dimension2D.hpp"

namespace VLSystem {

class BaseCodec {
public:
    BaseCodec() = default;
    BaseCodec(const BaseCodec&) = default;
    BaseCodec& operator=(const BaseCodec&) = default;

    // Applies a parameter block of the codec's own layout.
    virtual void SetParameters(const void* params) = 0;
    // The same, only when `size` matches the block's size; returns 0.
    virtual std::int32_t SetParameters(const void* params, std::int32_t size) = 0;
    // Size in bytes of the parameter block.
    virtual std::int32_t GetParamSize() = 0;
    // Fills the parameter block from the current settings; returns 0.
    virtual std::int32_t GetParameters(void* params) = 0;
    // Output buffer size a tile of `dim` needs (0 when it cannot be given).
    virtual std::int32_t GetBufferSize(const Dimension2D* dim) = 0;
    // Packs a raw tile into a record; 0 on success with the record length in
    // `packedSize`, 1 on failure.
    virtual std::int32_t Code(const void* buffer, std::int32_t size, const Dimension2D* dim, void* packedBuffer,
                              std::int32_t& packedSize) = 0;
    // Unpacks a record of `packedSize` bytes into a raw tile; 0 or 1.
    virtual std::int32_t Decode(const void* packedBuffer, std::int32_t packedSize, const Dimension2D* dim,
                                void* buffer) = 0;
    // Decodes the value of one node; 0 or 1.
    virtual std::int32_t DecodeValue(const void* packedBuffer, std::int32_t packedSize, const Dimension2D* dim,
                                     const Dimension2D* pos, void* value) = 0;
    virtual ~BaseCodec() = default;
};

}  // namespace VLSystem
