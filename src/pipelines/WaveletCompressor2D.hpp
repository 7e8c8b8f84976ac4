#pragma once
// The concrete engine: the tile store plus the per-layer pipelines that turn
// a raw tile into a record and back. Code and Decode call one pipeline per
// tile, between CreateBuffer and FinishCall.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "lossless/QuantizedGrid.hpp"
#include "pipelines/Compressor_2D.hpp"
#include "store/WaveletCompressorBase.hpp"

namespace Velmora::Pontix::WaveletCompressorCore {

class WaveletCompressor2D : public WaveletCompressorBase {
public:
    WaveletCompressor2D();
    ~WaveletCompressor2D();

    // Attribute tiles (32-bit floats, NumTileColumn per row).
    void PackTile_Attribute(const float* ptrIntTile1, std::uint8_t* ptrBuf, std::uint32_t NumTileRow,
                            std::uint32_t NumTileColumn, std::uint32_t& ActualBufSize, double& CompressRatio,
                            double& PercentError);
    void UnpackTile_Attribute(const std::uint8_t* ptrBuf, std::size_t recordSize, float* ptrOutFloat);

    // Image layers: gray-scale and semantic byte tiles (one byte per pixel)
    // and RGBA tiles (four bytes per pixel).
    void PackTile_GrayScale(const std::uint8_t* ptrIntTile1, std::uint8_t* ptrBuf, std::uint32_t NumTileRow,
                            std::uint32_t NumTileColumn, std::uint32_t& ActualBufSize, double& CompressRatio,
                            double& PercentError);
    void PackTile_SemanticByte(const std::uint8_t* ptrIntTile1, std::uint8_t* ptrPackedBuf, std::uint32_t NumTileRow,
                               std::uint32_t NumTileColumn, std::uint32_t& ActualBufSize, double& CompressRatio,
                               double& PercentError);
    void PackTile_ImageRGBA(const std::uint8_t* buffer, std::uint8_t* packedBuffer, std::uint32_t NumTileRow,
                            std::uint32_t NumTileColumn, std::uint32_t& ActualBufSize, double& CompressRatio,
                            double& PercentError);
    void UnpackTile_GrayScale(const std::uint8_t* ptrBuf, std::size_t recordSize, std::uint8_t* ptrOutBYTE);
    void UnpackTile_SemanticByte(const std::uint8_t* ptrPackedBuf, std::size_t recordSize, std::uint8_t* ptrOutBYTE);
    void UnpackTile_ImageRGBA(const std::uint8_t* packedBuffer, std::size_t recordSize, std::uint8_t* rgba);

    // Ends a tile call. The work buffers (the store's and the image
    // compressor's) stay for the next call, which then neither allocates nor
    // faults in fresh pages, unless the call failed or they hold more than
    // kKeptBufferBytes. A codec serves one thread at a time, so nothing else
    // uses them in between.
    void FinishCall();
    // Releases every work buffer.
    void ReleaseBuffers();
    // Bytes of the work buffers held.
    std::size_t KeptBufferBytes() const {
        return StoreBufferBytes() + planeBuffers_.bytes() + lossLessAside_.bytes.bytes() + lumaCheck_.bytes();
    }
    // Work buffers above this size are released after each call: a codec
    // that met one very large tile does not hold its memory while idle.
    static constexpr std::size_t kKeptBufferBytes = std::size_t{64} << 20;

