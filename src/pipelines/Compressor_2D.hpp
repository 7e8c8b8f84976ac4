#pragma once
// The image compressor: codes 8-bit planes (gray-scale, semantic byte, and the
// Y, Cb, Cr, A planes of RGBA tiles) with a wavelet transform and the
// embedded SPIHT coder, then bisects over the stream length for a short
// prefix whose decoded plane meets a mean relative error target. The image
// tile drivers write the record header; these operations fill the bytes
// behind it (the first headerSize bytes of `stream` are never touched).
//
// Status of every operation: 0 success; 1 when memory cannot be had (or a
// transform fails); 2 for arguments or stream lengths that cannot describe a
// coded plane (sides outside 1 .. 8192, a stream shorter than the coder's
// 2 bytes, RGBA lengths that do not fit together); any other coder status is
// passed on; kGaveUp when the give-up check ended a compression. No output
// is written by a decompression that fails.
//
// waveletType 0 selects Butterwort, any other value Daub97. A compressor
// made without buffers allocates and releases its own in every call; one
// made on a PlaneBuffers works in those.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "base/Allocation.hpp"
#include "base/TestHooks.hpp"
#include "coding/SPIHTPrefixDecoder.hpp"

// Work buffers of the image compressor that its caller keeps between calls
// (one thread at a time), grown to the largest tile seen. Their contents
// carry nothing from one call into the next: every call writes what it reads.
struct PlaneBuffers {
    template <class T>
    using Kept = Velmora::Pontix::WaveletCompressorCore::KeptBuffer<T>;

    Kept<double> grid;           // the padded grid
    Kept<std::uint8_t> plane;    // an RGBA channel being coded or decoded
    Kept<std::uint8_t> line;     // one row of a trial plane
    Kept<std::uint8_t> streams;  // RGBA: the channel streams
    Kept<std::uint8_t> pixels;   // RGBA: the converted copy being coded, or the pixels decoded
    // The searched plane's stream with its recorded events, and the coder's
    // lists, whose memory serves the next search.
    Velmora::Pontix::WaveletCompressorCore::SPIHTPrefixDecoder prefixes;

    void Release();
    std::size_t bytes() const;
};

class Compressor_2D {
public:
    Compressor_2D() = default;
    explicit Compressor_2D(PlaneBuffers& kept) : kept_(&kept) {}

    // Status of a compression that the give-up check ended.
    static constexpr std::int32_t kGaveUp = 7;
    // Asked during a compression with the least length (header included)
    // the record being coded can still reach: before the plane is
    // transformed, before each trial of the search and after each RGBA
    // channel. True ends the compression with
    // kGaveUp, for a caller that keeps another record of the tile when the
    // lossy one would be at least that long.
    using GiveUpCheck = std::function<bool(std::size_t leastRecordBytes)>;
    void GiveUpWhen(GiveUpCheck check) { giveUp_ = std::move(check); }

    // Codes a width x height plane into stream + headerSize; actual_size
    // receives the record length (header included), scales the level count.
    // actual_size is 0 when the call fails before the plane is coded, and the
    // coded stream length once it has been.
    std::int32_t CompressGrayScale(const std::uint8_t* grayScale, std::uint8_t* stream, std::int32_t headerSize,
                                   std::uint32_t grayScale_width, std::uint32_t grayScale_height,
                                   std::int32_t waveletType, double RelError, std::uint32_t* actual_size,
                                   std::int32_t& scales, bool useShift) const;
    // Decodes the record of stream_size bytes (header included) into the
    // plane. `scales` is ignored: the levels follow from the plane size.
    std::int32_t DecompressGrayScale(const std::uint8_t* stream, std::uint8_t* grayScale, std::uint32_t headerSize,
                                     std::uint32_t grayScale_width, std::uint32_t grayScale_height,
                                     std::int32_t waveletType, std::uint32_t stream_size, std::int32_t scales,
                                     bool useShift) const;
    // Semantic byte planes take the gray-scale algorithm.
    std::int32_t CompressSemanticByte(const std::uint8_t* Semantic, std::uint8_t* stream, std::int32_t headerSize,
                                      std::uint32_t semantic_width, std::uint32_t semantic_height,
                                      std::int32_t waveletType, double RelError, std::uint32_t* actual_size,
                                      std::int32_t& scales, bool useShift) const;
    std::int32_t DecompressSemanticByte(const std::uint8_t* stream, std::uint8_t* Semantic, std::uint32_t headerSize,
                                        std::uint32_t semantic_width, std::uint32_t semantic_height,
                                        std::int32_t waveletType, std::uint32_t stream_size, std::int32_t scales,
                                        bool useShift) const;

