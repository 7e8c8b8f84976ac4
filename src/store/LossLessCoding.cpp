/*
 * Codes float tiles, byte tiles and index lists without loss and decodes them with strict checks.
 * Each payload starts with a method byte that the decoder dispatches on. Tiles are usually turned
 * into prediction residuals, split into byte planes and compressed with zstd, while byte tiles
 * also try JPEG-LS; the encoders for whole payloads fall back to stored bytes when nothing is
 * shorter. The decoders repeat the encoder's predictions in the same scan order, so the prediction
 * helpers are shared and a change to them changes the format.
 */
#include "store/LossLessCoding.hpp"

#include <charls/charls.h>
#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

// Level 3 is zstd's default; higher levels gain little on prediction
// residuals and cost encode speed.
constexpr int kZstdLevel = 3;
// Layout of the transform byte of a BytePlanes payload: the predictor in the low two bits, the
// green flag above them. DecodeBytePlanes refuses other bits.
constexpr std::uint8_t kSubtractGreenFlag = 0x04;
constexpr std::uint8_t kPredictorMask = 0x03;

// ---------------------------------------------------------------- zstd

struct CCtxDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};
struct DCtxDeleter {
    void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One context per thread, reused across tiles: creating a context costs more
// than compressing a small tile. Output depends only on level and input.
ZSTD_CCtx* CompressionContext() {
    // Freed when the thread ends. A failed creation is not retried on that thread, so later calls
    // throw as well.
    thread_local std::unique_ptr<ZSTD_CCtx, CCtxDeleter> ctx(ZSTD_createCCtx());
    if (!ctx) throw std::bad_alloc();
    return ctx.get();
}
ZSTD_DCtx* DecompressionContext() {
    thread_local std::unique_ptr<ZSTD_DCtx, DCtxDeleter> ctx(ZSTD_createDCtx());
    // May be null, unlike the compression context; ReadZstdFrame turns that into a failed read.
    return ctx.get();
}

// Appends one zstd frame of `n` bytes to `out`.
void AppendZstdFrame(const std::uint8_t* data, std::size_t n, std::vector<std::uint8_t>& out) {
    const std::size_t start = out.size();
    // Grows by zstd's worst case so that the frame cannot run out of room; the surplus is cut off
    // once the real length is known.
    out.resize(start + ZSTD_compressBound(n));
    const std::size_t z = ZSTD_compressCCtx(CompressionContext(), out.data() + start, out.size() - start, data, n,
                                            kZstdLevel);
    if (ZSTD_isError(z)) throw std::bad_alloc();  // only a failed allocation inside zstd gets here
    out.resize(start + z);
}

// Decodes the zstd frame at the start of `src` (at most `size` bytes) into
// exactly `n` bytes. Returns the frame length, or 0 when the bytes are not one
// frame stating exactly `n` bytes of content.
std::size_t ReadZstdFrame(const std::uint8_t* src, std::size_t size, std::uint8_t* dst, std::size_t n) {
    // The length is found first because further frames may follow directly, and the caller needs
    // it to step to the next one.
    const std::size_t frame = ZSTD_findFrameCompressedSize(src, size);
    if (ZSTD_isError(frame) || frame > size) return 0;
    // Checked before decoding so that a frame of the wrong size is refused early. A frame that
    // does not state its size fails too, since zstd then returns a marker value.
    if (ZSTD_getFrameContentSize(src, frame) != n) return 0;
    ZSTD_DCtx* ctx = DecompressionContext();
    if (ctx == nullptr) return 0;
    const std::size_t got = ZSTD_decompressDCtx(ctx, dst, n, src, frame);
    return !ZSTD_isError(got) && got == n ? frame : 0;
}

// Decodes a run of zstd frames filling `n` bytes each into `dst` (planes
// after one another); all of `size` must be used.
bool ReadZstdFrames(const std::uint8_t* src, std::size_t size, std::uint8_t* dst, std::size_t n,
                    std::size_t frames) {
    for (std::size_t k = 0; k < frames; ++k) {
        // Frame k fills plane k: with n = 100 the third frame lands at offset 200. Earlier planes
        // stay written if a later one fails.
        const std::size_t used = ReadZstdFrame(src, size, dst + k * n, n);
        if (used == 0) return false;
        src += used;
        size -= used;
    }
    // Left-over bytes make the whole run invalid.
    return size == 0;
}

std::vector<std::uint8_t> StoredPayload(const std::uint8_t* data, std::size_t n) {
    std::vector<std::uint8_t> out(1 + n);
    out[0] = static_cast<std::uint8_t>(PayloadMethod::Stored);
    // The guard keeps a possibly null pointer of an empty input away from memcpy.
    if (n != 0) std::memcpy(out.data() + 1, data, n);
    return out;
}

// Method byte and one zstd frame, or stored when that is not shorter.
std::vector<std::uint8_t> EncodeBytes(const std::uint8_t* data, std::size_t n) {
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(PayloadMethod::Zstd)};
    AppendZstdFrame(data, n, out);
    // Compares with the stored size, one method byte plus the data; a tie goes to stored, which
    // needs no decompression.
    return out.size() < 1 + n ? out : StoredPayload(data, n);
}

