#include "peers/PeerCodecs.hpp"

#include <Lerc_c_api.h>
#include <charls/charls.h>
#include <jpeglib.h>
#include <openjpeg.h>
#include <png.h>
#include <webp/decode.h>
#include <webp/encode.h>
#include <zfp.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "transforms/ImageRGBA.hpp"

namespace wavetile::bench {

namespace {

// Several library interfaces take signed int dimensions, while Tile keeps them unsigned; these two
// keep the casts in one place.
int Cols(const Tile& t) { return static_cast<int>(t.cols); }
int Rows(const Tile& t) { return static_cast<int>(t.rows); }

Bytes Deflate(const std::uint8_t* data, std::size_t n) {
    // compressBound gives the worst case for n input bytes, so incompressible data still fits.
    // compress2 then overwrites len with the size really used, and the buffer is cut down to it.
    uLongf len = compressBound(static_cast<uLong>(n));
    Bytes out(len);
    if (compress2(out.data(), &len, data, static_cast<uLong>(n), Z_DEFAULT_COMPRESSION) != Z_OK) return {};
    out.resize(len);
    return out;
}

// Succeeds only if the stream expands to exactly outBytes. Longer data makes uncompress fail for
// lack of room, and shorter data returns Z_OK with a smaller len, which the second test catches.
bool Inflate(const std::uint8_t* data, std::size_t n, std::uint8_t* out, std::size_t outBytes) {
    uLongf len = static_cast<uLongf>(outBytes);
    return uncompress(out, &len, data, static_cast<uLong>(n)) == Z_OK && len == outBytes;
}

// Y of every RGB pixel of `rgb` (3 or 4 bytes a pixel) by the codec's own conversion.
void YPlane(const std::uint8_t* rgb, std::size_t pixels, std::size_t stride, std::uint8_t* y) {
    // The conversion works in place on a 4-byte pixel, so each colour is copied to this scratch
    // pixel first. That leaves the source untouched and lets 3-byte pixels go through the same
    // call; Y is read back from the first byte.
    std::uint8_t px[4] = {0, 0, 0, 0};
    const ImageRGBA convert;
    for (std::size_t i = 0; i < pixels; ++i) {
        std::memcpy(px, rgb + i * stride, 3);
        convert.ConvertRGBToYCbCr(px, 4);
        y[i] = px[0];
    }
}

}  // namespace

// ------------------------------------------------------------------ zstd

Bytes ZstdEncode(const Tile& t, int level) {
    Bytes out(ZSTD_compressBound(t.raw.size()));
    const std::size_t n = ZSTD_compress(out.data(), out.size(), t.raw.data(), t.raw.size(), level);
    // zstd reports errors through the same size_t as the length, so this must be tested before n
    // is used as a size.
    if (ZSTD_isError(n)) return {};
    out.resize(n);
    return out;
}
bool ZstdDecode(const Bytes& in, const Tile&, Bytes& out) {
    // One comparison covers both kinds of failure: error codes are huge size_t values that cannot
    // match the tile size, and a frame that holds fewer bytes than the tile does not match either.
    return ZSTD_decompress(out.data(), out.size(), in.data(), in.size()) == out.size();
}

// ------------------------------------------------------------------ deflate + predictor

// Float tiles: the bytes of every value in big-endian order gathered into
// planes, then byte-wise differences along the row. Byte tiles: each sample
// minus the same sample of the pixel to its left.
Bytes DeflateEncode(const Tile& t) {
    // A float row is cols values of 4 bytes, a byte row cols pixels of `channels` samples. Each
    // row is predicted on its own, so no difference reaches across a row boundary.
    const std::size_t rowBytes = std::size_t{t.cols} * (t.isFloat ? 4 : t.channels);
    Bytes pre(t.raw.size());
    for (std::uint32_t r = 0; r < t.rows; ++r) {
        const std::uint8_t* src = t.raw.data() + r * rowBytes;
        std::uint8_t* dst = pre.data() + r * rowBytes;
        if (t.isFloat) {
            for (std::uint32_t c = 0; c < t.cols; ++c) {
                // Plane k takes byte 3 - k of each value, so on a little-endian host plane 0 holds
                // the sign and upper exponent bits. Neighbouring values often agree there, which
                // gives deflate long runs of similar bytes.
                for (int k = 0; k < 4; ++k) dst[k * t.cols + c] = src[c * 4 + (3 - k)];
            }
            // Runs from the end so that dst[i - 1] is still the undifferenced byte. The floats 1.0
            // and 2.0 (3F800000, 40000000) give the planes 3F 40 80 00 00 00 00 00, and the
            // differences 3F 01 40 80 00 00 00 00.
            for (std::size_t i = rowBytes - 1; i > 0; --i) dst[i] = static_cast<std::uint8_t>(dst[i] - dst[i - 1]);
        } else {
            for (std::size_t i = 0; i < rowBytes; ++i) {
                // The first pixel has no left neighbour and is stored as is. Differences wrap
                // modulo 256: the gray row 10, 12, 11 becomes 10, 2, 255.
                dst[i] = static_cast<std::uint8_t>(i < t.channels ? src[i] : src[i] - src[i - t.channels]);
            }
        }
    }
    return Deflate(pre.data(), pre.size());
}
// Reverses DeflateEncode. Byte tiles are inflated straight into `out` and summed in place; float
// tiles need a second buffer, because putting the planes back into values moves bytes all over the
// row.
bool DeflateDecode(const Bytes& in, const Tile& t, Bytes& out) {
    if (!t.isFloat) {
        if (!Inflate(in.data(), in.size(), out.data(), out.size())) return false;
        const std::size_t rowBytes = std::size_t{t.cols} * t.channels;
        for (std::uint32_t r = 0; r < t.rows; ++r) {
            std::uint8_t* row = out.data() + r * rowBytes;
            // Must run forwards, since each sample adds the neighbour already restored. The stored
            // 10, 2, 255 gives 10, then 12, then 267, which wraps to 11.
            for (std::size_t i = t.channels; i < rowBytes; ++i) {
                row[i] = static_cast<std::uint8_t>(row[i] + row[i - t.channels]);
            }
        }
        return true;
    }
    Bytes pre(out.size());
    if (!Inflate(in.data(), in.size(), pre.data(), pre.size())) return false;
    const std::size_t rowBytes = std::size_t{t.cols} * 4;
    for (std::uint32_t r = 0; r < t.rows; ++r) {
        std::uint8_t* src = pre.data() + r * rowBytes;
        // The running sum covers the whole row, across plane boundaries, just as the differences
        // did. It has to finish before the planes are gathered into values below.
        for (std::size_t i = 1; i < rowBytes; ++i) src[i] = static_cast<std::uint8_t>(src[i] + src[i - 1]);
        std::uint8_t* dst = out.data() + r * rowBytes;
        for (std::uint32_t c = 0; c < t.cols; ++c) {
            for (int k = 0; k < 4; ++k) dst[c * 4 + (3 - k)] = src[k * t.cols + c];
        }
    }
    return true;
}

// ------------------------------------------------------------------ no-data

Bytes ValidMask(const Tile& t) {
    Bytes mask(t.nodes(), 1);
    if (!t.isFloat || !t.hasNoValue) return mask;
    for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = t.floats()[i] != t.noValue;
    return mask;
}

std::vector<float> NoDataFilled(const Tile& t, const Bytes& mask) {
    std::vector<float> v(t.floats(), t.floats() + t.nodes());
    std::vector<bool> rowHasValid(t.rows, false);
    for (std::uint32_t r = 0; r < t.rows; ++r) {
        float* row = v.data() + std::size_t{r} * t.cols;
        const std::uint8_t* valid = mask.data() + std::size_t{r} * t.cols;
        std::uint32_t first = 0;
        while (first < t.cols && !valid[first]) ++first;
        if (first == t.cols) continue;
        rowHasValid[r] = true;
        for (std::uint32_t c = 0; c < first; ++c) row[c] = row[first];
        for (std::uint32_t c = first + 1; c < t.cols; ++c) {
            if (!valid[c]) row[c] = row[c - 1];
        }
    }
    // Rows without a valid node: the nearest filled row above, else below.
    std::int64_t last = -1;
    for (std::uint32_t r = 0; r < t.rows; ++r) {
        if (rowHasValid[r]) {
            last = r;
        } else if (last >= 0) {
            std::copy_n(v.data() + static_cast<std::size_t>(last) * t.cols, t.cols, v.data() + std::size_t{r} * t.cols);
        }
    }
    const auto firstValid = std::find(rowHasValid.begin(), rowHasValid.end(), true);
    if (firstValid == rowHasValid.end()) {
        std::fill(v.begin(), v.end(), 0.0f);
        return v;
    }
    const auto top = static_cast<std::size_t>(firstValid - rowHasValid.begin());
    for (std::size_t r = 0; r < top; ++r) std::copy_n(v.data() + top * t.cols, t.cols, v.data() + r * t.cols);
    return v;
}

Bytes PackedMask(const Bytes& mask) {
    Bytes out(4, 0);
    if (std::all_of(mask.begin(), mask.end(), [](std::uint8_t m) { return m != 0; })) return out;
    Bytes bits((mask.size() + 7) / 8, 0);
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i]) bits[i / 8] = static_cast<std::uint8_t>(bits[i / 8] | (1u << (i % 8)));
    }
    const Bytes packed = Deflate(bits.data(), bits.size());
    const auto len = static_cast<std::uint32_t>(packed.size());
    std::memcpy(out.data(), &len, 4);
    out.insert(out.end(), packed.begin(), packed.end());
    return out;
}

