#pragma once
// The codec a host creates per raster layer and calls once per tile: it
// checks the host's arguments, prepares the engine around each call,
// dispatches on the layer type and turns every failure into status 1.
//
// Status codes: 0 success, 1 failure. A codec serves one thread at a time.
#include <cstdint>
#include <memory>

#include "codec/WaveletCompressorParams.hpp"
#include "platform/BaseCodec.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {
class WaveletCompressor2D;  // the engine, internal to the library
}  // namespace Velmora::Pontix::WaveletCompressorCore

namespace Velmora::Pontix::Core::SpatialAPI {

class WaveletCompressor : public VLSystem::BaseCodec {
public:
    // Without a parameter block the codec has no engine and every operation
    // fails (Code, Decode) or does nothing. With one, the engine starts in
    // loss-less mode for the block's tile size; apply the whole block with
    // SetParameters afterwards.
    explicit WaveletCompressor(const void* params);
    // A copy gets an engine of its own with the same settings.
    WaveletCompressor(const WaveletCompressor& other);
    WaveletCompressor& operator=(const WaveletCompressor& other);
    ~WaveletCompressor() override;

    // Applies a WaveletCompressorParams block.
    void SetParameters(const void* params) override;
    // The same, only when size is 32; returns 0.
    std::int32_t SetParameters(const void* params, std::int32_t size) override;
    // 32.
    std::int32_t GetParamSize() override;
    // Writes the current settings into a block (padding untouched); returns 0.
    // The tile size reads back as that of the last tile packed or unpacked.
    std::int32_t GetParameters(void* params) override;
    // 8 x side^2 + 100, side being the larger of width and height rounded up
    // to a power of two; 0 without an engine or for sides outside 1 .. 8192.
    std::int32_t GetBufferSize(const VLSystem::Dimension2D* dim) override;
    // Packs `size` bytes of a raw tile of dim->height rows and dim->width
    // columns (4 bytes per node for attribute and RGBA layers, 1 otherwise)
    // into `packedBuffer`, which must hold GetBufferSize(dim) bytes. Refuses
    // (status 1, nothing written) sides outside 1 .. 8192, a size smaller
    // than the tile (attribute tiles: any size but the exact one), attribute
    // tiles holding a NaN and unknown layer types. On success packedSize is
    // the record length; after a failure inside the engine it is 0.
    std::int32_t Code(const void* buffer, std::int32_t size, const VLSystem::Dimension2D* dim, void* packedBuffer,
                      std::int32_t& packedSize) override;
    // Unpacks a record of packedSize bytes. The tile size and layer type come
    // from the record; when `dim` is given it must hold at least as many nodes
    // as the record's tile, and `buffer` must hold that many nodes. A record
    // that is damaged or claims more than packedSize bytes gives status 1 and
    // leaves `buffer` untouched.
    std::int32_t Decode(const void* packedBuffer, std::int32_t packedSize, const VLSystem::Dimension2D* dim,
                        void* buffer) override;
    // Decodes the record and writes the node at pos (width = column, height
    // = row) to `value` (4 bytes for attribute and RGBA layers, else 1).
    // Status 1 for a damaged record or a position outside the tile.
    std::int32_t DecodeValue(const void* packedBuffer, std::int32_t packedSize, const VLSystem::Dimension2D* dim,
                             const VLSystem::Dimension2D* pos, void* value) override;

    // A bound on the absolute error of every valid node of a lossy attribute
    // tile (the float Decode returns against the caller's), in the layer's
    // own units; 0 turns it off (the default). The search then keeps a
    // prefix only when it meets both the bound and rel_err; with rel_err 0
    // the bound alone. It lives beside the parameter block, whose layout
    // stays as it is, and is kept by copies.
    // Status 1 and no change for a negative or non-finite bound or without
    // an engine.
    std::int32_t SetMaxAbsError(double bound);
    double GetMaxAbsError() const;

    // The engine (null without a parameter block); for inspection and tests,
    // which see its type through the library's internal headers.
    WaveletCompressorCore::WaveletCompressor2D* Engine() { return engine_.get(); }

private:
    // Held by pointer so that hosts need none of the engine's headers; every
    // use of it is in WaveletCompressor.cpp.
    std::unique_ptr<WaveletCompressorCore::WaveletCompressor2D> engine_;
};

}  // namespace Velmora::Pontix::Core::SpatialAPI