bool DecodeStoredOrZstd(const std::uint8_t* payload, std::size_t size, std::uint8_t* out, std::size_t n) {
    if (size < 1) return false;
    switch (static_cast<PayloadMethod>(payload[0])) {
        case PayloadMethod::Stored:
            // Stored data must have exactly the expected length; neither padding nor a short copy
            // is accepted.
            if (size - 1 != n) return false;
            if (n != 0) std::memcpy(out, payload + 1, n);
            return true;
        case PayloadMethod::Zstd:
            return ReadZstdFrames(payload + 1, size - 1, out, n, 1);
        default:
            return false;
    }
}

// ---------------------------------------------------------------- floats

std::uint32_t ZigZag(std::uint32_t d) { return (d << 1) ^ (0u - (d >> 31)); }
// Bit 0 holds the sign and selects an all-ones mask: 3 becomes 1 ^ 0xFFFFFFFF, which is -2, and
// ZigZag maps -2 back to 3.
std::uint32_t UnZigZag(std::uint32_t z) { return (z >> 1) ^ (0u - (z & 1u)); }

// Prediction of node (r, c) from already known bit patterns; the same
// expression serves encoder and decoder. Wrap-around arithmetic keeps every
// step reversible.
inline std::uint32_t PredictFloat(const std::uint32_t* u, std::size_t i, std::uint32_t r, std::uint32_t c,
                                  std::size_t cols, FloatPredictor p) {
    // The first column has no left neighbour and uses the node above; the very first node is
    // predicted as 0, so its full pattern is coded.
    if (c == 0) return r == 0 ? 0u : u[i - cols];
    if (r == 0 || p == FloatPredictor::Left) return u[i - 1];
    // Continues the local slope: left 10, above 12 and upper-left 9 predict 13.
    return u[i - 1] + u[i - cols] - u[i - cols - 1];
}

// Zigzagged residuals of the whole tile under predictor `p`.
void FloatResiduals(const std::uint32_t* u, std::uint32_t rows, std::uint32_t cols, FloatPredictor p,
                    std::uint32_t* res) {
    std::size_t i = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c, ++i) res[i] = ZigZag(u[i] - PredictFloat(u, i, r, c, cols, p));
    }
}

// Rough cost of a residual set: the significant bits of every residual.
std::uint64_t ResidualBits(const std::uint32_t* res, std::size_t n) {
    // Only the comparison between two predictors matters, so plain bit widths suffice: residuals
    // 0, 1 and 5 cost 0 + 1 + 3 = 4.
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < n; ++i) bits += static_cast<std::uint64_t>(std::bit_width(res[i]));
    return bits;
}

std::vector<std::uint32_t> FloatBits(const float* tile, std::size_t n) {
    std::vector<std::uint32_t> u(n);
    // Works on bit patterns so that NaN payloads and negative zeros come back bit for bit; float
    // arithmetic could alter them.
    if (n != 0) std::memcpy(u.data(), tile, n * 4);
    return u;
}