std::size_t UnpackMask(const Bytes& in, std::size_t nodes, Bytes& mask) {
    mask.assign(nodes, 1);
    std::uint32_t len = 0;
    if (in.size() < 4) return 0;
    std::memcpy(&len, in.data(), 4);
    if (len == 0) return 4;
    if (len > in.size() - 4) return 0;
    Bytes bits((nodes + 7) / 8);
    if (!Inflate(in.data() + 4, len, bits.data(), bits.size())) return 0;
    for (std::size_t i = 0; i < nodes; ++i) mask[i] = (bits[i / 8] >> (i % 8)) & 1u;
    return 4 + std::size_t{len};
}

namespace {

// Puts the tile's marker back on the nodes the mask marks as no-data.
void RestoreMarker(const Tile& t, const Bytes& mask, Bytes& out) {
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (!mask[i]) std::memcpy(&out[4 * i], &t.noValue, 4);
    }
}

}  // namespace

// ------------------------------------------------------------------ LERC

namespace {

// LERC's valid-pixel mask of a float tile, empty when every node is valid.
Bytes LercMask(const Tile& t) {
    Bytes mask = ValidMask(t);
    if (std::all_of(mask.begin(), mask.end(), [](std::uint8_t m) { return m != 0; })) mask.clear();
    return mask;
}

}  // namespace

