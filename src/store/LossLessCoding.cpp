#include "store/LossLessCoding.hpp"

#include <zstd.h>

#include <cstring>
#include <stdexcept>

namespace Velmora::Pontix::WaveletCompressorCore {

namespace {

constexpr int kZstdLevel = 3;

// Method byte, then zstd of the bytes, or the bytes stored when zstd does not
// make them shorter.
std::vector<std::uint8_t> EncodeBytes(const std::uint8_t* data, std::size_t n) {
    std::vector<std::uint8_t> out(1 + ZSTD_compressBound(n));
    const std::size_t z = ZSTD_compress(out.data() + 1, out.size() - 1, data, n, kZstdLevel);
    if (!ZSTD_isError(z) && z < n) {
        out[0] = static_cast<std::uint8_t>(PayloadMethod::Zstd);
        out.resize(1 + z);
        return out;
    }
    out.assign(1 + n, 0);
    out[0] = static_cast<std::uint8_t>(PayloadMethod::Stored);
    if (n != 0) std::memcpy(out.data() + 1, data, n);
    return out;
}

bool DecodeBytes(const std::uint8_t* payload, std::size_t size, std::uint8_t* out, std::size_t n) {
    if (size < 1) return false;
    switch (static_cast<PayloadMethod>(payload[0])) {
        case PayloadMethod::Stored:
            if (size - 1 != n) return false;
            if (n != 0) std::memcpy(out, payload + 1, n);
            return true;
        case PayloadMethod::Zstd: {
            const unsigned long long content = ZSTD_getFrameContentSize(payload + 1, size - 1);
            if (content != n) return false;
            const std::size_t got = ZSTD_decompress(out, n, payload + 1, size - 1);
            return !ZSTD_isError(got) && got == n;
        }
    }
    return false;
}

}  // namespace

std::vector<std::uint8_t> EncodeFloatPayload(const float* tile, std::uint32_t rows, std::uint32_t cols) {
    return EncodeBytes(reinterpret_cast<const std::uint8_t*>(tile), std::size_t{rows} * cols * 4);
}

bool DecodeFloatPayload(const std::uint8_t* payload, std::size_t size, float* out, std::uint32_t rows,
                        std::uint32_t cols) {
    return DecodeBytes(payload, size, reinterpret_cast<std::uint8_t*>(out), std::size_t{rows} * cols * 4);
}

std::vector<std::uint8_t> EncodeBytePayload(const std::uint8_t* tile, std::uint32_t rows, std::uint32_t cols,
                                            std::uint32_t channels) {
    return EncodeBytes(tile, std::size_t{rows} * cols * channels);
}

bool DecodeBytePayload(const std::uint8_t* payload, std::size_t size, std::uint8_t* out, std::uint32_t rows,
                       std::uint32_t cols, std::uint32_t channels) {
    return DecodeBytes(payload, size, out, std::size_t{rows} * cols * channels);
}

std::vector<std::uint8_t> EncodeIndexBlock(const std::uint32_t* deltas, std::uint32_t count) {
    std::vector<std::uint8_t> varints;
    varints.reserve(std::size_t{count} * 2);
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t v = deltas[i];
        while (v >= 0x80) {
            varints.push_back(static_cast<std::uint8_t>(v | 0x80));
            v >>= 7;
        }
        varints.push_back(static_cast<std::uint8_t>(v));
    }
    return EncodeBytes(varints.data(), varints.size());
}

bool DecodeIndexBlock(const std::uint8_t* block, std::size_t size, std::uint32_t* deltas, std::uint32_t count) {
    if (size < 1) return false;
    std::vector<std::uint8_t> varints;
    if (static_cast<PayloadMethod>(block[0]) == PayloadMethod::Zstd) {
        const unsigned long long content = ZSTD_getFrameContentSize(block + 1, size - 1);
        // Each delta takes 1 to 5 bytes.
        if (content == ZSTD_CONTENTSIZE_UNKNOWN || content == ZSTD_CONTENTSIZE_ERROR ||
            content > std::uint64_t{count} * 5) {
            return false;
        }
        varints.resize(static_cast<std::size_t>(content));
        if (!DecodeBytes(block, size, varints.data(), varints.size())) return false;
    } else if (static_cast<PayloadMethod>(block[0]) == PayloadMethod::Stored) {
        varints.assign(block + 1, block + size);
    } else {
        return false;
    }
    std::size_t pos = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t v = 0;
        for (int shift = 0;; shift += 7) {
            if (pos >= varints.size() || shift > 28) return false;
            const std::uint8_t b = varints[pos++];
            if (shift == 28 && (b & 0xF0) != 0) return false;
            v |= static_cast<std::uint32_t>(b & 0x7F) << shift;
            if ((b & 0x80) == 0) break;
        }
        deltas[i] = v;
    }
    return pos == varints.size();
}

}  // namespace Velmora::Pontix::WaveletCompressorCore