std::vector<std::uint8_t> FloatPlanesPayload(const std::uint32_t* res, std::size_t n, FloatPredictor p) {
    std::vector<std::uint8_t> planes(n * 4);
    for (std::size_t i = 0; i < n; ++i) {
        // The most significant byte goes to plane 0: 0x00000102 puts 0, 0, 1 and 2 into the four
        // planes. Small residuals thus leave the upper planes mostly zero, which zstd packs well.
        for (std::size_t k = 0; k < 4; ++k) planes[k * n + i] = static_cast<std::uint8_t>(res[i] >> (24 - 8 * k));
    }
    // Two header bytes, method and predictor, then one frame per plane; DecodeFloatPlanes expects
    // exactly this order.
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(PayloadMethod::FloatPlanes), static_cast<std::uint8_t>(p)};
    for (std::size_t k = 0; k < 4; ++k) AppendZstdFrame(planes.data() + k * n, n, out);
    return out;
}

bool DecodeFloatPlanes(const std::uint8_t* payload, std::size_t size, float* out, std::uint32_t rows,
                       std::uint32_t cols) {
    // The predictor byte is checked before the cast, so an unknown value is refused instead of
    // being decoded with the wrong rule.
    if (size < 2 || payload[1] > static_cast<std::uint8_t>(FloatPredictor::Gradient)) return false;
    const auto p = static_cast<FloatPredictor>(payload[1]);
    const std::size_t n = std::size_t{rows} * cols;
    std::vector<std::uint8_t> planes(n * 4);
    if (!ReadZstdFrames(payload + 2, size - 2, planes.data(), n, 4)) return false;
    std::vector<std::uint32_t> u(n);
    std::size_t i = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c, ++i) {
            // Gathers the four plane bytes back into one residual, with the same byte order as
            // FloatPlanesPayload.
            const std::uint32_t z = std::uint32_t{planes[i]} << 24 | std::uint32_t{planes[n + i]} << 16 |
                                    std::uint32_t{planes[2 * n + i]} << 8 | planes[3 * n + i];
            // The prediction reads nodes restored earlier in this loop, so rows and columns must
            // be walked in the encoder's order.
            u[i] = PredictFloat(u.data(), i, r, c, cols, p) + UnZigZag(z);
        }
    }
    if (n != 0) std::memcpy(out, u.data(), n * 4);
    return true;
}

// ---------------------------------------------------------------- bytes

inline std::uint8_t MedianEdge(int a, int b, int c) {
    // With neighbours 10 and 20, an upper-left of 25 gives 10, one of 5 gives 20 and one of 12
    // gives 18. The last case lies between the two neighbours, so the result always fits a byte.
    const int lo = std::min(a, b);
    const int hi = std::max(a, b);
    if (c >= hi) return static_cast<std::uint8_t>(lo);
    if (c <= lo) return static_cast<std::uint8_t>(hi);
    return static_cast<std::uint8_t>(a + b - c);
}

// Prediction of plane byte (r, c) from known bytes of the same plane.
inline std::uint8_t PredictByte(const std::uint8_t* v, std::size_t i, std::uint32_t r, std::uint32_t c,
                                std::size_t cols, BytePredictor p) {
    // With no prediction the residuals are the plane bytes themselves.
    if (p == BytePredictor::None) return 0;
    if (c == 0) return r == 0 ? 0 : v[i - cols];
    if (r == 0 || p == BytePredictor::Left) return v[i - 1];
    return MedianEdge(v[i - 1], v[i - cols], v[i - cols - 1]);
}

// Splits interleaved pixels into planes, red and blue minus green when asked.
void SplitPlanes(const std::uint8_t* tile, std::size_t n, std::uint32_t channels, bool subtractGreen,
                 std::uint8_t* planes) {
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t* px = tile + i * channels;
        for (std::uint32_t k = 0; k < channels; ++k) planes[k * n + i] = px[k];
        if (subtractGreen) {
            // Reads the pixel, not the planes, so both differences use the original green. They
            // wrap modulo 256: red 10 minus green 20 is stored as 246.
            planes[i] = static_cast<std::uint8_t>(px[0] - px[1]);
            planes[2 * n + i] = static_cast<std::uint8_t>(px[2] - px[1]);
        }
    }
}

void JoinPlanes(const std::uint8_t* planes, std::size_t n, std::uint32_t channels, bool subtractGreen,
                std::uint8_t* tile) {
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* px = tile + i * channels;
        for (std::uint32_t k = 0; k < channels; ++k) px[k] = planes[k * n + i];
        // Green is stored unchanged and has just been copied into the pixel, so it can be added
        // back: 246 + 20 wraps to 10.
        if (subtractGreen) {
            px[0] = static_cast<std::uint8_t>(px[0] + px[1]);
            px[2] = static_cast<std::uint8_t>(px[2] + px[1]);
        }
    }
}