// Works in two calls: the first only computes the size for these exact arguments, the second
// writes into a buffer of that size. Type, depth, mask and error bound must therefore stay the
// same in both.
Bytes LercEncode(const Tile& t, double maxZError) {
    // LERC's data type codes: 6 is float, 1 is unsigned byte. LercDecode has to pass the same pair
    // of type and depth.
    const unsigned type = t.isFloat ? 6 : 1;
    const int depth = t.isFloat ? 1 : static_cast<int>(t.channels);
    const Bytes mask = LercMask(t);
    const int masks = mask.empty() ? 0 : 1;
    unsigned int size = 0;
    if (lerc_computeCompressedSize(t.raw.data(), type, depth, Cols(t), Rows(t), 1, masks,
                                   mask.empty() ? nullptr : mask.data(), maxZError, &size) != 0) {
        return {};
    }
    Bytes out(size);
    unsigned int written = 0;
    if (lerc_encode(t.raw.data(), type, depth, Cols(t), Rows(t), 1, masks, mask.empty() ? nullptr : mask.data(),
                    maxZError, out.data(), size, &written) != 0) {
        return {};
    }
    out.resize(written);
    return out;
}
bool LercDecode(const Bytes& in, const Tile& t, Bytes& out) {
    const unsigned type = t.isFloat ? 6 : 1;
    const int depth = t.isFloat ? 1 : static_cast<int>(t.channels);
    // One byte per node, filled by lerc_decode with the validity of each node.
    Bytes mask(t.nodes(), 1);
    if (lerc_decode(in.data(), static_cast<unsigned>(in.size()), 1, mask.data(), depth, Cols(t), Rows(t), 1, type,
                    out.data()) != 0) {
        return false;
    }
    // LERC does not keep the values of masked nodes, so the marker is written back here. It comes
    // from the caller's tile, not from the stream, so `t` must carry the noValue used for
    // encoding.
    if (t.isFloat && t.hasNoValue) {
        float* v = reinterpret_cast<float*>(out.data());
        for (std::size_t i = 0; i < mask.size(); ++i) {
            if (!mask[i]) v[i] = t.noValue;
        }
    }
    return true;
}

// ------------------------------------------------------------------ ZFP

Bytes ZfpEncode(const Tile& t, double tolerance) {
    if (!t.isFloat) return {};
    const Bytes mask = ValidMask(t);
    std::vector<float> filled = NoDataFilled(t, mask);
    zfp_field* field = zfp_field_2d(filled.data(), zfp_type_float, t.cols, t.rows);
    zfp_stream* zfp = zfp_stream_open(nullptr);
    if (tolerance > 0) {
        zfp_stream_set_accuracy(zfp, tolerance);
    } else {
        zfp_stream_set_reversible(zfp);
    }
    Bytes out = PackedMask(mask);
    const std::size_t head = out.size();
    out.resize(head + zfp_stream_maximum_size(zfp, field));
    bitstream* bits = stream_open(out.data() + head, out.size() - head);
    zfp_stream_set_bit_stream(zfp, bits);
    zfp_stream_rewind(zfp);
    std::size_t n = 0;
    if (zfp_write_header(zfp, field, ZFP_HEADER_FULL) != 0) n = zfp_compress(zfp, field);
    out.resize(n ? head + n : 0);
    stream_close(bits);
    zfp_stream_close(zfp);
    zfp_field_free(field);
    return out;
}
bool ZfpDecode(const Bytes& in, const Tile& t, Bytes& out) {
    Bytes mask;
    const std::size_t head = UnpackMask(in, t.nodes(), mask);
    if (head == 0) return false;
    zfp_field* field = zfp_field_alloc();
    zfp_stream* zfp = zfp_stream_open(nullptr);
    bitstream* bits = stream_open(const_cast<std::uint8_t*>(in.data() + head), in.size() - head);
    zfp_stream_set_bit_stream(zfp, bits);
    zfp_stream_rewind(zfp);
    bool ok = zfp_read_header(zfp, field, ZFP_HEADER_FULL) != 0 && field->type == zfp_type_float &&
              field->nx == t.cols && field->ny == t.rows;
    if (ok) {
        zfp_field_set_pointer(field, out.data());
        ok = zfp_decompress(zfp, field) != 0;
    }
    stream_close(bits);
    zfp_stream_close(zfp);
    zfp_field_free(field);
    if (ok) RestoreMarker(t, mask, out);
    return ok;
}