    // Codes an RGBA tile. The pixels are converted to Y, Cb, Cr, A in place
    // (the caller's buffer holds those afterwards; it is converted only once
    // the work buffers are held). Y is searched; Cb, Cr and A are coded with
    // budgets of their ratio times the kept Y length (at least the search's
    // final lower bound, at most the grid's node count), and Cb and Cr are
    // then cut to the shortest prefix whose plane meets RelError too: colour
    // detail the eye needs no more of than the luma's costs no more bytes.
    // Behind the header: the merged Y, Cb, Cr streams, then the A stream.
    std::int32_t CompressRGBA(std::uint8_t* rgba, std::uint8_t* stream, std::int32_t headerSize,
                              std::uint32_t rgba_width, std::uint32_t rgba_height, std::int32_t waveletType,
                              double RelError, std::uint32_t& actual_size, double cb_ratio, double cr_ratio,
                              double a_ratio, std::int32_t& lum_actual, std::int32_t& cb_actual,
                              std::int32_t& cr_actual, std::int32_t& a_actual, std::int32_t& scales,
                              bool useShift) const;
    // Decodes an RGBA record of packedBuffer_size bytes (header included).
    // The merged area (packedBuffer_size - headerSize - a_size bytes) may be
    // a cut prefix of the three streams but not longer than they are; every
    // length must be at least 1 and the three together at most 4 x the grid's
    // node count. A colour channel that delivers fewer than 2 bytes decodes
    // as a zero grid; the A stream needs 2 bytes.
    std::int32_t DecompressRGBA(const std::uint8_t* packedBuffer, std::uint8_t* rgba, std::uint32_t headerSize,
                                std::uint32_t rgba_width, std::uint32_t rgba_height, std::int32_t waveletType,
                                std::uint32_t packedBuffer_size, std::int32_t scales, std::int32_t lum_size,
                                std::int32_t cb_size, std::int32_t cr_size, std::int32_t a_size, bool useShift) const;

    // Whether the record of the last successful CompressGrayScale or
    // CompressSemanticByte meets its RelError: its stream's decoded plane
    // does (known from a trial of the kept length, or measured once when the
    // kept length is the whole stream, which no trial decodes).
    bool LastPlaneMetTarget() const { return lastPlaneMetTarget_; }

    // Longest record a compression of a width x height tile can write
    // (header included), for a header of headerSize bytes; `channels` is 1
    // for planes and 4 for RGBA tiles (with ratios up to 1). 0 for sides
    // outside 1 .. 8192.
    static std::size_t RecordBound(std::uint32_t width, std::uint32_t height, std::int32_t headerSize,
                                   std::uint32_t channels);

private:
    friend struct ::Compressor2DInspector;  // a test hook (base/TestHooks.hpp)

    // The padded grid of a plane: each side rounded up to a multiple of
    // 2^scales, scales = the smaller count of trailing zero bits of the two
    // sides, at least 5. Both sizes must be at least 1.
    static void AlignSize(std::uint32_t InitNumTileRow, std::uint32_t InitNumTileColumn, std::uint32_t& AlignNumTileRow,
                          std::uint32_t& AlignNumTileColumn, std::int32_t& scales);
    // Budget of a colour or alpha stream: lum_length x ratio truncated, at
    // least `floor`, at most `limit`; `floor` for a ratio that gives no
    // number.
    static std::int32_t ChannelBudget(std::int32_t lum_length, double ratio, std::int32_t floor, std::int32_t limit);

    std::int32_t CompressPlane(const std::uint8_t* plane, std::uint8_t* stream, std::int32_t headerSize,
                               std::uint32_t width, std::uint32_t height, std::int32_t waveletType, double RelError,
                               std::uint32_t* actual_size, std::int32_t& scales, bool useShift) const;
    std::int32_t DecompressPlane(const std::uint8_t* stream, std::uint8_t* plane, std::uint32_t headerSize,
                                 std::uint32_t width, std::uint32_t height, std::int32_t waveletType,
                                 std::uint32_t stream_size, bool useShift) const;

    // The kept buffers, or `own` for a compressor made without them.
    PlaneBuffers& WorkBuffers(PlaneBuffers& own) const { return kept_ != nullptr ? *kept_ : own; }

    bool GivesUp(std::size_t leastRecordBytes) const { return giveUp_ && giveUp_(leastRecordBytes); }

    PlaneBuffers* kept_ = nullptr;
    GiveUpCheck giveUp_;
    mutable bool lastPlaneMetTarget_ = true;
};

// Copies a rows x cols plane into the top-left of an align_rows x align_cols
// grid of doubles, repeating each row's last value to the right and the last
// (padded) row downwards.
void ExtendImage(const std::uint8_t* src, double* dst, std::uint32_t rows, std::uint32_t cols, std::uint32_t align_rows,
                 std::uint32_t align_cols);
// Rounds the top-left rows x cols values of an align_rows x align_cols grid
// (halves away from zero) and stores their low 8 bits as the plane.
void ExtractImage(const double* src, std::uint8_t* dst, std::uint32_t align_rows, std::uint32_t align_cols,
                  std::uint32_t rows, std::uint32_t cols);
// Mean of |trial - reference| / reference over the n pixels whose reference
// is not 0, summed in pixel order; 1.0 when no pixel counts.
double PlaneError(const std::uint8_t* reference, const std::uint8_t* trial, std::size_t n);
// PlaneError(reference, the plane ExtractImage gives from the grid, rows x
// cols) to the last bit, without storing that plane: `line` holds one row
// of it (cols bytes).
double GridPlaneError(const double* grid, std::uint32_t align_cols, const std::uint8_t* reference, std::uint32_t rows,
                      std::uint32_t cols, std::uint8_t* line);