void ByteResiduals(const std::uint8_t* v, std::uint32_t rows, std::uint32_t cols, BytePredictor p,
                   std::uint8_t* res) {
    std::size_t i = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c, ++i) {
            // Residuals go to a separate buffer because later predictions still need the original
            // bytes in `v`.
            res[i] = static_cast<std::uint8_t>(v[i] - PredictByte(v, i, r, c, cols, p));
        }
    }
}

// Undoes ByteResiduals in place: every prediction reads bytes already restored.
void RestoreBytes(std::uint8_t* v, std::uint32_t rows, std::uint32_t cols, BytePredictor p) {
    if (p == BytePredictor::None) return;
    std::size_t i = 0;
    for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < cols; ++c, ++i) {
            v[i] = static_cast<std::uint8_t>(v[i] + PredictByte(v, i, r, c, cols, p));
        }
    }
}

bool DecodeBytePlanes(const std::uint8_t* payload, std::size_t size, std::uint8_t* out, std::uint32_t rows,
                      std::uint32_t cols, std::uint32_t channels) {
    if (size < 2) return false;
    const std::uint8_t transform = payload[1];
    const bool subtractGreen = (transform & kSubtractGreenFlag) != 0;
    const std::uint8_t predictor = transform & kPredictorMask;
    // Refuses unknown bits and predictors, and the green flag on fewer than three channels, where
    // JoinPlanes would write past the pixel.
    if ((transform & ~(kSubtractGreenFlag | kPredictorMask)) != 0 ||
        predictor > static_cast<std::uint8_t>(BytePredictor::Median) || (subtractGreen && channels < 3)) {
        return false;
    }
    const std::size_t n = std::size_t{rows} * cols;
    std::vector<std::uint8_t> scratch;
    // One channel has nothing to interleave and is decoded straight into `out`, which may
    // therefore hold partial data after a failure. More channels need a scratch buffer for the
    // planes.
    std::uint8_t* planes = out;
    if (channels != 1) {
        scratch.resize(n * channels);
        planes = scratch.data();
    }
    if (!ReadZstdFrames(payload + 2, size - 2, planes, n, channels)) return false;
    // Each plane was predicted on its own, so each is restored on its own, before JoinPlanes adds
    // green back.
    for (std::uint32_t k = 0; k < channels; ++k) {
        RestoreBytes(planes + k * n, rows, cols, static_cast<BytePredictor>(predictor));
    }
    if (channels != 1) JoinPlanes(planes, n, channels, subtractGreen, out);
    return true;
}

// ---------------------------------------------------------------- JPEG-LS

struct EncoderDeleter {
    void operator()(charls_jpegls_encoder* e) const { charls_jpegls_encoder_destroy(e); }
};
struct DecoderDeleter {
    void operator()(charls_jpegls_decoder* d) const { charls_jpegls_decoder_destroy(d); }
};

constexpr std::uint32_t kMaxJpegLsChannels = 4;