// ------------------------------------------------------------------ PNG

Bytes PngEncode(const Tile& t) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng reports a fatal error by jumping back here, so the write
    // structs are released in this branch for failures in any later call.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    // libpng hands over its output in pieces, and the callback appends them to `out`. The lambda
    // captures nothing, as it must to become a C function pointer, so the vector travels as the
    // I/O pointer.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* v = static_cast<Bytes*>(png_get_io_ptr(p));
            v->insert(v->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, t.cols, t.rows, 8, t.channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (std::uint32_t r = 0; r < t.rows; ++r) {
        png_write_row(png, t.raw.data() + std::size_t{r} * t.cols * t.channels);
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

namespace {
// Read cursor over the encoded bytes, handed to libpng's read callback. `pos` never passes the end
// of `in`, which keeps the subtraction in the callback from wrapping.
struct PngSource {
    const Bytes* in;
    std::size_t pos;
};
}  // namespace

bool PngDecode(const Bytes& in, const Tile& t, Bytes& out) {
    PngSource src{&in, 0};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &src, [](png_structp p, png_bytep data, png_size_t n) {
        auto* s = static_cast<PngSource*>(png_get_io_ptr(p));
        // png_error does not return; it jumps to the setjmp branch of PngDecode, so a truncated
        // stream ends as false and the copy below is not reached.
        if (n > s->in->size() - s->pos) png_error(p, "short");
        std::memcpy(data, s->in->data() + s->pos, n);
        s->pos += n;
    });
    png_read_info(png, info);
    // The size is checked before the first row is read, because the rows are written at offsets
    // computed from the tile.
    if (png_get_image_width(png, info) != t.cols || png_get_image_height(png, info) != t.rows) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    for (std::uint32_t r = 0; r < t.rows; ++r) {
        png_read_row(png, out.data() + std::size_t{r} * t.cols * t.channels, nullptr);
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

// ------------------------------------------------------------------ WebP

namespace {

Bytes WebpEncodeWith(const Tile& t, const WebPConfig& config) {
    WebPPicture pic;
    WebPPictureInit(&pic);
    // Has to be set before the import below, which stores the pixels either as ARGB for the
    // loss-less coder or as YUV for the lossy one.
    pic.use_argb = config.lossless;
    pic.width = Cols(t);
    pic.height = Rows(t);
    if (t.channels == 4) {
        WebPPictureImportRGBA(&pic, t.raw.data(), Cols(t) * 4);
    } else {
        Bytes rgb(t.raw.size() * 3);
        // WebP has no gray input here, so each sample fills three channels: 100 becomes 100, 100,
        // 100.
        for (std::size_t i = 0; i < t.raw.size(); ++i) rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = t.raw[i];
        WebPPictureImportRGB(&pic, rgb.data(), Cols(t) * 3);
    }
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    pic.writer = WebPMemoryWrite;
    pic.custom_ptr = &writer;
    Bytes out;
    // The writer owns its memory, so the bytes are copied before it is cleared. If encoding fails,
    // nothing is copied and `out` stays empty.
    if (WebPEncode(&config, &pic)) out.assign(writer.mem, writer.mem + writer.size);
    WebPMemoryWriterClear(&writer);
    WebPPictureFree(&pic);
    return out;
}

}  // namespace

Bytes WebpLosslessEncode(const Tile& t, int preset) {
    WebPConfig config;
    WebPConfigInit(&config);
    // A preset from 0 up sets method and quality together; a negative one leaves the defaults of
    // WebPConfigInit. The loss-less flag is set afterwards because those defaults are lossy.
    if (preset >= 0) WebPConfigLosslessPreset(&config, preset);
    config.lossless = 1;
    config.exact = 1;
    return WebpEncodeWith(t, config);
}
Bytes WebpLossyEncode(const Tile& t, float quality) {
    WebPConfig config;
    WebPConfigInit(&config);
    config.quality = quality;
    config.exact = 1;
    return WebpEncodeWith(t, config);
}
bool WebpDecode(const Bytes& in, const Tile& t, Bytes& out) {
    if (t.channels == 4) {
        return WebPDecodeRGBAInto(in.data(), in.size(), out.data(), out.size(), Cols(t) * 4) != nullptr;
    }
    // A gray tile has one byte per pixel, so out.size() is the pixel count and the colour buffer
    // needs three times that. YPlane then reduces each decoded colour to one byte.
    Bytes rgb(out.size() * 3);
    if (!WebPDecodeRGBInto(in.data(), in.size(), rgb.data(), rgb.size(), Cols(t) * 3)) return false;
    YPlane(rgb.data(), out.size(), 3, out.data());
    return true;
}

// ------------------------------------------------------------------ JPEG-LS

namespace {

// `samples` (one byte a sample up to 8 bits, two above) through CharLS as
// `info` describes them, at NEAR `nearLossless`.
Bytes CharlsEncode(const std::uint8_t* samples, std::size_t bytes, const charls_frame_info& info,
                   charls::interleave_mode mode, int nearLossless) {
    charls_jpegls_encoder* enc = charls_jpegls_encoder_create();
    Bytes out;
    std::size_t bound = 0;
    std::size_t written = 0;
    if (charls_jpegls_encoder_set_frame_info(enc, &info) == charls::jpegls_errc::success &&
        charls_jpegls_encoder_set_interleave_mode(enc, mode) == charls::jpegls_errc::success &&
        charls_jpegls_encoder_set_near_lossless(enc, nearLossless) == charls::jpegls_errc::success &&
        charls_jpegls_encoder_get_estimated_destination_size(enc, &bound) == charls::jpegls_errc::success) {
        out.resize(bound);
        if (charls_jpegls_encoder_set_destination_buffer(enc, out.data(), bound) == charls::jpegls_errc::success &&
            charls_jpegls_encoder_encode_from_buffer(enc, samples, bytes, 0) == charls::jpegls_errc::success &&
            charls_jpegls_encoder_get_bytes_written(enc, &written) == charls::jpegls_errc::success) {
            out.resize(written);
        } else {
            out.clear();
        }
    }
    charls_jpegls_encoder_destroy(enc);
    return out;
}

}  // namespace

Bytes JpegLsEncode(const Tile& t) {
    const charls_frame_info info{t.cols, t.rows, 8, static_cast<std::int32_t>(t.channels)};
    return CharlsEncode(t.raw.data(), t.raw.size(), info,
                        t.channels == 1 ? charls::interleave_mode::none : charls::interleave_mode::sample, 0);
}
bool JpegLsDecode(const Bytes& in, const Tile&, Bytes& out) {
    charls_jpegls_decoder* dec = charls_jpegls_decoder_create();
    const bool ok =
        charls_jpegls_decoder_set_source_buffer(dec, in.data(), in.size()) == charls::jpegls_errc::success &&
        charls_jpegls_decoder_read_header(dec) == charls::jpegls_errc::success &&
        charls_jpegls_decoder_decode_to_buffer(dec, out.data(), out.size(), 0) == charls::jpegls_errc::success;
    charls_jpegls_decoder_destroy(dec);
    return ok;
}

namespace {

// The smallest and largest valid value of a float tile, NaN when none is valid.
std::pair<double, double> ValidRange(const Tile& t, const Bytes& mask) {
    double lo = HUGE_VAL, hi = -HUGE_VAL;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (!mask[i]) continue;
        lo = std::min(lo, static_cast<double>(t.floats()[i]));
        hi = std::max(hi, static_cast<double>(t.floats()[i]));
    }
    if (lo > hi) return {std::nan(""), std::nan("")};
    return {lo, hi};
}

}  // namespace

bool HoldsWholeNumbers16(const Tile& t) {
    if (!t.isFloat) return false;
    const Bytes mask = ValidMask(t);
    for (std::size_t i = 0; i < mask.size(); ++i) {
        if (mask[i] && t.floats()[i] != std::floor(t.floats()[i])) return false;
    }
    const auto [lo, hi] = ValidRange(t, mask);
    return std::isnan(lo) || hi - lo <= 65535.0;
}

// Layout: the PackedMask, the 4-byte little-endian offset (the smallest valid
// value), then the JPEG-LS stream of the values minus the offset.
Bytes JpegLsGridEncode(const Tile& t, int nearLossless) {
    if (!HoldsWholeNumbers16(t)) return {};
    const Bytes mask = ValidMask(t);
    const std::vector<float> filled = NoDataFilled(t, mask);
    const auto [lo, hi] = ValidRange(t, mask);
    const std::int32_t offset = std::isnan(lo) ? 0 : static_cast<std::int32_t>(lo);
    const double span = std::isnan(lo) ? 0.0 : hi - lo;
    int bits = 2;  // JPEG-LS takes 2 to 16 bits a sample
    while (bits < 16 && span >= static_cast<double>(1u << bits)) ++bits;
    // CharLS takes NEAR up to half the largest sample and at most 255: a
    // wider sample range admits a larger one, and a smaller one is still
    // within the bound asked for.
    while (bits < 16 && ((1 << bits) - 1) / 2 < nearLossless) ++bits;
    nearLossless = std::min({nearLossless, 255, ((1 << bits) - 1) / 2});
    const std::size_t width = bits > 8 ? 2 : 1;
    Bytes samples(filled.size() * width);
    for (std::size_t i = 0; i < filled.size(); ++i) {
        const auto v = static_cast<std::uint16_t>(std::clamp(static_cast<double>(filled[i]) - offset, 0.0, span));
        if (width == 2) {
            std::memcpy(&samples[2 * i], &v, 2);
        } else {
            samples[i] = static_cast<std::uint8_t>(v);
        }
    }
    const charls_frame_info info{t.cols, t.rows, bits, 1};
    const Bytes stream =
        CharlsEncode(samples.data(), samples.size(), info, charls::interleave_mode::none, nearLossless);
    if (stream.empty()) return {};
    Bytes out = PackedMask(mask);
    const std::size_t at = out.size();
    out.resize(at + 4);
    std::memcpy(out.data() + at, &offset, 4);
    out.insert(out.end(), stream.begin(), stream.end());
    return out;
}

bool JpegLsGridDecode(const Bytes& in, const Tile& t, Bytes& out) {
    Bytes mask;
    const std::size_t head = UnpackMask(in, t.nodes(), mask);
    if (head == 0 || in.size() - head < 4) return false;
    std::int32_t offset = 0;
    std::memcpy(&offset, in.data() + head, 4);
    charls_jpegls_decoder* dec = charls_jpegls_decoder_create();
    charls_frame_info info{};
    bool ok = charls_jpegls_decoder_set_source_buffer(dec, in.data() + head + 4, in.size() - head - 4) ==
                  charls::jpegls_errc::success &&
              charls_jpegls_decoder_read_header(dec) == charls::jpegls_errc::success &&
              charls_jpegls_decoder_get_frame_info(dec, &info) == charls::jpegls_errc::success &&
              info.width == t.cols && info.height == t.rows && info.component_count == 1;
    const std::size_t width = info.bits_per_sample > 8 ? 2 : 1;
    Bytes samples(t.nodes() * width);
    ok = ok &&
         charls_jpegls_decoder_decode_to_buffer(dec, samples.data(), samples.size(), 0) == charls::jpegls_errc::success;
    charls_jpegls_decoder_destroy(dec);
    if (!ok) return false;
    for (std::size_t i = 0; i < t.nodes(); ++i) {
        std::uint16_t s16 = samples[i];
        if (width == 2) std::memcpy(&s16, &samples[2 * i], 2);
        const auto v = static_cast<float>(static_cast<double>(s16) + offset);
        std::memcpy(&out[4 * i], &v, 4);
    }
    RestoreMarker(t, mask, out);
    return true;
}

// ------------------------------------------------------------------ JPEG

namespace {

// `mgr` must stay the first member: libjpeg only keeps a pointer to it, and JpegFail casts that
// pointer back to the whole struct to find the jump buffer.
struct JpegError {
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its default ends the process. Jumping
// turns a fatal error into a false result instead.
void JpegFail(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegError*>(info->err)->jump, 1); }
// Drops warnings and trace messages. libjpeg carries on after a warning, so a warning alone does
// not make a decode fail.
void JpegQuiet(j_common_ptr, int) {}

// Compresses `samples` (components 1 or 3) into `out`; false on failure.
// Nothing with a destructor lives between setjmp and longjmp.
bool JpegCompress(const std::uint8_t* samples, int cols, int rows, int components, int quality, Bytes& out) {
    jpeg_compress_struct info;
    JpegError err;
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegFail;
    err.mgr.emit_message = JpegQuiet;
    // Starting from null and 0 makes jpeg_mem_dest allocate the buffer and grow it as needed. The
    // caller owns it, hence std::free on both the failure and the success path.
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&info);
        std::free(mem);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, &mem, &size);
    info.image_width = static_cast<JDIMENSION>(cols);
    info.image_height = static_cast<JDIMENSION>(rows);
    info.input_components = components;
    info.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on in_color_space, so that has to be set first. The quality comes after,
    // because the defaults would replace it.
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    jpeg_start_compress(&info, TRUE);
    // jpeg_write_scanlines advances next_scanline, which both ends the loop and picks the row to
    // pass.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(samples + std::size_t{info.next_scanline} * cols * components);
        jpeg_write_scanlines(&info, &row, 1);
    }
    // Flushes the last bytes and brings `mem` and `size` up to date, so the copy must come after
    // it.
    jpeg_finish_compress(&info);
    out.assign(mem, mem + size);
    jpeg_destroy_compress(&info);
    std::free(mem);
    return true;
}