    std::uint8_t useScale = 0;  // the tile in work was coded with scaled coefficients
    double ErrMargin = 1.1;     // factor on TargetErr beyond which the whole stream is kept
    double MaxAbsError = 0.0;   // bound on every valid node's absolute error of a lossy tile; 0: none
    // Lossy attribute tiles may take the quantized record (off: the wavelet
    // and loss-less records alone, as tests of the wavelet path ask).
    bool QuantizedRecords = true;

protected:
    // Copies the cleaned tile into the aligned grid: zeros right of the tile,
    // rows below it repeating its last grid row.
    void FillAlignedGrid();

private:
    // Loss-less record of an attribute tile, or the raw floats when that is
    // not smaller.
    void PackAttributeLossLess(const float* tile, std::uint8_t* out, std::uint32_t& ActualBufSize,
                               double& CompressRatio, double& PercentError);
    // Wavelet-coded record of a lossy attribute tile of at least the minimum
    // size, searched for the request; loss-less when that is smaller or
    // alone meets it.
    void PackAttributeWavelet(const float* tile, std::uint8_t* out, std::uint32_t& ActualBufSize, double& CompressRatio,
                              double& PercentError);
    // The quantization of the tile that keeps the request (MaxAbsError,
    // rel_err) at its valid nodes; an empty payload when none serves or the
    // request asks for neither.
    lossless::Quantized QuantizeForRequest(const float* tile);
    // Makes the quantized tile's kind-3 record the tile's record in `out`,
    // always or when it is smaller than the ActualBufSize bytes there.
    void KeepQuantized(const lossless::Quantized& quantized, std::uint8_t* out, std::uint32_t& ActualBufSize,
                       double& CompressRatio, double& PercentError);
    void KeepQuantizedIfSmaller(const lossless::Quantized& quantized, std::uint8_t* out, std::uint32_t& ActualBufSize,
                                double& CompressRatio, double& PercentError);
    // Loss-less record of a byte tile of `channels` bytes per pixel.
    void PackBytesLossLess(const std::uint8_t* tile, std::uint8_t* out, std::uint32_t rows, std::uint32_t cols,
                           std::uint32_t channels, std::uint32_t& ActualBufSize, double& CompressRatio,
                           double& PercentError);
    // Wavelet-coded record of an image tile of `channels` bytes per pixel (1,
    // or 4 for RGBA) through the image compressor at rel_err; loss-less when
    // the record would not fit the output buffer, and RGBA records kept to
    // their promise (KeepLumaPromise).
    void PackImageCompressed(const std::uint8_t* tile, std::uint8_t* out, std::uint32_t rows, std::uint32_t cols,
                             std::uint32_t channels, std::uint32_t& ActualBufSize, double& CompressRatio,
                             double& PercentError);
    // One record of the tile at the target relErr (the loss-less record
    // coded aside for the tile serves every call).
    void CodeImageRecord(const std::uint8_t* tile, std::uint8_t* out, std::uint32_t rows, std::uint32_t cols,
                         std::uint32_t channels, double relErr, std::uint32_t& ActualBufSize, double& CompressRatio,
                         double& PercentError);
    // The search of an RGBA tile measures the Y plane before the decoded
    // colours are rounded to bytes and clamped; a host sees only those
    // colours, whose Y can lie further from the tile's. A lossy record whose
    // decoded colours miss kSearchBandHigh x rel_err on their Y plane
    // (LumaMeanRelativeError) is coded again at tighter targets, and
    // loss-less when those miss too; a record that keeps it stays as it is.
    void KeepLumaPromise(const std::uint8_t* tile, std::uint8_t* out, std::uint32_t rows, std::uint32_t cols,
                         std::uint32_t& ActualBufSize, double& CompressRatio, double& PercentError);
    // Whether the record in `out` is loss-less or decodes within the promise.
    bool RecordKeepsLumaPromise(const std::uint8_t* tile, const std::uint8_t* out, std::uint32_t ActualBufSize);
    // How a lossy record is held against the loss-less record of its tile.
    enum class LossLessCheck {
        WhenItMayBeSmaller,  // coded only when LossyIsClearlySmaller cannot rule it out
        Always,              // always coded (the scaled and bounded paths, where the estimate is no guide)
        Instead,             // the lossy record misses the target: the loss-less one replaces it
    };
    // Keeps the loss-less record of the tile instead of the lossy one in
    // `out` (ActualBufSize bytes) when it is not larger, or always for
    // LossLessCheck::Instead. `channels` is the bytes per node of a byte
    // tile, 0 for an attribute tile.
    void KeepLossLessIfSmaller(const void* tile, std::uint8_t* out, std::uint32_t channels, LossLessCheck check,
                               std::uint32_t& ActualBufSize, double& CompressRatio, double& PercentError);
    // The loss-less record of the tile in work, coded aside on the first
    // call for the tile (a lossy search may ask for it before its record is
    // known, see PackImageCompressed); its size, 0 when it could not be
    // coded. typeArch stays as it was.
    std::uint32_t CodeLossLessAside(const void* tile, std::uint32_t channels);
    // Makes the record coded aside the tile's record in `out`.
    void KeepLossLessAside(std::uint8_t* out, std::uint32_t channels, std::uint32_t& ActualBufSize,
                           double& CompressRatio, double& PercentError);
    // Reader of the wavelet-coded image records.
    void UnpackImageCompressed(const std::uint8_t* in, std::size_t recordSize, std::uint8_t* out);
    // Shared body of the image unpack drivers.
    void UnpackBytes(const std::uint8_t* in, std::size_t recordSize, std::uint8_t* out);

    PlaneBuffers planeBuffers_;
    // The loss-less record being compared, and the estimate's limit when a
    // pipeline computed it (LossyClearanceLimit); `coded` and `limitKnown`
    // are cleared when a pipeline starts on a tile.
    struct LossLessAside {
        KeptBuffer<std::uint8_t> bytes;
        bool coded = false;
        std::uint32_t size = 0;
        std::uint8_t kind = 0;  // its typeArch
        bool limitKnown = false;
        std::optional<std::uint64_t> limit;
    };
    LossLessAside lossLessAside_;
    KeptBuffer<std::uint8_t> lumaCheck_;  // RGBA: the pixels a record decodes to, measured against the tile
};

// True when a lossy record of `lossyBytes` is clearly smaller than any
// loss-less record of the tile could be, so that the loss-less one need not
// be coded to compare. The estimate: the bit lengths of the bytes of the
// zigzagged left-neighbour differences of each sample (bytes of each
// channel, or the 32-bit patterns of floats, whose byte planes the loss-less
// payload codes apart), summed over every fourth row (the first included)
// and scaled to the tile. A tile whose estimate is below half a
// bit per sample is nearly flat: its loss-less record can be far smaller
// than the estimate, and is cheap to code, so it is always compared.
// Otherwise the lossy record is clearly smaller when it is at most three
// quarters of the estimate. Integer arithmetic only: the choice, and so the record, is the
// same on every machine.
bool LossyIsClearlySmaller(const void* tile, std::uint32_t rows, std::uint32_t cols, std::uint32_t channels,
                           std::size_t lossyBytes);
// The largest lossyBytes that LossyIsClearlySmaller accepts for the tile;
// none for a nearly flat tile, whose lossy records it never accepts.
std::optional<std::uint64_t> LossyClearanceLimit(const void* tile, std::uint32_t rows, std::uint32_t cols,
                                                 std::uint32_t channels);

}  // namespace Velmora::Pontix::WaveletCompressorCore