// Planes as JPEG-LS codes them: one scan per component (no interleave).
bool DecodeJpegLs(const std::uint8_t* payload, std::size_t size, std::uint8_t* out, std::uint32_t rows,
                  std::uint32_t cols, std::uint32_t channels) {
    // A method byte and at least one byte of stream are needed; the channel limit is the one
    // EncodeJpegLs keeps.
    if (size < 2 || channels > kMaxJpegLsChannels) return false;
    const std::unique_ptr<charls_jpegls_decoder, DecoderDeleter> dec(charls_jpegls_decoder_create());
    if (!dec) return false;
    charls_frame_info info{};
    charls_interleave_mode mode{};
    charls_color_transformation transform{};
    // The order matters: the source must be set before the header is read, and the header read
    // before its fields are queried. The first failure ends the chain.
    if (charls_jpegls_decoder_set_source_buffer(dec.get(), payload + 1, size - 1) != charls::jpegls_errc::success ||
        charls_jpegls_decoder_read_header(dec.get()) != charls::jpegls_errc::success ||
        charls_jpegls_decoder_get_frame_info(dec.get(), &info) != charls::jpegls_errc::success ||
        charls_jpegls_decoder_get_interleave_mode(dec.get(), &mode) != charls::jpegls_errc::success ||
        charls_jpegls_decoder_get_color_transformation(dec.get(), &transform) != charls::jpegls_errc::success) {
        return false;
    }
    // The stream states its own geometry, so it is held against the caller's tile before anything
    // is decoded; otherwise the output could have another size or layout.
    if (info.width != cols || info.height != rows || info.bits_per_sample != 8 ||
        info.component_count != static_cast<std::int32_t>(channels) || mode != charls::interleave_mode::none ||
        transform != charls::color_transformation::none) {
        return false;
    }
    for (std::uint32_t k = 0; k < channels; ++k) {
        // Starts at -1 so that only a value really reported as 0, meaning exact coding, passes.
        // Every component is checked because each has its own scan.
        std::int32_t nearLossless = -1;
        if (charls_jpegls_decoder_get_near_lossless(dec.get(), static_cast<std::int32_t>(k), &nearLossless) !=
                charls::jpegls_errc::success ||
            nearLossless != 0) {
            return false;
        }
    }
    const std::size_t n = std::size_t{rows} * cols;
    std::size_t needed = 0;
    // The decoder's own idea of the output size must equal the buffer that is passed to it below.
    if (charls_jpegls_decoder_get_destination_size(dec.get(), 0, &needed) != charls::jpegls_errc::success ||
        needed != n * channels) {
        return false;
    }
    std::vector<std::uint8_t> scratch;
    std::uint8_t* planes = out;
    if (channels != 1) {
        scratch.resize(n * channels);
        planes = scratch.data();
    }
    if (charls_jpegls_decoder_decode_to_buffer(dec.get(), planes, n * channels, 0) != charls::jpegls_errc::success) {
        return false;
    }
    // This payload has no transform byte: three or more channels imply green subtraction, and
    // EncodeJpegLs must follow the same rule.
    if (channels != 1) JoinPlanes(planes, n, channels, channels >= 3, out);
    return true;
}

}  // namespace

namespace lossless {

std::vector<std::uint8_t> EncodeFloatPlanes(const float* tile, std::uint32_t rows, std::uint32_t cols,
                                            FloatPredictor predictor) {
    const std::size_t n = std::size_t{rows} * cols;
    const std::vector<std::uint32_t> u = FloatBits(tile, n);
    std::vector<std::uint32_t> res(n);
    FloatResiduals(u.data(), rows, cols, predictor, res.data());
    // Uses the predictor given and does not fall back to stored bytes; EncodeFloatPayload makes
    // those choices.
    return FloatPlanesPayload(res.data(), n, predictor);
}

std::vector<std::uint8_t> EncodeBytePlanes(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                           std::uint32_t channels, BytePredictor predictor, bool subtractGreen) {
    // Dropped for fewer than three channels, so the flag written below stays one that
    // DecodeBytePlanes accepts.
    subtractGreen = subtractGreen && channels >= 3;
    const std::size_t n = std::size_t{rows} * cols;
    std::vector<std::uint8_t> planes(n * channels);
    SplitPlanes(tile, n, channels, subtractGreen, planes.data());
    std::vector<std::uint8_t> res(n);
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(PayloadMethod::BytePlanes),
                                  static_cast<std::uint8_t>(static_cast<std::uint8_t>(predictor) |
                                                            (subtractGreen ? kSubtractGreenFlag : 0))};
    for (std::uint32_t k = 0; k < channels; ++k) {
        // `res` is reused for each plane, as its content is already compressed into `out` before
        // the next round.
        ByteResiduals(planes.data() + k * n, rows, cols, predictor, res.data());
        AppendZstdFrame(res.data(), n, out);
    }
    return out;
}