bool JpegDecompress(const std::uint8_t* data, std::size_t n, int cols, int rows, int components,
                    std::uint8_t* samples) {
    jpeg_decompress_struct info;
    JpegError err;
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = JpegFail;
    err.mgr.emit_message = JpegQuiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, data, static_cast<unsigned long>(n));
    jpeg_read_header(&info, TRUE);
    // The output colours must be chosen between reading the header and starting to decompress.
    // They fix output_components, which the check below compares with the caller's count before a
    // row is written.
    info.out_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_start_decompress(&info);
    if (static_cast<int>(info.output_width) != cols || static_cast<int>(info.output_height) != rows ||
        info.output_components != components) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = samples + std::size_t{info.output_scanline} * cols * components;
        jpeg_read_scanlines(&info, &row, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

}  // namespace

// RGBA: 4-byte little-endian length of the JPEG, the JPEG, the deflated alpha.
Bytes JpegEncode(const Tile& t, int quality) {
    Bytes out;
    // A gray tile is stored as the bare JPEG, with no length in front. JpegDecode tells the two
    // layouts apart by the tile's channel count alone.
    if (t.channels == 1) {
        if (!JpegCompress(t.raw.data(), Cols(t), Rows(t), 1, quality, out)) return {};
        return out;
    }
    const std::size_t n = t.nodes();
    Bytes rgb(n * 3), alpha(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(&rgb[3 * i], &t.raw[4 * i], 3);
        alpha[i] = t.raw[4 * i + 3];
    }
    Bytes jpeg;
    if (!JpegCompress(rgb.data(), Cols(t), Rows(t), 3, quality, jpeg)) return {};
    const Bytes mask = Deflate(alpha.data(), alpha.size());
    // The length tells the decoder where the alpha starts. A JPEG of 900 bytes and 50 bytes of
    // deflated alpha make 954 bytes, with the alpha at offset 904.
    const auto len = static_cast<std::uint32_t>(jpeg.size());
    out.resize(4);
    std::memcpy(out.data(), &len, 4);
    out.insert(out.end(), jpeg.begin(), jpeg.end());
    out.insert(out.end(), mask.begin(), mask.end());
    return out;
}
bool JpegDecode(const Bytes& in, const Tile& t, Bytes& out) {
    if (t.channels == 1) return JpegDecompress(in.data(), in.size(), Cols(t), Rows(t), 1, out.data());
    std::uint32_t len = 0;
    if (in.size() < 4) return false;
    std::memcpy(&len, in.data(), 4);
    // The size test above keeps this subtraction from wrapping. For an input of 10 bytes a length
    // up to 6 passes, and the rest is taken as alpha, which Inflate accepts only if it expands to
    // one byte per node.
    if (len > in.size() - 4) return false;
    const std::size_t n = t.nodes();
    Bytes rgb(n * 3), alpha(n);
    if (!JpegDecompress(in.data() + 4, len, Cols(t), Rows(t), 3, rgb.data()) ||
        !Inflate(in.data() + 4 + len, in.size() - 4 - len, alpha.data(), alpha.size())) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(&out[4 * i], &rgb[3 * i], 3);
        out[4 * i + 3] = alpha[i];
    }
    return true;
}

