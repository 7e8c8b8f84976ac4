#include "lossless/JpegLsScan.hpp"

#include <charls/charls.h>

#include <algorithm>
#include <array>
#include <memory>
#include <new>

namespace Velmora::Pontix::WaveletCompressorCore::lossless {

namespace {

struct EncoderDeleter {
    void operator()(charls_jpegls_encoder* e) const { charls_jpegls_encoder_destroy(e); }
};
struct DecoderDeleter {
    void operator()(charls_jpegls_decoder* d) const { charls_jpegls_decoder_destroy(d); }
};

// The markers CharLS writes around the scan of one 8-bit plane with default
// parameters: start of image, frame header (T.87 SOF55), scan header (one
// component, NEAR 0, no interleave, no point transform); end of image after.
constexpr std::size_t kJpegLsHeaderSize = 25;
std::array<std::uint8_t, kJpegLsHeaderSize> JpegLsHeader(std::uint32_t rows, std::uint32_t cols) {
    return {0xFF,
            0xD8,  // SOI
            0xFF,
            0xF7,
            0x00,
            0x0B,
            0x08,  // SOF55, length 11, 8 bits
            static_cast<std::uint8_t>(rows >> 8),
            static_cast<std::uint8_t>(rows),
            static_cast<std::uint8_t>(cols >> 8),
            static_cast<std::uint8_t>(cols),
            0x01,
            0x01,
            0x11,
            0x00,  // one component, id 1
            0xFF,
            0xDA,
            0x00,
            0x08,
            0x01,
            0x01,
            0x00,
            0x00,
            0x00,
            0x00};  // SOS
}
constexpr std::uint8_t kJpegLsEnd[2] = {0xFF, 0xD9};

// CharLS reports its own failed allocations as an error code. They say
// nothing about the plane, so they leave as std::bad_alloc for the engine to
// report, instead of passing for a plane JPEG-LS cannot code (another,
// different record) or a damaged scan.
charls::jpegls_errc Checked(charls::jpegls_errc e) {
    if (e == charls::jpegls_errc::not_enough_memory) throw std::bad_alloc();
    return e;
}

// A scan that holds no marker: every 0xFF is followed by a stuffed byte below
// 0x80 and the scan does not end on 0xFF. The decoder then sees exactly one
// scan, closed by the end marker it adds itself.
bool IsPlainScan(const std::uint8_t* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (s[i] == 0xFF && (i + 1 == n || s[i + 1] >= 0x80)) return false;
    }
    return true;
}

}  // namespace

std::vector<std::uint8_t> JpegLsScan(const std::uint8_t* plane, std::uint32_t rows, std::uint32_t cols) {
    if (rows > 0xFFFF || cols > 0xFFFF) return {};
    const std::unique_ptr<charls_jpegls_encoder, EncoderDeleter> enc(charls_jpegls_encoder_create());
    if (!enc) throw std::bad_alloc();
    const charls_frame_info info{cols, rows, 8, 1};
    std::size_t bound = 0;
    if (Checked(charls_jpegls_encoder_set_frame_info(enc.get(), &info)) != charls::jpegls_errc::success ||
        Checked(charls_jpegls_encoder_get_estimated_destination_size(enc.get(), &bound)) !=
            charls::jpegls_errc::success) {
        return {};
    }
    // CharLS's estimate is short for noise (about 1.07 bytes per sample). A
    // scan longer than the plane and an eighth is never worth keeping, so the
    // buffer stops there and CharLS reports the overflow as an error.
    const std::size_t n = std::size_t{rows} * cols;
    bound = std::max(bound, n + n / 8 + 1024);
    const std::unique_ptr<std::uint8_t[]> stream(new std::uint8_t[bound]);
    std::size_t written = 0;
    if (Checked(charls_jpegls_encoder_set_destination_buffer(enc.get(), stream.get(), bound)) !=
            charls::jpegls_errc::success ||
        Checked(charls_jpegls_encoder_encode_from_buffer(enc.get(), plane, n, 0)) != charls::jpegls_errc::success ||
        Checked(charls_jpegls_encoder_get_bytes_written(enc.get(), &written)) != charls::jpegls_errc::success) {
        return {};
    }
    const auto header = JpegLsHeader(rows, cols);
    if (written < header.size() + 2 || !std::equal(header.begin(), header.end(), stream.get()) ||
        stream[written - 2] != kJpegLsEnd[0] || stream[written - 1] != kJpegLsEnd[1]) {
        return {};
    }
    std::vector<std::uint8_t> scan(stream.get() + header.size(), stream.get() + (written - 2));
    return IsPlainScan(scan.data(), scan.size()) ? scan : std::vector<std::uint8_t>{};
}

bool DecodeJpegLsScan(const std::uint8_t* scan, std::size_t size, std::uint8_t* out, std::uint32_t rows,
                      std::uint32_t cols) {
    if (rows > 0xFFFF || cols > 0xFFFF || !IsPlainScan(scan, size)) return false;
    const auto header = JpegLsHeader(rows, cols);
    std::vector<std::uint8_t> stream(header.begin(), header.end());
    stream.insert(stream.end(), scan, scan + size);
    stream.insert(stream.end(), std::begin(kJpegLsEnd), std::end(kJpegLsEnd));
    const std::unique_ptr<charls_jpegls_decoder, DecoderDeleter> dec(charls_jpegls_decoder_create());
    if (!dec) throw std::bad_alloc();
    const std::size_t n = std::size_t{rows} * cols;
    std::size_t needed = 0;
    return Checked(charls_jpegls_decoder_set_source_buffer(dec.get(), stream.data(), stream.size())) ==
               charls::jpegls_errc::success &&
           Checked(charls_jpegls_decoder_read_header(dec.get())) == charls::jpegls_errc::success &&
           Checked(charls_jpegls_decoder_get_destination_size(dec.get(), 0, &needed)) == charls::jpegls_errc::success &&
           needed == n &&
           Checked(charls_jpegls_decoder_decode_to_buffer(dec.get(), out, n, 0)) == charls::jpegls_errc::success;
}

}  // namespace Velmora::Pontix::WaveletCompressorCore::lossless