std::vector<std::uint8_t> EncodeJpegLs(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                       std::uint32_t channels) {
    // An empty result means that JPEG-LS could not code the tile, and the caller goes on with its
    // other candidates. Failing to create the encoder throws instead.
    if (channels == 0 || channels > kMaxJpegLsChannels) return {};
    const std::size_t n = std::size_t{rows} * cols;
    std::vector<std::uint8_t> planes(n * channels);
    SplitPlanes(tile, n, channels, channels >= 3, planes.data());
    const std::unique_ptr<charls_jpegls_encoder, EncoderDeleter> enc(charls_jpegls_encoder_create());
    if (!enc) throw std::bad_alloc();
    const charls_frame_info info{cols, rows, 8, static_cast<std::int32_t>(channels)};
    std::size_t bound = 0;
    if (charls_jpegls_encoder_set_frame_info(enc.get(), &info) != charls::jpegls_errc::success ||
        charls_jpegls_encoder_set_interleave_mode(enc.get(), charls::interleave_mode::none) !=
            charls::jpegls_errc::success ||
        charls_jpegls_encoder_get_estimated_destination_size(enc.get(), &bound) != charls::jpegls_errc::success) {
        return {};
    }
    // One byte more than the library's estimate, for the method byte in front of the stream.
    std::vector<std::uint8_t> out(1 + bound);
    out[0] = static_cast<std::uint8_t>(PayloadMethod::JpegLs);
    std::size_t written = 0;
    if (charls_jpegls_encoder_set_destination_buffer(enc.get(), out.data() + 1, bound) !=
            charls::jpegls_errc::success ||
        charls_jpegls_encoder_encode_from_buffer(enc.get(), planes.data(), planes.size(), 0) !=
            charls::jpegls_errc::success ||
        charls_jpegls_encoder_get_bytes_written(enc.get(), &written) != charls::jpegls_errc::success) {
        return {};
    }
    // Cuts the buffer to the bytes really written, as the estimate is an upper size and the
    // payload length is compared with others.
    out.resize(1 + written);
    return out;
}

}  // namespace lossless

std::vector<std::uint8_t> EncodeFloatPayload(const float* tile, std::uint32_t rows, std::uint32_t cols) {
    const std::size_t n = std::size_t{rows} * cols;
    const std::vector<std::uint32_t> u = FloatBits(tile, n);
    // Pick the predictor whose residuals need fewer significant bits.
    std::vector<std::uint32_t> left(n);
    std::vector<std::uint32_t> gradient(n);
    FloatResiduals(u.data(), rows, cols, FloatPredictor::Left, left.data());
    FloatResiduals(u.data(), rows, cols, FloatPredictor::Gradient, gradient.data());
    // A tie goes to Left.
    const bool useGradient = ResidualBits(gradient.data(), n) < ResidualBits(left.data(), n);
    std::vector<std::uint8_t> out = useGradient ? FloatPlanesPayload(gradient.data(), n, FloatPredictor::Gradient)
                                                : FloatPlanesPayload(left.data(), n, FloatPredictor::Left);
    // Stored is the fallback when the planes do not pay off: a 2 x 2 tile has 16 raw bytes, so its
    // payload never exceeds 17.
    return out.size() < 1 + 4 * n ? out : StoredPayload(reinterpret_cast<const std::uint8_t*>(u.data()), 4 * n);
}