// ------------------------------------------------------------------ JPEG 2000

namespace {

// In-memory file shared by the OpenJPEG callbacks below: a byte vector and the current position,
// used for either reading or writing.
struct OpjMemory {
    Bytes* data;
    std::size_t pos;
};

OPJ_SIZE_T OpjWrite(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* m = static_cast<OpjMemory*>(user);
    // Grows the vector only when the write passes its end, so bytes written after seeking back
    // replace the old ones. At position 90 of 100 bytes, a write of 20 extends it to 110.
    if (m->pos + n > m->data->size()) m->data->resize(m->pos + n);
    std::memcpy(m->data->data() + m->pos, buffer, n);
    m->pos += n;
    return n;
}
OPJ_SIZE_T OpjRead(void* buffer, OPJ_SIZE_T n, void* user) {
    auto* m = static_cast<OpjMemory*>(user);
    // OpenJPEG takes -1 as the end of the stream; a read that is merely too long is shortened to
    // what is left.
    if (m->pos >= m->data->size()) return static_cast<OPJ_SIZE_T>(-1);
    n = std::min<OPJ_SIZE_T>(n, m->data->size() - m->pos);
    std::memcpy(buffer, m->data->data() + m->pos, n);
    m->pos += n;
    return n;
}
OPJ_OFF_T OpjSkip(OPJ_OFF_T n, void* user) {
    auto* m = static_cast<OpjMemory*>(user);
    // The step may be negative, so the sum is done in the signed offset type.
    m->pos = static_cast<std::size_t>(static_cast<OPJ_OFF_T>(m->pos) + n);
    return n;
}
OPJ_BOOL OpjSeek(OPJ_OFF_T n, void* user) {
    static_cast<OpjMemory*>(user)->pos = static_cast<std::size_t>(n);
    return OPJ_TRUE;
}

opj_stream_t* OpjStream(OpjMemory& m, bool input) {
    opj_stream_t* s = opj_stream_create(OPJ_J2K_STREAM_CHUNK_SIZE, input ? OPJ_TRUE : OPJ_FALSE);
    if (input) {
        opj_stream_set_read_function(s, OpjRead);
        // OpenJPEG has no other way to learn the length of a custom input stream, and uses it to
        // work out how many bytes are left.
        opj_stream_set_user_data_length(s, m.data->size());
    } else {
        opj_stream_set_write_function(s, OpjWrite);
    }
    opj_stream_set_skip_function(s, OpjSkip);
    opj_stream_set_seek_function(s, OpjSeek);
    // The stream keeps only a pointer, so `m` must outlive it. The null free function leaves
    // ownership with the caller.
    opj_stream_set_user_data(s, &m, nullptr);
    return s;
}

}  // namespace

Bytes Jpeg2000Encode(const Tile& t, double ratio) {
    const int comps = static_cast<int>(t.channels);
    opj_cparameters_t p;
    opj_set_default_encoder_parameters(&p);
    p.tcp_numlayers = 1;
    p.cp_disto_alloc = 1;
    p.tcp_rates[0] = ratio > 0 ? static_cast<float>(ratio) : 0.0f;
    p.irreversible = ratio > 0 ? 1 : 0;
    p.tcp_mct = comps >= 3 ? 1 : 0;
    // Levels such that the lowest resolution keeps at least one sample.
    const std::uint32_t side = std::min(t.cols, t.rows);
    p.numresolution = 1;
    while (p.numresolution < 6 && (side >> p.numresolution) >= 1) ++p.numresolution;
    opj_image_cmptparm_t cp[4];
    std::memset(cp, 0, sizeof cp);
    for (int c = 0; c < comps; ++c) {
        cp[c].dx = cp[c].dy = 1;
        cp[c].w = t.cols;
        cp[c].h = t.rows;
        cp[c].prec = 8;
        cp[c].sgnd = 0;
    }
    opj_image_t* image =
        opj_image_create(static_cast<OPJ_UINT32>(comps), cp, comps == 1 ? OPJ_CLRSPC_GRAY : OPJ_CLRSPC_SRGB);
    if (!image) return {};
    image->x0 = image->y0 = 0;
    image->x1 = t.cols;
    image->y1 = t.rows;
    const std::size_t n = t.nodes();
    for (int c = 0; c < comps; ++c) {
        OPJ_INT32* d = image->comps[c].data;
        for (std::size_t i = 0; i < n; ++i) d[i] = t.raw[i * t.channels + static_cast<std::size_t>(c)];
    }
    if (comps == 4) image->comps[3].alpha = 1;
    Bytes out;
    OpjMemory mem{&out, 0};
    opj_codec_t* codec = opj_create_compress(OPJ_CODEC_J2K);
    opj_stream_t* stream = OpjStream(mem, false);
    const bool ok = opj_setup_encoder(codec, &p, image) && opj_start_compress(codec, image, stream) &&
                    opj_encode(codec, stream) && opj_end_compress(codec, stream);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    opj_image_destroy(image);
    if (!ok) out.clear();
    return out;
}
bool Jpeg2000Decode(const Bytes& in, const Tile& t, Bytes& out) {
    Bytes copy = in;  // the stream interface wants a mutable owner
    OpjMemory mem{&copy, 0};
    opj_dparameters_t p;
    opj_set_default_decoder_parameters(&p);
    opj_codec_t* codec = opj_create_decompress(OPJ_CODEC_J2K);
    opj_stream_t* stream = OpjStream(mem, true);
    opj_image_t* image = nullptr;
    bool ok = opj_setup_decoder(codec, &p) && opj_read_header(stream, codec, &image) &&
              opj_decode(codec, stream, image) && opj_end_decompress(codec, stream);
    ok = ok && image->numcomps == t.channels && image->comps[0].w == t.cols && image->comps[0].h == t.rows;
    if (ok) {
        const std::size_t n = t.nodes();
        for (std::uint32_t c = 0; c < t.channels; ++c) {
            const OPJ_INT32* d = image->comps[c].data;
            for (std::size_t i = 0; i < n; ++i) {
                out[i * t.channels + c] = static_cast<std::uint8_t>(std::clamp<OPJ_INT32>(d[i], 0, 255));
            }
        }
    }
    if (image) opj_image_destroy(image);
    opj_stream_destroy(stream);
    opj_destroy_codec(codec);
    return ok;
}