bool DecodeFloatPayload(const std::uint8_t* payload, std::size_t size, float* out, std::uint32_t rows,
                        std::uint32_t cols) {
    // The decoders allocate scratch buffers; running out of memory is reported as false, just like
    // a malformed payload.
    try {
        if (size >= 1 && payload[0] == static_cast<std::uint8_t>(PayloadMethod::FloatPlanes)) {
            return DecodeFloatPlanes(payload, size, out, rows, cols);
        }
        // Any method other than Stored and Zstd is refused in there, including the ones meant for
        // byte tiles.
        return DecodeStoredOrZstd(payload, size, reinterpret_cast<std::uint8_t*>(out), std::size_t{rows} * cols * 4);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::vector<std::uint8_t> EncodeBytePayload(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                            std::uint32_t channels) {
    const std::size_t raw = std::size_t{rows} * cols * channels;
    // Candidates are tried in a fixed order and replace the best only when strictly shorter, so
    // ties resolve the same way each time.
    std::vector<std::uint8_t> best = lossless::EncodeBytePlanes(tile, rows, cols, channels, BytePredictor::Median,
                                                                channels >= 3);
    std::vector<std::uint8_t> jls = lossless::EncodeJpegLs(tile, rows, cols, channels);
    // The empty check matters: a failed JPEG-LS result has size 0 and would otherwise win.
    if (!jls.empty() && jls.size() < best.size()) best.swap(jls);
    // Raw planes without prediction can win on tiles with few distinct values or repeating
    // patterns, where residuals would hide the repeats from zstd.
    std::vector<std::uint8_t> plain = lossless::EncodeBytePlanes(tile, rows, cols, channels, BytePredictor::None, false);
    if (plain.size() < best.size()) best.swap(plain);
    return best.size() < 1 + raw ? best : StoredPayload(tile, raw);
}

bool DecodeBytePayload(const std::uint8_t* payload, std::size_t size, std::uint8_t* out, std::uint32_t rows,
                       std::uint32_t cols, std::uint32_t channels) {
    // Without channels there are no planes to decode, so this is an error and not an empty tile.
    if (channels == 0) return false;
    try {
        if (size >= 1 && payload[0] == static_cast<std::uint8_t>(PayloadMethod::BytePlanes)) {
            return DecodeBytePlanes(payload, size, out, rows, cols, channels);
        }
        if (size >= 1 && payload[0] == static_cast<std::uint8_t>(PayloadMethod::JpegLs)) {
            return DecodeJpegLs(payload, size, out, rows, cols, channels);
        }
        return DecodeStoredOrZstd(payload, size, out, std::size_t{rows} * cols * channels);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

std::vector<std::uint8_t> EncodeIndexBlock(const std::uint32_t* deltas, std::uint32_t count) {
    std::vector<std::uint8_t> varints;
    // Only a starting capacity; a value may take up to five bytes and the vector then grows.
    varints.reserve(std::size_t{count} * 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t v = deltas[i];
        while (v >= 0x80) {
            // Seven bits per byte, lowest first, with the top bit meaning that more follow: 300
            // becomes 0xAC 0x02.
            varints.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        varints.push_back(static_cast<std::uint8_t>(v));
    }
    return EncodeBytes(varints.data(), varints.size());
}

namespace {

// Reads `count` LEB128 varints that must use all of `size` bytes. Each is at
// most five bytes, fits 32 bits and has no redundant trailing zero group, so
// every list has exactly one coding.
bool ReadVarints(const std::uint8_t* p, std::size_t size, std::uint32_t* deltas, std::uint32_t count) {
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t v = 0;
        for (int shift = 0;; shift += 7) {
            // Stops at the end of the data and after the fifth byte, whose shift is 28.
            if (pos >= size || shift > 28) return false;
            const std::uint8_t b = p[pos++];
            // The fifth byte has room for four bits (28 + 4 = 32); this also refuses a
            // continuation bit there.
            if (shift == 28 && (b & 0xF0) != 0) return false;
            // A zero byte after the first adds nothing, so 0x80 0x00 is refused as a second
            // spelling of 0.
            if (shift != 0 && b == 0) return false;
            v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) break;
        }
        deltas[i] = v;
    }
    // Bytes left after the last value make the list invalid.
    return pos == size;
}

}  // namespace

bool DecodeIndexBlock(const std::uint8_t* block, std::size_t size, std::uint32_t* deltas, std::uint32_t count) {
    if (size < 1) return false;
    const auto method = static_cast<PayloadMethod>(block[0]);
    if (method == PayloadMethod::Stored) return ReadVarints(block + 1, size - 1, deltas, count);
    if (method != PayloadMethod::Zstd) return false;
    const std::size_t frame = ZSTD_findFrameCompressedSize(block + 1, size - 1);
    // The block must be exactly one frame, with nothing behind it.
    if (ZSTD_isError(frame) || frame != size - 1) return false;
    // The frame states its size itself, so it is bounded before memory is reserved: for 100
    // deltas, 100 to 500 bytes are accepted.
    const unsigned long long content = ZSTD_getFrameContentSize(block + 1, frame);
    // Every delta takes one to five bytes.
    if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR || content < count ||
        content > std::uint64_t{count} * 5) {
        return false;
    }
    try {
        std::vector<std::uint8_t> varints(static_cast<std::size_t>(content));
        if (ReadZstdFrame(block + 1, frame, varints.data(), varints.size()) == 0) return false;
        return ReadVarints(varints.data(), varints.size(), deltas, count);
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