// ------------------------------------------------------------------ versions

std::vector<std::pair<std::string, std::string>> PeerVersions() {
    // libwebp packs its version into one integer, a byte per part: 0x010203 reads as 1.2.3.
    const auto webp = [](int v) {
        return std::to_string((v >> 16) & 0xff) + "." + std::to_string((v >> 8) & 0xff) + "." +
               std::to_string(v & 0xff);
    };
    // Some entries ask the library at run time, while libjpeg-turbo, LERC and zfp use macros from
    // the headers this was compiled with. The libjpeg-turbo number has three decimal digits per
    // part, so 1002003 reads as 1.2.3.
    return {
        {"zstd", ZSTD_versionString()},
        {"zlib", zlibVersion()},
        {"libpng", png_get_libpng_ver(nullptr)},
        {"libwebp", webp(WebPGetEncoderVersion())},
        {"CharLS", charls_get_version_string()},
        {"libjpeg-turbo", std::to_string(LIBJPEG_TURBO_VERSION_NUMBER / 1000000) + "." +
                              std::to_string(LIBJPEG_TURBO_VERSION_NUMBER / 1000 % 1000) + "." +
                              std::to_string(LIBJPEG_TURBO_VERSION_NUMBER % 1000)},
        {"OpenJPEG", opj_version()},
        {"LERC", std::to_string(LERC_VERSION_MAJOR) + "." + std::to_string(LERC_VERSION_MINOR) + "." +
                     std::to_string(LERC_VERSION_PATCH)},
        {"zfp", ZFP_VERSION_STRING},
    };
}

}  // namespace wavetile::bench
